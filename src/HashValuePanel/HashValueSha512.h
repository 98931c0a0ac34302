// SHA-512 through OpenSSL.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUESHA512_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUESHA512_H

#include "HashValuePanel/HashValueOpenSsl.h"

class HashValueSha512 : public HashValueOpenSsl {
public:
    // Shares the cost of SHA-384; the second string is the one OpenSSL looks up.
    HashValueSha512() : HashValueOpenSsl("SHA512", "SHA2-512", 2) {}
};

#endif
