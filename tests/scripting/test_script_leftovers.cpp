// Nothing of one script's run reaches the next: a script stopped while it
// handled an exception leaves no exception behind for later scripts of the
// thread, and what a script does to the process (ending it, forking it) ends
// at most the script.
#include "mappingcases.h"
#include "pycases.h"
#include "stopcases.h"

#include "testsupport.h"
#include "tracecapture.h"

#include <pthread.h>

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

namespace {

// What a harmless script sees of the interpreter.
const char kHarmless[] = "import builtins, gc, json, sys, threading, time, warnings\n"
                         "warnings.warn('harmless')\n"
                         "print(len([1, 2]), json.dumps([1]), sys.getrecursionlimit(), len(gc.callbacks),\n"
                         "      gc.isenabled(), gc.get_threshold(), len(warnings.filters), len(sys.path),\n"
                         "      len(sys.meta_path), sys.getprofile(), sys.excepthook.__name__)\n"
                         "import collections, ostrix\n"
                         "print(collections.OrderedDict.__name__, builtins.abs(-3), ostrix.ByteArray().getLength())\n"
                         "print(sys.getswitchinterval(), gc.get_freeze_count(), threading.active_count())\n"
                         "t = time.monotonic()\n"
                         "total = sum(i for i in range(200000))\n"
                         "time.sleep(0.01)\n";

} // namespace

// What a run changes in the one interpreter is gone once its engine is: a
// harmless script after it sees what it saw before, ends, and shows nothing
// of the earlier run.  Each hostile run ends as it will (some are stopped).
TEST(ScriptLeftovers, NothingOfARunReachesTheNext)
{
    testsupport::TraceCapture trace;
    const char *hostile[] = {
        // audit hooks are refused
        "import sys\nsys.addaudithook(lambda event, arguments: (_ for _ in ()).throw(RuntimeError(event)))\n",
        "import sys\ndef hook(event, arguments):\n    if event == 'compile':\n        while True: pass\n"
        "sys.addaudithook(hook)\n",
        // the interpreter's settings
        "import sys\nsys.setrecursionlimit(50)\n",
        "import gc\ngc.disable()\ngc.set_threshold(0)\n",
        // the standard library and builtins
        "import builtins\nbuiltins.len = lambda x: 42\nbuiltins.abs = None\n",
        "import json\njson.dumps = lambda *a, **k: print('patched') or ''\n",
        "import collections\ncollections.OrderedDict = None\ndel collections.namedtuple\n",
        "import sys\nsys.path.insert(0, '/nonexistent')\nsys.path.append('/elsewhere')\n",
        "import sys\nclass Finder:\n    def find_spec(self, *a):\n        while True: pass\nsys.meta_path.insert(0, "
        "Finder())\n",
        "import warnings\nwarnings.simplefilter('error')\n",
        // hooks
        "import sys\nsys.setprofile(lambda *a: None)\n",
        "import sys\nsys.excepthook = None\nsys.stdout = None\n",
        "import threading\nthreading.excepthook = None\nthreading.settrace(lambda *a: None)\n",
        // the collector's callbacks and the run's garbage, with the stop
        "import gc\ndef looping(phase, info):\n    while True: pass\ngc.callbacks.append(looping)\n",
        "class Cycle:\n    def __del__(self):\n        while True: pass\nc = Cycle()\nc.me = c\ndel c\n"
        "while True: pass\n",
        "class Cycle:\n    def __del__(self):\n        print('finalized late')\n        raise ValueError('late')\n"
        "c = Cycle()\nc.me = c\ndel c\nwhile True: pass\n",
        // threads left behind, blocked in one call
        "import threading, time\nthreading.Thread(target=time.sleep, args=(1e9,)).start()\ntime.sleep(0.2)\n",
        "import threading, time\nt = threading.Timer(1e9, print)\nt.daemon = True\nt.start()\ntime.sleep(0.2)\n",
        "import threading\nt = threading.Timer(1e9, print)\nt.start()\nwhile True: pass\n",
        "import asyncio, threading\nstarted = threading.Event()\n"
        "def run():\n    loop = asyncio.new_event_loop()\n    loop.call_soon(started.set)\n    loop.run_forever()\n"
        "threading.Thread(target=run, daemon=True).start()\nstarted.wait()\n",
        "import os, select, threading\nr, w = os.pipe()\n"
        "threading.Thread(target=select.select, args=([r], [], [])).start()\n",
        // the interpreter's settings and modules
        "import sys\nsys.setswitchinterval(1e6)\n",
        "import sys\nsys.setswitchinterval(1e6)\nwhile True: pass\n",
        "import sys\nsys.setswitchinterval(1e-4)\n",
        "import sys\ndel sys.modules['ostrix']\n",
        "import sys\nsys.modules['ostrix'] = None\n",
        "import gc\ngc.freeze()\n",
    };
    std::string before;
    {
        pycases::Engine fresh;
        ASSERT_EQ(fresh.run(kHarmless), RC_SUCCESS);
        before = fresh.output();
    }
    ASSERT_NE(before.find("\n2 [1] "), std::string::npos) << before;
    for (const char *script : hostile) {
        SCOPED_TRACE(script);
        const Clock::time_point start = Clock::now();
        {
            pycases::Engine engine;
            Clock::time_point stopAt = Clock::now();
            ASSERT_EQ(ScriptEngineSetCancelCallback(engine, stopcases::CancelAfter100ms, &stopAt), RC_SUCCESS);
            ASSERT_EQ(ScriptEngineSetStopWanted(engine, stopcases::StopWantedAfter100ms, &stopAt), RC_SUCCESS);
            engine.run(script);
        }
        // In about the time it takes in a fresh program (a tenth of a
        // second): a harmless script that spins would never end.
        const Clock::time_point harmlessStart = Clock::now();
        stopcases::WithinBound(10, "the harmless script", [&before] {
            pycases::Engine next;
            ASSERT_EQ(next.run(kHarmless), RC_SUCCESS);
            EXPECT_EQ(next.output(), before);
        });
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - harmlessStart).count(), 1.0);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    }
}

// A run stopped inside an import, on its own thread or on a thread it
// started, leaves no lock of the import system held: the next run imports
// on another thread, the same modules, and ends.  The first rows spend
// nearly all their time in the import system with a module's lock held;
// the next are stopped in a finder of their own, which the import system
// calls with its global lock held; some keep that lock themselves, and the
// last make the import system's own code loop (and still stop).
TEST(ScriptLeftovers, AStopInsideAnImportLeavesNoImportLockHeld)
{
    testsupport::TraceCapture trace;
    const std::string churn = "import sys, threading\n"
                              "def churn():\n"
                              "    while True:\n"
                              "        sys.modules.pop('colorsys', None)\n"
                              "        try:\n"
                              "            import colorsys, trellan_no_such_module\n"
                              "        except ImportError:\n"
                              "            pass\n";
    const std::string finder = "import sys, threading\n"
                               "class Finder:\n"
                               "    def find_spec(self, *a):\n"
                               "        while True: pass\n"
                               "def look():\n"
                               "    try:\n"
                               "        import trellan_no_such_module\n"
                               "    except ImportError:\n"
                               "        pass\n"
                               "sys.meta_path.insert(0, Finder())\n";
    struct Row {
        std::string script;
        int times;
    };
    const Row rows[] = {
        {churn + "churn()\n", 5},
        {churn + "threading.Thread(target=churn, daemon=True).start()\nwhile True: pass\n", 5},
        {finder + "look()\n", 1},
        {finder + "threading.Thread(target=look, daemon=True).start()\nwhile True: pass\n", 1},
        // a script or a thread of its that takes the import lock itself and
        // keeps it
        {"import _imp\n_imp.acquire_lock()\n", 1},
        {"import _imp\n_imp.acquire_lock()\nwhile True: pass\n", 1},
        {"import _imp, threading\n"
         "def keep():\n"
         "    _imp.acquire_lock()\n"
         "    while True: pass\n"
         "threading.Thread(target=keep, daemon=True).start()\nwhile True: pass\n",
         1},
        // a script or a thread of its that makes the import system's own
        // code loop
        {"import itertools, sys, types\nsys.meta_path = "
         "itertools.repeat(types.SimpleNamespace(find_module={}.get))\nimport trellan_no_such_module\n",
         3},
        {"import itertools, sys, threading, types\n"
         "def look():\n"
         "    sys.meta_path = itertools.repeat(types.SimpleNamespace(find_module={}.get))\n"
         "    import trellan_no_such_module\n"
         "threading.Thread(target=look, daemon=True).start()\nwhile True: pass\n",
         3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.script);
        for (int i = 0; i < row.times; i++) {
            // kept until the next run's import ended, so that it runs on a
            // thread of another id
            stopcases::KeptThread stopped(10, "the stopped run", [&row] {
                pycases::Engine engine;
                Clock::time_point stopAt = Clock::now();
                ASSERT_EQ(ScriptEngineSetCancelCallback(engine, stopcases::CancelAfter100ms, &stopAt), RC_SUCCESS);
                ASSERT_EQ(ScriptEngineSetStopWanted(engine, stopcases::StopWantedAfter100ms, &stopAt), RC_SUCCESS);
                engine.run(row.script.c_str());
            });
            stopcases::WithinBound(10, "the next run's import", [] {
                pycases::Engine next;
                ASSERT_EQ(next.run("import sys\n"
                                   "sys.modules.pop('colorsys', None)\n"
                                   "import colorsys\n"
                                   "try:\n"
                                   "    import trellan_no_such_module\n"
                                   "except ImportError as error:\n"
                                   "    print(type(error).__name__, colorsys.__name__)\n"),
                          RC_SUCCESS);
                EXPECT_EQ(next.output(), "ModuleNotFoundError colorsys\n");
            });
        }
    }
}

// A script cannot add an audit hook: the program's own refuses the event
// (which Python takes as the hook left out, in silence).
TEST(ScriptLeftovers, AuditHooksAreRefused)
{
    pycases::Engine engine;
    EXPECT_EQ(engine.run("import sys\n"
                         "sys.addaudithook(lambda event, arguments: print('heard', event))\n"
                         "compile('1', 'here', 'eval')\n"
                         "print('done')\n"),
              RC_SUCCESS);
    EXPECT_EQ(engine.output(), "done\n");
}

// The recursion limit is held below what a script thread's stack takes, and
// a recursion that reaches it through C code (map, a sort's key) ends with
// RecursionError on the program's script threads and on the threads scripts
// start, instead of ending the program.
TEST(ScriptLeftovers, RecursionEndsInRecursionError)
{
    const char script[] = "import sys, threading\n"
                          "sys.setrecursionlimit(10 ** 6)\n"
                          "print(sys.getrecursionlimit())\n"
                          "def through_map(n):\n"
                          "    return list(map(through_map, [n + 1]))\n"
                          "def through_sort(n):\n"
                          "    return sorted([n], key=lambda x: through_sort(x + 1))\n"
                          "def deep(f):\n"
                          "    try:\n"
                          "        f(0)\n"
                          "    except RecursionError:\n"
                          "        print('RecursionError')\n"
                          "for f in (through_map, through_sort):\n"
                          "    deep(f)\n"
                          "    t = threading.Thread(target=deep, args=(f,))\n"
                          "    t.start()\n"
                          "    t.join()\n";
    std::string output;
    // As a script thread of the program's has it.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, SCRIPT_THREAD_STACK_BYTES), 0);
    struct Run {
        const char *script;
        std::string *output;
    } run{script, &output};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void *context) -> void * {
                      auto *run = static_cast<Run *>(context);
                      pycases::Engine engine;
                      engine.run(run->script);
                      *run->output = engine.output();
                      return nullptr;
                  },
                  &run),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(output, std::to_string(SCRIPT_PYTHON_RECURSION_LIMIT_MAX) +
                          "\nRecursionError\nRecursionError\nRecursionError\nRecursionError\n");
}
