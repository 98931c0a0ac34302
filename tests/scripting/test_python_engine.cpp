// The Python engine: output, failures, the namespace of each engine, calls
// and their return values, and the interpreter's isolation.
#include "pycases.h"

#include "bytearray.h"
#include "log.h"
#include "qorstring.h"
#include "qoscript.h"
#include "scriptengineapi.h"
#include "testsupport.h"
#include "value.h"

#include <unistd.h>

using luacases::Case;
using luacases::Text;
using pycases::RunCases;

TEST(PythonEngine, Output)
{
    RunCases({
        {"print gives one message per line", "print('a', 1, None)\nprint()\nprint('x\\ny')\n", "a 1 None\n\nx\ny\n"},
        {"text without a line feed waits for one", "import sys\nsys.stdout.write('x')\nprint('y')\n", "xy\n"},
        {"an exception of the top level is shown with its text",
         "print('before')\nraise ValueError('bad value')\nprint('after')\n", "before\nerror: ValueError: bad value\n"},
        {"a Python 2 print statement names its line", "x = 1\nprint 'old'\n",
         "load error: SyntaxError: Missing parentheses in call to 'print'. Did you mean print(...)?\n"},
        {"the interface without an import", "print(ENDIAN_BIG, ostrix.ENDIAN_LITTLE, Value().getType())\n", "2 3 0\n"},
    });
}

namespace {

// A function call's return values as text: "<type>:<value>" each.
std::string ValuesText(ScriptEngine *engine)
{
    GROW_ARRAY *values = nullptr;
    EXPECT_EQ(ScriptEngineQueryReturnValues(engine, &values), RC_SUCCESS);
    std::string out;
    for (uint32_t i = 0; values && i < values->count; i++) {
        Value *value = GROW_ARRAY_ITEM(values, Value *, i);
        VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
        ValueQueryType(value, &type);
        HSTRING text = nullptr;
        const char *utf8 = nullptr;
        if (type == VALUE_STRING && ValueQueryString(value, &text) == RC_SUCCESS && text)
            StringQueryUTF8String(text, &utf8);
        int64_t number = 0;
        double real = 0;
        bool flag = false;
        out += out.empty() ? "" : " ";
        switch (type) {
        case VALUE_STRING:
            out += std::string("string:") + (utf8 ? utf8 : "");
            break;
        case VALUE_NUMBER_SIGNED:
            ValueQueryNumberSigned(value, &number);
            out += "signed:" + std::to_string(number);
            break;
        case VALUE_NUMBER_UNSIGNED: {
            uint64_t unsignedNumber = 0;
            ValueQueryNumberUnsigned(value, &unsignedNumber);
            out += "unsigned:" + std::to_string(unsignedNumber);
            break;
        }
        case VALUE_NUMBER_FLOAT:
            ValueQueryNumberFloat(value, &real);
            out += "float:" + std::to_string(real);
            break;
        case VALUE_BOOLEAN:
            ValueQueryBoolean(value, &flag);
            out += flag ? "boolean:true" : "boolean:false";
            break;
        default:
            out += "other";
        }
    }
    return out;
}

struct Arguments {
    GROW_ARRAY array = GROW_ARRAY_INITIALIZER(sizeof(SCRIPT_ARGUMENT));
    ~Arguments() { GrowArrayEmpty(&array); }
    void add(SCRIPT_ARGUMENT argument) { EXPECT_EQ(GrowArrayAppend(&array, &argument, 1), RC_SUCCESS); }
    void addSigned(int64_t number)
    {
        SCRIPT_ARGUMENT argument = {};
        argument.type = SCRIPT_ARGUMENT_SIGNED;
        argument.value.signedNumber = number;
        add(argument);
    }
};

} // namespace

TEST(PythonEngine, CallsAndTheirValues)
{
    pycases::Engine engine;
    ASSERT_EQ(engine.run(R"py(def pair(): return 1, 'a'
def nothing(): return None
def listed(): return [1, 2]
def scalars(kind):
    return {0: 2.5, 1: True, 2: 'text', 3: 2**64 - 1, 4: -2**63, 5: 2**70}[kind]
def count(*args): return len(args)
def fails(): raise ValueError('no good')
def echo(a, b, c, d, e): return (a, b, c, d, e)
number = 7
)py"),
              RC_SUCCESS);
    struct Call {
        const char *name;
        std::vector<int64_t> arguments;
        RC rc;
        const char *values;
    } calls[] = {
        {"pair", {}, RC_SUCCESS, "signed:1 string:a"},
        {"nothing", {}, RC_SUCCESS, ""},
        {"listed", {}, RC_SUCCESS, ""},
        {"scalars", {0}, RC_SUCCESS, "float:2.500000"},
        {"scalars", {1}, RC_SUCCESS, "boolean:true"},
        {"scalars", {2}, RC_SUCCESS, "string:text"},
        {"scalars", {3}, RC_SUCCESS, "unsigned:18446744073709551615"},
        {"scalars", {4}, RC_SUCCESS, "signed:-9223372036854775808"},
        {"scalars", {5}, RC_SUCCESS, ""},
        {"count", {1, 2, 3, 4, 5, 6, 7, 8}, RC_SUCCESS, "signed:8"},
        {"count", {1, 2, 3, 4, 5, 6, 7, 8, 9}, RC_OUT_OF_RANGE, ""},
        {"fails", {}, RC_CALL_PYTHON_METHOD, ""},
        {"missing", {}, RC_CALL_PYTHON_METHOD, ""},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.name);
        Arguments arguments;
        for (int64_t number : call.arguments)
            arguments.addSigned(number);
        Text name(call.name);
        EXPECT_EQ(ScriptEngineCallFunction(engine, name, &arguments.array), call.rc);
        EXPECT_EQ(ValuesText(engine), call.values);
    }
    // What the failing calls and the values without a form said.
    std::string out = engine.output();
    EXPECT_NE(out.find("SCR 2000: Unhandled script return value\n"), std::string::npos) << out;
    EXPECT_NE(out.find("error: ValueError: no good\nSCR 2000: Error calling Python method 'fails'\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("error: AttributeError: module '__local__' has no attribute 'missing'\n"), std::string::npos)
        << out;

    bool exists = false;
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, Text("number"), &exists), RC_SUCCESS);
    EXPECT_TRUE(exists);
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, Text("absent"), &exists), RC_SUCCESS);
    EXPECT_FALSE(exists);
    engine.log.messages.clear();
    EXPECT_EQ(ScriptEngineDeleteMethod(engine, Text("pair")), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, Text("pair"), &exists), RC_SUCCESS);
    EXPECT_FALSE(exists);
    EXPECT_EQ(ScriptEngineDeleteMethod(engine, Text("pair")), RC_SUCCESS);
    EXPECT_TRUE(engine.log.has("SCR", 2000, "Error deleting method in Python interpreter: 'pair'")) << engine.output();

    SCRIPT_CLASS *element = nullptr, *structureElement = nullptr, *wrongCase = nullptr;
    EXPECT_EQ(ScriptEngineQueryScriptClass(engine, &element, "Element"), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineQueryScriptClass(engine, &structureElement, "StructureElement"), RC_SUCCESS);
    ASSERT_NE(element, nullptr);
    ASSERT_NE(structureElement, nullptr);
    EXPECT_EQ(element->typeRecord, structureElement->typeRecord);
    EXPECT_EQ(ScriptEngineQueryScriptClass(engine, &wrongCase, "element"), RC_SUCCESS);
    EXPECT_EQ(wrongCase, nullptr);
    EXPECT_EQ(ScriptEngineSetGlobalObject(engine, "x", "element", nullptr), RC_CLASS_NOT_FOUND);
}

// Every engine has its namespace: what one script sets, another never sees.
TEST(PythonEngine, EachEngineItsOwnNamespace)
{
    pycases::Engine first, second;
    ASSERT_EQ(ScriptEngineSetGlobalLongLong(first, "shared", 1), RC_SUCCESS);
    ASSERT_EQ(first.run("mine = 'first'\nprint(shared)\n"), RC_SUCCESS);
    EXPECT_EQ(first.output(), "1\n");
    ASSERT_EQ(second.run("print('mine' in globals(), 'shared' in globals())\n"), RC_SUCCESS);
    EXPECT_EQ(second.output(), "False False\n");
    ASSERT_EQ(first.run("print(mine)\n"), RC_SUCCESS);
    EXPECT_EQ(first.output(), "first\n");
}

// Every engine has its builtins too: a script that replaces or removes them,
// through its __builtins__ or the interpreter's builtins module, changes
// nothing for the engines there are already nor for later ones.
TEST(PythonEngine, EachEngineItsOwnBuiltins)
{
    struct Spoiler {
        const char *what;
        const char *script;
        const char *undo; // what the interpreter's module needs back
    };
    const Spoiler spoilers[] = {
        {"an entry replaced", "__builtins__['len'] = lambda x: 42\nprint(len([1, 2]))\n", ""},
        {"entries removed", "del __builtins__['isinstance'], __builtins__['__import__']\n", ""},
        {"the builtins module changed",
         "import builtins\nreal = builtins.len, builtins.print\nbuiltins.len = lambda x: 42\nbuiltins.print = None\n",
         "builtins.len, builtins.print = real\n"},
    };
    const char check[] = "import math\nprint(len([1, 2]), isinstance(1, int), math.floor(2.5))\n";
    for (const Spoiler &spoiler : spoilers) {
        SCOPED_TRACE(spoiler.what);
        pycases::Engine before, spoiling;
        ASSERT_EQ(spoiling.run(spoiler.script), RC_SUCCESS);
        EXPECT_EQ(spoiling.output().find("error"), std::string::npos) << spoiling.output();
        pycases::Engine after;
        for (pycases::Engine *engine : {&before, &after}) {
            ASSERT_EQ(engine->run(check), RC_SUCCESS);
            EXPECT_EQ(engine->output(), "2 True 2\n");
        }
        ASSERT_EQ(spoiling.run(std::string(spoiler.undo) + "pass\n"), RC_SUCCESS);
    }
}

// A script that ends the interpreter's way (SystemExit) ends only itself.
TEST(PythonEngine, SystemExitEndsOnlyTheScript)
{
    pycases::Engine engine;
    ASSERT_EQ(engine.run("import sys\nprint('one')\nsys.exit(3)\n"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "one\nerror: SystemExit: 3\n");
    ASSERT_EQ(engine.run("print('still here')\n"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "still here\n");
}

// `_ostrix` is the program's own: files of that name in the current folder,
// or anywhere on the module path, are never loaded; the current folder is
// not on the path at all.
TEST(PythonEngine, ModuleComesOnlyFromTheProgram)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("_ostrix.py"), std::string("print('foreign _ostrix')\n"));
    testsupport::WriteFile(dir.file("_ostrix.so"), std::string("not a library"));
    testsupport::WriteFile(dir.file("ostrix.py"), std::string("print('foreign ostrix')\n"));
    char *previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    pycases::Engine engine;
    RC rc = engine.run(R"py(import sys, os, _ostrix, ostrix
print(_ostrix.__name__, hasattr(_ostrix, '__file__'), getattr(ostrix, '__file__', None))
print('' in sys.path, os.getcwd() in sys.path, sys.flags.isolated, sys.flags.no_user_site)
)py");
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
    ASSERT_EQ(rc, RC_SUCCESS);
    EXPECT_EQ(engine.output(), "_ostrix False None\nFalse False 1 1\n");
}

// debugLog writes to the debug channel of the engine that runs the script.
TEST(PythonEngine, DebugLog)
{
    pycases::Engine engine;
    ASSERT_EQ(engine.run("print(debugLog('looked here'), debugLog(None))\n"), RC_SUCCESS);
    EXPECT_TRUE(engine.log.has("PYT", 6000, "Python: 'looked here'")) << engine.output();
    EXPECT_TRUE(engine.log.has("PYT", 6000, "Python: ''")) << engine.output();
    EXPECT_TRUE(engine.log.has("PYT", 4000, "Python: '0 0'")) << engine.output();
}

// A script that reads standard input fails at once instead of waiting on the
// program's input.
TEST(PythonEngine, NoStandardInput)
{
    pycases::Engine engine;
    ASSERT_EQ(engine.run("input()\n"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "error: RuntimeError: input(): lost sys.stdin\n");
}

// A script compiles once; a changed source is compiled again, on every engine
// that loads it.
TEST(PythonEngine, CompiledOncePerSource)
{
    pycases::Engine first, second;
    Script *script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    ASSERT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
    for (const char *source : {"print('one')\n", "print('two')\n"}) {
        Text text(source);
        ASSERT_EQ(ScriptSetSource(script, text), RC_SUCCESS);
        for (pycases::Engine *engine : {&first, &second}) {
            engine->log.messages.clear();
            ASSERT_EQ(ScriptEngineLoadScript(*engine, script), RC_SUCCESS);
            ASSERT_EQ(ScriptEngineRun(*engine), RC_SUCCESS);
            EXPECT_EQ(engine->output(), std::string(source).substr(7, 3) + "\n");
        }
        void *code = nullptr;
        ASSERT_EQ(ScriptQueryCompiledCode(script, &code), RC_SUCCESS);
        EXPECT_NE(code, nullptr);
    }
    EXPECT_EQ(ScriptDestroy(script), RC_SUCCESS);
}

// Code that loads no name, assigns only its module-level names and asks its
// own values for their plain methods stays alone: told from its text once an
// engine compiled it, and by the engine after a run that raised nothing.
// Everything else may read or change what another run sees: a builtin, an
// import, a global read, an attribute that leads to frames or codecs, a name
// that could stand for such an attribute.
TEST(PythonEngine, CodeThatStaysAlone)
{
    struct Row {
        const char *source;
        bool alone;
        bool quiet; // raises nothing
    };
    const Row rows[] = {
        {"", true, true},
        {"a = 1", true, true},
        {"u = '-'.join([c.upper() * 2 for c in 'abc']).split('-')", true, true},
        {"def f(x):\n    return x * 2\n", true, true},
        {"b = (lambda x: [y + 1 for y in x])([1, 2])", true, true},
        {"n = (5).to_bytes(2, 'big')\nd = {1: 'a'}.get(1, 'b').zfill(3)", true, true},
        {"try:\n    x = 1 / 0\nexcept:\n    x = 0\n", true, true},
        {"x = 1 / 0", true, false},
        {"a = 1\nb = a + 1", false, true},
        {"print('x', end='')", false, true},
        {"import os", false, true},
        {"n = int.from_bytes(b'1', 'big')", false, true},
        {"s = 'abc'.encode('utf-8')", false, true},
        {"s = '{0.__class__}'.format(1)", false, true},
        {"c = (1).__class__", false, true},
        {"f = (i for i in 'ab').gi_frame", false, true},
        {"def f():\n    return len('a')\n", false, true},
        {"x = [(a := c) for c in 'xy']", false, true},
        {"class C:\n    pass\n", false, true},
        {"join = 1", true, true},
        {"encode = 1", false, true},
        {"x = 1 +", false, false},
    };
    int told = 0;
    for (const Row &row : rows) {
        // each row's text is new to the process, so that not yet knowing it is seen
        const std::string source = std::string(row.source) + "\n# " + std::to_string(told) + " " +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        SCOPED_TRACE(row.source);
        Script *script = nullptr;
        ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
        ASSERT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
        ASSERT_EQ(ScriptSetSource(script, Text(source.c_str())), RC_SUCCESS);
        bool alone = true;
        EXPECT_EQ(ScriptQueryStaysAlone(script, &alone), RC_SUCCESS);
        EXPECT_FALSE(alone);
        pycases::Engine engine;
        ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineRun(engine), RC_SUCCESS);
        EXPECT_EQ(ScriptQueryStaysAlone(script, &alone), RC_SUCCESS);
        EXPECT_EQ(alone, row.alone);
        uint64_t runs = 0, out = 0;
        ASSERT_EQ(ScriptEngineQueryRuns(engine, &runs, &out), RC_SUCCESS);
        EXPECT_EQ(runs, 1u);
        EXPECT_EQ(out, row.alone && row.quiet ? 0u : 1u);
        ScriptDestroy(script);
        told++;
    }
    EXPECT_EQ(told, 22);
}
