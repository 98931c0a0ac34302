// The indented text that a mapper writes while it maps (the dump): a walk
// callback over the results, handed on in the order they were added.
#ifndef TRELLAN_MAPPINGDUMP_H
#define TRELLAN_MAPPINGDUMP_H

#include "qortypes.h"

#include <cstdint>

struct _Result;
typedef struct _Result Result;
typedef Result *HPARSINGRESULT;
struct _Gio;
typedef struct _Gio Gio;

// The walk context: the stream written to and the level of the previous
// result (0 at the start).
typedef struct _MAPPING_DUMP_CONTEXT {
    Gio *stream;
    int32_t level;
} MAPPING_DUMP_CONTEXT;

// An FNPROCESS_RESULT: writes one result, or with none (the last call of a
// final walk) closes every structure still open.
RC MappingDumpResult(HPARSINGRESULT result, void *context);

#endif
