// Script elements and element scripts of both languages in a whole mapping:
// records whose body a script maps, read again by python3's struct as the
// independent reading; an engine that cannot serve fails only its elements;
// hostile scripts end their element with a message and keep what was mapped.
#include "mappingcases.h"

#include "testsupport.h"

using mappingcases::Mapping;

namespace {

struct Language {
    const char *name;    // as the grammar names it
    const char *body;    // maps `Pair` as often as the byte before the element says
    const char *collect; // appends the element's value to the file named PATH
};

const Language kLanguages[] = {
    {"Lua",
     "local pair = currentMapper:getCurrentGrammar():getStructureByName(\"Pair\")\n"
     "for i = 1, currentByteView:readByte(currentOffset - 1) do currentMapper:mapStructure(pair) end\n",
     "local f = io.open(\"PATH\", \"a\") f:write(currentValue:getUnsigned(), \"\\n\") f:close()\n"},
    {"Python",
     "pair = currentMapper.getCurrentGrammar().getStructureByName('Pair')\n"
     "for i in range(currentByteView.readByte(currentOffset - 1)):\n"
     "    currentMapper.mapStructure(pair)\n",
     "with open('PATH', 'a') as f:\n    print(currentValue.getUnsigned(), file=f)\n"},
};

std::string Replace(std::string text, const std::string &what, const std::string &with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::string ScriptXml(const std::string &name, const std::string &type, const std::string &language,
                      const std::string &source)
{
    return "<script name=\"" + name + "\" type=\"" + type + "\"><source language=\"" + language + "\"><![CDATA[" +
           source + "]]></source></script>";
}

// Records: a count byte (its element script collects it), a body of that
// many pairs mapped by a script element, a little-endian 16-bit tail.
std::string RecordGrammar(const Language &language, const std::string &collectPath)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Records" start="File">
        <structures>
            <structure name="File">
                <structure name="Record" repeatmin="0" repeatmax="unlimited">
                    <number name="count" type="integer" length="1">)" +
           ScriptXml("collect", "Element", language.name, Replace(language.collect, "PATH", collectPath)) +
           R"(</number>
                    <scriptelement name="body">)" +
           ScriptXml("body", "Element", language.name, language.body) + R"(</scriptelement>
                    <number name="tail" type="integer" length="2" endian="little"/>
                </structure>
            </structure>
            <structure name="Pair">
                <number name="a" type="integer" length="1"/>
                <number name="b" type="integer" length="1"/>
            </structure>
        </structures>
    </grammar>
</tgrm>
)";
}

// The same records read by python3's struct: "name start+length" in bits.
const char kOracle[] = R"py(import struct, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
while pos < len(data):
    (count,) = struct.unpack_from('<B', data, pos)
    print('count %d+8' % (pos * 8))
    pos += 1
    for i in range(count):
        struct.unpack_from('<BB', data, pos)
        print('a %d+8' % (pos * 8))
        print('b %d+8' % (pos * 8 + 8))
        pos += 2
    struct.unpack_from('<H', data, pos)
    print('tail %d+16' % (pos * 8))
    pos += 2
)py";

} // namespace

TEST(ScriptMapping, RecordsMappedByScriptsAgreeWithStruct)
{
    const std::vector<uint8_t> bytes = {2, 1, 2, 3, 4, 0x34, 0x12, 0, 0xff, 0xff, 3,    9,
                                        8, 7, 6, 5, 4, 0,    1,    1, 0xAA, 0xBB, 0x01, 0x00};
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("records.bin"), bytes);
    int status = 1;
    const std::vector<std::string> expected = testsupport::SplitLines(
        testsupport::RunPython(kOracle, testsupport::ShellQuote(dir.file("records.bin")), &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), 20u);
    for (const Language &language : kLanguages) {
        SCOPED_TRACE(language.name);
        const std::string collected = dir.file(std::string(language.name) + ".txt");
        Mapping mapping(RecordGrammar(language, collected), bytes);
        bool failed = true;
        ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
        EXPECT_FALSE(failed) << luacases::OutputOf(mapping.log.messages);
        EXPECT_EQ(mapping.elements(), expected) << luacases::OutputOf(mapping.log.messages);
        // The element script ran once per count, with that count as its value.
        EXPECT_EQ(testsupport::ReadFile(collected), "2\n0\n3\n1\n");
    }
}

namespace {

struct Hostile {
    const char *what;
    const char *language;
    const char *source;
    RC rc;
    bool failed;
    const char *message; // a message the mapping must show
    std::vector<std::string> elements;
};

bool Shows(const std::vector<luacases::Message> &messages, const std::string &text)
{
    for (const auto &m : messages)
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

// A hostile script element between two numbers: the mapping ends with a code
// and a message, or the element fails or is cut and the mapping goes on; the
// program survives, and the results made before stay readable.
TEST(ScriptMapping, HostileScripts)
{
    const std::vector<std::string> both = {"a 0+8", "b 8+8"};
    const Hostile cases[] = {
        // A Lua error ends the mapping with the engine's code; the failed
        // structure's results are cut.
        {"Lua error", "Lua", "error('broken on purpose')", RC_EXECUTE_LUA_SCRIPT, true, "broken on purpose", {}},
        {"Lua wrong return type", "Lua", "return {}", RC_SUCCESS, false,
         "Unhandled script return value of type 'table'", both},
        {"Lua result outside the file",
         "Lua",
         "local e = ostrix.Element(ostrix.ELEMENT_NUMBER, 'x', true)\n"
         "currentMapper:getCurrentResults():addElement(e, 100, 0, ostrix.Value())\nreturn 1",
         RC_EXECUTE_LUA_SCRIPT,
         true,
         "A result ending at bit 808 lies beyond the end of the mapped bytes (24 bits)",
         {}},
        {"Lua length beyond the file",
         "Lua",
         "return 1000",
         RC_SUCCESS,
         false,
         "Scripting element returned length '8000' bits but only 16 bits available",
         {"a 0+8"}},
        // A Python exception is shown with its traceback; the run goes on.
        {"Python exception", "Python", "raise ValueError('broken on purpose')", RC_SUCCESS, false,
         "ValueError: broken on purpose", both},
        {"Python result outside the file", "Python",
         "e = ostrix.Element(ostrix.ELEMENT_NUMBER, 'x', True)\n"
         "currentMapper.getCurrentResults().addElement(e, 100, 0, ostrix.Value())\n",
         RC_SUCCESS, false, "IndexError: A result ending at bit 808 lies beyond the end of the mapped bytes", both},
        {"Python mapping inside its own run", "Python", "currentMapper.process()\n", RC_SUCCESS, false,
         "The structure mapper is mapping already - it cannot start another mapping", both},
        // An engine that cannot serve fails its element, not the mapping.
        {"Binary template without its package",
         "BinaryTemplate",
         "struct { uchar x; } r;",
         RC_SUCCESS,
         true,
         "Binary templates are not available: ImportError: the package 'bintemp' was not found",
         {}},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.what);
        Mapping mapping(mappingcases::GrammarText(mappingcases::Number("a") +
                                                  mappingcases::ScriptElement("hostile", c.source, c.language) +
                                                  mappingcases::Number("b")),
                        {1, 2, 3});
        bool failed = !c.failed;
        EXPECT_EQ(mapping.map(&failed), c.rc);
        EXPECT_EQ(failed, c.failed);
        EXPECT_TRUE(Shows(mapping.log.messages, c.message)) << luacases::OutputOf(mapping.log.messages);
        EXPECT_EQ(mapping.elements(), c.elements);
    }
}

// A script element maps a grammar element with a size limit through the
// running mapper, which moves its offset and remaining size on.
TEST(ScriptMapping, ElementMappedWithSizeByTheScript)
{
    const std::pair<const char *, const char *> scripts[] = {
        {"Lua", "local w = currentMapper:getCurrentGrammar():getStructureByName('Words'):getElementByName('w')\n"
                "local before = currentMapper:getCurrentRemainingSize()\n"
                "local used = currentMapper:mapElementWithSize(w, 2)\n"
                "local f = io.open('PATH', 'w')\n"
                "f:write(before, ' ', used, ' ', currentMapper:getCurrentRemainingSize(), ' ',\n"
                "        currentMapper:getCurrentOffset(), '\\n')\n"
                "f:close()\n"},
        {"Python",
         "w = currentMapper.getCurrentGrammar().getStructureByName('Words').getElementByName('w')\n"
         "before = currentMapper.getCurrentRemainingSize()\n"
         "used = currentMapper.mapElementWithSize(w, 2)\n"
         "with open('PATH', 'w') as f:\n"
         "    print(before, used, currentMapper.getCurrentRemainingSize(), currentMapper.getCurrentOffset(),\n"
         "          file=f)\n"},
    };
    testsupport::TempDir dir;
    for (const auto &script : scripts) {
        SCOPED_TRACE(script.first);
        const std::string seen = dir.file(std::string(script.first) + ".txt");
        const std::string grammar = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Sized" start="File">
        <structures>
            <structure name="File">
                <number name="n" type="integer" length="1"/>
                <scriptelement name="s">)" +
                                    ScriptXml("s", "Element", script.first, Replace(script.second, "PATH", seen)) +
                                    R"(</scriptelement>
                <number name="after" type="integer" length="1"/>
            </structure>
            <structure name="Words">
                <binary name="w" length="remaining"/>
            </structure>
        </structures>
    </grammar>
</tgrm>
)";
        Mapping mapping(grammar, {1, 2, 3, 4});
        bool failed = true;
        ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
        EXPECT_FALSE(failed) << luacases::OutputOf(mapping.log.messages);
        // w would take all that remains but may take only 2 bytes.
        EXPECT_EQ(testsupport::ReadFile(seen), "3 2 1 3\n") << luacases::OutputOf(mapping.log.messages);
        EXPECT_EQ(mapping.elements(), (std::vector<std::string>{"n 0+8", "w 8+16", "after 24+8"}))
            << luacases::OutputOf(mapping.log.messages);
    }
}
