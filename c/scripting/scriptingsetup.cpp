// Start-up of the scripting subsystem: the language modules, then the engines
// as the services of the script element kinds and of every mapper.
#include "mapperengines.h"
#include "scriptengineapi.h"
#include "scriptmodule.h"

#include "elementscript.h"

#include <mutex>

namespace {

// The script and custom element kinds reach the engines through this table.
// The script runner is not part of this build yet: its entries stay those of
// the table installed before (which report the missing runner).
ELEMENT_SCRIPTING Services;

RC Initialize()
{
    ScriptModule *lua = nullptr;
    RC rc = ScriptModuleCreate(&lua, SCRIPT_MODULE_MODE_APPLICATION, SCRIPT_LANGUAGE_LUA, nullptr, nullptr);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A Python that cannot start is traced; its scripts fail, nothing else does.
    ScriptModule *python = nullptr;
    if (ScriptModuleCreate(&python, SCRIPT_MODULE_MODE_APPLICATION, SCRIPT_LANGUAGE_PYTHON, nullptr, nullptr) !=
        RC_SUCCESS)
        TRACE_ERROR("Python scripts do not run: the Python interpreter is not available");
    Services = *ElementScriptingQuery();
    Services.queryEngine = StructureMapperQueryScriptEngine;
    Services.setGlobalObject = ScriptEngineSetGlobalObject;
    Services.setGlobalLongLong = ScriptEngineSetGlobalLongLong;
    Services.loadScript = ScriptEngineLoadScript;
    Services.run = ScriptEngineRun;
    Services.queryReturnValues = ScriptEngineQueryReturnValues;
    ElementScriptingInstall(&Services);
    StructureMapperInstallScriptEngines(&MapperScriptEngines);
    return RC_SUCCESS;
}

} // namespace

RC ScriptingInitialize(void)
{
    static std::once_flag once;
    static RC result = RC_SUCCESS;
    std::call_once(once, [] { result = Initialize(); });
    return result;
}
