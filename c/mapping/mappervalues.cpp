// The value kinds (binary, number, string): one repetition read, checked
// against the element's values, counted into the structure's length and
// added with its masks; plain numbers, texts and bytes stay packed or in the
// file until someone asks for them.
#include "element.h"
#include "elementbinary.h"
#include "elementnumber.h"
#include "elementstring.h"
#include "expression.h"
#include "mapperloopparts.h"
#include "mask.h"
#include "results.h"
#include "resultsinternal.h"
#include "stringfactory.h"
#include "value.h"

namespace mapperloop {

// Gives an empty text when the string cannot be made or filled. It serves messages only, so such a
// failure never reaches the reading of the value.
std::string ValueText(MapperState *mapper, Value *value)
{
    HSTRING text = nullptr;
    std::string out;
    if (StringCreate(&text, mapper->factory) != RC_SUCCESS)
        return out;
    if (ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS)
        out = Utf8(text);
    StringDestroy(text);
    return out;
}

namespace {

RC AddMasks(MapperState *mapper, const ElementPlan &plan, Value *value)
{
    // Masks belong to number elements; a script may give an element of
    // another kind an unsigned value.
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    if (plan.kind != ELEMENT_NUMBER || ValueQueryType(value, &type) != RC_SUCCESS || type != VALUE_NUMBER_UNSIGNED)
        return RC_SUCCESS;
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    if (!k->numberMaskCount || !k->numberMaskByIndex)
        return RC_SUCCESS; // a kind without masks has none to add
    // Count and return code were found out with the plan. ReadValueKind keeps elements with a bad
    // maskRc off the packed way, so the error comes up here.
    StructureElement *element = plan.element;
    int32_t count = plan.maskCount;
    RC rc = plan.maskRc;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    uint64_t number = 0;
    rc = ValueQueryNumberUnsigned(value, &number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    for (int32_t i = 0; i < count; i++) {
        Mask *mask = nullptr;
        uint64_t bits = 0;
        rc = k->numberMaskByIndex(element, i, &mask);
        if (rc == RC_SUCCESS)
            rc = MaskQueryValue(mask, &bits);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // The masked bits stay in their place and are not shifted down: mask 0xF0 on 0xA7 gives
        // 0xA0, so a fixed value has to be 0xA0 to match, not 0xA.
        uint64_t masked = bits & number;
        uint32_t fixedCount = 0;
        Value *named = nullptr;
        MaskQueryFixedValueCount(mask, &fixedCount);
        // The first fixed value that matches wins. One that cannot be read as an unsigned number
        // is passed over and does not fail the mask.
        for (uint32_t f = 0; f < fixedCount && !named; f++) {
            Value *candidate = nullptr;
            uint64_t n = 0;
            if (MaskQueryFixedValueByIndex(mask, f, &candidate) == RC_SUCCESS && candidate &&
                ValueQueryNumberUnsigned(candidate, &n) == RC_SUCCESS && n == masked)
                named = candidate;
        }
        if (named) {
            rc = ResultsAddMask(mapper->results, mapper->view, mask, named);
        } else {
            // No fixed value fits, so the bare number is added. This Value is made here and
            // destroyed here, also when a step in between failed; a named one belongs to the mask
            // and is left alone.
            Value *plain = nullptr;
            rc = ValueCreate(&plain);
            if (rc == RC_SUCCESS)
                rc = ValueSetNumberUnsigned(plain, masked);
            if (rc == RC_SUCCESS)
                rc = ResultsAddMask(mapper->results, mapper->view, mask, plain);
            if (plain)
                ValueDestroy(plain);
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// The length the number read last gives a binary it feeds, as evaluating
// its name would: the number as a floating-point one, made whole.
RC FedLength(const StructureRun &c, int64_t *length)
{
    // A double holds whole numbers exactly only up to 2^53, so a larger length may be rounded.
    double number = 0;
    RC rc = ValuePackedNumberQueryFloat(&c.fedNumber, &number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *length = ExpressionDoubleToSigned(number);
    return RC_SUCCESS;
}

bool MatchesAFixedValue(const ElementPlan &plan, Value *value)
{
    // False for an empty list, so callers ask hasFixedValues first; otherwise an element without
    // fixed values would look like a mismatch.
    for (Value *fixed : plan.fixedValues)
        if (ValueCompare(fixed, value) == 0)
            return true;
    return false;
}

} // namespace

// Reads and checks a number without adding a result. The outcome tells the caller what to do:
// General means read it the general way, Rejected that a check failed where it must match, Stopped
// that the length hook ended it, and Read that the number can be used.
RC ReadPackedNumberOnly(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, bool mustMatch,
                        VALUE_PACKED_NUMBER *number, PackedRead *outcome)
{
    *outcome = PackedRead::General;
    bool read = false;
    RC rc = StructureElementNumberReadPacked(mapper, &plan.number, static_cast<int64_t>(p), b, number, &read);
    if (rc != RC_SUCCESS) {
        // the general way reads it again, and says what could not be computed
        if (!EndsTheRun(rc))
            return RC_SUCCESS;
        c.failed = true;
        return FAIL(rc);
    }
    if (!read)
        return RC_SUCCESS;
    // A Value is only needed for the checks and for the length hook; a number with neither passes
    // through without one.
    bool checked = plan.minimum || plan.maximum || plan.hasFixedValues;
    // One Value serves the whole run and is overwritten by the next number that needs it, so
    // nobody may hold on to it beyond that.
    if (checked || !c.lengthResolved) {
        // the run's one Value, for what needs the number as a Value
        rc = c.numberValue ? RC_SUCCESS : ValueCreate(&c.numberValue);
        if (rc == RC_SUCCESS)
            rc = ValueSetPackedNumber(c.numberValue, number);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (checked) {
        // as the general way checks, without its messages (none unless verbose)
        Value *value = c.numberValue;
        bool rejected = false;
        // The bounds themselves are allowed. With a minimum of 10, a 10 compares equal and passes,
        // while a 7 is rejected if mustMatch is set and otherwise kept like any other number.
        if (plan.minimum && ValueCompare(plan.minimum, value) > 0)
            rejected = rejected || mustMatch;
        if (plan.maximum && ValueCompare(plan.maximum, value) < 0)
            rejected = rejected || mustMatch;
        if (plan.hasFixedValues) {
            if (!MatchesAFixedValue(plan, value))
                rejected = rejected || mustMatch;
        }
        // c.failed is not set here; that is left to the caller, which ReadPackedNumber does.
        if (rejected) {
            *outcome = PackedRead::Rejected;
            return RC_SUCCESS;
        }
    }
    // Comes after the checks, so that a rejected number cannot settle the structure's length.
    if (!c.lengthResolved) {
        LazyName name(plan);
        rc = LengthHook(mapper, c, plan, name, c.numberValue);
        if (rc != RC_SUCCESS || c.failed) {
            *outcome = PackedRead::Stopped;
            return rc;
        }
    }
    // Both are set together, since ReadValueKind compares fedBy with a binary's length source
    // before it trusts fedNumber. A later number that feeds a length replaces them.
    if (plan.feedsLength) {
        c.fedBy = plan.element;
        c.fedNumber = *number;
    }
    *outcome = PackedRead::Read;
    return RC_SUCCESS;
}

namespace {

// The same, adding the element's result.  False in *done: the general way
// must read it.
RC ReadPackedNumber(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, bool mustMatch,
                    int64_t *bitsRead, bool *done)
{
    *done = false;
    VALUE_PACKED_NUMBER number;
    PackedRead outcome = PackedRead::General;
    RC rc = ReadPackedNumberOnly(mapper, c, plan, p, b, mustMatch, &number, &outcome);
    // An error leaves done false as well, so the caller has to look at the return code before it
    // goes on to the general way.
    if (rc != RC_SUCCESS || outcome == PackedRead::General)
        return rc;
    *done = true;
    *bitsRead = plan.number.bits;
    if (outcome == PackedRead::Rejected)
        c.failed = true;
    // Stopped without an error means the hook has already set c.failed, so there is nothing to add
    // and nothing to report.
    if (outcome != PackedRead::Read)
        return RC_SUCCESS;
    rc = ResultsAddStructureElementAtNumber(mapper->results, mapper->view, plan.element, p, *bitsRead,
                                            static_cast<int32_t>(c.elementRepetitions), &number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// Tries the cheap ways first: a packed number, then a text or binary left in the file, and last
// the kind's own reader, whose value is checked here. Once a value has been read, this function
// owns it and has to destroy it on each way out. Most failures are told through c.failed with a
// successful return; an error code is for what ends the run.
RC ReadValueKind(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, bool mustMatch,
                 int64_t *bitsRead)
{
    StructureElement *element = plan.element;
    STRUCTURE_ELEMENT_TYPE kind = plan.kind;
    // The packed way has no place for an expression, masks or verbose messages, so any of these
    // sends the number the general way.
    if (kind == ELEMENT_NUMBER && plan.number.usable && !plan.valueExpression && plan.maskCount == 0 &&
        plan.maskRc == RC_SUCCESS && !c.verbose) {
        bool done = false;
        RC rc = ReadPackedNumber(mapper, c, plan, p, b, mustMatch, bitsRead, &done);
        if (rc != RC_SUCCESS || done)
            return rc;
    }
    // Reached by a number too when its packed read ended as General; it is then read again from
    // the same position.
    Value *value = nullptr;
    bool outOfData = false, enabled = false;
    RC rc = RC_SUCCESS;
    // a value with nothing to check stays in the bytes, read again when asked
    bool lazy = false;
    STRING_CODEPAGE codepage = {};
    STRING_ELEMENT_TEXT text = {};
    if (plan.lazyString && !c.verbose) {
        // The codepage lives in this function, and the range built below may point to it, so it
        // has to last until the result has been added.
        text.codepage = &codepage;
        rc = StructureElementStringReadText(mapper, element, static_cast<int64_t>(p), b, &value, &text, bitsRead,
                                            &outOfData, &enabled);
        lazy = text.lazy;
    } else if (plan.lazyBinary && !c.verbose) {
        int64_t length = 0;
        // The number read last can stand in for evaluating the length only if it came from the
        // very element the length names. With any other element in fedBy, the reader works the
        // length out itself.
        if (plan.lengthSource && plan.lengthSource == c.fedBy && c.order == ORDER_FIXED && mapper->compact &&
            (rc = FedLength(c, &length)) == RC_SUCCESS) {
            mapper->lengthsPassedOn++;
            rc = StructureElementBinaryReadLazyOfLength(mapper, element, static_cast<int64_t>(p), b, plan.sourcedLength,
                                                        length, &value, &lazy, bitsRead, &outOfData, &enabled);
        } else if (rc == RC_SUCCESS) {
            // Skipped when FedLength failed: rc still holds its error, nothing is read, and the
            // error is handled below like that of a reader.
            rc = StructureElementBinaryReadLazy(mapper, element, static_cast<int64_t>(p), b, &value, &lazy, bitsRead,
                                                &outOfData, &enabled);
        }
    } else {
        rc = mapper->kinds->readValue(mapper, element, static_cast<int64_t>(p), b, &value, bitsRead, &outOfData,
                                      &enabled);
    }
    // A lazy value is added by its place alone. The checks, the expression and the length hook
    // below are not run for it.
    if (rc == RC_SUCCESS && lazy) {
        if (outOfData || c.failed) {
            c.failed = true;
            return RC_SUCCESS;
        }
        int32_t iteration = static_cast<int32_t>(c.elementRepetitions);
        if (plan.lazyString) {
            // Without a resolved codepage the range carries a null pointer, not the address of a
            // codepage nobody filled in.
            RESULT_TEXT_RANGE range = {text.textStart, text.textBytes, text.bitAligned,
                                       text.factory,   text.encoding,  text.resolved ? &codepage : nullptr};
            rc = ResultsAddStructureElementAtText(mapper->results, mapper->view, element, p, *bitsRead, iteration,
                                                  &range);
        } else {
            rc = ResultsAddStructureElementAtOwnBytes(mapper->results, mapper->view, element, p, *bitsRead, iteration);
        }
        return rc == RC_SUCCESS ? RC_SUCCESS : FAIL(rc);
    }
    // A reader may hand back a value along with an error, so it is freed before either way out.
    // Errors that end the run go up; the others fail only this element, with a message and no bits
    // read.
    if (rc != RC_SUCCESS) {
        if (value)
            ValueDestroy(value);
        c.failed = true;
        if (EndsTheRun(rc))
            return FAIL(rc);
        // the kind computes the element's length as it reads
        *bitsRead = 0;
        FailUncomputableElement(mapper, c, element, p, "length", rc);
        return RC_SUCCESS;
    }
    if (outOfData)
        c.failed = true;
    // No value without a failure is possible too: nothing is added, and the run goes on.
    if (c.failed || !value) {
        if (value)
            ValueDestroy(value);
        return RC_SUCCESS;
    }
    LazyName name(plan);
    // The highlight goes only on messages about failed checks that really reject the element.
    int mm = c.debug | (mustMatch ? LOG_FLAG_HIGHLIGHT : 0);
    Expression *expression = plan.valueExpression;
    if (kind == ELEMENT_NUMBER && expression) {
        // Inside the expression the element's own name stands for the number just read. With an
        // element n, a number 5 and the expression n * 2, the checks and the result below see 10.
        const char *names[] = {name.c_str(), nullptr};
        LENGTH_VARIABLE slots[] = {{false, true, value}};
        rc = StructureMapperEvaluateExpression(expression, names, slots, mapper, VALUE_NUMBER_SIGNED);
        Value *computed = nullptr;
        if (rc == RC_SUCCESS)
            rc = ValueCreateCopy(&computed, mapper->scratch);
        if (rc != RC_SUCCESS) {
            ValueDestroy(value);
            c.failed = true;
            if (EndsTheRun(rc))
                return FAIL(rc);
            *bitsRead = 0;
            FailUncomputableElement(mapper, c, element, p, "value", rc);
            return RC_SUCCESS;
        }
        // Only now, because the expression's variable pointed to this value while it was
        // evaluated.
        ValueDestroy(value);
        value = computed;
    }
    // The text is made only when verbose, which spares building a string for each value.
    if (c.verbose)
        MapperMessage(mapper, c.debug, p, SEVERITY_DEBUG, "Read value for element '%s': '%s'", name.c_str(),
                      ValueText(mapper, value).c_str());
    // All checks run even after one has rejected the value, so a verbose log names each one that
    // failed. Without mustMatch a failed check is only logged, and the value is still added.
    bool rejected = false;
    if (plan.minimum && ValueCompare(plan.minimum, value) > 0) {
        if (c.verbose)
            MapperMessage(mapper, mm, p, SEVERITY_DEBUG, "Min value failed for element '%s'", name.c_str());
        rejected = rejected || mustMatch;
    }
    if (plan.maximum && ValueCompare(plan.maximum, value) < 0) {
        if (c.verbose)
            MapperMessage(mapper, mm, p, SEVERITY_DEBUG, "Max value failed for element '%s'", name.c_str());
        rejected = rejected || mustMatch;
    }
    if (plan.hasFixedValues) {
        if (!MatchesAFixedValue(plan, value)) {
            if (c.verbose)
                MapperMessage(mapper, mm, p, SEVERITY_DEBUG,
                              "No fixed value for element '%s' / value '%s' at position '%ld' found (must match: '%s')",
                              name.c_str(), ValueText(mapper, value).c_str(), static_cast<long>(p / 8),
                              mustMatch ? "yes" : "no");
            rejected = rejected || mustMatch;
        }
    }
    if (rejected) {
        c.failed = true;
        ValueDestroy(value);
        return RC_SUCCESS;
    }
    // The hook sees the number after the expression and the checks, so neither a raw nor a
    // rejected number can settle the length.
    if (kind == ELEMENT_NUMBER && !c.lengthResolved) {
        rc = LengthHook(mapper, c, plan, name, value);
        if (rc != RC_SUCCESS || c.failed) {
            ValueDestroy(value);
            return rc;
        }
    }
    rc = ResultsAddStructureElementAtPacked(mapper->results, mapper->view, element, p, *bitsRead,
                                            static_cast<int32_t>(c.elementRepetitions), value, nullptr);
    // Masks follow their element's result and are left out when that could not be added.
    if (rc == RC_SUCCESS)
        rc = AddMasks(mapper, plan, value);
    // Destroyed only after the masks, which still read the number from it, and before the return
    // code is looked at, so that it is freed on failure too.
    ValueDestroy(value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace mapperloop
