// The module as a whole from Lua: its constants, classes and functions, how
// wrapped objects behave, the argument checks and their messages, and the
// class-name table through which engines hand objects to scripts; the built
// module in a plain lua5.2.
#include "luacases.h"

#include "luabinding.h"
#include "testsupport.h"

using luacases::Case;
using luacases::RunCases;

// The module's contents are checked from both sides: each expected name must be there, and nothing
// may be there that is not expected. A constant, class or function added to the module therefore
// needs its entry or count changed here as well.
TEST(LuaModule, ConstantsClassesAndFunctions)
{
    // The first loop looks up the listed constants in the module, the second looks up the module's
    // numbers and strings in the list, so a missing, a changed and an extra constant are all
    // reported. The names are sorted because pairs has no fixed order. In the last case the codes
    // show the order of the checks: QueryDataFromDouble with a nil target gives 11 for size 8 but
    // 3 for size 1, so the size is looked at before the pointer. A negative size raises a Lua
    // error instead of giving a code. The byte order 3 is ENDIAN_LITTLE, so a little-endian
    // machine is expected.
    RunCases({
        {"the 76 constants and nothing else",
         R"lua(local expected = {
    LOG_CLASS_NAME = "Log", LOGSRC_CLASS_NAME = "LogSrc", LOGDEST_CLASS_NAME = "LogDest",
    BYTE_ARRAY_CLASS_NAME = "ByteArray", BYTE_VIEW_CLASS_NAME = "ByteView", VALUE_CLASS_NAME = "Value",
    VALUE_BINARY_CLASS_NAME = "BinaryValue", VALUE_FLOAT_CLASS_NAME = "FloatValue",
    VALUE_UNSIGNED_CLASS_NAME = "UnsignedValue", VALUE_SIGNED_CLASS_NAME = "SignedValue",
    VALUE_STRING_CLASS_NAME = "StringValue", MASK_CLASS_NAME = "Mask", STRUCTURE_CLASS_NAME = "Structure",
    ELEMENT_CLASS_NAME = "Element", STRUCTURE_ELEMENT_CLASS_NAME = "StructureElement",
    GRAMMAR_MANAGER_CLASS_NAME = "GrammarManager", GRAMMAR_CLASS_NAME = "Grammar",
    RESULTS_CLASS_NAME = "Results", RESULT_CLASS_NAME = "Result", STRUCTURE_MAPPER_CLASS_NAME = "StructureMapper",
    SEVERITY_UNKNOWN = 0, SEVERITY_FATAL = 1, SEVERITY_ERROR = 2, SEVERITY_WARNING = 3, SEVERITY_INFO = 4,
    SEVERITY_VERBOSE = 5, SEVERITY_DEBUG = 6,
    VALUE_BINARY = 1, VALUE_BOOLEAN = 2, VALUE_NUMBER_UNSIGNED = 3, VALUE_NUMBER_SIGNED = 4,
    VALUE_NUMBER_FLOAT = 5, VALUE_STRING = 6,
    ENDIAN_TYPE_UNDEFINED = 0, ENDIAN_TYPE_UNKNOWN = 1, ENDIAN_TYPE_BIG = 2, ENDIAN_TYPE_LITTLE = 3,
    ENDIAN_TYPE_DYNAMIC = 4,
    ENDIAN_UNDEFINED = 0, ENDIAN_UNKNOWN = 1, ENDIAN_BIG = 2, ENDIAN_LITTLE = 3, ENDIAN_DYNAMIC = 4,
    Element_NUMBER_INTEGER = 1, Element_NUMBER_FLOAT = 2, Element_STRING_LENGTH_FIXED = 1,
    Element_STRING_LENGTH_ZERO_TERMINATED = 2, Element_STRING_LENGTH_PASCAL = 3,
    Element_STRING_LENGTH_DELIMITER_TERMINATED = 4,
    LENGTH_BYTE = 0, LENGTH_BIT = 1, LENGTH_UNSPECIFIED = 2,
    ELEMENT_NONE = 0, ELEMENT_BINARY = 1, ELEMENT_CUSTOM = 2, ELEMENT_GRAMMAR_REF = 3, ELEMENT_NUMBER = 4,
    ELEMENT_OFFSET = 5, ELEMENT_SCRIPT = 6, ELEMENT_STRING = 7, ELEMENT_STRUCTURE = 8, ELEMENT_STRUCTURE_REF = 9,
    LENGTH_UNIT_BYTES = 0, LENGTH_UNIT_BITS = 1,
    NUMBER_DISPLAY_DECIMAL = 1, NUMBER_DISPLAY_EXPONENT = 2, NUMBER_DISPLAY_HEX = 3, NUMBER_DISPLAY_OCTAL = 4,
    NUMBER_DISPLAY_BINARY = 5,
    RESULT_STRUCTURE_START_TYPE = 1, RESULT_STRUCTURE_END_TYPE = 2, RESULT_STRUCTURE_ELEMENT_TYPE = 3,
    RESULT_MASK_TYPE = 4, RESULT_MULTI = 5,
    EXPORT_RESULTS_FORMAT_TEXT = 1, EXPORT_RESULTS_FORMAT_XML = 2,
}
local listed, found, wrong = 0, 0, {}
for name, value in pairs(expected) do
    listed = listed + 1
    if ostrix[name] ~= value then wrong[#wrong + 1] = name end
end
for name, value in pairs(ostrix) do
    local kind = type(value)
    if kind == "number" or kind == "string" then
        found = found + 1
        if expected[name] == nil then wrong[#wrong + 1] = "extra " .. name end
    end
end
table.sort(wrong)
print(listed, found, #wrong, table.concat(wrong, " "))
local e = ostrix.Element
print(e.NUMBER_INTEGER, e.NUMBER_FLOAT, e.STRING_LENGTH_FIXED, e.STRING_LENGTH_ZERO_TERMINATED,
      e.STRING_LENGTH_PASCAL, e.STRING_LENGTH_DELIMITER_TERMINATED)
)lua",
         "76\t76\t0\t\n1\t2\t1\t2\t3\t4\n"},
        {"the classes and the module functions",
         R"lua(local classes = {"Log", "LogSrc", "LogDest", "StringFactory", "QorString", "ByteArray", "ByteView",
    "Value", "Mask", "Structure", "Element", "GrammarManager", "Grammar", "Results", "Result",
    "StructureMapper", "Ostrix"}
local functions = {"GetCurrentByteOrder", "QueryDataFromDouble", "QueryDataFromSignedInt",
    "QueryDataFromUnsignedInt", "QueryDoubleFromData", "QuerySignedIntFromData", "QuerySignedIntFromDataBits",
    "QueryUnsignedIntFromData"}
local tables, calls = 0, 0
for _, value in pairs(ostrix) do
    if type(value) == "table" then tables = tables + 1 elseif type(value) == "function" then calls = calls + 1 end
end
local missing = {}
for _, name in ipairs(classes) do if type(ostrix[name]) ~= "table" then missing[#missing + 1] = name end end
for _, name in ipairs(functions) do if type(ostrix[name]) ~= "function" then missing[#missing + 1] = name end end
print(tables, calls, #missing, type(swig_type), type(swig_equals), ostrix.debugLog)
)lua",
         "17\t8\t0\tfunction\tfunction\tnil\n"},
        {"module functions give the core's codes",
         R"lua(print(ostrix.GetCurrentByteOrder())
print(ostrix.QueryDataFromDouble(nil, 8, 1.0, ostrix.ENDIAN_BIG), ostrix.QueryDataFromDouble(nil, 1, 1.0, 2))
print(ostrix.QueryDataFromSignedInt(nil, 9, 1, 2), ostrix.QueryDataFromSignedInt(nil, 0, 1, 2),
      ostrix.QueryDataFromUnsignedInt(nil, 4, 1, 2))
print(ostrix.QueryDoubleFromData(nil, nil, 8, 2), ostrix.QueryDoubleFromData(nil, nil, 1, 2))
print(ostrix.QuerySignedIntFromData(nil, nil, 4, 2), ostrix.QuerySignedIntFromData(nil, nil, 0, 2),
      ostrix.QuerySignedIntFromDataBits(nil, nil, 65, 2), ostrix.QueryUnsignedIntFromData(nil, nil, 4, 2))
print(pcall(ostrix.QueryDataFromDouble, nil, -1, 1.0, 2))
print(pcall(ostrix.GetCurrentByteOrder, 1))
)lua",
         "3\n11\t3\n2\t3\t11\n11\t11\n11\t11\t11\t11\n"
         "false\tnumber must not be negative\n"
         "false\tError in GetCurrentByteOrder expected 0..0 args, got 1\n"},
    });
}

// Equality between wrapped objects goes by the object behind them, not by the Lua value that
// carries it, and reading an unknown field is treated more gently than writing one.
TEST(LuaModule, WrappedObjects)
{
    // Each getByteArray() makes a new Lua value, so rawequal is false while == and swig_equals are
    // true. Two views of the same array are still two objects and compare unequal. When an
    // argument is not a wrapped object, swig_equals returns no value at all, which select("#")
    // shows as 0. Methods are found through an instance, so ostrix.ByteArray.getLength is nil. An
    // unknown field reads as nil but raises an error when assigned, whereas the module table
    // itself accepts new names.
    RunCases({
        {"identity, types, texts and fields",
         R"lua(local a = ostrix.ByteArray()
local v1, v2 = ostrix.ByteView(a), ostrix.ByteView(a)
local b1, b2 = v1:getByteArray(), v2:getByteArray()
print(rawequal(b1, b2), b1 == b2, swig_equals(b1, b2), b1 == a, v1 == v2, swig_equals(v1, v2))
print(swig_type(a), swig_type(1), swig_type("x"), swig_type(nil), swig_type(io.stdout), swig_type(ostrix.Log()))
print(select("#", swig_equals(1, 1)), select("#", swig_equals(a, 1)))
print(tostring(ostrix.Log()):match("^<Log userdata: 0x%x+>$") ~= nil, tostring(v1):match("^<ByteView userdata: ") ~= nil)
print(a.noSuchField, ostrix.ByteArray.getLength, type(a.__disown), type(a.getLength))
print(pcall(function() a.noSuchField = 1 end))
ostrix.newThing = 5
print(ostrix.newThing)
)lua",
         "false\ttrue\ttrue\ttrue\tfalse\tfalse\n"
         "struct ByteArray *|ByteArray *\tnumber\tstring\tnil\tuserdata (unknown type)\tLog *|struct Log *\n"
         "0\t0\n"
         "true\ttrue\n"
         "nil\tnil\tfunction\tfunction\n"
         "false\t[string \"local a = ostrix.ByteArray()...\"]:9: Assignment not possible. No setter/member with "
         "this name. For custom assignments implement __setitem method.\n"
         "5\n"},
    });
}

// The messages carry the line of the script that made the call, so adding or removing a line near
// the top of the script shifts the numbers expected below. The first line, "-- checks", also
// matters: Lua names a chunk after the first line of its text.
TEST(LuaModule, ArgumentChecks)
{
    // Arguments are counted with the object itself as the first, so a bad offset for insertByte is
    // arg 2. A value of the wrong kind is reported under a name such as Log::attachSource, an
    // object of the wrong class under Log_attachSource. Strings that read as numbers are accepted:
    // insertByte("0", "66") succeeds and the length becomes 1. On the last line nil passes the
    // class check, so the constructor answers nil and getLength answers 0 without an error.
    RunCases({
        {"counts, kinds, classes and preconditions",
         R"lua(-- checks
local a, log = ostrix.ByteArray(), ostrix.Log()
local v = ostrix.ByteView(a)
print(pcall(function() return v:getLength(1) end))
print(pcall(function() return v:readByte() end))
print(pcall(function() return a.getLength(v) end))
print(pcall(function() return a:insertByte("x", 1) end))
print(pcall(function() return a:insertByte("0", "66") end), a:getLength())
print(pcall(function() return log:attachSource(1) end))
print(pcall(function() return log:attachSource(log) end))
print(pcall(function() return a:appendFile({}) end))
print(pcall(function() return a:fillRange(0, 1, {}, 1) end))
print(pcall(function() return ostrix.ByteArray(1) end))
print(pcall(function() a.dummy = "x" end))
print(pcall(function() return ostrix.QueryDoubleFromData(a, nil, 8, 2) end))
print(pcall(function() return ostrix.QueryDataFromDouble(nil, -1, 1.0, 2) end))
print(pcall(function() return ostrix.ByteView(log) end))
print(pcall(function() return v:readByte(-1) end))
print(ostrix.ByteView(nil), a:getLength(), a.getLength(nil))
)lua",
         "false\t[string \"-- checks...\"]:4: Error in ByteView::getLength expected 1..1 args, got 2\n"
         "false\t[string \"-- checks...\"]:5: Error in ByteView::readByte expected 2..2 args, got 1\n"
         "false\t[string \"-- checks...\"]:6: Error in ByteArray_getLength (arg 1), expected "
         "'struct ByteArray *|ByteArray *' got 'struct ByteView *|ByteView *'\n"
         "false\t[string \"-- checks...\"]:7: Error in ByteArray::insertByte (arg 2), expected 'long long' got "
         "'string'\n"
         "true\t1\n"
         "false\t[string \"-- checks...\"]:9: Error in Log::attachSource (arg 2), expected 'LogSrc *' got 'number'\n"
         "false\t[string \"-- checks...\"]:10: Error in Log_attachSource (arg 2), expected "
         "'struct LogSrc *|LogSrc *' got 'Log *|struct Log *'\n"
         "false\t[string \"-- checks...\"]:11: Error in ByteArray::appendFile (arg 2), expected 'char const *' got "
         "'table'\n"
         "false\t[string \"-- checks...\"]:12: Error in ByteArray::fillRange (arg 4), expected 'BYTE const *' got "
         "'table'\n"
         "false\tError in ByteArray::ByteArray expected 0..0 args, got 1\n"
         "false\tError in ByteArray::dummy (arg 2), expected 'int' got 'string'\n"
         "false\t[string \"-- checks...\"]:15: Error in QueryDoubleFromData (arg 1), expected 'double *' got "
         "'struct ByteArray *|ByteArray *'\n"
         "false\t[string \"-- checks...\"]:16: number must not be negative\n"
         "false\tError in new_ByteView (arg 1), expected 'struct ByteArray *|ByteArray *' got "
         "'Log *|struct Log *'\n"
         "false\t[string \"-- checks...\"]:18: Contract violation: require: (arg2>=0)\n"
         "nil\t1\t0\n"},
    });
}

// The names through which the engines hand objects to scripts: the fourteen
// of the table, "StructureElement" being Element, and nothing else.
TEST(LuaModule, ClassNameTable)
{
    // One row pairs the name an engine is given with the type text a script then sees.
    struct Expected {
        const char *name;
        // The full text swig_type prints, with both spellings of the pointer type in the order the
        // binding keeps them.
        const char *type;
    };
    // Fourteen names lead to thirteen types, since two rows share the text of Element.
    const Expected known[] = {
        {"ByteArray", "struct ByteArray *|ByteArray *"},
        {"ByteView", "struct ByteView *|ByteView *"},
        {"GrammarManager", "struct GrammarManager *|GrammarManager *"},
        {"Grammar", "struct Grammar *|Grammar *"},
        {"LogSrc", "struct LogSrc *|LogSrc *"},
        {"Mask", "struct Mask *|Mask *"},
        {"Results", "struct Results *|Results *"},
        {"Result", "struct Result *|Result *"},
        {"Structure", "struct Structure *|Structure *"},
        {"Ostrix", "struct Ostrix *|Ostrix *"},
        {"Element", "struct Element *|Element *"},
        {"StructureElement", "struct Element *|Element *"},
        {"StructureMapper", "struct StructureMapper *|StructureMapper *"},
        {"Value", "struct Value *|Value *"},
    };
    // One engine serves the whole test, because the caching checked further down is kept per
    // engine.
    luacases::Engine engine;
    // Only the address is used. It stands in for an object of each class in turn, which works
    // because the script asks for nothing but the type and calls no method on it.
    int dummyRecord = 0;
    for (const Expected &e : known) {
        SCOPED_TRACE(e.name);
        // Starting from null lets the check below tell a record that was really filled in from one
        // left untouched.
        void *record = nullptr;
        EXPECT_EQ(LuaBindingQueryType(e.name, &record), RC_SUCCESS);
        EXPECT_NE(record, nullptr);
        // The global "object" is replaced in each round. The check is fatal because after a
        // failure the next script would print the type left over from the round before.
        ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "object", e.name, &dummyRecord), RC_SUCCESS);
        EXPECT_EQ(engine.run("print(swig_type(object))"), RC_SUCCESS);
        // The output holds only what the latest run printed, so one line is expected here and not
        // the lines of the earlier rounds as well.
        EXPECT_EQ(engine.output(), std::string(e.type) + "\n");
    }
    void *element = nullptr, *structureElement = nullptr;
    LuaBindingQueryType("Element", &element);
    LuaBindingQueryType("StructureElement", &structureElement);
    // The alias leads to the very same record, not to a copy with equal text.
    EXPECT_EQ(element, structureElement);

    // The first four are real classes of the module that engines still cannot hand over by name.
    // The others show that the match is exact: neither a different case nor a trailing space is
    // forgiven.
    for (const char *name : {"Log", "LogDest", "StringFactory", "QorString", "element", "StructureElement ", ""}) {
        SCOPED_TRACE(name);
        // This time the start value is not null, so finding null afterwards proves that the query
        // cleared it.
        void *record = &dummyRecord;
        // An unknown name is no error at this level: the call succeeds and answers with a null
        // record.
        EXPECT_EQ(LuaBindingQueryType(name, &record), RC_SUCCESS);
        EXPECT_EQ(record, nullptr);
        // An address that is never followed, there only to show that the query overwrites it with
        // null.
        SCRIPT_CLASS *entry = reinterpret_cast<SCRIPT_CLASS *>(1);
        EXPECT_EQ(ScriptEngineQueryScriptClass(engine, &entry, name), RC_SUCCESS);
        EXPECT_EQ(entry, nullptr);
        // Here the unknown name does become an error, since without a type record no object can be
        // made for the script.
        EXPECT_EQ(ScriptEngineSetGlobalObject(engine, "object", name, &dummyRecord), RC_CLASS_NOT_FOUND);
    }

    // Entries are made once per engine and name, then cached.
    SCRIPT_CLASS *first = nullptr, *again = nullptr, *other = nullptr;
    // The same name is asked for twice and its alias once, to separate what is cached by name from
    // what is shared by type.
    ASSERT_EQ(ScriptEngineQueryScriptClass(engine, &first, "StructureElement"), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineQueryScriptClass(engine, &again, "StructureElement"), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineQueryScriptClass(engine, &other, "Element"), RC_SUCCESS);
    EXPECT_EQ(first, again);
    // The cache goes by the name asked for, so the alias gets an entry of its own, and code that
    // compares entries cannot tell from them that both names mean one class. The type record below
    // is what the two have in common.
    EXPECT_NE(first, other);
    EXPECT_EQ(first->typeRecord, other->typeRecord);

    // A null handle is nil.
    ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "object", "ByteArray", nullptr), RC_SUCCESS);
    // The script gets a real nil, which it can test in the usual way, and not a wrapper around a
    // null pointer.
    EXPECT_EQ(engine.run("print(object)"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "nil\n");
}

// Values of other kinds where the binding expects its own objects: a file
// handle, a light userdata, another class's object handed to a metamethod.
TEST(LuaModule, ForeignValues)
{
    // The metamethods are called by hand with values Lua would not normally pass to them. Of the
    // three __index calls in one print, the last returns no value, and since only the last call's
    // results are left as they are, two nils appear instead of three. The final io.type shows that
    // the file handle is still open after __disown and __gc were tried on it. In the second case
    // a.dummy reads 2 while the view exists and 1 after __gc has run on it twice, so the second
    // call changed nothing; the emptied view then answers length 0.
    RunCases({
        {"nothing is taken for an object of the binding",
         R"lua(-- foreign
local a, log = ostrix.ByteArray(), ostrix.Log()
local light = debug.upvalueid(function() return a end, 1)
print(swig_type(io.stdout), swig_type(light), swig_type(a))
print(select("#", swig_equals(io.stdout, a)), select("#", swig_equals(light, light)), a == io.stdout)
print(pcall(function() log:attachSource(io.stdout) end))
print(pcall(function() log:attachSource(light) end))
print(pcall(function() return a.getLength(io.stdout) end))
a.__disown(io.stdout)
a.__disown(light)
local instance, module, class = getmetatable(a), getmetatable(ostrix), getmetatable(ostrix.Log)
print(instance.__index(io.stdout, "getLength"), instance.__index(light, "getLength"), instance.__index(a, "x"))
print(pcall(instance.__newindex, io.stdout, "dummy", 1))
instance.__gc(io.stdout)
instance.__gc(light)
print(tostring(instance.__tostring(io.stdout)):match("^<userdata userdata: ") ~= nil)
print(module.__index(1, "x"), module.__index(io.stdout, "x"), module.__index(ostrix, "noSuchName"))
print(pcall(module.__newindex, 1, "x", 2))
print(pcall(class.__call))
print(pcall(class.__call, io.stdout))
print(swig_type(class.__call(ostrix.Log)))
print(io.type(io.stdout))
)lua",
         "userdata (unknown type)\tuserdata (unknown type)\tstruct ByteArray *|ByteArray *\n"
         "0\t0\tfalse\n"
         "false\t[string \"-- foreign...\"]:6: Error in Log_attachSource (arg 2), expected "
         "'struct LogSrc *|LogSrc *' got 'userdata (unknown type)'\n"
         "false\t[string \"-- foreign...\"]:7: Error in Log_attachSource (arg 2), expected "
         "'struct LogSrc *|LogSrc *' got 'userdata (unknown type)'\n"
         "false\t[string \"-- foreign...\"]:8: Error in ByteArray_getLength (arg 1), expected "
         "'struct ByteArray *|ByteArray *' got 'userdata (unknown type)'\n"
         "nil\tnil\n"
         "false\tAssignment not possible. No setter/member with this name. For custom assignments implement "
         "__setitem method.\n"
         "true\n"
         "nil\tnil\n"
         "false\tAssignment not possible\n"
         "false\ta class table is expected\n"
         "false\ta class table is expected\n"
         "Log *|struct Log *\n"
         "file\n"},
        {"an owning object is released once, however often it is collected",
         R"lua(local a = ostrix.ByteArray()
local v = ostrix.ByteView(a)
print(a.dummy)
local collect = getmetatable(v).__gc
collect(v)
collect(v)
print(a.dummy, v:getLength())
)lua",
         "2\n1\t0\n"},
    });
}

// What the engine guards (finalizers, message handlers) works as usual.
TEST(LuaModule, StandardLibrary)
{
    // Lua runs finalizers in the reverse order of marking, so the nameless table, given its
    // metatable last, prints "finalized nil" before "first". The error is raised with level 0,
    // which keeps the position out of "handled x". The other calls check that xpcall passes on its
    // extra arguments, 1 + 2 giving 3, and that a coroutine can yield from inside it and be
    // resumed with 5.
    RunCases({
        {"finalizers and message handlers",
         R"lua(local mt = {__gc = function(t) print("finalized", t.name) end}
local t = setmetatable({name = "first"}, mt)
print(getmetatable(t) == mt, rawequal(setmetatable({}, mt), nil))
t = nil
collectgarbage()
collectgarbage()
print(xpcall(function() error("x", 0) end, function(m) return "handled " .. m end))
print(xpcall(function(a, b) return a + b end, print, 1, 2))
local co = coroutine.wrap(function() local ok, v = xpcall(function() return coroutine.yield(1) end, print) return v end)
print(co(), co(5))
)lua",
         "true\tfalse\nfinalized\tnil\nfinalized\tfirst\nfalse\thandled x\ntrue\t3\n1\t5\n"},
    });
}

// In a plain lua5.2, which has no trace of the program's, a failing core call
// gives its empty result and nothing else: standard error stays empty.
TEST(LuaModule, PlainLuaSaysNothingOfFailingCalls)
{
    // The directory has to last until the command below has finished reading the script from it.
    testsupport::TempDir dir;
    // The script loads the module with require, as the plain interpreter starts without it. It
    // repeats the failing call three times, so a message that came only at a later attempt would
    // be caught too.
    testsupport::WriteFile(dir.file("fail.lua"), std::string(R"lua(local ostrix = require "ostrix"
local v = ostrix.Value()
for attempt = 1, 3 do
    print(v:getString())
end
)lua"));
    // Starting from 1 means that a command whose status is never stored counts as failed.
    int status = 1;
    // Standard error is merged into the captured output, so a single stray message there breaks
    // the exact comparison below. The path is quoted because the command goes through a shell.
    const std::string out = testsupport::RunCommand(
        luacases::PlainLua() + " " + testsupport::ShellQuote(dir.file("fail.lua")) + " 2>&1", &status);
    // A failing core call must not end the script: the interpreter still exits normally.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "nil\nnil\nnil\n");
}
