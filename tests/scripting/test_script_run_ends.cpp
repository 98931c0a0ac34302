// A run owns what its script starts: the threads a Python script started are
// ended and joined when its engine goes (and interrupted at its Stop), a
// thread that keeps calling into the program after the run cannot reach what
// the run was handed, and a thread that cannot be ended (stuck inside one
// call of C code, keeping the interpreter) is said, never waited for: later
// Python scripts are refused at once, the program's other work goes on.
// Threads are counted as the system has them (/proc/self/task).
#include "mappingcases.h"
#include "pycases.h"
#include "stopcases.h"

#include "testsupport.h"
#include "tracecapture.h"

#include "qorstring.h"
#include "qoscript.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using mappingcases::GrammarText;
using mappingcases::Mapping;
using mappingcases::Number;
using mappingcases::ScriptElement;

namespace {

using stopcases::CancelAfter100ms;
using stopcases::Clock;
using stopcases::SecondsSince;
using stopcases::StopWantedAfter100ms;

constexpr double kBoundSeconds = 8.0;

template <typename Work> void WithinBound(const std::string &what, Work work)
{
    stopcases::WithinBound(kBoundSeconds, what, work);
}

int ThreadCount() { return testsupport::ThreadsOfThisProcess(); }

// The thread count once it has come down to at most `expected`, or after the
// bound (threads leave the system a moment after their last step).
int ThreadsSettledAt(int expected)
{
    const Clock::time_point start = Clock::now();
    while (ThreadCount() > expected && SecondsSince(start) < kBoundSeconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ThreadCount();
}

// The program's own threads of the scripting (the watcher of Python scripts
// among them) start when first needed: started before threads are counted.
void StartScripting()
{
    pycases::Engine engine;
    Clock::time_point start = Clock::now() + std::chrono::hours(1);
    ASSERT_EQ(ScriptEngineSetCancelCallback(engine, CancelAfter100ms, &start), RC_SUCCESS);
    EXPECT_EQ(engine.run("pass\n"), RC_SUCCESS);
}

bool Mentions(const std::vector<luacases::Message> &messages, const std::string &text)
{
    for (const luacases::Message &m : messages)
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Spinning threads a script may leave behind, each a way to keep running.
struct Case {
    const char *name;
    const char *script;
};
const Case kThreads[] = {
    {"a loop on one line", "import threading\n"
                           "def spin():\n"
                           "    while True: pass\n"
                           "threading.Thread(target=spin, daemon=True).start()\n"},
    {"everything caught", "import threading\n"
                          "def spin():\n"
                          "    while True:\n"
                          "        try:\n"
                          "            while True: pass\n"
                          "        except BaseException:\n"
                          "            pass\n"
                          "threading.Thread(target=spin).start()\n"},
    {"sleeps in a loop", "import threading, time\n"
                         "def spin():\n"
                         "    while True:\n"
                         "        time.sleep(0.02)\n"
                         "threading.Thread(target=spin).start()\n"},
    {"started by a thread", "import threading\n"
                            "def spin():\n"
                            "    while True: pass\n"
                            "def starter():\n"
                            "    threading.Thread(target=spin).start()\n"
                            "    spin()\n"
                            "threading.Thread(target=starter).start()\n"},
    {"through _thread", "import _thread\n"
                        "def spin():\n"
                        "    while True: pass\n"
                        "_thread.start_new_thread(spin, ())\n"},
};

} // namespace

// The engine goes when its run is over: the threads its script started go
// with it, and the next script runs as in a fresh program.
TEST(ScriptRunEnds, ThreadsEndWithTheirEngine)
{
    testsupport::TraceCapture trace;
    StartScripting();
    for (const Case &c : kThreads) {
        SCOPED_TRACE(c.name);
        WithinBound(c.name, [&c] {
            const int before = ThreadCount();
            auto engine = std::make_unique<pycases::Engine>();
            EXPECT_EQ(engine->run(std::string(c.script) + "import time\ntime.sleep(0.1)\nprint('started')\n"),
                      RC_SUCCESS);
            EXPECT_EQ(engine->output(), "started\n");
            EXPECT_GT(ThreadCount(), before);
            const Clock::time_point closing = Clock::now();
            engine.reset();
            EXPECT_LT(SecondsSince(closing), 2.0);
            EXPECT_EQ(ThreadsSettledAt(before), before);
            pycases::Engine next;
            EXPECT_EQ(next.run("import threading\nprint(threading.active_count(), 6 * 7)\n"), RC_SUCCESS);
            EXPECT_EQ(next.output(), "1 42\n");
        });
    }
}

namespace {

// The run is to stop as a thread a script started sees it, and only so: the
// stop comes between the start of the thread and its first step.
bool StopWantedOnStartedThreads(void *)
{
    char name[32] = {};
    std::FILE *comm = std::fopen("/proc/thread-self/comm", "re");
    if (!comm)
        return false;
    const bool read = std::fgets(name, sizeof name, comm) != nullptr;
    std::fclose(comm);
    return read && std::string(name) == "script thread\n";
}

RC NeverCancel(void *, bool *cancel)
{
    *cancel = false;
    return RC_SUCCESS;
}

} // namespace

// A thread whose run is to stop before its first step runs nothing of the
// script's, yet threading keeps its books as for any thread that ended: the
// script that started it goes on (its wait for the thread to begin ends),
// can join it, and threading lists it nowhere.
TEST(ScriptRunEnds, AThreadStoppedBeforeItBeginsLeavesThreadingAsItWas)
{
    testsupport::TraceCapture trace;
    StartScripting();
    WithinBound("a thread stopped before it begins", [] {
        pycases::Engine engine;
        ASSERT_EQ(ScriptEngineSetCancelCallback(engine, NeverCancel, nullptr), RC_SUCCESS);
        ASSERT_EQ(ScriptEngineSetStopWanted(engine, StopWantedOnStartedThreads, nullptr), RC_SUCCESS);
        EXPECT_EQ(engine.run("import threading\n"
                             "class Own(threading.Thread):\n"
                             "    def run(self):\n"
                             "        print('ran its own')\n"
                             "for t in (threading.Thread(target=lambda: print('ran')), Own()):\n"
                             "    t.start()\n"
                             "    t.join()\n"
                             "    print(t in threading.enumerate(), len(threading._limbo), t.is_alive())\n"),
                  RC_SUCCESS);
        EXPECT_EQ(engine.output(), "False 0 False\nFalse 0 False\n");
    });
}

// A Stop reaches the threads as it reaches the script, before the engine goes.
TEST(ScriptRunEnds, StopReachesTheThreads)
{
    testsupport::TraceCapture trace;
    StartScripting();
    for (const Case &c : kThreads) {
        SCOPED_TRACE(c.name);
        WithinBound(c.name, [&c] {
            const int before = ThreadCount();
            pycases::Engine engine;
            const Clock::time_point start = Clock::now();
            ASSERT_EQ(ScriptEngineSetCancelCallback(engine, CancelAfter100ms, const_cast<Clock::time_point *>(&start)),
                      RC_SUCCESS);
            ASSERT_EQ(ScriptEngineSetStopWanted(engine, StopWantedAfter100ms, const_cast<Clock::time_point *>(&start)),
                      RC_SUCCESS);
            EXPECT_EQ(engine.run(std::string(c.script) + "while True: pass\n"), RC_CANCELED);
            // The engine is still there; the threads are gone all the same.
            EXPECT_EQ(ThreadsSettledAt(before), before);
            EXPECT_LT(SecondsSince(start), kBoundSeconds);
        });
    }
}

// A thread an element script started keeps calling the mapper it was handed;
// the mapping ends, and its mapper goes, without the thread reaching it.
TEST(ScriptRunEnds, AThreadCannotReachTheMapperAfterItsMapping)
{
    testsupport::TraceCapture trace;
    StartScripting();
    const int before = ThreadCount();
    WithinBound("a mapping whose script left a thread", [] {
        for (int i = 0; i < 3; ++i) {
            Mapping mapping(GrammarText(ScriptElement("leaves",
                                                      "import threading\n"
                                                      "mapper = currentMapper\n"
                                                      "def use():\n"
                                                      "    while True:\n"
                                                      "        try:\n"
                                                      "            mapper.getCurrentByteArray().getLength()\n"
                                                      "        except BaseException:\n"
                                                      "            pass\n"
                                                      "threading.Thread(target=use, daemon=True).start()\n",
                                                      "Python") +
                                        Number("b")),
                            {1, 2, 3});
            bool failed = false;
            EXPECT_EQ(mapping.map(&failed), RC_SUCCESS);
        }
    });
    EXPECT_EQ(ThreadsSettledAt(before), before);
}

// A thread stuck inside one call of C code keeps the interpreter for good:
// the engine's close says so instead of waiting, nothing waits for it
// afterwards, and the program's other work goes on.  In a process of its
// own, which the thread keeps from Python for good.
TEST(ScriptRunEndsDeathTest, AThreadStuckInOneCallIsLetGoOf)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A wait for the thread ends the process rather than the test's patience.
            alarm(60);
            testsupport::TraceCapture trace;
            StartScripting();
            const int before = ThreadCount();
            luacases::MessageLog closed;
            {
                pycases::Engine engine;
                // The thread gets stuck once the script has ended (a script
                // that waits for the interpreter behind it would wait for good).
                if (engine.run("import collections, itertools, threading, time\n"
                               "def stuck():\n"
                               "    time.sleep(0.3)\n"
                               "    collections.deque(itertools.repeat(None), maxlen=0)\n"
                               "threading.Thread(target=stuck, daemon=True).start()\n") != RC_SUCCESS)
                    _exit(10);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                ScriptEngine *raw = nullptr;
                if (ScriptEngineCreateReference(&raw, engine) != RC_SUCCESS)
                    _exit(11);
                // The engine's messages go on to this log once its own has gone.
                LogAttachSrc(closed.log(), engine.log.source());
                const Clock::time_point closing = Clock::now();
                ScriptEngineDestroy(raw);
                // The close waits two seconds for the lock and two for the thread.
                if (SecondsSince(closing) > 6.0)
                    _exit(12);
            }
            if (!Mentions(closed.messages, "A thread that the script started does not end"))
                _exit(13);
            // The thread is left running, one more than before.
            if (ThreadsSettledAt(before + 1) != before + 1)
                _exit(14);
            // Later Python scripts are refused at once, with the reason.
            const Clock::time_point refusing = Clock::now();
            luacases::MessageLog refusedLog;
            ScriptEngine *refused = nullptr;
            if (ScriptEngineCreate(&refused, SCRIPT_ENGINE_MODE_APPLICATION, SCRIPT_LANGUAGE_PYTHON,
                                   refusedLog.source(), nullptr) == RC_SUCCESS ||
                SecondsSince(refusing) > 1.0)
                _exit(15);
            if (!Mentions(refusedLog.messages, "Python scripts cannot run now: a thread that script"))
                _exit(16);
            // A script whose compiled code goes lets go of it without waiting.
            Script *script = nullptr;
            if (ScriptCreate(&script) != RC_SUCCESS || ScriptSetLanguage(script, SCRIPT_LANGUAGE_PYTHON) != RC_SUCCESS)
                _exit(17);
            const Clock::time_point releasing = Clock::now();
            luacases::Text source("print(1)\n");
            if (ScriptSetSource(script, source) != RC_SUCCESS || ScriptDestroy(script) != RC_SUCCESS ||
                SecondsSince(releasing) > 0.5)
                _exit(18);
            // Lua goes on.
            luacases::Engine lua;
            if (lua.run("print(6 * 7)") != RC_SUCCESS || lua.output() != "42\n")
                _exit(19);
            fflush(nullptr);
            // The stuck thread keeps the interpreter: the process ends without it.
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// What a run was handed (the mapper, the mapped bytes' view) and kept where
// a later run finds it (a class of the interface outlives every run) refuses
// every call once the run is over, instead of reaching a mapper that is gone.
TEST(ScriptRunEnds, WhatARunWasHandedRefusesCallsAfterIt)
{
    testsupport::TraceCapture trace;
    {
        Mapping mapping(GrammarText(ScriptElement("keeps",
                                                  "ostrix.Value.keptMapper = currentMapper\n"
                                                  "ostrix.Value.keptView = currentByteView\n",
                                                  "Python") +
                                    Number("b")),
                        {1, 2, 3});
        bool failed = false;
        EXPECT_EQ(mapping.map(&failed), RC_SUCCESS);
    }
    pycases::Engine next;
    EXPECT_EQ(next.run("for call in (lambda: ostrix.Value.keptMapper.getCurrentByteArray(),\n"
                       "             lambda: ostrix.Value.keptView.getLength(),\n"
                       "             lambda: ostrix.ByteArray().appendFile(None) or ostrix.ByteView(\n"
                       "                 ostrix.Value.keptView.getByteArray())):\n"
                       "    try:\n"
                       "        call()\n"
                       "    except RuntimeError as error:\n"
                       "        print(str(error).endswith('the object was handed to a script run that is over'))\n"
                       "del ostrix.Value.keptMapper, ostrix.Value.keptView\n"),
              RC_SUCCESS);
    EXPECT_EQ(next.output(), "True\nTrue\nTrue\n");
}

namespace {

// The processes of the system running `sleep 985.5` (the tests' own mark).
int MarkedSleeps()
{
    int count = 0;
    if (DIR *processes = opendir("/proc")) {
        while (const dirent *entry = readdir(processes)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            FILE *file = std::fopen(("/proc/" + std::string(entry->d_name) + "/cmdline").c_str(), "re");
            if (!file)
                continue;
            char line[64] = {};
            const size_t read = std::fread(line, 1, sizeof line - 1, file);
            std::fclose(file);
            const std::string command(line, read);
            count += command.find("985.5") != std::string::npos && command.find("sleep") != std::string::npos;
        }
        closedir(processes);
    }
    return count;
}

// This process's children, ended ones not yet waited for among them.
int Children()
{
    int count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            FILE *file = std::fopen(("/proc/self/task/" + std::string(entry->d_name) + "/children").c_str(), "re");
            long pid = 0;
            while (file && std::fscanf(file, "%ld", &pid) == 1)
                ++count;
            if (file)
                std::fclose(file);
        }
        closedir(tasks);
    }
    return count;
}

template <typename Count> int SettledAt(Count count, int expected)
{
    const Clock::time_point start = Clock::now();
    while (count() > expected && SecondsSince(start) < kBoundSeconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count();
}

} // namespace

// The processes a run starts, and theirs, end with it: at its Stop (a call
// that waits for one then returns) and when its engine goes; one that ended
// unwaited for is waited for.
TEST(ScriptRunEnds, ProcessesEndWithTheirRun)
{
    testsupport::TraceCapture trace;
    StartScripting();
    struct Case {
        SCRIPT_LANGUAGE language;
        const char *script;
        bool waits; // the run waits for its process: its Stop ends it
    };
    const Case cases[] = {
        {SCRIPT_LANGUAGE_LUA, "kept = io.popen('sleep 985.5')", false},
        {SCRIPT_LANGUAGE_LUA, "os.execute('sleep 985.5')", true},
        {SCRIPT_LANGUAGE_LUA, "os.execute('sleep 985.5 & sleep 985.5')", true},
        {SCRIPT_LANGUAGE_PYTHON, "import subprocess\nkept = subprocess.Popen(['sleep', '985.5'])\n", false},
        {SCRIPT_LANGUAGE_PYTHON, "import subprocess\nsubprocess.run(['sleep', '985.5'])\n", true},
        {SCRIPT_LANGUAGE_PYTHON, "import os\nos.system('sleep 985.5')\n", true},
        {SCRIPT_LANGUAGE_PYTHON, "import os\nos.posix_spawn('/bin/sleep', ['sleep', '985.5'], os.environ)\n", false},
        {SCRIPT_LANGUAGE_PYTHON,
         "import subprocess\nkept = subprocess.Popen(['sh', '-c', 'sleep 985.5 & sleep 985.5'], "
         "start_new_session=True)\n",
         false},
        {SCRIPT_LANGUAGE_PYTHON,
         "import subprocess, threading\n"
         "threading.Thread(target=subprocess.run, args=(['sleep', '985.5'],), daemon=True).start()\n"
         "import time\ntime.sleep(0.3)\n",
         false},
        // ended, and never waited for
        {SCRIPT_LANGUAGE_PYTHON,
         "import os, time\nos.posix_spawn('/bin/true', ['true'], os.environ)\ntime.sleep(0.3)\n", false},
    };
    const int children = Children();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        WithinBound(c.script, [&c, children] {
            const Clock::time_point start = Clock::now();
            {
                std::unique_ptr<luacases::Engine> engine = c.language == SCRIPT_LANGUAGE_LUA
                                                               ? std::make_unique<luacases::Engine>()
                                                               : std::make_unique<pycases::Engine>();
                Clock::time_point stopAt = c.waits ? start : start + std::chrono::hours(1);
                ASSERT_EQ(ScriptEngineSetCancelCallback(*engine, CancelAfter100ms, &stopAt), RC_SUCCESS);
                ASSERT_EQ(ScriptEngineSetStopWanted(*engine, StopWantedAfter100ms, &stopAt), RC_SUCCESS);
                engine->run(c.script);
                EXPECT_LT(SecondsSince(start), 3.0);
                if (!c.waits) {
                    EXPECT_GT(Children(), children);
                }
            }
            EXPECT_EQ(SettledAt(MarkedSleeps, 0), 0);
            EXPECT_EQ(SettledAt(Children, children), children);
        });
    }
}
