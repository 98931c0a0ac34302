// Whether a script stays alone, asked by the mapper (through the element
// scripting services) of the script elements of a structure it may find first
// for its outcome.
#include "scriptreach.h"

#include "qorstring.h"
#include "scriptengine.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

// Answers whether a script stays alone by handing its text to the check of its language, and keeps
// verdicts learnt about Python and template texts in two stores keyed by the whole text.
// ScriptNoteVerdict fills a store, and ScriptVerdictKnown and ScriptVerdictAlone read it under the
// store's mutex. The counter here goes up with each new entry, so a caller can compare two
// readings to see whether anything was learnt in between.
std::atomic<uint64_t> VerdictsLearnt{0};

// Past this many texts a store starts again, so that generated scripts
// cannot grow it without end.
constexpr size_t kMostVerdicts = 4096;

struct Verdicts {
    std::mutex mutex;
    std::unordered_map<std::string, bool> byText;
};

// Separate stores let the same text have one verdict as Python and another as a template. Every
// value other than Python selects the template store.
Verdicts &TheVerdicts(LearntVerdicts store)
{
    static Verdicts python;
    static Verdicts templates;
    return store == LearntVerdicts::Python ? python : templates;
}

// The verdict of a text: none when it was not learnt.
const bool *Find(Verdicts &verdicts, const char *text, size_t length, bool *result)
{
    std::lock_guard<std::mutex> lock(verdicts.mutex);
    // Building the key copies the text and may throw, which is why the callers catch
    // std::bad_alloc.
    auto found = verdicts.byText.find(std::string(text, length));
    if (found == verdicts.byText.end())
        return nullptr;
    *result = found->second;
    return result;
}

} // namespace

bool ScriptVerdictKnown(LearntVerdicts store, const char *text, size_t length)
{
    bool alone = false;
    try {
        return Find(TheVerdicts(store), text, length, &alone) != nullptr;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// False means either learnt as not alone or not learnt at all; ScriptVerdictKnown tells the two
// apart.
bool ScriptVerdictAlone(LearntVerdicts store, const char *text, size_t length)
{
    bool alone = false;
    try {
        return Find(TheVerdicts(store), text, length, &alone) && alone;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void ScriptNoteVerdict(LearntVerdicts store, const char *text, size_t length, bool alone)
{
    Verdicts &verdicts = TheVerdicts(store);
    try {
        std::lock_guard<std::mutex> lock(verdicts.mutex);
        // With 4096 texts stored, the next note empties the store and leaves one entry, even if
        // its text was among them.
        if (verdicts.byText.size() >= kMostVerdicts)
            verdicts.byText.clear();
        // The first verdict of a text stands: a second note changes neither the entry nor the
        // counter.
        if (!verdicts.byText.emplace(std::string(text, length), alone).second)
            return;
    } catch (const std::bad_alloc &) {
        return;
    }
    // Counted after the entry is in and the mutex released, so whoever sees the new count can find
    // the verdict.
    ScriptNoteVerdictLearnt();
}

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
    // A script without a source is judged as an empty text.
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
    // Any other language keeps the false set above and still succeeds.
    default:
        break;
    }
    return RC_SUCCESS;
}
