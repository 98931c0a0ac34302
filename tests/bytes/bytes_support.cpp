/*
 * Builds the streams and arrays the byte tests start from, and turns an array back into strings
 * and piece rows that a test can compare. A test makes an array over a file or a string, edits it,
 * then looks at it through Content and Pieces; the caller destroys the array. Counted streams add
 * to one process-wide counter, so its numbers carry over from one stream to the next. Errors are
 * reported with EXPECT, so a helper runs on after a failure and still returns.
 */
#include "bytes_support.h"

#include "giofile.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <sstream>

namespace bytestest {

ReadCounter &Counter()
{
    static ReadCounter counter;
    return counter;
}

// Passes the read on and counts the call even when it fails. got starts at 0, so a back end that
// reports nothing adds no bytes. The caller gets the number only when bytesRead is given.
static RC countingRead(void *data, void *buffer, uint64_t size, uint64_t *bytesRead)
{
    uint64_t got = 0;
    RC rc = GioFileRead(data, buffer, size, &got);
    ++Counter().reads;
    Counter().bytes += got;
    if (bytesRead)
        *bytesRead = got;
    return rc;
}

const GioOps CountingFileOps = {
    GioFileCreate, GioFileDestroy, GioFileOpen,  GioFileReopen, GioFileClose,
    countingRead,  GioFileWrite,   GioFileFlush, GioFileSeek,   GioFileTell,
};

Gio *OpenFile(const std::string &path, bool counted)
{
    Gio *stream = nullptr;
    EXPECT_EQ(counted ? GioCreate(&stream, &CountingFileOps) : GioCreateFile(&stream), 0);
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_READ, path.c_str()), RC_SUCCESS) << path;
    return stream;
}

ByteArray *ArrayOverFile(const std::string &path, bool counted)
{
    Gio *stream = OpenFile(path, counted);
    ByteStorage *storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    // The array is read after both handles are let go, so the storage must hold the stream and the
    // array must hold the storage. The caller is left with one object to destroy.
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    ByteArray *array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    return array;
}

ByteArray *ArrayOverBytes(const std::string &bytes)
{
    ByteArray *array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    return array;
}

std::string Content(ByteArray *array)
{
    BYTEARRAYLENGTH length = 0;
    EXPECT_EQ(ByteArrayQueryLength(array, &length), RC_SUCCESS);
    // An empty array returns before a view or a buffer is made.
    if (length == 0)
        return std::string();
    ByteView *view = nullptr;
    EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    const BYTEARRAYRANGE all = {0, length};
    EXPECT_EQ(ByteViewReadRange(view, &all, &buffer), RC_SUCCESS);
    std::string out(static_cast<const char *>(buffer.items), buffer.count);
    GrowArrayEmpty(&buffer);
    EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    return out;
}

std::vector<PieceRow> Pieces(ByteArray *array)
{
    std::vector<PieceRow> rows;
    uint64_t count = 0;
    EXPECT_EQ(ByteArrayQueryPieceCount(array, &count), RC_SUCCESS);
    for (uint64_t i = 0; i < count; ++i) {
        BYTEPIECE_INFO info;
        EXPECT_EQ(ByteArrayQueryPiece(array, i, &info), RC_SUCCESS);
        rows.push_back(PieceRow{info.position, info.offset, info.length, info.storageType});
    }
    return rows;
}

std::string Describe(const std::vector<PieceRow> &rows)
{
    std::ostringstream out;
    for (const PieceRow &r : rows)
        out << (r.type == BYTE_STORAGE_FILE ? "file" : "mem") << "(" << r.position << "," << r.offset << "," << r.length
            << ") ";
    return out.str();
}

GROW_ARRAY64 Buffer(const std::string &bytes)
{
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    GrowArrayAppend(&buffer, bytes.data(), bytes.size());
    return buffer;
}

void FreeBuffer(GROW_ARRAY64 *buffer) { GrowArrayEmpty(buffer); }

} // namespace bytestest
