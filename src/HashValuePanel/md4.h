// MD4 (RFC 1320), for when OpenSSL's legacy provider cannot be loaded.
// Free of Qt.
#ifndef TRELLAN_HASHVALUEPANEL_MD4_H
#define TRELLAN_HASHVALUEPANEL_MD4_H

#include <cstddef>
#include <cstdint>

struct MD4_STATE {
    uint32_t h[4];
    uint8_t buffer[64];
    uint32_t buffered;
    uint64_t length; // bytes
};

void md4_init(MD4_STATE *state);
void md4_update(MD4_STATE *state, const uint8_t *bytes, size_t length);
void md4_final(uint8_t output[16], MD4_STATE *state);

#endif
