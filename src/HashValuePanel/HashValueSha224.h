// SHA-224 through OpenSSL.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUESHA224_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUESHA224_H

#include "HashValuePanel/HashValueOpenSsl.h"

class HashValueSha224 : public HashValueOpenSsl {
public:
    // The first string is the name of the value, the second the one OpenSSL looks up.
    HashValueSha224() : HashValueOpenSsl("SHA224", "SHA2-224", 1) {}
};

#endif
