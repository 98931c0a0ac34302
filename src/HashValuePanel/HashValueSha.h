// SHA (SHA-0): gone from OpenSSL 3, so our own (sha0.h).
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUESHA_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUESHA_H

#include "HashValuePanel/HashValue.h"
#include "HashValuePanel/sha0.h"

class HashValueSha : public HashValue {
public:
    // Starts the context at construction too, so that it never holds undefined state before init()
    // runs.
    HashValueSha() : HashValue("SHA") { sha0_init(&m_context); }
    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;
    // Drops from 6 to 1 where sha0_has_extensions() is true, so it can differ between machines.
    int cost() const override { return sha0_has_extensions() ? 1 : 6; }

private:
    SHA0_CONTEXT m_context;
};

#endif
