// The process's one Python interpreter: started once with an isolated
// configuration, the module `_ostrix` built into it and the shadow module
// `ostrix` run from the program's own text; and the way every thread enters
// it: the re-entrant module mutex, the interpreter lock (PyGILState) and the
// thread's nesting record of the engines it has entered.
#ifndef TRELLAN_PYTHONRUNTIME_H
#define TRELLAN_PYTHONRUNTIME_H

#include "rc.h"

#include <Python.h>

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
class PythonEntry {
public:
    explicit PythonEntry(ScriptEngine *engine);
    ~PythonEntry();
    PythonEntry(const PythonEntry &) = delete;
    PythonEntry &operator=(const PythonEntry &) = delete;

private:
    PyGILState_STATE state_;
    ScriptEngine *outer_ = nullptr;
};

// Drops a reference, from any thread, without waiting for the interpreter:
// while another thread is inside it (a script stuck in one call of C code may
// never leave), the reference goes at the next entry.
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
