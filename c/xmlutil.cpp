/*
 * Copies attributes from a libxml2 pull reader into core strings, and passes parser errors on to a
 * log source with a severity and the reader's position.
 */
#include "xmlutil.h"

#include "log.h"
#include "qorstring.h"

#include <libxml/xmlreader.h>

RC XmlReaderQueryAttribute(xmlTextReaderPtr reader, StringFactory *factory, const char *name, HSTRING *value,
                           bool *found)
{
    if (!reader || !name || !value)
        return FAIL(RC_INVALID_PARAMETER);
    xmlChar *text = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar *>(name));
    if (!text) {
        if (found)
            *found = false;
        return 0;
    }
    HSTRING made = nullptr;
    RC rc = StringCreateFromUtf8String(&made, factory, reinterpret_cast<const char *>(text));
    // The text belongs to the caller of libxml2, so it is freed before rc is looked at and neither
    // outcome leaks it.
    xmlFree(text);
    if (rc)
        return REPORT_RC(rc), rc;
    *value = made;
    if (found)
        *found = true;
    return 0;
}

void XmlReaderLogError(struct _LogSrc *logSrc, xmlTextReaderPtr reader, const char *category,
                       const struct _xmlError *error)
{
    if (!logSrc || !error)
        return;
    // Levels without a case below, such as XML_ERR_NONE, stay at info.
    LOG_SEVERITY severity = SEVERITY_INFO;
    switch (error->level) {
    case XML_ERR_WARNING:
        severity = SEVERITY_WARNING;
        break;
    case XML_ERR_ERROR:
        severity = SEVERITY_ERROR;
        break;
    case XML_ERR_FATAL:
        severity = SEVERITY_FATAL;
        break;
    default:
        break;
    }
    // Without a reader the message goes out with this zeroed position.
    LOG_POS position = {};
    if (reader) {
        position.line = xmlTextReaderGetParserLineNumber(reader);
        position.column = xmlTextReaderGetParserColumnNumber(reader);
    }
    LogSrcMessage(logSrc, 0, &position, category, 2000, severity, "%s", error->message ? error->message : "");
}
