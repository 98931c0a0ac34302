// XmlWriter: an XML document written through a Gio with libxml2's text
// writer, indented by four blanks.  What it writes is always well-formed:
// characters XML does not allow are replaced, comments never hold "--".
#ifndef TRELLAN_QOXMLWRITER_H
#define TRELLAN_QOXMLWRITER_H

#include "qortypes.h"

#include <cstdint>

struct _Gio;
typedef struct _Gio Gio;
struct _QorString;
typedef struct _QorString *HSTRING;
struct _XmlWriter;
typedef struct _XmlWriter XmlWriter;

RC XmlWriterCreate(XmlWriter **writer);
// The stream is borrowed; with closeStream the writer closes it (but does not
// destroy it) when it is closed.
RC XmlWriterOpenGio(XmlWriter *writer, Gio *stream, bool closeStream);
RC XmlWriterStartDocument(XmlWriter *writer);
// Only when started: closes every open element and flushes.
RC XmlWriterEndDocument(XmlWriter *writer);
RC XmlWriterStartElement(XmlWriter *writer, const char *name);
RC XmlWriterEndElement(XmlWriter *writer);
RC XmlWriterWriteAttribute(XmlWriter *writer, const char *name, const char *value);
// "yes" or "no".
RC XmlWriterWriteBoolAttribute(XmlWriter *writer, const char *name, bool value);
RC XmlWriterWriteIntAttribute(XmlWriter *writer, const char *name, int32_t value);
RC XmlWriterWriteInt64Attribute(XmlWriter *writer, const char *name, int64_t value);
// At most 1023 characters of the formatted text.
RC XmlWriterWriteFormatAttribute(XmlWriter *writer, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
RC XmlWriterWriteStringAttribute(XmlWriter *writer, const char *name, HSTRING value);
RC XmlWriterWriteString(XmlWriter *writer, HSTRING text);
// Zero-terminated UTF-8 text as element content.
RC XmlWriterWriteText(XmlWriter *writer, const char *text);
RC XmlWriterWriteComment(XmlWriter *writer, HSTRING text);
// Ends a started document and frees the text writer; the record stays.
RC XmlWriterClose(XmlWriter *writer);
RC XmlWriterDestroy(XmlWriter *writer);

// libxml2's output callbacks; the context is the writer, which keeps the
// stream's first failure for XmlWriterClose to return.
int XmlWriterWriteCallback(void *context, const char *bytes, int length);
int XmlWriterCloseCallback(void *context);

#endif
