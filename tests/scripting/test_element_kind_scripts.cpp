// The script and custom element kinds with their scripts run by the real Lua
// and Python engines of a mapper: the edge cases of the two kinds as one
// table, each case written once in the syntax both languages share and read
// in both with the same expectation.  A script means the same in either
// language: a custom element's parseByteRange returning 2 and 3 consumes 19
// bits in both.
#include "mappingcases.h"

#include "element.h"
#include "structure.h"

#include "testsupport.h"
#include <algorithm>

using mappingcases::MessageLog;

namespace {

enum Kind { SCRIPT_ELEMENT, CUSTOM_ELEMENT };

const SCRIPT_LANGUAGE kLanguages[] = {SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON};

const char *LanguageName(SCRIPT_LANGUAGE language) { return language == SCRIPT_LANGUAGE_LUA ? "Lua" : "Python"; }

struct KindCase {
    const char *name;
    Kind kind;
    // Custom: the function defined and its body; script: the script.  Lines
    // (split at "\n") in the syntax both languages share.
    const char *function;
    const char *body;
    const char *length; // the element's length attribute, with its unit
    int dataBytes;
    int64_t position;
    int64_t available; // -1: to the end of the data
    // expected: the read fails (with the engine's code, which differs by
    // language), or its bits and out-of-data flag, what the script printed
    // (lines joined by "\n", values of one print by a blank) and a message of
    // the element's kind
    bool fails;
    int64_t bits;
    bool outOfData;
    const char *printed;
    const char *message;
    bool luaOnly; // a top-level return or error: see the cases
};

const KindCase kCases[] = {
    // The custom kind: the parse function answers bytes (bits for
    // parseBitRange), a second value adds bits; no answer takes the range.
    {"parseByteRange returns 6", CUSTOM_ELEMENT, "parseByteRange", "return 6", "length=\"8\"", 10, 0, -1, false, 48,
     false, "", nullptr, false},
    {"parseBitRange returns 6", CUSTOM_ELEMENT, "parseBitRange", "return 6", "length=\"8\"", 10, 0, -1, false, 6, false,
     "", nullptr, false},
    {"parseByteRange returns 2 and 3", CUSTOM_ELEMENT, "parseByteRange", "return 2, 3", "length=\"8\"", 10, 0, -1,
     false, 19, false, "", nullptr, false},
    {"parseBitRange returns 2 and 3", CUSTOM_ELEMENT, "parseBitRange", "return 2, 3", "length=\"8\"", 10, 0, -1, false,
     5, false, "", nullptr, false},
    {"no answer takes the element's length", CUSTOM_ELEMENT, "parseByteRange", "print(position, length)",
     "length=\"4\"", 10, 8, -1, false, 32, false, "8 32", nullptr, false},
    {"remaining is handed everything there is", CUSTOM_ELEMENT, "parseByteRange", "print(position, length)",
     "length=\"remaining\"", 10, 16, -1, false, 64, false, "16 64", nullptr, false},
    {"a length beyond what remains runs no script", CUSTOM_ELEMENT, "parseByteRange", "print('ran')", "length=\"10\"",
     8, 0, 64, false, 80, true, "", "Length '80' bits for element 'e' exceeds remaining size of '64' bits", false},
    {"an error in the parse function fails the read", CUSTOM_ELEMENT, "parseByteRange", "undefined_function()",
     "length=\"4\"", 10, 0, -1, true, 0, false, "", nullptr, false},

    // The script kind: its first value says the bytes consumed, a boolean
    // whether the data ran out.  Only a Lua script's top level returns
    // values: a Python element script consumes through the mapper's methods.
    {"a script returning nothing consumes nothing", SCRIPT_ELEMENT, nullptr, "print('ran')", nullptr, 10, 0, -1, false,
     0, false, "ran", nullptr, false},
    {"the position in bytes and in bits", SCRIPT_ELEMENT, nullptr,
     "print(currentOffset, currentOffsetBits)\nprint(remainingSize, remainingSizeBits)", nullptr, 10, 13, 60, false, 0,
     false, "1 13\n7 60", nullptr, false},
    {"a script without text runs nothing", SCRIPT_ELEMENT, nullptr, "", nullptr, 10, 0, -1, false, 0, true, "",
     "Script of element 'e' not set", false},
    {"a script returning 4 consumes 32 bits", SCRIPT_ELEMENT, nullptr, "return 4", nullptr, 10, 0, -1, false, 32, false,
     "", nullptr, true},
    {"the first of two values decides", SCRIPT_ELEMENT, nullptr, "return 1, 9", nullptr, 10, 0, -1, false, 8, false, "",
     nullptr, true},
    {"true: the data ran out", SCRIPT_ELEMENT, nullptr, "return true", nullptr, 10, 0, -1, false, 0, true, "", nullptr,
     true},
    {"false: nothing consumed", SCRIPT_ELEMENT, nullptr, "return false", nullptr, 10, 0, -1, false, 0, false, "",
     nullptr, true},
    {"a text consumes nothing", SCRIPT_ELEMENT, nullptr, "return 'four'", nullptr, 10, 0, -1, false, 0, false, "",
     nullptr, true},
    {"more than is available is cut", SCRIPT_ELEMENT, nullptr, "return 10", nullptr, 10, 0, 48, false, 48, false, "",
     "Scripting element returned length '80' bits but only 48 bits available", true},
    // Python runs a script's top level to its end and shows an exception
    // raised there without failing the run (the hostile scripts of a whole
    // mapping show it), so only a Lua script element fails for its error.
    {"an error fails the read", SCRIPT_ELEMENT, nullptr, "undefined_function()", nullptr, 10, 0, -1, true, 0, false, "",
     nullptr, true},
};

// The case's script in the language: a custom element's function with the
// body, or the script element's lines.
std::string Source(const KindCase &c, SCRIPT_LANGUAGE language)
{
    const bool lua = language == SCRIPT_LANGUAGE_LUA;
    std::string source;
    if (c.kind == CUSTOM_ELEMENT)
        source = std::string(lua ? "function " : "def ") + c.function + "(element, view, position, length, results)" +
                 (lua ? "\n" : ":\n");
    for (const std::string &line : testsupport::SplitLines(c.body))
        source += (c.kind == CUSTOM_ELEMENT && !lua ? "    " : "") + line + "\n";
    if (c.kind == CUSTOM_ELEMENT && lua)
        source += "end\n";
    return source;
}

// A custom element takes its data type from the grammar's scripts; a script
// element holds its script.
std::string GrammarFor(const KindCase &c, SCRIPT_LANGUAGE language)
{
    const std::string type = c.kind == CUSTOM_ELEMENT ? "DataType" : "Element";
    const std::string script = "<script name=\"e\" type=\"" + type + "\" id=\"9\"><source language=\"" +
                               LanguageName(language) + "\"><![CDATA[" + Source(c, language) + "]]></source></script>";
    if (c.kind == SCRIPT_ELEMENT)
        return mappingcases::GrammarText("<scriptelement name=\"e\">" + script + "</scriptelement>\n");
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Custom" start="id:1">
        <scripts>)" +
           script + R"(</scripts>
        <structures>
            <structure name="S" id="1">
                <custom name="e" id="2" script="id:9" )" +
           c.length + R"(/>
            </structure>
        </structures>
    </grammar>
</tgrm>
)";
}

// What a script printed: the texts of its standard-output messages, which
// either engine gives as "<language>: '<text>'".  Lua separates the values
// of one print by a tab, Python by a blank.
std::vector<std::string> Printed(const std::vector<luacases::Message> &messages, SCRIPT_LANGUAGE language)
{
    const std::string prefix = std::string(LanguageName(language)) + ": '";
    std::vector<std::string> lines;
    for (const luacases::Message &m : messages)
        if (m.number == 4000 && m.text.compare(0, prefix.size(), prefix) == 0) {
            std::string text = m.text.substr(prefix.size(), m.text.size() - prefix.size() - 1);
            std::replace(text.begin(), text.end(), '\t', ' ');
            lines.push_back(text);
        }
    return lines;
}

bool Shows(const std::vector<luacases::Message> &messages, const char *text)
{
    return std::any_of(messages.begin(), messages.end(), [&](const luacases::Message &m) { return m.text == text; });
}

} // namespace

// Every case through the element kind's read, on a mapper with its own
// engines, in both languages.
TEST(ElementKindScripts, EdgeCasesInBothLanguages)
{
    for (const KindCase &c : kCases) {
        for (SCRIPT_LANGUAGE language : kLanguages) {
            if (c.luaOnly && language != SCRIPT_LANGUAGE_LUA)
                continue;
            SCOPED_TRACE(std::string(c.name) + " in " + LanguageName(language));
            mappingcases::Mapping mapping(GrammarFor(c, language), std::vector<uint8_t>(c.dataBytes, 0x5A));
            HGRAMMAR handle = nullptr;
            ASSERT_EQ(StructureMapperQueryCurrentGrammar(mapping.mapper(), &handle), RC_SUCCESS);
            HSTRUCTURE start = nullptr;
            StructureElement *element = nullptr;
            ASSERT_EQ(GrammarQueryStartNode(handle, &start), RC_SUCCESS);
            ASSERT_EQ(StructureQueryElementByIndex(start, 0, &element), RC_SUCCESS);
            const int64_t available = c.available < 0 ? c.dataBytes * 8 - c.position : c.available;
            Value *value = nullptr;
            int64_t bits = -1;
            bool outOfData = false, enabled = false;
            RC rc = StructureElementReadValue(mapping.mapper(), element, c.position, available, &value, &bits,
                                              &outOfData, &enabled);
            const std::string output = luacases::OutputOf(mapping.log.messages);
            if (c.fails) {
                EXPECT_NE(rc, RC_SUCCESS) << output;
                continue;
            }
            ASSERT_EQ(rc, RC_SUCCESS) << output;
            EXPECT_EQ(bits, c.bits) << output;
            EXPECT_EQ(outOfData, c.outOfData) << output;
            EXPECT_TRUE(enabled);
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(Printed(mapping.log.messages, language), testsupport::SplitLines(c.printed)) << output;
            if (c.message) {
                EXPECT_TRUE(Shows(mapping.log.messages, c.message)) << output;
            }
        }
    }
}
