#include "arraybits.h"

#include <cstring>

RC ArrayCopyBitShifted(uint8_t *target, uint64_t m, const uint8_t *source, uint64_t n, unsigned shift, int direction)
{
    if ((!target && m) || (!source && n) || shift > 7)
        return FAIL(RC_INVALID_PARAMETER);
    if (shift == 0) {
        if (n > m)
            return FAIL(RC_BUFFER_TOO_SMALL);
        if (n)
            std::memcpy(target, source, n);
        return 0;
    }
    if (n == 0 || m == 0)
        return 0;
    const unsigned back = 8 - shift;
    if (direction == ARRAY_SHIFT_RIGHT) {
        // The target holds n bytes, or one more for the bits pushed out.
        if (m < n)
            return FAIL(RC_BUFFER_TOO_SMALL);
        target[0] = static_cast<uint8_t>(source[0] >> shift);
        for (uint64_t i = 1; i < n; ++i)
            target[i] = static_cast<uint8_t>((source[i - 1] << back) | (source[i] >> shift));
        if (n < m)
            target[n] = static_cast<uint8_t>(source[n - 1] << back);
        return 0;
    }
    // Shifting left: the target holds n bytes, or one fewer when the last
    // source byte only feeds the bits of the one before.
    if (m > n || m + 1 < n)
        return FAIL(RC_BUFFER_TOO_SMALL);
    target[0] = static_cast<uint8_t>(source[0] << shift);
    for (uint64_t i = 1; i < m; ++i) {
        target[i - 1] = static_cast<uint8_t>(target[i - 1] | (source[i] >> back));
        target[i] = static_cast<uint8_t>(source[i] << shift);
    }
    if (m < n)
        target[m - 1] = static_cast<uint8_t>(target[m - 1] | (source[m] >> back));
    return 0;
}

RC ArrayWriteBits(uint8_t *target, uint64_t n, const uint8_t *source, uint64_t sourceLength, unsigned firstBit,
                  uint64_t bitCount)
{
    if (!target || !source || firstBit > 7)
        return FAIL(RC_INVALID_PARAMETER);
    if (bitCount == 0)
        return 0;
    // The field must fit the target exactly and the source must hold it.
    if (bitCount > UINT64_MAX - 7 - firstBit || (firstBit + bitCount + 7) / 8 != n || sourceLength < (bitCount + 7) / 8)
        return FAIL(RC_INVALID_PARAMETER);
    const unsigned end = static_cast<unsigned>((firstBit + bitCount) % 8);
    const unsigned shift = (8 - end) % 8;
    // Byte j counted from the end: the source as one right-aligned number,
    // shifted left so that its last bit lands on the field's last bit.
    auto fromEnd = [&](uint64_t j) -> unsigned { return j < sourceLength ? source[sourceLength - 1 - j] : 0u; };
    for (uint64_t j = 0; j < n; ++j) {
        unsigned value = (fromEnd(j) << shift) & 0xFF;
        if (shift && j > 0)
            value |= fromEnd(j - 1) >> (8 - shift);
        const uint64_t k = n - 1 - j;
        unsigned mask = 0xFF;
        if (k == 0)
            mask &= 0xFFu >> firstBit;
        if (k == n - 1)
            mask &= (0xFFu << shift) & 0xFF;
        target[k] = static_cast<uint8_t>((target[k] & ~mask) | (value & mask));
    }
    return 0;
}
