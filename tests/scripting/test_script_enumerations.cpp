// Enumeration arguments from scripts: a number that is none of its type's
// values is refused by the binding, naming the argument (a Lua error, a
// Python ValueError), and the core is not called: what it would have changed
// stays as it was.  Numbers in range still reach the core.
#include "luacases.h"
#include "pycases.h"

#include "scriptmodule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `try` / `attempt` print "ok" or the error; `element` is a number element,
// `structure` a structure, `bytes` a byte array of 8 bytes.
const char kLuaPrelude[] = R"lua(local function try(f, ...)
    local ok, e = pcall(f, ...)
    print(ok and "ok" or e)
end
local element = ostrix.Element(ostrix.ELEMENT_NUMBER, "n", true)
local structure = ostrix.Structure(ostrix.Grammar(nil))
local bytes = ostrix.ByteArray()
bytes:fillRange(0, 8, "\0", 1)
)lua";

// The raw string keeps `\0` as two characters that Python itself turns into a zero byte. A real
// null here would end the text early, since the tests build a std::string from the bare pointer.
// `attempt` catches the exception, so the lines after a refused call still run and can print what
// the object holds. It prints the exception's type name, a space and the message, which is why the
// expected texts read "ValueError in method ...". The closing newline lets a case's first
// statement begin at column zero.
const char kPythonPrelude[] = R"py(def attempt(f, *arguments):
    try:
        f(*arguments)
        print("ok")
    except Exception as error:
        print(type(error).__name__, error)
element = Element(ELEMENT_NUMBER, "n", True)
structure = Structure(Grammar(None))
bytes = ByteArray()
bytes.fillRange(0, 8, b"\0", 1)
)py";

// One check written for both languages. The expected texts are kept apart because the bindings
// word their errors differently and the languages print values differently: 2 to the 70th is the
// float 1.1805916207174e+21 in Lua and the exact integer 1180591620717411303424 in Python, and a
// true comparison prints "true" or "True".
struct EnumCase {
    // Only labels a failure, through SCOPED_TRACE; it takes no part in the comparison.
    const char *what;
    // Runs in the same chunk as the prelude, so it can use the prelude's locals. Methods are
    // handed to `try` with a dot and their object as the next argument, which makes the object
    // argument 1 and the first value argument 2 in the messages.
    const char *lua;
    // Statements are parted by newlines and start at column zero, except in a loop's body. The
    // methods given to `attempt` are bound, yet the messages still count the object as argument 1.
    const char *python;
    // The script's entire output, with a newline for each print, so a missing or additional line
    // fails the case as much as a wrong message does.
    const char *luaExpected;
    const char *pythonExpected;
};

// Most rows make a call with a number just outside or well outside the range; several then read
// the value back to show that it was kept. For the number type, 3 is refused and the getter still
// gives 1, then 2 is accepted and the getter gives 2. For the write, 0x7F with byte order 9 leaves
// the first byte at the 0 the prelude filled in. The messages spell out each range, so giving an
// enumeration a further value at either end means changing its texts here. The fraction 4.5 is a
// range error in Lua but a TypeError in Python.
const EnumCase kCases[] = {
    {"an element kind above the range", "try(function() return ostrix.Element(99, 'x', true) end)",
     "attempt(Element, 99, 'x', True)",
     "Error in new_Element (arg 1), eType of type 'STRUCTURE_ELEMENT_TYPE': 99 is none of its values (0 to 9)\n",
     "ValueError in method 'new_Element', argument 1 (eType) of type 'STRUCTURE_ELEMENT_TYPE': 99 is none of its "
     "values (0 to 9)\n"},
    {"an element kind below the range", "try(function() return ostrix.Element(-1, 'x', true) end)",
     "attempt(Element, -1, 'x', True)",
     "Error in new_Element (arg 1), eType of type 'STRUCTURE_ELEMENT_TYPE': -1 is none of its values (0 to 9)\n",
     "ValueError in method 'new_Element', argument 1 (eType) of type 'STRUCTURE_ELEMENT_TYPE': -1 is none of its "
     "values (0 to 9)\n"},
    {"a number far beyond any integer", "try(function() return ostrix.Element(2^70, 'x', true) end)",
     "attempt(Element, 2**70, 'x', True)",
     "Error in new_Element (arg 1), eType of type 'STRUCTURE_ELEMENT_TYPE': 1.1805916207174e+21 is none of its "
     "values (0 to 9)\n",
     "ValueError in method 'new_Element', argument 1 (eType) of type 'STRUCTURE_ELEMENT_TYPE': "
     "1180591620717411303424 is none of its values (0 to 9)\n"},
    {"a fraction, and a value of another type", "try(function() return ostrix.Element(4.5, 'x', true) end)",
     "attempt(Element, 4.5, 'x', True)",
     "Error in new_Element (arg 1), eType of type 'STRUCTURE_ELEMENT_TYPE': 4.5 is none of its values (0 to 9)\n",
     "TypeError in method 'new_Element', argument 1 of type 'STRUCTURE_ELEMENT_TYPE'\n"},
    {"the ends of the range",
     "print(ostrix.Element(ostrix.ELEMENT_STRUCTURE_REF, 'x', true):getType()) "
     "for _, unit in ipairs({1, 0}) do element:setLength('4', unit) print(element:getLengthUnit()) end",
     "print(Element(ELEMENT_STRUCTURE_REF, 'x', True).getType())\n"
     "for unit in (1, 0):\n    element.setLength('4', unit)\n    print(element.getLengthUnit())",
     "9\n1\n0\n", "9\n1\n0\n"},
    {"a number type the interface passes as a number",
     "try(element.setNumberType, element, 3) print(element:getNumberType()) "
     "element:setNumberType(2) print(element:getNumberType())",
     "attempt(element.setNumberType, 3)\nprint(element.getNumberType())\n"
     "element.setNumberType(2)\nprint(element.getNumberType())",
     "Error in Element_setNumberType (arg 2), eNumberType of type 'NUMBER_TYPE': 3 is none of its values (1 to 2)\n"
     "1\n2\n",
     "ValueError in method 'Element_setNumberType', argument 2 (eNumberType) of type 'NUMBER_TYPE': 3 is none of "
     "its values (1 to 2)\n1\n2\n"},
    {"a byte order of an element",
     "try(element.setEndianness, element, 5) print(element:getEndianness() == ostrix.ENDIAN_BIG)",
     "attempt(element.setEndianness, 5)\nprint(element.getEndianness() == ENDIAN_BIG)",
     "Error in Element_setEndianness (arg 2), eEndian of type 'ENDIAN_TYPE': 5 is none of its values (0 to 4)\n"
     "true\n",
     "ValueError in method 'Element_setEndianness', argument 2 (eEndian) of type 'ENDIAN_TYPE': 5 is none of its "
     "values (0 to 4)\nTrue\n"},
    {"a display of a number element",
     "try(element.setNumberDisplayType, element, 0) print(element:getNumberDisplayType())",
     "attempt(element.setNumberDisplayType, 0)\nprint(element.getNumberDisplayType())",
     "Error in Element_setNumberDisplayType (arg 2), numberDisplayType of type 'NUMBER_DISPLAY_TYPE': 0 is none of "
     "its values (1 to 5)\n1\n",
     "ValueError in method 'Element_setNumberDisplayType', argument 2 (numberDisplayType) of type "
     "'NUMBER_DISPLAY_TYPE': 0 is none of its values (1 to 5)\n1\n"},
    {"a length unit", "try(element.setLength, element, '4', 2) print(element:getLength())",
     "attempt(element.setLength, '4', 2)\nprint(element.getLength())",
     "Error in Element_setLength (arg 3), eLengthUnit of type 'LENGTH_UNIT': 2 is none of its values (0 to 1)\n"
     "1\n",
     "ValueError in method 'Element_setLength', argument 3 (eLengthUnit) of type 'LENGTH_UNIT': 2 is none of its "
     "values (0 to 1)\n1\n"},
    {"a structure's defaults and order",
     "try(structure.setDefaultSigned, structure, 0) try(structure.setElementOrder, structure, 3) "
     "try(structure.setDefaultEndianness, structure, -2)",
     "attempt(structure.setDefaultSigned, 0)\nattempt(structure.setElementOrder, 3)\n"
     "attempt(structure.setDefaultEndianness, -2)",
     "Error in Structure_setDefaultSigned (arg 2), eSigned of type 'SIGNED_TYPE': 0 is none of its values (1 to 2)\n"
     "Error in Structure_setElementOrder (arg 2), eOrder of type 'ORDER_TYPE': 3 is none of its values (1 to 2)\n"
     "Error in Structure_setDefaultEndianness (arg 2), eEndian of type 'ENDIAN_TYPE': -2 is none of its values "
     "(0 to 4)\n",
     "ValueError in method 'Structure_setDefaultSigned', argument 2 (eSigned) of type 'SIGNED_TYPE': 0 is none of "
     "its values (1 to 2)\n"
     "ValueError in method 'Structure_setElementOrder', argument 2 (eOrder) of type 'ORDER_TYPE': 3 is none of its "
     "values (1 to 2)\n"
     "ValueError in method 'Structure_setDefaultEndianness', argument 2 (eEndian) of type 'ENDIAN_TYPE': -2 is none "
     "of its values (0 to 4)\n"},
    {"a byte order of a write, which leaves the bytes",
     "try(bytes.writeSignedInt, bytes, 0x7F, 0, 1, 9) "
     "print(ostrix.ByteView(bytes):readUnsignedInt(0, 1, ostrix.ENDIAN_BIG))",
     "attempt(bytes.writeSignedInt, 0x7F, 0, 1, 9)\nprint(ByteView(bytes).readUnsignedInt(0, 1, ENDIAN_BIG))",
     "Error in ByteArray_writeSignedInt (arg 5), byteOrder of type 'ENDIAN_TYPE': 9 is none of its values (0 to 4)\n"
     "0\n",
     "ValueError in method 'ByteArray_writeSignedInt', argument 5 (byteOrder) of type 'ENDIAN_TYPE': 9 is none of "
     "its values (0 to 4)\n0\n"},
    {"a module function's byte order", "try(ostrix.QueryDataFromDouble, nil, 8, 1.0, 7)",
     "attempt(QueryDataFromDouble, None, 8, 1.0, 7)",
     "Error in QueryDataFromDouble (arg 4), order of type 'ENDIAN_TYPE': 7 is none of its values (0 to 4)\n",
     "ValueError in method 'QueryDataFromDouble', argument 4 (order) of type 'ENDIAN_TYPE': 7 is none of its "
     "values (0 to 4)\n"},
    {"a message's severity", "try(ostrix.LogSrc().logMessage, ostrix.LogSrc(), 'TST', 1, 7, 'text')",
     "attempt(LogSrc().logMessage, 'TST', 1, 7, 'text')",
     "Error in LogSrc_logMessage (arg 4), severity of type 'LOG_SEVERITY': 7 is none of its values (0 to 6)\n",
     "ValueError in method 'LogSrc_logMessage', argument 4 (severity) of type 'LOG_SEVERITY': 7 is none of its "
     "values (0 to 6)\n"},
    {"an export format", "try(ostrix.Results().exportToFile, ostrix.Results(), 'never-written', 3)",
     "attempt(Results().exportToFile, 'never-written', 3)",
     "Error in Results_exportToFile (arg 3), eExportFormat of type 'RESULTS_EXPORT_FORMAT': 3 is none of its values "
     "(1 to 2)\n",
     "ValueError in method 'Results_exportToFile', argument 3 (eExportFormat) of type 'RESULTS_EXPORT_FORMAT': 3 is "
     "none of its values (1 to 2)\n"},
};

// Each case goes through both of the Lua runners and must print the same text in each, so one
// expected string serves for the two.
TEST(ScriptEnumerations, LuaRefusesNumbersOutOfTheTypesRange)
{
    // An ASSERT, so that a failed start ends the test here instead of failing every case after it.
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    for (const EnumCase &c : kCases) {
        SCOPED_TRACE(c.what);
        // The prelude is put before every case, so each run builds its own element, structure and
        // bytes, and what one case sets does not reach the next.
        const std::string script = std::string(kLuaPrelude) + c.lua;
        // EXPECT rather than ASSERT: a mismatch is reported under the case's label and the
        // remaining cases still run.
        EXPECT_EQ(luacases::RunEmbedded(script), c.luaExpected);
        EXPECT_EQ(luacases::RunPlain(script), c.luaExpected);
    }
}

// Walks the same table as the Lua test, so a new row is checked in both languages and needs both
// scripts and both expected texts.
TEST(ScriptEnumerations, PythonRefusesNumbersOutOfTheTypesRange)
{
    // Repeated here so that this test can also run by itself; when both tests run in one process,
    // the second call must succeed too.
    ASSERT_EQ(ScriptingInitialize(), RC_SUCCESS);
    for (const EnumCase &c : kCases) {
        SCOPED_TRACE(c.what);
        // Joined as a std::string, since two character pointers cannot be added. The prelude's
        // definitions become names that the case's statements use directly.
        const std::string script = std::string(kPythonPrelude) + c.python;
        EXPECT_EQ(pycases::RunEmbedded(script), c.pythonExpected);
        EXPECT_EQ(pycases::RunPlain(script), c.pythonExpected);
    }
}

} // namespace
