// Byte-by-byte comparison: both sides walked in step, the common length cut
// into alternating equal and different runs, the surplus one closing
// difference.  Streams through chunks, so any size works.
#include "qodiffcore.h"

namespace {

// Progress is reported per chunk of DIFF_CHUNK_SIZE; the bytes are read in
// slices of kSlice within it, so that what was just read is still in the
// processor's cache when it is compared.
constexpr uint64_t kSlice = 1u << 20;

struct Span {
    uint64_t start = 0;
    uint64_t end = 0; // exclusive
};

struct Slice : Span {
    const uint8_t *bytes = nullptr;
};

// The chunk that begins at position.
Span NextChunk(uint64_t length, uint64_t position)
{
    const uint64_t left = length - position;
    return Span{position, position + (left < DIFF_CHUNK_SIZE ? left : DIFF_CHUNK_SIZE)};
}

RC Load(DiffInput &input, uint64_t position, const Span &chunk, Slice &slice)
{
    const uint64_t left = chunk.end - position;
    const uint64_t count = left < kSlice ? left : kSlice;
    RC rc = input.access(position, count, &slice.bytes);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    slice.start = position;
    slice.end = position + count;
    return RC_SUCCESS;
}

} // namespace

RC DiffRunByteByByteOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress, void *context)
{
    const uint64_t R = reference.length();
    const uint64_t C = candidate.length();
    RC rc;
    if (DiffHandleEmptySide(diff, R, C, &rc))
        return rc;

    const uint64_t common = R < C ? R : C;
    Span refChunk, candChunk;
    Slice ref, cand;
    uint64_t offset = 0;
    uint64_t run = 0;
    int state = 0; // 0 undetermined, 1 equal, 2 different
    int64_t lastReferenceTenths = 0;
    int64_t lastCandidateTenths = 0;

    while (offset < common) {
        if (offset == refChunk.end) {
            refChunk = NextChunk(R, offset);
            if (progress) {
                const double referencePercent = static_cast<double>(refChunk.start) * 100.0 / static_cast<double>(R);
                const double candidatePercent = static_cast<double>(candChunk.start) * 100.0 / static_cast<double>(C);
                const auto referenceTenths = static_cast<int64_t>(referencePercent * 10.0);
                const auto candidateTenths = static_cast<int64_t>(candidatePercent * 10.0);
                if (referenceTenths > lastReferenceTenths || candidateTenths > lastCandidateTenths) {
                    bool cancel = false;
                    rc = progress(context, nullptr, referencePercent, candidatePercent, &cancel);
                    if (rc != RC_SUCCESS)
                        return FAIL(rc);
                    lastReferenceTenths = referenceTenths;
                    lastCandidateTenths = candidateTenths;
                    if (cancel)
                        break;
                }
            }
        }
        if (offset == candChunk.end)
            candChunk = NextChunk(C, offset);
        if (offset == ref.end && (rc = Load(reference, offset, refChunk, ref)) != RC_SUCCESS)
            return rc;
        if (offset == cand.end && (rc = Load(candidate, offset, candChunk, cand)) != RC_SUCCESS)
            return rc;
        const uint8_t *a = ref.bytes + (offset - ref.start);
        const uint8_t *b = cand.bytes + (offset - cand.start);
        uint64_t span = (ref.end < cand.end ? ref.end : cand.end) - offset;
        if (state == 0)
            state = a[0] == b[0] ? 1 : 2;
        // Runs are found a word at a time; the entries are those of a byte-wise walk.
        while (span > 0) {
            const uint64_t k = state == 1 ? DiffFindMismatch(a, b, span) : DiffFindMatch(a, b, span);
            run += k;
            a += k;
            b += k;
            span -= k;
            offset += k;
            if (span == 0)
                break;
            if (run > 0) {
                rc = state == 1 ? DiffAddEqual(diff, run * 8) : DiffAddDifference(diff, run * 8, run * 8);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                run = 0;
            }
            state = state == 1 ? 2 : 1;
        }
    }

    uint64_t pending = 0;
    if (state == 1) {
        if (run > 0) {
            rc = DiffAddEqual(diff, run * 8);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
    } else {
        pending = run;
    }
    const uint64_t referenceLeft = R - offset;
    const uint64_t candidateLeft = C - offset;
    if (referenceLeft > 0 || candidateLeft > 0 || pending > 0) {
        rc = DiffAddDifference(diff, (referenceLeft + pending) * 8, (candidateLeft + pending) * 8);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}
