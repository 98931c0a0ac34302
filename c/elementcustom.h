// Custom elements (kind 2): data read by a data-type script.
#ifndef TRELLAN_ELEMENTCUSTOM_H
#define TRELLAN_ELEMENTCUSTOM_H

#include "element.h"

RC StructureElementCustomQueryScript(StructureElement *element, HSCRIPT *script);
RC StructureElementCustomSetScript(StructureElement *element, HSCRIPT script);

#endif
