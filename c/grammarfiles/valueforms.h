// The value forms of grammar files, both ways: the text the writer gives a
// value attribute (minval, maxval, a fixed value, a mask's named value) and
// the value the reader makes of such a text.  Kept together so that every
// value written reads back as the same value.
#ifndef TRELLAN_VALUEFORMS_H
#define TRELLAN_VALUEFORMS_H

#include "qortypes.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct _VALUE Value;
struct _StringFactory;
typedef struct _StringFactory StringFactory;

// The text of a number value (unsigned, signed or floating) as a grammar file
// holds it, in the notation of the display type where that reads back as the
// same number: integers in decimal, "0x" and hexadecimal digits (hexadecimal
// and binary display) or octal digits and the letter o (octal display);
// floats as the shortest decimal text that reads back exactly (exponent
// display: in exponent form) or in hexadecimal floating form (hexadecimal
// display).  Any other value: false.
bool GrammarFileNumberText(Value *value, NUMBER_DISPLAY_TYPE display, std::string *text);

// The bytes of a hex-bytes attribute: pairs of hexadecimal digits, any other
// character skipped, an unpaired last digit ignored.
RC GrammarFileReadHexBytes(const char *text, std::vector<uint8_t> *bytes);

// A value of the type read from an attribute's text: hex bytes for
// VALUE_BINARY, the text for VALUE_STRING, a number for VALUE_NUMBER_SIGNED
// and VALUE_NUMBER_UNSIGNED (automatic base, a trailing o for octal; a text
// with a fraction, an exponent or a hexadecimal float is read as a float,
// which ValueSetNumberForm then keeps or turns into its integer part).
// Another type: RC_NOT_IMPLEMENTED.  The caller releases *out.
RC GrammarFileReadValue(const char *text, VALUE_TYPE type, StringFactory *factory, Value **out);

#endif
