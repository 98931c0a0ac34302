// The runtime classes from Lua (Log, LogSrc, LogDest, StringFactory,
// QorString, ByteArray, ByteView, Ostrix), each script run through lua5.2
// with the built module and through the program's engine.
#include "luacases.h"

#include "bytearray.h"

using luacases::Case;
using luacases::RunCases;

// Each test hands RunCases a script together with the text it must print, so a script reports
// every result through print. Calls that raise are wrapped in pcall to put their message into that
// text. An edit with arguments out of bounds often raises nothing, so the scripts print the length
// or the bytes again to show that nothing moved. The last test drives an engine directly, because
// its array and the listener attached to it have to come from C++.
TEST(LuaRuntimeClasses, Logging)
{
    // In the first case all three objects are dropped and collected before the file is read back,
    // so the log has let go of it by then. The pcall result prints first because the file's lines
    // are printed at the end. Severity 0 is dropped by logMessage but written by logMessageForced,
    // and a nil text is written as "(null)". In the last case attaching a source raises the log's
    // count from 1 to 2 while the source stays at 1; attaching nil and assigning 99 to dummy both
    // leave 2.
    RunCases({
        {"messages reach the file destination as their text, unformatted",
         R"lua(local path = os.tmpname()
local log = ostrix.Log()
local destination = ostrix.LogDest(path)
local source = ostrix.LogSrc()
log:attachDestination(destination)
log:attachSource(source)
source:logMessage("SCR", 1, ostrix.SEVERITY_DEBUG, "first %d %s %n")
source:logMessage("SCR", 1, ostrix.SEVERITY_UNKNOWN, "severity 0 is dropped")
print(pcall(source.logMessage, source, "SCR", 1, 7, "severity 7 is none"))
source:logMessageForced("SCR", 2, ostrix.SEVERITY_UNKNOWN, "forced")
source:logMessageHighlight("SCR", 3, ostrix.SEVERITY_INFO, "highlighted")
source:logMessage(nil, 4, ostrix.SEVERITY_INFO, nil)
source, log, destination = nil, nil, nil
collectgarbage()
collectgarbage()
for line in io.lines(path) do print(line) end
os.remove(path)
)lua",
         "false\tError in LogSrc_logMessage (arg 4), severity of type 'LOG_SEVERITY': 7 is none of its values "
         "(0 to 6)\nfirst %d %s %n\nforced\nhighlighted\n(null)\n"},
        {"a source without log and a destination that cannot be opened",
         R"lua(local source = ostrix.LogSrc()
source:logMessage("SCR", 1, ostrix.SEVERITY_ERROR, "nowhere")
local destination = ostrix.LogDest("/nonexistent-folder/x.log")
print(swig_type(destination))
local log = ostrix.Log()
log:attachDestination(destination)
log:attachSource(source)
source:logMessage("SCR", 1, ostrix.SEVERITY_ERROR, "lost")
print(swig_type(ostrix.LogDest(nil)))
)lua",
         "struct LogDest *|LogDest *\nstruct LogDest *|LogDest *\n"},
        {"reference counts through dummy",
         R"lua(local log, source = ostrix.Log(), ostrix.LogSrc()
print(log.dummy, source.dummy)
log:attachSource(source)
print(log.dummy, source.dummy)
log:attachSource(nil)
log:attachDestination(nil)
print(log.dummy)
log.dummy = 99
print(log.dummy)
)lua",
         "1\t1\n2\t1\n2\n2\n"},
    });
}

TEST(LuaRuntimeClasses, Strings)
{
    // The string holds a reference to its factory: the factory's count goes from 1 to 2 when the
    // string is made and back to 1 once it is collected. A string made without a factory is also
    // usable, and both report a nil encoding.
    RunCases({
        {"factories and empty strings",
         R"lua(local factory = ostrix.StringFactory()
print(factory.dummy)
local text = ostrix.QorString(factory)
print(text:getEncoding(), factory.dummy, text.dummy)
print(ostrix.QorString(nil):getEncoding())
text = nil
collectgarbage()
print(factory.dummy)
)lua",
         "1\nnil\t2\t1\nnil\n1\n"},
    });
}

// Integer writes, traced: 5 written as 3 bits from bit 4 turns 0x12 (0001 0010) into 0x1A (0001
// 1010), so bits count from the high end and bit 7 keeps its value. Two bytes at offset 3 of 4,
// byte order 4 and offset -1 change nothing. Offset 2^61 + 1 times 8 would wrap in 64 bits to bit
// 8, which is byte 1, so the unchanged row shows that the bound holds for huge offsets too.
TEST(LuaRuntimeClasses, ByteArrayEdits)
{
    // A byte value is cut to its low 8 bits (300 becomes 44), while a negative one raises.
    // Inserting is allowed up to the length, replacing only below it. The fill pattern repeats, so
    // five bytes of "xy" give xyxyx, and a stated pattern length of 10 is held to the one byte of
    // "z". With 5 bytes left, a fill of 2 at offset 4 straddles the end and is ignored, but one
    // starting at offset 5 appends and makes 7.
    RunCases({
        {"insert and replace bytes",
         R"lua(local a = ostrix.ByteArray()
local v = ostrix.ByteView(a)
print(a:getLength())
a:insertByte(0, 65)
print(a:getLength(), v:readByte(0))
a:replaceByte(0, 66)
print(a:getLength(), v:readByte(0))
a:insertByte(1, 300)
print(a:getLength(), v:readByte(1))
a:replaceByte(2, 67)
print(a:getLength())
a:insertByte(7, 68)
print(a:getLength())
print(pcall(a.insertByte, a, 0, -1))
print(a:getLength())
)lua",
         "0\n1\t65\n1\t66\n2\t44\n2\n2\nfalse\tnumber must not be negative\n2\n"},
        {"delete and fill ranges",
         R"lua(local a = ostrix.ByteArray()
local v = ostrix.ByteView(a)
for i, c in ipairs({65, 66, 67, 68, 69, 70, 71}) do a:insertByte(i - 1, c) end
local function show() print(a:getLength(), v:readString(nil, 0, a:getLength(), "ISO-8859-1")) end
a:fillRange(1, 5, "xy", 2)
show()
a:fillRange(0, 3, "z", 10)
show()
a:fillRange(0, 2, nil, 1)
show()
a:fillRange(0, 2, "q", 0)
show()
a:deleteRange(1, 2)
show()
a:deleteRange(3, 10)
show()
a:fillRange(4, 2, "w", 1)
show()
a:fillRange(5, 2, "w", 1)
show()
)lua",
         "7\tAxyxyxG\n7\tzzzxyxG\n7\tzzzxyxG\n7\tzzzxyxG\n5\tzxyxG\n5\tzxyxG\n5\tzxyxG\n7\tzxyxGww\n"},
        {"integer writes",
         R"lua(local a = ostrix.ByteArray()
local v = ostrix.ByteView(a)
for i = 0, 3 do a:insertByte(i, 0) end
local function show()
    local t = {}
    for i = 0, a:getLength() - 1 do t[#t + 1] = string.format("%02X", v:readByte(i)) end
    print(table.concat(t, " "))
end
a:writeUnsignedInt(0x1234, 0, 2, ostrix.ENDIAN_BIG)
show()
a:writeUnsignedInt(0x1234, 2, 2, ostrix.ENDIAN_LITTLE)
show()
a:writeSignedInt(-2, 1, 2, ostrix.ENDIAN_LITTLE)
show()
a:writeUnsignedIntBits(5, 4, 3, ostrix.ENDIAN_BIG)
show()
a:writeSignedIntBits(-1, 24, 8, ostrix.ENDIAN_BIG)
show()
a:writeUnsignedInt(7, 3, 2, ostrix.ENDIAN_BIG)
a:writeUnsignedInt(7, 0, 2, 4)
a:writeUnsignedInt(7, 2^61 + 1, 1, ostrix.ENDIAN_BIG)
a:writeSignedInt(7, -1, 1, ostrix.ENDIAN_BIG)
show()
a:writeUnsignedInt(-1, 0, 4, ostrix.ENDIAN_BIG)
show()
)lua",
         "12 34 00 00\n12 34 34 12\n12 FE FF 12\n1A FE FF 12\n1A FE FF FF\n1A FE FF FF\nFF FF FF FF\n"},
    });
}

TEST(LuaRuntimeClasses, ByteArrayFiles)
{
    // The array keeps its own bytes after appendFile, so the same path can be overwritten. Ten
    // bytes lose their first five and gain "!", and reading back exactly the six bytes "56789!"
    // proves that the longer old content was truncated. Appending them again gives 12, which a
    // path that cannot be opened and nil paths leave alone.
    RunCases({
        {"append a file, write the array back over that same file",
         R"lua(local path = os.tmpname()
local file = io.open(path, "wb")
file:write("0123456789")
file:close()
local a = ostrix.ByteArray()
a:appendFile(path)
local v = ostrix.ByteView(a)
print(a:getLength(), v:readString(nil, 0, 10, "ASCII"))
a:deleteRange(0, 5)
a:insertByte(5, 33)
a:writeToFile(path)
file = io.open(path, "rb")
print(file:read("*a"))
file:close()
a:appendFile(path)
print(a:getLength(), v:readString(nil, 0, a:getLength(), "ASCII"))
a:appendFile("/nonexistent-folder/none")
a:appendFile(nil)
a:writeToFile(nil)
print(a:getLength())
os.remove(path)
)lua",
         "10\t0123456789\n56789!\n12\t56789!56789!\n12\n"},
    });
}

// Bit reads, traced on AB CD: 12 bits from bit 0 are 0xABC = 2748 in big order; in little order
// the first 8 bits, AB, are the low part and C goes on top, 0xCAB = 3243. Signed reads subtract
// 4096, giving -1348 and -853. A single set bit read as signed is therefore -1. A read that runs
// past the 4 bytes, such as 3 bits from bit 30, yields 0 and no error.
TEST(LuaRuntimeClasses, ByteView)
{
    // The unsigned and the bit readers check a contract, but readSignedInt does not: lengths 0 and
    // 9 give it 0. Byte order 7 fails earlier, in the argument conversion, whereas 4 converts and
    // then breaks the contract. Searches return offsets from the start of the view, not of the
    // range: "ll" searched from 3 is found at 5. A match must lie wholly inside the range, so 4
    // with length 2 finds nothing, and a range longer than the data gives -1 even though "o" is
    // there.
    RunCases({
        {"reads",
         R"lua(local a = ostrix.ByteArray()
for i, c in ipairs({0xAB, 0xCD, 0xFF, 0x7F}) do a:insertByte(i - 1, c) end
local v = ostrix.ByteView(a)
print(v:getLength(), v:getByteArray() == a, swig_equals(v:getByteArray(), a))
print(v:readByte(0), v:readByte(4), v:readByte(99))
print(v:readSignedInt(2, 1, ostrix.ENDIAN_BIG), v:readUnsignedInt(2, 1, ostrix.ENDIAN_BIG))
print(v:readSignedInt(0, 2, ostrix.ENDIAN_BIG), v:readSignedInt(0, 2, ostrix.ENDIAN_LITTLE))
print(v:readUnsignedInt(0, 4, ostrix.ENDIAN_BIG), v:readUnsignedInt(0, 4, ostrix.ENDIAN_LITTLE))
print(v:readSignedInt(0, 0, 2), v:readSignedInt(0, 9, 2), v:readSignedInt(3, 2, 2))
print(v:readUnsignedIntBits(0, 12, ostrix.ENDIAN_BIG), v:readUnsignedIntBits(0, 12, ostrix.ENDIAN_LITTLE))
print(v:readSignedIntBits(0, 12, ostrix.ENDIAN_BIG), v:readSignedIntBits(0, 12, ostrix.ENDIAN_LITTLE))
print(v:readUnsignedIntBits(4, 8, ostrix.ENDIAN_BIG), v:readUnsignedIntBits(4, 8, ostrix.ENDIAN_LITTLE))
print(v:readUnsignedIntBits(0, 32, ostrix.ENDIAN_BIG), v:readUnsignedIntBits(30, 3, ostrix.ENDIAN_BIG))
print(v:readSignedIntBits(0, 1, ostrix.ENDIAN_BIG), v:readSignedIntBits(1, 1, ostrix.ENDIAN_BIG))
)lua",
         "4\ttrue\ttrue\n171\t0\t0\n-1\t255\n-21555\t-12885\n2882404223\t2147470763\n"
         "0\t0\t0\n2748\t3243\n-1348\t-853\n188\t188\n2882404223\t0\n-1\t0\n"},
        {"preconditions",
         R"lua(local a = ostrix.ByteArray()
a:insertByte(0, 1)
local v = ostrix.ByteView(a)
print(pcall(v.readByte, v, -1))
print(pcall(v.readUnsignedInt, v, 0, 9, ostrix.ENDIAN_BIG))
print(pcall(v.readUnsignedInt, v, 0, 1, 4))
print(pcall(v.readUnsignedInt, v, -1, 1, 2))
print(pcall(v.readSignedIntBits, v, 0, 65, 2))
print(pcall(v.readUnsignedIntBits, v, 0, 0, 3))
print(pcall(v.readUnsignedIntBits, v, 0, 8, 1))
print(pcall(v.readSignedInt, v, 0, 1, 7))
)lua",
         "false\tContract violation: require: (arg2>=0)\n"
         "false\tContract violation: require: "
         "(arg2>=0)&&(arg3>0)&&(arg3<=8)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)\n"
         "false\tContract violation: require: "
         "(arg2>=0)&&(arg3>0)&&(arg3<=8)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)\n"
         "false\tContract violation: require: "
         "(arg2>=0)&&(arg3>0)&&(arg3<=8)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)\n"
         "false\tContract violation: require: "
         "(arg2>=0)&&(arg3>0)&&(arg3<=64)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)\n"
         "false\tContract violation: require: "
         "(arg2>=0)&&(arg3>0)&&(arg3<=64)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)\n"
         "false\tContract violation: require: "
         "(arg2>=0)&&(arg3>0)&&(arg3<=64)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)\n"
         "false\tError in ByteView_readSignedInt (arg 4), byteOrder of type 'ENDIAN_TYPE': 7 is none of its values "
         "(0 to 4)\n"},
        {"strings and searches",
         R"lua(local a = ostrix.ByteArray()
for i, c in ipairs({0x68, 0xE9, 0x6C, 0x6C, 0x6F, 0x6C, 0x6C}) do a:insertByte(i - 1, c) end
local v = ostrix.ByteView(a)
print(v:readString(nil, 0, 5, "ISO-8859-1"), v:readString(nil, 0, 0, "ISO-8859-1"))
print(v:readString(nil, 3, 99, "ISO-8859-1"), v:readString(nil, 0, 2, "no-such-encoding"))
print(v:findByteSequence(0, 7, "ll", 2), v:findByteSequence(3, 4, "ll", 2), v:findByteSequence(4, 2, "ll", 2))
print(v:findByteSequence(0, 7, "lx", 2), v:findByteSequence(0, 7, "lx", 1), v:findByteSequence(0, 7, nil, 2))
print(v:findByteSequence(0, 99, "o", 1), v:findByteSequence(-1, 7, "o", 1))
)lua",
         "h\xC3\xA9llo\tnil\nnil\tnil\n2\t5\t-1\n-1\t2\t-1\n-1\t-1\n"},
    });
}

TEST(LuaRuntimeClasses, Ostrix)
{
    // Only a value of the handle's own type may be assigned; nil is refused like a number, so a
    // script cannot clear the attribute. Unlike the counted classes, this one has no dummy, and
    // reading it gives nil.
    RunCases({
        {"the script-module handle attribute",
         R"lua(local o = ostrix.Ostrix()
local handle = o.hScriptEngineModuleLua
print(swig_type(handle), tostring(o):match("^<Ostrix userdata: ") ~= nil)
o.hScriptEngineModuleLua = handle
print(pcall(function() o.hScriptEngineModuleLua = nil end))
print(pcall(function() o.hScriptEngineModuleLua = 1 end))
print(o.dummy)
)lua",
         "HSCRIPTENGINE_MODULE *\ttrue\n"
         "false\tError in Ostrix::hScriptEngineModuleLua (arg 2), expected 'HSCRIPTENGINE_MODULE' got 'nil'\n"
         "false\tError in Ostrix::hScriptEngineModuleLua (arg 2), expected 'HSCRIPTENGINE_MODULE' got 'number'\n"
         "nil\n"},
    });
}

namespace {

// A change listener that refuses every edit at its start and counts the rest.
struct Refusal {
    // Calls made ahead of a change, including the refused ones.
    int before = 0;
    // Calls made once a change is done; stays 0 if refusal really stops the edit.
    int after = 0;
};

// Has the signature ByteArrayAddChangeCallback expects; the context is the Refusal registered with
// it.
RC RefuseEdits(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION operation,
               const BYTEARRAYRANGE *)
{
    Refusal *refusal = static_cast<Refusal *>(context);
    if (!before) {
        refusal->after++;
        return RC_SUCCESS;
    }
    refusal->before++;
    // Only the bracket that opens an edit is refused. Other operations would pass and add to the
    // count, so a total of one call per edit shows that nothing followed the refusal.
    return operation == BYTEARRAY_OPERATION_BRACKET ? RC_INVALID_CONTEXT : RC_SUCCESS;
}

} // namespace

// An edit that the array's listener refuses when it starts is not carried out:
// the script's array keeps its bytes.
TEST(LuaRuntimeClasses, EditsAListenerRefuses)
{
    ByteArray *array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    // The bytes go in before the listener is attached, since it would refuse this insertion as
    // well.
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, "abcd", 4), RC_SUCCESS);
    Refusal refusal;
    ASSERT_EQ(ByteArrayAddChangeCallback(array, RefuseEdits, &refusal), RC_SUCCESS);
    {
        // The inner block closes the engine, and with it the script's view, before the listener is
        // removed and the array destroyed.
        luacases::Engine engine;
        ASSERT_EQ(ScriptEngineSetGlobalObject(engine, "data", "ByteArray", array), RC_SUCCESS);
        // All four edits lie within the 4 bytes, so only the refusal can keep them from taking
        // effect. They raise no error in the script, which runs on to its print.
        ASSERT_EQ(engine.run(R"lua(data:deleteRange(0, 1)
data:fillRange(0, 2, "xy", 2)
data:insertByte(0, 65)
data:replaceByte(1, 66)
local view = ostrix.ByteView(data)
print(data:getLength(), view:readString(nil, 0, data:getLength(), "ASCII"))
)lua"),
                  0);
        EXPECT_EQ(engine.output(), "4\tabcd\n");
    }
    // One refused start for each of the four edits.
    EXPECT_EQ(refusal.before, 4);
    EXPECT_EQ(refusal.after, 0);
    ByteArrayRemoveChangeCallback(array, RefuseEdits, &refusal);
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}
