// The grammar file reader's attribute helpers.
#ifndef TRELLAN_STRUCTUREREADER_H
#define TRELLAN_STRUCTUREREADER_H

#include "rc.h"

#include <cstdint>

struct _xmlTextReader;

// Reads an integer attribute of the current element: automatic C base, reading
// stops at the first character that is no digit, "unlimited" is -1, the result
// saturates at the 32-bit bounds. Absent: 0 and not present. Always 0.
RC StructureReaderQueryIntAttribute(struct _xmlTextReader *reader, const char *name, int32_t *value,
                                    bool *present);

#endif
