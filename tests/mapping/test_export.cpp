// Results export as indented text and as XML: a small hand-built header
// mapping byte for byte, the structure of the braces and elements, well-formed XML for any
// text the values hold, and an export of a real PNG mapping.
#include "exportfixture.h"

#include "elementnumber.h"
#include "gio.h"
#include "mapperfixture.h"
#include "resultsexport.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

using namespace exporttest;

namespace {

// Exports results as text and XML and compares the output with expected strings, parses the XML
// for well-formedness, and counts structures and braces where the output is too long to write out.
// Results come either from the Built fixture, which appends starts, elements, masks and ends by
// hand, or from mapping real bytes with a grammar made in the test. By hand, the order of calls
// shapes the tree: a mask follows its number, and a close ends the innermost open structure. The
// later tests cover progress reports, cancelling, and values that are made on request, also from
// two threads.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Results built directly: structure starts at given bits, elements, masks.
class Built : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS); }
    void TearDown() override { ResultsDestroy(results); }

    // Returns the new result's handle, which is why the check is EXPECT: ASSERT cannot be used in
    // a function that returns a value. The iteration is the number shown in brackets, as in "Rec
    // [2]".
    HPARSINGRESULT open(HSTRUCTURE s, uint64_t startBits, int32_t iteration = 0)
    {
        HPARSINGRESULT r = nullptr;
        EXPECT_EQ(ResultsAddStructureStart(results, nullptr, s, startBits, iteration, nullptr, true, &r), RC_SUCCESS);
        return r;
    }
    // Takes over v and destroys it after adding it; null is accepted and skipped. A caller that
    // wants to look at the value later goes through the returned result, as the cut text test
    // does.
    HPARSINGRESULT add(StructureElement *e, int64_t bits, Value *v, int32_t iteration = 0)
    {
        HPARSINGRESULT r = nullptr;
        EXPECT_EQ(ResultsAddStructureElement(results, nullptr, e, bits, iteration, v, &r), RC_SUCCESS);
        if (v)
            ValueDestroy(v);
        return r;
    }
    // Names no number to attach to, so it has to be called right after the add of the number the
    // mask belongs to. It takes over v as add does.
    void addMask(Mask *m, Value *v)
    {
        EXPECT_EQ(ResultsAddMask(results, nullptr, m, v), RC_SUCCESS);
        if (v)
            ValueDestroy(v);
    }
    // endBits is a position counted from the start of the data, not the structure's length.
    void close(uint64_t endBits) { EXPECT_EQ(ResultsAddStructureEnd(results, nullptr, endBits, nullptr), RC_SUCCESS); }

    // A hand-built mapping small enough to write out in full: Header at byte
    // 0 with Magic (137, shown in hexadecimal) and Name ("abc").
    void example()
    {
        HSTRUCTURE header = g.structure("Header", true);
        StructureElement *magic = g.number(header, "Magic", 8, ENDIAN_BIG);
        ASSERT_EQ(StructureElementNumberSetDisplay(magic, NUMBER_DISPLAY_HEX), RC_SUCCESS);
        StructureElement *name = g.string(header, "Name", STRING_LENGTH_FIXED, 3);
        open(header, 0);
        add(magic, 8, Unsigned(137));
        add(name, 24, String("abc"));
        // 8 bits of Magic and 24 bits of Name end the header at bit 32.
        close(32);
    }

    GrammarFixture g;
    HPARSINGRESULTS results = nullptr;
};

TEST_F(Built, ExampleTextAndXmlByteForByte)
{
    example();
    // The text begins one level in and has no Root lines, unlike the mapping dump. 137 appears as
    // 0x89 because of the display set on Magic.
    EXPECT_EQ(Export(results, EXPORT_RESULTS_FORMAT_TEXT), "    Header [0] (0)\n"
                                                           "    {\n"
                                                           "        Magic: 0x89 [0]\n"
                                                           "        Name: \"abc\" [0]\n"
                                                           "    }\n");
    const std::string xml = Export(results, EXPORT_RESULTS_FORMAT_XML);
    EXPECT_EQ(xml, std::string(kDeclaration) +
                       "<structure name=\"Header\" iteration=\"0\" startpos=\"0\">\n"
                       "    <number name=\"Magic\" iteration=\"0\" display=\"hex\" value=\"0x89\"/>\n"
                       "    <string name=\"Name\" iteration=\"0\" value=\"abc\"/>\n"
                       "</structure>\n");
    // An empty answer from the XML check means that it had nothing to complain about.
    EXPECT_EQ(XmlLint(xml), "");
}

// The XML is not checked for well-formedness here, since a document without a root element cannot
// be well-formed.
TEST_F(Built, OnlyTheRoot)
{
    EXPECT_EQ(Export(results, EXPORT_RESULTS_FORMAT_TEXT), "");
    // the declaration alone: no element encloses nothing
    EXPECT_EQ(Export(results, EXPORT_RESULTS_FORMAT_XML), std::string(kDeclaration));
}

TEST_F(Built, UnknownFormatWritesNothing)
{
    example();
    // Starts as a failure code, so the success expected below can only have been stored by the
    // export.
    RC rc = RC_INVALID_PARAMETER;
    // An unknown format is not an error: the export succeeds and leaves the output empty. Only
    // missing arguments are refused, as the last check shows.
    EXPECT_EQ(Export(results, static_cast<RESULTS_EXPORT_FORMAT>(3), &rc), "");
    EXPECT_EQ(rc, RC_SUCCESS);
    EXPECT_EQ(ResultsExportToFile(nullptr, nullptr, EXPORT_RESULTS_FORMAT_TEXT), RC_INVALID_PARAMETER);
}

TEST_F(Built, BitPositionsBlanksFixedValuesAndMasks)
{
    HSTRUCTURE top = g.structure("Top Level", true);
    HSTRUCTURE inner = g.structure("Bits Inside");
    // Made without a parent structure: the exports take the nesting from the results, not from
    // where the grammar keeps an element.
    StructureElement *flags = g.number(nullptr, "Flags", 8, ENDIAN_BIG);
    ASSERT_EQ(StructureElementNumberSetDisplay(flags, NUMBER_DISPLAY_HEX), RC_SUCCESS);
    // The name belongs to the element's fixed value. The value added below is a plain 0x35, and
    // yet both exports show "Magic" with it.
    g.fixedValue(flags, 0x35, "Magic");
    Mask *high = g.mask(nullptr, "High", 0xF0);
    Mask *low = g.mask(nullptr, "Low", 0x0F);
    open(top, 0);
    // 13 bits of padding push the next structure off a byte boundary: 13 is 1 * 8 + 5, written as
    // 1:5 in both formats.
    add(g.number(nullptr, "Pad", 13, ENDIAN_BIG), 13, Unsigned(0));
    open(inner, 13);
    add(flags, 8, Unsigned(0x35));
    Value *named = Unsigned(0x30);
    // For a mask the name is set on the value. Low gets none, so its line ends after the number
    // and its XML has no fixedval attribute.
    ASSERT_EQ(ValueSetName(named, Text("Three")), RC_SUCCESS);
    addMask(high, named);
    addMask(low, Unsigned(0x05));
    // Flags ends at 13 + 8 = 21. Bits Inside is closed first, then Top Level at the same bit.
    close(21);
    close(21);
    const std::string text = Export(results, EXPORT_RESULTS_FORMAT_TEXT);
    // Text keeps the blanks in names and puts a fixed value's name before the number, but a mask's
    // name after it.
    EXPECT_EQ(text, "    Top Level [0] (0)\n"
                    "    {\n"
                    "        Pad: 0 [0]\n"
                    "        Bits Inside [0] (1:5)\n"
                    "        {\n"
                    "            Flags: Magic: 0x35 [0]\n"
                    "            {\n"
                    "                High: 0x30: Three\n"
                    "                Low: 0x5\n"
                    "            }\n"
                    "        }\n"
                    "    }\n");
    const std::string xml = Export(results, EXPORT_RESULTS_FORMAT_XML);
    // In the XML the blanks in structure names become underscores, and the number turns from an
    // empty element into one that encloses its masks.
    EXPECT_EQ(xml, std::string(kDeclaration) +
                       "<structure name=\"Top_Level\" iteration=\"0\" startpos=\"0\">\n"
                       "    <number name=\"Pad\" iteration=\"0\" display=\"decimal\" value=\"0\"/>\n"
                       "    <structure name=\"Bits_Inside\" iteration=\"0\" startpos=\"1:5\">\n"
                       "        <number name=\"Flags\" iteration=\"0\" display=\"hex\" fixedval=\"Magic\" "
                       "value=\"0x35\">\n"
                       "            <mask name=\"High\" value=\"0x30\" fixedval=\"Three\"/>\n"
                       "            <mask name=\"Low\" value=\"0x5\"/>\n"
                       "        </number>\n"
                       "    </structure>\n"
                       "</structure>\n");
    EXPECT_EQ(XmlLint(xml), "");
}

// An empty structure is closed before its next sibling; the old rule (close
// only when the level drops) nested the sibling inside it.
TEST_F(Built, EmptyStructureDoesNotSwallowItsSibling)
{
    HSTRUCTURE file = g.structure("File", true);
    HSTRUCTURE empty = g.structure("Empty");
    HSTRUCTURE next = g.structure("Next");
    StructureElement *n = g.number(nullptr, "N", 8, ENDIAN_BIG);
    open(file, 0);
    // Empty and Next both start at bit 0, so positions cannot tell whether one lies inside the
    // other. Only the end between the two starts does.
    open(empty, 0);
    close(0);
    open(next, 0);
    add(n, 8, Unsigned(7));
    close(8);
    // Second iteration of the same structure, at bit 8, hence "Empty [1] (1)". It is the last
    // child, so its own close and File's follow each other at the same position.
    open(empty, 8, 1);
    close(8);
    close(8);
    EXPECT_EQ(Export(results, EXPORT_RESULTS_FORMAT_TEXT), "    File [0] (0)\n"
                                                           "    {\n"
                                                           "        Empty [0] (0)\n"
                                                           "        {\n"
                                                           "        }\n"
                                                           "        Next [0] (0)\n"
                                                           "        {\n"
                                                           "            N: 7 [0]\n"
                                                           "        }\n"
                                                           "        Empty [1] (1)\n"
                                                           "        {\n"
                                                           "        }\n"
                                                           "    }\n");
    const std::string xml = Export(results, EXPORT_RESULTS_FORMAT_XML);
    // A structure without children is written as a single self-closing element, while the text
    // still gives it both braces.
    EXPECT_EQ(xml, std::string(kDeclaration) +
                       "<structure name=\"File\" iteration=\"0\" startpos=\"0\">\n"
                       "    <structure name=\"Empty\" iteration=\"0\" startpos=\"0\"/>\n"
                       "    <structure name=\"Next\" iteration=\"0\" startpos=\"0\">\n"
                       "        <number name=\"N\" iteration=\"0\" display=\"decimal\" value=\"7\"/>\n"
                       "    </structure>\n"
                       "    <structure name=\"Empty\" iteration=\"1\" startpos=\"1\"/>\n"
                       "</structure>\n");
}

// A start structure that repeats gives several top-level results: they are
// enclosed in one root element so the export stays one document.
TEST_F(Built, RepeatedStartStructureIsEnclosed)
{
    HSTRUCTURE rec = g.structure("Rec", true);
    StructureElement *n = g.number(rec, "N", 8, ENDIAN_BIG);
    for (int i = 0; i < 3; ++i) {
        // Each record is one byte long and serves as its own iteration number: the third starts at
        // bit 16 and shows startpos 2.
        open(rec, 8 * i, i);
        add(n, 8, Unsigned(i));
        close(8 * (i + 1));
    }
    const std::string xml = Export(results, EXPORT_RESULTS_FORMAT_XML);
    EXPECT_EQ(XmlLint(xml), "");
    // The position equals the declaration's length, so the enclosing element follows it directly.
    // The records move one level in, as the four blanks in the next check show.
    EXPECT_EQ(xml.find("<results>"), std::string(kDeclaration).size());
    EXPECT_NE(xml.find("    <structure name=\"Rec\" iteration=\"2\" startpos=\"2\">\n"), std::string::npos);
    const std::string text = Export(results, EXPORT_RESULTS_FORMAT_TEXT);
    // The last 23 characters are the 17 of the N line and the 6 of the closing brace. The text
    // gets no enclosing level, so it ends with a record's own brace.
    EXPECT_EQ(text.substr(text.size() - 23), "        N: 2 [0]\n    }\n");
}

// Texts go out with their length: a NUL does not end the line, and what XML
// cannot hold is replaced, so the document stays well-formed.
TEST_F(Built, TextsWithNulAndControlCharacters)
{
    HSTRUCTURE s = g.structure("S", true);
    StructureElement *fixed = g.string(s, "Fixed", STRING_LENGTH_FIXED, 8);
    StructureElement *odd = g.string(s, "Odd", STRING_LENGTH_FIXED, 6);
    StructureElement *blob = g.element(s, ELEMENT_BINARY, "Blob");
    open(s, 0);
    // The length is passed explicitly because building the string from the literal alone would
    // stop at the first NUL and leave "ab".
    add(fixed, 64, String(std::string("ab\0cd\0\0e", 8)));
    // Six characters: three that are markup in XML, two control characters, and a closing angle
    // bracket right behind them.
    add(odd, 48, String("<&\"\x01\x1f>"));
    std::vector<uint8_t> twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i)
        twenty[i] = static_cast<uint8_t>(0xA0 + i);
    add(blob, 160, Binary(twenty));
    // Iteration 1 holds the first 11 bytes only, to sit just below the length at which the text
    // cuts binary data.
    add(blob, 88, Binary(std::vector<uint8_t>(twenty.begin(), twenty.begin() + 11)), 1);
    close(64 + 48 + 160 + 88);
    const std::string text = Export(results, EXPORT_RESULTS_FORMAT_TEXT);
    // 30 counts the whole line with its three NULs: 8 blanks, "Fixed: ", the 8 characters in
    // quotes, " [0]" and the line end.
    EXPECT_NE(text.find(std::string("        Fixed: \"ab\0cd\0\0e\" [0]\n", 30)), std::string::npos) << text;
    EXPECT_NE(text.find("        Odd: \"<&\"\x01\x1f>\" [0]\n"), std::string::npos);
    // Of 20 bytes the first twelve are shown, then dots. The 11 bytes of the next check come out
    // whole, and the blank after the last byte stays, which gives two before the bracket.
    EXPECT_NE(text.find("Blob: A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB ... [0]\n"), std::string::npos);
    EXPECT_NE(text.find("Blob: A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA  [1]\n"), std::string::npos);
    const std::string xml = Export(results, EXPORT_RESULTS_FORMAT_XML);
    EXPECT_EQ(XmlLint(xml), "");
    // Each NUL becomes U+FFFD, the bytes EF BF BD in UTF-8. The literal is broken before "cd" and
    // "e" because these letters are hexadecimal digits and would be read as part of the escape.
    EXPECT_NE(xml.find("value=\"ab\xEF\xBF\xBD"
                       "cd\xEF\xBF\xBD\xEF\xBF\xBD"
                       "e\""),
              std::string::npos)
        << xml;
    // Markup characters survive as entities, whereas the two control characters are replaced,
    // since XML 1.0 has no way to write them.
    EXPECT_NE(xml.find("value=\"&lt;&amp;&quot;\xEF\xBF\xBD\xEF\xBF\xBD&gt;\""), std::string::npos) << xml;
}

// Two strings with the same characters, one marked as cut, show that the mark and not the text
// decides about the dots.
TEST_F(Built, ACutTextSaysSoInTheResultsTextAndBothExports)
{
    HSTRUCTURE header = g.structure("Header", true);
    StructureElement *name = g.string(header, "Name", STRING_LENGTH_ZERO_TERMINATED, 0);
    StructureElement *whole = g.string(header, "Whole", STRING_LENGTH_ZERO_TERMINATED, 0);
    Value *cut = String("abc");
    // The mark has to be set before the value is added, because add destroys the value.
    ASSERT_EQ(ValueSetTextCut(cut, true), RC_SUCCESS);
    open(header, 0);
    // The element covers 64 bits though its text has three characters: the length in the results
    // is independent of the text kept.
    HPARSINGRESULT result = add(name, 64, cut);
    add(whole, 24, String("abc"));
    close(88);
    EXPECT_EQ(ValueText(result), "abc...");
    // With quotes the dots stand outside them, so they cannot be taken for part of the string.
    EXPECT_EQ(ValueText(result, true), "\"abc\"...");
    EXPECT_EQ(Export(results, EXPORT_RESULTS_FORMAT_TEXT), "    Header [0] (0)\n"
                                                           "    {\n"
                                                           "        Name: \"abc\"... [0]\n"
                                                           "        Whole: \"abc\" [0]\n"
                                                           "    }\n");
    const std::string xml = Export(results, EXPORT_RESULTS_FORMAT_XML);
    // In the XML the dots are inside the attribute, so the extra cut attribute is what sets them
    // apart from dots the text itself might end with.
    EXPECT_NE(xml.find("<string name=\"Name\" iteration=\"0\" value=\"abc...\" cut=\"yes\"/>"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<string name=\"Whole\" iteration=\"0\" value=\"abc\"/>"), std::string::npos) << xml;
    EXPECT_EQ(XmlLint(xml), "");
}

TEST_F(Built, TextExportIsLatin1)
{
    HSTRUCTURE s = g.structure("Grüße", true);
    StructureElement *t = g.string(s, "Text", STRING_LENGTH_FIXED, 4);
    open(s, 0);
    add(t, 32, String("é€"));
    close(32);
    const std::string text = Export(results, EXPORT_RESULTS_FORMAT_TEXT);
    // 18 is the length in bytes with one byte for each umlaut: 4 blanks, 4 for "Gr" and the two
    // letters, 10 for the rest. The literal is split because "e" would extend the escape before
    // it.
    EXPECT_EQ(text.substr(0, 18), "    Gr\xFC\xDF"
                                  "e [0] (0)\n");
    // the euro sign has no byte there
    EXPECT_NE(text.find("        Text: \"\xE9?\" [0]\n"), std::string::npos) << text;
    // The XML keeps the names and texts in UTF-8, as its declaration says, so the euro sign is
    // preserved there.
    const std::string xml = Export(results, EXPORT_RESULTS_FORMAT_XML);
    EXPECT_NE(xml.find("name=\"Grüße\""), std::string::npos);
    EXPECT_NE(xml.find("value=\"é€\""), std::string::npos);
}

// A failing stream ends the walk; the export reports it.
TEST_F(Built, FailingStreamIsReported)
{
    example();
    Gio *stream = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    // This device can be opened but refuses what is written to it, so the open must succeed and
    // the failure can only come from the export.
    ASSERT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, "/dev/full"), RC_SUCCESS);
    EXPECT_NE(ResultsExportToFile(results, stream, EXPORT_RESULTS_FORMAT_XML), RC_SUCCESS);
    GioDestroy(stream);
    // A fresh stream for the second format, so that its failure is its own and not left over from
    // the first export.
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, "/dev/full"), RC_SUCCESS);
    EXPECT_NE(ResultsExportToFile(results, stream, EXPORT_RESULTS_FORMAT_TEXT), RC_SUCCESS);
    GioDestroy(stream);
    testsupport::ProcessTrace::Take();
}

// A PNG made by python3 with random extra chunks, mapped with a grammar of
// ours: one structure per chunk in the XML, balanced braces in the text.
TEST(ExportMapping, PngChunks)
{
    testsupport::TempDir dir;
    const std::string png = dir.file("sample.png");
    int status = 0;
    // The script writes the PNG to the path it is given and prints how many chunks it made: 5 to
    // 11 extra ones besides IHDR, IDAT and IEND. The fixed seed makes the choice repeatable.
    const std::string count = testsupport::RunPython(R"(
import random, struct, sys, zlib
random.seed(12)
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
rows = b''.join(b'\x00' + bytes(random.randrange(256) for _ in range(12)) for _ in range(4))
chunks = [chunk(b'IHDR', struct.pack('>IIBBBBB', 4, 4, 8, 2, 0, 0, 0))]
for i in range(random.randrange(5, 12)):
    chunks.append(chunk(random.choice([b'tEXt', b'zTXt', b'prVt']), bytes(random.randrange(256) for _ in range(random.randrange(0, 40)))))
chunks.append(chunk(b'IDAT', zlib.compress(rows)))
chunks.append(chunk(b'IEND', b''))
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + b''.join(chunks))
print(len(chunks))
)",
                                                     testsupport::ShellQuote(png), &status);
    ASSERT_EQ(status, 0);
    GrammarFixture g;
    HSTRUCTURE file = g.structure("PNG file", true);
    HSTRUCTURE chunk = g.structure("Chunk");
    StructureElement *signature = g.element(file, ELEMENT_BINARY, "Signature");
    ASSERT_EQ(StructureElementSetLength(signature, 8, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    StructureElement *chunks = g.embed(file, chunk);
    // -1 sets no limit, so chunks repeat for as long as the data lasts.
    ASSERT_EQ(StructureElementSetRepeatMax(chunks, -1, nullptr), RC_SUCCESS);
    g.number(chunk, "Length", 32, ENDIAN_BIG);
    StructureElement *type = g.string(chunk, "Type", STRING_LENGTH_FIXED, 4, "ISO-8859-1");
    (void)type;
    StructureElement *data = g.element(chunk, ELEMENT_BINARY, "Data");
    // The length is an expression naming the number mapped just before in the same chunk, so
    // Length has to precede Data. IEND has length 0 and so no data.
    ASSERT_EQ(StructureElementSetLength(data, 0, Text("Length"), LENGTH_UNIT_BYTES), RC_SUCCESS);
    g.number(chunk, "CRC", 32, ENDIAN_BIG);
    std::string bytes = testsupport::ReadFile(png);
    ByteArray *array = ArrayOf(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    HPARSINGRESULTS results = Map(g.grammar, array);

    const std::string xml = Export(results, EXPORT_RESULTS_FORMAT_XML);
    EXPECT_EQ(XmlLint(xml), "");
    // The closing quote belongs to the pattern, so that only the exact name counts.
    std::regex chunkElement("<structure name=\"Chunk\"");
    const auto found =
        std::distance(std::sregex_iterator(xml.begin(), xml.end(), chunkElement), std::sregex_iterator());
    // The printed count ends with a line break, which the conversion to a number ignores.
    EXPECT_EQ(found, std::stoi(count));
    const std::string text = Export(results, EXPORT_RESULTS_FORMAT_TEXT);
    // Both are needed: a closing brace before its opening one would still give a depth of 0 at the
    // end, but the lowest depth would be -1.
    int depth = 0, lowest = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Only a line that consists of one brace counts; a brace within a longer line changes
        // nothing.
        const std::string trimmed = line.substr(line.find_first_not_of(' '));
        depth += trimmed == "{" ? 1 : trimmed == "}" ? -1 : 0;
        lowest = std::min(lowest, depth);
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(lowest, 0);
    // IEND is the file's last chunk, so finding it shows that the mapping got through all the
    // chunks before it.
    EXPECT_NE(text.find("        Type: \"IEND\" [0]\n"), std::string::npos);
    ResultsDestroy(results);
    ByteArrayDestroy(array);
}

// Progress of an export as its callback saw it; it asks to stop at a report.
struct ProgressSeen {
    std::vector<double> shares;
    // The default is a count that the reports never reach, so a fresh object just records.
    size_t cancelAt = SIZE_MAX; // the report (counted from 0) that asks to stop

    // Static, with the object passed as context. The number of shares is compared before the new
    // one is stored, so it is the index of the current report: with cancelAt 0 the first report
    // already asks to stop.
    static RC Report(void *context, double percent, bool *cancel)
    {
        auto *seen = static_cast<ProgressSeen *>(context);
        *cancel = seen->shares.size() == seen->cancelAt;
        seen->shares.push_back(percent);
        return RC_SUCCESS;
    }
};

// An export of many results tells how far it got, rising to 100 at its end,
// and writes what the export without progress writes; a cancel stops it
// early with RC_CANCELED and no failure in the trace, and the next export
// of the same results is whole again.
TEST(ExportProgress, RisesToTheEndAndACancelStopsQuietly)
{
    GrammarFixture g;
    HSTRUCTURE file = g.structure("File", true);
    HSTRUCTURE record = g.structure("Record");
    StructureElement *records = g.embed(file, record);
    ASSERT_EQ(StructureElementSetRepeatMax(records, -1, nullptr), RC_SUCCESS);
    g.number(record, "Key", 32, ENDIAN_LITTLE);
    g.number(record, "Value", 32, ENDIAN_BIG);
    // 20,000 records of 8 bytes. Each gives three results, the record and its two numbers.
    std::vector<uint8_t> bytes(8 * 20000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    ByteArray *array = ArrayOf(bytes);
    HPARSINGRESULTS results = Map(g.grammar, array);
    // Empties the trace after the mapping, so that the check after the cancelled export sees only
    // what the exports left there.
    testsupport::ProcessTrace::Clear();
    for (RESULTS_EXPORT_FORMAT format : {EXPORT_RESULTS_FORMAT_TEXT, EXPORT_RESULTS_FORMAT_XML}) {
        SCOPED_TRACE(static_cast<int>(format));
        const std::string whole = Export(results, format);
        ProgressSeen seen;
        // Passing a callback must not alter the output, so the text is held against that of the
        // plain export.
        EXPECT_EQ(Export(results, format, nullptr, "", ProgressSeen::Report, &seen), whole);
        // 60,000 results: several reports on the way.
        ASSERT_GE(seen.shares.size(), 3u);
        EXPECT_TRUE(std::is_sorted(seen.shares.begin(), seen.shares.end()));
        // The first report has to come after some work but before the middle. The cancel below
        // depends on this, as it stops at that first report.
        EXPECT_GT(seen.shares.front(), 0.0);
        EXPECT_LT(seen.shares.front(), 50.0);
        EXPECT_EQ(seen.shares.back(), 100.0);

        ProgressSeen stopping;
        stopping.cancelAt = 0;
        RC rc = RC_SUCCESS;
        const std::string cut = Export(results, format, &rc, "", ProgressSeen::Report, &stopping);
        EXPECT_EQ(rc, RC_CANCELED);
        // Exactly one report: after the request to stop the callback is not called again.
        EXPECT_EQ(stopping.shares.size(), 1u);
        // Stopping at the first report leaves a piece of the output, which must be less than half
        // of it.
        EXPECT_LT(cut.size(), whole.size() / 2);
        EXPECT_EQ(testsupport::ProcessTrace::Take(), std::vector<std::string>());
        // The cancelled export must leave the results as they were, or this one would differ.
        EXPECT_EQ(Export(results, format), whole);
    }
    ResultsDestroy(results);
    ByteArrayDestroy(array);
}

} // namespace

// The mapper keeps the numbers it reads packed in their results and makes a
// Value only when one is asked for: the export shows the same texts before and
// after, each result makes one Value however often and from however many
// threads it is asked, and that Value has the number's type, length and order.
TEST(MappedValues, NumbersAreMadeOnceOnRequestWithTypeLengthAndOrder)
{
    GrammarFixture g;
    HSTRUCTURE file = g.structure("File");
    StructureElement *a = g.number(file, "a", 32, ENDIAN_BIG);
    StructureElement *b = g.number(file, "b", 16, ENDIAN_LITTLE, SIGNED_TYPE_SIGNED);
    // Root embeds File without a limit, so the 6-byte record of a and b repeats to the end of the
    // data.
    ASSERT_EQ(StructureElementSetRepeatMax(g.embed(g.structure("Root", true), file), -1, nullptr), RC_SUCCESS);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 64; i++) {
        // Big-endian 00 00 01 i is 256 + i, and little-endian FE FF is 0xFFFE, which is -2 as a
        // signed 16-bit number.
        const uint8_t record[] = {0, 0, 1, uint8_t(i), 0xFE, 0xFF};
        bytes.insert(bytes.end(), record, record + sizeof record);
    }
    ByteArray *array = ArrayOf(bytes);
    HPARSINGRESULTS results = Map(g.grammar, array);
    // Exported before a value has been asked for, as the reference for the export at the end.
    const std::string before = Export(results, EXPORT_RESULTS_FORMAT_TEXT);
    // 258 is 256 + 2, the number in the third record.
    EXPECT_NE(before.find("a: 258 [0]"), std::string::npos) << before;
    EXPECT_NE(before.find("b: -2 [0]"), std::string::npos) << before;

    std::vector<HPARSINGRESULT> all = ResultsOf(results, a);
    std::vector<HPARSINGRESULT> bs = ResultsOf(results, b);
    ASSERT_EQ(all.size(), 64u);
    ASSERT_EQ(bs.size(), 64u);
    // The 64 results of a come first and those of b after them; the checks below tell the two
    // apart by index.
    all.insert(all.end(), bs.begin(), bs.end());
    // Each thread fills a vector of its own, so the results are the only thing the two share.
    std::vector<Value *> first(all.size()), second(all.size());
    auto ask = [&all](std::vector<Value *> *into) {
        for (size_t i = 0; i < all.size(); i++)
            ResultQueryValue(all[i], &(*into)[i]);
    };
    // Both threads walk the results in the same order, so that they are likely to ask for the same
    // value at about the same time.
    std::thread one(ask, &first), two(ask, &second);
    one.join();
    two.join();
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_NE(first[i], nullptr) << i;
        // The pointers are compared, not the numbers: two equal but separate values would fail.
        EXPECT_EQ(first[i], second[i]) << i;
        StructureElement *element = nullptr;
        Value *again = nullptr;
        // Asking for the element and its value together must hand out the same object as asking
        // for the value alone.
        ASSERT_EQ(ResultQueryStructureElement(all[i], &element, &again, nullptr), RC_SUCCESS);
        EXPECT_EQ(again, first[i]) << i;
        VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
        int32_t length = 0;
        // Length and order start with values that differ from those expected, so a query that
        // stores nothing is noticed.
        ENDIAN_TYPE order = ENDIAN_UNDEFINED;
        ValueQueryType(first[i], &type);
        ValueQueryBitLength(first[i], &length);
        ValueQueryByteOrder(first[i], &order);
        if (i < 64) {
            uint64_t number = 0;
            EXPECT_EQ(type, VALUE_NUMBER_UNSIGNED);
            EXPECT_EQ(length, 32);
            EXPECT_EQ(order, ENDIAN_BIG);
            ASSERT_EQ(ValueQueryNumberUnsigned(first[i], &number), RC_SUCCESS);
            // For the first 64 entries the index is also the record's number, so entry 2 must hold
            // 258.
            EXPECT_EQ(number, 256u + i);
        } else {
            int64_t number = 0;
            EXPECT_EQ(type, VALUE_NUMBER_SIGNED);
            EXPECT_EQ(length, 16);
            EXPECT_EQ(order, ENDIAN_LITTLE);
            ASSERT_EQ(ValueQueryNumberSigned(first[i], &number), RC_SUCCESS);
            EXPECT_EQ(number, -2);
        }
    }
    // Making the values must not change the export, which now runs over results that have them.
    EXPECT_EQ(Export(results, EXPORT_RESULTS_FORMAT_TEXT), before);
    ResultsDestroy(results);
    ByteArrayDestroy(array);
}
