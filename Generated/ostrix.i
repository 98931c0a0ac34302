// The scripting interface `ostrix`: one description of the core's classes,
// functions and constants, from which the wrappers of every script language
// are generated (into the build tree).  What differs between the languages
// (argument conversions, out-parameters, how a failing core call surfaces,
// the engines' entry points) lives in one folder per language, included here.
%module ostrix

// Every class is declared with its constructor and release; nothing is made
// or freed behind the description's back.
%nodefaultctor;
%nodefaultdtor;

%include "ostrix_common.i"

// Conversions of arguments and results, and what a failing core call does.
#if defined(SWIGLUA)
%include "lua/ostrix_lua_typemaps.i"
#elif defined(SWIGPYTHON)
%include "python/ostrix_python_typemaps.i"
#else
#error "ostrix: no binding for this language"
#endif

%include "ostrix_types.i"
%include "ostrix_mapping_support.i"
%include "ostrix_classes.i"
%include "ostrix_constants.i"
%include "ostrix_runtime.i"
%include "ostrix_grammar.i"
%include "ostrix_mapping.i"
%include "ostrix_functions.i"
%include "ostrix_classnames.i"

// What only one language has, and the entry points its script engine calls.
#if defined(SWIGLUA)
%include "lua/ostrix_lua_engine.i"
#elif defined(SWIGPYTHON)
%include "python/ostrix_python_engine.i"
#endif
