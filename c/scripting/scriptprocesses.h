// The processes a run starts (Lua's io.popen and os.execute, Python's
// subprocess, os.system and os.posix_spawn) belong to it with all their
// children: they end at the run's Stop, when its engine goes, and when the
// program ends.  A process is the run's by the thread it was started from
// (a thread the run's scripts run on, or one a Python script started), so a
// child the thread had before the run stays; a process that left the run's
// tree (a daemon that made a session of its own and whose parent ended) is
// out of reach.
#ifndef TRELLAN_SCRIPTPROCESSES_H
#define TRELLAN_SCRIPTPROCESSES_H

#include <sys/types.h>

#include <vector>

struct _ScriptEngine;
typedef struct _ScriptEngine ScriptEngine;

// A run or call of the engine begins and ends on the calling thread; while
// one goes on, the engine's stop-wanted question is asked from a thread of
// the program's, which ends the run's processes once it says yes.
void ScriptProcessesRunBegins(ScriptEngine *engine);
void ScriptProcessesRunEnds(ScriptEngine *engine);
// Ends the run's processes: kills them, their children and the process
// groups they lead, and reaps those that were the program's own children.
void ScriptProcessesEnd(ScriptEngine *engine);
// The engine goes: what it started ends, and it is forgotten.
void ScriptProcessesForget(ScriptEngine *engine);
// Every engine's processes, as the program ends while runs go on.
void ScriptProcessesEndAll(void);

#endif
