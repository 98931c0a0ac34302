// Script elements and element scripts of both languages in a whole mapping:
// records whose body a script maps, read again by python3's struct as the
// independent reading; an engine that cannot serve fails only its elements;
// hostile scripts end their element with a message and keep what was mapped.
#include "coreobjects.h"
#include "mappingcases.h"

#include "grammarmgr.h"
#include "testsupport.h"

#include <sstream>
#include <sys/stat.h>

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

// While it lives, binary templates are set up from a folder without their
// package.
class TemplatesWithoutPackage {
public:
    TemplatesWithoutPackage()
    {
        EXPECT_EQ(ScriptingInitialize(), RC_SUCCESS);
        HSTRING folder = nullptr;
        EXPECT_EQ(StringCreateFromUtf8String(&folder, nullptr, empty_.path().c_str()), RC_SUCCESS);
        EXPECT_EQ(ScriptingInitializeModule(SCRIPT_LANGUAGE_BINARY_TEMPLATE, folder), RC_SUCCESS);
        StringDestroy(folder);
    }

private:
    testsupport::TempDir empty_;
};

// A hostile script element between two numbers: the mapping ends with a code
// and a message, or the element fails or is cut and the mapping goes on; the
// program survives, and the results made before stay readable.
TEST(ScriptMapping, HostileScripts)
{
    // whatever module an earlier test of the process set up
    TemplatesWithoutPackage templates;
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

namespace {

bool Exists(const std::string &path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// A policy that answers as told and records whose scripts it was asked about.
struct Policy {
    bool allow = false;
    std::vector<std::string> asked; // the grammars' names
    static RC Decide(void *context, HGRAMMAR grammar, bool *allowed)
    {
        auto *policy = static_cast<Policy *>(context);
        HSTRING name = nullptr;
        GrammarQueryName(grammar, &name);
        policy->asked.push_back(name ? StringGetUTF8String(name) : "");
        *allowed = policy->allow;
        return RC_SUCCESS;
    }
};

} // namespace

// A grammar whose scripts a policy withholds runs none, in any language: its
// element scripts do not run, its script elements are not mapped, the
// mapping says so and maps the rest.  The policy is asked once per mapping,
// and only when a script would run.
TEST(ScriptMapping, WithheldScriptsRunInNoLanguage)
{
    // whatever module an earlier test of the process set up
    TemplatesWithoutPackage templates;
    testsupport::TempDir dir;
    const std::string marks = dir.file("marks");
    const std::string lua = "local f = io.open('" + marks + "', 'a') f:write('ran') f:close()";
    const std::string python = "with open('" + marks + "', 'a') as f:\n    f.write('ran')\n";
    struct Case {
        const char *what;
        std::string elements;
        bool scriptElement;
    } cases[] = {
        {"Lua element script",
         "<number name=\"a\" type=\"integer\" length=\"1\">" + ScriptXml("a", "Element", "Lua", lua) + "</number>\n",
         false},
        {"Python element script",
         "<number name=\"a\" type=\"integer\" length=\"1\">" + ScriptXml("a", "Element", "Python", python) +
             "</number>\n",
         false},
        {"Lua script element", mappingcases::Number("a") + mappingcases::ScriptElement("s", lua + "\nreturn 0", "Lua"),
         true},
        {"Python script element", mappingcases::Number("a") + mappingcases::ScriptElement("s", python, "Python"), true},
        {"binary template", mappingcases::Number("a") + mappingcases::ScriptElement("s", "uchar x;", "BinaryTemplate"),
         true},
        {"no script at all", mappingcases::Number("a"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool allow : {false, true}) {
            std::remove(marks.c_str());
            Mapping mapping(mappingcases::GrammarText(c.elements + mappingcases::Number("b")), {1, 2, 3});
            Policy policy;
            policy.allow = allow;
            ASSERT_EQ(StructureMapperSetScriptPolicy(mapping.mapper(), &Policy::Decide, &policy), RC_SUCCESS);
            bool failed = false;
            EXPECT_EQ(mapping.map(&failed), RC_SUCCESS);
            const bool scripted = c.elements.find("<script ") != std::string::npos;
            EXPECT_EQ(policy.asked, scripted ? std::vector<std::string>{"Scripted"} : std::vector<std::string>{});
            const std::string disabled = "The scripts of the grammar 'Scripted' are disabled: they did not run, and "
                                         "the elements that need them are not mapped";
            if (allow) {
                EXPECT_FALSE(Shows(mapping.log.messages, disabled));
                if (c.what != std::string("binary template") && scripted) {
                    EXPECT_EQ(testsupport::ReadFile(marks), "ran") << luacases::OutputOf(mapping.log.messages);
                }
                continue;
            }
            EXPECT_FALSE(Exists(marks));
            EXPECT_EQ(Shows(mapping.log.messages, disabled), scripted) << luacases::OutputOf(mapping.log.messages);
            if (c.scriptElement) {
                EXPECT_TRUE(Shows(mapping.log.messages, "Element 's' not mapped: the grammar's scripts are disabled"));
            } else {
                EXPECT_FALSE(failed);
                EXPECT_EQ(mapping.elements(), (std::vector<std::string>{"a 0+8", "b 8+8"}));
            }
        }
    }
}

// A grammar mapped through a grammar-reference element asks the policy for
// itself: a grammar of the user's own does not lend its consent to a
// downloaded grammar it refers to.
TEST(ScriptMapping, ReferencedGrammarsAskForTheirOwnScripts)
{
    testsupport::TempDir dir;
    const std::string marks = dir.file("marks");
    testsupport::WriteFile(
        dir.file("inner.grammar"),
        std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Inner" start="Top">
        <structures>
            <structure name="Top">
                <number name="n" type="integer" length="1">)") +
            ScriptXml("n", "Element", "Lua", "local f = io.open('" + marks + "', 'a') f:write('inner') f:close()") +
            R"(</number>
            </structure>
        </structures>
    </grammar>
</tgrm>
)");
    testsupport::WriteFile(dir.file("outer.grammar"), std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Outer" start="File">
        <structures>
            <structure name="File">
                <number name="lead" type="integer" length="1"/>
                <grammarref name="embedded" filename="inner.grammar"/>
            </structure>
        </structures>
    </grammar>
</tgrm>
)"));
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    for (bool allow : {false, true}) {
        std::remove(marks.c_str());
        GrammarMgr *registry = nullptr;
        ASSERT_EQ(GrammarMgrCreate(&registry), RC_SUCCESS);
        HSTRING folder = nullptr, path = nullptr;
        StringCreateFromUtf8String(&folder, nullptr, dir.path().c_str());
        StringCreateFromUtf8String(&path, nullptr, dir.file("outer.grammar").c_str());
        ASSERT_EQ(GrammarMgrSetGrammarFolder(registry, folder), RC_SUCCESS);
        HGRAMMAR outer = nullptr;
        ASSERT_EQ(GrammarMgrReadGrammarFile(registry, nullptr, path, nullptr, &outer), RC_SUCCESS);
        ByteArray *array = nullptr;
        ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        ASSERT_EQ(ByteArrayInsertBytes(array, 0, "\x01\x02", 2), RC_SUCCESS);
        luacases::MessageLog log;
        StructureMapper *mapper = nullptr;
        ASSERT_EQ(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, outer, array, log.source()),
                  RC_SUCCESS);
        Policy policy;
        policy.allow = allow;
        ASSERT_EQ(StructureMapperSetScriptPolicy(mapper, &Policy::Decide, &policy), RC_SUCCESS);
        HPARSINGRESULTS results = nullptr;
        ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
        bool failed = true;
        EXPECT_EQ(StructureMapperProcessFile(mapper, results, &failed), RC_SUCCESS);
        EXPECT_FALSE(failed) << luacases::OutputOf(log.messages);
        EXPECT_EQ(policy.asked, std::vector<std::string>{"Inner"});
        EXPECT_EQ(Exists(marks), allow) << luacases::OutputOf(log.messages);
        StructureMapperDestroy(mapper);
        ResultsDestroy(results);
        ByteArrayDestroy(array);
        GrammarDestroy(outer);
        testsupport::DestroyRegistry(registry);
        StringDestroy(folder);
        StringDestroy(path);
    }
}
