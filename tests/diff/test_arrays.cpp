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
    const Bytes reference = RandomBytes(random, 2000, 8);
    const Bytes candidate = Mutate(reference, random, 12, 8);
    testsupport::WriteFile(dir.file("ref"), reference);
    testsupport::WriteFile(dir.file("cand"), candidate);
    ByteArray *a = FileArray(dir.file("ref"));
    ByteArray *b = FileArray(dir.file("cand"));
    for (int algorithm = 1; algorithm <= 7; algorithm++) {
        Diff *diff = nullptr;
        ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
        ASSERT_EQ(DiffCompute(diff, algorithm, a, b), RC_SUCCESS) << algorithm;
        std::vector<Entry> fromMemory;
        ASSERT_EQ(RunAlgorithm(algorithm, reference, candidate, &fromMemory), RC_SUCCESS);
        EXPECT_EQ(Entries(diff), fromMemory) << algorithm;

        const std::string path = dir.file("export" + std::to_string(algorithm) + ".xml");
        Export(diff, path);
        int status = -1;
        RunCommand("xmllint --noout " + ShellQuote(path) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << algorithm;
        std::ostringstream expected;
        expected << reference.size() << " " << candidate.size() << " " << reference.size() << " " << candidate.size()
                 << " " << fromMemory.size() << "\n";
        EXPECT_EQ(SumWithPython(path), expected.str()) << algorithm;
        DiffDestroy(diff);
    }
    ByteArrayDestroy(a);
    ByteArrayDestroy(b);
}

TEST(DiffArrays, DirectEntryPointsAndBadArguments)
{
    ByteArray *a = MakeArray(B("ABCDEF"));
    ByteArray *b = MakeArray(B("ABXCDEF"));
    Diff *diff = nullptr;
    ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    const FNDIFFALGORITHM entries[] = {DiffRunAdvanced, DiffRunBsDiff,        DiffRunByteByByte,
                                       DiffRunCipr,     DiffRunHuntSzymanski, DiffRunLcs};
    for (FNDIFFALGORITHM run : entries) {
        ASSERT_EQ(DiffReset(diff), RC_SUCCESS);
        ASSERT_EQ(run(diff, a, b, nullptr, nullptr), RC_SUCCESS);
        CheckCover(Entries(diff), B("ABCDEF"), B("ABXCDEF"));
    }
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
            const size_t start = line.find_first_not_of(" \t");
            if (start != std::string::npos)
                lines.push_back(line.substr(start));
        }
        ASSERT_GE(lines.size(), 2u) << text;
        EXPECT_EQ(lines.front(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        EXPECT_EQ(lines[1].rfind("<diff ", 0), 0u) << text;
        std::vector<std::string> entries;
        for (size_t i = 2; i < lines.size(); i++) {
            if (lines[i] != "</diff>")
                entries.push_back(lines[i]);
        }
        if (c.entries.empty())
            EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "/>") << text;
        else
            EXPECT_EQ(lines.back(), "</diff>");
        EXPECT_EQ(entries, c.lines);
        DiffDestroy(diff);
    }
}
