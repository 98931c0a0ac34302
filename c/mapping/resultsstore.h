// Inside the results store: the record of a result, the tables of a
// Results and what the store's files share.  results.cpp says how the store
// is laid out and holds its lifetime and building; resultsblocks.cpp the
// blocks of records, their slots and the order of addition; resultsrecords.cpp
// lengths, extras and children; resultsindex.cpp the start-bit index and the
// queries by position and by index; resultssides.cpp the side tables (grammar
// objects, views, the newest result of each object, client data);
// resultsvalues.cpp values held packed or read again from the bytes; and
// resultsquery.cpp the other queries.
#ifndef TRELLAN_RESULTSSTORE_H
#define TRELLAN_RESULTSSTORE_H

#include "results.h"
#include "resultsinternal.h"

#include "blockmemory.h"
#include "bytearray.h"
#include "stringfactory.h"
#include "trace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace resultsstore {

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

// Extra starts the compact records of a window add, when they differ.
constexpr uint8_t kMixedExtra = 63;

struct MainWindow {
    uint64_t main;  // bit b: sequence number 64w+b belongs to the main run
    uint64_t first; // bit b: and its start differs from the result of the run before it
    // bit b: and it is a compact structure start of two elements or more,
    // whose elements after the first start anew
    uint64_t more;
    // the starts each of those adds (its elements less one), the same for
    // all of them, or kMixedExtra
    uint8_t extra;
};

// What a look-up needs of a window whose records add new starts, in one cache
// line: the window's bits, the distinct starts before it and the first start
// of its first, 17th, 33rd and 49th such record (UINT64_MAX past its last),
// so that a look-up reads a few neighbouring records, not a search's worth
// spread over the window.
constexpr uint32_t kMarkStep = 16;
constexpr uint32_t kWindowMarks = 3;
struct alignas(64) WindowKey {
    uint64_t main;
    uint64_t first;
    uint64_t more;
    uint64_t start;
    uint64_t marks[kWindowMarks];
    uint32_t windowAndExtra; // the window's number, and its extra (MainWindow) in the top bits
    uint32_t startsBefore;
};
constexpr unsigned kExtraShift = 26;
inline uint32_t KeyWindow(const WindowKey &key) { return key.windowAndExtra & ((1u << kExtraShift) - 1); }
inline uint8_t KeyExtra(const WindowKey &key) { return static_cast<uint8_t>(key.windowAndExtra >> kExtraShift); }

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
    return std::min<uint32_t>(kWindowMarks,
                              static_cast<uint32_t>(__builtin_popcountll(key.first | key.more) - 1) / kMarkStep);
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
    kLoose = 32,      // made by ResultCreate alone, in blocks of its own
    kRetained = 64,   // cut from the order but still held by a caller
    kSideKids = 128,  // an element's or mask's children in the Results' side table
};

} // namespace resultsstore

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
    uint32_t parent; // sequence number, resultsstore::kNoSeq for none
    // 1-based into the Results' pinned objects, 0 for none; a compact
    // structure start: 1-based into the Results' shapes
    uint32_t object;
    int32_t iteration;
    uint8_t type;
    uint8_t flags;
    // The value is a number held packed (kPackedNumber: packedBits, the
    // value type and byte order in packedType, packedBitLength), the result's
    // own bytes (kBytesOfRange) or the text of a string (kTextOfRange:
    // packedBits says where, packedType the encoding) until someone asks for
    // its Value; readers on other threads see the change through this field.
    // A structure start: the count of elements it stands for (compact), 0
    // for none, and its own name's number in packedType and packedBitLength.
    std::atomic<uint8_t> packed;
    uint8_t packedType;
    uint8_t packedBitLength;
    int8_t lengthHigh;
    uint16_t viewIndex; // 1-based into the Results' views, 0 for none
};

static_assert(sizeof(_Result) == 40, "a result record stays small: millions of them make a mapping");

namespace resultsstore {

enum PackedForm : uint8_t { kNotPacked = 0, kPackedNumber = 1, kBytesOfRange = 2, kTextOfRange = 3 };

// Values read again from the bytes, which a write-back over them would change.
inline bool ReadsBytesAgain(uint8_t form) { return form == kBytesOfRange || form == kTextOfRange; }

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

// Results made on their own (ResultCreate) live in blocks of their own, laid
// out alike, whose header has no first sequence number.
constexpr uint32_t kLooseBlock = UINT32_MAX;

// Values read again from the bytes read at most this many bits from their
// start, as the binary element reads at most that many.
constexpr uint64_t kValueBits = 8192;

// A compact structure start stands for at most one element for each byte of
// its record after the first (results.cpp).
constexpr uint32_t kMostCompactElements = sizeof(_Result) - 1;
static_assert(kMostCompactElements == RESULTS_MOST_SHAPE_ELEMENTS, "the interface says how many");

// One element of a shape: where it lies in its structure and how its value
// is read again from the bytes.
struct ShapeEntry {
    uint64_t offset;  // bits from the structure's start
    int64_t length;   // bits
    uint32_t object;  // the element's pinned number
    uint8_t form;     // RESULT_SHAPE_FORM
    uint8_t encoding; // texts: into the Results' text encodings
    bool isFloat;     // numbers, as their read plan says
    uint8_t endianness;
    uint8_t signedType;
};

// The most shapes a Results numbers; beyond, structures are not made compact.
constexpr size_t kMostShapes = size_t(1) << 20;

// The elements a compact structure start stands for.
struct Shape {
    uint32_t structure = 0; // the structure's pinned number
    uint64_t total = 0;     // bits of all its elements
    // the newest compact record of this shape, for the newest result of
    // each of its elements (kNoSeq for none)
    uint32_t newest = UINT32_MAX;
    std::vector<ShapeEntry> entries;
};

} // namespace resultsstore

struct _Results {
    std::atomic<int32_t> references{1};
    int32_t walkThreshold = 100;
    ByteArray *byteArray = nullptr;
    Result *root = nullptr;
    bool tearingDown = false;

    // The record blocks: block i holds the sequence numbers from i * resultsstore::kPerBlock.
    std::vector<char *> blocks;
    // Sequence numbers below slotEnd are records (in the order, retained or
    // free); the next result goes to nextSlot or the first free one after it.
    uint32_t nextSlot = 0;
    uint32_t slotEnd = 0;
    uint32_t lastSeq = resultsstore::kNoSeq; // the newest result in the order
    std::vector<Result *> stack;             // open structures
    // What a cut gathered to take out of lengths, by record (LengthsTaken),
    // and how many lengths it changed so (tests count them).
    std::vector<std::pair<Result *, int64_t>> lengthsTaken;
    uint64_t lengthsRecounted = 0;
    int64_t walkPosition = -1;               // seq of the result the last walk visited

    // Start-bit index.  Results that arrive in start order (at or after the
    // start of the last such result) form the main run and need no entries:
    // two bits per result say which results belong to it and which of them
    // begin a new start, and a look-up searches the records themselves.
    blockmemory::MappedArray<resultsstore::MainWindow> windows; // window w covers sequence numbers 64w..64w+63
    uint32_t lastMainSeq = resultsstore::kNoSeq;
    // Built before queries: a key for every window with a new start; for
    // every stretch of 2^bucketShift bits the first key that starts in or
    // after it, so a look-up goes straight to its few keys; and the count of
    // distinct starts of the run.
    blockmemory::MappedArray<resultsstore::WindowKey> keys;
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
    std::vector<resultsstore::Guide> guides;
    unsigned guideShift = 0;
    blockmemory::MappedArray<uint32_t> windowRanks;
    // the run's last record that adds distinct starts, and its first start
    uint32_t lastFirstSeq = resultsstore::kNoSeq;
    uint64_t lastFirstStart = 0;
    // A result joins the main run when it starts at or after mainFrom (the
    // last result's start, or the end of a compact one's elements); it adds
    // a distinct start when it starts after mainLast (the last start of the
    // run).
    uint64_t mainFrom = 0;
    uint64_t mainLast = 0;

    // The others: sorted, distinct starts; results that arrive behind the
    // end wait in pending and are merged in before the next index query.
    blockmemory::MappedArray<resultsstore::PosEntry> sorted;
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
    std::unordered_map<const Result *, resultsstore::ResultExtra> extras;
    // The byte views results were read through, each held once.
    std::vector<ByteView *> views;
    // The own names of structure starts, each held once; a structure start
    // names its own by number (NameNumberOf), so that a structure reference
    // repeated millions of times costs no entry of its own for the name.
    std::vector<HSTRING> names;
    std::unordered_map<HSTRING, uint16_t> nameNumbers;
    HSTRING lastName = nullptr;
    uint16_t lastNameNumber = 0;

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
    // The name asked for last and its entry (null for none): expressions ask
    // for the same name over and over.
    std::string lastAskedName;
    const std::vector<const void *> *lastAskedObjects = nullptr;
    bool lastAskedValid = false;

    // Grammar objects held for the results, each once (PinObject), their
    // numbers in the records, and the objects most recently found among them.
    std::unordered_map<const void *, std::pair<resultsstore::PinnedKind, uint32_t>> pinned;
    std::vector<void *> pinnedObjects;
    const void *pinCache[resultsstore::kPinCacheSize] = {};
    uint32_t pinCacheIndex[resultsstore::kPinCacheSize] = {};

    // Makes the Values of packed numbers and bytes, which readers on several
    // threads may ask for.
    std::mutex valueLock;
    size_t bytesOfRange = 0; // results whose value is read again from their bytes
    // Whether a record ever held a Value of its own: a Results of packed
    // values only goes without a visit to each of its records.
    std::atomic<bool> valuesHeld{false};
    std::vector<std::unique_ptr<resultsstore::TextEncoding>> textEncodings;
    size_t lastTextEncoding = 0;

    // Client data of the few results that carry any (the results tree's items).
    std::unordered_map<const Result *, std::pair<void *, FNRESULTUSERDATARELEASE>> userData;

    // References callers hold on results (ResultCreateReference, and the one
    // ResultCreate hands out); the tree's own hold is its order.
    std::mutex heldLock;
    std::unordered_map<const Result *, int32_t> held;
    // The blocks of results made by ResultCreate, the records used in the
    // last one and those given back; they go with the Results at the latest.
    std::vector<char *> looseBlocks;
    uint32_t looseUsed = 0;
    std::vector<Result *> looseFree;

    // The shapes of compact structure starts, found by their contents, and
    // for each pinned element the shapes that have it (shape, place).
    std::vector<resultsstore::Shape> shapes;
    std::unordered_map<std::string, uint32_t> shapeNumbers;
    std::vector<std::vector<std::pair<uint32_t, uint8_t>>> shapesOfObject;
    // compact records in the order, and the distinct starts their elements add
    size_t compactRecords = 0;
    uint64_t extraStarts = 0;
    // The Values of elements of compact structures, made when asked (under
    // valueLock), and the elements a cut took from a compact structure while
    // callers held them, each kept in a loose record.
    std::unordered_map<const Result *, Value *> elementValues;
    std::unordered_map<const Result *, Result *> retired;

    // resultsstore::Group records, carved from blocks (blockmemory.h) and reused.
    blockmemory::BlockCarver<resultsstore::Group> groupBlocks;
    std::vector<resultsstore::Group *> freeGroups;

    ~_Results()
    {
        for (ByteView *view : views)
            if (ByteViewDestroy(view) != RC_SUCCESS)
                REPORT_DESTROY("ByteView", "ResultsDestroy");
        for (size_t i = 0; i < blocks.size(); i++)
            (i == 0 ? blockmemory::GiveSmallPageBlock : blockmemory::GiveHugePageBlock)(blocks[i]);
        for (const std::unique_ptr<resultsstore::TextEncoding> &e : textEncodings)
            if (e->factory && StringFactoryDestroy(e->factory) != RC_SUCCESS)
                REPORT_DESTROY("StringFactory", "ResultsDestroy");
        for (HSTRING name : names)
            if (StringDestroy(name) != RC_SUCCESS)
                REPORT_DESTROY("QorString", "ResultsDestroy");
    }
};

namespace resultsstore {

// ---- records (resultsblocks.cpp, resultsrecords.cpp) ---------------------------

int64_t LongLengthOf(const Result *r);
// throws std::bad_alloc when a length is new to the Results' table
void SetLongLength(Result *r, int64_t length);
const ResultExtra &ExtraOf(const Result *r);

// An atomic read: the GUI thread marks a record's client data (kUserData)
// while a script on a worker walks the same results (results handed out
// change no other flag).
inline bool HasFlag(const Result *r, uint8_t flag)
{
    return (__atomic_load_n(&r->flags, __ATOMIC_RELAXED) & flag) != 0;
}

inline const BlockHeader *BlockOf(const void *r)
{
    return reinterpret_cast<const BlockHeader *>(reinterpret_cast<uintptr_t>(r) & ~(uintptr_t(kBlockBytes) - 1));
}

inline Results *OwnerOf(const Result *r) { return BlockOf(r)->owner; }

inline uint32_t SeqOf(const Result *r)
{
    const BlockHeader *block = BlockOf(r);
    if (block->firstSeq == kLooseBlock)
        return kNoSeq;
    return block->firstSeq +
           static_cast<uint32_t>((reinterpret_cast<uintptr_t>(r) - reinterpret_cast<uintptr_t>(block) - kRecordsAt) /
                                 sizeof(Result));
}

inline Result *At(const Results *rs, uint32_t seq)
{
    return reinterpret_cast<Result *>(rs->blocks[seq / kPerBlock] + kRecordsAt +
                                      size_t(seq % kPerBlock) * sizeof(Result));
}

inline Result *ParentOf(const Result *r) { return r->parent == kNoSeq ? nullptr : At(OwnerOf(r), r->parent); }

// The count of elements a compact structure start stands for, 0 for any other record.
inline uint32_t CompactCount(const Result *r)
{
    return r->type == RESULT_STRUCTURE_START_TYPE ? r->packed.load(std::memory_order_relaxed) : 0;
}
inline const Shape &ShapeOf(const Result *compact) { return OwnerOf(compact)->shapes[compact->object - 1]; }

// The pinned number of what the record is a result of.
inline uint32_t ObjectNumberOf(const Result *r) { return CompactCount(r) ? ShapeOf(r).structure : r->object; }

inline void *ObjectOf(const Result *r)
{
    uint32_t number = ObjectNumberOf(r);
    return number ? OwnerOf(r)->pinnedObjects[number - 1] : nullptr;
}

inline bool InOrder(const Result *r) { return HasFlag(r, kInOrder); }

inline Result *LastResult(const Results *rs) { return rs->lastSeq == kNoSeq ? nullptr : At(rs, rs->lastSeq); }

// ---- items: results with records and the elements of compact ones --------------

// A result as the queries see it (results.cpp): a record (sub 0), or the
// element sub - 1 of a compact structure start's record.
struct Item {
    Result *rec = nullptr;
    uint32_t sub = 0;
    explicit operator bool() const { return rec != nullptr; }
    bool operator==(const Item &other) const { return rec == other.rec && sub == other.sub; }
    bool operator!=(const Item &other) const { return !(*this == other); }
};

inline Item Stored(Result *r) { return Item{r, 0}; }
inline Result *HandleOf(const Item &item)
{
    return reinterpret_cast<Result *>(reinterpret_cast<char *>(item.rec) + item.sub);
}

// An element a cut took from a compact structure while a caller held it.
Item RetiredItem(const Result *handle);

// The record a handle lies in, and where in it (see results.cpp).
inline Item RecordOf(const Result *handle)
{
    auto at = reinterpret_cast<uintptr_t>(handle);
    auto sub = static_cast<uint32_t>((at - reinterpret_cast<uintptr_t>(BlockOf(handle)) - kRecordsAt) % sizeof(Result));
    return Item{reinterpret_cast<Result *>(at - sub), sub};
}

// The result a handle stands for.
inline Item ItemOf(const Result *handle)
{
    if (!handle)
        return Item();
    Item item = RecordOf(handle);
    if (__builtin_expect(item.sub == 0, 1))
        return item;
    uint32_t sub = item.sub;
    if (__builtin_expect(sub > CompactCount(item.rec), 0))
        return RetiredItem(handle);
    return item;
}

inline const ShapeEntry &EntryOf(const Item &element) { return ShapeOf(element.rec).entries[element.sub - 1]; }

inline RESULT_TYPE TypeOf(const Item &item)
{
    return item.sub ? RESULT_STRUCTURE_ELEMENT_TYPE : static_cast<RESULT_TYPE>(item.rec->type);
}
inline uint64_t StartOf(const Item &item) { return item.rec->start + (item.sub ? EntryOf(item).offset : 0); }
inline uint32_t ObjectNumberOf(const Item &item) { return item.sub ? EntryOf(item).object : ObjectNumberOf(item.rec); }
inline void *ObjectOf(const Item &item)
{
    uint32_t number = ObjectNumberOf(item);
    return number ? OwnerOf(item.rec)->pinnedObjects[number - 1] : nullptr;
}
inline int32_t IterationOf(const Item &item) { return item.sub ? 0 : item.rec->iteration; }
// The place in the order of addition: a compact record's elements come
// right after it.
inline uint64_t OrderOf(const Item &item) { return uint64_t(SeqOf(item.rec)) << 6 | item.sub; }
static_assert(kMostCompactElements < 64, "an element's place fits beside its record's");
// A compact record cut while callers hold it keeps its elements for them,
// but neither is in the tree any more.
inline bool ElementsInTree(const Result *compact) { return InOrder(compact); }
inline Item ParentItem(const Item &item)
{
    if (item.sub)
        return ElementsInTree(item.rec) ? Stored(item.rec) : Item();
    return Stored(ParentOf(item.rec));
}

constexpr int8_t kLengthElsewhere = INT8_MIN;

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

// throws std::bad_alloc, as SetLongLength
inline void SetLength(Result *r, int64_t length)
{
    if (!StoreLength(r, length))
        SetLongLength(r, length);
}

inline int64_t Gap(const Result *r) { return HasFlag(r, kExtra) ? ExtraOf(r).gap : 0; }
inline int64_t Padding(const Result *r) { return HasFlag(r, kExtra) ? ExtraOf(r).padding : 0; }
inline int64_t TotalLength(const Result *r) { return LengthOf(r) + Padding(r); }
inline int64_t TotalLength(const Item &item) { return item.sub ? EntryOf(item).length : TotalLength(item.rec); }

// A structure start's own name by its number among the Results' names (1-based,
// 0 for none): kept in the bytes a structure start does not use for a value.
inline uint16_t NameNumberOf(const Result *r)
{
    return r->type == RESULT_STRUCTURE_START_TYPE ? static_cast<uint16_t>(r->packedType | r->packedBitLength << 8) : 0;
}
inline void SetNameNumber(Result *r, uint16_t number)
{
    r->packedType = static_cast<uint8_t>(number);
    r->packedBitLength = static_cast<uint8_t>(number >> 8);
}
// The own name of a structure start, or none.
inline HSTRING OwnNameOf(const Result *r)
{
    if (uint16_t number = NameNumberOf(r))
        return OwnerOf(r)->names[number - 1];
    return HasFlag(r, kExtra) ? ExtraOf(r).name : nullptr;
}

inline ByteView *ViewOf(const Result *r) { return r->viewIndex ? OwnerOf(r)->views[r->viewIndex - 1] : nullptr; }
inline ByteView *ViewOf(const Item &item) { return ViewOf(item.rec); }

inline bool KidsInline(const Result *r) { return r->type == RESULT_STRUCTURE_START_TYPE; }

uint32_t PrevInOrder(const Results *rs, uint32_t seq);
uint32_t NextInOrder(const Results *rs, uint32_t seq);
// The results before and after one in the order of addition, the newest.
Item PrevItem(const Results *rs, const Item &item);
Item NextItem(const Results *rs, const Item &item);
Item LastItem(const Results *rs);
inline void InitRecord(Result *r, RESULT_TYPE type)
{
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
    r->type = static_cast<uint8_t>(type);
    r->parent = kNoSeq;
}
// TakeSlot past records callers hold or into a new block.  throws std::bad_alloc
Result *TakeSlotElsewhere(Results *rs);
// The slot for the next result of the order: nextSlot, past the records
// callers still hold.  throws std::bad_alloc
inline Result *TakeSlot(Results *rs)
{
    uint32_t seq = rs->nextSlot;
    if (__builtin_expect(seq != rs->slotEnd || seq / kPerBlock >= rs->blocks.size() || seq >= kNoSeq - 1, 0))
        return TakeSlotElsewhere(rs);
    rs->nextSlot = rs->slotEnd = seq + 1;
    return At(rs, seq);
}
void FreeSlot(Results *rs, Result *r);
// A record for ResultCreate.  throws std::bad_alloc
Result *TakeLoose(Results *rs);
// Gives a loose record back, whose contents were released.
void FreeLoose(Results *rs, Result *r);
// Releases what the loose records still hold and gives their blocks back.
void ReleaseLoose(Results *rs);

void DropLongLength(Result *r);
ResultExtra &ExtraFor(Result *r);
void DropExtra(Result *r);
// Adds delta to a length the record cannot hold itself; false when out of memory.
bool AddLongLength(Result *r, int64_t delta);
inline bool AddLength(Result *r, int64_t delta)
{
    return (r->lengthHigh != kLengthElsewhere && StoreLength(r, LengthOf(r) + delta)) || AddLongLength(r, delta);
}
// AddLengthUp for the open structure, whose enclosing structures are the open
// ones below it: the walk needs no look-ups.
inline bool AddLengthUpOpen(Results *rs, int64_t delta)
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
bool AddLengthUp(Result *s, int64_t delta);
int32_t LevelOf(const Result *r);
inline int32_t LevelOf(const Item &item)
{
    if (item.sub && !ElementsInTree(item.rec))
        return 0;
    return LevelOf(item.rec) + (item.sub ? 1 : 0);
}
// Children: a compact structure's elements first, then its records.
uint32_t ChildCount(const Result *r);
inline uint32_t ChildCount(const Item &item) { return item.sub ? 0 : ChildCount(item.rec); }
Item ChildAt(const Result *r, uint32_t index);
int32_t IndexUnderParent(const Item &item);
// ChildAppend where the children are listed.  throws std::bad_alloc
void ChildAppendListed(Results *rs, Result *parent, uint32_t child);
// throws std::bad_alloc
inline void ChildAppend(Results *rs, Result *parent, uint32_t child)
{
    auto &kids = parent->kids;
    if (KidsInline(parent) && !HasFlag(parent, kChildArray)) {
        if (kids.count == 0) {
            kids.first = child;
            kids.count = 1;
            return;
        }
        if (child == kids.first + kids.count) {
            kids.count++;
            return;
        }
    }
    ChildAppendListed(rs, parent, child);
}
void ChildRemove(Results *rs, Result *parent, uint32_t child);
void FreeChildren(Results *rs, Result *r);

// ---- the start-bit index (resultsindex.cpp) ------------------------------------

// The main run's last distinct start at or before position: the first of its
// records (seq), or the element of a compact one (sub, 1-based) that starts
// there, and the count of distinct starts before it.
struct MainFloor {
    bool any = false;
    uint64_t start = 0;
    uint32_t seq = kNoSeq;
    uint32_t sub = 0;
    uint64_t startsBefore = 0;
    const WindowKey *key = nullptr; // of seq's window
};

// IndexInsert of a result behind the main run, or of the first of a new
// window.  throws std::bad_alloc
void IndexInsertElsewhere(Results *rs, Result *r);
// throws std::bad_alloc
inline void IndexInsert(Results *rs, Result *r)
{
    uint32_t seq = SeqOf(r);
    if (__builtin_expect(rs->lastMainSeq == kNoSeq || seq / 64 >= rs->windows.size() || r->start < rs->mainFrom, 0))
        return IndexInsertElsewhere(rs, r);
    rs->indexStale = true;
    MainWindow &window = rs->windows[seq / 64];
    uint64_t bit = uint64_t(1) << (seq % 64);
    rs->keysFromWindow = std::min<size_t>(rs->keysFromWindow, seq / 64);
    window.main |= bit;
    if (r->start != rs->mainLast)
        window.first |= bit;
    rs->lastMainSeq = seq;
    rs->mainFrom = rs->mainLast = r->start;
}
void IndexRemove(Results *rs, Result *r);
// Whether the record is the main run's newest, which may become compact.
inline bool IndexLastOfMain(const Results *rs, const Result *r) { return rs->lastMainSeq == SeqOf(r); }
// The index of a record that became compact, or whose elements became fewer
// (from before, its count then).
void IndexCompacted(Results *rs, Result *r, uint32_t before);
RC IndexNormalize(Results *rs);
MainFloor FindMainFloor(const Results *rs, uint64_t position);
size_t OutStartsBelow(const Results *rs, uint64_t position);

// ---- side tables (resultssides.cpp) ----------------------------------------------

// The place in newestOfObject of a result that the per-object index counts,
// or none.
inline Result **NewestSlot(Results *rs, const Result *r)
{
    switch (r->type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_ELEMENT_TYPE:
    case RESULT_MASK_TYPE: {
        uint32_t number = ObjectNumberOf(r);
        return number ? &rs->newestOfObject[number - 1] : nullptr;
    }
    default:
        return nullptr;
    }
}
constexpr uint8_t kFarReplaced = 255;
// LogReplaced of a distance of kFarReplaced or more.  throws std::bad_alloc
void LogFarReplaced(Results *rs, uint32_t back);
// Notes what a result that becomes its object's newest replaced: the
// distance back in sequence numbers (0 for none).  throws std::bad_alloc
inline void LogReplaced(Results *rs, uint32_t seq, uint32_t replaced)
{
    uint32_t back = replaced == kNoSeq ? 0 : seq - replaced;
    if (back < kFarReplaced)
        rs->replacedLog.push_back(static_cast<uint8_t>(back));
    else
        LogFarReplaced(rs, back);
}
// throws std::bad_alloc
inline void ObjectIndexAdd(Results *rs, Result *r)
{
    Result **newest = NewestSlot(rs, r);
    if (!newest)
        return;
    LogReplaced(rs, SeqOf(r), *newest ? SeqOf(*newest) : kNoSeq);
    if (!*newest)
        rs->namesStale = true;
    *newest = r;
}
void ObjectIndexRemove(Results *rs, Result *r);
// The newest compact record of the shape becomes this one.  throws std::bad_alloc
void ShapeIndexAdd(Results *rs, Result *compact);
void ShapeIndexRemove(Results *rs, Result *compact);
// The newest result of a grammar object, none for none.
Item NewestOf(Results *rs, const void *object);
// PinObject of an object the cache does not have.
RC PinObjectElsewhere(Results *rs, RESULT_TYPE type, void *object, uint32_t *number);
// The grammar objects results point to are held once per Results, not once
// per result: the references (and the locks that guard them) would otherwise
// come and go millions of times in a large mapping.  They go with the Results.
// *number is the object's 1-based number in the records.
inline size_t PinCacheSlot(const void *object) { return (reinterpret_cast<uintptr_t>(object) >> 4) % kPinCacheSize; }
inline RC PinObject(Results *rs, RESULT_TYPE type, void *object, uint32_t *number)
{
    size_t slot = PinCacheSlot(object);
    if (rs->pinCache[slot] != object)
        return PinObjectElsewhere(rs, type, object, number);
    *number = rs->pinCacheIndex[slot];
    return RC_SUCCESS;
}
inline RC TakeObjectReference(Result *r, RESULT_TYPE type, void *object)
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
void UnpinAll(Results *rs);
RC FindOrHoldView(Results *rs, ByteView *view, uint16_t *number);
// The number of the name among the Results' names, held there; 0 when the
// names are full (the name then goes to the result's extras).
RC FindOrHoldName(Results *rs, HSTRING name, uint16_t *number);
inline RC NameNumber(Results *rs, HSTRING name, uint16_t *number)
{
    if (name == rs->lastName) { // the name of the structure started before
        *number = rs->lastNameNumber;
        return RC_SUCCESS;
    }
    return FindOrHoldName(rs, name, number);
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
void ReleaseSideTables(Results *rs);
// The shape of a structure whose first elements these are, made when new.
RC ShapeNumber(Results *rs, uint32_t structure, const std::vector<ShapeEntry> &entries, uint32_t *number);
// Releases the client data of a compact record's elements from index on.
RC ReleaseElementsUserData(Result *compact, uint32_t from);
// Gives back the client data kept for one handle, if any: its release
// function runs, then the entry goes.
RC ReleaseUserDataOf(Results *rs, const Result *handle);

// ---- values (resultsvalues.cpp) -------------------------------------------------

inline bool HoldsValue(const Result *r)
{
    return r->type == RESULT_STRUCTURE_ELEMENT_TYPE || r->type == RESULT_MASK_TYPE;
}
void NoteValueHeld(Result *r);
RC TakeValueReference(Result *r, Value *value);
void ReleaseValue(Result *r);
bool TakePackedValue(Result *r, Value *value);
// Holds a plain number packed in the record instead of a reference to its
// Value: most values of a large mapping are numbers that nobody asks for.
// The value type and the byte order share a byte of the record.
inline bool FitsRecord(const VALUE_PACKED_NUMBER &number) { return number.type < 16 && number.byteOrder < 16; }
inline void PackInto(Result *r, const VALUE_PACKED_NUMBER &number)
{
    r->packedBits = number.bits;
    r->packedType = static_cast<uint8_t>(number.type | number.byteOrder << 4);
    r->packedBitLength = number.bitLength;
}
bool TakeBytesOfRange(Result *r, Value *value);
RC ValueOf(Result *r, Value **out);
// The same for any result: the elements of a compact record make theirs from
// the bytes when first asked and keep it.
RC ValueOf(const Item &item, Value **out);
// The index of the encoding among the Results' text encodings, added when
// new; RC_NOT_FOUND when they are full.
RC TextEncodingIndex(Results *rs, const RESULT_TEXT_RANGE *text, size_t *index);
// Lets go of the Values made for a compact record's elements from index on.
void ReleaseElementValues(Result *compact, uint32_t from);

// ---- building (results.cpp) ------------------------------------------------------

RC InsertResult(Results *rs, RESULT_TYPE type, ByteView *view, uint64_t start, int64_t length, Result *parent,
                Result **out);
RC AddElement(HPARSINGRESULTS results, ByteView *view, StructureElement *element, const uint64_t *startBits,
              int64_t lengthBits, int32_t iteration, Value *value, HPARSINGRESULT *result, bool mayPack = false);
RC ReleaseRecordContents(Result *r);
// What a cut takes out of the lengths above the results it removes.  Each
// removal would walk up every enclosing structure that counts its size: a
// cut under hundreds of open structures would walk them once per result.
// Gathered instead at the first record of the walk, and passed up as each
// record goes, so a record is recounted once; those that stay, at the end.
class LengthsTaken {
public:
    explicit LengthsTaken(Results *rs) : rs_(rs), gathered_(rs->lengthsTaken) {}
    ~LengthsTaken() { Settle(); }
    // What AddLengthUp(s, delta) would do, gathered.  Never needs memory:
    // it walks up at once when it cannot gather.
    void Take(Result *s, int64_t delta);
    // r goes from the order: what was gathered for it is its own and, when
    // it adds its size, its parent's.
    void Going(Result *r);
    // The rest to the records that stay, the deepest open structures first.
    void Settle();

private:
    Results *rs_;
    // a stack, the deepest last: records go deepest first
    std::vector<std::pair<Result *, int64_t>> &gathered_;
};
void RemoveFromOrder(Results *rs, Result *r, LengthsTaken &taken);
// Whether callers hold the record or, for a compact one, one of its
// elements; call with heldLock taken.
bool IsHeld(Results *rs, const Result *r);

} // namespace resultsstore

#endif
