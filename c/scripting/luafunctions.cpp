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

// The engine stops a script through its hook, which Lua calls for script
// code of every coroutine; a script must not be able to run code beyond it.
// Lua itself runs two kinds of script code with hooks switched off:
// finalizers (__gc) and the message handler of an xpcall whose error the hook
// raised.  So no table is ever marked for Lua's own finalization (a watch of
// the program's stands in for it, below), a message handler is skipped once
// the script is being stopped or ends, and the standard functions that would
// hand a script the hook, the functions the guards replaced, the registry or
// native code are not offered.

// Registry keys (their addresses): the weak-keyed table from each table with
// a finalizer to its watch, and the watches' metatable.
const char WatchesKey = 0;
const char WatchMetatableKey = 0;

// The finalizer of a watch: a table with a finalizer went.  Calls the
// finalizer its metatable has now, once, in a coroutine of its own that
// inherits the hook of the thread that collects, so that it is stopped like
// any other script code.  Its error or yield ends it and reaches nobody.
int FinalizeWatched(lua_State *L)
{
    lua_getuservalue(L, 1);
    if (!lua_istable(L, -1))
        return 0;
    lua_rawgeti(L, -1, 1);
    const int object = lua_gettop(L);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &WatchesKey);
    if (!lua_istable(L, object) || !lua_istable(L, -1))
        return 0;
    const int watches = lua_gettop(L);
    lua_pushvalue(L, object);
    lua_rawget(L, watches);
    const bool current = lua_rawequal(L, -1, 1);
    lua_pop(L, 1);
    // A watch replaced by a later setmetatable says nothing.
    if (!current)
        return 0;
    lua_pushvalue(L, object);
    lua_pushnil(L);
    lua_rawset(L, watches);
    if (!lua_getmetatable(L, object))
        return 0;
    lua_pushliteral(L, "__gc");
    lua_rawget(L, -2);
    if (!lua_isfunction(L, -1))
        return 0;
    lua_State *thread = lua_newthread(L);
    lua_sethook(thread, lua_gethook(L), lua_gethookmask(L), lua_gethookcount(L));
    // each finalizer of a closing state has its own budget
    DataOf(L)->closeHooks = 0;
    lua_pushvalue(L, -2);
    lua_pushvalue(L, object);
    lua_xmove(L, thread, 2);
    lua_resume(thread, L, 1);
    return 0;
}

// Gives the table at index 1 the metatable at index 2 (a table or nil).
// Lua would mark a table whose metatable has a __gc field for finalization
// and call whatever that field holds when the table goes, hooks off; the
// field is hidden from lua_setmetatable instead (nothing between hiding and
// restoring it allocates, so no collection sees it missing) and a watch,
// whose finalizer is the program's, is tied to the table.
void SetTableMetatable(lua_State *L)
{
    lua_settop(L, 2);
    lua_pushliteral(L, "__gc");
    const int gcName = 3;
    bool finalized = false;
    if (lua_istable(L, 2)) {
        lua_pushvalue(L, gcName);
        lua_rawget(L, 2);
        finalized = !lua_isnil(L, -1);
        if (!finalized)
            lua_pop(L, 1);
    }
    if (finalized) {
        const int finalizer = lua_gettop(L);
        lua_pushvalue(L, gcName);
        lua_pushnil(L);
        lua_rawset(L, 2);
        lua_pushvalue(L, 2);
        lua_setmetatable(L, 1);
        lua_pushvalue(L, gcName);
        lua_pushvalue(L, finalizer);
        lua_rawset(L, 2);
    } else {
        lua_pushvalue(L, 2);
        lua_setmetatable(L, 1);
    }
    lua_rawgetp(L, LUA_REGISTRYINDEX, &WatchesKey);
    const int watches = lua_gettop(L);
    if (!lua_istable(L, watches))
        return;
    if (finalized) {
        lua_pushvalue(L, 1);
        lua_newuserdata(L, 0);
        lua_rawgetp(L, LUA_REGISTRYINDEX, &WatchMetatableKey);
        lua_setmetatable(L, -2);
        lua_createtable(L, 1, 0);
        lua_pushvalue(L, 1);
        lua_rawseti(L, -2, 1);
        lua_setuservalue(L, -2);
        lua_rawset(L, watches);
    } else {
        // The table's earlier watch, if any, no longer calls anything.
        lua_pushvalue(L, 1);
        lua_rawget(L, watches);
        const bool watched = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (watched) {
            lua_pushvalue(L, 1);
            lua_pushnil(L);
            lua_rawset(L, watches);
        }
    }
}

int SetMetatable(lua_State *L)
{
    const int type = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argcheck(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table expected");
    if (luaL_getmetafield(L, 1, "__metatable"))
        return luaL_error(L, "cannot change a protected metatable");
    SetTableMetatable(L);
    lua_settop(L, 1);
    return 1;
}

// debug.setmetatable: as Lua's for tables and the types' shared metatables;
// a userdata is the program's, its metatable stays.
int DebugSetMetatable(lua_State *L)
{
    const int type = lua_type(L, 2);
    luaL_argcheck(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table expected");
    if (lua_type(L, 1) == LUA_TUSERDATA || lua_type(L, 1) == LUA_TLIGHTUSERDATA)
        return luaL_error(L, "the metatable of a userdata cannot be changed");
    if (lua_istable(L, 1)) {
        SetTableMetatable(L);
    } else {
        lua_settop(L, 2);
        lua_setmetatable(L, 1);
    }
    lua_settop(L, 1);
    return 1;
}

int GuardedHandler(lua_State *L)
{
    LuaEngine *lua = DataOf(L);
    if (lua->engine->stopped || lua->ending || lua->closing)
        return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// xpcall's results from its stack: the handler at 1, then what the call
// left (the results, or the handled error object).
int FinishXpcall(lua_State *L, bool ok)
{
    if (!lua_checkstack(L, 1)) {
        lua_settop(L, 0);
        lua_pushboolean(L, 0);
        lua_pushliteral(L, "stack overflow");
        return 2;
    }
    lua_pushboolean(L, ok);
    lua_replace(L, 1);
    return lua_gettop(L);
}

int XpcallContinue(lua_State *L) { return FinishXpcall(L, lua_getctx(L, nullptr) == LUA_YIELD); }

// xpcall as Lua's, with the message handler guarded.
int Xpcall(lua_State *L)
{
    const int count = lua_gettop(L);
    luaL_argcheck(L, count >= 2, 2, "value expected");
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, GuardedHandler, 1);
    lua_pushvalue(L, 1);
    lua_replace(L, 2);
    lua_replace(L, 1);
    const int status = lua_pcallk(L, count - 2, LUA_MULTRET, 1, 0, XpcallContinue);
    return FinishXpcall(L, status == LUA_OK);
}

int NotOffered(lua_State *L)
{
    return luaL_error(L, "%s is not offered to scripts: %s", lua_tostring(L, lua_upvalueindex(1)),
                      lua_tostring(L, lua_upvalueindex(2)));
}

// debug.getupvalue and debug.setupvalue: the upvalues of Lua functions; a
// function of the program's shows none.
int UpvalueOfLua(lua_State *L)
{
    luaL_checkany(L, 1);
    if (lua_type(L, 1) == LUA_TFUNCTION && lua_iscfunction(L, 1))
        return 0;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// debug.upvalueid: of Lua functions only.
int UpvalueIdOfLua(lua_State *L)
{
    luaL_argcheck(L, !lua_iscfunction(L, 1), 1, "Lua function expected");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

void Refuse(lua_State *L, const char *table, const char *name, const char *why)
{
    lua_pushfstring(L, "%s.%s", table, name);
    lua_pushstring(L, why);
    lua_pushcclosure(L, NotOffered, 2);
    lua_setfield(L, -2, name);
}

// Replaces the function field of the table at the top by a guard closed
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

// The metatables of the program's own values (files, the interface's
// classes and objects) hold finalizers of the program's, which Lua calls with
// hooks off: a script that put a function of its own there would run beyond
// the hook.  getmetatable and debug.getmetatable give a script a read-only
// stand-in for each of them instead: it reads as the metatable does (a
// metatable it leads to is a stand-in too), writes nothing, and is not the
// metatable of anything.
const char ProtectedKey = 0; // registry: each protected metatable to its stand-in

// The value on the top, a protected metatable, is replaced by its stand-in.
void GuardTop(lua_State *L)
{
    if (!lua_istable(L, -1))
        return;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &ProtectedKey);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushvalue(L, -2);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 2);
        return;
    }
    lua_replace(L, -3);
    lua_pop(L, 1);
}

int StandInIndex(lua_State *L)
{
    lua_settop(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    GuardTop(L);
    return 1;
}

int StandInWrite(lua_State *L) { return luaL_error(L, "the metatable of the program's values cannot be changed"); }

int StandInNext(lua_State *L)
{
    lua_settop(L, 2);
    if (!lua_next(L, lua_upvalueindex(1)))
        return 0;
    GuardTop(L);
    return 2;
}

int StandInPairs(lua_State *L)
{
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushcclosure(L, StandInNext, 1);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

// Protects the metatable on the top (popped); the map of stand-ins at index map.
void Protect(lua_State *L, int map)
{
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushvalue(L, -1);
    lua_rawget(L, map);
    const bool known = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (known) {
        lua_pop(L, 1);
        return;
    }
    const int real = lua_gettop(L);
    lua_newtable(L);
    lua_createtable(L, 0, 4);
    lua_pushvalue(L, real);
    lua_pushcclosure(L, StandInIndex, 1);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, StandInWrite);
    lua_setfield(L, -2, "__newindex");
    lua_pushvalue(L, real);
    lua_pushcclosure(L, StandInPairs, 1);
    lua_setfield(L, -2, "__pairs");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_rawset(L, map);
}

int GetMetatable(lua_State *L)
{
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    luaL_getmetafield(L, 1, "__metatable");
    GuardTop(L);
    return 1;
}

int DebugGetMetatable(lua_State *L)
{
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1))
        lua_pushnil(L);
    GuardTop(L);
    return 1;
}

// Scripts load source text only: a precompiled chunk can break the
// interpreter's own state (its hook included) and is not checked.  load and
// loadfile are Lua's with the mode "t", dofile and the searcher of Lua
// modules load as Lua's do, text only.

// Calls the original (upvalue 1) with the mode argument at index mode "t".
int TextOnly(lua_State *L, int mode)
{
    if (lua_gettop(L) < mode)
        lua_settop(L, mode);
    lua_pushliteral(L, "t");
    lua_replace(L, mode);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int LoadText(lua_State *L) { return TextOnly(L, 3); }

int LoadFileText(lua_State *L) { return TextOnly(L, 2); }

int DoFileContinue(lua_State *L) { return lua_gettop(L) - 1; }

int DoFileText(lua_State *L)
{
    const char *name = luaL_optstring(L, 1, nullptr);
    lua_settop(L, 1);
    if (luaL_loadfilex(L, name, "t") != LUA_OK)
        return lua_error(L);
    lua_callk(L, 0, LUA_MULTRET, 0, DoFileContinue);
    return DoFileContinue(L);
}

// package.searchers[2]: a Lua module on package.path, as Lua's searcher
// finds it, loaded as text.
int SearchLuaText(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1))
        return 0;
    lua_getfield(L, -1, "path");
    const char *path = lua_tostring(L, -1);
    if (!path)
        return luaL_error(L, "'package.path' must be a string");
    lua_getfield(L, -2, "searchpath");
    if (!lua_isfunction(L, -1))
        return 0;
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -3);
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2))
        return 1; // the places looked at
    const char *file = lua_tostring(L, -2);
    if (luaL_loadfilex(L, file, "t") != LUA_OK)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
    lua_pushstring(L, file);
    return 2;
}

// os.exit ends the script, not the program: the engine raises an error
// that the script cannot catch (as it does for a stop), and says the code.
int Exit(lua_State *L)
{
    int code = 0;
    if (lua_isboolean(L, 1))
        code = lua_toboolean(L, 1) ? 0 : 1;
    else
        code = static_cast<int>(luaL_optinteger(L, 1, 0));
    return LuaEngineEndScript(L, code);
}

} // namespace

void LuaEngineInstallFunctions(lua_State *L)
{
    lua_register(L, "print", Print);
    lua_register(L, "debugLog", DebugLog);
    LuaEngineInstallStringFunctions(L);
    LuaEngineInstallTableFunctions(L);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &WatchesKey);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, FinalizeWatched);
    lua_setfield(L, -2, "__gc");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_rawsetp(L, LUA_REGISTRYINDEX, &WatchMetatableKey);

    lua_pushglobaltable(L);
    const luaL_Reg globals[] = {{"setmetatable", SetMetatable},
                                {"xpcall", Xpcall},
                                {"getmetatable", GetMetatable},
                                {"dofile", DoFileText},
                                {nullptr, nullptr}};
    luaL_setfuncs(L, globals, 0);
    Guard(L, "load", LoadText);
    Guard(L, "loadfile", LoadFileText);
    lua_getfield(L, -1, "os");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, Exit);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 1);
    lua_getfield(L, -1, "debug");
    if (lua_istable(L, -1)) {
        const char hook[] = "the program stops scripts through the hook";
        Refuse(L, "debug", "sethook", hook);
        Refuse(L, "debug", "getregistry", "the registry holds the program's own values");
        const luaL_Reg debug[] = {
            {"setmetatable", DebugSetMetatable}, {"getmetatable", DebugGetMetatable}, {nullptr, nullptr}};
        luaL_setfuncs(L, debug, 0);
        Guard(L, "getupvalue", UpvalueOfLua);
        Guard(L, "setupvalue", UpvalueOfLua);
        Guard(L, "upvalueid", UpvalueIdOfLua);
    }
    lua_pop(L, 1);
    // Native code would run beyond the hook: no C libraries or C modules.
    lua_getfield(L, -1, "package");
    if (lua_istable(L, -1)) {
        Refuse(L, "package", "loadlib", "scripts load no native code");
        lua_getfield(L, -1, "searchers");
        if (lua_istable(L, -1)) {
            // the preload searcher stays, the Lua one loads text only, the C
            // and all-in-one ones go
            lua_pushnil(L);
            lua_rawseti(L, -2, 4);
            lua_pushnil(L);
            lua_rawseti(L, -2, 3);
            lua_pushcfunction(L, SearchLuaText);
            lua_rawseti(L, -2, 2);
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
}

void LuaEngineProtectMetatables(lua_State *L, const char *module)
{
    lua_newtable(L);
    const int map = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
    Protect(L, map);
    // the interface's objects: one metatable per class in the binding's table
    lua_getfield(L, LUA_REGISTRYINDEX, "SWIG");
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            lua_pushvalue(L, -1);
            lua_pushvalue(L, -1);
            if (!lua_getmetatable(L, -1))
                lua_pushnil(L);
            lua_replace(L, -2);
            Protect(L, map);
            Protect(L, map);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    // the module and its classes
    lua_getglobal(L, module);
    if (lua_istable(L, -1)) {
        if (lua_getmetatable(L, -1))
            Protect(L, map);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            if (lua_getmetatable(L, -1))
                Protect(L, map);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &ProtectedKey);
}
