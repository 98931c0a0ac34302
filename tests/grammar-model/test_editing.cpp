// The grammar editor's operations: unique names, enclosing, placing, new
// elements by kind, copies and comparison, and the candidate lists.
#include "grammartest.h"

#include "elementstructure.h"
#include "elementstructureref.h"

#include <chrono>
#include <set>
#include <vector>

using namespace grammartest;

namespace {

// Fixture for the tests below. Its helpers turn the state of a structure into one string, so a
// test can compare names, lengths and flags in a single check. They report a failed call through
// EXPECT, because ASSERT returns without a value and can't be used in a function that returns one.
class Editing : public GrammarFixture {
protected:
    // Asks for a free element name without adding an element, so asking twice with no insertion
    // between gives the same answer. The string handed out belongs to the caller: its text is
    // copied first and the handle destroyed after that.
    std::string Unique(HSTRUCTURE s, const char *base, bool brackets)
    {
        HSTRING name = nullptr;
        EXPECT_EQ(StructureCreateUniqueElementName(s, base, brackets, &name), RC_SUCCESS);
        std::string text = Utf8(name);
        StringDestroy(name);
        return text;
    }
    // Gives the elements in order as name:length, parted by spaces, with a "u" after the length of
    // an unused one, such as "x:6 n:4 x-1:6". The unit isn't shown, so it suits structures whose
    // lengths are all in bytes.
    std::string Lengths(HSTRUCTURE s)
    {
        int32_t count = 0;
        StructureQueryElementCount(s, &count);
        std::string text;
        for (int32_t i = 0; i < count; i++) {
            StructureElement *element = nullptr;
            StructureQueryElementByIndex(s, i, &element);
            int64_t number = 0;
            StructureElementQueryLength(element, &number, nullptr, nullptr);
            bool unused = false;
            StructureElementQueryUnused(element, &unused);
            text += (i ? " " : "") + Name(element) + ":" + std::to_string(number) + (unused ? "u" : "");
        }
        return text;
    }
    // Appends first and sets the length after, so the element is already part of the structure
    // when its length changes.
    StructureElement *Sized(HSTRUCTURE s, const char *name, int64_t bytes)
    {
        StructureElement *element = Append(s, ELEMENT_BINARY, name);
        EXPECT_EQ(StructureElementSetLength(element, bytes, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
        return element;
    }
};

TEST_F(Editing, UniqueNames)
{
    HSTRUCTURE s = NewStructure("s");
    // Nothing is in the structure yet, so the base is free and comes back without a number, and
    // without brackets since none were asked for.
    EXPECT_EQ(Unique(s, "number", false), "number");
    Append(s, ELEMENT_BINARY, "<number>");
    Append(s, ELEMENT_BINARY, "<number-1>");
    // The brackets belong to the name that is looked up, and the number goes inside them.
    // "<number>" and "<number-1>" are taken, so 2 is the first free number.
    EXPECT_EQ(Unique(s, "number", true), "<number-2>");
    EXPECT_EQ(Unique(s, "number", true), "<number-2>") << "asking again gives the same free name";
    Append(s, ELEMENT_BINARY, "<number-2>");
    EXPECT_EQ(Unique(s, "number", true), "<number-3>");
    // Index 1 holds "<number-1>". Its removal leaves a gap below "<number-2>", and the next search
    // has to fill that gap instead of going on to 4.
    ASSERT_EQ(StructureDeleteElementAtIndex(s, 1), RC_SUCCESS);
    EXPECT_EQ(Unique(s, "number", true), "<number-1>") << "a freed number is found again";
    HSTRING name = nullptr;
    // The grammar's own variant has no parameter for brackets and puts them on anyway. The
    // structure "s" made above doesn't clash with "<s>".
    EXPECT_EQ(GrammarCreateUniqueStructureName(grammar, "s", &name), RC_SUCCESS);
    EXPECT_EQ(Utf8(name), "<s>");
    StringDestroy(name);
}

TEST_F(Editing, LongBaseNamesAreShortenedAtACharacterBoundary)
{
    HSTRUCTURE s = NewStructure("s");
    std::string base;
    // 400 bytes are well over the limit of 255 checked below. The two brackets leave 253 bytes, an
    // odd number, so a cut at exactly that place would split one of the two-byte characters.
    for (int i = 0; i < 200; i++)
        base += "\xC3\xA9"; // é, two bytes each: 400 bytes
    std::set<std::string> names;
    // Each round asks for a name, uses it for an element and appends that element, so the next
    // round finds it taken. The number has to fit within the limit too, which means the base must
    // give way to it and not the other way round.
    for (int i = 0; i < 30; i++) {
        HSTRING name = nullptr;
        ASSERT_EQ(StructureCreateUniqueElementName(s, base.c_str(), true, &name), RC_SUCCESS);
        std::string text = Utf8(name);
        EXPECT_LE(text.size(), 255u);
        EXPECT_EQ(text.front(), '<');
        EXPECT_EQ(text.back(), '>');
        StructureElement *element = nullptr;
        ASSERT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, name, true), RC_SUCCESS);
        ASSERT_EQ(StructureAppendElement(s, element, nullptr), RC_SUCCESS);
        // Gives up the test's own reference. The structure holds another one, so the element stays
        // in the list and its name stays taken.
        StructureElementDestroy(element);
        StringDestroy(name);
        // The insertion reports false for a text already in the set, so a cut that lost the number
        // would show up here as a repeated name.
        EXPECT_TRUE(names.insert(text).second) << "every candidate differs: " << text;
    }
    // Appending the long name itself again and again gives distinct names too.
    Text longName(base.c_str());
    // Here no free name is asked for beforehand. The same overlong name goes in five times and the
    // append itself has to resolve the clash.
    for (int i = 0; i < 5; i++) {
        StructureElement *element = nullptr;
        ASSERT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, longName, true), RC_SUCCESS);
        ASSERT_EQ(StructureAppendElement(s, element, nullptr), RC_SUCCESS);
        StructureElementDestroy(element);
    }
    int32_t count = 0;
    StructureQueryElementCount(s, &count);
    // 30 elements from the first loop and 5 from the second: none was refused or dropped because
    // of its name.
    EXPECT_EQ(count, 35);
}

// Each name of a run of equal ones starts its search at the last number given:
// 20,000 take about half a second; trying every number from 1 again would
// take minutes, so the loop gives up (and fails) after a time far above that.
TEST_F(Editing, ManyEqualNames)
{
    HSTRUCTURE s = NewStructure("s");
    Text name("x");
    const int total = 20000;
    // A steady clock isn't moved by changes to the system time, so the limit measures real running
    // time.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < total; i++) {
        StructureElement *element = nullptr;
        ASSERT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, name, false), RC_SUCCESS);
        ASSERT_EQ(StructureAppendElement(s, element, nullptr), RC_SUCCESS);
        StructureElementDestroy(element);
        // The time is looked at after 1000, 2000 and so on up to 20,000 elements. A slow search
        // thus ends the test early, and the checks themselves cost next to nothing.
        if (i % 1000 == 999) {
            ASSERT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 15.0)
                << "only " << i + 1 << " equal names appended: each search for a free number starts again";
        }
    }
    StructureElement *last = nullptr;
    StructureQueryElementByIndex(s, total - 1, &last);
    // The first element keeps "x" and the one at index i gets "x-i", so the last, at index 19999,
    // is "x-19999". A skipped or repeated number anywhere in the run would shift this name.
    EXPECT_EQ(Name(last), "x-" + std::to_string(total - 1));
}

// Both cases work on the same structure, one after the other, so the second starts from what the
// first leaves: its indexes and its expected names hold only in this order.
TEST_F(Editing, EnclosingARun)
{
    HSTRUCTURE s = NewStructure("s");
    for (const char *name : {"e0", "e1", "e2", "e3", "e4"})
        Append(s, ELEMENT_BINARY, name);
    struct Case {
        int32_t first; // the run is the elements at first and first + 1
        int32_t from;  // the index the walk to the anchor starts at
        int32_t placedAt;
        const char *name;
        const char *after;
    };
    // The first case takes e2 and e3 out and puts the new structure at index 2. The second takes
    // e0 and e1, and since "<Enclosing Structure>" is in use by then, its structure gets the
    // number 1. In both, the walk starts at the last element of the run: 2 + 1 = 3 and 0 + 1 = 1.
    const Case cases[] = {
        {2, 3, 2, "<Enclosing Structure>", "e0,e1,<Enclosing Structure>,e4"},
        {0, 1, 0, "<Enclosing Structure-1>", "<Enclosing Structure-1>,<Enclosing Structure>,e4"},
    };
    for (const Case &c : cases) {
        StructureElement *first = nullptr, *second = nullptr;
        StructureQueryElementByIndex(s, c.first, &first);
        StructureQueryElementByIndex(s, c.first + 1, &second);
        // The names are noted before the call, as the two elements leave s and the indexes then
        // lead to other elements.
        std::string runNames = Name(first) + "," + Name(second);
        // The array holds element pointers, not elements, so the item size is that of a pointer
        // and each append is given the address of a pointer variable.
        GROW_ARRAY run = GROW_ARRAY_INITIALIZER(sizeof(StructureElement *));
        GrowArrayAppend(&run, &first, 1);
        GrowArrayAppend(&run, &second, 1);
        ASSERT_EQ(StructureEncloseElements(s, c.from, &run), RC_SUCCESS);
        GrowArrayEmpty(&run);
        EXPECT_EQ(ElementNames(s), c.after);
        StructureElement *placed = nullptr;
        StructureQueryElementByIndex(s, c.placedAt, &placed);
        EXPECT_EQ(Name(placed), c.name);
        HSTRUCTURE enclosing = nullptr, outer = nullptr;
        StructureElementStructureQueryStructure(placed, &enclosing);
        // The run has to arrive complete and in its old order inside the new structure.
        EXPECT_EQ(ElementNames(enclosing), runNames);
        // The link upwards is checked as well: the new structure must know s as the one around it,
        // not just be listed there.
        StructureQueryEnclosingStructure(enclosing, &outer);
        EXPECT_EQ(outer, s);
    }
}

TEST_F(Editing, PlacingCases)
{
    struct Case {
        const char *what;
        bool withExisting;
        int64_t existingLength;
        int64_t newLength;
        int64_t offset;
        const char *expected;
    };
    // The bytes of the existing element are shared out. With 16 bytes and a new one of 4 at offset
    // 6, 6 stay in front and 16 - 6 - 4 = 6 follow. At offset 0 just the 12 behind it remain, and
    // with 16 new bytes nothing does, so x goes away. 10 bytes at offset 6 end exactly at 16, so
    // no rest is made.
    const Case cases[] = {
        {"inside: the rest follows as a derived element", true, 16, 4, 6, "x:6 n:4 x-1:6"},
        {"at the start: the existing one shrinks", true, 16, 4, 0, "n:4 x:12"},
        {"at the start and as long: replaced", true, 16, 16, 0, "n:16"},
        {"at the end", true, 16, 10, 6, "x:6 n:10"},
        {"without an element: filler first", false, 0, 4, 10, "<Binary Fill Bytes>:10u n:4"},
        {"without an element at 0", false, 0, 4, 0, "n:4"},
    };
    for (const Case &c : cases) {
        // A fresh structure for each case, so lengths and numbered names of one case can't reach
        // into the next.
        HSTRUCTURE s = NewStructure(c.what);
        StructureElement *existing = c.withExisting ? Sized(s, "x", c.existingLength) : nullptr;
        StructureElement *element = NewElement(ELEMENT_BINARY, "n");
        ASSERT_EQ(StructureElementSetLength(element, c.newLength, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
        // Watching starts after the structure and both elements are prepared, so the recorded
        // events come from the placing alone.
        Recorder recorder;
        recorder.Watch(grammar);
        ASSERT_EQ(StructurePlaceElement(s, existing, element, c.offset), RC_SUCCESS) << c.what;
        EXPECT_EQ(Lengths(s), c.expected) << c.what;
        EXPECT_EQ(recorder.events.back(), "G-15/0@v") << "the grammar is told of the placed element";
        recorder.Unwatch(grammar);
        // True for the first case alone, the one that splits x in two. Index 2 is then the rest
        // behind the new element, and it must name the existing element as its parent, which makes
        // it a derived one.
        if (std::string(c.expected).find("x-1") != std::string::npos) {
            StructureElement *rest = nullptr, *restParent = nullptr;
            StructureQueryElementByIndex(s, 2, &rest);
            StructureElementQueryParent(rest, &restParent);
            EXPECT_EQ(restParent, existing);
        }
    }
    // The stranger was never put into s, so there is no place in s to measure the offset from and
    // the call is refused.
    HSTRUCTURE s = NewStructure("other");
    StructureElement *stranger = NewElement(ELEMENT_BINARY, "stranger");
    StructureElement *element = NewElement(ELEMENT_BINARY, "n");
    EXPECT_EQ(StructurePlaceElement(s, stranger, element, 0), RC_INVALID_CONTEXT);
    bool enabled = false;
    GrammarQueryChangeCallbackEnabled(grammar, &enabled);
    EXPECT_TRUE(enabled) << "callbacks are enabled again on the failing path";
}

// A structure reference has no length of its own: it takes its structure's
// fixed length, so the rest of the element it goes into keeps the bytes after
// it.  Without a fixed length there is nothing to take.
TEST_F(Editing, PlacingAStructureReference)
{
    struct Case {
        const char *what;
        int64_t structureLength; // 0: none; -1: an expression
        const char *expected;
    };
    // x has 52 bytes and the reference goes in at 20. With a fixed length of 2 the rest is 52 - 20
    // - 2 = 30. In the other two cases nothing is taken and it is 52 - 20 = 32. The reference
    // itself is listed with 0 each time, since the length is its structure's.
    const Case cases[] = {
        {"a fixed length", 2, "x:20 r:0 x-1:30"},
        {"no length", 0, "x:20 r:0 x-1:32"},
        {"a length expression", -1, "x:20 r:0 x-1:32"},
    };
    for (const Case &c : cases) {
        HSTRUCTURE s = NewStructure(c.what);
        HSTRUCTURE target = NewStructure((std::string(c.what) + " target").c_str());
        if (c.structureLength > 0) {
            ASSERT_EQ(StructureSetLength(target, c.structureLength, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
        }
        if (c.structureLength < 0) {
            Text expression("count * 2");
            // The number passed beside a text doesn't count; the length is the expression, whose
            // value isn't known while editing.
            ASSERT_EQ(StructureSetLength(target, 0, expression, LENGTH_UNIT_BYTES), RC_SUCCESS);
        }
        // Starts at -1, which is no expected result, so a query that succeeds without writing its
        // answer would be noticed. A missing length and an expression both come back as 0.
        int64_t fixed = -1;
        ASSERT_EQ(StructureQueryFixedLength(target, &fixed), RC_SUCCESS);
        EXPECT_EQ(fixed, c.structureLength > 0 ? c.structureLength : 0) << c.what;
        StructureElement *existing = Sized(s, "x", 52);
        StructureElement *reference = NewElement(ELEMENT_STRUCTURE_REF, "r");
        ASSERT_EQ(StructureElementStructureRefSetStructure(reference, target), RC_SUCCESS);
        ASSERT_EQ(StructurePlaceElement(s, existing, reference, 20), RC_SUCCESS) << c.what;
        EXPECT_EQ(Lengths(s), c.expected) << c.what;
    }
}

TEST_F(Editing, NewElementsByKind)
{
    HSTRUCTURE s = NewStructure("s");
    // Without a name the kind supplies one, so two binary elements become "<binary>" and
    // "<binary-1>". A given name gets brackets as well. The last argument is the index of the new
    // element: the field goes in at 0 and moves both binaries up by one, which is why the
    // structure can go to index 3.
    ASSERT_EQ(StructureInsertNewElement(s, ELEMENT_BINARY, nullptr, nullptr, nullptr, 0), RC_SUCCESS);
    ASSERT_EQ(StructureInsertNewElement(s, ELEMENT_BINARY, nullptr, nullptr, nullptr, 1), RC_SUCCESS);
    Text given("field");
    ASSERT_EQ(StructureInsertNewElement(s, ELEMENT_NUMBER, nullptr, nullptr, given, 0), RC_SUCCESS);
    ASSERT_EQ(StructureInsertNewElement(s, ELEMENT_STRUCTURE, nullptr, nullptr, nullptr, 3), RC_SUCCESS);
    HSTRUCTURE named = NewStructure("target");
    // A structure passed along lends its name to the new element, here "<target>" instead of the
    // "<structure>" of the call before.
    ASSERT_EQ(StructureInsertNewElement(s, ELEMENT_STRUCTURE, named, nullptr, nullptr, 4), RC_SUCCESS);
    EXPECT_EQ(ElementNames(s), "<field>,<binary>,<binary-1>,<structure>,<target>");
    StructureElement *structureElement = nullptr;
    StructureQueryElementByIndex(s, 3, &structureElement);
    // With no structure passed, the call has to create one, and the element takes its displayed
    // name from it.
    HSTRUCTURE created = nullptr;
    StructureElementStructureQueryStructure(structureElement, &created);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(Name(created), "<structure>");
    // In a structure of variable order a new element may be absent.
    ASSERT_EQ(StructureSetOrder(s, ORDER_VARIABLE), RC_SUCCESS);
    ASSERT_EQ(StructureInsertNewElement(s, ELEMENT_BINARY, nullptr, nullptr, nullptr, 0), RC_SUCCESS);
    StructureElement *optional = nullptr;
    StructureQueryElementByIndex(s, 0, &optional);
    int64_t repeatMin = -1;
    StructureElementQueryRepeatMin(optional, &repeatMin, nullptr, nullptr);
    // 0 allows for no occurrence at all. The variable starts at -1 so that the 0 must have come
    // from the query.
    EXPECT_EQ(repeatMin, 0);
}

// The structure gets a description, a repeat count and a length that are expressions, a variable
// order and a nested structure, so a property lost by the copy can show up in the comparison.
TEST_F(Editing, CopyThenCompareGivesZero)
{
    HSTRUCTURE s = AddTopLevel("s");
    Text description("about"), expression("count*2"), repeat("n");
    ASSERT_EQ(StructureSetDescription(s, description), RC_SUCCESS);
    ASSERT_EQ(StructureSetRepeatMax(s, 0, repeat), RC_SUCCESS);
    ASSERT_EQ(StructureSetOrder(s, ORDER_VARIABLE), RC_SUCCESS);
    StructureElement *counted = Append(s, ELEMENT_BINARY, "counted");
    ASSERT_EQ(StructureElementSetLength(counted, 0, expression, LENGTH_UNIT_BYTES), RC_SUCCESS);
    Append(s, ELEMENT_NUMBER, "number");
    HSTRUCTURE inner = NewStructure("inner");
    Append(inner, ELEMENT_BINARY, "deep");
    StructureElement *innerElement = nullptr;
    // A structure is put into another through the element that stands for it, so that element is
    // fetched and appended, not the structure itself.
    ASSERT_EQ(StructureQueryStructureElement(inner, &innerElement), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(s, innerElement, nullptr), RC_SUCCESS);
    HSTRUCTURE copy = nullptr;
    ASSERT_EQ(StructureCopy(&copy, s), RC_SUCCESS);
    // Handed to the fixture's list right after the copy, before a later failing ASSERT can leave
    // the test.
    structures.push_back(copy);
    // Compared both ways round, as a comparison could miss something that just its second argument
    // has.
    EXPECT_EQ(StructureCompare(s, copy), 0);
    EXPECT_EQ(StructureCompare(copy, s), 0);
    EXPECT_EQ(ElementNames(copy), "counted,number,inner");
    StructureElement *copiedInner = nullptr;
    StructureQueryElementByIndex(copy, 2, &copiedInner);
    HSTRUCTURE copiedStructure = nullptr;
    StructureElementStructureQueryStructure(copiedInner, &copiedStructure);
    EXPECT_NE(copiedStructure, inner) << "a copy embeds a copy of the structure";
    EXPECT_EQ(ElementNames(copiedStructure), "deep");
    StructureElement *copiedCounted = nullptr;
    StructureQueryElementByIndex(copy, 0, &copiedCounted);
    Expression *parsed = nullptr;
    StructureElementQueryLengthExpression(copiedCounted, &parsed);
    // The text of an expression alone isn't enough: the copy must have its parsed form too.
    EXPECT_NE(parsed, nullptr);
    // Changing the copy replaces its repeat expression by the number 3. The original keeps "n", so
    // the two no longer compare equal.
    ASSERT_EQ(StructureSetRepeatMax(copy, 3, nullptr), RC_SUCCESS);
    EXPECT_NE(StructureCompare(s, copy), 0);
}

TEST_F(Editing, RepeatMaxAloneMakesADifference)
{
    // Both have the same name, so the name can't be what makes them differ. The final comparison,
    // after both maximums are 2, shows that nothing else did either.
    HSTRUCTURE a = NewStructure("a"), b = NewStructure("a");
    ASSERT_EQ(StructureSetRepeatMax(a, 2, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureSetRepeatMax(b, 3, nullptr), RC_SUCCESS);
    EXPECT_NE(StructureCompare(a, b), 0);
    ASSERT_EQ(StructureSetRepeatMax(b, 2, nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureCompare(a, b), 0);
}

TEST_F(Editing, AncestorsAndCandidatesGoByName)
{
    HSTRUCTURE base = AddTopLevel("base");
    HSTRUCTURE twin = NewStructure("base"); // same name, not in the grammar
    HSTRUCTURE middle = AddTopLevel("middle");
    HSTRUCTURE leaf = AddTopLevel("leaf");
    // The chain runs from leaf over middle to twin, so the structure named "base" in the grammar
    // is not itself linked to either of them. It counts as their ancestor through its name alone.
    ASSERT_EQ(StructureSetParent(middle, twin, false), RC_SUCCESS);
    ASSERT_EQ(StructureSetParent(leaf, middle, false), RC_SUCCESS);
    bool ancestor = false;
    EXPECT_EQ(StructureQueryIsAncestor(base, leaf, &ancestor), RC_SUCCESS);
    EXPECT_TRUE(ancestor) << "compared by name";
    EXPECT_EQ(StructureQueryIsAncestor(leaf, base, &ancestor), RC_SUCCESS);
    EXPECT_FALSE(ancestor);
    int32_t count = 0;
    EXPECT_EQ(StructureQueryParentCandidateCount(base, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0) << "base is an ancestor of both others";
    // A structure can't be its own parent, and leaf is no ancestor of the other two, so both
    // remain. They come in the grammar's order, base at 0 and middle at 1, and index 2 is one past
    // the end.
    EXPECT_EQ(StructureQueryParentCandidateCount(leaf, &count), RC_SUCCESS);
    EXPECT_EQ(count, 2);
    HSTRUCTURE candidate = nullptr;
    EXPECT_EQ(StructureQueryParentCandidateByIndex(leaf, 1, &candidate), RC_SUCCESS);
    EXPECT_EQ(candidate, middle);
    EXPECT_EQ(StructureQueryParentCandidateByIndex(leaf, 2, &candidate), RC_OUT_OF_RANGE);
    ASSERT_EQ(StructureSetBuildingBlock(leaf, base), RC_SUCCESS);
    bool block = false;
    EXPECT_EQ(StructureQueryIsBuildingBlock(base, leaf, &block), RC_SUCCESS);
    EXPECT_TRUE(block);
    // leaf already has base as its building block, so offering it to base would close a circle.
    // With base itself left out too, one of the three remains.
    EXPECT_EQ(StructureQueryBuildingBlockCandidateCount(base, &count), RC_SUCCESS);
    EXPECT_EQ(count, 1) << "middle only";

    // The lists asked for at once are what the by-index queries give, in order.
    using Count = RC (*)(HSTRUCTURE, int32_t *);
    using ByIndex = RC (*)(HSTRUCTURE, int32_t, HSTRUCTURE *);
    using List = RC (*)(HSTRUCTURE, GROW_ARRAY *);
    // One row for the parents and one for the building blocks, each with the three functions that
    // must agree, so the loop below can treat both alike.
    const struct {
        Count count;
        ByIndex byIndex;
        List list;
    } kinds[] = {{StructureQueryParentCandidateCount, StructureQueryParentCandidateByIndex,
                  StructureQueryParentCandidates},
                 {StructureQueryBuildingBlockCandidateCount, StructureQueryBuildingBlockCandidateByIndex,
                  StructureQueryBuildingBlockCandidates}};
    for (const auto &kind : kinds) {
        // The three structures differ in what they may take, from base with no parent candidate to
        // leaf with two, so an empty list is compared as well.
        for (HSTRUCTURE structure : {base, middle, leaf}) {
            std::vector<HSTRUCTURE> expected;
            ASSERT_EQ(kind.count(structure, &count), RC_SUCCESS);
            for (int32_t i = 0; i < count; i++) {
                ASSERT_EQ(kind.byIndex(structure, i, &candidate), RC_SUCCESS);
                expected.push_back(candidate);
            }
            GROW_ARRAY list;
            GrowArrayInit(&list, sizeof(HSTRUCTURE), nullptr);
            ASSERT_EQ(kind.list(structure, &list), RC_SUCCESS);
            std::vector<HSTRUCTURE> listed;
            for (uint32_t i = 0; i < list.count; i++)
                listed.push_back(GROW_ARRAY_ITEM(&list, HSTRUCTURE, i));
            GrowArrayEmpty(&list);
            // Compares number, order and the handles themselves, so an entry with the right name
            // but of another structure, such as the twin, would fail.
            EXPECT_EQ(listed, expected);
        }
    }
    EXPECT_EQ(StructureQueryParentCandidates(base, nullptr), RC_INVALID_PARAMETER);
}

} // namespace
