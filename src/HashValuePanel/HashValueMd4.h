// MD4: OpenSSL has it only in its legacy provider; where that cannot be
// loaded the digest is our own (md4.h).
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUEMD4_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUEMD4_H

#include "HashValuePanel/HashValueOpenSsl.h"
#include "HashValuePanel/md4.h"

class HashValueMd4 : public HashValue {
public:
    HashValueMd4();
    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;
    int cost() const override { return 4; }
    bool usesOpenSsl() const { return m_openSsl != nullptr; }

private:
    std::unique_ptr<HashValueOpenSsl> m_openSsl;
    MD4_STATE m_state;
};

#endif
