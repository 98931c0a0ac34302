// Lua: what only Lua scripts have, and the entry points of the Lua engine
// (declared in c/scripting/luabinding.h).

%extend Value {
    // Lua only: the class name.
    const char *tostring() {
        (void)self;
        return "Value";
    }
}

%header %{
#include "luabinding.h"

#include <mutex>

extern "C" int OstrixLuaOpenGenerated(lua_State *L);

// "<Class userdata: address>" for every wrapped object.
static int OstrixLuaToString(lua_State *L)
{
    const char *className = "userdata";
    if (lua_getmetatable(L, 1)) {
        lua_getfield(L, -1, ".type");
        if (lua_type(L, -1) == LUA_TSTRING)
            className = lua_tostring(L, -1);
    }
    lua_pushfstring(L, "<%s userdata: %p>", className, lua_touserdata(L, 1));
    return 1;
}

// Gives every class's instance metatable in this state the text form above.
static void OstrixLuaSetToString(lua_State *L)
{
    SWIG_Lua_get_class_registry(L);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_istable(L, -1)) {
            lua_pushcfunction(L, OstrixLuaToString);
            lua_setfield(L, -2, "__tostring");
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

void LuaBindingInitializeTypes(void)
{
    // The type table is shared by every state of the process: it is filled
    // once, on a state of its own, before any other state may use it.
    static std::once_flag once;
    std::call_once(once, [] {
        lua_State *L = luaL_newstate();
        if (L) {
            lua_pushcfunction(L, OstrixLuaOpenGenerated);
            lua_pcall(L, 0, 0, 0);
            lua_close(L);
        }
        OstrixSetTypeTexts();
    });
}

RC LuaBindingQueryType(const char *className, void **typeRecord)
{
    LuaBindingInitializeTypes();
    if (typeRecord)
        *typeRecord = OstrixQueryScriptClass(className);
    return 0;
}

void LuaBindingPushObject(lua_State *L, void *typeRecord, void *handle)
{
    SWIG_NewPointerObj(L, handle, (swig_type_info *)typeRecord, 0);
}

RC LuaBindingQueryHandle(lua_State *L, int index, void *typeRecord, void **handle)
{
    if (!handle)
        return RC_INVALID_PARAMETER;
    *handle = NULL;
    return SWIG_IsOK(SWIG_ConvertPtr(L, index, handle, (swig_type_info *)typeRecord, 0)) ? 0 : RC_INVALID_PARAMETER;
}
%}

%init %{
    OstrixLuaSetToString(L);
%}
