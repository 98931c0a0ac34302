// Patch: the ordered operations read from a patch file, and the reading of a
// patch file through the table of known patch formats.
#ifndef TRELLAN_QOPATCH_H
#define TRELLAN_QOPATCH_H

#include "qortypes.h"

#include <cstdint>

struct _Patch;
typedef struct _Patch Patch;
struct _ByteArray;
typedef struct _ByteArray ByteArray;
struct _ByteView;
typedef struct _ByteView ByteView;
struct _Log;
typedef struct _Log Log;
struct _Gio;
typedef struct _Gio Gio;

typedef enum _PATCH_OPERATION_KIND {
    PATCH_OPERATION_LITERAL = 1,    // bytes of the patch
    PATCH_OPERATION_BYTE_ARRAY = 2, // the bytes of another ByteArray
    PATCH_OPERATION_COPY = 3,       // a range of the source
    PATCH_OPERATION_ADD = 4,        // a range of the source with bytes added to it byte by byte (modulo 256)
} PATCH_OPERATION_KIND;

// One row of the table of patch formats.
typedef struct _PATCH_FORMAT {
    const char *name;
    // Whether the stream holds this format; leaves the stream's position as it was.
    RC (*probe)(Gio *stream, bool *accepted);
    RC (*createReader)(void **reader, Log *log);
    RC (*destroyReader)(void *reader);
    RC (*read)(void *reader, Patch *patch, Gio *stream);
} PATCH_FORMAT;

// Told, while a patch file is read, how far the read has got, in bytes of
// the total the patch makes (a reader that goes through the file twice, to
// check it before it makes any operation, tells of both passes as one run
// from 0 to the total); a code other than RC_SUCCESS (RC_CANCELED) ends the
// read with that code.
typedef RC (*FNPATCHPROGRESS)(void *context, uint64_t made, uint64_t total);

RC PatchCreate(Patch **patch, Log *log);
RC PatchDestroy(Patch *patch);
RC PatchQueryLog(Patch *patch, Log **log);

// The progress callback of reads into the patch (null: none).
RC PatchSetProgress(Patch *patch, FNPATCHPROGRESS progress, void *context);

// A patch, with its operations and the bytes it hands out, and its readers
// while they work, take at most a quarter of the memory the machine has, or
// the process may take: an operation past that gives RC_OUT_OF_MEMORY.
RC PatchAddCopyOperation(Patch *patch, const BYTEARRAYRANGE *range);
RC PatchQueryOperationCount(Patch *patch, int32_t *count);
// The kind of operation index; for a copy or an addition its source range,
// for a literal {0, its length} (range may be null).
RC PatchQueryOperation(Patch *patch, int32_t index, int32_t *kind, BYTEARRAYRANGE *range);
// The bytes the operations make, summed without reading any of them.
RC PatchQueryLength(Patch *patch, uint64_t *length);
// The bytes of a literal or an addition (none for the other kinds); they
// belong to the patch, which reads them from the patch file on the first
// request, going on from where the last request left each block (so that
// asking for every operation's bytes in order reads each block once).  An
// operation of more than 16 MiB, or bytes past the patch's memory, give
// RC_OUT_OF_MEMORY: only applying the patch reads them, a window at a time.
RC PatchQueryOperationBytes(Patch *patch, int32_t index, const uint8_t **bytes, uint64_t *count);

// Writes what the operations make of the source to the destination, in
// order.  Bytes of a source range past the source's end count as zeros, as
// bspatch has them.  The source and the patch file's blocks are read a
// window at a time; a block that no longer reads as it did gives its code.
RC PatchApply(Patch *patch, ByteView *source, Gio *destination);

// Whether a known format accepts the stream from its position, which is
// left as it was.
RC PatchProbe(Gio *stream, bool *accepted);
// Reads a patch file of a known format from the stream's position; no format
// accepts it: RC_INVALID_FORMAT, the stream where it was.  The patch keeps a
// reference to the stream, whose blocks it reads (moving the stream) when
// bytes of its operations are asked for or it is applied: the caller lets go
// of its own reference, or leaves the stream alone meanwhile.
RC PatchReadFromFile(Patch *patch, Gio *stream);

#endif
