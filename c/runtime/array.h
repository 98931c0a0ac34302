// GROW_ARRAY: the growable array embedded in most core records.  Its fields
// are public on purpose: owners read count and items directly.
#ifndef TRELLAN_ARRAY_H
#define TRELLAN_ARRAY_H

#include "qortypes.h"

#include <cstddef>
#include <cstdint>

enum { GROW_ARRAY_STEP = 256 };

// Arrays of records count in 32 bits.
typedef struct _GROW_ARRAY {
    uint32_t count;
    uint32_t capacity;
    uint32_t elementSize;
    uint32_t growStep;
    void *items;
    // For arrays of pointers: called with each stored pointer that is removed
    // or emptied.  Null for arrays of plain records.
    FNDESTROY release;
} GROW_ARRAY;

// Byte buffers of streams, storages and views count in 64 bits.
typedef struct _GROW_ARRAY64 {
    uint64_t count;
    uint64_t capacity;
    uint32_t elementSize;
    uint32_t growStep;
    void *items;
    FNDESTROY release;
} GROW_ARRAY64;

#define GROW_ARRAY_INITIALIZER(elementSize)                                                                            \
    {                                                                                                                  \
        0, 0, (elementSize), GROW_ARRAY_STEP, nullptr, nullptr                                                         \
    }

// Typed access to item i (no bounds check: callers check against count).
#define GROW_ARRAY_ITEM(array, type, i) (static_cast<type *>((array)->items)[(i)])

// Sets an empty array up; owns nothing yet.
void GrowArrayInit(GROW_ARRAY *array, uint32_t elementSize, FNDESTROY release);
void GrowArrayInit(GROW_ARRAY64 *array, uint32_t elementSize, FNDESTROY release);

// Makes room for n more items at the end, zero-filled, and counts them;
// *room (may be null) points at the first new item.  Out of memory: RC_OUT_OF_MEMORY, the
// array unchanged.  n = 0 does nothing.
RC GrowArrayAdd(GROW_ARRAY *array, uint32_t n, void **room);
RC GrowArrayAdd(GROW_ARRAY64 *array, uint64_t n, void **room);

// Appends n items copied from items (null: zero-filled).
RC GrowArrayAppend(GROW_ARRAY *array, const void *items, uint32_t n);
RC GrowArrayAppend(GROW_ARRAY64 *array, const void *items, uint64_t n);

// Inserts n items (copied, or zero-filled when items is null) before index
// (0..count), moving the later items up.  An index past the count: RC_OUT_OF_RANGE.
RC GrowArrayInsert(GROW_ARRAY *array, uint32_t index, const void *items, uint32_t n);
RC GrowArrayInsert(GROW_ARRAY64 *array, uint64_t index, const void *items, uint64_t n);

// Makes sure the block holds at least capacity items without changing the
// count (for buffers that are filled in place).
RC GrowArrayReserve(GROW_ARRAY *array, uint32_t capacity);
RC GrowArrayReserve(GROW_ARRAY64 *array, uint64_t capacity);

// Sets the count; growing zero-fills the new items, shrinking releases the
// dropped ones.  The block never shrinks.
RC GrowArraySetCount(GROW_ARRAY *array, uint32_t count);
RC GrowArraySetCount(GROW_ARRAY64 *array, uint64_t count);

// Removes n items at index, releasing each, and moves the later items down.
// A range outside the items: RC_OUT_OF_RANGE.  A failing release is returned after all n
// were removed.
RC GrowArrayRemove(GROW_ARRAY *array, uint32_t index, uint32_t n);
RC GrowArrayRemove(GROW_ARRAY64 *array, uint64_t index, uint64_t n);

// Releases every item, frees the block; count and capacity become 0.  The
// first failing release is returned; the rest are still released.
RC GrowArrayEmpty(GROW_ARRAY *array);
RC GrowArrayEmpty(GROW_ARRAY64 *array);

#endif
