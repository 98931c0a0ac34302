// The Lua engine: creation, output channels, loading and running, calls with
// typed arguments, return values, globals, the compiled-chunk cache and the
// panic guard.
#include "luacases.h"

#include "luabinding.h"
#include "luaengine.h"

#include "bytearray.h"
#include "qorstring.h"
#include "qoscript.h"
#include "tracecapture.h"
#include "value.h"

#include <lua.hpp>

#include <string>
#include <thread>
#include <vector>

using luacases::Engine;
using luacases::Message;
using luacases::MessageLog;
using luacases::Text;
using testsupport::TraceCapture;

namespace {

// The arguments of one call.
class Arguments {
public:
    ~Arguments() { GrowArrayEmpty(&array_); }
    // Appends in call order, which is the order the script function receives its parameters. The
    // argument comes by value and the object itself is returned, so calls can be chained and a
    // caller may go on changing its own argument afterwards.
    Arguments &add(SCRIPT_ARGUMENT argument)
    {
        EXPECT_EQ(GrowArrayAppend(&array_, &argument, 1), RC_SUCCESS);
        return *this;
    }
    GROW_ARRAY *get() { return &array_; }

private:
    // The item size given here must stay that of SCRIPT_ARGUMENT: add passes a count of items, not
    // of bytes.
    GROW_ARRAY array_ = GROW_ARRAY_INITIALIZER(sizeof(SCRIPT_ARGUMENT));
};

SCRIPT_ARGUMENT Argument(SCRIPT_ARGUMENT_TYPE type)
{
    // Zeroed first, so whatever a caller leaves unset reads as null or 0. The call with an object
    // but no class relies on that: its class pointer is null because nobody set it.
    SCRIPT_ARGUMENT argument = {};
    argument.type = type;
    return argument;
}

// The values of the engine's last run or call, described.
std::vector<std::string> Values(ScriptEngine *engine)
{
    // Each value becomes its type's number, a colon and its content: a returned 1 reads "5:1", the
    // text a reads "6:a", true reads "2:true". The tests thus check type and content in one
    // comparison.
    GROW_ARRAY *values = nullptr;
    EXPECT_EQ(ScriptEngineQueryReturnValues(engine, &values), RC_SUCCESS);
    std::vector<std::string> out;
    // The array pointer may still be null after a successful query, and the loop then yields an
    // empty list.
    for (uint32_t i = 0; values && i < values->count; i++) {
        Value *value = GROW_ARRAY_ITEM(values, Value *, i);
        // Starts at 0 so that a value whose type query sets nothing is described as "0:" and skips
        // the number query below.
        VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
        ValueQueryType(value, &type);
        std::string text = std::to_string(type) + ":";
        if (type == VALUE_STRING) {
            HSTRING string = nullptr;
            ValueQueryString(value, &string);
            text += StringGetUTF8String(string);
        } else if (type == VALUE_BOOLEAN) {
            bool flag = false;
            ValueQueryBoolean(value, &flag);
            text += flag ? "true" : "false";
        } else if (type != 0) {
            double number = 0;
            ValueQueryNumberFloat(value, &number);
            char buffer[64];
            // Seventeen significant digits tell any two doubles apart and still print 2^53 as
            // 9007199254740992, without an exponent.
            snprintf(buffer, sizeof buffer, "%.17g", number);
            text += buffer;
        }
        out.push_back(text);
    }
    return out;
}

// Entries of the engine's registry table.
RC CountRegistry(lua_State *L, void *count)
{
    int *n = static_cast<int *>(count);
    *n = 0;
    // The nil key starts the traversal. Each lua_next takes the key off the stack and pushes the
    // next key with its value; at the end it pushes nothing, so the stack is left as it was found.
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
        ++*n;
        // Pops the value only: the key must stay on top for the next lua_next.
        lua_pop(L, 1);
    }
    return 0;
}

// Counts inside LuaEngineGuard, which hands the callback the engine's own lua_State and the
// address of count. The registry also holds entries that are not cached chunks, so callers compare
// two sizes and do not rely on one number.
int RegistrySize(ScriptEngine *engine)
{
    int count = 0;
    EXPECT_EQ(LuaEngineGuard(engine, CountRegistry, &count), RC_SUCCESS);
    return count;
}

} // namespace

TEST(LuaEngine, Creation)
{
    TraceCapture trace;
    EXPECT_EQ(ScriptingInitialize(), RC_SUCCESS);
    MessageLog log;
    // An address no engine can have: if it is still there after the two refused calls, a failed
    // creation leaves the caller's pointer alone.
    ScriptEngine *engine = reinterpret_cast<ScriptEngine *>(1);
    EXPECT_EQ(ScriptEngineCreate(&engine, 1, SCRIPT_LANGUAGE_LUA, nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptEngineCreate(&engine, 1, SCRIPT_LANGUAGE_NONE, log.source(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(engine, reinterpret_cast<ScriptEngine *>(1));

    // Another language: an engine that runs nothing.
    ASSERT_EQ(ScriptEngineCreate(&engine, 1, static_cast<SCRIPT_LANGUAGE>(2), log.source(), nullptr), RC_SUCCESS);
    Script *script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineRun(engine), RC_SUCCESS);
    // Even a function that does not exist counts as a success here, since this engine looks
    // nothing up.
    EXPECT_EQ(ScriptEngineCallFunction(engine, Text("f"), nullptr), RC_SUCCESS);
    EXPECT_TRUE(Values(engine).empty());
    EXPECT_EQ(ScriptEngineDestroy(engine), RC_SUCCESS);

    // An engine for a script has it loaded; references keep it.
    Text source("print('loaded')");
    ASSERT_EQ(ScriptSetSource(script, source), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineCreateForScript(&engine, 1, script, log.source(), nullptr), RC_SUCCESS);
    ScriptEngine *reference = nullptr;
    // From here the engine has two owners. The first destroy gives back one of them, and the run
    // through the reference shows that the engine and its loaded script are still there; the
    // destroy of the reference gives back the last.
    ASSERT_EQ(ScriptEngineCreateReference(&reference, engine), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineDestroy(engine), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineRun(reference), RC_SUCCESS);
    // The text appears once, so creating the engine only loaded the script and the run printed it.
    EXPECT_EQ(luacases::OutputOf(log.messages), "loaded\n");
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    EXPECT_EQ(ScriptEngineQueryLanguage(reference, &language), RC_SUCCESS);
    // The script was never given a language, yet the engine made for it reports Lua.
    EXPECT_EQ(language, SCRIPT_LANGUAGE_LUA);
    EXPECT_EQ(ScriptEngineDestroy(reference), RC_SUCCESS);
    ScriptDestroy(script);
}

TEST(LuaEngine, OutputChannels)
{
    TraceCapture trace;
    Engine engine;
    // Six calls that print give six messages, one for each call, whatever newlines the text itself
    // holds.
    EXPECT_EQ(engine.run(R"lua(print("a", 1, nil)
print()
print("x\n")
print("y\n\n")
print("100% %s %n")
debugLog("d", 2)
)lua"),
              0);
    const std::vector<Message> &m = engine.log.messages;
    // Must stop the test on failure, because the lines below index the messages.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].category, "LUA");
    EXPECT_EQ(m[0].number, 4000);
    EXPECT_EQ(m[0].severity, SEVERITY_INFO);
    EXPECT_EQ(m[0].text, "Lua: 'a\t1\tnil'");
    EXPECT_EQ(m[1].text, "Lua: ''");
    EXPECT_EQ(m[2].text, "Lua: 'x'");
    // Just one newline at the end of the printed text is taken off: "x\n" arrives as x, while
    // "y\n\n" keeps one of its two.
    EXPECT_EQ(m[3].text, "Lua: 'y\n'");
    EXPECT_EQ(m[4].text, "Lua: '100% %s %n'");
    EXPECT_EQ(m[5].category, "LUA");
    EXPECT_EQ(m[5].number, 6000);
    EXPECT_EQ(m[5].severity, SEVERITY_DEBUG);
    EXPECT_EQ(m[5].text, "Lua: 'd\t2'");

    // tostring must give strings; a failed print leaves nothing behind.
    EXPECT_EQ(engine.run("saved = tostring\ntostring = function() return {} end\nprint(1)"), RC_EXECUTE_LUA_SCRIPT);
    EXPECT_EQ(engine.output(),
              "error: [string \"saved = tostring...\"]:3: 'tostring' must return a string to 'print'\n");
    EXPECT_EQ(engine.run("tostring = saved print('clean')"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "clean\n");

    // Channels 0 to 2 only; standard error is an error message.
    EXPECT_EQ(ScriptOutputChannelFlush(engine, 3), RC_INVALID_PARAMETER);
    EXPECT_TRUE(trace.contains("No output channel selected"));
    engine.log.messages.clear();
    // The length counts the newline but not the terminating zero. The text becomes a message at
    // the flush, again without its last newline.
    EXPECT_EQ(ScriptOutputChannelAppend(engine, SCRIPT_CHANNEL_STDERR, "oops\n", 5), RC_SUCCESS);
    EXPECT_EQ(ScriptOutputChannelFlush(engine, SCRIPT_CHANNEL_STDERR), RC_SUCCESS);
    ASSERT_EQ(engine.log.messages.size(), 1u);
    EXPECT_EQ(engine.log.messages[0].number, 2000);
    EXPECT_EQ(engine.log.messages[0].severity, SEVERITY_ERROR);
    EXPECT_EQ(engine.log.messages[0].text, "Lua: 'oops'");
}

TEST(LuaEngine, ReturnValues)
{
    Engine engine;
    struct Case {
        const char *script;
        // The expected values in the form the Values helper gives them.
        std::vector<std::string> values;
        const char *output;
    };
    // One engine runs the rows in this order and its value slots carry over, so a row can depend
    // on the one before: the table row expects the 4:0 that the userdata row left. 2^53 + 1 is
    // computed as a double, which cannot hold 9007199254740993 and rounds to 9007199254740992.
    const Case cases[] = {
        // In the order of the return statement, as a Python tuple gives them.
        {"return 1, 'a'", {"5:1", "6:a"}, ""},
        {"return nil, true, false", {"4:0", "2:true", "2:false"}, ""},
        {"return 2^53 + 1, -0.5", {"5:9007199254740992", "5:-0.5"}, ""},
        {"return", {}, ""},
        {"return ostrix.ByteArray()", {"4:0"}, "SCR 2000: Unhandled script return value of type 'userdata'\n"},
        // A table leaves its slot as it was (the signed 0 above).
        {"return {}", {"4:0"}, "SCR 2000: Unhandled script return value of type 'table'\n"},
        {"return print", {"4:0"}, "SCR 2000: Unhandled script return value of type 'function'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        // A value of an unhandled type is reported in the output but does not fail the run.
        ASSERT_EQ(engine.run(c.script), RC_SUCCESS);
        EXPECT_EQ(Values(engine), c.values);
        EXPECT_EQ(engine.output(), c.output);
    }

    // The values are the engine's, made once per slot.
    ASSERT_EQ(engine.run("return 1"), RC_SUCCESS);
    GROW_ARRAY *first = nullptr, *second = nullptr;
    ASSERT_EQ(ScriptEngineQueryReturnValues(engine, &first), RC_SUCCESS);
    // The slot's pointer is taken before the second run, which may reuse the same array. The run
    // then writes a text into the Value that held the number 1, so a caller must not expect a
    // value to outlast the next run.
    Value *slot = GROW_ARRAY_ITEM(first, Value *, 0);
    ASSERT_EQ(engine.run("return 'two'"), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineQueryReturnValues(engine, &second), RC_SUCCESS);
    EXPECT_EQ(GROW_ARRAY_ITEM(second, Value *, 0), slot);
}

TEST(LuaEngine, Calls)
{
    Engine engine;
    // The function describe returns two values: its arguments as one comma-separated text, and
    // their count. It counts with select("#"), which includes nil arguments, and stores each as
    // text, so a nil leaves no hole in the table that is joined.
    ASSERT_EQ(engine.run(R"lua(function describe(...)
    local t = {}
    for i = 1, select("#", ...) do
        local v = select(i, ...)
        t[#t + 1] = type(v) == "userdata" and swig_type(v) or tostring(v)
    end
    return table.concat(t, ","), select("#", ...)
end
function fail() error("boom %s") end
number = 5
)lua"),
              0);
    ByteArray *array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    SCRIPT_CLASS *byteArrayClass = nullptr;
    // An object argument carries its class along with its pointer; the class is looked up by name
    // in the engine that will receive the call.
    ASSERT_EQ(ScriptEngineQueryScriptClass(engine, &byteArrayClass, "ByteArray"), RC_SUCCESS);
    Text text("x%s");

    Arguments arguments;
    SCRIPT_ARGUMENT object = Argument(SCRIPT_ARGUMENT_OBJECT);
    object.value.scriptClass = byteArrayClass;
    object.object = array;
    // Keeps the class and drops only the object: a null object arrives in the script as nil and
    // still counts as an argument.
    SCRIPT_ARGUMENT none = object;
    none.object = nullptr;
    SCRIPT_ARGUMENT number = Argument(SCRIPT_ARGUMENT_FLOAT);
    number.value.number = 1.5;
    SCRIPT_ARGUMENT signedNumber = Argument(SCRIPT_ARGUMENT_SIGNED);
    signedNumber.value.signedNumber = -2;
    SCRIPT_ARGUMENT unsignedNumber = Argument(SCRIPT_ARGUMENT_UNSIGNED);
    unsignedNumber.value.unsignedNumber = 1ull << 63;
    SCRIPT_ARGUMENT string = Argument(SCRIPT_ARGUMENT_STRING);
    string.value.string = text;
    SCRIPT_ARGUMENT boolean = Argument(SCRIPT_ARGUMENT_BOOLEAN);
    boolean.value.boolean = true;
    SCRIPT_ARGUMENT file = Argument(SCRIPT_ARGUMENT_FILE);
    arguments.add(object)
        .add(none)
        .add(number)
        .add(signedNumber)
        .add(unsignedNumber)
        .add(string)
        .add(boolean)
        .add(file);
    ASSERT_EQ(ScriptEngineCallFunction(engine, Text("describe"), arguments.get()), RC_SUCCESS);
    // Eight arguments were added but the script counts seven: the file argument is not handed
    // over, while the nil in second place is. The text x%s arrives with its percent sign
    // untouched.
    EXPECT_EQ(Values(engine), (std::vector<std::string>{
                                  "6:struct ByteArray *|ByteArray *,nil,1.5,-2,-9.2233720368548e+18,x%s,true", "5:7"}));
    // No arguments at all.
    ASSERT_EQ(ScriptEngineCallFunction(engine, Text("describe"), nullptr), RC_SUCCESS);
    // Joining an empty table gives an empty text, hence "6:" with nothing after the colon.
    EXPECT_EQ(Values(engine), (std::vector<std::string>{"6:", "5:0"}));

    // An object argument needs its class.
    Arguments classless;
    SCRIPT_ARGUMENT bare = Argument(SCRIPT_ARGUMENT_OBJECT);
    bare.object = array;
    classless.add(bare);
    EXPECT_EQ(ScriptEngineCallFunction(engine, Text("describe"), classless.get()), RC_INVALID_PARAMETER);

    // The log is cleared by hand around these direct calls, so that each output compared holds the
    // messages of one call.
    engine.log.messages.clear();
    EXPECT_EQ(ScriptEngineCallFunction(engine, Text("fail"), nullptr), RC_EXECUTE_LUA_SCRIPT);
    // Lua names a chunk given as text after its first line, and 9 is the line of that chunk on
    // which fail stands, although the error is raised in a later call.
    EXPECT_EQ(engine.output(), "error: [string \"function describe(...)...\"]:9: boom %s\n");
    engine.log.messages.clear();
    EXPECT_EQ(ScriptEngineCallFunction(engine, Text("missing"), nullptr), RC_EXECUTE_LUA_SCRIPT);
    // No chunk name or line precedes this message, because the call comes from C and not from a
    // line of Lua.
    EXPECT_EQ(engine.output(), "error: attempt to call a nil value\n");

    bool exists = false;
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, Text("describe"), &exists), RC_SUCCESS);
    EXPECT_TRUE(exists);
    // A global of that name exists but holds the number 5, so the answer depends on the type as
    // well as the name.
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, Text("number"), &exists), RC_SUCCESS);
    EXPECT_FALSE(exists);
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, Text("missing"), &exists), RC_SUCCESS);
    EXPECT_FALSE(exists);
    // Lua keeps its functions: deleting one changes nothing.
    EXPECT_EQ(ScriptEngineDeleteMethod(engine, Text("describe")), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, Text("describe"), &exists), RC_SUCCESS);
    EXPECT_TRUE(exists);

    // The engine never released the array it was handed.
    int32_t references = 0;
    // Reads the reference count straight from the object's first four bytes, so this check depends
    // on the count staying the first member of ByteArray. The 1 is the reference ByteArrayCreate
    // gave, which the destroy below gives back.
    memcpy(&references, array, sizeof references);
    EXPECT_EQ(references, 1);
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}

TEST(LuaEngine, Globals)
{
    Engine engine;
    // One more than a double can hold exactly. The script formats it with %.0f, which works on a
    // double, and so prints 9007199254740992.
    ASSERT_EQ(ScriptEngineSetGlobalLongLong(engine, "big", (1ll << 53) + 1), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineSetGlobalLongLong(engine, "negative", -5), RC_SUCCESS);
    // Also defines the function later, which the next run calls to show that it was kept.
    ASSERT_EQ(engine.run("print(string.format('%.0f', big), negative) function later() return 'kept' end"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "9007199254740992\t-5\n");
    // Globals and functions stay across loads.
    ASSERT_EQ(engine.run("print(later(), negative)"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "kept\t-5\n");

    ByteArray *array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineSetGlobalObject(engine, "data", "NoSuchClass", array), RC_CLASS_NOT_FOUND);
    // Class names are matched with their case: bytearray does not find ByteArray.
    EXPECT_EQ(ScriptEngineSetGlobalObject(engine, "data", "bytearray", array), RC_CLASS_NOT_FOUND);
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "data", "ByteArray", array), RC_SUCCESS);
    // A borrowed object: dropping and collecting it releases nothing.
    ASSERT_EQ(engine.run("data:insertByte(0, 7) print(data:getLength(), data.dummy) data = nil collectgarbage()"), 0);
    EXPECT_EQ(engine.output(), "1\t1\n");
    int32_t references = 0;
    memcpy(&references, array, sizeof references);
    EXPECT_EQ(references, 1);
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}

TEST(LuaEngine, LoadAndRunFailures)
{
    TraceCapture trace;
    Engine engine;
    struct Case {
        const char *script;
        RC rc;
        const char *output;
    };
    // A script that does not compile is reported as "load error", one that fails while running as
    // "error". Level 0 in error keeps the chunk name and line out of the message. The last row's
    // __tostring loops forever: the run can only return if the error report describes the table by
    // its type and does not call that function.
    const Case cases[] = {
        {"return +", RC_EXECUTE_LUA_SCRIPT, "load error: [string \"return +\"]:1: unexpected symbol near '+'\n"},
        // The error text is passed on as it stands, never used as a format.
        {"error('%s%s%n%n', 0)", RC_EXECUTE_LUA_SCRIPT, "error: %s%s%n%n\n"},
        {"error({})", RC_EXECUTE_LUA_SCRIPT, "error: (error object is a table value)\n"},
        {"error()", RC_EXECUTE_LUA_SCRIPT, "error: (error object is a nil value)\n"},
        {"error(true)", RC_EXECUTE_LUA_SCRIPT, "error: (error object is a boolean value)\n"},
        {"error(42.5, 0)", RC_EXECUTE_LUA_SCRIPT, "error: 42.5\n"},
        {"error(setmetatable({}, {__tostring = function() while true do end end}))", RC_EXECUTE_LUA_SCRIPT,
         "error: (error object is a table value)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(engine.run(c.script), c.rc);
        EXPECT_EQ(engine.output(), c.output);
        // The engine goes on working.
        EXPECT_EQ(engine.run("print('still here')"), RC_SUCCESS);
        EXPECT_EQ(engine.output(), "still here\n");
    }
    // The trace gets the error text with its percent signs intact, like the message log.
    EXPECT_TRUE(trace.contains("%s%s%n%n"));

    // Running needs a loaded script.
    EXPECT_EQ(ScriptEngineRun(engine), RC_INVALID_CONTEXT);
}

// The compiled chunks are kept by source text and their registry references
// given back: a million runs of one script leave the registry as it was, and
// many different scripts stay within the cache's bound.
TEST(LuaEngine, ChunkCacheKeepsTheRegistryBounded)
{
    Engine engine;
    // A first run before the measurement, so that whatever the engine puts into its registry for a
    // first script is already part of the base.
    ASSERT_EQ(engine.run("return 1"), RC_SUCCESS);
    const int base = RegistrySize(engine);
    Script *script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    Text source("return 2");
    ASSERT_EQ(ScriptSetSource(script, source), RC_SUCCESS);
    for (int i = 0; i < 1000000; i++) {
        ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineRun(engine), RC_SUCCESS);
    }
    EXPECT_EQ(Values(engine), (std::vector<std::string>{"5:2"}));
    // Room for one more entry, the chunk of "return 2": the million loads must share it.
    EXPECT_LE(RegistrySize(engine), base + 1);

    for (int i = 0; i < 2000; i++) {
        Text text(("return " + std::to_string(i)).c_str());
        ASSERT_EQ(ScriptSetSource(script, text), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineRun(engine), RC_SUCCESS);
    }
    // Two thousand different sources may add no more than 256 entries, so older chunks have to
    // give their references back along the way.
    EXPECT_LE(RegistrySize(engine), base + 256);
    // A script whose chunk was dropped compiles again.
    ASSERT_EQ(ScriptSetSource(script, source), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineRun(engine), RC_SUCCESS);
    EXPECT_EQ(Values(engine), (std::vector<std::string>{"5:2"}));
    ScriptDestroy(script);
}

namespace {

RC RaiseUnprotected(lua_State *L, void *)
{
    lua_pushstring(L, "boom");
    // Does not return: it jumps to the nearest protected call and, with none around, ends in the
    // panic handler. The return below only completes the function's signature.
    lua_error(L);
    return 0;
}

} // namespace

// An error outside any protected call is caught: traced, the call fails with
// a code, the process goes on; the state is not used again.
TEST(LuaEngine, PanicIsCaught)
{
    TraceCapture trace;
    Engine engine;
    EXPECT_EQ(LuaEngineGuard(engine, RaiseUnprotected, nullptr), RC_EXECUTE_LUA_SCRIPT);
    EXPECT_TRUE(trace.contains("Lua panic: 'boom'"));
    EXPECT_EQ(engine.run("print('after')"), RC_EXECUTE_LUA_SCRIPT);
    EXPECT_TRUE(trace.contains("Lua state unusable after a panic"));
    // Each engine has its own Lua state, so the panic in the first one does not reach this one.
    Engine other;
    EXPECT_EQ(other.run("print('another engine')"), 0);
    EXPECT_EQ(other.output(), "another engine\n");
}

// Engines made on several threads at once, each opening the module in its
// own state, while the shared type table is set up.
TEST(LuaEngine, TypesSetUpOnceAcrossThreads)
{
    EXPECT_EQ(ScriptingInitialize(), RC_SUCCESS);
    std::vector<std::thread> threads;
    // Sized before any thread starts and not resized after, so each thread can write its own
    // element without a lock.
    std::vector<std::string> outputs(8);
    for (size_t t = 0; t < outputs.size(); t++)
        threads.emplace_back([&outputs, t] {
            for (int i = 0; i < 20; i++) {
                // A new engine in every round, so creating and destroying engines keeps
                // overlapping between the threads.
                Engine engine;
                engine.run("local a = ostrix.ByteArray() a:insertByte(0, 1) print(swig_type(a), a:getLength())");
                outputs[t] += engine.output();
            }
        });
    // All threads must have ended before the outputs are compared, and before the vector they
    // refer to goes away.
    for (std::thread &thread : threads)
        thread.join();
    std::string expected;
    for (int i = 0; i < 20; i++)
        expected += "struct ByteArray *|ByteArray *\t1\n";
    for (const std::string &output : outputs)
        EXPECT_EQ(output, expected);
}

// A chunk that reads and writes no global and no upvalue (its environment is
// one) stays alone: told from its text, and by the engine after a run that
// succeeded.  A run that fails, or that the script's own metatable on the
// globals could reach, is not.
TEST(LuaEngine, ChunksThatStayAlone)
{
    struct Row {
        const char *source;
        // The answer expected from the text alone, without running it.
        bool alone;
        bool runs; // runs without an error
    };
    // Calling a method on a string, as in ('x'):rep(i), finds it through the string metatable and
    // reads no global, so it stays alone; string.rep does read the global string. A local of the
    // chunk used inside a nested function is an upvalue there and counts against it. The row
    // adding 1 to nil stays alone by its text but fails when run, so there the two answers differ.
    const Row rows[] = {
        {"", true, true},
        {"local a = 1", true, true},
        {"local t = {} for i = 1, 3 do t[i] = ('x'):rep(i) end return #t[3], t[2]:upper()", true, true},
        {"local function f(x) return x * 2 end return f(21)", true, true},
        {"local a = nil return a + 1", true, false},
        {"a = 1", false, true},
        {"return x", false, true},
        {"print('hello')", false, true},
        {"local s = string return s.rep('x', 2)", false, true},
        {"local e = _ENV return e", false, true},
        {"local a = 1 local function f() return a end return f()", false, true},
        {"local f = function() return y end return f()", false, true},
        {"return 1 +", false, false},
    };
    int told = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.source);
        Script *script = nullptr;
        ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
        ASSERT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_LUA), RC_SUCCESS);
        ASSERT_EQ(ScriptSetSource(script, Text(row.source)), RC_SUCCESS);
        // Starts as the opposite of the expected answer, so a query that writes nothing fails the
        // check.
        bool alone = !row.alone;
        EXPECT_EQ(ScriptQueryStaysAlone(script, &alone), RC_SUCCESS);
        EXPECT_EQ(alone, row.alone);
        ScriptDestroy(script);

        // A new engine for each row: its counters start at 0, and a global set by one row cannot
        // reach the next.
        Engine engine;
        uint64_t runs = 0, out = 0;
        RC rc = engine.run(row.source);
        EXPECT_EQ(rc == RC_SUCCESS, row.runs);
        ASSERT_EQ(ScriptEngineQueryRuns(engine, &runs, &out), RC_SUCCESS);
        // A script that does not compile never starts and leaves runs at 0, so there is nothing to
        // compare. One that fails while running has been counted and is checked.
        if (rc == RC_SUCCESS || runs > 0) {
            EXPECT_EQ(runs, 1u);
            // Not counted as out only when the text stays alone and the run succeeded. The row
            // adding 1 to nil passes the first test and fails the second, so it expects 1.
            EXPECT_EQ(out, row.alone && row.runs ? 0u : 1u);
            told++;
        }
    }
    // Twelve of the thirteen rows get this far; "return 1 +" is the one that does not compile.
    EXPECT_EQ(told, 12);

    // a metatable on the globals turns the next runs out, whatever they read
    Engine engine;
    ASSERT_EQ(engine.run("local a = 1"), RC_SUCCESS);
    // This run is itself out, since it reads the globals setmetatable and _G.
    ASSERT_EQ(engine.run("setmetatable(_G, {__newindex = function(t, k, v) rawset(t, k, v) end})"), RC_SUCCESS);
    ASSERT_EQ(engine.run("local a = 1"), RC_SUCCESS);
    uint64_t runs = 0, out = 0;
    ASSERT_EQ(ScriptEngineQueryRuns(engine, &runs, &out), RC_SUCCESS);
    EXPECT_EQ(runs, 3u);
    // The first and third runs have the same source, but only the first stays alone: the second
    // counts for its globals, the third for the metatable now in place, which makes 2 of 3.
    EXPECT_EQ(out, 2u);
}
