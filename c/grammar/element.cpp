// Structure elements: the record, references, kind dispatch, copies,
// comparison, conversion, change notices and the read operation.
#include "grammarmodel.h"

#include "bytearray.h"
#include "elementcustom.h"
#include "elementoffset.h"
#include "elementstructure.h"
#include "log.h"
#include "qorstring.h"
#include "qoscript.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// The lock covers the reference counts and the record's tag. Plain attribute accessors such as
// StructureElementSetID do not take it, so holding it gives no exclusive access to the rest of the
// element.
RC LockElement(StructureElement *element)
{
    RC rc = MutexLock(element->lock);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// A failed unlock is tried once more and that second result is ignored; the caller gets the first
// failure either way.
RC UnlockElement(StructureElement *element)
{
    RC rc = MutexUnlock(element->lock);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        MutexUnlock(element->lock);
        return rc;
    }
    return RC_SUCCESS;
}

// Builds the record in stages: tag and kind, lock, kind data, name, first reference. Each failing
// stage undoes the ones before it, and `*out` is written at the very end, so on failure the
// caller's pointer keeps its old value. The new element carries exactly one reference, strong or
// weak depending on `weak`.
RC ElementCreate(StructureElement **out, STRUCTURE_ELEMENT_TYPE kind, HSTRING name, bool withDefaults, bool weak)
{
    if (out == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const ElementKindOps *ops = StructureElementFindKindOps(kind);
    if (ops == nullptr)
        return FAIL(RC_NOT_FOUND);
    StructureElement *element = new (std::nothrow) StructureElement();
    if (element == nullptr)
        return FAIL(RC_OUT_OF_MEMORY);
    memcpy(element->tag, "STEL", 4);
    // The kind has to be in the area before init runs, because the dispatch functions find an
    // element's operations through this field.
    element->area.kind = kind;
    GrowArrayInit(&element->fixedValues, sizeof(Value *), ValueDestroyCallback);
    RC rc = MutexCreate(&element->lock);
    if (rc != RC_SUCCESS) {
        delete element;
        return FAIL(rc);
    }
    if (ops->init) {
        rc = ops->init(&element->area, element, withDefaults);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            // Release also runs after a failed init, so a kind's release function must cope with
            // data that was only partly set up.
            if (ops->release)
                ops->release(&element->area);
            MutexDestroy(element->lock);
            delete element;
            return rc;
        }
    }
    // A name passed for a structure element is not stored in the record. Code that wants the name
    // of an element of whatever kind should therefore go through StructureElementQueryName and not
    // read the field.
    if (name != nullptr && kind != ELEMENT_STRUCTURE) {
        rc = StringCreateReference(&element->name, name);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            if (ops->release)
                ops->release(&element->area);
            MutexDestroy(element->lock);
            delete element;
            return rc;
        }
    }
    // An element created weak starts with strong 0 and weak 1. Its contents are then released by
    // the first weak drop unless somebody has taken a strong reference before that.
    element->strong = weak ? 0 : 1;
    element->weak = weak ? 1 : 0;
    *out = element;
    return RC_SUCCESS;
}

void ReleaseRepeat(ElementRepeat *repeat)
{
    ReleaseExpression(&repeat->expression);
    ReleaseText(&repeat->text);
}

// Clears the caller's pointer even when destroying the value fails, so a second pass over the same
// field finds null and does nothing.
void ReleaseValue(Value **value)
{
    if (*value == nullptr)
        return;
    if (ValueDestroy(*value) != RC_SUCCESS)
        REPORT_DESTROY("value", "ValueDestroy");
    *value = nullptr;
}

// Releases what the element owns.  A failing client or kind-data release is
// returned (and the record then kept); every other failure is only reported.
RC ReleaseContents(StructureElement *element)
{
    RC result = RC_SUCCESS;
    ReleaseRepeat(&element->repeatMin);
    ReleaseRepeat(&element->repeatMax);
    ReleaseText(&element->comment);
    ReleaseText(&element->description);
    ReleaseText(&element->name);
    ReleaseValue(&element->minValue);
    ReleaseValue(&element->maxValue);
    // The pointer is cleared whether or not ScriptDestroy succeeds; a failure here is reported but
    // does not keep the record alive.
    if (element->script) {
        if (ScriptDestroy(element->script) != RC_SUCCESS)
            REPORT_DESTROY("script", "ScriptDestroy");
        element->script = nullptr;
    }
    // The link to the parent is cut before the weak reference on it is dropped. That drop may
    // release the parent's contents or free its record, so derivedCount has to be lowered first
    // and the parent must not be touched afterwards.
    if (element->parent) {
        StructureElement *parent = element->parent;
        element->parent = nullptr;
        parent->derivedCount--;
        if (StructureElementDestroyWeakReference(parent) != RC_SUCCESS)
            REPORT_DESTROY("parent element", "StructureElementDestroyWeakReference");
    }
    if (GrowArrayEmpty(&element->fixedValues) != RC_SUCCESS)
        REPORT_DESTROY("fixed values", "GrowArrayEmpty");
    // Passing three nulls runs the client's release function, if it has one, and leaves the
    // element without client and callback. It comes before the kind data is released, so the
    // client still finds that data in place.
    RC rc = StructureElementSetClient(element, nullptr, nullptr, nullptr);
    if (rc != RC_SUCCESS) {
        REPORT_DESTROY("client", "StructureElementSetClient");
        result = rc;
    }
    // The kind data is released even if the client failed. When both fail, the client's code is
    // the one returned.
    rc = StructureElementReleaseKindData(element);
    if (rc != RC_SUCCESS) {
        REPORT_DESTROY("kind data", "StructureElementReleaseKindData");
        if (result == RC_SUCCESS)
            result = rc;
    }
    return result;
}

// The tag tells the record's state: "STEL" live, "STRL" contents being
// released, "STRD" contents released, "FRED" given back.  Called with the
// element's lock held right after a reference was dropped under it; unlocks.
// What to do is decided in that same hold: two threads dropping the last
// strong and the last weak reference at once (a grammar on the GUI thread,
// results on a worker) must never both free the record, and one must not
// touch it after the other may have freed it.  So past the unlock this
// thread touches the record only if it releases the contents (nobody frees
// it before the tag says "STRD", and releasing may drop a weak reference
// re-entrantly) or if it frees it.
RC ElementDropped(StructureElement *element)
{
    // a plan of a mapping run may name it, or a new one may take its address
    GrammarModelChanged();
    // The order of the two tests matters: while a strong reference exists the exchange is not
    // reached, so dropping a weak one does not mark the contents as released. Once strong is 0,
    // the exchange lets exactly one caller through to ReleaseContents.
    const bool releasing = element->strong <= 0 && !element->released.exchange(true);
    if (releasing)
        memcpy(element->tag, "STRL", 4);
    // Covers the last weak drop after the contents are gone, such as strong 0, weak 1 to 0, tag
    // "STRD". If the tag still reads "STRL", another call is busy releasing; this one leaves the
    // record alone, and the releasing call sees the lowered weak count and frees it.
    bool freeRecord = !releasing && element->strong <= 0 && element->weak <= 0 && memcmp(element->tag, "STRD", 4) == 0;
    if (freeRecord)
        memcpy(element->tag, "FRED", 4);
    RC rc = UnlockElement(element);
    // ReleaseContents runs without the lock because it calls client and kind code and may come
    // back to this element to drop a weak reference. Holding the lock across it would make that
    // nested call wait for, or re-enter, the lock of its own caller.
    if (releasing) {
        RC result = ReleaseContents(element);
        LockElement(element);
        memcpy(element->tag, "STRD", 4);
        // The counts are read again because they may have changed during the release. With strong
        // 1 and weak 0 at the start, the element is released and freed in this one call; with weak
        // 1 the record stays behind, tagged "STRD", until that reference goes.
        freeRecord = result == RC_SUCCESS && element->strong <= 0 && element->weak <= 0;
        if (freeRecord)
            memcpy(element->tag, "FRED", 4);
        UnlockElement(element);
        if (result != RC_SUCCESS)
            return result;
    }
    // The mutex is part of the record's resources, so it has to be unlocked before it is
    // destroyed, and destroyed before the record that holds its handle is deleted.
    if (freeRecord) {
        MutexDestroy(element->lock);
        delete element;
    }
    return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// Kind dispatch
// ---------------------------------------------------------------------------

StructureElement *StructureElementFromKindArea(ELEMENT_KIND_AREA *area)
{
    // Steps back from the embedded area to the element that contains it by subtracting the
    // member's offset. The area must really be the `area` member of a StructureElement; for a
    // free-standing copy of an area the result would point at unrelated memory.
    if (area == nullptr)
        return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    return reinterpret_cast<StructureElement *>(reinterpret_cast<char *>(area) - offsetof(StructureElement, area));
#pragma GCC diagnostic pop
}

ELEMENT_KIND_AREA *StructureElementQueryKindArea(StructureElement *element)
{
    return element ? &element->area : nullptr;
}

// Ready-made answer with the signature of a kind's queryEditable operation, for a kind that is
// editable without conditions. EditableQuery still requires a grammar with a log source before
// such an operation is called.
RC StructureElementDefaultQueryEditable(ELEMENT_KIND_AREA *, LogSrc *, bool *editable)
{
    if (editable == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *editable = true;
    return RC_SUCCESS;
}

// Runs the kind's init on the area as it stands; nothing is released beforehand. A kind without an
// init function needs no set-up and counts as success.
RC StructureElementInitKindData(StructureElement *element, bool withDefaults)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const ElementKindOps *ops = StructureElementFindKindOps(element->area.kind);
    if (ops == nullptr)
        return FAIL(RC_NOT_FOUND);
    if (ops->init == nullptr)
        return RC_SUCCESS;
    RC rc = ops->init(&element->area, element, withDefaults);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementApplyKindDefaults(StructureElement *element)
{
    RC rc = StructureElementInitKindData(element, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Releases what the kind data owns but leaves the kind number to the kind's own release function.
// StructureElementClearKindData is the variant that also zeroes the whole area.
RC StructureElementReleaseKindData(StructureElement *element)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const ElementKindOps *ops = StructureElementFindKindOps(element->area.kind);
    if (ops == nullptr)
        return FAIL(RC_NOT_FOUND);
    if (ops->release == nullptr)
        return RC_SUCCESS;
    RC rc = ops->release(&element->area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Leaves the area all zero, including its kind, so the caller must store a kind before anything
// dispatches on it again. If the kind's release fails, the area is not wiped and the error is
// returned; for a kind without operations it is wiped without a release.
RC StructureElementClearKindData(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const ElementKindOps *ops = StructureElementFindKindOps(area->kind);
    if (ops && ops->release) {
        RC rc = ops->release(area);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    memset(area, 0, sizeof(*area));
    return RC_SUCCESS;
}

// Changes an element's kind in place, so that references to it stay valid. Setting the kind it
// already has succeeds without any notice. The new kind is looked up before the notice goes out,
// so an unknown kind changes nothing and tells nobody.
RC StructureElementSetType(StructureElement *element, STRUCTURE_ELEMENT_TYPE kind)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element->area.kind == kind)
        return RC_SUCCESS;
    const ElementKindOps *ops = StructureElementFindKindOps(kind);
    if (ops == nullptr)
        return FAIL(RC_NOT_FOUND);
    // The listeners are asked while the old data is still whole. If one of them returns an error,
    // the conversion is abandoned before anything is modified.
    RC rc = StructureElementNotifyBeforeChange(element, ELEMENT_CHANGE_TYPE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A kind with a convert operation takes over the old data itself, while the area still carries
    // the old kind. That is why the kind number is stored only after convert has succeeded.
    if (ops->convert) {
        rc = ops->convert(&element->area);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    } else {
        // A kind that keeps nothing of another kind: start from its empty
        // record so that the element always holds valid data of its kind.
        rc = StructureElementClearKindData(&element->area);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // StructureElementClearKindData has just zeroed the kind, so it is stored here already and
        // init sees an area of the kind it is setting up. Defaults are not requested.
        element->area.kind = kind;
        if (ops->init) {
            rc = ops->init(&element->area, element, false);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
    }
    element->area.kind = kind;
    rc = StructureElementNotifyAfterChange(element, ELEMENT_CHANGE_TYPE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Elements of different kinds are ordered by the difference of their kind numbers, without looking
// at the data. A kind without a compare operation treats two of its elements as equal, and invalid
// input is reported and also returns 0, so 0 does not prove that data was compared.
int StructureElementCompareKindData(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement)
{
    if (area == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    if (area->kind != other->kind)
        return area->kind - other->kind;
    const ElementKindOps *ops = StructureElementFindKindOps(area->kind);
    if (ops == nullptr) {
        REPORT_RC(RC_NOT_FOUND);
        return 0;
    }
    if (ops->compare == nullptr)
        return 0;
    return ops->compare(area, other, otherElement);
}

// ---------------------------------------------------------------------------
// Creation and references
// ---------------------------------------------------------------------------

RC StructureElementCreate(StructureElement **element, STRUCTURE_ELEMENT_TYPE kind, HSTRING name, bool withDefaults)
{
    RC rc = ElementCreate(element, kind, name, withDefaults, false);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Gives the caller a weak reference in place of a strong one, to be dropped with
// StructureElementDestroyWeakReference. Calling StructureElementDestroy on it instead would take
// the strong count from 0 to -1 and release nothing.
RC StructureElementCreateWeak(StructureElement **element, STRUCTURE_ELEMENT_TYPE kind, HSTRING name, bool withDefaults)
{
    RC rc = ElementCreate(element, kind, name, withDefaults, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

// Adds references under the element's lock and hands out the same element.
RC AddReferences(StructureElement **reference, StructureElement *element, int strong, int weak, int link)
{
    if (reference == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LockElement(element);
    if (rc != RC_SUCCESS)
        return rc;
    element->strong += strong;
    element->weak += weak;
    element->link += link;
    rc = UnlockElement(element);
    if (rc != RC_SUCCESS)
        return rc;
    *reference = element;
    return RC_SUCCESS;
}

} // namespace

RC StructureElementCreateReference(StructureElement **reference, StructureElement *element)
{
    return AddReferences(reference, element, 1, 0, 0);
}

RC StructureElementCreateWeakReference(StructureElement **reference, StructureElement *element)
{
    return AddReferences(reference, element, 0, 1, 0);
}

// A link reference raises both the strong and the link count. It keeps the element alive like a
// strong one and is also visible in StructureElementQueryLinkCount; it must be dropped with
// StructureElementDestroyLinkReference so that both counts go down.
RC StructureElementCreateLinkReference(StructureElement **reference, StructureElement *element)
{
    return AddReferences(reference, element, 1, 0, 1);
}

// Drops one strong reference. While others remain, only the count changes; the last one goes on to
// ElementDropped, which takes over the held lock and unlocks it.
RC StructureElementDestroy(StructureElement *element)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LockElement(element);
    if (rc != RC_SUCCESS)
        return rc;
    // The count is kept in a local because another thread may drop the last reference and free the
    // record as soon as the lock is released. Nothing past the unlock may read the element.
    int32_t strong = --element->strong;
    if (strong != 0) {
        // A drop too many is put back to 0 and traced. It does not release anything: for example,
        // going from 0 to -1 ends here and never reaches ElementDropped.
        if (strong < 0)
            element->strong = 0;
        rc = UnlockElement(element);
        if (strong < 0)
            TRACE_ERROR("Structure element ref count < 0");
        return rc;
    }
    rc = ElementDropped(element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementDestroyCallback(void *element)
{
    return StructureElementDestroy(static_cast<StructureElement *>(element));
}

// Every weak drop goes through ElementDropped, even when other weak references remain, because an
// element without a strong reference may still have contents to release. With strong 2 and weak 3
// the call merely leaves weak at 2; with strong 0, weak 0 and the contents released, it frees the
// record.
RC StructureElementDestroyWeakReference(StructureElement *element)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LockElement(element);
    if (rc != RC_SUCCESS)
        return rc;
    element->weak--;
    rc = ElementDropped(element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementDestroyLinkReference(StructureElement *element)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LockElement(element);
    if (rc != RC_SUCCESS)
        return rc;
    // The lock is given up between the two counts. That is fine because the strong half of the
    // caller's link reference is still counted and keeps the record alive until
    // StructureElementDestroy drops it.
    element->link--;
    rc = UnlockElement(element);
    if (rc != RC_SUCCESS)
        return rc;
    return StructureElementDestroy(element);
}

// Makes an independent element: kind data through the kind's copy operation, other attributes
// through the public setters. Attributes with a "set" flag are carried over only where the source
// sets them itself, so values it would inherit do not become fixed in the copy. The function
// itself does not pass on the id, the client or the parent.
RC StructureElementCopy(StructureElement **copy, StructureElement *element)
{
    if (copy == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT_TYPE kind = static_cast<STRUCTURE_ELEMENT_TYPE>(element->area.kind);
    const ElementKindOps *ops = StructureElementFindKindOps(kind);
    if (ops == nullptr)
        return FAIL(RC_NOT_FOUND);
    StructureElement *result = nullptr;
    RC rc = StructureElementCreate(&result, kind, element->name, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Drops the only strong reference to the unfinished copy, which releases everything gathered
    // so far. `*copy` is not written on this path.
    auto fail = [&](RC code) {
        REPORT_RC(code);
        StructureElementDestroy(result);
        return code;
    };
    if (ops->copy) {
        rc = ops->copy(&result->area, &element->area);
        if (rc != RC_SUCCESS)
            return fail(rc);
    }
    HSTRING description = nullptr;
    StructureElementQueryDescription(element, &description);
    if (description) {
        rc = StructureElementSetDescription(result, description);
        if (rc != RC_SUCCESS)
            return fail(rc);
    }
    if (element->unusedSet && (rc = StructureElementSetUnused(result, element->unused)) != RC_SUCCESS)
        return fail(rc);
    if (element->repeatMin.setLocally &&
        (rc = StructureElementSetRepeatMin(result, element->repeatMin.number, element->repeatMin.text)) != RC_SUCCESS)
        return fail(rc);
    if (element->repeatMax.setLocally &&
        (rc = StructureElementSetRepeatMax(result, element->repeatMax.number, element->repeatMax.text)) != RC_SUCCESS)
        return fail(rc);
    if (element->mustMatchSet && (rc = StructureElementSetMustMatch(result, element->mustMatch)) != RC_SUCCESS)
        return fail(rc);
    // The flag and the value are separate: an element may set its minimum to "none", and then null
    // is passed on to the setter. An existing value is duplicated because each element destroys
    // its own minValue on release; sharing one would destroy it twice.
    if (element->minValueSet) {
        Value *value = nullptr;
        if (element->minValue && (rc = ValueCreateCopy(&value, element->minValue)) != RC_SUCCESS)
            return fail(rc);
        if ((rc = StructureElementSetMinValue(result, value)) != RC_SUCCESS)
            return fail(rc);
    }
    // Same handling as the minimum, including a maximum that is set to null.
    if (element->maxValueSet) {
        Value *value = nullptr;
        if (element->maxValue && (rc = ValueCreateCopy(&value, element->maxValue)) != RC_SUCCESS)
            return fail(rc);
        if ((rc = StructureElementSetMaxValue(result, value)) != RC_SUCCESS)
            return fail(rc);
    }
    if (element->strokeSet && (rc = StructureElementSetStrokeColor(result, &element->stroke)) != RC_SUCCESS)
        return fail(rc);
    if (element->fillSet && (rc = StructureElementSetFillColor(result, &element->fill)) != RC_SUCCESS)
        return fail(rc);
    if ((rc = StructureElementCopyFixedValues(result, element)) != RC_SUCCESS)
        return fail(rc);
    *copy = result;
    return RC_SUCCESS;
}

// The new element is created without defaults and then attached to its parent, so it starts with
// no default settings of its own that would hide what the parent supplies. If attaching fails, the
// element is dropped and `*derived` stays untouched.
RC StructureElementCreateDerivedSimple(StructureElement **derived, StructureElement *element)
{
    if (derived == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *result = nullptr;
    RC rc =
        StructureElementCreate(&result, static_cast<STRUCTURE_ELEMENT_TYPE>(element->area.kind), element->name, false);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = StructureElementSetParent(result, element);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        StructureElementDestroy(result);
        return rc;
    }
    *derived = result;
    return RC_SUCCESS;
}

// Structures need their own derivation, since the element refers to a structure object besides its
// own record; the remaining kinds take the simple path.
RC StructureElementCreateDerived(StructureElement **derived, StructureElement *element)
{
    if (derived == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = element->area.kind == ELEMENT_STRUCTURE ? StructureElementStructureCreateDerived(derived, element)
                                                    : StructureElementCreateDerivedSimple(derived, element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

namespace {

// A text takes precedence over the number: as soon as one side has one, only the texts are
// compared. Without texts, a repeat of 2 against 5 gives -1.
int CompareRepeat(const ElementRepeat &a, const ElementRepeat &b)
{
    if (a.text || b.text)
        return StringCompare(a.text, b.text);
    if (a.number != b.number)
        return a.number < b.number ? -1 : 1;
    return 0;
}

// An absent first value means "nothing to compare" and counts as equal, whatever the second one
// holds. A present first value against an absent second one gives 1.
int CompareOptionalValue(Value *a, Value *b)
{
    if (a == nullptr)
        return 0;
    if (b == nullptr)
        return 1;
    return ValueCompare(a, b);
}

} // namespace

// Checks what `element` sets against `other`, stopping at the first difference. It is not
// symmetric: a description, bound or fixed value that only `other` has is not noticed. Swapping
// the arguments can therefore change the answer, and the result is not suited as a sorting order.
int StructureElementCompare(StructureElement *element, StructureElement *other)
{
    if (element == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    if (element == other)
        return 0;
    int result;
    if (element->description) {
        if (other->description == nullptr)
            return 1;
        if ((result = StringCompare(element->description, other->description)) != 0)
            return result;
    }
    // The names come through the query function because ElementCreate does not store one in the
    // record of a structure element. They count only when both elements have one.
    HSTRING name = nullptr, otherName = nullptr;
    RC rc = StructureElementQueryName(element, &name);
    if (rc == RC_SUCCESS)
        rc = StructureElementQueryName(other, &otherName);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return 0;
    }
    if (name && otherName && (result = StringCompare(name, otherName)) != 0)
        return result;
    // Colours as the other attributes: only what the element sets itself (a
    // derived element that sets none is equal to its parent element).
    if (element->fillSet && (result = RGBColorCompareValues(&element->fill, &other->fill)) != 0)
        return result;
    if (element->strokeSet && (result = RGBColorCompareValues(&element->stroke, &other->stroke)) != 0)
        return result;
    if ((result = StructureElementCompareKindData(&element->area, &other->area, other)) != 0)
        return result;
    if (element->repeatMin.setLocally && (result = CompareRepeat(element->repeatMin, other->repeatMin)) != 0)
        return result;
    if (element->repeatMax.setLocally && (result = CompareRepeat(element->repeatMax, other->repeatMax)) != 0)
        return result;
    // A differing flag gives 1 in both directions; it says "different", not which element comes
    // first.
    if (element->mustMatchSet && element->mustMatch != other->mustMatch)
        return 1;
    if ((result = CompareOptionalValue(element->minValue, other->minValue)) != 0)
        return result;
    if ((result = CompareOptionalValue(element->maxValue, other->maxValue)) != 0)
        return result;
    // An element without fixed values accepts whatever `other` lists. Otherwise the counts must
    // agree, so 3 against 5 returns -2, and then the values are compared by position; the same
    // values in another order are a difference.
    uint32_t count = element->fixedValues.count;
    if (count > 0) {
        uint32_t otherCount = other->fixedValues.count;
        if (count != otherCount)
            return static_cast<int>(count) - static_cast<int>(otherCount);
        for (uint32_t i = 0; i < count; i++) {
            result = ValueCompare(GROW_ARRAY_ITEM(&element->fixedValues, Value *, i),
                                  GROW_ARRAY_ITEM(&other->fixedValues, Value *, i));
            if (result != 0)
                return result;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------

RC StructureElementQueryType(StructureElement *element, STRUCTURE_ELEMENT_TYPE *kind)
{
    if (element == nullptr || kind == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *kind = static_cast<STRUCTURE_ELEMENT_TYPE>(element->area.kind);
    return RC_SUCCESS;
}

RC StructureElementQueryIsSameType(StructureElement *element, StructureElement *other, bool *same)
{
    if (element == nullptr || other == nullptr || same == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *same = element->area.kind == other->area.kind;
    return RC_SUCCESS;
}

RC StructureElementQueryID(StructureElement *element, UNIQUE_ID *id)
{
    if (element == nullptr || id == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *id = element->id;
    return RC_SUCCESS;
}

RC StructureElementSetID(StructureElement *element, UNIQUE_ID id)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    element->id = id;
    return RC_SUCCESS;
}

// Counts only the references taken with StructureElementCreateLinkReference, not the ordinary
// strong ones.
RC StructureElementQueryLinkCount(StructureElement *element, int32_t *count)
{
    if (element == nullptr || count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *count = element->link;
    return RC_SUCCESS;
}

// Returns a pointer to the record in place, not a copy, so writing through it changes the element
// and it is valid only as long as the element keeps its kind data. Null means that the kind has no
// length, that a structure element holds no structure, or that the query failed.
LENGTH_DATA *StructureElementGetLengthData(StructureElement *element)
{
    if (element == nullptr)
        return nullptr;
    switch (element->area.kind) {
    case ELEMENT_BINARY:
    case ELEMENT_CUSTOM:
    case ELEMENT_NUMBER:
    case ELEMENT_OFFSET:
    case ELEMENT_STRING:
        return ElementKindData<LENGTH_DATA>(&element->area);
    // A structure element has no length record of its own in its area; the length belongs to the
    // structure it refers to.
    case ELEMENT_STRUCTURE: {
        HSTRUCTURE structure = ElementKindData<StructureElementData>(&element->area)->structure;
        if (structure == nullptr)
            return nullptr;
        LENGTH_DATA *length = nullptr;
        if (StructureQueryLengthData(structure, &length) != RC_SUCCESS)
            return nullptr;
        return length;
    }
    case ELEMENT_GRAMMAR_REF:
    case ELEMENT_SCRIPT:
    case ELEMENT_STRUCTURE_REF:
        return nullptr;
    default:
        TRACE_ERROR("Unexpected element type: '%d'", element->area.kind);
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

RC StructureElementSetClient(StructureElement *element, void *client, FNDESTROY release,
                             FNSTRUCTUREELEMENTCHANGE callback)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element->client && element->clientRelease) {
        void *old = element->client;
        // The pointer is cleared before the release function runs, so a nested call for the same
        // element does not release the client a second time. If the release fails, the new client
        // is not installed and the element is left without one.
        element->client = nullptr;
        RC rc = element->clientRelease(old);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    element->client = client;
    element->clientRelease = release;
    element->callback = callback;
    return RC_SUCCESS;
}

RC StructureElementQueryClient(StructureElement *element, void **client)
{
    if (element == nullptr || client == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *client = element->client;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Names and value types
// ---------------------------------------------------------------------------

const char *StructureElementTypeToName(int32_t kind, bool display)
{
    static const char *const keys[] = {"unknown", "binary", "custom", "grammarref", "number",
                                       "offset",  "script", "string", "structure",  "structureref"};
    static const char *const names[] = {"<unknown>", "Binary", "Custom", "Grammar Ref", "Number",
                                        "Offset",    "Script", "String", "Structure",   "Structure Ref"};
    if (kind < 0 || kind > ELEMENT_STRUCTURE_REF)
        kind = 0;
    return display ? names[kind] : keys[kind];
}

// Only a number looks at signedType, and anything but SIGNED_TYPE_SIGNED makes it unsigned; an
// offset is unsigned regardless. The remaining kinds have no fixed value type and yield 0, which
// callers must be ready for.
VALUE_TYPE StructureElementTypeToValueType(int32_t kind, int32_t signedType)
{
    switch (kind) {
    case ELEMENT_BINARY:
        return VALUE_BINARY;
    case ELEMENT_NUMBER:
        return signedType == SIGNED_TYPE_SIGNED ? VALUE_NUMBER_SIGNED : VALUE_NUMBER_UNSIGNED;
    case ELEMENT_OFFSET:
        return VALUE_NUMBER_UNSIGNED;
    case ELEMENT_STRING:
        return VALUE_STRING;
    default:
        return static_cast<VALUE_TYPE>(0);
    }
}

// ---------------------------------------------------------------------------
// Length records
// ---------------------------------------------------------------------------

int LengthDataCompare(const LENGTH_DATA *length, const LENGTH_DATA *other)
{
    if (length == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    if (length->number != other->number)
        return length->number < other->number ? -1 : 1;
    if (length->unit != other->unit)
        return length->unit - other->unit;
    if (length->text == nullptr && other->text == nullptr)
        return 0;
    return StringCompareLocking(length->text, other->text);
}

// The text is shared by reference, not duplicated. The expression is not carried over, and when
// the source has no text, the target's text field is left as it was, so the target should start
// out empty.
RC LengthDataCopy(LENGTH_DATA *to, const LENGTH_DATA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    to->number = from->number;
    to->unit = from->unit;
    to->setLocally = from->setLocally;
    if (from->text) {
        RC rc = StringCreateReference(&to->text, from->text);
        if (rc != RC_SUCCESS) {
            to->text = nullptr;
            return FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

// Gives up the expression and the text but keeps number, unit and setLocally, so the record still
// holds a plain length afterwards.
RC LengthDataRelease(LENGTH_DATA *length)
{
    if (length == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    ReleaseExpression(&length->expression);
    ReleaseText(&length->text);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Change notices
// ---------------------------------------------------------------------------

namespace {

// Condenses the element codes into the few a structure distinguishes: text, colour or data. Codes
// that are not handled are traced and passed on as STRUCTURE_CHANGE_NONE; the notice itself is
// still sent.
int32_t StructureChangeOfElementChange(int32_t code)
{
    switch (code) {
    case ELEMENT_CHANGE_COMMENT: // shown with the element like its description
    case ELEMENT_CHANGE_DESCRIPTION:
    case ELEMENT_CHANGE_DISPLAY:
    case ELEMENT_CHANGE_DISPLAY_DERIVED:
    case ELEMENT_CHANGE_NAME:
    case ELEMENT_CHANGE_FIXED_VALUE_NAME:
        return STRUCTURE_CHANGE_ELEMENT_TEXT;
    case ELEMENT_CHANGE_FILL_COLOR:
    case ELEMENT_CHANGE_STROKE_COLOR:
        return STRUCTURE_CHANGE_ELEMENT_COLOR;
    case ELEMENT_CHANGE_UNUSED_7:
    case ELEMENT_CHANGE_UNUSED_8:
    case ELEMENT_CHANGE_UNUSED_46:
        TRACE_ERROR("Element change '%d' not handeled", code);
        return STRUCTURE_CHANGE_NONE;
    default:
        // The accepted range ends at ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED. A code added after
        // it would be traced and sent as STRUCTURE_CHANGE_NONE until this bound is moved.
        if (code < 0 || code > ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED) {
            TRACE_ERROR("Element change '%d' not handeled", code);
            return STRUCTURE_CHANGE_NONE;
        }
        // The script (ELEMENT_CHANGE_SCRIPT) and every other change of an element's data.
        return STRUCTURE_CHANGE_ELEMENT;
    }
}

} // namespace

// Goes from the outside in: first the enclosing structure, then the element's own callback. An
// error from either ends the call, and callers such as StructureElementSetType then give up the
// change, so a listener can use it as a veto.
RC StructureElementNotifyBeforeChange(StructureElement *element, int32_t code)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrammarModelChanged();
    RC rc;
    if (element->enclosing) {
        rc = StructureNotifyBeforeChange(element->enclosing, StructureChangeOfElementChange(code));
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (element->callback) {
        rc = element->callback(element, true, code);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// Runs in the reverse order of the notice before the change, the element's callback first and the
// enclosing structure last. The change has already been made, so an error here does not undo it.
RC StructureElementNotifyAfterChange(StructureElement *element, int32_t code)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrammarModelChanged();
    RC rc;
    if (element->callback) {
        rc = element->callback(element, false, code);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (element->enclosing) {
        rc = StructureNotifyAfterChange(element->enclosing, StructureChangeOfElementChange(code));
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Mapping
// ---------------------------------------------------------------------------

RC EvaluateLengthNumber(MAPPING_RUNTIME_DATA *mapper, const LENGTH_DATA *record, int64_t *number)
{
    *number = record->number;
    if (record->expression == nullptr)
        return RC_SUCCESS;
    // The evaluation leaves its result in the mapper's scratch value, from where it is fetched
    // right away. The scratch value belongs to the mapper and is not destroyed here. The result
    // replaces the fixed number stored above.
    RC rc = StructureMapperEvaluateExpression(record->expression, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    Value *scratch = nullptr;
    rc = StructureMapperQueryScratchValue(mapper, &scratch);
    if (rc == RC_SUCCESS)
        rc = ValueQueryNumberSigned(scratch, number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Brings a length to bits, the measure the mapping works in: 3 bytes become 24. The bounds are
// tested before multiplying, because overflow of a signed integer is undefined in C++.
int64_t LengthInBits(int64_t number, int32_t unit)
{
    if (unit == LENGTH_UNIT_BITS)
        return number;
    // A byte count that cannot be told in bits is longer than any data.
    return (number > INT64_MAX / 8 || number < INT64_MIN / 8) ? INT64_MAX : number * 8;
}

namespace {

// Reads an offset as an unsigned number of 1 to 64 bits. On success `*value` is a new value that
// the caller must destroy. `*length` is set before the checks, so it tells the wanted size even
// when the data is too short.
RC ReadOffset(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available,
              Value **value, int64_t *length, bool *outOfData)
{
    LENGTH_DATA *record = nullptr;
    RC rc = StructureElementQueryLengthData(element, true, &record);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    int64_t number = 0;
    if ((rc = EvaluateLengthNumber(mapper, record, &number)) != RC_SUCCESS)
        return rc;
    int64_t bits = LengthInBits(number, record->unit);
    *length = bits;
    // Too little data is a normal outcome of mapping, not an error: it is logged as a warning at
    // the element's position, and the call succeeds with `*outOfData` set and no value. The test
    // comes before the size check, so 80 bits with 40 available are reported as out of data and
    // not as an invalid context.
    if (bits > available) {
        LogSrc *logSrc = nullptr;
        rc = StructureMapperQueryCurrentLogSrc(mapper, &logSrc);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        LOG_POS where = {position, LENGTH_UNIT_BITS, 0, 0};
        LogSrcMessage(logSrc, LOG_FLAG_HIGHLIGHT, &where, "OFF", 1, SEVERITY_WARNING,
                      "Failed to read offset element '%s' - has length '%ld' but only '%ld' bits are available",
                      TextForMessage(name), static_cast<long>(bits), static_cast<long>(available));
        *outOfData = true;
        return RC_SUCCESS;
    }
    if (bits <= 0 || bits > 64)
        return FAIL(RC_INVALID_CONTEXT);
    ENDIAN_TYPE endian = ENDIAN_BIG;
    // Byte order matters only beyond 8 bits, so shorter offsets keep the big-endian preset and
    // skip the query. ENDIAN_DYNAMIC is no order in itself and has to be replaced by the one in
    // effect at this point of the mapping.
    if (bits > 8) {
        rc = StructureElementOffsetQueryEndianess(element, &endian);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (endian == ENDIAN_DYNAMIC) {
            rc = StructureMapperQueryEffectiveEndianness(mapper, &endian);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
    }
    ByteView *view = nullptr;
    rc = StructureMapperQueryCurrentByteView(mapper, &view);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Position and length are both in bits, so an offset need not start on a byte boundary.
    BYTEARRAYRANGE range = {static_cast<BYTEARRAYPOS>(position), static_cast<BYTEARRAYLENGTH>(bits)};
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    rc = ByteViewAccessBits(view, &range, endian == ENDIAN_LITTLE ? 2 : 3, &bytes, &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    Value *result = nullptr;
    rc = ValueCreate(&result);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = ValueSetNumberFromDataBits(result, bytes, static_cast<uint64_t>(bits), false, endian, SIGNED_TYPE_UNSIGNED);
    if (rc == RC_SUCCESS)
        rc = ValueSetBitLength(result, static_cast<int32_t>(bits));
    // The value is not yet handed out at this point, so it has to be destroyed here on failure.
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        ValueDestroy(result);
        return rc;
    }
    *value = result;
    return RC_SUCCESS;
}

} // namespace

// Results are collected in locals first, which lets a caller pass null for each output it does not
// need. The outputs are written on failure too, with whatever was read up to then, so the return
// code has to be checked before they are used.
RC StructureElementReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                             int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    Value *readValue = nullptr;
    int64_t readLength = 0;
    bool readOutOfData = false;
    bool readEnabled = false;
    RC rc = RC_SUCCESS;
    switch (element->area.kind) {
    case ELEMENT_BINARY:
    case ELEMENT_CUSTOM:
    case ELEMENT_GRAMMAR_REF:
    case ELEMENT_NUMBER:
    case ELEMENT_SCRIPT:
    case ELEMENT_STRING: {
        const ElementKindOps *ops = StructureElementFindKindOps(element->area.kind);
        if (ops == nullptr) {
            rc = FAIL(RC_NOT_FOUND);
            break;
        }
        // A kind without a read operation succeeds with a null value, length 0 and both flags
        // false.
        if (ops->readValue) {
            rc = ops->readValue(mapper, element, position, available, &readValue, &readLength, &readOutOfData,
                                &readEnabled);
            if (rc != RC_SUCCESS)
                REPORT_RC(rc);
        }
        break;
    }
    // ReadOffset has no say about `enabled`, so an offset always reports false there.
    case ELEMENT_OFFSET:
        rc = ReadOffset(mapper, element, position, available, &readValue, &readLength, &readOutOfData);
        break;
    // Structures and structure references have no value to read here. The call is traced but still
    // returns success, with a null value and length 0.
    default:
        TRACE_ERROR("Invalid element type '%d'", element->area.kind);
        break;
    }
    // Ownership of the value passes to the caller; if none wants it, it is destroyed here so that
    // it does not leak.
    if (value)
        *value = readValue;
    else if (readValue)
        ValueDestroy(readValue);
    if (length)
        *length = readLength;
    if (outOfData)
        *outOfData = readOutOfData;
    if (enabled)
        *enabled = readEnabled;
    return rc;
}

namespace {

// The kind's editable query and the grammar's log source it reports to; no
// query: the element is not editable.
RC EditableQuery(StructureElement *element, const ElementKindOps **query, LogSrc **logSrc)
{
    *query = nullptr;
    *logSrc = nullptr;
    const ElementKindOps *ops = StructureElementFindKindOps(element->area.kind);
    if (ops == nullptr)
        return FAIL(RC_NOT_FOUND);
    if (ops->queryEditable == nullptr)
        return RC_SUCCESS;
    HGRAMMAR grammar = nullptr;
    RC rc = StructureElementQueryGrammar(element, &grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (grammar && (rc = GrammarQueryLogSrc(grammar, logSrc)) != RC_SUCCESS)
        return FAIL(rc);
    if (grammar != nullptr && *logSrc != nullptr)
        *query = ops;
    return RC_SUCCESS;
}

} // namespace

// The answer starts as false and stays so unless the kind's operation was found and says
// otherwise. No operation is thus a valid "no", not an error.
RC StructureElementQueryEditable(StructureElement *element, bool *editable)
{
    if (element == nullptr || editable == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *editable = false;
    const ElementKindOps *ops = nullptr;
    LogSrc *logSrc = nullptr;
    RC rc = EditableQuery(element, &ops, &logSrc);
    if (rc == RC_SUCCESS && ops)
        rc = ops->queryEditable(&element->area, logSrc, editable);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Like StructureElementQueryEditable, but able to say that the answer is not settled. `*known`
// starts as true, and only the branch for custom elements receives the pointer and can change it.
RC StructureElementQueryEditableKnown(StructureElement *element, bool *editable, bool *known)
{
    if (element == nullptr || editable == nullptr || known == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *editable = false;
    *known = true;
    const ElementKindOps *ops = nullptr;
    LogSrc *logSrc = nullptr;
    RC rc = EditableQuery(element, &ops, &logSrc);
    if (rc == RC_SUCCESS && ops)
        rc = ops->kind == ELEMENT_CUSTOM ? StructureElementCustomQueryEditableKnown(element, editable, known)
                                         : ops->queryEditable(&element->area, logSrc, editable);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Hands out the log source that an editable query would report to. Null with success means that
// there is none: the kind has no such query, or the element has no grammar or the grammar no log
// source.
RC StructureElementQueryEditableLogSrc(StructureElement *element, LogSrc **logSrc)
{
    if (element == nullptr || logSrc == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const ElementKindOps *ops = nullptr;
    RC rc = EditableQuery(element, &ops, logSrc);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
