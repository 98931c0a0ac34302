// The threads Python scripts start, each with the engine it belongs to.
#include "pythonthreads.h"

#include "pythonruntime.h"
#include "scriptengineimpl.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {

// A thread that has not ended this long after its engine closed is let go of.
constexpr int64_t kEndWithinMs = 2000;
constexpr int64_t kInterruptEveryMs = 100;
const char kThreadName[] = "script thread";

struct ScriptThread {
    ScriptEngine *owner = nullptr; // none once let go of
    std::string script;
    PyThreadState *state = nullptr; // while it runs: it leaves with the interpreter lock held
    unsigned long ident = 0;
    pid_t tid = 0;
    bool ended = false;
};
using Record = std::shared_ptr<ScriptThread>;

// A leaf lock: nothing is taken while it is held.
std::mutex Lock;
std::vector<Record> Threads; // started and not ended, those let go of among them
std::atomic<int> Count{0};
std::vector<ScriptEngine *> Closing; // engines whose threads are being ended
thread_local Record Own;             // the calling thread's, when a script started it

PyObject *OriginalStart = nullptr; // _thread.start_new_thread
PyObject *StackSize = nullptr;     // _thread.stack_size
PyObject *Threading = nullptr;     // the module threading

// Lock held.
bool IsClosing(ScriptEngine *engine) { return std::find(Closing.begin(), Closing.end(), engine) != Closing.end(); }

// Lock held: whether a thread of the engine's is to stop.
bool StopFor(ScriptEngine *engine)
{
    return !engine || IsClosing(engine) || engine->stopped || ScriptEngineStopWanted(engine);
}

// Raises at every event of the thread, but lets threading's own code at the
// thread's end keep its books (a thread it still lists would count as alive)
// and the import system give back its locks.
int StopTrace(PyObject *, PyFrameObject *frame, int, PyObject *)
{
    if (PythonRuntimeSpareImportStep(frame))
        return 0;
    if (frame && Threading) {
        PyObject *globals = PyFrame_GetGlobals(frame);
        Py_XDECREF(globals);
        if (globals == PyModule_GetDict(Threading))
            return 0;
    }
    PyErr_SetString(PyExc_SystemExit, "the script's run is over");
    return -1;
}

// A thread interrupted inside threading's own code may be left in its list
// of threads: taken out once it has ended (only a stand-in threading made
// for a thread it did not start, with dummiesOnly).
void ForgetInThreading(unsigned long ident, bool dummiesOnly)
{
    PyObject *active = Threading ? PyObject_GetAttrString(Threading, "_active") : nullptr;
    PyObject *dummy = active && dummiesOnly ? PyObject_GetAttrString(Threading, "_DummyThread") : nullptr;
    PyObject *key = active ? PyLong_FromUnsignedLong(ident) : nullptr;
    PyObject *known = key && PyDict_Check(active) ? PyDict_GetItemWithError(active, key) : nullptr;
    if (known && (!dummiesOnly || (dummy && PyObject_IsInstance(known, dummy) == 1)))
        PyDict_DelItem(active, key);
    PyErr_Clear();
    Py_XDECREF(key);
    Py_XDECREF(dummy);
    Py_XDECREF(active);
}

// Whether the function is threading's start of a thread (Thread._bootstrap),
// which runs the script's code only through calls the stop trace sees: none
// while the script has threading put trace or profile functions on its
// threads, since they would take the trace's place.
bool ThreadingsOwnStart(PyObject *function)
{
    if (!Threading || !PyMethod_Check(function))
        return false;
    PyObject *code = PyMethod_GET_FUNCTION(function);
    if (!PyFunction_Check(code) || PyFunction_GET_GLOBALS(code) != PyModule_GetDict(Threading))
        return false;
    bool hooked = true;
    PyObject *trace = PyObject_GetAttrString(Threading, "_trace_hook");
    PyObject *profile = trace ? PyObject_GetAttrString(Threading, "_profile_hook") : nullptr;
    if (profile)
        hooked = trace != Py_None || profile != Py_None;
    Py_XDECREF(profile);
    Py_XDECREF(trace);
    PyErr_Clear();
    return !hooked;
}

// Runs the thread's function, known as the engine's while it runs.  Its
// arguments: (function, args, kwargs or None, the record's capsule).
PyObject *Bootstrap(PyObject *self, PyObject *)
{
    PyObject *function = PyTuple_GET_ITEM(self, 0);
    PyObject *arguments = PyTuple_GET_ITEM(self, 1);
    PyObject *keywords = PyTuple_GET_ITEM(self, 2);
    Record record = *static_cast<Record *>(PyCapsule_GetPointer(PyTuple_GET_ITEM(self, 3), nullptr));
    // Named so, a thread a script started shows as one (top -H, /proc).
    prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
    bool go = false;
    {
        std::lock_guard<std::mutex> hold(Lock);
        record->state = PyThreadState_Get();
        record->ident = PyThread_get_thread_ident();
        record->tid = static_cast<pid_t>(syscall(SYS_gettid));
        go = !StopFor(record->owner);
    }
    Own = record;
    PyObject *result = nullptr;
    if (go) {
        result = PyObject_Call(function, arguments, keywords == Py_None ? nullptr : keywords);
    } else if (ThreadingsOwnStart(function)) {
        // threading's own start and end still run, so that the script waiting
        // for the thread to begin goes on and threading lists it as ended; the
        // trace raises at the first step of the script's code.
        PythonRuntimeArmTrace(record->state, StopTrace, nullptr, false);
        result = PyObject_Call(function, arguments, keywords == Py_None ? nullptr : keywords);
    } else {
        PyErr_SetString(PyExc_SystemExit, "the script's run is over");
    }
    // An interrupt that came too late goes with the thread.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PythonRuntimeDropInterrupt(record->state);
    PyEval_SetTrace(nullptr, nullptr);
    // The import lock goes with the thread, also one its script took itself
    // and kept: held by a thread that is gone, every later import would
    // wait for it for good.
    while (_PyImport_ReleaseLock() == 1) {
    }
    ForgetInThreading(record->ident, false);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    {
        std::lock_guard<std::mutex> hold(Lock);
        record->state = nullptr;
        record->ended = true;
        Threads.erase(std::remove(Threads.begin(), Threads.end(), record), Threads.end());
    }
    Count.fetch_sub(1, std::memory_order_release);
    Own.reset();
    return result;
}

PyMethodDef BootstrapDef = {"script_thread", Bootstrap, METH_NOARGS, "Runs a thread a script started"};

void ReleaseRecord(PyObject *capsule) { delete static_cast<Record *>(PyCapsule_GetPointer(capsule, nullptr)); }

// _thread.start_new_thread(function, args[, kwargs]) for scripts.
PyObject *StartNewThread(PyObject *, PyObject *args)
{
    PyObject *function = nullptr, *arguments = nullptr, *keywords = nullptr;
    if (!PyArg_UnpackTuple(args, "start_new_thread", 2, 3, &function, &arguments, &keywords))
        return nullptr;
    ScriptEngine *owner = PythonRuntimeCurrentEngine();
    std::string script;
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (Own)
            owner = Own->owner;
        if ((Own || owner) && StopFor(owner)) {
            PyErr_SetString(PyExc_RuntimeError, "the script's run is over: it starts no thread");
            return nullptr;
        }
        if (Own)
            script = Own->script;
    }
    // The program's own threads are as Python starts them.
    if (!owner)
        return PyObject_Call(OriginalStart, args, nullptr);
    if (!Own)
        script = ScriptEngineScriptName(owner);
    auto *held = new (std::nothrow) Record(std::make_shared<ScriptThread>());
    if (!held)
        return PyErr_NoMemory();
    (*held)->owner = owner;
    (*held)->script = script;
    Record record = *held;
    PyObject *capsule = PyCapsule_New(held, nullptr, ReleaseRecord);
    if (!capsule) {
        delete held;
        return nullptr;
    }
    PyObject *self = PyTuple_Pack(4, function, arguments, keywords ? keywords : Py_None, capsule);
    Py_DECREF(capsule);
    PyObject *bootstrap = self ? PyCFunction_New(&BootstrapDef, self) : nullptr;
    Py_XDECREF(self);
    PyObject *noArguments = bootstrap ? PyTuple_New(0) : nullptr;
    if (!noArguments) {
        Py_XDECREF(bootstrap);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(Lock);
        try {
            Threads.push_back(record);
        } catch (const std::bad_alloc &) {
            Py_DECREF(noArguments);
            Py_DECREF(bootstrap);
            return PyErr_NoMemory();
        }
    }
    Count.fetch_add(1, std::memory_order_acq_rel);
    // The stack of the program's script threads, whatever the script set.
    PyObject *before = PyObject_CallFunction(StackSize, "n", static_cast<Py_ssize_t>(SCRIPT_THREAD_STACK_BYTES));
    PyObject *started = before ? PyObject_CallFunctionObjArgs(OriginalStart, bootstrap, noArguments, nullptr) : nullptr;
    if (before) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *restored = PyObject_CallFunctionObjArgs(StackSize, before, nullptr);
        Py_XDECREF(restored);
        Py_DECREF(before);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    Py_DECREF(noArguments);
    Py_DECREF(bootstrap);
    if (!started) {
        {
            std::lock_guard<std::mutex> hold(Lock);
            Threads.erase(std::remove(Threads.begin(), Threads.end(), record), Threads.end());
        }
        Count.fetch_sub(1, std::memory_order_release);
    }
    return started;
}

PyMethodDef StartNewThreadDef = {"start_new_thread", StartNewThread, METH_VARARGS,
                                 "Starts a thread that belongs to the script's run"};

// Lets go of threads that do not end (the interpreter lock held): whatever
// stop was sent to them goes, since an asynchronous exception waiting for a
// thread that never takes it keeps the interpreter's signal for it set, and
// every other thread's evaluation would stop at each step to look for one
// of its own (a traced one would never get on).  The calling thread takes
// one of its own in their place, which clears the signal.  threading no
// longer lists them, so that later scripts see the threads a fresh program
// has.  Their trace stays: should their call ever return, they raise at
// once and end without running the script's code.
void LetGo(const std::vector<Record> &left)
{
    bool dropped = false;
    for (const Record &record : left) {
        if (!record->state)
            continue;
        if (record->state->async_exc) {
            Py_CLEAR(record->state->async_exc);
            dropped = true;
        }
        ForgetInThreading(record->ident, false);
    }
    if (dropped && PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), PyExc_SystemExit) == 1)
        PythonRuntimeDropInterrupt(PyThreadState_Get());
    PyErr_Clear();
}

// Whether the system still has the thread of this process.
bool ThreadExists(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tid));
    struct stat info;
    return stat(path, &info) == 0;
}

} // namespace

bool PythonThreadsInstall(void)
{
    PyObject *thread = PyImport_ImportModule("_thread");
    if (!thread)
        return false;
    OriginalStart = PyObject_GetAttrString(thread, "start_new_thread");
    StackSize = PyObject_GetAttrString(thread, "stack_size");
    PyObject *start = OriginalStart && StackSize ? PyCFunction_New(&StartNewThreadDef, nullptr) : nullptr;
    bool ok = start && PyObject_SetAttrString(thread, "start_new_thread", start) == 0 &&
              PyObject_SetAttrString(thread, "start_new", start) == 0;
    // threading keeps its own copy, taken when it was imported.
    Threading = ok ? PyImport_ImportModule("threading") : nullptr;
    ok = Threading && PyObject_SetAttrString(Threading, "_start_new_thread", start) == 0;
    Py_XDECREF(start);
    Py_DECREF(thread);
    return ok;
}

bool PythonThreadsAny(void) { return Count.load(std::memory_order_acquire) > 0; }

bool PythonThreadsHeldByAbandoned(std::string *script)
{
    if (!PythonThreadsAny())
        return false;
    PyThreadState *holder = _PyThreadState_UncheckedGet();
    if (!holder)
        return false;
    std::lock_guard<std::mutex> hold(Lock);
    for (const Record &record : Threads)
        if (record->state == holder && !record->owner) {
            if (script)
                *script = record->script;
            return true;
        }
    return false;
}

bool PythonThreadsCallerRefused(void)
{
    if (!Own)
        return false;
    std::lock_guard<std::mutex> hold(Lock);
    return StopFor(Own->owner);
}

ScriptEngine *PythonThreadsCallerOwner(void)
{
    if (!Own)
        return nullptr;
    std::lock_guard<std::mutex> hold(Lock);
    return Own->owner;
}

void PythonThreadsInterrupt(ScriptEngine *engine)
{
    if (!PythonThreadsAny())
        return;
    std::vector<Record> records;
    {
        std::lock_guard<std::mutex> hold(Lock);
        for (const Record &record : Threads)
            if (record->owner == engine && record->state)
                records.push_back(record);
    }
    // The lock held: a thread leaves the list (and its state goes) only
    // with the lock.
    for (const Record &record : records) {
        if (!record->state)
            continue;
        PythonRuntimeArmTrace(record->state, StopTrace, nullptr, true);
        if (!PythonRuntimeInImportSystem(record->state))
            PyThreadState_SetAsyncExc(record->ident, PyExc_SystemExit);
    }
}

void PythonThreadsForgetCaller(void) { ForgetInThreading(PyThread_get_thread_ident(), true); }

void PythonThreadsOf(ScriptEngine *engine, std::vector<pid_t> *threads)
{
    if (!PythonThreadsAny())
        return;
    std::lock_guard<std::mutex> hold(Lock);
    for (const Record &record : Threads)
        if (record->owner == engine && record->tid)
            threads->push_back(record->tid);
}

void PythonThreadsEnd(ScriptEngine *engine)
{
    std::vector<Record> mine;
    {
        std::lock_guard<std::mutex> hold(Lock);
        for (const Record &record : Threads)
            if (record->owner == engine)
                mine.push_back(record);
        if (mine.empty())
            return;
        Closing.push_back(engine);
    }
    // Waiting for them, the caller must not keep the lock they need.
    PyThreadState *saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    const int64_t deadline = ScriptEngineClockMs() + kEndWithinMs;
    int64_t interruptedAt = 0;
    std::vector<Record> left;
    for (;;) {
        left.clear();
        {
            std::lock_guard<std::mutex> hold(Lock);
            for (const Record &record : mine)
                if (!record->ended || (record->tid && ThreadExists(record->tid)))
                    left.push_back(record);
        }
        const int64_t now = ScriptEngineClockMs();
        if (left.empty() || now >= deadline)
            break;
        if (now - interruptedAt >= kInterruptEveryMs) {
            interruptedAt = now;
            PythonEntry entry(nullptr, now + kInterruptEveryMs, now + kInterruptEveryMs);
            if (entry.admitted())
                PythonThreadsInterrupt(engine);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!left.empty()) {
        const int64_t now = ScriptEngineClockMs();
        PythonEntry entry(nullptr, now + kEndWithinMs, now + kEndWithinMs);
        if (entry.admitted()) {
            std::lock_guard<std::mutex> hold(Lock);
            LetGo(left);
        }
    }
    {
        std::lock_guard<std::mutex> hold(Lock);
        for (const Record &record : left)
            record->owner = nullptr;
        Closing.erase(std::remove(Closing.begin(), Closing.end(), engine), Closing.end());
    }
    if (saved)
        PyEval_RestoreThread(saved);
    for (const Record &record : left) {
        if (record->ended)
            continue;
        const std::string name = record->script.empty() ? std::string("the script") : "script '" + record->script + "'";
        ScriptEngineReportError(engine,
                                "A thread that %s started does not end (it is stuck inside one call of C code): it is "
                                "left running, and every call it makes into the program is refused",
                                name.c_str());
        TRACE_ERROR("A thread that %s started does not end", name.c_str());
    }
}
