// The Python engine: a namespace module "__local__" of its own per engine in
// the process's one interpreter (pythonruntime), entered by every operation
// for its length.  Scripts compile once per Script; the code is attached to
// the Script and shared by every engine that loads it.
#include "pythonruntime.h"

#include "pythonbinding.h"
#include "pythoncollector.h"
#include "pythonreach.h"
#include "pythonrunstate.h"
#include "pythonthreads.h"
#include "qorstring.h"
#include "scriptengineimpl.h"
#include "value.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PythonEngine {
    ScriptEngine *engine = nullptr;
    PyObject *module = nullptr;  // "__local__"
    PyObject *globals = nullptr; // its dictionary (borrowed)
    // The current script: its code, or its text when it did not compile.
    PyObject *code = nullptr;
    std::string source;
    bool haveSource = false;
    bool loadedAlone = false; // the current code stays alone
    bool program = false;     // PythonEngineRunsProgram
    // What the current code was taken from, so that loading it again costs nothing.
    Script *loaded = nullptr;
    const void *loadedRecord = nullptr;
    uint64_t loadedChange = 0;
    PyObject *result = nullptr; // of the last call
    // Running scripts ask the cancel callback every so many trace events.
    int eventsToCheck = 0;
    // The objects handed to the scripts (globals, arguments), as weak
    // references: those still alive at the close are taken back.
    std::vector<PyObject *> handed;
    size_t handedPruneAt = 64;
    // Code that stays alone runs apart, in a namespace of its own made anew
    // for each run with these builtins (made at the first such run), and
    // only then are the names it assigned put in the engine's namespace.
    PyObject *apartBuiltins = nullptr;
    // While such code runs, its own code objects: a frame of any other code
    // that starts meanwhile (a finalizer, a warning's handler, a callback of
    // another script) means that the run reached out.
    const std::vector<PyObject *> *ownCode = nullptr;
    bool otherCodeRan = false;
    // The version of the engine's namespace whose keys were last found all
    // plain strings (0: none found so).
    uint64_t plainKeysVersion = 0;
};

// A Script's compiled code: interpreter-wide, so it needs no engine.
struct CompiledCode {
    PyObject *code = nullptr;
    bool alone = false; // PythonCodeStaysAlone
    // the code object and those nested in its constants, which it holds
    std::vector<PyObject *> own;
};

void CollectOwnCode(PyObject *code, std::vector<PyObject *> *own, int depth)
{
    if (depth > 100)
        return;
    own->push_back(code);
    PyObject *constants = PyObject_GetAttrString(code, "co_consts");
    if (!constants) {
        PyErr_Clear();
        return;
    }
    if (PyTuple_Check(constants))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants); i++)
            if (PyCode_Check(PyTuple_GET_ITEM(constants, i)))
                CollectOwnCode(PyTuple_GET_ITEM(constants, i), own, depth + 1);
    Py_DECREF(constants);
}

const char kFileName[] = "<string>";
// Trace events between two questions whether a running script should stop,
// and bytes allocated (a line can take long when it makes megabytes).
constexpr int kCancelInterval = 10000;
constexpr size_t kCancelAllocationInterval = 16u << 20;

PythonEngine *DataOf(ScriptEngine *engine) { return static_cast<PythonEngine *>(engine->languageData); }

std::atomic<uint64_t> ForeignRuns{0};

// Before any of the code runs, so that a template run that overlaps it sees it.
void NoteForeignRun(PythonEngine *py, bool alone)
{
    if (!py->program && !alone)
        ForeignRuns.fetch_add(1, std::memory_order_seq_cst);
}

// The pending Python error: shown (its traceback on standard error), then
// "<message> '<name>': '<text>'" when the exception's value is a plain
// string, else "<message> '<name>'"; traced; cleared.
void ReportPythonError(ScriptEngine *engine, const char *message, const char *name)
{
    if (!PyErr_Occurred())
        return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::string text;
    bool plain = value && PyUnicode_Check(value);
    if (plain) {
        const char *utf8 = PyUnicode_AsUTF8(value);
        if (utf8)
            text = utf8;
        else
            PyErr_Clear();
        plain = utf8 != nullptr;
    }
    PyErr_Restore(type, value, traceback);
    PythonRuntimePrintError();
    if (plain)
        ScriptEngineReportError(engine, "%s '%s': '%s'", message, name, text.c_str());
    else
        ScriptEngineReportError(engine, "%s '%s'", message, name);
    TRACE_ERROR("%s '%s' - '%s'", message, name, plain ? text.c_str() : "unknown reason");
}

RC ReleaseCompiledCode(void *item)
{
    auto *compiled = static_cast<CompiledCode *>(item);
    // Scripts change and go on the GUI thread, which must not wait for a
    // script stuck inside the interpreter.
    if (compiled->code && PythonRuntimeRunning())
        PythonRuntimeRelease(compiled->code);
    delete compiled;
    return RC_SUCCESS;
}

// ---- cancel ----------------------------------------------------------------

// Asks every so many events, at the same points in every run, and in between
// whenever the last question is a while ago (a line that calls into the
// program can take long).  A stopped run raises at every event but those of
// the import system's code.
int CancelTrace(PyObject *object, PyFrameObject *frame, int what, PyObject *)
{
    auto *py = reinterpret_cast<PythonEngine *>(PyCapsule_GetPointer(object, nullptr));
    if (!py)
        return -1;
    if (what == PyTrace_CALL && py->ownCode && !py->otherCodeRan && frame) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        py->otherCodeRan = std::find(py->ownCode->begin(), py->ownCode->end(),
                                     reinterpret_cast<PyObject *>(code)) == py->ownCode->end();
        Py_XDECREF(code);
        NoteForeignRun(py, !py->otherCodeRan);
    }
    ScriptEngine *engine = py->engine;
    if (!engine->stopped) {
        if (--py->eventsToCheck <= 0 || PythonRuntimeAllocated() >= kCancelAllocationInterval) {
            py->eventsToCheck = kCancelInterval;
            PythonRuntimeResetAllocated();
            ScriptEngineAskStop(engine);
        } else {
            ScriptEngineStopDue(engine);
        }
    }
    const bool spared = PythonRuntimeSpareImportStep(frame);
    if (!engine->stopped || spared)
        return 0;
    // Raised again at every later event, so a script that catches it still stops.
    PyErr_SetString(PyExc_KeyboardInterrupt, "Script canceled");
    return -1;
}

// ---- the watcher ------------------------------------------------------------
//
// The trace function is the script's to remove: sys.settrace(None), or line
// events of its frame switched off (f_trace_lines), and a loop of the script
// then asks nothing; a loop on one line makes no line event at all.  A thread
// of the program's watches every watched script from outside: when a script
// has not asked for a while, the watcher (with the interpreter lock, while
// the script's thread waits for it) puts the engine's trace function back on
// that thread and line events back on in every frame of it, so that the
// script asks at its next line.  Once the script is to stop (it heard so, or
// the engine's stop-wanted question says so) it also gets an asynchronous
// KeyboardInterrupt, which the evaluation loop raises whatever the trace, at
// once and again every so often until the run is over (not while it runs
// the import system's code, which gives back its locks first).

constexpr int64_t kUnaskedMs = 150;        // a script silent this long is armed again
constexpr int64_t kInterruptEveryMs = 100; // a stopped script is interrupted again this often
constexpr int64_t kWatcherPeriodMs = 25;
// A stopped script still running this long is stuck: entries that wait for
// the interpreter it keeps are refused.
constexpr int64_t kStuckMs = 2000;
// An engine's close waits this long at most for the interpreter lock that a
// thread its script started keeps.
constexpr int64_t kCloseLockWaitMs = 2000;

struct WatchRecord {
    uint64_t id;
    ScriptEngine *engine;
    PyThreadState *thread;
    unsigned long threadId;
    PyObject *trace; // the capsule of CancelTrace (a reference of its own)
    pid_t tid;       // the system's id of the thread
    std::string script;
    int64_t armedAtMs = 0;
    int64_t interruptedAtMs = 0;
    int64_t stopSeenAtMs = 0;
};

// What the script threads and the watcher share.  It lives as long as the
// process and is never destroyed: the watcher still waits on it while the
// process ends, and destroying a condition variable waited on blocks.
struct Watching {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<WatchRecord *> watches; // per thread, the last one is the innermost
    uint64_t nextId = 1;
};

Watching &Shared()
{
    static Watching *shared = new Watching;
    return *shared;
}

// The thread's innermost watch; Shared().lock is held.
WatchRecord *Innermost(unsigned long threadId)
{
    for (auto i = Shared().watches.rbegin(); i != Shared().watches.rend(); ++i)
        if ((*i)->threadId == threadId)
            return *i;
    return nullptr;
}

// Puts the engine's trace function back on the watched thread, and line
// events back on in the frame it runs (in every frame of it with allFrames).
void Arm(WatchRecord *record, bool allFrames)
{
    PythonRuntimeArmTrace(record->thread, CancelTrace, record->trace, allFrames);
}

struct WatchAction {
    unsigned long threadId;
    uint64_t id;     // the thread's innermost watch
    uint64_t source; // the watch of the script that is to stop (its engine's threads are interrupted too)
    bool lines;
    bool interrupt;
};

pid_t ThisTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

WatchRecord *WatchById(uint64_t id)
{
    for (WatchRecord *record : Shared().watches)
        if (record->id == id)
            return record;
    return nullptr;
}

// own: a thread state of its own, kept, to take the interpreter lock with.
[[noreturn]] void Watch(PyThreadState *own)
{
    PythonRuntimeAdoptThreadState(own);
    std::vector<WatchAction> actions;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(Shared().lock);
            Shared().wake.wait(lock, [] { return !Shared().watches.empty(); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWatcherPeriodMs));
        actions.clear();
        {
            std::lock_guard<std::mutex> lock(Shared().lock);
            const int64_t now = ScriptEngineClockMs();
            const WatchRecord *stuck = nullptr;
            for (WatchRecord *record : Shared().watches) {
                ScriptEngine *engine = record->engine;
                bool arm = false, lines = false, interrupt = false;
                const bool stop = engine->stopped || ScriptEngineStopWanted(engine);
                if (!stop)
                    record->stopSeenAtMs = 0;
                else if (!record->stopSeenAtMs)
                    record->stopSeenAtMs = now;
                else if (now - record->stopSeenAtMs >= kStuckMs)
                    stuck = record;
                if (!stop) {
                    arm = now - engine->askedAtMs >= kUnaskedMs && now - record->armedAtMs >= kUnaskedMs;
                    // The outer frames' line events only when that was not
                    // enough: a frame may have switched them off to clean up
                    // unstopped (the preprocessor's), and a script in a long
                    // call of C code asks nothing either.
                    lines = arm && record->armedAtMs && engine->askedAtMs < record->armedAtMs;
                } else if (now - record->interruptedAtMs >= kInterruptEveryMs) {
                    arm = lines = interrupt = true;
                }
                if (!arm)
                    continue;
                record->armedAtMs = now;
                if (interrupt)
                    record->interruptedAtMs = now;
                WatchRecord *top = Innermost(record->threadId);
                try {
                    actions.push_back({record->threadId, top->id, record->id, lines, interrupt});
                } catch (const std::bad_alloc &) {
                }
            }
            PythonRuntimeSetStuck(stuck ? stuck->tid : 0, stuck ? stuck->script : std::string());
        }
        // A script stuck in a long call of C code keeps the lock: the others
        // are served meanwhile, and it gets its turn when the call returns.
        if (actions.empty() || !PythonRuntimeTakeLock(own, ScriptEngineClockMs() + kWatcherPeriodMs))
            continue;
        // Nothing of a script's runs here: no collection (whose finalizers
        // are script code) while frames are made.
        const int collecting = PyGC_Disable();
        {
            // The script's thread waits for the interpreter lock: its watches
            // stay as they are while this thread holds it.
            std::lock_guard<std::mutex> lock(Shared().lock);
            for (const WatchAction &action : actions) {
                WatchRecord *top = Innermost(action.threadId);
                if (!top || top->id != action.id)
                    continue;
                Arm(top, action.lines);
                if (!action.interrupt)
                    continue;
                if (!PythonRuntimeInImportSystem(top->thread))
                    PyThreadState_SetAsyncExc(action.threadId, PyExc_KeyboardInterrupt);
                if (WatchRecord *source = WatchById(action.source))
                    PythonThreadsInterrupt(source->engine);
            }
        }
        if (collecting)
            PyGC_Enable();
        PyErr_Clear();
        PyEval_SaveThread();
    }
}

// The interpreter lock held.
void StartWatcher()
{
    static std::once_flag once;
    std::call_once(once, [] {
        PyThreadState *own = PyThreadState_New(PyInterpreterState_Get());
        try {
            if (own)
                std::thread(Watch, own).detach();
        } catch (const std::system_error &) {
            PyThreadState_Clear(own);
            PyThreadState_Delete(own);
            own = nullptr;
        }
        if (!own)
            TRACE_ERROR("The watcher of Python scripts could not start");
    });
}

// While it lives, a script running on the engine asks the engine's cancel
// callback (none: nothing is asked), and the watcher keeps it asking.  A
// watch inside another (the script's call into the program ran a script of
// the same thread) gives the outer script its trace function back.  At its
// end no asynchronous stop of the watcher is left for the thread's next
// script.
class CancelWatch {
public:
    // refuseObjects: a stopped script is refused objects now and then (not
    // while the program's own code cleans up after it).
    explicit CancelWatch(PythonEngine *py, bool refuseObjects = true) : py_(py)
    {
        // An engine's clean-up has its bound, also without a cancel question.
        if (!py->engine->cancel && !py->engine->cleanUpUntilMs.load(std::memory_order_relaxed))
            return;
        PyObject *capsule = PyCapsule_New(py, nullptr, nullptr);
        if (!capsule) {
            PyErr_Clear();
            return;
        }
        PyThreadState *thread = PyThreadState_Get();
        outerTrace_ = thread->c_tracefunc;
        outerTraceObject_ = thread->c_traceobj;
        Py_XINCREF(outerTraceObject_);
        ScriptEngineStartQuestions(py->engine);
        py->eventsToCheck = 1;
        PyEval_SetTrace(CancelTrace, capsule);
        outerWatched_ = PythonRuntimeWatchStops(refuseObjects ? py->engine : nullptr);
        active_ = true;
        try {
            record_ = new WatchRecord{0, py->engine, thread, PyThread_get_thread_ident(), capsule, ThisTid(), {}};
            record_->script = ScriptEngineScriptName(py->engine);
        } catch (const std::bad_alloc &) {
            record_ = nullptr;
        }
        if (!record_) {
            Py_DECREF(capsule);
            return;
        }
        std::lock_guard<std::mutex> lock(Shared().lock);
        try {
            record_->id = Shared().nextId++;
            Shared().watches.push_back(record_);
        } catch (const std::bad_alloc &) {
            Py_DECREF(capsule);
            delete record_;
            record_ = nullptr;
            return;
        }
        Shared().wake.notify_one();
        StartWatcher();
    }
    ~CancelWatch()
    {
        if (!active_)
            return;
        if (record_) {
            {
                std::lock_guard<std::mutex> lock(Shared().lock);
                for (auto i = Shared().watches.begin(); i != Shared().watches.end(); ++i)
                    if (*i == record_) {
                        Shared().watches.erase(i);
                        break;
                    }
            }
            PythonRuntimeDropInterrupt(record_->thread);
            Py_DECREF(record_->trace);
            delete record_;
        }
        PythonRuntimeWatchStops(outerWatched_);
        PyEval_SetTrace(outerTrace_, outerTraceObject_);
        Py_XDECREF(outerTraceObject_);
    }
    CancelWatch(const CancelWatch &) = delete;
    CancelWatch &operator=(const CancelWatch &) = delete;
    // Whether the script was stopped; one that failed is asked once more,
    // since the watcher's interrupt can end it before it asked.
    bool canceled(bool failed) const
    {
        return active_ && (py_->engine->stopped || (failed && ScriptEngineAskStop(py_->engine)));
    }

private:
    PythonEngine *py_;
    bool active_ = false;
    Py_tracefunc outerTrace_ = nullptr;
    PyObject *outerTraceObject_ = nullptr;
    ScriptEngine *outerWatched_ = nullptr;
    WatchRecord *record_ = nullptr;
};

// While it lives, a run or call of a script is the thread's only business:
// what the thread handles (sys.exc_info) at its end is what it handled before
// it began.  A script stopped while it handled an exception (in a with
// statement's exit, a finally clause) can leave that exception behind in the
// thread, and every later script of the thread would show it chained into
// its own tracebacks ("During handling of the above exception ...").  So do
// the thread's trace and profile functions: a script's sys.setprofile would
// profile every later script of the thread.  And so does the import lock.
class ThreadLeftAsFound {
public:
    ThreadLeftAsFound() : handled_(PyErr_GetHandledException())
    {
        PyThreadState *thread = PyThreadState_Get();
        PyFrameObject *outer = PyThreadState_GetFrame(thread);
        bare_ = !outer;
        Py_XDECREF(outer);
        trace_ = thread->c_tracefunc;
        traceObject_ = thread->c_traceobj;
        profile_ = thread->c_profilefunc;
        profileObject_ = thread->c_profileobj;
        Py_XINCREF(traceObject_);
        Py_XINCREF(profileObject_);
    }
    ~ThreadLeftAsFound()
    {
        PyErr_SetHandledException(handled_);
        Py_XDECREF(handled_);
        PyThreadState *thread = PyThreadState_Get();
        if (thread->c_profilefunc != profile_ || thread->c_profileobj != profileObject_)
            PyEval_SetProfile(profile_, profileObject_);
        if (thread->c_tracefunc != trace_ || thread->c_traceobj != traceObject_)
            PyEval_SetTrace(trace_, traceObject_);
        Py_XDECREF(traceObject_);
        Py_XDECREF(profileObject_);
        // The import lock the script took itself and kept, when no Python
        // code of the thread's ran around the run: held, every import of
        // another thread would wait for it for good.
        if (bare_)
            while (_PyImport_ReleaseLock() == 1) {
            }
    }
    ThreadLeftAsFound(const ThreadLeftAsFound &) = delete;
    ThreadLeftAsFound &operator=(const ThreadLeftAsFound &) = delete;

private:
    PyObject *handled_;
    bool bare_ = false; // the run is the only Python code of the thread
    Py_tracefunc trace_ = nullptr;
    PyObject *traceObject_ = nullptr;
    Py_tracefunc profile_ = nullptr;
    PyObject *profileObject_ = nullptr;
};

// A script that the engine's memory budget stopped: a refused allocation
// raised the MemoryError that ended it.  Its exception goes unshown (the
// frames it holds keep the memory), and the engine says so.
bool StoppedForMemory(ScriptEngine *engine)
{
    if (!engine->memoryRefused || !PyErr_ExceptionMatches(PyExc_MemoryError))
        return false;
    PyErr_Clear();
    ScriptEngineReportOutOfMemory(engine);
    return true;
}

// ---- values ----------------------------------------------------------------

// One returned object as the engine's value slot index; false when the
// object has no value form (reported).
RC AppendValue(ScriptEngine *engine, PyObject *object, uint32_t index, bool *made)
{
    *made = false;
    Value *value = nullptr;
    RC rc = RC_SUCCESS;
    if (PyUnicode_Check(object)) {
        const char *text = PyUnicode_AsUTF8(object);
        if (!text) {
            PyErr_Clear();
            return FAIL(RC_CONVERT_STRING);
        }
        HSTRING string = nullptr;
        if ((rc = ScriptEngineQueryReturnValueSlot(engine, index, &value)) == RC_SUCCESS &&
            (rc = StringCreateFromUtf8String(&string, engine->factory, text)) == RC_SUCCESS)
            rc = ValueSetStringRef(value, string);
    } else if (PyBool_Check(object)) {
        if ((rc = ScriptEngineQueryReturnValueSlot(engine, index, &value)) == RC_SUCCESS)
            rc = ValueSetBoolean(value, object == Py_True);
    } else if (PyFloat_Check(object)) {
        if ((rc = ScriptEngineQueryReturnValueSlot(engine, index, &value)) == RC_SUCCESS)
            rc = ValueSetNumberFloat(value, PyFloat_AsDouble(object));
    } else if (PyLong_Check(object)) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        if ((rc = ScriptEngineQueryReturnValueSlot(engine, index, &value)) != RC_SUCCESS) {
        } else if (overflow == 0) {
            rc = ValueSetNumberSigned(value, number);
        } else {
            // Beyond the signed range: an unsigned number when it is one.
            unsigned long long unsignedNumber = PyLong_AsUnsignedLongLong(object);
            if (PyErr_Occurred()) {
                PyErr_Clear();
                ScriptEngineReportError(engine, "Unhandled script return value");
                return RC_SUCCESS;
            }
            rc = ValueSetNumberUnsigned(value, unsignedNumber);
        }
    } else {
        ScriptEngineReportError(engine, "Unhandled script return value");
        return RC_SUCCESS;
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *made = true;
    return RC_SUCCESS;
}

// ---- what the engine hands its scripts ------------------------------------------

// Notes an object handed to the scripts; dead notes go now and then.
void NoteHanded(PythonEngine *py, PyObject *object)
{
    if (!object || object == Py_None)
        return;
    PyObject *note = PyWeakref_NewRef(object, nullptr);
    if (!note) {
        PyErr_Clear();
        return;
    }
    try {
        py->handed.push_back(note);
    } catch (const std::bad_alloc &) {
        Py_DECREF(note);
        return;
    }
    if (py->handed.size() < py->handedPruneAt)
        return;
    size_t kept = 0;
    for (PyObject *each : py->handed) {
        if (PyWeakref_GetObject(each) == Py_None)
            Py_DECREF(each);
        else
            py->handed[kept++] = each;
    }
    py->handed.resize(kept);
    py->handedPruneAt = std::max<size_t>(64, kept * 2);
}

// What the scripts still hold of it refuses every call from now on.
void TakeBackHanded(PythonEngine *py)
{
    for (PyObject *note : py->handed) {
        PyObject *object = PyWeakref_GetObject(note);
        if (object != Py_None)
            PythonBindingRevoke(object);
        Py_DECREF(note);
    }
    py->handed.clear();
}

// While it lives, a finalizer that a stop ends is not reported: the
// interpreter would show one "Exception ignored" for each.
class StoppedFinalizersQuiet {
public:
    StoppedFinalizersQuiet() : hook_(PySys_GetObject("unraisablehook"))
    {
        Py_XINCREF(hook_);
        PyObject *quiet = hook_ ? PyCFunction_New(&QuietDef, hook_) : nullptr;
        if (!quiet || PySys_SetObject("unraisablehook", quiet) != 0)
            PyErr_Clear();
        Py_XDECREF(quiet);
    }
    ~StoppedFinalizersQuiet()
    {
        if (hook_ && PySys_SetObject("unraisablehook", hook_) != 0)
            PyErr_Clear();
        Py_XDECREF(hook_);
    }
    StoppedFinalizersQuiet(const StoppedFinalizersQuiet &) = delete;
    StoppedFinalizersQuiet &operator=(const StoppedFinalizersQuiet &) = delete;

private:
    static PyObject *Quiet(PyObject *hook, PyObject *report)
    {
        PyObject *type = PyObject_GetAttrString(report, "exc_type");
        const bool stopped = type && PyType_Check(type) &&
                             PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type),
                                              reinterpret_cast<PyTypeObject *>(PyExc_KeyboardInterrupt));
        Py_XDECREF(type);
        PyErr_Clear();
        if (stopped)
            Py_RETURN_NONE;
        return PyObject_CallOneArg(hook, report);
    }
    static PyMethodDef QuietDef;
    PyObject *hook_;
};
PyMethodDef StoppedFinalizersQuiet::QuietDef = {"unraisablehook", StoppedFinalizersQuiet::Quiet, METH_O,
                                                "Leaves out the finalizers a stop ended"};

// ---- the operations ----------------------------------------------------------

// An entry refused: said, and its code.
RC Refused(ScriptEngine *engine)
{
    PythonRuntimeReportRefusal(engine);
    return FAIL(PythonRuntimeRefusalCode());
}

RC PythonOpen(ScriptEngine *engine)
{
    if (!PythonRuntimeRunning()) {
        TRACE_ERROR("Python script engine module not initialized");
        return FAIL(RC_INVALID_CONTEXT);
    }
    auto *py = new (std::nothrow) PythonEngine;
    if (!py)
        return FAIL(RC_OUT_OF_MEMORY);
    py->engine = engine;
    PythonEntry entry(engine);
    if (!entry.admitted()) {
        delete py;
        return Refused(engine);
    }
    // Every engine has a namespace of its own, with the interface's classes,
    // functions and constants in it, so scripts use them without an import.
    py->module = PyModule_New("__local__");
    if (py->module) {
        py->globals = PyModule_GetDict(py->module);
        PyObject *ostrix = PythonRuntimeOstrixModule();
        // Builtins of its own, as they were before any script changed them.
        PyObject *builtins = PythonRuntimeNewBuiltins();
        bool ok = builtins && PyDict_SetItemString(py->globals, "__builtins__", builtins) == 0 &&
                  PyDict_SetItemString(py->globals, "ostrix", ostrix) == 0;
        Py_XDECREF(builtins);
        PyObject *key = nullptr, *item = nullptr;
        Py_ssize_t position = 0;
        PyObject *names = ok ? PyModule_GetDict(ostrix) : nullptr;
        while (ok && PyDict_Next(names, &position, &key, &item)) {
            const char *name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
            if (name && name[0] != '_')
                ok = PyDict_SetItem(py->globals, key, item) == 0;
        }
        if (!ok)
            ReportPythonError(engine, "Error creating Python namespace", "__local__");
    }
    if (!py->module) {
        ReportPythonError(engine, "Error creating Python namespace", "__local__");
        delete py;
        return FAIL(RC_CREATE_PYTHON_OBJECT);
    }
    PythonRunStateOpened();
    engine->languageData = py;
    return RC_SUCCESS;
}

RC PythonClose(ScriptEngine *engine)
{
    PythonEngine *py = DataOf(engine);
    // The run is over, stopped or not: its close waits for other runs, but
    // only a moment for a thread of its own that keeps the lock.
    {
        PythonEntry entry(engine, ScriptEngineClockMs() + kCloseLockWaitMs, 0, false);
        if (entry.admitted())
            PythonThreadsInterrupt(engine);
    }
    PythonThreadsEnd(engine);
    PythonEntry entry(engine, ScriptEngineClockMs() + kCloseLockWaitMs, 0, false);
    if (entry.admitted()) {
        {
            // The run's garbage goes now, the run's stop still heard and
            // the clean-up bounded: a finalizer that loops is stopped with
            // the script that left it, or once the bound has passed.
            ScriptEngineCleanUpBegins(engine);
            CancelWatch watch(py, false);
            StoppedFinalizersQuiet quiet;
            PythonThreadsForgetCaller();
            Py_CLEAR(py->result);
            Py_CLEAR(py->code);
            Py_CLEAR(py->apartBuiltins);
            // The namespace's functions refer to it: emptying it breaks the
            // cycle, so the objects the script kept go now.
            if (py->globals)
                PyDict_Clear(py->globals);
            Py_CLEAR(py->module);
            const bool last = PythonRunStateClosing();
            PyGC_Collect();
            TakeBackHanded(py);
            if (last) {
                PythonRunStateRestore();
                PyGC_Collect();
            }
        }
        if (PyErr_Occurred())
            PythonRuntimePrintError();
    } else {
        PythonRuntimeReportRefusal(engine);
        PythonRuntimeRelease(py->result);
        PythonRuntimeRelease(py->code);
        PythonRuntimeRelease(py->apartBuiltins);
        PythonRuntimeRelease(py->module);
        PythonRunStateClosedUnentered();
        for (PyObject *note : py->handed)
            PythonRuntimeRelease(note);
    }
    delete py;
    engine->languageData = nullptr;
    return RC_SUCCESS;
}

RC PythonLoad(ScriptEngine *engine, Script *script)
{
    PythonEngine *py = DataOf(engine);
    // A Script's compiled code is shared by the engines of every thread: it
    // is looked at and set only inside the entry (the module mutex), so two
    // threads loading a new script compile it once and never replace the
    // code the other one took.
    PythonEntry entry(engine);
    if (!entry.admitted())
        return Refused(engine);
    void *record = nullptr;
    RC rc = ScriptQueryCompiledCode(script, &record);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    uint64_t change = 0;
    if ((rc = ScriptQueryChangeCount(script, &change)) != RC_SUCCESS)
        return FAIL(rc);
    if (record && record == py->loadedRecord && script == py->loaded && change == py->loadedChange)
        return RC_SUCCESS;
    HSTRING sourceString = nullptr;
    const char *text = "";
    if ((rc = ScriptQuerySource(script, &sourceString)) != RC_SUCCESS ||
        (sourceString && (rc = StringQueryUTF8String(sourceString, &text)) != RC_SUCCESS))
        return FAIL(rc);
    if (!text)
        text = "";
    if (!record) {
        // A named script's tracebacks say its name beside the line.
        HSTRING name = nullptr;
        const char *fileName = nullptr;
        if (ScriptQueryName(script, &name) != RC_SUCCESS || !name ||
            StringQueryUTF8String(name, &fileName) != RC_SUCCESS || !fileName || !*fileName)
            fileName = kFileName;
        PyObject *code = Py_CompileStringExFlags(text, fileName, Py_file_input, nullptr, -1);
        if (!code) {
            // Shown now with its line; the text runs as it is, so running it
            // shows the error again.
            ReportPythonError(engine, "Error compiling Python script", fileName);
        } else {
            auto *compiled = new (std::nothrow) CompiledCode;
            if (!compiled) {
                Py_DECREF(code);
                return FAIL(RC_OUT_OF_MEMORY);
            }
            compiled->code = code;
            compiled->alone = PythonCodeStaysAlone(code);
            if (compiled->alone) {
                try {
                    CollectOwnCode(code, &compiled->own, 0);
                } catch (const std::bad_alloc &) {
                    compiled->alone = false;
                }
            }
            PythonNoteVerdict(text, std::strlen(text), compiled->alone);
            if ((rc = ScriptSetCompiledCode(script, compiled, ReleaseCompiledCode)) != RC_SUCCESS) {
                Py_DECREF(code);
                delete compiled;
                return FAIL(rc);
            }
            record = compiled;
        }
    }
    Py_CLEAR(py->code);
    py->source.clear();
    py->haveSource = false;
    py->loaded = nullptr;
    py->loadedRecord = nullptr;
    py->loadedAlone = false;
    if (record) {
        py->code = static_cast<CompiledCode *>(record)->code;
        py->loadedAlone = static_cast<CompiledCode *>(record)->alone;
        Py_INCREF(py->code);
        py->loaded = script;
        py->loadedRecord = record;
        py->loadedChange = change;
    } else {
        try {
            py->source = text;
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        py->haveSource = true;
    }
    return RC_SUCCESS;
}

// Whether every key of the engine's namespace is a plain str, so that
// putting a name there compares no key by a script's code.
bool PlainKeys(PythonEngine *py)
{
#if PY_VERSION_HEX < 0x030C0000
    const uint64_t version = reinterpret_cast<PyDictObject *>(py->globals)->ma_version_tag;
    if (version && version == py->plainKeysVersion)
        return true;
#endif
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(py->globals, &position, &key, &value))
        if (!PyUnicode_CheckExact(key))
            return false;
#if PY_VERSION_HEX < 0x030C0000
    py->plainKeysVersion = version;
#endif
    return true;
}

// Whether letting go of the last reference to an object runs no code: it
// and all it holds are values whose end runs nothing (numbers, texts, the
// containers of the language holding such, functions made by code that
// stays alone), with no weak reference that could call back.  Items are
// looked at whatever else holds them; past `budget` objects nothing is.
bool EndsQuietly(PythonEngine *py, PyObject *object, int depth, size_t *budget)
{
    if (!object)
        return true;
    if (depth > 64 || *budget == 0)
        return false;
    --*budget;
    PyTypeObject *type = Py_TYPE(object);
    if (object == Py_None || object == Py_Ellipsis || object == Py_NotImplemented || type == &PyBool_Type ||
        type == &PyLong_Type || type == &PyFloat_Type || type == &PyComplex_Type || type == &PyUnicode_Type ||
        type == &PyBytes_Type || type == &PyByteArray_Type || object == py->apartBuiltins)
        return true;
    if (type == &PyTuple_Type || type == &PyList_Type) {
        PyObject *const *items = PySequence_Fast_ITEMS(object);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); i++)
            if (!EndsQuietly(py, items[i], depth + 1, budget))
                return false;
        return true;
    }
    if (type == &PyDict_Type) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(object, &position, &key, &value))
            if (!EndsQuietly(py, key, depth + 1, budget) || !EndsQuietly(py, value, depth + 1, budget))
                return false;
        return true;
    }
    if (type == &PySet_Type || type == &PyFrozenSet_Type) {
        if (reinterpret_cast<PySetObject *>(object)->weakreflist)
            return false;
        PyObject *key = nullptr;
        Py_hash_t hash = 0;
        Py_ssize_t position = 0;
        while (_PySet_NextEntry(object, &position, &key, &hash))
            if (!EndsQuietly(py, key, depth + 1, budget))
                return false;
        return true;
    }
    if (type == &PySlice_Type) {
        auto *slice = reinterpret_cast<PySliceObject *>(object);
        return EndsQuietly(py, slice->start, depth + 1, budget) && EndsQuietly(py, slice->stop, depth + 1, budget) &&
               EndsQuietly(py, slice->step, depth + 1, budget);
    }
    if (type == &PyCell_Type)
        return EndsQuietly(py, PyCell_GET(object), depth + 1, budget);
    if (type == &PyFunction_Type) {
        auto *function = reinterpret_cast<PyFunctionObject *>(object);
        // its code is held by the code of the script that made it
        if (function->func_weakreflist || !function->func_code || Py_REFCNT(function->func_code) < 2)
            return false;
        for (PyObject *held : {function->func_globals, function->func_builtins, function->func_name,
                               function->func_qualname, function->func_defaults, function->func_kwdefaults,
                               function->func_closure, function->func_doc, function->func_dict,
                               function->func_module, function->func_annotations})
            if (!EndsQuietly(py, held, depth + 1, budget))
                return false;
        return true;
    }
    return false;
}

// Puts the names code run apart assigned in its namespace into the engine's
// namespace, as its assignments would have there.  False when that may
// have run code of another script's: a key that is not a plain str, or a
// value it replaced whose end may run code.  With the interpreter's error
// when a store failed.
bool Publish(PythonEngine *py, PyObject *space)
{
    PyObject *items = PyDict_Items(space);
    if (!items)
        return false;
    bool quiet = true, keysSeen = false, stored = true;
    for (Py_ssize_t i = 0; stored && i < PyList_GET_SIZE(items); i++) {
        PyObject *item = PyList_GET_ITEM(items, i);
        PyObject *key = PyTuple_GET_ITEM(item, 0);
        if (PyUnicode_CheckExact(key) && (PyUnicode_CompareWithASCIIString(key, "__builtins__") == 0 ||
                                          PyUnicode_CompareWithASCIIString(key, "__name__") == 0))
            continue;
        if (!keysSeen) {
            keysSeen = true;
            quiet = PlainKeys(py);
            if (!quiet)
                NoteForeignRun(py, false);
        }
        PyObject *old = quiet ? PyDict_GetItemWithError(py->globals, key) : nullptr;
        Py_XINCREF(old);
        stored = !PyErr_Occurred() && PyDict_SetItem(py->globals, key, PyTuple_GET_ITEM(item, 1)) == 0;
        if (old && Py_REFCNT(old) == 1) {
            size_t budget = 100000;
            if (quiet && !EndsQuietly(py, old, 0, &budget)) {
                quiet = false;
                NoteForeignRun(py, false);
            }
        }
        Py_XDECREF(old);
        stored = stored && !PyErr_Occurred();
    }
    Py_DECREF(items);
#if PY_VERSION_HEX < 0x030C0000
    // only plain names were put in
    if (quiet && stored)
        py->plainKeysVersion = reinterpret_cast<PyDictObject *>(py->globals)->ma_version_tag;
#endif
    return quiet && stored;
}

// Runs code that stays alone apart: in a namespace made anew, with builtins
// of its own, while the collector takes only what was made since the run
// began (pythoncollector.h).  Its names are then put in the engine's
// namespace.  The result of the code, or none with the error; alone:
// nothing but the code ran.
PyObject *RunApart(PythonEngine *py, CancelWatch &watch, bool *alone)
{
    *alone = false;
    if (!py->apartBuiltins)
        py->apartBuiltins = PythonRuntimeNewBuiltins();
    PyObject *space = py->apartBuiltins ? PyDict_New() : nullptr;
    // named as the engine's namespace, for the functions it makes
    PyObject *name = space ? PyModule_GetNameObject(py->module) : nullptr;
    const bool made = name && PyDict_SetItemString(space, "__builtins__", py->apartBuiltins) == 0 &&
                      PyDict_SetItemString(space, "__name__", name) == 0;
    Py_XDECREF(name);
    if (!made) {
        Py_XDECREF(space);
        return nullptr;
    }
    py->ownCode = &static_cast<const CompiledCode *>(py->loadedRecord)->own;
    py->otherCodeRan = false;
    PythonCollectorApart collector;
    const bool kept = PythonCollectorSetApart(&collector) != 0;
    PyObject *result = PyEval_EvalCode(py->code, space, space);
    // the names assigned before an error are assigned too
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    const bool quiet = Publish(py, space);
    if (PyErr_Occurred()) {
        // a store that failed is where the code would have failed
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        Py_CLEAR(result);
    } else {
        PyErr_Restore(type, value, traceback);
    }
    // what it made lives on in the engine's namespace; its functions refer
    // to the namespace they were made in, which holds nothing more
    PyDict_Clear(space);
    Py_DECREF(space);
    *alone = kept && quiet && !py->otherCodeRan && !watch.canceled(false);
    py->ownCode = nullptr;
    PythonCollectorBringBack(&collector);
    return result;
}

RC PythonRun(ScriptEngine *engine)
{
    PythonEngine *py = DataOf(engine);
    if (!py->code && !py->haveSource)
        return FAIL(RC_INVALID_CONTEXT);
    const bool apart = py->loadedAlone && py->code && py->loadedRecord;
    // What the mapper set for the run is the shared namespace's business.
    if (!apart) {
        RC rc = ScriptEngineGiveGlobals(engine);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    PythonEntry entry(engine);
    if (!entry.admitted())
        return Refused(engine);
    Py_CLEAR(py->result);
    engine->lastCount = 0;
    engine->memoryRefused = false;
    NoteForeignRun(py, apart);
    ThreadLeftAsFound leftAsFound;
    bool canceled = false;
    bool alone = false;
    PyObject *result = nullptr;
    {
        CancelWatch watch(py);
        if (apart)
            result = RunApart(py, watch, &alone);
        else
            result = py->code
                         ? PyEval_EvalCode(py->code, py->globals, py->globals)
                         : PyRun_StringFlags(py->source.c_str(), Py_file_input, py->globals, py->globals, nullptr);
        canceled = watch.canceled(!result);
    }
    // An exception of the script's top level is shown; the run still
    // succeeds, unless the script was stopped.
    const bool outOfMemory = !result && !canceled && StoppedForMemory(engine);
    if (!result && !outOfMemory)
        PythonRuntimePrintError();
    // A run that raised is not taken as alone: its error is shown through
    // the traceback module, which scripts can change.
    engine->ranAlone = alone && result && !canceled;
    Py_XDECREF(result);
    if (canceled)
        return FAIL(RC_CANCELED);
    if (outOfMemory)
        return FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

RC PythonCall(ScriptEngine *engine, const char *name, GROW_ARRAY *arguments)
{
    PythonEngine *py = DataOf(engine);
    uint32_t count = arguments ? arguments->count : 0;
    if (count > 8) {
        TRACE_ERROR("Too many arguments for Python method call: '%d'", static_cast<int>(count));
        return FAIL(RC_OUT_OF_RANGE);
    }
    PythonEntry entry(engine);
    if (!entry.admitted())
        return Refused(engine);
    NoteForeignRun(py, false);
    if (PyErr_Occurred())
        PythonRuntimePrintError();
    Py_CLEAR(py->result);
    engine->lastCount = 0;
    PyObject *values[8] = {};
    uint32_t made = 0;
    RC rc = RC_SUCCESS;
    for (uint32_t i = 0; i < count && rc == RC_SUCCESS; i++) {
        const SCRIPT_ARGUMENT &argument = GROW_ARRAY_ITEM(arguments, SCRIPT_ARGUMENT, i);
        PyObject *value = nullptr;
        switch (argument.type) {
        case SCRIPT_ARGUMENT_OBJECT:
            if (!argument.value.scriptClass) {
                TRACE_ERROR("No script class specified for parameter '%d'", static_cast<int>(i));
                rc = RC_CLASS_NOT_SET;
                break;
            }
            value = PythonBindingWrapHandle(argument.value.scriptClass->typeRecord, argument.object);
            if (!value)
                rc = RC_CREATE_PYTHON_OBJECT;
            break;
        case SCRIPT_ARGUMENT_FLOAT:
            value = PyFloat_FromDouble(argument.value.number);
            break;
        case SCRIPT_ARGUMENT_SIGNED:
            value = PyLong_FromLongLong(argument.value.signedNumber);
            break;
        case SCRIPT_ARGUMENT_UNSIGNED:
            value = PyLong_FromUnsignedLongLong(argument.value.unsignedNumber);
            break;
        case SCRIPT_ARGUMENT_STRING: {
            const char *text = nullptr;
            if (argument.value.string && (rc = StringQueryUTF8String(argument.value.string, &text)) == RC_SUCCESS)
                value = PyUnicode_FromString(text ? text : "");
            else if (rc == RC_SUCCESS)
                value = (Py_INCREF(Py_None), Py_None);
            if (rc == RC_SUCCESS && !value)
                rc = RC_CONVERT_STRING;
            break;
        }
        case SCRIPT_ARGUMENT_BOOLEAN:
            value = PyBool_FromLong(argument.value.boolean ? 1 : 0);
            break;
        case SCRIPT_ARGUMENT_FILE: {
            // A file-like ByteView over the view, holding it while it lives.
            void *type = nullptr;
            PythonBindingQueryType("ByteView", &type);
            value = PythonBindingWrapHandle(type, argument.value.view);
            break;
        }
        default:
            break;
        }
        if (!value) {
            if (rc == RC_SUCCESS)
                TRACE_ERROR("Error creating Python object for method call");
            if (PyErr_Occurred())
                PythonRuntimePrintError();
            break;
        }
        if (argument.type == SCRIPT_ARGUMENT_OBJECT || argument.type == SCRIPT_ARGUMENT_FILE)
            NoteHanded(py, value);
        values[made++] = value;
    }
    ThreadLeftAsFound leftAsFound;
    PyObject *result = nullptr;
    engine->memoryRefused = false;
    if (rc == RC_SUCCESS) {
        PyObject *function = PyObject_GetAttrString(py->module, name);
        if (function) {
            CancelWatch watch(py);
            result = PyObject_Vectorcall(function, values, made, nullptr);
            if (watch.canceled(!result))
                rc = RC_CANCELED;
            Py_DECREF(function);
        }
    }
    for (uint32_t i = 0; i < made; i++)
        Py_DECREF(values[i]);
    if (rc != RC_SUCCESS) {
        Py_XDECREF(result);
        PyErr_Clear();
        return FAIL(rc);
    }
    if (!result) {
        if (StoppedForMemory(engine))
            return FAIL(RC_OUT_OF_MEMORY);
        ReportPythonError(engine, "Error calling Python method", name);
        return FAIL(RC_CALL_PYTHON_METHOD);
    }
    py->result = result;
    if (PyTuple_Check(result))
        engine->lastCount = static_cast<uint32_t>(PyTuple_GET_SIZE(result));
    else if (PyList_Check(result))
        engine->lastCount = static_cast<uint32_t>(PyList_GET_SIZE(result));
    else
        engine->lastCount = 1;
    return RC_SUCCESS;
}

RC PythonReturnValues(ScriptEngine *engine)
{
    PythonEngine *py = DataOf(engine);
    if (!py->result) {
        engine->lastCount = 0;
        return RC_SUCCESS;
    }
    PythonEntry entry(engine);
    if (!entry.admitted())
        return Refused(engine);
    uint32_t made = 0;
    RC rc = RC_SUCCESS;
    if (PyTuple_Check(py->result)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(py->result) && rc == RC_SUCCESS; i++) {
            bool one = false;
            rc = AppendValue(engine, PyTuple_GET_ITEM(py->result, i), made, &one);
            made += one ? 1 : 0;
        }
    } else if (PyList_Check(py->result) || PyIter_Check(py->result) || PyRange_Check(py->result)) {
        TRACE_ERROR("Non-implemented Python script return type");
    } else {
        bool one = false;
        rc = AppendValue(engine, py->result, 0, &one);
        made = one ? 1 : 0;
    }
    engine->lastCount = made;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC PythonFunctionExists(ScriptEngine *engine, const char *name, bool *exists)
{
    PythonEngine *py = DataOf(engine);
    PythonEntry entry(engine);
    if (!entry.admitted())
        return Refused(engine);
    PyObject *key = PyUnicode_FromString(name);
    int contains = key ? PyDict_Contains(py->globals, key) : -1;
    Py_XDECREF(key);
    if (contains < 0)
        ReportPythonError(engine, "Error checking if method exists in Python interpreter:", name);
    *exists = contains == 1;
    return RC_SUCCESS;
}

RC PythonDeleteMethod(ScriptEngine *engine, const char *name)
{
    PythonEngine *py = DataOf(engine);
    PythonEntry entry(engine);
    if (!entry.admitted())
        return Refused(engine);
    if (PyDict_DelItemString(py->globals, name) != 0)
        ReportPythonError(engine, "Error deleting method in Python interpreter:", name);
    return RC_SUCCESS;
}

RC PythonSetGlobalLongLong(ScriptEngine *engine, const char *name, int64_t value)
{
    PythonEngine *py = DataOf(engine);
    PythonEntry entry(engine);
    if (!entry.admitted())
        return Refused(engine);
    PyObject *number = PyLong_FromLongLong(value);
    if (!number || PyDict_SetItemString(py->globals, name, number) != 0)
        ReportPythonError(engine, "Error setting global long long value in Python interpreter:", name);
    Py_XDECREF(number);
    return RC_SUCCESS;
}

RC PythonSetObject(ScriptEngine *engine, const char *name, void *handle, void *typeRecord)
{
    // Call arguments are converted by the call itself.
    if (!name)
        return RC_SUCCESS;
    PythonEngine *py = DataOf(engine);
    PythonEntry entry(engine);
    if (!entry.admitted())
        return Refused(engine);
    // A global set again to the object it holds keeps that object.
    PyObject *current = PyDict_GetItemString(py->globals, name);
    if (current && PythonBindingIsObject(current, typeRecord, handle))
        return RC_SUCCESS;
    PyObject *object = PythonBindingWrapHandle(typeRecord, handle);
    if (!object) {
        PythonRuntimePrintError();
        TRACE_ERROR("Error creating Python object for '%s'", name);
        return FAIL(RC_CREATE_PYTHON_OBJECT);
    }
    NoteHanded(py, object);
    int failed = PyDict_SetItemString(py->globals, name, object);
    Py_DECREF(object);
    if (failed) {
        PythonRuntimePrintError();
        TRACE_ERROR("Error setting object variable in Python interpreter");
        return FAIL(RC_SET_PYTHON_VARIABLE);
    }
    return RC_SUCCESS;
}

} // namespace

uint64_t PythonForeignRuns(void) { return ForeignRuns.load(std::memory_order_seq_cst); }

void PythonEngineRunsProgram(ScriptEngine *engine)
{
    if (engine && engine->languageData && engine->ops == &PythonLanguageOps)
        DataOf(engine)->program = true;
}

const SCRIPT_LANGUAGE_OPS PythonLanguageOps = {
    "Python",
    "PYT",
    PythonOpen,
    PythonClose,
    PythonLoad,
    PythonRun,
    PythonCall,
    PythonReturnValues,
    PythonFunctionExists,
    PythonDeleteMethod,
    PythonSetGlobalLongLong,
    PythonSetObject,
    PythonBindingQueryType,
    nullptr,
    PythonThreadsOf,
    true,
};
