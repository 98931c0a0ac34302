// Value, Mask, Grammar and GrammarManager from Lua, through lua5.2 with the
// built module and through the program's engine.
#include "luacases.h"

#include "mask.h"
#include "qorstring.h"
#include "testsupport.h"
#include "tracecapture.h"

using luacases::Case;
using luacases::RunCases;

TEST(LuaGrammarClasses, Value)
{
    RunCases({
        {"a new value",
         R"lua(local v = ostrix.Value()
print(v:getType(), v:getName(), v:getUnsigned(), v:getUnsignedNumber(), v:getSigned(), v:getFloat(), v:getString())
print(v.dummy, v:tostring(), ostrix.Value.tostring)
v:setName("size")
print(v:getName())
v:setName(nil)
print(v:getName())
)lua",
         "0\tnil\t0\t0\t0\t0\tnil\n1\tValue\tnil\nsize\nnil\n"},
        {"contents and their conversions",
         R"lua(local v = ostrix.Value()
v:setString("12")
print(v:getType(), v:getUnsigned(), v:getSigned(), v:getFloat(), v:getString())
v:setString("12x")
print(v:getSigned(), v:getString())
v:setFloat(-2.7)
print(v:getType(), v:getSigned(), v:getFloat(), v:getString())
v:setUnsigned(2^64)
print(v:getType(), v:getFloat() == 2^64, v:getUnsigned() == 2^64, v:getSigned())
v:setUnsigned(-1)
print(v:getSigned())
v:setSigned(-5)
print(v:getType(), v:getSigned(), v:getUnsigned() == 2^64 - 5, v:getFloat())
v:setSigned(3.9)
print(v:getSigned())
v:setString(nil)
print(v:getType(), v:getString())
)lua",
         "6\t12\t12\t12\t12\n12\t12x\n5\t-2\t-2.7\tnil\n3\ttrue\ttrue\t-1\n-1\n4\t-5\ttrue\t-5\n3\n6\tnil\n"},
    });
}

TEST(LuaGrammarClasses, ValueTrace)
{
    testsupport::TraceCapture trace;
    luacases::Engine engine;
    EXPECT_EQ(engine.run("local v = ostrix.Value() v:setString('12x') print(v:getSigned())"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "12\n");
    EXPECT_TRUE(trace.contains("Not whole string '12x' converted to number"));
}

TEST(LuaGrammarClasses, Mask)
{
    RunCases({
        {"a new mask",
         R"lua(local m = ostrix.Mask()
print(m:getName(), m:getDescription(), m:getValue(), m.dummy)
)lua",
         "nil\tnil\t0\t1\n"},
    });
}

// A mask with a name and a description, handed to a script as a global.
TEST(LuaGrammarClasses, MaskGivenToAScript)
{
    Mask *mask = nullptr;
    ASSERT_EQ(MaskCreate(&mask), RC_SUCCESS);
    HSTRING name = nullptr, description = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&name, nullptr, "low"), 0);
    ASSERT_EQ(StringCreateFromUtf8String(&description, nullptr, "the low bits"), 0);
    ASSERT_EQ(MaskSetName(mask, name), RC_SUCCESS);
    ASSERT_EQ(MaskSetDescription(mask, description), RC_SUCCESS);
    ASSERT_EQ(MaskSetValue(mask, 0x0F), RC_SUCCESS);
    {
        luacases::Engine engine;
        ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "mask", "Mask", mask), RC_SUCCESS);
        EXPECT_EQ(engine.run("print(mask:getName(), mask:getDescription(), mask:getValue(), mask.dummy)"), RC_SUCCESS);
        // The description is the description, not the name again.
        EXPECT_EQ(engine.output(), "low\tthe low bits\t15\t1\n");
    }
    StringDestroy(name);
    StringDestroy(description);
    EXPECT_EQ(MaskDestroy(mask), RC_SUCCESS);
}

namespace {

// Writes a small grammar file; the script reads it, rearranges its
// structures, writes it and reads the copy back.
const char kGrammarScript[] = R"lua(local path = os.tmpname()
local file = io.open(path, "wb")
file:write([[<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.10">
    <grammar name="Pairs" start="First" uti="public.pairs" fileextension="prs">
        <description>Two structures</description>
        <structures>
            <structure name="First">
                <number name="a" type="integer" length="1"/>
            </structure>
            <structure name="Second">
                <binary name="b" length="2"/>
            </structure>
        </structures>
    </grammar>
</tgrm>
]])
file:close()
local g = ostrix.Grammar(nil)
print(g:getStructureCount(), g:getName(), swig_type(g:getRootNode()), g.dummy == 0x4D415247)
g:readFromFile(path)
print(g:getName(), g:getDescription(), g:getUTI(), g:getFileExtension(), g:getStructureCount())
local first, second = g:getStructureByName("First"), g:getStructureByIndex(1)
print(swig_type(first), first == g:getStructureByIndex(0), second == g:getStructureByName("Second"))
print(g:getStructureByName("Third"), g:getStructureByIndex(2), g:getStructureByIndex(-1), g:getStructureByName(nil))
-- The start structure keeps a structure alive while it is out of the grammar.
g:deleteStructureAtIndex(0)
g:addStructure(first)
print(g:getStructureCount(), g:getStructureByIndex(0) == second, g:getStructureByIndex(1) == first)
g:setStartStructure(second)
g:deleteStructureAtIndex(0)
print(g:getStructureCount())
g:insertStructureAtIndex(second, 0)
print(g:getStructureByIndex(0) == second, g:getStructureByIndex(1) == first)
g:addStructure(nil)
g:insertStructureAtIndex(nil, 0)
g:deleteStructureAtIndex(5)
g:setName("Pairs 2")
g:setDescription(nil)
g:setUTI("public.pairs2")
g:setFileExtension("pr2")
local copy = path .. ".copy"
g:writeToFile(copy)
file = io.open(copy, "rb")
local text = file:read("*a")
file:close()
print(text:match('<tgrm version="([^"]*)"'))
local h = ostrix.Grammar(nil)
h:readFromFile(copy)
print(h:getName(), h:getDescription(), h:getUTI(), h:getFileExtension(), h:getStructureCount())
print(h:getStructureByIndex(0) == h:getStructureByName("Second"), h:getStructureByIndex(1) == h:getStructureByName("First"))
h:readFromFile("/nonexistent-folder/none.grammar")
print(h:getStructureCount())
os.remove(path)
os.remove(copy)
)lua";

} // namespace

TEST(LuaGrammarClasses, Grammar)
{
    RunCases({
        {"read, rearrange, write and read back", kGrammarScript,
         "0\tnil\tstruct Structure *|Structure *\ttrue\n"
         "Pairs\tTwo structures\tpublic.pairs\tprs\t2\n"
         "struct Structure *|Structure *\ttrue\ttrue\n"
         "nil\tnil\tnil\tnil\n"
         "2\ttrue\ttrue\n"
         "1\n"
         "true\ttrue\n"
         "1.12\n"
         "Pairs 2\tnil\tpublic.pairs2\tpr2\t2\n"
         "true\ttrue\n"
         "2\n"},
        {"texts: equal, cleared, with a percent sign",
         R"lua(local g = ostrix.Grammar(nil)
g:setName("100% %s")
g:setName("100% %s")
g:setDescription("")
print(g:getName(), g:getDescription())
g:setName(nil)
print(g:getName())
)lua",
         "100% %s\tnil\nnil\n"},
    });
}

TEST(LuaGrammarClasses, GrammarManager)
{
    // A grammar and the manager it registers with hold each other; neither
    // goes when the script drops them.
    luacases::Case registered = {"a grammar registered with a new manager",
                                 R"lua(local m = ostrix.GrammarManager()
print(m.dummy == 0x414D5247, swig_type(m))
local g = ostrix.Grammar(m)
print(g:getStructureCount(), g.dummy == 0x4D415247)
print(pcall(ostrix.GrammarManager, 1))
)lua",
                                 "true\tstruct GrammarManager *|GrammarManager *\n0\ttrue\n"
                                 "false\tError in GrammarManager::GrammarManager expected 0..0 args, got 1\n"};
    luacases::LeaksByDesign leaks;
    RunCases({registered});
}
