// Elements whose length, repeat count, value or target cannot be computed
// fail as elements that do not match do: the message names the element,
// its structure and the position, the results mapped before stay, and the
// mapping goes on.
#include "gio.h"
#include "mapperfixture.h"
#include "structurewriter.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using mappertest::MapperFixture;

namespace {

typedef std::vector<std::string> Lines;

// Compares complete lines, so an expected string has to give the level, kind, name, place and,
// where the line carries one, the value. A result that is off by one bit does not count as found.
bool Contains(const Lines &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Looks at the start of a line only, which suits checks that a result is absent wherever it might
// have landed. Callers end the prefix with a space after the name, so that "2 S t " does not also
// match a longer name beginning with t.
bool HasLine(const Lines &lines, const std::string &prefix)
{
    for (const std::string &line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// file: G (two numbers), then T where it fits (optional), then "after";
// T reads e0 (a binary of two bytes) and then the element of the case.
std::string Grammar(const std::string &t, const std::string &more)
{
    // G takes bytes 0 and 1 and e0 takes bytes 2 and 3, so the element under test begins at byte
    // 4; this is where "at pos '4'" in the expected messages comes from. The repeatmin of 0 lets T
    // fail without failing file. The text of t goes inside T behind e0, while more is placed
    // beside T, for structures that t refers to.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n<grammar name=\"g\" start=\"file\">\n"
           "<structures>\n"
           "<structure name=\"file\">\n"
           "  <structure name=\"G\">\n"
           "    <number name=\"g1\" type=\"integer\" length=\"1\"/>\n"
           "    <number name=\"g2\" type=\"integer\" length=\"1\"/>\n"
           "  </structure>\n"
           "  <structref name=\"t\" structure=\"T\" repeatmin=\"0\"/>\n"
           "  <number name=\"after\" type=\"integer\" length=\"1\"/>\n"
           "</structure>\n"
           "<structure name=\"T\">\n"
           "  <binary name=\"e0\" length=\"2\"/>\n" +
           t + "</structure>\n" + more + "</structures>\n</grammar>\n</tgrm>\n";
}

// The target that the offset cases reference. An offset names a structure, so these cases pass
// this text as their additional structure.
const char kU[] = "<structure name=\"U\">\n  <number name=\"u\" type=\"integer\" length=\"1\"/>\n</structure>\n";

// One way in which a computation fails inside T, with the message the user has to see for it.
struct Case {
    const char *what;
    std::string t;    // the element of T after e0
    std::string more; // structures it refers to
    // The complete message: whether an element or a structure is named, the byte position, which
    // attribute failed, and the reason in brackets.
    std::string message;
};

// Two reasons occur. An expression that uses e0 as a number gives Invalid Context, since e0 is a
// binary, and a division by zero gives its own text. Where the failing attribute belongs to an
// element, the message names 'bad' and its structure T; where it belongs to the referenced
// structure, it names S alone. The position is 4 in both, as S would begin where the element does.
const Case kCases[] = {
    {"a binary's length from a binary", "  <binary name=\"bad\" length=\"e0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its length cannot be computed (Invalid Context)"},
    {"a string's length from a binary", "  <string name=\"bad\" type=\"fixed-length\" length=\"e0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its length cannot be computed (Invalid Context)"},
    {"a number's length from a binary", "  <number name=\"bad\" type=\"integer\" length=\"e0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its length cannot be computed (Invalid Context)"},
    {"a repeat count from a binary", "  <number name=\"bad\" type=\"integer\" length=\"1\" repeatmax=\"e0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its repeat count cannot be computed (Invalid Context)"},
    {"an offset's additional value from a binary",
     "  <offset name=\"bad\" length=\"1\" references=\"U\" additional=\"e0\"/>\n", kU,
     "Element 'bad' of structure 'T' at pos '4' not mapped: its target cannot be computed (Invalid Context)"},
    {"an offset's value from a binary",
     "  <offset name=\"bad\" length=\"1\" references=\"U\" valueexpression=\"bad + e0\"/>\n", kU,
     "Element 'bad' of structure 'T' at pos '4' not mapped: its value cannot be computed (Invalid Context)"},
    {"a number's value divided by zero",
     "  <number name=\"bad\" type=\"integer\" length=\"1\" valueexpression=\"bad / 0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its value cannot be computed (Attempted a division by "
     "zero)"},
    {"a structure's length from a binary", "  <structref name=\"bad\" structure=\"S\"/>\n",
     "<structure name=\"S\" length=\"e0 + 1\">\n  <number name=\"k\" type=\"integer\" length=\"1\"/>\n</structure>\n",
     "Structure 'S' at pos '4' not mapped: its length cannot be computed (Invalid Context)"},
    {"a structure's repeat count from a binary", "  <structref name=\"bad\" structure=\"S\"/>\n",
     "<structure name=\"S\" repeatmax=\"e0\">\n  <number name=\"k\" type=\"integer\" length=\"1\"/>\n</structure>\n",
     "Structure 'S' at pos '4' not mapped: its repeat count cannot be computed (Invalid Context)"},
    {"a structure's length from its own number and a binary", "  <structref name=\"bad\" structure=\"S\"/>\n",
     "<structure name=\"S\" length=\"k + e0\">\n  <number name=\"k\" type=\"integer\" length=\"1\"/>\n</structure>\n",
     "Structure 'S' at pos '4' not mapped: its length cannot be computed (Invalid Context)"},
    // A constant that cannot be computed is the same: the grammar reads, and
    // the element or structure fails where it is mapped.
    {"a binary's constant length", "  <binary name=\"bad\" length=\"1 / 0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its length cannot be computed (Attempted a division by "
     "zero)"},
    {"a number's constant length", "  <number name=\"bad\" type=\"integer\" length=\"1 / 0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its length cannot be computed (Attempted a division by "
     "zero)"},
    {"a string's constant length", "  <string name=\"bad\" type=\"fixed-length\" length=\"1 / 0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its length cannot be computed (Attempted a division by "
     "zero)"},
    {"an element's constant repeat count", "  <binary name=\"bad\" length=\"1\" repeatmax=\"1 / 0\"/>\n", "",
     "Element 'bad' of structure 'T' at pos '4' not mapped: its repeat count cannot be computed (Attempted a division "
     "by zero)"},
    {"an offset's constant additional value",
     "  <offset name=\"bad\" length=\"1\" references=\"U\" additional=\"1 / 0\"/>\n", kU,
     "Element 'bad' of structure 'T' at pos '4' not mapped: its target cannot be computed (Attempted a division by "
     "zero)"},
    {"a structure's constant length", "  <structref name=\"bad\" structure=\"S\"/>\n",
     "<structure name=\"S\" length=\"1 / 0\">\n  <number name=\"k\" type=\"integer\" length=\"1\"/>\n</structure>\n",
     "Structure 'S' at pos '4' not mapped: its length cannot be computed (Attempted a division by zero)"},
    {"a structure's constant repeat count", "  <structref name=\"bad\" structure=\"S\"/>\n",
     "<structure name=\"S\" repeatmax=\"1 / 0\">\n  <number name=\"k\" type=\"integer\" length=\"1\"/>\n</structure>\n",
     "Structure 'S' at pos '4' not mapped: its repeat count cannot be computed (Attempted a division by zero)"},
};

// What the run keeps: the results before T, and "after" where T began.
TEST(Uncomputable, TheElementFailsAndTheMappingGoesOn)
{
    for (const Case &c : kCases) {
        // All cases share the assertions below, so the trace is what tells which case a failure
        // belongs to.
        SCOPED_TRACE(c.what);
        MapperFixture f;
        // An ASSERT here would return from the test at the first grammar that does not read.
        // Recording the failure and going on still runs the remaining cases. Reading has to
        // succeed even for constants such as 1 / 0, because the failure belongs to the mapping.
        if (f.ReadGrammar(Grammar(c.t, c.more)) != RC_SUCCESS) {
            ADD_FAILURE() << "the grammar does not read";
            continue;
        }
        // Starts as true, so that the check below passes only if the run itself reported false.
        bool failed = true;
        ASSERT_EQ(f.Map(mappertest::Bytes({1, 2, 3, 4, 5, 6, 7, 8}), &failed), RC_SUCCESS);
        EXPECT_FALSE(failed);
        Lines lines = f.Lines();
        // A line reads as level, kind, name, first bit + number of bits, and the value. The first
        // byte is 1, which makes g1 "0+8 =1", and g2 follows at bit 8. Both were mapped before T
        // was tried and have to survive its failure.
        EXPECT_TRUE(Contains(lines, "3 e g1 0+8 =1")) << ::testing::PrintToString(lines);
        EXPECT_TRUE(Contains(lines, "3 e g2 8+8 =2")) << ::testing::PrintToString(lines);
        // T is gone as a unit: e0 had matched, but no start of T may remain in the results when a
        // mandatory element behind it fails.
        EXPECT_FALSE(HasLine(lines, "2 S t ")) << ::testing::PrintToString(lines);
        // The position returns to where T began. After the two bytes of G this is bit 16, and the
        // byte there is 3; had the bytes of e0 stayed consumed, after would stand at bit 32 with
        // the value 5.
        EXPECT_TRUE(Contains(lines, "2 e after 16+8 =3")) << ::testing::PrintToString(lines);
        // the run succeeded, and the user still hears of it
        EXPECT_TRUE(f.HasMessage(c.message)) << ::testing::PrintToString(f.messages.size());
    }
}

// A constant that cannot be computed stays as it is written, so that saving
// the grammar loses nothing of it.
TEST(Uncomputable, AConstantThatCannotBeComputedIsKeptAsWritten)
{
    // The four attributes have different numerators, so each is found in the written text by
    // itself: length="1 / 0" can only come from the binary and length="3 / 0" only from S. S is
    // not referenced by anything, which does not matter here because the grammar is written and
    // not mapped.
    MapperFixture f;
    ASSERT_EQ(f.ReadGrammar(Grammar("  <binary name=\"bad\" length=\"1 / 0\" repeatmax=\"2 / 0\"/>\n",
                                    "<structure name=\"S\" length=\"3 / 0\" repeatmin=\"4 / 0\">\n"
                                    "  <number name=\"k\" type=\"integer\" length=\"1\"/>\n</structure>\n")),
              RC_SUCCESS);
    Gio *stream = nullptr;
    ASSERT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    // Opened for reading as well as writing, as the same memory stream first receives the grammar
    // and is then read back.
    ASSERT_EQ(GioOpen(stream, GIO_MODE_READ | GIO_MODE_WRITE, nullptr), RC_SUCCESS);
    ASSERT_EQ(GrammarWriteToStream(f.grammar, "1.17", stream, false, false), RC_SUCCESS);
    FILEPOS size = 0;
    ASSERT_EQ(GioQuerySize(stream, &size), RC_SUCCESS);
    // The buffer gets its full size before the read, since GioRead fills existing memory and does
    // not grow a string.
    std::string written(static_cast<size_t>(size), '\0');
    // The read has to begin at the first byte, not where the writer stopped.
    ASSERT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
    ASSERT_EQ(GioRead(stream, &written[0], written.size(), nullptr), RC_SUCCESS);
    GioDestroy(stream);
    for (const char *attribute : {"length=\"1 / 0\"", "repeatmax=\"2 / 0\"", "length=\"3 / 0\"", "repeatmin=\"4 / 0\""})
        EXPECT_NE(written.find(attribute), std::string::npos) << attribute << "\n" << written;
}

// What is no failure: a string gives the number its text reads as, and a
// name that no result has counts as 0 (the expression log says so).
TEST(Uncomputable, StringsAndMissingNamesGiveNumbers)
{
    // The bytes belong to the case here, because the string case needs a digit character at byte
    // 4.
    struct Case {
        const char *what;
        std::string t;
        std::vector<uint8_t> bytes;
        // For the string case, s is the '2' at byte 4, so b starts at byte 5 and is 2 bytes long:
        // bit 40, 16 bits. For the missing name, nosuch + 1 is 0 + 1, so b is the one byte at bit
        // 32.
        std::string line;
    } cases[] = {
        {"a length from a string",
         "  <string name=\"s\" type=\"fixed-length\" length=\"1\"/>\n"
         "  <binary name=\"b\" length=\"s\"/>\n",
         mappertest::Bytes({1, 2, 3, 4, '2', 6, 7, 8}), "3 e b 40+16"},
        {"a length from a name no result has", "  <binary name=\"b\" length=\"nosuch + 1\"/>\n",
         mappertest::Bytes({1, 2, 3, 4, 5, 6, 7, 8}), "3 e b 32+8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammar(Grammar(c.t, "")), RC_SUCCESS);
        bool failed = true;
        ASSERT_EQ(f.Map(c.bytes, &failed), RC_SUCCESS);
        EXPECT_FALSE(failed);
        Lines lines = f.Lines();
        EXPECT_TRUE(Contains(lines, c.line)) << ::testing::PrintToString(lines);
        // These prefixes begin the messages about elements that were not mapped. The count of 0
        // separates a value that was converted from one that failed and was skipped.
        EXPECT_EQ(f.CountMessages("Element '"), 0);
    }
}

// The mapper's own failures still end the run: memory, the file's bytes.
RC ReadFailing(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available,
               Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    // The element's name chooses the error, so one replacement function serves both failures and
    // the grammar decides which one occurs.
    HSTRING name = nullptr;
    const char *text = nullptr;
    StructureElementQueryName(element, &name);
    StringQueryUTF8String(name, &text);
    if (std::string(text) == "memory")
        return RC_OUT_OF_MEMORY;
    if (std::string(text) == "disk")
        return RC_FILE_READ;
    // Other elements are read as usual. G and e0 therefore map, and the error arises inside the
    // optional T, where an ordinary mismatch would have been forgiven.
    return StructureElementReadValue(mapper, element, position, available, value, length, outOfData, enabled);
}

TEST(Uncomputable, FailuresOfTheMapperItselfEndTheRun)
{
    for (const char *name : {"memory", "disk"}) {
        SCOPED_TRACE(name);
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammar(Grammar(std::string("  <binary name=\"") + name + "\" length=\"1\"/>\n", "")),
                  RC_SUCCESS);
        // Replaces the function that the fixture's mapping uses to read element values, so it has
        // to be in place before Map is called.
        f.kinds.readValue = ReadFailing;
        RC expected = std::string(name) == "memory" ? RC_OUT_OF_MEMORY : RC_FILE_READ;
        // Map returns the code itself. T is optional, yet the error must not be taken for an
        // element that does not match, which would let the run succeed with results missing.
        EXPECT_EQ(f.Map(mappertest::Bytes({1, 2, 3, 4, 5, 6, 7, 8})), expected);
        EXPECT_EQ(f.CountMessages("Element '"), 0);
    }
}

// Where the element may fail (it is optional), T maps the elements after it.
TEST(Uncomputable, AnOptionalElementThatCannotBeComputedIsLeftOut)
{
    // Differs from the cases above in the repeatmin of 0 on bad itself: T can do without it, so
    // the failure stays inside T.
    MapperFixture f;
    ASSERT_EQ(f.ReadGrammar(Grammar("  <binary name=\"bad\" length=\"e0\" repeatmin=\"0\"/>\n"
                                    "  <number name=\"later\" type=\"integer\" length=\"1\"/>\n",
                                    "")),
              RC_SUCCESS);
    bool failed = true;
    ASSERT_EQ(f.Map(mappertest::Bytes({1, 2, 3, 4, 5, 6, 7, 8}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines lines = f.Lines();
    // T keeps e0 with 2 bytes and later with 1 byte, which is 24 bits from bit 16. The element
    // left out consumes nothing, so later is read at byte 4, where bad would have begun.
    EXPECT_TRUE(Contains(lines, "2 S t 16+24")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "3 e later 32+8 =5")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "2 e after 40+8 =6")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(HasLine(lines, "3 e bad ")) << ::testing::PrintToString(lines);
}

// Records whose element cannot be computed (a division by zero) lose that
// element alone; the records before and after stay, and the user hears of
// the element once, not once a record, with its structure and position.
TEST(Uncomputable, EachRecordLosesOnlyItsOwnElement)
{
    struct Case {
        const char *what;
        const char *element;
        const char *message;
    } cases[] = {
        {"a length", "  <binary name=\"d\" length=\"2 / a\" repeatmin=\"0\"/>\n",
         "Element 'd' of structure 'R' at pos '4' not mapped: its length cannot be computed "
         "(Attempted a division by zero)"},
        {"a number's value",
         "  <number name=\"d\" type=\"integer\" length=\"2\" valueexpression=\"d / a\" repeatmin=\"0\"/>\n",
         "Element 'd' of structure 'R' at pos '4' not mapped: its value cannot be computed "
         "(Attempted a division by zero)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MapperFixture f;
        // Needs a grammar of its own, because the shared one maps T at most where it fits after G,
        // while this test repeats one record until the bytes are used up. The first literal is
        // made a std::string so that the element can be joined to it with +.
        ASSERT_EQ(f.ReadGrammar(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n"
                                            "<grammar name=\"g\" start=\"file\">\n<structures>\n"
                                            "<structure name=\"file\">\n"
                                            "  <structref name=\"rec\" structure=\"R\" repeatmax=\"unlimited\"/>\n"
                                            "</structure>\n"
                                            "<structure name=\"R\">\n"
                                            "  <number name=\"a\" type=\"integer\" length=\"1\"/>\n") +
                                c.element +
                                "</structure>\n"
                                "</structures>\n</grammar>\n</tgrm>\n"),
                  RC_SUCCESS);
        bool failed = true;
        // a = 1, 0, 0, 1: the second and third records cannot compute d
        ASSERT_EQ(f.Map(mappertest::Bytes({1, 7, 7, 0, 0, 1, 7, 7}), &failed), RC_SUCCESS);
        EXPECT_FALSE(failed);
        Lines lines = f.Lines();
        // A record with a = 1 has one byte for a and two for d, 24 bits. With a = 0 only the byte
        // of a remains, so the next record starts 8 bits further on: 0, 24, 32, 40. The last
        // record shows that d is computed again once a allows it.
        const Lines records = {"2 S rec 0+24", "2 S rec 24+8", "2 S rec 32+8", "2 S rec 40+24"};
        for (const std::string &record : records)
            EXPECT_TRUE(Contains(lines, record)) << record << ::testing::PrintToString(lines);
        // Only the first and the fourth record hold a d. The search ignores the level at the start
        // of the line.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.find(" e d ") != std::string::npos; }),
                  2);
        // The second record fails at byte 4 and the third at byte 5. The prefix stops before the
        // number, so a separate message for the third record would be counted too.
        EXPECT_EQ(f.CountMessages("Element 'd' of structure 'R' at pos '"), 1);
        EXPECT_EQ(f.CountMessages("Error computing value"), 0);
        EXPECT_TRUE(f.HasMessage(c.message)) << f.captured.all();
    }
}

} // namespace
