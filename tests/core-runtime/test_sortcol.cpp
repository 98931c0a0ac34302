/*
 * Checks the sorted collection, which holds pairs of key and value pointers, orders them through a
 * comparison callback and gives values back through a release callback. The callbacks here count
 * comparisons, log releases and can be told to fail, all through globals that the fixture resets
 * before each test. Records belong to the collection from their insertion until a release
 * succeeds, and g_live tracks those still outstanding. Single operations are tested first; at the
 * end a long random run is compared with a std::multimap.
 */
#include "sortcol.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// Items are heap records; the key points into the record, as in the piece
// table.  Releases are recorded so that every record is released once.
struct Record {
    // The collection holds a pointer to this field, so the record must outlive its entry and the
    // key must not change while it is held.
    int key;
    // Tells records with equal keys apart and is what the release log stores.
    int serial;
};

int g_comparisons = 0;
// Records made and not yet released; a test must end with none.
std::multiset<const Record *> g_live;
// One entry for each release attempt, in order, failed attempts included.
std::vector<int> g_releasedSerials;
// No test makes a record with serial -1, so that value turns the failure off.
int g_failValueReleaseAt = -1; // serial whose value release fails

// Compares instead of subtracting, since a difference of two ints can overflow.
int compareInts(const void *a, const void *b)
{
    ++g_comparisons;
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Logs the attempt before anything else. On the staged failure the record stays allocated and in
// g_live, so it still has to be freed by a later release or by the test.
RC releaseRecord(void *value)
{
    auto *r = static_cast<Record *>(value);
    g_releasedSerials.push_back(r->serial);
    if (r->serial == g_failValueReleaseAt)
        return RC_INVALID_CONTEXT;
    auto it = g_live.find(r);
    EXPECT_NE(it, g_live.end()) << "released twice or never made";
    if (it != g_live.end())
        g_live.erase(it);
    delete r;
    return 0;
}

Record *makeRecord(int key, int serial)
{
    auto *r = new Record{key, serial};
    g_live.insert(r);
    return r;
}

class SortcolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_comparisons = 0;
        g_live.clear();
        g_releasedSerials.clear();
        g_failValueReleaseAt = -1;
        // Only the value gets a release callback: the key is a field of the record and goes with
        // it.
        ASSERT_EQ(SortcolCreate(&c, compareInts, nullptr, releaseRecord), RC_SUCCESS);
    }
    void TearDown() override
    {
        // Null when the test has used up the collection itself. Destroying comes before the check
        // of g_live because it releases the remaining records.
        if (c) {
            EXPECT_EQ(SortcolDestroy(c), RC_SUCCESS);
        }
        EXPECT_TRUE(g_live.empty());
    }
    // The serial can be left out where a test does not care which record is released.
    void insert(int key, int serial = 0)
    {
        Record *r = makeRecord(key, serial);
        ASSERT_EQ(SortcolInsert(c, &r->key, r, nullptr), RC_SUCCESS);
    }
    // Reads by index and not by search, so it shows the actual order even when the collection is
    // not sorted.
    std::vector<int> keys()
    {
        uint32_t n = 0;
        SortcolQueryCount(c, &n);
        std::vector<int> out;
        for (uint32_t i = 0; i < n; ++i) {
            void *v = nullptr;
            EXPECT_EQ(SortcolQueryByIndex(c, i, &v), RC_SUCCESS);
            out.push_back(static_cast<Record *>(v)->key);
        }
        return out;
    }
    // TearDown destroys whatever this holds, so a test that destroys it must clear or replace it.
    Sortcol *c = nullptr;
};

} // namespace

TEST_F(SortcolTest, SearchesGiveFoundItemOrInsertionIndex)
{
    void *v = nullptr;
    uint32_t index = 99;
    bool found = true;
    // With no items there is nothing to compare the key with, so any valid address serves. The odd
    // starting values show that both results are written.
    ASSERT_EQ(SortcolQueryByKey(c, &index, &v, &index, &found), RC_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(index, 0u);

    insert(10);
    insert(20);
    insert(30);
    // On a miss the index is where the key would go: 25 belongs before 30, at 2, and 35 goes after
    // the last item, at 3.
    struct Case {
        int key;
        bool found;
        uint32_t index;
    } cases[] = {{25, false, 2}, {35, false, 3}, {5, false, 0}, {20, true, 1}, {10, true, 0}, {30, true, 2}};
    for (const Case &k : cases) {
        v = nullptr;
        ASSERT_EQ(SortcolQueryByKey(c, &k.key, &v, &index, &found), RC_SUCCESS);
        EXPECT_EQ(found, k.found) << k.key;
        EXPECT_EQ(index, k.index) << k.key;
        if (found) {
            EXPECT_EQ(static_cast<Record *>(v)->key, k.key);
        }
    }
    g_comparisons = 0;
    // The null value pointer below also shows that a caller may ask for the index alone.
    int above = 35;
    SortcolQueryByKey(c, &above, nullptr, &index, &found);
    EXPECT_EQ(g_comparisons, 1); // the last item is compared first
}

TEST_F(SortcolTest, KeysInOrderCostOneComparisonEach)
{
    // Inserted before the counter is cleared. Each later key is greater than the last item, so a
    // single comparison settles its place.
    insert(0);
    g_comparisons = 0;
    for (int k = 1; k <= 1000; ++k)
        insert(k);
    EXPECT_EQ(g_comparisons, 1000);
}

TEST_F(SortcolTest, InsertingAnEqualKeyReplacesTheItemInPlace)
{
    insert(10, 1);
    insert(20, 2);
    insert(30, 3);
    // The new record must take over the key pointer as well as the value, because the old record
    // is freed together with its key.
    Record *r = makeRecord(20, 4);
    uint32_t index = 99;
    ASSERT_EQ(SortcolInsert(c, &r->key, r, &index), RC_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(g_releasedSerials, std::vector<int>{2});
    uint32_t n = 0;
    SortcolQueryCount(c, &n);
    EXPECT_EQ(n, 3u);
    void *v = nullptr;
    SortcolQueryByIndex(c, 1, &v);
    EXPECT_EQ(static_cast<Record *>(v)->serial, 4);
}

TEST_F(SortcolTest, DeletionsAndIndexErrors)
{
    insert(10, 1);
    insert(20, 2);
    insert(30, 3);
    // Three items have indexes 0 to 2, so 3 is just past the end. The refused calls change
    // nothing.
    EXPECT_EQ(SortcolDeleteAtIndex(c, 3), RC_OUT_OF_RANGE);
    void *v = nullptr;
    EXPECT_EQ(SortcolQueryByIndex(c, 3, &v), RC_OUT_OF_RANGE);
    EXPECT_EQ(keys(), (std::vector<int>{10, 20, 30}));

    int key = 20;
    uint32_t index = 99;
    bool found = false;
    ASSERT_EQ(SortcolDeleteByKey(c, &key, &index, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 1u);
    key = 25;
    // A delete that finds nothing leaves the index alone, unlike a search, which stores the
    // insertion place.
    index = 77;
    ASSERT_EQ(SortcolDeleteByKey(c, &key, &index, &found), RC_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(index, 77u);

    // With 20 gone, index 1 holds the record with key 30. The delete below frees it, so v must not
    // be used after that.
    SortcolQueryByIndex(c, 1, &v);
    ASSERT_EQ(SortcolDeleteByValue(c, v, &index, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(keys(), std::vector<int>{10});
}

// A range goes at once, each of its items released once and in order; a
// release that fails keeps that item and those after it.
TEST_F(SortcolTest, DeletingARangeReleasesEachOfItsItemsOnce)
{
    for (int i = 1; i <= 6; ++i)
        insert(i * 10, i);
    // Six items: 5 + 2 runs past the end, and a start of 7 is refused even for no items. A start
    // of 6 with no items is the last valid one.
    EXPECT_EQ(SortcolDeleteRange(c, 5, 2), RC_OUT_OF_RANGE);
    EXPECT_EQ(SortcolDeleteRange(c, 7, 0), RC_OUT_OF_RANGE);
    EXPECT_EQ(SortcolDeleteRange(nullptr, 0, 0), RC_INVALID_PARAMETER);
    EXPECT_EQ(SortcolDeleteRange(c, 6, 0), RC_SUCCESS);
    EXPECT_TRUE(g_releasedSerials.empty());
    // Indexes 1 to 3 hold the serials 2 to 4.
    ASSERT_EQ(SortcolDeleteRange(c, 1, 3), RC_SUCCESS);
    EXPECT_EQ(g_releasedSerials, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(keys(), (std::vector<int>{10, 50, 60}));
    // The search still finds what is left.
    int key = 50;
    bool found = false;
    uint32_t index = 0;
    ASSERT_EQ(SortcolQueryByKey(c, &key, nullptr, &index, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 1u);
    // This is a serial, not a key: it marks the record with key 55. The items are then 10, 50, 55,
    // 60; the first two are released, 55 fails and stays, and 60 is not reached.
    g_failValueReleaseAt = 50;
    insert(55, 50);
    EXPECT_EQ(SortcolDeleteRange(c, 0, 4), RC_INVALID_CONTEXT);
    // Turned off so that TearDown can release what is left.
    g_failValueReleaseAt = -1;
    EXPECT_EQ(keys(), (std::vector<int>{55, 60}));
}

TEST_F(SortcolTest, MoveItemsAppendsUnsortedWithoutCallbacks)
{
    insert(10);
    insert(20);
    insert(30);
    Sortcol *source = nullptr;
    ASSERT_EQ(SortcolCreate(&source, compareInts, nullptr, releaseRecord), RC_SUCCESS);
    // Appended as 5 and then 1, which is out of order, to show that neither the append nor the
    // move sorts.
    Record *a = makeRecord(5, 0), *b = makeRecord(1, 0);
    SortcolAppend(source, &a->key, a);
    SortcolAppend(source, &b->key, b);
    g_comparisons = 0;
    ASSERT_EQ(SortcolMoveItems(c, source), RC_SUCCESS);
    EXPECT_EQ(g_comparisons, 0);
    EXPECT_TRUE(g_releasedSerials.empty());
    // The collection is no longer in key order here, so a search by key could not be relied on.
    EXPECT_EQ(keys(), (std::vector<int>{10, 20, 30, 5, 1}));
    uint32_t n = 9;
    SortcolQueryCount(source, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SortcolMoveItems(c, source), RC_SUCCESS); // an empty source: nothing to do
    // The emptied source still has to be destroyed; its two records now belong to the other
    // collection and are released with it.
    EXPECT_EQ(SortcolDestroy(source), RC_SUCCESS);
}

TEST_F(SortcolTest, ReferencesKeepTheCollection)
{
    insert(1);
    Sortcol *second = nullptr;
    ASSERT_EQ(SortcolCreateReference(&second, c), RC_SUCCESS);
    EXPECT_EQ(SortcolDestroy(c), RC_SUCCESS);
    EXPECT_TRUE(g_releasedSerials.empty());
    // The remaining reference goes to TearDown, whose destroy then releases the record.
    c = second;
}

TEST_F(SortcolTest, AFailingReleaseStopsDestroyAndIsReturned)
{
    insert(10, 1);
    insert(20, 2);
    insert(30, 3);
    g_failValueReleaseAt = 2;
    EXPECT_EQ(SortcolDestroy(c), RC_INVALID_CONTEXT);
    // The handle counts as used up even though the destroy failed, so TearDown must not destroy it
    // again.
    c = nullptr;
    // The first record was freed, the second was tried and kept, and the third was never offered.
    EXPECT_EQ(g_releasedSerials, (std::vector<int>{1, 2}));
    // The records whose release failed or never came are the test's to free.
    for (const Record *r : g_live)
        delete r;
    g_live.clear();
}

TEST_F(SortcolTest, AFailingReleaseKeepsTheItemOnDelete)
{
    insert(10, 1);
    insert(20, 2);
    g_failValueReleaseAt = 2;
    EXPECT_EQ(SortcolDeleteAtIndex(c, 1), RC_INVALID_CONTEXT);
    // The item keeps its place, so the caller can try the delete again.
    EXPECT_EQ(keys(), (std::vector<int>{10, 20}));
    // Emptying drops every item whatever happens, and returns the failure.
    EXPECT_EQ(SortcolEmpty(c), RC_INVALID_CONTEXT);
    g_failValueReleaseAt = -1;
    EXPECT_EQ(keys(), std::vector<int>{});
    for (const Record *r : g_live)
        delete r;
    // Only the records are freed by hand; the empty collection itself is left to TearDown.
    g_live.clear();
}

// Random inserts, deletions and searches, checked against std::multimap.
TEST_F(SortcolTest, AgreesWithAMultimapOnRandomSequences)
{
    // A fixed seed gives the same sequence on every run, so a failing step can be repeated.
    std::mt19937 rng(20261214);
    // A multimap because inserting by index can create several items with one key.
    std::multimap<int, int> reference; // key -> serial
    int serial = 0;
    for (int step = 0; step < 20000; ++step) {
        int key = static_cast<int>(rng() % 500);
        // Two of the six values insert with replacement, one adds a duplicate, one deletes, and
        // the remaining two search.
        switch (rng() % 6) {
        case 0:
        case 1: { // sorted insert replaces an equal key (one of them, when there are several)
            Record *r = makeRecord(key, ++serial);
            uint32_t index = 0;
            size_t releasedBefore = g_releasedSerials.size();
            ASSERT_EQ(SortcolInsert(c, &r->key, r, &index), RC_SUCCESS);
            auto range = reference.equal_range(key);
            // The number of smaller keys, which is the index of the first equal item or, without
            // one, the insertion place.
            uint32_t first = static_cast<uint32_t>(std::distance(reference.begin(), range.first));
            if (range.first == range.second) {
                EXPECT_EQ(g_releasedSerials.size(), releasedBefore);
                EXPECT_EQ(index, first);
            } else {
                ASSERT_EQ(g_releasedSerials.size(), releasedBefore + 1);
                EXPECT_GE(index, first);
                EXPECT_LT(index, first + reference.count(key));
                // With several equal items the collection may replace any of them, so the logged
                // serial tells which one the reference has to drop.
                int gone = g_releasedSerials.back();
                for (auto it = range.first; it != range.second; ++it) {
                    if (it->second == gone) {
                        reference.erase(it);
                        break;
                    }
                }
            }
            reference.emplace(key, serial);
            break;
        }
        case 2: { // a duplicate key at its sorted place
            uint32_t index = 0;
            bool found = false;
            ASSERT_EQ(SortcolQueryByKey(c, &key, nullptr, &index, &found), RC_SUCCESS);
            Record *r = makeRecord(key, ++serial);
            // Inserting at an index replaces nothing. The index is that of an equal item or the
            // insertion place, so the order holds either way.
            ASSERT_EQ(SortcolInsertAtIndex(c, index, &r->key, r), RC_SUCCESS);
            reference.emplace(key, serial);
            break;
        }
        case 3: { // delete one item of the key
            bool found = false;
            uint32_t index = 0;
            ASSERT_EQ(SortcolDeleteByKey(c, &key, &index, &found), RC_SUCCESS);
            auto range = reference.equal_range(key);
            EXPECT_EQ(found, range.first != range.second);
            if (found) {
                // Whichever equal item went, one of them did.
                int gone = g_releasedSerials.back();
                bool erased = false;
                for (auto it = range.first; it != range.second; ++it) {
                    if (it->second == gone) {
                        reference.erase(it);
                        erased = true;
                        break;
                    }
                }
                EXPECT_TRUE(erased);
            }
            break;
        }
        default: { // search
            void *v = nullptr;
            uint32_t index = 0;
            bool found = false;
            ASSERT_EQ(SortcolQueryByKey(c, &key, &v, &index, &found), RC_SUCCESS);
            // The equal items fill the indexes from first up to, but not including, last. For keys
            // 3, 7, 7, 9 a search for 7 may give 1 or 2, while a search for 8 must give 3.
            auto lower = reference.lower_bound(key), upper = reference.upper_bound(key);
            EXPECT_EQ(found, lower != upper);
            uint32_t first = static_cast<uint32_t>(std::distance(reference.begin(), lower));
            uint32_t last = static_cast<uint32_t>(std::distance(reference.begin(), upper));
            if (found) {
                EXPECT_GE(index, first);
                EXPECT_LT(index, last);
                EXPECT_EQ(static_cast<Record *>(v)->key, key);
            } else {
                EXPECT_EQ(index, first);
            }
        }
        }
        // Comparing everything is slow, so it is done every 1000 steps, and also as soon as a
        // check has failed, which puts the step number in the message if the keys differ.
        if (step % 1000 == 0 || HasFailure()) {
            std::vector<int> expected;
            for (const auto &kv : reference)
                expected.push_back(kv.first);
            ASSERT_EQ(keys(), expected) << "after step " << step;
        }
    }
    // Finds records that were lost or released too often even where the keys agree.
    EXPECT_EQ(g_live.size(), reference.size());
}
