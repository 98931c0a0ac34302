// The line map: row layouts worked out by hand, and a row-by-row reference
// model on random entries and widths.
#include "diffhelpers.h"
#include "qodiffline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

using namespace difftest;

#include "refusingnew.h"

namespace {

// Where one row starts: the byte position on each side, the entry the row starts in, and how many
// columns of that entry lie before it. A column holds up to one byte of each side, so in a
// difference the offset counts along the longer side.
struct Row {
    uint64_t reference;
    uint64_t candidate;
    int32_t entry;
    uint64_t offset;
    bool operator==(const Row &o) const
    {
        return reference == o.reference && candidate == o.candidate && entry == o.entry && offset == o.offset;
    }
};

std::ostream &operator<<(std::ostream &out, const Row &r)
{
    return out << "{" << r.reference << ", " << r.candidate << ", " << r.entry << ", " << r.offset << "}";
}

// The layout as a plain walk that appends one record per row.
std::vector<Row> ModelRows(const std::vector<Entry> &entries, int width)
{
    std::vector<Row> rows;
    // A width below 1 or an empty entry list does not get even the first row, which is otherwise
    // pushed before any entry is read.
    if (width < 1 || entries.empty())
        return rows;
    const uint64_t W = static_cast<uint64_t>(width);
    rows.push_back({0, 0, 0, 0});
    uint64_t used = 0, rp = 0, cp = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        uint64_t r = entries[i].first / 8;
        uint64_t c = entries[i].type == DIFF_ENTRY_EQUAL ? r : entries[i].second / 8;
        uint64_t d = std::max(r, c);
        // next is the offset at which the coming row enters this entry: first the room left in the
        // current row, then one width more each time. It starts at 0 when the current row is
        // exactly full.
        uint64_t space = W - used, next = space;
        while (d > 0) {
            // An entry that ends flush with the row opens no new one; that is left to the next
            // entry. At width 4, 8 equal bytes give rows at 0 and 4, and the one-byte deletion
            // after them finds no space and pushes {8, 8, 1, 0}.
            if (used + d <= W) {
                used += d;
                rp += r;
                cp += c;
                break;
            }
            // The two sides run out separately. At width 8, after 3 equal bytes, a difference of 2
            // against 6 bytes has 5 columns of room: it takes 2 and 5, so the next row starts at
            // reference 3 + 2 = 5 and candidate 3 + 5 = 8, at offset 5.
            const uint64_t takeR = std::min(r, space), takeC = std::min(c, space);
            rp += takeR;
            r -= takeR;
            cp += takeC;
            c -= takeC;
            d -= std::min(d, space);
            rows.push_back({rp, cp, static_cast<int32_t>(i), next});
            next += W;
            used = 0;
            space = W;
        }
    }
    return rows;
}

std::vector<Row> MapRows(DiffLineMap *map)
{
    // EXPECT is used because the ASSERT macros need a function that returns void. The position
    // differs by side, so each row is queried twice; entry and offset belong to the row as a whole
    // and are taken from the first query, while the second passes null for them.
    uint64_t count = 0;
    EXPECT_EQ(DiffLineMapQueryLineCount(map, &count), RC_SUCCESS);
    std::vector<Row> rows;
    for (uint64_t k = 0; k < count; k++) {
        Row row{};
        EXPECT_EQ(DiffLineMapQueryLine(map, k, 0, &row.reference, &row.entry, &row.offset), RC_SUCCESS);
        EXPECT_EQ(DiffLineMapQueryLine(map, k, 1, &row.candidate, nullptr, nullptr), RC_SUCCESS);
        rows.push_back(row);
    }
    return rows;
}

struct Recorder {
    std::vector<int> codes;
    static RC Listen(DiffLineMap *, void *context, int code)
    {
        static_cast<Recorder *>(context)->codes.push_back(code);
        return RC_SUCCESS;
    }
};

// An ASSERT that fails in here ends Fill only; the calling test goes on.
void Fill(Diff *diff, const std::vector<Entry> &entries)
{
    for (const Entry &e : entries) {
        if (e.type == DIFF_ENTRY_EQUAL)
            ASSERT_EQ(DiffAddEqual(diff, e.first), RC_SUCCESS);
        else
            ASSERT_EQ(DiffAddDifference(diff, e.first, e.second), RC_SUCCESS);
    }
}

} // namespace

TEST(DiffLineMap, RowsWorkedOutByHand)
{
    struct Case {
        int width;
        std::vector<Entry> entries;
        std::vector<Row> rows;
    } cases[] = {
        {16, {Equal(320)}, {{0, 0, 0, 0}, {16, 16, 0, 16}, {32, 32, 0, 32}}},
        {8, {Equal(24), Difference(16, 48), Equal(32)}, {{0, 0, 0, 0}, {5, 8, 1, 5}}},
        {4, {Difference(0, 80)}, {{0, 0, 0, 0}, {0, 4, 0, 4}, {0, 8, 0, 8}}},
        // An entry that fills its row exactly: the next entry starts a row at its offset 0.
        {4, {Equal(64), Difference(8, 0)}, {{0, 0, 0, 0}, {4, 4, 0, 4}, {8, 8, 1, 0}}},
        {0, {Equal(32)}, {}},
        {8, {}, {}},
    };
    for (const Case &c : cases) {
        Diff *diff = nullptr;
        DiffLineMap *map = nullptr;
        ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        ASSERT_EQ(DiffLineMapCreate(&map, diff), RC_SUCCESS);
        ASSERT_EQ(DiffLineMapSetWidth(map, c.width), RC_SUCCESS);
        Fill(diff, c.entries);
        // The width was set while the Diff was still empty, so the rows have to be laid out now.
        // No algorithm has run, so the test delivers the notice of a finished computation itself.
        ASSERT_EQ(DiffLineMapDiffChanged(diff, map, DIFF_CHANGE_COMPUTATION_FINISHED), RC_SUCCESS);
        EXPECT_EQ(MapRows(map), c.rows) << "width " << c.width;
        EXPECT_EQ(MapRows(map), ModelRows(c.entries, c.width));
        uint64_t position = 0;
        // The row after the last one is refused; for the two cases without rows that is row 0.
        EXPECT_EQ(DiffLineMapQueryLine(map, c.rows.size(), 0, &position, nullptr, nullptr), RC_OUT_OF_RANGE);
        DiffLineMapDestroy(map);
        DiffDestroy(diff);
    }
}

TEST(DiffLineMap, RandomEntriesAndWidthsFollowTheRowModel)
{
    std::mt19937_64 random(17);
    for (int round = 0; round < 300; round++) {
        std::vector<Entry> entries;
        const int n = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < n; i++) {
            const uint64_t big = random() % 4 == 0 ? 200 : 20;
            if (random() % 2)
                entries.push_back(Equal(8 * (1 + random() % big)));
            else
                entries.push_back(Difference(8 * (random() % big), 8 * (random() % big)));
            // A difference of 0 against 0 becomes a one-byte insertion, so each entry takes at
            // least one column.
            if (entries.back().first + entries.back().second == 0)
                entries.back().second = 8;
        }
        const int width = 1 + static_cast<int>(random() % 40);
        Diff *diff = nullptr;
        DiffLineMap *map = nullptr;
        ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        ASSERT_EQ(DiffLineMapCreate(&map, diff), RC_SUCCESS);
        Fill(diff, entries);
        // Here the entries exist before the width is set, so setting it lays out the rows and no
        // notice is needed.
        ASSERT_EQ(DiffLineMapSetWidth(map, width), RC_SUCCESS);
        const std::vector<Row> rows = MapRows(map);
        ASSERT_EQ(rows, ModelRows(entries, width)) << "round " << round << " width " << width;
        // Both sides in step: every row but the last holds exactly width columns.
        uint64_t columns = 0;
        for (const Entry &e : entries)
            columns += std::max(e.first, e.type == DIFF_ENTRY_EQUAL ? e.first : e.second) / 8;
        // The number of rows is the columns divided by the width, rounded up: 13 columns at width
        // 8 give (13 + 7) / 8 = 2. This check does not depend on ModelRows.
        EXPECT_EQ(rows.size(), std::max<uint64_t>(1, (columns + width - 1) / width));
        DiffLineMapDestroy(map);
        DiffDestroy(diff);
    }
}

TEST(DiffLineMap, FollowsTheDiffAndTellsListeners)
{
    Diff *diff = nullptr;
    DiffLineMap *map = nullptr;
    ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    ASSERT_EQ(DiffLineMapCreate(&map, diff), RC_SUCCESS);
    Recorder recorder;
    ASSERT_EQ(DiffLineMapAddListener(map, Recorder::Listen, &recorder), RC_SUCCESS);
    ASSERT_EQ(DiffLineMapSetWidth(map, 4), RC_SUCCESS);
    // No entries yet: width told, nothing rebuilt.
    EXPECT_EQ(recorder.codes, std::vector<int>({2}));
    ASSERT_EQ(DiffLineMapSetWidth(map, 4), RC_SUCCESS);
    EXPECT_EQ(recorder.codes, std::vector<int>({2}));

    const Bytes a = B("ABCDEFGHIJ"), b = B("ABCxEFGHIJKL");
    MemoryDiffInput reference(a.data(), a.size()), candidate(b.data(), b.size());
    ASSERT_EQ(DiffComputeOn(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate), RC_SUCCESS);
    EXPECT_EQ(recorder.codes, std::vector<int>({2, 0, 1}));
    uint64_t count = 0, position = 0;
    DiffLineMapQueryLineCount(map, &count);
    // Three equal, one changed, six equal and two inserted bytes make 12 columns, so three rows of
    // 4. Row 2 starts at column 8, before the insertion, which is why both sides stand at 8.
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(DiffLineMapQueryLine(map, 2, 1, &position, nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(position, 8u);
    ASSERT_EQ(DiffLineMapQueryLine(map, 2, 0, &position, nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(position, 8u);

    // A reset empties the rows without telling anyone.
    ASSERT_EQ(DiffReset(diff), RC_SUCCESS);
    DiffLineMapQueryLineCount(map, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(recorder.codes.size(), 3u);

    // The map leaves the Diff when released: the Diff no longer calls it.
    ASSERT_EQ(DiffLineMapDestroy(map), RC_SUCCESS);
    ASSERT_EQ(DiffComputeOn(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, reference, candidate), RC_SUCCESS);
    DiffDestroy(diff);
}

TEST(DiffLineMap, MemoryFollowsEntriesNotRows)
{
    // 1 GiB at 16 bytes per row is 67 million rows; the map holds two segments.
    Diff *diff = nullptr;
    DiffLineMap *map = nullptr;
    ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    ASSERT_EQ(DiffLineMapCreate(&map, diff), RC_SUCCESS);
    ASSERT_EQ(DiffAddEqual(diff, (1ull << 30) * 8), RC_SUCCESS);
    ASSERT_EQ(DiffAddDifference(diff, 8, 24), RC_SUCCESS);
    ASSERT_EQ(DiffLineMapSetWidth(map, 16), RC_SUCCESS);
    uint64_t count = 0, position = 0, offset = 0;
    int32_t entry = -1;
    DiffLineMapQueryLineCount(map, &count);
    // The equal bytes fill 67,108,864 rows exactly, so the difference gets a row of its own and is
    // entered at offset 0.
    EXPECT_EQ(count, (1ull << 30) / 16 + 1);
    ASSERT_EQ(DiffLineMapQueryLine(map, count - 2, 0, &position, &entry, &offset), RC_SUCCESS);
    EXPECT_EQ(position, (1ull << 30) - 16);
    EXPECT_EQ(entry, 0);
    ASSERT_EQ(DiffLineMapQueryLine(map, count - 1, 1, &position, &entry, &offset), RC_SUCCESS);
    EXPECT_EQ(position, 1ull << 30);
    EXPECT_EQ(entry, 1);
    EXPECT_EQ(offset, 0u);
    DiffLineMapDestroy(map);
    DiffDestroy(diff);
}

// Rows that cannot be laid out for want of memory leave the map with none
// and say so, at a new width and at the end of a computation alike; never
// some of the rows as if they were all.  Disarmed, the same entries are laid
// out whole.
TEST(DiffLineMap, AFailedLayoutLeavesNoRowsAndSaysSo)
{
    std::vector<Entry> entries;
    for (int i = 0; i < 100000; i++)
        entries.push_back(i % 2 ? Difference(8, 8) : Equal(8));
    Diff *diff = nullptr;
    DiffLineMap *map = nullptr;
    ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    ASSERT_EQ(DiffLineMapCreate(&map, diff), RC_SUCCESS);
    Fill(diff, entries);
    // The second round starts with the complete rows of width 1 in place, so its failure must also
    // drop rows that were already there.
    for (int width : {1, 3}) {
        SCOPED_TRACE(width);
        uint64_t count = 1;
        gRefuseFrom = 1 << 20; // the segments of 100,000 rows take more
        // Both results are kept until allocation works again. An assertion that failed and
        // returned in between would leave the refusal on for the tests that follow.
        const RC atWidth = DiffLineMapSetWidth(map, width);
        const RC atEnd = DiffLineMapDiffChanged(diff, map, DIFF_CHANGE_COMPUTATION_FINISHED);
        gRefuseFrom = SIZE_MAX;
        EXPECT_EQ(atWidth, RC_OUT_OF_MEMORY);
        EXPECT_EQ(atEnd, RC_OUT_OF_MEMORY);
        ASSERT_EQ(DiffLineMapQueryLineCount(map, &count), RC_SUCCESS);
        EXPECT_EQ(count, 0u);
        // The width is not set again, yet the rows come out at the new one: the map keeps a width
        // whose layout failed.
        ASSERT_EQ(DiffLineMapDiffChanged(diff, map, DIFF_CHANGE_COMPUTATION_FINISHED), RC_SUCCESS);
        EXPECT_EQ(MapRows(map), ModelRows(entries, width));
    }
    DiffLineMapDestroy(map);
    DiffDestroy(diff);
}
