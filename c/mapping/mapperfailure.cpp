// Failure and backtracking: what a failed iteration or structure takes back,
// its results and the offset targets mapped in it; and the outcomes of
// structure mappings that are recalled when the same mapping is asked for
// again.
//
// Structures that hold references to themselves, or to each other, are
// tried again at the same place after every alternative that failed above
// them: without a memory each optional level doubles the work.  A mapping's
// outcome follows from its request (structure, start, available bits, fill,
// level) and the bytes, unless it read something else: an earlier result (a
// length, count, offset base or expression variable by name), offset targets
// mapped elsewhere (the offsets of a run are mapped once), or whatever a
// script may change (the grammar, the bytes, the dynamic byte order, the
// mapper's state).  So an outcome is remembered only when every result it
// read was its own and no script ran nor offset was followed in it, and only
// when it left no results behind (a failure, or a success that kept
// nothing), so that recalling it is the outcome alone.  The nesting limit
// takes part when the mapping reached it: the outcome then holds at that
// level alone; otherwise at every level from which its depth stays within
// the limit.
#include "log.h"
#include "mapperloopparts.h"
#include "results.h"
#include "resultsinternal.h"
#include "structure.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

namespace mapperloop {

namespace {

// The targets mapped since the mark go with the results taken back: an offset
// that reaches one of them again maps it anew.
void ForgetOffsetTargetsSince(MapperState *mapper, size_t mark)
{
    while (mapper->offsetsMappedOrder.size() > mark) {
        mapper->offsetsMapped.erase(mapper->offsetsMappedOrder.back());
        mapper->offsetsMappedOrder.pop_back();
    }
}

// Only a mapping that took this many mappings (its own and those nested in
// it) is remembered: mapping a cheaper one again costs no more than the look-up
// would save, and one failing alternative per record of a large file must
// not make the memory grow with the file.  Remembering some less makes the
// work at most that many times as large.
const uint64_t kLeastMappingsRemembered = 8;
// Each of the two tables holds this many outcomes at most; when the newer is
// full it becomes the older, and the older goes.
const size_t kMostRemembered = size_t(1) << 18;

void ForgetRemembered(MapperState *mapper)
{
    for (RememberedOutcomes &table : mapper->remembered)
        if (!table.empty())
            table.clear();
}

// The remembered outcomes hold for the grammar they were found with.
bool RememberedStillHold(MapperState *mapper)
{
    uint64_t generation = GrammarModelGeneration();
    if (mapper->rememberedGeneration == generation)
        return true;
    ForgetRemembered(mapper);
    mapper->rememberedGeneration = generation;
    return false;
}

const RememberedOutcome *FindRemembered(MapperState *mapper, const RememberedRequest &key)
{
    for (RememberedOutcomes &table : mapper->remembered) {
        auto found = table.find(key);
        if (found != table.end())
            return &found->second;
    }
    return nullptr;
}

RememberedRequest KeyOf(const StructureRequest &request, int32_t level)
{
    return RememberedRequest{request.structure, request.startBits, request.availableBits, level, request.fill};
}

} // namespace

void PassOnReads(const StructureRun &c, StructureRun *caller)
{
    if (!caller)
        return;
    caller->oldestRead = std::min(caller->oldestRead, c.oldestRead);
    caller->readOutside = caller->readOutside || c.readOutside;
    caller->deepestLevel = std::max(caller->deepestLevel, c.deepestLevel);
    caller->mappings += c.mappings;
}

bool RecallMapping(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome)
{
    MapperState *memory = FirstMapperOf(mapper);
    if (memory->scriptsRunning > 0 || (memory->remembered[0].empty() && memory->remembered[1].empty()) ||
        !RememberedStillHold(memory))
        return false;
    const RememberedOutcome *known = FindRemembered(memory, KeyOf(request, -1));
    if (!known || static_cast<int64_t>(request.level) + known->depth > MAPPER_MAX_LEVEL)
        known = FindRemembered(memory, KeyOf(request, request.level));
    if (!known)
        return false;
    // What a mapping of its own would pass on: its depth, and one mapping.
    if (StructureRun *caller = mapper->run ? mapper->run : mapper->outerRun) {
        caller->deepestLevel = std::max(caller->deepestLevel, request.level + known->depth);
        caller->mappings++;
    }
    bool debug = false;
    StructureQueryDebug(request.structure, &debug);
    if (debug || mapper->debugMessages)
        MapperMessage(mapper, debug ? LOG_FLAG_FORCED : 0, static_cast<uint64_t>(request.startBits), SEVERITY_DEBUG,
                      known->success ? "Structure '%s' mapped nothing at pos '%ld' before - not mapped again"
                                     : "Structure '%s' failed at pos '%ld' before - not mapped again",
                      MapperStructureName(request.structure).c_str(), static_cast<long>(request.startBits / 8));
    // as the mapping would: a success delivers the messages of the structures marked debug
    if (known->success && mapper->logSrc) {
        RC replay = LogSrcReplayMessages(mapper->logSrc, false);
        if (replay != RC_SUCCESS)
            REPORT_RC(replay);
    }
    outcome->bitsConsumed = known->bitsConsumed;
    outcome->success = known->success;
    outcome->canceled = false;
    return true;
}

void RememberMapping(MapperState *mapper, const StructureRequest &request, const StructureRun &c,
                     const StructureOutcome &outcome, bool leftResults)
{
    MapperState *memory = FirstMapperOf(mapper);
    if (c.mappings < kLeastMappingsRemembered || !memory->remember || memory->scriptsRunning > 0 || outcome.canceled ||
        leftResults || c.readOutside || c.oldestRead < c.firstOwnOrder)
        return;
    RememberedStillHold(memory);
    bool limited = c.deepestLevel > MAPPER_MAX_LEVEL;
    RememberedRequest key = KeyOf(request, limited ? request.level : -1);
    RememberedOutcome known = {outcome.bitsConsumed, outcome.success, c.deepestLevel - request.level};
    try {
        if (memory->remembered[0].size() >= kMostRemembered) {
            memory->remembered[1].swap(memory->remembered[0]);
            memory->remembered[0].clear();
        }
        auto placed = memory->remembered[0].emplace(key, known);
        // the shallower of two depths holds at more levels
        if (!placed.second && known.depth < placed.first->second.depth)
            placed.first->second = known;
    } catch (const std::bad_alloc &) {
        // an outcome not remembered is found again when asked for
    }
}

bool EndsTheRun(RC rc)
{
    switch (rc) {
    case RC_OUT_OF_MEMORY:
    case RC_EXPR_MEMORY_ALLOCATION_FAILED:
    case RC_NOT_IMPLEMENTED:
    case RC_MMAP_ERROR:
    case RC_STAT_ERROR:
    case RC_INCONSISTENT_STATE:
    case RC_FILE_OPEN:
    case RC_FILE_CLOSE:
    case RC_FILE_SEEK:
    case RC_FILE_TELL:
    case RC_FILE_READ:
    case RC_FILE_WRITE:
    case RC_FILE_FLUSH:
    case RC_CANCELED:
    case RC_CREATE_SEMAPHORE:
    case RC_DESTROY_SEMAPHORE:
    case RC_WAIT_FOR_SEMAPHORE:
    case RC_SIGNAL_SEMAPHORE:
    case RC_PTHREAD:
        return true;
    default:
        // the system's own errors (errno), scripts' engines and interpreters
        return rc >= RC_EPERM || (rc >= RC_INIT_LUA_INTERPRETER && rc <= RC_UNKNOWN_ERROR);
    }
}

namespace {

void SayUncomputable(MapperState *mapper, StructureRun &c, const void *what, uint64_t positionBits, const char *format,
                     ...) __attribute__((format(printf, 5, 6)));

void SayUncomputable(MapperState *mapper, StructureRun &c, const void *what, uint64_t positionBits, const char *format,
                     ...)
{
    // once for each element or structure in a run; each time when it is debugged
    int flags = c.debug | LOG_FLAG_HIGHLIGHT;
    try {
        if (mapper->uncomputableTold.insert(what).second)
            flags |= LOG_FLAG_FORCED;
        else if (!c.verbose)
            return;
    } catch (const std::bad_alloc &) {
        flags |= LOG_FLAG_FORCED;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    MapperMessage(mapper, flags, positionBits, SEVERITY_ERROR, "%s", text);
}

const char *TextOf(RC rc)
{
    const char *text = nullptr;
    return RCQueryText(rc, &text) == RC_SUCCESS && text ? text : "?";
}

} // namespace

void FailUncomputableElement(MapperState *mapper, StructureRun &c, StructureElement *element, uint64_t positionBits,
                             const char *what, RC rc)
{
    REPORT_RC(rc);
    SayUncomputable(mapper, c, element, positionBits,
                    "Element '%s' of structure '%s' at pos '%llu' not mapped: its %s cannot be computed (%s)",
                    MapperElementName(element).c_str(), c.nameText.c_str(),
                    static_cast<unsigned long long>(positionBits / 8), what, TextOf(rc));
    c.failed = true;
}

void FailUncomputableStructure(MapperState *mapper, StructureRun &c, uint64_t positionBits, const char *what, RC rc)
{
    REPORT_RC(rc);
    SayUncomputable(mapper, c, c.structure, positionBits,
                    "Structure '%s' at pos '%llu' not mapped: its %s cannot be computed (%s)", c.nameText.c_str(),
                    static_cast<unsigned long long>(positionBits / 8), what, TextOf(rc));
    c.failed = true;
}

ScriptTurn::ScriptTurn(MapperState *mapper) : memory_(FirstMapperOf(mapper))
{
    MapperNoteOutsideRead(mapper);
    ForgetRemembered(memory_);
    memory_->scriptsRunning++;
}

ScriptTurn::~ScriptTurn() { memory_->scriptsRunning--; }

RC CutOpenStart(MapperState *mapper, StructureRun &c)
{
    if (!c.openStart)
        return RC_SUCCESS;
    RC rc = ResultsCut(mapper->results, c.openStart);
    c.openStart = nullptr;
    c.pendingOffsets.clear();
    ForgetOffsetTargetsSince(mapper, c.offsetsMappedAtOpen);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC TakeBackAfter(MapperState *mapper, StructureRun &c, Result *lastKept, size_t offsetsMark)
{
    if (!lastKept)
        return RC_SUCCESS;
    RC cut = ResultsCutAfter(mapper->results, lastKept);
    c.openStart = nullptr;
    c.pendingOffsets.clear();
    ForgetOffsetTargetsSince(mapper, offsetsMark);
    return cut;
}

} // namespace mapperloop

using namespace mapperloop;

void MapperNoteResultRead(MapperState *mapper, Result *result)
{
    StructureRun *run = mapper->run;
    if (!run)
        return;
    uint64_t order = 0;
    if (result && ResultQueryAdditionOrder(result, &order) != RC_SUCCESS)
        order = 0;
    run->oldestRead = std::min(run->oldestRead, order);
}

void MapperNoteOutsideRead(MapperState *mapper)
{
    if (mapper->run)
        mapper->run->readOutside = true;
}
