// SHA-0 (FIPS 180, 1993): SHA-1 without the rotation in its message schedule.
// OpenSSL 3 dropped it; the checksums panel still shows it.  Free of Qt.
#ifndef TRELLAN_HASHVALUEPANEL_SHA0_H
#define TRELLAN_HASHVALUEPANEL_SHA0_H

#include <cstddef>
#include <cstdint>

// How the 64-byte blocks are compressed: with the processor's SHA
// extensions where it has them (as OpenSSL does SHA-1), else in plain code.
enum class Sha0Blocks { Best, Plain };

struct SHA0_CONTEXT {
    uint32_t h[5];
    uint8_t buffer[64];
    uint32_t buffered;
    uint64_t length; // bytes
    void (*compress)(uint32_t h[5], const uint8_t *blocks, size_t count);
};

void sha0_init(SHA0_CONTEXT *context, Sha0Blocks blocks = Sha0Blocks::Best);
void sha0_update(SHA0_CONTEXT *context, const uint8_t *bytes, size_t length);
void sha0_final(uint8_t output[20], SHA0_CONTEXT *context);
// Whether Best uses the SHA extensions.
bool sha0_has_extensions();

#endif
