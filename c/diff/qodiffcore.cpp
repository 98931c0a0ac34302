// Shared pieces of the comparison algorithms: memory sides, entry emitters
// and fast scans for the first (mis)match.
#include "qodiffcore.h"

#include <cstring>
#include <new>

RC MemoryDiffInput::access(uint64_t position, uint64_t count, const uint8_t **bytes)
{
    if (!bytes)
        return FAIL(RC_INVALID_PARAMETER);
    // Checking count first keeps the subtraction from wrapping. With length 10, position 8 and
    // count 3, 8 > 7 is refused, while an empty range at position 10 is accepted.
    if (count > length_ || position > length_ - count)
        return FAIL(RC_OUT_OF_RANGE);
    *bytes = bytes_ + position;
    return RC_SUCCESS;
}

// Closes a pending common run before counting. Deletions and insertions then pile up, in whatever
// order they come, into one difference until common bytes follow. Between calls either run_ or the
// pair deleted_ and inserted_ is zero.
void DiffBackwardEmitter::deleted(uint64_t count)
{
    if (count == 0)
        return;
    if (run_ > 0) {
        entries_.push_back({true, run_, run_});
        run_ = 0;
    }
    deleted_ += count;
}

void DiffBackwardEmitter::inserted(uint64_t count)
{
    if (count == 0)
        return;
    if (run_ > 0) {
        entries_.push_back({true, run_, run_});
        run_ = 0;
    }
    inserted_ += count;
}

void DiffBackwardEmitter::common(uint64_t count)
{
    if (count == 0)
        return;
    if (deleted_ + inserted_ > 0) {
        entries_.push_back({false, deleted_, inserted_});
        deleted_ = inserted_ = 0;
    }
    run_ += count;
}

void DiffBackwardEmitter::finish(uint64_t a, uint64_t b)
{
    // The pending run goes in first because the walk goes backwards: the a and b bytes left over
    // lie before it. Without a pending run they join the pending difference, so 2 deleted bytes
    // and a = 3 become one entry of 5.
    if (run_ > 0)
        entries_.push_back({true, run_, run_});
    if (deleted_ + a > 0 || inserted_ + b > 0)
        entries_.push_back({false, deleted_ + a, inserted_ + b});
    run_ = deleted_ = inserted_ = 0;
}

RC DiffBackwardEmitter::appendTo(Diff *diff)
{
    // The last entry collected is the earliest in the sides, hence the reverse order. Counts are
    // bytes here and bits in the Diff, hence the factor 8.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        RC rc = it->equal ? DiffAddEqual(diff, it->reference * 8)
                          : DiffAddDifference(diff, it->reference * 8, it->candidate * 8);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    entries_.clear();
    return RC_SUCCESS;
}

RC DiffForwardEmitter::equal(uint64_t count)
{
    if (count == 0)
        return RC_SUCCESS;
    // A difference is held back until equal bytes follow it, which is what lets neighbouring
    // differences merge. The counters are reset only after the Diff has taken the entry.
    if (reference_ + candidate_ > 0) {
        RC rc = DiffAddDifference(diff_, reference_ * 8, candidate_ * 8);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        reference_ = candidate_ = 0;
    }
    run_ += count;
    return RC_SUCCESS;
}

RC DiffForwardEmitter::difference(uint64_t reference, uint64_t candidate)
{
    if (reference + candidate == 0)
        return RC_SUCCESS;
    if (run_ > 0) {
        RC rc = DiffAddEqual(diff_, run_ * 8);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        run_ = 0;
    }
    reference_ += reference;
    candidate_ += candidate;
    return RC_SUCCESS;
}

// Has to be called after the last equal or difference, since the final entry is still pending
// until then. At most one kind is pending, so one branch is enough.
RC DiffForwardEmitter::finish()
{
    RC rc = RC_SUCCESS;
    if (run_ > 0)
        rc = DiffAddEqual(diff_, run_ * 8);
    else if (reference_ + candidate_ > 0)
        rc = DiffAddDifference(diff_, reference_ * 8, candidate_ * 8);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    run_ = reference_ = candidate_ = 0;
    return RC_SUCCESS;
}

namespace {

inline uint64_t Load64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Bytes of x that are zero get their top bit set (exact, no false positives).
inline uint64_t ZeroBytes(uint64_t x)
{
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    // Adding 0x7F to the low seven bits carries into the top bit unless they are all zero, and
    // cannot spill into the next byte. Byte 0x00 ends as 0x80, byte 0x01 as 0x00.
    return ~(((x & low7) + low7) | x | low7);
}

} // namespace

uint64_t DiffFindMismatch(const uint8_t *a, const uint8_t *b, uint64_t count)
{
    uint64_t i = 0;
    // Long equal stretches at the speed of glibc's memcmp, then narrowed.
    while (count - i >= 4096 && std::memcmp(a + i, b + i, 4096) == 0)
        i += 4096;
    // Finds the 32-byte block holding the difference; memcmp does not tell the position, so the
    // loop breaks and the 8-byte steps locate it. i never exceeds count, so count - i cannot wrap.
    while (count - i >= 32) {
        if (std::memcmp(a + i, b + i, 32) != 0)
            break;
        i += 32;
    }
    while (count - i >= 8) {
        // Differing bytes are nonzero in x, and in a little-endian load the lowest one comes first
        // in memory. If only bit 16 is set, 16 / 8 gives byte 2.
        const uint64_t x = Load64(a + i) ^ Load64(b + i);
        if (x != 0)
            return i + static_cast<uint64_t>(__builtin_ctzll(x) / 8);
        i += 8;
    }
    while (i < count && a[i] == b[i])
        i++;
    return i;
}

uint64_t DiffFindMatch(const uint8_t *a, const uint8_t *b, uint64_t count)
{
    uint64_t i = 0;
    while (count - i >= 8) {
        // Equal bytes become zero under the XOR. A match at byte 2 sets bit 23, and 23 / 8 gives 2
        // again.
        const uint64_t zero = ZeroBytes(Load64(a + i) ^ Load64(b + i));
        if (zero != 0)
            return i + static_cast<uint64_t>(__builtin_ctzll(zero) / 8);
        i += 8;
    }
    while (i < count && a[i] != b[i])
        i++;
    return i;
}

bool DiffHandleEmptySide(Diff *diff, uint64_t referenceLength, uint64_t candidateLength, RC *rc)
{
    *rc = RC_SUCCESS;
    if (referenceLength != 0 && candidateLength != 0)
        return false;
    // On a true result the caller has to return *rc, which may hold a failure from adding the
    // difference. Sizes 0 and 5 give one difference of 0 and 40 bits.
    if (referenceLength + candidateLength > 0) {
        *rc = DiffAddDifference(diff, referenceLength * 8, candidateLength * 8);
        if (*rc != RC_SUCCESS)
            REPORT_RC(*rc);
    }
    return true;
}

// Both pointers can be used together because each lasts until the next access through its own
// input; callers must not access either input again while they still read the bytes.
RC DiffAccessWhole(DiffInput &reference, DiffInput &candidate, const uint8_t **referenceBytes,
                   const uint8_t **candidateBytes)
{
    RC rc = reference.access(0, reference.length(), referenceBytes);
    if (rc == RC_SUCCESS)
        rc = candidate.access(0, candidate.length(), candidateBytes);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC DiffRefuseOverCap(const char *algorithm, uint64_t referenceLength, uint64_t candidateLength, uint64_t cap)
{
    // The casts match %llu on platforms where uint64_t is unsigned long.
    TRACE_ERROR("%s comparison of %llu and %llu bytes needs more than %llu bytes", algorithm,
                static_cast<unsigned long long>(referenceLength), static_cast<unsigned long long>(candidateLength),
                static_cast<unsigned long long>(cap));
    return FAIL(RC_OUT_OF_MEMORY);
}
