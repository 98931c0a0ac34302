// Script elements in a mapping, for the scripting tests of every language: a
// grammar from text with number and script elements, mapped over bytes by a
// real mapper whose messages are kept.
#ifndef TRELLAN_TEST_MAPPINGCASES_H
#define TRELLAN_TEST_MAPPINGCASES_H

#include "luacases.h"

#include "bytearray.h"
#include "gio.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "scriptmodule.h"
#include "structuremapper.h"
#include "structurereader.h"

#include <chrono>
#include <string>
#include <vector>

namespace mappingcases {

// The binary-template module set up with the build folder, where the
// package lies as bintemp/.
inline void UseShippedPackage()
{
    HSTRING folder = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&folder, nullptr, TRELLAN_BINTEMP_PROGRAM_DIR), RC_SUCCESS);
    EXPECT_EQ(ScriptingInitialize(), RC_SUCCESS);
    EXPECT_EQ(ScriptingInitializeModule(SCRIPT_LANGUAGE_BINARY_TEMPLATE, folder), RC_SUCCESS);
    StringDestroy(folder);
}

using luacases::MessageLog;

inline std::string GrammarText(const std::string &elements)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Scripted" start="File">
        <structures>
            <structure name="File">
)" + elements +
           R"(            </structure>
        </structures>
    </grammar>
</tgrm>
)";
}

// language: the grammar's name of the script language ("Lua", "Python").
inline std::string ScriptElement(const std::string &name, const std::string &source,
                                 const std::string &language = "Lua")
{
    return "<scriptelement name=\"" + name + "\"><script name=\"" + name + "\" type=\"Element\"><source language=\"" +
           language + "\"><![CDATA[" + source + "]]></source></script></scriptelement>\n";
}

// A mapping's progress callback that cancels it once 100 ms have passed since
// the steady-clock time its context points to.
inline RC CancelAfter100ms(void *context, StructureMapper *, const char *, double, bool *cancel)
{
    using Clock = std::chrono::steady_clock;
    *cancel = Clock::now() - *static_cast<Clock::time_point *>(context) > std::chrono::milliseconds(100);
    return 0;
}

inline std::string Number(const std::string &name)
{
    return "<number name=\"" + name + "\" type=\"integer\" length=\"1\"/>\n";
}

// A grammar read from text, mapped over bytes by a real mapper.
class Mapping {
public:
    // debugMessages false: the mapper's log passes no debug messages, so the
    // mapper takes the ways it keeps for a quiet run.
    Mapping(const std::string &grammarText, const std::vector<uint8_t> &bytes, bool debugMessages = true)
    {
        EXPECT_EQ(ScriptingInitialize(), RC_SUCCESS);
        if (!debugMessages) {
            EXPECT_EQ(LogSetSeverityMask(log.log(), LOG_MASK_UP_TO_VERBOSE), RC_SUCCESS);
        }
        Gio *stream = nullptr;
        EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
        EXPECT_EQ(GioSetMemoryData(stream, grammarText.data(), grammarText.size()), RC_SUCCESS);
        EXPECT_EQ(GrammarCreate(&grammar_, nullptr), RC_SUCCESS);
        EXPECT_EQ(GrammarReadFromStream(grammar_, nullptr, stream, nullptr, nullptr), RC_SUCCESS);
        GioDestroy(stream);
        EXPECT_EQ(ByteArrayCreate(&array_), RC_SUCCESS);
        if (!bytes.empty()) {
            EXPECT_EQ(ByteArrayInsertBytes(array_, 0, bytes.data(), bytes.size()), RC_SUCCESS);
        }
        EXPECT_EQ(
            StructureMapperCreate(&mapper_, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar_, array_, log.source()),
            0);
        EXPECT_EQ(ResultsCreate(&results_), RC_SUCCESS);
    }
    ~Mapping()
    {
        EXPECT_EQ(StructureMapperDestroy(mapper_), RC_SUCCESS);
        ResultsDestroy(results_);
        ByteArrayDestroy(array_);
        GrammarDestroy(grammar_);
    }
    RC map(bool *failed) { return StructureMapperProcessFile(mapper_, results_, failed); }
    // "name start+length" in bits for every element result.
    std::vector<std::string> elements() const
    {
        std::vector<std::string> lines;
        int64_t count = 0;
        ResultsQueryResultCount(results_, &count);
        for (int64_t i = 0; i < count; i++) {
            HPARSINGRESULT result = nullptr;
            RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
            HSTRING name = nullptr;
            uint64_t start = 0;
            int64_t length = 0;
            ResultsQueryResultByIndex(results_, i, &result);
            ResultQueryType(result, &type);
            if (type != RESULT_STRUCTURE_ELEMENT_TYPE)
                continue;
            ResultQueryName(result, &name);
            ResultQueryStartBits(result, &start);
            ResultQueryLengthBits(result, &length);
            lines.push_back(std::string(StringGetUTF8String(name)) + " " + std::to_string(start) + "+" +
                            std::to_string(length));
        }
        return lines;
    }
    StructureMapper *mapper() const { return mapper_; }
    HGRAMMAR grammar() const { return grammar_; }
    ByteArray *array() const { return array_; }
    HPARSINGRESULTS results() const { return results_; }
    MessageLog log;

private:
    HGRAMMAR grammar_ = nullptr;
    ByteArray *array_ = nullptr;
    StructureMapper *mapper_ = nullptr;
    HPARSINGRESULTS results_ = nullptr;
};

} // namespace mappingcases

#endif
