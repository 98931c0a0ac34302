// A digest of OpenSSL's libcrypto, fetched from a library context of our own
// that has the default provider and, where it loads, the legacy one (MD4).
// The program's default context is left as it is.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUEOPENSSL_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUEOPENSSL_H

#include "HashValuePanel/HashValue.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

class HashValueOpenSsl : public HashValue {
public:
    // algorithm: OpenSSL's name ("SHA2-256").
    HashValueOpenSsl(std::string name, const char *algorithm, int cost);
    ~HashValueOpenSsl() override;
    HashValueOpenSsl(const HashValueOpenSsl &) = delete;
    HashValueOpenSsl &operator=(const HashValueOpenSsl &) = delete;

    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;
    int cost() const override { return m_cost; }

    // The digest from our library context, or null when no provider has it.
    static const EVP_MD *digest(const char *algorithm);

private:
    const EVP_MD *m_md;
    EVP_MD_CTX *m_context;
    bool m_ready = false;
    int m_cost;
};

#endif
