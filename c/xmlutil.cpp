#include "xmlutil.h"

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
    xmlFree(text);
    if (rc)
        return REPORT_RC(rc), rc;
    *value = made;
    if (found)
        *found = true;
    return 0;
}
