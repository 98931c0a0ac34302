// Reading attributes of libxml2's pull reader into core strings.
#ifndef TRELLAN_XMLUTIL_H
#define TRELLAN_XMLUTIL_H

#include "qortypes.h"

struct _QorString;
typedef struct _QorString *HSTRING;
struct _StringFactory;
typedef struct _StringFactory StringFactory;
struct _xmlTextReader;
typedef struct _xmlTextReader *xmlTextReaderPtr;

// An absent attribute is no failure: found (may be null) is false and *value
// is left alone.  A present one becomes a new string the caller owns.
RC XmlReaderQueryAttribute(xmlTextReaderPtr reader, StringFactory *factory, const char *name, HSTRING *value,
                           bool *found);

#endif
