/*
 * Keeps an array of pointer pairs and disposes of them through optional release callbacks. Keyed
 * calls go through search, which relies on the items standing in the order the comparison defines.
 * SortcolInsert keeps that order by placing a new pair where search points, while SortcolAppend,
 * SortcolInsertAtIndex and SortcolMoveItems compare nothing and leave the order to the caller. A
 * record is shared through counted references; only the count is atomic, so threads that share the
 * items need a lock of their own.
 */
#include "sortcol.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {
// Bare pointers: erasing an Item runs no cleanup of its own, so the release callbacks have to run
// before it goes.
struct Item {
    void *key;
    void *value;
};
} // namespace

// A new record carries its creator's one reference. SortcolCreate refuses a null compare, so
// search calls it unchecked; either release callback may be null, and that half of a pair is then
// left alone.
struct _Sortcol {
    std::atomic<int> references{1};
    FNCOMPARE compare = nullptr;
    FNDESTROY keyRelease = nullptr;
    FNDESTROY valueRelease = nullptr;
    std::vector<Item> items;
};

namespace {

struct SearchResult {
    bool found;
    uint32_t index; // the equal item, or where the key would go
};

// Compares with the last item first, so keys that arrive in ascending order
// cost one comparison each; otherwise a binary search over the rest.
SearchResult search(const Sortcol *c, const void *key)
{
    // insertAt and SortcolMoveItems keep the size within uint32_t, so this cast loses nothing.
    const uint32_t count = static_cast<uint32_t>(c->items.size());
    if (count == 0)
        return {false, 0};
    int last = c->compare(key, c->items[count - 1].key);
    if (last > 0)
        return {false, count};
    if (last == 0)
        return {true, count - 1};
    // The last item is already known to be greater, so high starts on it and is never probed. With
    // keys 10, 20, 30, 40 and key 25: probe 1 (20) moves low to 2, probe 2 (30) moves high to 2,
    // and 2 is the insertion index.
    uint32_t low = 0, high = count - 1;
    while (low < high) {
        uint32_t probe = low + (high - low) / 2;
        int cmp = c->compare(key, c->items[probe].key);
        if (cmp > 0)
            low = probe + 1;
        else if (cmp < 0)
            high = probe;
        else
            return {true, probe};
    }
    return {false, low};
}

// A failing key release leaves the value's callback uncalled. The pair stays in the array; taking
// it out is the caller's step.
RC releaseItem(const Sortcol *c, const Item &item)
{
    if (c->keyRelease) {
        RC rc = c->keyRelease(item.key);
        if (rc)
            return FAIL(rc);
    }
    if (c->valueRelease) {
        RC rc = c->valueRelease(item.value);
        if (rc)
            return FAIL(rc);
    }
    return 0;
}

RC insertAt(Sortcol *c, uint32_t index, void *key, void *value)
{
    if (c->items.size() >= std::numeric_limits<uint32_t>::max())
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        // If growing throws, the array is unchanged and no callback has run, so key and value are
        // still the caller's to dispose of.
        c->items.insert(c->items.begin() + index, Item{key, value});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// Releases in order; the first failure stops the releasing.  The items are
// dropped in any case.
RC releaseAll(Sortcol *c)
{
    RC rc = 0;
    // The loop holds iterators into the array, so a release callback must not insert into or
    // delete from this collection.
    for (const Item &item : c->items) {
        rc = releaseItem(c, item);
        if (rc)
            break;
    }
    c->items.clear();
    return rc;
}

} // namespace

RC SortcolCreate(Sortcol **collection, FNCOMPARE compare, FNDESTROY keyRelease, FNDESTROY valueRelease)
{
    if (!collection || !compare)
        return FAIL(RC_INVALID_PARAMETER);
    Sortcol *c = new (std::nothrow) Sortcol;
    if (!c)
        return FAIL(RC_OUT_OF_MEMORY);
    c->compare = compare;
    c->keyRelease = keyRelease;
    c->valueRelease = valueRelease;
    *collection = c;
    return 0;
}

RC SortcolCreateReference(Sortcol **out, Sortcol *collection)
{
    if (!out || !collection)
        return FAIL(RC_INVALID_PARAMETER);
    // Both handles name the same record, not a copy: a change through one shows through the other,
    // and each needs its own SortcolDestroy.
    ++collection->references;
    *out = collection;
    return 0;
}

RC SortcolDestroy(Sortcol *collection)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    // Decrement and test are one atomic step, so of two threads dropping the last two references
    // exactly one sees 0 and goes on to release.
    if (--collection->references > 0)
        return 0;
    RC rc = releaseAll(collection);
    // The record goes even when a release failed: nobody holds it any more.
    delete collection;
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC SortcolEmpty(Sortcol *collection)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = releaseAll(collection);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC SortcolInsert(Sortcol *collection, void *key, void *value, uint32_t *index)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    SearchResult at = search(collection, key);
    if (at.found) {
        // This reference is used again after the callbacks, so they must not change the array. If
        // a release fails, the old pair keeps its place and the new one is not stored.
        Item &old = collection->items[at.index];
        RC rc = releaseItem(collection, old);
        if (rc)
            return FAIL(rc);
        old = Item{key, value};
    } else {
        RC rc = insertAt(collection, at.index, key, value);
        if (rc)
            return FAIL(rc);
    }
    if (index)
        *index = at.index;
    return 0;
}

RC SortcolInsertAtIndex(Sortcol *collection, uint32_t index, void *key, void *value)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    // An index equal to the count is allowed and appends.
    if (index > collection->items.size())
        return FAIL(RC_OUT_OF_RANGE);
    RC rc = insertAt(collection, index, key, value);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC SortcolAppend(Sortcol *collection, void *key, void *value)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = insertAt(collection, static_cast<uint32_t>(collection->items.size()), key, value);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC SortcolDeleteAtIndex(Sortcol *collection, uint32_t index)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    if (index >= collection->items.size())
        return FAIL(RC_OUT_OF_RANGE);
    // Released while still in the array: on failure nothing is erased and the other items keep
    // their indexes.
    RC rc = releaseItem(collection, collection->items[index]);
    if (rc)
        return FAIL(rc);
    collection->items.erase(collection->items.begin() + index);
    return 0;
}

RC SortcolDeleteRange(Sortcol *collection, uint32_t index, uint32_t count)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    // Subtracting avoids a wrapping index + count. With 5 items, index 3 and count 4294967295, the
    // 32-bit sum would be 2 and pass; 5 - 3 = 2 rejects it.
    if (index > collection->items.size() || count > collection->items.size() - index)
        return FAIL(RC_OUT_OF_RANGE);
    RC rc = 0;
    uint32_t released = 0;
    for (; released < count; ++released) {
        rc = releaseItem(collection, collection->items[index + released]);
        if (rc)
            break;
    }
    // One erase shifts the tail once. If index is 1 and the third release fails, released is 2:
    // items 1 and 2 go, and the failing item moves to index 1.
    const auto first = collection->items.begin() + index;
    collection->items.erase(first, first + released);
    if (rc)
        return FAIL(rc);
    return 0;
}

RC SortcolDeleteByKey(Sortcol *collection, const void *key, uint32_t *index, bool *found)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    SearchResult at = search(collection, key);
    // Reports the search alone, so it is already true when the deletion then fails; index is
    // written only once the item is gone. A missing key counts as success.
    if (found)
        *found = at.found;
    if (!at.found)
        return 0;
    RC rc = SortcolDeleteAtIndex(collection, at.index);
    if (rc)
        return FAIL(rc);
    if (index)
        *index = at.index;
    return 0;
}

RC SortcolDeleteByValue(Sortcol *collection, const void *value, uint32_t *index, bool *found)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    if (found)
        *found = false;
    // Values have no order, so this is a linear scan by pointer identity. It returns at the first
    // match, leaving later items with the same value.
    for (uint32_t i = 0; i < collection->items.size(); ++i) {
        if (collection->items[i].value != value)
            continue;
        if (found)
            *found = true;
        RC rc = SortcolDeleteAtIndex(collection, i);
        if (rc)
            return FAIL(rc);
        if (index)
            *index = i;
        return 0;
    }
    return 0;
}

RC SortcolQueryByKey(Sortcol *collection, const void *key, void **value, uint32_t *index, bool *found)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    SearchResult at = search(collection, key);
    if (at.found && value)
        *value = collection->items[at.index].value;
    // Written on a miss too, where it is the place SortcolInsertAtIndex needs to keep the order
    // without a second search. value is left untouched on a miss.
    if (index)
        *index = at.index;
    if (found)
        *found = at.found;
    return 0;
}

RC SortcolQueryByIndex(Sortcol *collection, uint32_t index, void **value)
{
    if (!collection || !value)
        return FAIL(RC_INVALID_PARAMETER);
    if (index >= collection->items.size())
        return RC_OUT_OF_RANGE; // walking past the end is how callers find it: no report
    *value = collection->items[index].value;
    return 0;
}

RC SortcolQueryKeyByIndex(Sortcol *collection, uint32_t index, void **key)
{
    if (!collection || !key)
        return FAIL(RC_INVALID_PARAMETER);
    if (index >= collection->items.size())
        return RC_OUT_OF_RANGE;
    *key = collection->items[index].key;
    return 0;
}

RC SortcolQueryCount(Sortcol *collection, uint32_t *count)
{
    if (!collection || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<uint32_t>(collection->items.size());
    return 0;
}

RC SortcolMoveItems(Sortcol *target, Sortcol *source)
{
    // A vector must not be given its own range to insert, hence the refusal of target == source.
    if (!target || !source || target == source)
        return FAIL(RC_INVALID_PARAMETER);
    if (source->items.empty())
        return 0;
    if (source->items.size() > std::numeric_limits<uint32_t>::max() - target->items.size())
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        target->items.insert(target->items.end(), source->items.begin(), source->items.end());
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // Cleared only after the copy succeeded, so a failed move leaves source owning its items. From
    // here target's callbacks release them.
    source->items.clear();
    return 0;
}

RC SortcolDestroyItem(Sortcol *collection, void *key, void *value)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    // Nothing is looked up or removed: the pair need not be in the collection, which only lends
    // its callbacks.
    return releaseItem(collection, Item{key, value});
}

int ByteArrayComparePositions(const void *a, const void *b)
{
    const uint64_t pa = *static_cast<const uint64_t *>(a);
    const uint64_t pb = *static_cast<const uint64_t *>(b);
    // Compared rather than subtracted, since a 64-bit difference need not fit an int: 4294967296 -
    // 0 would typically narrow to 0 and look equal.
    return pa < pb ? -1 : (pa > pb ? 1 : 0);
}
