// Lua library calls that one call can keep busy for long: building a string
// (string.rep) and matching a pattern that backtracks.  The engine's own
// string functions give what lua5.2's give, errors included, and a stop ends
// a script inside or between such calls within half a second of the stop,
// in a script of its own and in an element script of a mapping.
#include "luacases.h"
#include "mappingcases.h"
#include "stopcases.h"

#include "testsupport.h"
#include "tracecapture.h"

#include <chrono>
#include <thread>

using stopcases::Clock;
using stopcases::SecondsSince;

namespace {

// What the scripts that compare with lua5.2 share, after a line that sets
// their seed: a random pick from 1 to n, a value's text on one line (bytes
// outside printable ASCII as \<code>), and the type and text of each value
// a call gives, counting the calls.
const char kOracleHelpers[] = R"(
local function pick(n)
    seed = (seed * 1103515245 + 12345) % 2147483648
    return math.floor(seed / 65536) % n + 1
end
local calls = 0
local function escaped(v)
    local out = {}
    for i = 1, #v do
        local b = v:byte(i)
        out[i] = (b >= 32 and b < 127) and string.char(b) or ('\\' .. b)
    end
    return table.concat(out)
end
local function show(...)
    calls = calls + 1
    local values = table.pack(...)
    local parts = {}
    for i = 1, values.n do parts[#parts + 1] = type(values[i]) .. ':' .. escaped(tostring(values[i])) end
    return table.concat(parts, ',')
end
)";

// The script through lua5.2 and through the engine: the same output, line
// for line (the first line that differs is shown).  ends: a text lua5.2's
// output must hold, so that the script is seen to have run to its end.
void ExpectAsLuas(const std::string &script, const std::string &ends)
{
    const std::string plain = luacases::RunPlain(script);
    const std::string embedded = luacases::RunEmbedded(script);
    ASSERT_NE(plain.find(ends), std::string::npos) << plain.substr(plain.size() > 300 ? plain.size() - 300 : 0);
    if (embedded == plain)
        return;
    size_t at = 0;
    while (at < plain.size() && at < embedded.size() && plain[at] == embedded[at])
        at++;
    const size_t line = plain.rfind('\n', at) == std::string::npos ? 0 : plain.rfind('\n', at) + 1;
    FAIL() << "lua5.2:   " << plain.substr(line, plain.find('\n', at) - line)
           << "\nembedded: " << embedded.substr(line, embedded.find('\n', at) - line);
}

// Random patterns from pieces of every kind (classes, sets, quantifiers,
// captures, back-references, anchors, balances, frontiers and malformed
// endings) over subjects with zeros and brackets, through find, match,
// gmatch and gsub with every kind of replacement, and string.rep with its
// boundaries: one line per pattern and subject, and the number of calls at the end.
const char kPatternCases[] = R"(
local pieces = {'a', 'b', '.', '%a', '%d', '%s', '%w', '%p', '%u', '%l', '%x', '%c', '%g', '%z',
    '%A', '%S', '[ab]', '[^a]', '[a-c]', '[%a_]', '[%]]', '[]', '[a', '%%', '%', 'x', '(', ')', '()',
    '%1', '%2', '%b()', '%b', '%f[%a]', '%f[%z]', '%f', '^', '$', '*', '+', '-', '?', '\0', '%.', '[%w-]'}
local subjects = {'', 'a', 'ab', 'aab', 'abc abc', '(a(b)c)', 'hello world 123', 'x=1, y=22',
    'a\0b\0', 'aaaa', '  trim  ', 'A1_b2', '((x)'}
local function gather(s, p)
    local found = {}
    for a, b in string.gmatch(s, p) do
        found[#found + 1] = tostring(a) .. '|' .. tostring(b)
        if #found > 20 then break end
    end
    return table.concat(found, ';')
end
local function count(...) return select('#', ...) .. '' end
for i = 1, 1500 do
    local parts = {}
    for j = 1, pick(6) do parts[j] = pieces[pick(#pieces)] end
    local p = table.concat(parts)
    for k, s in ipairs(subjects) do
        local line = {}
        line[#line + 1] = show(pcall(string.find, s, p))
        line[#line + 1] = show(pcall(string.find, s, p, -2))
        line[#line + 1] = show(pcall(string.find, s, p, pick(4), pick(2) == 1))
        line[#line + 1] = show(pcall(string.match, s, p))
        line[#line + 1] = show(pcall(string.match, s, p, 2))
        line[#line + 1] = show(pcall(gather, s, p))
        line[#line + 1] = show(pcall(string.gsub, s, p, '<%0>'))
        line[#line + 1] = show(pcall(string.gsub, s, p, '%1%%', 1))
        line[#line + 1] = show(pcall(string.gsub, s, p, count))
        line[#line + 1] = show(pcall(string.gsub, s, p, {a = 'A', [''] = 'E', ['1'] = true}))
        line[#line + 1] = show(pcall(string.gsub, s, p, '%9'))
        line[#line + 1] = show(pcall(string.gsub, s, p, '%a'))
        print(escaped(p) .. ' ' .. k .. ' => ' .. table.concat(line, ' '))
    end
end
for _, args in ipairs({{'ab', 3}, {'ab', 3, ', '}, {'', 5}, {'', 5, '-'}, {'x', 0}, {'x', -1},
        {'x', 1, 'sep'}, {'', 100000000}, {'abc', 2^31}, {'a', 2^20, 'b'}, {'', 0, 'x'}, {1, 2}, {'a', 'b'},
        {'ab\0', 2, '\0'}}) do
    local ok, result = pcall(string.rep, table.unpack(args, 1, 3))
    calls = calls + 1
    print('rep', ok, type(result) == 'string' and #result or result,
          type(result) == 'string' and escaped(result:sub(1, 12)) or '')
end
print(('a'):rep(3), ('ab'):find('b'), ('key=val'):match('(%w+)=(%w+)'))
print('calls', calls)
)";

} // namespace

// The engine's string functions against lua5.2's: the same results and the
// same errors for every call.
TEST(LuaLongCalls, StringFunctionsAsLuas)
{
    ExpectAsLuas(std::string("local seed = 20261217\n") + kOracleHelpers + kPatternCases, "calls\t234014\n");
}

namespace {

struct LongCall {
    const char *name;
    const char *script;
};

// Each would run for minutes, or for ever, without a stop.
const LongCall kLongCalls[] = {
    {"string.rep of an empty string, in a loop", "while true do local s = string.rep('', 100000000) end"},
    {"string.rep of an empty string with an empty separator, in a loop",
     "while true do local s = ('x'):sub(2):rep(100000000, '') end"},
    {"a pattern match that backtracks", "local s = ('a'):rep(3000) s:find('.-.-.-b')"},
    {"string.match that backtracks", "local s = ('a'):rep(3000) local m = s:match('(.-)(.-)(.-)b')"},
    {"string.gmatch that backtracks", "for m in ('a'):rep(3000):gmatch('.-.-.-b') do end"},
    {"string.gsub that backtracks", "local s = ('a'):rep(3000):gsub('.-.-.-b', 'x')"},
    {"a match that backtracks, caught by pcall in a loop",
     "while true do pcall(string.find, ('a'):rep(3000), '.-.-.-b') end"},
    {"a match that backtracks in a coroutine", "coroutine.wrap(function() ('a'):rep(3000):find('.-.-.-b') end)()"},
    {"table.concat of a long table, in a loop",
     "local t = {} for i = 1, 2000000 do t[i] = 'x' end while true do local s = table.concat(t) end"},
    {"string.rep of 64 MiB, in a loop", "while true do local s = ('ab'):rep(32 * 1024 * 1024) end"},
    {"a replacement of 200,000 escapes made at each of 20,001 places",
     "local s = ('x'):rep(20000):gsub('', ('%0'):rep(200000))"},
    {"a class of a million bytes tried at each of 20,001 places",
     "local s = ('b'):rep(20000):find('[' .. ('a'):rep(1000000) .. ']')"},
    {"a replacement of 100,000 escapes made at each of 20,001 places",
     "local s = ('x'):rep(20000):gsub('', ('%0'):rep(100000))"},
    {"a class of 300 KB tried at each of 200,001 places",
     "local s = ('b'):rep(200000):find('[' .. ('a'):rep(300000) .. ']')"},
};

// Seconds from the stop (wanted 0.1 s after the run started) to the run's end.
constexpr double kStopSeconds = 0.5;

} // namespace

// A script whose time goes in long library calls ends within half a second
// of the stop, stopped.
TEST(LuaLongCalls, StopEndsThemAtOnce)
{
    testsupport::TraceCapture trace;
    for (const LongCall &c : kLongCalls) {
        SCOPED_TRACE(c.name);
        stopcases::WithinBound(30, c.name, [&c] {
            luacases::Engine engine;
            Clock::time_point start = Clock::now();
            ASSERT_EQ(ScriptEngineSetCancelCallback(engine, stopcases::CancelAfter100ms, &start), RC_SUCCESS);
            ASSERT_EQ(ScriptEngineSetStopWanted(engine, stopcases::StopWantedAfter100ms, &start), RC_SUCCESS);
            EXPECT_EQ(engine.run(c.script), RC_CANCELED) << engine.output();
            EXPECT_LT(SecondsSince(start) - 0.1, kStopSeconds);
        });
    }
}

// The same scripts as element scripts: a cancelled mapping ends within half
// a second of the cancel.
TEST(LuaLongCalls, CancelEndsThemInAMapping)
{
    testsupport::TraceCapture trace;
    for (const LongCall &c : kLongCalls) {
        SCOPED_TRACE(c.name);
        stopcases::WithinBound(30, c.name, [&c] {
            using namespace mappingcases;
            Mapping mapping(GrammarText(Number("a") + ScriptElement("busy", c.script) + Number("b")), {1, 2});
            Clock::time_point start = Clock::now();
            ASSERT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelAfter100ms, &start), RC_SUCCESS);
            bool failed = false;
            const RC rc = mapping.map(&failed);
            EXPECT_LT(SecondsSince(start) - 0.1, kStopSeconds);
            EXPECT_TRUE(rc != RC_SUCCESS || failed);
        });
    }
}

namespace {

// Each look of a long call asks the stop-wanted question once: counted on
// the thread the script runs on (the program's watchers ask it too, from
// threads of their own, every so many milliseconds).
struct Looks {
    std::thread::id thread = std::this_thread::get_id();
    uint64_t count = 0;
};

bool CountLook(void *context)
{
    auto *looks = static_cast<Looks *>(context);
    if (std::this_thread::get_id() == looks->thread)
        looks->count++;
    return false;
}

RC NeverStop(void *, bool *cancel)
{
    *cancel = false;
    return 0;
}

// One call of the library and the work it does, counted as the test sees it
// from the call's arguments: bytes examined, compared or written, and steps
// (a pattern item tried at a place, a comparison, an element moved).
struct CountedCall {
    const char *name;
    const char *before; // run first: makes the call's arguments
    const char *call;
    double bytes;
    double steps;
};

// Work between two looks at most, well above the engine's own (a mebibyte
// and sixteen thousand steps) and well below what takes half a second.
constexpr double kBytesPerLook = 4.0 * 1024 * 1024;
constexpr double kStepsPerLook = 65536;

const CountedCall kCountedCalls[] = {
    {"a replacement of 20,000 escapes made at each of 1,001 places", "s = ('x'):rep(1000) r = ('%0'):rep(20000)",
     "local t = s:gsub('', r)", 1001.0 * 40000, 1001},
    {"a class of a million bytes tried at each of 51 places", "s = ('b'):rep(50) p = '[' .. ('a'):rep(1000000) .. ']'",
     "local i = s:find(p)", 51.0 * 2 * 1000000, 51},
    {"a replacement of 4,000 whole matches at each of 2,000 places", "s = ('ab'):rep(1000) r = ('%0'):rep(4000)",
     "local t = s:gsub('%w', r)", 2000.0 * 4000 * 3, 2000},
    {"a plain search through 16 MiB", "s = ('a'):rep(16 * 2^20)", "local i = s:find('b', 1, true)", 16.0 * 1024 * 1024,
     0},
    {"a repetition of 16 MiB", "", "local s = ('ab'):rep(8 * 2^20)", 16.0 * 1024 * 1024, 0},
    {"a repetition of a string of 16 MiB", "s = ('a'):rep(16 * 2^20)", "local t = s:rep(2)", 2 * 16.0 * 1024 * 1024, 0},
    {"16 MiB in upper case", "s = ('a'):rep(16 * 2^20)", "local t = s:upper()", 16.0 * 1024 * 1024, 0},
    {"16 MiB in lower case", "s = ('A'):rep(16 * 2^20)", "local t = s:lower()", 16.0 * 1024 * 1024, 0},
    {"16 MiB reversed", "s = ('a'):rep(16 * 2^20)", "local t = s:reverse()", 16.0 * 1024 * 1024, 0},
    {"25,000 strings of 640 bytes joined", "t = {} for i = 1, 25000 do t[i] = ('x'):rep(640) end",
     "local s = table.concat(t)", 16.0 * 1024 * 1024, 25000},
    {"a million elements moved by an insertion at the front", "t = {} for i = 1, 1000000 do t[i] = i end",
     "table.insert(t, 1, 0)", 0, 1000000},
    {"a million elements moved by a removal at the front", "t = {} for i = 1, 1000000 do t[i] = i end",
     "table.remove(t, 1)", 0, 1000000},
    {"300,000 numbers sorted", "t = {} for i = 1, 300000 do t[i] = (i * 7919) % 300007 end", "table.sort(t)", 0,
     300000.0 * 18},
    {"2,000 strings of 64 KiB sorted that differ in their last byte",
     "t = {} local s = ('a'):rep(65535) for i = 1, 2000 do t[i] = s .. string.char(i % 200) end", "table.sort(t)",
     2000.0 * 11 * 65536, 2000.0 * 11},
    {"a match that backtracks", "s = ('a'):rep(100)", "local i = s:find('.-.-.-b')", 0, 100.0 * 100 * 100 * 100 / 24},
};

// Calls that name nothing but their own locals and the strings' methods:
// such a chunk runs in the engine's state apart, which has the same string
// functions.
const CountedCall kCallsApart[] = {
    {"apart: a replacement of 20,000 escapes made at each of 1,001 places", "",
     "local t = ('x'):rep(1000):gsub('', ('%0'):rep(20000))", 1001.0 * 40000, 1001},
    {"apart: a class of a million bytes tried at each of 51 places", "",
     "local i = ('b'):rep(50):find('[' .. ('a'):rep(1000000) .. ']')", 51.0 * 2 * 1000000, 51},
    {"apart: a repetition of 16 MiB", "", "local s = ('ab'):rep(8 * 2^20)", 16.0 * 1024 * 1024, 0},
};

// The looks of one call, counted through the stop-wanted question, against
// the work its arguments make; apart: the call is to run in the state apart.
void ExpectLooksForTheirWork(const CountedCall &c, bool apart)
{
    SCOPED_TRACE(c.name);
    luacases::Engine engine;
    Looks looks;
    ASSERT_EQ(ScriptEngineSetCancelCallback(engine, NeverStop, nullptr), RC_SUCCESS);
    ASSERT_EQ(ScriptEngineSetStopWanted(engine, CountLook, &looks), RC_SUCCESS);
    ASSERT_EQ(engine.run(c.before), RC_SUCCESS) << engine.output();
    // the looks of the engine's hook at a run of one call
    looks.count = 0;
    ASSERT_EQ(engine.run("local s = ('x'):len()"), RC_SUCCESS) << engine.output();
    const uint64_t hooks = looks.count;
    looks.count = 0;
    uint64_t runs = 0, reachingOut = 0, reachingOutAfter = 0;
    ASSERT_EQ(ScriptEngineQueryRuns(engine, &runs, &reachingOut), RC_SUCCESS);
    ASSERT_EQ(engine.run(c.call), RC_SUCCESS) << engine.output();
    ASSERT_EQ(ScriptEngineQueryRuns(engine, &runs, &reachingOutAfter), RC_SUCCESS);
    if (apart) {
        EXPECT_EQ(reachingOutAfter, reachingOut) << "it ran in the engine's own state";
    }
    const double least = c.bytes / kBytesPerLook + c.steps / kStepsPerLook;
    EXPECT_GE(double(looks.count) - double(hooks), least) << looks.count << " looks, " << hooks << " of the hook";
}

} // namespace

// However much one step of a long call does (a step can examine a whole
// bracket class or write a whole replacement), the call looks whether to
// stop after a few mebibytes of work at most, in the engine's state and in
// its state apart.
TEST(LuaLongCalls, LookAfterAFewMebibytesOfWork)
{
    for (const CountedCall &c : kCountedCalls)
        ExpectLooksForTheirWork(c, false);
    for (const CountedCall &c : kCallsApart)
        ExpectLooksForTheirWork(c, true);
}

namespace {

// string.upper, lower and reverse, and table.concat, insert, remove and sort
// with every kind of argument, their errors, and sorts with an order function
// that counts its calls (the engine's sort compares what Lua's compares, in
// the same order).
const char kTableCases[] = R"(
local function list(t)
    local parts = {}
    for i = 1, #t do parts[i] = tostring(t[i]) end
    return '{' .. table.concat(parts, ' ') .. '}'
end
for _, s in ipairs({'', 'a', 'Hello, World 123', 'mIxEd\0zero\255\128', ('aB'):rep(5000)}) do
    print(#s, escaped(s:upper():sub(1, 40)), escaped(s:lower():sub(1, 40)), escaped(s:reverse():sub(1, 40)),
          s:upper() == string.upper(s), #s:reverse())
end
print(show(pcall(string.upper)), show(pcall(string.lower, {})), show(pcall(string.reverse, 12)),
      show(pcall(string.upper, 1.5)))
local concats = {
    {{}}, {{'a', 'b', 'c'}}, {{'a', 'b', 'c'}, ', '}, {{1, 2.5, 'x'}, '-'}, {{'a', 'b', 'c'}, '', 2, 3},
    {{'a', 'b', 'c'}, '+', 3, 2}, {{'a', 'b'}, '', 1, 3}, {{'a', {}, 'c'}}, {{'a', true}}, {{'a', 'b'}, 1},
    {{'a', 'b'}, {}}, {'x'}, {{'a', 'b', 'c'}, '', -1, 1}, {{[0] = 'z', 'a'}, '', 0, 1}, {{'a\0b', 'c'}, '\0'},
}
for i, args in ipairs(concats) do
    print('concat', i, show(pcall(table.concat, table.unpack(args, 1, 4))))
end
print(show(pcall(table.concat)))
for round = 1, 300 do
    local t = {}
    for i = 1, pick(12) - 1 do t[i] = pick(100) end
    local before = list(t)
    local what = pick(6)
    local ok, result
    if what == 1 then ok, result = pcall(table.insert, t, pick(100))
    elseif what == 2 then ok, result = pcall(table.insert, t, pick(#t + 3) - 1, 'new')
    elseif what == 3 then ok, result = pcall(table.remove, t)
    elseif what == 4 then ok, result = pcall(table.remove, t, pick(#t + 3) - 1)
    elseif what == 5 then ok, result = pcall(table.insert, t, 1, 2, 3)
    else ok, result = pcall(table.insert, t) end
    print('move', round, before, what, ok, tostring(result), list(t))
end
print(show(pcall(table.insert, 'x', 1)), show(pcall(table.remove, 7)), show(pcall(table.insert, {}, 'a', 1)))
for round = 1, 300 do
    local n = pick(40) - 1
    local t = {}
    local kind = pick(6)
    for i = 1, n do
        if kind == 1 then t[i] = pick(20)
        elseif kind == 2 then t[i] = ('k'):rep(pick(4)) .. pick(9)
        elseif kind == 3 then t[i] = pick(3) == 1 and 'x' or pick(5)
        else t[i] = pick(1000) / 7 end
    end
    local calls = 0
    local ok, message
    if kind == 4 then
        ok, message = pcall(table.sort, t, function(a, b) calls = calls + 1 return a > b end)
    elseif kind == 5 then
        ok, message = pcall(table.sort, t, function(a, b) calls = calls + 1 return true end)
    elseif kind == 6 then
        ok, message = pcall(table.sort, t, function(a, b) calls = calls + 1 return math.floor(a) < math.floor(b) end)
    else
        ok, message = pcall(table.sort, t)
    end
    print('sort', round, kind, ok, tostring(message), calls, list(t))
end
local mt = {__lt = function(a, b) return a.v < b.v end}
local objects = {}
for i = 1, 30 do objects[i] = setmetatable({v = pick(50)}, mt) end
table.sort(objects)
local values = {}
for i = 1, #objects do values[i] = objects[i].v end
print('sorted objects', table.concat(values, ' '))
local sized = setmetatable({}, {__len = function() return 3 end})
sized[1], sized[2], sized[3], sized[4] = 'c', 'a', 'b', 'z'
table.sort(sized)
print('sorted by __len', sized[1], sized[2], sized[3], sized[4], table.concat(sized))
print(show(pcall(table.sort, {3, 2, 1}, 'x')), show(pcall(table.sort, 'x')))
)";

} // namespace

// The engine's table functions and string.upper, lower and reverse against
// lua5.2's: the same results, the same errors, the same calls of an order
// function.
TEST(LuaLongCalls, TableFunctionsAsLuas)
{
    ExpectAsLuas(std::string("local seed = 7\n") + kOracleHelpers + kTableCases, "sorted by __len");
}
