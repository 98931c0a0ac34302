// XmlWriter: libxml2's text writer over a Gio, writing only what an XML
// reader can read back.
#include "qoxmlwriter.h"

#include "gio.h"
#include "qorstring.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// The writer member tells the state: null before an open and after a close, set in between. This
// struct is also the context of both libxml2 callbacks, so it must stay alive until the text
// writer is freed.
struct _XmlWriter {
    // Belongs to the text writer and is freed with it, never on its own after a successful open.
    xmlOutputBufferPtr output;
    xmlTextWriterPtr writer;
    bool open;
    bool indenting;
    bool documentStarted;
    Gio *stream;
    bool closeStream;
    // The stream's first failure in the last flush and the close, which
    // libxml2 does not report when it frees the writer.
    RC streamFailure;
};

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD"; // U+FFFD

// The Char range of XML 1.0: tab, line feed and carriage return are the only control characters
// below 0x20, and surrogates, U+FFFE and U+FFFF are out.
bool allowedInXml(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The text as well-formed UTF-8 holding only characters XML allows: broken
// sequences and forbidden characters (most control bytes) become U+FFFD,
// since XML 1.0 cannot express them even as character references.
std::string sanitize(const char *text)
{
    std::string out;
    if (!text)
        return out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const size_t n = std::strlen(text);
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        uint32_t c = 0;
        size_t len = 0;
        // Stray continuation bytes, C0, C1 and everything from F5 up match no branch; len stays 0
        // and marks them as broken.
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            len = 4;
        }
        // The bounds test keeps a sequence cut off by the end of the text from being read past it.
        // E2 82 AC starts with c = 0x02, then becomes 0x82 and then 0x20AC, the euro sign.
        bool valid = len > 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms and surrogates are not UTF-8.
        if (valid &&
            ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)))
            valid = false;
        // Only the lead byte is skipped, so good text right after it survives: C3 41 becomes
        // U+FFFD and "A".
        if (!valid) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // A forbidden but well-formed character is replaced as a whole, with one U+FFFD however
        // many bytes it had.
        if (allowedInXml(c))
            out.append(text + i, len);
        else
            out += REPLACEMENT;
        i += len;
    }
    return out;
}

// A comment may neither hold "--" nor end in "-".
std::string commentText(const char *text)
{
    const std::string clean = sanitize(text);
    std::string out;
    out.reserve(clean.size() + 2);
    // "a--b" becomes "a- -b", and "---" becomes "- - - " with the final space added after the
    // loop.
    for (char c : clean) {
        if (c == '-' && !out.empty() && out.back() == '-')
            out += ' ';
        out += c;
    }
    if (!out.empty() && out.back() == '-')
        out += ' ';
    return out;
}

const xmlChar *X(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

RC xmlFailure(const char *step)
{
    TRACE_ERROR("testXmlwriterFilename: Error at %s", step);
    return RC_XML_WRITE;
}

// Names come from our own code, but a bad one would make the whole document
// unreadable, so it is refused before anything is written.
bool validName(const char *name) { return name && xmlValidateName(X(name), 0) == 0; }

// Tells a null handle (RC_INVALID_PARAMETER) from a writer that is not open or already closed
// (RC_INVALID_CONTEXT).
RC requireWriter(XmlWriter *writer)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    if (!writer->writer)
        return FAIL(RC_INVALID_CONTEXT);
    return 0;
}

// All the typed attribute functions end here. An attribute must follow its XmlWriterStartElement
// before any text, comment or child, since libxml2 refuses one once the start tag is closed. A
// null value is written as an empty one.
RC writeAttribute(XmlWriter *writer, const char *name, const char *value)
{
    RC rc = requireWriter(writer);
    if (rc)
        return FAIL(rc);
    if (!validName(name)) {
        TRACE_ERROR("XML writer: invalid attribute name");
        return FAIL(RC_XML_WRITE);
    }
    const std::string clean = sanitize(value ? value : "");
    if (xmlTextWriterWriteAttribute(writer->writer, X(name), X(clean.c_str())) < 0)
        return FAIL(xmlFailure("xmlTextWriterWriteAttribute"));
    return 0;
}

// Null strings give "", so callers always have a text to pass on. The text is not copied here: it
// comes from the string, which must stay alive while it is used.
RC stringText(HSTRING string, const char **text)
{
    *text = "";
    if (!string)
        return 0;
    const char *utf8 = nullptr;
    RC rc = StringQueryUTF8String(string, &utf8);
    if (rc)
        return FAIL(rc);
    if (utf8)
        *text = utf8;
    return 0;
}

} // namespace

RC XmlWriterCreate(XmlWriter **writer)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    // Also initialises libxml2, and makes it complain when the loaded library does not fit the
    // version asked for.
    xmlCheckVersion(20708);
    // The values go by position, so a new field needs its value at the same place here.
    XmlWriter *w = new (std::nothrow) XmlWriter{nullptr, nullptr, false, false, false, nullptr, false, 0};
    if (!w)
        return FAIL(RC_OUT_OF_MEMORY);
    *writer = w;
    return 0;
}

// The stream must stay valid until the close, because libxml2 buffers and may write late. With
// closeStream the writer closes it. After XmlWriterClose the same writer can be opened again.
RC XmlWriterOpenGio(XmlWriter *writer, Gio *stream, bool closeStream)
{
    if (!writer || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    if (writer->writer)
        return FAIL(RC_INVALID_CONTEXT);
    // Set before the buffer exists, because the failure paths below already run the close
    // callback, which reads these fields.
    writer->stream = stream;
    writer->closeStream = closeStream;
    writer->streamFailure = 0;
    xmlOutputBufferPtr output =
        xmlOutputBufferCreateIO(XmlWriterWriteCallback, XmlWriterCloseCallback, writer, nullptr);
    if (!output) {
        TRACE_ERROR("testXmlwriterFilename: Error creating the xml writer");
        return FAIL(RC_XML_WRITE);
    }
    xmlTextWriterPtr textWriter = xmlNewTextWriter(output);
    if (!textWriter) {
        // No text writer has taken the buffer over yet, so it is closed by hand; further down
        // xmlFreeTextWriter releases both.
        xmlOutputBufferClose(output);
        TRACE_ERROR("testXmlwriterFilename: Error creating the xml writer");
        return FAIL(RC_XML_WRITE);
    }
    if (xmlTextWriterSetIndent(textWriter, 1) < 0 || xmlTextWriterSetIndentString(textWriter, X("    ")) < 0) {
        xmlFreeTextWriter(textWriter);
        return FAIL(xmlFailure("xmlTextWriterSetIndent"));
    }
    // Stored only after every step succeeded, so a failed open leaves the writer unopened.
    writer->output = output;
    writer->writer = textWriter;
    writer->open = true;
    writer->indenting = true;
    writer->documentStarted = false;
    return 0;
}

RC XmlWriterStartDocument(XmlWriter *writer)
{
    RC rc = requireWriter(writer);
    if (rc)
        return FAIL(rc);
    // The null version means "1.0", and the null standalone leaves that declaration out.
    if (xmlTextWriterStartDocument(writer->writer, nullptr, "UTF-8", nullptr) < 0)
        return FAIL(xmlFailure("xmlTextWriterStartDocument"));
    writer->documentStarted = true;
    return 0;
}

// Also closes elements that are still open. Without a started document it does nothing and
// succeeds, so it may be called twice or left to XmlWriterClose.
RC XmlWriterEndDocument(XmlWriter *writer)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    if (!writer->documentStarted || !writer->writer)
        return 0;
    if (xmlTextWriterEndDocument(writer->writer) < 0)
        return FAIL(xmlFailure("xmlTextWriterEndDocument"));
    writer->documentStarted = false;
    return 0;
}

RC XmlWriterStartElement(XmlWriter *writer, const char *name)
{
    RC rc = requireWriter(writer);
    if (rc)
        return FAIL(rc);
    if (!validName(name)) {
        TRACE_ERROR("XML writer: invalid element name");
        return FAIL(RC_XML_WRITE);
    }
    if (xmlTextWriterStartElement(writer->writer, X(name)) < 0)
        return FAIL(xmlFailure("xmlTextWriterStartElement"));
    return 0;
}

// Closes the innermost open element; with none open libxml2 fails and the result is RC_XML_WRITE.
RC XmlWriterEndElement(XmlWriter *writer)
{
    RC rc = requireWriter(writer);
    if (rc)
        return FAIL(rc);
    if (xmlTextWriterEndElement(writer->writer) < 0)
        return FAIL(xmlFailure("xmlTextWriterEndElement"));
    return 0;
}

RC XmlWriterWriteAttribute(XmlWriter *writer, const char *name, const char *value)
{
    return writeAttribute(writer, name, value);
}

RC XmlWriterWriteBoolAttribute(XmlWriter *writer, const char *name, bool value)
{
    return writeAttribute(writer, name, value ? "yes" : "no");
}

RC XmlWriterWriteIntAttribute(XmlWriter *writer, const char *name, int32_t value)
{
    // The longest value, "-2147483648", takes 11 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return writeAttribute(writer, name, text);
}

RC XmlWriterWriteInt64Attribute(XmlWriter *writer, const char *name, int64_t value)
{
    // The longest value takes 20 characters, sign included, and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return writeAttribute(writer, name, text);
}

// The formatted text is limited to 1023 bytes; a longer one is shortened and still counts as
// success.
RC XmlWriterWriteFormatAttribute(XmlWriter *writer, const char *name, const char *format, ...)
{
    if (!format)
        return FAIL(RC_INVALID_PARAMETER);
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return FAIL(RC_INVALID_PARAMETER);
    // vsnprintf returns the length the whole text would have had, so a result of 1024 or more
    // means it was cut.
    if (static_cast<size_t>(n) >= sizeof text) {
        // Cut at a character boundary rather than inside a UTF-8 sequence.
        size_t end = sizeof text - 1;
        // Steps back over continuation bytes, so that text[start - 1] is the lead byte of the last
        // character.
        size_t start = end;
        while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start > 0) {
            const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
            // If the text ends in E2 82, need is 3 but only 2 bytes are there, so it is cut before
            // E2. A complete C3 A9 needs 2, has 2 and stays. Without this, sanitize would turn the
            // remains into U+FFFD.
            const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (need > 1 && end - (start - 1) < need)
                text[start - 1] = '\0';
        }
    }
    return writeAttribute(writer, name, text);
}

RC XmlWriterWriteStringAttribute(XmlWriter *writer, const char *name, HSTRING value)
{
    const char *text = "";
    RC rc = stringText(value, &text);
    if (rc)
        return FAIL(rc);
    return writeAttribute(writer, name, text);
}

// libxml2 escapes the markup characters itself, so callers pass plain text; escaping it beforehand
// would show up doubled.
RC XmlWriterWriteText(XmlWriter *writer, const char *text)
{
    RC rc = requireWriter(writer);
    if (rc)
        return FAIL(rc);
    const std::string clean = sanitize(text ? text : "");
    if (xmlTextWriterWriteString(writer->writer, X(clean.c_str())) < 0)
        return FAIL(xmlFailure("xmlTextWriterWriteString"));
    return 0;
}

RC XmlWriterWriteString(XmlWriter *writer, HSTRING text)
{
    const char *utf8 = "";
    RC rc = stringText(text, &utf8);
    if (!rc)
        rc = XmlWriterWriteText(writer, utf8);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC XmlWriterWriteComment(XmlWriter *writer, HSTRING text)
{
    RC rc = requireWriter(writer);
    if (rc)
        return FAIL(rc);
    const char *utf8 = "";
    rc = stringText(text, &utf8);
    if (rc)
        return FAIL(rc);
    // Spaces may be added between and after hyphens, so a comment does not always read back
    // exactly as given.
    const std::string clean = commentText(utf8);
    if (xmlTextWriterWriteComment(writer->writer, X(clean.c_str())) < 0)
        return FAIL(xmlFailure("xmlTextWriterWriteComment"));
    return 0;
}

// Closing a writer that is not open succeeds. When ending the document fails, the text writer is
// kept, and XmlWriterDestroy frees it.
RC XmlWriterClose(XmlWriter *writer)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    if (!writer->writer)
        return 0;
    if (writer->documentStarted) {
        if (xmlTextWriterEndDocument(writer->writer) < 0)
            return FAIL(xmlFailure("xmlTextWriterEndDocument"));
        writer->documentStarted = false;
    }
    // Frees the output buffer too: flushes it and calls the close callback.
    // libxml2 drops what those say: the stream's failure is the writer's.
    writer->streamFailure = 0;
    xmlFreeTextWriter(writer->writer);
    writer->writer = nullptr;
    writer->output = nullptr;
    // Checked after the members are cleared: even when the stream failed, the writer counts as
    // closed and a second close returns 0.
    if (writer->streamFailure)
        return FAIL(writer->streamFailure);
    return 0;
}

// Any writer that is not null is gone afterwards, even when an error comes back, so the call must
// not be repeated.
RC XmlWriterDestroy(XmlWriter *writer)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = 0;
    if (writer->open && writer->writer) {
        rc = XmlWriterClose(writer);
        if (rc) {
            // The document cannot be finished (its stream failed): the
            // writer goes all the same, or nobody could ever release it.
            REPORT_RC(rc);
            // Still set when ending the document failed; null, which libxml2 accepts, when only
            // the stream failed during the close.
            xmlFreeTextWriter(writer->writer);
        }
    }
    // Must come last, since freeing the text writer still runs the callbacks with this struct as
    // their context.
    delete writer;
    return rc;
}

// Runs when libxml2 empties its buffer, so a stream error can surface in a later call than the one
// that supplied the bytes. The -1 makes libxml2 treat the output as failed.
int XmlWriterWriteCallback(void *context, const char *bytes, int length)
{
    if (length <= 0)
        return 0;
    auto *writer = static_cast<XmlWriter *>(context);
    RC rc = GioWrite(writer->stream, bytes, static_cast<uint64_t>(length));
    if (rc) {
        REPORT_RC(rc);
        if (!writer->streamFailure)
            writer->streamFailure = rc;
        return -1;
    }
    return length;
}

// libxml2 calls this after its last flush. Without closeStream the stream stays open for the
// caller.
int XmlWriterCloseCallback(void *context)
{
    auto *writer = static_cast<XmlWriter *>(context);
    if (!writer->closeStream)
        return 0;
    RC rc = GioClose(writer->stream);
    if (rc) {
        REPORT_RC(rc);
        // A failed flush came earlier and is the likelier cause, so its code is kept over that of
        // the close.
        if (!writer->streamFailure)
            writer->streamFailure = rc;
        return -1;
    }
    return 0;
}
