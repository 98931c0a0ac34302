// Patches: recognition of bsdiff files, their header against python3's
// struct, the bounds of every control triple, and patches that Debian's
// bsdiff writes (bzip2-compressed blocks) applied as bspatch applies them.
#include "bytearray.h"
#include "gio.h"
#include "logcapture.h"
#include "patchops.h"
#include "qopatchbs.h"
#include "testsupport.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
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

// bzip2 as bsdiff compresses each block.
Bytes Bzip2(const Bytes &bytes)
{
    unsigned int size = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 600);
    Bytes out(size);
    char none = 0;
    char *source = bytes.empty() ? &none : const_cast<char *>(reinterpret_cast<const char *>(bytes.data()));
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &size, source,
                                       static_cast<unsigned int>(bytes.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// A read-only stream over bytes in memory that counts the bytes read from it.
struct Counted {
    Bytes bytes;
    uint64_t position = 0;
    uint64_t read = 0;
};

RC CountedCreate(void **data)
{
    *data = new Counted;
    return RC_SUCCESS;
}
RC CountedDestroy(void *data)
{
    delete static_cast<Counted *>(data);
    return RC_SUCCESS;
}
RC CountedOpen(void *, uint32_t, HSTRING) { return RC_SUCCESS; }
RC CountedClose(void *) { return RC_SUCCESS; }
RC CountedRead(void *data, void *buffer, uint64_t size, uint64_t *got)
{
    auto *counted = static_cast<Counted *>(data);
    const uint64_t at = std::min<uint64_t>(counted->position, counted->bytes.size());
    const uint64_t n = std::min<uint64_t>(size, counted->bytes.size() - at);
    std::memcpy(buffer, counted->bytes.data() + at, n);
    counted->position = at + n;
    counted->read += n;
    *got = n;
    return RC_SUCCESS;
}
RC CountedWrite(void *, const void *, uint64_t) { return RC_FILE_WRITE; }
RC CountedSeek(void *data, FILEPOS position, int origin)
{
    auto *counted = static_cast<Counted *>(data);
    const FILEPOS base = origin == GIO_SEEK_SET   ? 0
                         : origin == GIO_SEEK_CUR ? static_cast<FILEPOS>(counted->position)
                                                  : static_cast<FILEPOS>(counted->bytes.size());
    if (base + position < 0)
        return RC_FILE_SEEK;
    counted->position = static_cast<uint64_t>(base + position);
    return RC_SUCCESS;
}
RC CountedTell(void *data, FILEPOS *position)
{
    *position = static_cast<FILEPOS>(static_cast<Counted *>(data)->position);
    return RC_SUCCESS;
}
const GioOps kCounted = {CountedCreate, CountedDestroy, CountedOpen,  nullptr,      CountedClose,
                         CountedRead,   CountedWrite,   nullptr,      CountedSeek,  CountedTell};

// An open counting stream over the bytes; *counted is its record.
Gio *CountingStream(const Bytes &bytes, Counted **counted)
{
    Gio *stream = nullptr;
    void *data = nullptr;
    EXPECT_EQ(GioCreate(&stream, &kCounted), RC_SUCCESS);
    EXPECT_EQ(GioQueryBackendData(stream, &data), RC_SUCCESS);
    *counted = static_cast<Counted *>(data);
    (*counted)->bytes = bytes;
    EXPECT_EQ(GioOpen(stream, GIO_MODE_READ, nullptr), RC_SUCCESS);
    return stream;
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
         "The extra block of the bsdiff patch does not decompress: it ends inside its compressed data (the patch is "
         "cut short)"},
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

// Debian's patches with their last bytes cut off: where bspatch applies
// one (its extra block's bzip2 stream losing its end, all of its data
// there) the patch makes what bspatch makes, and where bspatch refuses one
// (data gone too) the read is refused with a message that says the patch
// is cut short.
TEST(Patch, PatchesCutShortAreAppliedAsBspatchDoesOrRefusedAsCutShort)
{
    if (!testsupport::HaveProgram("bsdiff") || !testsupport::HaveProgram("bspatch"))
        GTEST_SKIP() << "bsdiff and bspatch are not installed";
    testsupport::TempDir dir;
    std::mt19937_64 random(41);
    int applied = 0, refused = 0;
    for (int pair = 0; pair < 6; pair++) {
        std::string old(2000 + random() % 200000, '\0');
        for (char &c : old)
            c = static_cast<char>(random() % (pair % 2 ? 256 : 4));
        std::string changed = old;
        for (int e = 0; e < 8; e++) {
            std::string inserted(1 + random() % 3000, '\0');
            for (char &c : inserted)
                c = static_cast<char>(random());
            changed.insert(random() % changed.size(), inserted);
        }
        const std::string name = "c" + std::to_string(pair);
        const std::string whole = testsupport::ReadFile(Bsdiff(dir, old, changed, name));
        for (size_t cut = 1; cut <= 12; cut++) {
            SCOPED_TRACE(name + " less " + std::to_string(cut) + " bytes");
            testsupport::WriteFile(dir.file("cut.bsdiff"), whole.substr(0, whole.size() - cut));
            int status = -1;
            std::remove(dir.file("cut.bspatched").c_str());
            testsupport::RunCommand("bspatch " + ShellQuote(dir.file(name + ".old")) + " " +
                                        ShellQuote(dir.file("cut.bspatched")) + " " + ShellQuote(dir.file("cut.bsdiff")) +
                                        " 2>/dev/null",
                                    &status);
            const bool bspatchApplies = status == 0 && testsupport::ReadFile(dir.file("cut.bspatched")) == changed;
            testsupport::CapturedLog log;
            Gio *stream = OpenAt(dir.file("cut.bsdiff"), 0);
            Patch *patch = nullptr;
            ASSERT_EQ(PatchCreate(&patch, log.log()), RC_SUCCESS);
            const RC rc = PatchReadFromFile(patch, stream);
            GioDestroy(stream);
            if (bspatchApplies) {
                EXPECT_EQ(rc, RC_SUCCESS) << log.all();
                if (rc == RC_SUCCESS) {
                    EXPECT_TRUE(Apply(patch, old, dir) == changed);
                }
                applied++;
            } else {
                EXPECT_EQ(rc, RC_INVALID_FORMAT);
                EXPECT_TRUE(log.has("The extra block of the bsdiff patch does not decompress: it ends inside its "
                                    "compressed data (the patch is cut short)"))
                    << log.all();
                refused++;
            }
            PatchDestroy(patch);
        }
    }
    // both kinds were seen
    EXPECT_GT(applied, 0);
    EXPECT_GT(refused, 0);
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

// Reads a small patch: what the first read of any patch sets up for good
// (the grammar reader, the converters) is not a later patch's.
void SetUpReading(const testsupport::TempDir &dir)
{
    testsupport::WriteFile(dir.file("small.bsdiff"), PatchFile(1, Triples({{0, 1, 0}}), {}, {'x'}));
    Gio *stream = OpenAt(dir.file("small.bsdiff"), 0);
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    EXPECT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
    PatchDestroy(patch);
    GioDestroy(stream);
}

} // namespace

// A few hundred bytes whose extra block unpacks to a quarter gibibyte: a
// valid patch, read and applied a window at a time, holding no more than
// its operations; what it makes is what python3's bz2 unpacks.
TEST(Patch, ABlockThatUnpacksToMuchIsNotHeld)
{
    testsupport::TempDir dir;
    SetUpReading(dir);
    const std::string path = Regression("extra-block-unpacks-to-a-quarter-gibibyte");
    Gio *stream = OpenAt(path, 0);
    Patch *patch = nullptr;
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

namespace {

// A field of /proc/self/status in bytes ("VmSize", "VmData").
uint64_t StatusBytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stoull(line.substr(prefix.size())) * 1024;
    return 0;
}

uint64_t Resident()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The most this process has had resident (in a child: since it was forked).
uint64_t PeakResident()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// What reading a patch file in a child whose memory the limit sets shows:
// its code, its operations, whether the log holds each fragment, the most
// its memory counted, its limit, and how far the child's resident memory
// grew past where it stood.
struct LimitedRead {
    RC rc = RC_SUCCESS;
    int32_t operations = -1;
    bool said = false;
    uint64_t peak = 0, limit = 0, grown = 0;
};

// Reads the patch file in a child whose memory resource is limited (a limit
// of 0: not limited), and tells what it read.
LimitedRead ReadInLimitedChild(const std::string &path, int resource, uint64_t limit,
                               const std::vector<std::string> &fragments, const testsupport::TempDir &dir)
{
    const std::string report = dir.file("limited-read");
    const testsupport::ChildResult child = testsupport::RunInChild(
        [&] {
            if (limit) {
                const struct rlimit bound = {limit, limit};
                if (setrlimit(resource, &bound) != 0)
                    return 10;
            }
            const uint64_t resident = Resident();
            testsupport::CapturedLog log;
            Gio *stream = OpenAt(path, 0);
            Patch *patch = nullptr;
            if (PatchCreate(&patch, log.log()) != RC_SUCCESS)
                return 11;
            LimitedRead read;
            read.rc = PatchReadFromFile(patch, stream);
            read.operations = OperationCount(patch);
            read.said = true;
            for (const std::string &fragment : fragments)
                read.said = read.said && log.has(fragment);
            read.peak = PatchQueryMemory(patch)->Peak();
            read.limit = PatchQueryMemory(patch)->Limit();
            read.grown = PeakResident() > resident ? PeakResident() - resident : 0;
            PatchDestroy(patch);
            GioDestroy(stream);
            std::ofstream out(report);
            out << read.rc << ' ' << read.operations << ' ' << read.said << ' ' << read.peak << ' ' << read.limit << ' '
                << read.grown;
            return out ? 0 : 12;
        },
        300);
    EXPECT_TRUE(child.exited && child.code == 0) << child.code << " " << child.signal;
    LimitedRead read;
    std::ifstream in(report);
    in >> read.rc >> read.operations >> read.said >> read.peak >> read.limit >> read.grown;
    return read;
}

} // namespace

// A control block that unpacks to fifty million triples, each making a
// copied and an extra byte, is a patch bspatch applies.  In a process
// limited to half a gibibyte more than it uses, its operations do not fit
// the quarter of memory a patch may take, and it is refused with a message
// from its control block alone: no operation is made, its memory holds no
// more than the readers, and the process grows by little more.
TEST(Patch, ControlBlockOfMoreOperationsThanMemoryHoldsIsRefused)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    testsupport::TempDir dir;
    const uint64_t inUse = StatusBytes("VmSize");
    ASSERT_GT(inUse, 0u);
    const LimitedRead read = ReadInLimitedChild(
        Regression("control-block-of-fifty-million-triples"), RLIMIT_AS, inUse + (512u << 20),
        {"The bsdiff patch describes more operations than memory holds (", "bytes of 100000000): it is not read"},
        dir);
    EXPECT_EQ(read.rc, RC_OUT_OF_MEMORY);
    EXPECT_EQ(read.operations, 0);
    EXPECT_TRUE(read.said);
    EXPECT_LT(read.peak, PatchMemory::kReaderRoom) << "of " << read.limit;
    EXPECT_LT(read.grown, 32u << 20);
}

// Operations that come from the difference bytes, which the control block
// cannot tell of: a relocation-shaped patch, stored, of twice the
// operations that the memory of a process limited to 256 MiB more data
// than it uses holds.  It is refused with a message as its operations reach
// the limit: the count never passes it, and the process grows by no more.
TEST(Patch, OperationsOfTheDiffBytesAreRefusedAtTheMemoryBound)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a data limit";
#endif
    testsupport::TempDir dir;
    const uint64_t data = StatusBytes("VmData");
    ASSERT_GT(data, 0u);
    const uint64_t limit = data + (256u << 20);
    // An addition of one byte and a copy of 16 per 17 bytes: eight and a
    // half bytes an operation.
    const uint64_t operations = 2 * ((limit / 4 - PatchMemory::kReaderRoom) / 32), size = operations / 2 * 17;
    Bytes diff(size, 0);
    for (uint64_t at = 0; at < size; at += 17)
        diff[at] = 1;
    testsupport::WriteFile(dir.file("relocated.bsdiff"),
                           PatchFile(size, Triples({{static_cast<int64_t>(size), 0, 0}}), diff, {}));
    Bytes().swap(diff);
    const LimitedRead read = ReadInLimitedChild(
        dir.file("relocated.bsdiff"), RLIMIT_DATA, limit,
        {"The bsdiff patch describes more operations than memory holds (", "bytes of " + std::to_string(size) + ")"},
        dir);
    EXPECT_EQ(read.rc, RC_OUT_OF_MEMORY);
    EXPECT_EQ(read.operations, 0);
    EXPECT_TRUE(read.said);
    EXPECT_LE(read.peak, read.limit);
    EXPECT_GT(read.peak, read.limit / 2); // it did go as far as the memory allows
    EXPECT_LT(read.grown, read.limit + (8u << 20));
}

// A patch the fuzzer found: the fifty-million-triple patch with its control
// block damaged some eight million triples in, which bspatch refuses when
// it gets there.  It is refused from its control block alone, with the
// message that says why: no operation made, and nothing held but the
// readers.
TEST(Patch, DamagedControlBlockIsRefusedBeforeAnyOperationIsMade)
{
    testsupport::TempDir dir;
    const std::string path = Regression("control-block-damaged-after-eight-million-triples");
    const LimitedRead read =
        ReadInLimitedChild(path, 0, 0, {"The control block of the bsdiff patch does not decompress: the data is damaged"},
                           dir);
    EXPECT_EQ(read.rc, RC_INVALID_FORMAT);
    EXPECT_EQ(read.operations, 0);
    EXPECT_TRUE(read.said);
    EXPECT_LT(read.peak, PatchMemory::kReaderRoom);
    EXPECT_LT(read.grown, 32u << 20);
    if (testsupport::HaveProgram("bspatch")) {
        testsupport::WriteFile(dir.file("empty"), std::string());
        int status = -1;
        testsupport::RunCommand("bspatch " + ShellQuote(dir.file("empty")) + " " + ShellQuote(dir.file("new")) + " " +
                                    ShellQuote(path) + " 2>/dev/null",
                                &status);
        EXPECT_NE(status, 0);
    }
}

// What a patch holds is counted in its memory, so that the count can keep
// it within its bound: the operations of a relocation-shaped patch, the
// bytes handed out for each of its additions, and the readers of its blocks
// while it is applied.  The heap grows by no more than the count (but the
// few hundred bytes by which a read of the built-in grammar moves it).
TEST(Patch, WhatAPatchHoldsIsCounted)
{
    testsupport::TempDir dir;
    SetUpReading(dir);
    const uint64_t size = 4u << 20;
    std::string source(size, '\0'), expected;
    for (uint64_t i = 0; i < size; i++)
        source[i] = static_cast<char>(i * 7);
    Bytes diff(size, 0);
    expected = source;
    for (uint64_t at = 0; at < size; at += 32) {
        diff[at] = static_cast<uint8_t>(1 + at % 200);
        expected[at] = static_cast<char>(static_cast<uint8_t>(expected[at]) + diff[at]);
    }
    testsupport::WriteFile(dir.file("relocated.bsdiff"),
                           PatchFile(size, Bzip2(Triples({{static_cast<int64_t>(size), 0, 0}})), Bzip2(diff), Bzip2({})));
    Gio *stream = OpenAt(dir.file("relocated.bsdiff"), 0);
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    PatchMemory *memory = PatchQueryMemory(patch);
    const int64_t heap = HeapInUse();
    ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
    GioDestroy(stream);
    const int32_t count = OperationCount(patch);
    ASSERT_EQ(count, static_cast<int32_t>(2 * size / 32));
    const int64_t slack = 16 << 10;
    EXPECT_GE(memory->Used(), static_cast<uint64_t>(count) * 32);
    EXPECT_LE(HeapInUse() - heap, static_cast<int64_t>(memory->Used()) + slack);
    // the decompressors of the control and diff blocks, given back
    EXPECT_GT(memory->Peak(), memory->Used() + 2 * 3600000);

    uint64_t handedOut = 0;
    for (int32_t i = 0; i < count; i++) {
        int32_t kind = 0;
        ASSERT_EQ(PatchQueryOperation(patch, i, &kind, nullptr), RC_SUCCESS);
        const uint8_t *bytes = nullptr;
        uint64_t held = 0;
        if (kind == PATCH_OPERATION_ADD) {
            ASSERT_EQ(PatchQueryOperationBytes(patch, i, &bytes, &held), RC_SUCCESS);
            handedOut += held;
        }
    }
    EXPECT_EQ(handedOut, size / 32);
    EXPECT_LE(HeapInUse() - heap, static_cast<int64_t>(memory->Used()) + slack);

    const uint64_t used = memory->Used();
    EXPECT_TRUE(Apply(patch, source, dir) == expected);
    EXPECT_EQ(memory->Used(), used); // the applying readers came and went
    PatchDestroy(patch);
}

// A relocated binary: one byte in 32 changed.  Its patch is a single triple
// whose difference bytes make an addition and a copy per 32 bytes, more
// operations than a patch file of its few kilobytes would hold at one per
// 8 of its bytes; bspatch applies it, and so does the patch.
TEST(Patch, RelocationShapedPatchIsApplied)
{
    const uint64_t size = 17u << 20;
    std::string source(size, '\0');
    uint32_t state = 7;
    for (char &c : source) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    Bytes diff(size, 0);
    std::string expected = source;
    for (uint64_t at = 5; at < size; at += 32) {
        diff[at] = static_cast<uint8_t>(1 + at / 32 % 255);
        expected[at] = static_cast<char>(static_cast<uint8_t>(expected[at]) + diff[at]);
    }
    const Bytes file =
        PatchFile(size, Bzip2(Triples({{static_cast<int64_t>(size), 0, 0}})), Bzip2(diff), Bzip2({}));
    ASSERT_LT(file.size(), 1u << 20);
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("relocated.bsdiff"), file);
    Gio *stream = OpenAt(dir.file("relocated.bsdiff"), 0);
    Patch *patch = nullptr;
    ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
    ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
    GioDestroy(stream);
    EXPECT_EQ(OperationCount(patch), static_cast<int32_t>(2 * size / 32)); // an addition per change, a copy after it
    EXPECT_TRUE(Apply(patch, source, dir) == expected);
    PatchDestroy(patch);
    if (testsupport::HaveProgram("bspatch")) {
        testsupport::WriteFile(dir.file("relocated.old"), source);
        int status = -1;
        testsupport::RunCommand("bspatch " + ShellQuote(dir.file("relocated.old")) + " " +
                                    ShellQuote(dir.file("relocated.new")) + " " +
                                    ShellQuote(dir.file("relocated.bsdiff")),
                                &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(testsupport::ReadFile(dir.file("relocated.new")) == expected);
    }
}

// Triples that make nothing: a patch may hold a few thousand more of them
// than the bytes made before them, and one past that is refused with a
// message as soon as it is read, the rest of the control block unread.
TEST(Patch, TriplesThatMakeNothingAreRefusedPastTheirAllowance)
{
    struct Case {
        const char *what;
        uint64_t idle;      // triples that make nothing before the last
        bool compressed;    // blocks as bsdiff writes them
        bool accepted;
    } cases[] = {
        {"at the allowance", 4096, false, true},
        {"one past it", 4097, false, false},
        {"a hundred thousand, stored", 100000, false, false},
        {"two hundred thousand, compressed to a few kilobytes", 200000, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BSPATCH_TRIPLE> triples(c.idle, BSPATCH_TRIPLE{0, 0, 0});
        for (uint64_t i = 0; i < c.idle; i++)
            triples[i].seek = i % 2 ? -1 : 1; // seeks alone, back and forth
        triples.push_back({1, 1, 0});
        const Bytes control = Triples(triples), diff = {0}, extra = {'x'};
        const Bytes file = c.compressed ? PatchFile(2, Bzip2(control), Bzip2(diff), Bzip2(extra))
                                        : PatchFile(2, control, diff, extra);
        Counted *counted = nullptr;
        Gio *stream = CountingStream(file, &counted);
        testsupport::CapturedLog log;
        Patch *patch = nullptr;
        ASSERT_EQ(PatchCreate(&patch, log.log()), RC_SUCCESS);
        const uint64_t before = counted->read; // the grammar's mapping of the header
        EXPECT_EQ(PatchReadFromFile(patch, stream), c.accepted ? RC_SUCCESS : RC_INVALID_FORMAT);
        EXPECT_EQ(OperationCount(patch), c.accepted ? 2 : 0);
        EXPECT_EQ(log.has("The control block of the bsdiff patch holds 4097 triples that make nothing, after 0 bytes "
                          "made: it is not read"),
                  !c.accepted)
            << log.all();
        // Refused at the first triple past the allowance: the control block
        // is read no further than the window that holds it.
        if (!c.accepted && !c.compressed) {
            EXPECT_LT(counted->read - before, 4098u * BSPATCH_TRIPLE_SIZE + (256u << 10));
        }
        PatchDestroy(patch);
        GioDestroy(stream);
    }
}

// Four thousand literals between copies: the patch's length is known from
// its operations alone, and asking for each literal's bytes in their order
// reads the extra block once, not again from its start for each.
TEST(Patch, LiteralsAreReadInOnePass)
{
    const int literals = 4000;
    std::vector<BSPATCH_TRIPLE> triples;
    Bytes diff, extra;
    for (int k = 0; k < literals; k++) {
        triples.push_back({64, 64, 0});
        diff.insert(diff.end(), 64, 0);
        for (int i = 0; i < 64; i++)
            extra.push_back(static_cast<uint8_t>(k + i));
    }
    const uint64_t length = 128u * literals;
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "stored");
        const Bytes file = compressed ? PatchFile(length, Bzip2(Triples(triples)), Bzip2(diff), Bzip2(extra))
                                      : PatchFile(length, Triples(triples), diff, extra);
        Counted *counted = nullptr;
        Gio *stream = CountingStream(file, &counted);
        Patch *patch = nullptr;
        ASSERT_EQ(PatchCreate(&patch, nullptr), RC_SUCCESS);
        ASSERT_EQ(PatchReadFromFile(patch, stream), RC_SUCCESS);
        uint64_t read = counted->read;
        uint64_t made = 0;
        ASSERT_EQ(PatchQueryLength(patch, &made), RC_SUCCESS);
        EXPECT_EQ(made, length);
        EXPECT_EQ(counted->read, read); // no byte of a block read for it
        const int32_t count = OperationCount(patch);
        int seen = 0;
        for (int32_t i = 0; i < count; i++) {
            int32_t kind = 0;
            ASSERT_EQ(PatchQueryOperation(patch, i, &kind, nullptr), RC_SUCCESS);
            if (kind != PATCH_OPERATION_LITERAL)
                continue;
            const uint8_t *bytes = nullptr;
            uint64_t held = 0;
            ASSERT_EQ(PatchQueryOperationBytes(patch, i, &bytes, &held), RC_SUCCESS);
            ASSERT_EQ(held, 64u);
            EXPECT_EQ(bytes[63], static_cast<uint8_t>(seen + 63));
            seen++;
        }
        EXPECT_EQ(seen, literals);
        read = counted->read - read;
        EXPECT_LT(read, file.size() + (256u << 10)) << "bytes read for the literals";
        PatchDestroy(patch);
        GioDestroy(stream);
    }
}
