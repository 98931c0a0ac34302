// Private to the patch area: the blocks of a patch file whose bytes the
// operations name (read, and decompressed, only while they are needed, so
// that a patch holds no more than its operations whatever its blocks
// expand to), operations appended by a format's reader, and taking back
// what a read that failed half way added.
#ifndef TRELLAN_PATCHOPS_H
#define TRELLAN_PATCHOPS_H

#include "qopatch.h"

#include <atomic>
#include <cstdint>
#include <memory>

// What a patch holds in memory (its operations, the bytes it hands out, the
// records of its blocks) and what its readers hold while they work
// (decompressors, windows), counted against the most a patch may take: a
// quarter of the memory the machine has, or the process may take.  Memory
// is counted before it is allocated and given back when it is freed, so
// that the count never passes the limit.  What the patch keeps leaves room
// for the readers that read and apply it.
class PatchMemory {
public:
    explicit PatchMemory(uint64_t limit) : limit_(limit) {}
    PatchMemory(const PatchMemory &) = delete;
    PatchMemory &operator=(const PatchMemory &) = delete;

    // Counts bytes more that a reader holds; false, and nothing counted,
    // when they do not fit.
    bool TakeForReading(uint64_t bytes) { return Take(bytes, limit_); }
    // The same for what the patch keeps.
    bool TakeToKeep(uint64_t bytes) { return Take(bytes, KeptLimit()); }
    void Give(uint64_t bytes) { used_.fetch_sub(bytes); }
    // How many more items of size bytes each the patch may keep.
    uint64_t KeepableCount(uint64_t size) const
    {
        const uint64_t used = used_.load(), kept = KeptLimit();
        return used >= kept || size == 0 ? 0 : (kept - used) / size;
    }
    uint64_t Used() const { return used_.load(); }
    uint64_t Peak() const { return peak_.load(); }
    uint64_t Limit() const { return limit_; }

    // What the readers of a patch hold at most at once: four bzip2
    // decompressors of the largest block size with their input windows
    // (applying, and handing out bytes, each read two blocks), and the
    // windows of the bytes they go through.
    static constexpr uint64_t kReaderRoom = 16u << 20;

private:
    uint64_t KeptLimit() const { return limit_ > kReaderRoom ? limit_ - kReaderRoom : 0; }
    bool Take(uint64_t bytes, uint64_t limit)
    {
        uint64_t used = used_.load();
        do {
            if (used > limit || bytes > limit - used)
                return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        uint64_t peak = peak_.load();
        while (used + bytes > peak && !peak_.compare_exchange_weak(peak, used + bytes)) {
        }
        return true;
    }

    std::atomic<uint64_t> used_{0}, peak_{0};
    const uint64_t limit_;
};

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

// The count of the patch's memory, which its readers take from too.
PatchMemory *PatchQueryMemory(Patch *patch);
// Whether the patch may keep count operations more than it has (their
// memory is taken only as they are added).
bool PatchCanKeepOperations(Patch *patch, uint64_t count);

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
