// RIPEMD-160 through OpenSSL (its default provider, else the legacy one).
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUERIPEMD160_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUERIPEMD160_H

#include "HashValuePanel/HashValueOpenSsl.h"

class HashValueRipeMD160 : public HashValueOpenSsl {
public:
    HashValueRipeMD160() : HashValueOpenSsl("RIPEMD160", "RIPEMD160", 6) {}
};

#endif
