/*
 * Computes Tiger/192 over input that arrives in pieces, with S-boxes generated on first use and
 * shared by all contexts. tiger_update sends 64-byte blocks through compress(), which also counts
 * them, and tiger_final derives the message length from that count and the buffered bytes before
 * it pads. The rounds live in compressWith(), which takes the tables as an argument so that the
 * generator can run it on tables still being built.
 */
#include "HashValuePanel/tiger.h"

#include <cstring>

namespace {

constexpr uint64_t kInitA = 0x0123456789ABCDEFULL;
constexpr uint64_t kInitB = 0xFEDCBA9876543210ULL;
constexpr uint64_t kInitC = 0xF096A5B4C3B2E187ULL;

struct SBoxes {
    uint64_t t[4][256];
    SBoxes();
};

// Assembled byte by byte, so the result does not depend on the machine's byte order or on
// alignment.
inline uint64_t loadLittle64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline void storeLittle64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void round(const SBoxes &s, uint64_t &a, uint64_t &b, uint64_t &c, uint64_t x, uint64_t mul)
{
    c ^= x;
    // The even bytes of c pick from tables 0 to 3 for a; the odd ones pick from tables 3 to 0 for
    // b.
    a -= s.t[0][c & 0xFF] ^ s.t[1][(c >> 16) & 0xFF] ^ s.t[2][(c >> 32) & 0xFF] ^ s.t[3][(c >> 48) & 0xFF];
    b += s.t[3][(c >> 8) & 0xFF] ^ s.t[2][(c >> 24) & 0xFF] ^ s.t[1][(c >> 40) & 0xFF] ^ s.t[0][(c >> 56) & 0xFF];
    b *= mul;
}

// The roles of a, b and c turn with each round. Eight rounds end two places on, so compressWith
// starts its second pass with c, a, b and its third with b, c, a, and the turning runs unbroken
// through all 24 rounds.
inline void pass(const SBoxes &s, uint64_t &a, uint64_t &b, uint64_t &c, const uint64_t x[8], uint64_t mul)
{
    round(s, a, b, c, x[0], mul);
    round(s, b, c, a, x[1], mul);
    round(s, c, a, b, x[2], mul);
    round(s, a, b, c, x[3], mul);
    round(s, b, c, a, x[4], mul);
    round(s, c, a, b, x[5], mul);
    round(s, a, b, c, x[6], mul);
    round(s, b, c, a, x[7], mul);
}

// Works in place, and the order of the lines matters: most read words that the lines before have
// just changed.
inline void keySchedule(uint64_t x[8])
{
    x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5ULL;
    x[1] ^= x[0];
    x[2] += x[1];
    x[3] -= x[2] ^ ((~x[1]) << 19);
    x[4] ^= x[3];
    x[5] += x[4];
    x[6] -= x[5] ^ ((~x[4]) >> 23);
    x[7] ^= x[6];
    x[0] += x[7];
    x[1] -= x[0] ^ ((~x[7]) << 19);
    x[2] ^= x[1];
    x[3] += x[2];
    x[4] -= x[3] ^ ((~x[2]) >> 23);
    x[5] ^= x[4];
    x[6] += x[5];
    x[7] -= x[6] ^ 0x0123456789ABCDEFULL;
}

void compressWith(const SBoxes &s, uint64_t state[3], const uint8_t block[64])
{
    uint64_t x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = loadLittle64(block + 8 * i);
    uint64_t a = state[0], b = state[1], c = state[2];
    pass(s, a, b, c, x, 5);
    keySchedule(x);
    pass(s, c, a, b, x, 7);
    keySchedule(x);
    pass(s, b, c, a, x, 9);
    // Mixes the old state back in by a different operation for each word; without this the passes
    // could be run backwards from the result.
    state[0] = a ^ state[0];
    state[1] = b - state[1];
    state[2] = c + state[2];
}

// The published S-boxes are the output of this generator: identity columns
// shuffled by byte swaps steered by Tiger's own compression of the title
// string, over five passes.  Generating them spares 1024 literal constants;
// the test values pin the result.
SBoxes::SBoxes()
{
    for (int box = 0; box < 4; ++box)
        for (int i = 0; i < 256; ++i) {
            // Each of the eight bytes is i at first: entry 3 is 0x0303030303030303. The swaps
            // below stay within a column, so every column remains a permutation of 0 to 255.
            uint64_t v = 0;
            for (int col = 0; col < 8; ++col)
                v |= static_cast<uint64_t>(i) << (8 * col);
            t[box][i] = v;
        }
    static const char kTitle[] = "Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham";
    static_assert(sizeof(kTitle) == 65, "the generator's string is one block");
    uint8_t block[64];
    std::memcpy(block, kTitle, 64);
    uint64_t state[3] = {kInitA, kInitB, kInitC};
    // Starts at the last word so that the first increment reaches 3 and compresses before any
    // state word is used.
    int abc = 2;
    auto byteOf = [](uint64_t v, int col) { return static_cast<uint8_t>(v >> (8 * col)); };
    auto setByte = [](uint64_t &v, int col, uint8_t b) {
        v = (v & ~(0xFFULL << (8 * col))) | (static_cast<uint64_t>(b) << (8 * col));
    };
    for (int cnt = 0; cnt < 5; ++cnt)
        for (int i = 0; i < 256; ++i)
            for (int box = 0; box < 4; ++box) {
                if (++abc == 3) {
                    abc = 0;
                    // Reads the tables in their half-shuffled form, so the order of the loops is
                    // part of the result. It must use *this: sboxes() is still initialising its
                    // static object here. Each state word steers one entry, so the 5120 entry
                    // visits take 1707 compressions.
                    compressWith(*this, state, block);
                }
                for (int col = 0; col < 8; ++col) {
                    // j may equal i; the byte is then swapped with itself.
                    const int j = byteOf(state[abc], col);
                    const uint8_t tmp = byteOf(t[box][i], col);
                    setByte(t[box][i], col, byteOf(t[box][j], col));
                    setByte(t[box][j], col, tmp);
                }
            }
}

const SBoxes &sboxes()
{
    // Built by the first call, once even if several threads arrive together, and constant
    // afterwards.
    static const SBoxes boxes;
    return boxes;
}

void compress(TIGER_CONTEXT *context, const uint8_t block[64])
{
    uint64_t state[3] = {context->a, context->b, context->c};
    compressWith(sboxes(), state, block);
    context->a = state[0];
    context->b = state[1];
    context->c = state[2];
    ++context->blocks;
}

} // namespace

void tiger_init(TIGER_CONTEXT *context)
{
    context->a = kInitA;
    context->b = kInitB;
    context->c = kInitC;
    context->buffered = 0;
    context->blocks = 0;
    // Makes the first init pay for the tables rather than the first block.
    sboxes();
}

void tiger_update(TIGER_CONTEXT *context, const uint8_t *bytes, size_t length)
{
    if (length == 0)
        return;
    if (context->buffered == 64) {
        compress(context, context->buffer);
        context->buffered = 0;
    }
    if (context->buffered) {
        const size_t take = length < 64 - context->buffered ? length : 64 - context->buffered;
        std::memcpy(context->buffer + context->buffered, bytes, take);
        context->buffered += static_cast<uint32_t>(take);
        bytes += take;
        length -= take;
        if (context->buffered < 64)
            return;
        compress(context, context->buffer);
        context->buffered = 0;
    }
    while (length >= 64) {
        compress(context, bytes);
        bytes += 64;
        length -= 64;
    }
    std::memcpy(context->buffer, bytes, length);
    context->buffered = static_cast<uint32_t>(length);
}

void tiger_final(uint8_t output[24], TIGER_CONTEXT *context)
{
    // Makes room for the padding byte, which would otherwise land past the end of the buffer.
    if (context->buffered == 64) {
        compress(context, context->buffer);
        context->buffered = 0;
    }
    // Taken before padding, because compress() counts padding blocks too. Two blocks and 10
    // buffered bytes give (128 + 10) * 8 = 1104 bits.
    const uint64_t bits = (context->blocks * 64 + context->buffered) * 8;
    uint32_t n = context->buffered;
    context->buffer[n++] = 0x01;
    // The length needs the last 8 bytes, so 56 or more buffered bytes push it into a further
    // block.
    if (n > 56) {
        std::memset(context->buffer + n, 0, 64 - n);
        compress(context, context->buffer);
        n = 0;
    }
    std::memset(context->buffer + n, 0, 56 - n);
    storeLittle64(context->buffer + 56, bits);
    compress(context, context->buffer);
    storeLittle64(output, context->a);
    storeLittle64(output + 8, context->b);
    storeLittle64(output + 16, context->c);
    context->buffered = 0;
}
