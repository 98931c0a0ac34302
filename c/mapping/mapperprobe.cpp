// Outcomes found ahead of results.  A structure that holds itself is tried
// at every place and level its repetitions reach, and most of those tries
// fail; the ones that hold are cut again by a failing level above.  Mapping
// each try for its results costs the results of every try: a structure
// repeated without limit inside itself makes results over every later place
// at every third level, the square of the bytes times the levels.
//
// So a structure whose outcome follows from its request and the bytes alone
// (no length, count, value or target it reads from results, no script, no
// grammar reference) and that holds itself is probed first: mapped for its
// outcome alone, with the outcome of each request and of each rest of an
// element's repetitions from a place kept, and its results taken back.  A
// request the probe found failing is not mapped; one that holds is mapped
// for its results, its nested requests answered the same way.  The probe
// touches each place at each level once, and the results are made only for
// what holds.
#include "element.h"
#include "elementnumber.h"
#include "elementstructure.h"
#include "expression.h"
#include "mapperloopparts.h"
#include "results.h"
#include "structure.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

namespace mapperloop {

namespace {

// Each table holds this many entries at most (the four some 100 MB); when the
// newer is full it becomes the older, and the older goes.  An outcome
// forgotten is probed again when asked for.
const size_t kMostProbed = size_t(1) << 18;

// Whether an expression is a constant: it reads no variable but "unlimited".
bool IsConstant(Expression *expression)
{
    if (!expression)
        return true;
    HSTRING const *names = nullptr;
    int32_t count = 0;
    if (ExpressionQueryVariableNames(expression, &names, &count) != RC_SUCCESS)
        return false;
    for (int32_t i = 0; i < count; i++) {
        const char *name = nullptr;
        if (!names || !names[i] || StringQueryUTF8String(names[i], &name) != RC_SUCCESS || !name ||
            std::strcmp(name, "unlimited") != 0)
            return false;
    }
    return true;
}

// Whether a structure's own settings and elements read nothing but its
// request and the bytes; the structures it maps one level deeper go to next.
bool ReadsOnlyTheBytes(MapperState *mapper, HSTRUCTURE structure, std::vector<HSTRUCTURE> *next)
{
    bool debug = false, placeholder = false;
    if (StructureQueryDebug(structure, &debug) != RC_SUCCESS || debug ||
        StructureQueryIsPlaceholder(structure, &placeholder) != RC_SUCCESS || placeholder)
        return false;
    int64_t number = 0;
    HSTRING text = nullptr;
    Expression *expression = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    int32_t lengthOffset = 0;
    if (StructureQueryLength(structure, &number, &text, &expression, &unit) != RC_SUCCESS || number != 0 || text ||
        expression || StructureQueryLengthOffset(structure, &lengthOffset) != RC_SUCCESS || lengthOffset != 0)
        return false;
    uint64_t count = 0;
    if (StructureQueryRepeatMin(structure, &count, &text, &expression) != RC_SUCCESS || !IsConstant(expression) ||
        StructureQueryRepeatMax(structure, &count, &text, &expression) != RC_SUCCESS || !IsConstant(expression))
        return false;
    StructureElement *countElement = nullptr;
    if (StructureQueryRepeatCountElement(structure, &countElement) != RC_SUCCESS || countElement)
        return false;
    int32_t elements = 0;
    if (StructureQueryElementCount(structure, &elements) != RC_SUCCESS)
        return false;
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    for (int32_t i = 0; i < elements; i++) {
        StructureElement *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        bool disabled = false;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || !element ||
            StructureElementQueryType(element, &kind) != RC_SUCCESS)
            return false;
        StructureElementQueryDisabled(element, &disabled);
        if (disabled)
            continue;
        HSCRIPT script = nullptr;
        int64_t repeat = 0;
        if (StructureElementQueryScript(element, &script) != RC_SUCCESS || script ||
            StructureElementQueryRepeatMin(element, &repeat, &text, &expression) != RC_SUCCESS ||
            !IsConstant(expression) ||
            StructureElementQueryRepeatMax(element, &repeat, &text, &expression) != RC_SUCCESS ||
            !IsConstant(expression))
            return false;
        HSTRUCTURE nested = nullptr;
        switch (kind) {
        case ELEMENT_NUMBER: {
            NUMBER_READ_PLAN plan = {};
            int32_t masks = 0;
            if (StructureElementNumberQueryReadPlan(element, &plan) != RC_SUCCESS || !plan.usable ||
                plan.endianness == ENDIAN_DYNAMIC || !k->numberValueExpression ||
                k->numberValueExpression(element, &expression) != RC_SUCCESS || expression || !k->numberMaskCount ||
                k->numberMaskCount(element, &masks) != RC_SUCCESS || masks != 0)
                return false;
            continue;
        }
        case ELEMENT_STRUCTURE:
            if (StructureElementStructureQueryStructure(element, &nested) != RC_SUCCESS || !nested)
                return false;
            break;
        case ELEMENT_STRUCTURE_REF: {
            // floating structures are searched for before a reference
            bool floating = false;
            if (FloatingStructuresBefore(structure, &floating) != RC_SUCCESS || floating)
                return false;
            if (!k->structureRefStructure || k->structureRefStructure(element, &nested) != RC_SUCCESS || !nested)
                return false;
            break;
        }
        default:
            return false;
        }
        next->push_back(nested);
    }
    return true;
}

// Whether the structure and every structure it reaches read only the bytes,
// and whether it reaches itself.
bool HoldsItselfReadingOnlyTheBytes(MapperState *mapper, HSTRUCTURE structure)
{
    std::unordered_set<HSTRUCTURE> seen;
    std::vector<HSTRUCTURE> open;
    if (!ReadsOnlyTheBytes(mapper, structure, &open))
        return false;
    bool holdsItself = false;
    while (!open.empty()) {
        HSTRUCTURE s = open.back();
        open.pop_back();
        if (s == structure)
            holdsItself = true;
        if (!seen.insert(s).second)
            continue;
        if (s != structure && !ReadsOnlyTheBytes(mapper, s, &open))
            return false;
    }
    return holdsItself;
}

template <typename Table, typename Key> const typename Table::mapped_type *FindIn(Table (&tables)[2], const Key &key)
{
    for (Table &table : tables) {
        auto found = table.find(key);
        if (found != table.end())
            return &found->second;
    }
    return nullptr;
}

template <typename Table, typename Key, typename Entry> void KeepIn(Table (&tables)[2], const Key &key, Entry entry)
{
    try {
        if (tables[0].size() >= kMostProbed) {
            tables[1].swap(tables[0]);
            tables[0].clear();
        }
        tables[0][key] = entry;
    } catch (const std::bad_alloc &) {
        // probed again when asked for
    }
}

RememberedRequest ExactKeyOf(const StructureRequest &request)
{
    return RememberedRequest{request.structure, request.startBits, request.availableBits, request.level, request.fill};
}

// The memory is the mapper's that began the run, and holds for the grammar
// as it is: a script that changes it, or may change what a mapping reads,
// empties it.
bool Probing(MapperState *mapper, MapperState *memory)
{
    return memory->remember && memory->probe && memory->scriptsRunning == 0 && !mapper->debugMessages;
}

} // namespace

bool ProbeFirst(MapperState *mapper, HSTRUCTURE structure)
{
    if (!Probing(mapper, FirstMapperOf(mapper)))
        return false;
    StructurePlan *plan = nullptr;
    try {
        plan = &mapper->structurePlans[structure];
    } catch (const std::bad_alloc &) {
        return false;
    }
    uint64_t generation = GrammarModelGeneration();
    if (!plan->probeKnown || plan->probeGeneration != generation) {
        plan->probeFirst = HoldsItselfReadingOnlyTheBytes(mapper, structure);
        plan->probeKnown = true;
        plan->probeGeneration = generation;
    }
    return plan->probeFirst;
}

void ForgetProbed(MapperState *mapper)
{
    for (ProbedOutcomes &table : mapper->probed)
        if (!table.empty())
            ProbedOutcomes().swap(table);
    for (ProbedTails &table : mapper->tails)
        if (!table.empty())
            ProbedTails().swap(table);
}

bool RecallProbed(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome, bool *probed)
{
    MapperState *memory = FirstMapperOf(mapper);
    *probed = false;
    if (memory->probed[0].empty() && memory->probed[1].empty())
        return false;
    const ProbedOutcome *known = FindIn(memory->probed, ExactKeyOf(request));
    *probed = known != nullptr;
    if (!known || (known->success && !mapper->probing))
        return false;
    if (known->success)
        mapper->probeShortcuts++;
    if (StructureRun *caller = mapper->run ? mapper->run : mapper->outerRun) {
        caller->deepestLevel = std::max(caller->deepestLevel, request.level + known->depth);
        caller->mappings++;
    }
    // what the mapping did to the messages (a success's results are taken
    // back when the probe ends)
    MessagesAgain(mapper, known->messages);
    outcome->bitsConsumed = known->bitsConsumed;
    outcome->success = known->success;
    outcome->canceled = false;
    return true;
}

void RememberProbed(MapperState *mapper, const StructureRequest &request, const StructureOutcome &outcome,
                    int32_t deepestLevel, const MappingMessages &messages)
{
    if (outcome.canceled)
        return;
    KeepIn(FirstMapperOf(mapper)->probed, ExactKeyOf(request),
           ProbedOutcome{outcome.bitsConsumed, outcome.success, deepestLevel - request.level, messages});
}

RC TakeBackProbe(MapperState *mapper, Result *lastKept)
{
    if (lastKept)
        return ResultsCutAfter(mapper->results, lastKept);
    // from the first result on: walked back from the last
    Result *first = nullptr;
    RC rc = ResultsQueryLastResult(mapper->results, &first);
    for (Result *at = first; rc == RC_SUCCESS && at;) {
        Result *prev = nullptr;
        bool found = false;
        rc = ResultsQueryPrev(mapper->results, at, &prev, &found);
        if (rc != RC_SUCCESS || !found || !prev)
            break;
        first = at = prev;
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return first ? ResultsCut(mapper->results, first) : RC_SUCCESS;
}

void ProbedRepetitions::Begin(const ElementPlan &plan, int64_t budget)
{
    const StructureRun &c = c_;
    // Unlimited repetitions of a structure in fixed order: each repetition
    // starts where the last ended, within the same ends, whatever its count.
    applies_ = (plan.kind == ELEMENT_STRUCTURE || plan.kind == ELEMENT_STRUCTURE_REF) && c.elementRepeatMax == -1 &&
               c.order != ORDER_VARIABLE && !c.verbose && !c.failed && !plan.script && plan.scriptRc == RC_SUCCESS;
    uint64_t p = ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed);
    budgetEnd_ = ClampToU64(static_cast<Wide>(p) + std::max<int64_t>(budget, 0));
    generation_ = GrammarModelGeneration();
}

TailKey ProbedRepetitions::KeyAt(uint64_t p) const
{
    return TailKey{c_.structure,
                   element_,
                   c_.level,
                   p,
                   ClampToU64(static_cast<Wide>(c_.start) + c_.available),
                   ClampToU64(static_cast<Wide>(c_.start) + c_.consumed + c_.iterationLength),
                   budgetEnd_};
}

bool ProbedRepetitions::RecallAt(uint64_t p)
{
    MapperState *memory = FirstMapperOf(mapper_);
    TailKey key = KeyAt(p);
    if (const ProbedTail *rest = FindIn(memory->tails, key)) {
        MessagesAgain(mapper_, rest->messages);
        c_.iterationConsumed += rest->bits;
        c_.elementBits += static_cast<int64_t>(rest->bits);
        c_.elementRepetitions += rest->repetitions;
        c_.elementsMapped += static_cast<int32_t>(rest->repetitions);
        c_.failed = rest->failed;
        c_.deepestLevel = std::max(c_.deepestLevel, rest->deepestLevel);
        c_.mappings++;
        mapper_->probeShortcuts++;
        // it stands for the mappings it saves
        memory->structureMappings++;
        return true;
    }
    // the places a table holds at most: a repetition over a large file notes
    // its first ones, not one for each of its repetitions
    if (marks_.size() >= kMostProbed)
        return false;
    try {
        marks_.push_back(Mark{key, c_.iterationConsumed, c_.elementRepetitions, {}});
        MarkMessages(mapper_, &marks_.back().messages);
    } catch (const std::bad_alloc &) {
        applies_ = false;
    }
    return false;
}

void ProbedRepetitions::KeepAll()
{
    if (marks_.empty() || c_.canceled || c_.abort || GrammarModelGeneration() != generation_)
        return;
    MapperState *memory = FirstMapperOf(mapper_);
    for (const Mark &mark : marks_) {
        bool kept = false;
        MappingMessages messages = MessagesSince(mapper_, mark.messages, &kept);
        if (kept)
            KeepIn(memory->tails, mark.key,
                   ProbedTail{c_.iterationConsumed - mark.iterationConsumed, c_.elementRepetitions - mark.repetitions,
                              c_.deepestLevel, c_.failed, messages});
    }
}

} // namespace mapperloop
