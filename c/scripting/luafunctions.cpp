// The functions a Lua engine gives its scripts (print and debugLog, which
// feed the engine's output channels), and the guards on the standard
// functions through which script code could run beyond the engine's hook.
//
// These are called by Lua and may raise Lua errors (longjmp): they keep no
// object with a destructor alive across a Lua call.
#include "luastate.h"

namespace {

LuaEngine *DataOf(lua_State *L) { return LuaEngineOf(L); }

int Output(lua_State *L, int channel)
{
    const int count = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_ENGINE_REGISTRY_KEY);
    ScriptEngine *engine = static_cast<ScriptEngine *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!engine)
        return 0;
    // A call that failed half-way left nothing for this one.
    engine->channels[channel].clear();
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= count; i++) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t length = 0;
        const char *text = lua_tolstring(L, -1, &length);
        if (!text)
            return luaL_error(L, "'tostring' must return a string to 'print'");
        RC rc = i > 1 ? ScriptOutputChannelAppend(engine, channel, "\t", 1) : RC_SUCCESS;
        if (rc == RC_SUCCESS)
            rc = ScriptOutputChannelAppend(engine, channel, text, length);
        lua_pop(L, 1);
        if (rc != RC_SUCCESS)
            break;
    }
    ScriptOutputChannelFlush(engine, channel);
    return 0;
}

int Print(lua_State *L) { return Output(L, SCRIPT_CHANNEL_STDOUT); }

int DebugLog(lua_State *L) { return Output(L, SCRIPT_CHANNEL_DEBUG); }

// Lua runs two kinds of script code with its hooks switched off: finalizers
// (__gc) and the message handler of an xpcall whose error the hook raised.
// A script that loops there could not be stopped, so finalizers run in a
// coroutine of their own, which has the engine's hook, and a message handler
// is skipped once the script is being stopped.

int RunFinalizer(lua_State *L)
{
    lua_State *thread = lua_newthread(L);
    lua_sethook(thread, lua_gethook(L), lua_gethookmask(L), lua_gethookcount(L));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_xmove(L, thread, 2);
    // An error or a yield ends the finalizer; neither reaches the collector.
    lua_resume(thread, L, 1);
    return 0;
}

int SetMetatableContinue(lua_State *L) { return lua_gettop(L); }

// setmetatable and debug.setmetatable: a Lua finalizer in the new metatable
// is replaced by one that runs it in a coroutine.
int GuardedSetMetatable(lua_State *L)
{
    if (lua_istable(L, 2)) {
        lua_pushliteral(L, "__gc");
        lua_rawget(L, 2);
        if (lua_isfunction(L, -1) && lua_tocfunction(L, -1) != RunFinalizer) {
            lua_pushcclosure(L, RunFinalizer, 1);
            lua_pushliteral(L, "__gc");
            lua_insert(L, -2);
            lua_rawset(L, 2);
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, SetMetatableContinue);
    return lua_gettop(L);
}

int GuardedHandler(lua_State *L)
{
    LuaEngine *lua = DataOf(L);
    if (lua->engine->stopped || lua->closing)
        return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

int GuardedXpcall(lua_State *L)
{
    if (lua_gettop(L) >= 2) {
        lua_pushvalue(L, 2);
        lua_pushcclosure(L, GuardedHandler, 1);
        lua_replace(L, 2);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, SetMetatableContinue);
    return lua_gettop(L);
}

// Replaces the function field of the table at the top by a guarded closure
// over the original.
void Guard(lua_State *L, const char *name, lua_CFunction guard)
{
    lua_getfield(L, -1, name);
    if (lua_isfunction(L, -1)) {
        lua_pushcclosure(L, guard, 1);
        lua_setfield(L, -2, name);
    } else {
        lua_pop(L, 1);
    }
}

} // namespace

void LuaEngineInstallFunctions(lua_State *L)
{
    lua_register(L, "print", Print);
    lua_register(L, "debugLog", DebugLog);
    lua_pushglobaltable(L);
    Guard(L, "setmetatable", GuardedSetMetatable);
    Guard(L, "xpcall", GuardedXpcall);
    lua_getfield(L, -1, "debug");
    if (lua_istable(L, -1))
        Guard(L, "setmetatable", GuardedSetMetatable);
    lua_pop(L, 2);
}
