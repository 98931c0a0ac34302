// Script and custom elements with test doubles for the script engines and
// the script runner: what the returned values mean, the globals a script
// sees, change notices around a run, the editable answer of a custom element,
// and the missing engine reported as it is until the engines exist.
#include "kindtest.h"

#include "elementcustom.h"
#include "elementscript.h"

#include <functional>
#include <map>
#include <thread>

using kindtest::MappingFixture;
using kindtest::Text;

namespace {

// One configurable double for the engine and the runner.
struct Double {
    // The engine lookup uses operator[], so a language nobody entered is added as false and its
    // engine comes back null.
    std::map<SCRIPT_LANGUAGE, bool> engines; // languages the mapper has an engine for
    // Holds owning Value pointers. The getters hand out the address of this array and not a copy,
    // so the code under test reads it in place, and the values are destroyed by clearValues alone.
    GROW_ARRAY values = GROW_ARRAY_INITIALIZER(sizeof(Value *));
    bool returnNothing = false;
    RC runResult = RC_SUCCESS;
    bool bitVariant = false;
    bool hasFill = false;
    // Counted by the engine's execute double and by the runner's parse double alike, so an
    // unchanged count shows that neither was reached.
    int runs = 0;
    int runnersMade = 0;
    // Tests compare this with runnersMade: equal counts after a read, a failed one included, show
    // that each runner made was given back.
    int runnersReleased = 0;
    std::map<std::string, int64_t> numbers;
    // Keyed by the global's name and its class joined with a colon, as in
    // "currentElement:StructureElement", so one lookup checks both.
    std::map<std::string, void *> objects;
    // The last range handed to the parse double, counted in bits: a four-byte element read at bit
    // 8 gives pos 8 and len 32.
    BYTEARRAYRANGE parsed = {0, 0};
    // Kept for comparing addresses only; the double does not own the script and never destroys it.
    Script *runnerScript = nullptr;
    ScriptEngine *runnerEngine = nullptr;
    // Starts as true so that a run that never asked the grammar cannot pass for one that found the
    // callbacks off.
    bool callbacksEnabledDuringRun = true;
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE renameDuringRun = nullptr;
    bool renameOnAnotherThread = false; // as the grammar's editor does while a mapping runs

    void clearValues()
    {
        for (uint32_t i = 0; i < values.count; i++)
            ValueDestroy(GROW_ARRAY_ITEM(&values, Value *, i));
        // Only the count goes back to zero, so the array can be filled again for the next case;
        // the destructor empties the array itself.
        values.count = 0;
    }
    // Appends one number to what the script "returns". The array's items are pointers, hence the
    // address of v is passed; calling this twice with 2 and 3 makes a script that returns two
    // values.
    void returnUnsigned(uint64_t n)
    {
        Value *v = nullptr;
        ValueCreate(&v);
        ValueSetNumberUnsigned(v, n);
        GrowArrayAppend(&values, &v, 1);
    }
    void returnBoolean(bool b)
    {
        Value *v = nullptr;
        ValueCreate(&v);
        ValueSetBoolean(v, b);
        GrowArrayAppend(&values, &v, 1);
    }
    void returnString(const char *text)
    {
        Value *v = nullptr;
        ValueCreate(&v);
        Text t(text);
        ValueSetString(v, t);
        GrowArrayAppend(&values, &v, 1);
    }
    // The values have to go before the array, because the array holds the only pointers to them.
    ~Double()
    {
        clearValues();
        GrowArrayEmpty(&values);
    }
};

// The table below is made of lambdas without captures, so this global is their only way to the
// current test's double. It is valid between SetUp and TearDown and null otherwise.
Double *g_double = nullptr;
// Made-up addresses that are handed around and compared but never dereferenced by the doubles.
// They differ, so an engine cannot be mistaken for a runner.
ScriptEngine *const kEngine = reinterpret_cast<ScriptEngine *>(0x5e);
ScriptRunner *const kRunner = reinterpret_cast<ScriptRunner *>(0x7a);

// Entries are matched to the table's fields by position, so their order must follow the
// declaration of ELEMENT_SCRIPTING. The first seven stand in for the engine, the following ones
// for the runner, and the last three are null and have no double behind them.
const ELEMENT_SCRIPTING kDoubles = {
    [](StructureMapper *, SCRIPT_LANGUAGE language, ScriptEngine **engine) -> RC {
        *engine = g_double->engines[language] ? kEngine : nullptr;
        // A missing engine is success with a null pointer here; the error code the tests expect
        // has to be made by the element code that asked.
        return RC_SUCCESS;
    },
    [](ScriptEngine *, const char *name, const char *className, void *handle) -> RC {
        g_double->objects[std::string(name) + ":" + className] = handle;
        return RC_SUCCESS;
    },
    [](ScriptEngine *, const char *name, int64_t value) -> RC {
        g_double->numbers[name] = value;
        return RC_SUCCESS;
    },
    [](ScriptEngine *, Script *) -> RC { return RC_SUCCESS; },
    [](ScriptEngine *) -> RC {
        g_double->runs++;
        // Samples the callback state in the middle of the run, the one moment at which it can be
        // seen switched off; after the read it is on again.
        if (g_double->grammar)
            GrammarQueryChangeCallbackEnabled(g_double->grammar, &g_double->callbacksEnabledDuringRun);
        if (g_double->renameDuringRun) {
            // Captures nothing and goes through the global, so the same code can run on this
            // thread or on another one.
            auto rename = [] {
                Text name("Renamed");
                StructureSetName(g_double->renameDuringRun, name);
            };
            // Joined at once, so the rename is finished before the run returns. The change
            // therefore falls inside the run, and the recorded codes are never touched by two
            // threads at a time.
            if (g_double->renameOnAnotherThread)
                std::thread(rename).join();
            else
                rename();
        }
        // Returned only after the rename, so a run set up to fail has made its change all the
        // same.
        return g_double->runResult;
    },
    [](ScriptEngine *, GROW_ARRAY **values) -> RC {
        *values = g_double->returnNothing ? nullptr : &g_double->values;
        // With returnNothing the array pointer itself is null, which differs from a script that
        // returned an empty array; the callers meet both forms.
        return RC_SUCCESS;
    },
    [](ScriptRunner **runner, Script *script, LogSrc *, StringFactory *) -> RC {
        g_double->runnersMade++;
        g_double->runnerScript = script;
        *runner = kRunner;
        return RC_SUCCESS;
    },
    [](ScriptRunner **runner, Script *script, LogSrc *, StringFactory *, ScriptEngine *engine) -> RC {
        g_double->runnersMade++;
        g_double->runnerScript = script;
        // Only this way of making a runner receives an engine, so runnerEngine tells which of the
        // two was used and with what.
        g_double->runnerEngine = engine;
        *runner = kRunner;
        return RC_SUCCESS;
    },
    [](ScriptRunner *) -> RC {
        // The runner is a made-up address with nothing to free, so releasing it is only counted.
        g_double->runnersReleased++;
        return RC_SUCCESS;
    },
    [](ScriptRunner *, StructureElement *, BYTEARRAYRANGE range, ByteView *, Results *, bool *bit) -> RC {
        g_double->runs++;
        // Stored before the result is returned, so a failing run leaves its range behind too.
        g_double->parsed = range;
        *bit = g_double->bitVariant;
        return g_double->runResult;
    },
    [](ScriptRunner *, bool *hasFill) -> RC {
        *hasFill = g_double->hasFill;
        return RC_SUCCESS;
    },
    [](ScriptRunner *, GROW_ARRAY **values) -> RC {
        *values = g_double->returnNothing ? nullptr : &g_double->values;
        // The same array the engine double hands out, so the return helpers serve script elements
        // and custom elements alike.
        return RC_SUCCESS;
    },
    [](ScriptRunner *, Value *, ByteArray *, uint64_t, uint64_t) -> RC { return RC_SUCCESS; },
    nullptr,
    nullptr,
    nullptr,
};

// Installs the doubles for one test.
class WithDoubles : public ::testing::Test {
protected:
    // The global is set before the table is installed, since the table's functions dereference it
    // without a check. Installing returns the table that was active before, which TearDown puts
    // back.
    void SetUp() override
    {
        g_double = &doubles;
        // Only Lua gets an engine; Python is left out, which the test of the missing engine relies
        // on.
        doubles.engines[SCRIPT_LANGUAGE_LUA] = true;
        previous = ElementScriptingInstall(&kDoubles);
    }
    void TearDown() override
    {
        // The old table returns first, so no double can be called once the global is null.
        ElementScriptingInstall(previous);
        g_double = nullptr;
    }
    // Makes a data type script that the fixture destroys at the end, so tests must not destroy
    // what they get from here. The checks are EXPECT and not ASSERT because a fatal assertion
    // cannot be used in a function that returns a value.
    Script *newScript(const char *source, SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_LUA)
    {
        Script *script = nullptr;
        EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
        Text text(source);
        EXPECT_EQ(ScriptSetSource(script, text), RC_SUCCESS);
        EXPECT_EQ(ScriptSetLanguage(script, language), RC_SUCCESS);
        EXPECT_EQ(ScriptSetType(script, SCRIPT_TYPE_DATA_TYPE), RC_SUCCESS);
        scripts.push_back(script);
        return script;
    }
    // Runs after the test body, whose local MappingFixture and elements are gone by then, so the
    // scripts outlive the elements that used them.
    ~WithDoubles() override
    {
        for (Script *script : scripts)
            ScriptDestroy(script);
    }

    Double doubles;
    const ELEMENT_SCRIPTING *previous = nullptr;
    std::vector<Script *> scripts;
};

using ScriptKind = WithDoubles;
using CustomKind = WithDoubles;

// Change codes in the order they arrived. The list is shared by the whole process, so a test
// clears it before the step it wants to observe.
std::vector<int32_t> g_grammarCodes;
RC RecordGrammarChange(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *)
{
    g_grammarCodes.push_back(data->code);
    return RC_SUCCESS;
}

} // namespace

// One element is read with different return values and 48 bits left. A number counts bytes, so 4
// gives 32 bits; true means out of data with length 0; false, a string or nothing gives length 0
// without the flag. A number beyond the data is cut: 10 bytes are 80 bits, reported in a message,
// and the length becomes 48.
TEST_F(ScriptKind, ReturnedValuesGiveLengthAndFlag)
{
    MappingFixture f;
    f.setData(std::vector<uint8_t>(6, 0));
    StructureElement *e = f.add(ELEMENT_SCRIPT, "run");
    Text source("return 4");
    HSCRIPT script = nullptr;
    // The new element already has a script of its own, without source. It is borrowed here and not
    // destroyed.
    ASSERT_EQ(StructureElementScriptQueryScript(e, &script), RC_SUCCESS);
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(ScriptSetSource(script, source), RC_SUCCESS);

    struct Case {
        const char *what;
        std::function<void(Double &)> returns;
        int64_t bits;
        bool outOfData;
        bool message;
    } cases[] = {
        {"bytes", [](Double &d) { d.returnUnsigned(4); }, 32, false, false},
        {"true", [](Double &d) { d.returnBoolean(true); }, 0, true, false},
        {"false", [](Double &d) { d.returnBoolean(false); }, 0, false, false},
        {"string", [](Double &d) { d.returnString("four"); }, 0, false, false},
        {"nothing", [](Double &d) { d.returnNothing = true; }, 0, false, false},
        {"too long", [](Double &d) { d.returnUnsigned(10); }, 48, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both settings outlast a read, so they are reset; otherwise the values of one case would
        // be joined to those of the next.
        doubles.clearValues();
        doubles.returnNothing = false;
        c.returns(doubles);
        ASSERT_EQ(f.read(e, 0, 48), RC_SUCCESS);
        // A script element yields a length but no value, whatever the script returned.
        EXPECT_EQ(f.value, nullptr);
        EXPECT_EQ(f.length, c.bits);
        EXPECT_EQ(f.outOfData, c.outOfData);
        EXPECT_TRUE(f.enabled);
        // Compared with the flag and not just expected, so the message must also be absent in the
        // cases that fit.
        EXPECT_EQ(f.hasMessage("Scripting element returned length '80' bits but only 48 bits available"), c.message);
    }
}

TEST_F(ScriptKind, TheScriptSeesWhereItStands)
{
    MappingFixture f;
    f.setData(std::vector<uint8_t>(8, 0));
    StructureElement *e = f.add(ELEMENT_SCRIPT, "here");
    HSCRIPT script = nullptr;
    StructureElementScriptQueryScript(e, &script);
    Text source("return 0");
    ScriptSetSource(script, source);
    // Starting at bit 13 of 64 leaves 51 bits. The byte figures are rounded down: 13 / 8 gives
    // offset 1 and 51 / 8 gives 6 remaining bytes, while the bit figures stay exact.
    ASSERT_EQ(f.read(e, 13, 51), RC_SUCCESS);
    EXPECT_EQ(doubles.numbers["currentOffset"], 1);
    EXPECT_EQ(doubles.numbers["currentOffsetBits"], 13);
    EXPECT_EQ(doubles.numbers["remainingSize"], 6);
    EXPECT_EQ(doubles.numbers["remainingSizeBits"], 51);
    EXPECT_EQ(doubles.objects["currentStructure:Structure"], f.structure);
    EXPECT_EQ(doubles.objects["currentElement:StructureElement"], e);
    // The mapper has to give the same answers as the globals, and it still gives them after the
    // read has returned.
    uint64_t offset = 0;
    StructureElement *current = nullptr;
    StructureMapperQueryCurrentOffset(f.mapper, &offset);
    StructureMapperQueryCurrentStructureElement(f.mapper, &current);
    EXPECT_EQ(offset, 1u);
    EXPECT_EQ(current, e);
}

TEST_F(ScriptKind, MissingScriptSourceOrEngine)
{
    MappingFixture f;
    f.setData({0, 0});
    // Default script: Lua without source.
    StructureElement *empty = f.add(ELEMENT_SCRIPT, "empty");
    // The read itself succeeds; the missing source shows only as a message and the out of data
    // flag.
    ASSERT_EQ(f.read(empty, 0), RC_SUCCESS);
    EXPECT_TRUE(f.outOfData);
    EXPECT_EQ(f.length, 0);
    EXPECT_TRUE(f.hasMessage("Script of element 'empty' not set"));
    EXPECT_EQ(f.messages[0].module, "SCR");
    EXPECT_EQ(f.messages[0].number, 2000);
    EXPECT_EQ(doubles.runs, 0);

    // No script anywhere in the chain.
    StructureElement *none = nullptr;
    Text noneName("bare");
    // Not added to the structure and given no parent, so there is nowhere to inherit a script
    // from, and the test has to destroy the element itself.
    ASSERT_EQ(StructureElementCreate(&none, ELEMENT_SCRIPT, noneName, false), RC_SUCCESS);
    ASSERT_EQ(f.read(none, 0), RC_SUCCESS);
    EXPECT_TRUE(f.outOfData);
    EXPECT_TRUE(f.hasMessage("Scripting language of element 'bare' not set"));

    // A Python script while the mapper has no Python engine.
    ASSERT_EQ(StructureElementScriptSetLanguage(none, SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
    HSCRIPT script = nullptr;
    StructureElementScriptQueryScript(none, &script);
    Text source("x = 1");
    ScriptSetSource(script, source);
    // The trace is shared by the process; clearing it ensures that the text found below comes from
    // the next read.
    testsupport::ProcessTrace::Clear();
    // The code names Lua although the script is Python; only the trace text tells which language
    // lacked its engine.
    EXPECT_EQ(f.read(none, 0), RC_LUA_ENGINE_NOT_INITIALIZED);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Python script engine not initialized"));
    EXPECT_EQ(doubles.runs, 0);
    StructureElementDestroy(none);
}

TEST_F(ScriptKind, ChangesDuringARunAreNeverAnnouncedAndCallbacksComeBackAfterAnError)
{
    MappingFixture f;
    f.setData({0, 0});
    StructureElement *e = f.add(ELEMENT_SCRIPT, "renamer");
    HSCRIPT script = nullptr;
    StructureElementScriptQueryScript(e, &script);
    Text source("rename()");
    ScriptSetSource(script, source);
    ASSERT_EQ(GrammarAddChangeCallback(f.grammar, RecordGrammarChange, nullptr), RC_SUCCESS);
    g_grammarCodes.clear();
    doubles.grammar = f.grammar;
    doubles.renameDuringRun = f.structure;
    // The double renames the structure in the middle of this read. The new name takes effect, but
    // no change code may arrive on the thread that runs the script.
    ASSERT_EQ(f.read(e, 0), RC_SUCCESS);
    EXPECT_FALSE(doubles.callbacksEnabledDuringRun);
    EXPECT_TRUE(g_grammarCodes.empty());
    bool enabled = false;
    GrammarQueryChangeCallbackEnabled(f.grammar, &enabled);
    EXPECT_TRUE(enabled);

    // The run now fails after renaming, so the callbacks must be switched on again on the error
    // path as well.
    doubles.runResult = RC_EXECUTE_LUA_SCRIPT;
    EXPECT_EQ(f.read(e, 0), RC_EXECUTE_LUA_SCRIPT);
    GrammarQueryChangeCallbackEnabled(f.grammar, &enabled);
    EXPECT_TRUE(enabled);
    // A change after the run is announced as usual.
    Text name("Again");
    ASSERT_EQ(StructureSetName(f.structure, name), RC_SUCCESS);
    EXPECT_FALSE(g_grammarCodes.empty());

    // A change another thread makes during the run (the grammar's editor,
    // while the mapping thread runs the script) is announced.
    g_grammarCodes.clear();
    doubles.runResult = RC_SUCCESS;
    // The switch may therefore silence only the thread that runs the script; a switch for the
    // whole grammar would lose the editor's change and leave the list empty.
    doubles.renameOnAnotherThread = true;
    ASSERT_EQ(f.read(e, 0), RC_SUCCESS);
    EXPECT_FALSE(g_grammarCodes.empty());
    GrammarRemoveChangeCallback(f.grammar, RecordGrammarChange, nullptr);
}

// Uses plain TEST without the fixture, so no doubles are installed and the table that is active by
// default answers.
TEST(ScriptKindProduct, WithoutEnginesTheMissingEngineIsReported)
{
    MappingFixture f;
    f.setData({0, 0});
    StructureElement *e = f.add(ELEMENT_SCRIPT, "lua");
    HSCRIPT script = nullptr;
    StructureElementScriptQueryScript(e, &script);
    Text source("return 1");
    ScriptSetSource(script, source);
    testsupport::ProcessTrace::Clear();
    EXPECT_EQ(f.read(e, 0), RC_LUA_ENGINE_NOT_INITIALIZED);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Lua script engine not initialized"));

    StructureElement *c = f.add(ELEMENT_CUSTOM, "custom");
    Script *dataType = nullptr;
    ASSERT_EQ(ScriptCreate(&dataType), RC_SUCCESS);
    ScriptSetSource(dataType, source);
    ASSERT_EQ(StructureElementCustomSetScript(c, dataType), RC_SUCCESS);
    // The test gives up its hold before the read, so the element has to keep the script alive by
    // itself.
    ScriptDestroy(dataType);
    // One byte fits into the two bytes of data, so the read gets past the length check and as far
    // as asking for the engine.
    StructureElementSetLength(c, 1, nullptr, LENGTH_UNIT_BYTES);
    // Cleared again, since the script element's read above left the same text in the trace.
    testsupport::ProcessTrace::Clear();
    EXPECT_EQ(f.read(c, 0), RC_LUA_ENGINE_NOT_INITIALIZED);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Lua script engine not initialized"));
}

// The first returned number counts bytes, or bits if the bit variant ran, and a second one adds
// bits. So 2 and 3 give 2 * 8 + 3 = 19 bits in the byte variant and 2 + 3 = 5 in the other. With
// no values the declared 4 bytes count, 32 bits.
TEST_F(CustomKind, ReturnedValuesGiveTheConsumedLength)
{
    MappingFixture f;
    f.setData(std::vector<uint8_t>(8, 0));
    StructureElement *e = f.add(ELEMENT_CUSTOM, "custom");
    ASSERT_EQ(StructureElementCustomSetScript(e, newScript("function parseByteRange() end")), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetLength(e, 4, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);

    struct Case {
        bool bitVariant;
        std::vector<uint64_t> returns;
        int64_t bits;
    } cases[] = {
        {false, {6}, 48}, {true, {6}, 6}, {false, {2, 3}, 19}, {true, {2, 3}, 5}, {false, {}, 32},
    };
    for (const Case &c : cases) {
        doubles.clearValues();
        for (uint64_t n : c.returns)
            doubles.returnUnsigned(n);
        doubles.bitVariant = c.bitVariant;
        // Read at bit 8, so the range must start there and not at 0; its length is the declared
        // one, whatever the script returns later.
        ASSERT_EQ(f.read(e, 8), RC_SUCCESS);
        EXPECT_EQ(f.length, c.bits) << (c.bitVariant ? "bits " : "bytes ") << c.returns.size();
        EXPECT_FALSE(f.outOfData);
        EXPECT_EQ(f.value, nullptr);
        EXPECT_EQ(doubles.parsed.pos, 8u);
        EXPECT_EQ(doubles.parsed.len, 32u);
        EXPECT_EQ(doubles.runnerEngine, kEngine);
    }
    EXPECT_EQ(doubles.runnersMade, doubles.runnersReleased);

    // "Remaining" hands the script everything there is.
    doubles.clearValues();
    ASSERT_EQ(StructureElementSetLength(e, LENGTH_REMAINING, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    // From bit 16 of 64 there are 48 bits left. The script returns nothing this time, so the whole
    // range counts as consumed.
    ASSERT_EQ(f.read(e, 16), RC_SUCCESS);
    EXPECT_EQ(doubles.parsed.len, 48u);
    EXPECT_EQ(f.length, 48);

    // Too long: a message, out of data and no script run.
    ASSERT_EQ(StructureElementSetLength(e, 10, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    int runs = doubles.runs;
    ASSERT_EQ(f.read(e, 0, 64), RC_SUCCESS);
    EXPECT_TRUE(f.outOfData);
    // The declared 80 bits are kept although only 64 remain, unlike the script element, which cuts
    // a returned length to what is there.
    EXPECT_EQ(f.length, 80);
    EXPECT_EQ(doubles.runs, runs);
    EXPECT_TRUE(f.hasMessage("Length '80' bits for element 'custom' exceeds remaining size of '64' bits"));
    EXPECT_EQ(f.messages[0].module, "CST");

    // A script error is returned and the runner still released.
    ASSERT_EQ(StructureElementSetLength(e, 1, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    // The length now fits, so the read reaches the script and fails in the run itself, after a
    // runner was made.
    doubles.runResult = RC_EXECUTE_LUA_SCRIPT;
    EXPECT_EQ(f.read(e, 0), RC_EXECUTE_LUA_SCRIPT);
    EXPECT_EQ(doubles.runnersMade, doubles.runnersReleased);
}

TEST_F(CustomKind, ScriptsAreOwnOrInherited)
{
    MappingFixture f;
    f.setData(std::vector<uint8_t>(4, 0));
    StructureElement *parent = f.add(ELEMENT_CUSTOM, "parent");
    Script *script = newScript("function parseBitRange() end");
    ASSERT_EQ(StructureElementCustomSetScript(parent, script), RC_SUCCESS);
    StructureElement *child = nullptr;
    Text name("child");
    ASSERT_EQ(StructureElementCreate(&child, ELEMENT_CUSTOM, name, true), RC_SUCCESS);
    // The child gets no script of its own; the parent link is its only source for one.
    ASSERT_EQ(StructureElementSetParent(child, parent), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(f.structure, child, nullptr), RC_SUCCESS);

    doubles.hasFill = true;
    bool editable = true;
    ASSERT_EQ(StructureElementQueryEditable(child, &editable), RC_SUCCESS);
    // The script has a fill function, yet an inherited script does not make the child editable;
    // reading through it still works, as the next step shows.
    EXPECT_FALSE(editable);
    ASSERT_EQ(f.read(child, 0), RC_SUCCESS);
    EXPECT_EQ(doubles.runnerScript, script);

    StructureElement *orphan = f.add(ELEMENT_CUSTOM, "orphan");
    // Without an own or inherited script a custom element fails with an error code, where a script
    // element would succeed with a message.
    EXPECT_EQ(f.read(orphan, 0), RC_INVALID_PARAMETER);
    StructureElementDestroy(child);
}

TEST_F(CustomKind, TheEditableAnswerIsKeptUntilTheScriptChanges)
{
    MappingFixture f;
    StructureElement *e = f.add(ELEMENT_CUSTOM, "edit");
    Script *script = newScript("function fillByteRange() end");
    ASSERT_EQ(StructureElementCustomSetScript(e, script), RC_SUCCESS);
    doubles.hasFill = true;
    bool editable = false;
    ASSERT_EQ(StructureElementQueryEditable(e, &editable), RC_SUCCESS);
    EXPECT_TRUE(editable);
    ASSERT_EQ(StructureElementQueryEditable(e, &editable), RC_SUCCESS);
    // Two questions but one runner: the second answer came from what the element remembered.
    EXPECT_EQ(doubles.runnersMade, 1);

    // Two edits within the same second, while the grammar's own change
    // callback is on the script (so no time is stamped): each is seen.
    doubles.hasFill = false;
    Text plain("function parseByteRange() end");
    ASSERT_EQ(ScriptSetSource(script, plain), RC_SUCCESS);
    ASSERT_EQ(StructureElementQueryEditable(e, &editable), RC_SUCCESS);
    EXPECT_FALSE(editable);
    // The changed source made the remembered answer stale, so a second runner had to be made to
    // learn the new one.
    EXPECT_EQ(doubles.runnersMade, 2);
    doubles.hasFill = true;
    Text again("function fillBitRange() end");
    ASSERT_EQ(ScriptSetSource(script, again), RC_SUCCESS);
    ASSERT_EQ(StructureElementQueryEditable(e, &editable), RC_SUCCESS);
    EXPECT_TRUE(editable);
    EXPECT_EQ(doubles.runnersMade, 3);
    EXPECT_EQ(doubles.runnersMade, doubles.runnersReleased);
}

// What the window asks runs nothing; an answer learnt elsewhere is kept only
// for the script as it was asked about.
TEST_F(CustomKind, TheKnownAnswerRunsNoScript)
{
    MappingFixture f;
    StructureElement *e = f.add(ELEMENT_CUSTOM, "edit");
    Script *script = newScript("function fillByteRange() end");
    ASSERT_EQ(StructureElementCustomSetScript(e, script), RC_SUCCESS);
    // Both start as true, so the false values expected below must have been written by the call.
    bool editable = true, known = true;
    ASSERT_EQ(StructureElementQueryEditableKnown(e, &editable, &known), RC_SUCCESS);
    EXPECT_FALSE(known);
    EXPECT_FALSE(editable);

    Script *asked = nullptr, *copy = nullptr;
    uint64_t changes = 0;
    // Splits the question so that it can be answered elsewhere: the script itself to recognise it
    // later, a copy to run, and the change count that dates the answer. The caller has to destroy
    // both scripts.
    ASSERT_EQ(StructureElementCustomTakeEditableQuestion(e, &asked, &copy, &changes), RC_SUCCESS);
    EXPECT_EQ(asked, script);
    EXPECT_NE(copy, script);
    doubles.hasFill = true;
    bool hasFill = false;
    // Asks the copy and returns the answer to the caller only; the element learns of it through
    // the keep call.
    ASSERT_EQ(StructureElementCustomScriptHasFill(copy, nullptr, nullptr, nullptr, &hasFill), RC_SUCCESS);
    EXPECT_TRUE(hasFill);
    EXPECT_EQ(doubles.runnerScript, copy);

    // The script changed while the answer was learnt: not kept.
    Text plain("function parseByteRange() end");
    // Raises the script's change count, so the count taken with the question no longer matches.
    // The keep call still returns success and just drops the answer.
    ASSERT_EQ(ScriptSetSource(script, plain), RC_SUCCESS);
    ASSERT_EQ(StructureElementCustomKeepEditable(e, asked, changes, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementQueryEditableKnown(e, &editable, &known), RC_SUCCESS);
    EXPECT_FALSE(known);
    uint64_t now = 0;
    ASSERT_EQ(ScriptQueryChangeCount(script, &now), RC_SUCCESS);
    ASSERT_EQ(StructureElementCustomKeepEditable(e, asked, now, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementQueryEditableKnown(e, &editable, &known), RC_SUCCESS);
    EXPECT_TRUE(known);
    EXPECT_TRUE(editable);
    // Nor for another script the element took meanwhile.
    Script *other = newScript("function fillBitRange() end");
    ASSERT_EQ(StructureElementCustomSetScript(e, other), RC_SUCCESS);
    // The count is still the right one for the script asked about, but the element now holds
    // another, so the answer is dropped.
    ASSERT_EQ(StructureElementCustomKeepEditable(e, asked, now, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementQueryEditableKnown(e, &editable, &known), RC_SUCCESS);
    EXPECT_FALSE(known);
    // The one runner belongs to the question put to the copy; none of the queries for the known
    // answer made any.
    EXPECT_EQ(doubles.runnersMade, 1);
    EXPECT_EQ(doubles.runnersMade, doubles.runnersReleased);
    ScriptDestroy(asked);
    ScriptDestroy(copy);
}
