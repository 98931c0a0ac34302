// The process's one Python interpreter: started once with an isolated
// configuration, the module `_ostrix` built into it and the shadow module
// `ostrix` run from the program's own text; and the way every thread enters
// it: the re-entrant module mutex, the interpreter lock (PyGILState) and the
// thread's nesting record of the engines it has entered.
#ifndef TRELLAN_PYTHONRUNTIME_H
#define TRELLAN_PYTHONRUNTIME_H

#include "rc.h"

#include <Python.h>

#include <sys/types.h>

#include <cstdint>
#include <string>

struct _ScriptEngine;
typedef struct _ScriptEngine ScriptEngine;

// Starts the interpreter once per process.  When it cannot start (no
// standard library found, for instance) that is traced once and every later
// call answers false at once: Python scripts then fail, nothing else does.
bool PythonRuntimeStart(void);
bool PythonRuntimeRunning(void);
// Before the start only: the folder the interpreter takes its standard
// library from instead of the system's (tests of a failing start).
void PythonRuntimeSetHome(const char *home);

// The shadow module `ostrix` (borrowed); the interpreter lock must be held.
PyObject *PythonRuntimeOstrixModule(void);
// A new dictionary of the builtins as they were when the interpreter started
// (a new reference; none, with the Python error set, when it cannot be made);
// the interpreter lock must be held.  Each engine's namespace has one of its
// own, so that a script that changes its builtins (print, len, __import__)
// changes them for its engine only.
PyObject *PythonRuntimeNewBuiltins(void);

// While it lives the calling thread is inside the engine (none: inside the
// interpreter for no engine, to release Python objects): it holds the module
// mutex, which admits one thread's engines at a time and the same thread
// again, and the interpreter lock; the engine is the newest of the thread's
// nesting record, where output and debugLog find it.
//
// An outermost entry waits for the interpreter, but never for one that
// cannot come back: it is refused (admitted() false, nothing held) while the
// interpreter is held by a script that was stopped and does not end (stuck
// inside one call of C code), or by a thread a script started that could not
// be ended with its run; and once the engine's own run is to stop while it
// waits, or a wait limit (the monotonic clock's milliseconds, 0: none) has
// passed: for the interpreter lock once the module mutex is held, and for the
// module mutex, which other threads' runs may hold long.  (An engine's close
// does not give up for its stop.)
class PythonEntry {
public:
    explicit PythonEntry(ScriptEngine *engine, int64_t lockWaitUntilMs = 0, int64_t mutexWaitUntilMs = 0,
                         bool giveUpOnStop = true);
    ~PythonEntry();
    PythonEntry(const PythonEntry &) = delete;
    PythonEntry &operator=(const PythonEntry &) = delete;
    bool admitted() const { return admitted_; }

private:
    PyGILState_STATE state_;
    ScriptEngine *outer_ = nullptr;
    bool admitted_ = false;
};

// Says on the engine's log why the thread's last entry was refused, and the
// code of that: 25 "Canceled" when its run was stopped while it waited.
void PythonRuntimeReportRefusal(ScriptEngine *engine);
RC PythonRuntimeRefusalCode(void);

// A thread of the program's own that runs no script takes the interpreter
// lock: it waits for a thread that holds it as long as that one gives it up
// when asked (runs Python code), but no longer than the limit (the monotonic
// clock's milliseconds) for one that keeps it (stuck in C code): false then,
// and nothing is held.
bool PythonRuntimeTakeLock(PyThreadState *state, int64_t waitUntilMs);

// A thread state made on another thread (PyThreadState_New, which needs the
// lock) becomes the calling thread's before its first use: asynchronous
// exceptions find a thread by the id its state has.
void PythonRuntimeAdoptThreadState(PyThreadState *state);

// Puts a trace function on a thread that waits for the interpreter lock (the
// lock held here keeps its state still) as PyEval_SetTrace would on its own
// thread, and line events back on in the frame it runs (in every frame of it
// with allFrames).
void PythonRuntimeArmTrace(PyThreadState *thread, Py_tracefunc function, PyObject *object, bool allFrames);
// The import system (importlib's bootstrap) takes the import lock and each
// module's lock, and gives them back, in steps of its own Python code: a
// stop raised inside that code would leave them held, and every later
// import of another thread would wait for them for good.  So a stopped
// script's code raises, but the import system's frames are let go on and
// give back what they hold as the exception passes through them.
// PythonRuntimeSpareImportStep (on the traced thread, at each event):
// whether the event's frame is the import system's and is let go on; after
// very many such steps in a row (a loop a script made of that code) it is
// not, once.  Until the thread's next event, a stopped script's objects
// are not refused there either.  PythonRuntimeInImportSystem: whether the thread
// (which waits for the interpreter lock, held here) runs the import
// system's code now, when an asynchronous exception is to wait, since the
// thread raises it at its next step.  Raised in the script's own code, it
// leaves there as the script's own exceptions do; a call into the import
// system meets it only at its first step, before it holds anything.
bool PythonRuntimeImportSystemFrame(PyFrameObject *frame);
bool PythonRuntimeSpareImportStep(PyFrameObject *frame);
bool PythonRuntimeInImportSystem(PyThreadState *thread);
// An asynchronous exception left for the thread after its script ended:
// raised now, in code of the program's own, and dropped (the lock held).
void PythonRuntimeDropInterrupt(PyThreadState *thread);

// The thread a stopped script runs on that has not ended for a while (0:
// none), published by the watcher, with the script's name: entries waiting
// for it are refused.
void PythonRuntimeSetStuck(pid_t thread, const std::string &script);

// Drops a reference, from any thread, without ever waiting for the
// interpreter: inside it at once, elsewhere at the next entry of a thread
// that runs scripts (the window's thread never takes the interpreter lock,
// which a thread stuck in one call of C code may keep for good).
void PythonRuntimeRelease(PyObject *object);

// Puts a folder at the end of the interpreter's module path (sys.path); the
// path travels as an object, never as source text, so no character of it
// means anything to Python.
RC PythonRuntimeAddPath(const char *folder);

// The engine the calling thread runs a script of; none outside engines.
ScriptEngine *PythonRuntimeCurrentEngine(void);
// How deep the calling thread is inside engines.
int PythonRuntimeNesting(void);
// While the engine's script runs on the calling thread, the objects it makes
// look whether it is to stop, and a stopped script gets not all of them (a
// loop of C code that makes objects then ends); none: no script watched.
// Answers the engine watched before.
ScriptEngine *PythonRuntimeWatchStops(ScriptEngine *engine);

// Bytes the interpreter took from the system since the last reset.  What it
// takes while a thread is inside an engine counts as the engine's scripts'
// (ScriptEngine::memoryHeld), what it gives back then is taken off, and the
// engine's memory budget refuses what would exceed it.
size_t PythonRuntimeAllocated(void);
void PythonRuntimeResetAllocated(void);

// Shows the pending Python error as Python would (its traceback goes to the
// current engine's standard-error channel, one message per line) and clears
// it.  Unlike PyErr_Print it never ends the process on SystemExit and keeps
// no traceback alive in sys.
void PythonRuntimePrintError(void);

#endif
