// Number elements read against python3's struct and int.from_bytes, bit
// fields at bit positions, the length normalisation, masks and the setters'
// notices.
#include "kindtest.h"

#include "elementbinary.h"
#include "elementnumber.h"
#include "testsupport.h"

#include <cmath>
#include <cstring>
#include <sstream>

using kindtest::MappingFixture;
using kindtest::Text;

namespace {

// Writes the data file and prints one line per field:
//   position bits unit endian signed float expected
// unit: Y bytes / T bits; endian: B, L, DB, DL (dynamic, mapper big/little).
const char *const kOracle = R"PY(
import random, struct, sys
random.seed(8)
bits = []          # the data as a list of '0'/'1'
cases = []

def put_bytes(data):
    for b in data:
        bits.extend(format(b, '08b'))

def pad(to_byte):
    while to_byte and len(bits) % 8:
        bits.append(str(random.randint(0, 1)))

def value_for(n_bits, signed):
    if signed:
        lo, hi = -(1 << (n_bits - 1)), (1 << (n_bits - 1)) - 1
    else:
        lo, hi = 0, (1 << n_bits) - 1
    return random.choice([lo, hi, random.randint(lo, hi), random.randint(lo, hi)])

codes = {1: 'b', 2: 'h', 4: 'i', 8: 'q'}
# whole bytes, every width, both byte orders and the dynamic one
for n in range(1, 9):
    for endian in ['B', 'L', 'DB', 'DL']:
        for signed in [0, 1]:
            for k in range(3):
                aligned = k != 2
                pad(aligned)
                if not aligned:
                    bits.append('1')   # an odd bit position
                little = endian in ('L', 'DL')
                v = value_for(8 * n, signed)
                if n in codes:
                    fmt = ('<' if little else '>') + (codes[n] if signed else codes[n].upper())
                    data = struct.pack(fmt, v)
                    expected = struct.unpack(fmt, data)[0]
                else:
                    data = v.to_bytes(n, 'little' if little else 'big', signed=bool(signed))
                    expected = int.from_bytes(data, 'little' if little else 'big', signed=bool(signed))
                if n == 1:
                    expected = int.from_bytes(data, 'big', signed=bool(signed))  # one byte has no order
                cases.append((len(bits), 8 * n, 'Y', endian, signed, 0, repr(expected)))
                put_bytes(data)
# bit fields of every width, big-endian, at arbitrary bit positions
for n in range(1, 65):
    for signed in [0, 1]:
        for k in range(2):
            bits.extend(str(random.randint(0, 1)) for _ in range(random.randint(0, 9)))
            v = value_for(n, signed)
            field = format(v & ((1 << n) - 1), '0%db' % n)
            cases.append((len(bits), n, 'T', 'B', signed, 0, repr(v)))
            bits.extend(field)
# floats of 16, 32 and 64 bits
for fmt_char, n in [('e', 2), ('f', 4), ('d', 8)]:
    for endian in ['B', 'L', 'DL']:
        for v in [1.5, -2.25, random.uniform(-1000, 1000)]:
            pad(True)
            little = endian in ('L', 'DL')
            fmt = ('<' if little else '>') + fmt_char
            data = struct.pack(fmt, v)
            expected = struct.unpack(fmt, data)[0]
            cases.append((len(bits), 8 * n, 'Y', endian, 1, 1, repr(expected)))
            put_bytes(data)
pad(True)
data = bytes(int(''.join(bits[i:i + 8]), 2) for i in range(0, len(bits), 8))
open(sys.argv[1], 'wb').write(data)
for c in cases:
    print(' '.join(str(x) for x in c))
)PY";

// One line of the script's output. Position and bits both count bits, even for a field of whole
// bytes: "24 16 Y L 0 0 513" is an unsigned little-endian field of two bytes, 01 02, that starts
// at bit 24.
struct OracleCase {
    int64_t position;
    int64_t bits;
    bool inBytes;
    std::string endian;
    bool isSigned;
    bool isFloat;
    // Kept as text because no single integer type holds all cases: unsigned fields reach
    // 18446744073709551615, signed ones go down to -9223372036854775808, and floats come as
    // Python's repr. The test picks the conversion from isFloat and isSigned.
    std::string expected;
};

// Splits the text into lines before fields, so a bad line cannot shift the fields of the next. A
// line that lacks one of the seven fields, or has letters where a number belongs, is dropped
// silently; the caller's minimum on the number of cases catches a large loss.
std::vector<OracleCase> ParseCases(const std::string &text)
{
    std::vector<OracleCase> cases;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        OracleCase c;
        std::string unit;
        int isSigned = 0, isFloat = 0;
        if (fields >> c.position >> c.bits >> unit >> c.endian >> isSigned >> isFloat >> c.expected) {
            c.inBytes = unit == "Y";
            c.isSigned = isSigned != 0;
            c.isFloat = isFloat != 0;
            cases.push_back(c);
        }
    }
    return cases;
}

// Records the element change codes announced to an element's callback.
std::vector<std::pair<bool, int32_t>> g_notices;
RC RecordNotice(StructureElement *, bool before, int32_t code)
{
    // Keeps the order of arrival, so a test can check that the notice before a change comes ahead
    // of the one after it. The list grows until a test clears it.
    g_notices.emplace_back(before, code);
    return RC_SUCCESS;
}

} // namespace

TEST(NumberRead, EveryWidthOrderAndSignednessMatchesPythonStruct)
{
    testsupport::TempDir dir;
    std::string path = dir.file("numbers.bin");
    int status = -1;
    std::string out = testsupport::RunPython(kOracle, testsupport::ShellQuote(path), &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<OracleCase> cases = ParseCases(out);
    // The script's loops give 192 whole-byte cases (8 widths, 4 orders, 2 signs, 3 rounds), 256
    // bit fields (64 widths, 2 signs, 2 rounds) and 27 floats, 475 in all. The floor of 400 leaves
    // room for changes but notices when much of the output is lost.
    ASSERT_GT(cases.size(), 400u);

    MappingFixture f;
    f.setFile(path);
    // One element serves all cases, so each pass has to set type, length, signedness and byte
    // order anew; a setting left out would carry over from the case before.
    StructureElement *n = f.add(ELEMENT_NUMBER, "n");
    for (const OracleCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "bit " << c.position << ", " << c.bits << " bits, " << c.endian
                                        << (c.isSigned ? " signed" : " unsigned") << (c.isFloat ? " float" : ""));
        // The type has to be set before the length. A length of 2 bytes set on an integer becomes
        // 32 bits when the type then changes to float, as the normalisation test below shows, and
        // a 16-bit float would be read at twice its width.
        ASSERT_EQ(StructureElementNumberSetType(n, c.isFloat ? NUMBER_FLOAT : NUMBER_INTEGER), RC_SUCCESS);
        ASSERT_EQ(StructureElementNumberSetLength(n, c.inBytes ? c.bits / 8 : c.bits, nullptr,
                                                  c.inBytes ? LENGTH_UNIT_BYTES : LENGTH_UNIT_BITS),
                  RC_SUCCESS);
        ASSERT_EQ(StructureElementNumberSetSigned(n, c.isSigned ? SIGNED_TYPE_SIGNED : SIGNED_TYPE_UNSIGNED),
                  RC_SUCCESS);
        // "DB" and "DL" both become ENDIAN_DYNAMIC. Which of the two is meant is told to the
        // mapper below, where a dynamic element gets its order.
        ENDIAN_TYPE order = c.endian == "B" ? ENDIAN_BIG : c.endian == "L" ? ENDIAN_LITTLE : ENDIAN_DYNAMIC;
        ASSERT_EQ(StructureElementNumberSetEndianess(n, order), RC_SUCCESS);
        if (order == ENDIAN_DYNAMIC) {
            ASSERT_EQ(StructureMapperSetDynamicEndianness(f.mapper, c.endian == "DL" ? ENDIAN_LITTLE : ENDIAN_BIG),
                      RC_SUCCESS);
        }
        // The position is in bits and may lie inside a byte: one in three whole-byte cases starts
        // one bit past a byte boundary. The length comes back in bits too, so a field set as 3
        // bytes reports 24.
        ASSERT_EQ(f.read(n, c.position), RC_SUCCESS);
        EXPECT_EQ(f.length, c.bits);
        EXPECT_FALSE(f.outOfData);
        EXPECT_TRUE(f.enabled);
        ASSERT_NE(f.value, nullptr);
        // Floats can be compared exactly because the script unpacks the bytes it packed, so
        // rounding to 16 or 32 bits is already in the expected value, and repr prints enough
        // digits to restore the same double. Unsigned cases need stoull, as stoll throws above
        // 9223372036854775807.
        if (c.isFloat) {
            EXPECT_EQ(f.floatValue(), std::stod(c.expected));
        } else if (c.isSigned)
            EXPECT_EQ(f.signedValue(), std::stoll(c.expected));
        else
            EXPECT_EQ(f.unsignedValue(), std::stoull(c.expected));
    }
}

// The rows can be worked out by hand. 0xA5 is 1010 0101, so four bits at position 4 give 0101, or
// 5, and at position 0 give 1010, or 10, in either byte order. Twelve bits of FF E0 are 1111 1111
// 1110, which is -2 when signed.
TEST(NumberRead, SmallFieldsAreBigEndianBitFields)
{
    // Position 0 is the top bit of the first byte. Byte order changes the result in the 16-bit
    // rows, where 34 12 reads as 0x1234 or 0x3412. In the 0x81 row, starting at bit 1 skips the
    // leading 1 and leaves 000 0001, so the signed result is +1.
    struct Case {
        std::vector<uint8_t> data;
        int64_t position;
        int64_t bits;
        ENDIAN_TYPE order;
        SIGNED_TYPE sign;
        int64_t expected;
    } cases[] = {
        {{0xA5}, 4, 4, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED, 5},
        {{0xA5}, 0, 4, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED, 10},
        {{0xA5}, 4, 4, ENDIAN_LITTLE, SIGNED_TYPE_UNSIGNED, 5},
        {{0xA5}, 0, 4, ENDIAN_LITTLE, SIGNED_TYPE_UNSIGNED, 10},
        {{0xFF, 0xE0}, 0, 12, ENDIAN_BIG, SIGNED_TYPE_SIGNED, -2},
        {{0x0F, 0xFE}, 4, 12, ENDIAN_BIG, SIGNED_TYPE_SIGNED, -2},
        {{0x34, 0x12}, 0, 16, ENDIAN_LITTLE, SIGNED_TYPE_UNSIGNED, 0x1234},
        {{0x34, 0x12}, 0, 16, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED, 0x3412},
        {{0x81}, 1, 7, ENDIAN_LITTLE, SIGNED_TYPE_SIGNED, 1},
        {{0xC0}, 0, 2, ENDIAN_BIG, SIGNED_TYPE_SIGNED, -1},
    };
    MappingFixture f;
    StructureElement *n = f.add(ELEMENT_NUMBER, "field");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits at " << c.position);
        f.setData(c.data);
        ASSERT_EQ(StructureElementNumberSetLength(n, c.bits, nullptr, LENGTH_UNIT_BITS), RC_SUCCESS);
        ASSERT_EQ(StructureElementNumberSetEndianess(n, c.order), RC_SUCCESS);
        ASSERT_EQ(StructureElementNumberSetSigned(n, c.sign), RC_SUCCESS);
        ASSERT_EQ(f.read(n, c.position), RC_SUCCESS);
        EXPECT_EQ(f.length, c.bits);
        // The signed reading serves the unsigned rows as well, because their largest expected
        // value, 0x3412, is far below the point where the two readings differ.
        EXPECT_EQ(f.signedValue(), c.expected);
    }
}

// The read returns RC_SUCCESS for each of these lengths, so a caller has to look at the value, the
// length, the out-of-data flag and the messages to learn what happened.
TEST(NumberRead, ZeroTooLongAndOversizedLengthsAreMessagesNotErrors)
{
    MappingFixture f;
    f.setData(std::vector<uint8_t>(16, 0x11));
    StructureElement *n = f.add(ELEMENT_NUMBER, "big");

    // A zero length is skipped.
    LENGTH_DATA *own = StructureElementGetLengthData(n);
    // Written straight into the length record, because the number setter would raise 0 to 1 on the
    // way. The same pointer is used at the end of the test to plant a length of 100.
    own->number = 0;
    ASSERT_EQ(f.read(n, 0), RC_SUCCESS);
    EXPECT_EQ(f.value, nullptr);
    EXPECT_EQ(f.length, 0);
    EXPECT_FALSE(f.outOfData);
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0].text, "Skipped number element 'big' - has length 0");
    EXPECT_EQ(f.messages[0].module, "NUM");
    EXPECT_EQ(f.messages[0].severity, SEVERITY_WARNING);

    // A length of 9 bytes is reduced to 64 bits when they are there...
    Text nine("4+5");
    ASSERT_EQ(StructureElementSetLength(n, 0, nine, LENGTH_UNIT_BYTES), RC_SUCCESS);
    ASSERT_EQ(f.read(n, 0, 100), RC_SUCCESS);
    EXPECT_EQ(f.length, 64);
    EXPECT_EQ(f.unsignedValue(), 0x1111111111111111ull);
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0].text, "Reduced number element 'big' size to 8 bytes - has '9'");
    EXPECT_FALSE(f.messages[0].highlight);

    // ... and out of data when they are not.
    ASSERT_EQ(f.read(n, 8, 70), RC_SUCCESS);
    // With 70 bits available the reduced 64 would fit, but the check uses the full nine bytes: 72
    // is more than 70, so there is no value. The reported length is also the 72 asked for, not the
    // reduced size.
    EXPECT_EQ(f.value, nullptr);
    EXPECT_EQ(f.length, 72);
    EXPECT_TRUE(f.outOfData);
    EXPECT_TRUE(f.enabled);
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0].text,
              "Failed to read number element 'big' - has length '72' but only '70' bits are available");
    EXPECT_TRUE(f.messages[0].highlight);
    EXPECT_EQ(f.messages[0].position, 8);
    EXPECT_EQ(f.messages[0].unit, LENGTH_UNIT_BITS);

    // The setter replaces the expression and switches the unit to bits, but cuts 100 to 64, so the
    // record is changed by hand afterwards; in the other order the setter would overwrite it. The
    // 16 bytes of data hold 128 bits, so the read reduces the length instead of running out.
    ASSERT_EQ(StructureElementNumberSetLength(n, 100, nullptr, LENGTH_UNIT_BITS), RC_SUCCESS);
    own->number = 100; // past the normalisation, as an expression could give it
    ASSERT_EQ(f.read(n, 0), RC_SUCCESS);
    EXPECT_EQ(f.length, 64);
    EXPECT_TRUE(f.hasMessage("Reduced number element 'big' size to 64 bits - has '100'"));
}

// Disabling does not keep an element from being read: the value still comes out, and it is up to
// the caller to heed the enabled flag.
TEST(NumberRead, DisabledElementsReadButAreNotEnabled)
{
    MappingFixture f;
    f.setData({0x7F});
    StructureElement *n = f.add(ELEMENT_NUMBER, "off");
    ASSERT_EQ(StructureElementSetDisabled(n, true), RC_SUCCESS);
    ASSERT_EQ(f.read(n, 0), RC_SUCCESS);
    EXPECT_EQ(f.unsignedValue(), 0x7Fu);
    EXPECT_FALSE(f.enabled);
}

// Lengths below 1 become 1 for integers, which stop at 8 bytes or 64 bits and otherwise keep odd
// widths such as 13. Floats go up to the next float size: 12 bits to 16, 17 to 32, 33 to 64, 3
// bytes to 4 and 5 bytes to 8.
TEST(NumberLength, NormalisationTable)
{
    struct Case {
        int64_t length;
        NUMBER_TYPE type;
        LENGTH_UNIT unit;
        int64_t expected;
    } cases[] = {
        {0, NUMBER_INTEGER, LENGTH_UNIT_BYTES, 1},   {-5, NUMBER_INTEGER, LENGTH_UNIT_BITS, 1},
        {3, NUMBER_INTEGER, LENGTH_UNIT_BYTES, 3},   {9, NUMBER_INTEGER, LENGTH_UNIT_BYTES, 8},
        {3, NUMBER_FLOAT, LENGTH_UNIT_BYTES, 4},     {1, NUMBER_FLOAT, LENGTH_UNIT_BYTES, 2},
        {5, NUMBER_FLOAT, LENGTH_UNIT_BYTES, 8},     {12, NUMBER_FLOAT, LENGTH_UNIT_BITS, 16},
        {17, NUMBER_FLOAT, LENGTH_UNIT_BITS, 32},    {33, NUMBER_FLOAT, LENGTH_UNIT_BITS, 64},
        {100, NUMBER_INTEGER, LENGTH_UNIT_BITS, 64}, {13, NUMBER_INTEGER, LENGTH_UNIT_BITS, 13},
        {0, NUMBER_FLOAT, LENGTH_UNIT_BYTES, 2},     {-3, NUMBER_FLOAT, LENGTH_UNIT_BITS, 16},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(NumberLengthNormalize(c.length, c.type, c.unit), c.expected)
            << c.length << " type " << c.type << " unit " << c.unit;
        // A normalised length stays as it is (a grammar reads back as written).
        EXPECT_EQ(NumberLengthNormalize(c.expected, c.type, c.unit), c.expected)
            << c.expected << " type " << c.type << " unit " << c.unit;
    }

    MappingFixture f;
    StructureElement *n = f.add(ELEMENT_NUMBER, "n");
    int64_t number = 0;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    ASSERT_EQ(StructureElementNumberSetLength(n, 3, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    StructureElementQueryLength(n, &number, nullptr, &unit);
    EXPECT_EQ(number, 3);
    // Float: two bytes become 32 bits; eight bytes stay.
    ASSERT_EQ(StructureElementNumberSetLength(n, 2, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    // A type change does more than normalise. The table's rule leaves a float of 2 bytes at 2,
    // while this step turns it into 32 bits and changes the unit as well, so a 16-bit float needs
    // its length set after its type.
    ASSERT_EQ(StructureElementNumberSetType(n, NUMBER_FLOAT), RC_SUCCESS);
    StructureElementQueryLength(n, &number, nullptr, &unit);
    EXPECT_EQ(number, 32);
    EXPECT_EQ(unit, LENGTH_UNIT_BITS);
    ASSERT_EQ(StructureElementNumberSetLength(n, 3, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    StructureElementQueryLength(n, &number, nullptr, &unit);
    EXPECT_EQ(number, 4);
    // Back to integer first, so that the change to float is again the step under test. Eight bytes
    // is already a float size and keeps both its number and its unit.
    ASSERT_EQ(StructureElementNumberSetType(n, NUMBER_INTEGER), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetLength(n, 8, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetType(n, NUMBER_FLOAT), RC_SUCCESS);
    StructureElementQueryLength(n, &number, nullptr, &unit);
    EXPECT_EQ(number, 8);
    EXPECT_EQ(unit, LENGTH_UNIT_BYTES);
}

TEST(NumberAttributes, InheritanceDefaultsAndNotices)
{
    MappingFixture f;
    StructureElement *parent = f.add(ELEMENT_NUMBER, "parent");
    StructureElement *child = nullptr;
    Text name("child");
    ASSERT_EQ(StructureElementCreate(&child, ELEMENT_NUMBER, name, false), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetParent(child, parent), RC_SUCCESS);

    // Made without defaults, the child inherits type, signedness and display.
    ASSERT_EQ(StructureElementNumberSetSigned(parent, SIGNED_TYPE_SIGNED), RC_SUCCESS);
    // Set after the child was linked to the parent, and the child still reports it, so an
    // inherited value is looked up when queried and not copied when the link is made.
    ASSERT_EQ(StructureElementNumberSetEndianess(parent, ENDIAN_LITTLE), RC_SUCCESS);
    NUMBER_TYPE type = static_cast<NUMBER_TYPE>(0);
    SIGNED_TYPE sign = static_cast<SIGNED_TYPE>(0);
    ENDIAN_TYPE order = ENDIAN_UNDEFINED;
    NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(0);
    StructureElementNumberQueryType(child, &type);
    StructureElementNumberQuerySigned(child, &sign);
    StructureElementNumberQueryEndianess(child, &order);
    StructureElementNumberQueryDisplay(child, &display);
    EXPECT_EQ(type, NUMBER_INTEGER);
    EXPECT_EQ(sign, SIGNED_TYPE_SIGNED);
    EXPECT_EQ(order, ENDIAN_LITTLE);
    EXPECT_EQ(display, NUMBER_DISPLAY_DECIMAL);
    bool derived = false;
    StructureElementNumberQueryDisplayDerived(child, &derived);
    EXPECT_TRUE(derived);

    // The display setter announces only a change of a stored value.
    StructureElement *plain = nullptr;
    Text plainName("plain");
    ASSERT_EQ(StructureElementCreate(&plain, ELEMENT_NUMBER, plainName, false), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetClient(plain, nullptr, nullptr, RecordNotice), RC_SUCCESS);
    g_notices.clear();
    // With neither defaults nor a parent, the element has no stored display yet, so this first
    // value raises no notice. The change from hex to octal then raises two, with the flag true
    // before it and false after it, and setting octal again raises none.
    ASSERT_EQ(StructureElementNumberSetDisplay(plain, NUMBER_DISPLAY_HEX), RC_SUCCESS);
    EXPECT_TRUE(g_notices.empty());
    ASSERT_EQ(StructureElementNumberSetDisplay(plain, NUMBER_DISPLAY_OCTAL), RC_SUCCESS);
    std::vector<std::pair<bool, int32_t>> three = {{true, 3}, {false, 3}};
    EXPECT_EQ(g_notices, three);
    g_notices.clear();
    ASSERT_EQ(StructureElementNumberSetDisplay(plain, NUMBER_DISPLAY_OCTAL), RC_SUCCESS);
    EXPECT_TRUE(g_notices.empty());

    // A byte alignment set locally is what the query answers.
    ASSERT_EQ(StructureElementNumberSetByteAlignment(plain, BYTE_ALIGNMENT_RIGHT), RC_SUCCESS);
    BYTE_ALIGNMENT alignment = static_cast<BYTE_ALIGNMENT>(0);
    StructureElementNumberQueryByteAlignment(plain, &alignment);
    EXPECT_EQ(alignment, BYTE_ALIGNMENT_RIGHT);

    // Display of another kind is refused.
    StructureElement *binary = f.add(ELEMENT_BINARY, "bin");
    EXPECT_EQ(StructureElementNumberSetDisplay(binary, NUMBER_DISPLAY_HEX), RC_INVALID_CONTEXT);

    // Differences only in number type, byte alignment or value expression
    // compare equal; a copy has neither alignment nor value expression.
    StructureElement *a = f.add(ELEMENT_NUMBER, "a");
    StructureElement *b = f.add(ELEMENT_NUMBER, "a2");
    // The type comes first because the change to float can rewrite the length. Both elements must
    // end at 4 bytes, so that the length is not what differs in the comparison.
    ASSERT_EQ(StructureElementNumberSetType(b, NUMBER_FLOAT), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetLength(a, 4, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetLength(b, 4, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetByteAlignment(b, BYTE_ALIGNMENT_LEFT), RC_SUCCESS);
    Text expression("2*3");
    ASSERT_EQ(StructureElementNumberSetValueExpression(b, expression), RC_SUCCESS);
    EXPECT_EQ(StructureElementCompareKindData(StructureElementQueryKindArea(a), StructureElementQueryKindArea(b), b),
              0);
    // Starts as true, so the false expected below has to come from the query.
    bool editable = true;
    ASSERT_EQ(StructureElementNumberQueryEditable(StructureElementQueryKindArea(b), nullptr, &editable), RC_SUCCESS);
    EXPECT_FALSE(editable);
    StructureElement *copy = nullptr;
    ASSERT_EQ(StructureElementCopy(&copy, b), RC_SUCCESS);
    Expression *copied = nullptr;
    StructureElementNumberQueryValueExpression(copy, &copied);
    EXPECT_EQ(copied, nullptr);
    StructureElementNumberQueryType(copy, &type);
    EXPECT_EQ(type, NUMBER_FLOAT);

    // The copy, plain and child were created directly, so the test destroys them; elements from
    // f.add are left to the fixture.
    StructureElementDestroy(copy);
    StructureElementDestroy(plain);
    StructureElementDestroy(child);
}

// A child with masks of its own shows just those, and one without shows its parent's; the lists
// are not merged. The child's count goes from 2 to 1, not 3, when it gets a mask, and back to 2
// once that mask is deleted.
TEST(NumberAttributes, MasksAreOwnOrTheParentsAndFollowTheLength)
{
    MappingFixture f;
    StructureElement *parent = f.add(ELEMENT_NUMBER, "p");
    StructureElement *child = nullptr;
    Text name("c");
    ASSERT_EQ(StructureElementCreate(&child, ELEMENT_NUMBER, name, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetParent(child, parent), RC_SUCCESS);
    Mask *m1 = nullptr, *m2 = nullptr;
    ASSERT_EQ(MaskCreate(&m1), RC_SUCCESS);
    ASSERT_EQ(MaskCreate(&m2), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberAddMask(parent, m1), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberAddMask(parent, m2), RC_SUCCESS);
    int32_t count = 0;
    StructureElementNumberQueryMaskCount(child, &count);
    EXPECT_EQ(count, 2);
    // m1 is already in the parent's list, and adding it to the child too is accepted, so one mask
    // may be used by several elements. The test still destroys each mask once.
    ASSERT_EQ(StructureElementNumberAddMask(child, m1), RC_SUCCESS);
    StructureElementNumberQueryMaskCount(child, &count);
    EXPECT_EQ(count, 1);
    Mask *found = nullptr;
    ASSERT_EQ(StructureElementNumberQueryMaskByIndex(child, 0, &found), RC_SUCCESS);
    EXPECT_EQ(found, m1);
    // Deleting looks at the child's own list alone. It holds one mask, so index 1 is out of range
    // although the parent has a mask at that index.
    EXPECT_EQ(StructureElementNumberDeleteMaskAtIndex(child, 1), RC_OUT_OF_RANGE);
    ASSERT_EQ(StructureElementNumberDeleteMaskAtIndex(child, 0), RC_SUCCESS);
    StructureElementNumberQueryMaskCount(child, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(StructureElementNumberQueryMaskByIndex(f.add(ELEMENT_NUMBER, "none"), 0, &found), RC_NOT_FOUND);
    // The length change reaches the masks without failing.
    EXPECT_EQ(StructureElementNumberSetLength(parent, 2, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    MaskDestroy(m1);
    MaskDestroy(m2);
    StructureElementDestroy(child);
}

TEST(NumberAttributes, ConversionsKeepWhatANumberCanUse)
{
    MappingFixture f;
    StructureElement *e = f.add(ELEMENT_BINARY, "b");
    ASSERT_EQ(StructureElementSetLength(e, 16, nullptr, LENGTH_UNIT_BITS), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetType(e, ELEMENT_NUMBER), RC_SUCCESS);
    int64_t number = 0;
    LENGTH_UNIT unit = LENGTH_UNIT_BITS;
    StructureElementQueryLength(e, &number, nullptr, &unit);
    // The 16 bits of the binary element are not carried over: the number comes out with 8 bytes,
    // which is 64 bits. Code that converts an element and wants another width has to set the
    // length again afterwards.
    EXPECT_EQ(number, 8);
    EXPECT_EQ(unit, LENGTH_UNIT_BYTES);
    // A mask can be added after the conversion cleared the list.
    Mask *mask = nullptr;
    ASSERT_EQ(MaskCreate(&mask), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberAddMask(e, mask), RC_SUCCESS);
    MaskDestroy(mask);
    // Back and forth through an offset keeps display and byte order.
    ASSERT_EQ(StructureElementNumberSetDisplay(e, NUMBER_DISPLAY_OCTAL), RC_SUCCESS);
    // The display set on the number is asked for after two changes of kind, so it has to be
    // carried into the offset's record and back out again.
    ASSERT_EQ(StructureElementSetType(e, ELEMENT_OFFSET), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetType(e, ELEMENT_NUMBER), RC_SUCCESS);
    NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(0);
    StructureElementNumberQueryDisplay(e, &display);
    EXPECT_EQ(display, NUMBER_DISPLAY_OCTAL);
}
