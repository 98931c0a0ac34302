// Documents whose markup would make libxml2, or the reader's own expansion
// of entity references, work far more than their size: each is read by the
// grammar reader, the formats catalogue's reader or the script file reader
// in a child process that a quadratic reading could not finish within its
// time limit (the shapes took from 20 s to minutes), where a bounded one
// takes well under a second.  Also what the bounded reading must still read
// as before: documents in other encodings, declared attribute defaults and
// entities.
#include "element.h"
#include "filestest.h"
#include "formatsreader.h"
#include "qogrammar.h"
#include "qoscript.h"
#include "scripts.h"
#include "structure.h"
#include "structurereader.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>

using namespace testsupport;
using namespace filestest;

namespace {

// Reserves the full size first, as some shapes here run to megabytes. The count must not be
// negative: converted to size_t it would ask for an enormous reservation. A count of 0 gives an
// empty text.
std::string Repeat(const std::string &piece, int count)
{
    std::string text;
    text.reserve(piece.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
        text += piece;
    return text;
}

// Each piece starts with a space, so the result can directly follow a tag or another attribute: 2
// gives a0="1" a1="1". The names differ because XML forbids the same attribute twice in a tag, and
// the document would then be refused for that reason instead.
std::string Attributes(int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += " a" + std::to_string(i) + "=\"1\"";
    return text;
}

// The separator goes before every piece but the first, so Numbered("v", 3, "", "|") gives
// v0|v1|v2. The running number keeps names apart where a repeated one would be a different test.
std::string Numbered(const std::string &before, int count, const std::string &after, const std::string &between = "")
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += (i ? between : "") + before + std::to_string(i) + after;
    return text;
}

// The text in another encoding, as ICU converts it.
std::string Encoded(const std::string &utf8, const char *encoding)
{
    // Four bytes for each UTF-8 byte cover the widest target used here, UTF-32, and the 16 more
    // leave room for a byte order mark.
    std::string bytes(utf8.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_convert(encoding, "UTF-8", &bytes[0], static_cast<int32_t>(bytes.size()), utf8.data(),
                                        static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding;
    // When the buffer is too small ICU returns the length it would have needed along with an error
    // status, so the length is used only on success. A failed conversion gives an empty document
    // besides the failed expectation.
    bytes.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
    return bytes;
}

// Names no encoding, so a document that starts with it is read as UTF-8.
const std::string kProlog = "<?xml version=\"1.0\"?>\n";
// Starts with the > that closes the grammar's start tag, so that attributes can be put between the
// name and this text. Where the tag is already closed and other content comes first, callers drop
// that character with substr(1).
const std::string kBody = "><structure name=\"S\"><number name=\"n\" length=\"1\"/></structure></grammar></tgrm>\n";

// 62,750 references to an empty entity behind each reference to "e": no
// text grows, every reference costs.
std::string EmptyEntities(const std::string &root)
{
    // Two levels keep the declaration small: 251 references of three bytes in f and 250 in e are
    // about 1,500 bytes, yet expanding e once meets 250 times 251, so 62,750, references to a.
    return "<!DOCTYPE " + root + " [\n<!ENTITY a \"\">\n<!ENTITY f \"" + Repeat("&a;", 251) + "\">\n<!ENTITY e \"" +
           Repeat("&f;", 250) + "\">\n]>\n";
}

// An entity of 25,000 elements, and 2,000 references to it: 50,000,000
// elements to walk.
const std::string kMarkupEntity = "<!DOCTYPE tgrm [\n<!ENTITY m \"" + Repeat("<x/>", 25000) + "\">\n]>\n";

// Levels of elements, each declaring its namespaces.
std::string Namespaces(int levels, int each)
{
    // The prefix holds the level and a running number, such as p0_0 and p1_0, so an inner level
    // adds to the outer declarations and never replaces one. The elements are left open: the
    // caller has to append as many </l> as there are levels.
    std::string text;
    for (int level = 0; level < levels; level++)
        text += "<l" + Numbered(" xmlns:p" + std::to_string(level) + "_", each, "=\"u\"") + ">";
    return text;
}

// Puts the declarations between the XML declaration and the root, the only place where a document
// type is allowed. The attributes must bring their own leading space. This function closes the
// start tag itself, hence the substr(1) on the body, and leaves out the description element when
// its text is empty.
std::string GrammarText(const std::string &declarations, const std::string &grammarAttributes,
                        const std::string &description = "")
{
    return kProlog + declarations + "<tgrm><grammar name=\"g\"" + grammarAttributes + ">" +
           (description.empty() ? "" : "<description>" + description + "</description>") + kBody.substr(1);
}

// The first two values use the same grammar reader; VALIDATED_GRAMMAR also passes it the schema.
enum Reader { GRAMMAR, VALIDATED_GRAMMAR, CATALOGUE, SCRIPT };

// What one reading gave, held as copies so that it outlives the grammar, list or script it came
// from. A field that the chosen reader does not fill stays empty.
struct Outcome {
    RC rc = -1;
    std::string log;
    std::string name;        // the grammar's, or the first format's long name
    std::string description; // the first format's
};

// Runs one document through the chosen reader and releases what it made before returning. The path
// is used by the grammar and script readers, which read a file; the catalogue is read from a
// memory stream. For a script only the result and the log are filled in.
Outcome Read(Reader reader, const std::string &document, const std::string &path)
{
    Outcome outcome;
    CapturedLog log;
    if (reader == GRAMMAR || reader == VALIDATED_GRAMMAR) {
        WriteFile(path, document);
        GrammarHolder grammar;
        const std::string schema = std::string(TRELLAN_SOURCE_DIR) + "/c/grammarfiles/tgrm.xsd";
        outcome.rc = GrammarReadFromFile(grammar.get(), nullptr, Text(path).get(),
                                         reader == VALIDATED_GRAMMAR ? schema.c_str() : nullptr, log.log(), false);
        // The name is asked for only after a successful read, so a refused document leaves it
        // empty.
        HSTRING name = nullptr;
        if (outcome.rc == RC_SUCCESS && GrammarQueryName(grammar.get(), &name) == RC_SUCCESS)
            outcome.name = Utf8(name);
    } else if (reader == CATALOGUE) {
        Gio *stream = MemoryStream(document);
        FormatsList *list = nullptr;
        outcome.rc = FormatsListReadFromGio(&list, stream, log.log());
        Format *format = nullptr;
        FormatName *name = nullptr;
        FormatDescription *description = nullptr;
        // The list may still be null after a refusal, and a catalogue may have no format, name or
        // description; each step therefore depends on the one before it.
        if (list && FormatsListQueryFormatByIndex(list, 0, &format) == RC_SUCCESS) {
            HSTRING text = nullptr;
            if (FormatQueryNameByIndex(format, 0, &name) == RC_SUCCESS &&
                FormatNameQueryLongName(name, &text) == RC_SUCCESS && text)
                outcome.name = Utf8(text);
            if (FormatQueryDescriptionByIndex(format, 0, &description) == RC_SUCCESS && description->text)
                outcome.description = Utf8(description->text);
        }
        // Destroyed only now, since format, name and description were reached through the list;
        // their texts are already copied into the outcome.
        if (list)
            FormatsListDestroy(list);
        GioDestroy(stream);
    } else {
        WriteFile(path, document);
        Script *script = nullptr;
        EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
        outcome.rc = ScriptReadFromFile(script, Text(path).get(), log.log());
        ScriptDestroy(script);
    }
    // Taken after the reading is over, so it holds the messages of the whole run.
    outcome.log = log.all();
    return outcome;
}

} // namespace

// Each shape once took from 20 s to minutes (the machine's load moves it);
// each must now be read or refused, with its message, within 20 s at most
// (well under a second alone) and 300 MB.
TEST(BoundedReads, HostileShapesAreReadOrRefusedInWorkBoundedByTheirSize)
{
    TempDir dir;
    struct Case {
        const char *label;
        Reader reader;
        std::string document;
        // Whether the reading must succeed. A shape that costs much but has a small result may be
        // read; the others must be refused.
        bool reads;
        // An empty text means that the log is not checked, as for the two catalogues that are
        // read.
        const char *message; // in the log
        // One byte in each case that reads: the references of the first case stand in the author
        // attribute and leave the name "g" alone, while those in the catalogue's name expand to
        // nothing and leave its "x".
        size_t nameSize;     // when it reads
    };
    const std::string attlist = Numbered(" d", 200000, " CDATA \"1\"");
    // Several shapes stay within one limit so that another has to stop them. 256 attribute
    // defaults are not more than 256, so with 1,000,000 tags only the limit on work applies. 250
    // namespaces pass for a single tag, but the second level makes 500 around an element. In the
    // entities holding markup, &#60; becomes < when the entity is declared, so its text is a real
    // tag or declaration once it is referred to. The first case packs 30,000 times 62,750
    // references, about 1.9 billion, into some 90,000 bytes.
    const Case cases[] = {
        {"30,000 references to an entity of 62,750 references to empty entities, in a grammar's name", GRAMMAR,
         GrammarText(EmptyEntities("tgrm"), " author=\"" + Repeat("&e;", 30000) + "\""), true,
         "Entity references in attribute 'author' not expanded", 1},
        {"10,000 references in a text to an entity of 62,750 references to an empty one, validated", VALIDATED_GRAMMAR,
         GrammarText("<!DOCTYPE tgrm [\n<!ENTITY a \"\">\n<!ENTITY e \"" + Repeat("&a;", 62750) + "\">\n]>\n", "",
                     Repeat("&e;", 10000)),
         false, "attribute defaults or entity references that make more work than the file's size allows", 0},
        {"2,000 references to an entity of 25,000 elements", GRAMMAR,
         GrammarText(kMarkupEntity, "", Repeat("&m;", 2000)), false,
         "attribute defaults or entity references that make more work than the file's size allows", 0},
        {"the same validated", VALIDATED_GRAMMAR, GrammarText(kMarkupEntity, "", Repeat("&m;", 2000)), false,
         "attribute defaults or entity references that make more work than the file's size allows", 0},
        {"20,000 in a catalogue's name", CATALOGUE,
         kProlog + EmptyEntities("formats") + "<formats><format><name long=\"x" + Repeat("&e;", 20000) +
             "\"/></format></formats>\n",
         true, "", 1},
        {"100,000 attributes in IBM037", GRAMMAR,
         Encoded("<?xml version=\"1.0\" encoding=\"IBM037\"?>\n<tgrm><grammar name=\"g\"" + Attributes(100000) + kBody,
                 "IBM037"),
         false, "an element with more than 256 attributes", 0},
        {"the same in a catalogue", CATALOGUE,
         Encoded("<?xml version=\"1.0\" encoding=\"IBM037\"?>\n<formats><format" + Attributes(100000) +
                     "/></formats>\n",
                 "IBM037"),
         false, "The formats catalogue cannot be read: an element with more than 256 attributes", 0},
        {"150,000 attributes in a script file", SCRIPT,
         kProlog + "<script" + Attributes(150000) + "><source>x</source></script>\n", false,
         "The script file cannot be read: an element with more than 256 attributes", 0},
        {"200,000 attribute defaults declared for the grammar element", GRAMMAR,
         GrammarText("<!DOCTYPE tgrm [\n<!ATTLIST grammar" + attlist + ">\n]>\n", ""), false,
         "more than 4096 names and values in the declarations before the root element", 0},
        {"1,000,000 declared entities", GRAMMAR,
         GrammarText("<!DOCTYPE tgrm [\n" + Numbered("<!ENTITY e", 1000000, " \"x\">") + "\n]>\n", ""), false,
         "more than 4096 names and values in the declarations before the root element", 0},
        {"an enumeration of 200,000 values", GRAMMAR,
         GrammarText("<!DOCTYPE tgrm [\n<!ATTLIST grammar kind (" + Numbered("v", 200000, "", "|") + ") \"v0\">\n]>\n",
                     ""),
         false, "more than 4096 names and values in the declarations before the root element", 0},
        {"256 defaults added to each of 1,000,000 start tags", GRAMMAR,
         GrammarText("<!DOCTYPE tgrm [\n<!ATTLIST e" + Numbered(" d", 256, " CDATA \"1\"") + ">\n]>\n", "",
                     Repeat("<e/>", 1000000)),
         false, "attribute defaults or entity references that make more work than the file's size allows", 0},
        {"an entity whose text is a start tag of 150,000 attributes", GRAMMAR,
         GrammarText("<!DOCTYPE tgrm [\n<!ENTITY t \"&#60;x" + Numbered(" a", 150000, "='1'") + "/>\">\n]>\n", "",
                     "&t;"),
         false, "an element with more than 256 attributes", 0},
        {"a parameter entity that would make 100,000 declarations", GRAMMAR,
         GrammarText("<!DOCTYPE tgrm [\n<!ENTITY % p \"&#60;!ATTLIST grammar a CDATA '1'>\">" + Repeat("%p;", 100000) +
                         "\n]>\n",
                     ""),
         false, "a parameter entity, which is not read", 0},
        {"1,000,000 different element names", GRAMMAR, GrammarText("", "", Numbered("<e", 1000000, "/>")), false,
         "more different names and short texts than the reader keeps", 0},
        {"200 levels of 250 namespaces each around 100,000 elements", GRAMMAR,
         GrammarText("", "", Namespaces(200, 250) + Repeat("<p0_0:x/>", 100000) + Repeat("</l>", 200)), false,
         "more than 256 namespaces declared around an element", 0},
        {"a catalogue description of 300,000 pieces", CATALOGUE,
         kProlog + "<formats><format><name long=\"n\"/><description>" + Repeat("piece of text<!---->", 300000) +
             "</description></format></formats>\n",
         true, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.file("hostile");
        // The reading runs in a child so that a runaway one ends at the time limit of 20 seconds
        // instead of holding up the whole test program, and so that each case has its own memory
        // figures.
        ChildResult result = RunInChild(
            [&] {
                // The peak memory of a process never falls, so the difference is what the reading
                // added beyond the peak reached before it, without the document that was already
                // built. Linux gives it in kilobytes: a growth of 358,400 is 350 MB and ends with
                // code 10.
                struct rusage before = {}, after = {};
                getrusage(RUSAGE_SELF, &before);
                const Outcome outcome = Read(c.reader, c.document, path);
                getrusage(RUSAGE_SELF, &after);
                if ((after.ru_maxrss - before.ru_maxrss) / 1024 > 300)
                    return 10;
                // The child reports through its exit code, and the first check that fails decides
                // it. The result comes before the message, so 12 means that the document was read
                // or refused as expected but the log lacks the text.
                if (c.reads != (outcome.rc == RC_SUCCESS))
                    return 11;
                if (*c.message && outcome.log.find(c.message) == std::string::npos)
                    return 12;
                // Read fills in no name for a script, so the length is compared only for the other
                // readers.
                if (c.reads && c.reader != SCRIPT && outcome.name.size() != c.nameSize)
                    return 13;
                // The empty comments split the description into 300,000 text nodes, which must
                // come back joined, 13 bytes each or 3,900,000 in all. An empty description also
                // passes, because the catalogue with references in its name has none.
                if (c.reader == CATALOGUE && c.reads && outcome.description != Repeat("piece of text", 300000) &&
                    !outcome.description.empty())
                    return 14;
                return 0;
            },
            20);
        // Tells a child that was ended by a signal from one that returned a code.
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.code, 0) << "10: memory, 11: result, 12: message, 13: name, 14: description";
    }
}

// What the bounds leave as it was read: the same grammar in other encodings
// (told by the first bytes or named by the declaration), attribute defaults
// the declarations give, and a start tag within the limits in any encoding.
TEST(BoundedReads, OtherEncodingsAndDeclarationsReadAsBefore)
{
    TempDir dir;
    // The name holds a letter outside ASCII whose bytes differ between the encodings, so a wrong
    // conversion shows in the comparison below. The number has no length attribute, which leaves
    // the length to the declarations.
    const std::string text = "<tgrm><grammar name=\"Gr\xC3\xA4mmar\"><structure name=\"S\"><number name=\"n\"/>"
                             "</structure></grammar></tgrm>\n";
    struct Case {
        const char *label;
        std::string document;
        int64_t length; // the number's, as read (1 when nothing says)
    };
    const std::string declared = "<!DOCTYPE tgrm [\n<!ATTLIST number length CDATA \"4\">\n]>\n";
    // The UTF-16BE and UTF-32LE documents have neither a byte order mark nor a named encoding, so
    // only the zero bytes around the first < tell them apart. For IBM037 the first bytes show an
    // EBCDIC family, and the declaration has to name the code page.
    const Case cases[] = {
        {"UTF-8", "<?xml version=\"1.0\"?>\n" + text, 1},
        {"IBM037", Encoded("<?xml version=\"1.0\" encoding=\"IBM037\"?>\n" + text, "IBM037"), 1},
        {"ISO-8859-1", Encoded("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + text, "ISO-8859-1"), 1},
        {"UTF-16 with its byte order mark", Encoded("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + text, "UTF-16"),
         1},
        {"UTF-16BE without one", Encoded("<?xml version=\"1.0\"?>\n" + text, "UTF-16BE"), 1},
        {"UTF-32LE without one", Encoded("<?xml version=\"1.0\"?>\n" + text, "UTF-32LE"), 1},
        {"a declared default", "<?xml version=\"1.0\"?>\n" + declared + text, 4},
        {"a declared default in IBM037",
         Encoded("<?xml version=\"1.0\" encoding=\"IBM037\"?>\n" + declared + text, "IBM037"), 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(dir.file("g.grammar"), c.document);
        GrammarHolder grammar;
        CapturedLog log;
        // An assertion and not an expectation, as the queries below need a grammar that was read.
        // It ends the whole test, so the later cases do not run.
        ASSERT_EQ(
            GrammarReadFromFile(grammar.get(), nullptr, Text(dir.file("g.grammar")).get(), nullptr, log.log(), false),
            RC_SUCCESS)
            << log.all();
        HSTRING name = nullptr;
        GrammarQueryName(grammar.get(), &name);
        EXPECT_EQ(Utf8(name), "Gr\xC3\xA4mmar");
        HSTRUCTURE structure = nullptr;
        bool found = false;
        GrammarQueryNodeByName(grammar.get(), Text("S").get(), &structure, &found);
        ASSERT_TRUE(found);
        StructureElement *element = nullptr;
        StructureQueryElementByName(structure, Text("n").get(), &element, &found);
        ASSERT_TRUE(found);
        // Starts at a value that no case expects, so a length the query did not write cannot pass
        // for 1 or 4.
        int64_t length = -1;
        HSTRING expression = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        StructureElementQueryLength(element, &length, &expression, &unit);
        EXPECT_EQ(length, c.length);
    }
    // Bytes that are no text in the encoding named, and an encoding not known.
    const struct {
        std::string document;
        // The offset counts bytes from 0: 42 for the first line with its newline, 6 for <tgrm> and
        // 15 up to and including the quote that opens the name put the byte FF at 63. Changing the
        // document's text moves this number.
        const char *message;
    } refused[] = {
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n<tgrm><grammar name=\"\xFF\"/></tgrm>\n",
         "Error in grammar reading: its bytes cannot be read as text: the bytes at offset 63 are no text in US-ASCII"},
        {"<?xml version=\"1.0\" encoding=\"no-such-code\"?>\n<tgrm/>\n",
         "Error in grammar reading: its bytes cannot be read as text: its encoding 'no-such-code' is not known"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.message);
        WriteFile(dir.file("g.grammar"), r.document);
        GrammarHolder grammar;
        CapturedLog log;
        EXPECT_EQ(
            GrammarReadFromFile(grammar.get(), nullptr, Text(dir.file("g.grammar")).get(), nullptr, log.log(), false),
            RC_XML_READ);
        EXPECT_TRUE(log.has(r.message)) << log.all();
    }
}

// A refusal says where the refused markup is (or the reference whose
// entities passed the budget), and the parser's complaints about the
// document it cut short are not passed on.
TEST(BoundedReads, ARefusalSaysWhereAndNothingElse)
{
    TempDir dir;
    const struct {
        const char *label;
        std::string document;
        const char *message;
        int line;
    } cases[] = {
        {"attributes",
         Encoded("<?xml version=\"1.0\" encoding=\"IBM037\"?>\n<tgrm>\n<grammar name=\"g\"" + Attributes(300) + kBody,
                 "IBM037"),
         "an element with more than 256 attributes", 3},
        {"entities of markup",
         kProlog + kMarkupEntity + "<tgrm>\n<grammar name=\"g\">\n<description>\n" + Repeat("&m;", 2000) +
             "</description>" + kBody.substr(1),
         "attribute defaults or entity references that make more work than the file's size allows", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(dir.file("r.grammar"), c.document);
        GrammarHolder grammar;
        CapturedLog log;
        EXPECT_EQ(
            GrammarReadFromFile(grammar.get(), nullptr, Text(dir.file("r.grammar")).get(), nullptr, log.log(), false),
            RC_XML_READ);
        // Exactly one message is the point of the test: a parser's complaint about the cut-off
        // document would make it two. It is an assertion because messages[0] is read next.
        ASSERT_EQ(log.messages.size(), 1u) << log.all();
        // Compared as a whole, so extra words around the reason would fail too.
        EXPECT_EQ(log.messages[0].text, "Error in grammar reading: " + std::string(c.message));
        EXPECT_EQ(log.messages[0].severity, SEVERITY_ERROR);
        EXPECT_EQ(log.messages[0].line, c.line);
    }
}

// Whether a grammar file holds scripts is read within the same bounds: a
// document refused is taken to hold them (and asked about).
TEST(BoundedReads, WhetherAGrammarHoldsScriptsIsReadWithinTheBounds)
{
    TempDir dir;
    const struct {
        const char *label;
        std::string document;
        // The expected answer. The case with 100,000 attributes has no script element in its text:
        // its answer is true only because the document is refused, and the same holds for the
        // plain text.
        bool holds;
    } cases[] = {
        {"no script", GrammarText("", ""), false},
        {"a script", kProlog + "<tgrm><grammar name=\"g\"><scripts><script name=\"s\"/></scripts>" + kBody.substr(1),
         true},
        {"a script in IBM037",
         Encoded("<?xml version=\"1.0\" encoding=\"IBM037\"?>\n<tgrm><grammar name=\"g\"><scripts><script "
                 "name=\"s\"/></scripts>" +
                     kBody.substr(1),
                 "IBM037"),
         true},
        {"100,000 attributes in IBM037, then a script",
         Encoded("<?xml version=\"1.0\" encoding=\"IBM037\"?>\n<tgrm><grammar name=\"g\"" + Attributes(100000) + kBody,
                 "IBM037"),
         true},
        {"no XML", "plain text", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(dir.file("s.grammar"), c.document);
        // Run in a child with the same 20 seconds as the hostile shapes, since this question reads
        // the document as well and must keep to the same bounds.
        ChildResult result = RunInChild(
            [&] {
                // The function takes an open descriptor and not a path. The descriptor is opened
                // and closed here, inside the child, and reading is all it is opened for.
                const int descriptor = open(dir.file("s.grammar").c_str(), O_RDONLY | O_CLOEXEC);
                const bool holds = GrammarDocumentHoldsScripts(descriptor);
                close(descriptor);
                return holds == c.holds ? 0 : 1;
            },
            20);
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.code, 0);
    }
}
