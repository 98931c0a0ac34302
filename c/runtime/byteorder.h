// Numbers to bytes and back in a chosen byte order: integers of 1 to 8 bytes,
// signed bit fields, and IEEE 754 binary16/32/64.
#ifndef TRELLAN_BYTEORDER_H
#define TRELLAN_BYTEORDER_H

#include "qortypes.h"

#include <cstdint>

// Always ENDIAN_LITTLE on the machines we build for.
ENDIAN_TYPE GetCurrentByteOrder();

// size >= 8: binary64; 4..7: binary32; 2..3: binary16 (rounded to nearest,
// halfway away from zero).  Only ENDIAN_BIG and ENDIAN_LITTLE.
RC QueryDataFromDouble(uint8_t *bytes, uint64_t size, double value, ENDIAN_TYPE order);
// The low size (1..8) bytes of the value.
RC QueryDataFromSignedInt(uint8_t *bytes, uint64_t size, int64_t value, ENDIAN_TYPE order);
RC QueryDataFromUnsignedInt(uint8_t *bytes, uint64_t size, uint64_t value, ENDIAN_TYPE order);

RC QueryDoubleFromData(double *value, const uint8_t *bytes, uint64_t size, ENDIAN_TYPE order);
// Integer decoders read any order but ENDIAN_BIG as little endian.
RC QuerySignedIntFromData(int64_t *value, const uint8_t *bytes, uint64_t size, ENDIAN_TYPE order);
RC QueryUnsignedIntFromData(uint64_t *value, const uint8_t *bytes, uint64_t count, ENDIAN_TYPE order);
// A right-aligned signed field of bitCount (1..64) bits, sign-extended.
RC QuerySignedIntFromDataBits(int64_t *value, const uint8_t *bytes, uint64_t bitCount, ENDIAN_TYPE order);

#endif
