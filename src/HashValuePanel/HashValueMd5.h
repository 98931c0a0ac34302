// MD5 through OpenSSL.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUEMD5_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUEMD5_H

#include "HashValuePanel/HashValueOpenSsl.h"

// Only supplies the names and a cost of 3; HashValueOpenSsl does the work.
class HashValueMd5 : public HashValueOpenSsl {
public:
    HashValueMd5() : HashValueOpenSsl("MD5", "MD5", 3) {}
};

#endif
