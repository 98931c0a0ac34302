// Real files made by standard tools, mapped with grammars written here, every
// mapped value compared with an independent reading of the same file.
#include "mapperfixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <unistd.h>

using mappertest::MapperFixture;
using mappertest::OffsetTarget;

namespace {

// The results of one name (structure ends left out), in the order of addition.
std::vector<HPARSINGRESULT> ResultsNamed(HPARSINGRESULTS results, const std::string &name) {
    // Results are walked backwards from the last one, so the list builds up in reverse and is
    // turned round before it is returned.
    std::vector<HPARSINGRESULT> out;
    HPARSINGRESULT cur = nullptr;
    bool found = false;
    // A null current result asks for the last one; found turns false once the first has been
    // passed, which ends the loop.
    ResultsQueryPrev(results, nullptr, &cur, &found);
    while (found) {
        HSTRING text = nullptr;
        const char *utf8 = nullptr;
        RESULT_TYPE type = RESULT_MULTI;
        ResultQueryType(cur, &type);
        if (type != RESULT_STRUCTURE_END_TYPE && ResultQueryName(cur, &text) == RC_SUCCESS && text &&
            StringQueryUTF8String(text, &utf8) == RC_SUCCESS && name == utf8)
            out.push_back(cur);
        HPARSINGRESULT prev = nullptr;
        ResultsQueryPrev(results, cur, &prev, &found);
        cur = prev;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// The checks here are EXPECTs, so a result without a number is recorded as a failure while the
// calling test goes on, with the zero that n starts with unless the query set it.
uint64_t Number(HPARSINGRESULT r) {
    Value *v = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(ResultQueryValue(r, &v), RC_SUCCESS);
    EXPECT_EQ(ValueQueryNumberUnsigned(v, &n), RC_SUCCESS);
    return n;
}

// The count goes to the string constructor, so zero bytes inside the value are kept and do not end
// the text.
std::string Bytes(HPARSINGRESULT r) {
    Value *v = nullptr;
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(ResultQueryValue(r, &v), RC_SUCCESS);
    EXPECT_EQ(ValueQueryBinary(v, &bytes, &count), RC_SUCCESS);
    return std::string(reinterpret_cast<const char *>(bytes), count);
}

// The division rounds down, so a result that starts inside a byte gives that byte: bits 24 to 31
// all give 3. The mask check in the gzip test relies on this.
uint64_t StartByte(HPARSINGRESULT r) {
    uint64_t bits = 0;
    ResultQueryStartBits(r, &bits);
    return bits / 8;
}

// Python writes a PNG and prints offset, type and length of each chunk by stepping through the
// bytes itself. The grammar then has to find the same chunks from their length fields alone. The
// fixed seed, 11, is passed as the second argument.
TEST(MapperFiles, PngChunksAgainstPython) {
    testsupport::TempDir dir;
    std::string png = dir.file("random.png");
    // a small image with random extra chunks; python lists every chunk it wrote
    std::string listing = testsupport::RunPython(R"(
import random, struct, sys, zlib
random.seed(int(sys.argv[2]))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
out = [b'\x89PNG\r\n\x1a\n', chunk(b'IHDR', struct.pack('>IIBBBBB', 3, 2, 8, 2, 0, 0, 0))]
for i in range(random.randint(3, 12)):
    out.append(chunk(random.choice([b'tEXt', b'zTXt', b'prVt', b'sPLT']), bytes(random.randrange(256) for _ in range(random.randint(0, 300)))))
raw = b''.join(b'\0' + bytes(9) for _ in range(2))
out.append(chunk(b'IDAT', zlib.compress(raw)))
out.append(chunk(b'IEND', b''))
data = b''.join(out)
open(sys.argv[1], 'wb').write(data)
pos = 8
while pos < len(data):
    n, = struct.unpack('>I', data[pos:pos + 4])
    print(pos, data[pos + 4:pos + 8].decode(), n)
    pos += 12 + n
)", png + " 11");
    ASSERT_FALSE(listing.empty());

    MapperFixture f;
    HSTRUCTURE file = f.NewStructure("png", true);
    f.Binary(file, "signature", 8);
    HSTRUCTURE chunk = f.NewStructure("chunk");
    // The number of chunks is not stored in the file, so the repeat has no practical upper limit
    // and runs on to the end of the data.
    StructureSetRepeatMax(chunk, UINT64_MAX, nullptr);
    // The 12 bytes are the length, type and crc fields, which the stored length does not count.
    // IHDR stores 13, so its chunk takes 25 bytes and, starting at 8, puts the next one at 33.
    ASSERT_EQ(StructureSetLength(chunk, 0, f.Text("length + 12"), LENGTH_UNIT_BYTES), RC_SUCCESS);
    f.Number(chunk, "length", 4);
    f.Binary(chunk, "type", 4);
    StructureElement *data = f.Binary(chunk, "data", 0);
    ASSERT_EQ(StructureElementSetLength(data, 0, f.Text("length"), LENGTH_UNIT_BYTES), RC_SUCCESS);
    // A chunk may have no data: IEND stores length 0, and the random chunks can too. With a
    // minimum of 0 the element may be missing and crc follows type directly.
    StructureElementSetRepeatMin(data, 0, nullptr);
    f.Number(chunk, "crc", 4);
    f.Embed(file, chunk);
    // Starting from true means that a mapping which never sets the flag cannot pass for a success.
    bool failed = true;
    ASSERT_EQ(f.MapFile(png, &failed), RC_SUCCESS);
    ASSERT_FALSE(failed);

    // Each chunk holds one length and one type, so the three lists run in step and one index
    // serves them all.
    std::vector<HPARSINGRESULT> starts = ResultsNamed(f.results, "chunk");
    std::vector<HPARSINGRESULT> lengths = ResultsNamed(f.results, "length");
    std::vector<HPARSINGRESULT> types = ResultsNamed(f.results, "type");
    std::istringstream in(listing);
    size_t i = 0;
    uint64_t offset = 0, length = 0;
    std::string type;
    while (in >> offset >> type >> length) {
        ASSERT_LT(i, starts.size());
        EXPECT_EQ(StartByte(starts[i]), offset) << i;
        EXPECT_EQ(Bytes(types[i]), type) << i;
        EXPECT_EQ(Number(lengths[i]), length) << i;
        int64_t bits = 0;
        ResultQueryLengthBits(starts[i], &bits);
        // Lengths are compared in bits here; IHDR gives (13 + 12) * 8 = 200.
        EXPECT_EQ(static_cast<uint64_t>(bits), (length + 12) * 8) << i;
        i++;
    }
    // The loop only shows that every listed chunk was mapped; equal counts show that nothing more
    // was mapped as a chunk.
    EXPECT_EQ(i, starts.size());
    // IHDR, IDAT and IEND plus at least three random chunks make six, so a listing cut short would
    // be noticed.
    EXPECT_GE(i, 6u);
}

// The running test program serves as the ELF file. Its section table is reached through an offset
// in the header and repeated by a count from the header, then compared with what readelf prints.
TEST(MapperFiles, OwnSectionHeadersAgainstReadelf) {
    if (!testsupport::HaveProgram("readelf"))
        GTEST_SKIP() << "readelf is not installed";
    // The process id is written into the path because /proc/self in the child command would name
    // readlink, not this test.
    std::string self = testsupport::RunCommand("readlink -f /proc/" + std::to_string(getpid()) + "/exe");
    while (!self.empty() && self.back() == '\n')
        self.pop_back();
    MapperFixture f;
    // These are the 64-bit header fields, with a last argument of true for little-endian numbers.
    // The fields before shoff take 16 + 2 + 2 + 4 + 8 + 8 = 40 bytes, and the whole header takes
    // 64.
    HSTRUCTURE elf = f.NewStructure("elf", true);
    f.Binary(elf, "ident", 16);
    f.Number(elf, "type", 2, true);
    f.Number(elf, "machine", 2, true);
    f.Number(elf, "version", 4, true);
    f.Number(elf, "entry", 8, true);
    f.Number(elf, "phoff", 8, true);
    // The section structure has to exist before shoff can refer to it, though its fields are added
    // later. It is never embedded in elf, so the offset is the only way to it.
    HSTRUCTURE section = f.NewStructure("section");
    OffsetTarget table;
    table.structure = section;
    f.Offset(elf, "shoff", 8, table, true);
    f.Number(elf, "flags", 4, true);
    f.Number(elf, "ehsize", 2, true);
    f.Number(elf, "phentsize", 2, true);
    f.Number(elf, "phnum", 2, true);
    f.Number(elf, "shentsize", 2, true);
    StructureElement *shnum = f.Number(elf, "shnum", 2, true);
    f.Number(elf, "shstrndx", 2, true);
    StructureSetRepeatMax(section, UINT64_MAX, nullptr);
    // The count comes from the file's own shnum, which stands after shoff in the header. Without
    // it nothing in the grammar would say where the table ends.
    StructureSetRepeatCountElement(section, shnum);
    // Pairs of field name and length in bytes, 64 bytes in total. ResultsNamed goes by name alone,
    // so sectype and secflags are kept apart from the header's type and flags.
    const char *fields[][2] = {{"name", "4"},   {"sectype", "4"}, {"secflags", "8"}, {"addr", "8"},
                               {"offset", "8"}, {"size", "8"},    {"link", "4"},     {"info", "4"},
                               {"align", "8"},  {"entsize", "8"}};
    for (auto &field : fields)
        f.Number(section, field[0], std::atoi(field[1]), true);
    bool failed = true;
    ASSERT_EQ(f.MapFile(self, &failed), RC_SUCCESS);
    ASSERT_FALSE(failed);

    // readelf: "  [Nr] Name Type Address Off Size ES Flg Lk Inf Al"
    std::string listing = testsupport::RunCommand("readelf -S -W " + testsupport::ShellQuote(self));
    // Offset and size of each section, in table order, both printed by readelf in hexadecimal.
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        size_t close = line.find(']');
        // Only lines with a bracketed section number count; the column heading has brackets too
        // and is recognised by its "Nr]".
        if (line.find('[') == std::string::npos || close == std::string::npos || line.find("Nr]") != std::string::npos)
            continue;
        // The split starts after the bracket because single-digit numbers are padded, as in "[
        // 1]", and would otherwise give one word more than "[10]".
        std::istringstream rest(line.substr(close + 1));
        std::vector<std::string> words;
        std::string w;
        while (rest >> w)
            words.push_back(w);
        // the null section [0] has no name: Type Address Off Size ...
        size_t open = line.find('[');
        // For a named section the words are name, type, address, offset, size, so the offset is
        // word 3; without the name it is word 2.
        size_t at = std::stoul(line.substr(open + 1, close - open - 1)) == 0 ? 2 : 3;
        ASSERT_GT(words.size(), at + 1) << line;
        expected.push_back({std::stoull(words[at], nullptr, 16), std::stoull(words[at + 1], nullptr, 16)});
    }
    std::vector<HPARSINGRESULT> offsets = ResultsNamed(f.results, "offset");
    std::vector<HPARSINGRESULT> sizes = ResultsNamed(f.results, "size");
    // Sizes must agree before the loop, which indexes all three lists with one counter.
    ASSERT_EQ(offsets.size(), expected.size());
    ASSERT_EQ(sizes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(Number(offsets[i]), expected[i].first) << i;
        EXPECT_EQ(Number(sizes[i]), expected[i].second) << i;
    }
    // the table is where the header says
    std::vector<HPARSINGRESULT> shoff = ResultsNamed(f.results, "shoff");
    std::vector<HPARSINGRESULT> sections = ResultsNamed(f.results, "section");
    ASSERT_EQ(shoff.size(), 1u);
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(StartByte(sections[0]), Number(shoff[0]));
}

// Each flag bit is mapped as a mask on one byte and compared with Python's own masking of that
// byte. The grammar describes only the ten fixed header bytes; the name and the compressed data
// after them stay unmapped.
TEST(MapperFiles, GzipFlagsAsMasksAgainstPython) {
    testsupport::TempDir dir;
    for (int variant = 0; variant < 2; variant++) {
        std::string path = dir.file("data" + std::to_string(variant) + ".gz");
        // with and without a stored file name
        std::string facts = testsupport::RunPython(R"(
import gzip, struct, sys
path, variant = sys.argv[1], int(sys.argv[2])
with open(path, 'wb') as raw:
    with gzip.GzipFile(filename='inner.txt' if variant else '', mode='wb', fileobj=raw, mtime=1234567) as z:
        z.write(b'hello ' * 50)
head = open(path, 'rb').read(10)
flags, mtime = head[3], struct.unpack('<I', head[4:8])[0]
print(flags & 1, flags & 2, flags & 4, flags & 8, flags & 16, mtime, head[9])
)", path + " " + std::to_string(variant));
        std::istringstream in(facts);
        uint64_t text = 0, hcrc = 0, extra = 0, name = 0, comment = 0, mtime = 0, os = 0;
        // The order of these reads must follow the order of Python's print.
        ASSERT_TRUE(static_cast<bool>(in >> text >> hcrc >> extra >> name >> comment >> mtime >> os)) << facts;

        MapperFixture f;
        HSTRUCTURE gz = f.NewStructure("gzip", true);
        f.Number(gz, "id", 2);
        f.Number(gz, "method", 1);
        StructureElement *flags = f.Number(gz, "flags", 1);
        const char *names[] = {"FTEXT", "FHCRC", "FEXTRA", "FNAME", "FCOMMENT"};
        for (int bit = 0; bit < 5; bit++)
            f.AddMask(flags, names[bit], 1u << bit);
        f.Number(gz, "mtime", 4, true);
        f.Number(gz, "xfl", 1);
        f.Number(gz, "os", 1);
        bool failed = true;
        ASSERT_EQ(f.MapFile(path, &failed), RC_SUCCESS);
        ASSERT_FALSE(failed);
        // Python prints the masked byte without shifting it, so a set FNAME is 8 and not 1, and
        // the mask results must have the same form.
        uint64_t expected[] = {text, hcrc, extra, name, comment};
        for (int bit = 0; bit < 5; bit++) {
            std::vector<HPARSINGRESULT> masks = ResultsNamed(f.results, names[bit]);
            // A mask gives one result even when its bit is clear; its value is then 0.
            ASSERT_EQ(masks.size(), 1u) << names[bit];
            EXPECT_EQ(Number(masks[0]), expected[bit]) << names[bit];
            // The id takes two bytes and the method one, so the flags byte, and each mask on it,
            // lies at byte 3.
            EXPECT_EQ(StartByte(masks[0]), 3u);
        }
        EXPECT_EQ(Number(ResultsNamed(f.results, "mtime").at(0)), mtime);
        EXPECT_EQ(Number(ResultsNamed(f.results, "os").at(0)), os);
        // The id is read big-endian, so the bytes 1F 8B give 0x1F8B; mtime in the same header is
        // little-endian.
        EXPECT_EQ(Number(ResultsNamed(f.results, "id").at(0)), 0x1F8Bu);
    }
}

// Two structures compete for each chunk: fmt, which demands its id, and chunk, which takes any. An
// odd-sized chunk placed before the samples shows whether the pad byte is counted, since otherwise
// the data chunk would be looked for one byte early.
TEST(MapperFiles, WavFormatAndPaddedChunksAgainstPython) {
    testsupport::TempDir dir;
    struct Case {
        int channels, width, rate;
    } cases[] = {{1, 1, 8000}, {2, 1, 11025}, {1, 2, 22050}, {2, 2, 44100}};
    for (const Case &c : cases) {
        std::string path = dir.file("sound.wav");
        // wave writes the file; an odd-sized chunk (with its pad byte) goes
        // in before the samples; python then lists the chunks and the format
        std::string facts = testsupport::RunPython(R"(
import io, struct, sys, wave
path, channels, width, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
buf = io.BytesIO()
w = wave.open(buf, 'wb')
w.setnchannels(channels); w.setsampwidth(width); w.setframerate(rate)
w.writeframes(bytes(range(256)) * 3)
w.close()
data = buf.getvalue()
at = data.index(b'data')
odd = b'odd ' + struct.pack('<I', 3) + b'abc' + bytes(1)
data = data[:at] + odd + data[at:]
data = data[:4] + struct.pack('<I', len(data) - 8) + data[8:]
open(path, 'wb').write(data)
r = wave.open(path, 'rb')
p = r.getparams()
print(p.nchannels, p.sampwidth, p.framerate)
pos = 12
while pos < len(data):
    size = struct.unpack('<I', data[pos + 4:pos + 8])[0]
    print(pos, data[pos:pos + 4].decode(), size)
    pos += 8 + size + (size & 1)
)",
                                                   path + " " + std::to_string(c.channels) + " " +
                                                       std::to_string(c.width) + " " + std::to_string(c.rate));
        std::istringstream in(facts);
        uint64_t channels = 0, width = 0, rate = 0;
        // Only the first line is taken here; the stream stays in front of the chunk lines, which
        // the loop at the end reads.
        ASSERT_TRUE(static_cast<bool>(in >> channels >> width >> rate)) << facts;

        MapperFixture f;
        HSTRUCTURE riff = f.NewStructure("riff", true);
        f.Binary(riff, "riffid", 4);
        f.Number(riff, "riffsize", 4, true);
        f.Binary(riff, "form", 4);
        HSTRUCTURE chunks = f.NewStructure("chunks");
        // Variable order with unlimited repeats lets fmt and chunk structures follow one another
        // in whatever sequence the file has.
        StructureSetOrder(chunks, ORDER_VARIABLE);
        StructureSetRepeatMax(chunks, UINT64_MAX, nullptr);
        HSTRUCTURE fmt = f.NewStructure("fmt");
        ASSERT_EQ(StructureSetLength(fmt, 0, f.Text("size + 8"), LENGTH_UNIT_BYTES), RC_SUCCESS);
        StructureElement *id = f.Binary(fmt, "id", 4);
        // Without the required match the fixed value would not keep fmt from taking a chunk with
        // another id.
        StructureElementSetMustMatch(id, true);
        Value *tag = nullptr;
        ValueCreate(&tag);
        // The length is in bits: four characters of eight bits, the trailing space included.
        ValueSetBinary(tag, reinterpret_cast<const uint8_t *>("fmt "), 32, 0);
        StructureElementAddFixedValue(id, tag);
        ValueDestroy(tag);
        f.Number(fmt, "size", 4, true);
        f.Number(fmt, "format", 2, true);
        f.Number(fmt, "channels", 2, true);
        f.Number(fmt, "rate", 4, true);
        f.Number(fmt, "byterate", 4, true);
        f.Number(fmt, "align", 2, true);
        f.Number(fmt, "bits", 2, true);
        HSTRUCTURE chunk = f.NewStructure("chunk");
        // The stored size leaves out both the 8 header bytes and the pad byte. Size 3 gives 3 + 1
        // + 8 = 12 bytes, and size 768 gives 776. Only id and size are described; the length alone
        // carries the mapping past the contents.
        ASSERT_EQ(StructureSetLength(chunk, 0, f.Text("size + mod(size, 2) + 8"), LENGTH_UNIT_BYTES), RC_SUCCESS);
        f.Binary(chunk, "id", 4);
        f.Number(chunk, "size", 4, true);
        // Either kind may be absent in one round of chunks, so a round can consist of a single
        // chunk of one kind.
        StructureElementSetRepeatMin(f.Embed(chunks, fmt), 0, nullptr);
        StructureElementSetRepeatMin(f.Embed(chunks, chunk), 0, nullptr);
        f.Embed(riff, chunks);
        bool failed = true;
        ASSERT_EQ(f.MapFile(path, &failed), RC_SUCCESS);
        ASSERT_FALSE(failed);
        EXPECT_EQ(Number(ResultsNamed(f.results, "channels").at(0)), channels);
        EXPECT_EQ(Number(ResultsNamed(f.results, "rate").at(0)), rate);
        EXPECT_EQ(Number(ResultsNamed(f.results, "bits").at(0)), width * 8);
        // every chunk where python found it, the fmt chunk as "fmt", the others as "chunk"
        std::vector<HPARSINGRESULT> all;
        for (const char *name : {"fmt", "chunk"})
            for (HPARSINGRESULT r : ResultsNamed(f.results, name))
                all.push_back(r);
        // The results were gathered name by name, while Python lists by position, so they are
        // sorted by start before being compared.
        std::sort(all.begin(), all.end(), [](HPARSINGRESULT a, HPARSINGRESULT b) { return StartByte(a) < StartByte(b); });
        uint64_t offset = 0, size = 0;
        std::string kind;
        size_t i = 0;
        while (in >> offset >> kind >> size) {
            ASSERT_LT(i, all.size()) << facts;
            EXPECT_EQ(StartByte(all[i]), offset) << kind;
            int64_t bytes = 0;
            ResultQueryLength(all[i], &bytes);
            EXPECT_EQ(static_cast<uint64_t>(bytes), size + (size & 1) + 8) << kind;
            i++;
        }
        EXPECT_EQ(i, all.size());
        // The three are the format chunk at 12, the odd one at 36 and the samples at 48.
        EXPECT_EQ(i, 3u);
    }
}

} // namespace
