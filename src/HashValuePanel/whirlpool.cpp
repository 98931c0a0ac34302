/*
 * Computes Whirlpool over input that arrives in pieces. Tables worked out on first use join the
 * S-box and the matrix, so a round is just lookups and xors. whirlpool_update hands its bytes to
 * whirlpool_add, which raises the bit counter and fills the buffer, calling processBuffer()
 * whenever it is full. whirlpool_final pads, copies the counter in and writes the hash words out,
 * so whirlpool_init has to come first.
 */
#include "HashValuePanel/whirlpool.h"

#include <cstring>

namespace {

constexpr int kRounds = 10;

// C0 to C7 and the round constants.  They follow from the S-box (built from
// the mini-boxes E and R) and the circulant matrix cir(1, 1, 4, 1, 8, 5, 2, 9)
// over GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1; computing them spares 2048
// literal constants, and the published test values pin the result.
struct Tables {
    // c[t][x] is c[0][x] rotated right by 8 * t bits; rc is indexed by the round number, which
    // starts at 1.
    uint64_t c[8][256];
    uint64_t rc[kRounds + 1];
    Tables();
};

// Multiplies by shifting and adding, where adding is xor. 0x1D is the polynomial without its x^8
// term, applied when a bit falls out at the top: 0x80 times 2 gives 0x1D.
uint8_t gfMul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b) {
        if (b & 1)
            product ^= a;
        const bool carry = a & 0x80;
        a = static_cast<uint8_t>(a << 1);
        if (carry)
            a ^= 0x1D;
        b >>= 1;
    }
    return product;
}

// A rotation by 0 is handled apart, since shifting a 64-bit value by 64 is undefined.
inline uint64_t rotr64(uint64_t v, int bits) { return bits ? (v >> bits) | (v << (64 - bits)) : v; }

Tables::Tables()
{
    static const uint8_t kE[16] = {0x1, 0xB, 0x9, 0xC, 0xD, 0x6, 0xF, 0x3, 0xE, 0x8, 0x7, 0x4, 0xA, 0x2, 0x5, 0x0};
    static const uint8_t kR[16] = {0x7, 0xC, 0xB, 0xD, 0xE, 0x4, 0x9, 0xF, 0x6, 0x3, 0x8, 0xA, 0x2, 0x5, 0x1, 0x0};
    uint8_t inverseE[16];
    for (int i = 0; i < 16; ++i)
        inverseE[kE[i]] = static_cast<uint8_t>(i);
    uint8_t sbox[256];
    for (int u = 0; u < 256; ++u) {
        // For u = 0, high is 1 and low is 15; r = kR[14] = 1, so the halves become kE[0] = 1 and
        // inverseE[14] = 8, and the entry is 0x18.
        const uint8_t high = kE[u >> 4], low = inverseE[u & 0xF];
        const uint8_t r = kR[high ^ low];
        sbox[u] = static_cast<uint8_t>((kE[high ^ r] << 4) | inverseE[low ^ r]);
    }
    static const uint8_t kRow[8] = {1, 1, 4, 1, 8, 5, 2, 9};
    for (int x = 0; x < 256; ++x) {
        uint64_t v = 0;
        // The first factor ends up in the top byte: entry 0, from 0x18, is 0x18186018C07830D8.
        for (int k = 0; k < 8; ++k)
            v = (v << 8) | gfMul(sbox[x], kRow[k]);
        for (int t = 0; t < 8; ++t)
            c[t][x] = rotr64(v, 8 * t);
    }
    rc[0] = 0;
    for (int r = 1; r <= kRounds; ++r) {
        uint64_t v = 0;
        // Round r takes eight S-box entries in a row: round 1 uses 0 to 7, round 10 uses 72 to 79.
        for (int k = 0; k < 8; ++k)
            v = (v << 8) | sbox[8 * (r - 1) + k];
        rc[r] = v;
    }
}

const Tables &tables()
{
    static const Tables t;
    return t;
}

inline uint64_t loadBig64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// One row of the round function.  Every index is a constant once the rows
// are written out, so the sixteen words stay in registers.
#define WP_ROW(s, i)                                                                                                   \
    (t.c[0][s[(i)&7] >> 56] ^ t.c[1][(s[((i) + 7) & 7] >> 48) & 0xFF] ^ t.c[2][(s[((i) + 6) & 7] >> 40) & 0xFF] ^      \
     t.c[3][(s[((i) + 5) & 7] >> 32) & 0xFF] ^ t.c[4][(s[((i) + 4) & 7] >> 24) & 0xFF] ^                               \
     t.c[5][(s[((i) + 3) & 7] >> 16) & 0xFF] ^ t.c[6][(s[((i) + 2) & 7] >> 8) & 0xFF] ^                                \
     t.c[7][s[((i) + 1) & 7] & 0xFF])
// out must not be the same array as s, because each row reads all eight words of s. extra0 goes
// into the first row alone, extraAll into every row. The rows expect the tables under the name t.
#define WP_ALL_ROWS(out, s, extra0, extraAll)                                                                          \
    out[0] = WP_ROW(s, 0) ^ (extra0) ^ (extraAll[0]);                                                                  \
    out[1] = WP_ROW(s, 1) ^ (extraAll[1]);                                                                             \
    out[2] = WP_ROW(s, 2) ^ (extraAll[2]);                                                                             \
    out[3] = WP_ROW(s, 3) ^ (extraAll[3]);                                                                             \
    out[4] = WP_ROW(s, 4) ^ (extraAll[4]);                                                                             \
    out[5] = WP_ROW(s, 5) ^ (extraAll[5]);                                                                             \
    out[6] = WP_ROW(s, 6) ^ (extraAll[6]);                                                                             \
    out[7] = WP_ROW(s, 7) ^ (extraAll[7]);

void processBuffer(WHIRLPOOL_CONTEXT *context)
{
    const Tables &t = tables();
    static const uint64_t kZero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint64_t block[8], key[8], state[8], l[8];
    for (int i = 0; i < 8; ++i) {
        block[i] = loadBig64(context->buffer + 8 * i);
        key[i] = context->hash[i];
        // The hash so far is the cipher's key, and xoring it into the block is the step before
        // round 1.
        state[i] = block[i] ^ key[i];
    }
    for (int r = 1; r <= kRounds; ++r) {
        // The key goes through the same rows as the data, with the round constant as its only
        // addition. It must be renewed first, since the state's rows below add this round's key.
        WP_ALL_ROWS(l, key, t.rc[r], kZero)
        std::memcpy(key, l, sizeof key);
        WP_ALL_ROWS(l, state, 0, key)
        std::memcpy(state, l, sizeof state);
    }
    // Xors the block and the encrypted state into the old hash, which ties the result to all
    // three.
    for (int i = 0; i < 8; ++i)
        context->hash[i] ^= state[i] ^ block[i];
}

#undef WP_ALL_ROWS
#undef WP_ROW

// The 256-bit big-endian counter plus a 64-bit number of bits.
void addBits(uint8_t counter[32], uint64_t bits)
{
    // Adds from the last byte upwards and stops once no bits or carry remain. A counter ending in
    // 01 F8 plus 16 ends in 02 08: F8 + 10 is 108, so 08 stays and 1 is carried.
    unsigned carry = 0;
    for (int i = 31; i >= 0 && (bits || carry); --i) {
        carry += counter[i] + static_cast<unsigned>(bits & 0xFF);
        counter[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
        bits >>= 8;
    }
}

} // namespace

int whirlpool_init(WHIRLPOOL_CONTEXT *context)
{
    tables();
    // The hash words start at zero as well, so clearing the context is the whole setup.
    std::memset(context, 0, sizeof *context);
    return 0;
}

int whirlpool_add(WHIRLPOOL_CONTEXT *context, const uint8_t *bytes, uint64_t bitCount)
{
    // Whole bytes only, so the buffer position stays byte-aligned.
    uint64_t count = bitCount / 8;
    // Counts the rounded-down number: for a bitCount of 20, two bytes are taken and the counter
    // rises by 16.
    addBits(context->bitLength, count * 8);
    while (count) {
        const uint32_t room = 64 - context->bufferPos;
        const uint32_t take = count < room ? static_cast<uint32_t>(count) : room;
        std::memcpy(context->buffer + context->bufferPos, bytes, take);
        context->bufferPos += take;
        context->bufferBits += take * 8;
        bytes += take;
        count -= take;
        // A full buffer is processed at once, so bufferPos is at most 63 on return and
        // whirlpool_final has room for its 0x80.
        if (context->bufferPos == 64) {
            processBuffer(context);
            context->bufferPos = 0;
            context->bufferBits = 0;
        }
    }
    return 0;
}

int whirlpool_update(WHIRLPOOL_CONTEXT *context, const uint8_t *bytes, size_t byteCount)
{
    return whirlpool_add(context, bytes, static_cast<uint64_t>(byteCount) * 8);
}

int whirlpool_final(WHIRLPOOL_CONTEXT *context, uint8_t output[64])
{
    uint32_t pos = context->bufferPos;
    context->buffer[pos++] = 0x80;
    // The counter fills the last 32 bytes. With 31 bytes buffered pos is 32 and it fits; with 32 a
    // further block is needed.
    if (pos > 32) {
        std::memset(context->buffer + pos, 0, 64 - pos);
        processBuffer(context);
        pos = 0;
    }
    std::memset(context->buffer + pos, 0, 32 - pos);
    // Already big-endian, so it is copied as it stands.
    std::memcpy(context->buffer + 32, context->bitLength, 32);
    processBuffer(context);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 8; ++k)
            output[8 * i + k] = static_cast<uint8_t>(context->hash[i] >> (56 - 8 * k));
    // The hash and the bit counter keep their values; another message needs whirlpool_init.
    context->bufferPos = 0;
    context->bufferBits = 0;
    return 0;
}

int whirlpool_final_wrapper(WHIRLPOOL_CONTEXT *context, uint8_t output[64]) { return whirlpool_final(context, output); }
