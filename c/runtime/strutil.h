// Small text helpers shared by the grammar files, values and messages.
#ifndef TRELLAN_STRUTIL_H
#define TRELLAN_STRUTIL_H

#include "qortypes.h"

#include <cstddef>
#include <cstdint>

// True exactly for "TRUE", "true", "YES" and "yes".
bool TextIsTrue(const char *text);
// "yes" or "no".
const char *GetYesNoText(bool yes);

// Writes the value's binary digits and a terminator into buffer.  bitCount 1
// to 64: that many digits; 0: whole bytes from the highest non-zero one (at
// least one byte).  Counts outside 0..64 are traced and taken as 64.
// Null buffer: RC_INVALID_PARAMETER; a buffer too small for the digits and
// terminator: RC_BUFFER_TOO_SMALL.
RC FormatBinary(char *buffer, size_t bufferSize, int bitCount, int64_t value);

bool Utf8IsSingleByte(unsigned char byte);
bool Utf8IsContinuationByte(unsigned char byte);
int Utf8GetMaxCharLength();
// Units before the terminator (0 for null).
size_t Utf16GetLength(const UCCHAR *text);

// Dotted version texts, number by number; a missing text or part reads 0.
int StringVersionCompare(const char *a, const char *b);
// FNCOMPARE over zero-terminated texts, bytes compared unsigned: -1, 0 or 1.
int TextCompareCallback(const void *a, const void *b);
// Red, then green, then blue: 1 when a's first unequal component is greater,
// else -1 (also for NaN); 0 when all are equal.
int RGBColorCompare(const RGBCOLOR *a, const RGBCOLOR *b);

#endif
