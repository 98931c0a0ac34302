// The script engines of structure mappers: made on a mapper's first request
// for a language, with the globals "currentByteView" and "currentMapper" set
// and the mapper's cancel honoured while their scripts run.
#include "mapperengines.h"

#include "log.h"
#include "scriptengineapi.h"
#include "structuremapper.h"

namespace {

RC MapperCanceled(void *mapper, bool *cancel)
{
    return StructureMapperQueryCanceled(static_cast<StructureMapper *>(mapper), cancel);
}

bool MapperStopWanted(void *mapper) { return StructureMapperCancelWanted(static_cast<StructureMapper *>(mapper)); }

void Report(LogSrc *logSrc, const char *text)
{
    RC rc = logSrc ? LogSrcMessage(logSrc, LOG_FLAG_HIGHLIGHT, nullptr, "SCR", 2000, SEVERITY_ERROR, "%s", text)
                   : RC_SUCCESS;
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
}

// An engine that cannot be made is said once per mapping and gives none: the
// mapper asks once per language, and only the elements that need it fail.
RC CreateMapperEngine(StructureMapper *mapper, int32_t mode, SCRIPT_LANGUAGE language, ScriptEngine **out)
{
    *out = nullptr;
    if (language != SCRIPT_LANGUAGE_LUA && language != SCRIPT_LANGUAGE_PYTHON &&
        language != SCRIPT_LANGUAGE_BINARY_TEMPLATE)
        return RC_SUCCESS;
    LogSrc *logSrc = nullptr;
    StringFactory *factory = nullptr;
    ByteView *view = nullptr;
    RC rc = StructureMapperQueryCurrentLogSrc(mapper, &logSrc);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryStringFactory(mapper, &factory);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryCurrentByteView(mapper, &view);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Without the language's module the mapping says so once; its elements of
    // that language then find no engine and fail, and the mapping goes on.
    if (language != SCRIPT_LANGUAGE_LUA && !ScriptModuleQuery(language)) {
        Report(logSrc, language == SCRIPT_LANGUAGE_PYTHON
                           ? "Python scripts cannot run: the Python interpreter is not available"
                           : "Binary templates cannot run: the template engine is not available");
        return RC_SUCCESS;
    }
    ScriptEngine *engine = nullptr;
    rc = ScriptEngineCreate(&engine, mode, language, logSrc, factory);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        Report(logSrc, language == SCRIPT_LANGUAGE_LUA      ? "Lua scripts cannot run: no Lua engine could be made"
                       : language == SCRIPT_LANGUAGE_PYTHON ? "Python scripts cannot run: no Python engine could be made"
                                                            : "Binary templates cannot run: no template engine could be made");
        return RC_SUCCESS;
    }
    rc = ScriptEngineSetGlobalObject(engine, "currentByteView", "ByteView", view);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineSetGlobalObject(engine, "currentMapper", "StructureMapper", mapper);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineSetCancelCallback(engine, MapperCanceled, mapper);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineSetStopWanted(engine, MapperStopWanted, mapper);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (ScriptEngineDestroy(engine) != RC_SUCCESS)
            REPORT_DESTROY("ScriptEngine", "ScriptEngineDestroy");
        return rc;
    }
    *out = engine;
    return RC_SUCCESS;
}

} // namespace

const MAPPER_SCRIPT_ENGINES MapperScriptEngines = {
    CreateMapperEngine,
    ScriptEngineDestroy,
};
