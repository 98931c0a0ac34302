// The 16-bit sum of all bytes, each added as an unsigned value.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUESUM16BIT_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUESUM16BIT_H

#include "HashValuePanel/HashValue.h"

class HashValueSum16Bit : public HashValue {
public:
    HashValueSum16Bit() : HashValue("16 Bit Sum") {}
    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;

private:
    uint16_t m_sum = 0;
};

#endif
