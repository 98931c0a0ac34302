/*
 * Turns integers and floating-point numbers into bytes and back by shifting, so the machine's own
 * byte order plays no part in the layout. The encoders all end in storeBytes and the decoders all
 * start from loadBytes; signExtend and the half-precision conversions sit between these and the
 * caller's value. The public functions check their arguments before they touch the output, so a
 * refused call leaves it as it was. The one shared object is the table for half floats, filled
 * once and then only read.
 */
#include "byteorder.h"

#include <cmath>
#include <cstring>

namespace {

// Keeps the undefined, unknown and dynamic orders out of the encoders and the double decoder;
// storeBytes and loadBytes would quietly take them as little endian.
bool knownOrder(ENDIAN_TYPE order) { return order == ENDIAN_BIG || order == ENDIAN_LITTLE; }

// The low `size` bytes of v, most significant first for big endian.
void storeBytes(uint8_t *bytes, uint64_t size, uint64_t v, ENDIAN_TYPE order)
{
    for (uint64_t i = 0; i < size; ++i) {
        uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        // i counts from the least significant byte, so big endian fills the buffer from its end:
        // 0x1234 in 2 bytes puts 0x34 in bytes[1] first, then 0x12 in bytes[0].
        bytes[order == ENDIAN_BIG ? size - 1 - i : i] = b;
    }
}

// `size` (at most 8) bytes as an unsigned number; anything but big endian
// reads least significant first.
uint64_t loadBytes(const uint8_t *bytes, uint64_t size, ENDIAN_TYPE order)
{
    uint64_t v = 0;
    for (uint64_t i = 0; i < size; ++i) {
        // The loop needs the most significant byte first, so little endian is read backwards: the
        // bytes 34 12 give 0x12, then 0x1234.
        uint8_t b = bytes[order == ENDIAN_BIG ? i : size - 1 - i];
        v = (v << 8) | b;
    }
    return v;
}

int64_t signExtend(uint64_t v, unsigned bits)
{
    // Shifting a 64-bit value by 64 is undefined, so the full width returns before the mask is
    // built. bits must be at least 1, because the sign test shifts by bits - 1.
    if (bits >= 64)
        return static_cast<int64_t>(v);
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    // Bits above the field are dropped first, so callers may pass whole bytes around a narrower
    // field. With 8 bits, 0xFE has bit 7 set and becomes -2.
    v &= mask;
    if (v & (uint64_t(1) << (bits - 1)))
        v |= ~mask;
    return static_cast<int64_t>(v);
}

// Tables for binary32 -> binary16, indexed by the single's sign and exponent
// (9 bits).  The half is base + (mantissa >> shift), rounded by the first
// bit shifted out (halfway away from zero).
struct HalfTables {
    uint16_t base[512];
    uint8_t shift[512];
    HalfTables()
    {
        for (int i = 0; i < 256; ++i) {
            const int e = i - 127;
            uint16_t b;
            uint8_t s;
            if (e < -24) { // too small even for a subnormal (exponent field 102 rounds up below)
                b = 0x0000;
                // A shift of 24 moves the whole 23-bit mantissa out, so only the base is left.
                s = 24;
            } else if (e < -14) { // subnormal half
                // The base carries the single's implicit leading 1, moved down to its subnormal
                // place: e = -15 gives 0x0200 with shift 14, e = -24 gives 0x0001 with shift 23.
                b = static_cast<uint16_t>(0x0400 >> (-e - 14));
                s = static_cast<uint8_t>(-e - 1);
            } else if (e <= 15) { // normal half
                b = static_cast<uint16_t>((e + 15) << 10);
                s = 13;
            } else if (e < 128) { // overflow: infinity
                b = 0x7C00;
                s = 24;
            } else { // infinity and NaN keep their top mantissa bits
                b = 0x7C00;
                s = 13;
            }
            base[i] = b;
            // The same magnitude with the half's sign bit set; index bit 8 is the single's sign.
            base[i | 0x100] = static_cast<uint16_t>(b | 0x8000);
            shift[i] = shift[i | 0x100] = s;
        }
    }
};

const HalfTables kHalf;

uint16_t halfFromFloat(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const unsigned index = bits >> 23; // sign and exponent
    const unsigned exponent = index & 0xFF;
    const uint32_t mantissa = bits & 0x7FFFFF;
    const unsigned shift = kHalf.shift[index];
    uint16_t half = static_cast<uint16_t>(kHalf.base[index] + (shift < 32 ? (mantissa >> shift) : 0));
    // Infinity and NaN leave before the rounding step, where a carry could change the payload or
    // run into the sign bit.
    if (exponent == 0xFF) {
        if (mantissa && !(half & 0x3FF))
            half |= 0x200; // a NaN whose payload sat in the dropped bits stays NaN
        return half;
    }
    if ((half & 0x7C00) == 0x7C00)
        return half; // already infinity
    // Exponent field 102 covers 2^-25 up to just below 2^-24, at least half of the smallest
    // subnormal. Its shift of 24 fails the bit test, so it is named here to round up to 0x0001.
    const bool roundUp = (shift <= 23 && shift > 0 && ((mantissa >> (shift - 1)) & 1)) || exponent == 102;
    // A carry out of the mantissa moves into the exponent, which is the right next value: 65520
    // gives 0x7BFF, plus 1 is 0x7C00, infinity.
    return static_cast<uint16_t>(half + (roundUp ? 1 : 0));
}

double floatFromHalf(uint16_t h)
{
    const bool negative = h & 0x8000;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double v;
    if (exponent == 0)
        v = std::ldexp(mantissa, -24);
    else if (exponent == 31)
        v = mantissa ? std::nan("") : INFINITY;
    else
        v = std::ldexp(mantissa | 0x400, exponent - 25);
    // Negating at the end also keeps the sign of zero: 0x8000 gives -0.0.
    return negative ? -v : v;
}

// Reading more than 8 bytes would shift the value by 64 or more.
RC refuseOversize(const char *file, int line)
{
    TraceError(nullptr, file, line, "Data size exceeds size of INT64");
    ReportRC(file, line, RC_INVALID_PARAMETER);
    return RC_INVALID_PARAMETER;
}
// A macro, so the report names the line of the decoder that refused. It reports by itself and
// needs no FAIL around it.
#define REFUSE_OVERSIZE() refuseOversize(__FILE__, __LINE__)

RC encodeInt(uint8_t *bytes, uint64_t size, uint64_t value, ENDIAN_TYPE order)
{
    if (size == 0)
        return FAIL(RC_BUFFER_TOO_SMALL);
    if (size > 8)
        return FAIL(RC_OUT_OF_RANGE);
    if (!bytes || !knownOrder(order))
        return FAIL(RC_INVALID_PARAMETER);
    storeBytes(bytes, size, value, order);
    return 0;
}

} // namespace

ENDIAN_TYPE GetCurrentByteOrder() { return ENDIAN_LITTLE; }

RC QueryDataFromDouble(uint8_t *bytes, uint64_t size, double value, ENDIAN_TYPE order)
{
    if (size < 2)
        return FAIL(RC_BUFFER_TOO_SMALL);
    if (!bytes || !knownOrder(order))
        return FAIL(RC_INVALID_PARAMETER);
    if (size >= 8) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        storeBytes(bytes, 8, bits, order);
    } else if (size >= 4) {
        float f = static_cast<float>(value);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        storeBytes(bytes, 4, bits, order);
    } else {
        storeBytes(bytes, 2, halfFromFloat(static_cast<float>(value)), order);
    }
    return 0;
}

RC QueryDataFromSignedInt(uint8_t *bytes, uint64_t size, int64_t value, ENDIAN_TYPE order)
{
    // The cast keeps the two's complement bits, so -2 in 2 bytes is stored as FF FE in big endian.
    RC rc = encodeInt(bytes, size, static_cast<uint64_t>(value), order);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC QueryDataFromUnsignedInt(uint8_t *bytes, uint64_t size, uint64_t value, ENDIAN_TYPE order)
{
    RC rc = encodeInt(bytes, size, value, order);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC QueryDoubleFromData(double *value, const uint8_t *bytes, uint64_t size, ENDIAN_TYPE order)
{
    if (!bytes || !value)
        return FAIL(RC_INVALID_PARAMETER);
    if (size < 2)
        return FAIL(RC_BUFFER_TOO_SMALL);
    if (!knownOrder(order))
        return FAIL(RC_INVALID_PARAMETER);
    if (size >= 8) {
        uint64_t bits = loadBytes(bytes, 8, order);
        std::memcpy(value, &bits, sizeof bits);
    } else if (size >= 4) {
        uint32_t bits = static_cast<uint32_t>(loadBytes(bytes, 4, order));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        *value = f;
    } else {
        *value = floatFromHalf(static_cast<uint16_t>(loadBytes(bytes, 2, order)));
    }
    return 0;
}

RC QuerySignedIntFromData(int64_t *value, const uint8_t *bytes, uint64_t size, ENDIAN_TYPE order)
{
    // Size 0 is refused here because signExtend cannot work on a field without a sign bit.
    if (!bytes || !value || size == 0)
        return FAIL(RC_INVALID_PARAMETER);
    if (size > 8)
        return REFUSE_OVERSIZE();
    *value = signExtend(loadBytes(bytes, size, order), static_cast<unsigned>(size * 8));
    return 0;
}

RC QueryUnsignedIntFromData(uint64_t *value, const uint8_t *bytes, uint64_t count, ENDIAN_TYPE order)
{
    if (!bytes || !value)
        return FAIL(RC_INVALID_PARAMETER);
    // A count of 0 passes and yields 0, though bytes must still not be null.
    if (count > 8)
        return REFUSE_OVERSIZE();
    *value = loadBytes(bytes, count, order);
    return 0;
}

RC QuerySignedIntFromDataBits(int64_t *value, const uint8_t *bytes, uint64_t bitCount, ENDIAN_TYPE order)
{
    if (!bytes || !value || bitCount == 0)
        return FAIL(RC_INVALID_PARAMETER);
    if (bitCount % 8 == 0) {
        RC rc = QuerySignedIntFromData(value, bytes, bitCount / 8, order);
        if (rc)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    if (bitCount > 64)
        return REFUSE_OVERSIZE();
    // Whole-byte widths have left above, so the division always drops a remainder and one more
    // byte holds it. For 12 bits, k is 2: big endian 5F FE loads as 0x5FFE, is masked to 0xFFE and
    // comes out as -2.
    const uint64_t k = bitCount / 8 + 1;
    *value = signExtend(loadBytes(bytes, k, order), static_cast<unsigned>(bitCount));
    return 0;
}
