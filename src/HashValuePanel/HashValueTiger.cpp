/*
 * Carries the Tiger state in m_context from init() through the update() calls to finish(), which
 * makes 48 hex digits of 24 bytes.
 */
#include "HashValuePanel/HashValueTiger.h"

void HashValueTiger::init()
{
    clearError();
    tiger_init(&m_context);
}

void HashValueTiger::update(const uint8_t *bytes, size_t length) { tiger_update(&m_context, bytes, length); }

void HashValueTiger::finish()
{
    uint8_t digest[24];
    tiger_final(digest, &m_context);
    setValue(digestToHex(digest, sizeof digest));
}
