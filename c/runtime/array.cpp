/*
 * Implements the growable arrays with one set of templates, instantiated for the record with
 * 32-bit counts and the one with 64-bit counts. Adding, appending and inserting all end in insert,
 * which gets its room from ensure; removing goes through remove, which hands dropped pointers to
 * releaseRange, and setCount picks one side or the other. Items move as raw bytes, and growth may
 * move the block, so a pointer to an item must not be kept across a call that can grow the array.
 */
#include "array.h"

#include "mem.h"

#include <cstring>
#include <limits>

namespace {

// Overwrites the fields without freeing, so an array that holds a block must be emptied first.
template <typename A> void init(A *a, uint32_t elementSize, FNDESTROY release)
{
    a->count = 0;
    a->capacity = 0;
    a->elementSize = elementSize;
    a->growStep = GROW_ARRAY_STEP;
    a->items = nullptr;
    a->release = release;
}

// The 64-bit index keeps the product from wrapping at 32 bits: item 536870912 of 8 bytes starts at
// byte 4294967296. An index equal to the count gives the end of the items.
template <typename A> unsigned char *at(const A *a, uint64_t index)
{
    return static_cast<unsigned char *>(a->items) + index * a->elementSize;
}

// Grows the block to hold at least `needed` items.  The first block is
// exactly the size asked for; later ones add the grow step, or half the
// current capacity when that is more, so that long runs of appends stay
// linear.  New room is zero-filled.
template <typename A, typename C> RC ensure(A *a, C needed)
{
    if (needed <= a->capacity)
        return 0;
    if (a->elementSize == 0)
        return FAIL(RC_INVALID_PARAMETER);
    const C maxCount = std::numeric_limits<C>::max();
    C capacity = needed;
    // With capacity 1000 and needed 1001 the step is 500, giving 1501; with capacity 10 and needed
    // 11 it stays 256, giving 267. A sum that would overflow C is capped at its maximum.
    if (a->items) {
        C step = a->growStep;
        if (step < a->capacity / 2)
            step = static_cast<C>(a->capacity / 2);
        capacity = needed > maxCount - step ? maxCount : needed + step;
    }
    // Keeps the byte size below from wrapping to a block that is too small.
    if (static_cast<uint64_t>(capacity) > std::numeric_limits<size_t>::max() / a->elementSize)
        return FAIL(RC_OUT_OF_MEMORY);
    void *block = MemRealloc(a->items, static_cast<size_t>(capacity) * a->elementSize);
    if (!block)
        return FAIL(RC_OUT_OF_MEMORY);
    // Must run before capacity is updated, since the old capacity marks where the new room starts.
    std::memset(static_cast<unsigned char *>(block) + static_cast<size_t>(a->capacity) * a->elementSize, 0,
                static_cast<size_t>(capacity - a->capacity) * a->elementSize);
    a->items = block;
    a->capacity = capacity;
    return 0;
}

template <typename A, typename C> RC insert(A *a, C index, const void *items, C n)
{
    if (!a)
        return FAIL(RC_INVALID_PARAMETER);
    if (index > a->count)
        return FAIL(RC_OUT_OF_RANGE);
    if (n == 0)
        return 0;
    // Keeps count + n from wrapping: at a 32-bit count of 4294967290 at most 5 more fit.
    if (n > std::numeric_limits<C>::max() - a->count)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = ensure<A, C>(a, a->count + n);
    if (rc)
        return FAIL(rc);
    unsigned char *place = at(a, index);
    // The ranges may overlap, hence memmove. With count 5, index 2 and n 3, items 2 to 4 move to 5
    // to 7.
    std::memmove(place + static_cast<size_t>(n) * a->elementSize, place,
                 static_cast<size_t>(a->count - index) * a->elementSize);
    if (items)
        std::memcpy(place, items, static_cast<size_t>(n) * a->elementSize);
    else
        std::memset(place, 0, static_cast<size_t>(n) * a->elementSize);
    a->count += n;
    return 0;
}

template <typename A, typename C> RC add(A *a, C n, void **room)
{
    if (!a)
        return FAIL(RC_INVALID_PARAMETER);
    C first = a->count;
    RC rc = insert<A, C>(a, first, nullptr, n);
    if (rc)
        return FAIL(rc);
    // With n = 0 an array may still have no block, and room is then null.
    if (room)
        *room = a->items ? at(a, first) : nullptr;
    return 0;
}

// Does nothing unless items are pointer-sized. Slots still zero-filled reach release as null
// pointers.
template <typename A> RC releaseRange(A *a, uint64_t index, uint64_t n)
{
    if (!a->release || a->elementSize != sizeof(void *))
        return 0;
    RC first = 0;
    for (uint64_t i = index; i < index + n; ++i) {
        void *item;
        std::memcpy(&item, at(a, i), sizeof item);
        RC rc = a->release(item);
        if (rc && !first) {
            REPORT_RC(rc);
            first = rc;
        }
    }
    return first;
}

template <typename A, typename C> RC remove(A *a, C index, C n)
{
    if (!a)
        return FAIL(RC_INVALID_PARAMETER);
    // Subtracting avoids the wrap that index + n could have: with count 10 and index 8, n may be 2
    // at most.
    if (index > a->count || n > a->count - index)
        return FAIL(RC_OUT_OF_RANGE);
    if (n == 0)
        return 0;
    // Runs before the move below overwrites the pointers; the items are still counted meanwhile.
    RC rc = releaseRange(a, index, n);
    unsigned char *place = at(a, index);
    std::memmove(place, place + static_cast<size_t>(n) * a->elementSize,
                 static_cast<size_t>(a->count - index - n) * a->elementSize);
    a->count -= n;
    std::memset(at(a, a->count), 0, static_cast<size_t>(n) * a->elementSize);
    return rc;
}

template <typename A, typename C> RC setCount(A *a, C count)
{
    if (!a)
        return FAIL(RC_INVALID_PARAMETER);
    // Neither subtraction can go below zero. From 10 items to 4, remove drops 6 at index 4; an
    // equal count adds 0.
    if (count >= a->count)
        return add<A, C>(a, count - a->count, nullptr);
    return remove<A, C>(a, count, a->count - count);
}

template <typename A, typename C> RC reserve(A *a, C capacity)
{
    if (!a)
        return FAIL(RC_INVALID_PARAMETER);
    // A block that exists gets the step on top: reserving 1000 at capacity 100 gives 1256.
    RC rc = ensure<A, C>(a, capacity);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

template <typename A> RC empty(A *a)
{
    if (!a)
        return FAIL(RC_INVALID_PARAMETER);
    // The block is freed even when a release fails. Element size, step and release stay set, so
    // the array can be filled again without init.
    RC rc = a->items ? releaseRange(a, 0, a->count) : 0;
    MemFree(a->items);
    a->items = nullptr;
    a->count = 0;
    a->capacity = 0;
    return rc;
}

} // namespace

void GrowArrayInit(GROW_ARRAY *a, uint32_t elementSize, FNDESTROY release) { init(a, elementSize, release); }
void GrowArrayInit(GROW_ARRAY64 *a, uint32_t elementSize, FNDESTROY release) { init(a, elementSize, release); }
// C must be the exact type of the record's count, as the overflow checks take their limits from
// it.
RC GrowArrayAdd(GROW_ARRAY *a, uint32_t n, void **room) { return add<GROW_ARRAY, uint32_t>(a, n, room); }
RC GrowArrayAdd(GROW_ARRAY64 *a, uint64_t n, void **room) { return add<GROW_ARRAY64, uint64_t>(a, n, room); }
RC GrowArrayAppend(GROW_ARRAY *a, const void *items, uint32_t n)
{
    // A null array passes index 0 so that insert can reject it.
    return insert<GROW_ARRAY, uint32_t>(a, a ? a->count : 0, items, n);
}
RC GrowArrayAppend(GROW_ARRAY64 *a, const void *items, uint64_t n)
{
    return insert<GROW_ARRAY64, uint64_t>(a, a ? a->count : 0, items, n);
}
RC GrowArrayInsert(GROW_ARRAY *a, uint32_t index, const void *items, uint32_t n)
{
    return insert<GROW_ARRAY, uint32_t>(a, index, items, n);
}
RC GrowArrayInsert(GROW_ARRAY64 *a, uint64_t index, const void *items, uint64_t n)
{
    return insert<GROW_ARRAY64, uint64_t>(a, index, items, n);
}
RC GrowArrayReserve(GROW_ARRAY *a, uint32_t capacity) { return reserve<GROW_ARRAY, uint32_t>(a, capacity); }
RC GrowArrayReserve(GROW_ARRAY64 *a, uint64_t capacity) { return reserve<GROW_ARRAY64, uint64_t>(a, capacity); }
RC GrowArraySetCount(GROW_ARRAY *a, uint32_t count) { return setCount<GROW_ARRAY, uint32_t>(a, count); }
RC GrowArraySetCount(GROW_ARRAY64 *a, uint64_t count) { return setCount<GROW_ARRAY64, uint64_t>(a, count); }
RC GrowArrayRemove(GROW_ARRAY *a, uint32_t index, uint32_t n) { return remove<GROW_ARRAY, uint32_t>(a, index, n); }
RC GrowArrayRemove(GROW_ARRAY64 *a, uint64_t index, uint64_t n) { return remove<GROW_ARRAY64, uint64_t>(a, index, n); }
RC GrowArrayEmpty(GROW_ARRAY *a) { return empty(a); }
RC GrowArrayEmpty(GROW_ARRAY64 *a) { return empty(a); }
