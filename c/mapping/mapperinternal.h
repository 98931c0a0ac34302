// Inside the structure mapper: the mapper record, the state of one structure
// being mapped, and the element attributes the mapper reads through a table.
#ifndef TRELLAN_MAPPERINTERNAL_H
#define TRELLAN_MAPPERINTERNAL_H

#include "element.h"
#include "elementnumber.h"
#include "log.h"
#include "mappingruntime.h"
#include "results.h"
#include "resultsinternal.h"
#include "stringfactory.h"
#include "structuremapper.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Attributes of the number, offset and structure-reference kinds that the
// mapper reads.  The element kinds that provide them fill the default table;
// a null slot means the kind is not available, and an element that needs it
// fails with RC_NOT_IMPLEMENTED instead of being mapped wrongly.
typedef struct _MAPPER_KIND_ACCESS {
    // reads one repetition of a value kind (the grammar model's dispatcher)
    RC(*readValue)
    (MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available, Value **value,
     int64_t *length, bool *outOfData, bool *enabled);
    RC (*numberValueExpression)(StructureElement *element, Expression **expression);
    RC (*numberMaskCount)(StructureElement *element, int32_t *count);
    RC (*numberMaskByIndex)(StructureElement *element, int32_t index, Mask **mask);
    RC (*structureRefStructure)(StructureElement *element, HSTRUCTURE *structure);
    RC (*offsetReferencedStructure)(StructureElement *element, HSTRUCTURE *structure);
    RC (*offsetReferencedSizeElement)(StructureElement *element, StructureElement **size);
    RC (*offsetRelativeTo)(StructureElement *element, StructureElement **relativeTo);
    RC (*offsetFollowNullReference)(StructureElement *element, bool *follow);
    RC (*offsetValueExpression)(StructureElement *element, Expression **expression);
    // the additional value: an expression (evaluated by the mapper) or a number
    RC (*offsetAdditional)(StructureElement *element, Expression **expression, int64_t *number);
} MAPPER_KIND_ACCESS;

// The table every new mapper starts with; tests may hand a mapper another one.
extern const MAPPER_KIND_ACCESS MapperDefaultKindAccess;
RC StructureMapperSetKindAccess(StructureMapper *mapper, const MAPPER_KIND_ACCESS *access);
// Whether the mapper makes structures compact and passes numbers read on to
// the binaries whose lengths they are (the default); tests compare its
// results with those of the general way.
RC StructureMapperSetCompact(StructureMapper *mapper, bool compact);
// Whether the mapper recalls the outcomes of structure mappings that are
// asked for again (the default); tests compare its results with those of
// mapping each anew.
RC StructureMapperSetRemember(StructureMapper *mapper, bool remember);
// Whether the mapper finds the outcomes of structures that hold themselves
// ahead of their results (the default, while it recalls); tests compare its
// results with those of recalling alone.
RC StructureMapperSetProbe(StructureMapper *mapper, bool probe);
// Whether the repetitions of a structure element or reference are mapped by
// one mapping placed again at each (the default); tests compare its results
// with those of mapping each anew.
RC StructureMapperSetPlaceAgain(StructureMapper *mapper, bool placeAgain);

// A structure at a bit position over a length in bits, reached through an
// offset: one view of the bytes there.
struct OffsetPlace {
    HSTRUCTURE structure;
    uint64_t positionBits;
    uint64_t lengthBits;
    bool operator==(const OffsetPlace &o) const
    {
        return structure == o.structure && positionBits == o.positionBits && lengthBits == o.lengthBits;
    }
    bool operator<(const OffsetPlace &o) const
    {
        return std::tie(structure, positionBits, lengthBits) < std::tie(o.structure, o.positionBits, o.lengthBits);
    }
};
// An offset target a mapping left mapped, and whether it mapped.
struct OffsetLeft {
    OffsetPlace place;
    bool success;
};
struct OffsetPlaceHash {
    size_t operator()(const OffsetPlace &target) const
    {
        uint64_t h = std::hash<HSTRUCTURE>()(target.structure);
        h = h * 0x9e3779b97f4a7c15ull ^ target.positionBits;
        h = h * 0x9e3779b97f4a7c15ull ^ target.lengthBits;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// One thing a structure's mapping read that its request does not hold, and
// what it found: the newest result of a name (of an element, or of an
// element or mask), the last result of an element, where the byte array's
// mapping began, or the state of an offset target.  The same read later finds
// the same when nothing it depends on changed.
struct MappingRead {
    enum Kind : uint8_t { ByName, ByNameOrMask, OfElement, StartPosition, OffsetTarget };
    enum TargetState : uint8_t { TargetFree, TargetFailed, TargetMapped, TargetBeingMapped };
    Kind kind = ByName;
    // what was read
    std::string name;
    const void *object = nullptr; // the element, or the structure at an offset target
    uint64_t position = 0;        // an offset target's, in bits
    uint64_t length = 0;
    // what it found: a result (its order of addition, start and value), a position or a target's state
    bool found = false;
    uint64_t order = 0;
    int64_t start = 0;
    std::string value;
    uint8_t state = TargetFree;
    bool SameRead(const MappingRead &o) const
    {
        return kind == o.kind && object == o.object && position == o.position && length == o.length && name == o.name;
    }
    // A result of the same start and value finds the same, though it be
    // another one made in its place since: what a mapping does with it is
    // the same.  (Whether it is a mapping's own goes by the one found now.)
    bool SameFinding(const MappingRead &o) const
    {
        return found == o.found && start == o.start && state == o.state && value == o.value;
    }
    bool OfResult() const { return kind == ByName || kind == ByNameOrMask || kind == OfElement; }
};

// The reads that the mappings of one element's repetitions passed on, in
// the order they came (mapperprobe.cpp), and how many had come when the last
// one that read what cannot be read again alike passed on.
struct PassedReads {
    std::vector<MappingRead> reads;
    size_t outsideAt = 0;
    bool outside = false;
};

struct PendingOffset {
    HSTRUCTURE structure;
    StructureElement *element;
    StructureElement *sizeElement;
    uint64_t position; // bytes
    uint64_t length;   // bytes
};

// The objects a structure's results, and those nested in them, can be made
// by (`any`: they cannot be told).
struct ResultsMade {
    bool any = false;
    std::unordered_set<const void *> elements;
    std::unordered_set<std::string> names;
};

struct StructurePlan;

// What the mapper reads of an element that stays the same during a run,
// found when the element is first mapped in a structure's mapping, so that
// its repetitions do not walk the grammar again.
// A plan holds for the grammar model's generation it was made at: a script
// run during the mapping may change the grammar, and the plan is made again
// when the generation moved.
struct ElementPlan {
    bool built = false;
    uint64_t generation = 0;
    StructureElement *element = nullptr;
    HSTRUCTURE enclosing = nullptr; // the element's structure when it was planned
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    bool disabled = false;
    bool mustMatch = false;
    int64_t repeatMin = 1;
    int64_t repeatMax = 1;
    Expression *repeatMinExpression = nullptr; // evaluated at every mapping of the element
    Expression *repeatMaxExpression = nullptr;
    Expression *valueExpression = nullptr; // numbers
    Value *minimum = nullptr;              // the grammar's, not owned
    Value *maximum = nullptr;
    bool hasFixedValues = false;
    std::vector<Value *> fixedValues;
    // A number's values that had another form than the element's, in its
    // form (StructureElementNumberValueInForm): the plan's own, which the
    // pointers above then name.
    std::vector<std::shared_ptr<Value>> formed;
    RC scriptRc = RC_SUCCESS;
    HSCRIPT script = nullptr;
    RC maskRc = RC_SUCCESS;
    int32_t maskCount = 0;
    // read straight into the results' packed form when usable
    NUMBER_READ_PLAN number = {false, false, 0, ENDIAN_BIG, SIGNED_TYPE_UNSIGNED};
    // a string with no checks of its value goes into the results as the
    // place of its text, decoded when someone asks
    bool lazyString = false;
    bool lazyBinary = false;         // the same for a binary: its own bytes, read again when asked
    std::vector<size_t> lengthSlots; // the structure's length variables of the element's name
    bool lengthField = false;        // the element named as the structure's length
    // A number whose value is the length of a later binary element of its
    // structure (feedsLength); in that binary's plan, the number
    // (lengthSource) and the length expression it stands for (sourcedLength)
    // (see mapperlengths.cpp).
    bool feedsLength = false;
    StructureElement *lengthSource = nullptr;
    Expression *sourcedLength = nullptr;
    // A structure element's own structure, or the one a reference refers to
    // (placeholder: a forward reference not yet resolved), its plan in the
    // run (found at its first mapping), the name its results carry, and
    // whether floating structures may be met before a reference.
    RC targetRc = RC_SUCCESS;
    HSTRUCTURE target = nullptr;
    bool placeholder = false;
    StructurePlan *targetPlan = nullptr;
    HSTRING resultName = nullptr;
    bool floatingBefore = false;
    std::string name; // looked up when first needed
    bool named = false;
    // Its results need no record of their own in a compact structure (see
    // results.cpp): mapped once, of a fixed length, its value read again from
    // its bits as shape says; a text in text's encoding, resolved into
    // codepage when textResolved.
    bool compact = false;
    RESULT_SHAPE_ELEMENT shape = {};
    RESULT_TEXT_RANGE text = {};
    STRING_CODEPAGE codepage = {};
    bool textResolved = false;
};

// What the mapper reads of a structure that stays the same during a run,
// found at its first mapping in the run and kept for its later ones: its
// settings, name and the names of its length's variables, and its
// elements' plans.
struct StructurePlan {
    // its settings as found at generation (the elements' plans carry their own)
    bool settled = false;
    uint64_t generation = 0;
    RC settledRc = RC_SUCCESS; // a query that failed
    bool debug = false;
    bool disabled = false;
    bool isStart = false;
    HSTRING name = nullptr;
    std::string nameText;
    uint64_t repeatMin = 1;
    uint64_t repeatMax = 1;
    Expression *repeatMinExpression = nullptr; // evaluated at every mapping
    Expression *repeatMaxExpression = nullptr;
    StructureElement *countElement = nullptr;
    ORDER_TYPE order = ORDER_FIXED;
    int32_t elementCount = 0;
    int64_t alignment = 0;
    // the declared length: its number, text and variables
    int64_t lengthNumber = 0;
    int32_t lengthOffset = 0;
    HSTRING lengthText = nullptr;
    Expression *lengthExpression = nullptr;
    std::string lengthTextUtf8;
    std::vector<std::string> variableNames;
    std::vector<char> variableLocal;
    std::vector<char> variableInStructure; // a number element of the structure has the name
    std::vector<char> variableReadFirst;   // the length may read it before it assigns it
    std::vector<ElementPlan> elements;     // sized at the first mapping, never again
    // The first elements that may be compact (disabled ones among them), as
    // planned at compactGeneration; the shape of each count of them with
    // results, numbered by the Results shaped (UINT32_MAX not asked yet).
    bool compactPlanned = false;
    uint64_t compactGeneration = 0;
    int32_t compactElements = 0;
    HPARSINGRESULTS shaped = nullptr;
    std::vector<uint32_t> shapes;
    // whether its outcomes are found ahead of its results (mapperprobe.cpp),
    // as decided at probeGeneration
    bool probeKnown = false;
    bool probeFirst = false;
    uint64_t probeGeneration = 0;
    uint64_t probeVerdicts = 0; // the scripting's verdicts learnt by then
    // the elements, and the names of elements and masks, its results and
    // those nested in them can be made by (mapperprobe.cpp)
    std::shared_ptr<const ResultsMade> made;
};

// What each structure mapping begins with (see StructureRun).
struct StructureRunStart {
    HSTRUCTURE structure = nullptr;
    int32_t level = 0;
    int64_t start = 0;
    uint64_t consumed = 0;
    uint64_t available = 0;
    uint64_t alignment = 0;
    uint64_t skipped = 0;
    HSTRING name = nullptr;
    const std::string *nameText = nullptr; // the plan's
    ORDER_TYPE order = ORDER_FIXED;

    // declared length
    Expression *lengthExpression = nullptr;
    HSTRING lengthText = nullptr;
    bool perIterationLength = false;
    bool lengthHasVariables = false;
    bool lengthResolved = false;
    bool lengthSet = false;
    int32_t lengthOffset = 0;
    int64_t length = 0;

    int64_t repeatMin = 1;
    int64_t repeatMax = 1;
    int64_t repeatCount = -1;
    int32_t elementCount = 0;
    uint64_t generation = 0;       // of the grammar model when elementCount was read
    StructurePlan *plan = nullptr; // the run's plan of the structure
    int debug = 0;
    bool verbose = false;
    bool failed = false;
    bool canceled = false;
    bool stop = false;
    bool abort = false;
    bool lengthRefused = false; // a declared length found before the iterations was negative or not computable
    bool repeatMaxZero = false;
    int64_t iteration = 0;
    int64_t iterationLength = 0;
    uint64_t iterationConsumed = 0;
    uint64_t alignmentSkip = 0;
    int32_t elementsMapped = -1;
    Result *openStart = nullptr;
    size_t offsetsMappedAtOpen = 0; // the run's offset targets when the open iteration began
    size_t leftOutAtOpen = 0;       // the places a probe left results out at, then

    // the element being mapped
    int64_t elementBits = 0;
    int64_t elementRepeatMin = 1;
    int64_t elementRepeatMax = 1;
    int64_t elementRepetitions = 0;

    // What the outcome of this structure's mapping depended on beyond its
    // request, with the mappings nested in it (see mapperfailure.cpp).
    uint64_t firstOwnOrder = 0;            // the order of addition its own results begin at
    bool readOutside = false;              // it read what cannot be read again alike: a script ran, or too much
    int32_t deepestLevel = 0;              // the deepest nesting level any mapping in it reached
    uint64_t mappings = 1;                 // the structure mappings it took, its own among them
    LOG_STORED_MARK messagesMark = {0, 0}; // the log's stored messages as it began
    PassedReads *passed = nullptr;         // where the reads its element's mappings pass on go too
    uint64_t readsNoted = 0;               // the reads its own elements made, of its own results too
    uint64_t readsPassed = 0;              // those of them that went to `passed` with what they found
};

// The state of one structure being mapped (one MapStructureBits).  The
// mapper keeps one for each depth of mappings nested in each other, so that
// what they hold beyond their start (texts, lists, values) is made once and
// used again by every mapping at that depth.
struct StructureRun : StructureRunStart {
    StructureRun() = default;
    StructureRun(const StructureRun &) = delete;
    StructureRun &operator=(const StructureRun &) = delete;
    ~StructureRun()
    {
        for (Value *v : lengthValues)
            if (v)
                ValueDestroy(v);
        if (numberValue)
            ValueDestroy(numberValue);
        if (lengthBinding)
            ExpressionBindingDestroy(lengthBinding);
        if (heldLengthExpression)
            ExpressionDestroy(heldLengthExpression);
    }
    // Ready for another mapping: everything as it starts, and the lists
    // empty (what they hold kept for the next).
    void Begin()
    {
        static const StructureRunStart start;
        static_cast<StructureRunStart &>(*this) = start;
        lengthFieldName.clear();
        variableNames.clear();
        variableNamePointers.clear();
        lengthVariables.clear();
        pendingOffsets.clear();
        reads.clear();
    }

    std::string lengthFieldName;
    std::vector<std::string> variableNames;
    std::vector<const char *> variableNamePointers; // null-terminated, for evaluation
    std::vector<LENGTH_VARIABLE> lengthVariables;
    // the values found for the length variables in an iteration, held until
    // the length can be evaluated (the element's own value goes before that)
    std::vector<Value *> lengthValues;
    // held until the structure ends: a script may set another length before
    // this one is worked out (the one a mapping at this depth held last)
    Expression *heldLengthExpression = nullptr;
    Value *numberValue = nullptr; // a packed number as the length hook needs it
    // the length expression's binding, for working out its value from the
    // variables found (see mapperlengths.cpp)
    ExpressionBinding *lengthBinding = nullptr;
    Expression *lengthBound = nullptr; // the expression it binds
    // its variables' names without "this." (null: "unlimited"), the binding's
    std::vector<const char *> lengthBoundNames;
    // the number read last in the iteration that feeds a binary's length,
    // null for none
    StructureElement *fedBy = nullptr;
    VALUE_PACKED_NUMBER fedNumber = {};
    std::vector<PendingOffset> pendingOffsets;
    std::vector<MappingRead> reads; // the first of each read that found what was there before it
};

// A structure's mapping as its request states it, and what came of it: when
// the outcome depended on nothing else and left no results, the same request
// has the same outcome (the name and sizes its results would have had do not
// matter then).  Level is the request's when the nesting limit took part,
// else -1: the outcome holds at every level from which the mapping's depth
// stays within the limit.
struct RememberedRequest {
    HSTRUCTURE structure;
    int64_t startBits;
    uint64_t availableBits;
    int32_t level;
    bool fill;
    bool operator==(const RememberedRequest &o) const
    {
        return structure == o.structure && startBits == o.startBits && availableBits == o.availableBits &&
               level == o.level && fill == o.fill;
    }
};
struct RememberedRequestHash {
    size_t operator()(const RememberedRequest &r) const
    {
        uint64_t h = std::hash<HSTRUCTURE>()(r.structure);
        h = h * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(r.startBits);
        h = h * 0x9e3779b97f4a7c15ull ^ r.availableBits;
        h = h * 0x9e3779b97f4a7c15ull ^ (static_cast<uint64_t>(static_cast<uint32_t>(r.level)) << 1 | r.fill);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};
// One outcome of a request, for as long as its reads find what they found.
// What a mapping did to the messages waiting in the log (see
// mapperfailure.cpp): done again where the mapping is recalled.
struct MappingMessages {
    std::shared_ptr<LogStored> stored;
};

struct RememberedOutcome {
    int64_t bitsConsumed;
    bool success;
    int32_t depth; // levels below its own that its mappings reached
    std::vector<MappingRead> reads;
    MappingMessages messages;
};
using RememberedOutcomes = std::unordered_map<RememberedRequest, std::vector<RememberedOutcome>, RememberedRequestHash>;

// The newest result of each name the run looked up that a success found
// while probing made, of the first `names` looked up when it was kept:
// recalled, the success puts these in place of all its results, so that a
// look-up after it finds what it would after a mapping for results.
struct NewestMade {
    struct Made {
        StructureElement *element;
        uint64_t startBits;
        int64_t lengthBits;
        int32_t iteration;
        Value *value; // owned
    };
    uint32_t names = 0;
    std::vector<Made> made; // in their order of addition
    NewestMade() = default;
    NewestMade(const NewestMade &) = delete;
    NewestMade &operator=(const NewestMade &) = delete;
    ~NewestMade()
    {
        for (Made &m : made)
            if (m.value)
                ValueDestroy(m.value);
    }
};

// What an outcome a probe found read beyond its request (found again alike
// for a recall) and the offset targets it left mapped; most have neither.
struct ProbedBeyond {
    std::vector<MappingRead> reads;
    std::vector<OffsetLeft> offsets;
};
// The outcome of a request found by a probe (mapperprobe.cpp), at its own
// level only.
struct ProbedOutcome {
    int64_t bitsConsumed;
    bool success;
    int32_t depth; // levels below its own that its mappings reached
    MappingMessages messages;
    std::unique_ptr<ProbedBeyond> beyond;
    std::shared_ptr<const NewestMade> newest; // a success's, when it made any name looked up
};
// The outcomes of one key, one for each set of findings of its reads (the
// states of the offset targets it met, say).  Most keys keep one, held
// here; from a second on they go in a tree of their reads: the mappings
// found each read in turn, so outcomes that found the same so far share a
// path, and a look-up makes each read once however many are kept.  A
// branch's read is the read of the outcome that made it, by index; an
// outcome found alike takes its place with reads found alike.
template <typename Kept> struct ProbedChoices {
    struct Branch {
        uint32_t kept;  // the outcome whose read this is
        uint32_t read;  // which of its reads
        uint32_t child; // the node it leads to
    };
    struct Node {
        std::vector<Branch> branches;
        int32_t kept = -1; // the outcome whose reads end here
    };
    struct Tree {
        std::vector<Kept> more; // the second on
        std::vector<Node> nodes;
    };
    Kept first{};
    std::unique_ptr<Tree> tree; // none while one is kept
    uint32_t count = 0;
    Kept &At(uint32_t index) { return index == 0 ? first : tree->more[index - 1]; }
    const Kept &At(uint32_t index) const { return index == 0 ? first : tree->more[index - 1]; }
};
// The outcomes of each key, and how many it holds over all keys.
template <typename Key, typename Kept, typename Hash> struct ProbedTable {
    using Outcome = Kept;
    std::unordered_map<Key, ProbedChoices<Kept>, Hash> outcomes;
    size_t kept = 0;
    bool Empty() const { return kept == 0; }
};
using ProbedOutcomes = ProbedTable<RememberedRequest, ProbedOutcome, RememberedRequestHash>;
// The repetitions of an element from one place on, in a structure at one
// level, within the same ends: the range's, the iteration's and the
// element's budget.
struct TailKey {
    HSTRUCTURE structure;
    const void *element;
    int32_t level;
    uint64_t position;
    uint64_t rangeEnd;
    uint64_t iterationEnd;
    uint64_t budgetEnd;
    bool operator==(const TailKey &o) const
    {
        return structure == o.structure && element == o.element && level == o.level && position == o.position &&
               rangeEnd == o.rangeEnd && iterationEnd == o.iterationEnd && budgetEnd == o.budgetEnd;
    }
};
struct TailKeyHash {
    size_t operator()(const TailKey &k) const
    {
        uint64_t h = std::hash<const void *>()(k.element) ^ std::hash<HSTRUCTURE>()(k.structure);
        for (uint64_t v : {static_cast<uint64_t>(static_cast<uint32_t>(k.level)), k.position, k.rangeEnd,
                           k.iterationEnd, k.budgetEnd})
            h = h * 0x9e3779b97f4a7c15ull ^ v;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};
// What the rest of an element's repetitions, or of a structure's
// iterations, from a place came to.
struct ProbedRest {
    uint64_t bits;
    int64_t count; // the repetitions or iterations
    int32_t deepestLevel;
    bool failed; // as the last one tried left it
    MappingMessages messages;
    std::unique_ptr<ProbedBeyond> beyond;
    std::shared_ptr<const NewestMade> newest;
};
using ProbedTails = ProbedTable<TailKey, ProbedRest, TailKeyHash>;
// The iterations of a structure from one place on, at one level, within the
// same range, as many as its most and count still allow, and whether they
// begin the structure (only its first iteration can fill all the room it
// was asked to map in, which ends its elements there).
struct RestKey {
    HSTRUCTURE structure;
    int32_t level;
    uint64_t position;
    uint64_t rangeEnd;
    int64_t left; // -1: no most
    bool fill;
    bool first;
    bool operator==(const RestKey &o) const
    {
        return structure == o.structure && level == o.level && position == o.position && rangeEnd == o.rangeEnd &&
               left == o.left && fill == o.fill && first == o.first;
    }
};
struct RestKeyHash {
    size_t operator()(const RestKey &k) const
    {
        uint64_t h = std::hash<HSTRUCTURE>()(k.structure);
        for (uint64_t v : {static_cast<uint64_t>(static_cast<uint32_t>(k.level)) << 2 | k.fill << 1 | k.first,
                           k.position, k.rangeEnd, static_cast<uint64_t>(k.left)})
            h = h * 0x9e3779b97f4a7c15ull ^ v;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};
using ProbedRests = ProbedTable<RestKey, ProbedRest, RestKeyHash>;

// The places a probe left results out at, oldest first, how many of the
// run's looked-up names each put the newest results of in place, and each
// structure's places.
struct ResultsLeftOut {
    std::vector<std::pair<uint64_t, HSTRUCTURE>> places;
    std::vector<uint32_t> namesPut;
    std::unordered_map<HSTRUCTURE, std::vector<uint64_t>> ofStructure;
    bool Empty() const { return places.empty(); }
    void Clear()
    {
        places.clear();
        namesPut.clear();
        ofStructure.clear();
    }
};

// A mapper: the mapping-runtime record the mapping context reads, and the
// state of the run.  Every mapper is made as one by StructureMapperCreate.
struct MapperState : _STRUCTURE_MAPPER {
    uint64_t fileLength = 0;
    int environment = 0;
    bool debugMessages = false;
    StructureRun *run = nullptr; // the structure being mapped
    bool fillRemaining = true;
    FNPROCESS_RESULT walkCallback = nullptr;
    void *walkContext = nullptr;
    FNPROGRESS progress = nullptr;
    void *progressContext = nullptr;
    FNCANCELWANTED cancelWanted = nullptr; // asked from any thread
    void *cancelWantedContext = nullptr;
    // nesting depth a nested mapper continues from
    int32_t baseLevel = 0;
    const MAPPER_KIND_ACCESS *kinds = &MapperDefaultKindAccess;
    // the plans of the structures mapped in the current run
    std::unordered_map<HSTRUCTURE, StructurePlan> structurePlans;
    // the states of the structures being mapped, one for each depth of
    // mappings nested in each other, and how many are in use
    std::vector<std::unique_ptr<StructureRun>> runs;
    size_t runsInUse = 0;
    // the places that offset chains are mapping right now
    std::set<OffsetPlace> offsetTargets;
    // Those that offsets of this run mapped, and whether each did: a place
    // is mapped once however many offsets lead to it (an offset that gives
    // the structure another length there maps that view too).  The order they were
    // mapped in lets a structure that takes its results back forget the
    // targets it mapped.
    std::unordered_map<OffsetPlace, bool, OffsetPlaceHash> offsetsMapped;
    std::vector<OffsetPlace> offsetsMappedOrder;
    // structures whose first repeated target the log was told of
    std::unordered_set<HSTRUCTURE> offsetRepeatsTold;
    // elements and structures the log was told could not be computed
    std::unordered_set<const void *> uncomputableTold;
    // script engines: Lua, Python, binary template; made on first request
    ScriptEngine *scriptEngines[3] = {nullptr, nullptr, nullptr};
    bool scriptEngineMade[3] = {false, false, false};
    const MAPPER_SCRIPT_ENGINES *scriptEngineMaker = nullptr;
    // whether the grammar's scripts may run (asked of the policy once)
    FNSCRIPTPOLICY scriptPolicy = nullptr;
    void *scriptPolicyContext = nullptr;
    bool scriptsDecided = false;
    bool scriptsWithheld = false;
    bool canceled = false;
    // a run is going on (a script's own call to map again is refused)
    bool running = false;
    // the Results of a script's `process`: one reference, kept as the current
    // Results until the next run or the mapper's release
    HPARSINGRESULTS keptResults = nullptr;
    // structures whose first elements allow it are made compact, numbers
    // pass their values on to the binaries whose lengths they are, and
    // iteration lengths are worked out from their variables alone
    bool compact = true;
    uint64_t lengthsPassedOn = 0; // binary lengths taken so (tests count them)
    uint64_t lengthsBound = 0;    // iteration lengths worked out through the run's binding
    // repeated structures are mapped by one mapping placed again at each
    bool placeAgain = true;
    // Outcomes of mappings that may be asked for again (mapperfailure.cpp):
    // the newer and the older table, at the grammar model's generation
    // they hold for; none while a script runs.  A nested mapper (of a
    // grammar reference) uses those of the mapper that began the run.
    bool remember = true;
    RememberedOutcomes remembered[2];
    size_t rememberedReads = 0; // the reads kept with the newer table's outcomes
    uint64_t rememberedGeneration = 0;
    int32_t scriptsRunning = 0;
    // Outcomes and element tails found while probing, newer and older table
    // each (mapperprobe.cpp); forgotten with the remembered outcomes.  While
    // probing, this mapper maps for outcomes alone and takes its results
    // back afterwards.
    ProbedOutcomes probed[2];
    ProbedTails tails[2];
    ProbedRests rests[2];
    // What mappings did to the messages lately: most that are kept did the
    // same (a level's limit met, say), and keep one copy.
    MappingMessages recentMessages[4];
    size_t recentMessagesNext = 0;
    bool probe = true;
    bool probing = false;
    // Whether a structure of the run's grammars can reach itself: only then
    // are outcomes remembered and probed, and what mappings read noted.
    // Decided once for each generation of the grammar model.
    bool mayRecurse = true;
    uint64_t recursionGeneration = UINT64_MAX;
    uint64_t probeShortcuts = 0; // successes and repetitions a probe recalled: results it did not make
    // While probing, where recalls left out the results a mapping would have
    // made: a read that finds a result older than one of them, or none, may
    // have missed one left out.
    ResultsLeftOut resultsLeftOut;
    // Whether each element asked adds results of its own name only
    // (mapperlengths.cpp), at the grammar model's generation found: the
    // plans of a structure's numbers ask it of every element after them.
    std::unordered_map<StructureElement *, bool> addsOnlyItsOwn;
    uint64_t addsOnlyItsOwnGeneration = 0;
    // The names the run looked results up by, in the order first looked up.
    std::vector<std::string> namesLookedUp;
    std::unordered_map<std::string, uint32_t> nameLookedUpAt;
    // A read in the probe may have missed one: what the probe finds from
    // there on cannot be kept, and it ends as a cancelled run does.
    bool probeSpoiled = false;
    uint64_t restsRecalled = 0;      // rests of a structure's iterations a probe recalled (tests count them)
    uint64_t mappingsRecalled = 0;   // remembered outcomes given in place of a mapping (tests count them)
    uint64_t failuresNotMapped = 0;  // iterations mapped for results that a probe found failing
    uint64_t probesSpoiled = 0;      // probes that read where results were left out
    uint64_t newestPutInPlace = 0;   // results a recalled success put in place of its own
    uint64_t readsPastLeftOut = 0;   // reads by name or element that looked past where results were left out
    size_t mostProbedOfARequest = 0; // the most outcomes a probe kept for one request, each found by other reads
    uint64_t structureMappings = 0;  // MapStructureBits calls of the run, recalled ones and nested mappers' among them
    // the mapper whose structure a nested mapper maps in, and that structure
    MapperState *outer = nullptr;
    StructureRun *outerRun = nullptr;
    // a progress report of the run asked to cancel it
    bool progressCanceled = false;
};

inline MapperState *StateOf(StructureMapper *mapper) { return static_cast<MapperState *>(mapper); }

// The mapper that began the run a mapper maps in.
inline MapperState *FirstMapperOf(MapperState *mapper)
{
    while (mapper->outer)
        mapper = mapper->outer;
    return mapper;
}

enum { MAPPER_MAX_LEVEL = 256 };

// One "MAP" message; position UINT64_MAX means none.
void MapperMessage(MapperState *mapper, int flags, uint64_t positionBits, LOG_SEVERITY severity, const char *format,
                   ...) __attribute__((format(printf, 5, 6)));

// What to map: one structure over a range of bits.
struct StructureRequest {
    HSTRUCTURE structure;
    HSTRING resultName;      // the name of its results; null: the structure's own
    bool fill;               // the last iteration extends to the end of the range
    bool addSizeToEnclosing; // its size counts into the enclosing structure's
    int64_t startBits;
    uint64_t availableBits;
    int32_t level;                 // nesting depth, bounded by MAPPER_MAX_LEVEL
    StructurePlan *plan = nullptr; // the structure's plan in the run, when the caller holds it
};

// What came of it.  Left as the caller set it when the set-up fails before
// it begins.
struct StructureOutcome {
    int64_t bitsConsumed = 0;
    bool success = false;
    bool canceled = false;
};

// The mapping steps (mapperloop.cpp; the elements in mapperelements.cpp).
RC MapStructureBits(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome);
RC MapElement(MapperState *mapper, StructureRun *run, StructureElement *element, int64_t budgetBits);
RC MapPlannedElement(MapperState *mapper, StructureRun *run, ElementPlan &plan, int64_t budgetBits);
// Finds what a plan holds (the length variables' against the run's names).
RC BuildElementPlan(MapperState *mapper, const StructureRun &run, StructureElement *element, ElementPlan *plan);

// What the structure being mapped read beyond its request
// (mapperfailure.cpp): the newest result of a name (null: none has it), the
// last result of an element, where the byte array's mapping began, or state
// that cannot be read again alike.
void MapperNoteNameRead(MapperState *mapper, const char *name, bool withMasks, Result *result);
// A look-up inside the structure being mapped ("this."), and the newest
// result of the name it found before looking inside.
void MapperNoteLocalRead(MapperState *mapper, const char *name, Result *newest);
void MapperNoteElementRead(MapperState *mapper, StructureElement *element, Result *result);
void MapperNoteStartPositionRead(MapperState *mapper, uint64_t position);
void MapperNoteOutsideRead(MapperState *mapper);

// The grammar-reference kind's read operation (mappergrammarref.cpp): finds
// the referenced grammar, loading it when it is named by file, and maps it
// with a nested mapper over the same bytes.
RC MapperMapGrammarReference(StructureMapper *mapper, StructureElement *element, int64_t position, int64_t available,
                             Value **value, int64_t *length, bool *outOfData, bool *enabled);

// Evaluates into the scratch value and reads it as a signed number.
RC MapperEvaluateSigned(MapperState *mapper, Expression *expression, const char *const *names, LENGTH_VARIABLE *slots,
                        int64_t *number);
// The name of an element or structure as UTF-8 ("" without one).
std::string MapperElementName(StructureElement *element);
std::string MapperStructureName(HSTRUCTURE structure);

#endif
