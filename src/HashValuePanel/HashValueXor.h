// The exclusive or of all bytes.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUEXOR_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUEXOR_H

#include "HashValuePanel/HashValue.h"

class HashValueXor : public HashValue {
public:
    HashValueXor() : HashValue("XOR") {}
    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;

private:
    // Zero leaves the other operand of an exclusive or unchanged, so empty input gives zero.
    uint8_t m_value = 0;
};

#endif
