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

} // namespace mappingcases

#endif
