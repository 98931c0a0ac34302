// Whirlpool (whirlpool.h).
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUEWHIRLPOOL_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUEWHIRLPOOL_H

#include "HashValuePanel/HashValue.h"
#include "HashValuePanel/whirlpool.h"

class HashValueWhirlpool : public HashValue {
public:
    // Gives the context a defined state from the start; init() starts it afresh for a run and
    // records a failure.
    HashValueWhirlpool() : HashValue("Whirlpool") { whirlpool_init(&m_context); }
    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;
    // The highest cost among the digests implemented here without OpenSSL.
    int cost() const override { return 10; }

private:
    WHIRLPOOL_CONTEXT m_context;
};

#endif
