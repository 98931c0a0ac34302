/*
 * Computes MD4 through an inner OpenSSL hash or the md4_ functions, chosen once in the constructor
 * by whether OpenSSL offers the algorithm. Failures of the inner hash are recorded again here,
 * since callers see only this object's error.
 */
#include "HashValuePanel/HashValueMd4.h"

HashValueMd4::HashValueMd4() : HashValue("MD4")
{
    if (HashValueOpenSsl::digest("MD4"))
        m_openSsl = std::make_unique<HashValueOpenSsl>("MD4", "MD4", 4);
    md4_init(&m_state);
}

void HashValueMd4::init()
{
    clearError();
    if (m_openSsl) {
        m_openSsl->init();
        if (!m_openSsl->error().empty())
            failed(Stage::Initializing);
        return;
    }
    md4_init(&m_state);
}

void HashValueMd4::update(const uint8_t *bytes, size_t length)
{
    if (!m_openSsl) {
        md4_update(&m_state, bytes, length);
        return;
    }
    m_openSsl->update(bytes, length);
    if (!m_openSsl->error().empty())
        failed(Stage::Updating);
}

void HashValueMd4::finish()
{
    if (!m_openSsl) {
        uint8_t digest[16];
        md4_final(digest, &m_state);
        setValue(digestToHex(digest, sizeof digest));
        return;
    }
    m_openSsl->finish();
    if (!m_openSsl->error().empty())
        failed(Stage::Finishing);
    // Empty after a failure, so the digest of an earlier run does not remain.
    setValue(m_openSsl->value());
}
