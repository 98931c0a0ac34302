// Lua: the SWIG run time takes every userdata it is handed for one of its own
// and reads its type record through it.  Scripts can hand it anything (a file
// handle, a light userdata, another class's object through a metamethod), so
// every entry a script can reach recognises the binding's objects first:
// argument conversion, type names, equality, __disown and the metamethods of
// the instance, class and module tables (installed by OstrixLuaGuardState).
// The instances also get their text form "<Class userdata: address>".

%{
#include <cstddef>

// True for a type record of this module.
static bool OstrixLuaKnownType(const swig_type_info *type)
{
    for (size_t i = 0; swig_types[i]; i++)
        if (swig_types[i] == type)
            return true;
    return false;
}

// The binding's object at the index: a full userdata of at least size bytes
// whose first word is one of this module's type records; none otherwise.
static void *OstrixLuaObject(lua_State *L, int index, size_t size)
{
    if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) < size)
        return NULL;
    void *block = lua_touserdata(L, index);
    swig_type_info *type = NULL;
    memcpy(&type, block, sizeof type);
    return OstrixLuaKnownType(type) ? block : NULL;
}

static swig_lua_userdata *OstrixLuaPointerObject(lua_State *L, int index)
{
    return (swig_lua_userdata *)OstrixLuaObject(L, index, sizeof(swig_lua_userdata));
}

static const char *OstrixLuaTypeName(lua_State *L, int index)
{
    if (lua_isuserdata(L, index)) {
        void *object = OstrixLuaObject(L, index, sizeof(swig_type_info *));
        swig_type_info *type = NULL;
        if (object)
            memcpy(&type, object, sizeof type);
        return type && type->str ? type->str : "userdata (unknown type)";
    }
    return lua_typename(L, lua_type(L, index));
}

static int OstrixLuaConvertPtr(lua_State *L, int index, void **ptr, swig_type_info *type, int flags)
{
    if (lua_isnil(L, index) || OstrixLuaPointerObject(L, index))
        return SWIG_Lua_ConvertPtr(L, index, ptr, type, flags);
    return SWIG_ERROR;
}

static int OstrixLuaConvertPacked(lua_State *L, int index, void *ptr, size_t size, swig_type_info *type)
{
    if (!OstrixLuaObject(L, index, offsetof(swig_lua_rawdata, data) + size))
        return SWIG_ERROR;
    return SWIG_Lua_ConvertPacked(L, index, ptr, size, type);
}

#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(L, idx, ptr, type, flags) OstrixLuaConvertPtr(L, idx, ptr, type, flags)
#undef SWIG_fail_arg
#define SWIG_fail_arg(func_name, argnum, type)                                                                 \
    {                                                                                                          \
        SWIG_Lua_pushferrstring(L, "Error in %s (arg %d), expected '%s' got '%s'", func_name, argnum, type,   \
                                OstrixLuaTypeName(L, argnum));                                                 \
        goto fail;                                                                                             \
    }

static int OstrixLuaType(lua_State *L)
{
    lua_pushstring(L, OstrixLuaTypeName(L, 1));
    return 1;
}

// Objects are equal when they hold the same handle; anything else gives no value.
static int OstrixLuaEqual(lua_State *L)
{
    swig_lua_userdata *first = OstrixLuaPointerObject(L, 1);
    swig_lua_userdata *second = OstrixLuaPointerObject(L, 2);
    if (!first || !second)
        return 0;
    lua_pushboolean(L, first->ptr == second->ptr);
    return 1;
}

static int OstrixLuaDisown(lua_State *L)
{
    swig_lua_userdata *object = OstrixLuaPointerObject(L, 1);
    if (object)
        object->own = 0;
    return 0;
}

// An owning object releases its record once, however often this is called;
// afterwards it holds no handle (its methods see nil).
static int OstrixLuaCollect(lua_State *L)
{
    swig_lua_userdata *object = OstrixLuaPointerObject(L, 1);
    if (!object || !object->own)
        return 0;
    object->own = 0;
    swig_lua_class *cls = (swig_lua_class *)object->type->clientdata;
    void *handle = object->ptr;
    object->ptr = NULL;
    if (cls && cls->destructor)
        cls->destructor(handle);
    return 0;
}

static int OstrixLuaInstanceGet(lua_State *L)
{
    if (!OstrixLuaPointerObject(L, 1) || lua_gettop(L) != 2)
        return 0;
    return SWIG_Lua_class_get(L);
}

static int OstrixLuaInstanceSet(lua_State *L)
{
    if (!OstrixLuaPointerObject(L, 1) || lua_gettop(L) != 3)
        return luaL_error(L, "Assignment not possible. No setter/member with this name. For custom "
                             "assignments implement __setitem method.");
    return SWIG_Lua_class_set(L);
}

static int OstrixLuaTableGet(lua_State *L)
{
    if (!lua_istable(L, 1) || lua_gettop(L) != 2 || !lua_getmetatable(L, 1))
        return 0;
    lua_pop(L, 1);
    return SWIG_Lua_namespace_get(L);
}

static int OstrixLuaTableSet(lua_State *L)
{
    if (!lua_istable(L, 1) || lua_gettop(L) != 3 || !lua_getmetatable(L, 1))
        return luaL_error(L, "Assignment not possible");
    lua_pop(L, 1);
    return SWIG_Lua_namespace_set(L);
}

// A class table's constructor: called with the class table first.
static int OstrixLuaConstruct(lua_State *L)
{
    if (!lua_istable(L, 1))
        return luaL_error(L, "a class table is expected");
    lua_CFunction constructor = lua_tocfunction(L, lua_upvalueindex(1));
    return constructor(L);
}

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

static void OstrixLuaSetField(lua_State *L, int table, const char *name, lua_CFunction fn)
{
    lua_pushcfunction(L, fn);
    lua_setfield(L, table < 0 ? table - 1 : table, name);
}

// The metamethods of a module or class table (at the top of the stack).
static void OstrixLuaGuardTable(lua_State *L)
{
    if (!lua_getmetatable(L, -1))
        return;
    OstrixLuaSetField(L, -1, "__index", OstrixLuaTableGet);
    OstrixLuaSetField(L, -1, "__newindex", OstrixLuaTableSet);
    lua_getfield(L, -1, "__call");
    if (lua_iscfunction(L, -1)) {
        lua_pushcclosure(L, OstrixLuaConstruct, 1);
        lua_setfield(L, -2, "__call");
    } else {
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

// Installs the guarded entries in a state whose module was just opened; the
// module table is at the top of the stack.
static void OstrixLuaGuardState(lua_State *L)
{
    lua_pushcfunction(L, OstrixLuaType);
    lua_setglobal(L, "swig_type");
    lua_pushcfunction(L, OstrixLuaEqual);
    lua_setglobal(L, "swig_equals");

    // Instance metatables, kept in the class registry under the class names.
    SWIG_Lua_get_class_registry(L);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, ".type");
            bool isClass = lua_type(L, -1) == LUA_TSTRING;
            lua_pop(L, 1);
            if (isClass) {
                OstrixLuaSetField(L, -1, "__index", OstrixLuaInstanceGet);
                OstrixLuaSetField(L, -1, "__newindex", OstrixLuaInstanceSet);
                OstrixLuaSetField(L, -1, "__gc", OstrixLuaCollect);
                OstrixLuaSetField(L, -1, "__eq", OstrixLuaEqual);
                OstrixLuaSetField(L, -1, "__tostring", OstrixLuaToString);
                lua_getfield(L, -1, ".fn");
                if (lua_istable(L, -1))
                    OstrixLuaSetField(L, -1, "__disown", OstrixLuaDisown);
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    // The module table and its class tables.
    OstrixLuaGuardTable(L);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_istable(L, -1))
            OstrixLuaGuardTable(L);
        lua_pop(L, 1);
    }
}
%}
