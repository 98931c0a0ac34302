// Inheritable attributes of structures and elements: own value, parent's,
// enclosing structure's and the fixed fallbacks, the derived flags, and the
// change codes each setter announces.
#include "grammartest.h"
#include "mappedbytes.h"

#include "elementstructure.h"
#include "stringfactory.h"
#include "testsupport.h"
#include "value.h"

#include <functional>
#include <string>
#include <vector>

using namespace grammartest;

namespace {

// Fixture with two top-level structures of which child extends parent. The recorder watches child
// only and not the grammar, so the strings in these tests hold S entries without the G entries
// around them.
class Inheritance : public GrammarFixture {
protected:
    void SetUp() override
    {
        GrammarFixture::SetUp();
        parent = AddTopLevel("parent");
        child = AddTopLevel("child");
        // A fatal failure here makes the test framework skip the test body, so no test runs with a
        // child that has no parent.
        ASSERT_EQ(StructureSetParent(child, parent, false), RC_SUCCESS);
        // Attached after the parent was set, because that change announces each inheritable
        // attribute and would fill the recorder.
        recorder.Watch(child);
        recorder.Clear();
    }
    HSTRUCTURE parent = nullptr, child = nullptr;
    Recorder recorder;
};

// One row: an attribute, read as text, with what the parent sets, what the
// child sets, and the derived flag switched.
struct AttributeCase {
    const char *what;
    // Runs before the recorder is attached, so nothing the child may hear of the parent's change
    // counts towards the expected events.
    std::function<RC(HSTRUCTURE)> setOnParent;      // may be empty
    std::function<RC(HSTRUCTURE)> setOnChild;       // may be empty
    // Runs after setOnChild, so a row can first give the child a value of its own and then switch
    // it back to the inherited one.
    std::function<RC(HSTRUCTURE, bool)> setDerived; // may be empty: called with the flag below
    bool derivedArgument;
    // Reads the attribute as text, which lets numbers, flags and colours share one table.
    std::function<std::string(HSTRUCTURE)> query;
    std::function<bool(HSTRUCTURE)> derived;
    const char *expectedValue;
    // The state after all three steps of the row, not the state before the switch.
    bool expectedDerived;
    const char *expectedEvents; // on the child, from its own setters
};

// Takes a 64-bit number so that enum values, 32-bit and 64-bit results all go through one
// function.
std::string Number(int64_t number) { return std::to_string(number); }

TEST_F(Inheritance, StructureAttributesTable)
{
    auto alignment = [](HSTRUCTURE s) {
        // The start value is one that no row expects, so a query that wrote nothing would show up
        // as "-1".
        int64_t value = -1;
        StructureQueryAlignment(s, &value);
        return Number(value);
    };
    // Setting the alignment and switching its derived flag have different codes: the first
    // announces 4, the second 5.
    auto alignmentDerived = [](HSTRUCTURE s) {
        bool value = false;
        StructureQueryAlignmentDerived(s, &value);
        return value;
    };
    auto endian = [](HSTRUCTURE s) {
        // In the rows ENDIAN_UNDEFINED is what a structure holds while it has no byte order of its
        // own, 2 is big endian and 3 is little endian.
        ENDIAN_TYPE value = ENDIAN_UNDEFINED;
        StructureQueryDefaultEndianness(s, &value);
        return Number(value);
    };
    auto endianDerived = [](HSTRUCTURE s) {
        bool value = false;
        StructureQueryDefaultEndiannessDerived(s, &value);
        return value;
    };
    auto signedness = [](HSTRUCTURE s) {
        // 0 is neither of the two results the rows expect, which are 1 for unsigned and 2 for
        // signed.
        SIGNED_TYPE value = static_cast<SIGNED_TYPE>(0);
        StructureQueryDefaultSigned(s, &value);
        return Number(value);
    };
    // Unlike alignment, signedness uses one code, 13, both for setting the value and for switching
    // the flag. The row that does both therefore expects the same pair twice.
    auto signedDerived = [](HSTRUCTURE s) {
        bool value = false;
        StructureQueryDefaultSignedDerived(s, &value);
        return value;
    };
    auto order = [](HSTRUCTURE s) {
        ORDER_TYPE value = static_cast<ORDER_TYPE>(0);
        StructureQueryOrder(s, &value);
        return Number(value);
    };
    auto orderDerived = [](HSTRUCTURE s) {
        bool value = false;
        StructureQueryOrderDerived(s, &value);
        return value;
    };
    auto repeatMax = [](HSTRUCTURE s) {
        uint64_t value = 0;
        // Only the number is of interest here, so the two other outputs are left out.
        StructureQueryRepeatMax(s, &value, nullptr, nullptr);
        return Number(static_cast<int64_t>(value));
    };
    // The repeat maximum shares code 25 between the value and the flag. In the row that sets 3 and
    // then makes it derived, the 3 no longer counts, and as the parent sets nothing either, the
    // result is the fallback 1.
    auto repeatMaxDerived = [](HSTRUCTURE s) {
        bool value = false;
        StructureQueryRepeatMaxDerived(s, &value);
        return value;
    };
    auto debug = [](HSTRUCTURE s) {
        bool value = false;
        StructureQueryDebug(s, &value);
        return std::string(value ? "true" : "false");
    };
    // Making debug the structure's own announces two nested changes: the flag with code 8 on the
    // outside and the value with code 7 inside it.
    auto debugDerived = [](HSTRUCTURE s) {
        bool value = false;
        StructureQueryDebugDerived(s, &value);
        return value;
    };
    auto offset = [](HSTRUCTURE s) {
        int32_t value = -1;
        StructureQueryLengthOffset(s, &value);
        return Number(value);
    };
    // Stands in for rows whose derived flag is not examined, such as the length offset, and so
    // those rows must expect false.
    auto noDerived = [](HSTRUCTURE) { return false; };
    auto fill = [](HSTRUCTURE s) {
        const RGBCOLOR *color = nullptr;
        StructureQueryFillColor(s, &color);
        // Each component is multiplied by 10, cut to a whole number and joined without a
        // separator. Red {1, 0, 0} becomes "1000", {0.5, 0.5, 0.5} becomes "555", and the root's
        // colour reads "101010", which is 1 for each component.
        return color ? Number(static_cast<int>(color->red * 10)) + Number(static_cast<int>(color->green * 10)) +
                           Number(static_cast<int>(color->blue * 10))
                     : std::string("none");
    };
    auto fillDerived = [](HSTRUCTURE s) {
        bool value = false;
        StructureQueryFillColorDerived(s, &value);
        return value;
    };
    // Static, because the lambdas in the table capture nothing and could not name ordinary local
    // variables.
    static const RGBCOLOR red = {1, 0, 0}, half = {0.5f, 0.5f, 0.5f};
    // A structure's stored value and its effective value can differ, and attributes treat this
    // differently when made own. The parent's alignment 4 is not taken over: the child falls back
    // to its stored 1. Debug does take over the inherited value. A setter that gets the stored
    // value again does nothing, so setting ENDIAN_UNDEFINED on the child leaves the parent's
    // little endian in force.
    const AttributeCase cases[] = {
        {"alignment from the parent", [](HSTRUCTURE s) { return StructureSetAlignment(s, 4); }, nullptr, nullptr, false,
         alignment, alignmentDerived, "4", true, ""},
        {"alignment made own keeps the stored 1", [](HSTRUCTURE s) { return StructureSetAlignment(s, 4); }, nullptr,
         StructureSetAlignmentDerived, false, alignment, alignmentDerived, "1", false, "S+5 S-5"},
        {"alignment own", nullptr, [](HSTRUCTURE s) { return StructureSetAlignment(s, 8); }, nullptr, false, alignment,
         alignmentDerived, "8", false, "S+4 S-4"},
        {"alignment derived while not own: nothing", nullptr, nullptr, StructureSetAlignmentDerived, true, alignment,
         alignmentDerived, "0", true, ""},
        {"byte order falls back to big endian", nullptr, nullptr, nullptr, false, endian, endianDerived, "2", true, ""},
        {"byte order from the parent", [](HSTRUCTURE s) { return StructureSetDefaultEndianness(s, ENDIAN_LITTLE); },
         nullptr, nullptr, false, endian, endianDerived, "3", true, ""},
        {"byte order: the stored value again changes nothing",
         [](HSTRUCTURE s) { return StructureSetDefaultEndianness(s, ENDIAN_LITTLE); },
         [](HSTRUCTURE s) { return StructureSetDefaultEndianness(s, ENDIAN_UNDEFINED); }, nullptr, false, endian,
         endianDerived, "3", true, ""},
        {"byte order own", nullptr, [](HSTRUCTURE s) { return StructureSetDefaultEndianness(s, ENDIAN_LITTLE); },
         nullptr, false, endian, endianDerived, "3", false, "S+11 S-11"},
        {"signedness falls back to unsigned", nullptr, nullptr, nullptr, false, signedness, signedDerived, "1", true,
         ""},
        {"signedness own then derived again",
         [](HSTRUCTURE s) { return StructureSetDefaultSigned(s, SIGNED_TYPE_SIGNED); },
         [](HSTRUCTURE s) { return StructureSetDefaultSigned(s, SIGNED_TYPE_UNSIGNED); },
         StructureSetDefaultSignedDerived, true, signedness, signedDerived, "2", true, "S+13 S-13 S+13 S-13"},
        {"order announces even unchanged", nullptr, [](HSTRUCTURE s) { return StructureSetOrder(s, ORDER_FIXED); },
         nullptr, false, order, orderDerived, "1", false, "S+27 S-27"},
        {"order from the parent", [](HSTRUCTURE s) { return StructureSetOrder(s, ORDER_VARIABLE); }, nullptr, nullptr,
         false, order, orderDerived, "2", true, ""},
        {"repeat max falls back to 1", nullptr, nullptr, nullptr, false, repeatMax, repeatMaxDerived, "1", true, ""},
        {"repeat max from the parent", [](HSTRUCTURE s) { return StructureSetRepeatMax(s, 9, nullptr); }, nullptr,
         nullptr, false, repeatMax, repeatMaxDerived, "9", true, ""},
        {"repeat max own", nullptr, [](HSTRUCTURE s) { return StructureSetRepeatMax(s, 3, nullptr); }, nullptr, false,
         repeatMax, repeatMaxDerived, "3", false, "S+25 S-25"},
        {"repeat max own made derived", nullptr, [](HSTRUCTURE s) { return StructureSetRepeatMax(s, 3, nullptr); },
         StructureSetRepeatMaxDerived, true, repeatMax, repeatMaxDerived, "1", true, "S+25 S-25 S+25 S-25"},
        {"debug from the parent", [](HSTRUCTURE s) { return StructureSetDebug(s, true); }, nullptr, nullptr, false,
         debug, debugDerived, "true", true, ""},
        {"debug made own takes the inherited value", [](HSTRUCTURE s) { return StructureSetDebug(s, true); }, nullptr,
         StructureSetDebugDerived, false, debug, debugDerived, "true", false, "S+8 S+7 S-7 S-8"},
        {"length offset from the parent", [](HSTRUCTURE s) { return StructureSetLengthOffset(s, 6); }, nullptr, nullptr,
         false, offset, noDerived, "6", false, ""},
        {"fill colour from the grammar's root", nullptr, nullptr, nullptr, false, fill, fillDerived, "101010", true,
         ""},
        {"fill colour from the parent", [](HSTRUCTURE s) { return StructureSetFillColor(s, &red); }, nullptr, nullptr,
         false, fill, fillDerived, "1000", true, ""},
        {"fill colour own", nullptr, [](HSTRUCTURE s) { return StructureSetFillColor(s, &half); }, nullptr, false, fill,
         fillDerived, "555", false, "S+32 S-32"},
        {"fill colour removed becomes inherited again", nullptr,
         [](HSTRUCTURE s) {
             // Two changes in one step, so two pairs of code 32 are expected. If the first setter
             // fails, its code is returned and the second is not tried.
             RC rc = StructureSetFillColor(s, &half);
             return rc ? rc : StructureSetFillColor(s, nullptr);
         },
         nullptr, false, fill, fillDerived, "101010", true, "S+32 S-32 S+32 S-32"},
    };
    for (const AttributeCase &c : cases) {
        // Each row gets a fresh pair, so no value leaks from one row into the next. Both are
        // created without a name, which keeps the rows from colliding under the rule that names
        // are unique among siblings.
        HSTRUCTURE p = NewStructure(nullptr), s = NewStructure(nullptr);
        // The pair has to belong to the grammar, because some rows expect the fill colour that
        // comes from the grammar's root.
        ASSERT_EQ(GrammarAddNode(grammar, p), RC_SUCCESS);
        ASSERT_EQ(GrammarAddNode(grammar, s), RC_SUCCESS);
        ASSERT_EQ(StructureSetParent(s, p, false), RC_SUCCESS);
        if (c.setOnParent) {
            ASSERT_EQ(c.setOnParent(p), RC_SUCCESS) << c.what;
        }
        // Starts empty for each row and is attached only now, after the parent link and the
        // parent's value are in place. It therefore records the child's own setters and nothing
        // else.
        Recorder events;
        events.Watch(s);
        if (c.setOnChild) {
            ASSERT_EQ(c.setOnChild(s), RC_SUCCESS) << c.what;
        }
        if (c.setDerived) {
            ASSERT_EQ(c.setDerived(s, c.derivedArgument), RC_SUCCESS) << c.what;
        }
        // The value is read only after both setters ran, so a row with a switch checks the end
        // result and leaves the steps in between to the recorded events.
        EXPECT_EQ(c.query(s), c.expectedValue) << c.what;
        EXPECT_EQ(c.derived(s), c.expectedDerived) << c.what;
        EXPECT_EQ(events.Joined(), c.expectedEvents) << c.what;
    }
}

TEST_F(Inheritance, EncodingFallsBackToTheEnclosingStructureThenLatin1)
{
    const char *latin1 = nullptr;
    // The expected name is asked from the string factory, because the query returns the factory's
    // standard spelling of an encoding and not necessarily the one passed in.
    ASSERT_EQ(StringFactoryQueryStandardName(nullptr, &latin1, "ISO-8859-1"), RC_SUCCESS);
    HSTRUCTURE top = AddTopLevel("top");
    const char *encoding = nullptr;
    // Starts as true so that the first check, which expects false, passes only if the query really
    // writes its answer.
    bool derived = true;
    EXPECT_EQ(StructureQueryDefaultEncoding(top, &encoding), RC_SUCCESS);
    EXPECT_STREQ(encoding, latin1);
    EXPECT_EQ(StructureQueryDefaultEncodingDerived(top, &derived), RC_SUCCESS);
    EXPECT_FALSE(derived) << "top-level without parent";
    HSTRUCTURE inner = NewStructure("inner");
    StructureElement *own = nullptr;
    // This element represents the structure inside another one. Appending it to top is what makes
    // inner a nested structure, and the same step is used for nesting in the tests below.
    ASSERT_EQ(StructureQueryStructureElement(inner, &own), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(top, own, nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureQueryDefaultEncodingDerived(inner, &derived), RC_SUCCESS);
    EXPECT_TRUE(derived) << "nested";
    // Set on top alone, yet inner reports it, because at this point inner has no parent and asks
    // the structure around it.
    ASSERT_EQ(StructureSetDefaultEncoding(top, "UTF-8"), RC_SUCCESS);
    EXPECT_EQ(StructureQueryDefaultEncoding(inner, &encoding), RC_SUCCESS);
    const char *utf8 = nullptr;
    StringFactoryQueryStandardName(nullptr, &utf8, "UTF-8");
    EXPECT_STREQ(encoding, utf8) << "from the enclosing structure";
    ASSERT_EQ(StructureSetDefaultEndianness(top, ENDIAN_LITTLE), RC_SUCCESS);
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    StructureQueryDefaultEndianness(inner, &endian);
    EXPECT_EQ(endian, ENDIAN_LITTLE);
    // A structure with a parent never asks its enclosing structure.
    HSTRUCTURE base = AddTopLevel("base");
    // From here on inner has both a parent and an enclosing structure. The top structure is little
    // endian, base sets nothing, and the result is big endian, so the fallback is reached by way
    // of the parent.
    ASSERT_EQ(StructureSetParent(inner, base, false), RC_SUCCESS);
    StructureQueryDefaultEndianness(inner, &endian);
    EXPECT_EQ(endian, ENDIAN_BIG);
    // Making the encoding own stores what is in force at that moment. That is Latin-1 by way of
    // base, and not the UTF-8 of the enclosing top.
    ASSERT_EQ(StructureSetDefaultEncodingDerived(inner, false), RC_SUCCESS);
    EXPECT_EQ(StructureQueryDefaultEncodingDerived(inner, &derived), RC_SUCCESS);
    EXPECT_FALSE(derived);
    StructureQueryDefaultEncoding(inner, &encoding);
    EXPECT_STREQ(encoding, latin1) << "the effective value became its own";
    bool debug = false;
    // Debug is the exception to the rule above: although inner has a parent, debug mode switched
    // on in the enclosing structure still reaches it.
    ASSERT_EQ(StructureSetDebug(top, true), RC_SUCCESS);
    StructureQueryDebug(inner, &debug);
    EXPECT_TRUE(debug) << "debug also comes from the enclosing structure";
}

// A length given as text is either evaluated on the spot, kept as an expression, or rejected with
// a log message, and the rows show what remains stored in each case. The second half covers
// unchanged lengths and the repeat counts.
TEST_F(Inheritance, StructureLengths)
{
    HSTRUCTURE s = AddTopLevel("s");
    // Collects the grammar's messages, since a bad length is reported there and not by the return
    // code.
    testsupport::CapturedLog log(LOG_MASK_ALL_SEVERITIES);
    ASSERT_EQ(GrammarSetLog(grammar, log.log()), RC_SUCCESS);
    struct Case {
        const char *text;
        int64_t number;
        // Whether the text is still stored after the call. A length that could be worked out
        // completely keeps just its number.
        bool keepsText;
        // Whether a parsed expression is stored. Text and expression can part ways: "4*(" keeps
        // its text so that it is not lost, but has no expression, as it does not parse.
        bool keepsExpression;
        const char *message;
    };
    // "4*2" needs no outside values and is reduced to 8. "count*2" depends on a name, so text and
    // expression stay and the number reads 0. "-3" can be evaluated but is refused as a size, and
    // nothing of it is kept.
    const Case cases[] = {
        {"4*2", 8, false, false, nullptr},
        {"count*2", 0, true, true, nullptr},
        {"-3", 0, false, false, "STR/2000/2: Length '-3' not allowed as structure size ('s')"},
        {"4*(", 0, true, false, "STR/1/2: Error evaluating length '4*(' of structure 's'"},
    };
    // All rows use the same structure, so each one also shows that the remains of the row before
    // are replaced. After "count*2", for example, the row "-3" must find neither the text nor the
    // expression.
    for (const Case &c : cases) {
        log.messages.clear();
        Text text(c.text);
        // The number 5 is passed along with each text and appears in no result, so a given text
        // takes precedence over the number. The call succeeds even for the two texts that are
        // logged as errors.
        ASSERT_EQ(StructureSetLength(s, 5, text, LENGTH_UNIT_BYTES), RC_SUCCESS) << c.text;
        // No row expects -9, so a query that left the number alone would be noticed.
        int64_t number = -9;
        HSTRING stored = nullptr;
        Expression *expression = nullptr;
        StructureQueryLength(s, &number, &stored, &expression, nullptr);
        EXPECT_EQ(number, c.number) << c.text;
        EXPECT_EQ(stored != nullptr, c.keepsText) << c.text;
        EXPECT_EQ(expression != nullptr, c.keepsExpression) << c.text;
        bool found = false;
        // The expected message is looked for as a part of each summary, so other messages around
        // it do not disturb the check.
        for (const std::string &message : log.summaries())
            found = found || (c.message && message.find(c.message) != std::string::npos);
        EXPECT_EQ(found, c.message != nullptr) << c.text << ": " << log.messages.size();
    }
    Recorder events;
    events.Watch(s);
    ASSERT_EQ(StructureSetLength(s, 12, nullptr, LENGTH_UNIT_BITS), RC_SUCCESS);
    // LENGTH_UNIT_KEEP leaves the unit as it is, here bits. With the same number 12 nothing
    // differs from what is stored, so only the call before it is announced.
    ASSERT_EQ(StructureSetLength(s, 12, nullptr, LENGTH_UNIT_KEEP), RC_SUCCESS);
    EXPECT_EQ(events.Joined(), "S+17 S-17") << "an unchanged length announces nothing";
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    StructureQueryLength(s, nullptr, nullptr, nullptr, &unit);
    EXPECT_EQ(unit, LENGTH_UNIT_BITS);
    Text count("n");
    ASSERT_EQ(StructureSetRepeatMin(s, 0, count), RC_SUCCESS);
    // Giving a plain number after a text has to remove the expression made from "n". Otherwise the
    // structure would hold two contradicting counts.
    ASSERT_EQ(StructureSetRepeatMin(s, 2, nullptr), RC_SUCCESS);
    Expression *expression = nullptr;
    uint64_t repeat = 0;
    StructureQueryRepeatMin(s, &repeat, nullptr, &expression);
    EXPECT_EQ(repeat, 2u);
    EXPECT_EQ(expression, nullptr) << "the number is what the mapping uses";
    Text bad("(");
    // Repeat counts are stricter than lengths: a text that does not parse makes the setter fail,
    // whereas StructureSetLength above accepts "4*(" and only logs it.
    EXPECT_NE(StructureSetRepeatMax(s, 0, bad), RC_SUCCESS) << "a count that does not parse is an error";
    // The log is a local object and goes away with this test, so the grammar must let go of it
    // first.
    GrammarSetLog(grammar, nullptr);
}

TEST_F(Inheritance, ValueExpressionMadeOwnTakesTheParentsText)
{
    Text expression("x+1");
    // Only the parent gets the expression. The child's value and derived flag below are read
    // through the link made in SetUp.
    ASSERT_EQ(StructureSetValueExpression(parent, expression), RC_SUCCESS);
    HSTRING value = nullptr;
    bool derived = false;
    StructureQueryValueExpression(child, &value);
    EXPECT_EQ(Utf8(value), "x+1");
    StructureQueryValueExpressionDerived(child, &derived);
    EXPECT_TRUE(derived);
    ASSERT_EQ(StructureSetValueExpressionDerived(child, false), RC_SUCCESS);
    // The switch of the flag, code 31, encloses the change of the value, code 30, in the same
    // nesting that the debug flag shows in the table.
    EXPECT_EQ(recorder.Joined(), "S+31 S+30 S-30 S-31");
    StructureQueryValueExpression(child, &value);
    // Compares handles and not characters, so a child that stored a copy of the parent's text
    // would fail here.
    EXPECT_EQ(value, static_cast<HSTRING>(expression)) << "a reference to the same text";
    StructureQueryValueExpressionDerived(child, &derived);
    EXPECT_FALSE(derived);
}

TEST_F(Inheritance, NamesAreInheritedAndUniqueAmongSiblings)
{
    // Created without a name and not added to the grammar, so it can show the inherited name and
    // has no siblings it could clash with.
    HSTRUCTURE unnamed = NewStructure(nullptr);
    ASSERT_EQ(StructureSetParent(unnamed, parent, false), RC_SUCCESS);
    EXPECT_EQ(Name(unnamed), "parent");
    Text sibling("parent"), fresh("fresh");
    ASSERT_EQ(StructureSetName(unnamed, sibling), RC_SUCCESS) << "the inherited name becomes its own silently";
    testsupport::ProcessTrace::Clear();
    // The structures parent and child stand side by side in the grammar, so child may not take the
    // name "parent". The refusal leaves the old name in place, as the next checks show.
    EXPECT_EQ(StructureSetName(child, sibling), RC_INVALID_CONTEXT);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Element of that name exists already in structure"));
    EXPECT_EQ(Name(child), "child");
    EXPECT_EQ(StructureSetName(child, fresh), RC_SUCCESS);
    HSTRUCTURE found = nullptr;
    bool present = false;
    // The grammar's lookup by name has to follow the renaming: the structure is found under
    // "fresh" and no longer under "child".
    EXPECT_EQ(GrammarQueryNodeByName(grammar, fresh, &found, &present), RC_SUCCESS);
    EXPECT_TRUE(present);
    EXPECT_EQ(found, child);
    Text gone("child");
    EXPECT_EQ(GrammarQueryNodeByName(grammar, gone, &found, &present), RC_SUCCESS);
    EXPECT_FALSE(present);
    // The variable still held child from the successful lookup, so null here means that a failed
    // lookup clears its output and does not leave the old result behind.
    EXPECT_EQ(found, nullptr);
}

// All values are set on base, and derived is asked for them through its link. Afterwards the
// inherited values are copied, the link is cut, and the checks show which of them remain.
TEST_F(Inheritance, ElementAttributesTable)
{
    StructureElement *base = NewElement(ELEMENT_BINARY, "base");
    StructureElement *derived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&derived, base), RC_SUCCESS);
    // This element was not made by NewElement, so it is added to the fixture's list of elements by
    // hand.
    elements.push_back(derived);
    Text description("about");
    RGBCOLOR red = {1, 0, 0};
    ASSERT_EQ(StructureElementSetDescription(base, description), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetDisabled(base, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetUnused(base, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMustMatch(base, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetRepeatMax(base, 5, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetFillColor(base, &red), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetLength(base, 6, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    HSTRING text = nullptr;
    StructureElementQueryDescription(derived, &text);
    EXPECT_EQ(Utf8(text), "about");
    EXPECT_EQ(Name(derived), "base") << "a derived element is created with the same name";
    bool flag = false;
    StructureElementQueryDisabled(derived, &flag);
    EXPECT_TRUE(flag) << "a disabled parent disables its derived elements";
    Recorder events;
    events.Watch(derived);
    // The derived element has false stored, although its effective value is true. The setter
    // compares with the stored value, finds no difference and neither announces nor makes it own,
    // so the base's true stays in force.
    ASSERT_EQ(StructureElementSetUnused(derived, false), RC_SUCCESS);
    StructureElementQueryUnused(derived, &flag);
    EXPECT_TRUE(flag) << "false equals the stored value: nothing changes";
    StructureElementQueryMustMatch(derived, &flag);
    EXPECT_TRUE(flag);
    int64_t number = 0;
    StructureElementQueryRepeatMax(derived, &number, nullptr, nullptr);
    EXPECT_EQ(number, 5);
    // Nobody set a repeat minimum on either element, so this is the fixed fallback 1 and not an
    // inherited value.
    StructureElementQueryRepeatMin(derived, &number, nullptr, nullptr);
    EXPECT_EQ(number, 1);
    const RGBCOLOR *color = nullptr;
    StructureElementQueryFillColor(derived, &color);
    EXPECT_EQ(color->red, 1.0f);
    StructureElementQueryStrokeColor(derived, &color);
    EXPECT_EQ(color->red + color->green + color->blue, 0.0f) << "black when nobody sets it";
    StructureElementQueryLength(derived, &number, nullptr, nullptr);
    EXPECT_EQ(number, 6);
    StructureElementQueryFillColorDerived(derived, &flag);
    EXPECT_TRUE(flag);
    // Removing a colour that was never set is not a change. The recorder has been attached since
    // before SetUnused, so the empty string below covers that call as well.
    ASSERT_EQ(StructureElementSetFillColor(derived, nullptr), RC_SUCCESS);
    EXPECT_EQ(events.Joined(), "") << "no own colour to remove";
    // Taking the length as own when it holds 0 takes the inherited one.
    ASSERT_EQ(StructureElementSetLengthDerived(derived, false), RC_SUCCESS);
    // The switch is announced with code 16 alone, with no second pair for the value that is taken
    // over along with it.
    EXPECT_EQ(events.Joined(), "E+16 E-16");
    StructureElementQueryLengthDerived(derived, &flag);
    EXPECT_FALSE(flag);
    events.Clear();
    // Copying makes the inherited values the element's own, with one pair for each attribute. The
    // length's code 16 is missing from the list because the length was made own just before, and
    // so is the description's code 1.
    ASSERT_EQ(StructureElementCopyInheritedAttributes(derived), RC_SUCCESS);
    EXPECT_EQ(events.Joined(), "E+30 E-30 E+31 E-31 E+23 E-23 E+24 E-24 E+25 E-25 E+34 E-34 E+39 E-39");
    // Null cuts the link to base. What the checks below still find must have been stored in the
    // element itself.
    ASSERT_EQ(StructureElementSetParent(derived, nullptr), RC_SUCCESS);
    StructureElementQueryRepeatMax(derived, &number, nullptr, nullptr);
    EXPECT_EQ(number, 5) << "kept as its own after the link was cut";
    StructureElementQueryFillColor(derived, &color);
    EXPECT_EQ(color->red, 1.0f);
    StructureElementQueryDescription(derived, &text);
    EXPECT_EQ(text, nullptr) << "descriptions are not copied";
}

// Attributes are looked up by walking from parent to parent, so a circle would make that walk
// endless. The setter therefore refuses both a circle over two elements and an element as its own
// parent.
TEST_F(Inheritance, ElementParentCyclesAreRefused)
{
    StructureElement *a = NewElement(ELEMENT_BINARY, "a");
    StructureElement *b = NewElement(ELEMENT_BINARY, "b");
    ASSERT_EQ(StructureElementSetParent(b, a), RC_SUCCESS);
    EXPECT_EQ(StructureElementSetParent(a, b), RC_INVALID_PARAMETER);
    EXPECT_EQ(StructureElementSetParent(a, a), RC_INVALID_PARAMETER);
    bool disabled = false;
    // The disabled state is looked up through the parents, so the fact that this call returns
    // shows that the refused links were not stored.
    EXPECT_EQ(StructureElementQueryDisabled(a, &disabled), RC_SUCCESS);
}

TEST_F(Inheritance, StructureParentCyclesAreRefused)
{
    HSTRUCTURE third = AddTopLevel("third");
    // With the link from SetUp this makes a chain of three: third extends child and child extends
    // parent.
    ASSERT_EQ(StructureSetParent(third, child, false), RC_SUCCESS);
    testsupport::ProcessTrace::Clear();
    // Would close the circle parent, third, child, parent.
    EXPECT_EQ(StructureSetParent(parent, third, false), RC_INVALID_PARAMETER) << "the chain would come back";
    EXPECT_EQ(StructureSetParent(parent, parent, false), RC_INVALID_PARAMETER);
    // The message belongs to the second of the two calls, in which a structure is given itself as
    // its parent.
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Not allowed to set structure as its own parent"));
    // A structure it encloses.
    HSTRUCTURE inner = NewStructure("inner");
    StructureElement *own = nullptr;
    ASSERT_EQ(StructureQueryStructureElement(inner, &own), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(parent, own, nullptr), RC_SUCCESS);
    // An enclosed structure asks the one around it for attributes, so with inner as its parent the
    // structure would get its own questions back.
    EXPECT_EQ(StructureSetParent(parent, inner, true), RC_INVALID_PARAMETER);
    // And a structure cannot be placed inside itself.
    StructureElement *parentsOwn = nullptr;
    ASSERT_EQ(StructureQueryStructureElement(parent, &parentsOwn), RC_SUCCESS);
    // The same circle attempted by nesting: inner already sits in parent, so parent cannot be put
    // into inner. The code differs from the one for a refused parent.
    EXPECT_EQ(StructureAppendElement(inner, parentsOwn, nullptr), RC_INVALID_CONTEXT);
    int64_t alignment = -1;
    // Reading an inherited attribute at the end shows that the refused calls left no circle
    // behind.
    EXPECT_EQ(StructureQueryAlignment(parent, &alignment), RC_SUCCESS);
}

// A parent through whose parents and enclosing structures the structure's
// inherited attributes would come back to it is refused, as a circle of
// parents is: here a copy of k nested in a, where a extends b, as b's
// parent.  A structure that extends one nested beside it is fine.
TEST_F(Inheritance, ParentsThroughWhichAttributesWouldComeBackAreRefused)
{
    HSTRUCTURE a = AddTopLevel("a");
    HSTRUCTURE b = AddTopLevel("b");
    HSTRUCTURE c = NewStructure("c");
    HSTRUCTURE k = NewStructure("k");
    // Both are placed in b as siblings, which the last checks need when c extends k.
    for (HSTRUCTURE nested : {c, k}) {
        StructureElement *own = nullptr;
        ASSERT_EQ(StructureQueryStructureElement(nested, &own), RC_SUCCESS);
        ASSERT_EQ(StructureAppendElement(b, own, nullptr), RC_SUCCESS);
    }
    // With true as the last argument a receives its own copies of the structures nested in b, and
    // the lookup below finds the copy of k there.
    ASSERT_EQ(StructureSetParent(a, b, true), RC_SUCCESS);
    StructureElement *copied = nullptr;
    HSTRUCTURE copy = nullptr;
    bool found = false;
    ASSERT_EQ(StructureQueryElementByName(a, Text("k"), &copied, &found), RC_SUCCESS);
    ASSERT_TRUE(found);
    // The lookup by name returns an element, and the structure it represents has to be fetched
    // from it before it can be offered as a parent.
    ASSERT_EQ(StructureElementStructureQueryStructure(copied, &copy), RC_SUCCESS);
    testsupport::ProcessTrace::Clear();
    // The circle runs over both kinds of link: b would ask copy, copy sits in a and may ask it,
    // and a extends b. Neither the parents alone nor the nesting alone would reveal it.
    EXPECT_EQ(StructureSetParent(b, copy, false), RC_INVALID_PARAMETER);
    EXPECT_TRUE(testsupport::ProcessTrace::Has(
        "Not allowed to set a structure's descendant or enclosed structure as its parent"));
    HSTRUCTURE set = nullptr;
    EXPECT_EQ(StructureQueryParent(b, &set), RC_SUCCESS);
    // The refused parent must not remain set, not even when the check fails late.
    EXPECT_EQ(set, nullptr);
    const RGBCOLOR *color = nullptr;
    // Walks the chain that would have been closed and must still end at the grammar's root.
    EXPECT_EQ(StructureQueryFillColor(copy, &color), RC_SUCCESS);
    EXPECT_NE(color, nullptr) << "the root's, found";
    // Two links that look similar but close no circle: c extends its sibling k, and a new
    // top-level structure extends a.
    EXPECT_EQ(StructureSetParent(c, k, true), RC_SUCCESS);
    EXPECT_EQ(StructureSetParent(AddTopLevel("d"), a, true), RC_SUCCESS);
}

// Whether a structure is in debug mode asks its parent and its enclosing
// structure both; over chains that meet again and again the question is
// answered by looking at each structure once, not once per way to it.
TEST_F(Inheritance, DebugOverChainsThatMeetAgainIsAnsweredPromptly)
{
    // x[i] sits in y[i] and extends x[i-1]; y[i] extends x[i-1] too: two
    // ways from every level to the one below.
    std::vector<HSTRUCTURE> x{AddTopLevel("x0")};
    // Each level doubles the number of ways down to x0. With 60 levels that makes 2^60 ways, far
    // too many to follow one by one, but only 121 structures to look at.
    for (int i = 1; i <= 60; i++) {
        HSTRUCTURE y = AddTopLevel(("y" + std::to_string(i)).c_str());
        HSTRUCTURE inner = NewStructure(("x" + std::to_string(i)).c_str());
        StructureElement *own = nullptr;
        ASSERT_EQ(StructureQueryStructureElement(inner, &own), RC_SUCCESS);
        ASSERT_EQ(StructureAppendElement(y, own, nullptr), RC_SUCCESS);
        // The first way down leads straight from inner to the level below. The second goes through
        // the enclosing y, which gets the same parent in the next line.
        ASSERT_EQ(StructureSetParent(inner, x.back(), false), RC_SUCCESS);
        ASSERT_EQ(StructureSetParent(y, x.back(), false), RC_SUCCESS);
        x.push_back(inner);
    }
    // Runs in a child process, so that a search that takes far too long is reported as a failure
    // and does not hold up the whole test run.
    const testsupport::ChildResult result = testsupport::RunInChild(
        [&] {
            // Starts as true because the first answer must be false. With debug set nowhere the
            // search cannot stop early and has to go through all the levels.
            bool debug = true;
            // The child process reports by exit code, since a failed expectation inside it would
            // not reach the parent: 1 means the first answer was wrong, 2 the second.
            if (StructureQueryDebug(x.back(), &debug) != RC_SUCCESS || debug)
                return 1;
            // Only the lowest structure is set to debug, so the true has to come up through all 60
            // levels.
            if (StructureSetDebug(x.front(), true) != RC_SUCCESS ||
                StructureQueryDebug(x.back(), &debug) != RC_SUCCESS || !debug)
                return 2;
            return 0;
        },
        120);
    // Checked apart from the code, because a child ended by a signal has no exit code of its own
    // to judge.
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.code, 0);
}

} // namespace
