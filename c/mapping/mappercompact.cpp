// Compact structures: the first elements of a structure of fixed order whose
// results need no record each, the open structure standing for them.
#include "bytearray.h"
#include "elementnumber.h"
#include "mapperloopparts.h"
#include "results.h"
#include "resultsinternal.h"

#include <algorithm>

namespace mapperloop {

namespace {

// Plans the structure's first elements, as the element loop would, and
// counts those (disabled ones among them) its results may go without
// records for.
RC PlanCompactElements(MapperState *mapper, StructureRun &c)
{
    StructurePlan &structure = *c.plan;
    if (structure.compactPlanned && structure.compactGeneration == c.generation)
        return RC_SUCCESS;
    structure.compactPlanned = true;
    structure.compactGeneration = c.generation;
    structure.compactElements = 0;
    structure.shaped = nullptr;
    structure.shapes.clear();
    std::vector<ElementPlan> &plans = structure.elements;
    if (plans.empty() && c.elementCount > 0)
        plans.resize(static_cast<size_t>(c.elementCount));
    int32_t counted = 0;
    for (int32_t i = 0; i < c.elementCount && static_cast<size_t>(i) < plans.size(); i++) {
        ElementPlan &plan = plans[static_cast<size_t>(i)];
        if (!plan.built || plan.generation != c.generation) {
            if (plan.built)
                plan = ElementPlan();
            StructureElement *element = nullptr;
            RC rc = StructureQueryElementByIndex(c.structure, i, &element);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            rc = BuildElementPlan(mapper, c, element, &plan);
            if (rc != RC_SUCCESS)
                return rc;
        }
        if (!plan.disabled) {
            if (!plan.compact || counted == RESULTS_MOST_SHAPE_ELEMENTS)
                break;
            counted++;
        }
        structure.compactElements = i + 1;
    }
    return RC_SUCCESS;
}

// The shape element of a compact element as its plan has it.
RESULT_SHAPE_ELEMENT ShapeElement(ElementPlan &plan)
{
    plan.text.codepage = plan.textResolved ? &plan.codepage : nullptr;
    RESULT_SHAPE_ELEMENT shape = plan.shape;
    shape.text = &plan.text;
    return shape;
}

// The number of the shape of the structure's first elements with results,
// count of them, in the run's Results; 0 where there is none to be had.
RC CompactShape(MapperState *mapper, StructureRun &c, int32_t count, uint32_t *shape)
{
    *shape = 0;
    StructurePlan &structure = *c.plan;
    if (structure.shaped != mapper->results) {
        structure.shaped = mapper->results;
        structure.shapes.assign(RESULTS_MOST_SHAPE_ELEMENTS + 1, UINT32_MAX);
    }
    uint32_t &known = structure.shapes[static_cast<size_t>(count)];
    if (known != UINT32_MAX) {
        *shape = known;
        return RC_SUCCESS;
    }
    RESULT_SHAPE_ELEMENT elements[RESULTS_MOST_SHAPE_ELEMENTS];
    int32_t n = 0;
    for (int32_t i = 0; n < count; i++) {
        ElementPlan &plan = structure.elements[static_cast<size_t>(i)];
        if (!plan.disabled)
            elements[n++] = ShapeElement(plan);
    }
    RC rc = ResultsQueryShape(mapper->results, c.structure, elements, count, shape);
    if (rc == RC_NOT_FOUND) {
        *shape = 0;
        rc = RC_SUCCESS;
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    known = *shape;
    return RC_SUCCESS;
}

// Adds the results of compact elements one by one, where the open structure
// cannot stand for them: as the element reads would have added them.
RC AddCompactElements(MapperState *mapper, StructurePlan &structure, int32_t elements, uint64_t at,
                      const VALUE_PACKED_NUMBER *numbers, const bool *read)
{
    for (int32_t i = 0, n = 0; i < elements; i++) {
        ElementPlan &plan = structure.elements[static_cast<size_t>(i)];
        if (plan.disabled)
            continue;
        int64_t bits = plan.shape.lengthBits;
        RC rc;
        switch (plan.shape.form) {
        case RESULT_SHAPE_NUMBER: {
            VALUE_PACKED_NUMBER number = numbers[n];
            bool got = read[n];
            rc = got ? RC_SUCCESS
                     : StructureElementNumberReadPacked(mapper, &plan.number, static_cast<int64_t>(at), bits, &number,
                                                        &got);
            if (rc == RC_SUCCESS && !got)
                rc = RC_INVALID_CONTEXT;
            if (rc == RC_SUCCESS)
                rc = ResultsAddStructureElementAtNumber(mapper->results, mapper->view, plan.element, at, bits, 0,
                                                        &number);
            break;
        }
        case RESULT_SHAPE_TEXT: {
            RESULT_SHAPE_ELEMENT shape = ShapeElement(plan);
            RESULT_TEXT_RANGE range = *shape.text;
            range.textStart = at / 8;
            range.bitAligned = at % 8 != 0;
            rc = ResultsAddStructureElementAtText(mapper->results, mapper->view, plan.element, at, bits, 0, &range);
            break;
        }
        default:
            rc = ResultsAddStructureElementAtOwnBytes(mapper->results, mapper->view, plan.element, at, bits, 0);
            break;
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        at += static_cast<uint64_t>(bits);
        n++;
    }
    return RC_SUCCESS;
}

// The open structure stands for its first elements with results, count of
// them, mapped from start: compact where it can, else one result each.
RC AddCompactResults(MapperState *mapper, StructureRun &c, int32_t elements, int32_t count, uint64_t start,
                     const VALUE_PACKED_NUMBER *numbers, const bool *read)
{
    if (count == 0)
        return RC_SUCCESS;
    uint32_t shape = 0;
    RC rc = CompactShape(mapper, c, count, &shape);
    bool done = false;
    if (rc == RC_SUCCESS && shape)
        rc = ResultsCompactOpenStructure(mapper->results, shape, &done);
    if (rc == RC_SUCCESS && !done)
        rc = AddCompactElements(mapper, *c.plan, elements, start, numbers, read);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

RC MapCompactElements(MapperState *mapper, StructureRun &c, int32_t *next, bool *done)
{
    *next = 0;
    *done = false;
    if (!mapper->compact || c.verbose || c.order != ORDER_FIXED || !c.openStart ||
        GrammarModelGeneration() != c.generation)
        return RC_SUCCESS;
    RC rc = PlanCompactElements(mapper, c);
    StructurePlan &structure = *c.plan;
    if (rc != RC_SUCCESS || structure.compactElements == 0)
        return rc;
    auto left = [&c]() -> uint64_t {
        Wide inRange = static_cast<Wide>(c.available) - c.consumed - c.iterationConsumed;
        Wide inIteration = static_cast<Wide>(c.iterationLength) - c.iterationConsumed;
        return ClampToU64(std::min(inRange, inIteration));
    };
    const uint64_t start = ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed);
    // the bytes are there to read, as reading each element would find
    uint64_t span = 0;
    for (int32_t i = 0; i < structure.compactElements; i++)
        if (!structure.elements[static_cast<size_t>(i)].disabled)
            span += static_cast<uint64_t>(structure.elements[static_cast<size_t>(i)].shape.lengthBits);
    span = std::min(span, left());
    if (span > 0) {
        const uint8_t *bytes = nullptr;
        BYTEARRAYRANGE range = {start / 8, (start + span + 7) / 8 - start / 8};
        if (ByteViewAccess(mapper->view, &range, &bytes) != RC_SUCCESS)
            return RC_SUCCESS;
    }
    VALUE_PACKED_NUMBER numbers[RESULTS_MOST_SHAPE_ELEMENTS];
    bool read[RESULTS_MOST_SHAPE_ELEMENTS] = {};
    int32_t i = 0, count = 0;
    for (; i < structure.compactElements; i++) {
        ElementPlan &plan = structure.elements[static_cast<size_t>(i)];
        if (plan.disabled)
            continue;
        int64_t bits = plan.shape.lengthBits;
        uint64_t p = ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed);
        int64_t b = ClampToI64(left());
        if (bits > b)
            break;
        if (plan.shape.form == RESULT_SHAPE_NUMBER &&
            (plan.minimum || plan.maximum || plan.hasFixedValues || !c.lengthResolved || plan.feedsLength)) {
            PackedRead outcome = PackedRead::General;
            rc = ReadPackedNumberOnly(mapper, c, plan, p, b, plan.mustMatch, &numbers[count], &outcome);
            if (rc != RC_SUCCESS || outcome == PackedRead::Stopped) {
                // as the element loop stops at this element, its results added
                c.elementBits = c.elementRepetitions = 0;
                c.elementRepeatMin = c.elementRepeatMax = 1;
                RC added = AddCompactResults(mapper, c, i, count, start, numbers, read);
                *done = true;
                return rc != RC_SUCCESS ? rc : added;
            }
            if (outcome != PackedRead::Read)
                break; // the element loop reads it again, and fails it alike
            read[count] = true;
        }
        c.iterationConsumed += static_cast<uint64_t>(bits);
        c.elementBits = bits;
        c.elementRepeatMin = c.elementRepeatMax = c.elementRepetitions = 1;
        c.elementsMapped++;
        count++;
        if (static_cast<Wide>(c.iterationConsumed) == c.iterationLength) {
            *done = true;
            i++;
            break;
        }
    }
    *next = i;
    return AddCompactResults(mapper, c, i, count, start, numbers, read);
}

} // namespace mapperloop
