#include "scriptsupport.h"

#include "fuzzsupport.h"
#include "log.h"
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
    // The prelude must run: without it the script could reach the machine.
    if (Load(engine, language, prelude) != RC_SUCCESS) {
        std::fprintf(stderr, "the sandbox prelude failed\n");
        std::abort();
    }
    Load(engine, language, std::string(reinterpret_cast<const char *>(data), size));
    ScriptEngineDestroy(engine);
    LogSrcDestroy(src);
    LogDestroy(log);
}

} // namespace fuzz
