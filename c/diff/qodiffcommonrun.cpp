/*
 * Looks for a stretch of seven equal bytes in two buffers and tells where it starts in each. find
 * first stores four-byte strings from the sampled side in an ordered array and marks their hashes
 * in a bit filter, then tests the positions of the probed side against that filter. A set bit only
 * nominates a position; runAt confirms it by finding the exact string in the array and widening
 * the match both ways. Array and filter are state of the object that each find rewrites, so one
 * object serves calls one after another, not at the same time.
 */
#include "qodiffcommonrun.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

uint32_t load(const uint8_t *p)
{
    uint32_t v;
    // Copying through memcpy allows any alignment of p, which the probes need because they step
    // one byte at a time.
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr uint32_t kHash = 0x9E3779B1u;

// Keeps the top bits of the 32-bit product. With 18 bits the result stays below 262144, so result
// >> 5 stays within the 8192 words of the filter.
template <unsigned bits> uint32_t filterBit(uint32_t gram) { return (gram * kHash) >> (32 - bits); }

#if defined(__x86_64__)
bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// Bit k: the filter has the bit of the string at p + k, for k from 0 to 7;
// reads p[0, 16).
template <unsigned bits>
__attribute__((target("avx2"))) inline uint32_t eightProbes(const uint8_t *p, const uint32_t *filter)
{
    // The eight overlapping strings of bytes 0 .. 10, four in each half.
    const __m256i strings = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, //
                                             4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
    // Both halves get the same 16 bytes because the byte shuffle picks only within its own half.
    const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    const __m256i grams = _mm256_shuffle_epi8(bytes, strings);
    // Must give the same hash as filterBit, or the wide probes would miss strings that find has
    // marked.
    const __m256i hash =
        _mm256_srli_epi32(_mm256_mullo_epi32(grams, _mm256_set1_epi32(static_cast<int>(kHash))), 32 - bits);
    const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int *>(filter), _mm256_srli_epi32(hash, 5), 4);
    // Moves the wanted bit down to bit 0 and then up to the sign bit, the one that movemask
    // collects from each lane.
    const __m256i set = _mm256_slli_epi32(_mm256_srlv_epi32(words, _mm256_and_si256(hash, _mm256_set1_epi32(31))), 31);
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(set)));
}

// Bit k: the filter has the bit of the string at p + k, for k from 0 to 31;
// reads p[0, 40).
template <unsigned bits>
__attribute__((target("avx2"))) uint32_t thirtyTwoProbes(const uint8_t *p, const uint32_t *filter)
{
    return eightProbes<bits>(p, filter) | eightProbes<bits>(p + 8, filter) << 8 |
           eightProbes<bits>(p + 16, filter) << 16 | eightProbes<bits>(p + 24, filter) << 24;
}
#endif

} // namespace

DiffCommonRunSearch::DiffCommonRunSearch(bool wideVectors) : wide_(false)
{
#if defined(__x86_64__)
    wide_ = wideVectors && haveAvx2();
#else
    (void)wideVectors;
#endif
}

size_t DiffCommonRunSearch::firstIndexOf(uint32_t gram) const
{
    size_t m = 0;
#if defined(__x86_64__)
    const __m128i wanted = _mm_set1_epi32(static_cast<int>(gram));
    // The lowest set bit of the comparison is the lowest index, so the first of several equal
    // strings wins. Entries from count_ on may be left from an earlier call and are not compared.
    for (; m + 4 <= count_; m += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(grams_ + m));
        const int equal = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, wanted)));
        if (equal)
            return m + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(equal)));
    }
#endif
    while (m < count_ && grams_[m] != gram)
        ++m;
    return m;
}

bool DiffCommonRunSearch::runAt(const uint8_t *sampled, uint64_t sampledCount, const uint8_t *probed,
                                uint64_t probedCount, uint64_t i, uint64_t *inSampled, uint64_t *inProbed) const
{
    // Different strings can share a filter bit, so a nominated position may still have no equal
    // string here.
    const size_t m = firstIndexOf(load(probed + i));
    if (m == count_)
        return false;
    // The run through this string, at most DIFF_COMMON_RUN long.
    const uint64_t j = m * DIFF_COMMON_RUN_STEP;
    // Example: the sides share sampled bytes 5 to 11 and probed bytes 10 to 16. The string sampled
    // at j = 8 meets i = 13, back grows to 3, ahead stays 4, and the starts are 5 and 10.
    uint64_t back = 0, ahead = DIFF_COMMON_RUN_GRAM;
    while (back < DIFF_COMMON_RUN - DIFF_COMMON_RUN_GRAM && back < i && back < j &&
           probed[i - back - 1] == sampled[j - back - 1])
        back++;
    while (back + ahead < DIFF_COMMON_RUN && i + ahead < probedCount && j + ahead < sampledCount &&
           probed[i + ahead] == sampled[j + ahead])
        ahead++;
    if (back + ahead < DIFF_COMMON_RUN)
        return false;
    *inSampled = j - back;
    *inProbed = i - back;
    return true;
}

bool DiffCommonRunSearch::find(const uint8_t *sampled, uint64_t sampledCount, const uint8_t *probed,
                               uint64_t probedCount, uint64_t *inSampled, uint64_t *inProbed)
{
    // The filter holds only the last call's bits: their words go back to zero.
    for (size_t m = 0; m < count_; ++m)
        filter_[filterBit<kFilterBits>(grams_[m]) >> 5] = 0;
    // Only now, since the loop above needs the old count to know which filter words to clear.
    count_ = 0;
    const uint64_t sampledEnd = sampledCount < DIFF_COMMON_RUN_SAMPLED ? sampledCount : DIFF_COMMON_RUN_SAMPLED;
    for (uint64_t j = 0; j + DIFF_COMMON_RUN_GRAM <= sampledEnd; j += DIFF_COMMON_RUN_STEP) {
        const uint32_t gram = load(sampled + j);
        // Duplicates are stored too, so that index m keeps meaning sampled position 4 * m. The
        // last start is at most 2044, which makes 512 strings and just fills the array.
        grams_[count_++] = gram;
        const uint32_t bit = filterBit<kFilterBits>(gram);
        filter_[bit >> 5] |= uint32_t(1) << (bit & 31);
    }
    // The probes whose bit is set, in order: 32 at a time with wide
    // vectors, the rest one by one.
    uint64_t i = 0;
#if defined(__x86_64__)
    if (wide_) {
        // Each round tests 32 positions but reads 40 bytes. With 100 probed bytes it runs at 0 and
        // 32, and the plain loop takes over at 64. Set bits are taken lowest first, so the answer
        // is the same as the plain loop would give.
        for (; i + 40 <= probedCount; i += 32)
            for (uint32_t set = thirtyTwoProbes<kFilterBits>(probed + i, filter_); set; set &= set - 1)
                if (runAt(sampled, sampledCount, probed, probedCount, i + __builtin_ctz(set), inSampled, inProbed))
                    return true;
    }
#endif
    for (; i + DIFF_COMMON_RUN_GRAM <= probedCount; i++) {
        const uint32_t bit = filterBit<kFilterBits>(load(probed + i));
        if ((filter_[bit >> 5] >> (bit & 31)) & 1)
            if (runAt(sampled, sampledCount, probed, probedCount, i, inSampled, inProbed))
                return true;
    }
    return false;
}
