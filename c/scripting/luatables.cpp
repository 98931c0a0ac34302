// The table functions of a Lua engine whose one call can take long: joining
// the strings of a table (table.concat), moving its elements (table.insert
// and table.remove at a place) and sorting it (table.sort, whose comparisons
// call nothing of the script's when it gives no function).  They do what Lua
// 5.2's do, with the same results and errors, but count their work (the
// bytes joined, each element moved, each comparison and the bytes of the
// strings it compares) and look whether the script is to stop as they go.
//
// These are called by Lua and raise Lua errors (longjmp): they keep no
// object with a destructor alive.
#include "luastate.h"

namespace {

// A table's length as Lua's table library takes it (its __len counts).
int LengthOf(lua_State *L, int index)
{
    luaL_checktype(L, index, LUA_TTABLE);
    return luaL_len(L, index);
}

void AddField(LuaBuild *b, int i)
{
    lua_State *L = b->work->L;
    lua_rawgeti(L, 1, i);
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid value (%s) at index %d in table for 'concat'", luaL_typename(L, -1), i);
    LuaBuildAppendTop(b);
}

int Concat(lua_State *L)
{
    size_t lsep = 0;
    const char *sep = luaL_optlstring(L, 2, "", &lsep);
    luaL_checktype(L, 1, LUA_TTABLE);
    int i = luaL_optint(L, 3, 1);
    const int last = luaL_opt(L, luaL_checkint, 4, luaL_len(L, 1));
    LuaWork work = LuaWorkBegins(L);
    LuaBuild b;
    LuaBuildBegins(&b, &work, 0);
    for (; i < last; i++) {
        LuaSpend(&work, kLuaStepWork);
        AddField(&b, i);
        LuaBuildAppend(&b, sep, lsep);
    }
    if (i == last)
        AddField(&b, i);
    LuaBuildPush(&b);
    return 1;
}

int Insert(lua_State *L)
{
    const int end = LengthOf(L, 1) + 1; // the first empty element
    int position = end;
    switch (lua_gettop(L)) {
    case 2:
        break;
    case 3: {
        position = luaL_checkint(L, 2);
        luaL_argcheck(L, 1 <= position && position <= end, 2, "position out of bounds");
        LuaWork work = LuaWorkBegins(L);
        for (int i = end; i > position; i--) {
            LuaSpend(&work, kLuaStepWork);
            lua_rawgeti(L, 1, i - 1);
            lua_rawseti(L, 1, i);
        }
        break;
    }
    default:
        return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_rawseti(L, 1, position);
    return 0;
}

int Remove(lua_State *L)
{
    const int size = LengthOf(L, 1);
    int position = luaL_optint(L, 2, size);
    if (position != size)
        luaL_argcheck(L, 1 <= position && position <= size + 1, 1, "position out of bounds");
    lua_rawgeti(L, 1, position);
    LuaWork work = LuaWorkBegins(L);
    for (; position < size; position++) {
        LuaSpend(&work, kLuaStepWork);
        lua_rawgeti(L, 1, position + 1);
        lua_rawseti(L, 1, position);
    }
    lua_pushnil(L);
    lua_rawseti(L, 1, position);
    return 1;
}

// Lua 5.2's quicksort, step for step (the order it leaves equal elements in
// and the errors of an inconsistent order function are Lua's).
struct Sorting {
    lua_State *L;
    LuaWork work;
};

void Set2(lua_State *L, int i, int j)
{
    lua_rawseti(L, 1, i);
    lua_rawseti(L, 1, j);
}

// Whether the value at a is less than the one at b (relative indices).
bool Less(Sorting *sort, int a, int b)
{
    lua_State *L = sort->L;
    size_t compared = 0;
    if (lua_type(L, a) == LUA_TSTRING && lua_type(L, b) == LUA_TSTRING) {
        size_t la = 0, lb = 0;
        lua_tolstring(L, a, &la);
        lua_tolstring(L, b, &lb);
        compared = la < lb ? la : lb;
    }
    LuaSpend(&sort->work, kLuaStepWork + compared);
    if (!lua_isnil(L, 2)) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, a - 1);
        lua_pushvalue(L, b - 2);
        lua_call(L, 2, 1);
        const bool less = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return less;
    }
    return lua_compare(L, a, b, LUA_OPLT);
}

void SortRange(Sorting *sort, int l, int u)
{
    lua_State *L = sort->L;
    while (l < u) {
        lua_rawgeti(L, 1, l);
        lua_rawgeti(L, 1, u);
        if (Less(sort, -1, -2))
            Set2(L, l, u);
        else
            lua_pop(L, 2);
        if (u - l == 1)
            break;
        int i = (l + u) / 2;
        lua_rawgeti(L, 1, i);
        lua_rawgeti(L, 1, l);
        if (Less(sort, -2, -1)) {
            Set2(L, i, l);
        } else {
            lua_pop(L, 1);
            lua_rawgeti(L, 1, u);
            if (Less(sort, -1, -2))
                Set2(L, i, u);
            else
                lua_pop(L, 2);
        }
        if (u - l == 2)
            break;
        lua_rawgeti(L, 1, i); // the pivot
        lua_pushvalue(L, -1);
        lua_rawgeti(L, 1, u - 1);
        Set2(L, i, u - 1);
        i = l;
        int j = u - 1;
        for (;;) {
            while (lua_rawgeti(L, 1, ++i), Less(sort, -1, -2)) {
                if (i >= u)
                    luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            while (lua_rawgeti(L, 1, --j), Less(sort, -3, -1)) {
                if (j <= l)
                    luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            if (j < i) {
                lua_pop(L, 3);
                break;
            }
            Set2(L, i, j);
        }
        lua_rawgeti(L, 1, u - 1);
        lua_rawgeti(L, 1, i);
        Set2(L, u - 1, i);
        // the smaller part recursively, the larger one in this loop
        if (i - l < u - i) {
            j = l;
            i = i - 1;
            l = i + 2;
        } else {
            j = i + 1;
            i = u;
            u = j - 2;
        }
        SortRange(sort, j, i);
    }
}

int Sort(lua_State *L)
{
    const int n = LengthOf(L, 1);
    luaL_checkstack(L, 40, "");
    if (!lua_isnoneornil(L, 2))
        luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    Sorting sort{L, LuaWorkBegins(L)};
    SortRange(&sort, 1, n);
    return 0;
}

} // namespace

void LuaEngineInstallTableFunctions(lua_State *L)
{
    lua_getglobal(L, "table");
    if (lua_istable(L, -1)) {
        const luaL_Reg functions[] = {
            {"concat", Concat}, {"insert", Insert}, {"remove", Remove}, {"sort", Sort}, {nullptr, nullptr}};
        luaL_setfuncs(L, functions, 0);
    }
    lua_pop(L, 1);
}
