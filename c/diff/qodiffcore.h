// What the comparison algorithms share inside the comparison engine: the
// sides they read, their working-memory caps, the entry emitters, and each
// algorithm over two sides.
#ifndef TRELLAN_QODIFFCORE_H
#define TRELLAN_QODIFFCORE_H

#include "qodiff.h"

#include <cstdint>
#include <vector>

// One side of a comparison as the algorithms read it.
class DiffInput {
public:
    virtual ~DiffInput() = default;
    virtual uint64_t length() const = 0;
    // The bytes of [position, position + count); the pointer stays valid until
    // the next access through this input.
    virtual RC access(uint64_t position, uint64_t count, const uint8_t **bytes) = 0;
};

// A side held in memory by the caller.
class MemoryDiffInput : public DiffInput {
public:
    MemoryDiffInput(const void *bytes, uint64_t length) : bytes_(static_cast<const uint8_t *>(bytes)), length_(length)
    {
    }
    uint64_t length() const override { return length_; }
    RC access(uint64_t position, uint64_t count, const uint8_t **bytes) override;

private:
    const uint8_t *bytes_;
    uint64_t length_;
};

// Chunk size of the algorithms that stream through both sides.
constexpr uint64_t DIFF_CHUNK_SIZE = 0xA00000;

// Working-memory caps of the algorithms whose memory grows with the product
// or a multiple of the sizes; inputs beyond them are refused with RC_OUT_OF_MEMORY.
constexpr uint64_t DIFF_LCS_TABLE_CAP = 1ull << 30;            // bytes of the table and its rows
constexpr uint64_t DIFF_CIPR_VECTOR_CAP = 1ull << 30;          // bytes of the kept bit vectors
constexpr uint64_t DIFF_HUNT_SZYMANSKI_MATCH_CAP = 1ull << 25; // pairs of equal bytes
constexpr uint64_t DIFF_BSDIFF_MEMORY_CAP = 2ull << 30;        // bytes of the suffix sort and both sides

// Collects entries found from the end towards the start (the walk of a
// longest common subsequence) and appends them to a Diff in forward order.
class DiffBackwardEmitter {
public:
    void deleted(uint64_t count);
    void inserted(uint64_t count);
    void common(uint64_t count);
    // The walk stopped with a reference and b candidate bytes left before it.
    void finish(uint64_t a, uint64_t b);
    RC appendTo(Diff *diff);

private:
    struct Entry {
        bool equal;
        uint64_t reference;
        uint64_t candidate;
    };
    std::vector<Entry> entries_;
    uint64_t run_ = 0;
    uint64_t deleted_ = 0;
    uint64_t inserted_ = 0;
};

// Appends entries in forward order, joining neighbouring equal runs and
// neighbouring differences so that the entries alternate.
class DiffForwardEmitter {
public:
    explicit DiffForwardEmitter(Diff *diff) : diff_(diff) {}
    RC equal(uint64_t count);
    RC difference(uint64_t reference, uint64_t candidate);
    RC finish();

private:
    Diff *diff_;
    uint64_t run_ = 0;
    uint64_t reference_ = 0;
    uint64_t candidate_ = 0;
};

// The index of the first byte at which a and b differ within count, or count.
uint64_t DiffFindMismatch(const uint8_t *a, const uint8_t *b, uint64_t count);
// The index of the first byte at which a and b agree within count, or count.
uint64_t DiffFindMatch(const uint8_t *a, const uint8_t *b, uint64_t count);

// Both sides empty: nothing; one side empty: one difference covering the
// other.  Returns whether that settled the comparison.
bool DiffHandleEmptySide(Diff *diff, uint64_t referenceLength, uint64_t candidateLength, RC *rc);

// Reads both sides whole, for the algorithms that need them in memory.
RC DiffAccessWhole(DiffInput &reference, DiffInput &candidate, const uint8_t **referenceBytes,
                   const uint8_t **candidateBytes);
// Traces that a comparison of these sizes needs more than the cap, and gives RC_OUT_OF_MEMORY.
RC DiffRefuseOverCap(const char *algorithm, uint64_t referenceLength, uint64_t candidateLength, uint64_t cap);

typedef RC (*FNDIFFRUN)(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress, void *context);

RC DiffRunAdvancedOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunBsDiffOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunByteByByteOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunCiprOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunHuntSzymanskiOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress,
                          void *context);
RC DiffRunLcsOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress, void *context);

// The algorithm of a DIFF_ALGORITHM number, or null.
FNDIFFRUN DiffQueryRunner(int algorithm);
// DiffCompute over two sides: progress 0/0, the run, the wall-clock run time,
// progress 100/100, then the listeners with DIFF_CHANGE_COMPUTATION_FINISHED.
RC DiffComputeOn(Diff *diff, int algorithm, DiffInput &reference, DiffInput &candidate);

#endif
