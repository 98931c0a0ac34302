// Tiger/192 (the original padding, byte 0x01), table-driven over 64-bit words.
// Free of Qt; fed in pieces of any size, it gives the digest of the whole.
#ifndef TRELLAN_HASHVALUEPANEL_TIGER_H
#define TRELLAN_HASHVALUEPANEL_TIGER_H

#include <cstddef>
#include <cstdint>

struct TIGER_CONTEXT {
    uint64_t a, b, c;
    uint8_t buffer[64];
    uint32_t buffered; // 0 to 64
    // 64-bit: a message over 256 GiB (2^32 blocks) keeps its exact length.
    uint64_t blocks;
};

void tiger_init(TIGER_CONTEXT *context);
void tiger_update(TIGER_CONTEXT *context, const uint8_t *bytes, size_t length);
void tiger_final(uint8_t output[24], TIGER_CONTEXT *context);

#endif
