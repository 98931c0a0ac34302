// Private to the patch area: the blocks of a patch file whose bytes the
// operations name (read, and decompressed, only while they are needed, so
// that a patch holds no more than its operations whatever its blocks
// expand to), operations appended by a format's reader, and taking back
// what a read that failed half way added.
#ifndef TRELLAN_PATCHOPS_H
#define TRELLAN_PATCHOPS_H

#include "qopatch.h"

#include <cstdint>
#include <memory>

// One block of a patch, handed out from its first byte to its last.
class PatchBlock {
public:
    virtual ~PatchBlock() = default;
    // Up to count bytes; fewer only at the block's end (none: it has ended).
    virtual RC read(uint8_t *bytes, uint64_t count, uint64_t *got) = 0;
};

// Where a block's bytes come from: every open gives a reader at its start.
class PatchBlockSource {
public:
    virtual ~PatchBlockSource() = default;
    virtual RC open(std::unique_ptr<PatchBlock> *block) = 0;
};

// Records a block of the patch; *index names it in operations.
RC PatchAddBlockSource(Patch *patch, std::unique_ptr<PatchBlockSource> source, int32_t *index);
// Appends a copy of the source range, a literal (range.len bytes of the
// block from offset) or an addition (the source range with as many bytes of
// the block from offset added).  An operation that continues the last one
// (the same kind, its source range and its bytes right after the last's)
// makes the last one longer instead.
RC PatchAppendOperation(Patch *patch, int32_t kind, const BYTEARRAYRANGE &range, int32_t block, uint64_t offset);
// Hands the progress of a read to the patch's callback, whose code it returns.
RC PatchReportProgress(Patch *patch, uint64_t made, uint64_t total);
// Releases the operations from index operations on, and the blocks from
// index blocks on.
RC PatchTruncate(Patch *patch, int32_t operations, int32_t blocks);
RC PatchQueryBlockCount(Patch *patch, int32_t *count);

#endif
