// Structures that extend a parent: derived elements filled in, unchanged ones
// dropped when the link is cut, inherited values made own.
#include "grammartest.h"
#include "mappedbytes.h"

#include "elementstructure.h"

using namespace grammartest;

namespace {

// Adds builders for parent structures and a text form of the parent links, so that one string
// comparison checks the elements, their order and where they derive from.
class Derived : public GrammarFixture {
protected:
    HSTRUCTURE WithElements(const char *name, const std::vector<const char *> &names,
                            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_BINARY)
    {
        HSTRUCTURE s = AddTopLevel(name);
        for (const char *element : names)
            Append(s, kind, element);
        return s;
    }
    // A structure "inner" of one binary element "deep", nested in p; its
    // structure element in *element.
    HSTRUCTURE NestInner(HSTRUCTURE p, StructureElement **element)
    {
        // The inner structure is not added to the grammar's top level; it is reached through p.
        // ASSERT cannot be used in a function that returns a value, so callers check HasFailure
        // afterwards.
        HSTRUCTURE inner = NewStructure("inner");
        Append(inner, ELEMENT_BINARY, "deep");
        EXPECT_EQ(StructureQueryStructureElement(inner, element), RC_SUCCESS);
        EXPECT_EQ(StructureAppendElement(p, *element, nullptr), RC_SUCCESS);
        return inner;
    }
    // "name<-parent's element name" for each element, "name" without a link.
    std::string Links(HSTRUCTURE s)
    {
        int32_t count = 0;
        StructureQueryElementCount(s, &count);
        std::string text;
        for (int32_t i = 0; i < count; i++) {
            StructureElement *element = nullptr, *parentElement = nullptr;
            StructureQueryElementByIndex(s, i, &element);
            StructureElementQueryParent(element, &parentElement);
            text += (i ? "," : "") + Name(element);
            if (parentElement) {
                // The arrow is followed by the name of the structure that encloses the parent
                // element: "a<-p" says that a derives from an element of p.
                HSTRUCTURE owner = nullptr;
                StructureElementQueryEnclosingStructure(parentElement, &owner);
                text += "<-" + Name(owner);
            }
        }
        return text;
    }
};

TEST_F(Derived, FillingCases)
{
    struct Case {
        const char *what;
        std::vector<const char *> own;
        const char *expected;
    };
    // An element that s already has is linked to the parent's element of the same name, and
    // missing ones are added in the parent's order. With a and x, b goes between them; x has no
    // counterpart, so it stays unlinked, and c is not added.
    const Case cases[] = {
        {"no elements", {}, "a<-p,b<-p,c<-p"},
        {"a and an element the parent lacks", {"a", "x"}, "a<-p,b<-p,x"},
        {"a prefix of the parent's elements", {"a", "b"}, "a<-p,b<-p,c<-p"},
    };
    for (const Case &c : cases) {
        HSTRUCTURE p = WithElements("p", {"a", "b", "c"});
        HSTRUCTURE s = WithElements("s", c.own);
        ASSERT_EQ(StructureSetParent(s, p, true), RC_SUCCESS) << c.what;
        EXPECT_EQ(Links(s), c.expected) << c.what;
        // The derived structure sits at index 1 and goes first, which keeps index 0 valid for its
        // parent. The grammar is then empty, so the next case can reuse the names and indexes.
        ASSERT_EQ(GrammarDeleteNodeAtIndex(grammar, 1), RC_SUCCESS);
        ASSERT_EQ(GrammarDeleteNodeAtIndex(grammar, 0), RC_SUCCESS);
    }
}

TEST_F(Derived, TheReaderStopsAtANamedElement)
{
    HSTRUCTURE p = AddTopLevel("p");
    Append(p, ELEMENT_BINARY, "a");
    Append(p, ELEMENT_BINARY, "b");
    StructureElement *c = Append(p, ELEMENT_NUMBER, "c");
    struct Case {
        STRUCTURE_ELEMENT_TYPE asked;
        StructureElement *expected;
    };
    // Asking for c as a number returns the parent's own element, and asking for it as a binary
    // returns null. Both times a is linked and b is filled in, but c itself is not derived.
    for (const Case &k : {Case{ELEMENT_NUMBER, c}, Case{ELEMENT_BINARY, nullptr}}) {
        HSTRUCTURE s = AddTopLevel("s");
        Append(s, ELEMENT_BINARY, "a");
        ASSERT_EQ(StructureSetParent(s, p, false), RC_SUCCESS);
        Text name("c");
        // The start value is neither null nor a real element, so the null of the second case must
        // have been written by the call.
        StructureElement *found = reinterpret_cast<StructureElement *>(1);
        ASSERT_EQ(StructureFillDerivedElements(s, name, k.asked, &found), RC_SUCCESS);
        EXPECT_EQ(found, k.expected);
        EXPECT_EQ(Links(s), "a<-p,b<-p");
        // Only s is removed; p stays at index 0 for the next round, which puts its new s at index
        // 1 again.
        ASSERT_EQ(GrammarDeleteNodeAtIndex(grammar, 1), RC_SUCCESS);
    }
}

TEST_F(Derived, AnElementOfAnotherKindIsLoggedAndLeftAlone)
{
    testsupport::CapturedLog log(LOG_MASK_ALL_SEVERITIES);
    ASSERT_EQ(GrammarSetLog(grammar, log.log()), RC_SUCCESS);
    HSTRUCTURE p = WithElements("p", {"a"}, ELEMENT_NUMBER);
    HSTRUCTURE s = WithElements("s", {"a"}, ELEMENT_BINARY);
    ASSERT_EQ(StructureSetParent(s, p, true), RC_SUCCESS);
    // The names match but the kinds do not, so a gets no parent link, and the mismatch is logged
    // once.
    EXPECT_EQ(Links(s), "a");
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.summaries()[0], "STR/1/2: Element 'a' in structure 's' has different type than parent");
    // The captured log ends with the test body, before TearDown destroys the grammar, so the
    // grammar must let go of it here.
    GrammarSetLog(grammar, nullptr);
}

TEST_F(Derived, CuttingTheParentKeepsWhatTheStructureShowed)
{
    HSTRUCTURE p = WithElements("p", {"a", "b"});
    ASSERT_EQ(StructureSetAlignment(p, 4), RC_SUCCESS);
    RGBCOLOR red = {1, 0, 0};
    ASSERT_EQ(StructureSetFillColor(p, &red), RC_SUCCESS);
    // Without a name of its own, s shows the name of its parent until the link is cut.
    HSTRUCTURE s = AddTopLevel(nullptr);
    ASSERT_EQ(StructureSetParent(s, p, true), RC_SUCCESS);
    EXPECT_EQ(Name(s), "p");
    // b changes, a stays as derived.
    StructureElement *b = nullptr;
    StructureQueryElementByIndex(s, 1, &b);
    // A length of its own makes b differ from its parent's element, so b outlives the cut; a has
    // nothing of its own and is dropped.
    ASSERT_EQ(StructureElementSetLength(b, 9, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    ASSERT_EQ(StructureSetParent(s, nullptr, true), RC_SUCCESS);
    EXPECT_EQ(Links(s), "b") << "the unchanged a went, b is independent";
    // Alignment and derived start opposite to the expected results, and so does the parent handle
    // below, so a query that wrote nothing would fail the checks.
    int64_t alignment = 0;
    bool derived = true;
    StructureQueryAlignment(s, &alignment);
    StructureQueryAlignmentDerived(s, &derived);
    EXPECT_EQ(alignment, 4);
    EXPECT_FALSE(derived);
    const RGBCOLOR *color = nullptr;
    StructureQueryFillColor(s, &color);
    EXPECT_EQ(color->red, 1.0f);
    StructureQueryFillColorDerived(s, &derived);
    EXPECT_FALSE(derived);
    EXPECT_EQ(Name(s), "p") << "the inherited name became its own";
    HSTRUCTURE none = p;
    StructureQueryParent(s, &none);
    EXPECT_EQ(none, nullptr);
}

// Deriving s creates two parallel links: its element points to the parent's element, and the
// structure behind it is a new one whose parent is inner. That new structure is filled in turn,
// which gives it "deep".
TEST_F(Derived, NestedStructuresAreDerivedToo)
{
    HSTRUCTURE p = AddTopLevel("p");
    StructureElement *innerElement = nullptr;
    HSTRUCTURE inner = NestInner(p, &innerElement);
    ASSERT_FALSE(HasFailure());
    HSTRUCTURE s = AddTopLevel("s");
    ASSERT_EQ(StructureSetParent(s, p, true), RC_SUCCESS);
    StructureElement *element = nullptr;
    ASSERT_EQ(StructureQueryElementByIndex(s, 0, &element), RC_SUCCESS);
    HSTRUCTURE derivedStructure = nullptr, itsParent = nullptr;
    ASSERT_EQ(StructureElementStructureQueryStructure(element, &derivedStructure), RC_SUCCESS);
    ASSERT_NE(derivedStructure, nullptr);
    EXPECT_NE(derivedStructure, inner) << "a structure of its own";
    StructureQueryParent(derivedStructure, &itsParent);
    EXPECT_EQ(itsParent, inner);
    EXPECT_EQ(Links(derivedStructure), "deep<-inner");
    EXPECT_EQ(Name(element), "inner") << "named by inheritance";
    StructureElement *parentElement = nullptr;
    StructureElementQueryParent(element, &parentElement);
    EXPECT_EQ(parentElement, innerElement);
}

// A structure derived from a nested one, through a chain of derivations,
// shows the name of the nearest structure of the chain that has one of its
// own, whatever changes on the way: names given and taken back, a parent
// link moved or cut.
TEST_F(Derived, NamesOfDerivedNestedStructuresFollowTheirChain)
{
    HSTRUCTURE p = AddTopLevel("p");
    StructureElement *innerElement = nullptr;
    HSTRUCTURE inner = NestInner(p, &innerElement);
    ASSERT_FALSE(HasFailure());
    // s1 extends p, s2 extends s1, s3 extends s2: each holds a copy of inner
    // derived from the one before.
    std::vector<HSTRUCTURE> chain{p};
    // Both lists run in step: copies[0] is inner itself, and copies[1] to copies[3] are the nested
    // structures of s1 to s3. Each has the one before it as parent, which the loop asserts.
    std::vector<HSTRUCTURE> copies{inner};
    for (const char *name : {"s1", "s2", "s3"}) {
        HSTRUCTURE s = AddTopLevel(name);
        ASSERT_EQ(StructureSetParent(s, chain.back(), true), RC_SUCCESS);
        StructureElement *element = nullptr;
        HSTRUCTURE copy = nullptr, itsParent = nullptr;
        ASSERT_EQ(StructureQueryElementByIndex(s, 0, &element), RC_SUCCESS);
        ASSERT_EQ(StructureElementStructureQueryStructure(element, &copy), RC_SUCCESS);
        ASSERT_EQ(StructureQueryParent(copy, &itsParent), RC_SUCCESS);
        ASSERT_EQ(itsParent, copies.back());
        chain.push_back(s);
        copies.push_back(copy);
    }
    // Asks the structures again at each call, in chain order, so the text shows the effect of the
    // latest change on the whole chain.
    auto names = [&copies]() {
        std::string text;
        for (HSTRUCTURE copy : copies) {
            HSTRING name = nullptr;
            EXPECT_EQ(StructureQueryName(copy, &name), RC_SUCCESS);
            text += (text.empty() ? "" : ",") + Utf8(name);
        }
        return text;
    };
    EXPECT_EQ(names(), "inner,inner,inner,inner");
    ASSERT_EQ(StructureSetName(inner, Text("renamed")), RC_SUCCESS);
    EXPECT_EQ(names(), "renamed,renamed,renamed,renamed");
    // A name in the middle hides the ones above it: copies[2] and copies[3] show "own", while the
    // two before keep "renamed".
    ASSERT_EQ(StructureSetName(copies[2], Text("own")), RC_SUCCESS);
    EXPECT_EQ(names(), "renamed,renamed,own,own");
    // Setting null takes the structure's own name away, and the lookup reaches inner again.
    ASSERT_EQ(StructureSetName(copies[2], nullptr), RC_SUCCESS);
    EXPECT_EQ(names(), "renamed,renamed,renamed,renamed");
    ASSERT_EQ(StructureSetName(copies[1], Text("middle")), RC_SUCCESS);
    EXPECT_EQ(names(), "renamed,middle,middle,middle");
    // the second copy takes the first one's parent instead of the first
    HSTRUCTURE other = NewStructure("other");
    // copies[2] now hangs from a structure outside the chain. Having no name of its own, it shows
    // "other", and copies[3] follows it.
    ASSERT_EQ(StructureSetParent(copies[2], other, false), RC_SUCCESS);
    EXPECT_EQ(names(), "renamed,middle,other,other");
    // Cut with false, the inherited name is not made its own, unlike the cut with true in the test
    // above. copies[2] is left with neither name nor parent, so copies[3] finds nothing either.
    ASSERT_EQ(StructureSetParent(copies[2], nullptr, false), RC_SUCCESS);
    HSTRING none = nullptr;
    ASSERT_EQ(StructureQueryName(copies[3], &none), RC_SUCCESS);
    EXPECT_EQ(none, nullptr) << "nothing up the chain has a name";
    // a copy made after all that finds the name too
    HSTRUCTURE s4 = AddTopLevel("s4");
    // chain[1] is s1, whose nested copy is still named "middle", so the new copy below s4 inherits
    // that name and not "renamed" from inner.
    ASSERT_EQ(StructureSetParent(s4, chain[1], true), RC_SUCCESS);
    StructureElement *element = nullptr;
    ASSERT_EQ(StructureQueryElementByIndex(s4, 0, &element), RC_SUCCESS);
    EXPECT_EQ(Name(element), "middle");
}

// The simply derived element has no structure of its own, so the query answers with the very
// structure of its parent element, not a derived copy as when a whole structure is derived. The
// name is found the same way.
TEST_F(Derived, ADerivedElementWithoutStructureUsesItsParents)
{
    HSTRUCTURE inner = NewStructure("inner");
    StructureElement *own = nullptr;
    ASSERT_EQ(StructureQueryStructureElement(inner, &own), RC_SUCCESS);
    StructureElement *simple = nullptr;
    ASSERT_EQ(StructureElementCreateDerivedSimple(&simple, own), RC_SUCCESS);
    elements.push_back(simple);
    HSTRUCTURE answered = nullptr;
    EXPECT_EQ(StructureElementStructureQueryStructure(simple, &answered), RC_SUCCESS);
    EXPECT_EQ(answered, inner);
    EXPECT_EQ(Name(simple), "inner");
}

} // namespace
