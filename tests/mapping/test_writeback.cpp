// Write-back of edited values: numbers of every width and byte order at
// aligned and unaligned positions against a copy patched by python3, the
// string types with their terminators, and the refusals that leave the bytes
// and the result as they were.
#include "exportfixture.h"

#include "elementbinary.h"
#include "elementcustom.h"
#include "elementnumber.h"
#include "elementstring.h"
#include "mapperfixture.h"
#include "qoscript.h"
#include "resultsinternal.h"
#include "resultvalue.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

using namespace exporttest;

namespace {

// Two lowercase digits a byte, high half first. This is the form that bytes.fromhex reads and that
// hex() prints in python, so the strings can be compared directly.
std::string Hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One edit of a number field: where it lies, how it is stored, the bytes around it and the value
// to write.
struct NumberCase {
    int64_t position; // bits before the field
    int64_t bits;
    bool little;
    // Not passed to python, which works on the bits alone: it masks the value to the field's
    // width, so -3 in 3 bits becomes 101.
    bool isSigned;
    std::vector<uint8_t> data;
    int64_t newValue; // the bit pattern for unsigned fields
};

// The file as python3 patches it: the field's bits replaced by the value in
// the byte order (little-endian fields keep whole bytes least significant
// first and the top bits last; 8 bits or less are always big-endian).
std::vector<std::string> Oracle(const std::vector<NumberCase> &cases)
{
    // Writes one line for each case and hands them all to a single python process, which answers
    // with one line each in the same order. Example for the little-endian branch: 12 bits with the
    // value 0xABC give k = 1 and r = 4, the bytes BC 0A, and so the field 10111100 followed by
    // 1010.
    std::ostringstream input;
    for (const NumberCase &c : cases)
        input << Hex(c.data) << ' ' << c.position << ' ' << c.bits << ' ' << (c.little ? 1 : 0) << ' ' << c.newValue
              << '\n';
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("cases.txt"), input.str());
    const std::string out = testsupport::RunPython(R"(
import sys
for line in open(sys.argv[1]):
    data, pos, n, little, value = line.split()
    data = bytes.fromhex(data); pos = int(pos); n = int(n); value = int(value) & ((1 << int(n)) - 1)
    if int(little) and n > 8:
        k, r = divmod(n, 8)
        b = value.to_bytes(k + (1 if r else 0), 'little')
        field = ''.join(format(x, '08b') for x in b[:k]) + (format(b[k] & ((1 << r) - 1), '0%db' % r) if r else '')
    else:
        field = format(value, '0%db' % n)
    bits = ''.join(format(x, '08b') for x in data)
    bits = bits[:pos] + field + bits[pos + n:]
    print(int(bits, 2).to_bytes(len(data), 'big').hex())
)",
                                                   testsupport::ShellQuote(dir.file("cases.txt")));
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Covers 64 widths, two byte orders and two positions, 256 cases in all. Each is edited through
// its result, compared with python's patch, and mapped again to see that reading undoes writing.
TEST(WriteBack, NumbersOfEveryWidthAndByteOrder)
{
    // The seed is fixed, so a failing case comes back with the same bytes and value in the next
    // run.
    std::mt19937_64 random(20261214);
    std::vector<NumberCase> cases;
    for (int64_t bits = 1; bits <= 64; ++bits)
        for (int little = 0; little < 2; ++little)
            for (int64_t position : {8, 3}) {
                NumberCase c;
                // Bit 8 starts on a byte, and bit 3 starts inside one, where the field shares its
                // first byte with the number before it.
                c.position = position;
                c.bits = bits;
                c.little = little;
                // Every third width is signed. The widest signed field is then 63 bits; the 64-bit
                // fields are unsigned.
                c.isSigned = bits % 3 == 0;
                // The longest field ends at bit 72, so 20 bytes leave several bytes behind it.
                // They are compared too and show whether a write went too far.
                c.data.resize(20);
                for (uint8_t &b : c.data)
                    b = static_cast<uint8_t>(random());
                // Shifting a 64-bit number by 64 is undefined in C++, hence the separate mask for
                // the full width.
                const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
                // A signed field needs a value that fits its range, so a set top bit is extended
                // upwards. With 3 bits the pattern 101 becomes ...11111101, which is -3; left as 5
                // it would be outside the range of -4 to 3.
                uint64_t pattern = random() & mask;
                if (c.isSigned && bits < 64 && (pattern >> (bits - 1)) & 1)
                    pattern |= ~mask; // sign-extended
                c.newValue = static_cast<int64_t>(pattern);
                cases.push_back(c);
            }
    const std::vector<std::string> expected = Oracle(cases);
    // Must hold before the loop, which uses expected[i] for cases[i]; a python run that fails or
    // prints too little would otherwise be read past its end.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const NumberCase &c = cases[i];
        SCOPED_TRACE("bits " + std::to_string(c.bits) + (c.little ? " little" : " big") + " at bit " +
                     std::to_string(c.position) + (c.isSigned ? " signed" : ""));
        GrammarFixture g;
        HSTRUCTURE s = g.structure("S", true);
        // The leading number fills exactly the bits before the field, which is what places the
        // field at c.position.
        g.number(s, "Lead", c.position, ENDIAN_BIG);
        StructureElement *field = g.number(s, "Field", c.bits, c.little ? ENDIAN_LITTLE : ENDIAN_BIG,
                                           c.isSigned ? SIGNED_TYPE_SIGNED : SIGNED_TYPE_UNSIGNED);
        ByteArray *array = ArrayOf(c.data);
        HPARSINGRESULTS results = Map(g.grammar, array);
        std::vector<HPARSINGRESULT> found = ResultsOf(results, field);
        ASSERT_EQ(found.size(), 1u);
        Value *value = c.isSigned ? Signed(c.newValue) : Unsigned(static_cast<uint64_t>(c.newValue));
        Value *current = nullptr;
        ASSERT_EQ(ResultQueryValue(found[0], &current), RC_SUCCESS);
        // Asked before the update, since afterwards the result holds the new value. With a field
        // of one bit, a random value often equals what is already there.
        const bool same = ValueCompare(current, value) == 0;
        ASSERT_EQ(ResultUpdateFile(found[0], value), RC_SUCCESS);
        // An equal value causes no write, so the bytes are compared with python's patch only where
        // the edit had something to change.
        if (!same) {
            EXPECT_EQ(Hex(Contents(array)), expected[i]);
        }
        Value *held = nullptr;
        ASSERT_EQ(ResultQueryValue(found[0], &held), RC_SUCCESS);
        // The result has to hold the new value without a new mapping. The value is still the
        // test's own here, which is why it is destroyed only after this comparison.
        EXPECT_EQ(ValueCompare(held, value), 0);
        ValueDestroy(value);
        // What a new mapping reads is the value written.
        HPARSINGRESULTS again = Map(g.grammar, array);
        std::vector<HPARSINGRESULT> reread = ResultsOf(again, field);
        ASSERT_EQ(reread.size(), 1u);
        Value *read = nullptr;
        ASSERT_EQ(ResultQueryValue(reread[0], &read), RC_SUCCESS);
        // Signed values are compared as 64-bit patterns: -3 has to come back as
        // 0xFFFFFFFFFFFFFFFD, the same pattern that newValue has when cast.
        uint64_t got = 0;
        ValueQueryNumberUnsigned(read, &got);
        EXPECT_EQ(got, static_cast<uint64_t>(c.newValue));
        ResultsDestroy(again);
        ResultsDestroy(results);
        ByteArrayDestroy(array);
    }
}

// A mapper and its results over bytes, for the cases below.
class Edit : public ::testing::Test {
protected:
    // Releases the results before the byte array they refer to. Both may be null, as a test may
    // work with objects of its own or stop before mapping. The last step empties the collected
    // trace, so that lines of this test are not found by the next one.
    void TearDown() override
    {
        if (results)
            ResultsDestroy(results);
        if (array)
            ByteArrayDestroy(array);
        testsupport::ProcessTrace::Take();
    }
    // Maps the bytes and returns the element's first result, or null with a recorded failure when
    // there is none. The array and results stay in the fixture for TearDown, so a test calls this
    // once: a second call would overwrite both pointers. Elements have to be added to the grammar
    // beforehand. The check is an EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    HPARSINGRESULT map(const std::vector<uint8_t> &bytes, StructureElement *element)
    {
        array = ArrayOf(bytes);
        results = Map(g.grammar, array);
        std::vector<HPARSINGRESULT> found = ResultsOf(results, element);
        EXPECT_FALSE(found.empty());
        return found.empty() ? nullptr : found[0];
    }
    // Destroys the value whatever the outcome, so a test can pass a newly made one directly and
    // must not use it afterwards.
    RC update(HPARSINGRESULT result, Value *value)
    {
        RC rc = ResultUpdateFile(result, value);
        ValueDestroy(value);
        return rc;
    }

    // Has to be declared before s: members are initialised in the order of their declaration, and
    // s is made by g.
    GrammarFixture g;
    HSTRUCTURE s = g.structure("S", true);
    ByteArray *array = nullptr;
    HPARSINGRESULTS results = nullptr;
};

// Copies by the string's length and not up to a zero byte, since many of the cases contain zero
// bytes.
std::vector<uint8_t> B(const std::string &bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

// One edit of a string: the element's settings, the bytes before, the new text and the bytes
// expected after it.
struct StringCase {
    const char *name;
    STRING_LENGTH_TYPE type;
    const char *encoding;
    // For the pascal case the 6 bytes include the length byte, which leaves 5 for text.
    int64_t length; // declared bytes (fixed and pascal), 0 otherwise
    const char *delimiter;
    std::string before; // the field, then one byte that must stay
    std::string text;   // UTF-8
    std::string after;
};

TEST_F(Edit, StringTypesKeepTheirFieldAndTerminator)
{
    // The explicit length is needed: a std::string made from the literal alone would end at the
    // zero and be empty.
    const std::string z("\0", 1);
    // The field never grows. Terminated strings keep room for their terminator: "Hello" offers 5
    // bytes, so "Longer text" becomes "Longe". A shorter text is followed by its terminator, then
    // by zero bytes up to the old end. Cutting respects characters: the text of 1 + 2 + 3 bytes in
    // 5 loses its last character entirely and the rest is filled with zeros. The pascal case also
    // changes its length byte, from 5 to 3.
    const StringCase cases[] = {
        {"zero longer", STRING_LENGTH_ZERO_TERMINATED, "UTF-8", 0, nullptr, "Hello" + z + "!", "Longer text",
         "Longe" + z + "!"},
        {"zero shorter", STRING_LENGTH_ZERO_TERMINATED, "UTF-8", 0, nullptr, "Hello" + z + "!", "Hi",
         "Hi" + z + z + z + z + "!"},
        {"zero cut on a character", STRING_LENGTH_ZERO_TERMINATED, "UTF-8", 0, nullptr, "abcde" + z + "!",
         "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9" + z + z + z + "!"},
        {"zero two-byte units", STRING_LENGTH_ZERO_TERMINATED, "UTF-16LE", 0, nullptr,
         "h" + z + "i" + z + "!" + z + z + z + "?", "hey", "h" + z + "e" + z + "y" + z + z + z + "?"},
        {"zero two-byte units cut", STRING_LENGTH_ZERO_TERMINATED, "UTF-16LE", 0, nullptr,
         "h" + z + "i" + z + z + z + "?", "hey", "h" + z + "e" + z + z + z + "?"},
        {"delimiter", STRING_LENGTH_DELIMITER_TERMINATED, "UTF-8", 0, ";", "abcd;!", "long text", "long;!"},
        {"delimiter shorter", STRING_LENGTH_DELIMITER_TERMINATED, "UTF-8", 0, ";", "abcd;!", "xy", "xy;" + z + z + "!"},
        {"delimiter longer", STRING_LENGTH_DELIMITER_TERMINATED, "UTF-8", 0, ";", "abcd;!", "vwxyz", "vwxy;!"},
        {"fixed", STRING_LENGTH_FIXED, "UTF-8", 4, nullptr, "abcd!", "xyz", "xyz" + z + "!"},
        {"fixed cut", STRING_LENGTH_FIXED, "UTF-8", 4, nullptr, "abcd!", "toolong", "tool!"},
        {"fixed cut on a character", STRING_LENGTH_FIXED, "UTF-8", 4, nullptr, "abcd!", "ab\xE2\x82\xAC",
         "ab" + z + z + "!"},
        {"fixed latin-1", STRING_LENGTH_FIXED, "ISO-8859-1", 4, nullptr, "abcd!", "\xC3\xA9t\xC3\xA9",
         "\xE9t\xE9" + z + "!"},
        {"pascal", STRING_LENGTH_PASCAL, "UTF-8", 6, nullptr, "\x05hello!", "hey", "\x05hey" + z + z + "!"},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own grammar, because the fixture's structure would collect the string
        // elements of all earlier cases in front of the one tested.
        GrammarFixture local;
        HSTRUCTURE top = local.structure("S", true);
        StructureElement *e = local.string(top, "Text", c.type, c.length, c.encoding);
        // The length comes from strlen, which is enough here because the delimiters in the table
        // contain no zero bytes.
        if (c.delimiter) {
            ASSERT_EQ(StructureElementStringSetDelimiter(e, reinterpret_cast<const uint8_t *>(c.delimiter),
                                                         std::strlen(c.delimiter)),
                      RC_SUCCESS);
        }
        ByteArray *bytes = ArrayOf(B(c.before));
        HPARSINGRESULTS mapped = Map(local.grammar, bytes);
        std::vector<HPARSINGRESULT> found = ResultsOf(mapped, e);
        ASSERT_EQ(found.size(), 1u);
        Value *text = String(c.text);
        // A text that is too long is still a success: it is cut to the field, not refused as a
        // number out of range is.
        EXPECT_EQ(ResultUpdateFile(found[0], text), RC_SUCCESS);
        ValueDestroy(text);
        const std::vector<uint8_t> now = Contents(bytes);
        // Compares the whole array, including the byte after the field that must stay and the zero
        // bytes between.
        EXPECT_EQ(std::string(now.begin(), now.end()), c.after);
        ResultsDestroy(mapped);
        ByteArrayDestroy(bytes);
    }
}

// The string begins at bit 4 and ends at bit 20, so its first and last byte are each shared with
// bits that belong to something else.
TEST_F(Edit, FixedStringInsideAByteKeepsTheNeighbouringBits)
{
    g.number(s, "Nibble", 4, ENDIAN_BIG);
    StructureElement *text = g.string(s, "Text", STRING_LENGTH_FIXED, 2, "ISO-8859-1");
    HPARSINGRESULT r = map({0xA6, 0x16, 0x2F}, text); // "ab" from bit 4, 0xF after it
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ValueText(r), "ab");
    ASSERT_EQ(update(r, String("yz")), RC_SUCCESS);
    // 'y' is 0x79 and 'z' is 0x7A. Between the leading A and the trailing F this gives the digits
    // A 79 7A F, grouped into bytes as A7 97 AF.
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{0xA7, 0x97, 0xAF}));
}

// A dynamic byte order is written back as the mapper applied it: big-endian
// while no script set one, else the order set.
TEST_F(Edit, DynamicByteOrderAsTheMapperAppliedIt)
{
    // The structure's default is set to little-endian to show that it does not decide for a
    // dynamic element: 34 12 still reads as 0x3412, which is 13330.
    ASSERT_EQ(StructureSetDefaultEndianness(s, ENDIAN_LITTLE), RC_SUCCESS);
    StructureElement *n = g.number(s, "N", 16, ENDIAN_DYNAMIC);
    HPARSINGRESULT r = map({0x34, 0x12}, n);
    ASSERT_EQ(ValueText(r), "13330");
    ASSERT_EQ(update(r, Unsigned(0xBEEF)), RC_SUCCESS);
    // The write uses the same order as the read did. Had it followed the structure's default, the
    // bytes would be EF BE.
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{0xBE, 0xEF}));

    // A second mapping of the bytes just written, now with little-endian as the order set. BE EF
    // reads as 0xEFBE, which is 61374, and 0x1234 is then stored as 34 12.
    HPARSINGRESULTS little = Map(g.grammar, array, ENDIAN_LITTLE);
    std::vector<HPARSINGRESULT> found = ResultsOf(little, n);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(ValueText(found[0]), "61374");
    EXPECT_EQ(update(found[0], Unsigned(0x1234)), RC_SUCCESS);
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{0x34, 0x12}));
    // These results are not the fixture's, so TearDown would not release them; they have to go
    // before the array does.
    ResultsDestroy(little);
}

TEST_F(Edit, FloatsAndBinaries)
{
    StructureElement *f = g.number(s, "F", 32, ENDIAN_LITTLE, SIGNED_TYPE_SIGNED);
    ASSERT_EQ(StructureElementNumberSetType(f, NUMBER_FLOAT), RC_SUCCESS);
    StructureElement *blob = g.element(s, ELEMENT_BINARY, "Blob");
    ASSERT_EQ(StructureElementSetLength(blob, 3, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    // The first four bytes are 1.0 as a little-endian float, the next three are the blob, and the
    // last byte belongs to no element.
    HPARSINGRESULT r = map({0, 0, 0x80, 0x3F, 1, 2, 3, 4}, f);
    ASSERT_EQ(update(r, Float(-2.5)), RC_SUCCESS);
    // Both edits go through the results of one mapping, so the final comparison also shows that
    // the second write left the first one in place.
    std::vector<HPARSINGRESULT> blobs = ResultsOf(results, blob);
    ASSERT_EQ(blobs.size(), 1u);
    ASSERT_EQ(update(blobs[0], Binary({0xAA, 0xBB, 0xCC})), RC_SUCCESS);
    const std::string packed = testsupport::RunPython("import struct; print(struct.pack('<f', -2.5).hex())");
    // Python's line ends with a line break, so only its 8 digits are used. The closing 04 is the
    // byte behind the blob, which must stay.
    EXPECT_EQ(Hex(Contents(array)), packed.substr(0, 8) + "aabbcc04");
}

// An empty binary value clears the field: a value shorter than its field is
// padded with zero bytes, and one without any bytes has no block to copy.
TEST_F(Edit, EmptyBinaryClearsItsField)
{
    StructureElement *blob = g.element(s, ELEMENT_BINARY, "Blob");
    ASSERT_EQ(StructureElementSetLength(blob, 3, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    HPARSINGRESULT r = map({1, 2, 3, 4}, blob);
    ASSERT_NE(r, nullptr);
    // First a value that is shorter but not empty: one byte is stored and the other two of the
    // field become zero. It also leaves 7E in place, so the next step has something to clear.
    ASSERT_EQ(update(r, Binary({0x7E})), RC_SUCCESS);
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{0x7E, 0, 0, 4}));
    ASSERT_EQ(update(r, Binary({})), RC_SUCCESS);
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{0, 0, 0, 4}));
}

// Nothing changes when the value cannot be written: the bytes, the result's
// value and the byte array's listeners stay untouched.
RC CountChange(ByteArray *, void *context, bool, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION, const BYTEARRAYRANGE *)
{
    // The context is the test's counter. Each notification adds one, whatever kind of change it
    // reports.
    ++*static_cast<int *>(context);
    return RC_SUCCESS;
}

// N holds 0x123 and T the last four bits, 0xF, which is -1 as a signed number. The refused edits
// come first and are checked together; the accepted ones at the end show that the same results can
// still be edited.
TEST_F(Edit, RefusalsLeaveEverythingAsItWas)
{
    StructureElement *n = g.number(s, "N", 12, ENDIAN_BIG);
    StructureElement *t = g.number(s, "T", 4, ENDIAN_BIG, SIGNED_TYPE_SIGNED);
    HPARSINGRESULT r = map({0x12, 0x3F}, n);
    HPARSINGRESULT signedResult = ResultsOf(results, t)[0];
    int changes = 0;
    // Registered after the mapping, so the counter sees only what the edits do.
    ASSERT_EQ(ByteArrayAddChangeCallback(array, CountChange, &changes), RC_SUCCESS);
    const std::vector<uint8_t> before = Contents(array);
    EXPECT_EQ(update(r, Unsigned(0x123)), RC_SUCCESS); // equal: nothing is written
    // 12 unsigned bits hold 0 to 4095, so 0x1000 is the first value above the range and -1 the
    // first below it.
    EXPECT_EQ(update(r, Unsigned(0x1000)), RC_OUT_OF_RANGE);
    EXPECT_EQ(update(r, Signed(-1)), RC_OUT_OF_RANGE);
    // Four signed bits hold -8 to 7, so 8 and -9 are the nearest values outside on either side.
    EXPECT_EQ(update(signedResult, Signed(8)), RC_OUT_OF_RANGE);
    EXPECT_EQ(update(signedResult, Signed(-9)), RC_OUT_OF_RANGE);
    // A text is the wrong type for a number field, which is told apart from a number that is too
    // large by its own code.
    EXPECT_EQ(update(r, String("text")), RC_INVALID_PARAMETER);
    // The root's first child is the start of structure S. It stands for a structure and not for an
    // element with a value, so there is nothing an edit could write.
    HPARSINGRESULT root = nullptr, start = nullptr;
    ASSERT_EQ(ResultsQueryRootResult(results, &root), RC_SUCCESS);
    ASSERT_EQ(ResultQueryChildByIndex(root, 0, &start), RC_SUCCESS);
    EXPECT_EQ(update(start, Unsigned(1)), RC_INVALID_PARAMETER);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(Contents(array), before);
    // 291 is 0x123: the refusals must not have left their value in the result while the bytes
    // stayed.
    EXPECT_EQ(ValueText(r), "291");
    // The lowest value allowed. -8 is 1000 in four bits, so only the low half of the second byte
    // changes, from 3F to 38.
    EXPECT_EQ(update(signedResult, Signed(-8)), RC_SUCCESS);
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{0x12, 0x38}));
    EXPECT_EQ(update(r, Unsigned(4095)), RC_SUCCESS);
    // 4095 sets all 12 bits of N; the 8 of T beside it stays.
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{0xFF, 0xF8}));
    // The counter is a local variable, while the array lives until TearDown. Without this, the
    // array would keep a pointer to a variable that no longer exists.
    ByteArrayRemoveChangeCallback(array, CountChange, &changes);
}

TEST_F(Edit, WithoutByteArrayInTheResults)
{
    StructureElement *n = g.number(s, "N", 8, ENDIAN_BIG);
    HPARSINGRESULT r = map({0x12}, n);
    // Takes the array from the results only. The fixture still holds its own pointer, so the bytes
    // can be checked below and are released in TearDown.
    ASSERT_EQ(ResultsSetByteArray(results, nullptr), RC_SUCCESS);
    // Drops the lines that the mapping may have traced, so that the search below sees only those
    // of the update.
    testsupport::ProcessTrace::Take();
    EXPECT_EQ(update(r, Unsigned(5)), RC_INVALID_CONTEXT);
    bool traced = false;
    for (const std::string &line : testsupport::ProcessTrace::Take())
        traced = traced || line.find("Can't update byte array - not set in results") != std::string::npos;
    EXPECT_TRUE(traced);
    // The array that was taken out must not be written either.
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{0x12}));
}

// Custom elements write through their data-type script's runner; without the
// scripting subsystem that fails with the missing engine's code and message.
TEST_F(Edit, CustomElementNeedsTheScriptRunner)
{
    StructureElement *custom = g.element(nullptr, ELEMENT_CUSTOM, "Custom");
    Script *script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    ASSERT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_LUA), RC_SUCCESS);
    ASSERT_EQ(StructureElementCustomSetScript(custom, script), RC_SUCCESS);
    ScriptDestroy(script);
    // The results are put together by hand here instead of by a mapping run. They are stored in
    // the fixture's members so that TearDown releases them like those of the other tests.
    array = ArrayOf({1, 2, 3, 4});
    ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
    ASSERT_EQ(ResultsSetByteArray(results, array), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureStart(results, nullptr, s, 0, 0, nullptr, true, nullptr), RC_SUCCESS);
    HPARSINGRESULT r = nullptr;
    Value *old = Unsigned(7);
    // The element gets the value 7, so that the checks at the end can tell that the failed update
    // did not replace it with 9.
    ASSERT_EQ(ResultsAddStructureElement(results, nullptr, custom, 32, 0, old, &r), RC_SUCCESS);
    ValueDestroy(old);
    testsupport::ProcessTrace::Take();
    EXPECT_EQ(update(r, Unsigned(9)), RC_LUA_ENGINE_NOT_INITIALIZED);
    bool traced = false;
    for (const std::string &line : testsupport::ProcessTrace::Take())
        traced = traced || line.find("Lua script engine not initialized") != std::string::npos;
    EXPECT_TRUE(traced);
    // The update stops before it touches anything: a failure of the script leaves both the
    // result's value and the bytes unchanged.
    EXPECT_EQ(ValueText(r), "7");
    EXPECT_EQ(Contents(array), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// One string to decode: the element's settings, the bytes of the file and the text expected from
// both ways of reading.
struct LazyStringCase {
    const char *name;
    STRING_LENGTH_TYPE type;
    const char *encoding;
    int64_t length;        // declared bytes (fixed and pascal), 0 otherwise
    const char *delimiter; // for delimiter-terminated strings
    int64_t leadBits;      // a number before the string, so that it may start between bytes
    std::string bytes;
    std::string text; // UTF-8
};

// A string without checks of its value is kept as the place of its text and
// decoded when asked: it reads what the element makes of the same bytes (the
// same grammar with a maximum value, which the element decodes at once), in
// every kind of encoding and length.
TEST(LazyStrings, ReadAsTheElementDecodesThem)
{
    const std::string z("\0", 1);
    // Some cases depend on detail. With the delimiter ";;" the single ';' in "ab;c" belongs to the
    // text. The fixed string after 4 bits reads 61 62 out of A6 16 2F, which is "ab", whereas the
    // terminated one after 4 bits starts with the whole byte A6. The unterminated string ends with
    // the bytes.
    const LazyStringCase cases[] = {
        {"latin-1", STRING_LENGTH_FIXED, "ISO-8859-1", 4, nullptr, 0, "\xE9t\xE9!", "\xC3\xA9t\xC3\xA9!"},
        {"utf-8 zero-terminated", STRING_LENGTH_ZERO_TERMINATED, "UTF-8", 0, nullptr, 0,
         "a\xC3\xA9\xE2\x82\xAC" + z + "x", "a\xC3\xA9\xE2\x82\xAC"},
        {"utf-16 little-endian", STRING_LENGTH_ZERO_TERMINATED, "UTF-16LE", 0, nullptr, 0,
         "h" + z + "i" + z + z + z + "?", "hi"},
        {"utf-16 big-endian", STRING_LENGTH_FIXED, "UTF-16BE", 4, nullptr, 0, z + "h" + z + "i", "hi"},
        {"shift-jis", STRING_LENGTH_FIXED, "Shift_JIS", 4, nullptr, 0, "\x82\xA0\x82\xA2", "\xE3\x81\x82\xE3\x81\x84"},
        {"delimiter", STRING_LENGTH_DELIMITER_TERMINATED, "UTF-8", 0, ";;", 0, "ab;c;;d", "ab;c"},
        {"pascal", STRING_LENGTH_PASCAL, "UTF-8", 0, nullptr, 0,
         "\x03"
         "abcX",
         "abc"},
        {"empty", STRING_LENGTH_ZERO_TERMINATED, "UTF-8", 0, nullptr, 0, z + "abc", ""},
        {"unterminated", STRING_LENGTH_ZERO_TERMINATED, "ISO-8859-1", 0, nullptr, 0, "abc", "abc"},
        {"between bytes", STRING_LENGTH_FIXED, "ISO-8859-1", 2, nullptr, 4, "\xA6\x16\x2F", "ab"},
        // a terminated string looks for its text from the byte it starts in
        {"terminated between bytes", STRING_LENGTH_ZERO_TERMINATED, "ISO-8859-1", 0, nullptr, 4, "\xA6\x16\x20\x0F",
         "\xC2\xA6\x16 "},
        {"longer than is kept as a place", STRING_LENGTH_FIXED, "ISO-8859-1", 3000, nullptr, 0, std::string(3000, 'q'),
         std::string(3000, 'q')},
    };
    for (const LazyStringCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Index 0 holds the text decoded when asked, index 1 the text the element decoded during
        // the mapping.
        std::string seen[2];
        for (int eager = 0; eager < 2; eager++) {
            // A new grammar for each pass, because the maximum value set in the second one would
            // otherwise stay on the element.
            GrammarFixture g;
            HSTRUCTURE s = g.structure("S", true);
            if (c.leadBits)
                g.number(s, "Lead", c.leadBits, ENDIAN_BIG);
            StructureElement *e = g.string(s, "Text", c.type, c.length, c.encoding);
            if (c.delimiter) {
                ASSERT_EQ(StructureElementStringSetDelimiter(e, reinterpret_cast<const uint8_t *>(c.delimiter),
                                                             std::strlen(c.delimiter)),
                          RC_SUCCESS);
            }
            if (eager) {
                // the element takes the value over
                Value *most = String("\xF4\x8F\xBF\xBF");
                // The maximum is U+10FFFF, the last code point there is. It is meant to accept
                // every text in the table, so that it changes when the text is decoded and not
                // whether the string matches.
                ASSERT_EQ(StructureElementSetMaxValue(e, most), RC_SUCCESS);
            }
            ByteArray *array = ArrayOf(B(c.bytes));
            HPARSINGRESULTS results = Map(g.grammar, array);
            std::vector<HPARSINGRESULT> found = ResultsOf(results, e);
            ASSERT_EQ(found.size(), 1u);
            // Has to be read while the array exists, since a string kept as a place is decoded
            // from its bytes.
            seen[eager] = ValueText(found[0]);
            Value *value = nullptr;
            ASSERT_EQ(ResultQueryValue(found[0], &value), RC_SUCCESS);
            VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
            // Starts as true, so that the check proves the query answered. The 3000 characters of
            // the last case must arrive in full as well.
            bool cut = true;
            EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
            EXPECT_EQ(type, VALUE_STRING);
            EXPECT_EQ(ValueQueryTextCut(value, &cut), RC_SUCCESS);
            EXPECT_FALSE(cut);
            // asked again, the result answers with the Value it made
            Value *again = nullptr;
            ASSERT_EQ(ResultQueryValue(found[0], &again), RC_SUCCESS);
            // The pointers are compared, not the contents: a pointer obtained earlier has to
            // remain the one the result uses.
            EXPECT_EQ(again, value);
            ResultsDestroy(results);
            ByteArrayDestroy(array);
        }
        // Both are compared with the expected text and not with each other, so an error common to
        // both ways would still be noticed.
        EXPECT_EQ(seen[0], c.text);
        EXPECT_EQ(seen[1], c.text);
    }
}

// An expression that names a string reads its text (as a number here) while
// the mapping runs, and the string keeps that text afterwards.
TEST(LazyStrings, NamedInALengthExpression)
{
    GrammarFixture g;
    HSTRUCTURE s = g.structure("S", true);
    StructureElement *count = g.string(s, "n", STRING_LENGTH_FIXED, 2, "ISO-8859-1");
    StructureElement *data = g.element(s, ELEMENT_BINARY, "data");
    // The length is given by the expression n alone; the number beside it is 0.
    ASSERT_EQ(StructureElementBinarySetLength(data, 0, Text("n"), LENGTH_UNIT_BYTES), RC_SUCCESS);
    ByteArray *array = ArrayOf(B("03abcdefgh"));
    HPARSINGRESULTS results = Map(g.grammar, array);
    std::vector<HPARSINGRESULT> counts = ResultsOf(results, count);
    std::vector<HPARSINGRESULT> blocks = ResultsOf(results, data);
    ASSERT_EQ(counts.size(), 1u);
    ASSERT_EQ(blocks.size(), 1u);
    int64_t bits = 0;
    EXPECT_EQ(ResultQueryLengthBits(blocks[0], &bits), RC_SUCCESS);
    // The text "03" reads as 3, so data takes 3 bytes, "abc", which are 24 bits.
    EXPECT_EQ(bits, 24);
    // The leading zero shows that the string kept its text and was not replaced by the number the
    // expression made of it.
    EXPECT_EQ(ValueText(counts[0]), "03");
    ResultsDestroy(results);
    ByteArrayDestroy(array);
}

// A string read again from its bytes keeps what was mapped when those bytes
// are written through its results: before the write its text is made.
TEST(LazyStrings, KeepTheirTextWhenTheirBytesAreWritten)
{
    GrammarFixture g;
    HSTRUCTURE s = g.structure("S", true);
    StructureElement *first = g.string(s, "First", STRING_LENGTH_FIXED, 4, "ISO-8859-1");
    StructureElement *second = g.string(s, "Second", STRING_LENGTH_ZERO_TERMINATED, 0, "UTF-16LE");
    const std::string z("\0", 1);
    ByteArray *array = ArrayOf(B("abcd" + std::string("x") + z + "y" + z + z + z));
    HPARSINGRESULTS results = Map(g.grammar, array);
    std::vector<HPARSINGRESULT> a = ResultsOf(results, first);
    std::vector<HPARSINGRESULT> b = ResultsOf(results, second);
    // Only the number of results is checked at this point. Asking for a text here would decode it
    // before the write, and the test would no longer show that the write takes care of it.
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // the write covers the first string and the start of the second
    Value *text = String("wxyz");
    ASSERT_EQ(ResultUpdateFile(a[0], text), RC_SUCCESS);
    ValueDestroy(text);
    // The second string starts at byte 4, and 4 bytes of it are overwritten. This fill goes
    // directly to the array and not through a result.
    const uint8_t fill = 0x41;
    BYTEARRAYRANGE rest = {4, 4};
    HPARSINGRESULTS owner = nullptr;
    ASSERT_EQ(ResultQueryOwner(b[0], &owner), RC_SUCCESS);
    // Because the fill does not pass through a result, the test itself asks for the values to be
    // kept, and has to do so before the bytes change. The range is in bits: 32 bits from bit 32
    // are the bytes 4 to 7 filled below.
    ASSERT_EQ(ResultsKeepValuesOfRange(owner, array, {32, 32}), RC_SUCCESS);
    ASSERT_EQ(ByteArrayFillRange(array, &rest, &fill, 1), RC_SUCCESS);
    EXPECT_EQ(ValueText(a[0]), "wxyz");
    // The bytes of this string now begin with four times 0x41. Decoded only now they would no
    // longer give "xy", so the text must have been made before the fill.
    EXPECT_EQ(ValueText(b[0]), "xy");
    ResultsDestroy(results);
    ByteArrayDestroy(array);
}

// A binary without checks of its value is kept as its own bytes and read
// again when asked: it reads what the element makes at once (the same grammar
// with a maximum value), between bytes and beyond what a value holds.
TEST(LazyBinaries, ReadAsTheElementReadsThem)
{
    // The pairs cover a whole byte, several bytes, fields that begin inside a byte, and two long
    // ones. 13 bits after 3 end on a byte boundary, and 4 after 4 are the low half of the first
    // byte. 9000 and 8200 bits are 1125 and 1025 bytes.
    const struct {
        int64_t leadBits;
        int64_t bits;
    } cases[] = {{0, 8}, {0, 24}, {3, 13}, {4, 4}, {8, 9000}, {5, 8200}};
    // Enough for the longest case, which ends at bit 9008, that is after 1126 bytes.
    std::vector<uint8_t> data(1300);
    // 13 is odd, so the values repeat only after 256 bytes and neighbours differ. A read that is
    // shifted by a byte therefore gives another text.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13 + 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits after " << c.leadBits);
        std::string seen[2];
        for (int eager = 0; eager < 2; eager++) {
            GrammarFixture g;
            HSTRUCTURE s = g.structure("S", true);
            if (c.leadBits)
                g.number(s, "Lead", c.leadBits, ENDIAN_BIG);
            StructureElement *e = g.element(s, ELEMENT_BINARY, "Data");
            ASSERT_EQ(StructureElementBinarySetLength(e, c.bits, nullptr, LENGTH_UNIT_BITS), RC_SUCCESS);
            // The maximum is there to make the element form its value during the mapping. The
            // check for one result below also shows that the data passes it.
            if (eager) {
                // the element takes the value over
                Value *most = Binary(std::vector<uint8_t>(4, 0xff));
                ASSERT_EQ(StructureElementSetMaxValue(e, most), RC_SUCCESS);
            }
            ByteArray *array = ArrayOf(data);
            HPARSINGRESULTS results = Map(g.grammar, array);
            std::vector<HPARSINGRESULT> found = ResultsOf(results, e);
            ASSERT_EQ(found.size(), 1u);
            seen[eager] = ValueText(found[0]);
            ResultsDestroy(results);
            ByteArrayDestroy(array);
        }
        // Two empty texts would be equal as well, so the comparison below means something only
        // once this holds.
        EXPECT_FALSE(seen[0].empty());
        EXPECT_EQ(seen[0], seen[1]);
    }
}

} // namespace
