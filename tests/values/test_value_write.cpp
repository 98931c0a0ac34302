// Values written back into byte arrays, aligned and at bit offsets, compared
// with copies that python3 patched; every bit outside the field stays.
#include "bytearray.h"
#include "coreobjects.h"
#include "qorstring.h"
#include "testsupport.h"
#include "value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::ValuePtr;

using testsupport::FromHex;

// A byte array over a copy of the bytes, read back through a view.
class Bytes {
public:
    // The checks here and in content() are EXPECT rather than ASSERT because gtest's fatal
    // assertions return without a value, which a constructor or a value-returning function does
    // not allow. A failed step is therefore recorded and the code runs on.
    explicit Bytes(const std::vector<uint8_t> &initial)
    {
        EXPECT_EQ(ByteArrayCreate(&array_), RC_SUCCESS);
        ByteStorage *storage = nullptr;
        EXPECT_EQ(ByteStorageCreateFromMemory(&storage, initial.data(), initial.size(), false), RC_SUCCESS);
        EXPECT_EQ(ByteArrayAppend(array_, storage), RC_SUCCESS);
        // Only this function's handle is given up. The array is read and written long after this
        // point, so the fixture relies on the array holding on to the storage it was given.
        ByteStorageDestroy(storage);
    }
    ~Bytes() { ByteArrayDestroy(array_); }
    ByteArray *get() const { return array_; }
    // Reads the whole array as it is now, so a test can take it before and after a write and
    // compare.
    std::vector<uint8_t> content() const
    {
        BYTEARRAYLENGTH length = 0;
        ByteArrayQueryLength(array_, &length);
        ByteView *view = nullptr;
        EXPECT_EQ(ByteViewCreate(&view, array_), RC_SUCCESS);
        const uint8_t *bytes = nullptr;
        BYTEARRAYRANGE range = {0, length};
        EXPECT_EQ(ByteViewAccess(view, &range, &bytes), RC_SUCCESS);
        // The pointer came from the view, so the bytes are copied out before the view is
        // destroyed.
        std::vector<uint8_t> copy(bytes, bytes + length);
        ByteViewDestroy(view);
        return copy;
    }

private:
    ByteArray *array_ = nullptr;
};

// Prints one row per case: mode, kind, byte order, value, start, length, bytes before, bytes
// after. Start and length count bytes in mode A and bits in mode b. The C++ side splits on
// whitespace, so no column may be empty; binary values thus have at least one byte. A bit field
// takes the low bits of the encoded bytes read as one big-endian number, whatever the byte order:
// 0xABC in 12 little-endian bits encodes as BC 0A and stores 0xC0A. Floats for narrow fields are
// picked to fit the smaller format exactly, so rounding never decides a comparison.
const char kWriteOracle[] = R"PY(
import random, struct
random.seed(314159)

def encode(kind, val, n, order):
    if kind in 'US':
        if n > 8:
            return None
        return (val & ((1 << (8 * n)) - 1)).to_bytes(n, order)
    if kind == 'F':
        ch = '>' if order == 'big' else '<'
        b = struct.pack(ch + ('d' if n >= 8 else 'f' if n >= 4 else 'e'), val)
        return b + bytes(n - len(b))
    b = val[:n]
    return b + bytes(n - len(b))

def splice(data, start, length, src):
    total = len(data) * 8
    x = int.from_bytes(data, 'big')
    field = int.from_bytes(src, 'big') & ((1 << length) - 1)
    shift = total - start - length
    x = (x & ~(((1 << length) - 1) << shift)) | (field << shift)
    return x.to_bytes(len(data), 'big')

def value_of(kind, lo_bits):
    if kind == 'U':
        return random.getrandbits(64)
    if kind == 'S':
        return random.randint(-(1 << 63), (1 << 63) - 1)
    if kind == 'F':
        if lo_bits < 32:
            return random.randint(-2048, 2048) / float(1 << random.randint(0, 10))
        if lo_bits < 64:
            return struct.unpack('<f', struct.pack('<f', random.uniform(-1e6, 1e6)))[0]
        return random.uniform(-1e300, 1e300)
    return bytes(random.getrandbits(8) for _ in range(random.randint(1, 60)))

def show(kind, val):
    if kind == 'F':
        return struct.pack('>d', val).hex()
    if kind == 'B':
        return val.hex()
    return str(val)

for _ in range(1500):
    kind = random.choice('USFB')
    order = random.choice(('big', 'little'))
    data = bytes(random.getrandbits(8) for _ in range(random.randint(16, 80)))
    total = len(data) * 8
    if random.random() < 0.4:
        # Byte range.
        if kind in 'US':
            n = random.randint(1, 8)
        elif kind == 'F':
            n = random.randint(2, 12)
        else:
            n = random.randint(1, 9)
        pos = random.randint(0, len(data) - n)
        val = value_of(kind, n * 8)
        src = encode(kind, val, n, order)
        out = data[:pos] + src + data[pos + n:]
        print('A', kind, order, show(kind, val), pos, n, data.hex(), out.hex())
    else:
        if kind in 'US':
            length = random.randint(1, 64)
        elif kind == 'F':
            length = random.randint(9, 64)
        else:
            length = random.randint(1, min(total, 400))
        start = random.randint(0, total - length)
        val = value_of(kind, length)
        n = (length + 7) // 8
        src = encode(kind, val, n, order)
        print('b', kind, order, show(kind, val), start, length, data.hex(), splice(data, start, length, src).hex())
)PY";

// Rebuilds the value that the script's show() printed: decimal for U and S, the hex of a
// big-endian double for F, and plain hex bytes for anything else.
ValuePtr MakeValue(const std::string &kind, const std::string &shown)
{
    Value *raw = nullptr;
    EXPECT_EQ(ValueCreate(&raw), RC_SUCCESS);
    ValuePtr v(raw);
    if (kind == "U") {
        ValueSetNumberUnsigned(v.get(), std::stoull(shown));
    } else if (kind == "S") {
        ValueSetNumberSigned(v.get(), std::stoll(shown));
    } else if (kind == "F") {
        // The 16 hex digits are the bit pattern, most significant byte first, so 3ff0000000000000
        // gives 1.0. Passing bits instead of decimal text keeps the double identical on both
        // sides.
        uint64_t bits = std::stoull(shown, nullptr, 16);
        double d;
        memcpy(&d, &bits, sizeof d);
        ValueSetNumberFloat(v.get(), d);
    } else {
        std::vector<uint8_t> bytes = FromHex(shown);
        // The length is given in bits, hence the factor of 8.
        ValueSetBinary(v.get(), bytes.data(), bytes.size() * 8, 0);
    }
    return v;
}

} // namespace

// Runs every generated row through the matching write call and compares the entire array, so a
// stray change outside the field fails as surely as a wrong field.
TEST(ValueWrite, AlignedAndBitRangesMatchPythonPatchedCopies)
{
    int status = -1;
    std::istringstream lines(testsupport::RunPython(kWriteOracle, "", &status));
    ASSERT_EQ(status, 0);
    std::string mode, kind, order, shown, before, after;
    uint64_t start = 0, length = 0;
    int rows = 0, wide = 0;
    while (lines >> mode >> kind >> order >> shown >> start >> length >> before >> after) {
        ++rows;
        // Each row gets a fresh array, so a bad write cannot spill into later rows.
        Bytes bytes(FromHex(before));
        ValuePtr v = MakeValue(kind, shown);
        ENDIAN_TYPE endian = order == "big" ? ENDIAN_BIG : ENDIAN_LITTLE;
        BYTEARRAYRANGE range = {start, length};
        // Both calls take the same range type but in different units: bytes for the first, bits
        // for the second.
        RC rc = mode == "A" ? ValueWriteToByteArray(v.get(), bytes.get(), range, endian)
                            : ValueWriteToByteArrayBits(v.get(), bytes.get(), range, endian);
        std::string where = mode + " " + kind + " " + order + " " + shown + " at " + std::to_string(start) + " len " +
                            std::to_string(length);
        ASSERT_EQ(rc, RC_SUCCESS) << where;
        EXPECT_EQ(bytes.content(), FromHex(after)) << where;
        // Numbers stop at 64 bits in the script, so only binary values can be counted here.
        if (mode == "b" && length > 64 && (start % 8 != 0 || length % 8 != 0))
            ++wide;
    }
    // The read loop also ends quietly on a malformed or missing row; the exact count turns that
    // into a failure.
    EXPECT_EQ(rows, 1500);
    // Binary fields beyond 64 bits at unaligned places were among them.
    EXPECT_GT(wide, 50);
}

// Works through one value and one 6-byte array in sequence, so each step depends on the type last
// set and on the bytes left by the first write.
TEST(ValueWrite, EdgeCasesOfTheWriteBack)
{
    Value *raw = nullptr;
    ASSERT_EQ(ValueCreate(&raw), RC_SUCCESS);
    ValuePtr v(raw);

    // A 2-byte binary value over 4 bytes writes the bytes and two zeros.
    const uint8_t two[2] = {0xAB, 0xCD};
    ASSERT_EQ(ValueSetBinary(v.get(), two, 16, 0), RC_SUCCESS);
    // The 0xEE filler makes the two padding zeros visible and shows that the bytes on either side
    // stay.
    Bytes bytes(std::vector<uint8_t>(6, 0xEE));
    ASSERT_EQ(ValueWriteToByteArray(v.get(), bytes.get(), {1, 4}, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(bytes.content(), (std::vector<uint8_t>{0xEE, 0xAB, 0xCD, 0x00, 0x00, 0xEE}));

    // Strings, booleans and empty values give RC_INVALID_PARAMETER and change nothing.
    HSTRING text = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&text, nullptr, "12"), RC_SUCCESS);
    ASSERT_EQ(ValueSetString(v.get(), text), RC_SUCCESS);
    StringDestroy(text);
    // Taken after the first successful write; every refused call below is measured against this
    // copy.
    const std::vector<uint8_t> untouched = bytes.content();
    EXPECT_EQ(ValueWriteToByteArray(v.get(), bytes.get(), {0, 2}, ENDIAN_BIG), RC_INVALID_PARAMETER);
    ASSERT_EQ(ValueSetBoolean(v.get(), true), RC_SUCCESS);
    EXPECT_EQ(ValueWriteToByteArrayBits(v.get(), bytes.get(), {3, 7}, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(bytes.content(), untouched);

    // Zero bits: nothing, no failure; a number wider than 8 bytes: refused.
    ASSERT_EQ(ValueSetNumberUnsigned(v.get(), 5), RC_SUCCESS);
    EXPECT_EQ(ValueWriteToByteArrayBits(v.get(), bytes.get(), {5, 0}, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_NE(ValueWriteToByteArray(v.get(), bytes.get(), {0, 9}, ENDIAN_BIG), RC_SUCCESS);
    // A concrete byte order is required; ENDIAN_DYNAMIC is refused even though the range and the
    // number would fit.
    EXPECT_NE(ValueWriteToByteArray(v.get(), bytes.get(), {0, 2}, ENDIAN_DYNAMIC), RC_SUCCESS);
    EXPECT_EQ(bytes.content(), untouched);

    // A range past the end is refused and leaves the bytes.
    EXPECT_NE(ValueWriteToByteArray(v.get(), bytes.get(), {5, 2}, ENDIAN_BIG), RC_SUCCESS);
    // Start plus length wraps around to 4 in 64 bits, so a plain check of the sum against the 48
    // bits present would let this through.
    EXPECT_NE(ValueWriteToByteArrayBits(v.get(), bytes.get(), {UINT64_MAX - 3, 8}, ENDIAN_BIG), RC_SUCCESS);
    // Bits 45 to 48 are asked for, but the last bit of 6 bytes is 47.
    EXPECT_EQ(ValueWriteToByteArrayBits(v.get(), bytes.get(), {45, 4}, ENDIAN_BIG), RC_INVALID_PARAMETER);
    // A length no array holds is refused before a buffer is made for it.
    EXPECT_EQ(ValueWriteToByteArray(v.get(), bytes.get(), {0, UINT64_C(1) << 62}, ENDIAN_BIG), RC_INVALID_PARAMETER);
    // A binary value has no 8-byte limit, so here the refusal has to come from the length itself
    // and not from the width rule for numbers.
    ASSERT_EQ(ValueSetBinary(v.get(), two, 16, 0), RC_SUCCESS);
    EXPECT_EQ(ValueWriteToByteArrayBits(v.get(), bytes.get(), {3, UINT64_C(1) << 62}, ENDIAN_BIG),
              RC_INVALID_PARAMETER);
    ASSERT_EQ(ValueSetNumberUnsigned(v.get(), 5), RC_SUCCESS);
    EXPECT_EQ(bytes.content(), untouched);
    EXPECT_EQ(ValueWriteToByteArray(nullptr, bytes.get(), {0, 1}, ENDIAN_BIG), RC_INVALID_PARAMETER);

    // The 4 bits 1010 at bit 6 of two zero bytes.
    Bytes zeros(std::vector<uint8_t>(2, 0));
    ASSERT_EQ(ValueSetNumberUnsigned(v.get(), 0x0A), RC_SUCCESS);
    // Bit 0 is the top bit of the first byte. The field covers bits 6 to 9: its first half, 10,
    // ends byte 0 as 0x02, and its second half, 10, opens byte 1 as 0x80.
    ASSERT_EQ(ValueWriteToByteArrayBits(v.get(), zeros.get(), {6, 4}, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(zeros.content(), (std::vector<uint8_t>{0x02, 0x80}));
}
