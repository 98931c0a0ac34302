// The threads Python scripts start (threading, _thread.start_new_thread),
// named "script thread" for the system.  Each belongs to the engine whose
// script started it; a thread it starts belongs there too.  They get the stack of the program's script threads.  A
// stop reaches them as it reaches the script: an asynchronous SystemExit and
// a trace that raises it at every event, again until they end.  When the
// engine closes they are ended and joined; one that does not end within a
// moment (stuck inside one call of C code) is said on the engine's log and
// let go of: every call it makes into the program is refused, and no entry
// into the interpreter waits for it.
#ifndef TRELLAN_PYTHONTHREADS_H
#define TRELLAN_PYTHONTHREADS_H

#include <Python.h>

#include <sys/types.h>

#include <string>
#include <vector>

struct _ScriptEngine;
typedef struct _ScriptEngine ScriptEngine;

// At the interpreter's start, the lock held: _thread.start_new_thread (and
// threading's copy of it) start threads that belong to the running engine.
bool PythonThreadsInstall(void);

// Whether a thread a script started is alive.  Any thread.
bool PythonThreadsAny(void);
// Whether the interpreter lock is held by a thread that was let go of, and
// the name of the script that started it.  Any thread.
bool PythonThreadsHeldByAbandoned(std::string *script);
// Whether the calling thread is one a script started whose run is over or is
// to stop: its calls into the program are refused.
bool PythonThreadsCallerRefused(void);

// The engine the calling thread belongs to, when a script started it and
// its run is not over (the interpreter lock held: the engine stays while the
// caller keeps the lock).
ScriptEngine *PythonThreadsCallerOwner(void);

// Interrupts the engine's threads (the interpreter lock held).
void PythonThreadsInterrupt(ScriptEngine *engine);
// threading's stand-in for the calling thread of the program's (made when a
// script on it asked threading about it) goes with the script's run (the
// lock held).
void PythonThreadsForgetCaller(void);
// The system's ids of the engine's threads.  Any thread.
void PythonThreadsOf(ScriptEngine *engine, std::vector<pid_t> *threads);
// Ends and joins the engine's threads, without the interpreter lock (given
// up meanwhile when the caller holds it): interrupts them again and again
// for a moment at most, then lets go of those that still run and says so on
// the engine's log.  They start no thread from the call on.
void PythonThreadsEnd(ScriptEngine *engine);

#endif
