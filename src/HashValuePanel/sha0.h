// SHA-0 (FIPS 180, 1993): SHA-1 without the rotation in its message schedule.
// OpenSSL 3 dropped it; the checksums panel still shows it.  Free of Qt.
#ifndef TRELLAN_HASHVALUEPANEL_SHA0_H
#define TRELLAN_HASHVALUEPANEL_SHA0_H

#include <cstddef>
#include <cstdint>

struct SHA0_CONTEXT {
    uint32_t h[5];
    uint8_t buffer[64];
    uint32_t buffered;
    uint64_t length; // bytes
};

void sha0_init(SHA0_CONTEXT *context);
void sha0_update(SHA0_CONTEXT *context, const uint8_t *bytes, size_t length);
void sha0_final(uint8_t output[20], SHA0_CONTEXT *context);

#endif
