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
// The Values of the last run or call (a GROW_ARRAY of Value pointers owned by
// the engine), in the order the script gave them in every language; none when
// it returned nothing.
RC ScriptEngineQueryReturnValues(ScriptEngine *engine, GROW_ARRAY **values);
RC ScriptEngineSetGlobalLongLong(ScriptEngine *engine, const char *name, int64_t value);
// Sets a global to the handle wrapped as an object of the scripting
// interface's class of that name.
RC ScriptEngineSetGlobalObject(ScriptEngine *engine, const char *name, const char *className, void *handle);

#endif
