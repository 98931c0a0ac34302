// Script engines: the part every language shares (life, output channels,
// class entries, return values, the memory budget) and the dispatch to the
// language's own operations.
#include "scriptengineimpl.h"
#include "scriptprocesses.h"

#include "log.h"
#include "qorstring.h"
#include "stringfactory.h"
#include "value.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// The output channels: severity and message number of each.
struct ChannelKind {
    LOG_SEVERITY severity;
    int number;
};
// Indexed by channel number: 0 informs, 1 reports errors, 2 debugs. ScriptOutputChannelAppend and
// ScriptOutputChannelFlush each check for 0 to 2 before they index, so a further channel needs
// both checks widened with the table.
const ChannelKind kChannels[3] = {
    {SEVERITY_INFO, 4000},
    {SEVERITY_ERROR, 2000},
    {SEVERITY_DEBUG, 6000},
};

// Null for a language without operations. Throughout the functions below a null engine->ops marks
// an engine that runs nothing, and they test for it before calling through the table.
const SCRIPT_LANGUAGE_OPS *OpsOf(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return &LuaLanguageOps;
    case SCRIPT_LANGUAGE_PYTHON:
        return &PythonLanguageOps;
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return &TemplateLanguageOps;
    default:
        return nullptr;
    }
}

// The engine whose script runs on this thread, the innermost when runs nest
// (a script's call into the program runs the scripts of a mapping).
thread_local ScriptEngine *Running = nullptr;

// Marks a run for as long as the object lives. Each object remembers the engine it displaced, so
// nested runs unwind like a stack: when A's script runs B, Running goes null, A, B, A, null. It
// must be a local of the thread that runs the script, since Running is per thread.
class RunningScope {
public:
    explicit RunningScope(ScriptEngine *engine) : engine_(engine), outer_(Running)
    {
        Running = engine;
        ScriptProcessesRunBegins(engine);
    }
    ~RunningScope()
    {
        // The reverse of the constructor: Running still names this engine while its processes' run
        // ends, and only then does the outer engine come back.
        ScriptProcessesRunEnds(engine_);
        Running = outer_;
    }
    // A copy would end the same run twice and put Running back twice.
    RunningScope(const RunningScope &) = delete;
    RunningScope &operator=(const RunningScope &) = delete;

private:
    ScriptEngine *engine_;
    ScriptEngine *outer_;
};

// A clock that costs a few nanoseconds to read, fine enough for questions a
// tenth of a second apart.
int64_t NowMs()
{
    timespec now{};
    // Monotonic, so setting the wall clock neither shortens nor stretches a bound; coarse, so it
    // moves only in steps of the kernel's tick, a few milliseconds.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Widened before the multiplication, so that it is done in 64 bits. 12 s and 345678901 ns give
    // 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char *DisplayName(ScriptEngine *engine) { return engine->ops ? engine->ops->displayName : "None"; }

const char *Category(ScriptEngine *engine) { return engine->ops ? engine->ops->category : "SCR"; }

// A name handed over as a core string, as UTF-8.
RC NameText(HSTRING name, const char **text)
{
    *text = nullptr;
    if (!name)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = StringQueryUTF8String(name, text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Whether the engine's clean-up ran past its bound (noted once it has).
bool CleanUpOverdue(ScriptEngine *engine)
{
    // Zero means that no clean-up has begun. The bound itself counts as past: with until at 5000,
    // 4999 is still in time and 5000 is overdue. The fields are atomic because a thread other than
    // the script's may ask.
    const int64_t until = engine->cleanUpUntilMs.load(std::memory_order_relaxed);
    if (!until || NowMs() < until)
        return false;
    // Set only when somebody asks after the bound, and not taken back here: CloseLanguage and
    // ScriptEngineClose read it once the language has closed.
    engine->cleanUpOverdue.store(true, std::memory_order_relaxed);
    return true;
}

// A clean-up that ended within this of its bound was stopped at the bound;
// one that ended later waited inside one call past it.
constexpr int64_t kStoppedAtTheBoundMs = 1000;

// Says that the clean-up was cut, and when it ended.
void ReportCleanUpStopped(ScriptEngine *engine, int64_t tookMs)
{
    // The name comes from the script the engine still holds, so this has to run before FreeEngine
    // lets go of it.
    const std::string name = ScriptEngineScriptName(engine);
    const std::string script = name.empty() ? "The script" : "Script '" + name + "'";
    // With a bound of L ms, a clean-up that took L + 400 gets the first text and one that took L +
    // 1000 the second. The seconds in the second text are rounded to the nearest: 12499 ms reads
    // as 12, 12500 ms as 13.
    if (tookMs < SCRIPT_ENGINE_CLEAN_UP_MS + kStoppedAtTheBoundMs)
        ScriptEngineReportError(engine, "%s ended, but its clean-up was stopped after %d seconds", script.c_str(),
                                SCRIPT_ENGINE_CLEAN_UP_MS / 1000);
    else
        ScriptEngineReportError(engine,
                                "%s ended, but its clean-up was stopped only after %lld seconds: it waited inside "
                                "one call past the %d seconds it may take",
                                script.c_str(), static_cast<long long>((tookMs + 500) / 1000),
                                SCRIPT_ENGINE_CLEAN_UP_MS / 1000);
    TRACE_ERROR("%s ended, but its clean-up was stopped after %lld ms", script.c_str(), static_cast<long long>(tookMs));
}

// The language lets go of its interpreter, once: the run's processes end
// before the threads that started them, then what the scripts left is
// finalized (the language's close), the last script code of the run.  The
// clean-up is a run for its processes' watcher: those a finalizer starts end
// with its stop or once its bound has passed, so that a finalizer waiting
// for one goes on; and the watcher's question, asked every so often, marks
// a clean-up past its bound even when the finalizer asks nothing more.
RC CloseLanguage(ScriptEngine *engine)
{
    if (engine->closed)
        return RC_SUCCESS;
    // Set before the work, so that a call arriving while the language closes does not close it
    // again. It also lets ScriptEngineDestroy follow ScriptEngineClose: the second pass returns at
    // once with success.
    engine->closed = true;
    RC result = RC_SUCCESS;
    ScriptProcessesEnd(engine);
    if (engine->ops && engine->languageData) {
        ScriptProcessesRunBegins(engine);
        RC rc = engine->ops->close(engine);
        ScriptProcessesRunEnds(engine);
        // A failed close does not return here, since the processes must still be forgotten and a
        // cut clean-up still reported.
        if (rc != RC_SUCCESS)
            result = FAIL(rc);
    }
    ScriptProcessesForget(engine);
    if (engine->cleanUpOverdue.load(std::memory_order_relaxed)) {
        // Only the end of the allowed time is stored, so the start is found by taking the
        // allowance off again. Begun at T with allowance L, the bound is T + L; at T + L + 300 the
        // clean-up took L + 300 ms.
        const int64_t began = engine->cleanUpUntilMs.load(std::memory_order_relaxed) - SCRIPT_ENGINE_CLEAN_UP_MS;
        ReportCleanUpStopped(engine, NowMs() - began);
    }
    return result;
}

// Frees what the engine owns, after the language has been closed. A part that cannot be destroyed
// is reported and the rest still goes. Class names go before the string factory they were made
// with, and the module last, since the interpreter comes with it.
void FreeEngine(ScriptEngine *engine)
{
    ScriptEngineNameScript(engine, nullptr);
    for (Value *value : engine->valuePool)
        if (ValueDestroy(value) != RC_SUCCESS)
            REPORT_DESTROY("Value", "ScriptEngineDestroy");
    for (auto &entry : engine->classes)
        if (entry->entry.name && StringDestroy(entry->entry.name) != RC_SUCCESS)
            REPORT_DESTROY("class name", "ScriptEngineDestroy");
    if (engine->logSrc && LogSrcDestroy(engine->logSrc) != RC_SUCCESS)
        REPORT_DESTROY("LogSrc", "ScriptEngineDestroy");
    if (engine->factory && StringFactoryDestroy(engine->factory) != RC_SUCCESS)
        REPORT_DESTROY("StringFactory", "ScriptEngineDestroy");
    // Reached for every engine, also one that failed before acquiring a module or whose language
    // has none.
    ScriptModuleRelease(engine->module);
    delete engine;
}

} // namespace

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

RC ScriptEngineCreate(ScriptEngine **out, int32_t mode, SCRIPT_LANGUAGE language, LogSrc *logSrc,
                      StringFactory *factory)
{
    if (!out)
        return FAIL(RC_INVALID_PARAMETER);
    // Allocation without exceptions, so that running out of memory comes back as a result code
    // like the other failures.
    ScriptEngine *engine = new (std::nothrow) ScriptEngine;
    if (!engine)
        return FAIL(RC_OUT_OF_MEMORY);
    engine->mode = mode;
    RC rc = RC_SUCCESS;
    // The factory is optional; without one the field is left alone and FreeEngine skips it.
    if (factory)
        rc = StringFactoryCreateReference(&engine->factory, factory);
    // The log source is required. Its absence is noted in rc instead of returned at once, so that
    // the shared failure path below frees the engine and the factory reference already taken.
    if (rc == RC_SUCCESS)
        rc = logSrc ? LogSrcCreateReference(&engine->logSrc, logSrc) : RC_INVALID_PARAMETER;
    engine->language = language;
    if (rc == RC_SUCCESS) {
        switch (language) {
        case SCRIPT_LANGUAGE_NONE:
            rc = RC_INVALID_PARAMETER;
            break;
        case SCRIPT_LANGUAGE_LUA:
            // Unlike the two languages below, Lua opens without a check that the module was there.
            engine->module = ScriptModuleAcquire(language);
            engine->ops = OpsOf(language);
            rc = engine->ops->open(engine);
            break;
        case SCRIPT_LANGUAGE_PYTHON:
        case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
            // The interpreter comes with the module: without one there is none.
            engine->module = ScriptModuleAcquire(language);
            if (!engine->module) {
                TRACE_ERROR(language == SCRIPT_LANGUAGE_PYTHON ? "Python script engine module not initialized"
                                                               : "Binary template engine module not initialized");
                rc = RC_INVALID_CONTEXT;
                break;
            }
            engine->ops = OpsOf(language);
            rc = engine->ops->open(engine);
            break;
        default:
            // Any other language: an engine that runs nothing.
            break;
        }
    }
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // An open that failed halfway may have left language data behind. It is closed directly,
        // as no script has run and there are no processes to end, and the close's own result is
        // dropped so that the caller gets the first error. *out is not written on this path.
        if (engine->ops && engine->languageData)
            engine->ops->close(engine);
        FreeEngine(engine);
        return rc;
    }
    *out = engine;
    return RC_SUCCESS;
}

RC ScriptEngineCreateForScript(ScriptEngine **out, int32_t mode, Script *script, LogSrc *logSrc, StringFactory *factory)
{
    if (!out || !script)
        return FAIL(RC_INVALID_PARAMETER);
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    HSTRING source = nullptr;
    RC rc = ScriptQueryLanguage(script, &language);
    if (rc == RC_SUCCESS)
        rc = ScriptQuerySource(script, &source);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    ScriptEngine *engine = nullptr;
    rc = ScriptEngineCreate(&engine, mode, language, logSrc, factory);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A script without source gives a usable engine with nothing loaded and no script name set.
    if (source && (rc = ScriptEngineLoadScript(engine, script)) != RC_SUCCESS) {
        REPORT_RC(rc);
        // Destroyed in full and not just freed, because the language is open by now: this closes
        // it and delivers messages the log source held back. The caller still gets the load's
        // error.
        ScriptEngineDestroy(engine);
        return rc;
    }
    *out = engine;
    return RC_SUCCESS;
}

RC ScriptEngineCreateReference(ScriptEngine **out, ScriptEngine *engine)
{
    if (!out || !engine)
        return FAIL(RC_INVALID_PARAMETER);
    // Both pointers then name the same engine, and each holder owes one ScriptEngineDestroy.
    engine->references.fetch_add(1);
    *out = engine;
    return RC_SUCCESS;
}

RC ScriptEngineDestroy(ScriptEngine *engine)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub gives the count before the subtraction: 2 means another holder remains and nothing
    // more happens, 1 means this was the last reference and the engine is taken down.
    if (engine->references.fetch_sub(1) > 1)
        return RC_SUCCESS;
    // Closing comes before the replay below, because finalizers and the clean-up report can still
    // write messages, and before FreeEngine, which drops the log source they go to.
    RC result = CloseLanguage(engine);
    // Messages that the source held back are delivered now.
    if (engine->logSrc) {
        RC rc = LogSrcReplayMessages(engine->logSrc, false);
        // The first failure is the one returned. Whatever the result, the engine is gone
        // afterwards and the caller must not use it again.
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = FAIL(rc);
    }
    FreeEngine(engine);
    return result;
}

RC ScriptEngineClose(ScriptEngine *engine)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    // Refused while anybody else holds a reference, since the interpreter would vanish under them.
    // The caller's own reference is not given up here: ScriptEngineDestroy is still due.
    if (engine->references.load() != 1)
        return FAIL(RC_INVALID_CONTEXT);
    RC rc = CloseLanguage(engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The language did close; the code tells the caller that the run or its clean-up was cut
    // short. The stop may date from the run itself, since stopped stays set until
    // ScriptEngineStartQuestions or ScriptEngineSetCancelCallback clears it.
    if (engine->cleanUpOverdue.load(std::memory_order_relaxed) || engine->stopped)
        return RC_CANCELED;
    return RC_SUCCESS;
}

RC ScriptEngineQueryLanguage(ScriptEngine *engine, SCRIPT_LANGUAGE *language)
{
    if (!engine || !language)
        return FAIL(RC_INVALID_PARAMETER);
    *language = engine->language;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

RC ScriptOutputChannelAppend(ScriptEngine *engine, int channel, const char *text, size_t length)
{
    // A null text is accepted when the length is zero, so an empty write needs no special case in
    // the caller.
    if (!engine || channel < 0 || channel > 2 || (!text && length))
        return FAIL(RC_INVALID_PARAMETER);
    // Both ways a string can fail to grow become a result code, as no exception may pass into the
    // language's C code. The text gathered before stays as it was.
    try {
        engine->channels[channel].append(text, length);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    } catch (const std::length_error &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC ScriptOutputChannelFlush(ScriptEngine *engine, int channel)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    if (channel < 0 || channel > 2) {
        TRACE_ERROR("No output channel selected");
        return FAIL(RC_INVALID_PARAMETER);
    }
    // One line end is taken off, since the message is a line of its own: "a\n" is written as "a",
    // and "a\n\n" keeps its first newline. An empty channel is written too, as a message with
    // empty quotes.
    std::string &text = engine->channels[channel];
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // a script's lines keep their order, also while a mapping run holds them back
    RC rc = LogSrcMessage(engine->logSrc, LOG_FLAG_AS_WRITTEN, nullptr, Category(engine), kChannels[channel].number,
                          kChannels[channel].severity, "%s: '%s'", DisplayName(engine), text.c_str());
    // Cleared before the result is looked at, so that text whose message failed does not turn up
    // again in front of the next flush.
    text.clear();
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Writes under the common category and error number whatever the language. The format is read as
// printf reads it, so text from a script belongs in the arguments and not in the format.
void ScriptEngineReportError(ScriptEngine *engine, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    RC rc = LogSrcMessageV(engine->logSrc, 0, nullptr, "SCR", 2000, SEVERITY_ERROR, format, args);
    va_end(args);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
}

// ---------------------------------------------------------------------------
// Loading, running, calling
// ---------------------------------------------------------------------------

RC ScriptEngineLoadScript(ScriptEngine *engine, Script *script)
{
    if (!engine || !script)
        return FAIL(RC_INVALID_PARAMETER);
    // Named before anything is loaded, so that errors during the load can already say which script
    // they concern.
    ScriptEngineNameScript(engine, script);
    if (!engine->ops)
        return RC_SUCCESS;
    return engine->ops->load(engine, script);
}

// Makes the engine hold the script that messages name; null lets go of the one held. The new
// reference is taken before the old one is released. If it cannot be taken, the old script goes
// all the same and the engine is left without a name, which costs only the name in messages.
void ScriptEngineNameScript(ScriptEngine *engine, Script *script)
{
    if (engine->script == script)
        return;
    Script *held = nullptr;
    if (script && ScriptCreateReference(&held, script) != RC_SUCCESS)
        held = nullptr;
    if (engine->script && ScriptDestroy(engine->script) != RC_SUCCESS)
        REPORT_DESTROY("Script", "ScriptEngineLoadScript");
    engine->script = held;
}

// Copies the text, so the result outlives the script. No script, no name and a failed conversion
// all give an empty string, which callers take as the sign to write a general phrase instead.
std::string ScriptEngineScriptName(ScriptEngine *engine)
{
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (!engine->script || ScriptQueryName(engine->script, &name) != RC_SUCCESS || !name ||
        StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return std::string();
    return text;
}

RC ScriptEngineRun(ScriptEngine *engine)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    if (!engine->ops)
        return RC_SUCCESS;
    RunningScope running(engine);
    // Lowered before each run; the language's run raises it when the run counts as alone. After
    // three runs of which one was alone, runs is 3 and runsReachingOut is 2. A failed run is
    // counted as well. Globals still waiting are not given here, unlike in
    // ScriptEngineCallFunction.
    engine->ranAlone = false;
    engine->runs++;
    RC rc = engine->ops->run(engine);
    if (!engine->ranAlone)
        engine->runsReachingOut++;
    return rc;
}

RC ScriptEngineQueryRuns(ScriptEngine *engine, uint64_t *runs, uint64_t *reachingOut)
{
    if (!engine || !runs || !reachingOut)
        return FAIL(RC_INVALID_PARAMETER);
    *runs = engine->runs;
    *reachingOut = engine->runsReachingOut;
    return RC_SUCCESS;
}

RC ScriptEngineCallFunction(ScriptEngine *engine, HSTRING name, GROW_ARRAY *arguments)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    const char *text = nullptr;
    RC rc = NameText(name, &text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Reset before anything can fail, so that after a failed call ScriptEngineQueryReturnValues
    // does not hand out the values of the one before.
    engine->lastCount = 0;
    engine->runs++;
    // A call counts as reaching out without asking ranAlone, and is counted even when the engine
    // has no language or the globals fail.
    engine->runsReachingOut++;
    if (!engine->ops)
        return RC_SUCCESS;
    // Opened before the globals are given, because giving one can itself run code that asks which
    // engine is running.
    RunningScope running(engine);
    rc = ScriptEngineGiveGlobals(engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return engine->ops->call(engine, text, arguments);
}

RC ScriptEngineQueryReturnValues(ScriptEngine *engine, GROW_ARRAY **values)
{
    if (!engine || !values)
        return FAIL(RC_INVALID_PARAMETER);
    *values = nullptr;
    // No values is a success with a null array, so the caller must check the pointer and not just
    // the result.
    if (!engine->ops || engine->lastCount == 0)
        return RC_SUCCESS;
    RC rc = engine->ops->returnValues(engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The array shows the pool's first values; the values stay the engine's.
    engine->returnValues.count = engine->lastCount;
    // A view and not a copy: with five pooled values and two returned, count is 2 and capacity 5.
    // It holds until the pool grows, which may move the storage, or the next call changes the
    // count. The null release keeps the array from freeing values that FreeEngine will destroy.
    engine->returnValues.capacity = static_cast<uint32_t>(engine->valuePool.size());
    engine->returnValues.items = engine->valuePool.data();
    engine->returnValues.release = nullptr;
    *values = &engine->returnValues;
    return RC_SUCCESS;
}

RC ScriptEngineQueryReturnValueSlot(ScriptEngine *engine, uint32_t index, Value **value)
{
    try {
        // Grows the pool up to the index: with two values and index 4, three are made. Values are
        // kept and reused from call to call, so a slot may still hold an earlier result until it
        // is overwritten. Growing moves only the pointers, so a Value handed out earlier stays
        // where it was.
        while (engine->valuePool.size() <= index) {
            Value *fresh = nullptr;
            RC rc = ValueCreate(&fresh);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            engine->valuePool.push_back(fresh);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *value = engine->valuePool[index];
    return RC_SUCCESS;
}

RC ScriptEngineQueryFunctionExists(ScriptEngine *engine, HSTRING name, bool *exists)
{
    if (!engine || !exists)
        return FAIL(RC_INVALID_PARAMETER);
    *exists = false;
    const char *text = nullptr;
    RC rc = NameText(name, &text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (!engine->ops)
        return RC_SUCCESS;
    // Globals held back reach the interpreter first, so that the answer reflects everything set so
    // far.
    rc = ScriptEngineGiveGlobals(engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return engine->ops->functionExists(engine, text, exists);
}

RC ScriptEngineDeleteMethod(ScriptEngine *engine, HSTRING name)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    const char *text = nullptr;
    RC rc = NameText(name, &text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Deleting is optional for a language; one without it reports success and nothing is deleted.
    if (!engine->ops || !engine->ops->deleteMethod)
        return RC_SUCCESS;
    rc = ScriptEngineGiveGlobals(engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return engine->ops->deleteMethod(engine, text);
}

// ---------------------------------------------------------------------------
// Globals and classes
// ---------------------------------------------------------------------------

namespace {

// Keeps a global for the interpreter, in place of one of the same name
// that it has not been given yet.
RC Pend(ScriptEngine *engine, const char *name, bool object, int64_t number, void *handle, void *typeRecord)
{
    // callers pass the same literal for a name each time
    PendingGlobal *slot = nullptr;
    // Compares addresses only, which settles the usual case without reading the text. The loop
    // after it compares the text, for the same name passed from another literal.
    for (PendingGlobal &pending : engine->pendingGlobals)
        if (pending.seen == name) {
            slot = &pending;
            break;
        }
    for (PendingGlobal &pending : engine->pendingGlobals)
        if (!slot && pending.name == name)
            slot = &pending;
    try {
        if (!slot) {
            // The name is kept twice, as a copy to compare with and as the caller's pointer.
            // ScriptEngineGiveGlobals hands that pointer to the language later, so it must stay
            // valid as long as the engine: a literal does, the text of a temporary string does
            // not.
            engine->pendingGlobals.push_back(PendingGlobal{name, name, false, 0, nullptr, nullptr, false});
            slot = &engine->pendingGlobals.back();
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // Overwrites what was waiting: x set to 1 and then to 2 before the next run reaches the
    // interpreter only as 2, in the place x first took in the order.
    slot->object = object;
    slot->number = number;
    slot->handle = handle;
    slot->typeRecord = typeRecord;
    // The slot stays in the list after it is given, and this mark alone says whether there is
    // something new in it.
    slot->waiting = true;
    engine->globalsWaiting = true;
    return RC_SUCCESS;
}

} // namespace

RC ScriptEngineGiveGlobals(ScriptEngine *engine)
{
    if (!engine || !engine->ops || !engine->globalsWaiting)
        return RC_SUCCESS;
    // Lowered before the loop, so that a global set while one is being given raises it again. If
    // giving slot 1 adds slot 3, this loop still reaches it; if it sets slot 0 anew, that one
    // waits for the next call.
    engine->globalsWaiting = false;
    RC result = RC_SUCCESS;
    // by index: what giving one runs may set another
    for (size_t i = 0; i < engine->pendingGlobals.size(); i++) {
        if (!engine->pendingGlobals[i].waiting)
            continue;
        PendingGlobal &pending = engine->pendingGlobals[i];
        pending.waiting = false;
        // Copied out before the language is called: a global set from inside that call may grow
        // the list and move its storage, which would leave the reference dangling.
        const char *name = pending.seen;
        void *handle = pending.handle, *typeRecord = pending.typeRecord;
        const int64_t number = pending.number;
        RC rc = pending.object ? engine->ops->setObject(engine, name, handle, typeRecord)
                               : engine->ops->setGlobalLongLong(engine, name, number);
        // One failure does not keep the others from being given. The first error is returned, and
        // the global that failed is not tried again until it is set anew.
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = rc;
    }
    return result;
}

RC ScriptEngineSetGlobalLongLong(ScriptEngine *engine, const char *name, int64_t value)
{
    if (!engine || !name)
        return FAIL(RC_INVALID_PARAMETER);
    if (!engine->ops)
        return RC_SUCCESS;
    // For such a language the value is only kept until ScriptEngineGiveGlobals, so an error of the
    // interpreter's shows up there and not in this call.
    if (engine->ops->runsAloneApart)
        return Pend(engine, name, false, value, nullptr, nullptr);
    return engine->ops->setGlobalLongLong(engine, name, value);
}

RC ScriptEngineSetGlobalObject(ScriptEngine *engine, const char *name, const char *className, void *handle)
{
    if (!engine || !name || !className)
        return FAIL(RC_INVALID_PARAMETER);
    SCRIPT_CLASS *scriptClass = nullptr;
    // Looked up now even if the object itself is kept for later, so that a wrong class name fails
    // in the call that made it.
    RC rc = ScriptEngineQueryScriptClass(engine, &scriptClass, className);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The lookup reports an unknown class as success with a null class; here that becomes an
    // error.
    if (!scriptClass)
        return FAIL(RC_CLASS_NOT_FOUND);
    if (!engine->ops)
        return RC_SUCCESS;
    if (engine->ops->runsAloneApart)
        return Pend(engine, name, true, 0, handle, scriptClass->typeRecord);
    return engine->ops->setObject(engine, name, handle, scriptClass->typeRecord);
}

RC ScriptEngineSetObject(ScriptEngine *engine, HSTRING name, void *handle, SCRIPT_CLASS *scriptClass)
{
    if (!engine || !scriptClass)
        return FAIL(RC_INVALID_PARAMETER);
    const char *text = nullptr;
    if (name) {
        RC rc = NameText(name, &text);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (!engine->ops)
        return RC_SUCCESS;
    // A name's text lives only as long as the caller's string: given now.
    if (text && engine->ops->runsAloneApart) {
        // Those waiting go in first; otherwise an older global of the same name, given later,
        // would replace this object.
        RC rc = ScriptEngineGiveGlobals(engine);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return engine->ops->setObject(engine, text, handle, scriptClass->typeRecord);
}

RC ScriptEngineQueryScriptClass(ScriptEngine *engine, SCRIPT_CLASS **scriptClass, const char *className)
{
    if (!engine || !scriptClass || !className)
        return FAIL(RC_INVALID_PARAMETER);
    *scriptClass = nullptr;
    // As in Pend, the address is tried first and the text second, so a repeated literal is found
    // without comparing strings.
    for (auto &entry : engine->classes)
        if (entry->seen == className) {
            *scriptClass = &entry->entry;
            return RC_SUCCESS;
        }
    for (auto &entry : engine->classes)
        if (strcmp(entry->name.c_str(), className) == 0) {
            *scriptClass = &entry->entry;
            return RC_SUCCESS;
        }
    if (!engine->ops)
        return FAIL(RC_NOT_IMPLEMENTED);
    void *typeRecord = nullptr;
    RC rc = engine->ops->queryType(className, &typeRecord);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A class the language does not know is a success with a null class. Nothing is remembered
    // about it, so the language is asked again next time.
    if (!typeRecord)
        return RC_SUCCESS;
    try {
        // Allocated on its own, so that the SCRIPT_CLASS handed out keeps its address when the
        // list grows; it is valid until the engine is freed.
        auto entry = std::make_unique<ScriptClassEntry>();
        entry->name = className;
        entry->seen = className;
        rc = StringCreateFromLatin1String(&entry->entry.name, engine->factory, className);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        entry->entry.typeRecord = typeRecord;
        engine->classes.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *scriptClass = &engine->classes.back()->entry;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

RC ScriptEngineSetCancelCallback(ScriptEngine *engine, FNSCRIPTCANCEL callback, void *context)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    engine->cancel = callback;
    engine->cancelContext = context;
    // A new callback starts afresh: a stop noted under the old one no longer counts.
    engine->stopped = false;
    if (engine->ops && engine->ops->settingsChanged)
        return engine->ops->settingsChanged(engine);
    return RC_SUCCESS;
}

RC ScriptEngineSetStopWanted(ScriptEngine *engine, FNSCRIPTSTOPWANTED wanted, void *context)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    // Emptied first, so that a question beginning while the context changes finds no function to
    // call. The function is stored last with release, and ScriptEngineStopWanted loads it with
    // acquire, so whoever sees the new function also sees its context.
    engine->stopWanted.store(nullptr, std::memory_order_release);
    engine->stopWantedContext.store(context, std::memory_order_relaxed);
    engine->stopWanted.store(wanted, std::memory_order_release);
    if (engine->ops && engine->ops->settingsChanged)
        return engine->ops->settingsChanged(engine);
    return RC_SUCCESS;
}

// The question other threads may put. It leaves engine->stopped alone and does not call the cancel
// callback. A clean-up past its bound counts as a wish to stop even with no function set.
bool ScriptEngineStopWanted(ScriptEngine *engine)
{
    if (CleanUpOverdue(engine))
        return true;
    const FNSCRIPTSTOPWANTED wanted = engine->stopWanted.load(std::memory_order_acquire);
    return wanted && wanted(engine->stopWantedContext.load(std::memory_order_relaxed));
}

void ScriptEngineStartQuestions(ScriptEngine *engine)
{
    engine->stopped = false;
    // Counted as if a question had just been asked, so the first one in ScriptEngineStopDue comes
    // a full interval after the start.
    engine->askedAtMs = NowMs();
}

void ScriptEngineCleanUpBegins(ScriptEngine *engine)
{
    // The bound is in force before the notice is called, so time spent in the notice counts
    // against the clean-up.
    engine->cleanUpUntilMs.store(NowMs() + SCRIPT_ENGINE_CLEAN_UP_MS, std::memory_order_relaxed);
    if (engine->cleanUpNotice)
        engine->cleanUpNotice(engine->cleanUpNoticeContext);
}

RC ScriptEngineSetCleanUpNotice(ScriptEngine *engine, FNSCRIPTCLEANUPBEGINS notice, void *context)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    engine->cleanUpNotice = notice;
    engine->cleanUpNoticeContext = context;
    return RC_SUCCESS;
}

bool ScriptEngineAskStop(ScriptEngine *engine)
{
    // A stop once noted holds: the callback is not asked again and cannot take it back.
    if (engine->stopped)
        return true;
    // Comes before the test for a callback, so that a clean-up is bounded even in an engine nobody
    // can cancel.
    if (CleanUpOverdue(engine)) {
        engine->stopped = true;
        return true;
    }
    if (!engine->cancel)
        return false;
    // Taken before the callback, so the time it needs counts towards the interval to the next
    // question.
    engine->askedAtMs = NowMs();
    bool cancel = false;
    // A callback that fails stops the script just as one that sets cancel does; only success with
    // cancel left false lets it go on.
    engine->stopped = engine->cancel(engine->cancelContext, &cancel) != RC_SUCCESS || cancel;
    return engine->stopped;
}

// The cheap form for calls made very often: the callback is asked only once the interval since the
// last question has passed. Without a callback the question time is not renewed, so during a
// clean-up the bound is then checked at each call, which costs only a clock reading.
bool ScriptEngineStopDue(ScriptEngine *engine)
{
    if (engine->stopped)
        return true;
    if (!engine->cancel && !engine->cleanUpUntilMs.load(std::memory_order_relaxed))
        return false;
    if (NowMs() - engine->askedAtMs < ScriptStopQuestionMs)
        return false;
    return ScriptEngineAskStop(engine);
}

ScriptEngine *ScriptEngineRunning(void) { return Running; }

int64_t ScriptEngineClockMs(void) { return NowMs(); }

namespace {

std::atomic<uint64_t> DefaultMemoryLimit{0}; // 0: the machine's

uint64_t MachineMemoryLimit()
{
    // Worked out once, on first use; the language makes that initialization happen once even when
    // threads arrive together.
    static const uint64_t limit = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
        const uint64_t physical =
            pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
        // A quarter of the physical memory, but no less than the set minimum. 4194304 pages of
        // 4096 bytes are 16 GiB and give 4 GiB, if the minimum is not higher. When the system does
        // not tell, physical is 0 and the minimum applies.
        return std::max<uint64_t>(physical / 4, SCRIPT_ENGINE_LEAST_MEMORY_LIMIT);
    }();
    return limit;
}

} // namespace

uint64_t ScriptEngineDefaultMemoryLimit(void)
{
    // Read once into a local, so that a change to 0 between test and return cannot give out 0 as
    // the limit.
    const uint64_t set = DefaultMemoryLimit.load(std::memory_order_relaxed);
    return set ? set : MachineMemoryLimit();
}

void ScriptEngineSetDefaultMemoryLimit(uint64_t bytes) { DefaultMemoryLimit.store(bytes, std::memory_order_relaxed); }

// The limit is shown in whole MiB, rounded down by the shift: 268435456 bytes read as 256. With a
// limit of 0 no budget is named even if memory was refused.
void ScriptEngineReportOutOfMemory(ScriptEngine *engine)
{
    const std::string name = ScriptEngineScriptName(engine);
    const std::string script = name.empty() ? "Script" : "Script '" + name + "'";
    // the budget is named when it refused, not when the system had no more
    if (engine->memoryRefused && engine->memoryLimit)
        ScriptEngineReportError(engine, "%s stopped: out of memory (a script may hold %llu MiB at most)",
                                script.c_str(), static_cast<unsigned long long>(engine->memoryLimit >> 20));
    else
        ScriptEngineReportError(engine, "%s stopped: out of memory", script.c_str());
    TRACE_ERROR("%s stopped: out of memory", script.c_str());
}

RC ScriptEngineSetMemoryLimit(ScriptEngine *engine, uint64_t bytes)
{
    if (!engine)
        return FAIL(RC_INVALID_PARAMETER);
    engine->memoryLimit = bytes;
    // The language may keep its own copy of the settings, so it is told after the new value is
    // stored. Without this operation the stored value is all that changes.
    if (engine->ops && engine->ops->settingsChanged)
        return engine->ops->settingsChanged(engine);
    return RC_SUCCESS;
}
