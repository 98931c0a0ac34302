// SHA-1 through OpenSSL.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUESHA1_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUESHA1_H

#include "HashValuePanel/HashValueOpenSsl.h"

// Supplies only the names and the cost; the hashing is inherited from HashValueOpenSsl.
class HashValueSha1 : public HashValueOpenSsl {
public:
    HashValueSha1() : HashValueOpenSsl("SHA1", "SHA1", 1) {}
};

#endif
