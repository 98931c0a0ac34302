// Inside the Lua engine: its state and the guard around every use of it.
#ifndef TRELLAN_LUAENGINE_H
#define TRELLAN_LUAENGINE_H

#include "scriptengineimpl.h"

struct lua_State;

// The engine's state; none for an engine of another language.
lua_State *LuaEngineQueryState(ScriptEngine *engine);

// Runs body on the engine's state under the panic guard: an error raised
// outside any protected call is traced ("Lua panic: '...'") and ends the body
// with 45 instead of ending the process; the state is not used again.
RC LuaEngineGuard(ScriptEngine *engine, RC (*body)(lua_State *L, void *context), void *context);

// Instructions between two questions whether a running script should stop,
// and between two looks at the clock, which asks too when the last question
// is a while ago.
enum { LUA_ENGINE_CANCEL_INTERVAL = 100000, LUA_ENGINE_HOOK_INTERVAL = 1000 };

#endif
