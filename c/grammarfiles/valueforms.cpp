/*
 * Converts numeric values to the text used in a grammar file and turns such text back into values.
 * Writing picks a notation from the display type, and reading recognises the notation from the
 * text alone, so the two directions must agree: a new output form also needs a reader that accepts
 * it. Reading goes through one entry point that builds a value and sends the text to the hex,
 * string, float or integer path. There is no shared state, and results leave through out
 * parameters.
 */
#include "valueforms.h"

#include "cnumbers.h"
#include "qorstring.h"
#include "value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Rejects an empty range, and counts every character other than 0 to 9 as 99, so it works for
// bases up to 10 only.
bool AllDigitsOfBase(const char *begin, const char *end, int base)
{
    if (begin == end)
        return false;
    for (const char *p = begin; p < end; ++p) {
        int digit = (*p >= '0' && *p <= '9') ? *p - '0' : 99;
        if (digit >= base)
            return false;
    }
    return true;
}

// Decides between the float and integer paths from the spelling alone. After a hex prefix, 'e' is
// an ordinary digit, so only the binary exponent 'p' marks a float: 0x1E is an integer, 0x1.8p+1 a
// float. Elsewhere a point, an exponent or the 'n' of "inf" and "nan" decides, and "unlimited" is
// excluded because it contains both 'n' and 'e'.
bool LooksLikeFloat(const char *text)
{
    if (strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0 || strncmp(text, "-0x", 3) == 0)
        return strchr(text, 'p') != nullptr || strchr(text, 'P') != nullptr;
    return strpbrk(text, ".eEnN") != nullptr && strcmp(text, "unlimited") != 0;
}

// An integer in C notation with automatic base, or octal digits with a
// trailing 'o' (as the octal display writes them); the 64-bit pattern,
// negated for a leading minus.
RC ReadInteger(const char *text, VALUE_TYPE type, Value *value)
{
    const char *start = text;
    while (*start == ' ' || *start == '\t')
        ++start;
    bool negative = *start == '-';
    const char *digits = negative || *start == '+' ? start + 1 : start;
    size_t length = strlen(digits);
    while (length > 0 && (digits[length - 1] == ' ' || digits[length - 1] == '\t'))
        --length;
    // Base 0 lets strtoull choose by prefix: 0x for hex, a leading 0 for octal, otherwise decimal.
    int base = 0;
    std::string body;
    try {
        body.assign(digits, length);
        // The suffix counts only after at least one octal digit, so "17o" becomes body "17" in
        // base 8 and gives 15.
        if (length > 1 && (digits[length - 1] == 'o' || digits[length - 1] == 'O') &&
            AllDigitsOfBase(digits, digits + length - 1, 8)) {
            base = 8;
            body.pop_back();
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    uint64_t magnitude = strtoull(body.c_str(), nullptr, base);
    // Unsigned subtraction wraps modulo 2^64, so "-1" gives the pattern with all bits set, which
    // the signed cast below turns back into -1.
    uint64_t pattern = negative ? 0 - magnitude : magnitude;
    if (type == VALUE_NUMBER_UNSIGNED)
        return ValueSetNumberUnsigned(value, pattern);
    return ValueSetNumberSigned(value, static_cast<int64_t>(pattern));
}

// The shortest text of the float that reads back as the same number; with a
// fraction or an exponent, so that it reads back as a float and not as an
// integer.
std::string FloatText(double number, bool exponent)
{
    char text[64];
    // The three bytes held back leave room for ".0" and the terminating null.
    auto result = exponent ? std::to_chars(text, text + sizeof text - 3, number, std::chars_format::scientific)
                           : std::to_chars(text, text + sizeof text - 3, number);
    char *end = result.ptr;
    *end = 0;
    // Shortest form of 5.0 is "5", which gets ".0" here; infinities and NaN stay as they are.
    if (std::isfinite(number) && !strpbrk(text, ".e")) {
        strcpy(end, ".0");
    }
    return text;
}

} // namespace

// Returns false and leaves the text untouched for null arguments, a failed type query or a value
// that isn't a number.
bool GrammarFileNumberText(Value *value, NUMBER_DISPLAY_TYPE display, std::string *text)
{
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    if (!value || !text || ValueQueryType(value, &type) != 0)
        return false;
    char buffer[64];
    if (type == VALUE_NUMBER_FLOAT) {
        double number = 0;
        ValueQueryNumberFloat(value, &number);
        // The %a form, such as 0x1.8p+1 for 3.0, is exact and carries the 'p' that LooksLikeFloat
        // looks for.
        if (display == NUMBER_DISPLAY_HEX && std::isfinite(number)) {
            CNumberFormat(buffer, sizeof buffer, "%a", number);
            *text = buffer;
        } else {
            *text = FloatText(number, display == NUMBER_DISPLAY_EXPONENT);
        }
        return true;
    }
    if (type != VALUE_NUMBER_UNSIGNED && type != VALUE_NUMBER_SIGNED)
        return false;
    uint64_t pattern = 0;
    ValueQueryNumberUnsigned(value, &pattern);
    // Negative signed numbers appear as their full 64-bit pattern: -1 becomes 0xFFFFFFFFFFFFFFFF,
    // and ReadInteger casts that back to -1.
    if (display == NUMBER_DISPLAY_HEX || display == NUMBER_DISPLAY_BINARY) {
        // The reading takes bare binary digits as a decimal number.
        snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(pattern));
    } else if (display == NUMBER_DISPLAY_OCTAL) {
        // The trailing 'o' is what makes ReadInteger use base 8; without it the digits would read
        // as decimal.
        snprintf(buffer, sizeof buffer, "%lloo", static_cast<unsigned long long>(pattern));
    } else if (type == VALUE_NUMBER_SIGNED) {
        snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(pattern));
    } else {
        snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(pattern));
    }
    *text = buffer;
    return true;
}

// Pairs hex digits, high half first, and skips all other characters, even between the two halves
// of a byte. A last digit without a partner adds no byte: "4A 6f 7" gives 4A and 6F.
RC GrammarFileReadHexBytes(const char *text, std::vector<uint8_t> *bytes)
{
    bytes->clear();
    int high = -1;
    try {
        for (const char *p = text; *p; ++p) {
            int digit;
            if (*p >= '0' && *p <= '9')
                digit = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                digit = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                digit = *p - 'A' + 10;
            else
                continue;
            if (high < 0) {
                high = digit;
            } else {
                bytes->push_back(static_cast<uint8_t>(high * 16 + digit));
                high = -1;
            }
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// On failure the out pointer stays null and the partly built value is destroyed; on success the
// caller receives the new value. Either number type can yield a float value, since the text's
// spelling is tested before the requested type is used.
RC GrammarFileReadValue(const char *text, VALUE_TYPE type, StringFactory *factory, Value **out)
{
    *out = nullptr;
    if (type != VALUE_BINARY && type != VALUE_NUMBER_UNSIGNED && type != VALUE_NUMBER_SIGNED && type != VALUE_STRING) {
        TRACE_ERROR("Not implemented for value type '%d'", static_cast<int>(type));
        return FAIL(RC_NOT_IMPLEMENTED);
    }
    Value *value = nullptr;
    RC rc = ValueCreate(&value);
    if (rc != 0)
        return FAIL(rc);
    if (type == VALUE_BINARY) {
        std::vector<uint8_t> bytes;
        rc = GrammarFileReadHexBytes(text, &bytes);
        if (rc == 0)
            rc = ValueSetBinary(value, bytes.data(), static_cast<uint64_t>(bytes.size()) * 8, 0);
    } else if (type == VALUE_STRING) {
        HSTRING string = nullptr;
        rc = StringCreateFromUtf8String(&string, factory, text);
        if (rc == 0)
            rc = ValueSetStringRef(value, string);
        // The string is destroyed here only when handing it to the value failed.
        if (rc != 0 && string)
            StringDestroy(string);
    } else if (LooksLikeFloat(text)) {
        rc = ValueSetNumberFloat(value, CNumberRead(text, nullptr));
    } else {
        rc = ReadInteger(text, type, value);
    }
    if (rc != 0) {
        REPORT_RC(rc);
        ValueDestroy(value);
        return rc;
    }
    *out = value;
    return 0;
}
