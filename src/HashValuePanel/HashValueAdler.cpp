/*
 * Runs Adler-32 block by block through zlib, whose null-buffer call gives the starting value 1.
 */
#include "HashValuePanel/HashValueAdler.h"

#include <zlib.h>

void HashValueAdler::init()
{
    clearError();
    m_value = adler32_z(0, nullptr, 0);
}

void HashValueAdler::update(const uint8_t *bytes, size_t length) { m_value = adler32_z(m_value, bytes, length); }

void HashValueAdler::finish() { setValue(hexNumber(m_value, 8)); }
