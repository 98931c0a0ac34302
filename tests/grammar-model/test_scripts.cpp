// Grammar scripts: collections by type, identifiers, listing order and the
// notices of added, changed and removed scripts.
#include "grammartest.h"

#include "qoscript.h"

using namespace grammartest;

namespace {

// Checks how scripts behave inside a grammar: which types it accepts, how it lists and finds them,
// and what a watcher sees when one is added, altered or removed. Make builds the scripts of the
// fixture tests and keeps each in made, so a test can add or remove one without releasing it.
// TearDown runs the base teardown first and destroys the scripts afterwards. The last test does
// without the fixture, because it has to free the grammar while the script is still held.
class Scripts : public GrammarFixture {
protected:
    HSCRIPT Make(SCRIPT_TYPE type, const char *name)
    {
        // EXPECT is used here because the ASSERT macros return without a value, which does not
        // compile in a function that returns a handle.
        HSCRIPT script = nullptr;
        EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
        EXPECT_EQ(ScriptSetType(script, type), RC_SUCCESS);
        Text text(name);
        EXPECT_EQ(ScriptSetName(script, text), RC_SUCCESS);
        made.push_back(script);
        return script;
    }
    void TearDown() override
    {
        GrammarFixture::TearDown();
        for (HSCRIPT script : made)
            ScriptDestroy(script);
    }
    std::vector<HSCRIPT> made;
};

std::string ScriptName(HSCRIPT script)
{
    HSTRING name = nullptr;
    ScriptQueryName(script, &name);
    return Utf8(name);
}

TEST_F(Scripts, AddedScriptsGetIdentifiersAndAreListedByType)
{
    Recorder recorder;
    recorder.Watch(grammar);
    HSCRIPT selection = Make(SCRIPT_TYPE_SELECTION, "selection");
    HSCRIPT generic = Make(SCRIPT_TYPE_GENERIC, "generic");
    HSCRIPT file = Make(SCRIPT_TYPE_FILE, "file");
    HSCRIPT grammarScript = Make(SCRIPT_TYPE_GRAMMAR, "grammar");
    for (HSCRIPT script : {selection, generic, file, grammarScript})
        ASSERT_EQ(GrammarAddScript(grammar, script), RC_SUCCESS);
    // Four additions with two events each give 8; the recorder had to be watching before the first
    // one.
    EXPECT_EQ(recorder.events.size(), 8u);
    EXPECT_EQ(recorder.events[0], "G+17/0");
    std::string order;
    int32_t count = 0;
    ASSERT_EQ(GrammarQueryScriptCount(grammar, &count), RC_SUCCESS);
    EXPECT_EQ(count, 4);
    for (int32_t i = 0; i < count; i++) {
        HSCRIPT script = nullptr;
        ASSERT_EQ(GrammarQueryScriptByIndex(grammar, i, &script), RC_SUCCESS);
        order += ScriptName(script) + " ";
    }
    // The scripts were added as selection, generic, file, grammar, so the position in the listing
    // follows the type and not the time of adding.
    EXPECT_EQ(order, "generic file grammar selection ");
    HSCRIPT none = nullptr;
    EXPECT_EQ(GrammarQueryScriptByIndex(grammar, count, &none), RC_OUT_OF_RANGE);
    uint32_t id = 0;
    ScriptQueryId(file, &id);
    EXPECT_NE(id, 0u);
    HSCRIPT found = nullptr;
    EXPECT_EQ(GrammarQueryScriptByID(grammar, static_cast<int32_t>(id), &found), RC_SUCCESS);
    EXPECT_EQ(found, file);
    // An unknown identifier is no error: the call succeeds and has to overwrite found, which still
    // holds file from the lookup above, with null.
    EXPECT_EQ(GrammarQueryScriptByID(grammar, 999, &found), RC_SUCCESS);
    EXPECT_EQ(found, nullptr);
    SCRIPT_COLLECTION_ARRAY collections;
    ASSERT_EQ(GrammarQueryScriptCollections(grammar, &collections), RC_SUCCESS);
    EXPECT_EQ(collections.count, 4u);
    GrowArrayEmpty(&collections);
    ScriptCollection *collection = nullptr;
    EXPECT_EQ(GrammarQueryScriptCollection(grammar, SCRIPT_TYPE_ELEMENT, &collection), RC_SUCCESS);
    EXPECT_EQ(collection, nullptr) << "element scripts belong to their elements";
    EXPECT_EQ(GrammarQueryScriptCollection(grammar, 0, &collection), RC_INVALID_PARAMETER);
    HSCRIPT element = Make(SCRIPT_TYPE_ELEMENT, "element");
    EXPECT_EQ(GrammarAddScript(grammar, element), RC_INVALID_PARAMETER);
}

TEST_F(Scripts, ChangedAndRemovedScriptsAreAnnounced)
{
    HSCRIPT dataType = Make(SCRIPT_TYPE_DATA_TYPE, "data");
    // Added before the recorder starts to watch, so the addition itself leaves no events in the
    // strings compared below.
    ASSERT_EQ(GrammarAddScript(grammar, dataType), RC_SUCCESS);
    Recorder recorder;
    recorder.Watch(grammar);
    ASSERT_EQ(ScriptSetLanguage(dataType, SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "G+16/1 G-16/1") << "a data-type script change has flag 1";
    recorder.Clear();
    ASSERT_EQ(GrammarRemoveScript(grammar, dataType), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "G+16/1 G-16/1");
    recorder.Clear();
    ASSERT_EQ(ScriptSetLanguage(dataType, SCRIPT_LANGUAGE_LUA), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "") << "a removed script no longer calls into the grammar";
}

TEST(ScriptsOutliveGrammar, AScriptKeptAfterItsGrammarIsFreedIsSafe)
{
    HGRAMMAR grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    HSCRIPT script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    ASSERT_EQ(ScriptSetType(script, SCRIPT_TYPE_GENERIC), RC_SUCCESS);
    ASSERT_EQ(GrammarAddScript(grammar, script), RC_SUCCESS);
    ASSERT_EQ(GrammarDestroy(grammar), RC_SUCCESS);
    // On an attached script this call notifies the grammar, so a pointer kept to the freed grammar
    // would be followed here.
    EXPECT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS); // AddressSanitizer watches
    ScriptDestroy(script);
}

} // namespace
