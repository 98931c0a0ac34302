// Results: the tree, the order of addition and the start-bit index of one
// mapping run, plus the indexes that keep the mapper's look-ups off full scans.
//
// A result is a fixed record of 48 bytes in large blocks, at the place of its
// sequence number (its place in the order of addition): the order needs no
// array of its own, links between results are 32-bit sequence numbers and the
// Results a record belongs to is found from its block.  What few results
// carry beyond the common fields (a gap, padding, own name, client data,
// references held by callers) lives in side tables.
#include "results.h"
#include "resultsinternal.h"

#include "blockmemory.h"
#include "bytearray.h"
#include "element.h"
#include "elementstructure.h"
#include "mask.h"
#include "mem.h"
#include "qorstring.h"
#include "stringfactory.h"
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

// One entry of the start-bit index: one result, or the members of a group of
// results that start at the same bit (tagged with bit 0), or 0 when removed.
struct PosEntry {
    uint64_t start;
    uintptr_t ref;
};

struct MainWindow {
    uint64_t main;  // bit b: sequence number 64w+b belongs to the main run
    uint64_t first; // bit b: and its start differs from the result of the run before it
};

// What a look-up needs of a window with new starts, in one cache line: the
// window's bits, the distinct starts before it, its first new start and the
// starts of its 13th, 26th, 39th and 52nd (UINT64_MAX past its last), so that
// a look-up reads a few neighbouring records, not a search's worth spread
// over the window.
constexpr uint32_t kMarkStep = 13;
constexpr uint32_t kWindowMarks = 4;
struct alignas(64) WindowKey {
    uint64_t main;
    uint64_t first;
    uint32_t window;
    uint32_t startsBefore;
    uint64_t start;
    uint64_t marks[kWindowMarks];
};

// A distinct start of the main run near a guide's bit: at or before it, but
// at most a mark step of starts before it.
struct Guide {
    uint64_t start;
    uint32_t seq;
    // how far (in sequence numbers) the guesses between this guide and the
    // next one missed the run's starts the keys know
    uint32_t slack;
};
constexpr size_t kMostGuides = 32768;
// Guesses are tried where they were at most this far off (lengths that vary
// by a few bits from result to result stay within it at 32768 guides for 30
// million results); elsewhere the keys answer at once.
constexpr uint32_t kMostSlack = 16;

// The marks a key holds (the others are UINT64_MAX, which a start may be).
inline uint32_t MarksOf(const WindowKey &key)
{
    return std::min<uint32_t>(kWindowMarks, static_cast<uint32_t>(__builtin_popcountll(key.first) - 1) / kMarkStep);
}

inline bool IsGroup(uintptr_t ref) { return (ref & 1u) != 0; }
inline Group *AsGroup(uintptr_t ref) { return reinterpret_cast<Group *>(ref & ~uintptr_t(1)); }
inline uintptr_t TagGroup(Group *group) { return reinterpret_cast<uintptr_t>(group) | 1u; }

enum ResultFlag : uint8_t {
    kAddsSize = 1,    // a structure that adds its size to the enclosing one
    kInOrder = 2,     // in the order of addition (and in the tree)
    kUserData = 4,    // client data in the Results' side table
    kExtra = 8,       // gap, padding or name in the Results' side table
    kChildArray = 16, // a structure's children are listed, not a run of sequence numbers
    kLoose = 32,      // made by ResultCreate alone, outside the blocks
    kRetained = 64,   // cut from the order but still held by a caller
    kSideKids = 128,  // an element's or mask's children in the Results' side table
};

} // namespace

struct _Result {
    uint64_t start;
    union {
        Value *value;        // elements and masks
        uint64_t packedBits; // the same, while the value is a packed number
        // Structure starts: their children are the run of sequence numbers
        // from first, or (kChildArray) the list at first of the Results.
        struct {
            uint32_t first;
            uint32_t count;
        } kids;
    };
    // The length in bits is lengthHigh:lengthLow, 40 bits with sign (64 GiB);
    // a longer one (lengthHigh kLengthElsewhere) is kept by the Results.
    uint32_t lengthLow;
    uint32_t parent; // sequence number, kNoSeq for none
    uint32_t object; // 1-based into the Results' pinned objects, 0 for none
    int32_t iteration;
    uint8_t type;
    uint8_t flags;
    // The value is a number held packed (kPackedNumber: packedBits, the
    // value type and byte order in packedType, packedBitLength), the result's
    // own bytes (kBytesOfRange) or the text of a string (kTextOfRange:
    // packedBits says where, packedType the encoding) until someone asks for
    // its Value; readers on other threads see the change through this field.
    std::atomic<uint8_t> packed;
    uint8_t packedType;
    uint8_t packedBitLength;
    int8_t lengthHigh;
    uint16_t viewIndex; // 1-based into the Results' views, 0 for none
};

static_assert(sizeof(_Result) == 40, "a result record stays small: millions of them make a mapping");

namespace {

enum PackedForm : uint8_t { kNotPacked = 0, kPackedNumber = 1, kBytesOfRange = 2, kTextOfRange = 3 };

// Values read again from the bytes, which a write-back over them would change.
bool ReadsBytesAgain(uint8_t form) { return form == kBytesOfRange || form == kTextOfRange; }

// The encodings of strings held as their text's place; a result names one by
// its index.
struct TextEncoding {
    StringFactory *factory = nullptr; // one reference
    std::string name;
    STRING_CODEPAGE codepage = {};
    bool resolved = false;
};
constexpr size_t kMostTextEncodings = 256;

enum class PinnedKind : uint8_t { Structure, Element, Mask };
constexpr size_t kPinCacheSize = 64;

struct ResultExtra {
    int64_t gap = 0;     // bits no result covers, counted into the parent before this one
    int64_t padding = 0; // bits of a structure behind its last child
    HSTRING name = nullptr;
};

// A block of records starts with its header; blocks are aligned to their
// size, so a record finds its header (and the Results) from its address.
struct BlockHeader {
    Results *owner;
    uint32_t firstSeq;
};
constexpr size_t kBlockBytes = blockmemory::kHugePage;
constexpr size_t kRecordsAt = 64;
constexpr uint32_t kPerBlock = static_cast<uint32_t>((kBlockBytes - kRecordsAt) / sizeof(_Result));
static_assert(sizeof(BlockHeader) <= kRecordsAt, "the header fits before the first record");

// A result made on its own (ResultCreate) lives on the heap behind this.
struct alignas(16) LooseHeader {
    Results *owner;
};

} // namespace

struct _Results {
    std::atomic<int32_t> references{1};
    int32_t walkThreshold = 100;
    ByteArray *byteArray = nullptr;
    Result *root = nullptr;
    bool tearingDown = false;

    // The record blocks: block i holds the sequence numbers from i * kPerBlock.
    std::vector<char *> blocks;
    // Sequence numbers below slotEnd are records (in the order, retained or
    // free); the next result goes to nextSlot or the first free one after it.
    uint32_t nextSlot = 0;
    uint32_t slotEnd = 0;
    uint32_t lastSeq = kNoSeq;   // the newest result in the order
    std::vector<Result *> stack; // open structures
    int64_t walkPosition = -1;   // seq of the result the last walk visited

    // Start-bit index.  Results that arrive in start order (at or after the
    // start of the last such result) form the main run and need no entries:
    // two bits per result say which results belong to it and which of them
    // begin a new start, and a look-up searches the records themselves.
    blockmemory::MappedArray<MainWindow> windows; // window w covers sequence numbers 64w..64w+63
    uint32_t lastMainSeq = kNoSeq;
    // Built before queries: a key for every window with a new start; for
    // every stretch of 2^bucketShift bits the first key that starts in or
    // after it, so a look-up goes straight to its few keys; and the count of
    // distinct starts of the run.
    blockmemory::MappedArray<WindowKey> keys;
    std::vector<uint32_t> buckets;
    unsigned bucketShift = 0;
    uint64_t mainStarts = 0;
    bool indexStale = true;
    // Keys of the windows below this one are up to date; the distinct starts
    // before each key, apart, for searches by count.
    size_t keysFromWindow = 0;
    std::vector<uint32_t> keyRanks;
    // A look-up's first guess, kept small enough to stay in the cache:
    // guides sample the run every 2^guideShift bits, and a position's place
    // between two of them, in proportion, names the result to read first
    // (checked against its window's bits; the keys answer when it misses).
    // windowRanks[w] counts the distinct starts before window w.
    std::vector<Guide> guides;
    unsigned guideShift = 0;
    blockmemory::MappedArray<uint32_t> windowRanks;
    uint32_t lastFirstSeq = kNoSeq; // the run's last distinct start
    uint64_t lastFirstStart = 0;

    // The others: sorted, distinct starts; results that arrive behind the
    // end wait in pending and are merged in before the next index query.
    blockmemory::MappedArray<PosEntry> sorted;
    // every 64th start of sorted, so a look-up touches a small top array and
    // one block instead of probing all over a large index
    std::vector<uint64_t> samples;
    std::vector<Result *> pending;
    size_t removedEntries = 0;
    // Entries of sorted before each one whose start the main run has too:
    // the index counts each distinct start once.
    std::vector<uint32_t> sharedBefore;

    // Lengths that do not fit in a record (kLengthElsewhere), which readers
    // on other threads may look up while the mapping thread adds.
    std::mutex longLengthLock;
    std::unordered_map<const Result *, int64_t> longLengths;

    // What few results carry beyond the common fields.
    std::unordered_map<const Result *, ResultExtra> extras;
    // The byte views results were read through, each held once.
    std::vector<ByteView *> views;

    // Children listed for structures whose children are not one run of
    // sequence numbers (kChildArray), and children of elements and masks.
    std::vector<std::vector<uint32_t>> childLists;
    std::vector<uint32_t> freeChildLists;
    std::unordered_map<uint32_t, std::vector<uint32_t>> sideKids;

    // Newest result per structure, element and mask, by its pinned number
    // less one (null for none).
    std::vector<Result *> newestOfObject;
    // What each result entered in newestOfObject replaced there, in the
    // order of addition: results leave newest first, so the end of the log
    // says whom to restore.  Each entry is the distance back in sequence
    // numbers (0 for none) in one byte, or, from 255 on, in four bytes
    // followed by a 255.
    blockmemory::MappedArray<uint8_t> replacedLog;
    // UTF-8 name -> elements and masks of that name, rebuilt when a new object appears.
    std::unordered_map<std::string, std::vector<const void *>> objectsByName;
    bool namesStale = true;

    // Grammar objects held for the results, each once (PinObject), their
    // numbers in the records, and the objects most recently found among them.
    std::unordered_map<const void *, std::pair<PinnedKind, uint32_t>> pinned;
    std::vector<void *> pinnedObjects;
    const void *pinCache[kPinCacheSize] = {};
    uint32_t pinCacheIndex[kPinCacheSize] = {};

    // Makes the Values of packed numbers and bytes, which readers on several
    // threads may ask for.
    std::mutex valueLock;
    size_t bytesOfRange = 0; // results whose value is read again from their bytes
    // Whether a record ever held a Value of its own: a Results of packed
    // values only goes without a visit to each of its records.
    std::atomic<bool> valuesHeld{false};
    std::vector<std::unique_ptr<TextEncoding>> textEncodings;
    size_t lastTextEncoding = 0;

    // Client data of the few results that carry any (the results tree's items).
    std::unordered_map<const Result *, std::pair<void *, FNRESULTUSERDATARELEASE>> userData;

    // References callers hold on results (ResultCreateReference, and the one
    // ResultCreate hands out); the tree's own hold is its order.
    std::mutex heldLock;
    std::unordered_map<const Result *, int32_t> held;
    std::vector<Result *> loose; // results of ResultCreate, freed with the Results at the latest

    // Group records, carved from blocks (blockmemory.h) and reused.
    blockmemory::BlockCarver<Group> groupBlocks;
    std::vector<Group *> freeGroups;

    ~_Results()
    {
        for (ByteView *view : views)
            if (ByteViewDestroy(view) != RC_SUCCESS)
                REPORT_DESTROY("ByteView", "ResultsDestroy");
        for (size_t i = 0; i < blocks.size(); i++)
            (i == 0 ? blockmemory::GiveSmallPageBlock : blockmemory::GiveHugePageBlock)(blocks[i]);
        for (const std::unique_ptr<TextEncoding> &e : textEncodings)
            if (e->factory && StringFactoryDestroy(e->factory) != RC_SUCCESS)
                REPORT_DESTROY("StringFactory", "ResultsDestroy");
    }
};

namespace {

// ---- records -------------------------------------------------------------------

inline bool HasFlag(const Result *r, uint8_t flag) { return (r->flags & flag) != 0; }

inline Results *OwnerOf(const Result *r)
{
    if (HasFlag(r, kLoose))
        return reinterpret_cast<const LooseHeader *>(reinterpret_cast<const char *>(r) - sizeof(LooseHeader))->owner;
    auto base = reinterpret_cast<uintptr_t>(r) & ~(uintptr_t(kBlockBytes) - 1);
    return reinterpret_cast<const BlockHeader *>(base)->owner;
}

inline uint32_t SeqOf(const Result *r)
{
    if (HasFlag(r, kLoose))
        return kNoSeq;
    auto at = reinterpret_cast<uintptr_t>(r);
    auto base = at & ~(uintptr_t(kBlockBytes) - 1);
    return reinterpret_cast<const BlockHeader *>(base)->firstSeq +
           static_cast<uint32_t>((at - base - kRecordsAt) / sizeof(Result));
}

inline Result *At(const Results *rs, uint32_t seq)
{
    return reinterpret_cast<Result *>(rs->blocks[seq / kPerBlock] + kRecordsAt +
                                      size_t(seq % kPerBlock) * sizeof(Result));
}

inline Result *ParentOf(const Result *r) { return r->parent == kNoSeq ? nullptr : At(OwnerOf(r), r->parent); }

inline void *ObjectOf(const Result *r) { return r->object ? OwnerOf(r)->pinnedObjects[r->object - 1] : nullptr; }

inline bool InOrder(const Result *r) { return HasFlag(r, kInOrder); }

// The result of the order before or after seq (kNoSeq for none): results
// retained by callers after a cut leave holes, so step over those.
uint32_t PrevInOrder(const Results *rs, uint32_t seq)
{
    while (seq-- > 0)
        if (InOrder(At(rs, seq)))
            return seq;
    return kNoSeq;
}

uint32_t NextInOrder(const Results *rs, uint32_t seq)
{
    for (uint32_t s = seq + 1; s < rs->nextSlot; s++)
        if (InOrder(At(rs, s)))
            return s;
    return kNoSeq;
}

inline Result *LastResult(const Results *rs) { return rs->lastSeq == kNoSeq ? nullptr : At(rs, rs->lastSeq); }

void InitRecord(Result *r, RESULT_TYPE type)
{
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
    r->type = static_cast<uint8_t>(type);
    r->parent = kNoSeq;
}

// The slot for the next result of the order: nextSlot, past the records
// callers still hold.  throws std::bad_alloc
Result *TakeSlot(Results *rs)
{
    uint32_t seq = rs->nextSlot;
    while (seq < rs->slotEnd && HasFlag(At(rs, seq), kRetained))
        seq++;
    if (seq >= kNoSeq - 1)
        throw std::bad_alloc();
    if (seq / kPerBlock >= rs->blocks.size()) {
        rs->blocks.reserve(rs->blocks.size() + 1);
        // most Results are small: the first block costs only the pages used
        void *block = rs->blocks.empty() ? blockmemory::TakeSmallPageBlock() : blockmemory::TakeHugePageBlock();
        if (!block)
            throw std::bad_alloc();
        auto *header = static_cast<BlockHeader *>(block);
        header->owner = rs;
        header->firstSeq = static_cast<uint32_t>(rs->blocks.size()) * kPerBlock;
        rs->blocks.push_back(static_cast<char *>(block));
    }
    rs->nextSlot = seq + 1;
    if (rs->slotEnd < rs->nextSlot)
        rs->slotEnd = rs->nextSlot;
    return At(rs, seq);
}

// Frees the slot of a result that left the order; slots at the end go.
void DropLongLength(Result *r);

void FreeSlot(Results *rs, Result *r)
{
    DropLongLength(r);
    r->type = 0;
    r->flags = 0;
    while (rs->slotEnd > rs->nextSlot) {
        Result *last = At(rs, rs->slotEnd - 1);
        if (HasFlag(last, kRetained))
            break;
        rs->slotEnd--;
    }
}

RC ReleaseRecordContents(Result *r);

constexpr int8_t kLengthElsewhere = INT8_MIN;

int64_t LongLengthOf(const Result *r)
{
    Results *rs = OwnerOf(r);
    std::lock_guard<std::mutex> hold(rs->longLengthLock);
    auto it = rs->longLengths.find(r);
    return it == rs->longLengths.end() ? 0 : it->second;
}

inline int64_t LengthOf(const Result *r)
{
    if (__builtin_expect(r->lengthHigh == kLengthElsewhere, 0))
        return LongLengthOf(r);
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(r->lengthHigh)) << 32 | r->lengthLow);
}

// Stores a length the record holds itself; false for one it cannot.
inline bool StoreLength(Result *r, int64_t length)
{
    int64_t high = length >> 32;
    if (r->lengthHigh == kLengthElsewhere || high <= kLengthElsewhere || high > INT8_MAX)
        return false;
    r->lengthLow = static_cast<uint32_t>(length);
    r->lengthHigh = static_cast<int8_t>(high);
    return true;
}

// A length once kept by the Results stays there until the record goes, so
// that changing it never allocates.  throws std::bad_alloc when a length is
// new to the Results' table
__attribute__((noinline)) void SetLongLength(Result *r, int64_t length)
{
    Results *rs = OwnerOf(r);
    std::lock_guard<std::mutex> hold(rs->longLengthLock);
    rs->longLengths[r] = length;
    r->lengthHigh = kLengthElsewhere;
}

// throws std::bad_alloc, as SetLongLength
inline void SetLength(Result *r, int64_t length)
{
    if (!StoreLength(r, length))
        SetLongLength(r, length);
}

void DropLongLength(Result *r)
{
    if (r->lengthHigh != kLengthElsewhere)
        return;
    Results *rs = OwnerOf(r);
    std::lock_guard<std::mutex> hold(rs->longLengthLock);
    rs->longLengths.erase(r);
    r->lengthHigh = 0;
}

const ResultExtra kNoExtra;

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
    ResultExtra &extra = OwnerOf(r)->extras[r];
    r->flags |= kExtra;
    return extra;
}

inline int64_t Gap(const Result *r) { return HasFlag(r, kExtra) ? ExtraOf(r).gap : 0; }
inline int64_t Padding(const Result *r) { return HasFlag(r, kExtra) ? ExtraOf(r).padding : 0; }
inline int64_t TotalLength(const Result *r) { return LengthOf(r) + Padding(r); }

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

inline ByteView *ViewOf(const Result *r) { return r->viewIndex ? OwnerOf(r)->views[r->viewIndex - 1] : nullptr; }

// Adds delta to a structure's length and to every enclosing structure the size
// travels up to; false, with every length as it was, when out of memory.
// Taking back what was added never fails.
__attribute__((noinline)) bool AddLongLength(Result *r, int64_t delta)
{
    try {
        SetLength(r, LengthOf(r) + delta);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

inline bool AddLength(Result *r, int64_t delta)
{
    return (r->lengthHigh != kLengthElsewhere && StoreLength(r, LengthOf(r) + delta)) || AddLongLength(r, delta);
}

// AddLengthUp for the open structure, whose enclosing structures are the open
// ones below it: the walk needs no look-ups.
bool AddLengthUpOpen(Results *rs, int64_t delta)
{
    const auto &stack = rs->stack;
    for (size_t i = stack.size(); i-- > 0;) {
        Result *at = stack[i];
        if (!AddLength(at, delta)) {
            for (size_t back = stack.size() - 1; back > i; back--)
                AddLength(stack[back], -delta);
            return false;
        }
        if (!HasFlag(at, kAddsSize))
            break;
    }
    return true;
}

bool AddLengthUp(Result *s, int64_t delta)
{
    for (Result *at = s; at; at = HasFlag(at, kAddsSize) ? ParentOf(at) : nullptr) {
        if (!AddLength(at, delta)) {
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

inline bool KidsInline(const Result *r) { return r->type == RESULT_STRUCTURE_START_TYPE; }

uint32_t ChildCount(const Result *r)
{
    if (KidsInline(r))
        return r->kids.count;
    if (!HasFlag(r, kSideKids))
        return 0;
    Results *rs = OwnerOf(r);
    auto it = rs->sideKids.find(SeqOf(r));
    return it == rs->sideKids.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

// The child at index (below ChildCount).
Result *ChildAt(const Result *r, uint32_t index)
{
    Results *rs = OwnerOf(r);
    if (KidsInline(r)) {
        if (!HasFlag(r, kChildArray))
            return At(rs, r->kids.first + index);
        return At(rs, rs->childLists[r->kids.first][index]);
    }
    return At(rs, rs->sideKids.find(SeqOf(r))->second[index]);
}

// The place of a child among its parent's children: children are added in
// the order of addition, so their sequence numbers ascend.
int32_t IndexUnderParent(const Result *r)
{
    const Result *parent = ParentOf(r);
    if (!parent)
        return 0;
    Results *rs = OwnerOf(r);
    uint32_t seq = SeqOf(r);
    const std::vector<uint32_t> *list = nullptr;
    if (KidsInline(parent)) {
        if (!HasFlag(parent, kChildArray))
            return static_cast<int32_t>(seq - parent->kids.first);
        list = &rs->childLists[parent->kids.first];
    } else {
        auto it = rs->sideKids.find(SeqOf(parent));
        if (it == rs->sideKids.end())
            return 0;
        list = &it->second;
    }
    return static_cast<int32_t>(std::lower_bound(list->begin(), list->end(), seq) - list->begin());
}

// throws std::bad_alloc
void ChildAppend(Results *rs, Result *parent, uint32_t child)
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
    if (child == kids.first + kids.count) {
        kids.count++;
        return;
    }
    // A nested structure's results came in between: list the children.
    uint32_t list;
    if (!rs->freeChildLists.empty()) {
        list = rs->freeChildLists.back();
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

void OutInsert(Results *rs, Result *r)
{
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
    rs->pending.push_back(r);
}

// Takes a result out of the index: from its entry of the sorted array, or
// else from the results waiting to be merged in.
void OutRemove(Results *rs, Result *r)
{
    auto &sorted = rs->sorted;
    PosEntry *entry = nullptr;
    if (!sorted.empty() && sorted.back().start == r->start) {
        entry = &sorted.back();
    } else {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), r->start,
                                   [](const PosEntry &e, uint64_t s) { return e.start < s; });
        if (it != sorted.end() && it->start == r->start)
            entry = &*it;
    }
    bool found = false;
    if (entry && IsGroup(entry->ref)) {
        Group *group = AsGroup(entry->ref);
        for (uint32_t i = group->size(); i-- > 0;) {
            if ((*group)[i] == r) {
                group->erase(i);
                found = true;
                break;
            }
        }
        if (found && !group->empty())
            return;
        if (found)
            GroupFree(rs, group);
    } else if (entry && entry->ref == reinterpret_cast<uintptr_t>(r)) {
        found = true;
    }
    if (!found) {
        auto &pending = rs->pending;
        for (size_t i = pending.size(); i-- > 0;) {
            if (pending[i] == r) {
                pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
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
        return a->start != b->start ? a->start < b->start : SeqOf(a) < SeqOf(b);
    });
    blockmemory::MappedArray<PosEntry> merged;
    merged.reserve(rs->sorted.size() + pending.size());
    size_t p = 0;
    auto appendResult = [&merged, rs](Result *r) {
        if (!merged.empty() && merged.back().start == r->start) {
            PosEntry &e = merged.back();
            if (IsGroup(e.ref)) {
                Group *group = AsGroup(e.ref);
                // members stay in the order they arrived
                uint32_t at = group->size();
                while (at > 0 && SeqOf((*group)[at - 1]) > SeqOf(r))
                    at--;
                group->insert(at, r);
            } else {
                Result *old = reinterpret_cast<Result *>(e.ref);
                Group *group = GroupNew(rs);
                group->push_back(SeqOf(old) < SeqOf(r) ? old : r);
                group->push_back(SeqOf(old) < SeqOf(r) ? r : old);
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

// throws std::bad_alloc
void IndexInsert(Results *rs, Result *r)
{
    rs->indexStale = true;
    uint32_t seq = SeqOf(r);
    const Result *last = rs->lastMainSeq == kNoSeq ? nullptr : At(rs, rs->lastMainSeq);
    if (last && r->start < last->start) {
        OutInsert(rs, r);
        return;
    }
    while (rs->windows.size() <= seq / 64)
        rs->windows.push_back({0, 0});
    MainWindow &window = rs->windows[seq / 64];
    uint64_t bit = uint64_t(1) << (seq % 64);
    rs->keysFromWindow = std::min<size_t>(rs->keysFromWindow, seq / 64);
    window.main |= bit;
    if (!last || r->start != last->start)
        window.first |= bit;
    rs->lastMainSeq = seq;
}

// The main run's result before seq, kNoSeq for none.
uint32_t MainBefore(const Results *rs, uint32_t seq)
{
    size_t w = seq / 64;
    if (w >= rs->windows.size())
        return kNoSeq;
    uint64_t below = rs->windows[w].main & ((uint64_t(1) << (seq % 64)) - 1);
    while (!below) {
        if (w == 0)
            return kNoSeq;
        below = rs->windows[--w].main;
    }
    return static_cast<uint32_t>(w * 64 + 63 - static_cast<size_t>(__builtin_clzll(below)));
}

void IndexRemove(Results *rs, Result *r)
{
    rs->indexStale = true;
    uint32_t seq = SeqOf(r);
    uint64_t bit = uint64_t(1) << (seq % 64);
    if (seq / 64 >= rs->windows.size() || !(rs->windows[seq / 64].main & bit)) {
        OutRemove(rs, r);
        return;
    }
    MainWindow &window = rs->windows[seq / 64];
    rs->keysFromWindow = std::min<size_t>(rs->keysFromWindow, seq / 64);
    window.main &= ~bit;
    window.first &= ~bit;
    if (rs->lastMainSeq == seq)
        rs->lastMainSeq = MainBefore(rs, seq);
}

// The main run's last distinct start at or before position: its first
// result and the count of distinct starts before it.
struct MainFloor {
    bool any = false;
    uint64_t start = 0;
    uint32_t seq = kNoSeq;
    uint64_t startsBefore = 0;
    const WindowKey *key = nullptr; // of seq's window
};

// The same from the keys alone: the bucket's key, the key's marks and at
// most a mark step of records.  position is at or after the first key.
MainFloor FindMainFloorByKeys(const Results *rs, uint64_t position)
{
    MainFloor floor;
    const auto &keys = rs->keys;
    // the last key at or before position: the bucket's, or one of the few
    // after it (the next one asked for with it)
    uint64_t bucket = position >> rs->bucketShift;
    size_t k = bucket < rs->buckets.size() ? rs->buckets[bucket] : keys.size() - 1;
    if (k + 1 < keys.size())
        __builtin_prefetch(&keys[k + 1]);
    size_t end = bucket + 1 < rs->buckets.size() ? rs->buckets[bucket + 1] + 1 : keys.size();
    for (int step = 0; step < 2 && k + 1 < end && keys[k + 1].start <= position; step++)
        k++;
    if (k + 1 < end && keys[k + 1].start <= position) // a crowded bucket
        k = static_cast<size_t>(std::upper_bound(keys.begin() + k + 1, keys.begin() + end, position,
                                                 [](uint64_t p, const WindowKey &key) { return p < key.start; }) -
                                keys.begin()) -
            1;
    const WindowKey &key = rs->keys[k];
    floor.key = &key;
    uint32_t group = 0;
    for (uint32_t marks = MarksOf(key); group < marks && key.marks[group] <= position;)
        group++;
    // the window's new starts ascend: from the group's first (whose start
    // the key has), the last at or before position
    uint64_t firsts = key.first;
    for (uint32_t skip = group * kMarkStep; skip > 0; skip--)
        firsts &= firsts - 1;
    uint64_t index = key.startsBefore + group * kMarkStep;
    floor.any = true;
    floor.seq = key.window * 64 + static_cast<uint32_t>(__builtin_ctzll(firsts));
    __builtin_prefetch(At(rs, floor.seq));
    floor.start = group ? key.marks[group - 1] : key.start;
    floor.startsBefore = index;
    firsts &= firsts - 1;
    // the group's records, asked for at once rather than one miss after another
    uint32_t seqs[kMarkStep];
    uint32_t count = 0;
    for (uint64_t rest = firsts; rest && count < kMarkStep - 1; rest &= rest - 1) {
        seqs[count] = key.window * 64 + static_cast<uint32_t>(__builtin_ctzll(rest));
        __builtin_prefetch(&At(rs, seqs[count])->start);
        count++;
    }
    for (uint32_t n = 0; n < count; n++) {
        uint32_t seq = seqs[n];
        uint64_t start = At(rs, seq)->start;
        if (start > position)
            break;
        floor.seq = seq;
        floor.start = start;
        floor.startsBefore = ++index;
    }
    return floor;
}

// The place of the nth (from 0) bit set in firsts.
inline uint32_t NthFirst(uint64_t firsts, uint32_t n)
{
    for (; n > 0; n--)
        firsts &= firsts - 1;
    return static_cast<uint32_t>(__builtin_ctzll(firsts));
}

// The sequence number a position's place between the guides of its bucket
// and the next one suggests.
uint32_t GuessSeq(const Results *rs, uint64_t bucket, uint64_t position)
{
    const Guide &lo = rs->guides[bucket];
    const Guide &hi = rs->guides[bucket + 1];
    if (hi.start <= lo.start || position <= lo.start || hi.seq <= lo.seq)
        return lo.seq;
    double share = static_cast<double>(position - lo.start) / static_cast<double>(hi.start - lo.start);
    double ahead = share * static_cast<double>(hi.seq - lo.seq);
    return ahead >= static_cast<double>(rs->lastFirstSeq - lo.seq) ? rs->lastFirstSeq
                                                                   : lo.seq + static_cast<uint32_t>(ahead);
}

// The floor found from the guides, or false when the guess is not close
// enough to tell it (too far off, or the floor's results span windows): a
// guess costs one round of reads, the guides, the guessed window's bits and
// rank and a few records around the guess, all asked for at once.
bool GuessMainFloor(const Results *rs, uint64_t position, MainFloor *floor)
{
    if (position >= rs->lastFirstStart) {
        floor->any = true;
        floor->seq = rs->lastFirstSeq;
        floor->start = rs->lastFirstStart;
        floor->startsBefore = rs->mainStarts - 1;
        return true;
    }
    uint64_t bucket = position >> rs->guideShift;
    if (bucket + 1 >= rs->guides.size() || rs->guides[bucket].slack > kMostSlack)
        return false;
    uint32_t slack = rs->guides[bucket].slack;
    uint32_t guess = GuessSeq(rs, bucket, position);
    size_t w = guess / 64;
    const auto &windows = rs->windows;
    __builtin_prefetch(&windows[w]);
    __builtin_prefetch(&rs->windowRanks[w]);
    uint64_t from = guess > slack ? guess - slack - 1 : 0;
    uint64_t to = std::min<uint64_t>(uint64_t(guess) + slack + 3, rs->slotEnd - 1);
    for (uint64_t seq = from; seq <= to; seq++)
        __builtin_prefetch(&At(rs, static_cast<uint32_t>(seq))->start);
    // the first bits of windows w and w + 1, as one span of 128
    uint64_t firsts[2] = {windows[w].first, w + 1 < windows.size() ? windows[w + 1].first : 0};
    auto below = [&firsts](uint32_t i) -> int { // the last first bit under i, -1 for none
        uint64_t low = i >= 64 ? firsts[1] & ((uint64_t(1) << (i - 64)) - 1) : firsts[0] & ((uint64_t(1) << i) - 1);
        if (low)
            return static_cast<int>((i >= 64 ? 127 : 63) - __builtin_clzll(low));
        if (i >= 64 && firsts[0])
            return 63 - __builtin_clzll(firsts[0]);
        return -1;
    };
    auto above = [&firsts](uint32_t i) -> int { // the first first bit over i, -1 for none
        uint64_t high = i >= 64 ? (i == 127 ? 0 : firsts[1] & ~((uint64_t(2) << (i - 64)) - 1))
                                : (i == 63 ? 0 : firsts[0] & ~((uint64_t(2) << i) - 1));
        if (high)
            return static_cast<int>((i >= 64 ? 64 : 0) + __builtin_ctzll(high));
        if (i < 64 && firsts[1])
            return 64 + __builtin_ctzll(firsts[1]);
        return -1;
    };
    uint32_t g = guess % 64;
    int at = (firsts[0] >> g) & 1 ? static_cast<int>(g) : below(g);
    for (uint32_t step = 0; at >= 0 && step < slack + 4; step++) {
        uint32_t seq = static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(at);
        uint64_t start = At(rs, seq)->start;
        if (start > position) {
            at = below(static_cast<uint32_t>(at));
            continue;
        }
        int next = above(static_cast<uint32_t>(at));
        if (next < 0 && seq != rs->lastFirstSeq)
            return false; // the next start lies beyond the two windows
        if (next >= 0 && At(rs, static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(next))->start <= position) {
            at = next;
            continue;
        }
        uint64_t rank = rs->windowRanks[w];
        if (at >= 64)
            rank += static_cast<uint64_t>(__builtin_popcountll(firsts[0]));
        uint64_t mine = at >= 64 ? firsts[1] : firsts[0];
        rank += static_cast<uint64_t>(__builtin_popcountll(mine & ((uint64_t(1) << (at % 64)) - 1)));
        floor->any = true;
        floor->seq = seq;
        floor->start = start;
        floor->startsBefore = rank;
        return true;
    }
    return false;
}

MainFloor FindMainFloor(const Results *rs, uint64_t position)
{
    MainFloor floor;
    const auto &keys = rs->keys;
    if (keys.empty() || keys[0].start > position)
        return floor;
    if (GuessMainFloor(rs, position, &floor))
        return floor;
    return FindMainFloorByKeys(rs, position);
}

// The first result of the main run's distinct start number index.
uint32_t MainSelect(const Results *rs, uint64_t index)
{
    const auto &keys = rs->keys;
    const auto &ranks = rs->keyRanks;
    size_t k = static_cast<size_t>(std::upper_bound(ranks.begin(), ranks.end(), index) - ranks.begin()) - 1;
    uint64_t firsts = keys[k].first;
    for (uint64_t skip = index - keys[k].startsBefore; skip > 0; skip--)
        firsts &= firsts - 1;
    return keys[k].window * 64 + static_cast<uint32_t>(__builtin_ctzll(firsts));
}

// Distinct starts of the main run below position.
uint64_t MainStartsBelow(const Results *rs, uint64_t position)
{
    if (position == 0)
        return 0;
    MainFloor floor = FindMainFloor(rs, position - 1);
    return floor.any ? floor.startsBefore + 1 : 0;
}

bool MainHasStart(const Results *rs, uint64_t start)
{
    MainFloor floor = FindMainFloor(rs, start);
    return floor.any && floor.start == start;
}

// Calls visit for every result of the main run that starts where the one at
// seq (a new start) does, in their order; key, when given, is of seq's window.
template <typename Visit> void ForMainMembers(const Results *rs, uint32_t seq, const WindowKey *key, Visit visit)
{
    visit(At(rs, seq));
    size_t w = seq / 64;
    uint64_t above = (seq % 64 == 63) ? 0 : ~((uint64_t(2) << (seq % 64)) - 1);
    for (; w < rs->windows.size(); w++, above = ~uint64_t(0), key = nullptr) {
        uint64_t main = (key ? key->main : rs->windows[w].main) & above;
        uint64_t first = (key ? key->first : rs->windows[w].first) & above;
        while (main) {
            uint64_t bit = main & -main;
            if (first & bit)
                return;
            visit(At(rs, static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(main)))));
            main &= main - 1;
        }
    }
}

// Samples the run for the guesses: a guide every 2^guideShift bits up to the
// last start, and one past it.  The guides take the key before their bit and
// its last mark before it: no records are read but the last start's.
// throws std::bad_alloc
void BuildGuides(Results *rs)
{
    const auto &keys = rs->keys;
    rs->guides.clear();
    rs->guideShift = 0;
    rs->lastFirstSeq = kNoSeq;
    rs->lastFirstStart = 0;
    if (keys.empty())
        return;
    const WindowKey &lastKey = keys.back();
    rs->lastFirstSeq = lastKey.window * 64 + static_cast<uint32_t>(63 - __builtin_clzll(lastKey.first));
    rs->lastFirstStart = At(rs, rs->lastFirstSeq)->start;
    uint64_t last = rs->lastFirstStart;
    size_t most = std::max<size_t>(3, std::min(kMostGuides, keys.size() * 4));
    while (rs->guideShift < 63 && (last >> rs->guideShift) + 2 > most)
        rs->guideShift++;
    size_t count = static_cast<size_t>(last >> rs->guideShift) + 2;
    rs->guides.reserve(count);
    size_t j = 0;
    for (size_t b = 0; b < count; b++) {
        uint64_t bit = b > (UINT64_MAX >> rs->guideShift) ? UINT64_MAX : uint64_t(b) << rs->guideShift;
        while (j + 1 < keys.size() && keys[j + 1].start <= bit)
            j++;
        const WindowKey &key = keys[j];
        uint32_t group = 0;
        for (uint32_t marks = MarksOf(key); group < marks && key.marks[group] <= bit;)
            group++;
        rs->guides.push_back(
            {group ? key.marks[group - 1] : key.start, key.window * 64 + NthFirst(key.first, group * kMarkStep), 0});
    }
    // how far off the guesses are at the starts the keys hold
    for (const WindowKey &key : keys) {
        uint64_t rest = key.first;
        for (uint32_t n = 0, marks = MarksOf(key); n <= marks; n++) {
            for (uint32_t skip = n ? kMarkStep : 0; skip > 0; skip--)
                rest &= rest - 1;
            uint64_t start = n ? key.marks[n - 1] : key.start;
            uint64_t bucket = start >> rs->guideShift;
            if (bucket + 1 >= rs->guides.size())
                break;
            uint32_t seq = key.window * 64 + static_cast<uint32_t>(__builtin_ctzll(rest));
            uint32_t guess = GuessSeq(rs, bucket, start);
            uint32_t off = guess > seq ? guess - seq : seq - guess;
            rs->guides[bucket].slack = std::max(rs->guides[bucket].slack, off);
        }
    }
}

// Brings the index into its queried form.
RC IndexNormalize(Results *rs)
{
    if (!rs->indexStale)
        return RC_SUCCESS;
    try {
        IndexNormalizeOrThrow(rs);
        rs->samples.clear();
        for (size_t i = 0; i < rs->sorted.size(); i += kSampleStep)
            rs->samples.push_back(rs->sorted[i].start);
        // the ranks and keys of the windows that changed, from the first of them
        rs->windowRanks.resize_down(std::min(rs->keysFromWindow + 1, rs->windowRanks.size()));
        if (rs->windowRanks.empty())
            rs->windowRanks.push_back(0);
        for (size_t w = rs->windowRanks.size() - 1; w < rs->windows.size(); w++)
            rs->windowRanks.push_back(rs->windowRanks[w] +
                                      static_cast<uint32_t>(__builtin_popcountll(rs->windows[w].first)));
        while (!rs->keys.empty() && rs->keys.back().window >= rs->keysFromWindow) {
            rs->keys.pop_back();
            rs->keyRanks.pop_back();
        }
        uint64_t starts = 0;
        size_t from = 0;
        if (!rs->keys.empty()) {
            const WindowKey &last = rs->keys.back();
            starts = last.startsBefore + static_cast<uint64_t>(__builtin_popcountll(last.first));
            from = last.window + 1;
        }
        rs->keyRanks.reserve(rs->keys.size() + (rs->windows.size() - from));
        for (size_t w = from; w < rs->windows.size(); w++) {
            uint64_t first = rs->windows[w].first;
            if (!first)
                continue;
            WindowKey key;
            key.main = rs->windows[w].main;
            key.first = first;
            key.window = static_cast<uint32_t>(w);
            key.startsBefore = static_cast<uint32_t>(starts);
            key.start = At(rs, static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(__builtin_ctzll(first)))->start;
            std::fill(key.marks, key.marks + kWindowMarks, UINT64_MAX);
            uint32_t n = 0;
            for (uint64_t rest = first; rest; rest &= rest - 1, n++)
                if (n > 0 && n % kMarkStep == 0)
                    key.marks[n / kMarkStep - 1] =
                        At(rs, static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(__builtin_ctzll(rest)))->start;
            rs->keys.push_back(key);
            rs->keyRanks.push_back(key.startsBefore);
            starts += static_cast<uint64_t>(__builtin_popcountll(first));
        }
        // about one bucket per key; each holds the last key at or before its
        // first bit (the first key for buckets before it)
        rs->buckets.clear();
        rs->bucketShift = 0;
        if (!rs->keys.empty()) {
            uint64_t last = rs->keys.back().start;
            while ((last >> rs->bucketShift) + 1 > rs->keys.size())
                rs->bucketShift++;
            uint64_t count = (last >> rs->bucketShift) + 1;
            rs->buckets.reserve(count);
            size_t j = 0;
            for (uint64_t b = 0; b < count; b++) {
                uint64_t from = b << rs->bucketShift;
                while (j + 1 < rs->keys.size() && rs->keys[j + 1].start <= from)
                    j++;
                rs->buckets.push_back(static_cast<uint32_t>(j));
            }
        }
        rs->mainStarts = starts;
        BuildGuides(rs);
        rs->keysFromWindow = rs->windows.size();
        rs->sharedBefore.resize(rs->sorted.size() + 1);
        uint32_t shared = 0;
        for (size_t i = 0; i < rs->sorted.size(); i++) {
            rs->sharedBefore[i] = shared;
            if (MainHasStart(rs, rs->sorted[i].start))
                shared++;
        }
        rs->sharedBefore[rs->sorted.size()] = shared;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rs->indexStale = false;
    return RC_SUCCESS;
}

// Entries of the others below position.
size_t OutStartsBelow(const Results *rs, uint64_t position)
{
    const auto &sorted = rs->sorted;
    size_t block =
        static_cast<size_t>(std::upper_bound(rs->samples.begin(), rs->samples.end(), position) - rs->samples.begin());
    size_t from = block > 0 ? (block - 1) * kSampleStep : 0;
    size_t to = std::min(sorted.size(), block * kSampleStep);
    return static_cast<size_t>(std::lower_bound(sorted.begin() + from, sorted.begin() + to, position,
                                                [](const PosEntry &e, uint64_t s) { return e.start < s; }) -
                               sorted.begin());
}

uint64_t IndexCount(const Results *rs) { return rs->mainStarts + rs->sorted.size() - rs->sharedBefore.back(); }

// A result holds a position when it lies after its start and before its last
// bit (the last bit itself is only ever matched as a start).
bool Contains(const Result *r, uint64_t position)
{
    int64_t total = TotalLength(r);
    if (total <= 1 || position <= r->start)
        return false;
    return position - r->start < static_cast<uint64_t>(total) - 1;
}

// The results that start at one bit, from the main run and the others: the
// one they show is the last element, else the last structure end, else the
// last of them, in the order of addition.
struct Members {
    Result *element = nullptr, *end = nullptr, *last = nullptr;
    uint32_t elementSeq = 0, endSeq = 0, lastSeq = 0;
    bool contains = false;
    uint64_t position = 0;
    void add(Result *r)
    {
        uint32_t seq = SeqOf(r);
        if (r->type == RESULT_STRUCTURE_ELEMENT_TYPE && (!element || seq > elementSeq)) {
            element = r;
            elementSeq = seq;
        }
        if (r->type == RESULT_STRUCTURE_END_TYPE && (!end || seq > endSeq)) {
            end = r;
            endSeq = seq;
        }
        if (!last || seq > lastSeq) {
            last = r;
            lastSeq = seq;
        }
        if (!contains && Contains(r, position))
            contains = true;
    }
    Result *chosen() const { return element ? element : end ? end : last; }
};

// Gathers the members at start: the main run's (from its first result
// mainSeq, or none) and those of the entry of sorted (or none).
Members MembersAt(const Results *rs, uint32_t mainSeq, const WindowKey *key, const PosEntry *entry, uint64_t position)
{
    Members members;
    members.position = position;
    if (mainSeq != kNoSeq)
        ForMainMembers(rs, mainSeq, key, [&members](Result *r) { members.add(r); });
    if (entry && entry->ref) {
        if (IsGroup(entry->ref)) {
            for (Result *r : *AsGroup(entry->ref))
                members.add(r);
        } else {
            members.add(reinterpret_cast<Result *>(entry->ref));
        }
    }
    return members;
}

// ---- per-object index ------------------------------------------------------

// The place in newestOfObject of a result that the per-object index counts,
// or none.
inline Result **NewestSlot(Results *rs, const Result *r)
{
    switch (r->type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_ELEMENT_TYPE:
    case RESULT_MASK_TYPE:
        return r->object ? &rs->newestOfObject[r->object - 1] : nullptr;
    default:
        return nullptr;
    }
}

constexpr uint8_t kFarReplaced = 255;

// throws std::bad_alloc
void LogReplaced(Results *rs, uint32_t seq, uint32_t replaced)
{
    auto &log = rs->replacedLog;
    uint32_t back = replaced == kNoSeq ? 0 : seq - replaced;
    if (back < kFarReplaced) {
        log.push_back(static_cast<uint8_t>(back));
        return;
    }
    log.reserve(log.size() + 5);
    for (int i = 0; i < 4; i++)
        log.push_back(static_cast<uint8_t>(back >> (8 * i)));
    log.push_back(kFarReplaced);
}

uint32_t UnlogReplaced(Results *rs, uint32_t seq)
{
    auto &log = rs->replacedLog;
    uint32_t back = log.back();
    log.pop_back();
    if (back == kFarReplaced) {
        back = 0;
        for (int i = 3; i >= 0; i--) {
            back |= static_cast<uint32_t>(log.back()) << (8 * i);
            log.pop_back();
        }
    }
    return back == 0 ? kNoSeq : seq - back;
}

// throws std::bad_alloc
void ObjectIndexAdd(Results *rs, Result *r)
{
    Result **newest = NewestSlot(rs, r);
    if (!newest)
        return;
    uint32_t seq = SeqOf(r);
    LogReplaced(rs, seq, *newest ? SeqOf(*newest) : kNoSeq);
    if (!*newest)
        rs->namesStale = true;
    *newest = r;
}

// Only a result that is its object's newest was logged: results leave newest
// first, so the log's end is its entry.
void ObjectIndexRemove(Results *rs, Result *r)
{
    Result **newest = NewestSlot(rs, r);
    if (newest && *newest == r) {
        uint32_t before = UnlogReplaced(rs, SeqOf(r));
        *newest = before == kNoSeq ? nullptr : At(rs, before);
    }
}

// ---- references held by a result --------------------------------------------

// The grammar objects results point to are held once per Results, not once
// per result: the references (and the locks that guard them) would otherwise
// come and go millions of times in a large mapping.  They go with the Results.
// *number is the object's 1-based number in the records.
RC PinObject(Results *rs, RESULT_TYPE type, void *object, uint32_t *number)
{
    size_t slot = (reinterpret_cast<uintptr_t>(object) >> 4) % kPinCacheSize;
    if (rs->pinCache[slot] == object) {
        *number = rs->pinCacheIndex[slot];
        return RC_SUCCESS;
    }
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
        return FAIL(RC_INVALID_PARAMETER);
    }
    try {
        auto found = rs->pinned.find(object);
        if (found == rs->pinned.end()) {
            // so that the inserts below cannot fail
            rs->pinned.reserve(rs->pinned.size() + 1);
            rs->pinnedObjects.reserve(rs->pinnedObjects.size() + 1);
            rs->newestOfObject.reserve(rs->pinnedObjects.size() + 1);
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
            rs->pinnedObjects.push_back(object);
            rs->newestOfObject.push_back(nullptr);
            found =
                rs->pinned.emplace(object, std::make_pair(kind, static_cast<uint32_t>(rs->pinnedObjects.size()))).first;
        }
        *number = found->second.second;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rs->pinCache[slot] = object;
    rs->pinCacheIndex[slot] = *number;
    return RC_SUCCESS;
}

void UnpinAll(Results *rs)
{
    for (const auto &entry : rs->pinned) {
        void *object = const_cast<void *>(entry.first);
        switch (entry.second.first) {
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
    rs->pinnedObjects.clear();
    rs->newestOfObject.clear();
}

RC TakeObjectReference(Result *r, RESULT_TYPE type, void *object)
{
    if (!object)
        return RC_SUCCESS;
    uint32_t number = 0;
    RC rc = PinObject(OwnerOf(r), type, object, &number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    r->object = number;
    return RC_SUCCESS;
}

// (A loose result's Value goes with the loose result.)
inline void NoteValueHeld(Result *r)
{
    if (HasFlag(r, kLoose))
        return;
    Results *rs = OwnerOf(r);
    if (!rs->valuesHeld.load(std::memory_order_relaxed))
        rs->valuesHeld.store(true, std::memory_order_relaxed);
}

inline bool HoldsValue(const Result *r)
{
    return r->type == RESULT_STRUCTURE_ELEMENT_TYPE || r->type == RESULT_MASK_TYPE;
}

RC TakeValueReference(Result *r, Value *value)
{
    if (!value)
        return RC_SUCCESS;
    Value *v = nullptr;
    RC rc = ValueCreateReference(&v, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    r->value = value;
    NoteValueHeld(r);
    return RC_SUCCESS;
}

void ReleaseValue(Result *r)
{
    if (!HoldsValue(r))
        return;
    uint8_t form = r->packed.load(std::memory_order_relaxed);
    if (ReadsBytesAgain(form))
        OwnerOf(r)->bytesOfRange--;
    if (form != kNotPacked)
        r->packed.store(kNotPacked, std::memory_order_relaxed);
    else if (r->value && ValueDestroy(r->value) != RC_SUCCESS)
        REPORT_DESTROY("Value", "ResultDestroy");
    r->value = nullptr;
}

// Holds a plain number packed in the record instead of a reference to its
// Value: most values of a large mapping are numbers that nobody asks for.
// The value type and the byte order share a byte of the record.
inline bool FitsRecord(const VALUE_PACKED_NUMBER &number) { return number.type < 16 && number.byteOrder < 16; }

void PackInto(Result *r, const VALUE_PACKED_NUMBER &number)
{
    r->packedBits = number.bits;
    r->packedType = static_cast<uint8_t>(number.type | number.byteOrder << 4);
    r->packedBitLength = number.bitLength;
}

bool TakePackedValue(Result *r, Value *value)
{
    VALUE_PACKED_NUMBER number;
    if (!ValuePackNumber(value, &number) || !FitsRecord(number))
        return false;
    PackInto(r, number);
    r->packed.store(kPackedNumber, std::memory_order_relaxed);
    return true;
}

VALUE_PACKED_NUMBER PackedOf(const Result *r)
{
    VALUE_PACKED_NUMBER number;
    number.bits = r->packedBits;
    number.type = r->packedType & 15;
    number.bitLength = r->packedBitLength;
    number.byteOrder = r->packedType >> 4;
    return number;
}

// Binary values are read from at most this many bits, as the binary element does.
constexpr uint64_t kBinaryValueBits = 8192;

// The bytes a binary value of the result reads, from its view.
RC BytesOfRange(const Result *r, const uint8_t **bytes, uint64_t *count)
{
    ByteView *view = ViewOf(r);
    if (!view || LengthOf(r) <= 0)
        return FAIL(RC_INVALID_CONTEXT);
    BYTEARRAYRANGE range = {r->start, std::min<uint64_t>(static_cast<uint64_t>(LengthOf(r)), kBinaryValueBits)};
    return ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_END, bytes, count);
}

// Holds a binary value that is just the result's own bytes as the range it
// covers: those are read again when someone asks, so a mapping of many blocks
// of data holds no copy of them.
bool TakeBytesOfRange(Result *r, Value *value)
{
    const uint8_t *held = nullptr, *bytes = nullptr;
    uint64_t heldCount = 0, count = 0;
    if (!ValueQueryPlainBinary(value, &held, &heldCount) || heldCount == 0)
        return false;
    if (BytesOfRange(r, &bytes, &count) != RC_SUCCESS || count != heldCount ||
        std::memcmp(bytes, held, static_cast<size_t>(count)) != 0)
        return false;
    r->value = nullptr;
    r->packed.store(kBytesOfRange, std::memory_order_relaxed);
    OwnerOf(r)->bytesOfRange++;
    return true;
}

// The text of a string held as its place, decoded as the string element
// does; called under the Results' valueLock.
RC TextOfRange(const Result *r, HSTRING *text)
{
    ByteView *view = ViewOf(r);
    Results *rs = OwnerOf(r);
    if (!view || r->packedType >= rs->textEncodings.size())
        return FAIL(RC_INVALID_CONTEXT);
    const TextEncoding &encoding = *rs->textEncodings[r->packedType];
    const uint64_t count = r->packedBits & 0xffffffffu;
    if (count == 0)
        return StringCreateFromCodepageStringWithLength(text, encoding.factory, encoding.name.c_str(), "", 0);
    const uint8_t *bytes = nullptr;
    RC rc;
    if (r->packedBitLength) {
        BYTEARRAYRANGE range = {r->start, count * 8};
        uint64_t got = 0;
        rc = ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_START, &bytes, &got);
    } else {
        BYTEARRAYRANGE range = {r->start / 8 + (r->packedBits >> 32), count};
        rc = ByteViewAccess(view, &range, &bytes);
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (encoding.resolved)
        return StringCreateFromResolvedCodepage(text, encoding.factory, &encoding.codepage, bytes, count);
    return StringCreateFromCodepageStringWithLength(text, encoding.factory, encoding.name.c_str(), bytes, count);
}

// Makes the value a packed result stands for into value.
RC Unpack(const Result *r, Value *value)
{
    uint8_t form = r->packed.load(std::memory_order_relaxed);
    if (form == kPackedNumber) {
        VALUE_PACKED_NUMBER number = PackedOf(r);
        return ValueSetPackedNumber(value, &number);
    }
    if (form == kTextOfRange) {
        HSTRING text = nullptr;
        RC rc = TextOfRange(r, &text);
        if (rc == RC_SUCCESS && (rc = ValueSetStringRef(value, text)) != RC_SUCCESS)
            StringDestroy(text);
        return rc;
    }
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    RC rc = BytesOfRange(r, &bytes, &count);
    if (rc == RC_SUCCESS)
        rc = ValueSetBinary(value, bytes, count * 8, 0);
    return rc;
}

// The result's own Value (null for none), made from a packed number on first
// request.
RC ValueOf(Result *r, Value **out)
{
    *out = nullptr;
    if (!HoldsValue(r))
        return RC_SUCCESS;
    if (!r->packed.load(std::memory_order_acquire)) {
        *out = r->value;
        return RC_SUCCESS;
    }
    Results *rs = OwnerOf(r);
    std::lock_guard<std::mutex> hold(rs->valueLock);
    uint8_t form = r->packed.load(std::memory_order_relaxed);
    if (form != kNotPacked) {
        Value *made = nullptr;
        RC rc = ValueCreate(&made);
        if (rc == RC_SUCCESS)
            rc = Unpack(r, made);
        if (rc != RC_SUCCESS) {
            if (made)
                ValueDestroy(made);
            return FAIL(rc);
        }
        r->value = made;
        NoteValueHeld(r);
        if (ReadsBytesAgain(form))
            rs->bytesOfRange--;
        r->packed.store(kNotPacked, std::memory_order_release);
    }
    *out = r->value;
    return RC_SUCCESS;
}

// ---- inserting ---------------------------------------------------------------

// ViewNumber for a view the Results do not have last.
RC FindOrHoldView(Results *rs, ByteView *view, uint16_t *number)
{
    *number = 0;
    if (!view)
        return RC_SUCCESS;
    // Views of one array read the same bytes: the Results hold one view
    // per array, so the views of nested mappings (one per grammar
    // reference, each with its read-ahead) do not outlive their mappers.
    auto &views = rs->views;
    size_t i = views.size();
    ByteArray *array = nullptr;
    ByteViewQueryByteArray(view, &array);
    while (i > 0 && views[i - 1] != view) {
        ByteArray *held = nullptr;
        ByteViewQueryByteArray(views[i - 1], &held);
        if (held == array)
            break;
        i--;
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
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        i = views.size();
    }
    *number = static_cast<uint16_t>(i);
    return RC_SUCCESS;
}

// The number of the view in the Results (1-based, 0 for none), held there.
inline RC ViewNumber(Results *rs, ByteView *view, uint16_t *number)
{
    if (view && !rs->views.empty() && rs->views.back() == view) { // the view of the result before
        *number = static_cast<uint16_t>(rs->views.size());
        return RC_SUCCESS;
    }
    return FindOrHoldView(rs, view, number);
}

void RemoveFromOrder(Results *rs, Result *r);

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
inline bool IsHeld(Results *rs, const Result *r) { return !rs->held.empty() && rs->held.count(r) != 0; }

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

static void FreeLoose(Result *r)
{
    char *memory = reinterpret_cast<char *>(r) - sizeof(LooseHeader);
    std::free(memory);
}

namespace {

// What the records of a Results hold outside their Values; the loose results'
// entries go too, so a loose result then finds none.
void ReleaseSideTables(Results *rs)
{
    for (auto &entry : rs->userData)
        if (entry.second.second && entry.second.second(entry.second.first) != RC_SUCCESS)
            REPORT_DESTROY("Result", "ResultsDestroy");
    rs->userData.clear();
    for (auto &entry : rs->extras)
        if (entry.second.name && StringDestroy(entry.second.name) != RC_SUCCESS)
            REPORT_DESTROY("QorString", "ResultsDestroy");
    rs->extras.clear();
}

} // namespace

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
    for (Result *r : results->loose) {
        if (ReleaseRecordContents(r) != RC_SUCCESS)
            REPORT_DESTROY("Result", "ResultsDestroy");
        FreeLoose(r);
    }
    results->loose.clear();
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
    char *memory = static_cast<char *>(std::malloc(sizeof(LooseHeader) + sizeof(Result)));
    if (!memory)
        return FAIL(RC_OUT_OF_MEMORY);
    reinterpret_cast<LooseHeader *>(memory)->owner = owner;
    Result *r = reinterpret_cast<Result *>(memory + sizeof(LooseHeader));
    InitRecord(r, type);
    r->flags = kLoose;
    r->viewIndex = viewNumber;
    {
        std::lock_guard<std::mutex> hold(owner->heldLock);
        try {
            owner->loose.push_back(r);
            owner->held[r] = 1;
        } catch (const std::bad_alloc &) {
            if (!owner->loose.empty() && owner->loose.back() == r)
                owner->loose.pop_back();
            std::free(memory);
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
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
        auto &loose = rs->loose;
        for (size_t i = loose.size(); i-- > 0;) {
            if (loose[i] == result) {
                loose[i] = loose.back();
                loose.pop_back();
                break;
            }
        }
        FreeLoose(result);
    } else {
        FreeSlot(rs, result);
    }
    return RC_SUCCESS;
}

RC ResultSetUserData(HPARSINGRESULT result, void *userData, FNRESULTUSERDATARELEASE release)
{
    if (!result)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        OwnerOf(result)->userData[result] = {userData, release};
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    result->flags |= kUserData;
    return RC_SUCCESS;
}

RC ResultQueryUserData(HPARSINGRESULT result, void **userData)
{
    if (!result || !userData)
        return FAIL(RC_INVALID_PARAMETER);
    *userData = nullptr;
    if (HasFlag(result, kUserData)) {
        Results *rs = OwnerOf(result);
        auto it = rs->userData.find(result);
        if (it != rs->userData.end())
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
    if (gap && !AddLengthUpOpen(results, gap))
        return FAIL(RC_OUT_OF_MEMORY);
    if (name || gap) {
        try {
            ResultExtra &extra = ExtraFor(r);
            extra.gap = gap;
            if (name) {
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

static Result *NewestOf(Results *rs, const void *object)
{
    auto it = rs->pinned.find(object);
    return it == rs->pinned.end() ? nullptr : rs->newestOfObject[it->second.second - 1];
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
                if (s && s->type == RESULT_STRUCTURE_START_TYPE && (!best || SeqOf(s) > SeqOf(best)))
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
        for (size_t i = 0; i < results->newestOfObject.size(); i++) {
            Result *r = results->newestOfObject[i];
            // find the type through any live result of the object
            if (!r)
                continue;
            if (r->type != RESULT_STRUCTURE_ELEMENT_TYPE && r->type != RESULT_MASK_TYPE)
                continue;
            std::string name;
            const void *object = results->pinnedObjects[i];
            if (ObjectName(object, static_cast<RESULT_TYPE>(r->type), &name))
                results->objectsByName[name].push_back(object);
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
            if (!best || SeqOf(r) > SeqOf(best))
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
    *count = static_cast<int64_t>(IndexCount(results));
    return RC_SUCCESS;
}

// The members at a start the index has.
static Members MembersAtStart(const Results *rs, uint64_t start, uint64_t position)
{
    MainFloor floor = FindMainFloor(rs, start);
    size_t out = OutStartsBelow(rs, start);
    const PosEntry *entry = out < rs->sorted.size() && rs->sorted[out].start == start ? &rs->sorted[out] : nullptr;
    bool main = floor.any && floor.start == start;
    return MembersAt(rs, main ? floor.seq : kNoSeq, main ? floor.key : nullptr, entry, position);
}

// The first of n items, in increasing order of place, whose place is at
// least the wanted one (n when none is).
template <typename Place> static uint64_t FirstPlaceAtLeast(uint64_t n, uint64_t wanted, Place place)
{
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (place(mid) < wanted)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

RC ResultsQueryResultByIndex(HPARSINGRESULTS results, int64_t index, HPARSINGRESULT *result)
{
    if (!results || !result)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    if (index < 0 || static_cast<uint64_t>(index) >= IndexCount(results))
        return FAIL(RC_OUT_OF_RANGE);
    uint64_t wanted = static_cast<uint64_t>(index);
    const Results *rs = results;
    uint64_t start = 0;
    if (rs->sorted.empty()) {
        start = At(rs, MainSelect(rs, wanted))->start;
    } else {
        // the main run's start i is the index's start i plus the others'
        // starts below it that the run has not
        auto placeOfMain = [rs](uint64_t i) {
            uint64_t s = At(rs, MainSelect(rs, i))->start;
            size_t out = OutStartsBelow(rs, s);
            return i + out - rs->sharedBefore[out];
        };
        uint64_t lo = FirstPlaceAtLeast(rs->mainStarts, wanted, placeOfMain);
        if (lo < rs->mainStarts && placeOfMain(lo) == wanted) {
            start = At(rs, MainSelect(rs, lo))->start;
        } else {
            // one of the others' own starts
            auto placeOfOut = [rs](size_t j) {
                return j - rs->sharedBefore[j] + MainStartsBelow(rs, rs->sorted[j].start);
            };
            size_t l = FirstPlaceAtLeast(rs->sorted.size(), wanted, placeOfOut);
            while (l < rs->sorted.size() && rs->sharedBefore[l + 1] != rs->sharedBefore[l])
                l++;
            if (l >= rs->sorted.size())
                return FAIL(RC_OUT_OF_RANGE);
            start = rs->sorted[l].start;
        }
    }
    *result = MembersAtStart(rs, start, start).chosen();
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
    const Results *rs = results;
    // the last start at or before the position, from the main run and the others
    MainFloor floor = FindMainFloor(rs, positionBits);
    const PosEntry *entry = nullptr;
    size_t out = 0;
    if (!rs->sorted.empty()) {
        out = OutStartsBelow(rs, positionBits);
        if (out < rs->sorted.size() && rs->sorted[out].start == positionBits)
            entry = &rs->sorted[out];
        else if (out > 0)
            entry = &rs->sorted[out - 1];
    }
    bool hit = false;
    Result *answer = nullptr;
    int64_t i = 0;
    if (floor.any || entry) {
        uint64_t start = floor.any ? floor.start : 0;
        if (entry && (!floor.any || entry->start > start))
            start = entry->start;
        bool main = floor.any && floor.start == start;
        Members members = MembersAt(rs, main ? floor.seq : kNoSeq, main ? floor.key : nullptr,
                                    entry && entry->start == start ? entry : nullptr, positionBits);
        size_t outBelow = entry && entry->start == start ? static_cast<size_t>(entry - rs->sorted.begin())
                                                         : OutStartsBelow(rs, start);
        uint64_t mainBelow = floor.any && floor.start == start ? floor.startsBefore : MainStartsBelow(rs, start);
        i = static_cast<int64_t>(mainBelow + outBelow - (rs->sorted.empty() ? 0 : rs->sharedBefore[outBelow]));
        if (start == positionBits || members.contains) {
            hit = true;
            answer = members.chosen();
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
    if (HSTRING own = ExtraOf(result).name) {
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
    thread_local PeekScratch scratch;
    RC rc = scratch.value ? RC_SUCCESS : ValueCreate(&scratch.value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    {
        // the bytes are read through the Results' view, one reader at a time
        std::lock_guard<std::mutex> hold(OwnerOf(result)->valueLock);
        if (!result->packed.load(std::memory_order_relaxed)) {
            *value = result->value;
            return RC_SUCCESS;
        }
        rc = Unpack(result, scratch.value);
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *value = scratch.value;
    return RC_SUCCESS;
}

RC ResultsKeepValuesOfRange(HPARSINGRESULTS results, ByteArray *array, BYTEARRAYRANGE bitRange)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->bytesOfRange == 0)
        return RC_SUCCESS;
    // only results read through a view of that array read its bits
    std::vector<bool> readsArray(results->views.size() + 1, false);
    bool any = false;
    for (size_t i = 0; i < results->views.size(); i++) {
        ByteArray *viewed = nullptr;
        if (ByteViewQueryByteArray(results->views[i], &viewed) == RC_SUCCESS && viewed == array)
            readsArray[i + 1] = any = true;
    }
    if (!any)
        return RC_SUCCESS;
    uint64_t end = bitRange.len > UINT64_MAX - bitRange.pos ? UINT64_MAX : bitRange.pos + bitRange.len;
    auto keep = [&](Result *r) -> RC {
        uint8_t form = r->packed.load(std::memory_order_relaxed);
        if (!HoldsValue(r) || !ReadsBytesAgain(form) || !readsArray[r->viewIndex])
            return RC_SUCCESS;
        uint64_t last = r->start + std::min<uint64_t>(static_cast<uint64_t>(LengthOf(r)), kBinaryValueBits);
        if (r->start >= end || last <= bitRange.pos)
            return RC_SUCCESS;
        Value *made = nullptr;
        return ValueOf(r, &made);
    };
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    // Such a value reads at most kBinaryValueBits from its start: the results
    // that start from there to the range's end, in the main run in start
    // order, and among the others.
    uint64_t from = bitRange.pos > kBinaryValueBits ? bitRange.pos - kBinaryValueBits : 0;
    MainFloor floor = FindMainFloor(results, from);
    for (uint32_t seq = floor.any ? floor.seq : 0; seq < results->nextSlot; seq++) {
        Result *r = At(results, seq);
        if (!InOrder(r))
            continue;
        bool main = seq / 64 < results->windows.size() && (results->windows[seq / 64].main >> (seq % 64)) & 1;
        if (main && r->start >= end)
            break;
        if ((rc = keep(r)) != RC_SUCCESS)
            return FAIL(rc);
    }
    const auto &sorted = results->sorted;
    for (size_t i = sorted.empty() ? 0 : OutStartsBelow(results, from); i < sorted.size() && sorted[i].start < end;
         i++) {
        uintptr_t ref = sorted[i].ref;
        if (ref && IsGroup(ref)) {
            for (Result *r : *AsGroup(ref))
                if ((rc = keep(r)) != RC_SUCCESS)
                    return FAIL(rc);
        } else if (ref && (rc = keep(reinterpret_cast<Result *>(ref))) != RC_SUCCESS) {
            return FAIL(rc);
        }
    }
    return RC_SUCCESS;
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
    if (taken)
        NoteValueHeld(result);
    return RC_SUCCESS;
}

RC ResultQueryOwner(HPARSINGRESULT result, HPARSINGRESULTS *owner)
{
    if (!result || !owner)
        return FAIL(RC_INVALID_PARAMETER);
    *owner = OwnerOf(result);
    return RC_SUCCESS;
}

RC ResultsAddStructureElementAtNumber(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                      uint64_t startBits, int64_t lengthBits, int32_t iteration,
                                      const VALUE_PACKED_NUMBER *number)
{
    if (!number || number->bitLength > 64)
        return FAIL(RC_INVALID_PARAMETER);
    Result *r = nullptr;
    if (!FitsRecord(*number)) {
        Value *made = nullptr;
        RC rc = ValueCreate(&made);
        if (rc == RC_SUCCESS && (rc = ValueSetPackedNumber(made, number)) == RC_SUCCESS)
            rc = AddElement(results, view, element, &startBits, lengthBits, iteration, made, &r);
        if (made)
            ValueDestroy(made);
        return rc;
    }
    RC rc = AddElement(results, view, element, &startBits, lengthBits, iteration, nullptr, &r);
    if (rc != RC_SUCCESS)
        return rc;
    // the mapping thread has not handed the result to anyone yet
    PackInto(r, *number);
    r->packed.store(kPackedNumber, std::memory_order_release);
    return RC_SUCCESS;
}

RC ResultsAddStructureElementAtOwnBytes(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                        uint64_t startBits, int64_t lengthBits, int32_t iteration)
{
    if (!results || !view || lengthBits <= 0)
        return FAIL(RC_INVALID_PARAMETER);
    Result *r = nullptr;
    RC rc = AddElement(results, view, element, &startBits, lengthBits, iteration, nullptr, &r);
    if (rc != RC_SUCCESS)
        return rc;
    // the mapping thread has not handed the result to anyone yet
    r->value = nullptr;
    r->packed.store(kBytesOfRange, std::memory_order_release);
    results->bytesOfRange++;
    return RC_SUCCESS;
}

// The index of the encoding among the Results' text encodings, added when new.
RC TextEncodingIndex(Results *rs, const RESULT_TEXT_RANGE *text, size_t *index)
{
    auto same = [text](const TextEncoding &e) {
        return e.factory == text->factory && e.resolved == (text->codepage != nullptr) && e.name == text->encoding;
    };
    if (rs->lastTextEncoding < rs->textEncodings.size() && same(*rs->textEncodings[rs->lastTextEncoding])) {
        *index = rs->lastTextEncoding;
        return RC_SUCCESS;
    }
    for (size_t i = 0; i < rs->textEncodings.size(); i++) {
        if (same(*rs->textEncodings[i])) {
            *index = rs->lastTextEncoding = i;
            return RC_SUCCESS;
        }
    }
    if (rs->textEncodings.size() >= kMostTextEncodings)
        return RC_NOT_FOUND;
    try {
        std::unique_ptr<TextEncoding> e(new TextEncoding);
        e->name = text->encoding;
        e->resolved = text->codepage != nullptr;
        if (e->resolved) {
            e->codepage = *text->codepage;
            e->codepage.encoding = e->name.c_str();
        }
        // no factory: the default one, as for the element
        RC rc = text->factory ? StringFactoryCreateReference(&e->factory, text->factory) : RC_SUCCESS;
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // readers on other threads decode through the table under this lock
        std::lock_guard<std::mutex> hold(rs->valueLock);
        rs->textEncodings.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *index = rs->lastTextEncoding = rs->textEncodings.size() - 1;
    return RC_SUCCESS;
}

RC ResultsAddStructureElementAtText(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                    uint64_t startBits, int64_t lengthBits, int32_t iteration,
                                    const RESULT_TEXT_RANGE *text)
{
    if (!results || !text || !text->encoding)
        return FAIL(RC_INVALID_PARAMETER);
    size_t encoding = 0;
    RC rc = TextEncodingIndex(results, text, &encoding);
    uint64_t offset = text->bitAligned ? 0 : text->textStart - startBits / 8;
    // held as its place when the text lies within the bits a write-back looks
    // back over for values read again (ResultsKeepValuesOfRange)
    bool held = rc == RC_SUCCESS && (text->bitAligned || startBits % 8 == 0) && text->textStart >= startBits / 8 &&
                offset <= kBinaryValueBits / 8 && text->textBytes <= kBinaryValueBits / 8 - offset;
    if (rc != RC_SUCCESS && rc != RC_NOT_FOUND)
        return FAIL(rc);
    Value *made = nullptr;
    if (!held) {
        // too many encodings to number: the value is made now after all
        const RESULT_TEXT_RANGE copy = *text;
        HSTRING string = nullptr;
        const uint8_t *bytes = nullptr;
        if (text->textBytes == 0) {
            rc = StringCreateFromCodepageStringWithLength(&string, text->factory, text->encoding, "", 0);
        } else {
            if (text->bitAligned) {
                BYTEARRAYRANGE range = {startBits, text->textBytes * 8};
                uint64_t got = 0;
                rc = ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_START, &bytes, &got);
            } else {
                BYTEARRAYRANGE range = {text->textStart, text->textBytes};
                rc = ByteViewAccess(view, &range, &bytes);
            }
            if (rc == RC_SUCCESS)
                rc = copy.codepage ? StringCreateFromResolvedCodepage(&string, text->factory, copy.codepage, bytes,
                                                                      text->textBytes)
                                   : StringCreateFromCodepageStringWithLength(&string, text->factory, text->encoding,
                                                                              bytes, text->textBytes);
        }
        if (rc == RC_SUCCESS && (rc = ValueCreate(&made)) == RC_SUCCESS)
            rc = ValueSetStringRef(made, string);
        else if (string)
            StringDestroy(string);
        if (rc != RC_SUCCESS) {
            if (made)
                ValueDestroy(made);
            return FAIL(rc);
        }
    }
    Result *r = nullptr;
    rc = AddElement(results, view, element, &startBits, lengthBits, iteration, made, &r);
    if (made)
        ValueDestroy(made);
    if (rc != RC_SUCCESS || !held)
        return rc;
    // the mapping thread has not handed the result to anyone yet
    r->packedBits = offset << 32 | text->textBytes;
    r->packedType = static_cast<uint8_t>(encoding);
    r->packedBitLength = text->bitAligned ? 1 : 0;
    r->packed.store(kTextOfRange, std::memory_order_release);
    results->bytesOfRange++;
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
    uint8_t form = result->packed.load(std::memory_order_relaxed);
    if (form == kPackedNumber) {
        *number = PackedOf(result);
        *packed = true;
    } else if (ReadsBytesAgain(form)) {
        // read again into the thread's scratch Value, so that a name looked up
        // at every iteration makes no Value of each result for good
        RC rc = ResultPeekValue(result, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    } else {
        *value = result->value;
    }
    return RC_SUCCESS;
}
