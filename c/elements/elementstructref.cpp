// Structure-reference elements: a top-level structure placed at the element's
// position; the mapping engine maps it, so the kind has no read operation.
#include "elementstructureref.h"

#include "elementkindsupport.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "qorstring.h"

// Defines the operations of a reference kind that keeps its data as OFFSET_ELEMENT_DATA, the
// layout it shares with ELEMENT_OFFSET. Release, copy and the accessors at the end therefore
// forward to the offset functions, the accessors after checking the element's kind. Compare and
// convert have logic of their own: one goes by the names of the referenced structures, the other
// rebuilds the area from another kind's data. The table has no init operation.
const ElementKindOps StructureRefElementKindOps = {
    ELEMENT_STRUCTURE_REF,
    nullptr,
    StructureElementStructureRefRelease,
    StructureElementStructureRefCopy,
    StructureElementStructureRefCompare,
    StructureElementStructureRefConvert,
    StructureElementDefaultQueryEditable,
    nullptr,
};

RC StructureElementStructureRefRelease(ELEMENT_KIND_AREA *area)
{
    RC rc = StructureElementOffsetRelease(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStructureRefCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    RC rc = StructureElementOffsetCopy(to, from);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Orders two references by the names of their target structures, not by identity, so different
// structures whose names compare equal give 0. A result of 0 also stands for a reference without a
// target and for a failed name query, which is reported.
int StructureElementStructureRefCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *)
{
    if (area == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    HSTRUCTURE first = ElementKindData<OFFSET_ELEMENT_DATA>(area)->referencedStructure;
    HSTRUCTURE second = ElementKindData<OFFSET_ELEMENT_DATA>(other)->referencedStructure;
    if (first == nullptr || second == nullptr)
        return 0;
    HSTRING name1 = nullptr;
    HSTRING name2 = nullptr;
    RC rc = StructureQueryName(first, &name1);
    if (rc == RC_SUCCESS)
        rc = StructureQueryName(second, &name2);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return 0;
    }
    return StringCompare(name1, name2);
}

RC StructureElementStructureRefConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (area->kind == ELEMENT_STRUCTURE_REF)
        return RC_SUCCESS;
    // Both kinds use the same data layout, so changing the tag is enough and the reference, length
    // and endianness stay as they were.
    if (area->kind == ELEMENT_OFFSET) {
        area->kind = ELEMENT_STRUCTURE_REF;
        return RC_SUCCESS;
    }
    // Everything worth keeping is read out first, because the clear below drops the old kind's
    // data and the same area is then filled as OFFSET_ELEMENT_DATA.
    int32_t oldKind = area->kind;
    LENGTH_DATA oldLength;
    KindTakeOldLength(area, &oldLength);
    int32_t endianness = 0;
    bool endiannessSet = false;
    if (oldKind == ELEMENT_NUMBER) {
        endianness = ElementKindData<NUMBER_ELEMENT_DATA>(area)->endianness;
        endiannessSet = ElementKindData<NUMBER_ELEMENT_DATA>(area)->endiannessSet;
    }
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    OFFSET_ELEMENT_DATA *data = ElementKindData<OFFSET_ELEMENT_DATA>(area);
    // A binary or number length is carried over only when it was set locally, and goes through the
    // offset kind's own setter.
    if ((oldKind == ELEMENT_BINARY || oldKind == ELEMENT_NUMBER) && oldLength.setLocally)
        StructureElementOffsetSetKindLength(area, oldLength.number);
    if (oldKind == ELEMENT_NUMBER) {
        data->endianness = endianness;
        data->endiannessSet = endiannessSet;
    }
    // A string's length is taken as it stands, flag included: 12 not set locally arrives as 12 not
    // set locally, whereas the same binary length would be dropped.
    if (oldKind == ELEMENT_STRING) {
        data->length.number = oldLength.number;
        data->length.setLocally = oldLength.setLocally;
    }
    area->kind = ELEMENT_STRUCTURE_REF;
    return RC_SUCCESS;
}

RC StructureElementStructureRefQueryStructure(StructureElement *element, HSTRUCTURE *structure)
{
    KIND_REQUIRE(element, ELEMENT_STRUCTURE_REF);
    RC rc = StructureElementOffsetQueryReferencedStructure(element, structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStructureRefQueryStructureName(StructureElement *element, HSTRING *name)
{
    KIND_REQUIRE(element, ELEMENT_STRUCTURE_REF);
    RC rc = StructureElementOffsetQueryReferencedStructureName(element, name);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStructureRefSetStructure(StructureElement *element, HSTRUCTURE structure)
{
    KIND_REQUIRE(element, ELEMENT_STRUCTURE_REF);
    RC rc = StructureElementOffsetSetReferencedStructure(element, structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStructureRefSetStructureName(StructureElement *element, HSTRING name)
{
    KIND_REQUIRE(element, ELEMENT_STRUCTURE_REF);
    RC rc = StructureElementOffsetSetReferencedStructureName(element, name);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
