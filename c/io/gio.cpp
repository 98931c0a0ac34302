/*
 * Forwards stream calls through a table of back-end operations kept in a counted handle. The
 * caller creates a handle, which builds the back end's data, opens it, reads, writes and seeks,
 * and drops its reference; the last drop closes and frees. This layer checks arguments and keeps
 * the opened flag, while position and contents live in the back end. Size queries and range copies
 * are built from the same seek, tell, read and write calls, so they work over any table.
 */
#include "gio.h"

#include "giofile.h"
#include "giomem.h"
#include "mem.h"
#include "qorstring.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

// Only the count is atomic. The opened flag and the back end's position have no lock here, so
// threads sharing a stream must take turns themselves.
struct _Gio {
    // Atomic like every shared handle's count: streams go with results and
    // byte storages to the mapping thread.
    std::atomic<int32_t> refCount;
    // Kept as a pointer, not copied, so the table must outlive the stream. Its address also tells
    // which back end this is (GioSetMemoryData).
    const GioOps *ops;
    void *data;
    bool opened;
};

namespace {

// GioCopyRange moves data in blocks of this size, so a copy of any length
// needs a bounded buffer.
constexpr uint64_t COPY_BLOCK = 52428800;

} // namespace

// The new stream starts with one reference, the caller's. On failure the output is not touched.
RC GioCreate(Gio **stream, const GioOps *ops)
{
    if (!stream || !ops || !ops->create || !ops->destroy || !ops->open || !ops->close || !ops->read || !ops->write ||
        !ops->seek || !ops->tell)
        return FAIL(RC_INVALID_PARAMETER);
    Gio *gio = new (std::nothrow) Gio{1, ops, nullptr, false};
    if (!gio)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = ops->create(&gio->data);
    if (rc) {
        REPORT_RC(rc);
        // The back end made nothing we could release.
        delete gio;
        return rc;
    }
    *stream = gio;
    return 0;
}

RC GioCreateFile(Gio **stream)
{
    RC rc = GioCreate(stream, &GioFileOps);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioCreateMemory(Gio **stream)
{
    RC rc = GioCreate(stream, &GioMemOps);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioCreateReference(Gio **out, Gio *stream)
{
    if (!out || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    // Relaxed order is enough: the caller already holds a reference, so the stream cannot be freed
    // meanwhile.
    stream->refCount.fetch_add(1, std::memory_order_relaxed);
    *out = stream;
    return 0;
}

RC GioDestroy(Gio *stream)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub gives the count before the drop: 2 means another holder remains and nothing more
    // happens, 1 means this was the last. A count already at 0 belongs to a destroy that failed
    // midway; calling again skips the drop and goes on with the release.
    if (stream->refCount.load(std::memory_order_relaxed) > 0 &&
        stream->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return 0;
    if (stream->opened) {
        // GioClose clears the opened flag even when it fails, so a repeated destroy passes this
        // step and reaches the back end's destroy.
        RC rc = GioClose(stream);
        if (rc) {
            REPORT_DESTROY("Gio", "GioClose");
            return rc;
        }
    }
    if (stream->data) {
        RC rc = stream->ops->destroy(stream->data);
        if (rc) {
            REPORT_DESTROY("Gio", "GioOps.destroy");
            return rc;
        }
        stream->data = nullptr;
    }
    delete stream;
    return 0;
}

RC GioQueryBackendData(Gio *stream, void **data)
{
    if (!stream || !data)
        return FAIL(RC_INVALID_PARAMETER);
    *data = stream->data;
    return 0;
}

RC GioQueryOps(Gio *stream, const GioOps **ops)
{
    if (!stream || !ops)
        return FAIL(RC_INVALID_PARAMETER);
    *ops = stream->ops;
    return 0;
}

RC GioQueryIsOpen(Gio *stream, bool *opened)
{
    if (!stream || !opened)
        return FAIL(RC_INVALID_PARAMETER);
    *opened = stream->opened;
    return 0;
}

RC GioOpen(Gio *stream, uint32_t mode, HSTRING path)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    // A second open would leak the first file; GioReopen changes the mode.
    if (stream->opened)
        return FAIL(RC_INVALID_CONTEXT);
    // The flag is set only after the back end succeeded, so a failed open may be tried again on
    // the same stream.
    RC rc = stream->ops->open(stream->data, mode, path);
    if (rc)
        return FAIL(rc);
    stream->opened = true;
    return 0;
}

RC GioOpenFile(Gio *stream, uint32_t mode, const char *path)
{
    if (!stream || !path)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRING text = nullptr;
    RC rc = StringCreateFromUtf8String(&text, nullptr, path);
    if (rc)
        return FAIL(rc);
    rc = GioOpen(stream, mode, text);
    if (rc)
        REPORT_RC(rc);
    // The text is needed only during the open and is released on both outcomes. When both calls
    // fail, the open's code is the one returned.
    RC drop = StringDestroy(text);
    if (drop) {
        REPORT_DESTROY("HSTRING", "StringDestroy");
        if (!rc)
            rc = drop;
    }
    return rc;
}

RC GioReopen(Gio *stream, uint32_t mode)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    if (!stream->ops->reopen)
        return FAIL(RC_NOT_IMPLEMENTED);
    if (!stream->opened)
        return FAIL(RC_INVALID_CONTEXT);
    RC rc = stream->ops->reopen(stream->data, mode);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioClose(Gio *stream)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    if (!stream->opened)
        return 0;
    // A failed close has released the file all the same (the data may be
    // lost, which the code says): the stream is closed either way.
    RC rc = stream->data ? stream->ops->close(stream->data) : 0;
    stream->opened = false;
    if (rc)
        return FAIL(rc);
    return 0;
}

// The opened flag is not checked here; the back end answers for a stream that is not open (the
// file one with RC_INVALID_CONTEXT).
RC GioRead(Gio *stream, void *buffer, uint64_t size, uint64_t *bytesRead)
{
    if (!stream || (!buffer && size))
        return FAIL(RC_INVALID_PARAMETER);
    if (size == 0) {
        if (bytesRead)
            *bytesRead = 0;
        return 0;
    }
    RC rc = stream->ops->read(stream->data, buffer, size, bytesRead);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioWrite(Gio *stream, const void *bytes, uint64_t size)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    // Tested before the bytes pointer, so a null pointer with size 0 is a success.
    if (size == 0)
        return 0;
    if (!bytes)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = stream->ops->write(stream->data, bytes, size);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioWriteString(Gio *stream, const char *text)
{
    if (!stream || !text)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = GioWrite(stream, text, std::strlen(text));
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioFlush(Gio *stream)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    // A back end without flush counts as having nothing to flush, unlike a missing reopen, which
    // fails.
    if (!stream->ops->flush)
        return 0;
    RC rc = stream->ops->flush(stream->data);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioSeek(Gio *stream, FILEPOS position, int origin)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = stream->ops->seek(stream->data, position, origin);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioTell(Gio *stream, FILEPOS *position)
{
    if (!stream || !position)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = stream->ops->tell(stream->data, position);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Measures by seeking to the end and back, so the back end's position moves during the call. The
// output is set only once the old position is restored.
RC GioQuerySize(Gio *stream, FILEPOS *size)
{
    if (!stream || !size)
        return FAIL(RC_INVALID_PARAMETER);
    FILEPOS here = 0, end = 0;
    RC rc = GioTell(stream, &here);
    if (!rc)
        rc = GioSeek(stream, 0, GIO_SEEK_END);
    if (!rc)
        rc = GioTell(stream, &end);
    if (!rc)
        rc = GioSeek(stream, here, GIO_SEEK_SET);
    if (rc)
        return FAIL(rc);
    *size = end;
    return 0;
}

RC GioCopyRange(Gio *destination, FILEPOS start, FILEPOS size, Gio *source)
{
    if (!destination || !source)
        return FAIL(RC_INVALID_PARAMETER);
    // Must come before the casts to unsigned below, where a negative size would become a huge one.
    if (size <= 0)
        return 0;
    if (start < 0)
        return FAIL(RC_INVALID_PARAMETER);
    // The buffer is no larger than the copy needs. A size of 120000000 goes in blocks of 52428800,
    // 52428800 and 15142400 bytes, all through the one buffer.
    const uint64_t blockSize = std::min<uint64_t>(static_cast<uint64_t>(size), COPY_BLOCK);
    void *buffer = MemAlloc(blockSize);
    if (!buffer)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = GioSeek(source, start, GIO_SEEK_SET);
    uint64_t remaining = static_cast<uint64_t>(size);
    while (!rc && remaining) {
        const uint64_t ask = std::min(remaining, blockSize);
        uint64_t got = 0;
        rc = GioRead(source, buffer, ask, &got);
        if (rc)
            break;
        // A back end claiming more than was asked would make the write run past the buffer and
        // wrap the unsigned remaining count.
        if (got > ask) {
            rc = RC_INCONSISTENT_STATE;
            break;
        }
        if (got) {
            rc = GioWrite(destination, buffer, got);
            if (rc)
                break;
        }
        remaining -= got;
        // A short read is taken as the end of the source, not as a reason to ask again, so a back
        // end must fill the whole request when it can.
        if (got < ask)
            rc = RC_FILE_READ;
    }
    MemFree(buffer);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GioSetMemoryData(Gio *stream, const void *bytes, uint64_t size)
{
    if (!stream || (!bytes && size))
        return FAIL(RC_INVALID_PARAMETER);
    // GioMemSetData takes the data as the memory back end's own type; another back end's data must
    // not reach it.
    if (stream->ops != &GioMemOps)
        return FAIL(RC_WRONG_CONTEXT);
    RC rc = GioMemSetData(stream->data, bytes, size);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}
