// Helpers of the comparison tests: running an algorithm over memory and
// reading a Diff's entries back.
#ifndef TRELLAN_TEST_DIFFHELPERS_H
#define TRELLAN_TEST_DIFFHELPERS_H

#include "bytearray.h"
#include "qodiff.h"
#include "qodiffcore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace difftest {

typedef std::vector<uint8_t> Bytes;

// Lengths are in bits, as the Diff holds them. Comparison takes in all three fields, so an entry
// read back matches Equal(16) only if its second length is reported as 0.
struct Entry {
    int type;
    uint64_t first;
    uint64_t second;
    bool operator==(const Entry &o) const { return type == o.type && first == o.first && second == o.second; }
};

inline Entry Equal(uint64_t bits) { return {DIFF_ENTRY_EQUAL, bits, 0}; }
inline Entry Difference(uint64_t r, uint64_t c) { return {DIFF_ENTRY_DIFFERENCE, r, c}; }

inline std::ostream &operator<<(std::ostream &out, const Entry &e)
{
    if (e.type == DIFF_ENTRY_EQUAL)
        return out << "equal(" << e.first << ")";
    return out << "difference(" << e.first << ", " << e.second << ")";
}

inline std::vector<Entry> Entries(Diff *diff)
{
    // EXPECT is used here because gtest's ASSERT macros can't stand in a function that returns a
    // value. If the count query fails and leaves count at 0, the loop is skipped and an empty list
    // is returned.
    std::vector<Entry> out;
    int32_t count = 0;
    EXPECT_EQ(DiffQueryEntryCount(diff, &count), RC_SUCCESS);
    for (int32_t i = 0; i < count; i++) {
        DiffEntry *entry = nullptr;
        EXPECT_EQ(DiffQueryEntryByIndex(diff, i, &entry), RC_SUCCESS);
        int32_t type = 0;
        uint64_t a = 0, b = 0;
        DiffEntryQueryType(entry, &type);
        DiffEntryQueryLengths(entry, &a, &b);
        out.push_back({type, a, b});
    }
    return out;
}

inline Bytes B(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Runs algorithm over the two byte strings; returns the code and the entries.
inline RC RunAlgorithm(int algorithm, const Bytes &reference, const Bytes &candidate, std::vector<Entry> *entries,
                       FNDIFFPROGRESS progress = nullptr, void *context = nullptr)
{
    Diff *diff = nullptr;
    EXPECT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    DiffSetProgressCallback(diff, progress, context);
    MemoryDiffInput ref(reference.data(), reference.size());
    MemoryDiffInput cand(candidate.data(), candidate.size());
    RC rc = DiffComputeOn(diff, algorithm, ref, cand);
    // The entries are read whatever rc says, and before DiffDestroy, since they are fetched
    // through the diff. A caller interested only in the code passes a null entries.
    if (entries)
        *entries = Entries(diff);
    DiffDestroy(diff);
    return rc;
}

// The entries cover both sides in order, every entry has a length, equal
// ranges are really equal, and replaying them (equal ranges taken from the
// reference, differences from the candidate) rebuilds the candidate; gives
// the number of equal bytes.
inline uint64_t CheckCover(const std::vector<Entry> &entries, const Bytes &reference, const Bytes &candidate)
{
    // r and c are byte positions in the two sides. For ABCD against ABXYZD, Equal(16) moves both
    // to 2 and Difference(16, 32) moves r to 4 and c to 6, the two sizes; the result is 2.
    uint64_t r = 0, c = 0, equal = 0;
    Bytes rebuilt;
    for (const Entry &e : entries) {
        // The walk below divides by 8, so a length of, say, 12 bits would lose its remainder and
        // shift all that follows.
        EXPECT_EQ(e.first % 8, 0u);
        EXPECT_EQ(e.second % 8, 0u);
        if (e.type == DIFF_ENTRY_EQUAL) {
            const uint64_t n = e.first / 8;
            EXPECT_GT(n, 0u);
            EXPECT_LE(r + n, reference.size());
            EXPECT_LE(c + n, candidate.size());
            // EXPECT_LE only records the failure and goes on, so this return is what keeps
            // std::equal and the insert from reading past either vector.
            if (r + n > reference.size() || c + n > candidate.size())
                return equal;
            EXPECT_TRUE(std::equal(reference.begin() + r, reference.begin() + r + n, candidate.begin() + c))
                << "equal range at " << r << "/" << c << " of " << n;
            rebuilt.insert(rebuilt.end(), reference.begin() + r, reference.begin() + r + n);
            r += n;
            c += n;
            equal += n;
        } else {
            EXPECT_EQ(e.type, DIFF_ENTRY_DIFFERENCE);
            EXPECT_GT(e.first + e.second, 0u);
            // A difference reaching past the candidate is not copied; the position checks after
            // the loop report it.
            if (c + e.second / 8 <= candidate.size())
                rebuilt.insert(rebuilt.end(), candidate.begin() + c, candidate.begin() + c + e.second / 8);
            r += e.first / 8;
            c += e.second / 8;
        }
    }
    // Entries that stop short of an end, or run beyond it, show up here even if each of them
    // looked right.
    EXPECT_EQ(r, reference.size());
    EXPECT_EQ(c, candidate.size());
    EXPECT_TRUE(rebuilt == candidate) << "replay";
    return equal;
}

// A candidate made from the reference by random insertions, deletions and changes.
inline Bytes Mutate(const Bytes &reference, std::mt19937_64 &random, int edits, int alphabet)
{
    Bytes out = reference;
    for (int k = 0; k < edits; k++) {
        // The position may equal the size, which lets an insertion append.
        const size_t at = out.empty() ? 0 : random() % (out.size() + 1);
        const int kind = static_cast<int>(random() % 3);
        const size_t n = 1 + random() % 12;
        if (kind == 0) {
            for (size_t i = 0; i < n; i++)
                out.insert(out.begin() + static_cast<long>(at), static_cast<uint8_t>(random() % alphabet));
        } else if (kind == 1 && at < out.size()) {
            // A deletion near the end is cut to what is left. One drawn exactly at the end goes to
            // the last branch instead, whose loop then does nothing, so edits is an upper limit on
            // the real changes.
            out.erase(out.begin() + static_cast<long>(at),
                      out.begin() + static_cast<long>(std::min(out.size(), at + n)));
        } else {
            for (size_t i = at; i < out.size() && i < at + n; i++)
                out[i] = static_cast<uint8_t>(random() % alphabet);
        }
    }
    return out;
}

// Values run from 0 to alphabet - 1, so 256 allows every byte and a small alphabet makes chance
// matches common. The alphabet must not be 0. A generator with a fixed seed gives the same bytes
// each time.
inline Bytes RandomBytes(std::mt19937_64 &random, size_t n, int alphabet)
{
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(random() % alphabet);
    return out;
}

// A byte array holding a copy of the bytes; the caller destroys it.
inline ByteArray *MakeArray(const Bytes &bytes)
{
    // The data() of an empty vector may be null, so for no bytes the array is left as it was
    // created.
    ByteArray *array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    return array;
}

} // namespace difftest

#endif
