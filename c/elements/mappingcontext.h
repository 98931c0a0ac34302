// The mapping context: what an element kind sees of the mapper while it
// reads a value (the MAPPING_RUNTIME_DATA its read operation receives) and
// what scripts ask while a run maps: the byte array and its view, the log
// source, the results so far, the current structure, element and position,
// the scratch value and expression evaluation in the mapper's context.  The
// kinds include this instead of the whole mapper (structuremapper.h).
#ifndef TRELLAN_MAPPINGCONTEXT_H
#define TRELLAN_MAPPINGCONTEXT_H

#include "qortypes.h"

#include <cstdint>

struct _Grammar;
typedef struct _Grammar Grammar;
typedef Grammar *HGRAMMAR;
struct _ByteArray;
typedef struct _ByteArray ByteArray;
struct _ByteView;
typedef struct _ByteView ByteView;
struct _LogSrc;
typedef struct _LogSrc LogSrc;
struct _Expression;
typedef struct _Expression Expression;
struct _ScriptEngine;
typedef struct _ScriptEngine ScriptEngine;
struct _StringFactory;
typedef struct _StringFactory StringFactory;
struct _Structure;
typedef struct _Structure *HSTRUCTURE;
struct _StructureElement;
typedef struct _StructureElement StructureElement;
struct _VALUE;
typedef struct _VALUE Value;
struct _Results;
typedef struct _Results Results;
typedef Results *HPARSINGRESULTS;

struct _STRUCTURE_MAPPER;
typedef struct _STRUCTURE_MAPPER StructureMapper;
// What the element kinds' read operations receive: the mapper itself.
typedef struct _STRUCTURE_MAPPER MAPPING_RUNTIME_DATA;

// One variable of a structure's length expression while the structure is mapped.
typedef struct _LENGTH_VARIABLE {
    bool fixed; // resolved once before the iterations from earlier results
    bool found;
    Value *value; // not owned
} LENGTH_VARIABLE;

RC StructureMapperQueryCurrentByteArray(StructureMapper *mapper, ByteArray **byteArray);
RC StructureMapperQueryCurrentByteView(StructureMapper *mapper, ByteView **view);
RC StructureMapperQueryCurrentGrammar(StructureMapper *mapper, HGRAMMAR *grammar);
RC StructureMapperQueryCurrentLogSrc(StructureMapper *mapper, LogSrc **logSrc);
RC StructureMapperQueryCurrentResults(StructureMapper *mapper, HPARSINGRESULTS *results);
RC StructureMapperQueryCurrentStructure(StructureMapper *mapper, HSTRUCTURE *structure);
RC StructureMapperQueryCurrentStructureElement(StructureMapper *mapper, StructureElement **element);
// In bytes (bits divided by 8).
RC StructureMapperQueryCurrentOffset(StructureMapper *mapper, uint64_t *offset);
RC StructureMapperQueryCurrentRemainingSize(StructureMapper *mapper, uint64_t *size);

// The current state that the script element sets before it runs its script
// (offset and remaining size in bits).
RC StructureMapperSetCurrentState(StructureMapper *mapper, HSTRUCTURE structure, StructureElement *element,
                                  uint64_t offsetBits, uint64_t remainingBits);

// The scratch value that every StructureMapperEvaluateExpression leaves its
// result in, and the string factory for the strings the kinds build.
RC StructureMapperQueryScratchValue(StructureMapper *mapper, Value **value);
RC StructureMapperQueryStringFactory(StructureMapper *mapper, StringFactory **factory);

RC StructureMapperQueryDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness);
RC StructureMapperSetDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE endianness);
RC StructureMapperQueryEffectiveEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness);
// The mapper's engine of the language (Lua, Python, binary template), made
// on first request; none for other languages and when the scripting
// subsystem has installed no engines (StructureMapperInstallScriptEngines).
RC StructureMapperQueryScriptEngine(StructureMapper *mapper, SCRIPT_LANGUAGE language, ScriptEngine **engine);
// Whether the run should stop: asks the progress callback, with the current
// position, for the scripts that run long inside an element.  Once asked to
// stop, the mapper stays stopped.
RC StructureMapperQueryCanceled(StructureMapper *mapper, bool *canceled);

// Evaluates the expression in the mapper's context into the scratch value.
// variableNames (null-terminated UTF-8 names) and slots are parallel and may
// both be null; names not among them are looked up in the results.
RC StructureMapperEvaluateExpression(Expression *expression, const char *const *variableNames, LENGTH_VARIABLE *slots,
                                     StructureMapper *mapper, VALUE_TYPE type);

// An encoding resolved with the mapper's string factory, once per run.
struct _STRING_CODEPAGE;
RC StructureMapperResolveCodepage(StructureMapper *mapper, const char *encoding, struct _STRING_CODEPAGE *codepage);

// Lets go of what a run worked out once (the expressions it bound, the
// encodings it resolved): at its end, and with the mapper.
void StructureMapperReleaseRunCache(StructureMapper *mapper);

// The read operation of the grammar-reference kind: mapping another grammar
// over the same bytes is the mapper's own work (a nested mapper), so the
// kind hands it to the mapper it is read by.
RC MappingContextMapGrammarReference(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                     int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled);

#endif
