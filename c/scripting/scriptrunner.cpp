// The script runner: runs a script of one type through that type's entry
// functions on an engine of its own or on one it is given (the mapper's, for
// custom elements).  Creation runs the script's top level and init();
// terminate() runs once, at the end of a final results walk or at release.
#include "scriptrunner.h"

#include "log.h"
#include "qorstring.h"
#include "results.h"
#include "scriptengineapi.h"
#include "stringfactory.h"

#include <atomic>
#include <new>

namespace {

// The entry names a runner makes, by their slot.
enum { NAME_PROCESS_RESULT, NAME_PARSE_BYTES, NAME_PARSE_BITS, NAME_FILL_BYTES, NAME_FILL_BITS, NAME_COUNT };
// Indexed by the NAME_ slots above, so both lists must keep the same order: slot 1,
// NAME_PARSE_BYTES, has to find "parseByteRange". A name out of place would make the runner look
// up and call the wrong script function.
const char *const kEntryNames[NAME_COUNT] = {"processResult", "parseByteRange", "parseBitRange", "fillByteRange",
                                             "fillBitRange"};

} // namespace

// Shared by counted references. The script, engine, log source and factory pointers hold
// references or objects of the runner's own, which Release and Free give back; a creation that
// fails halfway leaves the later ones null, and both functions skip those.
struct _ScriptRunner {
    std::atomic<int32_t> references{1};
    // True only when the script defines init() and the call succeeded. A script without init()
    // therefore never gets its terminate() called either.
    bool initCalled = false;
    // Set after the first attempt at terminate(), even a failed one, so that a final walk followed
    // by the release does not call it twice.
    bool terminated = false;
    ScriptEngine *engine = nullptr;
    Script *script = nullptr;
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    LogSrc *logSrc = nullptr;
    StringFactory *factory = nullptr;
    // A ProcessResults runner's one argument, filled per result.
    GROW_ARRAY arguments = GROW_ARRAY_INITIALIZER(sizeof(SCRIPT_ARGUMENT));
    // Filled by type: slot 0 for a ProcessResults runner, slots 1 to 4 for a data-type runner,
    // none for the other types, which make their one name at each call.
    HSTRING names[NAME_COUNT] = {};
    // The first failure of the current results walk: the walk's final call
    // (terminate) must not hide it.
    RC walkFailure = RC_SUCCESS;
};

namespace {

// Gives back everything but the log source, which must outlive this step so that messages written
// while the engine goes down can still be replayed. The factory goes last, after the names that
// were made with it. A failure is reported and the rest is still released.
void Release(ScriptRunner *runner)
{
    GrowArrayEmpty(&runner->arguments);
    if (runner->engine && ScriptEngineDestroy(runner->engine) != RC_SUCCESS)
        REPORT_DESTROY("ScriptEngine", "ScriptRunnerDestroy");
    for (HSTRING &name : runner->names)
        if (name && StringDestroy(name) != RC_SUCCESS)
            REPORT_DESTROY("QorString", "ScriptRunnerDestroy");
    if (runner->script && ScriptDestroy(runner->script) != RC_SUCCESS)
        REPORT_DESTROY("Script", "ScriptRunnerDestroy");
    if (runner->factory && StringFactoryDestroy(runner->factory) != RC_SUCCESS)
        REPORT_DESTROY("StringFactory", "ScriptRunnerDestroy");
}

// The held-back messages of the runner's source reach the log: those of a
// failed creation, and at release those of the runner's life.
RC ReplayMessages(ScriptRunner *runner)
{
    // Creation can fail before any source is set, for instance when the script's type cannot be
    // read; there is nothing to replay then.
    if (!runner->logSrc)
        return RC_SUCCESS;
    RC rc = LogSrcReplayMessages(runner->logSrc, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The last step of a release, kept apart from Release because ReplayMessages has to run between
// the two.
void Free(ScriptRunner *runner)
{
    if (runner->logSrc && LogSrcDestroy(runner->logSrc) != RC_SUCCESS)
        REPORT_DESTROY("LogSrc", "ScriptRunnerDestroy");
    delete runner;
}

// The entry points call this before they touch the engine, so it also catches a null runner. A
// runner of another type gives RC_INVALID_CONTEXT, as its script is not meant to have the function
// about to be called.
RC CheckType(ScriptRunner *runner, SCRIPT_TYPE type)
{
    if (!runner)
        return FAIL(RC_INVALID_PARAMETER);
    if (runner->type != type)
        return FAIL(RC_INVALID_CONTEXT);
    return RC_SUCCESS;
}

// The caller owns the new string and destroys it, except for the names kept in the runner, which
// Release destroys.
RC NameOf(ScriptRunner *runner, const char *text, HSTRING *name)
{
    RC rc = StringCreateFromLatin1String(name, runner->factory, text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC Exists(ScriptRunner *runner, HSTRING name, bool *exists)
{
    RC rc = ScriptEngineQueryFunctionExists(runner->engine, name, exists);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Calls a function without arguments that the script may leave out.
RC CallIfDefined(ScriptRunner *runner, const char *function, bool *called)
{
    *called = false;
    HSTRING name = nullptr;
    RC rc = NameOf(runner, function, &name);
    bool exists = false;
    if (rc == RC_SUCCESS)
        rc = Exists(runner, name, &exists);
    // A missing function is no error: the result is success with called left false. Called turns
    // true only when the function ran without failing, which is what initCalled relies on.
    if (rc == RC_SUCCESS && exists) {
        rc = ScriptEngineCallFunction(runner->engine, name, nullptr);
        *called = rc == RC_SUCCESS;
    }
    // The name is destroyed on failure as well, and a failure to destroy it is only reported, so
    // rc still tells how the call went.
    if (name && StringDestroy(name) != RC_SUCCESS)
        REPORT_DESTROY("QorString", "ScriptRunnerCreate");
    return rc;
}

// The arguments of one call, built in order.
class Arguments {
public:
    // The engine is borrowed for looking up classes and must outlive this object.
    explicit Arguments(ScriptEngine *engine) : engine_(engine) {}
    ~Arguments() { GrowArrayEmpty(&array_); }
    // Two copies would share one array, and both destructors would empty it.
    Arguments(const Arguments &) = delete;
    Arguments &operator=(const Arguments &) = delete;

    // Looks up the script class by name on this engine, so that the script receives the handle as
    // an object of that class. The handle is passed on unchecked.
    RC object(const char *className, void *handle)
    {
        SCRIPT_ARGUMENT argument = {};
        argument.type = SCRIPT_ARGUMENT_OBJECT;
        argument.object = handle;
        RC rc = ScriptEngineQueryScriptClass(engine_, &argument.value.scriptClass, className);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // The lookup can succeed without finding a class; stopping here keeps an object without a
        // class from reaching the script.
        if (!argument.value.scriptClass)
            return FAIL(RC_CLASS_NOT_FOUND);
        return add(argument);
    }
    RC unsignedNumber(uint64_t number)
    {
        SCRIPT_ARGUMENT argument = {};
        argument.type = SCRIPT_ARGUMENT_UNSIGNED;
        argument.value.unsignedNumber = number;
        return add(argument);
    }
    GROW_ARRAY *get() { return &array_; }

private:
    RC add(const SCRIPT_ARGUMENT &argument)
    {
        RC rc = GrowArrayAppend(&array_, &argument, 1);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    ScriptEngine *engine_;
    GROW_ARRAY array_ = GROW_ARRAY_INITIALIZER(sizeof(SCRIPT_ARGUMENT));
};

// The bit variant of a data-type entry when the script defines it, else the
// byte variant.
RC ChooseVariant(ScriptRunner *runner, int bitsSlot, int bytesSlot, HSTRING *name, bool *bits)
{
    // Only the bit variant is asked for. When the script defines neither, the byte name is chosen
    // and the call itself has to deal with the missing function. The name handed out still belongs
    // to the runner, so callers must not destroy it.
    bool exists = false;
    RC rc = Exists(runner, runner->names[bitsSlot], &exists);
    if (rc != RC_SUCCESS)
        return rc;
    *bits = exists;
    *name = runner->names[exists ? bitsSlot : bytesSlot];
    return RC_SUCCESS;
}

// Each step runs only while rc is still RC_SUCCESS, so the first failure falls through to the
// single cleanup near the end. The out pointer is written only on success.
RC Create(ScriptRunner **out, Script *script, LogSrc *logSrc, StringFactory *factory, ScriptEngine *engine)
{
    ScriptRunner *runner = new (std::nothrow) ScriptRunner;
    if (!runner)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = ScriptCreateReference(&runner->script, script);
    if (rc == RC_SUCCESS)
        rc = ScriptQueryType(script, &runner->type);
    if (rc == RC_SUCCESS && logSrc) {
        rc = LogSrcCreateReference(&runner->logSrc, logSrc);
        Log *log = nullptr;
        // Without a factory from the caller, the one of the source's log is used if there is a
        // log. The pointer is only borrowed here; the runner takes its own reference just below.
        if (rc == RC_SUCCESS && !factory && LogSrcQueryLog(logSrc, &log) == RC_SUCCESS && log)
            rc = LogQueryStringFactory(log, &factory);
    } else if (rc == RC_SUCCESS) {
        // Engines write through a source: without the caller's, the script's
        // output goes to one of the runner's own that no log reads.
        rc = LogSrcCreate(&runner->logSrc);
    }
    if (rc == RC_SUCCESS && factory)
        rc = StringFactoryCreateReference(&runner->factory, factory);
    if (rc == RC_SUCCESS) {
        // A given engine is shared: the runner takes a reference and loads its script into it,
        // next to whatever the engine already holds. A script without a source loads nothing, yet
        // the run below still takes place.
        if (engine) {
            HSTRING source = nullptr;
            rc = ScriptEngineCreateReference(&runner->engine, engine);
            if (rc == RC_SUCCESS)
                rc = ScriptQuerySource(script, &source);
            if (rc == RC_SUCCESS && source)
                rc = ScriptEngineLoadScript(runner->engine, script);
        } else {
            rc = ScriptEngineCreateForScript(&runner->engine, SCRIPT_ENGINE_MODE_APPLICATION, script, runner->logSrc,
                                             runner->factory);
        }
    }
    if (rc == RC_SUCCESS)
        rc = ScriptEngineRun(runner->engine);
    // Must follow the run, since it is the script's top level that defines init().
    if (rc == RC_SUCCESS)
        rc = CallIfDefined(runner, "init", &runner->initCalled);
    if (rc == RC_SUCCESS && runner->type == SCRIPT_TYPE_PROCESS_RESULTS) {
        // The name and the one argument are prepared once, so that a walk over many results only
        // has to swap the object in item 0.
        rc = NameOf(runner, kEntryNames[NAME_PROCESS_RESULT], &runner->names[NAME_PROCESS_RESULT]);
        SCRIPT_ARGUMENT argument = {};
        argument.type = SCRIPT_ARGUMENT_OBJECT;
        if (rc == RC_SUCCESS)
            rc = ScriptEngineQueryScriptClass(runner->engine, &argument.value.scriptClass, "Result");
        if (rc == RC_SUCCESS)
            rc = GrowArrayAppend(&runner->arguments, &argument, 1);
    }
    // Covers slots 1 to 4 and leaves slot 0, processResult, null. The names are made whether or
    // not the script defines the functions; ChooseVariant asks for that at each call.
    if (rc == RC_SUCCESS && runner->type == SCRIPT_TYPE_DATA_TYPE)
        for (int slot = NAME_PARSE_BYTES; slot < NAME_COUNT && rc == RC_SUCCESS; slot++)
            rc = NameOf(runner, kEntryNames[slot], &runner->names[slot]);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // terminate() belongs to a script whose init() ran.
        if (runner->initCalled) {
            bool called = false;
            // The outcome is ignored so that the caller gets the error that stopped the creation,
            // not one from terminate().
            CallIfDefined(runner, "terminate", &called);
        }
        // Same order as in ScriptRunnerDestroy: release, replay, free. A failed replay is reported
        // but does not replace rc.
        Release(runner);
        if (ReplayMessages(runner) != RC_SUCCESS)
            REPORT_RC(RC_INVALID_CONTEXT);
        Free(runner);
        return rc;
    }
    *out = runner;
    return RC_SUCCESS;
}

} // namespace

RC ScriptRunnerCreate(ScriptRunner **runner, Script *script, LogSrc *logSrc, StringFactory *factory)
{
    return ScriptRunnerCreateWithEngine(runner, script, logSrc, factory, nullptr);
}

RC ScriptRunnerCreateWithEngine(ScriptRunner **runner, Script *script, LogSrc *logSrc, StringFactory *factory,
                                ScriptEngine *engine)
{
    if (!runner || !script)
        return FAIL(RC_INVALID_PARAMETER);
    return Create(runner, script, logSrc, factory, engine);
}

RC ScriptRunnerDestroy(ScriptRunner *runner)
{
    if (!runner)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub answers the count before the subtraction: with two references it gives 2 and the
    // runner lives on, with one it gives 1 and the teardown starts.
    if (runner->references.fetch_sub(1) > 1)
        return RC_SUCCESS;
    // Comes before Release, because terminate() needs the engine. After a failure here terminated
    // is already set, so the next ScriptRunnerDestroy skips the script and goes on to release.
    RC rc = ScriptRunnerTerminate(runner);
    if (rc != RC_SUCCESS) {
        // The runner stays as it was for another try.
        runner->references.fetch_add(1);
        return FAIL(rc);
    }
    Release(runner);
    // The result is kept until after Free: the runner is gone even when the replay failed.
    RC replay = ReplayMessages(runner);
    Free(runner);
    return replay;
}

// Does its work at most once, whether reached from the closing call of a final walk or from the
// release. Later calls return success without entering the script.
RC ScriptRunnerTerminate(ScriptRunner *runner)
{
    if (!runner)
        return FAIL(RC_INVALID_PARAMETER);
    if (!runner->initCalled || runner->terminated)
        return RC_SUCCESS;
    bool called = false;
    RC rc = CallIfDefined(runner, "terminate", &called);
    // Set before rc is looked at, so a terminate() that fails is not tried again.
    runner->terminated = true;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Single calls
// ---------------------------------------------------------------------------

namespace {

// Unlike CallIfDefined, this does not ask first whether the function exists: the entry function of
// the script's type is required.
RC CallNamed(ScriptRunner *runner, const char *function, Arguments &arguments)
{
    HSTRING name = nullptr;
    RC rc = NameOf(runner, function, &name);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineCallFunction(runner->engine, name, arguments.get());
    if (name && StringDestroy(name) != RC_SUCCESS)
        REPORT_DESTROY("QorString", "ScriptRunner");
    return rc;
}

} // namespace

RC ScriptRunnerProcessByteArray(ScriptRunner *runner, ByteArray *array)
{
    RC rc = CheckType(runner, SCRIPT_TYPE_FILE);
    if (rc != RC_SUCCESS)
        return rc;
    // Built only after the type check, which has ruled out a null runner.
    Arguments arguments(runner->engine);
    rc = arguments.object("ByteArray", array);
    if (rc == RC_SUCCESS)
        rc = CallNamed(runner, "processByteArray", arguments);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ScriptRunnerProcessGrammar(ScriptRunner *runner, HGRAMMAR grammar)
{
    RC rc = CheckType(runner, SCRIPT_TYPE_GRAMMAR);
    if (rc != RC_SUCCESS)
        return rc;
    Arguments arguments(runner->engine);
    rc = arguments.object("Grammar", grammar);
    if (rc == RC_SUCCESS)
        rc = CallNamed(runner, "processGrammar", arguments);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The script receives view, array, position and length in this order; the order of the calls below
// is the signature of processByteRange.
RC ScriptRunnerProcessByteRange(ScriptRunner *runner, ByteView *view, ByteArray *array, BYTEARRAYRANGE range)
{
    RC rc = CheckType(runner, SCRIPT_TYPE_SELECTION);
    if (rc != RC_SUCCESS)
        return rc;
    Arguments arguments(runner->engine);
    rc = arguments.object("ByteView", view);
    if (rc == RC_SUCCESS)
        rc = arguments.object("ByteArray", array);
    if (rc == RC_SUCCESS)
        rc = arguments.unsignedNumber(range.pos);
    if (rc == RC_SUCCESS)
        rc = arguments.unsignedNumber(range.len);
    if (rc == RC_SUCCESS)
        rc = CallNamed(runner, "processByteRange", arguments);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Results walks
// ---------------------------------------------------------------------------

RC ScriptRunnerWalkCallback(Result *result, void *context)
{
    // The context must be a ProcessResults runner: only for that type did Create fill item 0 and
    // the name used below. The type is not checked here but in ScriptRunnerProcessResults.
    ScriptRunner *runner = static_cast<ScriptRunner *>(context);
    if (!runner)
        return FAIL(RC_INVALID_PARAMETER);
    // A null result is the closing call of a final walk and ends the script's work.
    if (!result) {
        RC rc = ScriptRunnerTerminate(runner);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    // After a failed call the walk ends: only its closing call comes.
    if (runner->walkFailure != RC_SUCCESS)
        return runner->walkFailure;
    GROW_ARRAY_ITEM(&runner->arguments, SCRIPT_ARGUMENT, 0).object = result;
    RC rc = ScriptEngineCallFunction(runner->engine, runner->names[NAME_PROCESS_RESULT], &runner->arguments);
    if (rc != RC_SUCCESS) {
        // Remembered in the runner because the walk's own return value may come from the closing
        // call. Only ScriptRunnerProcessResults clears it.
        runner->walkFailure = rc;
        return FAIL(rc);
    }
    return RC_SUCCESS;
}

RC ScriptRunnerProcessResults(ScriptRunner *runner, Results *results, bool final)
{
    RC rc = CheckType(runner, SCRIPT_TYPE_PROCESS_RESULTS);
    if (rc != RC_SUCCESS)
        return rc;
    // A failure left by an earlier walk would make the callback refuse the first result.
    runner->walkFailure = RC_SUCCESS;
    rc = ResultsWalk(results, ScriptRunnerWalkCallback, runner, final);
    // A failing processResult stops the walk; the closing call that follows
    // in a final walk must not turn that into success.
    if (runner->walkFailure != RC_SUCCESS)
        rc = runner->walkFailure;
    runner->walkFailure = RC_SUCCESS;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Data types
// ---------------------------------------------------------------------------

RC ScriptRunnerParseRange(ScriptRunner *runner, StructureElement *element, BYTEARRAYRANGE range, ByteView *view,
                          Results *results, bool *bitVariant)
{
    RC rc = CheckType(runner, SCRIPT_TYPE_DATA_TYPE);
    if (rc != RC_SUCCESS)
        return rc;
    HSTRING name = nullptr;
    bool bits = false;
    // Asked at each call, since the set of functions on a shared engine changes as scripts are
    // loaded and parse functions deleted.
    rc = ChooseVariant(runner, NAME_PARSE_BITS, NAME_PARSE_BYTES, &name, &bits);
    Arguments arguments(runner->engine);
    if (rc == RC_SUCCESS)
        rc = arguments.object("Element", element);
    if (rc == RC_SUCCESS)
        rc = arguments.object("ByteView", view);
    if (rc == RC_SUCCESS)
        rc = arguments.unsignedNumber(range.pos);
    if (rc == RC_SUCCESS)
        rc = arguments.unsignedNumber(range.len);
    // Last on purpose: the parse function takes element, view, position, length and then results.
    if (rc == RC_SUCCESS)
        rc = arguments.object("Results", results);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineCallFunction(runner->engine, name, arguments.get());
    // The mapper's engine serves every custom element of the mapping: the
    // next element's script must not find this one's parse function.
    if (rc == RC_SUCCESS) {
        // Deletes the variant that was just called. A failure is only reported, since the range
        // itself has been parsed.
        RC forget = ScriptEngineDeleteMethod(runner->engine, name);
        if (forget != RC_SUCCESS)
            REPORT_RC(forget);
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Optional, and written only on success: tells the caller whether parseBitRange or
    // parseByteRange ran.
    if (bitVariant)
        *bitVariant = bits;
    return RC_SUCCESS;
}

// Start and length go to the script as given, whichever variant is chosen. The fill function stays
// on the engine afterwards, unlike a parse function.
RC ScriptRunnerFillRange(ScriptRunner *runner, Value *value, ByteArray *array, uint64_t startBits, uint64_t lengthBits)
{
    RC rc = CheckType(runner, SCRIPT_TYPE_DATA_TYPE);
    if (rc != RC_SUCCESS)
        return rc;
    HSTRING name = nullptr;
    bool bits = false;
    rc = ChooseVariant(runner, NAME_FILL_BITS, NAME_FILL_BYTES, &name, &bits);
    Arguments arguments(runner->engine);
    if (rc == RC_SUCCESS)
        rc = arguments.object("Value", value);
    if (rc == RC_SUCCESS)
        rc = arguments.object("ByteArray", array);
    if (rc == RC_SUCCESS)
        rc = arguments.unsignedNumber(startBits);
    if (rc == RC_SUCCESS)
        rc = arguments.unsignedNumber(lengthBits);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineCallFunction(runner->engine, name, arguments.get());
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ScriptRunnerQueryHasFillFunction(ScriptRunner *runner, bool *hasFill)
{
    if (!hasFill)
        return FAIL(RC_INVALID_PARAMETER);
    *hasFill = false;
    RC rc = CheckType(runner, SCRIPT_TYPE_DATA_TYPE);
    if (rc != RC_SUCCESS)
        return rc;
    // Either variant counts, so the bit name is asked for only when the byte one is missing. The
    // answer was set to false beforehand, so a runner of the wrong type leaves false along with
    // its error.
    rc = Exists(runner, runner->names[NAME_FILL_BYTES], hasFill);
    if (rc == RC_SUCCESS && !*hasFill)
        rc = Exists(runner, runner->names[NAME_FILL_BITS], hasFill);
    return rc;
}

// Works for a runner of any type and hands on the engine's own answer, so ask before another call
// on the same engine.
RC ScriptRunnerQueryReturnValues(ScriptRunner *runner, GROW_ARRAY **values)
{
    if (!runner)
        return FAIL(RC_INVALID_PARAMETER);
    return ScriptEngineQueryReturnValues(runner->engine, values);
}
