// The mapper loop's parts and what each gives the others: one structure over
// a range of bits and its iterations (mapperloop.cpp), the elements of an
// iteration (mapperelements.cpp), the value kinds (mappervalues.cpp), the
// first elements of compact structures (mappercompact.cpp), declared lengths
// (mapperlengths.cpp), offsets (mapperoffsets.cpp), embedded and referenced
// structures (mapperreferences.cpp), and what a failure takes back
// (mapperfailure.cpp).  Sums of positions and lengths that come from the file
// are computed in 128 bits so that no value can wrap.
#ifndef TRELLAN_MAPPERLOOPPARTS_H
#define TRELLAN_MAPPERLOOPPARTS_H

#include "mapperinternal.h"
#include "qorstring.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mapperloop {

typedef __int128 Wide;

const uint64_t kNoPosition = UINT64_MAX;

// Mostly the value fits: its high half alone tells.
inline uint64_t ClampToU64(Wide v)
{
    int64_t high = static_cast<int64_t>(v >> 64);
    if (high == 0)
        return static_cast<uint64_t>(v);
    return high < 0 ? 0 : UINT64_MAX;
}

inline int64_t ClampToI64(Wide v)
{
    int64_t low = static_cast<int64_t>(v);
    if (static_cast<Wide>(low) == v)
        return low;
    return v < 0 ? INT64_MIN : INT64_MAX;
}

// Whether sums and differences of these cannot wrap in 64 bits: each is
// below 2^61 (a file's bits are).
inline bool Small(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return ((a | b | c | d) >> 61) == 0; }

// The declared length with its offset, in bits.
inline Wide DeclaredBits(const StructureRunStart &c)
{
    // a length from the file may be any 64-bit number
    if (c.length >= 0 && c.length < (int64_t(1) << 56))
        return (static_cast<int64_t>(c.lengthOffset) + c.length) * 8;
    return (static_cast<Wide>(c.lengthOffset) + c.length) * 8;
}

inline std::string Utf8(HSTRING s)
{
    const char *text = nullptr;
    if (s && StringQueryUTF8String(s, &text) == RC_SUCCESS && text)
        return text;
    return std::string();
}

inline bool StartsWith(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A value as the messages show it (mappervalues.cpp).
std::string ValueText(MapperState *mapper, Value *value);

// An element's name, looked up only when a message or a length needs it:
// most elements of a large mapping never do.
class LazyName {
public:
    explicit LazyName(StructureElement *element) : element_(element), text_(&own_), done_(&ownDone_) {}
    // the plan keeps the name for the element's later repetitions
    explicit LazyName(ElementPlan &plan) : element_(plan.element), text_(&plan.name), done_(&plan.named) {}
    LazyName(const LazyName &) = delete;
    LazyName &operator=(const LazyName &) = delete;
    const std::string &str()
    {
        if (!*done_) {
            *text_ = MapperElementName(element_);
            *done_ = true;
        }
        return *text_;
    }
    const char *c_str() { return str().c_str(); }

private:
    StructureElement *element_;
    std::string own_;
    bool ownDone_ = false;
    std::string *text_;
    bool *done_;
};

// ---- the set-up of a structure (mapperloop.cpp)

// The structure's settings in its plan, as they are now.
RC SettleStructurePlan(MapperState *mapper, HSTRUCTURE structure, StructurePlan &plan);

// ---- declared lengths (mapperlengths.cpp)

// The names of the plan's declared length and of its variables.
RC PlanStructureLength(HSTRUCTURE structure, StructurePlan &plan);
RC PrepareStructureLength(MapperState *mapper, StructureRun &c, bool *nameNotFound);
// Where a binary element's length is the bare name of a number element
// before it in the structure, mapped once in each iteration with nothing
// between them that adds a result of that name, the number's packed read
// passes its value on to the binary, which need not look it up among the
// results: the plans of the two say so.
void PlanLengthSource(MapperState *mapper, const StructureRun &run, ElementPlan *plan);
// Called for a number element's value while the iteration's length is open.
RC LengthHook(MapperState *mapper, StructureRun &c, const ElementPlan &plan, LazyName &name, Value *value);

// ---- offsets (mapperoffsets.cpp)

// The offset branch of an element repetition.
RC ReadOffset(MapperState *mapper, StructureRun &c, StructureElement *element, uint64_t p, int64_t b,
              int64_t *bitsRead);
// The structures the offsets of an accepted iteration refer to.
RC ProcessOffsetStructures(MapperState *mapper, StructureRun &c);

// ---- value kinds (mappervalues.cpp)

// What came of reading a number straight into the packed form.
enum class PackedRead {
    General,  // the general way must read it (nothing happened)
    Rejected, // a value it must match it does not (nothing happened)
    Stopped,  // a length it is a variable of failed (c says how)
    Read,     // the number is read, checked and counted into the length
};

// Reads a number element that needs nothing of its own Value (no value
// expression, no masks, no messages of its value) from the bytes straight
// into the packed form; its checks compare the run's one Value.
RC ReadPackedNumberOnly(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, bool mustMatch,
                        VALUE_PACKED_NUMBER *number, PackedRead *outcome);
// One repetition of a binary, number or string element.
RC ReadValueKind(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, bool mustMatch,
                 int64_t *bitsRead);

// ---- compact structures (mappercompact.cpp)

// Maps the structure's first elements as the element loop would (their
// reads, checks and the lengths they are variables of alike), but the open
// structure stands for their results where it can, so that they need no
// records.  *next: the first element the element loop maps; *done: the
// element loop has nothing more to map.
RC MapCompactElements(MapperState *mapper, StructureRun &c, int32_t *next, bool *done);

// ---- the elements of an iteration (mapperelements.cpp)

RC MapStructureElements(MapperState *mapper, StructureRun &c);

// The bits the iteration and the range still have room for.
inline uint64_t RoomLeft(const StructureRun &c)
{
    if (Small(c.available, c.consumed, c.iterationConsumed, static_cast<uint64_t>(c.iterationLength))) {
        int64_t inRange = static_cast<int64_t>(c.available - c.consumed) - static_cast<int64_t>(c.iterationConsumed);
        int64_t inIteration = c.iterationLength - static_cast<int64_t>(c.iterationConsumed);
        int64_t room = inRange < inIteration ? inRange : inIteration;
        return room < 0 ? 0 : static_cast<uint64_t>(room);
    }
    Wide inRange = static_cast<Wide>(c.available) - c.consumed - c.iterationConsumed;
    Wide inIteration = static_cast<Wide>(c.iterationLength) - c.iterationConsumed;
    return ClampToU64(inRange < inIteration ? inRange : inIteration);
}
// Where an element's next repetition begins, and the bits it may read.
inline uint64_t RepetitionPlace(const StructureRun &c)
{
    if (Small(static_cast<uint64_t>(c.start), c.consumed, c.iterationConsumed, 0))
        return static_cast<uint64_t>(c.start) + c.consumed + c.iterationConsumed;
    return ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed);
}
inline int64_t RepetitionBudget(const StructureRun &c, int64_t budget)
{
    uint64_t room = RoomLeft(c);
    if (Small(room, static_cast<uint64_t>(budget), static_cast<uint64_t>(c.elementBits), 0)) {
        int64_t left = budget - c.elementBits;
        return static_cast<int64_t>(room) < left ? static_cast<int64_t>(room) : left;
    }
    Wide left = static_cast<Wide>(budget) - c.elementBits;
    return ClampToI64(static_cast<Wide>(room) < left ? static_cast<Wide>(room) : left);
}

// The element an element mapping repeats and the plan it reads.
struct ElementFollow {
    explicit ElementFollow(ElementPlan &shared)
        : plan(&shared), element(shared.element), enclosing(shared.enclosing), kind(shared.kind),
          generation(shared.generation)
    {
    }
    ElementPlan *plan;
    std::unique_ptr<ElementPlan> own;
    StructureElement *element;
    HSTRUCTURE enclosing;
    STRUCTURE_ELEMENT_TYPE kind;
    uint64_t generation;
    bool gone = false;
};

// The script attached to an element runs after each of its repetitions, on
// the mapper's engine of its language, with the repetition's value as
// "currentValue" (none for the kinds that have no value of their own).
RC RunElementScript(MapperState *mapper, const ElementPlan &plan);

// The repetitions of a structure element or reference, where nothing is
// remembered for recursion: one mapping of the structure is placed again at
// each repetition, set up as before where its set-up read nothing that the
// place or the results change (mapperloop.cpp), so that a repeated
// reference costs what the iterations of a repeated nested structure cost.
// *more: the element loop maps them (as any repetitions).
RC RepeatStructure(MapperState *mapper, StructureRun &c, ElementFollow &f, int64_t budget, bool *more);

// After a script changed the grammar: the repetitions go on with the
// element's settings as they are now, or end (gone) when the element was
// taken out of its structure (it may be freed) or became another kind.
RC FollowChangedGrammar(MapperState *mapper, StructureRun &c, ElementFollow &f);

// What follows a repetition that read bitsRead bits at p: it is counted and
// checked, and the element's script runs; *more: the next repetition follows.
__attribute__((always_inline)) inline RC AfterRepetition(MapperState *mapper, StructureRun &c, ElementFollow &f,
                                                         uint64_t p, int64_t bitsRead, bool *more)
{
    *more = false;
    RC rc;
    if (GrammarModelGeneration() != f.generation && (rc = FollowChangedGrammar(mapper, c, f)) != RC_SUCCESS)
        return rc;
    if (c.failed || c.canceled) {
        if (c.verbose)
            MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_DEBUG, "Failed to read element '%s'",
                          f.gone ? "" : MapperElementName(f.element).c_str());
        return RC_SUCCESS;
    }
    if (bitsRead < 1)
        return RC_SUCCESS;
    c.iterationConsumed += static_cast<uint64_t>(bitsRead);
    c.elementBits += bitsRead;
    c.elementRepetitions++;
    c.elementsMapped++;
    if (Small(c.consumed, c.iterationConsumed, c.available, 0)
            ? c.consumed + c.iterationConsumed > c.available
            : static_cast<Wide>(c.consumed) + c.iterationConsumed > static_cast<Wide>(c.available)) {
        if (c.verbose)
            MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_INFO,
                          "Actual structure length '%ld' exceeds defined length '%ld'",
                          static_cast<long>(c.iterationConsumed / 8 + c.consumed / 8),
                          static_cast<long>(c.iterationLength / 8));
        c.failed = true;
        return RC_SUCCESS;
    }
    if (f.gone)
        return RC_SUCCESS;
    if (f.plan->script || f.plan->scriptRc != RC_SUCCESS) {
        rc = RunElementScript(mapper, *f.plan);
        if (rc == RC_SUCCESS && GrammarModelGeneration() != f.generation)
            rc = FollowChangedGrammar(mapper, c, f);
        if (rc != RC_SUCCESS || f.gone)
            return rc;
    }
    if (c.iterationLength >= 0 && c.iterationConsumed == static_cast<uint64_t>(c.iterationLength))
        return RC_SUCCESS;
    if (c.order == ORDER_VARIABLE) {
        TRACE_INFO("Order: Variable");
        return RC_SUCCESS;
    }
    *more = !c.failed;
    return RC_SUCCESS;
}

// ---- embedded and referenced structures (mapperreferences.cpp)

// The floating structures tried before a reference in the structure: those
// of its building block and of the block's parents (appended to found, when
// asked for).  *any: there are some, or may be (an error: not all are told).
RC FloatingStructuresBefore(HSTRUCTURE structure, bool *any, std::vector<HSTRUCTURE> *found = nullptr);
// What a plan holds of the structure a structure element or reference maps.
void PlanStructureTarget(MapperState *mapper, const StructureRun &run, ElementPlan *plan);
// A structure element's own structure, one level deeper, at p with b bits.
RC MapEmbeddedStructure(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b,
                        int64_t *bitsRead);
// A structure reference: the floating structures before it, which move p
// and take from b, then the structure it refers to.
RC MapReferencedStructure(MapperState *mapper, StructureRun &c, ElementFollow &f, uint64_t *p, int64_t *b,
                          int64_t *bitsRead);
// The request of a structure element's or reference's structure as a
// repetition at p with b bits, one level deeper.
StructureRequest RepetitionRequest(MapperState *mapper, const StructureRun &c, ElementPlan &plan, uint64_t p,
                                   int64_t b);

// ---- failure and backtracking (mapperfailure.cpp)

// The open iteration goes, with what it holds and the offset targets it mapped.
RC CutOpenStart(MapperState *mapper, StructureRun &c);
// Everything added after a result goes, with the offset targets mapped and the
// places results were left out at since the marks.
RC TakeBackAfter(MapperState *mapper, StructureRun &c, Result *lastKept, size_t offsetsMark, size_t leftOutMark);
// The order of addition the next result takes.
uint64_t NextAdditionOrder(MapperState *mapper);
// A probe recalled mappings of the structure that hold: the results they
// stand for are not made here, but for the newest of the names looked up
// that they made (when told).
void LeaveResultsOut(MapperState *mapper, HSTRUCTURE structure, const NewestMade *newest);
// The names looked up in the run: what a success made of each is kept with it.
void NoteNameLookedUp(MapperState *mapper, const std::string &name);
// The newest results of the names looked up among those added from the
// order on; null when none can be told.
std::shared_ptr<const NewestMade> NewestSince(MapperState *mapper, uint64_t ownFrom);
// The places results were left out at since the mark (their count then) go
// with the results they stand among.  Counted, not ordered: a recall that
// ends a structure and one that begins the next one take the same order.
void ResultsLeftOutGoBack(MapperState *mapper, size_t mark);
// Whether a read that found the result (none: null) may have missed a newer
// one that was left out: one the structure left out can make.
bool MayHaveMissed(MapperState *mapper, const MappingRead &read, Result *result);

// Whether an error ends the run: memory, a cancel, the file or the system
// failing, a kind or a state the mapper lacks.  Any other error of computing
// an element's or a structure's length, count, value or target fails that
// element or structure, as one that does not match fails.
bool EndsTheRun(RC rc);
// Fails the element being mapped at a position, for what of it (its
// "length", "repeat count", ...) could not be computed, and says so: the
// first time for each element in a run (forced, so that a successful run
// shows it too), and each time when the structure is verbose.
void FailUncomputableElement(MapperState *mapper, StructureRun &c, StructureElement *element, uint64_t positionBits,
                             const char *what, RC rc);
// The same for the structure being mapped, at its start or at the iteration
// under way; the caller ends it as failed.
void FailUncomputableStructure(MapperState *mapper, StructureRun &c, uint64_t positionBits, const char *what, RC rc);

// Whether a structure of the grammar, or of the run a nested mapper maps in,
// can reach itself (nested, referenced, through an offset or a floating
// structure, or through a grammar reference): a grammar whose structures
// cannot maps with nothing remembered, probed or noted for recursion.
bool MapsRecursively(MapperState *mapper);
// The stored messages of the log as a mapping begins; what the mapping did
// to them since (false in *kept: too much to keep, the mapping is not to be
// recalled); and the same done again where a mapping is recalled.
void MarkMessages(MapperState *mapper, LOG_STORED_MARK *mark);
MappingMessages MessagesSince(MapperState *mapper, const LOG_STORED_MARK &mark, bool *kept);
void MessagesAgain(MapperState *mapper, const MappingMessages &messages);
// Whether the reads find what they found.
bool ReadsFindTheSame(MapperState *mapper, const std::vector<MappingRead> &reads);
// A read made again now, what it finds in `now`; false when it cannot be
// made alike (a result a probe may have left out, say).
bool ReadAgain(MapperState *mapper, const MappingRead &read, MappingRead *now);
// Whether a read made again found what it found then.
bool FoundNowAsThen(const MappingRead &now, const MappingRead &then);
// Whether two lists of reads made the same reads in turn and found the same.
bool FoundAlike(const std::vector<MappingRead> &a, const std::vector<MappingRead> &b);
// What a mapping not made again passes on to the mapping that asks for it,
// as its own would: its reads, the deepest level it reached, one mapping.
void PassOnRecalled(MapperState *mapper, const std::vector<MappingRead> &reads, int32_t deepestLevel);
// The offset targets mapped since the mark go with the results taken back:
// an offset that reaches one of them again maps it anew.
void ForgetOffsetTargetsSince(MapperState *mapper, size_t mark);
// The offset targets mapped since the mark, for a recall to leave them
// mapped again; false when they are too many to keep.
bool OffsetTargetsSince(MapperState *mapper, size_t mark, std::vector<OffsetLeft> *left);
// Leaves them mapped as the mapping recalled did; false (and nothing left)
// when there is no room.
bool LeaveOffsetTargets(MapperState *mapper, const std::vector<OffsetLeft> &left);
// The outcome of a mapping remembered for the same request, with what it
// read passed on to the mapping that asks for it; false when there is none.
bool RecallMapping(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome);
// Remembers the outcome of a mapping, with what it read that was there
// before it, when it left nothing behind (no results, no offset targets).
void RememberMapping(MapperState *mapper, const StructureRequest &request, const StructureRun &c,
                     const StructureOutcome &outcome, bool leftResults);
// What a mapping read counts for the mapping it is nested in (in the mapper
// that began a nested mapper's run when acrossMappers).
void PassOnReads(const StructureRun &c, StructureRun *caller, bool acrossMappers);
// The state of an offset target as the structure being mapped reads it
// (a MappingRead::TargetState).
uint8_t NoteOffsetTarget(MapperState *mapper, const OffsetPlace &place);

// ---- outcomes found ahead of results (mapperprobe.cpp)

// Whether a structure's outcomes are found by a probe before it is mapped
// for its results: it holds itself, and its outcome follows from its request
// and the bytes alone.
bool ProbeFirst(MapperState *mapper, HSTRUCTURE structure);
// What a probe's start leaves to take back should it read where it left
// results out: the messages written since (they come earlier than the
// mapping writes them, or not at all) and what the log was told once a run.
class ProbeStart {
public:
    RC Mark(MapperState *mapper);
    // After the probe: whether it was spoiled.  A spoiled one's messages and
    // what it told go back (and the outcomes kept once it told the log
    // something once a run), and the rest of the run maps the structure
    // without probing it, so that it is not probed again at each place and
    // level for nothing.
    bool Spoiled(MapperState *mapper, HSTRUCTURE structure);

private:
    LOG_STORED_MARK messages_{};
    std::unordered_set<HSTRUCTURE> offsetRepeatsTold_;
    std::unordered_set<const void *> uncomputableTold_;
};
// The outcome a probe found for the request: while probing any, else a
// failure only (a success is mapped for its results).  Passed on as a
// mapping of its own would be.  *probed: a probe found an outcome.
bool RecallProbed(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome, bool *probed);
void RememberProbed(MapperState *mapper, const StructureRequest &request, const StructureOutcome &outcome,
                    int32_t deepestLevel, const MappingMessages &messages, const std::vector<MappingRead> &reads,
                    size_t offsetsFrom, uint64_t ownFrom);
// Everything a probe added after the result goes (all of it when null).
RC TakeBackProbe(MapperState *mapper, Result *lastKept);
// Forgets what probes found.
void ForgetProbed(MapperState *mapper);
// Forgets every outcome remembered, and what probes found.
void ForgetRemembered(MapperState *mapper);

// Places a probe notes in a run, and what followed each: from the first on
// the reads that the mappings nested in the run pass on are collected, and
// what came after a place (the reads beyond it, the offset targets it left
// mapped, what it did to the messages) is told for it.
class FollowedPlaces {
public:
    FollowedPlaces(const FollowedPlaces &) = delete;
    FollowedPlaces &operator=(const FollowedPlaces &) = delete;

protected:
    struct Place {
        LOG_STORED_MARK messages;
        size_t passedFrom;  // the reads passed on before it
        uint64_t ownFrom;   // the order of addition what follows begins its own results at
        size_t offsetsFrom; // the offset targets mapped before it
    };
    FollowedPlaces(MapperState *mapper, StructureRun &c) : mapper_(mapper), c_(c) {}
    ~FollowedPlaces() { StopCollecting(); }
    // The run's passed reads come here, and go on where they went before
    // when the collection stops.
    void Collect();
    void StopCollecting();
    Place Here() const;
    // Whether what followed the places can be kept: the run ended without a
    // cancel or an error, under the grammar it began with.
    bool Keepable() const;
    // What followed the place; false when it cannot be kept.
    bool WhatFollowed(const Place &place, std::vector<MappingRead> *reads, std::vector<OffsetLeft> *offsets,
                      MappingMessages *messages) const;
    MapperState *mapper_;
    StructureRun &c_;
    bool collecting_ = false;
    uint64_t generation_ = 0; // of the grammar model as the places began

private:
    PassedReads passed_;
    PassedReads *savedPassed_ = nullptr;
};

// The repetitions of a structure element while probing: from a place on,
// the rest of them comes out the same whatever came before, so that the rest
// found once is recalled, and a structure repeated inside itself is walked
// once per place and level.
class ProbedRepetitions : private FollowedPlaces {
public:
    ProbedRepetitions(MapperState *mapper, StructureRun &c, const ElementPlan &plan, int64_t budget)
        : FollowedPlaces(mapper, c), element_(plan.element), target_(plan.target)
    {
        if (mapper->probing)
            Begin(plan, budget);
    }
    // At the top of a repetition at p: true when the rest was recalled into
    // the run; else the place is noted.
    bool Recall(uint64_t p) { return applies_ && RecallAt(p); }
    // After the repetitions ended without an error: what followed each
    // place noted is kept.
    void Keep()
    {
        if (applies_)
            KeepAll();
    }

private:
    void Begin(const ElementPlan &plan, int64_t budget);
    bool RecallAt(uint64_t p);
    void KeepAll();
    struct Mark {
        TailKey key;
        uint64_t iterationConsumed;
        int64_t repetitions;
        Place place;
    };
    TailKey KeyAt(uint64_t p) const;
    const void *element_;
    HSTRUCTURE target_; // the structure repeated
    uint64_t budgetEnd_ = 0;
    bool applies_ = false;
    std::vector<Mark> marks_;
};

// The iterations of a structure from one place on.  In fixed order, with
// no declared length or alignment, an iteration begins where the last ended
// with the rest of the range for its room, so what follows a place depends
// on the place, the range's end, the iterations its most or count still
// allow, whether it is the structure's first (only that one can fill all
// the room the structure was asked to map in), and what the iterations
// read.  A rest is kept only where they read nothing beyond themselves: no
// result from before it, no offset target (a probe finds such reads in
// results it did not make, and an offset chain's state is more than its
// reads tell), and the structure's own elements nothing at all (they may
// read its earlier iterations).  While probing, the rest found once is
// recalled whole, so that a structure repeated without limit inside itself
// walks each place once per level; mapping for results, a rest the probe
// found to hold no iteration ends the structure there without mapping the
// iteration that fails.
class ProbedIterations : private FollowedPlaces {
public:
    ProbedIterations(MapperState *mapper, StructureRun &c, bool fill) : FollowedPlaces(mapper, c), fill_(fill)
    {
        MapperState *memory = FirstMapperOf(mapper);
        if (mapper->probing || !memory->rests[0].Empty() || !memory->rests[1].Empty())
            Begin();
    }
    // Before an iteration begins: true when the rest was recalled into the
    // run (the loop ends); else, while probing, the place is noted.
    bool Recall() { return applies_ && RecallAt(); }
    // After the loop ended without an error: what followed each place noted is kept.
    void Keep()
    {
        if (collecting_)
            KeepAll();
    }

private:
    void Begin();
    bool RecallAt();
    void KeepAll();
    struct Mark {
        RestKey key;
        int64_t iteration;
        uint64_t consumed;
        uint64_t readsNoted; // the structure's own reads before it
        uint64_t readsPassed;
        Place place;
    };
    bool fill_;
    uint64_t rangeEnd_ = 0;
    bool applies_ = false;
    std::vector<Mark> marks_;
};

// A script runs for as long as this lives, and nothing is remembered or
// recalled meanwhile.  Then the mapping it runs in read beyond its request,
// and what was remembered before goes (the script may change what mappings
// read), unless the mapper's engines ran a script and tell that none that
// ran read or changed anything beyond itself: such a script gives the same
// at every try.  `told`: only the mapper's own engines ran scripts.
class ScriptTurn {
public:
    ScriptTurn(MapperState *mapper, bool told);
    ~ScriptTurn();
    ScriptTurn(const ScriptTurn &) = delete;
    ScriptTurn &operator=(const ScriptTurn &) = delete;

private:
    MapperState *mapper_;
    MapperState *memory_; // the mapper whose outcomes are remembered
    // before told_, whose initializer reads them into place
    uint64_t runs_ = 0, reachingOut_ = 0; // of the mapper's engines as it began
    bool told_;
};

} // namespace mapperloop

#endif
