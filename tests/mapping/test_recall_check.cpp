// Random grammars in which a structure is asked for again at the same place
// after what it reads outside itself changed: a value by name that another
// alternative read in another order, or an offset target that another
// alternative mapped first.  Its first outcome, a failure, must not be
// recalled for the second request, which maps: the mapper's check of what a
// remembered outcome read rejects it.  The results are those of mapping
// every structure anew, and the check is seen to reject, for both kinds of
// read, in many of the grammars.
#include "mapperfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

using mappertest::MapperFixture;

namespace {

// With a structure that holds itself, mapped nowhere: a grammar none of whose
// structures can reach itself keeps no outcomes.
std::string GrammarFile(const std::string &structures)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n<grammar name=\"Recall\" "
           "start=\"file\">\n<structures>\n" +
           structures +
           "<structure name=\"Loop\">\n  <structref name=\"again\" structure=\"Loop\" repeatmin=\"0\"/>\n"
           "</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

// A number of a name, of length bytes (or of the length its text gives).
std::string Number(const std::string &name, const std::string &length)
{
    return "  <number name=\"" + name + "\" type=\"integer\" length=\"" + length + "\"/>\n";
}

std::string Mark(const std::string &name, int length, int value)
{
    return "  <number name=\"" + name + "\" type=\"integer\" length=\"" + std::to_string(length) +
           "\" mustmatch=\"yes\">\n    <fixedvalue name=\"m\" value=\"" + std::to_string(value) + "\"/>\n  </number>\n";
}

struct Made {
    std::string structures;
    std::vector<uint8_t> bytes;
    int64_t uAt = 0; // where every alternative asks for U, in bytes
};

// Each grammar: alternatives that each take the same bytes before U, so that
// U is asked for at one place, tried in turn until one maps.  U maps a run of
// W (enough structure mappings for its failure to be remembered), then reads
// what the alternative left outside it, and ends with a mark.
class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // U's ending reads x, which each alternative reads in another place:
    // as a count of zeros before the end mark, or as a length.  The first
    // alternative's x is too small for the bytes, a later one's fits.
    Made ByName()
    {
        Made m;
        const int ws = Pick(8, 11);
        const int alternatives = Pick(2, 3);
        const bool count = Chance(50);
        std::ostringstream s;
        s << "<structure name=\"file\">\n";
        for (int a = 0; a < alternatives; a++)
            s << "  <structref name=\"c" << a << "\" structure=\"C" << a << "\" repeatmin=\"0\"/>\n";
        s << "</structure>\n";
        // Alternative a reads x as the a-th of its three numbers.
        for (int a = 0; a < alternatives; a++) {
            s << "<structure name=\"C" << a << "\">\n";
            for (int i = 0; i < 3; i++)
                s << Number(i == a ? "x" : "y" + std::to_string(i), "1");
            s << "  <structref name=\"u\" structure=\"U\"/>\n</structure>\n";
        }
        s << "<structure name=\"U\">\n  <structref name=\"v\" structure=\"V\"/>\n";
        if (count)
            s << "  <structref name=\"k\" structure=\"K\" repeatmin=\"0\" repeatmax=\"x\"/>\n";
        else
            s << Number("k", "x");
        s << Mark("end", 1, 0xEE) << "</structure>\n"
          << "<structure name=\"V\">\n  <structref name=\"w\" structure=\"W\" repeatmin=\"" << ws << "\" repeatmax=\""
          << ws << "\"/>\n</structure>\n"
          << "<structure name=\"W\">\n"
          << Number("n", "1") << "</structure>\n"
          << "<structure name=\"K\">\n"
          << Mark("z", 1, 0) << "</structure>\n";
        m.structures = s.str();
        m.uAt = 3;
        const int fits = Pick(1, alternatives - 1);
        const int first = Pick(0, 2);
        for (int i = 0; i < 3; i++)
            m.bytes.push_back(static_cast<uint8_t>(i == 0 ? first : i == fits ? Pick(first + 1, 4) : Pick(0, 4)));
        for (int i = 0; i < ws; i++)
            m.bytes.push_back(static_cast<uint8_t>(Pick(0, 255)));
        for (int i = 0; i < m.bytes[fits]; i++)
            m.bytes.push_back(count ? 0 : static_cast<uint8_t>(Pick(1, 0xED)));
        m.bytes.push_back(0xEE);
        for (int i = Pick(0, 3); i > 0; i--)
            m.bytes.push_back(static_cast<uint8_t>(Pick(0, 0xED)));
        return m;
    }

    // U follows an offset to T, which holds an x (mapped as its first part
    // ends), and then reads a number of length x.  A reaches U with T free: U maps T, and reads T's x, its own
    // result, which does not fit.  B maps T first (Pre) and reads an x of its
    // own, which fits: U finds T mapped and reads B's x.
    Made ByOffset()
    {
        Made m;
        const int ws = Pick(8, 10);
        const int pad = Pick(1, 3); // B's bytes besides Pre's offset and its x
        std::ostringstream s;
        s << "<structure name=\"file\">\n"
          << Number("x", "1") << "  <structref name=\"a\" structure=\"A\" repeatmin=\"0\"/>\n"
          << "  <structref name=\"b\" structure=\"B\" repeatmin=\"0\"/>\n</structure>\n"
          << "<structure name=\"A\">\n  <binary name=\"pad\" length=\"" << pad + 2 << "\"/>\n"
          << "  <structref name=\"u\" structure=\"U\"/>\n</structure>\n"
          << "<structure name=\"B\">\n  <structref name=\"p\" structure=\"Pre\"/>\n  <binary name=\"pad\" length=\""
          << pad << "\"/>\n"
          << Number("x", "1") << "  <structref name=\"u\" structure=\"U\"/>\n</structure>\n"
          << "<structure name=\"Pre\">\n  <offset name=\"o\" length=\"1\" references=\"T\"/>\n</structure>\n"
          << "<structure name=\"T\">\n"
          << Number("x", "1") << "</structure>\n"
          << "<structure name=\"U\">\n  <structref name=\"s1\" structure=\"S1\"/>\n"
          << "  <structref name=\"s2\" structure=\"S2\"/>\n</structure>\n"
          << "<structure name=\"S1\">\n  <offset name=\"o\" length=\"1\" references=\"T\"/>\n</structure>\n"
          << "<structure name=\"S2\">\n  <structref name=\"v\" structure=\"V\"/>\n"
          << Number("k", "x") << Mark("end", 1, 0xEE) << "</structure>\n"
          << "<structure name=\"V\">\n  <structref name=\"w\" structure=\"W\" repeatmin=\"" << ws << "\" repeatmax=\""
          << ws << "\"/>\n</structure>\n"
          << "<structure name=\"W\">\n"
          << Number("n", "1") << "</structure>\n";
        m.structures = s.str();
        // x, Pre's offset, B's pad, B's x, U's offset, the W, k, the end
        // mark, then T's x; both offsets point at T.
        const int bx = Pick(0, 3);
        const int tx = (bx + Pick(1, 3)) % 4;
        m.bytes.push_back(static_cast<uint8_t>(Pick(0, 3)));
        const size_t pre = m.bytes.size();
        m.bytes.push_back(0);
        for (int i = 0; i < pad; i++)
            m.bytes.push_back(static_cast<uint8_t>(Pick(0, 255)));
        m.bytes.push_back(static_cast<uint8_t>(bx));
        const size_t own = m.bytes.size();
        m.uAt = static_cast<int64_t>(own);
        m.bytes.push_back(0);
        for (int i = 0; i < ws; i++)
            m.bytes.push_back(static_cast<uint8_t>(Pick(0, 255)));
        for (int i = 0; i < bx; i++)
            m.bytes.push_back(static_cast<uint8_t>(Pick(0, 0xED)));
        m.bytes.push_back(0xEE);
        m.bytes[pre] = m.bytes[own] = static_cast<uint8_t>(m.bytes.size());
        m.bytes.push_back(static_cast<uint8_t>(tx));
        return m;
    }

    bool Chance(int percent) { return Pick(1, 100) <= percent; }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::mt19937 random_;
};

// What the mapper does when U is asked for at its place: counted where U's
// first element is read there (U is mapped) while an outcome of U at that
// place is remembered, that is, where the check rejected that outcome for
// what one of its reads now finds: a result's, or an offset target's.
struct Watch {
    StructureElement *first = nullptr;
    HSTRUCTURE u = nullptr;
    int64_t startBits = 0;
    int ofResults = 0;
    int ofTargets = 0;
};
Watch *watching = nullptr;

RC ReadWatchingU(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available,
                 Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    if (watching && element == watching->first && position == watching->startBits) {
        bool results = false, targets = false;
        for (const RememberedOutcomes &table : StateOf(mapper)->remembered)
            for (const auto &request : table)
                if (request.first.structure == watching->u && request.first.startBits == position)
                    for (const RememberedOutcome &outcome : request.second)
                        for (const MappingRead &read : outcome.reads) {
                            targets = targets || read.kind == MappingRead::OffsetTarget;
                            results = results || read.kind != MappingRead::OffsetTarget;
                        }
        watching->ofResults += results ? 1 : 0;
        watching->ofTargets += targets ? 1 : 0;
    }
    return StructureElementReadValue(mapper, element, position, available, value, length, outOfData, enabled);
}

StructureElement *ElementOf(HGRAMMAR grammar, const char *structure, const char *name, HSTRUCTURE *found = nullptr)
{
    HSTRUCTURE s = nullptr;
    bool has = false;
    StructureElement *element = nullptr;
    HSTRING text = nullptr;
    StringCreateFromUtf8String(&text, nullptr, structure);
    GrammarQueryNodeByName(grammar, text, &s, &has);
    StringDestroy(text);
    StringCreateFromUtf8String(&text, nullptr, name);
    if (has)
        StructureQueryElementByName(s, text, &element, &has);
    StringDestroy(text);
    if (found)
        *found = s;
    return has ? element : nullptr;
}

TEST(RecallCheck, OutcomesWhoseReadsFindOtherwiseAreMappedAgain)
{
    int grammars = 0, byName = 0, byOffset = 0;
    for (unsigned seed = 1; seed <= 300; seed++) {
        Generator generator(seed);
        const bool offset = generator.Chance(50);
        const Made made = offset ? generator.ByOffset() : generator.ByName();
        SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + made.structures + ::testing::PrintToString(made.bytes));
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammar(GrammarFile(made.structures)), RC_SUCCESS);
        Watch watch;
        watch.first = offset ? ElementOf(f.grammar, "S1", "o") : ElementOf(f.grammar, "W", "n");
        ElementOf(f.grammar, "U", offset ? "s1" : "v", &watch.u);
        ASSERT_TRUE(watch.first && watch.u);
        watch.startBits = 8 * made.uAt;
        f.kinds.readValue = ReadWatchingU;
        f.remember = false;
        bool anewFailed = false;
        const RC anewRc = f.Map(made.bytes, &anewFailed);
        const std::vector<std::string> anew = f.Lines();
        f.remember = true;
        watching = &watch;
        bool failed = false;
        const RC rc = f.Map(made.bytes, &failed);
        watching = nullptr;
        ASSERT_EQ(rc, anewRc);
        ASSERT_EQ(failed, anewFailed);
        ASSERT_EQ(f.Lines(), anew);
        byName += watch.ofResults > 0 && !offset ? 1 : 0;
        byOffset += watch.ofTargets > 0 && offset ? 1 : 0;
        grammars++;
    }
    // the check was taken, for both kinds of read, often
    EXPECT_EQ(grammars, 300);
    EXPECT_GE(byName, 50);
    EXPECT_GE(byOffset, 50);
}

} // namespace
