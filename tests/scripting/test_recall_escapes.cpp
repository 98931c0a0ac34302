// Scripts judged to read and change nothing beyond themselves that still
// reach shared state: through the strings' methods (Lua), through a
// generator's frame under names the script also assigns (Python).  Each is
// mapped with its outcomes recalled and mapped anew: both give the same, and
// the script runs as often both ways, since each of its runs may change what
// the next one gives.
#include "holdingitself.h"
#include "pycases.h"

#include "scriptengineimpl.h"

#include <string>

using namespace mappingcases;

namespace {

// Mapped both ways over a few bytes: the same results, and the script ran
// as often as mapping anew ran it.  Gives the comparisons made.
int ExpectSameBothWays(const std::string &script, SCRIPT_LANGUAGE language, const std::string &first)
{
    int compared = 0;
    for (size_t bytes : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        BothWays run = MapBothWays(script, bytes, language, first);
        EXPECT_EQ(run.recalled.elements, run.anew.elements);
        EXPECT_EQ(run.recalled.failed, run.anew.failed);
        EXPECT_EQ(run.recalled.scriptRuns, run.anew.scriptRuns);
        compared++;
    }
    return compared;
}

} // namespace

// The script names no global, yet its string's method, or what indexing a
// value of its own gives, is whatever an earlier script of the grammar left
// there: here a count of the calls, so that the element fails at every other
// run.  An earlier script changes the string table, or gives strings, numbers,
// nil, booleans or functions a metatable of its own (the metatable of a
// string that getmetatable gives a script cannot be written).
TEST(RecallEscapes, LuaStringMethodsChangedByAnotherScript)
{
    struct Row {
        const char *first;  // runs once, before
        const char *script; // the element of the structure that holds itself
    };
    const Row rows[] = {
        {"local calls = 0 string.len = function(s) calls = calls + 1 return calls end", "return ('x'):len() % 2 == 0"},
        {"local calls = 0 debug.setmetatable('', {__index = {len = function(s) calls = calls + 1 return calls end}})",
         "return ('x'):len() % 2 == 0"},
        {"local calls = 0 debug.setmetatable('', {__index = string, __add = function(a, b) calls = calls + 1 "
         "return calls end})",
         "return ('x' + 1) % 2 == 0"},
        {"local calls = 0 debug.setmetatable(0, {__index = function(n, k) calls = calls + 1 return calls end})",
         "return (0).x % 2 == 0"},
        {"local calls = 0 debug.setmetatable(nil, {__index = function(n, k) calls = calls + 1 return calls end})",
         "return (nil).x % 2 == 0"},
        {"local calls = 0 debug.setmetatable(true, {__index = function(n, k) calls = calls + 1 return calls end})",
         "return (false).x % 2 == 0"},
        {"local calls = 0 debug.setmetatable(print, {__index = function(n, k) calls = calls + 1 return calls end})",
         "return (function() end).x % 2 == 0"},
    };
    int compared = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.first);
        // a first script that fails would leave nothing to compare
        EXPECT_FALSE(MapHoldingItself(row.script, 1, false, 0, SCRIPT_LANGUAGE_LUA, row.first).failed);
        compared += ExpectSameBothWays(row.script, SCRIPT_LANGUAGE_LUA, row.first);
    }
    EXPECT_EQ(compared, 21);
    // with the strings as the program made them the same script is recalled
    for (size_t bytes : {2, 3}) {
        BothWays run = MapBothWays("return ('x'):len() % 2 == 0", bytes, SCRIPT_LANGUAGE_LUA, "changed = 1");
        EXPECT_EQ(run.recalled.elements, run.anew.elements);
        EXPECT_LT(run.recalled.scriptRuns, run.anew.scriptRuns);
    }
}

// A script that assigns the names of a frame's attributes may not ask for
// those attributes: through a generator's frame it reaches the builtins, or
// its engine's globals, and keeps a count there across its runs.
TEST(RecallEscapes, PythonFrameAttributesUnderAssignedNames)
{
    const char *const scripts[] = {
        "gi_frame = 0\nf_builtins = 0\nx = (i for i in 'a').gi_frame.f_builtins.setdefault('runs', []).append(0)\n",
        "gi_frame = 0\nf_globals = 0\nx = (i for i in 'a').gi_frame.f_globals.setdefault('runs', []).append(0)\n",
        "gi_code = 0\nco_consts = 0\nx = (i for i in 'a').gi_code.co_consts\n",
        "__builtins__ = 0\nx = 1\n",
    };
    int compared = 0;
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        // its verdict, learnt when an engine compiles it
        Script *handle = nullptr;
        ASSERT_EQ(ScriptCreate(&handle), RC_SUCCESS);
        ASSERT_EQ(ScriptSetLanguage(handle, SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
        HSTRING source = nullptr;
        ASSERT_EQ(StringCreateFromUtf8String(&source, nullptr, script), RC_SUCCESS);
        ASSERT_EQ(ScriptSetSource(handle, source), RC_SUCCESS);
        pycases::Engine engine;
        ASSERT_EQ(ScriptEngineLoadScript(engine, handle), RC_SUCCESS);
        bool alone = true;
        EXPECT_EQ(ScriptQueryStaysAlone(handle, &alone), RC_SUCCESS);
        EXPECT_FALSE(alone);
        StringDestroy(source);
        ScriptDestroy(handle);
        compared += ExpectSameBothWays(script, SCRIPT_LANGUAGE_PYTHON, "");
    }
    EXPECT_EQ(compared, 12);
}
