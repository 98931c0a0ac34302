#include "HashValuePanel/HashValueSum16Bit.h"

void HashValueSum16Bit::init()
{
    clearError();
    m_sum = 0;
}

void HashValueSum16Bit::update(const uint8_t *bytes, size_t length)
{
    // 32-bit partial sums vectorise; 2^24 bytes of 0xFF still fit.
    while (length) {
        const size_t part = length < (size_t(1) << 24) ? length : (size_t(1) << 24);
        uint32_t sum = 0;
        for (size_t i = 0; i < part; ++i)
            sum += bytes[i];
        m_sum = static_cast<uint16_t>(m_sum + sum);
        bytes += part;
        length -= part;
    }
}

void HashValueSum16Bit::finish() { setValue(hexNumber(m_sum, 4)); }
