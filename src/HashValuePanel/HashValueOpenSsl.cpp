/*
 * Computes digests through OpenSSL's EVP interface, using algorithms fetched from one library
 * context shared by all objects. m_ready ties the calls together: a successful init sets it, and
 * finish or a failed update clears it. Without it update does nothing and finish stores an empty
 * value.
 */
#include "HashValuePanel/HashValueOpenSsl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <map>
#include <mutex>
#include <string>

namespace {

struct Library {
    OSSL_LIB_CTX *context = nullptr;
    std::mutex lock;
    std::map<std::string, EVP_MD *> digests; // fetched once, kept for the process

    Library()
    {
        context = OSSL_LIB_CTX_new();
        if (!context)
            return;
        // Loaded by name because loading any provider explicitly turns off OpenSSL's automatic
        // fallback to the default one.
        OSSL_PROVIDER_load(context, "default");
        // Missing on some systems: MD4 then uses code of our own.
        OSSL_PROVIDER_load(context, "legacy");
        ERR_clear_error();
    }
};

Library &library()
{
    // Never freed: OpenSSL tears itself down at exit, after static destructors.
    static Library *instance = new Library;
    return *instance;
}

} // namespace

const EVP_MD *HashValueOpenSsl::digest(const char *algorithm)
{
    Library &lib = library();
    std::lock_guard<std::mutex> guard(lib.lock);
    auto found = lib.digests.find(algorithm);
    if (found != lib.digests.end())
        return found->second;
    EVP_MD *md = lib.context ? EVP_MD_fetch(lib.context, algorithm, nullptr) : nullptr;
    if (!md)
        ERR_clear_error();
    // A failed fetch is stored as null too, so later lookups return at once.
    lib.digests.emplace(algorithm, md);
    return md;
}

HashValueOpenSsl::HashValueOpenSsl(std::string name, const char *algorithm, int cost)
    : HashValue(std::move(name)), m_md(digest(algorithm)), m_context(EVP_MD_CTX_new()), m_cost(cost)
{
}

// m_md is not freed here: the shared map keeps it for other objects.
HashValueOpenSsl::~HashValueOpenSsl() { EVP_MD_CTX_free(m_context); }

void HashValueOpenSsl::init()
{
    clearError();
    m_ready = m_md && m_context && EVP_DigestInit_ex(m_context, m_md, nullptr) == 1;
    if (!m_ready) {
        ERR_clear_error();
        failed(Stage::Initializing);
    }
}

void HashValueOpenSsl::update(const uint8_t *bytes, size_t length)
{
    if (!m_ready)
        return;
    if (EVP_DigestUpdate(m_context, bytes, length) != 1) {
        ERR_clear_error();
        m_ready = false;
        failed(Stage::Updating);
    }
}

void HashValueOpenSsl::finish()
{
    if (!m_ready) {
        setValue(std::string());
        return;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The context is used up by the final call, so another init is needed before more updates.
    m_ready = false;
    if (EVP_DigestFinal_ex(m_context, out, &length) != 1) {
        ERR_clear_error();
        failed(Stage::Finishing);
        setValue(std::string());
        return;
    }
    setValue(digestToHex(out, length));
}
