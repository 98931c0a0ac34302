/*
 * Spreads consecutive bytes over four tables and lets finish add them up into the published
 * counts. A count must begin with init, because the tables have no initial value; update may then
 * be called repeatedly.
 */
#include "HistogramPanel/ByteHistogram.h"

#include <cstring>

void ByteHistogram::init()
{
    std::memset(m_lanes, 0, sizeof m_lanes);
    m_counts.fill(0);
    m_total = 0;
}

void ByteHistogram::update(const uint8_t *bytes, size_t length)
{
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        ++m_lanes[0][bytes[i]];
        ++m_lanes[1][bytes[i + 1]];
        ++m_lanes[2][bytes[i + 2]];
        ++m_lanes[3][bytes[i + 3]];
    }
    for (; i < length; ++i)
        ++m_lanes[0][bytes[i]];
    m_total += length;
}

void ByteHistogram::finish()
{
    for (int v = 0; v < 256; ++v)
        m_counts[static_cast<size_t>(v)] = m_lanes[0][v] + m_lanes[1][v] + m_lanes[2][v] + m_lanes[3][v];
}
