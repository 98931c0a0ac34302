// Structure elements (ELEMENT_STRUCTURE): an element that embeds a structure.  It keeps
// no name, enclosing structure or length of its own: those of its structure.
#ifndef TRELLAN_ELEMENTSTRUCTURE_H
#define TRELLAN_ELEMENTSTRUCTURE_H

#include "element.h"

typedef struct _StructureElementData {
    HSTRUCTURE structure; // strong reference
} StructureElementData;

extern const ElementKindOps StructureElementKindOps;

RC StructureElementStructureInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults);
RC StructureElementStructureRelease(ELEMENT_KIND_AREA *area);
RC StructureElementStructureCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
int StructureElementStructureCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
RC StructureElementStructureConvert(ELEMENT_KIND_AREA *area);

// The embedded structure, else the parent element's (no reference added).
RC StructureElementStructureQueryStructure(StructureElement *element, HSTRUCTURE *structure);
RC StructureElementStructureSetStructure(StructureElement *element, HSTRUCTURE structure);
// The structure nested as the structure's element at the index, or null when
// that element is of another kind (no reference added).
HSTRUCTURE StructureQueryNestedStructureAt(HSTRUCTURE structure, int32_t index);
// The structure's own element with one more strong reference for the caller.
RC StructureElementStructureCreate(StructureElement **element, HSTRUCTURE structure);
// A new structure extending the element's structure, embedded by a new element
// whose parent element is the given one.
RC StructureElementStructureCreateDerived(StructureElement **derived, StructureElement *element);

#endif
