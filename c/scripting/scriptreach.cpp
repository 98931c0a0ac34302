// Whether a script stays alone, asked by the mapper (through the element
// scripting services) of the script elements of a structure it may find first
// for its outcome.
#include "scriptreach.h"

#include "qorstring.h"
#include "scriptengine.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<uint64_t> VerdictsLearnt{0};

} // namespace

void ScriptNoteVerdictLearnt(void) { VerdictsLearnt.fetch_add(1, std::memory_order_release); }

uint64_t ScriptVerdictsLearnt(void) { return VerdictsLearnt.load(std::memory_order_acquire); }

RC ScriptQueryStaysAlone(Script *script, bool *alone)
{
    if (!script || !alone)
        return FAIL(RC_INVALID_PARAMETER);
    *alone = false;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    HSTRING source = nullptr;
    const char *text = nullptr;
    RC rc = ScriptQueryLanguage(script, &language);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = ScriptQuerySource(script, &source)) != RC_SUCCESS ||
        (source && (rc = StringQueryUTF8String(source, &text)) != RC_SUCCESS))
        return FAIL(rc);
    if (!text)
        text = "";
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        *alone = LuaTextStaysAlone(text, std::strlen(text));
        break;
    case SCRIPT_LANGUAGE_PYTHON:
        *alone = PythonTextStaysAlone(text, std::strlen(text));
        break;
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        *alone = TemplateTextStaysAlone(text, std::strlen(text));
        break;
    default:
        break;
    }
    return RC_SUCCESS;
}
