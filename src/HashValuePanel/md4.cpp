/*
 * Computes MD4 over input that arrives in pieces. md4_init sets the chaining words, md4_update
 * feeds full 64-byte blocks to compress() and keeps the rest in the buffer, and md4_final pads,
 * appends the length and writes the digest. Between calls the buffer holds at most 63 bytes.
 */
#include "HashValuePanel/md4.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

void compress(uint32_t h[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | (uint32_t(block[4 * i + 1]) << 8) | (uint32_t(block[4 * i + 2]) << 16) |
               (uint32_t(block[4 * i + 3]) << 24);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto hh = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static const int kShift1[4] = {3, 7, 11, 19}, kShift2[4] = {3, 5, 9, 13}, kShift3[4] = {3, 9, 11, 15};
    static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    // Instead of moving four values after each step, the index into v turns: steps 0, 1, 2, 3
    // write a, d, c, b, and the other three are read in the order that follows the target.
    uint32_t *v[4] = {&a, &b, &c, &d};
    for (int i = 0; i < 16; ++i) {
        uint32_t &t = *v[(16 - i) % 4];
        t = rotl(t + f(*v[(17 - i) % 4], *v[(18 - i) % 4], *v[(19 - i) % 4]) + x[i], kShift1[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t &t = *v[(16 - i) % 4];
        // Reads the words by columns of a 4 by 4 square: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
        const int k = (i % 4) * 4 + i / 4;
        t = rotl(t + g(*v[(17 - i) % 4], *v[(18 - i) % 4], *v[(19 - i) % 4]) + x[k] + 0x5A827999, kShift2[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t &t = *v[(16 - i) % 4];
        t = rotl(t + hh(*v[(17 - i) % 4], *v[(18 - i) % 4], *v[(19 - i) % 4]) + x[kOrder3[i]] + 0x6ED9EBA1,
                 kShift3[i % 4]);
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

} // namespace

void md4_init(MD4_STATE *state)
{
    state->h[0] = 0x67452301;
    state->h[1] = 0xEFCDAB89;
    state->h[2] = 0x98BADCFE;
    state->h[3] = 0x10325476;
    state->buffered = 0;
    state->length = 0;
}

void md4_update(MD4_STATE *state, const uint8_t *bytes, size_t length)
{
    if (length == 0)
        return; // bytes may be null
    state->length += length;
    if (state->buffered) {
        // Fills up a block begun earlier; it has to go through compress() before later bytes, or
        // the order of the message is lost.
        const size_t take = length < 64 - state->buffered ? length : 64 - state->buffered;
        std::memcpy(state->buffer + state->buffered, bytes, take);
        state->buffered += static_cast<uint32_t>(take);
        bytes += take;
        length -= take;
        if (state->buffered < 64)
            return;
        compress(state->h, state->buffer);
        state->buffered = 0;
    }
    // Whole blocks are read straight from the input, without a copy.
    for (; length >= 64; bytes += 64, length -= 64)
        compress(state->h, bytes);
    std::memcpy(state->buffer, bytes, length);
    state->buffered = static_cast<uint32_t>(length);
}

void md4_final(uint8_t output[16], MD4_STATE *state)
{
    const uint64_t bits = state->length * 8;
    uint32_t n = state->buffered;
    state->buffer[n++] = 0x80;
    // The length takes the last 8 bytes. With 55 bytes buffered n is 56 and it still fits; with 56
    // n is 57, so this block is filled with zeros and the length goes into another.
    if (n > 56) {
        std::memset(state->buffer + n, 0, 64 - n);
        compress(state->h, state->buffer);
        n = 0;
    }
    std::memset(state->buffer + n, 0, 56 - n);
    for (int i = 0; i < 8; ++i)
        state->buffer[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(state->h, state->buffer);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            output[4 * i + k] = static_cast<uint8_t>(state->h[i] >> (8 * k));
    // The chaining words and length stay as they are, so md4_init must come before another
    // message.
    state->buffered = 0;
}
