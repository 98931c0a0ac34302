// Reading attributes of libxml2's pull reader into core strings and numbers,
// and its parser errors into a log.
#ifndef TRELLAN_XMLUTIL_H
#define TRELLAN_XMLUTIL_H

#include "qortypes.h"

#include <cstdint>
#include <string>

struct _QorString;
typedef struct _QorString *HSTRING;
struct _StringFactory;
typedef struct _StringFactory StringFactory;
struct _xmlTextReader;
typedef struct _xmlTextReader *xmlTextReaderPtr;

// The value of an attribute of the reader's current element as
// xmlTextReaderGetAttribute gives it, or null when absent.  A value that is
// one text in the document's tree is read in place (valid while the reader
// stays on the element) and *owned is null; any other is a copy in *owned,
// which the caller frees with xmlFree.  Entity references in a value are
// replaced within the bounds of XmlReaderAppendEntityText, the 1 MiB of text
// counting the whole value: one that passes them adds nothing and sets *cut
// (cut may be null).
const char *XmlReaderPeekAttribute(xmlTextReaderPtr reader, const char *name, unsigned char **owned,
                                   bool *cut = nullptr);

// An absent attribute is no failure: found (may be null) is false and *value
// is left alone.  A present one becomes a new string the caller owns; *cut
// (may be null) as XmlReaderPeekAttribute sets it.
RC XmlReaderQueryAttribute(xmlTextReaderPtr reader, StringFactory *factory, const char *name, HSTRING *value,
                           bool *found, bool *cut = nullptr);

// Reads an integer attribute of the current element as grammar and script
// files write them: automatic C base, reading stops at the first character
// that is no digit, "unlimited" is -1, the result saturates at the 32-bit
// bounds.  Absent: 0 and not present.  Always 0.
RC StructureReaderQueryIntAttribute(struct _xmlTextReader *reader, const char *name, int32_t *value, bool *present);

// Appends to text (UTF-8) the replacement text of the entity reference the
// reader is on, as a parser that substitutes entities would give it: a
// declared internal entity's text with the entity and character references
// in it replaced in turn.  External entities are never loaded, and nothing
// is expanded past a depth of 16 or 1 MiB of text in all (what text holds
// counts), nor once the expansions of the whole document have used its
// work budget (XmlWorkBudget; a document read otherwise gets the budget's
// floor for each call): those, and undeclared entities, add nothing and
// give false.
bool XmlReaderAppendEntityText(xmlTextReaderPtr reader, std::string *text);

struct _LogSrc;
struct _xmlError;

// Logs one error or warning of libxml2's parser as a message of the category
// (number 2000) at the reader's current line and column: warnings as
// warnings, errors as errors, fatal errors as fatal.  The parser's text is
// passed as text, never as a format.  No log source: nothing.
void XmlReaderLogError(struct _LogSrc *logSrc, xmlTextReaderPtr reader, const char *category,
                       const struct _xmlError *error);

#endif
