// Timed driver for element scripts in a mapping.  Lua: a record of a number
// and a script element whose script returns a constant length (1 byte),
// repeated over the whole file, against the same grammar without the script
// in the same run: records of the number alone, each 2 bytes long, which give
// the same results (a script element adds none of its own).  The difference
// per record is what one script call costs the mapping.  A record with a
// binary element in place of the script is shown for comparison, and a line
// times the engine alone: setting the element's globals, loading and running
// the script and reading its value.
// Python: a Python script element whose script is a constant (a run gives
// no length: the record's second byte is a binary element) against the
// binary record; then the engine alone, the element's way (6 globals, load,
// run) and a call of a function returning a constant with its value read.
// Lengths from scripts: a record of a number and an element whose length
// (1 byte) comes from an expression, from a Lua script element, and from the
// data-type script of a custom element in Lua and in Python, all in one run.
//
// Usage: script_element [records, default 1000000] [runs, default 3]
#include "script_bench_support.h"

#include "bytearray.h"
#include "gio.h"
#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "qoscript.h"
#include "results.h"
#include "scriptengineapi.h"
#include "scriptmodule.h"
#include "structuremapper.h"
#include "structurereader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace benchscript;

void Report(const char *name, const Outcome &o, int64_t records)
{
    std::printf("%-22s %s %8.3f s %11lld results %7.2f M results/s %7.2f M records/s %7.1f ns/record\n", name,
                o.failed ? "FAILED" : "ok    ", o.seconds, static_cast<long long>(o.results),
                o.results / o.seconds / 1e6, records / o.seconds / 1e6, o.seconds / records * 1e9);
}

// The engine alone: what the script element kind does for one call.
double EngineCalls(int64_t calls, SCRIPT_LANGUAGE language, const char *source, const char *function)
{
    Log *log = nullptr;
    LogSrc *log_source = nullptr;
    Check(LogCreate(&log), "LogCreate");
    Check(LogSrcCreate(&log_source), "LogSrcCreate");
    Check(LogAttachSrc(log, log_source), "LogAttachSrc");
    ScriptEngine *engine = nullptr;
    Check(ScriptEngineCreate(&engine, SCRIPT_ENGINE_MODE_APPLICATION, language, log_source, nullptr),
          "ScriptEngineCreate");
    Script *script = nullptr;
    HSTRING text = nullptr;
    Check(ScriptCreate(&script), "ScriptCreate");
    Check(StringCreateFromUtf8String(&text, nullptr, source), "StringCreateFromUtf8String");
    Check(ScriptSetSource(script, text), "ScriptSetSource");
    Check(ScriptSetLanguage(script, language), "ScriptSetLanguage");
    // The element's structure and element: one record each, as in a mapping
    // of repeated records.
    ByteArray *handle = nullptr;
    Check(ByteArrayCreate(&handle), "ByteArrayCreate");
    HSTRING name = nullptr;
    if (function) {
        Check(ScriptEngineLoadScript(engine, script), "ScriptEngineLoadScript");
        Check(ScriptEngineRun(engine), "ScriptEngineRun");
        Check(StringCreateFromUtf8String(&name, nullptr, function), "StringCreateFromUtf8String");
    }
    Clock::time_point start = Clock::now();
    for (int64_t i = 0; function && i < calls; i++) {
        ScriptEngineCallFunction(engine, name, nullptr);
        GROW_ARRAY *values = nullptr;
        ScriptEngineQueryReturnValues(engine, &values);
    }
    for (int64_t i = 0; !function && i < calls; i++) {
        ScriptEngineSetGlobalObject(engine, "currentStructure", "ByteArray", handle);
        ScriptEngineSetGlobalObject(engine, "currentElement", "ByteArray", handle);
        ScriptEngineSetGlobalLongLong(engine, "currentOffset", i);
        ScriptEngineSetGlobalLongLong(engine, "currentOffsetBits", i * 8);
        ScriptEngineSetGlobalLongLong(engine, "remainingSize", calls - i);
        ScriptEngineSetGlobalLongLong(engine, "remainingSizeBits", (calls - i) * 8);
        ScriptEngineLoadScript(engine, script);
        ScriptEngineRun(engine);
        GROW_ARRAY *values = nullptr;
        ScriptEngineQueryReturnValues(engine, &values);
    }
    double seconds = Seconds(start);
    StringDestroy(name);
    ByteArrayDestroy(handle);
    StringDestroy(text);
    ScriptDestroy(script);
    ScriptEngineDestroy(engine);
    LogSrcDestroy(log_source);
    LogDestroy(log);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    const int64_t records = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    Check(ScriptingInitialize(), "ScriptingInitialize");

    std::vector<uint8_t> bytes(static_cast<size_t>(records) * 2);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 7);
    ByteArray *array = nullptr;
    Check(ByteArrayCreate(&array), "ByteArrayCreate");
    Check(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), "ByteArrayInsertBytes");

    std::printf("%lld records of 2 bytes, best of %d runs\n", static_cast<long long>(records), runs);
    const std::string number = "<number name=\"n\" type=\"integer\" length=\"1\"/>";
    Outcome plain =
        Map("<structure name=\"rec\" length=\"2\" repeatmax=\"unlimited\">" + number + "</structure>", array, runs);
    Report("without the script", plain, records);
    Outcome scripted = Map("<structure name=\"rec\" repeatmax=\"unlimited\">" + number +
                               "<scriptelement name=\"s\"><script name=\"s\" type=\"Element\">"
                               "<source language=\"Lua\">return 1</source></script></scriptelement></structure>",
                           array, runs);
    Report("Lua script element", scripted, records);
    Outcome binary = Map("<structure name=\"rec\" repeatmax=\"unlimited\">" + number +
                             "<binary name=\"b\" length=\"1\"/></structure>",
                         array, runs);
    Report("binary element", binary, records);
    std::printf("script cost per call: %.0f ns (with the script minus without it)\n",
                (scripted.seconds - plain.seconds) / records * 1e9);
    double engine = EngineCalls(records, SCRIPT_LANGUAGE_LUA, "return 1", nullptr);
    std::printf("engine alone: %.0f ns per call (6 globals, load, run, value)\n", engine / records * 1e9);

    Outcome python = Map("<structure name=\"rec\" repeatmax=\"unlimited\">" + number +
                             "<scriptelement name=\"s\"><script name=\"s\" type=\"Element\">"
                             "<source language=\"Python\">1</source></script></scriptelement>"
                             "<binary name=\"b\" length=\"1\"/></structure>",
                         array, runs);
    Report("Python script element", python, records);
    std::printf("Python script cost per call: %.0f ns (with the script minus the binary record)\n",
                (python.seconds - binary.seconds) / records * 1e9);
    double pythonRun = EngineCalls(records, SCRIPT_LANGUAGE_PYTHON, "1", nullptr);
    std::printf("Python engine alone: %.0f ns per element (6 globals, load, run)\n", pythonRun / records * 1e9);
    double pythonCall = EngineCalls(records, SCRIPT_LANGUAGE_PYTHON, "def element():\n    return 1\n", "element");
    std::printf("Python call returning a constant: %.0f ns per call (call, value)\n", pythonCall / records * 1e9);

    // The same length, one byte, from an expression and from scripts.
    std::printf("lengths of 1 byte from an expression and from scripts:\n");
    Outcome expression = Map("<structure name=\"rec\" repeatmax=\"unlimited\">" + number +
                                 "<binary name=\"b\" length=\"n - n + 1\"/></structure>",
                             array, runs);
    Report("expression length", expression, records);
    Report("Lua script element", scripted, records);
    bool failed = plain.failed || scripted.failed || binary.failed || python.failed || expression.failed;
    for (const char *language : {"Lua", "Python"}) {
        const std::string source = std::string(language) == "Lua"
                                       ? "function parseByteRange(e, v, p, l, r) return 1 end"
                                       : "def parseByteRange(e, v, p, l, r):\n    return 1\n";
        Outcome custom =
            Map("<structure name=\"rec\" repeatmax=\"unlimited\">" + number +
                    "<custom name=\"c\" script=\"id:7\" length=\"1\"/></structure>",
                array, runs,
                std::string("<scripts><script name=\"one\" type=\"DataType\" id=\"7\"><source language=\"") +
                    language + "\"><![CDATA[" + source + "]]></source></script></scripts>\n");
        Report((std::string(language) + " data-type script").c_str(), custom, records);
        std::printf("  against the expression: %.0f ns more per record\n",
                    (custom.seconds - expression.seconds) / records * 1e9);
        failed = failed || custom.failed;
    }
    ByteArrayDestroy(array);
    return failed ? 1 : 0;
}
