// Binary templates that read only the data, their position and what remains
// stay alone: a structure holding itself with one maps in bounded work, the
// same as mapped anew; a template that reaches out, or one run after other
// Python code may have changed the shared interpreter, is run every time.
#include "holdingitself.h"
#include "pycases.h"

#include "qorstring.h"
#include "qoscript.h"
#include "scriptengineapi.h"
#include "scriptengineimpl.h"
#include "scriptmodule.h"

#include <cstdlib>
#include <string>

using namespace mappingcases;

namespace {

// What an engine learnt of the text by running it once.
bool TextStaysAlone(const std::string &text)
{
    {
        UseShippedPackage();
        Mapping mapping(GrammarText(ScriptElement("t", text, "BinaryTemplate")), std::vector<uint8_t>(8, 0), false);
        bool failed = false;
        mapping.map(&failed);
    }
    Script *script = nullptr;
    HSTRING source = nullptr;
    EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
    EXPECT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_BINARY_TEMPLATE), RC_SUCCESS);
    EXPECT_EQ(StringCreateFromUtf8String(&source, nullptr, text.c_str()), RC_SUCCESS);
    EXPECT_EQ(ScriptSetSource(script, source), RC_SUCCESS);
    bool alone = true;
    EXPECT_EQ(ScriptQueryStaysAlone(script, &alone), RC_SUCCESS);
    StringDestroy(source);
    ScriptDestroy(script);
    return alone;
}

// Reads one bit, a byte at the last byte, nothing at the end: a run that
// succeeds everywhere.  A macro, locals, a loop and arithmetic on the way.
const char kPure[] = "#define LAST (FileSize() - 1)\n"
                     "local int i;\n"
                     "local int sum = 0;\n"
                     "for (i = 0; i < 3; i++) sum += i * 2;\n"
                     "if (FTell() < LAST && sum == 6) uchar flag : 1;\n"
                     "else if (!FEof()) uchar last;\n"
                     "else uchar none[0];\n";
// The same, saying so each run.
const char kTalking[] = "Printf(\"at %d\", FTell());\n"
                        "if (FTell() < FileSize() - 1) uchar flag : 1;\n"
                        "else if (!FEof()) uchar last : 2;\n"
                        "else uchar none[0];\n";

// A test that needs an interpreter where no other Python code ran: in a
// process that already ran some, it runs again, alone, in a new one.
bool RanInAFreshProcess()
{
    if (PythonForeignRuns() == 0)
        return false;
    EXPECT_EQ(std::getenv("TRELLAN_TEST_FRESH_INTERPRETER"), nullptr) << "Python code ran before the test";
    if (std::getenv("TRELLAN_TEST_FRESH_INTERPRETER"))
        return true;
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = "TRELLAN_TEST_FRESH_INTERPRETER=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=" + test->test_suite_name() + "." + test->name();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return true;
}

} // namespace

TEST(TemplateReach, TextsThatStayAlone)
{
    if (RanInAFreshProcess())
        return;
    struct Row {
        const char *text;
        bool alone;
    };
    const Row rows[] = {
        {"", true},
        {kPure, true},
        {"typedef unsigned short WORD;\nstruct H { char magic[4]; WORD count <format=hex>; uint f : 3; } h;\n"
         "enum <uchar> KIND { NONE, TEXT = 'T' } kind;\nunion U { uint a; ushort b; } u;",
         true},
        {"struct R (int most) { uchar len; uchar data[len < most ? len : most]; };\nR r(16);\n"
         "R rs[2](4);\nint square(int x) { return x * x; }\nvoid pair() { ushort a; ushort b; }\n"
         "switch (ReadUByte()) { case 1: pair(); break; default: uint v; }\nlocal int64 back = FTell();\n"
         "FSeek(square(2)); string name; FSkip(1); FSeek(back);",
         true},
        {"while (!FEof() && ReadUByte(FTell()) != 0) { uchar b; }\ndo { BigEndian(); } while (IsLittleEndian());\n"
         "local string s = ReadString(0, 2);\nif (Strlen(s) > sizeof(uint) || exists(b) || startof(b) > FileSize())"
         " LittleEndian();",
         true},
        {"#ifdef SMALL\nuchar v;\n#elif defined(BIG) && 1\nuint64 v;\n#else\nushort v;\n#endif\n#undef SMALL\n"
         "#define TWICE(x) ((x) * 2)\n#define NAME(x) #x\nlocal string n = NAME(v);\nuchar d[TWICE(2)];\n"
         "// #include \"x.h\" Printf(\n/* __DATE__ */ char t[4] = \"#include\";",
         true},
        {"#include \"defs.h\"\nuchar a;", false},
        {"#include <stdio.h>\nuchar a;", false},
        {"  /* first */ #  include \"x.h\"", false},
        {"#inc\\\nlude \"x.h\"", false},
        {"%:include \"x.h\"", false},
        {"?\?=include \"x.h\"", false},
        {"#pragma GCC dependency \"x.h\"\nuchar a;", false},
        {"#warning said each run\nuchar a;", false},
        {"#error never\n", false},
        {"#line 5 \"other\"\nuchar a;", false},
        {"# 5 \"other\"\nuchar a;", false},
        {"local string d = __DATE__;", false},
        {"local string t = __TIME__ __TIMESTAMP__;", false},
        {"#if __has_include(\"x.h\")\nuchar a;\n#endif", false},
        {"local int c = __COUNTER__;", false},
        {"_Pragma(\"GCC dependency \\\"x.h\\\"\")\nuchar a;", false},
        {"#define CAT(a, b) a##b\nlocal string d = CAT(__DA, TE__);", false},
        {"local string d = __DA\\\nTE__;", false},
        {"local int n = 1'000; __DATE__ '", false},
        {"local string r = R\"(x)\";", false},
        {"Printf(\"%d\\n\", FTell());", false},
        {"Warning(\"odd\");", false},
        {"#define SAY Printf\nSAY(\"x\");", false},
        {"uchar a;\nlocal int t = time(0);", false},
        {"local string e = getenv(\"HOME\");", false},
        {"local string f = GetFileName();", false},
        {"local int h = FindFirst(0);", false},
        {"local int x = 1;\nreturn Unknown(x);", false},
        // calls that only the preprocessor shows
        {"#define F(x) GetFileName\nlocal string f = F(0)();", false},
        {"local string f = GetFileName\n();", false},
        {"#define CALL(f) f()\nCALL(GetFileName);", false},
        {"#if 0\nint GetFileName() { return 0; }\n#endif\nlocal string f = GetFileName();", false},
        {"local int s = square(2);\nint square(int x) { return x * x; }", false},
        {"#define TWICE(x) square(x) * 2\nint square(int x) { return x * x; }\nlocal int t = TWICE(2);", true},
        {"/* open", false},
        {"local string s = \"open;", false},
        {"uchar a; \\ uchar b;", false},
    };
    int told = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(TextStaysAlone(row.text), row.alone);
        told++;
    }
    EXPECT_EQ(told, 43);
}

TEST(TemplateMapping, ATemplateThatReadsOnlyTheDataRunsAlone)
{
    if (RanInAFreshProcess())
        return;
    UseShippedPackage();
    int compared = 0;
    for (size_t bytes : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        BothWays run = MapBothWays(kPure, bytes, SCRIPT_LANGUAGE_BINARY_TEMPLATE);
        EXPECT_FALSE(run.anew.elements.empty());
        EXPECT_EQ(run.recalled.elements, run.anew.elements);
        EXPECT_EQ(run.recalled.failed, run.anew.failed);
        EXPECT_GE(run.recalled.scriptRuns, bytes);
        EXPECT_EQ(run.recalled.scriptRunsReachingOut, 0u);
        EXPECT_LE(run.recalled.scriptRuns, run.anew.scriptRuns);
        compared++;
    }
    for (size_t bytes : {16, 32, 64}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        ScriptedRun run = MapHoldingItself(kPure, bytes, true, 0, SCRIPT_LANGUAGE_BINARY_TEMPLATE);
        EXPECT_FALSE(run.elements.empty());
        EXPECT_LE(run.mappings, 4 * MAPPER_MAX_LEVEL * bytes);
        EXPECT_LE(run.scriptRuns, run.mappings);
        EXPECT_EQ(run.scriptRunsReachingOut, 0u);
    }
    // what it says repeats with every run: each run reaches out, none is
    // left out
    for (size_t bytes : {1, 2}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes, talking");
        BothWays run = MapBothWays(kTalking, bytes, SCRIPT_LANGUAGE_BINARY_TEMPLATE);
        EXPECT_EQ(run.recalled.elements, run.anew.elements);
        EXPECT_EQ(run.recalled.scriptRuns, run.anew.scriptRuns);
        EXPECT_EQ(run.recalled.scriptRunsReachingOut, run.recalled.scriptRuns);
        compared++;
    }
    EXPECT_EQ(compared, 6);
}

// Python code run before, by another engine, may have changed the package or
// what it uses: every template run after it reaches out.
TEST(TemplateMapping, AnEarlierPythonRunMakesTemplatesReachOut)
{
    UseShippedPackage();
    // the package is loaded
    ASSERT_FALSE(MapHoldingItself(kPure, 1, true, 0, SCRIPT_LANGUAGE_BINARY_TEMPLATE).elements.empty());
    // it counts the runs of the package from now on, the engine closed
    const char kCounting[] = "import sys\n"
                             "def counting(parse, runs):\n"
                             "    def run(*arguments, **named):\n"
                             "        runs.append(1)\n"
                             "        return parse(*arguments, **named)\n"
                             "    return run\n"
                             "bintemp = sys.modules['bintemp']\n"
                             "if not hasattr(bintemp, 'runs'):\n"
                             "    bintemp.runs = []\n"
                             "    bintemp.parseBinaryTemplate = counting(bintemp.parseBinaryTemplate, bintemp.runs)\n"
                             "print(len(bintemp.runs))\n";
    std::string before;
    {
        pycases::Engine python;
        python.run(kCounting);
        before = python.output();
    }
    for (size_t bytes : {1, 2}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        BothWays run = MapBothWays(kPure, bytes, SCRIPT_LANGUAGE_BINARY_TEMPLATE);
        EXPECT_FALSE(run.anew.elements.empty());
        EXPECT_EQ(run.recalled.elements, run.anew.elements);
        EXPECT_EQ(run.recalled.scriptRuns, run.anew.scriptRuns);
        EXPECT_GT(run.recalled.scriptRuns, 0u);
        EXPECT_EQ(run.recalled.scriptRunsReachingOut, run.recalled.scriptRuns);
    }
    // the changed package ran
    pycases::Engine python;
    python.run(kCounting);
    EXPECT_NE(python.output(), before);
}
