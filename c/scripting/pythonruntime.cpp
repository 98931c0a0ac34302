// The process's one Python interpreter and the way threads enter it.
#include "pythonruntime.h"

#include "pythonbinding.h"
#include "pythonreach.h"
#include "pythonthreads.h"
#include "pythonwaits.h"
#include "scriptengineimpl.h"

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

std::once_flag StartOnce;
bool Running = false;
std::string Home;
PyObject *Ostrix = nullptr;
// The interpreter's builtins as they were when it started, before any script.
PyObject *StartBuiltins = nullptr;
// The names of the import system's own modules (importlib's bootstrap, in
// the interpreter from its start), which its frames run with.
PyObject *ImportSystemNames[2] = {nullptr, nullptr};
// The steps in a row a stopped thread is let run in the import system's
// code: far more than giving back what it holds takes, but a script that
// makes that code loop (an endless sys.meta_path) still stops.
constexpr int kImportSystemSteps = 100000;
thread_local int ImportSystemStepsInRow = 0;
// Whether the thread's last event was in the import system's code.
thread_local bool InImportSystem = false;

// Admits one thread's engines at a time; the same thread again (a script's
// call into the core may run another engine).  Taken before the interpreter
// lock, given back after it.
std::recursive_timed_mutex &ModuleMutex()
{
    static std::recursive_timed_mutex mutex;
    return mutex;
}

// The thread that holds the module mutex (0: none), and the thread of a
// stopped script that does not end (published by the watcher) with its
// script's name.
std::atomic<pid_t> MutexOwner{0};
std::atomic<pid_t> StuckThread{0};
std::mutex StuckLock;
std::string StuckScript;

pid_t ThisThread()
{
    static thread_local const pid_t id = static_cast<pid_t>(syscall(SYS_gettid));
    return id;
}

// Why the thread's last entry was refused.
thread_local std::string RefusalText;
thread_local RC RefusalCode = RC_SUCCESS;

// How often a waiting entry looks whether it is to give up.
constexpr auto kAdmissionStep = std::chrono::milliseconds(20);

// A thread of the program's whose one task is to take the interpreter lock
// when asked and give it back at once: the threads that wait for the lock
// learn through it, without waiting themselves, whether the lock can be had
// (a thread that runs Python code gives it up when asked; one stuck in C code
// never does, and the prober then waits for it alone).
struct Prober {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    uint64_t requested = 0;
    uint64_t completed = 0;
    PyThreadState *state = nullptr;
};

Prober &TheProber()
{
    // Never destroyed: the prober may still wait for the lock as the process ends.
    static Prober *prober = new Prober;
    return *prober;
}

[[noreturn]] void Probe()
{
    Prober &prober = TheProber();
    PythonRuntimeAdoptThreadState(prober.state);
    std::unique_lock<std::mutex> hold(prober.lock);
    for (;;) {
        prober.wake.wait(hold, [&prober] { return prober.requested > prober.completed; });
        const uint64_t target = prober.requested;
        hold.unlock();
        PyEval_RestoreThread(prober.state);
        PyEval_SaveThread();
        hold.lock();
        prober.completed = target;
        prober.done.notify_all();
    }
}

// Whether the lock could be had after the call, learnt through the prober;
// false as soon as giveUp says so.
template <typename GiveUp> bool LockObtainable(GiveUp giveUp)
{
    Prober &prober = TheProber();
    std::unique_lock<std::mutex> hold(prober.lock);
    if (!prober.state)
        return true;
    const uint64_t mine = ++prober.requested;
    prober.wake.notify_one();
    while (prober.completed < mine) {
        prober.done.wait_for(hold, kAdmissionStep);
        if (prober.completed >= mine)
            break;
        hold.unlock();
        const bool stop = giveUp();
        hold.lock();
        if (stop)
            return false;
    }
    return true;
}

bool StartProber()
{
    Prober &prober = TheProber();
    prober.state = PyThreadState_New(PyInterpreterState_Get());
    if (!prober.state)
        return false;
    try {
        std::thread(Probe).detach();
    } catch (const std::system_error &) {
        PyThreadState_Clear(prober.state);
        PyThreadState_Delete(prober.state);
        prober.state = nullptr;
        return false;
    }
    return true;
}

bool PastLimit(int64_t waitUntilMs) { return waitUntilMs && ScriptEngineClockMs() >= waitUntilMs; }

// Whether a waiting outermost entry gives up, and why.
bool GiveUpWaiting(ScriptEngine *engine, int64_t waitUntilMs, bool forMutex, bool onStop)
{
    const pid_t stuck = StuckThread.load(std::memory_order_acquire);
    std::string held;
    if (forMutex && stuck && MutexOwner.load(std::memory_order_acquire) == stuck) {
        std::lock_guard<std::mutex> hold(StuckLock);
        RefusalText = "Python scripts cannot run now: script '" + StuckScript +
                      "' keeps the Python interpreter and does not end (it is stuck inside one call of C code); "
                      "they run again once it has ended, or after Trellan is restarted";
        RefusalCode = RC_INVALID_CONTEXT;
        return true;
    }
    if (!forMutex && PythonThreadsHeldByAbandoned(&held)) {
        RefusalText = "Python scripts cannot run now: a thread that script '" + held +
                      "' started keeps the Python interpreter and could not be ended (it is stuck inside one call "
                      "of C code); they run again once it has ended, or after Trellan is restarted";
        RefusalCode = RC_INVALID_CONTEXT;
        return true;
    }
    if (onStop && engine && (ScriptEngineStopWanted(engine) || ScriptEngineStopDue(engine))) {
        RefusalText.clear();
        RefusalCode = RC_CANCELED;
        return true;
    }
    if (PastLimit(waitUntilMs)) {
        RefusalText.clear();
        RefusalCode = RC_INVALID_CONTEXT;
        return true;
    }
    return false;
}

// The module mutex, and the assurance that the interpreter lock can be had:
// for an outermost entry, which may have to wait for other threads.
bool Admit(ScriptEngine *engine, int64_t lockWaitUntilMs, int64_t mutexWaitUntilMs, bool onStop)
{
    while (!ModuleMutex().try_lock_for(kAdmissionStep))
        if (GiveUpWaiting(engine, mutexWaitUntilMs, true, onStop))
            return false;
    // Only a thread a script started can keep the lock outside the module
    // mutex: without one the lock is the mutex holder's to take.
    if (PythonThreadsAny() && !LockObtainable([engine, lockWaitUntilMs, onStop] {
            return GiveUpWaiting(engine, lockWaitUntilMs, false, onStop);
        })) {
        ModuleMutex().unlock();
        return false;
    }
    return true;
}

// The engine the thread is inside, the innermost when they nest (plain
// values: the allocators read them also while the thread's other records
// are destroyed).
thread_local ScriptEngine *Innermost = nullptr;
thread_local int Depth = 0;

// A thread that enters for the first time gets a thread state that stays
// until the thread ends, so that an entry costs no new thread state (the
// mapping thread enters several times per element).
struct ThreadAnchor {
    PyThreadState *state = nullptr;
    ~ThreadAnchor()
    {
        if (!state)
            return;
        // A thread that ends while the interpreter is kept for good keeps its
        // thread state: nothing may wait for that.
        if (!ModuleMutex().try_lock_for(std::chrono::milliseconds(200)))
            return;
        if (PythonThreadsAny() && !LockObtainable([] { return true; })) {
            ModuleMutex().unlock();
            return;
        }
        PyEval_RestoreThread(state);
        PyGILState_Release(PyGILState_UNLOCKED);
        ModuleMutex().unlock();
    }
};
thread_local ThreadAnchor Anchor;

// References let go of while another thread was inside the interpreter
// (PythonRuntimeRelease), dropped at the next outermost entry.
std::mutex HandedOverLock;
std::vector<PyObject *> HandedOver;
std::atomic<bool> AnyHandedOver{false};

// The interpreter lock is held, and no engine is charged.
void ReleaseHandedOver()
{
    if (!AnyHandedOver.load(std::memory_order_acquire))
        return;
    std::vector<PyObject *> objects;
    {
        std::lock_guard<std::mutex> hold(HandedOverLock);
        objects.swap(HandedOver);
        AnyHandedOver.store(false, std::memory_order_relaxed);
    }
    for (PyObject *object : objects)
        Py_DECREF(object);
}

// ---- allocations counted --------------------------------------------------

// What the interpreter takes from the system: blocks of its raw allocator
// (every object above 512 bytes) and the arenas in which it keeps the small
// ones.  Counted twice: the bytes asked since the count was last reset (one
// line of a script can allocate megabytes, and a cancel question every so
// many trace events would come late), and per engine what its scripts hold
// (taken while it is entered, less what is given back meanwhile), against the
// engine's memory budget.  The raw allocator also serves threads without the
// interpreter lock: those are inside no engine, and the first count is atomic.
std::atomic<size_t> Allocated{0};
PyMemAllocatorEx PreviousRaw;
PyObjectArenaAllocator PreviousArenas;
PyMemAllocatorEx PreviousObjects;

// The engine whose script runs watched for a stop on this thread (see
// PythonRuntimeWatchStops), and the objects made since the clock was last
// looked at.
thread_local ScriptEngine *Watched = nullptr;
thread_local unsigned ObjectsSinceLook = 0;
constexpr unsigned kObjectsPerLook = 256;

ScriptEngine *Charged() { return Innermost; }

bool Grant(ScriptEngine *engine, size_t size) { return !engine || ScriptMemoryGrant(engine, size); }

void Took(ScriptEngine *engine, size_t size)
{
    Allocated.fetch_add(size, std::memory_order_relaxed);
    if (engine)
        engine->memoryHeld += static_cast<int64_t>(size);
}

void GaveBack(ScriptEngine *engine, size_t size)
{
    if (engine)
        engine->memoryHeld -= static_cast<int64_t>(size);
}

// Asks the budget of the engine the thread is inside, then the allocator;
// counts what it gave (measured as the allocator knows it).
template <typename Allocate, typename Measure> void *Counted(size_t asked, Allocate allocate, Measure measure)
{
    ScriptEngine *engine = Charged();
    if (!Grant(engine, asked))
        return nullptr;
    void *block = allocate();
    if (block)
        Took(engine, measure(block));
    return block;
}

void *CountedMalloc(void *, size_t size)
{
    return Counted(
        size, [size] { return PreviousRaw.malloc(PreviousRaw.ctx, size); }, malloc_usable_size);
}

void *CountedCalloc(void *, size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size)
        return nullptr;
    return Counted(
        count * size, [count, size] { return PreviousRaw.calloc(PreviousRaw.ctx, count, size); }, malloc_usable_size);
}

void *CountedRealloc(void *, void *block, size_t size)
{
    ScriptEngine *engine = Charged();
    const size_t old = block ? malloc_usable_size(block) : 0;
    if (size > old && !Grant(engine, size - old))
        return nullptr;
    void *moved = PreviousRaw.realloc(PreviousRaw.ctx, block, size);
    if (moved) {
        GaveBack(engine, old);
        Took(engine, malloc_usable_size(moved));
    }
    return moved;
}

void CountedFree(void *, void *block)
{
    if (block)
        GaveBack(Charged(), malloc_usable_size(block));
    PreviousRaw.free(PreviousRaw.ctx, block);
}

void *CountedArena(void *, size_t size)
{
    return Counted(
        size, [size] { return PreviousArenas.alloc(PreviousArenas.ctx, size); }, [size](void *) { return size; });
}

void CountedArenaFree(void *, void *arena, size_t size)
{
    GaveBack(Charged(), size);
    PreviousArenas.free(PreviousArenas.ctx, arena, size);
}

// ---- objects refused to a stopped script ------------------------------------

// A loop inside the interpreter's own C code (sum over a range) runs no event
// that the trace function sees, but most make an object after the other: the
// objects look at the clock every so many, and once the script is to stop
// every so many is refused (not in the import system's code, which would
// keep its locks).  The loop ends with a MemoryError, and the trace function
// then ends the script, whose other objects are made as usual.
// What another engine does inside the script's call into the program (the
// scripts of a mapping, and their messages) is its own.
bool Stopping()
{
    ScriptEngine *engine = Watched;
    if (!engine || engine != Innermost || ++ObjectsSinceLook < kObjectsPerLook)
        return false;
    ObjectsSinceLook = 0;
    return !InImportSystem && ScriptEngineStopDue(engine);
}

void *StoppableMalloc(void *, size_t size)
{
    return Stopping() ? nullptr : PreviousObjects.malloc(PreviousObjects.ctx, size);
}

void *StoppableCalloc(void *, size_t count, size_t size)
{
    return Stopping() ? nullptr : PreviousObjects.calloc(PreviousObjects.ctx, count, size);
}

void *StoppableRealloc(void *, void *block, size_t size)
{
    return Stopping() ? nullptr : PreviousObjects.realloc(PreviousObjects.ctx, block, size);
}

void StoppableFree(void *, void *block) { PreviousObjects.free(PreviousObjects.ctx, block); }

// The counting and stopping allocators hand every call to the interpreter's
// own, so they can come in after the start (a block taken before is given
// back through them: its size is the block's own).
void CountAllocations()
{
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &PreviousRaw);
    PyObject_GetArenaAllocator(&PreviousArenas);
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &PreviousObjects);
    PyMemAllocatorEx raw = {nullptr, CountedMalloc, CountedCalloc, CountedRealloc, CountedFree};
    PyObjectArenaAllocator arenas = {nullptr, CountedArena, CountedArenaFree};
    PyMemAllocatorEx objects = {nullptr, StoppableMalloc, StoppableCalloc, StoppableRealloc, StoppableFree};
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &raw);
    PyObject_SetArenaAllocator(&arenas);
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &objects);
}

// ---- the output functions -------------------------------------------------

// Appends the text to the channel of the engine the thread runs; a text
// ending in a line feed is delivered as one message.
PyObject *Write(PyObject *args, int channel, const char *function)
{
    PyObject *text = nullptr;
    if (!PyArg_ParseTuple(args, function, &text))
        return nullptr;
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8)
        return nullptr;
    // A thread a script started writes as that script does.
    ScriptEngine *engine = PythonRuntimeCurrentEngine();
    if (!engine)
        engine = PythonThreadsCallerOwner();
    if (!engine) {
        TRACE_ERROR("No Python script engine set (message '%s')", utf8);
        Py_RETURN_NONE;
    }
    if (size == 0)
        Py_RETURN_NONE;
    RC rc = ScriptOutputChannelAppend(engine, channel, utf8, static_cast<size_t>(size));
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    else if (utf8[size - 1] == '\n' && (rc = ScriptOutputChannelFlush(engine, channel)) != RC_SUCCESS)
        REPORT_RC(rc);
    Py_RETURN_NONE;
}

PyObject *WriteStdout(PyObject *, PyObject *args) { return Write(args, SCRIPT_CHANNEL_STDOUT, "U:write"); }
PyObject *WriteStderr(PyObject *, PyObject *args) { return Write(args, SCRIPT_CHANNEL_STDERR, "U:write"); }
// Output goes out line by line as it is written: nothing waits for a flush.
PyObject *Flush(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyMethodDef StdoutMethods[] = {
    {"write", WriteStdout, METH_VARARGS, "Write to stdout."},
    {"flush", Flush, METH_NOARGS, "Output is written as it comes."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef StderrMethods[] = {
    {"write", WriteStderr, METH_VARARGS, "Write to stderr."},
    {"flush", Flush, METH_NOARGS, "Output is written as it comes."},
    {nullptr, nullptr, 0, nullptr},
};
PyModuleDef StdoutModule = {
    PyModuleDef_HEAD_INIT, "StdoutModule", nullptr, -1, StdoutMethods, nullptr, nullptr, nullptr, nullptr};
PyModuleDef StderrModule = {
    PyModuleDef_HEAD_INIT, "StderrModule", nullptr, -1, StderrMethods, nullptr, nullptr, nullptr, nullptr};

PyObject *ExceptHook(PyObject *, PyObject *args)
{
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (!PyArg_UnpackTuple(args, "excepthook", 3, 3, &type, &value, &traceback))
        return nullptr;
    PyErr_Display(type, value, traceback);
    Py_RETURN_NONE;
}

PyMethodDef ExceptHookMethod = {"tr_excepthook", ExceptHook, METH_VARARGS, "Custom exception handler"};

RC DebugLog(const char *text)
{
    ScriptEngine *engine = PythonRuntimeCurrentEngine();
    if (!engine) {
        TRACE_ERROR("No script engine object available");
        return FAIL(RC_INVALID_PARAMETER);
    }
    RC rc = RC_SUCCESS;
    if (text && *text)
        rc = ScriptOutputChannelAppend(engine, SCRIPT_CHANNEL_DEBUG, text, strlen(text));
    RC flushed = ScriptOutputChannelFlush(engine, SCRIPT_CHANNEL_DEBUG);
    if (rc == RC_SUCCESS)
        rc = flushed;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---- the process is the program's ----------------------------------------

// A copy of the program made by fork would be a second program without its
// windows, blocked for good on locks that threads it does not have hold; and
// os._exit would end the program with every unsaved edit.  Scripts get a
// clear error for the one and the end of the script for the other, as
// sys.exit gives.  A copy made another way (a second instance of the module
// posix) ends at once.
const char kProcessGuards[] = R"py(import os, posix
def fork():
    raise PermissionError("os.fork is not offered to scripts: the copy of the program would never end")
def forkpty():
    raise PermissionError("os.forkpty is not offered to scripts: the copy of the program would never end")
def _exit(status):
    raise SystemExit(status)
for module in (os, posix):
    module.fork = fork
    if hasattr(module, "forkpty"):
        module.forkpty = forkpty
    module._exit = _exit
del module
)py";

PyObject *EndForkedCopy(PyObject *, PyObject *) { _exit(127); }

PyMethodDef EndForkedCopyMethod = {"end_forked_copy", EndForkedCopy, METH_NOARGS, "Ends a forked copy at once"};

bool GuardProcess()
{
    PyObject *globals = PyDict_New();
    if (!globals || PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) != 0) {
        Py_XDECREF(globals);
        return false;
    }
    PyObject *result = PyRun_String(kProcessGuards, Py_file_input, globals, globals);
    Py_DECREF(globals);
    if (!result)
        return false;
    Py_DECREF(result);
    PyObject *os = PyImport_ImportModule("os");
    PyObject *registerAtFork = os ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
    PyObject *end = PyCFunction_New(&EndForkedCopyMethod, nullptr);
    PyObject *noArguments = PyTuple_New(0);
    PyObject *keywords = end ? Py_BuildValue("{sO}", "after_in_child", end) : nullptr;
    PyObject *registered =
        registerAtFork && noArguments && keywords ? PyObject_Call(registerAtFork, noArguments, keywords) : nullptr;
    const bool ok = registered != nullptr;
    Py_XDECREF(registered);
    Py_XDECREF(keywords);
    Py_XDECREF(noArguments);
    Py_XDECREF(end);
    Py_XDECREF(registerAtFork);
    Py_XDECREF(os);
    return ok;
}

// ---- what no script changes for the others ----------------------------------

// The recursion limit is the interpreter's: held below what the stack of a
// script thread takes (a deeper recursion through C code would end the
// program), however high a script asks for.
PyObject *OriginalSetRecursionLimit = nullptr;

PyObject *SetRecursionLimit(PyObject *, PyObject *limit)
{
    if (PyLong_Check(limit)) {
        int overflow = 0;
        const long long asked = PyLong_AsLongLongAndOverflow(limit, &overflow);
        if (overflow > 0 || (asked > SCRIPT_PYTHON_RECURSION_LIMIT_MAX && !PyErr_Occurred())) {
            PyObject *held = PyLong_FromLong(SCRIPT_PYTHON_RECURSION_LIMIT_MAX);
            PyObject *result = held ? PyObject_CallOneArg(OriginalSetRecursionLimit, held) : nullptr;
            Py_XDECREF(held);
            return result;
        }
    }
    return PyObject_CallOneArg(OriginalSetRecursionLimit, limit);
}

PyMethodDef SetRecursionLimitDef = {"setrecursionlimit", SetRecursionLimit, METH_O,
                                    "Sets the recursion limit, held below what a script thread's stack takes"};

// The switch interval is held at Python's own at most: the program's watcher
// waits a moment for the interpreter lock to stop a script that loops, and a
// script that held the lock for longer would never be stopped.
constexpr double kSwitchIntervalMaxSeconds = 0.005;
PyObject *OriginalSetSwitchInterval = nullptr;

PyObject *SetSwitchInterval(PyObject *, PyObject *interval)
{
    const double asked = PyFloat_AsDouble(interval);
    if (asked == -1.0 && PyErr_Occurred())
        return nullptr;
    if (!(asked > kSwitchIntervalMaxSeconds))
        return PyObject_CallOneArg(OriginalSetSwitchInterval, interval);
    PyObject *held = PyFloat_FromDouble(kSwitchIntervalMaxSeconds);
    PyObject *result = held ? PyObject_CallOneArg(OriginalSetSwitchInterval, held) : nullptr;
    Py_XDECREF(held);
    return result;
}

PyMethodDef SetSwitchIntervalDef = {"setswitchinterval", SetSwitchInterval, METH_O,
                                    "Sets the switch interval, held short enough for a script to be stopped"};

// sys's function of the name is replaced by one of the definition's, which
// calls the original.
bool HoldSysFunction(const char *name, PyMethodDef *definition, PyObject **original)
{
    PyObject *sys = PyImport_ImportModule("sys");
    *original = sys ? PyObject_GetAttrString(sys, name) : nullptr;
    PyObject *held = *original ? PyCFunction_New(definition, nullptr) : nullptr;
    const bool ok = held && PyObject_SetAttrString(sys, name, held) == 0;
    Py_XDECREF(held);
    Py_XDECREF(sys);
    return ok;
}

bool KnowImportSystem()
{
    const char *modules[] = {"_frozen_importlib", "_frozen_importlib_external"};
    for (int i = 0; i < 2; ++i) {
        PyObject *module = PyImport_ImportModule(modules[i]);
        if (!module)
            return false;
        ImportSystemNames[i] = PyModule_GetDict(module);
        Py_XINCREF(ImportSystemNames[i]);
        Py_DECREF(module);
        if (!ImportSystemNames[i])
            return false;
    }
    return true;
}

bool HoldInterpreterSettings()
{
    return HoldSysFunction("setrecursionlimit", &SetRecursionLimitDef, &OriginalSetRecursionLimit) &&
           HoldSysFunction("setswitchinterval", &SetSwitchIntervalDef, &OriginalSetSwitchInterval);
}

// A script's audit hook would stay for every later script (and could refuse
// what they do, or the program's own work): the program's own hook refuses
// to let one in.
int RefuseAuditHooks(const char *event, PyObject *, void *)
{
    if (std::strcmp(event, "sys.addaudithook") != 0)
        return 0;
    PyErr_SetString(PyExc_PermissionError,
                    "sys.addaudithook is not offered to scripts: the hook would stay for every later script");
    return -1;
}

// ---- start-up -------------------------------------------------------------

// sys.stdout, sys.stderr and sys.excepthook feed the engines' channels.
// There is no standard input: a script that reads it fails instead of
// waiting on the program's.
bool InstallOutput()
{
    PyObject *out = PyModule_Create(&StdoutModule);
    PyObject *err = PyModule_Create(&StderrModule);
    PyObject *hook = PyCFunction_New(&ExceptHookMethod, nullptr);
    bool ok = out && err && hook && PySys_SetObject("stdout", out) == 0 && PySys_SetObject("stderr", err) == 0 &&
              PySys_SetObject("__stdout__", out) == 0 && PySys_SetObject("__stderr__", err) == 0 &&
              PySys_SetObject("excepthook", hook) == 0 && PySys_SetObject("stdin", Py_None) == 0 &&
              PySys_SetObject("__stdin__", Py_None) == 0;
    Py_XDECREF(out);
    Py_XDECREF(err);
    Py_XDECREF(hook);
    return ok;
}

// The shadow module `ostrix` from the program's own text, as sys.modules'
// "ostrix"; it imports `_ostrix`, which is built into the program.
bool LoadShadowModule()
{
    PyObject *module = PyImport_AddModule("ostrix"); // borrowed
    if (!module)
        return false;
    PyObject *dict = PyModule_GetDict(module);
    if (PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) != 0)
        return false;
    PyObject *result = PyRun_String(OstrixPythonShadowSource, Py_file_input, dict, dict);
    if (!result)
        return false;
    Py_DECREF(result);
    Ostrix = module;
    Py_INCREF(Ostrix);
    return true;
}

void Start()
{
    PyConfig config;
    // Isolated: no PYTHON* variables, no user site-packages, no script folder
    // or current folder on the module path.
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    PyStatus status = PyConfig_SetString(&config, &config.program_name, L"vardexa");
    if (!PyStatus_Exception(status) && !Home.empty())
        status = PyConfig_SetBytesString(&config, &config.home, Home.c_str());
    if (!PyStatus_Exception(status) && PyImport_AppendInittab("_ostrix", PyInit__ostrix) != 0)
        status = PyStatus_Error("the module _ostrix cannot be built in");
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        TRACE_ERROR("The Python interpreter could not start: %s", status.err_msg ? status.err_msg : "unknown reason");
        return;
    }
    CountAllocations();
    if (!InstallOutput()) {
        PyErr_Clear();
        TRACE_ERROR("Error setting the Python output functions");
    }
    if (!LoadShadowModule()) {
        TRACE_ERROR("Error running Python SWIG init script");
        PyErr_Print();
        PyEval_SaveThread();
        return;
    }
    if (!GuardProcess()) {
        TRACE_ERROR("Error guarding the process from Python scripts");
        PyErr_Print();
        PyEval_SaveThread();
        return;
    }
    if (!KnowImportSystem() || !PythonThreadsInstall() || !PythonWaitsInstall() || !HoldInterpreterSettings() ||
        PySys_AddAuditHook(RefuseAuditHooks, nullptr) != 0 || !StartProber()) {
        TRACE_ERROR("Error guarding the interpreter from Python scripts");
        PyErr_Print();
        PyEval_SaveThread();
        return;
    }
    if (!PythonReachStart())
        TRACE_ERROR("Error reading the Python interpreter's opcodes: every script is taken as reaching out");
    StartBuiltins = PyDict_Copy(PyEval_GetBuiltins());
    if (!StartBuiltins) {
        TRACE_ERROR("Error copying the Python builtins");
        PyErr_Print();
        PyEval_SaveThread();
        return;
    }
    PythonBindingSetDebugLog(DebugLog);
    // The interpreter lock is free between entries; the thread that started
    // the interpreter enters through PyGILState like every other.
    PyEval_SaveThread();
    Running = true;
}

} // namespace

bool PythonRuntimeStart(void)
{
    std::call_once(StartOnce, Start);
    return Running;
}

bool PythonRuntimeRunning(void) { return Running; }

void PythonRuntimeSetHome(const char *home) { Home = home ? home : ""; }

PyObject *PythonRuntimeOstrixModule(void) { return Ostrix; }

PyObject *PythonRuntimeNewBuiltins(void) { return StartBuiltins ? PyDict_Copy(StartBuiltins) : nullptr; }

PythonEntry::PythonEntry(ScriptEngine *engine, int64_t lockWaitUntilMs, int64_t mutexWaitUntilMs, bool giveUpOnStop)
{
    if (Depth == 0) {
        if (!Admit(engine, lockWaitUntilMs, mutexWaitUntilMs, giveUpOnStop))
            return;
        MutexOwner.store(ThisThread(), std::memory_order_release);
    } else {
        ModuleMutex().lock();
        // Inside a call into the program, which gave the lock up: a thread
        // a script started may keep it meanwhile.
        if (!PyGILState_Check() && PythonThreadsAny() && !LockObtainable([engine, lockWaitUntilMs, giveUpOnStop] {
                return GiveUpWaiting(engine, lockWaitUntilMs, false, giveUpOnStop);
            })) {
            ModuleMutex().unlock();
            return;
        }
    }
    if (!Anchor.state && !PyGILState_GetThisThreadState()) {
        PyGILState_Ensure();
        Anchor.state = PyEval_SaveThread();
    }
    state_ = PyGILState_Ensure();
    if (Depth == 0)
        ReleaseHandedOver();
    outer_ = Innermost;
    Innermost = engine;
    Depth++;
    admitted_ = true;
}

PythonEntry::~PythonEntry()
{
    if (!admitted_)
        return;
    Innermost = outer_;
    Depth--;
    PyGILState_Release(state_);
    if (Depth == 0)
        MutexOwner.store(0, std::memory_order_release);
    ModuleMutex().unlock();
}

void PythonRuntimeReportRefusal(ScriptEngine *engine)
{
    if (!RefusalText.empty()) {
        ScriptEngineReportError(engine, "%s", RefusalText.c_str());
        TRACE_ERROR("%s", RefusalText.c_str());
    }
}

RC PythonRuntimeRefusalCode(void) { return RefusalCode == RC_SUCCESS ? RC_INVALID_CONTEXT : RefusalCode; }

bool PythonRuntimeTakeLock(PyThreadState *state, int64_t waitUntilMs)
{
    if (!LockObtainable([waitUntilMs] { return PastLimit(waitUntilMs); }))
        return false;
    PyEval_RestoreThread(state);
    return true;
}

void PythonRuntimeAdoptThreadState(PyThreadState *state)
{
    state->thread_id = PyThread_get_thread_ident();
    state->native_thread_id = PyThread_get_thread_native_id();
}

void PythonRuntimeArmTrace(PyThreadState *thread, Py_tracefunc function, PyObject *object, bool allFrames)
{
    // The fields are set directly: PyEval_SetTrace works only on the calling
    // thread, and its audit event would let a script's audit hook refuse it.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    PyObject *old = thread->c_traceobj;
    Py_XINCREF(object);
    thread->c_tracefunc = function;
    thread->c_traceobj = object;
    if (thread->cframe)
        thread->cframe->use_tracing = thread->tracing == 0 ? 255 : 0;
    Py_XDECREF(old);
#else
    if (_PyEval_SetTrace(thread, function, object) != 0)
        PyErr_Clear();
#endif
    PyFrameObject *frame = PyThreadState_GetFrame(thread);
    while (frame) {
        if (PyObject_SetAttrString(reinterpret_cast<PyObject *>(frame), "f_trace_lines", Py_True) != 0)
            PyErr_Clear();
        PyFrameObject *back = allFrames ? PyFrame_GetBack(frame) : nullptr;
        Py_DECREF(frame);
        frame = back;
    }
}

bool PythonRuntimeImportSystemFrame(PyFrameObject *frame)
{
    if (!frame)
        return false;
    PyObject *globals = PyFrame_GetGlobals(frame);
    Py_XDECREF(globals);
    return globals && (globals == ImportSystemNames[0] || globals == ImportSystemNames[1]);
}

bool PythonRuntimeSpareImportStep(PyFrameObject *frame)
{
    InImportSystem = PythonRuntimeImportSystemFrame(frame);
    if (!InImportSystem || ++ImportSystemStepsInRow > kImportSystemSteps) {
        ImportSystemStepsInRow = 0;
        return false;
    }
    return true;
}

bool PythonRuntimeInImportSystem(PyThreadState *thread)
{
    PyFrameObject *frame = PyThreadState_GetFrame(thread);
    const bool inside = PythonRuntimeImportSystemFrame(frame);
    Py_XDECREF(frame);
    return inside;
}

// Clearing it with PyThreadState_SetAsyncExc would leave the interpreter's
// signal for it set, with no thread left to take it.
void PythonRuntimeDropInterrupt(PyThreadState *thread)
{
    if (!thread->async_exc)
        return;
    static PyObject *nothing = Py_CompileString("None", "<stop>", Py_eval_input);
    PyObject *globals = nothing ? PyDict_New() : nullptr;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *result = globals ? PyEval_EvalCode(nothing, globals, globals) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(globals);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

void PythonRuntimeSetStuck(pid_t thread, const std::string &script)
{
    if (thread == StuckThread.load(std::memory_order_relaxed))
        return;
    {
        std::lock_guard<std::mutex> hold(StuckLock);
        StuckScript = script;
    }
    StuckThread.store(thread, std::memory_order_release);
}

void PythonRuntimeRelease(PyObject *object)
{
    if (!object)
        return;
    if (Depth > 0 && PyGILState_Check()) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard<std::mutex> hold(HandedOverLock);
    try {
        HandedOver.push_back(object);
        AnyHandedOver.store(true, std::memory_order_release);
    } catch (const std::bad_alloc &) {
        // Kept until the process ends rather than waited for.
    }
}

RC PythonRuntimeAddPath(const char *folder)
{
    if (!folder)
        return FAIL(RC_INVALID_PARAMETER);
    if (!Running)
        return FAIL(RC_INVALID_CONTEXT);
    PythonEntry entry(nullptr);
    if (!entry.admitted())
        return FAIL(RC_INVALID_CONTEXT);
    PyObject *path = PySys_GetObject("path"); // borrowed
    PyObject *item = PyUnicode_DecodeFSDefault(folder);
    bool ok = path && PyList_Check(path) && item && PyList_Append(path, item) == 0;
    Py_XDECREF(item);
    if (!ok) {
        PythonRuntimePrintError();
        TRACE_ERROR("Error adding '%s' to the Python module path", folder);
        return FAIL(RC_ADD_PYTHON_OBJECT);
    }
    return RC_SUCCESS;
}

ScriptEngine *PythonRuntimeCurrentEngine(void) { return Innermost; }

ScriptEngine *PythonRuntimeWatchStops(ScriptEngine *engine)
{
    ScriptEngine *outer = Watched;
    Watched = engine;
    ObjectsSinceLook = 0;
    InImportSystem = false;
    return outer;
}

size_t PythonRuntimeAllocated(void) { return Allocated.load(std::memory_order_relaxed); }

void PythonRuntimeResetAllocated(void) { Allocated.store(0, std::memory_order_relaxed); }

int PythonRuntimeNesting(void) { return Depth; }

void PythonRuntimePrintError(void)
{
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type)
        return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value)
        PyException_SetTraceback(value, traceback);
    PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
}
