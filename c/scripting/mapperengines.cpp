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

RC CreateMapperEngine(StructureMapper *mapper, int32_t mode, SCRIPT_LANGUAGE language, ScriptEngine **out)
{
    *out = nullptr;
    // The binary templates have no engine in this build yet.
    if (language != SCRIPT_LANGUAGE_LUA && language != SCRIPT_LANGUAGE_PYTHON)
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
    // Without an interpreter the mapping says so once; its Python elements
    // then find no engine.
    if (language == SCRIPT_LANGUAGE_PYTHON && !ScriptModuleQuery(language)) {
        if (logSrc &&
            (rc = LogSrcMessage(logSrc, 0, nullptr, "SCR", 2000, SEVERITY_ERROR, "%s",
                                "Python scripts cannot run: the Python interpreter is not available")) != RC_SUCCESS)
            REPORT_RC(rc);
        return RC_SUCCESS;
    }
    ScriptEngine *engine = nullptr;
    rc = ScriptEngineCreate(&engine, mode, language, logSrc, factory);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = ScriptEngineSetGlobalObject(engine, "currentByteView", "ByteView", view);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineSetGlobalObject(engine, "currentMapper", "StructureMapper", mapper);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineSetCancelCallback(engine, MapperCanceled, mapper);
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
