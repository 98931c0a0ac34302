// Values: decoding against python3's struct and int.from_bytes, conversions,
// text forms, reading numbers from text, comparison and copy.
#include "coreobjects.h"
#include "qorstring.h"
#include "testsupport.h"
#include "tracecapture.h"
#include "value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::NewValue;
using testsupport::StringPtr;
using testsupport::Text;
using testsupport::ValuePtr;

using testsupport::FromHex;

// The text form of a value, or the code when it fails.
std::string Represent(Value *v, int display, RC *rc = nullptr)
{
    // The target starts with a marker, so a call that leaves it alone can be told from one that
    // writes an empty text. The tables below expect "<unchanged>" for refused displays.
    StringPtr target = Text("<unchanged>");
    // The display comes in as an int so that tests can pass numbers that name no display type,
    // such as 0, 6, 9 or -1.
    RC result = ValueQueryStringRepresentation(v, target.get(), static_cast<NUMBER_DISPLAY_TYPE>(display));
    // The return code leaves only through rc. A caller that passes none sees a refusal as the
    // marker text.
    if (rc)
        *rc = result;
    // A null pointer becomes an empty text, because building a std::string from null is undefined.
    // The text is copied into the result before target goes out of scope.
    const char *utf8 = StringGetUTF8String(target.get());
    return utf8 ? utf8 : "";
}

// Copying the bytes reinterprets the pattern without breaking the aliasing rules and without a
// numeric conversion.
double DoubleFromBits(uint64_t bits)
{
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

const char kDecodeOracle[] = R"PY(
import random, struct
random.seed(20261214)
out = []
def edges(size):
    return [bytes([0xFF]*size), bytes([0]*size), bytes([0x80]+[0]*(size-1)), bytes([0x7F]+[0xFF]*(size-1)),
            bytes([0]*(size-1)+[0x80]), bytes([0xFF]*(size-1)+[0x7F])]
for size in range(1, 9):
    for order in ('big', 'little'):
        for signed in (0, 1):
            samples = edges(size) + [bytes(random.getrandbits(8) for _ in range(size)) for _ in range(40)]
            for b in samples:
                out.append('I %d %s %d %s %d' % (size, order, signed, b.hex(), int.from_bytes(b, order, signed=bool(signed))))
for fmt, size in (('e', 2), ('f', 4), ('d', 8)):
    for order, ch in (('big', '>'), ('little', '<')):
        samples = edges(size) + [bytes(random.getrandbits(8) for _ in range(size)) for _ in range(60)]
        for b in samples:
            v = struct.unpack(ch + fmt, b)[0]
            out.append('F %d %s 0 %s %s %d' % (size, order, b.hex(), struct.pack('<d', v).hex(), v != v))
for bits in range(1, 65):
    for order in ('big', 'little'):
        for signed in (0, 1):
            n = (bits + 7) // 8
            fields = [0, (1 << bits) - 1, 1 << (bits - 1)] + [random.getrandbits(bits) for _ in range(6)]
            for field in fields:
                v = field - (1 << bits) if signed and field >> (bits - 1) else field
                out.append('B %d %s %d %s %d' % (bits, order, signed, field.to_bytes(n, order).hex(), v))
print('\n'.join(out))
)PY";

} // namespace

// Runs the Python table through the decoders and compares type and number row by row. The reader
// works on blank-separated words, not lines, so each row kind must take exactly the words the
// script printed for it.
TEST(ValueDecode, NumbersAgreeWithPythonStructAndIntFromBytes)
{
    int status = -1;
    std::string table = testsupport::RunPython(kDecodeOracle, "", &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(table);
    std::string kind, order, hex, expected;
    uint64_t width = 0;
    int isSigned = 0;
    int rows = 0;
    while (lines >> kind >> width >> order >> isSigned >> hex >> expected) {
        ++rows;
        std::vector<uint8_t> bytes = FromHex(hex);
        ENDIAN_TYPE endian = order == "big" ? ENDIAN_BIG : ENDIAN_LITTLE;
        SIGNED_TYPE signedType = isSigned ? SIGNED_TYPE_SIGNED : SIGNED_TYPE_UNSIGNED;
        ValuePtr v = NewValue();
        VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
        std::string where = kind + " " + std::to_string(width) + " " + order + " " + hex;
        if (kind == "F") {
            // F rows carry one word more than the others. It must be taken here, or the next pass
            // would read it as the kind and fall out of step.
            int isNan = 0;
            lines >> isNan;
            ASSERT_EQ(ValueSetNumberFromData(v.get(), bytes.data(), width, true, endian, signedType), RC_SUCCESS)
                << where;
            ASSERT_EQ(ValueQueryType(v.get(), &type), RC_SUCCESS);
            EXPECT_EQ(type, VALUE_NUMBER_FLOAT) << where;
            double got = 0;
            ASSERT_EQ(ValueQueryNumberFloat(v.get(), &got), RC_SUCCESS);
            // The hex text lists the lowest byte first while stoull takes the first digits as the
            // highest, so the bytes are swapped back. For 1.5 the text is 000000000000f83f and the
            // swap gives 0x3FF8000000000000.
            double want = DoubleFromBits(__builtin_bswap64(std::stoull(expected, nullptr, 16)));
            // Many bit patterns are NaN, so there only the class is checked. Other numbers are
            // compared bit by bit, which also tells -0.0 from 0.0, as == would not.
            if (isNan)
                EXPECT_TRUE(std::isnan(got)) << where;
            else
                EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << where << " got " << got << " want " << want;
            continue;
        }
        // The two setters measure width differently: ValueSetNumberFromData takes bytes and
        // ValueSetNumberFromDataBits takes bits. Swapping them would turn a width of 8 from eight
        // bytes into one.
        if (kind == "I")
            ASSERT_EQ(ValueSetNumberFromData(v.get(), bytes.data(), width, false, endian, signedType), RC_SUCCESS)
                << where;
        else
            ASSERT_EQ(ValueSetNumberFromDataBits(v.get(), bytes.data(), width, false, endian, signedType), RC_SUCCESS)
                << where;
        ASSERT_EQ(ValueQueryType(v.get(), &type), RC_SUCCESS);
        // The sign flag must decide the stored type as well as the number. Each branch queries
        // with the matching type, so no conversion between signed and unsigned can hide a wrong
        // decode.
        if (isSigned) {
            EXPECT_EQ(type, VALUE_NUMBER_SIGNED) << where;
            int64_t got = 0;
            ASSERT_EQ(ValueQueryNumberSigned(v.get(), &got), RC_SUCCESS);
            EXPECT_EQ(got, std::stoll(expected)) << where;
        } else {
            EXPECT_EQ(type, VALUE_NUMBER_UNSIGNED) << where;
            uint64_t got = 0;
            ASSERT_EQ(ValueQueryNumberUnsigned(v.get(), &got), RC_SUCCESS);
            EXPECT_EQ(got, std::stoull(expected)) << where;
        }
    }
    EXPECT_GT(rows, 3000);
}

// Stores 77, makes a series of calls that must be refused, and reads the number once at the end. A
// refusal that wrote anything before failing would show up there.
TEST(ValueDecode, RefusalsKeepThePreviousContent)
{
    ValuePtr v = NewValue();
    ASSERT_EQ(ValueSetNumberUnsigned(v.get(), 77), RC_SUCCESS);
    // Nine bytes, so that the requests for 9 bytes and for 65 bits stay inside the array and are
    // refused for their width alone.
    const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(ValueSetNumberFromData(v.get(), bytes, 0, false, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetNumberFromDataBits(v.get(), bytes, 0, false, ENDIAN_BIG, SIGNED_TYPE_SIGNED),
              RC_INVALID_PARAMETER);
    // From here to the 65-bit call only failure is required, not a particular code. Widths of zero
    // are held to RC_INVALID_PARAMETER above.
    EXPECT_NE(ValueSetNumberFromData(v.get(), bytes, 9, false, ENDIAN_BIG, SIGNED_TYPE_SIGNED), RC_SUCCESS);
    EXPECT_NE(ValueSetNumberFromData(v.get(), bytes, 9, false, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED), RC_SUCCESS);
    // One byte is no float width; the table test above decodes floats of 2, 4 and 8 bytes.
    EXPECT_NE(ValueSetNumberFromData(v.get(), bytes, 1, true, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED), RC_SUCCESS);
    EXPECT_NE(ValueSetNumberFromDataBits(v.get(), bytes, 65, false, ENDIAN_BIG, SIGNED_TYPE_SIGNED), RC_SUCCESS);
    uint64_t number = 0;
    ASSERT_EQ(ValueQueryNumberUnsigned(v.get(), &number), RC_SUCCESS);
    EXPECT_EQ(number, 77u);
    EXPECT_EQ(ValueSetNumberFromData(nullptr, bytes, 1, false, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED), RC_INVALID_PARAMETER);
}

TEST(ValueBinary, BitsAreCopiedLeftAlignedFromAnyOffset)
{
    // Counts offset o from the highest bit of the first byte and shifts the field to the top of
    // its last byte, leaving zeros below. With data ABCD, n = 4 and o = 4, the field is B and the
    // expected byte is b0.
    const char oracle[] = R"PY(
import random
random.seed(7)
for _ in range(300):
    data = bytes(random.getrandbits(8) for _ in range(random.randint(1, 24)))
    total = len(data) * 8
    n = random.randint(1, total)
    o = random.randint(0, total - n)
    field = (int.from_bytes(data, 'big') >> (total - o - n)) & ((1 << n) - 1)
    count = (n + 7) // 8
    print(data.hex(), n, o, (field << (count * 8 - n)).to_bytes(count, 'big').hex())
)PY";
    int status = -1;
    std::istringstream lines(testsupport::RunPython(oracle, "", &status));
    ASSERT_EQ(status, 0);
    std::string data, expected;
    uint64_t n = 0;
    uint32_t o = 0;
    int rows = 0;
    while (lines >> data >> n >> o >> expected) {
        ++rows;
        std::vector<uint8_t> bytes = FromHex(data);
        ValuePtr v = NewValue();
        // Both the length and the offset are in bits, length first, while the count queried back
        // below is in bytes.
        ASSERT_EQ(ValueSetBinary(v.get(), bytes.data(), n, o), RC_SUCCESS);
        const uint8_t *held = nullptr;
        uint64_t count = 0;
        ASSERT_EQ(ValueQueryBinary(v.get(), &held, &count), RC_SUCCESS);
        // Comparing whole vectors checks the byte count too, and that the unused low bits of the
        // last byte are zero.
        EXPECT_EQ(std::vector<uint8_t>(held, held + count), FromHex(expected)) << data << " " << n << " " << o;
    }
    // An exact count, as the script prints 300 rows. Output cut short or misread would end the
    // loop early without any other failure.
    EXPECT_EQ(rows, 300);

    // 12 bits of FF FF hold FF F0; no bits hold nothing.
    const uint8_t ff[2] = {0xFF, 0xFF};
    ValuePtr v = NewValue();
    ASSERT_EQ(ValueSetBinary(v.get(), ff, 12, 0), RC_SUCCESS);
    const uint8_t *held = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(ValueQueryBinary(v.get(), &held, &count), RC_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(held[0], 0xFF);
    EXPECT_EQ(held[1], 0xF0);
    // The same value is refilled, so the count must drop from 2 to 0 rather than keep the earlier
    // bytes.
    ASSERT_EQ(ValueSetBinary(v.get(), ff, 0, 0), RC_SUCCESS);
    ASSERT_EQ(ValueQueryBinary(v.get(), &held, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// Goes through floats, integers, booleans, strings and binary values, reading each as the other
// types. One value is reused for most of it, so each setter must also fully replace content of
// another type.
TEST(ValueConversions, EveryTypeConvertsAsPromised)
{
    testsupport::TraceCapture trace;
    ValuePtr v = NewValue();
    uint64_t u = 0;
    int64_t s = 0;
    double f = 0;
    bool b = false;

    // Floats truncate toward zero; out of range and NaN follow the fixed rule.
    struct FloatCase {
        double number;
        // Negative numbers within the signed range go through the signed integer: -1.5 becomes -1
        // and then UINT64_MAX. Numbers from 2^63 up to below 2^64 convert directly, as
        // 18446744073709549568, the largest double under 2^64, shows. Beyond that the result is
        // the pattern with only the top bit set.
        uint64_t asUnsigned;
        // Numbers outside the signed range give INT64_MIN on both sides. 1e300 and infinity
        // therefore do not saturate at INT64_MAX, unlike the overlong strings further down.
        int64_t asSigned;
    } floats[] = {
        {-1.5, UINT64_MAX, -1},
        {1e300, UINT64_C(0x8000000000000000), INT64_MIN},
        {-1e300, UINT64_C(0x8000000000000000), INT64_MIN},
        {NAN, UINT64_C(0x8000000000000000), INT64_MIN},
        {INFINITY, UINT64_C(0x8000000000000000), INT64_MIN},
        {18446744073709551616.0, UINT64_C(0x8000000000000000), INT64_MIN},
        {18446744073709549568.0, UINT64_C(18446744073709549568), INT64_MIN},
        {-9223372036854775808.0, UINT64_C(0x8000000000000000), INT64_MIN},
        {9.7, 9, 9},
        {-0.5, 0, 0},
    };
    for (const FloatCase &c : floats) {
        ASSERT_EQ(ValueSetNumberFloat(v.get(), c.number), RC_SUCCESS);
        // Both queries run on one stored float, so reading it as one integer type must not change
        // what the next query sees.
        ASSERT_EQ(ValueQueryNumberUnsigned(v.get(), &u), RC_SUCCESS);
        EXPECT_EQ(u, c.asUnsigned) << c.number;
        ASSERT_EQ(ValueQueryNumberSigned(v.get(), &s), RC_SUCCESS);
        EXPECT_EQ(s, c.asSigned) << c.number;
    }
    // NaN differs from zero, so it counts as true.
    ASSERT_EQ(ValueSetNumberFloat(v.get(), NAN), RC_SUCCESS);
    ASSERT_EQ(ValueQueryBoolean(v.get(), &b), RC_SUCCESS);
    EXPECT_TRUE(b);

    // A signed number read as unsigned keeps its bit pattern; it is neither clamped nor refused.
    ASSERT_EQ(ValueSetNumberSigned(v.get(), -1), RC_SUCCESS);
    ASSERT_EQ(ValueQueryNumberUnsigned(v.get(), &u), RC_SUCCESS);
    EXPECT_EQ(u, UINT64_MAX);
    ASSERT_EQ(ValueSetNumberUnsigned(v.get(), UINT64_MAX), RC_SUCCESS);
    // UINT64_MAX has no exact double, so it rounds up to 2^64.
    ASSERT_EQ(ValueQueryNumberFloat(v.get(), &f), RC_SUCCESS);
    EXPECT_EQ(f, 18446744073709551616.0);
    ASSERT_EQ(ValueSetBoolean(v.get(), true), RC_SUCCESS);
    ASSERT_EQ(ValueQueryNumberSigned(v.get(), &s), RC_SUCCESS);
    EXPECT_EQ(s, 1);

    // Strings: decimal reading, saturating, with a trace line for left-overs.
    struct StringCase {
        const char *text;
        // The integer read from the leading decimal digits. "2.5" stops at the point and gives 2,
        // a text without digits gives 0, and too many digits stop at the signed limits.
        int64_t integer;
        // The float reading goes on past the point and has room for 1e20, where the integer
        // reading saturates.
        double number;
        // Truth follows the number, not the word, so the text "true" is false.
        bool truth;
        // Whether some reading leaves text behind. Trailing letters count, and so does the ".5" of
        // "2.5", which the integer readings leave over. An empty text leaves nothing.
        bool leftOver;
    } strings[] = {
        {"42", 42, 42.0, true, false},
        {"42x", 42, 42.0, true, true},
        {"true", 0, 0.0, false, true},
        {"  -7", -7, -7.0, true, false},
        {"99999999999999999999", INT64_MAX, 1e20, true, false},
        {"-99999999999999999999", INT64_MIN, -1e20, true, false},
        {"", 0, 0.0, false, false},
        {"2.5", 2, 2.5, true, true},
    };
    for (const StringCase &c : strings) {
        StringPtr text = Text(c.text);
        ASSERT_EQ(ValueSetString(v.get(), text.get()), RC_SUCCESS);
        // Cleared per text, so that the search below sees only the lines of these four queries.
        trace.clear();
        ASSERT_EQ(ValueQueryNumberSigned(v.get(), &s), RC_SUCCESS);
        EXPECT_EQ(s, c.integer) << c.text;
        ASSERT_EQ(ValueQueryNumberUnsigned(v.get(), &u), RC_SUCCESS);
        // The unsigned query gives the signed reading reinterpreted. "  -7" becomes 2^64 - 7, and
        // twenty nines stop at INT64_MAX rather than UINT64_MAX.
        EXPECT_EQ(u, static_cast<uint64_t>(c.integer)) << c.text;
        ASSERT_EQ(ValueQueryNumberFloat(v.get(), &f), RC_SUCCESS);
        EXPECT_DOUBLE_EQ(f, c.number) << c.text;
        ASSERT_EQ(ValueQueryBoolean(v.get(), &b), RC_SUCCESS);
        EXPECT_EQ(b, c.truth) << c.text;
        bool integerLeftOver = c.leftOver;
        if (std::string(c.text) == "2.5")
            integerLeftOver = true;
        // Checked in both directions: the line must appear for left-over text and must be absent
        // for a text read whole. One check covers the four queries above together.
        EXPECT_EQ(trace.contains(std::string("Not whole string '") + c.text + "' converted to number"), integerLeftOver)
            << c.text;
    }

    // Binary values and values without content do not convert.
    ValuePtr empty = NewValue();
    EXPECT_EQ(ValueQueryNumberUnsigned(empty.get(), &u), RC_INVALID_CONTEXT);
    const uint8_t byte = 1;
    ASSERT_EQ(ValueSetBinary(v.get(), &byte, 8, 0), RC_SUCCESS);
    EXPECT_EQ(ValueQueryBoolean(v.get(), &b), RC_INVALID_CONTEXT);
    EXPECT_EQ(ValueQueryNumberSigned(v.get(), &s), RC_INVALID_CONTEXT);
    EXPECT_EQ(ValueQueryNumberFloat(v.get(), &f), RC_INVALID_CONTEXT);
    HSTRING str = nullptr;
    // The string and number-data queries refuse a binary value with RC_INVALID_PARAMETER, while
    // the converting queries above answer RC_INVALID_CONTEXT. Callers that tell the codes apart
    // depend on this difference.
    EXPECT_EQ(ValueQueryString(v.get(), &str), RC_INVALID_PARAMETER);
    uint8_t out[4];
    EXPECT_EQ(ValueQueryNumberData(v.get(), out, 4, ENDIAN_BIG), RC_INVALID_PARAMETER);
}

// Each row builds a fresh value, sets its bit length and compares both the code and the text.
// Refused rows must leave the target as it was.
TEST(ValueText, FormsPerDisplayType)
{
    testsupport::TraceCapture trace;
    struct Case {
        char kind; // u unsigned, s signed, f float, b boolean
        // Used by the 'f' rows only; the other kinds take their content from integer.
        double number;
        // Cast to unsigned for 'u' rows, so -1 there stands for UINT64_MAX. For 'b' rows anything
        // but zero is true.
        int64_t integer;
        // Sets the digit count of the binary form. 5 in 4 bits is "0101" and -2 in 3 bits is
        // "110". A length of 0 pads to whole bytes instead, so 5 takes 8 digits and 0x1FF takes
        // 16.
        int bitLength;
        // Integers take 0 as decimal but refuse the exponent form. Floats refuse 0 and 6 for 1.5,
        // yet 0.000001 is written in exponent form whatever the display, even for 0 and 9, so its
        // size is looked at before the display. Zero itself is not treated as tiny.
        int display;
        RC rc;
        const char *text;
    } cases[] = {
        {'s', 0, -1, 0, NUMBER_DISPLAY_HEX, RC_SUCCESS, "0xFFFFFFFFFFFFFFFF"},
        {'s', 0, -1, 0, NUMBER_DISPLAY_OCTAL, RC_SUCCESS, "1777777777777777777777o"},
        {'u', 0, 8, 0, NUMBER_DISPLAY_OCTAL, RC_SUCCESS, "10o"},
        {'u', 0, 5, 4, NUMBER_DISPLAY_BINARY, RC_SUCCESS, "0101"},
        {'u', 0, 5, 0, NUMBER_DISPLAY_BINARY, RC_SUCCESS, "00000101"},
        {'u', 0, 0x1FF, 0, NUMBER_DISPLAY_BINARY, RC_SUCCESS, "0000000111111111"},
        {'s', 0, -2, 3, NUMBER_DISPLAY_BINARY, RC_SUCCESS, "110"},
        {'u', 0, 255, 0, NUMBER_DISPLAY_HEX, RC_SUCCESS, "0xFF"},
        {'u', 0, -1, 0, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "18446744073709551615"},
        {'u', 0, 12, 0, 0, RC_SUCCESS, "12"},
        {'s', 0, -12, 0, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "-12"},
        {'s', 0, -12, 0, 0, RC_SUCCESS, "-12"},
        {'u', 0, 12, 0, NUMBER_DISPLAY_EXPONENT, RC_INVALID_PARAMETER, "<unchanged>"},
        {'s', 0, 12, 0, NUMBER_DISPLAY_EXPONENT, RC_INVALID_PARAMETER, "<unchanged>"},
        {'u', 0, 12, 0, 6, RC_INVALID_PARAMETER, "<unchanged>"},
        {'s', 0, 12, 0, -1, RC_INVALID_PARAMETER, "<unchanged>"},
        {'f', 0.000001, 0, 0, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "1.000000e-06"},
        {'f', 0.000001, 0, 0, NUMBER_DISPLAY_HEX, RC_SUCCESS, "1.000000e-06"},
        {'f', -0.000001, 0, 0, NUMBER_DISPLAY_BINARY, RC_SUCCESS, "-1.000000e-06"},
        {'f', 0.000001, 0, 0, 0, RC_SUCCESS, "1.000000e-06"},
        {'f', 0.000001, 0, 0, 9, RC_SUCCESS, "1.000000e-06"},
        {'f', 0.0, 0, 0, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "0.000000"},
        {'f', 1.5, 0, 0, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "1.500000"},
        {'f', 1.5, 0, 0, NUMBER_DISPLAY_EXPONENT, RC_SUCCESS, "1.500000e+00"},
        {'f', 1.5, 0, 0, NUMBER_DISPLAY_HEX, RC_SUCCESS, "0x1.8p+0"},
        {'f', 1.5, 0, 0, NUMBER_DISPLAY_OCTAL, RC_SUCCESS, "1.500000"},
        {'f', 1.5, 0, 0, NUMBER_DISPLAY_BINARY, RC_SUCCESS, "1.500000"},
        {'f', 1.5, 0, 0, 0, RC_INVALID_PARAMETER, "<unchanged>"},
        {'f', 1.5, 0, 0, 6, RC_INVALID_PARAMETER, "<unchanged>"},
        {'b', 0, 1, 0, NUMBER_DISPLAY_HEX, RC_SUCCESS, "true"},
        {'b', 0, 0, 0, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "false"},
    };
    for (const Case &c : cases) {
        ValuePtr v = NewValue();
        switch (c.kind) {
        case 'u':
            ValueSetNumberUnsigned(v.get(), static_cast<uint64_t>(c.integer));
            break;
        case 's':
            ValueSetNumberSigned(v.get(), c.integer);
            break;
        case 'f':
            ValueSetNumberFloat(v.get(), c.number);
            break;
        default:
            ValueSetBoolean(v.get(), c.integer != 0);
        }
        // The length applies to all kinds here, though in this table it changes only the binary
        // form of integers.
        ASSERT_EQ(ValueSetBitLength(v.get(), c.bitLength), RC_SUCCESS);
        RC rc = -1;
        std::string text = Represent(v.get(), c.display, &rc);
        EXPECT_EQ(rc, c.rc) << c.text << " display " << c.display;
        EXPECT_EQ(text, c.text) << "display " << c.display;
    }

    // Binary bytes in hexadecimal; strings copied; no content leaves the target.
    ValuePtr v = NewValue();
    const uint8_t bytes[2] = {0x0A, 0xFF};
    ASSERT_EQ(ValueSetBinary(v.get(), bytes, 16, 0), RC_SUCCESS);
    // Two upper-case digits per byte with no prefix, although decimal was asked for. The leading
    // zero of 0A stays.
    EXPECT_EQ(Represent(v.get(), NUMBER_DISPLAY_DECIMAL), "0AFF");
    ASSERT_EQ(ValueSetBinary(v.get(), bytes, 0, 0), RC_SUCCESS);
    // The empty result differs from the marker, so an empty binary value does write its target.
    EXPECT_EQ(Represent(v.get(), NUMBER_DISPLAY_DECIMAL), "");
    // The literal is split because a hex escape takes in all hex digits that follow it. Written
    // together, the "e" would become part of \x9F.
    StringPtr text = Text("gr\xC3\xBC\xC3\x9F"
                          "e");
    ASSERT_EQ(ValueSetString(v.get(), text.get()), RC_SUCCESS);
    EXPECT_EQ(Represent(v.get(), NUMBER_DISPLAY_HEX), "gr\xC3\xBC\xC3\x9F"
                                                      "e");
    ValuePtr none = NewValue();
    trace.clear();
    RC rc = -1;
    // A value without content reports success while writing nothing. The trace line is the only
    // sign of it, so both are checked.
    EXPECT_EQ(Represent(none.get(), NUMBER_DISPLAY_DECIMAL, &rc), "<unchanged>");
    EXPECT_EQ(rc, RC_SUCCESS);
    EXPECT_TRUE(trace.contains("Value type '0' not implemented"));
}

// Uses numbers whose forms are longer than their buffers. They must be cut and still be
// terminated, with nothing written past the given size.
TEST(ValueText, FormattedNumbersAlwaysEndInsideTheBuffer)
{
    ValuePtr v = NewValue();
    ASSERT_EQ(ValueSetNumberFloat(v.get(), 1e300), RC_SUCCESS);
    std::string text = Represent(v.get(), NUMBER_DISPLAY_DECIMAL);
    // In full the decimal form of 1e300 has 301 digits, a point and six decimals, 308 characters.
    // It must come back cut to 255 or fewer with its leading digits kept.
    EXPECT_LE(text.size(), 255u);
    EXPECT_EQ(text.substr(0, 4), "1000");

    // Six bytes, of which the calls are told of five. The last one is a guard that must still hold
    // 'X' afterwards.
    char small[6];
    memset(small, 'X', sizeof small);
    ASSERT_EQ(ValueSetNumberSigned(v.get(), -1), RC_SUCCESS);
    // The full form has 18 characters. Five bytes hold four of them and the terminator, hence
    // "0xFF".
    ASSERT_EQ(ValueFormatNumber(v.get(), small, 5, NUMBER_DISPLAY_HEX), RC_SUCCESS);
    EXPECT_STREQ(small, "0xFF");
    EXPECT_EQ(small[5], 'X');
    // The bit length asks for 64 binary digits, so this form is cut to four as well.
    ASSERT_EQ(ValueSetBitLength(v.get(), 64), RC_SUCCESS);
    ASSERT_EQ(ValueFormatNumber(v.get(), small, 5, NUMBER_DISPLAY_BINARY), RC_SUCCESS);
    EXPECT_STREQ(small, "1111");
    EXPECT_EQ(small[5], 'X');

    // Not a number: nothing written, no failure.
    StringPtr s = Text("abc");
    ASSERT_EQ(ValueSetString(v.get(), s.get()), RC_SUCCESS);
    memset(small, 'X', sizeof small);
    EXPECT_EQ(ValueFormatNumber(v.get(), small, sizeof small, NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
    // Not even a terminator is written, so a caller cannot take the buffer for a valid string just
    // because the call succeeded.
    EXPECT_EQ(small[0], 'X');
    EXPECT_EQ(ValueFormatNumber(nullptr, small, sizeof small, NUMBER_DISPLAY_DECIMAL), RC_INVALID_PARAMETER);
}

// Reads each text with a given display and sign, then checks type, content and bit length. Numbers
// are read as far as they go, so trailing text is no error.
TEST(ValueFromString, RadixFollowsTheDisplayType)
{
    testsupport::TraceCapture trace;
    struct Case {
        const char *text;
        bool isFloat;
        // Cast to SIGNED_TYPE below. In these rows 1 gives an unsigned value and 2 a signed one.
        int signedType;
        // "10" reads as 10, 16, 8 or 2 according to the display, and 0 lets the prefix decide, so
        // "010" is 8. A lower-case "0x" means sixteen under each of the displays tried here.
        // "0X1f" under decimal stops at the X and gives 0.
        int display;
        VALUE_TYPE type;
        // The 64 bits of the result, whichever sign it has, so "-1" is UINT64_MAX in both types.
        // Reading saturates at the signed limits even for an unsigned target: 18446744073709551615
        // gives INT64_MAX.
        uint64_t pattern;
        // Compared in float rows only. The radix plays no part there: "1.5e3x" under the
        // hexadecimal display is still 1500.
        double number;
    } cases[] = {
        {"0x10", false, 1, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED, 16, 0},
        {"0x10", false, 2, NUMBER_DISPLAY_HEX, VALUE_NUMBER_SIGNED, 16, 0},
        {"0x10", false, 1, NUMBER_DISPLAY_OCTAL, VALUE_NUMBER_UNSIGNED, 16, 0},
        {"0x10", false, 1, NUMBER_DISPLAY_BINARY, VALUE_NUMBER_UNSIGNED, 16, 0},
        {"0x10", false, 1, NUMBER_DISPLAY_EXPONENT, VALUE_NUMBER_UNSIGNED, 16, 0},
        {"10", false, 1, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED, 10, 0},
        {"10", false, 1, NUMBER_DISPLAY_HEX, VALUE_NUMBER_UNSIGNED, 16, 0},
        {"10", false, 1, NUMBER_DISPLAY_OCTAL, VALUE_NUMBER_UNSIGNED, 8, 0},
        {"10", false, 1, NUMBER_DISPLAY_BINARY, VALUE_NUMBER_UNSIGNED, 2, 0},
        {"010", false, 1, 0, VALUE_NUMBER_UNSIGNED, 8, 0},
        {"0X1f", false, 1, 0, VALUE_NUMBER_UNSIGNED, 31, 0},
        {"0X1f", false, 1, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED, 0, 0},
        {"0X1f", false, 1, NUMBER_DISPLAY_HEX, VALUE_NUMBER_UNSIGNED, 31, 0},
        {"17o", false, 1, NUMBER_DISPLAY_OCTAL, VALUE_NUMBER_UNSIGNED, 15, 0},
        {"-1", false, 1, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED, UINT64_MAX, 0},
        {"-1", false, 2, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED, UINT64_MAX, 0},
        {"18446744073709551615", false, 1, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED, INT64_MAX, 0},
        {"-99999999999999999999", false, 2, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED,
         static_cast<uint64_t>(INT64_MIN), 0},
        {" 12abc", false, 2, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED, 12, 0},
        {"abc", false, 2, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED, 0, 0},
        {"101", false, 1, NUMBER_DISPLAY_BINARY, VALUE_NUMBER_UNSIGNED, 5, 0},
        {"1.5e3x", true, 1, NUMBER_DISPLAY_HEX, VALUE_NUMBER_FLOAT, 0, 1500.0},
        {"  -0.25", true, 2, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_FLOAT, 0, -0.25},
        {"none", true, 2, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_FLOAT, 0, 0.0},
    };
    for (const Case &c : cases) {
        ValuePtr v = NewValue();
        // Set before the number so that the check at the end of the loop can show that reading
        // from text leaves the bit length alone.
        ASSERT_EQ(ValueSetBitLength(v.get(), 12), RC_SUCCESS);
        StringPtr text = Text(c.text);
        ASSERT_EQ(ValueSetNumberFromString(v.get(), text.get(), c.isFloat, static_cast<SIGNED_TYPE>(c.signedType),
                                           static_cast<NUMBER_DISPLAY_TYPE>(c.display)),
                  RC_SUCCESS)
            << c.text;
        VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
        ValueQueryType(v.get(), &type);
        EXPECT_EQ(type, c.type) << c.text;
        if (c.isFloat) {
            // No row expects -1, so a query that wrote nothing could not pass for the 0.0 of
            // "none".
            double f = -1;
            ValueQueryNumberFloat(v.get(), &f);
            EXPECT_EQ(f, c.number) << c.text;
        } else {
            uint64_t u = 0;
            ValueQueryNumberUnsigned(v.get(), &u);
            EXPECT_EQ(u, c.pattern) << c.text << " display " << c.display;
        }
        int32_t bits = 0;
        ValueQueryBitLength(v.get(), &bits);
        EXPECT_EQ(bits, 12) << c.text;
    }
    // Several rows do leave text over, such as " 12abc". Unlike the queries on string values, this
    // way of reading stays silent about it.
    EXPECT_FALSE(trace.contains("Not whole string"));
}

// Fixes the order between values. Some results are exact numbers and others only a sign, so each
// check states just as much as callers may rely on.
TEST(ValueCompare, AcrossAndWithinTypes)
{
    // These helpers return owning pointers. The temporaries in the calls below live until
    // ValueCompare has returned, so the raw pointers taken from them stay valid that long.
    auto u = [](uint64_t n) {
        ValuePtr v = NewValue();
        ValueSetNumberUnsigned(v.get(), n);
        return v;
    };
    auto s = [](int64_t n) {
        ValuePtr v = NewValue();
        ValueSetNumberSigned(v.get(), n);
        return v;
    };
    auto f = [](double n) {
        ValuePtr v = NewValue();
        ValueSetNumberFloat(v.get(), n);
        return v;
    };
    auto b = [](bool n) {
        ValuePtr v = NewValue();
        ValueSetBoolean(v.get(), n);
        return v;
    };
    auto bin = [](std::vector<uint8_t> bytes) {
        ValuePtr v = NewValue();
        ValueSetBinary(v.get(), bytes.data(), bytes.size() * 8, 0);
        return v;
    };
    // Reduces a result to -1, 0 or 1 where only its direction matters.
    auto sign = [](int n) { return n > 0 ? 1 : (n < 0 ? -1 : 0); };

    EXPECT_EQ(ValueCompare(u(5).get(), f(5.0).get()), 0);
    EXPECT_EQ(ValueCompare(f(5.0).get(), u(5).get()), 0);
    // Signed against unsigned compares the bit patterns as unsigned, so -1 counts as UINT64_MAX
    // and is the greater.
    EXPECT_EQ(ValueCompare(s(-1).get(), u(1).get()), 1);
    EXPECT_EQ(ValueCompare(u(1).get(), s(-1).get()), -1);
    // A boolean is not converted to a number: 1 and true differ, and the number ranks higher from
    // either side.
    EXPECT_EQ(ValueCompare(u(1).get(), b(true).get()), 1);
    EXPECT_EQ(ValueCompare(b(true).get(), u(1).get()), -1);
    // NaN is neither less nor greater than 1.0, so the result is 0. A zero therefore does not
    // prove that two floats are equal.
    EXPECT_EQ(ValueCompare(f(NAN).get(), f(1.0).get()), 0);
    EXPECT_EQ(ValueCompare(f(2.0).get(), f(1.0).get()), 1);
    EXPECT_EQ(ValueCompare(s(-2).get(), s(1).get()), -1);
    EXPECT_EQ(ValueCompare(u(UINT64_MAX).get(), u(1).get()), 1);
    // Against a float a signed number keeps its sign, unlike against an unsigned one above, and
    // UINT64_MAX keeps its size rather than turning into -1.
    EXPECT_EQ(ValueCompare(s(-1).get(), f(0.5).get()), -1);
    EXPECT_EQ(ValueCompare(u(UINT64_MAX).get(), f(1.0).get()), 1);
    // When one binary value begins with the whole of the other, the shorter is the smaller.
    EXPECT_EQ(ValueCompare(bin({1, 2}).get(), bin({1, 2, 3}).get()), -1);
    EXPECT_GT(ValueCompare(bin({1, 3}).get(), bin({1, 2}).get()), 0);
    EXPECT_EQ(ValueCompare(bin({1, 2}).get(), bin({1, 2}).get()), 0);
    EXPECT_EQ(sign(ValueCompare(b(false).get(), b(true).get())), -1);
    StringPtr text = Text("x");
    ValuePtr str = NewValue();
    ValueSetString(str.get(), text.get());
    // Between a string or binary value and a number the result is the difference of the type
    // codes, whatever the content. Renumbering VALUE_TYPE would change this order.
    EXPECT_EQ(ValueCompare(str.get(), u(1).get()), VALUE_STRING - VALUE_NUMBER_UNSIGNED);
    EXPECT_EQ(ValueCompare(bin({1}).get(), u(1).get()), VALUE_BINARY - VALUE_NUMBER_UNSIGNED);
    ValuePtr same = NewValue();
    // The temporary string handle is gone after this statement, so the value must hold the text on
    // its own for the comparison below.
    ValueSetString(same.get(), Text("x").get());
    EXPECT_EQ(ValueCompare(str.get(), same.get()), 0);

    testsupport::TraceCapture trace;
    // Two values without content compare as equal, and the trace line is what sets this apart from
    // a real match.
    EXPECT_EQ(ValueCompare(NewValue().get(), NewValue().get()), 0);
    EXPECT_TRUE(trace.contains("Unexpected type in compare: '0'"));
}

// Covers a copy into a new value and a copy over an existing one. The bit length goes along with a
// signed number but not with a float.
TEST(ValueCopy, ContentNamesAndBitLength)
{
    ValuePtr source = NewValue();
    StringPtr name = Text("Magic");
    StringPtr description = Text("The first bytes");
    ASSERT_EQ(ValueSetName(source.get(), name.get()), RC_SUCCESS);
    ASSERT_EQ(ValueSetDescription(source.get(), description.get()), RC_SUCCESS);
    ASSERT_EQ(ValueSetNumberSigned(source.get(), -3), RC_SUCCESS);
    ASSERT_EQ(ValueSetBitLength(source.get(), 12), RC_SUCCESS);

    Value *raw = nullptr;
    ASSERT_EQ(ValueCreateCopy(&raw, source.get()), RC_SUCCESS);
    // The new value belongs to the caller, so it is handed to an owning pointer at once.
    ValuePtr copy(raw);
    EXPECT_EQ(ValueCompare(copy.get(), source.get()), 0);
    HSTRING copiedName = nullptr;
    ASSERT_EQ(ValueQueryName(copy.get(), &copiedName), RC_SUCCESS);
    // A different handle with the same text shows that the copy has its own name and does not
    // share the source's.
    EXPECT_NE(copiedName, name.get());
    EXPECT_STREQ(StringGetUTF8String(copiedName), "Magic");
    int32_t bits = 0;
    ValueQueryBitLength(copy.get(), &bits);
    EXPECT_EQ(bits, 12);

    // A float keeps the destination's bit length.
    ValuePtr floating = NewValue();
    ValueSetNumberFloat(floating.get(), 2.5);
    ValuePtr target = NewValue();
    ValueSetBitLength(target.get(), 7);
    ASSERT_EQ(ValueCopy(target.get(), floating.get()), RC_SUCCESS);
    ValueQueryBitLength(target.get(), &bits);
    EXPECT_EQ(bits, 7);
    EXPECT_EQ(ValueCompare(target.get(), floating.get()), 0);
    HSTRING keptName = nullptr;
    ValueQueryName(target.get(), &keptName);
    // Neither side had a name, so the query must give null rather than an empty string.
    EXPECT_EQ(keptName, nullptr);

    // A string value gets its own copy of the text; binary its own bytes.
    ValuePtr str = NewValue();
    ValueSetString(str.get(), Text("abc").get());
    // The target still holds the float from before, so this also covers replacing a number by a
    // string.
    ASSERT_EQ(ValueCopy(target.get(), str.get()), RC_SUCCESS);
    HSTRING a = nullptr, b = nullptr;
    ValueQueryString(target.get(), &a);
    ValueQueryString(str.get(), &b);
    EXPECT_NE(a, b);
    EXPECT_EQ(StringCompare(a, b), 0);
    EXPECT_EQ(ValueCopy(nullptr, str.get()), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueCopy(str.get(), nullptr), RC_INVALID_PARAMETER);
    // Copying a value onto itself is accepted; only null on either side is refused.
    EXPECT_EQ(ValueCopy(str.get(), str.get()), RC_SUCCESS);
}

// Covers the state of a fresh value, the range of the bit length, the release of client data and
// the reference count.
TEST(ValueLifetime, ReferencesBitLengthAndClientData)
{
    ValuePtr v = NewValue();
    // Starts as a real type, so that the 0 expected below must have been written by the query.
    VALUE_TYPE type = VALUE_STRING;
    ASSERT_EQ(ValueQueryType(v.get(), &type), RC_SUCCESS);
    EXPECT_EQ(static_cast<int>(type), 0);
    // 64 is the largest length accepted. The two refused calls after it must leave it in place, as
    // the query below checks.
    EXPECT_EQ(ValueSetBitLength(v.get(), 64), RC_SUCCESS);
    EXPECT_EQ(ValueSetBitLength(v.get(), 65), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetBitLength(v.get(), -1), RC_INVALID_PARAMETER);
    int32_t bits = 0;
    ValueQueryBitLength(v.get(), &bits);
    EXPECT_EQ(bits, 64);

    // A lambda converts to a plain function pointer only if it captures nothing, so the counter is
    // static. It is reset below because a static keeps its count when the test is run again in one
    // process.
    static int released = 0;
    released = 0;
    FNDESTROY release = [](void *data) -> RC {
        ++released;
        // The client data itself chooses the outcome: pointing at 0 lets the release succeed,
        // pointing at 14 makes it refuse.
        return *static_cast<int *>(data);
    };
    int ok = 0, refuse = 14;
    ASSERT_EQ(ValueSetUserData(v.get(), &ok, release), RC_SUCCESS);
    // Replacing the pair releases the old data first. This call releases ok, so the count is 1 and
    // refuse is now the stored pointer.
    ASSERT_EQ(ValueSetUserData(v.get(), &refuse, release), RC_SUCCESS);
    EXPECT_EQ(released, 1);
    // A refusing release is returned and the new pair is not stored.
    EXPECT_EQ(ValueSetUserData(v.get(), &ok, release), refuse);
    EXPECT_EQ(released, 2);
    // Starts non-null so that the null must come from the query. It shows that the refused release
    // dropped the old pair as well.
    void *data = &refuse;
    ValueQueryUserData(v.get(), &data);
    EXPECT_EQ(data, nullptr);

    Value *second = nullptr;
    ASSERT_EQ(ValueCreateReference(&second, v.get()), RC_SUCCESS);
    // A reference is the same object under a raised count, not a copy. Destroying it gives back
    // one count, and v still owns the value.
    EXPECT_EQ(second, v.get());
    EXPECT_EQ(ValueDestroy(second), RC_SUCCESS);
    EXPECT_EQ(ValueDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueCreateReference(&second, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ValueSetNumberSigned(nullptr, 1), RC_INVALID_PARAMETER);
}

// Values are made by the million during a mapping and may be dropped on
// another thread: each keeps its own content through any order of release.
TEST(ValueLifetime, ManyValuesMadeAndDroppedInAnyOrderAndThread)
{
    constexpr uint64_t kCount = 150000; // several of the allocator's blocks
    // Raw pointers, because this test destroys the values by hand in an order of its own.
    std::vector<Value *> values(kCount);
    for (uint64_t i = 0; i < kCount; i++) {
        ASSERT_EQ(ValueCreate(&values[i]), RC_SUCCESS);
        // Each value holds its own index, so content that moved into another value would be
        // noticed.
        ASSERT_EQ(ValueSetNumberUnsigned(values[i], i), RC_SUCCESS);
    }
    uint64_t wrong = 0;
    // Adds one for each failed query or wrong number. The total is asserted after the loops
    // instead of at each value.
    auto check = [&wrong](Value *v, uint64_t expected) {
        uint64_t n = 0;
        wrong += ValueQueryNumberUnsigned(v, &n) != 0 || n != expected;
    };
    // every other one goes first, then new ones fill the gaps
    for (uint64_t i = 0; i < kCount; i += 2) {
        check(values[i], i);
        ASSERT_EQ(ValueDestroy(values[i]), RC_SUCCESS);
    }
    for (uint64_t i = 0; i < kCount; i += 2) {
        ASSERT_EQ(ValueCreate(&values[i]), RC_SUCCESS);
        // The new numbers start at 150000, above all the first ones, so stale content from a freed
        // value cannot pass for the new one.
        ASSERT_EQ(ValueSetNumberUnsigned(values[i], kCount + i), RC_SUCCESS);
    }
    // Odd places must still hold their first number and even ones the second: values[5] is 5 and
    // values[4] is 150004.
    for (uint64_t i = 0; i < kCount; i++)
        check(values[i], i % 2 ? i : kCount + i);
    EXPECT_EQ(wrong, 0u);
    // another thread drops the first half while this one makes and drops more
    std::thread dropper([&values] {
        // This thread touches only indices below 75000, which the main thread leaves alone from
        // here on, and the vector is not resized. So the two share no element and need no lock of
        // their own.
        for (uint64_t i = 0; i < kCount / 2; i++)
            ValueDestroy(values[i]);
    });
    for (int round = 0; round < 50000; round++) {
        Value *v = nullptr;
        ASSERT_EQ(ValueCreate(&v), RC_SUCCESS);
        ASSERT_EQ(ValueSetNumberSigned(v, -round), RC_SUCCESS);
        int64_t n = 0;
        ValueQueryNumberSigned(v, &n);
        // Only the main thread changes the counter; the dropper checks nothing, so a plain integer
        // is enough.
        wrong += n != -round;
        ValueDestroy(v);
    }
    dropper.join();
    // The upper half stayed alive while both threads were creating and destroying, so its content
    // shows whether they disturbed it.
    for (uint64_t i = kCount / 2; i < kCount; i++) {
        check(values[i], i % 2 ? i : kCount + i);
        ValueDestroy(values[i]);
    }
    EXPECT_EQ(wrong, 0u);
}

// Decoding straight into the packed form gives what a Value decoded from the
// same bytes packs into: every width from 1 to 64 bits, with and without
// sign (and with a sign type that is neither), both byte orders, and floats.
TEST(ValueDecode, PackedDecodingAgreesWithTheValue)
{
    const uint8_t bytes[8] = {0xF3, 0x81, 0x7E, 0x00, 0xC5, 0x5A, 0x92, 0xFF};
    // The third sign type checks that both routes treat an unknown sign alike, without fixing here
    // what they make of it.
    const SIGNED_TYPE signs[] = {SIGNED_TYPE_UNSIGNED, SIGNED_TYPE_SIGNED, static_cast<SIGNED_TYPE>(0)};
    int checked = 0;
    for (uint64_t bits = 1; bits <= 64; bits++)
        for (ENDIAN_TYPE order : {ENDIAN_BIG, ENDIAN_LITTLE})
            for (SIGNED_TYPE sign : signs)
                for (bool isFloat : {false, true}) {
                    // Floats are tried at 32 and 64 bits only, so other widths are skipped before
                    // a value is made.
                    if (isFloat && bits != 32 && bits != 64)
                        continue;
                    Value *value = nullptr;
                    ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
                    ASSERT_EQ(ValueSetNumberFromDataBits(value, bytes, bits, isFloat, order, sign), RC_SUCCESS);
                    // The packed form has a bit length of its own, which is compared below, so the
                    // value is given the decoded width before it is packed.
                    ASSERT_EQ(ValueSetBitLength(value, static_cast<int32_t>(bits)), RC_SUCCESS);
                    VALUE_PACKED_NUMBER expected{}, got{};
                    // ValuePackNumber answers with a truth value, not a return code, so success
                    // here is true and not RC_SUCCESS.
                    ASSERT_TRUE(ValuePackNumber(value, &expected));
                    ValueDestroy(value);
                    ASSERT_EQ(ValuePackNumberFromDataBits(&got, bytes, bits, isFloat, order, sign), RC_SUCCESS);
                    SCOPED_TRACE(::testing::Message() << bits << " bits, order " << order << ", sign " << sign
                                                      << (isFloat ? ", float" : ""));
                    // Compared field by field, because the bytes of padding in a struct have no
                    // defined content to compare.
                    EXPECT_EQ(got.bits, expected.bits);
                    EXPECT_EQ(got.type, expected.type);
                    EXPECT_EQ(got.bitLength, expected.bitLength);
                    EXPECT_EQ(got.byteOrder, expected.byteOrder);
                    checked++;
                }
    // 384 integer combinations and 12 float ones make 396. The exact count shows that the skip
    // above dropped nothing else.
    EXPECT_EQ(checked, 64 * 2 * 3 + 2 * 2 * 3);
    VALUE_PACKED_NUMBER none{};
    EXPECT_EQ(ValuePackNumberFromDataBits(&none, bytes, 0, false, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED),
              RC_INVALID_PARAMETER);
    // The array has only 8 bytes, so a width of 65 has to be refused before any byte is read.
    EXPECT_EQ(ValuePackNumberFromDataBits(&none, bytes, 65, false, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED),
              RC_INVALID_PARAMETER);
}
