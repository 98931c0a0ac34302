// Layout of the hex view engine: bytes per line for widths, fonts and
// settings, the offset column in every format, the header that labels the
// byte columns, scrolling, and the recorded draw calls of one screen.
#include "recordingcore.h"

#include "results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hexviewtest;

namespace {

std::vector<uint8_t> Ascii(size_t count)
{
    std::vector<uint8_t> bytes;
    const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (size_t i = 0; i < count; i++)
        bytes.push_back(static_cast<uint8_t>(alphabet[i % 62]));
    return bytes;
}

std::string Join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += line + "\n";
    return out;
}

TEST(HexViewLayout, WithoutProducerOneLineAndOnlyBackgrounds)
{
    RecordingCore core;
    core.setByteArray(nullptr);
    // Before any font: one line of 11 pixels, and nothing can be fitted
    // (no division by a character width of 0).
    EXPECT_EQ(core.totalHeight(), 11u);
    core.setBytesPerLineFixed(false);
    core.resize(500);
    EXPECT_EQ(core.fittingBytesPerLine(), 0);
    EXPECT_EQ(core.bytesPerLine(), 8);
    EXPECT_EQ(core.lineHeight(), 11.0);
    const auto listing = core.paintListing(HexRect{0, 0, 300, 100});
    EXPECT_EQ(Join(listing), "beginTextDrawing\n"
                             "translate 0.0 0.0\n"
                             "fillRect 0.0 0.0 0.0 100.0 #FF80CC\n"
                             "fillRect 0.0 0.0 0.0 100.0 #CCCCCC\n"
                             "endTextDrawing\n");
}

TEST(HexViewLayout, EmptyArrayPaintsBackgroundsAndCaret)
{
    ArrayFixture bytes;
    RecordingCore core;
    SetTestFont(core);
    bytes.attach(core);
    core.resize(400);
    core.toggleInsertMode(); // insert mode shows a caret
    const auto listing = core.paintListing(HexRect{0, 0, 400, 100});
    ASSERT_EQ(listing.size(), 6u) << Join(listing);
    EXPECT_EQ(listing[2].rfind("fillRect 0.0 0.0", 0), 0u);
    // The caret: one pixel wide before the first hex digit, in black.
    EXPECT_EQ(listing[4], "fillRect " + Number(core.hexX() - 1) + " 0.0 1.0 17.0 #000000");
}

// Bytes per line that fit a width: offset column, gap, three cells per hex
// byte, gap, one cell per text byte; three cells when results hide the text.
TEST(HexViewLayout, FittingBytesPerLineTable)
{
    struct Case {
        double width;
        double charWidth;
        size_t fileSize; // sets the offset digits
        bool prefix;
        bool resultsHideText;
        int expected;
    };
    const Case cases[] = {
        // 4 + 5*8 (0x + 3 digits) + 8 = 52; (800 - 52 - 8) / 32 = 23.1
        {800, 8, 0x1A0, true, false, 23},
        // without the prefix: 4 + 24 + 8 = 36; (800 - 36 - 8) / 32 = 23.6
        {800, 8, 0x1A0, false, false, 23},
        // results hide the text: (800 - 52) / 24 = 31.1
        {800, 8, 0x1A0, true, true, 31},
        // a wider font: 4 + 5*10 + 10 = 64; (800 - 64 - 10) / 40 = 18.15
        {800, 10, 0x1A0, true, false, 18},
        // a fractional font: 4 + 5*7.5 + 7.5 = 49; (1000 - 49 - 7.5) / 30 = 31.45
        {1000, 7.5, 0x1A0, true, false, 31},
        // five offset digits: 4 + 7*8 + 8 = 68; (500 - 68 - 8) / 32 = 13.25
        {500, 8, 0x12345, true, false, 13},
        // too narrow for one byte: nothing changes
        {60, 8, 0x1A0, true, false, 0},
    };
    for (const Case &c : cases) {
        ArrayFixture bytes(Ascii(c.fileSize));
        RecordingCore core;
        core.setCharWidth(c.charWidth);
        core.setDisplayPrefix(c.prefix);
        bytes.attach(core);
        HPARSINGRESULTS results = nullptr;
        if (c.resultsHideText) {
            ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
            core.setDisplayTextWithResults(false);
            core.setResults(results);
        }
        core.setBytesPerLineFixed(false);
        core.resize(c.width);
        EXPECT_EQ(core.fittingBytesPerLine(), c.expected) << c.width << " " << c.charWidth << " " << c.fileSize;
        if (c.expected > 0) {
            EXPECT_EQ(core.bytesPerLine(), c.expected);
            EXPECT_EQ(core.isTextColumnShown(), !c.resultsHideText);
        }
        core.setResults(nullptr);
        if (results)
            ResultsDestroy(results);
    }
}

// Over many widths and fonts the fitted line fits and one more byte would not.
TEST(HexViewLayout, FittedLineFitsAndOneMoreByteWouldNot)
{
    ArrayFixture bytes(Ascii(100000));
    for (double charWidth : {6.0, 7.2, 8.0, 9.6, 12.0}) {
        RecordingCore core;
        core.setCharWidth(charWidth);
        bytes.attach(core);
        core.setBytesPerLineFixed(false);
        for (int width = 200; width < 4000; width += 37) {
            core.resize(width);
            const int n = core.bytesPerLine();
            ASSERT_GT(n, 0);
            EXPECT_LE(core.minimumWidth(), width) << charWidth << " " << width;
            // The width asked for n bytes a line fits them, and no more.
            EXPECT_LE(core.widthForBytesPerLine(n), width) << charWidth << " " << width;
            EXPECT_GT(core.widthForBytesPerLine(n + 1), width) << charWidth << " " << width;
            const double oneMore =
                core.leftMargin() + core.offsetWidthChars() * charWidth + charWidth + 4.0 * (n + 1) * charWidth + charWidth;
            EXPECT_GT(oneMore, width) << charWidth << " " << width;
        }
        core.setByteArray(nullptr);
    }
}

TEST(HexViewLayout, OffsetColumnInEveryFormat)
{
    struct Case {
        size_t fileSize;
        int format;
        bool prefix;
        int widthChars;
        std::string secondLineOffset; // of the line at 16 bytes
    };
    const Case cases[] = {
        {0x1A0, LINE_NUMBER_FORMAT_HEX, true, 5, "0x010"},
        {0x1A0, LINE_NUMBER_FORMAT_HEX, false, 3, "010"},
        {255, LINE_NUMBER_FORMAT_DECIMAL, true, 3, "016"},
        {0x1A0, LINE_NUMBER_FORMAT_OCTAL, true, 4, "\\020"},
        {0x1A0, LINE_NUMBER_FORMAT_OCTAL, false, 3, "020"},
        {1000, LINE_NUMBER_FORMAT_LINE_NUMBER, true, 2, "01"},
    };
    for (const Case &c : cases) {
        ArrayFixture bytes(Ascii(c.fileSize));
        RecordingCore core;
        SetTestFont(core);
        core.setBytesPerLine(16);
        core.setDisplayPrefix(c.prefix);
        core.setLineNumberFormat(c.format);
        bytes.attach(core);
        core.resize(900);
        EXPECT_EQ(core.offsetWidthChars(), c.widthChars) << c.format << " " << c.prefix;
        EXPECT_DOUBLE_EQ(core.hexX(), 4.0 + (c.widthChars + 1) * 8.0);
        core.height = 40;
        core.paintListing(HexRect{0, 0, 900, 40});
        ASSERT_GE(core.texts.size(), 2u);
        EXPECT_EQ(core.texts[1].substr(0, c.secondLineOffset.size() + 1), c.secondLineOffset + " ");
    }
}

TEST(HexViewLayout, OffsetWidthChangeTellsTheHeader)
{
    ArrayFixture bytes(Ascii(255));
    RecordingCore core;
    SetTestFont(core);
    core.setDisplayPrefix(false);
    bytes.attach(core);
    const int before = core.linePropertyChanges;
    core.setLineNumberFormat(LINE_NUMBER_FORMAT_DECIMAL); // 2 hex digits, 3 decimal ones
    EXPECT_GT(core.linePropertyChanges, before);
    // A change of the bytes per line also renumbers the header's columns.
    const int again = core.linePropertyChanges;
    core.setBytesPerLine(12);
    EXPECT_GT(core.linePropertyChanges, again);
}

TEST(HexViewLayout, HeaderLabelsEveryByteColumn)
{
    ArrayFixture bytes(Ascii(0x12345678 % 4096));
    RecordingCore core;
    SetTestFont(core);
    core.setBytesPerLine(16);
    bytes.attach(core);
    core.setDisplayPrefix(false);
    core.setLineNumberFormat(LINE_NUMBER_FORMAT_DECIMAL);
    core.calls.clear();
    // An offset column of 4 characters: five blanks, then 00 to 0F.
    core.recording = true;
    core.paintHeader(HexRect{0, 0, 600, 25}, 25);
    core.recording = false;
    ASSERT_EQ(core.texts.size(), 1u);
    EXPECT_EQ(core.offsetWidthChars(), 4);
    EXPECT_EQ(core.texts[0], "     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ");
    EXPECT_EQ(core.calls[1], "fillRect 0.0 0.0 600.0 25.0 " + ColorName(core.backgroundColor()));
    // Each label stands above the first digit of its column.
    EXPECT_EQ(core.calls[3], "drawText 4.0 " + Number((25 - 14) / 1.3) + " \"" + core.texts[0] + "\"");
    EXPECT_DOUBLE_EQ(4.0 + 5 * 8.0, core.hexX());

    // Past 255 columns the labels keep their lowest two digits.
    core.texts.clear();
    core.setBytesPerLine(260);
    core.paintHeader(HexRect{0, 0, 600, 25}, 25);
    ASSERT_EQ(core.texts.size(), 1u);
    EXPECT_EQ(core.texts[0].substr(5 + 3 * 254, 18), "FE FF 00 01 02 03 ");
}

TEST(HexViewLayout, BytesPerLineKeepsTheTopByteAndSameValueOnlyResetsMinimumWidth)
{
    ArrayFixture bytes(Ascii(16 * 1000));
    RecordingCore core;
    SetTestFont(core);
    core.setBytesPerLine(16);
    bytes.attach(core);
    core.resize(900);
    core.setScrollY(17 * 100, false); // line 100: byte 1600 at the top
    ASSERT_EQ(core.scrollY(), 1700);
    core.setBytesPerLine(8);
    EXPECT_EQ(core.scrollY(), 17 * 200);
    EXPECT_EQ(static_cast<int64_t>(core.scrollY() / core.lineHeight()) * core.bytesPerLine(), 1600);
    core.setBytesPerLine(24); // 1600 / 24 = 66 (66 * 24 = 1584 in the top line)
    EXPECT_EQ(core.scrollY(), 17 * 66);
    EXPECT_EQ(core.scrollRange, static_cast<uint64_t>((16000 + 23) / 24 * 17));

    core.minimumWidthSet = -1;
    const int64_t y = core.scrollY();
    core.setBytesPerLine(24);
    EXPECT_EQ(core.minimumWidthSet, 0);
    EXPECT_EQ(core.scrollY(), y);
}

// A range shown: not moved when it is in sight; moved the least that shows
// it whole when it fits; from its first line when it is longer than the
// view.  Lines of 17 pixels, 16 bytes, a view of ten lines.
TEST(HexViewLayout, RangeShownWholeWhenItFitsElseFromItsStart)
{
    struct Case {
        const char *what;
        int64_t scrollY, start, length, expected;
    };
    const Case cases[] = {
        {"in sight", 0, 32, 16, 0},
        {"below", 0, 16 * 20, 64, 24 * 17 - 170},
        {"one byte below", 0, 16 * 40 + 3, 1, 41 * 17 - 170},
        {"partly in sight at the bottom", 0, 16 * 9, 32, 11 * 17 - 170},
        {"above", 50 * 17, 16 * 10 + 2, 32, 10 * 17},
        {"longer than the view", 0, 16 * 100 + 5, 16 * 30, 100 * 17},
        {"longer than the view, begun above it", 120 * 17, 16 * 100, 16 * 30, 100 * 17},
    };
    ArrayFixture bytes(Ascii(16 * 1000));
    RecordingCore core;
    SetTestFont(core);
    core.setBytesPerLine(16);
    bytes.attach(core);
    core.resize(900);
    core.height = 170;
    for (const Case &c : cases) {
        core.setScrollY(c.scrollY, false);
        ASSERT_EQ(core.scrollY(), c.scrollY) << c.what;
        core.ensureRangeVisible(c.start, c.length);
        EXPECT_EQ(core.scrollY(), c.expected) << c.what;
    }
}

TEST(HexViewLayout, ResultsWithoutTextHideTheTextColumnAtOnce)
{
    ArrayFixture bytes(Ascii(1000));
    RecordingCore core;
    SetTestFont(core);
    bytes.attach(core);
    core.setBytesPerLineFixed(false);
    core.resize(800);
    EXPECT_TRUE(core.isTextColumnShown());
    EXPECT_EQ(core.bytesPerLine(), 23);
    HPARSINGRESULTS results = nullptr;
    ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
    core.setResults(results);
    EXPECT_TRUE(core.isTextColumnShown()); // DisplayTextWithResults is on
    core.setDisplayTextWithResults(false);
    EXPECT_FALSE(core.isTextColumnShown());
    EXPECT_EQ(core.bytesPerLine(), 31);
    // Nothing of the text column is drawn: the line ends after the hex column.
    core.paintListing(HexRect{0, 0, 800, 40});
    ASSERT_FALSE(core.texts.empty());
    EXPECT_EQ(core.texts[0].size(), static_cast<size_t>(core.offsetWidthChars() + 1 + 3 * 31));
    core.setResults(nullptr);
    EXPECT_TRUE(core.isTextColumnShown());
    EXPECT_EQ(core.bytesPerLine(), 23);
    ResultsDestroy(results);
}

TEST(HexViewLayout, ShadingOddLinesOrEverySecondColumnGroup)
{
    ArrayFixture bytes(Ascii(64));
    RecordingCore core;
    SetTestFont(core);
    core.setBytesPerLine(16);
    bytes.attach(core);
    core.resize(900);
    core.height = 80;
    core.setBytesPerColumn(1);
    auto fills = [&](const std::vector<std::string> &listing) {
        std::vector<std::string> out;
        for (const std::string &call : listing)
            if (call.find("#B3B3B3") != std::string::npos)
                out.push_back(call);
        return out;
    };
    // Line colour (0.7, 0.7, 0.7); the hex column starts at 4 + 4*8 + 8 = 44,
    // its shading half a gap before.
    EXPECT_EQ(fills(core.paintListing(HexRect{0, 0, 900, 80})),
              (std::vector<std::string>{"fillRect 40.0 17.0 384.0 17.0 #B3B3B3", "fillRect 40.0 51.0 384.0 17.0 #B3B3B3"}));
    core.setBytesPerColumn(4);
    EXPECT_EQ(fills(core.paintListing(HexRect{0, 0, 900, 80})),
              (std::vector<std::string>{"fillRect 136.0 0.0 96.0 80.0 #B3B3B3", "fillRect 328.0 0.0 96.0 80.0 #B3B3B3"}));
}

// One screen of a small fixture, call by call: backgrounds, shading, the
// selection's fills, a search hit, the selection's outlines, the lines.
TEST(HexViewLayout, RecordedScreenOfASmallFixture)
{
    ArrayFixture bytes(Ascii(40));
    RecordingCore core;
    SetTestFont(core);
    core.setBytesPerLine(16);
    core.setBytesPerColumn(1);
    bytes.attach(core);
    core.resize(600);
    core.height = 60;
    // Overwrite mode: bytes 5 to 20 selected.
    core.manager().setCursorPosition(5);
    core.manager().currentSelection()->set(5, 20, false, true);
    // One search hit over 0x22..0x24.
    HSORTCOL hits = nullptr;
    ASSERT_EQ(SortcolCreate(&hits, ByteArrayComparePositions, nullptr, nullptr), RC_SUCCESS);
    BYTEARRAYRANGE hit{0x22, 3};
    ASSERT_EQ(SortcolAppend(hits, &hit.pos, &hit), RC_SUCCESS);
    core.setSearchHits(hits);

    const auto listing = core.paintListing(HexRect{0, 0, 600, 60});
    const std::string expected =
        "beginTextDrawing\n"
        "translate 0.0 0.0\n"
        // offset column (4 + 4*8 + 8/2) and the data area (4 + 384 + 8 + 128 + 4)
        "fillRect 0.0 0.0 40.0 60.0 #FF80CC\n"
        "fillRect 40.0 0.0 528.0 60.0 #CCCCCC\n"
        // line 1 shaded
        "fillRect 40.0 17.0 384.0 17.0 #B3B3B3\n"
        // selection fill, hex shape: x(col) = 41 + 24 col, inset 1, from
        // column 5 of line 0 to column 4 of line 1
        "beginPath\n"
        "moveTo 161.0 1.0\n"
        "lineTo 424.0 1.0\n"
        "lineTo 424.0 18.0\n"
        "lineTo 160.0 18.0\n"
        "lineTo 160.0 32.0\n"
        "lineTo 41.0 32.0\n"
        "lineTo 41.0 16.0\n"
        "lineTo 161.0 16.0\n"
        "closePath\n"
        "fillPath #0000B3\n"
        // text shape: x(col) = 436 + 8 col
        "beginPath\n"
        "moveTo 476.0 0.0\n"
        "lineTo 565.0 0.0\n"
        "lineTo 565.0 17.0\n"
        "lineTo 477.0 17.0\n"
        "lineTo 477.0 33.0\n"
        "lineTo 436.0 33.0\n"
        "lineTo 436.0 17.0\n"
        "lineTo 476.0 17.0\n"
        "closePath\n"
        "fillPath #000099\n"
        // the hit, columns 2 to 4 of line 2
        "beginPath\n"
        "moveTo 89.0 35.0\n"
        "lineTo 160.0 35.0\n"
        "lineTo 160.0 49.0\n"
        "lineTo 89.0 49.0\n"
        "closePath\n"
        "fillPath #FFFF00\n"
        "beginPath\n"
        "moveTo 452.0 34.0\n"
        "lineTo 477.0 34.0\n"
        "lineTo 477.0 50.0\n"
        "lineTo 452.0 50.0\n"
        "closePath\n"
        "fillPath #FFFF00\n"
        // outlines of the selection
        "beginPath\n"
        "moveTo 161.0 1.0\n"
        "lineTo 424.0 1.0\n"
        "lineTo 424.0 18.0\n"
        "lineTo 160.0 18.0\n"
        "lineTo 160.0 32.0\n"
        "lineTo 41.0 32.0\n"
        "lineTo 41.0 16.0\n"
        "lineTo 161.0 16.0\n"
        "closePath\n"
        "strokePath #0000B3\n"
        "beginPath\n"
        "moveTo 476.0 0.0\n"
        "lineTo 565.0 0.0\n"
        "lineTo 565.0 17.0\n"
        "lineTo 477.0 17.0\n"
        "lineTo 477.0 33.0\n"
        "lineTo 436.0 33.0\n"
        "lineTo 436.0 17.0\n"
        "lineTo 476.0 17.0\n"
        "closePath\n"
        "strokePath #000033\n"
        // the three lines, 2 pixels down in their 17-pixel rows
        "setPenColor #000000\n"
        "drawText 4.0 2.0 \"0x00 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  0123456789ABCDEF\"\n"
        "drawText 4.0 19.0 \"0x10 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56  GHIJKLMNOPQRSTUV\"\n"
        "drawText 4.0 36.0 \"0x20 57 58 59 5A 61 62 63 64                          WXYZabcd        \"\n"
        "endTextDrawing\n";
    EXPECT_EQ(Join(listing), expected);
    core.setSearchHits(nullptr);
    SortcolDestroy(hits);
}

} // namespace
