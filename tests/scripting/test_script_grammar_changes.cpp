// A script element that changes the grammar while it is being mapped: the
// change holds for everything mapped after it (later elements of the same
// record, later records), whatever the mapper worked out about the grammar
// before it, and nothing it kept points at what the change took away.
#include "mappingcases.h"

#include "results.h"
#include "structure.h"
#include "value.h"

#include <string>
#include <vector>

namespace {

// Records of the structure "Rec", repeated to the end of the bytes; its first
// element is the script, which makes its change when the second record
// starts, so that the first one was mapped with the grammar as written.
std::string RecordGrammar(const std::string &elements)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Changed" start="id:1">
<structure name="File" id="1" endian="big" signed="no">
    <structure name="Rec" id="2" repeatmax="unlimited">
)" + elements +
           R"(    </structure>
</structure>
</grammar>
</tgrm>
)";
}

std::string LuaChange(const std::string &change)
{
    return "calls = (calls or 0) + 1\n"
           "if calls == 2 then\n"
           "  local o = ostrix\n"
           "  local s = currentStructure\n" +
           change +
           "\nend\n"
           "return 0\n";
}

std::string PythonChange(const std::string &change)
{
    return "import ostrix as o\n"
           "calls = globals().get('calls', 0) + 1\n"
           "if calls == 2:\n"
           "    s = currentStructure\n" +
           change + "\n";
}

std::string Byte(const std::string &name) { return "<number name=\"" + name + "\" type=\"integer\" length=\"1\"/>\n"; }

// "name start+length value" for every element result, in bits.
std::vector<std::string> ElementsWithValues(const mappingcases::Mapping &mapping)
{
    std::vector<std::string> lines;
    HPARSINGRESULTS results = mapping.results();
    int64_t count = 0;
    ResultsQueryResultCount(results, &count);
    HSTRING text = nullptr;
    EXPECT_EQ(StringCreate(&text, nullptr), RC_SUCCESS);
    for (int64_t i = 0; i < count; i++) {
        HPARSINGRESULT result = nullptr;
        RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
        ResultsQueryResultByIndex(results, i, &result);
        ResultQueryType(result, &type);
        if (type != RESULT_STRUCTURE_ELEMENT_TYPE)
            continue;
        HSTRING name = nullptr;
        uint64_t start = 0;
        int64_t length = 0;
        Value *value = nullptr;
        ResultQueryName(result, &name);
        ResultQueryStartBits(result, &start);
        ResultQueryLengthBits(result, &length);
        ResultQueryValue(result, &value);
        std::string shown = "-";
        if (value && ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS)
            shown = StringGetUTF8String(text);
        lines.push_back(std::string(StringGetUTF8String(name)) + " " + std::to_string(start) + "+" +
                        std::to_string(length) + " " + shown);
    }
    StringDestroy(text);
    return lines;
}

struct ChangeCase {
    const char *what;
    std::string elements; // after the script element "s"
    std::string change;   // the script's statements at the second record
    std::vector<uint8_t> bytes;
    std::vector<std::string> expected;
};

// Each case with and without debug messages: a quiet run reads plain
// numbers by what it worked out beforehand, a verbose one the general way.
void RunChangeCases(const std::vector<ChangeCase> &cases, const std::string &language)
{
    for (bool debugMessages : {true, false}) {
        for (const ChangeCase &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (debugMessages ? " (debug messages)" : " (quiet)"));
            std::string script = language == "Lua" ? LuaChange(c.change) : PythonChange(c.change);
            mappingcases::Mapping mapping(
                RecordGrammar(mappingcases::ScriptElement("s", script, language) + c.elements), c.bytes, debugMessages);
            bool failed = true;
            EXPECT_EQ(mapping.map(&failed), RC_SUCCESS) << luacases::OutputOf(mapping.log.messages);
            EXPECT_FALSE(failed) << luacases::OutputOf(mapping.log.messages);
            EXPECT_EQ(ElementsWithValues(mapping), c.expected) << luacases::OutputOf(mapping.log.messages);
        }
    }
}

} // namespace

TEST(ScriptGrammarChanges, LuaChangesTakeEffectForWhatIsMappedAfterThem)
{
    luacases::LeaksByDesign leaks;
    RunChangeCases(
        {
            {"a later element deleted",
             Byte("a") + Byte("b") + Byte("c"),
             "s:deleteElementAtIndex(2)",
             {1, 2, 3, 4, 5, 6, 7},
             {"a 0+8 1", "b 8+8 2", "c 16+8 3", "a 24+8 4", "c 32+8 5", "a 40+8 6", "c 48+8 7"}},
            // a script element adds no result that would hold it: deleted, it is freed
            {"a later script element deleted",
             Byte("a") + mappingcases::ScriptElement("t", "return 0") + Byte("b"),
             "s:deleteElementAtIndex(2)",
             {1, 2, 3, 4, 5, 6},
             {"a 0+8 1", "b 8+8 2", "a 16+8 3", "b 24+8 4", "a 32+8 5", "b 40+8 6"}},
            {"an element inserted before a later one",
             Byte("a") + Byte("b"),
             "local x = o.Element(o.ELEMENT_NUMBER, 'x', true)\n"
             "x:setLength('1', o.LENGTH_UNIT_BYTES)\n"
             "s:insertElementAtIndex(x, 2)",
             {1, 2, 3, 4, 5, 6, 7, 8},
             {"a 0+8 1", "b 8+8 2", "a 16+8 3", "x 24+8 4", "b 32+8 5", "a 40+8 6", "x 48+8 7", "b 56+8 8"}},
            {"an element appended",
             Byte("a"),
             "local x = o.Element(o.ELEMENT_NUMBER, 'x', true)\n"
             "x:setLength('1', o.LENGTH_UNIT_BYTES)\n"
             "s:appendElement(x)",
             {1, 2, 3, 4, 5},
             {"a 0+8 1", "a 8+8 2", "x 16+8 3", "a 24+8 4", "x 32+8 5"}},
            {"a later element's length",
             Byte("a") + Byte("b"),
             "s:getElementByName('b'):setLength('2', o.LENGTH_UNIT_BYTES)",
             {1, 2, 3, 0, 4, 5, 0, 6},
             {"a 0+8 1", "b 8+8 2", "a 16+8 3", "b 24+16 4", "a 40+8 5", "b 48+16 6"}},
            {"a fixed value added to an element that must match one",
             "<number name=\"tag\" type=\"integer\" length=\"1\" mustmatch=\"yes\">"
             "<fixedvalues><fixedvalue name=\"one\" value=\"1\"/></fixedvalues></number>\n" +
                 Byte("v"),
             "local v = o.Value() v:setName('two') v:setUnsigned(2)\n"
             "s:getElementByName('tag'):addFixedValue(v)",
             {1, 10, 2, 11, 2, 12},
             {"tag 0+8 1", "v 8+8 10", "tag 16+8 2", "v 24+8 11", "tag 32+8 2", "v 40+8 12"}},
            {"a later element's number type",
             Byte("a") + "<number name=\"w\" type=\"integer\" length=\"4\"/>\n",
             "s:getElementByName('w'):setNumberType(o.Element_NUMBER_FLOAT)",
             {1, 0x3F, 0xC0, 0, 0, 2, 0x3F, 0xC0, 0, 0},
             {"a 0+8 1", "w 8+32 1069547520", "a 40+8 2", "w 48+32 1.500000"}},
            {"a later element's byte order",
             Byte("a") + "<number name=\"w\" type=\"integer\" length=\"2\"/>\n",
             "s:getElementByName('w'):setEndianness(o.ENDIAN_LITTLE)",
             {1, 1, 2, 2, 1, 2, 3, 1, 2},
             {"a 0+8 1", "w 8+16 258", "a 24+8 2", "w 32+16 513", "a 48+8 3", "w 56+16 513"}},
            {"a later element renamed",
             Byte("a") + Byte("b"),
             "s:getElementByName('b'):setName('bee')",
             {1, 2, 3, 4},
             {"a 0+8 1", "bee 8+8 2", "a 16+8 3", "bee 24+8 4"}},
            {"a structure of a later element disabled",
             Byte("a") + "<structure name=\"Inner\" id=\"3\">\n" + Byte("i") + "</structure>\n" + Byte("b"),
             "s:getElementByName('Inner'):getStructure():setDisabled(true)",
             {1, 2, 3, 4, 5, 6, 7},
             {"a 0+8 1", "i 8+8 2", "b 16+8 3", "a 24+8 4", "b 32+8 5", "a 40+8 6", "b 48+8 7"}},
            {"a structure of a later element repeated more",
             Byte("a") + "<structure name=\"Inner\" id=\"3\">\n" + Byte("i") + "</structure>\n",
             "s:getElementByName('Inner'):getStructure():setRepeatMax('2')",
             {1, 2, 3, 4, 5},
             {"a 0+8 1", "i 8+8 2", "a 16+8 3", "i 24+8 4", "i 32+8 5"}},
        },
        "Lua");
}

TEST(ScriptGrammarChanges, PythonChangesTakeEffectForWhatIsMappedAfterThem)
{
    luacases::LeaksByDesign leaks;
    RunChangeCases(
        {
            {"a later script element deleted",
             Byte("a") + mappingcases::ScriptElement("t", "pass", "Python") + Byte("b"),
             "    s.deleteElementAtIndex(2)",
             {1, 2, 3, 4, 5, 6},
             {"a 0+8 1", "b 8+8 2", "a 16+8 3", "b 24+8 4", "a 32+8 5", "b 40+8 6"}},
            {"a later element's length and byte order",
             Byte("a") + "<number name=\"w\" type=\"integer\" length=\"1\"/>\n",
             "    w = s.getElementByName('w')\n"
             "    w.setLength('2', o.LENGTH_UNIT_BYTES)\n"
             "    w.setEndianness(o.ENDIAN_LITTLE)",
             {1, 2, 3, 1, 2, 4, 1, 2},
             {"a 0+8 1", "w 8+8 2", "a 16+8 3", "w 24+16 513", "a 40+8 4", "w 48+16 513"}},
        },
        "Python");
}

// What a run works out once stays good for the whole run only while nothing
// counts as a change: mapping itself, scripts that only read the grammar and
// the results of a run must leave the count alone.
TEST(ScriptGrammarChanges, ARunThatChangesNothingKeepsTheCount)
{
    luacases::LeaksByDesign leaks;
    const std::string reader = "local e = currentStructure:getElementByName('b')\n"
                               "seen = (seen or 0) + #e:getName() + currentStructure:getElementCount()\n"
                               "return 0\n";
    for (bool debugMessages : {true, false}) {
        SCOPED_TRACE(debugMessages ? "debug messages" : "quiet");
        mappingcases::Mapping mapping(RecordGrammar(mappingcases::ScriptElement("s", reader) + Byte("a") + Byte("b")),
                                      {1, 2, 3, 4}, debugMessages);
        uint64_t before = GrammarModelGeneration();
        bool failed = true;
        EXPECT_EQ(mapping.map(&failed), RC_SUCCESS);
        EXPECT_FALSE(failed);
        EXPECT_EQ(ElementsWithValues(mapping),
                  (std::vector<std::string>{"a 0+8 1", "b 8+8 2", "a 16+8 3", "b 24+8 4"}));
        EXPECT_EQ(GrammarModelGeneration(), before);
    }
}

// Records "Rec" of the length in bytes their first number "n" says, filled
// with one-byte numbers "x"; the script comes first in each record.
std::string SelfLengthGrammar(const std::string &change)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Changed" start="id:1">
<structure name="File" id="1" endian="big" signed="no">
    <structure name="Rec" id="2" repeatmax="unlimited" length="n">
)" + mappingcases::ScriptElement("s", LuaChange(change)) +
           Byte("n") + R"(        <number name="x" type="integer" length="1" repeatmax="unlimited"/>
    </structure>
</structure>
</grammar>
</tgrm>
)";
}

// A script that sets the length of the very structure it is mapped in: like
// any change, it holds from there on, for the structure under way too.  Set
// to text that does not parse, the structure's expression goes while the
// structure under way still has to work its length out: the second record's
// length cannot be computed, so the records end before it, the first stays
// and the run goes on, reading no freed memory (the address sanitizer build
// shows it).
TEST(ScriptGrammarChanges, TheLengthOfTheStructureUnderWay)
{
    luacases::LeaksByDesign leaks;
    for (bool debugMessages : {true, false}) {
        SCOPED_TRACE(debugMessages ? "debug messages" : "quiet");
        mappingcases::Mapping mapping(SelfLengthGrammar("s:setLength('n + 1', o.LENGTH_UNIT_BYTES)"),
                                      {2, 10, 2, 11, 12, 2, 13, 14}, debugMessages);
        bool failed = true;
        EXPECT_EQ(mapping.map(&failed), RC_SUCCESS) << luacases::OutputOf(mapping.log.messages);
        EXPECT_FALSE(failed) << luacases::OutputOf(mapping.log.messages);
        EXPECT_EQ(ElementsWithValues(mapping),
                  (std::vector<std::string>{"n 0+8 2", "x 8+8 10", "n 16+8 2", "x 24+8 11", "x 32+8 12", "n 40+8 2",
                                            "x 48+8 13", "x 56+8 14"}))
            << luacases::OutputOf(mapping.log.messages);

        mappingcases::Mapping broken(SelfLengthGrammar("s:setLength('n +', o.LENGTH_UNIT_BYTES)"),
                                     {2, 10, 2, 11, 2, 12}, debugMessages);
        failed = true;
        EXPECT_EQ(broken.map(&failed), RC_SUCCESS) << luacases::OutputOf(broken.log.messages);
        EXPECT_FALSE(failed) << luacases::OutputOf(broken.log.messages);
        EXPECT_EQ(ElementsWithValues(broken), (std::vector<std::string>{"n 0+8 2", "x 8+8 10"}));
        EXPECT_NE(luacases::OutputOf(broken.log.messages)
                      .find("Structure 'Rec' at pos '2' not mapped: its length cannot be computed (Invalid Context)"),
                  std::string::npos)
            << luacases::OutputOf(broken.log.messages);
    }
}
