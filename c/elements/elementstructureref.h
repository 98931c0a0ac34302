// Structure-reference elements (ELEMENT_STRUCTURE_REF): an element that maps a structure
// defined elsewhere in the grammar.  The data is the offset kind's record, of
// which it uses the referenced structure and the name waiting to be resolved.
#ifndef TRELLAN_ELEMENTSTRUCTUREREF_H
#define TRELLAN_ELEMENTSTRUCTUREREF_H

#include "element.h"

extern const ElementKindOps StructureRefElementKindOps;

// Kind operations (init does nothing, release and copy are the offset kind's).
RC StructureElementStructureRefRelease(ELEMENT_KIND_AREA *area);
RC StructureElementStructureRefCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
// Both with a referenced structure: their names compared; otherwise equal.
int StructureElementStructureRefCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other,
                                        StructureElement *otherElement);
RC StructureElementStructureRefConvert(ELEMENT_KIND_AREA *area);

// Attributes, forwarded to the offset kind.
RC StructureElementStructureRefQueryStructure(StructureElement *element, HSTRUCTURE *structure);
RC StructureElementStructureRefQueryStructureName(StructureElement *element, HSTRING *name);
RC StructureElementStructureRefSetStructure(StructureElement *element, HSTRUCTURE structure);
RC StructureElementStructureRefSetStructureName(StructureElement *element, HSTRING name);

#endif
