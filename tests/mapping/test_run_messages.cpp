// The messages of one mapping run are bounded, whatever the grammar makes the
// mapper try: a message that every try writes again reaches the user once,
// with how often it came, and a run keeps a bounded number of different
// messages.
#include "mapperfixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using mappertest::MapperFixture;

namespace {

std::string GrammarFile(const std::string &structures)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n<grammar name=\"g\" start=\"file\">\n"
           "<structures>\n" +
           structures + "</structures>\n</grammar>\n</tgrm>\n";
}

// Records over the whole file, each of which writes the same message once.
std::string Records(const std::string &element, bool debug)
{
    return GrammarFile("<structure name=\"file\">\n"
                       "  <structref name=\"rec\" structure=\"R\" repeatmax=\"unlimited\"/>\n"
                       "</structure>\n"
                       "<structure name=\"R\"" +
                       std::string(debug ? " debug=\"yes\"" : "") +
                       ">\n"
                       "  <number name=\"a\" type=\"integer\" length=\"1\"/>\n" +
                       element + "</structure>\n");
}

// A run stopped after more different messages than the log keeps still
// says it was cancelled, and that it ended: it does not read as a plain
// failure.  Each record of two bytes skips the one its number leaves, and
// says where.
TEST(RunMessages, ACancelIsToldPastTheMostMessagesKept)
{
    MapperFixture f;
    ASSERT_EQ(f.ReadGrammar(GrammarFile("<structure name=\"file\">\n"
                                        "  <structref name=\"rec\" structure=\"R\" repeatmax=\"unlimited\"/>\n"
                                        "</structure>\n"
                                        "<structure name=\"R\" length=\"2\" debug=\"yes\">\n"
                                        "  <number name=\"a\" type=\"integer\" length=\"1\"/>\n"
                                        "</structure>\n")),
              RC_SUCCESS);
    // each record reports: stopped after some 40,000 different messages
    f.cancelAt = 20000;
    ASSERT_EQ(f.Map(std::vector<uint8_t>(100000, 0)), RC_SUCCESS);
    bool leftOut = false;
    for (const mappertest::Message &m : f.messages)
        leftOut = leftOut || m.text.find(" more messages were left out ") != std::string::npos;
    EXPECT_TRUE(leftOut);
    EXPECT_TRUE(f.HasMessage("Structure mapping canceled"));
    EXPECT_TRUE(f.HasMessage("Ended Structure Mapping"));
}

TEST(RunMessages, ARepeatedMessageComesOnceWithItsCountAndARunKeepsFew)
{
    const int records = 40000;
    struct Case {
        const char *what;
        std::string element;
        std::string repeated;
    } cases[] = {
        {"a length naming no result", "  <binary name=\"b\" length=\"z1 + 1\"/>\n", "Variable 'z1' not found"},
        {"a repeat count naming no result", "  <binary name=\"b\" length=\"1\" repeatmax=\"z2 + 1\"/>\n",
         "Variable 'z2' not found"},
    };
    for (const Case &c : cases) {
        for (bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (debug ? ", the record debugged" : ""));
            MapperFixture f;
            ASSERT_EQ(f.ReadGrammar(Records(c.element, debug)), RC_SUCCESS);
            bool failed = true;
            ASSERT_EQ(f.Map(std::vector<uint8_t>(2 * records, 0), &failed), RC_SUCCESS);
            EXPECT_FALSE(failed);
            size_t bytes = 0;
            int repeated = 0;
            uint64_t told = 0;
            for (const mappertest::Message &m : f.messages) {
                bytes += m.text.size();
                if (m.text.compare(0, c.repeated.size(), c.repeated) != 0)
                    continue;
                ++repeated;
                unsigned long long count = 0;
                if (std::sscanf(m.text.c_str() + c.repeated.size(), " (%llu", &count) != 1)
                    count = 1;
                told += count;
            }
            // once, and once more with how often it came again
            EXPECT_EQ(repeated, 2) << f.captured.all().substr(0, 2000);
            EXPECT_EQ(told, static_cast<uint64_t>(records));
            if (debug) {
                // a message of its own for every record: the run keeps the first ones
                EXPECT_LE(f.messages.size(), 10010u);
                EXPECT_LE(bytes, 10010u * 100);
                EXPECT_TRUE(f.captured.has(" more messages were left out (at most 10000 different messages are kept)"));
            } else {
                EXPECT_LE(f.messages.size(), 10u) << f.captured.all().substr(0, 2000);
            }
        }
    }
}

} // namespace
