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
// is expanded past a depth of 16, 65,536 references or 1 MiB of text in
// all (what text holds counts): those, and undeclared entities, add nothing and give false.
bool XmlReaderAppendEntityText(xmlTextReaderPtr reader, std::string *text);

// Watches the bytes of an XML document on their way to the parser and
// refuses a start tag with more than kMaxAttributes attributes before the
// parser sees it whole: libxml2 takes time that grows with the square of an
// element's attributes.  Knows comments, CDATA sections, processing
// instructions, the document type declaration and quoted values; reads
// UTF-16 (told by its first bytes) by code units, anything else by bytes.
class XmlMarkupGuard {
public:
    static constexpr int kMaxAttributes = 256;
    // Whether the bytes may go to the parser; once refused, none may.
    bool feed(const char *bytes, size_t size);
    bool refused() const { return refused_; }

private:
    enum State : uint8_t {
        TEXT,
        OPEN,
        BANG,
        BANG_DASH,
        COMMENT,
        CDATA,
        PI,
        DECL,
        DECL_OPEN,
        DECL_BANG,
        DECL_BANG_DASH,
        TAG,
        END_TAG
    };
    void step(unsigned code);
    State state_ = TEXT;
    State back_ = TEXT; // where a comment or processing instruction returns to
    unsigned quote_ = 0;
    unsigned run_ = 0; // the dashes, brackets or question mark just before
    int depth_ = 0;    // of the internal subset's brackets
    int attributes_ = 0;
    bool refused_ = false;
    // 0 bytes, 1 UTF-16 little-endian, 2 big-endian; the first byte of a
    // unit split between two feeds.
    int width_ = -1;
    int pending_ = -1;
    unsigned char first_[2] = {0, 0};
    int firstCount_ = 0;
};

// A stream read through a guard, the context of XmlGuardedGioRead and
// XmlGuardedGioClose (xmlReaderForIO's callbacks): a refused start tag ends
// the reading as a failed read.
struct _Gio;
struct XmlGuardedGio {
    struct _Gio *stream;
    XmlMarkupGuard guard;
};
int XmlGuardedGioRead(void *context, char *buffer, int length);
int XmlGuardedGioClose(void *context);

struct _LogSrc;
struct _xmlError;

// Logs one error or warning of libxml2's parser as a message of the category
// (number 2000) at the reader's current line and column: warnings as
// warnings, errors as errors, fatal errors as fatal.  The parser's text is
// passed as text, never as a format.  No log source: nothing.
void XmlReaderLogError(struct _LogSrc *logSrc, xmlTextReaderPtr reader, const char *category,
                       const struct _xmlError *error);

#endif
