// SHA-256 through OpenSSL.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUESHA256_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUESHA256_H

#include "HashValuePanel/HashValueOpenSsl.h"

class HashValueSha256 : public HashValueOpenSsl {
public:
    // The first string names the value; the second is what OpenSSL is asked for.
    HashValueSha256() : HashValueOpenSsl("SHA256", "SHA2-256", 1) {}
};

#endif
