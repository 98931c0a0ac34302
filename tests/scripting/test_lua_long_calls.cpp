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

using stopcases::Clock;
using stopcases::SecondsSince;

namespace {

// Random patterns from pieces of every kind (classes, sets, quantifiers,
// captures, back-references, anchors, balances, frontiers and malformed
// endings) over subjects with zeros and brackets, through find, match,
// gmatch and gsub with every kind of replacement, and string.rep with its
// boundaries: one line per pattern and subject, and the number of calls at the end.
const char kPatternCases[] = R"(
local seed = 20261217
local function pick(n)
    seed = (seed * 1103515245 + 12345) % 2147483648
    return math.floor(seed / 65536) % n + 1
end
local pieces = {'a', 'b', '.', '%a', '%d', '%s', '%w', '%p', '%u', '%l', '%x', '%c', '%g', '%z',
    '%A', '%S', '[ab]', '[^a]', '[a-c]', '[%a_]', '[%]]', '[]', '[a', '%%', '%', 'x', '(', ')', '()',
    '%1', '%2', '%b()', '%b', '%f[%a]', '%f[%z]', '%f', '^', '$', '*', '+', '-', '?', '\0', '%.', '[%w-]'}
local subjects = {'', 'a', 'ab', 'aab', 'abc abc', '(a(b)c)', 'hello world 123', 'x=1, y=22',
    'a\0b\0', 'aaaa', '  trim  ', 'A1_b2', '((x)'}
local calls = 0
-- Bytes outside printable ASCII as \<code>, so that each line stays one.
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
    const std::string plain = luacases::RunPlain(kPatternCases);
    const std::string embedded = luacases::RunEmbedded(kPatternCases);
    ASSERT_NE(plain.find("calls\t234014\n"), std::string::npos)
        << plain.substr(plain.size() > 300 ? plain.size() - 300 : 0);
    if (embedded == plain)
        return;
    size_t at = 0;
    while (at < plain.size() && at < embedded.size() && plain[at] == embedded[at])
        at++;
    const size_t line = plain.rfind('\n', at) == std::string::npos ? 0 : plain.rfind('\n', at) + 1;
    FAIL() << "lua5.2:   " << plain.substr(line, plain.find('\n', at) - line)
           << "\nembedded: " << embedded.substr(line, embedded.find('\n', at) - line);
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
