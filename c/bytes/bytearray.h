// Byte storages, byte arrays (piece tables over storages), their edit
// brackets and change listeners, and byte views (cached read windows with
// find).  A file is never read whole: pieces name ranges of storages, and a
// view reads only the ranges asked for.
#ifndef TRELLAN_BYTEARRAY_H
#define TRELLAN_BYTEARRAY_H

#include "array.h"
#include "qortypes.h"

#include <cstdint>

struct _Gio;
typedef struct _Gio Gio;
struct _Log;
typedef struct _Log Log;
struct _Semaphore;
typedef struct _Semaphore Semaphore;

struct _ByteStorage;
typedef struct _ByteStorage ByteStorage;
struct _ByteArray;
typedef struct _ByteArray ByteArray;
typedef struct _ByteArray _BYTEARRAY;
struct _ByteView;
typedef struct _ByteView ByteView;

// ---------------------------------------------------------------- storages

typedef enum _BYTE_STORAGE_TYPE {
    BYTE_STORAGE_MEMORY = 0,
    BYTE_STORAGE_FILE = 2,
} BYTE_STORAGE_TYPE;

// The operations of one storage kind.  access is null for file storages.
// copyRange appends the range's bytes to the buffer; writeRange writes them
// at the stream's position.  The callers hold the storage's lock around
// queryLength, copyRange and writeRange.
typedef struct _ByteStorageOps {
    RC (*destroy)(void *data);
    RC (*queryLength)(void *data, uint64_t *length);
    RC (*access)(void *data, const BYTEARRAYRANGE *range, const uint8_t **pointer);
    RC (*copyRange)(void *data, const BYTEARRAYRANGE *range, GROW_ARRAY64 *buffer);
    RC (*writeRange)(void *data, const BYTEARRAYRANGE *range, Gio *stream);
} ByteStorageOps;

// takeOver: the storage keeps the caller's block (from MemAlloc) and frees it
// with MemFree; otherwise it copies the length bytes.
RC ByteStorageCreateFromMemory(ByteStorage **storage, const void *bytes, uint64_t length, bool takeOver);
// Takes its own reference on the stream, which must be open for reading.
RC ByteStorageCreateFromFile(ByteStorage **storage, Gio *stream);
RC ByteStorageCreateReference(ByteStorage **out, ByteStorage *storage);
RC ByteStorageDestroy(ByteStorage *storage);
// Under the storage's lock.
RC ByteStorageQueryLength(ByteStorage *storage, uint64_t *length);
RC ByteStorageQueryType(ByteStorage *storage, BYTE_STORAGE_TYPE *type);
// The lock serialising reads of the storage's bytes (binary semaphore).
RC ByteStorageLock(ByteStorage *storage);
RC ByteStorageUnlock(ByteStorage *storage);

// --------------------------------------------------------------- listeners

typedef enum _BYTEARRAY_CHANGE {
    BYTEARRAY_CHANGE_NONE = 0,
    BYTEARRAY_CHANGE_NUMBER = 1,
    BYTEARRAY_CHANGE_STRING = 2,
    BYTEARRAY_CHANGE_INSERT_TEXT = 3,
    BYTEARRAY_CHANGE_OVERWRITE_TEXT = 4,
    BYTEARRAY_CHANGE_INSERT_BYTE = 5,
    BYTEARRAY_CHANGE_REPLACE_BYTE = 6,
    BYTEARRAY_CHANGE_FILL_RANGE = 7,
    BYTEARRAY_CHANGE_DELETE = 8,
    BYTEARRAY_CHANGE_CUT = 9,
    BYTEARRAY_CHANGE_PASTE = 10,
} BYTEARRAY_CHANGE;

typedef enum _BYTEARRAY_OPERATION {
    BYTEARRAY_OPERATION_NONE = 0,
    BYTEARRAY_OPERATION_BRACKET = 1,
    BYTEARRAY_OPERATION_INSERT = 2,
    BYTEARRAY_OPERATION_DELETE = 3,
} BYTEARRAY_OPERATION;

// Called before (before = true) and after every change.  A failure of a
// before call stops the edit.  range may be null for a bracket started
// without one.
typedef RC (*FNBYTEARRAYCHANGE)(ByteArray *array, void *context, bool before, BYTEARRAY_CHANGE change,
                                BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);

RC ByteArrayAddChangeCallback(ByteArray *array, FNBYTEARRAYCHANGE callback, void *context);
// Removes the first listener with this callback and context.
RC ByteArrayRemoveChangeCallback(ByteArray *array, FNBYTEARRAYCHANGE callback, void *context);
RC ByteArrayEnableChangeCallbacks(ByteArray *array, bool on);
// Brackets do not nest: a second start replaces the first.  A null range
// stands for the whole array at the start.
RC ByteArrayStartEditing(ByteArray *array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE *range);
RC ByteArrayEndEditing(ByteArray *array);
// A stack of bit positions (nested mappings of referenced grammars).
RC ByteArrayPushStartPosition(ByteArray *array, BYTEARRAYPOS position);
RC ByteArrayPopStartPosition(ByteArray *array);
RC ByteArrayQueryStartPosition(ByteArray *array, BYTEARRAYPOS *position);

// ------------------------------------------------------------------ arrays

RC ByteArrayCreate(ByteArray **array);
RC ByteArrayCreateReference(ByteArray **out, ByteArray *array);
RC ByteArrayDestroy(ByteArray *array);
RC ByteArrayQueryLength(ByteArray *array, BYTEARRAYLENGTH *length);
// Raised by every change of the content; views compare it with their cache.
RC ByteArrayQueryChangeCounter(ByteArray *array, uint64_t *counter);
// The bytes of a storage changed under the array (another program wrote its
// file): raises the counter, so that every view reads them again.
RC ByteArrayNoteStorageChanged(ByteArray *array);
RC ByteArraySetLog(ByteArray *array, Log *log);
// Without a new reference.
RC ByteArrayQueryLog(ByteArray *array, Log **log);
// Removes every piece; nothing is announced.
RC ByteArrayEmpty(ByteArray *array);

// One piece of the table, as ByteArrayQueryPiece hands it out.
typedef struct _BYTEPIECE_INFO {
    BYTEARRAYPOS position;
    uint64_t offset;
    uint64_t length;
    ByteStorage *storage; // no new reference
    BYTE_STORAGE_TYPE storageType;
} BYTEPIECE_INFO;

RC ByteArrayQueryPieceCount(ByteArray *array, uint64_t *count);
RC ByteArrayQueryPiece(ByteArray *array, uint64_t index, BYTEPIECE_INFO *piece);

RC ByteArrayAppend(ByteArray *array, ByteStorage *storage);
RC ByteArrayInsert(ByteArray *array, BYTEARRAYPOS position, ByteStorage *storage);
// Inserts the storage range (offset, length) of a storage.
RC ByteArrayInsertStorageRange(ByteArray *array, BYTEARRAYPOS position, ByteStorage *storage,
                               const BYTEARRAYRANGE *storageRange);
RC ByteArrayInsertBytes(ByteArray *array, BYTEARRAYPOS position, const void *bytes, uint64_t count);
RC ByteArrayInsertByteArray(ByteArray *array, BYTEARRAYPOS position, ByteArray *other);
RC ByteArrayDeleteRange(ByteArray *array, const BYTEARRAYRANGE *range);
// The pattern must hold at least one byte.
RC ByteArrayFillRange(ByteArray *array, const BYTEARRAYRANGE *range, const void *pattern, uint64_t patternLength);
// Appends the parts of source's pieces that cover the range (no byte copied).
RC ByteArrayAppendRange(ByteArray *destination, const BYTEARRAYRANGE *range, ByteArray *source);
RC ByteArrayCreateFromRange(ByteArray **array, const BYTEARRAYRANGE *range, ByteArray *source);
// Puts into the array, in one edit of that kind, the stretch in which
// changed differs from it: changed was made from the array's whole range
// (sharing its pieces, which edits replace and never change in place) and
// edited since, while the array was not.
RC ByteArrayTakeChanges(ByteArray *array, ByteArray *changed, BYTEARRAY_CHANGE change);
// Overwrites the range with the buffer's first range-length bytes.
RC ByteArrayWrite(ByteArray *array, const BYTEARRAYRANGE *range, const GROW_ARRAY64 *buffer);
// bitRange counts bits; the buffer holds the bits right-aligned.
RC ByteArrayWriteBits(ByteArray *array, const BYTEARRAYRANGE *bitRange, const GROW_ARRAY64 *buffer);
RC ByteArrayWriteSignedInt(ByteArray *array, const BYTEARRAYRANGE *bitRange, int64_t value, ENDIAN_TYPE order);
RC ByteArrayWriteUnsignedInt(ByteArray *array, const BYTEARRAYRANGE *bitRange, uint64_t value, ENDIAN_TYPE order);

// Writes the whole content at the stream's position.
RC ByteArrayWriteToGio(ByteArray *array, Gio *stream);

int ByteArrayComparePiecePositions(const void *a, const void *b);

// ------------------------------------------------------------------- views

typedef RC (*FNFINDPROGRESS)(void *context, double percent, bool *cancel);

typedef struct _FIND_PARAMS {
    FIND_TYPE type;
    BYTEARRAYPOS start;
    BYTEARRAYLENGTH length;
    FNFINDPROGRESS progress;
    void *progressContext;
    // Types text, number and mask: the bytes searched for (element size 1).
    GROW_ARRAY64 pattern;
    // Type strings: which byte values count as characters, the length of
    // string searched for, and whether longer strings count too.
    bool characterTable[256];
    uint64_t minimumLength;
    bool atLeast;
} FIND_PARAMS;

// Sets the record up empty (type 0, no pattern); FindParamsRelease frees the
// pattern.
RC FindParamsInit(FIND_PARAMS *params);
RC FindParamsRelease(FIND_PARAMS *params);

// Searches and copies to streams work in windows of this size (at most
// 100 MiB): a few MiB keep the window in the processor's caches and the
// view's memory small, while a read of that size costs next to nothing.
constexpr uint64_t BYTEVIEW_DEFAULT_WINDOW = 4194304;
constexpr uint64_t BYTEVIEW_MAXIMUM_WINDOW = 104857600;
// A cache refill reads at least this much (clipped to the array's end).
constexpr uint64_t BYTEVIEW_DEFAULT_READ_AHEAD = 1048576;

RC ByteViewCreate(ByteView **view, ByteArray *array);
RC ByteViewCreateReference(ByteView **out, ByteView *view);
RC ByteViewDestroy(ByteView *view);
// Without a new reference.
RC ByteViewQueryByteArray(ByteView *view, ByteArray **array);
RC ByteViewQueryLength(ByteView *view, BYTEARRAYLENGTH *length);
// The bytes that the last read of a view found in one piece: a memory piece
// or the cached part of a file piece.  A view record begins with it, so
// that reads inside it are served inline, without a call; it holds only
// while the array's change counter stands at stamp.  Nobody else uses it.
typedef struct _BYTEVIEW_WINDOW {
    const uint8_t *bytes; // null: no window
    BYTEARRAYPOS pos;
    uint64_t len;
    uint64_t stamp;
    const uint64_t *counter;
} BYTEVIEW_WINDOW;

RC ByteViewAccessUncached(ByteView *view, const BYTEARRAYRANGE *range, const uint8_t **pointer);

// The pointer stays valid until the next read through this view or the next
// change of the array; a pointer into a memory storage stays valid while the
// storage lives.
inline RC ByteViewAccess(ByteView *view, const BYTEARRAYRANGE *range, const uint8_t **pointer)
{
    const BYTEVIEW_WINDOW *window = reinterpret_cast<const BYTEVIEW_WINDOW *>(view);
    if (view && range && pointer && window->bytes && *window->counter == window->stamp && range->len &&
        range->pos >= window->pos) {
        const uint64_t offset = range->pos - window->pos;
        if (offset < window->len && range->len <= window->len - offset) {
            *pointer = window->bytes + offset;
            return 0;
        }
    }
    return ByteViewAccessUncached(view, range, pointer);
}
// alignment BYTEVIEW_ALIGN_START: the bits start at the most significant bit
// of the first byte; BYTEVIEW_ALIGN_END: they end at the least significant
// bit of the last byte.
enum { BYTEVIEW_ALIGN_START = 2, BYTEVIEW_ALIGN_END = 3 };
RC ByteViewAccessBits(ByteView *view, const BYTEARRAYRANGE *bitRange, int alignment, const uint8_t **pointer,
                      uint64_t *byteCount);
// Replaces the buffer's content with the range's bytes.
RC ByteViewReadRange(ByteView *view, const BYTEARRAYRANGE *range, GROW_ARRAY64 *buffer);
// range null: the whole array.  A cancel from the progress callback gives RC_CANCELED.
RC ByteViewCopyToGio(ByteView *view, const BYTEARRAYRANGE *range, Gio *stream, FNFINDPROGRESS progress, void *context);
// found tells whether hit holds the first hit from params->start on.
RC ByteViewFind(ByteView *view, const FIND_PARAMS *params, BYTEARRAYRANGE *hit, bool *found);

// Window of searches and copies (1 byte to BYTEVIEW_MAXIMUM_WINDOW; tests
// lower it), and the least size of a cache refill.
RC ByteViewSetWindowSize(ByteView *view, uint64_t bytes);
RC ByteViewSetReadAhead(ByteView *view, uint64_t bytes);

#endif
