#include "scriptsupport.h"

#include "fuzzsupport.h"
#include "log.h"
#include "pythonruntime.h"
#include "scriptengineapi.h"
#include "scriptmodule.h"

#include <lua.hpp>

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Both interpreters seed their hashing anew in every process, so that tables,
// sets and dictionaries iterate in another order and the same inputs reach
// other code from run to run: a run from a fixed fuzzing seed would try other
// inputs here than in CI.  The targets replace the two functions that start
// an interpreter (the program's own calls reach these before the libraries'),
// give each a fixed seed and call the libraries' own.

// Python: the isolated configuration takes no PYTHONHASHSEED, so the seed is
// set in the configuration itself (the caller's own, not a constant: the
// interpreter has no public copy of a configuration); 0 turns the
// randomisation off.
extern "C" PyStatus Py_InitializeFromConfig(const PyConfig *config)
{
    using Initialize = PyStatus (*)(const PyConfig *);
    static const auto initialize = reinterpret_cast<Initialize>(dlsym(RTLD_NEXT, "Py_InitializeFromConfig"));
    if (!initialize)
        std::abort();
    auto *fixed = const_cast<PyConfig *>(config);
    fixed->use_hash_seed = 1;
    fixed->hash_seed = 0;
    return initialize(fixed);
}

namespace {

// Lua 5.2 has no setting for its seed: lua_newstate mixes the time with the
// addresses of the new state, of a stack variable and of the library (all
// moved by address randomisation) and keeps it in the global state, which
// the library's headers do not show.  Its first allocation is that state; its
// second comes from the state's opening, after the seed is made and before
// any string is hashed with it.  There the seed is overwritten, found by the
// start of the global state of Lua 5.2: allocator, its data, four counters and
// the (still empty) string table and registry, each checked for the values
// lua_newstate gave them.  A library laid out otherwise is left alone (and
// said so once): its runs are then no more repeatable than before.
struct LuaGlobalStart {
    lua_Alloc allocate;
    void *data;
    size_t totalBytes;
    ptrdiff_t debt;
    size_t traversed;
    size_t estimate;
    void *strings;
    uint32_t stringCount;
    int stringTableSize;
    struct {
        void *value;
        int tag;
    } registry;
    unsigned int seed;
};

constexpr unsigned int kLuaSeed = 0x5eed1u;

struct LuaSeeding {
    lua_Alloc allocate;
    void *data;
    void *state = nullptr;
    size_t stateSize = 0;
    int calls = 0;
    bool fixed = false;
};

void *SeedingAllocate(void *data, void *block, size_t oldSize, size_t newSize);

void FixLuaSeed(LuaSeeding *seeding)
{
    auto *start = static_cast<unsigned char *>(seeding->state);
    for (size_t offset = 0; offset + sizeof(LuaGlobalStart) <= seeding->stateSize; offset += alignof(void *)) {
        auto *global = reinterpret_cast<LuaGlobalStart *>(start + offset);
        if (global->allocate != SeedingAllocate || global->data != seeding)
            continue;
        if (global->totalBytes == seeding->stateSize && global->debt == 0 && global->estimate == 0 &&
            !global->strings && global->stringCount == 0 && global->stringTableSize == 0 && global->registry.tag == 0) {
            global->seed = kLuaSeed;
            seeding->fixed = true;
        }
        return;
    }
}

void *SeedingAllocate(void *data, void *block, size_t oldSize, size_t newSize)
{
    auto *seeding = static_cast<LuaSeeding *>(data);
    if (++seeding->calls == 2 && seeding->state)
        FixLuaSeed(seeding);
    void *result = seeding->allocate(seeding->data, block, oldSize, newSize);
    if (seeding->calls == 1) {
        seeding->state = result;
        seeding->stateSize = newSize;
    }
    return result;
}

} // namespace

extern "C" lua_State *lua_newstate(lua_Alloc allocate, void *data)
{
    using NewState = lua_State *(*)(lua_Alloc, void *);
    static const auto newState = reinterpret_cast<NewState>(dlsym(RTLD_NEXT, "lua_newstate"));
    if (!newState)
        std::abort();
    LuaSeeding seeding{allocate, data};
    lua_State *L = newState(SeedingAllocate, &seeding);
    if (!L)
        return nullptr;
    lua_setallocf(L, allocate, data);
    static bool told = false;
    if (!seeding.fixed && !told) {
        std::fprintf(stderr, "Lua's hash seed could not be fixed: runs differ from process to process\n");
        told = true;
    }
    return L;
}

namespace fuzz {

namespace {

// A run is stopped after so many questions whether to stop: the engines ask
// every so many instructions (or allocated bytes), at the same points in
// every run, so an input runs alike however busy the machine.  A script whose
// steps are slow (calls into the program, long library calls) is also asked a
// tenth of a second after the last question, and the deadline stops a run
// whose questions come slowly all the same.
struct Budget {
    std::chrono::steady_clock::time_point until;
    int questions;
};

constexpr int kQuestions = 10;

RC Cancel(void *context, bool *cancel)
{
    auto *budget = static_cast<Budget *>(context);
    *cancel = --budget->questions < 0 || std::chrono::steady_clock::now() > budget->until;
    return RC_SUCCESS;
}

// The deadline as the engines' watcher asks it: a script that asks nothing
// (a Python loop on one line) is stopped there.
bool PastDeadline(void *context) { return std::chrono::steady_clock::now() > static_cast<Budget *>(context)->until; }

RC Load(ScriptEngine *engine, SCRIPT_LANGUAGE language, const std::string &source)
{
    Script *script = nullptr;
    HSTRING text = Text(source);
    RC rc = text ? ScriptCreate(&script) : RC_INVALID_PARAMETER;
    if (rc == RC_SUCCESS)
        rc = ScriptSetLanguage(script, language);
    if (rc == RC_SUCCESS)
        rc = ScriptSetSource(script, text);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineLoadScript(engine, script);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineRun(engine);
    if (text)
        StringDestroy(text);
    if (script)
        ScriptDestroy(script);
    return rc;
}

bool Sandboxed(ScriptEngine *engine)
{
    HSTRING name = Text("_trellan_fuzz_sandboxed");
    bool exists = false;
    RC rc = name ? ScriptEngineQueryFunctionExists(engine, name, &exists) : RC_OUT_OF_MEMORY;
    if (name)
        StringDestroy(name);
    return rc == RC_SUCCESS && exists;
}

// The interpreter's builtins module is one for every engine, and the modules
// a script imports see it: a script can change it (through such a module's
// __builtins__) for the runs after it.  It is kept as the first run's prelude
// left it and put back so after every run.
class InterpreterBuiltins {
public:
    void keep()
    {
        if (kept_)
            return;
        PythonEntry entry(nullptr);
        kept_ = PyDict_Copy(PyEval_GetBuiltins());
        if (!kept_)
            std::abort();
    }

    void restore()
    {
        PythonEntry entry(nullptr);
        PyObject *builtins = PyEval_GetBuiltins(); // borrowed
        PyObject *keys = PyDict_Keys(builtins);
        for (Py_ssize_t i = 0; keys && i < PyList_GET_SIZE(keys); i++) {
            PyObject *key = PyList_GET_ITEM(keys, i);
            if (PyDict_Contains(kept_, key) == 0)
                PyDict_DelItem(builtins, key);
        }
        Py_XDECREF(keys);
        if (PyDict_Update(builtins, kept_) != 0)
            std::abort();
        PyErr_Clear();
    }

private:
    PyObject *kept_ = nullptr;
};

} // namespace

void RunScript(SCRIPT_LANGUAGE language, const char *prelude, const uint8_t *data, size_t size)
{
    static bool initialized = ScriptingInitialize() == RC_SUCCESS;
    if (!initialized)
        std::abort();
    Log *log = nullptr;
    LogSrc *src = nullptr;
    LogCreate(&log);
    LogSrcCreate(&src);
    LogAttachSrc(log, src);
    ScriptEngine *engine = nullptr;
    if (ScriptEngineCreate(&engine, SCRIPT_ENGINE_MODE_APPLICATION, language, src, nullptr) != RC_SUCCESS)
        std::abort();
    ScriptEngineSetMemoryLimit(engine, 32ull << 20);
    Budget budget{std::chrono::steady_clock::now() + std::chrono::seconds(5), kQuestions};
    ScriptEngineSetCancelCallback(engine, Cancel, &budget);
    ScriptEngineSetStopWanted(engine, PastDeadline, &budget);
    // The prelude must run to its end (where it defines the function
    // _trellan_fuzz_sandboxed): without it the script could reach the machine.
    if (Load(engine, language, prelude) != RC_SUCCESS || !Sandboxed(engine)) {
        std::fprintf(stderr, "the sandbox prelude failed\n");
        std::abort();
    }
    static InterpreterBuiltins builtins;
    if (language == SCRIPT_LANGUAGE_PYTHON)
        builtins.keep();
    Load(engine, language, std::string(reinterpret_cast<const char *>(data), size));
    ScriptEngineDestroy(engine);
    if (language == SCRIPT_LANGUAGE_PYTHON)
        builtins.restore();
    LogSrcDestroy(src);
    LogDestroy(log);
}

} // namespace fuzz
