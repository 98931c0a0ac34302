/*
 * Exercises the growable array through its public calls, with byte, int and pointer items. Each
 * test sets up an array with an item size and an optional release callback, changes it, then
 * checks the items, count and capacity. The callbacks write to one shared log, so a test can see
 * which pointers were released and in what order. That log outlives a test and must be cleared
 * before each use.
 */
#include "array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<void *> g_released;
RC recordRelease(void *item)
{
    g_released.push_back(item);
    return 0;
}
// Logs the item before reporting failure, so the log still shows how many items the array tried to
// release.
RC failRelease(void *item)
{
    g_released.push_back(item);
    return RC_INVALID_CONTEXT;
}

std::vector<int> contents(const GROW_ARRAY &a)
{
    return std::vector<int>(static_cast<int *>(a.items), static_cast<int *>(a.items) + a.count);
}

} // namespace

TEST(GrowArray, FirstBlockIsExactThenGrowsByAtLeastTheStep)
{
    GROW_ARRAY a;
    GrowArrayInit(&a, sizeof(int), nullptr);
    int three[3] = {1, 2, 3};
    ASSERT_EQ(GrowArrayAppend(&a, three, 3), RC_SUCCESS);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.capacity, 3u);
    ASSERT_EQ(GrowArrayAppend(&a, three, 1), RC_SUCCESS);
    EXPECT_EQ(a.count, 4u);
    EXPECT_GE(a.capacity, 4u + GROW_ARRAY_STEP);
    // New room is zero-filled, so a count raised in place reads zeros.
    ASSERT_EQ(GrowArraySetCount(&a, 10), RC_SUCCESS);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(GrowArrayEmpty(&a), RC_SUCCESS);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.capacity, 0u);
}

TEST(GrowArray, ManyAppendsGrowGeometrically)
{
    GROW_ARRAY64 a;
    GrowArrayInit(&a, 1, nullptr);
    int reallocations = 0;
    void *last = nullptr;
    uint64_t lastCapacity = 0;
    // One byte per append is the worst case for growth: each change of capacity counts as one
    // reallocation, and a million appends may cause fewer than 40.
    for (int i = 0; i < 1 << 20; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        ASSERT_EQ(GrowArrayAppend(&a, &b, 1), RC_SUCCESS);
        if (a.capacity != lastCapacity) {
            ++reallocations;
            lastCapacity = a.capacity;
            last = a.items;
        }
    }
    (void)last;
    EXPECT_EQ(a.count, uint64_t(1) << 20);
    EXPECT_EQ(static_cast<uint8_t *>(a.items)[12345], static_cast<uint8_t>(12345));
    // A fixed step of 256 would take 4096 reallocations.
    EXPECT_LT(reallocations, 40);
    GrowArrayEmpty(&a);
}

TEST(GrowArray, InsertAndRemoveMoveTheLaterItems)
{
    GROW_ARRAY a;
    GrowArrayInit(&a, sizeof(int), nullptr);
    int base[4] = {1, 2, 5, 6};
    int mid[2] = {3, 4};
    ASSERT_EQ(GrowArrayAppend(&a, base, 4), RC_SUCCESS);
    ASSERT_EQ(GrowArrayInsert(&a, 2, mid, 2), RC_SUCCESS);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // A null source opens the gap and leaves zeros in it, which is why 0 appears at the front.
    ASSERT_EQ(GrowArrayInsert(&a, 0, nullptr, 1), RC_SUCCESS);
    EXPECT_EQ(contents(a), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(GrowArrayRemove(&a, 1, 3), RC_SUCCESS);
    EXPECT_EQ(contents(a), (std::vector<int>{0, 4, 5, 6}));
    // Out of range: nothing changes.
    EXPECT_EQ(GrowArrayInsert(&a, 5, mid, 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(GrowArrayRemove(&a, 3, 2), RC_OUT_OF_RANGE);
    // The start is checked even when nothing is to be removed: 5 lies past the end of four items.
    EXPECT_EQ(GrowArrayRemove(&a, 5, 0), RC_OUT_OF_RANGE);
    EXPECT_EQ(contents(a), (std::vector<int>{0, 4, 5, 6}));
    GrowArrayEmpty(&a);
}

TEST(GrowArray, PointerItemsAreReleasedWhenRemovedOrEmptied)
{
    int x[5];
    g_released.clear();
    GROW_ARRAY a;
    GrowArrayInit(&a, sizeof(void *), recordRelease);
    for (int &v : x) {
        void *p = &v;
        ASSERT_EQ(GrowArrayAppend(&a, &p, 1), RC_SUCCESS);
    }
    ASSERT_EQ(GrowArrayRemove(&a, 1, 2), RC_SUCCESS);
    EXPECT_EQ(g_released, (std::vector<void *>{&x[1], &x[2]}));
    // Items 0, 3 and 4 remain here, so lowering the count to 2 drops one item, and it must be
    // released just as a removal would.
    ASSERT_EQ(GrowArraySetCount(&a, 2), RC_SUCCESS);
    EXPECT_EQ(g_released.back(), &x[4]);
    ASSERT_EQ(GrowArrayEmpty(&a), RC_SUCCESS);
    EXPECT_EQ(g_released, (std::vector<void *>{&x[1], &x[2], &x[4], &x[0], &x[3]}));

    // A failing release is returned, and the others are still released.
    g_released.clear();
    GrowArrayInit(&a, sizeof(void *), failRelease);
    for (int &v : x) {
        void *p = &v;
        GrowArrayAppend(&a, &p, 1);
    }
    EXPECT_EQ(GrowArrayEmpty(&a), RC_INVALID_CONTEXT);
    EXPECT_EQ(g_released.size(), 5u);
    EXPECT_EQ(a.count, 0u);
}

TEST(GrowArray, ImpossibleSizesFailWithOutOfMemoryAndLeaveTheArray)
{
    GROW_ARRAY64 a;
    GrowArrayInit(&a, 16, nullptr);
    uint8_t b[16] = {7};
    ASSERT_EQ(GrowArrayAppend(&a, b, 1), RC_SUCCESS);
    // Both requests overflow 64 bits in a different place: 1 + UINT64_MAX wraps the count to 0,
    // while 2^60 items of 16 bytes wrap the byte size (2^64) to 0.
    EXPECT_EQ(GrowArrayAdd(&a, UINT64_MAX, nullptr), RC_OUT_OF_MEMORY);
    EXPECT_EQ(GrowArrayAdd(&a, uint64_t(1) << 60, nullptr), RC_OUT_OF_MEMORY);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(static_cast<uint8_t *>(a.items)[0], 7);
    GrowArrayEmpty(&a);
}
