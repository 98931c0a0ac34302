// Streams: what every back end promises (run against the file and the memory
// back end alike), what each does its own way, the front operations and the
// XML reader callbacks.
#include "bytes_support.h"
#include "fileopen.h"
#include "giofile.h"
#include "gioxml.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <libxml/xmlreader.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bytestest;

namespace {

std::string readAll(Gio *stream)
{
    std::string out;
    char buffer[7];
    for (;;) {
        uint64_t got = 0;
        RC rc = GioRead(stream, buffer, sizeof buffer, &got);
        if (rc || got == 0)
            break;
        out.append(buffer, got);
    }
    return out;
}

} // namespace

TEST(GioMemory, WritesAppendAndReadingNeedsAReopen)
{
    Gio *m = nullptr;
    ASSERT_EQ(GioCreateMemory(&m), RC_SUCCESS);
    char byte;
    uint64_t got = 99;
    // Neither readable nor writable before it is opened.
    EXPECT_EQ(GioRead(m, &byte, 1, &got), RC_INVALID_CONTEXT);
    EXPECT_EQ(GioWrite(m, "x", 1), RC_INVALID_CONTEXT);
    EXPECT_EQ(GioReopen(m, GIO_MODE_READ), RC_INVALID_CONTEXT);

    ASSERT_EQ(GioOpenFile(m, GIO_MODE_WRITE, "ignored"), RC_SUCCESS);
    EXPECT_EQ(GioWrite(m, "abc", 3), RC_SUCCESS);
    EXPECT_EQ(GioWriteString(m, "defg"), RC_SUCCESS);
    EXPECT_EQ(GioWrite(m, nullptr, 0), RC_SUCCESS);
    EXPECT_EQ(GioWriteString(m, ""), RC_SUCCESS);
    EXPECT_EQ(GioRead(m, &byte, 1, &got), RC_INVALID_CONTEXT);

    ASSERT_EQ(GioReopen(m, GIO_MODE_READ), RC_SUCCESS);
    EXPECT_EQ(readAll(m), "abcdefg");
    // A zero-length read is no failure.
    EXPECT_EQ(GioRead(m, &byte, 0, &got), RC_SUCCESS);
    EXPECT_EQ(got, 0u);

    // Past the end: 0 bytes and result 0; origin 7 leaves the position.
    EXPECT_EQ(GioSeek(m, 100, GIO_SEEK_SET), RC_SUCCESS);
    EXPECT_EQ(GioRead(m, &byte, 1, &got), RC_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(GioSeek(m, 3, 7), RC_SUCCESS);
    FILEPOS at = 0;
    EXPECT_EQ(GioTell(m, &at), RC_SUCCESS);
    EXPECT_EQ(at, 100);
    EXPECT_EQ(GioSeek(m, -2, GIO_SEEK_END), RC_SUCCESS);
    EXPECT_EQ(readAll(m), "fg");
    // Before the start is refused rather than wrapped.
    EXPECT_EQ(GioSeek(m, -1, GIO_SEEK_SET), RC_FILE_SEEK);

    FILEPOS size = 0;
    EXPECT_EQ(GioSeek(m, 4, GIO_SEEK_SET), RC_SUCCESS);
    EXPECT_EQ(GioQuerySize(m, &size), RC_SUCCESS);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(GioTell(m, &at), RC_SUCCESS);
    EXPECT_EQ(at, 4);

    // Append keeps the content and moves to the end; truncate empties it.
    ASSERT_EQ(GioReopen(m, GIO_MODE_READ | GIO_MODE_WRITE | GIO_MODE_APPEND), RC_SUCCESS);
    EXPECT_EQ(GioTell(m, &at), RC_SUCCESS);
    EXPECT_EQ(at, 7);
    ASSERT_EQ(GioReopen(m, GIO_MODE_READ | GIO_MODE_TRUNCATE), RC_SUCCESS);
    EXPECT_EQ(GioQuerySize(m, &size), RC_SUCCESS);
    EXPECT_EQ(size, 0);
    // Truncate alone allows no writing on the memory back end.
    EXPECT_EQ(GioWrite(m, "x", 1), RC_INVALID_CONTEXT);
    EXPECT_EQ(GioDestroy(m), RC_SUCCESS);
}

TEST(GioMemory, SetMemoryDataMakesTextReadable)
{
    Gio *m = nullptr;
    ASSERT_EQ(GioCreateMemory(&m), RC_SUCCESS);
    ASSERT_EQ(GioSetMemoryData(m, "hello ", 6), RC_SUCCESS);
    ASSERT_EQ(GioSetMemoryData(m, "world", 5), RC_SUCCESS);
    EXPECT_EQ(readAll(m), "hello world");
    EXPECT_EQ(GioDestroy(m), RC_SUCCESS);

    Gio *f = nullptr;
    ASSERT_EQ(GioCreateFile(&f), RC_SUCCESS);
    EXPECT_EQ(GioSetMemoryData(f, "x", 1), RC_WRONG_CONTEXT);
    EXPECT_EQ(GioDestroy(f), RC_SUCCESS);
}

TEST(GioFile, ModeTexts)
{
    const struct {
        uint32_t mode;
        const char *text;
    } cases[] = {{1, "rb"},  {2, "r+b"}, {3, "r+b"}, {4, "wb"}, {6, "wb"},
                 {5, "w+b"}, {7, "w+b"}, {8, "ab"},  {9, "a+b"}};
    for (const auto &c : cases)
        EXPECT_STREQ(GioFileModeText(c.mode), c.text) << c.mode;
}

// A read that fails keeps the system's reason for the caller (a folder
// opened as a file reads with EISDIR, as a disk's error gives EIO); a read
// that only finds the end of the file leaves none, and a clear forgets it.
TEST(GioFile, AFailedReadKeepsTheSystemsReason)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("bytes");
    Gio *file = nullptr;
    ASSERT_EQ(GioCreateFile(&file), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(file, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.c_str()), RC_SUCCESS);
    ASSERT_EQ(GioWrite(file, "abc", 3), RC_SUCCESS);
    ASSERT_EQ(GioReopen(file, GIO_MODE_READ), RC_SUCCESS);
    Gio *folder = nullptr;
    ASSERT_EQ(GioCreateFile(&folder), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(folder, GIO_MODE_READ, dir.path().c_str()), RC_SUCCESS);

    char buffer[8];
    uint64_t got = 99;
    GioFileClearReadError();
    EXPECT_EQ(GioRead(folder, buffer, sizeof buffer, &got), RC_FILE_READ);
    EXPECT_EQ(GioFileQueryReadError(), EISDIR);
    GioFileClearReadError();
    EXPECT_EQ(GioFileQueryReadError(), 0);
    EXPECT_EQ(GioFileReadAt(folder, 0, buffer, sizeof buffer, &got), RC_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(GioFileQueryReadError(), EISDIR);

    GioFileClearReadError();
    EXPECT_EQ(GioSeek(file, 3, GIO_SEEK_SET), RC_SUCCESS);
    EXPECT_EQ(GioRead(file, buffer, sizeof buffer, &got), RC_FILE_READ);
    EXPECT_EQ(GioFileReadAt(file, 3, buffer, sizeof buffer, &got), RC_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(GioFileQueryReadError(), 0);
    EXPECT_EQ(GioFileReadAt(file, 1, buffer, sizeof buffer, &got), RC_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "bc");
    EXPECT_EQ(GioFileQueryReadError(), 0);
    EXPECT_EQ(GioDestroy(folder), RC_SUCCESS);
    EXPECT_EQ(GioDestroy(file), RC_SUCCESS);
}

namespace {

// Another program that holds a write lease on a file until told to let go:
// a child process, as the kernel makes an opener wait only for a lease of
// another open file description.  It ignores the system's request to let
// go, so the system breaks the lease only after its lease-break-time.
class WriteLeaseHolder {
public:
    explicit WriteLeaseHolder(const std::string &path)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(command_, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGIO, &ignore, nullptr);
            const int fd = ::open(path.c_str(), O_RDONLY);
            const char held = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
            ssize_t ignored = ::write(ready[1], &held, 1);
            char c = 0;
            ignored = ::read(command_[0], &c, 1);
            (void)ignored;
            ::_exit(0); // the lease goes with the descriptor
        }
        ::close(ready[1]);
        ::close(command_[0]);
        char held = 0;
        held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
    }
    ~WriteLeaseHolder() { release(); }
    bool held() const { return held_; }
    // Lets go of the file, and returns once it has.  From any thread.
    void release()
    {
        const int command = command_[1];
        if (command < 0 || !released_.compare_exchange_strong(wasReleased_, true))
            return;
        ssize_t ignored = ::write(command, "r", 1);
        (void)ignored;
        ::close(command);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int command_[2] = {-1, -1};
    bool held_ = false;
    bool wasReleased_ = false;
    std::atomic<bool> released_{false};
};

// Runs the open on a thread of its own and gives its result once it
// returned.  An open stuck in the kernel for the lease fails the test after
// a while, and the holder lets go so that the open returns.
template <typename Open> auto OpenUnderWatch(WriteLeaseHolder *holder, Open open) -> decltype(open())
{
    decltype(open()) result{};
    std::atomic<bool> done{false};
    std::thread opener([&] {
        result = open();
        done = true;
    });
    const auto begun = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - begun < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool stuck = !done;
    if (stuck)
        holder->release();
    opener.join();
    EXPECT_FALSE(stuck) << "the open waited in the kernel for the lease";
    return result;
}

// The back ends under one contract: a stream of each kind, open for reading
// and writing, empty.
struct BackEnd {
    const char *name;
    bool file;
};
const BackEnd kBackEnds[] = {{"file", true}, {"memory", false}};

Gio *OpenEmpty(const BackEnd &backEnd, const testsupport::TempDir &dir)
{
    Gio *stream = nullptr;
    EXPECT_EQ(backEnd.file ? GioCreateFile(&stream) : GioCreateMemory(&stream), RC_SUCCESS);
    const std::string path = dir.file("stream");
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_READ | GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.c_str()), RC_SUCCESS);
    return stream;
}

} // namespace

// A file that another program holds by a lease is refused at once in every
// mode, with the system's reason kept, and nothing of it is changed (no
// truncation); once that program lets go it opens, and the descriptor
// blocks as usual.  The system has asked that program to let go meanwhile.
TEST(GioFile, ALeasedFileIsRefusedAtOnce)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("held");
    testsupport::WriteFile(path, "held bytes");
    WriteLeaseHolder holder(path);
    if (!holder.held())
        GTEST_SKIP() << "no lease can be taken on a file here";
    for (const uint32_t mode : {uint32_t(GIO_MODE_READ), uint32_t(GIO_MODE_READ | GIO_MODE_WRITE),
                                uint32_t(GIO_MODE_WRITE | GIO_MODE_TRUNCATE), uint32_t(GIO_MODE_APPEND)}) {
        SCOPED_TRACE(GioFileModeText(mode));
        Gio *stream = nullptr;
        ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
        const auto refused = OpenUnderWatch(&holder, [&] {
            const RC rc = GioOpenFile(stream, mode, path.c_str());
            return std::make_pair(rc, GioFileQueryOpenError());
        });
        EXPECT_EQ(refused.first, RC_FILE_OPEN);
        EXPECT_EQ(refused.second, EWOULDBLOCK);
        EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    }
    EXPECT_TRUE(FileOpen::leased(path.c_str()));
    const int fd = OpenUnderWatch(&holder, [&] { return FileOpen::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    EXPECT_EQ(fd, -1);

    holder.release();
    EXPECT_FALSE(FileOpen::leased(path.c_str()));
    EXPECT_EQ(testsupport::ReadFile(path), "held bytes");
    Gio *stream = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_MODE_READ, path.c_str()), RC_SUCCESS);
    EXPECT_EQ(GioFileQueryOpenError(), 0);
    EXPECT_EQ(readAll(stream), "held bytes");
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    const int opened = FileOpen::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    EXPECT_EQ(::fcntl(opened, F_GETFL) & O_NONBLOCK, 0);
    ::close(opened);
}

// What every back end promises: the bytes written read back, seeks from each
// origin, the size without moving, reopening, and closing.  Where writes go
// differs (a file writes at its position, memory appends), so each check
// seeks first.
TEST(GioBackEnds, ReadWriteSeekSizeAndReopen)
{
    testsupport::TempDir dir;
    for (const BackEnd &backEnd : kBackEnds) {
        SCOPED_TRACE(backEnd.name);
        Gio *g = OpenEmpty(backEnd, dir);
        bool opened = false;
        EXPECT_EQ(GioQueryIsOpen(g, &opened), RC_SUCCESS);
        EXPECT_TRUE(opened);
        EXPECT_EQ(GioWriteString(g, "01234"), RC_SUCCESS);
        EXPECT_EQ(GioWrite(g, "56789", 5), RC_SUCCESS);
        EXPECT_EQ(GioWrite(g, nullptr, 0), RC_SUCCESS);
        EXPECT_EQ(GioFlush(g), RC_SUCCESS);

        FILEPOS size = 0, at = 0;
        ASSERT_EQ(GioSeek(g, 4, GIO_SEEK_SET), RC_SUCCESS);
        EXPECT_EQ(GioQuerySize(g, &size), RC_SUCCESS);
        EXPECT_EQ(size, 10);
        EXPECT_EQ(GioTell(g, &at), RC_SUCCESS);
        EXPECT_EQ(at, 4) << "the size query moved the position";
        EXPECT_EQ(readAll(g), "456789");
        EXPECT_EQ(GioSeek(g, -3, GIO_SEEK_CUR), RC_SUCCESS);
        EXPECT_EQ(GioTell(g, &at), RC_SUCCESS);
        EXPECT_EQ(at, 7);
        EXPECT_EQ(GioSeek(g, -2, GIO_SEEK_END), RC_SUCCESS);
        EXPECT_EQ(readAll(g), "89");
        char byte;
        uint64_t got = 99;
        EXPECT_EQ(GioRead(g, &byte, 0, &got), RC_SUCCESS);
        EXPECT_EQ(got, 0u);

        // Opening twice is refused; reopening starts at the beginning.
        EXPECT_EQ(GioOpenFile(g, GIO_MODE_READ, dir.file("stream").c_str()), RC_INVALID_CONTEXT);
        ASSERT_EQ(GioReopen(g, GIO_MODE_READ), RC_SUCCESS);
        EXPECT_EQ(readAll(g), "0123456789");
        EXPECT_EQ(GioWrite(g, "x", 1), backEnd.file ? RC_FILE_WRITE : RC_INVALID_CONTEXT);
        ASSERT_EQ(GioReopen(g, GIO_MODE_READ | GIO_MODE_WRITE | GIO_MODE_TRUNCATE), RC_SUCCESS);
        EXPECT_EQ(GioQuerySize(g, &size), RC_SUCCESS);
        EXPECT_EQ(size, 0);

        EXPECT_EQ(GioClose(g), RC_SUCCESS);
        EXPECT_EQ(GioClose(g), RC_SUCCESS);
        EXPECT_EQ(GioQueryIsOpen(g, &opened), RC_SUCCESS);
        EXPECT_FALSE(opened);
        EXPECT_EQ(GioReopen(g, GIO_MODE_READ), RC_INVALID_CONTEXT);

        // A reference keeps the stream until the last one goes.
        Gio *again = nullptr;
        EXPECT_EQ(GioCreateReference(&again, g), RC_SUCCESS);
        EXPECT_EQ(GioDestroy(g), RC_SUCCESS);
        EXPECT_EQ(GioQueryIsOpen(again, &opened), RC_SUCCESS);
        EXPECT_EQ(GioDestroy(again), RC_SUCCESS);
    }

    // The file back end alone: the bytes reach the disk, writes land at the
    // position, the end is a failure to read, and a missing file fails.
    const std::string path = dir.file("ten");
    Gio *w = nullptr;
    ASSERT_EQ(GioCreateFile(&w), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(w, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.c_str()), RC_SUCCESS);
    EXPECT_EQ(GioWriteString(w, "0123456789"), RC_SUCCESS);
    EXPECT_EQ(GioFlush(w), RC_SUCCESS);
    EXPECT_EQ(GioDestroy(w), RC_SUCCESS); // closes the opened stream
    EXPECT_EQ(testsupport::ReadFile(path), "0123456789");

    Gio *r = OpenFile(path);
    EXPECT_EQ(GioSeek(r, 4, GIO_SEEK_SET), RC_SUCCESS);
    EXPECT_EQ(readAll(r), "456789");
    char byte;
    uint64_t got = 0;
    EXPECT_EQ(GioRead(r, &byte, 1, &got), RC_FILE_READ);
    EXPECT_EQ(GioReopen(r, GIO_MODE_READ | GIO_MODE_WRITE), RC_SUCCESS);
    EXPECT_EQ(GioWriteString(r, "AB"), RC_SUCCESS);
    EXPECT_EQ(GioClose(r), RC_SUCCESS);
    // Closed, the file is gone from the stream.  (A closed memory stream
    // still reads its buffer.)
    EXPECT_EQ(GioRead(r, &byte, 1, &got), RC_INVALID_CONTEXT);
    EXPECT_EQ(GioDestroy(r), RC_SUCCESS);
    EXPECT_EQ(testsupport::ReadFile(path), "AB23456789");

    Gio *missing = nullptr;
    ASSERT_EQ(GioCreateFile(&missing), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(missing, GIO_MODE_READ, dir.file("nope").c_str()), RC_FILE_OPEN);
    EXPECT_EQ(GioReopen(missing, GIO_MODE_READ), RC_INVALID_CONTEXT);
    EXPECT_EQ(GioDestroy(missing), RC_SUCCESS);
}

// Copying a range works from either back end into either.
TEST(GioBackEnds, CopyRangeBetweenAnyTwo)
{
    for (const BackEnd &from : kBackEnds)
        for (const BackEnd &to : kBackEnds) {
            SCOPED_TRACE(std::string(from.name) + " into " + to.name);
            testsupport::TempDir own;
            Gio *src = OpenEmpty(from, own);
            ASSERT_EQ(GioWriteString(src, "abcdefghij"), RC_SUCCESS);
            testsupport::TempDir other;
            Gio *dst = OpenEmpty(to, other);
            EXPECT_EQ(GioCopyRange(dst, 2, 0, src), RC_SUCCESS);
            EXPECT_EQ(GioCopyRange(dst, 2, 3, src), RC_SUCCESS);
            // A source that ends early: the bytes up to its end, then RC_FILE_READ.
            EXPECT_EQ(GioCopyRange(dst, 8, 5, src), RC_FILE_READ);
            ASSERT_EQ(GioSeek(dst, 0, GIO_SEEK_SET), RC_SUCCESS);
            EXPECT_EQ(readAll(dst), "cdeij");
            EXPECT_EQ(GioDestroy(dst), RC_SUCCESS);
            EXPECT_EQ(GioDestroy(src), RC_SUCCESS);
        }
}

namespace {

struct NoReopen {
    static RC create(void **data)
    {
        *data = new int(0);
        return 0;
    }
    static RC destroy(void *data)
    {
        delete static_cast<int *>(data);
        return 0;
    }
    static RC open(void *, uint32_t, HSTRING) { return 0; }
    static RC close(void *) { return 0; }
    static RC read(void *, void *, uint64_t, uint64_t *n)
    {
        if (n)
            *n = 0;
        return 0;
    }
    static RC write(void *, const void *, uint64_t) { return 0; }
    static RC seek(void *, FILEPOS, int) { return 0; }
    static RC tell(void *, FILEPOS *p)
    {
        *p = 0;
        return 0;
    }
};

} // namespace

TEST(Gio, BackEndWithoutReopenOrFlush)
{
    static const GioOps ops = {NoReopen::create, NoReopen::destroy, NoReopen::open, nullptr,        NoReopen::close,
                               NoReopen::read,   NoReopen::write,   nullptr,        NoReopen::seek, NoReopen::tell};
    Gio *g = nullptr;
    ASSERT_EQ(GioCreate(&g, &ops), RC_SUCCESS);
    EXPECT_EQ(GioReopen(g, 1), RC_NOT_IMPLEMENTED);
    EXPECT_EQ(GioFlush(g), RC_SUCCESS);
    void *data = nullptr;
    EXPECT_EQ(GioQueryBackendData(g, &data), RC_SUCCESS);
    EXPECT_NE(data, nullptr);
    Gio *again = nullptr;
    EXPECT_EQ(GioCreateReference(&again, g), RC_SUCCESS);
    EXPECT_EQ(again, g);
    EXPECT_EQ(GioDestroy(g), RC_SUCCESS);
    EXPECT_EQ(GioDestroy(again), RC_SUCCESS);
}

TEST(GioXml, PullReaderReadsAFileStream)
{
    testsupport::TempDir dir;
    std::string xml = "<?xml version=\"1.0\"?><root>";
    for (int i = 0; i < 3000; ++i)
        xml += "<item n=\"" + std::to_string(i) + "\"/>";
    xml += "</root>";
    testsupport::WriteFile(dir.file("doc.xml"), xml);
    Gio *stream = OpenFile(dir.file("doc.xml"));
    xmlTextReaderPtr reader = xmlReaderForIO(GioXmlReadCallback, GioXmlCloseCallback, stream, ".", nullptr, 0);
    ASSERT_NE(reader, nullptr);
    int items = 0, result;
    while ((result = xmlTextReaderRead(reader)) == 1)
        if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT &&
            xmlStrEqual(xmlTextReaderConstName(reader), BAD_CAST "item"))
            ++items;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(items, 3000);
    xmlFreeTextReader(reader);
    bool opened = true;
    EXPECT_EQ(GioQueryIsOpen(stream, &opened), RC_SUCCESS);
    EXPECT_FALSE(opened);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
}
