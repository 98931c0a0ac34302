// Byte arrays: the piece lists of the edge cases, and long random edit
// sequences checked against a plain vector.
#include "bytes_support.h"
#include "log.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace bytestest;

namespace {

constexpr BYTE_STORAGE_TYPE FILE_T = BYTE_STORAGE_FILE;
constexpr BYTE_STORAGE_TYPE MEM_T = BYTE_STORAGE_MEMORY;

// The letters repeat every 26 bytes, so byte 0 and byte 26 are both 'A' and byte 99 is 'V'.
// Content taken from a wrong offset shows up unless it is off by a multiple of 26.
std::string hundredBytes()
{
    std::string s;
    for (int i = 0; i < 100; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}

// One file storage of 100 bytes per test, shared by the arrays that fresh() makes. The fixture
// keeps its own reference until TearDown, so a test may destroy its arrays and still insert ranges
// of the same storage.
struct FileFixture : ::testing::Test {
    testsupport::TempDir dir;
    std::string path;
    std::string text = hundredBytes();
    ByteStorage *storage = nullptr;
    void SetUp() override
    {
        path = dir.file("hundred");
        testsupport::WriteFile(path, text);
        Gio *stream = OpenFile(path);
        ASSERT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
        // The storage goes on reading the file after this, so it must hold the stream by itself.
        ASSERT_EQ(GioDestroy(stream), RC_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS); }
    // Gives an array of the single piece {0, 0, 100, FILE_T}. The caller destroys it; the storage
    // stays with the fixture.
    ByteArray *fresh()
    {
        ByteArray *a = nullptr;
        EXPECT_EQ(ByteArrayCreate(&a), RC_SUCCESS);
        EXPECT_EQ(ByteArrayAppend(a, storage), RC_SUCCESS);
        return a;
    }
};

} // namespace

// Runs each edit on a fresh array and compares the whole piece list, not only the bytes, because a
// list with needless splits would still read correctly. A row is position in the array, offset in
// the storage, length and type. After three bytes go in at 40, the rest of the file sits at
// position 43 but still reads from offset 40.
TEST_F(FileFixture, PieceListsOfEdits)
{
    struct Case {
        const char *name;
        std::function<RC(ByteArray *)> edit;
        RC expected;
        std::vector<PieceRow> pieces;
    };
    // mid covers exactly the three inserted bytes. cut takes bytes 10 to 29, leaving pieces of 10
    // and 70. tooFar starts inside but ends at 101, one past the 100 bytes. empty has a valid
    // position and no length.
    const BYTEARRAYRANGE mid = {40, 3}, cut = {10, 20}, tooFar = {90, 11}, empty = {50, 0};
    const std::vector<Case> cases = {
        {"append", [](ByteArray *) { return RC_SUCCESS; }, RC_SUCCESS, {{0, 0, 100, FILE_T}}},
        {"insert in the middle",
         [](ByteArray *a) { return ByteArrayInsertBytes(a, 40, "xyz", 3); },
         RC_SUCCESS,
         {{0, 0, 40, FILE_T}, {40, 0, 3, MEM_T}, {43, 40, 60, FILE_T}}},
        {"insert then delete joins",
         [&](ByteArray *a) {
             // With the insert gone, the file pieces 0 to 39 and 40 to 99 touch both in the array
             // and in the storage, so they must become one piece again. A failing insert is
             // returned as it is, so that the comparison with expected catches it.
             RC rc = ByteArrayInsertBytes(a, 40, "xyz", 3);
             return rc ? rc : ByteArrayDeleteRange(a, &mid);
         },
         RC_SUCCESS,
         {{0, 0, 100, FILE_T}}},
        {"delete",
         [&](ByteArray *a) { return ByteArrayDeleteRange(a, &cut); },
         RC_SUCCESS,
         {{0, 0, 10, FILE_T}, {10, 30, 70, FILE_T}}},
        {"delete then reinsert the storage range joins",
         [&](ByteArray *a) {
             RC rc = ByteArrayDeleteRange(a, &cut);
             // This range counts in the storage, not in the array. Storage bytes 10 to 29 go in at
             // position 10, between a piece that ends at offset 10 and one that starts at offset
             // 30, so both seams close and one piece remains.
             const BYTEARRAYRANGE back = {10, 20};
             return rc ? rc : ByteArrayInsertStorageRange(a, 10, storage, &back);
         },
         RC_SUCCESS,
         {{0, 0, 100, FILE_T}}},
        {"insert past the end",
         [](ByteArray *a) { return ByteArrayInsertBytes(a, 101, "x", 1); },
         RC_OUT_OF_RANGE,
         {{0, 0, 100, FILE_T}}},
        {"delete past the end",
         [&](ByteArray *a) { return ByteArrayDeleteRange(a, &tooFar); },
         RC_INVALID_PARAMETER,
         {{0, 0, 100, FILE_T}}},
        {"delete nothing",
         [&](ByteArray *a) { return ByteArrayDeleteRange(a, &empty); },
         RC_SUCCESS,
         {{0, 0, 100, FILE_T}}},
        {"insert no bytes",
         [](ByteArray *a) { return ByteArrayInsertBytes(a, 5, "x", 0); },
         RC_SUCCESS,
         {{0, 0, 100, FILE_T}}},
        {"insert at 0",
         [](ByteArray *a) { return ByteArrayInsertBytes(a, 0, "ab", 2); },
         RC_SUCCESS,
         {{0, 0, 2, MEM_T}, {2, 0, 100, FILE_T}}},
        {"insert at the end",
         [](ByteArray *a) { return ByteArrayInsertBytes(a, 100, "ab", 2); },
         RC_SUCCESS,
         {{0, 0, 100, FILE_T}, {100, 0, 2, MEM_T}}},
    };
    for (const Case &c : cases) {
        ByteArray *a = fresh();
        EXPECT_EQ(c.edit(a), c.expected) << c.name;
        // Checked for the refused edits too: their expected list is the untouched single piece, so
        // an error must leave the array as it was.
        EXPECT_EQ(Pieces(a), c.pieces) << c.name << ": " << Describe(Pieces(a));
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }
}

// Two ways to add a range that carries on where the last piece stops, with different results.
// Inserting storage bytes 50 to 59 behind a piece over 0 to 49 makes one piece of 60. Appending a
// range of another array adds a piece of its own even though it would fit.
TEST_F(FileFixture, ContinuingRangeGrowsTheLastPieceButAppendRangeNeverJoins)
{
    ByteArray *a = nullptr;
    ASSERT_EQ(ByteArrayCreate(&a), RC_SUCCESS);
    const BYTEARRAYRANGE head = {0, 50}, next = {50, 10};
    ASSERT_EQ(ByteArrayInsertStorageRange(a, 0, storage, &head), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertStorageRange(a, 50, storage, &next), RC_SUCCESS);
    EXPECT_EQ(Pieces(a), (std::vector<PieceRow>{{0, 0, 60, FILE_T}}));

    ByteArray *whole = fresh();
    // whole lies over the same storage, so its bytes 60 to 69 continue a's last piece exactly.
    // Only the append itself can be the reason for the second row.
    const BYTEARRAYRANGE more = {60, 10};
    ASSERT_EQ(ByteArrayAppendRange(a, &more, whole), RC_SUCCESS);
    EXPECT_EQ(Pieces(a), (std::vector<PieceRow>{{0, 0, 60, FILE_T}, {60, 60, 10, FILE_T}}));
    EXPECT_EQ(Content(a), text.substr(0, 70));
    EXPECT_EQ(ByteArrayDestroy(whole), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// The source has two memory pieces of 8 and 12 bytes, each from its own storage. The range 5 to 14
// takes three bytes of the first, from offset 5, and seven of the second, from offset 0.
TEST(ByteArray, AppendRangeTakesOnePartPerPiece)
{
    ByteArray *src = ArrayOverBytes("01234567");
    ASSERT_EQ(ByteArrayInsertBytes(src, 8, "89abcdefghij", 12), RC_SUCCESS);
    ByteArray *dst = nullptr;
    ASSERT_EQ(ByteArrayCreate(&dst), RC_SUCCESS);
    const BYTEARRAYRANGE r = {5, 10};
    ASSERT_EQ(ByteArrayAppendRange(dst, &r, src), RC_SUCCESS);
    EXPECT_EQ(Pieces(dst), (std::vector<PieceRow>{{0, 5, 3, MEM_T}, {3, 0, 7, MEM_T}}));
    EXPECT_EQ(Content(dst), "56789abcde");
    // Partly outside the source: what lies inside is appended, then RC_OUT_OF_RANGE.
    const BYTEARRAYRANGE over = {18, 5};
    // The source has 20 bytes and the range asks for 18 to 22, so "ij" is appended although the
    // call returns an error. A caller that needs all or nothing has to check the range first.
    EXPECT_EQ(ByteArrayAppendRange(dst, &over, src), RC_OUT_OF_RANGE);
    EXPECT_EQ(Content(dst), "56789abcdeij");
    ByteArray *made = nullptr;
    // Creating from the same range is stricter than appending it: on the error made stays null, so
    // there is no partial array to destroy.
    EXPECT_EQ(ByteArrayCreateFromRange(&made, &over, src), RC_OUT_OF_RANGE);
    EXPECT_EQ(made, nullptr);
    ASSERT_EQ(ByteArrayCreateFromRange(&made, &r, src), RC_SUCCESS);
    EXPECT_EQ(Content(made), "56789abcde");
    EXPECT_EQ(ByteArrayDestroy(made), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(dst), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(src), RC_SUCCESS);
}

// The pattern starts afresh at the start of the range, not at a multiple of its length in the
// array. Range 2 to 6 with "xy" gives x y x y x, and the last repetition is cut short.
TEST(ByteArray, FillRange)
{
    ByteArray *a = ArrayOverBytes("ABCDEFGH");
    const BYTEARRAYRANGE r = {2, 5};
    ASSERT_EQ(ByteArrayFillRange(a, &r, "xy", 2), RC_SUCCESS);
    EXPECT_EQ(Content(a), "ABxyxyxH");
    // The end of the array at 8 separates three cases. tail starts exactly there and appends. past
    // starts behind it and is RC_OUT_OF_RANGE. over starts inside at 6 and runs to 11, which is
    // RC_INVALID_PARAMETER, so a fill cannot overwrite and lengthen in one call.
    const BYTEARRAYRANGE tail = {8, 3}, past = {9, 1}, over = {6, 5};
    // Filling nothing succeeds and changes nothing, at the start, inside and
    // at the end; past the end it is still out of range.
    for (uint64_t at : {0, 2, 8}) {
        const BYTEARRAYRANGE none = {at, 0};
        EXPECT_EQ(ByteArrayFillRange(a, &none, "xy", 2), RC_SUCCESS) << at;
    }
    // The start is checked even when there is nothing to fill, so a length of 0 does not excuse a
    // position past the end.
    const BYTEARRAYRANGE nonePast = {9, 0};
    EXPECT_EQ(ByteArrayFillRange(a, &nonePast, "xy", 2), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayFillRange(a, &r, "", 0), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayFillRange(a, &r, nullptr, 2), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayFillRange(a, &past, "z", 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayFillRange(a, &over, "z", 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(Content(a), "ABxyxyxH");
    // A range that starts at the end appends.
    ASSERT_EQ(ByteArrayFillRange(a, &tail, "123", 3), RC_SUCCESS);
    EXPECT_EQ(Content(a), "ABxyxyxH123");
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// Peak resident memory of this process so far, in KiB.
static uint64_t PeakResidentKiB()
{
    // VmHWM is the high-water mark of resident memory, so memory that was taken and given back
    // still counts.
    const std::string status = testsupport::ReadFile("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    // The 6 skips "VmHWM:"; strtoull then passes over the blanks and stops at the unit behind the
    // number. The result is 0 when the line is missing.
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Filling gigabytes of a sparse file neither allocates them nor changes what
// a fill means: the pieces share one block of a few MiB, and the bytes equal
// python3's fill of the file.
TEST(ByteArray, LargeFillUsesBoundedMemory)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("sparse");
    // The size lies just above 2^31, so an offset squeezed into a signed 32-bit number would fail
    // here, and the odd 77 bytes keep the end off block boundaries.
    const uint64_t size = (2ull << 30) + 77;
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Setting the length writes no data, so on a file system with sparse files only the blocks
        // that hold the marks take up disk space.
        ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(size)), 0);
        // Marks inside, before and after the filled range.
        for (uint64_t at : {uint64_t(0), uint64_t(1000), uint64_t(1) << 30, size - 5}) {
            ASSERT_EQ(fseeko(f, static_cast<off_t>(at), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite("MARK!", 1, 5, f), 5u);
        }
        ASSERT_EQ(std::fclose(f), 0);
    }
    ByteArray *a = ArrayOverFile(path);
    // A pattern length that divides no power of two, so that the pieces
    // must begin at whole repetitions.
    const std::string pattern = "Trellan-9";
    // The range starts in the middle of the mark at 1000: bytes 1000 to 1002 keep "MAR" and the
    // fill begins at the "K". The mark at 2^30 is covered entirely, and the one at the end of the
    // file stays.
    const BYTEARRAYRANGE r = {1003, (3ull << 29) + 12345};
    // The peak covers the whole life of the process, so it has to be read right before the fill.
    // Only the growth counts: less than 64 MiB for a fill of about 1.5 GiB.
    const uint64_t peakBefore = PeakResidentKiB();
    ASSERT_EQ(ByteArrayFillRange(a, &r, pattern.data(), pattern.size()), RC_SUCCESS);
    EXPECT_LT(PeakResidentKiB() - peakBefore, 64u * 1024) << "the fill allocated the range";
    uint64_t count = 0;
    ASSERT_EQ(ByteArrayQueryPieceCount(a, &count), RC_SUCCESS);
    ByteStorage *shared = nullptr;
    uint64_t filled = 0;
    for (uint64_t i = 0; i < count; ++i) {
        BYTEPIECE_INFO piece;
        ASSERT_EQ(ByteArrayQueryPiece(a, i, &piece), RC_SUCCESS);
        if (piece.storageType != BYTE_STORAGE_MEMORY)
            continue;
        // The array came from a file, so its memory pieces are those of the fill. They must all
        // use one storage from offset 0, which makes each start at a whole repetition. At 8 MiB or
        // less apiece, this range needs at least 193 of them.
        if (!shared)
            shared = piece.storage;
        EXPECT_EQ(piece.storage, shared);
        EXPECT_EQ(piece.offset, 0u);
        EXPECT_LE(piece.length, 8u << 20);
        filled += piece.length;
    }
    EXPECT_EQ(filled, r.len);

    // Windows at both ends of the range and of the file, across the first
    // and last piece boundaries, at the marks and at random places: their
    // bytes against python3's fill of the file.
    const uint64_t window = 65536;
    // Apart from the first and the last whole window of the file, these start 100 bytes before an
    // edge or a mark, so that one window shows the bytes on both sides of it.
    std::vector<uint64_t> starts = {0, r.pos - 100, r.pos + r.len - 100, size - window, (1ull << 30) - 100};
    for (uint64_t i = 0; i < count; ++i) {
        BYTEPIECE_INFO piece;
        ASSERT_EQ(ByteArrayQueryPiece(a, i, &piece), RC_SUCCESS);
        // Takes the first four pieces and the last three. The comparison adds to i instead of
        // subtracting from count, which is unsigned. Each window starts 1000 bytes before its
        // piece, or at 0 when the piece begins closer to the start than that.
        if (i < 4 || i + 4 > count)
            starts.push_back(piece.position - std::min<uint64_t>(piece.position, 1000));
    }
    std::mt19937_64 rng(26);
    for (int i = 0; i < 24; ++i)
        starts.push_back(rng() % (size - window));
    std::string args = testsupport::ShellQuote(path) + " " + std::to_string(r.pos) + " " + std::to_string(r.len) + " " +
                       testsupport::ShellQuote(pattern) + " " + std::to_string(window);
    std::string got;
    ByteView *view = nullptr;
    ASSERT_EQ(ByteViewCreate(&view, a), RC_SUCCESS);
    for (uint64_t start : starts) {
        // The starts go to python3 in the order in which the windows are read into got, since both
        // sides are compared as one long run of bytes.
        args += " " + std::to_string(start);
        // A window near the end is cut to what the file still has, as the script's read(window)
        // does. Otherwise the two outputs would differ in length.
        const BYTEARRAYRANGE part = {start, std::min(window, size - start)};
        GROW_ARRAY64 bytes;
        GrowArrayInit(&bytes, 1, nullptr);
        ASSERT_EQ(ByteViewReadRange(view, &part, &bytes), RC_SUCCESS);
        got.append(static_cast<const char *>(bytes.items), bytes.count);
        GrowArrayEmpty(&bytes);
    }
    // The reference is worked out from the file alone. phase is the place in the pattern at the
    // first filled byte of a window. The window 100 bytes before the end of the range begins
    // 1610624981 bytes into the fill, which leaves 2 when divided by the 9 pattern bytes, so it
    // starts with the "e" of "Trellan-9".
    const std::string expected =
        testsupport::RunPython("import sys\n"
                               "path, pos, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
                               "pattern, window = sys.argv[4].encode(), int(sys.argv[5])\n"
                               "src = open(path, 'rb')\n"
                               "out = bytearray()\n"
                               "for start in map(int, sys.argv[6:]):\n"
                               "    src.seek(start)\n"
                               "    want = bytearray(src.read(window))\n"
                               "    lo, hi = max(start, pos), min(start + len(want), pos + length)\n"
                               "    if lo < hi:\n"
                               "        k, phase = hi - lo, (lo - pos) % len(pattern)\n"
                               "        fill = (pattern[phase:] + pattern * (k // len(pattern) + 1))[:k]\n"
                               "        want[lo - start:hi - start] = fill\n"
                               "    out += want\n"
                               "sys.stdout.write(out.hex())\n",
                               args);
    // The script writes hex digits because the windows hold arbitrary bytes, zeros among them,
    // which need not survive as text output. The bytes read here are put in the same form.
    std::string hex;
    for (unsigned char c : got) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints this message and not two strings of
    // several million digits.
    EXPECT_TRUE(hex == expected) << "the filled bytes differ from python3's";
    EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// However long a fill is, its work is bounded: a terabyte takes at most
// 65,536 pieces (its block grows instead), and a fill longer than any
// block could serve (a script's length of -2, read as 2^64 - 2) is refused
// as memory it cannot have, before anything changes, in place of
// inserting pieces for hours.
TEST(ByteArray, FillOfAnyLengthIsBoundedWork)
{
    ByteArray *a = ArrayOverBytes("ABCDEFGH");
    // The range starts at the end of the eight bytes, so the fill appends. Spreading 2^40 bytes
    // over at most 65,536 pieces needs 2^24 bytes, or 16 MiB, a piece on average, twice the limit
    // that the smaller fill is held to.
    const BYTEARRAYRANGE terabyte = {8, 1ull << 40};
    ASSERT_EQ(ByteArrayFillRange(a, &terabyte, "xyz", 3), RC_SUCCESS);
    uint64_t length = 0, count = 0, changes = 0;
    ASSERT_EQ(ByteArrayQueryLength(a, &length), RC_SUCCESS);
    EXPECT_EQ(length, 8 + terabyte.len);
    ASSERT_EQ(ByteArrayQueryPieceCount(a, &count), RC_SUCCESS);
    // The 1 is the piece of the original eight bytes.
    EXPECT_LE(count, 1u + 65536u);
    // Every piece starts at a whole repetition: the bytes across the last
    // boundary and at the very end follow the pattern.
    BYTEPIECE_INFO last;
    ASSERT_EQ(ByteArrayQueryPiece(a, count - 1, &last), RC_SUCCESS);
    ByteView *view = nullptr;
    ASSERT_EQ(ByteViewCreate(&view, a), RC_SUCCESS);
    // Six bytes are read at three seams: from 5, "FGH" and then "xyz"; from four bytes before the
    // last piece, so that two come from that piece; and the final six. The pattern counts from
    // position 8, so the last byte, 2^40 - 1 bytes into the fill, must be an "x".
    for (uint64_t at : {uint64_t(5), last.position - 4, length - 6}) {
        const BYTEARRAYRANGE part = {at, 6};
        GROW_ARRAY64 bytes;
        GrowArrayInit(&bytes, 1, nullptr);
        ASSERT_EQ(ByteViewReadRange(view, &part, &bytes), RC_SUCCESS);
        std::string want;
        for (uint64_t i = at; i < at + 6; ++i)
            want += i < 8 ? "ABCDEFGH"[i] : "xyz"[(i - 8) % 3];
        EXPECT_EQ(std::string(static_cast<const char *>(bytes.items), bytes.count), want) << at;
        GrowArrayEmpty(&bytes);
    }
    EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);

    a = ArrayOverBytes("ABCDEFGH");
    // The counter is read before the refused fills and compared after them, which also catches an
    // edit that was made and then taken back.
    ASSERT_EQ(ByteArrayQueryChangeCounter(a, &changes), RC_SUCCESS);
    for (uint64_t len : {UINT64_MAX - 8, uint64_t(1) << 63, uint64_t(1) << 50}) {
        // Starting at 8, the longest fill ends at exactly UINT64_MAX, so its end does not overflow
        // and the refusal must come from the size. Even 2^50 bytes would need 16 GiB a piece to
        // stay within 65,536 pieces. The range from 0 also crosses the end of the array, so there
        // the test asks only for some error.
        const BYTEARRAYRANGE atEnd = {8, len}, inside = {0, len};
        EXPECT_EQ(ByteArrayFillRange(a, &atEnd, "x", 1), RC_OUT_OF_MEMORY) << len;
        EXPECT_NE(ByteArrayFillRange(a, &inside, "x", 1), RC_SUCCESS) << len;
    }
    uint64_t after = 0;
    ASSERT_EQ(ByteArrayQueryChangeCounter(a, &after), RC_SUCCESS);
    EXPECT_EQ(after, changes);
    EXPECT_EQ(Content(a), "ABCDEFGH");
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

TEST(ByteArray, BitAndNumberWrites)
{
    // Bits count from the most significant bit of byte 0, and the buffer holds the field at its
    // low end. In the first case 0x0A is the four bits 1010 for bits 6 to 9: "10" ends byte 0,
    // giving 0x02, and "10" begins byte 1, giving 0x80. In the last case the lowest bit of 0x01
    // lands on the highest bit of the byte.
    struct Case {
        std::string before;
        uint64_t first, bits;
        std::string buffer;
        std::string after;
    } cases[] = {
        {std::string("\x00\x00", 2), 6, 4, "\x0A", std::string("\x02\x80", 2)},
        {"ab", 8, 8, "Z", "aZ"},
        {std::string("\xFF\xFF\xFF", 3), 3, 13, std::string("\x00\x00", 2), std::string("\xE0\x00\xFF", 3)},
        {std::string("\x00", 1), 0, 1, "\x01", "\x80"},
    };
    for (const Case &c : cases) {
        ByteArray *a = ArrayOverBytes(c.before);
        // The write takes only the bytes; the buffer stays the caller's and is freed after each
        // case.
        GROW_ARRAY64 buffer = Buffer(c.buffer);
        const BYTEARRAYRANGE bits = {c.first, c.bits};
        EXPECT_EQ(ByteArrayWriteBits(a, &bits, &buffer), RC_SUCCESS);
        EXPECT_EQ(Content(a), c.after) << c.first << "+" << c.bits;
        FreeBuffer(&buffer);
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }

    ByteArray *a = ArrayOverBytes(std::string(4, '\0'));
    // These ranges are in bits, and the array has 32 of them. nibble is the low half of byte 2.
    // past starts inside the array at bit 24 but would end at bit 40.
    const BYTEARRAYRANGE word = {0, 16}, wide = {0, 65}, none = {0, 0}, nibble = {20, 4}, past = {24, 16};
    EXPECT_EQ(ByteArrayWriteUnsignedInt(a, &word, 0x1234, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(Content(a), std::string("\x12\x34\x00\x00", 4));
    EXPECT_EQ(ByteArrayWriteUnsignedInt(a, &wide, 1, ENDIAN_BIG), RC_OUT_OF_RANGE);
    // A field of no bits is an error here, unlike the fill or the delete of no bytes, which
    // succeed.
    EXPECT_EQ(ByteArrayWriteUnsignedInt(a, &none, 1, ENDIAN_BIG), RC_BUFFER_TOO_SMALL);
    // In four bits -1 is 1111, so byte 2 becomes 0x0F; its upper half and the bytes around it keep
    // their values.
    EXPECT_EQ(ByteArrayWriteSignedInt(a, &nibble, -1, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(Content(a), std::string("\x12\x34\x0F\x00", 4));
    // In 16 bits -2 is 0xFFFE, and the little-endian order puts the low byte FE first.
    EXPECT_EQ(ByteArrayWriteSignedInt(a, &word, -2, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(Content(a), std::string("\xFE\xFF\x0F\x00", 4));
    // Bytes that would run past the end are refused, nothing changes.
    EXPECT_EQ(ByteArrayWriteUnsignedInt(a, &past, 1, ENDIAN_BIG), RC_OUT_OF_RANGE);
    // The end of this range wraps around: UINT64_MAX - 3 + 8 is 4 in 64 bits, which would pass a
    // plain comparison with the 32 bits of the array.
    const BYTEARRAYRANGE huge = {UINT64_MAX - 3, 8};
    EXPECT_EQ(ByteArrayWriteUnsignedInt(a, &huge, 1, ENDIAN_BIG), RC_OUT_OF_RANGE);
    EXPECT_EQ(Content(a), std::string("\xFE\xFF\x0F\x00", 4));
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// Inserts an array into itself at a place that splits one of its own pieces: "abcdef" at 2 must
// give "ab", the whole old content, then "cdef". A source that was read while it changed would
// give other bytes.
TEST(ByteArray, InsertItselfAndEmpty)
{
    ByteArray *a = ArrayOverBytes("abc");
    ASSERT_EQ(ByteArrayInsertBytes(a, 3, "def", 3), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertByteArray(a, 2, a), RC_SUCCESS);
    EXPECT_EQ(Content(a), "ababcdefcdef");
    ByteArray *none = ArrayOverBytes("");
    EXPECT_EQ(ByteArrayInsertByteArray(a, 0, none), RC_SUCCESS);
    // The array now has 12 bytes, so 13 is the first position that is refused.
    EXPECT_EQ(ByteArrayInsertByteArray(a, 13, a), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayPushStartPosition(a, 5), RC_SUCCESS);
    EXPECT_EQ(ByteArrayEmpty(a), RC_SUCCESS);
    // Both start at 1, so that a query that wrote nothing could not pass for an empty array.
    // Emptying must reset the pushed start position as well as the content.
    BYTEARRAYLENGTH length = 1;
    BYTEARRAYPOS top = 1;
    EXPECT_EQ(ByteArrayQueryLength(a, &length), RC_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ByteArrayQueryStartPosition(a, &top), RC_SUCCESS);
    EXPECT_EQ(top, 0u);
    EXPECT_EQ(ByteArrayDestroy(none), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

namespace {

// The reference for bit writes: bit i of the field (from its most
// significant end) lands on bit first + i of the bytes, counted from the
// most significant bit of byte 0.
void modelWriteBits(std::vector<uint8_t> &model, uint64_t first, uint64_t bits, const std::vector<uint8_t> &source)
{
    const uint64_t sourceBits = source.size() * 8;
    for (uint64_t i = 0; i < bits; ++i) {
        // The field lies at the low end of the source, so the spare bits in front are skipped.
        // With 13 bits in two bytes the first bit read is 16 - 13 = 3.
        const uint64_t s = sourceBits - bits + i;
        const bool bit = (source[s / 8] >> (7 - s % 8)) & 1;
        const uint64_t t = first + i;
        if (bit)
            model[t / 8] = static_cast<uint8_t>(model[t / 8] | (0x80 >> (t % 8)));
        else
            model[t / 8] = static_cast<uint8_t>(model[t / 8] & ~(0x80 >> (t % 8)));
    }
}

// Lays out the low bytes of value in the given order: 0x1234 in two bytes is 12 34 when big and 34
// 12 otherwise. When the field is no whole number of bytes, modelWriteBits then uses the last bits
// only: 0x0ABC as 12 little-endian bits is BC 0A here, of which C0A is written.
std::vector<uint8_t> encode(uint64_t value, uint64_t bytes, bool big)
{
    std::vector<uint8_t> out(bytes);
    for (uint64_t k = 0; k < bytes; ++k)
        out[big ? bytes - 1 - k : k] = static_cast<uint8_t>(value >> (8 * k));
    return out;
}

// Walks the pieces and adds up their lengths. Each must start where the one before it ended, and
// the sum must be the expected length, so there are no gaps or overlaps. A failed ASSERT leaves
// only this function; the calling test is marked as failed but runs on.
void checkInvariants(ByteArray *a, uint64_t expectedLength)
{
    uint64_t count = 0, at = 0;
    ASSERT_EQ(ByteArrayQueryPieceCount(a, &count), RC_SUCCESS);
    for (uint64_t i = 0; i < count; ++i) {
        BYTEPIECE_INFO info;
        ASSERT_EQ(ByteArrayQueryPiece(a, i, &info), RC_SUCCESS);
        ASSERT_EQ(info.position, at) << i;
        at += info.length;
    }
    ASSERT_EQ(at, expectedLength);
}

} // namespace

// Applies 4000 random edits to the array and to a vector and compares the two after each. The
// seeds are fixed, so a failure can be repeated, and the trace names the seed, the step and the
// operation that led to it.
TEST(ByteArray, RandomEditsMatchAPlainVector)
{
    testsupport::TempDir dir;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937_64 rng(seed);
        std::vector<uint8_t> model(20000 + seed * 1000);
        for (auto &b : model)
            b = static_cast<uint8_t>(rng());
        const std::string source = dir.file("source" + std::to_string(seed));
        testsupport::WriteFile(source, model);
        ByteArray *a = ArrayOverFile(source);
        // A view that lives through every edit: its cache must never serve
        // bytes of an older state.
        ByteView *view = nullptr;
        ASSERT_EQ(ByteViewCreate(&view, a), RC_SUCCESS);
        ASSERT_EQ(ByteViewSetReadAhead(view, 64), RC_SUCCESS);
        // Gives a number from 0 to n - 1, and 0 for an n of 0, where the remainder would be
        // undefined.
        auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
        for (int step = 0; step < 4000; ++step) {
            const uint64_t size = model.size();
            const int op = static_cast<int>(pick(9));
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " +
                         std::to_string(op));
            // Two of the nine operations insert, and content below 64 bytes is grown whatever was
            // drawn. The branches below can therefore count on 512 bits, more than the widest
            // field of 200, and their subtractions do not wrap.
            if (op <= 1 || size < 64) {
                // The extra 1 lets the position be the size itself, which appends.
                const uint64_t pos = pick(size + 1), len = 1 + pick(40);
                std::vector<uint8_t> bytes(len);
                for (auto &b : bytes)
                    b = static_cast<uint8_t>(rng());
                ASSERT_EQ(ByteArrayInsertBytes(a, pos, bytes.data(), len), RC_SUCCESS);
                model.insert(model.begin() + pos, bytes.begin(), bytes.end());
            } else if (op == 2) {
                // The length may be 0, so deletes of nothing are among the steps. It stops at the
                // end of the array, as a longer range would be refused.
                const uint64_t pos = pick(size), len = pick(std::min<uint64_t>(size - pos, 300) + 1);
                const BYTEARRAYRANGE r = {pos, len};
                ASSERT_EQ(ByteArrayDeleteRange(a, &r), RC_SUCCESS);
                model.erase(model.begin() + pos, model.begin() + pos + len);
            } else if (op == 3) {
                // The length is at least 1 and stays within the array, because a fill that starts
                // inside and runs past the end is an error.
                const uint64_t pos = pick(size), len = 1 + pick(std::min<uint64_t>(size - pos, 100));
                const std::string pattern = std::string(1 + pick(5), static_cast<char>(rng()));
                const BYTEARRAYRANGE r = {pos, len};
                ASSERT_EQ(ByteArrayFillRange(a, &r, pattern.data(), pattern.size()), RC_SUCCESS);
                for (uint64_t i = 0; i < len; ++i)
                    model[pos + i] = static_cast<uint8_t>(pattern[i % pattern.size()]);
            } else if (op == 4) {
                const uint64_t bits = 1 + pick(64);
                // Drawn below size * 8 - bits, so the field ends inside the array.
                const uint64_t first = pick(size * 8 - bits);
                const uint64_t value = rng();
                const bool big = rng() & 1;
                const BYTEARRAYRANGE r = {first, bits};
                ASSERT_EQ(ByteArrayWriteUnsignedInt(a, &r, value, big ? ENDIAN_BIG : ENDIAN_LITTLE), RC_SUCCESS);
                modelWriteBits(model, first, bits, encode(value, (bits + 7) / 8, big));
            } else if (op == 5) {
                const uint64_t bits = 1 + pick(200);
                const uint64_t first = pick(size * 8 - bits);
                std::vector<uint8_t> src((bits + 7) / 8);
                for (auto &b : src)
                    b = static_cast<uint8_t>(rng());
                // Clears the bits above the field, so that the buffer holds a number of exactly
                // that many bits. For 13 bits there are two bytes, and the mask 0x1F keeps five
                // bits of the first.
                if (bits % 8)
                    src[0] = static_cast<uint8_t>(src[0] & ((1u << (bits % 8)) - 1));
                GROW_ARRAY64 buffer = Buffer(std::string(src.begin(), src.end()));
                const BYTEARRAYRANGE r = {first, bits};
                ASSERT_EQ(ByteArrayWriteBits(a, &r, &buffer), RC_SUCCESS);
                FreeBuffer(&buffer);
                modelWriteBits(model, first, bits, src);
            } else if (op == 6) {
                const uint64_t pos = pick(size), len = 1 + pick(std::min<uint64_t>(size - pos, 500));
                const uint64_t at = pick(size + 1);
                const BYTEARRAYRANGE r = {pos, len};
                // The copy is taken before the insert, so at may lie inside the copied range. The
                // model goes through a separate vector for the same reason: a vector may not
                // insert a range of its own elements into itself.
                ByteArray *copy = nullptr;
                ASSERT_EQ(ByteArrayCreateFromRange(&copy, &r, a), RC_SUCCESS);
                ASSERT_EQ(ByteArrayInsertByteArray(a, at, copy), RC_SUCCESS);
                ASSERT_EQ(ByteArrayDestroy(copy), RC_SUCCESS);
                std::vector<uint8_t> part(model.begin() + pos, model.begin() + pos + len);
                model.insert(model.begin() + at, part.begin(), part.end());
            } else if (op == 7) {
                const uint64_t pos = pick(size), len = 1 + pick(std::min<uint64_t>(size - pos, 64));
                std::vector<uint8_t> bytes(len);
                for (auto &b : bytes)
                    b = static_cast<uint8_t>(rng());
                GROW_ARRAY64 buffer = Buffer(std::string(bytes.begin(), bytes.end()));
                const BYTEARRAYRANGE r = {pos, len};
                // Overwrites in place: the length must stay the same, which the check after the
                // step confirms.
                ASSERT_EQ(ByteArrayWrite(a, &r, &buffer), RC_SUCCESS);
                FreeBuffer(&buffer);
                std::copy(bytes.begin(), bytes.end(), model.begin() + pos);
            } else {
                // Undo-like: delete then reinsert the same bytes from a copy.
                const uint64_t pos = pick(size), len = 1 + pick(std::min<uint64_t>(size - pos, 200));
                const BYTEARRAYRANGE r = {pos, len};
                ByteArray *copy = nullptr;
                // The copy has to be made before the delete. The model is left alone, as the bytes
                // must come back exactly as they were.
                ASSERT_EQ(ByteArrayCreateFromRange(&copy, &r, a), RC_SUCCESS);
                ASSERT_EQ(ByteArrayDeleteRange(a, &r), RC_SUCCESS);
                ASSERT_EQ(ByteArrayInsertByteArray(a, pos, copy), RC_SUCCESS);
                ASSERT_EQ(ByteArrayDestroy(copy), RC_SUCCESS);
            }
            BYTEARRAYLENGTH length = 0;
            ASSERT_EQ(ByteArrayQueryLength(a, &length), RC_SUCCESS);
            ASSERT_EQ(length, model.size());
            // Read a random range through the long-lived view.
            const uint64_t pos = pick(model.size()), len = 1 + pick(std::min<uint64_t>(model.size() - pos, 300));
            const BYTEARRAYRANGE r = {pos, len};
            const uint8_t *bytes = nullptr;
            // The view hands out a pointer that nothing here frees, so the bytes are compared at
            // once, before the next edit.
            ASSERT_EQ(ByteViewAccess(view, &r, &bytes), RC_SUCCESS);
            ASSERT_TRUE(std::equal(bytes, bytes + len, model.begin() + pos));
            // Walking the pieces and reading the whole content costs far more than one random
            // range, so it is done at every 500th step and the pieces once more after the last.
            if (step % 500 == 0) {
                checkInvariants(a, model.size());
                ASSERT_EQ(Content(a), std::string(model.begin(), model.end()));
            }
        }
        checkInvariants(a, model.size());
        // Written out, the array is exactly the model's bytes.
        const std::string written = dir.file("written" + std::to_string(seed));
        const std::string expected = dir.file("expected" + std::to_string(seed));
        testsupport::WriteFile(expected, model);
        Gio *out = nullptr;
        ASSERT_EQ(GioCreateFile(&out), RC_SUCCESS);
        ASSERT_EQ(GioOpenFile(out, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, written.c_str()), RC_SUCCESS);
        ASSERT_EQ(ByteArrayWriteToGio(a, out), RC_SUCCESS);
        // The stream is let go before cmp opens the file by its name.
        ASSERT_EQ(GioDestroy(out), RC_SUCCESS);
        int status = -1;
        // cmp ends with status 0 only when the files are identical, in length too. status starts
        // at -1, which cannot be taken for that.
        testsupport::RunCommand("cmp " + testsupport::ShellQuote(written) + " " + testsupport::ShellQuote(expected),
                                &status);
        EXPECT_EQ(status, 0) << "seed " << seed;
        EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }
}

// Follows one log through its references: the creator lets go first, then the array does when its
// log is set to null.
TEST(ByteArray, LogIsHeldByReference)
{
    Log *log = nullptr;
    ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
    ByteArray *a = ArrayOverBytes("abc");
    // A pointer that is not null shows that the query really writes null for an array without a
    // log, and does not just leave the variable alone.
    Log *held = reinterpret_cast<Log *>(0x1);
    EXPECT_EQ(ByteArrayQueryLog(a, &held), RC_SUCCESS);
    EXPECT_EQ(held, nullptr);
    ASSERT_EQ(ByteArraySetLog(a, log), RC_SUCCESS);
    // The array keeps the log alive after its creator lets go.
    EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
    EXPECT_EQ(ByteArrayQueryLog(a, &held), RC_SUCCESS);
    EXPECT_EQ(held, log);
    int32_t mask = -1;
    // At this point only the array's reference keeps the log alive, so the call would touch freed
    // memory if ByteArraySetLog had stored the bare pointer. held is not destroyed here: the query
    // hands over no reference.
    EXPECT_EQ(LogQuerySeverityMask(held, &mask), RC_SUCCESS);
    EXPECT_EQ(ByteArraySetLog(a, nullptr), RC_SUCCESS);
    EXPECT_EQ(ByteArrayQueryLog(a, &held), RC_SUCCESS);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(ByteArraySetLog(nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// Tables of many pieces, built by one-byte edits in the orders that make the
// piece table split, merge and even out its nodes on every level: at the
// front, at the end, at random places, at piece boundaries, with deletes
// among them, and a delete over thousands of pieces.  The bytes must be the
// model's, the pieces must lie end to end, and taking back every edit in
// reverse, as the document's undo does, must leave the file's one piece.
TEST(ByteArray, ManyPiecesBuiltAndTakenBack)
{
    testsupport::TempDir dir;
    std::mt19937_64 fileRng(7);
    std::vector<uint8_t> original(1 << 16);
    for (auto &b : original)
        b = static_cast<uint8_t>(fileRng());
    const std::string path = dir.file("source");
    testsupport::WriteFile(path, original);

    // Where the one-byte edits go: at any byte, at position 0, two bytes further on at each step,
    // or at the start of a random piece.
    enum Where { Random, Front, Ascending, Boundary };
    // leastPieces makes sure that a case really builds a large table. An insert inside a piece
    // adds two pieces and one at a boundary adds one, so 20,000 random inserts give at most
    // 40,001. With 200,000 the limit is the bytes themselves: 65,536 of the file and 200,000
    // inserted, 265,536 pieces at the most.
    struct Case {
        const char *name;
        Where where;
        int deletePercent; // of the edits
        uint64_t edits;
        uint64_t leastPieces; // that the edits must have made
    };
    const Case cases[] = {
        {"inserts at random places", Random, 0, 20000, 30000},
        {"inserts at the front", Front, 0, 20000, 20000},
        {"inserts one after another", Ascending, 0, 20000, 39000},
        {"inserts at piece boundaries", Boundary, 0, 20000, 20000},
        {"deletes at random places", Random, 100, 20000, 12000},
        {"inserts and deletes at random places", Random, 40, 20000, 20000},
        {"inserts and deletes at piece boundaries", Boundary, 30, 20000, 6000},
        // Enough pieces for a third level of inner nodes.
        {"many inserts at random places", Random, 0, 200000, 240000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(11);
        std::vector<uint8_t> model = original;
        ByteArray *a = ArrayOverFile(path);
        // How to take each edit back: a deleted range comes back from a copy
        // of its pieces, an inserted one is deleted.
        struct Undo {
            BYTEARRAYRANGE range;
            // Null marks an insert. Otherwise the record owns this array until the edit is taken
            // back.
            ByteArray *deleted;
        };
        std::vector<Undo> undo;
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value. info
        // starts zeroed, so a failed query gives position 0.
        auto pieceStart = [&](uint64_t index) {
            BYTEPIECE_INFO info{};
            EXPECT_EQ(ByteArrayQueryPiece(a, index, &info), RC_SUCCESS);
            return info.position;
        };
        auto deleteRange = [&](const BYTEARRAYRANGE &r) {
            ByteArray *copy = nullptr;
            // Taken before the delete: afterwards the array no longer has these pieces, and the
            // copy is what brings them back.
            ASSERT_EQ(ByteArrayCreateFromRange(&copy, &r, a), RC_SUCCESS);
            ASSERT_EQ(ByteArrayDeleteRange(a, &r), RC_SUCCESS);
            model.erase(model.begin() + r.pos, model.begin() + r.pos + r.len);
            undo.push_back(Undo{r, copy});
        };
        for (uint64_t step = 0; step < c.edits; ++step) {
            const uint64_t size = model.size();
            uint64_t pieces = 0;
            ASSERT_EQ(ByteArrayQueryPieceCount(a, &pieces), RC_SUCCESS);
            // With 0 percent this is false for any number drawn, and with 100 it is true as long
            // as there is a byte to delete.
            const bool remove = static_cast<int>(rng() % 100) < c.deletePercent && size > 0;
            uint64_t pos = 0;
            switch (c.where) {
            case Random:
                // An insert may go behind the last byte, but a delete needs a byte at its
                // position.
                pos = rng() % (remove ? size : size + 1);
                break;
            case Front:
                pos = 0;
                break;
            case Ascending:
                // An inserted byte pushes the next file byte to 2 * step + 1, so the following
                // insert lands just behind that byte. Inserted and file bytes alternate and each
                // step after the first adds two pieces, about 40,000 in all.
                pos = std::min<uint64_t>(2 * step, size);
                break;
            case Boundary:
                pos = pieceStart(rng() % pieces);
                // A start equal to the size would leave nothing to delete, so the last byte is
                // taken instead.
                if (remove && pos == size)
                    pos = size - 1;
                break;
            }
            if (remove) {
                deleteRange(BYTEARRAYRANGE{pos, 1});
            } else {
                const uint8_t byte = static_cast<uint8_t>(rng());
                ASSERT_EQ(ByteArrayInsertBytes(a, pos, &byte, 1), RC_SUCCESS);
                model.insert(model.begin() + pos, byte);
                undo.push_back(Undo{BYTEARRAYRANGE{pos, 1}, nullptr});
            }
        }
        uint64_t pieces = 0;
        ASSERT_EQ(ByteArrayQueryPieceCount(a, &pieces), RC_SUCCESS);
        EXPECT_GE(pieces, c.leastPieces);
        checkInvariants(a, model.size());
        ASSERT_EQ(Content(a), std::string(model.begin(), model.end()));

        // One delete over the middle half of the pieces.
        const uint64_t first = pieceStart(pieces / 4), last = pieceStart(3 * pieces / 4);
        // The range begins one byte after a piece start and ends one byte into the piece at three
        // quarters, so its ends need not fall on boundaries. With 40,000 pieces it runs from piece
        // 10,000 to piece 30,000. It goes through deleteRange so that it is recorded like the
        // other edits.
        deleteRange(BYTEARRAYRANGE{first + 1, last - first});
        checkInvariants(a, model.size());
        ASSERT_EQ(Content(a), std::string(model.begin(), model.end()));

        // The last edit is taken back first, because each recorded position holds only for the
        // state right after its own edit.
        while (!undo.empty()) {
            const Undo u = undo.back();
            undo.pop_back();
            if (u.deleted) {
                ASSERT_EQ(ByteArrayInsertByteArray(a, u.range.pos, u.deleted), RC_SUCCESS);
                ASSERT_EQ(ByteArrayDestroy(u.deleted), RC_SUCCESS);
            } else {
                ASSERT_EQ(ByteArrayDeleteRange(a, &u.range), RC_SUCCESS);
            }
        }
        // The strictest check of the test: every split must have closed again, leaving one file
        // piece of 65,536 bytes. Right bytes spread over several pieces would fail here, though
        // the comparison of the content below would pass.
        EXPECT_EQ(Pieces(a), (std::vector<PieceRow>{{0, 0, original.size(), FILE_T}})) << Describe(Pieces(a));
        EXPECT_EQ(Content(a), std::string(original.begin(), original.end()));
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }
}
