// Results: the building operations, the queries and a random builder checked
// against the invariants that every reader of the results relies on.
#include "bytearray.h"
#include "coreobjects.h"
#include "element.h"
#include "results.h"
#include "resultsinternal.h"
#include "value.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

struct ResultsHolder {
    HPARSINGRESULTS r = nullptr;
    ResultsHolder() { EXPECT_EQ(ResultsCreate(&r), RC_SUCCESS); }
    ~ResultsHolder() { EXPECT_EQ(ResultsDestroy(r), RC_SUCCESS); }
};

uint64_t StartOf(HPARSINGRESULT r)
{
    uint64_t s = 0;
    EXPECT_EQ(ResultQueryStartBits(r, &s), RC_SUCCESS);
    return s;
}

int64_t LengthOf(HPARSINGRESULT r)
{
    int64_t l = 0;
    EXPECT_EQ(ResultQueryLengthBits(r, &l), RC_SUCCESS);
    return l;
}

RESULT_TYPE TypeOf(HPARSINGRESULT r)
{
    RESULT_TYPE t = RESULT_MULTI;
    EXPECT_EQ(ResultQueryType(r, &t), RC_SUCCESS);
    return t;
}

int32_t LevelOf(HPARSINGRESULT r)
{
    int32_t l = -1;
    EXPECT_EQ(ResultQueryLevel(r, &l), RC_SUCCESS);
    return l;
}

std::vector<HPARSINGRESULT> Children(HPARSINGRESULT r)
{
    int32_t n = 0;
    EXPECT_EQ(ResultQueryChildCount(r, &n), RC_SUCCESS);
    std::vector<HPARSINGRESULT> out;
    for (int32_t i = 0; i < n; i++) {
        HPARSINGRESULT c = nullptr;
        EXPECT_EQ(ResultQueryChildByIndex(r, i, &c), RC_SUCCESS);
        out.push_back(c);
    }
    return out;
}

// The order of addition, read backwards from the last result.
std::vector<HPARSINGRESULT> OrderOfAddition(HPARSINGRESULTS rs)
{
    std::vector<HPARSINGRESULT> out;
    HPARSINGRESULT cur = nullptr;
    bool found = false;
    EXPECT_EQ(ResultsQueryPrev(rs, nullptr, &cur, &found), RC_SUCCESS);
    while (found) {
        out.push_back(cur);
        HPARSINGRESULT prev = nullptr;
        EXPECT_EQ(ResultsQueryPrev(rs, cur, &prev, &found), RC_SUCCESS);
        cur = prev;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

void PreOrder(HPARSINGRESULT r, std::vector<HPARSINGRESULT> *out)
{
    out->push_back(r);
    for (HPARSINGRESULT c : Children(r))
        PreOrder(c, out);
}

// The tree, walked in pre-order from the root, is the order of addition.
void ExpectTreeIsOrderOfAddition(HPARSINGRESULTS rs)
{
    std::vector<HPARSINGRESULT> now = OrderOfAddition(rs);
    std::vector<HPARSINGRESULT> tree;
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(ResultsQueryRootResult(rs, &root), RC_SUCCESS);
    PreOrder(root, &tree);
    EXPECT_EQ(now, tree);
}

TEST(Results, NewResultsHoldOnlyTheRoot)
{
    ResultsHolder h;
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(ResultsQueryRootResult(h.r, &root), RC_SUCCESS);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(TypeOf(root), RESULT_STRUCTURE_START_TYPE);
    EXPECT_EQ(LevelOf(root), 0);
    EXPECT_EQ(StartOf(root), 0u);
    EXPECT_EQ(LengthOf(root), 0);
    HSTRING name = reinterpret_cast<HSTRING>(1);
    EXPECT_EQ(ResultQueryName(root, &name), RC_SUCCESS);
    EXPECT_EQ(name, nullptr);
    HSTRUCTURE structure = reinterpret_cast<HSTRUCTURE>(1);
    EXPECT_EQ(ResultQueryStructure(root, &structure, nullptr), RC_SUCCESS);
    EXPECT_EQ(structure, nullptr);
    int64_t count = 0;
    EXPECT_EQ(ResultsQueryResultCount(h.r, &count), RC_SUCCESS);
    EXPECT_EQ(count, 1);
    HPARSINGRESULT *found = nullptr;
    int32_t n = 5;
    EXPECT_EQ(ResultsQueryResultByPath(h.r, "a/b", &found, &n), RC_SUCCESS);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(ResultsQueryResultByPath(h.r, nullptr, &found, &n), RC_INVALID_PARAMETER);
}

int64_t ResidentKiB()
{
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (!f || std::fscanf(f, "%ld %ld", &size, &resident) != 2)
        ADD_FAILURE() << "no /proc/self/statm";
    if (f)
        std::fclose(f);
    return int64_t(resident) * (sysconf(_SC_PAGESIZE) / 1024);
}

// A script that maps in a loop keeps many small Results alive until its
// collector runs: each must cost a few pages, not a huge page of its own.
TEST(Results, SmallResultsCostAFewPagesEach)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own memory per allocation hides what is measured";
#endif
    constexpr int kAlive = 200;
    int64_t before = ResidentKiB();
    std::vector<std::unique_ptr<ResultsHolder>> alive;
    for (int i = 0; i < kAlive; i++) {
        alive.push_back(std::make_unique<ResultsHolder>());
        for (int k = 0; k < 8; k++) {
            HPARSINGRESULT e = nullptr;
            ASSERT_EQ(ResultsAddStructureElement(alive.back()->r, nullptr, nullptr, 8, 0, nullptr, &e), RC_SUCCESS);
        }
    }
    int64_t grown = ResidentKiB() - before;
    EXPECT_LT(grown, kAlive * 32) << grown << " KiB for " << kAlive << " small Results";
}

// A Results goes without visiting its records when none ever held a Value of
// its own: the client data and names of its results, loose ones too, must
// go all the same, each once (the names and Values left over show under the
// address sanitizer).
TEST(Results, DestroyReleasesWhatEveryResultHoldsOnce)
{
    static int released;
    auto release = [](void *) -> RC {
        released++;
        return RC_SUCCESS;
    };
    enum Values { kPackedOnly, kPackedAskedFor, kStringHeld };
    for (Values values : {kPackedOnly, kPackedAskedFor, kStringHeld}) {
        SCOPED_TRACE(values);
        released = 0;
        HPARSINGRESULTS rs = nullptr;
        ASSERT_EQ(ResultsCreate(&rs), RC_SUCCESS);
        HPARSINGRESULT root = nullptr, named = nullptr, number = nullptr, loose = nullptr;
        ASSERT_EQ(ResultsQueryRootResult(rs, &root), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureStart(rs, nullptr, nullptr, 0, 0, testsupport::Text("named").get(), true, &named),
                  RC_SUCCESS);
        Value *v = nullptr;
        ASSERT_EQ(ValueCreate(&v), RC_SUCCESS);
        ASSERT_EQ(ValueSetNumberUnsigned(v, 7), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElementAtPacked(rs, nullptr, nullptr, 0, 8, 0, v, &number), RC_SUCCESS);
        if (values == kStringHeld) {
            ASSERT_EQ(ValueSetString(v, testsupport::Text("held").get()), RC_SUCCESS);
        }
        ASSERT_EQ(ResultCreate(&loose, rs, RESULT_STRUCTURE_ELEMENT_TYPE, nullptr), RC_SUCCESS);
        ASSERT_EQ(ResultSetValue(loose, v), RC_SUCCESS); // which its records know nothing of
        if (values == kStringHeld) {
            HPARSINGRESULT element = nullptr;
            ASSERT_EQ(ResultsAddStructureElement(rs, nullptr, nullptr, 8, 0, v, &element), RC_SUCCESS);
        }
        ASSERT_EQ(ValueDestroy(v), RC_SUCCESS);
        if (values == kPackedAskedFor) {
            Value *asked = nullptr;
            ASSERT_EQ(ResultQueryValue(number, &asked), RC_SUCCESS);
            ASSERT_NE(asked, nullptr);
        }
        for (HPARSINGRESULT r : {root, named, number, loose})
            ASSERT_EQ(ResultSetUserData(r, &released, release), RC_SUCCESS);
        ASSERT_EQ(ResultsDestroy(rs), RC_SUCCESS);
        EXPECT_EQ(released, 4);
    }
}

// A nested mapping reads through a view of its own: its results still show
// the array's bytes once that view is gone, and another array keeps its view.
TEST(Results, ResultsReadThroughAnyViewOfTheirArray)
{
    ByteArray *array = nullptr, *other = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayCreate(&other), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, "abcd", 4), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertBytes(other, 0, "wxyz", 4), RC_SUCCESS);
    ByteView *outer = nullptr, *nested = nullptr, *apart = nullptr;
    ASSERT_EQ(ByteViewCreate(&outer, array), RC_SUCCESS);
    ASSERT_EQ(ByteViewCreate(&nested, array), RC_SUCCESS);
    ASSERT_EQ(ByteViewCreate(&apart, other), RC_SUCCESS);
    HPARSINGRESULT first = nullptr, second = nullptr, third = nullptr;
    {
        ResultsHolder h;
        ASSERT_EQ(ResultsAddStructureElement(h.r, outer, nullptr, 8, 0, nullptr, &first), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElement(h.r, nested, nullptr, 8, 0, nullptr, &second), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElement(h.r, apart, nullptr, 8, 0, nullptr, &third), RC_SUCCESS);
        ASSERT_EQ(ByteViewDestroy(nested), RC_SUCCESS);
        ASSERT_EQ(ByteViewDestroy(apart), RC_SUCCESS);
        const struct {
            HPARSINGRESULT result;
            ByteArray *array;
            char byte;
        } cases[] = {{first, array, 'b'}, {second, array, 'b'}, {third, other, 'x'}};
        for (const auto &c : cases) {
            ByteView *view = nullptr;
            ByteArray *viewed = nullptr;
            ASSERT_EQ(ResultQueryByteView(c.result, &view), RC_SUCCESS);
            ASSERT_NE(view, nullptr);
            ASSERT_EQ(ByteViewQueryByteArray(view, &viewed), RC_SUCCESS);
            EXPECT_EQ(viewed, c.array);
            const BYTEARRAYRANGE one = {1, 1};
            const uint8_t *byte = nullptr;
            ASSERT_EQ(ByteViewAccess(view, &one, &byte), RC_SUCCESS);
            EXPECT_EQ(static_cast<char>(*byte), c.byte);
        }
    }
    EXPECT_EQ(ByteViewDestroy(outer), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(other), RC_SUCCESS);
}

TEST(Results, ResultsSharingAStartBitFormOneEntryThatShowsTheElement)
{
    ResultsHolder h;
    HPARSINGRESULT s = nullptr, e = nullptr;
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, true, &s), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 16, 0, nullptr, &e), RC_SUCCESS);
    int64_t count = 0;
    ASSERT_EQ(ResultsQueryResultCount(h.r, &count), RC_SUCCESS);
    EXPECT_EQ(count, 1);
    HPARSINGRESULT at = nullptr;
    int64_t index = -1;
    bool found = false;
    ASSERT_EQ(ResultsQueryResultAtPosition(h.r, 0, &at, &index, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(at, e);
    // the element's length travelled up into the structure and the root
    HPARSINGRESULT root = nullptr;
    ResultsQueryRootResult(h.r, &root);
    EXPECT_EQ(LengthOf(s), 16);
    EXPECT_EQ(LengthOf(root), 16);
}

TEST(Results, ClosingAtTheDeclaredLengthAddsPadding)
{
    ResultsHolder h;
    HPARSINGRESULT s = nullptr, e = nullptr, end = nullptr;
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 80, 0, nullptr, true, &s), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 32, 0, nullptr, &e), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, 80 + 80, &end), RC_SUCCESS);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(TypeOf(end), RESULT_STRUCTURE_END_TYPE);
    EXPECT_EQ(StartOf(e), 80u);
    EXPECT_EQ(StartOf(end), 80u + 32);
    EXPECT_EQ(LengthOf(end), 48);
    EXPECT_EQ(LengthOf(s), 80);
    int64_t bytes = 0;
    ResultQueryLength(s, &bytes);
    EXPECT_EQ(bytes, 10);
    HPARSINGRESULT at = nullptr;
    bool found = false;
    ASSERT_EQ(ResultsQueryResultAtPosition(h.r, 80 + 40, &at, nullptr, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(at, end);
    int32_t open = 0;
    ResultsQueryOpenStructureCount(h.r, &open);
    EXPECT_EQ(open, 1);
    // the structure started at bit 80 behind the root's end: the root counts the
    // gap, so its length reaches the structure's end
    HPARSINGRESULT root = nullptr;
    ResultsQueryRootResult(h.r, &root);
    EXPECT_EQ(LengthOf(root), 160);
}

TEST(Results, ClosingAtOrBeforeTheEndAddsNothingButPops)
{
    ResultsHolder h;
    HPARSINGRESULT s = nullptr, end = reinterpret_cast<HPARSINGRESULT>(1);
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, true, &s), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, 4, &end), RC_SUCCESS);
    EXPECT_EQ(end, nullptr);
    int32_t open = 0;
    ResultsQueryOpenStructureCount(h.r, &open);
    EXPECT_EQ(open, 1);
}

TEST(Results, WrongContextsAreRefused)
{
    ResultsHolder h;
    HPARSINGRESULT s = nullptr;
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, true, &s), RC_SUCCESS);
    EXPECT_EQ(ResultsAddMask(h.r, nullptr, nullptr, nullptr), RC_INVALID_CONTEXT);
    ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, 0, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, 0, nullptr), RC_SUCCESS); // the root
    EXPECT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_WRONG_CONTEXT);
    HPARSINGRESULT outside = nullptr;
    EXPECT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 16, 0, nullptr, false, &outside), RC_WRONG_CONTEXT);
    EXPECT_EQ(outside, nullptr);
    EXPECT_EQ(ResultsAddStructureEnd(h.r, nullptr, 0, nullptr), RC_WRONG_CONTEXT);
    EXPECT_EQ(ResultsAddMask(h.r, nullptr, nullptr, nullptr), RC_WRONG_CONTEXT);
    HPARSINGRESULT c = nullptr;
    EXPECT_EQ(ResultQueryChildByIndex(s, 0, &c), RC_INVALID_PARAMETER);
    RESULT_TYPE t;
    EXPECT_EQ(ResultsCreate(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultQueryType(nullptr, &t), RC_INVALID_PARAMETER);
    StructureElement *element = nullptr;
    EXPECT_EQ(ResultQueryStructureElement(s, &element, nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultQueryMask(s, nullptr), RC_INVALID_CONTEXT);
}

TEST(Results, CutWithNoneLeavesTheOpenRootAlone)
{
    ResultsHolder h;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, i * 64, i, nullptr, true, nullptr), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, (i + 1) * 64, nullptr), RC_SUCCESS);
    }
    ASSERT_EQ(ResultsCut(h.r, nullptr), RC_SUCCESS);
    HPARSINGRESULT root = nullptr;
    ResultsQueryRootResult(h.r, &root);
    EXPECT_EQ(LengthOf(root), 0);
    EXPECT_TRUE(Children(root).empty());
    int32_t open = 0;
    ResultsQueryOpenStructureCount(h.r, &open);
    EXPECT_EQ(open, 1);
    int64_t count = 0;
    ResultsQueryResultCount(h.r, &count);
    EXPECT_EQ(count, 1);
    // the root is still open and takes new results at the right place
    HPARSINGRESULT e = nullptr;
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, &e), RC_SUCCESS);
    EXPECT_EQ(StartOf(e), 0u);
}

struct WalkLog {
    std::vector<HPARSINGRESULT> seen;
    int finals = 0;
};

RC RecordWalk(HPARSINGRESULT r, void *context)
{
    auto *log = static_cast<WalkLog *>(context);
    if (r)
        log->seen.push_back(r);
    else
        log->finals++;
    return RC_SUCCESS;
}

TEST(Results, WalksHandOnOnlyWhatIsNewAndWaitForAHundredTopLevelResults)
{
    ResultsHolder h;
    for (int i = 0; i < 99; i++)
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, i, nullptr, nullptr), RC_SUCCESS);
    WalkLog log;
    ASSERT_EQ(ResultsWalk(h.r, RecordWalk, &log, false), RC_SUCCESS);
    EXPECT_TRUE(log.seen.empty());
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 99, nullptr, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsWalk(h.r, RecordWalk, &log, false), RC_SUCCESS);
    EXPECT_EQ(log.seen.size(), 101u); // the root and 100 elements
    ASSERT_EQ(ResultsWalk(h.r, RecordWalk, &log, false), RC_SUCCESS);
    EXPECT_EQ(log.seen.size(), 101u);
    ASSERT_EQ(ResultsWalk(h.r, RecordWalk, &log, true), RC_SUCCESS);
    EXPECT_EQ(log.seen.size(), 101u);
    EXPECT_EQ(log.finals, 1);
    ASSERT_EQ(ResultsWalk(h.r, RecordWalk, &log, false), RC_SUCCESS);
    EXPECT_EQ(log.seen.size(), 202u);
    // a cut behind the walk position: the next walk starts after the last kept result
    std::vector<HPARSINGRESULT> order = OrderOfAddition(h.r);
    ASSERT_EQ(ResultsCut(h.r, order[50]), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
    log.seen.clear();
    ASSERT_EQ(ResultsWalk(h.r, RecordWalk, &log, true), RC_SUCCESS);
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0], OrderOfAddition(h.r).back());
}

TEST(Results, PositionQueriesLookOnlyAtTheEntryBefore)
{
    ResultsHolder h;
    HPARSINGRESULT a = nullptr, b = nullptr;
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 32, 0, nullptr, &a), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 100, 0, nullptr, false, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, &b), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, 0, nullptr), RC_SUCCESS);
    struct Case {
        uint64_t position;
        bool found;
        HPARSINGRESULT result;
        int64_t index;
    } cases[] = {
        {0, true, a, 0}, // a shares bit 0 with the root and wins
        {1, true, a, 0},
        {30, true, a, 0},
        {31, false, nullptr, 0}, // the last bit of a result is only found
                                 // as a start
        {50, false, nullptr, 0},
        {100, true, b, 1},
        {106, true, b, 1},
        {107, false, nullptr, 1},
        {5000, false, nullptr, 1},
    };
    for (const Case &c : cases) {
        HPARSINGRESULT at = nullptr;
        int64_t index = -1;
        bool found = !c.found;
        ASSERT_EQ(ResultsQueryResultAtPosition(h.r, c.position, &at, &index, &found), RC_SUCCESS);
        EXPECT_EQ(found, c.found) << c.position;
        EXPECT_EQ(index, c.index) << c.position;
        if (c.found)
            EXPECT_EQ(at, c.result) << c.position;
        else
            EXPECT_EQ(at, nullptr) << c.position;
    }
}

TEST(Results, ElementsGetTheirTruePositionWhenBitsWithoutResultsPrecedeThem)
{
    ResultsHolder h;
    HPARSINGRESULT s = nullptr, e1 = nullptr, e2 = nullptr, inner = nullptr, e3 = nullptr;
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, true, &s), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElementAt(h.r, nullptr, nullptr, 0, 8, 0, nullptr, &e1), RC_SUCCESS);
    // 16 bits were read without a result
    ASSERT_EQ(ResultsAddStructureElementAt(h.r, nullptr, nullptr, 24, 8, 0, nullptr, &e2), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 40, 0, nullptr, true, &inner), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, 48, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, &e3), RC_SUCCESS);
    EXPECT_EQ(StartOf(e2), 24u);
    EXPECT_EQ(StartOf(inner), 40u);
    EXPECT_EQ(StartOf(e3), 48u);
    EXPECT_EQ(LengthOf(s), 56);
    // cutting the later results gives their gaps back
    ASSERT_EQ(ResultsCut(h.r, e2), RC_SUCCESS);
    EXPECT_EQ(LengthOf(s), 8);
    HPARSINGRESULT again = nullptr;
    ASSERT_EQ(ResultsAddStructureElementAt(h.r, nullptr, nullptr, 8, 8, 0, nullptr, &again), RC_SUCCESS);
    EXPECT_EQ(StartOf(again), 8u);
}

TEST(Results, PathLeadsDownTheTreeAndRangeWalksAlwaysAdvance)
{
    ResultsHolder h;
    HPARSINGRESULT outer = nullptr, inner = nullptr, e = nullptr;
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 8, 0, nullptr, true, &outer), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 16, 0, nullptr, true, &inner), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 16, 0, nullptr, &e), RC_SUCCESS);
    HPARSINGRESULT *path = nullptr;
    int32_t *indexes = nullptr;
    int32_t count = 0;
    ASSERT_EQ(ResultsQueryResultPath(h.r, 20, &path, &indexes, &count), RC_SUCCESS);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(path[0], outer);
    EXPECT_EQ(path[1], inner);
    EXPECT_EQ(path[2], e);
    EXPECT_EQ(indexes[0], 1);
    EXPECT_EQ(indexes[1], 1);
    EXPECT_EQ(indexes[2], 0);
    ResultsFreeArray(path);
    ResultsFreeArray(indexes);
    ASSERT_EQ(ResultsQueryResultPath(h.r, 5000, &path, &indexes, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(path, nullptr);

    // an empty structure would be found again at its own end
    ResultsHolder g;
    ASSERT_EQ(ResultsAddStructureStart(g.r, nullptr, nullptr, 8, 0, nullptr, false, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureEnd(g.r, nullptr, 0, nullptr), RC_SUCCESS);
    StructureElement **elements = nullptr;
    BYTEARRAYRANGE range = {1, 4};
    ASSERT_EQ(ResultsQueryElementsInRange(g.r, range, &elements, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0);
    ResultsFreeArray(elements);

    // a structure added after an element but placed before it (as offsets
    // place them) ends where that element starts: the walk must not go back
    ResultsHolder o;
    ASSERT_EQ(ResultsAddStructureStart(o.r, nullptr, nullptr, 0, 0, nullptr, false, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElementAt(o.r, nullptr, nullptr, 24, 8, 0, nullptr, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureStart(o.r, nullptr, nullptr, 16, 0, nullptr, false, nullptr), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(o.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
    range = {3, 2};
    ASSERT_EQ(ResultsQueryElementsInRange(o.r, range, &elements, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0);
    ResultsFreeArray(elements);
}

// ---- random builder ------------------------------------------------------------

// Whether each structure start of the builder adds its size to its parent
// (records are reused after cuts, so the entry is overwritten on each start).
std::map<HPARSINGRESULT, bool> gAddsSize;

// The start-bit index against a plain model of the order of addition: one
// entry per distinct start in increasing order, found by count and by
// position.  Positions: 50 random ones; with everywhere, also both sides of
// every start, every multiple of the powers of two that split the starts'
// range into at most 4096 pieces (and the bits before them) and far past the
// last start.
void CheckIndex(HPARSINGRESULTS rs, std::mt19937_64 &rng, bool everywhere = false)
{
    std::map<uint64_t, std::vector<HPARSINGRESULT>> byStart;
    for (HPARSINGRESULT r : OrderOfAddition(rs))
        byStart[StartOf(r)].push_back(r);
    // one index entry per distinct start, in increasing order
    int64_t count = 0;
    ASSERT_EQ(ResultsQueryResultCount(rs, &count), RC_SUCCESS);
    ASSERT_EQ(static_cast<size_t>(count), byStart.size());
    auto chosen = [](const std::vector<HPARSINGRESULT> &members) {
        for (auto it = members.rbegin(); it != members.rend(); ++it)
            if (TypeOf(*it) == RESULT_STRUCTURE_ELEMENT_TYPE)
                return *it;
        for (auto it = members.rbegin(); it != members.rend(); ++it)
            if (TypeOf(*it) == RESULT_STRUCTURE_END_TYPE)
                return *it;
        return members.back();
    };
    std::vector<uint64_t> starts;
    int64_t i = 0;
    for (auto &entry : byStart) {
        HPARSINGRESULT r = nullptr;
        ASSERT_EQ(ResultsQueryResultByIndex(rs, i, &r), RC_SUCCESS);
        EXPECT_EQ(r, chosen(entry.second));
        starts.push_back(entry.first);
        i++;
    }
    HPARSINGRESULT none = nullptr;
    EXPECT_EQ(ResultsQueryResultByIndex(rs, count, &none), RC_OUT_OF_RANGE);

    // position look-ups against a plain model
    uint64_t maxStart = starts.empty() ? 0 : starts.back() + 200;
    std::vector<uint64_t> positions;
    for (int k = 0; k < 50; k++)
        positions.push_back(rng() % (maxStart + 1));
    if (everywhere) {
        for (uint64_t s : starts) {
            if (s > 0)
                positions.push_back(s - 1);
            positions.push_back(s + 1);
        }
        for (unsigned shift = 0; shift < 64; shift++) {
            if ((maxStart >> shift) > 4096)
                continue;
            for (uint64_t k = 1; k <= (maxStart >> shift) + 1; k++) {
                positions.push_back(k << shift);
                positions.push_back((k << shift) - 1);
            }
        }
        positions.insert(positions.end(), {maxStart, maxStart + 12345, UINT64_MAX / 2, UINT64_MAX});
    }
    for (uint64_t p : positions) {
        auto it = std::lower_bound(starts.begin(), starts.end(), p);
        bool expectFound = false;
        HPARSINGRESULT expect = nullptr;
        int64_t expectIndex = it - starts.begin();
        if (it != starts.end() && *it == p) {
            expectFound = true;
            expect = chosen(byStart[p]);
        } else if (expectIndex > 0) {
            expectIndex--;
            const auto &members = byStart[starts[expectIndex]];
            for (HPARSINGRESULT m : members) {
                int64_t total = LengthOf(m);
                if (total > 1 && p > StartOf(m) && p - StartOf(m) < static_cast<uint64_t>(total) - 1)
                    expectFound = true;
            }
            if (expectFound)
                expect = chosen(members);
        }
        HPARSINGRESULT at = nullptr;
        int64_t index = -1;
        bool found = false;
        ASSERT_EQ(ResultsQueryResultAtPosition(rs, p, &at, &index, &found), RC_SUCCESS);
        EXPECT_EQ(found, expectFound) << p;
        EXPECT_EQ(index, expectIndex) << p;
        if (expectFound) {
            EXPECT_EQ(at, expect) << p;
        }
    }
}

// Checks every invariant the readers rely on.
void CheckInvariants(HPARSINGRESULTS rs, std::mt19937_64 &rng)
{
    HPARSINGRESULT root = nullptr;
    ASSERT_EQ(ResultsQueryRootResult(rs, &root), RC_SUCCESS);
    ASSERT_NE(root, nullptr);
    int32_t rootIndex = -1;
    ASSERT_EQ(ResultQueryIndexInParent(root, &rootIndex), RC_SUCCESS);
    EXPECT_EQ(rootIndex, 0);
    // pre-order of the tree is the order of addition
    std::vector<HPARSINGRESULT> tree;
    PreOrder(root, &tree);
    std::vector<HPARSINGRESULT> order = OrderOfAddition(rs);
    if (tree != order) {
        for (HPARSINGRESULT r : order) {
            HPARSINGRESULT parent = nullptr;
            ResultQueryParent(r, &parent);
            fprintf(stderr, "%p type %d level %d parent %p in tree %d\n", (void *)r, TypeOf(r), LevelOf(r),
                    (void *)parent, (int)(std::find(tree.begin(), tree.end(), r) != tree.end()));
        }
    }
    ASSERT_EQ(tree, order);

    // levels, and starts equal the parent's start plus what earlier siblings added
    for (HPARSINGRESULT r : order) {
        HPARSINGRESULT parent = nullptr;
        ASSERT_EQ(ResultQueryParent(r, &parent), RC_SUCCESS);
        if (parent) {
            EXPECT_EQ(LevelOf(r), LevelOf(parent) + 1);
        }
        RESULT_TYPE type = TypeOf(r);
        if (type == RESULT_MASK_TYPE) {
            EXPECT_EQ(StartOf(r), StartOf(parent));
            continue;
        }
        if (type != RESULT_STRUCTURE_START_TYPE)
            continue;
        uint64_t position = StartOf(r);
        int64_t padding = 0;
        int32_t place = 0;
        for (HPARSINGRESULT c : Children(r)) {
            // the place a tree view shows, known without walking the siblings
            int32_t index = -1;
            ASSERT_EQ(ResultQueryIndexInParent(c, &index), RC_SUCCESS);
            EXPECT_EQ(index, place++);
            RESULT_TYPE ct = TypeOf(c);
            if (ct == RESULT_STRUCTURE_ELEMENT_TYPE) {
                EXPECT_EQ(StartOf(c), position);
                position += LengthOf(c);
            } else if (ct == RESULT_STRUCTURE_END_TYPE) {
                EXPECT_EQ(StartOf(c), position);
                padding = LengthOf(c);
            } else if (ct == RESULT_STRUCTURE_START_TYPE) {
                // nested structures that add their size start where the parent stands
                if (gAddsSize[c]) {
                    EXPECT_EQ(StartOf(c), position);
                    position += LengthOf(c);
                }
            }
        }
        EXPECT_EQ(static_cast<int64_t>(position - StartOf(r)) + padding, LengthOf(r));
    }
    CheckIndex(rs, rng);
}

TEST(Results, RandomBuilderKeepsEveryViewConsistent)
{
    for (uint64_t seed = 1; seed <= 40; seed++) {
        std::mt19937_64 rng(seed);
        ResultsHolder h;
        HPARSINGRESULTS rs = h.r;
        for (int step = 0; step < 400; step++) {
            int32_t open = 0;
            ResultsQueryOpenStructureCount(rs, &open);
            int op = static_cast<int>(rng() % 100);
            if (open == 0) {
                // the root was closed: only a cut can reopen the tree
                std::vector<HPARSINGRESULT> order = OrderOfAddition(rs);
                if (order.size() > 1)
                    ASSERT_EQ(ResultsCut(rs, order[1 + rng() % (order.size() - 1)]), RC_SUCCESS);
                else
                    break;
                continue;
            }
            if (op < 40) {
                int64_t length = static_cast<int64_t>(rng() % 40);
                ASSERT_EQ(ResultsAddStructureElement(rs, nullptr, nullptr, length, step, nullptr, nullptr), RC_SUCCESS);
            } else if (op < 50) {
                RC rc = ResultsAddMask(rs, nullptr, nullptr, nullptr);
                EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_INVALID_CONTEXT);
            } else if (op < 68) {
                // a nested structure where the open one ends, or somewhere else
                // without adding its size (as offset-referenced structures do)
                std::vector<HPARSINGRESULT> order = OrderOfAddition(rs);
                bool adds = rng() % 4 != 0;
                uint64_t start = rng() % 4000;
                if (adds) {
                    // find the open structure: the last structure start still open
                    HPARSINGRESULT top = order.back();
                    while (LevelOf(top) > open - 1) {
                        HPARSINGRESULT parent = nullptr;
                        ResultQueryParent(top, &parent);
                        top = parent;
                    }
                    start = StartOf(top) + static_cast<uint64_t>(LengthOf(top));
                }
                HPARSINGRESULT added = nullptr;
                ASSERT_EQ(ResultsAddStructureStart(rs, nullptr, nullptr, start, step % 3, nullptr, adds, &added),
                          RC_SUCCESS);
                gAddsSize[added] = adds;
            } else if (op < 85) {
                if (open > 1 || rng() % 8 == 0) {
                    std::vector<HPARSINGRESULT> order = OrderOfAddition(rs);
                    // close at, before or behind the current end
                    uint64_t end = rng() % 3 == 0 ? 0 : StartOf(order.back()) + rng() % 300;
                    ASSERT_EQ(ResultsAddStructureEnd(rs, nullptr, end, nullptr), RC_SUCCESS);
                }
            } else if (op < 97) {
                std::vector<HPARSINGRESULT> order = OrderOfAddition(rs);
                if (order.size() > 1) {
                    ASSERT_EQ(ResultsCut(rs, order[1 + rng() % (order.size() - 1)]), RC_SUCCESS);
                }
            } else {
                ASSERT_EQ(ResultsCut(rs, nullptr), RC_SUCCESS);
                ResultsQueryOpenStructureCount(rs, &open);
                ASSERT_EQ(open, 1);
            }
            if (step % 37 == 0)
                CheckInvariants(rs, rng);
        }
        CheckInvariants(rs, rng);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "seed " << seed;
            return;
        }
    }
}

void AddElementOf(HPARSINGRESULTS rs, int64_t length, int i)
{
    ASSERT_EQ(ResultsAddStructureElement(rs, nullptr, nullptr, length, i, nullptr, nullptr), RC_SUCCESS);
}

// Mappings large enough for the index's samples of the run and its keys per
// 64 results to matter, in the shapes that make a look-up's first guess
// wrong: starts spread unevenly, results that share a start across several
// windows of 64, results out of start order, starts far from bit 0, and a
// cut in the middle that is refilled differently.  Every start, both sides of
// it and the bits where the samples fall are looked up.
TEST(Results, LargeUnevenRunsAreFoundAtEveryBit)
{
    // adds the i-th element (from 0) and what goes with it
    using Shape = void (*)(HPARSINGRESULTS rs, int i, std::mt19937_64 &rng);
    const struct {
        const char *what;
        Shape shape;
        int count;
        int cutAt;  // place in the order of addition of a cut, 0 for none
        int refill; // 8-bit elements added after the cut
    } cases[] = {
        {"32-bit elements, a structure per thousand",
         [](HPARSINGRESULTS rs, int i, std::mt19937_64 &) {
             if (i % 1000 == 0) {
                 if (i > 0) {
                     ASSERT_EQ(ResultsAddStructureEnd(rs, nullptr, 0, nullptr), RC_SUCCESS);
                 }
                 HPARSINGRESULT s = nullptr;
                 ASSERT_EQ(ResultsAddStructureStart(rs, nullptr, nullptr, static_cast<uint64_t>(i) * 32, 0, nullptr,
                                                    true, &s),
                           RC_SUCCESS);
                 gAddsSize[s] = true;
             }
             AddElementOf(rs, 32, i);
         },
         20000, 0, 0},
        {"crowds of empty elements and masks at one start, over two to four windows",
         [](HPARSINGRESULTS rs, int i, std::mt19937_64 &rng) {
             if (i % 700 == 350)
                 for (int k = 0, n = 100 + static_cast<int>(rng() % 160); k < n; k++)
                     AddElementOf(rs, 0, i);
             AddElementOf(rs, 8, i);
             if (i % 5 == 0) {
                 EXPECT_EQ(ResultsAddMask(rs, nullptr, nullptr, nullptr), RC_SUCCESS);
             }
         },
         12000, 0, 0},
        {"tiny elements between gaps and blobs of up to a million bits",
         [](HPARSINGRESULTS rs, int i, std::mt19937_64 &rng) {
             uint64_t dice = rng() % 100;
             int64_t length = dice < 3 ? static_cast<int64_t>(rng() % 1000000) : static_cast<int64_t>(rng() % 4);
             if (dice == 99) {
                 HPARSINGRESULT last = nullptr;
                 ASSERT_EQ(ResultsQueryLastResult(rs, &last), RC_SUCCESS);
                 uint64_t at =
                     StartOf(last) + static_cast<uint64_t>(std::max<int64_t>(LengthOf(last), 0)) + rng() % 3000000;
                 ASSERT_EQ(ResultsAddStructureElementAt(rs, nullptr, nullptr, at, length, i, nullptr, nullptr),
                           RC_SUCCESS);
                 return;
             }
             AddElementOf(rs, length, i);
         },
         20000, 0, 0},
        {"structures placed behind the run, and once far ahead of it",
         [](HPARSINGRESULTS rs, int i, std::mt19937_64 &rng) {
             if (i % 40 == 39 || i == 9000) {
                 HPARSINGRESULT last = nullptr;
                 ASSERT_EQ(ResultsQueryLastResult(rs, &last), RC_SUCCESS);
                 uint64_t at = i == 9000 ? uint64_t(1) << 36 : rng() % (StartOf(last) + 1);
                 HPARSINGRESULT s = nullptr;
                 ASSERT_EQ(ResultsAddStructureStart(rs, nullptr, nullptr, at, 0, nullptr, false, &s), RC_SUCCESS);
                 gAddsSize[s] = false;
                 for (int k = 0; k < 3; k++)
                     AddElementOf(rs, 16, i);
                 ASSERT_EQ(ResultsAddStructureEnd(rs, nullptr, 0, nullptr), RC_SUCCESS);
             }
             AddElementOf(rs, 24, i);
         },
         16000, 0, 0},
        {"elements far from bit 0",
         [](HPARSINGRESULTS rs, int i, std::mt19937_64 &) {
             if (i == 0) {
                 ASSERT_EQ(
                     ResultsAddStructureElementAt(rs, nullptr, nullptr, uint64_t(1) << 50, 64, i, nullptr, nullptr),
                     RC_SUCCESS);
                 return;
             }
             AddElementOf(rs, 64, i);
         },
         10000, 0, 0},
        {"32-bit elements cut in the middle and refilled with 8-bit ones",
         [](HPARSINGRESULTS rs, int i, std::mt19937_64 &) { AddElementOf(rs, 32, i); }, 20000, 7001, 9000},
        {"a cut inside a crowd, refilled",
         [](HPARSINGRESULTS rs, int i, std::mt19937_64 &) {
             if (i == 3000)
                 for (int k = 0; k < 300; k++)
                     AddElementOf(rs, 0, i);
             AddElementOf(rs, 8, i);
         },
         6000, 3150, 4000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937_64 rng(11);
        ResultsHolder h;
        for (int i = 0; i < c.count && !::testing::Test::HasFatalFailure(); i++)
            c.shape(h.r, i, rng);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        CheckIndex(h.r, rng, true);
        if (c.cutAt) {
            std::vector<HPARSINGRESULT> order = OrderOfAddition(h.r);
            ASSERT_LT(static_cast<size_t>(c.cutAt), order.size());
            ASSERT_EQ(ResultsCut(h.r, order[static_cast<size_t>(c.cutAt)]), RC_SUCCESS);
            CheckIndex(h.r, rng, true);
            for (int i = 0; i < c.refill; i++)
                AddElementOf(h.r, 8, i);
            CheckIndex(h.r, rng, true);
        }
    }
}

} // namespace

namespace {

// A caller's handle on a result that a cut removes keeps reading what it read
// before, however the Results are refilled and cut again around it, and goes
// with the caller's last reference (the address sanitizer checks the memory).
TEST(Results, HeldResultsSurviveCutsAndRefills)
{
    // Builds a structure of four elements (lengths 8, 16, 24, 32) in a
    // structure after two elements; holds one result, cuts at another, refills
    // and cuts again at a third.
    const struct {
        int held;     // place in the order of addition (0 is the root)
        int cut;      // the first cut removes from here
        int refill;   // elements added after it
        int cutAgain; // then a second cut from here (0: none)
    } cases[] = {
        {7, 7, 3, 0},  // the last element, cut alone
        {7, 8, 3, 0},  // the last element, cut with all but the root
        {5, 4, 10, 0}, // an element of the structure, cut with it
        {3, 3, 2, 2},  // the structure start itself, cut again below its place
        {4, 2, 20, 5}, // an element, cut with all before it but the root
        {6, 7, 1, 0},  // a result the cut leaves in place
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << " cut " << c.cut);
        ResultsHolder h;
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 1, nullptr, nullptr), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, true, nullptr), RC_SUCCESS);
        for (int i = 0; i < 4; i++) {
            Value *value = nullptr;
            ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
            ASSERT_EQ(ValueSetNumberUnsigned(value, 100 + i), RC_SUCCESS);
            ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8 * (i + 1), i, value, nullptr), RC_SUCCESS);
            ValueDestroy(value);
        }
        std::vector<HPARSINGRESULT> order = OrderOfAddition(h.r);
        ASSERT_EQ(order.size(), 8u);
        order.push_back(nullptr);
        HPARSINGRESULT held = nullptr;
        ASSERT_EQ(ResultCreateReference(&held, order[static_cast<size_t>(c.held)]), RC_SUCCESS);
        uint64_t start = StartOf(held);
        int64_t length = LengthOf(held);
        RESULT_TYPE type = TypeOf(held);
        auto valueOf = [](HPARSINGRESULT r) {
            Value *value = nullptr;
            uint64_t number = 0;
            EXPECT_EQ(ResultQueryValue(r, &value), RC_SUCCESS);
            if (value) {
                EXPECT_EQ(ValueQueryNumberUnsigned(value, &number), RC_SUCCESS);
            }
            return number;
        };
        uint64_t number = valueOf(held);

        auto check = [&]() {
            EXPECT_EQ(StartOf(held), start);
            // a structure's length follows the children it keeps
            if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
                EXPECT_EQ(LengthOf(held), length);
            }
            EXPECT_EQ(TypeOf(held), type);
            EXPECT_EQ(valueOf(held), number);
            // the tree and the order stay whole around the handle
            ExpectTreeIsOrderOfAddition(h.r);
            std::vector<HPARSINGRESULT> now = OrderOfAddition(h.r);
            for (size_t i = 1; i < now.size(); i++) {
                HPARSINGRESULT prev = nullptr;
                bool found = false;
                ASSERT_EQ(ResultsQueryPrev(h.r, now[i], &prev, &found), RC_SUCCESS);
                EXPECT_EQ(prev, now[i - 1]);
            }
        };
        ASSERT_EQ(ResultsCut(h.r, order[static_cast<size_t>(c.cut)]), RC_SUCCESS);
        check();
        for (int i = 0; i < c.refill; i++)
            ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 4, i, nullptr, nullptr), RC_SUCCESS);
        check();
        if (c.cutAgain) {
            std::vector<HPARSINGRESULT> now = OrderOfAddition(h.r);
            ASSERT_LT(static_cast<size_t>(c.cutAgain), now.size());
            ASSERT_EQ(ResultsCut(h.r, now[static_cast<size_t>(c.cutAgain)]), RC_SUCCESS);
            check();
            ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 4, 0, nullptr, nullptr), RC_SUCCESS);
            check();
        }
        EXPECT_EQ(ResultDestroy(held), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 4, 0, nullptr, nullptr), RC_SUCCESS);
        ExpectTreeIsOrderOfAddition(h.r);
    }
}

} // namespace

namespace {

std::vector<uint8_t> BinaryOf(Value *value)
{
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(ValueQueryBinary(value, &bytes, &count), RC_SUCCESS);
    return std::vector<uint8_t>(bytes, bytes + count);
}

// A binary value that holds the result's own bytes is read again from them
// when asked for; it reads what was mapped even after those bytes are written
// through the results, and a value that differs from the bytes stays itself.
TEST(Results, BinaryValuesOfTheirOwnBytesReadWhatWasMapped)
{
    const struct {
        uint64_t start; // bits
        int64_t length; // bits
        bool sameBytes; // the value holds the bytes of the range
        bool written;   // the range is written (through the results) before the value is read
        bool behind;    // the result arrives behind one that starts later
    } cases[] = {
        {8, 24, true, true, false},    // whole bytes
        {3, 13, true, true, false},    // bits that end inside a byte
        {16, 9000, true, true, false}, // longer than a binary value reads: its first 8192 bits
        {0, 32, false, true, false},   // a value of other bytes
        {40, 16, true, false, false},  // read before anything was written
        {8, 24, true, true, true},     // out of start order
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " length " << c.length);
        std::vector<uint8_t> data(2048);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        ByteArray *array = nullptr;
        ByteView *view = nullptr;
        ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        ASSERT_EQ(ByteArrayInsertBytes(array, 0, data.data(), data.size()), RC_SUCCESS);
        ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
        {
            ResultsHolder h;
            ASSERT_EQ(ResultsSetByteArray(h.r, array), RC_SUCCESS);
            BYTEARRAYRANGE range = {c.start, std::min<uint64_t>(static_cast<uint64_t>(c.length), 8192)};
            const uint8_t *bytes = nullptr;
            uint64_t count = 0;
            ASSERT_EQ(ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_END, &bytes, &count), RC_SUCCESS);
            std::vector<uint8_t> mapped(bytes, bytes + count);
            if (!c.sameBytes)
                mapped[0] ^= 0xff;
            Value *value = nullptr;
            ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
            ASSERT_EQ(ValueSetBinary(value, mapped.data(), mapped.size() * 8, 0), RC_SUCCESS);
            HPARSINGRESULT element = nullptr;
            if (c.behind) {
                ASSERT_EQ(ResultsAddStructureElementAt(h.r, view, nullptr, 12000, 8, 0, nullptr, nullptr), RC_SUCCESS);
                ASSERT_EQ(ResultsAddStructureStart(h.r, view, nullptr, 0, 0, nullptr, false, nullptr), RC_SUCCESS);
            }
            ASSERT_EQ(ResultsAddStructureElementAtPacked(h.r, view, nullptr, c.start, c.length, 0, value, &element),
                      RC_SUCCESS);
            if (c.behind) {
                ASSERT_EQ(ResultsAddStructureEnd(h.r, view, 0, nullptr), RC_SUCCESS);
            }
            ValueDestroy(value);
            Value *peeked = nullptr;
            ASSERT_EQ(ResultPeekValue(element, &peeked), RC_SUCCESS);
            ASSERT_NE(peeked, nullptr);
            EXPECT_EQ(BinaryOf(peeked), mapped);
            if (c.written) {
                BYTEARRAYRANGE bits = {c.start, static_cast<uint64_t>(c.length)};
                ASSERT_EQ(ResultsKeepValuesOfRange(h.r, array, bits), RC_SUCCESS);
                const uint8_t fill = 0xee;
                BYTEARRAYRANGE all = {0, data.size()};
                ASSERT_EQ(ByteArrayFillRange(array, &all, &fill, 1), RC_SUCCESS);
            }
            Value *read = nullptr;
            ASSERT_EQ(ResultQueryValue(element, &read), RC_SUCCESS);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(BinaryOf(read), mapped);
            ASSERT_EQ(ResultPeekValue(element, &peeked), RC_SUCCESS);
            EXPECT_EQ(peeked, read);
        }
        EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
        EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    }
}

} // namespace

namespace {

// Lengths beyond what a record holds itself are kept apart; they must add up
// into the structures above, place the next element and come back out on a
// cut like any other.
TEST(Results, LongLengthsAddUpAndComeBackOutOnACut)
{
    const int64_t lengths[] = {
        (int64_t(1) << 39) - 1, int64_t(1) << 39, (int64_t(1) << 40) + 3, int64_t(1) << 61, 4096,
    };
    for (int64_t length : lengths) {
        SCOPED_TRACE(length);
        ResultsHolder h;
        HPARSINGRESULT outer = nullptr, inner = nullptr, big = nullptr, after = nullptr;
        ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 16, 0, nullptr, true, &outer), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, true, &inner), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, length, 0, nullptr, &big), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, &after), RC_SUCCESS);
        EXPECT_EQ(LengthOf(big), length);
        EXPECT_EQ(LengthOf(inner), length + 8);
        EXPECT_EQ(LengthOf(outer), length + 8);
        EXPECT_EQ(StartOf(after), 16 + static_cast<uint64_t>(length));
        HPARSINGRESULT at = nullptr;
        bool found = false;
        ASSERT_EQ(ResultsQueryResultAtPosition(h.r, 16 + static_cast<uint64_t>(length) / 2, &at, nullptr, &found),
                  RC_SUCCESS);
        EXPECT_TRUE(found);
        EXPECT_EQ(at, big);
        // the inner structure closes with padding as long again
        uint64_t end = 16 + 2 * static_cast<uint64_t>(length) + 8;
        ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, end, nullptr), RC_SUCCESS);
        EXPECT_EQ(LengthOf(inner), 2 * length + 8);
        EXPECT_EQ(LengthOf(outer), 2 * length + 8);
        ASSERT_EQ(ResultsCut(h.r, after), RC_SUCCESS);
        EXPECT_EQ(LengthOf(inner), length);
        EXPECT_EQ(LengthOf(outer), length);
        ASSERT_EQ(ResultsCut(h.r, big), RC_SUCCESS);
        EXPECT_EQ(LengthOf(inner), 0);
        EXPECT_EQ(LengthOf(outer), 0);
        // the records are reused: a short element in the long one's place
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, &big), RC_SUCCESS);
        EXPECT_EQ(LengthOf(big), 8);
        EXPECT_EQ(LengthOf(outer), 8);
    }
}

// The newest result of each element, which the mapper asks for to evaluate
// lengths and counts, goes back to the one before when a cut takes it away,
// however far back in the order that one lies.
TEST(Results, NewestResultOfAnElementFollowsCuts)
{
    std::vector<StructureElement *> elements(3, nullptr);
    for (size_t i = 0; i < elements.size(); i++)
        ASSERT_EQ(StructureElementCreate(&elements[i], ELEMENT_NUMBER,
                                         testsupport::Text(std::string(1, static_cast<char>('a' + i))).get(), true),
                  RC_SUCCESS);
    for (uint64_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        ResultsHolder h;
        // the order of addition after the root, each with its element (-1: none)
        std::vector<std::pair<HPARSINGRESULT, int>> order;
        int open = 1;
        for (int step = 0; step < 300; step++) {
            int op = static_cast<int>(rng() % 100);
            if (op < 45) {
                int which = static_cast<int>(rng() % elements.size());
                HPARSINGRESULT r = nullptr;
                ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, elements[which], 8, 0, nullptr, &r), RC_SUCCESS);
                order.push_back({r, which});
            } else if (op < 60) {
                // results of no element between: a few, about what one byte
                // counts, or far more than two bytes count
                const int runs[] = {0, 1, 5, 17, 252, 253, 254, 255, 256, 700, 70000};
                int run = runs[rng() % (sizeof(runs) / sizeof(runs[0]))];
                for (int i = 0; i < run; i++) {
                    HPARSINGRESULT r = nullptr;
                    ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, &r), RC_SUCCESS);
                    order.push_back({r, -1});
                }
            } else if (op < 72) {
                HPARSINGRESULT r = nullptr;
                ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, true, &r), RC_SUCCESS);
                order.push_back({r, -1});
                open++;
            } else if (op < 82) {
                if (open > 1) {
                    HPARSINGRESULT r = nullptr;
                    ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, 0, &r), RC_SUCCESS);
                    open--;
                }
            } else if (!order.empty()) {
                size_t at = rng() % order.size();
                ASSERT_EQ(ResultsCut(h.r, order[at].first), RC_SUCCESS);
                order.resize(at);
                ResultsQueryOpenStructureCount(h.r, &open);
            }
            for (size_t i = 0; i < elements.size(); i++) {
                HPARSINGRESULT expected = nullptr;
                for (auto it = order.rbegin(); it != order.rend(); ++it)
                    if (it->second == static_cast<int>(i)) {
                        expected = it->first;
                        break;
                    }
                HPARSINGRESULT newest = nullptr;
                ASSERT_EQ(ResultsQueryLastResultOfElement(h.r, elements[i], &newest), RC_SUCCESS);
                ASSERT_EQ(newest, expected) << "element " << i << " after step " << step;
            }
        }
    }
    for (StructureElement *e : elements)
        StructureElementDestroy(e);
}

} // namespace

namespace {

std::vector<int64_t> LengthsInOrder(HPARSINGRESULTS rs)
{
    std::vector<int64_t> lengths;
    for (HPARSINGRESULT r : OrderOfAddition(rs))
        lengths.push_back(LengthOf(r));
    return lengths;
}

// A cut leaves every result the length it had before the first result cut
// was added, however deep the structures, whether they count their size
// upward, with gaps before elements and structures and padding at their
// ends; a structure cut that a caller holds keeps none of its children's.
TEST(Results, ACutGivesBackTheLengthsBeforeIt)
{
    std::mt19937 random(11);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    int compared = 0, heldCompared = 0;
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        ResultsHolder h;
        // the lengths while the order held n results, by n
        std::vector<std::vector<int64_t>> atCount;
        // the open structures; null: the root
        std::vector<HPARSINGRESULT> open = {nullptr};
        for (int step = 0; step < 80; step++) {
            std::vector<int64_t> now = LengthsInOrder(h.r);
            atCount.resize(now.size() + 1);
            atCount[now.size()] = now;
            HPARSINGRESULT top = open.back();
            if (!top) {
                ASSERT_EQ(ResultsQueryRootResult(h.r, &top), RC_SUCCESS);
            }
            uint64_t end = StartOf(top) + static_cast<uint64_t>(LengthOf(top));
            uint64_t gap = pick(0, 3) == 0 ? static_cast<uint64_t>(pick(1, 24)) : 0;
            int what = pick(0, 9);
            if (what < 4 && open.size() < 40) {
                HPARSINGRESULT s = nullptr;
                ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, end + gap, 0, nullptr, pick(0, 4) != 0, &s),
                          RC_SUCCESS);
                open.push_back(s);
            } else if (what < 8 || open.size() == 1) {
                ASSERT_EQ(ResultsAddStructureElementAt(h.r, nullptr, nullptr, end + gap, pick(1, 64), 0, nullptr,
                                                       nullptr),
                          RC_SUCCESS);
            } else {
                ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, end + (pick(0, 1) ? static_cast<uint64_t>(pick(1, 40)) : 0),
                                                 nullptr),
                          RC_SUCCESS);
                open.pop_back();
            }
        }
        std::vector<HPARSINGRESULT> order = OrderOfAddition(h.r);
        size_t cut = static_cast<size_t>(pick(1, static_cast<int>(order.size()) - 1));
        // a structure among those cut, held
        HPARSINGRESULT held = nullptr;
        for (size_t i = cut; i < order.size() && !held; i++)
            if (TypeOf(order[i]) == RESULT_STRUCTURE_START_TYPE && pick(0, 2) == 0) {
                ASSERT_EQ(ResultCreateReference(&held, order[i]), RC_SUCCESS);
            }
        ASSERT_EQ(ResultsCut(h.r, order[cut]), RC_SUCCESS);
        EXPECT_EQ(LengthsInOrder(h.r), atCount[cut]);
        compared++;
        if (held) {
            EXPECT_EQ(LengthOf(held), 0);
            heldCompared++;
            ASSERT_EQ(ResultDestroy(held), RC_SUCCESS);
        }
        ExpectTreeIsOrderOfAddition(h.r);
    }
    EXPECT_EQ(compared, 300);
    EXPECT_GT(heldCompared, 50);
}

// A failed structure deep in a recursion is cut under hundreds of open
// structures: each of them is recounted once, not once for every result cut.
TEST(Results, ACutUnderDeepNestingRecountsEachStructureOnce)
{
    const int depth = 250, elements = 2000;
    for (bool addsSize : {true, false}) {
        SCOPED_TRACE(addsSize);
        ResultsHolder h;
        for (int i = 0; i < depth; i++)
            ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, true, nullptr), RC_SUCCESS);
        HPARSINGRESULT failed = nullptr;
        ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 0, 0, nullptr, addsSize, &failed), RC_SUCCESS);
        for (int i = 0; i < elements; i++) {
            ASSERT_EQ(ResultsAddStructureStart(h.r, nullptr, nullptr, 8 * i, 0, nullptr, true, nullptr), RC_SUCCESS);
            ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, nullptr), RC_SUCCESS);
            ASSERT_EQ(ResultsAddStructureEnd(h.r, nullptr, 8 * (i + 1), nullptr), RC_SUCCESS);
        }
        HPARSINGRESULT root = nullptr;
        ASSERT_EQ(ResultsQueryRootResult(h.r, &root), RC_SUCCESS);
        EXPECT_EQ(LengthOf(root), addsSize ? 8 * elements : 0);
        uint64_t before = 0, after = 0;
        ASSERT_EQ(ResultsQueryLengthsRecounted(h.r, &before), RC_SUCCESS);
        ASSERT_EQ(ResultsCut(h.r, failed), RC_SUCCESS);
        ASSERT_EQ(ResultsQueryLengthsRecounted(h.r, &after), RC_SUCCESS);
        EXPECT_EQ(LengthOf(root), 0);
        // the structures cut, each once, and the open ones it counted into
        EXPECT_LE(after - before, static_cast<uint64_t>(elements + 1 + (addsSize ? depth + 1 : 0)));
        // the open structures take new results at the right place
        HPARSINGRESULT e = nullptr;
        ASSERT_EQ(ResultsAddStructureElement(h.r, nullptr, nullptr, 8, 0, nullptr, &e), RC_SUCCESS);
        EXPECT_EQ(StartOf(e), 0u);
        EXPECT_EQ(LengthOf(root), 8);
    }
}

} // namespace
