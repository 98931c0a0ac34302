// The comparison algorithms over memory: cases worked out by hand for each
// algorithm, invariants on random pairs, and the standard tools as oracles.
#include "diffhelpers.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace difftest;

namespace {

const int kAllAlgorithms[] = {DIFF_ALGORITHM_ADVANCED,      DIFF_ALGORITHM_BSDIFF,         DIFF_ALGORITHM_BYTE_BY_BYTE,
                              DIFF_ALGORITHM_CIPR,          DIFF_ALGORITHM_HUNT_SZYMANSKI, DIFF_ALGORITHM_LCS,
                              DIFF_ALGORITHM_BYTE_BY_BYTE_2};

struct Case {
    const char *reference;
    const char *candidate;
    std::vector<Entry> expected;
};

void ExpectCases(int algorithm, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(algorithm, B(c.reference), B(c.candidate), &entries), RC_SUCCESS);
        EXPECT_EQ(entries, c.expected) << "algorithm " << algorithm << ": '" << c.reference << "' against '"
                                       << c.candidate << "'";
    }
}

// Reference and candidate in a one-byte-per-line dump, as diff reads them.
std::string Dump(const Bytes &bytes)
{
    std::string out;
    char line[8];
    for (uint8_t b : bytes) {
        snprintf(line, sizeof line, "%02X\n", b);
        out += line;
    }
    return out;
}

} // namespace

TEST(DiffAlgorithms, EmptySides)
{
    for (int algorithm : kAllAlgorithms) {
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(algorithm, B(""), B("ABCDE"), &entries), RC_SUCCESS);
        EXPECT_EQ(entries, std::vector<Entry>({Difference(0, 40)})) << algorithm;
        ASSERT_EQ(RunAlgorithm(algorithm, B("ABC"), B(""), &entries), RC_SUCCESS);
        EXPECT_EQ(entries, std::vector<Entry>({Difference(24, 0)})) << algorithm;
        ASSERT_EQ(RunAlgorithm(algorithm, B(""), B(""), &entries), RC_SUCCESS);
        EXPECT_TRUE(entries.empty()) << algorithm;
    }
}

TEST(DiffAlgorithms, IdenticalSidesAreOneEqualEntry)
{
    std::mt19937_64 random(7);
    const Bytes bytes = RandomBytes(random, 100, 256);
    for (int algorithm : kAllAlgorithms) {
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(algorithm, bytes, bytes, &entries), RC_SUCCESS);
        EXPECT_EQ(entries, std::vector<Entry>({Equal(800)})) << algorithm;
    }
}

TEST(DiffAlgorithms, ByteByByteCases)
{
    const std::vector<Case> cases = {
        {"ABCD", "ABXYZD", {Equal(16), Difference(16, 32)}},
        {"AB", "ABCD", {Equal(16), Difference(0, 16)}},
        {"XBCD", "ABCD", {Difference(8, 8), Equal(24)}},
        {"ABCDEF", "ABxDyF", {Equal(16), Difference(8, 8), Equal(8), Difference(8, 8), Equal(8)}},
        {"ABCD", "ABCx", {Equal(24), Difference(8, 8)}},
        {"ABCDE", "ABxyE12", {Equal(16), Difference(16, 16), Equal(8), Difference(0, 16)}},
        {"ABCDEF", "ABxy", {Equal(16), Difference(32, 16)}},
    };
    ExpectCases(DIFF_ALGORITHM_BYTE_BY_BYTE, cases);
    ExpectCases(DIFF_ALGORITHM_BYTE_BY_BYTE_2, cases);
}

TEST(DiffAlgorithms, LcsCasesAndTieRule)
{
    ExpectCases(DIFF_ALGORITHM_LCS, {
                                        {"ABC", "ABC", {Equal(24)}},
                                        {"XAB", "AB", {Difference(8, 0), Equal(16)}},
                                        {"AB", "XAB", {Difference(0, 8), Equal(16)}},
                                        {"AXY", "A", {Equal(8), Difference(16, 0)}},
                                        {"AXB", "AYB", {Equal(8), Difference(8, 8), Equal(8)}},
                                        // The first reference A is the common one.
                                        {"AA", "A", {Equal(8), Difference(8, 0)}},
                                        {"A", "AA", {Equal(8), Difference(0, 8)}},
                                        // At the end the walk prefers the deletion, so ABA is the common part.
                                        {"ABAB", "BABA", {Difference(0, 8), Equal(24), Difference(8, 0)}},
                                    });
}

TEST(DiffAlgorithms, AdvancedCases)
{
    ExpectCases(DIFF_ALGORITHM_ADVANCED, {
                                             {"ABCDEF", "ABXCDEF", {Equal(16), Difference(0, 8), Equal(32)}},
                                             {"ABXCDEF", "ABCDEF", {Equal(16), Difference(8, 0), Equal(32)}},
                                             {"XBCD", "ABCD", {Difference(8, 8), Equal(24)}},
                                         });
}

TEST(DiffAlgorithms, AdvancedWindowsOfUnrelatedBytes)
{
    // No shared byte values: the windows are passed over as one change that
    // reaches the end.
    Bytes reference(3000, 'a'), candidate(5000, 'b');
    std::vector<Entry> entries;
    ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_ADVANCED, reference, candidate, &entries), RC_SUCCESS);
    EXPECT_EQ(entries, std::vector<Entry>({Difference(3000 * 8, 5000 * 8)}));
}

// Unrelated random data took minutes when every window built its chains;
// windows that share no run of a few bytes are passed over, on both sides
// alike, so that common parts around them still line up.
TEST(DiffAlgorithms, AdvancedPassesOverUnrelatedStretchesAndFindsWhatFollows)
{
    std::mt19937_64 random(99);
    const Bytes head = RandomBytes(random, 5000, 256), tail = RandomBytes(random, 7000, 256);
    struct Shape {
        size_t referenceMiddle, candidateMiddle;
    };
    for (const Shape shape : {Shape{300000, 300000}, Shape{300000, 300100}, Shape{4096, 5000}}) {
        Bytes reference = head, candidate = head;
        const Bytes x = RandomBytes(random, shape.referenceMiddle, 256);
        const Bytes y = RandomBytes(random, shape.candidateMiddle, 256);
        reference.insert(reference.end(), x.begin(), x.end());
        candidate.insert(candidate.end(), y.begin(), y.end());
        reference.insert(reference.end(), tail.begin(), tail.end());
        candidate.insert(candidate.end(), tail.begin(), tail.end());
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_ADVANCED, reference, candidate, &entries), RC_SUCCESS);
        SCOPED_TRACE(testing::Message() << shape.referenceMiddle << " against " << shape.candidateMiddle);
        const uint64_t equal = CheckCover(entries, reference, candidate);
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries.front(), Equal(head.size() * 8));
        EXPECT_EQ(entries[1].type, DIFF_ENTRY_DIFFERENCE);
        // The unrelated middle is passed over whole, not strung together
        // from chance matches of single bytes (tens of entries per window,
        // tens of thousands here).
        EXPECT_LT(equal, head.size() + tail.size() + 64);
        EXPECT_LT(entries.size(), 1000u);
    }
    // Wholly unrelated sides of one length are one change.
    const Bytes a = RandomBytes(random, 1 << 20, 256), b = RandomBytes(random, 1 << 20, 256);
    std::vector<Entry> entries;
    ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_ADVANCED, a, b, &entries), RC_SUCCESS);
    CheckCover(entries, a, b);
    EXPECT_LE(entries.size(), 8u);
}

// Passing over needs a window without any common run of seven bytes: a side
// whose every eighth byte was changed still has its windows searched (passed
// over, it would match nothing).
TEST(DiffAlgorithms, AdvancedStillMatchesDenselyChangedData)
{
    std::mt19937_64 random(5);
    const Bytes reference = RandomBytes(random, 200000, 256);
    for (size_t every : {8, 11, 40}) {
        Bytes candidate = reference;
        for (size_t i = every - 1; i < candidate.size(); i += every)
            candidate[i] = static_cast<uint8_t>(candidate[i] + 1);
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_ADVANCED, reference, candidate, &entries), RC_SUCCESS);
        const uint64_t equal = CheckCover(entries, reference, candidate);
        EXPECT_GE(equal, reference.size() / 4) << "every " << every;
    }
}

// The progress callback is called at least every tenth of a second, so a
// cancel is seen soon even when the percentage moves slowly.
TEST(DiffAlgorithms, AdvancedCancelIsSeenAtTheNextReport)
{
    std::mt19937_64 random(8);
    const Bytes a = RandomBytes(random, 8 << 20, 256), b = RandomBytes(random, 8 << 20, 256);
    struct Count {
        int calls = 0;
    } count;
    auto cancelAtFirst = [](void *context, void *, double, double, bool *cancel) -> RC {
        static_cast<Count *>(context)->calls++;
        *cancel = true;
        return RC_SUCCESS;
    };
    std::vector<Entry> entries;
    ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_ADVANCED, a, b, &entries, cancelAtFirst, &count), RC_SUCCESS);
    // The frame's opening report and the algorithm's first one.
    EXPECT_LE(count.calls, 3);
    CheckCover(entries, a, b);
}

TEST(DiffAlgorithms, LongEqualRunIsOneEntry)
{
    // Longer than one chunk: still one entry, for both streaming algorithms.
    const Bytes bytes(DIFF_CHUNK_SIZE + DIFF_CHUNK_SIZE / 2, 0x5A);
    Bytes candidate = bytes;
    candidate.back() = 0;
    for (int algorithm : {DIFF_ALGORITHM_ADVANCED, DIFF_ALGORITHM_BYTE_BY_BYTE}) {
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(algorithm, bytes, candidate, &entries), RC_SUCCESS);
        ASSERT_GE(entries.size(), 2u) << algorithm;
        EXPECT_EQ(entries[0], Equal((bytes.size() - 1) * 8)) << algorithm;
    }
}

TEST(DiffAlgorithms, RandomPairsAreCoveredAndReallyEqual)
{
    std::mt19937_64 random(1234);
    for (int round = 0; round < 40; round++) {
        const int alphabet = round % 2 ? 4 : 256;
        const Bytes reference = RandomBytes(random, 50 + random() % 700, alphabet);
        const Bytes candidate = round % 5 == 4 ? RandomBytes(random, random() % 300, alphabet)
                                               : Mutate(reference, random, 1 + round % 9, alphabet);
        for (int algorithm : kAllAlgorithms) {
            std::vector<Entry> entries;
            ASSERT_EQ(RunAlgorithm(algorithm, reference, candidate, &entries), RC_SUCCESS) << algorithm;
            SCOPED_TRACE(testing::Message() << "round " << round << " algorithm " << algorithm);
            CheckCover(entries, reference, candidate);
        }
    }
}

// Equal bytes that a window's chain ends with and the stretch after it goes
// on with are one entry: no two equal entries are neighbours, over random
// pairs of every shape (mutated, unrelated, of few byte values and of all).
TEST(DiffAlgorithms, AdvancedNeverEmitsNeighbouringEqualEntries)
{
    std::mt19937_64 random(56);
    int checked = 0, withWindows = 0;
    for (int round = 0; round < 200; round++) {
        const int alphabet = round % 3 == 0 ? 4 : round % 3 == 1 ? 16 : 256;
        const Bytes reference = RandomBytes(random, 1 + random() % 3000, alphabet);
        const Bytes candidate = round % 7 == 6 ? RandomBytes(random, random() % 3000, alphabet)
                                               : Mutate(reference, random, 1 + round % 12, alphabet);
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_ADVANCED, reference, candidate, &entries), RC_SUCCESS);
        SCOPED_TRACE(testing::Message() << "round " << round);
        CheckCover(entries, reference, candidate);
        bool equalBetweenDifferences = false;
        for (size_t i = 1; i < entries.size(); i++) {
            EXPECT_FALSE(entries[i - 1].type == DIFF_ENTRY_EQUAL && entries[i].type == DIFF_ENTRY_EQUAL) << i;
            equalBetweenDifferences |= entries[i - 1].type == DIFF_ENTRY_DIFFERENCE && i + 1 < entries.size() &&
                                       entries[i].type == DIFF_ENTRY_EQUAL;
        }
        withWindows += equalBetweenDifferences;
        checked++;
    }
    EXPECT_EQ(checked, 200);
    EXPECT_GT(withWindows, 100); // most pairs went through windows that found matches
}

TEST(DiffAlgorithms, LongestCommonSubsequenceAgreesWithDiffMinimal)
{
    if (!testsupport::HaveProgram("diff"))
        GTEST_SKIP() << "diff is not installed";
    testsupport::TempDir dir;
    std::mt19937_64 random(99);
    for (int round = 0; round < 8; round++) {
        const int alphabet = round % 2 ? 3 : 20;
        const Bytes reference = RandomBytes(random, 100 + random() % 400, alphabet);
        const Bytes candidate = Mutate(reference, random, 3 + round * 2, alphabet);
        testsupport::WriteFile(dir.file("a"), Dump(reference));
        testsupport::WriteFile(dir.file("b"), Dump(candidate));
        const std::string deleted =
            testsupport::RunCommand("diff --minimal " + testsupport::ShellQuote(dir.file("a")) + " " +
                                    testsupport::ShellQuote(dir.file("b")) + " | grep -c '^<'");
        const uint64_t unchanged = reference.size() - std::stoull(deleted);

        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_LCS, reference, candidate, &entries), RC_SUCCESS);
        EXPECT_EQ(CheckCover(entries, reference, candidate), unchanged) << "round " << round;
        // The other subsequence methods find a subsequence just as long.
        for (int algorithm : {DIFF_ALGORITHM_CIPR, DIFF_ALGORITHM_HUNT_SZYMANSKI}) {
            ASSERT_EQ(RunAlgorithm(algorithm, reference, candidate, &entries), RC_SUCCESS);
            EXPECT_EQ(CheckCover(entries, reference, candidate), unchanged)
                << "round " << round << " algorithm " << algorithm;
        }
    }
}

TEST(DiffAlgorithms, ByteByByteAgreesWithCmp)
{
    testsupport::TempDir dir;
    std::mt19937_64 random(5);
    for (int round = 0; round < 6; round++) {
        const size_t size = 1000 + random() % 5000;
        const Bytes reference = RandomBytes(random, size, 256);
        Bytes candidate = reference;
        for (int k = 0; k < 20; k++) {
            const size_t at = random() % candidate.size();
            for (size_t i = at; i < candidate.size() && i < at + random() % 10; i++)
                candidate[i] ^= static_cast<uint8_t>(1 + random() % 255);
        }
        if (round % 2)
            candidate.resize(candidate.size() + 37, 0x11);
        else
            candidate.resize(candidate.size() - 13);
        testsupport::WriteFile(dir.file("a"), reference);
        testsupport::WriteFile(dir.file("b"), candidate);
        // cmp -l lists the 1-based positions that differ within the common length.
        std::istringstream listed(testsupport::RunCommand("cmp -l " + testsupport::ShellQuote(dir.file("a")) + " " +
                                                          testsupport::ShellQuote(dir.file("b")) + " 2>/dev/null"));
        std::vector<uint64_t> expected;
        std::string line;
        while (std::getline(listed, line))
            expected.push_back(std::stoull(line) - 1);

        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate, &entries), RC_SUCCESS);
        const uint64_t common = std::min(reference.size(), candidate.size());
        std::vector<uint64_t> found;
        uint64_t position = 0;
        for (size_t e = 0; e < entries.size(); e++) {
            const Entry &entry = entries[e];
            if (entry.type == DIFF_ENTRY_EQUAL) {
                position += entry.first / 8;
                continue;
            }
            // Inside the common length a difference has the same length on both sides.
            if (e + 1 < entries.size()) {
                EXPECT_EQ(entry.first, entry.second);
            }
            for (uint64_t i = 0; i < std::min(entry.first, entry.second) / 8 && position + i < common; i++)
                found.push_back(position + i);
            position += entry.first / 8;
        }
        // The tail: one closing difference with the surplus.
        const Entry &last = entries.back();
        EXPECT_EQ(last.type, DIFF_ENTRY_DIFFERENCE);
        EXPECT_EQ(static_cast<int64_t>(last.second) - static_cast<int64_t>(last.first),
                  (static_cast<int64_t>(candidate.size()) - static_cast<int64_t>(reference.size())) * 8);
        EXPECT_EQ(found, expected) << "round " << round;
    }
}

TEST(DiffAlgorithms, BothByteByByteAlgorithmsAgree)
{
    std::mt19937_64 random(11);
    for (int round = 0; round < 10; round++) {
        const Bytes reference = RandomBytes(random, 500, 4);
        const Bytes candidate = Mutate(reference, random, 6, 4);
        std::vector<Entry> three, seven;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate, &three), RC_SUCCESS);
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_BYTE_BY_BYTE_2, reference, candidate, &seven), RC_SUCCESS);
        EXPECT_EQ(three, seven);
    }
}

TEST(DiffAlgorithms, SubsequenceMethodsAgreeWithTheTableOnLength)
{
    std::mt19937_64 random(21);
    for (int round = 0; round < 30; round++) {
        const int alphabet = 2 + round % 5;
        const Bytes reference = RandomBytes(random, 1 + random() % 300, alphabet);
        const Bytes candidate = RandomBytes(random, 1 + random() % 300, alphabet);
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_LCS, reference, candidate, &entries), RC_SUCCESS);
        const uint64_t expected = CheckCover(entries, reference, candidate);
        for (int algorithm : {DIFF_ALGORITHM_CIPR, DIFF_ALGORITHM_HUNT_SZYMANSKI}) {
            ASSERT_EQ(RunAlgorithm(algorithm, reference, candidate, &entries), RC_SUCCESS);
            EXPECT_EQ(CheckCover(entries, reference, candidate), expected) << "algorithm " << algorithm;
        }
    }
}

TEST(DiffAlgorithms, RealEntriesFromBsdiffAndBitVectorAndHuntSzymanski)
{
    // A shared block moved by an insertion: none may answer with one
    // difference covering everything.
    std::mt19937_64 random(3);
    const Bytes reference = RandomBytes(random, 2000, 256);
    Bytes candidate = RandomBytes(random, 100, 256);
    candidate.insert(candidate.end(), reference.begin(), reference.end());
    for (int algorithm : {DIFF_ALGORITHM_BSDIFF, DIFF_ALGORITHM_CIPR, DIFF_ALGORITHM_HUNT_SZYMANSKI}) {
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(algorithm, reference, candidate, &entries), RC_SUCCESS);
        EXPECT_GE(CheckCover(entries, reference, candidate), 2000u) << algorithm;
    }
}

namespace {

// A side whose bytes are never read: the caps refuse before any access.
class HugeInput : public DiffInput {
public:
    explicit HugeInput(uint64_t length) : length_(length) {}
    uint64_t length() const override { return length_; }
    RC access(uint64_t, uint64_t, const uint8_t **) override
    {
        accessed = true;
        return RC_OUT_OF_RANGE;
    }
    bool accessed = false;

private:
    uint64_t length_;
};

} // namespace

TEST(DiffAlgorithms, CapsRefuseWithOutOfMemoryBeforeAnyEntry)
{
    struct CapCase {
        int algorithm;
        uint64_t reference;
        uint64_t candidate;
    } cases[] = {
        {6, 20000, 20000},   // the table would need 1.6 GB
        {6, 1ull << 40, 3},  // the size computation must not overflow
        {4, 200000, 200000}, // kept vectors of 5 GB
        {2, 1ull << 31, 10}, // suffix sort of 2 GiB
        {2, 10, 1ull << 62}, // both sides read whole
    };
    for (const CapCase &c : cases) {
        Diff *diff = nullptr;
        ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        HugeInput reference(c.reference), candidate(c.candidate);
        EXPECT_EQ(DiffComputeOn(diff, c.algorithm, reference, candidate), RC_OUT_OF_MEMORY) << c.algorithm;
        int32_t count = -1;
        DiffQueryEntryCount(diff, &count);
        EXPECT_EQ(count, 0);
        EXPECT_FALSE(reference.accessed || candidate.accessed) << c.algorithm;
        DiffDestroy(diff);
    }
    // Hunt-Szymanski counts equal byte pairs, so it must see the bytes.
    const Bytes same(10000, 'x');
    EXPECT_EQ(RunAlgorithm(DIFF_ALGORITHM_HUNT_SZYMANSKI, same, same, nullptr), RC_OUT_OF_MEMORY);
}
