// Failure and backtracking: what a failed iteration or structure takes back,
// its results and the offset targets mapped in it; and the outcomes of
// structure mappings that are recalled when the same mapping is asked for
// again.
//
// Structures that hold references to themselves, or to each other, are
// tried again at the same place after every alternative that failed above
// them: without a memory each optional level doubles the work.  A mapping's
// outcome follows from its request (structure, start, available bits, fill,
// level), the bytes, and what it read that was there before it began: the
// newest result of a name (a length, count or expression variable), the last
// result of an element (a count, an offset's base or size), where the byte
// array's mapping began, and the state of the offset targets it reached
// (free, mapped before, or being mapped).  Its first read of each is kept
// with what it found; a read that found one of the mapping's own results
// follows from the request.  The outcome is recalled for the same request
// when each of those reads finds the same again: the same result (its order
// of addition, start and value), position or state.  Whatever a script may
// change (the grammar, the bytes, the dynamic byte order, the mapper's
// state) cannot be read again alike, so nothing is remembered across one.
// An outcome is remembered only when it left no results and no offset
// targets behind (a failure, or a success that kept nothing), so that
// recalling it is the outcome alone.  The nesting limit takes part when the
// mapping reached it: the outcome then holds at that level alone; otherwise
// at every level from which its depth stays within the limit.
#include "bytearray.h"
#include "element.h"
#include "elementscript.h"
#include "elementstructure.h"
#include "log.h"
#include "mapperloopparts.h"
#include "results.h"
#include "resultsinternal.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <unordered_map>

namespace mapperloop {

namespace {

// The offset targets a mapping may leave and still be recalled.
const size_t kMostOffsetsLeft = 32;

} // namespace

void ForgetOffsetTargetsSince(MapperState *mapper, size_t mark)
{
    while (mapper->offsetsMappedOrder.size() > mark) {
        mapper->offsetsMapped.erase(mapper->offsetsMappedOrder.back());
        mapper->offsetsMappedOrder.pop_back();
    }
}

bool OffsetTargetsSince(MapperState *mapper, size_t mark, std::vector<OffsetLeft> *left)
{
    left->clear();
    if (mapper->offsetsMappedOrder.size() - mark > kMostOffsetsLeft)
        return false;
    try {
        for (size_t i = mark; i < mapper->offsetsMappedOrder.size(); i++) {
            const OffsetPlace &place = mapper->offsetsMappedOrder[i];
            left->push_back(OffsetLeft{place, mapper->offsetsMapped.at(place)});
        }
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

bool LeaveOffsetTargets(MapperState *mapper, const std::vector<OffsetLeft> &left)
{
    const size_t mark = mapper->offsetsMappedOrder.size();
    try {
        for (const OffsetLeft &target : left) {
            // the reads recalled found each free
            mapper->offsetsMappedOrder.push_back(target.place);
            mapper->offsetsMapped.emplace(target.place, target.success);
        }
    } catch (const std::bad_alloc &) {
        ForgetOffsetTargetsSince(mapper, mark);
        return false;
    }
    return true;
}

namespace {

// Only a mapping that took this many mappings (its own and those nested in
// it) is remembered: mapping a cheaper one again costs no more than the look-up
// would save, and one failing alternative per record of a large file must
// not make the memory grow with the file.  Remembering some less makes the
// work at most that many times as large.
const uint64_t kLeastMappingsRemembered = 8;
// Each of the two tables holds the outcomes of this many requests at most,
// and this many reads with them (some 60 MB); when the newer is full it
// becomes the older, and the older goes.
const size_t kMostRemembered = size_t(1) << 18;
const size_t kMostRememberedReads = size_t(1) << 19;

} // namespace

void ForgetRemembered(MapperState *mapper)
{
    for (RememberedOutcomes &table : mapper->remembered)
        if (!table.empty())
            table.clear();
    mapper->rememberedReads = 0;
    ForgetProbed(mapper);
}

namespace {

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

// Reads kept for one mapping at most; one that reads more is not remembered.
const size_t kMostReads = 32;
// Outcomes kept for one request at most, each for other findings of its reads.
const size_t kMostOutcomesPerRequest = 4;

// A result as a read finds it: its order of addition, start and value.
// False when its value is of a kind that is not compared (the read then
// cannot be checked again).
bool FindingOf(Result *result, MappingRead *read)
{
    read->found = result != nullptr;
    read->order = 0;
    read->start = 0;
    read->value.clear();
    if (!result)
        return true;
    if (ResultQueryAdditionOrder(result, &read->order) != RC_SUCCESS ||
        ResultQueryStart(result, &read->start) != RC_SUCCESS)
        return false;
    Value *value = nullptr;
    VALUE_PACKED_NUMBER number;
    bool packed = false;
    if (ResultPeekValueWhileAdding(result, &value, &number, &packed) != RC_SUCCESS)
        return false;
    if (!packed && value && !ValuePackNumber(value, &number)) {
        const uint8_t *bytes = nullptr;
        uint64_t count = 0;
        if (!ValueQueryPlainBinary(value, &bytes, &count))
            return false;
        read->value.assign(1, 'b');
        read->value.append(reinterpret_cast<const char *>(bytes), count);
        return true;
    }
    if (!packed && !value)
        return true;
    read->value.assign(1, 'n');
    read->value.append(reinterpret_cast<const char *>(&number.bits), sizeof number.bits);
    read->value.push_back(static_cast<char>(number.type));
    read->value.push_back(static_cast<char>(number.bitLength));
    read->value.push_back(static_cast<char>(number.byteOrder));
    return true;
}

uint8_t TargetStateOf(MapperState *mapper, const OffsetPlace &place)
{
    if (mapper->offsetTargets.count(place))
        return MappingRead::TargetBeingMapped;
    auto found = mapper->offsetsMapped.find(place);
    if (found == mapper->offsetsMapped.end())
        return MappingRead::TargetFree;
    return found->second ? MappingRead::TargetMapped : MappingRead::TargetFailed;
}

// The result a read of a result finds now (null: none); false when the
// look-up fails.
bool ResultFoundNow(MapperState *mapper, const MappingRead &read, Result **result)
{
    *result = nullptr;
    if (read.kind == MappingRead::OfElement)
        return ResultsQueryLastResultOfElement(mapper->results,
                                               static_cast<StructureElement *>(const_cast<void *>(read.object)),
                                               result) == RC_SUCCESS;
    return ResultsQueryNewestResultByName(mapper->results, read.name.c_str(), read.kind == MappingRead::ByNameOrMask,
                                          result) == RC_SUCCESS;
}

} // namespace

bool ReadAgain(MapperState *mapper, const MappingRead &read, MappingRead *now)
{
    Result *result = nullptr;
    switch (read.kind) {
    case MappingRead::ByName:
    case MappingRead::ByNameOrMask:
    case MappingRead::OfElement:
        return ResultFoundNow(mapper, read, &result) && !MayHaveMissed(mapper, read, result) &&
               FindingOf(result, now);
    case MappingRead::StartPosition: {
        BYTEARRAYPOS position = 0;
        if (ByteArrayQueryStartPosition(mapper->byteArray, &position) != RC_SUCCESS)
            return false;
        now->start = static_cast<int64_t>(position);
        return true;
    }
    case MappingRead::OffsetTarget:
        now->state = TargetStateOf(mapper, {static_cast<HSTRUCTURE>(const_cast<void *>(read.object)), read.position,
                                            read.length});
        return true;
    }
    return false;
}

bool FoundNowAsThen(const MappingRead &now, const MappingRead &then)
{
    switch (then.kind) {
    case MappingRead::StartPosition:
        return now.start == then.start;
    case MappingRead::OffsetTarget:
        return now.state == then.state;
    default:
        return now.SameFinding(then);
    }
}

namespace {

// The read made again now; false when it cannot be made or finds another.
bool FindsTheSame(MapperState *mapper, const MappingRead &read)
{
    MappingRead now;
    return ReadAgain(mapper, read, &now) && FoundNowAsThen(now, read);
}

// A read counts for a mapping unless it found one of the mapping's own
// results; the first of each read is the one kept (a later one finds the
// same, or what the mapping itself did since).
void AddRead(StructureRun *run, const MappingRead &read)
{
    if (run->readOutside)
        return;
    if (read.OfResult() && read.found && read.order >= run->firstOwnOrder)
        return;
    for (const MappingRead &kept : run->reads)
        if (kept.SameRead(read))
            return;
    if (run->reads.size() >= kMostReads) {
        run->readOutside = true;
        return;
    }
    try {
        run->reads.push_back(read);
    } catch (const std::bad_alloc &) {
        run->readOutside = true;
    }
}

// The reads of a mapping counted for the mapping it is nested in.  Across a
// nested mapper's run the offset targets and the position its mapping began
// at are the nested mapper's own, set by the element that began it.
void AddReads(StructureRun *caller, const std::vector<MappingRead> &reads, bool acrossMappers)
{
    for (const MappingRead &read : reads) {
        if (acrossMappers && (read.kind == MappingRead::StartPosition || read.kind == MappingRead::OffsetTarget))
            continue;
        if (caller->passed) {
            try {
                caller->passed->reads.push_back(read);
            } catch (const std::bad_alloc &) {
                caller->passed->outside = true;
                caller->passed->outsideAt = caller->passed->reads.size();
            }
        }
        if (!caller->readOutside)
            AddRead(caller, read);
    }
}

const RememberedOutcome *FindRemembered(MapperState *mapper, MapperState *memory, const RememberedRequest &key)
{
    for (RememberedOutcomes &table : memory->remembered) {
        auto found = table.find(key);
        if (found == table.end())
            continue;
        for (const RememberedOutcome &known : found->second)
            if (ReadsFindTheSame(mapper, known.reads))
                return &known;
    }
    return nullptr;
}

RememberedRequest KeyOf(const StructureRequest &request, int32_t level)
{
    return RememberedRequest{request.structure, request.startBits, request.availableBits, level, request.fill};
}

// The structures a structure's elements map one level deeper: nested and
// referenced ones, those offsets lead to, and the floating structures tried
// before a reference.  False when it maps another grammar (which may map
// this one again) or what it maps cannot be told.
bool StructuresReached(MapperState *mapper, HSTRUCTURE structure, std::vector<HSTRUCTURE> *next)
{
    int32_t count = 0;
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS)
        return false;
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    bool floatingAdded = false;
    for (int32_t i = 0; i < count; i++) {
        StructureElement *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || !element ||
            StructureElementQueryType(element, &kind) != RC_SUCCESS)
            return false;
        HSTRUCTURE reached = nullptr;
        RC rc = RC_SUCCESS;
        switch (kind) {
        case ELEMENT_STRUCTURE:
            rc = StructureElementStructureQueryStructure(element, &reached);
            break;
        case ELEMENT_STRUCTURE_REF:
            if (!k->structureRefStructure)
                return false;
            rc = k->structureRefStructure(element, &reached);
            if (rc == RC_SUCCESS && !floatingAdded) {
                floatingAdded = true;
                bool any = false;
                rc = FloatingStructuresBefore(structure, &any, next);
            }
            break;
        case ELEMENT_OFFSET:
            if (!k->offsetReferencedStructure)
                return false;
            rc = k->offsetReferencedStructure(element, &reached);
            break;
        case ELEMENT_GRAMMAR_REF:
            return false;
        default:
            break;
        }
        if (rc != RC_SUCCESS)
            return false;
        if (reached)
            next->push_back(reached);
    }
    return true;
}

// Whether a structure of the grammar reaches itself: a walk of every
// structure it holds, in depth, that meets a structure still open on it.
bool GrammarReachesItself(MapperState *mapper)
{
    int32_t nodes = 0;
    if (GrammarQueryNodeCount(mapper->grammar, &nodes) != RC_SUCCESS)
        return true;
    enum : uint8_t { Open = 1, Done = 2 };
    try {
        std::unordered_map<HSTRUCTURE, uint8_t> state;
        // each entry: a structure and the structures it reaches not yet walked
        std::vector<std::pair<HSTRUCTURE, std::vector<HSTRUCTURE>>> path;
        auto enter = [&](HSTRUCTURE s) {
            state[s] = Open;
            path.emplace_back(s, std::vector<HSTRUCTURE>());
            return StructuresReached(mapper, s, &path.back().second);
        };
        for (int32_t n = 0; n < nodes; n++) {
            HSTRUCTURE node = nullptr;
            if (GrammarQueryNodeByIndex(mapper->grammar, n, &node) != RC_SUCCESS)
                return true;
            if (!node || state.count(node))
                continue;
            if (!enter(node))
                return true;
            while (!path.empty()) {
                std::vector<HSTRUCTURE> &reached = path.back().second;
                if (reached.empty()) {
                    state[path.back().first] = Done;
                    path.pop_back();
                    continue;
                }
                HSTRUCTURE s = reached.back();
                reached.pop_back();
                auto known = state.find(s);
                if (known != state.end()) {
                    if (known->second == Open)
                        return true;
                    continue;
                }
                if (!enter(s))
                    return true;
            }
        }
    } catch (const std::bad_alloc &) {
        return true;
    }
    return false;
}

} // namespace

bool MapsRecursively(MapperState *mapper)
{
    uint64_t generation = GrammarModelGeneration();
    if (mapper->recursionGeneration != generation) {
        mapper->mayRecurse = GrammarReachesItself(mapper) || (mapper->outer && MapsRecursively(mapper->outer));
        mapper->recursionGeneration = generation;
    }
    return mapper->mayRecurse;
}

namespace {

// The caller read what cannot be read again alike, from here on.
void ReadsOutside(StructureRun *caller)
{
    caller->readOutside = true;
    if (caller->passed) {
        caller->passed->outside = true;
        caller->passed->outsideAt = caller->passed->reads.size();
    }
}

} // namespace

void PassOnReads(const StructureRun &c, StructureRun *caller, bool acrossMappers)
{
    if (!caller)
        return;
    if (c.readOutside) {
        ReadsOutside(caller);
    } else {
        AddReads(caller, c.reads, acrossMappers);
    }
    caller->deepestLevel = std::max(caller->deepestLevel, c.deepestLevel);
    caller->mappings += c.mappings;
}

void PassOnRecalled(MapperState *mapper, const std::vector<MappingRead> &reads, int32_t deepestLevel)
{
    StructureRun *caller = mapper->run ? mapper->run : mapper->outerRun;
    if (!caller)
        return;
    caller->deepestLevel = std::max(caller->deepestLevel, deepestLevel);
    caller->mappings++;
    // The results found alike may be others, made in their places since:
    // passed on as found now, so that the caller's own are told apart.
    if (std::none_of(reads.begin(), reads.end(), [](const MappingRead &r) { return r.OfResult() && r.found; })) {
        AddReads(caller, reads, !mapper->run);
        return;
    }
    std::vector<MappingRead> now;
    try {
        now = reads;
    } catch (const std::bad_alloc &) {
        ReadsOutside(caller);
        return;
    }
    for (MappingRead &read : now) {
        Result *result = nullptr;
        if (read.OfResult() && read.found &&
            (!ResultFoundNow(mapper, read, &result) || !result ||
             ResultQueryAdditionOrder(result, &read.order) != RC_SUCCESS)) {
            ReadsOutside(caller);
            return;
        }
    }
    AddReads(caller, now, !mapper->run);
}

bool FoundAlike(const std::vector<MappingRead> &a, const std::vector<MappingRead> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!a[i].SameRead(b[i]) || !a[i].SameFinding(b[i]))
            return false;
    return true;
}

bool ReadsFindTheSame(MapperState *mapper, const std::vector<MappingRead> &reads)
{
    for (const MappingRead &read : reads)
        if (!FindsTheSame(mapper, read))
            return false;
    return true;
}

bool RecallMapping(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome)
{
    MapperState *memory = FirstMapperOf(mapper);
    if (memory->scriptsRunning > 0 || (memory->remembered[0].empty() && memory->remembered[1].empty()) ||
        !RememberedStillHold(memory))
        return false;
    const RememberedOutcome *known = FindRemembered(mapper, memory, KeyOf(request, -1));
    if (!known || static_cast<int64_t>(request.level) + known->depth > MAPPER_MAX_LEVEL)
        known = FindRemembered(mapper, memory, KeyOf(request, request.level));
    if (!known)
        return false;
    // What a mapping of its own would pass on: its reads, its depth, and one mapping.
    PassOnRecalled(mapper, known->reads, request.level + known->depth);
    bool debug = false;
    StructureQueryDebug(request.structure, &debug);
    if (debug || mapper->debugMessages)
        MapperMessage(mapper, debug ? LOG_FLAG_FORCED : 0, static_cast<uint64_t>(request.startBits), SEVERITY_DEBUG,
                      known->success ? "Structure '%s' mapped nothing at pos '%ld' before - not mapped again"
                                     : "Structure '%s' failed at pos '%ld' before - not mapped again",
                      MapperStructureName(request.structure).c_str(), static_cast<long>(request.startBits / 8));
    // as the mapping would: what it stored, and what its successes delivered
    MessagesAgain(mapper, known->messages);
    outcome->bitsConsumed = known->bitsConsumed;
    outcome->success = known->success;
    outcome->canceled = false;
    memory->mappingsRecalled++;
    return true;
}

void RememberMapping(MapperState *mapper, const StructureRequest &request, const StructureRun &c,
                     const StructureOutcome &outcome, bool leftResults)
{
    MapperState *memory = FirstMapperOf(mapper);
    // a probe's success stands for results it may not have made
    if (c.mappings < kLeastMappingsRemembered || !memory->remember || memory->scriptsRunning > 0 || outcome.canceled ||
        leftResults || c.readOutside || (mapper->probing && outcome.success))
        return;
    RememberedStillHold(memory);
    bool limited = c.deepestLevel > MAPPER_MAX_LEVEL;
    RememberedRequest key = KeyOf(request, limited ? request.level : -1);
    bool kept = false;
    MappingMessages messages = MessagesSince(mapper, c.messagesMark, &kept);
    if (!kept)
        return;
    try {
        RememberedOutcome known = {outcome.bitsConsumed, outcome.success, c.deepestLevel - request.level, c.reads,
                                   messages};
        if (memory->remembered[0].size() >= kMostRemembered ||
            memory->rememberedReads + known.reads.size() > kMostRememberedReads) {
            memory->remembered[1].swap(memory->remembered[0]);
            memory->remembered[0].clear();
            memory->rememberedReads = 0;
        }
        std::vector<RememberedOutcome> &outcomes = memory->remembered[0][key];
        for (RememberedOutcome &kept : outcomes) {
            if (FoundAlike(kept.reads, known.reads)) {
                // the shallower of two depths holds at more levels
                if (known.depth < kept.depth)
                    kept = std::move(known);
                return;
            }
        }
        if (outcomes.size() >= kMostOutcomesPerRequest) {
            memory->rememberedReads -= outcomes.front().reads.size();
            outcomes.erase(outcomes.begin());
        }
        memory->rememberedReads += known.reads.size();
        outcomes.push_back(std::move(known));
    } catch (const std::bad_alloc &) {
        // an outcome not remembered is found again when asked for
    }
}

namespace {

// The messages one mapping leaves stored that a recall stores again, at most:
// a mapping that leaves more is mapped again.
const size_t kMostMessagesKept = 16;

} // namespace

void MarkMessages(MapperState *mapper, LOG_STORED_MARK *mark)
{
    if (mapper->logSrc && LogSrcMarkStored(mapper->logSrc, mark) == RC_SUCCESS)
        return;
    *mark = LOG_STORED_MARK{UINT64_MAX, 0};
}

MappingMessages MessagesSince(MapperState *mapper, const LOG_STORED_MARK &mark, bool *kept)
{
    MappingMessages messages;
    // what a spoiled probe writes is taken back when it ends
    *kept = !mapper->probeSpoiled;
    if (!mapper->logSrc || mapper->probeSpoiled)
        return messages;
    LogStored *stored = nullptr;
    if (mark.letGo == UINT64_MAX ||
        LogSrcStoredSince(mapper->logSrc, &mark, kMostMessagesKept, &stored) != RC_SUCCESS) {
        *kept = false;
        return messages;
    }
    if (!stored)
        return messages;
    MapperState *memory = FirstMapperOf(mapper);
    for (const MappingMessages &recent : memory->recentMessages)
        if (recent.stored && LogStoredAlike(recent.stored.get(), stored)) {
            LogStoredDestroy(stored);
            return recent;
        }
    try {
        messages.stored.reset(stored, LogStoredDestroy);
    } catch (const std::bad_alloc &) {
        LogStoredDestroy(stored);
        *kept = false;
        return messages;
    }
    memory->recentMessages[memory->recentMessagesNext++ % std::size(memory->recentMessages)] = messages;
    return messages;
}

void MessagesAgain(MapperState *mapper, const MappingMessages &messages)
{
    if (!messages.stored || !mapper->logSrc || mapper->probeSpoiled)
        return;
    RC rc = LogSrcStoreAgain(mapper->logSrc, messages.stored.get());
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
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
                    MapperElementName(element).c_str(), c.nameText->c_str(),
                    static_cast<unsigned long long>(positionBits / 8), what, TextOf(rc));
    c.failed = true;
}

void FailUncomputableStructure(MapperState *mapper, StructureRun &c, uint64_t positionBits, const char *what, RC rc)
{
    REPORT_RC(rc);
    SayUncomputable(mapper, c, c.structure, positionBits,
                    "Structure '%s' at pos '%llu' not mapped: its %s cannot be computed (%s)", c.nameText->c_str(),
                    static_cast<unsigned long long>(positionBits / 8), what, TextOf(rc));
    c.failed = true;
}

namespace {

// The runs of the mapper's engines, and those that reached out; false when
// an engine cannot tell.
bool EngineRuns(MapperState *mapper, uint64_t *runs, uint64_t *reachingOut)
{
    const ELEMENT_SCRIPTING *scripting = ElementScriptingQuery();
    *runs = *reachingOut = 0;
    if (!scripting->queryRuns)
        return false;
    for (ScriptEngine *engine : mapper->scriptEngines) {
        uint64_t its = 0, out = 0;
        if (engine && scripting->queryRuns(engine, &its, &out) != RC_SUCCESS)
            return false;
        *runs += its;
        *reachingOut += out;
    }
    return true;
}

} // namespace

ScriptTurn::ScriptTurn(MapperState *mapper, bool told)
    : mapper_(mapper), memory_(FirstMapperOf(mapper)), told_(told && EngineRuns(mapper, &runs_, &reachingOut_))
{
    memory_->scriptsRunning++;
}

ScriptTurn::~ScriptTurn()
{
    memory_->scriptsRunning--;
    uint64_t runs = 0, reachingOut = 0;
    if (told_ && EngineRuns(mapper_, &runs, &reachingOut) && runs > runs_ && reachingOut == reachingOut_)
        return;
    MapperNoteOutsideRead(mapper_);
    ForgetRemembered(memory_);
}

RC CutOpenStart(MapperState *mapper, StructureRun &c)
{
    if (!c.openStart)
        return RC_SUCCESS;
    // what was left out before the open start stays left out
    ResultsLeftOutGoBack(mapper, c.leftOutAtOpen);
    RC rc = ResultsCut(mapper->results, c.openStart);
    c.openStart = nullptr;
    c.pendingOffsets.clear();
    ForgetOffsetTargetsSince(mapper, c.offsetsMappedAtOpen);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC TakeBackAfter(MapperState *mapper, StructureRun &c, Result *lastKept, size_t offsetsMark, size_t leftOutMark)
{
    if (!lastKept)
        return RC_SUCCESS;
    ResultsLeftOutGoBack(mapper, leftOutMark);
    RC cut = ResultsCutAfter(mapper->results, lastKept);
    c.openStart = nullptr;
    c.pendingOffsets.clear();
    ForgetOffsetTargetsSince(mapper, offsetsMark);
    return cut;
}

} // namespace mapperloop

using namespace mapperloop;

namespace {

// A read while probing that may have missed a result left out spoils the
// probe: true, and the run ends as a cancelled one does.
bool SpoilsTheProbe(MapperState *mapper, StructureRun *run, const MappingRead &read, Result *result)
{
    if (!MayHaveMissed(mapper, read, result))
        return false;
    run->readOutside = run->canceled = mapper->probeSpoiled = true;
    return true;
}

// A read of the run's own elements, where the reads passed on are collected
// too: what the rest of its iterations from a place read of the iterations
// before it, or beyond the structure, is told from them.
void PassOwnRead(StructureRun *run, const MappingRead &read)
{
    if (!run->passed)
        return;
    try {
        run->passed->reads.push_back(read);
        run->readsPassed++;
    } catch (const std::bad_alloc &) {
        // not counted: no rest across it is kept
    }
}

void NoteResultRead(MapperState *mapper, MappingRead &read, Result *result)
{
    StructureRun *run = mapper->run;
    if (!run || run->readOutside || SpoilsTheProbe(mapper, run, read, result))
        return;
    uint64_t order = 0;
    // one of its own results: found again alike when the structure is
    bool own = result && ResultQueryAdditionOrder(result, &order) == RC_SUCCESS && order >= run->firstOwnOrder;
    if (own && !run->passed)
        return;
    if (!FindingOf(result, &read)) {
        run->readOutside = true;
        return;
    }
    PassOwnRead(run, read);
    if (!own)
        AddRead(run, read);
}

} // namespace

void MapperNoteNameRead(MapperState *mapper, const char *name, bool withMasks, Result *result)
{
    if (!mapper->run)
        return;
    mapper->run->readsNoted++;
    if (mapper->run->readOutside)
        return;
    MappingRead read;
    read.kind = withMasks ? MappingRead::ByNameOrMask : MappingRead::ByName;
    try {
        read.name = name;
    } catch (const std::bad_alloc &) {
        mapper->run->readOutside = true;
        return;
    }
    NoteNameLookedUp(mapper, read.name);
    NoteResultRead(mapper, read, result);
}

void MapperNoteLocalRead(MapperState *mapper, const char *name, Result *newest)
{
    // it finds the structure's own results, alike whenever the structure
    // is mapped, but a probe may have left some of them out
    if (!mapper->run)
        return;
    MappingRead read;
    read.kind = MappingRead::ByName;
    try {
        read.name = name;
    } catch (const std::bad_alloc &) {
        mapper->run->readOutside = mapper->run->canceled = mapper->probeSpoiled = true;
        return;
    }
    NoteNameLookedUp(mapper, read.name);
    SpoilsTheProbe(mapper, mapper->run, read, newest);
}

void MapperNoteElementRead(MapperState *mapper, StructureElement *element, Result *result)
{
    MappingRead read;
    read.kind = MappingRead::OfElement;
    read.object = element;
    if (mapper->run)
        mapper->run->readsNoted++;
    NoteResultRead(mapper, read, result);
}

void MapperNoteStartPositionRead(MapperState *mapper, uint64_t position)
{
    if (!mapper->run)
        return;
    mapper->run->readsNoted++;
    MappingRead read;
    read.kind = MappingRead::StartPosition;
    read.start = static_cast<int64_t>(position);
    AddRead(mapper->run, read);
}

void MapperNoteOutsideRead(MapperState *mapper)
{
    if (mapper->run) {
        mapper->run->readsNoted++;
        mapper->run->readOutside = true;
    }
}

namespace mapperloop {

uint8_t NoteOffsetTarget(MapperState *mapper, const OffsetPlace &place)
{
    uint8_t state = TargetStateOf(mapper, place);
    if (mapper->run) {
        mapper->run->readsNoted++;
        MappingRead read;
        read.kind = MappingRead::OffsetTarget;
        read.object = place.structure;
        read.position = place.positionBits;
        read.length = place.lengthBits;
        read.state = state;
        AddRead(mapper->run, read);
    }
    return state;
}

} // namespace mapperloop
