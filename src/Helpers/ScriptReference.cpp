/*
 * Wraps a freshly taken script reference in a shared pointer, so copies share that one reference
 * and the last copy gives it back; a null or failed script leaves it empty.
 */
#include "Helpers/ScriptReference.h"

#include "rc.h"

ScriptReference::ScriptReference(HSCRIPT script)
{
    HSCRIPT own = nullptr;
    if (!script)
        return;
    RC rc = ScriptCreateReference(&own, script);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_script = std::shared_ptr<Script>(own, [](HSCRIPT held) {
        if (ScriptDestroy(held))
            REPORT_DESTROY("script", "ScriptDestroy");
    });
}

ScriptReference ScriptReference::of(const QVariant &data)
{
    return data.canConvert<ScriptReference>() ? data.value<ScriptReference>() : ScriptReference();
}
