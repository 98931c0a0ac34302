// Results store: the queries on the whole and on one result that are not
// answered by the start-bit index.
#include "resultsstore.h"

#include "element.h"
#include "mask.h"
#include "mem.h"
#include "qorstring.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace resultsstore;

// ---- queries on the whole --------------------------------------------------------

RC ResultsQueryRootResult(HPARSINGRESULTS results, HPARSINGRESULT *root)
{
    if (!results || !root)
        return FAIL(RC_INVALID_PARAMETER);
    *root = results->root;
    return RC_SUCCESS;
}

RC ResultsQueryPrev(HPARSINGRESULTS results, HPARSINGRESULT result, HPARSINGRESULT *prev, bool *found)
{
    if (!results || !prev)
        return FAIL(RC_INVALID_PARAMETER);
    Result *answer = nullptr;
    if (!result) {
        answer = LastResult(results);
    } else if (InOrder(result) && OwnerOf(result) == results) {
        uint32_t before = PrevInOrder(results, SeqOf(result));
        answer = before == kNoSeq ? nullptr : At(results, before);
    }
    if (found)
        *found = answer != nullptr;
    if (answer)
        *prev = answer;
    return RC_SUCCESS;
}

RC ResultsQueryLastResult(HPARSINGRESULTS results, HPARSINGRESULT *last)
{
    if (!results || !last)
        return FAIL(RC_INVALID_PARAMETER);
    *last = LastResult(results);
    return RC_SUCCESS;
}

RC ResultsQueryOpenStructureCount(HPARSINGRESULTS results, int32_t *count)
{
    if (!results || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(results->stack.size());
    return RC_SUCCESS;
}

RC ResultsQueryOpenStructure(HPARSINGRESULTS results, HPARSINGRESULT *open)
{
    if (!results || !open)
        return FAIL(RC_INVALID_PARAMETER);
    *open = results->stack.empty() ? nullptr : results->stack.back();
    return RC_SUCCESS;
}

RC ResultsFreeArray(void *array)
{
    MemFree(array);
    return RC_SUCCESS;
}

template <typename T> static RC HandOut(const std::vector<T> &items, T **array)
{
    *array = nullptr;
    if (items.empty())
        return RC_SUCCESS;
    T *block = static_cast<T *>(MemAlloc(items.size() * sizeof(T)));
    if (!block)
        return FAIL(RC_OUT_OF_MEMORY);
    std::memcpy(block, items.data(), items.size() * sizeof(T));
    *array = block;
    return RC_SUCCESS;
}

RC ResultsQueryResultPath(HPARSINGRESULTS results, uint64_t positionBits, HPARSINGRESULT **path, int32_t **indexes,
                          int32_t *count)
{
    if (!results || !path || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *path = nullptr;
    if (indexes)
        *indexes = nullptr;
    *count = 0;
    Result *found = nullptr;
    bool hit = false;
    if (!results->root)
        return RC_SUCCESS;
    RC rc = ResultsQueryResultAtPosition(results, positionBits, &found, nullptr, &hit);
    if (rc != RC_SUCCESS || !hit || !found)
        return rc;
    std::vector<Result *> chain;
    std::vector<int32_t> places;
    try {
        for (Result *r = found; r && r != results->root; r = ParentOf(r)) {
            chain.push_back(r);
            places.push_back(IndexUnderParent(r));
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    std::reverse(chain.begin(), chain.end());
    std::reverse(places.begin(), places.end());
    rc = HandOut(chain, path);
    if (rc == RC_SUCCESS && indexes)
        rc = HandOut(places, indexes);
    if (rc != RC_SUCCESS) {
        MemFree(*path);
        *path = nullptr;
        return FAIL(rc);
    }
    *count = static_cast<int32_t>(chain.size());
    return RC_SUCCESS;
}

RC ResultsQueryElementsInRange(HPARSINGRESULTS results, BYTEARRAYRANGE range, StructureElement ***elements,
                               int32_t *count)
{
    if (!results || !elements || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *elements = nullptr;
    *count = 0;
    if (range.pos > UINT64_MAX / 8)
        return FAIL(RC_OUT_OF_RANGE);
    Result *current = nullptr;
    bool hit = false;
    RC rc = ResultsQueryResultAtPosition(results, range.pos * 8, &current, nullptr, &hit);
    if (rc != RC_SUCCESS || !hit)
        return rc;
    uint64_t last = range.len > UINT64_MAX - range.pos ? UINT64_MAX : range.pos + range.len;
    std::vector<StructureElement *> found;
    auto nextInOrder = [results](Result *r) -> Result * {
        if (!InOrder(r))
            return nullptr;
        uint32_t next = NextInOrder(results, SeqOf(r));
        return next == kNoSeq ? nullptr : At(results, next);
    };
    try {
        while (current && current->start / 8 <= last) {
            if (current->type == RESULT_STRUCTURE_ELEMENT_TYPE) {
                if (void *object = ObjectOf(current))
                    found.push_back(static_cast<StructureElement *>(object));
                current = nextInOrder(current);
            } else if (current->type == RESULT_STRUCTURE_START_TYPE) {
                if (void *object = ObjectOf(current)) {
                    StructureElement *own = nullptr;
                    rc = StructureQueryStructureElement(static_cast<HSTRUCTURE>(object), &own);
                    if (rc != RC_SUCCESS)
                        return FAIL(rc);
                    if (own)
                        found.push_back(own);
                }
                int64_t total = TotalLength(current);
                if (total <= 0) {
                    // an empty structure would be found again at its own start
                    current = nextInOrder(current);
                    continue;
                }
                Result *next = nullptr;
                hit = false;
                rc = ResultsQueryResultAtPosition(results, current->start + static_cast<uint64_t>(total), &next,
                                                  nullptr, &hit);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                if (!hit || !next || next->start <= current->start)
                    break;
                current = next;
            } else {
                current = nextInOrder(current);
            }
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rc = HandOut(found, elements);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *count = static_cast<int32_t>(found.size());
    return RC_SUCCESS;
}

RC ResultsQueryResultByPath(HPARSINGRESULTS results, const char *path, HPARSINGRESULT **found, int32_t *count)
{
    (void)found;
    if (!results || !path)
        return FAIL(RC_INVALID_PARAMETER);
    // Paths name no results yet: the text is only split into its parts.
    std::vector<std::string> parts;
    try {
        std::string text(path);
        size_t from = 0;
        while (from <= text.size()) {
            size_t slash = text.find('/', from);
            if (slash == std::string::npos)
                slash = text.size();
            parts.push_back(text.substr(from, slash - from));
            from = slash + 1;
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    if (count)
        *count = 0;
    return RC_SUCCESS;
}

RC ResultsWalk(HPARSINGRESULTS results, FNPROCESS_RESULT callback, void *context, bool final)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (!callback)
        return RC_SUCCESS;
    if (!results->root)
        return FAIL(RC_INVALID_PARAMETER);
    uint32_t children = ChildCount(results->root);
    if (children == 0 || (!final && children < static_cast<uint32_t>(results->walkThreshold)))
        return RC_SUCCESS;
    RC rc = RC_SUCCESS;
    for (;;) {
        int64_t next = results->walkPosition + 1;
        if (next >= static_cast<int64_t>(results->nextSlot))
            break;
        Result *r = At(results, static_cast<uint32_t>(next));
        if (!InOrder(r)) {
            results->walkPosition = next;
            continue;
        }
        rc = callback(r, context);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        results->walkPosition = next;
    }
    if (final) {
        results->walkPosition = -1;
        rc = callback(nullptr, context);
    }
    return rc;
}

// ---- queries on one result ---------------------------------------------------------

RC ResultQueryType(HPARSINGRESULT result, RESULT_TYPE *type)
{
    if (!result || !type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = static_cast<RESULT_TYPE>(result->type);
    return RC_SUCCESS;
}

RC ResultQueryLevel(HPARSINGRESULT result, int32_t *level)
{
    if (!result || !level)
        return FAIL(RC_INVALID_PARAMETER);
    *level = LevelOf(result);
    return RC_SUCCESS;
}

RC ResultQueryIteration(HPARSINGRESULT result, int32_t *iteration, bool *standsAlone)
{
    if (!result || !iteration)
        return FAIL(RC_INVALID_PARAMETER);
    *iteration = result->iteration;
    if (standsAlone) {
        bool alone = result->iteration <= 0;
        if (alone && InOrder(result)) {
            Results *rs = OwnerOf(result);
            uint32_t after = NextInOrder(rs, SeqOf(result));
            if (after != kNoSeq) {
                Result *next = At(rs, after);
                if (next->iteration != 0 && LevelOf(next) == LevelOf(result))
                    alone = false;
            }
        }
        *standsAlone = alone;
    }
    return RC_SUCCESS;
}

RC ResultQueryStartBits(HPARSINGRESULT result, uint64_t *start)
{
    if (!result || !start)
        return FAIL(RC_INVALID_PARAMETER);
    *start = result->start;
    return RC_SUCCESS;
}

RC ResultQueryStart(HPARSINGRESULT result, int64_t *start)
{
    if (!result || !start)
        return FAIL(RC_INVALID_PARAMETER);
    *start = static_cast<int64_t>(result->start / 8);
    return RC_SUCCESS;
}

RC ResultQueryRelativeStartBits(HPARSINGRESULT result, int64_t *start)
{
    if (!result || !start)
        return FAIL(RC_INVALID_PARAMETER);
    Result *parent = ParentOf(result);
    *start = parent ? static_cast<int64_t>(result->start - parent->start) : static_cast<int64_t>(result->start);
    return RC_SUCCESS;
}

RC ResultQueryLengthBits(HPARSINGRESULT result, int64_t *length)
{
    if (!result || !length)
        return FAIL(RC_INVALID_PARAMETER);
    *length = TotalLength(result);
    return RC_SUCCESS;
}

RC ResultQueryLength(HPARSINGRESULT result, int64_t *length)
{
    if (!result || !length)
        return FAIL(RC_INVALID_PARAMETER);
    int64_t bits = TotalLength(result);
    *length = bits / 8 + (bits % 8 > 0 ? 1 : 0);
    return RC_SUCCESS;
}

RC ResultQueryName(HPARSINGRESULT result, HSTRING *name)
{
    if (!result || !name)
        return FAIL(RC_INVALID_PARAMETER);
    if (HSTRING own = OwnNameOf(result)) {
        *name = own;
        return RC_SUCCESS;
    }
    *name = nullptr;
    void *object = ObjectOf(result);
    if (!object)
        return RC_SUCCESS;
    RC rc = RC_SUCCESS;
    switch (result->type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_END_TYPE:
        rc = StructureQueryName(static_cast<HSTRUCTURE>(object), name);
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        rc = StructureElementQueryName(static_cast<StructureElement *>(object), name);
        break;
    case RESULT_MASK_TYPE:
        rc = MaskQueryName(static_cast<Mask *>(object), name);
        break;
    default:
        break;
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultQueryStructure(HPARSINGRESULT result, HSTRUCTURE *structure, int32_t *iteration)
{
    if (!result)
        return FAIL(RC_INVALID_PARAMETER);
    if (result->type != RESULT_STRUCTURE_START_TYPE && result->type != RESULT_STRUCTURE_END_TYPE)
        return RC_INVALID_CONTEXT;
    if (structure)
        *structure = static_cast<HSTRUCTURE>(ObjectOf(result));
    if (iteration)
        *iteration = result->iteration;
    return RC_SUCCESS;
}

RC ResultQueryStructureElement(HPARSINGRESULT result, StructureElement **element, Value **value, int32_t *iteration)
{
    if (!result || !element)
        return FAIL(RC_INVALID_PARAMETER);
    if (result->type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return FAIL(RC_INVALID_PARAMETER);
    *element = static_cast<StructureElement *>(ObjectOf(result));
    if (value) {
        RC rc = ValueOf(result, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (iteration)
        *iteration = result->iteration;
    return RC_SUCCESS;
}

RC ResultQueryMask(HPARSINGRESULT result, Mask **mask)
{
    if (!result)
        return FAIL(RC_INVALID_PARAMETER);
    if (result->type != RESULT_MASK_TYPE)
        return RC_INVALID_CONTEXT;
    if (mask)
        *mask = static_cast<Mask *>(ObjectOf(result));
    return RC_SUCCESS;
}

RC ResultQueryValueResult(HPARSINGRESULT result, HPARSINGRESULT *valueResult)
{
    if (!result || !valueResult)
        return FAIL(RC_INVALID_PARAMETER);
    if (result->type != RESULT_STRUCTURE_START_TYPE) {
        *valueResult = result;
        return RC_SUCCESS;
    }
    *valueResult = nullptr;
    Result *current = result;
    // bounded by the depth of the tree: each step goes one level down
    while (current && current->type == RESULT_STRUCTURE_START_TYPE) {
        HSTRING expression = nullptr;
        void *object = ObjectOf(current);
        if (!object)
            return RC_SUCCESS;
        RC rc = StructureQueryValueExpression(static_cast<HSTRUCTURE>(object), &expression);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (!expression)
            return RC_SUCCESS;
        Result *match = nullptr;
        uint32_t count = ChildCount(current);
        for (uint32_t i = 0; i < count && !match; i++) {
            HSTRING childName = nullptr;
            Result *child = ChildAt(current, i);
            if (ResultQueryName(child, &childName) == RC_SUCCESS && childName &&
                StringCompare(childName, expression) == 0)
                match = child;
        }
        if (!match)
            return RC_SUCCESS;
        current = match;
    }
    *valueResult = current;
    return RC_SUCCESS;
}

RC ResultQueryValue(HPARSINGRESULT result, Value **value)
{
    if (!result || !value)
        return FAIL(RC_INVALID_PARAMETER);
    *value = nullptr;
    switch (result->type) {
    case RESULT_STRUCTURE_ELEMENT_TYPE:
    case RESULT_MASK_TYPE: {
        RC rc = ValueOf(result, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    case RESULT_STRUCTURE_START_TYPE: {
        Result *valueResult = nullptr;
        RC rc = ResultQueryValueResult(result, &valueResult);
        if (rc == RC_SUCCESS && valueResult && valueResult != result)
            rc = ValueOf(valueResult, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    default:
        return RC_SUCCESS;
    }
}

RC ResultQueryParent(HPARSINGRESULT result, HPARSINGRESULT *parent)
{
    if (!result || !parent)
        return FAIL(RC_INVALID_PARAMETER);
    *parent = ParentOf(result);
    return RC_SUCCESS;
}

RC ResultQueryChildCount(HPARSINGRESULT result, int32_t *count)
{
    if (!result || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(ChildCount(result));
    return RC_SUCCESS;
}

RC ResultQueryChildByIndex(HPARSINGRESULT result, int32_t index, HPARSINGRESULT *child)
{
    if (!result || !child)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<uint32_t>(index) >= ChildCount(result))
        return FAIL(RC_INVALID_PARAMETER);
    *child = ChildAt(result, static_cast<uint32_t>(index));
    return RC_SUCCESS;
}

RC ResultQueryIndexInParent(HPARSINGRESULT result, int32_t *index)
{
    if (!result || !index)
        return FAIL(RC_INVALID_PARAMETER);
    *index = IndexUnderParent(result);
    return RC_SUCCESS;
}

RC ResultQueryByteView(HPARSINGRESULT result, ByteView **view)
{
    if (!result || !view)
        return FAIL(RC_INVALID_PARAMETER);
    *view = ViewOf(result);
    return RC_SUCCESS;
}

RC ResultQueryIsEditable(HPARSINGRESULT result, bool *editable)
{
    if (!result || !editable)
        return FAIL(RC_INVALID_PARAMETER);
    *editable = false;
    void *object = ObjectOf(result);
    if (result->type != RESULT_STRUCTURE_ELEMENT_TYPE || !object)
        return RC_SUCCESS;
    RC rc = StructureElementQueryEditable(static_cast<StructureElement *>(object), editable);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultQueryOwner(HPARSINGRESULT result, HPARSINGRESULTS *owner)
{
    if (!result || !owner)
        return FAIL(RC_INVALID_PARAMETER);
    *owner = OwnerOf(result);
    return RC_SUCCESS;
}
