/*
 * Computes SHA-0 over input that arrives in pieces, with one of two block functions that give the
 * same result. sha0_init picks the function and stores it in the context, so it must run before
 * anything else. sha0_update passes whole blocks to it and buffers what is left, at most 63 bytes;
 * sha0_final pads, adds the length and writes the digest. Plain code runs the steps one by one,
 * the x86 version four at a time.
 */
#include "HashValuePanel/sha0.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <cpuid.h>
#endif

namespace {

inline uint32_t rotl(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

void compressBlock(uint32_t h[5], const uint8_t block[64])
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
// Each step changes two variables, the one in the role of e and the one in the role of b. The next
// step names them one place on, and after five steps each name has its first role again, which is
// why the loops advance by 5 and can share one body.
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

// Has the signature of compressExtensions, so that either fits the context's pointer. A count of 0
// leaves h alone, which sha0_update relies on for short input.
void compressPlain(uint32_t h[5], const uint8_t *blocks, size_t count)
{
    for (; count > 0; --count, blocks += 64)
        compressBlock(h, blocks);
}

#if defined(__x86_64__)
// The schedule four words at a time, each vector holding W[t .. t + 3] with
// W[t] in its highest lane, as the SHA extensions take them: W[t] = W[t - 3]
// ^ W[t - 8] ^ W[t - 14] ^ W[t - 16].  sha1msg1 gives the two oldest terms;
// sha1msg2 would add the newest and rotate as SHA-1 does, so SHA-0 adds it
// with plain xors (the last word needs the first of the same four).
__attribute__((target("sha,sse4.1"))) inline __m128i nextWords(__m128i w0, __m128i w4, __m128i w8, __m128i w12)
{
    // With t = 16 the arguments hold W[0..3], W[4..7], W[8..11] and W[12..15]; this line joins the
    // terms t - 16, t - 14 and t - 8 of all four words.
    const __m128i older = _mm_xor_si128(_mm_sha1msg1_epu32(w0, w4), w8);
    // Moving w12 up one lane lines up W[13], W[14], W[15] with words 16, 17, 18 and leaves a zero
    // for word 19.
    const __m128i words = _mm_xor_si128(older, _mm_slli_si128(w12, 4));
    // Word 19 still lacks W[16], which has just been finished in the highest lane; it is brought
    // down to the lowest and added there.
    return _mm_xor_si128(words, _mm_srli_si128(words, 12));
}

// Rounds 4 * from to 4 * to - 1, which all use round function f.
template <int f> __attribute__((target("sha,sse4.1"))) inline void rounds(__m128i &abcd, __m128i &before,
                                                                          const __m128i *w, int from, int to)
{
    for (int g = from; g < to; ++g) {
        // Four rounds on, the value that was a has become e, rotated by 30. sha1nexte does that
        // rotation on the highest lane of `before` and adds the message words, so `before` must be
        // the state from ahead of the previous four rounds.
        const __m128i e = _mm_sha1nexte_epu32(before, w[g]);
        before = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);
    }
}

__attribute__((target("sha,sse4.1"))) void compressExtensions(uint32_t h[5], const uint8_t *blocks, size_t count)
{
    // Reverses all 16 bytes: each word is read big-endian and the first one lands in the highest
    // lane.
    const __m128i bigEndian = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1B reverses the four lanes, putting h[0] in the highest, where the SHA instructions expect
    // a.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; count > 0; --count, blocks += 64) {
        __m128i w[20];
        for (int g = 0; g < 4; ++g)
            w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * g)), bigEndian);
        for (int g = 4; g < 20; ++g)
            w[g] = nextWords(w[g - 4], w[g - 3], w[g - 2], w[g - 1]);
        const __m128i abcdBefore = abcd, eBefore = e;
        __m128i before = abcd;
        // The first four rounds take e from the chaining value as it is, so it is added plainly;
        // sha1nexte would rotate it.
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, w[0]), 0);
        // Group g covers rounds 4g to 4g + 3, so groups 1 to 4 finish rounds 4 to 19 and each
        // later call covers twenty more.
        rounds<0>(abcd, before, w, 1, 5);
        rounds<1>(abcd, before, w, 5, 10);
        rounds<2>(abcd, before, w, 10, 15);
        rounds<3>(abcd, before, w, 15, 20);
        // The last e is again an earlier a rotated by 30; the same instruction adds the old e,
        // whose lower lanes are zero.
        e = _mm_sha1nexte_epu32(before, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}
#endif

} // namespace

bool sha0_has_extensions()
{
#if defined(__x86_64__)
    // Asked of cpuid itself: clang's __builtin_cpu_supports knows no "sha".
    static const bool has = [] {
        // compressExtensions is built for both SSE4.1 and SHA, so both bits are needed: the first
        // from leaf 1, the second from leaf 7. The answer is worked out once and kept.
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1))
            return false;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
            return false;
        return (b & bit_SHA) != 0;
    }();
    return has;
#else
    return false;
#endif
}

void sha0_init(SHA0_CONTEXT *context, Sha0Blocks blocks)
{
    static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::memcpy(context->h, kInit, sizeof kInit);
    context->buffered = 0;
    context->length = 0;
    // The plain function is the fallback for other processors and for Sha0Blocks::Plain.
    context->compress = compressPlain;
#if defined(__x86_64__)
    if (blocks == Sha0Blocks::Best && sha0_has_extensions())
        context->compress = compressExtensions;
#else
    (void)blocks;
#endif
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
        context->compress(context->h, context->buffer, 1);
        context->buffered = 0;
    }
    // For 150 bytes and an empty buffer this compresses 2 blocks in one call and leaves 22 bytes
    // to buffer.
    context->compress(context->h, bytes, length / 64);
    bytes += length / 64 * 64;
    length %= 64;
    std::memcpy(context->buffer, bytes, length);
    context->buffered = static_cast<uint32_t>(length);
}

void sha0_final(uint8_t output[20], SHA0_CONTEXT *context)
{
    const uint64_t bits = context->length * 8;
    uint32_t n = context->buffered;
    context->buffer[n++] = 0x80;
    // Bytes 56 to 63 belong to the length. 55 buffered bytes leave just enough room for the 0x80;
    // from 56 on an extra block is needed.
    if (n > 56) {
        std::memset(context->buffer + n, 0, 64 - n);
        context->compress(context->h, context->buffer, 1);
        n = 0;
    }
    std::memset(context->buffer + n, 0, 56 - n);
    // Most significant byte first, as the message words are read; the digest words below follow
    // the same order.
    for (int i = 0; i < 8; ++i)
        context->buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    context->compress(context->h, context->buffer, 1);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            output[4 * i + k] = static_cast<uint8_t>(context->h[i] >> (24 - 8 * k));
    // Neither h nor length is reset here, so a new message needs sha0_init.
    context->buffered = 0;
}
