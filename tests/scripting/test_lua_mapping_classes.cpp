// The mapping classes in Lua: Structure, Element, Results, Result and
// StructureMapper as (script, expected output) cases, each run through the
// program's engine and through a plain lua5.2 with the built module.
#include "luacases.h"
#include "tracecapture.h"

#include <algorithm>

using luacases::RunCases;

namespace {

// A mapper kept past its run: each call that maps needs a running mapping.
// The Lua binding ignores the code and answers 0; the mapper's own log gets
// the reason (its file is written when the log goes).
const char kMapperOutsideARun[] = R"lua(local o = ostrix
local g = o.Grammar(nil)
local rec = o.Structure(g)
rec:setName("Rec")
g:addStructure(rec)
g:setStartStructure(rec)
local n = o.Element(o.ELEMENT_NUMBER, "n", true)
n:setLength("1", o.LENGTH_UNIT_BYTES)
rec:appendElement(n)
local bytes = o.ByteArray()
bytes:insertByte(0, 7)
local path = os.tmpname()
local log, source, destination = o.Log(), o.LogSrc(), o.LogDest(path)
log:attachSource(source)
log:attachDestination(destination)
local m = o.StructureMapper(g, bytes, source)
print(m:process():getRootResult():getByteLength())
print(m:mapStructure(rec), m:mapStructureAtPosition(rec, 0, 1), m:mapElementWithSize(n, 1))
m, log, source, destination = nil, nil, nil, nil
collectgarbage()
for line in io.lines(path) do print(line) end
os.remove(path)
)lua";

// The leading 1 is the byte length of the root result after the one real run over a single byte.
// The line of three zeros comes from the three refused calls. The last three lines are read back
// from the log's file, which is why the script first sets its locals to nil and collects: while
// the log is still held, the file need not be complete. Lua evaluates the arguments of print from
// left to right, so the messages stand in the order of the calls. The successful process() before
// them adds no line of its own.
const char kMapperOutsideARunOutput[] = "1\n"
                                        "0\t0\t0\n"
                                        "'mapStructure' needs a running mapping - no structure is being mapped\n"
                                        "'mapStructureAtPosition' needs a running mapping - no structure is being "
                                        "mapped\n"
                                        "'mapElementWithSize' needs a running mapping - no structure is being mapped\n";

} // namespace

// The cases go from single settings up to whole result trees. In the first, a and b are appended
// at indexes 0 and 1, then c is inserted at 0, which gives c, a, b; deleting index 0 leaves a, b
// again. A name or an index that does not exist answers nil and raises no error. A constructor is
// stricter: element type 99 is refused with an error that names the range 0 to 9.
TEST(LuaMappingClasses, BuildMapAndWalk)
{
    // It needs a name: as a local it stays until the test ends, after the last case has run, while
    // an unnamed temporary would be gone before the first one.
    luacases::LeaksByDesign leaks;
    // In the mapped grammar, Rec takes one byte for kind and two for word, and 0x34 0x12 read
    // little-endian is 0x1234, or 4660. The three bytes left over appear as one entry of type 2
    // (structure end) at byte 3, 24 bits long, and getResultByName("Rec") answers that entry. The
    // walk runs backwards from the last result, so each line is inserted at index 1 to print in
    // forward order. In the case with results added by the script, inner holds 16 + 4 bits and its
    // end at byte 3 adds the missing 4. The structure loose, added with false, leaves outer at 24
    // bits instead of 48.
    RunCases({
        {"a structure's own settings and its elements",
         R"lua(local o = ostrix
local g = o.Grammar(nil)
local s = o.Structure(g)
g:addStructure(s)
s:setName("Header")
s:setDescription("The file's header")
s:setAlignment(4)
s:setDisabled(true)
print(s:getName(), s:getDescription(), s:getAlignment(), s:getDisabled(), s:getGrammar():getStructureCount())
local a = o.Element(o.ELEMENT_NUMBER, "a", true)
local b = o.Element(o.ELEMENT_STRING, "b", true)
local c = o.Element(o.ELEMENT_BINARY, "c", true)
print(s:appendElement(a), s:appendElement(b), s:getElementCount())
s:insertElementAtIndex(c, 0)
print(s:getElementCount(), s:getElementByIndex(0):getName(), s:getElementByIndex(2):getName())
print(s:getElementByName("b"):getName(), s:getElementByName("z"), s:getElementByIndex(7))
s:deleteElementAtIndex(0)
print(s:getElementCount(), s:getElementByIndex(0):getName(), a:getEnclosingStructure():getName())
s:setDefaultEncoding("UTF-16")
print(s:getDefaultEncoding())
)lua",
         "Header\tThe file's header\t4\ttrue\t1\n"
         "0\t1\t2\n"
         "3\tc\tb\n"
         "b\tnil\tnil\n"
         "2\ta\tHeader\n"
         "UTF-16\n"},
        {"an element's settings by kind",
         R"lua(local o = ostrix
local n = o.Element(o.ELEMENT_NUMBER, "count", true)
n:setLength("2", o.LENGTH_UNIT_BYTES)
n:setSigned(true)
n:setEndianness(o.ENDIAN_BIG)
print(n:getName(), n:getType() == o.ELEMENT_NUMBER, n:getLength(), n:getLengthUnit() == o.LENGTH_UNIT_BYTES, n:isSigned())
-- a float of two bytes becomes one of four
n:setNumberType(o.Element_NUMBER_FLOAT)
n:setNumberDisplayType(o.NUMBER_DISPLAY_HEX)
n:setDescription("How many")
print(n:getLength(), n:getLengthUnit() == o.LENGTH_UNIT_BITS)
print(n:getEndianness() == o.ENDIAN_BIG, n:getNumberType() == o.Element_NUMBER_FLOAT, n:getNumberDisplayType() == o.NUMBER_DISPLAY_HEX, n:getDescription())
n:setLength("size * 2", o.LENGTH_UNIT_BITS)
print(n:getLength(), n:getLengthUnit() == o.LENGTH_UNIT_BITS)
n:setName("total")
n:setMustMatch(true)
print(n:getName(), n:mustMatch())
local v = o.Value() v:setName("ONE") v:setUnsigned(1)
n:addFixedValue(v)
local s = o.Element(o.ELEMENT_STRING, "text", true)
s:setEncoding("UTF-8")
print(s:getEncoding(), s:getType() == o.ELEMENT_STRING)
-- a number's methods on a string element are refused and change nothing
s:setSigned(true)
print(s:isSigned(), n:getEncoding())
print(pcall(o.Element, 99, "x", true))
)lua",
         "count\ttrue\t2\ttrue\ttrue\n"
         "32\ttrue\n"
         "true\ttrue\ttrue\tHow many\n"
         "size * 2\ttrue\n"
         "total\ttrue\n"
         "UTF-8\ttrue\n"
         "false\tnil\n"
         "false\tError in new_Element (arg 1), eType of type 'STRUCTURE_ELEMENT_TYPE': 99 is none of its values "
         "(0 to 9)\n"},
        {"a grammar built, mapped and its results walked",
         R"lua(local o = ostrix
-- A grammar built by the script: records of a kind byte with fixed values
-- and a little-endian word, mapped and walked.
local g = o.Grammar(nil)
local rec = o.Structure(g)
rec:setName("Rec")
g:addStructure(rec)
g:setStartStructure(rec)
rec:setDefaultEndianness(o.ENDIAN_LITTLE)
local kind = o.Element(o.ELEMENT_NUMBER, "kind", true)
kind:setLength("1", o.LENGTH_UNIT_BYTES)
for i, name in ipairs({"A", "B"}) do
  local v = o.Value() v:setName(name) v:setUnsigned(i) kind:addFixedValue(v)
end
rec:appendElement(kind)
local word = o.Element(o.ELEMENT_NUMBER, "word", true)
word:setLength("2", o.LENGTH_UNIT_BYTES)
rec:appendElement(word)
local bytes = o.ByteArray()
for i, b in ipairs({1, 0x34, 0x12, 2, 0xff, 0x00}) do bytes:insertByte(i - 1, b) end
local m = o.StructureMapper(g, bytes, o.LogSrc())
local r = m:process()
local lines = {}
local res = r:getLastResult()
while res do
  local el = res:getElement()
  local v = res:getValue()
  table.insert(lines, 1, table.concat({res:getType(), res:getLevel(), res:getIteration(), res:getStartBytePos(),
      res:getStartBitPos(), res:getByteLength(), res:getBitLength(), tostring(res:getName()),
      tostring(el and el:getName()), tostring(v and v:getUnsigned()), tostring(v and v:getName())}, " "))
  res = r:getPrevResult(res)
end
for _, l in ipairs(lines) do print(l) end
print(r:getRootResult():getType(), r:getResultByName("Rec"):getStartBytePos(), r:getResultByName("Nope"))
print(m:getCurrentResults() ~= nil, m:getCurrentStructure(), m:getCurrentOffset())
-- outside a run a mapping call does nothing and answers nothing
print(m:mapStructure(rec))
)lua",
         "1 0 0 0 0 6 48 nil nil nil nil\n"
         "1 1 0 0 0 6 48 Rec nil nil nil\n"
         "3 2 0 0 0 1 8 kind kind 1 nil\n"
         "3 2 0 1 8 2 16 word word 4660 nil\n"
         "2 2 0 3 24 3 24 Rec nil nil nil\n"
         "1\t3\tnil\n"
         "true\tnil\t0\n"
         "0\n"},
        {"mapper calls outside a run are refused with a message", kMapperOutsideARun, kMapperOutsideARunOutput},
        {"results added by the script, with and without their size in the enclosing structure",
         R"lua(local o = ostrix
-- Results made by the script: a structure that adds its size to the one
-- around it and one that does not.
local g = o.Grammar(nil)
local outer, inner, loose = o.Structure(g), o.Structure(g), o.Structure(g)
local e = o.Element(o.ELEMENT_NUMBER, "e", true)
local r = o.Results()
local v = o.Value() v:setUnsigned(7)
local so = r:addStructureStart(outer, 0, 0, "outer", true)
local si = r:addStructureStart(inner, 0, 0, "inner", true)
r:addElement(e, 2, 0, v)
r:addElementBits(e, 4, 1, v)
r:addStructureEnd(3)
local sl = r:addStructureStart(loose, 3, 0, "loose", false)
r:addElement(e, 3, 0, v)
r:addStructureEnd(6)
print(so:getBitLength(), si:getBitLength(), sl:getBitLength())
print(r:getResultByName("inner"):getBitLength(), r:getResultByName("loose"):getStartBytePos(), r:getResultByName("e"):getIteration())
local walk = {}
local x = r:getLastResult()
while x do
  walk[#walk + 1] = x:getType() .. ":" .. x:getLevel() .. ":" .. x:getStartBitPos() .. "+" .. x:getBitLength()
  x = r:getPrevResult(x)
end
print(table.concat(walk, " "))
)lua",
         "24\t24\t24\n"
         "24\t3\t0\n"
         "3:3:24+24 1:2:24+24 2:3:20+4 3:3:16+4 3:3:0+16 1:2:0+24 1:1:0+24 1:0:0+24\n"},
    });
}

// The refusals' code, which the Lua binding does not pass on: 12, once for
// each call, in the trace.
TEST(LuaMappingClasses, MapperCallsOutsideARunFailWithInvalidContext)
{
    // Declared before the engine, so it is destroyed after it and still in place while the engine
    // shuts down.
    luacases::LeaksByDesign leaks;
    // The capture has to exist before the script runs, or the refusals would be traced with nobody
    // collecting them. It also has to outlive the checks below, which read its lines.
    testsupport::TraceCapture trace;
    // The test drives an engine directly instead of going through RunCases, because the codes
    // appear in the program's trace and a plain lua5.2 has none.
    luacases::Engine engine;
    // The run succeeds although three calls inside it are refused: a refusal reaches the script as
    // the answer 0, not as a Lua error that would end it.
    EXPECT_EQ(engine.run(kMapperOutsideARun), RC_SUCCESS);
    // Checking the output first shows that the script got as far as its last line, so the count
    // below belongs to a complete run.
    EXPECT_EQ(engine.output(), kMapperOutsideARunOutput);
    const std::vector<std::string> &lines = trace.lines();
    // Exactly three lines must match, one each for mapStructure, mapStructureAtPosition and
    // mapElementWithSize. A fourth would mean that the valid process() call also met the error, or
    // that one refusal was traced twice. If the count is off, the whole trace is printed with the
    // failure.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                // The text may stand anywhere in the line, so whatever else the
                                // trace writes around it does not matter. A line counts once
                                // however often the text occurs in it.
                                return line.find("Encountered error 'Invalid Context' ('12')") != std::string::npos;
                            }),
              3)
        << trace.text();
}

// The script measures the resident memory of its own process, so it depends on Linux and its
// /proc. It never calls the collector itself: the automatic collection has to keep up.
TEST(LuaMappingClasses, MappingInALoopKeepsMemoryFlat)
{
    // Each process() makes a Results that the script's object holds; the
    // collector must release them as fast as the loop makes them.
    luacases::LeaksByDesign leaks;
    // The second number in statm is the count of resident pages, and times 4 it gives KiB where
    // pages have 4 KiB. The first 200 runs let the heap reach its working size before the base is
    // taken. After that, 1500 runs may add less than 4096 KiB, about 2.7 KiB a run, so a loss of 3
    // KiB each time would reach 4500 and fail. In that case the script prints the growth instead
    // of true, and the mismatch shows the number.
    RunCases({{"process() 1500 times",
               R"lua(local o = ostrix
local g = o.Grammar(nil)
local s = o.Structure(g) s:setName("R") g:addStructure(s) g:setStartStructure(s)
local e = o.Element(o.ELEMENT_NUMBER, "n", true) e:setLength("1", o.LENGTH_UNIT_BYTES) s:appendElement(e)
local b = o.ByteArray() b:insertByte(0, 1) b:insertByte(1, 2)
local m = o.StructureMapper(g, b, o.LogSrc())
local function rss()
  local f = io.open("/proc/self/statm") local t = f:read("*a") f:close()
  return tonumber(t:match("%d+ (%d+)")) * 4
end
for i = 1, 200 do m:process():getRootResult() end
local base = rss()
for i = 1, 1500 do m:process():getRootResult() end
local grown = rss() - base
print(grown < 4096 or grown)
)lua",
               "true\n"}});
}
