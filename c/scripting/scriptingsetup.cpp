// Start-up of the scripting subsystem: the language modules, then the engines
// and the script runner as the services of the script and custom element
// kinds, of custom results and of every mapper.
#include "mapperengines.h"
#include "scriptengineapi.h"
#include "scriptmodule.h"
#include "scriptreach.h"
#include "scriptrunner.h"

#include "elementscript.h"
#include "pythonthreads.h"
#include "qorenv.h"
#include "qorstring.h"
#include "scriptengineimpl.h"
#include "scriptstop.h"

#include <mutex>

namespace {

// Sets up the script languages on request and hands the process one set of services for running
// scripts. Both public functions take the same lock and go through SetUp, which makes a language's
// module and then calls Install. The flags below, guarded by that lock, record what has been
// tried, so a later call repeats neither the start of Lua or Python nor the installation. A Lua
// failure goes back to the caller, while a failed Python or template module is only traced and the
// services are installed all the same.
const ELEMENT_SCRIPTING Services = {
    StructureMapperQueryScriptEngine,
    ScriptEngineSetGlobalObject,
    ScriptEngineSetGlobalLongLong,
    ScriptEngineLoadScript,
    ScriptEngineRun,
    ScriptEngineQueryReturnValues,
    ScriptRunnerCreate,
    ScriptRunnerCreateWithEngine,
    ScriptRunnerDestroy,
    ScriptRunnerParseRange,
    ScriptRunnerQueryHasFillFunction,
    ScriptRunnerQueryReturnValues,
    ScriptRunnerFillRange,
    ScriptEngineQueryRuns,
    ScriptQueryStaysAlone,
    ScriptVerdictsLearnt,
};

const SCRIPT_STOP_QUESTIONS StopQuestions = {ScriptEngineRunning, ScriptEngineStopDue, PythonThreadsCallerRefused};

std::mutex SetUpMutex;
bool Installed = false;
// Lua's first answer: a Lua that cannot start stays so.
RC LuaResult = RC_SUCCESS;
// Set before the outcome is known, so these flags mean tried, not working.
bool LuaTried = false;
bool PythonTried = false;
bool TemplatesTried = false;

void Install()
{
    if (Installed)
        return;
    ElementScriptingInstall(&Services);
    StructureMapperInstallScriptEngines(&MapperScriptEngines);
    ScriptStopInstall(&StopQuestions);
    Installed = true;
}

RC SetUp(SCRIPT_LANGUAGE language, HSTRING folder)
{
    // Not kept after the call: the module belongs to its language's slot, and this pointer carries
    // no reference.
    ScriptModule *module = nullptr;
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        if (!LuaTried) {
            LuaTried = true;
            LuaResult = ScriptModuleCreate(&module, SCRIPT_MODULE_MODE_APPLICATION, language, nullptr, nullptr);
        }
        // A repeated call gets the first failure again, without a new attempt and before Install.
        if (LuaResult != RC_SUCCESS)
            return FAIL(LuaResult);
        Install();
        return RC_SUCCESS;
    case SCRIPT_LANGUAGE_PYTHON:
        if (!PythonTried) {
            PythonTried = true;
            // A Python that cannot start is traced; its scripts fail, nothing else does.
            if (ScriptModuleCreate(&module, SCRIPT_MODULE_MODE_APPLICATION, language, nullptr, nullptr) != RC_SUCCESS)
                TRACE_ERROR("Python scripts do not run: the Python interpreter is not available");
        }
        Install();
        return RC_SUCCESS;
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        // Never tested in this case, so each call makes a new module that replaces the one in the
        // slot. If creation fails, the slot keeps the module it had.
        TemplatesTried = true;
        if (ScriptModuleCreate(&module, SCRIPT_MODULE_MODE_APPLICATION, language, nullptr, folder) != RC_SUCCESS)
            TRACE_ERROR("Binary templates do not run: their engine needs the Python interpreter");
        else if (!folder)
            TRACE_ERROR("Binary templates do not run: the folder of the template package is not known");
        Install();
        return RC_SUCCESS;
    default:
        return FAIL(RC_INVALID_PARAMETER);
    }
}

} // namespace

RC ScriptingInitializeModule(SCRIPT_LANGUAGE language, HSTRING folder)
{
    std::lock_guard<std::mutex> lock(SetUpMutex);
    return SetUp(language, folder);
}

RC ScriptingInitialize(void)
{
    // SetUp is called directly below because ScriptingInitializeModule would lock this
    // non-recursive mutex a second time.
    std::lock_guard<std::mutex> lock(SetUpMutex);
    RC rc = SetUp(SCRIPT_LANGUAGE_LUA, nullptr);
    if (rc != RC_SUCCESS)
        return rc;
    if (!PythonTried)
        SetUp(SCRIPT_LANGUAGE_PYTHON, nullptr);
    // Templates set up earlier keep the folder given then; the application's folder is only the
    // default.
    if (!TemplatesTried) {
        HSTRING folder = nullptr;
        if (EnvQueryApplicationDir(&folder) != RC_SUCCESS)
            folder = nullptr;
        // The folder is needed only during this call, since the module writes the path into its
        // loader script, so it can be destroyed next.
        SetUp(SCRIPT_LANGUAGE_BINARY_TEMPLATE, folder);
        if (folder && StringDestroy(folder) != RC_SUCCESS)
            REPORT_DESTROY("QorString", "ScriptingInitialize");
    }
    return RC_SUCCESS;
}
