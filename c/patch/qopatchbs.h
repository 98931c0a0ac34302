// The bsdiff patch format ("BSDIFF40"): its row of the patch format table,
// its header and the control triples that drive a patch.
#ifndef TRELLAN_QOPATCHBS_H
#define TRELLAN_QOPATCHBS_H

#include "qopatch.h"

#include <cstdint>

struct _LogSrc;
typedef struct _LogSrc LogSrc;

enum { BSPATCH_HEADER_SIZE = 32, BSPATCH_TRIPLE_SIZE = 24 };

// The three numbers after the identifier, unsigned 64-bit little endian.
typedef struct _BSPATCH_HEADER {
    uint64_t controlBlockLength;
    uint64_t diffBlockLength;
    uint64_t newFileLength;
} BSPATCH_HEADER;

// One control triple: copy length bytes of the source (plus the diff bytes),
// then extra length bytes of the extra block, then move the source position by seek.
typedef struct _BSPATCH_TRIPLE {
    int64_t copyLength;
    int64_t extraLength;
    int64_t seek;
} BSPATCH_TRIPLE;

// Where the triples of one patch have got to, and the limits they must keep.
typedef struct _BSPATCH_CURSOR {
    int64_t sourcePosition;
    uint64_t newPosition;
    uint64_t diffPosition;
    uint64_t extraPosition;
    uint64_t newLength;
    uint64_t diffLength;
    uint64_t extraLength;
} BSPATCH_CURSOR;

RC BsPatchProbe(Gio *stream, bool *accepted);
RC BsPatchCreateReader(void **reader, Log *log);
RC BsPatchDestroyReader(void *reader);
// Maps the built-in patch grammar onto the stream and turns its results into
// operations.
RC BsPatchRead(void *reader, Patch *patch, Gio *stream);

// The built-in grammar text of bsdiff patches.
const char *BsPatchQueryGrammarText();

// Reads and checks the header at the stream's position: the identifier, and
// lengths whose blocks lie inside a stream of streamLength bytes.  A short or
// foreign header, or lengths that do not fit: RC_INVALID_FORMAT, the stream
// where it was.
RC BsPatchReadHeader(Gio *stream, uint64_t streamLength, BSPATCH_HEADER *header);
// Decodes one 8-byte sign-magnitude little-endian number of a control triple.
int64_t BsPatchDecodeNumber(const uint8_t *bytes);
// Reads the triple at *position of a control block stored as is; fewer than
// 24 bytes left: RC_INVALID_FORMAT.  Advances *position.
RC BsPatchReadTriple(const uint8_t *block, uint64_t blockLength, uint64_t *position, BSPATCH_TRIPLE *triple);
RC BsPatchCursorInit(BSPATCH_CURSOR *cursor, const BSPATCH_HEADER *header, uint64_t extraLength);
// Checks the triple against the cursor's limits (RC_INVALID_FORMAT when it
// leaves them, the cursor unchanged) and advances the cursor.
RC BsPatchApplyTriple(BSPATCH_CURSOR *cursor, const BSPATCH_TRIPLE *triple);

// Where the three blocks lie in the stream, and how many bytes each takes
// there.
typedef struct _BSPATCH_BLOCKS {
    uint64_t controlStart;
    uint64_t controlLength;
    uint64_t diffStart;
    uint64_t diffLength;
    uint64_t extraStart;
    uint64_t extraLength;
} BSPATCH_BLOCKS;

// Turns the blocks into operations: for each control triple the copied part
// as copies of the source (where the difference bytes are zero) and
// additions (where they are not), then the extra bytes as a literal.  The
// blocks are compressed with bzip2 each, as bsdiff writes them, when the
// control block begins with a bzip2 header, and stored as they are
// otherwise; they are read a window at a time.  A first pass reads the
// control block alone and checks each triple against the header as it
// comes, with the operations the triples need at the least against the
// patch's memory, so that a patch that cannot be read is refused before
// any operation is made; the second reads the three blocks together and
// makes the operations, checking everything again (the file is read anew).
// The operations name the bytes of the diff and extra blocks, which the
// patch reads (through a reference to the stream) when it is applied, so
// that a patch holds only its operations, in the memory its count allows
// (more: RC_OUT_OF_MEMORY).  Triples that make nothing are allowed only a
// few thousand more than the bytes made before them.  The triples must make
// exactly the new file's length; anything wrong gives RC_INVALID_FORMAT and
// leaves the patch as it was.  A block that does not decompress (or is cut
// short), a patch of too many operations or of too many triples that make
// nothing also send a message through the log source (when there is one).
// The patch's progress callback hears of both passes as one, a window of
// triples or of bytes at a time, and can stop the read.
RC BsPatchAddOperations(Patch *patch, const BSPATCH_HEADER *header, Gio *stream, const BSPATCH_BLOCKS *blocks,
                        LogSrc *logSrc);

#endif
