// The runtime classes and the binding's conversions from Python, each script
// run through python3.11 with the built modules and through the program's
// engine.
#include "pycases.h"

#include <algorithm>

using pycases::RunCases;

// A severity is checked twice. The binding refuses a number outside 0 to 6 with a ValueError
// before anything is logged, and logMessage then drops severity 0, which logMessageForced still
// writes. The % signs must come out as typed, since a message that was used as a format would
// change them.
TEST(PythonClasses, Logging)
{
    // The ValueError's line comes first in the expected output because the script prints it at
    // once, while the logged lines appear when the file is read at the end. The script lets go of
    // its source, log and destination before it opens the file. Severity is argument 4 because
    // self counts as argument 1. A None message is written as "(null)".
    RunCases({
        {"messages reach the file destination as their text, unformatted",
         R"py(import os, tempfile, gc
path = tempfile.mktemp()
log = Log()
destination = LogDest(path)
source = LogSrc()
log.attachDestination(destination)
log.attachSource(source)
source.logMessage("SCR", 1, SEVERITY_DEBUG, "first %d %s %n")
source.logMessage("SCR", 1, SEVERITY_UNKNOWN, "severity 0 is dropped")
try:
    source.logMessage("SCR", 1, 7, "severity 7 is none")
except ValueError as error:
    print(error)
source.logMessageForced("SCR", 2, SEVERITY_UNKNOWN, "forced")
source.logMessageHighlight("SCR", 3, SEVERITY_INFO, "highlighted")
source.logMessage(None, 4, SEVERITY_INFO, None)
del source, log, destination
gc.collect()
print(open(path).read(), end="")
os.remove(path)
)py",
         "in method 'LogSrc_logMessage', argument 4 (severity) of type 'LOG_SEVERITY': 7 is none of its values "
         "(0 to 6)\nfirst %d %s %n\nforced\nhighlighted\n(null)\n"},
    });
}

// One view, made while the array is still empty, serves for every check, so the case also shows
// that a view follows later edits of its array. Calls that fail must leave the array as it was,
// which is why the length or the contents are printed again after them.
TEST(PythonClasses, ByteArrayEdits)
{
    // From "BCDEFG", fillRange(1, 5, b"xy", 2) repeats the pattern from offset 1 and cuts it at
    // the fifth byte: "Bxyxyx". A pattern length of 10 with the single byte b"z" still fills with
    // z alone: "zzzxyx". deleteRange(1, 2) takes two bytes from offset 1 and leaves "zxyx".
    // Filling two bytes at offset 4, the end, grows the array to six: "zxyxww".
    RunCases({
        {"insert, replace, fill and delete; the failures a script sees",
         R"py(a = ByteArray()
v = ByteView(a)
print(a.getLength())
a.insertByte(0, 65)
print(a.getLength(), v.readByte(0))
a.replaceByte(0, 66)
print(a.getLength(), v.readByte(0))
for bad in (300, -1, 'x'):
    try:
        a.insertByte(1, bad)
    except Exception as error:
        print(type(error).__name__)
print(a.getLength())
for i, c in enumerate(b"CDEFG"):
    a.insertByte(i + 1, c)
def show():
    print(a.getLength(), v.readString(0, a.getLength(), "ISO-8859-1"))
a.fillRange(1, 5, b"xy", 2)
show()
a.fillRange(0, 3, b"z", 10)
show()
try:
    a.fillRange(0, 2, None, 1)
except OSError as error:
    print("OSError", error)
show()
a.deleteRange(1, 2)
show()
a.fillRange(4, 2, b"w", 1)
show()
try:
    a.fillRange(0, 1, "text", 1)
except TypeError as error:
    print("TypeError", error)
)py",
         "0\n1 65\n1 66\nOverflowError\nOverflowError\nTypeError\n1\n6 Bxyxyx\n6 zzzxyx\nOSError ByteArrayFillRange: "
         "Invalid Parameter\n6 zzzxyx\n4 zxyx\n6 zxyxww\nTypeError in method 'ByteArray_fillRange', argument 4 of type "
         "'BYTE const *'\n"},
    });
}

// Bad arguments are stopped at two levels. A negative offset or a width over 8 bytes or 64 bits
// breaks the binding's contract and raises RuntimeError, while offset 4 in a four-byte array
// passes the contract and raises IndexError from the read itself. getByteArray gives a new Python
// object over the same record, so == is False although the two this handles are equal.
TEST(PythonClasses, ByteView)
{
    // The bytes are AB CD FF 7F. Two signed bytes give 0xABCD - 65536 = -21555 in big order and
    // 0xCDAB - 65536 = -12885 in little order. Twelve bits take AB and the high half of CD, so big
    // order reads 0xABC = 2748 and little order 0xCAB = 3243; signed, 4096 less: -1348 and -853.
    // Error texts are cut to 60 characters, which is why one contract ends in a lone "&". A search
    // length of 99 for a two-byte sequence still finds it at offset 2.
    RunCases({
        {"reads, refused arguments and searches",
         R"py(a = ByteArray()
for i, c in enumerate([0xAB, 0xCD, 0xFF, 0x7F]):
    a.insertByte(i, c)
v = ByteView(a)
print(v.getLength(), v.getByteArray() == a, v.getByteArray().this == a.this)
print(v.readByte(0), v.readSignedInt(2, 1, ENDIAN_BIG), v.readUnsignedInt(2, 1, ENDIAN_BIG))
print(v.readSignedInt(0, 2, ENDIAN_BIG), v.readSignedInt(0, 2, ENDIAN_LITTLE))
print(v.readUnsignedInt(0, 4, ENDIAN_BIG), v.readUnsignedInt(0, 4, ENDIAN_LITTLE))
print(v.readUnsignedIntBits(0, 12, ENDIAN_BIG), v.readUnsignedIntBits(0, 12, ENDIAN_LITTLE))
print(v.readSignedIntBits(0, 12, ENDIAN_BIG), v.readSignedIntBits(0, 12, ENDIAN_LITTLE))
for call in (lambda: v.readByte(-1), lambda: v.readUnsignedInt(0, 9, ENDIAN_BIG), lambda: v.readSignedIntBits(0, 65, 2), lambda: v.readByte(4)):
    try:
        print(call())
    except Exception as error:
        print(type(error).__name__, str(error)[:60])
print(v.findByteSequence(0, 4, b"\xff\x7f", 2), v.findByteSequence(0, 4, b"\xff\x7f", 99), v.findByteSequence(0, 4, b"x", 1))
a.insertByte(4, 0x41)
print(v.readString(3, 2, "ISO-8859-1") == "\x7fA", v.readString(2, 1, "ISO-8859-1"))
for call in (lambda: v.readString(None, 0, 2, "ASCII"), lambda: v.readString("x", 2, "ASCII")):
    try:
        print(call())
    except TypeError as error:
        print("TypeError", error)
)py",
         "4 False True\n171 -1 255\n-21555 -12885\n2882404223 2147470763\n2748 3243\n-1348 -853\nRuntimeError Contract "
         "violation: require: (arg2>=0)\nRuntimeError Contract violation: require: "
         "(arg2>=0)&&(arg3>0)&&(arg3<=8)&\nRuntimeError Contract violation: require: "
         "(arg2>=0)&&(arg3>0)&&(arg3<=64)\nIndexError ByteViewAccess: Out of Range\n2 2 -1\nTrue \u00ff\nTypeError "
         "ByteView.readString() takes 4 positional arguments but 5 were given\nTypeError in method "
         "'ByteView_readString', argument 3 of type 'long long'\n"},
    });
}

// Ownership is the first point: the array stays usable through inner after both objects that led
// to it are deleted and collected. The second is how failures arrive: methods raise OSError with
// the name of the failing call, whereas module functions such as QueryUnsignedIntFromData hand
// their code back as a plain number.
TEST(PythonClasses, Binding)
{
    // The handle reads as None on a new Ostrix, yet None cannot be assigned back: it raises
    // ValueError as a null reference, and the number 1 raises TypeError. For setUnsigned the
    // limits are exact: -1 and 2**64 overflow, and 2**64 - 1 comes back unchanged as an int.
    // Grammar.getName(None) passes None as self, so the refusal comes from GrammarQueryName.
    RunCases({
        {"records kept alive by the objects a script holds; conversions, exceptions and handles",
         R"py(import gc
# Objects that a script gets from a method hold their record: the array
# outlives the script's own objects that made it.
array = ByteArray()
array.insertByte(0, 5)
view = ByteView(array)
inner = view.getByteArray()
del array, view
gc.collect()
print(inner.getLength(), inner.thisown)
o = Ostrix()
handle = o.hScriptEngineModuleLua
print(type(handle).__name__)
for bad in (None, 1):
    try:
        o.hScriptEngineModuleLua = bad
    except Exception as error:
        print(type(error).__name__, error)
value = Value()
for call in (lambda: value.getString(), lambda: value.setUnsigned(-1), lambda: value.setUnsigned(2**64), lambda: Grammar.getName(None)):
    try:
        print(call())
    except Exception as error:
        print(type(error).__name__, error)
value.setUnsigned(2**64 - 1)
print(value.getUnsigned(), type(value.getUnsigned()).__name__, Value().thisown)
print(repr(Value()).startswith("<ostrix.Value; proxy of <Swig Object of type 'Value *' at 0x"))
print(QueryUnsignedIntFromData(None, None, 9, ENDIAN_BIG), QueryDataFromSignedInt(None, 9, 1, ENDIAN_BIG))
)py",
         "1 True\nNoneType\nValueError invalid null reference in method 'Ostrix_hScriptEngineModuleLua_set', argument "
         "2 of type 'HSCRIPTENGINE_MODULE'\nTypeError in method 'Ostrix_hScriptEngineModuleLua_set', argument 2 of "
         "type 'HSCRIPTENGINE_MODULE'\nOSError ValueQueryString: Invalid Parameter\nOverflowError in method "
         "'Value_setUnsigned', argument 2 of type 'unsigned long long'\nOverflowError in method 'Value_setUnsigned', "
         "argument 2 of type 'unsigned long long'\nOSError GrammarQueryName: Invalid Parameter\n18446744073709551615 "
         "int True\nTrue\n11 2\n"},
    });
}

// The helper show turns an exception into text in place of a result, so one refused call does not
// end the line. Its calls run from left to right, and this order matters where a setter and a
// getter share a line.
TEST(PythonClasses, ValueAndMask)
{
    // Text converts by its leading number, so "12x" reads as 12, and a float loses its fraction
    // towards zero, so -2.7 reads as -2. Between signed and unsigned the 64 bits are kept: 2**64 -
    // 1 reads as -1, and -5 as 2**64 - 5. A number does not convert to text. setSigned refuses 3.9
    // and 2**63 but takes True, hence the final 1.
    RunCases({
        {"contents, conversions and the exceptions of values without them",
         R"py(def show(*calls):
    out = []
    for call in calls:
        try:
            out.append(repr(call()))
        except Exception as error:
            out.append("%s(%s)" % (type(error).__name__, error))
    print(" ".join(out))
v = Value()
show(v.getType, v.getName, v.getUnsigned, v.getSigned, v.getFloat, v.getString, lambda: v.dummy)
v.setName("size")
show(v.getName)
v.setName(None)
show(v.getName)
v.setString("12")
show(v.getType, v.getUnsigned, v.getSigned, v.getFloat, v.getString)
v.setString("12x")
show(v.getSigned, v.getString)
v.setFloat(-2.7)
show(v.getType, v.getSigned, v.getFloat, v.getString)
v.setUnsigned(2**64 - 1)
show(v.getType, lambda: v.getUnsigned() == 2**64 - 1, v.getSigned)
v.setSigned(-5)
show(v.getType, v.getSigned, lambda: v.getUnsigned() == 2**64 - 5, v.getFloat)
show(lambda: v.setSigned(3.9), lambda: v.setSigned(2**63), lambda: v.setSigned(True), v.getSigned)
m = Mask()
show(m.getName, m.getDescription, m.getValue, lambda: m.dummy)
)py",
         "0 None OSError(ValueQueryNumberUnsigned: Invalid Context) OSError(ValueQueryNumberSigned: Invalid Context) "
         "OSError(ValueQueryNumberFloat: Invalid Context) OSError(ValueQueryString: Invalid Parameter) "
         "1\n'size'\nNone\n6 12 12 12.0 '12'\n12 '12x'\n5 -2 -2.7 OSError(ValueQueryString: Invalid Parameter)\n3 True "
         "-1\n4 -5 True -5.0\nTypeError(in method 'Value_setSigned', argument 2 of type 'long long') OverflowError(in "
         "method 'Value_setSigned', argument 2 of type 'long long') None 1\nNone None 0 1\n"},
    });
}

// Every constant of the Lua module reaches Python scripts with its value,
// where scripts look for it: in the engine's namespace, and in the module
// after "import ostrix".  The constants of the class Element, which Lua
// gives the module with the prefix "Element_", Python gives without it.
TEST(PythonClasses, EveryConstantOfTheLuaModule)
{
    // The prefix is removed before the sort, so that the lines stand in the order in which Python
    // sorts the shorter names. gsub also returns a count of replacements, but the concatenation
    // keeps just its first result.
    const std::string lua = luacases::RunPlain(R"lua(require "ostrix"
local lines = {}
for name, value in pairs(ostrix) do
    local kind = type(value)
    if kind == "number" or kind == "string" then
        lines[#lines + 1] = name:gsub("^Element_", "") .. "=" .. tostring(value)
    end
end
table.sort(lines)
print(table.concat(lines, "\n"))
)lua");
    // Each constant ends in one line feed, the last one through print, so counting line feeds
    // counts constants. Stopping here keeps a failed or short Lua listing from becoming the
    // expected output below. A new constant changes this number and the table in
    // ConstantsClassesAndFunctions.
    ASSERT_EQ(std::count(lua.begin(), lua.end(), '\n'), 76) << lua;
    // The script prints the list twice, first from its own globals and then from the module, so
    // the Lua text is expected twice. Both lists are complete before the loop first assigns line;
    // a text or integer variable set at the top level earlier would appear as an extra constant.
    // The joined string is a temporary that lives until RunCases returns.
    RunCases({
        {"the script's namespace and the module", R"py(import ostrix
def constants(names):
    return sorted("%s=%s" % (name, value) for name, value in names.items()
                  if not name.startswith("_") and type(value) in (int, str))
for line in constants(globals()) + constants(vars(ostrix)):
    print(line)
)py",
         (lua + lua).c_str()},
    });
}

// The table is compared in both directions: a missing name or a different value goes into wrong,
// and so does a name found in _ostrix but absent from the table. In _ostrix the six Element
// constants keep their prefix, while the class Element offers them without it.
TEST(PythonClasses, ConstantsClassesAndFunctions)
{
    // GetCurrentByteOrder is expected to give 3, the value of ENDIAN_LITTLE, so the case holds on
    // a little-endian machine. With None as the buffer, QueryDataFromDouble answers 11 for size 8
    // but 3 for size 1, so a bad size is reported ahead of the missing buffer. A size of -1 does
    // not reach the function: the conversion to size_t raises OverflowError.
    RunCases({
        {"the 76 constants of _ostrix and nothing else, the classes, the module functions and their codes",
         R"py(expected = dict(LOG_CLASS_NAME="Log", LOGSRC_CLASS_NAME="LogSrc", LOGDEST_CLASS_NAME="LogDest",
    BYTE_ARRAY_CLASS_NAME="ByteArray", BYTE_VIEW_CLASS_NAME="ByteView", VALUE_CLASS_NAME="Value",
    VALUE_BINARY_CLASS_NAME="BinaryValue", VALUE_FLOAT_CLASS_NAME="FloatValue",
    VALUE_UNSIGNED_CLASS_NAME="UnsignedValue", VALUE_SIGNED_CLASS_NAME="SignedValue",
    VALUE_STRING_CLASS_NAME="StringValue", MASK_CLASS_NAME="Mask", STRUCTURE_CLASS_NAME="Structure",
    ELEMENT_CLASS_NAME="Element", STRUCTURE_ELEMENT_CLASS_NAME="StructureElement",
    GRAMMAR_MANAGER_CLASS_NAME="GrammarManager", GRAMMAR_CLASS_NAME="Grammar",
    RESULTS_CLASS_NAME="Results", RESULT_CLASS_NAME="Result", STRUCTURE_MAPPER_CLASS_NAME="StructureMapper",
    SEVERITY_UNKNOWN=0, SEVERITY_FATAL=1, SEVERITY_ERROR=2, SEVERITY_WARNING=3, SEVERITY_INFO=4,
    SEVERITY_VERBOSE=5, SEVERITY_DEBUG=6,
    VALUE_BINARY=1, VALUE_BOOLEAN=2, VALUE_NUMBER_UNSIGNED=3, VALUE_NUMBER_SIGNED=4,
    VALUE_NUMBER_FLOAT=5, VALUE_STRING=6,
    ENDIAN_TYPE_UNDEFINED=0, ENDIAN_TYPE_UNKNOWN=1, ENDIAN_TYPE_BIG=2, ENDIAN_TYPE_LITTLE=3,
    ENDIAN_TYPE_DYNAMIC=4,
    ENDIAN_UNDEFINED=0, ENDIAN_UNKNOWN=1, ENDIAN_BIG=2, ENDIAN_LITTLE=3, ENDIAN_DYNAMIC=4,
    Element_NUMBER_INTEGER=1, Element_NUMBER_FLOAT=2, Element_STRING_LENGTH_FIXED=1,
    Element_STRING_LENGTH_ZERO_TERMINATED=2, Element_STRING_LENGTH_PASCAL=3,
    Element_STRING_LENGTH_DELIMITER_TERMINATED=4,
    LENGTH_BYTE=0, LENGTH_BIT=1, LENGTH_UNSPECIFIED=2,
    ELEMENT_NONE=0, ELEMENT_BINARY=1, ELEMENT_CUSTOM=2, ELEMENT_GRAMMAR_REF=3, ELEMENT_NUMBER=4,
    ELEMENT_OFFSET=5, ELEMENT_SCRIPT=6, ELEMENT_STRING=7, ELEMENT_STRUCTURE=8, ELEMENT_STRUCTURE_REF=9,
    LENGTH_UNIT_BYTES=0, LENGTH_UNIT_BITS=1,
    NUMBER_DISPLAY_DECIMAL=1, NUMBER_DISPLAY_EXPONENT=2, NUMBER_DISPLAY_HEX=3, NUMBER_DISPLAY_OCTAL=4,
    NUMBER_DISPLAY_BINARY=5,
    RESULT_STRUCTURE_START_TYPE=1, RESULT_STRUCTURE_END_TYPE=2, RESULT_STRUCTURE_ELEMENT_TYPE=3,
    RESULT_MASK_TYPE=4, RESULT_MULTI=5,
    EXPORT_RESULTS_FORMAT_TEXT=1, EXPORT_RESULTS_FORMAT_XML=2,)
import _ostrix
wrong = [name for name, value in expected.items() if getattr(_ostrix, name, None) != value]
found = [name for name, value in vars(_ostrix).items()
         if not name.startswith("_") and type(value) in (int, str)]
wrong += ["extra " + name for name in found if name not in expected]
print(len(expected), len(found), sorted(wrong))
e = ostrix.Element
print(e.NUMBER_INTEGER, e.NUMBER_FLOAT, e.STRING_LENGTH_FIXED, e.STRING_LENGTH_ZERO_TERMINATED,
      e.STRING_LENGTH_PASCAL, e.STRING_LENGTH_DELIMITER_TERMINATED)
classes = ["Log", "LogSrc", "LogDest", "StringFactory", "QorString", "ByteArray", "ByteView", "Value", "Mask",
           "Structure", "Element", "GrammarManager", "Grammar", "Results", "Result", "StructureMapper", "Ostrix"]
functions = ["GetCurrentByteOrder", "QueryDataFromDouble", "QueryDataFromSignedInt", "QueryDataFromUnsignedInt",
             "QueryDoubleFromData", "QuerySignedIntFromData", "QuerySignedIntFromDataBits",
             "QueryUnsignedIntFromData", "debugLog"]
print([name for name in classes if not isinstance(getattr(ostrix, name, None), type)],
      [name for name in functions if not callable(getattr(ostrix, name, None))])
print(GetCurrentByteOrder(), QueryDataFromDouble(None, 8, 1.0, ENDIAN_BIG), QueryDataFromDouble(None, 1, 1.0, 2))
print(QueryDataFromSignedInt(None, 9, 1, 2), QueryDataFromSignedInt(None, 0, 1, 2), QueryUnsignedIntFromData(None, None, 9, 2))
try:
    QueryDataFromDouble(None, -1, 1.0, 2)
except OverflowError as error:
    print("OverflowError", error)
)py",
         "76 76 []\n1 2 1 2 3 4\n[] []\n3 11 3\n2 3 11\nOverflowError in method 'QueryDataFromDouble', argument 2 of "
         "type 'size_t'\n"},
    });
}
