// Compact structures (results.cpp) against the general way: grammars made at
// random of the shapes whose element results go without records and of the
// shapes that must keep them (variable lengths, masks, value expressions,
// offsets, repeated and conditional elements, fixed values that fail, other
// kinds), mapped over random bytes twice, once with compact structures and
// once without.  Every query, the exports, write-backs, cuts and the results
// callers hold through a cut give the same both ways; so do binaries whose
// lengths the numbers before them passed on, as compact mappings take them.
#include "exportfixture.h"
#include "gio.h"
#include "logcapture.h"
#include "mapperinternal.h"
#include "qogrammar.h"
#include "results.h"
#include "resultsexport.h"
#include "resultsinternal.h"
#include "resultvalue.h"
#include "structuremapper.h"
#include "structurereader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using exporttest::Contents;

// ---- random grammars -------------------------------------------------------------------

class GrammarMaker {
public:
    // Keeps a reference to the caller's generator, which goes on to draw the bytes and the
    // write-backs as well. A seed thus fixes the whole test run, and one draw added or dropped
    // anywhere in this class changes everything that follows for that seed.
    explicit GrammarMaker(std::mt19937_64 &rng) : rng_(rng) {}

    // Meant to be called once per object, since ids, targets and definitions pile up in the
    // members. Targets come first because references and offsets in the body can only name ids
    // that already exist; their text is nevertheless put after the start structure.
    std::string Make()
    {
        // structures that references and offsets point to, each with plain elements
        int targets = Pick(0, 2);
        for (int t = 0; t < targets; t++) {
            int id = NextId();
            targetIds_.push_back(id);
            std::string body;
            // Lengths may name only numbers of the same structure, so the list starts empty for
            // each target and again for the body of the start structure.
            numbers_.clear();
            // Depth 2 rules out nested structures and plainOnly rules out references and offsets,
            // so a target cannot lead to itself or to another target, and no grammar made here is
            // recursive.
            int count = Pick(1, 5);
            for (int i = 0; i < count; i++)
                body += Element(2, true);
            definitions_ += "<structure name=\"target" + std::to_string(id) + "\" id=\"" + std::to_string(id) + "\"" +
                            StructureAttributes(false) + ">\n" + body + "</structure>\n";
        }
        numbers_.clear();
        std::string body;
        int count = Pick(1, 6);
        for (int i = 0; i < count; i++)
            body += Element(0, false);
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n"
               "<grammar name=\"random\" start=\"id:1\">\n"
               "<structure name=\"file\" id=\"1\" endian=\"" +
               std::string(Chance(50) ? "little" : "big") + "\" signed=\"no\" encoding=\"ISO-8859-1\">\n" + body +
               "</structure>\n" + definitions_ + "</grammar>\n</tgrm>\n";
    }

private:
    // Both ends are included: Pick(0, 9) has ten outcomes. It needs lo <= hi; with an empty list
    // Pick(0, -1) would divide by zero, which is why callers that choose from a list test it for
    // being empty first.
    int Pick(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<uint64_t>(hi - lo + 1)); }
    // Pick gives 1 to 100, so Chance(30) holds for the 30 numbers from 1 to 30.
    bool Chance(int percent) { return Pick(1, 100) <= percent; }
    int NextId() { return nextId_++; }

    std::string Repeats()
    {
        // Four draws in ten set a repeat; the other six leave the element to occur once. Two of
        // the four have no minimum, so the element may be missing altogether.
        switch (Pick(0, 9)) {
        case 0:
            return " repeatmin=\"0\"";
        case 1:
            return " repeatmax=\"unlimited\"";
        case 2:
            return " repeatmin=\"2\" repeatmax=\"2\"";
        case 3:
            return " repeatmin=\"0\" repeatmax=\"3\"";
        default:
            return "";
        }
    }

    std::string StructureAttributes(bool nested)
    {
        std::string a;
        if (Chance(30))
            a += std::string(" endian=\"") + (Chance(50) ? "little" : "big") + "\"";
        if (Chance(20))
            a += " signed=\"yes\"";
        if (Chance(25)) {
            static const char *encodings[] = {"UTF-8", "UTF-16LE", "UTF-16BE", "ISO-8859-1", "ASCII"};
            a += std::string(" encoding=\"") + encodings[Pick(0, 4)] + "\"";
        }
        // Targets are made with nested off, as the repeats of a target are written on the
        // reference to it.
        if (nested) {
            // Three in ten repeat without limit, two in ten within bounds, half not at all. The
            // minimum is at most 2 and the maximum at least 2, so the bounds cannot cross.
            int r = Pick(0, 9);
            if (r < 3)
                a += " repeatmax=\"unlimited\"";
            else if (r < 5)
                a += " repeatmin=\"" + std::to_string(Pick(0, 2)) + "\" repeatmax=\"" + std::to_string(Pick(2, 5)) +
                     "\"";
        }
        if (Chance(15))
            a += " length=\"" + std::to_string(Pick(1, 24)) + "\"";
        if (Chance(8))
            a += " order=\"variable\"";
        if (Chance(6))
            a += " alignment=\"" + std::to_string(Pick(2, 4)) + "\"";
        return a;
    }

    std::string FixedValues(int width)
    {
        std::string v = "<fixedvalues>";
        // A number narrower than a byte gets 0 or 1, which even a single bit can hold; wider ones
        // get 0 to 3, which are frequent in the bytes of MakeBytes. Both outcomes, a match and a
        // failed match, therefore come up often. With two values drawn apart, both may be the
        // same.
        int count = Pick(1, 2);
        for (int i = 0; i < count; i++)
            v += "<fixedvalue name=\"fv" + std::to_string(i) + "\" value=\"" +
                 std::to_string(Pick(0, width >= 8 ? 3 : 1)) + "\"/>";
        return v + "</fixedvalues>";
    }

    std::string Number(bool plainOnly)
    {
        int id = NextId();
        std::string name = "n" + std::to_string(id);
        std::string a = " name=\"" + name + "\" id=\"" + std::to_string(id) + "\"";
        int width = 8;
        if (Chance(10)) {
            a += std::string(" type=\"float\" length=\"") + (Chance(50) ? "4" : "8") + "\"";
            // Given for both float lengths: width serves below to choose fixed values and to spot
            // one-byte numbers, and 32 is enough to keep a float out of the latter.
            width = 32;
        } else if (Chance(20)) {
            width = Pick(1, 16);
            a += " type=\"integer\" length=\"" + std::to_string(width) + "\" lengthunit=\"bit\"";
        } else {
            // The 1 stands twice, so a third of the whole-byte numbers are one byte wide and later
            // lengths have something to refer to.
            static const int bytes[] = {1, 1, 2, 3, 4, 8};
            width = bytes[Pick(0, 5)] * 8;
            a += " type=\"integer\" length=\"" + std::to_string(width / 8) + "\"";
        }
        if (Chance(30))
            a += std::string(" endian=\"") + (Chance(50) ? "little" : "big") + "\"";
        if (Chance(20))
            a += " signed=\"yes\"";
        if (Chance(20))
            a += " display=\"hex\"";
        if (Chance(8))
            a += " minval=\"1\"";
        if (Chance(8))
            a += " maxval=\"200\"";
        bool fixed = Chance(20);
        // The attribute goes only on numbers that have fixed values. The others with fixed values
        // keep them without having to match one, so both kinds get compared.
        if (fixed && Chance(60))
            a += " mustmatch=\"yes\"";
        std::string inner = fixed ? FixedValues(width) : "";
        // Value expressions, masks and repeats are held back from plain numbers, which leaves
        // targets with the simple shape that can go without records.
        if (!plainOnly) {
            if (Chance(6))
                a += " valueexpression=\"" + name + " * 2\"";
            if (Chance(6) && width <= 64)
                inner += "<mask name=\"m" + std::to_string(id) + "\" value=\"0x3\"/>";
            a += Repeats();
        }
        // Added once the number is written, so lengths made later find an earlier element. An
        // integer given as 8 bits counts as well as one given as 1 byte.
        if (width == 8)
            numbers_.push_back(name);
        return "<number" + a + (inner.empty() ? "/>\n" : ">" + inner + "</number>\n");
    }

    // A length: fixed, or an earlier one-byte number of the structure.
    std::string Length(bool plainOnly, int most)
    {
        if (!plainOnly && !numbers_.empty() && Chance(30))
            return numbers_[static_cast<size_t>(Pick(0, static_cast<int>(numbers_.size()) - 1))];
        return std::to_string(Pick(1, most));
    }

    std::string Element(int depth, bool plainOnly)
    {
        // Out of 100: 45 numbers, 12 binaries, 13 strings, 14 nested structures, 10 references, 6
        // offsets. A kind that is not possible falls through to the tests below it: 75 at depth 2
        // becomes a reference if there are targets and plainOnly is off, and a number otherwise.
        int kind = Pick(0, 99);
        int id;
        if (kind < 45)
            return Number(plainOnly);
        if (kind < 57) {
            id = NextId();
            return "<binary name=\"b" + std::to_string(id) + "\" id=\"" + std::to_string(id) + "\" length=\"" +
                   Length(plainOnly, 6) + "\"" + (Chance(15) ? " lengthunit=\"bit\"" : "") +
                   (plainOnly ? "" : Repeats()) + (Chance(5) ? " disabled=\"yes\"" : "") + "/>\n";
        }
        if (kind < 70) {
            id = NextId();
            std::string type = "fixed-length";
            // A quarter of the strings that are not plain find their own end, by a terminator or a
            // length in front, so their size depends on the data. A pascal string gets "remaining"
            // as its length in place of a number.
            if (!plainOnly && Chance(25))
                type = Chance(50) ? "zero-terminated" : "pascal";
            return "<string name=\"s" + std::to_string(id) + "\" id=\"" + std::to_string(id) + "\" type=\"" + type +
                   "\" length=\"" + (type == "pascal" ? "remaining" : Length(plainOnly, 6)) + "\"" +
                   (Chance(20) ? " encoding=\"UTF-16LE\"" : "") + (plainOnly ? "" : Repeats()) + "/>\n";
        }
        if (kind < 84 && depth < 2) {
            id = NextId();
            std::vector<std::string> outer;
            // Puts the outer structure's numbers aside, leaving an empty list for the inner one,
            // and brings them back afterwards. Without this an inner length could name an outer
            // number, and elements after the inner structure could name one inside it.
            outer.swap(numbers_);
            std::string body;
            int count = Pick(1, 5);
            for (int i = 0; i < count; i++)
                body += Element(depth + 1, plainOnly);
            numbers_.swap(outer);
            return "<structure name=\"st" + std::to_string(id) + "\" id=\"" + std::to_string(id) + "\"" +
                   StructureAttributes(true) + ">\n" + body + "</structure>\n";
        }
        if (kind < 94 && !targetIds_.empty() && !plainOnly) {
            id = NextId();
            int target = targetIds_[static_cast<size_t>(Pick(0, static_cast<int>(targetIds_.size()) - 1))];
            return "<structref name=\"ref" + std::to_string(id) + "\" id=\"" + std::to_string(id) +
                   "\" structure=\"id:" + std::to_string(target) + "\"" +
                   (Chance(40) ? " repeatmax=\"unlimited\"" : Repeats()) + "/>\n";
        }
        if (!targetIds_.empty() && !plainOnly) {
            id = NextId();
            int target = targetIds_[static_cast<size_t>(Pick(0, static_cast<int>(targetIds_.size()) - 1))];
            // One unsigned byte reaches 255 while MakeBytes gives at most 215 bytes, so some
            // offsets point past the end of the data.
            return "<offset name=\"o" + std::to_string(id) + "\" id=\"" + std::to_string(id) +
                   "\" length=\"1\" references=\"id:" + std::to_string(target) + "\" follownullreference=\"no\"/>\n";
        }
        return Number(plainOnly);
    }

    std::mt19937_64 &rng_;
    // Starts at 2 because the start structure has the fixed id 1, which the grammar's start
    // attribute names.
    int nextId_ = 2;
    std::vector<int> targetIds_;
    std::vector<std::string> numbers_; // one-byte numbers of the structure being made
    std::string definitions_;
};

HGRAMMAR ReadGrammar(const std::string &xml)
{
    // The stream is needed for the read alone and goes before the outcome is checked. A failed
    // read is recorded along with the XML, and the caller still gets the grammar and has to
    // destroy it.
    HGRAMMAR grammar = nullptr;
    Gio *stream = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioSetMemoryData(stream, xml.data(), xml.size()), RC_SUCCESS);
    RC rc = GrammarReadFromStream(grammar, nullptr, stream, nullptr, nullptr);
    GioDestroy(stream);
    EXPECT_EQ(rc, RC_SUCCESS) << xml;
    return grammar;
}

// Bytes drawn mostly from a few values, so that fixed values and small
// lengths match often, with runs of random ones.
std::vector<uint8_t> MakeBytes(std::mt19937_64 &rng)
{
    // Gives 16 to 215 bytes. Two in three are then picked from the short list below, the rest are
    // any value.
    std::vector<uint8_t> bytes(16 + rng() % 200);
    static const uint8_t few[] = {0, 1, 2, 3, 0xFF, 0x41};
    for (uint8_t &b : bytes)
        b = rng() % 3 ? few[rng() % 6] : static_cast<uint8_t>(rng());
    return bytes;
}

// ---- one mapping -------------------------------------------------------------------------

int gReleases = 0;
// Counts how often client data is let go and ignores the pointer. The counter is not reset between
// tests, so callers work with differences.
RC CountRelease(void *) { return gReleases++, RC_SUCCESS; }

// Runs one mapping and keeps everything it made for later questions. The grammar is borrowed and
// must outlive the object. The outcome in rc and failed is stored without a check, since a random
// grammar may well fail on random bytes; what counts is that both ways fail alike.
struct Mapped {
    Mapped(HGRAMMAR grammar, const std::vector<uint8_t> &bytes, bool compact) : log(LOG_MASK_UP_TO_VERBOSE)
    {
        array = exporttest::ArrayOf(bytes);
        EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
        EXPECT_EQ(ResultsSetByteArray(results, array), RC_SUCCESS);
        EXPECT_EQ(
            StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, log.source()),
            RC_SUCCESS);
        // The one setting in which the two runs differ, made before the mapping starts.
        EXPECT_EQ(StructureMapperSetCompact(mapper, compact), RC_SUCCESS);
        rc = StructureMapperProcessFile(mapper, results, &failed);
        Index();
    }
    ~Mapped()
    {
        // The array goes last, as mapper and results were both given it.
        StructureMapperDestroy(mapper);
        ResultsDestroy(results);
        ByteArrayDestroy(array);
    }
    // A copy would destroy the same three handles a second time.
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;

    // The order of addition, read back from the newest result.
    void Index()
    {
        // Called again after write-backs and cuts. A cut takes results out of the tree, so the
        // handles gathered earlier must be forgotten and the places counted anew.
        order.clear();
        place.clear();
        HPARSINGRESULT r = nullptr;
        bool found = false;
        ResultsQueryPrev(results, nullptr, &r, &found);
        while (found) {
            order.push_back(r);
            HPARSINGRESULT prev = nullptr;
            ResultsQueryPrev(results, r, &prev, &found);
            r = prev;
        }
        std::reverse(order.begin(), order.end());
        for (size_t i = 0; i < order.size(); i++)
            place[order[i]] = static_cast<int>(i);
    }
    // A result's place in the order (-1 for none, -2 for one outside it).
    int Place(HPARSINGRESULT r) const
    {
        // The two runs hold different handles for matching results, so handles cannot be compared.
        // The place can: a parent that was added third is 2 in both. A held result that a cut
        // removed comes out as -2.
        if (!r)
            return -1;
        auto it = place.find(r);
        return it == place.end() ? -2 : it->second;
    }

    ByteArray *array = nullptr;
    testsupport::CapturedLog log;
    StructureMapper *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    RC rc = RC_SUCCESS;
    bool failed = false;
    std::vector<HPARSINGRESULT> order;
    std::map<HPARSINGRESULT, int> place;
};

std::string Utf8(HSTRING s)
{
    if (!s)
        return "<none>";
    // Takes the length from the query instead of stopping at a zero byte, as strings read from
    // random data may hold zeros and would otherwise be compared only in part.
    const char *bytes = nullptr;
    size_t length = 0;
    if (StringQueryCodepageString(s, "UTF-8", &bytes, &length) != RC_SUCCESS)
        return "<unreadable>";
    return std::string(bytes ? bytes : "", length);
}

std::string ValueDescription(Value *value)
{
    if (!value)
        return "<no value>";
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    ValueQueryType(value, &type);
    exporttest::Text text("");
    RC rc = ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_HEX);
    // Type and return code stand before the text, so an unsigned 1 and a signed 1 differ here even
    // though both may read the same.
    return std::to_string(type) + ":" + std::to_string(rc) + ":" + Utf8(text);
}

// Everything a reader can ask of one result, with results named by their place.
std::string Describe(const Mapped &run, HPARSINGRESULT r)
{
    std::ostringstream out;
    // Every variable starts from a fixed value and the return codes are written out too. A query
    // that fails without touching its output then reads the same for both runs, and a query that
    // fails in one of them alone shows up.
    RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
    uint64_t start = 0;
    int64_t bits = 0, bytes = 0, relative = 0, byteStart = 0;
    int32_t level = 0, iteration = 0, children = 0, index = 0;
    bool alone = false, editable = false;
    out << ResultQueryType(r, &type) << ResultQueryStartBits(r, &start) << ResultQueryLengthBits(r, &bits)
        << ResultQueryLength(r, &bytes) << ResultQueryRelativeStartBits(r, &relative) << ResultQueryStart(r, &byteStart)
        << ResultQueryLevel(r, &level) << ResultQueryIteration(r, &iteration, &alone)
        << ResultQueryChildCount(r, &children) << ResultQueryIndexInParent(r, &index)
        << ResultQueryIsEditable(r, &editable);
    out << " type " << type << " start " << start << " bits " << bits << " bytes " << bytes << " relative " << relative
        << " byte " << byteStart << " level " << level << " iteration " << iteration << "/" << alone << " children "
        << children << " index " << index << " editable " << editable;
    HSTRING name = nullptr;
    // From here on a query and the variable it fills stand in one chain. That relies on <<
    // evaluating from left to right, as C++17 guarantees; under older rules name could be read
    // before it is set.
    out << " name " << ResultQueryName(r, &name) << Utf8(name);
    HPARSINGRESULT parent = nullptr, prev = nullptr, valueResult = nullptr;
    bool found = false;
    out << " parent " << ResultQueryParent(r, &parent) << run.Place(parent);
    out << " prev " << ResultsQueryPrev(run.results, r, &prev, &found) << (found ? run.Place(prev) : -1);
    out << " kids";
    for (int32_t i = 0; i < children; i++) {
        HPARSINGRESULT child = nullptr;
        out << " " << ResultQueryChildByIndex(r, i, &child) << ":" << run.Place(child);
    }
    HSTRUCTURE structure = nullptr;
    StructureElement *element = nullptr;
    Mask *mask = nullptr;
    int32_t structureIteration = 0, elementIteration = 0;
    // Structure, element and mask are written as addresses. This works because both runs map the
    // same grammar object; results would differ and go through Place.
    out << " objects " << ResultQueryStructure(r, &structure, &structureIteration) << structure << "/"
        << structureIteration << " "
        << (type == RESULT_STRUCTURE_ELEMENT_TYPE ? ResultQueryStructureElement(r, &element, nullptr, &elementIteration)
                                                  : 0)
        << element << "/" << elementIteration << " " << ResultQueryMask(r, &mask) << mask;
    // Asked before ResultQueryValue, so that the answer cannot owe anything to the value query
    // after it.
    Value *peeked = nullptr;
    out << " peek " << ResultPeekValue(r, &peeked) << ValueDescription(peeked);
    Value *value = nullptr;
    out << " value " << ResultQueryValue(r, &value) << ValueDescription(value);
    out << " value result " << ResultQueryValueResult(r, &valueResult) << run.Place(valueResult);
    exporttest::Text quoted(""), plain(""), fixed("");
    HSTRING fixedName = nullptr;
    out << " text " << ResultQueryStringRepresentation(r, quoted, true, nullptr) << Utf8(quoted) << " / "
        << ResultQueryStringRepresentation(r, plain, false, &fixedName) << Utf8(plain) << " / " << Utf8(fixedName);
    // View and owner are objects of the run itself, so their addresses would differ. Only whether
    // there is a view, and whether the owner is the run's own results, can be compared.
    ByteView *view = nullptr;
    HPARSINGRESULTS owner = nullptr;
    out << " view " << ResultQueryByteView(r, &view) << (view != nullptr) << " owner " << ResultQueryOwner(r, &owner)
        << (owner == run.results);
    void *data = nullptr;
    // The address is comparable because CutAndRefill attaches the same pointer in both runs.
    out << " data " << ResultQueryUserData(r, &data) << data;
    return out.str();
}

// Positions, indexes and paths the index gives for every bit and byte.
std::vector<std::string> IndexAnswers(const Mapped &run, uint64_t bits)
{
    std::vector<std::string> out;
    int64_t count = -1;
    out.push_back("count " + std::to_string(ResultsQueryResultCount(run.results, &count)) + " " +
                  std::to_string(count));
    // Goes one step past each end, -1 and count, to compare the answers for indexes out of range
    // as well. Where there is no result, -3 is written, which Place does not return.
    for (int64_t i = -1; i <= count; i++) {
        HPARSINGRESULT r = nullptr;
        RC rc = ResultsQueryResultByIndex(run.results, i, &r);
        out.push_back("index " + std::to_string(i) + " " + std::to_string(rc) + " " +
                      std::to_string(rc == RC_SUCCESS ? run.Place(r) : -3));
    }
    // Runs 16 bits beyond the data, so positions after the end are asked for too.
    for (uint64_t p = 0; p < bits + 16; p++) {
        HPARSINGRESULT r = nullptr;
        int64_t index = -1;
        bool found = false;
        RC rc = ResultsQueryResultAtPosition(run.results, p, &r, &index, &found);
        out.push_back("at " + std::to_string(p) + " " + std::to_string(rc) + " " + std::to_string(found) + " " +
                      std::to_string(index) + " " + std::to_string(found ? run.Place(r) : -3));
        // Paths and ranges are asked for at the first bit of a byte only.
        if (p % 8)
            continue;
        HPARSINGRESULT *path = nullptr;
        int32_t *indexes = nullptr;
        int32_t length = 0;
        rc = ResultsQueryResultPath(run.results, p, &path, &indexes, &length);
        std::string line = "path " + std::to_string(p) + " " + std::to_string(rc);
        for (int32_t i = 0; i < length; i++)
            line += " " + std::to_string(run.Place(path[i])) + ":" + std::to_string(indexes[i]);
        ResultsFreeArray(path);
        ResultsFreeArray(indexes);
        out.push_back(line);
        StructureElement **elements = nullptr;
        int32_t found2 = 0;
        // The byte count varies with the position between 1 and 13: bit 0 asks for 1 byte, bit 8
        // for 9, bit 16 for 4 (16 % 13 = 3, plus 1).
        rc = ResultsQueryElementsInRange(run.results, {p / 8, 1 + p % 13}, &elements, &found2);
        line = "range " + std::to_string(p) + " " + std::to_string(rc);
        for (int32_t i = 0; i < found2; i++) {
            std::ostringstream e;
            e << " " << elements[i];
            line += e.str();
        }
        ResultsFreeArray(elements);
        out.push_back(line);
    }
    return out;
}

// The newest results of every element and name the general run holds.
std::vector<std::string> NewestAnswers(const Mapped &run, const std::vector<StructureElement *> &elements,
                                       const std::vector<std::string> &names)
{
    std::vector<std::string> out;
    // Both runs are asked with lists taken from the general one, so an element or name that the
    // compact run has lost turns up as a different place.
    for (StructureElement *e : elements) {
        HPARSINGRESULT r = nullptr;
        RC rc = ResultsQueryLastResultOfElement(run.results, e, &r);
        out.push_back("last " + std::to_string(rc) + " " + std::to_string(run.Place(r)));
    }
    for (const std::string &name : names) {
        for (bool masks : {false, true}) {
            HPARSINGRESULT r = nullptr;
            RC rc = ResultsQueryNewestResultByName(run.results, name.c_str(), masks, &r);
            out.push_back("named " + name + " " + std::to_string(rc) + " " + std::to_string(run.Place(r)));
        }
    }
    return out;
}

std::vector<std::string> Walked(const Mapped &run)
{
    std::vector<std::string> out;
    struct Context {
        const Mapped *run;
        std::vector<std::string> *out;
    } context = {&run, &out};
    // The callback is a plain function pointer, so the lambda captures nothing and gets run and
    // output through the context.
    RC rc = ResultsWalk(
        run.results,
        [](HPARSINGRESULT r, void *c) -> RC {
            auto *ctx = static_cast<Context *>(c);
            ctx->out->push_back(std::to_string(ctx->run->Place(r)));
            return RC_SUCCESS;
        },
        &context, true);
    out.push_back("rc " + std::to_string(rc));
    return out;
}

// Compares everything the two runs answer; false after the first difference.
bool SameAnswers(Mapped &general, Mapped &compact, const std::string &what)
{
    // Also serves after write-backs and cuts, so the places are worked out afresh each time.
    general.Index();
    compact.Index();
    EXPECT_EQ(general.order.size(), compact.order.size()) << what;
    // The loop below uses one index for both lists and needs them equally long.
    if (general.order.size() != compact.order.size())
        return false;
    for (size_t i = 0; i < general.order.size(); i++) {
        std::string a = Describe(general, general.order[i]), b = Describe(compact, compact.order[i]);
        EXPECT_EQ(a, b) << what << ": result " << i;
        if (a != b)
            return false;
    }
    std::vector<uint8_t> bytes = Contents(general.array);
    // Compared as well because a write-back may have changed the arrays since the mapping.
    EXPECT_EQ(bytes, Contents(compact.array)) << what;
    uint64_t bits = bytes.size() * 8;
    auto a = IndexAnswers(general, bits), b = IndexAnswers(compact, bits);
    // Stops at the first difference to keep one fault from filling the log. The first line holds
    // the result count, so lists of different length already part there.
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        EXPECT_EQ(a[i], b[i]) << what;
        if (a[i] != b[i])
            return false;
    }
    std::vector<StructureElement *> elements;
    std::set<std::string> names;
    for (HPARSINGRESULT r : general.order) {
        StructureElement *e = nullptr;
        // Elements are listed once per result and may repeat; names go through a set, so each is
        // asked for once.
        if (ResultQueryStructureElement(r, &e, nullptr, nullptr) == RC_SUCCESS && e)
            elements.push_back(e);
        HSTRING name = nullptr;
        if (ResultQueryName(r, &name) == RC_SUCCESS && name)
            names.insert(Utf8(name));
    }
    std::vector<std::string> nameList(names.begin(), names.end());
    EXPECT_EQ(NewestAnswers(general, elements, nameList), NewestAnswers(compact, elements, nameList)) << what;
    EXPECT_EQ(Walked(general), Walked(compact)) << what;
    EXPECT_EQ(exporttest::Export(general.results, EXPORT_RESULTS_FORMAT_TEXT),
              exporttest::Export(compact.results, EXPORT_RESULTS_FORMAT_TEXT))
        << what;
    EXPECT_EQ(exporttest::Export(general.results, EXPORT_RESULTS_FORMAT_XML),
              exporttest::Export(compact.results, EXPORT_RESULTS_FORMAT_XML))
        << what;
    // Covers the checks above that do not return by themselves, and also anything that failed
    // earlier in the same test.
    return !::testing::Test::HasFailure();
}

// A new value for a result: of the type it has, from the random numbers.
Value *NewValueFor(HPARSINGRESULT r, std::mt19937_64 &rng)
{
    // Returns null when the result has no value or one of another type. Otherwise the caller owns
    // the new value and has to destroy it.
    Value *current = nullptr;
    if (ResultQueryValue(r, &current) != RC_SUCCESS || !current)
        return nullptr;
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    ValueQueryType(current, &type);
    switch (type) {
    case VALUE_NUMBER_UNSIGNED:
        // 0 to 299, so some values do not fit into one byte and the write-back has to answer alike
        // for those too. The signed ones run from -150 to 149.
        return exporttest::Unsigned(rng() % 300);
    case VALUE_NUMBER_SIGNED:
        return exporttest::Signed(static_cast<int64_t>(rng() % 300) - 150);
    case VALUE_NUMBER_FLOAT:
        // Eighths from 0 to 124.875 are exact in binary, so no rounding comes in when they are
        // written as four-byte floats.
        return exporttest::Float(static_cast<double>(rng() % 1000) / 8);
    case VALUE_BINARY:
        return exporttest::Binary({static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
    case VALUE_STRING:
        return exporttest::String(rng() % 2 ? "Ab" : "xyz12");
    default:
        return nullptr;
    }
}

// Writes new values into a few results, the same ones of both runs.
void WriteBack(Mapped &general, Mapped &compact, std::mt19937_64 &rng)
{
    // Three tries, not three writes: a result that is not editable or gets no new value uses up
    // its turn. Asking the general run alone is enough, as Describe has already compared the
    // editable flag.
    for (int n = 0; n < 3 && !general.order.empty(); n++) {
        size_t at = rng() % general.order.size();
        HPARSINGRESULT a = general.order[at], b = compact.order[at];
        bool editable = false;
        if (ResultQueryIsEditable(a, &editable) != RC_SUCCESS || !editable)
            continue;
        uint64_t seed = rng();
        // Two generators from one seed give both runs the same new value. The shared generator
        // moves on by one draw either way.
        std::mt19937_64 ra(seed), rb(seed);
        Value *va = NewValueFor(a, ra);
        Value *vb = NewValueFor(b, rb);
        ASSERT_EQ(va == nullptr, vb == nullptr);
        if (!va)
            continue;
        // Compares the two return codes without asking for success; the bytes and results that
        // come of it are compared by the next SameAnswers.
        EXPECT_EQ(ResultUpdateFile(a, va), ResultUpdateFile(b, vb)) << "result " << at;
        ValueDestroy(va);
        ValueDestroy(vb);
    }
}

// Holds a few results beyond the cut and gives some of them client data,
// cuts both runs at the same place and adds an element where the cut left
// off; the held results answer alike, then go.
void CutAndRefill(Mapped &general, Mapped &compact, std::mt19937_64 &rng, bool after)
{
    // The first result is neither cut nor held, since places start at 1, so at least two are
    // needed. With exactly two, each draw gives 1.
    if (general.order.size() < 2)
        return;
    size_t at = 1 + rng() % (general.order.size() - 1);
    // Drawn from the whole list regardless of the cut, so some held results lie before it and stay
    // in the tree while others are cut off. The same place may come twice.
    std::vector<size_t> heldPlaces;
    for (int n = 0; n < 4; n++)
        heldPlaces.push_back(1 + rng() % (general.order.size() - 1));
    std::vector<HPARSINGRESULT> heldA, heldB;
    for (size_t p : heldPlaces) {
        HPARSINGRESULT a = nullptr, b = nullptr;
        // The reference keeps the result usable after the cut has taken it out of the tree; it is
        // given back at the end.
        ASSERT_EQ(ResultCreateReference(&a, general.order[p]), RC_SUCCESS);
        ASSERT_EQ(ResultCreateReference(&b, compact.order[p]), RC_SUCCESS);
        heldA.push_back(a);
        heldB.push_back(b);
        if (p % 2) {
            // Both runs get the address of heldA, which Describe prints and nothing reads through.
            // The release function counts when the data is let go.
            ASSERT_EQ(ResultSetUserData(a, &heldA, CountRelease), RC_SUCCESS);
            ASSERT_EQ(ResultSetUserData(b, &heldA, CountRelease), RC_SUCCESS);
        }
    }
    // Taken after the client data is set, so that releases caused by setting it twice on one
    // result do not count. Example: from 5, the general cut raises the counter to 7 and the
    // compact one to 9; that is 2 for the first and 9 - 5 - 2 = 2 for the second.
    int releasesBefore = gReleases;
    RC ra =
        after ? ResultsCutAfter(general.results, general.order[at]) : ResultsCut(general.results, general.order[at]);
    int releasesGeneral = gReleases - releasesBefore;
    RC rb =
        after ? ResultsCutAfter(compact.results, compact.order[at]) : ResultsCut(compact.results, compact.order[at]);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(releasesGeneral, gReleases - releasesBefore - releasesGeneral) << "client data released by the cut";
    general.Index();
    compact.Index();
    // the held ones, in the tree or not
    for (size_t i = 0; i < heldA.size(); i++) {
        EXPECT_EQ(Describe(general, heldA[i]), Describe(compact, heldB[i])) << "held result " << i;
    }
    int32_t open = 0;
    // A new element needs an open structure to go into. If the cut left one open, the same 8-bit
    // element is added to both runs, and the comparison after it shows whether they carry on from
    // the same state.
    ResultsQueryOpenStructureCount(general.results, &open);
    if (open > 0) {
        EXPECT_EQ(ResultsAddStructureElement(general.results, nullptr, nullptr, 8, 0, nullptr, nullptr),
                  ResultsAddStructureElement(compact.results, nullptr, nullptr, 8, 0, nullptr, nullptr));
    }
    SameAnswers(general, compact, after ? "after a cut after" : "after a cut");
    releasesBefore = gReleases;
    // The held results go only after the full comparison, so the trees are also compared while cut
    // results are still alive outside them. Client data still attached is released now, in equal
    // number for both.
    for (HPARSINGRESULT a : heldA)
        ResultDestroy(a);
    releasesGeneral = gReleases - releasesBefore;
    for (HPARSINGRESULT b : heldB)
        ResultDestroy(b);
    EXPECT_EQ(releasesGeneral, gReleases - releasesBefore - releasesGeneral) << "client data released with the held";
}

TEST(CompactStructures, AnswerAsTheGeneralWayForRandomGrammarsAndBytes)
{
    // runs compared, runs where results went without records, and binary
    // lengths a number passed on
    int compared = 0, compacted = 0;
    // Summed over all runs: a number that passes its value on to a binary length is too rare to
    // ask for in any single one.
    uint64_t passedOn = 0;
    for (uint64_t seed = 1; seed <= 400; seed++) {
        // This generator drives the grammar, both sets of bytes, the write-backs and the cuts in
        // turn, so a failing seed can be run again by itself.
        std::mt19937_64 rng(seed);
        std::string xml = GrammarMaker(rng).Make();
        HGRAMMAR grammar = ReadGrammar(xml);
        ASSERT_NE(grammar, nullptr);
        for (int data = 0; data < 2; data++) {
            std::vector<uint8_t> bytes = MakeBytes(rng);
            // Both live inside the loop body and are gone before GrammarDestroy below. The grammar
            // is shared, which Describe needs for its addresses.
            Mapped general(grammar, bytes, false), compact(grammar, bytes, true);
            std::string what = "seed " + std::to_string(seed) + " data " + std::to_string(data) + "\n" + xml;
            // Outcome and messages are compared before the results, and the asserts end the test
            // at the first seed that differs, with its XML in the output.
            ASSERT_EQ(general.rc, compact.rc) << what;
            ASSERT_EQ(general.failed, compact.failed) << what;
            ASSERT_EQ(general.log.summaries(), compact.log.summaries()) << what;
            ASSERT_TRUE(SameAnswers(general, compact, what));
            compared++;
            int64_t records = 0;
            ASSERT_EQ(ResultsQueryRecordCount(compact.results, &records), RC_SUCCESS);
            // Fewer records than results means that some results of the run are held without one.
            // Over the full 800 runs more than 266 must be like that, or the test would mostly
            // compare the general way with itself.
            if (records < static_cast<int64_t>(compact.order.size()))
                compacted++;
            passedOn += StateOf(compact.mapper)->lengthsPassedOn;
            // The general run must not take the short cut, or both sides could be wrong in the
            // same way.
            EXPECT_EQ(StateOf(general.mapper)->lengthsPassedOn, 0u);
            WriteBack(general, compact, rng);
            ASSERT_TRUE(SameAnswers(general, compact, "after write-back, " + what));
            // The first data set is cut with ResultsCut, the second with ResultsCutAfter. An
            // ASSERT inside these helpers leaves only the helper, so the check for failures after
            // the call is what ends the test.
            CutAndRefill(general, compact, rng, data == 1);
            ASSERT_FALSE(::testing::Test::HasFailure()) << what;
        }
        GrammarDestroy(grammar);
    }
    // enough runs go compact for the comparisons to tell (about two in five)
    EXPECT_GT(compacted, compared / 3) << compacted << " of " << compared;
    EXPECT_GT(passedOn, 0u);
}

// A binary whose length is the name of a number before it takes the
// number's value as read, where nothing between them can add a result of
// that name; elsewhere it looks the name up.  A record's length expression is
// worked out from the numbers found in the iteration.  Each grammar is a
// record repeated over random bytes, mapped both ways; passes: whether
// binary lengths are passed on; bound: whether iteration lengths are worked
// out so.
TEST(CompactStructures, LengthsFromNumbersAnswerAsLookedUp)
{
    // The record's elements and its extra attributes are pasted into the XML as they stand; passes
    // and bound say what the counters of the compact runs must show.
    struct Case {
        const char *what;
        const char *record; // elements of the record
        const char *attributes;
        bool passes;
        bool bound = false;
    };
    // Rows from "chunk" to "fixed value that fails" pass the length on, the rows from "a structure
    // between" on do not. Spaces around the name, as in " len ", make no difference, while "len *
    // 1" is already an expression. Iteration lengths are bound in just the rows whose attributes
    // have a length. Ids start at 11 because 1, 2 and 10 are taken by the frame around the record.
    const Case cases[] = {
        {"chunk", R"(<number name="len" id="11" type="integer" length="1"/>
            <string name="kind" id="12" type="fixed-length" length="1"/>
            <binary name="data" id="13" length="len"/>
            <number name="crc" id="14" type="integer" length="1"/>)",
         R"( length="len + 2")", true, true},
        {"two numbers, one local, at two elements", R"(<number name="len" id="11" type="integer" length="1"/>
            <binary name="data" id="13" length="len"/>
            <number name="more" id="14" type="integer" length="1" signed="yes"/>)",
         R"( length="this.len * 2 + more")", true, true},
        {"a name no element has", R"(<number name="len" id="11" type="integer" length="1"/>
            <binary name="data" id="13" length="len"/>)",
         R"( length="len + missing")", true, true},
        {"no declared length", R"(<number name="len" id="11" type="integer" length="1"/>
            <binary name="data" id="13" length="len"/>)",
         "", true},
        {"numbers between, bits", R"(<number name="len" id="11" type="integer" length="1"/>
            <number name="other" id="12" type="integer" length="2"/>
            <binary name="data" id="13" length=" len " lengthunit="bit"/>)",
         "", true},
        {"binary repeated", R"(<number name="len" id="11" type="integer" length="1"/>
            <binary name="data" id="13" length="len" repeatmax="3"/>)",
         "", true},
        {"checked, signed", R"(<number name="len" id="11" type="integer" length="1" signed="yes" minval="-3"/>
            <binary name="data" id="13" length="len"/>)",
         "", true},
        {"structure length field", R"(<number name="len" id="11" type="integer" length="1"/>
            <binary name="data" id="13" length="len"/>)",
         R"( length="len")", true, true},
        {"float", R"(<number name="len" id="11" type="float" length="4"/>
            <binary name="data" id="13" length="len"/>)",
         "", true},
        {"eight bytes, little-endian", R"(<number name="len" id="11" type="integer" length="8" endian="little"/>
            <binary name="data" id="13" length="len"/>)",
         "", true},
        {"fixed value that fails", R"(<number name="len" id="11" type="integer" length="1" mustmatch="yes">
                <fixedvalues><fixedvalue name="one" value="1"/><fixedvalue name="two" value="2"/></fixedvalues></number>
            <binary name="data" id="13" length="len"/>)",
         "", true},
        {"a structure between", R"(<number name="len" id="11" type="integer" length="1"/>
            <structure name="inner" id="15"><number name="len" id="16" type="integer" length="1"/></structure>
            <binary name="data" id="13" length="len"/>)",
         "", false},
        {"number that may be missing",
         R"(<number name="len" id="11" type="integer" length="1" repeatmin="0" mustmatch="yes">
                <fixedvalues><fixedvalue name="one" value="1"/><fixedvalue name="two" value="2"/></fixedvalues></number>
            <binary name="data" id="13" length="len"/>)",
         "", false},
        {"mask", R"(<number name="len" id="11" type="integer" length="1"><mask name="low" value="0x3"/></number>
            <binary name="data" id="13" length="len"/>)",
         "", false},
        {"an expression", R"(<number name="len" id="11" type="integer" length="1"/>
            <binary name="data" id="13" length="len * 1"/>)",
         "", false},
        {"value expression", R"(<number name="len" id="11" type="integer" length="1" valueexpression="len + 1"/>
            <binary name="data" id="13" length="len"/>)",
         "", false},
        {"variable order", R"(<number name="len" id="11" type="integer" length="1"/>
            <binary name="data" id="13" length="len"/>)",
         R"( order="variable")", false},
    };
    for (const Case &one : cases) {
        // Each record is mapped twice: nested in the file structure, and defined beside it and
        // reached by a reference. The unlimited repeat sits on the record in the first form and on
        // the reference in the second.
        for (bool referenced : {false, true}) {
            std::string record = std::string("<structure name=\"record\" id=\"10\"") + one.attributes +
                                 (referenced ? "" : " repeatmax=\"unlimited\"") + ">\n" + one.record +
                                 "\n</structure>\n";
            std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n"
                              "<grammar name=\"passed on\" start=\"id:1\">\n"
                              "<structure name=\"file\" id=\"1\" endian=\"big\" signed=\"no\" "
                              "encoding=\"ISO-8859-1\">\n" +
                              (referenced ? std::string("<structref name=\"record\" id=\"2\" structure=\"id:10\" "
                                                        "repeatmax=\"unlimited\"/>\n</structure>\n") +
                                                record
                                          : record + "</structure>\n") +
                              "</grammar>\n</tgrm>\n";
            HGRAMMAR grammar = ReadGrammar(xml);
            ASSERT_NE(grammar, nullptr) << xml;
            // Added up over the 20 seeds, since a single set of bytes may not bring up a usable
            // length.
            uint64_t passedOn = 0, bound = 0;
            for (uint64_t seed = 1; seed <= 20; seed++) {
                std::mt19937_64 rng(seed);
                std::vector<uint8_t> bytes = MakeBytes(rng);
                Mapped general(grammar, bytes, false), compact(grammar, bytes, true);
                std::string what = std::string(one.what) + (referenced ? ", referenced" : "") + ", seed " +
                                   std::to_string(seed) + "\n" + xml;
                ASSERT_EQ(general.rc, compact.rc) << what;
                ASSERT_EQ(general.failed, compact.failed) << what;
                ASSERT_EQ(general.log.summaries(), compact.log.summaries()) << what;
                ASSERT_TRUE(SameAnswers(general, compact, what));
                passedOn += StateOf(compact.mapper)->lengthsPassedOn;
                bound += StateOf(compact.mapper)->lengthsBound;
                // Both counters are unsigned, so their sum is 0 only if neither was raised.
                EXPECT_EQ(StateOf(general.mapper)->lengthsPassedOn + StateOf(general.mapper)->lengthsBound, 0u);
            }
            // Checked in both directions: a row that should pass lengths on and does not fails,
            // and so does a row where the value was passed on although a name lookup is required.
            EXPECT_EQ(passedOn > 0, one.passes) << one.what << (referenced ? ", referenced: " : ": ") << passedOn;
            EXPECT_EQ(bound > 0, one.bound) << one.what << (referenced ? ", referenced" : "") << ", bound: " << bound;
            GrammarDestroy(grammar);
        }
    }
}

} // namespace
