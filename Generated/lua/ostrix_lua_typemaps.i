// Lua: argument conversions, out-parameters and failing core calls.

// The generated opener gets another name: luaopen_ostrix (c/scripting/
// luabinding.cpp) sets the shared type table up once before it opens a state.
%begin %{
#define luaopen_ostrix OstrixLuaOpenGenerated
%}

%{
#include <climits>
#include <cmath>

// Lua ignores the codes of core calls: a failing method gives its default
// result (0, nil or nothing); the core has reported the failure itself.
static void OstrixCheck(RC rc, const char *function)
{
    (void)rc;
    (void)function;
}

// A refused call (OstrixRefuse) raises its text as an error once the
// method's steps have run; each thread records its own.
static thread_local bool OstrixLuaRefused = false;
static thread_local char OstrixLuaRefusal[256];

static void OstrixRefuse(const char *text)
{
    snprintf(OstrixLuaRefusal, sizeof OstrixLuaRefusal, "%s", text ? text : "Refused");
    OstrixLuaRefused = true;
}

static void OstrixFail(RC rc, const char *function, const char *what)
{
    const char *text = NULL;
    RCQueryText(rc, &text);
    char message[sizeof OstrixLuaRefusal];
    snprintf(message, sizeof message, "%s: %s (%s)", function ? function : "?", text ? text : "<unknown>",
             what ? what : "");
    OstrixRefuse(message);
}

// Lua numbers are doubles.  Integers are truncated toward zero; numbers
// beyond a type's range saturate and NaN gives 0, so that no conversion is
// undefined.
static long long OstrixLuaToSigned(lua_Number number)
{
    if (std::isnan(number))
        return 0;
    if (number >= 9223372036854775808.0)
        return LLONG_MAX;
    if (number < -9223372036854775808.0)
        return LLONG_MIN;
    return (long long)number;
}

// Negative numbers count modulo 2^64.
static unsigned long long OstrixLuaToUnsigned(lua_Number number)
{
    if (std::isnan(number))
        return 0;
    if (number < 0)
        return (unsigned long long)OstrixLuaToSigned(number);
    if (number >= 18446744073709551616.0)
        return ULLONG_MAX;
    return (unsigned long long)number;
}

// A byte pattern: nil, a string, or a pointer object.
static int OstrixLuaIsPattern(lua_State *L, int index)
{
    return lua_isnil(L, index) || lua_type(L, index) == LUA_TSTRING || lua_isuserdata(L, index);
}
%}

%include "lua/ostrix_lua_guards.i"

%exception {
    OstrixLuaRefused = false;
    if (OstrixStopBefore("$symname")) {
        SWIG_Lua_pushferrstring(L, "%s", OstrixStopText);
        goto fail;
    }
    $action
    if (OstrixLuaRefused) {
        OstrixLuaRefused = false;
        SWIG_Lua_pushferrstring(L, "%s", OstrixLuaRefusal);
        goto fail;
    }
}

// Integers.  Unsigned types up to 32 bits and size_t refuse negative numbers;
// an unsigned 64-bit argument takes them modulo 2^64; narrower types keep the
// low bits.
%typemap(in, checkfn="lua_isnumber") int, short, long, signed char, long long, signed long long
%{$1 = ($type)OstrixLuaToSigned(lua_tonumber(L, $input));%}

%typemap(in, checkfn="lua_isnumber") unsigned int, unsigned short, unsigned long, unsigned char, size_t
%{SWIG_contract_assert((lua_tonumber(L, $input) >= 0), "number must not be negative");
$1 = ($type)OstrixLuaToUnsigned(lua_tonumber(L, $input));%}

%typemap(in, checkfn="lua_isnumber") unsigned long long
%{$1 = ($type)OstrixLuaToUnsigned(lua_tonumber(L, $input));%}

// Enumerations, also those the interface passes as plain numbers: a number
// that is none of the type's values (ostrix_types.i) is an error naming the
// argument, and the core is not called.
%typemap(in, checkfn="lua_isnumber") enum SWIGTYPE, NUMBER_TYPE, SIGNED_TYPE, ORDER_TYPE
%{if (!OstrixEnumHas<$1_ltype>(lua_tonumber(L, $input))) {
    SWIG_Lua_pushferrstring(L, "Error in %s (arg %d), %s of type '%s': %s is none of its values (%d to %d)", "$symname",
                            $argnum, "$parmname", "$1_type", lua_tostring(L, $input),
                            (int)OstrixEnumRange<$1_ltype>::first, (int)OstrixEnumRange<$1_ltype>::last);
    goto fail;
}
$1 = ($1_ltype)(int)lua_tonumber(L, $input);%}

%typemap(out) long long, unsigned long long, size_t
%{  lua_pushnumber(L, (lua_Number)$1); SWIG_arg++;%}

// A script-module handle held by value: the object carries a copy of the
// handle itself, so nothing is allocated for it and nothing leaks.
%typemap(out) HSCRIPTENGINE_MODULE
%{  SWIG_Lua_NewPackedObj(L, (void *)&$1, sizeof($1), $&1_descriptor); SWIG_arg++;%}
%typemap(in, checkfn="lua_isuserdata") HSCRIPTENGINE_MODULE
%{  if (!SWIG_IsOK(OstrixLuaConvertPacked(L, $input, (void *)&$1, sizeof($1), $&1_descriptor))) {
      SWIG_fail_ptr("$symname", $argnum, $&1_descriptor);
    }%}

// A byte pattern: a Lua string (its bytes), nil, or a pointer object.  Its
// length never reaches past the end of a string given as the pattern.
%typemap(in, checkfn="OstrixLuaIsPattern") BYTE const *pattern
%{  if (lua_type(L, $input) == LUA_TSTRING) {
      $1 = ($1_ltype)lua_tostring(L, $input);
    } else if (!SWIG_IsOK(SWIG_ConvertPtr(L, $input, (void **)&$1, $descriptor, 0))) {
      SWIG_fail_ptr("$symname", $argnum, $descriptor);
    }%}
%typemap(in, checkfn="lua_isnumber") size_t patternLength
%{SWIG_contract_assert((lua_tonumber(L, $input) >= 0), "number must not be negative");
$1 = ($type)OstrixLuaToUnsigned(lua_tonumber(L, $input));
if (lua_type(L, $input - 1) == LUA_TSTRING && $1 > lua_rawlen(L, $input - 1))
    $1 = lua_rawlen(L, $input - 1);%}

// The text out-parameter of ByteView.readString: the argument stays (nil or
// a pointer object) and the text comes back as the method's result.
%typemap(in, checkfn="SWIG_isptrtype") char **ppszString (char *text = NULL)
%{  $1 = &text;%}
%typemap(argout) char **ppszString
%{  lua_pushstring(L, text$argnum); SWIG_arg++;%}
%typemap(freearg) char **ppszString
%{  free(text$argnum);%}

// Lua's collector paces itself by the memory Lua allocates, and finalizes a
// few objects per step: the small object that holds a mapping's Results says
// nothing of the Results' size, so a script mapping in a loop would pile up
// Results awaiting finalization.  Each mapping moves the collector on by the
// Results' size (about 8 KB of its own and 128 bytes a result).
%typemap(ret) Results *StructureMapper::process
%{  if ($1) {
        int64_t count = 0;
        if (ResultsQueryResultCount($1, &count) == 0)
            lua_gc(L, LUA_GCSTEP, (int)(count > 8 * 65536 ? 65536 : count / 8 + 8));
    }%}
