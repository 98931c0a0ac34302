// The structure mapper object: creation, the entry points of a run, message
// deferral, the queries the element kinds and scripts use, and expression
// evaluation in the mapper's context.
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
#include "qogrammar.h"
#include "qorstring.h"
#include "stringfactory.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

// The entries are positional: their order must match the fields of MAPPER_KIND_ACCESS.
// StructureMapperSetKindAccess exchanges the whole table of a mapper, not single entries.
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

// Passes a printf-style message to the mapper's log source; without one the message is dropped.
// The position counts bits, and UINT64_MAX stands for a message that has no position, in which
// case the log gets a null pointer instead.
void MapperMessage(StructureMapper *mapper, int flags, uint64_t positionBits, LOG_SEVERITY severity,
                   const char *format, ...) {
    if (!mapper->logSrc)
        return;
    LOG_POS position = {static_cast<int64_t>(positionBits), LENGTH_UNIT_BITS, 0, 0};
    va_list args;
    va_start(args, format);
    RC rc = LogSrcMessageV(mapper->logSrc, flags, positionBits == UINT64_MAX ? nullptr : &position, "MAP", 1,
                           severity, format, args);
    va_end(args);
    // The function returns nothing, so a logging failure is reported here and cannot stop the
    // mapping.
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
}

// Gives the name as a copy, so the caller depends on no string record. A null element, a missing
// name and a failed query all give the empty string, which makes the result usable directly in
// messages.
std::string MapperElementName(StructureElement *element) {
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (element && StructureElementQueryName(element, &name) == RC_SUCCESS && name &&
        StringQueryUTF8String(name, &text) == RC_SUCCESS && text)
        return text;
    return std::string();
}

std::string MapperStructureName(HSTRUCTURE structure) {
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (structure && StructureQueryName(structure, &name) == RC_SUCCESS && name &&
        StringQueryUTF8String(name, &text) == RC_SUCCESS && text)
        return text;
    return std::string();
}

namespace {

constexpr uint64_t kMapperReadAhead = 64 << 10;

// What one evaluation hands to its look-up callback. The names end with a null pointer and run
// parallel to the slots: names[i] belongs to slots[i].
struct LookupScope {
    const char *const *names;
    LENGTH_VARIABLE *slots;
    StructureMapper *mapper;
};

// The evaluator's variable look-up: the caller's slots first, then the newest
// element result of that name; "this." looks only inside the structure being
// mapped.
RC LookupMappingVariable(Expression *, HSTRING name, Value *value, void *context, bool *found) {
    *found = false;
    auto *scope = static_cast<LookupScope *>(context);
    const char *text = nullptr;
    // A name that cannot be read counts as not found and not as an error; found is already false
    // at this point.
    if (!name || StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return RC_SUCCESS;
    static const char kThis[] = "this.";
    // The size of the array includes its terminating zero, so five characters are compared and
    // skipped: "this.size" is looked up as "size", while "thissize" stays whole and is not local.
    bool local = std::strncmp(text, kThis, sizeof(kThis) - 1) == 0;
    const char *bare = local ? text + sizeof(kThis) - 1 : text;
    // The first slot with the name decides. If it holds no value yet, the look-up ends as not
    // found and does not go on to the mapping results, so an older element of the same name cannot
    // stand in for it. The prefix is already removed, so "this.x" matches a slot named "x" too.
    if (scope->names && scope->slots) {
        for (int i = 0; scope->names[i]; i++) {
            if (std::strcmp(scope->names[i], bare) == 0) {
                LENGTH_VARIABLE &slot = scope->slots[i];
                if (slot.found && slot.value) {
                    RC rc = ValueCopy(value, slot.value);
                    if (rc != RC_SUCCESS)
                        return FAIL(rc);
                    *found = true;
                }
                return RC_SUCCESS;
            }
        }
    }
    StructureMapper *mapper = scope->mapper;
    if (!mapper || !mapper->results)
        return RC_SUCCESS;
    Result *result = nullptr;
    RC rc = ResultsQueryNewestResultByName(mapper->results, bare, false, &result);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // A local name must belong to the structure being mapped. The loop climbs from the result
    // through its parents until it meets the result that opened the structure; when the climb ends
    // without meeting it, the match lies elsewhere and is dropped.
    if (result && local) {
        // only results added since the structure being mapped began count
        Result *open = mapper->context ? mapper->context->openStart : nullptr;
        // With no structure open, a "this." name matches no result.
        if (!open)
            result = nullptr;
        else {
            Result *up = result;
            while (up && up != open)
                ResultQueryParent(up, &up);
            if (!up)
                result = nullptr;
        }
    }
    if (!result)
        return RC_SUCCESS;
    Value *found_value = nullptr;
    rc = ResultQueryValue(result, &found_value);
    // The status is still success when only the value is missing, so a result without a value
    // reads as not found, while a failed query goes back as an error.
    if (rc != RC_SUCCESS || !found_value)
        return rc;
    // The evaluator gets its own copy, so what it does with the value leaves the stored result as
    // it was.
    rc = ValueCopy(value, found_value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *found = true;
    return RC_SUCCESS;
}

} // namespace

// Evaluates to a signed number by way of the mapper's scratch value. The number is taken out at
// once, because the next evaluation with this mapper writes to the same scratch value. On failure
// the caller must not rely on the output.
RC MapperEvaluateSigned(StructureMapper *mapper, Expression *expression, const char *const *names,
                        LENGTH_VARIABLE *slots, int64_t *number) {
    RC rc = StructureMapperEvaluateExpression(expression, names, slots, mapper, VALUE_NUMBER_SIGNED);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    rc = ValueQueryNumberSigned(mapper->scratch, number);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}

// Leaves its result in the mapper's scratch value, not in an output parameter: read it before
// evaluating anything else with this mapper. Null names or slots are allowed, and the look-up then
// goes straight to the mapping results.
RC StructureMapperEvaluateExpression(Expression *expression, const char *const *variableNames,
                                     LENGTH_VARIABLE *slots, StructureMapper *mapper, VALUE_TYPE type) {
    if (!expression || !mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // The scope lives on the stack and is good only until this call returns.
    LookupScope scope = {variableNames, slots, mapper};
    RC rc = ExpressionEvaluate(expression, mapper->logSrc, LookupMappingVariable, &scope, mapper->scratch, type);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}

// ---- lifetime ------------------------------------------------------------------------

static void ReleaseMapper(StructureMapper *m) {
    // Every member is tested because a creation that stopped halfway is released through here as
    // well. A member that fails to go is reported and the others are still released. The view goes
    // before the byte array it was created over.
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
    if (m->scratch && ValueDestroy(m->scratch) != RC_SUCCESS)
        REPORT_DESTROY("Value", "StructureMapperDestroy");
    delete m;
}

// Builds the mapper in steps that each run only while the status is still success, so one check at
// the end covers them all. The mapper takes its own references to the log source, string factory,
// grammar and byte array; the caller keeps and releases its own. The log source may be null here,
// but a run refuses a mapper that has none.
RC StructureMapperCreate(StructureMapper **mapper, STRUCTURE_MAPPER_ENVIRONMENT environment, HGRAMMAR grammar,
                         ByteArray *byteArray, LogSrc *logSrc) {
    if (!mapper || !grammar || !byteArray)
        return FAIL(RC_INVALID_PARAMETER);
    StructureMapper *m = new (std::nothrow) StructureMapper;
    if (!m)
        return FAIL(RC_OUT_OF_MEMORY);
    m->environment = environment;
    // 63 sets the six lowest bits. This mask stays in force when there is no log source to ask.
    int32_t mask = 63;
    RC rc = RC_SUCCESS;
    if (logSrc) {
        rc = LogSrcCreateReference(&m->logSrc, logSrc);
        if (rc == RC_SUCCESS)
            rc = LogSrcQuerySeverityMask(logSrc, &mask);
    }
    // Severity n is tested as bit n - 1 of the mask, and a negative mask counts as having debug
    // messages on. The answer is worked out once, so a later change of the log source's mask does
    // not reach this mapper here.
    m->debugMessages = mask < 0 || (mask & (1 << (SEVERITY_DEBUG - 1))) != 0;
    StringFactory *factory = nullptr;
    if (rc == RC_SUCCESS)
        rc = GrammarQueryStringFactory(grammar, &factory);
    // The grammar may answer with no factory; then no reference is taken and the step is passed
    // over.
    if (rc == RC_SUCCESS && factory)
        rc = StringFactoryCreateReference(&m->factory, factory);
    if (rc == RC_SUCCESS)
        rc = GrammarCreateReference(&m->grammar, grammar);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreateReference(&m->byteArray, byteArray);
    // The length in bytes is read once, here, and the range checks of the runs and script calls
    // rely on it.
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
    // No script engines exist yet: the mapper runs without them, and element
    // scripts find none (StructureMapperQueryScriptEngine).
    if (rc != RC_SUCCESS) {
        // The caller's pointer is written only on success, so after a failure there is nothing for
        // the caller to destroy.
        REPORT_RC(rc);
        ReleaseMapper(m);
        return rc;
    }
    *mapper = m;
    return RC_SUCCESS;
}

// The mapper keeps no reference count: this call frees it at once, whoever else still holds the
// pointer.
RC StructureMapperDestroy(StructureMapper *mapper) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    ReleaseMapper(mapper);
    return RC_SUCCESS;
}

// Places this mapper one level below its parent. With a structure open at level 2 in the parent,
// the base level becomes 3; a parent with no open structure counts with its own base level. The
// level is taken at the time of the call, so later changes in the parent are not followed.
RC StructureMapperSetParentMapper(StructureMapper *mapper, StructureMapper *parent) {
    if (!mapper || !parent)
        return FAIL(RC_INVALID_PARAMETER);
    int32_t level = parent->context ? parent->context->level : parent->baseLevel;
    mapper->baseLevel = level + 1;
    mapper->offsetTargets = parent->offsetTargets;
    return RC_SUCCESS;
}

// Only the pointer is stored, so the table must outlive the mapper's use of it.
RC StructureMapperSetKindAccess(StructureMapper *mapper, const MAPPER_KIND_ACCESS *access) {
    if (!mapper || !access)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->kinds = access;
    return RC_SUCCESS;
}

// ---- runs --------------------------------------------------------------------------------

static RC MapStartStructure(StructureMapper *mapper, HSTRUCTURE start, uint64_t position, uint64_t length,
                            int64_t *bitsConsumed, bool *failed) {
    // Bytes turn into bits below, 100 bytes into 800 bits, so these limits are checked before the
    // multiplication by 8. The length must also fit a signed bit count.
    if (position > UINT64_MAX / 8 || length > UINT64_MAX / 8 || length > INT64_MAX / 8)
        return FAIL(RC_OUT_OF_RANGE);
    int64_t bits = 0;
    bool success = false, canceled = false;
    RC rc = MapStructureBits(mapper, start, nullptr, mapper->fillRemaining, true, static_cast<int64_t>(position * 8),
                             length * 8, mapper->baseLevel, &bits, &success, &canceled);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    // A cancelled run skips the walk and leaves both outputs unwritten; the caller sees the values
    // it started with.
    if (canceled) {
        MapperMessage(mapper, 0, UINT64_MAX, SEVERITY_INFO, "Structure mapping canceled");
        return rc;
    }
    // The walk also runs after a mapping error, so the callback can still get what was mapped up
    // to then. If both steps fail, the mapping's status is the one returned and the walk's error
    // is only reported.
    RC walk = ResultsWalk(mapper->results, mapper->walkCallback, mapper->walkContext, true);
    if (walk != RC_SUCCESS && rc == RC_SUCCESS)
        rc = (REPORT_RC(walk), walk);
    if (bitsConsumed)
        *bitsConsumed = bits;
    if (failed)
        *failed = !success;
    return rc;
}

// One run over a range; the walk callback (the dump's writer) sees the results
// as they are added, and is cleared again at the end of the run.
static RC ProcessRangeWalking(StructureMapper *mapper, HPARSINGRESULTS results, const BYTEARRAYRANGE *range,
                              int64_t *bitsConsumed, bool *failed, bool *reserved, FNPROCESS_RESULT walkCallback,
                              void *walkContext);

// Maps without a walk callback. The range counts bytes, while the consumed amount comes back in
// bits. A returned status tells of errors; whether the structures fitted the data is told by the
// failed output.
RC StructureMapperProcessRange(StructureMapper *mapper, HPARSINGRESULTS results, const BYTEARRAYRANGE *range,
                               int64_t *bitsConsumed, bool *failed, bool *reserved) {
    return ProcessRangeWalking(mapper, results, range, bitsConsumed, failed, reserved, nullptr, nullptr);
}

static RC ProcessRangeWalking(StructureMapper *mapper, HPARSINGRESULTS results, const BYTEARRAYRANGE *range,
                              int64_t *bitsConsumed, bool *failed, bool *reserved, FNPROCESS_RESULT walkCallback,
                              void *walkContext) {
    if (!mapper || !results)
        return FAIL(RC_INVALID_PARAMETER);
    if (reserved)
        *reserved = false;
    // every message of a run goes through the log source
    if (!mapper->logSrc)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE start = nullptr;
    RC rc = GrammarQueryStartNode(mapper->grammar, &start);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    if (!start)
        return FAIL(RC_INVALID_PARAMETER);
    // A null range means the whole file.
    uint64_t position = range ? range->pos : 0;
    uint64_t length = range ? range->len : mapper->fileLength;
    // The length is compared with what is left after the position, since adding the two could
    // overflow. In a file of 100 bytes, position 90 allows a length of 10 but not 11, and position
    // 100 allows only an empty range.
    if (position > mapper->fileLength || length > mapper->fileLength - position)
        return FAIL(RC_OUT_OF_RANGE);
    // These are kept in the mapper because the steps below take them from there: the variable
    // look-up reads the results, and MapStartStructure reads all three for its walk.
    mapper->results = results;
    mapper->walkCallback = walkCallback;
    mapper->walkContext = walkContext;
    if (mapper->progress) {
        bool cancel = false;
        rc = mapper->progress(mapper->progressContext, mapper, "Mapping structures ...", 0.0, &cancel);
        if (rc != RC_SUCCESS)
            return REPORT_RC(rc), rc;
        if (cancel)
            return RC_SUCCESS;
    }
    // Deferral goes on before the first message of the run and off only after the replay, so the
    // run's messages are held until its outcome is known.
    LogSrcSetDeferred(mapper->logSrc, true);
    MapperMessage(mapper, 0, UINT64_MAX, SEVERITY_INFO, "Started Structure Mapping");
    // Starts as failed because MapStartStructure leaves the flag alone when it refuses the range
    // or the run is cancelled; both then count as failed runs.
    bool runFailed = true;
    int64_t bits = 0;
    rc = MapStartStructure(mapper, start, position, length, &bits, &runFailed);
    MapperMessage(mapper, 0, UINT64_MAX, SEVERITY_INFO, "Ended Structure Mapping");
    if (bitsConsumed)
        *bitsConsumed = bits;
    if (failed)
        *failed = runFailed;
    // The replay is told of a failure when the mapping failed or an error came back. An error of
    // the replay itself is reported but does not change the status of the run.
    RC replay = LogSrcReplayMessages(mapper->logSrc, runFailed || rc != RC_SUCCESS);
    if (replay != RC_SUCCESS)
        REPORT_RC(replay);
    LogSrcSetDeferred(mapper->logSrc, false);
    // the results belong to the caller: keep no pointer to them after the run
    mapper->results = nullptr;
    mapper->context = nullptr;
    mapper->walkCallback = nullptr;
    mapper->walkContext = nullptr;
    return rc;
}

// Maps the whole file into results that live only for this call. The writer MappingDumpResult goes
// in as the walk callback with the stream in its context, so the text is written during the run
// and the results can be dropped afterwards.
RC StructureMapperDumpFile(StructureMapper *mapper, Gio *stream) {
    if (!mapper || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    HPARSINGRESULTS results = nullptr;
    RC rc = ResultsCreate(&results);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // The results are tied to the mapper's byte array before the run; if that fails, nothing is
    // mapped and only the clean-up is left.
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

// Maps the whole file into the caller's results, or into temporary ones when null is passed, for a
// caller who only wants to know whether the mapping worked. Only results created here are
// destroyed here.
RC StructureMapperProcessFile(StructureMapper *mapper, HPARSINGRESULTS results, bool *failed) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    HPARSINGRESULTS own = nullptr;
    RC rc = RC_SUCCESS;
    if (!results) {
        rc = ResultsCreate(&own);
        if (rc != RC_SUCCESS)
            return REPORT_RC(rc), rc;
        results = own;
    }
    rc = ResultsSetByteArray(results, mapper->byteArray);
    bool runFailed = false;
    if (rc == RC_SUCCESS) {
        BYTEARRAYRANGE all = {0, mapper->fileLength};
        rc = StructureMapperProcessRange(mapper, results, &all, nullptr, &runFailed, nullptr);
    }
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    // The run has switched deferral off again by now, so this message is not held back for a
    // replay.
    if (runFailed)
        MapperMessage(mapper, 0, UINT64_MAX, SEVERITY_ERROR, "Failed to map structures");
    if (failed)
        *failed = runFailed;
    if (own && ResultsDestroy(own) != RC_SUCCESS)
        REPORT_DESTROY("Results", "StructureMapperProcessFile");
    return rc;
}

// Does a whole job from a stream: storage, byte array, mapper, run, with each step depending on
// the one before. Null results are allowed, as in StructureMapperProcessFile. A null log source
// passes creation but makes the run end with RC_INVALID_PARAMETER.
RC StructureMapperProcessStream(STRUCTURE_MAPPER_ENVIRONMENT environment, Gio *stream, HGRAMMAR grammar,
                                HPARSINGRESULTS results, LogSrc *logSrc, bool *failed) {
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
    // The local reference to the array can go before the mapper does, because the mapper took one
    // of its own at creation.
    if (array && ByteArrayDestroy(array) != RC_SUCCESS)
        REPORT_DESTROY("ByteArray", "StructureMapperProcessStream");
    if (mapper)
        StructureMapperDestroy(mapper);
    return rc;
}

// ---- entry points for scripts during a run --------------------------------------------

// The entry points need a run, and the current offset and remaining size the
// script set must lie inside the file.
static RC CheckScriptState(StructureMapper *mapper, MappingContext **context) {
    *context = mapper->context;
    // The context exists only while a structure is being mapped, so a call from outside a run ends
    // here.
    if (!*context)
        return FAIL(RC_WRONG_CONTEXT);
    // Offset and remaining size are in bits, the file length in bytes. A file of 100 bytes has 800
    // bits, so with 200 bits remaining the offset may be at most 600. The order matters: the first
    // test keeps the multiplication from overflowing, the second keeps the subtraction in the
    // third from going below zero.
    if (mapper->fileLength > UINT64_MAX / 8 || mapper->remainingSize > mapper->fileLength * 8 ||
        mapper->currentOffset > mapper->fileLength * 8 - mapper->remainingSize)
        return FAIL(RC_OUT_OF_RANGE);
    return RC_SUCCESS;
}

// Moves the script's current offset past what was mapped; gives the bits used.
static uint64_t AdvanceScriptState(StructureMapper *mapper, uint64_t used) {
    // Limiting the step to the remaining size keeps the unsigned subtraction from wrapping: with
    // 32 bits remaining, 40 used bits move the state by 32 and leave 0.
    used = std::min(used, mapper->remainingSize);
    mapper->currentOffset += used;
    mapper->remainingSize -= used;
    return used;
}

// Maps a structure at the script's current offset and within its remaining size, then moves both
// past it. A structure that does not fit the data still returns success and is told by the failed
// output.
RC StructureMapperProcessStructure(StructureMapper *mapper, HSTRUCTURE structure, int64_t *bytesConsumed,
                                   bool *failed) {
    if (!mapper || !structure)
        return FAIL(RC_INVALID_PARAMETER);
    MappingContext *context = nullptr;
    RC rc = CheckScriptState(mapper, &context);
    if (rc != RC_SUCCESS)
        return rc;
    int64_t bits = 0;
    bool success = false, canceled = false;
    // a script's structure is one level below the one it runs in
    rc = MapStructureBits(mapper, structure, nullptr, false, true, static_cast<int64_t>(mapper->currentOffset),
                             mapper->remainingSize, context->level + 1, &bits, &success, &canceled);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // Passes the cancellation on to the structure the script runs in; the call itself still
    // returns success.
    if (canceled)
        context->canceled = true;
    // A negative count is taken as nothing used. The bits are also added to the running element
    // and iteration, so the surrounding structure counts what its script mapped as its own.
    uint64_t used = AdvanceScriptState(mapper, bits > 0 ? static_cast<uint64_t>(bits) : 0);
    context->elementBits += static_cast<int64_t>(used);
    context->iterationConsumed += used;
    // Part of a byte is lost in this output only: 12 bits are given as 1 byte, while the offset
    // has moved by all 12.
    if (bytesConsumed)
        *bytesConsumed = static_cast<int64_t>(used / 8);
    if (failed)
        *failed = !success;
    return RC_SUCCESS;
}

// Maps a structure at any byte range of the file. Unlike StructureMapperProcessStructure, this
// function does not move the script's offset or add to the counts of the running structure, since
// the bytes may lie somewhere else entirely.
RC StructureMapperProcessStructureAtPosition(StructureMapper *mapper, HSTRUCTURE structure, BYTEARRAYRANGE range,
                                             int64_t *bytesConsumed, bool *failed) {
    if (!mapper || !structure)
        return FAIL(RC_INVALID_PARAMETER);
    MappingContext *context = mapper->context;
    // This check comes before the one for a run, so the context may still be null when the
    // message's flags are put together, and a bad range gives RC_OUT_OF_RANGE even outside a run.
    if (range.pos > mapper->fileLength || range.len > mapper->fileLength - range.pos) {
        MapperMessage(mapper, (context ? context->debug : 0) | LOG_FLAG_HIGHLIGHT, UINT64_MAX, SEVERITY_ERROR,
                      "Trying to map structure at position '%llu' with length '%llu' - exceeds file length '%llu'",
                      static_cast<unsigned long long>(range.pos), static_cast<unsigned long long>(range.len),
                      static_cast<unsigned long long>(mapper->fileLength));
        TRACE_ERROR("Trying to map structure at position '%llu' with length '%llu' - exceeds file length '%llu'",
                    static_cast<unsigned long long>(range.pos), static_cast<unsigned long long>(range.len),
                    static_cast<unsigned long long>(mapper->fileLength));
        return RC_OUT_OF_RANGE;
    }
    if (!context)
        return FAIL(RC_WRONG_CONTEXT);
    int64_t bits = 0;
    bool success = false, canceled = false;
    RC rc = MapStructureBits(mapper, structure, nullptr, false, false, static_cast<int64_t>(range.pos * 8),
                             range.len * 8, context->level + 1, &bits, &success, &canceled);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    if (canceled)
        context->canceled = true;
    if (bytesConsumed)
        *bytesConsumed = bits / 8;
    if (failed)
        *failed = !success;
    return RC_SUCCESS;
}

RC StructureMapperProcessElementWithSize(StructureMapper *mapper, StructureElement *element, int64_t maxSizeBytes,
                                         int64_t *bytesConsumed, bool *failed) {
    if (!mapper || !element)
        return FAIL(RC_INVALID_PARAMETER);
    MappingContext *context = nullptr;
    RC rc = CheckScriptState(mapper, &context);
    if (rc != RC_SUCCESS)
        return rc;
    // Keeps the multiplication by 8 below within the signed range.
    if (maxSizeBytes < 0 || maxSizeBytes > INT64_MAX / 8)
        return FAIL(RC_OUT_OF_RANGE);
    uint64_t before = context->iterationConsumed;
    rc = MapElement(mapper, context, element, maxSizeBytes * 8);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // MapElement adds to the iteration's count itself, so the difference is what this element
    // used, and it must not be added again as for a structure. A count going from 64 to 96 means
    // 32 bits, or 4 bytes.
    uint64_t used = AdvanceScriptState(mapper, context->iterationConsumed - before);
    if (bytesConsumed)
        *bytesConsumed = static_cast<int64_t>(used / 8);
    // MapElement has no output of its own for this, so the flag of the running context is passed
    // on.
    if (failed)
        *failed = context->failed;
    return RC_SUCCESS;
}

// ---- queries and setters ---------------------------------------------------------------

#define QUERY_FIELD(function, type, field)                                                                          \
    RC function(StructureMapper *mapper, type *out) {                                                               \
        if (!mapper)                                                                                                \
            return FAIL(RC_INVALID_PARAMETER);                                                                      \
        if (out)                                                                                                    \
            *out = mapper->field;                                                                                   \
        return RC_SUCCESS;                                                                                          \
    }

// These queries hand out the mapper's own pointers without taking a reference, so the caller must
// not destroy them. A null output is allowed and simply gets nothing.
QUERY_FIELD(StructureMapperQueryCurrentByteArray, ByteArray *, byteArray)
QUERY_FIELD(StructureMapperQueryCurrentByteView, ByteView *, view)
QUERY_FIELD(StructureMapperQueryCurrentGrammar, HGRAMMAR, grammar)
QUERY_FIELD(StructureMapperQueryCurrentLogSrc, LogSrc *, logSrc)
QUERY_FIELD(StructureMapperQueryCurrentResults, HPARSINGRESULTS, results)
QUERY_FIELD(StructureMapperQueryCurrentStructure, HSTRUCTURE, currentStructure)
QUERY_FIELD(StructureMapperQueryCurrentStructureElement, StructureElement *, currentElement)
QUERY_FIELD(StructureMapperQueryScratchValue, Value *, scratch)
QUERY_FIELD(StructureMapperQueryStringFactory, StringFactory *, factory)

RC StructureMapperQueryCurrentOffset(StructureMapper *mapper, uint64_t *offset) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // The state is kept in bits, and scripts get whole bytes rounded down: bit 20 is answered as
    // byte 2.
    if (offset)
        *offset = mapper->currentOffset / 8;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentRemainingSize(StructureMapper *mapper, uint64_t *size) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    if (size)
        *size = mapper->remainingSize / 8;
    return RC_SUCCESS;
}

RC StructureMapperSetCurrentOffset(StructureMapper *mapper, uint64_t offsetBytes) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // The offset must lie before the end, so the file length itself is refused. The remaining size
    // stays as it was, and the two are checked against each other at the next script call.
    if (offsetBytes < mapper->fileLength) {
        mapper->currentOffset = offsetBytes * 8;
        return RC_SUCCESS;
    }
    // A refused offset leaves the state alone and is logged at the old position. The caller still
    // gets success, so only the log and the unchanged offset tell of it.
    MapperMessage(mapper, 0, mapper->currentOffset, SEVERITY_ERROR, "Can't set current offset '%lld' - length is only '%lld'",
                  static_cast<long long>(offsetBytes), static_cast<long long>(mapper->fileLength));
    return RC_SUCCESS;
}

// Takes bits, unlike StructureMapperSetCurrentOffset, which takes bytes. Nothing is checked here;
// CheckScriptState tests offset and size when a script asks for more mapping.
RC StructureMapperSetCurrentState(StructureMapper *mapper, HSTRUCTURE structure, StructureElement *element,
                                  uint64_t offsetBits, uint64_t remainingBits) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->currentStructure = structure;
    mapper->currentElement = element;
    mapper->currentOffset = offsetBits;
    mapper->remainingSize = remainingBits;
    return RC_SUCCESS;
}

// A dynamic byte order wins over the default of the current structure. With neither a dynamic
// order nor a current structure the answer is ENDIAN_UNDEFINED with success, so the caller must be
// ready for that value.
RC StructureMapperQueryEffectiveEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness) {
    if (!mapper || !endianness)
        return FAIL(RC_INVALID_PARAMETER);
    if (mapper->dynamicEndianness != ENDIAN_UNDEFINED) {
        *endianness = mapper->dynamicEndianness;
        return RC_SUCCESS;
    }
    *endianness = ENDIAN_UNDEFINED;
    if (!mapper->currentStructure)
        return RC_SUCCESS;
    RC rc = StructureQueryDefaultEndianness(mapper->currentStructure, endianness);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}

// Answers the order in effect, not the bare setting: with no dynamic order set it gives the
// structure's default.
RC StructureMapperQueryDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness) {
    return StructureMapperQueryEffectiveEndianness(mapper, endianness);
}

RC StructureMapperSetDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE endianness) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // ENDIAN_UNDEFINED takes the override away again, and the structure's default applies once
    // more.
    mapper->dynamicEndianness = endianness;
    return RC_SUCCESS;
}

// Applies to the start structure of a run; structures mapped by scripts are always started without
// it.
RC StructureMapperSetFillRemaining(StructureMapper *mapper, bool fill) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->fillRemaining = fill;
    return RC_SUCCESS;
}

// The callback is asked before mapping begins and may cancel the run. Its context is handed back
// unread, so it must stay valid as long as the callback is set; a null callback turns progress
// off.
RC StructureMapperSetProgressCallback(StructureMapper *mapper, FNPROGRESS progress, void *context) {
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->progress = progress;
    mapper->progressContext = context;
    return RC_SUCCESS;
}

RC StructureMapperQueryScriptEngine(StructureMapper *mapper, SCRIPT_LANGUAGE language, ScriptEngine **engine) {
    (void)language;
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // The answer is null with a success status for every language, so callers must test the
    // pointer and not just the status.
    if (engine)
        *engine = nullptr;
    return RC_SUCCESS;
}
