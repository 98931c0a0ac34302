// Binary elements: a run of bytes or bits whose value is the raw data, capped
// at BINARY_ELEMENT_VALUE_BITS bits while the consumed length stays whole.
#include "elementbinary.h"

#include "bytearray.h"
#include "elementkindsupport.h"
#include "grammarmodel.h"
#include "log.h"

#include <algorithm>

// Gives binary elements their kind table and the functions behind it, which keep a single length
// record and turn it into a bit count and a value. The three read functions all end in ReadBinary,
// which settles the length first and then reports out of data, an empty element, a postponed value
// or a finished one. Functions on the kind data work on an ELEMENT_KIND_AREA, while the attribute
// operations take an element and check its kind before passing the call on.
const ElementKindOps BinaryElementKindOps = {
    ELEMENT_BINARY,
    StructureElementBinaryInit,
    StructureElementBinaryRelease,
    StructureElementBinaryCopy,
    StructureElementBinaryCompare,
    StructureElementBinaryConvert,
    StructureElementDefaultQueryEditable,
    StructureElementBinaryReadValue,
};

namespace {

BinaryElementData *DataOf(ELEMENT_KIND_AREA *area) { return ElementKindData<BinaryElementData>(area); }

} // namespace

RC StructureElementBinaryInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults)
{
    // A length that is already set locally is kept, so a number carried over by
    // StructureElementBinaryConvert is not replaced by the default.
    if (!withDefaults || DataOf(area)->length.setLocally)
        return RC_SUCCESS;
    // ReadBinary turns LENGTH_REMAINING into all the bits still available, so by default the
    // element takes the rest of its space.
    RC rc = StructureElementSetLength(element, LENGTH_REMAINING, nullptr, LENGTH_UNIT_BYTES);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementBinaryRelease(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    LengthDataRelease(&DataOf(area)->length);
    return RC_SUCCESS;
}

RC StructureElementBinaryCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *target = &DataOf(to)->length;
    // The copy's record may hold the defaults of its init: start it afresh.
    LengthDataRelease(target);
    RC rc = LengthDataCopy(target, &DataOf(from)->length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A length expression maps only when parsed: parse the copied text again.
    if (target->text) {
        StructureElement *element = StructureElementFromKindArea(to);
        // The expression is created for the element that owns the target area, not for the
        // source's element.
        rc = StructureElementCreateExpression(element, &target->expression);
        if (rc == RC_SUCCESS)
            rc = ExpressionParse(target->expression, target->text);
        // Only the expression is undone here; what LengthDataCopy placed in the target stays there
        // and is freed with the area.
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            ReleaseExpression(&target->expression);
            return rc;
        }
    }
    return RC_SUCCESS;
}

int StructureElementBinaryCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *)
{
    if (area == nullptr || other == nullptr) {
        // The result has no room for an error code, so a null area is reported and then compares
        // as 0, the same answer as no difference.
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    // Only a length set on the first area itself is compared. Without one the answer is 0 whatever
    // the other area holds, so the order of the arguments matters.
    if (!DataOf(area)->length.setLocally)
        return 0;
    return LengthDataCompare(&DataOf(area)->length, &DataOf(other)->length);
}

RC StructureElementBinaryConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Returning before the clear keeps the whole length of an element that is binary already,
    // including its text and expression.
    if (area->kind == ELEMENT_BINARY)
        return RC_SUCCESS;
    // Kinds that are not listed in the switch have no length to carry over and end with number 0,
    // not set locally.
    int64_t number = 0;
    bool setLocally = false;
    switch (area->kind) {
    case ELEMENT_NUMBER:
    case ELEMENT_OFFSET:
    case ELEMENT_STRING:
    case ELEMENT_STRUCTURE_REF: {
        // These kinds keep their length record first in their kind data.
        const LENGTH_DATA *old = ElementKindData<LENGTH_DATA>(area);
        number = old->number;
        setLocally = old->setLocally;
        break;
    }
    default:
        break;
    }
    // The old record lies inside the area being cleared, so its number and flag had to be saved
    // first. The kind changes only after the clear, so a failed clear leaves the area under its
    // old kind.
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    LENGTH_DATA *length = &DataOf(area)->length;
    length->number = number;
    length->setLocally = setLocally;
    length->unit = LENGTH_UNIT_BYTES;
    area->kind = ELEMENT_BINARY;
    return RC_SUCCESS;
}

namespace {

// given: the value of the length expression, where the caller knows it
RC ReadBinary(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available,
              Value **value, bool *lazy, int64_t *length, bool *outOfData, bool *enabled,
              const Expression *givenFor = nullptr, int64_t given = 0)
{
    // The lazy and enabled pointers may be null and are tested before each use; the other outputs
    // are required.
    if (element == nullptr || value == nullptr || length == nullptr || outOfData == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    bool disabled = false;
    LENGTH_DATA *record = nullptr;
    RC rc = KindQueryDisabledAndLength(element, &disabled, &record);
    if (rc != RC_SUCCESS)
        return rc;
    int64_t bits = given;
    // The given number counts only while the record still holds the very expression it was
    // computed for, compared by pointer. Otherwise the length is evaluated here and replaces it.
    if ((!givenFor || record->expression != givenFor) &&
        (rc = EvaluateLengthNumber(mapper, record, &bits)) != RC_SUCCESS)
        return rc;
    // LENGTH_REMAINING is a marker and not a count, so it is tested before the unit is applied.
    // With 40 bits available it gives 40, while a number of 3 in bytes gives 24.
    bits = bits == LENGTH_REMAINING ? available : LengthInBits(bits, record->unit);
    // Having nothing available counts as out of data even for a length of 0. The call still
    // succeeds: the caller learns of it from *outOfData, and *length holds the length that was
    // asked for, not what is left.
    if (available <= 0 || bits > available || bits < 0) {
        LogSrc *logSrc = nullptr;
        rc = StructureMapperQueryCurrentLogSrc(mapper, &logSrc);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        LOG_POS where = {position, LENGTH_UNIT_BITS, 0, 0};
        LogSrcMessage(logSrc, LOG_FLAG_HIGHLIGHT, &where, "BIN", 1, SEVERITY_DEBUG,
                      "Length '%lld' bits for element '%s' exceeds remaining size of '%lld' bits",
                      static_cast<long long>(bits), TextForMessage(name), static_cast<long long>(available));
        *value = nullptr;
        *length = bits;
        *outOfData = true;
        if (enabled)
            *enabled = !disabled;
        return RC_SUCCESS;
    }
    // An empty element with data still ahead has no value and is reported as not enabled, even
    // when it is not disabled.
    if (bits == 0) {
        *value = nullptr;
        *length = 0;
        *outOfData = false;
        if (enabled)
            *enabled = false;
        return RC_SUCCESS;
    }
    // Only an enabled element can postpone its value; a disabled one goes on and has it made now.
    // This is the one place that sets *lazy, so the callers clear it beforehand.
    if (lazy && !disabled) {
        *lazy = true;
        *value = nullptr;
        *length = bits;
        *outOfData = false;
        if (enabled)
            *enabled = true;
        return RC_SUCCESS;
    }
    ByteView *view = nullptr;
    rc = StructureMapperQueryCurrentByteView(mapper, &view);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The cap applies to the value alone. An element of 2000 bytes has 16000 bits: the range
    // covers 8192 of them, which makes a value of 1024 bytes, and *length still reports 16000.
    BYTEARRAYRANGE range = {static_cast<BYTEARRAYPOS>(position),
                            static_cast<BYTEARRAYLENGTH>(std::min<int64_t>(bits, BINARY_ELEMENT_VALUE_BITS))};
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    rc = ByteViewAccessBits(view, &range, 3, &bytes, &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    Value *result = nullptr;
    rc = ValueCreate(&result);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The view counts in bytes, hence the factor 8: the value always covers whole bytes, even when
    // the element's length is not a multiple of 8 bits.
    rc = ValueSetBinary(result, bytes, count * 8, 0);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // The new value has not been handed out yet, so it must be destroyed here; the caller's
        // outputs are still untouched.
        ValueDestroy(result);
        return rc;
    }
    *value = result;
    *length = bits;
    *outOfData = false;
    if (enabled)
        *enabled = !disabled;
    return RC_SUCCESS;
}

} // namespace

RC StructureElementBinaryQueryFixedBits(StructureElement *element, int64_t *bits)
{
    if (element == nullptr || bits == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *bits = 0;
    // The answer is already 0 at this point, so the early returns below leave it at "no fixed
    // length". A plain number of 4 in bytes gives 32.
    bool disabled = false;
    LENGTH_DATA *record = nullptr;
    RC rc = KindQueryDisabledAndLength(element, &disabled, &record);
    if (rc != RC_SUCCESS)
        return rc;
    // as ReadBinary decides the length, without a mapper: only a number
    if (disabled || record->expression || record->number == LENGTH_REMAINING || record->number <= 0)
        return RC_SUCCESS;
    *bits = LengthInBits(record->number, record->unit);
    return RC_SUCCESS;
}

RC StructureElementBinaryReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    // Passing null for lazy makes ReadBinary build the value at once whenever the data suffices.
    return ReadBinary(mapper, element, position, available, value, nullptr, length, outOfData, enabled);
}

RC StructureElementBinaryReadLazy(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                  int64_t available, Value **value, bool *lazy, int64_t *length, bool *outOfData,
                                  bool *enabled)
{
    if (lazy == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *lazy = false;
    return ReadBinary(mapper, element, position, available, value, lazy, length, outOfData, enabled);
}

RC StructureElementBinaryReadLazyOfLength(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                          int64_t available, const Expression *expression, int64_t number,
                                          Value **value, bool *lazy, int64_t *length, bool *outOfData, bool *enabled)
{
    if (lazy == nullptr || expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *lazy = false;
    // The number is the raw result of the expression, in the record's own unit. ReadBinary still
    // converts it to bits and still recognises LENGTH_REMAINING in it.
    return ReadBinary(mapper, element, position, available, value, lazy, length, outOfData, enabled, expression,
                      number);
}

namespace {

RC RequireBinary(StructureElement *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The grammar editor uses these pages for custom elements too.
    if (kind != ELEMENT_BINARY && kind != ELEMENT_CUSTOM)
        return FAIL(RC_INVALID_CONTEXT);
    return RC_SUCCESS;
}

} // namespace

RC StructureElementBinaryQueryLengthDerived(StructureElement *element, bool *derived)
{
    RC rc = RequireBinary(element);
    if (rc != RC_SUCCESS)
        return rc;
    rc = StructureElementQueryLengthDerived(element, derived);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementBinarySetLength(StructureElement *element, int64_t number, HSTRING text, int32_t unit)
{
    // The kind is checked before anything is changed, so an element of another kind keeps its
    // length when the call is refused.
    RC rc = RequireBinary(element);
    if (rc != RC_SUCCESS)
        return rc;
    rc = StructureElementSetLength(element, number, text, unit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementBinarySetLengthDerived(StructureElement *element, bool derived)
{
    RC rc = RequireBinary(element);
    if (rc != RC_SUCCESS)
        return rc;
    rc = StructureElementSetLengthDerived(element, derived);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
