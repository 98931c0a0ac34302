// Script engines: one interpreter context of a script language (Lua, Python
// or the binary-template language).  The scripting subsystem implements them;
// the structure mapper holds one per language.
#ifndef TRELLAN_SCRIPTENGINE_H
#define TRELLAN_SCRIPTENGINE_H

#include "array.h"
#include "qortypes.h"
#include "qoscript.h"

#include <cstdint>

struct _ScriptEngine;
typedef struct _ScriptEngine ScriptEngine;

// Makes the script's source the engine's current script.
RC ScriptEngineLoadScript(ScriptEngine *engine, Script *script);
// Runs the current script's top level.
RC ScriptEngineRun(ScriptEngine *engine);
// How many runs and calls the engine made, and how many of them read or
// changed anything beyond the script's own locals (a global, the program
// through the scripting interface) or could not be told not to: a run that
// did neither computes the same every time and leaves nothing behind.
RC ScriptEngineQueryRuns(ScriptEngine *engine, uint64_t *runs, uint64_t *reachingOut);
// Whether every run of the script reads and changes nothing beyond its own
// locals, as far as its text tells (false for a language that cannot tell).
RC ScriptQueryStaysAlone(Script *script, bool *alone);
// The Values of the last run or call (a GROW_ARRAY of Value pointers owned by
// the engine), in the order the script gave them in every language; none when
// it returned nothing.
RC ScriptEngineQueryReturnValues(ScriptEngine *engine, GROW_ARRAY **values);
RC ScriptEngineSetGlobalLongLong(ScriptEngine *engine, const char *name, int64_t value);
// Sets a global to the handle wrapped as an object of the scripting
// interface's class of that name.
RC ScriptEngineSetGlobalObject(ScriptEngine *engine, const char *name, const char *className, void *handle);

#endif
