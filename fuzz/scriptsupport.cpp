#include "scriptsupport.h"

#include "fuzzsupport.h"
#include "log.h"
#include "pythonruntime.h"
#include "scriptengineapi.h"
#include "scriptmodule.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace fuzz {

namespace {

RC Cancel(void *context, bool *cancel)
{
    *cancel = std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point *>(context);
    return RC_SUCCESS;
}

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
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    ScriptEngineSetCancelCallback(engine, Cancel, &until);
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
