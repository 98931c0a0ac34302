// The mapping classes in Python: Structure, Element, Results, Result and
// StructureMapper as (script, expected output) cases, each run through the
// program's engine and through a plain python3.11 with the built module.
#include "pycases.h"

// The four scripts share nothing: each imports the module, makes its own objects and prints what
// it reads back, so one can change without touching the others. The expected text fixes values,
// their order and the exception messages. Refused calls are covered too: an index out of range is
// an IndexError, while a call in the wrong context or a mapper with no log source is an OSError,
// and the message names the core function that refused. A lookup by name that finds nothing gives
// None instead of raising.
TEST(PythonMappingClasses, BuildMapAndWalk)
{
    // This has to be a named local declared ahead of the cases: its scope then lasts until
    // RunCases has returned, where an unnamed temporary would end at its own semicolon.
    luacases::LeaksByDesign leaks;
    // The mapped grammar runs its start structure once over six bytes: kind takes 1, word reads 34
    // 12 little-endian as 0x1234 = 4660, and the three bytes left over become a type 2 result at
    // byte 3. Looking up "Rec" gives that later result, so it starts at 3, not 0. In the results
    // made by script, inner holds 16 + 4 bits but ends at byte 3, so a type 2 result covers the
    // last 4 bits, from bit 20. Its 24 bits count in outer; loose, added with False, leaves outer
    // at 24 instead of 48.
    pycases::RunCases({
        {"a structure's own settings and its elements",
         R"py(import ostrix as o
g = o.Grammar(None)
s = o.Structure(g)
g.addStructure(s)
s.setName("Header")
s.setDescription("The file's header")
s.setAlignment(4)
s.setDisabled(True)
print(s.getName(), s.getDescription(), s.getAlignment(), s.getDisabled(), s.getGrammar().getStructureCount())
a = o.Element(o.ELEMENT_NUMBER, "a", True)
b = o.Element(o.ELEMENT_STRING, "b", True)
c = o.Element(o.ELEMENT_BINARY, "c", True)
print(s.appendElement(a), s.appendElement(b), s.getElementCount())
s.insertElementAtIndex(c, 0)
print([e.getName() for e in s.elements()], s.getElementByName("b").getName(), s.getElementByName("z"))
try:
    s.getElementByIndex(7)
except Exception as error:
    print(type(error).__name__, error)
s.deleteElementAtIndex(0)
print(s.getElementCount(), s.getElementByIndex(0).getName(), a.getEnclosingStructure().getName())
)py",
         "Header The file's header 4 True 1\n"
         "0 1 2\n"
         "['c', 'a', 'b'] b None\n"
         "IndexError StructureQueryElementByIndex: Out of Range\n"
         "2 a Header\n"},
        {"an element's settings by kind",
         R"py(import ostrix as o
n = o.Element(o.ELEMENT_NUMBER, "count", True)
n.setLength("2", o.LENGTH_UNIT_BYTES)
n.setSigned(True)
n.setEndianness(o.ENDIAN_BIG)
print(n.getName(), n.getType() == o.ELEMENT_NUMBER, n.getLength(), n.getLengthUnit() == o.LENGTH_UNIT_BYTES, n.isSigned())
# a float of two bytes becomes one of four
n.setNumberType(o.Element.NUMBER_FLOAT)
n.setNumberDisplayType(o.NUMBER_DISPLAY_HEX)
n.setDescription("How many")
print(n.getLength(), n.getLengthUnit() == o.LENGTH_UNIT_BITS, n.getEndianness() == o.ENDIAN_BIG,
      n.getNumberType() == o.Element.NUMBER_FLOAT, n.getNumberDisplayType() == o.NUMBER_DISPLAY_HEX, n.getDescription())
n.setLength("size * 2", o.LENGTH_UNIT_BITS)
print(n.getLength(), n.getLengthUnit() == o.LENGTH_UNIT_BITS)
v = o.Value(); v.setName("ONE"); v.setUnsigned(1)
n.addFixedValue(v)
s = o.Element(o.ELEMENT_STRING, "text", True)
s.setEncoding("UTF-8")
print(s.getEncoding(), s.getType() == o.ELEMENT_STRING)
# a number's methods on a string element are refused and change nothing
for call in (lambda: s.setSigned(True), lambda: n.getEncoding()):
    try:
        call()
    except Exception as error:
        print(type(error).__name__, error)
)py",
         "count True 2 True True\n"
         "32 True True True True How many\n"
         "size * 2 True\n"
         "UTF-8 True\n"
         "OSError StructureElementNumberSetSigned: Invalid Context\n"
         "OSError StructureElementStringQueryEncoding: Invalid Context\n"},
        {"a grammar built, mapped and its results walked",
         R"py(import ostrix as o
# A grammar built by the script: a kind byte with fixed values and a
# little-endian word, mapped and walked.
g = o.Grammar(None)
rec = o.Structure(g)
rec.setName("Rec")
g.addStructure(rec)
g.setStartStructure(rec)
rec.setDefaultEndianness(o.ENDIAN_LITTLE)
kind = o.Element(o.ELEMENT_NUMBER, "kind", True)
kind.setLength("1", o.LENGTH_UNIT_BYTES)
for i, name in enumerate(["A", "B"], 1):
    v = o.Value(); v.setName(name); v.setUnsigned(i); kind.addFixedValue(v)
rec.appendElement(kind)
word = o.Element(o.ELEMENT_NUMBER, "word", True)
word.setLength("2", o.LENGTH_UNIT_BYTES)
rec.appendElement(word)
data = o.ByteArray()
for i, b in enumerate([1, 0x34, 0x12, 2, 0xff, 0x00]):
    data.insertByte(i, b)
m = o.StructureMapper(g, data, o.LogSrc())
r = m.process()
lines = []
res = r.getLastResult()
while res:
    el = res.getElement() if res.getType() == o.RESULT_STRUCTURE_ELEMENT_TYPE else None
    v = res.getValue() if el else None
    lines.insert(0, " ".join(str(x) for x in (res.getType(), res.getLevel(), res.getIteration(), res.getStartBytePos(),
        res.getStartBitPos(), res.getByteLength(), res.getBitLength(), res.getName(), el and el.getName(),
        v and v.getUnsigned())))
    res = r.getPrevResult(res)
print("\n".join(lines))
print(r.getRootResult().getType(), r.getResultByName("Rec").getStartBytePos(), r.getResultByName("Nope"))
print(m.getCurrentResults() is not None, m.getCurrentOffset())
# outside a run a mapping call is refused
try:
    m.mapStructure(rec)
except OSError as error:
    print(error)
# a mapper without a log source cannot map
try:
    o.StructureMapper(g, data, None).process()
except OSError as error:
    print(error)
)py",
         "1 0 0 0 0 6 48 None None None\n"
         "1 1 0 0 0 6 48 Rec None None\n"
         "3 2 0 0 0 1 8 kind kind 1\n"
         "3 2 0 1 8 2 16 word word 4660\n"
         "2 2 0 3 24 3 24 Rec None None\n"
         "1 3 None\n"
         "True 0\n"
         "StructureMapperProcessStructure: Invalid Context\n"
         "StructureMapperProcessFile: Invalid Parameter\n"},
        {"results added by the script, with and without their size in the enclosing structure",
         R"py(import ostrix as o
# Results made by the script: a structure that adds its size to the one
# around it and one that does not.
g = o.Grammar(None)
outer, inner, loose = o.Structure(g), o.Structure(g), o.Structure(g)
e = o.Element(o.ELEMENT_NUMBER, "e", True)
r = o.Results()
v = o.Value(); v.setUnsigned(7)
so = r.addStructureStart(outer, 0, 0, "outer", True)
si = r.addStructureStart(inner, 0, 0, "inner", True)
r.addElement(e, 2, 0, v)
r.addElementBits(e, 4, 1, v)
r.addStructureEnd(3)
sl = r.addStructureStart(loose, 3, 0, "loose", False)
r.addElement(e, 3, 0, v)
r.addStructureEnd(6)
print(so.getBitLength(), si.getBitLength(), sl.getBitLength())
print(r.getResultByName("inner").getBitLength(), r.getResultByName("loose").getStartBytePos(),
      r.getResultByName("e").getIteration())
x = r.getLastResult()
walk = []
while x:
    walk.append("%d:%d:%d+%d" % (x.getType(), x.getLevel(), x.getStartBitPos(), x.getBitLength()))
    x = r.getPrevResult(x)
print(" ".join(walk))
for bad in (lambda: r.addElement(e, -1, 0, v), lambda: r.addElementBits(e, -1, 0, v)):
    try:
        bad()
    except Exception as error:
        print(type(error).__name__, error)
)py",
         "24 24 24\n"
         "24 3 0\n"
         "3:3:24+24 1:2:24+24 2:3:20+4 3:3:16+4 3:3:0+16 1:2:0+24 1:1:0+24 1:0:0+24\n"
         "IndexError ResultsAddStructureElement: Out of Range\n"
         "IndexError ResultsAddStructureElement: Out of Range\n"},
    });
}

// Maps the same two bytes over and over with one mapper and compares the resident memory of the
// process before and after. No name holds the results of a run, so they can be released before the
// next one starts; a run that kept its results would show as steady growth. The figure comes from
// /proc/self/statm, so the test needs Linux.
TEST(PythonMappingClasses, MappingInALoopKeepsMemoryFlat)
{
    // In scope for all 1700 calls of process(), the 200 before the first measurement included.
    luacases::LeaksByDesign leaks;
    // The first 200 runs let caches and the allocator settle, so that base does not count one-time
    // growth. The second field of statm is resident pages, and times 4 gives KiB where a page is 4
    // KiB. The limit of 4096 KiB over 1500 runs allows about 2.7 KiB a run, so even a small loss
    // per run is caught. The "or" prints True within the limit and otherwise the growth itself,
    // which then appears in the failed comparison.
    pycases::RunCases({{"process() 1500 times",
                        R"py(import ostrix as o
g = o.Grammar(None)
s = o.Structure(g); s.setName("R"); g.addStructure(s); g.setStartStructure(s)
e = o.Element(o.ELEMENT_NUMBER, "n", True); e.setLength("1", o.LENGTH_UNIT_BYTES); s.appendElement(e)
b = o.ByteArray(); b.insertByte(0, 1); b.insertByte(1, 2)
m = o.StructureMapper(g, b, o.LogSrc())
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4
for i in range(200):
    m.process().getRootResult()
base = rss()
for i in range(1500):
    m.process().getRootResult()
grown = rss() - base
print(grown < 4096 or grown)
)py",
                        "True\n"}});
}
