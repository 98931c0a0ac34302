// A structure that holds itself without limit and runs a script element, for
// the tests of every script language that the work of mapping it stays
// bounded: mapped over zeros, every place is tried at every level.
#ifndef TRELLAN_TEST_HOLDINGITSELF_H
#define TRELLAN_TEST_HOLDINGITSELF_H

#include "mappingcases.h"

#include "mapperinternal.h"
#include "scriptengine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mappingcases {

// S0 holds itself any number of times, then runs the script and reads seven
// bits.  language: the grammar's name of the script's language.  first: a
// script of the same language that runs once before S0, in the structure
// that holds it.
inline std::string HoldingItselfWithAScript(const std::string &script, const std::string &language = "Lua",
                                            const std::string &first = "")
{
    std::string top = first.empty() ? std::string()
                                    : R"(<structure name="Top">)" + ScriptElement("first", first, language) +
                                          R"(<structref name="s" structure="S0"/></structure>)";
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17"><grammar name="g" start=")" +
           std::string(first.empty() ? "S0" : "Top") + R"(">)" + top + R"(<structure name="S0">
<structref name="s0" structure="S0" repeatmin="0" repeatmax="unlimited"/>
)" + ScriptElement("sc", script, language) +
           R"(<number name="n" type="integer" length="7" lengthunit="bit"/>
</structure></grammar></tgrm>
)";
}

struct ScriptedRun {
    std::vector<std::string> elements;
    bool failed = false;
    uint64_t mappings = 0;
    uint64_t scriptRuns = 0;
    uint64_t scriptRunsReachingOut = 0;
};

// A run that takes more mappings than a bound is canceled.
inline RC CancelBeyond(void *context, StructureMapper *mapper, const char *, double, bool *cancel)
{
    *cancel = StateOf(mapper)->structureMappings > *static_cast<uint64_t *>(context);
    return RC_SUCCESS;
}

// Maps zeros; remember false: every mapping anew.  From a base level near
// the nesting limit, mapping anew ends soon.  The script's runs are the
// engine's of its language.
inline ScriptedRun MapHoldingItself(const std::string &script, size_t bytes, bool remember, int32_t baseLevel = 0,
                                    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_LUA, const std::string &first = "")
{
    const char *name = language == SCRIPT_LANGUAGE_PYTHON            ? "Python"
                       : language == SCRIPT_LANGUAGE_BINARY_TEMPLATE ? "BinaryTemplate"
                                                                     : "Lua";
    Mapping mapping(HoldingItselfWithAScript(script, name, first), std::vector<uint8_t>(bytes, 0), false);
    StateOf(mapping.mapper())->remember = remember;
    StateOf(mapping.mapper())->baseLevel = baseLevel;
    uint64_t most = remember ? 16 * MAPPER_MAX_LEVEL * (bytes + 8) : UINT64_MAX;
    EXPECT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelBeyond, &most), RC_SUCCESS);
    ScriptedRun run;
    mapping.map(&run.failed);
    run.elements = mapping.elements();
    run.mappings = StateOf(mapping.mapper())->structureMappings;
    ScriptEngine *engine = nullptr;
    EXPECT_EQ(StructureMapperQueryScriptEngine(mapping.mapper(), language, &engine), RC_SUCCESS);
    if (engine) {
        EXPECT_EQ(ScriptEngineQueryRuns(engine, &run.scriptRuns, &run.scriptRunsReachingOut), RC_SUCCESS);
    }
    return run;
}

// The same mapped anew and with memory, from a base level near the nesting
// limit beyond one byte (one level further for the structure around S0 that
// a first script takes).
struct BothWays {
    ScriptedRun anew;
    ScriptedRun recalled;
};

constexpr int32_t kNearTheLevelLimit = MAPPER_MAX_LEVEL - 12;

inline BothWays MapBothWays(const std::string &script, size_t bytes, SCRIPT_LANGUAGE language,
                            const std::string &first = "")
{
    int32_t level = bytes > 1 ? kNearTheLevelLimit + (first.empty() ? 0 : 1) : 0;
    return {MapHoldingItself(script, bytes, false, level, language, first),
            MapHoldingItself(script, bytes, true, level, language, first)};
}

// Scripts that stay alone: at 1 to 8 bytes they map as anew with fewer
// runs; at 16 to 64 bytes (their texts made new to the process by a line of
// the language's comment, so that what is learnt of a text during the
// mapping serves it) in some 500 mappings a byte, one a place and level,
// where mapping anew took seconds at 2 bytes and minutes at 3.  Gives the
// comparisons made.
inline int ExpectAloneScriptsBounded(const std::vector<std::string> &scripts, SCRIPT_LANGUAGE language,
                                     const std::string &comment)
{
    int compared = 0;
    for (const std::string &script : scripts) {
        SCOPED_TRACE(script);
        for (size_t bytes : {1, 2, 3, 8}) {
            BothWays run = MapBothWays(script, bytes, language);
            EXPECT_EQ(run.recalled.elements, run.anew.elements);
            EXPECT_EQ(run.recalled.failed, run.anew.failed);
            EXPECT_LT(run.recalled.scriptRuns, run.anew.scriptRuns);
            compared++;
        }
        for (size_t bytes : {16, 32, 64}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes");
            std::string fresh = script + "\n" + comment + " " + std::to_string(bytes) + " bytes, " +
                                std::to_string(compared) + ", " +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
            ScriptedRun run = MapHoldingItself(fresh, bytes, true, 0, language);
            EXPECT_FALSE(run.elements.empty());
            EXPECT_LE(run.mappings, 4 * MAPPER_MAX_LEVEL * bytes);
            EXPECT_LE(run.scriptRuns, run.mappings);
        }
    }
    return compared;
}

// A script that reaches out runs as often as mapping anew runs it, and maps
// as that does.  Gives the comparisons made.
inline int ExpectRunsAsOftenAsAnew(const std::string &script, SCRIPT_LANGUAGE language)
{
    int compared = 0;
    for (size_t bytes : {1, 2}) {
        BothWays run = MapBothWays(script, bytes, language);
        EXPECT_EQ(run.recalled.elements, run.anew.elements);
        EXPECT_EQ(run.recalled.scriptRuns, run.anew.scriptRuns);
        compared++;
    }
    return compared;
}

} // namespace mappingcases

#endif
