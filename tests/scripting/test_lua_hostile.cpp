// Scripts that misbehave: each ends with a code and a message, nothing
// crashes, the engine goes on working and what the program handed the script
// is as it was.
#include "luacases.h"

#include "bytearray.h"
#include "testsupport.h"
#include "tracecapture.h"

#include <chrono>

using luacases::Engine;

namespace {

using Clock = std::chrono::steady_clock;

// Asks to stop once the deadline has passed.
struct Deadline {
    Clock::time_point at;
    int questions = 0;
};

RC PastDeadline(void *context, bool *cancel)
{
    Deadline *deadline = static_cast<Deadline *>(context);
    deadline->questions++;
    *cancel = Clock::now() >= deadline->at;
    return 0;
}

RC NeverCancel(void *, bool *cancel)
{
    *cancel = false;
    return 0;
}

RC FailingQuestion(void *, bool *) { return RC_INVALID_CONTEXT; }

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

} // namespace

// A script that runs forever stops soon after the request (within a tenth of a
// second on an idle machine; the bound leaves room for a loaded one), even
// when it catches errors itself or spends its time in a few long library calls.
TEST(LuaHostileScripts, EndlessLoopsAreCanceled)
{
    Engine engine;
    const char *loops[] = {
        "while true do end",
        "while true do pcall(function() while true do end end) end",
        "local function f() return f() end f()",
        "while true do xpcall(function() while true do end end, function() while true do end end) end",
        "local t = setmetatable({}, {__index = function(t, k) while true do end end}) return t.x",
        "setmetatable({}, {__gc = function() while true do end end}) collectgarbage() while true do end",
        "debug.setmetatable({}, {__gc = function() while true do end end}) collectgarbage() while true do end",
        // Few instructions, each a long one: the allocations ask too.
        "while true do local s = string.rep('abcdefgh', 500000) end",
        "coroutine.wrap(function() while true do local s = string.rep('abcdefgh', 500000) end end)()",
        "while true do pcall(string.rep, 'abcdefgh', 500000) end",
    };
    for (const char *loop : loops) {
        SCOPED_TRACE(loop);
        Deadline deadline = {Clock::now() + std::chrono::milliseconds(100)};
        ASSERT_EQ(ScriptEngineSetCancelCallback(engine, PastDeadline, &deadline), RC_SUCCESS);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(engine.run(loop), RC_CANCELED);
        EXPECT_LT(Seconds(start), 5.0);
        EXPECT_GT(deadline.questions, 0);
        EXPECT_EQ(engine.output(), "error: Script canceled\n");
        // Without a request the engine runs the next script as usual.
        ASSERT_EQ(ScriptEngineSetCancelCallback(engine, NeverCancel, nullptr), RC_SUCCESS);
        EXPECT_EQ(engine.run("local n = 0 for i = 1, 300000 do n = n + i end print(n)"), RC_SUCCESS);
        EXPECT_EQ(engine.output(), "45000150000\n");
    }
    // A question that fails counts as a request to stop.
    ASSERT_EQ(ScriptEngineSetCancelCallback(engine, FailingQuestion, nullptr), RC_SUCCESS);
    EXPECT_EQ(engine.run("while true do end"), RC_CANCELED);
    ASSERT_EQ(ScriptEngineSetCancelCallback(engine, nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(engine.run("print('free again')"), RC_SUCCESS);
}

TEST(LuaHostileScripts, RecursionAndMemory)
{
    Engine engine;
    ASSERT_EQ(ScriptEngineSetMemoryLimit(engine, 64ull << 20), RC_SUCCESS);
    ByteArray *array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, "abc", 3), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "data", "ByteArray", array), RC_SUCCESS);
    struct Case {
        const char *script;
        RC rc;
        const char *output;
    };
    const char kOutOfMemory[] = "SCR 2000: Script stopped: out of memory (a script may hold 64 MiB at most)\n";
    const Case cases[] = {
        {"local function f(n) return f(n + 1) + 1 end return f(1)", RC_EXECUTE_LUA_SCRIPT,
         "error: [string \"local function f(n) return f(n + 1) + 1 end r...\"]:1: stack overflow\n"},
        {"local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x", RC_EXECUTE_LUA_SCRIPT,
         "error: [string \"local t = setmetatable({}, {__index = functio...\"]:1: C stack overflow\n"},
        {"local s = string.rep('x', 100 * 1024 * 1024) data:insertByte(0, 1) return #s", RC_OUT_OF_MEMORY,
         kOutOfMemory},
        {"local t = {} for i = 1, 1e9 do t[i] = i end", RC_OUT_OF_MEMORY, kOutOfMemory},
        {"local s = 'x' while true do s = s .. s end", RC_OUT_OF_MEMORY, kOutOfMemory},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(engine.run(c.script), c.rc);
        EXPECT_EQ(engine.output(), c.output);
        EXPECT_EQ(engine.run("collectgarbage() print(collectgarbage('count') < 4096, data:getLength())"), RC_SUCCESS);
        EXPECT_EQ(engine.output(), "true\t3\n");
    }
    int32_t references = 0;
    memcpy(&references, array, sizeof references);
    EXPECT_EQ(references, 1);
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}

// A script that changes how globals are set cannot make the engine's own
// global settings fail outside a protected call.  The state is given the
// globals set for it before what runs there next, and that fails with them.
TEST(LuaHostileScripts, GlobalsGuardedByTheScript)
{
    testsupport::TraceCapture trace;
    Engine engine;
    ASSERT_EQ(ScriptEngineSetGlobalLongLong(engine, "known", 1), RC_SUCCESS);
    ASSERT_EQ(engine.run("setmetatable(_G, {__newindex = function() error('no new globals', 0) end,"
                         " __index = function(t, k) error('no such global ' .. k, 0) end})"),
              0);
    EXPECT_EQ(ScriptEngineSetGlobalLongLong(engine, "known", 2), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineSetGlobalLongLong(engine, "fresh", 1), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineSetGlobalObject(engine, "freshObject", "ByteArray", nullptr), RC_SUCCESS);
    bool exists = true;
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, luacases::Text("missing"), &exists), RC_EXECUTE_LUA_SCRIPT);
    EXPECT_FALSE(exists);
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, luacases::Text("missing"), &exists), RC_EXECUTE_LUA_SCRIPT);
    EXPECT_FALSE(exists);
    EXPECT_EQ(engine.output(), "error: no new globals\nerror: no new globals\nerror: no such global missing\n");
    EXPECT_FALSE(trace.contains("Lua panic"));
    EXPECT_EQ(engine.run("print(known)"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "2\n");
}

// Finalizers that scripts leave behind run when the engine goes, each for a
// bounded time.
TEST(LuaHostileScripts, FinalizersThatNeverEnd)
{
    Clock::time_point start = Clock::now();
    {
        Engine engine;
        EXPECT_EQ(engine.run("for i = 1, 3 do setmetatable({}, {__gc = function() while true do end end}) end"),
                  RC_SUCCESS);
    }
    EXPECT_LT(Seconds(start), 5.0);
}

// A precompiled chunk could break the interpreter's own state, its hook
// among it: scripts load source text only, however they load.
TEST(LuaHostileScripts, PrecompiledChunksAreRefused)
{
    testsupport::TempDir dir;
    Engine engine;
    const std::string folder = dir.path();
    const std::string setup = "local dumped = string.dump(function() return 'ran' end)\n"
                              "local file = assert(io.open([[" +
                              folder +
                              "/dumped.lua]], 'wb'))\nfile:write(dumped) file:close()\n"
                              "package.path = [[" +
                              folder + "/?.lua]]\n";
    const char kRefused[] = "attempt to load a binary chunk (mode is 't')";
    struct Case {
        const char *script;
        std::string output;
    };
    const Case cases[] = {
        {"print(load(dumped))", std::string("nil\t") + kRefused + "\n"},
        {"print(load(dumped, 'x', 'b'))", std::string("nil\t") + kRefused + "\n"},
        {"print(select(2, loadfile(package.path:gsub('?', 'dumped'), 'b')):find(kRefused, 1, true) ~= nil)", "true\n"},
        {"print(select(2, pcall(dofile, (package.path:gsub('?', 'dumped')))):find(kRefused, 1, true) ~= nil)",
         "true\n"},
        {"print(select(2, pcall(require, 'dumped')):find(kRefused, 1, true) ~= nil)", "true\n"},
        // Source text loads as before, also as a module.
        {"print(load('return 1 + 1')())", "2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(engine.run(setup + "local kRefused = \"" + kRefused + "\"\n" + c.script), RC_SUCCESS);
        EXPECT_EQ(engine.output(), c.output);
    }
    testsupport::WriteFile(dir.file("textual.lua"), std::string("return 'module text'\n"));
    EXPECT_EQ(engine.run("package.path = [[" + folder + "/?.lua]] print(require('textual'))"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "module text\n");
}
