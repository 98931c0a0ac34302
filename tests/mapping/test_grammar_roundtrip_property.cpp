// Random grammars that extend structures (parents before and after the
// structures that extend them, nested structures, overrides of every
// attribute, every element kind and display, fixed values, minimum and
// maximum), read, written, read and written again: the two writings are the
// same bytes, and the grammar as first read and as read from each writing
// map a random file to the same export; and the same grammars edited in
// memory as the editor edits them map after a writing and a reading as they
// did before it.  Fixed seeds, so a failure repeats.
#include "commalocale.h"
#include "element.h"
#include "elementbinary.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "exportfixture.h"
#include "gio.h"
#include "grammartext.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "resultsexport.h"
#include "structure.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const char *const kKinds[] = {"number",    "binary", "string",        "offset",
                              "structref", "custom", "scriptelement", "grammarref"};

struct ElementSpec {
    std::string kind; // one of kKinds, or "structure" for a nested structure
    std::string name;
    std::vector<ElementSpec> nested; // of a nested structure
};

struct StructureSpec {
    std::string name;
    int parent = -1; // index, -1 for none
    std::vector<ElementSpec> elements;
};

class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // The grammar file's text.
    std::string Grammar()
    {
        const int count = Pick(2, 4);
        std::vector<StructureSpec> structures(count);
        // Parents by rank, so that no structure extends itself through others;
        // the file order is another shuffle.
        std::vector<int> rank(count);
        for (int i = 0; i < count; i++)
            rank[i] = i;
        std::shuffle(rank.begin(), rank.end(), random_);
        std::vector<int> byRank(count);
        for (int i = 0; i < count; i++)
            byRank[rank[i]] = i;
        for (int r = 0; r < count; r++) {
            const int i = byRank[r];
            StructureSpec &s = structures[i];
            s.name = "S" + std::to_string(i);
            if (r > 0 && Chance(70))
                s.parent = byRank[Pick(0, r - 1)];
            s.elements = Elements(s.parent >= 0 ? &structures[s.parent].elements : nullptr, 1);
        }
        std::vector<int> order(count);
        for (int i = 0; i < count; i++)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random_);
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\" "
                           "start=\"S0\"><scripts><script name=\"len\" type=\"DataType\" id=\"99999\"><source "
                           "language=\"Lua\">function parseByteRange(e, v, p, l, r) return 1 end</source></script>"
                           "</scripts>\n";
        for (int i : order)
            text += Structure(structures[i], structures) + "\n";
        text += "<structure name=\"T\"><binary name=\"t\" length=\"1\"/></structure>\n</grammar></tgrm>\n";
        return text;
    }

    std::vector<uint8_t> Data()
    {
        std::vector<uint8_t> bytes(Pick(24, 64));
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(Pick(0, 255));
        return bytes;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(int percent) { return Pick(1, 100) <= percent; }
    template <size_t N> const char *OneOf(const char *const (&items)[N]) { return items[Pick(0, N - 1)]; }

    // Elements of a structure: some of its parent's, by name (most of them
    // of the same kind), in another order, and some of its own.
    std::vector<ElementSpec> Elements(const std::vector<ElementSpec> *parent, int depth)
    {
        std::vector<ElementSpec> elements;
        if (parent) {
            for (const ElementSpec &inherited : *parent) {
                if (!Chance(50))
                    continue;
                ElementSpec e = inherited;
                if (e.kind == "structure")
                    e.nested = Elements(&inherited.nested, depth + 1);
                else if (Chance(10))
                    e.kind = kKinds[Pick(0, 2)];
                elements.push_back(e);
            }
            std::shuffle(elements.begin(), elements.end(), random_);
        }
        const int own = Pick(parent ? 0 : 1, 3);
        for (int i = 0; i < own; i++) {
            ElementSpec e;
            e.name = std::string(1, static_cast<char>('a' + Pick(0, 7)));
            if (depth < 3 && Chance(20)) {
                e.kind = "structure";
                e.name = Chance(50) ? "N" : "M";
                e.nested = Elements(nullptr, depth + 1);
            } else {
                e.kind = kKinds[Chance(70) ? Pick(0, 2) : Pick(0, 7)];
            }
            bool taken = false;
            for (const ElementSpec &other : elements)
                taken = taken || other.name == e.name;
            if (!taken)
                elements.push_back(e);
        }
        return elements;
    }

    std::string Attribute(const char *name, const std::string &value)
    {
        return std::string(" ") + name + "=\"" + value + "\"";
    }

    std::string Color() const
    {
        static const char *const colors[] = {"000000", "FFFFFF", "FF0000", "00FF00", "102030"};
        return colors[const_cast<Generator *>(this)->Pick(0, 4)];
    }

    std::string Integer(bool isSigned)
    {
        long long n = Pick(isSigned ? -300 : 0, 300);
        char text[40];
        switch (Pick(0, 3)) {
        case 0:
            snprintf(text, sizeof text, "%lld", n);
            break;
        case 1:
            snprintf(text, sizeof text, n < 0 ? "-0x%llX" : "0x%llX", n < 0 ? -n : n);
            break;
        case 2:
            snprintf(text, sizeof text, n < 0 ? "-%lloo" : "%lloo", n < 0 ? -n : n);
            break;
        default:
            snprintf(text, sizeof text, "%lld", n % 2 ? n : n / 2 * 10 + 1); // binary-looking digits read decimal
            break;
        }
        return text;
    }

    std::string Float()
    {
        char text[40];
        snprintf(text, sizeof text, Chance(50) ? "%.7g" : "%.3e",
                 std::uniform_real_distribution<double>(-1e4, 1e4)(random_));
        return text;
    }

    std::string Common()
    {
        std::string a;
        if (Chance(15))
            a += Attribute("mustmatch", Chance(50) ? "yes" : "no");
        if (Chance(15))
            a += Attribute("fillcolor", Color());
        if (Chance(15))
            a += Attribute("strokecolor", Color());
        if (Chance(15))
            a += Attribute("repeatmax", std::to_string(Pick(1, 3)));
        if (Chance(10))
            a += Attribute("repeatmin", std::to_string(Pick(0, 1)));
        if (Chance(5))
            a += Attribute("unused", "yes");
        return a;
    }

    std::string Number(const std::string &name)
    {
        static const char *const displays[] = {"decimal", "hex", "octal", "binary", "exponent"};
        std::string a = Attribute("name", name);
        bool isFloat = Chance(20);
        bool isSigned = Chance(40);
        if (Chance(70))
            a += Attribute("type", isFloat ? "float" : "integer");
        if (Chance(70))
            a += Attribute("length", isFloat ? (Chance(50) ? "4" : "8") : std::to_string(1 << Pick(0, 2)));
        if (Chance(30))
            a += Attribute("signed", isSigned ? "yes" : "no");
        if (Chance(30))
            a += Attribute("endian", Chance(50) ? "big" : "little");
        if (Chance(50))
            a += Attribute("display", OneOf(displays));
        if (Chance(10))
            a += Attribute("bytealignment", Chance(50) ? "left" : "no");
        if (Chance(10))
            a += Attribute("valueexpression", name + " + 1");
        auto value = [&] { return isFloat && Chance(70) ? Float() : Integer(isSigned); };
        if (Chance(25))
            a += Attribute("minval", value());
        if (Chance(25))
            a += Attribute("maxval", value());
        a += Common();
        std::string children;
        if (Chance(30)) {
            children += "<fixedvalues>";
            for (int i = Pick(0, 2); i > 0; i--)
                children += "<fixedvalue name=\"v" + std::to_string(i) + "\" value=\"" + value() + "\"/>";
            children += "</fixedvalues>";
        }
        if (Chance(15))
            children += "<mask name=\"m\" value=\"0x" + std::to_string(Pick(1, 9)) +
                        "\"><fixedvalue name=\"one\" value=\"" + Integer(isSigned) + "\"/></mask>";
        return "<number" + a + (children.empty() ? "/>" : ">" + children + "</number>");
    }

    std::string Element(const ElementSpec &e, const std::vector<StructureSpec> &structures)
    {
        static const char *const offsetDisplays[] = {"decimal", "hex", "octal", "binary"};
        static const char *const stringTypes[] = {"fixed-length", "zero-terminated", "pascal", "delimiter-terminated"};
        if (e.kind == "structure")
            return NestedStructure(e);
        if (e.kind == "number")
            return Number(e.name);
        std::string a = Attribute("name", e.name);
        if (e.kind == "binary") {
            if (Chance(70))
                a += Attribute("length", std::to_string(Pick(1, 4)));
            if (Chance(20))
                a += Attribute("fixedval", "0" + std::to_string(Pick(0, 9)));
            return "<binary" + a + Common() + "/>";
        }
        if (e.kind == "string") {
            static const char *const lengths[] = {"1", "2", "3", "4", "0", "remaining", "actual"};
            static const char *const delimiters[] = {"0A", "61", "0D0A", "00"};
            const char *type = OneOf(stringTypes);
            if (Chance(80))
                a += Attribute("type", type);
            // A length and a delimiter of any type: what a terminated string
            // keeps serves a string that derives from it as a counted one.
            if (Chance(60))
                a += Attribute("length", OneOf(lengths));
            if (std::string(type) == "delimiter-terminated" || Chance(15))
                a += Attribute("delimiter", OneOf(delimiters));
            if (Chance(30))
                a += Attribute("encoding", Chance(50) ? "UTF-8" : "ISO-8859-1");
            if (Chance(20))
                a += Attribute("fixedval", "ab");
            return "<string" + a + Common() + "/>";
        }
        if (e.kind == "offset") {
            // Offsets reach leaves only, so that no mapping fans out: T, or
            // without "references" the parent offset's target or an empty
            // structure of the offset's name.
            if (Chance(80))
                a += Attribute("references", "T");
            if (Chance(60))
                a += Attribute("length", "1");
            if (Chance(40))
                a += Attribute("display", OneOf(offsetDisplays));
            if (Chance(30))
                a += Attribute("follownullreference", Chance(50) ? "yes" : "no");
            return "<offset" + a + Common() + "/>";
        }
        if (e.kind == "structref")
            return "<structref" + a + Attribute("structure", "T") + Common() + "/>";
        // Script-run kinds are disabled: mapping them would run scripts.
        a += Attribute("disabled", "yes");
        if (e.kind == "custom")
            return "<custom" + a + Attribute("script", "id:99999") + Attribute("length", "1") + "/>";
        if (e.kind == "grammarref")
            return "<grammarref" + a + Attribute("filename", "inner.grammar") + "/>";
        return "<scriptelement" + a + "><script name=\"s\" type=\"Element\"><source language=\"Lua\">return " +
               std::to_string(Pick(1, 3)) + "</source></script></scriptelement>";
    }

    std::string StructureAttributes()
    {
        std::string a;
        if (Chance(20))
            a += Attribute("endian", Chance(50) ? "big" : "little");
        if (Chance(20))
            a += Attribute("signed", Chance(50) ? "yes" : "no");
        if (Chance(15))
            a += Attribute("order", Chance(50) ? "fixed" : "variable");
        if (Chance(10))
            a += Attribute("lengthoffset", std::to_string(Pick(0, 2)));
        if (Chance(15))
            a += Attribute("fillcolor", Color());
        if (Chance(15))
            a += Attribute("strokecolor", Color());
        if (Chance(10))
            a += Attribute("encoding", "UTF-8");
        return a;
    }

    std::string NestedStructure(const ElementSpec &e)
    {
        std::string text = "<structure" + Attribute("name", e.name) + StructureAttributes();
        if (Chance(15))
            text += Attribute("repeatmax", std::to_string(Pick(1, 2)));
        text += ">";
        for (const ElementSpec &inner : e.nested)
            text += Element(inner, {});
        return text + "</structure>";
    }

    std::string Structure(const StructureSpec &s, const std::vector<StructureSpec> &structures)
    {
        std::string text = "<structure" + Attribute("name", s.name);
        if (s.parent >= 0)
            text += Attribute("extends", structures[s.parent].name);
        text += StructureAttributes() + ">";
        for (const ElementSpec &e : s.elements)
            text += Element(e, structures);
        return text + "</structure>";
    }

    std::mt19937 random_;
};

struct Grammar {
    HGRAMMAR handle = nullptr;
    Grammar() { EXPECT_EQ(GrammarCreate(&handle, nullptr), RC_SUCCESS); }
    ~Grammar() { GrammarDestroy(handle); }
    Grammar(const Grammar &) = delete;
    Grammar &operator=(const Grammar &) = delete;
};

// Grammars are read from and written to memory: a file's save syncs it to
// the disk, which would take most of the test's time.
RC Read(Grammar &grammar, const std::string &document)
{
    Gio *stream = nullptr;
    RC rc = GioCreateMemory(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpen(stream, GIO_MODE_READ | GIO_MODE_WRITE, nullptr);
    if (rc == RC_SUCCESS)
        rc = GioWrite(stream, document.data(), document.size());
    if (rc == RC_SUCCESS)
        rc = GioSeek(stream, 0, GIO_SEEK_SET);
    if (rc == RC_SUCCESS)
        rc = GrammarReadFromStream(grammar.handle, nullptr, stream, nullptr, nullptr);
    GioDestroy(stream);
    return rc;
}

RC Write(Grammar &grammar, std::string *document)
{
    Gio *stream = nullptr;
    RC rc = GioCreateMemory(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpen(stream, GIO_MODE_READ | GIO_MODE_WRITE, nullptr);
    if (rc == RC_SUCCESS)
        rc = GrammarWriteToStream(grammar.handle, "1.17", stream, true, false);
    FILEPOS size = 0;
    if (rc == RC_SUCCESS)
        rc = GioQuerySize(stream, &size);
    document->assign(static_cast<size_t>(size), '\0');
    if (rc == RC_SUCCESS)
        rc = GioSeek(stream, 0, GIO_SEEK_SET);
    if (rc == RC_SUCCESS && size > 0)
        rc = GioRead(stream, &(*document)[0], document->size(), nullptr);
    GioDestroy(stream);
    return rc;
}

// The mapping of the bytes as text: its code, whether it failed, the export.
std::string Mapped(Grammar &grammar, const std::vector<uint8_t> &bytes)
{
    ByteArray *array = exporttest::ArrayOf(bytes);
    Log *log = nullptr;
    LogSrc *logSrc = nullptr;
    LogCreate(&log);
    LogSrcCreate(&logSrc);
    LogAttachSrc(log, logSrc);
    HPARSINGRESULTS results = nullptr;
    StructureMapper *mapper = nullptr;
    ResultsCreate(&results);
    ResultsSetByteArray(results, array);
    std::string text;
    RC rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar.handle, array, logSrc);
    bool failed = false;
    if (rc == RC_SUCCESS)
        rc = StructureMapperProcessFile(mapper, results, &failed);
    // The text export, into memory.
    Gio *stream = nullptr;
    RC exported = GioCreateMemory(&stream);
    if (exported == RC_SUCCESS)
        exported = GioOpen(stream, GIO_MODE_READ | GIO_MODE_WRITE, nullptr);
    if (exported == RC_SUCCESS)
        exported = ResultsExportToFile(results, stream, EXPORT_RESULTS_FORMAT_TEXT);
    FILEPOS size = 0;
    if (exported == RC_SUCCESS)
        exported = GioQuerySize(stream, &size);
    std::string exportText(static_cast<size_t>(size), '\0');
    if (exported == RC_SUCCESS && size > 0 && GioSeek(stream, 0, GIO_SEEK_SET) == RC_SUCCESS)
        exported = GioRead(stream, &exportText[0], exportText.size(), nullptr);
    GioDestroy(stream);
    text = "rc " + std::to_string(rc) + (failed ? " failed\n" : "\n") + exportText + "export rc " +
           std::to_string(exported) + "\n";
    StructureMapperDestroy(mapper);
    ResultsDestroy(results);
    LogSrcDestroy(logSrc);
    LogDestroy(log);
    ByteArrayDestroy(array);
    return text;
}

// The seeds to try: 1 to 500, or TRELLAN_ROUNDTRIP_SEEDS ("N" or "FIRST-LAST")
// to look at one seed or to try many more.
void Seeds(unsigned *first, unsigned *last)
{
    *first = 1;
    *last = 500;
    if (const char *range = getenv("TRELLAN_ROUNDTRIP_SEEDS")) {
        char *end = nullptr;
        *first = *last = static_cast<unsigned>(strtoul(range, &end, 10));
        if (*end == '-')
            *last = static_cast<unsigned>(strtoul(end + 1, nullptr, 10));
    }
}

TEST(GrammarRoundTripProperty, RandomDerivedGrammarsWriteReadAndMapTheSame)
{
    unsigned firstSeed = 0, lastSeed = 0;
    Seeds(&firstSeed, &lastSeed);
    int failures = 0;
    int substantial = 0; // mappings of more than a few results
    std::string failed;
    const int maxFailures = lastSeed - firstSeed >= 1000 ? 100 : 5;
    for (unsigned seed = firstSeed; seed <= lastSeed && failures < maxFailures; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator generator(seed);
        const std::string document = generator.Grammar();
        const std::vector<uint8_t> data = generator.Data();
        Grammar first;
        ASSERT_EQ(Read(first, document), RC_SUCCESS) << document;
        std::string once;
        const RC written = Write(first, &once);
        EXPECT_EQ(written, RC_SUCCESS) << document;
        if (written != RC_SUCCESS) {
            failures++;
            failed += " " + std::to_string(seed);
            continue;
        }
        Grammar second;
        ASSERT_EQ(Read(second, once), RC_SUCCESS) << once;
        std::string twice;
        ASSERT_EQ(Write(second, &twice), RC_SUCCESS) << once;
        Grammar third;
        ASSERT_EQ(Read(third, twice), RC_SUCCESS) << twice;
        const std::string mapped = Mapped(first, data);
        substantial += std::count(mapped.begin(), mapped.end(), '\n') > 6 ? 1 : 0;
        const bool same = testsupport::IdsInOrderOfAppearance(twice) == testsupport::IdsInOrderOfAppearance(once) &&
                          Mapped(second, data) == mapped && Mapped(third, data) == mapped;
        EXPECT_EQ(testsupport::IdsInOrderOfAppearance(twice), testsupport::IdsInOrderOfAppearance(once)) << document;
        EXPECT_EQ(Mapped(second, data), mapped) << document << "\n" << once;
        EXPECT_EQ(Mapped(third, data), mapped) << document << "\n" << twice;
        if (!same) {
            failures++;
            failed += " " + std::to_string(seed);
        }
    }
    EXPECT_EQ(failed, "");
    if (lastSeed - firstSeed >= 499) {
        EXPECT_GT(substantial, static_cast<int>((lastSeed - firstSeed + 1) * 3 / 10));
    }
}

// Every element of the grammar's structures, nested ones at any depth.
void ElementsOf(HSTRUCTURE structure, std::vector<StructureElement *> *elements)
{
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; i++) {
        StructureElement *element = nullptr;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS)
            continue;
        if (HSTRUCTURE nested = StructureQueryNestedStructureAt(structure, i))
            ElementsOf(nested, elements);
        else
            elements->push_back(element);
    }
}

std::vector<StructureElement *> ElementsOf(Grammar &grammar)
{
    std::vector<StructureElement *> elements;
    int32_t count = 0;
    GrammarQueryNodeCount(grammar.handle, &count);
    for (int32_t i = 0; i < count; i++) {
        HSTRUCTURE node = nullptr;
        if (GrammarQueryNodeByIndex(grammar.handle, i, &node) == RC_SUCCESS)
            ElementsOf(node, &elements);
    }
    return elements;
}

// Edits as the grammar editor's string and binary pages make them, in any
// order: a type set and set back, a length typed while it applied, a value
// made inherited or own again, on elements that others derive from as on
// derived ones.
class Editor {
public:
    explicit Editor(unsigned seed) : random_(seed * 7919u + 1) {}

    // Some edits of the grammar's elements; what was done, one line each.
    std::string Edit(Grammar &grammar)
    {
        std::vector<StructureElement *> elements = ElementsOf(grammar);
        std::string done;
        for (int edits = Pick(2, 10); edits > 0 && !elements.empty(); edits--) {
            StructureElement *element = elements[Pick(0, static_cast<int>(elements.size()) - 1)];
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            StructureElement *parent = nullptr;
            HSTRING name = nullptr;
            StructureElementQueryType(element, &kind);
            StructureElementQueryParent(element, &parent);
            StructureElementQueryName(element, &name);
            const char *text = nullptr;
            if (name)
                StringQueryUTF8String(name, &text);
            const std::string edit = kind == ELEMENT_STRING   ? EditString(element, parent != nullptr)
                                     : kind == ELEMENT_BINARY ? EditBinary(element, parent != nullptr)
                                                              : std::string();
            if (!edit.empty())
                done += std::string(text ? text : "?") + (parent ? " (derived): " : ": ") + edit + "\n";
        }
        return done;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    int64_t Length()
    {
        static const int64_t lengths[] = {0, 1, 2, 3, 8, LENGTH_REMAINING, LENGTH_ACTUAL};
        return lengths[Pick(0, 6)];
    }

    std::string EditString(StructureElement *element, bool derived)
    {
        switch (Pick(0, derived ? 7 : 4)) {
        case 0: {
            const int type = Pick(STRING_LENGTH_FIXED, STRING_LENGTH_DELIMITER_TERMINATED);
            EXPECT_EQ(StructureElementStringSetType(element, static_cast<STRING_LENGTH_TYPE>(type)), RC_SUCCESS);
            return "type " + std::to_string(type);
        }
        case 1:
        case 2: {
            const int64_t length = Length();
            EXPECT_EQ(StructureElementStringSetLength(element, length, nullptr), RC_SUCCESS);
            return "length " + std::to_string(length);
        }
        case 3: {
            static const uint8_t bytes[] = {0x0D, 0x0A, 0x61};
            const int count = Pick(1, 2);
            EXPECT_EQ(StructureElementStringSetDelimiter(element, bytes + Pick(0, 1), count), RC_SUCCESS);
            return "delimiter of " + std::to_string(count);
        }
        case 4: {
            static const char *const encodings[] = {"UTF-8", "ISO-8859-1", "UTF-16LE"};
            const char *encoding = encodings[Pick(0, 2)];
            EXPECT_EQ(StructureElementStringSetEncoding(element, encoding), RC_SUCCESS);
            return std::string("encoding ") + encoding;
        }
        case 5: {
            const bool inherit = Pick(0, 1) == 1;
            EXPECT_EQ(StructureElementStringSetTypeDerived(element, inherit), RC_SUCCESS);
            return inherit ? "type inherited" : "type own";
        }
        case 6: {
            const bool inherit = Pick(0, 1) == 1;
            EXPECT_EQ(StructureElementStringSetLengthDerived(element, inherit), RC_SUCCESS);
            return inherit ? "length inherited" : "length own";
        }
        default: {
            const bool inherit = Pick(0, 1) == 1;
            EXPECT_EQ(StructureElementStringSetEncodingDerived(element, inherit), RC_SUCCESS);
            return inherit ? "encoding inherited" : "encoding own";
        }
        }
    }

    std::string EditBinary(StructureElement *element, bool derived)
    {
        if (derived && Pick(0, 2) == 0) {
            const bool inherit = Pick(0, 1) == 1;
            EXPECT_EQ(StructureElementBinarySetLengthDerived(element, inherit), RC_SUCCESS);
            return inherit ? "length inherited" : "length own";
        }
        const int length = Pick(1, 4);
        EXPECT_EQ(StructureElementBinarySetLength(element, length, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
        return "length " + std::to_string(length);
    }

    std::mt19937 random_;
};

// The same grammars edited in memory as the editor edits them: what the
// edited grammar maps, a writing of it maps again, and a writing of that
// reading is the same bytes.
TEST(GrammarRoundTripProperty, EditedGrammarsWriteWhatTheyMap)
{
    unsigned firstSeed = 0, lastSeed = 0;
    Seeds(&firstSeed, &lastSeed);
    int failures = 0;
    int edited = 0;
    std::string failed;
    const int maxFailures = lastSeed - firstSeed >= 1000 ? 100 : 5;
    for (unsigned seed = firstSeed; seed <= lastSeed && failures < maxFailures; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator generator(seed);
        const std::string document = generator.Grammar();
        const std::vector<uint8_t> data = generator.Data();
        Grammar first;
        ASSERT_EQ(Read(first, document), RC_SUCCESS) << document;
        const std::string edits = Editor(seed).Edit(first);
        edited += edits.empty() ? 0 : 1;
        const std::string mapped = Mapped(first, data);
        std::string once;
        ASSERT_EQ(Write(first, &once), RC_SUCCESS) << document << edits;
        Grammar second;
        ASSERT_EQ(Read(second, once), RC_SUCCESS) << once;
        std::string twice;
        ASSERT_EQ(Write(second, &twice), RC_SUCCESS) << once;
        const std::string remapped = Mapped(second, data);
        const bool same = remapped == mapped &&
                          testsupport::IdsInOrderOfAppearance(twice) == testsupport::IdsInOrderOfAppearance(once);
        EXPECT_EQ(remapped, mapped) << document << "\nedited:\n" << edits << "written:\n" << once;
        EXPECT_EQ(testsupport::IdsInOrderOfAppearance(twice), testsupport::IdsInOrderOfAppearance(once))
            << document << "\nedited:\n"
            << edits;
        if (!same) {
            failures++;
            failed += " " + std::to_string(seed);
        }
    }
    EXPECT_EQ(failed, "");
    if (lastSeed - firstSeed >= 499) {
        EXPECT_GT(edited, static_cast<int>((lastSeed - firstSeed + 1) * 6 / 10));
    }
}

// In a comma-decimal locale (Qt makes the user's locale the process's) the
// same grammars read, write and map to the same export as in the C locale.
TEST(GrammarRoundTripProperty, RandomGrammarsReadWriteAndMapAsInTheCLocale)
{
    struct Case {
        std::string document;
        std::vector<uint8_t> data;
        std::string written;
        std::string mapped;
    };
    std::vector<Case> cases;
    for (unsigned seed = 1; seed <= 100; seed++) {
        Generator generator(seed);
        Case c;
        c.document = generator.Grammar();
        c.data = generator.Data();
        Grammar grammar;
        ASSERT_EQ(Read(grammar, c.document), RC_SUCCESS) << c.document;
        ASSERT_EQ(Write(grammar, &c.written), RC_SUCCESS) << c.document;
        c.mapped = Mapped(grammar, c.data);
        cases.push_back(c);
    }
    testsupport::CommaDecimalLocale comma;
    if (!comma.active())
        GTEST_SKIP() << "no comma-decimal locale: " << comma.why();
    int failures = 0;
    for (size_t i = 0; i < cases.size() && failures < 3; i++) {
        SCOPED_TRACE("seed " + std::to_string(i + 1));
        Grammar grammar;
        ASSERT_EQ(Read(grammar, cases[i].document), RC_SUCCESS);
        std::string written;
        ASSERT_EQ(Write(grammar, &written), RC_SUCCESS);
        const std::string mapped = Mapped(grammar, cases[i].data);
        const bool sameWriting =
            testsupport::IdsInOrderOfAppearance(written) == testsupport::IdsInOrderOfAppearance(cases[i].written);
        EXPECT_TRUE(sameWriting) << cases[i].written << "\nbecame\n" << written;
        EXPECT_EQ(mapped, cases[i].mapped) << cases[i].document;
        failures += sameWriting && mapped == cases[i].mapped ? 0 : 1;
    }
}

} // namespace
