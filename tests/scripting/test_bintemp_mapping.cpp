// Binary templates end to end: a grammar whose script element is a template,
// mapped by a real mapper with the template package the build ships
// (build/bintemp); every result checked against python3's struct reading of
// the same file.
#include "mappingcases.h"

#include "elementnumber.h"
#include "qorstring.h"
#include "scriptmodule.h"
#include "testsupport.h"
#include "value.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

using mappingcases::UseShippedPackage;

namespace {

// A grammar from text (read from grammarFile when one is named, written
// there first) mapped over a file's bytes; its element results as
// "name start+length value" (bits; floats with 17 digits, as python3 prints
// them with '%.17g').
class Mapped {
public:
    Mapped(const std::string &grammarText, const std::vector<uint8_t> &bytes, const std::string &grammarFile = "")
    {
        EXPECT_EQ(GrammarCreate(&grammar_, nullptr), RC_SUCCESS);
        if (grammarFile.empty()) {
            Gio *stream = nullptr;
            EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
            EXPECT_EQ(GioSetMemoryData(stream, grammarText.data(), grammarText.size()), RC_SUCCESS);
            EXPECT_EQ(GrammarReadFromStream(grammar_, nullptr, stream, nullptr, nullptr), RC_SUCCESS);
            GioDestroy(stream);
        } else {
            testsupport::WriteFile(grammarFile, grammarText);
            HSTRING path = nullptr;
            EXPECT_EQ(StringCreateFromUtf8String(&path, nullptr, grammarFile.c_str()), RC_SUCCESS);
            EXPECT_EQ(GrammarReadFromFile(grammar_, nullptr, path, nullptr, nullptr, false), RC_SUCCESS);
            StringDestroy(path);
        }
        EXPECT_EQ(ByteArrayCreate(&array_), RC_SUCCESS);
        EXPECT_EQ(ByteArrayInsertBytes(array_, 0, bytes.data(), bytes.size()), RC_SUCCESS);
        EXPECT_EQ(
            StructureMapperCreate(&mapper_, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar_, array_, log.source()),
            RC_SUCCESS);
        EXPECT_EQ(ResultsCreate(&results_), RC_SUCCESS);
        rc = StructureMapperProcessFile(mapper_, results_, &failed);
    }
    ~Mapped()
    {
        StructureMapperDestroy(mapper_);
        ResultsDestroy(results_);
        ByteArrayDestroy(array_);
        GrammarDestroy(grammar_);
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;

    std::vector<std::string> elements() const
    {
        std::vector<std::string> lines;
        int64_t count = 0;
        ResultsQueryResultCount(results_, &count);
        for (int64_t i = 0; i < count; i++) {
            HPARSINGRESULT result = nullptr;
            RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
            ResultsQueryResultByIndex(results_, i, &result);
            ResultQueryType(result, &type);
            if (type == RESULT_STRUCTURE_ELEMENT_TYPE)
                lines.push_back(Line(result));
        }
        return lines;
    }

    // "name start+length" of every structure start result, in tree order
    // (the position index shows one result of those starting at one bit).
    std::vector<std::string> structures() const
    {
        std::vector<std::string> lines;
        HPARSINGRESULT root = nullptr;
        ResultsQueryRootResult(results_, &root);
        Walk(root, &lines);
        return lines;
    }

    // How the element of the first result named so shows its numbers.
    NUMBER_DISPLAY_TYPE display(const std::string &name) const
    {
        int64_t count = 0;
        ResultsQueryResultCount(results_, &count);
        for (int64_t i = 0; i < count; i++) {
            HPARSINGRESULT result = nullptr;
            StructureElement *element = nullptr;
            HSTRING elementName = nullptr;
            ResultsQueryResultByIndex(results_, i, &result);
            if (ResultQueryStructureElement(result, &element, nullptr, nullptr) != RC_SUCCESS || !element ||
                StructureElementQueryName(element, &elementName) != RC_SUCCESS || !elementName ||
                name != StringGetUTF8String(elementName))
                continue;
            NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(0);
            StructureElementNumberQueryDisplay(element, &display);
            return display;
        }
        return static_cast<NUMBER_DISPLAY_TYPE>(0);
    }

    bool shows(const std::string &text) const
    {
        for (const auto &m : log.messages)
            if (m.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    luacases::MessageLog log;
    RC rc = RC_SUCCESS;
    bool failed = true;

private:
    static void Walk(HPARSINGRESULT parent, std::vector<std::string> *lines)
    {
        int32_t count = 0;
        ResultQueryChildCount(parent, &count);
        for (int32_t i = 0; i < count; i++) {
            HPARSINGRESULT child = nullptr;
            RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
            ResultQueryChildByIndex(parent, i, &child);
            ResultQueryType(child, &type);
            if (type == RESULT_STRUCTURE_START_TYPE)
                lines->push_back(Place(child));
            Walk(child, lines);
        }
    }

    static std::string Place(HPARSINGRESULT result)
    {
        HSTRING name = nullptr;
        uint64_t start = 0;
        int64_t length = 0;
        ResultQueryName(result, &name);
        ResultQueryStartBits(result, &start);
        ResultQueryLengthBits(result, &length);
        return std::string(name ? StringGetUTF8String(name) : "") + " " + std::to_string(start) + "+" +
               std::to_string(length);
    }

    static std::string Line(HPARSINGRESULT result)
    {
        std::string line = Place(result);
        Value *value = nullptr;
        VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
        if (ResultQueryValue(result, &value) != RC_SUCCESS || !value || ValueQueryType(value, &type) != RC_SUCCESS)
            return line + " ?";
        if (type == VALUE_NUMBER_FLOAT) {
            double number = 0;
            ValueQueryNumberFloat(value, &number);
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", number);
            return line + " " + text;
        }
        HSTRING text = nullptr;
        const char *utf8 = "?";
        if (StringCreate(&text, nullptr) == RC_SUCCESS &&
            ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS)
            utf8 = StringGetUTF8String(text);
        line += " " + std::string(utf8);
        StringDestroy(text);
        return line;
    }

    HGRAMMAR grammar_ = nullptr;
    ByteArray *array_ = nullptr;
    StructureMapper *mapper_ = nullptr;
    HPARSINGRESULTS results_ = nullptr;
};

std::string TemplateGrammar(const std::string &source)
{
    return mappingcases::GrammarText(mappingcases::Number("a") +
                                     mappingcases::ScriptElement("template", source, "BinaryTemplate") +
                                     mappingcases::Number("b"));
}

// The template fails its mapping with one message, the interpreter's (none
// of the interpreter's own traceback), and the engine's code.
void ExpectFault(const std::string &source, const std::string &message, const std::string &grammarFile = "")
{
    SCOPED_TRACE(source);
    Mapped mapped(TemplateGrammar(source), {1, 2, 3, 4}, grammarFile);
    EXPECT_EQ(mapped.rc, RC_CALL_PYTHON_METHOD);
    std::vector<std::string> shown;
    for (const luacases::Message &m : mapped.log.messages)
        if (m.category == "PYT" || m.category == "SCR")
            shown.push_back(m.category + " " + m.text);
    EXPECT_EQ(shown, (std::vector<std::string>{"SCR Error in binary template 'template': " + message}))
        << luacases::OutputOf(mapped.log.messages);
}

// The file: a byte "a", a header, records, a note, a byte "b".
const char kWriter[] = R"py(import random, struct, sys
rng = random.Random(19)
names = [b"", b"x", b"hello", b"trellan!"]
out = bytearray(b"\x05TREC" + struct.pack("<HB", len(names), 7) + bytes([0b10110011]))
for i, name in enumerate(names):
    out += struct.pack("<Ih", rng.randrange(1 << 32), rng.randrange(-32768, 32768))
    out += struct.pack(">H", rng.randrange(65536)) + struct.pack("<dB", rng.uniform(-1e6, 1e6), len(name)) + name
out += b"note\0" + b"\x09"
open(sys.argv[1], "wb").write(out)
)py";

const char kRecordsTemplate[] = R"(
typedef unsigned short WORD;
enum <uchar> KIND { EMPTY, SMALL = 3, LARGE = 7 };
struct HEADER {
    char magic[4];
    WORD count;
    KIND kind;
    uchar flags : 3;
    uchar level : 5;
};
struct RECORD {
    uint id <format=hex>;
    short delta;
    BigEndian(); ushort code; LittleEndian();
    double ratio;
    uchar size;
    if (size > 0) char name[size];
};
HEADER header;
RECORD records[header.count];
string note;
)";

// The same file read with struct, as the mapping must show it.
const char kOracle[] = R"py(import struct, sys
data = open(sys.argv[1], "rb").read()
def line(name, start, bits, value):
    if isinstance(value, float):
        value = "%.17g" % value
    print("%s %d+%d %s" % (name, start, bits, value))
line("a", 0, 8, data[0])
line("magic", 8, 32, data[1:5].decode())
count, kind = struct.unpack_from("<HB", data, 5)
line("count", 40, 16, count)
line("kind", 56, 8, kind)
line("flags", 64, 3, data[8] >> 5)
line("level", 67, 5, data[8] & 31)
pos = 9
for _ in range(count):
    ident, delta = struct.unpack_from("<Ih", data, pos)
    (code,) = struct.unpack_from(">H", data, pos + 6)
    ratio, size = struct.unpack_from("<dB", data, pos + 8)
    for name, at, width, value in [("id", 0, 4, ident), ("delta", 4, 2, delta), ("code", 6, 2, code),
                                   ("ratio", 8, 8, ratio), ("size", 16, 1, size)]:
        line(name, (pos + at) * 8, width * 8, value)
    pos += 17
    if size:
        line("name", pos * 8, size * 8, data[pos:pos + size].decode())
        pos += size
end = data.index(b"\0", pos)
line("note", pos * 8, (end + 1 - pos) * 8, data[pos:end].decode())
line("b", (end + 1) * 8, 8, data[end + 1])
)py";

} // namespace

// Structs, arrays of structs with sizes read before, an enum, bit fields, a
// big-endian field among little-endian ones, char arrays and a string: the
// mapping shows what python3's struct reads, and "b" follows exactly the
// bits the template read.
TEST(BinaryTemplateMapping, RecordsAgreeWithStruct)
{
    UseShippedPackage();
    testsupport::TempDir dir;
    const std::string path = dir.file("records.bin");
    int status = 1;
    testsupport::RunPython(kWriter, testsupport::ShellQuote(path), &status);
    ASSERT_EQ(status, 0);
    const std::string text = testsupport::ReadFile(path);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const std::vector<std::string> expected =
        testsupport::SplitLines(testsupport::RunPython(kOracle, testsupport::ShellQuote(path), &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), 31u);

    Mapped mapped(TemplateGrammar(kRecordsTemplate), bytes);
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_FALSE(mapped.failed) << luacases::OutputOf(mapped.log.messages);
    EXPECT_EQ(mapped.elements(), expected) << luacases::OutputOf(mapped.log.messages);
    // the file's structure over all of it, the header and the four records
    // (17 bytes and their name)
    EXPECT_EQ(mapped.structures(),
              (std::vector<std::string>{"File 0+" + std::to_string(bytes.size() * 8), "header 8+64", "records 72+136",
                                        "records 208+144", "records 352+176", "records 528+200"}));
}

// FSeek: names read where a table of offsets points are placed there, and
// the template consumes only what it read in order (count and table).
TEST(BinaryTemplateMapping, FieldsReadWhereOffsetsPoint)
{
    UseShippedPackage();
    // a, count, two (offset, size) pairs, b, the texts stored backwards
    const std::vector<uint8_t> bytes = {1, 2, 0, 0, 0, 26, 0, 0,   0,   3,   0, 0,   0,   22, 0,
                                        0, 0, 4, 0, 0, 0,  9, 'x', 'y', 'z', 0, 'a', 'b', 0};
    const char *source = R"(
uint count;
struct ENTRY { uint offset; uint size; } entries[count];
local int64 back = FTell();
local int i;
for (i = 0; i < count; i++) {
    FSeek(entries[i].offset);
    string name;
}
FSeek(back);
)";
    Mapped mapped(TemplateGrammar(source), bytes);
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_FALSE(mapped.failed) << luacases::OutputOf(mapped.log.messages);
    EXPECT_EQ(mapped.elements(), (std::vector<std::string>{"a 0+8 1", "count 8+32 2", "offset 40+32 26", "size 72+32 3",
                                                           "offset 104+32 22", "size 136+32 4", "b 168+8 9",
                                                           "name 176+32 xyz", "name 208+24 ab"}))
        << luacases::OutputOf(mapped.log.messages);
}

// A template that declares nothing consumes nothing: the number after it
// reads the byte where the template began; the interpreter says so (which a
// mapping shows when it fails).
TEST(BinaryTemplateMapping, NothingDeclaredConsumesNothing)
{
    UseShippedPackage();
    Mapped mapped(TemplateGrammar("typedef uint DWORD;\nstruct S { DWORD d; };\nif (0) { S s; }\n"), {1, 2, 3});
    ASSERT_EQ(mapped.rc, RC_SUCCESS);
    EXPECT_FALSE(mapped.failed) << luacases::OutputOf(mapped.log.messages);
    EXPECT_EQ(mapped.elements(), (std::vector<std::string>{"a 0+8 1", "b 8+8 2"}));
    // a mapping shows what its scripts printed when it fails: here a second
    // template reads beyond the data
    Mapped ended(
        mappingcases::GrammarText(mappingcases::ScriptElement("empty", "struct S { uint d; };", "BinaryTemplate") +
                                  mappingcases::ScriptElement("beyond", "uint big[100];", "BinaryTemplate")),
        {1});
    EXPECT_EQ(ended.rc, RC_CALL_PYTHON_METHOD);
    EXPECT_TRUE(ended.log.has("PYT", 4000, "Python: 'No parsing results returned by bintemp'"))
        << luacases::OutputOf(ended.log.messages);
}

// A template with a fault ends the call with one message, the interpreter's
// naming the line (none of the interpreter's own traceback), and the mapping
// with the engine's code; the results before it stay.
TEST(BinaryTemplateMapping, FaultsNameTheirLine)
{
    UseShippedPackage();
    const std::pair<const char *, const char *> cases[] = {
        {"uchar x;\nDWORD d;", "Unknown type 'DWORD' at line 2"},
        {"uchar x;\n\nwhile (1) { }", "'while' would never end: 1048576 passes in a row read nothing at line 3"},
        {"uint big[100];", "'big' needs 400 byte(s) at byte 1 but the data ends at byte 4 at line 1"},
        {"struct {\n  uchar x\n} s;", "Expected ';' after the declaration of 'x', found '}' at line 3"},
    };
    for (const auto &c : cases)
        ExpectFault(c.first, c.second);
}

namespace {

// Beside the grammar: what the template includes.
const char kDefinitions[] = R"(#define MAGIC_LEN 4
typedef uint DW <format=hex>;
struct HEAD { char magic[MAGIC_LEN]; uchar kind; uchar size; };
struct ITEM (int size, HEAD &head) {
    uchar tag;
    if (tag == head.kind) char text[size]; else DW value;
};
)";

const char kPreprocessedTemplate[] = R"(#include "defs.h"
#define ITEMS 3
HEAD head;
ITEM items[ITEMS](head.size, head);
DW crc <format=decimal>;
)";

// A byte "a", the head, three items whose tags match the kind or not, a
// checksum, a byte "b".
const char kItemsWriter[] = R"py(import random, struct, sys
rng = random.Random(23)
kind, size = 7, 3
out = bytearray(b"\x05TMPL" + bytes([kind, size]))
for tag in (7, 1, 7):
    out.append(tag)
    out += bytes(rng.randrange(97, 123) for _ in range(size)) if tag == kind else struct.pack("<I", rng.randrange(1 << 32))
out += struct.pack("<I", rng.randrange(1 << 32)) + b"\x09"
open(sys.argv[1], "wb").write(out)
)py";

const char kItemsOracle[] = R"py(import struct, sys
data = open(sys.argv[1], "rb").read()
def line(name, start, bits, value):
    print("%s %d+%d %s" % (name, start, bits, value))
line("a", 0, 8, data[0])
line("magic", 8, 32, data[1:5].decode())
kind, size = data[5], data[6]
line("kind", 40, 8, kind)
line("size", 48, 8, size)
pos = 7
for _ in range(3):
    tag = data[pos]
    line("tag", pos * 8, 8, tag)
    pos += 1
    if tag == kind:
        line("text", pos * 8, size * 8, data[pos:pos + size].decode())
        pos += size
    else:
        line("value", pos * 8, 32, struct.unpack_from("<I", data, pos)[0])
        pos += 4
line("crc", pos * 8, 32, struct.unpack_from("<I", data, pos)[0])
line("b", (pos + 4) * 8, 8, data[pos + 4])
)py";

} // namespace

// The template runs through the C preprocessor with the grammar's folder as
// where #include looks; a struct with parameters and a typedef with a format
// read what python3's struct reads, and the typedef's format shows.
TEST(BinaryTemplateMapping, PreprocessorStructParametersAndTypedefFormats)
{
    UseShippedPackage();
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("defs.h"), std::string(kDefinitions));
    const std::string path = dir.file("items.bin");
    int status = 1;
    testsupport::RunPython(kItemsWriter, testsupport::ShellQuote(path), &status);
    ASSERT_EQ(status, 0);
    const std::string text = testsupport::ReadFile(path);
    const std::vector<std::string> expected =
        testsupport::SplitLines(testsupport::RunPython(kItemsOracle, testsupport::ShellQuote(path), &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), 12u);

    Mapped mapped(TemplateGrammar(kPreprocessedTemplate), std::vector<uint8_t>(text.begin(), text.end()),
                  dir.file("items.grammar"));
    ASSERT_EQ(mapped.rc, RC_SUCCESS) << luacases::OutputOf(mapped.log.messages);
    EXPECT_FALSE(mapped.failed) << luacases::OutputOf(mapped.log.messages);
    EXPECT_EQ(mapped.elements(), expected) << luacases::OutputOf(mapped.log.messages);
    EXPECT_EQ(mapped.display("value"), NUMBER_DISPLAY_HEX);
    EXPECT_EQ(mapped.display("crc"), NUMBER_DISPLAY_DECIMAL);
    EXPECT_EQ(mapped.display("kind"), NUMBER_DISPLAY_DECIMAL);
}

// Faults after an #include name the template's own line; faults in an
// included file name that file's line.
TEST(BinaryTemplateMapping, FaultsNameTheirLineAfterIncludes)
{
    UseShippedPackage();
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("defs.h"), std::string(kDefinitions));
    testsupport::WriteFile(dir.file("broken.h"), std::string("\n\nuchar x\n"));
    const std::pair<const char *, const char *> cases[] = {
        {"#include \"defs.h\"\n\nDWORD d;", "Unknown type 'DWORD' at line 3"},
        {"uchar a;\n#include \"missing.h\"\n", "C preprocessor: missing.h: No such file or directory at line 2"},
        {"#include \"broken.h\"\nuchar y;", "Expected ';' after the declaration of 'x', found 'uchar' at line 2"},
        {"#include \"broken.h\"\n", "Expected ';' after the declaration of 'x', found the end of the template at "
                                    "line 3 of 'broken.h'"},
    };
    for (const auto &c : cases)
        ExpectFault(c.first, c.second, dir.file("faults.grammar"));
}

namespace {

using Clock = std::chrono::steady_clock;

RC CancelAfterHalfASecond(void *context, StructureMapper *, const char *, double, bool *cancel)
{
    *cancel = Clock::now() - *static_cast<Clock::time_point *>(context) > std::chrono::milliseconds(500);
    return RC_SUCCESS;
}

// Whether a process still has the FIFO open for reading a moment later (a
// killed process lets go of its files as it ends).
bool Read(const std::string &fifo)
{
    for (int tries = 0; tries < 100; tries++) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return false;
        close(fd);
        usleep(20000);
    }
    return true;
}

} // namespace

// A mapping canceled while the C preprocessor waits (on an #include of a FIFO
// nothing writes) stops at once, and the preprocessor with it.
TEST(BinaryTemplateMapping, CancelStopsThePreprocessor)
{
    UseShippedPackage();
    testsupport::TempDir dir;
    const std::string fifo = dir.file("fifo.h");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mappingcases::Mapping mapping(TemplateGrammar("#include \"" + fifo + "\"\nuchar x;"), {1, 2, 3, 4});
    Clock::time_point start = Clock::now();
    ASSERT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelAfterHalfASecond, &start), RC_SUCCESS);
    bool failed = false;
    RC rc = mapping.map(&failed);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
    EXPECT_TRUE(rc != RC_SUCCESS || failed);
    EXPECT_FALSE(Read(fifo));
}

// Script elements of a structure declared before the structure it extends
// run in their own languages, as with the parent first (they ran as Lua, the
// kind's default, and failed the mapping): the same results in both orders,
// for a Python script and a binary template, also in a nested structure.
TEST(BinaryTemplateMapping, ScriptElementsOfAStructureBeforeItsParent)
{
    UseShippedPackage();
    const std::string python = mappingcases::ScriptElement("py", "squares = [i * i for i in range(3)]", "Python");
    const std::string templ = mappingcases::ScriptElement("tm", "uchar first; uchar second;", "BinaryTemplate");
    const std::string parent = "<structure name=\"P\">" + mappingcases::Number("p") + "</structure>\n";
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "nested" : "in the structure itself");
        const std::string own = python + templ + mappingcases::Number("after");
        const std::string child = "<structure name=\"C\" extends=\"P\">" +
                                  (nested ? "<structure name=\"N\">" + own + "</structure>" : own) + "</structure>\n";
        std::vector<std::vector<std::string>> elements;
        for (bool childFirst : {true, false}) {
            const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar "
                                     "name=\"g\" start=\"C\"><structures>" +
                                     (childFirst ? child + parent : parent + child) +
                                     "</structures></grammar></tgrm>\n";
            mappingcases::Mapping mapping(text, {1, 2, 3, 4, 5});
            bool failed = true;
            EXPECT_EQ(mapping.map(&failed), RC_SUCCESS) << luacases::OutputOf(mapping.log.messages);
            EXPECT_FALSE(failed) << luacases::OutputOf(mapping.log.messages);
            elements.push_back(mapping.elements());
        }
        EXPECT_EQ(elements[0], elements[1]);
        // The template consumed its two bytes: the number after reads the fourth (the parent's comes first).
        EXPECT_NE(std::find(elements[1].begin(), elements[1].end(), "after 24+8"), elements[1].end())
            << ::testing::PrintToString(elements[1]);
    }
}
