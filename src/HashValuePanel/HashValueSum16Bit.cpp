/*
 * Adds the bytes up modulo 65536, so the result does not depend on how the input is split across
 * update() calls.
 */
#include "HashValuePanel/HashValueSum16Bit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void HashValueSum16Bit::init()
{
    clearError();
    m_sum = 0;
}

void HashValueSum16Bit::update(const uint8_t *bytes, size_t length)
{
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // psadbw adds eight bytes at a time into 64-bit lanes.
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(v, zero));
    }
    sum = static_cast<uint64_t>(_mm_cvtsi128_si64(lanes)) +
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
#endif
    // Takes the last 0 to 15 bytes, or all of them without SSE2.
    for (; i < length; ++i)
        sum += bytes[i];
    // Cutting to 16 bits once gives the same as wrapping at each byte: 0xFFFF plus 2 becomes
    // 0x0001.
    m_sum = static_cast<uint16_t>(m_sum + sum);
}

void HashValueSum16Bit::finish() { setValue(hexNumber(m_sum, 4)); }
