// Grammar files whose structures extend others, read by the grammar reader
// and mapped: what the derived structures map is what their parents and
// their own elements say together.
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
TEST(DerivedGrammars, NestedElementOverridingTheParentsMapsOnce)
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

} // namespace
