// Structure-reference elements (kind 9): an element that maps a structure
// defined elsewhere in the grammar.
#ifndef TRELLAN_ELEMENTSTRUCTUREREF_H
#define TRELLAN_ELEMENTSTRUCTUREREF_H

#include "element.h"

RC StructureElementStructureRefQueryStructureName(StructureElement *element, HSTRING *name);
RC StructureElementStructureRefSetStructure(StructureElement *element, HSTRUCTURE structure);

#endif
