// A 10 GiB sparse file (made here) through the engine: the first screen reads
// only around the visible lines, the end, the middle and the start paint their
// own offsets, a paint draws the same number of lines anywhere, a selection
// of the whole file is two numbers and a clipped outline, and clicks, keys and
// typing work at positions past 4 GiB.
#include "recordingcore.h"

#include "HexEditor/HexViewFile.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace hexviewtest;

namespace {

constexpr uint64_t kSize = 10ull << 30;
const char kEndMarker[] = "TRELLAN-END!"; // the last 12 bytes
const char kMiddleMarker[] = "MIDDLE";      // at 5 GiB

uint64_t BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

class BigFile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new testsupport::TempDir;
        path = dir->file("big.bin");
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ASSERT_EQ(pwrite(fd, kEndMarker, 12, static_cast<off_t>(kSize - 12)), 12);
        ASSERT_EQ(pwrite(fd, kMiddleMarker, 6, static_cast<off_t>(kSize / 2)), 6);
        close(fd);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(HexViewOpenFile(path.c_str(), &array), RC_SUCCESS);
        ASSERT_EQ(StringFactoryCreate(&factory, nullptr, 0), RC_SUCCESS);
        ASSERT_EQ(LineProducerCreateSimple(&producer, array, factory), RC_SUCCESS);
        SetTestFont(core);
        core.setBytesPerLine(16);
        core.height = 2160;
        core.setByteArray(array);
        core.setLineProducer(producer);
        core.resize(900);
    }
    void TearDown() override
    {
        core.setByteArray(nullptr);
        core.setLineProducer(nullptr);
        LineProducerDestroy(producer);
        StringFactoryDestroy(factory);
        ByteArrayDestroy(array);
    }
    static std::string Offset(uint64_t position)
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%09llX", static_cast<unsigned long long>(position));
        return text;
    }
    uint64_t firstLine() const { return static_cast<uint64_t>(core.scrollY() / core.lineHeight()); }

    static testsupport::TempDir *dir;
    static std::string path;
    ByteArray *array = nullptr;
    StringFactory *factory = nullptr;
    LineProducer *producer = nullptr;
    RecordingCore core;
};

testsupport::TempDir *BigFile::dir = nullptr;
std::string BigFile::path;

TEST_F(BigFile, FirstScreenReadsOnlyAroundTheVisibleLines)
{
    EXPECT_EQ(core.fileSize(), kSize);
    EXPECT_EQ(core.offsetWidthChars(), 11); // 0x + 9 digits
    const uint64_t before = BytesRead();
    core.paintListing(HexRect{0, 0, 900, 2160});
    const uint64_t read = BytesRead() - before;
    // 128 visible lines of 16 bytes; the view reads one window of at most
    // 1 MiB around them, never the file.
    EXPECT_GT(read, 0u);
    EXPECT_LE(read, 2u << 20);
    ASSERT_EQ(core.texts.size(), static_cast<size_t>(2160 / 17 + 2));
    for (size_t i = 0; i < core.texts.size(); i++)
        EXPECT_EQ(core.texts[i].substr(0, 12), Offset(i * 16) + " ") << i;
}

TEST_F(BigFile, EndMiddleAndBackPaintTheirOwnOffsets)
{
    const uint64_t lines = kSize / 16;
    EXPECT_EQ(core.totalHeight(), lines * 17);
    EXPECT_EQ(core.scrollRange, lines * 17);

    core.scrollToEnd();
    EXPECT_EQ(core.scrollY(), static_cast<int64_t>(lines * 17 - 2160));
    const uint64_t before = BytesRead();
    core.paintListing(HexRect{0, 0, 900, 2160});
    EXPECT_LE(BytesRead() - before, 2u << 20);
    ASSERT_FALSE(core.texts.empty());
    const std::string &last = core.texts.back();
    EXPECT_EQ(last.substr(0, 12), Offset(kSize - 16) + " ");
    EXPECT_NE(last.find("54 52 45 4C 4C 41 4E 2D 45 4E 44 21"), std::string::npos) << last;
    EXPECT_NE(last.find(kEndMarker), std::string::npos);
    EXPECT_EQ(core.texts.front().substr(0, 12), Offset(firstLine() * 16) + " ");
    const size_t linesAtEnd = core.texts.size();

    core.setScrollY(static_cast<int64_t>(kSize / 2 / 16 * 17), false);
    core.paintListing(HexRect{0, 0, 900, 2160});
    ASSERT_FALSE(core.texts.empty());
    EXPECT_EQ(core.texts.front().substr(0, 12), Offset(kSize / 2) + " ");
    EXPECT_NE(core.texts.front().find("4D 49 44 44 4C 45"), std::string::npos);
    // A paint draws the visible lines and no more, wherever it is.
    EXPECT_EQ(core.texts.size(), static_cast<size_t>(2160 / 17 + 2));
    EXPECT_GE(linesAtEnd, static_cast<size_t>(2160 / 17));

    core.scrollToTop();
    core.paintListing(HexRect{0, 0, 900, 2160});
    EXPECT_EQ(core.texts.front().substr(0, 12), Offset(0) + " ");
}

// Every line can be reached: line by line up from the end, and the last line
// is the file's last 16 bytes.
TEST_F(BigFile, EveryLineReachableLineByLine)
{
    core.scrollToEnd();
    const uint64_t endLine = firstLine();
    core.scrollLineUp();
    EXPECT_EQ(firstLine(), endLine - 1);
    core.scrollLineDown();
    EXPECT_EQ(firstLine(), endLine);
    // A page is the view less one line.
    const int64_t y = core.scrollY();
    core.pageUp();
    EXPECT_EQ(core.scrollY(), y - (2160 - 17));
}

TEST_F(BigFile, WholeFileSelectionIsTwoNumbersAndAClippedOutline)
{
    core.manager().setCursorPosition(0);
    core.selectAll();
    ASSERT_EQ(core.manager().totalSelectedLength(), static_cast<int64_t>(kSize));
    core.setScrollY(static_cast<int64_t>(kSize / 3 / 16 * 17), false);
    for (int pass = 0; pass < 2; pass++) {
        core.path.clear();
        core.paintListing(HexRect{0, 0, 900, 2160});
        // Hex and text fills and outlines, each a handful of points within a
        // band of two lines around the view.
        ASSERT_FALSE(core.path.empty());
        for (const HexPoint &p : core.path) {
            EXPECT_GE(p.y, -2 * 17.0);
            EXPECT_LE(p.y, 2160 + 2 * 17.0);
        }
        int shapes = 0;
        for (const std::string &call : core.calls)
            shapes += call == "beginPath";
        EXPECT_EQ(shapes, 4);
        core.scrollToEnd();
    }
}

TEST_F(BigFile, ClicksKeysAndTypingPast4GiB)
{
    // Ctrl+Shift+Down selects to the end and brings the end into view.
    core.manager().setCursorPosition(0);
    core.selectToFileEnd();
    EXPECT_EQ(core.manager().currentSelection()->end(), static_cast<int64_t>(kSize - 1));
    EXPECT_EQ(core.scrollY(), static_cast<int64_t>(core.totalHeight() - 2160));

    // A click on the last line's third byte.
    const double y = 2160 - 17 + 5;
    core.mousePressed(HexPoint{core.hexX() + 2 * 24 + 4, y}, false);
    EXPECT_EQ(core.manager().cursorPosition(), static_cast<int64_t>(kSize - 16 + 2));

    // Insert mode, two digits just before the end marker.
    core.toggleInsertMode();
    core.manager().setCursorPosition(static_cast<int64_t>(kSize - 12));
    CoreText a("a"), b("B");
    core.textInput(a);
    core.textInput(b);
    EXPECT_EQ(core.fileSize(), kSize + 1);
    EXPECT_EQ(core.manager().cursorPosition(), static_cast<int64_t>(kSize - 11));
    ByteView *view = nullptr;
    ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    const BYTEARRAYRANGE tail{kSize - 13, 14};
    const uint8_t *p = nullptr;
    ASSERT_EQ(ByteViewAccess(view, &tail, &p), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 14), std::string("\0\xAB", 2) + kEndMarker);
    ByteViewDestroy(view);
}

} // namespace
