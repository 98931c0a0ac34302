// Helpers shared by the element kind modules.
#include "elementkindsupport.h"

#include "qorstring.h"

#include <cstdarg>

// Supplies steps that the kind modules share: sending messages, the first queries of a read, and
// copying, evaluating and taking over length records. A length given as text is parsed by
// KindLengthDataCopy for the element that receives it, and KindEvaluateLength turns such an
// expression into a number during mapping. A null element, or one whose name query fails, gets an
// empty name here, so callers can put the result into a message unchecked.
const char *KindElementName(StructureElement *element)
{
    HSTRING name = nullptr;
    if (element == nullptr || StructureElementQueryName(element, &name) != RC_SUCCESS)
        return "";
    return TextForMessage(name);
}

void KindMessage(MAPPING_RUNTIME_DATA *mapper, int flags, int64_t position, LENGTH_UNIT unit, const char *category,
                 int number, LOG_SEVERITY severity, const char *format, ...)
{
    LogSrc *logSrc = nullptr;
    // Returns nothing to the caller: a missing log drops the message, and a failing one is only
    // reported, so the read goes on.
    if (StructureMapperQueryCurrentLogSrc(mapper, &logSrc) != RC_SUCCESS || logSrc == nullptr)
        return;
    LOG_POS where = {position, unit, 0, 0};
    va_list args;
    va_start(args, format);
    RC rc = LogSrcMessageV(logSrc, flags, &where, category, number, severity, format, args);
    va_end(args);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
}

RC KindQueryDisabledAndLength(StructureElement *element, bool *disabled, LENGTH_DATA **record)
{
    RC rc = StructureElementQueryDisabled(element, disabled);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = StructureElementQueryLengthData(element, true, record);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC KindEvaluateLength(MAPPING_RUNTIME_DATA *mapper, Expression *expression, int64_t *number)
{
    RC rc = StructureMapperEvaluateExpression(expression, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The evaluation leaves its result in the mapper's scratch value, so it is read at once,
    // before another evaluation can replace it.
    Value *scratch = nullptr;
    rc = StructureMapperQueryScratchValue(mapper, &scratch);
    if (rc == RC_SUCCESS)
        rc = ValueQueryNumberSigned(scratch, number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The source must not be the target itself, whose contents are released first.
RC KindLengthDataCopy(ELEMENT_KIND_AREA *to, LENGTH_DATA *target, const LENGTH_DATA *source)
{
    // The target may hold the defaults of its init: start it afresh.
    LengthDataRelease(target);
    RC rc = LengthDataCopy(target, source);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (target->text == nullptr)
        return RC_SUCCESS;
    // The expression is created for the element that owns the area, so that area must be part of
    // an element. If parsing fails, the expression is released but the copied length and text
    // stay.
    rc = StructureElementCreateExpression(StructureElementFromKindArea(to), &target->expression);
    if (rc == RC_SUCCESS)
        rc = ExpressionParse(target->expression, target->text);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        ReleaseExpression(&target->expression);
        return rc;
    }
    return RC_SUCCESS;
}

// This copies the struct only: text and expression are then shared with the area, and just one of
// the two may release them.
bool KindTakeOldLength(const ELEMENT_KIND_AREA *area, LENGTH_DATA *length)
{
    *length = LENGTH_DATA{};
    switch (area->kind) {
    case ELEMENT_BINARY:
    case ELEMENT_NUMBER:
    case ELEMENT_OFFSET:
    case ELEMENT_STRING:
    case ELEMENT_STRUCTURE_REF:
        *length = *reinterpret_cast<const LENGTH_DATA *>(area->data);
        return true;
    default:
        return false;
    }
}
