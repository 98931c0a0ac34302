// A script's compiled code is shared by the Python engines of every thread:
// two threads that load a new script at the same moment both run it, and the
// code compiled first stays the script's.
#include "pycases.h"

#include "qoscript.h"
#include "scriptmodule.h"

#include <atomic>
#include <thread>

TEST(PythonCompile, TwoThreadsLoadANewScriptAtOnce)
{
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE(round);
        Script *script = nullptr;
        ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
        ASSERT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
        const std::string source = "total = sum(range(" + std::to_string(round + 10) + "))\nprint(total)\n";
        ASSERT_EQ(ScriptSetSource(script, luacases::Text(source.c_str())), RC_SUCCESS);
        const std::string expected = std::to_string((round + 10) * (round + 9) / 2) + "\n";
        std::atomic<int> ready{0};
        std::atomic<bool> failed{false};
        auto load = [&]() {
            luacases::MessageLog log;
            ScriptEngine *engine = nullptr;
            if (ScriptEngineCreate(&engine, 1, SCRIPT_LANGUAGE_PYTHON, log.source(), nullptr) != RC_SUCCESS) {
                failed = true;
                return;
            }
            // Both threads start loading together.
            ready++;
            while (ready.load() < 2) {
            }
            if (ScriptEngineLoadScript(engine, script) != RC_SUCCESS || ScriptEngineRun(engine) != RC_SUCCESS ||
                pycases::OutputOf(log.messages) != expected)
                failed = true;
            ScriptEngineDestroy(engine);
        };
        std::thread a(load), b(load);
        a.join();
        b.join();
        EXPECT_FALSE(failed);
        void *code = nullptr;
        EXPECT_EQ(ScriptQueryCompiledCode(script, &code), RC_SUCCESS);
        EXPECT_NE(code, nullptr);
        ScriptDestroy(script);
    }
}
