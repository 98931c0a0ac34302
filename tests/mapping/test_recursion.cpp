// Grammars whose structures refer to themselves or to each other: the work
// of mapping them grows with a power of the input, not exponentially, and
// recalling the outcome of a mapping asked for again changes no result.
#include "elementnumber.h"
#include "elementstructureref.h"
#include "grammarmgr.h"
#include "mapperfixture.h"
#include "mapperinternal.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <sstream>

using mappertest::MapperFixture;

namespace {

std::string GrammarFile(const std::string &start, const std::string &structures)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n<grammar name=\"Recursive\" start=\"" +
           start + "\">\n<structures>\n" + structures + "</structures>\n</grammar>\n</tgrm>\n";
}

// What a run gave, and the structure mappings it took.
struct Outcome {
    RC rc = RC_SUCCESS;
    bool failed = false;
    bool canceled = false;
    uint64_t mappings = 0;
    std::vector<std::string> lines;
    std::vector<std::string> messages;
};

// The messages of a run as the log shows them, without how often each came:
// that counts the tries, which recalling makes fewer (so that a message
// delivered may not come again at all).
std::vector<std::string> MessagesSaid(const MapperFixture &f)
{
    static const std::regex count(" \\(\\d+ times\\)$");
    static const std::regex again(" \\(\\d+ more times?\\)$");
    std::vector<std::string> said;
    for (const std::string &text : f.captured.summaries())
        if (!std::regex_search(text, again))
            said.push_back(std::regex_replace(text, count, ""));
    return said;
}

// Maps with a watchdog: a run that takes more than most mappings is
// cancelled at its next progress report.
Outcome MapWatched(MapperFixture &f, const std::vector<uint8_t> &bytes, uint64_t most)
{
    Outcome out;
    f.cancelAfterMappings = most;
    out.rc = f.Map(bytes, &out.failed);
    out.mappings = f.Mappings();
    out.canceled = f.HasMessage("Structure mapping canceled");
    out.lines = f.Lines();
    out.messages = MessagesSaid(f);
    return out;
}

// Maps the bytes within the bound and checks it needed no more; the
// fixture's mapper is left for its counts to be read.
void ExpectMappedWithin(MapperFixture &f, const std::string &start, const std::string &structures,
                        const std::vector<uint8_t> &bytes, uint64_t bound)
{
    ASSERT_EQ(f.ReadGrammar(GrammarFile(start, structures)), RC_SUCCESS);
    Outcome run = MapWatched(f, bytes, bound);
    ASSERT_EQ(run.rc, RC_SUCCESS);
    EXPECT_FALSE(run.canceled);
    EXPECT_LE(run.mappings, bound);
}

// The same with a shape's zero bytes.
void ExpectMappedWithin(const std::string &start, const std::string &structures, size_t bytes, uint64_t bound)
{
    MapperFixture f;
    ExpectMappedWithin(f, start, structures, std::vector<uint8_t>(bytes, 0), bound);
}

// Maps a shape's zero bytes anew and with recalling: the same results, with
// no more mappings.  False when mapping anew passed the bound, which only
// the caller can judge.
bool ExpectRecallChangesNothing(const std::string &start, const std::string &structures, size_t bytes,
                                uint64_t anewBound)
{
    MapperFixture f;
    EXPECT_EQ(f.ReadGrammar(GrammarFile(start, structures)), RC_SUCCESS);
    f.remember = false;
    Outcome anew = MapWatched(f, std::vector<uint8_t>(bytes, 0), anewBound);
    if (anew.canceled)
        return false;
    f.remember = true;
    Outcome recalled = MapWatched(f, std::vector<uint8_t>(bytes, 0), 0);
    EXPECT_EQ(recalled.rc, anew.rc);
    EXPECT_EQ(recalled.failed, anew.failed);
    EXPECT_EQ(recalled.lines, anew.lines);
    EXPECT_LE(recalled.mappings, anew.mappings);
    return true;
}

struct Shape {
    const char *name;
    const char *start;
    const char *structures;
    size_t bytes; // sizes that leave bytes no whole structure covers
};

// Each holds an optional reference that reaches a structure of the cycle
// again at the same place, so that only the nesting limit ends the
// recursion, and every repetition that fails is tried at every level above.
const Shape kShapes[] = {
    {"itself", "A",
     "<structure name=\"A\">\n"
     "  <structref name=\"inner\" structure=\"A\" repeatmin=\"0\" repeatmax=\"2\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"7\"/>\n"
     "</structure>\n",
     32},
    {"inherited", "Derived",
     "<structure name=\"Base\">\n"
     "  <structref name=\"inner\" structure=\"Derived\" repeatmin=\"0\" repeatmax=\"2\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"7\"/>\n"
     "</structure>\n"
     "<structure name=\"Derived\" extends=\"Base\">\n"
     "  <number name=\"tail\" type=\"integer\" length=\"1\"/>\n"
     "</structure>\n",
     34},
    {"each other", "A",
     "<structure name=\"A\">\n"
     "  <structref name=\"b\" structure=\"B\" repeatmin=\"0\" repeatmax=\"2\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"7\"/>\n"
     "</structure>\n"
     "<structure name=\"B\">\n"
     "  <structref name=\"a\" structure=\"A\" repeatmin=\"0\" repeatmax=\"2\"/>\n"
     "  <number name=\"m\" type=\"integer\" length=\"3\"/>\n"
     "</structure>\n",
     34},
};

// Every place at every level fails at most once; a success is made of
// structures that each read bytes of their own.  So the mappings stay
// within the levels times the square of the bytes, where mapping each anew
// takes many millions (the watchdog ends such a run).
TEST(Recursion, SelfReferencesMapInPolynomialWork)
{
    for (const Shape &shape : kShapes) {
        for (size_t bytes : {shape.bytes, 2 * shape.bytes}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(bytes) + " bytes");
            ExpectMappedWithin(shape.start, shape.structures, bytes, 258 * bytes * bytes);
        }
    }
}

// The same shapes at sizes that mapping each anew still finishes: the same
// results, with fewer mappings.
TEST(Recursion, SelfReferencesMapAsWhenEachIsMappedAnew)
{
    for (const Shape &shape : kShapes) {
        for (size_t bytes = 9; bytes <= 13; bytes++) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(bytes) + " bytes");
            ExpectRecallChangesNothing(shape.start, shape.structures, bytes, 600000);
        }
    }
}

// A file of a one-byte header and a structure that holds itself up to twice,
// then seven bytes and a tail of the length given.
std::string HoldingItselfThenATail(const std::string &tailLength)
{
    return "<structure name=\"file\">\n"
           "  <number name=\"h\" type=\"integer\" length=\"1\"/>\n"
           "  <structref name=\"body\" structure=\"A\"/>\n"
           "</structure>\n<structure name=\"A\">\n"
           "  <structref name=\"inner\" structure=\"A\" repeatmin=\"0\" repeatmax=\"2\"/>\n"
           "  <number name=\"n\" type=\"integer\" length=\"7\"/>\n"
           "  <number name=\"tail\" type=\"integer\" length=\"" +
           tailLength + "\"/>\n</structure>\n";
}

// Self-holding structures that read beyond themselves: a length named by an
// earlier result, a length naming no result, and an offset followed.  Each read finds the same
// at every try of a place, so that the mappings stay within a multiple of
// the square of the bytes, where recalling only mappings that read nothing
// beyond themselves doubles the work at every level (the watchdog ends such
// a run).
struct ReadingShape {
    const char *name;
    const char *start;
    std::string structures;
    std::vector<size_t> sizes;
    uint64_t factor;   // of the square of the bytes
    bool anewFinishes; // mapping each anew finishes at 8 to 14 bytes
};

const ReadingShape kReadingShapes[] = {
    {"a length named by an earlier result", "file", HoldingItselfThenATail("h"), {9, 17, 25, 33, 65}, 16, true},
    {"a length naming no result", "file", HoldingItselfThenATail("z1"), {8, 16, 32, 64}, 16, true},
    {"an offset followed",
     "A",
     "<structure name=\"A\">\n"
     "  <structref name=\"inner\" structure=\"A\" repeatmin=\"0\" repeatmax=\"2\"/>\n"
     "  <offset name=\"o\" length=\"1\" references=\"T\" follownullreference=\"yes\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"6\"/>\n"
     "</structure>\n<structure name=\"T\">\n"
     "  <number name=\"t\" type=\"integer\" length=\"1\"/>\n"
     "</structure>\n",
     {14, 24, 48, 96},
     16,
     true},
};

TEST(Recursion, StructuresThatReadBeyondThemselvesMapInPolynomialWork)
{
    for (const ReadingShape &shape : kReadingShapes) {
        for (size_t bytes : shape.sizes) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(bytes) + " bytes");
            ExpectMappedWithin(shape.start, shape.structures, bytes, shape.factor * bytes * bytes);
        }
    }
}

// Lengths read from each other, the newest of each name, around a structure
// that holds itself first: each mapping at a place reads results that the
// mapping before it made and took back, and a failure makes them again in
// their places, alike but new.  Recalled only for the very results it read,
// 16 random bytes took over 20 million mappings; recalled for results alike
// (start and value), each place and level maps once for each pair of values.
TEST(Recursion, AMappingIsRecalledForResultsMadeAgainAlike)
{
    const char structures[] =
        "<structure name=\"S0\" repeatmin=\"0\">\n"
        "  <structref name=\"r0\" structure=\"S0\"/>\n"
        "  <number name=\"z\" type=\"integer\" length=\"y + 1\" repeatmin=\"0\" mustmatch=\"yes\">\n"
        "    <fixedvalue name=\"v\" value=\"2\"/>\n  </number>\n"
        "  <number name=\"y\" type=\"integer\" length=\"z + 1\"/>\n"
        "  <structref name=\"r3\" structure=\"S0\" repeatmin=\"0\"/>\n"
        "</structure>\n";
    for (size_t size : {12, 16, 64, 128}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::mt19937 random(90003831u * 7919u + 1);
        std::vector<uint8_t> bytes(size);
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 3)(random));
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammar(GrammarFile("S0", structures)), RC_SUCCESS);
        const uint64_t bound = 40 * size * size;
        Outcome probed = MapWatched(f, bytes, bound);
        ASSERT_FALSE(probed.canceled);
        EXPECT_LE(probed.mappings, bound);
        f.probe = false;
        Outcome recalled = MapWatched(f, bytes, bound);
        ASSERT_FALSE(recalled.canceled);
        EXPECT_EQ(probed.lines, recalled.lines);
        EXPECT_EQ(probed.messages, recalled.messages);
    }
}

// The same shapes at sizes that mapping each anew still finishes: the same
// results, with fewer mappings.
TEST(Recursion, StructuresThatReadBeyondThemselvesMapAsWhenEachIsMappedAnew)
{
    for (const ReadingShape &shape : kReadingShapes) {
        if (!shape.anewFinishes)
            continue;
        for (size_t bytes = 8; bytes <= 14; bytes += 3) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(bytes) + " bytes");
            EXPECT_TRUE(ExpectRecallChangesNothing(shape.start, shape.structures, bytes, 2000000))
                << "mapping anew did not finish";
        }
    }
}

const char kRepeatedInsideItself[] =
    "<structure name=\"S0\">\n"
    "  <structref name=\"s0\" structure=\"S0\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
    "  <number name=\"n\" type=\"integer\" length=\"7\" lengthunit=\"bit\"/>\n"
    "</structure>\n";

// A structure repeated without limit inside itself: at one level in three
// each place is repeated over every later place (the level below takes 7
// bits at each), and the level above cuts those repetitions again.  Recalling
// only what is asked for again still walks every later place from each, the
// square of the bytes times the levels (512 bytes took 30 million mappings).
// Its outcomes found first, each place is mapped once at each level it is
// asked for: the levels times the 7-bit places, within twice that.
TEST(Recursion, AStructureRepeatedInsideItselfMapsInLinearWork)
{
    for (size_t bytes : {16, 64, 256, 1024}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        ExpectMappedWithin("S0", kRepeatedInsideItself, bytes, 2 * MAPPER_MAX_LEVEL * (bytes * 8 / 7 + 1));
    }
}

// A structure whose own iterations are without limit and that holds itself
// first: each request walks its iterations to the end of the range, and the
// level above, whose next element no longer fits there, cuts them all, so
// every place was walked again from each place before it, the square of the
// bytes at one level in three (1 KiB took 30 s), and once more when mapped
// for its results.  The rest of a structure's iterations from a place is
// found once at each level, and an iteration found failing is not mapped for
// results: the mappings grow with the bytes, whether a byte is left over or
// not.
const char kIteratingItself[] = "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"unlimited\">\n"
                                "  <structref name=\"r0\" structure=\"S0\"/>\n"
                                "  <binary name=\"b\" length=\"3\"/>\n"
                                "</structure>\n";

TEST(Recursion, AStructureWhoseOwnIterationsHoldItselfMapsInLinearWork)
{
    for (int32_t level : {0, MAPPER_MAX_LEVEL - 10}) {
        const uint64_t levels = static_cast<uint64_t>(MAPPER_MAX_LEVEL + 1 - level);
        uint64_t quarter = 0;
        for (size_t bytes : {64, 256, 1024, 1023}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, level " + std::to_string(level));
            MapperFixture f;
            ASSERT_EQ(f.ReadGrammar(GrammarFile("S0", kIteratingItself)), RC_SUCCESS);
            f.baseLevel = level;
            Outcome run = MapWatched(f, std::vector<uint8_t>(bytes, 0), 4 * levels * bytes);
            ASSERT_EQ(run.rc, RC_SUCCESS);
            EXPECT_FALSE(run.canceled);
            EXPECT_LE(run.mappings, levels * (bytes + 16));
            // four times the bytes, about four times the work
            if (quarter) {
                EXPECT_LE(run.mappings, 5 * quarter);
            }
            quarter = bytes == 1024 ? 0 : run.mappings;
            // with no byte left over every iteration holds, and nothing is cut
            if (bytes % 3 != 0) {
                EXPECT_GT(StateOf(f.mapper)->restsRecalled, 0u);
                EXPECT_GT(StateOf(f.mapper)->failuresNotMapped, 0u);
            }
        }
    }
}

// The same structure with what makes its mapping read beyond itself: a
// value computed from the newest "n" (the caller's, or its own last), a mask
// named as results are, a length read from a header, an offset to itself
// before or after its repetitions (a null followed, so that every offset
// leads to the start), and a header length at the end of one that holds
// itself twice.
const std::string kTailFromOutside = HoldingItselfThenATail("h");
const Shape kReadingInsideItself[] = {
    {"a value expression", "S0",
     "<structure name=\"S0\">\n"
     "  <structref name=\"s0\" structure=\"S0\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"7\" lengthunit=\"bit\" valueexpression=\"n + 1\"/>\n"
     "</structure>\n",
     0},
    {"a mask", "S0",
     "<structure name=\"S0\">\n"
     "  <structref name=\"s0\" structure=\"S0\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"7\" lengthunit=\"bit\">\n"
     "    <mask name=\"m\" value=\"0x3\"/>\n  </number>\n"
     "</structure>\n",
     0},
    {"a length from a header", "file",
     "<structure name=\"file\">\n"
     "  <number name=\"h\" type=\"integer\" length=\"1\"/>\n"
     "  <structref name=\"body\" structure=\"S0\"/>\n"
     "</structure>\n<structure name=\"S0\">\n"
     "  <structref name=\"s0\" structure=\"S0\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"7\" lengthunit=\"bit\"/>\n"
     "  <binary name=\"t\" length=\"h\"/>\n"
     "</structure>\n",
     0},
    {"an offset first", "A",
     "<structure name=\"A\">\n"
     "  <offset name=\"o\" length=\"1\" references=\"A\" follownullreference=\"yes\"/>\n"
     "  <structref name=\"a\" structure=\"A\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"7\" lengthunit=\"bit\"/>\n"
     "</structure>\n",
     0},
    {"an offset after", "A",
     "<structure name=\"A\">\n"
     "  <structref name=\"a\" structure=\"A\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
     "  <offset name=\"o\" length=\"1\" references=\"A\" follownullreference=\"yes\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"7\" lengthunit=\"bit\"/>\n"
     "</structure>\n",
     0},
    {"a length from outside", "file", kTailFromOutside.c_str(), 0},
};

// Each such structure is found first for its outcome too, kept with what it
// read and the offset targets it left: its mappings grow with the bytes as
// those of the structure alone do (each took millions at 256 bytes, or at
// 1 KiB for the offset first, when only the bytes could be told).
TEST(Recursion, AStructureRepeatedInsideItselfThatReadsBeyondItselfMapsInLinearWork)
{
    for (const Shape &shape : kReadingInsideItself) {
        for (size_t bytes : {16, 64, 256}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(bytes) + " bytes");
            ExpectMappedWithin(shape.start, shape.structures, bytes, 2 * MAPPER_MAX_LEVEL * (bytes * 8 / 7 + 1));
        }
    }
}

// Structures that hold themselves, found first for their outcome or only
// recalled, map to the same results: at every size up to a few dozen bytes,
// on zeros, ones and mixed bytes, and starting near the nesting limit.
TEST(Recursion, OutcomesFoundFirstChangeNoResult)
{
    std::vector<std::pair<std::string, std::string>> grammars = {{"S0", kRepeatedInsideItself},
                                                                 {"S0", kIteratingItself}};
    for (const Shape &shape : kShapes)
        grammars.emplace_back(shape.start, shape.structures);
    for (const Shape &shape : kReadingInsideItself)
        grammars.emplace_back(shape.start, shape.structures);
    grammars.emplace_back("A", "<structure name=\"A\" repeatmin=\"0\" repeatmax=\"3\">\n"
                               "  <number name=\"x\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                               "    <fixedvalue name=\"v\" value=\"1\"/>\n  </number>\n"
                               "  <structref name=\"a\" structure=\"A\" repeatmax=\"unlimited\"/>\n"
                               "  <structure name=\"inner\" repeatmin=\"0\">\n"
                               "    <structref name=\"b\" structure=\"A\"/>\n"
                               "    <number name=\"y\" type=\"integer\" length=\"2\"/>\n"
                               "  </structure>\n</structure>\n");
    // a byte of 1 ends each: whether one holds depends on where its repetitions end
    grammars.emplace_back("B", "<structure name=\"B\">\n"
                               "  <structref name=\"b\" structure=\"B\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
                               "  <number name=\"x\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                               "    <fixedvalue name=\"v\" value=\"1\"/>\n  </number>\n</structure>\n");
    // items of 1 up to an end of 2, an item holding such a list before its 1
    grammars.emplace_back("T", "<structure name=\"T\">\n"
                               "  <structref name=\"items\" structure=\"I\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
                               "  <number name=\"end\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                               "    <fixedvalue name=\"v\" value=\"2\"/>\n  </number>\n</structure>\n"
                               "<structure name=\"I\">\n"
                               "  <structref name=\"t\" structure=\"T\" repeatmin=\"0\"/>\n"
                               "  <number name=\"v\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                               "    <fixedvalue name=\"v\" value=\"1\"/>\n  </number>\n</structure>\n");
    // its own iterations: at most three, ended by a byte of 2
    grammars.emplace_back("C", "<structure name=\"C\" repeatmin=\"0\" repeatmax=\"3\">\n"
                               "  <structref name=\"c\" structure=\"C\"/>\n"
                               "  <number name=\"x\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                               "    <fixedvalue name=\"v\" value=\"0\"/>\n"
                               "    <fixedvalue name=\"w\" value=\"1\"/>\n  </number>\n</structure>\n");
    // a last iteration without room for its number, which says so
    grammars.emplace_back("N", "<structure name=\"N\" repeatmin=\"0\" repeatmax=\"unlimited\">\n"
                               "  <structref name=\"m\" structure=\"N\"/>\n"
                               "  <number name=\"n\" type=\"integer\" length=\"2\"/>\n</structure>\n");
    // too few iterations at the start: the run fails, and keeps those it had
    grammars.emplace_back("R", "<structure name=\"R\" repeatmin=\"4\" repeatmax=\"unlimited\">\n"
                               "  <structref name=\"r\" structure=\"R\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
                               "  <number name=\"n\" type=\"integer\" length=\"7\" lengthunit=\"bit\"/>\n"
                               "</structure>\n");
    for (const auto &grammar : grammars) {
        for (int32_t level : {0, MAPPER_MAX_LEVEL - 20}) {
            for (size_t bytes = 1; bytes <= 40; bytes += 3) {
                SCOPED_TRACE(grammar.first + " " + grammar.second + std::to_string(bytes) + " bytes, level " +
                             std::to_string(level));
                std::vector<uint8_t> mixed(bytes, 0), ended(bytes, 1);
                for (size_t i = 0; i < bytes; i++) {
                    mixed[i] = i % 3 == 0;
                    ended[i] = i % 7 == 6 || i % 11 == 10 ? 2 : 1;
                }
                for (const std::vector<uint8_t> &input : {std::vector<uint8_t>(bytes, 0), mixed, ended}) {
                    MapperFixture f;
                    ASSERT_EQ(f.ReadGrammar(GrammarFile(grammar.first, grammar.second)), RC_SUCCESS);
                    f.baseLevel = level;
                    f.probe = false;
                    Outcome recalled = MapWatched(f, input, 0);
                    f.probe = true;
                    Outcome probed = MapWatched(f, input, 0);
                    EXPECT_EQ(probed.rc, recalled.rc);
                    EXPECT_EQ(probed.failed, recalled.failed);
                    EXPECT_EQ(probed.lines, recalled.lines);
                    EXPECT_EQ(probed.messages, recalled.messages);
                }
            }
        }
    }
}

// A grammar whose start structure refers to the grammar itself, found by
// its file: each reference maps with a nested mapper one level deeper, and
// what those mappings read and gave counts as for a structure of its own.
TEST(Recursion, GrammarsThatReferToThemselvesMapInPolynomialWork)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("self.grammar"),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n"
                           "<grammar name=\"self\" start=\"id:1\">\n<structure name=\"file\" id=\"1\">\n"
                           "  <grammarref name=\"nested\" id=\"2\" filename=\"self.grammar\" repeatmin=\"0\" "
                           "repeatmax=\"2\"/>\n"
                           "  <number name=\"n\" id=\"3\" type=\"integer\" length=\"7\"/>\n"
                           "</structure>\n</grammar>\n</tgrm>\n");
    GrammarMgr *registry = nullptr;
    ASSERT_EQ(GrammarMgrCreate(&registry), RC_SUCCESS);
    {
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammarFile(registry, dir.file("self.grammar")), RC_SUCCESS);
        for (size_t bytes : {32, 64}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes");
            const uint64_t bound = 258 * bytes * bytes;
            Outcome run = MapWatched(f, std::vector<uint8_t>(bytes, 0), bound);
            ASSERT_EQ(run.rc, RC_SUCCESS);
            EXPECT_FALSE(run.canceled);
            EXPECT_LE(run.mappings, bound);
        }
        for (size_t bytes = 9; bytes <= 13; bytes++) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes");
            f.remember = false;
            Outcome anew = MapWatched(f, std::vector<uint8_t>(bytes, 0), 600000);
            ASSERT_FALSE(anew.canceled);
            f.remember = true;
            Outcome recalled = MapWatched(f, std::vector<uint8_t>(bytes, 0), 0);
            EXPECT_EQ(recalled.failed, anew.failed);
            EXPECT_EQ(recalled.lines, anew.lines);
            EXPECT_LT(recalled.mappings, anew.mappings);
        }
    }
    mappertest::DestroyRegistry(registry);
}

bool HasLine(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// C1 reads x before y, C2 y before x, and each then maps U at the same
// place; where U's end marker is read, or whether it fits, depends on x from
// before U (as a count, or as U's length), so that U fails after C1's x and
// maps after C2's.  U's failure is not recalled for C2.
TEST(Recursion, OutcomesThatReadEarlierResultsAreNotRecalled)
{
    const std::string alternatives = "<structure name=\"file\">\n"
                                     "  <structref name=\"c1\" structure=\"C1\" repeatmin=\"0\"/>\n"
                                     "  <structref name=\"c2\" structure=\"C2\" repeatmin=\"0\"/>\n"
                                     "</structure>\n"
                                     "<structure name=\"C1\">\n"
                                     "  <number name=\"x\" type=\"integer\" length=\"1\"/>\n"
                                     "  <number name=\"y\" type=\"integer\" length=\"1\"/>\n"
                                     "  <structref name=\"u\" structure=\"U\"/>\n"
                                     "  <number name=\"tag\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                                     "    <fixedvalue name=\"t\" value=\"0xEE\"/>\n"
                                     "  </number>\n"
                                     "</structure>\n"
                                     "<structure name=\"C2\">\n"
                                     "  <number name=\"y\" type=\"integer\" length=\"1\"/>\n"
                                     "  <number name=\"x\" type=\"integer\" length=\"1\"/>\n"
                                     "  <structref name=\"u\" structure=\"U\"/>\n"
                                     "</structure>\n"
                                     "<structure name=\"W\">\n"
                                     "  <number name=\"k\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                                     "    <fixedvalue name=\"zero\" value=\"0\"/>\n"
                                     "  </number>\n"
                                     "</structure>\n";
    const std::string end = "  <number name=\"end\" type=\"integer\" length=\"2\" mustmatch=\"yes\">\n"
                            "    <fixedvalue name=\"e\" value=\"0xFFFF\"/>\n"
                            "  </number>\n"
                            "</structure>\n";
    struct Case {
        const char *name;
        std::string structures;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"a count by name",
         "<structure name=\"U\">\n  <structref name=\"v\" structure=\"V\"/>\n" + end +
             "<structure name=\"V\">\n"
             "  <structref name=\"w\" structure=\"W\" repeatmin=\"0\" repeatmax=\"x\"/>\n"
             "</structure>\n",
         {8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}},
        {"a length by name",
         "<structure name=\"U\" length=\"prev.x\">\n  <structref name=\"v\" structure=\"V\"/>\n" + end +
             "<structure name=\"V\">\n"
             "  <structref name=\"w\" structure=\"W\" repeatmin=\"0\" repeatmax=\"8\"/>\n"
             "</structure>\n",
         {9, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammar(GrammarFile("file", alternatives + c.structures)), RC_SUCCESS);
        Outcome recalled = MapWatched(f, c.bytes, 0);
        ASSERT_EQ(recalled.rc, RC_SUCCESS);
        EXPECT_FALSE(recalled.failed);
        EXPECT_FALSE(HasLine(recalled.lines, "2 S c1 ")) << ::testing::PrintToString(recalled.lines);
        EXPECT_TRUE(HasLine(recalled.lines, "2 S c2 0+")) << ::testing::PrintToString(recalled.lines);
        EXPECT_TRUE(HasLine(recalled.lines, "3 S u 16+")) << ::testing::PrintToString(recalled.lines);
        f.remember = false;
        Outcome anew = MapWatched(f, c.bytes, 0);
        EXPECT_EQ(recalled.lines, anew.lines);
    }
}

// U follows an offset to T, which holds an x, and then reads a number of
// length x before its end mark.  Tried first where nothing mapped T yet, U
// maps T and reads T's x, and fails; tried again at the same place after Pre
// mapped T and a newer x was read, U does not map T again, reads the newer
// x and maps.  U's failure is not recalled for the second try: the offset
// target it reached was mapped in between.
TEST(Recursion, OutcomesThatFollowedAnOffsetAreRecalledOnlyForTheSameTargets)
{
    const std::string structures = "<structure name=\"file\">\n"
                                   "  <number name=\"x\" type=\"integer\" length=\"1\"/>\n"
                                   "  <structref name=\"a\" structure=\"A\" repeatmin=\"0\"/>\n"
                                   "  <structref name=\"b\" structure=\"B\" repeatmin=\"0\"/>\n"
                                   "</structure>\n"
                                   "<structure name=\"A\">\n"
                                   "  <binary name=\"pad\" length=\"2\"/>\n"
                                   "  <structref name=\"u\" structure=\"U\"/>\n"
                                   "</structure>\n"
                                   "<structure name=\"B\">\n"
                                   "  <structref name=\"p\" structure=\"Pre\"/>\n"
                                   "  <number name=\"x\" type=\"integer\" length=\"1\"/>\n"
                                   "  <structref name=\"u\" structure=\"U\"/>\n"
                                   "</structure>\n"
                                   "<structure name=\"Pre\">\n"
                                   "  <offset name=\"o2\" length=\"1\" references=\"T\"/>\n"
                                   "</structure>\n"
                                   "<structure name=\"T\">\n"
                                   "  <number name=\"x\" type=\"integer\" length=\"1\"/>\n"
                                   "</structure>\n"
                                   "<structure name=\"U\">\n"
                                   "  <structref name=\"s1\" structure=\"S1\"/>\n"
                                   "  <structref name=\"s2\" structure=\"S2\"/>\n"
                                   "</structure>\n"
                                   "<structure name=\"S1\">\n"
                                   "  <offset name=\"o\" length=\"1\" references=\"T\"/>\n"
                                   "</structure>\n"
                                   "<structure name=\"S2\">\n"
                                   "  <structref name=\"v\" structure=\"V\"/>\n"
                                   "  <number name=\"k\" type=\"integer\" length=\"x\"/>\n"
                                   "  <number name=\"end\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                                   "    <fixedvalue name=\"e\" value=\"0xEE\"/>\n"
                                   "  </number>\n"
                                   "</structure>\n"
                                   "<structure name=\"V\">\n"
                                   "  <structref name=\"w\" structure=\"W\" repeatmin=\"8\" repeatmax=\"8\"/>\n"
                                   "</structure>\n"
                                   "<structure name=\"W\">\n"
                                   "  <number name=\"n\" type=\"integer\" length=\"1\"/>\n"
                                   "</structure>\n";
    // x, Pre's offset (or A's pad), B's x (or A's pad), U's offset, eight
    // W, k and the end mark after an x of 1, and T's x of 2 at 14
    const std::vector<uint8_t> bytes = {0, 14, 1, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 2};
    MapperFixture f;
    ASSERT_EQ(f.ReadGrammar(GrammarFile("file", structures)), RC_SUCCESS);
    Outcome recalled = MapWatched(f, bytes, 0);
    ASSERT_EQ(recalled.rc, RC_SUCCESS);
    EXPECT_FALSE(HasLine(recalled.lines, "2 S a ")) << ::testing::PrintToString(recalled.lines);
    EXPECT_TRUE(HasLine(recalled.lines, "2 S b 8+")) << ::testing::PrintToString(recalled.lines);
    f.remember = false;
    EXPECT_EQ(MapWatched(f, bytes, 0).lines, recalled.lines);
}

// A script that ran changes what a mapping reads (here the byte order of a
// number of dynamic byte order): what was remembered before it goes.
RC ReadSettingByteOrder(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available,
                        Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(element, &kind);
    if (kind != ELEMENT_SCRIPT)
        return StructureElementReadValue(mapper, element, position, available, value, length, outOfData, enabled);
    HSTRING name = nullptr;
    const char *text = nullptr;
    StructureElementQueryName(element, &name);
    StringQueryUTF8String(name, &text);
    *value = nullptr;
    *length = 0;
    *outOfData = false;
    return StructureMapperSetDynamicEndianness(mapper, std::string(text) == "little" ? ENDIAN_LITTLE : ENDIAN_BIG);
}

TEST(Recursion, OutcomesAreNotRecalledAcrossAScript)
{
    MapperFixture f;
    f.kinds.readValue = ReadSettingByteOrder;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE c = f.NewStructure("C");
    HSTRUCTURE x = f.NewStructure("X");
    HSTRUCTURE w = f.NewStructure("W");
    // C: X of eight W, then a number that must be 1 in the dynamic byte order
    f.Number(w, "k", 1);
    f.Reference(c, x, "x");
    StructureElement *ws = f.Reference(x, w, "w");
    ASSERT_EQ(StructureElementSetRepeatMin(ws, 8, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetRepeatMax(ws, 8, nullptr), RC_SUCCESS);
    StructureElement *one = f.Number(c, "one", 2);
    ASSERT_EQ(StructureElementNumberSetEndianess(one, ENDIAN_DYNAMIC), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMustMatch(one, true), RC_SUCCESS);
    Value *v = nullptr;
    ASSERT_EQ(ValueCreate(&v), RC_SUCCESS);
    ASSERT_EQ(ValueSetNumberUnsigned(v, 1), RC_SUCCESS);
    ASSERT_EQ(StructureElementAddFixedValue(one, v), RC_SUCCESS);
    ValueDestroy(v); // the element holds a reference of its own
    // file: big, C (fails), little, C at the same place (maps)
    auto script = [&](const char *name) {
        StructureElement *e = nullptr;
        ASSERT_EQ(StructureElementCreate(&e, ELEMENT_SCRIPT, f.Text(name), true), RC_SUCCESS);
        int32_t index = 0;
        ASSERT_EQ(StructureAppendElement(file, e, &index), RC_SUCCESS);
        StructureElementDestroy(e);
    };
    script("big");
    ASSERT_EQ(StructureElementSetRepeatMin(f.Reference(file, c, "c1"), 0, nullptr), RC_SUCCESS);
    script("little");
    ASSERT_EQ(StructureElementSetRepeatMin(f.Reference(file, c, "c2"), 0, nullptr), RC_SUCCESS);
    // eight W, then 1 as a little-endian number of two bytes
    const std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    Outcome recalled = MapWatched(f, bytes, 0);
    ASSERT_EQ(recalled.rc, RC_SUCCESS);
    EXPECT_FALSE(recalled.failed);
    EXPECT_TRUE(HasLine(recalled.lines, "2 S c2 0+80")) << ::testing::PrintToString(recalled.lines);
    f.remember = false;
    EXPECT_EQ(MapWatched(f, bytes, 0).lines, recalled.lines);
}

// What a recalled or probed mapping did to the messages waiting is done
// again, and only that: a structure that maps (the empty in2) lets go of
// what waited, and a failure recalled after it stores its warnings again;
// a mapping that let go of nothing (S1 mapped with nothing waiting, near
// the nesting limit) leaves the highlight where it is.  Mapped anew, probed
// or recalled alone, the run shows the same messages, highlight included.
TEST(Recursion, RecallAndProbeChangeNoMessage)
{
    struct Case {
        const char *structures;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> levels;
        const char *said; // a line the run shows
    };
    const std::vector<Case> cases = {
        {"<structure name=\"S0\">\n"
         "  <structref name=\"rec\" structure=\"S1\" repeatmin=\"0\"/>\n"
         "  <number name=\"x\" type=\"integer\" length=\"2\"/>\n"
         "  <structure name=\"in2\" repeatmin=\"0\"/>\n"
         "  <structref name=\"r3\" structure=\"S1\"/>\n"
         "</structure>\n<structure name=\"S1\">\n"
         "  <structref name=\"r1\" structure=\"S1\" repeatmin=\"0\"/>\n"
         "  <number name=\"z\" type=\"integer\" length=\"2\" repeatmin=\"0\"/>\n"
         "  <structref name=\"r3\" structure=\"S0\"/>\n"
         "</structure>\n",
         {0, 0, 0},
         {0, MAPPER_MAX_LEVEL - 16},
         "NUM/1/3: Failed to read number element 'x' - has length '16' but only '8' bits are available"},
        {"<structure name=\"S0\" length=\"y\">\n"
         "  <structref name=\"r0\" structure=\"S2\" repeatmax=\"unlimited\"/>\n"
         "  <structref name=\"r1\" structure=\"S0\"/>\n"
         "</structure>\n<structure name=\"S1\" repeatmin=\"0\" repeatmax=\"1\">\n"
         "  <structref name=\"r0\" structure=\"S2\"/>\n"
         "  <structref name=\"r1\" structure=\"S0\" repeatmin=\"0\"/>\n"
         "  <number name=\"y\" type=\"integer\" length=\"2\" repeatmin=\"0\"/>\n"
         "</structure>\n<structure name=\"S2\" extends=\"S1\" order=\"variable\" repeatmax=\"unlimited\" "
         "length=\"prev.z\">\n"
         "  <number name=\"z\" type=\"integer\" length=\"2\" repeatmin=\"0\"/>\n"
         "</structure>\n",
         {2, 3, 2, 3, 3},
         {MAPPER_MAX_LEVEL - 10},
         "MAP/1/4: Length field with value '0' contains size '5'"},
    };
    for (const Case &c : cases) {
        for (int32_t level : c.levels) {
            SCOPED_TRACE(std::string(c.structures) + "level " + std::to_string(level));
            MapperFixture f;
            ASSERT_EQ(f.ReadGrammar(GrammarFile("S0", c.structures)), RC_SUCCESS);
            f.baseLevel = level;
            Outcome probed = MapWatched(f, c.bytes, 0);
            f.probe = false;
            Outcome recalled = MapWatched(f, c.bytes, 0);
            EXPECT_EQ(probed.messages, recalled.messages);
            EXPECT_TRUE(HasLine(recalled.messages, c.said)) << testing::PrintToString(recalled.messages);
            // mapped anew where the nesting limit is near enough to finish
            if (level > 0) {
                f.remember = false;
                EXPECT_EQ(MapWatched(f, c.bytes, 0).messages, recalled.messages);
            }
        }
    }
}

// The bytes mapped anew (remembering nothing, within its own bound), with
// outcomes only recalled (the probe off), and as the mapper does unasked,
// with outcomes found first: last, so that its counts are left to be read.
struct EveryWay {
    Outcome anew, recalled, probed;
};
EveryWay MapEveryWay(MapperFixture &f, const std::vector<uint8_t> &bytes, uint64_t anewBound, uint64_t bound)
{
    EveryWay out;
    f.remember = false;
    out.anew = MapWatched(f, bytes, anewBound);
    f.remember = true;
    f.probe = false;
    out.recalled = MapWatched(f, bytes, bound);
    f.probe = true;
    out.probed = MapWatched(f, bytes, bound);
    return out;
}

// Zero bytes of each size at each level, mapped anew, with outcomes found
// first, and with outcomes only recalled: the same results and messages
// (where mapping anew finishes).
void ExpectTheSameEveryWay(const char *start, const char *structures, std::initializer_list<int32_t> levels,
                           size_t fewest, size_t most)
{
    for (int32_t level : levels) {
        for (size_t bytes = fewest; bytes <= most; bytes++) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, level " + std::to_string(level));
            MapperFixture f;
            ASSERT_EQ(f.ReadGrammar(GrammarFile(start, structures)), RC_SUCCESS);
            f.baseLevel = level;
            EveryWay way = MapEveryWay(f, std::vector<uint8_t>(bytes, 0), 2000000, 0);
            if (way.anew.canceled)
                continue;
            EXPECT_EQ(way.probed.lines, way.anew.lines);
            EXPECT_EQ(way.recalled.lines, way.anew.lines);
            EXPECT_EQ(way.probed.messages, way.anew.messages);
            EXPECT_EQ(way.recalled.messages, way.anew.messages);
        }
    }
}

// A structure repeated inside itself, at least three times, mapped at one
// place and level within two ends: first within two bytes (too few; its
// caller needs a 5 after them too), then within three.  What its iterations
// came to from a place holds for the one end only: mapped anew, with and
// without outcomes found first, the results and messages are the same.
TEST(Recursion, TheRestOfIterationsHoldsWithinItsEnds)
{
    const char *structures = "<structure name=\"V\">\n"
                             "  <structref name=\"a2\" structure=\"A2\" repeatmin=\"0\"/>\n"
                             "  <structref name=\"a3\" structure=\"A3\"/>\n</structure>\n"
                             "<structure name=\"A2\">\n  <structref name=\"w\" structure=\"W2\"/>\n"
                             "  <number name=\"f\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                             "    <fixedvalue name=\"five\" value=\"5\"/>\n  </number>\n</structure>\n"
                             "<structure name=\"A3\">\n  <structref name=\"w\" structure=\"W3\"/>\n</structure>\n"
                             "<structure name=\"W2\" length=\"2\">\n"
                             "  <structref name=\"s\" structure=\"Z\"/>\n</structure>\n"
                             "<structure name=\"W3\" length=\"3\">\n"
                             "  <structref name=\"s\" structure=\"Z\"/>\n</structure>\n"
                             "<structure name=\"Z\" repeatmin=\"3\" repeatmax=\"unlimited\">\n"
                             "  <structref name=\"r\" structure=\"Z\" repeatmin=\"0\"/>\n"
                             "  <number name=\"v\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
                             "    <fixedvalue name=\"z\" value=\"0\"/>\n  </number>\n</structure>\n";
    // Z one level above the limit's, where it walks the bytes
    ExpectTheSameEveryWay("V", structures, {MAPPER_MAX_LEVEL - 4, MAPPER_MAX_LEVEL - 7, MAPPER_MAX_LEVEL - 10}, 3, 6);
}

// An iteration that fills all the room its structure was asked to map in
// ends its elements there; only the first can, so what the iterations from
// a place come to differs for the structure's first and its later ones.
// Near the nesting limit, where S1 at the last byte takes it whole, a later
// iteration there fails on its required S0 after it.
TEST(Recursion, OnlyAFirstIterationCanFillTheStructure)
{
    const char *structures = "<structure name=\"S0\" repeatmin=\"0\">\n"
                             "  <structref name=\"r0\" structure=\"S1\" repeatmin=\"0\"/>\n"
                             "  <structref name=\"r1\" structure=\"S1\" repeatmin=\"0\"/>\n</structure>\n"
                             "<structure name=\"S1\" repeatmax=\"unlimited\">\n"
                             "  <binary name=\"b0\" length=\"1\" repeatmin=\"0\"/>\n"
                             "  <structref name=\"r1\" structure=\"S0\" repeatmin=\"0\"/>\n"
                             "  <structref name=\"r2\" structure=\"S0\"/>\n</structure>\n";
    ExpectTheSameEveryWay("S0", structures,
                          {0, MAPPER_MAX_LEVEL - 8, MAPPER_MAX_LEVEL - 6, MAPPER_MAX_LEVEL - 3, MAPPER_MAX_LEVEL - 2},
                          1, 10);
}

// A structure of up to three iterations, each holding itself three times,
// the second as often as a name says that no result has: every iteration
// fails there.  What its iterations from a place come to is kept with that
// read (it found nothing), and recalled where it finds nothing again, so an
// iteration found failing is not mapped for results at every try around
// it: 64 zero bytes took 2 million mappings (the square of the bytes times
// the levels), now 71,000.
const char kIteratingOnAName[] = "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"3\">\n"
                                 "  <structref name=\"r0\" structure=\"S0\"/>\n"
                                 "  <structref name=\"r1\" structure=\"S0\" repeatmax=\"y\"/>\n"
                                 "  <structref name=\"r2\" structure=\"S0\"/>\n"
                                 "  <number name=\"x\" type=\"integer\" length=\"7\" lengthunit=\"bit\"/>\n"
                                 "</structure>\n";

TEST(Recursion, IterationsThatReadANameAreRecalledWhereTheyFindTheSame)
{
    for (size_t bytes : {16, 64, 256}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        ExpectMappedWithin("S0", kIteratingOnAName, bytes, 1500 * bytes);
    }
    ExpectTheSameEveryWay("S0", kIteratingOnAName, {MAPPER_MAX_LEVEL - 9, MAPPER_MAX_LEVEL - 5}, 1, 24);
}

// Three structures that hold each other first, one repeated as often as its
// last z says (z + 1).  A probe recalls successes that made a z without
// making their results, and the count read after one of them would find an
// older z: the probe told nothing and each place was mapped for results at
// every try (64 zero bytes, 3.8 million mappings).  A recalled success puts
// the newest result of each name looked up in place, so the count finds it
// and the probe holds: 110,000.
const char kCountingThroughThree[] = "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"unlimited\">\n"
                                     "  <structref name=\"r0\" structure=\"S2\" repeatmax=\"unlimited\"/>\n"
                                     "</structure>\n"
                                     "<structure name=\"S1\" repeatmin=\"0\" repeatmax=\"2\">\n"
                                     "  <structref name=\"r0\" structure=\"S2\" repeatmin=\"0\"/>\n"
                                     "  <structref name=\"r1\" structure=\"S2\"/>\n"
                                     "  <structref name=\"r2\" structure=\"S1\"/>\n"
                                     "</structure>\n"
                                     "<structure name=\"S2\" repeatmin=\"1\" repeatmax=\"z + 1\">\n"
                                     "  <structref name=\"r0\" structure=\"S0\" repeatmax=\"3\"/>\n"
                                     "  <number name=\"z\" type=\"integer\" length=\"3\" lengthunit=\"bit\"/>\n"
                                     "  <structref name=\"r2\" structure=\"S1\" repeatmin=\"0\" repeatmax=\"3\"/>\n"
                                     "</structure>\n";

TEST(Recursion, RecalledSuccessesPutTheNewestOfTheNamesReadInPlace)
{
    for (size_t bytes : {16, 64, 128}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        MapperFixture f;
        ExpectMappedWithin(f, "S0", kCountingThroughThree, std::vector<uint8_t>(bytes, 0), 2000 * bytes);
        EXPECT_EQ(StateOf(f.mapper)->probesSpoiled, 0u);
        EXPECT_GT(StateOf(f.mapper)->newestPutInPlace, 0u);
    }
    ExpectTheSameEveryWay("S0", kCountingThroughThree, {MAPPER_MAX_LEVEL - 12, MAPPER_MAX_LEVEL - 8}, 1, 16);
}

// The count of S2 and the length of S1's binary are names looked up late,
// after probes kept successes that made them: such a success, recalled,
// could not tell the newest of them and ended the probe (16 zero bytes,
// 311,000 mappings).  What probes found is forgotten when a name is looked
// up for the first time in the run: 5,000.
TEST(Recursion, ANameLookedUpForTheFirstTimeIsToldOfByTheSuccessesFoundAfter)
{
    const char *structures = "<structure name=\"S0\" repeatmin=\"0\">\n"
                             "  <structref name=\"r0\" structure=\"S0\"/>\n"
                             "  <structref name=\"r1\" structure=\"S2\"/>\n"
                             "  <structref name=\"r2\" structure=\"S0\" repeatmin=\"0\"/>\n"
                             "  <number name=\"y\" type=\"integer\" length=\"6\" lengthunit=\"bit\"/>\n"
                             "</structure>\n"
                             "<structure name=\"S1\" repeatmin=\"0\" repeatmax=\"unlimited\">\n"
                             "  <structref name=\"r0\" structure=\"S2\" repeatmin=\"0\"/>\n"
                             "  <binary name=\"b1\" length=\"z * 2\" repeatmin=\"0\"/>\n"
                             "  <structref name=\"r2\" structure=\"S0\" repeatmax=\"unlimited\"/>\n"
                             "  <structref name=\"r3\" structure=\"S1\"/>\n"
                             "</structure>\n"
                             "<structure name=\"S2\" repeatmin=\"0\" repeatmax=\"y + 1\" length=\"prev.x\">\n"
                             "  <structref name=\"r0\" structure=\"S1\" repeatmin=\"0\"/>\n"
                             "  <structref name=\"r1\" structure=\"S1\"/>\n"
                             "  <number name=\"x\" type=\"integer\" length=\"1\" repeatmin=\"0\"/>\n"
                             "</structure>\n";
    for (size_t bytes : {16, 64, 128}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        MapperFixture f;
        ExpectMappedWithin(f, "S0", structures, std::vector<uint8_t>(bytes, 0), 20000);
        EXPECT_EQ(StateOf(f.mapper)->probesSpoiled, 0u);
    }
    ExpectTheSameEveryWay("S0", structures, {MAPPER_MAX_LEVEL - 12, MAPPER_MAX_LEVEL - 6}, 1, 12);
}

// A structure that holds itself first and follows an offset back to itself:
// what a request comes to depends on which offset targets are free, mapped
// or being mapped, and on ones one request comes with many such states in
// turn.  Each state's outcome is kept for it, and found by following the
// targets' states; kept four to a request, they pushed each other out
// (2 million mappings at 65 bytes, over 20 million at 128).  Nearer the
// nesting limit, where mapping anew or with recall alone ends, every way
// maps the same.
TEST(Recursion, ARequestKeepsAnOutcomeForEachStateOfTheOffsetTargetsItMeets)
{
    const char *structures = "<structure name=\"S0\" repeatmin=\"0\">\n"
                             "  <structref name=\"r0\" structure=\"S0\"/>\n"
                             "  <offset name=\"o1\" length=\"1\" references=\"S0\" follownullreference=\"yes\"/>\n"
                             "  <number name=\"x\" type=\"integer\" length=\"3\" lengthunit=\"bit\"/>\n"
                             "  <structref name=\"r3\" structure=\"S0\" repeatmin=\"0\" repeatmax=\"3\"/>\n"
                             "</structure>\n";
    for (size_t bytes : {65, 128}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        MapperFixture f;
        ExpectMappedWithin(f, "S0", structures, std::vector<uint8_t>(bytes, 1), 4000 * bytes);
        EXPECT_GT(StateOf(f.mapper)->mostProbedOfARequest, 4u);
    }
    for (int32_t level : {215, 230}) {
        for (size_t bytes : {65, 128}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, level " + std::to_string(level));
            MapperFixture f;
            ASSERT_EQ(f.ReadGrammar(GrammarFile("S0", structures)), RC_SUCCESS);
            f.baseLevel = level;
            EveryWay way = MapEveryWay(f, std::vector<uint8_t>(bytes, 1), 1000000, 0);
            EXPECT_FALSE(way.recalled.canceled);
            EXPECT_EQ(way.probed.lines, way.recalled.lines);
            EXPECT_EQ(way.probed.messages, way.recalled.messages);
            EXPECT_GT(StateOf(f.mapper)->mostProbedOfARequest, 4u);
            if (level < 230)
                continue;
            ASSERT_FALSE(way.anew.canceled);
            EXPECT_EQ(way.probed.lines, way.anew.lines);
            EXPECT_EQ(way.probed.messages, way.anew.messages);
        }
    }
}

// Iterations whose nested structures read a name from before them (the
// repeat count of S2, the length of its x): a probe finds those reads in
// results it did not make, so what such iterations came to is recalled only
// where they find the same.  Found by a search of random grammars: on ones
// at this level the probe made other results than mapping without it.
TEST(Recursion, IterationsThatReadBeforeThemAreRecalledOnlyWhereTheyFindTheSame)
{
    const char *structures =
        "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"2\">\n"
        "  <structref name=\"r0\" structure=\"S0\" repeatmin=\"0\"/>\n"
        "  <structref name=\"r1\" structure=\"S2\"/>\n"
        "  <number name=\"y\" type=\"integer\" length=\"5\" lengthunit=\"bit\"/>\n</structure>\n"
        "<structure name=\"S1\">\n"
        "  <structref name=\"r0\" structure=\"S0\"/>\n"
        "  <structref name=\"r1\" structure=\"S2\"/>\n"
        "  <number name=\"y\" type=\"integer\" length=\"1\" repeatmin=\"0\"/>\n</structure>\n"
        "<structure name=\"S2\" repeatmin=\"0\" repeatmax=\"y + 1\">\n"
        "  <number name=\"x\" type=\"integer\" length=\"x + 1\" repeatmin=\"0\" mustmatch=\"yes\">\n"
        "    <fixedvalue name=\"v\" value=\"2\"/>\n  </number>\n"
        "  <binary name=\"b1\" length=\"2\" repeatmax=\"3\"/>\n"
        "  <number name=\"z\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
        "    <fixedvalue name=\"v\" value=\"2\"/>\n  </number>\n"
        "  <structref name=\"r3\" structure=\"S1\"/>\n</structure>\n";
    MapperFixture f;
    ASSERT_EQ(f.ReadGrammar(GrammarFile("S0", structures)), RC_SUCCESS);
    f.baseLevel = MAPPER_MAX_LEVEL - 13;
    const std::vector<uint8_t> ones(137, 1);
    Outcome probed = MapWatched(f, ones, 0);
    f.probe = false;
    Outcome recalled = MapWatched(f, ones, 0);
    EXPECT_EQ(probed.rc, recalled.rc);
    EXPECT_EQ(probed.failed, recalled.failed);
    EXPECT_EQ(probed.lines, recalled.lines);
}

// Mapped anew, a structure that needs an iteration and holds itself twice
// fails at every level below, twice as often at each: a run of nothing but
// failures, which reported no progress, so that a cancel was not heard
// until the run ended (from level 0, never).
TEST(Recursion, ARunOfFailuresHearsTheCancel)
{
    MapperFixture f;
    ASSERT_EQ(f.ReadGrammar(GrammarFile("S0", "<structure name=\"S0\" repeatmax=\"unlimited\">\n"
                                              "  <structref name=\"r0\" structure=\"S0\" repeatmin=\"0\"/>\n"
                                              "  <structref name=\"r1\" structure=\"S0\"/>\n"
                                              "</structure>\n")),
              RC_SUCCESS);
    f.remember = false;
    f.baseLevel = MAPPER_MAX_LEVEL - 20;
    Outcome run = MapWatched(f, std::vector<uint8_t>(8, 0), 10000);
    EXPECT_TRUE(run.canceled);
    EXPECT_LE(run.mappings, 10100u);
}

// A structure marked debug says when its mapping is recalled.
TEST(Recursion, DebuggedStructuresSayWhenAMappingIsRecalled)
{
    MapperFixture f;
    ASSERT_EQ(f.ReadGrammar(GrammarFile("A", kShapes[0].structures)), RC_SUCCESS);
    HSTRUCTURE a = nullptr;
    ASSERT_EQ(GrammarQueryStartNode(f.grammar, &a), RC_SUCCESS);
    ASSERT_EQ(StructureSetDebug(a, true), RC_SUCCESS);
    f.debugLog = true;
    Outcome run = MapWatched(f, std::vector<uint8_t>(16, 0), 0);
    ASSERT_EQ(run.rc, RC_SUCCESS);
    EXPECT_GT(f.CountMessages("Structure 'A' failed at pos '"), 0);
    EXPECT_TRUE(f.HasMessage("Structure 'A' failed at pos '7' before - not mapped again"));
}

// ---- random recursive grammars ------------------------------------------------------------

// A grammar of a few structures that refer to each other (by reference,
// inheritance and offset), with optional and repeated elements, values that
// must match, variable order, and lengths and counts read from the file.
// Numbers take their names from a few, so that a name may find a result of
// the structure being mapped or one mapped before it.
class RandomGrammar {
public:
    // reading: also lengths of elements and offsets' additions by name, and
    // offsets that follow a null; bytesOnly: numbers and structures alone,
    // of lengths and counts that read nothing; iterating: every structure
    // repeats itself, up to a most or without one
    RandomGrammar(std::mt19937 &random, bool reading = false, bool bytesOnly = false, bool iterating = false)
        : random_(random), reading_(reading), bytesOnly_(bytesOnly), iterating_(iterating)
    {
    }

    std::string Make()
    {
        int structures = Pick(1, 3);
        std::ostringstream out;
        for (int s = 0; s < structures; s++) {
            out << "<structure name=\"S" << s << "\"";
            if (s > 0 && Chance(20))
                out << " extends=\"S" << Pick(0, s - 1) << "\"";
            if (Chance(20))
                out << " order=\"variable\"";
            if (Chance(iterating_ ? 70 : 30))
                out << " repeatmin=\"0\"";
            out << Repeat(" repeatmax", iterating_ ? 100 : 40);
            if (!bytesOnly_ && Chance(20))
                out << " length=\"" << (Chance(50) ? "prev." : "") << Name() << "\"";
            out << ">\n";
            int count = Pick(1, 4);
            for (int e = 0; e < count; e++) {
                // a structure first: asked for where another's iteration begins
                if (iterating_ && e == 0 && Chance(60))
                    out << "  <structref name=\"r0\" structure=\"S" << Pick(0, structures - 1) << "\""
                        << (Chance(30) ? " repeatmin=\"0\"" : "") << "/>\n";
                else
                    out << Element(structures, e);
            }
            out << "</structure>\n";
        }
        return out.str();
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(int percent) { return Pick(1, 100) <= percent; }
    std::string Name() { return std::string(1, static_cast<char>('x' + Pick(0, 2))); }
    // an element's length: a number, or (reading) the newest value of a name
    std::string Length()
    {
        if (reading_ && Chance(30))
            return Name();
        return std::to_string(Pick(1, 2));
    }

    std::string Repeat(const char *attribute, int percent)
    {
        if (!Chance(percent))
            return "";
        int kind = Pick(0, bytesOnly_ ? 2 : 3);
        return std::string(attribute) + "=\"" +
               (kind == 0   ? "2"
                : kind == 1 ? "unlimited"
                : kind == 2 ? "3"
                            : Name()) +
               "\"";
    }

    std::string Element(int structures, int index)
    {
        std::ostringstream out;
        std::string repeat = (Chance(35) ? std::string(" repeatmin=\"0\"") : std::string()) + Repeat(" repeatmax", 25);
        int kind = Pick(0, 5);
        if (bytesOnly_ && kind == 2)
            kind = 0;
        else if (bytesOnly_ && kind == 5)
            kind = 4;
        switch (kind) {
        case 0:
        case 1:
            out << "  <number name=\"" << Name() << "\" type=\"integer\" length=\"" << Length() << "\"" << repeat;
            if (Chance(30))
                out << " mustmatch=\"yes\">\n    <fixedvalue name=\"v\" value=\"" << Pick(0, 2)
                    << "\"/>\n  </number>\n";
            else
                out << "/>\n";
            break;
        case 2:
            out << "  <binary name=\"b" << index << "\" length=\"" << Length() << "\"" << repeat << "/>\n";
            break;
        case 5:
            if (Chance(50)) {
                out << "  <offset name=\"o" << index << "\" length=\"1\" references=\"S" << Pick(0, structures - 1)
                    << "\"" << repeat;
                if (reading_ && Chance(50))
                    out << " follownullreference=\"yes\"";
                if (reading_ && Chance(30))
                    out << " additional=\"" << Name() << "\"";
                out << "/>\n";
                break;
            }
            // fall through
        default:
            out << "  <structref name=\"r" << index << "\" structure=\"S" << Pick(0, structures - 1) << "\"" << repeat
                << "/>\n";
            break;
        }
        return out.str();
    }

    std::mt19937 &random_;
    bool reading_;
    bool bytesOnly_;
    bool iterating_;
};

// Random recursive grammars over random bytes map to the same results, with
// the same verdict, whether the outcomes of mappings asked for again are
// recalled or every one is mapped anew.  Most start a few levels below the
// nesting limit, so that the limit decides often and mapping anew finishes.
void CompareRandomGrammars(uint32_t seed, bool reading, bool bytesOnly = false, bool iterating = false)
{
    std::mt19937 random(seed);
    int compared = 0, skipped = 0, unread = 0, warned = 0;
    uint64_t anewMappings = 0, recalledMappings = 0, restsRecalled = 0, failuresNotMapped = 0, readsPastLeftOut = 0,
             newestPutInPlace = 0;
    for (int round = 0; round < 400; round++) {
        RandomGrammar maker(random, reading, bytesOnly, iterating);
        std::string structures = maker.Make();
        std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(3, 24)(random));
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 3)(random));
        int32_t level = std::uniform_int_distribution<int>(0, 9)(random) == 0
                            ? 0
                            : MAPPER_MAX_LEVEL - std::uniform_int_distribution<int32_t>(2, 12)(random);
        SCOPED_TRACE(structures + "level " + std::to_string(level) + ", " + std::to_string(bytes.size()) + " bytes");
        MapperFixture f;
        if (f.ReadGrammar(GrammarFile("S0", structures)) != RC_SUCCESS) {
            unread++;
            continue;
        }
        f.baseLevel = level;
        f.remember = false;
        Outcome anew = MapWatched(f, bytes, 300000);
        if (anew.canceled) {
            skipped++;
            continue;
        }
        f.remember = true;
        Outcome recalled = MapWatched(f, bytes, 0);
        restsRecalled += StateOf(f.mapper)->restsRecalled;
        failuresNotMapped += StateOf(f.mapper)->failuresNotMapped;
        readsPastLeftOut += StateOf(f.mapper)->readsPastLeftOut;
        newestPutInPlace += StateOf(f.mapper)->newestPutInPlace;
        ASSERT_EQ(recalled.rc, anew.rc);
        ASSERT_EQ(recalled.failed, anew.failed);
        ASSERT_EQ(recalled.lines, anew.lines);
        // the same messages, also with the probe off
        EXPECT_EQ(recalled.messages, anew.messages);
        f.probe = false;
        EXPECT_EQ(MapWatched(f, bytes, 0).messages, anew.messages);
        f.probe = true;
        warned += anew.failed && anew.messages.size() > 3;
        // a structure found first for its outcome is mapped again for its
        // results when the probe recalled a success: at most twice (three
        // times where a probe begins inside such a mapping for results)
        EXPECT_LE(recalled.mappings, (iterating ? 3 : 2) * anew.mappings);
        anewMappings += anew.mappings;
        recalledMappings += recalled.mappings;
        compared++;
    }
    // the grammars are read, the comparisons run, and recalling did work
    EXPECT_LT(unread, 40);
    EXPECT_LT(skipped, 40);
    EXPECT_GT(compared, 320);
    EXPECT_GT(warned, 40);
    EXPECT_LT(recalledMappings * 4, anewMappings);
    // iterations found failing were not mapped for results, and (where
    // structures repeat themselves) rests of iterations were recalled
    EXPECT_GT(failuresNotMapped, 50u);
    if (iterating) {
        EXPECT_GT(restsRecalled, 2u);
    }
    // where they read by name, probes read where they had left results out
    // where they read by name, probes read where they had left results out;
    // where structures repeat, what those stood for was put in place too
    if (reading) {
        EXPECT_GT(readsPastLeftOut, 2u);
    }
    if (reading && iterating) {
        EXPECT_GT(newestPutInPlace, 2u);
    }
}

TEST(Recursion, RecallingChangesNoResultOfRandomGrammars) { CompareRandomGrammars(20240611, false); }

// The same with grammars of numbers and structures alone, whose structures
// that hold themselves are found first for their outcome.
TEST(Recursion, RecallingChangesNoResultOfRandomGrammarsThatReadOnlyTheBytes)
{
    CompareRandomGrammars(20261217, false, true);
}

// The same with grammars whose elements' lengths and offsets' additions are
// values read by name, and offsets that follow a null to the start.
TEST(Recursion, RecallingChangesNoResultOfRandomGrammarsThatReadBeyondThemselves)
{
    CompareRandomGrammars(20261216, true);
}

// The same with grammars whose structures all repeat themselves, so that
// the rest of a structure's iterations from a place is asked for again.
TEST(Recursion, RecallingChangesNoResultOfRandomGrammarsWhoseStructuresRepeat)
{
    CompareRandomGrammars(20261218, true, false, true);
}

// Grammars where a probe recalled structures that hold, so that their
// results were not made, and then read by name where one of them would
// have been found.  The probe puts the newest results of the names looked
// up in place of what it left out, or, where it cannot tell them, it tells
// nothing: the mapping is made for its results.  Each mapped differently with the probe on before, one only with
// the rests of iterations recalled; the last took over 50 million mappings
// when every place probed again.
struct ReadWhereLeftOut {
    const char *name;
    int32_t level;
    size_t bytes;
    int fill;      // 0 zeros, 1 ones, 2 from 0 to 3
    uint32_t seed; // of those from 0 to 3
    const char *structures;
};
const ReadWhereLeftOut kReadWhereLeftOut[] = {
    {"a count read before the success that put its own in place", 0, 144, 2, 605013094,
     "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"2\">\n"
     "  <number name=\"x\" type=\"integer\" length=\"4\" lengthunit=\"bit\"/>\n"
     "  <structref name=\"r1\" structure=\"S2\" repeatmin=\"0\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"2\"/>\n"
     "</structure>\n"
     "<structure name=\"S2\" repeatmin=\"0\" repeatmax=\"z + 1\">\n"
     "  <structref name=\"r0\" structure=\"S0\"/>\n"
     "</structure>\n"},
    {"a count looked up inside the structure", 0, 8, 1, 0,
     "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"3\">\n"
     "  <structref name=\"r\" structure=\"S0\" repeatmin=\"0\" repeatmax=\"2\"/>\n"
     "  <number name=\"n\" type=\"integer\" length=\"1\" lengthunit=\"bit\" repeatmax=\"this.z\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"2\" lengthunit=\"bit\"/>\n"
     "</structure>\n"},
    {"a count from the rest of iterations", 243, 39, 2, 30019841,
     "<structure name=\"S0\" repeatmin=\"1\" repeatmax=\"unlimited\">\n"
     "  <number name=\"x\" type=\"integer\" length=\"2\" lengthunit=\"bit\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r1\" structure=\"S1\" repeatmin=\"0\"/>\n"
     "  <number name=\"y\" type=\"integer\" length=\"2\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmax=\"3\">\n"
     "  <structref name=\"r0\" structure=\"S0\"/>\n"
     "  <structref name=\"r1\" structure=\"S1\" repeatmax=\"y\"/>\n"
     "  <structref name=\"r2\" structure=\"S1\" repeatmin=\"0\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"1\" mustmatch=\"yes\">\n"
     "    <fixedvalue name=\"v\" value=\"1\"/>\n  </number>\n"
     "</structure>\n"},
    {"a length beside an offset", 0, 131, 1, 42709,
     "<structure name=\"S0\" repeatmax=\"y + 1\">\n"
     "  <structref name=\"r0\" structure=\"S1\" repeatmin=\"0\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"7\" lengthunit=\"bit\" repeatmin=\"0\"/>\n"
     "  <offset name=\"o2\" length=\"1\" references=\"S1\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmin=\"0\" repeatmax=\"2\">\n"
     "  <structref name=\"r0\" structure=\"S0\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"z * 2\" mustmatch=\"yes\">\n"
     "    <fixedvalue name=\"v\" value=\"0\"/>\n  </number>\n"
     "  <binary name=\"b2\" length=\"1\" repeatmin=\"0\" repeatmax=\"x\"/>\n"
     "</structure>\n"},
    {"a length through three structures", 0, 60, 2, 10015758,
     "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"3\">\n"
     "  <structref name=\"r0\" structure=\"S2\" repeatmin=\"0\"/>\n"
     "  <number name=\"y\" type=\"integer\" length=\"2\"/>\n"
     "  <structref name=\"r2\" structure=\"S1\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmin=\"0\">\n"
     "  <structref name=\"r0\" structure=\"S2\"/>\n"
     "</structure>\n"
     "<structure name=\"S2\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <binary name=\"b1\" length=\"1\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"y\"/>\n"
     "  <structref name=\"r3\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "</structure>\n"},
    // the read that finds nothing says so in the probe alone
    {"a length named before it is read", 0, 34, 2, 51006332,
     "<structure name=\"S0\" repeatmin=\"1\" repeatmax=\"2\">\n"
     "  <structref name=\"r0\" structure=\"S2\"/>\n"
     "  <binary name=\"b1\" length=\"z * 2\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <binary name=\"b1\" length=\"1\"/>\n"
     "</structure>\n"
     "<structure name=\"S2\">\n"
     "  <structref name=\"r0\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"1\" lengthunit=\"bit\" mustmatch=\"yes\">\n"
     "    <fixedvalue name=\"v\" value=\"0\"/>\n  </number>\n"
     "  <binary name=\"b2\" length=\"1\" repeatmin=\"0\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"z\" repeatmin=\"0\" mustmatch=\"yes\">\n"
     "    <fixedvalue name=\"v\" value=\"0\"/>\n  </number>\n"
     "</structure>\n"},
    // what is mapped after that read keeps what it says
    {"a length the structure reads before it holds", 243, 75, 2, 60005149,
     "<structure name=\"S0\" length=\"z\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <structref name=\"r1\" structure=\"S1\" repeatmin=\"0\" repeatmax=\"y + 1\"/>\n"
     "  <structref name=\"r2\" structure=\"S0\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmin=\"0\" repeatmax=\"x\" length=\"1\">\n"
     "  <structref name=\"r0\" structure=\"S1\" repeatmax=\"3\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"z\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r2\" structure=\"S1\" repeatmax=\"2\"/>\n"
     "</structure>\n"},
    // the probe reached the level's limit before the mapping reaches the end
    // of the bytes: what it wrote since the last success comes again in turn
    {"counts read beside a deep recursion", 0, 92, 0, 52035369,
     "<structure name=\"S0\" repeatmax=\"2\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <structref name=\"r1\" structure=\"S2\"/>\n"
     "  <structref name=\"r2\" structure=\"S1\" repeatmax=\"3\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmin=\"0\">\n"
     "  <number name=\"x\" type=\"integer\" length=\"5\" lengthunit=\"bit\" repeatmax=\"unlimited\"/>\n"
     "  <structref name=\"r1\" structure=\"S1\"/>\n"
     "  <structref name=\"r2\" structure=\"S1\" repeatmin=\"0\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"1\" repeatmin=\"0\"/>\n"
     "</structure>\n"
     "<structure name=\"S2\" repeatmin=\"1\">\n"
     "  <number name=\"y\" type=\"integer\" length=\"2\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r1\" structure=\"S0\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n"
     "  <offset name=\"o2\" length=\"1\" references=\"S2\" repeatmax=\"z\" follownullreference=\"yes\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"1\" repeatmax=\"z + 1\"/>\n"
     "</structure>\n"},
    // an offset says once a run that it meets a structure mapped already
    {"an offset back to the start", 0, 17, 1, 83080006,
     "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"x + 1\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"1\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmax=\"3\">\n"
     "  <structref name=\"r0\" structure=\"S0\"/>\n"
     "  <offset name=\"o1\" length=\"1\" references=\"S0\" repeatmax=\"z + 1\" follownullreference=\"yes\"/>\n"
     "</structure>\n"},
    // what maps after the probe's spoiling read delivers nothing
    {"a count from three structures", 244, 47, 0, 84079130,
     "<structure name=\"S0\">\n"
     "  <structref name=\"r0\" structure=\"S1\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r1\" structure=\"S1\" repeatmax=\"x + 1\"/>\n"
     "  <structref name=\"r2\" structure=\"S1\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmin=\"0\" repeatmax=\"y + 1\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <structref name=\"r1\" structure=\"S2\"/>\n"
     "  <structref name=\"r2\" structure=\"S1\" repeatmin=\"0\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"1\"/>\n"
     "</structure>\n"
     "<structure name=\"S2\" repeatmin=\"0\">\n"
     "  <structref name=\"r0\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r1\" structure=\"S0\"/>\n"
     "  <structref name=\"r2\" structure=\"S2\" repeatmax=\"2\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"y\"/>\n"
     "</structure>\n"},
    {"a length of the structure before", 0, 72, 2, 20010124,
     "<structure name=\"S0\" repeatmax=\"2\">\n"
     "  <structref name=\"r0\" structure=\"S1\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r1\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "  <binary name=\"b2\" length=\"z * 2\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmax=\"3\">\n"
     "  <structref name=\"r0\" structure=\"S0\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"6\" lengthunit=\"bit\"/>\n"
     "</structure>\n"},
    // a structure that ends in a recall, then one after it that fails: what
    // the recall left out is still left out
    {"a length after a recall and a failure", 243, 113, 1, 84095991,
     "<structure name=\"S0\" repeatmax=\"unlimited\">\n"
     "  <structref name=\"r0\" structure=\"S1\" repeatmax=\"2\"/>\n"
     "  <binary name=\"b1\" length=\"2\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"2\" repeatmin=\"0\" repeatmax=\"3\"/>\n"
     "  <structref name=\"r3\" structure=\"S0\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" extends=\"S0\" repeatmin=\"0\" repeatmax=\"unlimited\" length=\"z + 3\">\n"
     "  <structref name=\"r0\" structure=\"S0\"/>\n"
     "  <binary name=\"b1\" length=\"z * 2\"/>\n"
     "  <binary name=\"b2\" length=\"z\" repeatmax=\"x\"/>\n"
     "</structure>\n"},
    {"counts after a recall and a failure", 0, 242, 2, 72037456,
     "<structure name=\"S0\" repeatmax=\"3\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <structref name=\"r1\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"2\" repeatmax=\"2\" mustmatch=\"yes\">\n"
     "    <fixedvalue name=\"v\" value=\"0\"/>\n  </number>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmin=\"1\" repeatmax=\"2\">\n"
     "  <structref name=\"r0\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "  <binary name=\"b1\" length=\"y * 2\" repeatmax=\"y\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"5\" lengthunit=\"bit\" repeatmin=\"0\" repeatmax=\"x + 1\"/>\n"
     "  <structref name=\"r3\" structure=\"S1\" repeatmin=\"0\"/>\n"
     "</structure>\n"},
    // a probe that spoils after it said an offset's first repeated target:
    // what it kept meanwhile said nothing of it, nor would it again
    {"an offset said once in a probe that tells nothing", 245, 16, 2, 90028127,
     "<structure name=\"S0\" repeatmin=\"0\" repeatmax=\"3\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <structref name=\"r1\" structure=\"S0\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\">\n"
     "  <offset name=\"o0\" length=\"1\" references=\"S0\" follownullreference=\"yes\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"x\" mustmatch=\"yes\">\n"
     "    <fixedvalue name=\"v\" value=\"1\"/>\n  </number>\n"
     "  <structref name=\"r2\" structure=\"S2\"/>\n"
     "</structure>\n"
     "<structure name=\"S2\" repeatmin=\"0\">\n"
     "  <structref name=\"r0\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "</structure>\n"},
    {"an offset said once, then recalled from the probe that tells nothing", 0, 39, 1, 91013402,
     "<structure name=\"S0\" repeatmax=\"x + 1\">\n"
     "  <number name=\"z\" type=\"integer\" length=\"9\" lengthunit=\"bit\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r1\" structure=\"S2\"/>\n"
     "  <offset name=\"o2\" length=\"1\" references=\"S2\" follownullreference=\"yes\" additional=\"y\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"z\" repeatmin=\"0\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" order=\"variable\">\n"
     "  <structref name=\"r0\" structure=\"S2\"/>\n"
     "</structure>\n"
     "<structure name=\"S2\" order=\"variable\" repeatmin=\"0\">\n"
     "  <structref name=\"r0\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "  <number name=\"z\" type=\"integer\" length=\"2\" repeatmax=\"unlimited\"/>\n"
     "  <structref name=\"r2\" structure=\"S2\"/>\n"
     "  <structref name=\"r3\" structure=\"S1\"/>\n"
     "</structure>\n"},
    // a success after the spoiling read lets no message go
    {"a count read where a probe left results out, before a success", 252, 112, 0, 91071467,
     "<structure name=\"S0\" repeatmax=\"3\">\n"
     "  <structref name=\"r0\" structure=\"S1\"/>\n"
     "  <structref name=\"r1\" structure=\"S0\" repeatmax=\"y + 1\"/>\n"
     "</structure>\n"
     "<structure name=\"S1\" repeatmin=\"0\">\n"
     "  <structref name=\"r0\" structure=\"S2\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r1\" structure=\"S0\" repeatmin=\"0\"/>\n"
     "  <number name=\"x\" type=\"integer\" length=\"z\"/>\n"
     "</structure>\n"
     "<structure name=\"S2\" repeatmin=\"0\">\n"
     "  <structref name=\"r0\" structure=\"S2\"/>\n"
     "  <number name=\"y\" type=\"integer\" length=\"2\" repeatmin=\"0\"/>\n"
     "  <structref name=\"r2\" structure=\"S1\"/>\n"
     "</structure>\n"},
};

TEST(Recursion, AProbeThatReadsWhereItLeftResultsOutChangesNothing)
{
    for (const ReadWhereLeftOut &shape : kReadWhereLeftOut) {
        SCOPED_TRACE(shape.name);
        std::mt19937 random(shape.seed * 7919u + 1);
        std::vector<uint8_t> bytes(shape.bytes, shape.fill == 1 ? 1 : 0);
        if (shape.fill == 2)
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 3)(random));
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammar(GrammarFile("S0", shape.structures)), RC_SUCCESS);
        f.baseLevel = shape.level;
        EveryWay way = MapEveryWay(f, bytes, 500000, 2000000);
        // results were left out where it read: put in place, or read past
        EXPECT_GT(StateOf(f.mapper)->readsPastLeftOut + StateOf(f.mapper)->newestPutInPlace, 0u);
        const Outcome &probed = way.probed, &plain = way.recalled;
        // the last takes too long anew: the probe off stands for it there
        const Outcome &truth = way.anew.canceled ? plain : way.anew;
        ASSERT_FALSE(truth.canceled);
        EXPECT_EQ(probed.failed, truth.failed);
        EXPECT_EQ(probed.lines, truth.lines);
        EXPECT_EQ(probed.messages, truth.messages);
        EXPECT_EQ(plain.lines, truth.lines);
        // a probe that tells nothing is not made again at each place (one
        // that reached the level's limit first costs most here: 3.3 times)
        EXPECT_LE(probed.mappings, 4 * plain.mappings);
    }
}

} // namespace
