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

namespace mapperloop {

typedef __int128 Wide;

const uint64_t kNoPosition = UINT64_MAX;

inline uint64_t ClampToU64(Wide v)
{
    if (v < 0)
        return 0;
    if (v > static_cast<Wide>(UINT64_MAX))
        return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

inline int64_t ClampToI64(Wide v)
{
    if (v < static_cast<Wide>(INT64_MIN))
        return INT64_MIN;
    if (v > static_cast<Wide>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(v);
}

// The declared length with its offset, in bits.
inline Wide DeclaredBits(const StructureRun &c) { return (static_cast<Wide>(c.lengthOffset) + c.length) * 8; }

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

// ---- declared lengths (mapperlengths.cpp)

RC PrepareStructureLength(MapperState *mapper, StructureRun &c, bool *nameNotFound);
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

// After a script changed the grammar: the repetitions go on with the
// element's settings as they are now, or end (gone) when the element was
// taken out of its structure (it may be freed) or became another kind.
RC FollowChangedGrammar(MapperState *mapper, StructureRun &c, ElementFollow &f);

// ---- embedded and referenced structures (mapperreferences.cpp)

// A structure element's own structure, one level deeper, at p with b bits.
RC MapEmbeddedStructure(MapperState *mapper, StructureRun &c, StructureElement *element, uint64_t p, int64_t b,
                        int64_t *bitsRead);
// A structure reference: the floating structures before it, which move p
// and take from b, then the structure it refers to.
RC MapReferencedStructure(MapperState *mapper, StructureRun &c, ElementFollow &f, uint64_t *p, int64_t *b,
                          int64_t *bitsRead);

// ---- failure and backtracking (mapperfailure.cpp)

// The open iteration goes, with what it holds and the offset targets it mapped.
RC CutOpenStart(MapperState *mapper, StructureRun &c);
// Everything added after a result goes, with the offset targets mapped since the mark.
RC TakeBackAfter(MapperState *mapper, StructureRun &c, Result *lastKept, size_t offsetsMark);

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
// The outcome a probe found for the request: while probing any, else a
// failure only (a success is mapped for its results).  Passed on as a
// mapping of its own would be.  *probed: a probe found an outcome.
bool RecallProbed(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome, bool *probed);
void RememberProbed(MapperState *mapper, const StructureRequest &request, const StructureOutcome &outcome,
                    int32_t deepestLevel);
// Everything a probe added after the result goes (all of it when null).
RC TakeBackProbe(MapperState *mapper, Result *lastKept);
// Forgets what probes found.
void ForgetProbed(MapperState *mapper);

// The repetitions of a structure element while probing: from a place on,
// the rest of them comes out the same whatever came before, so that the rest
// found once is recalled, and a structure repeated inside itself is walked
// once per place and level.
class ProbedRepetitions {
public:
    ProbedRepetitions(MapperState *mapper, StructureRun &c, const ElementPlan &plan, int64_t budget);
    ProbedRepetitions(const ProbedRepetitions &) = delete;
    ProbedRepetitions &operator=(const ProbedRepetitions &) = delete;
    // At the top of a repetition at p: true when the rest was recalled into
    // the run; else the place is noted.
    bool Recall(uint64_t p);
    // After the repetitions ended without an error: what followed each
    // place noted is kept.
    void Keep();

private:
    struct Mark {
        TailKey key;
        uint64_t iterationConsumed;
        int64_t repetitions;
    };
    TailKey KeyAt(uint64_t p) const;
    MapperState *mapper_;
    StructureRun &c_;
    const void *element_;
    uint64_t budgetEnd_ = 0;
    uint64_t generation_ = 0;
    bool applies_ = false;
    std::vector<Mark> marks_;
};

// A script runs for as long as this lives: the mapping it runs in read
// beyond its request, and nothing is remembered or recalled meanwhile.  What
// was remembered before goes: the script may change what mappings read.
class ScriptTurn {
public:
    explicit ScriptTurn(MapperState *mapper);
    ~ScriptTurn();
    ScriptTurn(const ScriptTurn &) = delete;
    ScriptTurn &operator=(const ScriptTurn &) = delete;

private:
    MapperState *memory_; // the mapper whose outcomes are remembered
};

} // namespace mapperloop

#endif
