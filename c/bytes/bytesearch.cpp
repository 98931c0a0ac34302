// Finding a byte pattern: 32 places at a time, the places where two chosen
// bytes of the pattern both match are checked in full.  In binary data such
// places are rare, so the search runs at the speed of memory; where they are
// not (long runs of a few byte values), glibc's memmem, linear in every case,
// takes over.
#include "bytesearch.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr size_t kNone = SIZE_MAX;

// Sifting gives up once more than kAllowance plus one in kShare of the places
// passed needed a full check.
constexpr size_t kAllowance = 32;
constexpr size_t kShare = 64;

// Bytes that fill whole stretches of files (padding, blanks): poor sieves.
bool common(uint8_t byte) { return byte == 0x00 || byte == 0xFF || byte == 0x20; }

struct Sieve {
    const uint8_t *data;
    const uint8_t *pattern;
    size_t length;
    size_t checks = 0;

    // The first place of base + (the bits of mask) where the pattern begins,
    // or kNone; *stop: where sifting gave up, the places before it checked.
    size_t check(uint64_t mask, size_t base, size_t *stop)
    {
        while (mask) {
            const size_t at = base + static_cast<size_t>(__builtin_ctzll(mask));
            if (std::memcmp(data + at, pattern, length) == 0)
                return at;
            mask &= mask - 1;
            if (++checks > kAllowance + at / kShare) {
                *stop = at + 1;
                return kNone;
            }
        }
        return kNone;
    }
};

#if defined(__x86_64__)
bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// Bit k: place at + k has both sifting bytes.
__attribute__((target("avx2"))) inline uint32_t sift(const uint8_t *at, size_t first, size_t second, __m256i a,
                                                     __m256i b)
{
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + first));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + second));
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, b))));
}

// The first place in [0, starts) where the pattern begins, or kNone; *stop
// stays kNone when every place was looked at.
__attribute__((target("avx2"))) size_t siftAvx2(Sieve &sieve, size_t starts, size_t first, size_t second, size_t *stop)
{
    const uint8_t *data = sieve.data;
    const __m256i a = _mm256_set1_epi8(static_cast<char>(sieve.pattern[first]));
    const __m256i b = _mm256_set1_epi8(static_cast<char>(sieve.pattern[second]));
    size_t i = 0;
    for (; i + 64 <= starts; i += 64) {
        const uint64_t mask =
            sift(data + i, first, second, a, b) | static_cast<uint64_t>(sift(data + i + 32, first, second, a, b)) << 32;
        if (mask) {
            const size_t at = sieve.check(mask, i, stop);
            if (at != kNone || *stop != kNone)
                return at;
        }
    }
    for (; i + 32 <= starts; i += 32) {
        const size_t at = sieve.check(sift(data + i, first, second, a, b), i, stop);
        if (at != kNone || *stop != kNone)
            return at;
    }
    if (i < starts) {
        if (starts >= 32) {
            // The last 32 places, without those already looked at.
            const size_t base = starts - 32;
            return sieve.check(sift(data + base, first, second, a, b) & (~0u << (i - base)), base, stop);
        }
        *stop = i;
    }
    return kNone;
}
#endif

} // namespace

BytePatternSearch::BytePatternSearch(const uint8_t *pattern, size_t length) : pattern_(pattern), length_(length)
{
    if (length < 2)
        return;
    // The last uncommon byte, and the first uncommon byte that differs from
    // it: a run of one value then never passes the sieve.
    second_ = length - 1;
    for (size_t k = length; k-- > 0;)
        if (!common(pattern[k])) {
            second_ = k;
            break;
        }
    first_ = second_ == 0 ? 1 : 0;
    int best = -1;
    for (size_t k = 0; k < length; ++k) {
        if (k == second_)
            continue;
        const int score = (pattern[k] != pattern[second_] ? 2 : 0) + (common(pattern[k]) ? 0 : 1);
        if (score > best) {
            best = score;
            first_ = k;
        }
    }
#if defined(__x86_64__)
    wide_ = haveAvx2();
#endif
}

const uint8_t *BytePatternSearch::find(const uint8_t *data, size_t size) const
{
    const size_t m = length_;
    if (m == 0)
        return data;
    if (size < m)
        return nullptr;
    if (m == 1)
        return static_cast<const uint8_t *>(std::memchr(data, pattern_[0], size));
    size_t from = 0;
#if defined(__x86_64__)
    if (wide_) {
        Sieve sieve{data, pattern_, m};
        size_t stop = kNone;
        const size_t at = siftAvx2(sieve, size - m + 1, first_, second_, &stop);
        if (at != kNone)
            return data + at;
        if (stop == kNone)
            return nullptr;
        from = stop;
    }
#endif
    return static_cast<const uint8_t *>(memmem(data + from, size - from, pattern_, m));
}
