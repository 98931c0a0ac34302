// A mapping that is cancelled stops its element scripts within about a
// second however they spend their time: in calls of the interface (each a
// whole mapping of a small grammar), in a mapping of their own whose element
// script loops, in a loop of the C library that allocates (Python's sum over
// a range), or after an element script of the same engine ran nested in
// theirs.  Each case would run for many seconds if nothing stopped it.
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

std::string Replaced(std::string text, const std::string &mark, const std::string &by)
{
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
    return text;
}

// A grammar of one structure: a two-byte number, or an element script that
// spends 30 seconds of processor time.
std::string TwoBytes() { return GrammarText("<number name=\"n\" type=\"integer\" length=\"2\"/>\n"); }

std::string Slow(const std::string &language)
{
    return GrammarText(language == "Lua"
                           ? ScriptElement("slow", "local t = os.clock() while os.clock() - t < 30 do end return 0")
                           : ScriptElement("slow",
                                           "import time\nt = time.process_time()\n"
                                           "while time.process_time() - t < 30:\n    pass\n",
                                           "Python"));
}

struct StopCase {
    const char *name;
    const char *language;
    // GRAMMAR stands for the path of a grammar file (TwoBytes or Slow).
    const char *script;
    bool slowGrammar;
};

const StopCase kCases[] = {
    {"Lua: 15,000 mappings of a two-byte grammar", "Lua",
     "local g = ostrix.Grammar(ostrix.GrammarManager())\n"
     "g:readFromFile([[GRAMMAR]])\n"
     "local a = ostrix.ByteArray()\n"
     "a:insertByte(0, 1) a:insertByte(0, 2)\n"
     "local m = ostrix.StructureMapper(g, a, ostrix.LogSrc())\n"
     "for i = 1, 15000 do m:process():getRootResult() end\n"
     "return 0\n",
     false},
    {"Lua: a mapping whose element script loops", "Lua",
     "local g = ostrix.Grammar(ostrix.GrammarManager())\n"
     "g:readFromFile([[GRAMMAR]])\n"
     "local a = ostrix.ByteArray()\n"
     "a:insertByte(0, 1)\n"
     "ostrix.StructureMapper(g, a, ostrix.LogSrc()):process()\n"
     "return 0\n",
     true},
    {"Python: 15,000 mappings of a two-byte grammar", "Python",
     "g = ostrix.Grammar(ostrix.GrammarManager())\n"
     "g.readFromFile(r'GRAMMAR')\n"
     "a = ostrix.ByteArray()\n"
     "a.insertByte(0, 1)\n"
     "a.insertByte(0, 2)\n"
     "m = ostrix.StructureMapper(g, a, ostrix.LogSrc())\n"
     "for i in range(15000):\n"
     "    m.process().getRootResult()\n",
     false},
    {"Python: a mapping whose element script loops", "Python",
     "g = ostrix.Grammar(ostrix.GrammarManager())\n"
     "g.readFromFile(r'GRAMMAR')\n"
     "a = ostrix.ByteArray()\n"
     "a.insertByte(0, 1)\n"
     "ostrix.StructureMapper(g, a, ostrix.LogSrc()).process()\n",
     true},
    // Some 20 seconds in one call of the interpreter's C code.
    {"Python: sum over a range", "Python", "sum(range(10**9))\n", false},
    {"Python: sum over a range, catching everything", "Python",
     "for i in range(3):\n    try:\n        sum(range(10**9))\n    except BaseException:\n        pass\n", false},
};

} // namespace

TEST(ScriptStop, EveryWayOfSpendingTimeHearsTheCancel)
{
    testsupport::TraceCapture trace;
    testsupport::TempDir dir;
    const std::string twoBytes = dir.file("two.grammar");
    testsupport::WriteFile(twoBytes, TwoBytes());
    for (const StopCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string language = c.language;
        const std::string grammar = dir.file(language + "-slow.grammar");
        testsupport::WriteFile(grammar, Slow(language));
        const std::string script = Replaced(c.script, "GRAMMAR", c.slowGrammar ? grammar : twoBytes);
        Mapping mapping(GrammarText(Number("a") + ScriptElement("busy", script, language) + Number("b")), {1, 2});
        Clock::time_point after = Clock::now();
        ASSERT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelAfter100ms, &after), RC_SUCCESS);
        bool failed = false;
        const Clock::time_point start = Clock::now();
        const RC rc = mapping.map(&failed);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(seconds, 2.0);
        EXPECT_TRUE(rc != RC_SUCCESS || failed);
    }
}

// An element script that maps a structure whose own element script runs on
// the same engine, and then loops: the nested run must not leave the outer
// script deaf to the cancel.
TEST(ScriptStop, OuterScriptStillHearsTheCancelAfterANestedOne)
{
    const std::string grammar =
        R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Nested" start="File">
        <structures>
            <structure name="File">
)" +
        ScriptElement("outer",
                      "import time\n"
                      "currentMapper.mapStructure(currentMapper.getCurrentGrammar().getStructureByName('Inner'))\n"
                      "t = time.process_time()\n"
                      "while time.process_time() - t < 30:\n    pass\n",
                      "Python") +
        R"(            </structure>
            <structure name="Inner">
)" + ScriptElement("inner", "x = 1\n", "Python") +
        Number("n") + R"(            </structure>
        </structures>
    </grammar>
</tgrm>
)";
    testsupport::TraceCapture trace;
    Mapping mapping(grammar, {1, 2, 3});
    Clock::time_point after = Clock::now();
    ASSERT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelAfter100ms, &after), RC_SUCCESS);
    bool failed = false;
    const Clock::time_point start = Clock::now();
    const RC rc = mapping.map(&failed);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
    EXPECT_TRUE(rc != RC_SUCCESS || failed);
}

namespace {

RC AlwaysCancel(void *, bool *cancel)
{
    *cancel = true;
    return 0;
}

RC NeverCancel(void *, bool *cancel)
{
    *cancel = false;
    return 0;
}

} // namespace

// A stop belongs to the run it ended: the engine's next script, with the
// question answering no or with none at all, calls into the interface as
// usual.
TEST(ScriptStop, TheNextRunIsNotStopped)
{
    struct Language {
        std::unique_ptr<luacases::Engine> engine;
        const char *loop;
        const char *after;
    };
    Language languages[] = {
        {std::make_unique<luacases::Engine>(), "while true do ostrix.ByteArray() end",
         "print(ostrix.ByteArray():getLength())"},
        {std::make_unique<pycases::Engine>(), "while True:\n    ostrix.ByteArray()\n",
         "print(ostrix.ByteArray().getLength())"},
    };
    for (Language &language : languages) {
        luacases::Engine &engine = *language.engine;
        SCOPED_TRACE(language.loop);
        ASSERT_EQ(ScriptEngineSetCancelCallback(engine, AlwaysCancel, nullptr), RC_SUCCESS);
        EXPECT_EQ(engine.run(language.loop), RC_CANCELED);
        for (FNSCRIPTCANCEL question : {static_cast<FNSCRIPTCANCEL>(nullptr), NeverCancel}) {
            ASSERT_EQ(ScriptEngineSetCancelCallback(engine, question, nullptr), RC_SUCCESS);
            EXPECT_EQ(engine.run(language.after), RC_SUCCESS);
            EXPECT_EQ(engine.output(), "0\n");
        }
    }
}
