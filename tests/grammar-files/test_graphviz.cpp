// Graphviz export: the DOT text parses with dot, gc counts the structures
// reached and the edges of their elements, and names that record labels give
// a meaning to stay plain text.
#include "element.h"
#include "filestest.h"
#include "qogrammar.h"
#include "structure.h"
#include "structurereader.h"
#include "testsupport.h"
#include "writegraphviz.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace filestest;

namespace {

// The names carry the characters that record labels give a meaning to: bar, braces, backslash and
// angle brackets. Top has five elements, of which four lead to a structure: In{ner} by nesting,
// first and second both to Shared, and self back to Top. Nothing refers to Unreached.
const char kGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
    <grammar name="Graph &lt;test&gt;" start="Top">
        <structure name="Top" strokecolor="FF7F00" fillcolor="112233">
            <number name="a|b" length="1"/>
            <structure name="In{ner}">
                <number name="back\slash" length="1"/>
            </structure>
            <offset name="first" length="4" references="Shared"/>
            <structref name="second" structure="Shared"/>
            <structref name="self" structure="Top"/>
        </structure>
        <structure name="Shared">
            <binary name="x&lt;y&gt;" length="1"/>
        </structure>
        <structure name="Unreached">
            <binary name="never" length="1"/>
        </structure>
    </grammar>
</tgrm>
)";

// A fresh grammar and writer for one test, released at the end of its scope, also when an ASSERT
// returns early. The checks here are EXPECT because ASSERT returns from the function, which a
// constructor does not allow.
struct Export {
    HGRAMMAR grammar = nullptr;
    GraphvizWriter *writer = nullptr;
    Export()
    {
        EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
        EXPECT_EQ(GraphvizWriterCreate(&writer), RC_SUCCESS);
    }
    ~Export()
    {
        GraphvizWriterDestroy(writer);
        GrammarDestroy(grammar);
    }
};

TEST(GraphvizExport, DotParsesAndCountsMatchTheGrammar)
{
    // Skipping returns from the test, so this stands before any file is made.
    if (!HaveProgram("dot") || !HaveProgram("gc"))
        GTEST_SKIP() << "graphviz tools missing";
    TempDir dir;
    WriteFile(dir.file("g.grammar"), kGrammar);
    Export e;
    ASSERT_EQ(GrammarReadFromFile(e.grammar, nullptr, Text(dir.file("g.grammar")).get(), nullptr, nullptr, false),
              RC_SUCCESS);
    std::string dot = dir.file("g.dot");
    ASSERT_EQ(GrammarWriteToGraphviz(e.writer, e.grammar, Text(dot).get()), RC_SUCCESS);
    std::string text = ReadFile(dot);

    int status = -1;
    // The error stream is merged into the output because dot can warn about a label and still exit
    // with 0; the searches for Warning and Error below rely on it.
    std::string canon = RunCommand("dot -Tcanon " + ShellQuote(dot) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << canon;
    EXPECT_EQ(canon.find("Warning"), std::string::npos) << canon;
    EXPECT_EQ(canon.find("Error"), std::string::npos) << canon;
    // Top, In{ner} and Shared; Unreached is not reached from the start.
    std::string counts = RunCommand("gc -n -e " + ShellQuote(dot));
    // The blanks are part of the match, since gc pads its columns. The 4 edges are Top to In{ner},
    // Top to Shared twice and Top to itself, so two elements with the same target keep an edge
    // each.
    EXPECT_NE(counts.find("3       4"), std::string::npos) << counts << text;

    // Labels keep one field per element with the names escaped.
    EXPECT_NE(text.find("<f0> Top | <f1> a\\|b | <f2> In\\{ner\\} | <f3> first | <f4> second | <f5> self"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("back\\\\slash"), std::string::npos) << text;
    // Reading the XML turns the name into x<y>, so the entities found here were put in by the
    // export.
    EXPECT_NE(text.find("x&lt;y&gt;"), std::string::npos) << text;
    // The grammar gives FF7F00; the export adds the # and writes the digits in lower case.
    EXPECT_NE(text.find("#ff7f00"), std::string::npos) << text;
    EXPECT_NE(text.find("#112233"), std::string::npos) << text;
    // Shared has no colour of its own and none to inherit.
    EXPECT_EQ(text.find("#000000"), std::string::npos) << text;
    EXPECT_EQ(text.find("#ffffff"), std::string::npos) << text;
    EXPECT_NE(text.find("root=true"), std::string::npos) << text;
    EXPECT_NE(text.find("rankdir=LR"), std::string::npos) << text;

    // The record fields as dot itself lays them out: every element is a field.
    std::string plain = RunCommand("dot -Tplain " + ShellQuote(dot));
    EXPECT_NE(plain.find("record"), std::string::npos) << plain;
}

TEST(GraphvizExport, LoneStartStructureAndAnOffsetWithoutTarget)
{
    TempDir dir;
    Export e;
    HSTRUCTURE start = nullptr;
    ASSERT_EQ(StructureCreate(&start, e.grammar), RC_SUCCESS);
    ASSERT_EQ(StructureSetName(start, Text("Lone").get()), RC_SUCCESS);
    ASSERT_EQ(GrammarAddNode(e.grammar, start), RC_SUCCESS);
    ASSERT_EQ(GrammarSetStartNode(e.grammar, start), RC_SUCCESS);
    std::string dot = dir.file("lone.dot");
    ASSERT_EQ(GrammarWriteToGraphviz(e.writer, e.grammar, Text(dot).get()), RC_SUCCESS);
    std::string text = ReadFile(dot);
    // The closing quote right after the name shows that a structure without elements gets no
    // further field.
    EXPECT_NE(text.find("label=\"<f0> Lone\""), std::string::npos) << text;
    EXPECT_NE(text.find("root=true"), std::string::npos) << text;

    StructureElement *offset = nullptr;
    ASSERT_EQ(StructureElementCreate(&offset, ELEMENT_OFFSET, Text("nowhere").get(), true), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(start, offset, nullptr), RC_SUCCESS);
    // The element stays in the structure after this call: the export below still has to list it.
    StructureElementDestroy(offset);
    // With a new writer, nothing kept from the first export can account for the result. It writes
    // over the same path, so the text is read again afterwards.
    GraphvizWriter *second = nullptr;
    ASSERT_EQ(GraphvizWriterCreate(&second), RC_SUCCESS);
    ASSERT_EQ(GrammarWriteToGraphviz(second, e.grammar, Text(dot).get()), RC_SUCCESS);
    GraphvizWriterDestroy(second);
    text = ReadFile(dot);
    EXPECT_NE(text.find("<f0> Lone | <f1> nowhere"), std::string::npos) << text;
    // An offset that references nothing keeps its field but gets no edge, and no other element
    // here could make one.
    EXPECT_EQ(text.find("->"), std::string::npos) << text;
    StructureDestroy(start);
}

TEST(GraphvizExport, GrammarWithoutStartStructureFailsAndLeavesTheOldFile)
{
    TempDir dir;
    Export e;
    std::string dot = dir.file("old.dot");
    WriteFile(dot, "digraph old {}\n");
    // The grammar is as GrammarCreate left it, with no start node set.
    EXPECT_EQ(GrammarWriteToGraphviz(e.writer, e.grammar, Text(dot).get()), RC_INVALID_PARAMETER);
    EXPECT_EQ(ReadFile(dot), "digraph old {}\n");
    // One entry in the directory means the failed export left no partial or temporary file beside
    // the old one.
    EXPECT_EQ(RunCommand("ls " + ShellQuote(dir.path()) + " | wc -l"), "1\n");
}

} // namespace
