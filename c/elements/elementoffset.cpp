// Offset elements: the offset attributes with their inheritance, the
// referenced structure given directly or by a name resolved later, and the
// choices the grammar editor offers for the size and relative-to elements.
#include "elementoffset.h"

#include "elementkindsupport.h"
#include "elementnumber.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "qorstring.h"

#include <cstring>

// Holds the attributes of an offset element and answers for their effective values. A query walks
// from the element up its parent chain to the nearest one that sets the attribute itself, then
// falls back to a default. Setters write the element's own data and its set-locally flag, with
// change notices around the change; the Derived setters mostly flip that flag and leave the stored
// value in place, so it can come back later. The referenced structure is held by reference, or as
// a name until StructureElementOffsetResolveReferencedStructure finds it in the grammar. Links to
// other elements are references too, except a link to the element itself.
const ElementKindOps OffsetElementKindOps = {
    ELEMENT_OFFSET,
    StructureElementOffsetInit,
    StructureElementOffsetRelease,
    StructureElementOffsetCopy,
    StructureElementOffsetCompare,
    StructureElementOffsetConvert,
    StructureElementOffsetQueryEditable,
    nullptr,
};

namespace {

// Stands in for the additional value wherever no element supplies one, so callers get a valid
// pointer instead of null. It is one object shared by all elements: code that receives it from a
// query must only read it.
LENGTH_DATA EmptyAdditional = {nullptr, 0, nullptr, LENGTH_UNIT_BYTES, false};

OFFSET_ELEMENT_DATA *DataOf(ELEMENT_KIND_AREA *area) { return ElementKindData<OFFSET_ELEMENT_DATA>(area); }

// Gives the element's own data, with no look at the parent chain. Use the Effective functions or
// the queries where an inherited value counts.
OFFSET_ELEMENT_DATA *DataOf(StructureElement *element) { return KindDataOf<OFFSET_ELEMENT_DATA>(element); }

// The flag decides, not the value: an element whose displaySet is true supplies its display even
// if that is 0. The result is also 0 when no element in the chain sets one.
int32_t EffectiveDisplay(StructureElement *element)
{
    StructureElement *from =
        KindSupplier(element, ELEMENT_OFFSET, [](StructureElement *e) { return DataOf(e)->displaySet; });
    return from ? DataOf(from)->display : 0;
}

// Gives the byte order for an offset that no element in its chain decides. A null element, a
// failed query and a stored 0 all end in ENDIAN_BIG, so the result is never 0;
// StructureElementOffsetSetEndianessDerived relies on that.
int32_t StructureDefaultEndianness(StructureElement *element)
{
    ENDIAN_TYPE fallback = ENDIAN_BIG;
    if (StructureQueryDefaultEndianness(element ? element->enclosing : nullptr, &fallback) != RC_SUCCESS ||
        fallback == 0)
        fallback = ENDIAN_BIG;
    return fallback;
}

int32_t EffectiveEndianness(StructureElement *element)
{
    // Keeps the element the walk looked at last. Without a supplier, the default then comes from
    // the structure around the far end of the chain, not from the one around the element that was
    // asked about.
    StructureElement *last = element;
    StructureElement *from = KindSupplier(element, ELEMENT_OFFSET, [&last](StructureElement *e) {
        last = e;
        return DataOf(e)->endiannessSet;
    });
    int32_t value = from ? DataOf(from)->endianness : 0;
    // An element that claims the byte order but holds 0 also ends here with the default. It is
    // then the last one visited, so its own enclosing structure gives the default.
    return value != 0 ? value : StructureDefaultEndianness(last);
}

// The element that supplies a pointer field: own, else the parent chain's.
template <typename Field> StructureElement *PointerSupplier(StructureElement *element, Field field)
{
    // A pointer field has no separate flag: being non-null is what makes it the element's own.
    // Clearing such a field therefore makes the element inherit again.
    return KindSupplier(element, ELEMENT_OFFSET, [field](StructureElement *e) { return DataOf(e)->*field != nullptr; });
}

// Gives up one link field. The field is nulled before the reference is destroyed, so nothing that
// runs during the destruction finds the old pointer in it. A failure is only reported, since
// callers are releasing and cannot undo it.
void ReleaseLink(StructureElement *owner, StructureElement **link, const char *what)
{
    StructureElement *old = *link;
    *link = nullptr;
    // A link to the owner itself was stored by SetLink without a reference, so there is none to
    // give back. Destroying one here would release something that was never taken.
    if (old == nullptr || old == owner)
        return;
    if (StructureElementDestroyLinkReference(old) != RC_SUCCESS)
        REPORT_DESTROY(what, "StructureElementDestroyLinkReference");
}

// Gives back the reference made by StructureCreateReference. As in ReleaseLink, the field is null
// before the destruction starts, and calling this with no structure held does nothing.
void ReleaseReferencedStructure(OFFSET_ELEMENT_DATA *data)
{
    HSTRUCTURE old = data->referencedStructure;
    data->referencedStructure = nullptr;
    if (old && StructureDestroy(old) != RC_SUCCESS)
        REPORT_DESTROY("referenced structure", "StructureDestroy");
}

// Shared setter for the size element and the relative-to element, which differ in the field, the
// notice code and the name used in reports. A null target clears the link, after which the
// parent's link applies again.
RC SetLink(StructureElement *element, StructureElement *OFFSET_ELEMENT_DATA::*field, StructureElement *target,
           int32_t code, const char *what)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    if (data->*field == target)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, code);
    StructureElement *link = nullptr;
    // Another element is held through a link reference. Null and the element itself are stored as
    // plain pointers, because an element holding a reference to itself would keep itself alive.
    // ReleaseLink makes the same distinction, so the two must change together.
    if (target && target != element) {
        RC rc = StructureElementCreateLinkReference(&link, target);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    } else {
        link = target;
    }
    // The old link goes only once the new reference exists, so a failure to create it leaves the
    // field as it was.
    ReleaseLink(element, &(data->*field), what);
    data->*field = link;
    KIND_NOTIFY_AFTER(element, code);
    return RC_SUCCESS;
}

// Units are compared as they stand, without conversion: 1 byte and 8 bits count as different. The
// expression needs no comparison of its own because its text stands for it.
bool SameAdditional(int64_t number1, HSTRING text1, LENGTH_UNIT unit1, int64_t number2, HSTRING text2,
                    LENGTH_UNIT unit2)
{
    return number1 == number2 && unit1 == unit2 && StringCompare(text1, text2) == 0;
}

// Appends one element pointer.
RC Collect(GROW_ARRAY *elements, StructureElement *element)
{
    // Copies the pointer, not the element, and takes no reference. The collected entries are
    // usable only as long as the structures keep their elements.
    RC rc = GrowArrayAppend(elements, &element, 1);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Appends the element at index and every element before it, nearest first.
RC CollectBackwards(GROW_ARRAY *elements, HSTRUCTURE structure, int32_t index)
{
    // Index 2 appends elements 2, 1 and 0 in that order. An index of -1 would append nothing. A
    // failure stops the walk but leaves in the array what was already appended.
    for (int32_t i = index; i >= 0; i--) {
        StructureElement *element = nullptr;
        RC rc = StructureQueryElementByIndex(structure, i, &element);
        if (rc == RC_SUCCESS)
            rc = Collect(elements, element);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// The index of the last element of the structure that matches, or -1.
template <typename Match> int32_t FindFromEnd(HSTRUCTURE structure, Match match)
{
    // A failed count also gives -1, so callers cannot tell it from no match and treat both as
    // nothing found. An element that cannot be fetched is passed over.
    int32_t count = 0;
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS)
        return -1;
    for (int32_t i = count - 1; i >= 0; i--) {
        StructureElement *element = nullptr;
        if (StructureQueryElementByIndex(structure, i, &element) == RC_SUCCESS && match(element))
            return i;
    }
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------
// Kind operations
// ---------------------------------------------------------------------------

int64_t OffsetLengthClamp(int64_t length) { return length < 1 ? 1 : (length > 8 ? 8 : length); }

// Writes the length straight into the kind data, with no notices and no change of unit, for use
// while an element is being converted. The number is forced into 1..8: 0 becomes 1 and 16 becomes
// 8.
RC StructureElementOffsetSetKindLength(ELEMENT_KIND_AREA *area, int64_t length)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    DataOf(area)->length.number = OffsetLengthClamp(length);
    DataOf(area)->length.setLocally = true;
    return RC_SUCCESS;
}

// Gives a new offset a length of 1 byte, hexadecimal display and the following of null references.
// With defaults these become the element's own attributes through the setters; without them only
// the raw fields are filled and the flags stay false, so a parent's values still win.
RC StructureElementOffsetInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults)
{
    if (area == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(area);
    if (!withDefaults) {
        // All three conditions are needed: a length that already has a number or a text was filled
        // in earlier, and must survive even though it is not marked as set locally.
        if (!data->length.setLocally && data->length.text == nullptr && data->length.number == 0) {
            data->length.number = 1;
            data->length.unit = LENGTH_UNIT_BYTES;
        }
        if (!data->displaySet && data->display == 0)
            data->display = NUMBER_DISPLAY_HEX;
        // This matters for an element later told not to inherit, and keeps the raw field in line
        // with the true that the query gives when no element sets it.
        if (!data->followSet)
            data->followNullReference = true;
        return RC_SUCCESS;
    }
    // Only what the element does not set itself (see the number's).
    RC rc = RC_SUCCESS;
    // The steps run in sequence and each one needs the previous to have succeeded, so the first
    // error code is the one returned.
    if (!data->length.setLocally)
        rc = StructureElementSetLength(element, 1, nullptr, LENGTH_UNIT_BYTES);
    if (rc == RC_SUCCESS && !data->displaySet)
        rc = StructureElementOffsetSetDisplay(element, NUMBER_DISPLAY_HEX);
    if (rc == RC_SUCCESS && !data->followSet)
        rc = StructureElementOffsetSetFollowNullReference(element, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Releases everything the data owns. Each helper leaves its own pointer null.
RC StructureElementOffsetRelease(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(area);
    // The owner is needed to recognise links that point back at the element itself, which hold no
    // reference.
    StructureElement *owner = StructureElementFromKindArea(area);
    ReleaseText(&data->referencedStructureName);
    ReleaseLink(owner, &data->sizeElement, "size element");
    ReleaseLink(owner, &data->relativeTo, "relative-to element");
    ReleaseReferencedStructure(data);
    ReleaseExpression(&data->valueExpression);
    LengthDataRelease(&data->additional);
    LengthDataRelease(&data->length);
    return RC_SUCCESS;
}

// Copies into an element that may already hold data, so what is replaced has to be released. The
// endianness is taken over together with its flag, so an inherited value stays inherited.
RC StructureElementOffsetCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *target = DataOf(to);
    OFFSET_ELEMENT_DATA *source = DataOf(from);
    target->endianness = source->endianness;
    target->endiannessSet = source->endiannessSet;
    RC rc = KindLengthDataCopy(to, &target->length, &source->length);
    if (rc == RC_SUCCESS)
        rc = KindLengthDataCopy(to, &target->additional, &source->additional);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // When the source has no structure the target keeps its own. When both already hold the same
    // one there is nothing to exchange, and no extra reference is taken.
    if (source->referencedStructure && source->referencedStructure != target->referencedStructure) {
        HSTRUCTURE reference = nullptr;
        rc = StructureCreateReference(&reference, source->referencedStructure);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // Released only after the new reference is in hand, so a failure above leaves the target
        // with its old structure.
        ReleaseReferencedStructure(target);
        target->referencedStructure = reference;
    }
    return RC_SUCCESS;
}

// Compares only what the first element sets itself, so the result depends on which side is asked:
// an attribute set only in the other element is not seen as a difference here. What the offset has
// in common with a structure reference is left to that kind's comparison at the end.
int StructureElementOffsetCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement)
{
    // The return value is an ordering and has no room for an error code, so the error is reported
    // and the result reads as equal.
    if (area == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    OFFSET_ELEMENT_DATA *a = DataOf(area);
    OFFSET_ELEMENT_DATA *b = DataOf(other);
    int result;
    if (a->length.setLocally && (result = LengthDataCompare(&a->length, &b->length)) != 0)
        return result;
    // With an own value of 1 against 2 the result is -1. An own value of 0 means not given and is
    // skipped. The other side is compared by its raw field, whether or not its flag is set.
    if (a->endiannessSet && a->endianness != 0 && a->endianness != b->endianness)
        return a->endianness - b->endianness;
    if (a->additional.setLocally && (result = LengthDataCompare(&a->additional, &b->additional)) != 0)
        return result;
    // Links as the other attributes: only those the element sets itself (one
    // without has its parent's).  They must point at the same records; any
    // consistent order serves.
    if (a->relativeTo && a->relativeTo != b->relativeTo)
        return a->relativeTo < b->relativeTo ? -1 : 1;
    if (a->sizeElement && a->sizeElement != b->sizeElement)
        return a->sizeElement < b->sizeElement ? -1 : 1;
    return StructureElementStructureRefCompare(area, other, otherElement);
}

// Turns the data of another kind into that of an offset, in place. Length and, from a number,
// display are carried over; the rest starts empty.
RC StructureElementOffsetConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (area->kind == ELEMENT_OFFSET)
        return RC_SUCCESS;
    // Only the kind changes and the data stays, which works as long as both kinds read the area
    // with the same layout. A field added to one of them has to respect that.
    if (area->kind == ELEMENT_STRUCTURE_REF) {
        area->kind = ELEMENT_OFFSET;
        return RC_SUCCESS;
    }
    int32_t oldKind = area->kind;
    LENGTH_DATA oldLength;
    // The length and the number's display must be taken out before StructureElementClearKindData
    // below, since the old data is gone after it.
    bool hasLength = KindTakeOldLength(area, &oldLength);
    int32_t display = 0;
    bool displaySet = false;
    if (oldKind == ELEMENT_NUMBER) {
        const NUMBER_ELEMENT_DATA *number = ElementKindData<NUMBER_ELEMENT_DATA>(area);
        display = number->display;
        displaySet = number->displaySet;
    }
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    OFFSET_ELEMENT_DATA *data = DataOf(area);
    data->length.number = 1;
    data->length.unit = LENGTH_UNIT_BYTES;
    // A length the old kind merely inherited is not carried over; the offset then keeps the 1 byte
    // set above. An own length beyond 8 is cut to 8.
    if (hasLength && oldLength.setLocally)
        StructureElementOffsetSetKindLength(area, oldLength.number);
    data->display = display;
    data->displaySet = displaySet;
    area->kind = ELEMENT_OFFSET;
    return RC_SUCCESS;
}

// An offset whose value is computed by its own expression cannot be edited, because the expression
// determines the value. Only this element's data is consulted, not its parent's.
RC StructureElementOffsetQueryEditable(ELEMENT_KIND_AREA *area, LogSrc *, bool *editable)
{
    if (area == nullptr || editable == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(area);
    *editable = !(data->valueExpressionSet && data->valueExpression);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

RC StructureElementOffsetQueryLength(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression,
                                     LENGTH_UNIT *unit)
{
    // The length is kept in the way common to all kinds, so the general element queries do the
    // inheritance; this one adds the kind check and fetches the expression in the same call.
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    RC rc = StructureElementQueryLength(element, number, text, unit);
    if (rc == RC_SUCCESS)
        rc = StructureElementQueryLengthExpression(element, expression);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryLengthDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    RC rc = StructureElementQueryLengthDerived(element, derived);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Hands out a pointer to live data, not a copy, so a later setter changes what the caller sees.
// With follow the nearest element that sets the value supplies it; without follow the element's
// own record comes back even if it is not in force.
RC StructureElementOffsetQueryAdditionalData(StructureElement *element, LENGTH_DATA **additional, bool follow)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (additional == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *additional = &EmptyAdditional;
    // A null element is an accepted case: StructureElementOffsetSetAdditionalDerived passes null
    // for a missing parent and gets the empty value.
    if (element == nullptr)
        return RC_SUCCESS;
    if (!follow) {
        *additional = &DataOf(element)->additional;
        return RC_SUCCESS;
    }
    StructureElement *from =
        KindSupplier(element, ELEMENT_OFFSET, [](StructureElement *e) { return DataOf(e)->additional.setLocally; });
    if (from)
        *additional = &DataOf(from)->additional;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryAdditional(StructureElement *element, int64_t *number, HSTRING *text, LENGTH_UNIT *unit)
{
    // Every output may be null when the caller does not need it. The text handed out still belongs
    // to the element that supplies it and must not be released by the caller.
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    LENGTH_DATA *additional = &EmptyAdditional;
    RC rc = StructureElementOffsetQueryAdditionalData(element, &additional, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (number)
        *number = additional->number;
    if (text)
        *text = additional->text;
    if (unit)
        *unit = static_cast<LENGTH_UNIT>(additional->unit);
    return RC_SUCCESS;
}

// Gives the value in the form needed for computing: either an expression to evaluate or a plain
// number, never both. With an expression the number is 0, so adding it does no harm.
RC StructureElementOffsetQueryAdditionalValue(StructureElement *element, Expression **expression, int64_t *number)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || expression == nullptr || number == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *additional = &EmptyAdditional;
    RC rc = StructureElementOffsetQueryAdditionalData(element, &additional, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *expression = additional->expression;
    *number = additional->expression ? 0 : additional->number;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryAdditionalDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    // Derived needs both a cleared flag and a parent. An element without a parent has nobody to
    // inherit from and is reported as not derived, even if it never set the value.
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->additional.setLocally && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE *display)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (display == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *display = static_cast<NUMBER_DISPLAY_TYPE>(element ? EffectiveDisplay(element) : 0);
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryDisplayDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->displaySet && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryEndianess(StructureElement *element, ENDIAN_TYPE *endianness)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (endianness == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *endianness = static_cast<ENDIAN_TYPE>(element ? EffectiveEndianness(element) : 0);
    return RC_SUCCESS;
}

// Unlike the other Derived queries this one does not ask for a parent, because a byte order can
// also come from the enclosing structure's default.
RC StructureElementOffsetQueryEndianessDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->endiannessSet;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryFollowNullReference(StructureElement *element, bool *follow)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (follow == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // With no element in the chain setting it, null references are followed. An element that sets
    // false overrides a parent's true, since the flag and not the value selects the supplier.
    StructureElement *from =
        KindSupplier(element, ELEMENT_OFFSET, [](StructureElement *e) { return DataOf(e)->followSet; });
    *follow = from ? DataOf(from)->followNullReference : true;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryFollowNullReferenceDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->followSet && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryReferencedStructure(StructureElement *element, HSTRUCTURE *structure)
{
    KIND_REQUIRE_RECORD(element, ELEMENT_OFFSET);
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Goes by resolved structures only. An element that so far has just a name is passed over, and
    // a parent's structure may be the answer.
    StructureElement *from = PointerSupplier(element, &OFFSET_ELEMENT_DATA::referencedStructure);
    *structure = from ? DataOf(from)->referencedStructure : nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryReferencedStructureName(StructureElement *element, HSTRING *name)
{
    KIND_REQUIRE_RECORD(element, ELEMENT_OFFSET);
    if (name == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *name = nullptr;
    // Here a name counts as much as a structure, so an element's own unresolved name comes before
    // anything its parent has. The same element can therefore yield its own name here and its
    // parent's structure in StructureElementOffsetQueryReferencedStructure.
    StructureElement *from = KindSupplier(element, ELEMENT_OFFSET, [](StructureElement *e) {
        return DataOf(e)->referencedStructure != nullptr || DataOf(e)->referencedStructureName != nullptr;
    });
    if (from == nullptr)
        return RC_SUCCESS;
    OFFSET_ELEMENT_DATA *data = DataOf(from);
    // A resolved structure is asked for its current name, so a renamed structure shows up
    // correctly. The stored text serves only while there is no structure.
    if (data->referencedStructure) {
        RC rc = StructureQueryName(data->referencedStructure, name);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    *name = data->referencedStructureName;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryRelativeTo(StructureElement *element, StructureElement **relativeTo)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (relativeTo == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = PointerSupplier(element, &OFFSET_ELEMENT_DATA::relativeTo);
    *relativeTo = from ? DataOf(from)->relativeTo : nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryReferencedSizeElement(StructureElement *element, StructureElement **sizeElement)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (sizeElement == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = PointerSupplier(element, &OFFSET_ELEMENT_DATA::sizeElement);
    *sizeElement = from ? DataOf(from)->sizeElement : nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryValueExpression(StructureElement *element, Expression **expression)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Chosen by the flag, not by the pointer, so that an expression switched off by
    // StructureElementOffsetSetValueExpressionDerived stays stored without being used.
    StructureElement *from =
        KindSupplier(element, ELEMENT_OFFSET, [](StructureElement *e) { return DataOf(e)->valueExpressionSet; });
    *expression = from ? DataOf(from)->valueExpression : nullptr;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryValueExpressionDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->valueExpressionSet && element->parent != nullptr;
    return RC_SUCCESS;
}

// Starts the search at the parent, so the element's own setting does not matter. Without a parent
// the result is 0, meaning no display is given.
RC StructureElementOffsetQueryInheritedDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE *display)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || display == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *display = static_cast<NUMBER_DISPLAY_TYPE>(element->parent ? EffectiveDisplay(element->parent) : 0);
    return RC_SUCCESS;
}

// Without a parent the byte order comes from the enclosing structure's default, so unlike the
// display this never gives 0 on success.
RC StructureElementOffsetQueryInheritedEndianess(StructureElement *element, ENDIAN_TYPE *endianness)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || endianness == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *endianness = static_cast<ENDIAN_TYPE>(element->parent ? EffectiveEndianness(element->parent)
                                                           : StructureDefaultEndianness(element));
    return RC_SUCCESS;
}

// Offers the number elements of the same structure that could hold a size: unsigned integers, in
// structure order. Elements after the offset are offered as well. Having no enclosing structure is
// not an error and adds nothing.
RC StructureElementOffsetCollectSizeElements(StructureElement *element, GROW_ARRAY *elements)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || elements == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE structure = element->enclosing;
    int32_t count = 0;
    if (structure == nullptr || StructureQueryElementCount(structure, &count) != RC_SUCCESS)
        return RC_SUCCESS;
    for (int32_t i = 0; i < count; i++) {
        StructureElement *candidate = nullptr;
        if (StructureQueryElementByIndex(structure, i, &candidate) != RC_SUCCESS ||
            candidate->area.kind != ELEMENT_NUMBER)
            continue;
        // Both start at 0, which matches neither value tested below, so a candidate whose queries
        // fail without an answer is left out. The queries give effective values, so an inherited
        // type or sign counts.
        NUMBER_TYPE type = static_cast<NUMBER_TYPE>(0);
        SIGNED_TYPE signedType = static_cast<SIGNED_TYPE>(0);
        StructureElementNumberQueryType(candidate, &type);
        StructureElementNumberQuerySigned(candidate, &signedType);
        if (type == NUMBER_INTEGER && signedType == SIGNED_TYPE_UNSIGNED) {
            RC rc = Collect(elements, candidate);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

// Offers what an offset can be relative to: itself, the elements before it, then level by level
// the elements that enclose its structure and those before them. For an offset at index 2, inside
// a structure held by element 1 of an outer one, the order is 2, 1, 0 of the inner and then 1, 0
// of the outer.
RC StructureElementOffsetCollectRelativeToElements(StructureElement *element, GROW_ARRAY *elements)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr || elements == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE structure = element->enclosing;
    if (structure == nullptr)
        return RC_SUCCESS;
    int32_t index = FindFromEnd(structure, [element](StructureElement *e) { return e == element; });
    if (index < 0)
        return RC_SUCCESS;
    RC rc = CollectBackwards(elements, structure, index);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The bound keeps a chain of structures that runs in a circle from looping forever. Reaching
    // it ends the collection with success and what was found so far.
    for (int depth = 0; depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        HSTRUCTURE outer = nullptr;
        if (StructureQueryEnclosingStructure(structure, &outer) != RC_SUCCESS || outer == nullptr)
            return RC_SUCCESS;
        // A copy for the lambda to capture, because structure itself moves outward at the end of
        // each round.
        HSTRUCTURE inner = structure;
        // Finds the structure element in the outer structure that embeds the inner one. That
        // element is the starting point for the walk backwards on this level.
        index = FindFromEnd(outer, [inner](StructureElement *e) {
            HSTRUCTURE embedded = nullptr;
            return e->area.kind == ELEMENT_STRUCTURE &&
                   StructureElementStructureQueryStructure(e, &embedded) == RC_SUCCESS && embedded == inner;
        });
        if (index < 0)
            return RC_SUCCESS;
        bool topLevel = false;
        StructureQueryIsTopLevel(structure, &topLevel);
        // The walk stops at a top-level structure: its holder is still offered, but not the
        // elements before the holder and nothing further out.
        if (topLevel) {
            StructureElement *holder = nullptr;
            rc = StructureQueryElementByIndex(outer, index, &holder);
            if (rc == RC_SUCCESS)
                rc = Collect(elements, holder);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            return RC_SUCCESS;
        }
        rc = CollectBackwards(elements, outer, index);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        structure = outer;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

RC StructureElementOffsetSetLength(StructureElement *element, int64_t number, HSTRING text, int32_t unit)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The number is clamped before it is stored, so 0 becomes 1 and 12 becomes 8. A text is passed
    // on unchanged and dealt with below.
    RC rc = StructureElementSetLength(element, OffsetLengthClamp(number), text, unit);
    // A constant given as text ("0", "100") is kept as a number in the range
    // of an offset's lengths, as one given as a number ("0" would otherwise be
    // "remaining", which an offset cannot be, nor a file read back say).
    LENGTH_DATA *length = &DataOf(element)->length;
    // A text that was given but is not stored means it was a constant. For "100" the stored number
    // is 100, the clamp gives 8, and the length is set a second time with 8. A text that stays
    // stored has no constant to clamp yet.
    if (rc == RC_SUCCESS && text && length->text == nullptr && OffsetLengthClamp(length->number) != length->number)
        rc = StructureElementSetLength(element, OffsetLengthClamp(length->number), nullptr, unit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetLengthUnit(StructureElement *element, int32_t unit)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = StructureElementSetLengthUnit(element, unit);
    // 3 bytes are 24 bits, more than an offset's 8 (a reading would clamp
    // them, as this kind's length setter does).
    const LENGTH_DATA *length = &DataOf(element)->length;
    // A length held as text is left alone, because its value is known only when it is evaluated.
    if (rc == RC_SUCCESS && !length->text && OffsetLengthClamp(length->number) != length->number)
        rc = StructureElementSetLength(element, OffsetLengthClamp(length->number), nullptr, unit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetLengthDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    RC rc = StructureElementSetLengthDerived(element, derived);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Stores an additional value from a number or from a text. A text that is a plain constant ends up
// as a number, so "16" is stored as 16 with no text and no expression; a text that must be
// computed keeps both its text and its parsed expression.
RC StructureElementOffsetSetAdditional(StructureElement *element, int64_t number, HSTRING text, int32_t unit)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ADDITIONAL);
    LENGTH_DATA *additional = &DataOf(element)->additional;
    // The old text goes first in every case; it is written again below only for an expression that
    // is computed when used. The caller must therefore not pass this element's own stored text.
    ReleaseText(&additional->text);
    if (text) {
        additional->number = 0;
        // The log source is optional help for messages about the text. An element without a
        // grammar parses just the same, with a null log source.
        LogSrc *logSrc = nullptr;
        HGRAMMAR grammar = nullptr;
        if (StructureElementQueryGrammar(element, &grammar) == RC_SUCCESS && grammar)
            GrammarQueryLogSrc(grammar, &logSrc);
        bool computedWhenUsed = false;
        int64_t constant = 0;
        RC rc =
            ParseLengthText(&additional->expression, logSrc, text, VALUE_NUMBER_SIGNED, &computedWhenUsed, &constant);
        if (rc != RC_SUCCESS) {
            ReleaseExpression(&additional->expression);
            return FAIL(rc);
        }
        if (computedWhenUsed) {
            rc = CopyText(&additional->text, text);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        } else {
            // The parser may have left an expression even for a constant. It must go, because
            // StructureElementOffsetQueryAdditionalValue prefers an expression to the number.
            additional->number = constant;
            ReleaseExpression(&additional->expression);
        }
    } else {
        additional->number = number;
        ReleaseExpression(&additional->expression);
    }
    // LENGTH_UNIT_KEEP leaves the unit as it is, for callers that change only the value.
    if (unit != LENGTH_UNIT_KEEP)
        additional->unit = unit;
    additional->setLocally = true;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ADDITIONAL);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetAdditionalDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *additional = &DataOf(element)->additional;
    if (derived == !additional->setLocally)
        return RC_SUCCESS;
    // There is a stored value to switch on or off, so flipping the flag is enough. Turning
    // inheritance on keeps the number and text, and turning it off again brings them back.
    if (derived || additional->number != 0 || additional->text) {
        int64_t number1 = 0, number2 = 0;
        HSTRING text1 = nullptr, text2 = nullptr;
        LENGTH_UNIT unit1 = LENGTH_UNIT_BYTES, unit2 = LENGTH_UNIT_BYTES;
        StructureElementOffsetQueryAdditional(element, &number1, &text1, &unit1);
        additional->setLocally = !derived;
        StructureElementOffsetQueryAdditional(element, &number2, &text2, &unit2);
        // Notices go out only if the effective value differs. An element whose own 4 bytes equal
        // its parent's 4 bytes changes its flag silently.
        if (!SameAdditional(number1, text1, unit1, number2, text2, unit2)) {
            KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ADDITIONAL_DERIVED);
            KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ADDITIONAL_DERIVED);
        }
        return RC_SUCCESS;
    }
    int64_t number = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    // A parent of another kind hands down nothing: the empty additional value.
    StructureElement *parent = KindHolds(element->parent, ELEMENT_OFFSET) ? element->parent : nullptr;
    // Nothing is stored to return to, so the element takes over what it inherited until now, and
    // its effective value stays the same.
    RC rc = StructureElementOffsetQueryAdditional(parent, &number, &text, &unit);
    // The text belongs to the parent; a copy keeps it alive across the setter.
    HSTRING copy = nullptr;
    if (rc == RC_SUCCESS)
        rc = CopyText(&copy, text);
    if (rc == RC_SUCCESS)
        rc = StructureElementOffsetSetAdditional(element, number, copy, unit);
    ReleaseText(&copy);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The early return needs the flag as well as the value: setting the value an element already
// inherits still has to make it the element's own.
RC StructureElementOffsetSetDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE display)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    if (data->displaySet && data->display == display)
        return RC_SUCCESS;
    // The first display given to an element with none is set without notices, which keeps the
    // defaults set by StructureElementOffsetInit quiet.
    bool announce = data->display != 0;
    if (announce)
        KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_DISPLAY);
    data->display = display;
    data->displaySet = true;
    if (announce)
        KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_DISPLAY);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetDisplayDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    if (derived == !data->displaySet)
        return RC_SUCCESS;
    // As with the additional value, a stored display is only switched on or off, and the notices
    // depend on whether the effective display changed.
    if (derived || data->display != 0) {
        int32_t before = EffectiveDisplay(element);
        data->displaySet = !derived;
        if (before != EffectiveDisplay(element)) {
            KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_DISPLAY_DERIVED);
            KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_DISPLAY_DERIVED);
        }
        return RC_SUCCESS;
    }
    // With no display stored, the inherited one becomes the element's own. It may be 0 when there
    // is no parent, and StructureElementOffsetSetDisplay still sets the flag then.
    NUMBER_DISPLAY_TYPE inherited = static_cast<NUMBER_DISPLAY_TYPE>(0);
    RC rc = StructureElementOffsetQueryInheritedDisplay(element, &inherited);
    if (rc == RC_SUCCESS)
        rc = StructureElementOffsetSetDisplay(element, inherited);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetEndianess(StructureElement *element, ENDIAN_TYPE endianness)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    if (data->endianness == endianness)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ENDIANNESS);
    data->endianness = endianness;
    data->endiannessSet = true;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ENDIANNESS);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetEndianessDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    if (derived == !data->endiannessSet)
        return RC_SUCCESS;
    // The notice about the changed flag encloses the whole change. A notice about the byte order
    // itself is nested inside it, and only when the effective order changes.
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ENDIANNESS_DERIVED);
    if (derived || data->endianness != 0) {
        int32_t before = EffectiveEndianness(element);
        data->endiannessSet = !derived;
        if (before != EffectiveEndianness(element)) {
            KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ENDIANNESS);
            KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ENDIANNESS);
        }
    } else {
        // The element has no byte order stored, so it adopts the inherited one. That is never 0,
        // so it differs from the stored 0 and StructureElementOffsetSetEndianess goes on to set
        // the flag.
        ENDIAN_TYPE inherited = ENDIAN_BIG;
        RC rc = StructureElementOffsetQueryInheritedEndianess(element, &inherited);
        if (rc == RC_SUCCESS)
            rc = StructureElementOffsetSetEndianess(element, inherited);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ENDIANNESS_DERIVED);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetFollowNullReference(StructureElement *element, bool follow)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    // Both parts matter: the raw field is already true after StructureElementOffsetInit, so
    // comparing the value alone would refuse to make an inherited true the element's own.
    if (data->followSet && data->followNullReference == follow)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE);
    data->followNullReference = follow;
    data->followSet = true;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE);
    return RC_SUCCESS;
}

// Takes its own reference, so the caller keeps the one it has. Null is refused unless nothing is
// held anyway; to remove a structure use StructureElementOffsetDropReferencedStructure.
RC StructureElementOffsetSetReferencedStructure(StructureElement *element, HSTRUCTURE structure)
{
    KIND_REQUIRE_RECORD(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    if (data->referencedStructure == structure)
        return RC_SUCCESS;
    // Checked before anything is released: a refused call changes nothing.
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_REFERENCED_STRUCTURE);
    HSTRUCTURE reference = nullptr;
    RC rc = StructureCreateReference(&reference, structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The new reference exists before the old one is released, so a failure leaves the old
    // structure in place.
    ReleaseReferencedStructure(data);
    data->referencedStructure = reference;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_REFERENCED_STRUCTURE);
    return RC_SUCCESS;
}

// Releases the structure without sending notices and without touching a stored name, so the name
// query can fall back to that name or to the parent's.
RC StructureElementOffsetDropReferencedStructure(StructureElement *element)
{
    KIND_REQUIRE_RECORD(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    ReleaseReferencedStructure(DataOf(element));
    return RC_SUCCESS;
}

RC StructureElementOffsetSetReferencedStructureName(StructureElement *element, HSTRING name)
{
    KIND_REQUIRE_RECORD(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_REFERENCED_STRUCTURE);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    // The caller's name may be the stored one: keep it while it is needed.
    HSTRING copy = nullptr;
    RC rc = CopyText(&copy, name);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The held structure must go before the name is resolved, because
    // StructureElementOffsetResolveReferencedStructure returns at once while a structure is
    // present.
    ReleaseReferencedStructure(data);
    ReleaseText(&data->referencedStructureName);
    if (element->enclosing) {
        if (copy)
            rc = StructureElementOffsetResolveReferencedStructure(element, copy, nullptr);
        ReleaseText(&copy);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    } else {
        // Without an enclosing structure there is no grammar to search, so the name waits here.
        // Ownership of the copy passes to the element, which is why this branch does not release
        // it.
        DataOf(element)->referencedStructureName = copy;
    }
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_REFERENCED_STRUCTURE);
    return RC_SUCCESS;
}

// Turns a name into a structure of the grammar. It can be called again at any time: with a
// structure already held it reports success at once, whatever name is passed. A name that is not
// found is no error, since the structure may be defined later; only found tells the two outcomes
// apart.
RC StructureElementOffsetResolveReferencedStructure(StructureElement *element, HSTRING name, bool *found)
{
    KIND_REQUIRE_RECORD(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    if (data->referencedStructure) {
        if (found)
            *found = true;
        return RC_SUCCESS;
    }
    // The order of preference is the name passed in, then the stored one, then the name of the
    // element itself.
    HSTRING wanted = name ? name : data->referencedStructureName;
    if (wanted == nullptr)
        StructureElementQueryName(element, &wanted);
    HSTRUCTURE structure = nullptr;
    bool have = false;
    HGRAMMAR grammar = nullptr;
    if (wanted && element->enclosing && StructureQueryGrammar(element->enclosing, &grammar) == RC_SUCCESS && grammar) {
        RC rc = GrammarQueryNodeByName(grammar, wanted, &structure, &have);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (!have || structure == nullptr) {
        TRACE_WARNING("Structure with name '%s' not found in grammar - maybe forward reference",
                      TextForMessage(wanted));
        if (found)
            *found = false;
        return RC_SUCCESS;
    }
    // The name notices enclose those that the setter sends for the structure, because an observer
    // may see the change under either code.
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_NAME);
    RC rc = StructureElementOffsetSetReferencedStructure(element, structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_NAME);
    // Released only now because wanted may be this very text. Once the structure is held, its own
    // name takes the place of the stored one.
    ReleaseText(&DataOf(element)->referencedStructureName);
    if (found)
        *found = true;
    return RC_SUCCESS;
}

RC StructureElementOffsetSetReferencedSizeElement(StructureElement *element, StructureElement *sizeElement)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    return SetLink(element, &OFFSET_ELEMENT_DATA::sizeElement, sizeElement, ELEMENT_CHANGE_REFERENCED_SIZE_ELEMENT,
                   "size element");
}

RC StructureElementOffsetSetRelativeTo(StructureElement *element, StructureElement *relativeTo)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    return SetLink(element, &OFFSET_ELEMENT_DATA::relativeTo, relativeTo, ELEMENT_CHANGE_RELATIVE_TO,
                   "relative-to element");
}

RC StructureElementOffsetSetValueExpression(StructureElement *element, HSTRING text)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_VALUE_EXPRESSION);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    ReleaseExpression(&data->valueExpression);
    // An empty text removes the own expression and its flag, so the element goes back to the
    // parent's expression.
    if (text && StringIsEmpty(text)) {
        data->valueExpressionSet = false;
    } else {
        RC rc = StructureElementCreateExpression(element, &data->valueExpression);
        if (rc == RC_SUCCESS)
            rc = ExpressionParse(data->valueExpression, text);
        if (rc != RC_SUCCESS) {
            ReleaseExpression(&data->valueExpression);
            return FAIL(rc);
        }
        data->valueExpressionSet = true;
    }
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_VALUE_EXPRESSION);
    return RC_SUCCESS;
}

// Only the flag changes, so an own expression survives a time of inheriting and is in force again
// once derived is set back to false.
RC StructureElementOffsetSetValueExpressionDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_OFFSET);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    OFFSET_ELEMENT_DATA *data = DataOf(element);
    if (derived == !data->valueExpressionSet)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED);
    data->valueExpressionSet = !derived;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED);
    return RC_SUCCESS;
}
