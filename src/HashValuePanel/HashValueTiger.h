// Tiger/192 (tiger.h).
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUETIGER_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUETIGER_H

#include "HashValuePanel/HashValue.h"
#include "HashValuePanel/tiger.h"

class HashValueTiger : public HashValue {
public:
    // Starts the context at construction too, so that it is defined even before init() is called.
    HashValueTiger() : HashValue("Tiger") { tiger_init(&m_context); }
    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;
    // A fixed figure, unlike that of HashValueSha, which depends on the processor.
    int cost() const override { return 4; }

private:
    TIGER_CONTEXT m_context;
};

#endif
