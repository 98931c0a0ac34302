/*
 * Checks the conversions between numbers and byte sequences in both byte orders, for integers of 1
 * to 8 bytes, signed bit fields and floats of 2, 4 and 8 bytes. The broad tests generate values,
 * write them into a Python program, run it, and compare its printed hex line by line with the
 * bytes produced here, so both sides must walk the values in the same order. Fixed tables cover
 * what Python cannot settle: refusals, odd sizes and halves that lie on a rounding tie. Random
 * values come from fixed seeds, so a failure repeats.
 */
#include "byteorder.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints the high half of each byte first, in lower case, to match what Python's hex() prints.
std::string hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Takes two digits at a time; a single digit left at the end is ignored.
std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Big endian comes first. The float test relies on this, since its Python loop prints '>' before
// '<'.
const ENDIAN_TYPE kOrders[] = {ENDIAN_BIG, ENDIAN_LITTLE};

} // namespace

TEST(ByteOrder, IntegersAgreeWithPythonForEveryWidthSignAndOrder)
{
    ASSERT_EQ(GetCurrentByteOrder(), ENDIAN_LITTLE);
    std::mt19937_64 rng(7);
    struct Sample {
        int width;
        bool isSigned;
        ENDIAN_TYPE order;
        uint64_t raw; // the value, already cut to the width
    };
    std::vector<Sample> samples;
    std::ostringstream program;
    // The order is passed as its plain number, and the program takes 2 to mean big endian, so it
    // depends on the numeric value of ENDIAN_BIG. The struct module has codes only for widths 1,
    // 2, 4 and 8; the others go through to_bytes.
    program << "import struct\n"
               "fmt = {1: 'b', 2: 'h', 4: 'i', 8: 'q'}\n"
               "def enc(w, s, o, v):\n"
               "    e = '>' if o == 2 else '<'\n"
               "    if w in fmt:\n"
               "        return struct.pack(e + (fmt[w] if s else fmt[w].upper()), v)\n"
               "    return v.to_bytes(w, 'big' if o == 2 else 'little', signed=s)\n"
               "for w, s, o, v in [\n";
    for (int width = 1; width <= 8; ++width) {
        for (bool isSigned : {false, true}) {
            for (ENDIAN_TYPE order : kOrders) {
                for (int i = 0; i < 40; ++i) {
                    uint64_t v = rng();
                    if (i < 4) // the edges: 0, all ones, top bit only, top bit clear
                        v = i == 0 ? 0 : i == 1 ? ~uint64_t(0) : i == 2 ? uint64_t(1) << 63 : ~uint64_t(0) >> 1;
                    // Width 8 is left out because shifting a 64-bit value by 64 is undefined.
                    if (width < 8)
                        v &= (uint64_t(1) << (8 * width)) - 1;
                    samples.push_back({width, isSigned, order, v});
                    long long value;
                    if (isSigned) {
                        int bits = 8 * width;
                        uint64_t sign = uint64_t(1) << (bits - 1);
                        // Turns the raw bits into the negative number Python expects by
                        // subtracting 2^bits. With width 1 and raw 0xFE the sign bit 0x80 is set,
                        // so the value is 254 - 256 = -2. At 64 bits the cast below does this by
                        // itself.
                        value = (v & sign) ? static_cast<long long>(v - (bits == 64 ? 0 : (uint64_t(1) << bits)))
                                           : static_cast<long long>(v);
                        if (bits == 64)
                            value = static_cast<long long>(v);
                        program << "(" << width << ",True," << order << "," << value << "),\n";
                    } else {
                        program << "(" << width << ",False," << order << "," << v << "),\n";
                    }
                }
            }
        }
    }
    program << "]:\n    print(enc(w, s, o, v).hex())\n";
    int status = -1;
    std::vector<std::string> expected = lines(testsupport::RunPython(program.str(), "", &status));
    ASSERT_EQ(status, 0);
    // One line per sample keeps the two lists in step; a missing line would shift every later
    // comparison.
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample &s = samples[i];
        uint8_t bytes[8] = {};
        int bits = 8 * s.width;
        // Sign extension fills the bits above the width with ones when the top bit is set: width 1
        // and raw 0xFE become 0xFFFFFFFFFFFFFFFE, which is -2. Width 8 has nothing to fill and
        // would need a shift by 64.
        int64_t signedValue = s.width == 8                  ? static_cast<int64_t>(s.raw)
                              : ((s.raw >> (bits - 1)) & 1) ? static_cast<int64_t>(s.raw | (~uint64_t(0) << bits))
                                                            : static_cast<int64_t>(s.raw);
        if (s.isSigned)
            ASSERT_EQ(QueryDataFromSignedInt(bytes, s.width, signedValue, s.order), RC_SUCCESS);
        else
            ASSERT_EQ(QueryDataFromUnsignedInt(bytes, s.width, s.raw, s.order), RC_SUCCESS);
        ASSERT_EQ(hex(bytes, s.width), expected[i]) << "width " << s.width << " order " << s.order;
        // And back.
        std::vector<uint8_t> data = unhex(expected[i]);
        // Decoding starts from Python's bytes, not from the ones encoded above, so an error made
        // alike in both directions cannot cancel out.
        if (s.isSigned) {
            int64_t back = 0;
            ASSERT_EQ(QuerySignedIntFromData(&back, data.data(), data.size(), s.order), RC_SUCCESS);
            EXPECT_EQ(back, signedValue);
            int64_t viaBits = 0;
            // A bit count of eight times the byte count must give the same answer as the byte
            // call.
            ASSERT_EQ(QuerySignedIntFromDataBits(&viaBits, data.data(), 8 * data.size(), s.order), RC_SUCCESS);
            EXPECT_EQ(viaBits, signedValue);
        } else {
            uint64_t back = 0;
            ASSERT_EQ(QueryUnsignedIntFromData(&back, data.data(), data.size(), s.order), RC_SUCCESS);
            EXPECT_EQ(back, s.raw);
        }
    }
}

TEST(ByteOrder, IntegerCasesAndRefusals)
{
    uint8_t b[9] = {};
    ASSERT_EQ(QueryDataFromSignedInt(b, 2, -2, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(hex(b, 2), "fffe");
    ASSERT_EQ(QueryDataFromSignedInt(b, 3, -2, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(hex(b, 3), "feffff");
    // A value too wide for the target is cut to its low bytes, not refused: 0x1FF in one byte
    // leaves ff.
    ASSERT_EQ(QueryDataFromSignedInt(b, 1, 0x1FF, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(hex(b, 1), "ff");

    const uint8_t fffe[] = {0xFF, 0xFE}, oneTwo[] = {0x01, 0x02};
    int64_t s = 0;
    uint64_t u = 0;
    ASSERT_EQ(QuerySignedIntFromData(&s, fffe, 2, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(s, -2);
    // In little endian the second byte weighs 256: 1 + 2 * 256 = 513. The big endian read further
    // down gives 1 * 256 + 2 = 258.
    ASSERT_EQ(QuerySignedIntFromData(&s, oneTwo, 2, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(s, 513);
    ASSERT_EQ(QueryUnsignedIntFromData(&u, oneTwo, 2, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(u, 258u);
    ASSERT_EQ(QueryUnsignedIntFromData(&u, oneTwo, 2, ENDIAN_DYNAMIC), RC_SUCCESS); // read as little endian
    EXPECT_EQ(u, 513u);
    ASSERT_EQ(QuerySignedIntFromData(&s, oneTwo, 2, ENDIAN_UNKNOWN), RC_SUCCESS);
    EXPECT_EQ(s, 513);
    // Starts from a nonzero value so that the 0 must have been written by the call. An unsigned
    // read of no bytes succeeds with 0, while the signed one is refused in the table below.
    u = 5;
    ASSERT_EQ(QueryUnsignedIntFromData(&u, oneTwo, 0, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(u, 0u);

    // The calls run while the table is being built, in the order listed; the loop afterwards only
    // compares the stored codes. Writing and reading differ here: writing 0 or 9 bytes gives a
    // size or range code, whereas reading such sizes counts as an invalid parameter. The 64-byte
    // read names more bytes than b holds, so it must be refused before any byte is read.
    struct Refusal {
        const char *what;
        RC rc;
        RC expected;
    } refusals[] = {
        {"signed to 0 bytes", QueryDataFromSignedInt(b, 0, 1, ENDIAN_BIG), RC_BUFFER_TOO_SMALL},
        {"signed to 9 bytes", QueryDataFromSignedInt(b, 9, 1, ENDIAN_BIG), RC_OUT_OF_RANGE},
        {"unsigned to null", QueryDataFromUnsignedInt(nullptr, 2, 1, ENDIAN_BIG), RC_INVALID_PARAMETER},
        {"unsigned dynamic order", QueryDataFromUnsignedInt(b, 2, 1, ENDIAN_DYNAMIC), RC_INVALID_PARAMETER},
        {"signed from 9 bytes", QuerySignedIntFromData(&s, b, 9, ENDIAN_BIG), RC_INVALID_PARAMETER},
        {"signed from 0 bytes", QuerySignedIntFromData(&s, b, 0, ENDIAN_BIG), RC_INVALID_PARAMETER},
        {"unsigned from 9 bytes", QueryUnsignedIntFromData(&u, b, 9, ENDIAN_BIG), RC_INVALID_PARAMETER},
        {"unsigned from 64 bytes", QueryUnsignedIntFromData(&u, b, 64, ENDIAN_LITTLE), RC_INVALID_PARAMETER},
        {"unsigned from null", QueryUnsignedIntFromData(&u, nullptr, 2, ENDIAN_BIG), RC_INVALID_PARAMETER},
        {"bits 0", QuerySignedIntFromDataBits(&s, b, 0, ENDIAN_BIG), RC_INVALID_PARAMETER},
        {"bits 65", QuerySignedIntFromDataBits(&s, b, 65, ENDIAN_BIG), RC_INVALID_PARAMETER},
        {"bits 72", QuerySignedIntFromDataBits(&s, b, 72, ENDIAN_BIG), RC_INVALID_PARAMETER},
    };
    for (const Refusal &r : refusals)
        EXPECT_EQ(r.rc, r.expected) << r.what;
}

TEST(ByteOrder, OversizedReadsSayWhy)
{
    testsupport::TempDir dir;
    std::string captured;
    {
        testsupport::StderrCapture capture; // no trace: the report goes to standard error
        uint64_t u = 0;
        uint8_t b[16] = {};
        EXPECT_EQ(QueryUnsignedIntFromData(&u, b, 16, ENDIAN_BIG), RC_INVALID_PARAMETER);
        // The text has to be collected while the capture is still alive, hence the copy into a
        // string declared outside the block.
        captured = capture.finish();
    }
    EXPECT_NE(captured.find("Trace not initialized"), std::string::npos);
}

// The field occupies the low bits of the number that the bytes form, and its own top bit is the
// sign. For example, 0x0A as 4 bits is 1010, which is 10 - 16 = -6, while 0x05 is 0101 and stays
// 5. With 63 bits, 0x40 followed by zeros is 2^62, exactly the sign bit, so the result is -2^62,
// or INT64_MIN / 2.
TEST(ByteOrder, SignedBitFields)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t bits;
        ENDIAN_TYPE order;
        int64_t value;
    } cases[] = {
        {{0x0A}, 4, ENDIAN_BIG, -6},
        {{0x05}, 4, ENDIAN_BIG, 5},
        {{0x0F, 0xFF}, 12, ENDIAN_BIG, -1},
        {{0x07, 0xFF}, 12, ENDIAN_BIG, 2047},
        {{0xFF, 0x0F}, 12, ENDIAN_LITTLE, -1},
        {{0xFF, 0x07}, 12, ENDIAN_DYNAMIC, 2047},
        {{0x01}, 1, ENDIAN_BIG, -1},
        {{0x00}, 1, ENDIAN_BIG, 0},
        {{0x40, 0, 0, 0, 0, 0, 0, 0x00}, 63, ENDIAN_BIG, INT64_MIN / 2},
        {{0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 63, ENDIAN_BIG, INT64_MAX / 2},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, 64, ENDIAN_BIG, INT64_MIN},
        {{0xFF, 0xFE}, 16, ENDIAN_BIG, -2},
    };
    for (const Case &c : cases) {
        // A value that no case expects, so a call that succeeds without writing its result is
        // noticed.
        int64_t v = 12345;
        ASSERT_EQ(QuerySignedIntFromDataBits(&v, c.bytes.data(), c.bits, c.order), RC_SUCCESS) << c.bits;
        EXPECT_EQ(v, c.value) << c.bits << " bits of " << hex(c.bytes.data(), c.bytes.size());
    }
}

TEST(ByteOrder, FloatsAgreeWithPython)
{
    std::mt19937_64 rng(11);
    std::vector<double> values = {0.0,     -0.0,    1.0,  -1.5,   3.141592653589793, 1e300,
                                  -1e-300, 65504.0, 1e-5, 6.0e-8, INFINITY,          -INFINITY};
    for (int i = 0; i < 300; ++i) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // NaNs are dropped because their payload would not survive the trip through text.
        if (!std::isnan(d))
            values.push_back(d);
        // Random bit patterns mostly lie far outside float range. These are 53-bit integers scaled
        // by 2^-40, so they are exact doubles below 8192 in size and give the float comparison
        // ordinary values to round.
        values.push_back(std::ldexp(static_cast<double>(static_cast<int64_t>(rng() >> 11)), -40)); // mid range
    }
    std::ostringstream program;
    program.precision(17);
    program << "import struct\nvals = [";
    // Hexadecimal notation carries a double exactly, so both sides start from the same bits.
    // Infinities need their own spelling.
    for (double v : values) {
        if (std::isinf(v))
            program << (v > 0 ? "float('inf')," : "float('-inf'),");
        else
            program << "float.fromhex('" << std::hexfloat << v << std::defaultfloat << "'),";
    }
    program << "]\n"
               "for v in vals:\n"
               "    for e in '><':\n"
               "        print(struct.pack(e + 'd', v).hex())\n"
               "        try:\n"
               "            print(struct.pack(e + 'f', v).hex())\n"
               "        except OverflowError:\n"
               "            print('overflow')\n";
    int status = -1;
    std::vector<std::string> expected = lines(testsupport::RunPython(program.str(), "", &status));
    ASSERT_EQ(status, 0);
    // Each value yields four lines: the double and then the float, first in big and then in little
    // endian. The index k below follows that sequence.
    ASSERT_EQ(expected.size(), values.size() * 4);
    size_t k = 0;
    for (double v : values) {
        for (ENDIAN_TYPE order : kOrders) {
            uint8_t b[8];
            ASSERT_EQ(QueryDataFromDouble(b, 8, v, order), RC_SUCCESS);
            EXPECT_EQ(hex(b, 8), expected[k++]) << v;
            double back = 0;
            ASSERT_EQ(QueryDoubleFromData(&back, b, 8, order), RC_SUCCESS);
            // Comparing bytes instead of values also tells -0.0 from 0.0.
            EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0);
            // A size between two formats picks the largest one that fits: 5 bytes get a 4-byte
            // float.
            ASSERT_EQ(QueryDataFromDouble(b, 5, v, order), RC_SUCCESS);
            // Python refuses doubles beyond float range; a C conversion gives infinity.
            if (expected[k] != "overflow")
                EXPECT_EQ(hex(b, 4), expected[k]) << v;
            else
                EXPECT_TRUE(std::isinf(static_cast<float>(v)));
            ++k;
        }
    }
}

// Walks all 65536 bit patterns, so zeros, subnormals, infinities and NaNs are included. Python
// widens each half to a double, and that double's bytes are the reference.
TEST(ByteOrder, EveryHalfDecodesAsPythonDoes)
{
    int status = -1;
    std::vector<std::string> expected =
        lines(testsupport::RunPython("import struct, math\n"
                                     "for h in range(65536):\n"
                                     "    v = struct.unpack('<e', h.to_bytes(2, 'little'))[0]\n"
                                     "    print('nan' if math.isnan(v) else struct.pack('<d', v).hex())\n",
                                     "", &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), 65536u);
    for (unsigned h = 0; h < 65536; ++h) {
        for (ENDIAN_TYPE order : kOrders) {
            // The third byte is filler. With a size of 3 the value is still read as a half, so
            // 0x55 must have no effect, and only the first two bytes are swapped for little
            // endian.
            uint8_t b[3] = {static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), 0x55};
            if (order == ENDIAN_LITTLE)
                std::swap(b[0], b[1]);
            double v = 0;
            ASSERT_EQ(QueryDoubleFromData(&v, b, 3, order), RC_SUCCESS);
            if (expected[h] == "nan") {
                // Only the fact of being NaN is compared, not its payload, and the way back is
                // skipped for it.
                EXPECT_TRUE(std::isnan(v)) << h;
                continue;
            }
            uint8_t d[8];
            // The copy takes the double in host order, which matches Python's '<d' on a little
            // endian machine.
            std::memcpy(d, &v, 8);
            ASSERT_EQ(hex(d, 8), expected[h]) << "half " << h;
            // Every half survives the way back exactly.
            uint8_t again[2];
            ASSERT_EQ(QueryDataFromDouble(again, 2, v, order), RC_SUCCESS);
            EXPECT_EQ(hex(again, 2), hex(b, 2)) << "half " << h;
        }
    }
}

TEST(ByteOrder, HalfPrecisionRoundsHalfwayAwayFromZero)
{
    const double tiny = std::ldexp(1.0, -24); // the smallest subnormal half
    struct Case {
        double value;
        const char *big; // the two bytes, big endian
    } cases[] = {
        {1.0, "3c00"},
        {65520.0, "7c00"},  // rounds to infinity
        {65519.99, "7bff"}, // still the largest finite half
        {-65520.0, "fc00"},
        {1.0 + std::ldexp(1.0, -11), "3c01"}, // halfway: away from zero, not to even (3c00)
        {-(1.0 + std::ldexp(1.0, -11)), "bc01"},
        {1.0 + 3 * std::ldexp(1.0, -11), "3c02"}, // halfway between 3c01 and 3c02
        {std::ldexp(1.0, -25), "0001"},           // 2^-25 rounds up to the smallest subnormal
        {std::ldexp(1.0, -25) * 0.999, "0000"},   // below it: zero
        {std::ldexp(1.0, -26), "0000"},
        {-std::ldexp(1.0, -26), "8000"}, // the sign stays
        {-0.0, "8000"},
        {1.5 * tiny, "0002"}, // subnormal halfway: away from zero
        {2.5 * tiny, "0003"},
        {std::ldexp(1.0, -14), "0400"}, // smallest normal
        {INFINITY, "7c00"},
        {-INFINITY, "fc00"},
    };
    for (const Case &c : cases) {
        uint8_t b[2];
        ASSERT_EQ(QueryDataFromDouble(b, 2, c.value, ENDIAN_BIG), RC_SUCCESS);
        EXPECT_EQ(hex(b, 2), c.big) << std::hexfloat << c.value;
        uint8_t l[2];
        // Size 3 still selects the half format, and little endian must give the same two bytes
        // swapped.
        ASSERT_EQ(QueryDataFromDouble(l, 3, c.value, ENDIAN_LITTLE), RC_SUCCESS);
        EXPECT_EQ(l[0], b[1]);
        EXPECT_EQ(l[1], b[0]);
    }
    uint8_t b[2];
    ASSERT_EQ(QueryDataFromDouble(b, 2, std::nan(""), ENDIAN_BIG), RC_SUCCESS);
    // All five exponent bits set means infinity or NaN; the ten mantissa bits checked next must
    // not all be zero, or the NaN would have turned into infinity.
    EXPECT_EQ(b[0] & 0x7C, 0x7C);
    EXPECT_NE(((b[0] & 3) << 8) | b[1], 0); // NaN stays NaN
    // A NaN whose payload sits only in bits a half drops still stays NaN.
    uint32_t quietless = 0x7F800001;
    float f;
    std::memcpy(&f, &quietless, sizeof f);
    ASSERT_EQ(QueryDataFromDouble(b, 2, static_cast<double>(f), ENDIAN_BIG), RC_SUCCESS);
    EXPECT_NE(((b[0] & 3) << 8) | b[1], 0);
}

TEST(ByteOrder, HalfEncodingAgreesWithPythonAwayFromTies)
{
    // Values exactly representable as floats, so the only rounding is to the
    // half; ties are left out since Python rounds them to even.
    std::mt19937 rng(3);
    std::vector<float> values;
    while (values.size() < 2000) {
        uint32_t bits = rng();
        uint32_t exponent = 100 + rng() % 45; // 2^-27 .. 2^17
        // Keeps the random sign and mantissa and replaces the exponent. The range reaches below
        // the smallest subnormal half and above the largest finite one, so results that become
        // zero or infinity occur too.
        bits = (bits & 0x807FFFFF) | (exponent << 23);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        int e;
        std::frexp(f, &e);
        // A tie: the bits below the half's last digit are exactly 100...0.
        int halfExponent = std::max(e - 1, -14);
        // The spacing of halves around f. frexp returns a fraction from 0.5 up to 1, so e - 1 is
        // the usual exponent, and it stops at -14 because all subnormals share one spacing of
        // 2^-24. For 1 + 2^-11 the unit is 2^-10 and scaled is 1024.5, a tie, so the value is
        // dropped and another is drawn.
        double unit = std::ldexp(1.0, halfExponent - 10);
        double scaled = std::fabs(static_cast<double>(f)) / unit;
        if (scaled - std::floor(scaled) == 0.5)
            continue;
        values.push_back(f);
    }
    std::ostringstream program;
    program << "import struct\nfor v in [";
    for (float f : values)
        program << "float.fromhex('" << std::hexfloat << static_cast<double>(f) << "'),";
    // Python raises an error where the half would overflow, so the program prints the infinity of
    // the matching sign, which is what the encoder gives.
    program << "]:\n"
               "    try:\n"
               "        print(struct.pack('>e', v).hex())\n"
               "    except OverflowError:\n"
               "        print('7c00' if v > 0 else 'fc00')\n";
    int status = -1;
    std::vector<std::string> expected = lines(testsupport::RunPython(program.str(), "", &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        uint8_t b[2];
        ASSERT_EQ(QueryDataFromDouble(b, 2, values[i], ENDIAN_BIG), RC_SUCCESS);
        EXPECT_EQ(hex(b, 2), expected[i]) << std::hexfloat << values[i];
    }
}

// One byte is too small for any format in either direction. The dynamic order is refused here even
// for reading, unlike in the integer reads, which take it as little endian.
TEST(ByteOrder, FloatRefusals)
{
    uint8_t b[8];
    double v = 0;
    EXPECT_EQ(QueryDataFromDouble(b, 1, 1.0, ENDIAN_BIG), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(QueryDataFromDouble(nullptr, 8, 1.0, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(QueryDataFromDouble(b, 8, 1.0, ENDIAN_DYNAMIC), RC_INVALID_PARAMETER);
    EXPECT_EQ(QueryDoubleFromData(&v, b, 1, ENDIAN_BIG), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(QueryDoubleFromData(&v, nullptr, 8, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(QueryDoubleFromData(&v, b, 8, ENDIAN_DYNAMIC), RC_INVALID_PARAMETER);
    const uint8_t inf[] = {0x7C, 0x00};
    ASSERT_EQ(QueryDoubleFromData(&v, inf, 2, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_TRUE(std::isinf(v) && v > 0);
    // Bytes past the format's size are left alone.
    uint8_t guard[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Seven bytes hold a float but not a double: 1.0 is 3f800000, stored reversed as 0000803f, and
    // the three bytes after it keep their 9s. With 8 bytes the double format takes over and fills
    // the whole buffer.
    ASSERT_EQ(QueryDataFromDouble(guard, 7, 1.0, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(hex(guard, 7), "0000803f090909");
    ASSERT_EQ(QueryDataFromDouble(guard, 8, 1.0, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(hex(guard, 8), "3ff0000000000000");
}
