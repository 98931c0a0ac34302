// The command-line mapper writes the results' text or XML export when asked,
// the same text the library's export gives.
#include "testsupport.h"

#include <gtest/gtest.h>

#ifdef TRELLAN_MAP_FILE

namespace {

using testsupport::ShellQuote;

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

struct MapRun {
    int status = -1;
    std::string output;
    std::string exported;
};

MapRun MapFile(const testsupport::TempDir &dir, const std::string &options)
{
    MapRun run;
    run.output = testsupport::RunCommand(std::string(ShellQuote(TRELLAN_MAP_FILE)) + " " + options + " " +
                                             ShellQuote(dir.file("g.grammar")) + " " +
                                             ShellQuote(dir.file("data.bin")) + " 2>&1",
                                         &run.status);
    run.exported = testsupport::ReadFile(dir.file("out"));
    return run;
}

TEST(MapFile, ExportsTextAndXml)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("g.grammar"), std::string(kGrammar));
    testsupport::WriteFile(dir.file("data.bin"), std::vector<uint8_t>{0x34, 0x12, 'h', 'i', 0, 0x01, 0x00, 0});

    MapRun text = MapFile(dir, "--export text " + ShellQuote(dir.file("out")));
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("mapped: "), std::string::npos) << text.output;
    EXPECT_NE(text.exported.find("a: 4660 [0]"), std::string::npos) << text.exported;
    EXPECT_NE(text.exported.find("s: \"hi\" [0]"), std::string::npos) << text.exported;
    EXPECT_NE(text.exported.find("a: 1 [0]"), std::string::npos) << text.exported;
    EXPECT_NE(text.exported.find("s: \"\" [0]"), std::string::npos) << text.exported;

    MapRun xml = MapFile(dir, "--export xml " + ShellQuote(dir.file("out")));
    ASSERT_EQ(xml.status, 0) << xml.output;
    int lint = -1;
    std::string said = testsupport::RunCommand("xmllint --noout " + ShellQuote(dir.file("out")) + " 2>&1", &lint);
    EXPECT_EQ(lint, 0) << said << xml.exported;
    EXPECT_EQ(xml.exported.find("<?xml"), 0u) << xml.exported;
    EXPECT_NE(xml.exported.find("<structure name=\"file\""), std::string::npos) << xml.exported;
    EXPECT_NE(xml.exported.find("name=\"a\" iteration=\"0\" display=\"decimal\" value=\"4660\""), std::string::npos)
        << xml.exported;
}

TEST(MapFile, RefusesAnUnknownFormatOrAMissingFile)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("g.grammar"), std::string(kGrammar));
    testsupport::WriteFile(dir.file("data.bin"), std::vector<uint8_t>{1, 0, 0});
    MapRun bad = MapFile(dir, "--export json " + ShellQuote(dir.file("out")));
    EXPECT_EQ(bad.status, 2) << bad.output;
    EXPECT_NE(bad.output.find("usage: map_file"), std::string::npos) << bad.output;
    MapRun missing = MapFile(dir, "--export");
    EXPECT_EQ(missing.status, 2) << missing.output;
    MapRun unwritable = MapFile(dir, "--export text " + ShellQuote(dir.file("no/such/folder/out")));
    EXPECT_EQ(unwritable.status, 1) << unwritable.output;
    EXPECT_NE(unwritable.output.find("exporting the results"), std::string::npos) << unwritable.output;
}

} // namespace

#endif
