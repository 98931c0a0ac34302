// Offset and structure-reference elements: defaults, clamped lengths, the
// additional value, inheritance, the referenced structure given by name, the
// candidate lists, conversions and comparisons, and reading offset fields.
#include "kindtest.h"

#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstructure.h"
#include "elementstructureref.h"

using kindtest::MappingFixture;
using kindtest::Text;

namespace {

// The client callback has no context argument, so what it reports is gathered at file scope. Tests
// empty the list right before the change they measure, or notices from earlier steps would end up
// in the comparison.
std::vector<std::pair<bool, int32_t>> g_notices;
// Stores the calls in the order they arrive, so comparing with {{true, 3}, {false, 3}} checks the
// code, the number of calls and that the notice before the change comes first.
RC RecordNotice(StructureElement *, bool before, int32_t code)
{
    g_notices.emplace_back(before, code);
    return RC_SUCCESS;
}

// The pointer handed back is borrowed: the creator's hold is given up once the grammar has the
// node, so callers must neither destroy it nor use it after the fixture's grammar is gone.
HSTRUCTURE AddTopLevel(MappingFixture &f, const char *name)
{
    HSTRUCTURE structure = nullptr;
    EXPECT_EQ(StructureCreate(&structure, f.grammar), RC_SUCCESS);
    Text text(name);
    EXPECT_EQ(StructureSetName(structure, text), RC_SUCCESS);
    EXPECT_EQ(GrammarAddNode(f.grammar, structure), RC_SUCCESS);
    StructureDestroy(structure); // the grammar holds it
    return structure;
}

// The caller owns the element and has to destroy it, also after appending it to a structure, which
// keeps a hold of its own. With defaults false the attributes start out not set locally, which the
// inheritance checks need.
StructureElement *NewElement(STRUCTURE_ELEMENT_TYPE kind, const char *name, bool defaults = true)
{
    StructureElement *element = nullptr;
    Text text(name);
    EXPECT_EQ(StructureElementCreate(&element, kind, text, defaults), RC_SUCCESS);
    return element;
}

// Writes the length record directly, past the setters and their clamping, so that a conversion can
// start from numbers such as 0 or 100. The setLocally mark makes the number count as the element's
// own and not as an inherited one.
void SetRawLength(StructureElement *element, int64_t number, LENGTH_UNIT unit = LENGTH_UNIT_BYTES)
{
    LENGTH_DATA *own = StructureElementGetLengthData(element);
    own->number = number;
    own->unit = unit;
    own->setLocally = true;
}

} // namespace

TEST(OffsetAttributes, DefaultsAndClampedLengths)
{
    StructureElement *o = NewElement(ELEMENT_OFFSET, "o");
    int64_t number = 0;
    // Starts as bits so that finding bytes below proves that the query filled it in.
    LENGTH_UNIT unit = LENGTH_UNIT_BITS;
    StructureElementQueryLength(o, &number, nullptr, &unit);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(unit, LENGTH_UNIT_BYTES);
    NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(0);
    StructureElementOffsetQueryDisplay(o, &display);
    EXPECT_EQ(display, NUMBER_DISPLAY_HEX);
    bool follow = false, derived = true;
    StructureElementOffsetQueryFollowNullReference(o, &follow);
    EXPECT_TRUE(follow);

    // A constant given as text is clamped as one given as a number ("0"
    // would otherwise be "remaining", which a written file cannot give back).
    struct Case {
        int64_t number;
        const char *text;
        LENGTH_UNIT unit;
        // The limits 1 and 8 apply to the number itself, whatever the unit: 12 bytes and 16 bits
        // both become 8, 0 becomes 1, and 3 stays 3.
        int64_t expected;
    } cases[] = {{0, nullptr, LENGTH_UNIT_BYTES, 1}, {12, nullptr, LENGTH_UNIT_BYTES, 8},
                 {16, nullptr, LENGTH_UNIT_BITS, 8}, {3, nullptr, LENGTH_UNIT_BYTES, 3},
                 {0, "0", LENGTH_UNIT_BYTES, 1},     {0, "100", LENGTH_UNIT_BYTES, 8},
                 {0, "4", LENGTH_UNIT_BYTES, 4}};
    for (const Case &c : cases) {
        // The temporary Text is destroyed at the end of the full expression, thus after the setter
        // has returned. Taking its pointer in a statement before the call would leave that pointer
        // dangling.
        ASSERT_EQ(StructureElementOffsetSetLength(o, c.number, c.text ? Text(c.text).get() : nullptr, c.unit),
                  RC_SUCCESS);
        HSTRING text = nullptr;
        // A text that can be worked out at once is stored as its number and then dropped: "100"
        // reads back as 8 with a null text, just like a length given as a number.
        StructureElementQueryLength(o, &number, &text, &unit);
        EXPECT_EQ(number, c.expected) << c.number << " " << (c.text ? c.text : "");
        EXPECT_EQ(text, nullptr) << c.number << " " << (c.text ? c.text : "");
        EXPECT_EQ(unit, c.unit);
    }

    // Without defaults hex and "follow" are stored but not set locally.
    StructureElement *plain = NewElement(ELEMENT_OFFSET, "plain", false);
    // With no local value and no parent the two queries behave differently: the display comes back
    // as 0, while follow comes back as true.
    StructureElementOffsetQueryDisplay(plain, &display);
    EXPECT_EQ(display, 0);
    StructureElementOffsetQueryFollowNullReference(plain, &follow);
    EXPECT_TRUE(follow);
    StructureElementSetClient(plain, nullptr, nullptr, RecordNotice);
    g_notices.clear();
    // Giving a display to an element that has none of its own counts as a change, so the client is
    // called twice, with true before and false after it, both times with code 3.
    ASSERT_EQ(StructureElementOffsetSetDisplay(plain, NUMBER_DISPLAY_HEX), RC_SUCCESS);
    std::vector<std::pair<bool, int32_t>> three = {{true, 3}, {false, 3}};
    EXPECT_EQ(g_notices, three);

    // Follow comes from the parent while not set locally.
    ASSERT_EQ(StructureElementSetParent(plain, o), RC_SUCCESS);
    // The parent has to change to false here, because plain reported true without a parent as
    // well. The false read next can come from o alone.
    ASSERT_EQ(StructureElementOffsetSetFollowNullReference(o, false), RC_SUCCESS);
    StructureElementOffsetQueryFollowNullReference(plain, &follow);
    EXPECT_FALSE(follow);
    // Reading an inherited value must not turn it into a local one, so the attribute still counts
    // as derived.
    StructureElementOffsetQueryFollowNullReferenceDerived(plain, &derived);
    EXPECT_TRUE(derived);

    // A byte order that is stored but not set locally is not "set again".
    OFFSET_ELEMENT_DATA *data = ElementKindData<OFFSET_ELEMENT_DATA>(StructureElementQueryKindArea(plain));
    // The direct write leaves the local mark alone. The setter below then finds the value it is
    // given already stored and returns success without marking it, so the byte order stays
    // derived.
    data->endianness = ENDIAN_LITTLE;
    ASSERT_EQ(StructureElementOffsetSetEndianess(plain, ENDIAN_LITTLE), RC_SUCCESS);
    StructureElementOffsetQueryEndianessDerived(plain, &derived);
    EXPECT_TRUE(derived);

    StructureElementDestroy(plain);
    StructureElementDestroy(o);
}

// An additional value is held as a number when it can be computed right away, otherwise as text
// with a parsed expression. The first part moves one element through both forms and back, the
// second checks inheritance.
TEST(OffsetAttributes, AdditionalValue)
{
    MappingFixture f;
    StructureElement *parent = f.add(ELEMENT_OFFSET, "parent");
    StructureElement *o = NewElement(ELEMENT_OFFSET, "o");
    int64_t number = -1;
    HSTRING text = nullptr;
    // There are no names in "4*2", so it is evaluated while being set: 8 is stored and the text
    // query gives null.
    Text constant("4*2");
    ASSERT_EQ(StructureElementOffsetSetAdditional(o, 0, constant, LENGTH_UNIT_BYTES), RC_SUCCESS);
    StructureElementOffsetQueryAdditional(o, &number, &text, nullptr);
    EXPECT_EQ(number, 8);
    EXPECT_EQ(text, nullptr);
    // The name "size" has no value at this point, so the text is kept together with the expression
    // parsed from it.
    Text variable("size + 1");
    ASSERT_EQ(StructureElementOffsetSetAdditional(o, 0, variable, LENGTH_UNIT_BYTES), RC_SUCCESS);
    LENGTH_DATA *additional = nullptr;
    // This gives a pointer to the element's live record and not a snapshot: the checks after the
    // next setter read the new values through it without asking again.
    ASSERT_EQ(StructureElementOffsetQueryAdditionalData(o, &additional, true), RC_SUCCESS);
    EXPECT_EQ(kindtest::Utf8(additional->text), "size + 1");
    EXPECT_NE(additional->expression, nullptr);
    // A plain number must clear the text and the expression of the earlier setting, or both would
    // be left standing beside the 3.
    ASSERT_EQ(StructureElementOffsetSetAdditional(o, 3, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    EXPECT_EQ(additional->number, 3);
    EXPECT_EQ(additional->text, nullptr);
    EXPECT_EQ(additional->expression, nullptr);
    // Two operators in a row do not parse, and the setter has to return an error code here instead
    // of taking the text for a variable expression.
    Text broken("1 +* 2");
    EXPECT_NE(StructureElementOffsetSetAdditional(o, 0, broken, LENGTH_UNIT_BYTES), RC_SUCCESS);

    // Turning inheritance off makes the parent's value the own one (5); on
    // again with the same value announces nothing.
    StructureElement *child = NewElement(ELEMENT_OFFSET, "child", false);
    ASSERT_EQ(StructureElementSetParent(child, parent), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetAdditional(parent, 16, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    StructureElementSetClient(child, nullptr, nullptr, RecordNotice);
    g_notices.clear();
    ASSERT_EQ(StructureElementOffsetSetAdditionalDerived(child, false), RC_SUCCESS);
    std::vector<std::pair<bool, int32_t>> five = {{true, 5}, {false, 5}};
    EXPECT_EQ(g_notices, five);
    // The 16 now comes from the child's own record: leaving inheritance copies the value in
    // effect, so the child does not fall back to some default.
    StructureElementOffsetQueryAdditional(child, &number, nullptr, nullptr);
    EXPECT_EQ(number, 16);
    g_notices.clear();
    ASSERT_EQ(StructureElementOffsetSetAdditionalDerived(child, true), RC_SUCCESS);
    EXPECT_TRUE(g_notices.empty());

    StructureElementDestroy(child);
    StructureElementDestroy(o);
}

TEST(OffsetReferences, NamesResolveOrStayForwardReferences)
{
    MappingFixture f;
    HSTRUCTURE target = AddTopLevel(f, "Target");
    StructureElement *o = f.add(ELEMENT_OFFSET, "o");

    Text missing("Later");
    // The trace may hold messages of earlier steps; clearing it ties the one looked for to the
    // next call.
    testsupport::ProcessTrace::Clear();
    ASSERT_EQ(StructureElementOffsetSetReferencedStructureName(o, missing), RC_SUCCESS);
    EXPECT_TRUE(
        testsupport::ProcessTrace::Has("Structure with name 'Later' not found in grammar - maybe forward reference"));
    HSTRUCTURE referenced = nullptr;
    HSTRING name = nullptr;
    // Inside a grammar an unresolved name is not kept: both queries give null although the setter
    // returned success, so its return code does not tell a caller whether the structure was found.
    StructureElementOffsetQueryReferencedStructure(o, &referenced);
    StructureElementOffsetQueryReferencedStructureName(o, &name);
    EXPECT_EQ(referenced, nullptr);
    EXPECT_EQ(name, nullptr);

    Text found("Target");
    ASSERT_EQ(StructureElementOffsetSetReferencedStructureName(o, found), RC_SUCCESS);
    StructureElementOffsetQueryReferencedStructure(o, &referenced);
    EXPECT_EQ(referenced, target);
    StructureElementOffsetQueryReferencedStructureName(o, &name);
    EXPECT_EQ(kindtest::Utf8(name), "Target");

    // Refusing none changes nothing: the held structure stays.
    EXPECT_EQ(StructureElementOffsetSetReferencedStructure(o, nullptr), RC_INVALID_PARAMETER);
    StructureElementOffsetQueryReferencedStructure(o, &referenced);
    EXPECT_EQ(referenced, target);

    // An element outside any structure keeps the name until it is resolved.
    StructureElement *loose = NewElement(ELEMENT_STRUCTURE_REF, "");
    // The element is in no structure yet and so has no grammar to search. The setter stores the
    // bare name, and the structure query gives null.
    ASSERT_EQ(StructureElementStructureRefSetStructureName(loose, found), RC_SUCCESS);
    StructureElementStructureRefQueryStructureName(loose, &name);
    EXPECT_EQ(kindtest::Utf8(name), "Target");
    StructureElementStructureRefQueryStructure(loose, &referenced);
    EXPECT_EQ(referenced, nullptr);
    ASSERT_EQ(StructureAppendElement(f.structure, loose, nullptr), RC_SUCCESS);
    bool resolved = false;
    // Appending has put the element into a grammar that holds Target, so the kept name can be
    // looked up now. The function is named for offsets but serves a structure reference too.
    ASSERT_EQ(StructureElementOffsetResolveReferencedStructure(loose, nullptr, &resolved), RC_SUCCESS);
    EXPECT_TRUE(resolved);
    StructureElementStructureRefQueryStructure(loose, &referenced);
    EXPECT_EQ(referenced, target);
    // Without a name of its own it is called as the structure it references.
    StructureElement *unnamed = nullptr;
    ASSERT_EQ(StructureElementCreate(&unnamed, ELEMENT_STRUCTURE_REF, nullptr, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementStructureRefSetStructure(unnamed, target), RC_SUCCESS);
    ASSERT_EQ(StructureElementQueryName(unnamed, &name), RC_SUCCESS);
    EXPECT_EQ(kindtest::Utf8(name), "Target");
    StructureElementDestroy(unnamed);
    StructureElementDestroy(loose);
}

TEST(OffsetReferences, LinksAndTheCandidateLists)
{
    MappingFixture f;
    // S (top level) holds a, b, and the structure element of Inner; Inner
    // holds x, y and the offset.
    StructureElement *a = f.add(ELEMENT_NUMBER, "a");
    StructureElement *b = f.add(ELEMENT_NUMBER, "b");
    // Being signed does not keep b off the relative-to list, where it stands next to a.
    ASSERT_EQ(StructureElementNumberSetSigned(b, SIGNED_TYPE_SIGNED), RC_SUCCESS);
    HSTRUCTURE inner = nullptr;
    ASSERT_EQ(StructureCreate(&inner, f.grammar), RC_SUCCESS);
    Text innerName("Inner");
    ASSERT_EQ(StructureSetName(inner, innerName), RC_SUCCESS);
    StructureElement *holder = nullptr;
    // The structure element is what ties Inner into the outer structure. It is the link by which
    // the walk from the offset gets from x on to b, a and the root.
    ASSERT_EQ(StructureElementStructureCreate(&holder, inner), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(f.structure, holder, nullptr), RC_SUCCESS);
    StructureElement *x = NewElement(ELEMENT_NUMBER, "x");
    StructureElement *y = NewElement(ELEMENT_STRING, "y");
    StructureElement *o = NewElement(ELEMENT_OFFSET, "o");
    for (StructureElement *e : {x, y, o})
        ASSERT_EQ(StructureAppendElement(inner, e, nullptr), RC_SUCCESS);

    GROW_ARRAY list = GROW_ARRAY_INITIALIZER(sizeof(StructureElement *));
    ASSERT_EQ(StructureElementOffsetCollectRelativeToElements(o, &list), RC_SUCCESS);
    StructureElement *root = nullptr;
    HSTRUCTURE rootStructure = nullptr;
    GrammarQueryRootNode(f.grammar, &rootStructure);
    StructureQueryStructureElement(f.structure, &root);
    // The list runs outward from the offset: o itself, then backwards through Inner (y, x), then
    // the element that holds Inner, the ones before it (b, a), and last the structure element of
    // the outer structure.
    std::vector<StructureElement *> expected = {o, y, x, holder, b, a, root};
    ASSERT_EQ(list.count, expected.size());
    for (uint32_t i = 0; i < list.count; i++)
        EXPECT_EQ(GROW_ARRAY_ITEM(&list, StructureElement *, i), expected[i]) << i;
    GrowArrayEmpty(&list);

    // Of the seven elements above, just the number x in the offset's own structure is offered as a
    // size. The string y, the offset itself and the outer numbers a and b are not.
    ASSERT_EQ(StructureElementOffsetCollectSizeElements(o, &list), RC_SUCCESS);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(GROW_ARRAY_ITEM(&list, StructureElement *, 0), x);
    GrowArrayEmpty(&list);

    // Links count on the linked elements; one to itself holds nothing.
    int32_t links = 0;
    ASSERT_EQ(StructureElementOffsetSetReferencedSizeElement(o, x), RC_SUCCESS);
    StructureElementQueryLinkCount(x, &links);
    EXPECT_EQ(links, 1);
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(o, o), RC_SUCCESS);
    StructureElementQueryLinkCount(o, &links);
    EXPECT_EQ(links, 0);
    StructureElement *relative = nullptr;
    // The reference to itself is stored all the same; it is merely left out of the count.
    StructureElementOffsetQueryRelativeTo(o, &relative);
    EXPECT_EQ(relative, o);
    // Passing null drops the size reference and takes back its link, so the count on x goes from 1
    // to 0.
    ASSERT_EQ(StructureElementOffsetSetReferencedSizeElement(o, nullptr), RC_SUCCESS);
    StructureElementQueryLinkCount(x, &links);
    EXPECT_EQ(links, 0);

    for (StructureElement *e : {x, y, o})
        StructureElementDestroy(e);
    StructureElementDestroy(holder);
    StructureDestroy(inner);
}

TEST(OffsetKinds, ConversionsAndComparisons)
{
    MappingFixture f;
    HSTRUCTURE first = AddTopLevel(f, "First");
    HSTRUCTURE second = AddTopLevel(f, "Second");

    // Offset into structure reference keeps everything.
    StructureElement *o = f.add(ELEMENT_OFFSET, "o");
    StructureElement *size = f.add(ELEMENT_NUMBER, "size");
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(o, first), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(o, size), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetLength(o, 4, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    // The kind changes in place: o stays the same pointer, and the structure it was added to needs
    // no update.
    ASSERT_EQ(StructureElementSetType(o, ELEMENT_STRUCTURE_REF), RC_SUCCESS);
    HSTRUCTURE referenced = nullptr;
    StructureElement *relative = nullptr;
    StructureElementStructureRefQueryStructure(o, &referenced);
    EXPECT_EQ(referenced, first);
    // an offset attribute is no attribute of a structure reference, though the record keeps it
    EXPECT_EQ(StructureElementOffsetQueryRelativeTo(o, &relative), RC_INVALID_CONTEXT);
    // Turning the element back makes the kept attributes readable again. The length of 4 lies
    // within 1 to 8, so neither conversion alters it.
    ASSERT_EQ(StructureElementSetType(o, ELEMENT_OFFSET), RC_SUCCESS);
    StructureElementOffsetQueryRelativeTo(o, &relative);
    EXPECT_EQ(relative, size);
    int64_t number = 0;
    StructureElementQueryLength(o, &number, nullptr, nullptr);
    EXPECT_EQ(number, 4);

    // Whether a length is clamped depends on both kinds. Into a structure reference, binary 16
    // becomes 8 and binary 0 becomes 1, while string 100 stays 100. Into an offset, string 20
    // becomes 8 and number 2 stays 2.
    struct Case {
        STRUCTURE_ELEMENT_TYPE from;
        int64_t length;
        STRUCTURE_ELEMENT_TYPE to;
        int64_t expected;
    } cases[] = {
        {ELEMENT_BINARY, 16, ELEMENT_STRUCTURE_REF, 8},
        {ELEMENT_BINARY, 0, ELEMENT_STRUCTURE_REF, 1},
        {ELEMENT_STRING, 100, ELEMENT_STRUCTURE_REF, 100},
        {ELEMENT_STRING, 20, ELEMENT_OFFSET, 8},
        {ELEMENT_NUMBER, 2, ELEMENT_OFFSET, 2},
    };
    for (const Case &c : cases) {
        StructureElement *e = NewElement(c.from, "e");
        SetRawLength(e, c.length);
        ASSERT_EQ(StructureElementSetType(e, c.to), RC_SUCCESS);
        bool derived = true;
        StructureElementQueryLengthDerived(e, &derived);
        // The check looks at the stored record and its local mark, not at the query result, so a
        // value from elsewhere cannot stand in for the converted one.
        EXPECT_EQ(ElementKindData<LENGTH_DATA>(StructureElementQueryKindArea(e))->number, c.expected)
            << c.from << " -> " << c.to << " length " << c.length;
        EXPECT_TRUE(ElementKindData<LENGTH_DATA>(StructureElementQueryKindArea(e))->setLocally);
        StructureElementDestroy(e);
    }

    // Structure references compare by the names of what they reference.
    StructureElement *r1 = NewElement(ELEMENT_STRUCTURE_REF, "r1");
    StructureElement *r2 = NewElement(ELEMENT_STRUCTURE_REF, "r2");
    // The kind areas are fetched once. The setters below must work inside them, since the
    // comparisons see the new references through the same two pointers.
    ELEMENT_KIND_AREA *k1 = StructureElementQueryKindArea(r1);
    ELEMENT_KIND_AREA *k2 = StructureElementQueryKindArea(r2);
    EXPECT_EQ(StructureElementStructureRefCompare(k1, k2, r2), 0);
    ASSERT_EQ(StructureElementStructureRefSetStructure(r1, first), RC_SUCCESS);
    // Now r1 has a structure and r2 has none. With one name missing the result is still 0, so 0
    // does not prove that both reference the same structure.
    EXPECT_EQ(StructureElementStructureRefCompare(k1, k2, r2), 0);
    ASSERT_EQ(StructureElementStructureRefSetStructure(r2, first), RC_SUCCESS);
    EXPECT_EQ(StructureElementStructureRefCompare(k1, k2, r2), 0);
    ASSERT_EQ(StructureElementStructureRefSetStructure(r2, second), RC_SUCCESS);
    HSTRING n1 = nullptr, n2 = nullptr;
    StructureQueryName(first, &n1);
    StructureQueryName(second, &n2);
    // The expected order comes from comparing the names themselves, so the test does not fix how
    // strings sort. It needs two names that differ, hence the assertion that follows.
    int expected = StringCompare(n1, n2);
    ASSERT_NE(expected, 0);
    EXPECT_EQ(StructureElementStructureRefCompare(k1, k2, r2) > 0, expected > 0);
    StructureElementDestroy(r1);
    StructureElementDestroy(r2);
}

TEST(OffsetRead, FieldsAreReadByTheElementLayer)
{
    MappingFixture f;
    f.setData({0x12, 0x34, 0x56, 0x78});
    StructureElement *o = f.add(ELEMENT_OFFSET, "ptr");
    ASSERT_EQ(StructureElementOffsetSetLength(o, 2, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetEndianess(o, ENDIAN_LITTLE), RC_SUCCESS);
    // The position is in bits, so 8 skips the first byte. The bytes 0x34 0x56 read as
    // little-endian give 0x5634, and the length of 16 is in bits as well.
    ASSERT_EQ(f.read(o, 8), RC_SUCCESS);
    EXPECT_EQ(f.unsignedValue(), 0x5634u);
    EXPECT_EQ(f.length, 16);

    // A field of 8 bits or fewer is big-endian whatever it says.
    ASSERT_EQ(StructureElementOffsetSetLength(o, 4, nullptr, LENGTH_UNIT_BITS), RC_SUCCESS);
    // The four bits from position 4 are the low half of 0x12, hence 2. The little-endian setting
    // made above is still in place.
    ASSERT_EQ(f.read(o, 4), RC_SUCCESS);
    EXPECT_EQ(f.unsignedValue(), 2u);

    ASSERT_EQ(StructureElementOffsetSetLength(o, 4, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    // The third argument limits the data to 16 bits while the field needs 32. Running out is no
    // failure of the call: it returns success with a null value, the full length of 32, the flag
    // and one warning.
    ASSERT_EQ(f.read(o, 0, 16), RC_SUCCESS);
    EXPECT_EQ(f.value, nullptr);
    EXPECT_EQ(f.length, 32);
    EXPECT_TRUE(f.outOfData);
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0].module, "OFF");
    EXPECT_EQ(f.messages[0].severity, SEVERITY_WARNING);
}

namespace {

// The value of the newest result of that name, or -1.
int64_t NewestValue(MappingFixture &f, const char *name)
{
    HPARSINGRESULT result = nullptr;
    Value *value = nullptr;
    uint64_t number = 0;
    if (ResultsQueryNewestResultByName(f.results, name, false, &result) != RC_SUCCESS || result == nullptr ||
        ResultQueryValue(result, &value) != RC_SUCCESS || value == nullptr ||
        ValueQueryNumberUnsigned(value, &number) != RC_SUCCESS)
        return -1;
    return static_cast<int64_t>(number);
}

// Call it after setData, since the results are given the array that the fixture holds at that
// moment. ASSERT_EQ needs a function returning void, and a failure leaves MapAll alone: the
// calling test goes on.
void MapAll(MappingFixture &f)
{
    // A fresh result set replaces the old one, so NewestValue cannot pick up a value from before
    // this run.
    ResultsDestroy(f.results);
    ASSERT_EQ(ResultsCreate(&f.results), RC_SUCCESS);
    ResultsSetByteArray(f.results, f.array);
    int64_t bits = 0;
    bool failed = false;
    ASSERT_EQ(StructureMapperProcessRange(f.mapper, f.results, nullptr, &bits, &failed, nullptr), RC_SUCCESS);
}

} // namespace

TEST(OffsetMapping, OffsetsAndStructureReferencesAreFollowedByTheMapper)
{
    MappingFixture f;
    HSTRUCTURE target = AddTopLevel(f, "Target");
    StructureElement *t = NewElement(ELEMENT_NUMBER, "t");
    ASSERT_EQ(StructureAppendElement(target, t, nullptr), RC_SUCCESS);
    StructureElementDestroy(t);
    StructureElement *o = f.add(ELEMENT_OFFSET, "off");
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(o, target), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetAdditional(o, 1, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    // The offset byte is 0x01 and the additional value adds 1, so Target is mapped at byte 2,
    // where 0x55 lies. Without the addition t would be 0xAA.
    f.setData({0x01, 0xAA, 0x55});
    MapAll(f);
    EXPECT_EQ(NewestValue(f, "off"), 1);
    EXPECT_EQ(NewestValue(f, "t"), 0x55);

    MappingFixture g;
    HSTRUCTURE other = AddTopLevel(g, "Other");
    StructureElement *u = NewElement(ELEMENT_NUMBER, "u");
    ASSERT_EQ(StructureAppendElement(other, u, nullptr), RC_SUCCESS);
    StructureElementDestroy(u);
    StructureElement *r = g.add(ELEMENT_STRUCTURE_REF, "ref");
    ASSERT_EQ(StructureElementStructureRefSetStructure(r, other), RC_SUCCESS);
    // A structure reference takes no position from the data: Other is mapped where the reference
    // stands, here at the first byte, so u gets 0x77.
    g.setData({0x77});
    MapAll(g);
    EXPECT_EQ(NewestValue(g, "u"), 0x77);
}
