/*
 * Turns the text of one XML attribute into a 32-bit integer and reports separately whether the
 * attribute was there, so that a written 0 can be told from a missing one.
 */
#include "structurereader.h"

#include <libxml/xmlreader.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

RC StructureReaderQueryIntAttribute(struct _xmlTextReader *reader, const char *name, int32_t *value,
                                    bool *present)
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
        // Base 0 takes the radix from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives
        // 10.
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
