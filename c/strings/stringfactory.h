// String factories: the makers of core strings with their shared table of
// ICU converters (also the program's catalogue of code pages), an optional
// pool of released strings, the process-wide ICU set-up and the code-page
// detector.
#ifndef TRELLAN_STRINGFACTORY_H
#define TRELLAN_STRINGFACTORY_H

#include "qorstring.h"

#include <cstdint>

// Growable arrays (array.h): UTF-16 units travel in a GROW_ARRAY of element
// size 2, bytes in a GROW_ARRAY64 of element size 1.
struct _GROW_ARRAY;
typedef struct _GROW_ARRAY GROW_ARRAY;
struct _GROW_ARRAY64;
typedef struct _GROW_ARRAY64 GROW_ARRAY64;

struct UConverter;

// Flags of StringFactoryCreate.
enum {
    STRING_FACTORY_NO_LOCKING = 1,
    STRING_FACTORY_POOLING = 2,
};

// Code-page types answered by StringFactoryQueryCodepageType.
typedef enum _CODEPAGE_TYPE {
    CODEPAGE_TYPE_UNCLASSIFIED = 0,
    CODEPAGE_TYPE_BYTE_UNITS = 1,
    CODEPAGE_TYPE_UTF8 = 2,
    CODEPAGE_TYPE_MULTI_BYTE = 3,
    CODEPAGE_TYPE_TWO_BYTE_UNITS = 4,
    CODEPAGE_TYPE_FOUR_BYTE_UNITS = 5,
} CODEPAGE_TYPE;

enum { CONVERTER_NAME_SIZE = 256 };

// One entry of a factory's converter table.  Entries stay for the factory's
// life, so the name's address identifies the code page.
typedef struct _CONVERTER_ENTRY {
    char name[CONVERTER_NAME_SIZE];
    UConverter *converter; // null until opened
} CONVERTER_ENTRY;

// The reference-counted list of extra code-page names found by the ICU set-up.
struct _CodepageList;
typedef struct _CodepageList CodepageList;

RC StringFactoryCreate(StringFactory **factory, CodepageList *codepages, unsigned flags);
RC StringFactoryCreateReference(StringFactory **factory, StringFactory *source);
RC StringFactoryDestroy(StringFactory *factory);

// Resolves null to the default factory (made on first use) and takes its lock.
RC StringFactoryLock(StringFactory *factory, StringFactory **resolved);
RC StringFactoryUnlock(StringFactory *factory);

RC StringFactoryQueryConverter(StringFactory *factory, const char *encoding, bool open, CONVERTER_ENTRY **entry);
RC StringFactoryAddConverter(StringFactory *factory, const char *name, CONVERTER_ENTRY **entry);
RC StringFactoryInsertConverter(StringFactory *factory, const char *name, int index, CONVERTER_ENTRY **entry);
RC StringFactoryQueryStandardName(StringFactory *factory, const char **name, const char *encoding);

// The catalogue: every ICU converter under its IANA name, plus the names
// entered from the code-page list and by look-ups, sorted without regard to case.
RC StringFactoryQueryCodepageCount(StringFactory *factory, int *count);
RC StringFactoryQueryCodepageByIndex(StringFactory *factory, const char **name, int index);
RC StringFactoryQueryCodepageType(StringFactory *factory, const char *encoding, int *type);
// An encoding resolved once for the many strings of one reader (a string
// element's during a mapping run): its code-page type and standard name, so
// that StringCreateFromResolvedCodepage looks up neither.
typedef struct _STRING_CODEPAGE {
    const char *encoding;
    const char *standardName; // the factory's, good for its life
    int type;                 // CODEPAGE_TYPE
} STRING_CODEPAGE;
RC StringFactoryResolveCodepage(StringFactory *factory, const char *encoding, STRING_CODEPAGE *codepage);
RC StringFactoryQueryCodepageUnitSize(StringFactory *factory, const char *encoding, int *size);
// printable[i] is 1 when byte value i converts to a printable character.
RC StringFactoryQueryPrintableBytes(StringFactory *factory, const char *encoding, char printable[256]);
RC StringFactoryQueryCodepageIncludesUtf16String(StringFactory *factory, const char *encoding, const UCCHAR *text,
                                                 int count, bool *included);
RC StringFactoryQueryCodepageIncludesString(StringFactory *factory, const char *encoding, HSTRING string,
                                            bool *included);

// source: bytes (GROW_ARRAY64, element size 1); destination: units (GROW_ARRAY, element size 2).
RC StringFactoryConvertCodepageToUtf16(StringFactory *factory, const char *encoding, const GROW_ARRAY64 *source,
                                       UCCHAR replacement, bool replaceNonPrintable, GROW_ARRAY *destination);
RC StringFactoryConvertUtf16ToCodepage(StringFactory *factory, const char *encoding, const GROW_ARRAY *source,
                                       GROW_ARRAY64 *destination);
// White space becomes a blank; controls, unassigned code points, U+FFFD and
// the soft hyphen become the replacement.
RC Utf16ReplaceNonPrintable(UCCHAR *units, int count, UCCHAR replacement);

// The converter table's order: ASCII letters compare without regard to case.
int StringFactoryCompareEncodingNames(const char *a, const char *b);
RC StringFactoryDestroyConverter(void *entry);

// ICU set-up, once per process.  With a data folder, ICU's own data sub-folder
// (U_ICUDATA_NAME) is appended to it (the string changes) and the converter
// files found there become extra code pages of every factory created afterwards.
RC StringFactoryInitICU(CodepageList **codepages, HSTRING dataFolder, bool createMissing);
RC StringFactoryTermICU(CodepageList *codepages);
RC StringFactoryAddCodepageFileCallback(void *codepages, HSTRING path, bool *stop);

// Charset detection.
typedef struct _CODEPAGE_MATCH {
    char language[256];
    float confidence; // 0 to 100
    const char *name; // the default factory's standard name
} CODEPAGE_MATCH;

struct _CodepageDetector;
typedef struct _CodepageDetector CodepageDetector;

RC CodepageDetectorCreate(CodepageDetector **detector);
RC CodepageDetectorDestroy(CodepageDetector *detector);
RC CodepageDetectorSetText(CodepageDetector *detector, const void *bytes, size_t length);
RC CodepageDetectorQueryDetected(CodepageDetector *detector, const CODEPAGE_MATCH **match);
RC CodepageDetectorQueryConfidence(CodepageDetector *detector, const char *encoding, float *confidence);

#endif
