// Grammars, the formats catalogue and script files read as XML says, with
// libxml2's own reading (xmllint) as the oracle: in every encoding xmllint
// reads (through iconv or ICU) with the same text, with their entities
// expanded wherever they stand and their line ends made LF.  A file reads
// as xmllint's UTF-8 rewrite of it reads (its expansion, where it has
// entities).
#include "filestest.h"
#include "formatsreader.h"
#include "grammardump.h"
#include "qogrammar.h"
#include "qoscript.h"
#include "scripts.h"
#include "structurereader.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;
using namespace filestest;

namespace {

const std::string kSchema = std::string(TRELLAN_SOURCE_DIR) + "/c/grammarfiles/tgrm.xsd";

// The UTF-8 text in the encoding, as iconv converts it, or ICU where iconv
// does not know the name (libxml2 asks them in that order).
std::string Encode(const std::string &utf8, const std::string &encoding)
{
    iconv_t to = iconv_open(encoding.c_str(), "UTF-8");
    if (to != reinterpret_cast<iconv_t>(-1)) {
        std::string bytes(utf8.size() * 4 + 16, '\0');
        char *in = const_cast<char *>(utf8.data());
        size_t inLeft = utf8.size();
        char *out = &bytes[0];
        size_t outLeft = bytes.size();
        const bool done = iconv(to, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) &&
                          iconv(to, nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1);
        iconv_close(to);
        EXPECT_TRUE(done) << "iconv cannot write the text in " << encoding;
        bytes.resize(bytes.size() - outLeft);
        return bytes;
    }
    std::string bytes(utf8.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_convert(encoding.c_str(), "UTF-8", &bytes[0], static_cast<int32_t>(bytes.size()),
                                        utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << "neither iconv nor ICU writes " << encoding;
    bytes.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
    return bytes;
}

// What xmllint makes of the file with the options; its status in *status.
std::string Xmllint(const std::string &options, const std::string &path, int *status)
{
    return RunCommand("xmllint --nonet " + options + " " + ShellQuote(path) + " 2>/dev/null", status);
}

// What xmllint's XPath expression gives of the file (xmllint ends it with a
// line feed of its own).
std::string XPath(const std::string &expression, const std::string &path, int *status, bool expand = false)
{
    std::string text = Xmllint(std::string(expand ? "--noent " : "") + "--xpath '" + expression + "'", path, status);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// xmllint's UTF-8 rewrite of the file, its entities expanded and its
// declarations dropped; empty when xmllint refuses the file.
std::string Rewrite(const std::string &path)
{
    int status = -1;
    const std::string text = Xmllint("--noent --dropdtd --encode UTF-8", path, &status);
    EXPECT_EQ(status, 0) << "xmllint refuses " << path;
    return status == 0 ? text : std::string();
}

struct GrammarRead {
    RC rc = -1;
    std::string dump;
    std::string log;
};

GrammarRead ReadGrammar(const std::string &path, const char *schema = nullptr)
{
    GrammarRead read;
    GrammarHolder grammar;
    CapturedLog log;
    read.rc = GrammarReadFromFile(grammar.get(), nullptr, Text(path).get(), schema, log.log(), false);
    read.dump = DumpGrammar(grammar.get());
    read.log = log.all();
    return read;
}

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A grammar whose names, descriptions and fixed values are in the language
// given, declared in the encoding.
std::string LanguageGrammar(const std::string &encoding, const std::string &name, const std::string &text)
{
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<tgrm version=\"1.17\">\n<grammar name=\"" + name +
           "\" start=\"" + name + "\" author=\"" + text + "\">\n<description>" + text +
           "</description>\n<structures>\n<structure name=\"" + name + "\">\n<number name=\"" + text +
           "\" length=\"1\">\n<description><![CDATA[" + text + " <" + name +
           ">]]></description>\n<fixedvalues><fixedvalue name=\"" + name + "\" value=\"1\"><description>" + text +
           "</description></fixedvalue></fixedvalues>\n</number>\n</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

} // namespace

// A grammar kept in its language's encoding, one that only iconv knows or
// only ICU, reads as xmllint's UTF-8 rewrite of it and as the same grammar
// written in UTF-8: Romanian in ISO-8859-16 (which ICU lacks) was refused,
// and the euro sign in EUC-KR and CP949 (A2 E6, which ICU's tables lack).
TEST(ReadAsXml, GrammarsInTheirLanguagesEncodingsReadAsXmllintReadsThem)
{
    TempDir dir;
    const std::string romanian = "\xC8\x98ir de \xC8\x9B"
                                 "es\xC4\x83tur\xC4\x83 \xE2\x80\x9E\xC3\xAE\xC3\xA2\xE2\x80\x9D";
    const std::string korean = "\xEA\xB7\xB8\xEB\xA6\xBC \xED\x8C\x8C\xEC\x9D\xBC";
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        const char *encoding;
        std::string name;
        std::string text;
    } cases[] = {
        {"ISO-8859-16", "Fi\xC8\x99ier", romanian},
        {"LATIN10", "Fi\xC8\x99ier", romanian},
        {"VISCII", "T\xE1\xBB\x87p \xE1\xBA\xA3nh",
         "\xC4\x90\xC3\xA2y l\xC3\xA0 m\xC3\xB4 t\xE1\xBA\xA3 ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"},
        {"TCVN", "T\xE1\xBB\x87p \xE1\xBA\xA3nh",
         "\xC4\x90\xC3\xA2y l\xC3\xA0 m\xC3\xB4 t\xE1\xBA\xA3 ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"},
        {"TSCII", "\xE0\xAE\xAA\xE0\xAE\x9F\xE0\xAE\xAE\xE0\xAF\x8D",
         "\xE0\xAE\xA4\xE0\xAE\xAE\xE0\xAE\xBF\xE0\xAE\xB4\xE0\xAF\x8D"},
        {"CN-BIG5", "\xE5\x9C\x96\xE5\x83\x8F", "\xE9\x80\x99\xE6\x98\xAF\xE8\xAA\xAA\xE6\x98\x8E"},
        {"CN-GB", "\xE5\x9B\xBE\xE5\x83\x8F", "\xE8\xBF\x99\xE6\x98\xAF\xE8\xAF\xB4\xE6\x98\x8E"},
        {"UHC", korean, korean + " " + euro},
        {"JOHAB", korean, korean + " \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
        {"KOI8-RU", "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB", "\xD0\x9E\xD0\xBF\xD0\xB8\xD1\x81 \xD1\x97 \xD1\x94 \xD1\x96"},
        {"MS-ANSI", "Fichier", "\xC2\xAB \xC5\x93uvre \xC2\xBB \xE2\x80\x94 10 " + euro},
        {"MS-CYRL", "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB",
         "\xD0\x9E\xD0\xBF\xD0\xB8\xD1\x81\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xB5"},
        {"EUC-KR", korean, korean + " " + euro + " \xC2\xAE"},
        {"CP949", korean, korean + " " + euro},
        {"windows-949", korean, korean + " " + euro},
        {"windows-28592", "Plik", "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.encoding);
        const std::string utf8 = LanguageGrammar(c.encoding, c.name, c.text);
        WriteFile(dir.file("encoded.grammar"), Encode(utf8, c.encoding));
        WriteFile(dir.file("rewritten.grammar"), Rewrite(dir.file("encoded.grammar")));
        WriteFile(dir.file("utf8.grammar"), Replace(utf8, c.encoding, "UTF-8"));
        const GrammarRead encoded = ReadGrammar(dir.file("encoded.grammar"));
        const GrammarRead rewritten = ReadGrammar(dir.file("rewritten.grammar"));
        const GrammarRead original = ReadGrammar(dir.file("utf8.grammar"));
        ASSERT_EQ(encoded.rc, RC_SUCCESS) << encoded.log;
        EXPECT_EQ(encoded.log, "");
        EXPECT_EQ(encoded.dump, rewritten.dump);
        // xmllint read the text that was written: the oracle is no garbage.
        EXPECT_EQ(rewritten.dump, original.dump);
        EXPECT_NE(original.dump.find(c.text), std::string::npos);
    }
}

// The catalogue and a script file in an encoding only iconv knows read as in
// UTF-8.
TEST(ReadAsXml, CatalogueAndScriptFileInAnIconvEncodingRead)
{
    TempDir dir;
    const std::string name = "Fi\xC8\x99ier \xC8\x99i \xC8\x9B"
                             "es\xC4\x83tur\xC4\x83";
    const std::string catalogue = "<?xml version=\"1.0\" encoding=\"ISO-8859-16\"?>\n<formats><format><name long=\"" +
                                  name + "\"/><description>" + name + "</description></format></formats>\n";
    Gio *stream = MemoryStream(Encode(catalogue, "ISO-8859-16"));
    FormatsList *list = nullptr;
    CapturedLog log;
    ASSERT_EQ(FormatsListReadFromGio(&list, stream, log.log()), RC_SUCCESS) << log.all();
    Format *format = nullptr;
    FormatName *formatName = nullptr;
    FormatDescription *description = nullptr;
    HSTRING text = nullptr;
    ASSERT_EQ(FormatsListQueryFormatByIndex(list, 0, &format), RC_SUCCESS);
    ASSERT_EQ(FormatQueryNameByIndex(format, 0, &formatName), RC_SUCCESS);
    ASSERT_EQ(FormatNameQueryLongName(formatName, &text), RC_SUCCESS);
    EXPECT_EQ(Utf8(text), name);
    ASSERT_EQ(FormatQueryDescriptionByIndex(format, 0, &description), RC_SUCCESS);
    EXPECT_EQ(Utf8(description->text), name);
    FormatsListDestroy(list);
    GioDestroy(stream);

    WriteFile(dir.file("s.script"),
              Encode("<?xml version=\"1.0\" encoding=\"LATIN10\"?>\n<script name=\"" + name +
                         "\" type=\"Generic\"><description>" + name + "</description><source language=\"Lua\">-- " +
                         name + "</source></script>\n",
                     "LATIN10"));
    Script *script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    CapturedLog scriptLog;
    ASSERT_EQ(ScriptReadFromFile(script, Text(dir.file("s.script")).get(), scriptLog.log()), RC_SUCCESS)
        << scriptLog.all();
    ScriptQueryName(script, &text);
    EXPECT_EQ(Utf8(text), name);
    ScriptQuerySource(script, &text);
    EXPECT_EQ(Utf8(text), "-- " + name);
    ScriptDestroy(script);
}

// Every name iconv lists, declared by one ASCII grammar: where xmllint reads
// the file, it reads here as the same grammar in UTF-8; where xmllint
// refuses it, it is refused here too, with a message.  327 of the names
// xmllint reads were refused.  One xmllint reads all the files.
TEST(ReadAsXml, EveryNameIconvListsReadsWhereXmllintReadsIt)
{
    TempDir dir;
    std::vector<std::string> names;
    {
        std::istringstream listed(Replace(RunCommand("iconv -l"), ",", " "));
        for (std::string name; listed >> name;)
            names.push_back(name.substr(0, name.find("//")));
    }
    ASSERT_GT(names.size(), 500u);
    const std::string ascii = LanguageGrammar("NAME", "Plain", "text in ASCII");
    std::string files;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string file = dir.file("n" + std::to_string(i) + ".grammar");
        WriteFile(file, Replace(ascii, "NAME", names[i]));
        files += " " + ShellQuote(file);
    }
    // xmllint names the file of each of its complaints.
    const std::string complaints = RunCommand("xmllint --nonet --noout" + files + " 2>&1 >/dev/null");
    std::set<std::string> refused;
    for (const std::string &line : SplitLines(complaints))
        if (line.compare(0, dir.path().size(), dir.path()) == 0)
            refused.insert(line.substr(0, line.find(':')));
    WriteFile(dir.file("utf8.grammar"), Replace(ascii, "NAME", "UTF-8"));
    const GrammarRead utf8 = ReadGrammar(dir.file("utf8.grammar"));
    ASSERT_EQ(utf8.rc, RC_SUCCESS) << utf8.log;
    size_t read = 0;
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        const std::string file = dir.file("n" + std::to_string(i) + ".grammar");
        const GrammarRead here = ReadGrammar(file);
        if (refused.count(file)) {
            EXPECT_NE(here.rc, RC_SUCCESS);
            EXPECT_NE(here.log, "");
        } else if (here.rc != RC_SUCCESS || here.dump != utf8.dump) {
            // Where xmllint reads other text than ASCII (LATIN-GREEK makes
            // Greek of Latin letters), it reads as xmllint's rewrite.
            WriteFile(dir.file("rewritten.grammar"), Rewrite(file));
            const GrammarRead rewritten = ReadGrammar(dir.file("rewritten.grammar"));
            EXPECT_EQ(here.rc, rewritten.rc) << here.log;
            EXPECT_EQ(here.dump, rewritten.dump);
        } else {
            ++read;
        }
    }
    // Among them the names the program once refused.
    for (const char *name : {"LATIN10", "VISCII", "CN-BIG5", "UHC", "JOHAB", "KOI8-RU", "MS-CYRL"}) {
        const auto at = std::find(names.begin(), names.end(), name);
        ASSERT_NE(at, names.end()) << name;
        EXPECT_FALSE(refused.count(dir.file("n" + std::to_string(at - names.begin()) + ".grammar"))) << name;
    }
    EXPECT_GT(read, 500u);
}

// A file refused says why: an encoding nobody knows, or bytes that are no
// text in the one named (where, through iconv or ICU), or a character cut
// short by the end.  xmllint refuses each as well, but for the last: it drops
// the cut character after the root element, where a file cut short is
// damaged.
TEST(ReadAsXml, ARefusedEncodingNamesTheCause)
{
    TempDir dir;
    const std::string start = "<?xml version=\"1.0\" encoding=\"";
    const struct {
        std::string document;
        const char *message;
        bool xmllintReads;
    } cases[] = {
        {start + "no-such-code\"?>\n<tgrm/>\n", "its encoding 'no-such-code' is not known", false},
        {start + "EUC-KR\"?>\n<tgrm><grammar name=\"\xB1\xD7\xFF\xFF\"/></tgrm>\n",
         "the bytes at offset 63 are no text in EUC-KR", false},
        {start + "windows-949\"?>\n<tgrm><grammar name=\"\xB1\xD7\x81 \"/></tgrm>\n",
         "the bytes at offset 68 are no text in windows-949", false},
        {start + "CN-BIG5\"?>\n<tgrm><grammar name=\"\xA4\xA4\"/></tgrm>\n\xA4",
         "it ends in the middle of a character of CN-BIG5", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        WriteFile(dir.file("r.grammar"), c.document);
        int status = 0;
        Xmllint("--noout", dir.file("r.grammar"), &status);
        EXPECT_EQ(status == 0, c.xmllintReads);
        const GrammarRead here = ReadGrammar(dir.file("r.grammar"));
        EXPECT_EQ(here.rc, RC_XML_READ);
        EXPECT_NE(
            here.log.find("Error in grammar reading: its bytes cannot be read as text: " + std::string(c.message)),
            std::string::npos)
            << here.log;
    }
}

// Line ends in a grammar, the catalogue and a script file read as XML hands
// them on: CR LF and a lone CR as one LF, in CDATA sections and script
// sources as in texts ("line one\r\nline two" was kept, and written back as
// "line one&#13;"), and in attributes as the blank XML makes of them.
TEST(ReadAsXml, LineEndsReadAsLineFeeds)
{
    TempDir dir;
    const std::string grammar =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<tgrm version=\"1.17\">\r\n<grammar name=\"g\" start=\"S\" "
        "author=\"one\r\ntwo\rthree\">\r\n<description><![CDATA[line one\r\nline two\rline "
        "three\r\n]]></description>\r\n"
        "<scripts><script name=\"s\" type=\"Generic\"><source language=\"Lua\"><![CDATA[a = 1\r\nb = 2\r\r\n]]>"
        "</source></script></scripts>\r\n<structures><structure name=\"S\"><number name=\"n\" length=\"1\">"
        "<description>text one\r\ntext two\r</description></number></structure></structures>\r\n</grammar>\r\n"
        "</tgrm>\r\n";
    WriteFile(dir.file("crlf.grammar"), grammar);
    WriteFile(dir.file("rewritten.grammar"), Rewrite(dir.file("crlf.grammar")));
    const GrammarRead crlf = ReadGrammar(dir.file("crlf.grammar"));
    ASSERT_EQ(crlf.rc, RC_SUCCESS) << crlf.log;
    EXPECT_EQ(crlf.dump, ReadGrammar(dir.file("rewritten.grammar")).dump);
    EXPECT_EQ(crlf.dump.find('\r'), std::string::npos);
    EXPECT_NE(crlf.dump.find("line one\nline two\nline three\n"), std::string::npos) << crlf.dump;
    EXPECT_NE(crlf.dump.find("a = 1\nb = 2\n\n"), std::string::npos) << crlf.dump;

    // The catalogue's description and a script file's source, against the
    // text xmllint reads.
    const std::string catalogue = "<?xml version=\"1.0\"?>\r\n<formats><format><name long=\"n\"/><description>"
                                  "<![CDATA[one\r\ntwo\rthree]]>\r\nfour</description></format></formats>\r\n";
    WriteFile(dir.file("formats.xml"), catalogue);
    int status = -1;
    const std::string expected = XPath("string(//description)", dir.file("formats.xml"), &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected, "one\ntwo\nthree\nfour");
    Gio *stream = MemoryStream(catalogue);
    FormatsList *list = nullptr;
    CapturedLog log;
    ASSERT_EQ(FormatsListReadFromGio(&list, stream, log.log()), RC_SUCCESS) << log.all();
    Format *format = nullptr;
    FormatDescription *description = nullptr;
    ASSERT_EQ(FormatsListQueryFormatByIndex(list, 0, &format), RC_SUCCESS);
    ASSERT_EQ(FormatQueryDescriptionByIndex(format, 0, &description), RC_SUCCESS);
    EXPECT_EQ(Utf8(description->text), expected);
    FormatsListDestroy(list);
    GioDestroy(stream);

    WriteFile(dir.file("s.script"), "<?xml version=\"1.0\"?>\r\n<script name=\"s\" type=\"Generic\">\r\n<source "
                                    "language=\"Lua\"><![CDATA[x = 1\r\ny = 2\rz = 3\r\n]]></source>\r\n</script>\r\n");
    const std::string source = XPath("string(//source)", dir.file("s.script"), &status);
    ASSERT_EQ(status, 0);
    Script *script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    ASSERT_EQ(ScriptReadFromFile(script, Text(dir.file("s.script")).get(), nullptr), RC_SUCCESS);
    HSTRING text = nullptr;
    ScriptQuerySource(script, &text);
    EXPECT_EQ(Utf8(text), source);
    EXPECT_EQ(Utf8(text), "x = 1\ny = 2\nz = 3\n");
    ScriptDestroy(script);
}

namespace {

// Entities of text, of markup, of both, nested, and holding a CDATA section
// and a comment, referred to in texts, attributes and between elements.
const std::string kEntities = "<!DOCTYPE tgrm [\n"
                              "<!ENTITY ab \"AB\">\n<!ENTITY cd \"CD\">\n"
                              "<!ENTITY one \"<fixedvalue name='one' value='1'><description>the &ab; one"
                              "</description></fixedvalue>\">\n"
                              "<!ENTITY fv \"<fixedvalues>&one;<fixedvalue name='two' value='2'/></fixedvalues>\">\n"
                              "<!ENTITY note \"<![CDATA[a <b> &amp; c]]> and &cd;<!-- said -->\">\n"
                              "<!ENTITY after \"<number name='after' length='1'/>\">\n"
                              "<!ENTITY script \"<scripts><script name='s' type='Generic'><source language='Lua'>"
                              "-- &ab;</source></script></scripts>\">\n"
                              "]>\n";

const std::string kEntityBody =
    "<tgrm version=\"1.17\"><grammar name=\"g &ab;\" start=\"S\"><description>[&ab; &cd;]</description>&script;"
    "<structures><structure name=\"S\"><number name=\"n\" length=\"1\">&fv;</number>&after;<number name=\"m\" "
    "length=\"1\"><description>&note;</description>&fv;</number></structure></structures></grammar></tgrm>\n";

} // namespace

// Entities expand as XML says wherever they stand, read as xmllint's
// expansion of the file reads, with a schema as without: an entity whose
// text is markup was dropped without a word, and with a schema a
// description repeated its entities' texts ("[ABAB CDAB CD]" for "[AB CD]").
TEST(ReadAsXml, EntitiesExpandAsXmllintExpandsThem)
{
    TempDir dir;
    WriteFile(dir.file("entities.grammar"), "<?xml version=\"1.0\"?>\n" + kEntities + kEntityBody);
    WriteFile(dir.file("expanded.grammar"), Rewrite(dir.file("entities.grammar")));
    const GrammarRead expanded = ReadGrammar(dir.file("expanded.grammar"));
    ASSERT_EQ(expanded.rc, RC_SUCCESS) << expanded.log;
    EXPECT_NE(expanded.dump.find("\"[AB CD]\""), std::string::npos) << expanded.dump;
    EXPECT_EQ(ReadGrammar(dir.file("expanded.grammar"), kSchema.c_str()).dump, expanded.dump);
    for (const char *schema : {static_cast<const char *>(nullptr), kSchema.c_str()}) {
        SCOPED_TRACE(schema ? "with the schema" : "without a schema");
        const GrammarRead read = ReadGrammar(dir.file("entities.grammar"), schema);
        ASSERT_EQ(read.rc, RC_SUCCESS) << read.log;
        EXPECT_EQ(read.dump, expanded.dump);
    }
    // The catalogue's formats and a script file's source from entities.
    const std::string catalogue = "<?xml version=\"1.0\"?>\n<!DOCTYPE formats [\n<!ENTITY ab \"AB\">\n"
                                  "<!ENTITY names \"<name long='long &ab;' short='short'/>\">\n]>\n"
                                  "<formats><format>&names;<description>[&ab;]</description></format></formats>\n";
    Gio *stream = MemoryStream(catalogue);
    FormatsList *list = nullptr;
    CapturedLog log;
    ASSERT_EQ(FormatsListReadFromGio(&list, stream, log.log()), RC_SUCCESS) << log.all();
    Format *format = nullptr;
    FormatName *name = nullptr;
    FormatDescription *description = nullptr;
    HSTRING text = nullptr;
    ASSERT_EQ(FormatsListQueryFormatByIndex(list, 0, &format), RC_SUCCESS);
    ASSERT_EQ(FormatQueryNameByIndex(format, 0, &name), RC_SUCCESS);
    ASSERT_EQ(FormatNameQueryLongName(name, &text), RC_SUCCESS);
    EXPECT_EQ(Utf8(text), "long AB");
    ASSERT_EQ(FormatQueryDescriptionByIndex(format, 0, &description), RC_SUCCESS);
    EXPECT_EQ(Utf8(description->text), "[AB]");
    FormatsListDestroy(list);
    GioDestroy(stream);

    WriteFile(dir.file("s.script"),
              "<?xml version=\"1.0\"?>\n<!DOCTYPE script [\n<!ENTITY ab \"AB\">\n<!ENTITY source \"<source "
              "language='Lua'><![CDATA[x = '<&ab;>']]> -- &ab;</source>\">\n]>\n<script name=\"s\" "
              "type=\"Generic\">&source;</script>\n");
    int status = -1;
    const std::string source = XPath("string(//source)", dir.file("s.script"), &status, true);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(source, "x = '<&ab;>' -- AB");
    Script *script = nullptr;
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    ASSERT_EQ(ScriptReadFromFile(script, Text(dir.file("s.script")).get(), nullptr), RC_SUCCESS);
    ScriptQuerySource(script, &text);
    EXPECT_EQ(Utf8(text), source);
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    ScriptQueryLanguage(script, &language);
    EXPECT_EQ(language, SCRIPT_LANGUAGE_LUA);
    ScriptDestroy(script);
}

// Whether a grammar file holds scripts (asked of a downloaded one) is told
// in every encoding it may be in: a script-free grammar in one only iconv
// knows was refused and so taken to hold them.  A script an entity holds
// is one.
TEST(ReadAsXml, WhetherAGrammarHoldsScriptsIsToldInEveryEncoding)
{
    TempDir dir;
    const std::string name = "Fi\xC8\x99ier \xE2\x82\xAC";
    const std::string script = "<scripts><script name=\"s\" type=\"Generic\"><source language=\"Lua\">-- " + name +
                               "</source></script></scripts>";
    auto grammar = [&](const std::string &encoding, const std::string &scripts) {
        return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<tgrm version=\"1.17\"><grammar name=\"" + name +
               "\">" + scripts + "<structures><structure name=\"S\"/></structures></grammar></tgrm>\n";
    };
    const struct {
        const char *label;
        std::string document;
        bool holds;
    } cases[] = {
        {"none, in ISO-8859-16", Encode(grammar("ISO-8859-16", ""), "ISO-8859-16"), false},
        {"none, in CN-BIG5", Encode(Replace(grammar("CN-BIG5", ""), name, "\xE5\x9C\x96\xE5\x83\x8F"), "CN-BIG5"),
         false},
        {"none, in CP949 with the euro sign",
         Encode(Replace(grammar("CP949", ""), name, "\xEA\xB7\xB8\xEB\xA6\xBC \xE2\x82\xAC"), "CP949"), false},
        {"one, in ISO-8859-16", Encode(grammar("ISO-8859-16", script), "ISO-8859-16"), true},
        {"one that an entity holds",
         Replace(grammar("UTF-8", "&s;"), "?>\n", "?>\n<!DOCTYPE tgrm [<!ENTITY s '" + script + "'>]>\n"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(dir.file("s.grammar"), c.document);
        // xmllint reads each, with the scripts it holds.
        int status = -1;
        const std::string scripts = XPath("count(//script)", dir.file("s.grammar"), &status, true);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(scripts, c.holds ? "1" : "0");
        const int descriptor = open(dir.file("s.grammar").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(GrammarDocumentHoldsScripts(descriptor), c.holds);
        close(descriptor);
    }
}
