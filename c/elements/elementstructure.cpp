// Structure elements: the element that embeds a structure.  Name, enclosing
// structure and length are its structure's.
#include "elementstructure.h"

#include "grammarmodel.h"
#include "structure.h"

// Implements the element kind that embeds a structure and holds it through the one pointer in its
// kind data. Setting takes a reference, release gives it up, and copying an element copies the
// whole structure. The link runs both ways: a structure has an element of its own, and the create
// functions hand out references to that element instead of building a separate one. A lookup that
// finds no structure on an element goes on to its parents, which is how derived elements see an
// inherited structure.
const ElementKindOps StructureElementKindOps = {
    ELEMENT_STRUCTURE,
    StructureElementStructureInit,
    StructureElementStructureRelease,
    StructureElementStructureCopy,
    StructureElementStructureCompare,
    StructureElementStructureConvert,
    StructureElementDefaultQueryEditable,
    nullptr,
};

namespace {

StructureElementData *DataOf(ELEMENT_KIND_AREA *area) { return ElementKindData<StructureElementData>(area); }

} // namespace

RC StructureElementStructureInit(ELEMENT_KIND_AREA *, StructureElement *, bool) { return RC_SUCCESS; }

// The pointer is cleared before the structure is destroyed, so a second release finds null and
// does nothing. A failing destroy is reported but does not fail the release.
RC StructureElementStructureRelease(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE structure = DataOf(area)->structure;
    DataOf(area)->structure = nullptr;
    if (structure && StructureDestroy(structure) != RC_SUCCESS)
        REPORT_DESTROY("structure", "StructureDestroy");
    return RC_SUCCESS;
}

// A source without a structure leaves the target as it is, including a structure it already holds.
// Otherwise the target must hold null or a reference of its own, since the old pointer is
// destroyed once the copy is in place.
RC StructureElementStructureCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE source = DataOf(from)->structure;
    if (source == nullptr)
        return RC_SUCCESS;
    HSTRUCTURE copy = nullptr;
    RC rc = StructureCopy(&copy, source);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (copy)
            StructureDestroy(copy);
        return rc;
    }
    // The copy is held by the copied element, through the structure's own
    // element link as for every embedded structure.
    StructureElement *element = StructureElementFromKindArea(to);
    HSTRUCTURE old = DataOf(to)->structure;
    DataOf(to)->structure = copy;
    if (old)
        StructureDestroy(old);
    // The link back is weak because the element already holds the structure; counted references in
    // both directions would keep each other alive. A link that StructureCopy has already made is
    // kept.
    if (copy->ownElement == nullptr) {
        RC linkRc = StructureElementCreateWeakReference(&copy->ownElement, element);
        if (linkRc != RC_SUCCESS)
            return FAIL(linkRc);
    }
    return RC_SUCCESS;
}

// The same pointer, or null on both sides, is equal without looking inside. An element without a
// structure sorts before one that has it.
int StructureElementStructureCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *)
{
    if (area == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    HSTRUCTURE a = DataOf(area)->structure, b = DataOf(other)->structure;
    if (a == b)
        return 0;
    if (a == nullptr || b == nullptr)
        return a ? 1 : -1;
    return StructureCompare(a, b);
}

// Nothing of the old kind is carried over. The tag changes only after the clear has succeeded.
RC StructureElementStructureConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (area->kind == ELEMENT_STRUCTURE)
        return RC_SUCCESS;
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    area->kind = ELEMENT_STRUCTURE;
    return RC_SUCCESS;
}

// Gives null alike for a failed lookup, a missing element and an element of another kind. The
// structure may be one inherited from the element's parents.
HSTRUCTURE StructureQueryNestedStructureAt(HSTRUCTURE structure, int32_t index)
{
    StructureElement *element = nullptr;
    HSTRUCTURE nested = nullptr;
    if (StructureQueryElementByIndex(structure, index, &element) != RC_SUCCESS || element == nullptr ||
        element->area.kind != ELEMENT_STRUCTURE)
        return nullptr;
    StructureElementStructureQueryStructure(element, &nested);
    return nested;
}

// Finds the nearest structure along the parent chain, passing over elements of other kinds or with
// a null pointer. If the element has none and its parent holds S, the second pass returns S. The
// depth limit ends the walk even on a circular chain. Finding nothing is success with null, and
// the pointer returned carries no new reference.
RC StructureElementStructureQueryStructure(StructureElement *element, HSTRUCTURE *structure)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *structure = nullptr;
    for (int depth = 0; element != nullptr && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        if (element->area.kind == ELEMENT_STRUCTURE && DataOf(&element->area)->structure) {
            *structure = DataOf(&element->area)->structure;
            return RC_SUCCESS;
        }
        element = element->parent;
    }
    return RC_SUCCESS;
}

RC StructureElementStructureSetStructure(StructureElement *element, HSTRUCTURE structure)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element->area.kind != ELEMENT_STRUCTURE)
        return FAIL(RC_INVALID_CONTEXT);
    StructureElementData *data = DataOf(&element->area);
    // Needed because the old reference is given up before the new one is taken: setting the same
    // structure again could otherwise destroy it in between.
    if (data->structure == structure)
        return RC_SUCCESS;
    HSTRUCTURE old = data->structure;
    data->structure = nullptr;
    if (old && StructureDestroy(old) != RC_SUCCESS)
        REPORT_DESTROY("structure", "StructureDestroy");
    if (structure) {
        RC rc = StructureCreateReference(&data->structure, structure);
        if (rc != RC_SUCCESS) {
            // After a failure the element holds no structure; the old one is already gone.
            data->structure = nullptr;
            return FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

// Repeated calls for one structure give references to the same element, the structure's own.
RC StructureElementStructureCreate(StructureElement **element, HSTRUCTURE structure)
{
    if (element == nullptr || structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *own = nullptr;
    RC rc = StructureQueryStructureElement(structure, &own);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (own == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    rc = StructureElementCreateReference(element, own);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Derives the structure along with the element: a new structure gets the base as its parent, and
// its own element gets the given element as its parent. With no structure anywhere in the chain, a
// simple derived element is enough.
RC StructureElementStructureCreateDerived(StructureElement **derived, StructureElement *element)
{
    if (derived == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE base = nullptr;
    StructureElementStructureQueryStructure(element, &base);
    if (base == nullptr)
        return StructureElementCreateDerivedSimple(derived, element);
    HGRAMMAR grammar = nullptr;
    RC rc = StructureQueryGrammar(base, &grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    HSTRUCTURE structure = nullptr;
    rc = StructureCreate(&structure, grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    StructureElement *own = nullptr, *result = nullptr;
    rc = StructureSetParent(structure, base, true);
    if (rc == RC_SUCCESS)
        rc = StructureQueryStructureElement(structure, &own);
    // This reference must exist before the local hold on the structure is dropped below, or
    // nothing would keep the new pair for the caller.
    if (rc == RC_SUCCESS)
        rc = StructureElementCreateReference(&result, own);
    if (rc == RC_SUCCESS) {
        rc = StructureElementSetParent(result, element);
        if (rc != RC_SUCCESS) {
            StructureElementDestroy(result);
            result = nullptr;
        }
    }
    // From here on the new structure is held by its own element alone.
    StructureDestroy(structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *derived = result;
    return RC_SUCCESS;
}
