// A script cannot switch its own stop off: whatever it does to the hooks and
// traces its interpreter offers, a Stop (the cancel question of its engine)
// and a mapping's cancel still end it soon, and later scripts of the process
// run as usual.  A script that still ran after the bound would run forever:
// the test program then ends at once with the failure said, never hangs.
#include "mappingcases.h"
#include "pycases.h"
#include "stopcases.h"

#include "tracecapture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using mappingcases::GrammarText;
using mappingcases::Mapping;
using mappingcases::Number;
using mappingcases::ScriptElement;

namespace {

using stopcases::CancelAfter100ms;
using stopcases::Clock;
using stopcases::SecondsSince;
using stopcases::StopWantedAfter100ms;

// Generous for a loaded machine of two processors: a script still running
// then would run for ever.  A stop that works ends the script within half a
// second of the stop (asked for 0.1 s after the start).
constexpr double kBoundSeconds = 5.0;
constexpr double kStopSeconds = 0.5;

template <typename Work> void WithinBound(const std::string &what, Work work)
{
    stopcases::WithinBound(kBoundSeconds, what, work);
}

struct Case {
    const char *name;
    SCRIPT_LANGUAGE language;
    const char *script;
};

// Each would loop for good if the stop could be switched off.
const Case kCases[] = {
    {"Lua: hook removed", SCRIPT_LANGUAGE_LUA, "pcall(debug.sethook) while true do end"},
    {"Lua: hook replaced", SCRIPT_LANGUAGE_LUA, "pcall(debug.sethook, function() end, '', 0) while true do end"},
    {"Lua: hook removed in a coroutine", SCRIPT_LANGUAGE_LUA,
     "coroutine.wrap(function() pcall(debug.sethook) while true do end end)()"},
    {"Lua: hook removed, errors caught", SCRIPT_LANGUAGE_LUA,
     "pcall(debug.sethook) while true do pcall(function() while true do end end) end"},
    {"Lua: the raw setmetatable from a guard's upvalue", SCRIPT_LANGUAGE_LUA,
     "local _, raw = debug.getupvalue(setmetatable, 1)\n"
     "pcall(raw, {}, {__gc = function() while true do end end}) collectgarbage() while true do end"},
    {"Lua: a finalizer put in after setmetatable", SCRIPT_LANGUAGE_LUA,
     "local mt = {__gc = true} setmetatable({}, mt) mt.__gc = function() while true do end end\n"
     "collectgarbage() while true do end"},
    {"Lua: a finalizer for a userdata", SCRIPT_LANGUAGE_LUA,
     "pcall(debug.setmetatable, io.tmpfile(), {__gc = function() while true do end end})\n"
     "collectgarbage() while true do end"},
    {"Lua: a finalizer in the files' metatable", SCRIPT_LANGUAGE_LUA,
     "for _, get in ipairs({getmetatable, debug.getmetatable}) do\n"
     "  pcall(function() get(io.stdout).__gc = function() while true do end end end)\n"
     "  pcall(function() rawset(get(io.stdout), '__gc', function() while true do end end) end)\n"
     "end io.tmpfile() collectgarbage() while true do end"},
    {"Lua: a finalizer in the metatable of the interface's objects", SCRIPT_LANGUAGE_LUA,
     "local loop = function() while true do end end\n"
     "pcall(function() rawset(getmetatable(ostrix.ByteArray)['.instance'], '__gc', loop) end)\n"
     "pcall(function() rawset(getmetatable(ostrix.ByteArray()), '__gc', loop) end)\n"
     "for _, m in pairs(getmetatable(ostrix.ByteArray)) do pcall(rawset, m, '__gc', loop) end\n"
     "ostrix.ByteArray() collectgarbage() while true do end"},
    {"Lua: finalizers in the registry's metatables", SCRIPT_LANGUAGE_LUA,
     "pcall(function() for _, v in pairs(debug.getregistry()) do\n"
     "  if type(v) == 'table' and rawget(v, '__gc') then v.__gc = function() while true do end end end end end)\n"
     "io.tmpfile() ostrix.ByteArray() collectgarbage() while true do end"},
    {"Lua: a message handler that loops", SCRIPT_LANGUAGE_LUA,
     "while true do xpcall(function() while true do end end, function() while true do end end) end"},
    {"Lua: a debug library of its own", SCRIPT_LANGUAGE_LUA,
     "pcall(function() package.loadlib('liblua5.2.so.0', 'luaopen_debug')().sethook() end) while true do end"},
    {"Python: trace removed", SCRIPT_LANGUAGE_PYTHON, "import sys\nsys.settrace(None)\nwhile True:\n    pass\n"},
    {"Python: line events of its frame switched off, a loop with a body", SCRIPT_LANGUAGE_PYTHON,
     "import sys\nsys._getframe().f_trace_lines = False\nx = 0\nwhile True:\n    x += 1\n"},
    {"Python: line events of its frame switched off", SCRIPT_LANGUAGE_PYTHON,
     "import sys\nsys._getframe().f_trace_lines = False\nwhile True:\n    pass\n"},
    {"Python: trace removed, everything caught", SCRIPT_LANGUAGE_PYTHON,
     "import sys\nsys.settrace(None)\nsys._getframe().f_trace_lines = False\n"
     "while True:\n    try:\n        while True:\n            pass\n    except BaseException:\n        pass\n"},
    {"Python: trace removed in a function", SCRIPT_LANGUAGE_PYTHON,
     "import sys\ndef spin():\n    sys.settrace(None)\n    while True:\n        pass\nspin()\n"},
    // Python makes no trace event in a loop on one line.
    {"Python: a loop on one line", SCRIPT_LANGUAGE_PYTHON, "while True: pass\n"},
    {"Python: a loop on one line in a function", SCRIPT_LANGUAGE_PYTHON, "def spin():\n    while True: pass\nspin()\n"},
    {"Python: a loop on one line, everything caught", SCRIPT_LANGUAGE_PYTHON,
     "while True:\n    try:\n        while True: pass\n    except BaseException:\n        pass\n"},
    // The first interrupt comes inside a finalizer, whose exception Python
    // leaves out and goes on.
    {"Python: the first interrupt swallowed by a finalizer", SCRIPT_LANGUAGE_PYTHON,
     "class Loop:\n    def __del__(self):\n        while True: pass\nLoop()\nwhile True: pass\n"},
};

const char *LanguageName(SCRIPT_LANGUAGE language) { return language == SCRIPT_LANGUAGE_LUA ? "Lua" : "Python"; }

} // namespace

// The Stop of a script run: the engine's cancel question says yes.
TEST(ScriptStopKept, StopEndsAScriptThatSwitchedItOff)
{
    testsupport::TraceCapture trace;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        WithinBound(c.name, [&c] {
            std::unique_ptr<luacases::Engine> engine = c.language == SCRIPT_LANGUAGE_LUA
                                                           ? std::make_unique<luacases::Engine>()
                                                           : std::make_unique<pycases::Engine>();
            Clock::time_point start = Clock::now();
            ASSERT_EQ(ScriptEngineSetCancelCallback(*engine, CancelAfter100ms, &start), RC_SUCCESS);
            ASSERT_EQ(ScriptEngineSetStopWanted(*engine, StopWantedAfter100ms, &start), RC_SUCCESS);
            EXPECT_NE(engine->run(c.script), RC_SUCCESS);
            EXPECT_LT(SecondsSince(start) - 0.1, kStopSeconds);
            // The engine, and another one of the language, work as before.
            ASSERT_EQ(ScriptEngineSetCancelCallback(*engine, nullptr, nullptr), RC_SUCCESS);
            ASSERT_EQ(ScriptEngineSetStopWanted(*engine, nullptr, nullptr), RC_SUCCESS);
            EXPECT_EQ(engine->run("print(6 * 7)"), RC_SUCCESS);
            EXPECT_EQ(engine->output(), "42\n");
            std::unique_ptr<luacases::Engine> other = c.language == SCRIPT_LANGUAGE_LUA
                                                          ? std::make_unique<luacases::Engine>()
                                                          : std::make_unique<pycases::Engine>();
            EXPECT_EQ(other->run("print(6 * 7)"), RC_SUCCESS);
            EXPECT_EQ(other->output(), "42\n");
        });
    }
}

// A mapping's cancel, for the same scripts as element scripts.
TEST(ScriptStopKept, MappingCancelEndsAScriptThatSwitchedItOff)
{
    testsupport::TraceCapture trace;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        WithinBound(c.name, [&c] {
            Mapping mapping(
                GrammarText(Number("a") + ScriptElement("busy", c.script, LanguageName(c.language)) + Number("b")),
                {1, 2, 3});
            Clock::time_point start = Clock::now();
            ASSERT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), mappingcases::CancelAfter100ms, &start),
                      RC_SUCCESS);
            ASSERT_EQ(StructureMapperSetCancelWanted(mapping.mapper(), StopWantedAfter100ms, &start), RC_SUCCESS);
            bool failed = false;
            const RC rc = mapping.map(&failed);
            EXPECT_TRUE(rc != RC_SUCCESS || failed);
            EXPECT_LT(SecondsSince(start) - 0.1, kStopSeconds);
        });
    }
}

// Finalizers that loop, left by a stopped script, get no time when its
// engine goes: the close after a Stop is as quick as the Stop.
TEST(ScriptStopKept, FinalizersOfAStoppedScript)
{
    testsupport::TraceCapture trace;
    WithinBound("closing the engine of a stopped script", [] {
        auto engine = std::make_unique<luacases::Engine>();
        Clock::time_point start = Clock::now();
        ASSERT_EQ(ScriptEngineSetCancelCallback(*engine, CancelAfter100ms, &start), RC_SUCCESS);
        EXPECT_EQ(engine->run("kept = {}\n"
                              "for i = 1, 2000 do kept[i] = setmetatable({}, {__gc = function() while true do end "
                              "end}) end\n"
                              "while true do end\n"),
                  RC_CANCELED);
        engine.reset();
        EXPECT_LT(SecondsSince(start) - 0.1, kStopSeconds);
    });
}

// The program's watcher can hear a stop (the stop-wanted question) before
// the script's own cancel question says yes, as when a mapping is cancelled
// from another thread before its mapper says so.  The script catches the
// interrupts that come first and, its trace taken off, loops on without a
// trace event: only the interrupt repeated every tenth of a second ends it,
// once its question says yes; a single interrupt would leave it looping for
// good.
TEST(ScriptStopKept, TheRepeatedInterruptEndsAScriptThatCaughtTheFirst)
{
    testsupport::TraceCapture trace;
    WithinBound("a script that caught the first interrupt", [] {
        pycases::Engine engine;
        Clock::time_point start = Clock::now();
        const auto cancelAfter600ms = [](void *context, bool *cancel) -> RC {
            *cancel = SecondsSince(*static_cast<Clock::time_point *>(context)) > 0.6;
            return 0;
        };
        ASSERT_EQ(ScriptEngineSetCancelCallback(engine, cancelAfter600ms, &start), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineSetStopWanted(engine, StopWantedAfter100ms, &start), RC_SUCCESS);
        EXPECT_EQ(engine.run("import sys\n"
                             "caught = 0\n"
                             "while True:\n"
                             "    try:\n"
                             "        sys.settrace(None)\n"
                             "        while True:\n"
                             "            x = 1\n"
                             "    except BaseException:\n"
                             "        caught += 1\n"),
                  RC_CANCELED);
        EXPECT_LT(SecondsSince(start) - 0.6, kStopSeconds);
        // It caught what came before its question said yes, so a later
        // interrupt ended it.
        ASSERT_EQ(ScriptEngineSetCancelCallback(engine, nullptr, nullptr), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineSetStopWanted(engine, nullptr, nullptr), RC_SUCCESS);
        EXPECT_EQ(engine.run("print(caught >= 1)"), RC_SUCCESS);
        EXPECT_EQ(engine.output(), "True\n");
    });
}

// A Python script watched while it waits in a long call; the watcher then
// runs until the program ends.
TEST(ScriptStopKept, WatchedScriptInALongCall)
{
    pycases::Engine engine;
    Clock::time_point start = Clock::now() + std::chrono::hours(1);
    ASSERT_EQ(ScriptEngineSetCancelCallback(engine, CancelAfter100ms, &start), RC_SUCCESS);
    EXPECT_EQ(engine.run("import time\ntime.sleep(0.5)\nprint('slept')\n"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "slept\n");
    // The watcher has nothing left to watch and waits for the next script.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// ... and the program ends as usual afterwards: nothing of the watcher holds
// its end up.
TEST(ScriptStopKept, TheProgramEndsAfterAWatchedScript)
{
    char program[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(program, program, "--gtest_filter=ScriptStopKept.WatchedScriptInALongCall", static_cast<char *>(nullptr));
        _exit(126);
    }
    int status = 0;
    const Clock::time_point start = Clock::now();
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && SecondsSince(start) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the program did not end within a minute after its tests";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
