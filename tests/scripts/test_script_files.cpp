// Script files: written documents pass xmllint and read back equal; the
// written forms, hand-written and legacy files, encodings and hostile input.
#include "coreobjects.h"
#include "log.h"
#include "logcapture.h"
#include "qorstring.h"
#include "qoscript.h"
#include "scripts.h"
#include "structurereader.h"
#include "testsupport.h"
#include "tracecapture.h"

#include <libxml/xmlreader.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::NewScript;
using testsupport::ScriptPtr;
using testsupport::Text;
using testsupport::Utf8;

// What a script holds, as plain values.
struct Fields {
    std::string name, source, description;
    int type = -1, language = -1;
    uint32_t id = 0;
};

// Return codes are not looked at: each local starts as null or a fixed value, so a query that sets
// nothing leaves a known result. For a text the script does not have, Utf8() gives the word none
// in angle brackets, which the tests tell apart from an empty text.
Fields Query(Script *script)
{
    HSTRING name = nullptr, source = nullptr, description = nullptr;
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    Fields fields;
    ScriptQueryName(script, &name);
    ScriptQuerySource(script, &source);
    ScriptQueryDescription(script, &description);
    ScriptQueryType(script, &type);
    ScriptQueryLanguage(script, &language);
    ScriptQueryId(script, &fields.id);
    fields.name = Utf8(name);
    fields.source = Utf8(source);
    fields.description = Utf8(description);
    fields.type = type;
    fields.language = language;
    return fields;
}

using testsupport::CapturedLog;
using Message = testsupport::LoggedMessage;

RC ReadFile(const std::string &path, Script *script, Log *log = nullptr)
{
    return ScriptReadFromFile(script, Text(path).get(), log);
}

RC WriteFile(Script *script, const std::string &path) { return ScriptWriteToFile(script, Text(path).get()); }

// Checks well-formedness only, since no schema is given. The status starts at -1, so a command
// that never sets it counts as a refusal.
bool XmllintAccepts(const std::string &path)
{
    int status = -1;
    testsupport::RunCommand("xmllint --noout " + testsupport::ShellQuote(path) + " 2>&1", &status);
    return status == 0;
}

} // namespace

// Each case takes the same path: set the fields, write, check the file's text and the changed
// flag, then read the file into a second script and compare. The expected fields differ from the
// set ones where the file holds a substitute.
TEST(ScriptFile, WrittenFilesPassXmllintAndReadBackAsWritten)
{
    // A missing xmllint fails the test here, instead of turning up later as a refusal of every
    // document.
    ASSERT_TRUE(testsupport::HaveProgram("xmllint"));
    testsupport::TempDir dir;
    struct Case {
        const char *what;
        const char *name; // null: none
        int type;
        // 0 means no id: the attribute is left out and reading gives 0 again. Ids above INT32_MAX
        // are written as signed numbers: 4000000000 - 4294967296 = -294967296, and reading turns
        // that back into 4000000000.
        uint32_t id;
        int language;
        const char *description; // null: none
        const char *source;
        // What the file holds and what reading it gives back.
        std::vector<std::string> present, absent;
        // What reading gives, which is not always what was set: no name comes back as "unnamed",
        // type 0 as 1 (Generic), and language 2, written as "unknown", as 0.
        const char *readName;
        int readType;
        int readLanguage;
    } cases[] = {
        {"full",
         "DataTypeScriptPython",
         6,
         7,
         3,
         "Sample Python Data Type Script",
         "def parseByteRange():\n    pass\n",
         {"name=\"DataTypeScriptPython\"", "type=\"DataType\"", "id=\"7\"", "language=\"Python\"",
          "<description>Sample Python Data Type Script</description>"},
         {},
         "DataTypeScriptPython",
         6,
         3},
        {"unnamed",
         nullptr,
         1,
         0,
         1,
         nullptr,
         "print(1)",
         {"name=\"unnamed\"", "type=\"Generic\""},
         {"id=", "<description"},
         "unnamed",
         1,
         1},
        // A type never set is written as the Generic a reader makes of it.
        {"type 0", "t", 0, 0, 1, nullptr, "x", {"language=\"Lua\"", "type=\"Generic\""}, {}, "t", 1, 1},
        {"id 0 and id 7",
         "i",
         7,
         0,
         4,
         nullptr,
         "x",
         {"type=\"Selection\"", "language=\"BinaryTemplate\""},
         {"id="},
         "i",
         7,
         4},
        {"unknown language", "u", 2, 0, 2, nullptr, "x", {"language=\"unknown\""}, {}, "u", 2, 0},
        {"markup in the source",
         "m",
         4,
         0,
         1,
         "a <b> & \"c\"",
         "if a < b and c > d then s = \"x\" .. 'y' end -- ]]> &amp; <!-- -->\r\n\tend",
         {"&lt;", "&amp;"},
         {"CDATA"},
         "m",
         4,
         1},
        {"empty source", "e", 3, 0, 1, "", "", {"<source language=\"Lua\"/>"}, {}, "e", 3, 1},
        {"non-ASCII",
         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
         5,
         4000000000u,
         3,
         "\xF0\x9F\x98\x80",
         "print('\xC3\xA9')",
         {"\xC3\xA9t\xC3\xA9", "id=\"-294967296\""},
         {},
         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
         5,
         3},
    };
    int index = 0;
    for (const Case &c : cases) {
        ScriptPtr s = NewScript();
        if (c.name)
            ScriptSetName(s.get(), Text(c.name).get());
        ScriptSetType(s.get(), static_cast<SCRIPT_TYPE>(c.type));
        ScriptSetId(s.get(), c.id);
        ScriptSetLanguage(s.get(), static_cast<SCRIPT_LANGUAGE>(c.language));
        // A null leaves the setter uncalled, while an empty string is set as an empty text and
        // must come back as empty, not as missing.
        if (c.description)
            ScriptSetDescription(s.get(), Text(c.description).get());
        ScriptSetSource(s.get(), Text(c.source).get());
        std::string path = dir.file("case" + std::to_string(index++) + ".script");
        ASSERT_EQ(WriteFile(s.get(), path), RC_SUCCESS) << c.what;
        // Starts as true, the wrong answer, so the check fails if the query sets nothing. Writing
        // has to clear the flag that setting the fields raised.
        bool changed = true;
        ScriptQueryChanged(s.get(), &changed);
        EXPECT_FALSE(changed) << c.what;
        EXPECT_TRUE(XmllintAccepts(path)) << c.what;
        std::string written = testsupport::ReadFile(path);
        EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<script", 0), 0u) << written;
        for (const std::string &text : c.present)
            EXPECT_NE(written.find(text), std::string::npos) << c.what << ": " << text << "\n" << written;
        for (const std::string &text : c.absent)
            EXPECT_EQ(written.find(text), std::string::npos) << c.what << ": " << text << "\n" << written;

        ScriptPtr back = NewScript();
        ASSERT_EQ(ReadFile(path, back.get()), RC_SUCCESS) << c.what;
        Fields got = Query(back.get());
        EXPECT_EQ(got.name, c.readName) << c.what;
        // The case with markup in the source is the hard one. XML parsers turn a raw carriage
        // return and line feed into a plain line feed, so equality needs the carriage return
        // written as a character reference; the ]]> in that source must survive as well.
        EXPECT_EQ(got.source, c.source) << c.what;
        EXPECT_EQ(got.description, c.description ? c.description : "<none>") << c.what;
        EXPECT_EQ(got.type, c.readType) << c.what;
        EXPECT_EQ(got.language, c.readLanguage) << c.what;
        EXPECT_EQ(got.id, c.id) << c.what;
        ScriptQueryChanged(back.get(), &changed);
        EXPECT_FALSE(changed) << c.what;
        // Left out are the cases whose substitutes make the script read back differ from the
        // written one by design: no name, type 0 and language 2.
        if (c.name && c.type != 0 && c.language != 2) {
            EXPECT_EQ(ScriptCompare(back.get(), s.get()), 0) << c.what;
        }
    }
}

TEST(ScriptFile, HandWrittenFilesReadAsTheFormatSays)
{
    testsupport::TempDir dir;
    struct Case {
        const char *what;
        // The bytes as they lie on disk, in the encoding the XML declaration names. Expected texts
        // are UTF-8: the windows-1252 byte 0x80 comes back as E2 82 AC.
        std::string document;
        const char *name;
        // 1 (Generic) where the script element has no type attribute, 0 where the document has no
        // script element at all; that reads as a success too.
        int type;
        // A source element's own language decides, and 0 stands for a missing or unknown word,
        // even when the script element says Lua. The script element's attribute counts only in a
        // file without a source element.
        int language;
        // White space inside a source element is kept, and so is that around legacy text directly
        // in the script element. White space alone, between the elements of a file without a
        // source element, gives an empty source. Texts split by a comment are joined: a and c
        // become ac.
        const char *source;
        const char *description;
        uint32_t id;
    } cases[] = {
        {"legacy source inside script", "<script name=\"old\" type=\"Element\" language=\"Python\">print(1)</script>",
         "old", 5, 3, "print(1)", "<none>", 0},
        {"source without language", "<script name=\"s\" language=\"Lua\"><source>x = 1</source></script>", "s", 1, 0,
         "x = 1", "<none>", 0},
        {"language words are case-sensitive", "<script name=\"c\"><source language=\"lua\">x</source></script>", "c", 1,
         0, "x", "<none>", 0},
        {"CDATA source",
         "<script name=\"d\" type=\"File\"><source language=\"Lua\"><![CDATA[if a<b then]]></source></script>", "d", 3,
         1, "if a<b then", "<none>", 0},
        {"hexadecimal id and comments between texts",
         "<script name=\"h\" id=\"0x10\"><description>one<!-- c --> two</description>"
         "<source language=\"Lua\">a<!-- b -->c</source></script>",
         "h", 1, 1, "ac", "one two", 16},
        {"empty elements",
         "<script name=\"z\" type=\"Grammar\" id=\"3\"><description/><source language=\"Python\"/></script>", "z", 2, 3,
         "", "", 3},
        {"whitespace-only source", "<script name=\"w\">\n    <source language=\"Lua\">  \n\t</source>\n</script>\n",
         "w", 1, 1, "  \n\t", "<none>", 0},
        {"indented file without source element",
         "<script name=\"n\" language=\"Lua\">\n    <description>d</description>\n</script>", "n", 1, 1, "", "d", 0},
        {"indented legacy source", "<script name=\"l\" language=\"Lua\">\n    x = 1\n</script>", "l", 1, 1,
         "\n    x = 1\n", "<none>", 0},
        {"empty script element", "<script name=\"only\" type=\"Selection\"/>", "only", 7, 0, "", "<none>", 0},
        {"no script element", "<other><item kind=\"x\">x</item></other>", "<none>", 0, 1, "", "<none>", 0},
        {"latin-1 document",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<script "
         "name=\"caf\xE9\"><description>\xE9t\xE9</description>"
         "<source language=\"Lua\">s = \"\xE9\"</source></script>",
         "caf\xC3\xA9", 1, 1, "s = \"\xC3\xA9\"", "\xC3\xA9t\xC3\xA9", 0},
        {"windows-1252 document",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<script name=\"\x80\"><source "
         "language=\"Lua\">\x93q\x94</source></script>",
         "\xE2\x82\xAC", 1, 1, "\xE2\x80\x9Cq\xE2\x80\x9D", "<none>", 0},
    };
    int index = 0;
    for (const Case &c : cases) {
        std::string path = dir.file("hand" + std::to_string(index++) + ".script");
        testsupport::WriteFile(path, c.document);
        ScriptPtr s = NewScript();
        ASSERT_EQ(ReadFile(path, s.get()), RC_SUCCESS) << c.what;
        Fields got = Query(s.get());
        EXPECT_EQ(got.name, c.name) << c.what;
        EXPECT_EQ(got.type, c.type) << c.what;
        EXPECT_EQ(got.language, c.language) << c.what;
        EXPECT_EQ(got.source, c.source) << c.what;
        EXPECT_EQ(got.description, c.description) << c.what;
        EXPECT_EQ(got.id, c.id) << c.what;
    }
}

TEST(ScriptFile, UnknownTypeWordsBecomeGenericWithAMessage)
{
    testsupport::TempDir dir;
    // "9" shows that a type's number is not accepted in place of its word, "generic" that the
    // words are case-sensitive, and the empty string that an empty attribute is reported as well.
    for (const char *word : {"Bogus", "9", "generic", ""}) {
        std::string path = dir.file("type.script");
        testsupport::WriteFile(path, std::string("<script name=\"t\" type=\"") + word +
                                         "\"><source language=\"Lua\">x</source></script>");
        CapturedLog log;
        ScriptPtr s = NewScript();
        ASSERT_EQ(ReadFile(path, s.get(), log.log()), RC_SUCCESS) << word;
        SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
        ScriptQueryType(s.get(), &type);
        EXPECT_EQ(type, SCRIPT_TYPE_GENERIC) << word;
        ASSERT_EQ(log.messages.size(), 1u) << word;
        const Message &m = log.messages[0];
        EXPECT_EQ(m.module, "SCR");
        EXPECT_EQ(m.number, 2000);
        EXPECT_EQ(m.severity, SEVERITY_WARNING);
        EXPECT_EQ(m.text, std::string("Unknown script type '") + word + "' read as 'Generic'");
        EXPECT_EQ(m.line, 1);
    }
}

TEST(ScriptFile, ReadFailures)
{
    testsupport::TempDir dir;
    {
        testsupport::TraceCapture trace;
        ScriptPtr s = NewScript();
        std::string missing = dir.file("missing.script");
        EXPECT_EQ(ReadFile(missing, s.get()), RC_XML_READ);
        EXPECT_TRUE(trace.contains("testXmlwriterFilename: Error creating the xml reader for URI '" + missing + "'"));
    }
    {
        std::string path = dir.file("broken.script");
        testsupport::WriteFile(path, "<script name=\"x\">\n<source language=\"Lua\">abc</script>\n");
        CapturedLog log;
        ScriptPtr s = NewScript();
        EXPECT_EQ(ReadFile(path, s.get(), log.log()), RC_XML_READ);
        ASSERT_FALSE(log.messages.empty());
        // The parser may report more than one message for one broken document. Each has to carry
        // the module, the number and a line counted from 1, but one fatal message among them is
        // enough.
        bool fatal = false;
        for (const Message &m : log.messages) {
            EXPECT_EQ(m.module, "SCR");
            EXPECT_EQ(m.number, 2000);
            fatal = fatal || m.severity == SEVERITY_FATAL;
            EXPECT_GE(m.line, 1);
        }
        EXPECT_TRUE(fatal);
        // Without a log the failure is the same and nothing breaks.
        EXPECT_EQ(ReadFile(path, s.get()), RC_XML_READ);
    }
    EXPECT_EQ(ScriptReadFromFile(nullptr, Text("x").get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptWriteToXmlWriter(nullptr, nullptr), RC_INVALID_PARAMETER);
}

TEST(ScriptFile, EntitiesAreNeitherExpandedNorFetched)
{
    testsupport::TempDir dir;
    std::string secret = dir.file("secret.txt");
    testsupport::WriteFile(secret, "TOP-SECRET");
    std::string external = dir.file("external.script");
    testsupport::WriteFile(external, "<?xml version=\"1.0\"?>\n<!DOCTYPE script [<!ENTITY x SYSTEM \"file://" + secret +
                                         "\">]>\n<script name=\"e\"><source language=\"Lua\">a&x;b</source></script>");
    ScriptPtr s = NewScript();
    // The result is left open: refusing the document and reading it without the entity are both
    // accepted, as long as the other file's text does not turn up in the source.
    ReadFile(external, s.get());
    HSTRING source = nullptr;
    ScriptQuerySource(s.get(), &source);
    EXPECT_EQ(Utf8(source).find("TOP-SECRET"), std::string::npos);

    // Nested entities that would grow to gigabytes.
    std::string bomb =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE script [\n<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n";
    char previous = 'a';
    // Entities b to k are ten levels, each made of ten references to the one before: b stands for
    // 10 copies of a, c for 100, and k for 10^10.
    for (char e = 'b'; e <= 'k'; ++e) {
        bomb += std::string("<!ENTITY ") + e + " \"";
        for (int i = 0; i < 10; ++i)
            bomb += std::string("&") + previous + ";";
        bomb += "\">\n";
        previous = e;
    }
    bomb += "]>\n<script name=\"b\"><source language=\"Lua\">&k;</source></script>";
    std::string path = dir.file("bomb.script");
    testsupport::WriteFile(path, bomb);
    ScriptPtr b = NewScript();
    auto started = std::chrono::steady_clock::now();
    ReadFile(path, b.get());
    // Here too the read may fail or succeed. What is limited is the time, five seconds, and below
    // it the source that results, which must stay under 100000 bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ScriptQuerySource(b.get(), &source);
    EXPECT_LT(Utf8(source).size(), 100000u);
}

// Scripts inside another document are read with a reader that the caller creates, positions and
// frees. It must stand on the script element; afterwards it stands on that element's end, or still
// on the element if it is empty, so the caller can simply read on.
TEST(ScriptFile, ElementsInsideALargerDocument)
{
    const std::string document =
        "<grammar><scripts>"
        "<script name=\"a\" type=\"Grammar\" id=\"2\"><source language=\"Lua\">A</source></script>"
        "<script name=\"b\" type=\"File\"/>"
        "</scripts><after>text</after></grammar>";
    xmlTextReaderPtr reader =
        xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(reader, nullptr);
    // Moves on to the next start of a script element. It reads before it looks, so a second call
    // cannot find the present element again. At the end of the document or on an error
    // xmlTextReaderRead() gives 0 or -1, and the result is false.
    auto advanceToScript = [&]() {
        while (xmlTextReaderRead(reader) == 1) {
            if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT &&
                std::string(reinterpret_cast<const char *>(xmlTextReaderConstLocalName(reader))) == "script")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(advanceToScript());
    int32_t id = 0;
    bool present = false;
    // Querying an attribute must leave the reader on its element, as the read of the whole script
    // below starts from there.
    ASSERT_EQ(StructureReaderQueryIntAttribute(reader, "id", &id, &present), RC_SUCCESS);
    EXPECT_EQ(id, 2);
    EXPECT_TRUE(present);

    ScriptPtr a = NewScript();
    ASSERT_EQ(ScriptReadFromXmlReader(a.get(), reader, nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(xmlTextReaderNodeType(reader), XML_READER_TYPE_END_ELEMENT);
    HSTRING text = nullptr;
    ScriptQuerySource(a.get(), &text);
    EXPECT_EQ(Utf8(text), "A");

    ASSERT_TRUE(advanceToScript());
    ScriptPtr b = NewScript();
    ASSERT_EQ(ScriptReadFromXmlReader(b.get(), reader, "UTF-8", nullptr), RC_SUCCESS);
    ScriptQueryName(b.get(), &text);
    EXPECT_EQ(Utf8(text), "b");
    // The reader stays on the empty element: the rest of the document is not consumed.
    ASSERT_EQ(xmlTextReaderRead(reader), 1);
    // libxml2 reports no end node for an empty element, so the next node is the end of scripts.
    // Had reading b gone one node too far, this would be the start of the element after it.
    EXPECT_EQ(xmlTextReaderNodeType(reader), XML_READER_TYPE_END_ELEMENT);
    EXPECT_STREQ(reinterpret_cast<const char *>(xmlTextReaderConstLocalName(reader)), "scripts");
    xmlFreeTextReader(reader);
}

TEST(ScriptFile, IntegerAttributes)
{
    const std::string document = "<e a=\"12\" b=\"0x10\" c=\"010\" d=\"unlimited\" e=\"99999999999\" f=\"-99999999999\""
                                 " g=\"7abc\" h=\"\" i=\"-3\"/>";
    xmlTextReaderPtr reader =
        xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(xmlTextReaderRead(reader), 1);
    // Numbers follow C's notation: 0x10 is 16, 010 is octal 8, and 7abc stops at 7. Values beyond
    // 32 bits are clamped to INT32_MAX or INT32_MIN, the word unlimited is -1, and an empty
    // attribute is 0 but present, unlike an absent one.
    struct Case {
        const char *name;
        int32_t value;
        bool present;
    } cases[] = {
        {"a", 12, true},        {"b", 16, true}, {"c", 8, true}, {"d", -1, true}, {"e", INT32_MAX, true},
        {"f", INT32_MIN, true}, {"g", 7, true},  {"h", 0, true}, {"i", -3, true}, {"absent", 0, false},
    };
    for (const Case &c : cases) {
        int32_t value = 55;
        // Both outputs start as wrong answers, 55 and the opposite of what is expected, so one
        // left alone fails the check. That holds for the absent attribute too, whose value must be
        // set to 0.
        bool present = !c.present;
        EXPECT_EQ(StructureReaderQueryIntAttribute(reader, c.name, &value, &present), RC_SUCCESS);
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(present, c.present) << c.name;
    }
    // Both outputs may be null, for a caller that wants neither.
    EXPECT_EQ(StructureReaderQueryIntAttribute(reader, "a", nullptr, nullptr), RC_SUCCESS);
    xmlFreeTextReader(reader);
}

TEST(ScriptFile, ReplacingAFileIsAllOrNothing)
{
    testsupport::TempDir dir;
    std::string path = dir.file("keep.script");
    testsupport::WriteFile(path, "old content");
    ScriptPtr s = NewScript();
    ScriptSetName(s.get(), Text("new").get());
    ASSERT_EQ(WriteFile(s.get(), path), RC_SUCCESS);
    EXPECT_NE(testsupport::ReadFile(path).find("name=\"new\""), std::string::npos);
    int status = -1;
    // -A lists hidden files as well, so a temporary file left beside the target would show up
    // whatever its name.
    std::string listing = testsupport::RunCommand("ls -A " + testsupport::ShellQuote(dir.path()), &status);
    EXPECT_EQ(listing, "keep.script\n");

    // A folder that does not exist: failure, the script stays changed.
    EXPECT_NE(WriteFile(s.get(), dir.file("no/such/folder.script")), RC_SUCCESS);
    // The successful write to keep.script cleared the changed flag, so the script is changed again
    // before the next failing write, which must not clear it.
    ScriptSetName(s.get(), Text("newer").get());
    EXPECT_NE(WriteFile(s.get(), dir.file("no/such/folder.script")), RC_SUCCESS);
    bool changed = false;
    ScriptQueryChanged(s.get(), &changed);
    EXPECT_TRUE(changed);
}
