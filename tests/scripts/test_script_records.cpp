// Script records and collections: defaults, the changed flag and callback,
// compiled code, comparison and collection membership.
#include "coreobjects.h"
#include "qorstring.h"
#include "qoscript.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::NewScript;
using testsupport::ScriptPtr;
using testsupport::Text;

// Starts the result at false, so a query that fails without writing it is recorded as a test
// failure and then reads as unchanged.
bool Changed(Script *s)
{
    bool changed = false;
    EXPECT_EQ(ScriptQueryChanged(s, &changed), RC_SUCCESS);
    return changed;
}

// Passed as the context of CountChange. A test reads calls to see how often a script reported a
// change, and sets answer to choose what the next report gets back.
struct CallbackLog {
    int calls = 0;
    // Zero accepts the change. A non-zero code is a refusal, which the tests expect to get back
    // from the very call that set the change off.
    RC answer = 0;
};

// Counts before answering, so refused changes are counted too.
RC CountChange(void *context, Script *)
{
    auto *log = static_cast<CallbackLog *>(context);
    ++log->calls;
    return log->answer;
}

} // namespace

TEST(ScriptRecord, NewScriptDefaults)
{
    ScriptPtr s = NewScript();
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    // Any value but 0 would do here: it shows that the zero read back below was written by the
    // query.
    uint32_t id = 99;
    HSTRING text = nullptr;
    int64_t when = 0;
    ScriptQueryLanguage(s.get(), &language);
    ScriptQueryType(s.get(), &type);
    ScriptQueryId(s.get(), &id);
    EXPECT_EQ(language, SCRIPT_LANGUAGE_LUA);
    EXPECT_EQ(static_cast<int>(type), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(Changed(s.get()));
    // The source of a new script is an empty string, not null, while its name and description are
    // null. Code that reads all three has to allow for both forms.
    ASSERT_EQ(ScriptQuerySource(s.get(), &text), RC_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(StringIsEmpty(text));
    // text still points at the empty source here, so reading null afterwards proves that the query
    // stored null and did not just leave the variable alone.
    ScriptQueryName(s.get(), &text);
    EXPECT_EQ(text, nullptr);
    ScriptQueryDescription(s.get(), &text);
    EXPECT_EQ(text, nullptr);
    ScriptQueryModificationTime(s.get(), &when);
    EXPECT_GT(when, 1700000000);
}

TEST(ScriptRecord, ChangesFlagAndCallTheCallback)
{
    ScriptPtr s = NewScript();
    CallbackLog log;
    ASSERT_EQ(ScriptSetChangeCallback(s.get(), CountChange, &log), RC_SUCCESS);

    ASSERT_EQ(ScriptSetName(s.get(), Text("first").get()), RC_SUCCESS);
    EXPECT_EQ(log.calls, 1);
    EXPECT_TRUE(Changed(s.get()));

    // The same text again: no callback; the same language again: a change all the same.
    ASSERT_EQ(ScriptSetName(s.get(), Text("first").get()), RC_SUCCESS);
    EXPECT_EQ(log.calls, 1);
    ASSERT_EQ(ScriptSetLanguage(s.get(), SCRIPT_LANGUAGE_LUA), RC_SUCCESS);
    EXPECT_EQ(log.calls, 2);
    // Each accepted setter reports once, so the count goes from 1 for the name to 2 for the
    // language and 3 for the id.
    ASSERT_EQ(ScriptSetId(s.get(), 4), RC_SUCCESS);
    EXPECT_EQ(log.calls, 3);

    // A refusing callback is returned; the new text stays.
    log.answer = RC_INCONSISTENT_STATE;
    // An error from the setter does not mean that nothing happened: there is no rollback, and a
    // caller that needs the old description has to put it back itself.
    EXPECT_EQ(ScriptSetDescription(s.get(), Text("about").get()), RC_INCONSISTENT_STATE);
    HSTRING description = nullptr;
    ScriptQueryDescription(s.get(), &description);
    EXPECT_STREQ(StringGetUTF8String(description), "about");

    // Types outside 0..7 are refused with a message and change nothing.
    testsupport::TraceCapture trace;
    log.answer = 0;
    // The count is taken afresh because the refused description above went through CountChange as
    // well.
    int before = log.calls;
    EXPECT_EQ(ScriptSetType(s.get(), static_cast<SCRIPT_TYPE>(9)), RC_INVALID_PARAMETER);
    // Nine lies above the accepted range and minus one just below it, so both ends are checked.
    EXPECT_EQ(ScriptSetType(s.get(), static_cast<SCRIPT_TYPE>(-1)), RC_INVALID_PARAMETER);
    EXPECT_TRUE(trace.contains("Unknown script type '9'"));
    EXPECT_EQ(log.calls, before);
    SCRIPT_TYPE type = SCRIPT_TYPE_FILE;
    ScriptQueryType(s.get(), &type);
    EXPECT_EQ(static_cast<int>(type), 0);

    // Without a callback the modification time is stamped.
    ScriptSetChangeCallback(s.get(), nullptr, nullptr);
    // The setters above have left the flag set. Without clearing it, the check after ScriptSetType
    // would pass even if that call marked nothing.
    ASSERT_EQ(ScriptClearChanged(s.get()), RC_SUCCESS);
    EXPECT_FALSE(Changed(s.get()));
    ASSERT_EQ(ScriptSetType(s.get(), SCRIPT_TYPE_SELECTION), RC_SUCCESS);
    EXPECT_TRUE(Changed(s.get()));
}

TEST(ScriptRecord, CompiledCodeGoesWithSourceAndType)
{
    static int released = 0;
    // The static keeps its value when the test is repeated in one process, so it is set back by
    // hand for the counts 1, 2 and 3 below.
    released = 0;
    // The lambda captures nothing, so it can serve as a plain callback; that is why the counter is
    // a static. It only counts, since the "code" is a local int with nothing to free.
    FNDESTROY release = [](void *) -> RC {
        ++released;
        return 0;
    };
    ScriptPtr s = NewScript();
    int code = 0;
    ASSERT_EQ(ScriptSetCompiledCode(s.get(), &code, release), RC_SUCCESS);
    // Attaching compiled code is not an edit of the script, so the flag stays clear.
    EXPECT_FALSE(Changed(s.get()));
    // A change of language keeps the compiled code, unlike the changes of source and type further
    // down.
    ASSERT_EQ(ScriptSetLanguage(s.get(), SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
    void *held = nullptr;
    ScriptQueryCompiledCode(s.get(), &held);
    EXPECT_EQ(held, &code);
    // New source drops the compiled code: the pointer becomes null and the release function runs
    // once.
    ASSERT_EQ(ScriptSetSource(s.get(), Text("print(1)").get()), RC_SUCCESS);
    ScriptQueryCompiledCode(s.get(), &held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(released, 1);
    // The source change has released the code, so it must be attached again before the type can be
    // seen to drop it.
    ASSERT_EQ(ScriptSetCompiledCode(s.get(), &code, release), RC_SUCCESS);
    ASSERT_EQ(ScriptSetType(s.get(), SCRIPT_TYPE_GENERIC), RC_SUCCESS);
    ScriptQueryCompiledCode(s.get(), &held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(released, 2);
    ASSERT_EQ(ScriptSetCompiledCode(s.get(), &code, release), RC_SUCCESS);
    // Destroying a script that still holds compiled code releases it, which makes the third call.
    s.reset();
    EXPECT_EQ(released, 3);
}

TEST(ScriptRecord, CopiesAndComparison)
{
    ScriptPtr s = NewScript();
    ScriptSetName(s.get(), Text("n").get());
    ScriptSetDescription(s.get(), Text("d").get());
    ScriptSetSource(s.get(), Text("return 1").get());
    ScriptSetType(s.get(), SCRIPT_TYPE_DATA_TYPE);
    ScriptSetLanguage(s.get(), SCRIPT_LANGUAGE_PYTHON);
    // Given an id other than 0 so that the check on the copy can tell a reset id from a copied
    // one.
    ScriptSetId(s.get(), 12);

    Script *raw = nullptr;
    ASSERT_EQ(ScriptCreateCopy(&raw, s.get()), RC_SUCCESS);
    // raw is only a carrier: each copy is moved into an owner before the next call overwrites the
    // pointer.
    ScriptPtr copy(raw);
    ASSERT_EQ(ScriptCreateCopy(&raw, s.get()), RC_SUCCESS);
    ScriptPtr second(raw);
    EXPECT_EQ(ScriptCompare(copy.get(), second.get()), 0);
    // The original has id 12 and the copy id 0, yet they compare equal, so the id plays no part in
    // the comparison.
    EXPECT_EQ(ScriptCompare(copy.get(), s.get()), 0);
    // A copy starts out as changed, where a script from NewScript does not.
    EXPECT_TRUE(Changed(copy.get()));
    uint32_t id = 1;
    ScriptQueryId(copy.get(), &id);
    EXPECT_EQ(id, 0u);

    ScriptSetSource(second.get(), Text("return 2").get());
    EXPECT_NE(ScriptCompare(copy.get(), second.get()), 0);
    // Puts the source back so that the type is the only difference left. The result is then the
    // difference of the two type values, not just some non-zero number.
    ScriptSetSource(second.get(), Text("return 1").get());
    ScriptSetType(second.get(), SCRIPT_TYPE_FILE);
    EXPECT_EQ(ScriptCompare(copy.get(), second.get()), SCRIPT_TYPE_DATA_TYPE - SCRIPT_TYPE_FILE);
    EXPECT_EQ(ScriptCompare(copy.get(), copy.get()), 0);
    // Null is a legal argument of the comparison: two nulls are equal, and a script differs from
    // null. Copying from null is refused.
    EXPECT_EQ(ScriptCompare(nullptr, nullptr), 0);
    EXPECT_NE(ScriptCompare(copy.get(), nullptr), 0);
    EXPECT_EQ(ScriptCreateCopy(&raw, nullptr), RC_INVALID_PARAMETER);
}

TEST(ScriptCollection, MembershipByIdentity)
{
    ScriptCollection *collection = nullptr;
    ASSERT_EQ(ScriptCollectionCreate(&collection), RC_SUCCESS);
    ASSERT_EQ(ScriptCollectionSetType(collection, SCRIPT_TYPE_SELECTION), RC_SUCCESS);
    ScriptPtr a = NewScript(), b = NewScript(), outsider = NewScript();
    ASSERT_EQ(ScriptCollectionAddScript(collection, a.get()), RC_SUCCESS);
    ASSERT_EQ(ScriptCollectionAddScript(collection, b.get()), RC_SUCCESS);
    uint32_t count = 0;
    ScriptCollectionQueryScriptCount(collection, &count);
    EXPECT_EQ(count, 2u);
    Script *found = nullptr;
    // Indexes count from 0 in the order of adding, so b, added second, is at 1. With two scripts,
    // -1 and 2 are the nearest indexes outside the range.
    ASSERT_EQ(ScriptCollectionQueryScriptByIndex(collection, 1, &found), RC_SUCCESS);
    EXPECT_EQ(found, b.get());
    EXPECT_EQ(ScriptCollectionQueryScriptByIndex(collection, -1, &found), RC_OUT_OF_RANGE);
    EXPECT_EQ(ScriptCollectionQueryScriptByIndex(collection, 2, &found), RC_OUT_OF_RANGE);

    // Removing a script that is not a member succeeds quietly; the count stays at 2 and the
    // outsider is not marked as changed.
    EXPECT_EQ(ScriptCollectionRemoveScript(collection, outsider.get()), RC_SUCCESS);
    EXPECT_FALSE(Changed(outsider.get()));
    ScriptCollectionQueryScriptCount(collection, &count);
    EXPECT_EQ(count, 2u);

    // A refusing callback keeps the script in the collection.
    CallbackLog log;
    log.answer = RC_WRONG_CONTEXT;
    // The callback belongs to the script, not to the collection, yet a removal asks it and passes
    // its refusal on to the caller.
    ScriptSetChangeCallback(a.get(), CountChange, &log);
    EXPECT_EQ(ScriptCollectionRemoveScript(collection, a.get()), RC_WRONG_CONTEXT);
    ScriptCollectionQueryScriptCount(collection, &count);
    EXPECT_EQ(count, 2u);
    log.answer = 0;
    ASSERT_EQ(ScriptCollectionRemoveScript(collection, a.get()), RC_SUCCESS);
    EXPECT_TRUE(Changed(a.get()));
    // The gap closes after a removal: b moves from index 1 to index 0, so an index kept from
    // before no longer names the same script.
    ASSERT_EQ(ScriptCollectionQueryScriptByIndex(collection, 0, &found), RC_SUCCESS);
    EXPECT_EQ(found, b.get());

    // The collection holds its own reference: b outlives our handle.
    Script *bRaw = b.release();
    // release() has taken b away from its smart pointer, so this call gives up the test's own
    // reference and nothing destroys it a second time.
    ScriptDestroy(bRaw);
    ASSERT_EQ(ScriptCollectionQueryScriptByIndex(collection, 0, &found), RC_SUCCESS);
    EXPECT_EQ(ScriptSetName(found, Text("still here").get()), RC_SUCCESS);
    // This drops the reference that kept b alive, so found must not be used from here on.
    EXPECT_EQ(ScriptCollectionDestroy(collection), RC_SUCCESS);
    EXPECT_EQ(ScriptCollectionAddScript(nullptr, a.get()), RC_INVALID_PARAMETER);
}
