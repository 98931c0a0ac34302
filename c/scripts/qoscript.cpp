/*
 * Keeps scripts and ordered collections of them as reference-counted objects behind a C-style
 * interface that reports by return code. Setters of a script's content end in MarkChanged, which
 * raises the changed flag and the count, then either tells the registered callback or stamps the
 * time. Compiled code hangs on a script as a cache that a new source or type discards. Query
 * functions lend what the object holds without adding a reference. Only the reference counts are
 * atomic; the other fields have no lock, so callers must keep concurrent changes apart themselves.
 */
#include "qoscript.h"

#include "qorstring.h"

#include <atomic>
#include <ctime>
#include <new>
#include <vector>

struct _SCRIPT {
    // Starts at one, the creator's own reference, which ScriptDestroy gives back.
    std::atomic<int32_t> refCount{1};
    uint32_t id = 0;
    HSTRING name = nullptr;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_LUA;
    HSTRING source = nullptr;
    HSTRING description = nullptr;
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    void *compiledCode = nullptr;
    // Null when the script does not own the compiled code; the pointer is then just forgotten, not
    // released.
    FNDESTROY compiledCodeRelease = nullptr;
    int64_t modificationTime = 0;
    FNSCRIPTCHANGE callback = nullptr;
    void *callbackContext = nullptr;
    bool changed = false;
    // ScriptClearChanged leaves this alone, so comparing two readings shows a change even after
    // the flag was cleared in between.
    uint64_t changeCount = 0;
};

struct _SCRIPT_COLLECTION {
    std::atomic<int32_t> refCount{1};
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    std::vector<Script *> scripts; // one reference each, in the order added
};

namespace {

// Ordered by type number from 1 on, as ScriptTypeQueryWord subtracts one; inserting a word in the
// middle would shift the names of the types after it.
const char *const kTypeWords[] = {"Generic", "Grammar", "File", "ProcessResults", "Element", "DataType", "Selection"};

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// The slot is emptied even when the destroy call fails: the failure is reported, and the handle
// cannot be destroyed a second time.
void ReleaseString(HSTRING *slot, const char *what)
{
    if (*slot) {
        if (StringDestroy(*slot) != 0)
            REPORT_DESTROY(what, "StringDestroy");
        *slot = nullptr;
    }
}

// The last step of every change: the flag, then the callback or the time stamp.
RC MarkChanged(Script *script)
{
    // Flag and count are set before the callback runs, so that it sees the script already marked.
    script->changed = true;
    script->changeCount++;
    // With a callback the time stamp stays as it is until ScriptClearChanged sets it. An error
    // from the callback goes back to the setter's caller, but the new value and the mark remain.
    if (script->callback) {
        RC rc = script->callback(script->callbackContext, script);
        if (rc != 0)
            return FAIL(rc);
        return 0;
    }
    script->modificationTime = Now();
    return 0;
}

// Replaces one text field with a copy of the given text, which stays the caller's. A null text
// empties the field.
RC SetText(Script *script, HSTRING *field, HSTRING text, const char *what)
{
    // An equal text is no change: no mark, no callback, and the stored handle stays valid.
    if (StringCompare(*field, text) == 0)
        return 0;
    // The copy is made before the old text is released, so a failed copy leaves the field as it
    // was.
    HSTRING copy = nullptr;
    if (text) {
        RC rc = StringCreateCopy(&copy, text);
        if (rc != 0)
            return FAIL(rc);
    }
    ReleaseString(field, what);
    *field = copy;
    RC rc = MarkChanged(script);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Clamps the difference instead of cutting it to 32 bits, which could flip the sign: a difference
// of 3000000000 gives 2147483647, where a plain cast would give -1294967296.
int CompareNumbers(int64_t a, int64_t b)
{
    int64_t diff = a - b;
    return diff > 0 ? (diff > INT32_MAX ? INT32_MAX : static_cast<int>(diff))
                    : (diff < INT32_MIN ? INT32_MIN : static_cast<int>(diff));
}

} // namespace

RC ScriptCreate(Script **script)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    Script *created = new (std::nothrow) Script();
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    // The source begins as a string object, while name and description begin as null.
    RC rc = StringCreate(&created->source, nullptr);
    if (rc != 0) {
        REPORT_RC(rc);
        delete created;
        return rc;
    }
    created->modificationTime = Now();
    *script = created;
    return 0;
}

// Copies the content through the public setters, so texts are duplicated and the type is checked
// again. Id, callback and compiled code are not carried over, and the copy comes out marked as
// changed with its own time stamp. On failure the half-built copy is destroyed and the caller's
// pointer stays untouched.
RC ScriptCreateCopy(Script **script, Script *source)
{
    if (!script || !source)
        return FAIL(RC_INVALID_PARAMETER);
    Script *copy = nullptr;
    RC rc = ScriptCreate(&copy);
    if (rc == 0)
        rc = ScriptSetDescription(copy, source->description);
    if (rc == 0)
        rc = ScriptSetLanguage(copy, source->language);
    if (rc == 0)
        rc = ScriptSetName(copy, source->name);
    if (rc == 0)
        rc = ScriptSetSource(copy, source->source);
    if (rc == 0)
        rc = ScriptSetType(copy, source->type);
    if (rc != 0) {
        REPORT_RC(rc);
        if (copy)
            ScriptDestroy(copy);
        return rc;
    }
    *script = copy;
    return 0;
}

RC ScriptCreateReference(Script **out, Script *script)
{
    if (!out || !script)
        return FAIL(RC_INVALID_PARAMETER);
    // Relaxed order is enough, because the caller must already hold a reference that keeps the
    // script alive.
    script->refCount.fetch_add(1, std::memory_order_relaxed);
    *out = script;
    return 0;
}

RC ScriptDestroy(Script *script)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub returns the count before the subtraction: of two holders the first sees 2 and
    // leaves, the second sees 1 and frees. The acquire-release order lets the last one see the
    // writes the others made before letting go.
    if (script->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return 0;
    ReleaseString(&script->name, "name");
    ReleaseString(&script->description, "description");
    ReleaseString(&script->source, "source");
    if (script->compiledCode && script->compiledCodeRelease) {
        if (script->compiledCodeRelease(script->compiledCode) != 0)
            REPORT_DESTROY("compiled code", "ScriptDestroy");
    }
    delete script;
    return 0;
}

// Has the void pointer signature that generic destroy callbacks take.
RC ScriptDestroyCallback(void *script) { return ScriptDestroy(static_cast<Script *>(script)); }

RC ScriptQueryId(Script *script, uint32_t *id)
{
    if (!script || !id)
        return FAIL(RC_INVALID_PARAMETER);
    *id = script->id;
    return 0;
}

// The handle still belongs to the script: the caller must not destroy it, and it dies when the
// name is replaced or the script freed. Source and description are lent the same way.
RC ScriptQueryName(Script *script, HSTRING *name)
{
    if (!script || !name)
        return FAIL(RC_INVALID_PARAMETER);
    *name = script->name;
    return 0;
}

RC ScriptQueryLanguage(Script *script, SCRIPT_LANGUAGE *language)
{
    if (!script || !language)
        return FAIL(RC_INVALID_PARAMETER);
    *language = script->language;
    return 0;
}

RC ScriptQuerySource(Script *script, HSTRING *source)
{
    if (!script || !source)
        return FAIL(RC_INVALID_PARAMETER);
    *source = script->source;
    return 0;
}

RC ScriptQueryDescription(Script *script, HSTRING *description)
{
    if (!script || !description)
        return FAIL(RC_INVALID_PARAMETER);
    *description = script->description;
    return 0;
}

RC ScriptQueryType(Script *script, SCRIPT_TYPE *type)
{
    if (!script || !type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = script->type;
    return 0;
}

RC ScriptQueryCompiledCode(Script *script, void **code)
{
    if (!script || !code)
        return FAIL(RC_INVALID_PARAMETER);
    *code = script->compiledCode;
    return 0;
}

RC ScriptQueryModificationTime(Script *script, int64_t *seconds)
{
    if (!script || !seconds)
        return FAIL(RC_INVALID_PARAMETER);
    *seconds = script->modificationTime;
    return 0;
}

RC ScriptQueryChangeCount(Script *script, uint64_t *count)
{
    if (!script || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = script->changeCount;
    return 0;
}

RC ScriptQueryChanged(Script *script, bool *changed)
{
    if (!script || !changed)
        return FAIL(RC_INVALID_PARAMETER);
    *changed = script->changed;
    return 0;
}

RC ScriptSetName(Script *script, HSTRING name)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(script, &script->name, name, "name");
}

RC ScriptSetDescription(Script *script, HSTRING description)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(script, &script->description, description, "description");
}

RC ScriptSetSource(Script *script, HSTRING source)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    // Tested here as well as in SetText, so that setting the same source again keeps the compiled
    // code.
    if (StringCompare(script->source, source) == 0)
        return 0;
    // Compiled code belongs to the old text.
    ScriptSetCompiledCode(script, nullptr, nullptr);
    return SetText(script, &script->source, source, "source");
}

// Counts as a change even when the language is the same as before, unlike the text setters.
RC ScriptSetLanguage(Script *script, SCRIPT_LANGUAGE language)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    script->language = language;
    return MarkChanged(script);
}

RC ScriptSetType(Script *script, SCRIPT_TYPE type)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    // Every consumer indexes its per-type tables with this number.
    if (static_cast<int>(type) < 0 || static_cast<int>(type) > SCRIPT_TYPE_SELECTION) {
        TRACE_ERROR("Unknown script type '%d'", static_cast<int>(type));
        return FAIL(RC_INVALID_PARAMETER);
    }
    script->type = type;
    // Code compiled for the old type is dropped before MarkChanged, so the callback never meets
    // it.
    ScriptSetCompiledCode(script, nullptr, nullptr);
    return MarkChanged(script);
}

RC ScriptSetId(Script *script, uint32_t id)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    script->id = id;
    return MarkChanged(script);
}

// The script takes over the code and calls release on it when it is replaced or the script is
// freed. The old code goes first, so do not pass the pointer already held. This is no change of
// content, hence no mark and no callback.
RC ScriptSetCompiledCode(Script *script, void *code, FNDESTROY release)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    if (script->compiledCode && script->compiledCodeRelease) {
        if (script->compiledCodeRelease(script->compiledCode) != 0)
            REPORT_DESTROY("compiled code", "ScriptSetCompiledCode");
    }
    script->compiledCode = code;
    script->compiledCodeRelease = code ? release : nullptr;
    return 0;
}

// The context is only stored, not owned, so it must outlive its registration. A null callback
// brings back time stamping in MarkChanged.
RC ScriptSetChangeCallback(Script *script, FNSCRIPTCHANGE callback, void *context)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    script->callback = callback;
    script->callbackContext = context;
    return 0;
}

// Called once a change has been dealt with; this is also what stamps the time for scripts that
// have a callback.
RC ScriptClearChanged(Script *script)
{
    if (!script)
        return FAIL(RC_INVALID_PARAMETER);
    script->changed = false;
    script->modificationTime = Now();
    return 0;
}

// The first difference decides, in the order description, language, name, source, type. Id, times
// and compiled code play no part, so zero means equal content, not the same script.
int ScriptCompare(Script *a, Script *b)
{
    if (a == b)
        return 0;
    // A missing script counts as one with no texts and zero numbers.
    int result = StringCompare(a ? a->description : nullptr, b ? b->description : nullptr);
    if (result != 0)
        return result;
    result = CompareNumbers(a ? a->language : 0, b ? b->language : 0);
    if (result != 0)
        return result;
    result = StringCompare(a ? a->name : nullptr, b ? b->name : nullptr);
    if (result != 0)
        return result;
    result = StringCompare(a ? a->source : nullptr, b ? b->source : nullptr);
    if (result != 0)
        return result;
    return CompareNumbers(a ? a->type : 0, b ? b->type : 0);
}

const char *ScriptTypeQueryWord(SCRIPT_TYPE type)
{
    // Type 1 gives index 0, "Generic"; type 0 gives -1 and so null, which callers must expect.
    int index = static_cast<int>(type) - 1;
    if (index < 0 || index >= static_cast<int>(sizeof kTypeWords / sizeof kTypeWords[0]))
        return nullptr;
    return kTypeWords[index];
}

const char *ScriptLanguageQueryWord(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return "Lua";
    case SCRIPT_LANGUAGE_PYTHON:
        return "Python";
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return "BinaryTemplate";
    default:
        return "unknown";
    }
}

RC ScriptCollectionCreate(ScriptCollection **collection)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    ScriptCollection *created = new (std::nothrow) ScriptCollection();
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    *collection = created;
    return 0;
}

RC ScriptCollectionCreateReference(ScriptCollection **out, ScriptCollection *collection)
{
    if (!out || !collection)
        return FAIL(RC_INVALID_PARAMETER);
    collection->refCount.fetch_add(1, std::memory_order_relaxed);
    *out = collection;
    return 0;
}

RC ScriptCollectionDestroy(ScriptCollection *collection)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    if (collection->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return 0;
    // Gives back one reference per entry; a script held elsewhere lives on. A failure is reported
    // and the loop goes on with the rest.
    for (Script *script : collection->scripts) {
        if (ScriptDestroy(script) != 0)
            REPORT_DESTROY("script", "ScriptDestroy");
    }
    delete collection;
    return 0;
}

RC ScriptCollectionDestroyCallback(void *collection)
{
    return ScriptCollectionDestroy(static_cast<ScriptCollection *>(collection));
}

// Recorded on the collection only: the scripts in it keep their own types, and adding a script
// does not compare the two.
RC ScriptCollectionSetType(ScriptCollection *collection, SCRIPT_TYPE type)
{
    if (!collection)
        return FAIL(RC_INVALID_PARAMETER);
    collection->type = type;
    return 0;
}

RC ScriptCollectionQueryType(ScriptCollection *collection, SCRIPT_TYPE *type)
{
    if (!collection || !type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = collection->type;
    return 0;
}

RC ScriptCollectionAddScript(ScriptCollection *collection, Script *script)
{
    if (!collection || !script)
        return FAIL(RC_INVALID_PARAMETER);
    // Room is made before the reference is taken, so the push_back below cannot throw and leave a
    // reference nobody gives back. Adding the same script twice makes two entries with a reference
    // each.
    try {
        collection->scripts.reserve(collection->scripts.size() + 1);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    Script *held = nullptr;
    RC rc = ScriptCreateReference(&held, script);
    if (rc != 0)
        return FAIL(rc);
    collection->scripts.push_back(held);
    return 0;
}

// Removes the first matching entry only; a script that is not in the collection is no error.
RC ScriptCollectionRemoveScript(ScriptCollection *collection, Script *script)
{
    if (!collection || !script)
        return FAIL(RC_INVALID_PARAMETER);
    for (size_t i = 0; i < collection->scripts.size(); ++i) {
        if (collection->scripts[i] != script)
            continue;
        // Marked while the collection's reference still keeps the script alive. If the callback
        // fails, the script stays in the collection.
        RC rc = MarkChanged(script);
        if (rc != 0)
            return FAIL(rc);
        collection->scripts.erase(collection->scripts.begin() + static_cast<std::ptrdiff_t>(i));
        // This may free the script, so a caller without a reference of its own must not use the
        // pointer afterwards.
        rc = ScriptDestroy(script);
        if (rc != 0)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    return 0;
}

RC ScriptCollectionQueryScriptCount(ScriptCollection *collection, uint32_t *count)
{
    if (!collection || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<uint32_t>(collection->scripts.size());
    return 0;
}

RC ScriptCollectionQueryScriptByIndex(ScriptCollection *collection, int32_t index, Script **script)
{
    if (!collection || !script)
        return FAIL(RC_INVALID_PARAMETER);
    // With three scripts, 0 to 2 are valid; -1 and 3 are refused and leave the output untouched.
    // The script returned is lent, so take a reference to keep it beyond its removal.
    if (index < 0 || static_cast<uint64_t>(index) >= collection->scripts.size())
        return FAIL(RC_OUT_OF_RANGE);
    *script = collection->scripts[static_cast<size_t>(index)];
    return 0;
}
