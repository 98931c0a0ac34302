// Custom elements (ELEMENT_CUSTOM): data read by a data-type script, whose parse
// function adds the element's results itself.
#ifndef TRELLAN_ELEMENTCUSTOM_H
#define TRELLAN_ELEMENTCUSTOM_H

#include "element.h"

typedef struct _CustomElementData {
    LENGTH_DATA length; // first, as with the other kinds that have a length
    Script *script;     // one reference; none: the parent element chain's
    bool editable;      // the cached answer of the editable query
    bool editableKnown;
    uint64_t editableChangeCount; // the script's change count when it was taken
} CustomElementData;

extern const ElementKindOps CustomElementKindOps;

// Kind operations (no init, no convert).
RC StructureElementCustomRelease(ELEMENT_KIND_AREA *area);
RC StructureElementCustomCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
int StructureElementCustomCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
// Whether the own script defines a fill function; kept until the script changes.
RC StructureElementCustomQueryEditable(ELEMENT_KIND_AREA *area, LogSrc *logSrc, bool *editable);
RC StructureElementCustomReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled);

RC StructureElementCustomQueryScript(StructureElement *element, HSCRIPT *script);
// Takes a reference to the script (none drops the own one).
RC StructureElementCustomSetScript(StructureElement *element, HSCRIPT script);

#endif
