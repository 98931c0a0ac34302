// Comparisons of byte arrays over files, and the XML export checked by
// xmllint and by reading it back.
#include "diffhelpers.h"
#include "gio.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace difftest;
using testsupport::RunCommand;
using testsupport::ShellQuote;

namespace {

// The array is read by the caller after both local handles, storage and stream, have been
// destroyed here, so the tests depend on it keeping what it needs of them. The caller destroys the
// array.
ByteArray *FileArray(const std::string &path)
{
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_READ, path.c_str()), RC_SUCCESS);
    EXPECT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    ByteStorageDestroy(storage);
    GioDestroy(stream);
    return array;
}

// Truncating keeps the tail of a longer earlier file from staying behind the new XML. The stream
// is closed, and the result of that checked, before the file is read back, so that the text is
// complete.
std::string Export(Diff *diff, const std::string &path)
{
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.c_str()), RC_SUCCESS);
    EXPECT_EQ(DiffExportToStream(diff, stream), RC_SUCCESS);
    EXPECT_EQ(GioClose(stream), RC_SUCCESS);
    GioDestroy(stream);
    return testsupport::ReadFile(path);
}

// Sums the exported lengths per side in bytes with python3's XML parser.
std::string SumWithPython(const std::string &path)
{
    // Each length is first brought to bits, so length 10 with unit byte counts as 80. The one line
    // printed holds the summed reference and candidate bytes, the two sizes claimed by the root
    // element, and the number of entries.
    return testsupport::RunPython(R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
def bits(e, name):
    return int(e.get(name)) * (8 if e.get('unit') == 'byte' else 1)
r = c = 0
for e in root:
    if e.tag == 'equal':
        r += bits(e, 'length'); c += bits(e, 'length')
    else:
        r += bits(e, 'reference'); c += bits(e, 'candidate')
print(r // 8, c // 8, bits(root, 'reference') // 8, bits(root, 'candidate') // 8, len(root))
)",
                                  ShellQuote(path));
}

} // namespace

TEST(DiffArrays, FilesCompareLikeMemoryAndExportAddsUp)
{
    testsupport::TempDir dir;
    std::mt19937_64 random(31);
    // With only eight byte values, chance matches are frequent and there are many ways to line the
    // sides up, so equal entry lists mean the same choices were made over files and over memory.
    const Bytes reference = RandomBytes(random, 2000, 8);
    const Bytes candidate = Mutate(reference, random, 12, 8);
    testsupport::WriteFile(dir.file("ref"), reference);
    testsupport::WriteFile(dir.file("cand"), candidate);
    ByteArray *a = FileArray(dir.file("ref"));
    ByteArray *b = FileArray(dir.file("cand"));
    // Both arrays serve all seven runs, so a comparison has to leave its inputs readable for the
    // next one.
    for (int algorithm = 1; algorithm <= 7; algorithm++) {
        Diff *diff = nullptr;
        ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        ASSERT_EQ(DiffCompute(diff, algorithm, a, b), RC_SUCCESS) << algorithm;
        std::vector<Entry> fromMemory;
        ASSERT_EQ(RunAlgorithm(algorithm, reference, candidate, &fromMemory), RC_SUCCESS);
        EXPECT_EQ(Entries(diff), fromMemory) << algorithm;

        const std::string path = dir.file("export" + std::to_string(algorithm) + ".xml");
        Export(diff, path);
        // Starting at -1 makes the check fail if the status is never filled in.
        int status = -1;
        RunCommand("xmllint --noout " + ShellQuote(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << algorithm;
        std::ostringstream expected;
        // The sizes are expected twice: first as the sums over the entries, then as the root's own
        // attributes. The newline is the one Python's print adds.
        expected << reference.size() << " " << candidate.size() << " " << reference.size() << " " << candidate.size()
                 << " " << fromMemory.size() << "\n";
        EXPECT_EQ(SumWithPython(path), expected.str()) << algorithm;
        DiffDestroy(diff);
    }
    ByteArrayDestroy(a);
    ByteArrayDestroy(b);
}

// Byte by byte as the plain walk defines it: alternate runs of equal and
// different bytes over the common length, the surplus one closing difference
// (a pending different run joins it).
std::vector<Entry> PlainByteByByte(const Bytes &reference, const Bytes &candidate)
{
    // ABCDEF against ABxy has 4 bytes in common. AB gives Equal(16); the differing run of 2 ends
    // at the common length and stays pending. The closing difference is then 2 + 2 reference bytes
    // and 0 + 2 candidate bytes, Difference(32, 16).
    std::vector<Entry> entries;
    const size_t common = std::min(reference.size(), candidate.size());
    size_t i = 0;
    uint64_t pending = 0;
    while (i < common) {
        // The flag is taken from the byte at i itself, so the inner loop advances at least once
        // and the outer one always ends.
        const bool equal = reference[i] == candidate[i];
        size_t n = 0;
        while (i + n < common && (reference[i + n] == candidate[i + n]) == equal)
            ++n;
        i += n;
        if (equal)
            entries.push_back(Equal(n * 8));
        else if (i < common)
            entries.push_back(Difference(n * 8, n * 8));
        else
            pending = n;
    }
    // The pending run is counted on both sides, as its bytes exist in both. If nothing is pending
    // and the sizes match, both sums are 0 and no closing entry is made.
    const uint64_t referenceLeft = reference.size() - common + pending,
                   candidateLeft = candidate.size() - common + pending;
    if (referenceLeft + candidateLeft > 0)
        entries.push_back(Difference(referenceLeft * 8, candidateLeft * 8));
    return entries;
}

// Files of 1 to 21 MiB with changes at and around the places where the
// comparison reads its next part (every MiB), compares its next block (every
// 4 KiB) and reports progress (every 10 MiB): the entries of the plain walk.
TEST(DiffArrays, ByteByByteOverFilesAgreesWithThePlainWalk)
{
    testsupport::TempDir dir;
    std::mt19937_64 random(41);
    const size_t mib = 1u << 20;
    // The sizes end just before a MiB boundary, exactly on one, and a few bytes after one, which
    // leaves a very short last part.
    for (const size_t size : {mib - 1, mib, 3 * mib + 5, 10 * mib, 21 * mib + 3}) {
        Bytes reference = RandomBytes(random, size, 256);
        Bytes candidate = reference;
        // Equal runs of about a block's length between single changed
        // bytes, changes around every MiB, and some anywhere.
        std::vector<size_t> places;
        // The step is one more than the gap, so a gap counts the untouched bytes between two
        // changes: places 0, 4096 and 8193 leave equal runs of 4095 and 4096 bytes.
        const size_t gaps[] = {4095, 4096, 4097, 8191, 8192, 8193, 1, 2};
        for (size_t at = 0, k = 0; at < 200000; at += 1 + gaps[k++ % 8])
            places.push_back(at);
        for (size_t boundary = mib; boundary < size; boundary += mib)
            for (const size_t at : {boundary - 1, boundary, boundary + 2})
                places.push_back(at);
        for (int k = 0; k < 50; ++k)
            places.push_back(random() % size);
        // The XOR value is 1 to 255, never 0, so a single change always alters the byte. A place
        // listed twice may get its old value back, which does no harm: the expected entries are
        // worked out from the finished candidate.
        for (const size_t at : places)
            if (at < size)
                candidate[at] = static_cast<uint8_t>(candidate[at] ^ (1 + random() % 255));
        // Adds 0 to 4 zero bytes, so the closing difference is tried with and without a surplus.
        candidate.resize(size + random() % 5);
        testsupport::WriteFile(dir.file("ref"), reference);
        testsupport::WriteFile(dir.file("cand"), candidate);
        ByteArray *a = FileArray(dir.file("ref"));
        ByteArray *b = FileArray(dir.file("cand"));
        Diff *diff = nullptr;
        ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        ASSERT_EQ(DiffCompute(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, a, b), RC_SUCCESS);
        EXPECT_EQ(Entries(diff), PlainByteByByte(reference, candidate)) << size << " bytes";
        DiffDestroy(diff);
        ByteArrayDestroy(a);
        ByteArrayDestroy(b);
    }
}

TEST(DiffArrays, DirectEntryPointsAndBadArguments)
{
    ByteArray *a = MakeArray(B("ABCDEF"));
    ByteArray *b = MakeArray(B("ABXCDEF"));
    Diff *diff = nullptr;
    ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    // These functions are called directly, without going through DiffCompute and its algorithm
    // number.
    const FNDIFFALGORITHM entries[] = {DiffRunAdvanced, DiffRunBsDiff,        DiffRunByteByByte,
                                       DiffRunCipr,     DiffRunHuntSzymanski, DiffRunLcs};
    for (FNDIFFALGORITHM run : entries) {
        // One diff serves all the runs. Entries left from an earlier run would carry CheckCover
        // past the end of both sides.
        ASSERT_EQ(DiffReset(diff), RC_SUCCESS);
        ASSERT_EQ(run(diff, a, b, nullptr, nullptr), RC_SUCCESS);
        // The algorithms may split the same pair differently, so only a valid cover is asked for,
        // not particular entries.
        CheckCover(Entries(diff), B("ABCDEF"), B("ABXCDEF"));
    }
    // A null array, a null diff and a number one past the last algorithm must each be turned down
    // with a code.
    EXPECT_EQ(DiffCompute(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, nullptr, b), RC_INVALID_PARAMETER);
    EXPECT_EQ(DiffCompute(nullptr, 3, a, b), RC_INVALID_PARAMETER);
    EXPECT_EQ(DiffCompute(diff, DIFF_ALGORITHM_BYTE_BY_BYTE_2 + 1, a, b), RC_INVALID_PARAMETER);
    DiffDestroy(diff);
    ByteArrayDestroy(a);
    ByteArrayDestroy(b);
}

TEST(DiffExport, EntriesInWholeBytesElseInBits)
{
    testsupport::TempDir dir;
    // Bytes are used only when every length of the entry divides by 8: 80 bits become 10 bytes, 12
    // stay bits. A difference has one unit for both sides, so in (16, 12) the 16 stays in bits
    // too, while in (16, 0) the 0 counts as whole bytes.
    struct Case {
        std::vector<Entry> entries;
        std::vector<std::string> lines; // the entry elements, in order
    } cases[] = {
        {{}, {}},
        {{Equal(80), Equal(12)}, {"<equal length=\"10\" unit=\"byte\"/>", "<equal length=\"12\" unit=\"bit\"/>"}},
        {{Difference(16, 12), Difference(16, 0), Difference(0, 24)},
         {"<difference reference=\"16\" candidate=\"12\" unit=\"bit\"/>",
          "<difference reference=\"2\" candidate=\"0\" unit=\"byte\"/>",
          "<difference reference=\"0\" candidate=\"3\" unit=\"byte\"/>"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        Diff *diff = nullptr;
        ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        // Adding the entries directly allows lengths such as 12 bits, which whole-byte inputs
        // would not give.
        for (const Entry &e : c.entries)
            ASSERT_EQ(e.type == DIFF_ENTRY_EQUAL ? DiffAddEqual(diff, e.first)
                                                 : DiffAddDifference(diff, e.first, e.second),
                      RC_SUCCESS);
        const std::string path = dir.file("e" + std::to_string(n++) + ".xml");
        const std::string text = Export(diff, path);
        int status = -1;
        RunCommand("xmllint --noout " + ShellQuote(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << text;
        std::istringstream in(text);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line)) {
            // Indentation is stripped and blank lines are dropped, so the test does not fix the
            // layout beyond one element per line.
            const size_t start = line.find_first_not_of(" \t");
            if (start != std::string::npos)
                lines.push_back(line.substr(start));
        }
        // This has to be an ASSERT, since lines[1] is used right after it.
        ASSERT_GE(lines.size(), 2u) << text;
        EXPECT_EQ(lines.front(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(lines[1].rfind("<diff ", 0), 0u) << text;
        std::vector<std::string> entries;
        for (size_t i = 2; i < lines.size(); i++) {
            if (lines[i] != "</diff>")
                entries.push_back(lines[i]);
        }
        // Without entries the root closes itself on its own line; otherwise a separate closing tag
        // must come last.
        if (c.entries.empty())
            EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "/>") << text;
        else
            EXPECT_EQ(lines.back(), "</diff>");
        EXPECT_EQ(entries, c.lines);
        DiffDestroy(diff);
    }
}
