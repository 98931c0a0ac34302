// What a grammar means does not depend on the order of its top-level
// structures, nor on a writing and a reading: structures that extend others
// declared before or after them, from the top level and from inside other
// structures, with nested structures of one name in a structure and in its
// parent, and structures that would hold themselves through what they
// extend.  Each order of the file reads into the same structures and maps
// the same bytes to the same results; written and read again, it is the
// same grammar.
#include "bytearray.h"
#include "filestest.h"
#include "gio.h"
#include "grammardump.h"
#include "grammartext.h"
#include "log.h"
#include "qogrammar.h"
#include "results.h"
#include "resultsexport.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "structurewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace filestest;

namespace {

RC Read(HGRAMMAR grammar, const std::string &document, Log *log = nullptr)
{
    Gio *stream = MemoryStream(document);
    RC rc = GrammarReadFromStream(grammar, nullptr, stream, nullptr, log);
    GioDestroy(stream);
    return rc;
}

// As the grammar editor saves: with identifiers.
std::string Write(HGRAMMAR grammar)
{
    Gio *stream = MemoryStream("");
    EXPECT_EQ(GrammarWriteToStream(grammar, "1.17", stream, true, false), RC_SUCCESS);
    FILEPOS size = 0;
    EXPECT_EQ(GioQuerySize(stream, &size), RC_SUCCESS);
    std::string text(static_cast<size_t>(size), '\0');
    EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
    if (size > 0) {
        EXPECT_EQ(GioRead(stream, &text[0], text.size(), nullptr), RC_SUCCESS);
    }
    GioDestroy(stream);
    return text;
}

// The results of mapping the bytes from the start structure, as the text
// export has them, with whether the mapping failed.
std::string Mapped(HGRAMMAR grammar, const std::string &bytes)
{
    ByteArray *array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    LogSrc *src = nullptr;
    EXPECT_EQ(LogSrcCreate(&src), RC_SUCCESS);
    StructureMapper *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    EXPECT_EQ(ResultsSetByteArray(results, array), RC_SUCCESS);
    bool failed = false;
    RC rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, src);
    if (rc == RC_SUCCESS)
        rc = StructureMapperProcessFile(mapper, results, &failed);
    Gio *stream = MemoryStream("");
    EXPECT_EQ(ResultsExportToFile(results, stream, EXPORT_RESULTS_FORMAT_TEXT), RC_SUCCESS);
    FILEPOS size = 0;
    GioQuerySize(stream, &size);
    std::string text(static_cast<size_t>(size), '\0');
    GioSeek(stream, 0, GIO_SEEK_SET);
    if (size > 0)
        GioRead(stream, &text[0], text.size(), nullptr);
    GioDestroy(stream);
    StructureMapperDestroy(mapper);
    ResultsDestroy(results);
    LogSrcDestroy(src);
    ByteArrayDestroy(array);
    return "rc " + std::to_string(rc) + (failed ? " failed\n" : "\n") + text;
}

// A grammar's dump with its top-level structures in the order of their
// text, so that two orders of one file compare equal.
std::string SortedDump(HGRAMMAR grammar)
{
    const std::string dump = DumpGrammar(grammar);
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = dump.find("\nstructure "); at != std::string::npos; at = dump.find("\nstructure ", at + 1)) {
        parts.push_back(dump.substr(start, at + 1 - start));
        start = at + 1;
    }
    parts.push_back(dump.substr(start));
    std::sort(parts.begin() + 1, parts.end());
    std::string out;
    for (const std::string &part : parts)
        out += part;
    return out;
}

std::string Messages(const CapturedLog &log)
{
    std::vector<std::string> texts;
    for (const auto &message : log.messages)
        texts.push_back(message.text);
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (const std::string &text : texts)
        out += text + "\n";
    return out;
}

std::string Document(const std::string &start, const std::vector<std::string> &structures)
{
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\" start=\"" + start +
        "\">\n";
    for (const std::string &structure : structures)
        text += structure + "\n";
    return text + "</grammar></tgrm>\n";
}

// What one reading of a document gives, and the same of its writing.
struct Reading {
    std::string dump;
    std::string mapped;
    std::string messages;
    std::string written;
};

Reading ReadAndMap(const std::string &document, const std::string &bytes)
{
    Reading reading;
    GrammarHolder grammar;
    CapturedLog log;
    EXPECT_EQ(Read(grammar.get(), document, log.log()), RC_SUCCESS) << document;
    reading.dump = SortedDump(grammar.get());
    reading.mapped = Mapped(grammar.get(), bytes);
    reading.messages = Messages(log);
    reading.written = Write(grammar.get());
    return reading;
}

// Reads the structures in each of the orders given (the first is compared
// with), and the first order's writing: all are one grammar that maps the
// bytes to one result with the same messages, and the writing reads back as
// what was written.  What differs is added to the differences.  The first
// order's reading.
Reading ExpectOneMeaning(const std::string &start, const std::vector<std::vector<std::string>> &orders,
                         const std::string &bytes, std::string *differences)
{
    const Reading first = ReadAndMap(Document(start, orders.front()), bytes);
    auto compare = [&](const Reading &reading, const std::string &how, const std::string &document) {
        std::string found;
        if (reading.dump != first.dump)
            found += how + ": another grammar\n" + reading.dump + "\nagainst\n" + first.dump;
        if (reading.mapped != first.mapped)
            found += how + ": another mapping\n" + reading.mapped + "\nagainst\n" + first.mapped;
        if (!found.empty())
            *differences += found + "\nof\n" + document + "\n";
    };
    const Reading again = ReadAndMap(first.written, bytes);
    compare(again, "written and read", first.written);
    // Written again, the same but for the identifiers' numbers.
    if (testsupport::IdsInOrderOfAppearance(again.written) != testsupport::IdsInOrderOfAppearance(first.written))
        *differences += "written again: another writing\n" + again.written + "\nagainst\n" + first.written;
    for (size_t i = 1; i < orders.size(); i++) {
        const std::string document = Document(start, orders[i]);
        const Reading other = ReadAndMap(document, bytes);
        compare(other, "another order", document);
        if (other.messages != first.messages)
            *differences += "other messages:\n" + other.messages + "against\n" + first.messages + "of\n" + document;
    }
    return first;
}

// Every order of the structures, the given one first.
std::vector<std::vector<std::string>> EveryOrder(const std::vector<std::string> &structures)
{
    std::vector<size_t> at(structures.size());
    for (size_t i = 0; i < at.size(); i++)
        at[i] = i;
    std::vector<std::vector<std::string>> orders;
    do {
        orders.emplace_back();
        for (size_t i : at)
            orders.back().push_back(structures[i]);
    } while (std::next_permutation(at.begin(), at.end()));
    return orders;
}

std::string N(const char *name) { return std::string("<number name=\"") + name + "\" type=\"integer\" length=\"1\"/>"; }

// Shapes of inheritance that the order of the structures, or a writing and a
// reading, used to change: each means one thing, in every order, with the
// messages it gives and the results that show it.
TEST(DeclarationOrder, ShapesOfInheritanceMeanOneThing)
{
    struct Case {
        const char *name;
        const char *start;
        std::vector<std::string> structures;
        std::string messages;               // sorted, one a line
        std::vector<std::string> mapped;    // lines of the export
        std::vector<std::string> notMapped; // texts the export lacks
    };
    const std::string A = R"(<structure name="A" extends="B">)" + N("a") + R"(<structure name="M"/></structure>)";
    const std::string B = R"(<structure name="B"><structure name="M">)" + N("h") +
                          R"(</structure><structure name="C" extends="A"/></structure>)";
    const std::string holdsIt = "Structure 'A' cannot extend 'B': it would contain itself\n"
                                "Structure 'C' cannot extend 'A': it would contain itself\n";
    const Case cases[] = {
        // A extends B, declared after it or before; B holds C, which extends
        // A: each would hold a copy of itself, without end.  Neither link is
        // taken, whichever comes first.
        {"a nested structure that extends one that extends its enclosing structure",
         "B",
         {A, B},
         holdsIt,
         {"            h: 1 [0]"},
         {"a:"}},
        {"the same from the other structure", "A", {A, B}, holdsIt, {"        a: 1 [0]"}, {"h:"}},
        {"a nested structure that extends the structure it is in",
         "B",
         {R"(<structure name="B">)" + N("h") + R"(<structure name="C" extends="B">)" + N("z") +
          R"(</structure></structure>)"},
         "Structure 'C' cannot extend 'B': it would contain itself\n",
         {"        h: 1 [0]", "            z: 2 [0]"},
         {}},
        {"parents in a circle",
         "X",
         {R"(<structure name="X" extends="Y">)" + N("x") + "</structure>",
          R"(<structure name="Y" extends="X">)" + N("y") + "</structure>"},
         "Structure 'X' cannot extend 'Y': its parents would run in a circle\n"
         "Structure 'Y' cannot extend 'X': its parents would run in a circle\n",
         {"        x: 1 [0]"},
         {"y:"}},
        // S extends T's nested M; T extends S: M's attributes would come
        // from S again through T.
        {"a structure that extends one nested in a structure that extends it",
         "S",
         {R"(<structure name="S" extends="id:100">)" + N("s") + "</structure>",
          R"(<structure name="T" extends="S"><structure name="M" id="100">)" + N("m") + "</structure></structure>"},
         "Structure 'S' cannot extend 'M': its parents would run in a circle\n"
         "Structure 'T' cannot extend 'S': its parents would run in a circle\n",
         {"        s: 1 [0]"},
         {"m:"}},
        // N extends K beside it, which takes P's K: N has P's y too, also
        // when P comes last.
        {"a nested structure that extends one beside it that derives from the parent",
         "S",
         {R"(<structure name="S" extends="P"><structure name="K" id="5">)" + N("x") +
              R"(</structure><structure name="N" extends="id:5">)" + N("z") + "</structure></structure>",
          R"(<structure name="P"><structure name="K">)" + N("y") + "</structure></structure>"},
         "",
         {"            y: 1 [0]", "            x: 2 [0]", "            y: 3 [0]", "            x: 4 [0]",
          "            z: 5 [0]"},
         {}},
        // The second N comes after the one that stands for the parent's N:
        // another element, deriving from the parent's N by its name.
        {"two nested structures of the name of the parent's",
         "S",
         {R"(<structure name="S" extends="P"><structure name="N">)" + N("b") + R"(</structure><structure name="N">)" +
              N("c") + "</structure></structure>",
          R"(<structure name="P"><structure name="N">)" + N("a") + "</structure></structure>"},
         "",
         {"            a: 1 [0]", "            b: 2 [0]", "            a: 3 [0]", "            c: 4 [0]"},
         {}},
        // M stands for P's M, whatever it names: it has P's M's elements,
        // all of them.
        {"a nested structure that names a parent and stands for the parent's",
         "S",
         {R"(<structure name="S" extends="P"><structure name="M" extends="P">)" + N("b") + "</structure></structure>",
          R"(<structure name="P"><structure name="M"><structure name="N"/>)" + N("d") + "</structure></structure>"},
         "",
         {"            d: 1 [0]", "            b: 2 [0]"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string differences;
        const Reading first =
            ExpectOneMeaning(c.start, EveryOrder(c.structures), "\x01\x02\x03\x04\x05\x06\x07\x08", &differences);
        EXPECT_EQ(differences, "");
        EXPECT_EQ(first.messages, c.messages);
        for (const std::string &line : c.mapped)
            EXPECT_NE(first.mapped.find("\n" + line + "\n"), std::string::npos) << line << "\n" << first.mapped;
        for (const std::string &text : c.notMapped)
            EXPECT_EQ(first.mapped.find(text), std::string::npos) << text << "\n" << first.mapped;
    }
}

// A structure that extends one declared after it holds its own elements as
// it does with the parent first: each kind with each attribute, the element
// in the structure itself or in a structure nested in it, followed by a
// number that reads whatever bytes the element leaves.  Written, the file
// keeps what the element sets.
TEST(DeclarationOrder, ElementAttributesMeanOneThingWithTheParentAfter)
{
    struct Case {
        const char *name;
        std::string element;
        std::vector<std::string> written; // texts of the writing
    };
    const std::string python = R"(<script name="s" type="Generic"><source language="Python">pass</source></script>)";
    const std::string tmpl =
        R"(<script name="s" type="Generic"><source language="BinaryTemplate">uchar a;</source></script>)";
    const Case cases[] = {
        {"zero-terminated string", R"(<string name="e" type="zero-terminated"/>)", {R"(type="zero-terminated")"}},
        {"Pascal string", R"(<string name="e" type="pascal" length="1"/>)", {R"(type="pascal")"}},
        {"delimiter-terminated string",
         R"(<string name="e" type="delimiter-terminated" delimiter="3B"/>)",
         {R"(type="delimiter-terminated")", R"(delimiter="3B")"}},
        {"fixed-length string with an encoding",
         R"(<string name="e" type="fixed-length" length="2" encoding="UTF-16BE"/>)",
         {R"(type="fixed-length")", R"(encoding="UTF-16BE")"}},
        {"string without a type", R"(<string name="e" encoding="UTF-16LE"/>)", {R"(encoding="UTF-16LE")"}},
        {"number: byte order, sign, display",
         R"(<number name="e" length="2" endian="little" signed="yes" display="hex"/>)",
         {R"(endian="little")", R"(signed="yes")", R"(display="hex")"}},
        {"float number", R"(<number name="e" type="float" length="4"/>)", {R"(type="float")"}},
        {"number without a type or length", R"(<number name="e" display="octal"/>)", {R"(display="octal")"}},
        {"number: repeats, must-match, colours",
         R"(<number name="e" length="1" repeatmin="0" repeatmax="3" mustmatch="no" fillcolor="FF0000" strokecolor="00FF00"/>)",
         {R"(repeatmax="3")", R"(fillcolor="FF0000")"}},
        {"number: values, masks, value expression",
         R"(<number name="e" length="1" valueexpression="e + 1"><fixedvalues><fixedvalue name="a" value="65"/></fixedvalues>)"
         R"(<mask name="m" value="0x0F"><fixedvalue name="one" value="1"/></mask></number>)",
         {R"(valueexpression="e + 1")", R"(value="65")", R"(<mask name="m")"}},
        {"binary in bits", R"(<binary name="e" length="12" lengthunit="bit"/>)", {R"(lengthunit="bit")"}},
        {"binary without a length", R"(<binary name="e" mustmatch="yes"/>)", {R"(mustmatch="yes")"}},
        {"offset",
         R"(<offset name="e" length="1" references="T" display="decimal" follownullreference="no" endian="little"/>)",
         {R"(display="decimal")", R"(follownullreference="no")", R"(references="id:)"}},
        {"offset without a length", R"(<offset name="e" references="T"/>)", {R"(references="id:)"}},
        {"structure reference", R"(<structref name="e" structure="T" repeatmax="2"/>)", {R"(repeatmax="2")"}},
        {"nested structure",
         R"(<structure name="e" length="2" endian="little"><number name="i" length="1"/></structure>)",
         {R"(endian="little")"}},
        {"Python script element",
         R"(<scriptelement name="e">)" + python + "</scriptelement>",
         {R"(language="Python")"}},
        {"binary-template script element",
         R"(<scriptelement name="e">)" + tmpl + "</scriptelement>",
         {R"(language="BinaryTemplate")"}},
        {"Lua script element",
         R"(<scriptelement name="e"><script name="s" type="Generic"><source language="Lua">return 1</source></script></scriptelement>)",
         {R"(language="Lua")"}},
    };
    const std::string parent = R"(<structure name="P">)" + N("p") + "</structure>";
    const std::string target = R"(<structure name="T">)" + N("t") + "</structure>";
    int compared = 0;
    for (const Case &c : cases) {
        for (bool nested : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nested ? ", nested" : ""));
            const std::string inner = c.element + N("after");
            const std::string child = R"(<structure name="C" extends="P">)" +
                                      (nested ? R"(<structure name="M">)" + inner + "</structure>" : inner) +
                                      "</structure>";
            std::string differences;
            const Reading first =
                ExpectOneMeaning("C", {{child, parent, target}, {parent, child, target}, {target, child, parent}},
                                 std::string("AB\0C;D\x02\x45\x46GHIJKLMNOPQRSTUV", 22), &differences);
            EXPECT_EQ(differences, "");
            for (const std::string &text : c.written)
                EXPECT_NE(first.written.find(text), std::string::npos) << text << "\n" << first.written;
            compared++;
        }
    }
    EXPECT_EQ(compared, 2 * static_cast<int>(sizeof cases / sizeof cases[0]));
}

// An offset's additional value is a signed number: -1 and -2 are written as
// numbers, not as the codes a length has for "remaining" and "actual", and
// map the same after a writing; a text stays a text.
TEST(DeclarationOrder, OffsetAdditionalValuesStayWhatTheySay)
{
    const struct {
        const char *additional;
        const char *written;
    } cases[] = {
        {"-1", R"(additional="-1")"}, {"-2", R"(additional="-2")"},       {"-3", R"(additional="-3")"},
        {"2", R"(additional="2")"},   {"t - 1", R"(additional="t - 1")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.additional);
        const std::string start = R"(<structure name="S"><number name="t" length="1"/><offset name="o" length="1" )"
                                  R"(references="T" additional=")" +
                                  std::string(c.additional) + R"("/></structure>)";
        const std::string target = R"(<structure name="T">)" + N("x") + "</structure>";
        std::string differences;
        const Reading first =
            ExpectOneMeaning("S", {{start, target}}, "\x03\x05\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13", &differences);
        EXPECT_EQ(differences, "");
        EXPECT_NE(first.written.find(c.written), std::string::npos) << first.written;
        EXPECT_EQ(first.messages, "");
    }
}

// Random grammars of structures that extend others: top-level structures
// that extend one another (circles and all), nested structures named alike
// in a structure and in its parent, nested structures that extend top-level
// ones by name or nested ones by their identifiers.
class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    std::vector<std::string> Structures()
    {
        count_ = Pick(2, 4);
        std::vector<std::string> structures;
        for (int i = 0; i < count_; i++) {
            std::string text = "<structure name=\"S" + std::to_string(i) + "\"";
            if (Chance(60))
                text += " extends=\"" + Parent() + "\"";
            structures.push_back(text + ">" + Elements(0) + "</structure>");
        }
        return structures;
    }

    std::string Bytes()
    {
        std::string bytes(static_cast<size_t>(Pick(6, 24)), '\0');
        for (char &b : bytes)
            b = static_cast<char>(Pick(1, 255));
        return bytes;
    }

    std::mt19937 &random() { return random_; }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(int percent) { return Pick(1, 100) <= percent; }

    // A top-level structure by name, or a nested one by identifier (which
    // the file may not give).
    std::string Parent()
    {
        if (Chance(25))
            return "id:" + std::to_string(Pick(kFirstId, kFirstId + kIds - 1));
        return "S" + std::to_string(Pick(0, count_ - 1));
    }

    std::string Elements(int depth)
    {
        std::string text;
        for (int i = Pick(0, 3); i > 0; i--) {
            if (depth < 2 && Chance(40)) {
                text += "<structure name=\"" + std::string(Chance(50) ? "M" : "N") + "\"";
                if (nextId_ < kFirstId + kIds && Chance(40))
                    text += " id=\"" + std::to_string(nextId_++) + "\"";
                if (Chance(25))
                    text += " extends=\"" + Parent() + "\"";
                text += ">" + Elements(depth + 1) + "</structure>";
            } else {
                text += "<number name=\"" + std::string(1, static_cast<char>('a' + Pick(0, 3))) +
                        "\" type=\"integer\" length=\"" + std::to_string(Pick(1, 2)) + "\"/>";
            }
        }
        return text;
    }

    static const int kFirstId = 100;
    static const int kIds = 6;
    std::mt19937 random_;
    int count_ = 0;
    int nextId_ = kFirstId;
};

// The seeds to try: 1 to 400, or TRELLAN_ORDER_SEEDS ("N" or "FIRST-LAST").
void Seeds(unsigned *first, unsigned *last)
{
    *first = 1;
    *last = 400;
    if (const char *range = getenv("TRELLAN_ORDER_SEEDS")) {
        char *end = nullptr;
        *first = *last = static_cast<unsigned>(strtoul(range, &end, 10));
        if (*end == '-')
            *last = static_cast<unsigned>(strtoul(end + 1, nullptr, 10));
    }
}

TEST(DeclarationOrder, RandomGrammarsMeanTheSameInEveryOrderAndAfterAWriting)
{
    unsigned firstSeed = 0, lastSeed = 0;
    Seeds(&firstSeed, &lastSeed);
    std::string failed;
    int failures = 0, refusing = 0, mapping = 0;
    for (unsigned seed = firstSeed; seed <= lastSeed && failures < (lastSeed - firstSeed < 500 ? 5 : 1000); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator generator(seed);
        const std::vector<std::string> structures = generator.Structures();
        const std::string bytes = generator.Bytes();
        std::vector<std::vector<std::string>> orders{structures, structures};
        std::reverse(orders.back().begin(), orders.back().end());
        for (int i = 0; i < 2; i++) {
            orders.push_back(structures);
            std::shuffle(orders.back().begin(), orders.back().end(), generator.random());
        }
        std::string differences;
        const Reading first = ExpectOneMeaning("S0", orders, bytes, &differences);
        refusing += first.messages.find("cannot extend") != std::string::npos ? 1 : 0;
        mapping += std::count(first.mapped.begin(), first.mapped.end(), '\n') > 8 ? 1 : 0;
        if (!differences.empty() && lastSeed - firstSeed < 5) {
            ADD_FAILURE() << differences;
        }
        if (!differences.empty()) {
            failures++;
            failed += " " + std::to_string(seed);
        }
    }
    EXPECT_EQ(failed, "");
    // the grammars refuse links, and map more than a few results
    if (lastSeed - firstSeed >= 399) {
        EXPECT_GT(refusing, static_cast<int>(lastSeed - firstSeed) / 5);
        EXPECT_GT(mapping, static_cast<int>(lastSeed - firstSeed) / 4);
    }
}

} // namespace
