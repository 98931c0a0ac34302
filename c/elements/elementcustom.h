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
// The same without running anything: *known false when the script would
// have to run first (its answer is not kept for the script as it is now).
RC StructureElementCustomQueryEditableKnown(StructureElement *element, bool *editable, bool *known);
// For learning the answer on another thread: a reference to the own script,
// a copy of it (both the caller's) and its change count now.  None to ask
// about: RC_INVALID_CONTEXT.
RC StructureElementCustomTakeEditableQuestion(StructureElement *element, Script **script, Script **copy,
                                              uint64_t *changeCount);
// Keeps the answer learnt for the script at that change count, unless the
// element's script has changed or been replaced since.
RC StructureElementCustomKeepEditable(StructureElement *element, Script *script, uint64_t changeCount, bool editable);
// Runs a data-type script (its top level, init and terminate) on the engine
// (none: one of its own) and says whether it defines a fill function.  Its
// strings come from the factory (none: the log's, which serves one thread
// only).
RC StructureElementCustomScriptHasFill(Script *script, LogSrc *logSrc, StringFactory *factory, ScriptEngine *engine,
                                       bool *hasFill);
RC StructureElementCustomReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled);

RC StructureElementCustomQueryScript(StructureElement *element, HSCRIPT *script);
// Takes a reference to the script (none drops the own one).
RC StructureElementCustomSetScript(StructureElement *element, HSCRIPT script);

#endif
