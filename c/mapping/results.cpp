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
// Compact structures.  A structure whose first elements have fixed lengths,
// no scripts, masks or value expressions, and are mapped once each, keeps no
// record for those elements: its start's record names a shape (the
// elements' offsets, lengths and how each value is read again from the
// bytes) and the count of elements it stands for, and every element result
// follows from the start, the shape and the bytes when asked.  What varies
// after those elements is added the general way, as records after the start.
// - Identity: element k (1-based) of a compact record is the address of the
//   record plus k.  Records are 40 bytes, so such a handle never equals a
//   record's, and the record (and so the Results) is found from it as from
//   any handle; an Item (record, k) is the query code's view of either kind.
// - Order: an element's place in the order is its record's place plus k, so
//   counting, indexing and walking step through elements without records;
//   the position index counts the distinct starts a compact record adds.
// - What a caller gives an element (client data, values made, references)
//   lives in side tables under its handle.  A cut that takes elements from a
//   compact record moves the held ones into loose records first, so their
//   handles keep answering as before.
// - Write-back reads the value again from the new bytes, so nothing stored
//   goes stale; values asked for are made once and kept.
// The mapper decides (mapperloop.cpp); a switch forces the general way for
// tests that compare the two.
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

void LengthsTaken::Take(Result *s, int64_t delta)
{
    if (!s || !delta)
        return;
    for (size_t i = gathered_.size(); i-- > 0;)
        if (gathered_[i].first == s) {
            gathered_[i].second += delta;
            return;
        }
    try {
        gathered_.emplace_back(s, delta);
    } catch (const std::bad_alloc &) {
        (void)AddLengthUp(s, delta);
    }
}

void LengthsTaken::Going(Result *r)
{
    // lengths are gathered for structures alone
    if (r->type != RESULT_STRUCTURE_START_TYPE)
        return;
    for (size_t i = gathered_.size(); i-- > 0;) {
        if (gathered_[i].first != r)
            continue;
        int64_t delta = gathered_[i].second;
        gathered_.erase(gathered_.begin() + static_cast<std::ptrdiff_t>(i));
        rs_->lengthsRecounted++;
        // smaller than it was: never needs memory
        (void)AddLength(r, delta);
        if (HasFlag(r, kAddsSize))
            Take(ParentOf(r), delta);
        return;
    }
}

void LengthsTaken::Settle()
{
    for (size_t i = rs_->stack.size(); i-- > 0 && !gathered_.empty();)
        Going(rs_->stack[i]);
    // none but open structures stay above removed results; any other walks up
    for (const auto &[r, delta] : gathered_)
        (void)AddLengthUp(r, delta);
    gathered_.clear();
}

// Takes what the result added out of the lengths above it, which never
// needs memory.
void RecountAfterRemoval(Result *r, LengthsTaken &taken)
{
    Result *parent = ParentOf(r);
    if (!parent)
        return;
    switch (r->type) {
    case RESULT_STRUCTURE_START_TYPE:
        taken.Take(parent, -Gap(r));
        break;
    case RESULT_STRUCTURE_END_TYPE:
        if (HasFlag(parent, kExtra)) {
            Results *rs = OwnerOf(parent);
            auto it = rs->extras.find(parent);
            if (it != rs->extras.end())
                it->second.padding = 0;
        }
        if (HasFlag(parent, kAddsSize))
            taken.Take(ParentOf(parent), -LengthOf(r));
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        taken.Take(parent, -(LengthOf(r) + Gap(r)));
        break;
    default:
        break;
    }
}

// What a result holds beyond its record: client data, extras, value, and a
// compact one's elements' client data and values.
RC ReleaseRecordContents(Result *r)
{
    Results *rs = OwnerOf(r);
    if (CompactCount(r)) {
        RC rc = ReleaseElementsUserData(r, 0);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        ReleaseElementValues(r, 0);
    }
    if (HasFlag(r, kUserData)) {
        RC rc = ReleaseUserDataOf(rs, r);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        r->flags &= static_cast<uint8_t>(~kUserData);
    }
    DropExtra(r);
    DropLongLength(r);
    ReleaseValue(r);
    r->object = 0;
    r->viewIndex = 0;
    if (r->type == RESULT_STRUCTURE_START_TYPE)
        r->packed.store(0, std::memory_order_relaxed);
    return RC_SUCCESS;
}

bool IsHeld(Results *rs, const Result *r)
{
    if (rs->held.empty())
        return false;
    if (rs->held.count(r))
        return true;
    // an element of a compact record, or one a cut took from it (retired)
    uint32_t elements = rs->retired.empty() ? CompactCount(r) : kMostCompactElements;
    for (uint32_t sub = 1; sub <= elements; sub++)
        if (rs->held.count(HandleOf(Item{const_cast<Result *>(r), sub})))
            return true;
    return false;
}

// Takes the newest result of the order out of the tree, the order and the
// indexes.  A result callers still hold keeps its record (and what it holds)
// until they let it go; it no longer has a place in the tree.
void RemoveFromOrder(Results *rs, Result *r, LengthsTaken &taken)
{
    uint32_t seq = SeqOf(r);
    IndexRemove(rs, r);
    if (CompactCount(r)) {
        ShapeIndexRemove(rs, r);
        // its elements go first, as children do, taking their lengths along
        taken.Take(r, -static_cast<int64_t>(ShapeOf(r).total));
    }
    // its children went before it: a held one reads the length it keeps
    taken.Going(r);
    ObjectIndexRemove(rs, r);
    if (Result *parent = ParentOf(r)) {
        ChildRemove(rs, parent, seq);
        RecountAfterRemoval(r, taken);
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
        Value *made = nullptr;
        if (HoldsValue(r) && ReadsBytesAgain(r->packed.load(std::memory_order_relaxed)) &&
            ValueOf(r, &made) != RC_SUCCESS)
            REPORT_RC(RC_OUT_OF_MEMORY);
        for (uint32_t sub = 1; sub <= CompactCount(r); sub++)
            if (ValueOf(Item{r, sub}, &made) != RC_SUCCESS)
                REPORT_RC(RC_OUT_OF_MEMORY);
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
    }
    // what is left: client data and values of results without records of
    // their own, and all of it when the records were not visited
    ReleaseSideTables(results);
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
    if (!slot || !ItemOf(result))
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

namespace {

// Lets go of an element a cut took from a compact record while it was held:
// its client data (under its handle), its loose record and, when nothing
// else holds it, the compact record it was cut from.
RC ReleaseRetired(Results *rs, HPARSINGRESULT handle)
{
    Result *loose = rs->retired.find(handle)->second;
    RC rc = ReleaseUserDataOf(rs, handle);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = ReleaseRecordContents(loose);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    std::lock_guard<std::mutex> hold(rs->heldLock);
    FreeLoose(rs, loose);
    rs->retired.erase(handle);
    Result *from = RecordOf(handle).rec;
    if (HasFlag(from, kRetained) && !IsHeld(rs, from) && ReleaseRecordContents(from) == RC_SUCCESS)
        FreeSlot(rs, from);
    return RC_SUCCESS;
}

} // namespace

// Lets go of a caller's reference.  The tree holds the results of the order
// itself; a result outside it (made alone, or cut while held) goes with its
// last reference, and with the last of its elements' for a compact one.
RC ResultDestroy(HPARSINGRESULT result)
{
    Item item = ItemOf(result);
    if (!item)
        return FAIL(RC_INVALID_PARAMETER);
    Results *rs = OwnerOf(item.rec);
    bool retired = false;
    {
        std::lock_guard<std::mutex> hold(rs->heldLock);
        auto it = rs->held.find(result);
        if (it == rs->held.end())
            return RC_SUCCESS;
        if (--it->second > 0)
            return RC_SUCCESS;
        rs->held.erase(it);
        retired = !rs->retired.empty() && rs->retired.count(result);
        if (!retired && (InOrder(item.rec) || IsHeld(rs, item.rec)))
            return RC_SUCCESS;
    }
    RC rc = retired ? ReleaseRetired(rs, result) : ReleaseRecordContents(item.rec);
    if (rc != RC_SUCCESS) {
        try {
            std::lock_guard<std::mutex> hold(rs->heldLock);
            rs->held[result] = 1;
        } catch (const std::bad_alloc &) {
        }
        return rc;
    }
    if (retired)
        return RC_SUCCESS;
    if (HasFlag(item.rec, kLoose)) {
        std::lock_guard<std::mutex> hold(rs->heldLock);
        FreeLoose(rs, item.rec);
    } else {
        FreeSlot(rs, item.rec);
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
    // an element of a compact structure has no record to hang masks on
    if (!element || CompactCount(element))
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
        r->object = ObjectNumberOf(s); // pinned already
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

namespace {

// Lets a compact record, the newest of the order, keep only its first kept
// elements, of the shape given (none when it keeps none): those that go take
// their client data and values with them, or move into loose records where
// callers hold them.  Fails, with nothing changed, when out of memory.
RC KeepElements(Results *rs, Result *compact, uint32_t kept, uint32_t shape)
{
    uint32_t count = CompactCount(compact);
    std::vector<std::pair<Result *, Result *>> retiring;
    try {
        std::lock_guard<std::mutex> hold(rs->heldLock);
        for (uint32_t sub = kept + 1; sub <= count; sub++) {
            Result *handle = HandleOf(Item{compact, sub});
            if (rs->held.count(handle))
                retiring.emplace_back(handle, nullptr);
        }
        rs->retired.reserve(rs->retired.size() + retiring.size());
        // the shape's newest entry that replaces this record's takes no more room
        rs->replacedLog.reserve(rs->replacedLog.size() + 5);
        for (auto &pair : retiring)
            pair.second = TakeLoose(rs);
    } catch (const std::bad_alloc &) {
        for (auto &pair : retiring)
            if (pair.second)
                FreeLoose(rs, pair.second);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // the held ones as they are, with their values made now
    for (auto &pair : retiring) {
        Item element = ItemOf(pair.first);
        Result *loose = pair.second;
        InitRecord(loose, RESULT_STRUCTURE_ELEMENT_TYPE);
        loose->flags = kLoose;
        loose->start = StartOf(element);
        SetLength(loose, TotalLength(element));
        loose->object = EntryOf(element).object;
        loose->viewIndex = compact->viewIndex;
        Value *value = nullptr;
        if (ValueOf(element, &value) == RC_SUCCESS && value && ValueCreateReference(&loose->value, value) == RC_SUCCESS)
            NoteValueHeld(loose);
        if (rs->userData.count(pair.first))
            loose->flags |= kUserData;
        rs->retired.emplace(pair.first, loose);
    }
    RC rc = RC_SUCCESS;
    for (uint32_t sub = kept + 1; sub <= count && rc == RC_SUCCESS; sub++) {
        Result *handle = HandleOf(Item{compact, sub});
        if (rs->retired.count(handle))
            continue;
        auto data = rs->userData.find(handle);
        if (data != rs->userData.end()) {
            if (data->second.second && (rc = data->second.second(data->second.first)) != RC_SUCCESS)
                REPORT_DESTROY("Result", "ResultsCut");
            rs->userData.erase(data);
        }
    }
    ReleaseElementValues(compact, kept);
    const Shape &before = ShapeOf(compact);
    int64_t taken =
        static_cast<int64_t>(before.total) -
        (kept ? static_cast<int64_t>(before.entries[kept - 1].offset + before.entries[kept - 1].length) : 0);
    (void)AddLengthUp(compact, -taken);
    ShapeIndexRemove(rs, compact);
    uint32_t structure = before.structure;
    if (kept) {
        compact->object = shape;
        compact->packed.store(static_cast<uint8_t>(kept), std::memory_order_relaxed);
        // the log's end was this record's entry, so its room is there
        ShapeIndexAdd(rs, compact);
    } else {
        compact->packed.store(0, std::memory_order_relaxed);
        compact->object = structure;
    }
    IndexCompacted(rs, compact, count);
    return RC_SUCCESS;
}

} // namespace

RC ResultsCut(HPARSINGRESULTS results, HPARSINGRESULT result)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    Item target = ItemOf(result);
    if (result && (!target || !InOrder(target.rec) || OwnerOf(target.rec) != results))
        return FAIL(RC_INVALID_PARAMETER);
    // An element of a compact structure goes with the elements after it: the
    // structure keeps those before, of a shape found before anything goes.
    uint32_t keptShape = 0;
    if (target.sub > 1) {
        const Shape &shape = ShapeOf(target.rec);
        std::vector<ShapeEntry> kept;
        RC rc = RC_SUCCESS;
        try {
            kept.assign(shape.entries.begin(), shape.entries.begin() + (target.sub - 1));
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
        if (rc == RC_SUCCESS)
            rc = ShapeNumber(results, shape.structure, kept, &keptShape);
        if (rc != RC_SUCCESS)
            return FAIL(rc == RC_NOT_FOUND ? RC_OUT_OF_MEMORY : rc);
    }
    // The open structures become the removed result's ancestors (only the root
    // without a result): new results go where the removed ones were.
    try {
        results->stack.clear();
        if (result) {
            for (Item a = ParentItem(target); a; a = ParentItem(a))
                if (a.rec->type == RESULT_STRUCTURE_START_TYPE)
                    results->stack.push_back(a.rec);
            std::reverse(results->stack.begin(), results->stack.end());
        } else if (results->root) {
            results->stack.push_back(results->root);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    {
        LengthsTaken taken(results);
        while (Result *last = LastResult(results)) {
            // without a result everything but the root goes
            if (last == results->root && result != results->root)
                break;
            // a compact structure's elements go from it, which stays
            if (target.sub && last == target.rec)
                break;
            if (last == results->root) {
                results->root = nullptr;
                results->stack.clear();
            }
            RemoveFromOrder(results, last, taken);
            if (last == result)
                break;
        }
    }
    RC rc = target.sub ? KeepElements(results, target.rec, target.sub - 1, keptShape) : RC_SUCCESS;
    // a walk must not continue from a removed result
    Item last = LastItem(results);
    int64_t end = last ? static_cast<int64_t>(OrderOf(last)) : -1;
    if (results->walkPosition > end)
        results->walkPosition = end;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultsCutAfter(HPARSINGRESULTS results, HPARSINGRESULT result)
{
    Item item = ItemOf(result);
    if (!results || !item || !InOrder(item.rec) || OwnerOf(item.rec) != results)
        return FAIL(RC_INVALID_PARAMETER);
    Item next = NextItem(results, item);
    if (!next)
        return RC_SUCCESS;
    return ResultsCut(results, HandleOf(next));
}

// ---- compact structures -------------------------------------------------------

RC ResultsQueryShape(HPARSINGRESULTS results, HSTRUCTURE structure, const RESULT_SHAPE_ELEMENT *elements, int32_t count,
                     uint32_t *shape)
{
    if (!results || !structure || !elements || !shape || count < 1 ||
        count > static_cast<int32_t>(kMostCompactElements))
        return FAIL(RC_INVALID_PARAMETER);
    uint32_t structureNumber = 0;
    RC rc = PinObject(results, RESULT_STRUCTURE_START_TYPE, structure, &structureNumber);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    std::vector<ShapeEntry> entries;
    uint64_t offset = 0;
    try {
        entries.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; i++) {
            const RESULT_SHAPE_ELEMENT &e = elements[i];
            if (!e.element || e.lengthBits <= 0 || e.form < RESULT_SHAPE_NUMBER || e.form > RESULT_SHAPE_TEXT ||
                (e.form == RESULT_SHAPE_TEXT && (!e.text || e.lengthBits % 8)) ||
                (e.form == RESULT_SHAPE_NUMBER && (e.lengthBits > 64 || e.endianness == ENDIAN_DYNAMIC)))
                return FAIL(RC_INVALID_PARAMETER);
            // a write-back keeps the values it changes by looking that far back
            if (e.form == RESULT_SHAPE_TEXT && static_cast<uint64_t>(e.lengthBits) > kValueBits)
                return RC_NOT_FOUND;
            ShapeEntry entry{};
            entry.offset = offset;
            entry.length = e.lengthBits;
            entry.form = static_cast<uint8_t>(e.form);
            entry.isFloat = e.isFloat;
            entry.endianness = static_cast<uint8_t>(e.endianness);
            entry.signedType = static_cast<uint8_t>(e.signedType);
            if (e.form == RESULT_SHAPE_TEXT) {
                size_t encoding = 0;
                if ((rc = TextEncodingIndex(results, e.text, &encoding)) != RC_SUCCESS)
                    return rc == RC_NOT_FOUND ? rc : FAIL(rc);
                entry.encoding = static_cast<uint8_t>(encoding);
            }
            if ((rc = PinObject(results, RESULT_STRUCTURE_ELEMENT_TYPE, e.element, &entry.object)) != RC_SUCCESS)
                return FAIL(rc);
            entries.push_back(entry);
            offset += static_cast<uint64_t>(e.lengthBits);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rc = ShapeNumber(results, structureNumber, entries, shape);
    return rc == RC_SUCCESS || rc == RC_NOT_FOUND ? rc : FAIL(rc);
}

RC ResultsCompactOpenStructure(HPARSINGRESULTS results, uint32_t shape, bool *done)
{
    if (!results || !done || shape < 1 || shape > results->shapes.size())
        return FAIL(RC_INVALID_PARAMETER);
    *done = false;
    if (results->stack.empty())
        return RC_SUCCESS;
    Result *s = results->stack.back();
    const Shape &form = results->shapes[shape - 1];
    uint32_t count = static_cast<uint32_t>(form.entries.size());
    // it must be a structure start of the shape's structure with nothing
    // after it, whose elements' starts follow the main run's; the index
    // counts its elements' starts in 32 bits, with the records'
    if (s != LastResult(results) || s->type != RESULT_STRUCTURE_START_TYPE || CompactCount(s) ||
        s->object != form.structure || ChildCount(s) || !IndexLastOfMain(results, s) ||
        s->start > UINT64_MAX - form.total ||
        uint64_t(results->slotEnd) + results->extraStarts + count >= uint64_t(kNoSeq) - 1)
        return RC_SUCCESS;
    // elements a cut took from it earlier keep their handles
    if (!results->retired.empty())
        for (uint32_t sub = 1; sub <= kMostCompactElements; sub++)
            if (results->retired.count(HandleOf(Item{s, sub})))
                return RC_SUCCESS;
    if (!AddLengthUpOpen(results, static_cast<int64_t>(form.total)))
        return FAIL(RC_OUT_OF_MEMORY);
    s->object = shape;
    s->packed.store(static_cast<uint8_t>(count), std::memory_order_relaxed);
    try {
        ShapeIndexAdd(results, s);
    } catch (const std::bad_alloc &) {
        s->packed.store(0, std::memory_order_relaxed);
        s->object = form.structure;
        (void)AddLengthUpOpen(results, -static_cast<int64_t>(form.total));
        return FAIL(RC_OUT_OF_MEMORY);
    }
    IndexCompacted(results, s, 0);
    *done = true;
    return RC_SUCCESS;
}
