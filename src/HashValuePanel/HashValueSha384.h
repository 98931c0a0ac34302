// SHA-384 through OpenSSL.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUESHA384_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUESHA384_H

#include "HashValuePanel/HashValueOpenSsl.h"

class HashValueSha384 : public HashValueOpenSsl {
public:
    // The cost is 2, against 1 for SHA-224 and SHA-256; only the second string reaches OpenSSL.
    HashValueSha384() : HashValueOpenSsl("SHA384", "SHA2-384", 2) {}
};

#endif
