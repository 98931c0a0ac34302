// Grammar files read into the model, compared as a canonical dump with the
// expected text, and written back: read, write, read, write gives the same bytes.
#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstructure.h"
#include "filestest.h"
#include "grammardump.h"
#include "grammartext.h"
#include "qogrammar.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

using namespace testsupport;
using namespace filestest;

namespace {

const std::string kData = std::string(TRELLAN_TEST_DATA_DIR) + "/grammar-files/";
const std::string kSchema = std::string(TRELLAN_SOURCE_DIR) + "/c/grammarfiles/tgrm.xsd";

RC ReadGrammar(HGRAMMAR grammar, const std::string &path, Log *log = nullptr, const char *schema = nullptr)
{
    return GrammarReadFromFile(grammar, nullptr, Text(path).get(), schema, log, false);
}

std::string WriteGrammar(HGRAMMAR grammar, const std::string &path)
{
    EXPECT_EQ(GrammarWriteToFile(grammar, "1.17", Text(path).get(), true), RC_SUCCESS);
    return ReadFile(path);
}

bool XmllintAccepts(const std::string &path, const std::string &schema = "")
{
    int status = -1;
    std::string command = "xmllint --noout --nonet ";
    if (!schema.empty())
        command += "--schema " + ShellQuote(schema) + " ";
    RunCommand(command + ShellQuote(path) + " 2>&1", &status);
    return status == 0;
}

TEST(GrammarFiles, FixturesAreWellFormedAndValid)
{
    for (const char *name : {"full.grammar", "inherit.grammar"}) {
        EXPECT_TRUE(XmllintAccepts(kData + name)) << name;
        EXPECT_TRUE(XmllintAccepts(kData + name, kSchema)) << name;
    }
}

TEST(GrammarFiles, ReadsEveryElementAndAttributeIntoTheModel)
{
    // With TRELLAN_REGENERATE_EXPECTED set, the expectations are written
    // instead of compared, and the test is skipped: a test that compares its
    // output with itself could never fail.
    const bool regenerate = getenv("TRELLAN_REGENERATE_EXPECTED") != nullptr;
    for (const char *name : {"full", "inherit"}) {
        CapturedLog log;
        GrammarHolder grammar;
        ASSERT_EQ(ReadGrammar(grammar.get(), kData + name + ".grammar", log.log(), kSchema.c_str()), RC_SUCCESS)
            << name << "\n"
            << log.all();
        std::string dump = DumpGrammar(grammar.get());
        if (regenerate) {
            WriteFile(kData + name + ".dump", dump);
            WriteFile(kData + name + ".messages", log.all());
            continue;
        }
        std::string expected = ReadFile(kData + name + ".dump");
        EXPECT_EQ(dump, expected) << name;
        std::string messages = ReadFile(kData + name + ".messages");
        EXPECT_EQ(log.all(), messages) << name;
    }
    if (regenerate)
        GTEST_SKIP() << "expectations regenerated, not compared: review them with git diff";
}

TEST(GrammarFiles, WriteReadWriteGivesTheSameBytes)
{
    TempDir dir;
    for (const char *name : {"full", "inherit"}) {
        GrammarHolder first;
        ASSERT_EQ(ReadGrammar(first.get(), kData + name + ".grammar"), RC_SUCCESS) << name;
        std::string once = WriteGrammar(first.get(), dir.file(std::string(name) + "-1.grammar"));
        EXPECT_TRUE(XmllintAccepts(dir.file(std::string(name) + "-1.grammar"), kSchema)) << once;
        EXPECT_EQ(once.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << once;
        EXPECT_NE(once.find("\n    <grammar"), std::string::npos) << once;

        GrammarHolder second;
        CapturedLog log;
        ASSERT_EQ(ReadGrammar(second.get(), dir.file(std::string(name) + "-1.grammar"), log.log()), RC_SUCCESS)
            << log.all();
        EXPECT_EQ(DumpGrammar(second.get()), DumpGrammar(first.get())) << name;
        std::string twice = WriteGrammar(second.get(), dir.file(std::string(name) + "-2.grammar"));
        EXPECT_EQ(twice, once) << name;
    }
}

// A structure whose parent comes later in the file: its elements named like
// the parent's derive from them once the parent is set (the file gives only
// what they change), the others get their kind's defaults.  An unchanged
// derived element is not written, also when the parent's element has colours.
TEST(GrammarFiles, ElementsOfAStructureWhoseParentComesLater)
{
    const std::string document = R"xx(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17"><grammar name="g">
<structure name="C" extends="P">
    <number name="count" strokecolor="112233"/>
    <number name="x" display="hex" length="4"/>
    <offset name="o" follownullreference="no"/>
    <string name="s" type="zero-terminated"/>
</structure>
<structure name="P">
    <number name="count" length="2" display="octal" endian="little" fillcolor="FFEE00"/>
    <number name="y" length="2" strokecolor="AABBCC"><mask name="low" value="0xF"><description>Low</description></mask></number>
</structure>
</grammar></tgrm>
)xx";
    TempDir dir;
    WriteFile(dir.file("forward.grammar"), document);
    GrammarHolder first;
    CapturedLog log;
    ASSERT_EQ(ReadGrammar(first.get(), dir.file("forward.grammar"), log.log()), RC_SUCCESS) << log.all();
    auto element = [](HGRAMMAR grammar, const char *structureName, const char *name) {
        HSTRUCTURE structure = nullptr;
        bool found = false;
        GrammarQueryNodeByName(grammar, Text(structureName).get(), &structure, &found);
        StructureElement *e = nullptr;
        if (found)
            StructureQueryElementByName(structure, Text(name).get(), &e, &found);
        return found ? e : nullptr;
    };
    StructureElement *count = element(first.get(), "C", "count");
    ASSERT_NE(count, nullptr);
    StructureElement *parent = nullptr;
    StructureElementQueryParent(count, &parent);
    EXPECT_EQ(parent, element(first.get(), "P", "count"));
    int64_t length = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BITS;
    StructureElementQueryLength(count, &length, &text, &unit);
    EXPECT_EQ(length, 2);
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    StructureElementNumberQueryDisplay(count, &display);
    EXPECT_EQ(display, NUMBER_DISPLAY_OCTAL);
    bool derived = false;
    StructureElementNumberQueryTypeDerived(count, &derived);
    EXPECT_TRUE(derived);
    StructureElement *x = element(first.get(), "C", "x");
    ASSERT_NE(x, nullptr);
    NUMBER_TYPE type = static_cast<NUMBER_TYPE>(0);
    StructureElementNumberQueryType(x, &type);
    EXPECT_EQ(type, NUMBER_INTEGER);
    StructureElementNumberQueryDisplay(x, &display);
    EXPECT_EQ(display, NUMBER_DISPLAY_HEX);
    StructureElementQueryLength(x, &length, &text, &unit);
    EXPECT_EQ(length, 4);

    std::string once = WriteGrammar(first.get(), dir.file("forward-1.grammar"));
    // C's count as it is written: only the colour it sets itself.
    const size_t start = once.find("<number name=\"count\"");
    const std::string line = once.substr(start, once.find('\n', start) - start);
    EXPECT_NE(line.find("strokecolor=\"112233\""), std::string::npos) << line;
    EXPECT_EQ(line.find("type="), std::string::npos) << line;
    EXPECT_EQ(line.find("length="), std::string::npos) << line;
    EXPECT_EQ(once.find("name=\"y\"", once.find("name=\"C\"")), once.find("name=\"y\"", once.find("name=\"P\"")))
        << "the unchanged derived element is written:\n"
        << once;
    GrammarHolder second;
    ASSERT_EQ(ReadGrammar(second.get(), dir.file("forward-1.grammar")), RC_SUCCESS);
    EXPECT_EQ(DumpGrammar(second.get()), DumpGrammar(first.get()));
    EXPECT_EQ(IdsInOrderOfAppearance(WriteGrammar(second.get(), dir.file("forward-2.grammar"))),
              IdsInOrderOfAppearance(once));
}

// A structure's own element that comes after the parent's element of its
// name is an element of its own, and takes a name of its own; the elements it
// inherits keep their parent's names.  The structure is the same whether its
// parent (and the parent's parent) come before or after it in the file, and
// it reads back as it was written.
TEST(GrammarFiles, OwnElementAfterTheInheritedOneOfItsName)
{
    const std::map<char, std::string> structures = {
        {'Q', R"(<structure name="Q"><number name="q" length="1"/><number name="r" length="1"/></structure>)"},
        {'P', R"(<structure name="P" extends="Q"><number name="p" length="1"/></structure>)"},
        {'C', R"(<structure name="C" extends="P"><number name="p" length="2"/><number name="q" length="4"/>)"
              R"(</structure>)"},
    };
    // C's elements: name, then "<" and the parent's element it derives from.
    auto describe = [](HGRAMMAR grammar) {
        std::string text;
        HSTRUCTURE structure = nullptr;
        bool found = false;
        GrammarQueryNodeByName(grammar, Text("C").get(), &structure, &found);
        int32_t count = 0;
        if (found)
            StructureQueryElementCount(structure, &count);
        for (int32_t i = 0; i < count; i++) {
            StructureElement *element = nullptr;
            StructureElement *parent = nullptr;
            HSTRING name = nullptr;
            StructureQueryElementByIndex(structure, i, &element);
            StructureElementQueryName(element, &name);
            StructureElementQueryParent(element, &parent);
            text += Utf8(name) + (parent ? "<" : "");
            if (parent && StructureElementQueryName(parent, &name) == RC_SUCCESS)
                text += Utf8(name);
            text += " ";
        }
        return text;
    };
    TempDir dir;
    for (const char *order : {"QPC", "CPQ", "PCQ", "CQP", "QCP", "PQC"}) {
        std::string document =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\">\n";
        for (const char *at = order; *at; at++)
            document += structures.at(*at) + "\n";
        document += "</grammar></tgrm>\n";
        WriteFile(dir.file("inherit.grammar"), document);
        GrammarHolder first;
        CapturedLog log;
        ASSERT_EQ(ReadGrammar(first.get(), dir.file("inherit.grammar"), log.log()), RC_SUCCESS) << order << log.all();
        EXPECT_EQ(describe(first.get()), "q<q r<r p<p q-1 ") << order;
        std::string once = WriteGrammar(first.get(), dir.file("inherit-1.grammar"));
        GrammarHolder second;
        ASSERT_EQ(ReadGrammar(second.get(), dir.file("inherit-1.grammar")), RC_SUCCESS) << order;
        EXPECT_EQ(describe(second.get()), describe(first.get())) << order << "\n" << once;
        EXPECT_EQ(DumpGrammar(second.get()), DumpGrammar(first.get())) << order;
        EXPECT_EQ(WriteGrammar(second.get(), dir.file("inherit-2.grammar")), once) << order;
    }
}

// A derived offset whose links (the element giving the referenced size, the
// one its value is relative to) are its parent's has them from the parent:
// it is unchanged, so it is not written, and the grammar reads back the same,
// whether the parent comes before or after the structure that derives from it.
TEST(GrammarFiles, DerivedOffsetWithItsParentsLinks)
{
    const std::string parent = R"(<structure name="P"><number name="count" id="11" length="1"/>)"
                               R"(<offset name="table" length="4" references="T" referenced-size="id:11" )"
                               R"(relative-to="id:11"/></structure>)";
    const std::string child = R"(<structure name="C" extends="P"><number name="extra" length="2"/></structure>)";
    const std::string target = R"(<structure name="T"><binary name="rows" length="remaining"/></structure>)";
    TempDir dir;
    for (const bool parentFirst : {true, false}) {
        SCOPED_TRACE(parentFirst ? "parent first" : "parent later");
        WriteFile(dir.file("links.grammar"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">"
                                             "<grammar name=\"g\">" +
                                                 (parentFirst ? parent + child : child + parent) + target +
                                                 "</grammar></tgrm>\n");
        GrammarHolder first;
        CapturedLog log;
        ASSERT_EQ(ReadGrammar(first.get(), dir.file("links.grammar"), log.log()), RC_SUCCESS) << log.all();
        std::string once = WriteGrammar(first.get(), dir.file("links-1.grammar"));
        const size_t start = once.find("<structure name=\"C\"");
        ASSERT_NE(start, std::string::npos) << once;
        const std::string written = once.substr(start, once.find("</structure>", start) - start);
        EXPECT_EQ(written.find("table"), std::string::npos) << written;
        GrammarHolder second;
        ASSERT_EQ(ReadGrammar(second.get(), dir.file("links-1.grammar")), RC_SUCCESS);
        EXPECT_EQ(DumpGrammar(second.get()), DumpGrammar(first.get()));
        EXPECT_EQ(WriteGrammar(second.get(), dir.file("links-2.grammar")), once);
    }
}

// A number type the reader does not know ("i+nteger") is not set, so the
// number has the default type; in a structure whose parent comes later it
// was marked as set, written as no type and read back as the default: the
// second reading differed from the first.
TEST(GrammarFiles, UnknownNumberTypeIsTheDefaultWhereverTheParentIs)
{
    const std::string parent = R"(<structure name="P"><number name="a" length="1"/></structure>)";
    const std::string child = R"(<structure name="C" extends="P"><number name="b" type="i+nteger" length="8"/>)"
                              R"(</structure>)";
    TempDir dir;
    for (const bool parentFirst : {true, false}) {
        SCOPED_TRACE(parentFirst ? "parent first" : "parent later");
        WriteFile(dir.file("type.grammar"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">"
                                            "<grammar name=\"g\">" +
                                                (parentFirst ? parent + child : child + parent) +
                                                "</grammar></tgrm>\n");
        GrammarHolder first;
        CapturedLog log;
        ASSERT_EQ(ReadGrammar(first.get(), dir.file("type.grammar"), log.log()), RC_SUCCESS) << log.all();
        const std::string once = WriteGrammar(first.get(), dir.file("type-1.grammar"));
        EXPECT_NE(once.find(R"(<number name="b" id=)"), std::string::npos) << once;
        GrammarHolder second;
        ASSERT_EQ(ReadGrammar(second.get(), dir.file("type-1.grammar")), RC_SUCCESS);
        EXPECT_EQ(DumpGrammar(second.get()), DumpGrammar(first.get()));
        EXPECT_EQ(WriteGrammar(second.get(), dir.file("type-2.grammar")), once);
    }
}

// A writing without the identifiers' numbers: a reading numbers the objects
// it makes afresh, and the first reading may make some it later drops.
std::string WithoutIdNumbers(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"((id="|id:)[0-9]+)"), "$1");
}

// Reads the document, writes it, reads the writing and writes again: both
// readings give the same grammar (unless sameDump is false: an attribute set
// equal to what it would inherit then reads back as inherited) and both
// writings the same bytes once identifiers are numbered by their first
// appearance.  The first writing, and the messages of the first reading.
struct RoundTripped {
    std::string once;
    std::string messages;
    std::string dump; // of the first reading
};

RoundTripped ExpectRoundTrip(const std::string &document, TempDir &dir, bool sameDump = true)
{
    RoundTripped result;
    WriteFile(dir.file("in.grammar"), document);
    GrammarHolder first;
    CapturedLog log;
    EXPECT_EQ(ReadGrammar(first.get(), dir.file("in.grammar"), log.log()), RC_SUCCESS) << log.all();
    result.messages = log.all();
    result.dump = DumpGrammar(first.get());
    result.once = WriteGrammar(first.get(), dir.file("once.grammar"));
    GrammarHolder second;
    CapturedLog again;
    EXPECT_EQ(ReadGrammar(second.get(), dir.file("once.grammar"), again.log()), RC_SUCCESS) << again.all();
    if (sameDump) {
        EXPECT_EQ(DumpGrammar(second.get()), DumpGrammar(first.get())) << result.once;
    }
    EXPECT_EQ(IdsInOrderOfAppearance(WriteGrammar(second.get(), dir.file("twice.grammar"))),
              IdsInOrderOfAppearance(result.once));
    return result;
}

// The written tag that begins with what, up to its '>': a failure (showing
// the writing) where the writing has none.
::testing::AssertionResult WrittenTag(const std::string &written, const std::string &what, std::string *tag)
{
    const size_t start = written.find(what);
    if (start == std::string::npos)
        return ::testing::AssertionFailure() << written;
    *tag = written.substr(start, written.find('>', start) - start);
    return ::testing::AssertionSuccess();
}

std::string Document(const std::string &structures)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\">" + structures +
           "</grammar></tgrm>\n";
}

// A description is its text whatever form the file gives it: CDATA sections,
// alone or among text and entity references, and blanks only, on the
// grammar, a structure, a number, a fixed value and a mask.  Written and read
// back, each is the same.
TEST(GrammarFiles, DescriptionsInEveryFormSurviveAWriting)
{
    const struct {
        const char *written; // as the file gives it
        const char *text;    // as it reads
    } forms[] = {
        {"<![CDATA[x < 5 && y > 2]]>", "x < 5 && y > 2"},
        {"before <![CDATA[<cdata>]]> after", "before <cdata> after"},
        {"<![CDATA[a]]><![CDATA[b]]>&amp;<![CDATA[]]>c", "ab&c"},
        {"   ", "   "},
        {"\n\t \n", "\n\t \n"},
        {" <![CDATA[ ]]> ", "   "},
    };
    TempDir dir;
    for (const auto &form : forms) {
        SCOPED_TRACE(form.written);
        const std::string d = std::string("<description>") + form.written + "</description>";
        const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar "
                                     "name=\"g\">" +
                                     d + "<structure name=\"S\">" + d + "<number name=\"n\" length=\"1\">" + d +
                                     "<fixedvalue name=\"v\" value=\"1\">" + d + "</fixedvalue><mask name=\"m\" " +
                                     "value=\"0x0F\">" + d + "</mask></number></structure></grammar></tgrm>\n";
        const RoundTripped result = ExpectRoundTrip(document, dir);
        EXPECT_EQ(result.messages, "");
        int found = 0;
        const std::string wanted = std::string("desc=\"") + form.text + "\"";
        for (size_t at = result.dump.find(wanted); at != std::string::npos; at = result.dump.find(wanted, at + 1))
            found++;
        EXPECT_EQ(found, 5) << result.dump;
    }
}

// A nested structure that names a parent of its own ("extends") keeps it:
// its elements derive from that parent's, and it is written with it, also
// when its name repeats a top-level structure's or the parent comes later.
// Where the enclosing structure's parent has a nested structure of its name,
// that one is its parent, with or without "extends", and none is written.
TEST(GrammarFiles, NestedStructureWithAParentOfItsOwn)
{
    const std::string base = R"(<structure name="B"><number name="same" length="1"/>)"
                             R"(<number name="changed" length="1"/></structure>)";
    const std::string other = R"(<structure name="P"><structure name="N"><number name="changed" length="4"/>)"
                              R"(</structure></structure>)";
    struct Case {
        const char *name;
        std::string structures;
        const char *parent; // of the nested structure N in E, "" for none
        bool extendsWritten;
    };
    const Case cases[] = {
        {"in a structure without a parent",
         base + R"(<structure name="E"><structure name="N" extends="B"><number name="changed" length="2"/>)"
                R"(</structure></structure>)",
         "B", true},
        {"named like its enclosing structure and a top-level one",
         base + R"(<structure name="E"><structure name="B"><number name="same" length="1"/></structure>)"
                R"(<structure name="N" extends="B"><number name="changed" length="2"/></structure></structure>)",
         "B", true},
        {"in a structure whose parent has a nested structure of its name",
         base + other +
             R"(<structure name="E" extends="P"><structure name="N" extends="B"><number name="own" length="2"/>)"
             R"(</structure></structure>)",
         "N", false},
        {"its parent comes later",
         R"(<structure name="E"><structure name="N" extends="B"><number name="changed" length="2"/>)"
         R"(</structure></structure>)" +
             base,
         "B", true},
        {"derived from the enclosing structure's parent",
         other + R"(<structure name="E" extends="P"><structure name="N"><number name="changed" length="2"/>)"
                 R"(</structure></structure>)",
         "N", false},
        {"without a parent",
         R"(<structure name="E"><structure name="N"><number name="changed" length="2"/></structure></structure>)", "",
         false},
    };
    auto nestedParent = [](HGRAMMAR grammar) {
        HSTRUCTURE enclosing = nullptr;
        bool found = false;
        GrammarQueryNodeByName(grammar, Text("E").get(), &enclosing, &found);
        StructureElement *element = nullptr;
        if (found)
            StructureQueryElementByName(enclosing, Text("N").get(), &element, &found);
        HSTRUCTURE nested = nullptr, parent = nullptr;
        if (found)
            StructureElementStructureQueryStructure(element, &nested);
        if (nested)
            StructureQueryParent(nested, &parent);
        HSTRING name = nullptr;
        if (parent)
            StructureQueryName(parent, &name);
        return parent ? Utf8(name) : std::string();
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = Document(c.structures);
        GrammarHolder read;
        WriteFile(dir.file("case.grammar"), document);
        ASSERT_EQ(ReadGrammar(read.get(), dir.file("case.grammar")), RC_SUCCESS);
        EXPECT_EQ(nestedParent(read.get()), c.parent);
        const RoundTripped written = ExpectRoundTrip(document, dir);
        std::string tag;
        ASSERT_TRUE(WrittenTag(written.once, "<structure name=\"N\"", &tag));
        EXPECT_EQ(tag.find("extends=") != std::string::npos, c.extendsWritten) << tag;
        GrammarHolder again;
        ASSERT_EQ(ReadGrammar(again.get(), dir.file("once.grammar")), RC_SUCCESS);
        EXPECT_EQ(nestedParent(again.get()), c.parent) << written.once;
    }
}

// The top-level structure of that name in a grammar's dump.
std::string DumpedStructure(const std::string &dump, const std::string &name)
{
    const size_t start = dump.find("\nstructure \"" + name + "\"");
    if (start == std::string::npos)
        return "";
    size_t end = dump.find("\nstructure ", start + 1);
    if (end == std::string::npos)
        end = dump.back() == '\n' ? dump.size() - 1 : dump.size();
    return dump.substr(start, end - start);
}

// The written text of the top-level structure of that name, without the
// identifiers' numbers.
std::string WrittenStructure(const std::string &written, const std::string &name)
{
    const std::string text = WithoutIdNumbers(written);
    const size_t start = text.find("\n        <structure name=\"" + name + "\"");
    if (start == std::string::npos)
        return "";
    const size_t line = text.find('\n', start + 1);
    if (text.compare(line - 2, 2, "/>") == 0) // a structure without elements
        return text.substr(start, line - start);
    return text.substr(start, text.find("\n        </structure>", start) - start);
}

// A structure's elements in short: each name, "<" when it derives from a
// parent element, ":" and its length in bytes (numbers), and a nested
// structure's elements in braces.
std::string Outline(HSTRUCTURE structure)
{
    std::string text;
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; i++) {
        StructureElement *element = nullptr;
        StructureElement *parent = nullptr;
        HSTRING name = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureQueryElementByIndex(structure, i, &element);
        StructureElementQueryName(element, &name);
        StructureElementQueryParent(element, &parent);
        StructureElementQueryType(element, &kind);
        text += (i ? " " : "") + Utf8(name) + (parent ? "<" : "");
        if (kind == ELEMENT_NUMBER) {
            int64_t length = 0;
            HSTRING expression = nullptr;
            LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
            StructureElementQueryLength(element, &length, &expression, &unit);
            text += ":" + std::to_string(length);
        } else if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE nested = nullptr;
            StructureElementStructureQueryStructure(element, &nested);
            text += "{" + (nested ? Outline(nested) : std::string()) + "}";
        }
    }
    return text;
}

std::string OutlineOf(HGRAMMAR grammar, const char *name)
{
    HSTRUCTURE structure = nullptr;
    bool found = false;
    GrammarQueryNodeByName(grammar, Text(name).get(), &structure, &found);
    return found ? Outline(structure) : "(no structure " + std::string(name) + ")";
}

// The nested structures of a structure that extends another derive from the
// parent's nested structures of their names, and their elements from those
// structures' elements as a top-level structure's do: an own element named
// like the parent's derives from it (it does not come after it as another
// element), the parent's others are filled in around it, and an own element
// named like one it comes after is an element of its own.  The same whether
// the parent comes first or later in the file, at every depth; and the
// grammar reads back as it was written, without growing.
TEST(GrammarFiles, NestedStructuresOfAStructureWhoseParentComesLater)
{
    struct Case {
        const char *name;
        std::string parent;  // B
        std::string child;   // D, extends B
        const char *outline; // of D
    };
    const Case cases[] = {
        {"an own element named like the parent's first",
         R"(<structure name="B"><number name="tag" length="1"/><structure name="I"><number name="a" length="1"/>)"
         R"(<number name="b" length="1"/></structure></structure>)",
         R"(<structure name="D" extends="B"><structure name="I"><number name="a" length="2"/></structure>)"
         R"(</structure>)",
         "tag<:1 I<{a<:2 b<:1}"},
        {"an own element after another, named like the parent's",
         R"(<structure name="B"><structure name="I"><number name="a" length="1"/></structure></structure>)",
         R"(<structure name="D" extends="B"><structure name="I"><number name="x" length="2"/>)"
         R"(<number name="a" length="2"/></structure></structure>)",
         "I<{a<:1 x:2 a-1:2}"},
        {"an own element named like the parent's, before the parent's others",
         R"(<structure name="B"><structure name="I"><number name="a" length="1"/><number name="b" length="1"/>)"
         R"(</structure></structure>)",
         R"(<structure name="D" extends="B"><structure name="I"><number name="b" length="4"/>)"
         R"(</structure></structure>)",
         "I<{a<:1 b<:4}"},
        {"an own element of a name of its own",
         R"(<structure name="B"><structure name="I"><number name="a" length="1"/><number name="b" length="1"/>)"
         R"(</structure></structure>)",
         R"(<structure name="D" extends="B"><structure name="I"><number name="extra" length="2"/>)"
         R"(</structure></structure>)",
         "I<{a<:1 b<:1 extra:2}"},
        {"two levels of nesting",
         R"(<structure name="B"><structure name="I"><number name="a" length="1"/><structure name="J">)"
         R"(<number name="c" length="1"/></structure></structure></structure>)",
         R"(<structure name="D" extends="B"><structure name="I"><structure name="J"><number name="y" length="1"/>)"
         R"(<number name="c" length="8"/></structure><number name="a" length="2"/></structure></structure>)",
         "I<{a<:1 J<{c<:1 y:1 c-1:8} a-1:2}"},
        {"two levels, own elements named like the parent's",
         R"(<structure name="B"><structure name="I"><number name="a" length="1"/><structure name="J">)"
         R"(<number name="c" length="1"/><number name="d" length="1"/></structure></structure></structure>)",
         R"(<structure name="D" extends="B"><structure name="I"><number name="a" length="2"/><structure name="J">)"
         R"(<number name="d" length="8"/></structure></structure></structure>)",
         "I<{a<:2 J<{c<:1 d<:8}}"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        for (const bool parentFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (parentFirst ? ", parent first" : ", parent later"));
            const std::string document = Document(parentFirst ? c.parent + c.child : c.child + c.parent);
            const RoundTripped written = ExpectRoundTrip(document, dir);
            EXPECT_EQ(written.messages, "");
            GrammarHolder read;
            ASSERT_EQ(ReadGrammar(read.get(), dir.file("in.grammar")), RC_SUCCESS);
            EXPECT_EQ(OutlineOf(read.get(), "D"), c.outline);
            GrammarHolder again;
            ASSERT_EQ(ReadGrammar(again.get(), dir.file("once.grammar")), RC_SUCCESS);
            EXPECT_EQ(OutlineOf(again.get(), "D"), c.outline) << written.once;
        }
    }
}

// A structure derives from a parent that is still to change when its own
// parent, or a parent of a structure nested in it or enclosing it, comes
// later in the file: the derivation waits until that link is set, and so
// copies what the link brings.  Derived earlier, it lacked those elements, and
// the grammar read from its writing differed again (found by the random
// round trips).
TEST(GrammarFiles, ParentsThatChangeLaterInTheFile)
{
    const std::string laterI =
        R"(<structure name="P"><structure name="I"><number name="a" length="2"/></structure></structure>)";
    struct Case {
        const char *name;
        std::string structures;
        const char *structure; // the one outlined
        const char *outline;
    };
    const Case cases[] = {
        {"a nested parent whose enclosing structure's parent comes later",
         R"(<structure name="B" extends="P"><structure name="I" id="5"><number name="b" length="1"/></structure>)"
         R"(</structure><structure name="E"><structure name="X" extends="id:5"><number name="c" length="4"/>)"
         R"(</structure></structure>)" +
             laterI,
         "E", "X{a<:2 b<:1 c:4}"},
        {"a parent whose nested structure's parent comes later",
         R"(<structure name="B"><structure name="I" extends="P"><number name="b" length="1"/></structure>)"
         R"(</structure><structure name="C" extends="B"><number name="c" length="4"/></structure>)"
         R"(<structure name="P"><number name="a" length="2"/></structure>)",
         "C", "I<{a<:2 b<:1} c:4"},
        {"a nested parent defined later, whose enclosing structure's parent comes later still",
         R"(<structure name="E"><structure name="X" extends="id:5"><number name="c" length="4"/></structure>)"
         R"(</structure><structure name="B" extends="P"><structure name="I" id="5"/></structure>)" +
             laterI,
         "E", "X{a<:2 c:4}"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RoundTripped written = ExpectRoundTrip(Document(c.structures), dir);
        EXPECT_EQ(written.messages, "");
        GrammarHolder read;
        ASSERT_EQ(ReadGrammar(read.get(), dir.file("in.grammar")), RC_SUCCESS);
        EXPECT_EQ(OutlineOf(read.get(), c.structure), c.outline);
        GrammarHolder again;
        ASSERT_EQ(ReadGrammar(again.get(), dir.file("once.grammar")), RC_SUCCESS);
        EXPECT_EQ(OutlineOf(again.get(), c.structure), c.outline) << written.once;
    }
}

// An offset without "references" references the structure of its own name,
// unless it derives from a parent offset: then it has the parent's target,
// as it has every attribute it does not set itself (the parent's own name
// when the parent gives none either).  The same with the parent first or
// later in the file, and after a writing.
TEST(GrammarFiles, OffsetWithoutReferencesTakesItsParentsTarget)
{
    const std::string targets = R"(<structure name="T"/><structure name="U"/>)";
    struct Case {
        const char *name;
        std::string parent; // P
        std::string child;  // C, extends P
        const char *target; // of C's offset o
        const char *messages;
    };
    const Case cases[] = {
        {"derived, the parent names a target",
         R"(<structure name="P"><offset name="o" length="4" references="T"/></structure>)",
         R"(<structure name="C" extends="P"><offset name="o" length="2"/></structure>)", "T", ""},
        {"derived, a target of its own",
         R"(<structure name="P"><offset name="o" length="4" references="T"/></structure>)",
         R"(<structure name="C" extends="P"><offset name="o" references="U"/></structure>)", "U", ""},
        {"derived, the parent names none",
         R"(<structure name="P"><offset name="o" length="4"/></structure><structure name="o"/>)",
         R"(<structure name="C" extends="P"><offset name="o" length="2"/></structure>)", "o", ""},
        {"not derived: the parent's element of its name is a number",
         R"(<structure name="P"><number name="o" length="4"/></structure><structure name="o"/>)",
         R"(<structure name="C" extends="P"><offset name="o" length="2"/></structure>)", "o",
         "STR 2 Element 'o' in structure 'C' has different type than parent\n"},
        {"not derived: it comes after the parent's offset of its name",
         R"(<structure name="P"><offset name="o" references="T"/><number name="x" length="1"/></structure>)"
         R"(<structure name="o"/>)",
         R"(<structure name="C" extends="P"><number name="x" length="2"/><offset name="o" length="2"/>)"
         R"(</structure>)",
         "o", ""},
        {"not derived, its own name never defined", R"(<structure name="P"><number name="n" length="4"/></structure>)",
         R"(<structure name="C" extends="P"><offset name="o" length="2"/></structure>)", "o",
         "SRD 2 Grammar inconsistency: Adding referenced structure 'o' to grammar\n"},
    };
    // The target of C's last offset.
    auto target = [](HGRAMMAR grammar) {
        HSTRUCTURE structure = nullptr, referenced = nullptr;
        StructureElement *offset = nullptr;
        bool found = false;
        GrammarQueryNodeByName(grammar, Text("C").get(), &structure, &found);
        int32_t count = 0;
        if (found)
            StructureQueryElementCount(structure, &count);
        for (int32_t i = 0; i < count; i++) {
            StructureElement *element = nullptr;
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            StructureQueryElementByIndex(structure, i, &element);
            StructureElementQueryType(element, &kind);
            offset = kind == ELEMENT_OFFSET ? element : offset;
        }
        if (offset)
            StructureElementOffsetQueryReferencedStructure(offset, &referenced);
        HSTRING name = nullptr;
        if (referenced)
            StructureQueryName(referenced, &name);
        return referenced ? Utf8(name) : std::string("(none)");
    };
    TempDir dir;
    for (const Case &c : cases) {
        for (const bool parentFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (parentFirst ? ", parent first" : ", parent later"));
            const RoundTripped written =
                ExpectRoundTrip(Document((parentFirst ? c.parent + c.child : c.child + c.parent) + targets), dir);
            EXPECT_EQ(written.messages, c.messages);
            GrammarHolder read;
            ASSERT_EQ(ReadGrammar(read.get(), dir.file("in.grammar")), RC_SUCCESS);
            EXPECT_EQ(target(read.get()), c.target);
            GrammarHolder again;
            ASSERT_EQ(ReadGrammar(again.get(), dir.file("once.grammar")), RC_SUCCESS);
            EXPECT_EQ(target(again.get()), c.target) << written.once;
        }
    }
}

// The values of a derived number (minimum, maximum, fixed values, a mask's
// named values) are read in the form the element has with its parent's type
// and signedness: a float stays a float in a float element, an integer takes
// the parent's signedness.  With the parent later in the file the element's
// form is known only at the end; the values are the same either way.
TEST(GrammarFiles, ValuesOfADerivedNumberWhoseParentComesLater)
{
    const std::string parent =
        R"(<structure name="P"><number name="f" type="float" length="8"/>)"
        R"(<number name="s" type="integer" length="2" signed="yes"/><number name="u" length="2"/></structure>)";
    const std::string child =
        R"(<structure name="C" extends="P"><number name="f" minval="-1.5" maxval="2.25e3">)"
        R"(<fixedvalues><fixedvalue name="x" value="0.1"/><fixedvalue name="y" value="7"/></fixedvalues></number>)"
        R"(<number name="s" minval="-3" maxval="0xFFFF"><mask name="m" value="0xF"><fixedvalue name="n" value="-1"/>)"
        R"(</mask></number><number name="u" minval="1.75" maxval="-1"/></structure>)";
    TempDir dir;
    const RoundTripped first = ExpectRoundTrip(Document(parent + child), dir);
    const RoundTripped later = ExpectRoundTrip(Document(child + parent), dir);
    const std::string dumped = DumpedStructure(first.dump, "C");
    EXPECT_NE(dumped.find(R"(min=t5:"-1.500000" max=t5:"2250.000000")"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find(R"(fixed t5:"0.100000" name="x")"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find(R"(fixed t3:"7" name="y")"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find(R"(min=t4:"-3" max=t4:"65535")"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find(R"(value t4:"-1" name="n")"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find(R"(min=t3:"1" max=t3:"18446744073709551615")"), std::string::npos) << dumped;
    EXPECT_EQ(DumpedStructure(later.dump, "C"), dumped);
    EXPECT_EQ(WrittenStructure(later.once, "C"), WrittenStructure(first.once, "C"));
}

// An attribute a structure or element sets itself is written whenever it
// differs from what it would inherit without it, also where it equals the
// kind's default: left out, it read back as the parent's (found by the
// grammar_read fuzzer from a random seed).  For each case the grammar reads
// back the same, with the parent first and later in the file.
TEST(GrammarFiles, OverridesOfWhatIsInheritedAreWritten)
{
    struct Case {
        const char *name;
        std::string parent;  // B
        std::string child;   // D, extends B
        const char *written; // in D as written
    };
    const Case cases[] = {
        {"integer over a float", R"(<structure name="B"><number name="n" type="float" length="4"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" type="integer"/></structure>)", R"(type="integer")"},
        {"decimal over octal", R"(<structure name="B"><number name="n" length="1" display="octal"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" display="decimal"/></structure>)", R"(display="decimal")"},
        {"decimal over hex", R"(<structure name="B"><number name="n" length="1" display="hex"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" display="decimal"/></structure>)", R"(display="decimal")"},
        {"no byte alignment over left",
         R"(<structure name="B"><number name="n" length="4" lengthunit="bit" bytealignment="left"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" bytealignment="no"/></structure>)",
         R"(bytealignment="no")"},
        {"another value expression",
         R"(<structure name="B"><number name="n" length="1" valueexpression="n + 1"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" valueexpression="n + 2"/></structure>)",
         R"(valueexpression="n + 2")"},
        {"an offset in hex over decimal",
         R"(<structure name="B"><offset name="o" length="1" references="B" display="decimal"/></structure>)",
         R"(<structure name="D" extends="B"><offset name="o" references="B" display="hex"/></structure>)",
         R"(display="hex")"},
        {"an offset that does not follow null over one that does",
         R"(<structure name="B"><offset name="o" length="1" references="B"/></structure>)",
         R"(<structure name="D" extends="B"><offset name="o" references="B" follownullreference="no"/></structure>)",
         R"(follownullreference="no")"},
        {"white and black over colours",
         R"(<structure name="B"><number name="n" length="1" fillcolor="FF0000" strokecolor="00FF00"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" fillcolor="FFFFFF" strokecolor="000000"/></structure>)",
         R"(strokecolor="000000" fillcolor="FFFFFF")"},
        {"a nested structure's fixed order over variable",
         R"(<structure name="B"><structure name="N" order="variable"><number name="x" length="1"/></structure>)"
         R"(</structure>)",
         R"(<structure name="D" extends="B"><structure name="N" order="fixed"/></structure>)", R"(order="fixed")"},
        {"a nested structure's length offset 0 over 3",
         R"(<structure name="B"><structure name="N" lengthoffset="3"><number name="x" length="1"/></structure>)"
         R"(</structure>)",
         R"(<structure name="D" extends="B"><structure name="N" lengthoffset="0"/></structure>)",
         R"(lengthoffset="0")"},
        {"a nested structure's byte order",
         R"(<structure name="B"><structure name="N"><number name="x" length="2"/></structure></structure>)",
         R"(<structure name="D" extends="B"><structure name="N" endian="little"/></structure>)", R"(endian="little")"},
        {"black in a nested structure of a red one", R"(<structure name="B"/>)",
         R"(<structure name="D" extends="B" strokecolor="FF0000"><structure name="N" strokecolor="000000">)"
         R"(<number name="x" length="1"/></structure></structure>)",
         R"(<structure name="N" id="" strokecolor="000000")"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        for (const bool parentFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (parentFirst ? ", parent first" : ", parent later"));
            const RoundTripped written =
                ExpectRoundTrip(Document(parentFirst ? c.parent + c.child : c.child + c.parent), dir);
            EXPECT_NE(WrittenStructure(written.once, "D").find(c.written), std::string::npos) << written.once;
        }
    }
}

// A derived element or nested structure that sets any one attribute of its
// own, over what its parent shows, is written with it: one that sets nothing
// is left out, and what tells the two apart must miss nothing.  Each case
// reads, writes and reads again to the same grammar, the parent first in
// the file and later.
TEST(GrammarFiles, EveryAttributeOfADerivedElementIsWritten)
{
    struct Case {
        const char *name;
        const char *parent; // the element of B
        const char *child;  // the element of D, which extends B
    };
    const char *number = R"(<number name="n" length="1"/>)";
    const char *offset = R"(<offset name="o" length="1" references="T"/>)";
    const char *string = R"(<string name="s" type="fixed-length" length="2"/>)";
    const char *nested = R"(<structure name="N"><number name="x" length="1"/></structure>)";
    const Case cases[] = {
        {"a description", number, R"(<number name="n"><description>own</description></number>)"},
        {"a comment", number, R"(<!--own--><number name="n"/>)"},
        {"disabled", number, R"(<number name="n" disabled="yes"/>)"},
        {"unused", number, R"(<number name="n" unused="yes"/>)"},
        {"must match", number, R"(<number name="n" mustmatch="yes"/>)"},
        {"a least repetition", number, R"(<number name="n" repeatmin="0"/>)"},
        {"a most repetition", number, R"(<number name="n" repeatmax="3"/>)"},
        {"a least value", number, R"(<number name="n" minval="1"/>)"},
        {"a greatest value", number, R"(<number name="n" maxval="9"/>)"},
        {"a stroke colour", number, R"(<number name="n" strokecolor="FF0000"/>)"},
        {"a fill colour", number, R"(<number name="n" fillcolor="00FF00"/>)"},
        {"fixed values", number,
         R"(<number name="n"><fixedvalues><fixedvalue name="a" value="1"/></fixedvalues></number>)"},
        {"a script", number,
         R"(<number name="n"><script name="S" type="Element"><source language="Lua">return 1</source></script></number>)"},
        {"a length", number, R"(<number name="n" length="2"/>)"},
        {"a number type", number, R"(<number name="n" type="float" length="4"/>)"},
        {"signedness", number, R"(<number name="n" signed="yes"/>)"},
        {"a byte order", number, R"(<number name="n" endian="little"/>)"},
        {"a display", number, R"(<number name="n" display="hex"/>)"},
        {"a byte alignment", R"(<number name="n" length="4" lengthunit="bit"/>)",
         R"(<number name="n" bytealignment="left"/>)"},
        {"a value expression", number, R"(<number name="n" valueexpression="n + 1"/>)"},
        {"a mask", number, R"(<number name="n"><mask name="m" value="0x3"/></number>)"},
        {"an offset's length", offset, R"(<offset name="o" length="2" references="T"/>)"},
        {"an offset's addition", offset, R"(<offset name="o" references="T" additional="2"/>)"},
        {"an offset's display", offset, R"(<offset name="o" references="T" display="octal"/>)"},
        {"an offset's byte order", offset, R"(<offset name="o" references="T" endian="little"/>)"},
        {"an offset that does not follow null", offset,
         R"(<offset name="o" references="T" follownullreference="no"/>)"},
        {"an offset's target", offset, R"(<offset name="o" references="U"/>)"},
        {"an offset's value expression", offset, R"(<offset name="o" references="T" valueexpression="o + 1"/>)"},
        {"a string's type", string, R"(<string name="s" type="zero-terminated"/>)"},
        {"a string's encoding", string, R"(<string name="s" encoding="UTF-8"/>)"},
        {"a string's delimiter", R"(<string name="s" type="delimiter-terminated" delimiter="00"/>)",
         R"(<string name="s" delimiter="0A"/>)"},
        {"a binary's length", R"(<binary name="b" length="1"/>)", R"(<binary name="b" length="2"/>)"},
        {"a grammar reference's file", R"(<grammarref name="g" filename="a.grammar"/>)",
         R"(<grammarref name="g" filename="b.grammar"/>)"},
        {"a grammar reference's type", R"(<grammarref name="g" uti="org.example.a"/>)",
         R"(<grammarref name="g" uti="org.example.b"/>)"},
        {"a grammar reference's extension", R"(<grammarref name="g" fileextension="a"/>)",
         R"(<grammarref name="g" fileextension="b"/>)"},
        {"a structure reference's target", R"(<structref name="r" structure="T"/>)",
         R"(<structref name="r" structure="U"/>)"},
        {"a script element's script",
         R"(<scriptelement name="c"><script name="A" type="Element"><source language="Lua">return 1</source></script></scriptelement>)",
         R"(<scriptelement name="c"><script name="B" type="Element"><source language="Lua">return 2</source></script></scriptelement>)"},
        {"a nested structure's alignment", nested, R"(<structure name="N" alignment="2"/>)"},
        {"a nested structure's length", nested, R"(<structure name="N" length="3"/>)"},
        {"a nested structure's least repetition", nested, R"(<structure name="N" repeatmin="0"/>)"},
        {"a nested structure's most repetition", nested, R"(<structure name="N" repeatmax="2"/>)"},
        {"a nested structure's encoding", nested, R"(<structure name="N" encoding="UTF-8"/>)"},
        {"a nested structure's signedness", nested, R"(<structure name="N" signed="yes"/>)"},
        {"a nested structure's fill colour", nested, R"(<structure name="N" fillcolor="00FF00"/>)"},
        {"a nested structure's debug flag", nested, R"(<structure name="N" debug="yes"/>)"},
        {"a nested structure's value expression", nested, R"(<structure name="N" valueexpression="x"/>)"},
        {"a disabled nested structure", nested, R"(<structure name="N" disabled="yes"/>)"},
        {"a nested structure's description", nested,
         R"(<structure name="N"><description>own</description></structure>)"},
        {"a nested structure's comment", nested, R"(<!--own--><structure name="N"/>)"},
        {"a nested structure's building block", nested, R"(<structure name="N" consists-of="T"/>)"},
        {"an element of a nested structure", nested,
         R"(<structure name="N"><number name="x" length="2"/></structure>)"},
    };
    const std::string targets = R"(<structure name="T"><binary name="t" length="1"/></structure>)"
                                R"(<structure name="U"><binary name="u" length="1"/></structure>)";
    TempDir dir;
    for (const Case &c : cases) {
        const std::string parent = std::string(R"(<structure name="B">)") + c.parent + "</structure>";
        const std::string child = std::string(R"(<structure name="D" extends="B">)") + c.child + "</structure>";
        for (const bool parentFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (parentFirst ? ", parent first" : ", parent later"));
            const RoundTripped written =
                ExpectRoundTrip(Document(targets + (parentFirst ? parent + child : child + parent)), dir);
            EXPECT_NE(WrittenStructure(written.once, "D").find('\n', 1), std::string::npos)
                << "D is written with its element: " << written.once;
        }
    }
}

// A repetition count of 1 is left out when written, as the default; but one
// set over a parent's other count must be written, or it reads back as the
// parent's.  One equal to the parent's is nothing of the element's own.
// For elements and nested structures, the parent first or later in the file.
TEST(GrammarFiles, RepeatCountOfOneOverAParentsOther)
{
    struct Case {
        const char *name;
        std::string parent;  // B
        std::string child;   // D, extends B
        const char *written; // in D as written
    };
    const Case cases[] = {
        {"an element's maximum", R"(<structure name="B"><number name="n" length="1" repeatmax="4"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" repeatmax="1"/></structure>)", R"(repeatmax="1")"},
        {"an element's minimum", R"(<structure name="B"><number name="n" length="1" repeatmin="0"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" repeatmin="1"/></structure>)", R"(repeatmin="1")"},
        {"over an expression", R"(<structure name="B"><number name="n" length="1" repeatmax="n + 1"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" repeatmax="1"/></structure>)", R"(repeatmax="1")"},
        {"a nested structure's maximum",
         R"(<structure name="B"><structure name="C" repeatmax="4"><number name="n" length="1"/></structure>)"
         R"(</structure>)",
         R"(<structure name="D" extends="B"><structure name="C" repeatmax="1"/></structure>)", R"(repeatmax="1")"},
        // Equal to what they would inherit: nothing of their own to write.
        {"a nested structure's maximum over the parent's 1", R"(<structure name="B"><structure name="C"/></structure>)",
         R"(<structure name="D" extends="B"><structure name="C" repeatmax="1"/></structure>)", ""},
        {"an element's minimum over the parent's 1", R"(<structure name="B"><number name="n" length="1"/></structure>)",
         R"(<structure name="D" extends="B"><number name="n" repeatmin="1"/></structure>)", ""},
    };
    TempDir dir;
    for (const Case &c : cases) {
        for (const bool parentFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (parentFirst ? ", parent first" : ", parent later"));
            const RoundTripped written =
                ExpectRoundTrip(Document(parentFirst ? c.parent + c.child : c.child + c.parent), dir, *c.written);
            EXPECT_EQ(written.messages, "");
            if (*c.written)
                EXPECT_NE(WrittenStructure(written.once, "D").find(c.written), std::string::npos) << written.once;
            else
                EXPECT_EQ(WrittenStructure(written.once, "D").find("repeat"), std::string::npos) << written.once;
        }
    }
}

// A string type the reader does not know is read as the writer writes it,
// fixed-length, with its length: it was left unset and written as
// fixed-length, so a derived string that said "fixed-length" differed from
// its parent at the first reading and not at the second.
TEST(GrammarFiles, UnknownStringTypeReadsAsFixedLength)
{
    const std::string parent = R"(<structure name="C"><string name="t" type="fixed-le,ngth" length="4"/></structure>)";
    const std::string child =
        R"(<structure name="D" extends="C"><string name="t" type="fixed-length" length="4"/></structure>)";
    TempDir dir;
    for (const bool parentFirst : {true, false}) {
        SCOPED_TRACE(parentFirst ? "parent first" : "parent later");
        const RoundTripped written = ExpectRoundTrip(Document(parentFirst ? parent + child : child + parent), dir);
        EXPECT_NE(written.messages.find("Unknown string type 'fixed-le,ngth' of element 't': fixed-length"),
                  std::string::npos)
            << written.messages;
        EXPECT_NE(WrittenStructure(written.once, "C").find(R"(type="fixed-length" length="4")"), std::string::npos)
            << written.once;
        EXPECT_EQ(WrittenStructure(written.once, "D").find("name=\"t\""), std::string::npos) << written.once;
    }
}

// A colour is six hexadecimal digits; one with a sign or a space among them
// counts as absent, as any other that is no colour: read through sscanf
// alone, "-1" gave a component far out of its range.
TEST(GrammarFiles, ColoursOfSixHexadecimalDigitsOnly)
{
    struct Case {
        const char *color;
        const char *written; // "" for none
    };
    const Case cases[] = {
        {"FFEE-D", ""},
        {"-1-1-1", ""},
        {" 1 2 3", ""},
        {"+1+2+3", ""},
        {"12345", ""},
        {"aabbcc", R"(fillcolor="AABBCC")"},
        {"102030x", R"(fillcolor="102030")"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.color);
        const RoundTripped written =
            ExpectRoundTrip(Document(std::string("<structure name=\"S\"><number name=\"n\" length=\"1\" fillcolor=\"") +
                                     c.color + "\"/></structure>"),
                            dir);
        std::string tag;
        ASSERT_TRUE(WrittenTag(written.once, "<number name=\"n\"", &tag));
        if (*c.written)
            EXPECT_NE(tag.find(c.written), std::string::npos) << tag;
        else
            EXPECT_EQ(tag.find("fillcolor"), std::string::npos) << tag;
    }
}

// A negative constant length is no length: -1 and -2 stand for "remaining"
// and "actual" in the model, so "-2" was written as "actual" and read back as
// "remaining".  The reading refuses it with an error and goes on as if the
// element had no length; the grammar then reads back as it was written.
TEST(GrammarFiles, NegativeElementLengthIsRefused)
{
    struct Case {
        const char *element; // with the length as %s
        const char *length;
    };
    const Case cases[] = {
        {R"(<binary name="e" length="%s" lengthunit="bit"/>)", "-2"},
        {R"(<binary name="e" length="%s"/>)", "-1"},
        {R"(<binary name="e" length="%s"/>)", "0-2"},
        {R"(<custom name="e" length="%s"/>)", "-2"},
        {R"(<custom name="e" length="%s" lengthunit="bit"/>)", "-3"},
        {R"(<string name="e" type="fixed-length" length="%s"/>)", "-2"},
        {R"(<string name="e" type="pascal" length="%s"/>)", "-1"},
        {R"(<number name="e" length="%s"/>)", "-2"},
        {R"(<offset name="e" length="%s" references="S"/>)", "-2"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        char element[160];
        snprintf(element, sizeof element, c.element, c.length);
        SCOPED_TRACE(element);
        const RoundTripped written = ExpectRoundTrip(Document(std::string("<structure name=\"S\">") + element +
                                                              "<number name=\"after\" length=\"2\"/></structure>"),
                                                     dir);
        EXPECT_NE(written.messages.find(std::string("Length '") + c.length + "' not allowed as size of element 'e'"),
                  std::string::npos)
            << written.messages;
        std::string tag;
        ASSERT_TRUE(WrittenTag(written.once, "name=\"e\"", &tag));
        EXPECT_EQ(tag.find("actual"), std::string::npos) << tag;
        EXPECT_EQ(tag.find(std::string("length=\"") + c.length), std::string::npos) << tag;
        EXPECT_NE(WithoutIdNumbers(written.once).find(R"(<number name="after" id="" type="integer" length="2"/>)"),
                  std::string::npos)
            << written.once;
    }
}

// The lengths that are no negative constants read as before.
TEST(GrammarFiles, ElementLengthsThatAreNoNegativeConstants)
{
    struct Case {
        const char *element;
        const char *written; // the length attributes as written
    };
    const Case cases[] = {
        {R"(<binary name="e" length="remaining"/>)", R"(length="remaining")"},
        {R"(<binary name="e" length="3" lengthunit="bit"/>)", R"(length="3" lengthunit="bit")"},
        {R"(<binary name="e" length="0"/>)", R"(length="remaining")"},
        {R"(<binary name="e" length="after - 2"/>)", R"(length="after - 2")"},
        {R"(<binary name="e" length="-after"/>)", R"(length="-after")"},
        {R"(<custom name="e" length="0"/>)", R"(length="0")"},
        {R"(<string name="e" type="fixed-length" length="actual"/>)", R"(length="actual")"},
        {R"(<string name="e" type="fixed-length" length="remaining"/>)", R"(length="remaining")"},
        {R"(<string name="e" type="fixed-length" length="5"/>)", R"(length="5")"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        const RoundTripped written =
            ExpectRoundTrip(Document(std::string("<structure name=\"S\"><number name=\"after\" length=\"2\"/>") +
                                     c.element + "</structure>"),
                            dir);
        EXPECT_EQ(written.messages, "");
        std::string tag;
        ASSERT_TRUE(WrittenTag(written.once, "name=\"e\"", &tag));
        EXPECT_NE(tag.find(c.written), std::string::npos) << tag;
    }
}

} // namespace
