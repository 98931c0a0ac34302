// The structure mapper: applies a grammar's start structure to a byte array in
// bit units and fills a Results.  Element kinds receive the mapper as their
// MAPPING_RUNTIME_DATA and use the queries below while they read a value.
#ifndef TRELLAN_STRUCTUREMAPPER_H
#define TRELLAN_STRUCTUREMAPPER_H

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
struct _Gio;
typedef struct _Gio Gio;

struct _STRUCTURE_MAPPER;
typedef struct _STRUCTURE_MAPPER StructureMapper;
// What the element kinds' read operations receive: the mapper itself.
typedef struct _STRUCTURE_MAPPER MAPPING_RUNTIME_DATA;

// Who created a mapper; selects the mode of its script engines.
typedef enum _STRUCTURE_MAPPER_ENVIRONMENT {
    STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION = 0,
    STRUCTURE_MAPPER_ENVIRONMENT_SCRIPTING = 1,
    STRUCTURE_MAPPER_ENVIRONMENT_GRAMMAR_REFERENCE = 3,
} STRUCTURE_MAPPER_ENVIRONMENT;

// One variable of a structure's length expression while the structure is mapped.
typedef struct _LENGTH_VARIABLE {
    bool fixed;   // resolved once before the iterations from earlier results
    bool found;
    Value *value; // not owned
} LENGTH_VARIABLE;

// Progress of a run: the text is "Mapping structures ..."; setting *cancel stops
// the run, a non-zero RC is an error of the run.
typedef RC (*FNPROGRESS)(void *context, StructureMapper *mapper, const char *text, double percent,
                         bool *cancel);

RC StructureMapperCreate(StructureMapper **mapper, STRUCTURE_MAPPER_ENVIRONMENT environment,
                         HGRAMMAR grammar, ByteArray *byteArray, LogSrc *logSrc);
RC StructureMapperDestroy(StructureMapper *mapper);

// A mapper created by an element that maps another grammar inside a run: it
// continues the outer mapper's nesting depth, so nesting stays bounded.
RC StructureMapperSetParentMapper(StructureMapper *mapper, StructureMapper *parent);

RC StructureMapperProcessFile(StructureMapper *mapper, HPARSINGRESULTS results, bool *failed);
// Maps the whole file into results of its own and writes every result, as it
// is added, as indented text to the open stream.
RC StructureMapperDumpFile(StructureMapper *mapper, Gio *stream);
// range: position and length in bytes, or null for the whole byte array.
RC StructureMapperProcessRange(StructureMapper *mapper, HPARSINGRESULTS results,
                               const BYTEARRAYRANGE *range, int64_t *bitsConsumed, bool *failed,
                               bool *reserved);
RC StructureMapperProcessStream(STRUCTURE_MAPPER_ENVIRONMENT environment, Gio *stream,
                                HGRAMMAR grammar, HPARSINGRESULTS results, LogSrc *logSrc,
                                bool *failed);

// Entry points for scripts that run while a run maps.
RC StructureMapperProcessStructure(StructureMapper *mapper, HSTRUCTURE structure,
                                   int64_t *bytesConsumed, bool *failed);
RC StructureMapperProcessStructureAtPosition(StructureMapper *mapper, HSTRUCTURE structure,
                                             BYTEARRAYRANGE range, int64_t *bytesConsumed,
                                             bool *failed);
RC StructureMapperProcessElementWithSize(StructureMapper *mapper, StructureElement *element,
                                         int64_t maxSizeBytes, int64_t *bytesConsumed,
                                         bool *failed);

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
RC StructureMapperSetCurrentOffset(StructureMapper *mapper, uint64_t offsetBytes);

// The current state that the script element sets before it runs its script
// (offset and remaining size in bits).
RC StructureMapperSetCurrentState(StructureMapper *mapper, HSTRUCTURE structure,
                                  StructureElement *element, uint64_t offsetBits,
                                  uint64_t remainingBits);

// The scratch value that every StructureMapperEvaluateExpression leaves its
// result in, and the string factory for the strings the kinds build.
RC StructureMapperQueryScratchValue(StructureMapper *mapper, Value **value);
RC StructureMapperQueryStringFactory(StructureMapper *mapper, StringFactory **factory);

RC StructureMapperQueryDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness);
RC StructureMapperSetDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE endianness);
RC StructureMapperQueryEffectiveEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness);
RC StructureMapperSetFillRemaining(StructureMapper *mapper, bool fill);
RC StructureMapperSetProgressCallback(StructureMapper *mapper, FNPROGRESS progress, void *context);
// No script engines exist yet: every language answers none.
RC StructureMapperQueryScriptEngine(StructureMapper *mapper, SCRIPT_LANGUAGE language,
                                    ScriptEngine **engine);

// Evaluates the expression in the mapper's context into the scratch value.
// variableNames (null-terminated UTF-8 names) and slots are parallel and may
// both be null; names not among them are looked up in the results.
RC StructureMapperEvaluateExpression(Expression *expression, const char *const *variableNames,
                                     LENGTH_VARIABLE *slots, StructureMapper *mapper,
                                     VALUE_TYPE type);

#endif
