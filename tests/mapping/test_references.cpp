// Repeated structures that a grammar refers to: a structure reference maps to
// what the same structure nested maps to, and the repetitions of a structure
// mapped through one mapping placed again at each map to what mapping each
// anew gives.  Grammars that cannot recurse keep nothing for recursion.
#include "exportfixture.h"
#include "gio.h"
#include "logcapture.h"
#include "mapperinternal.h"
#include "qogrammar.h"
#include "results.h"
#include "resultsexport.h"
#include "structuremapper.h"
#include "structurereader.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

HGRAMMAR ReadGrammar(const std::string &structures)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n"
                            "<grammar name=\"repeated\" start=\"id:1\">\n" +
                            structures + "</grammar>\n</tgrm>\n";
    HGRAMMAR grammar = nullptr;
    Gio *stream = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioSetMemoryData(stream, xml.data(), xml.size()), RC_SUCCESS);
    EXPECT_EQ(GrammarReadFromStream(grammar, nullptr, stream, nullptr, nullptr), RC_SUCCESS) << xml;
    GioDestroy(stream);
    return grammar;
}

// What a user sees of a run: its verdict, the text and XML exports and the
// messages, with the structure mappings it took.
struct Seen {
    RC rc = RC_SUCCESS;
    bool failed = false;
    std::string text;
    std::string xml;
    std::vector<std::string> messages;
    uint64_t mappings = 0;
    size_t remembered = 0; // outcomes kept for recursion when the run ended
};

// Maps with the real element kinds, as the program does, and a log that lets
// everything but debug messages through.
Seen MapBytes(HGRAMMAR grammar, const std::vector<uint8_t> &bytes, bool placeAgain)
{
    Seen seen;
    testsupport::CapturedLog log(LOG_MASK_UP_TO_VERBOSE);
    ByteArray *array = exporttest::ArrayOf(bytes);
    HPARSINGRESULTS results = nullptr;
    StructureMapper *mapper = nullptr;
    EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    EXPECT_EQ(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, log.source()),
              RC_SUCCESS);
    EXPECT_EQ(StructureMapperSetPlaceAgain(mapper, placeAgain), RC_SUCCESS);
    // what the run keeps for recursion, looked at before the run forgets it
    struct Watch {
        static RC Progress(void *context, StructureMapper *m, const char *, double, bool *)
        {
            MapperState *state = StateOf(m);
            size_t &most = *static_cast<size_t *>(context);
            most = std::max(most, state->remembered[0].size() + state->remembered[1].size() +
                                      state->probed[0].kept + state->probed[1].kept);
            return RC_SUCCESS;
        }
    };
    StructureMapperSetProgressCallback(mapper, Watch::Progress, &seen.remembered);
    seen.rc = StructureMapperProcessFile(mapper, results, &seen.failed);
    seen.mappings = StateOf(mapper)->structureMappings;
    seen.text = exporttest::Export(results, EXPORT_RESULTS_FORMAT_TEXT);
    seen.xml = exporttest::Export(results, EXPORT_RESULTS_FORMAT_XML);
    seen.messages = log.summaries();
    StructureMapperDestroy(mapper);
    ResultsDestroy(results);
    ByteArrayDestroy(array);
    return seen;
}

// The bench's shapes, each nested and by reference.  The structure referred
// to bears the nested structure's name, so that their results differ only
// in what tells them apart: each iteration of a nested structure counts
// itself, while each repetition of a reference maps the structure's first.
struct Shape {
    const char *name;
    const char *repeated; // the name of the repeated structure
    std::string nested;
    std::string referenced;
};

const char kRecordBody[] = "  <number name=\"a\" id=\"11\" type=\"integer\" length=\"4\"/>\n"
                           "  <number name=\"b\" id=\"12\" type=\"integer\" length=\"4\"/>\n"
                           "  <number name=\"c\" id=\"13\" type=\"integer\" length=\"4\"/>\n"
                           "  <number name=\"d\" id=\"14\" type=\"integer\" length=\"4\"/>\n";
const char kChunkBody[] = "  <number name=\"length\" id=\"11\" type=\"integer\" length=\"4\"/>\n"
                          "  <string name=\"type\" id=\"12\" type=\"fixed-length\" length=\"4\"/>\n"
                          "  <binary name=\"data\" id=\"13\" length=\"length\"/>\n"
                          "  <number name=\"crc\" id=\"14\" type=\"integer\" length=\"4\"/>\n";
const char kRecordFile[] =
    "<structure name=\"file\" id=\"1\" endian=\"little\" signed=\"no\" encoding=\"ISO-8859-1\">\n";
const char kChunkFile[] = "<structure name=\"file\" id=\"1\" endian=\"big\" signed=\"no\" encoding=\"ISO-8859-1\">\n"
                          "  <binary name=\"signature\" id=\"2\" length=\"8\"/>\n";

const Shape kShapes[] = {
    {"records", "record",
     std::string(kRecordFile) + "<structure name=\"record\" id=\"3\" repeatmax=\"unlimited\">\n" + kRecordBody +
         "</structure>\n</structure>\n",
     std::string(kRecordFile) +
         "  <structref name=\"record\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n" +
         "</structure>\n<structure name=\"record\" id=\"10\" endian=\"little\" signed=\"no\" "
         "encoding=\"ISO-8859-1\">\n" +
         kRecordBody + "</structure>\n"},
    {"chunks", "chunk",
     std::string(kChunkFile) + "<structure name=\"chunk\" id=\"3\" length=\"length + 12\" repeatmax=\"unlimited\">\n" +
         kChunkBody + "</structure>\n</structure>\n",
     std::string(kChunkFile) + "  <structref name=\"chunk\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n" +
         "</structure>\n<structure name=\"chunk\" id=\"10\" length=\"length + 12\" endian=\"big\" signed=\"no\" "
         "encoding=\"ISO-8859-1\">\n" +
         kChunkBody + "</structure>\n"},
};

// Small inputs of each shape: whole records or chunks, then a tail that does
// not fit (part of a record, a chunk cut short, a length beyond the file, a
// length of zero), or none.  A part of a record ends within a number: the
// structure a reference maps has the bytes left for its room, and a record
// whose whole first numbers end with the file has filled that room and holds
// (the nested structure's room is the rest of the file, so the same record
// misses its numbers there and goes).
std::vector<uint8_t> Input(const Shape &shape, std::mt19937 &random, int tail)
{
    auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<uint8_t> bytes;
    auto put32 = [&bytes](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
    };
    int count = pick(0, 6);
    if (std::string(shape.name) == "records") {
        int part = tail ? pick(0, 3) * 4 + pick(1, 3) : 0;
        for (int i = 0; i < count * 16 + part; i++)
            bytes.push_back(static_cast<uint8_t>(pick(0, 255)));
        return bytes;
    }
    for (uint8_t b : {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})
        bytes.push_back(b);
    for (int i = 0; i < count; i++) {
        uint32_t length = static_cast<uint32_t>(pick(0, 40));
        put32(length);
        for (int k = 0; k < 4; k++)
            bytes.push_back(static_cast<uint8_t>('A' + pick(0, 25)));
        for (uint32_t k = 0; k < length; k++)
            bytes.push_back(static_cast<uint8_t>(pick(0, 255)));
        put32(static_cast<uint32_t>(pick(0, 1 << 30)));
    }
    switch (tail) {
    case 1: // cut short
        put32(30);
        bytes.insert(bytes.end(), {'I', 'D', 'A', 'T', 1, 2, 3});
        break;
    case 2: // beyond the file
        put32(0x7FFFFFF0);
        bytes.insert(bytes.end(), {'I', 'D', 'A', 'T', 0, 0, 0, 0});
        break;
    case 3: // a length that gives the chunk no room but its fixed fields
        put32(0);
        bytes.insert(bytes.end(), {'I', 'E', 'N', 'D', 0, 0, 0, 0});
        break;
    default:
        break;
    }
    return bytes;
}

// The iteration of the repeated structure's starts made 0, in both exports.
std::string FirstIterations(const std::string &exported, const std::string &name)
{
    static const std::regex kIndex("\\[[0-9]+\\] \\(");
    static const std::regex kAttribute("iteration=\"[0-9]+\"");
    std::string out;
    size_t from = 0;
    while (from < exported.size()) {
        size_t end = exported.find('\n', from);
        end = end == std::string::npos ? exported.size() : end + 1;
        std::string line = exported.substr(from, end - from);
        size_t text = line.find_first_not_of(' ');
        if (text != std::string::npos && line.compare(text, name.size() + 1, name + " ") == 0)
            line = std::regex_replace(line, kIndex, "[0] (");
        else if (line.find("<structure name=\"" + name + "\"") != std::string::npos)
            line = std::regex_replace(line, kAttribute, "iteration=\"0\"");
        out += line;
        from = end;
    }
    return out;
}

TEST(RepeatedStructures, AReferenceMapsAsTheSameStructureNested)
{
    std::mt19937 random(20250601);
    for (const Shape &shape : kShapes) {
        HGRAMMAR nested = ReadGrammar(shape.nested);
        HGRAMMAR referenced = ReadGrammar(shape.referenced);
        int compared = 0, failedRuns = 0, withMessages = 0;
        for (int round = 0; round < 60; round++) {
            std::vector<uint8_t> bytes = Input(shape, random, round % 4);
            SCOPED_TRACE(std::string(shape.name) + ", round " + std::to_string(round) + ", " +
                         std::to_string(bytes.size()) + " bytes");
            Seen asNested = MapBytes(nested, bytes, true);
            Seen asReference = MapBytes(referenced, bytes, true);
            ASSERT_EQ(asReference.rc, asNested.rc);
            ASSERT_EQ(asReference.failed, asNested.failed);
            EXPECT_EQ(asReference.text, FirstIterations(asNested.text, shape.repeated));
            EXPECT_EQ(asReference.xml, FirstIterations(asNested.xml, shape.repeated));
            EXPECT_EQ(asReference.messages, asNested.messages);
            compared++;
            failedRuns += asNested.failed;
            withMessages += !asNested.messages.empty();
        }
        // the inputs reach the ways a repetition ends: all fit, a run that fails with its messages
        EXPECT_EQ(compared, 60);
        EXPECT_GT(failedRuns, 0) << shape.name;
        EXPECT_GT(withMessages, 0) << shape.name;
        GrammarDestroy(nested);
        GrammarDestroy(referenced);
    }
}

// Repeated references and structures in the shapes that decide how a mapping
// placed again must begin: a length found in each iteration, one that fits
// no more, values that must match, counts on the element, an offset and a
// nested structure inside, a structure of its own repeated, one whose length
// or count an earlier result gives, one aligned, one of variable order.  Each maps as when
// every repetition is mapped anew.
TEST(RepeatedStructures, PlacedAgainMapAsMappedAnew)
{
    const std::string file = "<structure name=\"file\" id=\"1\" endian=\"big\" signed=\"no\">\n"
                             "  <number name=\"h\" id=\"2\" type=\"integer\" length=\"1\"/>\n";
    struct Case {
        const char *name;
        std::string references; // elements of file
        std::string target;     // the elements of T
        std::string targetAttributes;
    };
    const Case cases[] = {
        {"a length of its own", "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <number name=\"n\" id=\"11\" type=\"integer\" length=\"1\"/>\n"
         "  <binary name=\"rest\" id=\"12\" length=\"n\"/>\n",
         " length=\"n + 2\""},
        {"values that must match",
         "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
         "  <number name=\"tail\" id=\"4\" type=\"integer\" length=\"1\"/>\n",
         "  <number name=\"k\" id=\"11\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
         "    <fixedvalue name=\"one\" value=\"1\"/><fixedvalue name=\"two\" value=\"2\"/>\n  </number>\n"
         "  <number name=\"v\" id=\"12\" type=\"integer\" length=\"2\" minval=\"1\"/>\n",
         ""},
        {"counts on the element",
         "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmin=\"2\" repeatmax=\"5\"/>\n"
         "  <structref name=\"u\" id=\"4\" structure=\"id:10\" repeatmax=\"h\"/>\n",
         "  <number name=\"v\" id=\"11\" type=\"integer\" length=\"1\"/>\n", ""},
        {"an offset and a structure inside",
         "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <offset name=\"o\" id=\"11\" length=\"1\" references=\"id:20\"/>\n"
         "  <structure name=\"inner\" id=\"12\" repeatmax=\"2\">\n"
         "    <number name=\"w\" id=\"13\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
         "      <fixedvalue name=\"z\" value=\"0\"/>\n    </number>\n  </structure>\n"
         "  <number name=\"v\" id=\"14\" type=\"integer\" length=\"1\"/>\n",
         ""},
        {"a nested structure repeated",
         "  <structure name=\"t\" id=\"3\" repeatmin=\"0\" repeatmax=\"unlimited\">\n"
         "    <number name=\"v\" id=\"5\" type=\"integer\" length=\"1\" maxval=\"200\" mustmatch=\"yes\"/>\n"
         "  </structure>\n",
         "  <number name=\"v\" id=\"11\" type=\"integer\" length=\"1\"/>\n", ""},
        {"iterations of its own", "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <number name=\"v\" id=\"11\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
         "    <fixedvalue name=\"small\" value=\"3\"/><fixedvalue name=\"smaller\" value=\"1\"/>\n  </number>\n",
         " repeatmax=\"3\""},
        {"a length read before it", "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <number name=\"v\" id=\"11\" type=\"integer\" length=\"1\"/>\n", " length=\"prev.h\""},
        {"aligned", "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <number name=\"v\" id=\"11\" type=\"integer\" length=\"1\"/>\n", " alignment=\"2\""},
        {"variable order", "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <number name=\"x\" id=\"11\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
         "    <fixedvalue name=\"one\" value=\"1\"/>\n  </number>\n"
         "  <number name=\"y\" id=\"12\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
         "    <fixedvalue name=\"two\" value=\"2\"/>\n  </number>\n",
         " order=\"variable\""},
        {"a declared length", "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <number name=\"v\" id=\"11\" type=\"integer\" length=\"1\"/>\n", " length=\"3\""},
        {"a length found in some iterations",
         "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <number name=\"k\" id=\"11\" type=\"integer\" length=\"1\" maxval=\"2\" mustmatch=\"yes\"/>\n"
         "  <number name=\"n\" id=\"12\" type=\"integer\" length=\"1\" repeatmin=\"0\" mustmatch=\"yes\">\n"
         "    <fixedvalue name=\"three\" value=\"3\"/>\n  </number>\n",
         " length=\"n + 1\""},
        {"iterations counted by a result",
         "  <structref name=\"t\" id=\"3\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n",
         "  <number name=\"h\" id=\"11\" type=\"integer\" length=\"1\" maxval=\"3\" mustmatch=\"yes\"/>\n",
         " repeatmin=\"0\" repeatmax=\"h\""},
    };
    const std::string other = "<structure name=\"O\" id=\"20\">\n"
                              "  <number name=\"q\" id=\"21\" type=\"integer\" length=\"1\"/>\n</structure>\n";
    std::mt19937 random(20250602);
    for (const Case &c : cases) {
        HGRAMMAR grammar = ReadGrammar(file + c.references + "</structure>\n<structure name=\"T\" id=\"10\"" +
                                       c.targetAttributes + ">\n" + c.target + "</structure>\n" + other);
        uint64_t placedMappings = 0;
        for (int round = 0; round < 40; round++) {
            std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(1, 40)(random));
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, round % 2 ? 3 : 255)(random));
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round) + ", " +
                         std::to_string(bytes.size()) + " bytes");
            Seen anew = MapBytes(grammar, bytes, false);
            Seen placed = MapBytes(grammar, bytes, true);
            ASSERT_EQ(placed.rc, anew.rc);
            ASSERT_EQ(placed.failed, anew.failed);
            EXPECT_EQ(placed.text, anew.text);
            EXPECT_EQ(placed.xml, anew.xml);
            EXPECT_EQ(placed.messages, anew.messages);
            // a repetition is a structure mapping either way
            EXPECT_EQ(placed.mappings, anew.mappings);
            placedMappings += placed.mappings;
        }
        EXPECT_GT(placedMappings, 40u) << c.name;
        GrammarDestroy(grammar);
    }
}

// A grammar whose structures cannot reach themselves keeps no outcome for
// recursion, however often a mapping is tried again at one place; one whose
// structure holds itself does.
TEST(RepeatedStructures, OnlyGrammarsThatRecurseKeepOutcomes)
{
    // Both alternatives try the same list of items of 1 at each place, which
    // fails at the last byte, neither an item nor its end mark.
    const std::string list = "<structure name=\"L\" id=\"20\">\n"
                             "  <structure name=\"items\" id=\"23\">\n"
                             "    <structref name=\"item\" id=\"21\" structure=\"id:30\" repeatmax=\"unlimited\"/>\n"
                             "  </structure>\n"
                             "  <number name=\"end\" id=\"22\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                             "    <fixedvalue name=\"e\" value=\"0xEE\"/>\n  </number>\n</structure>\n"
                             "<structure name=\"I\" id=\"30\">\n"
                             "  <number name=\"v\" id=\"31\" type=\"integer\" length=\"1\" maxval=\"1\" "
                             "mustmatch=\"yes\"/>\n</structure>\n";
    auto grammarWith = [&](const std::string &element, const std::string &structure) {
        return ReadGrammar("<structure name=\"file\" id=\"1\" order=\"variable\" repeatmax=\"unlimited\">\n"
                           "  <structref name=\"a\" id=\"2\" structure=\"id:20\" repeatmin=\"0\"/>\n"
                           "  <structref name=\"b\" id=\"3\" structure=\"id:20\" repeatmin=\"0\"/>\n" +
                           element + "  <number name=\"x\" id=\"4\" type=\"integer\" length=\"1\"/>\n</structure>\n" +
                           list + structure);
    };
    HGRAMMAR flat = grammarWith("", "");
    // the same with a structure that holds itself, tried at every place
    HGRAMMAR recursive = grammarWith("  <structref name=\"s\" id=\"5\" structure=\"id:40\" repeatmin=\"0\"/>\n",
                                     "<structure name=\"S\" id=\"40\">\n"
                                     "  <structref name=\"s\" id=\"41\" structure=\"id:40\" repeatmin=\"0\"/>\n"
                                     "  <number name=\"t\" id=\"42\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                                     "    <fixedvalue name=\"t\" value=\"0xEF\"/>\n  </number>\n</structure>\n");
    std::vector<uint8_t> bytes(40, 1);
    bytes.back() = 5;
    Seen flatRun = MapBytes(flat, bytes, true);
    Seen recursiveRun = MapBytes(recursive, bytes, true);
    EXPECT_EQ(flatRun.rc, RC_SUCCESS);
    EXPECT_EQ(recursiveRun.rc, RC_SUCCESS);
    EXPECT_EQ(flatRun.remembered, 0u);
    EXPECT_GT(recursiveRun.remembered, 0u);
    // and the results are those of either way
    EXPECT_EQ(flatRun.text, recursiveRun.text);
    GrammarDestroy(flat);
    GrammarDestroy(recursive);
}

} // namespace
