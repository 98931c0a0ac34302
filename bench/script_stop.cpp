// Timed driver: seconds from a Stop to the end of a Lua script whose time goes
// in one long call of the library (a replacement of 200,000 escapes made at
// each of 20,001 places, a bracket class of a million bytes tried at each of
// 20,001 places, a sort of two million numbers, ...), as the script of an
// engine and as the element script of a mapping (the stop: the mapping's
// cancel).  The stop comes 0.3 s after the run began; the bound is half a
// second.  Each case runs the given number of times and the longest is shown.
//
// Usage: script_stop [runs, default 3]
#include "script_bench_support.h"

#include "scriptengineapi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace benchscript;

constexpr double kStopAfterSeconds = 0.3;
constexpr double kBoundSeconds = 0.5;

struct Case {
    const char *name;
    const char *script;
};

const Case kCases[] = {
    {"gsub: 200,000 escapes at 20,001 places", "local s = ('x'):rep(20000):gsub('', ('%0'):rep(200000))"},
    {"gsub: 100,000 escapes at 20,001 places", "local s = ('x'):rep(20000):gsub('', ('%0'):rep(100000))"},
    {"find: a class of 1 MB at 20,001 places", "local s = ('b'):rep(20000):find('[' .. ('a'):rep(1000000) .. ']')"},
    {"find: a class of 300 KB at 200,001 places", "local s = ('b'):rep(200000):find('[' .. ('a'):rep(300000) .. ']')"},
    {"find: a pattern that backtracks", "local s = ('a'):rep(3000):find('.-.-.-b')"},
    {"rep: 64 MiB, in a loop", "while true do local s = ('ab'):rep(32 * 1024 * 1024) end"},
    {"sort: two million numbers, in a loop",
     "local t = {} for i = 1, 2000000 do t[i] = (i * 7919) % 2000003 end while true do table.sort(t) end"},
    {"concat: a table of 64 MiB, in a loop",
     "local t = {} for i = 1, 100000 do t[i] = ('x'):rep(640) end while true do local s = table.concat(t) end"},
};

bool StopWanted(void *context) { return Seconds(*static_cast<Clock::time_point *>(context)) > kStopAfterSeconds; }

RC Cancel(void *context, bool *cancel)
{
    *cancel = StopWanted(context);
    return RC_SUCCESS;
}

RC Progress(void *context, StructureMapper *, const char *, double, bool *cancel)
{
    *cancel = StopWanted(context);
    return RC_SUCCESS;
}

// Seconds from the stop to the run's end.
double InEngine(const char *script)
{
    BenchLog log;
    ScriptEngine *engine = nullptr;
    Check(ScriptEngineCreate(&engine, SCRIPT_ENGINE_MODE_APPLICATION, SCRIPT_LANGUAGE_LUA, log.source, nullptr),
          "ScriptEngineCreate");
    Script *handle = nullptr;
    HSTRING text = nullptr;
    Check(ScriptCreate(&handle), "ScriptCreate");
    Check(ScriptSetLanguage(handle, SCRIPT_LANGUAGE_LUA), "ScriptSetLanguage");
    Check(StringCreateFromUtf8String(&text, nullptr, script), "StringCreateFromUtf8String");
    Check(ScriptSetSource(handle, text), "ScriptSetSource");
    Clock::time_point start = Clock::now();
    Check(ScriptEngineSetCancelCallback(engine, Cancel, &start), "ScriptEngineSetCancelCallback");
    Check(ScriptEngineSetStopWanted(engine, StopWanted, &start), "ScriptEngineSetStopWanted");
    Check(ScriptEngineLoadScript(engine, handle), "ScriptEngineLoadScript");
    const RC rc = ScriptEngineRun(engine);
    const double after = Seconds(start) - kStopAfterSeconds;
    if (rc != RC_CANCELED)
        std::printf("  (the run ended with %d, not stopped)\n", rc);
    ScriptEngineDestroy(engine);
    StringDestroy(text);
    ScriptDestroy(handle);
    return after;
}

double InMapping(const char *script)
{
    ByteArray *array = nullptr;
    Check(ByteArrayCreate(&array), "ByteArrayCreate");
    const unsigned char bytes[] = {1, 2};
    Check(ByteArrayInsertBytes(array, 0, bytes, sizeof bytes), "ByteArrayInsertBytes");
    const Outcome outcome = Map(std::string("<scriptelement name=\"busy\"><script name=\"busy\" type=\"Element\">"
                                            "<source language=\"Lua\"><![CDATA[") +
                                    script + "]]></source></script></scriptelement>",
                                array, 1, "", Progress);
    ByteArrayDestroy(array);
    return outcome.seconds - kStopAfterSeconds;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    StartScripting(BuildFolder(argv[0]));
    std::printf("%-44s %14s %14s   (longest of %d runs; bound %.1f s)\n", "long call", "engine s", "mapping s", runs,
                kBoundSeconds);
    bool within = true;
    for (const Case &c : kCases) {
        double engine = 0, mapping = 0;
        for (int run = 0; run < runs; run++) {
            engine = std::max(engine, InEngine(c.script));
            mapping = std::max(mapping, InMapping(c.script));
        }
        const bool ok = engine < kBoundSeconds && mapping < kBoundSeconds;
        within = within && ok;
        std::printf("%-44s %14.3f %14.3f   %s\n", c.name, engine, mapping, ok ? "ok" : "PAST THE BOUND");
    }
    return within ? 0 : 1;
}
