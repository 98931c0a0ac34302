// Grammar files read by the grammar reader and mapped: what derived
// structures map is what their parents and their own elements say together,
// and every number shows its value in its display.
#include "exportfixture.h"
#include "mapperfixture.h"

#include <gtest/gtest.h>

using mappertest::Bytes;
using mappertest::MapperFixture;
typedef std::vector<std::string> Lines;

namespace {

std::string GrammarFile(const std::string &start, const std::string &structures)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\" start=\"" + start +
           "\">" + structures + "</grammar></tgrm>\n";
}

// A nested structure of a derived structure that changes one element of its
// parent's nested structure: that element maps with its own length, once,
// and the parent's other elements after it.
TEST(ReadGrammars, NestedElementOverridingTheParentsMapsOnce)
{
    const std::string base = R"(<structure name="Base"><number name="tag" length="1"/><structure name="Body">)"
                             R"(<number name="a" length="1"/><number name="b" length="1"/></structure></structure>)";
    const std::string special = R"(<structure name="Special" extends="Base"><structure name="Body">)"
                                R"(<number name="a" length="2"/></structure></structure>)";
    const Lines expect = {"0 S - 0+48",      "1 S Special 0+48", "2 e tag 0+8 =1",   "2 S Body 8+24",
                          "3 e a 8+16 =515", "3 e b 24+8 =4",    "2 E Special 32+16"};
    for (const bool parentFirst : {true, false}) {
        SCOPED_TRACE(parentFirst ? "parent first" : "parent later");
        MapperFixture f;
        ASSERT_EQ(f.ReadGrammar(GrammarFile("Special", parentFirst ? base + special : special + base)), RC_SUCCESS);
        bool failed = true;
        ASSERT_EQ(f.Map(Bytes({1, 2, 3, 4, 5, 6}), &failed), RC_SUCCESS);
        EXPECT_EQ(f.Lines(), expect);
    }
}

// An integer element in exponent display (which only floats can take) shows
// its value in decimal; the text export of such a grammar's results had no
// value from that element on.
TEST(ReadGrammars, IntegerInExponentDisplayMapsWithAValue)
{
    MapperFixture f;
    ASSERT_EQ(
        f.ReadGrammar(GrammarFile("S", R"(<structure name="S">)"
                                       R"(<number name="i" type="integer" length="2" display="exponent">)"
                                       R"(<fixedvalues><fixedvalue name="one" value="258"/></fixedvalues></number>)"
                                       R"(<number name="j" type="integer" length="1" display="exponent"/>)"
                                       R"(<number name="f" type="float" length="4" display="exponent"/>)"
                                       R"(</structure>)")),
        RC_SUCCESS);
    bool failed = true;
    ASSERT_EQ(f.Map(Bytes({1, 2, 9, 0x3f, 0xc0, 0, 0}), &failed), RC_SUCCESS);
    RC rc = RC_INVALID_PARAMETER;
    const std::string text = exporttest::Export(f.results, EXPORT_RESULTS_FORMAT_TEXT, &rc);
    EXPECT_EQ(rc, RC_SUCCESS);
    EXPECT_NE(text.find("i: one: 258 [0]"), std::string::npos) << text;
    EXPECT_NE(text.find("j: 9 [0]"), std::string::npos) << text;
    EXPECT_NE(text.find("f: 1.500000e+00 [0]"), std::string::npos) << text;
}

} // namespace
