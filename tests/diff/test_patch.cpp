// Patches: recognition of bsdiff files, their header against python3's
// struct, and the bounds of every control triple.
#include "gio.h"
#include "qopatchbs.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using testsupport::ShellQuote;

namespace {

typedef std::vector<uint8_t> Bytes;

Gio *OpenAt(const std::string &path, FILEPOS position)
{
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_READ, path.c_str()), RC_SUCCESS);
    EXPECT_EQ(GioSeek(stream, position, GIO_SEEK_SET), RC_SUCCESS);
    return stream;
}

FILEPOS Tell(Gio *stream)
{
    FILEPOS position = -1;
    EXPECT_EQ(GioTell(stream, &position), RC_SUCCESS);
    return position;
}

void Put(Bytes &out, int64_t value)
{
    uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
    if (value < 0)
        magnitude |= 1ull << 63;
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<uint8_t>(magnitude >> (8 * i)));
}

Bytes Triples(const std::vector<BSPATCH_TRIPLE> &triples)
{
    Bytes out;
    for (const BSPATCH_TRIPLE &t : triples) {
        Put(out, t.copyLength);
        Put(out, t.extraLength);
        Put(out, t.seek);
    }
    return out;
}

std::vector<BYTEARRAYRANGE> Copies(Patch *patch)
{
    int32_t count = 0;
    EXPECT_EQ(PatchQueryOperationCount(patch, &count), RC_SUCCESS);
    std::vector<BYTEARRAYRANGE> out;
    for (int32_t i = 0; i < count; i++) {
        int32_t kind = 0;
        BYTEARRAYRANGE range{};
        EXPECT_EQ(PatchQueryOperation(patch, i, &kind, &range), RC_SUCCESS);
        EXPECT_EQ(kind, PATCH_OPERATION_COPY);
        out.push_back(range);
    }
    return out;
}

} // namespace

TEST(Patch, ShortOrForeignFilesAreRefusedWhereTheyStand)
{
    testsupport::TempDir dir;
    struct Case {
        const char *bytes;
        FILEPOS at;
    } cases[] = {
        {"", 0}, {"BSDIF", 0}, {"xxBSDIFF4", 2}, {"BSDIFF41 and more bytes", 0}, {"GIF89a....", 3},
    };
    for (const Case &c : cases) {
        testsupport::WriteFile(dir.file("p"), std::string(c.bytes));
        Gio *stream = OpenAt(dir.file("p"), c.at);
        Patch *patch = nullptr;
        ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
        EXPECT_EQ(PatchReadFromFile(patch, stream), RC_INVALID_FORMAT) << c.bytes;
        EXPECT_EQ(Tell(stream), c.at) << c.bytes;
        BSPATCH_HEADER header{};
        EXPECT_EQ(BsPatchReadHeader(stream, std::strlen(c.bytes), &header), RC_INVALID_FORMAT) << c.bytes;
        EXPECT_EQ(Tell(stream), c.at) << c.bytes;
        EXPECT_EQ(PatchDestroy(patch), RC_SUCCESS); // no operations: no error
        GioDestroy(stream);
    }
}

TEST(Patch, ProbeFindsTheIdentifierWhereverTheStreamIs)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("p"), std::string("1234BSDIFF40") + std::string(24, '\0'));
    Gio *stream = OpenAt(dir.file("p"), 4);
    bool accepted = false;
    ASSERT_EQ(BsPatchProbe(stream, &accepted), RC_SUCCESS);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(Tell(stream), 4);
    ASSERT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
    ASSERT_EQ(BsPatchProbe(stream, &accepted), RC_SUCCESS);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(Tell(stream), 0);
    GioDestroy(stream);
}

TEST(Patch, HeaderOfDebiansBsdiffEqualsPythonStruct)
{
    if (!testsupport::HaveProgram("bsdiff"))
        GTEST_SKIP() << "bsdiff is not installed";
    testsupport::TempDir dir;
    std::mt19937_64 random(4);
    std::string old(200000, '\0');
    for (char &c : old)
        c = static_cast<char>(random() % 64);
    std::string changed = old.substr(0, 50000) + "inserted text" + old.substr(50100);
    changed[120000] ^= 1;
    testsupport::WriteFile(dir.file("old"), old);
    testsupport::WriteFile(dir.file("new"), changed);
    int status = -1;
    testsupport::RunCommand("bsdiff " + ShellQuote(dir.file("old")) + " " + ShellQuote(dir.file("new")) + " " +
                                ShellQuote(dir.file("p.bsdiff")),
                            &status);
    ASSERT_EQ(status, 0);
    const std::string expected = testsupport::RunPython("import struct, sys\n"
                                                        "d = open(sys.argv[1], 'rb').read()\n"
                                                        "m, c, f, n = struct.unpack('<8sQQQ', d[:32])\n"
                                                        "print(m.decode(), c, f, n, len(d))\n",
                                                        ShellQuote(dir.file("p.bsdiff")));

    Gio *stream = OpenAt(dir.file("p.bsdiff"), 0);
    FILEPOS size = 0;
    ASSERT_EQ(GioQuerySize(stream, &size), RC_SUCCESS);
    bool accepted = false;
    ASSERT_EQ(BsPatchProbe(stream, &accepted), RC_SUCCESS);
    EXPECT_TRUE(accepted);
    BSPATCH_HEADER header{};
    ASSERT_EQ(BsPatchReadHeader(stream, static_cast<uint64_t>(size), &header), RC_SUCCESS);
    EXPECT_EQ("BSDIFF40 " + std::to_string(header.controlBlockLength) + " " + std::to_string(header.diffBlockLength) +
                  " " + std::to_string(header.newFileLength) + " " + std::to_string(size) + "\n",
              expected);
    EXPECT_EQ(header.newFileLength, changed.size());
    EXPECT_EQ(Tell(stream), BSPATCH_HEADER_SIZE);

    // Debian compresses the control block: it is recognised, not decoded.
    std::vector<uint8_t> control(header.controlBlockLength);
    uint64_t got = 0;
    ASSERT_EQ(GioRead(stream, control.data(), control.size(), &got), RC_SUCCESS);
    ASSERT_EQ(got, control.size());
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    bool decoded = true;
    const uint64_t extra = static_cast<uint64_t>(size) - 32 - header.controlBlockLength - header.diffBlockLength;
    ASSERT_EQ(BsPatchAddOperations(patch, &header, control.data(), extra, &decoded), RC_SUCCESS);
    EXPECT_FALSE(decoded);
    int32_t count = -1;
    PatchQueryOperationCount(patch, &count);
    EXPECT_EQ(count, 0);
    PatchDestroy(patch);
    GioDestroy(stream);
}

TEST(Patch, HeaderLengthsMustFitTheFile)
{
    testsupport::TempDir dir;
    struct Case {
        uint64_t control, diff, length;
        uint64_t fileSize;
        RC expected;
    } cases[] = {
        {10, 20, 5, 62, RC_SUCCESS},
        {10, 20, 5, 61, RC_INVALID_FORMAT},        // the diff block runs past the end
        {1ull << 63, 0, 0, 64, RC_INVALID_FORMAT}, // not a length
        {0, 0, 1ull << 63, 64, RC_INVALID_FORMAT},
        {~0ull - 10, 20, 0, 64, RC_INVALID_FORMAT}, // a sum that would wrap
    };
    for (const Case &c : cases) {
        Bytes bytes(std::begin("BSDIFF40"), std::begin("BSDIFF40") + 8);
        for (uint64_t v : {c.control, c.diff, c.length})
            for (int i = 0; i < 8; i++)
                bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        bytes.resize(c.fileSize, 0);
        testsupport::WriteFile(dir.file("p"), bytes);
        Gio *stream = OpenAt(dir.file("p"), 0);
        BSPATCH_HEADER header{};
        EXPECT_EQ(BsPatchReadHeader(stream, c.fileSize, &header), c.expected) << c.control << " " << c.diff;
        EXPECT_EQ(Tell(stream), c.expected == RC_SUCCESS ? BSPATCH_HEADER_SIZE : 0);
        GioDestroy(stream);
    }
}

TEST(Patch, ControlTriplesBecomeCopiesWithinBounds)
{
    // New file 100 bytes; diff block 70 bytes (the copies), extra block 30.
    const BSPATCH_HEADER header{0, 70, 100};
    struct Case {
        const char *what;
        std::vector<BSPATCH_TRIPLE> triples;
        RC expected;
        std::vector<BYTEARRAYRANGE> copies;
    } cases[] = {
        {"a valid patch", {{40, 10, 5}, {30, 20, -60}, {0, 0, 0}}, RC_SUCCESS, {{0, 40}, {45, 30}}},
        {"negative copy", {{-1, 0, 0}}, RC_INVALID_FORMAT, {}},
        {"negative extra", {{10, -5, 0}}, RC_INVALID_FORMAT, {}},
        {"copy past the new file", {{60, 30, 0}, {20, 0, 0}}, RC_INVALID_FORMAT, {}},
        {"copy past the diff block", {{71, 29, 0}}, RC_INVALID_FORMAT, {}},
        {"extra past the extra block", {{40, 31, 0}, {29, 0, 0}}, RC_INVALID_FORMAT, {}},
        {"copy before the source", {{10, 0, -20}, {60, 30, 0}}, RC_INVALID_FORMAT, {}},
        {"seek that overflows", {{10, 0, INT64_MAX}, {60, 30, 0}}, RC_INVALID_FORMAT, {}},
        {"too few bytes made", {{40, 10, 0}}, RC_INVALID_FORMAT, {}},
    };
    for (const Case &c : cases) {
        Bytes block = Triples(c.triples);
        BSPATCH_HEADER h = header;
        h.controlBlockLength = block.size();
        Patch *patch = nullptr;
        ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
        bool decoded = false;
        EXPECT_EQ(BsPatchAddOperations(patch, &h, block.data(), 30, &decoded), c.expected) << c.what;
        EXPECT_EQ(decoded, c.expected == RC_SUCCESS) << c.what;
        const std::vector<BYTEARRAYRANGE> copies = Copies(patch);
        ASSERT_EQ(copies.size(), c.copies.size()) << c.what; // a refused block adds nothing
        for (size_t i = 0; i < copies.size(); i++) {
            EXPECT_EQ(copies[i].pos, c.copies[i].pos) << c.what;
            EXPECT_EQ(copies[i].len, c.copies[i].len) << c.what;
        }
        PatchDestroy(patch);
    }

    // A block that is not made of whole triples, and a triple read past the end.
    Bytes block = Triples({{100, 0, 0}});
    block.pop_back();
    BSPATCH_HEADER h = header;
    h.controlBlockLength = block.size();
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    bool decoded = true;
    EXPECT_EQ(BsPatchAddOperations(patch, &h, block.data(), 30, &decoded), RC_INVALID_FORMAT);
    uint64_t position = 0;
    BSPATCH_TRIPLE triple{};
    EXPECT_EQ(BsPatchReadTriple(block.data(), block.size(), &position, &triple), RC_INVALID_FORMAT);
    position = 30;
    EXPECT_EQ(BsPatchReadTriple(block.data(), block.size(), &position, &triple), RC_INVALID_FORMAT);
    EXPECT_EQ(PatchAddCopyOperation(patch, nullptr), RC_INVALID_PARAMETER);
    PatchDestroy(patch);
}

TEST(Patch, SignMagnitudeNumbers)
{
    struct Case {
        const char *hex;
        int64_t value;
    } cases[] = {
        {"0000000000000000", 0},      {"0100000000000000", 1},         {"0100000000000080", -1},
        {"0000000000000080", 0},      {"ffffffffffffff7f", INT64_MAX}, {"ffffffffffffffff", -INT64_MAX},
        {"3412000000000000", 0x1234},
    };
    for (const Case &c : cases) {
        uint8_t bytes[8];
        for (int i = 0; i < 8; i++)
            bytes[i] = static_cast<uint8_t>(std::stoul(std::string(c.hex + 2 * i, 2), nullptr, 16));
        EXPECT_EQ(BsPatchDecodeNumber(bytes), c.value) << c.hex;
    }
}

TEST(Patch, BuiltInGrammarIsWellFormed)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("bsdiff.grammar"), std::string(BsPatchQueryGrammarText()));
    int status = -1;
    testsupport::RunCommand("xmllint --noout " + ShellQuote(dir.file("bsdiff.grammar")) + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    const std::string names = testsupport::RunPython(
        "import sys, xml.etree.ElementTree as ET\n"
        "g = ET.parse(sys.argv[1]).getroot().find('grammar')\n"
        "print(g.get('name'), g.get('start'), [e.get('name') for e in g.iter() if e.get('id')])\n",
        ShellQuote(dir.file("bsdiff.grammar")));
    EXPECT_EQ(names, "BSDIFF patch grammar id:17 ['BSDIFF file', 'Header', 'Identifier', 'CtrlBlockLength', "
                     "'DiffBlockLength', 'NewFileLength', 'ControlBlock', 'DiffBlock', 'ExtraBlock']\n");
}

TEST(Patch, ControlBlockReadFromTheStreamInWindows)
{
    // 5000 triples: more than one window of the stream reader.
    std::vector<BSPATCH_TRIPLE> triples;
    for (int k = 0; k < 5000; k++)
        triples.push_back({3, 1, k % 2 ? -1 : 2});
    const Bytes control = Triples(triples);
    const uint64_t diffLength = 3 * 5000, extraLength = 5000;
    Bytes file(std::begin("BSDIFF40"), std::begin("BSDIFF40") + 8);
    for (uint64_t v : {static_cast<uint64_t>(control.size()), diffLength, static_cast<uint64_t>(4 * 5000)})
        for (int i = 0; i < 8; i++)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    file.insert(file.end(), control.begin(), control.end());
    file.resize(file.size() + diffLength + extraLength, 0);
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("p"), file);
    Gio *stream = OpenAt(dir.file("p"), 0);
    BSPATCH_HEADER header{};
    ASSERT_EQ(BsPatchReadHeader(stream, file.size(), &header), RC_SUCCESS);
    Patch *fromStream = nullptr, *fromMemory = nullptr;
    ASSERT_EQ(PatchCreate(&fromStream, nullptr), RC_SUCCESS);
    ASSERT_EQ(PatchCreate(&fromMemory, nullptr), RC_SUCCESS);
    bool decoded = false;
    ASSERT_EQ(BsPatchAddOperationsFromStream(fromStream, &header, stream, BSPATCH_HEADER_SIZE, extraLength, &decoded),
              RC_SUCCESS);
    EXPECT_TRUE(decoded);
    ASSERT_EQ(BsPatchAddOperations(fromMemory, &header, control.data(), extraLength, &decoded), RC_SUCCESS);
    const auto a = Copies(fromStream), b = Copies(fromMemory);
    ASSERT_EQ(a.size(), 5000u);
    ASSERT_EQ(b.size(), 5000u);
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].pos, b[i].pos);
        EXPECT_EQ(a[i].len, 3u);
    }
    EXPECT_EQ(a[2].pos, 7u); // 0 + 3 + 2, then 5 + 3 - 1
    PatchDestroy(fromStream);
    PatchDestroy(fromMemory);
    GioDestroy(stream);
}

TEST(Patch, ReadThroughTheBuiltInGrammar)
{
    testsupport::TempDir dir;
    // A patch with stored blocks: two copies with extra bytes between them.
    const Bytes control = Triples({{40, 10, 5}, {30, 20, -60}});
    Bytes file(std::begin("BSDIFF40"), std::begin("BSDIFF40") + 8);
    for (uint64_t v : {static_cast<uint64_t>(control.size()), static_cast<uint64_t>(70), static_cast<uint64_t>(100)})
        for (int i = 0; i < 8; i++)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    file.insert(file.end(), control.begin(), control.end());
    file.resize(file.size() + 70 + 30, 0x55);
    testsupport::WriteFile(dir.file("stored.bsdiff"), file);
    Gio *stream = OpenAt(dir.file("stored.bsdiff"), 0);
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
    const auto copies = Copies(patch);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].pos, 0u);
    EXPECT_EQ(copies[0].len, 40u);
    EXPECT_EQ(copies[1].pos, 45u);
    EXPECT_EQ(copies[1].len, 30u);
    PatchDestroy(patch);
    GioDestroy(stream);

    // A header whose blocks run past the end of the file.
    file.resize(file.size() - 90);
    testsupport::WriteFile(dir.file("short.bsdiff"), file);
    stream = OpenAt(dir.file("short.bsdiff"), 0);
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    EXPECT_NE(PatchReadFromFile(patch, stream), RC_SUCCESS);
    EXPECT_TRUE(Copies(patch).empty());
    PatchDestroy(patch);
    GioDestroy(stream);

    if (!testsupport::HaveProgram("bsdiff"))
        return;
    testsupport::WriteFile(dir.file("old"), std::string(5000, 'a') + "tail");
    testsupport::WriteFile(dir.file("new"), std::string(3000, 'a') + "middle" + std::string(2000, 'a') + "tail");
    int status = -1;
    testsupport::RunCommand("bsdiff " + ShellQuote(dir.file("old")) + " " + ShellQuote(dir.file("new")) + " " +
                                ShellQuote(dir.file("debian.bsdiff")),
                            &status);
    ASSERT_EQ(status, 0);
    stream = OpenAt(dir.file("debian.bsdiff"), 0);
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    EXPECT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS); // recognised and mapped; blocks compressed
    EXPECT_TRUE(Copies(patch).empty());
    PatchDestroy(patch);
    GioDestroy(stream);
}
