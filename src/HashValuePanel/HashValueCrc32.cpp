/*
 * Runs CRC-32 block by block through zlib, whose null-buffer call gives the starting value 0.
 */
#include "HashValuePanel/HashValueCrc32.h"

#include <zlib.h>

void HashValueCrc32::init()
{
    clearError();
    m_value = crc32_z(0, nullptr, 0);
}

void HashValueCrc32::update(const uint8_t *bytes, size_t length) { m_value = crc32_z(m_value, bytes, length); }

void HashValueCrc32::finish() { setValue(hexNumber(m_value, 8)); }
