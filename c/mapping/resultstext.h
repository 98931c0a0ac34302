// The indented text form of results that the text export and the mapping
// dump share: one line per structure, element and mask, braces around the
// contents of structures and around the masks of an element.  Texts are put
// together as UTF-8 with their lengths, so a NUL inside a value stays.
#ifndef TRELLAN_RESULTSTEXT_H
#define TRELLAN_RESULTSTEXT_H

#include "qortypes.h"

#include <cstdint>
#include <string>

struct _Result;
typedef struct _Result Result;
typedef Result *HPARSINGRESULT;
struct _Gio;
typedef struct _Gio Gio;
struct _QorString;
typedef struct _QorString *HSTRING;

typedef struct _RESULTS_TEXT_STYLE {
    bool latin1;        // lines are written as ISO-8859-1, else as UTF-8
    bool writeRoot;     // the dump shows the results root, the export does not
    bool maskBits;      // mask lines show the mask's bits, " (0x..)"
    int32_t finalLevel; // the level the last call closes down to
} RESULTS_TEXT_STYLE;

extern const RESULTS_TEXT_STYLE ResultsTextExportStyle;
extern const RESULTS_TEXT_STYLE ResultsTextDumpStyle;

// Appends the string's UTF-8 bytes, all of them (nothing for none).
RC ResultsTextAppendUtf8(std::string *out, HSTRING string);
// The value text of ResultQueryStringRepresentation, appended as UTF-8.
RC ResultsTextAppendValue(HPARSINGRESULT result, std::string *utf8, bool quoteStrings, HSTRING *fixedValueName);

// What a structure start shows: its structure's name (none without a
// structure: the caller writes "Root"), the iteration and the start bit.
RC ResultsTextStructureStart(HPARSINGRESULT result, HSTRING *name, int32_t *iteration, uint64_t *start);

// Appends the lines of one result (or, with none, the braces of what is
// still open) to out, in the style's encoding.  *open counts the braces
// open: the level at which the next content goes, so an empty structure is
// closed before its next sibling.
RC ResultsTextWriteResult(HPARSINGRESULT result, const RESULTS_TEXT_STYLE *style, std::string *out, int32_t *open);
// Writes out to the stream and empties it.
RC ResultsTextFlush(Gio *stream, std::string *out);

#endif
