// Line producers: rows against xxd, the offset formats and widths, the text
// column in UTF-8 and two-byte encodings, listeners, and comparison rows.
// What every kind of producer promises alike (rows, offsets, text columns)
// is checked against each kind: the plain producer, and the comparison
// producer on a comparison of the bytes with an equal copy.
#include "diffhelpers.h"
#include "lineproducer.h"
#include "qodiffline.h"
#include "stringfactory.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

using namespace difftest;

namespace {

// Owns a whole comparison: two arrays, the Diff, its line map and a producer for each side. The
// computation fills the Diff, the map lays its entries out in rows, and both producers show those
// rows, side 0 the reference and side 1 the candidate.
struct Comparison {
    ByteArray *a = nullptr;
    ByteArray *b = nullptr;
    Diff *diff = nullptr;
    DiffLineMap *map = nullptr;
    LineProducer *left = nullptr;
    LineProducer *right = nullptr;

    Comparison(StringFactory *factory, const Bytes &reference, const Bytes &candidate, int algorithm, int width)
    {
        a = MakeArray(reference);
        b = MakeArray(candidate);
        EXPECT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        EXPECT_EQ(DiffLineMapCreate(&map, diff), RC_SUCCESS);
        EXPECT_EQ(LineProducerCreateDiff(&left, a, factory, map, 0), RC_SUCCESS);
        EXPECT_EQ(LineProducerCreateDiff(&right, b, factory, map, 1), RC_SUCCESS);
        // The width goes in through one side and reaches the other through the shared map, as
        // ComparisonRowsFaceEachOther checks.
        EXPECT_EQ(LineProducerSetBytesPerLine(left, width), RC_SUCCESS);
        // Computed last, when the map and both producers are in place, so their rows come from the
        // notices of the running comparison and not from entries found at creation.
        EXPECT_EQ(DiffCompute(diff, algorithm, a, b), RC_SUCCESS);
    }
    // Released against the order of use: the producers show the map's rows and read the arrays,
    // and the map follows the Diff. Both producers are released here, so a test that destroys one
    // itself must not leave the old pointer behind.
    ~Comparison()
    {
        LineProducerDestroy(left);
        LineProducerDestroy(right);
        DiffLineMapDestroy(map);
        DiffDestroy(diff);
        ByteArrayDestroy(a);
        ByteArrayDestroy(b);
    }
};

const int E = LINE_ATTRIBUTE_EQUAL, D = LINE_ATTRIBUTE_DIFFERENT, I = LINE_ATTRIBUTE_INSERTED,
          X = LINE_ATTRIBUTE_DELETED, N = LINE_ATTRIBUTE_NOT_MATCHED;

// In the expectations below, code 2 goes with the bytes per line, 4 with the offset column and 5
// with the text column.
struct Listener {
    std::vector<int> codes;
    static RC Call(LineProducer *, void *context, int code)
    {
        static_cast<Listener *>(context)->codes.push_back(code);
        return RC_SUCCESS;
    }
};

// Holds what the tests create until TearDown. A test that makes a producer or an array by hand
// adds it to the vectors to have it released. A Comparison that is local to a test body ends
// before TearDown, while the factory still exists.
class LineProducerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(StringFactoryCreate(&factory, nullptr, 0), RC_SUCCESS); }
    void TearDown() override
    {
        // Cleared by hand because the fixture's members are destroyed after TearDown, when the
        // factory given to the comparisons is already gone. For the same reason the producers go
        // before the arrays they read.
        comparisons.clear();
        for (LineProducer *p : producers)
            LineProducerDestroy(p);
        for (ByteArray *a : arrays)
            ByteArrayDestroy(a);
        StringFactoryDestroy(factory);
    }
    LineProducer *Plain(const Bytes &bytes, int bytesPerLine)
    {
        // Stored first, so a test can reach the bytes of the producer just made through
        // arrays.back(), as OffsetWidthFollowsTheArray does to edit them.
        arrays.push_back(MakeArray(bytes));
        LineProducer *p = nullptr;
        EXPECT_EQ(LineProducerCreateSimple(&p, arrays.back(), factory), RC_SUCCESS);
        producers.push_back(p);
        EXPECT_EQ(LineProducerSetBytesPerLine(p, bytesPerLine), RC_SUCCESS);
        return p;
    }
    // The row's text; non-ASCII units as '?'.
    static std::string Text(LineProducer *p, uint64_t row, LINE_PRODUCER_LINE **out = nullptr)
    {
        LINE_PRODUCER_LINE *line = nullptr;
        EXPECT_EQ(LineProducerQueryLine(p, row, &line), RC_SUCCESS);
        if (!line)
            return "";
        if (out)
            *out = line;
        std::string text;
        const auto *units = static_cast<const UCCHAR *>(line->text.items);
        for (uint32_t k = 0; k < line->text.count; k++)
            text += units[k] < 128 ? static_cast<char>(units[k]) : '?';
        return text;
    }
    // Keeps the UTF-16 units as they are for the encoding tests, since Text would turn an accented
    // letter and the euro sign alike into '?'.
    static std::u16string Units(LineProducer *p, uint64_t row)
    {
        LINE_PRODUCER_LINE *line = nullptr;
        EXPECT_EQ(LineProducerQueryLine(p, row, &line), RC_SUCCESS);
        const auto *units = static_cast<const UCCHAR *>(line->text.items);
        return std::u16string(units, units + line->text.count);
    }
    // Goes by count, so a row of the plain producer gives an empty list even though its items hold
    // classes.
    static std::vector<int> Attributes(LINE_PRODUCER_LINE *line)
    {
        const auto *a = static_cast<const int32_t *>(line->attributes.items);
        return std::vector<int>(a, a + line->attributes.count);
    }

    struct Kind {
        const char *name;
        LineProducer *producer;
        bool comparison;
    };
    // One producer of every kind over the bytes: the plain one, and the
    // reference side of a comparison of the bytes with an equal copy, whose
    // rows show the same bytes.
    std::vector<Kind> EveryKind(const Bytes &bytes, int bytesPerLine)
    {
        LineProducer *plain = Plain(bytes, bytesPerLine);
        comparisons.push_back(
            std::make_unique<Comparison>(factory, bytes, bytes, DIFF_ALGORITHM_BYTE_BY_BYTE, bytesPerLine));
        // The comparison's left producer is not added to producers: its Comparison releases it,
        // and TearDown would release it a second time.
        return {{"plain", plain, false}, {"comparison", comparisons.back()->left, true}};
    }

    StringFactory *factory = nullptr;
    std::vector<ByteArray *> arrays;
    std::vector<LineProducer *> producers;
    std::vector<std::unique_ptr<Comparison>> comparisons;
};

} // namespace

// The 1001 bytes fill the last row exactly at 1 and at 7 per line (7 * 143 = 1001) and leave it
// short at 16 and 32, so full and padded last rows are both compared.
TEST_F(LineProducerTest, HexColumnEqualsXxd)
{
    testsupport::TempDir dir;
    std::mt19937_64 random(8);
    const Bytes bytes = RandomBytes(random, 1001, 256);
    testsupport::WriteFile(dir.file("data"), bytes);
    for (int n : {1, 7, 16, 32})
        for (const Kind &kind : EveryKind(bytes, n)) {
            LineProducer *p = kind.producer;
            int32_t digits = 0;
            LineProducerQueryOffsetColumnWidth(p, &digits);
            // The offset column and the blank after it: 1001 is 3E9 in hexadecimal, three digits
            // and "0x" make 5, so the bytes start at character 6.
            const size_t w = static_cast<size_t>(digits) + 1;
            std::istringstream xxd(testsupport::RunCommand("xxd -u -g1 -c " + std::to_string(n) + " " +
                                                           testsupport::ShellQuote(dir.file("data"))));
            std::string expected;
            uint64_t row = 0, count = 0;
            LineProducerQueryLineCount(p, &count);
            while (std::getline(xxd, expected)) {
                ASSERT_LT(row, count);
                LINE_PRODUCER_LINE *line = nullptr;
                const std::string text = Text(p, row, &line);
                EXPECT_EQ(line->readRange.pos, std::stoull(expected.substr(0, 8), nullptr, 16));
                std::string hex = text.substr(w, 3 * static_cast<size_t>(n));
                // xxd writes eight digits of offset, a colon and a blank, so its bytes begin at
                // character 10. With -g1 each byte takes three characters, and the blank after the
                // last one is left out.
                std::string theirs = expected.substr(10, 3 * static_cast<size_t>(n) - 1);
                // A short last row is padded with blanks, so both strings lose their trailing
                // blanks and the digits alone are compared.
                hex.erase(hex.find_last_not_of(' ') + 1);
                theirs.erase(theirs.find_last_not_of(' ') + 1);
                EXPECT_EQ(hex, theirs) << kind.name << " n " << n << " row " << row;
                EXPECT_EQ(text.substr(0, 2), "0x");
                row++;
            }
            // The ASSERT_LT above catches a producer with too few rows, this line one with too
            // many.
            EXPECT_EQ(row, count) << kind.name << " " << n;
        }
}

TEST_F(LineProducerTest, DefaultsAndOffsetColumn)
{
    LineProducer *p = nullptr;
    arrays.push_back(MakeArray(Bytes(0x1A0, 'a')));
    ASSERT_EQ(LineProducerCreateSimple(&p, arrays.back(), factory), RC_SUCCESS);
    producers.push_back(p);
    int32_t n = 0, width = 0;
    LineProducerQueryBytesPerLine(p, &n);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(LineProducerSetBytesPerLine(p, 16), RC_SUCCESS);
    LineProducerQueryOffsetColumnWidth(p, &width);
    EXPECT_EQ(width, 5); // "0x" and three digits
    EXPECT_EQ(Text(p, 1).substr(0, 6), "0x010 ");
    EXPECT_EQ(Text(p, 0), "0x000 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  aaaaaaaaaaaaaaaa");

    struct FormatCase {
        int format;
        bool prefix;
        const char *row1;
    } cases[] = {
        {LINE_NUMBER_FORMAT_HEX, false, "010 "},       {LINE_NUMBER_FORMAT_DECIMAL, true, "016 "},
        {LINE_NUMBER_FORMAT_OCTAL, true, "\\020 "},    {LINE_NUMBER_FORMAT_OCTAL, false, "020 "},
        {LINE_NUMBER_FORMAT_LINE_NUMBER, true, "01 "}, // 416 / 16 = 26: two digits, the row number
    };
    // The settings stay on the producer from case to case, so each case sets both. Row 1 starts at
    // byte 16, which is 10 in hexadecimal, 16 in decimal and 20 in octal.
    for (const FormatCase &c : cases) {
        ASSERT_EQ(LineProducerSetOffsetFormat(p, c.format), RC_SUCCESS);
        ASSERT_EQ(LineProducerSetOffsetPrefix(p, c.prefix), RC_SUCCESS);
        const std::string expected = c.row1;
        EXPECT_EQ(Text(p, 1).substr(0, expected.size()), expected) << c.format;
        LineProducerQueryOffsetColumnWidth(p, &width);
        // The expected string includes the blank that follows the column, which the width does not
        // count.
        EXPECT_EQ(static_cast<size_t>(width) + 1, expected.size()) << c.format;
    }
}

TEST_F(LineProducerTest, RowsAndLineCounts)
{
    for (const Kind &kind : EveryKind(B("ABCDEFGHIJKLMNOPQRST"), 16)) {
        LineProducer *p = kind.producer;
        uint64_t count = 0;
        LineProducerQueryLineCount(p, &count);
        EXPECT_EQ(count, 2u) << kind.name;
        LINE_PRODUCER_LINE *line = nullptr;
        // Sixteen byte columns of three characters make 48: the four bytes take 11 and the padding
        // 37. One blank parts them from the text column of 16, four letters and 12 blanks.
        EXPECT_EQ(Text(p, 1, &line), "0x10 51 52 53 54" + std::string(37, ' ') + " QRST" + std::string(12, ' '))
            << kind.name;
        EXPECT_EQ(line->byteCount, 4) << kind.name;
        EXPECT_TRUE(line->hasBytes) << kind.name;
        if (kind.comparison) {
            std::vector<int> expected(16, N);
            std::fill(expected.begin(), expected.begin() + 4, E);
            EXPECT_EQ(Attributes(line), expected);
        } else {
            // the plain kind marks no columns, though its buffer holds the classes
            EXPECT_EQ(line->attributes.count, 0u);
            const auto *attributes = static_cast<const int32_t *>(line->attributes.items);
            EXPECT_EQ(attributes[3], LINE_ATTRIBUTE_EQUAL);
            EXPECT_EQ(attributes[4], LINE_ATTRIBUTE_NOT_MATCHED);
        }
        EXPECT_EQ(LineProducerQueryLine(p, 2, &line), RC_OUT_OF_RANGE) << kind.name;
    }

    for (const Kind &kind : EveryKind(Bytes(), 16)) {
        uint64_t count = 0;
        LineProducerQueryLineCount(kind.producer, &count);
        EXPECT_EQ(count, 0u) << kind.name;
    }

    // Control bytes show the replacement character.
    for (const Kind &kind : EveryKind(Bytes{'a', 0x01, 0x7F, 'b', '\t'}, 5)) {
        const std::string text = Text(kind.producer, 0);
        // With 5 bytes per line the last 5 characters are the text column. 0x01 and 0x7F show the
        // replacement, a full stop by default, while the tab shows as a blank.
        EXPECT_EQ(text.substr(text.size() - 5), "a..b ") << kind.name;
        ASSERT_EQ(LineProducerSetReplacementChar(kind.producer, u'*'), RC_SUCCESS);
        EXPECT_EQ(Text(kind.producer, 0).substr(text.size() - 5), "a**b ") << kind.name;
    }
}

TEST_F(LineProducerTest, ListenersHearOnlyRealChanges)
{
    arrays.push_back(MakeArray(Bytes(255, 'x')));
    LineProducer *p = nullptr;
    ASSERT_EQ(LineProducerCreateSimple(&p, arrays.back(), factory), RC_SUCCESS);
    producers.push_back(p);
    Listener listener;
    ASSERT_EQ(LineProducerAddListener(p, Listener::Call, &listener), RC_SUCCESS);
    // The steps run in order on one producer, each from the settings the last one left. A step
    // that repeats the setting before it must stay silent. The last step names a context that was
    // never added, which succeeds and removes nothing.
    struct Step {
        std::function<RC()> action;
        std::vector<int> told;
    } steps[] = {
        {[&] { return LineProducerSetBytesPerLine(p, 16); }, {2}},
        {[&] { return LineProducerSetBytesPerLine(p, 16); }, {}},
        {[&] { return LineProducerSetEncoding(p, "UTF-8"); }, {5}},
        {[&] { return LineProducerSetEncoding(p, "utf8"); }, {}}, // the same encoding by an alias
        {[&] { return LineProducerSetReplacementChar(p, u'?'); }, {5}},
        {[&] { return LineProducerSetReplacementChar(p, u'?'); }, {}},
        {[&] { return LineProducerSetOffsetPrefix(p, false); }, {4}},
        {[&] { return LineProducerSetOffsetPrefix(p, false); }, {}},
        // 255: two hexadecimal digits, three decimal ones.
        {[&] { return LineProducerSetOffsetFormat(p, LINE_NUMBER_FORMAT_DECIMAL); }, {4}},
        {[&] { return LineProducerSetOffsetFormat(p, LINE_NUMBER_FORMAT_DECIMAL); }, {}},
        {[&] { return LineProducerRemoveListener(p, Listener::Call, &p); }, {}},
    };
    for (auto &step : steps) {
        listener.codes.clear();
        ASSERT_EQ(step.action(), RC_SUCCESS);
        EXPECT_EQ(listener.codes, step.told);
    }

    // 16 bytes: two digits either way, so no change without the prefix ...
    arrays.push_back(MakeArray(Bytes(16, 'y')));
    LineProducer *q = nullptr;
    ASSERT_EQ(LineProducerCreateSimple(&q, arrays.back(), factory), RC_SUCCESS);
    producers.push_back(q);
    ASSERT_EQ(LineProducerAddListener(q, Listener::Call, &listener), RC_SUCCESS);
    ASSERT_EQ(LineProducerSetOffsetPrefix(q, false), RC_SUCCESS);
    listener.codes.clear();
    // Listeners are told of the column's width, not of its format: 16 bytes need two digits as 10
    // and as 16, so the offsets read differently and yet no code is sent.
    ASSERT_EQ(LineProducerSetOffsetFormat(q, LINE_NUMBER_FORMAT_DECIMAL), RC_SUCCESS);
    EXPECT_TRUE(listener.codes.empty());
    // ... and always with it: the prefix width drops from 2 to 0.
    ASSERT_EQ(LineProducerSetOffsetFormat(q, LINE_NUMBER_FORMAT_HEX), RC_SUCCESS);
    ASSERT_EQ(LineProducerSetOffsetPrefix(q, true), RC_SUCCESS);
    // Putting the prefix back widened the column and was told as well, so that code is dropped
    // before the step under test.
    listener.codes.clear();
    ASSERT_EQ(LineProducerSetOffsetFormat(q, LINE_NUMBER_FORMAT_DECIMAL), RC_SUCCESS);
    EXPECT_EQ(listener.codes, std::vector<int>({4}));
}

TEST_F(LineProducerTest, OffsetWidthFollowsTheArray)
{
    // The digits are those of the byte count: 255 is FF, two digits and "0x" make 4, while 256 is
    // 100 and makes 5. The edits below go to the array alone, and the producer follows them and
    // tells its own listeners.
    LineProducer *p = Plain(Bytes(255, 'x'), 16);
    Listener listener;
    ASSERT_EQ(LineProducerAddListener(p, Listener::Call, &listener), RC_SUCCESS);
    int32_t width = 0;
    LineProducerQueryOffsetColumnWidth(p, &width);
    EXPECT_EQ(width, 4);
    ASSERT_EQ(ByteArrayInsertBytes(arrays.back(), 0, "z", 1), RC_SUCCESS); // 256: three digits
    LineProducerQueryOffsetColumnWidth(p, &width);
    EXPECT_EQ(width, 5);
    EXPECT_EQ(listener.codes, std::vector<int>({4}));
    const BYTEARRAYRANGE first{0, 1};
    ASSERT_EQ(ByteArrayDeleteRange(arrays.back(), &first), RC_SUCCESS);
    LineProducerQueryOffsetColumnWidth(p, &width);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(listener.codes, std::vector<int>({4, 4}));
}

TEST_F(LineProducerTest, Utf8RowsStartAtALeadByteAndFinishTheirLastCharacter)
{
    // "aé€b" then more: é is C3 A9, € is E2 82 AC.
    const Bytes bytes = {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 'b', 'c', 'd', 'e'};
    // At 4 bytes per line the rows are 61 C3 A9 E2, then 82 AC 62 63, then 64 65. A character is
    // shown in the row that holds its lead byte, so the euro sign appears once although it lies
    // across two rows.
    for (const Kind &kind : EveryKind(bytes, 4)) {
        LineProducer *p = kind.producer;
        ASSERT_EQ(LineProducerSetEncoding(p, "UTF-8"), RC_SUCCESS);
        LINE_PRODUCER_LINE *line = nullptr;
        // Row 0 holds a, C3 A9, E2: the euro sign starts here and is shown whole.
        std::u16string units = Units(p, 0);
        // The text column has one place for each byte of the row, so three characters in a row of
        // 4 bytes leave one blank.
        EXPECT_EQ(units.substr(units.size() - 4), u"a\u00E9\u20AC ") << kind.name;
        Text(p, 0, &line);
        EXPECT_EQ(line->readRange.len, 10u) << kind.name; // 4 + 6 of look-ahead
        // Row 1 starts with 82 AC, continuation bytes: its text starts at b.
        units = Units(p, 1);
        EXPECT_EQ(units.substr(units.size() - 4), u"bc  ") << kind.name;
        // The last row reads nothing past the end.
        Text(p, 2, &line);
        EXPECT_EQ(line->readRange.len, 2u) << kind.name;
    }

    // A row of nothing but continuation bytes has a blank text column.
    for (const Kind &kind : EveryKind(Bytes{0xE2, 0x82, 0xAC, 0x82, 0x82, 'x'}, 2)) {
        // The rows are E2 82, AC 82 and 82 78. In row 1, AC ends the euro sign begun in row 0 and
        // the 82 after it starts no character.
        ASSERT_EQ(LineProducerSetEncoding(kind.producer, "UTF-8"), RC_SUCCESS);
        std::u16string units = Units(kind.producer, 1);
        EXPECT_EQ(units.substr(units.size() - 2), u"  ") << kind.name;
    }
}

TEST_F(LineProducerTest, TwoByteUnitRowsKeepTheirPairs)
{
    // UTF-16LE "ABC" at 3 bytes per line: rows start at 0 and 3.
    const Bytes bytes = {'A', 0, 'B', 0, 'C', 0};
    // Pairs are counted from the start of the data, not of the row. Row 0 is 41 00 42 and reads
    // one byte more to finish its second pair; row 1 is 00 43 00 and skips its first byte, which
    // that pair has used.
    for (const Kind &kind : EveryKind(bytes, 3)) {
        LineProducer *p = kind.producer;
        ASSERT_EQ(LineProducerSetEncoding(p, "UTF-16LE"), RC_SUCCESS);
        LINE_PRODUCER_LINE *line = nullptr;
        std::u16string units = Units(p, 0);
        EXPECT_EQ(units.substr(units.size() - 3), u"AB ") << kind.name; // one byte of look-ahead completes B
        Text(p, 0, &line);
        EXPECT_EQ(line->readRange.len, 4u) << kind.name;
        units = Units(p, 1); // odd start: its first byte belongs to B
        EXPECT_EQ(units.substr(units.size() - 3), u"C  ") << kind.name;
        Text(p, 1, &line);
        EXPECT_EQ(line->readRange.len, 3u) << kind.name; // no look-ahead past the end
    }
}

TEST_F(LineProducerTest, ComparisonRowsFaceEachOther)
{
    {
        Comparison c(factory, B("ABCD"), B("ABXYZD"), DIFF_ALGORITHM_BYTE_BY_BYTE, 8);
        int32_t n = 0;
        LineProducerQueryBytesPerLine(c.right, &n);
        EXPECT_EQ(n, 8); // set on the reference, taken by the candidate
        LINE_PRODUCER_LINE *line = nullptr;
        EXPECT_EQ(Text(c.left, 0, &line), "0x0 41 42 43 44" + std::string(12, ' ') + "  ABCD    ");
        // Bytes are compared at equal positions, so the D at index 3 and the D at index 5 do not
        // meet: CD against XYZD is one difference of 2 against 4 bytes. The reference has nothing
        // to show in columns 4 and 5, hence N there and D on the other side.
        EXPECT_EQ(Attributes(line), std::vector<int>({E, E, D, D, N, N, N, N}));
        EXPECT_EQ(Text(c.right, 0, &line), "0x0 41 42 58 59 5A 44" + std::string(6, ' ') + "  ABXYZD  ");
        EXPECT_EQ(Attributes(line), std::vector<int>({E, E, D, D, D, D, N, N}));
    }
    {
        // A deletion of three bytes, and an insertion.
        Comparison c(factory, B("ABCDEFGH"), B("ABFGHij"), DIFF_ALGORITHM_LCS, 10);
        LINE_PRODUCER_LINE *line = nullptr;
        EXPECT_EQ(Text(c.left, 0, &line), "0x0 41 42 43 44 45 46 47 48" + std::string(6, ' ') + "  ABCDEFGH  ");
        // The common bytes are AB and FGH, so CDE is deleted and ij inserted: 2 + 3 + 3 + 2 = 10
        // columns, one row at this width. The candidate leaves three columns blank for CDE, which
        // keeps FGH at the same place on both sides.
        EXPECT_EQ(Attributes(line), std::vector<int>({E, E, X, X, X, E, E, E, N, N}));
        EXPECT_EQ(Text(c.right, 0, &line), "0x0 41 42" + std::string(9, ' ') + " 46 47 48 69 6A  AB   FGHij");
        EXPECT_EQ(Attributes(line), std::vector<int>({E, E, N, N, N, E, E, E, I, I}));
    }
    {
        // Candidate rows with nothing of their own: no offset, no text.
        Comparison c(factory, B("ABCDEFGHIJKL"), B("AB"), DIFF_ALGORITHM_LCS, 4);
        uint64_t count = 0;
        LineProducerQueryLineCount(c.right, &count);
        EXPECT_EQ(count, 3u);
        LINE_PRODUCER_LINE *line = nullptr;
        // Two equal and ten deleted bytes make 12 columns, and the candidate's bytes end in row 0.
        // Its row 1 is still full width: 4 for the offset and its blank, 12 for four bytes, 1
        // between and 4 of text.
        EXPECT_EQ(Text(c.right, 1, &line), std::string(4 + 12 + 1 + 4, ' '));
        EXPECT_FALSE(line->hasBytes);
        EXPECT_EQ(Attributes(line), std::vector<int>({N, N, N, N}));
        EXPECT_EQ(Text(c.left, 1, &line), "0x4 45 46 47 48  EFGH");
        EXPECT_EQ(Attributes(line), std::vector<int>({X, X, X, X}));
    }
}

TEST_F(LineProducerTest, ComparisonProducerCanGoBeforeItsMap)
{
    Comparison c(factory, B("ABCD"), B("ABXD"), DIFF_ALGORITHM_BYTE_BY_BYTE, 2);
    ASSERT_EQ(LineProducerDestroy(c.right), RC_SUCCESS);
    c.right = nullptr;
    // The map goes on telling the remaining producer only.
    ASSERT_EQ(DiffLineMapSetWidth(c.map, 3), RC_SUCCESS);
    int32_t n = 0;
    LineProducerQueryBytesPerLine(c.left, &n);
    EXPECT_EQ(n, 3);
    // c.right now refers to the left producer, so the destructor's two releases match the two
    // references, one from its creation and one taken here.
    ASSERT_EQ(LineProducerCreateReference(&c.right, c.left), RC_SUCCESS);
}
