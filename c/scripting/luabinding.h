// The Lua binding of the scripting interface: what the Lua engine calls to
// open the module `ostrix` in a state, to find the type record of a class
// name and to hand core objects to scripts.  Most of it is generated from the
// interface description (Generated/lua).
#ifndef TRELLAN_LUABINDING_H
#define TRELLAN_LUABINDING_H

#include "qorstring.h"
#include "rc.h"

struct lua_State;

extern "C" int luaopen_ostrix(lua_State *L);

// Opens the module in the state (leaves the global table and the module
// table on the stack); always 0.
RC LuaBindingOpenModule(lua_State *L);
// Sets the process-wide type table up, once; every opening calls it first.
void LuaBindingInitializeTypes(void);
// The type record of a class name of the engines' table; none (and 0) for
// any other name.
RC LuaBindingQueryType(const char *className, void **typeRecord);
// Pushes a borrowing object of the record's class for the handle (nil for
// none) and, with a name, stores it as that global.
RC LuaBindingSetGlobal(lua_State *L, void *typeRecord, HSTRING name, void *handle);
// Pushes a borrowing object (nil for a null handle).
void LuaBindingPushObject(lua_State *L, void *typeRecord, void *handle);
// Whether the value at the index is a borrowing object of the record's class
// for the handle.
bool LuaBindingIsObject(lua_State *L, int index, void *typeRecord, void *handle);
// The handle of the object at the index when it is of the record's type (any
// wrapped type for a null record); nil gives none and 0; anything else RC_INVALID_PARAMETER.
RC LuaBindingQueryHandle(lua_State *L, int index, void *typeRecord, void **handle);

#endif
