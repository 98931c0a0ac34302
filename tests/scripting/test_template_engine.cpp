// The binary-template engine against a stand-in for the template package:
// what the engine hands the package (the template, the mapped bytes at the
// element's start, the running mapper), what it does with the bits answered,
// and the failures the package can cause.  The real package has tests of its
// own; these hold the engine to its side of the contract.
#include "mappingcases.h"

#include "qorstring.h"
#include "qoscript.h"
#include "scriptengineapi.h"
#include "scriptmodule.h"
#include "testsupport.h"

#include <algorithm>
#include <filesystem>
#include <malloc.h>

using mappingcases::GrammarText;
using mappingcases::Mapping;
using mappingcases::Number;
using mappingcases::ScriptElement;

namespace {

// The stand-in: the template's first word says what to do.
const char kPackage[] = R"py(import sys

import ostrix

# Standard error reaches the mapping's messages as errors, which a mapping
# delivers also when it succeeds.
print("bintemp loaded", file=sys.stderr)


def parseBinaryTemplate(template, data, mapper=None, folder=None):
    kind, _, argument = template.partition(" ")
    if kind == "where":
        print("at %d of %d, %s, folder %s" % (data.tell(), data.seek(0, 2), type(mapper).__name__, folder),
              file=sys.stderr)
        return 0
    if kind == "add":
        count = int(argument)
        results = mapper.getCurrentResults()
        element = ostrix.Element(ostrix.ELEMENT_NUMBER, "t", True)
        element.setLength(str(count), ostrix.LENGTH_UNIT_BYTES)
        value = ostrix.Value()
        value.setUnsigned(int.from_bytes(data.read(count), "big"))
        results.addElement(element, count, 0, value)
        return count * 8
    if kind == "return":
        return eval(argument)
    if kind == "half":
        results = mapper.getCurrentResults()
        results.addElement(ostrix.Element(ostrix.ELEMENT_NUMBER, "t", True), 1, 0, ostrix.Value())
        raise ValueError(argument)
    raise NotImplementedError(kind)
)py";

// The program's folder with the stand-in package as bintemp/.
class Package {
public:
    Package()
    {
        std::filesystem::create_directories(dir_.file("bintemp"));
        testsupport::WriteFile(dir_.file("bintemp/__init__.py"), std::string(kPackage));
        HSTRING folder = nullptr;
        EXPECT_EQ(StringCreateFromUtf8String(&folder, nullptr, dir_.path().c_str()), RC_SUCCESS);
        EXPECT_EQ(ScriptingInitialize(), RC_SUCCESS);
        EXPECT_EQ(ScriptingInitializeModule(SCRIPT_LANGUAGE_BINARY_TEMPLATE, folder), RC_SUCCESS);
        StringDestroy(folder);
    }

private:
    testsupport::TempDir dir_;
};

std::string TemplateGrammar(const std::string &source)
{
    return GrammarText(Number("a") + ScriptElement("template", source, "BinaryTemplate") + Number("b"));
}

std::vector<std::string> Texts(const std::vector<luacases::Message> &messages, const std::string &category)
{
    std::vector<std::string> texts;
    for (const auto &m : messages)
        if (m.category == category)
            texts.push_back(m.text);
    return texts;
}

} // namespace

// The package gets the template, the bytes at the element's start, the
// running mapper and the folder of the grammar's file (none for a grammar
// without a file); it is loaded once per process, not once per mapping.
TEST(TemplateEngine, WhatThePackageGets)
{
    Package package;
    for (int run = 0; run < 2; run++) {
        Mapping mapping(TemplateGrammar("where"), {1, 2, 3});
        if (run == 1) {
            HSTRING path = nullptr;
            ASSERT_EQ(StringCreateFromUtf8String(&path, nullptr, "/grammars/here/g.grammar"), RC_SUCCESS);
            ASSERT_EQ(GrammarSetFilePath(mapping.grammar(), path), RC_SUCCESS);
            StringDestroy(path);
        }
        bool failed = true;
        ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
        EXPECT_FALSE(failed) << luacases::OutputOf(mapping.log.messages);
        std::vector<std::string> printed;
        for (const auto &m : mapping.log.messages)
            if (m.category == "PYT")
                printed.push_back(m.text);
        if (run == 0)
            EXPECT_EQ(printed, (std::vector<std::string>{"Python: 'bintemp loaded'",
                                                         "Python: 'at 1 of 3, StructureMapper, folder None'"}));
        else
            EXPECT_EQ(printed,
                      (std::vector<std::string>{"Python: 'at 1 of 3, StructureMapper, folder /grammars/here/'"}));
        // A template that processes nothing consumes nothing.
        EXPECT_EQ(mapping.elements(), (std::vector<std::string>{"a 0+8", "b 8+8"}));
    }
}

// The element consumes exactly the bits the package answers, and the
// package's results are in the mapping's results.
TEST(TemplateEngine, TheBitsAnsweredAreConsumed)
{
    Package package;
    Mapping mapping(TemplateGrammar("add 2"), {1, 2, 3, 4});
    bool failed = true;
    ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
    EXPECT_FALSE(failed) << luacases::OutputOf(mapping.log.messages);
    EXPECT_EQ(mapping.elements(), (std::vector<std::string>{"a 0+8", "t 8+16", "b 24+8"}));
}

// Answers that are no length fail the element with a message; the mapping
// itself ends normally.
TEST(TemplateEngine, AnswersThatAreNoLength)
{
    Package package;
    const std::pair<const char *, const char *> cases[] = {
        {"return -8", "Binary template returned no valid length: '-8'"},
        {"return 'eight'", "Binary template returned no valid length: 'eight'"},
        {"return 2.5", "Binary template returned no valid length: '2.500000'"},
        {"return True", "Binary template returned no valid length: 'true'"},
        {"return 17", "Binary template returned no valid length: '17'"},
        {"return None", "Binary template returned no valid length: 'nothing'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        Mapping mapping(TemplateGrammar(c.first), {1, 2, 3});
        bool failed = false;
        ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
        EXPECT_TRUE(failed);
        std::vector<std::string> errors = Texts(mapping.log.messages, "SCR");
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.second), errors.end())
            << luacases::OutputOf(mapping.log.messages);
    }
}

// An exception shows its traceback and ends the call, and the mapping, with 53.
TEST(TemplateEngine, AnExceptionEndsTheCall)
{
    Package package;
    Mapping mapping(TemplateGrammar("half broken on purpose"), {1, 2, 3});
    bool failed = false;
    EXPECT_EQ(mapping.map(&failed), RC_CALL_PYTHON_METHOD);
    EXPECT_TRUE(failed);
    std::vector<std::string> python = Texts(mapping.log.messages, "PYT");
    ASSERT_FALSE(python.empty());
    EXPECT_EQ(python.back(), "Python: 'ValueError: broken on purpose'");
    EXPECT_EQ(Texts(mapping.log.messages, "SCR"),
              (std::vector<std::string>{"Error calling Python method 'parseBinaryTemplate'"}));
}

namespace {

HSTRING FolderText(const std::string &path)
{
    HSTRING folder = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&folder, nullptr, path.c_str()), RC_SUCCESS);
    return folder;
}

int64_t HeapInUse()
{
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<int64_t>(heap.uordblks + heap.hblkhd);
}

} // namespace

// Setting the module up again, as every start of a program or test may,
// keeps only the newest: the ones before are given back.
TEST(TemplateEngine, SettingUpAgainKeepsOnlyTheNewestModule)
{
    testsupport::TempDir dir;
    HSTRING folder = FolderText(dir.path());
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(ScriptingInitializeModule(SCRIPT_LANGUAGE_BINARY_TEMPLATE, folder), RC_SUCCESS);
    const int64_t before = HeapInUse();
    for (int i = 0; i < 400; i++)
        ASSERT_EQ(ScriptingInitializeModule(SCRIPT_LANGUAGE_BINARY_TEMPLATE, folder), RC_SUCCESS);
    // About 2.5 KB a module: 400 of them kept would be a megabyte.
    EXPECT_LT(HeapInUse() - before, 64 * 1024);
    StringDestroy(folder);
}

// An engine keeps the module it was made with: one set up meanwhile (here
// with a folder without the package) changes nothing for it.
TEST(TemplateEngine, AnEngineKeepsItsModule)
{
    Package package;
    luacases::MessageLog log;
    ScriptEngine *engine = nullptr;
    ASSERT_EQ(ScriptEngineCreate(&engine, SCRIPT_ENGINE_MODE_APPLICATION, SCRIPT_LANGUAGE_BINARY_TEMPLATE, log.source(),
                                 nullptr),
              RC_SUCCESS);
    testsupport::TempDir empty;
    HSTRING folder = FolderText(empty.path());
    ASSERT_EQ(ScriptingInitializeModule(SCRIPT_LANGUAGE_BINARY_TEMPLATE, folder), RC_SUCCESS);
    StringDestroy(folder);
    Script *script = nullptr;
    HSTRING source = FolderText("where");
    ASSERT_EQ(ScriptCreate(&script), RC_SUCCESS);
    ASSERT_EQ(ScriptSetLanguage(script, SCRIPT_LANGUAGE_BINARY_TEMPLATE), RC_SUCCESS);
    ASSERT_EQ(ScriptSetSource(script, source), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS) << luacases::OutputOf(log.messages);
    EXPECT_EQ(ScriptEngineDestroy(engine), RC_SUCCESS);
    ScriptDestroy(script);
    StringDestroy(source);
}
