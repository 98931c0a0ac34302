// Results: the tree, the order of addition and the start-bit index of one
// mapping run, plus the indexes that keep the mapper's look-ups off full scans.
#include "results.h"
#include "resultsinternal.h"

#include "blockmemory.h"
#include "bytearray.h"
#include "element.h"
#include "elementstructure.h"
#include "mask.h"
#include "mem.h"
#include "qorstring.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kNoSeq = UINT32_MAX;

// One entry of the start-bit index: one result, or the members of a group of
// results that start at the same bit (tagged with bit 0), or 0 when removed.
// Results that share a start bit, in the order they arrived.  Most groups
// hold a structure start and its first element, so a few members live in the
// record itself; records come from a pool of the Results.
class Group {
public:
    uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Result *const *begin() const { return items(); }
    Result *const *end() const { return items() + count_; }
    Result *operator[](uint32_t i) const { return items()[i]; }
    Result *back() const { return items()[count_ - 1]; }
    void clear()
    {
        if (heap_)
            std::free(heap_);
        heap_ = nullptr;
        count_ = 0;
        capacity_ = kInline;
    }
    // inserts before position i; throws std::bad_alloc
    void insert(uint32_t i, Result *r)
    {
        if (count_ == capacity_) {
            uint32_t capacity = capacity_ * 2;
            auto **grown = static_cast<Result **>(std::malloc(capacity * sizeof(Result *)));
            if (!grown)
                throw std::bad_alloc();
            std::memcpy(grown, items(), count_ * sizeof(Result *));
            if (heap_)
                std::free(heap_);
            heap_ = grown;
            capacity_ = capacity;
        }
        Result **at = items();
        std::memmove(at + i + 1, at + i, (count_ - i) * sizeof(Result *));
        at[i] = r;
        count_++;
    }
    void push_back(Result *r) { insert(count_, r); }
    void erase(uint32_t i)
    {
        Result **at = items();
        std::memmove(at + i, at + i + 1, (count_ - i - 1) * sizeof(Result *));
        count_--;
    }

private:
    static constexpr uint32_t kInline = 2;
    Result **items() { return heap_ ? heap_ : inline_; }
    Result *const *items() const { return heap_ ? heap_ : inline_; }
    uint32_t count_ = 0;
    uint32_t capacity_ = kInline;
    Result **heap_ = nullptr;
    Result *inline_[kInline] = {};
};

struct PosEntry {
    uint64_t start;
    uintptr_t ref;
};

inline bool IsGroup(uintptr_t ref) { return (ref & 1u) != 0; }
inline Group *AsGroup(uintptr_t ref) { return reinterpret_cast<Group *>(ref & ~uintptr_t(1)); }
inline uintptr_t TagGroup(Group *group) { return reinterpret_cast<uintptr_t>(group) | 1u; }

} // namespace

// Reference counts are atomic, like every shared handle's: results go from
// the mapping thread to the window layer's.
struct _Result {
    std::atomic<int32_t> references;
    uint8_t type;
    bool addSizeToEnclosing : 1;
    bool pending : 1; // waiting in the index's out-of-order list
    bool inOrder : 1; // part of the order of addition
    bool hasUserData : 1;
    bool hasExtra : 1;   // gap, padding or name in the Results' side table
    bool childArray : 1; // children points to an array, else to the only child
    // The value is a number held packed (packedBits and the three fields
    // below) until someone asks for its Value; readers on other threads see
    // the change through this flag.
    std::atomic<bool> packed;
    uint8_t packedType;
    int32_t level;
    int32_t indexUnderParent;
    int32_t iteration;
    uint32_t childCount;
    uint16_t viewIndex; // 1-based into the Results' views, 0 for none
    uint8_t packedBitLength;
    uint8_t packedByteOrder;
    uint32_t seq; // place in the order of addition
    uint64_t start;
    int64_t length;
    Results *owner;
    Result *parent;
    Result *previousOfObject; // the result of the same object added before
    void *children;
    void *object;
    union {
        Value *value;
        uint64_t packedBits;
    };
};

namespace {

enum class PinnedKind : uint8_t { Structure, Element, Mask };
constexpr size_t kPinCacheSize = 64;

struct ResultExtra {
    int64_t gap = 0;     // bits no result covers, counted into the parent before this one
    int64_t padding = 0; // bits of a structure behind its last child
    HSTRING name = nullptr;
};

} // namespace

struct _Results {
    std::atomic<int32_t> references{1};
    int32_t walkThreshold = 100;
    ByteArray *byteArray = nullptr;
    Result *root = nullptr;
    bool tearingDown = false;

    blockmemory::MappedArray<Result *> order; // order of addition; a result's seq is its place
    std::vector<Result *> stack;              // open structures
    int64_t walkPosition = -1;                // seq of the result the last walk visited

    // Start-bit index: sorted, distinct starts; results that arrive behind the
    // end wait in pending and are merged in before the next index query.
    blockmemory::MappedArray<PosEntry> sorted;
    // every 64th start of sorted, so a look-up touches a small top array and
    // one block instead of probing all over a large index
    std::vector<uint64_t> samples;
    bool samplesValid = false;
    std::vector<Result *> pending;
    size_t removedEntries = 0;

    // What few results carry beyond the common fields.
    std::unordered_map<const Result *, ResultExtra> extras;
    // The byte views results were read through, each held once.
    std::vector<ByteView *> views;

    // Newest result per structure, element and mask.
    std::unordered_map<const void *, Result *> newestOfObject;
    // UTF-8 name -> elements and masks of that name, rebuilt when a new object appears.
    std::unordered_map<std::string, std::vector<const void *>> objectsByName;
    bool namesStale = true;

    // Grammar objects held for the results, each once (PinObject), and the
    // objects most recently found among them.
    std::unordered_map<const void *, PinnedKind> pinned;
    const void *pinCache[kPinCacheSize] = {};

    // Makes the Values of packed numbers, which readers on several threads may ask for.
    std::mutex valueLock;

    // Client data of the few results that carry any (the results tree's items).
    std::unordered_map<const Result *, std::pair<void *, FNRESULTUSERDATARELEASE>> userData;

    // Group records, carved from blocks (blockmemory.h) and reused.
    blockmemory::BlockCarver<Group> groupBlocks;
    std::vector<Group *> freeGroups;

    // Records of destroyed results, reused for the next ones.
    std::vector<Result *> freeRecords;
    blockmemory::BlockCarver<Result> recordBlocks;

    ~_Results()
    {
        for (ByteView *view : views)
            if (ByteViewDestroy(view) != RC_SUCCESS)
                REPORT_DESTROY("ByteView", "ResultsDestroy");
    }
};

namespace {

RC ReleaseRecordContents(Result *r);

Result *AllocateRecord(Results *owner)
{
    if (!owner->freeRecords.empty()) {
        Result *r = owner->freeRecords.back();
        owner->freeRecords.pop_back();
        return r;
    }
    return static_cast<Result *>(owner->recordBlocks.Take());
}

const ResultExtra kNoExtra;

const ResultExtra &ExtraOf(const Result *r)
{
    if (!r->hasExtra)
        return kNoExtra;
    auto it = r->owner->extras.find(r);
    return it == r->owner->extras.end() ? kNoExtra : it->second;
}

// throws std::bad_alloc
ResultExtra &ExtraFor(Result *r)
{
    ResultExtra &extra = r->owner->extras[r];
    r->hasExtra = true;
    return extra;
}

inline int64_t Gap(const Result *r) { return r->hasExtra ? ExtraOf(r).gap : 0; }
inline int64_t Padding(const Result *r) { return r->hasExtra ? ExtraOf(r).padding : 0; }
inline int64_t TotalLength(const Result *r) { return r->length + Padding(r); }

void DropExtra(Result *r)
{
    if (!r->hasExtra)
        return;
    auto it = r->owner->extras.find(r);
    if (it != r->owner->extras.end()) {
        if (it->second.name && StringDestroy(it->second.name) != RC_SUCCESS)
            REPORT_DESTROY("QorString", "ResultDestroy");
        r->owner->extras.erase(it);
    }
    r->hasExtra = false;
}

inline Result *const *Children(const Result *r)
{
    return r->childArray ? static_cast<Result *const *>(r->children) : reinterpret_cast<Result *const *>(&r->children);
}

inline ByteView *ViewOf(const Result *r) { return r->viewIndex ? r->owner->views[r->viewIndex - 1] : nullptr; }

// Adds delta to a structure's length and to every enclosing structure the size
// travels up to.
void AddLengthUp(Result *s, int64_t delta)
{
    while (s) {
        s->length += delta;
        if (!s->addSizeToEnclosing)
            break;
        s = s->parent;
    }
}

// ---- start-bit index -------------------------------------------------------

// throws std::bad_alloc
Group *GroupNew(Results *rs)
{
    if (!rs->freeGroups.empty()) {
        Group *group = rs->freeGroups.back();
        rs->freeGroups.pop_back();
        return group;
    }
    void *room = rs->groupBlocks.Take();
    if (!room)
        throw std::bad_alloc();
    return new (room) Group;
}

void GroupFree(Results *rs, Group *group)
{
    group->clear();
    try {
        rs->freeGroups.push_back(group);
    } catch (const std::bad_alloc &) {
        // the group stays in its block and goes with the Results
    }
}

void EntryAdd(Results *rs, PosEntry &entry, Result *r)
{
    if (entry.ref == 0) {
        entry.ref = reinterpret_cast<uintptr_t>(r);
        rs->removedEntries--;
    } else if (IsGroup(entry.ref)) {
        AsGroup(entry.ref)->push_back(r);
    } else {
        Group *group = GroupNew(rs);
        group->push_back(reinterpret_cast<Result *>(entry.ref));
        group->push_back(r);
        entry.ref = TagGroup(group);
    }
}

void IndexInsert(Results *rs, Result *r)
{
    rs->samplesValid = false;
    r->references.fetch_add(1, std::memory_order_relaxed);
    r->pending = false;
    auto &sorted = rs->sorted;
    if (sorted.empty() || r->start > sorted.back().start) {
        sorted.push_back({r->start, reinterpret_cast<uintptr_t>(r)});
        return;
    }
    if (r->start == sorted.back().start) {
        EntryAdd(rs, sorted.back(), r);
        return;
    }
    auto it = std::lower_bound(sorted.begin(), sorted.end(), r->start,
                               [](const PosEntry &e, uint64_t s) { return e.start < s; });
    if (it != sorted.end() && it->start == r->start) {
        EntryAdd(rs, *it, r);
        return;
    }
    r->pending = true;
    rs->pending.push_back(r);
}

// Drops the index's hold on a result (without releasing the reference).
void IndexRemove(Results *rs, Result *r)
{
    rs->samplesValid = false;
    if (r->pending) {
        auto &pending = rs->pending;
        for (size_t i = pending.size(); i-- > 0;) {
            if (pending[i] == r) {
                pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
        r->pending = false;
        return;
    }
    auto &sorted = rs->sorted;
    PosEntry *entry = nullptr;
    if (!sorted.empty() && sorted.back().start == r->start) {
        entry = &sorted.back();
    } else {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), r->start,
                                   [](const PosEntry &e, uint64_t s) { return e.start < s; });
        if (it == sorted.end() || it->start != r->start)
            return;
        entry = &*it;
    }
    if (IsGroup(entry->ref)) {
        Group *group = AsGroup(entry->ref);
        for (uint32_t i = group->size(); i-- > 0;) {
            if ((*group)[i] == r) {
                group->erase(i);
                break;
            }
        }
        if (!group->empty())
            return;
        GroupFree(rs, group);
    } else if (entry->ref != reinterpret_cast<uintptr_t>(r)) {
        return;
    }
    entry->ref = 0;
    rs->removedEntries++;
    while (!sorted.empty() && sorted.back().ref == 0) {
        sorted.pop_back();
        rs->removedEntries--;
    }
}

// Brings the index into its sorted, compact form before it is queried.
void IndexNormalizeOrThrow(Results *rs)
{
    if (rs->pending.empty() && rs->removedEntries == 0)
        return;
    std::vector<Result *> pending;
    pending.swap(rs->pending);
    std::stable_sort(pending.begin(), pending.end(), [](const Result *a, const Result *b) {
        return a->start != b->start ? a->start < b->start : a->seq < b->seq;
    });
    blockmemory::MappedArray<PosEntry> merged;
    merged.reserve(rs->sorted.size() + pending.size());
    size_t p = 0;
    auto appendResult = [&merged, rs](Result *r) {
        r->pending = false;
        if (!merged.empty() && merged.back().start == r->start) {
            PosEntry &e = merged.back();
            if (IsGroup(e.ref)) {
                Group *group = AsGroup(e.ref);
                // members stay in the order they arrived
                uint32_t at = group->size();
                while (at > 0 && (*group)[at - 1]->seq > r->seq)
                    at--;
                group->insert(at, r);
            } else {
                Result *old = reinterpret_cast<Result *>(e.ref);
                Group *group = GroupNew(rs);
                group->push_back(old->seq < r->seq ? old : r);
                group->push_back(old->seq < r->seq ? r : old);
                e.ref = TagGroup(group);
            }
        } else {
            merged.push_back({r->start, reinterpret_cast<uintptr_t>(r)});
        }
    };
    for (const PosEntry &e : rs->sorted) {
        if (e.ref == 0)
            continue;
        while (p < pending.size() && pending[p]->start < e.start)
            appendResult(pending[p++]);
        if (!merged.empty() && merged.back().start == e.start) {
            // pending results of this start arrived before: fold the entry in
            if (IsGroup(e.ref)) {
                Group *group = AsGroup(e.ref);
                for (Result *r : *group)
                    appendResult(r);
                GroupFree(rs, group);
            } else {
                appendResult(reinterpret_cast<Result *>(e.ref));
            }
        } else {
            merged.push_back(e);
        }
        while (p < pending.size() && pending[p]->start == e.start)
            appendResult(pending[p++]);
    }
    while (p < pending.size())
        appendResult(pending[p++]);
    rs->sorted.swap(merged);
    rs->removedEntries = 0;
}

constexpr size_t kSampleStep = 64;

RC IndexNormalize(Results *rs)
{
    try {
        IndexNormalizeOrThrow(rs);
        if (!rs->samplesValid) {
            rs->samples.clear();
            for (size_t i = 0; i < rs->sorted.size(); i += kSampleStep)
                rs->samples.push_back(rs->sorted[i].start);
            rs->samplesValid = true;
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// The member a group stands for: the last element, else the last structure
// end, else the last member.
Result *ChosenMember(uintptr_t ref)
{
    if (!IsGroup(ref))
        return reinterpret_cast<Result *>(ref);
    const Group &m = *AsGroup(ref);
    for (uint32_t i = m.size(); i-- > 0;)
        if (m[i]->type == RESULT_STRUCTURE_ELEMENT_TYPE)
            return m[i];
    for (uint32_t i = m.size(); i-- > 0;)
        if (m[i]->type == RESULT_STRUCTURE_END_TYPE)
            return m[i];
    return m.empty() ? nullptr : m.back();
}

// A result holds a position when it lies after its start and before its last
// bit (the last bit itself is only ever matched as a start).
bool Contains(const Result *r, uint64_t position)
{
    int64_t total = TotalLength(r);
    if (total <= 1 || position <= r->start)
        return false;
    return position - r->start < static_cast<uint64_t>(total) - 1;
}

bool EntryContains(uintptr_t ref, uint64_t position)
{
    if (!IsGroup(ref))
        return Contains(reinterpret_cast<Result *>(ref), position);
    for (Result *r : *AsGroup(ref))
        if (Contains(r, position))
            return true;
    return false;
}

// ---- per-object index ------------------------------------------------------

const void *IndexedObject(const Result *r)
{
    switch (r->type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_ELEMENT_TYPE:
    case RESULT_MASK_TYPE:
        return r->object;
    default:
        return nullptr;
    }
}

void ObjectIndexAdd(Results *rs, Result *r)
{
    const void *object = IndexedObject(r);
    if (!object)
        return;
    auto it = rs->newestOfObject.find(object);
    if (it == rs->newestOfObject.end()) {
        rs->newestOfObject.emplace(object, r);
        r->previousOfObject = nullptr;
        rs->namesStale = true;
    } else {
        if (!it->second)
            rs->namesStale = true;
        r->previousOfObject = it->second;
        it->second = r;
    }
}

void ObjectIndexRemove(Results *rs, Result *r)
{
    const void *object = IndexedObject(r);
    if (!object)
        return;
    auto it = rs->newestOfObject.find(object);
    if (it != rs->newestOfObject.end() && it->second == r)
        it->second = r->previousOfObject;
}

// ---- references held by a result --------------------------------------------

// The grammar objects results point to are held once per Results, not once
// per result: the references (and the locks that guard them) would otherwise
// come and go millions of times in a large mapping.  They go with the Results.
RC PinObject(Results *rs, RESULT_TYPE type, void *object)
{
    size_t slot = (reinterpret_cast<uintptr_t>(object) >> 4) % kPinCacheSize;
    if (rs->pinCache[slot] == object)
        return RC_SUCCESS;
    PinnedKind kind;
    switch (type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_END_TYPE:
        kind = PinnedKind::Structure;
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        kind = PinnedKind::Element;
        break;
    case RESULT_MASK_TYPE:
        kind = PinnedKind::Mask;
        break;
    default:
        return RC_SUCCESS;
    }
    try {
        auto found = rs->pinned.find(object);
        if (found == rs->pinned.end()) {
            rs->pinned.reserve(rs->pinned.size() + 1); // so that the insert below cannot fail
            RC rc = RC_SUCCESS;
            switch (kind) {
            case PinnedKind::Structure: {
                HSTRUCTURE taken = nullptr;
                rc = StructureCreateReference(&taken, static_cast<HSTRUCTURE>(object));
                break;
            }
            case PinnedKind::Element: {
                StructureElement *taken = nullptr;
                rc = StructureElementCreateReference(&taken, static_cast<StructureElement *>(object));
                break;
            }
            case PinnedKind::Mask: {
                Mask *taken = nullptr;
                rc = MaskCreateReference(&taken, static_cast<Mask *>(object));
                break;
            }
            }
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            rs->pinned.emplace(object, kind);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rs->pinCache[slot] = object;
    return RC_SUCCESS;
}

void UnpinAll(Results *rs)
{
    for (const auto &entry : rs->pinned) {
        void *object = const_cast<void *>(entry.first);
        switch (entry.second) {
        case PinnedKind::Structure:
            if (StructureDestroy(static_cast<HSTRUCTURE>(object)) != RC_SUCCESS)
                REPORT_DESTROY("Structure", "ResultsDestroy");
            break;
        case PinnedKind::Element:
            if (StructureElementDestroy(static_cast<StructureElement *>(object)) != RC_SUCCESS)
                REPORT_DESTROY("StructureElement", "ResultsDestroy");
            break;
        case PinnedKind::Mask:
            if (MaskDestroy(static_cast<Mask *>(object)) != RC_SUCCESS)
                REPORT_DESTROY("Mask", "ResultsDestroy");
            break;
        }
    }
    rs->pinned.clear();
}

RC TakeObjectReference(Result *r, RESULT_TYPE type, void *object)
{
    if (!object)
        return RC_SUCCESS;
    RC rc = PinObject(r->owner, type, object);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    r->object = object;
    return RC_SUCCESS;
}

// The object itself stays pinned by the Results.
void ReleaseObject(Result *r) { r->object = nullptr; }

RC TakeValueReference(Result *r, Value *value)
{
    if (!value)
        return RC_SUCCESS;
    Value *v = nullptr;
    RC rc = ValueCreateReference(&v, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    r->value = value;
    return RC_SUCCESS;
}

void ReleaseValue(Result *r)
{
    if (r->packed.load(std::memory_order_relaxed))
        r->packed.store(false, std::memory_order_relaxed);
    else if (r->value && ValueDestroy(r->value) != RC_SUCCESS)
        REPORT_DESTROY("Value", "ResultDestroy");
    r->value = nullptr;
}

// Holds a plain number packed in the record instead of a reference to its
// Value: most values of a large mapping are numbers that nobody asks for.
bool TakePackedValue(Result *r, Value *value)
{
    VALUE_PACKED_NUMBER number;
    if (!ValuePackNumber(value, &number))
        return false;
    r->packedBits = number.bits;
    r->packedType = number.type;
    r->packedBitLength = number.bitLength;
    r->packedByteOrder = number.byteOrder;
    r->packed.store(true, std::memory_order_relaxed);
    return true;
}

VALUE_PACKED_NUMBER PackedOf(const Result *r)
{
    VALUE_PACKED_NUMBER number;
    number.bits = r->packedBits;
    number.type = r->packedType;
    number.bitLength = r->packedBitLength;
    number.byteOrder = r->packedByteOrder;
    return number;
}

// The result's own Value (null for none), made from a packed number on first
// request.
RC ValueOf(Result *r, Value **out)
{
    *out = nullptr;
    if (!r->packed.load(std::memory_order_acquire)) {
        *out = r->value;
        return RC_SUCCESS;
    }
    std::lock_guard<std::mutex> hold(r->owner->valueLock);
    if (r->packed.load(std::memory_order_relaxed)) {
        Value *made = nullptr;
        VALUE_PACKED_NUMBER number = PackedOf(r);
        RC rc = ValueCreate(&made);
        if (rc == RC_SUCCESS)
            rc = ValueSetPackedNumber(made, &number);
        if (rc != RC_SUCCESS) {
            if (made)
                ValueDestroy(made);
            return FAIL(rc);
        }
        r->value = made;
        r->packed.store(false, std::memory_order_release);
    }
    *out = r->value;
    return RC_SUCCESS;
}

// ---- inserting ---------------------------------------------------------------

// Most structures of a large mapping hold a single child: it lives in the
// children field itself.  An array, once made, grows in powers of two from 4,
// so its capacity follows from the count: never less than what was allocated.
RC ChildAppend(Result *parent, Result *child)
{
    uint32_t count = parent->childCount;
    if (!parent->childArray) {
        if (count == 0) {
            parent->children = child;
            parent->childCount = 1;
            return RC_SUCCESS;
        }
        auto **array = static_cast<Result **>(MemAlloc(4 * sizeof(Result *)));
        if (!array)
            return FAIL(RC_OUT_OF_MEMORY);
        array[0] = static_cast<Result *>(parent->children);
        parent->children = array;
        parent->childArray = true;
    } else if (count >= 4 && (count & (count - 1)) == 0) {
        if (count > UINT32_MAX / 2)
            return FAIL(RC_OUT_OF_MEMORY);
        void *grown = MemRealloc(parent->children, size_t(count) * 2 * sizeof(Result *));
        if (!grown)
            return FAIL(RC_OUT_OF_MEMORY);
        parent->children = grown;
    }
    static_cast<Result **>(parent->children)[parent->childCount++] = child;
    return RC_SUCCESS;
}

void ChildRemove(Result *parent, Result *child)
{
    if (!parent->childArray) {
        if (parent->childCount == 1 && parent->children == child) {
            parent->children = nullptr;
            parent->childCount = 0;
        }
        return;
    }
    auto **children = static_cast<Result **>(parent->children);
    uint32_t i = parent->childCount;
    // children go away newest first, so look from the end
    while (i-- > 0) {
        if (children[i] == child) {
            std::memmove(children + i, children + i + 1, (parent->childCount - i - 1) * sizeof(Result *));
            parent->childCount--;
            return;
        }
    }
}

void FreeChildren(Result *r)
{
    if (r->childArray)
        MemFree(r->children);
    r->children = nullptr;
    r->childArray = false;
}

// The common step of every building operation.
RC InsertResult(Results *rs, RESULT_TYPE type, ByteView *view, uint64_t start, int64_t length, Result *parent,
                Result **out)
{
    Result *r = nullptr;
    RC rc = ResultCreate(&r, rs, type, view);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    r->length = length;
    if (!parent && !rs->stack.empty())
        parent = rs->stack.back();
    if (parent) {
        r->level = parent->level + 1;
        if (type == RESULT_STRUCTURE_ELEMENT_TYPE)
            start = parent->start + static_cast<uint64_t>(parent->length);
        r->indexUnderParent = static_cast<int32_t>(parent->childCount);
        rc = ChildAppend(parent, r);
        if (rc != RC_SUCCESS) {
            ResultDestroy(r);
            return FAIL(rc);
        }
        r->parent = parent;
    }
    r->start = start;
    if (rs->order.size() >= kNoSeq) {
        ResultDestroy(r);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    r->seq = static_cast<uint32_t>(rs->order.size());
    try {
        rs->order.push_back(r);
        r->inOrder = true;
        IndexInsert(rs, r);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *out = r;
    return RC_SUCCESS;
}

void RecountAfterRemoval(Result *r)
{
    Result *parent = r->parent;
    if (!parent)
        return;
    switch (r->type) {
    case RESULT_STRUCTURE_START_TYPE:
        if (int64_t gap = Gap(r))
            AddLengthUp(parent, -gap);
        break;
    case RESULT_STRUCTURE_END_TYPE:
        if (parent->hasExtra) {
            auto it = parent->owner->extras.find(parent);
            if (it != parent->owner->extras.end())
                it->second.padding = 0;
        }
        if (parent->addSizeToEnclosing && parent->parent)
            AddLengthUp(parent->parent, -r->length);
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        AddLengthUp(parent, -(r->length + Gap(r)));
        break;
    default:
        break;
    }
}

void FreeRecord(Result *r)
{
    Results *owner = r->owner;
    // the blocks themselves go with the Results
    FreeChildren(r);
    if (owner->tearingDown)
        return;
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
    try {
        owner->freeRecords.push_back(r);
    } catch (const std::bad_alloc &) {
        // the record stays in its slab and is freed with the Results
    }
}

RC ReleaseRecordContents(Result *r)
{
    if (r->hasUserData) {
        auto it = r->owner->userData.find(r);
        if (it != r->owner->userData.end()) {
            if (it->second.second) {
                RC rc = it->second.second(it->second.first);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
            }
            r->owner->userData.erase(it);
        }
        r->hasUserData = false;
    }
    r->viewIndex = 0;
    Results *owner = r->owner;
    if (r->parent && !owner->tearingDown)
        ChildRemove(r->parent, r);
    for (uint32_t i = r->childCount; i-- > 0;) {
        Result *child = Children(r)[i];
        r->childCount = i;
        if (r->type != RESULT_MULTI)
            child->parent = nullptr; // the child no longer needs to leave us
        if (ResultDestroy(child) != RC_SUCCESS)
            REPORT_DESTROY("Result", "ResultDestroy");
    }
    if (!owner->tearingDown && r->type != RESULT_MULTI)
        RecountAfterRemoval(r);
    DropExtra(r);
    ReleaseObject(r);
    ReleaseValue(r);
    return RC_SUCCESS;
}

} // namespace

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
    for (PosEntry &e : results->sorted) {
        if (e.ref == 0)
            continue;
        if (IsGroup(e.ref)) {
            Group *group = AsGroup(e.ref);
            for (Result *r : *group)
                ResultDestroy(r);
            group->clear();
        } else {
            ResultDestroy(reinterpret_cast<Result *>(e.ref));
        }
    }
    for (Result *r : results->pending)
        ResultDestroy(r);
    results->sorted.clear();
    results->pending.clear();
    if (results->root && ResultDestroy(results->root) != RC_SUCCESS)
        REPORT_DESTROY("Result", "ResultsDestroy");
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

RC ResultCreate(HPARSINGRESULT *result, HPARSINGRESULTS owner, RESULT_TYPE type, ByteView *view)
{
    if (!result || !owner)
        return FAIL(RC_INVALID_PARAMETER);
    Result *r = AllocateRecord(owner);
    if (!r)
        return FAIL(RC_OUT_OF_MEMORY);
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
    r->references.store(1, std::memory_order_relaxed);
    r->type = static_cast<uint8_t>(type);
    r->owner = owner;
    r->seq = kNoSeq;
    if (view) {
        // Views of one array read the same bytes: the Results hold one view
        // per array, so the views of nested mappings (one per grammar
        // reference, each with its read-ahead) do not outlive their mappers.
        auto &views = owner->views;
        size_t i = views.size();
        if (i == 0 || views[i - 1] != view) {
            ByteArray *array = nullptr;
            ByteViewQueryByteArray(view, &array);
            while (i > 0 && views[i - 1] != view) {
                ByteArray *held = nullptr;
                ByteViewQueryByteArray(views[i - 1], &held);
                if (held == array)
                    break;
                i--;
            }
        }
        if (i == 0) {
            ByteView *taken = nullptr;
            RC rc = views.size() < UINT16_MAX ? ByteViewCreateReference(&taken, view) : RC_OUT_OF_MEMORY;
            if (rc == RC_SUCCESS) {
                try {
                    views.push_back(taken);
                } catch (const std::bad_alloc &) {
                    ByteViewDestroy(taken);
                    rc = RC_OUT_OF_MEMORY;
                }
            }
            if (rc != RC_SUCCESS) {
                FreeRecord(r);
                return FAIL(rc);
            }
            i = views.size();
        }
        r->viewIndex = static_cast<uint16_t>(i);
    }
    *result = r;
    return RC_SUCCESS;
}

RC ResultCreateReference(HPARSINGRESULT *slot, HPARSINGRESULT result)
{
    if (!slot || !result)
        return FAIL(RC_INVALID_PARAMETER);
    result->references.fetch_add(1, std::memory_order_relaxed);
    *slot = result;
    return RC_SUCCESS;
}

RC ResultDestroy(HPARSINGRESULT result)
{
    if (!result)
        return FAIL(RC_INVALID_PARAMETER);
    if (result->references.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return RC_SUCCESS;
    RC rc = ReleaseRecordContents(result);
    if (rc != RC_SUCCESS) {
        result->references.store(1, std::memory_order_relaxed);
        return rc;
    }
    FreeRecord(result);
    return RC_SUCCESS;
}

RC ResultSetUserData(HPARSINGRESULT result, void *userData, FNRESULTUSERDATARELEASE release)
{
    if (!result)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        result->owner->userData[result] = {userData, release};
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    result->hasUserData = true;
    return RC_SUCCESS;
}

RC ResultQueryUserData(HPARSINGRESULT result, void **userData)
{
    if (!result || !userData)
        return FAIL(RC_INVALID_PARAMETER);
    *userData = nullptr;
    if (result->hasUserData) {
        auto it = result->owner->userData.find(result);
        if (it != result->owner->userData.end())
            *userData = it->second.first;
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
    // A script that passes no position gets the end of the open structure, as
    // every element does.
    if (addSizeToEnclosing && startBits == 0 && top)
        startBits = top->start + static_cast<uint64_t>(top->length);
    Result *r = nullptr;
    RC rc = InsertResult(results, RESULT_STRUCTURE_START_TYPE, view, startBits, 0, nullptr, &r);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    r->iteration = iteration;
    r->addSizeToEnclosing = addSizeToEnclosing;
    rc = TakeObjectReference(r, RESULT_STRUCTURE_START_TYPE, structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A structure that adds its size upward and starts behind the end of the
    // open structure counts the bits in between, so later siblings keep their
    // true positions.
    int64_t gap = 0;
    if (addSizeToEnclosing && top) {
        uint64_t end = top->start + static_cast<uint64_t>(top->length);
        if (startBits > end)
            gap = static_cast<int64_t>(startBits - end);
    }
    if (name || gap) {
        try {
            ResultExtra &extra = ExtraFor(r);
            if (name) {
                HSTRING taken = nullptr;
                rc = StringCreateReference(&taken, name);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                extra.name = name;
            }
            extra.gap = gap;
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        if (gap)
            AddLengthUp(top, gap);
    }
    ObjectIndexAdd(results, r);
    try {
        results->stack.push_back(r);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    if (result)
        *result = r;
    return RC_SUCCESS;
}

static RC AddElement(HPARSINGRESULTS results, ByteView *view, StructureElement *element, const uint64_t *startBits,
                     int64_t lengthBits, int32_t iteration, Value *value, HPARSINGRESULT *result, bool mayPack = false)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->stack.empty())
        return FAIL(RC_WRONG_CONTEXT);
    Result *top = results->stack.back();
    int64_t gap = 0;
    if (startBits) {
        uint64_t end = top->start + static_cast<uint64_t>(top->length);
        if (*startBits > end) {
            gap = static_cast<int64_t>(*startBits - end);
            AddLengthUp(top, gap);
        }
    }
    Result *r = nullptr;
    RC rc = InsertResult(results, RESULT_STRUCTURE_ELEMENT_TYPE, view, 0, lengthBits, top, &r);
    if (rc != RC_SUCCESS) {
        if (gap)
            AddLengthUp(top, -gap);
        return FAIL(rc);
    }
    if (gap) {
        try {
            ExtraFor(r).gap = gap;
        } catch (const std::bad_alloc &) {
            AddLengthUp(top, -gap);
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    r->iteration = iteration;
    AddLengthUp(top, lengthBits);
    rc = TakeObjectReference(r, RESULT_STRUCTURE_ELEMENT_TYPE, element);
    if (rc == RC_SUCCESS && !(mayPack && value && TakePackedValue(r, value)))
        rc = TakeValueReference(r, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    ObjectIndexAdd(results, r);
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
    if (results->order.empty())
        return FAIL(RC_INVALID_CONTEXT);
    size_t i = results->order.size() - 1;
    while (i > 0 && results->order[i]->type == RESULT_MASK_TYPE)
        i--;
    Result *element = results->order[i];
    if (element->type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return FAIL(RC_INVALID_CONTEXT);
    Result *r = nullptr;
    RC rc = InsertResult(results, RESULT_MASK_TYPE, view, element->start, element->length, element, &r);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = TakeObjectReference(r, RESULT_MASK_TYPE, mask);
    if (rc == RC_SUCCESS)
        rc = TakeValueReference(r, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    ObjectIndexAdd(results, r);
    return RC_SUCCESS;
}

RC ResultsAddStructureEnd(HPARSINGRESULTS results, ByteView *view, uint64_t endBits, HPARSINGRESULT *result)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->stack.empty())
        return FAIL(RC_WRONG_CONTEXT);
    Result *s = results->stack.back();
    uint64_t end = s->start + static_cast<uint64_t>(s->length);
    Result *r = nullptr;
    if (endBits > end) {
        int64_t gap = static_cast<int64_t>(endBits - end);
        RC rc = InsertResult(results, RESULT_STRUCTURE_END_TYPE, view, end, gap, s, &r);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        rc = TakeObjectReference(r, RESULT_STRUCTURE_END_TYPE, s->object);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        try {
            ExtraFor(s).padding = gap;
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        if (s->addSizeToEnclosing && s->parent)
            AddLengthUp(s->parent, gap);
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
    if (result && (!result->inOrder || result->owner != results))
        return FAIL(RC_INVALID_PARAMETER);
    // The open structures become the removed result's ancestors (only the root
    // without a result): new results go where the removed ones were.
    try {
        results->stack.clear();
        if (result) {
            for (Result *a = result->parent; a; a = a->parent)
                if (a->type == RESULT_STRUCTURE_START_TYPE)
                    results->stack.push_back(a);
            std::reverse(results->stack.begin(), results->stack.end());
        } else if (results->root) {
            results->stack.push_back(results->root);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    while (!results->order.empty()) {
        Result *last = results->order.back();
        // without a result everything but the root goes
        if (last == results->root && result != results->root)
            break;
        IndexRemove(results, last);
        ObjectIndexRemove(results, last);
        results->order.pop_back();
        last->inOrder = false;
        if (last == results->root) {
            results->root = nullptr;
            results->stack.clear();
        }
        // one reference for the index, one for the tree
        last->references.fetch_sub(1, std::memory_order_relaxed);
        RC rc = ResultDestroy(last);
        if (rc != RC_SUCCESS)
            REPORT_DESTROY("Result", "ResultsCut");
        if (last == result)
            break;
    }
    // a walk must not continue from a removed result
    if (results->walkPosition >= static_cast<int64_t>(results->order.size()))
        results->walkPosition = static_cast<int64_t>(results->order.size()) - 1;
    return RC_SUCCESS;
}

RC ResultsCutAfter(HPARSINGRESULTS results, HPARSINGRESULT result)
{
    if (!results || !result || !result->inOrder || result->owner != results)
        return FAIL(RC_INVALID_PARAMETER);
    if (result->seq + 1 >= results->order.size())
        return RC_SUCCESS;
    return ResultsCut(results, results->order[result->seq + 1]);
}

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
        if (!results->order.empty())
            answer = results->order.back();
    } else if (result->inOrder && result->owner == results && result->seq > 0) {
        answer = results->order[result->seq - 1];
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
    *last = results->order.empty() ? nullptr : results->order.back();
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

static Result *NewestOf(Results *rs, const void *object)
{
    auto it = rs->newestOfObject.find(object);
    return it == rs->newestOfObject.end() ? nullptr : it->second;
}

RC ResultsQueryLastResultOfElement(HPARSINGRESULTS results, StructureElement *element, HPARSINGRESULT *result)
{
    if (!results || !result)
        return FAIL(RC_INVALID_PARAMETER);
    Result *best = nullptr;
    if (element) {
        best = NewestOf(results, element);
        if (best && best->type != RESULT_STRUCTURE_ELEMENT_TYPE)
            best = nullptr;
        // structure starts stand for their structure's own structure element
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = nullptr;
            StructureElement *own = nullptr;
            if (StructureElementStructureQueryStructure(element, &structure) == RC_SUCCESS && structure &&
                StructureQueryStructureElement(structure, &own) == RC_SUCCESS && own == element) {
                Result *s = NewestOf(results, structure);
                if (s && s->type == RESULT_STRUCTURE_START_TYPE && (!best || s->seq > best->seq))
                    best = s;
            }
        }
    }
    *result = best;
    return RC_SUCCESS;
}

static bool ObjectName(const void *object, RESULT_TYPE type, std::string *name)
{
    HSTRING text = nullptr;
    RC rc = type == RESULT_MASK_TYPE
                ? MaskQueryName(const_cast<Mask *>(static_cast<const Mask *>(object)), &text)
                : StructureElementQueryName(
                      const_cast<StructureElement *>(static_cast<const StructureElement *>(object)), &text);
    if (rc != RC_SUCCESS || !text)
        return false;
    const char *utf8 = nullptr;
    if (StringQueryUTF8String(text, &utf8) != RC_SUCCESS || !utf8)
        return false;
    name->assign(utf8);
    return true;
}

RC ResultsQueryNewestResultByName(HPARSINGRESULTS results, const char *utf8Name, bool includeMasks,
                                  HPARSINGRESULT *result)
{
    if (!results || !utf8Name || !result)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->namesStale) {
        results->objectsByName.clear();
        for (auto &entry : results->newestOfObject) {
            Result *r = entry.second;
            // find the type through any live result of the object
            if (!r)
                continue;
            if (r->type != RESULT_STRUCTURE_ELEMENT_TYPE && r->type != RESULT_MASK_TYPE)
                continue;
            std::string name;
            if (ObjectName(entry.first, static_cast<RESULT_TYPE>(r->type), &name))
                results->objectsByName[name].push_back(entry.first);
        }
        results->namesStale = false;
    }
    Result *best = nullptr;
    auto it = results->objectsByName.find(utf8Name);
    if (it != results->objectsByName.end()) {
        for (const void *object : it->second) {
            Result *r = NewestOf(results, object);
            if (!r || (r->type == RESULT_MASK_TYPE && !includeMasks))
                continue;
            if (!best || r->seq > best->seq)
                best = r;
        }
    }
    *result = best;
    return RC_SUCCESS;
}

RC ResultsQueryResultCount(HPARSINGRESULTS results, int64_t *count)
{
    if (!results || !count)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    *count = static_cast<int64_t>(results->sorted.size());
    return RC_SUCCESS;
}

RC ResultsQueryResultByIndex(HPARSINGRESULTS results, int64_t index, HPARSINGRESULT *result)
{
    if (!results || !result)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    if (index < 0 || static_cast<uint64_t>(index) >= results->sorted.size())
        return FAIL(RC_OUT_OF_RANGE);
    *result = ChosenMember(results->sorted[static_cast<size_t>(index)].ref);
    return RC_SUCCESS;
}

RC ResultsQueryResultAtPosition(HPARSINGRESULTS results, uint64_t positionBits, HPARSINGRESULT *result, int64_t *index,
                                bool *found)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    const auto &sorted = results->sorted;
    size_t block =
        std::upper_bound(results->samples.begin(), results->samples.end(), positionBits) - results->samples.begin();
    size_t from = block > 0 ? (block - 1) * kSampleStep : 0;
    size_t to = std::min(sorted.size(), block * kSampleStep);
    auto it = std::lower_bound(sorted.begin() + from, sorted.begin() + to, positionBits,
                               [](const PosEntry &e, uint64_t s) { return e.start < s; });
    int64_t i = it - sorted.begin();
    bool hit = false;
    Result *answer = nullptr;
    if (it != sorted.end() && it->start == positionBits) {
        hit = true;
        answer = ChosenMember(it->ref);
    } else if (i == 0) {
        hit = false;
    } else {
        i--;
        if (EntryContains(sorted[static_cast<size_t>(i)].ref, positionBits)) {
            hit = true;
            answer = ChosenMember(sorted[static_cast<size_t>(i)].ref);
        }
    }
    if (index)
        *index = i;
    if (found)
        *found = hit;
    if (hit && result)
        *result = answer;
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
        for (Result *r = found; r && r != results->root; r = r->parent) {
            chain.push_back(r);
            places.push_back(r->indexUnderParent);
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
        if (!r->inOrder || r->seq + 1 >= results->order.size())
            return nullptr;
        return results->order[r->seq + 1];
    };
    try {
        while (current && current->start / 8 <= last) {
            if (current->type == RESULT_STRUCTURE_ELEMENT_TYPE) {
                if (current->object)
                    found.push_back(static_cast<StructureElement *>(current->object));
                current = nextInOrder(current);
            } else if (current->type == RESULT_STRUCTURE_START_TYPE) {
                if (current->object) {
                    StructureElement *own = nullptr;
                    rc = StructureQueryStructureElement(static_cast<HSTRUCTURE>(current->object), &own);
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
    uint32_t children = results->root->childCount;
    if (children == 0 || (!final && children < static_cast<uint32_t>(results->walkThreshold)))
        return RC_SUCCESS;
    RC rc = RC_SUCCESS;
    for (;;) {
        int64_t next = results->walkPosition + 1;
        if (next >= static_cast<int64_t>(results->order.size()))
            break;
        rc = callback(results->order[static_cast<size_t>(next)], context);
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
    *level = result->level;
    return RC_SUCCESS;
}

RC ResultQueryIteration(HPARSINGRESULT result, int32_t *iteration, bool *standsAlone)
{
    if (!result || !iteration)
        return FAIL(RC_INVALID_PARAMETER);
    *iteration = result->iteration;
    if (standsAlone) {
        bool alone = result->iteration <= 0;
        if (alone && result->inOrder) {
            Results *rs = result->owner;
            if (result->seq + 1 < rs->order.size()) {
                Result *next = rs->order[result->seq + 1];
                if (next->iteration != 0 && next->level == result->level)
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
    *start = result->parent ? static_cast<int64_t>(result->start - result->parent->start)
                            : static_cast<int64_t>(result->start);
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
    if (HSTRING own = ExtraOf(result).name) {
        *name = own;
        return RC_SUCCESS;
    }
    *name = nullptr;
    if (!result->object)
        return RC_SUCCESS;
    RC rc = RC_SUCCESS;
    switch (result->type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_END_TYPE:
        rc = StructureQueryName(static_cast<HSTRUCTURE>(result->object), name);
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        rc = StructureElementQueryName(static_cast<StructureElement *>(result->object), name);
        break;
    case RESULT_MASK_TYPE:
        rc = MaskQueryName(static_cast<Mask *>(result->object), name);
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
        *structure = static_cast<HSTRUCTURE>(result->object);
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
    *element = static_cast<StructureElement *>(result->object);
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
        *mask = static_cast<Mask *>(result->object);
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
        if (!current->object)
            return RC_SUCCESS;
        RC rc = StructureQueryValueExpression(static_cast<HSTRUCTURE>(current->object), &expression);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (!expression)
            return RC_SUCCESS;
        Result *match = nullptr;
        for (uint32_t i = 0; i < current->childCount && !match; i++) {
            HSTRING childName = nullptr;
            Result *child = Children(current)[i];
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

namespace {

// The value a peek unpacks into; one per thread, released with the thread.
struct PeekScratch {
    Value *value = nullptr;
    ~PeekScratch()
    {
        if (value)
            ValueDestroy(value);
    }
};

} // namespace

RC ResultPeekValue(HPARSINGRESULT result, Value **value)
{
    if (!result || !value)
        return FAIL(RC_INVALID_PARAMETER);
    *value = nullptr;
    if (result->type != RESULT_STRUCTURE_ELEMENT_TYPE && result->type != RESULT_MASK_TYPE)
        return RC_SUCCESS;
    if (!result->packed.load(std::memory_order_acquire)) {
        *value = result->value;
        return RC_SUCCESS;
    }
    VALUE_PACKED_NUMBER number;
    {
        std::lock_guard<std::mutex> hold(result->owner->valueLock);
        if (!result->packed.load(std::memory_order_relaxed)) {
            *value = result->value;
            return RC_SUCCESS;
        }
        number = PackedOf(result);
    }
    thread_local PeekScratch scratch;
    RC rc = scratch.value ? RC_SUCCESS : ValueCreate(&scratch.value);
    if (rc == RC_SUCCESS)
        rc = ValueSetPackedNumber(scratch.value, &number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *value = scratch.value;
    return RC_SUCCESS;
}

RC ResultQueryParent(HPARSINGRESULT result, HPARSINGRESULT *parent)
{
    if (!result || !parent)
        return FAIL(RC_INVALID_PARAMETER);
    *parent = result->parent;
    return RC_SUCCESS;
}

RC ResultQueryChildCount(HPARSINGRESULT result, int32_t *count)
{
    if (!result || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(result->childCount);
    return RC_SUCCESS;
}

RC ResultQueryChildByIndex(HPARSINGRESULT result, int32_t index, HPARSINGRESULT *child)
{
    if (!result || !child)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<uint32_t>(index) >= result->childCount)
        return FAIL(RC_INVALID_PARAMETER);
    *child = Children(result)[index];
    return RC_SUCCESS;
}

RC ResultQueryIndexInParent(HPARSINGRESULT result, int32_t *index)
{
    if (!result || !index)
        return FAIL(RC_INVALID_PARAMETER);
    *index = result->parent ? result->indexUnderParent : 0;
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
    if (result->type != RESULT_STRUCTURE_ELEMENT_TYPE || !result->object)
        return RC_SUCCESS;
    RC rc = StructureElementQueryEditable(static_cast<StructureElement *>(result->object), editable);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultSetValue(HPARSINGRESULT result, Value *value)
{
    if (!result || result->type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return FAIL(RC_INVALID_PARAMETER);
    Value *taken = nullptr;
    if (value) {
        RC rc = ValueCreateReference(&taken, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    ReleaseValue(result);
    result->value = taken;
    return RC_SUCCESS;
}

RC ResultQueryOwner(HPARSINGRESULT result, HPARSINGRESULTS *owner)
{
    if (!result || !owner)
        return FAIL(RC_INVALID_PARAMETER);
    *owner = result->owner;
    return RC_SUCCESS;
}

RC ResultsAddStructureElementAtNumber(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                      uint64_t startBits, int64_t lengthBits, int32_t iteration,
                                      const VALUE_PACKED_NUMBER *number)
{
    if (!number || number->bitLength > 64)
        return FAIL(RC_INVALID_PARAMETER);
    Result *r = nullptr;
    RC rc = AddElement(results, view, element, &startBits, lengthBits, iteration, nullptr, &r);
    if (rc != RC_SUCCESS)
        return rc;
    // the mapping thread has not handed the result to anyone yet
    r->packedBits = number->bits;
    r->packedType = number->type;
    r->packedBitLength = number->bitLength;
    r->packedByteOrder = number->byteOrder;
    r->packed.store(true, std::memory_order_release);
    return RC_SUCCESS;
}

RC ResultPeekValueWhileAdding(HPARSINGRESULT result, Value **value, VALUE_PACKED_NUMBER *number, bool *packed)
{
    if (!result || !value || !number || !packed)
        return FAIL(RC_INVALID_PARAMETER);
    *value = nullptr;
    *packed = false;
    if (result->type != RESULT_STRUCTURE_ELEMENT_TYPE && result->type != RESULT_MASK_TYPE)
        return RC_SUCCESS;
    // the adding thread is the only one at the results: nobody unpacks beside it
    if (result->packed.load(std::memory_order_relaxed)) {
        *number = PackedOf(result);
        *packed = true;
    } else {
        *value = result->value;
    }
    return RC_SUCCESS;
}
