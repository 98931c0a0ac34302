// The mapping-runtime record: the part of a mapper that the mapping context
// reads and sets.  The mapper's own state (mapperinternal.h) extends it; the
// element kinds never see it, they ask through mappingcontext.h.
#ifndef TRELLAN_MAPPINGRUNTIME_H
#define TRELLAN_MAPPINGRUNTIME_H

#include "mappingcontext.h"

// What the mapping context needs of the mapper that only the mapper can do.
typedef struct _MAPPING_OPERATIONS {
    // The value of the newest element result of that name, copied into value;
    // local: only results added since the structure being mapped began.
    RC (*findResultValue)(StructureMapper *mapper, const char *name, bool local, Value *value, bool *found);
    // Maps the grammar a grammar-reference element refers to, with a nested
    // mapper over the same bytes (the kind's read operation).
    RC (*mapGrammarReference)
    (StructureMapper *mapper, StructureElement *element, int64_t position, int64_t available, Value **value,
     int64_t *length, bool *outOfData, bool *enabled);
    // The mapper's engine of the language, made on first request (none: no
    // engine for the language, or no scripting installed).
    RC (*queryScriptEngine)(StructureMapper *mapper, SCRIPT_LANGUAGE language, ScriptEngine **engine);
    // Whether the run should stop (asks the progress callback).
    RC (*queryCanceled)(StructureMapper *mapper, bool *canceled);
} MAPPING_OPERATIONS;

struct _MAPPING_RUN_CACHE;

struct _STRUCTURE_MAPPER {
    HGRAMMAR grammar = nullptr;
    ByteArray *byteArray = nullptr;
    ByteView *view = nullptr;
    Value *scratch = nullptr;
    StringFactory *factory = nullptr;
    Results *results = nullptr;
    LogSrc *logSrc = nullptr;
    HSTRUCTURE currentStructure = nullptr;
    StructureElement *currentElement = nullptr;
    uint64_t currentOffset = 0;
    uint64_t remainingSize = 0;
    ENDIAN_TYPE dynamicEndianness = ENDIAN_UNDEFINED;
    const MAPPING_OPERATIONS *operations = nullptr;
    // what the run works out once: its expressions bound, its string
    // elements' encodings resolved (mappingcontext.cpp)
    struct _MAPPING_RUN_CACHE *runCache = nullptr;
};

#endif
