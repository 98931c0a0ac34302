// Inside the Lua engine: the record of one engine's state, shared by the
// engine's operations (luaengine.cpp) and the functions it gives scripts
// (luafunctions.cpp).
#ifndef TRELLAN_LUASTATE_H
#define TRELLAN_LUASTATE_H

#include "scriptengineimpl.h"

#include <lua.hpp>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Registry key of the engine (a light userdata), for the functions that
// scripts call.
#define LUA_ENGINE_REGISTRY_KEY "_vardexaScriptEngine"

// A compiled chunk kept in the registry under ref, by its source text.
struct LuaChunk {
    std::string source;
    int ref = LUA_NOREF;
    uint64_t used = 0;
    bool alone = false;      // LuaChunkStaysAlone
    int apartRef = LUA_NOREF; // an alone chunk's copy, in the registry of the state apart
};

// Whether the function on the top of the stack, a chunk as loaded from
// source, reads and writes nothing beyond its own locals: no global, no
// upvalue (luachunkreach.cpp).
bool LuaChunkStaysAlone(lua_State *L);

// A global's name kept alive in the registry, so that setting that global
// again needs no new string.
struct LuaGlobalName {
    std::string name;
    const char *seen; // the text the name came as: callers pass the same literal each time
    int ref = LUA_NOREF;
};

struct LuaEngine {
    ScriptEngine *engine = nullptr;
    lua_State *L = nullptr;
    size_t allocatedSinceQuestion = 0; // bytes: see Allocate
    int hooksSinceQuestion = 0;        // see CancelHook
    std::jmp_buf *panicJump = nullptr;
    bool broken = false;
    bool closing = false;
    int closeHooks = 0; // while closing: hooks of the finalizer running now
    // The script called os.exit: it ends, like a stopped one, with this code.
    bool ending = false;
    int exitCode = 0;
    bool loaded = false;      // a chunk waits at stack index 1 for the run
    bool loadedAlone = false; // and it stays alone: its copy waits at index 1 of `apart`
    // Where runs judged alone run: a state of the engine's own that holds
    // just the string library as the program opened it, which no other
    // script reaches, so that what another script left in `L` (a fallback
    // for missing string methods, a finalizer that a collection would run)
    // can neither change such a run nor be set off by it.  Made at the first
    // chunk that stays alone.
    lua_State *apart = nullptr;
    bool apartRefused = false; // it could not be made: no run is alone
    lua_State *running = nullptr; // the state whose script runs now, when it is `apart`
    lua_State *valuesIn = nullptr; // the state whose stack holds the last run's values
    std::unordered_map<std::string_view, std::unique_ptr<LuaChunk>> chunks;
    LuaChunk *lastChunk = nullptr; // the chunk loaded last: an element script loads the same one again and again
    uint64_t clock = 0;
    std::vector<LuaGlobalName> names;
};

// The engine record of a state: the state's allocator data.
inline LuaEngine *LuaEngineOf(lua_State *L)
{
    void *data = nullptr;
    lua_getallocf(L, &data);
    return static_cast<LuaEngine *>(data);
}

// Registers print and debugLog and guards the functions through which script
// code could run beyond the engine's hook (luafunctions.cpp).  Called in a
// protected call while the state is opened.
void LuaEngineInstallFunctions(lua_State *L);

// Gives scripts stand-ins for the metatables of the program's own values
// (files, the module's classes and objects): called once the module is open.
void LuaEngineProtectMetatables(lua_State *L, const char *module);

// Ends the running script (os.exit) with the code: raises an error that every
// later instruction of the script raises again, in every coroutine, until the
// run or call returns (luaengine.cpp).
int LuaEngineEndScript(lua_State *L, int code);

// For a long call of the library: raises as the engine's hook would when the
// running script is to stop (or is closing and its clean-up is to stop).
void LuaEngineCheckStop(lua_State *L);

// The work one long call of the library does between two looks whether the
// script is to stop, counted in bytes examined, compared, moved or written;
// a step of a pattern match, a comparison or an element moved counts as
// kLuaStepWork.  A look costs some nanoseconds, a mebibyte of work some
// tenths of a millisecond, so however long a call is, a stop reaches it
// almost at once.
constexpr ptrdiff_t kLuaWorkPerLook = ptrdiff_t(1) << 20;
constexpr ptrdiff_t kLuaStepWork = 64;

struct LuaWork {
    lua_State *L;
    ptrdiff_t left;
};

inline LuaWork LuaWorkBegins(lua_State *L) { return LuaWork{L, kLuaWorkPerLook}; }

// Counts work; looks (and raises, when the script is to stop) once a look's
// worth has been done.
inline void LuaSpend(LuaWork *work, size_t bytes)
{
    work->left -= bytes < size_t(kLuaWorkPerLook) ? static_cast<ptrdiff_t>(bytes) : kLuaWorkPerLook;
    if (work->left > 0)
        return;
    work->left = kLuaWorkPerLook;
    LuaEngineCheckStop(work->L);
}

// memcpy in pieces of a look's worth, looking between them.
void LuaCopyLooking(LuaWork *work, char *to, const char *from, size_t bytes);

// A string being built: its bytes in a block the state owns (a userdata at
// stack index slot), which grows by doubling, copied in pieces that look.
// Pushing the result copies it once more, in Lua's own call: the only work
// of these calls not looked at, a stop seen just before it prevents it.
struct LuaBuild {
    LuaWork *work;
    int slot;
    char *data;
    size_t size;
    size_t used;
    char initial[LUAL_BUFFERSIZE]; // a short string's bytes, without a block
};

// Pushes the build's stack slot, with room for at least size bytes.
void LuaBuildBegins(LuaBuild *build, LuaWork *work, size_t size);
void LuaBuildAppend(LuaBuild *build, const char *bytes, size_t length);
// The value on the top as a string (a number is converted), popped.
void LuaBuildAppendTop(LuaBuild *build);
// Pushes the string built.
void LuaBuildPush(LuaBuild *build);

// The functions of Lua's string and table libraries whose one call can do
// much work (string.rep, upper, lower, reverse and the pattern functions;
// table.concat, insert, remove and sort) as Lua's, but counting their work
// and looking whether to stop as they go (luastrings.cpp, luatables.cpp).
// Called in a protected call while the state is opened.
void LuaEngineInstallStringFunctions(lua_State *L);
void LuaEngineInstallTableFunctions(lua_State *L);

#endif
