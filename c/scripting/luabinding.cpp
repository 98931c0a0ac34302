// Opening the module `ostrix` in a Lua state: the process-wide type table is
// set up once before the generated opener runs in any state (two engines may
// open states on two threads at the same time).
#include "luabinding.h"

#include <lua.hpp>

extern "C" int OstrixLuaOpenGenerated(lua_State *L);

extern "C" int luaopen_ostrix(lua_State *L)
{
    LuaBindingInitializeTypes();
    return OstrixLuaOpenGenerated(L);
}

RC LuaBindingOpenModule(lua_State *L)
{
    luaopen_ostrix(L);
    return 0;
}

RC LuaBindingSetGlobal(lua_State *L, void *typeRecord, HSTRING name, void *handle)
{
    LuaBindingPushObject(L, typeRecord, handle);
    if (!name)
        return 0;
    const char *text = nullptr;
    RC rc = StringQueryUTF8String(name, &text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (!text)
        return FAIL(RC_INVALID_PARAMETER);
    lua_setglobal(L, text);
    return 0;
}
