// Core strings: text held as code-page bytes, UTF-8 or UTF-16 and converted
// on demand through the converters of the string's factory.
#ifndef TRELLAN_QORSTRING_H
#define TRELLAN_QORSTRING_H

#include "rc.h"

#include <cstddef>
#include <cstdint>

// One UTF-16 code unit, machine byte order (ICU's UChar).  Repeated here so
// the header stands alone; the same typedef lives with the shared types.
typedef char16_t UCCHAR;

struct _QorString;
typedef struct _QorString QorString;
typedef QorString *HSTRING;

struct _StringFactory;
typedef struct _StringFactory StringFactory;

// Representation codes, as a single value and as bits of a set.
typedef enum _STRING_REPRESENTATION {
    REPRESENTATION_NONE = 0,
    REPRESENTATION_CODEPAGE = 1,
    REPRESENTATION_UTF8 = 2,
    REPRESENTATION_UTF16 = 4,
} STRING_REPRESENTATION;

// Value of each hexadecimal digit byte ('0'-'9', 'A'-'F', 'a'-'f'); -1 for every other byte.
extern const int32_t HexDigitValues[256];

// One search text and its replacement for StringCreateWithReplacements.
typedef struct _STRING_REPLACEMENT {
    const char *search;
    const char *replacement;
} STRING_REPLACEMENT;

// Creation and release.  A null factory means the process-wide default one.
RC StringCreate(HSTRING *string, StringFactory *factory);
RC StringCreateFromUtf8String(HSTRING *string, StringFactory *factory, const char *text);
RC StringCreateFromLatin1String(HSTRING *string, StringFactory *factory, const char *text);
RC StringCreateFromCodepageString(HSTRING *string, StringFactory *factory, const char *encoding, const char *text);
RC StringCreateFromCodepageStringWithLength(HSTRING *string, StringFactory *factory, const char *encoding,
                                            const void *bytes, size_t length);
// The same with the encoding resolved by StringFactoryResolveCodepage of the
// same factory: text of byte units or UTF-8 needs no look-up of the encoding.
struct _STRING_CODEPAGE;
RC StringCreateFromResolvedCodepage(HSTRING *string, StringFactory *factory, const struct _STRING_CODEPAGE *codepage,
                                    const void *bytes, size_t length);
// count below 0: the units are zero-terminated.
RC StringCreateFromUtf16StringWithLength(HSTRING *string, StringFactory *factory, const UCCHAR *units, int count);
RC StringCreateCopy(HSTRING *string, HSTRING source);
RC StringCreateReference(HSTRING *string, HSTRING source);
RC StringCreateWithReplacements(HSTRING *string, HSTRING source, const STRING_REPLACEMENT *pairs, int pairCount);
RC StringDestroy(HSTRING string);
RC StringDestroyCallback(void *string);

// Setting the content; each replaces the whole text.
RC StringSetUtf8StringWithLength(HSTRING string, const char *bytes, size_t length);
RC StringSetUtf16StringWithLength(HSTRING string, const UCCHAR *units, int count);
RC StringSetCodepageStringWithLength(HSTRING string, const char *encoding, const void *bytes, size_t length);
RC StringSetEmpty(HSTRING string);
RC StringCopy(HSTRING destination, HSTRING source);
RC StringAppendString(HSTRING destination, HSTRING source);
RC StringAppendCodepageStringWithLength(HSTRING string, const char *encoding, const void *bytes, size_t length);
// At most 1024 bytes of the formatted text are appended; a cut never splits a
// UTF-8 character.  The format is always a literal of ours.
RC StringAppendFormat(HSTRING string, const char *format, ...) __attribute__((format(printf, 2, 3)));
RC StringReplaceChar(HSTRING string, UCCHAR character, UCCHAR replacement);

// Queries.  Returned pointers belong to the string and stay valid until it
// changes or is released.
RC StringQueryEncoding(HSTRING string, const char **encoding);
RC StringQueryUTF8String(HSTRING string, const char **text);
const char *StringGetUTF8String(HSTRING string);
RC StringQueryUTF16String(HSTRING string, const UCCHAR **units, int *count);
const UCCHAR *StringGetUTF16String(HSTRING string);
RC StringQueryCodepageString(HSTRING string, const char *encoding, const char **bytes, size_t *length);
const char *StringGetLatin1String(HSTRING string);
bool StringHasLatin1Prefix(HSTRING string, const char *prefix);
bool StringIsEmpty(HSTRING string);
RC StringQueryEmpty(HSTRING string, bool *empty);
RC StringQueryLastChar(HSTRING string, UCCHAR *character);
bool StringContainsOnlyHexChars(HSTRING string);
// A new block (free it with MemFree): the UTF-8 text with blanks as underscores.
RC StringQueryXMLName(HSTRING string, char **name);

// Positive when a sorts before b, negative when after, 0 when equal; a null
// string sorts first.  Code-page texts order by length first.
int StringCompare(HSTRING a, HSTRING b);
int StringCompareLocking(HSTRING a, HSTRING b);
// FNCOMPARE over two HSTRING items.
int StringCompareCallback(const void *a, const void *b);

// Used by other core modules.
RC StringLock(HSTRING string);
RC StringUnlock(HSTRING string);
RC StringConvertToUTF16(HSTRING string);
RC StringConvertToUTF8(HSTRING string);
RC StringQueryCommonRepresentation(HSTRING a, HSTRING b, int *representation);
RC StringKeepRepresentations(HSTRING string, int representations);

#endif
