// Real files made by standard tools, mapped with grammar files written here
// and read by the grammar reader, through the real element kinds; every mapped
// value is compared with an independent reading of the same file.
#include "mapperfixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <iconv.h>
#include <unistd.h>

using mappertest::MapperFixture;

namespace {

// One result, as the tests compare it.
struct Mapped {
    // The handle stays owned by the mapper's results: Number and Text query it again later, so a
    // Mapped is usable only while the MapperFixture it came from is alive. The tests keep both in
    // the same scope or the fixture in an outer one.
    HPARSINGRESULT result;
    RESULT_TYPE type;
    std::string name;
    // Positions are kept in bits because a grammar can declare fields with the length unit "bit",
    // which start in the middle of a byte. The transport stream test compares this member
    // directly.
    uint64_t startBits;
    // Signed, as ResultQueryLengthBits takes it, so comparisons with unsigned expectations need a
    // cast.
    int64_t lengthBits;
    // Nesting depth of the result. The PNG test relies on it to pick the chunk structures out of
    // the other structures.
    int32_t level;
    // Whole bytes, rounded down: a field at bit 11 gives byte 1 and the three odd bits are lost.
    // Use startBits for fields that need not begin on a byte boundary.
    uint64_t start() const { return startBits / 8; }
    // The cast comes before the division, so a negative length would turn into a huge number and
    // fail a comparison with a real size rather than pass as a small one. Lengths under eight bits
    // come out as 0.
    uint64_t length() const { return static_cast<uint64_t>(lengthBits) / 8; }
};

// A null handle, a failed query and a null text all come back as an empty string. A caller that
// expects an empty name therefore cannot tell it from a missing one, while a non-empty expectation
// fails as it should.
std::string Utf8(HSTRING s)
{
    const char *text = nullptr;
    // The null test comes first so that the query is not made on a missing string. Returning the
    // text copies it into a std::string, so the caller's result does not depend on the handle
    // afterwards.
    if (s && StringQueryUTF8String(s, &text) == RC_SUCCESS && text)
        return text;
    return std::string();
}

// Every result in the order of addition (structure ends left out).
std::vector<Mapped> AllResults(HPARSINGRESULTS results)
{
    std::vector<Mapped> out;
    HPARSINGRESULT cur = nullptr;
    bool found = false;
    // A null current result asks for the last one, and the walk then runs backwards until found
    // turns false. With no results at all found stays false, the loop is not entered and the
    // returned list is empty.
    ResultsQueryPrev(results, nullptr, &cur, &found);
    while (found) {
        // Neutral starting values for the members that the queries below fill in, so nothing
        // uninitialised is copied into the list.
        Mapped m{cur, RESULT_MULTI, "", 0, 0, 0};
        ResultQueryType(cur, &m.type);
        HSTRING name = nullptr;
        if (ResultQueryName(cur, &name) == RC_SUCCESS)
            m.name = Utf8(name);
        ResultQueryStartBits(cur, &m.startBits);
        ResultQueryLengthBits(cur, &m.lengthBits);
        ResultQueryLevel(cur, &m.level);
        // The tests count structures by name and compare the count with another tool's list. A
        // structure has to stand in the list once, for its start, or those counts and the
        // index-by-index comparisons would be off.
        if (m.type != RESULT_STRUCTURE_END_TYPE)
            out.push_back(m);
        // A second variable, because the current result is an input of the same call that delivers
        // the previous one.
        HPARSINGRESULT prev = nullptr;
        ResultsQueryPrev(results, cur, &prev, &found);
        cur = prev;
    }
    // The walk collected the last result first, so copying through reverse iterators restores the
    // order of addition. The tests depend on it when they pair the i-th result with the i-th row
    // of a listing.
    return std::vector<Mapped>(out.rbegin(), out.rend());
}

// Picks by exact name, whatever structure the result lies in, and keeps the order. Fields that
// share a name are therefore merged into one list, which is why some grammars here give similar
// fields different names, such as "name" and "localname". No match gives an empty list; callers
// either check its size first or use at(), which throws and so fails the test.
std::vector<Mapped> Named(const std::vector<Mapped> &all, const std::string &name)
{
    std::vector<Mapped> out;
    for (const Mapped &m : all)
        if (m.name == name)
            out.push_back(m);
    return out;
}

// Works for masks and offsets as well as plain numbers. The checks are EXPECT and not ASSERT
// because the fatal gtest macros can be used only in functions that return void. The result's name
// goes into the failure message, since the line number alone would not say which field was being
// read.
uint64_t Number(const Mapped &m)
{
    Value *v = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(ResultQueryValue(m.result, &v), RC_SUCCESS) << m.name;
    EXPECT_EQ(ValueQueryNumberUnsigned(v, &n), RC_SUCCESS) << m.name;
    return n;
}

// A string value as UTF-8, a binary one as its bytes.
std::string Text(const Mapped &m)
{
    Value *v = nullptr;
    EXPECT_EQ(ResultQueryValue(m.result, &v), RC_SUCCESS) << m.name;
    // The value's own type decides how it is read, so a test can use the same call for string and
    // binary fields without knowing which one the grammar declares.
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    ValueQueryType(v, &type);
    if (type == VALUE_STRING) {
        HSTRING s = nullptr;
        ValueQueryString(v, &s);
        // The text is UTF-8 here whatever encoding the grammar gave the field, so a line stored as
        // UTF-16LE can be compared with UTF-8 from python.
        return Utf8(s);
    }
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    // Whatever is not a string ends up here, and the check on the result code reports a value that
    // cannot be read as bytes.
    EXPECT_EQ(ValueQueryBinary(v, &bytes, &count), RC_SUCCESS) << m.name;
    // The constructor with a count keeps zero bytes inside the data; one that takes a plain C
    // string would stop at the first.
    return std::string(reinterpret_cast<const char *>(bytes), count);
}

// A grammar file around the structures given.
std::string GrammarFile(const std::string &name, const std::string &start, const std::string &structures)
{
    // The start argument is a reference in the form "id:1" and must name a structure in the text
    // given. Name and structures go in unescaped, so they have to be valid XML already. The
    // encoding declaration and the "<!DOCTYPE tgrm>" line are also search texts in the test of
    // grammar shapes; if they change here, the replacements there no longer find them.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tgrm>\n<tgrm version=\"1.17\">\n"
           "<grammar name=\"" +
           name + "\" start=\"" + start + "\" author=\"Trellan Tests\">\n" + structures + "</grammar>\n</tgrm>\n";
}

// Reads the grammar text and maps the file; the reading must log nothing
// worse than information and the mapping must succeed.
void ReadAndMap(MapperFixture &f, const std::string &grammar, const std::string &path)
{
    // A fatal failure ends this function but not the test that called it. The tests therefore
    // still check the sizes of their result lists before they index them.
    ASSERT_EQ(f.ReadGrammar(grammar), RC_SUCCESS);
    // Severities count downwards as they get worse, so "greater than warning" admits information
    // and milder messages. The loop stands before MapFile so that it looks at what the reading
    // logged.
    for (const mappertest::Message &m : f.messages)
        EXPECT_GT(m.severity, SEVERITY_WARNING) << m.text;
    // Starts as true, so that a mapping that returns success without reporting its outcome counts
    // as failed.
    bool failed = true;
    ASSERT_EQ(f.MapFile(path, &failed), RC_SUCCESS);
    if (failed) {
        // again with every message let through, to show why
        f.debugLog = true;
        f.MapFile(path, &failed);
        // Set back so that the fixture logs as before if the caller goes on using it.
        f.debugLog = false;
        std::string messages;
        for (const mappertest::Message &m : f.messages)
            messages += m.text + "\n";
        FAIL() << "the mapping failed:\n" << messages;
    }
}

// Lines of whitespace-separated words that python printed.
std::vector<std::vector<std::string>> Rows(const std::string &text)
{
    // Columns are found by position, so an empty value or one with a space in it would shift the
    // columns behind it. The scripts avoid this by printing "-" for something empty and "_" for a
    // space, or by printing text as hexadecimal digits.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::vector<std::string> words;
        std::string w;
        while (in >> w)
            words.push_back(w);
        // Blank lines are dropped, among them one left by trailing line ends, so the number of
        // rows is the number of lines with content.
        if (!words.empty())
            rows.push_back(words);
    }
    return rows;
}

// Base 0 lets the prefix choose: "64" and "0x40" both give 64, but a leading zero means octal.
// Hexadecimal columns printed without a prefix, as readelf does for addresses, must be read with
// an explicit base 16 instead. Text that is not a number throws and fails the test.
uint64_t U(const std::string &text) { return std::stoull(text, nullptr, 0); }

// Bytes as lower-case hexadecimal digits, as python's bytes.hex() gives them.
std::string Hex(const std::string &bytes)
{
    std::string hex;
    // The loop variable has to be unsigned. With a signed char the byte E2 would be widened to a
    // negative int and printed as "ffffffe2", of which the small buffer keeps just "ff".
    for (unsigned char b : bytes) {
        // Two digits and the terminating zero.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// Chunks in variable order: the header and end chunks are structures that
// extend the generic chunk and must carry their type; any other chunk is the
// generic one.
const char kPngGrammar[] = R"xx(
<structure name="png" id="1" endian="big" signed="no" encoding="ISO-8859-1">
    <binary name="signature" id="2" length="8" mustmatch="yes" fixedval="89 50 4E 47 0D 0A 1A 0A"/>
    <structure name="chunks" id="3" order="variable" repeatmax="unlimited">
        <structref name="IHDR" id="4" structure="id:20" repeatmin="0"/>
        <structref name="IEND" id="5" structure="id:30" repeatmin="0"/>
        <structref name="chunk" id="6" structure="id:10" repeatmin="0"/>
    </structure>
</structure>
<structure name="chunk" id="10" length="length + 12">
    <number name="length" id="11" type="integer" length="4"/>
    <string name="type" id="12" type="fixed-length" length="4"/>
    <binary name="data" id="13" length="length" repeatmin="0"/>
    <number name="crc" id="14" type="integer" length="4" display="hex"/>
</structure>
<structure name="IHDR" id="20" extends="id:10">
    <string name="type" id="21" type="fixed-length" length="4" mustmatch="yes">
        <fixedvalues>
            <fixedvalue name="header" value="IHDR"/>
        </fixedvalues>
    </string>
    <structure name="data" id="22">
        <number name="width" id="23" type="integer" length="4"/>
        <number name="height" id="24" type="integer" length="4"/>
        <number name="depth" id="25" type="integer" length="1"/>
        <number name="colortype" id="26" type="integer" length="1"/>
        <number name="compression" id="27" type="integer" length="1"/>
        <number name="filter" id="28" type="integer" length="1"/>
        <number name="interlace" id="29" type="integer" length="1"/>
    </structure>
</structure>
<structure name="IEND" id="30" extends="id:10">
    <string name="type" id="31" type="fixed-length" length="4" mustmatch="yes" fixedval="IEND"/>
</structure>
)xx";

// Python writes a PNG and then walks the bytes it wrote, printing one row for a chunk with its
// position, type, data length and checksum, and a last row with the header's fields. The mapped
// results are laid beside these rows index by index, so both sides must list the chunks in file
// order.
TEST(MappedFiles, PngChunksAgainstPython)
{
    testsupport::TempDir dir;
    // Fixed seeds give the same files on each run with the same python, so a failure can be
    // repeated, while the number, kinds and sizes of the extra chunks differ between the three.
    for (int seed : {11, 12, 13}) {
        std::string png = dir.file("random.png");
        // a small image with random extra chunks; python lists every chunk it wrote
        std::string listing = testsupport::RunPython(R"xx(
import random, struct, sys, zlib
random.seed(int(sys.argv[2]))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
header = struct.pack('>IIBBBBB', random.randint(1, 9999), random.randint(1, 9999), 8, 2, 0, 0, random.randint(0, 1))
out = [b'\x89PNG\r\n\x1a\n', chunk(b'IHDR', header)]
for i in range(random.randint(3, 12)):
    data = bytes(random.randrange(256) for _ in range(random.randint(0, 300)))
    out.append(chunk(random.choice([b'tEXt', b'zTXt', b'prVt', b'sPLT']), data))
raw = b''.join(b'\0' + bytes(9) for _ in range(2))
out.append(chunk(b'IDAT', zlib.compress(raw)))
out.append(chunk(b'IEND', b''))
data = b''.join(out)
open(sys.argv[1], 'wb').write(data)
pos = 8
while pos < len(data):
    n, = struct.unpack('>I', data[pos:pos + 4])
    print(pos, data[pos + 4:pos + 8].decode(), n, struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])[0])
    pos += 12 + n
print(*struct.unpack('>IIBBBBB', data[16:29]))
)xx",
                                                     png + " " + std::to_string(seed));
        std::vector<std::vector<std::string>> rows = Rows(listing);
        // The script prints at least seven rows: the header chunk, three extra chunks, the image
        // data, the end chunk and the row of header fields. The check stops the test when the
        // script failed and left little or no output, before back() is used on the rows.
        ASSERT_GE(rows.size(), 6u);
        std::vector<std::string> header = rows.back();
        // With the row of header fields taken off, the rows that remain correspond one to one to
        // the chunks.
        rows.pop_back();

        MapperFixture f;
        ReadAndMap(f, GrammarFile("PNG", "id:1", kPngGrammar), png);
        std::vector<Mapped> all = AllResults(f.results);
        std::vector<Mapped> chunks, lengths = Named(all, "length"), types = Named(all, "type"),
                                    crcs = Named(all, "crc");
        // Level 3 is where the repeated chunks lie, inside "png" and "chunks". The type test alone
        // would also catch those two and the "data" structure inside the header chunk, which lies
        // one level deeper.
        for (const Mapped &m : all)
            if (m.type == RESULT_STRUCTURE_START_TYPE && m.level == 3)
                chunks.push_back(m);
        // These are fatal checks because the loop below uses one index for all four lists and the
        // rows. The "length", "type" and "crc" lists have an entry for the header and end chunks
        // too, though their structures do not declare all three fields: the missing ones come from
        // the chunk structure they extend.
        ASSERT_EQ(chunks.size(), rows.size());
        ASSERT_EQ(lengths.size(), rows.size());
        ASSERT_EQ(types.size(), rows.size());
        ASSERT_EQ(crcs.size(), rows.size());
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(chunks[i].start(), U(rows[i][0])) << i;
            std::string type = rows[i][1];
            // The name tells which alternative of the variable order matched. A "tEXt" chunk fails
            // the fixed type of both special structures and has to fall through to "chunk"; an
            // "IEND" mapped under another name would show that a fixed value was not enforced.
            EXPECT_EQ(chunks[i].name, type == "IHDR" || type == "IEND" ? type : "chunk") << i;
            EXPECT_EQ(Text(types[i]), rows[i][1]) << i;
            EXPECT_EQ(Number(lengths[i]), U(rows[i][2])) << i;
            // The stored length counts the data alone. Length field, type and checksum add four
            // bytes each, so the 13 data bytes of the header chunk make a structure of 25.
            EXPECT_EQ(chunks[i].length(), U(rows[i][2]) + 12) << i;
            EXPECT_EQ(Number(crcs[i]), U(rows[i][3])) << i;
            // The checksum follows the length, the type and the data. For the header chunk at 8
            // that is 8 + 8 + 13 = 29, and the next chunk begins at 33.
            EXPECT_EQ(crcs[i].start(), U(rows[i][0]) + 8 + U(rows[i][2])) << i;
        }
        // the header chunk's data as a structure of its own
        const char *fields[] = {"width", "height", "depth", "colortype", "compression", "filter", "interlace"};
        // The header's data begins after the signature (8 bytes) and the chunk's length and type
        // (4 each).
        uint64_t at = 16;
        for (size_t i = 0; i < 7; i++) {
            std::vector<Mapped> field = Named(all, fields[i]);
            ASSERT_EQ(field.size(), 1u) << fields[i];
            EXPECT_EQ(Number(field[0]), U(header[i])) << fields[i];
            EXPECT_EQ(field[0].start(), at) << fields[i];
            // Width and height take four bytes, the other five fields one each, so the starts run
            // 16, 20, 24, 25, 26, 27, 28. The names in the array must stay in file order for this
            // and for the columns of the header row.
            at += i < 2 ? 4 : 1;
        }
    }
}

// The text made in the encoding by iconv.
std::string Encoded(const std::string &utf8, const char *encoding)
{
    // A name iconv does not know gives the value -1 cast to the handle type, not a null pointer.
    // The empty string returned then goes no further than a failed reading of the grammar.
    iconv_t to = iconv_open(encoding, "UTF-8");
    EXPECT_NE(to, reinterpret_cast<iconv_t>(-1)) << encoding;
    if (to == reinterpret_cast<iconv_t>(-1))
        return std::string();
    // Four output bytes for one input byte is more than the two encodings used here need:
    // ISO-8859-16 has one byte per character and CP949 at most two, while UTF-8 spends at least
    // one byte on each.
    std::string bytes(utf8.size() * 4, '\0');
    // iconv moves this pointer forward but does not write through it, so taking the const away is
    // only to fit its signature.
    char *in = const_cast<char *>(utf8.data());
    size_t inLeft = utf8.size();
    char *out = &bytes[0];
    size_t outLeft = bytes.size();
    // A character the target encoding lacks makes the call return -1, which fails the test instead
    // of leaving a shortened grammar unnoticed. Both encodings used are stateless, so no closing
    // call is needed to write out a shift sequence.
    EXPECT_NE(iconv(to, &in, &inLeft, &out, &outLeft), static_cast<size_t>(-1)) << encoding;
    iconv_close(to);
    // outLeft is what remained unused. The euro sign, for example, is three bytes in UTF-8 and
    // gets a buffer of twelve; CP949 writes two, ten are left, and the string is cut to two.
    bytes.resize(bytes.size() - outLeft);
    return bytes;
}

std::string Replaced(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text. Turning "\n" into "\r\n" puts the searched text
    // into its own replacement, and starting again at the same place would find it without end.
    // For the same reason the searched text must not be empty.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The PNG grammar in the shapes a file kept in the user's own way takes:
// the header chunk's fixed values through an entity, Romanian names in
// ISO-8859-16, a Korean description with the euro sign in CP949, CR LF line
// ends.  Each maps a PNG as xmllint's UTF-8 expansion of it does, and as
// the grammar it was made from: the entity was dropped (the end chunk then
// mapped as a header chunk, 31 results for 30), the encodings refused and
// the line ends kept.
TEST(MappedFiles, PngGrammarInEveryShapeMapsAsItsExpansion)
{
    testsupport::TempDir dir;
    const std::string png = dir.file("shapes.png");
    // The printed output does not matter here, only the file: a 2 by 2 image with a header, a
    // text, a data and an end chunk. It is fixed rather than random because the shapes are
    // compared with each other, not with python's list.
    testsupport::RunPython(R"xx(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
out = [b'\x89PNG\r\n\x1a\n', chunk(b'IHDR', struct.pack('>IIBBBBB', 2, 2, 8, 2, 0, 0, 0)), chunk(b'tEXt', b'a\0b')]
out.append(chunk(b'IDAT', zlib.compress(b''.join(b'\0' + bytes(6) for _ in range(2)))))
out.append(chunk(b'IEND', b''))
open(sys.argv[1], 'wb').write(b''.join(out))
)xx",
                           png);
    // This has to equal the passage in the PNG grammar character by character, indentation
    // included, since it is used as a search text. Whoever reformats that grammar must change it
    // here as well.
    const std::string fixedValues = "<fixedvalues>\n            <fixedvalue name=\"header\" value=\"IHDR\"/>\n"
                                    "        </fixedvalues>";
    const std::string plain = GrammarFile("PNG", "id:1", kPngGrammar);
    // Without this check a passage that no longer matches would go unnoticed: Replaced would
    // change nothing, and the document would have no reference to the entity.
    ASSERT_NE(plain.find(fixedValues), std::string::npos);
    // The passage in the body becomes "&fv;" and moves into the document type declaration as the
    // entity's value. Its double quotes turn into single ones there because the value itself
    // stands in double quotes.
    const std::string entity =
        Replaced(Replaced(plain, fixedValues, "&fv;"), "<!DOCTYPE tgrm>",
                 "<!DOCTYPE tgrm [\n<!ENTITY fv \"" + Replaced(fixedValues, "\"", "'") + "\">\n]>");
    // The text is still UTF-8 at this point although its declaration already names ISO-8859-16;
    // Encoded converts the bytes when the table of shapes is built. The two steps belong together,
    // since a declaration that does not fit the bytes would make a different document.
    const std::string romanian = Replaced(
        Replaced(Replaced(entity, "UTF-8", "ISO-8859-16"), "name=\"header\"", "name=\"antet \xC8\x99i \xC8\x9B\""),
        "name=\"png\"", "name=\"Fi\xC8\x99ier PNG\"");
    // Built from the plain grammar, so there is no entity in this shape. The checksum field gets a
    // Korean name with a euro sign, and the name appears in the results, not just in the grammar.
    const std::string korean = Replaced(Replaced(plain, "UTF-8", "CP949"), "<number name=\"crc\"",
                                        "<number name=\"\xEA\xB2\x80\xEC\x82\xAC\xED\x95\xA9 \xE2\x82\xAC\"");
    const struct {
        const char *label;
        std::string bytes;
        // False where the shape renames elements. The mapped lines then cannot equal those of the
        // plain grammar, and just their number is compared with it.
        bool sameNames; // as the grammar it was made from
    } shapes[] = {
        {"fixed values through an entity", entity, true},
        {"Romanian in ISO-8859-16", Encoded(romanian, "ISO-8859-16"), false},
        {"Korean and the euro sign in CP949", Encoded(korean, "CP949"), false},
        {"CR LF line ends", Replaced(entity, "\n", "\r\n"), true},
    };
    // The plain grammar's result is the yardstick for the shapes, so it is checked first: exactly
    // one header chunk and one end chunk. Otherwise a shape could agree with a result that is
    // itself wrong.
    MapperFixture made;
    ReadAndMap(made, plain, png);
    const std::vector<std::string> madeLines = made.Lines();
    const std::vector<Mapped> madeResults = AllResults(made.results);
    ASSERT_EQ(Named(madeResults, "IHDR").size(), 1u);
    ASSERT_EQ(Named(madeResults, "IEND").size(), 1u);
    for (const auto &shape : shapes) {
        // Adds the label to failures inside the loop, including those raised in ReadAndMap, where
        // the shape would otherwise not be known.
        SCOPED_TRACE(shape.label);
        testsupport::WriteFile(dir.file("shape.grammar"), shape.bytes);
        // Starts as a failure value, so a command whose status is not delivered does not pass as a
        // success.
        int status = -1;
        // xmllint replaces the entity references (--noent), drops the document type declaration
        // that held them (--dropdtd) and writes UTF-8, all without network access. What remains
        // says the same as the shape but needs neither entities nor another encoding from the
        // grammar reader.
        const std::string expansion = testsupport::RunCommand("xmllint --nonet --noent --dropdtd --encode UTF-8 " +
                                                                  testsupport::ShellQuote(dir.file("shape.grammar")),
                                                              &status);
        ASSERT_EQ(status, 0);
        // Two separate fixtures, so that neither grammar nor results of one mapping can carry over
        // into the other.
        MapperFixture expanded, read;
        ReadAndMap(expanded, expansion, png);
        ReadAndMap(read, shape.bytes, png);
        // The shape as written must map line for line like its expansion. This holds for the
        // renamed shapes too, because the expansion has the same names in UTF-8.
        EXPECT_EQ(read.Lines(), expanded.Lines());
        if (shape.sameNames)
            EXPECT_EQ(read.Lines(), madeLines);
        else
            EXPECT_EQ(read.Lines().size(), madeLines.size());
    }
}

// The flag byte as a number with one mask per flag; the optional fields are
// there only when their flag is set (a repeat maximum computed from the flags).
const char kGzipGrammar[] = R"xx(
<structure name="gzip" id="1" endian="little" signed="no">
    <number name="magic" id="2" type="integer" length="2" endian="big" mustmatch="yes">
        <fixedvalues>
            <fixedvalue name="gzip" value="0x1F8B"/>
        </fixedvalues>
    </number>
    <number name="method" id="3" type="integer" length="1"/>
    <number name="flags" id="4" type="integer" length="1" display="binary">
        <mask name="FTEXT" value="0x01"/>
        <mask name="FHCRC" value="0x02"/>
        <mask name="FEXTRA" value="0x04"/>
        <mask name="FNAME" value="0x08">
            <fixedvalue name="named" value="0x08"/>
        </mask>
        <mask name="FCOMMENT" value="0x10"/>
    </number>
    <number name="mtime" id="5" type="integer" length="4"/>
    <number name="xfl" id="6" type="integer" length="1"/>
    <number name="os" id="7" type="integer" length="1"/>
    <structure name="extra" id="8" repeatmin="0" repeatmax="mod(floor(flags / 4), 2)">
        <number name="xlen" id="9" type="integer" length="2"/>
        <binary name="extradata" id="10" length="xlen"/>
    </structure>
    <string name="name" id="11" type="zero-terminated" repeatmin="0" repeatmax="mod(floor(flags / 8), 2)"/>
    <string name="comment" id="12" type="zero-terminated" repeatmin="0" repeatmax="mod(floor(flags / 16), 2)"/>
    <number name="hcrc" id="13" type="integer" length="2" repeatmin="0" repeatmax="mod(floor(flags / 2), 2)"/>
    <binary name="deflated" id="14" length="remaining"/>
</structure>
)xx";

// The 32 files cover the optional fields in each combination, so a field's position is checked
// with and without the ones that can come before it. The last columns of a row, where python
// stopped reading and how much is left, tie the whole header together: one field missed or wrongly
// present would move the compressed data.
TEST(MappedFiles, GzipFlagsAsMasksAgainstPython)
{
    testsupport::TempDir dir;
    // every combination of the five flags, one file each: the header written by
    // hand with the optional fields its flags ask for; python's gzip must read
    // each file back, and python prints its own reading of the header
    std::string facts = testsupport::RunPython(R"xx(
import gzip, struct, sys, zlib
payload = b'hello ' * 50
for flags in range(32):
    path = '%s/%d.gz' % (sys.argv[1], flags)
    head = b'\x1f\x8b\x08' + bytes([flags]) + struct.pack('<I', 1234567 + flags) + b'\x02\x03'
    extra = bytes(range(flags % 7 + 1))
    if flags & 4: head += struct.pack('<H', len(extra)) + extra
    if flags & 8: head += b'inner%d.txt\0' % flags
    if flags & 16: head += b'a comment\0'
    if flags & 2: head += struct.pack('<H', zlib.crc32(head) & 0xFFFF)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(payload) + c.flush()
    open(path, 'wb').write(head + body + struct.pack('<II', zlib.crc32(payload), len(payload)))
    assert gzip.open(path).read() == payload
    h = open(path, 'rb').read()
    f, mtime = h[3], struct.unpack('<I', h[4:8])[0]
    pos = 10
    xlen = 0
    if f & 4:
        xlen = struct.unpack('<H', h[pos:pos + 2])[0]; pos += 2 + xlen
    name = comment = '-'
    if f & 8:
        end = h.index(b'\0', pos); name = h[pos:end].decode(); pos = end + 1
    if f & 16:
        end = h.index(b'\0', pos); comment = h[pos:end].decode().replace(' ', '_'); pos = end + 1
    hcrc = -1
    if f & 2:
        hcrc = struct.unpack('<H', h[pos:pos + 2])[0]; pos += 2
    print(f & 1, f & 2, f & 4, f & 8, f & 16, mtime, h[9], xlen, name, comment, hcrc, pos, len(h) - pos)
)xx",
                                               testsupport::ShellQuote(dir.path()));
    std::vector<std::vector<std::string>> rows = Rows(facts);
    // One row per file in the order of the flags value, which is what lets the loop use that value
    // as the index.
    ASSERT_EQ(rows.size(), 32u) << facts;
    for (int flags = 0; flags < 32; flags++) {
        std::string path = dir.file(std::to_string(flags) + ".gz");
        // Columns of a row: 0 to 4 the flag bits in ascending order, 5 the time, 6 the operating
        // system byte, 7 the extra field's length, 8 the name, 9 the comment, 10 the header
        // checksum, 11 the start of the compressed data and 12 the number of bytes from there to
        // the end.
        const std::vector<std::string> &w = rows[static_cast<size_t>(flags)];

        MapperFixture f;
        ReadAndMap(f, GrammarFile("gzip", "id:1", kGzipGrammar), path);
        std::vector<Mapped> all = AllResults(f.results);
        // In ascending order of the bits, as the first five columns are, so one index serves both.
        const char *names[] = {"FTEXT", "FHCRC", "FEXTRA", "FNAME", "FCOMMENT"};
        for (int bit = 0; bit < 5; bit++) {
            std::vector<Mapped> masks = Named(all, names[bit]);
            ASSERT_EQ(masks.size(), 1u) << names[bit];
            // A mask's value keeps its place and is not shifted down: with the comment flag set it
            // is 16, not 1. Python prints "f & 16" for the same reason. A mask whose flag is clear
            // still gives a result, with the value 0.
            EXPECT_EQ(Number(masks[0]), U(w[bit])) << names[bit] << " flags " << flags;
            // A mask is reported with the extent of the number it belongs to, here the whole flags
            // byte behind the two magic bytes and the method.
            EXPECT_EQ(masks[0].start(), 3u);
            EXPECT_EQ(masks[0].lengthBits, 8);
        }
        // the named value of a set flag
        Value *v = nullptr;
        HSTRING valueName = nullptr;
        ASSERT_EQ(ResultQueryValue(Named(all, "FNAME").at(0).result, &v), RC_SUCCESS);
        ValueQueryName(v, &valueName);
        // The fixed value "named" belongs to 0x08 alone. With the flag clear the masked value is
        // 0, no fixed value fits, and the value has no name.
        EXPECT_EQ(Utf8(valueName), (flags & 8) ? "named" : "");
        EXPECT_EQ(Number(Named(all, "mtime").at(0)), U(w[5]));
        EXPECT_EQ(Number(Named(all, "os").at(0)), U(w[6]));
        // The field overrides the structure's byte order with big. Read as little-endian, the
        // bytes 1F 8B would give 0x8B1F and the fixed value would not match.
        EXPECT_EQ(Number(Named(all, "magic").at(0)), 0x1F8Bu);
        // The grammar computes the repeat maximum from the flags: for 12, floor(12 / 4) is 3 and
        // mod 2 gives 1, so the field is there; for 8, floor(8 / 4) is 2 and gives 0. The comment,
        // name and checksum fields below work the same way with 16, 8 and 2 as divisors.
        EXPECT_EQ(Named(all, "xlen").size(), (flags & 4) ? 1u : 0u);
        if (flags & 4) {
            EXPECT_EQ(Number(Named(all, "xlen").at(0)), U(w[7]));
            // The extra data has from one to seven bytes depending on the flags (4 gives 5, 12
            // gives 6), so its length must really be taken from the field before it.
            EXPECT_EQ(Named(all, "extradata").at(0).length(), U(w[7]));
        }
        std::vector<Mapped> name = Named(all, "name"), comment = Named(all, "comment"), hcrc = Named(all, "hcrc");
        ASSERT_EQ(name.size(), (flags & 8) ? 1u : 0u) << flags;
        ASSERT_EQ(comment.size(), (flags & 16) ? 1u : 0u) << flags;
        ASSERT_EQ(hcrc.size(), (flags & 2) ? 1u : 0u) << flags;
        if (flags & 8) {
            EXPECT_EQ(Text(name[0]), w[8]);
        }
        if (flags & 16) {
            std::string text = Text(comment[0]);
            // Python printed the comment with underscores to keep it a single word, so the mapped
            // text gets the same treatment before the comparison.
            std::replace(text.begin(), text.end(), ' ', '_');
            EXPECT_EQ(text, w[9]);
        }
        if (flags & 2) {
            EXPECT_EQ(Number(hcrc[0]), U(w[10]));
        }
        std::vector<Mapped> deflated = Named(all, "deflated");
        ASSERT_EQ(deflated.size(), 1u);
        // The data takes all that remains, including the eight bytes of checksum and size at the
        // end of the file. With no flags set it starts at 10, right after the fixed header.
        EXPECT_EQ(deflated[0].start(), U(w[11])) << flags;
        EXPECT_EQ(deflated[0].length(), U(w[12])) << flags;
    }
}

// RIFF chunks in variable order: the format chunk, the sample data and any
// other chunk, each padded to an even length.
const char kWavGrammar[] = R"xx(
<structure name="riff" id="1" endian="little" signed="no" encoding="ISO-8859-1">
    <string name="riffid" id="2" type="fixed-length" length="4" mustmatch="yes">
        <fixedvalues>
            <fixedvalue name="riff" value="RIFF"/>
        </fixedvalues>
    </string>
    <number name="riffsize" id="3" type="integer" length="4"/>
    <string name="form" id="4" type="fixed-length" length="4" mustmatch="yes">
        <fixedvalues>
            <fixedvalue name="wave" value="WAVE"/>
        </fixedvalues>
    </string>
    <structure name="chunks" id="5" order="variable" repeatmax="unlimited">
        <structure name="fmt" id="10" length="size + 8" repeatmin="0">
            <string name="id" id="11" type="fixed-length" length="4" mustmatch="yes">
                <fixedvalues>
                    <fixedvalue name="format" value="fmt "/>
                </fixedvalues>
            </string>
            <number name="size" id="12" type="integer" length="4"/>
            <number name="format" id="13" type="integer" length="2"/>
            <number name="channels" id="14" type="integer" length="2"/>
            <number name="rate" id="15" type="integer" length="4"/>
            <number name="byterate" id="16" type="integer" length="4"/>
            <number name="align" id="17" type="integer" length="2"/>
            <number name="bits" id="18" type="integer" length="2"/>
        </structure>
        <structure name="samples" id="20" length="size + mod(size, 2) + 8" repeatmin="0">
            <string name="id" id="21" type="fixed-length" length="4" mustmatch="yes">
                <fixedvalues>
                    <fixedvalue name="data" value="data"/>
                </fixedvalues>
            </string>
            <number name="size" id="22" type="integer" length="4"/>
            <structure name="frames" id="24" length="size" repeatmin="0">
                <binary name="frame" id="23" length="align" repeatmax="unlimited" repeatmin="0"/>
            </structure>
        </structure>
        <structure name="chunk" id="30" length="size + mod(size, 2) + 8" repeatmin="0">
            <string name="id" id="31" type="fixed-length" length="4"/>
            <number name="size" id="32" type="integer" length="4"/>
            <binary name="payload" id="33" length="size" repeatmin="0"/>
        </structure>
    </structure>
</structure>
)xx";

// The order of the chunks in the file matters: the samples are cut into frames by the "align"
// field of the format chunk, which has therefore been read before them. The unknown chunks around
// the samples force the variable order to return to the generic chunk and, between them, to the
// special one.
TEST(MappedFiles, WavFormatAndPaddedChunksAgainstPython)
{
    testsupport::TempDir dir;
    struct Case {
        // Bytes of samples, in order: 767, 768, 766 and 400. The first case has an odd size, so
        // there the sample chunk itself needs a pad byte; in the others only the two inserted
        // chunks do.
        int channels, width, rate, frames;
    } cases[] = {{1, 1, 8000, 767}, {2, 1, 11025, 384}, {1, 2, 22050, 383}, {2, 2, 44100, 100}};
    for (const Case &c : cases) {
        std::string path = dir.file("sound.wav");
        // wave writes the file; an odd-sized chunk (with its pad byte) goes in
        // before the samples and one after them; python then lists the chunks
        std::string facts =
            testsupport::RunPython(R"xx(
import io, struct, sys, wave
path = sys.argv[1]
channels, width, rate, frames = (int(a) for a in sys.argv[2:6])
buf = io.BytesIO()
w = wave.open(buf, 'wb')
w.setnchannels(channels); w.setsampwidth(width); w.setframerate(rate)
w.writeframes(bytes(i % 251 for i in range(frames * channels * width)))
w.close()
data = buf.getvalue()
at = data.index(b'data')
size = struct.unpack('<I', data[at + 4:at + 8])[0]
end = at + 8 + size
if size & 1 and len(data) == end: data += b'\0'
end += size & 1
odd = b'odd ' + struct.pack('<I', 3) + b'abc' + bytes(1)
tail = b'LIST' + struct.pack('<I', 5) + b'tail!' + bytes(1)
data = data[:at] + odd + data[at:end] + tail + data[end:]
data = data[:4] + struct.pack('<I', len(data) - 8) + data[8:]
open(path, 'wb').write(data)
r = wave.open(path, 'rb')
p = r.getparams()
print(p.nchannels, p.sampwidth, p.framerate, p.nframes)
pos = 12
while pos < len(data):
    size = struct.unpack('<I', data[pos + 4:pos + 8])[0]
    print(pos, data[pos:pos + 4].decode().strip(), size)
    pos += 8 + size + (size & 1)
)xx",
                                   path + " " + std::to_string(c.channels) + " " + std::to_string(c.width) + " " +
                                       std::to_string(c.rate) + " " + std::to_string(c.frames));
        std::vector<std::vector<std::string>> rows = Rows(facts);
        // One row with the sound's parameters and four for the chunks: format, the inserted odd
        // one, samples, and the list at the end.
        ASSERT_EQ(rows.size(), 5u) << facts;

        // the pad byte as part of the chunk's length, or as the alignment of
        // the next chunk (the same grammar with "alignment" in place of the
        // pad in the length)
        for (bool aligned : {false, true}) {
            // A fresh copy in each round, since the second round edits the text.
            std::string grammar = kWavGrammar;
            if (aligned) {
                const std::string padded = "length=\"size + mod(size, 2) + 8\"";
                // The text occurs twice, in the samples and in the generic chunk. The replacement
                // does not contain it, so the search ends after both have been changed.
                for (size_t at; (at = grammar.find(padded)) != std::string::npos;)
                    grammar.replace(at, padded.size(), "length=\"size + 8\" alignment=\"2\"");
            }
            MapperFixture f;
            ReadAndMap(f, GrammarFile("WAV", "id:1", grammar), path);
            std::vector<Mapped> all = AllResults(f.results);
            EXPECT_EQ(Number(Named(all, "channels").at(0)), U(rows[0][0]));
            // Python gives the sample width in bytes, the file stores it in bits.
            EXPECT_EQ(Number(Named(all, "bits").at(0)), U(rows[0][1]) * 8);
            EXPECT_EQ(Number(Named(all, "rate").at(0)), U(rows[0][2]));
            EXPECT_EQ(Number(Named(all, "align").at(0)), U(rows[0][0]) * U(rows[0][1]));
            // Rate times frame size: 44100 frames of two channels with two bytes each give 176400.
            EXPECT_EQ(Number(Named(all, "byterate").at(0)), U(rows[0][2]) * U(rows[0][0]) * U(rows[0][1]));
            // The frames structure is as long as the stored size, without the pad byte, so the 767
            // bytes of the first case give 767 frames and not 768.
            EXPECT_EQ(Named(all, "frame").size(), U(rows[0][3]));
            // every chunk where python found it and as long as its size and pad byte
            std::vector<Mapped> chunks;
            // Filtering by name as well as type leaves out the enclosing "riff" and "chunks" and
            // the "frames" inside the samples, which are structures too.
            for (const Mapped &m : all)
                if (m.type == RESULT_STRUCTURE_START_TYPE &&
                    (m.name == "fmt" || m.name == "samples" || m.name == "chunk"))
                    chunks.push_back(m);
            ASSERT_EQ(chunks.size(), rows.size() - 1);
            // The mapper adds results of this name for the bytes it steps over to reach an
            // alignment. With the pad byte inside the chunk's length there must be none.
            std::vector<Mapped> pads = Named(all, "Alignment");
            // Counts the pad bytes expected so far and is at the same time the index of the next
            // one, as chunks of even size have none.
            size_t odd = 0;
            // Chunk identifiers that have a structure of their own; whatever is not found here is
            // expected as the generic chunk. The identifier of the format chunk has lost its
            // trailing space in python's strip().
            const std::map<std::string, std::string> kinds = {{"fmt", "fmt"}, {"data", "samples"}};
            for (size_t i = 1; i < rows.size(); i++) {
                // Row 0 holds the sound's parameters, so the chunks are one behind the rows.
                const Mapped &chunk = chunks[i - 1];
                EXPECT_EQ(chunk.start(), U(rows[i][0])) << rows[i][1];
                auto kind = kinds.find(rows[i][1]);
                EXPECT_EQ(chunk.name, kind == kinds.end() ? "chunk" : kind->second) << rows[i][1];
                uint64_t size = U(rows[i][2]);
                // the format chunk declares no pad byte (its size is even anyway)
                EXPECT_EQ(chunk.length(), size + (aligned ? 0 : size & 1) + 8) << rows[i][1];
                if (aligned && (size & 1)) {
                    ASSERT_LT(odd, pads.size());
                    // The pad byte lies right behind the chunk. The last chunk in the file has an
                    // odd size as well, so a pad is expected there even though no chunk follows.
                    EXPECT_EQ(pads[odd].start(), chunk.start() + size + 8) << rows[i][1];
                    EXPECT_EQ(pads[odd].lengthBits, 8) << rows[i][1];
                    odd++;
                }
            }
            // Catches pad results beyond the expected ones, and requires zero for the grammar
            // without alignment.
            EXPECT_EQ(pads.size(), odd);
        }
    }
}

// 24-bit bitmaps: the pixel rows are where the header's offset points, each
// padded to four bytes by a length computed from the width, as many as the
// height says.
const char kBmpGrammar[] = R"xx(
<structure name="bmp" id="1" endian="little" signed="no" encoding="ISO-8859-1">
    <string name="magic" id="2" type="fixed-length" length="2" mustmatch="yes">
        <fixedvalues>
            <fixedvalue name="bitmap" value="BM"/>
        </fixedvalues>
    </string>
    <number name="filesize" id="3" type="integer" length="4"/>
    <number name="reserved" id="4" type="integer" length="4"/>
    <offset name="pixeloffset" id="5" length="4" references="pixels" follownullreference="no"/>
    <number name="dibsize" id="6" type="integer" length="4"/>
    <number name="width" id="7" type="integer" length="4" signed="yes"/>
    <number name="height" id="8" type="integer" length="4" signed="yes"/>
    <number name="planes" id="9" type="integer" length="2"/>
    <number name="bpp" id="10" type="integer" length="2"/>
    <number name="compression" id="11" type="integer" length="4"/>
    <number name="imagesize" id="12" type="integer" length="4"/>
    <number name="xppm" id="13" type="integer" length="4" signed="yes"/>
    <number name="yppm" id="14" type="integer" length="4" signed="yes"/>
    <number name="colors" id="15" type="integer" length="4"/>
    <number name="important" id="16" type="integer" length="4"/>
</structure>
<structure name="pixels" id="20">
    <structure name="row" id="21" length="floor((width * 3 + 3) / 4) * 4" repeat="id:8" repeatmax="unlimited">
        <binary name="pixel" id="22" length="3" repeatmax="width"/>
    </structure>
</structure>
)xx";

// Seven widths take the row through each possible number of pad bytes, from none at width 4 to
// three at width 1. The gap before the pixels grows with the width, so a mapper that simply went
// on reading behind the header would find the rows in the wrong place.
TEST(MappedFiles, BmpRowsPaddedByAnExpressionAgainstPython)
{
    testsupport::TempDir dir;
    // widths 1 to 7; a gap between the headers and the pixels, so that only
    // the offset finds them
    std::string facts = testsupport::RunPython(R"xx(
import struct, sys
for w in range(1, 8):
    h = 2 + w % 3
    rowlen = (w * 3 + 3) // 4 * 4
    line = lambda y: bytes((x * 7 + y * 13 + c) % 256 for x in range(w) for c in range(3)) + bytes(rowlen - w * 3)
    rows = [line(y) for y in range(h)]
    pixels = b''.join(rows)
    offset = 54 + w
    size = offset + len(pixels)
    head = b'BM' + struct.pack('<IHHI', size, 0, 0, offset)
    dib = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    open('%s/%d.bmp' % (sys.argv[1], w), 'wb').write(head + dib + bytes(w) + pixels)
    print(w, h, rowlen, offset, ' '.join(rows[y][:w * 3].hex() for y in range(h)))
)xx",
                                               testsupport::ShellQuote(dir.path()));
    std::vector<std::vector<std::string>> rows = Rows(facts);
    ASSERT_EQ(rows.size(), 7u) << facts;
    for (const std::vector<std::string> &w : rows) {
        // The row length python computes is the grammar's expression: width 5 gives floor((15 + 3)
        // / 4) * 4 = 16, one pad byte behind 15 bytes of pixels. Its height is 2 + 5 mod 3 = 4 and
        // its pixels start at 54 + 5 = 59.
        uint64_t width = U(w[0]), height = U(w[1]), rowLength = U(w[2]), offset = U(w[3]);
        MapperFixture f;
        ReadAndMap(f, GrammarFile("BMP", "id:1", kBmpGrammar), dir.file(w[0] + ".bmp"));
        std::vector<Mapped> all = AllResults(f.results);
        std::vector<Mapped> lines = Named(all, "row"), pixels = Named(all, "pixel");
        // The number of rows comes from the header's height field, to which the row structure's
        // repeat refers. The row itself has no upper limit, so a wrong count would show here.
        ASSERT_EQ(lines.size(), height) << "width " << width;
        // Fatal, since the pixels of all rows are in one list and are addressed below by row times
        // width plus column.
        ASSERT_EQ(pixels.size(), width * height) << "width " << width;
        EXPECT_EQ(Number(Named(all, "pixeloffset").at(0)), offset);
        for (uint64_t y = 0; y < height; y++) {
            EXPECT_EQ(lines[y].start(), offset + y * rowLength) << "width " << width << " row " << y;
            // The pad bytes belong to the row and to no pixel, so the row can be longer than the
            // pixels in it.
            EXPECT_EQ(lines[y].length(), rowLength) << "width " << width << " row " << y;
            std::string bytes;
            for (uint64_t x = 0; x < width; x++) {
                const Mapped &pixel = pixels[y * width + x];
                EXPECT_EQ(pixel.start(), offset + y * rowLength + x * 3);
                bytes += Text(pixel);
            }
            // Columns from 4 on hold the rows' pixel bytes without padding. Comparing the joined
            // pixels with them also shows that no pad byte was taken for a pixel.
            EXPECT_EQ(Hex(bytes), w[4 + y]) << "width " << width << " row " << y;
        }
    }
}

// The ELF header's offset to the section header table, whose headers repeat
// as often as the header's count says, each as long as the header's entry
// size.  A symbol table's header (told apart by its type) has an offset to
// its symbols, sized by the header's size field that follows it.  The two
// kinds of header are alternatives made optional by their references: an
// optional structure of declared length would take its length even when it
// does not match, so the first alternative would always win.
const char kElfGrammar[] = R"xx(
<structure name="elf" id="1" endian="little" signed="no">
    <binary name="magic" id="2" length="4" mustmatch="yes" fixedval="7F 45 4C 46"/>
    <number name="class" id="40" type="integer" length="1" mustmatch="yes" fixedval="2"/>
    <number name="data" id="41" type="integer" length="1" mustmatch="yes" fixedval="1"/>
    <number name="identversion" id="42" type="integer" length="1"/>
    <number name="osabi" id="43" type="integer" length="1"/>
    <binary name="padding" id="44" length="8"/>
    <number name="type" id="3" type="integer" length="2"/>
    <number name="machine" id="4" type="integer" length="2"/>
    <number name="version" id="5" type="integer" length="4"/>
    <number name="entry" id="6" type="integer" length="8" display="hex"/>
    <number name="phoff" id="7" type="integer" length="8"/>
    <offset name="shoff" id="8" length="8" references="sections" follownullreference="no"/>
    <number name="flags" id="9" type="integer" length="4"/>
    <number name="ehsize" id="10" type="integer" length="2"/>
    <number name="phentsize" id="11" type="integer" length="2"/>
    <number name="phnum" id="12" type="integer" length="2"/>
    <number name="shentsize" id="13" type="integer" length="2"/>
    <number name="shnum" id="14" type="integer" length="2"/>
    <number name="shstrndx" id="15" type="integer" length="2"/>
</structure>
<structure name="sections" id="20" order="variable" repeat="id:14" repeatmax="unlimited" endian="little" signed="no">
    <structref name="symtab" id="61" structure="id:30" repeatmin="0"/>
    <structref name="section" id="62" structure="id:50" repeatmin="0"/>
</structure>
<structure name="symtab" id="30" length="shentsize" endian="little" signed="no">
    <number name="name" id="31" type="integer" length="4"/>
    <number name="sectype" id="32" type="integer" length="4" mustmatch="yes" fixedval="2"/>
    <number name="secflags" id="33" type="integer" length="8"/>
    <number name="addr" id="34" type="integer" length="8"/>
    <offset name="offset" id="35" length="8" references="symbol" referenced-size="id:36" follownullreference="no"/>
    <number name="size" id="36" type="integer" length="8"/>
    <number name="link" id="37" type="integer" length="4"/>
    <number name="info" id="38" type="integer" length="4"/>
    <number name="align" id="39" type="integer" length="8"/>
    <number name="entsize" id="45" type="integer" length="8"/>
</structure>
<structure name="section" id="50" length="shentsize" endian="little" signed="no">
    <number name="name" id="51" type="integer" length="4"/>
    <number name="sectype" id="52" type="integer" length="4"/>
    <number name="secflags" id="53" type="integer" length="8"/>
    <number name="addr" id="54" type="integer" length="8"/>
    <number name="offset" id="55" type="integer" length="8"/>
    <number name="size" id="56" type="integer" length="8"/>
    <number name="link" id="57" type="integer" length="4"/>
    <number name="info" id="58" type="integer" length="4"/>
    <number name="align" id="59" type="integer" length="8"/>
    <number name="entsize" id="60" type="integer" length="8"/>
</structure>
<structure name="symbol" id="70" length="24" repeatmax="unlimited" endian="little" signed="no">
    <number name="symname" id="71" type="integer" length="4"/>
    <number name="syminfo" id="72" type="integer" length="1"/>
    <number name="other" id="73" type="integer" length="1"/>
    <number name="shndx" id="74" type="integer" length="2"/>
    <number name="value" id="75" type="integer" length="8" display="hex"/>
    <number name="symsize" id="76" type="integer" length="8"/>
</structure>
)xx";

// A zero-terminated text of a file, read at a position.
std::string TextAt(std::ifstream &file, uint64_t position)
{
    std::string text;
    // Reading a text at the very end of the file sets the stream's end and failure flags, and the
    // seek and the read that follow would then fail. Clearing them first makes each call
    // independent of the one before.
    file.clear();
    file.seekg(static_cast<std::streamoff>(position));
    // Reads up to the zero byte, which is taken from the stream but not stored. A position that
    // points at a zero byte gives an empty text, as for the null section's name.
    std::getline(file, text, '\0');
    return text;
}

// The test program serves as its own input, so the sections and symbols differ from build to build
// and the expectations have to come from readelf at run time. The grammar's fixed values for class
// and data accept 64-bit little-endian files only.
TEST(MappedFiles, OwnSectionHeadersAgainstReadelf)
{
    if (!testsupport::HaveProgram("readelf"))
        GTEST_SKIP() << "readelf is not installed";
    // readlink does not write a terminating zero. The array starts zeroed and the call gets one
    // byte less than its size, so the path is terminated in any case.
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    MapperFixture f;
    ReadAndMap(f, GrammarFile("ELF", "id:1", kElfGrammar), self);
    std::vector<Mapped> all = AllResults(f.results);

    // readelf: "  [Nr] Name Type Address Off Size ES Flg Lk Inf Al"; the null
    // section has no name and no section has flags that readelf leaves out
    std::string listing = testsupport::RunCommand("readelf -S -W " + testsupport::ShellQuote(self));
    std::vector<std::vector<std::string>> expected;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        size_t open = line.find('['), close = line.find(']');
        // Keeps the section lines, which have a number in brackets, and leaves out the heading
        // line with "[Nr]" and the text around the table.
        if (open == std::string::npos || close == std::string::npos || line.find("Nr]") != std::string::npos)
            continue;
        std::vector<std::vector<std::string>> words = Rows(line.substr(close + 1));
        ASSERT_EQ(words.size(), 1u) << line;
        // Section 0 has no name, so its first word would be the type. An empty name in front puts
        // its columns where those of the other sections are.
        if (std::stoul(line.substr(open + 1, close - open - 1)) == 0)
            words[0].insert(words[0].begin(), "");
        // Name, type, address, offset, size, entry size, link, info and alignment make nine; the
        // flags are a tenth word that is missing when a section has none.
        ASSERT_GE(words[0].size(), 9u) << line;
        expected.push_back(words[0]);
    }
    ASSERT_GT(expected.size(), 10u);
    // From the names readelf prints to the numbers stored in the file. A toolchain with another
    // section type makes the test fail with a message of its own below, and the name then has to
    // be added here.
    const std::map<std::string, uint64_t> types = {{"NULL", 0},
                                                   {"PROGBITS", 1},
                                                   {"SYMTAB", 2},
                                                   {"STRTAB", 3},
                                                   {"RELA", 4},
                                                   {"HASH", 5},
                                                   {"DYNAMIC", 6},
                                                   {"NOTE", 7},
                                                   {"NOBITS", 8},
                                                   {"REL", 9},
                                                   {"DYNSYM", 11},
                                                   {"INIT_ARRAY", 14},
                                                   {"FINI_ARRAY", 15},
                                                   {"PREINIT_ARRAY", 16},
                                                   {"GROUP", 17},
                                                   {"SYMTAB SECTION INDICES", 18},
                                                   {"GNU_HASH", 0x6ffffff6},
                                                   {"VERDEF", 0x6ffffffd},
                                                   {"VERNEED", 0x6ffffffe},
                                                   {"VERSYM", 0x6fffffff},
                                                   {"X86_64_UNWIND", 0x70000001},
                                                   {"GNU_ATTRIBUTES", 0x6ffffff5},
                                                   {"LLVM_ADDRSIG", 0x6fff4c03}};
    // Both kinds of section header declare these names, so the i-th entry of a list belongs to the
    // i-th header whichever kind it is. The symbols' fields are called "symname" and "symsize" in
    // the grammar for that reason: as "name" and "size" they would be mixed into these lists.
    const char *fields[] = {"name", "sectype", "addr", "offset", "size", "entsize", "link", "info", "align"};
    std::map<std::string, std::vector<Mapped>> mapped;
    for (const char *field : fields) {
        mapped[field] = Named(all, field);
        ASSERT_EQ(mapped[field].size(), expected.size()) << field;
    }
    std::vector<Mapped> sections;
    for (const Mapped &m : all)
        if (m.type == RESULT_STRUCTURE_START_TYPE && (m.name == "section" || m.name == "symtab"))
            sections.push_back(m);
    ASSERT_EQ(sections.size(), expected.size());
    EXPECT_EQ(sections[0].start(), Number(Named(all, "shoff").at(0)));
    EXPECT_EQ(Number(Named(all, "shnum").at(0)), expected.size());

    // the names are read from the string table section that the header names,
    // at the offsets the mapped headers give
    uint64_t strings = Number(mapped["offset"].at(Number(Named(all, "shstrndx").at(0))));
    std::ifstream file(self, std::ios::binary);
    // One past the last index stands for "no symbol table found".
    size_t symtab = expected.size();
    for (size_t i = 0; i < expected.size(); i++) {
        const std::vector<std::string> &w = expected[i];
        EXPECT_EQ(TextAt(file, strings + Number(mapped["name"][i])), w[0]) << i;
        // A section header has 64 bytes in this format: four fields of 4 and six of 8. The grammar
        // takes the length from the file header instead, so this checks that field as well.
        EXPECT_EQ(sections[i].start(), sections[0].start() + i * 64) << i;
        EXPECT_EQ(sections[i].length(), 64u) << i;
        // The type alone separates the alternatives. The dynamic symbol table has type 11 and is
        // mapped as a plain section; its symbols are not followed.
        EXPECT_EQ(sections[i].name, w[1] == "SYMTAB" ? "symtab" : "section") << w[0];
        if (w[1] == "SYMTAB")
            symtab = i;
        auto type = types.find(w[1]);
        if (type == types.end())
            ADD_FAILURE() << "readelf names a type this test does not know: " << w[1];
        else
            EXPECT_EQ(Number(mapped["sectype"][i]), type->second) << w[0];
        // readelf prints address, offset, size and entry size in hexadecimal without a prefix, so
        // U would misread them.
        EXPECT_EQ(Number(mapped["addr"][i]), std::stoull(w[2], nullptr, 16)) << w[0];
        EXPECT_EQ(Number(mapped["offset"][i]), std::stoull(w[3], nullptr, 16)) << w[0];
        EXPECT_EQ(Number(mapped["size"][i]), std::stoull(w[4], nullptr, 16)) << w[0];
        EXPECT_EQ(Number(mapped["entsize"][i]), std::stoull(w[5], nullptr, 16)) << w[0];
        // Counted from the end, because the optional flags column stands before the link: it is
        // word 6 of nine but word 7 of ten.
        EXPECT_EQ(Number(mapped["link"][i]), U(w[w.size() - 3])) << w[0];
        EXPECT_EQ(Number(mapped["info"][i]), U(w[w.size() - 2])) << w[0];
        EXPECT_EQ(Number(mapped["align"][i]), U(w[w.size() - 1])) << w[0];
    }
    // A stripped program has no symbol table. The section checks above have run by then; only the
    // symbols are skipped.
    if (symtab == expected.size())
        GTEST_SKIP() << "the test program has no symbol table";

    // readelf -s: "Num: Value Size Type Bind Vis Ndx Name" for the symbol table
    std::string symbols = testsupport::RunCommand("readelf -s -W " + testsupport::ShellQuote(self));
    std::vector<std::vector<std::string>> rows;
    std::istringstream symbolLines(symbols);
    // readelf -s lists the dynamic symbols as well. The switch is set anew at each table's title,
    // so the lines of ".symtab" are the ones collected, whichever table comes first.
    bool inSymtab = false;
    while (std::getline(symbolLines, line)) {
        if (line.rfind("Symbol table", 0) == 0)
            inSymtab = line.find("'.symtab'") != std::string::npos;
        else if (inSymtab && line.find(':') != std::string::npos && line.find("Num:") == std::string::npos) {
            // A binding readelf has no name for is "<OS specific>: 10" (a
            // unique symbol where the linker set no OS ABI): one column.
            std::string entry = line.substr(line.find(':') + 1);
            // Left as it is, the binding would count as three words and push the name from column
            // 6 to 8. "OS-10" is one word again.
            const size_t os = entry.find("<OS specific>: ");
            if (os != std::string::npos)
                entry.replace(os, std::strlen("<OS specific>: "), "OS-");
            rows.push_back(Rows(entry).at(0));
        }
    }
    std::vector<Mapped> values = Named(all, "value"), sizes = Named(all, "symsize"), names = Named(all, "symname"),
                        entries = Named(all, "symbol");
    // A symbol takes 24 bytes (4 + 1 + 1 + 2 + 8 + 8). The table has no count of its own; the
    // mapping must stop at the size given by the header's field, which stands behind the offset in
    // the file.
    ASSERT_EQ(rows.size(), Number(mapped["size"][symtab]) / 24);
    ASSERT_EQ(entries.size(), rows.size());
    ASSERT_EQ(values.size(), rows.size());
    ASSERT_EQ(sizes.size(), rows.size());
    ASSERT_EQ(names.size(), rows.size());
    // the symbol names are in the string table the symbol table links to
    uint64_t symbolStrings = Number(mapped["offset"].at(Number(mapped["link"][symtab])));
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(entries[i].start(), Number(mapped["offset"][symtab]) + i * 24) << i;
        EXPECT_EQ(Number(values[i]), std::stoull(rows[i][0], nullptr, 16)) << i;
        // readelf prints small sizes in decimal and large ones with "0x" in front; the base chosen
        // by the prefix covers both.
        EXPECT_EQ(Number(sizes[i]), U(rows[i][1])) << i;
        // A symbol without a name leaves a row of six words, and its name offset must then lead to
        // an empty text.
        EXPECT_EQ(TextAt(file, symbolStrings + Number(names[i])), rows[i].size() > 6 ? rows[i][6] : "") << i;
    }
}

// A ZIP archive read the way unzip reads it: the end-of-central-directory
// record is searched for, its offset leads to the central directory, as many
// entries as it says, and each entry's offset leads to its local header.
const char kZipRecord[] = R"xx(
    <binary name="eocdsig" id="4" length="4" mustmatch="yes" fixedval="50 4B 05 06"/>
    <number name="disk" id="5" type="integer" length="2"/>
    <number name="cddisk" id="6" type="integer" length="2"/>
    <number name="diskentries" id="7" type="integer" length="2"/>
    <number name="entries" id="8" type="integer" length="2"/>
    <number name="cdsize" id="9" type="integer" length="4"/>
    <offset name="cdoffset" id="10" length="4" references="central" follownullreference="yes"/>
    <number name="commentlength" id="11" type="integer" length="2"/>
    <string name="comment" id="12" type="fixed-length" length="commentlength" repeatmin="0"/>
)xx";

// The search: a variable-order scan that tries the record at each byte and
// else steps one byte on ...
std::string ZipScanning()
{
    // The record stands before the single byte in the list, so it is tried first at each position,
    // and its fixed signature makes it fail where the record is not. The first literal is made a
    // std::string because two character arrays cannot be joined with +.
    return std::string(R"xx(
<structure name="zip" id="1" endian="little" signed="no" encoding="UTF-8">
    <structure name="scan" id="2" order="variable" repeatmax="unlimited">
        <structure name="eocd" id="3" repeatmin="0">)xx") +
           kZipRecord + R"xx(
        </structure>
        <binary name="skip" id="13" length="1"/>
    </structure>
</structure>
)xx";
}

// ... or a floating record, tried before each byte the archive steps over.
std::string ZipFloating()
{
    // The record is not mentioned in "zip" at all: "zip" consists of id 90, and the record extends
    // id 90 and is floating. It declares no byte order or encoding of its own but gets them from
    // the structure it extends. The record's fields are the same text as in the scanning grammar,
    // so both searches must give the same entries.
    return std::string(R"xx(
<structure name="records" id="90" endian="little" signed="no" encoding="UTF-8"/>
<structure name="zip" id="1" consists-of="id:90">
    <structref name="byte" id="91" structure="id:92" repeatmin="0" repeatmax="unlimited"/>
</structure>
<structure name="onebyte" id="92">
    <binary name="skip" id="13" length="1"/>
</structure>
<structure name="eocd" id="3" extends="id:90" floating="yes">)xx") +
           kZipRecord + R"xx(
</structure>
)xx";
}

// The number of central entries comes from the record's "entries" field (id 8), and a minimum of
// zero allows an empty archive. Each entry's offset leads to a "local" structure, whose fields
// carry the prefix "local" so that a search by name does not mix the two headers. The masks split
// date and time but leave the bits in their places, so a reader must shift them.
const char kZipEntries[] = R"xx(
<structure name="central" id="20" repeat="id:8" repeatmin="0" repeatmax="unlimited"
           endian="little" signed="no" encoding="UTF-8">
    <binary name="centralsig" id="21" length="4" mustmatch="yes" fixedval="50 4B 01 02"/>
    <number name="madeby" id="22" type="integer" length="2"/>
    <number name="needed" id="23" type="integer" length="2"/>
    <number name="flags" id="24" type="integer" length="2"/>
    <number name="method" id="25" type="integer" length="2"/>
    <number name="time" id="26" type="integer" length="2">
        <mask name="hour" value="0xF800"/>
        <mask name="minute" value="0x07E0"/>
        <mask name="halfsecond" value="0x001F"/>
    </number>
    <number name="date" id="27" type="integer" length="2">
        <mask name="year" value="0xFE00"/>
        <mask name="month" value="0x01E0"/>
        <mask name="day" value="0x001F"/>
    </number>
    <number name="crc" id="28" type="integer" length="4" display="hex"/>
    <number name="csize" id="29" type="integer" length="4"/>
    <number name="usize" id="30" type="integer" length="4"/>
    <number name="namelength" id="31" type="integer" length="2"/>
    <number name="extralength" id="32" type="integer" length="2"/>
    <number name="filecommentlength" id="33" type="integer" length="2"/>
    <number name="disknumber" id="34" type="integer" length="2"/>
    <number name="internal" id="35" type="integer" length="2"/>
    <number name="external" id="36" type="integer" length="4"/>
    <offset name="localoffset" id="37" length="4" references="local" follownullreference="yes"/>
    <string name="name" id="38" type="fixed-length" length="namelength"/>
    <binary name="extra" id="39" length="extralength" repeatmin="0"/>
    <string name="filecomment" id="40" type="fixed-length" length="filecommentlength" repeatmin="0"/>
</structure>
<structure name="local" id="50" endian="little" signed="no" encoding="UTF-8">
    <binary name="localsig" id="51" length="4" mustmatch="yes" fixedval="50 4B 03 04"/>
    <number name="localneeded" id="52" type="integer" length="2"/>
    <number name="localflags" id="53" type="integer" length="2"/>
    <number name="localmethod" id="54" type="integer" length="2"/>
    <number name="localtime" id="55" type="integer" length="2"/>
    <number name="localdate" id="56" type="integer" length="2"/>
    <number name="localcrc" id="57" type="integer" length="4" display="hex"/>
    <number name="localcsize" id="58" type="integer" length="4"/>
    <number name="localusize" id="59" type="integer" length="4"/>
    <number name="localnamelength" id="60" type="integer" length="2"/>
    <number name="localextralength" id="61" type="integer" length="2"/>
    <string name="localname" id="62" type="fixed-length" length="localnamelength"/>
    <binary name="localextra" id="63" length="localextralength" repeatmin="0"/>
    <binary name="filedata" id="64" length="localcsize" repeatmin="0"/>
</structure>
)xx";

// Two independent readings are compared with the mapping: python's and unzip's. They overlap in
// names, offsets and sizes; the checksum and the date come from python alone. The members
// alternate between stored and deflated, so compressed and uncompressed size differ for some and
// agree for others.
TEST(MappedFiles, ZipDirectoryAgainstUnzipAndPython)
{
    if (!testsupport::HaveProgram("unzip"))
        GTEST_SKIP() << "unzip is not installed";
    testsupport::TempDir dir;
    // Three members and an archive comment, five members without one, and no members with a
    // comment. The comment lies behind the record, so the record is at the very end of the file
    // only in the second.
    for (int variant = 0; variant < 3; variant++) {
        std::string path = dir.file("archive.zip");
        // several members, stored and deflated, one with an extra field and a
        // comment, an archive comment; variant 2 is an empty archive
        std::string facts = testsupport::RunPython(R"xx(
import random, sys, zipfile
path, variant = sys.argv[1], int(sys.argv[2])
random.seed(variant)
with zipfile.ZipFile(path, 'w') as z:
    for i in range(0 if variant == 2 else 3 + variant * 2):
        stamp = (1990 + i * 7, 1 + i, 2 + i * 3, 3 + i * 2, 4 + i * 7, 6 + i * 4)
        info = zipfile.ZipInfo('dir%d/member%d.%s' % (i % 2, i, 'txt' if i % 2 else 'bin'), stamp)
        info.compress_type = zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED
        if i == 1:
            info.extra = b'\x34\x12\x04\x00abcd'
            info.comment = b'member comment'
        if i % 2 == 0:
            data = bytes(random.randrange(256) for _ in range(random.randint(0, 400)))
        else:
            data = b'text ' * (i * 30)
        z.writestr(info, data)
    if variant != 1:
        z.comment = b'archive comment %d' % variant
data = open(path, 'rb').read()
eocd = data.rfind(b'PK\x05\x06')
print(eocd, len(zipfile.ZipFile(path).infolist()))
for info in zipfile.ZipFile(path).infolist():
    print(info.filename, info.header_offset, info.compress_size, info.file_size, info.CRC, *info.date_time)
)xx",
                                                   path + " " + std::to_string(variant));
        std::vector<std::vector<std::string>> rows = Rows(facts);
        ASSERT_FALSE(rows.empty()) << facts;
        // The first row has the record's position and the number of members, the others describe
        // one member each.
        size_t members = U(rows[0][1]);
        ASSERT_EQ(rows.size(), members + 1) << facts;

        // unzip's own reading: the record's offset and per entry the name,
        // the local header's offset and the two sizes
        std::string listing = testsupport::RunCommand("unzip -Z -v " + testsupport::ShellQuote(path));
        // A value no record can have, so that a listing without the expected line fails the
        // comparison.
        uint64_t unzipRecord = UINT64_MAX;
        std::vector<std::vector<std::string>> entries; // name, offset, compressed, uncompressed
        std::istringstream lines(listing);
        std::string line;
        bool nameNext = false;
        // Gives the first word behind the label. The label must be in the line, which the
        // conditions below make sure of before they call it.
        auto after = [](const std::string &l, const std::string &label) {
            std::istringstream in(l.substr(l.find(label) + label.size()));
            std::string word;
            in >> word;
            return word;
        };
        // An entry's heading opens a new list, the next indented line that is not blank is taken
        // as the name without its two leading spaces, and then come offset, compressed and
        // uncompressed size in the order unzip prints them. The blanks before "compressed size:"
        // in the search text matter, because "uncompressed size:" contains the same words.
        while (std::getline(lines, line)) {
            if (line.find("Actual end-cent-dir record offset:") != std::string::npos)
                unzipRecord = U(after(line, "offset:"));
            else if (line.rfind("Central directory entry #", 0) == 0)
                entries.push_back({}), nameNext = true;
            else if (nameNext && line.size() > 2 && line[0] == ' ' && line.find_first_not_of(' ') != std::string::npos)
                entries.back().push_back(line.substr(2)), nameNext = false;
            else if (line.find("offset of local header from start of archive:") != std::string::npos)
                entries.back().push_back(after(line, "archive:"));
            else if (line.find("  compressed size:") != std::string::npos)
                entries.back().push_back(after(line, "size:"));
            else if (line.find("uncompressed size:") != std::string::npos)
                entries.back().push_back(after(line, "size:"));
        }
        // For the empty archive the record's position is compared with python's alone, further
        // down.
        if (members > 0) {
            EXPECT_EQ(unzipRecord, U(rows[0][0])) << listing;
        }
        ASSERT_EQ(entries.size(), members) << listing;

        // the same entries after either way of finding the record
        for (const std::string &search : {ZipScanning(), ZipFloating()}) {
            MapperFixture f;
            ReadAndMap(f, GrammarFile("ZIP", "id:1", search + kZipEntries), path);
            std::vector<Mapped> all = AllResults(f.results);
            std::vector<Mapped> records = Named(all, "eocd");
            // Exactly one record: the signature must be found, and the search must not report it
            // twice.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].start(), U(rows[0][0]));
            EXPECT_EQ(Number(Named(all, "entries").at(0)), members);
            std::vector<Mapped> centrals = Named(all, "central"), names = Named(all, "name"),
                                offsets = Named(all, "localoffset"), csizes = Named(all, "csize"),
                                usizes = Named(all, "usize"), crcs = Named(all, "crc"), locals = Named(all, "local"),
                                localNames = Named(all, "localname"), data = Named(all, "filedata");
            ASSERT_EQ(centrals.size(), members);
            ASSERT_EQ(names.size(), members);
            ASSERT_EQ(offsets.size(), members);
            ASSERT_EQ(locals.size(), members);
            ASSERT_EQ(localNames.size(), members);
            // Without members there is no first entry to compare.
            if (members > 0) {
                EXPECT_EQ(centrals[0].start(), Number(Named(all, "cdoffset").at(0)));
            }
            for (size_t i = 0; i < members; i++) {
                // Columns of a row: name, local header offset, compressed and uncompressed size,
                // checksum, then year, month, day, hour, minute and second as 5 to 10.
                const std::vector<std::string> &py = rows[i + 1];
                const std::vector<std::string> &uz = entries[i];
                // Fewer or more than four parts mean that unzip's listing was not understood; the
                // parts are printed to show why.
                ASSERT_EQ(uz.size(), 4u) << ::testing::PrintToString(uz);
                EXPECT_EQ(Text(names[i]), py[0]);
                EXPECT_EQ(Text(names[i]), uz[0]);
                EXPECT_EQ(Number(offsets[i]), U(py[1]));
                EXPECT_EQ(Number(offsets[i]), U(uz[1]));
                EXPECT_EQ(Number(csizes[i]), U(py[2]));
                EXPECT_EQ(Number(csizes[i]), U(uz[2]));
                EXPECT_EQ(Number(usizes[i]), U(py[3]));
                EXPECT_EQ(Number(usizes[i]), U(uz[3]));
                EXPECT_EQ(Number(crcs[i]), U(py[4]));
                // the date and time fields' bits, each where its mask has them
                struct Field {
                    const char *mask;
                    // How far the masked bits stand above bit 0, as the mapped value is not
                    // shifted.
                    int shift;
                    // Added after the shift. The year is stored as the number of years since 1980.
                    uint64_t base;
                    size_t column;
                } fields[] = {{"year", 9, 1980, 5}, {"month", 5, 0, 6},  {"day", 0, 0, 7},
                              {"hour", 11, 0, 8},   {"minute", 5, 0, 9}, {"halfsecond", 0, 0, 10}};
                for (const Field &field : fields) {
                    std::vector<Mapped> masks = Named(all, field.mask);
                    ASSERT_EQ(masks.size(), members) << field.mask;
                    // For the first member, dated 1990, the year mask leaves 10 << 9 = 5120;
                    // shifted down that is 10, and the base makes it 1990.
                    uint64_t value = (Number(masks[i]) >> field.shift) + field.base;
                    // Seconds are stored halved: 6 is kept as 3 and doubled here. The script uses
                    // even seconds, so nothing is lost by the rounding.
                    EXPECT_EQ(std::string(field.mask) == "halfsecond" ? value * 2 : value, U(py[field.column]))
                        << py[0] << " " << field.mask;
                }
                // the local header is where the entry points, names the same file
                // and its data is as long as the entry says
                EXPECT_EQ(locals[i].start(), U(py[1])) << py[0];
                EXPECT_EQ(Text(localNames[i]), py[0]);
                uint64_t compressed = U(py[2]);
                // The data is looked up by position inside the local header's extent and not by
                // index, because a member without content need not have a data result and the
                // later ones would then be shifted. Zero stays as the expected length for such a
                // member.
                uint64_t dataLength = 0;
                for (const Mapped &d : data)
                    if (d.start() > locals[i].start() && d.start() < locals[i].start() + locals[i].length())
                        dataLength = d.length();
                EXPECT_EQ(dataLength, compressed) << py[0];
            }
            // only the second member has an extra field, in both headers
            EXPECT_EQ(Named(all, "extra").size(), members > 1 ? 1u : 0u);
            // Member 1 is the one with the extra field, so it exists in both archives that have
            // members and not in the empty one. For the other members the length field is zero and
            // the optional field must be absent, not present with no length.
            EXPECT_EQ(Named(all, "localextra").size(), members > 1 ? 1u : 0u);
        }
    }
}

// Beyond 4 GiB: a sparse file whose header has a 64-bit offset to a record
// behind the 4 GiB mark and a blob longer than 4 GiB, after which a record
// follows.  Nothing of the file is read whole.
const char kLargeGrammar[] = R"xx(
<structure name="file" id="1" endian="little" signed="no">
    <binary name="magic" id="2" length="4" mustmatch="yes" fixedval="42 49 47 21"/>
    <offset name="far" id="3" length="8" references="target" follownullreference="no"/>
    <number name="blobsize" id="4" type="integer" length="8"/>
    <binary name="blob" id="5" length="blobsize"/>
    <structure name="after" id="6">
        <binary name="aftermagic" id="7" length="4" mustmatch="yes" fixedval="41 46 54 52"/>
    </structure>
</structure>
<structure name="target" id="20" endian="little" signed="no">
    <binary name="targetmagic" id="21" length="4" mustmatch="yes" fixedval="54 47 54 21"/>
    <number name="value" id="22" type="integer" length="8"/>
    <structure name="items" id="23" repeatmax="unlimited">
        <number name="item" id="24" type="integer" length="4"/>
    </structure>
</structure>
)xx";

// Offsets and lengths here do not fit into 32 bits, so a value cut short anywhere between the file
// and the result shows up as a wrong position. The blob starts at 20, behind the magic and two
// 8-byte numbers, and the record "after" can be found only if the full length of the blob is
// stepped over.
TEST(MappedFiles, SparseFileLargerThanFourGibibytes)
{
    testsupport::TempDir dir;
    std::string path = dir.file("large.bin");
    std::string facts = testsupport::RunPython(R"xx(
import os, struct, sys
path = sys.argv[1]
far, blob = 4 * 2**30 + 2**29 + 7, 2**32 + 5
with open(path, 'wb') as f:
    f.write(b'BIG!' + struct.pack('<QQ', far, blob))
    f.seek(20 + blob)
    f.write(b'AFTR')
    f.seek(far)
    f.write(b'TGT!' + struct.pack('<Q', 0x1122334455667788) + struct.pack('<IIII', 1, 2, 3, 4))
print(far, blob, os.path.getsize(path), os.stat(path).st_blocks * 512)
)xx",
                                               testsupport::ShellQuote(path));
    std::vector<std::vector<std::string>> rows = Rows(facts);
    ASSERT_EQ(rows.size(), 1u) << facts;
    uint64_t far = U(rows[0][0]), blob = U(rows[0][1]), size = U(rows[0][2]);
    // Python also prints how much space the file really takes. Above 64 MiB the holes have been
    // written out, and the test is skipped because it would then work through gigabytes of real
    // data.
    if (U(rows[0][3]) > (64u << 20))
        GTEST_SKIP() << "this file system does not keep files sparse";
    MapperFixture f;
    ReadAndMap(f, GrammarFile("large", "id:1", kLargeGrammar), path);
    std::vector<Mapped> all = AllResults(f.results);
    EXPECT_EQ(Number(Named(all, "far").at(0)), far);
    EXPECT_EQ(Named(all, "blob").at(0).start(), 20u);
    EXPECT_EQ(Named(all, "blob").at(0).length(), blob);
    EXPECT_EQ(Named(all, "after").at(0).start(), 20 + blob);
    EXPECT_EQ(Named(all, "target").at(0).start(), far);
    EXPECT_EQ(Number(Named(all, "value").at(0)), 0x1122334455667788u);
    std::vector<Mapped> items = Named(all, "item");
    ASSERT_EQ(items.size(), 4u);
    for (uint64_t i = 0; i < 4; i++) {
        // The items follow the four magic bytes and the 8-byte value, so the first is at far + 12.
        EXPECT_EQ(items[i].start(), far + 12 + i * 4);
        EXPECT_EQ(Number(items[i]), i + 1);
    }
    // Magic, value and four items make 28 bytes up to the end of the file. The items have no count
    // in the grammar, so it is this end that stops them after four.
    EXPECT_EQ(size, far + 28);
    // The progress must arrive at exactly 100 percent in spite of the size.
    EXPECT_EQ(f.progress.back(), 100.0);
    // a position query far out finds the item there
    HPARSINGRESULT at = nullptr;
    bool found = false;
    // The position is in bits, about 38.6 thousand million here. far + 16 is the second item, four
    // bytes behind the first.
    ASSERT_EQ(ResultsQueryResultAtPosition(f.results, (far + 16) * 8, &at, nullptr, &found), RC_SUCCESS);
    ASSERT_TRUE(found);
    uint64_t start = 0;
    ResultQueryStartBits(at, &start);
    // The result found has to begin at the position asked for, so a larger structure that merely
    // covers it would not pass.
    EXPECT_EQ(start, (far + 16) * 8);
}

// MPEG transport stream packets: the header's flags and identifiers are
// numbers of 1, 2, 4 and 13 bits, some crossing byte boundaries; the
// adaptation field is there when its flag bit says so.
const char kTransportGrammar[] = R"xx(
<structure name="stream" id="1" endian="big" signed="no">
    <structure name="packet" id="2" length="188" repeatmax="unlimited">
        <number name="sync" id="3" type="integer" length="1" mustmatch="yes" fixedval="0x47"/>
        <number name="tei" id="4" type="integer" length="1" lengthunit="bit"/>
        <number name="pusi" id="5" type="integer" length="1" lengthunit="bit"/>
        <number name="priority" id="6" type="integer" length="1" lengthunit="bit"/>
        <number name="pid" id="7" type="integer" length="13" lengthunit="bit"/>
        <number name="scrambling" id="8" type="integer" length="2" lengthunit="bit"/>
        <number name="adaptation" id="9" type="integer" length="2" lengthunit="bit"/>
        <number name="continuity" id="10" type="integer" length="4" lengthunit="bit"/>
        <structure name="field" id="11" repeatmin="0" repeatmax="floor(adaptation / 2)">
            <number name="fieldlength" id="12" type="integer" length="1"/>
            <binary name="fielddata" id="13" length="fieldlength" repeatmin="0"/>
        </structure>
        <binary name="payload" id="14" length="remaining"/>
    </structure>
</structure>
)xx";

// Python packs the fields with shifts and reads them back from the bytes. Three things are checked
// for a bit field: its value, its start and its width, the last two in bits. The packets are
// joined without gaps, so a packet's start is also a check on the length of those before it.
TEST(MappedFiles, TransportStreamBitFieldsAgainstPython)
{
    testsupport::TempDir dir;
    std::string path = dir.file("stream.ts");
    std::string facts = testsupport::RunPython(R"xx(
import random, struct, sys
random.seed(7)
out = b''
for i in range(40):
    tei, pusi, priority = (random.randint(0, 1) for _ in range(3))
    scrambling = random.randrange(4)
    pid, adaptation, continuity = random.randrange(8192), random.randrange(4), random.randrange(16)
    head = struct.pack('>BHB', 0x47, tei << 15 | pusi << 14 | priority << 13 | pid,
                       scrambling << 6 | adaptation << 4 | continuity)
    field = -1
    body = b''
    if adaptation & 2:
        field = random.randint(0, 30)
        body = bytes([field]) + bytes(random.randrange(256) for _ in range(field))
    body += bytes(random.randrange(256) for _ in range(184 - len(body)))
    # the fields as python reads them back from the bytes
    word, = struct.unpack('>I', head)
    print(len(out), word >> 23 & 1, word >> 22 & 1, word >> 21 & 1, word >> 8 & 0x1FFF, word >> 6 & 3,
          word >> 4 & 3, word & 15, field)
    out += head + body
open(sys.argv[1], 'wb').write(out)
)xx",
                                               testsupport::ShellQuote(path));
    std::vector<std::vector<std::string>> rows = Rows(facts);
    ASSERT_EQ(rows.size(), 40u) << facts;
    MapperFixture f;
    ReadAndMap(f, GrammarFile("TS", "id:1", kTransportGrammar), path);
    std::vector<Mapped> all = AllResults(f.results);
    std::vector<Mapped> packets = Named(all, "packet"), payloads = Named(all, "payload"),
                        fieldLengths = Named(all, "fieldlength");
    ASSERT_EQ(packets.size(), rows.size());
    ASSERT_EQ(payloads.size(), rows.size());
    struct Bits {
        const char *name;
        // The sync byte takes bits 0 to 7, so the flags are at 8, 9 and 10 and the identifier runs
        // from 11 to 23 across a byte boundary. The table must keep the order of the columns that
        // python prints.
        uint64_t offset, width; // in bits from the packet's start
    } fields[] = {{"tei", 8, 1},         {"pusi", 9, 1},        {"priority", 10, 1},  {"pid", 11, 13},
                  {"scrambling", 24, 2}, {"adaptation", 26, 2}, {"continuity", 28, 4}};
    // Not every packet has an adaptation field, so the list of field lengths needs an index of its
    // own.
    size_t withField = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        uint64_t start = U(rows[i][0]);
        EXPECT_EQ(packets[i].start(), start) << i;
        EXPECT_EQ(packets[i].length(), 188u) << i;
        for (size_t k = 0; k < 7; k++) {
            // The column is k + 1 because column 0 is the packet's start. at() fails the test if a
            // packet lacks the field.
            Mapped m = Named(all, fields[k].name).at(i);
            EXPECT_EQ(Number(m), U(rows[i][k + 1])) << i << " " << fields[k].name;
            EXPECT_EQ(m.startBits, start * 8 + fields[k].offset) << i << " " << fields[k].name;
            EXPECT_EQ(static_cast<uint64_t>(m.lengthBits), fields[k].width) << i << " " << fields[k].name;
        }
        // Read as signed because -1 stands for "no field". Zero is different: the length byte is
        // there and no data follows it.
        int64_t field = std::stoll(rows[i][8]);
        uint64_t payload = start + 4;
        // The grammar's maximum floor(adaptation / 2) is 1 for the values 2 and 3 and 0 for 0 and
        // 1, which is the same as the test of bit 2 in the script.
        if (field >= 0) {
            ASSERT_LT(withField, fieldLengths.size());
            EXPECT_EQ(Number(fieldLengths[withField]), static_cast<uint64_t>(field)) << i;
            EXPECT_EQ(fieldLengths[withField].start(), start + 4) << i;
            withField++;
            // The length byte does not count itself. A field of 30 takes 31 bytes and moves the
            // payload from start + 4 to start + 35.
            payload += 1 + static_cast<uint64_t>(field);
        }
        EXPECT_EQ(payloads[i].start(), payload) << i;
        // "remaining" must mean the rest of the packet's 188 bytes and not the rest of the file,
        // so the payload has to end where the packet does.
        EXPECT_EQ(payloads[i].start() + payloads[i].length(), start + 188) << i;
    }
    // No field lengths may be left over from packets that should have none.
    EXPECT_EQ(withField, fieldLengths.size());
}

// A registry export: UTF-16LE text with a byte order mark, one line per
// delimiter-terminated string.
const char kRegGrammar[] = R"xx(
<structure name="file" id="1" endian="little" signed="no">
    <binary name="bom" id="2" length="2" mustmatch="yes" fixedval="FF FE"/>
    <string name="line" id="3" type="delimiter-terminated" delimiter="0D 00 0A 00" encoding="UTF-16LE"
            repeatmax="unlimited"/>
</structure>
)xx";

// The delimiter is given as the bytes of CR LF in UTF-16LE, so it is four bytes long, and the
// strings must be cut on these and then decoded. One line holds a character outside the basic
// plane, stored as a surrogate pair, which has to come out as a single four-byte UTF-8 sequence.
TEST(MappedFiles, RegistryExportLinesInUtf16AgainstPython)
{
    testsupport::TempDir dir;
    std::string path = dir.file("export.reg");
    // python writes the file and prints each line as UTF-8 hex ("-" when empty)
    std::string facts = testsupport::RunPython(R"xx(
import sys
text = ('Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Trellan Tests]\r\n'
        '"Name"="Grüße ☃ 𝄞"\r\n"Size"=dword:0000002a\r\n\r\n')
open(sys.argv[1], 'wb').write(b'\xff\xfe' + text.encode('utf-16le'))
at = 2
for line in text.split('\r\n')[:-1]:
    print(at, len(line.encode('utf-16le')) + 4, line.encode('utf-8').hex() or '-')
    at += len(line.encode('utf-16le')) + 4
)xx",
                                               testsupport::ShellQuote(path));
    std::vector<std::vector<std::string>> rows = Rows(facts);
    // Six lines, two of them empty. The text ends with a line end, so the split leaves an extra
    // empty piece behind it that the script drops; the mapping must not add a line there either.
    ASSERT_EQ(rows.size(), 6u) << facts;
    MapperFixture f;
    ReadAndMap(f, GrammarFile("REG", "id:1", kRegGrammar), path);
    std::vector<Mapped> lines = Named(AllResults(f.results), "line");
    ASSERT_EQ(lines.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        // The first line starts behind the two bytes of the byte order mark. It has 36 characters,
        // so with its delimiter it is 76 bytes long, and the empty line after it is at 78.
        EXPECT_EQ(lines[i].start(), U(rows[i][0])) << i;
        // The length includes the four delimiter bytes while the text below does not, so an empty
        // line is four bytes long.
        EXPECT_EQ(lines[i].length(), U(rows[i][1])) << i;
        // Hexadecimal digits keep a line with spaces in one column of the row.
        std::string hex = Hex(Text(lines[i]));
        EXPECT_EQ(hex.empty() ? "-" : hex, rows[i][2]) << i;
    }
}

} // namespace
