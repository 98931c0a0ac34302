// Value: a named, typed value (number, boolean, string or bits) with its text
// forms, comparison across types and the write-back into a byte array.
#ifndef TRELLAN_VALUE_H
#define TRELLAN_VALUE_H

#include "qortypes.h"

#include <cstddef>
#include <cstdint>

struct _QorString;
typedef struct _QorString *HSTRING;
struct _ByteArray;
typedef struct _ByteArray ByteArray;

typedef struct _VALUE Value;

// Lifetime.
RC ValueCreate(Value **value);
RC ValueCreateCopy(Value **value, Value *source);
RC ValueCreateReference(Value **out, Value *value);
RC ValueDestroy(Value *value);
// ValueDestroy in the shape of a list's release function.
RC ValueDestroyCallback(void *value);

// Name, description and the window layer's client data.
RC ValueQueryName(Value *value, HSTRING *name);
RC ValueSetName(Value *value, HSTRING name);
RC ValueQueryDescription(Value *value, HSTRING *description);
RC ValueSetDescription(Value *value, HSTRING description);
RC ValueSetUserData(Value *value, void *userData, FNDESTROY release);
RC ValueQueryUserData(Value *value, void **userData);

// Type and content; the number queries convert from every number, boolean
// and string value (binary or no content: RC_INVALID_CONTEXT).
RC ValueQueryType(Value *value, VALUE_TYPE *type); // 0 before any content
RC ValueQueryBitLength(Value *value, int32_t *bits);
RC ValueQueryBoolean(Value *value, bool *result);
RC ValueQueryNumberUnsigned(Value *value, uint64_t *number);
RC ValueQueryNumberSigned(Value *value, int64_t *number);
RC ValueQueryNumberFloat(Value *value, double *number);
RC ValueQueryString(Value *value, HSTRING *text); // no new reference
RC ValueQueryBinary(Value *value, const uint8_t **bytes, uint64_t *count);
// Encodes a number into `size` bytes in the byte order.
RC ValueQueryNumberData(Value *value, uint8_t *data, uint64_t size, ENDIAN_TYPE endian);
// The text form of a number, always terminated within `size` bytes.
RC ValueFormatNumber(Value *value, char *buffer, uint64_t size, NUMBER_DISPLAY_TYPE display);
// Sets the caller's existing string to the value's text form.
RC ValueQueryStringRepresentation(Value *value, HSTRING target, NUMBER_DISPLAY_TYPE display);

// Setters: each replaces the content and sets the type.
RC ValueSetBoolean(Value *value, bool flag);
RC ValueSetNumberUnsigned(Value *value, uint64_t number);
RC ValueSetNumberSigned(Value *value, int64_t number);
RC ValueSetNumberFloat(Value *value, double number);
RC ValueSetBitLength(Value *value, int32_t bits); // 0..64, else RC_INVALID_PARAMETER
RC ValueSetString(Value *value, HSTRING text);    // takes a new reference
RC ValueSetStringRef(Value *value, HSTRING text); // takes over the caller's reference
// Copies `bitCount` bits starting `bitOffset` bits into `data` (from the most
// significant bit of the first byte), left-aligned into the value's own bytes.
RC ValueSetBinary(Value *value, const uint8_t *data, uint64_t bitCount, uint32_t bitOffset);
RC ValueSetNumberFromData(Value *value, const uint8_t *data, uint64_t size, bool isFloat, ENDIAN_TYPE endian,
                          SIGNED_TYPE signedType);
RC ValueSetNumberFromDataBits(Value *value, const uint8_t *data, uint64_t bitCount, bool isFloat, ENDIAN_TYPE endian,
                              SIGNED_TYPE signedType);
RC ValueSetNumberFromString(Value *value, HSTRING text, bool isFloat, SIGNED_TYPE signedType,
                            NUMBER_DISPLAY_TYPE display);
RC ValueClearContent(Value *value);
// Gives a number the form of a number element's values, as the element's
// type and signedness take it: an integer becomes one of the signedness (the
// same 64-bit pattern), and a float of an integer element its integer part
// (saturated at the signedness's bounds, 0 for NaN); a float of a float
// element stays.  The bit length stays (it belongs to the field, not to the
// notation), and other values are left alone.
RC ValueSetNumberForm(Value *value, bool isFloat, bool isSigned);
// Whether a value already has that form (a value that is no number has).
bool ValueHasNumberForm(Value *value, bool isFloat, bool isSigned);
// The byte order a number was decoded in by ValueSetNumberFromData or
// ValueSetNumberFromDataBits (big or little); 0 for a value set otherwise.
RC ValueQueryByteOrder(Value *value, ENDIAN_TYPE *order);
// Marks a string value as holding only the beginning of a longer text (the
// value of a string element keeps at most 1 MiB of its bytes);
// the mark goes with copies and is cleared by any new content.  Other types:
// RC_INVALID_CONTEXT.
RC ValueSetTextCut(Value *value, bool cut);
RC ValueQueryTextCut(Value *value, bool *cut);

// A plain number (unsigned, signed or floating, without name, description or
// user data) in a few bytes, for stores that keep millions of them and make a
// Value only when one is asked for.
typedef struct _VALUE_PACKED_NUMBER {
    uint64_t bits;     // the number's 64 bits as the value holds them
    uint8_t type;      // VALUE_TYPE
    uint8_t bitLength; // 0..64
    uint8_t byteOrder; // ENDIAN_TYPE it was decoded in
} VALUE_PACKED_NUMBER;
// True, with *packed filled, when the value is such a number.
bool ValuePackNumber(Value *value, VALUE_PACKED_NUMBER *packed);
// Decodes a number from data as ValueSetNumberFromDataBits and
// ValueSetBitLength(bitCount) would, straight into the packed form: a reader
// of millions of numbers makes no Value for them.
RC ValuePackNumberFromDataBits(VALUE_PACKED_NUMBER *packed, const uint8_t *data, uint64_t bitCount, bool isFloat,
                               ENDIAN_TYPE endian, SIGNED_TYPE signedType);
// Makes the value the packed number (its name and description stay).
RC ValueSetPackedNumber(Value *value, const VALUE_PACKED_NUMBER *packed);
// What ValueQueryNumberFloat gives for the value ValueSetPackedNumber makes,
// without making it; RC_INVALID_CONTEXT for a type that is no number.
RC ValuePackedNumberQueryFloat(const VALUE_PACKED_NUMBER *packed, double *number);
// True, with its bytes, when the value is binary and nothing else: what
// ValueSetBinary makes of those bytes on a new value.
bool ValueQueryPlainBinary(Value *value, const uint8_t **bytes, uint64_t *count);

// Copy, compare, write back.
RC ValueCopy(Value *destination, Value *source);
int ValueCompare(Value *a, Value *b);
// Range in bytes.
RC ValueWriteToByteArray(Value *value, ByteArray *array, BYTEARRAYRANGE range, ENDIAN_TYPE endian);
// Range in bits; unaligned ranges merge with the neighbouring bits.
RC ValueWriteToByteArrayBits(Value *value, ByteArray *array, BYTEARRAYRANGE range, ENDIAN_TYPE endian);

#endif
