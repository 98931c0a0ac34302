// Patches: recognition of bsdiff files, their header against python3's
// struct, the bounds of every control triple, and patches that Debian's
// bsdiff writes (bzip2-compressed blocks) applied as bspatch applies them.
#include "bytearray.h"
#include "gio.h"
#include "logcapture.h"
#include "qopatchbs.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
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

int32_t OperationCount(Patch *patch)
{
    int32_t count = -1;
    EXPECT_EQ(PatchQueryOperationCount(patch, &count), RC_SUCCESS);
    return count;
}

void PutUnsigned(Bytes &out, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A patch file: the header, then the three blocks as they are given.
Bytes PatchFile(uint64_t newLength, const Bytes &control, const Bytes &diff, const Bytes &extra)
{
    Bytes file(std::begin("BSDIFF40"), std::begin("BSDIFF40") + 8);
    PutUnsigned(file, control.size());
    PutUnsigned(file, diff.size());
    PutUnsigned(file, newLength);
    file.insert(file.end(), control.begin(), control.end());
    file.insert(file.end(), diff.begin(), diff.end());
    file.insert(file.end(), extra.begin(), extra.end());
    return file;
}

// Adds the operations of a patch file's blocks, read from a memory stream.
RC AddFromBlocks(Patch *patch, const Bytes &file, LogSrc *logSrc = nullptr)
{
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioSetMemoryData(stream, file.data(), file.size()), RC_SUCCESS);
    EXPECT_EQ(GioOpen(stream, GIO_MODE_READ, nullptr), RC_SUCCESS);
    BSPATCH_HEADER header{};
    RC rc = BsPatchReadHeader(stream, file.size(), &header);
    if (rc == RC_SUCCESS) {
        const uint64_t controlStart = BSPATCH_HEADER_SIZE, diffStart = controlStart + header.controlBlockLength,
                       extraStart = diffStart + header.diffBlockLength;
        const BSPATCH_BLOCKS blocks = {controlStart, header.controlBlockLength, diffStart, header.diffBlockLength,
                                       extraStart,   file.size() - extraStart};
        rc = BsPatchAddOperations(patch, &header, stream, &blocks, logSrc);
    }
    GioDestroy(stream);
    return rc;
}

// What the patch makes of the source.
std::string Apply(Patch *patch, const std::string &source, const testsupport::TempDir &dir)
{
    ByteArray *array = nullptr;
    ByteView *view = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    if (!source.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, source.data(), source.size()), RC_SUCCESS);
    }
    EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    Gio *out = nullptr;
    EXPECT_EQ(GioCreateFile(&out), RC_SUCCESS);
    const std::string path = dir.file("applied");
    EXPECT_EQ(GioOpenFile(out, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.c_str()), RC_SUCCESS);
    EXPECT_EQ(PatchApply(patch, view, out), RC_SUCCESS);
    GioDestroy(out);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    return testsupport::ReadFile(path);
}

// Debian's bsdiff from old to new; the patch's path.
std::string Bsdiff(const testsupport::TempDir &dir, const std::string &old, const std::string &changed,
                   const std::string &name)
{
    testsupport::WriteFile(dir.file(name + ".old"), old);
    testsupport::WriteFile(dir.file(name + ".new"), changed);
    int status = -1;
    testsupport::RunCommand("bsdiff " + ShellQuote(dir.file(name + ".old")) + " " +
                                ShellQuote(dir.file(name + ".new")) + " " + ShellQuote(dir.file(name + ".bsdiff")),
                            &status);
    EXPECT_EQ(status, 0);
    return dir.file(name + ".bsdiff");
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
        // zero difference bytes: every copied part is a copy
        const Bytes file = PatchFile(header.newFileLength, Triples(c.triples), Bytes(70, 0), Bytes(30, 0));
        Patch *patch = nullptr;
        ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
        EXPECT_EQ(AddFromBlocks(patch, file), c.expected) << c.what;
        std::vector<BYTEARRAYRANGE> copies;
        int32_t count = OperationCount(patch);
        for (int32_t i = 0; i < count; i++) {
            int32_t kind = 0;
            BYTEARRAYRANGE range{};
            ASSERT_EQ(PatchQueryOperation(patch, i, &kind, &range), RC_SUCCESS);
            if (kind == PATCH_OPERATION_COPY)
                copies.push_back(range);
        }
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
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    EXPECT_EQ(AddFromBlocks(patch, PatchFile(100, block, Bytes(70, 0), Bytes(30, 0))), RC_INVALID_FORMAT);
    EXPECT_EQ(OperationCount(patch), 0);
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

TEST(Patch, StoredBlocksBecomeCopiesAdditionsAndLiterals)
{
    // 5000 triples, more than a window of the stream: each copies 3 bytes,
    // adds the extra byte k, and moves the source on by 2 or back by 1.
    std::vector<BSPATCH_TRIPLE> triples;
    for (int k = 0; k < 5000; k++)
        triples.push_back({3, 1, k % 2 ? -1 : 2});
    Bytes diff, extra;
    for (int k = 0; k < 5000; k++) {
        // every tenth copied part changes its middle byte
        diff.insert(diff.end(), {0, static_cast<uint8_t>(k % 10 == 0 ? 1 : 0), 0});
        extra.push_back(static_cast<uint8_t>(k));
    }
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    ASSERT_EQ(AddFromBlocks(patch, PatchFile(4 * 5000, Triples(triples), diff, extra)), RC_SUCCESS);
    // the source as bspatch would take it: the expected result made by hand
    std::string source(20000, '\0');
    for (size_t i = 0; i < source.size(); i++)
        source[i] = static_cast<char>('a' + i % 26);
    std::string expected;
    int64_t at = 0;
    for (int k = 0; k < 5000; k++) {
        for (int i = 0; i < 3; i++)
            expected += static_cast<char>(source[static_cast<size_t>(at + i)] + diff[static_cast<size_t>(3 * k + i)]);
        expected += static_cast<char>(k);
        at += 3 + (k % 2 ? -1 : 2);
    }
    testsupport::TempDir dir;
    EXPECT_EQ(Apply(patch, source, dir), expected);
    // each triple: a copy, or an addition of three bytes; then a literal
    int32_t kind = 0;
    BYTEARRAYRANGE range{};
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(PatchQueryOperation(patch, 0, &kind, &range), RC_SUCCESS);
    EXPECT_EQ(kind, PATCH_OPERATION_ADD);
    EXPECT_EQ(range.pos, 0u);
    EXPECT_EQ(range.len, 3u);
    ASSERT_EQ(PatchQueryOperationBytes(patch, 0, &bytes, &count), RC_SUCCESS);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(bytes[1], 1);
    ASSERT_EQ(PatchQueryOperation(patch, 2, &kind, &range), RC_SUCCESS);
    EXPECT_EQ(kind, PATCH_OPERATION_COPY);
    EXPECT_EQ(range.pos, 5u); // 0 + 3 + 2
    ASSERT_EQ(PatchQueryOperation(patch, 3, &kind, &range), RC_SUCCESS);
    EXPECT_EQ(kind, PATCH_OPERATION_LITERAL);
    ASSERT_EQ(PatchQueryOperationBytes(patch, 3, &bytes, &count), RC_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(bytes[0], 1);
    PatchDestroy(patch);
}

TEST(Patch, PatchesOfDebiansBsdiffApplyAsBspatchDoes)
{
    if (!testsupport::HaveProgram("bsdiff") || !testsupport::HaveProgram("bspatch"))
        GTEST_SKIP() << "bsdiff and bspatch are not installed";
    testsupport::TempDir dir;
    std::mt19937_64 random(33);
    // pairs of random files: the old one, and the new one made by inserting,
    // deleting, changing and appending at random places
    for (int pair = 0; pair < 12; pair++) {
        // (bsdiff cannot read an empty old file)
        const size_t size = pair == 0 ? 1 : 1 + random() % 300000;
        std::string old(size, '\0');
        for (char &c : old)
            c = static_cast<char>(random() % (pair % 3 == 0 ? 4 : 256)); // some with few distinct bytes
        std::string changed = old;
        const int edits = static_cast<int>(random() % 40);
        for (int e = 0; e < edits; e++) {
            const size_t at = changed.empty() ? 0 : random() % changed.size();
            switch (random() % 4) {
            case 0:
                changed.insert(at, std::string(random() % 500, static_cast<char>(random())));
                break;
            case 1:
                changed.erase(at, random() % 500);
                break;
            case 2:
                for (size_t i = at; i < std::min(changed.size(), at + 64); i++)
                    changed[i] = static_cast<char>(changed[i] + 1 + random() % 3);
                break;
            default:
                changed += std::string(random() % 2000, static_cast<char>(random()));
                break;
            }
        }
        const std::string name = "p" + std::to_string(pair);
        const std::string patchPath = Bsdiff(dir, old, changed, name);
        int status = -1;
        testsupport::RunCommand("bspatch " + ShellQuote(dir.file(name + ".old")) + " " +
                                    ShellQuote(dir.file(name + ".bspatched")) + " " + ShellQuote(patchPath),
                                &status);
        ASSERT_EQ(status, 0) << name;
        Gio *stream = OpenAt(patchPath, 0);
        Patch *patch = nullptr;
        ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
        ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS) << name;
        EXPECT_GT(OperationCount(patch), changed.empty() ? -1 : 0) << name;
        const std::string applied = Apply(patch, old, dir);
        EXPECT_EQ(applied.size(), changed.size()) << name;
        EXPECT_TRUE(applied == testsupport::ReadFile(dir.file(name + ".bspatched"))) << name;
        EXPECT_TRUE(applied == changed) << name;
        PatchDestroy(patch);
        GioDestroy(stream);
    }
}

TEST(Patch, ABlockThatDoesNotDecompressFailsTheReadWithAMessage)
{
    if (!testsupport::HaveProgram("bsdiff"))
        GTEST_SKIP() << "bsdiff is not installed";
    testsupport::TempDir dir;
    std::mt19937_64 random(5);
    std::string old(100000, '\0');
    for (char &c : old)
        c = static_cast<char>(random());
    std::string changed = old.substr(0, 40000) + std::string(3000, 'x') + old.substr(40000);
    for (size_t i = 60000; i < 61000; i++)
        changed[i] = static_cast<char>(changed[i] ^ 0x20);
    const std::string good = testsupport::ReadFile(Bsdiff(dir, old, changed, "d"));
    const uint64_t controlLength = BsPatchDecodeNumber(reinterpret_cast<const uint8_t *>(good.data()) + 8);
    const uint64_t diffLength = BsPatchDecodeNumber(reinterpret_cast<const uint8_t *>(good.data()) + 16);
    const size_t diffStart = BSPATCH_HEADER_SIZE + controlLength, extraStart = diffStart + diffLength;
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;
    } cases[] = {
        // a byte in the middle of the compressed difference bytes
        {"damaged",
         good.substr(0, diffStart + diffLength / 2) + static_cast<char>(~good[diffStart + diffLength / 2]) +
             good.substr(diffStart + diffLength / 2 + 1),
         "The diff block of the bsdiff patch does not decompress: the data is damaged"},
        // the extra block cut short
        {"cut", good.substr(0, extraStart + (good.size() - extraStart) / 2),
         "The extra block of the bsdiff patch does not decompress: it ends inside its compressed data"},
        // the control block's bzip2 header followed by no bzip2 data
        {"no stream",
         good.substr(0, BSPATCH_HEADER_SIZE + 4) + std::string(controlLength - 4, 'z') +
             good.substr(BSPATCH_HEADER_SIZE + controlLength),
         "The control block of the bsdiff patch does not decompress: the data is damaged"},
    };
    for (const Case &c : cases) {
        testsupport::WriteFile(dir.file("bad.bsdiff"), c.bytes);
        testsupport::CapturedLog log;
        Gio *stream = OpenAt(dir.file("bad.bsdiff"), 0);
        Patch *patch = nullptr;
        ASSERT_EQ(PatchCreate(&patch, log.log()), RC_SUCCESS);
        EXPECT_EQ(PatchReadFromFile(patch, stream), RC_INVALID_FORMAT) << c.what;
        EXPECT_EQ(OperationCount(patch), 0) << c.what; // nothing half read is kept
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.all();
        PatchDestroy(patch);
        GioDestroy(stream);
    }
}

TEST(Patch, ReadThroughTheBuiltInGrammar)
{
    testsupport::TempDir dir;
    // A patch with stored blocks: two copies with extra bytes between them.
    Bytes file = PatchFile(100, Triples({{40, 10, 5}, {30, 20, -60}}), Bytes(70, 0), Bytes(30, 0x55));
    testsupport::WriteFile(dir.file("stored.bsdiff"), file);
    Gio *stream = OpenAt(dir.file("stored.bsdiff"), 0);
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
    std::string source(100, '\0');
    for (size_t i = 0; i < source.size(); i++)
        source[i] = static_cast<char>(i);
    EXPECT_EQ(Apply(patch, source, dir),
              source.substr(0, 40) + std::string(10, 0x55) + source.substr(45, 30) + std::string(20, 0x55));
    PatchDestroy(patch);
    GioDestroy(stream);

    // A header whose blocks run past the end of the file.
    file.resize(file.size() - 90);
    testsupport::WriteFile(dir.file("short.bsdiff"), file);
    stream = OpenAt(dir.file("short.bsdiff"), 0);
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    EXPECT_NE(PatchReadFromFile(patch, stream), RC_SUCCESS);
    EXPECT_EQ(OperationCount(patch), 0);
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
    EXPECT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS); // recognised, mapped and decompressed
    EXPECT_EQ(Apply(patch, testsupport::ReadFile(dir.file("old")), dir), testsupport::ReadFile(dir.file("new")));
    PatchDestroy(patch);
    GioDestroy(stream);
}

// Patches whose blocks are stored as they are, with a block left empty, are
// read through the built-in grammar and make what bspatch's rules make (a
// copy adds its difference bytes to the source, bytes past its end are zeros).
TEST(Patch, StoredPatchesWithEmptyBlocks)
{
    testsupport::TempDir dir;
    const std::string source = "0123456789";
    struct Case {
        const char *what;
        std::vector<BSPATCH_TRIPLE> triples;
        Bytes diff, extra;
        std::string expected;
    } cases[] = {
        {"copy only", {{10, 0, 0}}, Bytes{0, 0, 1, 0, 0, 0, 0, 0, 0, 2}, {}, "013345678;"},
        {"copy only, past the source", {{4, 0, 4}, {4, 0, 0}}, Bytes(8, 0), {}, std::string("012389\0\0", 8)},
        {"insert only", {{0, 5, 0}}, {}, Bytes{'h', 'e', 'l', 'l', 'o'}, "hello"},
        {"nothing at all", {}, {}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = PatchFile(c.expected.size(), Triples(c.triples), c.diff, c.extra);
        testsupport::WriteFile(dir.file("stored.bsdiff"), file);
        Gio *stream = OpenAt(dir.file("stored.bsdiff"), 0);
        Patch *patch = nullptr;
        ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
        ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
        GioDestroy(stream); // the patch keeps the file for its bytes
        EXPECT_EQ(Apply(patch, source, dir), c.expected);
        PatchDestroy(patch);
    }
}

namespace {

int64_t HeapInUse()
{
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<int64_t>(heap.uordblks + heap.hblkhd);
}

std::string Regression(const char *name)
{
    return std::string(TRELLAN_SOURCE_DIR) + "/fuzz/regressions/bsdiff/" + name;
}

} // namespace

// A few hundred bytes whose extra block unpacks to a quarter gibibyte: a
// valid patch, read and applied a window at a time, holding no more than
// its operations; what it makes is what python3's bz2 unpacks.
TEST(Patch, ABlockThatUnpacksToMuchIsNotHeld)
{
    // What the first read of any patch sets up for good (the grammar reader,
    // the converters) is not the patch's.
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("small.bsdiff"), PatchFile(1, Triples({{0, 1, 0}}), {}, {'x'}));
    Gio *stream = OpenAt(dir.file("small.bsdiff"), 0);
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
    PatchDestroy(patch);
    GioDestroy(stream);

    const std::string path = Regression("extra-block-unpacks-to-a-quarter-gibibyte");
    stream = OpenAt(path, 0);
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    const int64_t before = HeapInUse();
    ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
    GioDestroy(stream);
    EXPECT_LT(HeapInUse() - before, 4 << 20);
    ASSERT_EQ(OperationCount(patch), 1);
    int32_t kind = 0;
    BYTEARRAYRANGE range{};
    ASSERT_EQ(PatchQueryOperation(patch, 0, &kind, &range), RC_SUCCESS);
    EXPECT_EQ(kind, PATCH_OPERATION_LITERAL);
    EXPECT_EQ(range.len, 256u << 20);
    // Too many to hand out at once; applying reads them.
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(PatchQueryOperationBytes(patch, 0, &bytes, &count), RC_OUT_OF_MEMORY);

    ByteArray *array = nullptr;
    ByteView *view = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    Gio *out = nullptr;
    ASSERT_EQ(GioCreateFile(&out), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(out, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, dir.file("applied").c_str()), RC_SUCCESS);
    const int64_t beforeApply = HeapInUse();
    ASSERT_EQ(PatchApply(patch, view, out), RC_SUCCESS);
    EXPECT_LT(HeapInUse() - beforeApply, 4 << 20);
    GioDestroy(out);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    PatchDestroy(patch);
    const std::string expected =
        testsupport::RunPython("import bz2, hashlib, struct, sys\n"
                               "d = open(sys.argv[1], 'rb').read()\n"
                               "c, f = struct.unpack_from('<QQ', d, 8)\n"
                               "u = bz2.BZ2Decompressor(); h = hashlib.sha256(); rest = d[32 + c + f:]\n"
                               "while not u.eof:\n"
                               "    h.update(u.decompress(rest, 1 << 24)); rest = b''\n"
                               "print(h.hexdigest())\n",
                               ShellQuote(path));
    EXPECT_EQ(testsupport::RunCommand("sha256sum < " + ShellQuote(dir.file("applied")) + " | cut -d' ' -f1", nullptr),
              expected);
}

// A control block that unpacks to fifty million triples asks for more
// operations than a patch file of its size can describe: refused with a
// message, before it holds more than a bounded number of them.
TEST(Patch, ControlBlockOfTooManyTriplesIsRefused)
{
    testsupport::CapturedLog log;
    Gio *stream = OpenAt(Regression("control-block-of-fifty-million-triples"), 0);
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, log.log()), RC_SUCCESS);
    EXPECT_EQ(PatchReadFromFile(patch, stream), RC_INVALID_FORMAT);
    EXPECT_EQ(OperationCount(patch), 0);
    EXPECT_TRUE(log.has("The bsdiff patch describes more than 1048576 operations, more than a patch file of its size "
                        "holds: it is not read"))
        << log.all();
    PatchDestroy(patch);
    GioDestroy(stream);
}
