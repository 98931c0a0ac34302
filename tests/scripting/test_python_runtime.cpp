// The process's Python interpreter: its module path, an interpreter that
// cannot start, and the entry of engines from several threads at once; the
// built module in a plain python3.11.
#include "pycases.h"

#include "pythonruntime.h"
#include "scriptmodule.h"
#include "testsupport.h"
#include "tracecapture.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

using luacases::Text;

// A folder whose name holds a quote, a backslash and Python source is put on
// the module path as it is: its module imports, nothing of its name runs.
TEST(PythonRuntime, PathsTravelAsObjects)
{
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    testsupport::TempDir dir;
    std::string folder = dir.file("a'b\\c\");print('injected');(\"");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    testsupport::WriteFile(folder + "/pathprobe.py", std::string("where = 'found'\n"));
    ASSERT_EQ(PythonRuntimeAddPath(folder.c_str()), RC_SUCCESS);
    pycases::Engine engine;
    ASSERT_EQ(engine.run("import sys, pathprobe\nprint(pathprobe.where, sys.path[-1].endswith('(\"'))\n"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "found True\n");
}

// Without a standard library the interpreter does not start: that is traced
// once, Python engines are refused with the module's message, a mapping's
// Python elements say so in its log, and Lua goes on working.  Run in a
// process of its own: an interpreter starts once per process.
TEST(PythonRuntimeDeathTest, NoStandardLibraryLeavesLuaWorking)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testsupport::TempDir home;
            PythonRuntimeSetHome(home.path().c_str());
            testsupport::TraceCapture trace;
            if (ScriptingInitialize() != RC_SUCCESS || ScriptingInitialize() != RC_SUCCESS)
                std::exit(10);
            int starts = 0;
            for (const std::string &line : trace.lines())
                starts += line.find("The Python interpreter could not start") != std::string::npos;
            if (starts != 1)
                std::exit(11);
            if (ScriptModuleQuery(SCRIPT_LANGUAGE_PYTHON) != nullptr)
                std::exit(12);
            luacases::MessageLog log;
            ScriptEngine *python = nullptr;
            if (ScriptEngineCreate(&python, 1, SCRIPT_LANGUAGE_PYTHON, log.source(), nullptr) != RC_INVALID_CONTEXT ||
                python || !trace.contains("Python script engine module not initialized"))
                std::exit(13);
            luacases::Engine lua;
            if (lua.run("print('lua works')") != RC_SUCCESS || lua.output() != "lua works\n")
                std::exit(14);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Two engines driven from two threads at once: each sees only its own
// globals, their output stays apart, and nothing crashes.  Each thread's
// script also calls into the core (the interpreter lock is given up there),
// so each gives the interpreter up there and the threads take turns between
// their entries.
TEST(PythonRuntime, TwoThreadsTwoEngines)
{
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    const char *seconds = getenv("TRELLAN_THREAD_SECONDS");
    const auto duration = std::chrono::milliseconds(seconds ? atoi(seconds) * 1000 : 10000);
    std::atomic<bool> failed{false};
    std::atomic<long> rounds{0};
    auto drive = [&](const char *name) {
        pycases::Engine engine;
        std::string setup = std::string("me = '") + name + "'\ncount = 0\narray = ByteArray()\n";
        if (engine.run(setup) != RC_SUCCESS)
            failed = true;
        const std::string step = "for i in range(50):\n"
                                 "    count += 1\n"
                                 "    array.insertByte(0, i)\n"
                                 "    assert me == '" +
                                 std::string(name) +
                                 "', me\n"
                                 "print(me, count % 2 in (0, 1))\n";
        const std::string expected = std::string(name) + " True\n";
        auto end = std::chrono::steady_clock::now() + duration;
        while (!failed && std::chrono::steady_clock::now() < end) {
            if (engine.run(step) != RC_SUCCESS || engine.output() != expected) {
                ADD_FAILURE() << name << ": " << engine.output();
                failed = true;
            }
            rounds++;
        }
    };
    std::thread a(drive, "first"), b(drive, "second");
    a.join();
    b.join();
    EXPECT_FALSE(failed);
    EXPECT_GT(rounds.load(), 2);
}

// In a plain python3.11, which has no trace of the program's, a failing core
// call is its exception and nothing else: standard error stays empty.
TEST(PythonRuntime, PlainPythonSaysFailuresOnlyAsExceptions)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("fail.py"), std::string(R"py(import ostrix
v = ostrix.Value()
for attempt in range(3):
    try:
        v.getString()
    except OSError as error:
        print(error)
)py"));
    int status = 1;
    const std::string out = testsupport::RunCommand(
        pycases::PlainPython() + " " + testsupport::ShellQuote(dir.file("fail.py")) + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "ValueQueryString: Invalid Parameter\nValueQueryString: Invalid Parameter\n"
                   "ValueQueryString: Invalid Parameter\n");
}
