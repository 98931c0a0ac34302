// Random grammars that extend structures (parents before and after the
// structures that extend them, nested structures, overrides of every
// attribute, every element kind and display, fixed values, minimum and
// maximum), read, written, read and written again: the two writings are the
// same bytes, and the grammar as first read and as read from each writing
// map a random file to the same export; and the same grammars edited in
// memory as the editor edits them map after a writing and a reading as they
// did before it.  Fixed seeds, so a failure repeats.
#include "array.h"
#include "commalocale.h"
#include "element.h"
#include "elementbinary.h"
#include "elementstring.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "mask.h"
#include "qoscript.h"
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

// The order matters: the generator draws indices 0 to 2 when it wants a plain leaf kind, so
// number, binary and string must stay in front. The bound 7 in Elements covers the whole table by
// number, and a kind added at the end is not drawn until that bound is raised too.
const char *const kKinds[] = {"number",    "binary", "string",        "offset",
                              "structref", "custom", "scriptelement", "grammarref"};

// Holds only what a deriving structure has to repeat: kind, name and nesting. Attributes are not
// kept here; they are drawn when the text is written, so an element repeated in a derived
// structure gets attributes of its own under the same name, and that is how the overrides come
// about.
struct ElementSpec {
    std::string kind; // one of kKinds, or "structure" for a nested structure
    std::string name;
    std::vector<ElementSpec> nested; // of a nested structure
};

// The parent is an index into the vector of structures in Grammar, which is also the number in the
// name: index 2 is written as S2. It says nothing about where the parent stands in the file.
struct StructureSpec {
    std::string name;
    int parent = -1; // index, -1 for none
    std::vector<ElementSpec> elements;
};

// One random stream feeds the whole grammar and then the data, so each draw shifts all the later
// ones. A seed repeats its case only while the draws stay the same in number and order; adding an
// attribute or reordering two calls gives each seed another grammar. The tests call Grammar first
// and Data second for the same reason.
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
        // rank gives each structure its place in the order of making and byRank is the inverse,
        // the structure at each place. With rank {2, 0, 1}, byRank becomes {1, 2, 0}: S1 is made
        // first and has no parent, S2 may extend S1, and S0 may extend either of them.
        for (int i = 0; i < count; i++)
            rank[i] = i;
        std::shuffle(rank.begin(), rank.end(), random_);
        std::vector<int> byRank(count);
        for (int i = 0; i < count; i++)
            byRank[rank[i]] = i;
        // Going up by rank means that a parent's elements are complete before a child picks from
        // them. The vector has its full size from the start, so the reference and the pointer to
        // the parent's elements stay valid through the loop.
        for (int r = 0; r < count; r++) {
            const int i = byRank[r];
            StructureSpec &s = structures[i];
            s.name = "S" + std::to_string(i);
            // The test on r comes first because Pick needs low not above high, and for r = 0 the
            // range would be 0 to -1. A structure of a higher rank extends an earlier one seven
            // times in ten, so chains of several levels occur as well as structures without a
            // parent.
            if (r > 0 && Chance(70))
                s.parent = byRank[Pick(0, r - 1)];
            s.elements = Elements(s.parent >= 0 ? &structures[s.parent].elements : nullptr, 1);
        }
        // A second shuffle, independent of the ranks, sets the order in the file, so a child can
        // be read before the structure it extends. The attributes are drawn in this order too,
        // while the text is put together.
        std::vector<int> order(count);
        for (int i = 0; i < count; i++)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random_);
        // S0 can be the start because at least two structures are made. The script declared here
        // has the id 99999 that the custom elements written by Element refer to, so the two places
        // must change together.
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\" "
                           "start=\"S0\"><scripts><script name=\"len\" type=\"DataType\" id=\"99999\"><source "
                           "language=\"Lua\">function parseByteRange(e, v, p, l, r) return 1 end</source></script>"
                           "</scripts>\n";
        for (int i : order)
            text += Structure(structures[i], structures) + "\n";
        // T and U are leaves: one byte and a two-byte number, with no parent and no reference
        // onwards. Generated offsets and structure references name T, and the Editor finds both by
        // these names to use as targets, so renaming them here means changing Element and Edit as
        // well.
        text += "<structure name=\"T\"><binary name=\"t\" length=\"1\"/></structure>\n<structure "
                "name=\"U\"><number name=\"u\" length=\"2\"/></structure>\n</grammar></tgrm>\n";
        return text;
    }

    // Between 24 and 64 bytes of any value. The bytes come from the same stream after the grammar,
    // so they depend on how much the grammar has drawn.
    std::vector<uint8_t> Data()
    {
        std::vector<uint8_t> bytes(Pick(24, 64));
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(Pick(0, 255));
        return bytes;
    }

private:
    // Both ends are included, and low must not be above high, which the standard distribution
    // requires. Callers that pick an index up to count - 1 therefore have to rule out an empty
    // list first.
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    // The draw runs from 1 to 100, so 15 is true for 1 to 15, 0 is never true and 100 always is.
    bool Chance(int percent) { return Pick(1, 100) <= percent; }
    // The length comes from the array's type, so a table passed here can grow without a bound to
    // adjust, unlike the places that index kKinds with numbers.
    template <size_t N> const char *OneOf(const char *const (&items)[N]) { return items[Pick(0, N - 1)]; }

    // Elements of a structure: some of its parent's, by name (most of them
    // of the same kind), in another order, and some of its own.
    std::vector<ElementSpec> Elements(const std::vector<ElementSpec> *parent, int depth)
    {
        // Depth is 1 for the elements of a top-level structure and grows by one with each nesting.
        // A new nested structure is made only below depth 3, so the innermost elements are at
        // depth 3 and the recursion ends there.
        std::vector<ElementSpec> elements;
        if (parent) {
            for (const ElementSpec &inherited : *parent) {
                // About half of the parent's elements are not named again in the child. Their
                // names stay free in this list, so the loop further down can still draw one of
                // them, possibly with another kind.
                if (!Chance(50))
                    continue;
                // The copy keeps name and kind. A nested structure draws its contents again from
                // the parent's nested list, so overriding reaches the inner levels as well. One
                // leaf in ten has its kind drawn anew from the first three, which may give the
                // same kind again or a name shared by two kinds.
                ElementSpec e = inherited;
                if (e.kind == "structure")
                    e.nested = Elements(&inherited.nested, depth + 1);
                else if (Chance(10))
                    e.kind = kKinds[Pick(0, 2)];
                elements.push_back(e);
            }
            std::shuffle(elements.begin(), elements.end(), random_);
        }
        // A structure without a parent makes at least one try, and its first element cannot clash
        // with anything, so it is never empty. A derived one may add nothing and may even stay
        // without elements of its own.
        const int own = Pick(parent ? 0 : 1, 3);
        for (int i = 0; i < own; i++) {
            ElementSpec e;
            // Only the eight letters a to h are used. So few names make it likely that an own
            // element meets one of the parent's that was left out above and overrides it.
            e.name = std::string(1, static_cast<char>('a' + Pick(0, 7)));
            if (depth < 3 && Chance(20)) {
                e.kind = "structure";
                e.name = Chance(50) ? "N" : "M";
                e.nested = Elements(nullptr, depth + 1);
            } else {
                // Seven in ten draws take one of the first three kinds and the rest take any of
                // the eight, so those three make up 0.7 + 0.3 * 3/8, or about 81 percent. The
                // other five share the remaining 19.
                e.kind = kKinds[Chance(70) ? Pick(0, 2) : Pick(0, 7)];
            }
            // Names are unique within one structure only. A clash drops the new element without
            // another try, so the structure can end up with fewer than the drawn number of own
            // elements.
            bool taken = false;
            for (const ElementSpec &other : elements)
                taken = taken || other.name == e.name;
            if (!taken)
                elements.push_back(e);
        }
        return elements;
    }

    // The leading space lets attributes be strung together right after a tag name. The value goes
    // in as it is, without escaping, so callers must not pass quotes, ampersands or angle
    // brackets; the values used here have none.
    std::string Attribute(const char *name, const std::string &value)
    {
        return std::string(" ") + name + "=\"" + value + "\"";
    }

    // Drawing advances random_, so the const has to be cast away. That is well defined as long as
    // the generator itself is not a const object, which holds for the ones the tests make.
    std::string Color() const
    {
        static const char *const colors[] = {"000000", "FFFFFF", "FF0000", "00FF00", "102030"};
        return colors[const_cast<Generator *>(this)->Pick(0, 4)];
    }

    // Writes one number in different notations, so that reading has to understand each of them.
    // The value lies between -300 and 300, or from 0 up when unsigned; 300 comes out as 300, 0x12C
    // or 454o.
    std::string Integer(bool isSigned)
    {
        long long n = Pick(isSigned ? -300 : 0, 300);
        char text[40];
        switch (Pick(0, 3)) {
        case 0:
            snprintf(text, sizeof text, "%lld", n);
            break;
        case 1:
            // The sign is written apart and the digits come from the magnitude, because the
            // hexadecimal and octal conversions take unsigned values and would print a negative
            // one as a huge number. Thus -300 becomes -0x12C. Negating cannot overflow in this
            // range.
            snprintf(text, sizeof text, n < 0 ? "-0x%llX" : "0x%llX", n < 0 ? -n : n);
            break;
        case 2:
            snprintf(text, sizeof text, n < 0 ? "-%lloo" : "%lloo", n < 0 ? -n : n);
            break;
        default:
            // An even n is halved, moved one decimal place and given a final 1, so n = 20 becomes
            // 101, which could be taken for binary. An odd n stays as it is. The results run from
            // -1499 to 1501, beyond the range drawn above.
            snprintf(text, sizeof text, "%lld", n % 2 ? n : n / 2 * 10 + 1); // binary-looking digits read decimal
            break;
        }
        return text;
    }

    // Values between -10000 and 10000, written either with up to seven significant digits or with
    // an exponent: -1234.5678 becomes -1234.568 or -1.235e+03. The decimal sign follows the
    // process's locale, so grammars have to be generated while that is still the C locale.
    std::string Float()
    {
        char text[40];
        snprintf(text, sizeof text, Chance(50) ? "%.7g" : "%.3e",
                 std::uniform_real_distribution<double>(-1e4, 1e4)(random_));
        return text;
    }

    // Attributes that several element kinds share, each left out more often than written, so that
    // an absent attribute is exercised as much as a set one. The minimum repeat is at most 1 and
    // the maximum at least 1, so an element that has both never has them the wrong way round.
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
        // Type and signedness are decided here but written only sometimes, while lengths and
        // values follow the decision regardless. An element can therefore carry a fraction or a
        // negative bound without saying that it is a float or signed, and what it then is depends
        // on its parent or the defaults.
        bool isFloat = Chance(20);
        bool isSigned = Chance(40);
        if (Chance(70))
            a += Attribute("type", isFloat ? "float" : "integer");
        // A float gets 4 or 8 bytes, an integer 1, 2 or 4. Because the type may be left out and a
        // derived element may change it alone, other pairings of type and length also come up.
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
        // A float still gets whole numbers in about three cases of ten, in any of the integer
        // notations. The two bounds call this separately, so the minimum can lie above the
        // maximum; the tests compare mappings with each other and do not need values that match.
        auto value = [&] { return isFloat && Chance(70) ? Float() : Integer(isSigned); };
        if (Chance(25))
            a += Attribute("minval", value());
        if (Chance(25))
            a += Attribute("maxval", value());
        a += Common();
        std::string children;
        // The list may be written with no entries at all, which is a case of its own beside
        // leaving it out. Entries are named downwards, v2 before v1, and draw their values like
        // the bounds do.
        if (Chance(30)) {
            children += "<fixedvalues>";
            for (int i = Pick(0, 2); i > 0; i--)
                children += "<fixedvalue name=\"v" + std::to_string(i) + "\" value=\"" + value() + "\"/>";
            children += "</fixedvalues>";
        }
        // The mask's value is one digit from 1 to 9, which reads the same in decimal and
        // hexadecimal, so the decimal text can simply follow 0x.
        if (Chance(15))
            children += "<mask name=\"m\" value=\"0x" + std::to_string(Pick(1, 9)) +
                        "\"><fixedvalue name=\"one\" value=\"" + Integer(isSigned) + "\"/></mask>";
        return "<number" + a + (children.empty() ? "/>" : ">" + children + "</number>");
    }

    // Turns one element into text by its kind. The kinds are tested one after the other and the
    // last return serves scriptelement, so a new kind needs a branch of its own before it or it is
    // written as a script element.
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
            // The type is drawn even when it is not written. A drawn delimiter-terminated type
            // always brings a delimiter along, so where the type is given, the delimiter it needs
            // is there too.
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
        // The id is the one of the script in the grammar's header. This kind and the two after it
        // leave out the shared attributes and carry only what they need.
        if (e.kind == "custom")
            return "<custom" + a + Attribute("script", "id:99999") + Attribute("length", "1") + "/>";
        if (e.kind == "grammarref")
            return "<grammarref" + a + Attribute("filename", "inner.grammar") + "/>";
        return "<scriptelement" + a + "><script name=\"s\" type=\"Element\"><source language=\"Lua\">return " +
               std::to_string(Pick(1, 3)) + "</source></script></scriptelement>";
    }

    // Serves top-level and nested structures alike. Each attribute is left out in at least four
    // cases of five, so most structures rely on inherited or default settings for most of these.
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

    // A nested structure has no extends attribute; what links it to the one in its parent's
    // structure is the shared name. Only nested ones get a repeat here, at most 2, which keeps the
    // number of repeated results small.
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

    // The parent is written by name wherever it stands in the file, so the reader has to resolve
    // names that appear later.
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

// Owns one grammar for as long as a scope lasts. It cannot be copied, because both copies would
// destroy the same handle. The constructor uses EXPECT because the ASSERT macros return from the
// function and cannot be used in a constructor.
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
    // Each step runs only if the ones before it succeeded, so the code returned is that of the
    // first failure. The stream is destroyed on every path. Writing leaves the position at the end
    // of the text, so without the seek to 0 the grammar would be read from there.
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
    // Works like Read in the other direction: write, ask for the size, go back to the start and
    // copy out. When creating, opening or writing fails, the size stays 0 and the caller's string
    // comes back empty, so no text from before the call is left in it.
    Gio *stream = nullptr;
    RC rc = GioCreateMemory(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpen(stream, GIO_MODE_READ | GIO_MODE_WRITE, nullptr);
    // The version is the same one the generator puts into its header, so the second and third
    // readings see the version that the first one saw.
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
    // Each call makes its own log, results and mapper, so two calls share only the grammar and the
    // bytes. A mapping that fails is not an error here: its code goes into the text, and the
    // export still runs, so the results reached before the failure are compared as well.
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
    // Two lines frame the export, one with the mapper's code and one with the export's. Comparing
    // this one string therefore catches a different code, a different failure flag and a different
    // export at once.
    text = "rc " + std::to_string(rc) + (failed ? " failed\n" : "\n") + exportText + "export rc " +
           std::to_string(exported) + "\n";
    // Taken down in the reverse of how the objects depend on each other: the mapper was given the
    // grammar, the bytes and the log source, and the results were given the bytes, so the byte
    // array goes last.
    StructureMapperDestroy(mapper);
    ResultsDestroy(results);
    LogSrcDestroy(logSrc);
    LogDestroy(log);
    ByteArrayDestroy(array);
    return text;
}

// The seeds to try: 1 to the given last, or TRELLAN_ROUNDTRIP_SEEDS ("N" or
// "FIRST-LAST") to look at one seed or to try many more.
void Seeds(unsigned *first, unsigned *last, unsigned byDefault = 500)
{
    *first = 1;
    *last = byDefault;
    // A single number sets both ends, so 7 runs seed 7 alone and 7-20 runs fourteen seeds. FIRST
    // must not be above LAST, because the tests compute the span in unsigned arithmetic.
    if (const char *range = getenv("TRELLAN_ROUNDTRIP_SEEDS")) {
        char *end = nullptr;
        *first = *last = static_cast<unsigned>(strtoul(range, &end, 10));
        if (*end == '-')
            *last = static_cast<unsigned>(strtoul(end + 1, nullptr, 10));
    }
}

// One grammar goes through three readings and two writings per seed. The first text is the
// generator's and can differ in form from what the writer produces, so the two writings are
// compared with each other and not with the generated document.
TEST(GrammarRoundTripProperty, RandomDerivedGrammarsWriteReadAndMapTheSame)
{
    unsigned firstSeed = 0, lastSeed = 0;
    Seeds(&firstSeed, &lastSeed);
    int failures = 0;
    int substantial = 0; // mappings of more than a few results
    std::string failed;
    // Ends a run early when something is broadly broken. The default 500 seeds have a span of 499
    // and stop after 5 failures; a span of 1000 or more is a search for rare cases and goes on to
    // 100.
    const int maxFailures = lastSeed - firstSeed >= 1000 ? 100 : 5;
    for (unsigned seed = firstSeed; seed <= lastSeed && failures < maxFailures; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator generator(seed);
        const std::string document = generator.Grammar();
        const std::vector<uint8_t> data = generator.Data();
        Grammar first;
        // A failed ASSERT leaves the whole test, while a failed EXPECT lets the loop go on to the
        // next seed. A generated grammar that cannot be read thus ends the run at once, with its
        // text in the message.
        ASSERT_EQ(Read(first, document), RC_SUCCESS) << document;
        std::string once;
        const RC written = Write(first, &once);
        EXPECT_EQ(written, RC_SUCCESS) << document;
        // Without a first writing there is nothing to read back, so the seed is noted and the rest
        // skipped. The loop goes on, and other seeds can show whether the failure is a lone one.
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
        // Counts mappings with more than six line ends. Two of them belong to the frame that
        // Mapped adds, so at least five must come from the export itself.
        substantial += std::count(mapped.begin(), mapped.end(), '\n') > 6 ? 1 : 0;
        // The writings are compared through IdsInOrderOfAppearance and not as raw text. This
        // result only drives the counting; the checks below work the same things out again so that
        // each difference is reported with the texts that show it.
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
    // All failing seeds are gathered in one message, ready to be tried singly through the
    // environment variable.
    EXPECT_EQ(failed, "");
    // Equal mappings prove little if they are nearly empty, so a full run also demands that more
    // than three in ten are substantial: with 500 seeds at least 151. Short runs skip this, since
    // a handful of seeds may miss the share by chance.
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
        // An element that stands for a nested structure is not listed itself; its contents are
        // listed in its place. The Editor thus never gets such an element for an element edit and
        // reaches nested structures through StructuresOf.
        if (HSTRUCTURE nested = StructureQueryNestedStructureAt(structure, i))
            ElementsOf(nested, elements);
        else
            elements->push_back(element);
    }
}

std::vector<StructureElement *> ElementsOf(Grammar &grammar)
{
    // The pointers belong to the grammar and are not released here, so the list must not be used
    // after the grammar is gone.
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

// The structures of the grammar, nested ones at any depth.
void StructuresOf(HSTRUCTURE structure, std::vector<HSTRUCTURE> *structures)
{
    // The structure itself comes before its nested ones. Wherever ElementsOf finds an element,
    // this list therefore has at least one entry, and Edit relies on that when it picks a
    // structure.
    structures->push_back(structure);
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; i++)
        if (HSTRUCTURE nested = StructureQueryNestedStructureAt(structure, i))
            StructuresOf(nested, structures);
}

// A text the setters take, released when it goes.
struct Text {
    // Keeps the string alive until the end of the scope, so it can be passed to a setter without a
    // release on each return path. Like Grammar it cannot be copied, since both copies would
    // release the same string.
    HSTRING string = nullptr;
    explicit Text(const std::string &text) { EXPECT_EQ(StringCreateFromUtf8String(&string, nullptr, text.c_str()), 0); }
    ~Text() { StringDestroy(string); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
};

std::string NameOf(StructureElement *element)
{
    // The characters belong to the string object, so they are copied into the result before
    // returning. An element without a name gives a question mark, which keeps the log of edits
    // readable.
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (StructureElementQueryName(element, &name) == RC_SUCCESS && name)
        StringQueryUTF8String(name, &text);
    return text ? text : "?";
}

std::string NameOf(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (StructureQueryName(structure, &name) == RC_SUCCESS && name)
        StringQueryUTF8String(name, &text);
    return text ? text : "?";
}

// Edits as the grammar editor's pages make them, in any order, on every
// kind of element and on structures: a type, a signedness or a unit set and
// set back, bounds and fixed values typed as the page reads them (in the
// element's type and signedness at the time), masks added and taken away, a
// value made inherited or own again, on elements that others derive from as
// on derived ones.
class Editor {
public:
    // Gives the edits a stream apart from the generator's for the same seed; seed 1 edits with
    // 7920. The multiplication may wrap, which is defined for unsigned numbers, and the result
    // never equals the seed itself, since that would need an even multiple of it to come out odd.
    explicit Editor(unsigned seed) : random_(seed * 7919u + 1) {}

    // Some edits of the grammar's elements and structures; what was done,
    // one line each.
    std::string Edit(Grammar &grammar)
    {
        // The lists are made once, before the edits. That works because the edits change
        // attributes, values, masks and references but neither add nor delete an element or a
        // structure. An edit that did so would have to collect the lists again.
        std::vector<StructureElement *> elements = ElementsOf(grammar);
        std::vector<HSTRUCTURE> structures;
        int32_t count = 0;
        GrammarQueryNodeCount(grammar.handle, &count);
        for (int32_t i = 0; i < count; i++) {
            HSTRUCTURE node = nullptr;
            if (GrammarQueryNodeByIndex(grammar.handle, i, &node) == RC_SUCCESS) {
                StructuresOf(node, &structures);
                // leaves_ is only ever added to, so an Editor is good for one grammar; a second
                // one would mix in handles of the first. The test makes a new Editor for each
                // seed.
                if (NameOf(node) == "T" || NameOf(node) == "U")
                    leaves_.push_back(node);
            }
        }
        std::string done;
        // The number drawn is of tries. A try that finds nothing to do, such as taking a value
        // from an empty list, uses up its turn and leaves no line, so the log can be shorter than
        // the count or empty.
        for (int edits = Pick(2, 10); edits > 0 && !elements.empty(); edits--) {
            // One try in ten goes to a structure. Whether it has a parent decides which edits are
            // open to it, because making a setting inherited is drawn only where there is
            // something to inherit from.
            if (Pick(0, 9) == 0) {
                HSTRUCTURE structure = structures[Pick(0, static_cast<int>(structures.size()) - 1)];
                HSTRUCTURE parent = nullptr;
                StructureQueryParent(structure, &parent);
                const std::string edit = EditStructure(structure, parent != nullptr);
                if (!edit.empty())
                    done += "structure " + NameOf(structure) + ": " + edit + "\n";
                continue;
            }
            StructureElement *element = elements[Pick(0, static_cast<int>(elements.size()) - 1)];
            // The starting values count if a query fails: the kind then matches no branch below
            // and the element is treated as not derived.
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            StructureElement *parent = nullptr;
            StructureElementQueryType(element, &kind);
            StructureElementQueryParent(element, &parent);
            const bool derived = parent != nullptr;
            std::string edit;
            // One try in five makes an edit common to all kinds, the others one that fits the
            // kind. The kind must match the setters that are called, since those are specific to
            // it.
            if (Pick(0, 4) == 0)
                edit = EditCommon(element, kind, derived);
            else if (kind == ELEMENT_STRING)
                edit = EditString(element, derived);
            else if (kind == ELEMENT_BINARY)
                edit = EditBinary(element, derived);
            else if (kind == ELEMENT_NUMBER)
                edit = EditNumber(element, derived);
            else if (kind == ELEMENT_OFFSET)
                edit = EditOffset(element, derived);
            else if (kind == ELEMENT_STRUCTURE_REF)
                edit = EditStructureReference(element);
            else if (kind == ELEMENT_CUSTOM)
                edit = EditCustom(element, derived);
            else if (kind == ELEMENT_SCRIPT)
                edit = EditScript(element);
            else if (kind == ELEMENT_GRAMMAR_REF)
                edit = EditGrammarReference(element);
            if (!edit.empty())
                done += NameOf(element) + (derived ? " (derived): " : ": ") + edit + "\n";
        }
        return done;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(int percent) { return Pick(1, 100) <= percent; }

    // Mixes plain counts with the two special lengths, so that a string can change between a
    // counted length and an open one in either direction.
    int64_t Length()
    {
        static const int64_t lengths[] = {0, 1, 2, 3, 8, LENGTH_REMAINING, LENGTH_ACTUAL};
        return lengths[Pick(0, 6)];
    }

    // A derived flag set or cleared; what was done.
    template <typename Setter> std::string Flag(Setter set, StructureElement *element, const char *what)
    {
        // Takes the setter as a parameter so that one body serves the derived flags of all element
        // kinds. True makes the attribute inherited and false makes it the element's own. Callers
        // reach this only for elements that have a parent, and the setter is expected to succeed
        // there.
        const bool inherit = Chance(50);
        EXPECT_EQ(set(element, inherit), RC_SUCCESS) << what;
        return std::string(what) + (inherit ? " inherited" : " own");
    }

    template <typename Setter> std::string Flag(Setter set, HSTRUCTURE structure, const char *what)
    {
        const bool inherit = Chance(50);
        EXPECT_EQ(set(structure, inherit), RC_SUCCESS) << what;
        return std::string(what) + (inherit ? " inherited" : " own");
    }

    // Each part is a whole number of 255ths, so 51 gives 0.2. Colours with eight bits per part can
    // be written and read back without rounding to another colour.
    RGBCOLOR Color()
    {
        RGBCOLOR color = {};
        color.red = static_cast<float>(Pick(0, 255)) / 255;
        color.green = static_cast<float>(Pick(0, 255)) / 255;
        color.blue = static_cast<float>(Pick(0, 255)) / 255;
        return color;
    }

    // What every element's page sets: repeats, must match, colours, enabled.
    std::string EditCommon(StructureElement *element, STRUCTURE_ELEMENT_TYPE kind, bool derived)
    {
        // The cases are laid out so that the edits for derived elements come last, and the upper
        // bound of the draw cuts them off for the others. The other edit methods with a switch do
        // the same. A new case that works without a parent belongs before the cut, and both bounds
        // have to move with it.
        switch (Pick(0, derived ? 7 : 5)) {
        case 0: {
            const int number = Pick(0, 1);
            EXPECT_EQ(StructureElementSetRepeatMin(element, number, nullptr), RC_SUCCESS);
            return "repeat min " + std::to_string(number);
        }
        case 1: {
            const int number = Pick(1, 3);
            EXPECT_EQ(StructureElementSetRepeatMax(element, number, nullptr), RC_SUCCESS);
            return "repeat max " + std::to_string(number);
        }
        case 2: {
            const bool must = Chance(50);
            EXPECT_EQ(StructureElementSetMustMatch(element, must), RC_SUCCESS);
            return must ? "must match" : "need not match";
        }
        case 3: {
            const RGBCOLOR color = Color();
            EXPECT_EQ(StructureElementSetFillColor(element, &color), RC_SUCCESS);
            return "fill colour";
        }
        case 4: {
            const RGBCOLOR color = Color();
            EXPECT_EQ(StructureElementSetStrokeColor(element, &color), RC_SUCCESS);
            return "stroke colour";
        }
        case 5: {
            // Kinds that run scripts stay disabled: mapping them would run them.
            if (kind == ELEMENT_CUSTOM || kind == ELEMENT_SCRIPT || kind == ELEMENT_GRAMMAR_REF)
                return std::string();
            // Applies to elements of the kinds that may be mapped, and can also enable one that an
            // earlier edit disabled.
            const bool disabled = Chance(30);
            EXPECT_EQ(StructureElementSetDisabled(element, disabled), RC_SUCCESS);
            return disabled ? "disabled" : "enabled";
        }
        case 6:
            return Flag(StructureElementSetRepeatMinDerived, element, "repeat min");
        default:
            return Flag(StructureElementSetRepeatMaxDerived, element, "repeat max");
        }
    }

    std::string EditString(StructureElement *element, bool derived)
    {
        switch (Pick(0, derived ? 10 : 6)) {
        case 0: {
            // Draws over the enumerators as numbers, which relies on the fixed type being the
            // lowest, the delimiter-terminated one the highest and no gaps between them. The draws
            // over type, signedness, endianness, unit and order elsewhere in this class lean on
            // their enumerations in the same way.
            const int type = Pick(STRING_LENGTH_FIXED, STRING_LENGTH_DELIMITER_TERMINATED);
            EXPECT_EQ(StructureElementStringSetType(element, static_cast<STRING_LENGTH_TYPE>(type)), RC_SUCCESS);
            return "type " + std::to_string(type);
        }
        // Two labels for one body double its chance. Here length takes two of the seven cases open
        // to an element without a parent; the pairs in the other switches weight their edits
        // likewise.
        case 1:
        case 2: {
            const int64_t length = Length();
            EXPECT_EQ(StructureElementStringSetLength(element, length, nullptr), RC_SUCCESS);
            return "length " + std::to_string(length);
        }
        case 3: {
            static const uint8_t bytes[] = {0x0D, 0x0A, 0x61};
            // A start of 0 or 1 and a count of 1 or 2 never pass the third byte. The possible
            // delimiters are 0D, 0A, 0D 0A and 0A 61, the last of which ends in a letter that
            // ordinary text can contain.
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
        case 5:
        case 6:
            // Only the content of the value differs between kinds, so EditFixedValues takes it as
            // a callable and does the adding and changing itself. The empty text is among the
            // choices on purpose of coverage: it is a value that exists and has no characters.
            return EditFixedValues(element, derived, [this](Value *value) {
                static const char *const texts[] = {"ab", "a", "", "abc"};
                Text text(texts[Pick(0, 3)]);
                return ValueSetString(value, text.string);
            });
        case 7:
            return Flag(StructureElementStringSetTypeDerived, element, "type");
        case 8:
            return Flag(StructureElementStringSetLengthDerived, element, "length");
        case 9:
            return Flag(StructureElementStringSetDelimiterDerived, element, "delimiter");
        default:
            return Flag(StructureElementStringSetEncodingDerived, element, "encoding");
        }
    }

    std::string EditBinary(StructureElement *element, bool derived)
    {
        switch (Pick(0, derived ? 3 : 2)) {
        case 0: {
            const bool bits = Chance(20);
            // In bits the length runs to 20, so it can end inside a byte, as 12 does. The open
            // length is drawn regardless of the unit and can therefore also be combined with bits.
            const int64_t length = Chance(15) ? LENGTH_REMAINING : Pick(1, bits ? 20 : 4);
            EXPECT_EQ(StructureElementBinarySetLength(element, length, nullptr,
                                                      bits ? LENGTH_UNIT_BITS : LENGTH_UNIT_BYTES),
                      RC_SUCCESS);
            return "length " + std::to_string(length) + (bits ? " bits" : "");
        }
        case 1:
        case 2:
            return EditFixedValues(element, derived, [this](Value *value) {
                const uint8_t bytes[] = {static_cast<uint8_t>(Pick(0, 9)), static_cast<uint8_t>(Pick(0, 255))};
                // The size is given in bits, as 0, 8 or 16, and so stays within the two bytes
                // above. Zero makes a fixed value with no bytes.
                return ValueSetBinary(value, bytes, 8 * Pick(0, 2), 0);
            });
        default:
            return Flag(StructureElementBinarySetLengthDerived, element, "length");
        }
    }

    // A value as the number page reads what is typed: of the element's type
    // and signedness at the time.
    RC TypedNumber(StructureElement *element, Value *value)
    {
        // If a query fails, the value counts as an unsigned integer. The type is read at this
        // moment, so bounds and fixed values typed before a later edit changes the type or the
        // signedness were made under the earlier one, a combination the generated text alone does
        // not produce.
        NUMBER_TYPE type = NUMBER_INTEGER;
        SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED;
        StructureElementNumberQueryType(element, &type);
        StructureElementNumberQuerySigned(element, &signedType);
        if (type == NUMBER_FLOAT)
            return ValueSetNumberFloat(value, Pick(-3000, 3000) / 8.0);
        if (signedType == SIGNED_TYPE_SIGNED)
            return ValueSetNumberSigned(value, Pick(-300, 300));
        return ValueSetNumberUnsigned(value, static_cast<uint64_t>(Pick(0, 300)));
    }

    // A fixed value added (named, as the pages add them), one taken away, one
    // changed in place, or the list made inherited or own.
    template <typename Make> std::string EditFixedValues(StructureElement *element, bool derived, Make make)
    {
        // An inherited list can have a count above zero although the element has none of its own,
        // which is why both are asked for. Taking away and changing need an own, filled list;
        // adding does not look at either.
        int32_t count = 0;
        bool inherited = false;
        StructureElementQueryFixedValueCount(element, &count);
        // The page changes the element's own list only.
        StructureElementQueryFixedValuesDerived(element, &inherited);
        switch (Pick(0, derived ? 3 : 2)) {
        case 0: {
            // The value is still this method's after it has been added, and is released here. That
            // differs from the bounds in EditNumber, where the element takes the value over. Names
            // come from v0 to v9, so two values in a list can share one.
            Value *value = nullptr;
            EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
            Text name("v" + std::to_string(Pick(0, 9)));
            EXPECT_EQ(ValueSetName(value, name.string), RC_SUCCESS);
            EXPECT_EQ(make(value), RC_SUCCESS);
            EXPECT_EQ(StructureElementAddFixedValue(element, value), RC_SUCCESS);
            ValueDestroy(value);
            return "fixed value added";
        }
        case 1: {
            if (count == 0 || inherited)
                return std::string();
            EXPECT_EQ(StructureElementDeleteFixedValueAtIndex(element, Pick(0, count - 1)), RC_SUCCESS);
            return "fixed value taken away";
        }
        case 2: {
            Value *value = nullptr;
            // The count is tested before the index is drawn, since Pick cannot draw from 0 to -1.
            // The pointer returned is the element's own value, which is changed where it stands
            // and must not be destroyed here.
            if (count == 0 || inherited ||
                StructureElementQueryFixedValueByIndex(element, Pick(0, count - 1), &value) != RC_SUCCESS)
                return std::string();
            EXPECT_EQ(make(value), RC_SUCCESS);
            return "fixed value changed";
        }
        default:
            return Flag(StructureElementSetFixedValuesDerived, element, "fixed values");
        }
    }

    std::string EditNumber(StructureElement *element, bool derived)
    {
        // Cases 0 to 16 fit any number, 17 to 23 need a parent. The edits do not look at one
        // another, so a type, a unit and a length can meet in combinations that no single edit
        // would set up.
        switch (Pick(0, derived ? 23 : 16)) {
        case 0: {
            const int type = Pick(NUMBER_INTEGER, NUMBER_FLOAT);
            EXPECT_EQ(StructureElementNumberSetType(element, static_cast<NUMBER_TYPE>(type)), RC_SUCCESS);
            return type == NUMBER_FLOAT ? "float" : "integer";
        }
        case 1:
        case 2: {
            const int signedType = Pick(SIGNED_TYPE_UNSIGNED, SIGNED_TYPE_SIGNED);
            EXPECT_EQ(StructureElementNumberSetSigned(element, static_cast<SIGNED_TYPE>(signedType)), RC_SUCCESS);
            return signedType == SIGNED_TYPE_SIGNED ? "signed" : "unsigned";
        }
        case 3: {
            // Elements may also get the dynamic byte order; structures, in EditStructure, draw
            // only between big and little.
            const int endianness = Pick(ENDIAN_BIG, ENDIAN_DYNAMIC);
            EXPECT_EQ(StructureElementNumberSetEndianess(element, static_cast<ENDIAN_TYPE>(endianness)), RC_SUCCESS);
            return "endianness " + std::to_string(endianness);
        }
        case 4: {
            static const NUMBER_DISPLAY_TYPE displays[] = {NUMBER_DISPLAY_DECIMAL, NUMBER_DISPLAY_HEX,
                                                           NUMBER_DISPLAY_OCTAL, NUMBER_DISPLAY_BINARY};
            const NUMBER_DISPLAY_TYPE display = displays[Pick(0, 3)];
            EXPECT_EQ(StructureElementNumberSetDisplay(element, display), RC_SUCCESS);
            return "display " + std::to_string(display);
        }
        case 5: {
            // Both units go up to 64 bits. The type is not consulted, so a float can end up with 3
            // bytes or 13 bits, and such an element has to survive the round trip like any other.
            const bool bits = Chance(40);
            const int length = bits ? Pick(1, 64) : Pick(1, 8);
            EXPECT_EQ(StructureElementNumberSetLength(element, length, nullptr,
                                                      bits ? LENGTH_UNIT_BITS : LENGTH_UNIT_BYTES),
                      RC_SUCCESS);
            return "length " + std::to_string(length) + (bits ? " bits" : " bytes");
        }
        case 6: {
            // Sets the unit by itself, without naming a length, which is a different path from the
            // edit above that sets both together.
            const int unit = Pick(LENGTH_UNIT_BYTES, LENGTH_UNIT_BITS);
            EXPECT_EQ(StructureElementNumberSetLengthUnit(element, unit), RC_SUCCESS);
            return unit == LENGTH_UNIT_BITS ? "unit bits" : "unit bytes";
        }
        case 7: {
            const bool must = Chance(50);
            EXPECT_EQ(StructureElementSetMustMatch(element, must), RC_SUCCESS);
            return must ? "must match" : "need not match";
        }
        case 8:
        case 9:
        case 10: {
            const bool maximum = Chance(50);
            Value *value = nullptr;
            // In one case of five no value is made and the null pointer is passed on, which
            // empties the bound. Otherwise the value must not be released here after the call.
            if (Chance(80)) {
                EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
                EXPECT_EQ(TypedNumber(element, value), RC_SUCCESS);
            }
            // The element takes the value over.
            EXPECT_EQ(maximum ? StructureElementSetMaxValue(element, value) : StructureElementSetMinValue(element, value),
                      RC_SUCCESS);
            return std::string(maximum ? "maximum" : "minimum") + (value ? " typed" : " emptied");
        }
        case 11:
        case 12:
            // The callable asks for the element's type each time it runs, so the fixed value
            // follows whatever the earlier edits have made of the element.
            return EditFixedValues(element, derived, [this, element](Value *value) {
                return TypedNumber(element, value);
            });
        case 13:
        case 14:
            return EditMasks(element);
        case 15: {
            const bool must = Chance(50);
            EXPECT_EQ(StructureElementSetMustMatch(element, must), RC_SUCCESS);
            return must ? "must match" : "need not match";
        }
        case 16: {
            // As the number page does on a float: decimal display.
            EXPECT_EQ(StructureElementNumberSetType(element, NUMBER_FLOAT), RC_SUCCESS);
            EXPECT_EQ(StructureElementNumberSetDisplay(element, NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
            return "float, decimal";
        }
        case 17:
            return Flag(StructureElementNumberSetTypeDerived, element, "type");
        case 18:
        case 19:
            return Flag(StructureElementNumberSetSignedDerived, element, "signedness");
        case 20:
            return Flag(StructureElementNumberSetEndianessDerived, element, "endianness");
        case 21:
            return Flag(StructureElementNumberSetDisplayDerived, element, "display");
        case 22:
            return Flag(StructureElementNumberSetLengthDerived, element, "length");
        default:
            return Flag(Chance(50) ? StructureElementSetMinValueDerived : StructureElementSetMaxValueDerived, element,
                        "a bound");
        }
    }

    // As the mask dialog: a mask added with its bits and a named value, one
    // changed in place, or one taken away.
    std::string EditMasks(StructureElement *element)
    {
        // The count takes in inherited masks too, which is why taking one away needs the further
        // test below.
        int32_t count = 0;
        StructureElementNumberQueryMaskCount(element, &count);
        switch (Pick(0, 2)) {
        case 0: {
            Mask *mask = nullptr;
            EXPECT_EQ(MaskCreate(&mask), RC_SUCCESS);
            // Four names for the masks make repeated names likely. The bits are never all zero,
            // and the value beneath is drawn apart from them, so it can have bits that the mask
            // leaves out. The mask is released here once the element has been given it.
            Text name("m" + std::to_string(Pick(0, 3)));
            EXPECT_EQ(MaskSetName(mask, name.string), RC_SUCCESS);
            EXPECT_EQ(MaskSetValue(mask, static_cast<uint64_t>(Pick(1, 255))), RC_SUCCESS);
            Value *value = nullptr;
            EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
            Text valueName("one");
            EXPECT_EQ(ValueSetName(value, valueName.string), RC_SUCCESS);
            EXPECT_EQ(ValueSetNumberUnsigned(value, static_cast<uint64_t>(Pick(0, 15))), RC_SUCCESS);
            EXPECT_EQ(MaskAddFixedValue(mask, value), RC_SUCCESS);
            EXPECT_EQ(StructureElementNumberAddMask(element, mask), RC_SUCCESS);
            MaskDestroy(mask);
            return "mask added";
        }
        case 1: {
            Mask *mask = nullptr;
            if (count == 0 || StructureElementNumberQueryMaskByIndex(element, Pick(0, count - 1), &mask) != RC_SUCCESS)
                return std::string();
            EXPECT_EQ(MaskSetValue(mask, static_cast<uint64_t>(Pick(1, 255))), RC_SUCCESS);
            return "mask changed";
        }
        default: {
            // Only the element's own: those its parent element has are not.
            StructureElement *parent = nullptr;
            Mask *first = nullptr, *inherited = nullptr;
            StructureElementQueryParent(element, &parent);
            if (count > 0)
                StructureElementNumberQueryMaskByIndex(element, 0, &first);
            // The query's failure means that the parent has no mask, so the pointer is set back to
            // null. The list counts as inherited when the first mask of both is the very same
            // object; a parent without masks gives null, which differs from any mask the element
            // has.
            if (parent && StructureElementNumberQueryMaskByIndex(parent, 0, &inherited) != RC_SUCCESS)
                inherited = nullptr;
            if (count == 0 || first == inherited)
                return std::string();
            EXPECT_EQ(StructureElementNumberDeleteMaskAtIndex(element, Pick(0, count - 1)), RC_SUCCESS);
            return "mask taken away";
        }
        }
    }

    // One of the elements the page offers, or none.
    StructureElement *Candidate(RC (*collect)(StructureElement *, GROW_ARRAY *), StructureElement *element)
    {
        // The function passed in lists the elements that may be chosen, so the caller sets nothing
        // the page would not offer. The chosen pointer is copied out before the array is emptied;
        // it points to an element of the grammar, not into the array. With no candidates the
        // result is null.
        GROW_ARRAY candidates;
        GrowArrayInit(&candidates, sizeof(StructureElement *), nullptr);
        EXPECT_EQ(collect(element, &candidates), RC_SUCCESS);
        StructureElement *chosen = candidates.count == 0 ? nullptr
                                                         : GROW_ARRAY_ITEM(&candidates, StructureElement *,
                                                                           Pick(0, static_cast<int>(candidates.count) - 1));
        GrowArrayEmpty(&candidates);
        return chosen;
    }

    std::string EditOffset(StructureElement *element, bool derived)
    {
        switch (Pick(0, derived ? 13 : 9)) {
        case 0: {
            const int length = Pick(1, 4);
            EXPECT_EQ(StructureElementOffsetSetLength(element, length, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
            return "length " + std::to_string(length);
        }
        case 1: {
            // Negative amounts are included, so an offset can also lead to a place before the one
            // it was read for.
            const int additional = Pick(-2, 3);
            EXPECT_EQ(StructureElementOffsetSetAdditional(element, additional, nullptr, LENGTH_UNIT_BYTES),
                      RC_SUCCESS);
            return "additional " + std::to_string(additional);
        }
        case 2: {
            static const NUMBER_DISPLAY_TYPE displays[] = {NUMBER_DISPLAY_DECIMAL, NUMBER_DISPLAY_HEX,
                                                           NUMBER_DISPLAY_OCTAL, NUMBER_DISPLAY_BINARY};
            const NUMBER_DISPLAY_TYPE display = displays[Pick(0, 3)];
            EXPECT_EQ(StructureElementOffsetSetDisplay(element, display), RC_SUCCESS);
            return "display " + std::to_string(display);
        }
        case 3: {
            const int endianness = Pick(ENDIAN_BIG, ENDIAN_DYNAMIC);
            EXPECT_EQ(StructureElementOffsetSetEndianess(element, static_cast<ENDIAN_TYPE>(endianness)), RC_SUCCESS);
            return "endianness " + std::to_string(endianness);
        }
        case 4: {
            const bool follow = Chance(50);
            EXPECT_EQ(StructureElementOffsetSetFollowNullReference(element, follow), RC_SUCCESS);
            return follow ? "follows null" : "stops at null";
        }
        case 5: {
            const bool must = Chance(50);
            EXPECT_EQ(StructureElementSetMustMatch(element, must), RC_SUCCESS);
            return must ? "must match" : "need not match";
        }
        case 6: {
            // Leaves only, so that no mapping fans out.
            if (leaves_.empty())
                return std::string();
            HSTRUCTURE target = leaves_[Pick(0, static_cast<int>(leaves_.size()) - 1)];
            EXPECT_EQ(StructureElementOffsetSetReferencedStructure(element, target), RC_SUCCESS);
            return "references " + NameOf(target);
        }
        case 7: {
            // Null stands for the file and is reached in two ways: by the draw, or because there
            // is no candidate. Passing null also undoes a relation set by an earlier edit.
            StructureElement *other = Chance(30) ? nullptr : Candidate(StructureElementOffsetCollectRelativeToElements, element);
            EXPECT_EQ(StructureElementOffsetSetRelativeTo(element, other), RC_SUCCESS);
            return "relative to " + (other ? NameOf(other) : std::string("the file"));
        }
        case 8: {
            // Works like the edit above, with null meaning that no element gives the size.
            StructureElement *other = Chance(30) ? nullptr : Candidate(StructureElementOffsetCollectSizeElements, element);
            EXPECT_EQ(StructureElementOffsetSetReferencedSizeElement(element, other), RC_SUCCESS);
            return "size element " + (other ? NameOf(other) : std::string("none"));
        }
        case 9: {
            const int unit = Pick(LENGTH_UNIT_BYTES, LENGTH_UNIT_BITS);
            EXPECT_EQ(StructureElementOffsetSetLengthUnit(element, unit), RC_SUCCESS);
            return unit == LENGTH_UNIT_BITS ? "unit bits" : "unit bytes";
        }
        case 10:
            return Flag(StructureElementOffsetSetLengthDerived, element, "length");
        case 11:
            return Flag(StructureElementOffsetSetAdditionalDerived, element, "additional");
        case 12:
            return Flag(StructureElementOffsetSetDisplayDerived, element, "display");
        default:
            return Flag(StructureElementOffsetSetEndianessDerived, element, "endianness");
        }
    }

    std::string EditStructureReference(StructureElement *element)
    {
        // Only leaves are offered, as for offsets: a reference to one of the generated structures
        // could lead back to itself.
        if (leaves_.empty())
            return std::string();
        HSTRUCTURE target = leaves_[Pick(0, static_cast<int>(leaves_.size()) - 1)];
        EXPECT_EQ(StructureElementStructureRefSetStructure(element, target), RC_SUCCESS);
        return "refers to " + NameOf(target);
    }

    std::string EditCustom(StructureElement *element, bool derived)
    {
        // The flag is drawn only for derived elements. For the others the draw is not made at all,
        // so the stream goes on differently depending on the parent.
        if (derived && Chance(30))
            return Flag(StructureElementSetLengthDerived, element, "length");
        const bool bits = Chance(30);
        const int length = Pick(1, bits ? 24 : 4);
        EXPECT_EQ(StructureElementSetLength(element, length, nullptr, bits ? LENGTH_UNIT_BITS : LENGTH_UNIT_BYTES),
                  RC_SUCCESS);
        return "length " + std::to_string(length) + (bits ? " bits" : "");
    }

    // As the script page: the element gets a script of its own (a copy of an
    // inherited one) before its language or source changes.
    std::string EditScript(StructureElement *element)
    {
        bool derived = false;
        Script *script = nullptr;
        EXPECT_EQ(StructureElementScriptQueryScriptDerived(element, &derived), RC_SUCCESS);
        EXPECT_EQ(StructureElementScriptQueryScript(element, &script), RC_SUCCESS);
        // Changing an inherited script in place would change the parent's as well, so the element
        // is first given a copy, or a new empty script where there is none.
        if (!script || derived) {
            Script *own = nullptr;
            EXPECT_EQ(script ? ScriptCreateCopy(&own, script) : ScriptCreate(&own), RC_SUCCESS);
            EXPECT_EQ(StructureElementScriptSetScript(element, own), RC_SUCCESS);
            ScriptDestroy(own);
            // The script is asked for again because the one just made has been released. From here
            // on the pointer is the script the element holds, and the change of source further
            // down has to reach that one.
            EXPECT_EQ(StructureElementScriptQueryScript(element, &script), RC_SUCCESS);
        }
        if (Chance(50)) {
            // Only the language changes and the source stays, so a source may no longer suit its
            // language. That does no harm here, because script elements stay disabled and are
            // written and read but not run.
            const SCRIPT_LANGUAGE language = Chance(50) ? SCRIPT_LANGUAGE_LUA : SCRIPT_LANGUAGE_PYTHON;
            EXPECT_EQ(StructureElementScriptSetLanguage(element, language), RC_SUCCESS);
            return language == SCRIPT_LANGUAGE_LUA ? "Lua" : "Python";
        }
        Text source("return " + std::to_string(Pick(1, 3)));
        EXPECT_EQ(ScriptSetSource(script, source.string), RC_SUCCESS);
        return "source";
    }

    std::string EditGrammarReference(StructureElement *element)
    {
        // The name is only stored and written. The element stays disabled, so neither file has to
        // exist.
        Text name(Chance(50) ? "other.grammar" : "inner.grammar");
        EXPECT_EQ(StructureElementGrammarRefSetFileName(element, name.string), RC_SUCCESS);
        return "file name";
    }

    // What the structure page sets.
    std::string EditStructure(HSTRUCTURE structure, bool derived)
    {
        // Cases 0 to 11 fit any structure and 12 to 21 need a parent. What is set here acts as a
        // default for the elements inside, so one edit can change how several of them are read.
        switch (Pick(0, derived ? 21 : 11)) {
        case 0: {
            const int endianness = Pick(ENDIAN_BIG, ENDIAN_LITTLE);
            EXPECT_EQ(StructureSetDefaultEndianness(structure, static_cast<ENDIAN_TYPE>(endianness)), RC_SUCCESS);
            return "endianness " + std::to_string(endianness);
        }
        case 1:
        case 2: {
            const int signedType = Pick(SIGNED_TYPE_UNSIGNED, SIGNED_TYPE_SIGNED);
            EXPECT_EQ(StructureSetDefaultSigned(structure, static_cast<SIGNED_TYPE>(signedType)), RC_SUCCESS);
            return signedType == SIGNED_TYPE_SIGNED ? "signed" : "unsigned";
        }
        case 3: {
            const char *encoding = Chance(50) ? "UTF-8" : "ISO-8859-1";
            EXPECT_EQ(StructureSetDefaultEncoding(structure, encoding), RC_SUCCESS);
            return std::string("encoding ") + encoding;
        }
        case 4: {
            const int order = Pick(ORDER_FIXED, ORDER_VARIABLE);
            EXPECT_EQ(StructureSetOrder(structure, static_cast<ORDER_TYPE>(order)), RC_SUCCESS);
            return order == ORDER_FIXED ? "fixed order" : "variable order";
        }
        case 5: {
            const int alignment = Pick(0, 4);
            EXPECT_EQ(StructureSetAlignment(structure, alignment), RC_SUCCESS);
            return "alignment " + std::to_string(alignment);
        }
        case 6: {
            // Kept lower than for elements, where it goes to 3, because repeats of nested
            // structures multiply.
            const int number = Pick(1, 2);
            EXPECT_EQ(StructureSetRepeatMax(structure, number, nullptr), RC_SUCCESS);
            return "repeat max " + std::to_string(number);
        }
        case 7: {
            const int number = Pick(0, 1);
            EXPECT_EQ(StructureSetRepeatMin(structure, number, nullptr), RC_SUCCESS);
            return "repeat min " + std::to_string(number);
        }
        case 8: {
            const bool disabled = Chance(20);
            EXPECT_EQ(StructureSetDisabled(structure, disabled), RC_SUCCESS);
            return disabled ? "disabled" : "enabled";
        }
        case 9: {
            const RGBCOLOR color = Color();
            EXPECT_EQ(Chance(50) ? StructureSetFillColor(structure, &color) : StructureSetStrokeColor(structure, &color),
                      RC_SUCCESS);
            return "a colour";
        }
        case 10: {
            // As the page takes the field: a text, none when emptied.
            static const char *const lengths[] = {"", "2", "4", "8"};
            const char *length = lengths[Pick(0, 3)];
            Text text(length);
            // An empty field is passed as null, not as an empty string, so it removes the length.
            // The number beside it is 0 in both cases; the text carries the length. The value
            // expression below follows the same rule.
            EXPECT_EQ(StructureSetLength(structure, 0, *length ? text.string : nullptr, LENGTH_UNIT_BYTES),
                      RC_SUCCESS);
            return std::string("length ") + length;
        }
        case 11: {
            static const char *const values[] = {"", "1", "2"};
            const char *value = values[Pick(0, 2)];
            Text text(value);
            EXPECT_EQ(StructureSetValueExpression(structure, *value ? text.string : nullptr), RC_SUCCESS);
            return std::string("value ") + value;
        }
        case 12:
            return Flag(StructureSetDefaultEndiannessDerived, structure, "endianness");
        case 13:
        case 14:
            return Flag(StructureSetDefaultSignedDerived, structure, "signedness");
        case 15:
            return Flag(StructureSetDefaultEncodingDerived, structure, "encoding");
        case 16:
            return Flag(StructureSetOrderDerived, structure, "order");
        case 17:
            return Flag(StructureSetAlignmentDerived, structure, "alignment");
        case 18:
            return Flag(StructureSetLengthDerived, structure, "length");
        case 19:
            return Flag(StructureSetValueExpressionDerived, structure, "value");
        case 20:
            return Flag(StructureSetRepeatMaxDerived, structure, "repeat max");
        default:
            return Flag(StructureSetRepeatMinDerived, structure, "repeat min");
        }
    }

    // Drawn from by every edit, so the whole series depends on the seed and on which elements the
    // grammar has.
    std::mt19937 random_;
    // The structures named T and U, filled by Edit before the first edit; the methods that set a
    // reference return without an edit while it is empty.
    std::vector<HSTRUCTURE> leaves_;
};

// The lines of two texts that differ: a line diff, "-" the first's, "+"
// the second's, each after its line number in its text.
std::string LinesApart(const std::string &a, const std::string &b)
{
    // Splits at line ends and keeps what follows the last one, even if that is empty. So "a\nb\n"
    // gives three lines, and a missing final line end shows up as a difference.
    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        out.push_back(text.substr(start));
        return out;
    };
    const std::vector<std::string> x = lines(a), y = lines(b);
    // The longest common subsequence, from the ends.
    std::vector<std::vector<int>> common(x.size() + 1, std::vector<int>(y.size() + 1, 0));
    // common[i][j] is the length of the longest common run of lines, gaps allowed, of x from i and
    // y from j. Each entry needs those with a higher i or j, hence the loops downwards; the extra
    // row and column of zeros stand for a text used up. Time and memory grow with the product of
    // the line counts.
    for (size_t i = x.size(); i-- > 0;)
        for (size_t j = y.size(); j-- > 0;)
            common[i][j] = x[i] == y[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    std::string out;
    size_t i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
        // Equal lines are passed over in silence. Otherwise the step that keeps the longer common
        // rest is taken, and on a tie the first text's line goes first. For "x\ny" and "x\nz" the
        // result is "2 - y" and then "2 + z".
        if (i < x.size() && j < y.size() && x[i] == y[j]) {
            i++, j++;
        } else if (j == y.size() || (i < x.size() && common[i + 1][j] >= common[i][j + 1])) {
            out += std::to_string(i + 1) + " - " + x[i] + "\n";
            i++;
        } else {
            out += std::to_string(j + 1) + " + " + y[j] + "\n";
            j++;
        }
    }
    return out;
}

// The same grammars edited in memory as the editor edits them: what the
// edited grammar maps, a writing of it maps again, and a writing of that
// reading is the same bytes.
TEST(GrammarRoundTripProperty, EditedGrammarsWriteWhatTheyMap)
{
    // More seeds than the plain grammars': some edits take a few thousand
    // grammars to meet (a float made of an odd length, for one).
    unsigned firstSeed = 0, lastSeed = 0;
    // With the default the span is 4999, so this test allows 100 failures before it stops.
    Seeds(&firstSeed, &lastSeed, 5000);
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
        // The edits come back as text for the messages, since the generated document alone no
        // longer describes the grammar that is mapped and written.
        const std::string edits = Editor(seed).Edit(first);
        edited += edits.empty() ? 0 : 1;
        // The edited grammar is mapped before it is written, so the result shows what the edits in
        // memory mean without any influence from the writer.
        const std::string mapped = Mapped(first, data);
        std::string once;
        ASSERT_EQ(Write(first, &once), RC_SUCCESS) << document << edits;
        Grammar second;
        ASSERT_EQ(Read(second, once), RC_SUCCESS) << once;
        std::string twice;
        ASSERT_EQ(Write(second, &twice), RC_SUCCESS) << once;
        const std::string remapped = Mapped(second, data);
        // The mapping can be equal while the writings differ, for instance when the second writing
        // leaves out something that had no effect, so both are needed. A seed counts as one
        // failure even if both checks fail.
        const bool same = remapped == mapped &&
                          testsupport::IdsInOrderOfAppearance(twice) == testsupport::IdsInOrderOfAppearance(once);
        // What is streamed after a check is evaluated only when it fails, so the line diff with
        // its large table costs nothing on passing seeds.
        EXPECT_EQ(remapped, mapped) << document << "\nedited:\n"
                                    << edits << "written:\n"
                                    << once << "mapped before and after:\n"
                                    << LinesApart(mapped, remapped);
        EXPECT_EQ(testsupport::IdsInOrderOfAppearance(twice), testsupport::IdsInOrderOfAppearance(once))
            << document << "\nedited:\n"
            << edits << "written once and twice:\n"
            << LinesApart(testsupport::IdsInOrderOfAppearance(once), testsupport::IdsInOrderOfAppearance(twice));
        if (!same) {
            failures++;
            failed += " " + std::to_string(seed);
        }
    }
    EXPECT_EQ(failed, "");
    // Guards against an Editor that hardly edits: with 5000 seeds more than 3000 must have logged
    // at least one change.
    if (lastSeed - firstSeed >= 499) {
        EXPECT_GT(edited, static_cast<int>((lastSeed - firstSeed + 1) * 6 / 10));
    }
}

// In a comma-decimal locale (Qt makes the user's locale the process's) the
// same grammars read, write and map to the same export as in the C locale.
TEST(GrammarRoundTripProperty, RandomGrammarsReadWriteAndMapAsInTheCLocale)
{
    // What one seed gave in the C locale, kept so that the second pass can be compared without
    // generating anything again.
    struct Case {
        std::string document;
        std::vector<uint8_t> data;
        std::string written;
        std::string mapped;
    };
    std::vector<Case> cases;
    // The whole first pass, including the making of the documents, must run before the locale
    // changes. The generator formats its fractions with snprintf, which would write a decimal
    // comma afterwards, and the second pass would then start from other input.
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
    // Takes effect from here to the end of the test, so everything below reads, writes and maps
    // under it. On a system without such a locale the test is skipped, but the first pass has been
    // checked by then.
    testsupport::CommaDecimalLocale comma;
    if (!comma.active())
        GTEST_SKIP() << "no comma-decimal locale: " << comma.why();
    int failures = 0;
    for (size_t i = 0; i < cases.size() && failures < 3; i++) {
        // The cases were added in the order of their seeds, starting at 1, so index 0 belongs to
        // seed 1.
        SCOPED_TRACE("seed " + std::to_string(i + 1));
        Grammar grammar;
        ASSERT_EQ(Read(grammar, cases[i].document), RC_SUCCESS);
        std::string written;
        ASSERT_EQ(Write(grammar, &written), RC_SUCCESS);
        const std::string mapped = Mapped(grammar, cases[i].data);
        // A decimal comma could slip in when a number is read, written or exported. Comparing the
        // writing and the mapping separately tells the first two from a fault that shows only in
        // the mapped results.
        const bool sameWriting =
            testsupport::IdsInOrderOfAppearance(written) == testsupport::IdsInOrderOfAppearance(cases[i].written);
        EXPECT_TRUE(sameWriting) << cases[i].written << "\nbecame\n" << written;
        EXPECT_EQ(mapped, cases[i].mapped) << cases[i].document;
        failures += sameWriting && mapped == cases[i].mapped ? 0 : 1;
    }
}

} // namespace
