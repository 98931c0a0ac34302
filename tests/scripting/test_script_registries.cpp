// Two ownership faults of the binding that scripts could reach:
// - a grammar made with a registry of the script's own: the two hold each
//   other, so once the script's objects were gone neither was freed (about
//   4 KB each time);
// - the Python run time's type table, looked up through the import machinery
//   the first time an argument needed it: a script that had replaced
//   __import__ (or removed the run time's module) made that look-up read
//   through a null pointer;
// - a Python object of a result that outlived the Results it lives in: its
//   release wrote into the Results' freed memory.
#include "luacases.h"
#include "pycases.h"

#include "scriptmodule.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TRELLAN_HAVE_LSAN 1
#endif

namespace {

// Runs the script in a new engine many times: memory in use must not grow.
void ExpectNoGrowth(const std::string &what, const std::function<void()> &run)
{
    for (int i = 0; i < 20; i++)
        run();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 400; i++)
        run();
    const size_t after = mallinfo2().uordblks;
#ifdef TRELLAN_HAVE_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << what;
    (void)before;
    (void)after;
#else
    EXPECT_LT(after, before + 512 * 1024) << what << ": " << (after - before) / 400 << " bytes per run";
#endif
}

struct RegistryCase {
    const char *what;
    const char *lua;
    const char *python;
    const char *expected;
};

// Both orders of letting go, the state's close, and a grammar that outlives
// its registry's object and still works.
const RegistryCase kRegistryCases[] = {
    {"both left to the end", "local m = ostrix.GrammarManager() local g = ostrix.Grammar(m) print(g:getStructureCount())",
     "m = GrammarManager()\ng = Grammar(m)\nprint(g.getStructureCount())", "0\n"},
    {"the registry first",
     "local m = ostrix.GrammarManager() local g = ostrix.Grammar(m) m = nil collectgarbage()\n"
     "g:setName('kept') print(g:getName()) g = nil collectgarbage()",
     "m = GrammarManager()\ng = Grammar(m)\ndel m\ng.setName('kept')\nprint(g.getName())\ndel g", "kept\n"},
    {"the grammar first",
     "local m = ostrix.GrammarManager() local g = ostrix.Grammar(m) g = nil collectgarbage() m = nil collectgarbage()\n"
     "print('done')",
     "m = GrammarManager()\ng = Grammar(m)\ndel g\ndel m\nprint('done')", "done\n"},
    {"two grammars, one registry",
     "local m = ostrix.GrammarManager() local a, b = ostrix.Grammar(m), ostrix.Grammar(m) a = nil m = nil\n"
     "collectgarbage() print(b:getStructureCount())",
     "m = GrammarManager()\na, b = Grammar(m), Grammar(m)\ndel a, m\nprint(b.getStructureCount())", "0\n"},
};

TEST(ScriptRegistries, LuaGrammarAndItsRegistryGoTogether)
{
    for (const RegistryCase &c : kRegistryCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(luacases::RunEmbedded(c.lua), c.expected);
        ExpectNoGrowth(c.what, [&] { luacases::RunEmbedded(c.lua); });
    }
}

TEST(ScriptRegistries, PythonGrammarAndItsRegistryGoTogether)
{
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    for (const RegistryCase &c : kRegistryCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pycases::RunEmbedded(c.python), c.expected);
        ExpectNoGrowth(c.what, [&] { pycases::RunEmbedded(c.python); });
    }
}

// The first string argument that is not a str (None, a number) makes the run
// time look up its type of raw text; the script took the import machinery
// and the run time's module away before.
const char kWithoutImports[] = R"py(import builtins, sys
real_import = builtins.__import__
def refuse(*args, **kwargs):
    raise ImportError("no imports here")
runtime = sys.modules.pop("swig_runtime_data4", None)
builtins.__import__ = refuse
try:
    v = Value()
    v.setName(None)
    print(v.getName())
    try:
        v.setName(5)
    except TypeError as error:
        print(type(error).__name__, error)
    v.setName("size")
    print(v.getName(), type(Value()).__name__, ByteArray().getLength())
finally:
    builtins.__import__ = real_import
    if runtime is not None:
        sys.modules["swig_runtime_data4"] = runtime
)py";

const char kWithoutImportsOutput[] = "None\nTypeError in method 'Value_setName', argument 2 of type 'char const *'\n"
                                     "size Value 0\n";

TEST(ScriptRegistries, PythonTypeTableWithoutImports)
{
    EXPECT_EQ(pycases::RunPlain(kWithoutImports), kWithoutImportsOutput);
}

// The same in the program's engine, in a process of its own: the run time
// looks the type up once per process.
TEST(ScriptRegistriesDeathTest, PythonEngineTypeTableWithoutImports)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (ScriptingInitialize() != RC_SUCCESS)
                _exit(2);
            const std::string output = pycases::RunEmbedded(kWithoutImports);
            _exit(output == kWithoutImportsOutput ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Results that the script lets go before the results it got from them: every
// result object holds its Results (their count, `dummy`, shows it), so the
// results stay readable and their release comes first.
TEST(ScriptRegistries, PythonResultsOutliveTheirResultObjects)
{
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    const char script[] = R"py(g = Grammar(None)
s = Structure(g)
r = Results()
before = r.dummy
x = r.addStructureStart(s, 0, 0, "outer", True)
y = r.getResultByName("outer")
print(r.dummy - before)
del r
print(x.getName(), y.getName(), x.getLevel() == y.getLevel())
del x
print(y.getName())
)py";
    const std::string expected = "2\nouter outer True\nouter\n";
    EXPECT_EQ(pycases::RunEmbedded(script), expected);
    EXPECT_EQ(pycases::RunPlain(script), expected);
    ExpectNoGrowth("results let go first", [&] { pycases::RunEmbedded(script); });
}

} // namespace
