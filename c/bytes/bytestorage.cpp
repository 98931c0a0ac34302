// Byte storages: immutable blocks of bytes in memory or in an open file that
// the pieces of byte arrays point into.
#include "bytearray.h"

#include "filereaders.h"
#include "gio.h"
#include "giofile.h"
#include "mem.h"
#include "sem.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>

// The record behind each storage: data is opaque here and only the functions in ops know its type,
// a GROW_ARRAY64 for memory or a Gio for a file. The ops pointer also tells freeStorage how the
// record was allocated.
struct _ByteStorage {
    std::atomic<int32_t> refCount;
    void *data;
    const ByteStorageOps *ops;
    Semaphore *lock;
    BYTE_STORAGE_TYPE type;
    // The file read, listed among the files this process reads (FileReaders).
    bool listed;
    // Meaningful only while listed is true; ByteStorageDestroy needs the same pair to take the
    // file off the list again.
    uint64_t device;
    uint64_t inode;
};

namespace {

// Compares by subtraction because pos + len could wrap around. With size 10, pos 8 and len 3, 8 >
// 10 - 3 holds and the range is refused; an empty range at pos 10 passes.
bool rangeWithin(const BYTEARRAYRANGE *range, uint64_t size)
{
    return !(range->len > size || range->pos > size - range->len);
}

// ---- memory

GROW_ARRAY64 *memBuffer(void *data) { return static_cast<GROW_ARRAY64 *>(data); }

// For taken-over blocks, where ByteStorageCreateFromMemory allocated the buffer header separately
// with new.
RC memDestroy(void *data)
{
    GROW_ARRAY64 *buffer = memBuffer(data);
    GrowArrayEmpty(buffer);
    delete buffer;
    return 0;
}

RC memQueryLength(void *data, uint64_t *length)
{
    *length = memBuffer(data)->count;
    return 0;
}

// Hands out a pointer into the block itself, without copying; it is good only as long as someone
// holds a reference to the storage.
RC memAccess(void *data, const BYTEARRAYRANGE *range, const uint8_t **pointer)
{
    GROW_ARRAY64 *buffer = memBuffer(data);
    if (!rangeWithin(range, buffer->count))
        return RC_OUT_OF_RANGE;
    *pointer = static_cast<const uint8_t *>(buffer->items) + range->pos;
    return 0;
}

RC memCopyRange(void *data, const BYTEARRAYRANGE *range, GROW_ARRAY64 *target)
{
    GROW_ARRAY64 *buffer = memBuffer(data);
    if (!rangeWithin(range, buffer->count))
        return FAIL(RC_OUT_OF_RANGE);
    RC rc = GrowArrayAppend(target, static_cast<const uint8_t *>(buffer->items) + range->pos, range->len);
    if (rc)
        return FAIL(rc);
    return 0;
}

RC memWriteRange(void *data, const BYTEARRAYRANGE *range, Gio *stream)
{
    GROW_ARRAY64 *buffer = memBuffer(data);
    if (!rangeWithin(range, buffer->count))
        return FAIL(RC_OUT_OF_RANGE);
    RC rc = GioWrite(stream, static_cast<const uint8_t *>(buffer->items) + range->pos, range->len);
    if (rc)
        return FAIL(rc);
    return 0;
}

const ByteStorageOps memOps = {memDestroy, memQueryLength, memAccess, memCopyRange, memWriteRange};

// A copy made by the storage lives in the storage's own allocation, after
// the record and the buffer header: one allocation instead of three for each
// insert of a few bytes.  The block goes with the record.
RC inlineDestroy(void *) { return 0; }

// Differs from memOps only in destroy, as the bytes are part of the record's block. Its address
// marks such records for freeStorage, so a storage made in any other way must not use this table.
const ByteStorageOps memInlineOps = {inlineDestroy, memQueryLength, memAccess, memCopyRange, memWriteRange};

// ---- file

Gio *fileStream(void *data) { return static_cast<Gio *>(data); }

RC fileDestroy(void *data)
{
    RC rc = GioDestroy(fileStream(data));
    if (rc)
        return FAIL(rc);
    return 0;
}

// A negative size reported by the stream counts as length 0.
RC fileQueryLength(void *data, uint64_t *length)
{
    FILEPOS size = 0;
    RC rc = GioQuerySize(fileStream(data), &size);
    if (rc)
        return FAIL(rc);
    *length = size < 0 ? 0 : static_cast<uint64_t>(size);
    return 0;
}

// Appends the range behind the bytes already in target. The count is raised only once everything
// has arrived, so a failed read leaves the target's contents as they were, apart from a possibly
// larger capacity.
RC fileCopyRange(void *data, const BYTEARRAYRANGE *range, GROW_ARRAY64 *target)
{
    // The first test keeps the cast to the signed FILEPOS valid, the second keeps count + len from
    // wrapping around in the reserve below.
    if (range->pos > static_cast<uint64_t>(INT64_MAX) || range->len > UINT64_MAX - target->count)
        return FAIL(RC_OUT_OF_RANGE);
    if (range->len == 0)
        return 0;
    RC rc = GrowArrayReserve(target, target->count + range->len);
    if (rc)
        return FAIL(rc);
    Gio *stream = fileStream(data);
    // Taken after the reserve, which may move the items.
    uint8_t *place = static_cast<uint8_t *>(target->items) + target->count;
    uint64_t done = 0;
    // one positioned read where the stream is a plain file
    rc = GioFileReadAt(stream, static_cast<FILEPOS>(range->pos), place, range->len, &done);
    // Streams without positioned reads are read by seek and read, which moves the stream's
    // position; the storage's lock, held by ByteStorageCopyRange, keeps two such copies from
    // mixing.
    if (rc == RC_NOT_IMPLEMENTED) {
        done = 0;
        rc = GioSeek(stream, static_cast<FILEPOS>(range->pos), GIO_SEEK_SET);
        if (rc)
            return FAIL(rc);
        while (done < range->len) {
            uint64_t got = 0;
            rc = GioRead(stream, place + done, range->len - done, &got);
            // An error and the end of the file both just end the loop; the short count is then
            // turned into RC_FILE_READ below.
            if (rc || got == 0)
                break;
            done += got;
        }
    } else if (rc) {
        return FAIL(rc);
    }
    if (done < range->len) {
        // A file that shrank behind our back: the bytes that came would sit
        // at the wrong place in the caller's buffer, so nothing is taken.
        TRACE_ERROR("Error reading '%" PRIu64 "' bytes from file", range->len);
        return FAIL(RC_FILE_READ);
    }
    target->count += done;
    return 0;
}

RC fileWriteRange(void *data, const BYTEARRAYRANGE *range, Gio *stream)
{
    if (range->pos > static_cast<uint64_t>(INT64_MAX) || range->len > static_cast<uint64_t>(INT64_MAX))
        return FAIL(RC_OUT_OF_RANGE);
    RC rc = GioCopyRange(stream, static_cast<FILEPOS>(range->pos), static_cast<FILEPOS>(range->len), fileStream(data));
    if (rc)
        return FAIL(rc);
    return 0;
}

// The null entry is access: a file has no bytes in memory to point at, so
// ByteStorageAccessUnlocked answers RC_NOT_IMPLEMENTED and the bytes have to be copied.
const ByteStorageOps fileOps = {fileDestroy, fileQueryLength, nullptr, fileCopyRange, fileWriteRange};

// Fills every field before creating the lock, the one step that can fail, so that after an error
// freeStorage can already rely on ops. The data is not released here on failure.
RC initStorage(ByteStorage *s, void *data, const ByteStorageOps *ops, BYTE_STORAGE_TYPE type)
{
    s->refCount = 1;
    s->data = data;
    s->ops = ops;
    s->type = type;
    s->lock = nullptr;
    s->listed = false;
    s->device = 0;
    s->inode = 0;
    // One permit of at most one: the semaphore serves as a mutex.
    RC rc = SemaphoreCreate(&s->lock, 1, 1);
    if (rc)
        return FAIL(rc);
    return 0;
}

// On failure the data still belongs to the caller and *storage is left untouched.
RC createStorage(ByteStorage **storage, void *data, const ByteStorageOps *ops, BYTE_STORAGE_TYPE type)
{
    ByteStorage *s = new (std::nothrow) ByteStorage;
    if (!s)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = initStorage(s, data, ops, type);
    if (rc) {
        delete s;
        return FAIL(rc);
    }
    *storage = s;
    return 0;
}

void freeStorage(ByteStorage *s)
{
    // Inline records were built by placement new in a raw block, so they need an explicit
    // destructor call and the matching operator delete; a plain delete would not fit that
    // allocation.
    if (s->ops == &memInlineOps) {
        s->~ByteStorage();
        ::operator delete(s);
    } else {
        delete s;
    }
}

// Lays out one block as record, buffer header, bytes. Both headers are reached by pointer
// arithmetic from the start, so the order here and the size computed for the allocation must
// agree.
RC createCopy(ByteStorage **storage, const void *bytes, uint64_t length)
{
    static_assert(sizeof(ByteStorage) % alignof(GROW_ARRAY64) == 0, "the buffer header follows the record");
    // Keeps the sum of the three sizes below from wrapping around to a small allocation.
    if (length > SIZE_MAX - sizeof(ByteStorage) - sizeof(GROW_ARRAY64))
        return FAIL(RC_OUT_OF_MEMORY);
    void *block = ::operator new(sizeof(ByteStorage) + sizeof(GROW_ARRAY64) + length, std::nothrow);
    if (!block)
        return FAIL(RC_OUT_OF_MEMORY);
    ByteStorage *s = new (block) ByteStorage;
    GROW_ARRAY64 *buffer = new (s + 1) GROW_ARRAY64;
    GrowArrayInit(buffer, 1, nullptr);
    // Items points into the same block, so this buffer must never grow or be emptied like an
    // ordinary one.
    buffer->items = buffer + 1;
    buffer->count = length;
    buffer->capacity = length;
    std::memcpy(buffer->items, bytes, length);
    RC rc = initStorage(s, buffer, &memInlineOps, BYTE_STORAGE_MEMORY);
    if (rc) {
        freeStorage(s);
        return FAIL(rc);
    }
    *storage = s;
    return 0;
}

} // namespace

// With takeOver the storage keeps the caller's block itself and later releases it through
// memDestroy; without it the bytes are copied and the caller's block is free to go. Null bytes are
// refused in both cases, even for length 0.
RC ByteStorageCreateFromMemory(ByteStorage **storage, const void *bytes, uint64_t length, bool takeOver)
{
    if (!storage || !bytes)
        return FAIL(RC_INVALID_PARAMETER);
    if (!takeOver) {
        // A copy of no bytes has no block to hold it and is refused.
        if (length == 0)
            return FAIL(RC_OUT_OF_MEMORY);
        RC rc = createCopy(storage, bytes, length);
        if (rc)
            return FAIL(rc);
        return 0;
    }
    GROW_ARRAY64 *buffer = new (std::nothrow) GROW_ARRAY64;
    if (!buffer)
        return FAIL(RC_OUT_OF_MEMORY);
    GrowArrayInit(buffer, 1, nullptr);
    buffer->items = const_cast<void *>(bytes);
    buffer->count = length;
    buffer->capacity = length;
    RC rc = createStorage(storage, buffer, &memOps, BYTE_STORAGE_MEMORY);
    if (rc) {
        // A taken-over block stays the caller's when the storage could not be made.
        delete buffer;
        return FAIL(rc);
    }
    return 0;
}

RC ByteStorageCreateFromFile(ByteStorage **storage, Gio *stream)
{
    if (!storage || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    // The storage holds a reference of its own, given back by fileDestroy; the caller keeps and
    // releases the one passed in.
    Gio *own = nullptr;
    RC rc = GioCreateReference(&own, stream);
    if (rc)
        return FAIL(rc);
    rc = createStorage(storage, own, &fileOps, BYTE_STORAGE_FILE);
    if (rc) {
        GioDestroy(own);
        return FAIL(rc);
    }
    uint64_t device = 0;
    uint64_t inode = 0;
    // A stream without a file identity is still a valid storage; it is simply not listed. Each add
    // here is matched by one remove in ByteStorageDestroy.
    if (GioFileQueryIdentity(stream, &device, &inode) == 0) {
        FileReaders::add(device, inode);
        (*storage)->listed = true;
        (*storage)->device = device;
        (*storage)->inode = inode;
    }
    return 0;
}

RC ByteStorageCreateReference(ByteStorage **out, ByteStorage *storage)
{
    if (!out || !storage)
        return FAIL(RC_INVALID_PARAMETER);
    // Relaxed order is enough, since the caller already holds a reference and nothing is read on
    // the strength of the new count.
    storage->refCount.fetch_add(1, std::memory_order_relaxed);
    *out = storage;
    return 0;
}

RC ByteStorageDestroy(ByteStorage *storage)
{
    if (!storage)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub returns the count before the subtraction: 2 means another holder remains, 1 means
    // this was the last. The acquire-release order makes the other holders' work visible before
    // the teardown.
    if (storage->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return 0;
    if (storage->listed) {
        FileReaders::remove(storage->device, storage->inode);
        // Each finished step clears its field, so that it is not done a second time should the
        // teardown stop at a later step and be called again.
        storage->listed = false;
    }
    if (storage->data) {
        RC rc = storage->ops->destroy(storage->data);
        if (rc) {
            REPORT_DESTROY("ByteStorage", "ByteStorageOps.destroy");
            return rc;
        }
        storage->data = nullptr;
    }
    if (storage->lock) {
        RC rc = SemaphoreDestroy(storage->lock);
        if (rc) {
            REPORT_DESTROY("ByteStorage", "SemaphoreDestroy");
            return rc;
        }
        storage->lock = nullptr;
    }
    freeStorage(storage);
    return 0;
}

// Not recursive: a thread that already holds the lock would wait forever, so the functions in ops
// must not call the locking operations on their own storage.
RC ByteStorageLock(ByteStorage *storage)
{
    if (!storage)
        return FAIL(RC_INVALID_PARAMETER);
    if (!storage->lock)
        return 0;
    RC rc = SemaphoreWait(storage->lock, SEMAPHORE_WAIT_INFINITE, 0);
    if (rc)
        return FAIL(rc);
    return 0;
}

RC ByteStorageUnlock(ByteStorage *storage)
{
    if (!storage)
        return FAIL(RC_INVALID_PARAMETER);
    if (!storage->lock)
        return 0;
    RC rc = SemaphoreSignal(storage->lock);
    if (rc)
        return FAIL(rc);
    return 0;
}

RC ByteStorageQueryLength(ByteStorage *storage, uint64_t *length)
{
    if (!storage || !length)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = ByteStorageLock(storage);
    if (rc)
        return FAIL(rc);
    rc = storage->ops->queryLength(storage->data, length);
    if (rc)
        REPORT_RC(rc);
    // A failed unlock is only reported; the caller gets the result of the query.
    if (ByteStorageUnlock(storage))
        REPORT_DESTROY("ByteStorage", "ByteStorageUnlock");
    return rc;
}

// Needs no lock, as the type is set once when the storage is made.
RC ByteStorageQueryType(ByteStorage *storage, BYTE_STORAGE_TYPE *type)
{
    if (!storage || !type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = storage->type;
    return 0;
}

// The operations below are the byte array's and the view's way into a
// storage; they live here so that the storage record stays private.
RC ByteStorageAccessUnlocked(ByteStorage *storage, const BYTEARRAYRANGE *range, const uint8_t **pointer)
{
    // Takes no lock and checks no pointers, so callers must pass a valid storage. An error here is
    // an ordinary answer that sends them to ByteStorageCopyRange, hence no FAIL.
    if (!storage->ops->access)
        return RC_NOT_IMPLEMENTED;
    return storage->ops->access(storage->data, range, pointer);
}

RC ByteStorageCopyRange(ByteStorage *storage, const BYTEARRAYRANGE *range, GROW_ARRAY64 *buffer)
{
    RC rc = ByteStorageLock(storage);
    if (rc)
        return FAIL(rc);
    rc = storage->ops->copyRange(storage->data, range, buffer);
    if (rc)
        REPORT_RC(rc);
    RC unlock = ByteStorageUnlock(storage);
    if (unlock) {
        TRACE_ERROR("Error releasing byte storage");
        // The copy's own error comes first; a failed unlock is returned only when the copy went
        // well, in which case the bytes are already in the buffer.
        if (!rc)
            rc = unlock;
    }
    return rc;
}

// The lock covers the source storage for the whole write; the target stream is not guarded by it.
RC ByteStorageWriteRange(ByteStorage *storage, const BYTEARRAYRANGE *range, Gio *stream)
{
    RC rc = ByteStorageLock(storage);
    if (rc)
        return FAIL(rc);
    rc = storage->ops->writeRange(storage->data, range, stream);
    if (rc)
        REPORT_RC(rc);
    if (ByteStorageUnlock(storage))
        REPORT_DESTROY("ByteStorage", "ByteStorageUnlock");
    return rc;
}
