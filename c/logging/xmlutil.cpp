#include "xmlutil.h"

#include "log.h"
#include "qorstring.h"

#include <libxml/xmlreader.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    xmlFree(text);
    if (rc)
        return FAIL(rc);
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
    LOG_POS position = {};
    if (reader) {
        position.line = xmlTextReaderGetParserLineNumber(reader);
        position.column = xmlTextReaderGetParserColumnNumber(reader);
    }
    LogSrcMessage(logSrc, 0, &position, category, 2000, severity, "%s", error->message ? error->message : "");
}

RC StructureReaderQueryIntAttribute(struct _xmlTextReader *reader, const char *name, int32_t *value, bool *present)
{
    if (value)
        *value = 0;
    if (present)
        *present = false;
    if (!reader || !name)
        return 0;
    xmlChar *text = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar *>(name));
    if (!text)
        return 0;
    const char *s = reinterpret_cast<const char *>(text);
    int32_t number;
    if (strcmp(s, "unlimited") == 0) {
        number = -1;
    } else {
        // The format's integers are 32 bits wide: saturate rather than wrap.
        errno = 0;
        long long wide = strtoll(s, nullptr, 0);
        if (wide > INT32_MAX)
            number = INT32_MAX;
        else if (wide < INT32_MIN)
            number = INT32_MIN;
        else
            number = static_cast<int32_t>(wide);
    }
    xmlFree(text);
    if (value)
        *value = number;
    if (present)
        *present = true;
    return 0;
}
