// Script modules: one per language, recorded in a process-wide slot that
// every engine of the language takes a reference to its module from.  A
// module set up again (binary templates with another folder) replaces the
// one in the slot, which goes with the last engine that holds it.
#include "scriptmodule.h"

#include "pythonruntime.h"
#include "qoscript.h"
#include "qorstring.h"
#include "stringfactory.h"
#include "templateprogram.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

struct _ScriptModule {
    std::atomic<int32_t> references{1}; // the slot's, and one per engine
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    int32_t mode = 0;
    StringFactory *factory = nullptr;
    // Binary templates: the loader naming the package's folder and the
    // template program, both Python scripts; none without a folder.
    Script *loader = nullptr;
    Script *program = nullptr;
};

namespace {

// Lua, Python, binary template; each holds one reference to its module.
std::mutex SlotsMutex;
ScriptModule *Modules[3];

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

RC NewPythonScript(Script **script, const std::string &source)
{
    HSTRING text = nullptr;
    RC rc = ScriptCreate(script);
    if (rc == RC_SUCCESS)
        rc = ScriptSetLanguage(*script, SCRIPT_LANGUAGE_PYTHON);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromUtf8String(&text, nullptr, source.c_str());
    if (rc == RC_SUCCESS)
        rc = ScriptSetSource(*script, text);
    if (text && StringDestroy(text) != RC_SUCCESS)
        REPORT_DESTROY("QorString", "ScriptModuleCreate");
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The binary-template module's two scripts, from the program's folder.
RC MakeTemplateScripts(ScriptModule *module, HSTRING folder)
{
    const char *path = nullptr;
    RC rc = StringQueryUTF8String(folder, &path);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    std::string loader = TemplateLoaderPrefix;
    static const char kDigits[] = "0123456789abcdef";
    for (const char *c = path ? path : ""; *c; c++) {
        loader += kDigits[static_cast<unsigned char>(*c) >> 4];
        loader += kDigits[static_cast<unsigned char>(*c) & 15];
    }
    loader += TemplateLoaderSuffix;
    rc = NewPythonScript(&module->loader, loader);
    if (rc == RC_SUCCESS)
        rc = NewPythonScript(&module->program, TemplateProgramSource);
    return rc;
}

void FreeModule(ScriptModule *module)
{
    if (module->loader && ScriptDestroy(module->loader) != RC_SUCCESS)
        REPORT_DESTROY("Script", "ScriptModuleCreate");
    if (module->program && ScriptDestroy(module->program) != RC_SUCCESS)
        REPORT_DESTROY("Script", "ScriptModuleCreate");
    if (module->factory && StringFactoryDestroy(module->factory) != RC_SUCCESS)
        REPORT_DESTROY("StringFactory", "ScriptModuleCreate");
    delete module;
}

} // namespace

RC ScriptModuleCreate(ScriptModule **out, int32_t mode, SCRIPT_LANGUAGE language, StringFactory *factory,
                      HSTRING folder)
{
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
    // Binary templates run on Python too.
    bool python = language == SCRIPT_LANGUAGE_PYTHON || language == SCRIPT_LANGUAGE_BINARY_TEMPLATE;
    if (python && !(mode == SCRIPT_MODULE_MODE_APPLICATION ? PythonRuntimeStart() : PythonRuntimeRunning())) {
        FreeModule(module);
        return FAIL(RC_INVALID_CONTEXT);
    }
    if (language == SCRIPT_LANGUAGE_BINARY_TEMPLATE && folder) {
        RC rc = MakeTemplateScripts(module, folder);
        if (rc != RC_SUCCESS) {
            FreeModule(module);
            return FAIL(rc);
        }
    }
    int slot = Slot(language);
    ScriptModule *replaced = nullptr;
    if (slot >= 0) {
        std::lock_guard<std::mutex> lock(SlotsMutex);
        replaced = Modules[slot];
        Modules[slot] = module;
    }
    if (replaced)
        ScriptModuleRelease(replaced);
    *out = module;
    return RC_SUCCESS;
}

ScriptModule *ScriptModuleQuery(SCRIPT_LANGUAGE language)
{
    int slot = Slot(language);
    if (slot < 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(SlotsMutex);
    return Modules[slot];
}

ScriptModule *ScriptModuleAcquire(SCRIPT_LANGUAGE language)
{
    int slot = Slot(language);
    if (slot < 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(SlotsMutex);
    ScriptModule *module = Modules[slot];
    if (module)
        module->references.fetch_add(1);
    return module;
}

void ScriptModuleRelease(ScriptModule *module)
{
    if (module && module->references.fetch_sub(1) == 1)
        FreeModule(module);
}

RC ScriptModuleQueryLanguage(ScriptModule *module, SCRIPT_LANGUAGE *language)
{
    if (!module || !language)
        return FAIL(RC_INVALID_PARAMETER);
    *language = module->language;
    return RC_SUCCESS;
}

RC ScriptModuleQueryTemplateScripts(ScriptModule *module, Script **loader, Script **program)
{
    if (!module || !loader || !program)
        return FAIL(RC_INVALID_PARAMETER);
    *loader = module->loader;
    *program = module->program;
    return RC_SUCCESS;
}
