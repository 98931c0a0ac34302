// The Diff record: statistics, entries, listeners, the offered algorithms,
// progress and cancelling.
#include "diffhelpers.h"

#include <gtest/gtest.h>

using namespace difftest;

namespace {

// Keeps the codes it is told and answers with whatever a test puts in answer, so one type serves
// for accepting and for refusing. The object is its own context pointer and must stay alive while
// it is registered.
struct Listener {
    std::vector<int> codes;
    RC answer = RC_SUCCESS;
    static RC Call(Diff *, void *context, int code)
    {
        auto *self = static_cast<Listener *>(context);
        self->codes.push_back(code);
        return self->answer;
    }
};

// Calls count from 1, because the pair is stored before cancelAt is compared. With cancelAt = 3
// the third call sets the cancel flag and the fourth returns answer; with cancelAt = 0 the flag is
// never set and the first call returns answer.
struct ProgressLog {
    std::vector<std::pair<double, double>> calls;
    size_t cancelAt = SIZE_MAX; // the call that sets the cancel flag
    RC answer = RC_SUCCESS;
    static RC Call(void *context, void *unused, double reference, double candidate, bool *cancel)
    {
        auto *self = static_cast<ProgressLog *>(context);
        EXPECT_EQ(unused, nullptr);
        EXPECT_FALSE(*cancel);
        self->calls.emplace_back(reference, candidate);
        if (self->calls.size() == self->cancelAt)
            *cancel = true;
        // With the default SIZE_MAX the sum wraps to 0, which the size cannot be after the append
        // above, so answer is not returned.
        return self->calls.size() == self->cancelAt + 1 ? self->answer : RC_SUCCESS;
    }
};

} // namespace

// Lengths go in as bits, and the byte counts round each side down on its own: the last step adds
// 12 / 8 = 1 and 20 / 8 = 2 unmatched bytes, 5 + 3 = 8. Equal entries count on both sides, so 80
// bits give 20 matched bytes. A difference with just one empty side is an insertion or a deletion;
// 0 against 0 counts as a change.
TEST(Diff, StatisticsOfAppendedEntries)
{
    struct Step {
        bool equal;
        uint64_t a, b;
        DIFF_STATISTICS after; // runTime unused
    } steps[] = {
        {true, 80, 0, {20, 0, 0, 0, 0, 0, 80, 80}},     {false, 0, 24, {20, 3, 0, 1, 0, 0, 80, 104}},
        {false, 16, 0, {20, 5, 1, 1, 0, 0, 96, 104}},   {false, 0, 0, {20, 5, 1, 1, 1, 0, 96, 104}},
        {false, 12, 20, {20, 8, 1, 1, 2, 0, 108, 124}},
    };
    Diff *diff = nullptr;
    ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    const DIFF_STATISTICS *s = nullptr;
    // Fetched once and read after each later edit: the pointer shows the Diff's running totals,
    // not a snapshot.
    ASSERT_EQ(DiffQueryStatistics(diff, &s), RC_SUCCESS);
    for (const Step &step : steps) {
        ASSERT_EQ(step.equal ? DiffAddEqual(diff, step.a) : DiffAddDifference(diff, step.a, step.b), RC_SUCCESS);
        EXPECT_EQ(s->matchedBytes, step.after.matchedBytes);
        EXPECT_EQ(s->unmatchedBytes, step.after.unmatchedBytes);
        EXPECT_EQ(s->deletions, step.after.deletions);
        EXPECT_EQ(s->insertions, step.after.insertions);
        EXPECT_EQ(s->changes, step.after.changes);
        EXPECT_EQ(s->referenceBits, step.after.referenceBits);
        EXPECT_EQ(s->candidateBits, step.after.candidateBits);
    }
    DiffEntry *entry = nullptr;
    uint64_t side0 = 0, side1 = 1, longest = 0;
    ASSERT_EQ(DiffQueryEntryByIndex(diff, 0, &entry), RC_SUCCESS);
    DiffEntryQuerySideLength(entry, 0, &side0);
    DiffEntryQuerySideLength(entry, 1, &side1);
    EXPECT_EQ(side0, 80u);
    EXPECT_EQ(side1, 80u);
    ASSERT_EQ(DiffQueryEntryByIndex(diff, 4, &entry), RC_SUCCESS);
    DiffEntryQueryMaxLength(entry, &longest);
    EXPECT_EQ(longest, 20u);
    EXPECT_EQ(DiffQueryEntryByIndex(diff, 5, &entry), RC_OUT_OF_RANGE);
    EXPECT_EQ(DiffQueryEntryByIndex(diff, -1, &entry), RC_OUT_OF_RANGE);

    // Inserting keeps order and counts the same way.
    ASSERT_EQ(DiffInsertEqual(diff, 8, 0), RC_SUCCESS);
    // The last argument is the index the new entry will have, so 2 puts it behind the two equal
    // entries. Seven entries are then present, and index 9 is refused.
    ASSERT_EQ(DiffInsertDifference(diff, 8, 8, 2), RC_SUCCESS);
    EXPECT_EQ(DiffInsertEqual(diff, 8, 9), RC_OUT_OF_RANGE);
    EXPECT_EQ(Entries(diff), std::vector<Entry>({Equal(8), Equal(80), Difference(8, 8), Difference(0, 24),
                                                 Difference(16, 0), Difference(0, 0), Difference(12, 20)}));
    EXPECT_EQ(s->matchedBytes, 22u);
    EXPECT_EQ(s->changes, 3u);

    ASSERT_EQ(DiffReset(diff), RC_SUCCESS);
    EXPECT_TRUE(Entries(diff).empty());
    EXPECT_EQ(s->matchedBytes + s->unmatchedBytes + s->referenceBits + s->candidateBits, 0u);
    DiffDestroy(diff);
}

// The table offers ids 1 and 3, while ProgressFramesEveryAlgorithm runs ids 1 to 7. An id is
// therefore not an index into the table.
TEST(Diff, OfferedAlgorithms)
{
    const DIFF_ALGORITHM_INFO *table = nullptr;
    int32_t count = 0;
    ASSERT_EQ(DiffQueryAlgorithms(nullptr, &table, &count), RC_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(table[0].id, 1);
    EXPECT_STREQ(table[0].name, "Advanced");
    EXPECT_EQ(table[1].id, 3);
    EXPECT_STREQ(table[1].name, "Byte by Byte");
}

TEST(Diff, ListenersAndTheirOrder)
{
    Diff *diff = nullptr;
    ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    Listener first, second;
    ASSERT_EQ(DiffAddListener(diff, Listener::Call, &first), RC_SUCCESS);
    ASSERT_EQ(DiffAddListener(diff, Listener::Call, &second), RC_SUCCESS);
    ASSERT_EQ(DiffReset(diff), RC_SUCCESS); // empty: still told
    const Bytes a = B("ABC");
    MemoryDiffInput side(a.data(), a.size());
    ASSERT_EQ(DiffComputeOn(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, side, side), RC_SUCCESS);
    EXPECT_EQ(first.codes, std::vector<int>({0, 1}));
    EXPECT_EQ(second.codes, std::vector<int>({0, 1}));

    // A refusing listener stops the rest, and a refused reset keeps the entries.
    first.answer = RC_INVALID_CONTEXT;
    // first was added before second, so its refusal ends the round before second hears of it, and
    // second stays at two codes. The one entry kept is the three equal bytes of ABC.
    EXPECT_EQ(DiffReset(diff), RC_INVALID_CONTEXT);
    EXPECT_EQ(second.codes.size(), 2u);
    EXPECT_EQ(Entries(diff).size(), 1u);

    // first still refuses, so it has to go before a reset can succeed.
    ASSERT_EQ(DiffRemoveListener(diff, Listener::Call, &first), RC_SUCCESS);
    ASSERT_EQ(DiffRemoveListener(diff, Listener::Call, &first), RC_SUCCESS); // no match: no error
    ASSERT_EQ(DiffReset(diff), RC_SUCCESS);
    EXPECT_EQ(second.codes, std::vector<int>({0, 1, 0}));
    DiffDestroy(diff);
}

// The bound 7 belongs with the 8 that UnknownAlgorithmFailsBeforeAnyCallback expects to be
// refused; a new algorithm id touches both tests.
TEST(Diff, ProgressFramesEveryAlgorithm)
{
    const Bytes a = B("ABCDEFGH"), b = B("ABxDEFGHI");
    for (int algorithm = 1; algorithm <= 7; algorithm++) {
        ProgressLog log;
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(algorithm, a, b, &entries, ProgressLog::Call, &log), RC_SUCCESS);
        ASSERT_GE(log.calls.size(), 2u);
        EXPECT_EQ(log.calls.front(), std::make_pair(0.0, 0.0)) << algorithm;
        EXPECT_EQ(log.calls.back(), std::make_pair(100.0, 100.0)) << algorithm;
    }
}

TEST(Diff, UnknownAlgorithmFailsBeforeAnyCallback)
{
    for (int algorithm : {0, 8, -1, 100}) {
        ProgressLog log;
        Listener listener;
        Diff *diff = nullptr;
        ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        DiffSetProgressCallback(diff, ProgressLog::Call, &log);
        DiffAddListener(diff, Listener::Call, &listener);
        const Bytes a = B("AB");
        MemoryDiffInput side(a.data(), a.size());
        EXPECT_EQ(DiffComputeOn(diff, algorithm, side, side), RC_INVALID_PARAMETER);
        EXPECT_TRUE(log.calls.empty());
        EXPECT_TRUE(listener.codes.empty());
        DiffDestroy(diff);
    }
}

// A failure returned by the callback becomes the result of the computation, unlike the cancel
// flag, after which the computation still returns RC_SUCCESS.
TEST(Diff, FailingProgressStopsTheComputation)
{
    ProgressLog log;
    log.cancelAt = 0; // the first call answers with the failure
    log.answer = RC_CANCELED;
    const Bytes a = B("AB");
    std::vector<Entry> entries;
    EXPECT_EQ(RunAlgorithm(DIFF_ALGORITHM_BYTE_BY_BYTE, a, a, &entries, ProgressLog::Call, &log), RC_CANCELED);
    EXPECT_TRUE(entries.empty());
}

TEST(Diff, CancelClosesTheEntriesOfTheStreamingAlgorithms)
{
    // 30 MiB: byte by byte reports once per 10 MiB chunk.
    const size_t size = 30u << 20;
    Bytes reference(size, 1), candidate(size, 1);
    candidate[5] = 2;
    candidate.resize(size + 100, 3);
    {
        ProgressLog log;
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate, &entries, ProgressLog::Call, &log),
                  RC_SUCCESS);
        // 0/0, the chunks at 10 and 20 MiB, 100/100.
        ASSERT_EQ(log.calls.size(), 4u);
        // Progress is a percentage for each side. The reference is exactly three chunks long,
        // which gives thirds; the candidate's share is slightly smaller because of its 100 extra
        // bytes and is not compared.
        EXPECT_NEAR(log.calls[1].first, 100.0 / 3, 1e-9);
        EXPECT_NEAR(log.calls[2].first, 200.0 / 3, 1e-9);
    }
    {
        ProgressLog log;
        log.cancelAt = 3; // at the chunk at 20 MiB
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate, &entries, ProgressLog::Call, &log),
                  RC_SUCCESS);
        // Bytes 0 to 4 are equal (40 bits), byte 5 differs, and the equal run still open at the
        // cancel reaches from byte 6 to 20 MiB. The rest, 10 MiB against 10 MiB + 100 bytes, is
        // closed as one difference although its first 10 MiB are equal: it was not compared.
        const uint64_t pending = (20u << 20) - 6;
        EXPECT_EQ(entries, std::vector<Entry>({Equal(40), Difference(8, 8), Equal(pending * 8),
                                               Difference((size - (20u << 20)) * 8, (size + 100 - (20u << 20)) * 8)}));
        CheckCover(entries, reference, candidate);
    }
    {
        // Advanced: cancelled at its second report, still a full cover.
        ProgressLog log;
        log.cancelAt = 2;
        std::vector<Entry> entries;
        ASSERT_EQ(RunAlgorithm(DIFF_ALGORITHM_ADVANCED, reference, candidate, &entries, ProgressLog::Call, &log),
                  RC_SUCCESS);
        // No exact entries are expected here, because the test does not fix how far this algorithm
        // has come at its second report. The entries must still cover both inputs.
        CheckCover(entries, reference, candidate);
        EXPECT_EQ(log.calls.back(), std::make_pair(100.0, 100.0));
    }
}
