/*
 * Folds all bytes into one by exclusive or, which gives the same result in any order: 01, 02 and
 * 04 make 07.
 */
#include "HashValuePanel/HashValueXor.h"

#include <cstring>

void HashValueXor::init()
{
    clearError();
    m_value = 0;
}

void HashValueXor::update(const uint8_t *bytes, size_t length)
{
    // Eight bytes at a time, folded at the end.
    uint64_t wide = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        // Copied because bytes + i need not be aligned for a 64-bit read.
        std::memcpy(&word, bytes + i, 8);
        wide ^= word;
    }
    uint8_t value = m_value;
    // All eight bytes of the word are folded in, so the machine's byte order does not matter.
    for (int shift = 0; shift < 64; shift += 8)
        value ^= static_cast<uint8_t>(wide >> shift);
    for (; i < length; ++i)
        value ^= bytes[i];
    m_value = value;
}

void HashValueXor::finish() { setValue(hexNumber(m_value, 2)); }
