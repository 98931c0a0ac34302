// Change notices of grammars, structures and elements: who hears what, in
// which order, with which codes and flags, and how batches are withheld.
#include "grammartest.h"

#include "qoscript.h"

#include <functional>

using namespace grammartest;

namespace {

// Fixture for the tests below. Its recorder turns what it hears into short strings: G for the
// grammar, S for a structure, E for an element, then + for a notice before a change or - for one
// after it, then the code, and for the grammar also the flags after a slash. "G+13/5" is thus the
// grammar's before notice of code 13 with flags 5.
class Events : public GrammarFixture {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the recorder is attached to the grammar that
        // the base fixture holds.
        GrammarFixture::SetUp();
        recorder.Watch(grammar);
    }
    // Watches the grammar in every test of this fixture; Clear drops the recorded strings while
    // the watching goes on.
    Recorder recorder;
};

TEST_F(Events, GrammarTextSettersAnnounceOnlyRealChanges)
{
    // The texts name and same are equal but separate handles, so the third row passes only if the
    // setter compares the content and not the handle.
    Text name("PNG"), same("PNG"), empty("");
    struct Case {
        const char *what;
        HSTRING text;
        const char *expected;
    };
    // The rows build on one another, since the grammar keeps its name from row to row. The third
    // row needs the name set by the second, and the fifth needs the removal done by the fourth, so
    // reordering them changes the expected strings.
    const Case cases[] = {
        {"empty name while none is set", empty, ""},
        {"first name", name, "G+1/0 G-1/0"},
        {"an equal name in another handle", same, ""},
        {"removing it", nullptr, "G+1/0 G-1/0"},
        {"removing it again", nullptr, ""},
    };
    for (const Case &c : cases) {
        recorder.Clear();
        EXPECT_EQ(GrammarSetName(grammar, c.text), RC_SUCCESS) << c.what;
        EXPECT_EQ(recorder.Joined(), c.expected) << c.what;
    }
    // Four calls are collected into one string but give only three pairs, because the second
    // GrammarSetComplete repeats the value already set. The pairs follow the order of the calls: 6
    // for complete, 8 for the file path, 3 for the UTI.
    recorder.Clear();
    EXPECT_EQ(GrammarSetComplete(grammar, true), RC_SUCCESS);
    EXPECT_EQ(GrammarSetComplete(grammar, true), RC_SUCCESS);
    EXPECT_EQ(GrammarSetFilePath(grammar, name), RC_SUCCESS);
    EXPECT_EQ(GrammarSetUTI(grammar, name), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "G+6/0 G-6/0 G+8/0 G-8/0 G+3/0 G-3/0");
    HSTRING stored = nullptr;
    EXPECT_EQ(GrammarQueryUTI(grammar, &stored), RC_SUCCESS);
    // Handles are compared here and not characters, so a grammar that stored an equal copy of the
    // text would fail this check.
    EXPECT_EQ(stored, static_cast<HSTRING>(name)) << "the grammar keeps a reference to the caller's text";
}

// Each row is a small script run on the same grammar. Every "d" in a row has to be matched by an
// "e" or a "q", or the next row would start with the callback still disabled.
TEST_F(Events, DisabledCallbacksKeepTheLastChangeWithAllFlags)
{
    struct Case {
        const char *what;
        // The letter b sends a before notice alone. A step that is no known letter, such as "|",
        // is written into the recorded events as a marker, which shows on which side of it a
        // notice was sent.
        std::vector<std::string> steps; // d disable, e enable+emit, q enable quietly, A/B changes, P placed
        const char *expected;
    };
    // In the first row A is 11 with flags 1 and B is 13 with flags 4, so the pair carries the last
    // code, 13, and the flags 1 | 4 = 5. Rows two and three differ in where A stands: after the
    // second disable it survives until the outer enable, while before it the second disable
    // discards it.
    const Case cases[] = {
        {"two changes, one pair with the flags ORed", {"d", "A", "B", "e"}, "G+13/5 G-13/5"},
        {"nested disable: only the outer enable sends", {"d", "d", "A", "e", "|", "e"}, "| G+11/1 G-11/1"},
        {"a nested disable forgets the pending change", {"d", "A", "d", "e", "e"}, ""},
        {"enable without emit drops it", {"d", "A", "q"}, ""},
        {"a placed element leaves code 15 with value 0", {"d", "P", "e"}, "G+15/0 G-15/0"},
        {"before notices are neither sent nor kept", {"d", "b", "e"}, ""},
    };
    StructureElement *element = NewElement(ELEMENT_BINARY, "x");
    for (const Case &c : cases) {
        recorder.Clear();
        for (const std::string &step : c.steps) {
            // Each call's own return code is checked here, so a mismatch in the joined string
            // below points at the notices sent and not at a call that was refused.
            if (step == "d")
                EXPECT_EQ(GrammarDisableChangeCallback(grammar), RC_SUCCESS);
            else if (step == "e")
                EXPECT_EQ(GrammarEnableChangeCallback(grammar, true), RC_SUCCESS);
            else if (step == "q")
                EXPECT_EQ(GrammarEnableChangeCallback(grammar, false), RC_SUCCESS);
            else if (step == "A")
                EXPECT_EQ(GrammarNotifyAfterChange(grammar, 11, 1), RC_SUCCESS);
            else if (step == "B")
                EXPECT_EQ(GrammarNotifyAfterChange(grammar, 13, 4), RC_SUCCESS);
            else if (step == "b")
                EXPECT_EQ(GrammarNotifyBeforeChange(grammar, 13, 4), RC_SUCCESS);
            else if (step == "P")
                EXPECT_EQ(GrammarNotifyElementAdded(grammar, element), RC_SUCCESS);
            else
                recorder.events.push_back(step);
        }
        EXPECT_EQ(recorder.Joined(), c.expected) << c.what;
    }
    recorder.Clear();
    // Sent directly, the placing gives an after notice alone, with the element attached. The row
    // with "P" above gives a before and after pair without the element, because only code and
    // flags outlive the disabled time.
    EXPECT_EQ(GrammarNotifyElementAdded(grammar, element), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "G-15/0@v") << "while enabled the notice carries the element";
}

// The mask names the flags to take out of what the callback receives. With mask 4, flags 5 arrive
// as 1, and flags 6 that waited while the callback was disabled arrive as 2.
TEST_F(Events, WithheldFlagsAreClearedFromSentNoticesButNotFromPendingOnes)
{
    EXPECT_EQ(GrammarSetChangeFlagsMask(grammar, 4), RC_SUCCESS);
    // The callback is enabled at this point, so this goes out at once, and as a before notice with
    // no after, since only the before function is called.
    EXPECT_EQ(GrammarNotifyBeforeChange(grammar, 13, 5), RC_SUCCESS);
    EXPECT_EQ(GrammarDisableChangeCallback(grammar), RC_SUCCESS);
    // Nothing is sent by this call. The pair "G+13/2 G-13/2" is made when the callback is enabled
    // again.
    EXPECT_EQ(GrammarNotifyAfterChange(grammar, 13, 6), RC_SUCCESS);
    EXPECT_EQ(GrammarEnableChangeCallback(grammar, true), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "G+13/1 G+13/2 G-13/2");
}

// An enable without a matching disable succeeds, leaves the callback enabled and only writes a
// trace line.
TEST_F(Events, EnablingMoreOftenThanDisablingIsTracedAndHarmless)
{
    EXPECT_EQ(GrammarEnableChangeCallback(grammar, true), RC_SUCCESS);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Change callback more often enabled than disabled"));
    bool enabled = false;
    EXPECT_EQ(GrammarQueryChangeCallbackEnabled(grammar, &enabled), RC_SUCCESS);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(GrammarNotifyAfterChange(grammar, 12, 2), RC_SUCCESS);
    // The recorder was not cleared since the surplus enable, so this string also shows that the
    // enable itself sent nothing, although it asked to emit.
    EXPECT_EQ(recorder.Joined(), "G-12/2");
}

// Two recorders watch the same grammar, and the one from the fixture was attached first and so is
// called first. Whatever it refuses, the second one must not hear.
TEST_F(Events, AFailingCallbackStopsTheNotice)
{
    Recorder later;
    later.Watch(grammar);
    Text first("first"), second("second");
    // Failing before the change: nothing changes.
    recorder.beforeResult = RC_NOT_IMPLEMENTED;
    // The setter hands the callback's own code back to its caller and leaves the name unset.
    EXPECT_EQ(GrammarSetName(grammar, first), RC_NOT_IMPLEMENTED);
    HSTRING stored = nullptr;
    GrammarQueryName(grammar, &stored);
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(later.Joined(), "") << "callbacks after the failing one are not called";
    // Failing after the change: the change stays made.
    recorder.beforeResult = RC_SUCCESS;
    // Now the before notice passes both recorders and the name is set. The after notice stops at
    // the first recorder, which is why the second ends with "G+1/0" and no "G-1/0".
    recorder.afterResult = RC_NOT_IMPLEMENTED;
    EXPECT_EQ(GrammarSetName(grammar, second), RC_NOT_IMPLEMENTED);
    GrammarQueryName(grammar, &stored);
    EXPECT_EQ(Utf8(stored), "second");
    EXPECT_EQ(later.Joined(), "G+1/0");
    // Without this reset the fixture's recorder would go on refusing each after notice sent from
    // here on.
    recorder.afterResult = RC_SUCCESS;
    // This recorder is local and is destroyed before the fixture's grammar, so it is detached
    // while both still exist.
    later.Unwatch(grammar);
}

// The grammar's pair 9/2 encloses one group "G+12/2 S+36 S-36 G-12/2" for each structure whose
// state as start structure changes. Setting the first one gives one group, switching from a to b
// gives two, and removing it gives one.
TEST_F(Events, StartStructureChangesTellTheGrammarAndBothStructures)
{
    HSTRUCTURE a = AddTopLevel("a"), b = AddTopLevel("b");
    recorder.Watch(a);
    recorder.Watch(b);
    // Drops whatever was announced while the two structures were added, so that the strings below
    // hold only the start changes.
    recorder.Clear();
    EXPECT_EQ(GrammarSetStartNode(grammar, a), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "G+9/2 G+12/2 S+36 S-36 G-12/2 G-9/2");
    recorder.Clear();
    EXPECT_EQ(GrammarSetStartNode(grammar, a), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "") << "the same start structure again";
    // No Clear is needed before this call, because repeating the same start structure recorded
    // nothing.
    EXPECT_EQ(GrammarSetStartNode(grammar, b), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "G+9/2 G+12/2 S+36 S-36 G-12/2 G+12/2 S+36 S-36 G-12/2 G-9/2");
    bool start = false;
    EXPECT_EQ(StructureQueryIsStartNode(b, &start), RC_SUCCESS);
    EXPECT_TRUE(start);
    recorder.Clear();
    // Null takes the start structure away. The structure that loses the role still hears its pair
    // of code 36, and the start name reads as null afterwards.
    EXPECT_EQ(GrammarSetStartNode(grammar, nullptr), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "G+9/2 G+12/2 S+36 S-36 G-12/2 G-9/2");
    HSTRING startName = nullptr;
    EXPECT_EQ(GrammarQueryStartNodeName(grammar, &startName), RC_SUCCESS);
    EXPECT_EQ(startName, nullptr);
}

// The grammar hears a structure's change as one of its own kinds of change:
// texts, names, colours, the element list, or the structure as a whole.
TEST_F(Events, StructureChangesReachTheGrammarTranslated)
{
    HSTRUCTURE s = AddTopLevel("s");
    recorder.Watch(s);
    Text text("about"), expression("size * 2");
    RGBCOLOR blue = {0, 0, 1};
    // "G+grammar/flags S+structure S-structure G-grammar/flags"
    auto notices = [](int grammarCode, int flags, int structureCode) {
        // Given 11, 1 and 15 this builds "G+11/1 S+15 S-15 G-11/1". The grammar hears the before
        // first and the after last, so its pair encloses the structure's.
        std::string g = std::to_string(grammarCode) + "/" + std::to_string(flags);
        std::string code = std::to_string(structureCode);
        return "G+" + g + " S+" + code + " S-" + code + " G-" + g;
    };
    struct Case {
        const char *what;
        // The change is stored as a function so that it runs only after the recorder was cleared.
        // Calling the setter while the table is built would send all notices before the first row
        // is checked.
        std::function<RC()> change;
        // Held as a string and not as a pointer like in the other tables, because notices()
        // returns a temporary whose characters would be gone once the table is built.
        std::string expected;
    };
    const Case cases[] = {
        {"comment", [&] { return StructureSetComment(s, text); },
         notices(GRAMMAR_CHANGE_STRUCTURE_COMMENT, 0, STRUCTURE_CHANGE_COMMENT)},
        {"description", [&] { return StructureSetDescription(s, text); },
         notices(GRAMMAR_CHANGE_STRUCTURE_TEXT, GRAMMAR_CHANGE_FLAG_TEXT, STRUCTURE_CHANGE_DESCRIPTION)},
        {"value expression", [&] { return StructureSetValueExpression(s, expression); },
         notices(GRAMMAR_CHANGE_STRUCTURE_TEXT, GRAMMAR_CHANGE_FLAG_TEXT | GRAMMAR_CHANGE_FLAG_NAME,
                 STRUCTURE_CHANGE_VALUE_EXPRESSION)},
        {"stroke colour", [&] { return StructureSetStrokeColor(s, &blue); },
         notices(GRAMMAR_CHANGE_COLOR, GRAMMAR_CHANGE_FLAG_COLOR, STRUCTURE_CHANGE_STROKE_COLOR)},
        {"alignment", [&] { return StructureSetAlignment(s, 4); },
         notices(GRAMMAR_CHANGE_STRUCTURE, GRAMMAR_CHANGE_FLAG_STRUCTURE, STRUCTURE_CHANGE_ALIGNMENT)},
        {"endianness", [&] { return StructureSetDefaultEndianness(s, ENDIAN_LITTLE); },
         notices(GRAMMAR_CHANGE_STRUCTURE, GRAMMAR_CHANGE_FLAG_STRUCTURE, STRUCTURE_CHANGE_ENDIANNESS)},
    };
    for (const Case &c : cases) {
        recorder.Clear();
        EXPECT_EQ(c.change(), RC_SUCCESS) << c.what;
        EXPECT_EQ(recorder.Joined(), c.expected) << c.what;
    }

    // A code that names no change reaches nobody and is traced.
    recorder.Clear();
    // Removes older trace lines, so that the message looked for below can only come from the two
    // calls that follow.
    testsupport::ProcessTrace::Clear();
    // These two calls test both ends of the range of codes: the value for no change and the first
    // one past the last code. The trace text shows the latter as 41, which makes
    // STRUCTURE_CHANGE_ELEMENT 40.
    EXPECT_EQ(StructureNotifyBeforeChange(s, STRUCTURE_CHANGE_NONE), RC_OUT_OF_RANGE);
    EXPECT_EQ(StructureNotifyBeforeChange(s, STRUCTURE_CHANGE_ELEMENT + 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(recorder.Joined(), "");
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Unhandled structure change event: '41'"));
}

// Here the codes are written as plain numbers, so a renumbered constant fails this test, while the
// table in the test above would silently follow it.
TEST_F(Events, StructureNoticesReachClientAndGrammarInOrder)
{
    HSTRUCTURE s = AddTopLevel("s");
    recorder.Watch(s);
    Text text("about"), other("t");
    RGBCOLOR red = {1, 0, 0};
    struct Case {
        const char *what;
        std::function<RC()> change;
        const char *expected;
    };
    // Rows that expect nothing depend on the row that set the value before them, so their order
    // matters. Order is the exception among the setters: it announces even when the value stays
    // the same. The flags 9 of a name change are 8 and 1 together.
    const Case cases[] = {
        {"description", [&] { return StructureSetDescription(s, text); }, "G+11/1 S+15 S-15 G-11/1"},
        {"same description handle", [&] { return StructureSetDescription(s, text); }, ""},
        {"name", [&] { return StructureSetName(s, other); }, "G+18/9 S+21 S-21 G-18/9"},
        {"comment", [&] { return StructureSetComment(s, text); }, "G+0/0 S+6 S-6 G-0/0"},
        {"order, even unchanged", [&] { return StructureSetOrder(s, ORDER_FIXED); }, "G+12/2 S+27 S-27 G-12/2"},
        {"fill colour", [&] { return StructureSetFillColor(s, &red); }, "G+13/4 S+32 S-32 G-13/4"},
        {"disabled", [&] { return StructureSetDisabled(s, true); }, "G+12/2 S+16 S-16 G-12/2"},
        {"disabled unchanged", [&] { return StructureSetDisabled(s, true); }, ""},
    };
    for (const Case &c : cases) {
        recorder.Clear();
        EXPECT_EQ(c.change(), RC_SUCCESS) << c.what;
        EXPECT_EQ(recorder.Joined(), c.expected) << c.what;
    }
}

// A disabled callback does not silence the structure's client completely. It hears the before
// notice at once, its after notice never comes, and the grammar's part is kept until the callback
// is enabled.
TEST_F(Events, WhileDisabledTheClientHearsOnlyTheBeforeEvent)
{
    HSTRUCTURE s = AddTopLevel("s");
    recorder.Watch(s);
    recorder.Clear();
    Text text("about");
    EXPECT_EQ(GrammarDisableChangeCallback(grammar), RC_SUCCESS);
    EXPECT_EQ(StructureSetDescription(s, text), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "S+15");
    EXPECT_EQ(GrammarEnableChangeCallback(grammar, true), RC_SUCCESS);
    // The recorder was not cleared, so "S+15" is still the notice from the disabled time. Enabling
    // adds the grammar's pair and no "S-15".
    EXPECT_EQ(recorder.Joined(), "S+15 G+11/1 G-11/1");
    recorder.Clear();
    // A before notice goes to the grammar's translation first and to the client second, so a code
    // that cannot be translated stops before the client. The after notice below runs the other way
    // round, and there the client has already heard it when the translation fails.
    EXPECT_EQ(StructureNotifyBeforeChange(s, 0), RC_OUT_OF_RANGE);
    EXPECT_EQ(recorder.Joined(), "") << "a failing before-announcement reaches nobody";
    EXPECT_EQ(StructureNotifyAfterChange(s, 41), RC_OUT_OF_RANGE) << "an unknown code fails the translation";
    EXPECT_EQ(recorder.Joined(), "S-41") << "after the client heard it";
}

// A change of a placed element travels through three levels: the grammar's pair is outermost, then
// the structure's, then the element's own. The structure code decides what the grammar hears: 39
// becomes 11/1, 38 becomes 13/4 and 40 becomes 12/2.
TEST_F(Events, ElementNoticesNestInsideTheStructureOnes)
{
    HSTRUCTURE s = AddTopLevel("s");
    StructureElement *element = Append(s, ELEMENT_BINARY, "e");
    recorder.Watch(s);
    recorder.Watch(element);
    Text text("about");
    HSCRIPT script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    RGBCOLOR red = {1, 0, 0};
    struct Case {
        const char *what;
        std::function<RC()> change;
        const char *expected;
    };
    // The row for the unchanged kind relies on the element having been created as ELEMENT_BINARY,
    // and the row that really changes the kind comes after it. A comment on an element reaches the
    // grammar as 11/1, whereas a comment on a structure reaches it as 0/0.
    const Case cases[] = {
        {"description", [&] { return StructureElementSetDescription(element, text); },
         "G+11/1 S+39 E+1 E-1 S-39 G-11/1"},
        {"fill colour", [&] { return StructureElementSetFillColor(element, &red); },
         "G+13/4 S+38 E+34 E-34 S-38 G-13/4"},
        {"stroke colour", [&] { return StructureElementSetStrokeColor(element, &red); },
         "G+13/4 S+38 E+39 E-39 S-38 G-13/4"},
        // Comment and script changes of a placed element reach the grammar too.
        {"comment", [&] { return StructureElementSetComment(element, text); }, "G+11/1 S+39 E+0 E-0 S-39 G-11/1"},
        {"script", [&] { return StructureElementSetScript(element, script); }, "G+12/2 S+40 E+36 E-36 S-40 G-12/2"},
        {"length", [&] { return StructureElementSetLength(element, 4, nullptr, LENGTH_UNIT_BYTES); },
         "G+12/2 S+40 E+16 E-16 S-40 G-12/2"},
        {"disabled unchanged", [&] { return StructureElementSetDisabled(element, false); }, ""},
        {"kind unchanged", [&] { return StructureElementSetType(element, ELEMENT_BINARY); }, ""},
        {"kind", [&] { return StructureElementSetType(element, ELEMENT_NUMBER); }, "G+12/2 S+40 E+47 E-47 S-40 G-12/2"},
    };
    for (const Case &c : cases) {
        recorder.Clear();
        testsupport::ProcessTrace::Clear();
        EXPECT_EQ(c.change(), RC_SUCCESS) << c.what;
        EXPECT_EQ(recorder.Joined(), c.expected) << c.what;
        // A setter could report success and still have traced a problem on the way through the
        // three levels. The trace is cleared for each row, so the message names the row that
        // caused it.
        EXPECT_FALSE(testsupport::ProcessTrace::Has("Encountered error")) << c.what;
    }
    ScriptDestroy(script);
}

// An element that sits in no structure has nobody further up to tell, and that is no error: the
// setter succeeds with and without a callback, and the trace stays empty.
TEST_F(Events, ElementsOutsideStructuresTellOnlyTheirOwnCallback)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "loose");
    Text text("note");
    EXPECT_EQ(StructureElementSetComment(element, text), RC_SUCCESS) << "no callback, no structure";
    recorder.Watch(element);
    recorder.Clear();
    testsupport::ProcessTrace::Clear();
    // The text is the same handle as in the first call and is announced all the same, so setting
    // an element's comment does not skip an equal value.
    EXPECT_EQ(StructureElementSetComment(element, text), RC_SUCCESS);
    EXPECT_EQ(recorder.Joined(), "E+0 E-0");
    EXPECT_TRUE(testsupport::ProcessTrace::Lines().empty());
}

// Refuses before notices only. As it accepts the after notice, an error returned by a setter must
// stem from the before notice.
RC Refuse(StructureElement *, bool before, int32_t) { return before ? RC_INVALID_CONTEXT : RC_SUCCESS; }

TEST_F(Events, ARefusingElementCallbackKeepsTheChangeFromHappening)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "e");
    // The callback is set directly and not through a Recorder, because here only its return value
    // matters.
    ASSERT_EQ(StructureElementSetClient(element, nullptr, nullptr, Refuse), RC_SUCCESS);
    Text text("about");
    // The setter passes on the callback's own code, and the query below finds no description, so
    // the text was not stored before the callback was asked.
    EXPECT_EQ(StructureElementSetDescription(element, text), RC_INVALID_CONTEXT);
    HSTRING description = nullptr;
    EXPECT_EQ(StructureElementQueryDescription(element, &description), RC_SUCCESS);
    EXPECT_EQ(description, nullptr);
}

// Enclosing is made up of several smaller changes done while the grammar's callback is disabled.
// That is why the client hears three befores without an after and the grammar hears a single pair.
// Its flags 11 are 8, 2 and 1 together.
TEST_F(Events, EnclosingSendsOnePairOfTheLastPendingChange)
{
    HSTRUCTURE s = AddTopLevel("s");
    StructureElement *a = Append(s, ELEMENT_BINARY, "a");
    Append(s, ELEMENT_BINARY, "b");
    recorder.Watch(s);
    recorder.Clear();
    // The elements to enclose are passed as an array of pointers, so the item size is that of a
    // pointer. Only a goes in, and b stays where it is.
    GROW_ARRAY run = GROW_ARRAY_INITIALIZER(sizeof(StructureElement *));
    ASSERT_EQ(GrowArrayAppend(&run, &a, 1), RC_SUCCESS);
    EXPECT_EQ(StructureEncloseElements(s, 0, &run), RC_SUCCESS);
    GrowArrayEmpty(&run);
    // The client hears the befores of the enclosing, of the detach and of the
    // insertion; the grammar one pair of the last change, with the flags of
    // all changes since the last disable (the new structure's name:
    // GRAMMAR_CHANGE_FLAG_TEXT | GRAMMAR_CHANGE_FLAG_NAME).
    EXPECT_EQ(recorder.Joined(), "S+37 S+37 S+37 G+14/11 G-14/11");
}

TEST_F(Events, ParentChangeAnnouncesEveryInheritableAttributeWithoutStructureFlag)
{
    HSTRUCTURE parent = AddTopLevel("p"), child = AddTopLevel("c");
    recorder.Watch(child);
    recorder.Clear();
    EXPECT_EQ(StructureSetParent(child, parent, false), RC_SUCCESS);
    const std::vector<std::string> &events = recorder.events;
    // Has to be a fatal check, because the lines below index the second entry and the one before
    // the last, which a shorter list would not have.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), "G+12/2");
    EXPECT_EQ(events[1], "S+29");
    EXPECT_EQ(events[events.size() - 2], "S-29");
    EXPECT_EQ(events.back(), "G-12/2");
    std::string inner;
    // Skips the two outer notices at each end. The bound is written as i + 2 because size() is
    // unsigned and subtracting from a small size would wrap around.
    for (size_t i = 2; i + 2 < events.size(); i++)
        inner += events[i] + " ";
    // Each entry is followed by a space in the joined text, so "/2 " matches only a notice whose
    // flags are exactly 2, and "S+4 " below does not match "S+40".
    EXPECT_EQ(inner.find("/2 "), std::string::npos) << "no inner grammar notice carries flag 2: " << inner;
    EXPECT_NE(inner.find("S+4 "), std::string::npos);
    EXPECT_NE(inner.find("S-4 "), std::string::npos);
    EXPECT_NE(inner.find("G+14/0"), std::string::npos);
    // Every before has its after.
    size_t befores = 0, afters = 0;
    for (const std::string &event : events) {
        // The second character of an entry is its sign, and the comparison adds 1 or 0 to the
        // count.
        befores += event[1] == '+';
        afters += event[1] == '-';
    }
    EXPECT_EQ(befores, afters);
}

} // namespace
