// Element records, the kind table, names in structures and merging of
// unused neighbours.
#include "grammartest.h"

#include "elementbinary.h"
#include "elementstructure.h"
#include "value.h"

using namespace grammartest;

namespace {

// Fixture with two helpers that belong together: one builds an element from length, unit and
// unused flag, the other writes the same three back out as text for comparison.
class Elements : public GrammarFixture {
protected:
    // A binary element of the given length, optionally marked unused.
    StructureElement *Binary(HSTRUCTURE s, const char *name, int64_t length, LENGTH_UNIT unit, bool unused)
    {
        StructureElement *element = Append(s, ELEMENT_BINARY, name);
        EXPECT_EQ(StructureElementSetLength(element, length, nullptr, unit), RC_SUCCESS);
        // The flag is set only when asked for, so an ordinary element keeps the state it was
        // appended with.
        if (unused) {
            EXPECT_EQ(StructureElementSetUnused(element, true), RC_SUCCESS);
        }
        return element;
    }
    // Gives the elements as name, length, unit and flag: "n:40bu" is 40 bits, unused, and "b:2B"
    // is 2 bytes in use. The unit is shown because merging can change it, and a number alone would
    // then hide a mistake.
    std::string Layout(HSTRUCTURE s)
    {
        int32_t count = 0;
        StructureQueryElementCount(s, &count);
        std::string text;
        for (int32_t i = 0; i < count; i++) {
            StructureElement *element = nullptr;
            StructureQueryElementByIndex(s, i, &element);
            int64_t number = 0;
            LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
            StructureElementQueryLength(element, &number, nullptr, &unit);
            bool unused = false;
            StructureElementQueryUnused(element, &unused);
            // The unit for bytes is the one with the value 0, so any other is written as bits. A
            // space goes in front of each element but the first.
            text += (i ? " " : "") + Name(element) + ":" + std::to_string(number) + (unit ? "b" : "B") +
                    (unused ? "u" : "");
        }
        return text;
    }
};

TEST_F(Elements, KindsWithoutTableAreRefused)
{
    for (int kind : {0, 10, -1}) {
        // An address that is compared but never followed. Null would not do, since a call that
        // cleared the output could then not be told from one that left it alone.
        StructureElement *element = reinterpret_cast<StructureElement *>(1);
        EXPECT_EQ(StructureElementCreate(&element, static_cast<STRUCTURE_ELEMENT_TYPE>(kind), nullptr, true),
                  RC_NOT_FOUND)
            << kind;
        EXPECT_EQ(element, reinterpret_cast<StructureElement *>(1)) << "nothing handed out";
    }
}

TEST_F(Elements, EveryKindExistsAsARecord)
{
    // Counts through the kinds from the first to the last, which works because they are numbered
    // without gaps. The create call would answer a gap with RC_NOT_FOUND, as in the test above.
    for (int kind = ELEMENT_BINARY; kind <= ELEMENT_STRUCTURE_REF; kind++) {
        Text name("e");
        StructureElement *element = nullptr, *copy = nullptr;
        ASSERT_EQ(StructureElementCreate(&element, static_cast<STRUCTURE_ELEMENT_TYPE>(kind), name, true), RC_SUCCESS)
            << kind;
        EXPECT_EQ(StructureElementCopy(&copy, element), RC_SUCCESS) << kind;
        EXPECT_EQ(StructureElementCompare(element, copy), 0) << kind;
        // The copy goes first and the original is still destroyed successfully after it, so each
        // has to be released on its own.
        EXPECT_EQ(StructureElementDestroy(copy), RC_SUCCESS);
        EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    }
}

TEST_F(Elements, KindNamesAndValueTypes)
{
    struct Case {
        int kind;
        const char *key;
        const char *display;
        VALUE_TYPE value;
    };
    // Kinds 0 and 12 lie outside the table and get a fallback name instead of an error. A value
    // type of 0 means that there is none, as for the two reference kinds, which stand for
    // something else and hold no value.
    const Case cases[] = {
        {0, "unknown", "<unknown>", static_cast<VALUE_TYPE>(0)},
        {1, "binary", "Binary", VALUE_BINARY},
        {3, "grammarref", "Grammar Ref", static_cast<VALUE_TYPE>(0)},
        {4, "number", "Number", VALUE_NUMBER_UNSIGNED},
        {5, "offset", "Offset", VALUE_NUMBER_UNSIGNED},
        {7, "string", "String", VALUE_STRING},
        {9, "structureref", "Structure Ref", static_cast<VALUE_TYPE>(0)},
        {12, "unknown", "<unknown>", static_cast<VALUE_TYPE>(0)},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(StructureElementTypeToName(c.kind, false), c.key);
        EXPECT_STREQ(StructureElementTypeToName(c.kind, true), c.display);
        EXPECT_EQ(StructureElementTypeToValueType(c.kind, SIGNED_TYPE_UNSIGNED), c.value);
    }
    // For a number the value type depends on the sign setting as well as on the kind. The table
    // above asks with unsigned throughout, so the signed answer is checked here.
    EXPECT_EQ(StructureElementTypeToValueType(ELEMENT_NUMBER, SIGNED_TYPE_SIGNED), VALUE_NUMBER_SIGNED);
}

TEST_F(Elements, KindOperationsRefuseOtherKinds)
{
    StructureElement *number = NewElement(ELEMENT_NUMBER, "n");
    StructureElement *binary = NewElement(ELEMENT_BINARY, "b");
    HSTRUCTURE s = NewStructure("s");
    // A function for one kind looks at the element's kind before touching its data, since that
    // data is laid out for the kind it has. Here a number is handed to the functions for binary
    // elements, then a binary element to those for structures.
    EXPECT_EQ(StructureElementBinarySetLength(number, 4, nullptr, LENGTH_UNIT_BYTES), RC_INVALID_CONTEXT);
    bool derived = false;
    EXPECT_EQ(StructureElementBinaryQueryLengthDerived(number, &derived), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureElementStructureSetStructure(binary, s), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureElementSetReferencedStructure(binary, s), RC_INVALID_CONTEXT);
    // Starts with a real structure, so the null afterwards must have been written by the query.
    // Unlike the setters, this query answers another kind with success and no structure.
    HSTRUCTURE none = s;
    EXPECT_EQ(StructureElementStructureQueryStructure(binary, &none), RC_SUCCESS);
    EXPECT_EQ(none, nullptr) << "a binary element's data is never read as a structure";
    // The same call with the right kind succeeds, so the refusal above was due to the kind and not
    // to the other arguments.
    EXPECT_EQ(StructureElementBinarySetLength(binary, 4, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
}

TEST_F(Elements, StructureElementsKeepNoNameOfTheirOwn)
{
    // The name handed over is dropped. The element shows the name of the structure it stands for,
    // and with no structure yet there is none to show.
    StructureElement *element = NewElement(ELEMENT_STRUCTURE, "ignored");
    EXPECT_EQ(Name(element), "<null>");
    HSTRUCTURE s = AddTopLevel("inner");
    StructureElement *own = nullptr;
    // Now the element has a structure, and its name is that structure's, without having been set
    // on the element.
    ASSERT_EQ(StructureQueryStructureElement(s, &own), RC_SUCCESS);
    EXPECT_EQ(Name(own), "inner");
    HSTRUCTURE enclosing = s;
    EXPECT_EQ(StructureElementQueryEnclosingStructure(own, &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, nullptr) << "the element's own field stays empty";
    // The structure's own query finds the root around it, although the same question put to the
    // element just gave null. Code that wants the surroundings of a structure therefore has to ask
    // the structure.
    HSTRUCTURE root = nullptr, outer = nullptr;
    GrammarQueryRootNode(grammar, &root);
    StructureQueryEnclosingStructure(s, &outer);
    EXPECT_EQ(outer, root);
    bool editable = true;
    EXPECT_EQ(StructureElementQueryEditable(own, &editable), RC_SUCCESS);
    EXPECT_FALSE(editable) << "a structure element belongs to no grammar of its own";
}

TEST_F(Elements, ConversionsBetweenKinds)
{
    StructureElement *element = NewElement(ELEMENT_NUMBER, "n");
    // A change of kind also exchanges the data that goes with it. The structure that follows
    // starts out empty, instead of showing what the number had stored.
    EXPECT_EQ(StructureElementSetType(element, ELEMENT_STRUCTURE), RC_SUCCESS);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(element, &kind);
    EXPECT_EQ(kind, ELEMENT_STRUCTURE);
    HSTRUCTURE structure = reinterpret_cast<HSTRUCTURE>(1);
    StructureElementStructureQueryStructure(element, &structure);
    EXPECT_EQ(structure, nullptr);
    EXPECT_EQ(StructureElementSetType(element, ELEMENT_BINARY), RC_SUCCESS);
    bool derived = true;
    // This query refuses other kinds with RC_INVALID_CONTEXT, so its success proves that the
    // element has really become binary again.
    EXPECT_EQ(StructureElementBinaryQueryLengthDerived(element, &derived), RC_SUCCESS);
    // There is no kind 11, and the answer is the same as when creating an element of an unknown
    // kind.
    EXPECT_EQ(StructureElementSetType(element, static_cast<STRUCTURE_ELEMENT_TYPE>(11)), RC_NOT_FOUND);
}

TEST_F(Elements, ReadingAStructureElementGivesNothing)
{
    StructureElement *element = NewElement(ELEMENT_STRUCTURE, nullptr);
    // All four outputs start with values the call must not leave behind, so each check below shows
    // that it was written and not merely untouched.
    Value *value = reinterpret_cast<Value *>(1);
    int64_t length = 99;
    bool outOfData = true, enabled = true;
    // Emptied first, so the message found below can't come from an earlier call.
    testsupport::ProcessTrace::Clear();
    // No mapper is passed, which is accepted here because a structure element reads no data of its
    // own. The number element further down gets the same null and is refused.
    EXPECT_EQ(StructureElementReadValue(nullptr, element, 0, 64, &value, &length, &outOfData, &enabled), RC_SUCCESS);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(outOfData);
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Invalid element type '8'"));
    StructureElement *number = NewElement(ELEMENT_NUMBER, "n");
    EXPECT_EQ(StructureElementReadValue(nullptr, number, 0, 64, &value, &length, &outOfData, &enabled),
              RC_INVALID_PARAMETER)
        << "a kind that reads data needs a mapper";
}

TEST_F(Elements, EqualNamesGetNumbers)
{
    HSTRUCTURE s = NewStructure("s");
    Append(s, ELEMENT_BINARY, "x");
    Append(s, ELEMENT_BINARY, "x");
    Append(s, ELEMENT_BINARY, "x");
    Append(s, ELEMENT_BINARY, "x-1");
    // A clash adds a number to the name as given. The second and third x become x-1 and x-2. The
    // last one is given as x-1, which is taken by then, so it becomes x-1-1 and not x-3.
    EXPECT_EQ(ElementNames(s), "x,x-1,x-2,x-1-1");
    Text name("x-1");
    StructureElement *found = nullptr;
    bool present = false;
    // The search goes by the name an element ended up with, so x-1 leads to the second x and not
    // to the element that had asked for x-1.
    EXPECT_EQ(StructureQueryElementByName(s, name, &found, &present), RC_SUCCESS);
    EXPECT_TRUE(present);
    EXPECT_EQ(Name(found), "x-1");
}

TEST_F(Elements, RenamingGoesThroughTheNameIndex)
{
    HSTRUCTURE s = NewStructure("s");
    StructureElement *a = Append(s, ELEMENT_BINARY, "a");
    Append(s, ELEMENT_BINARY, "b");
    // a2 holds the same text as the present name of the element, in a string of its own, so it is
    // the text that decides and not the handle.
    Text b("b"), a2("a"), c("c");
    testsupport::ProcessTrace::Clear();
    // Renaming doesn't look for a free number as appending does: a taken name is an error, and the
    // element keeps its old one.
    EXPECT_EQ(StructureElementSetName(a, b), RC_INVALID_CONTEXT);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Element of that name exists already in structure"));
    EXPECT_EQ(StructureElementSetName(a, a2), RC_INVALID_CONTEXT) << "its own present name counts as taken";
    EXPECT_EQ(StructureElementSetName(a, c), RC_SUCCESS);
    EXPECT_EQ(ElementNames(s), "c,b");
    // Set to true before the first lookup, which has to turn it to false, and the second lookup
    // has to turn it back. The element itself isn't wanted, so null is passed for it.
    bool present = true;
    StructureQueryElementByName(s, a2, nullptr, &present);
    EXPECT_FALSE(present);
    StructureQueryElementByName(s, c, nullptr, &present);
    EXPECT_TRUE(present);
    // An entry left in the index under the old name would make this one a-1.
    Append(s, ELEMENT_BINARY, "a");
    EXPECT_EQ(ElementNames(s), "c,b,a") << "the old name is free again";
}

TEST_F(Elements, DetachedElementsStayAliveAndLeaveTheirName)
{
    HSTRUCTURE s = NewStructure("s");
    StructureElement *a = Append(s, ELEMENT_BINARY, "a");
    bool found = false;
    // Detaching takes the element out of the list without destroying it, unlike deletion by index,
    // so the pointer can still be used below.
    EXPECT_EQ(StructureDetachElement(s, a, false, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    elements.push_back(a); // the list's reference is ours now
    Append(s, ELEMENT_BINARY, "a");
    // The new element gets the plain name although the detached one still carries it, since just
    // the names in the list count.
    EXPECT_EQ(ElementNames(s), "a");
    EXPECT_EQ(Name(a), "a");
    // A missing element can be reported in two ways. With the flag passed, the call succeeds and
    // gives the number of elements, here 1, as the index. Without the flag, the return code has to
    // tell.
    int32_t index = -1;
    EXPECT_EQ(StructureQueryIndexOfElement(s, a, &index, &found), RC_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(StructureQueryIndexOfElement(s, a, &index, nullptr), RC_NOT_FOUND);
    // A structure enclosing itself would make a walk outwards endless. The refused call must leave
    // the field empty, which the query after it confirms.
    EXPECT_EQ(StructureSetEnclosingStructure(s, s), RC_INVALID_PARAMETER);
    HSTRUCTURE enclosing = reinterpret_cast<HSTRUCTURE>(1);
    StructureQueryEnclosingStructure(s, &enclosing);
    EXPECT_EQ(enclosing, nullptr);
}

TEST_F(Elements, IndexesAreChecked)
{
    HSTRUCTURE s = NewStructure("s");
    StructureElement *element = NewElement(ELEMENT_BINARY, "e");
    // An insertion may use an index from 0 up to the number of elements, which is 0 here, so 1 and
    // -1 are both outside.
    EXPECT_EQ(StructureInsertElementAtIndex(s, element, 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(StructureInsertElementAtIndex(s, element, -1), RC_OUT_OF_RANGE);
    // Deleting and reading need an existing element, so in an empty structure even index 0 is out
    // of range.
    EXPECT_EQ(StructureDeleteElementAtIndex(s, 0), RC_OUT_OF_RANGE);
    StructureElement *out = nullptr;
    EXPECT_EQ(StructureQueryElementByIndex(s, 0, &out), RC_OUT_OF_RANGE);
    // The element refused twice can still be inserted, so the failed calls left no trace on it.
    EXPECT_EQ(StructureInsertElementAtIndex(s, element, 0), RC_SUCCESS);
}

TEST_F(Elements, RemovalGivesTheBytesToUnusedNeighbours)
{
    // One element of the starting layout, in the order the arguments of Binary are given. A length
    // of -1 stands for "whatever remains".
    struct Part {
        const char *name;
        int64_t length;
        LENGTH_UNIT unit;
        bool unused;
    };
    // Describes the layout before, the index of the element that is deleted and the layout
    // expected after it.
    struct Case {
        const char *what;
        std::vector<Part> parts;
        int removed;
        const char *expected;
    };
    // Bytes in unused neighbours add up: 4 + 3 + 2 = 9 when both sides are unused, 4 + 3 = 7 with
    // just the one before. Mixed units end up in bits, so nothing is rounded: 3 bytes and 16 bits
    // are 24 + 16 = 40, 2 bytes and 4 bits are 16 + 4 = 20, and 4 bits and 1 byte are 4 + 8 = 12.
    // Unused space at the very end isn't kept.
    const Case cases[] = {
        {"between two unused",
         {{"p", 4, LENGTH_UNIT_BYTES, true}, {"x", 3, LENGTH_UNIT_BYTES, false}, {"n", 2, LENGTH_UNIT_BYTES, true}},
         1,
         "p:9Bu"},
        {"previous unused, next used",
         {{"p", 4, LENGTH_UNIT_BYTES, true}, {"x", 3, LENGTH_UNIT_BYTES, false}, {"n", 2, LENGTH_UNIT_BYTES, false}},
         1,
         "p:7Bu n:2B"},
        {"previous unused, nothing after: both go",
         {{"a", 1, LENGTH_UNIT_BYTES, false}, {"p", 4, LENGTH_UNIT_BYTES, true}, {"x", 3, LENGTH_UNIT_BYTES, false}},
         2,
         "a:1B"},
        {"next unused in bits takes bytes",
         {{"a", 1, LENGTH_UNIT_BYTES, false}, {"x", 3, LENGTH_UNIT_BYTES, false}, {"n", 16, LENGTH_UNIT_BITS, true}},
         1,
         "a:1B n:40bu"},
        {"bytes growing by bits turn into bits",
         {{"p", 2, LENGTH_UNIT_BYTES, true}, {"x", 4, LENGTH_UNIT_BITS, false}, {"n", 1, LENGTH_UNIT_BYTES, false}},
         1,
         "p:20bu n:1B"},
        {"bits growing by bytes",
         {{"p", 4, LENGTH_UNIT_BITS, true}, {"x", 1, LENGTH_UNIT_BYTES, false}, {"n", 1, LENGTH_UNIT_BYTES, false}},
         1,
         "p:12bu n:1B"},
        {"no unused neighbour",
         {{"a", 1, LENGTH_UNIT_BYTES, false}, {"x", 3, LENGTH_UNIT_BYTES, false}, {"b", 2, LENGTH_UNIT_BYTES, false}},
         1,
         "a:1B b:2B"},
        {"a remaining length is never added to",
         {{"p", 4, LENGTH_UNIT_BYTES, true}, {"x", -1, LENGTH_UNIT_BYTES, false}, {"b", 2, LENGTH_UNIT_BYTES, false}},
         1,
         "p:4Bu b:2B"},
    };
    for (const Case &c : cases) {
        HSTRUCTURE s = NewStructure(c.what);
        for (const Part &part : c.parts)
            Binary(s, part.name, part.length, part.unit, part.unused);
        // Deletion by index does the merging itself; there is no separate call to tidy up
        // afterwards.
        EXPECT_EQ(StructureDeleteElementAtIndex(s, c.removed), RC_SUCCESS) << c.what;
        EXPECT_EQ(Layout(s), c.expected) << c.what;
    }
}

TEST_F(Elements, AnExpressionLengthIsNotMerged)
{
    HSTRUCTURE s = NewStructure("s");
    Binary(s, "p", 4, LENGTH_UNIT_BYTES, true);
    StructureElement *x = Append(s, ELEMENT_BINARY, "x");
    Text text("count*2");
    // The length depends on a value that is known only when data is mapped, so there is no number
    // of bytes to hand to p.
    ASSERT_EQ(StructureElementSetLength(x, 0, text, LENGTH_UNIT_BYTES), RC_SUCCESS);
    Binary(s, "n", 2, LENGTH_UNIT_BYTES, false);
    EXPECT_EQ(StructureDeleteElementAtIndex(s, 1), RC_SUCCESS);
    // p keeps its 4 although it is unused and next to the removed element: a 0 taken from the
    // expression's number, or a guess, would both be wrong.
    EXPECT_EQ(Layout(s), "p:4Bu n:2B");
}

TEST_F(Elements, LengthSettersFoldConstantsAndKeepExpressions)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "b");
    // number and unit are what is passed in, the last three fields what must be read back. The
    // unit may also be LENGTH_UNIT_KEEP, which leaves the present one.
    struct Case {
        const char *text;
        int64_t number;
        int32_t unit;
        int64_t expectedNumber;
        bool keepsText;
        LENGTH_UNIT expectedUnit;
    };
    // The cases share one element and depend on their order: LENGTH_UNIT_KEEP in the third finds
    // the bits set by the second. "4*2" has no variable and is stored as 8 without its text.
    // "count*2" keeps its text, and the 7 beside it gives way to 0. A length of 0, as number or as
    // text, becomes -1 for a binary element.
    const Case cases[] = {
        {nullptr, 0, LENGTH_UNIT_BYTES, -1, false, LENGTH_UNIT_BYTES},
        {"4*2", 0, LENGTH_UNIT_BITS, 8, false, LENGTH_UNIT_BITS},
        {nullptr, 5, LENGTH_UNIT_KEEP, 5, false, LENGTH_UNIT_BITS},
        {"count*2", 7, LENGTH_UNIT_BYTES, 0, true, LENGTH_UNIT_BYTES},
        {"0", 0, LENGTH_UNIT_BYTES, -1, false, LENGTH_UNIT_BYTES},
    };
    for (const Case &c : cases) {
        // The string object is made in any case, but a null handle is passed when the case has no
        // text. An empty text would not be the same request as no text.
        Text text(c.text ? c.text : "");
        ASSERT_EQ(StructureElementSetLength(element, c.number, c.text ? static_cast<HSTRING>(text) : nullptr, c.unit),
                  RC_SUCCESS);
        int64_t number = 0;
        HSTRING stored = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        Expression *expression = nullptr;
        StructureElementQueryLength(element, &number, &stored, &unit);
        StructureElementQueryLengthExpression(element, &expression);
        EXPECT_EQ(number, c.expectedNumber) << (c.text ? c.text : "number");
        EXPECT_EQ(stored != nullptr, c.keepsText) << (c.text ? c.text : "number");
        EXPECT_EQ(expression != nullptr, c.keepsText) << (c.text ? c.text : "number");
        EXPECT_EQ(unit, c.expectedUnit) << (c.text ? c.text : "number");
    }
    // An unclosed bracket can't be parsed, and the setter has to report that. Which code it
    // returns is left open here.
    Text bad("(");
    EXPECT_NE(StructureElementSetLength(element, 0, bad, LENGTH_UNIT_BYTES), RC_SUCCESS);
    StructureElement *custom = NewElement(ELEMENT_CUSTOM, "c");
    Text zero("0");
    // The turning of 0 into -1 depends on the kind, so the same text that gave -1 for the binary
    // element above stays 0 here.
    ASSERT_EQ(StructureElementSetLength(custom, 0, zero, LENGTH_UNIT_BYTES), RC_SUCCESS);
    int64_t number = -5;
    StructureElementQueryLength(custom, &number, nullptr, nullptr);
    EXPECT_EQ(number, 0) << "a custom element keeps a length of 0";
}

// A text that is a negative constant is refused and leaves the length as it
// was: kept, -1 and -2 would stand for "remaining" and "actual".  Negative
// expressions with variables are left to the mapping.
TEST_F(Elements, NegativeConstantLengthTextsAreRefused)
{
    struct Case {
        STRUCTURE_ELEMENT_TYPE kind;
        const char *text;
    };
    // "0-2" and "1-3" have no minus sign in front, but both come to -2. The check must therefore
    // look at the computed value and not at the first character.
    const Case cases[] = {
        {ELEMENT_BINARY, "-1"}, {ELEMENT_BINARY, "-2"}, {ELEMENT_BINARY, "0-2"}, {ELEMENT_BINARY, "-7"},
        {ELEMENT_CUSTOM, "-2"}, {ELEMENT_STRING, "-2"}, {ELEMENT_STRING, "1-3"},
    };
    for (const Case &c : cases) {
        StructureElement *element = NewElement(c.kind, "e");
        Text before("count*2");
        // The length before is an expression in bits, and the refused call asks for bytes. A
        // setter that stored the unit before checking the text would be caught by the last check
        // of the loop.
        ASSERT_EQ(StructureElementSetLength(element, 0, before, LENGTH_UNIT_BITS), RC_SUCCESS);
        Text text(c.text);
        EXPECT_EQ(StructureElementSetLength(element, 0, text, LENGTH_UNIT_BYTES), RC_OUT_OF_RANGE) << c.text;
        int64_t number = -5;
        HSTRING stored = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        Expression *expression = nullptr;
        StructureElementQueryLength(element, &number, &stored, &unit);
        StructureElementQueryLengthExpression(element, &expression);
        // 0 is the number that goes with a stored expression, so it is the old state and not a
        // result of the refused text.
        EXPECT_EQ(number, 0) << c.text;
        EXPECT_EQ(Utf8(stored), "count*2") << c.text;
        EXPECT_NE(expression, nullptr) << c.text;
        EXPECT_EQ(unit, LENGTH_UNIT_BITS) << c.text;
    }
    StructureElement *element = NewElement(ELEMENT_BINARY, "b");
    // Its sign can't be known without count, so the text is accepted and kept as it is.
    Text variable("-count");
    ASSERT_EQ(StructureElementSetLength(element, 0, variable, LENGTH_UNIT_BYTES), RC_SUCCESS);
    HSTRING stored = nullptr;
    StructureElementQueryLength(element, nullptr, &stored, nullptr);
    EXPECT_EQ(Utf8(stored), "-count");
}

// Plain digits are read without an expression, and as the expression would
// read them: decimal whatever their leading zeros, at any length; the texts
// around them still go through the expression.
TEST_F(Elements, DigitLengthsReadAsTheirExpression)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "b");
    struct Case {
        const char *text;
        int64_t expected;
    };
    // "010" must give 10 and not the 8 of an octal reading. The two long ones have 15 and 16
    // digits, and both must come out exact to the last digit. Blanks, "0x10" and "3.0" aren't
    // plain digits, yet they too fold to a number and leave no text behind.
    const Case cases[] = {
        {"2", 2},
        {"010", 10},
        {"123456789012345", 123456789012345},
        {"1234567890123456", 1234567890123456},
        {" 12 ", 12},
        {"0x10", 16},
        {"3.0", 3},
    };
    for (const Case &c : cases) {
        // An expression left from before goes as well.
        Text variable("count*2");
        // Each case starts from a stored expression, so the null checks at the end show that a
        // plain number clears both the text and its parsed form.
        ASSERT_EQ(StructureElementSetLength(element, 0, variable, LENGTH_UNIT_BYTES), RC_SUCCESS);
        Text text(c.text);
        ASSERT_EQ(StructureElementSetLength(element, 0, text, LENGTH_UNIT_BYTES), RC_SUCCESS) << c.text;
        int64_t number = 0;
        HSTRING stored = nullptr;
        Expression *expression = nullptr;
        StructureElementQueryLength(element, &number, &stored, nullptr);
        StructureElementQueryLengthExpression(element, &expression);
        EXPECT_EQ(number, c.expected) << c.text;
        EXPECT_EQ(stored, nullptr) << c.text;
        EXPECT_EQ(expression, nullptr) << c.text;
    }
}

TEST_F(Elements, LengthUnitConversions)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "b");
    Recorder recorder;
    recorder.Watch(element);
    struct Case {
        int64_t number;
        LENGTH_UNIT from;
        LENGTH_UNIT to;
        int64_t expected;
        const char *events;
    };
    // Bytes to bits multiplies by 8: 3 gives 24. Bits to bytes rounds up so that no bit is lost:
    // 10 and 16 both give 2. The markers -1 and -2 are no amounts and are never scaled; for them
    // the unit changes and no event is expected.
    const Case cases[] = {
        {3, LENGTH_UNIT_BYTES, LENGTH_UNIT_BITS, 24, "E+16 E-16"},
        {10, LENGTH_UNIT_BITS, LENGTH_UNIT_BYTES, 2, "E+16 E-16"},
        {16, LENGTH_UNIT_BITS, LENGTH_UNIT_BYTES, 2, "E+16 E-16"},
        {-1, LENGTH_UNIT_BYTES, LENGTH_UNIT_BITS, -1, ""},
        {-2, LENGTH_UNIT_BITS, LENGTH_UNIT_BYTES, -2, ""},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(StructureElementSetLength(element, c.number, nullptr, c.from), RC_SUCCESS);
        // Setting the starting length may cause events of its own, so they are dropped before the
        // conversion that is to be observed.
        recorder.Clear();
        ASSERT_EQ(StructureElementSetLengthUnit(element, c.to), RC_SUCCESS);
        int64_t number = 0;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        StructureElementQueryLength(element, &number, nullptr, &unit);
        EXPECT_EQ(number, c.expected) << c.number;
        EXPECT_EQ(unit, c.to) << c.number;
        EXPECT_EQ(recorder.Joined(), c.events) << c.number;
    }
}

TEST_F(Elements, RepeatCountsFoldConstants)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "b");
    Text three("3"), variable("n+1");
    // A constant text is worked out at once: the number becomes 3 and no text is kept, just as for
    // lengths.
    ASSERT_EQ(StructureElementSetRepeatMin(element, 0, three), RC_SUCCESS);
    int64_t number = 0;
    HSTRING text = nullptr;
    Expression *expression = nullptr;
    StructureElementQueryRepeatMin(element, &number, &text, &expression);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(text, nullptr);
    // With a variable the text and its parsed form are kept, and the number reads 1, not the 3
    // from before. Callers have to look at the expression first and use the number only if there
    // is none.
    ASSERT_EQ(StructureElementSetRepeatMin(element, 0, variable), RC_SUCCESS);
    StructureElementQueryRepeatMin(element, &number, &text, &expression);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(Utf8(text), "n+1");
    EXPECT_NE(expression, nullptr);
    ASSERT_EQ(StructureElementSetRepeatMin(element, 1, nullptr), RC_SUCCESS);
    StructureElementQueryRepeatMin(element, &number, &text, &expression);
    EXPECT_EQ(text, nullptr) << "the number replaces the text";
    EXPECT_EQ(expression, nullptr);
}

TEST_F(Elements, FixedValuesAreCheckedByIndex)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "b");
    Value *value = nullptr;
    ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
    ValueSetNumberUnsigned(value, 7);
    ASSERT_EQ(StructureElementAddFixedValue(element, value), RC_SUCCESS);
    // The test gives up its own value right after adding it. The 7 read back further down shows
    // that the element doesn't depend on the caller keeping it.
    ValueDestroy(value);
    testsupport::ProcessTrace::Clear();
    // With one value stored, 0 is the only index allowed. A negative index and one past the end
    // give the same code and differ in the message, which is why the trace is checked too.
    EXPECT_EQ(StructureElementDeleteFixedValueAtIndex(element, -1), RC_INVALID_PARAMETER);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Can't remove fixed value with index '-1' - negative index"));
    EXPECT_EQ(StructureElementDeleteFixedValueAtIndex(element, 1), RC_INVALID_PARAMETER);
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Can't remove fixed value with index '1' - only '1' available"));
    Value *out = nullptr;
    // The query answers the same bad index with RC_OUT_OF_RANGE, where the deletion gives
    // RC_INVALID_PARAMETER, so callers can't treat the two codes alike.
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(element, 1, &out), RC_OUT_OF_RANGE);
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(element, 0, &out), RC_SUCCESS);
    uint64_t number = 0;
    ValueQueryNumberUnsigned(out, &number);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(StructureElementDeleteFixedValueAtIndex(element, 0), RC_SUCCESS);
    int32_t count = -1;
    StructureElementQueryFixedValueCount(element, &count);
    // The refused deletions took nothing away, and the valid one removed the single value.
    EXPECT_EQ(count, 0);
}

TEST_F(Elements, CopiesAreIndependentAndCompareEqual)
{
    HSTRUCTURE s = NewStructure("s");
    // The original is part of a structure on purpose, to see what the copy makes of that link.
    StructureElement *element = Append(s, ELEMENT_BINARY, "b");
    Text description("about"), text("count*2");
    ASSERT_EQ(StructureElementSetDescription(element, description), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetLength(element, 0, text, LENGTH_UNIT_BITS), RC_SUCCESS);
    RGBCOLOR red = {1, 0, 0};
    ASSERT_EQ(StructureElementSetFillColor(element, &red), RC_SUCCESS);
    StructureElement *copy = nullptr;
    ASSERT_EQ(StructureElementCopy(&copy, element), RC_SUCCESS);
    // Kept in the fixture's list, as no structure takes the copy over.
    elements.push_back(copy);
    EXPECT_EQ(StructureElementCompare(element, copy), 0);
    EXPECT_EQ(StructureElementCompare(copy, element), 0);
    Expression *expression = nullptr;
    StructureElementQueryLengthExpression(copy, &expression);
    EXPECT_NE(expression, nullptr) << "the copied length is parsed, so it maps like the original";
    // Starts as s, the structure of the original, so null must be the query's answer: a copy
    // belongs to no structure until it is inserted somewhere.
    HSTRUCTURE enclosing = s;
    StructureElementQueryEnclosingStructure(copy, &enclosing);
    EXPECT_EQ(enclosing, nullptr);
    EXPECT_EQ(StructureElementCompare(element, element), 0);
    // Same kind and same name, but without the description, length and colour set above, so
    // equality can't rest on kind and name alone.
    StructureElement *plain = NewElement(ELEMENT_BINARY, "b");
    EXPECT_NE(StructureElementCompare(element, plain), 0) << "the first has a description, the second none";
}

} // namespace
