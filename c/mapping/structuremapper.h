// The structure mapper: applies a grammar's start structure to a byte array in
// bit units and fills a Results.  Element kinds receive the mapper as their
// MAPPING_RUNTIME_DATA and use the queries of the mapping context
// (mappingcontext.h, included here) while they read a value.
#ifndef TRELLAN_STRUCTUREMAPPER_H
#define TRELLAN_STRUCTUREMAPPER_H

#include "mappingcontext.h"
#include "qortypes.h"

#include <cstdint>

struct _Gio;
typedef struct _Gio Gio;

// Who created a mapper; selects the mode of its script engines.
typedef enum _STRUCTURE_MAPPER_ENVIRONMENT {
    STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION = 0,
    STRUCTURE_MAPPER_ENVIRONMENT_SCRIPTING = 1,
    STRUCTURE_MAPPER_ENVIRONMENT_GRAMMAR_REFERENCE = 3,
} STRUCTURE_MAPPER_ENVIRONMENT;

// Progress of a run: the text is "Mapping structures ..."; setting *cancel stops
// the run, a non-zero RC is an error of the run.
typedef RC (*FNPROGRESS)(void *context, StructureMapper *mapper, const char *text, double percent, bool *cancel);

RC StructureMapperCreate(StructureMapper **mapper, STRUCTURE_MAPPER_ENVIRONMENT environment, HGRAMMAR grammar,
                         ByteArray *byteArray, LogSrc *logSrc);
RC StructureMapperDestroy(StructureMapper *mapper);

// A mapper created by an element that maps another grammar inside a run: it
// continues the outer mapper's nesting depth, so nesting stays bounded.
RC StructureMapperSetParentMapper(StructureMapper *mapper, StructureMapper *parent);

RC StructureMapperProcessFile(StructureMapper *mapper, HPARSINGRESULTS results, bool *failed);
// Maps the whole file into a new Results that the mapper keeps as its current
// Results until its next run or its release (what a script's `process`
// answers); *results gets it without a reference of its own.
RC StructureMapperProcessFileKeepingResults(StructureMapper *mapper, HPARSINGRESULTS *results, bool *failed);
// Maps the whole file into results of its own and writes every result, as it
// is added, as indented text to the open stream.
RC StructureMapperDumpFile(StructureMapper *mapper, Gio *stream);
// range: position and length in bytes, or null for the whole byte array.
RC StructureMapperProcessRange(StructureMapper *mapper, HPARSINGRESULTS results, const BYTEARRAYRANGE *range,
                               int64_t *bitsConsumed, bool *failed, bool *reserved);
RC StructureMapperProcessStream(STRUCTURE_MAPPER_ENVIRONMENT environment, Gio *stream, HGRAMMAR grammar,
                                HPARSINGRESULTS results, LogSrc *logSrc, bool *failed);

// Entry points for scripts that run while a run maps; outside a run they
// are refused with RC_INVALID_CONTEXT and a message.
RC StructureMapperProcessStructure(StructureMapper *mapper, HSTRUCTURE structure, int64_t *bytesConsumed, bool *failed);
RC StructureMapperProcessStructureAtPosition(StructureMapper *mapper, HSTRUCTURE structure, BYTEARRAYRANGE range,
                                             int64_t *bytesConsumed, bool *failed);
RC StructureMapperProcessElementWithSize(StructureMapper *mapper, StructureElement *element, int64_t maxSizeBytes,
                                         int64_t *bytesConsumed, bool *failed);

// In bytes; an offset at or past the end is refused with a message.
RC StructureMapperSetCurrentOffset(StructureMapper *mapper, uint64_t offsetBytes);
RC StructureMapperSetFillRemaining(StructureMapper *mapper, bool fill);
RC StructureMapperSetProgressCallback(StructureMapper *mapper, FNPROGRESS progress, void *context);
// The callback set (none: none) and its context.
RC StructureMapperQueryProgressCallback(StructureMapper *mapper, FNPROGRESS *progress, void **context);

// Whether the run is to stop, asked from any thread while it maps (the
// watcher of the mapping's scripts asks it from its own, to reach a script
// whatever it runs): it must answer at once, reading what a cancel set.  A
// mapper without one answers as the mapper it maps in (a grammar
// reference's) does.
typedef bool (*FNCANCELWANTED)(void *context);
RC StructureMapperSetCancelWanted(StructureMapper *mapper, FNCANCELWANTED wanted, void *context);
// The answer of that question; false without one.  Any thread.
bool StructureMapperCancelWanted(StructureMapper *mapper);

// Whether a grammar's scripts may run: the mapper asks once, for its
// grammar, when a script of it would first run.  A grammar whose scripts may
// not run gets no script engine: its element scripts do not run, its script
// and custom elements are not mapped, and the mapping says so once and goes
// on.  Mappers of the grammars that grammar-reference elements map ask the
// same policy for theirs.  Without a policy every grammar's scripts run.
typedef RC (*FNSCRIPTPOLICY)(void *context, HGRAMMAR grammar, bool *allowed);
RC StructureMapperSetScriptPolicy(StructureMapper *mapper, FNSCRIPTPOLICY policy, void *context);
// The policy every mapper made in the scripting environment (a script's own)
// starts with; null: none (the default).  Process-wide.
RC StructureMapperSetScriptingPolicy(FNSCRIPTPOLICY policy, void *context);

// How mappers get their script engines: the scripting subsystem installs the
// table at start-up (the core links no script language).  create makes an
// engine of the language for the mapper, in the engine mode that the
// mapper's environment gives, with the mapper's globals set; none is a valid
// answer.
typedef struct _MAPPER_SCRIPT_ENGINES {
    RC (*create)(StructureMapper *mapper, int32_t mode, SCRIPT_LANGUAGE language, ScriptEngine **engine);
    RC (*destroy)(ScriptEngine *engine);
} MAPPER_SCRIPT_ENGINES;

// Installs the table (null: none); gives the previous one.  Mappers release
// their engines through the table that made them.
const MAPPER_SCRIPT_ENGINES *StructureMapperInstallScriptEngines(const MAPPER_SCRIPT_ENGINES *engines);

#endif
