// Lua: what only Lua scripts have, and the entry points of the Lua engine
// (declared in c/scripting/luabinding.h).

%extend Value {
    // Lua only: the class name.
    const char *tostring() {
        (void)self;
        return "Value";
    }
}

%extend Result {
    // Lua only: the class name, whatever the result.
    const char *__str__() {
        (void)self;
        return "Result";
    }
}

%header %{
#include "luabinding.h"

#include <mutex>

extern "C" int OstrixLuaOpenGenerated(lua_State *L);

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

bool LuaBindingIsObject(lua_State *L, int index, void *typeRecord, void *handle)
{
    // A full userdata this large whose first word is the record is the
    // binding's: the record itself tells, no search of the type table is needed.
    if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) < sizeof(swig_lua_userdata))
        return false;
    const swig_lua_userdata *object = (const swig_lua_userdata *)lua_touserdata(L, index);
    return typeRecord && object->type == (swig_type_info *)typeRecord && object->ptr == handle && !object->own;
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
    OstrixLuaGuardState(L);
%}
