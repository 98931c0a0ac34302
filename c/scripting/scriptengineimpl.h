// Inside a script engine: the record every language shares and the table of
// operations through which each language implements its part.
#ifndef TRELLAN_SCRIPTENGINEIMPL_H
#define TRELLAN_SCRIPTENGINEIMPL_H

#include "scriptengineapi.h"
#include "value.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// One language's operations.  Names arrive as UTF-8 texts; an operation a
// language leaves null does nothing and succeeds.
typedef struct _SCRIPT_LANGUAGE_OPS {
    const char *displayName; // in every output message: "Lua", "Python"
    const char *category;    // "LUA", "PYT"
    // Makes and releases the interpreter of a new engine.
    RC (*open)(ScriptEngine *engine);
    RC (*close)(ScriptEngine *engine);
    RC (*load)(ScriptEngine *engine, Script *script);
    RC (*run)(ScriptEngine *engine);
    RC (*call)(ScriptEngine *engine, const char *name, GROW_ARRAY *arguments);
    // Fills the engine's value array from the last run or call.
    RC (*returnValues)(ScriptEngine *engine);
    RC (*functionExists)(ScriptEngine *engine, const char *name, bool *exists);
    RC (*deleteMethod)(ScriptEngine *engine, const char *name);
    RC (*setGlobalLongLong)(ScriptEngine *engine, const char *name, int64_t value);
    // name null: the object becomes the next argument of a call.
    RC (*setObject)(ScriptEngine *engine, const char *name, void *handle, void *typeRecord);
    // The binding's type record of a class name (none for an unknown name).
    RC (*queryType)(const char *className, void **typeRecord);
    // The cancel callback or the memory limit of the engine changed.
    RC (*settingsChanged)(ScriptEngine *engine);
    // The system's ids of the threads the engine's scripts started (any
    // thread).
    void (*threadsOf)(ScriptEngine *engine, std::vector<pid_t> *threads);
    // The language runs a script judged alone apart from the interpreter its
    // other scripts share: the globals set for its scripts wait until a run
    // or call in that interpreter (ScriptEngineGiveGlobals).
    bool runsAloneApart;
} SCRIPT_LANGUAGE_OPS;

// A global set for an engine's scripts, kept to be given to its
// interpreter (waiting: not given since it was last set).
struct PendingGlobal {
    std::string name;
    const char *seen; // the text the name came as (callers pass literals)
    bool object;
    int64_t number;
    void *handle;
    void *typeRecord;
    bool waiting;
};

struct ScriptClassEntry {
    std::string name;
    const char *seen; // the text the name first came as (callers pass literals)
    SCRIPT_CLASS entry;
};

struct _ScriptEngine {
    std::atomic<int32_t> references{1};
    ScriptModule *module = nullptr;
    LogSrc *logSrc = nullptr;
    StringFactory *factory = nullptr;
    int32_t mode = 0;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    const SCRIPT_LANGUAGE_OPS *ops = nullptr;
    void *languageData = nullptr;
    std::vector<std::unique_ptr<ScriptClassEntry>> classes;
    // Values of the last run or call: created on first need and reused by
    // later calls.  returnValues shows the first lastCount of them.
    std::vector<Value *> valuePool;
    GROW_ARRAY returnValues = GROW_ARRAY_INITIALIZER(sizeof(Value *));
    uint32_t lastCount = 0;
    // Whether the run going on, or the last one, read and changed nothing
    // beyond the script's own locals (set by a language that can tell); the
    // runs and calls, and how many of them did, or could not be told not to.
    bool ranAlone = false;
    uint64_t runs = 0;
    uint64_t runsReachingOut = 0;
    // Of a language that runs scripts judged alone apart: setting a global
    // in the shared interpreter can run another script's code (a metamethod,
    // a finalizer of the value it replaces, a key's comparison), so that
    // happens only before what runs there, never for a run apart.  The
    // interpreter sees the same values when its scripts read them.
    std::vector<PendingGlobal> pendingGlobals;
    bool globalsWaiting = false; // one of them waits
    std::string channels[3];
    // The script loaded last (one reference), which the engine's messages name.
    Script *script = nullptr;
    FNSCRIPTCANCEL cancel = nullptr;
    void *cancelContext = nullptr;
    // Whether the running script is to stop (from the first yes of `cancel`
    // until the next run or call starts), and when `cancel` was last asked
    // (the monotonic clock's milliseconds).  Set on the script's thread; the
    // Python engine's watcher reads both from its own.
    std::atomic<bool> stopped{false};
    std::atomic<int64_t> askedAtMs{0};
    // The question asked from other threads (ScriptEngineSetStopWanted).
    std::atomic<FNSCRIPTSTOPWANTED> stopWanted{nullptr};
    std::atomic<void *> stopWantedContext{nullptr};
    // While the engine closes, when its clean-up is to stop (the monotonic
    // clock's milliseconds; 0 before it began), and whether that came.
    std::atomic<int64_t> cleanUpUntilMs{0};
    std::atomic<bool> cleanUpOverdue{false};
    FNSCRIPTCLEANUPBEGINS cleanUpNotice = nullptr;
    void *cleanUpNoticeContext = nullptr;
    bool closed = false;
    // The budget of the engine's scripts, what they hold of it, and whether it
    // refused an allocation since the flag was last cleared.
    uint64_t memoryLimit = ScriptEngineDefaultMemoryLimit();
    int64_t memoryHeld = 0;
    bool memoryRefused = false;
};

// Gives the engine's interpreter the globals set since it was last given
// them; the first failure's code.
RC ScriptEngineGiveGlobals(ScriptEngine *engine);

// Asks the engine's cancel question now (a failing question is a request to
// stop); true from the first yes until the engine's next run or call.
bool ScriptEngineAskStop(ScriptEngine *engine);
// The same, but asks only when the question is ScriptStopQuestionMs old:
// cheap enough for each call a script makes into the program and for every
// event of its interpreter, so that a script whose every step takes long
// still hears a stop within about that time.
bool ScriptEngineStopDue(ScriptEngine *engine);
constexpr int64_t ScriptStopQuestionMs = 100;
// The engine's stop-wanted question: any thread; false without one.
bool ScriptEngineStopWanted(ScriptEngine *engine);
// A run or call begins: nothing asked yet, the clock starts.
void ScriptEngineStartQuestions(ScriptEngine *engine);
// The engine's close begins to run what its scripts left to finalizers:
// from SCRIPT_ENGINE_CLEAN_UP_MS on, every stop question of the engine says
// yes, as though the run were stopped.
void ScriptEngineCleanUpBegins(ScriptEngine *engine);
// The engine whose script runs on the calling thread (the innermost one).
ScriptEngine *ScriptEngineRunning(void);
// The monotonic clock in milliseconds, as askedAtMs has it.
int64_t ScriptEngineClockMs(void);

// The one rule of every language: the engine's scripts may hold `more` bytes
// beyond what they hold while they stay within the budget.  A refusal is
// noted.
inline bool ScriptMemoryGrant(ScriptEngine *engine, size_t more)
{
    const uint64_t limit = engine->memoryLimit;
    if (limit && (more > limit || engine->memoryHeld + static_cast<int64_t>(more) > static_cast<int64_t>(limit))) {
        engine->memoryRefused = true;
        return false;
    }
    return true;
}

// Says that the engine's script was stopped because it would hold more than
// its budget: "Script '<name>' stopped: out of memory ...".
void ScriptEngineReportOutOfMemory(ScriptEngine *engine);

// The engine's value slot i (0-based), created when missing; the array grows
// to at least i + 1 items.
RC ScriptEngineQueryReturnValueSlot(ScriptEngine *engine, uint32_t index, Value **value);
// A message of the engine under "SCR", 2000, error; outside text travels as
// an argument.
void ScriptEngineReportError(ScriptEngine *engine, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The script the engine's messages name from now on (none: no script).
void ScriptEngineNameScript(ScriptEngine *engine, Script *script);
// The name of that script, "" without one.
std::string ScriptEngineScriptName(ScriptEngine *engine);

// The languages this build offers.
extern const SCRIPT_LANGUAGE_OPS LuaLanguageOps;
extern const SCRIPT_LANGUAGE_OPS PythonLanguageOps;
extern const SCRIPT_LANGUAGE_OPS TemplateLanguageOps;

// The runs and calls of Python engines since the process began, counted as
// they start, but those of the program's own code (the template program) and
// runs of code that stays alone.  What they ran may change the interpreter
// beyond what is put back when the engines close (a class patched, a thread
// or finaliser left, an audit hook), so code of the program that the
// interpreter shares is trusted only while this is 0.
uint64_t PythonForeignRuns(void);
// The engine runs only the program's own code (a Python engine's).
void PythonEngineRunsProgram(ScriptEngine *engine);

#endif
