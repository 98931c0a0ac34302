// The structure mapper on grammars built in the test: iterations and their
// stop rules, lengths, nesting, offsets, messages, progress and cancel.
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "grammarmgr.h"
#include "mapperfixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using mappertest::Bytes;
using mappertest::MapperFixture;
using mappertest::OffsetTarget;
// One line per result: nesting level, a kind letter, the name, start+length in bits, and "=value"
// for numbers. "3 e v 16+16 =2" is element v at level 3, two bytes from byte 2, value 2. S marks a
// structure, e an element, m a mask, and E bytes of a structure that no element covers.
typedef std::vector<std::string> Lines;

namespace {

// Compares whole lines, so for a number the "=value" part has to be given as well.
bool Contains(const Lines &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Mapper, FlatRecordsFillTheFile)
{
    MapperFixture f;
    // Two-byte numbers without an upper limit on the repetitions. The bytes 0, 1 read as 1, so the
    // default byte order here is big-endian.
    f.Records(2, UINT64_MAX);
    // Starts as the opposite of what is expected, so a run that leaves the flag untouched fails
    // the check. The other tests set theirs the same way where they check it.
    bool failed = true;
    ASSERT_EQ(f.Map(Bytes({0, 1, 0, 2, 0, 3}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines expect = {"0 S - 0+48",    "1 S file 0+48",  "2 S rec 0+16",  "3 e v 0+16 =1",
                    "2 S rec 16+16", "3 e v 16+16 =2", "2 S rec 32+16", "3 e v 32+16 =3"};
    EXPECT_EQ(f.Lines(), expect);
    // a successful run without debug structures delivers none of its messages
    EXPECT_TRUE(f.messages.empty());
}

TEST(Mapper, TrailingBytesThatFitNoRecordAreCoveredByTheStartStructure)
{
    MapperFixture f;
    f.Records(2, UINT64_MAX);
    bool failed = true;
    // Two records take four bytes and the fifth is too short for a third. The run still succeeds,
    // and the byte shows as "2 E file 32+8", under the start structure's name and one level below
    // it.
    ASSERT_EQ(f.Map(Bytes({0, 1, 0, 2, 9}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines expect = {"0 S - 0+40",    "1 S file 0+40",  "2 S rec 0+16", "3 e v 0+16 =1",
                    "2 S rec 16+16", "3 e v 16+16 =2", "2 E file 32+8"};
    EXPECT_EQ(f.Lines(), expect);
}

TEST(Mapper, RepeatCountElementGivesTheNumberOfIterations)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    StructureElement *count = f.Number(file, "count", 1);
    HSTRUCTURE rec = f.NewStructure("rec");
    // The limit of 10 is deliberately higher than the count read from the file, so that the three
    // iterations can only come from the count element.
    StructureSetRepeatMax(rec, 10, nullptr);
    StructureSetRepeatCountElement(rec, count);
    f.Number(rec, "v", 1);
    f.Embed(file, rec);
    f.Binary(file, "rest", 2);
    bool failed = true;
    // Byte 0 says three, and bytes 1 to 3 are the records. Without the count rec would also take
    // 0xAA and 0xBB and leave nothing for rest.
    ASSERT_EQ(f.Map(Bytes({3, 7, 8, 9, 0xAA, 0xBB}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines lines = f.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find(" S rec ") != std::string::npos; }),
              3);
    // One count byte and three records put rest at byte 4, which is bit 32.
    EXPECT_TRUE(Contains(lines, "2 e rest 32+16"));
}

TEST(Mapper, MissingRepeatCountElementFailsTheStructure)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    // This structure is not embedded in file, so no result of its count exists when rec asks for
    // one.
    HSTRUCTURE other = f.NewStructure("other");
    StructureElement *count = f.Number(other, "count", 1);
    HSTRUCTURE rec = f.NewStructure("rec");
    StructureSetRepeatCountElement(rec, count);
    f.Number(rec, "v", 1);
    f.Embed(file, rec);
    bool failed = false;
    // Map returns RC_SUCCESS although the mapping fails: the return code tells whether the run was
    // carried out, and the flag whether the grammar fitted the data.
    ASSERT_EQ(f.Map(Bytes({1, 2}), &failed), RC_SUCCESS);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(f.HasMessage("Repeat count element 'count' of structure 'rec' not found"));
    EXPECT_TRUE(f.HasMessage("Failed to map structures"));
    EXPECT_TRUE(f.HasMessage("Ended Structure Mapping"));
}

TEST(Mapper, LengthFieldPadsEachIterationToItsLength)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE chunk = f.NewStructure("chunk");
    StructureSetRepeatMax(chunk, UINT64_MAX, nullptr);
    // The length names an element of the chunk itself, so it becomes known in the middle of an
    // iteration, once size has been mapped.
    StructureSetLength(chunk, 0, f.Text("size"), LENGTH_UNIT_BYTES);
    f.Number(chunk, "size", 1);
    f.Number(chunk, "type", 1);
    f.Embed(file, chunk);
    // chunks of 4, 2 and 3 bytes
    bool failed = true;
    // The first chunk is 4 bytes long and its two fields take 2, so an E line covers bits 16 to
    // 31. The second is exactly as long as its fields and gets no E line. The third has one byte
    // left over, at bit 64.
    ASSERT_EQ(f.Map(Bytes({4, 0xA, 0, 0, 2, 0xB, 3, 0xC, 0}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines expect = {"0 S - 0+72",        "1 S file 0+72",   "2 S chunk 0+32",   "3 e size 0+8 =4",
                    "3 e type 8+8 =10",  "3 E chunk 16+16", "2 S chunk 32+16",  "3 e size 32+8 =2",
                    "3 e type 40+8 =11", "2 S chunk 48+24", "3 e size 48+8 =3", "3 e type 56+8 =12",
                    "3 E chunk 64+8"};
    EXPECT_EQ(f.Lines(), expect);
}

TEST(Mapper, LengthExpressionOverAFieldOfTheStructure)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE chunk = f.NewStructure("chunk");
    StructureSetRepeatMax(chunk, UINT64_MAX, nullptr);
    ASSERT_EQ(StructureSetLength(chunk, 0, f.Text("this.n * 2 + 1"), LENGTH_UNIT_BYTES), RC_SUCCESS);
    f.Number(chunk, "n", 1);
    f.Embed(file, chunk);
    bool failed = true;
    // n = 1 gives 1 * 2 + 1 = 3 bytes, and the next n, at byte 3, is 0 and gives 1 byte. The last
    // byte would ask for 255 * 2 + 1 = 511 bytes, which cannot fit, yet the run counts as
    // successful with the chunks mapped before it.
    ASSERT_EQ(f.Map(Bytes({1, 0, 0, 0, 0xFF}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines lines = f.Lines();
    EXPECT_TRUE(Contains(lines, "2 S chunk 0+24")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "3 e n 24+8 =0"));
}

TEST(Mapper, ThisNamesInALengthExpressionAreLookedUpInTheStructureOnly)
{
    // "n" is an element of the earlier sibling A only: a plain name takes its
    // result (4 bytes), a name with "this." finds nothing and B maps as if it
    // had no length.
    struct Case {
        const char *length;
        const char *line;
        bool notFound;
    } cases[] = {
        {"n + 1", "2 S B 8+32", false},
        {"this.n + 1", "2 S B 8+8", true},
    };
    for (const Case &c : cases) {
        MapperFixture f;
        HSTRUCTURE file = f.NewStructure("file", true);
        HSTRUCTURE a = f.NewStructure("A");
        f.Number(a, "n", 1);
        HSTRUCTURE b = f.NewStructure("B");
        ASSERT_EQ(StructureSetLength(b, 0, f.Text(c.length), LENGTH_UNIT_BYTES), RC_SUCCESS);
        f.Binary(b, "d", 1);
        f.Embed(file, a);
        f.Embed(file, b);
        bool failed = true;
        // A takes the 3 in byte 0, so B starts at bit 8. With "n + 1" it is 4 bytes or 32 bits
        // long, and without a usable length it shrinks to its one-byte element d.
        ASSERT_EQ(f.Map(Bytes({3, 0xA, 0xB, 0xC, 0xD, 0xE}), &failed), RC_SUCCESS);
        EXPECT_FALSE(failed) << c.length;
        EXPECT_TRUE(Contains(f.Lines(), c.line)) << c.length << ::testing::PrintToString(f.Lines());
        // Compared with the flag and not just expected, so the message must also be absent where
        // the plain name is found.
        EXPECT_EQ(f.HasMessage("Length with name 'this.n' of structure 'B' not found"), c.notFound) << c.length;
    }
}

TEST(Mapper, NegativeAndOversizedLengthFieldsFailTheIteration)
{
    // In both rows the file is three bytes: 9 asks for more than there is, and 0 for less than the
    // length field itself takes up.
    struct Case {
        std::vector<uint8_t> bytes;
        const char *message;
    } cases[] = {
        {Bytes({9, 1, 2}), "Length field with value '9' exceeds remaining structure size '3'"},
        {Bytes({0, 1, 2}), "Length field with value '0' contains size '3'"},
    };
    for (const Case &c : cases) {
        MapperFixture f;
        HSTRUCTURE file = f.NewStructure("file", true);
        HSTRUCTURE chunk = f.NewStructure("chunk");
        StructureSetLength(chunk, 0, f.Text("size"), LENGTH_UNIT_BYTES);
        f.Number(chunk, "size", 1);
        f.Embed(file, chunk);
        f.debugLog = true;
        bool failed = false;
        ASSERT_EQ(f.Map(c.bytes, &failed), RC_SUCCESS);
        EXPECT_TRUE(failed);
        EXPECT_TRUE(f.HasMessage(c.message)) << c.message;
        // the length field's own result is not added
        for (const std::string &l : f.Lines())
            EXPECT_EQ(l.find(" e size "), std::string::npos) << l;
    }
}

TEST(Mapper, PrevLengthIsCheckedForNegativeValues)
{
    // len is signed: 2 gives the body two bytes, 0xFE (-2) refuses the length
    // and fails the body, as a negative length field inside it would, by a
    // name and by an expression alike.
    struct Case {
        const char *length;
        int len;
        bool refused;
    } cases[] = {
        {"prev.len", 2, false},
        {"prev.len", 0xFE, true},
        {"prev.len * 2", 0xFE, true},
    };
    for (const Case &c : cases) {
        MapperFixture f;
        HSTRUCTURE file = f.NewStructure("file", true);
        HSTRUCTURE head = f.NewStructure("head");
        StructureElement *len = f.Number(head, "len", 1);
        // Read as signed, 0xFE is -2. Read as unsigned it would be 254 and fail as too long, not
        // as negative.
        ASSERT_EQ(StructureElementNumberSetSigned(len, SIGNED_TYPE_SIGNED), RC_SUCCESS);
        HSTRUCTURE body = f.NewStructure("body");
        ASSERT_EQ(StructureSetLength(body, 0, f.Text(c.length), LENGTH_UNIT_BYTES), RC_SUCCESS);
        f.Binary(body, "data", 1);
        f.Embed(file, head);
        StructureElement *embedded = f.Embed(file, body);
        // Makes body optional, so its refusal does not fail file. That is why every row expects a
        // successful run.
        StructureElementSetRepeatMin(embedded, 0, nullptr);
        bool failed = true;
        ASSERT_EQ(f.Map(Bytes({c.len, 0xA, 0xB, 0xC}), &failed), RC_SUCCESS);
        EXPECT_FALSE(failed) << c.length;
        const Lines lines = f.Lines();
        // The doubled expression gives -4, so both refused rows have a negative length. Body must
        // then leave no result at all, not a shortened one.
        if (c.refused) {
            EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                     [](const std::string &l) { return l.find(" S body ") != std::string::npos; }))
                << c.length << ::testing::PrintToString(lines);
            EXPECT_TRUE(f.HasMessage(std::string("Length of name '") + c.length + "' evaluated to a negative result"))
                << c.length;
        } else {
            // head takes one byte, so body starts at bit 8. Its 16 bits come from the length 2,
            // not from data, which is one byte long.
            EXPECT_TRUE(Contains(lines, "2 S body 8+16")) << ::testing::PrintToString(lines);
        }
    }
}

TEST(Mapper, StopRules)
{
    // repeat minimum, repeat maximum, bytes: expected lines of the inner structure and failure
    struct Case {
        // The failed field speaks of the inner structure rec, not of the run.
        uint64_t min, max;
        std::vector<uint8_t> bytes;
        int iterations;
        bool failed;
    } cases[] = {
        {0, 0, Bytes({1, 2}), 0, false},             // maximum 0 with minimum 0: nothing, success
        {1, 0, Bytes({1, 2}), 0, true},              // maximum 0 with the default minimum fails
        {1, 1, Bytes({1, 2}), 1, false},             // the default: one iteration
        {1, 3, Bytes({1, 2, 3, 4, 5}), 3, false},    // the maximum stops before the data ends
        {1, UINT64_MAX, Bytes({1, 2, 3}), 3, false}, // unlimited: until the range is consumed
        {4, UINT64_MAX, Bytes({1, 2, 3}), 3, true},  // fewer iterations than the minimum
    };
    for (const Case &c : cases) {
        MapperFixture f;
        HSTRUCTURE file = f.NewStructure("file", true);
        HSTRUCTURE rec = f.NewStructure("rec");
        StructureSetRepeatMin(rec, c.min, nullptr);
        StructureSetRepeatMax(rec, c.max, nullptr);
        f.Number(rec, "v", 1);
        StructureElement *embed = f.Embed(file, rec);
        // With rec optional and tail taking whatever bytes it leaves, file itself maps in every
        // row and the outcome of rec can be looked at alone.
        StructureElementSetRepeatMin(embed, 0, nullptr);
        HSTRUCTURE tail = f.NewStructure("tail");
        StructureSetRepeatMax(tail, UINT64_MAX, nullptr);
        f.Number(tail, "t", 1);
        f.Embed(file, tail);
        bool failed = false;
        ASSERT_EQ(f.Map(c.bytes, &failed), RC_SUCCESS);
        Lines lines = f.Lines();
        int n = static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [](const std::string &l) { return l.find(" S rec ") != std::string::npos; }));
        // A rec that ends below its minimum is taken back whole. In the last row three iterations
        // fit but four are needed, so no rec line remains.
        EXPECT_EQ(n, c.failed ? 0 : c.iterations) << c.min << " " << c.max << ::testing::PrintToString(lines);
        // Holds for the failing rows too, because rec is optional inside file.
        EXPECT_FALSE(failed);
    }
}

TEST(Mapper, FixedOrderIterationFailingInTheMiddleIsCut)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE rec = f.NewStructure("rec");
    StructureSetRepeatMax(rec, UINT64_MAX, nullptr);
    f.Number(rec, "tag", 1);
    StructureElement *value = f.Number(rec, "v", 1);
    // With the fixed value 7 added below, a v of another value makes the iteration fail instead of
    // being kept.
    StructureElementSetMustMatch(value, true);
    Value *fixed = nullptr;
    ValueCreate(&fixed);
    ValueSetNumberUnsigned(fixed, 7);
    StructureElementAddFixedValue(value, fixed);
    // The test releases its value right after adding it. The check during Map still works with 7.
    ValueDestroy(fixed);
    f.Embed(file, rec);
    f.Binary(file, "rest", 2);
    bool failed = true;
    // The pairs 1, 7 and 2, 7 fit. In 3, 8 the tag can be read but v is not 7, so the tag is
    // dropped as well and rest starts again at byte 4, or bit 32.
    ASSERT_EQ(f.Map(Bytes({1, 7, 2, 7, 3, 8}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines expect = {"0 S - 0+48",    "1 S file 0+48",   "2 S rec 0+16",  "3 e tag 0+8 =1", "3 e v 8+8 =7",
                    "2 S rec 16+16", "3 e tag 16+8 =2", "3 e v 24+8 =7", "2 e rest 32+16"};
    EXPECT_EQ(f.Lines(), expect);
}

TEST(Mapper, VariableOrderMapsOneMatchingElementPerPass)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE any = f.NewStructure("any");
    StructureSetOrder(any, ORDER_VARIABLE);
    StructureSetRepeatMax(any, UINT64_MAX, nullptr);
    const int tags[] = {1, 2, 3};
    for (int tag : tags) {
        StructureElement *e = f.Number(any, "t" + std::to_string(tag), 1);
        // Each pass maps one of the three elements. With the default minimum of one, the two that
        // are absent would fail the pass.
        StructureElementSetRepeatMin(e, 0, nullptr);
        // The fixed value decides which element a byte belongs to. Without this, t1 would accept
        // whatever byte comes next.
        StructureElementSetMustMatch(e, true);
        Value *v = nullptr;
        ValueCreate(&v);
        ValueSetNumberUnsigned(v, tag);
        StructureElementAddFixedValue(e, v);
        ValueDestroy(v);
    }
    f.Embed(file, any);
    f.Binary(file, "rest", 1);
    bool failed = true;
    // The tags come in the order 3, 1, 2, unlike the order of the elements. The 9 fits none of
    // them, which ends the structure and leaves the byte to rest.
    ASSERT_EQ(f.Map(Bytes({3, 1, 2, 9}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    // The three passes show as a single line for any that spans 24 bits, not as one line per pass.
    Lines expect = {"0 S - 0+32",    "1 S file 0+32",  "2 S any 0+24", "3 e t3 0+8 =3",
                    "3 e t1 8+8 =1", "3 e t2 16+8 =2", "2 e rest 24+8"};
    EXPECT_EQ(f.Lines(), expect);
}

// A chain of structures each embedding the next, the last holding one byte.
void BuildChain(MapperFixture &f, int depth)
{
    // The start structure s0 is not counted in depth, so a chain of depth n has n + 1 structures.
    HSTRUCTURE previous = f.NewStructure("s0", true);
    for (int i = 1; i <= depth; i++) {
        HSTRUCTURE s = f.NewStructure("s" + std::to_string(i));
        f.Embed(previous, s);
        previous = s;
    }
    // After the loop, previous is the deepest structure. Its one byte is what the whole chain
    // lives on.
    f.Number(previous, "leaf", 1);
}

TEST(Mapper, NestingStopsBelowTwoHundredFiftySixLevels)
{
    {
        MapperFixture f;
        BuildChain(f, 256);
        bool failed = true;
        ASSERT_EQ(f.Map(Bytes({5}), &failed), RC_SUCCESS);
        EXPECT_FALSE(failed);
        // The file is level 0 and s0 level 1, so s256 stands at level 257 and its leaf at 258.
        EXPECT_TRUE(Contains(f.Lines(), "258 e leaf 0+8 =5"));
    }
    {
        MapperFixture f;
        BuildChain(f, 257);
        bool failed = false;
        ASSERT_EQ(f.Map(Bytes({5}), &failed), RC_SUCCESS);
        // The refused innermost structure fails its parent, and so on upwards, because every link
        // of the chain is required once.
        EXPECT_TRUE(failed);
        EXPECT_TRUE(f.HasMessage("Structure recursion level reached '257' - stop here"));
    }
}

TEST(Mapper, DebugStructuresDeliverTheirMessagesAndFailedRunsEverything)
{
    MapperFixture f;
    // Marks only rec as a debug structure. The run itself succeeds, so ordinary messages must not
    // be delivered.
    StructureSetDebug(f.Records(1, 1), true);
    bool failed = true;
    ASSERT_EQ(f.Map(Bytes({1}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    // the forced messages of the debug structure survive, nothing else does
    EXPECT_TRUE(f.HasMessage("Try 'rec' at pos '0' ..."));
    // A message about the run as a whole does not belong to rec, and a successful run drops it.
    EXPECT_FALSE(f.HasMessage("Started Structure Mapping"));
    EXPECT_FALSE(f.HasMessage("Ended Structure Mapping"));

    // a failed run shows what was written since the last structure that mapped
    MapperFixture g;
    HSTRUCTURE gfile = g.NewStructure("file", true);
    HSTRUCTURE grec = g.NewStructure("rec");
    // Two bytes are asked of a file of one, which makes the read fail.
    g.Number(grec, "v", 2);
    g.Embed(gfile, grec);
    g.debugLog = true;
    ASSERT_EQ(g.Map(Bytes({1}), &failed), RC_SUCCESS);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(g.HasMessage("Started Structure Mapping"));
    EXPECT_TRUE(g.HasMessage("Failed to read element 'v'"));
    EXPECT_TRUE(g.HasMessage("Ended Structure Mapping"));
    EXPECT_TRUE(g.HasMessage("Failed to map structures"));
}

TEST(Mapper, ProgressAfterEveryStructureAndCancel)
{
    MapperFixture f;
    // each repetition of the element maps the structure once
    StructureElement *each = nullptr;
    f.Records(1, 1, nullptr, &each);
    // A maximum of -1 lets the element repeat without limit, whereas the structure stays at one
    // iteration per repetition.
    StructureElementSetRepeatMax(each, -1, nullptr);
    ASSERT_EQ(f.Map(Bytes({1, 2, 3, 4})), RC_SUCCESS);
    // The first 0 is reported before any record. Four one-byte records of a four-byte file then
    // add 25 each, and the end of the run reports 100 once more.
    std::vector<double> expect = {0, 25, 50, 75, 100, 100};
    EXPECT_EQ(f.progress, expect);

    // cancel at the 0 % report: nothing is mapped and nothing is written
    f.cancelAt = 0;
    bool failed = false;
    ASSERT_EQ(f.Map(Bytes({1, 2, 3, 4}), &failed), RC_SUCCESS);
    // The entry for the file stays even when nothing is mapped, with a length of zero bits.
    EXPECT_EQ(f.Lines(), Lines({"0 S - 0+0"}));
    EXPECT_FALSE(f.HasMessage("Started Structure Mapping"));

    // cancel after the second record: the run ends there
    f.cancelAt = 2;
    f.debugLog = true;
    ASSERT_EQ(f.Map(Bytes({1, 2, 3, 4}), &failed), RC_SUCCESS);
    // Three, not more: the reports of the earlier runs are gone and none comes after the cancel.
    EXPECT_EQ(f.progress.size(), 3u);
    EXPECT_TRUE(f.HasMessage("Structure mapping canceled"));
}

// A structure repeated many times reports while it repeats, so a long run
// can be stopped long before its end.
TEST(Mapper, RepeatedStructureReportsAndCancelsWhileItRepeats)
{
    MapperFixture f;
    // Here the structure repeats, not the element that embeds it, so reports made after each
    // finished element would come just once, at the end.
    f.Records(1, static_cast<uint64_t>(-1));
    std::vector<uint8_t> bytes(100000, 7);
    ASSERT_EQ(f.Map(bytes), RC_SUCCESS);
    ASSERT_GT(f.progress.size(), 1000u);
    // Progress may stand still between two reports but must not go back.
    for (size_t i = 1; i < f.progress.size(); i++)
        EXPECT_GE(f.progress[i], f.progress[i - 1]) << i;
    EXPECT_EQ(f.progress.back(), 100.0);

    f.cancelAt = 3;
    f.debugLog = true;
    bool failed = false;
    ASSERT_EQ(f.Map(bytes, &failed), RC_SUCCESS);
    EXPECT_TRUE(f.HasMessage("Structure mapping canceled"));
    // Stopped at the fourth report. The bound leaves room for a few closing reports but not for a
    // run that goes on.
    EXPECT_LT(f.progress.size(), 10u);
    EXPECT_LT(f.Lines().size(), 1000u);
    // What was mapped before the cancel stays: the enclosing structure, short
    // of its single iteration, is not taken back result by result (that made
    // a cancel as slow as the run).
    EXPECT_GT(f.Lines().size(), 64u);
}

TEST(Mapper, EmptyFileIsDoneAtOnce)
{
    MapperFixture f;
    // An empty file cannot hold the one-byte record, so rec has to be allowed to map zero times.
    StructureSetRepeatMin(f.Records(1, 1), 0, nullptr);
    bool failed = false;
    ASSERT_EQ(f.Map({}, &failed), RC_SUCCESS);
    ASSERT_FALSE(f.progress.empty());
    // The first report is left out. A share computed from a size of 0 would be 0/0, which is not a
    // number and compares unequal to 100.
    for (size_t i = 1; i < f.progress.size(); i++)
        EXPECT_EQ(f.progress[i], 100.0);
}

TEST(Mapper, OffsetsMapTheirTargetsAfterTheIteration)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE table = f.NewStructure("table");
    HSTRUCTURE target = f.NewStructure("target");
    f.Number(target, "x", 1);
    OffsetTarget to;
    to.structure = target;
    f.Offset(table, "ptr", 1, to);
    // Both pointers are read by one table element, one pointer per iteration.
    StructureSetRepeatMax(table, 2, nullptr);
    f.Embed(file, table);
    bool failed = true;
    // two pointers to bytes 3 and 2
    ASSERT_EQ(f.Map(Bytes({3, 2, 0, 0xB, 0xA}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines lines = f.Lines();
    // The first pointer holds 3, so its target is byte 3 or bit 24, with 0xB = 11 as x. The target
    // lies inside the table, on the level of ptr, although its bits lie outside the table's own.
    EXPECT_TRUE(Contains(lines, "3 S target 24+8")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "4 e x 24+8 =11"));
    EXPECT_TRUE(Contains(lines, "3 S target 16+8"));
    EXPECT_TRUE(Contains(lines, "4 e x 16+8 =0"));
    // position queries see the targets at their own places
    HPARSINGRESULT at = nullptr;
    bool found = false;
    // Asks by bit position. The answer has to start at bit 24 itself and must not be the table,
    // whose entry for this target starts at the beginning of the file.
    ResultsQueryResultAtPosition(f.results, 24, &at, nullptr, &found);
    ASSERT_TRUE(found);
    uint64_t start = 0;
    ResultQueryStartBits(at, &start);
    EXPECT_EQ(start, 24u);
}

TEST(Mapper, OffsetBehindTheFileFailsAndACycleIsSkipped)
{
    {
        MapperFixture f;
        HSTRUCTURE file = f.NewStructure("file", true);
        HSTRUCTURE target = f.NewStructure("target");
        f.Number(target, "x", 1);
        OffsetTarget to;
        to.structure = target;
        f.Offset(file, "ptr", 1, to);
        f.debugLog = true;
        bool failed = false;
        // The file has bytes 0 and 1, so an offset of 2 is the first value that points past its
        // end.
        ASSERT_EQ(f.Map(Bytes({2, 0}), &failed), RC_SUCCESS);
        EXPECT_TRUE(failed);
        EXPECT_TRUE(f.HasMessage("Offset with value '2'/2' points behind file size '2'"));
    }
    {
        // a structure whose offset points back at its own start
        MapperFixture f;
        HSTRUCTURE file = f.NewStructure("file", true);
        HSTRUCTURE node = f.NewStructure("node");
        OffsetTarget to;
        to.structure = node;
        to.followNull = true;
        f.Offset(node, "next", 1, to);
        f.Embed(file, node);
        bool failed = true;
        // The first node holds 1 and leads to a node at byte 1. That one holds 1 too and so points
        // at its own start, where following it again would never end.
        ASSERT_EQ(f.Map(Bytes({1, 1}), &failed), RC_SUCCESS);
        EXPECT_FALSE(failed);
        Lines lines = f.Lines();
        // A small upper bound is enough: a cycle that was followed would pile up nodes as far as
        // the nesting limit.
        EXPECT_LT(lines.size(), 20u);
        EXPECT_EQ(f.CountMessages("Offset element 'next' points back to structure 'node'"), 1);
        // The node at byte 1 is mapped once, one level below the node that points to it. The cycle
        // is cut afterwards.
        EXPECT_TRUE(Contains(lines, "3 S node 8+8")) << ::testing::PrintToString(lines);
    }
}

// Offsets that branch and rejoin: a structure "S" whose two offsets both
// point at the next "S", twenty-one of them in 42 bytes.  Every S is mapped
// once, at its place, however many paths lead there (mapped once per path,
// the last S would be mapped a million times); every offset keeps its result
// with its target as value; the log says once that a target was mapped before.
TEST(Mapper, OffsetsThatRejoinMapTheirTargetOnce)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE s = f.NewStructure("S");
    OffsetTarget to;
    to.structure = s;
    f.Offset(s, "a", 1, to);
    f.Offset(s, "b", 1, to);
    f.Embed(file, s);
    std::vector<uint8_t> bytes;
    // The S number k lies at byte 2k, and both its offsets hold 2k + 2, the place of the next one.
    // Following every path would reach the last S 2^20 = 1048576 times.
    for (int k = 0; k < 20; k++)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(2 * k + 2), static_cast<uint8_t>(2 * k + 2)});
    bytes.insert(bytes.end(), {0, 0}); // the last S points nowhere
    ASSERT_EQ(bytes.size(), 42u);
    bool failed = true;
    ASSERT_EQ(f.Map(bytes, &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines lines = f.Lines();
    int structures = 0, offsets = 0;
    for (const std::string &line : lines) {
        structures += line.find(" S S ") != std::string::npos;
        offsets += line.find(" e a ") != std::string::npos || line.find(" e b ") != std::string::npos;
    }
    // The one embedded in file and the twenty reached by offsets.
    EXPECT_EQ(structures, 21) << ::testing::PrintToString(lines);
    // Two offsets in each of the 21 structures. An offset whose target is not mapped again still
    // keeps its own result.
    EXPECT_EQ(offsets, 42);
    // Bit positions are 16 * k because each S is two bytes long.
    for (int k = 0; k < 21; k++) {
        const std::string at = std::to_string(16 * k) + "+16";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &line) { return line.find(" S S " + at) != std::string::npos; }),
                  1)
            << "S at byte " << 2 * k;
        // the results tree holds the S at its place: the caret finds it there
        HPARSINGRESULT found = nullptr;
        bool any = false;
        ASSERT_EQ(ResultsQueryResultAtPosition(f.results, 16 * k, &found, nullptr, &any), RC_SUCCESS);
        EXPECT_TRUE(any) << "byte " << 2 * k;
    }
    // a offsets lead the way; b offsets find their S mapped already
    EXPECT_TRUE(Contains(lines, "3 e b 8+8 =2"));
    // the deepest S is the first found mapped already
    EXPECT_TRUE(f.HasMessage(
        "Offset element 'b' points to structure 'S' at position '40' that was mapped already - not mapped again"));
    // Twenty b offsets find their target mapped, but without debug only the first one is logged.
    // That is the one at byte 39: the a offsets are followed down to the last S before a b gets
    // its turn.
    EXPECT_EQ(f.CountMessages("Offset element 'b' points to structure 'S'"), 1);

    // a structure marked debug hears of every one
    ASSERT_EQ(StructureSetDebug(s, true), RC_SUCCESS);
    f.debugLog = true;
    ASSERT_EQ(f.Map(bytes, &failed), RC_SUCCESS);
    // One message for each S except the last, whose offsets are 0 and are not followed.
    EXPECT_EQ(f.CountMessages("Offset element 'b' points to structure 'S'"), 20);
}

// A target whose first mapping went with the results of a structure that
// failed is mapped again when another offset leads there.
TEST(Mapper, OffsetTargetTakenBackIsMappedAgain)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE table = f.NewStructure("table");
    HSTRUCTURE later = f.NewStructure("later");
    HSTRUCTURE target = f.NewStructure("target");
    f.Number(target, "x", 1);
    OffsetTarget to;
    to.structure = target;
    // two entries or none: the second points behind the file, so the table
    // takes back the first entry's target
    f.Offset(table, "entry", 1, to);
    StructureSetRepeatMin(table, 2, nullptr);
    // With minimum and maximum both at 2, one good entry is not enough and the table fails as a
    // whole.
    StructureSetRepeatMax(table, 2, nullptr);
    StructureElement *tableElement = f.Embed(file, table);
    // Lets file go on without the table, so that later reads from byte 0 again.
    ASSERT_EQ(StructureElementSetRepeatMin(tableElement, 0, nullptr), RC_SUCCESS);
    f.Offset(later, "again", 1, to);
    f.Embed(file, later);
    bool failed = true;
    // The first entry, 3, maps the target at byte 3. The second, 9, points behind the four bytes,
    // and the table goes with everything it added. Then again reads the same 3 and needs the
    // target mapped anew, with 0x55 = 85 as x.
    ASSERT_EQ(f.Map(Bytes({3, 9, 0, 0x55}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines lines = f.Lines();
    EXPECT_TRUE(Contains(lines, "3 e again 0+8 =3")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "3 S target 24+8")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "4 e x 24+8 =85"));
    // If the mapper still remembered the target as mapped, again would be skipped and the target
    // would have no result anywhere.
    EXPECT_FALSE(f.HasMessage("that was mapped already"));
}

// Offsets to one place with lengths of their own each map the structure in
// their own length; one of the same length finds it mapped already.
TEST(Mapper, OffsetsToOnePlaceMapEachLengthOnce)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE items = f.NewStructure("T");
    StructureElement *item = f.Number(items, "item", 1);
    // Item repeats to the end of the range it is given, so the number of items shows which length
    // was used.
    ASSERT_EQ(StructureElementSetRepeatMax(item, -1, nullptr), RC_SUCCESS);
    mappertest::OffsetTarget to;
    to.structure = items;
    StructureElement *two = f.Offset(file, "two", 1, to);
    StructureElement *four = f.Offset(file, "four", 1, to);
    StructureElement *again = f.Offset(file, "again", 1, to);
    StructureElement *twoBytes = f.Number(file, "twoBytes", 1);
    StructureElement *fourBytes = f.Number(file, "fourBytes", 1);
    // The size elements stand after the offsets in file, so a target's length is not yet known
    // when its offset is read.
    ASSERT_EQ(StructureElementOffsetSetReferencedSizeElement(two, twoBytes), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetReferencedSizeElement(four, fourBytes), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetReferencedSizeElement(again, twoBytes), RC_SUCCESS);
    bool failed = true;
    // All three pointers hold 8. Bytes 3 and 4 give the lengths 2 and 4, three bytes are filler,
    // and the target data starts at byte 8, which is bit 64.
    ASSERT_EQ(f.Map(Bytes({8, 8, 8, 2, 4, 0, 0, 0, 0x11, 0x12, 0x13, 0x14, 0x15}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines lines = f.Lines();
    EXPECT_TRUE(Contains(lines, "2 S T 64+16")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "2 S T 64+32")) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find(" S T ") != std::string::npos; }),
              2)
        << ::testing::PrintToString(lines);
    // Two items from the first length and four from the second. The third offset adds none.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find(" e item ") != std::string::npos; }),
              6);
    // Byte 11 holds 0x14 = 20 and lies outside the two-byte range, so this item can only come from
    // the four-byte one.
    EXPECT_TRUE(Contains(lines, "3 e item 88+8 =20"));
    EXPECT_TRUE(f.HasMessage(
        "Offset element 'again' points to structure 'T' at position '8' that was mapped already - not mapped again"));
}

TEST(Mapper, OffsetTargetsFromBaseAdditionalAndSizeElement)
{
    // file: "lead" (4 bytes), "base" (1 byte), "ptr" (1 byte), "len" (1 byte),
    // then data; ptr's target structure holds one-byte items as long as the
    // range it is given
    enum Base { FILE_START, SELF, BASE_ELEMENT };
    // One row per way to compute a target. The file is 12 bytes, with base at byte 4 and ptr at
    // byte 5. Relative to itself, 3 gives 5 + 3 = byte 8 and leaves 4 items. Relative to base, 5
    // gives 4 + 5 = byte 9 and leaves 3.
    struct Case {
        const char *what;
        Base base;
        int64_t additional;
        // With followNull a stored 0 counts as an ordinary value: the last row gives 5 + 0 + 3 =
        // byte 8. Without it a 0 means that there is no target.
        bool followNull, sized;
        int value, len;
        uint64_t target; // byte; 0 with no expected target
        int items;       // items mapped at the target
    } cases[] = {
        {"from the file start", FILE_START, 0, false, false, 9, 0, 9, 3},
        {"relative to itself", SELF, 0, false, false, 3, 0, 8, 4},
        {"relative to another element", BASE_ELEMENT, 0, false, false, 5, 0, 9, 3},
        {"with an additional value", FILE_START, 2, false, false, 8, 0, 10, 2},
        {"sized by a later element", FILE_START, 0, false, true, 8, 2, 8, 2},
        {"at the last byte", FILE_START, 0, false, false, 11, 0, 11, 1},
        {"null not followed", FILE_START, 0, false, false, 0, 0, 0, 0},
        {"null followed to the base", SELF, 3, true, false, 0, 0, 8, 4},
    };
    for (const Case &c : cases) {
        MapperFixture f;
        HSTRUCTURE file = f.NewStructure("file", true);
        HSTRUCTURE items = f.NewStructure("items");
        StructureElement *item = f.Number(items, "item", 1);
        StructureElementSetRepeatMax(item, -1, nullptr);
        f.Binary(file, "lead", 4);
        StructureElement *base = f.Number(file, "base", 1);
        mappertest::OffsetTarget to;
        to.structure = items;
        to.relativeToSelf = c.base == SELF;
        to.relativeTo = c.base == BASE_ELEMENT ? base : nullptr;
        to.additional = c.additional;
        to.followNull = c.followNull;
        f.Offset(file, "ptr", 1, to);
        StructureElement *len = f.Number(file, "len", 1);
        if (c.sized) {
            StructureElement *ptr = nullptr;
            // Index 2 because lead and base come first. The size element has to exist before it
            // can be set, and ptr is created ahead of len.
            StructureQueryElementByIndex(file, 2, &ptr);
            ASSERT_EQ(StructureElementOffsetSetReferencedSizeElement(ptr, len), RC_SUCCESS);
        }
        std::vector<uint8_t> bytes = Bytes({0xA, 0xB, 0xC, 0xD, 0xE, c.value, c.len, 0x11, 0x12, 0x13, 0x14, 0x15});
        bool failed = true;
        ASSERT_EQ(f.Map(bytes, &failed), RC_SUCCESS) << c.what;
        EXPECT_FALSE(failed) << c.what;
        Lines lines = f.Lines();
        // The result keeps the number as stored in the file, not the position computed from it.
        EXPECT_TRUE(Contains(lines, "2 e ptr 40+8 =" + std::to_string(c.value)))
            << c.what << ::testing::PrintToString(lines);
        int n = static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [](const std::string &l) { return l.find(" e item ") != std::string::npos; }));
        // For the null that is not followed this expects zero items, so the target must not be
        // mapped at all.
        EXPECT_EQ(n, c.items) << c.what << ::testing::PrintToString(lines);
        if (c.items > 0) {
            EXPECT_TRUE(
                Contains(lines, "2 S items " + std::to_string(c.target * 8) + "+" + std::to_string(c.items * 8)))
                << c.what << ::testing::PrintToString(lines);
        }
    }
    // one past the last byte points behind the file
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE items = f.NewStructure("items");
    f.Number(items, "item", 1);
    mappertest::OffsetTarget to;
    to.structure = items;
    // The pointer lies at byte 0, so the position counted from itself is also 2, which is the size
    // of the file.
    to.relativeToSelf = true;
    f.Offset(file, "ptr", 1, to);
    f.debugLog = true;
    bool failed = false;
    ASSERT_EQ(f.Map(Bytes({2, 0}), &failed), RC_SUCCESS);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(f.HasMessage("Offset with value '2'/2' points behind file size '2'"));
}

TEST(Mapper, StructureReferencesAndFloatingStructures)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    HSTRUCTURE block = f.NewStructure("block");
    HSTRUCTURE pad = f.NewStructure("pad");
    StructureElement *p = f.Number(pad, "p", 1);
    // Pad accepts just the byte 0. This is what ends the run of floating structures when real data
    // comes.
    StructureElementSetMustMatch(p, true);
    Value *zero = nullptr;
    ValueCreate(&zero);
    ValueSetNumberUnsigned(zero, 0);
    StructureElementAddFixedValue(p, zero);
    ValueDestroy(zero);
    // a floating structure that maps nothing must not make the search go round
    HSTRUCTURE nothing = f.NewStructure("nothing");
    // Minimum and maximum are both 0, so this structure succeeds without using a byte. Added ahead
    // of pad, it could be chosen over and over without getting on.
    StructureSetRepeatMin(nothing, 0, nullptr);
    StructureSetRepeatMax(nothing, 0, nullptr);
    f.Number(nothing, "n", 1);
    StructureAddFloatingStructure(block, nothing);
    StructureAddFloatingStructure(block, pad);
    HSTRUCTURE item = f.NewStructure("item");
    f.Number(item, "i", 1);
    // The floating structures were added to block, not to file. That the pads appear in file shows
    // that it takes them from its building block.
    StructureSetBuildingBlock(file, block);
    // The result carries the name of the reference, so the lines below look for first and not for
    // item.
    f.Reference(file, item, "first");
    HSTRUCTURE missing = f.NewStructure("missing");
    StructureSetIsPlaceholder(missing, true);
    StructureElement *broken = f.Reference(file, missing, "broken");
    // The referenced structure is a mere placeholder. As an optional element it can go unmapped
    // without failing file.
    StructureElementSetRepeatMin(broken, 0, nullptr);
    bool failed = true;
    // Both zeros go to pad, one structure each. The 5 is not a pad, so it is left for the
    // reference, at bit 16.
    ASSERT_EQ(f.Map(Bytes({0, 0, 5}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Lines lines = f.Lines();
    EXPECT_TRUE(Contains(lines, "2 S pad 0+8")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Contains(lines, "2 S pad 8+8"));
    EXPECT_TRUE(Contains(lines, "2 S first 16+8"));
    EXPECT_TRUE(Contains(lines, "3 e i 16+8 =5"));
}

TEST(Mapper, ResultsShowWhereTheyWereReadAfterBitsWithoutResults)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    // an offset without a referenced structure reads its byte but adds no result
    f.Offset(file, "dangling", 1, OffsetTarget());
    f.Number(file, "after", 1);
    HSTRUCTURE inner = f.NewStructure("inner");
    f.Number(inner, "x", 1);
    f.Embed(file, inner);
    f.Number(file, "last", 1);
    bool failed = true;
    ASSERT_EQ(f.Map(Bytes({1, 2, 3, 4}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    // Byte 0 has no line of its own, and after must still show at bit 8. Positions taken by adding
    // up the lengths of the results would put every later line one byte too early.
    Lines expect = {"0 S - 0+32",     "1 S file 0+32", "2 e after 8+8 =2",
                    "2 S inner 16+8", "3 e x 16+8 =3", "2 e last 24+8 =4"};
    EXPECT_EQ(f.Lines(), expect);
}

TEST(Mapper, AnEmptyTrailingIterationLeavesNoStructureBehind)
{
    MapperFixture f;
    StructureElement *v = nullptr;
    f.Records(2, UINT64_MAX, &v);
    // With v optional, an iteration that finds too few bytes counts as a success of length zero
    // and not as a failure. The unlimited repetition has to end there all the same.
    StructureElementSetRepeatMin(v, 0, nullptr);
    HSTRUCTURE file = nullptr;
    // The start structure is fetched from the grammar so that odd can be added behind the rec that
    // Records embedded.
    GrammarQueryStartNode(f.grammar, &file);
    f.Binary(file, "odd", 1);
    bool failed = true;
    ASSERT_EQ(f.Map(Bytes({0, 1, 0, 2, 7}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    // Two records, then one byte that v cannot read. No "2 S rec" line may start at bit 32, where
    // odd takes the byte.
    Lines expect = {"0 S - 0+40",    "1 S file 0+40",  "2 S rec 0+16", "3 e v 0+16 =1",
                    "2 S rec 16+16", "3 e v 16+16 =2", "2 e odd 32+8"};
    EXPECT_EQ(f.Lines(), expect);
}

TEST(Mapper, MasksCarryTheirNamedValueOrTheMaskedBits)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    StructureElement *number = f.Number(file, "n", 1);
    // 0x35 & 0xF0 is 0x30, for which the mask has the name three.
    f.AddMask(number, "high", 0xF0, {{0x30, "three"}});
    // 0x35 & 0x0F is 5, and this mask just names 1. The result then holds the masked bits
    // themselves and has no name.
    f.AddMask(number, "low", 0x0F, {{0x1, "one"}});
    f.Number(file, "next", 1);
    bool failed = true;
    ASSERT_EQ(f.Map(Bytes({0x35, 9}), &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    // Both masks show the full 0+8 of their number, one level below it, and next starts at bit 8,
    // so masks use up no bytes.
    Lines expect = {"0 S - 0+16", "1 S file 0+16", "2 e n 0+8 =53", "3 m high 0+8", "3 m low 0+8", "2 e next 8+8 =9"};
    EXPECT_EQ(f.Lines(), expect);
    std::vector<HPARSINGRESULT> order;
    HPARSINGRESULT cur = nullptr;
    bool found = false;
    // Without a starting result the query gives the last one. The loop walks back from there and
    // inserts at the front, so order ends up in the sequence of the lines in expect.
    ResultsQueryPrev(f.results, nullptr, &cur, &found);
    while (found) {
        order.insert(order.begin(), cur);
        HPARSINGRESULT prev = nullptr;
        ResultsQueryPrev(f.results, cur, &prev, &found);
        cur = prev;
    }
    // Must hold before the indexes below are used: entry 3 is the high mask and entry 4 the low
    // one.
    ASSERT_EQ(order.size(), expect.size());
    struct Want {
        size_t index;
        uint64_t value;
        const char *name;
    } wants[] = {{3, 0x30, "three"}, {4, 0x5, nullptr}};
    for (const Want &w : wants) {
        Value *v = nullptr;
        uint64_t n = 0;
        ASSERT_EQ(ResultQueryValue(order[w.index], &v), RC_SUCCESS);
        ValueQueryNumberUnsigned(v, &n);
        EXPECT_EQ(n, w.value);
        // Stays null for a value without a name. EXPECT_STREQ takes two null pointers as equal,
        // which is how the low mask passes.
        HSTRING name = nullptr;
        ValueQueryName(v, &name);
        const char *text = nullptr;
        if (name)
            StringQueryUTF8String(name, &text);
        EXPECT_STREQ(text, w.name);
    }
}

TEST(Mapper, ScriptEntryPointsCarryTheNestingDepth)
{
    // a script element whose script maps the structure it stands in: without the
    // depth carried on this would never end
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    // The script maps file, the structure that contains the script element, and uses no bytes on
    // the way. The end of the data can therefore not stop it.
    f.Script(file, file, "again");
    f.debugLog = true;
    bool failed = false;
    ASSERT_EQ(f.Map(Bytes({1, 2, 3}), &failed), RC_SUCCESS);
    EXPECT_TRUE(f.HasMessage("Structure recursion level reached '257' - stop here"));
}

// Calls counted since the last reset. It is a global because the callback is registered without
// user data.
int gChanges = 0;
RC CountChange(HGRAMMAR, GRAMMAR_CHANGE_DATA *, void *)
{
    gChanges++;
    return RC_SUCCESS;
}

// A grammar file whose start structure is a grammar reference to another file.
std::string ReferringGrammar(const std::string &name, const std::string &referenced)
{
    // The structure holds nothing but the reference, so following it uses no bytes and a circle of
    // such files is limited by the nesting depth alone. The referenced name has no folder, and the
    // tests put the files side by side.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n<grammar name=\"" + name +
           "\" start=\"id:1\">\n<structure name=\"file\" id=\"1\">\n<grammarref name=\"nested\" id=\"2\" filename=\"" +
           referenced + "\"/>\n</structure>\n</grammar>\n</tgrm>\n";
}

TEST(Mapper, NestedMappersCarryTheNestingDepth)
{
    // grammar references found through the registry: a grammar that refers to
    // itself, and two that refer to each other
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("self.grammar"), ReferringGrammar("self", "self.grammar"));
    testsupport::WriteFile(dir.file("a.grammar"), ReferringGrammar("a", "b.grammar"));
    testsupport::WriteFile(dir.file("b.grammar"), ReferringGrammar("b", "a.grammar"));
    GrammarMgr *registry = nullptr;
    ASSERT_EQ(GrammarMgrCreate(&registry), RC_SUCCESS);
    // Only one of the two grammars that refer to each other is opened here. The other is reached
    // through its reference.
    for (const char *file : {"self.grammar", "a.grammar"}) {
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammarFile(registry, dir.file(file)), RC_SUCCESS) << file;
        f.debugLog = true;
        bool failed = false;
        ASSERT_EQ(f.Map(Bytes({1, 2, 3}), &failed), RC_SUCCESS) << file;
        EXPECT_TRUE(f.HasMessage("Structure recursion level reached '257' - stop here")) << file;
        // a change reaches the grammar's own listeners once (before and
        // after), however the references go round
        ASSERT_EQ(GrammarAddChangeCallback(f.grammar, CountChange, nullptr), RC_SUCCESS);
        // Reset after the mapping and just ahead of the renaming, so that the count belongs to
        // this one change.
        gChanges = 0;
        HSTRING renamed = f.Text("renamed");
        ASSERT_EQ(GrammarSetName(f.grammar, renamed), RC_SUCCESS);
        EXPECT_EQ(gChanges, 2) << file;
        // Taken off while the fixture still holds the grammar. The registry and its grammars live
        // on after this pass.
        GrammarRemoveChangeCallback(f.grammar, CountChange, nullptr);
    }
    // grammars that hold each other are released once their references are
    // dropped (setting the file name again drops the grammar found)
    int32_t count = 0;
    // The count is asked for anew on each pass, since dropping references may change what the
    // registry holds.
    for (int32_t i = 0; GrammarMgrQueryGrammarCount(registry, &count) == RC_SUCCESS && i < count; i++) {
        HGRAMMAR grammar = nullptr;
        HSTRUCTURE start = nullptr;
        StructureElement *nested = nullptr;
        ASSERT_EQ(GrammarMgrQueryGrammarByIndex(registry, i, &grammar), RC_SUCCESS);
        ASSERT_EQ(GrammarQueryStartNode(grammar, &start), RC_SUCCESS);
        ASSERT_EQ(StructureQueryElementByIndex(start, 0, &nested), RC_SUCCESS);
        HSTRING name = nullptr;
        ASSERT_EQ(StructureElementGrammarRefQueryFileName(nested, &name), RC_SUCCESS);
        HSTRING copy = nullptr;
        // A copy of its own is passed, because the string that was queried comes from the element
        // whose file name is being replaced.
        ASSERT_EQ(StringCreateCopy(&copy, name), RC_SUCCESS);
        ASSERT_EQ(StructureElementGrammarRefSetFileName(nested, copy), RC_SUCCESS);
        StringDestroy(copy);
    }
    // Comes after the fixtures are gone and the references are cut.
    mappertest::DestroyRegistry(registry);
}

// A grammar reference's nested mapping reports its progress through the run
// it maps in, so that a cancel ends it, and the run, there.
TEST(Mapper, NestedMappingsHearACancel)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("records.grammar"),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n"
                           "<grammar name=\"records\" start=\"id:1\">\n<structure name=\"records\" id=\"1\">\n"
                           "<structure name=\"rec\" id=\"2\" repeatmax=\"unlimited\">\n"
                           "<number name=\"v\" id=\"3\" type=\"integer\" length=\"1\"/>\n"
                           "</structure>\n</structure>\n</grammar>\n</tgrm>\n");
    testsupport::WriteFile(dir.file("outer.grammar"), ReferringGrammar("outer", "records.grammar"));
    GrammarMgr *registry = nullptr;
    ASSERT_EQ(GrammarMgrCreate(&registry), RC_SUCCESS);
    {
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammarFile(registry, dir.file("outer.grammar")), RC_SUCCESS);
        // 65536 one-byte records. The last is byte 65535, which is bit 524280 in the line looked
        // for below.
        const std::vector<uint8_t> bytes(64 * 1024, 7);
        ASSERT_EQ(f.Map(bytes), RC_SUCCESS);
        const size_t reports = f.progress.size();
        // The outer grammar holds a single element, so this many reports can only come from inside
        // the nested mapping.
        EXPECT_GT(reports, 100u);
        EXPECT_TRUE(Contains(f.Lines(), "4 e v 524280+8 =7"));
        f.cancelAt = 10;
        ASSERT_EQ(f.Map(bytes), RC_SUCCESS);
        // Reports 0 to 10. The one that was answered with a cancel is the last, in the nested
        // mapping and in the outer run.
        EXPECT_EQ(f.progress.size(), 11u);
        EXPECT_TRUE(f.HasMessage("Structure mapping canceled"));
        EXPECT_FALSE(Contains(f.Lines(), "4 e v 524280+8 =7"));
    }
    mappertest::DestroyRegistry(registry);
}

TEST(Mapper, RunsKeepNoPointerToTheirResults)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    f.Number(file, "v", 1);
    ASSERT_EQ(f.Map(Bytes({1})), RC_SUCCESS);
    // A made-up pointer that is not null, so that a query which writes nothing is told apart from
    // one that answers with null. It must not be followed.
    HPARSINGRESULTS current = reinterpret_cast<HPARSINGRESULTS>(1);
    StructureMapperQueryCurrentResults(f.mapper, &current);
    EXPECT_EQ(current, nullptr);
    // without results the run maps into its own and discards them
    ASSERT_EQ(f.Map(Bytes({1}), nullptr, false), RC_SUCCESS);
    // Same device as above. The grammar has no scripts, so no Lua engine is expected.
    ScriptEngine *engine = reinterpret_cast<ScriptEngine *>(1);
    EXPECT_EQ(StructureMapperQueryScriptEngine(f.mapper, SCRIPT_LANGUAGE_LUA, &engine), RC_SUCCESS);
    EXPECT_EQ(engine, nullptr);
}

// The Results of a script's `process` stay the mapper's current Results until
// the next run, which makes its own; the mapper releases the last one.
TEST(Mapper, KeptResultsLastUntilTheNextRun)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    f.Number(file, "v", 1);
    ASSERT_EQ(f.Map(Bytes({1, 2})), RC_SUCCESS);
    HPARSINGRESULTS first = nullptr, second = nullptr, current = nullptr;
    bool failed = true;
    ASSERT_EQ(StructureMapperProcessFileKeepingResults(f.mapper, &first, &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    ASSERT_EQ(StructureMapperQueryCurrentResults(f.mapper, &current), RC_SUCCESS);
    // The caller gets the mapper's own current Results, not a second set, and so does not destroy
    // them.
    EXPECT_EQ(current, first);
    int64_t count = 0;
    ASSERT_EQ(ResultsQueryResultCount(first, &count), RC_SUCCESS);
    // More than the entry for the file itself, which is there even when nothing was mapped.
    EXPECT_GT(count, 1);
    // A reference of the caller's own outlives the next run.
    HPARSINGRESULTS held = nullptr;
    // Has to be taken before the next run, which lets go of the Results in first. From then on
    // first must not be used, but held may be.
    ASSERT_EQ(ResultsCreateReference(&held, first), RC_SUCCESS);
    ASSERT_EQ(StructureMapperProcessFileKeepingResults(f.mapper, &second, &failed), RC_SUCCESS);
    ASSERT_EQ(StructureMapperQueryCurrentResults(f.mapper, &current), RC_SUCCESS);
    EXPECT_EQ(current, second);
    EXPECT_EQ(ResultsQueryResultCount(held, &count), RC_SUCCESS);
    // Gives back just the caller's reference. The Results of the second run stay with the mapper.
    EXPECT_EQ(ResultsDestroy(held), RC_SUCCESS);
    // A run into the caller's Results leaves no current Results behind.
    ASSERT_EQ(StructureMapperProcessFile(f.mapper, f.results, &failed), RC_SUCCESS);
    ASSERT_EQ(StructureMapperQueryCurrentResults(f.mapper, &current), RC_SUCCESS);
    EXPECT_EQ(current, nullptr);
    // Leaves kept Results behind on purpose, so that the fixture ends while the mapper still holds
    // some.
    ASSERT_EQ(StructureMapperProcessFileKeepingResults(f.mapper, &second, &failed), RC_SUCCESS);
}

TEST(Mapper, ScriptEntryPointsNeedARunAndCheckTheirRange)
{
    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("file", true);
    f.Number(file, "v", 1);
    ASSERT_EQ(f.Map(Bytes({1, 2})), RC_SUCCESS);
    int64_t bytes = 0;
    bool failed = false;
    // The run above is over, so there is no structure being mapped that the new results could be
    // added to.
    EXPECT_EQ(StructureMapperProcessStructure(f.mapper, file, &bytes, &failed), RC_INVALID_CONTEXT);
    EXPECT_TRUE(f.HasMessage("'mapStructure' needs a running mapping - no structure is being mapped"));
    // Position 0 and length 2 fit the file exactly, so the missing run is the sole reason for the
    // refusal that follows.
    BYTEARRAYRANGE all = {0, 2};
    EXPECT_EQ(StructureMapperProcessStructureAtPosition(f.mapper, file, all, &bytes, &failed), RC_INVALID_CONTEXT);
    // The null element is reported before the missing run, so the parameters are checked first.
    EXPECT_EQ(StructureMapperProcessElementWithSize(f.mapper, nullptr, 1, &bytes, &failed), RC_INVALID_PARAMETER);
    // Position 1 plus length 2 ends at 3 in a file of 2 bytes. This too is reported ahead of the
    // missing run.
    BYTEARRAYRANGE tooLong = {1, 2};
    EXPECT_EQ(StructureMapperProcessStructureAtPosition(f.mapper, file, tooLong, &bytes, &failed), RC_OUT_OF_RANGE);
    EXPECT_TRUE(f.HasMessage("Trying to map structure at position '1' with length '2' - exceeds file length '2'"));
    // An offset equal to the length is already outside. The call itself returns success and the
    // refusal shows in the message alone.
    EXPECT_EQ(StructureMapperSetCurrentOffset(f.mapper, 2), RC_SUCCESS);
    EXPECT_TRUE(f.HasMessage("Can't set current offset '2' - length is only '2'"));
    StructureMapper *none = nullptr;
    EXPECT_EQ(StructureMapperCreate(&none, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, nullptr, nullptr, nullptr),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
}

} // namespace

// The names of an expression are bound once per run, while what they stand
// for changes as the run goes on: a name no result has yet is not found (0)
// and is found once a result of it appears; an element's own value shadows
// older results of its name; two elements of a structure's length each keep
// their own value until the length is evaluated.
TEST(Mapper, ExpressionNamesFollowTheResultsAsTheyAppear)
{
    // A row gives the grammar, the bytes, the lines that must be among the results, and how many
    // lookups are reported as not found.
    struct Case {
        const char *what;
        // A plain function pointer, which the lambdas fit because they capture nothing. An ASSERT
        // that fails inside one leaves just the lambda, and the test goes on with the grammar
        // built so far.
        void (*build)(MapperFixture &f);
        std::vector<uint8_t> bytes;
        std::vector<std::string> lines;
        int notFound; // "Variable ... not found" messages
    };
    const Case cases[] = {
        {"two elements of the length",
         [](MapperFixture &f) {
             HSTRUCTURE file = f.NewStructure("file", true);
             HSTRUCTURE chunk = f.NewStructure("chunk");
             StructureSetRepeatMax(chunk, UINT64_MAX, nullptr);
             // Needs both elements of the same iteration: 3 + 1 = 4 bytes, then 1 + 5 = 6 bytes.
             // Worked out too early, the second chunk would use the b of the first and get 1 + 1 =
             // 2.
             ASSERT_EQ(StructureSetLength(chunk, 0, f.Text("a + b"), LENGTH_UNIT_BYTES), RC_SUCCESS);
             f.Number(chunk, "a", 1);
             f.Number(chunk, "b", 1);
             f.Embed(file, chunk);
         },
         {3, 1, 0xEE, 0xEE, 1, 5, 0xEE, 0xEE, 0xEE, 0xEE},
         {"2 S chunk 0+32", "3 e a 0+8 =3", "3 e b 8+8 =1", "2 S chunk 32+48"},
         0},
        {"a name nothing has",
         [](MapperFixture &f) {
             HSTRUCTURE file = f.NewStructure("file", true);
             StructureElement *d = f.Binary(file, "d", 1);
             // The unknown name counts as 0, so d gets 0 + 1 = 1 byte and the one failed lookup is
             // reported.
             ASSERT_EQ(StructureElementSetLength(d, 0, f.Text("nosuch + 1"), LENGTH_UNIT_BYTES), RC_SUCCESS);
         },
         {0xAA, 0xBB},
         {"2 e d 0+8"},
         1},
        {"a name that appears later",
         [](MapperFixture &f) {
             HSTRUCTURE file = f.NewStructure("file", true);
             HSTRUCTURE rec = f.NewStructure("rec");
             StructureSetRepeatMax(rec, 2, nullptr);
             StructureElement *d = f.Binary(rec, "d", 1);
             // In the first iteration there is no n yet, so d has 0 + 1 = 1 byte. That iteration
             // then reads n = 2, and the next d has 3 bytes, from bit 16.
             ASSERT_EQ(StructureElementSetLength(d, 0, f.Text("n + 1"), LENGTH_UNIT_BYTES), RC_SUCCESS);
             f.Number(rec, "n", 1);
             f.Embed(file, rec);
         },
         {0xAA, 2, 0xBB, 0xBB, 0xBB, 9},
         {"3 e d 0+8", "3 e n 8+8 =2", "3 e d 16+24", "3 e n 40+8 =9"},
         1},
        {"an element's own value shadows an older result of its name",
         [](MapperFixture &f) {
             HSTRUCTURE file = f.NewStructure("file", true);
             HSTRUCTURE a = f.NewStructure("A");
             f.Number(a, "v", 1);
             HSTRUCTURE b = f.NewStructure("B");
             StructureElement *v = f.Number(b, "v", 1);
             // Here v stands for the byte just read, 5, and not for the 7 in A, so the result is
             // 10.
             ASSERT_EQ(StructureElementNumberSetValueExpression(v, f.Text("v * 2")), RC_SUCCESS);
             // the computed value, found by its name, is the length of d
             StructureElement *d = f.Binary(b, "d", 1);
             // Takes the computed 10, which makes 80 bits. The bare byte would give 40 bits, and
             // the v of A 56.
             ASSERT_EQ(StructureElementSetLength(d, 0, f.Text("v"), LENGTH_UNIT_BYTES), RC_SUCCESS);
             f.Embed(file, a);
             f.Embed(file, b);
         },
         {7, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
         {"3 e v 0+8 =7", "3 e d 16+80"},
         0},
        {"a length that sets its own name before it reads it",
         [](MapperFixture &f) {
             HSTRUCTURE file = f.NewStructure("file", true);
             StructureElement *d = f.Binary(file, "d", 1);
             // The name y is no element, but the expression has given it a value before reading
             // it, so nothing is reported as not found.
             ASSERT_EQ(StructureElementSetLength(d, 0, f.Text("y = 2; y"), LENGTH_UNIT_BYTES), RC_SUCCESS);
         },
         {0xAA, 0xBB, 0xCC},
         {"2 e d 0+16"},
         0},
        {"a length that reads a name before it sets it",
         [](MapperFixture &f) {
             HSTRUCTURE file = f.NewStructure("file", true);
             StructureElement *d = f.Binary(file, "d", 1);
             // At the first step y has no value and counts as 0, which is reported once. The later
             // y = 2 does not reach back, so the length is 0 + 2 and not 4.
             ASSERT_EQ(StructureElementSetLength(d, 0, f.Text("z = y; y = 2; z + 2"), LENGTH_UNIT_BYTES), RC_SUCCESS);
         },
         {0xAA, 0xBB, 0xCC},
         {"2 e d 0+16"},
         1},
        {"a structure's length that sets its own name before it reads it",
         [](MapperFixture &f) {
             HSTRUCTURE file = f.NewStructure("file", true);
             HSTRUCTURE rec = f.NewStructure("rec");
             // The same as for an element's length, but on a structure: rec is 2 bytes long
             // although its b takes just one.
             ASSERT_EQ(StructureSetLength(rec, 0, f.Text("y = 2; y"), LENGTH_UNIT_BYTES), RC_SUCCESS);
             f.Binary(rec, "b", 1);
             f.Embed(file, rec);
         },
         {0xAA, 0xBB, 0xCC},
         {"2 S rec 0+16"},
         0},
    };
    for (const Case &c : cases) {
        MapperFixture f;
        c.build(f);
        bool failed = true;
        ASSERT_EQ(f.Map(c.bytes, &failed), RC_SUCCESS) << c.what;
        Lines lines = f.Lines();
        for (const std::string &line : c.lines)
            EXPECT_TRUE(Contains(lines, line)) << c.what << ": " << line << " in " << ::testing::PrintToString(lines);
        // Counts the start of the message whatever the name, so a failed lookup of an unexpected
        // name shows too.
        EXPECT_EQ(f.CountMessages("Variable '"), c.notFound) << c.what;
    }
}

// A number's least, greatest and fixed values decide alike whether the run
// says why (debug messages) or not: a value outside them is refused where it
// must match and kept where it need not.
TEST(Mapper, NumberChecksDecideAlikeWithAndWithoutMessages)
{
    // Each row is a single one-byte number, the limits on it, and whether its result is to be
    // kept. As signed numbers 0xFF is -1 and 0xFE is -2.
    struct Case {
        const char *what;
        int64_t minimum, maximum; // INT64_MIN / INT64_MAX: none
        std::vector<uint64_t> fixed;
        bool mustMatch;
        bool signedNumber;
        uint8_t byte;
        bool kept;
    } cases[] = {
        {"below the least", 5, INT64_MAX, {}, true, false, 4, false},
        {"at the least", 5, INT64_MAX, {}, true, false, 5, true},
        {"below the least, need not match", 5, INT64_MAX, {}, false, false, 4, true},
        {"above the greatest", INT64_MIN, 5, {}, true, false, 6, false},
        {"at the greatest", INT64_MIN, 5, {}, true, false, 5, true},
        {"a fixed value", INT64_MIN, INT64_MAX, {1, 2}, true, false, 2, true},
        {"no fixed value", INT64_MIN, INT64_MAX, {1, 2}, true, false, 3, false},
        {"signed against a signed least", -1, INT64_MAX, {}, true, true, 0xFF, true},
        {"signed below a signed least", -1, INT64_MAX, {}, true, true, 0xFE, false},
    };
    for (const Case &c : cases) {
        std::vector<Lines> seen;
        // The same grammar and byte are mapped once without and once with debug messages, each in
        // a new fixture.
        for (bool debug : {false, true}) {
            MapperFixture f;
            f.debugLog = debug;
            StructureElement *v = nullptr;
            f.Records(1, 1, &v);
            StructureElementSetMustMatch(v, c.mustMatch);
            if (c.signedNumber) {
                ASSERT_EQ(StructureElementNumberSetSigned(v, SIGNED_TYPE_SIGNED), RC_SUCCESS);
            }
            // Makes a new value that the caller has to look after. It uses EXPECT because a failed
            // ASSERT returns without a value, which a function that returns one cannot do.
            auto number = [](int64_t n) {
                Value *value = nullptr;
                EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
                EXPECT_EQ(ValueSetNumberSigned(value, n), RC_SUCCESS);
                return value;
            };
            // The two extreme values mean that no limit is set at all, so they are not passed on
            // as limits.
            if (c.minimum != INT64_MIN) {
                // The new value is handed over here and not released by the test, unlike the fixed
                // values below, which the test destroys after adding them.
                ASSERT_EQ(StructureElementSetMinValue(v, number(c.minimum)), RC_SUCCESS);
            }
            if (c.maximum != INT64_MAX) {
                ASSERT_EQ(StructureElementSetMaxValue(v, number(c.maximum)), RC_SUCCESS);
            }
            for (uint64_t n : c.fixed) {
                Value *fixed = number(static_cast<int64_t>(n));
                ASSERT_EQ(StructureElementAddFixedValue(v, fixed), RC_SUCCESS);
                ValueDestroy(fixed);
            }
            // The failed flag is not asked for. Whether v is among the results decides.
            ASSERT_EQ(f.Map(Bytes({c.byte}), nullptr), RC_SUCCESS) << c.what;
            Lines lines = f.Lines();
            // Compares the first eight characters, which are exactly "3 e v 0+", so the length and
            // the value after them do not matter.
            bool kept = std::any_of(lines.begin(), lines.end(),
                                    [](const std::string &l) { return l.compare(0, 8, "3 e v 0+") == 0; });
            EXPECT_EQ(kept, c.kept) << c.what << (debug ? " (debug)" : "") << ::testing::PrintToString(lines);
            seen.push_back(lines);
        }
        // Stronger than the check of kept: every line has to agree between the two runs, lengths
        // and values included.
        EXPECT_EQ(seen[0], seen[1]) << c.what;
    }
}
