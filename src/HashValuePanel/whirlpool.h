// Whirlpool (the final version of ISO/IEC 10118-3), table-driven over 64-bit
// words, after the published reference implementation: a 256-bit message bit
// counter kept big-endian, a 64-byte buffer and eight hash words.  Free of Qt.
// The input is whole bytes; each primitive returns 0.
#ifndef TRELLAN_HASHVALUEPANEL_WHIRLPOOL_H
#define TRELLAN_HASHVALUEPANEL_WHIRLPOOL_H

#include <cstddef>
#include <cstdint>

struct WHIRLPOOL_CONTEXT {
    uint8_t bitLength[32]; // message bits, big-endian
    uint8_t buffer[64];
    uint32_t bufferBits;
    uint32_t bufferPos;
    uint64_t hash[8];
};

int whirlpool_init(WHIRLPOOL_CONTEXT *context);
// Any number of bytes: a 64-bit bit count reaches the 256-bit counter.
int whirlpool_update(WHIRLPOOL_CONTEXT *context, const uint8_t *bytes, size_t byteCount);
int whirlpool_add(WHIRLPOOL_CONTEXT *context, const uint8_t *bytes, uint64_t bitCount);
int whirlpool_final(WHIRLPOOL_CONTEXT *context, uint8_t output[64]);
int whirlpool_final_wrapper(WHIRLPOOL_CONTEXT *context, uint8_t output[64]);

#endif
