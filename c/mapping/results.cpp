// Results: the tree, the order of addition and the start-bit index of one
// mapping run, plus the indexes that keep the mapper's look-ups off full scans.
//
// A result is a fixed record of 40 bytes in large blocks, at the place of its
// sequence number (its place in the order of addition): the order needs no
// array of its own, links between results are 32-bit sequence numbers and the
// Results a record belongs to is found from its block.  What few results
// carry beyond the common fields (a gap, padding, own name, client data,
// references held by callers) lives in side tables.
//
// This file holds the lifetime of Results and results and the building
// operations; resultsstore.h names the files of the other parts.
#include "resultsstore.h"

#include "element.h"
#include "mask.h"
#include "qorstring.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

namespace resultsstore {

// The common step of every building operation.
RC InsertResult(Results *rs, RESULT_TYPE type, ByteView *view, uint64_t start, int64_t length, Result *parent,
                Result **out)
{
    uint16_t viewNumber = 0;
    RC rc = ViewNumber(rs, view, &viewNumber);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (!parent && !rs->stack.empty())
        parent = rs->stack.back();
    Result *r = nullptr;
    try {
        r = TakeSlot(rs);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    InitRecord(r, type);
    r->viewIndex = viewNumber;
    uint32_t seq = SeqOf(r);
    if (parent && type == RESULT_STRUCTURE_ELEMENT_TYPE)
        start = parent->start + static_cast<uint64_t>(LengthOf(parent));
    r->start = start;
    try {
        SetLength(r, length);
        if (parent) {
            ChildAppend(rs, parent, seq);
            r->parent = SeqOf(parent);
        }
    } catch (const std::bad_alloc &) {
        rs->nextSlot = seq;
        FreeSlot(rs, r);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    r->flags |= kInOrder;
    uint32_t lastBefore = rs->lastSeq;
    rs->lastSeq = seq;
    try {
        IndexInsert(rs, r);
    } catch (const std::bad_alloc &) {
        if (parent)
            ChildRemove(rs, parent, seq);
        r->flags = 0;
        rs->lastSeq = lastBefore;
        rs->nextSlot = seq;
        FreeSlot(rs, r);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *out = r;
    return RC_SUCCESS;
}

// Takes what the result added out of the lengths above it, which never
// needs memory.
void RecountAfterRemoval(Result *r)
{
    Result *parent = ParentOf(r);
    if (!parent)
        return;
    switch (r->type) {
    case RESULT_STRUCTURE_START_TYPE:
        if (int64_t gap = Gap(r))
            (void)AddLengthUp(parent, -gap);
        break;
    case RESULT_STRUCTURE_END_TYPE:
        if (HasFlag(parent, kExtra)) {
            Results *rs = OwnerOf(parent);
            auto it = rs->extras.find(parent);
            if (it != rs->extras.end())
                it->second.padding = 0;
        }
        if (HasFlag(parent, kAddsSize))
            if (Result *grand = ParentOf(parent))
                (void)AddLengthUp(grand, -LengthOf(r));
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        (void)AddLengthUp(parent, -(LengthOf(r) + Gap(r)));
        break;
    default:
        break;
    }
}

// What a result holds beyond its record: client data, extras, value.
RC ReleaseRecordContents(Result *r)
{
    Results *rs = OwnerOf(r);
    if (HasFlag(r, kUserData)) {
        auto it = rs->userData.find(r);
        if (it != rs->userData.end()) {
            if (it->second.second) {
                RC rc = it->second.second(it->second.first);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
            }
            rs->userData.erase(it);
        }
        r->flags &= static_cast<uint8_t>(~kUserData);
    }
    DropExtra(r);
    DropLongLength(r);
    ReleaseValue(r);
    r->object = 0;
    r->viewIndex = 0;
    return RC_SUCCESS;
}

// Whether callers hold the result; call with heldLock taken.
static bool IsHeld(Results *rs, const Result *r) { return !rs->held.empty() && rs->held.count(r) != 0; }

// Takes the newest result of the order out of the tree, the order and the
// indexes.  A result callers still hold keeps its record (and what it holds)
// until they let it go; it no longer has a place in the tree.
void RemoveFromOrder(Results *rs, Result *r)
{
    uint32_t seq = SeqOf(r);
    IndexRemove(rs, r);
    ObjectIndexRemove(rs, r);
    if (Result *parent = ParentOf(r)) {
        ChildRemove(rs, parent, seq);
        RecountAfterRemoval(r);
    }
    FreeChildren(rs, r);
    r->parent = kNoSeq;
    rs->lastSeq = PrevInOrder(rs, seq);
    rs->nextSlot = seq;
    std::unique_lock<std::mutex> hold(rs->heldLock);
    r->flags &= static_cast<uint8_t>(~kInOrder);
    if (IsHeld(rs, r)) {
        r->flags |= kRetained;
        hold.unlock();
        // out of the index, the value is made now rather than looked for
        // when the bytes are written
        if (HoldsValue(r) && ReadsBytesAgain(r->packed.load(std::memory_order_relaxed))) {
            Value *made = nullptr;
            if (ValueOf(r, &made) != RC_SUCCESS)
                REPORT_RC(RC_OUT_OF_MEMORY);
        }
        return;
    }
    hold.unlock();
    if (ReleaseRecordContents(r) != RC_SUCCESS)
        REPORT_DESTROY("Result", "ResultsCut");
    FreeSlot(rs, r);
}

} // namespace resultsstore

using namespace resultsstore;

// ---- lifetime ----------------------------------------------------------------

RC ResultsCreate(HPARSINGRESULTS *results)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    Results *rs = new (std::nothrow) Results;
    if (!rs)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = ResultsAddStructureStart(rs, nullptr, nullptr, 0, 0, nullptr, false, &rs->root);
    if (rc != RC_SUCCESS) {
        delete rs;
        return FAIL(rc);
    }
    *results = rs;
    return RC_SUCCESS;
}

RC ResultsCreateReference(HPARSINGRESULTS *slot, HPARSINGRESULTS results)
{
    if (!slot || !results)
        return FAIL(RC_INVALID_PARAMETER);
    results->references.fetch_add(1, std::memory_order_relaxed);
    *slot = results;
    return RC_SUCCESS;
}

RC ResultsDestroy(HPARSINGRESULTS results)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->references.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return RC_SUCCESS;
    results->tearingDown = true;
    for (PosEntry &e : results->sorted)
        if (e.ref != 0 && IsGroup(e.ref))
            AsGroup(e.ref)->clear();
    results->sorted.clear();
    results->pending.clear();
    // Visiting hundreds of millions of records takes seconds: only Values
    // live in the records themselves, the rest of what they hold is in the
    // side tables.
    if (results->valuesHeld.load(std::memory_order_relaxed)) {
        for (uint32_t seq = 0; seq < results->slotEnd; seq++) {
            Result *r = At(results, seq);
            if (!HasFlag(r, kInOrder | kRetained))
                continue;
            if (ReleaseRecordContents(r) != RC_SUCCESS)
                REPORT_DESTROY("Result", "ResultsDestroy");
        }
    } else {
        ReleaseSideTables(results);
    }
    ReleaseLoose(results);
    UnpinAll(results);
    if (results->byteArray && ByteArrayDestroy(results->byteArray) != RC_SUCCESS)
        REPORT_DESTROY("ByteArray", "ResultsDestroy");
    delete results;
    return RC_SUCCESS;
}

RC ResultsSetByteArray(HPARSINGRESULTS results, ByteArray *byteArray)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    ByteArray *taken = nullptr;
    if (byteArray) {
        RC rc = ByteArrayCreateReference(&taken, byteArray);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (results->byteArray && ByteArrayDestroy(results->byteArray) != RC_SUCCESS)
        REPORT_DESTROY("ByteArray", "ResultsSetByteArray");
    results->byteArray = taken;
    return RC_SUCCESS;
}

RC ResultsQueryByteArray(HPARSINGRESULTS results, ByteArray **byteArray)
{
    if (!results || !byteArray)
        return FAIL(RC_INVALID_PARAMETER);
    *byteArray = results->byteArray;
    return RC_SUCCESS;
}

// A result on its own, outside the order: the caller holds the one reference.
RC ResultCreate(HPARSINGRESULT *result, HPARSINGRESULTS owner, RESULT_TYPE type, ByteView *view)
{
    if (!result || !owner)
        return FAIL(RC_INVALID_PARAMETER);
    uint16_t viewNumber = 0;
    RC rc = ViewNumber(owner, view, &viewNumber);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    std::lock_guard<std::mutex> hold(owner->heldLock);
    Result *r = nullptr;
    try {
        r = TakeLoose(owner);
        InitRecord(r, type);
        owner->held[r] = 1;
    } catch (const std::bad_alloc &) {
        if (r)
            FreeLoose(owner, r);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    r->flags = kLoose;
    r->viewIndex = viewNumber;
    *result = r;
    return RC_SUCCESS;
}

RC ResultCreateReference(HPARSINGRESULT *slot, HPARSINGRESULT result)
{
    if (!slot || !result)
        return FAIL(RC_INVALID_PARAMETER);
    Results *rs = OwnerOf(result);
    try {
        std::lock_guard<std::mutex> hold(rs->heldLock);
        rs->held[result]++;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *slot = result;
    return RC_SUCCESS;
}

// Lets go of a caller's reference.  The tree holds the results of the order
// itself; a result outside it (made alone, or cut while held) goes with its
// last reference.
RC ResultDestroy(HPARSINGRESULT result)
{
    if (!result)
        return FAIL(RC_INVALID_PARAMETER);
    Results *rs = OwnerOf(result);
    {
        std::lock_guard<std::mutex> hold(rs->heldLock);
        auto it = rs->held.find(result);
        if (it == rs->held.end())
            return RC_SUCCESS;
        if (--it->second > 0)
            return RC_SUCCESS;
        rs->held.erase(it);
        if (InOrder(result))
            return RC_SUCCESS;
    }
    RC rc = ReleaseRecordContents(result);
    if (rc != RC_SUCCESS) {
        try {
            std::lock_guard<std::mutex> hold(rs->heldLock);
            rs->held[result] = 1;
        } catch (const std::bad_alloc &) {
        }
        return rc;
    }
    if (HasFlag(result, kLoose)) {
        std::lock_guard<std::mutex> hold(rs->heldLock);
        FreeLoose(rs, result);
    } else {
        FreeSlot(rs, result);
    }
    return RC_SUCCESS;
}

// ---- building ----------------------------------------------------------------

RC ResultsAddStructureStart(HPARSINGRESULTS results, ByteView *view, HSTRUCTURE structure, uint64_t startBits,
                            int32_t iteration, HSTRING name, bool addSizeToEnclosing, HPARSINGRESULT *result)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    Result *top = results->stack.empty() ? nullptr : results->stack.back();
    // Every result but the root lies under the root, which releases them: once
    // it is closed, a structure starts nowhere, as an element does.
    if (!top && results->root)
        return FAIL(RC_WRONG_CONTEXT);
    // A script that passes no position gets the end of the open structure, as
    // every element does.
    if (addSizeToEnclosing && startBits == 0 && top)
        startBits = top->start + static_cast<uint64_t>(LengthOf(top));
    Result *r = nullptr;
    RC rc = InsertResult(results, RESULT_STRUCTURE_START_TYPE, view, startBits, 0, nullptr, &r);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    r->iteration = iteration;
    if (addSizeToEnclosing)
        r->flags |= kAddsSize;
    rc = TakeObjectReference(r, RESULT_STRUCTURE_START_TYPE, structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A structure that adds its size upward and starts behind the end of the
    // open structure counts the bits in between, so later siblings keep their
    // true positions.
    int64_t gap = 0;
    if (addSizeToEnclosing && top) {
        uint64_t end = top->start + static_cast<uint64_t>(LengthOf(top));
        if (startBits > end)
            gap = static_cast<int64_t>(startBits - end);
    }
    uint16_t nameNumber = 0;
    if (name) {
        rc = NameNumber(results, name, &nameNumber);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        SetNameNumber(r, nameNumber);
    }
    if (gap && !AddLengthUpOpen(results, gap))
        return FAIL(RC_OUT_OF_MEMORY);
    if ((name && !nameNumber) || gap) {
        try {
            ResultExtra &extra = ExtraFor(r);
            extra.gap = gap;
            if (name && !nameNumber) {
                HSTRING taken = nullptr;
                rc = StringCreateReference(&taken, name);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                extra.name = name;
            }
        } catch (const std::bad_alloc &) {
            (void)AddLengthUpOpen(results, -gap);
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    try {
        ObjectIndexAdd(results, r);
        results->stack.push_back(r);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    if (result)
        *result = r;
    return RC_SUCCESS;
}

RC resultsstore::AddElement(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                            const uint64_t *startBits, int64_t lengthBits, int32_t iteration, Value *value,
                            HPARSINGRESULT *result, bool mayPack)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->stack.empty())
        return FAIL(RC_WRONG_CONTEXT);
    Result *top = results->stack.back();
    int64_t gap = 0;
    if (startBits) {
        uint64_t end = top->start + static_cast<uint64_t>(LengthOf(top));
        if (*startBits > end) {
            gap = static_cast<int64_t>(*startBits - end);
            if (!AddLengthUpOpen(results, gap))
                return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    Result *r = nullptr;
    RC rc = InsertResult(results, RESULT_STRUCTURE_ELEMENT_TYPE, view, 0, lengthBits, top, &r);
    if (rc != RC_SUCCESS) {
        if (gap)
            (void)AddLengthUpOpen(results, -gap);
        return FAIL(rc);
    }
    if (gap) {
        try {
            ExtraFor(r).gap = gap;
        } catch (const std::bad_alloc &) {
            (void)AddLengthUpOpen(results, -gap);
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    r->iteration = iteration;
    if (!AddLengthUpOpen(results, lengthBits)) {
        // the element stays, adding nothing its removal would take back
        SetLength(r, 0);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rc = TakeObjectReference(r, RESULT_STRUCTURE_ELEMENT_TYPE, element);
    if (rc == RC_SUCCESS && !(mayPack && value && (TakePackedValue(r, value) || TakeBytesOfRange(r, value))))
        rc = TakeValueReference(r, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    try {
        ObjectIndexAdd(results, r);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    if (result)
        *result = r;
    return RC_SUCCESS;
}

RC ResultsAddStructureElement(HPARSINGRESULTS results, ByteView *view, StructureElement *element, int64_t lengthBits,
                              int32_t iteration, Value *value, HPARSINGRESULT *result)
{
    RC rc = AddElement(results, view, element, nullptr, lengthBits, iteration, value, result);
    return rc;
}

RC ResultsAddStructureElementAt(HPARSINGRESULTS results, ByteView *view, StructureElement *element, uint64_t startBits,
                                int64_t lengthBits, int32_t iteration, Value *value, HPARSINGRESULT *result)
{
    return AddElement(results, view, element, &startBits, lengthBits, iteration, value, result);
}

RC ResultsAddStructureElementAtPacked(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                      uint64_t startBits, int64_t lengthBits, int32_t iteration, Value *value,
                                      HPARSINGRESULT *result)
{
    return AddElement(results, view, element, &startBits, lengthBits, iteration, value, result, true);
}

RC ResultsAddMask(HPARSINGRESULTS results, ByteView *view, Mask *mask, Value *value)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->stack.empty())
        return FAIL(RC_WRONG_CONTEXT);
    Result *element = LastResult(results);
    if (!element)
        return FAIL(RC_INVALID_CONTEXT);
    for (uint32_t seq = results->lastSeq; element->type == RESULT_MASK_TYPE;) {
        uint32_t before = PrevInOrder(results, seq);
        if (before == kNoSeq)
            break;
        seq = before;
        element = At(results, seq);
    }
    if (element->type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return FAIL(RC_INVALID_CONTEXT);
    Result *r = nullptr;
    RC rc = InsertResult(results, RESULT_MASK_TYPE, view, element->start, LengthOf(element), element, &r);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = TakeObjectReference(r, RESULT_MASK_TYPE, mask);
    if (rc == RC_SUCCESS)
        rc = TakeValueReference(r, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    try {
        ObjectIndexAdd(results, r);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC ResultsAddStructureEnd(HPARSINGRESULTS results, ByteView *view, uint64_t endBits, HPARSINGRESULT *result)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->stack.empty())
        return FAIL(RC_WRONG_CONTEXT);
    Result *s = results->stack.back();
    uint64_t end = s->start + static_cast<uint64_t>(LengthOf(s));
    Result *r = nullptr;
    if (endBits > end) {
        int64_t gap = static_cast<int64_t>(endBits - end);
        RC rc = InsertResult(results, RESULT_STRUCTURE_END_TYPE, view, end, gap, s, &r);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        r->object = s->object; // pinned already
        try {
            ExtraFor(s).padding = gap;
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        if (HasFlag(s, kAddsSize))
            if (Result *parent = ParentOf(s))
                if (!AddLengthUp(parent, gap)) {
                    ExtraFor(s).padding = 0;
                    SetLength(r, 0);
                    return FAIL(RC_OUT_OF_MEMORY);
                }
    }
    results->stack.pop_back();
    if (result)
        *result = r;
    return RC_SUCCESS;
}

RC ResultsCut(HPARSINGRESULTS results, HPARSINGRESULT result)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (result && (!InOrder(result) || OwnerOf(result) != results))
        return FAIL(RC_INVALID_PARAMETER);
    // The open structures become the removed result's ancestors (only the root
    // without a result): new results go where the removed ones were.
    try {
        results->stack.clear();
        if (result) {
            for (Result *a = ParentOf(result); a; a = ParentOf(a))
                if (a->type == RESULT_STRUCTURE_START_TYPE)
                    results->stack.push_back(a);
            std::reverse(results->stack.begin(), results->stack.end());
        } else if (results->root) {
            results->stack.push_back(results->root);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    while (Result *last = LastResult(results)) {
        // without a result everything but the root goes
        if (last == results->root && result != results->root)
            break;
        if (last == results->root) {
            results->root = nullptr;
            results->stack.clear();
        }
        RemoveFromOrder(results, last);
        if (last == result)
            break;
    }
    // a walk must not continue from a removed result
    int64_t end = results->lastSeq == kNoSeq ? -1 : static_cast<int64_t>(results->lastSeq);
    if (results->walkPosition > end)
        results->walkPosition = end;
    return RC_SUCCESS;
}

RC ResultsCutAfter(HPARSINGRESULTS results, HPARSINGRESULT result)
{
    if (!results || !result || !InOrder(result) || OwnerOf(result) != results)
        return FAIL(RC_INVALID_PARAMETER);
    uint32_t next = NextInOrder(results, SeqOf(result));
    if (next == kNoSeq)
        return RC_SUCCESS;
    return ResultsCut(results, At(results, next));
}
