// The structure mapper object: creation, the entry points of a run, message
// deferral, and what the mapping context asks of the mapper (look-ups among
// the results).
#include "structuremapper.h"

#include "mappingdump.h"

#include "bytearray.h"
#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstructureref.h"
#include "expression.h"
#include "log.h"
#include "mapperinternal.h"
#include "mapperloopparts.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "resultsinternal.h"
#include "stringfactory.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

// The entries are positional, so their order has to follow the members of MAPPER_KIND_ACCESS. A
// mapper can be pointed at another table through StructureMapperSetKindAccess.
const MAPPER_KIND_ACCESS MapperDefaultKindAccess = {
    StructureElementReadValue,
    StructureElementQueryValueExpression,
    StructureElementNumberQueryMaskCount,
    StructureElementNumberQueryMaskByIndex,
    StructureElementStructureRefQueryStructure,
    StructureElementOffsetQueryReferencedStructure,
    StructureElementOffsetQueryReferencedSizeElement,
    StructureElementOffsetQueryRelativeTo,
    StructureElementOffsetQueryFollowNullReference,
    StructureElementOffsetQueryValueExpression,
    StructureElementOffsetQueryAdditionalValue,
};

// positionBits counts bits from the start of the file; UINT64_MAX stands for "no position" and
// makes the log source get a null position. Without a log source the message is dropped, and a
// message that cannot be logged is only reported, so callers go on mapping either way.
void MapperMessage(MapperState *mapper, int flags, uint64_t positionBits, LOG_SEVERITY severity, const char *format,
                   ...)
{
    if (!mapper->logSrc)
        return;
    LOG_POS position = {static_cast<int64_t>(positionBits), LENGTH_UNIT_BITS, 0, 0};
    va_list args;
    va_start(args, format);
    RC rc = LogSrcMessageV(mapper->logSrc, flags, positionBits == UINT64_MAX ? nullptr : &position, "MAP", 1, severity,
                           format, args);
    va_end(args);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
}

// Returns a copy of the name, so the text stays usable after the element is gone. A null element,
// a missing name and a failed query all give the same empty string; callers cannot tell them
// apart.
std::string MapperElementName(StructureElement *element)
{
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (element && StructureElementQueryName(element, &name) == RC_SUCCESS && name &&
        StringQueryUTF8String(name, &text) == RC_SUCCESS && text)
        return text;
    return std::string();
}

std::string MapperStructureName(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (structure && StructureQueryName(structure, &name) == RC_SUCCESS && name &&
        StringQueryUTF8String(name, &text) == RC_SUCCESS && text)
        return text;
    return std::string();
}

namespace {

// 64 << 10 is 65536; StructureMapperCreate sets it on the mapper's byte view.
constexpr uint64_t kMapperReadAhead = 64 << 10;

// The mapping context's look-up among the results: the newest element result
// of that name; local looks only inside the structure being mapped.
RC FindResultValue(StructureMapper *handle, const char *name, bool local, Value *value, bool *found)
{
    MapperState *mapper = StateOf(handle);
    // "Nothing found" is a success that leaves value and found untouched. found is written only as
    // true, so the caller has to set it to false beforehand.
    if (!mapper->results)
        return RC_SUCCESS;
    Result *result = nullptr;
    RC rc = ResultsQueryNewestResultByName(mapper->results, name, false, &result);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The read is noted with the result as the look-up returned it, null included, before the
    // scope test below can drop it.
    if (local)
        MapperNoteLocalRead(mapper, name, result);
    else
        MapperNoteNameRead(mapper, name, false, result);
    if (result && local) {
        // only results added since the structure being mapped began count
        Result *open = mapper->run ? mapper->run->openStart : nullptr;
        if (!open)
            result = nullptr;
        else {
            // Climbs from the result through its parents. Meeting open, at once or after some
            // steps, means the result belongs to the structure being mapped; running out of
            // parents means it lies outside and must not count.
            Result *up = result;
            while (up && up != open)
                ResultQueryParent(up, &up);
            if (!up)
                result = nullptr;
        }
    }
    if (!result)
        return RC_SUCCESS;
    // peeked, not queried: a query would make a packed number the result's
    // own Value, for good, at every look-up of a length or count
    Value *found_value = nullptr;
    VALUE_PACKED_NUMBER number;
    bool packed = false;
    rc = ResultPeekValueWhileAdding(result, &found_value, &number, &packed);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A peek has three outcomes: a packed number, a Value, or neither. The last one counts as not
    // found although a result of that name exists, for instance one that has no value yet.
    if (packed)
        rc = ValueSetPackedNumber(value, &number);
    else if (found_value)
        rc = ValueCopy(value, found_value);
    else
        return RC_SUCCESS;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *found = true;
    return RC_SUCCESS;
}

// Shared by the mappers of the whole process, hence atomic: one thread may install a table while
// another one reads it in QueryScriptEngine. Only the pointer is held, so a table has to stay
// alive as long as a mapper may use it.
std::atomic<const MAPPER_SCRIPT_ENGINES *> InstalledScriptEngines{nullptr};

// The mapping context's engine request: one engine per language and mapper,
// made on the first request through the installed table.
RC QueryScriptEngine(StructureMapper *handle, SCRIPT_LANGUAGE language, ScriptEngine **engine)
{
    MapperState *mapper = StateOf(handle);
    int slot = language == SCRIPT_LANGUAGE_LUA               ? 0
               : language == SCRIPT_LANGUAGE_PYTHON          ? 1
               : language == SCRIPT_LANGUAGE_BINARY_TEMPLATE ? 2
                                                             : -1;
    // A language without a slot is no error. Here, as with withheld scripts or no installed table,
    // engine keeps what the caller put there, so the caller should preset it to null.
    if (slot < 0)
        return RC_SUCCESS;
    // The policy is asked on the first engine request and the answer is kept, so the message about
    // disabled scripts appears once and not for each element that needs one.
    // StructureMapperSetScriptPolicy clears scriptsDecided and thereby has the question asked
    // again.
    if (!mapper->scriptsDecided) {
        mapper->scriptsDecided = true;
        bool allowed = true;
        RC rc = mapper->scriptPolicy ? mapper->scriptPolicy(mapper->scriptPolicyContext, mapper->grammar, &allowed)
                                     : RC_SUCCESS;
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        // A policy that fails withholds the scripts just as one that refuses. Having no policy at
        // all lets them run, because allowed starts as true.
        mapper->scriptsWithheld = rc != RC_SUCCESS || !allowed;
        if (mapper->scriptsWithheld) {
            HSTRING name = nullptr;
            const char *text = nullptr;
            // text must not be null when it reaches the %s below, so a grammar without a readable
            // name is shown as an empty one.
            if (GrammarQueryName(mapper->grammar, &name) != RC_SUCCESS || !name ||
                StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
                text = "";
            MapperMessage(mapper, LOG_FLAG_HIGHLIGHT, UINT64_MAX, SEVERITY_ERROR,
                          "The scripts of the grammar '%s' are disabled: they did not run, and the elements that "
                          "need them are not mapped",
                          text);
        }
    }
    if (mapper->scriptsWithheld)
        return RC_SUCCESS;
    // The flag is set only after a successful create, so a failed one is tried again at the next
    // request.
    if (!mapper->scriptEngineMade[slot]) {
        // Once this mapper has made an engine it stays with that table, even if another one is
        // installed later: ReleaseMapper destroys the engines through scriptEngineMaker, and they
        // must go back to the table that made them.
        const MAPPER_SCRIPT_ENGINES *maker =
            mapper->scriptEngineMaker ? mapper->scriptEngineMaker : InstalledScriptEngines.load();
        if (!maker)
            return RC_SUCCESS;
        // Environments 0 to 3 give the engine modes 1 to 4.
        int32_t mode = mapper->environment >= 0 && mapper->environment <= 3 ? mapper->environment + 1 : 0;
        RC rc = maker->create(mapper, mode, language, &mapper->scriptEngines[slot]);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        mapper->scriptEngineMaker = maker;
        mapper->scriptEngineMade[slot] = true;
    }
    *engine = mapper->scriptEngines[slot];
    return RC_SUCCESS;
}

// The mapping context's cancel request: asks the progress callback with the
// current position; once canceled, the mapper stays canceled.
RC QueryCanceled(StructureMapper *handle, bool *canceled)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper->canceled && mapper->progress) {
        // currentOffset is in bits and fileLength in bytes, hence the factor 8. In a file of 1000
        // bytes, offset 2000 gives 2000 * 100 / 8000 = 25 percent. An empty file counts as 100
        // percent, which avoids dividing by zero.
        double total = static_cast<double>(mapper->fileLength) * 8.0;
        double percent = total > 0 ? static_cast<double>(mapper->currentOffset) * 100.0 / total : 100.0;
        bool cancel = false;
        RC rc = mapper->progress(mapper->progressContext, mapper, "Mapping structures ...", percent, &cancel);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        mapper->canceled = cancel;
    }
    *canceled = mapper->canceled;
    return RC_SUCCESS;
}

// StructureMapperCreate hangs this table on each mapper as its operations; through it the mapping
// context reaches the functions of this unnamed namespace. The entries are positional and must
// keep the order of MAPPING_OPERATIONS.
const MAPPING_OPERATIONS kMapperOperations = {FindResultValue, MapperMapGrammarReference, QueryScriptEngine,
                                              QueryCanceled};

} // namespace

// The evaluation's result is taken from the mapper's single scratch value. It is read out at once,
// because the next evaluation on the same mapper may overwrite it.
RC MapperEvaluateSigned(MapperState *mapper, Expression *expression, const char *const *names, LENGTH_VARIABLE *slots,
                        int64_t *number)
{
    RC rc = StructureMapperEvaluateExpression(expression, names, slots, mapper, VALUE_NUMBER_SIGNED);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = ValueQueryNumberSigned(mapper->scratch, number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---- lifetime ------------------------------------------------------------------------

static void ReleaseMapper(MapperState *m)
{
    // The engines go first: finalizers of their scripts may still reach the mapper.
    for (ScriptEngine *&engine : m->scriptEngines) {
        // An engine can only be there after QueryScriptEngine stored scriptEngineMaker, so the
        // table pointer needs no test of its own.
        if (engine && m->scriptEngineMaker->destroy(engine) != RC_SUCCESS)
            REPORT_DESTROY("ScriptEngine", "StructureMapperDestroy");
        engine = nullptr;
    }
    // From here on every member is tested for null, since StructureMapperCreate also calls this
    // for a mapper it could build only in part. A release that fails is reported and the remaining
    // ones still take place.
    if (m->grammar && GrammarDestroy(m->grammar) != RC_SUCCESS)
        REPORT_DESTROY("Grammar", "StructureMapperDestroy");
    if (m->view && ByteViewDestroy(m->view) != RC_SUCCESS)
        REPORT_DESTROY("ByteView", "StructureMapperDestroy");
    if (m->byteArray && ByteArrayDestroy(m->byteArray) != RC_SUCCESS)
        REPORT_DESTROY("ByteArray", "StructureMapperDestroy");
    if (m->logSrc && LogSrcDestroy(m->logSrc) != RC_SUCCESS)
        REPORT_DESTROY("LogSrc", "StructureMapperDestroy");
    if (m->factory && StringFactoryDestroy(m->factory) != RC_SUCCESS)
        REPORT_DESTROY("StringFactory", "StructureMapperDestroy");
    StructureMapperReleaseRunCache(m);
    if (m->scratch && ValueDestroy(m->scratch) != RC_SUCCESS)
        REPORT_DESTROY("Value", "StructureMapperDestroy");
    if (m->keptResults && ResultsDestroy(m->keptResults) != RC_SUCCESS)
        REPORT_DESTROY("Results", "StructureMapperDestroy");
    delete m;
}

namespace {
// Guards the two variables below as a pair. Without it a mapper created during a change could pick
// up the new policy with the old context.
std::mutex ScriptingPolicyLock;
FNSCRIPTPOLICY ScriptingPolicy = nullptr;
void *ScriptingPolicyContext = nullptr;
} // namespace

// Sets the policy that mappers created later in the scripting environment start with. Mappers that
// exist already hold their own copy and do not notice the change. A null policy drops the context
// as well.
RC StructureMapperSetScriptingPolicy(FNSCRIPTPOLICY policy, void *context)
{
    std::lock_guard<std::mutex> hold(ScriptingPolicyLock);
    ScriptingPolicy = policy;
    ScriptingPolicyContext = policy ? context : nullptr;
    return RC_SUCCESS;
}

// The mapper takes its own references to the grammar, the byte array, the log source and the
// grammar's string factory; the caller keeps and releases its own. Each step runs only while rc is
// still success, so the first failure skips the rest, what was taken so far is released, and the
// caller's pointer is not written.
RC StructureMapperCreate(StructureMapper **mapper, STRUCTURE_MAPPER_ENVIRONMENT environment, HGRAMMAR grammar,
                         ByteArray *byteArray, LogSrc *logSrc)
{
    if (!mapper || !grammar || !byteArray)
        return FAIL(RC_INVALID_PARAMETER);
    MapperState *m = new (std::nothrow) MapperState;
    if (!m)
        return FAIL(RC_OUT_OF_MEMORY);
    m->operations = &kMapperOperations;
    m->environment = environment;
    // Mappers of other environments do not take the process-wide policy; they have one only if
    // StructureMapperSetScriptPolicy or StructureMapperSetParentMapper gives it to them.
    if (environment == STRUCTURE_MAPPER_ENVIRONMENT_SCRIPTING) {
        std::lock_guard<std::mutex> hold(ScriptingPolicyLock);
        m->scriptPolicy = ScriptingPolicy;
        m->scriptPolicyContext = ScriptingPolicyContext;
    }
    // The mask used when there is no log source or no log behind it: 63 has bits 0 to 5 set, which
    // covers severities 1 to 6, as severity n is looked up at bit n - 1.
    int32_t mask = 63;
    RC rc = RC_SUCCESS;
    if (logSrc) {
        rc = LogSrcCreateReference(&m->logSrc, logSrc);
        // A source that writes to no log yet (a script's own) keeps every
        // severity: it has no mask to ask for.
        Log *log = nullptr;
        if (rc == RC_SUCCESS)
            rc = LogSrcQueryLog(logSrc, &log);
        if (rc == RC_SUCCESS && log)
            rc = LogSrcQuerySeverityMask(logSrc, &mask);
    }
    // Decided once for the life of the mapper, so a later change of the log's mask has no effect
    // here. A negative mask turns debug messages on whatever its other bits say.
    m->debugMessages = mask < 0 || (mask & (1 << (SEVERITY_DEBUG - 1))) != 0;
    StringFactory *factory = nullptr;
    if (rc == RC_SUCCESS)
        rc = GrammarQueryStringFactory(grammar, &factory);
    if (rc == RC_SUCCESS && factory)
        rc = StringFactoryCreateReference(&m->factory, factory);
    if (rc == RC_SUCCESS)
        rc = GrammarCreateReference(&m->grammar, grammar);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreateReference(&m->byteArray, byteArray);
    // The length in bytes is taken once, here. The range checks of runs and of script calls all
    // measure against this number and not against the array's length at that time.
    if (rc == RC_SUCCESS)
        rc = ByteArrayQueryLength(byteArray, &m->fileLength);
    if (rc == RC_SUCCESS)
        rc = ByteViewCreate(&m->view, byteArray);
    // Elements are small and offsets jump around the file: a modest read-ahead
    // keeps sequential reads few and large without copying a megabyte per jump.
    if (rc == RC_SUCCESS)
        rc = ByteViewSetReadAhead(m->view, kMapperReadAhead);
    if (rc == RC_SUCCESS)
        rc = ValueCreate(&m->scratch);
    // The script engines are made when an element first asks for one
    // (StructureMapperQueryScriptEngine): most grammars run no script.
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        ReleaseMapper(m);
        return rc;
    }
    *mapper = m;
    return RC_SUCCESS;
}

// Results passed in by a caller are left alone, but those kept by
// StructureMapperProcessFileKeepingResults are destroyed with the mapper, so a pointer to them
// must not be used after this call.
RC StructureMapperDestroy(StructureMapper *handle)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    ReleaseMapper(mapper);
    return RC_SUCCESS;
}

// Makes handle a mapper nested in parent. It has to be called before the nested run starts, as the
// values are copied at this moment. No reference is taken: parent, and the run it is in, must
// outlive the nested mapper's use of them.
RC StructureMapperSetParentMapper(StructureMapper *handle, StructureMapper *parent)
{
    MapperState *mapper = StateOf(handle);
    MapperState *outer = StateOf(parent);
    if (!mapper || !outer)
        return FAIL(RC_INVALID_PARAMETER);
    // Nesting depth goes on across mappers: if the parent is mapping a structure at level 3, the
    // nested run starts at level 4. A parent that is not running counts with its own base level.
    int32_t level = outer->run ? outer->run->level : outer->baseLevel;
    mapper->baseLevel = level + 1;
    mapper->scriptPolicy = outer->scriptPolicy;
    mapper->scriptPolicyContext = outer->scriptPolicyContext;
    mapper->offsetTargets = outer->offsetTargets;
    mapper->outer = outer;
    mapper->outerRun = outer->run;
    return RC_SUCCESS;
}

// Only the pointer is stored, so the table has to live as long as the mapper uses it.
RC StructureMapperSetKindAccess(StructureMapper *handle, const MAPPER_KIND_ACCESS *access)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper || !access)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->kinds = access;
    return RC_SUCCESS;
}

// The switches tests compare the general way with.
static RC SetSwitch(StructureMapper *handle, bool MapperState::*which, bool on)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // which is a pointer to a member, so this one body serves the four setters below.
    mapper->*which = on;
    return RC_SUCCESS;
}

RC StructureMapperSetCompact(StructureMapper *handle, bool compact)
{
    return SetSwitch(handle, &MapperState::compact, compact);
}

RC StructureMapperSetRemember(StructureMapper *handle, bool remember)
{
    return SetSwitch(handle, &MapperState::remember, remember);
}

RC StructureMapperSetProbe(StructureMapper *handle, bool probe)
{
    return SetSwitch(handle, &MapperState::probe, probe);
}

RC StructureMapperSetPlaceAgain(StructureMapper *handle, bool placeAgain)
{
    return SetSwitch(handle, &MapperState::placeAgain, placeAgain);
}

// ---- runs --------------------------------------------------------------------------------

static void ForgetRunPlans(MapperState *mapper)
{
    // Called right before and right after each run. What is dropped here was worked out from the
    // grammar's structures and expressions, and would be wrong or point to freed objects once the
    // grammar changes between two runs.
    mapper->structurePlans.clear();
    // what they hold names the grammar's expressions
    if (mapper->runsInUse == 0)
        mapper->runs.clear();
    mapper->offsetsMapped.clear();
    mapper->offsetsMappedOrder.clear();
    mapper->offsetRepeatsTold.clear();
    mapper->uncomputableTold.clear();
    // a nested mapper's run keeps those of the run it maps in
    if (!mapper->outer) {
        // Swapping with a fresh table hands the old contents to the temporary, which destroys them
        // at the end of the statement.
        for (RememberedOutcomes &table : mapper->remembered)
            RememberedOutcomes().swap(table);
        mapperloop::ForgetProbed(mapper);
        mapper->namesLookedUp.clear();
        mapper->nameLookedUpAt.clear();
    }
}

// Takes position and length in bytes and gives the consumed size in bits. bitsConsumed and failed
// are not written when the range is refused or the mapping is canceled, so the caller has to
// preset them.
static RC MapStartStructure(MapperState *mapper, HSTRUCTURE start, uint64_t position, uint64_t length,
                            int64_t *bitsConsumed, bool *failed)
{
    // Keeps the multiplications by 8 below from wrapping. The longest range let through is
    // INT64_MAX / 8 = 1152921504606846975 bytes.
    if (position > UINT64_MAX / 8 || length > UINT64_MAX / 8 || length > INT64_MAX / 8)
        return FAIL(RC_OUT_OF_RANGE);
    // The request is in bits: position 16 with length 4 becomes 128 and 32. fillRemaining is
    // applied to the start structure only; the structures requested by scripts further down pass
    // false.
    StructureRequest request = {
        start, nullptr, mapper->fillRemaining, true, static_cast<int64_t>(position * 8), length * 8, mapper->baseLevel};
    StructureOutcome outcome;
    RC rc = MapStructureBits(mapper, request, &outcome);
    int64_t bits = outcome.bitsConsumed;
    bool success = outcome.success;
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    if (outcome.canceled) {
        // A canceled run skips the final walk and the out parameters. ProcessRangeWalking
        // therefore reports it with its preset values, as failed and with 0 bits consumed.
        MapperMessage(mapper, LOG_FLAG_KEPT, UINT64_MAX, SEVERITY_INFO, "Structure mapping canceled");
        return rc;
    }
    // The walk also takes place when mapping returned an error. Its own error is handed on only if
    // there was none before, so the first cause is not covered up.
    RC walk = ResultsWalk(mapper->results, mapper->walkCallback, mapper->walkContext, true);
    if (walk != RC_SUCCESS && rc == RC_SUCCESS)
        rc = FAIL(walk);
    if (bitsConsumed)
        *bitsConsumed = bits;
    if (failed)
        *failed = !success;
    return rc;
}

// One run over a range; the walk callback (the dump's writer) sees the results
// as they are added, and is cleared again at the end of the run.
static RC ProcessRangeWalking(MapperState *mapper, HPARSINGRESULTS results, const BYTEARRAYRANGE *range,
                              int64_t *bitsConsumed, bool *failed, bool *reserved, FNPROCESS_RESULT walkCallback,
                              void *walkContext);

// range is in bytes, and null means the whole file; bitsConsumed is in bits. Success only says
// that the run took place: whether the structures matched is told by failed.
RC StructureMapperProcessRange(StructureMapper *handle, HPARSINGRESULTS results, const BYTEARRAYRANGE *range,
                               int64_t *bitsConsumed, bool *failed, bool *reserved)
{
    MapperState *mapper = StateOf(handle);
    return ProcessRangeWalking(mapper, results, range, bitsConsumed, failed, reserved, nullptr, nullptr);
}

// All refusals come before deferral is switched on. After that point there is no early return,
// because deferral has to be ended, running reset and the caller's results let go whatever the
// mapping returned.
static RC ProcessRangeWalking(MapperState *mapper, HPARSINGRESULTS results, const BYTEARRAYRANGE *range,
                              int64_t *bitsConsumed, bool *failed, bool *reserved, FNPROCESS_RESULT walkCallback,
                              void *walkContext)
{
    if (!mapper || !results)
        return FAIL(RC_INVALID_PARAMETER);
    if (reserved)
        *reserved = false;
    // every message of a run goes through the log source
    if (!mapper->logSrc)
        return FAIL(RC_INVALID_PARAMETER);
    // A script of the run may reach its own mapper: a second run would end
    // the first one's state under it.
    if (mapper->running) {
        MapperMessage(mapper, LOG_FLAG_HIGHLIGHT, UINT64_MAX, SEVERITY_ERROR,
                      "The structure mapper is mapping already - it cannot start another mapping");
        // StructureMapperProcessFileKeepingResults recognises this refusal by the code together
        // with running still being set, so the two belong together.
        return FAIL(RC_INVALID_CONTEXT);
    }
    // Each run has its own current Results: the one a script's `process` kept goes.
    if (mapper->keptResults) {
        // A results pointer handed out by StructureMapperProcessFileKeepingResults ends here, at
        // the start of the next run. mapper->results refers to the same object and is cleared with
        // it.
        if (ResultsDestroy(mapper->keptResults) != RC_SUCCESS)
            REPORT_DESTROY("Results", "StructureMapperProcessRange");
        mapper->keptResults = nullptr;
        mapper->results = nullptr;
    }
    HSTRUCTURE start = nullptr;
    RC rc = GrammarQueryStartNode(mapper->grammar, &start);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (!start)
        return FAIL(RC_INVALID_PARAMETER);
    uint64_t position = range ? range->pos : 0;
    uint64_t length = range ? range->len : mapper->fileLength;
    // Compared by subtraction because position + length could wrap. With a file of 100 bytes and
    // position 10, at most 90 bytes are left, so a length of 95 is refused. An empty range at the
    // very end is accepted.
    if (position > mapper->fileLength || length > mapper->fileLength - position)
        return FAIL(RC_OUT_OF_RANGE);
    mapper->results = results;
    mapper->walkCallback = walkCallback;
    mapper->walkContext = walkContext;
    if (mapper->progress) {
        bool cancel = false;
        rc = mapper->progress(mapper->progressContext, mapper, "Mapping structures ...", 0.0, &cancel);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (cancel)
            return RC_SUCCESS;
    }
    // From here on messages are held back. LogSrcReplayMessages below releases them and is told
    // whether the run failed, which is not known before the end; deferral may be switched off only
    // after that.
    LogSrcSetDeferred(mapper->logSrc, true);
    MapperMessage(mapper, LOG_FLAG_KEPT, UINT64_MAX, SEVERITY_INFO, "Started Structure Mapping");
    // Preset to failed: MapStartStructure leaves it alone when it refuses the range or the run is
    // canceled, and neither may look like a success.
    bool runFailed = true;
    int64_t bits = 0;
    mapper->running = true;
    // plans and offset targets hold for one run: the grammar may change before the next
    ForgetRunPlans(mapper);
    // The counters start anew with an outermost run only; a mapper with a parent leaves its own as
    // they are.
    if (!mapper->outer) {
        mapper->structureMappings = mapper->restsRecalled = mapper->failuresNotMapped = mapper->probesSpoiled =
            mapper->newestPutInPlace = mapper->readsPastLeftOut = mapper->mappingsRecalled = 0;
        mapper->mostProbedOfARequest = 0;
    }
    mapper->progressCanceled = false;
    rc = MapStartStructure(mapper, start, position, length, &bits, &runFailed);
    ForgetRunPlans(mapper);
    mapper->running = false;
    MapperMessage(mapper, LOG_FLAG_KEPT, UINT64_MAX, SEVERITY_INFO, "Ended Structure Mapping");
    if (bitsConsumed)
        *bitsConsumed = bits;
    if (failed)
        *failed = runFailed;
    RC replay = LogSrcReplayMessages(mapper->logSrc, runFailed || rc != RC_SUCCESS);
    if (replay != RC_SUCCESS)
        REPORT_RC(replay);
    LogSrcSetDeferred(mapper->logSrc, false);
    // the results belong to the caller: keep no pointer to them after the run,
    // nor the expressions bound for it (the grammar may change before the next)
    StructureMapperReleaseRunCache(mapper);
    mapper->results = nullptr;
    // Without a run, CheckScriptState and StructureMapperProcessStructureAtPosition refuse a
    // script that still holds this mapper in a variable.
    mapper->run = nullptr;
    mapper->walkCallback = nullptr;
    mapper->walkContext = nullptr;
    return rc;
}

// Maps the whole file into temporary results and writes the dump as the walk callback meets them.
// The return code covers errors only; a mapping that ran but failed shows in the log messages.
RC StructureMapperDumpFile(StructureMapper *handle, Gio *stream)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    HPARSINGRESULTS results = nullptr;
    RC rc = ResultsCreate(&results);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = ResultsSetByteArray(results, mapper->byteArray);
    MAPPING_DUMP_CONTEXT context = {stream, 0};
    if (rc == RC_SUCCESS) {
        BYTEARRAYRANGE all = {0, mapper->fileLength};
        bool runFailed = false;
        rc = ProcessRangeWalking(mapper, results, &all, nullptr, &runFailed, nullptr, MappingDumpResult, &context);
    }
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    if (ResultsDestroy(results) != RC_SUCCESS)
        REPORT_DESTROY("Results", "StructureMapperDumpFile");
    return rc;
}

// Maps the whole file. With null results it maps into its own and destroys them at the end, which
// leaves the caller with failed and the logged messages.
RC StructureMapperProcessFile(StructureMapper *handle, HPARSINGRESULTS results, bool *failed)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    HPARSINGRESULTS own = nullptr;
    RC rc = RC_SUCCESS;
    if (!results) {
        rc = ResultsCreate(&own);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        results = own;
    }
    rc = ResultsSetByteArray(results, mapper->byteArray);
    // Stays false when the run is refused before it starts, so failed is meaningful only together
    // with the return code.
    bool runFailed = false;
    if (rc == RC_SUCCESS) {
        BYTEARRAYRANGE all = {0, mapper->fileLength};
        rc = StructureMapperProcessRange(mapper, results, &all, nullptr, &runFailed, nullptr);
    }
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    // This comes after the run has replayed its messages and ended deferral, so it follows them in
    // the log.
    if (runFailed)
        MapperMessage(mapper, 0, UINT64_MAX, SEVERITY_ERROR, "Failed to map structures");
    if (failed)
        *failed = runFailed;
    if (own && ResultsDestroy(own) != RC_SUCCESS)
        REPORT_DESTROY("Results", "StructureMapperProcessFile");
    return rc;
}

// The mapper owns the results it hands out; the caller only borrows them, until the next run or
// until the mapper is destroyed. They are handed out even if the mapping failed or returned an
// error, except when another run is still active.
RC StructureMapperProcessFileKeepingResults(StructureMapper *handle, HPARSINGRESULTS *results, bool *failed)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper || !results)
        return FAIL(RC_INVALID_PARAMETER);
    HPARSINGRESULTS fresh = nullptr;
    RC rc = ResultsCreate(&fresh);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = StructureMapperProcessFile(mapper, fresh, failed);
    // A refused run leaves the Results it had; a run that mapped, even one
    // that failed, makes its Results the current one.
    if (rc == RC_INVALID_CONTEXT && mapper->running) {
        // The code alone would not do, since a run that did start may return it too; running is
        // still set only if an outer run is active. That run's results stay current, and the fresh
        // ones, which nobody has seen, go.
        ResultsDestroy(fresh);
        return rc;
    }
    // A run refused before it began (no log source, say) has not let the
    // last kept Results go: they would be lost here.
    if (mapper->keptResults && ResultsDestroy(mapper->keptResults) != RC_SUCCESS)
        REPORT_DESTROY("Results", "StructureMapperProcessFileKeepingResults");
    mapper->keptResults = fresh;
    // The run cleared this pointer at its end. Setting it again lets look-ups by name find the
    // kept results between runs; local look-ups still find nothing, because no structure is open.
    mapper->results = fresh;
    *results = fresh;
    return rc;
}

// Builds storage, array and mapper for a single mapping of the stream. results may be null, as in
// StructureMapperProcessFile, and the caller keeps its references to grammar and logSrc.
RC StructureMapperProcessStream(STRUCTURE_MAPPER_ENVIRONMENT environment, Gio *stream, HGRAMMAR grammar,
                                HPARSINGRESULTS results, LogSrc *logSrc, bool *failed)
{
    if (!stream || !grammar)
        return FAIL(RC_INVALID_PARAMETER);
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    StructureMapper *mapper = nullptr;
    RC rc = ByteStorageCreateFromFile(&storage, stream);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreate(&array);
    if (rc == RC_SUCCESS)
        rc = ByteArrayAppend(array, storage);
    if (rc == RC_SUCCESS)
        rc = StructureMapperCreate(&mapper, environment, grammar, array, logSrc);
    if (rc == RC_SUCCESS)
        rc = StructureMapperProcessFile(mapper, results, failed);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    if (storage && ByteStorageDestroy(storage) != RC_SUCCESS)
        REPORT_DESTROY("ByteStorage", "StructureMapperProcessStream");
    // The array can be let go before the mapper, which holds its own reference to it until it is
    // destroyed.
    if (array && ByteArrayDestroy(array) != RC_SUCCESS)
        REPORT_DESTROY("ByteArray", "StructureMapperProcessStream");
    if (mapper)
        StructureMapperDestroy(mapper);
    return rc;
}

// ---- entry points for scripts during a run --------------------------------------------

// The entry points need a run, and the current offset and remaining size the
// script set must lie inside the file.
// Scripts keep mappers in variables: outside a run there is no structure
// to map into, which is said and refused.
static RC RefuseOutsideRun(MapperState *mapper, const char *operation)
{
    MapperMessage(mapper, LOG_FLAG_HIGHLIGHT, UINT64_MAX, SEVERITY_ERROR,
                  "'%s' needs a running mapping - no structure is being mapped", operation);
    return FAIL(RC_INVALID_CONTEXT);
}

static RC CheckScriptState(MapperState *mapper, StructureRun **run, const char *operation)
{
    *run = mapper->run;
    if (!*run)
        return RefuseOutsideRun(mapper, operation);
    // currentOffset and remainingSize are bits, fileLength is bytes. The order matters: the first
    // test keeps fileLength * 8 from wrapping, the second keeps the subtraction from going below
    // zero. With 10 bytes (80 bits) and 24 bits remaining, an offset up to 56 passes.
    if (mapper->fileLength > UINT64_MAX / 8 || mapper->remainingSize > mapper->fileLength * 8 ||
        mapper->currentOffset > mapper->fileLength * 8 - mapper->remainingSize)
        return FAIL(RC_OUT_OF_RANGE);
    return RC_SUCCESS;
}

// Moves the script's current offset past what was mapped; gives the bits used.
static uint64_t AdvanceScriptState(MapperState *mapper, uint64_t used)
{
    // Without the limit remainingSize would wrap to a huge number. With 24 bits remaining, a use
    // of 40 moves the state by 24 and returns 24. Offset and remaining size change by the same
    // amount, so their sum, which CheckScriptState tests, stays the same.
    used = std::min(used, mapper->remainingSize);
    mapper->currentOffset += used;
    mapper->remainingSize -= used;
    return used;
}

// Maps at the script's current offset and moves on past the result. A structure that does not
// match is reported through failed, with a successful return code.
RC StructureMapperProcessStructure(StructureMapper *handle, HSTRUCTURE structure, int64_t *bytesConsumed, bool *failed)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper || !structure)
        return FAIL(RC_INVALID_PARAMETER);
    StructureRun *run = nullptr;
    RC rc = CheckScriptState(mapper, &run, "mapStructure");
    if (rc != RC_SUCCESS)
        return rc;
    // a script's structure is one level below the one it runs in
    StructureRequest request = {
        structure,     nullptr, false, true, static_cast<int64_t>(mapper->currentOffset), mapper->remainingSize,
        run->level + 1};
    StructureOutcome outcome;
    rc = MapStructureBits(mapper, request, &outcome);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The cancel is passed on to the run the script belongs to, which would otherwise not learn of
    // it from this call's return code.
    if (outcome.canceled)
        run->canceled = true;
    int64_t bits = outcome.bitsConsumed;
    bool success = outcome.success;
    // A negative count is taken as 0 before the cast; as an unsigned number it would be huge and
    // use up all of the remaining size. The run's own counters then grow by the limited amount, so
    // they agree with the script state.
    uint64_t used = AdvanceScriptState(mapper, bits > 0 ? static_cast<uint64_t>(bits) : 0);
    run->elementBits += static_cast<int64_t>(used);
    run->iterationConsumed += used;
    // Rounded down: 12 bits are reported as 1 byte, although the current offset has moved by all
    // 12.
    if (bytesConsumed)
        *bytesConsumed = static_cast<int64_t>(used / 8);
    if (failed)
        *failed = !success;
    return RC_SUCCESS;
}

// Maps a byte range given by the script. Unlike StructureMapperProcessStructure it neither reads
// nor moves the current offset and remaining size, and adds nothing to the run's consumed bits.
RC StructureMapperProcessStructureAtPosition(StructureMapper *handle, HSTRUCTURE structure, BYTEARRAYRANGE range,
                                             int64_t *bytesConsumed, bool *failed)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper || !structure)
        return FAIL(RC_INVALID_PARAMETER);
    StructureRun *run = mapper->run;
    // The range is tested before the run, so a bad range outside a run is answered with
    // RC_OUT_OF_RANGE; this is why the message has to allow for a null run.
    if (range.pos > mapper->fileLength || range.len > mapper->fileLength - range.pos) {
        MapperMessage(mapper, (run ? run->debug : 0) | LOG_FLAG_HIGHLIGHT, UINT64_MAX, SEVERITY_ERROR,
                      "Trying to map structure at position '%llu' with length '%llu' - exceeds file length '%llu'",
                      static_cast<unsigned long long>(range.pos), static_cast<unsigned long long>(range.len),
                      static_cast<unsigned long long>(mapper->fileLength));
        TRACE_ERROR("Trying to map structure at position '%llu' with length '%llu' - exceeds file length '%llu'",
                    static_cast<unsigned long long>(range.pos), static_cast<unsigned long long>(range.len),
                    static_cast<unsigned long long>(mapper->fileLength));
        return RC_OUT_OF_RANGE;
    }
    if (!run)
        return RefuseOutsideRun(mapper, "mapStructureAtPosition");
    StructureRequest request = {structure,     nullptr,       false, false, static_cast<int64_t>(range.pos * 8),
                                range.len * 8, run->level + 1};
    StructureOutcome outcome;
    RC rc = MapStructureBits(mapper, request, &outcome);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (outcome.canceled)
        run->canceled = true;
    int64_t bits = outcome.bitsConsumed;
    bool success = outcome.success;
    if (bytesConsumed)
        *bytesConsumed = bits / 8;
    if (failed)
        *failed = !success;
    return RC_SUCCESS;
}

RC StructureMapperProcessElementWithSize(StructureMapper *handle, StructureElement *element, int64_t maxSizeBytes,
                                         int64_t *bytesConsumed, bool *failed)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper || !element)
        return FAIL(RC_INVALID_PARAMETER);
    StructureRun *run = nullptr;
    RC rc = CheckScriptState(mapper, &run, "mapElementWithSize");
    if (rc != RC_SUCCESS)
        return rc;
    // Makes sure that maxSizeBytes * 8 fits into a signed 64-bit number.
    if (maxSizeBytes < 0 || maxSizeBytes > INT64_MAX / 8)
        return FAIL(RC_OUT_OF_RANGE);
    // MapElement itself adds to the run's consumed bits, so the element's share is the difference:
    // 64 before and 96 after gives 32 bits, or 4 bytes. Only the script state is left to advance;
    // adding to the run here as well would count the element twice.
    uint64_t before = run->iterationConsumed;
    rc = MapElement(mapper, run, element, maxSizeBytes * 8);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    uint64_t used = AdvanceScriptState(mapper, run->iterationConsumed - before);
    if (bytesConsumed)
        *bytesConsumed = static_cast<int64_t>(used / 8);
    // This is the flag of the surrounding run, not an outcome belonging to this call alone.
    if (failed)
        *failed = run->failed;
    return RC_SUCCESS;
}

// ---- queries and setters ---------------------------------------------------------------

RC StructureMapperSetCurrentOffset(StructureMapper *handle, uint64_t offsetBytes)
{
    // Takes bytes, stores bits: in a file of 100 bytes, 99 becomes 792, while 100 is already
    // refused. A refused offset is logged and leaves the old one in place, yet the call still
    // returns success. remainingSize is not adjusted; CheckScriptState tests the two together at
    // the next mapping call.
    MapperState *mapper = StateOf(handle);
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    if (offsetBytes < mapper->fileLength) {
        mapper->currentOffset = offsetBytes * 8;
        return RC_SUCCESS;
    }
    MapperMessage(mapper, 0, mapper->currentOffset, SEVERITY_ERROR,
                  "Can't set current offset '%lld' - length is only '%lld'", static_cast<long long>(offsetBytes),
                  static_cast<long long>(mapper->fileLength));
    return RC_SUCCESS;
}

RC StructureMapperSetFillRemaining(StructureMapper *handle, bool fill)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // Read when a run builds the request for its start structure, so a change during a run counts
    // for the next one.
    mapper->fillRemaining = fill;
    return RC_SUCCESS;
}

// The callback is asked at the start of a run and then from QueryCanceled; null switches it off.
// The context is handed back as it is and must stay valid as long as the callback is set.
RC StructureMapperSetProgressCallback(StructureMapper *handle, FNPROGRESS progress, void *context)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->progress = progress;
    mapper->progressContext = context;
    return RC_SUCCESS;
}

RC StructureMapperSetCancelWanted(StructureMapper *handle, FNCANCELWANTED wanted, void *context)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->cancelWanted = wanted;
    mapper->cancelWantedContext = context;
    return RC_SUCCESS;
}

// A nested mapper without a callback of its own asks the nearest outer mapper that has one. If
// there is none, or handle is null, the answer is false. This only asks: the mapper's own canceled
// state is not changed.
bool StructureMapperCancelWanted(StructureMapper *handle)
{
    MapperState *mapper = StateOf(handle);
    while (mapper && !mapper->cancelWanted)
        mapper = mapper->outer;
    return mapper && mapper->cancelWanted(mapper->cancelWantedContext);
}

RC StructureMapperQueryProgressCallback(StructureMapper *handle, FNPROGRESS *progress, void **context)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper || !progress || !context)
        return FAIL(RC_INVALID_PARAMETER);
    *progress = mapper->progress;
    *context = mapper->progressContext;
    return RC_SUCCESS;
}

// The next engine request asks the new policy. As QueryScriptEngine looks at the answer before it
// looks at its slots, a policy that refuses also stops engines made earlier from being handed out.
// A null policy lets scripts run.
RC StructureMapperSetScriptPolicy(StructureMapper *handle, FNSCRIPTPOLICY policy, void *context)
{
    MapperState *mapper = StateOf(handle);
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->scriptPolicy = policy;
    mapper->scriptPolicyContext = context;
    mapper->scriptsDecided = false;
    return RC_SUCCESS;
}

// Returns the table installed before, so that a caller can put it back. Mappers that have already
// made an engine stay with their table; after installing null, the others get no engine.
const MAPPER_SCRIPT_ENGINES *StructureMapperInstallScriptEngines(const MAPPER_SCRIPT_ENGINES *engines)
{
    return InstalledScriptEngines.exchange(engines);
}
