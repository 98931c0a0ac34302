/*
 * Keeps a stream's bytes in a growable array and moves a read position over them. Writes go to the
 * end of the array wherever the position stands, so the position steers reads alone. Open sets the
 * access flags that reads and writes check, and close does nothing, so the bytes outlive a close
 * and can be read after a reopen. Preloading bytes needs no open first.
 */
#include "giomem.h"

#include "array.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

struct MemData {
    // Items are one byte each, so its count is the stream's length in bytes.
    GROW_ARRAY64 buffer;
    // May stand past the end after a seek; reads there return nothing.
    uint64_t position;
    bool canWrite;
    bool canRead;
};

MemData *mem(void *data) { return static_cast<MemData *>(data); }

} // namespace

const GioOps GioMemOps = {
    GioMemCreate, GioMemDestroy, GioMemOpen, GioMemReopen, GioMemClose,
    GioMemRead,   GioMemWrite,   nullptr,    GioMemSeek,   GioMemTell,
};

RC GioMemCreate(void **data)
{
    if (!data)
        return FAIL(RC_INVALID_PARAMETER);
    MemData *m = new (std::nothrow) MemData{};
    if (!m)
        return FAIL(RC_OUT_OF_MEMORY);
    GrowArrayInit(&m->buffer, 1, nullptr);
    *data = m;
    return 0;
}

RC GioMemDestroy(void *data)
{
    MemData *m = mem(data);
    if (!m)
        return 0;
    GrowArrayEmpty(&m->buffer);
    delete m;
    return 0;
}

RC GioMemOpen(void *data, uint32_t mode, HSTRING)
{
    MemData *m = mem(data);
    if (!m)
        return FAIL(RC_INVALID_CONTEXT);
    m->canRead = (mode & GIO_MODE_READ) != 0;
    m->canWrite = (mode & GIO_MODE_WRITE) != 0;
    // Append wins over truncate: with both flags the old bytes stay.
    if (mode & GIO_MODE_APPEND) {
        m->position = m->buffer.count;
    } else {
        m->position = 0;
        // The block stays allocated for the next writes.
        if (mode & GIO_MODE_TRUNCATE)
            m->buffer.count = 0;
    }
    return 0;
}

RC GioMemReopen(void *data, uint32_t mode) { return GioMemOpen(data, mode, nullptr); }

RC GioMemClose(void *) { return 0; }

RC GioMemRead(void *data, void *buffer, uint64_t size, uint64_t *bytesRead)
{
    MemData *m = mem(data);
    if (!m || !m->canRead)
        return FAIL(RC_INVALID_CONTEXT);
    // With 10 bytes, position 8 and size 5, n is 2 and the position becomes 10. The test comes
    // first because the subtraction is unsigned and would wrap past the end. Reading at the end
    // succeeds with 0 bytes.
    uint64_t n = 0;
    if (m->position < m->buffer.count)
        n = std::min(size, m->buffer.count - m->position);
    if (n)
        std::memcpy(buffer, static_cast<const uint8_t *>(m->buffer.items) + m->position, n);
    m->position += n;
    if (bytesRead)
        *bytesRead = n;
    return 0;
}

RC GioMemWrite(void *data, const void *bytes, uint64_t size)
{
    MemData *m = mem(data);
    if (!m || !m->canWrite)
        return FAIL(RC_INVALID_CONTEXT);
    RC rc = GrowArrayAppend(&m->buffer, bytes, size);
    if (rc)
        return FAIL(rc);
    return 0;
}

RC GioMemSeek(void *data, FILEPOS position, int origin)
{
    MemData *m = mem(data);
    if (!m)
        return FAIL(RC_INVALID_CONTEXT);
    int64_t base;
    switch (origin) {
    case GIO_SEEK_SET:
        base = 0;
        break;
    case GIO_SEEK_CUR:
        base = static_cast<int64_t>(m->position);
        break;
    case GIO_SEEK_END:
        base = static_cast<int64_t>(m->buffer.count);
        break;
    default:
        return 0;
    }
    // A position before the start would wrap to a huge one.
    if ((position < 0 && base < -position) || (position > 0 && base > INT64_MAX - position))
        return FAIL(RC_FILE_SEEK);
    m->position = static_cast<uint64_t>(base + position);
    return 0;
}

RC GioMemTell(void *data, FILEPOS *position)
{
    MemData *m = mem(data);
    if (!m || !position)
        return FAIL(RC_INVALID_CONTEXT);
    *position = static_cast<FILEPOS>(m->position);
    return 0;
}

// Adds to what the buffer already holds, needs no write access and leaves the position alone, so a
// new stream reads from the first byte.
RC GioMemSetData(void *data, const void *bytes, uint64_t size)
{
    MemData *m = mem(data);
    if (!m)
        return FAIL(RC_INVALID_CONTEXT);
    RC rc = GrowArrayAppend(&m->buffer, bytes, size);
    if (rc)
        return FAIL(rc);
    m->canRead = true;
    return 0;
}
