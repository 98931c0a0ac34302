#include "HashValuePanel/sha0.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

void compress(uint32_t h[5], const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) | (uint32_t(block[4 * i + 2]) << 8) |
               uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16]; // SHA-1 rotates this by one
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // Five steps per turn with the roles rotated, so nothing is moved.
#define SHA0_STEP(a, b, c, d, e, f, k, word)                                                                           \
    e += rotl(a, 5) + (f) + (k) + (word);                                                                              \
    b = rotl(b, 30);
#define SHA0_FIVE(f, k, i)                                                                                             \
    SHA0_STEP(a, b, c, d, e, f(b, c, d), k, w[(i)])                                                                    \
    SHA0_STEP(e, a, b, c, d, f(a, b, c), k, w[(i) + 1])                                                                \
    SHA0_STEP(d, e, a, b, c, f(e, a, b), k, w[(i) + 2])                                                                \
    SHA0_STEP(c, d, e, a, b, f(d, e, a), k, w[(i) + 3])                                                                \
    SHA0_STEP(b, c, d, e, a, f(c, d, e), k, w[(i) + 4])
#define SHA0_CH(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define SHA0_PARITY(x, y, z) ((x) ^ (y) ^ (z))
#define SHA0_MAJ(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
    for (int i = 0; i < 20; i += 5) {
        SHA0_FIVE(SHA0_CH, 0x5A827999u, i)
    }
    for (int i = 20; i < 40; i += 5) {
        SHA0_FIVE(SHA0_PARITY, 0x6ED9EBA1u, i)
    }
    for (int i = 40; i < 60; i += 5) {
        SHA0_FIVE(SHA0_MAJ, 0x8F1BBCDCu, i)
    }
    for (int i = 60; i < 80; i += 5) {
        SHA0_FIVE(SHA0_PARITY, 0xCA62C1D6u, i)
    }
#undef SHA0_STEP
#undef SHA0_FIVE
#undef SHA0_CH
#undef SHA0_PARITY
#undef SHA0_MAJ
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

void sha0_init(SHA0_CONTEXT *context)
{
    static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::memcpy(context->h, kInit, sizeof kInit);
    context->buffered = 0;
    context->length = 0;
}

void sha0_update(SHA0_CONTEXT *context, const uint8_t *bytes, size_t length)
{
    if (length == 0)
        return; // bytes may be null
    context->length += length;
    if (context->buffered) {
        const size_t take = length < 64 - context->buffered ? length : 64 - context->buffered;
        std::memcpy(context->buffer + context->buffered, bytes, take);
        context->buffered += static_cast<uint32_t>(take);
        bytes += take;
        length -= take;
        if (context->buffered < 64)
            return;
        compress(context->h, context->buffer);
        context->buffered = 0;
    }
    for (; length >= 64; bytes += 64, length -= 64)
        compress(context->h, bytes);
    std::memcpy(context->buffer, bytes, length);
    context->buffered = static_cast<uint32_t>(length);
}

void sha0_final(uint8_t output[20], SHA0_CONTEXT *context)
{
    const uint64_t bits = context->length * 8;
    uint32_t n = context->buffered;
    context->buffer[n++] = 0x80;
    if (n > 56) {
        std::memset(context->buffer + n, 0, 64 - n);
        compress(context->h, context->buffer);
        n = 0;
    }
    std::memset(context->buffer + n, 0, 56 - n);
    for (int i = 0; i < 8; ++i)
        context->buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress(context->h, context->buffer);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            output[4 * i + k] = static_cast<uint8_t>(context->h[i] >> (24 - 8 * k));
    context->buffered = 0;
}
