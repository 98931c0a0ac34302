// Grammar-reference elements (ELEMENT_GRAMMAR_REF): the bytes from the element's position
// on are mapped with the start structure of another grammar, found by file
// name, type identifier or file extension through the grammar registry.
#ifndef TRELLAN_ELEMENTGRAMMAR_H
#define TRELLAN_ELEMENTGRAMMAR_H

#include "element.h"

typedef struct _GrammarRefElementData {
    HSTRING fileName; // owned copies; each inherited when not set
    HSTRING uti;
    HSTRING extension;
    HGRAMMAR referenced; // one owner reference, taken at the first read
    HGRAMMAR referring;  // not counted: the context of the forwarding callback
    // referenced is the element's own grammar, held by a weak reference and
    // without forwarding: an owner reference would keep the grammar alive for
    // ever, and its changes would be forwarded to itself without end
    bool referencesItself;
} GrammarRefElementData;

extern const ElementKindOps GrammarRefElementKindOps;

// Kind operations (init does nothing).
RC StructureElementGrammarRefRelease(ELEMENT_KIND_AREA *area);
RC StructureElementGrammarRefCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
int StructureElementGrammarRefCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other,
                                      StructureElement *otherElement);
RC StructureElementGrammarRefConvert(ELEMENT_KIND_AREA *area);
RC StructureElementGrammarRefReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                       int64_t available, Value **value, int64_t *length, bool *outOfData,
                                       bool *enabled);

// Attributes: own, else the parent element chain's.  Setting one drops the
// referenced grammar, so the next read looks it up again.
RC StructureElementGrammarRefQueryFileName(StructureElement *element, HSTRING *fileName);
RC StructureElementGrammarRefQueryUTI(StructureElement *element, HSTRING *uti);
RC StructureElementGrammarRefQueryFileExtension(StructureElement *element, HSTRING *extension);
RC StructureElementGrammarRefSetFileName(StructureElement *element, HSTRING fileName);
RC StructureElementGrammarRefSetUTI(StructureElement *element, HSTRING uti);
RC StructureElementGrammarRefSetFileExtension(StructureElement *element, HSTRING extension);
// The grammar found at the first read, or none (no new reference).
RC StructureElementGrammarRefQueryReferencedGrammar(StructureElement *element, HGRAMMAR *grammar);
// Keeps the grammar found at the first read: an owner reference whose change
// notices are passed on to the referring grammar, or a weak one when the
// element refers to its own grammar.
RC StructureElementGrammarRefHoldGrammar(StructureElement *element, HGRAMMAR grammar);
RC StructureElementGrammarRefReleaseGrammar(ELEMENT_KIND_AREA *area);
// The grammar the element holds an owner reference to: none when it holds
// nothing or its own grammar (weakly).
RC StructureElementGrammarRefQueryHeldGrammar(StructureElement *element, HGRAMMAR *grammar);
// Installed on the referenced grammar: passes its change notices on to the
// referring grammar (the context).
RC StructureElementGrammarRefGrammarChanged(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *referring);

#endif
