// Inheritance makes elements a file does not hold: a structure that extends
// another receives a derived element for each of the other's, and a chain of
// them makes a number of elements that grows with the square of its length.
// A reading past its bound on derived elements is refused, naming the
// bound, after making no more than the bound; one within it reads whole,
// written and read again to the same grammar.  The tests lower the bound
// (the reader's own is a million, which would take a test seconds and
// hundreds of MB to reach).
#include "element.h"
#include "elementstructure.h"
#include "filestest.h"
#include "grammardump.h"
#include "qogrammar.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"

#include <gtest/gtest.h>

#include <string>

using namespace filestest;
using testsupport::Text;

namespace {

// The reader's bound, lowered for a test and given back at its end.
class LoweredBound {
public:
    explicit LoweredBound(int64_t bound) : before_(StructureReaderSetDerivedElementBound(bound)) {}
    ~LoweredBound() { StructureReaderSetDerivedElementBound(before_); }
    LoweredBound(const LoweredBound &) = delete;
    LoweredBound &operator=(const LoweredBound &) = delete;

private:
    int64_t before_;
};

// count structures, each extending the one before and adding a number (and,
// nested, a structure of its own with a number); reversed, each comes before
// the one it extends.
std::string Chain(int count, bool reversed, bool nested)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"chain\">";
    for (int i = 0; i < count; i++) {
        const std::string k = std::to_string(reversed ? count - i : i + 1);
        const std::string before = std::to_string((reversed ? count - i : i + 1) - 1);
        text += "<structure name=\"s" + k + "\"" + (k != "1" ? " extends=\"s" + before + "\"" : "") +
                "><number name=\"n" + k + "\" length=\"1\"/>";
        if (nested)
            text += "<structure name=\"inner" + k + "\"><number name=\"m" + k + "\" length=\"1\"/></structure>";
        text += "</structure>";
    }
    return text + "</grammar></tgrm>\n";
}

// A structure of many numbers and structures that extend it.
std::string Wide(int numbers, int extending)
{
    std::string text = "<?xml version=\"1.0\"?><tgrm version=\"1.17\"><grammar name=\"wide\"><structure name=\"b\">";
    for (int i = 0; i < numbers; i++)
        text += "<number name=\"n" + std::to_string(i) + "\" length=\"1\"/>";
    text += "</structure>";
    for (int i = 0; i < extending; i++)
        text += "<structure name=\"d" + std::to_string(i) + "\" extends=\"b\"/>";
    return text + "</grammar></tgrm>\n";
}

// Elements whose parent element is set, at any depth: what inheritance made.
int64_t Derived(HSTRUCTURE structure, int depth = 0)
{
    int32_t count = 0;
    int64_t derived = 0;
    EXPECT_EQ(StructureQueryElementCount(structure, &count), RC_SUCCESS);
    for (int32_t i = 0; i < count; i++) {
        StructureElement *element = nullptr;
        StructureElement *parent = nullptr;
        HSTRUCTURE nested = nullptr;
        EXPECT_EQ(StructureQueryElementByIndex(structure, i, &element), RC_SUCCESS);
        EXPECT_EQ(StructureElementQueryParent(element, &parent), RC_SUCCESS);
        derived += parent != nullptr;
        if (depth < 8 && (nested = StructureQueryNestedStructureAt(structure, i)) != nullptr)
            derived += Derived(nested, depth + 1);
    }
    return derived;
}

int64_t Derived(HGRAMMAR grammar)
{
    int32_t count = 0;
    int64_t derived = 0;
    EXPECT_EQ(GrammarQueryNodeCount(grammar, &count), RC_SUCCESS);
    for (int32_t i = 0; i < count; i++) {
        HSTRUCTURE node = nullptr;
        EXPECT_EQ(GrammarQueryNodeByIndex(grammar, i, &node), RC_SUCCESS);
        derived += Derived(node);
    }
    return derived;
}

RC Read(HGRAMMAR grammar, const std::string &document, CapturedLog &log)
{
    Gio *stream = MemoryStream(document);
    const RC rc = GrammarReadFromStream(grammar, nullptr, stream, nullptr, log.log());
    GioDestroy(stream);
    return rc;
}

std::string Write(HGRAMMAR grammar)
{
    Gio *stream = MemoryStream("");
    EXPECT_EQ(GrammarWriteToStream(grammar, nullptr, stream, false, false), RC_SUCCESS);
    EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
    std::string bytes;
    char buffer[65536];
    uint64_t got = 0;
    while (GioRead(stream, buffer, sizeof buffer, &got) == RC_SUCCESS && got > 0)
        bytes.append(buffer, got);
    GioDestroy(stream);
    return bytes;
}

} // namespace

TEST(InheritanceBound, PastTheBoundAReadingIsRefusedNamingIt)
{
    const int64_t kBound = 100;
    LoweredBound lowered(kBound);
    const std::string refusal = "Error in grammar reading: more than 100 derived elements (the elements that "
                                "structures take from the structures they extend)";
    struct Case {
        const char *what;
        std::string document;
        int64_t derived; // what the reading makes; more than the bound: refused
    } cases[] = {
        {"a chain of 14", Chain(14, false, false), 91},
        {"a chain of 15", Chain(15, false, false), 105},
        {"a chain of 14, each before its parent", Chain(14, true, false), 91},
        {"a chain of 15, each before its parent", Chain(15, true, false), 105},
        {"a chain of 8 with nested structures", Chain(8, false, true), 84},
        {"a chain of 9 with nested structures", Chain(9, false, true), 108},
        {"a chain of 9 with nested structures, each before its parent", Chain(9, true, true), 108},
        {"a structure of 50 extended twice", Wide(50, 2), 100},
        {"a structure of 50 extended three times", Wide(50, 3), 150},
        {"a chain of 400", Chain(400, false, false), 79800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GrammarHolder grammar;
        CapturedLog log;
        const RC rc = Read(grammar.get(), c.document, log);
        if (c.derived <= kBound) {
            EXPECT_EQ(rc, RC_SUCCESS) << log.all();
            EXPECT_EQ(Derived(grammar.get()), c.derived);
            EXPECT_FALSE(log.has("derived elements")) << log.all();
            continue;
        }
        EXPECT_EQ(rc, RC_OUT_OF_RANGE) << log.all();
        EXPECT_TRUE(log.has(refusal)) << log.all();
        // what the reading made before it stopped, in the structures it holds
        EXPECT_LE(Derived(grammar.get()), kBound);
    }
}

// The bound holds for a reading only: the grammar read may then derive as
// many elements as its editing asks for.
TEST(InheritanceBound, TheGrammarReadIsNotBoundAfterwards)
{
    LoweredBound lowered(100);
    GrammarHolder grammar;
    CapturedLog log;
    ASSERT_EQ(Read(grammar.get(), Chain(14, false, false), log), RC_SUCCESS) << log.all();
    HSTRUCTURE last = nullptr;
    HSTRUCTURE added = nullptr;
    bool found = false;
    ASSERT_EQ(GrammarQueryNodeByName(grammar.get(), Text("s14").get(), &last, &found), RC_SUCCESS);
    ASSERT_TRUE(found && last);
    ASSERT_EQ(StructureCreate(&added, grammar.get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetName(added, Text("s15").get()), RC_SUCCESS);
    ASSERT_EQ(GrammarAddNode(grammar.get(), added), RC_SUCCESS);
    EXPECT_EQ(StructureSetParent(added, last, true), RC_SUCCESS);
    EXPECT_EQ(Derived(grammar.get()), 91 + 14);
    StructureDestroy(added);
}

// Chains (their structures in either order, with nested structures or
// without) written and read again are the same grammar, and the writing
// holds none of the derived elements.
TEST(InheritanceBound, ChainsWrittenAndReadAgainAreTheSame)
{
    for (const bool reversed : {false, true}) {
        for (const bool nested : {false, true}) {
            SCOPED_TRACE(std::string(reversed ? "each before its parent" : "each after its parent") +
                         (nested ? ", nested structures" : ""));
            const int count = 60;
            GrammarHolder first;
            CapturedLog log;
            ASSERT_EQ(Read(first.get(), Chain(count, reversed, nested), log), RC_SUCCESS) << log.all();
            const std::string written = Write(first.get());
            size_t numbers = 0;
            for (size_t at = written.find("<number"); at != std::string::npos; at = written.find("<number", at + 1))
                numbers++;
            EXPECT_EQ(numbers, static_cast<size_t>(nested ? 2 * count : count)) << written;
            GrammarHolder second;
            ASSERT_EQ(Read(second.get(), written, log), RC_SUCCESS) << log.all();
            EXPECT_EQ(Derived(second.get()), Derived(first.get()));
            EXPECT_EQ(DumpGrammar(second.get()), DumpGrammar(first.get()));
            EXPECT_EQ(Write(second.get()), written);
        }
    }
}
