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

namespace {

// The capacity is counted rather than the size, because a vector keeps its spare room: 5 items of
// 4 bytes in a vector with room for 8 count as 32 bytes.
template <typename T> uint64_t HeldBy(const std::vector<T> &items) { return items.capacity() * sizeof(T); }

template <typename T> uint64_t HeldBy(const blockmemory::MappedArray<T> &items) { return items.size() * sizeof(T); }

// A node per entry beside the entry itself, and the buckets.
template <typename Map> uint64_t HeldBy(const Map &map)
{
    // This is an estimate of what a node-based hash map takes. With 8-byte pointers, 10 entries of
    // 16 bytes in 16 buckets come to 10 * (16 + 16) + 16 * 8 = 448 bytes.
    return map.size() * (sizeof(typename Map::value_type) + 2 * sizeof(void *)) + map.bucket_count() * sizeof(void *);
}

} // namespace

// What the mapping thread adds to; what readers on other threads make when
// they ask (Values of compact elements, their client data and references) is
// theirs.  Record blocks after the first take their huge pages whole.
RC ResultsQueryMemory(HPARSINGRESULTS results, uint64_t *bytes)
{
    if (!results || !bytes)
        return FAIL(RC_INVALID_PARAMETER);
    const Results *rs = results;
    uint64_t held = sizeof(Results);
    // The first block counts only up to the slots in use, capped at what one block holds, so that
    // small results are not charged a whole block. Each later block counts whole. The test for no
    // blocks comes first because size() - 1 would wrap round on an empty list.
    if (!rs->blocks.empty())
        held += (rs->blocks.size() - 1) * kBlockBytes + std::min<uint64_t>(rs->slotEnd, kPerBlock) * sizeof(Result) +
                kRecordsAt;
    held += rs->looseBlocks.size() * kBlockBytes;
    // Only the storage of the containers themselves is added. Memory that an item in them points
    // to is not followed, so a new container in Results needs its own term here.
    held += HeldBy(rs->blocks) + HeldBy(rs->stack) + HeldBy(rs->lengthsTaken) + HeldBy(rs->windows) + HeldBy(rs->keys) +
            HeldBy(rs->buckets) + HeldBy(rs->keyRanks) + HeldBy(rs->guides) + HeldBy(rs->windowRanks) +
            HeldBy(rs->sorted) + HeldBy(rs->samples) + HeldBy(rs->pending) + HeldBy(rs->sharedBefore) +
            HeldBy(rs->extras) + HeldBy(rs->views) + HeldBy(rs->names) + HeldBy(rs->childLists) + HeldBy(rs->sideKids) +
            HeldBy(rs->newestOfObject) + HeldBy(rs->replacedLog) + HeldBy(rs->pinned) + HeldBy(rs->pinnedObjects) +
            HeldBy(rs->shapes) + HeldBy(rs->looseFree) + HeldBy(rs->freeGroups) + HeldBy(rs->freeChildLists);
    *bytes = held;
    return RC_SUCCESS;
}

// Gives the result before the given one, or the last of all when result is null, so a caller can
// walk backwards starting from null. When there is none, *prev keeps what it held and only *found
// tells, so a caller that passes no found has to set *prev beforehand.
RC ResultsQueryPrev(HPARSINGRESULTS results, HPARSINGRESULT result, HPARSINGRESULT *prev, bool *found)
{
    if (!results || !prev)
        return FAIL(RC_INVALID_PARAMETER);
    Item answer;
    if (!result) {
        answer = LastItem(results);
    } else {
        Item item = ItemOf(result);
        // A result that belongs to other results is answered as not found, with RC_SUCCESS, since
        // its place means nothing in this order.
        if (item && OwnerOf(item.rec) == results)
            answer = PrevItem(results, item);
    }
    if (found)
        *found = static_cast<bool>(answer);
    if (answer)
        *prev = HandleOf(answer);
    return RC_SUCCESS;
}

// Unlike ResultsQueryPrev with a null result, this sets *last to null when there are no results.
RC ResultsQueryLastResult(HPARSINGRESULTS results, HPARSINGRESULT *last)
{
    if (!results || !last)
        return FAIL(RC_INVALID_PARAMETER);
    Item item = LastItem(results);
    *last = item ? HandleOf(item) : nullptr;
    return RC_SUCCESS;
}

RC ResultsQueryOpenStructureCount(HPARSINGRESULTS results, int32_t *count)
{
    if (!results || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(results->stack.size());
    return RC_SUCCESS;
}

// The back of the stack is the structure opened last and not yet closed, the innermost one. *open
// is null when none is open.
RC ResultsQueryOpenStructure(HPARSINGRESULTS results, HPARSINGRESULT *open)
{
    if (!results || !open)
        return FAIL(RC_INVALID_PARAMETER);
    *open = results->stack.empty() ? nullptr : results->stack.back();
    return RC_SUCCESS;
}

RC ResultsQueryRecordCount(HPARSINGRESULTS results, int64_t *records)
{
    if (!results || !records)
        return FAIL(RC_INVALID_PARAMETER);
    *records = 0;
    // Goes through every slot given out so far, so the time grows with the results. Slots that are
    // not in the order are passed over, and the elements of a compact structure add nothing, as
    // they share the slot of their structure's start.
    for (uint32_t seq = 0; seq < results->nextSlot; seq++)
        if (InOrder(At(results, seq)))
            ++*records;
    return RC_SUCCESS;
}

RC ResultsQueryLengthsRecounted(HPARSINGRESULTS results, uint64_t *recounted)
{
    if (!results || !recounted)
        return FAIL(RC_INVALID_PARAMETER);
    *recounted = results->lengthsRecounted;
    return RC_SUCCESS;
}

// Takes back the arrays that HandOut allocates with MemAlloc, such as those of
// ResultsQueryResultPath and ResultsQueryElementsInRange. It frees the array alone and leaves the
// results or elements named in it untouched.
RC ResultsFreeArray(void *array)
{
    MemFree(array);
    return RC_SUCCESS;
}

// Copies a list into a block that the caller then owns and gives back through ResultsFreeArray. An
// empty list gives a null array with RC_SUCCESS, so callers go by the count. The items are copied
// byte by byte, so T has to be a plain type such as a pointer or an integer.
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

// Finds the result at the position and climbs from it to the root, then hands out the way down.
// The root itself is left out: for x inside A inside the root, path is {A, x} and count is 2, and
// indexes holds the place of each under its own parent. A position without a result gives count 0
// and RC_SUCCESS.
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
    // The lists may run out of memory while they grow. The exception is turned into a return code
    // here so that it does not leave a function whose callers expect an RC.
    try {
        for (Item item = ItemOf(found); item && item.rec != results->root; item = ParentItem(item)) {
            chain.push_back(HandleOf(item));
            places.push_back(IndexUnderParent(item));
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // The climb met the innermost result first. Both lists are turned round together, so that
    // indexes[i] still belongs to path[i].
    std::reverse(chain.begin(), chain.end());
    std::reverse(places.begin(), places.end());
    rc = HandOut(chain, path);
    if (rc == RC_SUCCESS && indexes)
        rc = HandOut(places, indexes);
    // When the second array cannot be made, the first has already been handed out. It is freed and
    // cleared here, so that a failing call leaves the caller nothing to free.
    if (rc != RC_SUCCESS) {
        MemFree(*path);
        *path = nullptr;
        return FAIL(rc);
    }
    *count = static_cast<int32_t>(chain.size());
    return RC_SUCCESS;
}

// Starts at the result found at the first byte of the range and goes forward in the order of
// addition, collecting the structure elements it meets. A nested structure is represented by the
// one element that places it, and its contents are jumped over. The caller frees the array with
// ResultsFreeArray.
RC ResultsQueryElementsInRange(HPARSINGRESULTS results, BYTEARRAYRANGE range, StructureElement ***elements,
                               int32_t *count)
{
    if (!results || !elements || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *elements = nullptr;
    *count = 0;
    // Positions of results are in bits, so the byte position is multiplied by 8 below. Anything
    // above UINT64_MAX / 8 would wrap round to a low position and find the wrong results.
    if (range.pos > UINT64_MAX / 8)
        return FAIL(RC_OUT_OF_RANGE);
    Result *at = nullptr;
    bool hit = false;
    RC rc = ResultsQueryResultAtPosition(results, range.pos * 8, &at, nullptr, &hit);
    // When nothing is found at the start of the range, the answer is an empty list with
    // RC_SUCCESS; the walk has no other place to begin from.
    if (rc != RC_SUCCESS || !hit)
        return rc;
    // A range that would run past the largest position ends there instead of wrapping round, so a
    // huge length can stand for everything from pos on.
    uint64_t last = range.len > UINT64_MAX - range.pos ? UINT64_MAX : range.pos + range.len;
    std::vector<StructureElement *> found;
    Item current = ItemOf(at);
    try {
        while (current && StartOf(current) / 8 <= last) {
            RESULT_TYPE type = TypeOf(current);
            if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
                if (void *object = ObjectOf(current))
                    found.push_back(static_cast<StructureElement *>(object));
                current = NextItem(results, current);
            } else if (type == RESULT_STRUCTURE_START_TYPE) {
                if (void *object = ObjectOf(current)) {
                    StructureElement *own = nullptr;
                    // A structure may have no element that places it. It then adds nothing to the
                    // list, but its contents are jumped over all the same.
                    rc = StructureQueryStructureElement(static_cast<HSTRUCTURE>(object), &own);
                    if (rc != RC_SUCCESS)
                        return FAIL(rc);
                    if (own)
                        found.push_back(own);
                }
                int64_t total = TotalLength(current);
                if (total <= 0) {
                    // an empty structure would be found again at its own start
                    current = NextItem(results, current);
                    continue;
                }
                Result *next = nullptr;
                hit = false;
                uint64_t start = StartOf(current);
                // Looks up the result at the first bit behind the structure, which skips
                // everything inside it without visiting it. A structure from bit 80 with a length
                // of 64 bits continues at bit 144.
                rc = ResultsQueryResultAtPosition(results, start + static_cast<uint64_t>(total), &next, nullptr, &hit);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                Item item = ItemOf(next);
                // results an offset placed earlier lie behind in the order:
                // going back to them would go round for ever
                if (!hit || !item || StartOf(item) <= start || OrderOf(item) <= OrderOf(current))
                    break;
                current = item;
            } else {
                // Structure ends and masks have no structure element to collect, so the walk just
                // steps over them.
                current = NextItem(results, current);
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

// The result a walk visits after the one at its position (an order, -1 for
// none yet): the next element of a compact record, or the next record of the
// order.
static Item WalkNext(const Results *rs, int64_t position)
{
    // A position holds the slot of a record in its upper bits and the number of an element within
    // a compact record in the lowest six, where 0 means the record itself. Position 197 is 3 * 64
    // + 5, the fifth element in slot 3. The next is element 6 if the record has that many,
    // otherwise the next record in the order from slot 4 on. Six bits are enough because a shape
    // has at most 39 elements.
    uint32_t seq = 0;
    if (position >= 0) {
        seq = static_cast<uint32_t>(position >> 6);
        auto sub = static_cast<uint32_t>(position & 63);
        Result *r = At(rs, seq);
        // The record at the saved position may have left the order by the time the walk goes on.
        // Its elements are then not visited and the search continues with the slot behind it.
        if (InOrder(r) && sub < CompactCount(r))
            return Item{r, sub + 1};
        seq++;
    }
    for (; seq < rs->nextSlot; seq++)
        if (InOrder(At(rs, seq)))
            return Stored(At(rs, seq));
    return Item();
}

double ResultsWalkShare(HPARSINGRESULTS results)
{
    if (!results || results->walkPosition < 0 || results->nextSlot == 0)
        return 0;
    // Only the slot counts, so the share stands still while the walk goes through the elements of
    // one compact record. Position 197 lies in slot 3, which with 12 slots gives 0.25. During a
    // callback the position is still that of the result before.
    return static_cast<double>(results->walkPosition >> 6) / static_cast<double>(results->nextSlot);
}

// Calls back for each result not yet walked, in the order of addition. The place reached is kept
// in the results, so that the mapper can call this again and again while it adds, and each call
// takes up where the last one stopped. The call with final set visits the rest and ends the walk.
RC ResultsWalk(HPARSINGRESULTS results, FNPROCESS_RESULT callback, void *context, bool final)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (!callback)
        return RC_SUCCESS;
    if (!results->root)
        return FAIL(RC_INVALID_PARAMETER);
    uint32_t children = ChildCount(results->root);
    // A walk that is not final waits until the root has walkThreshold children. All its children
    // count, not just the new ones, so once the threshold is reached each further call walks.
    // Without any children the callback is not called at all, not even with the closing null.
    if (children == 0 || (!final && children < static_cast<uint32_t>(results->walkThreshold)))
        return RC_SUCCESS;
    RC rc = RC_SUCCESS;
    for (Item next = WalkNext(results, results->walkPosition); next; next = WalkNext(results, results->walkPosition)) {
        rc = callback(HandleOf(next), context);
        // The position moves on only after a callback has succeeded. The result whose callback
        // failed or cancelled therefore counts as not visited, and a later walk that resumes here
        // begins with it.
        if (rc != RC_SUCCESS) {
            // A walk the caller stopped (a cancel) failed nowhere.
            if (rc != RC_CANCELED)
                REPORT_RC(rc);
            break;
        }
        // OrderOf has to number results the way WalkNext takes a position apart, slot times 64
        // plus element number. A change to one needs the same change in the other.
        results->walkPosition = static_cast<int64_t>(OrderOf(next));
    }
    // The null result tells the callback that no more will come. The position is reset before that
    // call, so a new walk would begin at the first result and ResultsWalkShare gives 0 during the
    // closing call.
    if (final) {
        results->walkPosition = -1;
        rc = callback(nullptr, context);
    }
    return rc;
}

// ---- queries on one result ---------------------------------------------------------

RC ResultQueryType(HPARSINGRESULT result, RESULT_TYPE *type)
{
    // A handle may stand for a record or for one element of a compact record. ItemOf resolves both
    // into a record and an element number, so the queries below work on either, and an empty item
    // is refused as a bad parameter.
    Item item = ItemOf(result);
    if (!item || !type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = TypeOf(item);
    return RC_SUCCESS;
}

RC ResultQueryLevel(HPARSINGRESULT result, int32_t *level)
{
    Item item = ItemOf(result);
    if (!item || !level)
        return FAIL(RC_INVALID_PARAMETER);
    *level = LevelOf(item);
    return RC_SUCCESS;
}

// Tells the iteration and, if asked, whether the result stands alone rather than in a run of
// repeats. Iteration 0 by itself does not decide that, since a run begins with it too: followed by
// iteration 1 on the same level it belongs to a run, followed by another 0 it stands alone.
RC ResultQueryIteration(HPARSINGRESULT result, int32_t *iteration, bool *standsAlone)
{
    Item item = ItemOf(result);
    if (!item || !iteration)
        return FAIL(RC_INVALID_PARAMETER);
    *iteration = IterationOf(item);
    if (standsAlone) {
        bool alone = *iteration <= 0;
        if (alone) {
            Item next = NextItem(OwnerOf(item.rec), item);
            if (next && IterationOf(next) != 0 && LevelOf(next) == LevelOf(item))
                alone = false;
        }
        *standsAlone = alone;
    }
    return RC_SUCCESS;
}

RC ResultQueryStartBits(HPARSINGRESULT result, uint64_t *start)
{
    Item item = ItemOf(result);
    if (!item || !start)
        return FAIL(RC_INVALID_PARAMETER);
    *start = StartOf(item);
    return RC_SUCCESS;
}

// Rounds down to the byte in which the result starts: bit 21 gives byte 2.
RC ResultQueryStart(HPARSINGRESULT result, int64_t *start)
{
    Item item = ItemOf(result);
    if (!item || !start)
        return FAIL(RC_INVALID_PARAMETER);
    *start = static_cast<int64_t>(StartOf(item) / 8);
    return RC_SUCCESS;
}

RC ResultQueryRelativeStartBits(HPARSINGRESULT result, int64_t *start)
{
    Item item = ItemOf(result);
    if (!item || !start)
        return FAIL(RC_INVALID_PARAMETER);
    Item parent = ParentItem(item);
    uint64_t at = StartOf(item);
    *start = parent ? static_cast<int64_t>(at - StartOf(parent)) : static_cast<int64_t>(at);
    // The difference is taken unsigned and then read as signed, so a child placed before its
    // parent gets a negative start: a parent at bit 800 and a child at bit 720 give -80. A result
    // without a parent gives its absolute start.
    return RC_SUCCESS;
}

RC ResultQueryLengthBits(HPARSINGRESULT result, int64_t *length)
{
    Item item = ItemOf(result);
    if (!item || !length)
        return FAIL(RC_INVALID_PARAMETER);
    *length = TotalLength(item);
    return RC_SUCCESS;
}

RC ResultQueryLength(HPARSINGRESULT result, int64_t *length)
{
    Item item = ItemOf(result);
    if (!item || !length)
        return FAIL(RC_INVALID_PARAMETER);
    int64_t bits = TotalLength(item);
    *length = bits / 8 + (bits % 8 > 0 ? 1 : 0);
    return RC_SUCCESS;
}

RC ResultQueryName(HPARSINGRESULT result, HSTRING *name)
{
    Item item = ItemOf(result);
    if (!item || !name)
        return FAIL(RC_INVALID_PARAMETER);
    // A name kept for the result itself goes before that of its structure, element or mask. An
    // element of a compact record must not look there, because it would get the name of the
    // structure whose record it shares.
    if (HSTRING own = item.sub ? nullptr : OwnNameOf(item.rec)) {
        *name = own;
        return RC_SUCCESS;
    }
    *name = nullptr;
    void *object = ObjectOf(item);
    // A result without an object has no name: *name is null and the call succeeds, so callers have
    // to check for null.
    if (!object)
        return RC_SUCCESS;
    RC rc = RC_SUCCESS;
    switch (TypeOf(item)) {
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
    Item item = ItemOf(result);
    if (!item)
        return FAIL(RC_INVALID_PARAMETER);
    RESULT_TYPE type = TypeOf(item);
    // Another type of result is answered with RC_INVALID_CONTEXT without going through FAIL, as in
    // ResultQueryMask. ResultQueryStructureElement treats the same case as a bad parameter.
    if (type != RESULT_STRUCTURE_START_TYPE && type != RESULT_STRUCTURE_END_TYPE)
        return RC_INVALID_CONTEXT;
    if (structure)
        *structure = static_cast<HSTRUCTURE>(ObjectOf(item));
    if (iteration)
        *iteration = IterationOf(item);
    return RC_SUCCESS;
}

RC ResultQueryStructureElement(HPARSINGRESULT result, StructureElement **element, Value **value, int32_t *iteration)
{
    Item item = ItemOf(result);
    if (!item || !element)
        return FAIL(RC_INVALID_PARAMETER);
    if (TypeOf(item) != RESULT_STRUCTURE_ELEMENT_TYPE)
        return FAIL(RC_INVALID_PARAMETER);
    *element = static_cast<StructureElement *>(ObjectOf(item));
    // Asking for the value may have to make it first, from a packed number or from the bytes. A
    // caller that wants just the element passes null and spares that work.
    if (value) {
        RC rc = ValueOf(item, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (iteration)
        *iteration = IterationOf(item);
    return RC_SUCCESS;
}

RC ResultQueryMask(HPARSINGRESULT result, Mask **mask)
{
    Item item = ItemOf(result);
    if (!item)
        return FAIL(RC_INVALID_PARAMETER);
    if (TypeOf(item) != RESULT_MASK_TYPE)
        return RC_INVALID_CONTEXT;
    if (mask)
        *mask = static_cast<Mask *>(ObjectOf(item));
    return RC_SUCCESS;
}

// Finds the result whose value stands for the given one. Anything but a structure start stands for
// itself. For a structure, its value expression is compared with the names of its children: with
// the expression "len", the child named "len" is the answer. If that child is a structure too, the
// search goes on inside it. *valueResult is null when an expression or a matching child is missing
// on the way.
RC ResultQueryValueResult(HPARSINGRESULT result, HPARSINGRESULT *valueResult)
{
    Item item = ItemOf(result);
    if (!item || !valueResult)
        return FAIL(RC_INVALID_PARAMETER);
    if (TypeOf(item) != RESULT_STRUCTURE_START_TYPE) {
        *valueResult = result;
        return RC_SUCCESS;
    }
    *valueResult = nullptr;
    Item current = item;
    // bounded by the depth of the tree: each step goes one level down
    while (current && TypeOf(current) == RESULT_STRUCTURE_START_TYPE) {
        HSTRING expression = nullptr;
        void *object = ObjectOf(current);
        if (!object)
            return RC_SUCCESS;
        RC rc = StructureQueryValueExpression(static_cast<HSTRUCTURE>(object), &expression);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (!expression)
            return RC_SUCCESS;
        Item match;
        uint32_t count = ChildCount(current);
        // The first child with the name wins, so of several repeats the earliest is taken. A child
        // whose name cannot be read is passed over and does not end the search.
        for (uint32_t i = 0; i < count && !match; i++) {
            HSTRING childName = nullptr;
            Item child = ChildAt(current.rec, i);
            if (ResultQueryName(HandleOf(child), &childName) == RC_SUCCESS && childName &&
                StringCompare(childName, expression) == 0)
                match = child;
        }
        if (!match)
            return RC_SUCCESS;
        current = match;
    }
    *valueResult = HandleOf(current);
    return RC_SUCCESS;
}

// Elements and masks give their own value, a structure that of the result which
// ResultQueryValueResult finds for it. Other types, and structures without such a result, give
// null with RC_SUCCESS.
RC ResultQueryValue(HPARSINGRESULT result, Value **value)
{
    Item item = ItemOf(result);
    if (!item || !value)
        return FAIL(RC_INVALID_PARAMETER);
    *value = nullptr;
    switch (TypeOf(item)) {
    case RESULT_STRUCTURE_ELEMENT_TYPE:
    case RESULT_MASK_TYPE: {
        RC rc = ValueOf(item, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    case RESULT_STRUCTURE_START_TYPE: {
        Result *valueResult = nullptr;
        RC rc = ResultQueryValueResult(result, &valueResult);
        if (rc == RC_SUCCESS && valueResult && valueResult != result)
            rc = ValueOf(ItemOf(valueResult), value);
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
    Item item = ItemOf(result);
    if (!item || !parent)
        return FAIL(RC_INVALID_PARAMETER);
    Item up = ParentItem(item);
    *parent = up ? HandleOf(up) : nullptr;
    return RC_SUCCESS;
}

RC ResultQueryChildCount(HPARSINGRESULT result, int32_t *count)
{
    Item item = ItemOf(result);
    if (!item || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(ChildCount(item));
    return RC_SUCCESS;
}

RC ResultQueryChildByIndex(HPARSINGRESULT result, int32_t index, HPARSINGRESULT *child)
{
    Item item = ItemOf(result);
    if (!item || !child)
        return FAIL(RC_INVALID_PARAMETER);
    // Indexes run from 0 to the child count less one. The sign is tested first, since the
    // comparison with the count is unsigned.
    if (index < 0 || static_cast<uint32_t>(index) >= ChildCount(item))
        return FAIL(RC_INVALID_PARAMETER);
    *child = HandleOf(ChildAt(item.rec, static_cast<uint32_t>(index)));
    return RC_SUCCESS;
}

RC ResultQueryIndexInParent(HPARSINGRESULT result, int32_t *index)
{
    Item item = ItemOf(result);
    if (!item || !index)
        return FAIL(RC_INVALID_PARAMETER);
    *index = IndexUnderParent(item);
    return RC_SUCCESS;
}

RC ResultQueryByteView(HPARSINGRESULT result, ByteView **view)
{
    Item item = ItemOf(result);
    if (!item || !view)
        return FAIL(RC_INVALID_PARAMETER);
    *view = ViewOf(item);
    return RC_SUCCESS;
}

RC ResultQueryIsEditable(HPARSINGRESULT result, bool *editable)
{
    Item item = ItemOf(result);
    if (!item || !editable)
        return FAIL(RC_INVALID_PARAMETER);
    *editable = false;
    void *object = ObjectOf(item);
    // Only structure elements can be editable. Everything else is answered with false and
    // RC_SUCCESS, so callers can ask about any result.
    if (TypeOf(item) != RESULT_STRUCTURE_ELEMENT_TYPE || !object)
        return RC_SUCCESS;
    RC rc = StructureElementQueryEditable(static_cast<StructureElement *>(object), editable);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// As ResultQueryIsEditable, but the element may also answer that it does not know yet. For results
// that are not elements the false is definite, so known stays true.
RC ResultQueryIsEditableKnown(HPARSINGRESULT result, bool *editable, bool *known)
{
    Item item = ItemOf(result);
    if (!item || !editable || !known)
        return FAIL(RC_INVALID_PARAMETER);
    *editable = false;
    *known = true;
    void *object = ObjectOf(item);
    if (TypeOf(item) != RESULT_STRUCTURE_ELEMENT_TYPE || !object)
        return RC_SUCCESS;
    RC rc = StructureElementQueryEditableKnown(static_cast<StructureElement *>(object), editable, known);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultQueryOwner(HPARSINGRESULT result, HPARSINGRESULTS *owner)
{
    if (!ItemOf(result) || !owner)
        return FAIL(RC_INVALID_PARAMETER);
    *owner = OwnerOf(result);
    return RC_SUCCESS;
}

// The number is the same one that ResultsWalk keeps as its position. The elements of a compact
// structure therefore come after its start and before the next record: element 5 in slot 3 has
// 197, and the record in slot 4 has 256.
RC ResultQueryAdditionOrder(HPARSINGRESULT result, uint64_t *order)
{
    Item item = ItemOf(result);
    if (!item || !order)
        return FAIL(RC_INVALID_PARAMETER);
    *order = OrderOf(item);
    return RC_SUCCESS;
}
