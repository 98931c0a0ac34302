// Core strings: three representations of one text, each made on demand and
// kept until the content changes, plus a cached conversion into a code page.
#include "qorstring.h"

#include "mem.h"
#include "stringfactory.h"
#include "stringprivate.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

// The text lives in up to three buffers. An empty string may have bits in available while primary
// is still REPRESENTATION_NONE, because converting adds a representation without touching primary.
// Functions ending in Locked, and the Make functions, expect the caller to hold the lock.
struct _QorString {
    // A string resting in the factory's pool keeps the count 1, ready for its next user.
    std::atomic<int32_t> refCount{1};
    // Null when the factory does not use locking; the guards then do nothing.
    Mutex *lock = nullptr;
    // Each string in use holds one reference on its factory, taken in StringCreate and given back
    // in StringDestroy.
    StringFactory *factory = nullptr;
    // Tells whether cachedText holds the text in cachedEncoding. There is one such slot, so asking
    // for another encoding replaces it.
    bool cached = false;
    std::string cachedEncoding;
    std::string cachedText;
    // The representation last written; it decides emptiness and the reported encoding.
    int primary = REPRESENTATION_NONE;
    // Bit set of the representations whose buffers hold the present text. A buffer without its bit
    // must not be read.
    int available = 0;
    const char *codepage = nullptr; // the factory's stored standard name
    std::string codepageBytes;
    std::string utf8;
    std::u16string utf16;
};

namespace {

// The value of a hex digit in either case, so 'b' and 'B' both give 11, and -1 for any other code.
// It is constexpr so that HexDigitValues can be filled by the compiler.
constexpr int32_t HexValue(int c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

constexpr size_t kFormatLimit = 1024;
// Buffers above this size are returned when their representation goes.
constexpr size_t kKeepCapacity = 64 * 1024;

// Holds a string's lock for a scope. Users check rc() before touching the string, since a failed
// lock does not throw.
class StringGuard {
public:
    explicit StringGuard(HSTRING s) : s_(s), rc_(0)
    {
        // Without a lock rc_ stays 0 and the string counts as held. After a failure s_ becomes
        // null, so that the destructor does not release a mutex it never got.
        if (s_->lock && (rc_ = MutexLock(s_->lock)) != 0) {
            REPORT_RC(rc_);
            s_ = nullptr;
        }
    }
    ~StringGuard()
    {
        if (s_ && s_->lock && MutexUnlock(s_->lock))
            REPORT_RC(RC_SIGNAL_SEMAPHORE);
    }
    StringGuard(const StringGuard &) = delete;
    StringGuard &operator=(const StringGuard &) = delete;
    RC rc() const { return rc_; }

private:
    HSTRING s_;
    RC rc_;
};

// Locks two strings in address order, so that two threads working on the
// same pair in opposite argument order cannot deadlock.
class PairGuard {
public:
    PairGuard(HSTRING a, HSTRING b)
    {
        // std::less orders pointers to unrelated objects reliably, which the built-in comparison
        // does not promise.
        HSTRING first = std::less<HSTRING>()(a, b) ? a : b;
        HSTRING second = first == a ? b : a;
        first_.emplace(first);
        rc_ = first_->rc();
        // When both arguments are the same string it is locked once only, and when the first lock
        // failed the second is not tried.
        if (rc_ == 0 && second != first) {
            second_.emplace(second);
            rc_ = second_->rc();
        }
    }
    RC rc() const { return rc_; }

private:
    std::optional<StringGuard> first_;
    std::optional<StringGuard> second_; // released before first_
    RC rc_ = 0;
};

// Empties a buffer but keeps small storage for reuse; above the limit the swap with a temporary
// really frees it. Capacity counts elements, so for UTF-16 the limit of 65536 means 128 KiB.
template <class Buffer> void Release(Buffer &buffer)
{
    if (buffer.capacity() > kKeepCapacity)
        Buffer().swap(buffer);
    else
        buffer.clear();
}

void DropCache(HSTRING s)
{
    s->cached = false;
    s->cachedEncoding.clear();
    Release(s->cachedText);
}

// The given bits become available as they are, so pass only representations whose buffers are
// filled. The conversion cache is not touched here; SetOnly drops it.
void KeepOnly(HSTRING s, int representations)
{
    if (!(representations & REPRESENTATION_CODEPAGE)) {
        Release(s->codepageBytes);
        s->codepage = nullptr;
    }
    if (!(representations & REPRESENTATION_UTF8))
        Release(s->utf8);
    if (!(representations & REPRESENTATION_UTF16))
        Release(s->utf16);
    s->available = representations;
}

// After a change of content: the changed representation is the only one.
void SetOnly(HSTRING s, int representation)
{
    // The caller has filled this representation's buffer already. The others now hold the old text
    // and are released, which also ends the life of pointers handed out into them.
    KeepOnly(s, representation);
    s->primary = representation;
    DropCache(s);
}

// Brings the string back to the state of a new one except for its storage: clear() keeps the
// capacity, so a string reused from the pool need not allocate again.
void SetEmptyLocked(HSTRING s)
{
    s->codepageBytes.clear();
    s->codepage = nullptr;
    s->utf8.clear();
    s->utf16.clear();
    s->primary = REPRESENTATION_NONE;
    s->available = 0;
    s->cached = false;
    s->cachedEncoding.clear();
    s->cachedText.clear();
}

// Bytes for UTF-8 and code pages, 16-bit units for UTF-16. Lengths of strings with different
// primaries cannot be compared; the callers test for zero only.
size_t PrimaryLength(HSTRING s)
{
    switch (s->primary) {
    case REPRESENTATION_CODEPAGE:
        return s->codepageBytes.size();
    case REPRESENTATION_UTF8:
        return s->utf8.size();
    case REPRESENTATION_UTF16:
        return s->utf16.size();
    default:
        return 0;
    }
}

RC Utf8ToUnits(const char *bytes, size_t length, std::u16string &out)
{
    // ICU takes lengths as int32_t, and one more unit is needed for the terminator, so INT32_MAX
    // itself is already too long.
    if (length >= INT32_MAX)
        return RC_CONVERT_STRING;
    try {
        // A UTF-8 text never has more units than bytes (two bytes give one unit, four bytes a
        // surrogate pair), so one pass with this size is enough.
        out.resize(length + 1);
        int32_t produced = 0;
        UErrorCode status = U_ZERO_ERROR;
        // Ill-formed bytes become U+FFFD instead of failing, so a text with damaged UTF-8 can
        // still be converted.
        u_strFromUTF8WithSub(&out[0], static_cast<int32_t>(out.size()), &produced, bytes, static_cast<int32_t>(length),
                             0xFFFD, nullptr, &status);
        if (U_FAILURE(status))
            return RC_CONVERT_STRING;
        out.resize(static_cast<size_t>(produced));
        return 0;
    } catch (const std::bad_alloc &) {
        return RC_OUT_OF_MEMORY;
    }
}

RC UnitsToUtf8(const UCCHAR *units, size_t count, std::string &out)
{
    // Keeps count * 3 + 1 within int32_t: the largest count let through, 715827881, needs
    // 2147483644 bytes.
    if (count >= INT32_MAX / 3)
        return RC_CONVERT_STRING;
    try {
        // A unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
        // units, which fits as well.
        out.resize(count * 3 + 1);
        int32_t produced = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8WithSub(&out[0], static_cast<int32_t>(out.size()), &produced, units, static_cast<int32_t>(count),
                           0xFFFD, nullptr, &status);
        if (U_FAILURE(status))
            return RC_CONVERT_STRING;
        out.resize(static_cast<size_t>(produced));
        return 0;
    } catch (const std::bad_alloc &) {
        return RC_OUT_OF_MEMORY;
    }
}

// Converts bytes of a code page into units with the factory's converter.
RC CodepageToUnits(StringFactory *factory, const char *encoding, const char *bytes, size_t length, std::u16string &out)
{
    // Held until the conversion is over, because the converter belongs to the factory and carries
    // state while it works. The callers already hold the string's lock, so the order is string
    // first, factory second; taking them the other way round could deadlock.
    FactoryGuard guard(factory);
    if (guard.rc())
        return guard.rc();
    CONVERTER_ENTRY *entry = nullptr;
    RC rc = StringFactoryQueryConverter(factory, encoding, true, &entry);
    if (rc)
        return rc;
    return ConvertBytesToUnits(entry->converter, bytes, length, out);
}

// Adds UTF-16 from UTF-8 if that is there, else from the code page. With neither available the
// text is empty, and empty UTF-16 is the right result.
RC MakeUtf16(HSTRING s)
{
    if (s->available & REPRESENTATION_UTF16)
        return 0;
    std::u16string units;
    RC rc = 0;
    if (s->available & REPRESENTATION_UTF8)
        rc = Utf8ToUnits(s->utf8.data(), s->utf8.size(), units);
    else if (s->available & REPRESENTATION_CODEPAGE)
        rc = CodepageToUnits(s->factory, s->codepage, s->codepageBytes.data(), s->codepageBytes.size(), units);
    if (rc)
        return FAIL(rc);
    // The conversion went into a local buffer, so a failure above leaves the string as it was. The
    // existing buffers and primary stay, and so do pointers into them.
    s->utf16.swap(units);
    s->available |= REPRESENTATION_UTF16;
    return 0;
}

// Goes through UTF-16 in every case, so a code-page string ends up with all three representations.
RC MakeUtf8(HSTRING s)
{
    if (s->available & REPRESENTATION_UTF8)
        return 0;
    RC rc = MakeUtf16(s);
    if (rc)
        return rc;
    std::string bytes;
    rc = UnitsToUtf8(s->utf16.data(), s->utf16.size(), bytes);
    if (rc)
        return FAIL(rc);
    s->utf8.swap(bytes);
    s->available |= REPRESENTATION_UTF8;
    return 0;
}

bool SameCodepage(HSTRING a, HSTRING b)
{
    if (!(a->available & REPRESENTATION_CODEPAGE) || !(b->available & REPRESENTATION_CODEPAGE))
        return false;
    // One factory: the stored name's address identifies the code page.
    if (a->factory == b->factory)
        return a->codepage == b->codepage;
    // Each factory stores its own copy of a name, so between factories the addresses say nothing
    // and the texts are compared.
    return StringFactoryCompareEncodingNames(a->codepage, b->codepage) == 0;
}

// Finds a representation both strings have, converting if need be. Other functions rely on its
// order: UTF-16 wins whenever both have it. The output is set even if a conversion fails, so look
// at the result first.
RC CommonRepresentation(HSTRING a, HSTRING b, int *representation)
{
    int both = a->available & b->available;
    if (both & REPRESENTATION_UTF16) {
        *representation = REPRESENTATION_UTF16;
        return 0;
    }
    if (both & REPRESENTATION_UTF8) {
        *representation = REPRESENTATION_UTF8;
        return 0;
    }
    if (SameCodepage(a, b)) {
        *representation = REPRESENTATION_CODEPAGE;
        return 0;
    }
    // Nothing in common: convert towards what one side already has. With a in UTF-8 and b in a
    // code page, a stays as it is and b gains UTF-16 and then UTF-8.
    int either = a->available | b->available;
    RC rc = 0;
    if (either & REPRESENTATION_UTF16) {
        rc = MakeUtf16(a);
        if (rc == 0)
            rc = MakeUtf16(b);
        *representation = REPRESENTATION_UTF16;
    } else if (either & REPRESENTATION_UTF8) {
        rc = MakeUtf8(a);
        if (rc == 0)
            rc = MakeUtf8(b);
        *representation = REPRESENTATION_UTF8;
    } else {
        // Two different code pages, or strings with nothing available, meet in UTF-16.
        rc = MakeUtf16(a);
        if (rc == 0)
            rc = MakeUtf16(b);
        *representation = REPRESENTATION_UTF16;
    }
    return rc;
}

// Copies the content of source into destination (both locked, distinct).
RC CopyContent(HSTRING destination, HSTRING source)
{
    try {
        // One representation is enough, since the destination can make the others on demand.
        // UTF-16 is preferred because the other conversions start from it.
        if (source->available & REPRESENTATION_UTF16) {
            destination->utf16 = source->utf16;
            SetOnly(destination, REPRESENTATION_UTF16);
        } else if (source->available & REPRESENTATION_UTF8) {
            destination->utf8 = source->utf8;
            SetOnly(destination, REPRESENTATION_UTF8);
        } else if (source->available & REPRESENTATION_CODEPAGE) {
            // Another factory's name pointer must not be kept: take our own.
            const char *name = source->codepage;
            if (destination->factory != source->factory) {
                RC rc = StringFactoryQueryStandardName(destination->factory, &name, source->codepage);
                if (rc)
                    return FAIL(rc);
            }
            // The name was looked up first, so that a failure there leaves the destination's old
            // text whole.
            destination->codepageBytes = source->codepageBytes;
            SetOnly(destination, REPRESENTATION_CODEPAGE);
            destination->codepage = name;
        } else {
            // A source with no representation at all is empty.
            SetEmptyLocked(destination);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC SetUtf8Locked(HSTRING s, const char *bytes, size_t length)
{
    try {
        // Null bytes give an empty text whatever the length says. The bytes are not checked here;
        // ill-formed ones show up as U+FFFD once UTF-16 is made.
        s->utf8.assign(bytes ? bytes : "", bytes ? length : 0);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    SetOnly(s, REPRESENTATION_UTF8);
    return 0;
}

RC SetUtf16Locked(HSTRING s, const UCCHAR *units, size_t count)
{
    try {
        s->utf16.assign(units ? units : u"", units ? count : 0);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    SetOnly(s, REPRESENTATION_UTF16);
    return 0;
}

// Chooses how to keep a text by its encoding: UTF-8 as it is, byte-unit code pages as raw bytes
// with the factory's name for them, anything else converted to UTF-16 at once.
RC SetCodepageLocked(HSTRING s, const char *encoding, const char *bytes, size_t length)
{
    int type = 0;
    RC rc = StringFactoryQueryCodepageType(s->factory, encoding, &type);
    if (rc)
        return FAIL(rc);
    if (type == CODEPAGE_TYPE_UTF8)
        return SetUtf8Locked(s, bytes, length);
    if (type == CODEPAGE_TYPE_BYTE_UNITS) {
        const char *name = nullptr;
        rc = StringFactoryQueryStandardName(s->factory, &name, encoding);
        if (rc)
            return FAIL(rc);
        // Padding from fixed-size fields is no text: the five bytes "abc", 0, 0 are kept as three.
        while (length > 0 && bytes[length - 1] == 0)
            --length;
        try {
            s->codepageBytes.assign(bytes ? bytes : "", bytes ? length : 0);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        SetOnly(s, REPRESENTATION_CODEPAGE);
        s->codepage = name;
        return 0;
    }
    std::u16string units;
    rc = CodepageToUnits(s->factory, encoding, bytes ? bytes : "", bytes ? length : 0, units);
    if (rc)
        return FAIL(rc);
    // Here zeros are cut after the conversion, since in a wide encoding a zero byte can be half a
    // character: "A" in UTF-16LE is 41 00.
    while (!units.empty() && units.back() == 0)
        units.pop_back();
    s->utf16.swap(units);
    SetOnly(s, REPRESENTATION_UTF16);
    return 0;
}

// Bytes in the string's own code page are simply added; otherwise the text moves to UTF-16 and
// stays there, so appending can change the string's primary representation.
RC AppendCodepageLocked(HSTRING s, const char *encoding, const char *bytes, size_t length)
{
    RC rc = 0;
    try {
        if (s->primary == REPRESENTATION_CODEPAGE &&
            StringFactoryCompareEncodingNames(StringFactoryIanaName(encoding), s->codepage) == 0) {
            const char *name = s->codepage;
            s->codepageBytes.append(bytes, length);
            // The other representations still lack the new bytes and must go, and so must the
            // cached conversion below.
            KeepOnly(s, REPRESENTATION_CODEPAGE);
            s->codepage = name;
            DropCache(s);
            return 0;
        }
        rc = MakeUtf16(s);
        if (rc)
            return rc;
        // Converted into a separate buffer, so that a failure leaves the text without a half-added
        // piece.
        std::u16string units;
        rc = CodepageToUnits(s->factory, encoding, bytes, length, units);
        if (rc)
            return FAIL(rc);
        s->utf16.append(units);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    SetOnly(s, REPRESENTATION_UTF16);
    return 0;
}

// Tries the cached conversion, then the string's own bytes, then converts through UTF-16 and
// caches the result. The returned pointer lies inside the string: it ends with the next change of
// content, and a cached one also when another encoding is asked for.
RC QueryCodepageLocked(HSTRING s, const char *encoding, const char **bytes, size_t *length)
{
    if (s->cached && StringFactoryCompareEncodingNames(s->cachedEncoding.c_str(), encoding) == 0) {
        *bytes = s->cachedText.c_str();
        if (length)
            *length = s->cachedText.size();
        return 0;
    }
    // Compared by name, so that asking for an unknown encoding enters nothing
    // into the factory's catalogue.
    if ((s->available & REPRESENTATION_CODEPAGE) &&
        StringFactoryCompareEncodingNames(StringFactoryIanaName(encoding), s->codepage) == 0) {
        *bytes = s->codepageBytes.c_str();
        if (length)
            *length = s->codepageBytes.size();
        return 0;
    }
    RC rc = MakeUtf16(s);
    if (rc)
        return rc;
    // A converter of its own: no factory lock is needed for this one.
    UErrorCode status = U_ZERO_ERROR;
    UConverter *converter = ucnv_open(encoding, &status);
    if (U_FAILURE(status) || !converter) {
        TRACE_ERROR("Error creating code page converter");
        return FAIL(RC_OPEN_ICU_CONVERTER);
    }
    std::string converted;
    rc = ConvertUnitsToBytes(converter, s->utf16.data(), s->utf16.size(), converted);
    ucnv_close(converter);
    if (rc)
        return FAIL(rc);
    try {
        // This assignment can throw, so it comes before the swap: if it fails, the old cached text
        // still matches its old encoding name.
        s->cachedEncoding = encoding;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    s->cachedText.swap(converted);
    s->cached = true;
    *bytes = s->cachedText.c_str();
    if (length)
        *length = s->cachedText.size();
    return 0;
}

// Whether bytes 0 to 127 of a code-page string stand for the ASCII characters
// one by one, so that an ASCII character can be replaced byte by byte.
bool AsciiTransparent(HSTRING s)
{
    FactoryGuard guard(s->factory);
    CONVERTER_ENTRY *entry = nullptr;
    // A failure just means false, and the caller then takes the slower way through UTF-16.
    if (guard.rc() || StringFactoryQueryConverter(s->factory, s->codepage, true, &entry))
        return false;
    // Only converter kinds whose multi-byte characters contain no bytes below 128 are let through.
    // In Shift-JIS, for instance, the second byte of a character can be 0x5C, the backslash, and a
    // bytewise replacement would damage it.
    switch (ucnv_getType(entry->converter)) {
    case UCNV_SBCS:
    case UCNV_LATIN_1:
    case UCNV_US_ASCII:
    case UCNV_CESU8:
        break;
    default:
        return false;
    }
    // The kind alone is not enough: an EBCDIC code page is single-byte too but has "A" at 0xC1. So
    // all 128 bytes are converted and each must come out as its own value.
    char ascii[128];
    for (int i = 0; i < 128; ++i)
        ascii[i] = static_cast<char>(i);
    std::u16string units;
    if (ConvertBytesToUnits(entry->converter, ascii, sizeof ascii, units) || units.size() != 128)
        return false;
    for (int i = 0; i < 128; ++i)
        if (units[static_cast<size_t>(i)] != i)
            return false;
    return true;
}

// Fits a length difference into int without losing its sign: 3000000000 gives 2147483647. The
// lower end is -INT_MAX, so the result can be negated without overflow.
int Clamp(int64_t difference)
{
    return difference > INT_MAX ? INT_MAX : difference < -INT_MAX ? -INT_MAX : static_cast<int>(difference);
}

int CompareLocked(HSTRING a, HSTRING b)
{
    int representation = 0;
    RC rc = CommonRepresentation(a, b, &representation);
    // A failed conversion is reported and then counts as equal, because the result has no room for
    // an error.
    if (rc) {
        REPORT_RC(rc);
        return 0;
    }
    // The sign tells how b stands against a.
    switch (representation) {
    case REPRESENTATION_CODEPAGE: {
        size_t la = a->codepageBytes.size();
        size_t lb = b->codepageBytes.size();
        // In a code page the shorter text comes first whatever its letters. For a = "b" and b =
        // "aa" this gives 1, while the UTF-8 branch gives a negative number, so the order depends
        // on the representation the two strings share.
        if (la != lb)
            return Clamp(static_cast<int64_t>(lb) - static_cast<int64_t>(la));
        return std::strncmp(b->codepageBytes.c_str(), a->codepageBytes.c_str(), la);
    }
    case REPRESENTATION_UTF8: {
        size_t la = a->utf8.size();
        size_t lb = b->utf8.size();
        int c = std::memcmp(b->utf8.data(), a->utf8.data(), std::min(la, lb));
        return c ? c : Clamp(static_cast<int64_t>(lb) - static_cast<int64_t>(la));
    }
    default: {
        size_t la = a->utf16.size();
        size_t lb = b->utf16.size();
        // Compares bytes, not units. On a little-endian machine U+0100 (00 01) therefore comes
        // before U+0041 (41 00): a fixed order, but not an alphabetical one.
        int c = std::memcmp(b->utf16.data(), a->utf16.data(), std::min(la, lb) * sizeof(UCCHAR));
        return c ? c : Clamp(static_cast<int64_t>(lb) - static_cast<int64_t>(la));
    }
    }
}

// Where a cut of a UTF-8 text at limit bytes must go so that no character
// is split: limit itself, or the start of the character that crosses it.
size_t Utf8SafeCut(const char *text, size_t limit)
{
    // Steps back over at most three continuation bytes to the lead byte. Example: limit 1024 and
    // the bytes E2 82 AC at 1022 to 1024. 82 at 1023 is a continuation, so lead becomes 1023 and
    // the lead byte is E2 at 1022. It announces 3 bytes, but only 2 lie before the limit, so the
    // cut goes to 1022.
    size_t lead = limit;
    int continuation = 0;
    while (lead > 0 && continuation < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
        --lead;
        ++continuation;
    }
    if (lead == 0)
        return limit;
    unsigned char byte = static_cast<unsigned char>(text[lead - 1]);
    // The length a lead byte announces: 2 for C2 to DF, 3 for E0 to EF, 4 for F0 to F4. ASCII and
    // bytes that cannot lead give 0, which leaves the limit as it is.
    size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? (byte < 0xF0 ? 3 : 0) : byte >= 0xC2 ? 2 : 0;
    if (length > static_cast<size_t>(continuation) + 1)
        return lead - 1;
    return limit;
}

// Pure ASCII is the same in Latin-1 and UTF-8, so StringAppendFormat has to choose between them
// only when this is true.
bool HasNonAscii(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return true;
    return false;
}

bool IsWellFormedUtf8(const char *text, size_t length)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // Without a destination ICU only counts the units and reports a buffer overflow for any text
    // that is not empty. That status is expected, so just the two codes for bad input count.
    u_strFromUTF8(nullptr, 0, &units, text, static_cast<int32_t>(length), &status);
    return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
}

} // namespace

// Indexed by byte value, so cast a char to unsigned char first. Digits give 0 to 15, all other
// bytes -1; each of the 32 rows covers eight codes.
const int32_t HexDigitValues[256] = {
#define ROW(n)                                                                                                         \
    HexValue(n), HexValue(n + 1), HexValue(n + 2), HexValue(n + 3), HexValue(n + 4), HexValue(n + 5), HexValue(n + 6), \
        HexValue(n + 7)
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),  ROW(64),  ROW(72),  ROW(80),
    ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120), ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168),
    ROW(176), ROW(184), ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

// Frees the string whatever its reference count is and does not give back the factory's reference;
// StringDestroy does that. The lock must not be held any more, as it is destroyed here.
void StringFree(HSTRING string)
{
    if (string->lock && MutexDestroy(string->lock))
        REPORT_DESTROY("Mutex", "StringDestroy");
    delete string;
}

// ---------------------------------------------------------------------------
// Creation and release.

RC StringCreate(HSTRING *string, StringFactory *factory)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    StringFactory *f = nullptr;
    RC rc = StringFactoryResolve(factory, &f);
    if (rc)
        return rc;
    HSTRING s = nullptr;
    // A string from the pool is already empty, has the count 1 and still owns its lock and
    // factory, so nothing has to be set up again. Only the pool itself needs the factory's lock.
    if (f->pooling) {
        FactoryGuard guard(f);
        if (guard.rc())
            return guard.rc();
        if (!f->pool.empty()) {
            s = f->pool.back();
            f->pool.pop_back();
        }
    }
    if (!s) {
        s = new (std::nothrow) QorString;
        if (!s)
            return FAIL(RC_OUT_OF_MEMORY);
        if (f->locking && (rc = MutexCreate(&s->lock)) != 0) {
            delete s;
            return FAIL(rc);
        }
        s->factory = f;
    }
    // Counted after everything that can fail, so an error path has no factory reference to give
    // back.
    f->refCount.fetch_add(1);
    *string = s;
    return 0;
}

namespace {

// Creates a string and fills it; on failure nothing is left behind.
template <class Fill> RC CreateFilled(HSTRING *string, StringFactory *factory, Fill fill)
{
    HSTRING s = nullptr;
    RC rc = StringCreate(&s, factory);
    if (rc)
        return rc;
    // The caller's pointer is written only after this succeeded; on failure it keeps its old
    // value.
    rc = fill(s);
    if (rc) {
        StringDestroy(s);
        return rc;
    }
    *string = s;
    return 0;
}

} // namespace

RC StringCreateFromUtf8String(HSTRING *string, StringFactory *factory, const char *text)
{
    if (!string || !text)
        return RC_INVALID_PARAMETER;
    return CreateFilled(string, factory,
                        [&](HSTRING s) { return StringSetUtf8StringWithLength(s, text, std::strlen(text)); });
}

RC StringCreateFromLatin1String(HSTRING *string, StringFactory *factory, const char *text)
{
    if (!string || !text)
        return RC_INVALID_PARAMETER;
    return StringCreateFromCodepageStringWithLength(string, factory, "ISO-8859-1", text, std::strlen(text));
}

RC StringCreateFromCodepageString(HSTRING *string, StringFactory *factory, const char *encoding, const char *text)
{
    if (!string || !encoding || !text)
        return RC_INVALID_PARAMETER;
    return StringCreateFromCodepageStringWithLength(string, factory, encoding, text, std::strlen(text));
}

RC StringCreateFromCodepageStringWithLength(HSTRING *string, StringFactory *factory, const char *encoding,
                                            const void *bytes, size_t length)
{
    if (!string || !encoding || !bytes)
        return RC_INVALID_PARAMETER;
    return CreateFilled(string, factory,
                        [&](HSTRING s) { return StringSetCodepageStringWithLength(s, encoding, bytes, length); });
}

// Skips the lookup of the encoding for callers that create many strings in one code page. Kinds
// that need a converter go the ordinary way.
RC StringCreateFromResolvedCodepage(HSTRING *string, StringFactory *factory, const STRING_CODEPAGE *codepage,
                                    const void *bytes, size_t length)
{
    if (!string || !codepage || !codepage->encoding || !bytes)
        return RC_INVALID_PARAMETER;
    if (codepage->type != CODEPAGE_TYPE_UTF8 && (codepage->type != CODEPAGE_TYPE_BYTE_UNITS || !codepage->standardName))
        return StringCreateFromCodepageStringWithLength(string, factory, codepage->encoding, bytes, length);
    // The new string is no other thread's yet: it is filled without its lock.
    return CreateFilled(string, factory, [&](HSTRING s) -> RC {
        const char *text = static_cast<const char *>(bytes);
        if (codepage->type == CODEPAGE_TYPE_UTF8)
            return SetUtf8Locked(s, text, length);
        // as SetCodepageLocked keeps byte units
        while (length > 0 && text[length - 1] == 0)
            --length;
        try {
            s->codepageBytes.assign(text, length);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        SetOnly(s, REPRESENTATION_CODEPAGE);
        // The pointer is kept, not copied, and SameCodepage compares it by address within a
        // factory. The code page must therefore have been resolved with the factory that owns this
        // string.
        s->codepage = codepage->standardName;
        return 0;
    });
}

RC StringCreateFromUtf16StringWithLength(HSTRING *string, StringFactory *factory, const UCCHAR *units, int count)
{
    if (!string || !units)
        return RC_INVALID_PARAMETER;
    return CreateFilled(string, factory, [&](HSTRING s) { return StringSetUtf16StringWithLength(s, units, count); });
}

RC StringCreateCopy(HSTRING *string, HSTRING source)
{
    if (!string || !source)
        return FAIL(RC_INVALID_PARAMETER);
    return CreateFilled(string, source->factory, [&](HSTRING s) {
        // Only the source is locked, since no other thread knows the new string yet. Both have the
        // same factory, so CopyContent can take over the code-page name as it is.
        StringGuard guard(source);
        if (guard.rc())
            return guard.rc();
        return CopyContent(s, source);
    });
}

RC StringCreateReference(HSTRING *string, HSTRING source)
{
    if (!string || !source)
        return FAIL(RC_INVALID_PARAMETER);
    // StringDestroy looks for the last reference and empties the string under this same lock, so
    // counting up must not fall in between.
    StringGuard guard(source);
    if (guard.rc())
        return guard.rc();
    source->refCount.fetch_add(1);
    *string = source;
    return 0;
}

RC StringCreateWithReplacements(HSTRING *string, HSTRING source, const STRING_REPLACEMENT *pairs, int pairCount)
{
    if (!string || !source || (!pairs && pairCount > 0))
        return FAIL(RC_INVALID_PARAMETER);
    // Filled under the source's lock but turned into a string after that lock is released.
    std::string output;
    {
        StringGuard guard(source);
        if (guard.rc())
            return guard.rc();
        RC rc = MakeUtf8(source);
        if (rc)
            return rc;
        const std::string &text = source->utf8;
        try {
            output.reserve(text.size() + 256);
            size_t i = 0;
            while (i < text.size()) {
                bool replaced = false;
                // At each position the first matching pair in array order wins, and replaced text
                // is not searched again: with a to b and b to a, "ab" becomes "ba".
                for (int p = 0; p < pairCount && !replaced; ++p) {
                    const char *search = pairs[p].search;
                    size_t n = search ? std::strlen(search) : 0;
                    // A null or empty search text is skipped; it would match everywhere without
                    // moving i forward, and the loop would not end.
                    if (n == 0 || n > text.size() - i || text.compare(i, n, search) != 0)
                        continue;
                    // A null replacement simply removes the match.
                    if (pairs[p].replacement)
                        output += pairs[p].replacement;
                    i += n;
                    replaced = true;
                }
                if (!replaced)
                    output += text[i++];
            }
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    return CreateFilled(string, source->factory,
                        [&](HSTRING s) { return StringSetUtf8StringWithLength(s, output.data(), output.size()); });
}

// Drops one reference. The last one either puts the emptied string into the factory's pool or
// frees it, and gives back the string's reference on the factory.
RC StringDestroy(HSTRING string)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    // Read now, because the string may be gone by the time the factory is needed again.
    StringFactory *factory = string->factory;
    bool pool = false;
    bool release = false;
    {
        StringGuard guard(string);
        if (guard.rc())
            return guard.rc();
        // The count is deliberately not lowered here: the string goes to the pool with 1, as
        // StringCreate expects it.
        if (factory->pooling && string->refCount.load() == 1) {
            SetEmptyLocked(string);
            pool = true;
        } else if (string->refCount.fetch_sub(1) == 1) {
            release = true;
        }
    }
    // The string's lock has been released by now, so the factory's lock is not taken inside it,
    // and StringFree below does not destroy a mutex that is held.
    if (pool) {
        FactoryGuard guard(factory);
        try {
            factory->pool.push_back(string);
        } catch (const std::bad_alloc &) {
            // When the pool cannot grow, the string is freed instead of being lost.
            release = true;
        }
    }
    if (release)
        StringFree(string);
    // Comes last, after the pool has been used, because the factory may go with its last
    // reference.
    if (pool || release)
        return StringFactoryDestroy(factory);
    return 0;
}

RC StringDestroyCallback(void *string) { return StringDestroy(static_cast<HSTRING>(string)); }

// ---------------------------------------------------------------------------
// Setting the content.

RC StringSetUtf8StringWithLength(HSTRING string, const char *bytes, size_t length)
{
    if (!string || (!bytes && length))
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    return SetUtf8Locked(string, bytes, length);
}

RC StringSetUtf16StringWithLength(HSTRING string, const UCCHAR *units, int count)
{
    if (!string || (!units && count))
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    // A negative count means a text that ends with a zero unit. The check above has refused null
    // units with any count but 0, so u_strlen gets a real pointer.
    size_t n = count < 0 ? static_cast<size_t>(u_strlen(units)) : static_cast<size_t>(count);
    return SetUtf16Locked(string, units, n);
}

RC StringSetCodepageStringWithLength(HSTRING string, const char *encoding, const void *bytes, size_t length)
{
    if (!string || !encoding || (!bytes && length))
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    return SetCodepageLocked(string, encoding, static_cast<const char *>(bytes), length);
}

RC StringSetEmpty(HSTRING string)
{
    if (!string)
        return RC_INVALID_PARAMETER;
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    SetEmptyLocked(string);
    return 0;
}

RC StringCopy(HSTRING destination, HSTRING source)
{
    if (!destination || !source)
        return FAIL(RC_INVALID_PARAMETER);
    // CopyContent needs two distinct strings, and a copy onto itself changes nothing anyway.
    if (destination == source)
        return 0;
    PairGuard guard(destination, source);
    if (guard.rc())
        return guard.rc();
    return CopyContent(destination, source);
}

RC StringAppendString(HSTRING destination, HSTRING source)
{
    if (!destination || !source)
        return FAIL(RC_INVALID_PARAMETER);
    // Both arguments may be the same string: it is then locked once, and "ab" becomes "abab".
    PairGuard guard(destination, source);
    if (guard.rc())
        return guard.rc();
    int representation = 0;
    // May convert either string, so the source can gain a representation although its text stays
    // the same. The destination keeps only the common one.
    RC rc = CommonRepresentation(destination, source, &representation);
    if (rc)
        return FAIL(rc);
    try {
        switch (representation) {
        case REPRESENTATION_CODEPAGE: {
            const char *name = destination->codepage;
            destination->codepageBytes.append(source->codepageBytes);
            SetOnly(destination, REPRESENTATION_CODEPAGE);
            destination->codepage = name;
            break;
        }
        case REPRESENTATION_UTF8:
            destination->utf8.append(source->utf8);
            SetOnly(destination, REPRESENTATION_UTF8);
            break;
        default:
            destination->utf16.append(source->utf16);
            SetOnly(destination, REPRESENTATION_UTF16);
            break;
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC StringAppendCodepageStringWithLength(HSTRING string, const char *encoding, const void *bytes, size_t length)
{
    if (!string || !encoding || (!bytes && length))
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    return AppendCodepageLocked(string, encoding, bytes ? static_cast<const char *>(bytes) : "", length);
}

// Formats into a fixed buffer and appends at most 1024 bytes; longer output is cut without an
// error.
RC StringAppendFormat(HSTRING string, const char *format, ...)
{
    if (!string || !format)
        return FAIL(RC_INVALID_PARAMETER);
    char buffer[kFormatLimit + 1];
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (written < 0)
        return FAIL(RC_INVALID_FORMAT);
    // vsnprintf returns the length the whole text would have had, so 3000 must be brought down to
    // the 1024 bytes that are really in the buffer.
    size_t length = std::min(static_cast<size_t>(written), kFormatLimit);
    // Texts put together from UTF-8 names stay UTF-8, cut before a character
    // that does not fit whole; any other text is Latin-1, as many bytes as fit.
    const char *encoding = "ISO-8859-1";
    // Looks for a character boundary only if the text was cut. The shorter length is used only if
    // the bytes turn out to be UTF-8.
    size_t cut = static_cast<size_t>(written) > kFormatLimit ? Utf8SafeCut(buffer, kFormatLimit) : length;
    if (HasNonAscii(buffer, length) && IsWellFormedUtf8(buffer, cut)) {
        encoding = "UTF-8";
        length = cut;
    }
    RC rc = StringAppendCodepageStringWithLength(string, encoding, buffer, length);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StringReplaceChar(HSTRING string, UCCHAR character, UCCHAR replacement)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    if (PrimaryLength(string) == 0)
        return 0;
    // In UTF-8 a byte below 128 always stands for itself, so an ASCII character can be replaced in
    // place when its replacement is ASCII too. A code page has to prove the same in
    // AsciiTransparent.
    bool ascii = character < 128 && replacement < 128;
    std::string *bytes = nullptr;
    if (string->primary == REPRESENTATION_UTF8 && ascii)
        bytes = &string->utf8;
    else if (string->primary == REPRESENTATION_CODEPAGE && ascii && AsciiTransparent(string))
        bytes = &string->codepageBytes;
    if (bytes) {
        std::replace(bytes->begin(), bytes->end(), static_cast<char>(character), static_cast<char>(replacement));
        const char *name = string->codepage;
        // The bytes of the primary representation changed, so the others and the cached conversion
        // are stale.
        SetOnly(string, string->primary);
        string->codepage = name;
        return 0;
    }
    // Any other case goes through the units, where every character is one
    // value (stateful and multi-byte code pages included).
    RC rc = MakeUtf16(string);
    if (rc)
        return rc;
    // Works on single 16-bit units, so a character beyond U+FFFF, which takes two of them, cannot
    // be named here.
    std::replace(string->utf16.begin(), string->utf16.end(), character, replacement);
    SetOnly(string, REPRESENTATION_UTF16);
    return 0;
}

// ---------------------------------------------------------------------------
// Queries.

RC StringQueryEncoding(HSTRING string, const char **encoding)
{
    if (!string || !encoding)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    switch (string->primary) {
    case REPRESENTATION_UTF8:
        *encoding = "UTF-8";
        break;
    case REPRESENTATION_UTF16:
        *encoding = "UTF-16";
        break;
    case REPRESENTATION_CODEPAGE:
        *encoding = string->codepage;
        break;
    // A string without a primary representation leaves *encoding untouched, so callers should give
    // it a value beforehand.
    default:
        break;
    }
    return 0;
}

// Returns a pointer into the string, not a copy. It is used after the lock is released, so it
// holds only while nobody changes the string and the caller's reference lasts.
RC StringQueryUTF8String(HSTRING string, const char **text)
{
    if (!string || !text)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    RC rc = MakeUtf8(string);
    if (rc)
        return rc;
    *text = string->utf8.c_str();
    return 0;
}

// For use inside expressions: a failure, a null string included, is reported and gives null
// instead of a code.
const char *StringGetUTF8String(HSTRING string)
{
    const char *text = nullptr;
    RC rc = StringQueryUTF8String(string, &text);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    return text;
}

RC StringQueryUTF16String(HSTRING string, const UCCHAR **units, int *count)
{
    if (!string || !units)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    RC rc = MakeUtf16(string);
    if (rc)
        return rc;
    // The count is an int, so a longer text is refused rather than given a wrong length.
    if (string->utf16.size() > static_cast<size_t>(INT_MAX))
        return FAIL(RC_CONVERT_STRING);
    *units = string->utf16.c_str();
    if (count)
        *count = static_cast<int>(string->utf16.size());
    return 0;
}

const UCCHAR *StringGetUTF16String(HSTRING string)
{
    const UCCHAR *units = nullptr;
    RC rc = StringQueryUTF16String(string, &units, nullptr);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    return units;
}

RC StringQueryCodepageString(HSTRING string, const char *encoding, const char **bytes, size_t *length)
{
    if (!string || !encoding || !bytes)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    return QueryCodepageLocked(string, encoding, bytes, length);
}

const char *StringGetLatin1String(HSTRING string)
{
    const char *bytes = nullptr;
    RC rc = StringQueryCodepageString(string, "ISO-8859-1", &bytes, nullptr);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    return bytes;
}

bool StringHasLatin1Prefix(HSTRING string, const char *prefix)
{
    if (!string || !prefix)
        return false;
    StringGuard guard(string);
    if (guard.rc())
        return false;
    const char *bytes = nullptr;
    size_t length = 0;
    if (QueryCodepageLocked(string, "ISO-8859-1", &bytes, &length))
        return false;
    // An empty prefix matches every string. The length test comes first so that memcmp does not
    // read beyond a shorter text.
    size_t n = std::strlen(prefix);
    return n <= length && std::memcmp(bytes, prefix, n) == 0;
}

// Null counts as empty here, while StringQueryEmpty refuses it. No conversion is made; the primary
// representation is enough.
bool StringIsEmpty(HSTRING string)
{
    if (!string)
        return true;
    StringGuard guard(string);
    return PrimaryLength(string) == 0;
}

RC StringQueryEmpty(HSTRING string, bool *empty)
{
    if (!string || !empty)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    *empty = PrimaryLength(string) == 0;
    return 0;
}

// Gives the last stored byte or unit of the primary representation without decoding it, and 0 for
// an empty string. An "é" at the end gives 0xE9 from UTF-16 but 0xA9 from UTF-8.
RC StringQueryLastChar(HSTRING string, UCCHAR *character)
{
    if (!string || !character)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    *character = 0;
    switch (string->primary) {
    case REPRESENTATION_CODEPAGE:
        if (!string->codepageBytes.empty())
            *character = static_cast<unsigned char>(string->codepageBytes.back());
        break;
    case REPRESENTATION_UTF8:
        if (!string->utf8.empty())
            *character = static_cast<unsigned char>(string->utf8.back());
        break;
    case REPRESENTATION_UTF16:
        if (!string->utf16.empty())
            *character = string->utf16.back();
        break;
    default:
        break;
    }
    return 0;
}

// An empty text is true, since it holds no other character; a null string or a failed conversion
// is true as well, with a warning.
bool StringContainsOnlyHexChars(HSTRING string)
{
    const char *bytes = nullptr;
    size_t length = 0;
    if (!string || StringQueryCodepageString(string, "ISO-8859-1", &bytes, &length)) {
        TRACE_WARNING("String is empty - can't check for hex chars");
        return true;
    }
    // The cast matters: bytes from 0x80 up are negative where char is signed and would index
    // before the table.
    for (size_t i = 0; i < length; ++i)
        if (HexDigitValues[static_cast<unsigned char>(bytes[i])] < 0)
            return false;
    return true;
}

// Hands out a copy that the caller owns, allocated with MemAlloc. Only spaces are changed, so "my
// name" becomes "my_name"; other characters that XML names forbid stay.
RC StringQueryXMLName(HSTRING string, char **name)
{
    if (!string || !name)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    RC rc = MakeUtf8(string);
    if (rc)
        return rc;
    const std::string &text = string->utf8;
    char *copy = static_cast<char *>(MemAlloc(text.size() + 1));
    if (!copy)
        return FAIL(RC_OUT_OF_MEMORY);
    // The length includes the terminating zero; the replacement below stops before it.
    std::memcpy(copy, text.c_str(), text.size() + 1);
    std::replace(copy, copy + text.size(), ' ', '_');
    *name = copy;
    return 0;
}

// The sign tells how b stands against a, the reverse of strcmp: a null a gives 1, a null b gives
// -1. Two nulls, or one string passed twice, are equal without any locking.
int StringCompare(HSTRING a, HSTRING b)
{
    if (a == b)
        return 0;
    if (!a)
        return 1;
    if (!b)
        return -1;
    PairGuard guard(a, b);
    if (guard.rc()) {
        REPORT_RC(guard.rc());
        return 0;
    }
    return CompareLocked(a, b);
}

int StringCompareLocking(HSTRING a, HSTRING b) { return StringCompare(a, b); }

// Brings both strings to UTF-16 first, so that CompareLocked uses the same branch for every pair.
// Otherwise the order would change with the representations present, and a sort or search needs
// one consistent order.
int StringCompareCallback(const void *a, const void *b)
{
    HSTRING sa = static_cast<HSTRING>(const_cast<void *>(a));
    HSTRING sb = static_cast<HSTRING>(const_cast<void *>(b));
    RC rc = sa ? StringConvertToUTF16(sa) : 0;
    if (rc == 0 && sb)
        rc = StringConvertToUTF16(sb);
    if (rc) {
        REPORT_RC(rc);
        return 0;
    }
    return StringCompare(sa, sb);
}

// ---------------------------------------------------------------------------
// Internal operations.

RC StringLock(HSTRING string)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    if (!string->lock)
        return 0;
    RC rc = MutexLock(string->lock);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StringUnlock(HSTRING string)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    if (!string->lock)
        return 0;
    RC rc = MutexUnlock(string->lock);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Makes the representation ahead of need. The text, the primary representation and pointers
// already handed out stay as they are.
RC StringConvertToUTF16(HSTRING string)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    return MakeUtf16(string);
}

RC StringConvertToUTF8(HSTRING string)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    return MakeUtf8(string);
}

// On success both strings really hold the representation returned, as any conversion has been
// done. The locks are released again on return, so this lasts only while neither string is
// changed.
RC StringQueryCommonRepresentation(HSTRING a, HSTRING b, int *representation)
{
    if (!a || !b || !representation)
        return FAIL(RC_INVALID_PARAMETER);
    PairGuard guard(a, b);
    if (guard.rc())
        return guard.rc();
    RC rc = CommonRepresentation(a, b, representation);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StringKeepRepresentations(HSTRING string, int representations)
{
    if (!string)
        return FAIL(RC_INVALID_PARAMETER);
    StringGuard guard(string);
    if (guard.rc())
        return guard.rc();
    const char *name = string->codepage;
    // Masked with what is available, so that no bit gets set for a buffer that was never filled.
    KeepOnly(string, representations & string->available);
    if (string->available & REPRESENTATION_CODEPAGE)
        string->codepage = name;
    return 0;
}
