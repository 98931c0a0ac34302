// Results store: lengths, the extras few results carry and children.
#include "resultsstore.h"

#include "qorstring.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace resultsstore {

// LengthOf comes here once lengthHigh holds kLengthElsewhere. The lock covers the whole look-up
// because an insert on the mapping thread may rehash the table. A length without an entry reads as
// 0.
int64_t LongLengthOf(const Result *r)
{
    Results *rs = OwnerOf(r);
    std::lock_guard<std::mutex> hold(rs->longLengthLock);
    auto it = rs->longLengths.find(r);
    return it == rs->longLengths.end() ? 0 : it->second;
}

// A length once kept by the Results stays there until the record goes, so
// that changing it never allocates.  throws std::bad_alloc when a length is
// new to the Results' table
__attribute__((noinline)) void SetLongLength(Result *r, int64_t length)
{
    Results *rs = OwnerOf(r);
    std::lock_guard<std::mutex> hold(rs->longLengthLock);
    // The entry goes in before the marker, so when the table cannot grow the record keeps the
    // length it held. Once marked, lengthLow no longer counts.
    rs->longLengths[r] = length;
    r->lengthHigh = kLengthElsewhere;
}

void DropLongLength(Result *r)
{
    if (r->lengthHigh != kLengthElsewhere)
        return;
    Results *rs = OwnerOf(r);
    std::lock_guard<std::mutex> hold(rs->longLengthLock);
    rs->longLengths.erase(r);
    // Without the marker StoreLength accepts lengths again, so the record can hold its own.
    r->lengthHigh = 0;
}

const ResultExtra kNoExtra;

// The reference leads into the table or to the shared kNoExtra. One into the table survives other
// inserts, as unordered_map does not move its elements, but ends when DropExtra erases the entry.
const ResultExtra &ExtraOf(const Result *r)
{
    if (!HasFlag(r, kExtra))
        return kNoExtra;
    Results *rs = OwnerOf(r);
    auto it = rs->extras.find(r);
    return it == rs->extras.end() ? kNoExtra : it->second;
}

// throws std::bad_alloc
ResultExtra &ExtraFor(Result *r)
{
    // This finds the entry or makes one with zeros and no name. The flag follows, so a failed
    // insert leaves no record marked for extras it lacks.
    ResultExtra &extra = OwnerOf(r)->extras[r];
    r->flags |= kExtra;
    return extra;
}

void DropExtra(Result *r)
{
    if (!HasFlag(r, kExtra))
        return;
    Results *rs = OwnerOf(r);
    auto it = rs->extras.find(r);
    if (it != rs->extras.end()) {
        if (it->second.name && StringDestroy(it->second.name) != RC_SUCCESS)
            REPORT_DESTROY("QorString", "ResultDestroy");
        rs->extras.erase(it);
    }
    r->flags &= static_cast<uint8_t>(~kExtra);
}

// Adds delta to a structure's length and to every enclosing structure the size
// travels up to; false, with every length as it was, when out of memory.
// Taking back what was added never fails.
bool AddLongLength(Result *r, int64_t delta)
{
    try {
        SetLength(r, LengthOf(r) + delta);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Walks up from s and stops after the first structure without kAddsSize, whose own length still
// changes. If s adds to P and P adds no further, a delta of 8 raises s and P by 8 and leaves the
// parent of P alone.
bool AddLengthUp(Result *s, int64_t delta)
{
    uint64_t &recounted = OwnerOf(s)->lengthsRecounted;
    for (Result *at = s; at; at = HasFlag(at, kAddsSize) ? ParentOf(at) : nullptr) {
        recounted++;
        if (!AddLength(at, delta)) {
            // The record where the addition failed still has its old length, so only those below
            // it are taken back.
            for (Result *back = s; back != at; back = ParentOf(back))
                AddLength(back, -delta);
            return false;
        }
    }
    return true;
}

int32_t LevelOf(const Result *r)
{
    int32_t level = 0;
    for (const Result *p = ParentOf(r); p; p = ParentOf(p))
        level++;
    return level;
}

// ---- children ------------------------------------------------------------------

// The elements a compact record stands for, as children.
inline uint32_t CompactChildren(const Result *r) { return ElementsInTree(r) ? CompactCount(r) : 0; }

uint32_t ChildCount(const Result *r)
{
    // kids.count is right for a run and for a list alike, so neither has to be read. The elements
    // of a compact record are not counted there and are added.
    if (KidsInline(r))
        return CompactChildren(r) + r->kids.count;
    if (!HasFlag(r, kSideKids))
        return 0;
    Results *rs = OwnerOf(r);
    auto it = rs->sideKids.find(SeqOf(r));
    return it == rs->sideKids.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

// The child at index (below ChildCount).
Item ChildAt(const Result *r, uint32_t index)
{
    Results *rs = OwnerOf(r);
    if (KidsInline(r)) {
        // With 3 compact elements, index 1 gives the element with sub 2, while index 4 becomes 1,
        // the second of the stored children.
        uint32_t compact = CompactChildren(r);
        if (index < compact)
            return Item{const_cast<Result *>(r), index + 1};
        index -= compact;
        if (!HasFlag(r, kChildArray))
            return Stored(At(rs, r->kids.first + index));
        return Stored(At(rs, rs->childLists[r->kids.first][index]));
    }
    return Stored(At(rs, rs->sideKids.find(SeqOf(r))->second[index]));
}

// The place of a child among its parent's children: children are added in
// the order of addition, so their sequence numbers ascend.
int32_t IndexUnderParent(const Item &item)
{
    if (item.sub)
        return ElementsInTree(item.rec) ? static_cast<int32_t>(item.sub - 1) : 0;
    const Result *r = item.rec;
    const Result *parent = ParentOf(r);
    if (!parent)
        return 0;
    Results *rs = OwnerOf(r);
    uint32_t seq = SeqOf(r);
    const std::vector<uint32_t> *list = nullptr;
    if (KidsInline(parent)) {
        uint32_t compact = CompactChildren(parent);
        // In a run the place follows from the numbers alone: 3 compact elements, a run from 10 and
        // the child 11 give 3 + 11 - 10 = 4.
        if (!HasFlag(parent, kChildArray))
            return static_cast<int32_t>(compact + seq - parent->kids.first);
        list = &rs->childLists[parent->kids.first];
        return static_cast<int32_t>(compact + (std::lower_bound(list->begin(), list->end(), seq) - list->begin()));
    } else {
        auto it = rs->sideKids.find(SeqOf(parent));
        if (it == rs->sideKids.end())
            return 0;
        list = &it->second;
    }
    return static_cast<int32_t>(std::lower_bound(list->begin(), list->end(), seq) - list->begin());
}

void ChildAppendListed(Results *rs, Result *parent, uint32_t child)
{
    if (!KidsInline(parent)) {
        rs->sideKids[SeqOf(parent)].push_back(child);
        parent->flags |= kSideKids;
        return;
    }
    auto &kids = parent->kids;
    if (HasFlag(parent, kChildArray)) {
        rs->childLists[kids.first].push_back(child);
        kids.count++;
        return;
    }
    if (kids.count == 0) {
        kids.first = child;
        kids.count = 1;
        return;
    }
    // Children 5 and 6 are a run with first 5 and count 2, so 7 extends it. A 9 falls through
    // instead and turns the run into the list 5, 6, 9.
    if (child == kids.first + kids.count) {
        kids.count++;
        return;
    }
    // A nested structure's results came in between: list the children.
    uint32_t list;
    if (!rs->freeChildLists.empty()) {
        list = rs->freeChildLists.back();
        // Room is made before the list leaves the free ones, so a failure here loses nothing.
        rs->childLists[list].reserve(kids.count + 1);
        rs->freeChildLists.pop_back();
    } else {
        if (rs->childLists.size() >= kNoSeq)
            throw std::bad_alloc();
        rs->childLists.emplace_back();
        list = static_cast<uint32_t>(rs->childLists.size() - 1);
        try {
            rs->childLists[list].reserve(kids.count + 1);
        } catch (const std::bad_alloc &) {
            rs->freeChildLists.push_back(list);
            throw;
        }
    }
    std::vector<uint32_t> &items = rs->childLists[list];
    items.clear();
    // kids.first is still a sequence number here and becomes the number of the list only after the
    // copy. The room reserved above spares these steps an allocation.
    for (uint32_t i = 0; i < kids.count; i++)
        items.push_back(kids.first + i);
    items.push_back(child);
    kids.first = list;
    kids.count++;
    parent->flags |= kChildArray;
}

void ChildRemove(Results *rs, Result *parent, uint32_t child)
{
    std::vector<uint32_t> *list = nullptr;
    if (KidsInline(parent)) {
        auto &kids = parent->kids;
        if (!HasFlag(parent, kChildArray)) {
            // A run can lose its first or its last number and stay a run: 5, 6, 7 without 7 keeps
            // first 5 with count 2, and without 5 it gets first 6.
            if (kids.count > 0 && child == kids.first + kids.count - 1)
                kids.count--;
            else if (kids.count > 0 && child == kids.first) {
                kids.first++;
                kids.count--;
            }
            return;
        }
        list = &rs->childLists[kids.first];
    } else {
        auto it = rs->sideKids.find(SeqOf(parent));
        if (it == rs->sideKids.end())
            return;
        list = &it->second;
    }
    // children go away newest first, so look from the end
    for (size_t i = list->size(); i-- > 0;) {
        if ((*list)[i] == child) {
            list->erase(list->begin() + static_cast<ptrdiff_t>(i));
            break;
        }
    }
    // An emptied list stays with its structure, flag included, until FreeChildren, whereas an
    // empty entry of the side table goes at once.
    if (KidsInline(parent))
        parent->kids.count = static_cast<uint32_t>(list->size());
    else if (list->empty()) {
        rs->sideKids.erase(SeqOf(parent));
        parent->flags &= static_cast<uint8_t>(~kSideKids);
    }
}

void FreeChildren(Results *rs, Result *r)
{
    if (KidsInline(r)) {
        if (HasFlag(r, kChildArray)) {
            uint32_t list = r->kids.first;
            // Swapping with an empty vector gives the memory back, which clear would keep. The
            // slot itself stays, because other records name their lists by index.
            std::vector<uint32_t>().swap(rs->childLists[list]);
            try {
                rs->freeChildLists.push_back(list);
            } catch (const std::bad_alloc &) {
                // the list stays unused until the Results go
            }
            r->flags &= static_cast<uint8_t>(~kChildArray);
        }
        r->kids.first = 0;
        r->kids.count = 0;
    } else if (HasFlag(r, kSideKids)) {
        rs->sideKids.erase(SeqOf(r));
        r->flags &= static_cast<uint8_t>(~kSideKids);
    }
}

} // namespace resultsstore
