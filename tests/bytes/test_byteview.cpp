// Byte views: direct pointers into memory, the cache and its read-ahead,
// bit reads, range reads and copies to streams.
#include "bytes_support.h"
#include "testsupport.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

using namespace bytestest;

namespace {

// The generator is seeded explicitly and std::mt19937 yields a fixed sequence, so the same n and
// seed give the same bytes in each run. The cast keeps the low eight bits of each 32-bit number.
std::string randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

} // namespace

// Compares the pointers of two accesses around an edit. The insertion at 8 lies behind the range
// 2..4, so the bytes of the range stay where they are and the second access has to return the same
// address as the first, not merely equal content.
TEST(ByteView, MemoryPieceGivesTheStoragePointer)
{
    ByteArray *a = ArrayOverBytes("0123456789");
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    const BYTEARRAYRANGE r = {2, 3};
    const uint8_t *p1 = nullptr, *p2 = nullptr;
    ASSERT_EQ(ByteViewAccess(v, &r, &p1), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p1), 3), "234");
    ASSERT_EQ(ByteArrayInsertBytes(a, 8, "xx", 2), RC_SUCCESS); // behind the range
    ASSERT_EQ(ByteViewAccess(v, &r, &p2), RC_SUCCESS);
    EXPECT_EQ(p1, p2);
    ByteArray *viewed = nullptr;
    EXPECT_EQ(ByteViewQueryByteArray(v, &viewed), RC_SUCCESS);
    EXPECT_EQ(viewed, a);
    BYTEARRAYLENGTH length = 0;
    EXPECT_EQ(ByteViewQueryLength(v, &length), RC_SUCCESS);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(ByteViewQueryLength(nullptr, &length), RC_INVALID_PARAMETER);
    // The view keeps the array alive.
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    // The array now reads "01234567xx89". Position 7 is the last byte before the insertion, so
    // these three bytes are one old byte and both new ones, and no single source string holds them
    // side by side.
    const BYTEARRAYRANGE across = {7, 3};
    ASSERT_EQ(ByteViewAccess(v, &across, &p1), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p1), 3), "7xx");
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
}

TEST(ByteView, RangeChecks)
{
    ByteArray *a = ArrayOverBytes("0123456789");
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    const uint8_t *p = nullptr;
    // The array is 10 bytes long: 5+6 ends at 11, and 10+1 starts right at the end. The two
    // UINT64_MAX cases wrap around when position and length are added (UINT64_MAX+2 is 1), so a
    // plain check of the sum against the length would let them through. An empty range is a bad
    // parameter even though its position is valid.
    const struct {
        BYTEARRAYRANGE range;
        RC rc;
    } cases[] = {{{0, 0}, RC_INVALID_PARAMETER},     {{5, 6}, RC_OUT_OF_RANGE},          {{10, 1}, RC_OUT_OF_RANGE},
                 {{UINT64_MAX, 2}, RC_OUT_OF_RANGE}, {{2, UINT64_MAX}, RC_OUT_OF_RANGE}, {{0, 10}, RC_SUCCESS}};
    for (const auto &c : cases)
        EXPECT_EQ(ByteViewAccess(v, &c.range, &p), c.rc) << c.range.pos << "+" << c.range.len;
    // v still holds the first view here. The failed create has to leave it alone, or the destroy
    // below would not release that view.
    EXPECT_EQ(ByteViewCreate(&v, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

TEST(ByteView, FileIsReadOnceUntilTheArrayChanges)
{
    testsupport::TempDir dir;
    const std::string bytes = randomBytes(1000, 1);
    testsupport::WriteFile(dir.file("f"), bytes);
    // The tests that check Counter() pass true as the second argument; the other file tests leave
    // it out.
    ByteArray *a = ArrayOverFile(dir.file("f"), true);
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    const BYTEARRAYRANGE r = {0, 10};
    const uint8_t *p = nullptr;
    // Reset after the view exists, so that only reads caused by the accesses below are counted.
    Counter() = ReadCounter();
    ASSERT_EQ(ByteViewAccess(v, &r, &p), RC_SUCCESS);
    ASSERT_EQ(ByteViewAccess(v, &r, &p), RC_SUCCESS);
    EXPECT_EQ(Counter().reads, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 10), bytes.substr(0, 10));
    // The insertion at 500 does not touch bytes 0..9, yet the next access must go to storage
    // again: a change anywhere in the array invalidates what the view has cached, not just a
    // change inside the cached range.
    ASSERT_EQ(ByteArrayInsertBytes(a, 500, "z", 1), RC_SUCCESS);
    ASSERT_EQ(ByteViewAccess(v, &r, &p), RC_SUCCESS);
    EXPECT_GT(Counter().reads, 1u);
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

TEST(ByteView, ReadingElementByElementMakesFewLargeReads)
{
    testsupport::TempDir dir;
    const size_t size = 1 << 20;
    const std::string bytes = randomBytes(size, 2);
    testsupport::WriteFile(dir.file("f"), bytes);
    ByteArray *a = ArrayOverFile(dir.file("f"), true);
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    Counter() = ReadCounter();
    const uint8_t *p = nullptr;
    uint64_t mismatches = 0;
    // Positions advance in order without gaps, the pattern from which read-ahead gains most.
    // Mismatches are summed and checked once after the loop, so a broken cache gives one failure
    // instead of up to 262,144.
    for (uint64_t pos = 0; pos + 4 <= size; pos += 4) {
        const BYTEARRAYRANGE r = {pos, 4};
        ASSERT_EQ(ByteViewAccess(v, &r, &p), RC_SUCCESS);
        mismatches += std::memcmp(p, bytes.data() + pos, 4) != 0;
    }
    EXPECT_EQ(mismatches, 0u);
    // 262,144 element reads of a 1 MiB file: a handful of storage reads.
    EXPECT_LE(Counter().reads, size / (64 * 1024));
    // Equality is stricter than the limit on the number of reads: each byte of the file is fetched
    // exactly once, with no overlap between consecutive windows and no request counted beyond the
    // end.
    EXPECT_EQ(Counter().bytes, size);
    // The read-ahead stops at the array's end.
    const BYTEARRAYRANGE last = {size - 1, 1};
    ASSERT_EQ(ByteViewAccess(v, &last, &p), RC_SUCCESS);
    EXPECT_EQ(*p, static_cast<uint8_t>(bytes[size - 1]));
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// Alternates between a sequential walk and random jumps. A view that kept a single window would
// lose the table's window at each jump and need about two reads per step, 131,072 in all, which
// the limit on reads below rules out.
TEST(ByteView, JumpsAwayKeepTheWindowTheyCameFrom)
{
    testsupport::TempDir dir;
    const size_t size = 4 << 20;
    const std::string bytes = randomBytes(size, 3);
    testsupport::WriteFile(dir.file("f"), bytes);
    ByteArray *a = ArrayOverFile(dir.file("f"), true);
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    // With 64 KiB windows the 256 KiB table needs about four of them, well inside the 64 extra
    // reads allowed below.
    ASSERT_EQ(ByteViewSetReadAhead(v, 64 * 1024), RC_SUCCESS);
    std::mt19937 rng(4);
    Counter() = ReadCounter();
    const uint8_t *p = nullptr;
    uint64_t mismatches = 0;
    // a table of 4-byte entries in the first 256 KiB, each followed by a read
    // at a scattered target behind it
    const uint64_t entries = 65536;
    for (uint64_t i = 0; i < entries; i++) {
        const BYTEARRAYRANGE entry = {i * 4, 4};
        ASSERT_EQ(ByteViewAccess(v, &entry, &p), RC_SUCCESS);
        mismatches += std::memcmp(p, bytes.data() + entry.pos, 4) != 0;
        // The operators run left to right: the remainder is taken first, then rounded down to a
        // multiple of 4. A remainder of 10 becomes 8 and gives position 1,048,584. The largest
        // remainder, 3,145,727, gives 4,194,300, so the last possible target ends exactly at the
        // end of the file.
        const BYTEARRAYRANGE target = {(1 << 20) + rng() % (3 << 20) / 4 * 4, 4};
        ASSERT_EQ(ByteViewAccess(v, &target, &p), RC_SUCCESS);
        mismatches += std::memcmp(p, bytes.data() + target.pos, 4) != 0;
    }
    EXPECT_EQ(mismatches, 0u);
    // one small read per target, and the table costs a few windows only
    EXPECT_LE(Counter().reads, entries + 64);
    // On average 8 KiB per step. Reading a full 64 KiB window for each scattered target would cost
    // eight times that, so the view must read little after a jump.
    EXPECT_LE(Counter().bytes, entries * 8192);
    // an edit makes both windows stale
    const BYTEARRAYRANGE head = {0, 8}, far = {(2 << 20) + 1, 8};
    ASSERT_EQ(ByteViewAccess(v, &far, &p), RC_SUCCESS);
    ASSERT_EQ(ByteViewAccess(v, &head, &p), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertBytes(a, 0, "z", 1), RC_SUCCESS);
    ASSERT_EQ(ByteViewAccess(v, &far, &p), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 8), bytes.substr(2 << 20, 8));
    ASSERT_EQ(ByteViewAccess(v, &head, &p), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 8), "z" + bytes.substr(0, 7));
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// The array took its length of 10 when it was made, so ranges reaching into the lost two bytes
// still pass the range check. The failure appears only when storage delivers too little, hence
// RC_FILE_READ and not RC_OUT_OF_RANGE.
TEST(ByteView, ShortFileReadIsAnError)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("f"), std::string("0123456789"));
    ByteArray *a = ArrayOverFile(dir.file("f"));
    // The file shrinks behind the program's back.
    testsupport::WriteFile(dir.file("f"), std::string("01234567"));
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    // Without read-ahead a request is no longer than the range itself. The trace text below
    // depends on that, as it names 4 bytes, and the later read of the head stays clear of the
    // missing end.
    ASSERT_EQ(ByteViewSetReadAhead(v, 0), RC_SUCCESS);
    const uint8_t *p = nullptr;
    {
        testsupport::TraceCapture trace;
        // Bytes 6 and 7 still exist, 8 and 9 do not: a partly filled read counts as an error and
        // does not return a shorter result.
        const BYTEARRAYRANGE shortened = {6, 4};
        EXPECT_EQ(ByteViewAccess(v, &shortened, &p), RC_FILE_READ);
        EXPECT_TRUE(trace.contains("Error reading '4' bytes from file"));
    }
    // past begins exactly at the new end of the file, so not even one byte can be read.
    const BYTEARRAYRANGE past = {8, 2}, head = {0, 4};
    EXPECT_EQ(ByteViewAccess(v, &past, &p), RC_FILE_READ);
    GROW_ARRAY64 out;
    GrowArrayInit(&out, 1, nullptr);
    EXPECT_EQ(ByteViewReadRange(v, &past, &out), RC_FILE_READ);
    GrowArrayEmpty(&out);
    // What is still there reads as before.
    ASSERT_EQ(ByteViewAccess(v, &head, &p), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 4), "0123");
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// Positions and lengths are in bits, counted from the high bit of the first byte. Alignment 2
// pushes the result to the left and fills the low bits of the last byte with zeros; alignment 3
// pushes it to the right and fills the high bits of the first byte. Bits 2..4 of AB (10101011) are
// 101, which gives A0 or 05. The byte count is the bit count rounded up, so 10 bits take two
// bytes.
TEST(ByteView, BitReads)
{
    struct Case {
        std::string bytes;
        uint64_t first, bits;
        int alignment;
        std::string expected;
    } cases[] = {
        {"\xAB\xCD", 4, 8, 2, "\xBC"},
        {"\xAB\xCD", 4, 8, 3, "\xBC"},
        {"\xAB", 2, 3, 2, "\xA0"},
        {"\xAB", 2, 3, 3, "\x05"},
        {"\xAB\xCD", 0, 16, 2, "\xAB\xCD"},
        {"\xAB\xCD", 0, 16, 3, "\xAB\xCD"},
        {"\xAB\xCD", 4, 12, 3, "\x0B\xCD"},
        {"\xAB\xCD", 4, 12, 2, "\xBC\xD0"},
        {"\xAB\xCD", 3, 10, 3, std::string("\x01\x79", 2)},
        {"\xAB\xCD\xEF", 7, 10, 2, "\xE6\xC0"},
    };
    for (const Case &c : cases) {
        ByteArray *a = ArrayOverBytes(c.bytes);
        ByteView *v = nullptr;
        ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
        const BYTEARRAYRANGE r = {c.first, c.bits};
        const uint8_t *p = nullptr;
        uint64_t count = 0;
        ASSERT_EQ(ByteViewAccessBits(v, &r, c.alignment, &p, &count), RC_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), count), c.expected)
            << c.first << "+" << c.bits << " align " << c.alignment;
        EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }
    ByteArray *a = ArrayOverBytes("\xAB\xCD");
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    const uint8_t *p = nullptr;
    // The array has 16 bits. 9+8 ends at 17, and 8+UINT64_MAX wraps around to 7, which must still
    // be refused.
    const BYTEARRAYRANGE none = {0, 0}, past = {9, 8}, huge = {8, UINT64_MAX};
    EXPECT_EQ(ByteViewAccessBits(v, &none, 2, &p, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteViewAccessBits(v, &past, 2, &p, nullptr), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteViewAccessBits(v, &huge, 3, &p, nullptr), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

namespace {

// cancelAt is the zero-based index of the call that asks to stop. The default of -1 matches no
// call, so the copy runs through.
struct CopyProgress {
    std::vector<double> calls;
    int cancelAt = -1;
};

RC copyProgress(void *context, double percent, bool *cancel)
{
    CopyProgress *p = static_cast<CopyProgress *>(context);
    p->calls.push_back(percent);
    // The call has already been recorded, so size minus one is its own index. Cancelling goes
    // through the flag alone; the return value stays 0 either way.
    if (static_cast<int>(p->calls.size()) - 1 == p->cancelAt)
        *cancel = true;
    return 0;
}

} // namespace

TEST(ByteView, CopyToStreamInChunksWithProgressAndCancel)
{
    testsupport::TempDir dir;
    const std::string bytes = randomBytes(10000, 3);
    testsupport::WriteFile(dir.file("f"), bytes);
    ByteArray *a = ArrayOverFile(dir.file("f"));
    ASSERT_EQ(ByteArrayInsertBytes(a, 5000, "inserted", 8), RC_SUCCESS);
    const std::string content = bytes.substr(0, 5000) + "inserted" + bytes.substr(5000);
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    // The window size sets the chunk size of the copy. The 10,008 bytes go out as 4002, 4002 and
    // 2004, and the second chunk runs across the insertion at 5000.
    ASSERT_EQ(ByteViewSetWindowSize(v, 4002), RC_SUCCESS);

    Gio *out = nullptr;
    ASSERT_EQ(GioCreateFile(&out), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(out, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, dir.file("all").c_str()), RC_SUCCESS);
    CopyProgress whole;
    // A null range copies the whole array.
    ASSERT_EQ(ByteViewCopyToGio(v, nullptr, out, copyProgress, &whole), RC_SUCCESS);
    // The stream is destroyed before the file is read back, so the comparison sees the finished
    // output.
    ASSERT_EQ(GioDestroy(out), RC_SUCCESS);
    EXPECT_EQ(testsupport::ReadFile(dir.file("all")), content);
    // One call before the first chunk and one after each of the three: 0, 4002, 8004 and 10,008
    // bytes.
    ASSERT_EQ(whole.calls.size(), 4u);
    EXPECT_DOUBLE_EQ(whole.calls[0], 0.0);
    EXPECT_DOUBLE_EQ(whole.calls[1], 4002.0 / 10008 * 100);
    EXPECT_DOUBLE_EQ(whole.calls[3], 100.0);

    // Cancel at the second call: RC_CANCELED, and only the first chunk was written.
    ASSERT_EQ(GioCreateFile(&out), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(out, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, dir.file("part").c_str()), RC_SUCCESS);
    CopyProgress canceled;
    canceled.cancelAt = 1;
    // Progress is relative to the range, not to the array: after one chunk it is 4002 of 9000,
    // about 44.5 percent.
    const BYTEARRAYRANGE range = {100, 9000};
    EXPECT_EQ(ByteViewCopyToGio(v, &range, out, copyProgress, &canceled), RC_CANCELED);
    ASSERT_EQ(GioDestroy(out), RC_SUCCESS);
    EXPECT_EQ(testsupport::ReadFile(dir.file("part")), content.substr(100, 4002));
    EXPECT_EQ(canceled.calls.size(), 3u); // the last one reports where it stopped
    EXPECT_DOUBLE_EQ(canceled.calls[2], 4002.0 / 9000 * 100);

    const BYTEARRAYRANGE tooLong = {9000, 2000};
    EXPECT_EQ(ByteViewCopyToGio(v, &tooLong, out, nullptr, nullptr), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// The array reads "abcXYZdef", and the range takes bytes from before, inside and after the
// insertion. The buffer starts with longer content, so the check of count shows that the old items
// are replaced, neither appended to nor left over at the end.
TEST(ByteView, ReadRangeReplacesTheBuffer)
{
    ByteArray *a = ArrayOverBytes("abcdef");
    ASSERT_EQ(ByteArrayInsertBytes(a, 3, "XYZ", 3), RC_SUCCESS);
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    GROW_ARRAY64 buffer = Buffer("previous content");
    const BYTEARRAYRANGE r = {1, 6};
    ASSERT_EQ(ByteViewReadRange(v, &r, &buffer), RC_SUCCESS);
    EXPECT_EQ(std::string(static_cast<const char *>(buffer.items), buffer.count), "bcXYZd");
    FreeBuffer(&buffer);
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// The threads share the array, which nobody changes while they run, and each makes its own view,
// since a view carries cache state that its accesses change.
TEST(ByteView, ThreadsReadOneArrayThroughTheirOwnViews)
{
    testsupport::TempDir dir;
    const std::string bytes = randomBytes(1 << 20, 9);
    testsupport::WriteFile(dir.file("f"), bytes);
    ByteArray *a = ArrayOverFile(dir.file("f"));
    ASSERT_EQ(ByteArrayInsertBytes(a, 1000, "memory piece", 12), RC_SUCCESS);
    const std::string content = bytes.substr(0, 1000) + "memory piece" + bytes.substr(1000);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds only because all threads are joined before those variables go
        // away and before the array is destroyed.
        threads.emplace_back([&, t] {
            ByteView *v = nullptr;
            ByteViewCreate(&v, a);
            // Small read-aheads make every thread go to the file often.
            ByteViewSetReadAhead(v, 512);
            std::mt19937 rng(t);
            for (int i = 0; i < 3000; ++i) {
                // pos stays below size-64 and len is at most 64, so each range ends inside the
                // array and any error counts as a mismatch.
                const uint64_t pos = rng() % (content.size() - 64), len = 1 + rng() % 64;
                const BYTEARRAYRANGE r = {pos, len};
                const uint8_t *p = nullptr;
                // The result is tested first, so memcmp never sees p after a failed access.
                if (ByteViewAccess(v, &r, &p) != 0 || std::memcmp(p, content.data() + pos, len) != 0)
                    ++mismatches;
            }
            ByteViewDestroy(v);
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// Fills the view from both the file part and the memory part, then removes the content under it.
// An access that answered from remembered state would succeed where the empty array must give
// RC_OUT_OF_RANGE.
TEST(ByteView, NothingStaleAfterTheArrayIsEmptied)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("f"), std::string("0123456789"));
    ByteArray *a = ArrayOverFile(dir.file("f"));
    ASSERT_EQ(ByteArrayInsertBytes(a, 10, "abcdef", 6), RC_SUCCESS);
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    const BYTEARRAYRANGE file = {2, 3}, memory = {11, 3};
    const uint8_t *p = nullptr;
    ASSERT_EQ(ByteViewAccess(v, &file, &p), RC_SUCCESS);
    ASSERT_EQ(ByteViewAccess(v, &memory, &p), RC_SUCCESS);
    ASSERT_EQ(ByteArrayEmpty(a), RC_SUCCESS);
    EXPECT_EQ(ByteViewAccess(v, &file, &p), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteViewAccess(v, &memory, &p), RC_OUT_OF_RANGE);
    // The new content has the same 16 bytes of length as the old, so the length alone cannot
    // reveal the change. Range 11..13 held "bcd" before and must now give "ONM".
    ASSERT_EQ(ByteArrayInsertBytes(a, 0, "ZYXWVUTSRQPONMLK", 16), RC_SUCCESS);
    ASSERT_EQ(ByteViewAccess(v, &memory, &p), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 3), "ONM");
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}
