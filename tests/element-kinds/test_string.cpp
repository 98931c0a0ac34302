// String elements: texts made with iconv decode as uconv decodes them, with the
// lengths of fixed, zero-terminated, Pascal and delimiter-terminated strings;
// the messages of the read operation; the setters.
#include "kindtest.h"

#include "elementnumber.h"
#include "elementstring.h"
#include "stringfactory.h"
#include "testsupport.h"

#include <cstring>

using kindtest::MappingFixture;
using kindtest::Text;

namespace {

// Copies byte for byte, zeros included, which the two-byte and four-byte encodings need.
std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The text converted from UTF-8 by iconv.
std::vector<uint8_t> Encode(const testsupport::TempDir &dir, const std::string &utf8, const std::string &encoding)
{
    // The same file is written anew on each call; the command has finished by the time the
    // function returns, so calls do not disturb each other.
    std::string in = dir.file("in.txt");
    testsupport::WriteFile(in, utf8);
    int status = -1;
    std::string out = testsupport::RunCommand(
        "iconv -f UTF-8 -t " + testsupport::ShellQuote(encoding) + " " + testsupport::ShellQuote(in), &status);
    // Not fatal, because the function returns a value; the caller stops on an empty result
    // instead.
    EXPECT_EQ(status, 0) << encoding;
    return Bytes(out);
}

// The bytes decoded to UTF-8 by uconv.
std::string Decode(const testsupport::TempDir &dir, const std::vector<uint8_t> &bytes, const std::string &encoding)
{
    std::string in = dir.file("enc.bin");
    testsupport::WriteFile(in, bytes);
    int status = -1;
    std::string out = testsupport::RunCommand(
        "uconv -f " + testsupport::ShellQuote(encoding) + " -t UTF-8 " + testsupport::ShellQuote(in), &status);
    EXPECT_EQ(status, 0) << encoding;
    return out;
}

// Writes a length that the setters would not store (0, "actual", negative).
void SetRawLength(StructureElement *element, int64_t number)
{
    // Changes the element's own length record directly. The setter turns 0 into "remaining", so
    // the cases that need a real 0 have to go this way. The next call of a setter replaces the
    // number again.
    LENGTH_DATA *own = StructureElementGetLengthData(element);
    own->number = number;
    own->setLocally = true;
}

// The left side is taken by value and extended, so the operands stay unchanged and chains such as
// prefix + text + junk can reuse the same text for several layouts.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Each sample is encoded, wrapped in five layouts and read back. With the UTF-16LE sample of 8
// code units, 16 bytes, the lengths are 128 bits fixed or unterminated, 144 with a two-byte
// terminator or prefix, and 160 with the four-byte delimiter.
TEST(StringRead, EncodingsDecodeAsUconvDoesWithTheLengthOfEachStringType)
{
    // Both programs are needed, one to make the data and one to give the expected text; without
    // them the test is skipped and does not fail.
    if (!testsupport::HaveProgram("iconv") || !testsupport::HaveProgram("uconv"))
        GTEST_SKIP() << "iconv or uconv missing";
    struct Encoding {
        const char *name;
        const char *sample;
        // Bytes in one code unit, not in one character: Shift_JIS has 1 although its kanji take
        // two bytes. Terminator and Pascal prefix have this width.
        size_t unit;
    } encodings[] = {
        {"ISO-8859-1",
         "Gr\xC3\xBC\xC3\x9F"
         "e aus K\xC3\xB6ln",
         1},
        {"UTF-8",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         1},
        {"UTF-16LE", "A\xC3\xA9\xE6\x97\xA5 \xF0\x9F\x98\x80 z", 2},
        {"UTF-16BE", "A\xC3\xA9\xE6\x97\xA5 \xF0\x9F\x98\x80 z", 2},
        {"UTF-32LE", "A\xC3\xA9\xE6\x97\xA5 \xF0\x9F\x98\x80", 4},
        {"Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ABC \xEF\xBD\xB1", 1},
    };
    testsupport::TempDir dir;
    MappingFixture f;
    StructureElement *s = f.add(ELEMENT_STRING, "text");
    for (const Encoding &e : encodings) {
        SCOPED_TRACE(e.name);
        std::vector<uint8_t> text = Encode(dir, e.sample, e.name);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.size() % e.unit, 0u);
        // The expected text is decoded from the encoded bytes by a second program, so the element
        // is compared with another decoder and not with the sample literal.
        std::string expected = Decode(dir, text, e.name);
        ASSERT_EQ(StructureElementStringSetEncoding(s, e.name), RC_SUCCESS);
        std::vector<uint8_t> zeros(e.unit, 0);
        // The delimiter has to be in the string's own encoding: 2 bytes in ISO-8859-1, 4 in UTF-16
        // and 8 in UTF-32.
        std::vector<uint8_t> crlf = Encode(dir, "\r\n", e.name);
        bool little = std::string(e.name).find("LE") != std::string::npos;
        // The Pascal prefix is read in the structure's byte order, so that order must agree with
        // the encoding. For the encodings with one-byte units it makes no difference, as their
        // prefix is a single byte.
        ASSERT_EQ(StructureSetDefaultEndianness(f.structure, little ? ENDIAN_LITTLE : ENDIAN_BIG), RC_SUCCESS);
        uint64_t units = text.size() / e.unit;
        std::vector<uint8_t> prefix(e.unit);
        // Writes the number of code units, not bytes, into one unit: 8 units become 08 00 in
        // UTF-16LE and 00 08 in UTF-16BE.
        for (size_t i = 0; i < e.unit; i++)
            prefix[i] = static_cast<uint8_t>(little ? units >> (8 * i) : units >> (8 * (e.unit - 1 - i)));
        // Follows the text in most layouts, so a read that goes too far shows in both the text and
        // the length. Four bytes are a whole number of units in every encoding used here.
        std::vector<uint8_t> junk = {0x5A, 0x5A, 0x5A, 0x5A};

        struct Layout {
            const char *what;
            STRING_LENGTH_TYPE type;
            // In bytes; 0 asks the setter for "remaining".
            int64_t declared;
            std::vector<uint8_t> data;
            int64_t bits;
        } layouts[] = {
            {"fixed", STRING_LENGTH_FIXED, static_cast<int64_t>(text.size()), text + junk,
             static_cast<int64_t>(text.size() * 8)},
            {"zero-terminated", STRING_LENGTH_ZERO_TERMINATED, 0, text + zeros + junk,
             static_cast<int64_t>((text.size() + e.unit) * 8)},
            {"unterminated", STRING_LENGTH_ZERO_TERMINATED, 0, text, static_cast<int64_t>(text.size() * 8)},
            {"pascal", STRING_LENGTH_PASCAL, 0, prefix + text + junk, static_cast<int64_t>((e.unit + text.size()) * 8)},
            {"delimited", STRING_LENGTH_DELIMITER_TERMINATED, 0, text + crlf + junk,
             static_cast<int64_t>((text.size() + crlf.size()) * 8)},
        };
        // Set once for all layouts, so the other string types also have to ignore a delimiter that
        // is present.
        ASSERT_EQ(StructureElementStringSetDelimiter(s, crlf.data(), crlf.size()), RC_SUCCESS);
        for (const Layout &layout : layouts) {
            SCOPED_TRACE(layout.what);
            f.setData(layout.data);
            ASSERT_EQ(StructureElementStringSetType(s, layout.type), RC_SUCCESS);
            ASSERT_EQ(StructureElementStringSetLength(s, layout.declared ? layout.declared : 0, nullptr), RC_SUCCESS);
            if (layout.declared == 0) { // "remaining" reads the extent from the data
                ASSERT_EQ(StructureElementGetLengthData(s)->number, LENGTH_REMAINING);
            }
            // For Pascal strings a raw 0 leaves the length to the prefix. With "remaining" the
            // trailing junk would count as part of the element.
            if (layout.type == STRING_LENGTH_PASCAL)
                SetRawLength(s, 0);
            ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
            EXPECT_FALSE(f.outOfData);
            EXPECT_TRUE(f.messages.empty()) << f.messages[0].text;
            EXPECT_EQ(f.length, layout.bits);
            EXPECT_EQ(f.stringValue(), expected);
        }
    }
}

// Small cases worked out by hand. A declared length bounds a Pascal string including its prefix:
// with prefix 3, a length of 6 gives "ABC" and 48 bits, a length of 3 leaves two bytes for the
// text, "AB", and 24 bits. Zeros at the end of a fixed string are dropped from the text but stay
// in the length.
TEST(StringRead, ExtentsOfTheTypes)
{
    struct Case {
        const char *what;
        STRING_LENGTH_TYPE type;
        const char *encoding;
        int64_t declared; // 0: the length stays "remaining" (-1); else set
        std::vector<uint8_t> data;
        // In bits, so a string may begin inside a byte: from bit 4 the bytes 34 12 C0 read as 41
        // 2C, which is "A,".
        int64_t position;
        std::string text;
        // The whole element with its terminator, delimiter or prefix. In the UTF-16LE case the
        // zeros at offsets 1 and 2 belong to two different units, so the end is the pair at offset
        // 4 and the element takes 6 bytes, 48 bits.
        int64_t bits;
    } cases[] = {
        {"terminator inside", STRING_LENGTH_ZERO_TERMINATED, "ISO-8859-1", 0, {0x41, 0x42, 0x00, 0x43}, 0, "AB", 24},
        {"no terminator", STRING_LENGTH_ZERO_TERMINATED, "ISO-8859-1", 0, {0x41, 0x42, 0x43}, 0, "ABC", 24},
        {"code units",
         STRING_LENGTH_ZERO_TERMINATED,
         "UTF-16LE",
         0,
         {0x41, 0x00, 0x00, 0x42, 0x00, 0x00},
         0,
         "A\xE4\x88\x80",
         48},
        {"pascal declared 0", STRING_LENGTH_PASCAL, "ISO-8859-1", -3, {3, 0x41, 0x42, 0x43, 0x44, 0x45}, 0, "ABC", 32},
        {"pascal declared 6", STRING_LENGTH_PASCAL, "ISO-8859-1", 6, {3, 0x41, 0x42, 0x43, 0x44, 0x45}, 0, "ABC", 48},
        {"pascal declared 3", STRING_LENGTH_PASCAL, "ISO-8859-1", 3, {3, 0x41, 0x42, 0x43, 0x44, 0x45}, 0, "AB", 24},
        {"fixed drops zeros", STRING_LENGTH_FIXED, "ISO-8859-1", 4, {0x41, 0x42, 0x00, 0x00}, 0, "AB", 32},
        {"fixed at bit 4", STRING_LENGTH_FIXED, "ISO-8859-1", 2, {0x34, 0x12, 0xC0}, 4, "A,", 16},
        {"fixed remaining", STRING_LENGTH_FIXED, "ISO-8859-1", 0, {0x41, 0x42, 0x43}, 8, "BC", 16},
        {"delimiter", STRING_LENGTH_DELIMITER_TERMINATED, "ISO-8859-1", 0, {0x41, 0x0D, 0x0A}, 0, "A", 24},
        {"no delimiter", STRING_LENGTH_DELIMITER_TERMINATED, "ISO-8859-1", 0, {0x41, 0x0D}, 0, "A\r", 16},
        {"delimiter longer than data", STRING_LENGTH_DELIMITER_TERMINATED, "ISO-8859-1", 0, {0x0D}, 0, "", 8},
    };
    MappingFixture f;
    StructureElement *s = f.add(ELEMENT_STRING, "s");
    const uint8_t crlf[] = {0x0D, 0x0A};
    // The delimiter stays on the element while the type changes from case to case. Data shorter
    // than the delimiter gives an empty text, yet its byte is still counted.
    ASSERT_EQ(StructureElementStringSetDelimiter(s, crlf, 2), RC_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        f.setData(c.data);
        ASSERT_EQ(StructureElementStringSetType(s, c.type), RC_SUCCESS);
        ASSERT_EQ(StructureElementStringSetEncoding(s, c.encoding), RC_SUCCESS);
        ASSERT_EQ(StructureElementStringSetLength(s, c.declared > 0 ? c.declared : 0, nullptr), RC_SUCCESS);
        // A negative entry only marks the cases that need a raw 0; the number itself is never used
        // as a length.
        if (c.declared < 0)
            SetRawLength(s, 0);
        ASSERT_EQ(f.read(s, c.position), RC_SUCCESS);
        EXPECT_EQ(f.stringValue(), c.text);
        EXPECT_EQ(f.length, c.bits);
        EXPECT_FALSE(f.outOfData);
        EXPECT_TRUE(f.messages.empty());
    }
}

// In UTF-16BE the prefix is two bytes wide. The steps go from a prefix that is not all there, over
// one that promises too much and a declared length too small to hold it, to one that fits.
TEST(StringRead, PascalPrefixIsCheckedBeforeItIsRead)
{
    MappingFixture f;
    StructureElement *s = f.add(ELEMENT_STRING, "p");
    ASSERT_EQ(StructureElementStringSetType(s, STRING_LENGTH_PASCAL), RC_SUCCESS);
    ASSERT_EQ(StructureElementStringSetEncoding(s, "UTF-16BE"), RC_SUCCESS);

    // Two prefix bytes wanted, one there.
    f.setData({0x00});
    SetRawLength(s, 0);
    // Problems in the data are no errors of the call: it returns success with no value, the out of
    // data flag and a message.
    ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
    EXPECT_EQ(f.value, nullptr);
    EXPECT_TRUE(f.outOfData);
    // The 2 is the prefix alone, since the number of units could not be read yet.
    EXPECT_TRUE(f.hasMessage("Pascal string of length '2' larger than remaining '1' bytes - element 'p'"));

    // The prefix promises more than remains.
    f.setData({0x00, 0x05, 0x00, 0x41});
    // The raw length of 0 is still in force, as new data does not touch the element. The prefix 00
    // 05 promises 5 units, so 2 + 5 * 2 = 12 bytes are wanted and 4 are there.
    ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
    EXPECT_TRUE(f.outOfData);
    EXPECT_TRUE(f.hasMessage("Pascal string of length '12' larger than remaining '4' bytes - element 'p'"));
    EXPECT_EQ(f.messages[0].severity, SEVERITY_DEBUG);

    // A declared length shorter than the prefix is an error, not a negative text.
    f.setData({0x00, 0x01, 0x00, 0x41});
    SetRawLength(s, 1);
    ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
    EXPECT_EQ(f.value, nullptr);
    EXPECT_TRUE(f.outOfData);
    // The declared one byte is reported as the length, not the two bytes of the prefix.
    EXPECT_EQ(f.length, 8);
    EXPECT_TRUE(f.hasMessage("shorter than its length prefix"));

    // The prefix of a big-endian structure counts code units.
    SetRawLength(s, 0);
    // Same data as before, now without a declared length: the prefix 00 01 counts one unit, so the
    // element takes 2 + 2 bytes, 32 bits.
    ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
    EXPECT_EQ(f.stringValue(), "A");
    EXPECT_EQ(f.length, 32);
}

// The element keeps the default type, fixed. A length of zero or "actual" disables the element
// without marking it out of data, whereas a length that is too large or negative sets the flag.
// Each read returns success.
TEST(StringRead, LengthProblemsAreMessages)
{
    MappingFixture f;
    f.setData({0x41, 0x42, 0x43});
    StructureElement *s = f.add(ELEMENT_STRING, "s");
    SetRawLength(s, 0);
    ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ(f.value, nullptr);
    EXPECT_EQ(f.length, 0);
    EXPECT_FALSE(f.outOfData);
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0].text, "String size set to zero - skip element 's'");
    EXPECT_EQ(f.messages[0].module, "ELM");
    EXPECT_EQ(f.messages[0].unit, LENGTH_UNIT_BYTES);

    SetRawLength(s, LENGTH_ACTUAL);
    ASSERT_EQ(f.read(s, 8), RC_SUCCESS);
    EXPECT_FALSE(f.enabled);
    EXPECT_TRUE(f.hasMessage("String size 'Actual' not valid for fixed-length strings - skip element 's'"));
    // The read starts at bit 8, and the message gives the position in bytes, hence 1.
    EXPECT_EQ(f.messages[0].position, 1);

    SetRawLength(s, 5);
    ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
    EXPECT_TRUE(f.outOfData);
    // The declared 5 bytes are kept as the length although only 3 remain.
    EXPECT_EQ(f.length, 40);
    EXPECT_TRUE(f.hasMessage("Remaining '3' bytes less than string length '5' - element 's'"));

    // An ordinary negative number, not one of the special lengths, so it must be refused as such
    // and the length reported as 0.
    SetRawLength(s, -7);
    ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
    EXPECT_TRUE(f.outOfData);
    EXPECT_EQ(f.length, 0);
    EXPECT_TRUE(f.hasMessage("Negative string size value '-7' is invalid - element 's'"));
}

TEST(StringRead, AnUnterminatedStringInALargeFileTakesTheRestWithoutReadingItWhole)
{
    testsupport::TempDir dir;
    std::string path = dir.file("big.bin");
    // 48 MiB of 'x' without a zero byte: the search goes window by window.
    testsupport::RunCommand("head -c 50331648 /dev/zero | tr '\\0' 'x' > " + testsupport::ShellQuote(path));
    // The command's status is not looked at; a file of the wrong size would show in the length
    // checked below.
    MappingFixture f;
    f.setFile(path);
    StructureElement *s = f.add(ELEMENT_STRING, "rest");
    ASSERT_EQ(StructureElementStringSetType(s, STRING_LENGTH_ZERO_TERMINATED), RC_SUCCESS);
    ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
    EXPECT_EQ(f.length, int64_t(50331648) * 8);
    // The value holds only the first part of the text up to the limit, while the length covers the
    // whole rest of the file.
    EXPECT_EQ(f.stringValue().size(), size_t(STRING_ELEMENT_VALUE_BYTES));
}

TEST(StringRead, TerminatorsAreFoundAcrossTheWindowsOfTheSearch)
{
    // The search reads a short window first and longer ones after it: a
    // terminator on either side of a window's edge, and one that straddles
    // it, ends the text where it begins; in UTF-16 a zero pair at an odd
    // offset (the end of one character, the start of the next) does not.
    testsupport::TempDir dir;
    MappingFixture f;
    StructureElement *s = f.add(ELEMENT_STRING, "name");
    ASSERT_EQ(StructureElementStringSetType(s, STRING_LENGTH_ZERO_TERMINATED), RC_SUCCESS);
    ASSERT_EQ(StructureSetDefaultEndianness(f.structure, ENDIAN_LITTLE), RC_SUCCESS);
    int file = 0;
    // Unit 1 is read as ISO-8859-1 with one zero byte as the end, unit 2 as UTF-16LE with a pair
    // of zeros.
    for (uint64_t unit : {1, 2}) {
        ASSERT_EQ(StructureElementStringSetEncoding(s, unit == 1 ? "ISO-8859-1" : "UTF-16LE"), RC_SUCCESS);
        // Byte offsets of the terminator. They lie at and two bytes either side of 256, 4352 = 256
        // + 4096 and 69888 = 4352 + 65536; 135424 is another 65536 further. All are even, so the
        // same list works for two-byte units.
        for (uint64_t at : {0, 2, 254, 256, 258, 4350, 4352, 4354, 69886, 69888, 69890, 135424, 200000}) {
            SCOPED_TRACE(std::to_string(unit) + " " + std::to_string(at));
            std::vector<uint8_t> data;
            // For two-byte units the text begins 78 00 00 41 78 00, which puts a false zero pair
            // at offset 1. It recurs every six bytes, so a search that ignored the unit boundaries
            // would stop early.
            for (uint64_t i = 0; i < at; i += unit) {
                if (unit == 1)
                    data.push_back('x');
                else if (i % 6 == 2) // U+4100 after 'x': bytes 78 00 00 41
                    data.insert(data.end(), {0x00, 0x41});
                else
                    data.insert(data.end(), {'x', 0x00});
            }
            // The form of insert with a count: as many zero bytes as one unit has.
            data.insert(data.end(), unit, 0);
            // Bytes that follow the terminator, so "takes the rest of the file" would give a wrong
            // length.
            data.insert(data.end(), {'y', 'y', 'y', 'y'});
            // A new name for each case, so a file already given to the fixture is never rewritten.
            std::string path = dir.file("t" + std::to_string(file++) + ".bin");
            FILE *out = std::fopen(path.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
            // Closed before the fixture opens it, so that the buffered bytes are in the file.
            std::fclose(out);
            f.setFile(path);
            ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
            EXPECT_FALSE(f.outOfData);
            // The terminator counts as part of the element: with the end at 256 in UTF-16LE this
            // is (256 + 2) * 8 = 2064 bits.
            EXPECT_EQ(f.length, static_cast<int64_t>((at + unit) * 8));
        }
    }
}

TEST(StringRead, AnEmptyTextIsAnEmptyStringAndALongOneIsMarkedAsCut)
{
    // The longest text a value keeps; the cases sit exactly on it and one byte above.
    const std::string limit(STRING_ELEMENT_VALUE_BYTES, 'A');
    struct Case {
        const char *what;
        STRING_LENGTH_TYPE type;
        const char *encoding;
        // The literals with a zero byte are built with an explicit count, as the constructor would
        // otherwise stop at the zero and give an empty string.
        std::string data;
        size_t textBytes; // of the value's UTF-8 text
        bool cut;
        // Only the case that ends at its terminator needs a number. The Pascal string has a prefix
        // of 0, but its length is "remaining", so both of its bytes count, 16 bits.
        size_t elementBytes; // 0: all the data
    } cases[] = {
        {"terminator first", STRING_LENGTH_ZERO_TERMINATED, "ISO-8859-1", std::string("\0A", 2), 0, false, 1},
        {"pascal of none", STRING_LENGTH_PASCAL, "ISO-8859-1", std::string("\0A", 2), 0, false, 0},
        {"just the limit", STRING_LENGTH_ZERO_TERMINATED, "ISO-8859-1", limit, limit.size(), false, 0},
        {"one byte more", STRING_LENGTH_ZERO_TERMINATED, "ISO-8859-1", limit + "B", limit.size(), true, 0},
        {"fixed, one byte more", STRING_LENGTH_FIXED, "ISO-8859-1", limit + "B", limit.size(), true, 0},
        // the limit falls inside a two-byte character: the text ends before it
        {"cut inside a character", STRING_LENGTH_ZERO_TERMINATED, "UTF-8",
         limit.substr(1) + "\xC3\xA9"
                           "B",
         limit.size() - 1, true, 0},
    };
    MappingFixture f;
    StructureElement *s = f.add(ELEMENT_STRING, "s");
    for (const Case &c : cases) {
        // In the last case the character C3 A9 starts on the final byte within the limit. Half of
        // it cannot be kept, so the text has limit - 1 bytes and is marked as cut.
        SCOPED_TRACE(c.what);
        f.setData(std::vector<uint8_t>(c.data.begin(), c.data.end()));
        ASSERT_EQ(StructureElementStringSetType(s, c.type), RC_SUCCESS);
        ASSERT_EQ(StructureElementStringSetEncoding(s, c.encoding), RC_SUCCESS);
        ASSERT_EQ(StructureElementStringSetLength(s, LENGTH_REMAINING, nullptr), RC_SUCCESS);
        ASSERT_EQ(f.read(s, 0), RC_SUCCESS);
        ASSERT_NE(f.value, nullptr);
        HSTRING text = nullptr;
        ASSERT_EQ(ValueQueryString(f.value, &text), RC_SUCCESS);
        // "empty" is a string, so that callers can tell it from "no value"
        ASSERT_NE(text, nullptr);
        const char *utf8 = nullptr;
        ASSERT_EQ(StringQueryUTF8String(text, &utf8), RC_SUCCESS);
        ASSERT_NE(utf8, nullptr);
        EXPECT_EQ(std::strlen(utf8), c.textBytes);
        // Starts as the opposite of what is expected, so the check passes only if the query writes
        // its answer.
        bool cut = !c.cut;
        ASSERT_EQ(ValueQueryTextCut(f.value, &cut), RC_SUCCESS);
        EXPECT_EQ(cut, c.cut);
        // the element's length stays whole
        EXPECT_EQ(f.length, static_cast<int64_t>((c.elementBytes ? c.elementBytes : c.data.size()) * 8));
        // a copy keeps the mark, new content drops it
        Value *copy = nullptr;
        ASSERT_EQ(ValueCreateCopy(&copy, f.value), RC_SUCCESS);
        ValueQueryTextCut(copy, &cut);
        EXPECT_EQ(cut, c.cut);
        // Even setting no string at all counts as new content, and the mark must not survive it.
        ASSERT_EQ(ValueSetStringRef(copy, nullptr), RC_SUCCESS);
        ValueQueryTextCut(copy, &cut);
        EXPECT_FALSE(cut);
        ValueDestroy(copy);
    }
}

// Checks what a fresh element answers, how a change of type adjusts the length, what a child takes
// from its parent, and what conversion and copying preserve.
TEST(StringAttributes, SettersDefaultsAndConversion)
{
    MappingFixture f;
    StructureElement *s = f.add(ELEMENT_STRING, "s");
    STRING_LENGTH_TYPE type = static_cast<STRING_LENGTH_TYPE>(0);
    StructureElementStringQueryType(s, &type);
    EXPECT_EQ(type, STRING_LENGTH_FIXED);
    const char *encoding = nullptr;
    StructureElementStringQueryEncoding(s, &encoding);
    const char *latin1 = nullptr, *utf8 = nullptr;
    // Encodings are compared under the standard name the string factory gives them, which need not
    // be spelled like the name passed in.
    StringFactoryQueryStandardName(nullptr, &latin1, "ISO-8859-1");
    StringFactoryQueryStandardName(nullptr, &utf8, "UTF-8");
    EXPECT_STREQ(encoding, latin1);
    // The element has no encoding of its own, so its answer has to follow the structure's default
    // as soon as that changes.
    ASSERT_EQ(StructureSetDefaultEncoding(f.structure, "UTF-8"), RC_SUCCESS);
    StructureElementStringQueryEncoding(s, &encoding);
    EXPECT_STREQ(encoding, utf8);

    // Fixed with the length "actual" becomes "remaining".
    ASSERT_EQ(StructureElementStringSetType(s, STRING_LENGTH_ZERO_TERMINATED), RC_SUCCESS);
    // "Actual" can be stored while the type is zero-terminated, but a fixed string cannot be read
    // with it, so the change of type below has to replace it.
    ASSERT_EQ(StructureElementStringSetLength(s, LENGTH_ACTUAL, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureElementStringSetType(s, STRING_LENGTH_FIXED), RC_SUCCESS);
    int64_t number = 0;
    StructureElementQueryLength(s, &number, nullptr, nullptr);
    EXPECT_EQ(number, LENGTH_REMAINING);

    // Inheritance of delimiter and type from a parent element.
    StructureElement *child = nullptr;
    Text name("child");
    // Linked to its parent but not added to the structure, so the test destroys it itself.
    ASSERT_EQ(StructureElementCreate(&child, ELEMENT_STRING, name, false), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetParent(child, s), RC_SUCCESS);
    const uint8_t bar[] = {'|'};
    // Set on the parent after the link was made, so the child has to look it up when asked and
    // cannot rely on a copy taken earlier.
    ASSERT_EQ(StructureElementStringSetDelimiter(s, bar, 1), RC_SUCCESS);
    const GROW_ARRAY64 *delimiter = nullptr;
    StructureElementStringQueryDelimiter(child, &delimiter);
    ASSERT_NE(delimiter, nullptr);
    EXPECT_EQ(delimiter->count, 1u);
    // Tells an inherited delimiter from one set on the element, which the delimiter query alone
    // does not show.
    bool derived = false;
    StructureElementStringQueryDelimiterDerived(child, &derived);
    EXPECT_TRUE(derived);
    StructureElementDestroy(child);

    // A number converted into a string takes a delimiter.
    StructureElement *n = f.add(ELEMENT_NUMBER, "n");
    ASSERT_EQ(StructureElementNumberSetLength(n, 4, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    // Converts the element in place: the same handle is used as a string from here on, and its
    // length of 4 must survive.
    ASSERT_EQ(StructureElementSetType(n, ELEMENT_STRING), RC_SUCCESS);
    const uint8_t two[] = {0x0D, 0x0A};
    EXPECT_EQ(StructureElementStringSetDelimiter(n, two, 2), RC_SUCCESS);
    StructureElementQueryLength(n, &number, nullptr, nullptr);
    EXPECT_EQ(number, 4);

    // Copies compare equal and keep the delimiter.
    StructureElement *copy = nullptr;
    ASSERT_EQ(StructureElementCopy(&copy, n), RC_SUCCESS);
    EXPECT_EQ(StructureElementCompare(n, copy), 0);
    // Asked again, because the pointer still comes from the child destroyed above.
    StructureElementStringQueryDelimiter(copy, &delimiter);
    ASSERT_NE(delimiter, nullptr);
    EXPECT_EQ(memcmp(delimiter->items, two, 2), 0);
    StructureElementDestroy(copy);
}
