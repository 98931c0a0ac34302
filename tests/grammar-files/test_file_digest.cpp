// A grammar read from a file keeps the SHA-256 of the bytes it was read from
// and whether they held a script: checked against sha256sum over documents
// of many sizes and shapes, and what a reading that is not whole, or no
// reading, leaves.
#include "coreobjects.h"
#include "qogrammar.h"
#include "qoscript.h"
#include "structurereader.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace testsupport;

namespace {

// `inside` becomes the content of the grammar element, whose start structure is "S". `after` lands
// behind the closing tgrm tag, so it adds bytes to the file that are no part of the root element
// but still count for the digest.
std::string Doc(const std::string &inside, const std::string &after = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\" start=\"S\">" +
           inside + "</grammar></tgrm>\n" + after;
}

// The tool prints the digest first and the file name after it. A SHA-256 has 256 bits, so 64 hex
// digits, and the cut at 64 drops the name. If the command fails, the status check records it and
// the shorter output simply compares unequal.
std::string Sha256Sum(const std::string &path)
{
    int status = -1;
    const std::string out = RunCommand("sha256sum " + ShellQuote(path), &status);
    EXPECT_EQ(status, 0);
    return out.substr(0, 64);
}

// Holds one grammar from construction to destruction. Calling from() again reads into that same
// grammar, which is how the second test sees what a later failure does to an earlier result.
struct Read {
    HGRAMMAR grammar = nullptr;
    Read() { EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS); }
    ~Read() { GrammarDestroy(grammar); }
    RC from(const std::string &path, bool headerOnly = false)
    {
        return GrammarReadFromFile(grammar, nullptr, Text(path).get(), nullptr, nullptr, headerOnly);
    }
    // The preset text exposes a query that succeeds without writing its result: "untouched" equals
    // neither a digest nor "". A null digest is turned into "", so callers compare with "" for
    // "none".
    std::string digest() const
    {
        const char *sha256 = "untouched";
        EXPECT_EQ(GrammarQueryFileDigest(grammar, &sha256), RC_SUCCESS);
        return sha256 ? sha256 : "";
    }
    // Starts as true so that an expected false must have been written by the query.
    bool scripts() const
    {
        bool held = true;
        EXPECT_EQ(GrammarQueryFileHeldScripts(grammar, &held), RC_SUCCESS);
        return held;
    }
};

const char kScript[] = "<script name=\"s\" type=\"%s\"><source language=\"Lua\">return 1</source></script>";

// Fills the type into kScript. The longest type used here, "ProcessResults", gives a text of under
// 100 characters, well within the buffer; snprintf would cut a longer one and leave broken XML.
std::string ScriptText(const char *type)
{
    char text[256];
    snprintf(text, sizeof text, kScript, type);
    return text;
}

} // namespace

// Each document is written to disk, read into a fresh grammar, and its digest compared with what
// the external tool computes over the same file, so the expected values need no upkeep when a
// document changes.
TEST(GrammarFileDigest, IsTheSha256OfTheFileAndSaysWhetherItHeldAScript)
{
    struct Case {
        const char *label;
        std::string document;
        bool scripts;
    };
    const std::string plain = "<structures><structure name=\"S\"><number name=\"n\" length=\"1\"/></structure>"
                              "</structures>";
    // The flag has to follow script elements wherever they sit: in the grammar's own list, inside
    // a number, or inside a script element. The escaped word in a description is character data
    // and must leave it false.
    const std::vector<Case> cases = {
        {"no script", Doc(plain), false},
        {"a script of the grammar's own", Doc("<scripts>" + ScriptText("ProcessResults") + "</scripts>" + plain), true},
        {"an element's script",
         Doc("<structures><structure name=\"S\"><number name=\"n\" length=\"1\">" + ScriptText("Element") +
             "</number></structure></structures>"),
         true},
        {"a script element",
         Doc("<structures><structure name=\"S\"><scriptelement name=\"e\">" + ScriptText("Element") +
             "</scriptelement></structure></structures>"),
         true},
        {"the word in a text only", Doc("<description>&lt;script&gt; in a description</description>" + plain), false},
        // Past the parser's first buffers, and more after the document's end.
        {"long, with comments after the end", Doc(plain, "<!--" + std::string(200000, 'x') + "-->\n\n"), false},
        {"a script past the first buffers",
         Doc("<description>" + std::string(100000, 'd') + "</description><scripts>" + ScriptText("File") +
             "</scripts>" + plain),
         true},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.file("g.grammar");
        WriteFile(path, c.document);
        Read read;
        ASSERT_EQ(read.from(path), RC_SUCCESS);
        EXPECT_EQ(read.digest(), Sha256Sum(path));
        EXPECT_EQ(read.scripts(), c.scripts);
    }

    // Random padding: any length, any chunk boundary.
    std::mt19937 random(7);
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated by
    // its number.
    for (int round = 0; round < 20; ++round) {
        const std::string path = dir.file("r.grammar");
        // Lengths run from 0 to 69999. The filler is limited to letters because XML forbids "--"
        // inside a comment, and random bytes could break the document.
        std::string comment(random() % 70000, 'c');
        for (char &ch : comment)
            ch = static_cast<char>('a' + random() % 26);
        // Between 0 and 4 line feeds follow the document, so the bytes after the last tag vary
        // too.
        WriteFile(path, Doc("<!--" + comment + "-->" + plain, std::string(random() % 5, '\n')));
        Read read;
        ASSERT_EQ(read.from(path), RC_SUCCESS);
        EXPECT_EQ(read.digest(), Sha256Sum(path)) << "round " << round;
    }
}

TEST(GrammarFileDigest, OnlyAWholeReadingFromAFileLeavesOne)
{
    TempDir dir;
    const std::string good = dir.file("good.grammar");
    const std::string bad = dir.file("bad.grammar");
    WriteFile(good,
              Doc("<scripts>" + ScriptText("File") + "</scripts><structures><structure name=\"S\"/></structures>"));
    // The text before the structures element is 88 characters, its tag takes 12 and the
    // structure's tag 20, so the cut at 120 falls right after the structure is opened. If Doc's
    // opening text changes, the cut moves.
    WriteFile(bad, Doc("<structures><structure name=\"S\">").substr(0, 120));

    // Made in memory: none, and a file path given to it is no reading.
    Read made;
    EXPECT_EQ(made.digest(), "");
    EXPECT_FALSE(made.scripts());
    EXPECT_EQ(GrammarSetFilePath(made.grammar, Text(good).get()), RC_SUCCESS);
    EXPECT_EQ(made.digest(), "");

    // A header-only reading succeeds, yet counts as not whole: no digest, and the flag is false
    // although this file does hold a script.
    Read header;
    ASSERT_EQ(header.from(good, true), RC_SUCCESS);
    EXPECT_EQ(header.digest(), "");
    EXPECT_FALSE(header.scripts());

    // A reading that fails takes away what an earlier one left.
    Read read;
    // The good file holds a script so that both values have something to lose: digest and flag are
    // set here and must be cleared by the failed reading into the same grammar.
    ASSERT_EQ(read.from(good), RC_SUCCESS);
    EXPECT_EQ(read.digest(), Sha256Sum(good));
    EXPECT_TRUE(read.scripts());
    EXPECT_NE(read.from(bad), RC_SUCCESS);
    EXPECT_EQ(read.digest(), "");
    EXPECT_FALSE(read.scripts());
    // A missing file and a directory fail with the same code, and the digest stays empty after
    // both.
    EXPECT_EQ(read.from(dir.file("missing.grammar")), RC_XML_READ);
    EXPECT_EQ(read.from(dir.path()), RC_XML_READ);
    EXPECT_EQ(read.digest(), "");

    // The digest stays with what was read: the file changing after, or an
    // edit in memory, does not move it.
    Read kept;
    ASSERT_EQ(kept.from(good), RC_SUCCESS);
    const std::string before = kept.digest();
    // The new content has no script, so the file's digest changes. The script added below changes
    // the grammar in memory instead.
    WriteFile(good, Doc("<structures><structure name=\"S\"/></structures>"));
    HSCRIPT script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    ASSERT_EQ(ScriptSetType(script, SCRIPT_TYPE_FILE), RC_SUCCESS);
    ASSERT_EQ(GrammarAddScript(kept.grammar, script), RC_SUCCESS);
    ScriptDestroy(script);
    EXPECT_EQ(kept.digest(), before);
    // Proves that the rewrite really changed the file's digest; without this the check above could
    // pass for the wrong reason.
    EXPECT_NE(before, Sha256Sum(good));

    // Five characters cannot be a SHA-256 in hex, so the setter refuses them.
    EXPECT_EQ(GrammarSetFileDigest(kept.grammar, "short", true), RC_INVALID_PARAMETER);
    EXPECT_EQ(GrammarQueryFileDigest(nullptr, nullptr), RC_INVALID_PARAMETER);
}
