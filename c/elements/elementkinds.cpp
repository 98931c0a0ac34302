// The kind table: one ElementKindOps per element kind, in the order binary,
// custom, grammar reference, number, offset, script, string, structure,
// structure reference.
#include "element.h"

#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "elementstructureref.h"

namespace {

// Finds the operations for an element kind, and tells whether an element sets anything of its own
// that its children could inherit. The lookup searches this table, while the inheritance test
// reads the kind records directly, so the two are kept up separately. A new kind needs an entry
// here; without a case in the switch it counts as one that may supply something.
const ElementKindOps *const KindTable[] = {
    &BinaryElementKindOps, &CustomElementKindOps,    &GrammarRefElementKindOps,
    &NumberElementKindOps, &OffsetElementKindOps,    &ScriptElementKindOps,
    &StringElementKindOps, &StructureElementKindOps, &StructureRefElementKindOps,
};

} // namespace

// The kind stored in each entry decides, not its position, so kind numbers need not follow the
// table's order. An unknown kind gives null.
const ElementKindOps *StructureElementFindKindOps(int32_t kind)
{
    for (const ElementKindOps *ops : KindTable)
        if (ops->kind == kind)
            return ops;
    return nullptr;
}

// Only true is a firm answer; false means that the element may supply something. Lengths are not
// looked at: a custom element with its own length but no script still gives true.
bool StructureElementKindSuppliesNothing(StructureElement *element)
{
    // Each kind's conditions as its queries test them (a flag where a query
    // tests a flag and a value, which only makes the answer "no" more often).
    ELEMENT_KIND_AREA *area = StructureElementQueryKindArea(element);
    if (area == nullptr)
        return false;
    switch (area->kind) {
    case ELEMENT_BINARY:
        return true;
    case ELEMENT_CUSTOM:
        return ElementKindData<CustomElementData>(area)->script == nullptr;
    // A held grammar does not count, because the query for it never goes up the parent chain.
    case ELEMENT_GRAMMAR_REF: {
        const GrammarRefElementData *data = ElementKindData<GrammarRefElementData>(area);
        return !data->fileName && !data->uti && !data->extension;
    }
    case ELEMENT_NUMBER: {
        const NUMBER_ELEMENT_DATA *data = ElementKindData<NUMBER_ELEMENT_DATA>(area);
        return !data->signedSet && !data->endiannessSet && !data->displaySet && !data->numberTypeSet &&
               !data->byteAlignmentSet && !data->valueExpression && data->masks.count == 0;
    }
    // Both kinds keep an OFFSET_ELEMENT_DATA, so one test serves them.
    case ELEMENT_OFFSET:
    case ELEMENT_STRUCTURE_REF: {
        const OFFSET_ELEMENT_DATA *data = ElementKindData<OFFSET_ELEMENT_DATA>(area);
        return !data->additional.setLocally && !data->displaySet && !data->followSet && !data->endiannessSet &&
               !data->referencedStructureName && !data->valueExpression && !data->valueExpressionSet &&
               !data->referencedStructure && !data->relativeTo && !data->sizeElement;
    }
    case ELEMENT_SCRIPT:
        return ElementKindData<ScriptElementData>(area)->script == nullptr;
    case ELEMENT_STRING: {
        const STRING_ELEMENT_DATA *data = ElementKindData<STRING_ELEMENT_DATA>(area);
        return !data->lengthTypeSet && !data->bytesPerCharSet && !data->encodingSet && !data->delimiterSet &&
               data->delimiter.count == 0;
    }
    // Structure elements and unknown kinds end here, with the cautious answer for a record that
    // was not examined.
    default:
        return false;
    }
}
