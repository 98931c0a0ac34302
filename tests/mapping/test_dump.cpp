// The mapping dump: the text a mapper writes while it maps, from the results
// root down, with a structure's position in bytes and bits.
#include "exportfixture.h"

#include "bytearray.h"
#include "elementnumber.h"
#include "gio.h"
#include "log.h"
#include "mapperfixture.h"
#include "mappingdump.h"
#include "structuremapper.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace exporttest;

namespace {

// Checks the dump's text twice over: against a results tree built by hand, and against what a
// mapper writes to a stream during a real mapping. The fixture holds one results object per test,
// and its helpers append to it, so starts, elements, masks and ends have to come in the order in
// which a mapper would meet them. Starts and ends are given as absolute bit positions, while
// elements are given as lengths in bits. Expected texts are written out in full, so a change of
// indentation or spacing fails here.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS); }
    void TearDown() override { ResultsDestroy(results); }
    void open(HSTRUCTURE s, uint64_t start)
    {
        ASSERT_EQ(ResultsAddStructureStart(results, nullptr, s, start, 0, nullptr, true, nullptr), RC_SUCCESS);
    }
    // Takes over v: it is destroyed once it has been added, so the caller must not use it
    // afterwards.
    void add(StructureElement *e, int64_t bits, Value *v)
    {
        ASSERT_EQ(ResultsAddStructureElement(results, nullptr, e, bits, 0, v, nullptr), RC_SUCCESS);
        ValueDestroy(v);
    }
    // The end closes the innermost structure still open, so each open needs its own close, inner
    // ones first.
    void close(uint64_t end) { ASSERT_EQ(ResultsAddStructureEnd(results, nullptr, end, nullptr), RC_SUCCESS); }

    GrammarFixture g;
    HPARSINGRESULTS results = nullptr;
};

TEST_F(DumpTest, ThreeLevels)
{
    HSTRUCTURE file = g.structure("File", true);
    HSTRUCTURE header = g.structure("Header");
    HSTRUCTURE chunk = g.structure("Chunk");
    HSTRUCTURE empty = g.structure("Empty");
    StructureElement *magic = g.number(header, "Magic", 8, ENDIAN_BIG);
    // The hexadecimal display set on the number also governs its masks: their values come out as
    // 0x80 and 0x9.
    ASSERT_EQ(StructureElementNumberSetDisplay(magic, NUMBER_DISPLAY_HEX), RC_SUCCESS);
    Mask *high = g.mask(magic, "High", 0xF0);
    Mask *low = g.mask(magic, "Low", 0x0F);
    StructureElement *version = g.number(header, "Version", 8, ENDIAN_BIG);
    StructureElement *pad = g.number(file, "Pad", 4, ENDIAN_BIG);
    StructureElement *body = g.string(chunk, "Body", STRING_LENGTH_FIXED, 2);
    StructureElement *tail = g.number(chunk, "Tail", 4, ENDIAN_BIG);

    open(file, 0);
    open(header, 0);
    add(magic, 8, Unsigned(0x89));
    // Mask values keep their place in the byte: 0x89 & 0xF0 is 0x80, not 8. Masks have to follow
    // their number directly, because the call names no number to attach them to.
    Value *eighty = Unsigned(0x80);
    ASSERT_EQ(ResultsAddMask(results, nullptr, high, eighty), RC_SUCCESS);
    ValueDestroy(eighty);
    Value *nine = Unsigned(0x09);
    // A name on the value itself is written behind it, as in "0x9: Nine".
    ASSERT_EQ(ValueSetName(nine, Text("Nine")), RC_SUCCESS);
    ASSERT_EQ(ResultsAddMask(results, nullptr, low, nine), RC_SUCCESS);
    ValueDestroy(nine);
    add(version, 8, Unsigned(1));
    close(16);
    add(pad, 4, Unsigned(0));
    // Header's 16 bits and Pad's 4 put Chunk at bit 20, which is 2 * 8 + 4 and is shown as (2:4).
    open(chunk, 20);
    add(body, 16, String("xy"));
    // Body ends at 20 + 16 = 36, shown as (4:4). Empty starts and ends there, so it must still get
    // its pair of braces, and Tail must come back at Chunk's level.
    open(empty, 36);
    close(36);
    add(tail, 4, Unsigned(15));
    // Tail ends at bit 40, and so do Chunk and File: the same position is closed twice, once for
    // each.
    close(40);
    close(40);
    EXPECT_EQ(Dump(results), " Root [0] (0)\n"
                             " {\n"
                             "    File [0] (0)\n"
                             "    {\n"
                             "        Header [0] (0)\n"
                             "        {\n"
                             "            Magic: 0x89 [0]\n"
                             "            {\n"
                             "                High (0xF0): 0x80\n"
                             "                Low (0xF): 0x9: Nine\n"
                             "            }\n"
                             "            Version: 1 [0]\n"
                             "        }\n"
                             "        Pad: 0 [0]\n"
                             "        Chunk [0] (2:4)\n"
                             "        {\n"
                             "            Body: \"xy\" [0]\n"
                             "            Empty [0] (4:4)\n"
                             "            {\n"
                             "            }\n"
                             "            Tail: 15 [0]\n"
                             "        }\n"
                             "    }\n"
                             " }\n");
}

// Maps the same bytes twice, first into results that are dumped afterwards, then with a mapper
// that writes the dump itself, and expects identical text.
TEST(MapperDump, WritesWhileMappingWhatAFinishedMappingShows)
{
    GrammarFixture g;
    HSTRUCTURE file = g.structure("File", true);
    HSTRUCTURE record = g.structure("Record");
    // Kind and Size make a record of 16 bits, so the six bytes hold three records, one more than
    // this limit.
    ASSERT_EQ(StructureSetRepeatMax(record, 2, nullptr), RC_SUCCESS);
    g.number(record, "Kind", 4, ENDIAN_BIG);
    g.number(record, "Size", 12, ENDIAN_BIG);
    g.embed(file, record);
    // 0x10 0x02 splits into Kind 1 and Size 0x002 = 2, and 0x2F 0xFF into Kind 2 and Size 0xFFF =
    // 4095.
    ByteArray *array = ArrayOf({0x10, 0x02, 0x2F, 0xFF, 0x30, 0x00});
    HPARSINGRESULTS results = Map(g.grammar, array);
    const std::string expected = Dump(results);
    ResultsDestroy(results);

    Log *log = nullptr;
    LogSrc *logSrc = nullptr;
    ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
    ASSERT_EQ(LogSrcCreate(&logSrc), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, logSrc), RC_SUCCESS);
    StructureMapper *mapper = nullptr;
    ASSERT_EQ(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, g.grammar, array, logSrc),
              RC_SUCCESS);
    testsupport::TempDir dir;
    Gio *stream = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, dir.file("dump.txt").c_str()), RC_SUCCESS);
    // No separate call starts the mapping: the dump call runs it and fills the stream on the way.
    EXPECT_EQ(StructureMapperDumpFile(mapper, stream), RC_SUCCESS);
    EXPECT_EQ(StructureMapperDumpFile(mapper, nullptr), RC_INVALID_PARAMETER);
    // The stream is closed before the file is read back, so that the comparison sees the complete
    // text.
    ASSERT_EQ(GioClose(stream), RC_SUCCESS);
    GioDestroy(stream);
    const std::string written = testsupport::ReadFile(dir.file("dump.txt"));
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(written.rfind(" Root [0] (0)\n {\n    File [0] (0)\n", 0), 0u) << written;
    EXPECT_NE(written.find("Size: 2 [0]"), std::string::npos) << written;
    EXPECT_NE(written.find("Record [1] (2)\n        {\n            Kind: 2 [0]\n            Size: 4095 [0]"),
              std::string::npos)
        << written;
    // The searches above pin down single facts; this one holds the entire text against the
    // finished mapping's dump.
    EXPECT_EQ(written, expected);
    StructureMapperDestroy(mapper);
    LogSrcDestroy(logSrc);
    LogDestroy(log);
    ByteArrayDestroy(array);
    testsupport::ProcessTrace::Take();
}

// The fixture has created the results but opened no structure, so not even the Root line of the
// other dumps appears.
TEST_F(DumpTest, OnlyTheRootAndBadContext)
{
    // A walk over a results root without children calls nothing at all.
    EXPECT_EQ(Dump(results), "");
    EXPECT_EQ(MappingDumpResult(nullptr, nullptr), RC_INVALID_PARAMETER);
    testsupport::ProcessTrace::Take();
}

} // namespace
