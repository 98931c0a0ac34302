// Lua script elements in a mapping: the engine a mapper makes, the globals a
// script element sees, what its return value means, a failing script and a
// script that runs until the mapping is canceled.
#include "holdingitself.h"
#include "mappingcases.h"

#include "bytearray.h"
#include "gio.h"
#include "mapperinternal.h"
#include "qogrammar.h"
#include "results.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "testsupport.h"

#include <chrono>

using mappingcases::GrammarText;
using mappingcases::Mapping;
using mappingcases::Number;
using mappingcases::ScriptElement;

using Clock = std::chrono::steady_clock;

// The script's return value is the element's length in bytes (the script
// element adds no result of its own); the script reads the mapped bytes
// through the globals it is given.
TEST(LuaScriptElements, LengthFromTheScript)
{
    Mapping mapping(GrammarText(Number("count") +
                                ScriptElement("skip", "return currentByteView:readByte(currentOffset - 1)") +
                                Number("after")),
                    {3, 0xAA, 0xBB, 0xCC, 7});
    bool failed = true;
    ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    EXPECT_EQ(mapping.elements(), (std::vector<std::string>{"count 0+8", "after 32+8"}));
}

TEST(LuaScriptElements, GlobalsAndTheSharedEngine)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("seen.txt");
    const std::string observe = "local f = io.open([[" + path + R"(]], "a")
f:write(currentOffset, " ", currentOffsetBits, " ", remainingSize, " ", remainingSizeBits, "\n")
f:write(swig_type(currentStructure), "|", swig_type(currentElement), "|", swig_type(currentMapper), "\n")
f:write(swig_type(currentByteView), " ", currentByteView:getLength(), "\n")
f:close()
seen = (seen or 0) + 1
return 0)";
    Mapping mapping(GrammarText(Number("a") + ScriptElement("first", observe) + Number("b") +
                                ScriptElement("second", "return seen") + Number("c")),
                    {1, 2, 3, 4, 5});
    bool failed = true;
    ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    // The second script sees what the first left in the mapper's one engine.
    EXPECT_EQ(mapping.elements(), (std::vector<std::string>{"a 0+8", "b 8+8", "c 24+8"}));
    EXPECT_EQ(testsupport::ReadFile(path), "1 8 4 32\n"
                                           "struct Structure *|Structure *|struct Element *|Element *|"
                                           "struct StructureMapper *|StructureMapper *\n"
                                           "struct ByteView *|ByteView * 5\n");
    ScriptEngine *engine = nullptr;
    ASSERT_EQ(StructureMapperQueryScriptEngine(mapping.mapper(), SCRIPT_LANGUAGE_LUA, &engine), RC_SUCCESS);
    EXPECT_NE(engine, nullptr);
    // Only the language the elements asked for has an engine so far.
    EXPECT_FALSE(StateOf(mapping.mapper())->scriptEngineMade[1]);
    EXPECT_FALSE(StateOf(mapping.mapper())->scriptEngineMade[2]);
}

// A mapper makes its engine only when a script asks for one.
TEST(LuaScriptElements, NoEngineWithoutScripts)
{
    Mapping mapping(GrammarText(Number("a")), {1});
    bool failed = true;
    ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
    EXPECT_FALSE(StateOf(mapping.mapper())->scriptEngineMade[0]);
}

TEST(LuaScriptElements, FailingScript)
{
    Mapping mapping(GrammarText(Number("a") + ScriptElement("broken", "error('bad %s %n')") + Number("b")), {1, 2});
    bool failed = false;
    mapping.map(&failed);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(mapping.log.has("SCR", 2000, "Error executing Lua script: 'broken:1: bad %s %n'"));
}

namespace {

struct CancelAfter {
    Clock::time_point start = Clock::now();
    int calls = 0;
};

RC CancelAfter100ms(void *context, StructureMapper *, const char *, double, bool *cancel)
{
    CancelAfter *after = static_cast<CancelAfter *>(context);
    after->calls++;
    *cancel = Clock::now() - after->start > std::chrono::milliseconds(100);
    return 0;
}

} // namespace

// A script that never ends stops when the mapping is canceled.
TEST(LuaScriptElements, EndlessScriptCanceled)
{
    Mapping mapping(GrammarText(Number("a") + ScriptElement("forever", "while true do end") + Number("b")), {1, 2});
    CancelAfter after;
    ASSERT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelAfter100ms, &after), RC_SUCCESS);
    bool failed = false;
    Clock::time_point start = Clock::now();
    RC rc = mapping.map(&failed);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    EXPECT_TRUE(rc != 0 || failed);
    EXPECT_TRUE(mapping.log.has("SCR", 2000, "Error executing Lua script: 'Script canceled'"));
}

// A script that reads and changes nothing beyond its own locals (no global,
// nothing of the program) gives the same at every try, so a structure that
// holds itself is still found first for its outcome and its outcomes are
// remembered across the script: the mappings and the script's runs grow with
// the bytes (times the levels), not with two to the power of the levels.  A
// script that reaches out turns the memory off.  Both map to what mapping
// everything anew gives, with the script run as often where it reaches out.
TEST(LuaScriptElements, AScriptThatReadsNothingBeyondItselfKeepsRecursionBounded)
{
    int compared = mappingcases::ExpectAloneScriptsBounded(
        {"local a = 1", "local t = {} for i = 1, 3 do t[i] = ('x'):rep(i) end return #t[2] - 2"}, SCRIPT_LANGUAGE_LUA,
        "--");
    // counts its runs in a global
    compared += mappingcases::ExpectRunsAsOftenAsAnew("calls = (calls or 0) + 1", SCRIPT_LANGUAGE_LUA);
    EXPECT_EQ(compared, 10);
}
