// The command-line mapper writes the results' text or XML export when asked,
// the same text the library's export gives; the exported files read back by
// python3 and xmllint.
#include "testsupport.h"

#include <gtest/gtest.h>

#ifdef TRELLAN_MAP_FILE

namespace {

using testsupport::ShellQuote;

// Records of a little-endian 16-bit unsigned number and a zero-terminated string, repeated as long
// as the data lasts. The shortest record takes three bytes: two for a and a lone terminator for s.
// The tests lay out their data bytes by hand to fit this.
const char kGrammar[] = R"xx(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE tgrm>
<tgrm version="1.17">
<grammar name="records" start="file" author="Trellan Tests">
<structure name="file" id="1" endian="little" signed="no" encoding="UTF-8">
    <structure name="rec" id="2" repeatmax="unlimited">
        <number name="a" id="3" type="integer" length="2"/>
        <string name="s" id="4" type="zero-terminated"/>
    </structure>
</structure>
</grammar>
</tgrm>
)xx";

// What one run of the command left behind.
struct MapRun {
    // Stays -1 until a command reports its exit status, so a run that reported none cannot pass
    // for a success.
    int status = -1;
    // Standard output and standard error together, because the command line ends in 2>&1.
    std::string output;
    // Contents of the file named out in the test's folder. They belong to this run if its options
    // named that file.
    std::string exported;
};

// The folder must already hold g.grammar and data.bin. The options go into the shell line unquoted
// so that one string can carry several arguments, and callers therefore quote the paths inside it
// themselves.
MapRun MapFile(const testsupport::TempDir &dir, const std::string &options)
{
    MapRun run;
    run.output = testsupport::RunCommand(std::string(ShellQuote(TRELLAN_MAP_FILE)) + " " + options + " " +
                                             ShellQuote(dir.file("g.grammar")) + " " +
                                             ShellQuote(dir.file("data.bin")) + " 2>&1",
                                         &run.status);
    run.exported = testsupport::ReadFile(dir.file("out"));
    // Built with a sanitizer, the driver frees what it made however it
    // ends, a failed export or reading too.
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
    return run;
}

TEST(MapFile, ExportsTextAndXml)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("g.grammar"), std::string(kGrammar));
    // Two records in eight bytes: 34 12 is 0x1234 or 4660, followed by "hi" and its terminator,
    // then 01 00 is 1 with an empty string that is just a terminator.
    testsupport::WriteFile(dir.file("data.bin"), std::vector<uint8_t>{0x34, 0x12, 'h', 'i', 0, 0x01, 0x00, 0});

    MapRun text = MapFile(dir, "--export text " + ShellQuote(dir.file("out")));
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("mapped: "), std::string::npos) << text.output;
    // The number in brackets counts repetitions of the element inside its own structure, so a
    // shows [0] in the second record as well.
    EXPECT_NE(text.exported.find("a: 4660 [0]"), std::string::npos) << text.exported;
    EXPECT_NE(text.exported.find("s: \"hi\" [0]"), std::string::npos) << text.exported;
    EXPECT_NE(text.exported.find("a: 1 [0]"), std::string::npos) << text.exported;
    EXPECT_NE(text.exported.find("s: \"\" [0]"), std::string::npos) << text.exported;

    // This export goes to the path the text run just wrote, so it has to replace that content
    // instead of adding to it.
    MapRun xml = MapFile(dir, "--export xml " + ShellQuote(dir.file("out")));
    ASSERT_EQ(xml.status, 0) << xml.output;
    int lint = -1;
    std::string said = testsupport::RunCommand("xmllint --noout " + ShellQuote(dir.file("out")) + " 2>&1", &lint);
    EXPECT_EQ(lint, 0) << said << xml.exported;
    // The position must be 0, not merely found: XML allows nothing ahead of the declaration.
    EXPECT_EQ(xml.exported.find("<?xml"), 0u) << xml.exported;
    EXPECT_NE(xml.exported.find("<structure name=\"file\""), std::string::npos) << xml.exported;
    // One search string spans several attributes, which pins their order and spacing along with
    // the value.
    EXPECT_NE(xml.exported.find("name=\"a\" iteration=\"0\" display=\"decimal\" value=\"4660\""), std::string::npos)
        << xml.exported;
}

TEST(MapFile, RefusesAnUnknownFormatOrAMissingFile)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("g.grammar"), std::string(kGrammar));
    // One complete record, a = 1 with an empty string, so the refusals below do not come from the
    // data.
    testsupport::WriteFile(dir.file("data.bin"), std::vector<uint8_t>{1, 0, 0});
    MapRun bad = MapFile(dir, "--export json " + ShellQuote(dir.file("out")));
    // Status 2 stands for a command line that is refused, status 1 further down for work that was
    // begun and failed.
    EXPECT_EQ(bad.status, 2) << bad.output;
    EXPECT_NE(bad.output.find("usage: map_file"), std::string::npos) << bad.output;
    // The words after this bare option are the grammar and data paths MapFile appends, so the
    // grammar's path stands where the format belongs.
    MapRun missing = MapFile(dir, "--export");
    EXPECT_EQ(missing.status, 2) << missing.output;
    // The folders of this path do not exist, so the mapping can succeed and the writing still
    // fails.
    MapRun unwritable = MapFile(dir, "--export text " + ShellQuote(dir.file("no/such/folder/out")));
    EXPECT_EQ(unwritable.status, 1) << unwritable.output;
    EXPECT_NE(unwritable.output.find("exporting the results"), std::string::npos) << unwritable.output;
    // Replaces the good grammar with a tag that is cut off, so this has to come after the runs
    // that need the good one.
    testsupport::WriteFile(dir.file("g.grammar"), std::string("<tgrm"));
    MapRun unread = MapFile(dir, "");
    EXPECT_EQ(unread.status, 1) << unread.output;
    EXPECT_NE(unread.output.find("reading the grammar"), std::string::npos) << unread.output;
}

// Texts of a mapped file in the text export: ISO-8859-1, a character it has
// no byte for written as '?' so the line stays printable.  python3 decodes
// the same bytes and encodes them as ISO-8859-1 with its own replacement.
TEST(MapFile, TextExportWritesWhatIso88591CannotHoldAsQuestionMarks)
{
    testsupport::TempDir dir;
    // Each t is four bytes, which is two UTF-16 code units, and repeats until the data ends.
    testsupport::WriteFile(dir.file("g.grammar"), std::string(R"xx(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="texts" start="file">
<structure name="file" id="1" encoding="UTF-16BE">
    <string name="t" id="2" type="fixed-length" length="4" repeatmax="unlimited"/>
</structure>
</grammar>
</tgrm>
)xx"));
    // "A" and CYRILLIC CAPITAL A; e with acute and "B"; a Greek alpha and
    // the euro sign; a lone high surrogate and "z"
    testsupport::WriteFile(dir.file("data.bin"), std::vector<uint8_t>{0x00, 0x41, 0x04, 0x10, 0x00, 0xE9, 0x00, 0x42,
                                                                      0x03, 0xB1, 0x20, 0xAC});
    MapRun text = MapFile(dir, "--export text " + ShellQuote(dir.file("out")));
    ASSERT_EQ(text.status, 0) << text.output;
    // 0x1A is the substitute control character that some converters write for a character the
    // target encoding lacks. The export must show '?' in its place.
    EXPECT_EQ(text.exported.find('\x1a'), std::string::npos);
    int status = 1;
    // The script builds the whole expected file, indentation and braces included, and numbers each
    // four-byte text by i // 4. The data path comes first in its arguments, the export second.
    const std::string checked =
        testsupport::RunPython(R"py(import sys
data = open(sys.argv[1], "rb").read()
exported = open(sys.argv[2], "rb").read()
lines = ["    file [0] (0)", "    {"]
for i in range(0, len(data), 4):
    value = data[i:i + 4].decode("utf-16-be").encode("iso-8859-1", "replace").decode("iso-8859-1")
    lines.append('        t: "%s" [%d]' % (value, i // 4))
lines.append("    }")
expected = "\n".join(lines) + "\n"
got = exported.decode("iso-8859-1")
print("same" if got == expected else "expected %r, got %r" % (expected, got))
)py",
                               ShellQuote(dir.file("data.bin")) + " " + ShellQuote(dir.file("out")), &status);
    EXPECT_EQ(status, 0);
    // A mismatch still ends the script with status 0, so the printed word decides. Otherwise it
    // prints both texts, which then appear in the failure message.
    EXPECT_EQ(checked, "same\n");
    EXPECT_NE(text.exported.find("t: \"A?\" [0]"), std::string::npos) << text.exported;
    // The literal is split because B is a hexadecimal digit and would be read as part of the \xE9
    // escape.
    EXPECT_NE(text.exported.find("t: \"\xE9"
                                 "B\" [1]"),
              std::string::npos)
        << text.exported;
}

// A mapping without results exports as the XML declaration alone, and as
// nothing in the text form.
TEST(MapFile, ExportOfNoResultsIsTheDeclarationAlone)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("g.grammar"), std::string(kGrammar));
    testsupport::WriteFile(dir.file("data.bin"), std::vector<uint8_t>{});
    MapRun xml = MapFile(dir, "--export xml " + ShellQuote(dir.file("out")));
    EXPECT_NE(xml.output.find(": 0 results"), std::string::npos) << xml.output;
    // There is no root element, so this is not a well-formed document. The script below therefore
    // splits the text at "?>" and does not parse it.
    EXPECT_EQ(xml.exported, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    int status = 1;
    const std::string read = testsupport::RunPython(R"py(import sys
text = open(sys.argv[1], "rb").read().decode("utf-8")
declaration, rest = text.split("?>", 1)
print(declaration.startswith("<?xml "), repr(rest))
)py",
                                                    ShellQuote(dir.file("out")), &status);
    EXPECT_EQ(status, 0);
    // repr shows the line break after the declaration as '\n', which proves nothing else follows.
    EXPECT_EQ(read, "True '\\n'\n");
    MapRun text = MapFile(dir, "--export text " + ShellQuote(dir.file("out")));
    // The file held the XML declaration from the run before, so an empty result also shows that
    // the export cuts off old content.
    EXPECT_EQ(text.exported, "");
}

// A grammar whose element scripts are Lua and Python and which holds a binary
// template maps through the command line as in the program: every script
// engine runs, each script maps two bytes, the template reads a number.
TEST(MapFile, RunsLuaPythonAndTemplateScripts)
{
    testsupport::TempDir dir;
    // File does not embed Words. The scripts look it up by name and map its w, whose own length is
    // "remaining", with an explicit size of 2.
    testsupport::WriteFile(dir.file("g.grammar"), std::string(R"xx(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
<grammar name="scripted" start="File">
<structures>
<structure name="File" endian="little">
    <number name="n" type="integer" length="1"/>
    <scriptelement name="lua"><script name="lua" type="Element"><source language="Lua"><![CDATA[
local w = currentMapper:getCurrentGrammar():getStructureByName('Words'):getElementByName('w')
currentMapper:mapElementWithSize(w, 2)
]]></source></script></scriptelement>
    <scriptelement name="python"><script name="python" type="Element"><source language="Python"><![CDATA[
w = currentMapper.getCurrentGrammar().getStructureByName('Words').getElementByName('w')
currentMapper.mapElementWithSize(w, 2)
]]></source></script></scriptelement>
    <scriptelement name="template"><script name="template" type="Element"><source language="BinaryTemplate"><![CDATA[
ushort t;
]]></source></script></scriptelement>
    <number name="after" type="integer" length="1"/>
</structure>
<structure name="Words">
    <binary name="w" length="remaining"/>
</structure>
</structures>
</grammar>
</tgrm>
)xx"));
    // The bytes divide into 1 for n, 2 each for Lua, Python and the template's ushort, and 1 for
    // after. A script that took another amount would shift after away from the value 8.
    testsupport::WriteFile(dir.file("data.bin"), std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
    MapRun run = MapFile(dir, "--export text " + ShellQuote(dir.file("out")));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
    int status = 1;
    // Python works out the expected values from the same bytes. The template's t is read as "<H"
    // since File is little-endian: 06 07 gives 0x0706, or 1798.
    const std::string expected = testsupport::RunPython(R"py(import struct, sys
data = open(sys.argv[1], "rb").read()
print("n: %d [0]" % data[0])
print("w: %s  [0]" % data[1:3].hex(" ").upper())
print("w: %s  [0]" % data[3:5].hex(" ").upper())
print("t: %d [0]" % struct.unpack_from("<H", data, 5))
print("after: %d [0]" % data[7])
)py",
                                                        ShellQuote(dir.file("data.bin")), &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> lines;
    // Keeps the lines with ": " and drops their indentation, so that braces and structure headings
    // fall away while the order of the results stays.
    for (const std::string &line : testsupport::SplitLines(run.exported)) {
        // Without the npos check below, a blank line would make substr throw.
        const size_t text = line.find_first_not_of(' ');
        if (text != std::string::npos && line.find(": ") != std::string::npos)
            lines.push_back(line.substr(text));
    }
    EXPECT_EQ(lines, testsupport::SplitLines(expected)) << run.exported << run.output;
}

} // namespace

#endif
