// Sortcol: an array of key/value pairs kept in key order by a comparison
// callback, searched by binary search, with release callbacks.
#ifndef TRELLAN_SORTCOL_H
#define TRELLAN_SORTCOL_H

#include "qortypes.h"

#include <cstdint>

struct _Sortcol;
typedef struct _Sortcol Sortcol;
typedef Sortcol *HSORTCOL;

RC SortcolCreate(Sortcol **collection, FNCOMPARE compare, FNDESTROY keyRelease, FNDESTROY valueRelease);
RC SortcolCreateReference(Sortcol **out, Sortcol *collection);
// At the last reference releases every item (key, then value) and frees it.
// A failing release empties the collection, is returned and keeps the record.
RC SortcolDestroy(Sortcol *collection);
// Releases the items in order; the first failing release stops the releasing
// (the rest are dropped without callbacks).  The count becomes 0.
RC SortcolEmpty(Sortcol *collection);

// Puts the pair at its sorted place; an equal key's item is released and
// replaced in place.  index (may be null) tells where the item now is.
RC SortcolInsert(Sortcol *collection, void *key, void *value, uint32_t *index);
// No comparison: the caller keeps the order.
RC SortcolInsertAtIndex(Sortcol *collection, uint32_t index, void *key, void *value);
RC SortcolAppend(Sortcol *collection, void *key, void *value);

RC SortcolDeleteAtIndex(Sortcol *collection, uint32_t index);
// Releases the count items from index on, in order, and removes them all at
// once.  A failing release is returned; the items before it are gone, it and
// those after it stay.
RC SortcolDeleteRange(Sortcol *collection, uint32_t index, uint32_t count);
RC SortcolDeleteByKey(Sortcol *collection, const void *key, uint32_t *index, bool *found);
// The first item, in order, whose value is this pointer.
RC SortcolDeleteByValue(Sortcol *collection, const void *value, uint32_t *index, bool *found);

// Found: the equal item's value and index; not found: the insertion index.
RC SortcolQueryByKey(Sortcol *collection, const void *key, void **value, uint32_t *index, bool *found);
RC SortcolQueryByIndex(Sortcol *collection, uint32_t index, void **value);
// The key of item index (for walking a collection in order).
RC SortcolQueryKeyByIndex(Sortcol *collection, uint32_t index, void **key);
RC SortcolQueryCount(Sortcol *collection, uint32_t *count);

// Appends every item of source behind target's, unsorted, without callbacks;
// source is left empty.
RC SortcolMoveItems(Sortcol *target, Sortcol *source);

// The release callbacks of one item: key, then value; the first failure.
RC SortcolDestroyItem(Sortcol *collection, void *key, void *value);

// Key comparison over two 64-bit unsigned positions given by address.
int ByteArrayComparePositions(const void *a, const void *b);

#endif
