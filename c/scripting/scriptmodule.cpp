// Script modules: one per language, recorded in a process-wide slot that
// every engine of the language takes its module from.
#include "scriptmodule.h"

#include "pythonruntime.h"
#include "stringfactory.h"

#include <atomic>
#include <new>

struct _ScriptModule {
    int32_t references = 1;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    int32_t mode = 0;
    StringFactory *factory = nullptr;
};

namespace {

// Lua, Python, binary template.
std::atomic<ScriptModule *> Modules[3];

int Slot(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return 0;
    case SCRIPT_LANGUAGE_PYTHON:
        return 1;
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return 2;
    default:
        return -1;
    }
}

} // namespace

RC ScriptModuleCreate(ScriptModule **out, int32_t mode, SCRIPT_LANGUAGE language, StringFactory *factory,
                      HSTRING folder)
{
    (void)folder;
    if (!out || language == SCRIPT_LANGUAGE_NONE)
        return FAIL(RC_INVALID_PARAMETER);
    ScriptModule *module = new (std::nothrow) ScriptModule;
    if (!module)
        return FAIL(RC_OUT_OF_MEMORY);
    module->mode = mode;
    module->language = language;
    if (factory) {
        RC rc = StringFactoryCreateReference(&module->factory, factory);
        if (rc != RC_SUCCESS) {
            delete module;
            return FAIL(rc);
        }
    }
    // Lua needs nothing process-wide: every engine makes its own state.
    // Python has one interpreter for the process: the application's module
    // starts it, any other uses the one running.  Without an interpreter
    // there is no Python module, and Python engines are refused.
    if (language == SCRIPT_LANGUAGE_PYTHON &&
        !(mode == SCRIPT_MODULE_MODE_APPLICATION ? PythonRuntimeStart() : PythonRuntimeRunning())) {
        if (module->factory && StringFactoryDestroy(module->factory) != RC_SUCCESS)
            REPORT_DESTROY("StringFactory", "ScriptModuleCreate");
        delete module;
        return FAIL(RC_INVALID_CONTEXT);
    }
    // Modules live as long as the process.
    int slot = Slot(language);
    if (slot >= 0)
        Modules[slot].store(module);
    *out = module;
    return RC_SUCCESS;
}

ScriptModule *ScriptModuleQuery(SCRIPT_LANGUAGE language)
{
    int slot = Slot(language);
    return slot >= 0 ? Modules[slot].load() : nullptr;
}

RC ScriptModuleQueryLanguage(ScriptModule *module, SCRIPT_LANGUAGE *language)
{
    if (!module || !language)
        return FAIL(RC_INVALID_PARAMETER);
    *language = module->language;
    return RC_SUCCESS;
}
