// Nothing of one script's run reaches the next: a script stopped while it
// handled an exception leaves no exception behind for later scripts of the
// thread, and what a script does to the process (ending it, forking it) ends
// at most the script.
#include "mappingcases.h"
#include "pycases.h"

#include "testsupport.h"
#include "tracecapture.h"

#include <chrono>

using mappingcases::CancelAfter100ms;
using mappingcases::GrammarText;
using mappingcases::Mapping;
using mappingcases::Number;
using mappingcases::ScriptElement;

namespace {

using Clock = std::chrono::steady_clock;

bool Mentions(const std::vector<luacases::Message> &messages, const std::string &text)
{
    for (const luacases::Message &m : messages)
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

// An element script canceled while its with statement cleans up: the next
// mapping's failing script shows its own exception and nothing else.
TEST(ScriptLeftovers, ACanceledPythonScriptLeavesNoExceptionBehind)
{
    testsupport::TraceCapture trace;
    const char *loops[] = {
        "import tempfile\nwith tempfile.TemporaryDirectory():\n    while True:\n        pass\n",
        "try:\n    raise ValueError('handled')\nexcept ValueError:\n    while True:\n        pass\n",
    };
    for (const char *loop : loops) {
        SCOPED_TRACE(loop);
        {
            Mapping canceled(GrammarText(Number("a") + ScriptElement("busy", loop, "Python")), {1, 2});
            Clock::time_point start = Clock::now();
            ASSERT_EQ(StructureMapperSetProgressCallback(canceled.mapper(), CancelAfter100ms, &start), RC_SUCCESS);
            bool failed = false;
            const RC rc = canceled.map(&failed);
            EXPECT_TRUE(rc != RC_SUCCESS || failed);
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
        }
        Mapping next(GrammarText(ScriptElement("fails", "raise ValueError('bad value')\n", "Python") + Number("b")),
                     {1, 2});
        bool failed = false;
        next.map(&failed);
        EXPECT_TRUE(Mentions(next.log.messages, "ValueError: bad value"));
        EXPECT_FALSE(Mentions(next.log.messages, "KeyboardInterrupt"));
        EXPECT_FALSE(Mentions(next.log.messages, "During handling"));
        pycases::Engine engine;
        EXPECT_EQ(engine.run("import sys\nprint(sys.exc_info()[0])\n"), RC_SUCCESS);
        EXPECT_EQ(engine.output(), "None\n");
    }
}

// What would end the program ends only the script: Lua's os.exit, also
// caught or in a coroutine, as Python's sys.exit and os._exit do.
TEST(ScriptLeftovers, ExitEndsOnlyTheScript)
{
    testsupport::TraceCapture trace;
    struct Case {
        SCRIPT_LANGUAGE language;
        const char *script;
        RC rc;
        const char *output;
    };
    const Case cases[] = {
        {SCRIPT_LANGUAGE_LUA, "print('one') os.exit(3) print('two')", RC_EXECUTE_LUA_SCRIPT,
         "one\nerror: os.exit(3) ended the script\n"},
        {SCRIPT_LANGUAGE_LUA, "print(pcall(os.exit, false)) print('two')", RC_EXECUTE_LUA_SCRIPT,
         "error: os.exit(1) ended the script\n"},
        {SCRIPT_LANGUAGE_LUA, "coroutine.wrap(function() os.exit(true) end)() print('two')", RC_EXECUTE_LUA_SCRIPT,
         "error: os.exit(0) ended the script\n"},
        {SCRIPT_LANGUAGE_LUA, "while true do pcall(os.exit) end", RC_EXECUTE_LUA_SCRIPT,
         "error: os.exit(0) ended the script\n"},
        {SCRIPT_LANGUAGE_PYTHON, "import os\nprint('one')\nos._exit(3)\nprint('two')\n", RC_SUCCESS,
         "one\nerror: SystemExit: 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        std::unique_ptr<luacases::Engine> engine = c.language == SCRIPT_LANGUAGE_LUA
                                                       ? std::make_unique<luacases::Engine>()
                                                       : std::make_unique<pycases::Engine>();
        EXPECT_EQ(engine->run(c.script), c.rc);
        EXPECT_EQ(engine->output(), c.output);
        EXPECT_EQ(engine->run("print('still here')"), RC_SUCCESS);
        EXPECT_EQ(engine->output(), "still here\n");
    }
    // An element script that exits ends the mapping as a failing one does.
    Mapping mapping(GrammarText(ScriptElement("leaves", "os.exit(2)") + Number("b")), {1, 2});
    bool failed = false;
    EXPECT_EQ(mapping.map(&failed), RC_EXECUTE_LUA_SCRIPT);
    EXPECT_TRUE(Mentions(mapping.log.messages, "os.exit(2) ended the script"));
}

// A Python script cannot make a copy of the program: os.fork says so, and a
// copy made through a second instance of the module posix ends at once,
// before any of the script's code runs in it.
TEST(ScriptLeftovers, NoCopyOfTheProgram)
{
    pycases::Engine engine;
    EXPECT_EQ(engine.run("import os\n"
                         "try:\n"
                         "    pid = os.fork()\n"
                         "except OSError as error:\n"
                         "    print(type(error).__name__, error)\n"
                         "else:\n"
                         "    if pid == 0:\n"
                         "        os._exit(0)\n"
                         "    os.waitpid(pid, 0)\n"
                         "    print('forked')\n"),
              RC_SUCCESS);
    EXPECT_EQ(engine.output(),
              "PermissionError os.fork is not offered to scripts: the copy of the program would never end\n");
    EXPECT_EQ(engine.run("import importlib.util, os\n"
                         "spec = importlib.util.find_spec('posix')\n"
                         "posix = importlib.util.module_from_spec(spec)\n"
                         "spec.loader.exec_module(posix)\n"
                         "pid = posix.fork()\n"
                         "if pid == 0:\n"
                         "    posix._exit(5)\n"
                         "print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"),
              RC_SUCCESS);
    EXPECT_EQ(engine.output(), "127\n");
}
