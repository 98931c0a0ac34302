// A number the user typed into a field of a fixed width (a data inspector
// cell, a results tree value, the go-to field) reaches it whole or is
// refused with a text that says why.  A plain integer, decimal or "0x" and
// hexadecimal digits, is read exactly in 64 bits; the expression language
// computes in doubles and reads its hexadecimal numbers as signed 32-bit
// values, so what it would cut or round is refused rather than written.
#ifndef TRELLAN_TYPEDNUMBER_H
#define TRELLAN_TYPEDNUMBER_H

#include "qortypes.h"

#include <QString>
#include <QtGlobal>

namespace TypedNumber {

// An integer as typed: its sign and magnitude, exactly.
struct Integer {
    bool negative = false;
    quint64 magnitude = 0;
};

enum class Reading { Read, NotAnInteger, TooLarge };

// Blanks around, an optional sign, then digits of the base, or "0x" (or
// "0X") and hexadecimal digits; nothing else.  TooLarge: the digits need
// more than 64 bits.
Reading readInteger(const QString &text, int base, Integer *number);

// A double that holds an integer exactly (finite, integral, at most 2^53).
bool fromDouble(double value, Integer *number);

qint64 toSigned(const Integer &number);
quint64 toUnsigned(const Integer &number);

// The radix of a number shown in the display type (10 for decimal and exponent).
int radixOf(NUMBER_DISPLAY_TYPE display);

// Whether the integer fits a field of bits (1 to 64) of that signedness.
bool fits(const Integer &number, int bits, bool isSigned);

// The refusals, each ending in "nothing was written".  field names the
// field, as "an 8 bit unsigned integer".
QString integerFieldName(int bits, bool isSigned);
QString notANumber(const QString &text);
QString doesNotFit(const QString &text, const QString &field, int bits, bool isSigned);
QString notExact(const QString &text);

// A floating-point number as the C library reads it whole, in the C locale:
// digits with a point and an exponent, "inf" and "nan" among them, no
// hexadecimal.  OutOfRange: a number that no double holds (its magnitude
// too large, or too small but not 0).
enum class FloatReading { Read, NotAFloat, OutOfRange };
FloatReading readFloat(const QString &text, double *number);

// Whether a float field of bits holds the value as it is stored there (in
// half, single or double precision, as the values store a float of bits):
// infinity and NaN are held; a finite value that would be stored as
// infinity, or a value other than 0 that would be stored as 0, is not.
bool fitsFloat(double value, int bits);
// "1e39 does not fit a 32 bit float (0, and magnitudes from 1e-45 to
// 3.4028235e+38)."
QString doesNotFitFloat(const QString &text, int bits);

// The first hexadecimal number of an expression that the expression language
// would cut to 0x7FFFFFFF, with the refusal; empty when there is none.
QString cutHexadecimal(const QString &expression);

} // namespace TypedNumber

#endif
