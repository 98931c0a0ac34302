// Bit routines over byte blocks: shifting a block by up to 7 bits and
// merging a right-aligned bit field into covering bytes.
#ifndef TRELLAN_ARRAYBITS_H
#define TRELLAN_ARRAYBITS_H

#include "qortypes.h"

#include <cstdint>

enum { ARRAY_SHIFT_LEFT = 0, ARRAY_SHIFT_RIGHT = 1 };

// Copies the n source bytes shifted by shift (0..7) bits into the m target
// bytes; bits shifted out are lost.
RC ArrayCopyBitShifted(uint8_t *target, uint64_t m, const uint8_t *source, uint64_t n, unsigned shift, int direction);

// Places bitCount bits, held right-aligned in source (as many bytes as the
// bits need), into target (n bytes) from bit firstBit (0..7, counted from the
// most significant bit of target's first byte).  The bits of target outside
// the field keep their values.
RC ArrayWriteBits(uint8_t *target, uint64_t n, const uint8_t *source, uint64_t sourceLength, unsigned firstBit,
                  uint64_t bitCount);

#endif
