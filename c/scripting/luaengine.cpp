// The Lua engine's operations: one lua_State per engine with the standard
// libraries, the module `ostrix` and the engine's own functions opened
// (luafunctions.cpp), a cache of compiled chunks, the memory budget, a count
// hook that asks whether a long-running script should stop, and a guard that
// turns a panic into a result code.
//
// Lua reports errors with longjmp, past every C++ frame between the raise and
// the protected call that catches it.  So the functions below that call Lua
// keep no object with a destructor alive across such a call: they work with
// plain pointers and numbers, and their C++ objects live in LuaEngine.
#include "luaengine.h"
#include "luastate.h"

#include "cnumbers.h"
#include "log.h"
#include "luabinding.h"
#include "qorstring.h"
#include "value.h"

#include <lua.hpp>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char kCanceledText[] = "Script canceled";
constexpr const char kExitFormat[] = "os.exit(%d) ended the script";
// Compiled chunks kept per engine, by source text.
constexpr size_t kChunkCacheSize = 256;
// Names of globals set through the fast path, at most.
constexpr size_t kGlobalNameLimit = 32;
// Instructions a finalizer may run while its state closes before it is
// stopped (none once the run was stopped).
constexpr int kCloseInstructionLimit = 10000000;
// Bytes a script may allocate between two questions whether it should stop.
constexpr size_t kCancelAllocationInterval = 16u << 20;
// While a stopped script still runs (in a coroutine, whose hook asks only
// every so many instructions), no block larger than this is given to it.
constexpr size_t kCanceledAllocationLimit = 64u << 10;

LuaEngine *DataOf(ScriptEngine *engine) { return static_cast<LuaEngine *>(engine->languageData); }

LuaEngine *DataOf(lua_State *L) { return LuaEngineOf(L); }

void CancelHook(lua_State *L, lua_Debug *);
// The events of a running script at which its hook looks: every so many
// instructions, and every call, so that a loop whose each step is one long
// call of the library hears a stop at its next step.  Once the run is to stop,
// every instruction.
constexpr int kRunHookMask = LUA_MASKCOUNT | LUA_MASKCALL;

// Every allocation of the state goes through the engine's budget; Lua answers
// a refused one (after collecting its garbage and asking again) with a memory
// error that ends the script as out of memory.
// The count hook asks whether to stop every so many instructions, but one
// instruction can take long (string.rep of ten megabytes): so the bytes
// allocated ask too, and a request found here stops the main thread at its
// next instruction and any coroutine at its next hook.
void *Allocate(void *data, void *block, size_t oldSize, size_t newSize)
{
    LuaEngine *lua = static_cast<LuaEngine *>(data);
    ScriptEngine *engine = lua->engine;
    const size_t old = block ? oldSize : 0;
    if (newSize == 0) {
        free(block);
        engine->memoryHeld -= static_cast<int64_t>(old);
        return nullptr;
    }
    if (newSize > old && !ScriptMemoryGrant(engine, newSize - old))
        return nullptr;
    if (newSize > old && lua->L && !lua->closing && engine->cancel) {
        if (engine->stopped && newSize - old > kCanceledAllocationLimit)
            return nullptr;
        lua->allocatedSinceQuestion += newSize - old;
        if (!engine->stopped && lua->allocatedSinceQuestion >= kCancelAllocationInterval) {
            lua->allocatedSinceQuestion = 0;
            if (ScriptEngineAskStop(engine))
                lua_sethook(lua->running ? lua->running : lua->L, CancelHook, kRunHookMask, 1);
        }
    }
    void *grown = realloc(block, newSize);
    if (grown)
        engine->memoryHeld += static_cast<int64_t>(newSize) - static_cast<int64_t>(old);
    return grown;
}

// The text of an error object, without calling anything of the script's.
const char *ErrorText(lua_State *L, int index, char *buffer, size_t size)
{
    switch (lua_type(L, index)) {
    case LUA_TSTRING:
        return lua_tostring(L, index);
    case LUA_TNUMBER:
        snprintf(buffer, size, LUA_NUMBER_FMT, lua_tonumber(L, index));
        return buffer;
    default:
        snprintf(buffer, size, "(error object is a %s value)", luaL_typename(L, index));
        return buffer;
    }
}

// An error outside any protected call: traced, then back to the guard.
int ScriptEngineLuaPanic(lua_State *L)
{
    LuaEngine *lua = DataOf(L);
    const char *text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
    TRACE_ERROR("Lua panic: '%s'", text);
    if (lua && lua->panicJump)
        _longjmp(*lua->panicJump, 1);
    return 0;
}

// Runs fn with the context as its one argument in a protected call.
int Protected(lua_State *L, lua_CFunction fn, void *context, int results)
{
    if (!lua_checkstack(L, 3)) {
        lua_pushliteral(L, "stack overflow");
        return LUA_ERRERR;
    }
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, context);
    return lua_pcall(L, 1, results, 0);
}

// Whether the running script is to stop now.  Asks the engine's question
// every LUA_ENGINE_CANCEL_INTERVAL instructions (counted), at the same points
// in every run; in between whenever the stop is wanted or the last question
// is a while ago: one instruction can be a call into the program or the C
// library that takes long.
bool StopNow(LuaEngine *lua, bool counted)
{
    ScriptEngine *engine = lua->engine;
    if (engine->stopped || lua->ending)
        return true;
    if (!engine->cancel)
        return false;
    if (counted && ++lua->hooksSinceQuestion >= LUA_ENGINE_CANCEL_INTERVAL / LUA_ENGINE_HOOK_INTERVAL) {
        lua->hooksSinceQuestion = 0;
        lua->allocatedSinceQuestion = 0;
        return ScriptEngineAskStop(engine);
    }
    if (ScriptEngineStopWanted(engine))
        return ScriptEngineAskStop(engine);
    return ScriptEngineStopDue(engine);
}

// Stops a script that runs on while its caller asks to cancel, or that
// called os.exit: from then on every instruction raises, so that a script
// catching the error with pcall cannot go on either.
int RaiseStop(lua_State *L)
{
    LuaEngine *lua = DataOf(L);
    lua_sethook(L, CancelHook, kRunHookMask, 1);
    if (lua->ending)
        lua_pushfstring(L, kExitFormat, lua->exitCode);
    else
        lua_pushstring(L, kCanceledText);
    return lua_error(L);
}

// Every engine's state has this hook, also without a cancel question, and
// every coroutine inherits it; a script cannot take it away
// (luafunctions.cpp).
void CancelHook(lua_State *L, lua_Debug *event)
{
    if (StopNow(DataOf(L), event && event->event == LUA_HOOKCOUNT))
        RaiseStop(L);
}

// While the state closes, the finalizers that scripts left run for a bounded
// number of instructions each, and not at all once the run is to stop (a
// Stop, or the clean-up's bound passed): a close must not wait for thousands
// of them.
void CloseHook(lua_State *L, lua_Debug *)
{
    LuaEngine *lua = DataOf(L);
    if (++lua->closeHooks < kCloseInstructionLimit / LUA_ENGINE_HOOK_INTERVAL && !ScriptEngineStopDue(lua->engine))
        return;
    // The finalizers still to come stop at their first instruction.
    if (lua->engine->stopped)
        lua_sethook(lua->L, CloseHook, LUA_MASKCOUNT, 1);
    lua_pushstring(L, kCanceledText);
    lua_error(L);
}

void ApplySettings(LuaEngine *lua)
{
    const bool stopping = lua->engine->stopped || lua->ending;
    lua_sethook(lua->L, CancelHook, kRunHookMask, stopping ? 1 : LUA_ENGINE_HOOK_INTERVAL);
    if (lua->apart)
        lua_sethook(lua->apart, CancelHook, kRunHookMask, stopping ? 1 : LUA_ENGINE_HOOK_INTERVAL);
}

RC Guarded(LuaEngine *lua, RC (*body)(lua_State *L, void *context), void *context)
{
    // Lua writes and reads numbers through the C library: in the C locale, as
    // lua5.2 does, whatever locale the program has.
    CLocaleScope inC;
    std::jmp_buf here;
    std::jmp_buf *outer = lua->panicJump;
    lua->panicJump = &here;
    volatile RC rc = RC_EXECUTE_LUA_SCRIPT;
    // Without the signal mask, which costs a system call per save.
    if (_setjmp(here) == 0) {
        rc = body(lua->L, context);
    } else {
        lua->broken = true;
        REPORT_RC(RC_EXECUTE_LUA_SCRIPT);
    }
    lua->panicJump = outer;
    return rc;
}

// Reports the error object on the top of the stack of L (the engine's state
// or the one apart): a stopped script gives 25, one that ran out of memory 1,
// any other failure 45.
RC ReportFailure(LuaEngine *lua, lua_State *L, int status)
{
    // Ended by os.exit, even when a stop came meanwhile.
    const bool ended = lua->ending;
    const bool canceled = !ended && lua->engine->stopped;
    if (ended || canceled) {
        lua->ending = false;
        lua->engine->stopped = false;
        ApplySettings(lua);
    } else if (status == LUA_ERRMEM) {
        ScriptEngineReportOutOfMemory(lua->engine);
        return RC_OUT_OF_MEMORY;
    }
    char buffer[64];
    const char *text = buffer;
    if (ended)
        snprintf(buffer, sizeof buffer, kExitFormat, lua->exitCode);
    else
        text = canceled ? kCanceledText : ErrorText(L, -1, buffer, sizeof buffer);
    ScriptEngineReportError(lua->engine, "Error executing Lua script: '%s'", text);
    TRACE_ERROR("Error executing Lua script: '%s'", text);
    return canceled ? RC_CANCELED : RC_EXECUTE_LUA_SCRIPT;
}

// Ends a run or call on L: what it left above base are its values (after a
// failure: the error object).
RC Finish(LuaEngine *lua, lua_State *L, int status, int base)
{
    lua->valuesIn = L;
    lua->engine->lastCount = static_cast<uint32_t>(lua_gettop(L) - base);
    if (status == LUA_OK && (lua->engine->stopped || lua->ending)) {
        lua->ending = false;
        // Asked to stop after its last instruction: done anyway, and the next
        // run must not start stopped.
        lua->engine->stopped = false;
        ApplySettings(lua);
    }
    return status == LUA_OK ? RC_SUCCESS : ReportFailure(lua, L, status);
}

// ---------------------------------------------------------------------------
// Protected bodies
// ---------------------------------------------------------------------------

// Registry key (its address) of what a chunk that stays alone may still
// reach as the program opened the state: a string, the strings' metatable, a
// copy of it, the string table and a copy of that.  A chunk reaches the
// strings' methods (and metamethods) without naming a global: it is alone
// only while these are as they were.
const char OwnStringsKey = 0;
enum { kOwnString = 1, kOwnMetatable, kOwnMetatableCopy, kOwnStringTable, kOwnStringTableCopy };

// A shallow copy of the table on the top, pushed.
void PushCopy(lua_State *L)
{
    lua_newtable(L);
    lua_pushnil(L);
    while (lua_next(L, -3)) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, -4);
    }
}

void KeepOwnStrings(lua_State *L)
{
    lua_createtable(L, 5, 0);
    lua_pushliteral(L, "");
    lua_pushvalue(L, -1);
    lua_rawseti(L, -3, kOwnString);
    if (lua_getmetatable(L, -1)) {
        PushCopy(L);
        lua_rawseti(L, -4, kOwnMetatableCopy);
        lua_getfield(L, -1, "__index");
        if (lua_istable(L, -1)) {
            PushCopy(L);
            lua_rawseti(L, -5, kOwnStringTableCopy);
            lua_rawseti(L, -4, kOwnStringTable);
        } else {
            lua_pop(L, 1);
        }
        lua_rawseti(L, -3, kOwnMetatable);
    }
    lua_pop(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &OwnStringsKey);
}

// Whether the table at index holds just what the copy at index copy holds;
// allocates nothing.
bool SameContents(lua_State *L, int table, int copy)
{
    table = lua_absindex(L, table);
    copy = lua_absindex(L, copy);
    int entries = 0;
    lua_pushnil(L);
    while (lua_next(L, table)) {
        lua_pushvalue(L, -2);
        lua_rawget(L, copy);
        const bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (!same) {
            lua_pop(L, 1);
            return false;
        }
        entries++;
    }
    lua_pushnil(L);
    while (lua_next(L, copy)) {
        lua_pop(L, 1);
        entries--;
    }
    return entries == 0;
}

// Whether the value on the top (popped) has no metatable.
bool PopHasNoMetatable(lua_State *L)
{
    const bool none = !lua_getmetatable(L, -1);
    lua_pop(L, none ? 1 : 2);
    return none;
}

int NoFunction(lua_State *) { return 0; }

// Whether what a chunk that names no global can still reach is the
// program's own, as it opened the state: the strings' metatable and the
// string table unchanged, and no metatable for the other values a chunk
// makes without a table (numbers, booleans, nil, functions: such metatables
// are the type's, and debug.setmetatable sets them).  Allocates nothing.
bool OwnValuesUnchanged(lua_State *L)
{
    if (!lua_checkstack(L, 8))
        return false;
    const int top = lua_gettop(L);
    lua_pushnil(L);
    bool own = PopHasNoMetatable(L);
    lua_pushboolean(L, 0);
    own = own && PopHasNoMetatable(L);
    lua_pushnumber(L, 0);
    own = own && PopHasNoMetatable(L);
    lua_pushcfunction(L, NoFunction);
    own = own && PopHasNoMetatable(L);
    lua_pushlightuserdata(L, nullptr);
    own = own && PopHasNoMetatable(L);
    lua_pushthread(L);
    own = own && PopHasNoMetatable(L);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &OwnStringsKey);
    const int kept = lua_gettop(L);
    own = own && lua_istable(L, kept);
    if (own) {
        lua_rawgeti(L, kept, kOwnString);
        if (!lua_getmetatable(L, -1))
            lua_pushnil(L);
        lua_rawgeti(L, kept, kOwnMetatable);
        own = lua_rawequal(L, -1, -2);
        if (own && lua_istable(L, -1)) {
            lua_rawgeti(L, kept, kOwnMetatableCopy);
            own = SameContents(L, -2, -1);
        }
    }
    if (own) {
        lua_settop(L, kept);
        lua_rawgeti(L, kept, kOwnStringTable);
        lua_rawgeti(L, kept, kOwnStringTableCopy);
        // and no fallback of its own for the methods it lacks
        own = !lua_istable(L, -2) || (SameContents(L, -2, -1) && !lua_getmetatable(L, -2));
    }
    lua_settop(L, top);
    return own;
}

// The state apart holds the string library and the program's string
// functions, as the engine's state had them when it was opened.
int OpenApartLibraries(lua_State *L)
{
    luaL_requiref(L, "string", luaopen_string, 1);
    lua_pop(L, 1);
    LuaEngineInstallStringFunctions(L);
    return 0;
}

// The engine's state apart, made on first need; none when it cannot be.
lua_State *ApartState(LuaEngine *lua)
{
    if (lua->apart || lua->apartRefused)
        return lua->apart;
    lua_State *A = lua_newstate(Allocate, lua);
    if (!A) {
        lua->apartRefused = true;
        return nullptr;
    }
    lua_atpanic(A, ScriptEngineLuaPanic);
    if (Protected(A, OpenApartLibraries, nullptr, 0) != LUA_OK) {
        lua_close(A);
        lua->apartRefused = true;
        return nullptr;
    }
    lua_settop(A, 0);
    lua->apart = A;
    ApplySettings(lua);
    return A;
}

int OpenLibraries(lua_State *L)
{
    ScriptEngine *engine = static_cast<ScriptEngine *>(lua_touserdata(L, 1));
    luaL_openlibs(L);
    LuaEngineInstallFunctions(L);
    LuaBindingOpenModule(L);
    LuaEngineProtectMetatables(L, "ostrix");
    KeepOwnStrings(L);
    lua_pushlightuserdata(L, engine);
    lua_setfield(L, LUA_REGISTRYINDEX, LUA_ENGINE_REGISTRY_KEY);
    return 0;
}

int StoreChunk(lua_State *L)
{
    int *ref = static_cast<int *>(lua_touserdata(L, 2));
    lua_pushvalue(L, 1);
    *ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

struct GlobalContext {
    const char *name;
    int64_t number;
    void *handle;
    void *typeRecord;
    int type;
};

int AnchorName(lua_State *L)
{
    GlobalContext *context = static_cast<GlobalContext *>(lua_touserdata(L, 1));
    lua_pushstring(L, context->name);
    context->type = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

int SetGlobalNumber(lua_State *L)
{
    GlobalContext *context = static_cast<GlobalContext *>(lua_touserdata(L, 1));
    lua_pushinteger(L, static_cast<lua_Integer>(context->number));
    lua_setglobal(L, context->name);
    return 0;
}

int SetGlobalObject(lua_State *L)
{
    GlobalContext *context = static_cast<GlobalContext *>(lua_touserdata(L, 1));
    // A global set again to the object it holds keeps that object: an element
    // script that runs a million times makes no garbage for its globals.
    if (context->name) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_pushstring(L, context->name);
        lua_rawget(L, -2);
        bool same = LuaBindingIsObject(L, -1, context->typeRecord, context->handle);
        lua_pop(L, 2);
        if (same)
            return 0;
    }
    LuaBindingPushObject(L, context->typeRecord, context->handle);
    if (!context->name)
        return 1;
    lua_setglobal(L, context->name);
    return 0;
}

int GlobalType(lua_State *L)
{
    GlobalContext *context = static_cast<GlobalContext *>(lua_touserdata(L, 1));
    lua_getglobal(L, context->name);
    context->type = lua_type(L, -1);
    return 0;
}

struct CallContext {
    const char *name;
    GROW_ARRAY *arguments;
    RC rc;
};

// Pushes the function and its arguments, which the protected call returns.
int PrepareCall(lua_State *L)
{
    CallContext *context = static_cast<CallContext *>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    lua_getglobal(L, context->name);
    const uint32_t count = context->arguments ? context->arguments->count : 0;
    for (uint32_t i = 0; i < count; i++) {
        const SCRIPT_ARGUMENT &argument = GROW_ARRAY_ITEM(context->arguments, SCRIPT_ARGUMENT, i);
        luaL_checkstack(L, 1, "too many arguments");
        switch (argument.type) {
        case SCRIPT_ARGUMENT_OBJECT:
            if (!argument.value.scriptClass) {
                context->rc = FAIL(RC_INVALID_PARAMETER);
                return 0;
            }
            LuaBindingPushObject(L, argument.value.scriptClass->typeRecord, argument.object);
            break;
        case SCRIPT_ARGUMENT_FLOAT:
            lua_pushnumber(L, argument.value.number);
            break;
        case SCRIPT_ARGUMENT_SIGNED:
            lua_pushinteger(L, static_cast<lua_Integer>(argument.value.signedNumber));
            break;
        case SCRIPT_ARGUMENT_UNSIGNED:
            lua_pushinteger(L, static_cast<lua_Integer>(static_cast<int64_t>(argument.value.unsignedNumber)));
            break;
        case SCRIPT_ARGUMENT_STRING: {
            const char *text = nullptr;
            RC rc = argument.value.string ? StringQueryUTF8String(argument.value.string, &text) : RC_INVALID_PARAMETER;
            if (rc != RC_SUCCESS) {
                context->rc = FAIL(rc);
                return 0;
            }
            lua_pushstring(L, text);
            break;
        }
        case SCRIPT_ARGUMENT_BOOLEAN:
            lua_pushboolean(L, argument.value.boolean);
            break;
        default:
            // Files are for Python scripts; nothing is passed for them.
            break;
        }
    }
    return lua_gettop(L);
}

// ---------------------------------------------------------------------------
// Bodies of the operations (run under the guard)
// ---------------------------------------------------------------------------

RC OpenBody(lua_State *L, void *context)
{
    int status = Protected(L, OpenLibraries, context, 0);
    if (status != LUA_OK) {
        char buffer[64];
        TRACE_ERROR("Error opening Lua libraries: '%s'", ErrorText(L, -1, buffer, sizeof buffer));
        lua_settop(L, 0);
        return RC_INIT_LUA_INTERPRETER;
    }
    lua_settop(L, 0);
    return RC_SUCCESS;
}

LuaChunk *FindChunk(LuaEngine *lua, const char *text, size_t length)
{
    LuaChunk *last = lua->lastChunk;
    if (last && last->source.size() == length && memcmp(last->source.data(), text, length) == 0)
        return last;
    auto found = lua->chunks.find(std::string_view(text, length));
    lua->lastChunk = found == lua->chunks.end() ? nullptr : found->second.get();
    return lua->lastChunk;
}

void ForgetOldestChunk(LuaEngine *lua)
{
    auto oldest = lua->chunks.begin();
    for (auto i = lua->chunks.begin(); i != lua->chunks.end(); ++i)
        if (i->second->used < oldest->second->used)
            oldest = i;
    luaL_unref(lua->L, LUA_REGISTRYINDEX, oldest->second->ref);
    if (lua->apart)
        luaL_unref(lua->apart, LUA_REGISTRYINDEX, oldest->second->apartRef);
    if (lua->lastChunk == oldest->second.get())
        lua->lastChunk = nullptr;
    lua->chunks.erase(oldest);
}

// Compiles the text of a chunk that stays alone in the state apart too,
// where it waits at stack index 1; false when it cannot be.
bool LoadApart(LuaEngine *lua, const char *text, size_t length, const char *chunkName)
{
    lua_State *A = ApartState(lua);
    if (!A)
        return false;
    lua_settop(A, 0);
    if (luaL_loadbufferx(A, text, length, chunkName, "t") != LUA_OK) {
        lua_settop(A, 0);
        return false;
    }
    return true;
}

// Keeps the chunk on the top of the stack (and, alone, its copy apart) for
// later loads of the same text.
void RememberChunk(LuaEngine *lua, const char *text, size_t length, bool alone)
{
    lua_State *L = lua->L;
    if (lua->chunks.size() >= kChunkCacheSize)
        ForgetOldestChunk(lua);
    int ref = LUA_NOREF;
    if (!lua_checkstack(L, 4))
        return;
    lua_pushcfunction(L, StoreChunk);
    lua_pushvalue(L, -2);
    lua_pushlightuserdata(L, &ref);
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
        lua_pop(L, 1);
        return;
    }
    // the copy apart, waiting at its index 1, referenced there
    int apartRef = LUA_NOREF;
    lua_State *A = lua->apart;
    if (alone && lua_checkstack(A, 3)) {
        lua_pushcfunction(A, StoreChunk);
        lua_pushvalue(A, 1);
        lua_pushlightuserdata(A, &apartRef);
        if (lua_pcall(A, 2, 0, 0) != LUA_OK)
            lua_pop(A, 1);
    }
    bool kept = false;
    try {
        auto chunk = std::make_unique<LuaChunk>();
        chunk->source.assign(text, length);
        chunk->ref = ref;
        chunk->used = ++lua->clock;
        chunk->alone = alone && apartRef != LUA_NOREF;
        chunk->apartRef = apartRef;
        std::string_view key(chunk->source);
        lua->chunks.emplace(key, std::move(chunk));
        kept = true;
    } catch (const std::bad_alloc &) {
    }
    if (!kept) {
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        if (lua->apart)
            luaL_unref(lua->apart, LUA_REGISTRYINDEX, apartRef);
    }
}

struct LoadContext {
    LuaEngine *lua;
    const char *text;
    size_t length;
    const char *chunkName;
};

RC LoadBody(lua_State *L, void *data)
{
    LoadContext *context = static_cast<LoadContext *>(data);
    LuaEngine *lua = context->lua;
    lua_settop(L, 0);
    lua->loaded = false;
    lua->engine->lastCount = 0;
    LuaChunk *chunk = FindChunk(lua, context->text, context->length);
    if (chunk) {
        chunk->used = ++lua->clock;
        lua_rawgeti(L, LUA_REGISTRYINDEX, chunk->ref);
        lua->loaded = true;
        lua->loadedAlone = chunk->alone && lua->apart;
        if (lua->loadedAlone) {
            lua_settop(lua->apart, 0);
            lua_rawgeti(lua->apart, LUA_REGISTRYINDEX, chunk->apartRef);
        }
        return RC_SUCCESS;
    }
    // A named script's errors say its name and line ("name:3: ..."); an
    // unnamed one is its own chunk name, as luaL_loadstring has it.  Only
    // source text: a precompiled chunk can break the interpreter's own state.
    int status = luaL_loadbufferx(L, context->text, context->length, context->chunkName, "t");
    if (status != LUA_OK) {
        char buffer[64];
        const char *text = ErrorText(L, -1, buffer, sizeof buffer);
        ScriptEngineReportError(lua->engine, "Error loading Lua script: '%s'", text);
        TRACE_ERROR("Error loading Lua script: '%s'", text);
        lua_settop(L, 0);
        return RC_EXECUTE_LUA_SCRIPT;
    }
    bool alone = LuaChunkStaysAlone(L) && LoadApart(lua, context->text, context->length, context->chunkName);
    RememberChunk(lua, context->text, context->length, alone);
    lua->loaded = true;
    lua->loadedAlone = alone;
    return RC_SUCCESS;
}

// Runs the chunk that waits apart: nothing of the engine's state is used.
RC RunApart(LuaEngine *lua)
{
    lua_State *A = lua->apart;
    if (lua_gettop(A) != 1 || !lua_isfunction(A, 1)) {
        TRACE_ERROR("No Lua script loaded");
        return RC_INVALID_CONTEXT;
    }
    ScriptEngineStartQuestions(lua->engine);
    lua->engine->memoryRefused = false;
    lua->running = A;
    int status = lua_pcall(A, 0, LUA_MULTRET, 0);
    lua->running = nullptr;
    RC rc = Finish(lua, A, status, 0);
    lua->engine->ranAlone = rc == RC_SUCCESS;
    return rc;
}

RC RunBody(lua_State *L, void *data)
{
    LuaEngine *lua = static_cast<LuaEngine *>(data);
    if (!lua->loaded || lua_gettop(L) < 1) {
        TRACE_ERROR("No Lua script loaded");
        return RC_INVALID_CONTEXT;
    }
    lua->loaded = false;
    // A chunk that names nothing still reaches the strings' methods: while
    // they are the program's own, as in the state apart, it runs there and
    // gives what it would give here; once another script changed them (or
    // put a metatable on the globals) it runs here and reaches out.
    bool alone = lua->loadedAlone && lua_checkstack(L, 2);
    lua->loadedAlone = false;
    if (alone) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        alone = !lua_getmetatable(L, -1);
        lua_pop(L, alone ? 1 : 2);
    }
    if (alone && OwnValuesUnchanged(L))
        return RunApart(lua);
    RC rc = ScriptEngineGiveGlobals(lua->engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    ScriptEngineStartQuestions(lua->engine);
    lua->engine->memoryRefused = false;
    const int base = lua_gettop(L) - 1;
    int status = lua_pcall(L, 0, LUA_MULTRET, 0);
    return Finish(lua, L, status, base);
}

struct CallBodyContext {
    LuaEngine *lua;
    CallContext call;
};

RC CallBody(lua_State *L, void *data)
{
    CallBodyContext *context = static_cast<CallBodyContext *>(data);
    LuaEngine *lua = context->lua;
    // The values of the previous run or call go; a loaded chunk stays.
    lua_settop(L, lua->loaded ? 1 : 0);
    lua->engine->lastCount = 0;
    const int base = lua_gettop(L);
    context->call.rc = RC_SUCCESS;
    int status = Protected(L, PrepareCall, &context->call, LUA_MULTRET);
    if (status != LUA_OK)
        return Finish(lua, L, status, base);
    if (context->call.rc != RC_SUCCESS) {
        lua_settop(L, base);
        return context->call.rc;
    }
    ScriptEngineStartQuestions(lua->engine);
    lua->engine->memoryRefused = false;
    status = lua_pcall(L, lua_gettop(L) - base - 1, LUA_MULTRET, 0);
    return Finish(lua, L, status, base);
}

struct GlobalBodyContext {
    LuaEngine *lua;
    lua_CFunction fn;
    GlobalContext global;
    int results;
};

int NameRef(LuaEngine *lua, const char *name)
{
    for (const LuaGlobalName &known : lua->names)
        if (known.seen == name)
            return known.ref;
    for (const LuaGlobalName &known : lua->names)
        if (strcmp(known.name.c_str(), name) == 0)
            return known.ref;
    return LUA_NOREF;
}

void RememberName(LuaEngine *lua, const char *name)
{
    if (!name || lua->names.size() >= kGlobalNameLimit || NameRef(lua, name) != LUA_NOREF)
        return;
    GlobalContext context = {name, 0, nullptr, nullptr, LUA_NOREF};
    if (Protected(lua->L, AnchorName, &context, 0) != LUA_OK) {
        lua_pop(lua->L, 1);
        return;
    }
    try {
        lua->names.push_back(LuaGlobalName{name, name, context.type});
    } catch (const std::bad_alloc &) {
        luaL_unref(lua->L, LUA_REGISTRYINDEX, context.type);
    }
}

// Sets a global that exists already, with raw accesses that allocate nothing
// and call nothing of the script's (an existing field is set without
// metamethods anyway): no protected call is needed.  False when the global
// does not exist or its name is not known yet; then the full way is taken.
bool SetExistingGlobal(LuaEngine *lua, const GlobalContext &global, bool object)
{
    lua_State *L = lua->L;
    int ref = NameRef(lua, global.name);
    if (ref == LUA_NOREF || !lua_checkstack(L, 4))
        return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushvalue(L, -1);
    lua_rawget(L, -3);
    bool done = false;
    if (object) {
        done = LuaBindingIsObject(L, -1, global.typeRecord, global.handle);
        lua_pop(L, 3);
    } else if (!lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushinteger(L, static_cast<lua_Integer>(global.number));
        lua_rawset(L, -3);
        lua_pop(L, 1);
        done = true;
    } else {
        lua_pop(L, 3);
    }
    return done;
}

RC GlobalBody(lua_State *L, void *data)
{
    GlobalBodyContext *context = static_cast<GlobalBodyContext *>(data);
    const bool named = context->global.name != nullptr;
    int status = Protected(L, context->fn, &context->global, context->results);
    if (status != LUA_OK) {
        RC rc = ReportFailure(context->lua, L, status);
        lua_pop(L, 1);
        return rc;
    }
    if (named && context->fn != GlobalType)
        RememberName(context->lua, context->global.name);
    return RC_SUCCESS;
}

RC ReturnValuesBody(lua_State *L, void *data)
{
    LuaEngine *lua = static_cast<LuaEngine *>(data);
    if (lua->valuesIn)
        L = lua->valuesIn;
    ScriptEngine *engine = lua->engine;
    const int top = lua_gettop(L);
    const uint32_t count = engine->lastCount;
    if (count > static_cast<uint32_t>(top))
        return FAIL(RC_INCONSISTENT_STATE);
    // In the order of the return statement, as Python's tuple gives them:
    // the same script means the same in both languages.
    const int first = top - static_cast<int>(count) + 1;
    for (uint32_t i = 0; i < count; i++) {
        const int index = first + static_cast<int>(i);
        Value *value = nullptr;
        RC rc = ScriptEngineQueryReturnValueSlot(engine, i, &value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        switch (lua_type(L, index)) {
        case LUA_TNIL:
            rc = ValueSetNumberSigned(value, 0);
            break;
        case LUA_TBOOLEAN:
            rc = ValueSetBoolean(value, lua_toboolean(L, index) != 0);
            break;
        case LUA_TNUMBER:
            rc = ValueSetNumberFloat(value, lua_tonumber(L, index));
            break;
        case LUA_TSTRING: {
            HSTRING text = nullptr;
            rc = StringCreateFromUtf8String(&text, engine->factory, lua_tostring(L, index));
            if (rc == RC_SUCCESS)
                rc = ValueSetStringRef(value, text);
            break;
        }
        case LUA_TUSERDATA:
            ScriptEngineReportError(engine, "Unhandled script return value of type '%s'", luaL_typename(L, index));
            rc = ValueSetNumberSigned(value, 0);
            break;
        default:
            ScriptEngineReportError(engine, "Unhandled script return value of type '%s'", luaL_typename(L, index));
            break;
        }
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------

RC LuaOpen(ScriptEngine *engine)
{
    LuaEngine *lua = new (std::nothrow) LuaEngine;
    if (!lua)
        return FAIL(RC_OUT_OF_MEMORY);
    lua->engine = engine;
    lua->L = lua_newstate(Allocate, lua);
    if (!lua->L) {
        delete lua;
        return FAIL(RC_INIT_LUA_INTERPRETER);
    }
    engine->languageData = lua;
    lua_atpanic(lua->L, ScriptEngineLuaPanic);
    RC rc = Guarded(lua, OpenBody, engine);
    if (rc != RC_SUCCESS) {
        lua_close(lua->L);
        delete lua;
        engine->languageData = nullptr;
        return FAIL(RC_INIT_LUA_INTERPRETER);
    }
    ApplySettings(lua);
    return RC_SUCCESS;
}

RC CloseBody(lua_State *L, void *)
{
    LuaEngine *lua = DataOf(L);
    // A run stopped before its close answered the question already (and
    // forgot the answer when it ended): asked again.
    ScriptEngineCleanUpBegins(lua->engine);
    const bool stopped = ScriptEngineAskStop(lua->engine);
    lua->closing = true;
    lua->closeHooks = 0;
    lua_sethook(L, CloseHook, LUA_MASKCOUNT, stopped ? 1 : LUA_ENGINE_HOOK_INTERVAL);
    lua_close(L);
    return RC_SUCCESS;
}

RC LuaClose(ScriptEngine *engine)
{
    LuaEngine *lua = DataOf(engine);
    if (!lua)
        return RC_SUCCESS;
    // The chunks' references go with the state.  Owning objects still alive
    // in it are released by their finalizers.
    if (lua->broken)
        CloseBody(lua->L, nullptr);
    else
        Guarded(lua, CloseBody, nullptr);
    // nothing there has a finalizer
    if (lua->apart)
        lua_close(lua->apart);
    delete lua;
    engine->languageData = nullptr;
    return RC_SUCCESS;
}

RC Usable(LuaEngine *lua)
{
    if (!lua || !lua->L)
        return FAIL(RC_INVALID_CONTEXT);
    if (lua->broken) {
        TRACE_ERROR("Lua state unusable after a panic");
        return RC_EXECUTE_LUA_SCRIPT;
    }
    return RC_SUCCESS;
}

RC LuaLoad(ScriptEngine *engine, Script *script)
{
    LuaEngine *lua = DataOf(engine);
    RC rc = Usable(lua);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    HSTRING source = nullptr;
    const char *text = "";
    if ((rc = ScriptQuerySource(script, &source)) != RC_SUCCESS ||
        (source && (rc = StringQueryUTF8String(source, &text)) != RC_SUCCESS))
        return FAIL(rc);
    if (!text)
        text = "";
    HSTRING name = nullptr;
    const char *nameText = nullptr;
    if (ScriptQueryName(script, &name) != RC_SUCCESS || !name || StringQueryUTF8String(name, &nameText) != RC_SUCCESS)
        nameText = nullptr;
    const std::string chunkName = nameText && *nameText ? std::string("=") + nameText : std::string(text);
    LoadContext context = {lua, text, strlen(text), chunkName.c_str()};
    return Guarded(lua, LoadBody, &context);
}

RC LuaRun(ScriptEngine *engine)
{
    LuaEngine *lua = DataOf(engine);
    RC rc = Usable(lua);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return Guarded(lua, RunBody, lua);
}

RC LuaCall(ScriptEngine *engine, const char *name, GROW_ARRAY *arguments)
{
    LuaEngine *lua = DataOf(engine);
    RC rc = Usable(lua);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    CallBodyContext context = {lua, {name, arguments, RC_SUCCESS}};
    return Guarded(lua, CallBody, &context);
}

RC LuaReturnValues(ScriptEngine *engine)
{
    LuaEngine *lua = DataOf(engine);
    RC rc = Usable(lua);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return Guarded(lua, ReturnValuesBody, lua);
}

RC LuaGlobal(ScriptEngine *engine, GlobalBodyContext *context)
{
    LuaEngine *lua = DataOf(engine);
    RC rc = Usable(lua);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    context->lua = lua;
    // Nothing of the fast way raises an error: it needs no guard.
    const bool object = context->fn == SetGlobalObject;
    if (context->global.name && (object || context->fn == SetGlobalNumber) &&
        SetExistingGlobal(lua, context->global, object))
        return RC_SUCCESS;
    return Guarded(lua, GlobalBody, context);
}

RC LuaFunctionExists(ScriptEngine *engine, const char *name, bool *exists)
{
    GlobalBodyContext context = {nullptr, GlobalType, {name, 0, nullptr, nullptr, LUA_TNONE}, 0};
    RC rc = LuaGlobal(engine, &context);
    *exists = rc == RC_SUCCESS && context.global.type == LUA_TFUNCTION;
    return rc;
}

RC LuaSetGlobalLongLong(ScriptEngine *engine, const char *name, int64_t value)
{
    GlobalBodyContext context = {nullptr, SetGlobalNumber, {name, value, nullptr, nullptr, 0}, 0};
    return LuaGlobal(engine, &context);
}

RC LuaSetObject(ScriptEngine *engine, const char *name, void *handle, void *typeRecord)
{
    GlobalBodyContext context = {nullptr, SetGlobalObject, {name, 0, handle, typeRecord, 0}, name ? 0 : 1};
    return LuaGlobal(engine, &context);
}

RC LuaSettingsChanged(ScriptEngine *engine)
{
    LuaEngine *lua = DataOf(engine);
    if (lua && lua->L)
        ApplySettings(lua);
    return RC_SUCCESS;
}

} // namespace

const SCRIPT_LANGUAGE_OPS LuaLanguageOps = {
    "Lua",
    "LUA",
    LuaOpen,
    LuaClose,
    LuaLoad,
    LuaRun,
    LuaCall,
    LuaReturnValues,
    LuaFunctionExists,
    nullptr,
    LuaSetGlobalLongLong,
    LuaSetObject,
    LuaBindingQueryType,
    LuaSettingsChanged,
    nullptr,
    true,
};

int LuaEngineEndScript(lua_State *L, int code)
{
    LuaEngine *lua = DataOf(L);
    lua->ending = true;
    lua->exitCode = code;
    lua_sethook(lua->L, CancelHook, kRunHookMask, 1);
    return RaiseStop(L);
}

void LuaEngineCheckStop(lua_State *L)
{
    LuaEngine *lua = DataOf(L);
    if (lua->closing) {
        if (ScriptEngineStopDue(lua->engine)) {
            lua_pushstring(L, kCanceledText);
            lua_error(L);
        }
        return;
    }
    if (StopNow(lua, false))
        RaiseStop(L);
}

lua_State *LuaEngineQueryState(ScriptEngine *engine)
{
    if (!engine || engine->ops != &LuaLanguageOps || !engine->languageData)
        return nullptr;
    return DataOf(engine)->L;
}

RC LuaEngineGuard(ScriptEngine *engine, RC (*body)(lua_State *L, void *context), void *context)
{
    if (!engine || !body || engine->ops != &LuaLanguageOps)
        return FAIL(RC_INVALID_PARAMETER);
    LuaEngine *lua = DataOf(engine);
    RC rc = Usable(lua);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // what reads the state reads the globals set for it
    if ((rc = ScriptEngineGiveGlobals(engine)) != RC_SUCCESS)
        return FAIL(rc);
    return Guarded(lua, body, context);
}
