// Byte storages and the large-file path: a 5 GiB sparse file opened, edited
// and written out without being read whole.
#include "bytes_support.h"
#include "giofile.h"
#include "mem.h"
#include "qorstring.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

using namespace bytestest;

namespace {

// Checks who owns the bytes behind a byte storage, and that a file of 5 GiB can be edited and
// written out in bounded memory. The ownership tests drop references one by one and look at the
// content, or at a flag set when the stream's data is destroyed. The large-file test inserts into
// a sparse file, reads around the insert through a view, then writes the array into a shell
// command that hashes it. A hash built separately with dd must match.
bool g_streamReleased = false;

// Stands in for the destroy entry of the file operations: it raises the flag, then leaves the real
// release to GioFileDestroy.
RC trackedDestroy(void *data)
{
    g_streamReleased = true;
    return GioFileDestroy(data);
}

} // namespace

TEST(ByteStorage, MemoryStoragesCopyOrTakeOver)
{
    char bytes[4] = {'a', 'b', 'c', 'd'};
    ByteStorage *s = nullptr;
    ASSERT_EQ(ByteStorageCreateFromMemory(&s, bytes, 4, false), RC_SUCCESS);
    // Changing the caller's buffer must not show in the array, as the storage was made with a
    // copy.
    bytes[0] = 'X';
    ByteArray *a = nullptr;
    ASSERT_EQ(ByteArrayCreate(&a), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAppend(a, s), RC_SUCCESS);
    EXPECT_EQ(Content(a), "abcd");
    uint64_t length = 0;
    EXPECT_EQ(ByteStorageQueryLength(s, &length), RC_SUCCESS);
    EXPECT_EQ(length, 4u);
    // The array keeps its own hold on the storage, so the content outlives this reference.
    EXPECT_EQ(ByteStorageDestroy(s), RC_SUCCESS);

    char *block = static_cast<char *>(MemAlloc(3));
    std::memcpy(block, "xyz", 3);
    ASSERT_EQ(ByteStorageCreateFromMemory(&s, block, 3, true), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsert(a, 2, s), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(s), RC_SUCCESS);
    EXPECT_EQ(Content(a), "abxyzcd");
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS); // frees the taken-over block

    // A null pointer with a length and a length of 0 are refused with different codes.
    EXPECT_EQ(ByteStorageCreateFromMemory(&s, nullptr, 3, false), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteStorageCreateFromMemory(&s, bytes, 0, false), RC_OUT_OF_MEMORY);
}

TEST(ByteStorage, LastReferenceReleasesTheStream)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("f"), std::string("0123456789"));
    // A copy of the table, so that the replaced destroy entry stays within this test.
    GioOps ops = CountingFileOps;
    ops.destroy = trackedDestroy;
    Gio *stream = nullptr;
    ASSERT_EQ(GioCreate(&stream, &ops), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_MODE_READ, dir.file("f").c_str()), RC_SUCCESS);
    ByteStorage *s = nullptr;
    ASSERT_EQ(ByteStorageCreateFromFile(&s, stream), RC_SUCCESS);
    g_streamReleased = false;
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    // The storage still holds the stream after its creator let go; further down the second storage
    // reference does the same for the storage.
    EXPECT_FALSE(g_streamReleased);
    ByteStorage *again = nullptr;
    ASSERT_EQ(ByteStorageCreateReference(&again, s), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(s), RC_SUCCESS);
    EXPECT_FALSE(g_streamReleased);
    BYTE_STORAGE_TYPE type = BYTE_STORAGE_MEMORY;
    EXPECT_EQ(ByteStorageQueryType(again, &type), RC_SUCCESS);
    EXPECT_EQ(type, BYTE_STORAGE_FILE);
    EXPECT_EQ(ByteStorageDestroy(again), RC_SUCCESS);
    EXPECT_TRUE(g_streamReleased);
}

TEST(ByteStorage, StorageOverAClosedStreamHasNoLength)
{
    Gio *stream = nullptr;
    // The stream is never opened, so the storage can be created but its length cannot be found;
    // the append fails and leaves the array empty.
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ByteStorage *s = nullptr;
    ASSERT_EQ(ByteStorageCreateFromFile(&s, stream), RC_SUCCESS);
    ByteArray *a = nullptr;
    ASSERT_EQ(ByteArrayCreate(&a), RC_SUCCESS);
    EXPECT_NE(ByteArrayAppend(a, s), RC_SUCCESS);
    BYTEARRAYLENGTH length = 1;
    EXPECT_EQ(ByteArrayQueryLength(a, &length), RC_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(s), RC_SUCCESS);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
}

namespace {

// A stream into a shell command: the written bytes go straight to the
// command's standard input (here sha256sum), so that gigabytes need neither
// a disk nor a second pass.
struct PipeStream {
    // The data is a heap cell holding the pipe, so that open and close can change the pipe while
    // the stream keeps the same data pointer.
    static RC create(void **data)
    {
        *data = new FILE *(nullptr);
        return 0;
    }
    // Frees the cell only; the pipe itself is ended by close, which has to run first.
    static RC destroy(void *data)
    {
        delete static_cast<FILE **>(data);
        return 0;
    }
    // The file name is run as a shell command, and the mode is ignored because the pipe only takes
    // writes.
    static RC open(void *data, uint32_t, HSTRING command)
    {
        FILE *pipe = popen(StringGetUTF8String(command), "w");
        *static_cast<FILE **>(data) = pipe;
        return pipe ? 0 : RC_FILE_OPEN;
    }
    static RC close(void *data)
    {
        FILE *&pipe = *static_cast<FILE **>(data);
        // pclose waits for the command to end, so its output is complete once close returns. A
        // second close finds null and succeeds.
        const int status = pipe ? pclose(pipe) : 0;
        pipe = nullptr;
        return status == 0 ? 0 : RC_FILE_CLOSE;
    }
    static RC read(void *, void *, uint64_t, uint64_t *) { return RC_FILE_READ; }
    static RC write(void *data, const void *bytes, uint64_t size)
    {
        return std::fwrite(bytes, 1, size, *static_cast<FILE **>(data)) == size ? 0 : RC_FILE_WRITE;
    }
    static RC seek(void *, FILEPOS, int) { return RC_FILE_SEEK; }
    static RC tell(void *, FILEPOS *) { return RC_FILE_TELL; }
};

// The two null entries are reopen and flush, which this back end does without.
const GioOps PipeOps = {PipeStream::create, PipeStream::destroy, PipeStream::open, nullptr,          PipeStream::close,
                        PipeStream::read,   PipeStream::write,   nullptr,          PipeStream::seek, PipeStream::tell};

// The most the copy of the 5 GiB file may add to the resident size: bounded
// blocks, never the whole file.  ThreadSanitizer's shadow memory counts into
// the resident size at several times what the program itself touches.
#if defined(__SANITIZE_THREAD__)
constexpr long kCopyResidentLimitKiB = 1024 * 1024;
#else
constexpr long kCopyResidentLimitKiB = 256 * 1024;
#endif

// The peak so far, which never falls, so a test compares two readings. Child processes such as dd
// and sha256sum are not counted.
long maxResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

TEST(LargeFile, FiveGiBSparseFileEditedAndWrittenOut)
{
    if (!testsupport::HaveProgram("truncate") || !testsupport::HaveProgram("dd") ||
        !testsupport::HaveProgram("sha256sum"))
        GTEST_SKIP() << "truncate, dd or sha256sum missing";
    testsupport::TempDir dir;
    const std::string src = dir.file("sparse"), out = dir.file("written.sha256");
    int status = -1;
    testsupport::RunCommand("truncate -s 5G " + testsupport::ShellQuote(src), &status);
    ASSERT_EQ(status, 0);
    // A few marks, so that misplaced bytes would show.
    {
        FILE *f = std::fopen(src.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // The second mark starts 8 bytes before 4.5 GiB and is 10 long; the third overwrites its
        // last two bytes, leaving "justbefo" before "justafter". The order of the marks therefore
        // matters. The tail starts 10 bytes before the end and does not lengthen the file.
        const std::pair<long long, const char *> marks[] = {
            {0, "head"}, {4831838200LL, "justbefore"}, {4831838208LL, "justafter"}, {5368709110LL, "tail"}};
        for (const auto &m : marks) {
            ASSERT_EQ(fseeko(f, m.first, SEEK_SET), 0);
            std::fputs(m.second, f);
        }
        std::fclose(f);
    }
    const long residentBefore = maxResidentKiB();
    Counter() = ReadCounter();
    ByteArray *a = ArrayOverFile(src, true);
    EXPECT_EQ(Counter().reads, 0u) << "opening must not read the file";
    BYTEARRAYLENGTH length = 0;
    ASSERT_EQ(ByteArrayQueryLength(a, &length), RC_SUCCESS);
    ASSERT_EQ(length, 5368709120ULL);

    const uint64_t at = 4831838208ULL; // 4.5 GiB
    ASSERT_EQ(ByteArrayInsertBytes(a, at, "INSERTED", 8), RC_SUCCESS);
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    // 8 bytes before the insert, the 8 inserted and the 9 of "justafter" make 25.
    const BYTEARRAYRANGE around = {at - 8, 25};
    const uint8_t *p = nullptr;
    ASSERT_EQ(ByteViewAccess(v, &around, &p), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 25), "justbefoINSERTEDjustafter");
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    // Inserting and viewing together may read less than 1 MiB of the file.
    EXPECT_LT(Counter().bytes, 1u << 20);

    // The reference, built with dd, is hashed while the array is written.
    std::string expected;
    // 4608 blocks of 1 MiB are 4.5 GiB, the insert position, so dd splits the file exactly there.
    // The thread writes the expected hash, which may be read only after the join.
    std::thread reference([&] {
        expected = testsupport::RunCommand(
            "{ dd if=" + testsupport::ShellQuote(src) + " bs=1M count=4608 status=none; printf INSERTED; dd if=" +
            testsupport::ShellQuote(src) + " bs=1M skip=4608 status=none; } | sha256sum | cut -d' ' -f1");
    });
    Gio *stream = nullptr;
    ASSERT_EQ(GioCreate(&stream, &PipeOps), RC_SUCCESS);
    const std::string hashInto = "sha256sum | cut -d' ' -f1 > " + testsupport::ShellQuote(out);
    ASSERT_EQ(GioOpenFile(stream, GIO_MODE_WRITE, hashInto.c_str()), RC_SUCCESS);
    EXPECT_EQ(ByteArrayWriteToGio(a, stream), RC_SUCCESS);
    // Closes the pipe and so waits for the hash to be written, which must happen before the result
    // file is read.
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    // Copying goes through bounded blocks, never the whole file.
    EXPECT_LT(maxResidentKiB() - residentBefore, kCopyResidentLimitKiB);
    const std::string actual = testsupport::ReadFile(out);
    reference.join();
    // 64 hex digits and the newline.
    EXPECT_EQ(actual.size(), 65u);
    EXPECT_EQ(actual, expected);
    ::unlink(out.c_str());
    ::unlink(src.c_str());
}
