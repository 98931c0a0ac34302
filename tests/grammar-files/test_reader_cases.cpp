// The reader's errors and edge cases as a table, documents that try to hurt
// it (each in a child process with a time limit), header-only reading,
// schema validation and documents in other encodings.
#include "element.h"
#include "elementbinary.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "filestest.h"
#include "grammardump.h"
#include "qogrammar.h"
#include "qoscript.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "testsupport.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;
using namespace filestest;

namespace {

// The path comes from a build macro, so the tests need the source tree at run time. Only the
// schema test uses it, once for the reader and once for xmllint.
const std::string kSchema = std::string(TRELLAN_SOURCE_DIR) + "/c/grammarfiles/tgrm.xsd";

// One reading of one file with everything a test asks about afterwards: the grammar, the log, the
// result and the version. The handles returned by structure() and element() come out of this
// grammar, so use them only while the Reading lives. Tests that read twice make a second Reading,
// so that nothing of the first is left in the model or the log.
struct Reading {
    HGRAMMAR grammar = nullptr;
    CapturedLog log;
    // A value other than success, so a Reading whose read() has not run cannot pass for a good
    // one.
    RC rc = -1;
    // Filled with a word no file holds, so a test can tell a reader that left the buffer alone
    // from one that wrote an empty version. The reader gets no size with it: a version has to fit
    // 20 bytes with its terminator.
    char version[20] = "untouched";
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function it stands in
    // and cannot be used in a constructor.
    Reading() { EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS); }
    // Runs after a failed reading too, so each table row also exercises freeing a grammar that was
    // only partly built.
    ~Reading() { GrammarDestroy(grammar); }
    // The result is both returned and kept in rc: the caller can assert on it at once, and code
    // that holds only the Reading can look at it later. Null for the schema means reading without
    // validation.
    RC read(const std::string &path, bool headerOnly = false, const char *schema = nullptr)
    {
        // The temporary Text lives until the end of this full expression, so the converted path
        // stays valid for the whole call.
        rc = GrammarReadFromFile(grammar, version, Text(path).get(), schema, log.log(), headerOnly);
        return rc;
    }
    // Gives null when the grammar has no node of that name. The found flag decides, not the
    // handle, so a handle written without a match is not passed on.
    HSTRUCTURE structure(const char *name)
    {
        HSTRUCTURE s = nullptr;
        bool found = false;
        GrammarQueryNodeByName(grammar, Text(name).get(), &s, &found);
        return found ? s : nullptr;
    }
    // Two steps, structure by name and then element by name within it; null when either is
    // missing. An element of a nested structure has to be looked up in that nested structure, as
    // the "defined later" case does for "cdoffset".
    StructureElement *element(const char *structureName, const char *elementName)
    {
        HSTRUCTURE s = structure(structureName);
        StructureElement *e = nullptr;
        bool found = false;
        // Without a structure the query is skipped, and found stays false, which gives null below.
        if (s)
            StructureQueryElementByName(s, Text(elementName).get(), &e, &found);
        return found ? e : nullptr;
    }
};

// Wraps structures in the smallest complete grammar document. The attributes go directly behind
// name="g", so they must begin with a space: " start=\"id:5\"" gives <grammar name="g"
// start="id:5">. Rows that need a document type or a different root write out their own text.
std::string Doc(const std::string &structures, const std::string &grammarAttributes = "")
{
    // The version here is the one the header-only test expects back from a full reading.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\"" +
           grammarAttributes + ">" + structures + "</grammar></tgrm>\n";
}

// Returns the length as a number and the unit through the pointer. The unit is set to bytes before
// the query, so bits left by an earlier call with the same variable cannot satisfy a check.
// Lengths given as words come back as negative numbers, -1 or -2 in the cases below.
int64_t LengthOf(StructureElement *e, LENGTH_UNIT *unit)
{
    int64_t number = 0;
    HSTRING text = nullptr;
    *unit = LENGTH_UNIT_BYTES;
    EXPECT_EQ(StructureElementQueryLength(e, &number, &text, unit), RC_SUCCESS);
    return number;
}

// One row of the table: a document, the result it must give, a piece of text the log must hold,
// and optionally a look at the model.
struct Case {
    const char *label;
    std::string document;
    RC expected;
    // Must not be null, since the loop reads its first character. An empty string means that the
    // log is not looked at, not that it must be empty.
    const char *message; // in the log, or empty
    // Runs only for rows that expect success; a row without one gives nullptr, which makes the
    // function test as false. A failing ASSERT inside it leaves only this function, so the loop
    // goes on with the next row.
    std::function<void(Reading &)> check;
};

TEST(GrammarReader, ErrorsAndEdgeCases)
{
    // Many rows expect 0 together with a message: the reader reports what it finds inconsistent,
    // repairs or drops it, and still delivers a grammar. Only some faults in a document end the
    // reading with a result code. When adding a row, decide on both sides, result and message.
    const std::vector<Case> cases = {
        {"wrong document type", "<?xml version=\"1.0\"?>\n<!DOCTYPE other>\n<other/>", RC_WRONG_XML_DOCUMENT_TYPE,
         "Error in grammar reading: Wrong document type: 'other'", nullptr},
        {"no document type", Doc("<structure name=\"S\"/>"), 0, "", nullptr},
        {"truncated file", Doc("<structure name=\"S\"><number name=\"n\" length=\"1\"/></structure>").substr(0, 90),
         RC_XML_READ, "", nullptr},
        {"text outside known elements", "<tgrm><grammar><unknown>stray</unknown></grammar></tgrm>", 0, "", nullptr},
        {"text outside every element", "<other>stray</other>", RC_XML_READ,
         "Error in grammar reading: Unexpected text found: 'stray'", nullptr},
        {"unlimited alignment", Doc("<structure name=\"S\" alignment=\"unlimited\"/>"), 0, "",
         [](Reading &r) {
             // Starts at 0, so the -1 that stands for "unlimited" has to come from the query.
             int64_t alignment = 0;
             StructureQueryAlignment(r.structure("S"), &alignment);
             EXPECT_EQ(alignment, -1);
         }},
        {"colours in either case", Doc("<structure name=\"S\" strokecolor=\"aabbcc\" fillcolor=\"AABBCC\"/>"), 0, "",
         [](Reading &r) {
             // The stroke colour is written in small letters and the fill colour in capitals;
             // equal components show that the case of the hex digits does not matter.
             const RGBCOLOR *stroke = nullptr, *fill = nullptr;
             StructureQueryStrokeColor(r.structure("S"), &stroke);
             StructureQueryFillColor(r.structure("S"), &fill);
             // Fatal, because the lines after it dereference both pointers.
             ASSERT_TRUE(stroke && fill);
             EXPECT_EQ(stroke->red, fill->red);
             EXPECT_EQ(stroke->blue, fill->blue);
             // Components are fractions of 255: the middle pair bb is 187, and 187 / 255 is about
             // 0.733.
             EXPECT_FLOAT_EQ(fill->green, 0xbb / 255.0f);
         }},
        {"colour with a number sign", Doc("<structure name=\"S\" strokecolor=\"#aabbcc\"/>"), 0, "",
         [](Reading &r) {
             bool derived = true;
             StructureQueryStrokeColorDerived(r.structure("S"), &derived);
             // With a number sign in front the value is not read as the colour aabbcc. The check
             // accepts no colour at all or one whose red and green are 0, where aabbcc would give
             // red 170 / 255.
             const RGBCOLOR *stroke = nullptr;
             StructureQueryStrokeColor(r.structure("S"), &stroke);
             EXPECT_TRUE(!stroke || (stroke->red == 0 && stroke->green == 0));
         }},
        {"TRUE for booleans and signedness", Doc("<structure name=\"S\" disabled=\"TRUE\" signed=\"TRUE\"/>"), 0, "",
         [](Reading &r) {
             // Both variables start at the opposite of what is expected, so a query that writes
             // nothing fails the check. The two attributes differ: "TRUE" in capitals does not
             // disable the structure, but it does make it signed.
             bool disabled = true;
             SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED;
             StructureQueryDisabled(r.structure("S"), &disabled);
             StructureQueryDefaultSigned(r.structure("S"), &signedType);
             EXPECT_FALSE(disabled);
             EXPECT_EQ(signedType, SIGNED_TYPE_SIGNED);
         }},
        {"repeated names", Doc("<structure name=\"S\"/><structure name=\"S\"/>"), 0,
         "Base structure with name 'S' defined more than once",
         [](Reading &r) {
             // A repeated name is only reported. Both structures stay in the grammar, so code that
             // looks up by name must not take names to be unique.
             int32_t count = 0;
             GrammarQueryNodeCount(r.grammar, &count);
             EXPECT_EQ(count, 2);
         }},
        {"repeated ids", Doc("<structure name=\"A\" id=\"5\"/><structure name=\"B\" id=\"5\"/>", " start=\"id:5\""), 0,
         "",
         [](Reading &r) {
             // With an identifier given twice the first structure keeps it: start="id:5" leads to
             // A. B is still read and can be found by its name.
             HSTRUCTURE start = nullptr;
             GrammarQueryStartNode(r.grammar, &start);
             EXPECT_EQ(start, r.structure("A"));
             EXPECT_NE(r.structure("B"), nullptr);
         }},
        {"binary lengths and units",
         Doc("<structure name=\"S\"><binary name=\"bits\" length=\"12\" lengthunit=\"bit\"/>"
             "<binary name=\"bytes\" length=\"12\" lengthunit=\"bits\"/><binary name=\"rest\" length=\"remaining\"/>"
             "<binary name=\"actual\" length=\"actual\"/><string name=\"s\" type=\"fixed-length\" length=\"actual\"/>"
             "</structure><structure name=\"T\" length=\"actual\"/>"),
         0, "",
         [](Reading &r) {
             // The only difference between the first two elements is the unit's spelling. "bit"
             // gives 12 bits, while "bits" is not taken as bits and leaves 12 bytes.
             LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
             EXPECT_EQ(LengthOf(r.element("S", "bits"), &unit), 12);
             EXPECT_EQ(unit, LENGTH_UNIT_BITS);
             EXPECT_EQ(LengthOf(r.element("S", "bytes"), &unit), 12);
             EXPECT_EQ(unit, LENGTH_UNIT_BYTES);
             // "remaining" is kept as -1. For a binary element "actual" gives the same -1, whereas
             // the fixed-length string below keeps it apart as -2.
             EXPECT_EQ(LengthOf(r.element("S", "rest"), &unit), -1);
             EXPECT_EQ(LengthOf(r.element("S", "actual"), &unit), -1);
             EXPECT_EQ(LengthOf(r.element("S", "s"), &unit), -2);
             // Starts at 99 to show that the query writes the 0 which a structure's length of
             // "actual" is read as.
             int64_t number = 99;
             HSTRING text = nullptr;
             StructureQueryLength(r.structure("T"), &number, &text, nullptr, nullptr);
             EXPECT_EQ(number, 0);
         }},
        {"repeat without id prefix",
         Doc("<structure name=\"S\" repeat=\"7\"><number name=\"n\" id=\"7\" length=\"1\"/></structure>"), 0, "",
         [](Reading &r) {
             // Only "id:7" refers to an identifier. A bare "7" still yields a repeat count
             // element, but a different one from "n", although "n" has the identifier 7.
             StructureElement *repeat = nullptr;
             StructureQueryRepeatCountElement(r.structure("S"), &repeat);
             ASSERT_NE(repeat, nullptr);
             EXPECT_NE(repeat, r.element("S", "n"));
         }},
        {"repeat naming no element", Doc("<structure name=\"S\" repeat=\"id:77\"/>"), 0,
         "Grammar inconsistency: Referenced structure element 'Repeat count element' with id '77' doesn't exist",
         [](Reading &r) {
             // An unknown identifier does not leave the repeat count empty. The structure keeps an
             // element made for the reference, named after the identifier: "ID: 77". The structure
             // reference test further down relies on the same naming for structures.
             StructureElement *repeat = nullptr;
             StructureQueryRepeatCountElement(r.structure("S"), &repeat);
             ASSERT_NE(repeat, nullptr);
             HSTRING name = nullptr;
             StructureElementQueryName(repeat, &name);
             EXPECT_EQ(Utf8(name), "ID: 77");
         }},
        {"exponent display",
         Doc("<structure name=\"S\"><number name=\"n\" length=\"4\" display=\"exponent\"/>"
             "<offset name=\"o\" length=\"4\" display=\"exponent\" references=\"S\"/></structure>"),
         0, "",
         [](Reading &r) {
             // A number accepts the exponent display, an offset falls back to decimal.
             NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(0);
             StructureElementNumberQueryDisplay(r.element("S", "n"), &display);
             EXPECT_EQ(display, NUMBER_DISPLAY_EXPONENT);
             // The variable still holds the exponent from the number, so decimal can only come
             // from this query.
             StructureElementOffsetQueryDisplay(r.element("S", "o"), &display);
             EXPECT_EQ(display, NUMBER_DISPLAY_DECIMAL);
         }},
        {"description in CDATA and two comments",
         Doc("<!--one--><!--two--><structure name=\"S\"><description><![CDATA[hidden]]></description></structure>"), 0,
         "",
         [](Reading &r) {
             // Text in a CDATA section counts like plain text. Of several comments before a
             // structure the last one is kept, so "one" is gone.
             HSTRING text = nullptr;
             StructureQueryDescription(r.structure("S"), &text);
             EXPECT_EQ(Utf8(text), "hidden");
             StructureQueryComment(r.structure("S"), &text);
             EXPECT_EQ(Utf8(text), "two");
         }},
        {"fixed values where they are dropped",
         Doc("<structure name=\"S\"><scriptelement name=\"e\"><fixedvalue name=\"x\" value=\"1\"/></scriptelement>"
             "<grammarref name=\"g\"><fixedvalue name=\"x\" value=\"1\"/></grammarref></structure>"),
         0, "",
         [](Reading &r) {
             // Starts at -1, so that the 0 must come from the query. A fixedvalue directly inside
             // a script element or a grammar reference is dropped without ending the reading; a
             // script element's fixedval attribute is kept, as ScriptElementFixedValueReadsBack
             // shows.
             int32_t count = -1;
             StructureElementQueryFixedValueCount(r.element("S", "e"), &count);
             EXPECT_EQ(count, 0);
             StructureElementQueryFixedValueCount(r.element("S", "g"), &count);
             EXPECT_EQ(count, 0);
         }},
        {"relative-to a later element",
         Doc("<structure name=\"S\"><offset name=\"o\" length=\"4\" references=\"S\" relative-to=\"id:9\"/>"
             "<number name=\"n\" id=\"9\" length=\"1\"/></structure>"),
         0, "No element with unique ID '9' found", nullptr},
        {"number without name", Doc("<structure name=\"S\"><number length=\"1\"/></structure>"), RC_XML_READ, "",
         nullptr},
        {"binary without name", Doc("<structure name=\"S\"><binary length=\"1\"/></structure>"), RC_INVALID_PARAMETER,
         "", nullptr},
        {"structref without name", Doc("<structure name=\"S\"><structref structure=\"S\"/></structure>"), 0, "",
         [](Reading &r) {
             // The structure itself is read, only the nameless reference is left out. The two rows
             // before show that a missing name ends the reading for a number and for a binary
             // element, each with its own result code.
             int32_t count = -1;
             StructureQueryElementCount(r.structure("S"), &count);
             EXPECT_EQ(count, 0);
         }},
        {"fixed value without value",
         Doc("<structure name=\"S\"><number name=\"n\" length=\"1\"><fixedvalues>"
             "<fixedvalue name=\"x\"/></fixedvalues></number></structure>"),
         0, "Missing attribute 'value' for element 'fixedvalue'", nullptr},
        {"structure extending itself", Doc("<structure name=\"S\" extends=\"S\"/>"), 0,
         "Structure defined as its own parent: 'S'", nullptr},
        {"implicit parent that is no structure",
         Doc("<structure name=\"B\"><number name=\"Inner\" length=\"1\"/></structure>"
             "<structure name=\"D\" extends=\"B\"><structure name=\"Inner\"/></structure>"),
         0, "Error setting parent for structure 'Inner': parent is no structure", nullptr},
        {"minimum on a custom element", Doc("<structure name=\"S\"><custom name=\"c\" minval=\"1\"/></structure>"),
         RC_NOT_IMPLEMENTED, "", nullptr},
        {"empty number element", Doc("<structure name=\"S\"><number name=\"n\" length=\"2\"/></structure>"), 0, "",
         [](Reading &r) { EXPECT_NE(r.element("S", "n"), nullptr); }},
        {"start defined later", Doc("<structure name=\"A\"/><structure name=\"Later\"/>", " start=\"Later\""), 0, "",
         [](Reading &r) {
             // The start attribute names the structure before its definition comes. The definition
             // has to complete the object made for the reference: start and the structure found by
             // name must be the same handle, and it must no longer be a placeholder.
             HSTRUCTURE start = nullptr;
             bool placeholder = true;
             GrammarQueryStartNode(r.grammar, &start);
             EXPECT_EQ(start, r.structure("Later"));
             StructureQueryIsPlaceholder(start, &placeholder);
             EXPECT_FALSE(placeholder);
         }},
        // An offset in a nested structure naming a top-level structure that
        // comes later; the later structure is also referred to by identifier
        // before it comes, and by name after it.
        {"offset references a structure defined later",
         Doc("<structure name=\"zip\" id=\"1\"><structure name=\"scan\" id=\"2\">"
             "<offset name=\"cdoffset\" id=\"10\" length=\"4\" references=\"central\"/></structure>"
             "<structref name=\"first\" id=\"11\" structure=\"id:20\"/></structure>"
             "<structure name=\"central\" id=\"20\"><number name=\"n\" id=\"21\" length=\"1\"/></structure>"
             "<structure name=\"tail\" id=\"30\"><offset name=\"back\" id=\"31\" length=\"4\" "
             "references=\"central\"/></structure>",
             " start=\"id:1\""),
         0, "",
         [](Reading &r) {
             // Either message would mean that the definition of "central" was taken for a second
             // structure instead of completing the one already referred to.
             EXPECT_FALSE(r.log.has("defined more than once")) << r.log.all();
             EXPECT_FALSE(r.log.has("Adding referenced structure")) << r.log.all();
             int32_t count = 0;
             GrammarQueryNodeCount(r.grammar, &count);
             // zip, central and tail. The nested "scan" is an element of zip and does not count as
             // a node of the grammar.
             EXPECT_EQ(count, 3);
             HSTRUCTURE central = r.structure("central");
             ASSERT_NE(central, nullptr);
             bool placeholder = true;
             StructureQueryIsPlaceholder(central, &placeholder);
             EXPECT_FALSE(placeholder);
             // "scan" is nested, so the way to it leads through the element in zip and from there
             // to the structure that element holds.
             HSTRUCTURE scan = nullptr;
             bool found = false;
             StructureElement *cdoffset = nullptr;
             StructureElement *scanElement = r.element("zip", "scan");
             ASSERT_NE(scanElement, nullptr);
             StructureElementStructureQueryStructure(scanElement, &scan);
             StructureQueryElementByName(scan, Text("cdoffset").get(), &cdoffset, &found);
             ASSERT_TRUE(found);
             HSTRUCTURE referenced = nullptr;
             StructureElementOffsetQueryReferencedStructure(cdoffset, &referenced);
             EXPECT_EQ(referenced, central);
             // Cleared before each query, because the variable already holds "central" and a query
             // that wrote nothing would pass. Together the three checks cover a reference by name
             // before the definition, one by name after it and one by identifier before it.
             referenced = nullptr;
             StructureElementOffsetQueryReferencedStructure(r.element("tail", "back"), &referenced);
             EXPECT_EQ(referenced, central);
             referenced = nullptr;
             StructureElementStructureRefQueryStructure(r.element("zip", "first"), &referenced);
             EXPECT_EQ(referenced, central);
         }},
        // "0" was taken as "remaining", which a number cannot be: written so,
        // it read back as 1.
        {"number lengths outside a number's range",
         Doc("<structure name=\"S\"><number name=\"zero\" length=\"0\"/><number name=\"big\" length=\"100\"/>"
             "<number name=\"f\" type=\"float\" length=\"3\"/><number name=\"bits\" length=\"70\" "
             "lengthunit=\"bit\"/></structure>"),
         0, "",
         [](Reading &r) {
             // Lengths are moved to the nearest one the type allows: 0 bytes becomes 1, 100
             // becomes 8, a float of 3 bytes becomes 4, and 70 bits becomes 64 with the unit still
             // in bits.
             LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
             EXPECT_EQ(LengthOf(r.element("S", "zero"), &unit), 1);
             EXPECT_EQ(LengthOf(r.element("S", "big"), &unit), 8);
             EXPECT_EQ(LengthOf(r.element("S", "f"), &unit), 4);
             EXPECT_EQ(LengthOf(r.element("S", "bits"), &unit), 64);
             EXPECT_EQ(unit, LENGTH_UNIT_BITS);
         }},
        {"identifier of a structure first referred to by name",
         Doc("<structure name=\"a\"><offset name=\"o\" length=\"4\" references=\"later\"/></structure>"
             "<structure name=\"later\" id=\"20\"/>"
             "<structure name=\"b\"><structref name=\"r\" structure=\"id:20\"/></structure>"),
         0, "",
         [](Reading &r) {
             // The object for "later" is made from its name alone and learns its identifier 20
             // only at the definition. If that identifier were not entered then, "id:20" in b
             // would lead to an extra structure: this message would appear and the count would be
             // 4 instead of 3.
             EXPECT_FALSE(r.log.has("Adding referenced structure")) << r.log.all();
             int32_t count = 0;
             GrammarQueryNodeCount(r.grammar, &count);
             EXPECT_EQ(count, 3);
             HSTRUCTURE referenced = nullptr;
             StructureElementOffsetQueryReferencedStructure(r.element("a", "o"), &referenced);
             EXPECT_EQ(referenced, r.structure("later"));
             referenced = nullptr;
             StructureElementStructureRefQueryStructure(r.element("b", "r"), &referenced);
             EXPECT_EQ(referenced, r.structure("later"));
         }},
    };
    TempDir dir;
    // Every row writes the same file name, so a document left by one row is replaced by the next,
    // and the label in the trace tells which row a failure belongs to.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(dir.file("case.grammar"), c.document);
        // Made anew in each turn: a Reading carried over would keep the nodes and messages of the
        // rows before.
        Reading r;
        EXPECT_EQ(r.read(dir.file("case.grammar")), c.expected) << r.log.all();
        if (*c.message) {
            EXPECT_TRUE(r.log.has(c.message)) << r.log.all();
        }
        // The cut at 90 characters falls inside a start tag: the XML declaration with its line end
        // takes 39, the tgrm tag 21 and the grammar tag 18, which leaves 12 for "<structure n".
        // The last message must then come from the module "SRD". The label is compared here, so
        // renaming that row would switch this check off.
        if (c.expected == RC_XML_READ && std::string(c.label) == "truncated file") {
            ASSERT_FALSE(r.log.messages.empty());
            EXPECT_EQ(r.log.messages.back().module, "SRD");
        }
        // After a failed reading the structures the checks ask for may not be there, so the model
        // is only looked at when success was expected.
        if (c.check && c.expected == 0)
            c.check(r);
    }
}

// The attributes of the grammar tag are available after a header-only reading, but nothing inside
// the tag is. The start attribute names a structure that such a reading does not reach, and this
// must not make it fail.
TEST(GrammarReader, HeaderOnlyStopsAfterTheGrammarTag)
{
    TempDir dir;
    WriteFile(dir.file("h.grammar"), Doc("<structure name=\"S\"/>", " start=\"S\" author=\"me\" uti=\"org.example\""
                                                                    " fileextension=\"ex\" complete=\"true\""));
    Reading r;
    ASSERT_EQ(r.read(dir.file("h.grammar"), true), 0);
    HSTRING text = nullptr;
    GrammarQueryUTI(r.grammar, &text);
    EXPECT_EQ(Utf8(text), "org.example");
    GrammarQueryFileExtension(r.grammar, &text);
    EXPECT_EQ(Utf8(text), "ex");
    bool complete = false;
    GrammarQueryComplete(r.grammar, &complete);
    EXPECT_TRUE(complete);
    // Starts at -1, so the 0 is known to come from the query and not from the variable.
    int32_t count = -1;
    GrammarQueryNodeCount(r.grammar, &count);
    EXPECT_EQ(count, 0);
    // A header-only reading leaves the caller's version buffer as it was, so callers must not take
    // its content for the file's version.
    EXPECT_STREQ(r.version, "untouched");

    // The same file without the flag gives the version, which shows that the flag and not the file
    // kept it away above.
    Reading full;
    ASSERT_EQ(full.read(dir.file("h.grammar")), 0);
    EXPECT_STREQ(full.version, "1.17");
}

// A grammar read without a log (the grammar library checks installed files
// so) has nowhere to say what the model finds in it: that is no failure,
// and the trace reports none.  Read with a log, the same message reaches the log.
TEST(GrammarReader, WithoutALogWhatTheGrammarSaysGoesNowhere)
{
    TempDir dir;
    const std::string path = dir.file("derived.grammar");
    // C inherits from P but makes "o" a binary element where P has a number. The file is well
    // formed and reads successfully; the model has something to say about the differing type.
    WriteFile(path, Doc(R"(<structure name="P"><number name="o" length="4"/></structure>)"
                        R"(<structure name="C" extends="P"><binary name="o" length="2"/></structure>)"));
    {
        // The inner scope ends the capture before the second reading starts, and it includes
        // creating and destroying the grammar.
        TraceCapture trace;
        HGRAMMAR grammar = nullptr;
        ASSERT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
        // Version, schema and log are all null here, so the reader has to accept leaving out each
        // of them.
        EXPECT_EQ(GrammarReadFromFile(grammar, nullptr, Text(path).get(), nullptr, nullptr, false), RC_SUCCESS);
        EXPECT_EQ(GrammarDestroy(grammar), RC_SUCCESS);
        EXPECT_FALSE(trace.contains("Encountered error")) << trace.text();
    }
    Reading r;
    EXPECT_EQ(r.read(path), RC_SUCCESS);
    // Compared as a whole list: the message must come once, and no other message with it.
    EXPECT_EQ(r.log.summaries(),
              std::vector<std::string>{"STR/1/2: Element 'o' in structure 'C' has different type than parent"});
}

// Covers an attribute value and an element the schema does not allow. What counts is that both are
// named in the log, so validation must not stop at the first violation; the result of the reading
// is left open here.
TEST(GrammarReader, SchemaViolationIsReported)
{
    TempDir dir;
    WriteFile(dir.file("bad.grammar"), Doc("<structure name=\"S\"><number length=\"1\" name=\"n\" endian=\"middle\"/>"
                                           "<bogus/></structure>"));
    Reading r;
    r.read(dir.file("bad.grammar"), false, kSchema.c_str());
    EXPECT_TRUE(r.log.has("middle")) << r.log.all();
    EXPECT_TRUE(r.log.has("bogus")) << r.log.all();
    // The same file is given to xmllint as an independent judge, to show that the schema refuses
    // it and not just the reader.
    int status = -1;
    RunCommand("xmllint --noout --schema " + ShellQuote(kSchema) + " " + ShellQuote(dir.file("bad.grammar")) +
                   " 2>/dev/null",
               &status);
    EXPECT_NE(status, 0);

    // A schema file that does not exist is no reason to refuse the grammar: the reading succeeds,
    // and it does so for the very document that violates the real schema.
    Reading missing;
    EXPECT_EQ(missing.read(dir.file("bad.grammar"), false, dir.file("no-such.xsd").c_str()), 0);
}

// The same grammar in three encodings reads to the same model.
TEST(GrammarReader, TextsComeOutTheSameWhateverTheEncoding)
{
    // The other two encodings are made by this program, so without it there is nothing to compare.
    if (!HaveProgram("iconv"))
        GTEST_SKIP() << "iconv missing";
    TempDir dir;
    // The accented letters are written as UTF-8 bytes, and all of them exist in ISO-8859-1, so the
    // conversion loses none. A \x escape takes in every hex digit that follows it, so no letter
    // from a to f and no digit may come directly after one.
    const std::string body = "<tgrm version=\"1\"><grammar name=\"Gr\xC3\xBC\xC3\x9F\" author=\"\xC3\x89mile\">"
                             "<description>caf\xC3\xA9 \xC2\xB5</description><!--d\xC3\xA9j\xC3\xA0-->"
                             "<structure name=\"S\xC3\xB8\"><string name=\"s\" type=\"zero-terminated\">"
                             "<fixedvalues><fixedvalue name=\"n\xC3\xA4\" value=\"\xC3\xA5\"/></fixedvalues>"
                             "</string></structure></grammar></tgrm>\n";
    WriteFile(dir.file("utf8.grammar"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body);
    // This file names ISO-8859-1 while its bytes are still UTF-8. It is only the input for iconv,
    // and the declaration becomes true in the converted file.
    WriteFile(dir.file("body.txt"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + body);
    RunCommand("iconv -f UTF-8 -t ISO-8859-1 " + ShellQuote(dir.file("body.txt")) + " > " +
               ShellQuote(dir.file("latin1.grammar")));
    // Same order as before: the declaration is put in first and converted along with the text,
    // because a UTF-16 file needs its declaration in UTF-16 as well.
    WriteFile(dir.file("body16.txt"), "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + body);
    RunCommand("iconv -f UTF-8 -t UTF-16 " + ShellQuote(dir.file("body16.txt")) + " > " +
               ShellQuote(dir.file("utf16.grammar")));
    Reading utf8, latin1, utf16;
    ASSERT_EQ(utf8.read(dir.file("utf8.grammar")), 0) << utf8.log.all();
    ASSERT_EQ(latin1.read(dir.file("latin1.grammar")), 0) << latin1.log.all();
    ASSERT_EQ(utf16.read(dir.file("utf16.grammar")), 0) << utf16.log.all();
    // The UTF-8 reading is the yardstick for the other two. The two searches below make sure it
    // holds the accented texts itself; otherwise three dumps damaged in the same way would count
    // as equal.
    std::string expected = DumpGrammar(utf8.grammar);
    EXPECT_NE(expected.find("caf\xC3\xA9 \xC2\xB5"), std::string::npos) << expected;
    EXPECT_NE(expected.find("d\xC3\xA9j\xC3\xA0"), std::string::npos) << expected;
    EXPECT_EQ(DumpGrammar(latin1.grammar), expected);
    EXPECT_EQ(DumpGrammar(utf16.grammar), expected);
}

// Runs the reading in a child with a time limit: a crash or a hang shows as a
// signal, a finished reading as its result code.
ChildResult ReadInChild(const std::string &path, const std::string &needle, bool wantsMessage, unsigned seconds)
{
    // The child can hand back only a small exit code, so everything is judged inside it: 200 and
    // 201 are the two verdicts, and the reader's own result uses the numbers below. The grammar is
    // built and freed in the child, so a crash in either ends only the child.
    return RunInChild(
        [&] {
            HGRAMMAR grammar = nullptr;
            GrammarCreate(&grammar, nullptr);
            CapturedLog log;
            RC rc = GrammarReadFromFile(grammar, nullptr, Text(path).get(), nullptr, log.log(), false);
            std::string all = log.all();
            // A failure needs a message in every case. With wantsMessage a successful reading
            // needs one too, for documents whose content has to be dropped or repaired.
            if ((rc != 0 || wantsMessage) && log.messages.empty())
                return 200; // a failure or a damaged grammar without a message
            // The dump is searched even when the reading failed, since the grammar may hold what
            // was read up to that point.
            if (!needle.empty() && DumpGrammar(grammar).find(needle) != std::string::npos)
                return 201; // what must never be read was read
            // Part of the trial: freeing a grammar left behind by a damaged document must work as
            // well. The two returns above skip it, and the end of the child takes care of the
            // memory.
            GrammarDestroy(grammar);
            // Capped at 199 so that a large result code cannot be mistaken for one of the two
            // verdicts.
            return rc > 199 ? 199 : static_cast<int>(rc);
        },
        seconds);
}

// These cases do not fix which result a document gives. They ask that the reading ends by itself,
// explains itself where that is wanted, and does not bring in text that must stay out.
TEST(GrammarReader, HostileDocumentsEndWithACodeAndAMessage)
{
    TempDir dir;
    // The target of the external entity. Its text must not turn up in the dump, and the needle is
    // its beginning.
    WriteFile(dir.file("secret.txt"), "TOPSECRETCONTENT");
    // 1,048,576 characters. Both names end up in one document and are equal, so the message about
    // repeated names has to cope with that length too.
    std::string longName(1 << 20, 'n');
    // In the expansion bomb each entity from b to g repeats the one before it 16 times, so a
    // single &g; stands for 16 to the sixth power, about 16.8 million, copies of a. The document
    // itself stays tiny.
    struct Hostile {
        const char *label;
        std::string document;
        bool wantsMessage;
        // Text that must not be in the grammar afterwards; empty for no such check. The one for
        // the bomb is longer than the entity a, so it is found only where several copies were
        // joined.
        std::string needle;
    } cases[] = {
        {"entity expansion bomb",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE tgrm [\n<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
         "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
         "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
         "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n"
         "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n]>\n"
         "<tgrm><grammar name=\"&g;\"><structure name=\"S\"><description>&g;</description></structure>"
         "</grammar></tgrm>\n",
         true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE tgrm [\n<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt") +
             "\">\n]>\n<tgrm><grammar name=\"g\"><description>&x;</description>"
             "<structure name=\"S\"><description>&x;</description></structure></grammar></tgrm>\n",
         false, "TOPSECRET"},
        {"external DTD",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE tgrm SYSTEM \"http://127.0.0.1:9/tgrm.dtd\">\n"
         "<tgrm><grammar name=\"g\"/></tgrm>\n",
         false, ""},
        {"element outside any structure", Doc("<number name=\"n\" length=\"1\"/>"), true, ""},
        {"one id for a structure and an element",
         Doc("<structure name=\"S\" id=\"3\" repeat=\"id:3\"><number name=\"n\" id=\"3\" length=\"1\"/>"
             "<structref name=\"r\" structure=\"id:3\"/></structure>",
             " start=\"id:3\""),
         true, ""},
        {"extends cycle",
         Doc("<structure name=\"A\" extends=\"B\"><number name=\"x\" length=\"1\"/></structure>"
             "<structure name=\"B\" extends=\"C\"/><structure name=\"C\" extends=\"A\"/>"),
         true, ""},
        {"two very long equal names",
         Doc("<structure name=\"" + longName + "\"/><structure name=\"" + longName + "\"/>"), true, ""},
        {"mask inside a binary element",
         Doc("<structure name=\"S\"><binary name=\"b\" length=\"1\"><mask name=\"m\" value=\"0x1\">"
             "<fixedvalue name=\"v\" value=\"1\"/></mask></binary></structure>"),
         true, ""},
        {"fixed value inside a custom element",
         Doc("<structure name=\"S\"><custom name=\"c\" fixedval=\"1\"><fixedvalues><fixedvalue name=\"v\" value=\"1\"/>"
             "</fixedvalues></custom><number name=\"after\" length=\"1\"/></structure>"),
         true, ""},
        {"mask outside any element", Doc("<structure name=\"S\"><mask name=\"m\" value=\"1\"/></structure>"), true, ""},
        {"element inside an element",
         Doc("<structure name=\"S\"><number name=\"a\" length=\"1\"><number name=\"b\" length=\"1\"/></number>"
             "</structure>"),
         true, ""},
        {"deep nesting",
         Doc(std::string(5000 * 24, ' ').replace(0, 0, "") +
             [] {
                 // Five thousand start tags followed by as many end tags: a well-formed document
                 // that is 5000 levels deep, which a reader or a cleanup working recursively feels
                 // on its stack.
                 std::string s;
                 for (int i = 0; i < 5000; ++i)
                     s += "<structure name=\"d\">";
                 for (int i = 0; i < 5000; ++i)
                     s += "</structure>";
                 return s;
             }()),
         true, ""},
    };
    for (const Hostile &h : cases) {
        SCOPED_TRACE(h.label);
        WriteFile(dir.file("hostile.grammar"), h.document);
        // 20 seconds is the limit for a hang, not a measure of speed.
        ChildResult result = ReadInChild(dir.file("hostile.grammar"), h.needle, h.wantsMessage, 20);
        // A child ended by a signal has not exited, which covers both a crash and the time limit.
        // The signal number in the message tells them apart.
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_NE(result.code, 200) << "failed without a message";
        EXPECT_NE(result.code, 201) << "read what must not be read";
    }
}

// What one element's attributes may make the reader do is bounded: entity
// references in a value expand as in element text, to 1 MiB of value at
// most (libxml2 joined them in time and memory that grow with the square of
// the value), and an element with more than 256 attributes is refused before
// the parser takes them all in.  Each reading runs in a child that reports
// how far its memory grew; an alarm catches a reading that takes long.
TEST(GrammarReader, WhatAttributesMayMakeTheReaderDoIsBounded)
{
    TempDir dir;
    // One reference stands for 100,000 characters. 1 MiB is 1,048,576, so ten references fit and
    // an eleventh would make 1,100,000.
    const std::string entity = "<!DOCTYPE tgrm [\n<!ENTITY big \"" + std::string(100000, 'x') + "\">\n]>\n";
    auto references = [](int count) {
        std::string text;
        for (int i = 0; i < count; i++)
            text += "&big;";
        return text;
    };
    // Numbered names, because a document that repeats an attribute within one tag is not
    // well-formed and would be refused for that reason instead.
    auto attributes = [](int count, const std::string &prefix = "") {
        std::string text;
        for (int i = 0; i < count; i++)
            text += " " + prefix + "a" + std::to_string(i) + "=\"1\"";
        return text;
    };
    // Differs from the table at the top of the file: an empty message here demands an empty log.
    struct Case {
        const char *label;
        std::string document;
        bool headerOnly;
        bool reads;          // else refused with the message
        // For the long names this is 1,000,000, ten whole references. The row with "a" and "b"
        // around ten references gives 1,000,002, which shows that the text on both sides of them
        // is kept.
        size_t nameSize;     // of the grammar's name, when it reads
        const char *message; // in the log
    };
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Begins with the ">" that closes the grammar tag, so each row can put its own attributes
    // before it.
    const std::string body = "><structure name=\"S\"><number name=\"n\" length=\"1\"/></structure></grammar></tgrm>\n";
    // The name counts as an attribute too, so 255 generated ones make 256, which still reads, and
    // 256 make 257, which is refused. The last row puts 300 equals signs each into a comment, an
    // instruction, two attribute values and a CDATA section, while its grammar tag has three
    // attributes; counting plain equals signs would refuse it. The "]>" inside an entity's value
    // must not be taken for the end of the declaration.
    const Case cases[] = {
        {"2,000 references to a 100 KB entity in a name",
         prolog + entity + "<tgrm><grammar name=\"" + references(2000) + "\"" + body, false, true, 1000000,
         "Entity references in attribute 'name' not expanded"},
        {"the same read for its header", prolog + entity + "<tgrm><grammar name=\"" + references(2000) + "\"" + body,
         true, true, 1000000, "Entity references in attribute 'name' not expanded"},
        {"8,000 references", prolog + entity + "<tgrm><grammar name=\"" + references(8000) + "\"" + body, false, true,
         1000000, "Entity references in attribute 'name' not expanded"},
        {"10 references fit", prolog + entity + "<tgrm><grammar name=\"a" + references(10) + "b\"" + body, false, true,
         1000002, ""},
        {"200,000 attributes", prolog + "<tgrm><grammar name=\"g\"" + attributes(200000) + body, false, false, 0,
         "an element with more than 256 attributes"},
        {"257 attributes", prolog + "<tgrm><grammar name=\"g\"" + attributes(256) + body, false, false, 0,
         "an element with more than 256 attributes"},
        {"the same read for its header", prolog + "<tgrm><grammar name=\"g\"" + attributes(256) + body, true, false, 0,
         "an element with more than 256 attributes"},
        {"256 attributes", prolog + "<tgrm><grammar name=\"g\"" + attributes(255) + body, false, true, 1, ""},
        // Equals signs that are no attributes' do not count.
        {"equals signs in values, comments, CDATA, a declaration and an instruction",
         prolog + "<!DOCTYPE tgrm [\n<!-- a=1 \" ' --><!ENTITY e \"a=1 ]> <x a=1>\"><?p a=1?>\n]>\n<!--" +
             attributes(300) + "--><?p" + attributes(300) + "?><tgrm><grammar name=\"g\" author=\"" +
             std::string(300, '=') + "\" email='" + std::string(300, '=') + "'><description><![CDATA[<x" +
             attributes(300) + ">]]></description>" + "<structure name=\"S\"/>" + "</grammar></tgrm>\n",
         false, true, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(dir.file("attributes.grammar"), c.document);
        const std::string path = dir.file("attributes.grammar");
        ChildResult result = RunInChild(
            [&] {
                // The peak memory of a process does not go down again, so each row is measured in
                // its own child. The difference tells how far this one reading raised the peak.
                struct rusage before = {}, after = {};
                getrusage(RUSAGE_SELF, &before);
                Reading reading;
                reading.read(path, c.headerOnly);
                getrusage(RUSAGE_SELF, &after);
                // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
                // Expanded in full, 8,000 references would make 800 MB of text, far beyond the 300
                // allowed.
                if ((after.ru_maxrss - before.ru_maxrss) / 1024 > 300)
                    return 10; // more than 300 MB
                // Fails in both directions: a refused document that should read, and one that
                // reads although it should be refused.
                if (c.reads != (reading.rc == RC_SUCCESS))
                    return 11;
                const std::string log = reading.log.all();
                // With a message given it must be in the log, without one the log must be empty.
                // That way the rows that fit the limits also show that no warning is raised for
                // them.
                if (*c.message ? log.find(c.message) == std::string::npos : !log.empty())
                    return 12;
                HSTRING name = nullptr;
                GrammarQueryName(reading.grammar, &name);
                // Only the size is compared; a refused document has no name to speak of, so its
                // size is left alone.
                if (c.reads && Utf8(name).size() != c.nameSize)
                    return 13;
                return 0;
            },
            20);
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        // The codes are the steps of the child in order, so a higher one means that the checks
        // before it passed.
        EXPECT_EQ(result.code, 0) << "10: memory, 11: result, 12: message, 13: name";
    }
}

// Entity and character references in a grammar's texts stand for their
// text: the text before them is kept (it was dropped, "before &int; after"
// read " after"), a declared internal entity gives its text with the
// references in it replaced in turn, an external one gives nothing and is
// never read, and an expansion past 1 MiB gives nothing either.
TEST(GrammarReader, EntityReferencesInTextsStandForTheirText)
{
    TempDir dir;
    WriteFile(dir.file("secret.txt"), "TOPSECRETCONTENT");
    // Two of these make 1,200,000 characters and pass the limit of 1,048,576, while one alone
    // fits. The limit therefore applies to the text as a whole, and a reference that would pass it
    // is left out entirely, not cut short.
    const std::string large(600000, 'x');
    // "nested" contains another entity and a character reference, so reading it means replacing
    // twice. The character U+263A comes out as the three UTF-8 bytes E2 98 BA.
    const std::string declarations = "<!ENTITY int \"integer\">\n<!ENTITY nested \"an &int; &#x263A;\">\n"
                                     "<!ENTITY ext SYSTEM \"file://" +
                                     dir.file("secret.txt") + "\">\n<!ENTITY large \"" + large + "\">\n";
    // The text goes into the description as it stands, so it has to be written as XML, while the
    // expected value is what a user of the model sees.
    struct Case {
        const char *text;     // of a description
        std::string expected; // the description read
        const char *message;  // in the log, "" for none
    };
    // The plain cases demand an empty log: the predefined entities, character references and
    // declared internal entities are ordinary content. In the last two rows only the refused
    // reference is missing, and the brackets around it show that the text before and after is
    // kept.
    const Case cases[] = {
        {"before &int; after", "before integer after", ""},
        {"&int;", "integer", ""},
        {"a &amp; b &#65;&#x42; &lt;c&gt;", "a & b AB <c>", ""},
        {"&nested;!", "an integer \xE2\x98\xBA!", ""},
        {"[&ext;]", "[]", "Entity 'ext' not expanded"},
        {"[&large;&large;]", "[" + large + "]", "Entity 'large' not expanded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(dir.file("entities.grammar"),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tgrm [\n" + declarations +
                      "]>\n<tgrm><grammar name=\"g\"><structure name=\"S\"><description>" + c.text +
                      "</description></structure></grammar></tgrm>\n");
        Reading reading;
        ASSERT_EQ(reading.read(dir.file("entities.grammar")), RC_SUCCESS) << reading.log.all();
        HSTRING description = nullptr;
        // Fatal, since the next line asks this structure for its description.
        ASSERT_NE(reading.structure("S"), nullptr);
        StructureQueryDescription(reading.structure("S"), &description);
        EXPECT_EQ(Utf8(description), c.expected);
        if (*c.message)
            EXPECT_NE(reading.log.all().find(c.message), std::string::npos) << reading.log.all();
        else
            EXPECT_EQ(reading.log.all(), "");
        // Checked for every row: not even a message about the refused entity may quote the content
        // of the file it points to.
        EXPECT_EQ(reading.log.all().find("TOPSECRET"), std::string::npos);
    }
    // A script's source in the same way.
    WriteFile(dir.file("script.grammar"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tgrm [\n" + declarations +
                  "]>\n<tgrm><grammar name=\"g\"><scripts><script name=\"s\" type=\"Generic\"><source "
                  "language=\"Lua\">print(\"&int;\") -- &ext;</source></script></scripts></grammar></tgrm>\n");
    // The source of a script is read along the same rules: &int; becomes "integer" and &ext;
    // becomes nothing, which leaves the space after the dashes as the last character.
    Reading reading;
    ASSERT_EQ(reading.read(dir.file("script.grammar")), RC_SUCCESS) << reading.log.all();
    // Filled by the query and emptied again at the end of the test.
    GROW_ARRAY scripts;
    ASSERT_EQ(GrammarQueryScripts(reading.grammar, &scripts), RC_SUCCESS);
    // Fatal, because the first item is taken from the array right after it.
    ASSERT_EQ(scripts.count, 1u);
    HSTRING source = nullptr;
    ScriptQuerySource(GROW_ARRAY_ITEM(&scripts, Script *, 0), &source);
    EXPECT_EQ(Utf8(source), "print(\"integer\") -- ");
    GrowArrayEmpty(&scripts);
}

TEST(GrammarReader, SkippedFixedValuesKeepTheReadingGoing)
{
    // Two of the hostile documents in one file. There any orderly end would do; here the reading
    // must succeed and say exactly what it skipped.
    TempDir dir;
    WriteFile(dir.file("c.grammar"),
              Doc("<structure name=\"S\"><custom name=\"c\" fixedval=\"1\"><fixedvalues><fixedvalue name=\"v\" "
                  "value=\"1\"/></fixedvalues></custom><binary name=\"b\" length=\"1\"><mask name=\"m\" value=\"1\"/>"
                  "</binary><number name=\"after\" length=\"1\"/></structure>"));
    Reading r;
    ASSERT_EQ(r.read(dir.file("c.grammar")), 0) << r.log.all();
    EXPECT_TRUE(r.log.has("Fixed value skipped: element 'c' has no value type")) << r.log.all();
    EXPECT_TRUE(r.log.has("Mask 'm' outside a number element is skipped")) << r.log.all();
    // This number comes after both skipped parts, so finding it shows that the reader found its
    // way back to the structure after each of them.
    EXPECT_NE(r.element("S", "after"), nullptr);
}

// A script element's fixed value, given as fixedval, is written as a
// fixedvalue child and read back from it the same.
TEST(GrammarReader, ScriptElementFixedValueReadsBack)
{
    // Reads, writes, reads and writes again. The first written file cannot be compared with the
    // source, since the fixed value changes its form there, but from then on the form must be
    // stable.
    TempDir dir;
    WriteFile(dir.file("s.grammar"),
              Doc("<structure name=\"S\"><scriptelement name=\"computed\" fixedval=\"2\"/></structure>"));
    Reading r;
    ASSERT_EQ(r.read(dir.file("s.grammar")), 0) << r.log.all();
    int32_t count = 0;
    StructureElementQueryFixedValueCount(r.element("S", "computed"), &count);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(GrammarWriteToFile(r.grammar, "1.17", Text(dir.file("once.grammar")).get(), true), RC_SUCCESS);
    Reading again;
    ASSERT_EQ(again.read(dir.file("once.grammar")), 0) << again.log.all();
    // Set back to 0, because the variable still holds the 1 from the first reading.
    count = 0;
    StructureElementQueryFixedValueCount(again.element("S", "computed"), &count);
    EXPECT_EQ(count, 1) << again.log.all();
    ASSERT_EQ(GrammarWriteToFile(again.grammar, "1.17", Text(dir.file("twice.grammar")).get(), true), RC_SUCCESS);
    // Byte for byte: whatever the first writing put down, reading it and writing it again must
    // neither lose nor add anything.
    EXPECT_EQ(ReadFile(dir.file("twice.grammar")), ReadFile(dir.file("once.grammar")));
}

TEST(GrammarReader, IdentifierOfTheOtherKindMakesANewObject)
{
    // The identifier 4 is asked for as a structure by start, as an element by repeat, and is then
    // defined as the structure T. An object of one kind must not be handed out for the other, so
    // the repeat count gets an element of its own.
    TempDir dir;
    WriteFile(dir.file("k.grammar"),
              Doc("<structure name=\"S\" repeat=\"id:4\"><number name=\"n\" length=\"1\"/></structure>"
                  "<structure name=\"T\" id=\"4\"/>",
                  " start=\"id:4\""));
    Reading r;
    ASSERT_EQ(r.read(dir.file("k.grammar")), 0) << r.log.all();
    EXPECT_TRUE(r.log.has("names both a structure and a structure element")) << r.log.all();
    StructureElement *repeat = nullptr;
    StructureQueryRepeatCountElement(r.structure("S"), &repeat);
    ASSERT_NE(repeat, nullptr);
    // Starts at a kind no real element should have. The element made for the repeat count turns
    // out to be a number, as a count has to be one.
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(repeat, &kind);
    EXPECT_EQ(kind, ELEMENT_NUMBER);
    HSTRUCTURE start = nullptr;
    GrammarQueryStartNode(r.grammar, &start);
    EXPECT_NE(start, nullptr);
}

// A structure reference to the identifier of an element: the structure made
// for it is added to the grammar under that identifier, as for any structure
// referred to and never defined, so that the written grammar holds the
// structure its reference names and reads back the same.
TEST(GrammarReader, StructureReferenceToAnElementsIdentifier)
{
    // The repeat count and the number agree that 3 is an element; the structref asks for a
    // structure with the same identifier and is the one that gets a new object.
    TempDir dir;
    WriteFile(dir.file("r.grammar"),
              Doc("<structure name=\"S\" repeat=\"id:3\"><number name=\"n\" id=\"3\" length=\"1\"/>"
                  "<structref name=\"r\" structure=\"id:3\"/></structure>"));
    Reading r;
    ASSERT_EQ(r.read(dir.file("r.grammar")), 0) << r.log.all();
    EXPECT_TRUE(r.log.has("names both a structure and a structure element")) << r.log.all();
    EXPECT_TRUE(r.log.has("Adding referenced structure with id '3' to grammar")) << r.log.all();
    HSTRUCTURE referenced = nullptr;
    StructureElementStructureRefQueryStructure(r.element("S", "r"), &referenced);
    ASSERT_NE(referenced, nullptr);
    // The added structure can be found under a name made from the identifier, and the reference
    // must lead to that same object and not to a second one.
    EXPECT_EQ(referenced, r.structure("ID: 3"));

    ASSERT_EQ(GrammarWriteToFile(r.grammar, "1.17", Text(dir.file("once.grammar")).get(), true), RC_SUCCESS);
    Reading again;
    ASSERT_EQ(again.read(dir.file("once.grammar")), 0) << again.log.all();
    // The dumps compare the models and the files below compare the written form. Both are needed,
    // since a difference in the model might not show in the file.
    EXPECT_EQ(DumpGrammar(again.grammar), DumpGrammar(r.grammar));
    ASSERT_EQ(GrammarWriteToFile(again.grammar, "1.17", Text(dir.file("twice.grammar")).get(), true), RC_SUCCESS);
    EXPECT_EQ(ReadFile(dir.file("twice.grammar")), ReadFile(dir.file("once.grammar")));
}

// An offset relative to an identifier that only another reference named (no
// element of the file has it) is relative to nothing: the element it would
// be relative to is in no structure, and the written file could not name it.
TEST(GrammarReader, OffsetRelativeToAnElementNeverDefined)
{
    // The identifier 11 appears only in two references of the same offset, as referenced size and
    // as the base it is relative to. The message about it is expected, but the reading succeeds.
    TempDir dir;
    WriteFile(dir.file("o.grammar"), Doc("<structure name=\"P\"><number name=\"count\" id=\"22\" length=\"1\"/>"
                                         "<offset name=\"table\" length=\"4\" references=\"T\" "
                                         "referenced-size=\"id:11\" relative-to=\"id:11\"/></structure>"
                                         "<structure name=\"T\"/>"));
    Reading r;
    ASSERT_EQ(r.read(dir.file("o.grammar")), 0) << r.log.all();
    EXPECT_TRUE(r.log.has("with id '11' doesn't exist")) << r.log.all();
    // Starts at a real element on purpose: the null expected below can then only come from the
    // query.
    StructureElement *relative = r.element("P", "count");
    StructureElementOffsetQueryRelativeTo(r.element("P", "table"), &relative);
    EXPECT_EQ(relative, nullptr);

    ASSERT_EQ(GrammarWriteToFile(r.grammar, "1.17", Text(dir.file("once.grammar")).get(), true), RC_SUCCESS);
    // The attribute has to be gone from the file altogether. Written with an identifier that no
    // element has, it would bring back the same dangling reference at the next reading.
    EXPECT_EQ(ReadFile(dir.file("once.grammar")).find("relative-to"), std::string::npos);
    Reading again;
    ASSERT_EQ(again.read(dir.file("once.grammar")), 0) << again.log.all();
    ASSERT_EQ(GrammarWriteToFile(again.grammar, "1.17", Text(dir.file("twice.grammar")).get(), true), RC_SUCCESS);
    // With the attribute dropped at the first reading, a second round through the reader and the
    // writer must not change the file any more.
    EXPECT_EQ(ReadFile(dir.file("twice.grammar")), ReadFile(dir.file("once.grammar")));
}

} // namespace
