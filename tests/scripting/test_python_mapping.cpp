// Python script elements in a mapping: the mapper's Python engine, the
// globals a script element sees, an exception's traceback in the mapping's
// messages, and a script that runs until the mapping is canceled.
#include "holdingitself.h"
#include "mappingcases.h"

#include "mapperinternal.h"
#include "testsupport.h"

#include <chrono>

using mappingcases::GrammarText;
using mappingcases::Mapping;
using mappingcases::Number;
using mappingcases::ScriptElement;

using Clock = std::chrono::steady_clock;

namespace {

std::string PythonElement(const std::string &name, const std::string &source)
{
    return ScriptElement(name, source, "Python");
}

} // namespace

// The mapper makes a Python engine on the first Python element; the element
// sees where it is and what it maps through the globals.
TEST(PythonScriptElements, Globals)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("seen.txt");
    const std::string observe =
        "with open(" + std::string("'") + path + "', 'a') as f:\n" +
        "    print(currentOffset, currentOffsetBits, remainingSize, remainingSizeBits,\n"
        "          currentByteView.readByte(currentOffset - 1), type(currentElement).__name__,\n"
        "          type(currentStructure).__name__, type(currentMapper).__name__, file=f)\n"
        "seen = globals().get('seen', 0) + 1\n";
    Mapping mapping(GrammarText(Number("count") + PythonElement("look", observe) + Number("after") +
                                PythonElement("again", observe)),
                    {3, 0xAA, 0xBB});
    EXPECT_EQ(StateOf(mapping.mapper())->scriptEngineMade[1], false);
    bool failed = true;
    ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
    EXPECT_FALSE(failed) << luacases::OutputOf(mapping.log.messages);
    EXPECT_EQ(testsupport::ReadFile(path), "1 8 2 16 3 Element Structure StructureMapper\n"
                                           "2 16 1 8 170 Element Structure StructureMapper\n");
    EXPECT_EQ(mapping.elements(), (std::vector<std::string>{"count 0+8", "after 8+8"}));
    // Both elements ran on the mapper's one Python engine.
    ScriptEngine *engine = nullptr;
    ASSERT_EQ(StructureMapperQueryScriptEngine(mapping.mapper(), SCRIPT_LANGUAGE_PYTHON, &engine), RC_SUCCESS);
    ASSERT_NE(engine, nullptr);
    bool exists = false;
    EXPECT_EQ(ScriptEngineQueryFunctionExists(engine, luacases::Text("seen"), &exists), RC_SUCCESS);
    EXPECT_TRUE(exists);
}

// An exception in an element script reaches the mapping's messages with its
// traceback, one error line each; the run of the script still succeeds, so
// the mapping goes on past the element.
TEST(PythonScriptElements, ExceptionShowsItsTraceback)
{
    Mapping mapping(GrammarText(Number("a") +
                                PythonElement("broken", "def inner():\n    raise ValueError('element failed')\n"
                                                        "inner()\n") +
                                Number("b")),
                    {1, 2});
    bool failed = true;
    ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    EXPECT_EQ(mapping.elements(), (std::vector<std::string>{"a 0+8", "b 8+8"}));
    std::vector<std::string> errors;
    for (const auto &m : mapping.log.messages)
        if (m.category == "PYT" && m.number == 2000 && m.severity == SEVERITY_ERROR)
            errors.push_back(m.text);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Python: 'Traceback (most recent call last):'",
                          "Python: '  File \"broken\", line 3, in <module>'",
                          "Python: '  File \"broken\", line 2, in inner'",
                          "Python: 'ValueError: element failed'",
                      }));
}

namespace {

struct CancelAfter {
    Clock::time_point start = Clock::now();
};

RC CancelAfter100ms(void *context, StructureMapper *, const char *, double, bool *cancel)
{
    *cancel = Clock::now() - static_cast<CancelAfter *>(context)->start > std::chrono::milliseconds(100);
    return 0;
}

} // namespace

// A script that never ends, even one that catches every exception or one
// whose every line makes megabytes, stops when the mapping is canceled.
TEST(PythonScriptElements, EndlessScriptCanceled)
{
    const char *scripts[] = {
        "while True:\n    try:\n        pass\n    except BaseException:\n        pass\n",
        "while True:\n    s = b'abcdefgh' * 4000000\n",
        "while True:\n    try:\n        s = 'abcdefgh' * 4000000\n    except BaseException:\n        pass\n",
    };
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        Mapping mapping(GrammarText(Number("a") + PythonElement("forever", script) + Number("b")), {1, 2});
        CancelAfter after;
        ASSERT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelAfter100ms, &after), RC_SUCCESS);
        bool failed = false;
        Clock::time_point start = Clock::now();
        RC rc = mapping.map(&failed);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
        EXPECT_TRUE(rc != RC_SUCCESS || failed);
    }
}

// A Python script that reads and changes nothing beyond its own values keeps
// a structure that holds itself bounded as a Lua one does: its outcomes are
// found first and remembered across it, so the mappings and its runs grow
// with the bytes (times the levels), not with two to the power of the
// levels.  One that reaches out runs as often as mapping everything anew
// runs it.  Both give what mapping anew gives.
TEST(PythonScriptElements, AScriptThatReadsNothingBeyondItselfKeepsRecursionBounded)
{
    int compared = mappingcases::ExpectAloneScriptsBounded(
        {"a = 1", "u = '-'.join([c.upper() * 2 for c in 'abc']).split('-')"}, SCRIPT_LANGUAGE_PYTHON, "#");
    // after an earlier run of the same engine that changed its builtins and
    // left an object with a finalizer under the name the script assigns
    const char *hostile = "import builtins\n"
                          "class Boom:\n"
                          "    def __del__(self):\n"
                          "        builtins.boomed = getattr(builtins, 'boomed', 0) + 1\n"
                          "a = Boom()\n"
                          "builtins.len = lambda *args: builtins.boomed\n";
    for (size_t bytes : {2, 3, 8}) {
        mappingcases::BothWays run = mappingcases::MapBothWays("a = 1", bytes, SCRIPT_LANGUAGE_PYTHON, hostile);
        EXPECT_FALSE(run.anew.elements.empty());
        EXPECT_EQ(run.recalled.elements, run.anew.elements);
        EXPECT_EQ(run.recalled.failed, run.anew.failed);
        EXPECT_LT(run.recalled.scriptRuns, run.anew.scriptRuns);
        compared++;
    }
    // counts its runs in a global
    compared += mappingcases::ExpectRunsAsOftenAsAnew("calls = globals().get('calls', 0) + 1", SCRIPT_LANGUAGE_PYTHON);
    EXPECT_EQ(compared, 13);
}
