/*
 * Independent, stateless helpers that test, format, measure and compare text, plus a colour
 * comparison. Only the version comparison is built in steps: it reads a number from each text,
 * then moves both on to the next dot.
 */
#include "strutil.h"

#include <cmath>
#include <cstring>

bool TextIsTrue(const char *text)
{
    if (!text)
        return false;
    return std::strcmp(text, "TRUE") == 0 || std::strcmp(text, "true") == 0 || std::strcmp(text, "YES") == 0 ||
           std::strcmp(text, "yes") == 0;
}

const char *GetYesNoText(bool yes) { return yes ? "yes" : "no"; }

RC FormatBinary(char *buffer, size_t bufferSize, int bitCount, int64_t value)
{
    if (!buffer)
        return FAIL(RC_INVALID_PARAMETER);
    if (bitCount > 64 || bitCount < 0) {
        TRACE_ERROR("Format binary requested with more than 64 bit");
        bitCount = 64;
    }
    // Unsigned, so that shifting a negative value brings in zeros. Higher bits than asked for are
    // dropped: -1 with bitCount 4 gives 1111.
    const uint64_t bits = static_cast<uint64_t>(value);
    int digits = bitCount;
    if (digits == 0) {
        // Whole bytes from the highest non-zero one; the lowest byte always.
        int bytes = 1;
        // For 256, byte 1 is the highest non-zero one, so bytes is 2 and 16 digits are written,
        // needing a 17-byte buffer.
        for (int b = 7; b > 0; --b) {
            if ((bits >> (8 * b)) & 0xFF) {
                bytes = b + 1;
                break;
            }
        }
        digits = bytes * 8;
    }
    if (bufferSize < static_cast<size_t>(digits) + 1)
        return FAIL(RC_BUFFER_TOO_SMALL);
    for (int i = 0; i < digits; ++i)
        buffer[i] = ((bits >> (digits - 1 - i)) & 1) ? '1' : '0';
    buffer[digits] = '\0';
    return 0;
}

bool Utf8IsSingleByte(unsigned char byte) { return byte < 0x80; }
// The mask keeps the top two bits, which are 10 in a continuation byte: 0xA9 gives 0x80 and
// passes, 0xC3 gives 0xC0 and does not.
bool Utf8IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }
int Utf8GetMaxCharLength() { return 4; }

size_t Utf16GetLength(const UCCHAR *text)
{
    size_t n = 0;
    if (text)
        while (text[n])
            ++n;
    return n;
}

namespace {

// The leading decimal number of a version part; saturates instead of
// overflowing on absurdly long digit runs.
long long leadingNumber(const char *text)
{
    long long n = 0;
    for (; text && *text >= '0' && *text <= '9'; ++text) {
        // Later digits are still consumed, but n stays below 10^15, so the difference of two parts
        // cannot overflow.
        if (n < 100000000000000LL)
            n = n * 10 + (*text - '0');
    }
    return n;
}

const char *nextPart(const char *text)
{
    if (!text)
        return nullptr;
    const char *dot = std::strchr(text, '.');
    return dot ? dot + 1 : nullptr;
}

} // namespace

int StringVersionCompare(const char *a, const char *b)
{
    // Runs until both texts are used up. "1.2" against "1.2.3" compares 1 with 1, 2 with 2, then 0
    // with 3 and returns -3; "1.2" equals "1.2.0".
    while (a || b) {
        long long na = leadingNumber(a), nb = leadingNumber(b);
        if (na != nb) {
            long long d = na - nb;
            // Clamped because the difference may exceed an int and a plain cast could change its
            // sign.
            return d > 2147483647LL ? 2147483647 : (d < -2147483647LL ? -2147483647 : static_cast<int>(d));
        }
        a = nextPart(a);
        b = nextPart(b);
    }
    return 0;
}

int TextCompareCallback(const void *a, const void *b)
{
    if (!a)
        return -1;
    if (!b)
        return 1;
    int c = std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int RGBColorCompare(const RGBCOLOR *a, const RGBCOLOR *b)
{
    // A missing colour sorts before a present one; two missing ones are equal.
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    const float pa[3] = {a->red, a->green, a->blue};
    const float pb[3] = {b->red, b->green, b->blue};
    for (int i = 0; i < 3; ++i) {
        if (pa[i] == pb[i])
            continue;
        return pa[i] > pb[i] ? 1 : -1;
    }
    return 0;
}
