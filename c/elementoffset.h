// Offset elements (kind 5): a number that points at a structure elsewhere.
#ifndef TRELLAN_ELEMENTOFFSET_H
#define TRELLAN_ELEMENTOFFSET_H

#include "element.h"

// Declares the operations that read an offset element's length, byte order and value expression,
// and the one that sets the structure it refers to; answers come back through pointers.
RC StructureElementOffsetQueryLength(StructureElement *element, int64_t *number, HSTRING *text,
                                     Expression **expression, LENGTH_UNIT *unit);
RC StructureElementOffsetQueryEndianess(StructureElement *element, ENDIAN_TYPE *endianness);
RC StructureElementOffsetQueryValueExpression(StructureElement *element, Expression **expression);
RC StructureElementOffsetSetReferencedStructure(StructureElement *element, HSTRUCTURE structure);

#endif
