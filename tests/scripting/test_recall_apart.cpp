// Scripts judged alone run apart from what the grammar's other scripts share,
// so that neither can reach the other: a Lua chunk that names nothing in a
// state of its own with the program's string library, Python code that loads
// no name in a namespace made anew, whose names are then put where the
// others read them.  Whatever another script left in the shared state (a
// fallback for missing string methods, a finalizer a collection would run, a
// key whose comparison counts, a value whose end plants a new one) gives the
// same mapped with outcomes recalled and mapped anew: the same results, and
// the same state left behind, read back from the engine after the mapping.
#include "holdingitself.h"
#include "pycases.h"
#include "randomholding.h"

#include "value.h"

#include <Python.h>

#include <iterator>

using namespace mappingcases;

namespace {

struct Observed {
    std::vector<std::string> elements;
    bool failed = false;
    bool canceled = false;
    uint64_t scriptRuns = 0;
    uint64_t recalls = 0;
    std::string state; // what the read-back expression gives after the mapping
};

// Runs source on the engine; its first return value as text ("" for none).
std::string RunReading(ScriptEngine *engine, SCRIPT_LANGUAGE language, const std::string &source)
{
    Script *script = nullptr;
    EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
    EXPECT_EQ(ScriptSetLanguage(script, language), RC_SUCCESS);
    luacases::Text text(source.c_str());
    EXPECT_EQ(ScriptSetSource(script, text), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineLoadScript(engine, script), RC_SUCCESS);
    RC rc = ScriptEngineRun(engine);
    EXPECT_EQ(rc, RC_SUCCESS);
    if (language == SCRIPT_LANGUAGE_PYTHON) {
        // a Python run gives no values: a call does
        luacases::Text name("read_back");
        rc = ScriptEngineCallFunction(engine, name, nullptr);
        EXPECT_EQ(rc, RC_SUCCESS);
    }
    std::string read;
    GROW_ARRAY *values = nullptr;
    if (rc == RC_SUCCESS && ScriptEngineQueryReturnValues(engine, &values) == RC_SUCCESS && values &&
        values->count > 0) {
        HSTRING string = nullptr;
        if (ValueQueryString(GROW_ARRAY_ITEM(values, Value *, 0), &string) == RC_SUCCESS && string)
            read = StringGetUTF8String(string);
    }
    ScriptDestroy(script);
    return read;
}

// Maps the grammar over the bytes, with outcomes recalled or anew, then reads
// `readBack` (a Lua expression, or a Python one) from the engine the scripts
// ran on.
Observed MapAndReadBack(const std::string &grammar, const std::vector<uint8_t> &bytes, bool remember,
                        int32_t baseLevel, SCRIPT_LANGUAGE language, const std::string &readBack)
{
    Mapping mapping(grammar, bytes, false);
    MapperState *state = StateOf(mapping.mapper());
    state->remember = remember;
    state->baseLevel = baseLevel;
    uint64_t most = 200000;
    EXPECT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelBeyond, &most), RC_SUCCESS);
    Observed observed;
    mapping.map(&observed.failed);
    observed.canceled = state->progressCanceled || state->structureMappings > most;
    observed.elements = mapping.elements();
    observed.recalls = state->mappingsRecalled + state->probeShortcuts + state->restsRecalled;
    ScriptEngine *engine = nullptr;
    EXPECT_EQ(StructureMapperQueryScriptEngine(mapping.mapper(), language, &engine), RC_SUCCESS);
    // a canceled mapping's engine is canceled too
    if (engine && !observed.canceled) {
        uint64_t reachingOut = 0;
        EXPECT_EQ(ScriptEngineQueryRuns(engine, &observed.scriptRuns, &reachingOut), RC_SUCCESS);
        observed.state = RunReading(engine, language,
                                    language == SCRIPT_LANGUAGE_PYTHON
                                        ? "def read_back():\n    return repr(" + readBack + ")\n"
                                        : "return tostring(" + readBack + ")");
    }
    return observed;
}

const char *LanguageName(SCRIPT_LANGUAGE language)
{
    return language == SCRIPT_LANGUAGE_PYTHON ? "Python" : "Lua";
}

struct Row {
    const char *first;    // runs once, before the structure that holds itself
    const char *script;   // the element of that structure, judged alone by its text
    const char *readBack; // what the first script counts
};

// Each row over a few bytes both ways: the same results and the same count
// left behind; the count shows that the first script's code ran (the shape
// reaches what it means to).  Gives the comparisons made.
int ExpectSameBothWays(const Row &row, SCRIPT_LANGUAGE language)
{
    SCOPED_TRACE(row.first);
    int compared = 0;
    for (size_t bytes : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        const std::string grammar = HoldingItselfWithAScript(row.script, LanguageName(language), row.first);
        const int32_t level = bytes > 1 ? kNearTheLevelLimit + 1 : 0;
        const std::vector<uint8_t> zeros(bytes, 0);
        Observed anew = MapAndReadBack(grammar, zeros, false, level, language, row.readBack);
        Observed recalled = MapAndReadBack(grammar, zeros, true, level, language, row.readBack);
        EXPECT_FALSE(anew.canceled);
        EXPECT_FALSE(recalled.canceled);
        EXPECT_EQ(recalled.elements, anew.elements);
        EXPECT_EQ(recalled.failed, anew.failed);
        EXPECT_EQ(recalled.state, anew.state);
        EXPECT_NE(anew.state, "");
        compared++;
    }
    return compared;
}

} // namespace

// A fallback for the methods strings lack, on the string table's own
// metatable (at once, or through an index table that has a fallback of its
// own): the element's method call runs it and counts.  A collection in the
// shared state runs a finalizer that counts and plants the next, and the
// element makes garbage.
TEST(RecallEscapes, LuaFallbacksAndFinalizersOfAnotherScript)
{
    const Row rows[] = {
        {"calls = 0 setmetatable(string, {__index = function(t, k) calls = calls + 1 local c = calls "
         "return function() return c end end})",
         "return ('x'):cnt() % 2 == 0", "calls"},
        {"calls = 0 setmetatable(string, {__index = setmetatable({}, {__index = function(t, k) calls = calls + 1 "
         "local c = calls return function() return c end end})})",
         "return ('x'):cnt() % 2 == 0", "calls"},
        {"collectgarbage() collected = 0 local function plant() setmetatable({}, {__gc = function() collected = collected + 1 "
         "plant() end}) end plant()",
         "local t = {} for i = 1, 40 do t[i] = {('x'):rep(i)} end", "collected"},
    };
    int compared = 0;
    for (const Row &row : rows)
        compared += ExpectSameBothWays(row, SCRIPT_LANGUAGE_LUA);
    EXPECT_EQ(compared, 9);
    // the string methods as the program made them: the same script is
    // recalled, and it still sees a method another script adds beside them
    for (size_t bytes : {2, 3}) {
        BothWays run = MapBothWays("return ('x'):len() % 2 == 0", bytes, SCRIPT_LANGUAGE_LUA, "changed = 1");
        EXPECT_EQ(run.recalled.elements, run.anew.elements);
        EXPECT_LT(run.recalled.scriptRuns, run.anew.scriptRuns);
    }
    BothWays counted = MapBothWays("return ('x'):cnt() % 2 == 0", 2, SCRIPT_LANGUAGE_LUA,
                                   "string.cnt = function(s) n = (n or 0) + 1 return n end");
    EXPECT_EQ(counted.recalled.elements, counted.anew.elements);
    EXPECT_EQ(counted.recalled.scriptRuns, counted.anew.scriptRuns);
}

// Code that only assigns a name runs other code where it assigns it: a key
// of the namespace whose comparison counts (and raises after a thousand), the
// name's old value whose finalizer plants a new one, a function whose
// attribute does, a key beside a name the mapper sets before every run; and
// a collection its garbage sets off runs another script's callback.
TEST(RecallEscapes, PythonStoresThatRunAnotherScriptsCode)
{
    const Row rows[] = {
        {"compared = 0\n"
         "class Key(str):\n"
         "    def __eq__(self, other):\n"
         "        global compared\n"
         "        compared += 1\n"
         "        if compared > 1000:\n"
         "            raise RuntimeError('compared too often')\n"
         "        return False\n"
         "    __hash__ = str.__hash__\n"
         "globals()[Key('x')] = 0\n",
         "x = 1", "compared"},
        {"ended = 0\n"
         "class Planter:\n"
         "    def __del__(self):\n"
         "        global ended\n"
         "        ended += 1\n"
         "        globals()['x'] = Planter()\n"
         "x = Planter()\n",
         "x = 1", "ended"},
        {"ended = 0\n"
         "class Planter:\n"
         "    def __del__(self):\n"
         "        global ended\n"
         "        ended += 1\n"
         "        globals()['f'].keep = Planter()\n"
         "def f():\n"
         "    pass\n"
         "f.keep = Planter()\n",
         "def f(x):\n    return x + 1\n", "ended"},
        {"compared = 0\n"
         "class Key(str):\n"
         "    def __eq__(self, other):\n"
         "        global compared\n"
         "        compared += 1\n"
         "        return False\n"
         "    __hash__ = str.__hash__\n"
         "globals().pop('currentOffset')\n"
         "globals()[Key('currentOffset')] = 0\n",
         "(1).bit_length()", "compared"},
        {"import gc\n"
         "gc.collect()\n"
         "collections = 0\n"
         "def counted(phase, info):\n"
         "    global collections\n"
         "    if phase == 'start':\n"
         "        collections += 1\n"
         "gc.callbacks.append(counted)\n",
         "t = [[c] for c in 'abcdefghij' * 80]", "collections"},
    };
    int compared = 0;
    for (const Row &row : rows)
        compared += ExpectSameBothWays(row, SCRIPT_LANGUAGE_PYTHON);
    EXPECT_EQ(compared, 15);
    // a name another script reads is there after the code ran apart, and the
    // code is still recalled
    for (size_t bytes : {2, 3}) {
        const std::string grammar = HoldingItselfWithAScript("def twice(x):\n    return 2 * x\nlimit = 7\n",
                                                             "Python", "limit = 0");
        const std::vector<uint8_t> zeros(bytes, 0);
        Observed anew = MapAndReadBack(grammar, zeros, false, kNearTheLevelLimit + 1, SCRIPT_LANGUAGE_PYTHON,
                                       "twice(limit)");
        Observed recalled = MapAndReadBack(grammar, zeros, true, kNearTheLevelLimit + 1, SCRIPT_LANGUAGE_PYTHON,
                                           "twice(limit)");
        EXPECT_EQ(anew.state, "14");
        EXPECT_EQ(recalled.state, "14");
        EXPECT_EQ(recalled.elements, anew.elements);
        EXPECT_LT(recalled.scriptRuns, anew.scriptRuns);
    }
}

namespace {

// What the cancel question saw of the collector while a script ran.
struct CollectorSeen {
    int asked = 0;
    int off = 0; // times it was off for the whole interpreter
};

RC SeeCollector(void *context, bool *cancel)
{
    auto *seen = static_cast<CollectorSeen *>(context);
    seen->asked++;
    if (!PyGC_IsEnabled())
        seen->off++;
    *cancel = false;
    return RC_SUCCESS;
}

// Makes a reference cycle per step; names nothing, so it is judged alone
// (unless the line after it names something).
std::string Cycles(int thousands, const char *after = "")
{
    return "r = [0 for a in [0] * " + std::to_string(thousands) +
           " for x in ([] for b in [0] * 1000) if x.append(x)]\n" + after;
}

} // namespace

// A Python script judged alone collects its garbage as it would in the shared
// namespace: half a million reference cycles (some 50 MiB left to themselves)
// fit a budget of 24 MiB both ways, the collector on for the interpreter all
// along.  A cycle another script left, whose finalizer is that script's
// code, is not collected meanwhile: the run stays alone, and a later
// collection still finds it.
TEST(RunApart, PythonCollectsWhatItMakesAndNothingOfTheOthers)
{
    pycases::Engine engine;
    ASSERT_EQ(ScriptEngineSetMemoryLimit(engine, uint64_t(24) << 20), RC_SUCCESS);
    CollectorSeen seen;
    ASSERT_EQ(ScriptEngineSetCancelCallback(engine, SeeCollector, &seen), RC_SUCCESS);
    ASSERT_EQ(engine.run("import gc\n"
                         "ended = []\n"
                         "class Ring:\n"
                         "    def __del__(self):\n"
                         "        ended.append(1)\n"
                         "gc.collect()\n"
                         "ring = Ring()\n"
                         "ring.me = ring\n"
                         "del ring\n"),
              RC_SUCCESS);
    uint64_t runs = 0, reachingOut = 0, reachingOutAfter = 0;
    ASSERT_EQ(ScriptEngineQueryRuns(engine, &runs, &reachingOut), RC_SUCCESS);
    EXPECT_EQ(engine.run(Cycles(500)), RC_SUCCESS) << engine.output();
    ASSERT_EQ(ScriptEngineQueryRuns(engine, &runs, &reachingOutAfter), RC_SUCCESS);
    EXPECT_EQ(reachingOutAfter, reachingOut) << "it ran apart and alone";
    EXPECT_GT(seen.asked, 0);
    EXPECT_EQ(seen.off, 0);
    ASSERT_EQ(engine.run("print(len(ended), len(r))\ngc.collect()\nprint(len(ended))\n"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "0 0\n1\n");
    // the same in the shared namespace
    seen = CollectorSeen();
    EXPECT_EQ(engine.run(Cycles(500, "k = len(r)\n")), RC_SUCCESS) << engine.output();
    EXPECT_GT(seen.asked, 0);
    EXPECT_EQ(seen.off, 0);
}

// What the others' scripts made and left to the collector is collected
// though runs apart keep it from the collector while they last: a shared
// script that leaves 51 objects in reference cycles at each run, between
// runs apart, leaves far fewer objects than it made (over 250 000) once it
// ran 5000 times.
TEST(RunApart, PythonGarbageOfTheOthersIsStillCollected)
{
    pycases::Engine engine;
    ASSERT_EQ(engine.run("import gc\n"), RC_SUCCESS);
    for (int i = 0; i < 5000; i++) {
        ASSERT_EQ(engine.run("lists = [[] for _ in range(50)]\nfor each in lists:\n    each.append(lists)\n"),
                  RC_SUCCESS);
        ASSERT_EQ(engine.run("a = 1"), RC_SUCCESS);
    }
    uint64_t runs = 0, reachingOut = 0;
    ASSERT_EQ(ScriptEngineQueryRuns(engine, &runs, &reachingOut), RC_SUCCESS);
    EXPECT_EQ(runs - reachingOut, 5000u) << "the runs between ran apart and alone";
    ASSERT_EQ(engine.run("print(len(gc.get_objects()) < 120000)\n"), RC_SUCCESS);
    EXPECT_EQ(engine.output(), "True\n");
}

namespace {

// Elements that name nothing: judged alone by their text.
const char *const kLuaAlone[] = {
    "return ('x'):len() % 2 == 0",
    "return ('ab'):rep(2):len() % 3 == 0",
    "return (0).x == 1",
    "return ('x' + 1) % 2 == 0",
    "local a = 1",
    "return ('x'):cnt() % 2 == 0",
    "local t = {} for i = 1, 30 do t[i] = {i} end return #t == 30",
};

// Elements that reach what every script shares, every way known: globals,
// the string table and its metatable, the strings' metatable, other types'
// metatables, the globals' metatable, the library tables, package.loaded,
// coroutines.  Each counts in n (and so does a finalizer, kLuaFirst below).
const char *const kLuaSharing[] = {
    "n = (n or 0) + 1",
    "if not wrapped then wrapped = true local len = string.len "
    "string.len = function(s) n = (n or 0) + 1 return len(s) + n end end",
    "if not added then added = true debug.setmetatable('', {__index = string, __add = function() "
    "n = (n or 0) + 1 return n end}) end",
    "debug.setmetatable(0, {__index = function() n = (n or 0) + 1 return n end})",
    "string.rep = function(s, k) n = (n or 0) + 1 return s end",
    "if not getmetatable(string) then setmetatable(string, {__index = function(t, k) n = (n or 0) + 1 "
    "local c = n return function() return c end end}) end",
    "if not getmetatable(string) then setmetatable(string, {__index = setmetatable({}, {__index = "
    "function(t, k) n = (n or 0) + 1 local c = n return function() return c end end})}) end",
    "if not getmetatable(_G) then setmetatable(_G, {__index = function(t, k) "
    "rawset(t, 'n', (rawget(t, 'n') or 0) + 1) end}) end",
    "table.insert = function(t, v) n = (n or 0) + 1 rawset(t, #t + 1, v) end",
    "math.floor = function(x) n = (n or 0) + 1 return x end",
    "package.loaded.counted = (package.loaded.counted or 0) + 1",
    "co = co or coroutine.wrap(function() while true do n = (n or 0) + 1 coroutine.yield() end end) co()",
};

const char *const kPythonAlone[] = {
    "a = 1",
    "u = '-'.join([c.upper() * 2 for c in 'abc']).split('-')",
    "def f(x):\n    return x * 2\n",
    "t = [[c] for c in 'abcdefghij' * 80]",
    "s = {1, 2, 3}\nd = {'k': [1, 2]}",
    "x = 1\nx = 2",
    "(1).bit_length()",
    "g = (lambda y: y + 1)(1)",
};

// Every way known: globals, keys whose comparison runs code, old values
// whose end does, function attributes, weak references, the collector's
// callbacks, a list code that stays alone made, the builtins module,
// sys.modules, a class of the library.  Each counts in n.
const char *const kPythonSharing[] = {
    "n = globals().get('n', 0) + 1",
    "if 'Key' not in globals():\n"
    "    class Key(str):\n"
    "        def __eq__(self, other):\n"
    "            globals()['n'] = globals().get('n', 0) + 1\n"
    "            return False\n"
    "        __hash__ = str.__hash__\n"
    "    globals()[Key('x')] = 0\n"
    "    globals().pop('currentOffset', None)\n"
    "    globals()[Key('currentOffset')] = 0\n",
    "if 'Planter' not in globals():\n"
    "    class Planter:\n"
    "        def __del__(self):\n"
    "            globals()['n'] = globals().get('n', 0) + 1\n"
    "            globals()['x'] = Planter()\n"
    "    x = Planter()\n",
    "class Held:\n"
    "    def __del__(self):\n"
    "        globals()['n'] = globals().get('n', 0) + 1\n"
    "if callable(globals().get('f')):\n"
    "    f.keep = Held()\n"
    "if isinstance(globals().get('t'), list):\n"
    "    t.append(Held())\n",
    "import weakref\n"
    "if callable(globals().get('f')):\n"
    "    globals().setdefault('refs', []).append(weakref.ref(f, lambda r: globals().__setitem__('n', "
    "globals().get('n', 0) + 1)))\n",
    "import gc\n"
    "if 'counted' not in globals():\n"
    "    gc.collect()\n"
    "    def counted(phase, info):\n"
    "        if phase == 'start':\n"
    "            globals()['n'] = globals().get('n', 0) + 1\n"
    "    gc.callbacks.append(counted)\n",
    "class Shared:\n"
    "    count = 0\n"
    "Shared.count += 1\n"
    "junk = [[i] for i in range(200)]\n",
    "import builtins\n"
    "builtins.seen = getattr(builtins, 'seen', 0) + 1\n"
    "n = globals().get('n', 0) + 1\n",
    "import sys\n"
    "sys.modules.setdefault('shared_state', type(sys)('shared_state')).seen = 1\n"
    "n = globals().get('n', 0) + 1\n",
    "import collections\n"
    "collections.OrderedDict.seen = globals().get('n', 0)\n"
    "n = globals().get('n', 0) + 1\n",
};

// Before all of a Lua grammar: the shared state's collector made to run
// each cycle whole (an incremental one was seen to end a finalizer apart in
// two states that ran the same scripts, by the order of its steps), and a
// finalizer that counts every cycle in n and plants the next.  What runs in
// the shared state then shows in when the cycles come, and in the memory it
// holds at the end (read back); what runs apart does not.
const char kLuaFirst[] =
    "collectgarbage() collectgarbage('setstepmul', 1000000) "
    "local function plant() setmetatable({}, {__gc = function() n = (n or 0) + 1 plant() end}) end "
    "plant()";

// Random grammars of one language mapped both ways: the same results and
// the same state read back.  Gives the grammars compared and the recalls.
void ExpectRandomGrammarsMapAsAnew(SCRIPT_LANGUAGE language, int grammars, const std::string &readBack,
                                   int *compared, uint64_t *recalls)
{
    const bool python = language == SCRIPT_LANGUAGE_PYTHON;
    RandomHoldingGrammars generator(
        88,
        python ? std::vector<const char *>(std::begin(kPythonAlone), std::end(kPythonAlone))
               : std::vector<const char *>(std::begin(kLuaAlone), std::end(kLuaAlone)),
        python ? std::vector<const char *>(std::begin(kPythonSharing), std::end(kPythonSharing))
               : std::vector<const char *>(std::begin(kLuaSharing), std::end(kLuaSharing)),
        LanguageName(language), 80, python ? "" : kLuaFirst);
    *compared = 0;
    *recalls = 0;
    for (int i = 0; i < grammars; i++) {
        const std::string grammar = generator.Grammar();
        const std::vector<uint8_t> bytes = generator.Bytes();
        const int32_t level = bytes.size() > 1 ? kNearTheLevelLimit : 0;
        Observed anew = MapAndReadBack(grammar, bytes, false, level, language, readBack);
        Observed recalled = MapAndReadBack(grammar, bytes, true, level, language, readBack);
        if (anew.canceled || recalled.canceled)
            continue;
        SCOPED_TRACE(grammar);
        EXPECT_EQ(recalled.elements, anew.elements);
        EXPECT_EQ(recalled.failed, anew.failed);
        EXPECT_EQ(recalled.state, anew.state);
        (*compared)++;
        *recalls += recalled.recalls;
    }
}

} // namespace

TEST(RecallProperty, ScriptsReachingSharedStateEveryWayMapAsAnew)
{
    int compared = 0;
    uint64_t recalls = 0;
    ExpectRandomGrammarsMapAsAnew(SCRIPT_LANGUAGE_LUA, 300,
                                  "tostring(rawget(_G, 'n')) .. ',' .. tostring(package.loaded.counted) .. ',' .. "
                                  "collectgarbage('count')",
                                  &compared, &recalls);
    std::printf("Lua: %d grammars compared, %llu recalls\n", compared, static_cast<unsigned long long>(recalls));
    EXPECT_GE(compared, 290);
    EXPECT_GE(recalls, 400u);
    ExpectRandomGrammarsMapAsAnew(SCRIPT_LANGUAGE_PYTHON, 150,
                                  "(globals().get('n'), globals().get('Shared') and Shared.count)", &compared,
                                  &recalls);
    std::printf("Python: %d grammars compared, %llu recalls\n", compared, static_cast<unsigned long long>(recalls));
    EXPECT_GE(compared, 140);
    EXPECT_GE(recalls, 1000u);
}
