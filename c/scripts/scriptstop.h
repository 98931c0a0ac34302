// Whether a script that calls into the program is to stop.  The scripting
// library installs the questions; without it (the module `ostrix` loaded into
// a plain interpreter) no script is ever asked to stop.  The scripting
// interface asks before each call a script makes, and a mapper a script made
// asks while it maps, so that a script spending its time in such calls stops
// as soon as one that spends it in its interpreter.
#ifndef TRELLAN_SCRIPTSTOP_H
#define TRELLAN_SCRIPTSTOP_H

#include "scriptengine.h"

typedef struct _SCRIPT_STOP_QUESTIONS {
    // The engine whose script runs on the calling thread (the innermost one
    // when runs nest); none outside scripts.
    ScriptEngine *(*running)(void);
    // Whether the engine's running script is to stop: asks the engine's own
    // question when it was last asked a while ago, and keeps a yes until the
    // engine's next run.
    bool (*due)(ScriptEngine *engine);
    // Whether the calling thread is one a script started whose run is over
    // or is to stop: every call it makes is refused.
    bool (*callerRefused)(void);
} SCRIPT_STOP_QUESTIONS;

void ScriptStopInstall(const SCRIPT_STOP_QUESTIONS *questions);

ScriptEngine *ScriptStopRunningEngine(void);
// False for none.
bool ScriptStopDue(ScriptEngine *engine);
bool ScriptStopCallerRefused(void);

#endif
