// CRC-32 through zlib.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUECRC32_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUECRC32_H

#include "HashValuePanel/HashValue.h"

// Keeps the running number in its own m_value, apart from the base's private text; init restarts
// it for each range.
class HashValueCrc32 : public HashValue {
public:
    HashValueCrc32() : HashValue("CRC32") {}
    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;

private:
    unsigned long m_value = 0;
};

#endif
