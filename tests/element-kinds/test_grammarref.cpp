// Grammar-reference elements: the referenced grammar found through the
// registry and kept, the nested mapping over the rest of the data, the
// forwarding of its changes, and the message when nothing is found.
#include "kindtest.h"
#include "coreobjects.h"

#include "elementgrammar.h"
#include "grammarmgr.h"
#include "testsupport.h"

using kindtest::MappingFixture;
using kindtest::Text;

namespace {

// Builds a grammar document whose start structure holds a single one-byte number named "n". The
// name and UTI are inserted without XML escaping, so they must not contain markup characters or
// quotes.
std::string InnerGrammar(const std::string &name, const std::string &uti)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n    <grammar name=\"" + name +
           "\" start=\"id:1\" uti=\"" + uti +
           "\" fileextension=\"inr\">\n        <structure name=\"Top\" id=\"1\">\n"
           "            <number name=\"n\" id=\"2\" length=\"1\"/>\n        </structure>\n    </grammar>\n</tgrm>\n";
}

// Global because the callback gets no context here. Each entry is the before flag followed by the
// change code, and the list must be cleared before the step under test.
std::vector<std::pair<bool, int32_t>> g_changes;
RC RecordChange(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *)
{
    g_changes.emplace_back(data->before, data->code);
    return RC_SUCCESS;
}

// Maps the whole data with the fixture's grammar, as a document would.
void MapAll(MappingFixture &f)
{
    // Messages and results of an earlier pass are thrown away, so whatever a test finds afterwards
    // comes from this pass. The new results object replaces the fixture's pointer and is destroyed
    // by the fixture.
    f.messages.clear();
    ResultsDestroy(f.results);
    ASSERT_EQ(ResultsCreate(&f.results), RC_SUCCESS);
    ResultsSetByteArray(f.results, f.array);
    int64_t bits = 0;
    bool failed = false;
    ASSERT_EQ(StructureMapperProcessRange(f.mapper, f.results, nullptr, &bits, &failed, nullptr), RC_SUCCESS);
}

// The value and start bit of the newest result of that name, or -1.
std::pair<int64_t, int64_t> Newest(MappingFixture &f, const char *name)
{
    HPARSINGRESULT result = nullptr;
    if (ResultsQueryNewestResultByName(f.results, name, false, &result) != RC_SUCCESS || result == nullptr)
        return {-1, -1};
    Value *value = nullptr;
    uint64_t start = 0;
    uint64_t number = 0;
    ResultQueryValue(result, &value);
    ResultQueryStartBits(result, &start);
    // A result without a readable unsigned number still reports its start bit; {-1, -1} means that
    // no result of that name exists.
    if (value == nullptr || ValueQueryNumberUnsigned(value, &number) != RC_SUCCESS)
        return {-1, static_cast<int64_t>(start)};
    return {static_cast<int64_t>(number), static_cast<int64_t>(start)};
}

} // namespace

// Follows one reference through its life: found by file name, kept after the file is deleted,
// forwarding changes, and finally dropped when its UTI is set. Each mapping pass starts with fresh
// results, so finding "n" again proves that the nested mapping ran again.
TEST(GrammarRef, TheReferencedGrammarIsFoundOnceAndMapsTheRest)
{
    testsupport::TempDir dir;
    std::string inner = dir.file("inner.grammar");
    testsupport::WriteFile(inner, InnerGrammar("Inner", "org.example.inner"));
    GrammarMgr *registry = nullptr;
    ASSERT_EQ(GrammarMgrCreate(&registry), RC_SUCCESS);
    {
        // The inner block destroys the fixture, and with it the grammar that uses the registry,
        // before the registry is emptied and destroyed.
        MappingFixture f(registry);
        Text outerPath(dir.file("outer.grammar"));
        // The reference holds a bare file name, so the outer grammar needs a path in the same
        // folder. Only the path matters; no outer file is written.
        ASSERT_EQ(GrammarSetFilePath(f.grammar, outerPath), RC_SUCCESS);
        // "lead" takes the first byte, so the nested grammar starts at bit 8 and its "n" reads
        // 0x2A, which is 42. The last byte is left over.
        f.setData({0x00, 0x2A, 0x07});
        f.add(ELEMENT_NUMBER, "lead");
        StructureElement *e = f.add(ELEMENT_GRAMMAR_REF, "embedded");
        Text fileName("inner.grammar");
        ASSERT_EQ(StructureElementGrammarRefSetFileName(e, fileName), RC_SUCCESS);

        MapAll(f);
        HGRAMMAR held = nullptr;
        ASSERT_EQ(StructureElementGrammarRefQueryReferencedGrammar(e, &held), RC_SUCCESS);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(Newest(f, "n"), std::make_pair(int64_t(0x2A), int64_t(8)));
        EXPECT_FALSE(f.hasMessage("No grammar found"));

        // Later reads use the held grammar without looking it up: the file
        // may even be gone.
        ASSERT_EQ(remove(inner.c_str()), 0);
        MapAll(f);
        EXPECT_EQ(Newest(f, "n"), std::make_pair(int64_t(0x2A), int64_t(8)));
        EXPECT_FALSE(f.hasMessage("No grammar found"));

        // Changes of the referenced grammar reach the referring grammar's callbacks.
        ASSERT_EQ(GrammarAddChangeCallback(f.grammar, RecordChange, nullptr), RC_SUCCESS);
        g_changes.clear();
        Text renamed("Renamed");
        ASSERT_EQ(GrammarSetName(held, renamed), RC_SUCCESS);
        // One rename gives two calls with the same code, first with before true, then with before
        // false. The callback is registered on the outer grammar while the inner one is renamed,
        // so the entries can only have arrived by forwarding.
        std::vector<std::pair<bool, int32_t>> name = {{true, GRAMMAR_CHANGE_NAME}, {false, GRAMMAR_CHANGE_NAME}};
        EXPECT_EQ(g_changes, name);
        GrammarRemoveChangeCallback(f.grammar, RecordChange, nullptr);

        // Setting the UTI drops the held grammar; with the file gone and no
        // grammar of that UTI, nothing is found and the outer mapping goes on.
        Text uti("org.example.none");
        ASSERT_EQ(StructureElementGrammarRefSetUTI(e, uti), RC_SUCCESS);
        ASSERT_EQ(StructureElementGrammarRefQueryReferencedGrammar(e, &held), RC_SUCCESS);
        EXPECT_EQ(held, nullptr);
        MapAll(f);
        EXPECT_EQ(Newest(f, "n").first, -1);
        // Keeps the last message from this module; the list holds only the latest pass, because
        // MapAll clears it.
        const kindtest::Message *missing = nullptr;
        for (const kindtest::Message &m : f.messages)
            if (m.module == "EGR")
                missing = &m;
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->text,
                  "No grammar found with file name 'inner.grammar' / for UTI 'org.example.none' / for file "
                  "extension ''");
        EXPECT_EQ(missing->number, 2000);
        EXPECT_EQ(missing->severity, SEVERITY_ERROR);
        // The position is in bytes: the reference starts at bit 8, after "lead", and 8 / 8 = 1.
        EXPECT_EQ(missing->position, 1);
        EXPECT_EQ(missing->unit, LENGTH_UNIT_BYTES);
    }
    testsupport::EmptyRegistry(registry);
    GrammarMgrDestroy(registry);
}

// The child has a file name that matches nothing and no UTI of its own, so the grammar can only be
// found through the UTI set on its parent. The wanted grammar is registered beforehand by reading
// its file.
TEST(GrammarRef, AFileNameNotFoundFallsBackToTheInheritedTypeIdentifier)
{
    testsupport::TempDir dir;
    std::string inner = dir.file("by-uti.grammar");
    testsupport::WriteFile(inner, InnerGrammar("ByUti", "org.example.uti"));
    GrammarMgr *registry = nullptr;
    ASSERT_EQ(GrammarMgrCreate(&registry), RC_SUCCESS);
    Text innerPath(inner);
    HGRAMMAR registered = nullptr;
    ASSERT_EQ(GrammarMgrReadGrammarFile(registry, nullptr, innerPath, nullptr, &registered), RC_SUCCESS);
    // Gives up the test's own hold on the grammar; from here on the pointer serves only for the
    // identity check against the held grammar.
    GrammarDestroy(registered);
    {
        MappingFixture f(registry);
        f.setData({0x01, 0x02});
        StructureElement *parent = nullptr;
        Text parentName("parent");
        // Created directly rather than with add, which would also append the parent to the
        // structure and have it mapped as an element itself.
        ASSERT_EQ(StructureElementCreate(&parent, ELEMENT_GRAMMAR_REF, parentName, true), RC_SUCCESS);
        Text uti("org.example.uti");
        ASSERT_EQ(StructureElementGrammarRefSetUTI(parent, uti), RC_SUCCESS);
        StructureElement *e = nullptr;
        Text name("child");
        ASSERT_EQ(StructureElementCreate(&e, ELEMENT_GRAMMAR_REF, name, true), RC_SUCCESS);
        ASSERT_EQ(StructureElementSetParent(e, parent), RC_SUCCESS);
        ASSERT_EQ(StructureAppendElement(f.structure, e, nullptr), RC_SUCCESS);
        Text missing("missing.grammar");
        ASSERT_EQ(StructureElementGrammarRefSetFileName(e, missing), RC_SUCCESS);
        MapAll(f);
        HGRAMMAR held = nullptr;
        StructureElementGrammarRefQueryReferencedGrammar(e, &held);
        EXPECT_EQ(held, registered);
        // The reference is the structure's only element, so the nested grammar starts at bit 0 and
        // "n" is the first byte, 1.
        EXPECT_EQ(Newest(f, "n"), std::make_pair(int64_t(1), int64_t(0)));
        // The fixture does not know these two elements, so the test destroys them, the child
        // before the parent it refers to.
        StructureElementDestroy(e);
        StructureElementDestroy(parent);

        // A binary element converted to a grammar reference keeps nothing.
        StructureElement *b = f.add(ELEMENT_BINARY, "b");
        // Gives the element a length before the conversion, so that the null length data checked
        // below shows it was discarded.
        ASSERT_EQ(StructureElementSetLength(b, 4, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
        ASSERT_EQ(StructureElementSetType(b, ELEMENT_GRAMMAR_REF), RC_SUCCESS);
        // Starts as a non-null dummy that is never dereferenced, so a null afterwards proves that
        // the query wrote it.
        HSTRING text = reinterpret_cast<HSTRING>(1);
        StructureElementGrammarRefQueryFileName(b, &text);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(StructureElementGetLengthData(b), nullptr);
    }
    // The registry still holds the grammar read from the file, so it is emptied before being
    // destroyed, once the fixture is gone.
    testsupport::EmptyRegistry(registry);
    GrammarMgrDestroy(registry);
}
