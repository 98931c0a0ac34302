// Adler-32 through zlib.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUEADLER_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUEADLER_H

#include "HashValuePanel/HashValue.h"

// The m_value here is the running number, separate from the base's private m_value, which holds
// the finished text.
class HashValueAdler : public HashValue {
public:
    HashValueAdler() : HashValue("Adler32") {}
    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;

private:
    unsigned long m_value = 1;
};

#endif
