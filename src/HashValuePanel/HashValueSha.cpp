/*
 * Keeps the running SHA-0 state in m_context from init() through any number of update() calls to
 * finish(), which sets the value as hex text.
 */
#include "HashValuePanel/HashValueSha.h"

void HashValueSha::init()
{
    clearError();
    sha0_init(&m_context);
}

void HashValueSha::update(const uint8_t *bytes, size_t length) { sha0_update(&m_context, bytes, length); }

void HashValueSha::finish()
{
    uint8_t digest[20];
    sha0_final(digest, &m_context);
    setValue(digestToHex(digest, sizeof digest));
}
