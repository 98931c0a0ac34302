// The script runner: each script type through its entry functions, init()
// and terminate(), type checks; data-type scripts of custom elements in a
// mapping and the write-back of an edited custom value through the script,
// compared with a copy patched by python3.
#include "mappingcases.h"

#include "bytearray.h"
#include "qoscript.h"
#include "resultvalue.h"
#include "scriptmodule.h"
#include "scriptrunner.h"
#include "testsupport.h"
#include "value.h"


using luacases::MessageLog;
using luacases::OutputOf;

namespace {

// A script of a type and language that releases itself.
class OwnScript {
public:
    // A constructor returns nothing, so googletest's ASSERT macros cannot be used here: a failed
    // step is recorded by EXPECT and the steps after it still run.
    OwnScript(SCRIPT_TYPE type, SCRIPT_LANGUAGE language, const std::string &source)
    {
        // Asked for again by each script built, several times within one test, so a repeated call
        // has to succeed as the first one does.
        EXPECT_EQ(ScriptingInitialize(), RC_SUCCESS);
        EXPECT_EQ(ScriptCreate(&script_), RC_SUCCESS);
        EXPECT_EQ(ScriptSetType(script_, type), RC_SUCCESS);
        EXPECT_EQ(ScriptSetLanguage(script_, language), RC_SUCCESS);
        EXPECT_EQ(ScriptSetSource(script_, luacases::Text(source.c_str())), RC_SUCCESS);
    }
    // Runs at the end of each loop pass. The tests destroy the runner before that, so the script
    // outlives the runner made from it.
    ~OwnScript() { ScriptDestroy(script_); }
    // Two copies would hold the same pointer and each would destroy it.
    OwnScript(const OwnScript &) = delete;
    OwnScript &operator=(const OwnScript &) = delete;
    // Lets the object be passed where the C functions take a Script pointer. The pointer is only
    // lent: it stays valid as long as this object lives.
    operator Script *() const { return script_; }

private:
    Script *script_ = nullptr;
};

// One row per language. Both rows have to print the same text, since each test compares them with
// one expected string.
struct Sources {
    SCRIPT_LANGUAGE language;
    const char *file;        // init, processByteArray, terminate print one line each
    const char *withoutInit; // terminate only
    const char *results;     // init, processResult, terminate
    // The two functions print different words and return different numbers (5 and 1), so both the
    // log and the returned value tell which of them ran.
    const char *bothParses;  // parseBitRange and parseByteRange
    // The body does nothing: the test only asks whether a fill function is there and never calls
    // it.
    const char *fillBitsOnly;
};

// The rows are filled by position, so their strings have to stay in the order of the fields of
// Sources.
const Sources kSources[] = {
    {SCRIPT_LANGUAGE_LUA,
     "function init() print('init') end\n"
     "function processByteArray(a) print('bytes ' .. a:getLength()) end\n"
     "function terminate() print('terminate') end\n",
     "function terminate() print('terminate') end\n",
     "function init() print('init') end\n"
     "function processResult(r) print('result ' .. r:getType()) end\n"
     "function terminate() print('terminate') end\n",
     "function parseBitRange(e, v, p, l, r) print('bits ' .. p .. ' ' .. l) return 5 end\n"
     "function parseByteRange(e, v, p, l, r) print('bytes') return 1 end\n",
     "function fillBitRange(v, a, p, l) end\n"},
    {SCRIPT_LANGUAGE_PYTHON,
     "def init():\n    print('init')\n"
     "def processByteArray(a):\n    print('bytes %d' % a.getLength())\n"
     "def terminate():\n    print('terminate')\n",
     "def terminate():\n    print('terminate')\n",
     "def init():\n    print('init')\n"
     "def processResult(r):\n    print('result %d' % r.getType())\n"
     "def terminate():\n    print('terminate')\n",
     "def parseBitRange(e, v, p, l, r):\n    print('bits %d %d' % (p, l))\n    return 5\n"
     "def parseByteRange(e, v, p, l, r):\n    print('bytes')\n    return 1\n",
     "def fillBitRange(v, a, p, l):\n    pass\n"},
};

const char *NameOf(SCRIPT_LANGUAGE language) { return language == SCRIPT_LANGUAGE_LUA ? "Lua" : "Python"; }

// The printed lines of a log ("Lua: '...'", "Python: '...'"), one per line.
std::string Printed(const MessageLog &log)
{
    // Worked example: in "Lua: 'init'" (11 characters) the mark is found at 3, so the text starts
    // at 6 and is 11 - 3 - 4 = 4 characters long, "init". The 4 stands for the three characters of
    // the mark and the closing quote.
    std::string lines;
    for (const auto &m : log.messages) {
        // The first match is taken, so printed text that itself holds this mark is kept whole.
        size_t open = m.text.find(": '");
        // Messages of other severities or another form are left out, so tests that need them show
        // the full log through OutputOf. The search result is tested before back(), which must not
        // be called on an empty string.
        if (m.severity == SEVERITY_INFO && open != std::string::npos && m.text.back() == '\'')
            lines += m.text.substr(open + 3, m.text.size() - open - 4) + "\n";
    }
    return lines;
}

} // namespace

// The log proves the order of the calls. The test never calls ScriptRunnerTerminate, yet
// terminate() has to have run by the time the runner is destroyed, which is why the log is read
// only after that.
TEST(ScriptRunner, FileScriptInitEntryTerminate)
{
    for (const Sources &s : kSources) {
        SCOPED_TRACE(NameOf(s.language));
        MessageLog log;
        OwnScript script(SCRIPT_TYPE_FILE, s.language, s.file);
        ScriptRunner *runner = nullptr;
        ASSERT_EQ(ScriptRunnerCreate(&runner, script, log.source(), nullptr), RC_SUCCESS);
        ByteArray *array = nullptr;
        ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        const uint8_t bytes[] = {1, 2, 3};
        ASSERT_EQ(ByteArrayInsertBytes(array, 0, bytes, 3), RC_SUCCESS);
        EXPECT_EQ(ScriptRunnerProcessByteArray(runner, array), RC_SUCCESS);
        // Another type's entry is refused and calls nothing.
        EXPECT_EQ(ScriptRunnerProcessGrammar(runner, nullptr), RC_INVALID_CONTEXT);
        // The null arguments are never to be looked at: the answer has to come from the script's
        // type, before the arguments matter.
        EXPECT_EQ(ScriptRunnerProcessResults(runner, nullptr, true), RC_INVALID_CONTEXT);
        BYTEARRAYRANGE range = {0, 8};
        EXPECT_EQ(ScriptRunnerParseRange(runner, nullptr, range, nullptr, nullptr, nullptr), RC_INVALID_CONTEXT);
        EXPECT_EQ(ScriptRunnerDestroy(runner), RC_SUCCESS);
        ByteArrayDestroy(array);
        // An entry that was refused but still called into the script would show up here as an
        // extra line.
        EXPECT_EQ(Printed(log), "init\nbytes 3\nterminate\n") << OutputOf(log.messages);
    }
}

// terminate() belongs to a script whose init() ran.
TEST(ScriptRunner, NoTerminateWithoutInit)
{
    for (const Sources &s : kSources) {
        SCOPED_TRACE(NameOf(s.language));
        MessageLog log;
        OwnScript script(SCRIPT_TYPE_GENERIC, s.language, s.withoutInit);
        ScriptRunner *runner = nullptr;
        ASSERT_EQ(ScriptRunnerCreate(&runner, script, log.source(), nullptr), RC_SUCCESS);
        // Asks for terminate() outright, and the destroy below is a second occasion for it;
        // neither may print. Leaving the function out is no error, so the call still succeeds.
        EXPECT_EQ(ScriptRunnerTerminate(runner), RC_SUCCESS);
        EXPECT_EQ(ScriptRunnerDestroy(runner), RC_SUCCESS);
        EXPECT_EQ(Printed(log), "");
    }
}

// A final walk calls processResult once per result, then terminate(), once.
TEST(ScriptRunner, ResultsWalk)
{
    for (const Sources &s : kSources) {
        SCOPED_TRACE(NameOf(s.language));
        MessageLog log;
        OwnScript script(SCRIPT_TYPE_PROCESS_RESULTS, s.language, s.results);
        HPARSINGRESULTS results = nullptr;
        ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
        HPARSINGRESULT r = nullptr;
        // The handle in r is overwritten by the next call and not used: the results are reached,
        // and released, through the set. These two calls give three results to walk, one whose
        // getType() is 1 and two whose getType() is 3.
        ASSERT_EQ(ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, nullptr, &r), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureElement(results, nullptr, nullptr, 8, 1, nullptr, &r), RC_SUCCESS);
        ScriptRunner *runner = nullptr;
        ASSERT_EQ(ScriptRunnerCreate(&runner, script, log.source(), nullptr), RC_SUCCESS);
        EXPECT_EQ(ScriptRunnerProcessResults(runner, results, true), RC_SUCCESS);
        // The final walk has already ended the script, so a second terminate() from here would add
        // a line to the log compared below.
        EXPECT_EQ(ScriptRunnerDestroy(runner), RC_SUCCESS);
        ResultsDestroy(results);
        EXPECT_EQ(Printed(log), "init\nresult 1\nresult 3\nresult 3\nterminate\n") << OutputOf(log.messages);
    }
}

// With both variants only the bit variant runs; a script with only a fill
// function of either variant can write back.
TEST(ScriptRunner, DataTypeVariants)
{
    for (const Sources &s : kSources) {
        SCOPED_TRACE(NameOf(s.language));
        MessageLog log;
        OwnScript both(SCRIPT_TYPE_DATA_TYPE, s.language, s.bothParses);
        ScriptRunner *runner = nullptr;
        ASSERT_EQ(ScriptRunnerCreate(&runner, both, log.source(), nullptr), RC_SUCCESS);
        // Both start as the opposite of what is expected, so a call that succeeds without setting
        // its result fails the test.
        bool bits = false, fill = true;
        // Position and length are in bits and differ, so the printed "bits 16 24" also shows that
        // they arrive unscaled and in the right order.
        BYTEARRAYRANGE range = {16, 24};
        EXPECT_EQ(ScriptRunnerParseRange(runner, nullptr, range, nullptr, nullptr, &bits), RC_SUCCESS);
        EXPECT_TRUE(bits);
        GROW_ARRAY *values = nullptr;
        ASSERT_EQ(ScriptRunnerQueryReturnValues(runner, &values), RC_SUCCESS);
        // Fatal on failure, because the lines below read item 0. The 5 found there is the bit
        // variant's return value; the byte variant would have given 1.
        ASSERT_TRUE(values && values->count == 1);
        uint64_t number = 0;
        EXPECT_EQ(ValueQueryNumberUnsigned(GROW_ARRAY_ITEM(values, Value *, 0), &number), RC_SUCCESS);
        EXPECT_EQ(number, 5u);
        EXPECT_EQ(ScriptRunnerQueryHasFillFunction(runner, &fill), RC_SUCCESS);
        EXPECT_FALSE(fill);
        EXPECT_EQ(ScriptRunnerDestroy(runner), RC_SUCCESS);
        EXPECT_EQ(Printed(log), "bits 16 24\n") << OutputOf(log.messages);

        OwnScript fillBits(SCRIPT_TYPE_DATA_TYPE, s.language, s.fillBitsOnly);
        // The pointer is used again, which is fine only because the first runner was destroyed
        // above. At this point fill is false from the earlier query, so true has to come from this
        // one.
        ASSERT_EQ(ScriptRunnerCreate(&runner, fillBits, log.source(), nullptr), RC_SUCCESS);
        EXPECT_EQ(ScriptRunnerQueryHasFillFunction(runner, &fill), RC_SUCCESS);
        EXPECT_TRUE(fill);
        EXPECT_EQ(ScriptRunnerDestroy(runner), RC_SUCCESS);
    }
}

namespace {

// The language is text here, not a SCRIPT_LANGUAGE, because it is pasted into the grammar's XML.
struct DataType {
    const char *language;
    const char *source; // a 24-bit big-endian number: parse and fill (bytes in Lua, bits in Python)
};

// For an element at bit 32, pos is 32 / 8 = 4, and the bytes A0 B0 C0 found there give 0xA0B0C0.
// Each parse function adds its result itself and returns 3, the element's length in bytes.
const DataType kDataTypes[] = {
    {"Lua",
     "function parseByteRange(element, view, bitPos, bitLength, results)\n"
     "  local pos = math.floor(bitPos / 8)\n"
     "  local v = ostrix.Value()\n"
     "  v:setUnsigned(view:readByte(pos) * 65536 + view:readByte(pos + 1) * 256 + view:readByte(pos + 2))\n"
     "  results:addElement(element, 3, 0, v)\n"
     "  return 3\n"
     "end\n"
     "function fillByteRange(value, array, bitPos, bitLength)\n"
     "  array:writeUnsignedInt(value:getUnsigned(), math.floor(bitPos / 8), math.floor(bitLength / 8), ostrix.ENDIAN_BIG)\n"
     "end\n"},
    {"Python",
     "def parseByteRange(element, view, bitPos, bitLength, results):\n"
     "    pos = bitPos // 8\n"
     "    v = ostrix.Value()\n"
     "    v.setUnsigned(view.readByte(pos) << 16 | view.readByte(pos + 1) << 8 | view.readByte(pos + 2))\n"
     "    results.addElement(element, 3, 0, v)\n"
     "    return 3\n"
     "def fillBitRange(value, array, bitPos, bitLength):\n"
     "    array.writeUnsignedIntBits(value.getUnsigned(), bitPos, bitLength, ostrix.ENDIAN_BIG)\n"},
};

std::string CustomGrammar(const DataType &type)
{
    // The XML declaration has to be the very first text, so nothing may come between the raw
    // string's opening and it. CDATA lets a script hold characters such as the Python source's
    // "<<" unescaped, but a source must not contain "]]>". The elements take 1 + 3 + 3 + 1 = 8
    // bytes, the size of the test's data.
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Custom" start="id:1">
        <scripts>
            <script name="BE24" type="DataType" id="7"><source language=")") +
           type.language + R"("><![CDATA[)" + type.source + R"(]]></source></script>
        </scripts>
        <structures>
            <structure name="File" id="1">
                <number name="lead" id="2" type="integer" length="1"/>
                <custom name="first" id="3" script="id:7" length="3"/>
                <custom name="second" id="4" script="id:7" length="3"/>
                <number name="tail" id="5" type="integer" length="1"/>
            </structure>
        </structures>
    </grammar>
</tgrm>
)";
}

// Gives the first structure element of that name, or null if there is none or the count cannot be
// had. The handle comes from the set and is not released by the caller.
HPARSINGRESULT ElementResult(HPARSINGRESULTS results, const std::string &name)
{
    int64_t count = 0;
    ResultsQueryResultCount(results, &count);
    for (int64_t i = 0; i < count; i++) {
        HPARSINGRESULT result = nullptr;
        HSTRING text = nullptr;
        RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
        ResultsQueryResultByIndex(results, i, &result);
        ResultQueryType(result, &type);
        // Only structure elements are asked for their name, and a null name is ruled out before it
        // is converted.
        if (type == RESULT_STRUCTURE_ELEMENT_TYPE && ResultQueryName(result, &text) == RC_SUCCESS && text &&
            name == StringGetUTF8String(text))
            return result;
    }
    return nullptr;
}

} // namespace

// Two custom elements of one data type on one mapper (the parse function is
// defined again by each element's load), then an edited value written back
// through the script's fill function: the bytes equal a copy patched by
// python3.
TEST(ScriptRunner, CustomElementsReadAndWriteBack)
{
    // By element: lead is 9, first 0x010203, second 0xA0B0C0 and tail 7. The three bytes of each
    // custom element differ, so a wrong byte order changes the number.
    const std::vector<uint8_t> bytes = {9, 0x01, 0x02, 0x03, 0xA0, 0xB0, 0xC0, 7};
    testsupport::TempDir dir;
    for (const DataType &type : kDataTypes) {
        SCOPED_TRACE(type.language);
        mappingcases::Mapping mapping(CustomGrammar(type), bytes);
        bool failed = true;
        ASSERT_EQ(mapping.map(&failed), RC_SUCCESS);
        EXPECT_FALSE(failed) << OutputOf(mapping.log.messages);
        EXPECT_EQ(mapping.elements(),
                  (std::vector<std::string>{"lead 0+8", "first 8+24", "second 32+24", "tail 56+8"}))
            << OutputOf(mapping.log.messages);
        HPARSINGRESULT second = ElementResult(mapping.results(), "second");
        ASSERT_NE(second, nullptr);
        Value *current = nullptr;
        ASSERT_EQ(ResultQueryValue(second, &current), RC_SUCCESS);
        uint64_t number = 0;
        ASSERT_EQ(ValueQueryNumberUnsigned(current, &number), RC_SUCCESS);
        EXPECT_EQ(number, 0xA0B0C0u);

        Value *edited = nullptr;
        ASSERT_EQ(ValueCreate(&edited), RC_SUCCESS);
        ASSERT_EQ(ValueSetNumberUnsigned(edited, 0x123456), RC_SUCCESS);
        // The fill function should put 12 34 56 at bytes 4 to 6 of the mapped array, from bit
        // position 32 and length 24.
        EXPECT_EQ(ResultUpdateFile(second, edited), RC_SUCCESS);
        ValueDestroy(edited);

        const std::string original = dir.file("original.bin"), patched = dir.file("patched.bin");
        // Written from the test's own bytes, not from the mapping, so the expected file does not
        // depend on the code under test.
        testsupport::WriteFile(original, bytes);
        // Starts as a failure, so a run that never reports its status does not pass.
        int status = 1;
        // The slice 4:7 leaves out its end, so it covers bytes 4, 5 and 6, those of the second
        // element.
        testsupport::RunPython("import sys\n"
                               "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                               "data[4:7] = (0x123456).to_bytes(3, 'big')\n"
                               "open(sys.argv[2], 'wb').write(data)\n",
                               testsupport::ShellQuote(original) + " " + testsupport::ShellQuote(patched), &status);
        ASSERT_EQ(status, 0);
        const std::string written = dir.file("written.bin");
        ByteView *view = nullptr;
        Gio *stream = nullptr;
        ASSERT_EQ(ByteViewCreate(&view, mapping.array()), RC_SUCCESS);
        ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
        // The file names are the same for both languages, so truncating keeps nothing of the
        // previous pass.
        ASSERT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, written.c_str()), RC_SUCCESS);
        EXPECT_EQ(ByteViewCopyToGio(view, nullptr, stream, nullptr, nullptr), RC_SUCCESS);
        // Closed before the file is read back, so that all that was written is in it.
        EXPECT_EQ(GioClose(stream), RC_SUCCESS);
        GioDestroy(stream);
        ByteViewDestroy(view);
        // Whole files are compared, so a write that spilled into the first element or the tail
        // fails too. Both should hold 09 01 02 03 12 34 56 07.
        EXPECT_EQ(testsupport::ReadFile(written), testsupport::ReadFile(patched));
    }
}
