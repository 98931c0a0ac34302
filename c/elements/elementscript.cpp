// Script elements: a grammar script run at the element's place while a file is
// mapped, and the scripting services shared with the custom kind.
#include "elementscript.h"

#include "elementkindsupport.h"
#include "qorstring.h"

#include <atomic>
#include <cstring>

const ElementKindOps ScriptElementKindOps = {
    ELEMENT_SCRIPT,
    StructureElementScriptInit,
    StructureElementScriptRelease,
    StructureElementScriptCopy,
    StructureElementScriptCompare,
    StructureElementScriptConvert,
    StructureElementDefaultQueryEditable,
    StructureElementScriptReadValue,
};

namespace {

// The default services, in use until the scripting subsystem installs its
// own: every engine and runner request reports the missing engine instead of
// running anything.
RC MissingSubsystem() { return ElementScriptingReportMissingEngine(SCRIPT_LANGUAGE_NONE); }

// The result of the language query is ignored on purpose of reporting: the language is preset to
// none, and the reporter's default branch covers that case with the Lua message.
RC MissingEngineFor(Script *script)
{
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    ScriptQueryLanguage(script, &language);
    return ElementScriptingReportMissingEngine(language);
}

// The entries are positional, so they must follow the field order of ELEMENT_SCRIPTING. The engine
// query is the mapper's own function and can run without an installed subsystem. The last three
// entries are null, so callers have to test them before the call.
const ELEMENT_SCRIPTING DefaultScripting = {
    StructureMapperQueryScriptEngine,
    [](ScriptEngine *, const char *, const char *, void *) { return MissingSubsystem(); },
    [](ScriptEngine *, const char *, int64_t) { return MissingSubsystem(); },
    [](ScriptEngine *, Script *s) { return MissingEngineFor(s); },
    [](ScriptEngine *) { return MissingSubsystem(); },
    [](ScriptEngine *, GROW_ARRAY **) { return MissingSubsystem(); },
    [](ScriptRunner **, Script *s, LogSrc *, StringFactory *) { return MissingEngineFor(s); },
    [](ScriptRunner **, Script *s, LogSrc *, StringFactory *, ScriptEngine *) { return MissingEngineFor(s); },
    [](ScriptRunner *) { return MissingSubsystem(); },
    [](ScriptRunner *, StructureElement *, BYTEARRAYRANGE, ByteView *, Results *, bool *) {
        return MissingSubsystem();
    },
    [](ScriptRunner *, bool *) { return MissingSubsystem(); },
    [](ScriptRunner *, GROW_ARRAY **) { return MissingSubsystem(); },
    [](ScriptRunner *, Value *, ByteArray *, uint64_t, uint64_t) { return MissingSubsystem(); },
    nullptr,
    nullptr,
    nullptr,
};

// Holds no null: it starts at the default table and ElementScriptingInstall replaces a null
// argument. The table is pointed to, not copied, so an installed one must stay alive while readers
// may still use it.
std::atomic<const ELEMENT_SCRIPTING *> Installed{&DefaultScripting};

// Returns a reference to the slot itself, so callers can release, replace or fill the pointer in
// place.
Script *&OwnScript(ELEMENT_KIND_AREA *area) { return ElementKindData<ScriptElementData>(area)->script; }

Script *&OwnScript(StructureElement *element) { return KindDataOf<ScriptElementData>(element)->script; }

// Gives the nearest element holding a script, starting with the element itself, or null. Language
// and source are both read from that one script, so they can't come from different elements.
StructureElement *ScriptSupplier(StructureElement *element)
{
    return KindSupplier(element, ELEMENT_SCRIPT, [](StructureElement *e) { return OwnScript(e) != nullptr; });
}

// A failed destroy is reported but not passed on, and the slot is cleared either way. Calling it
// on an empty slot does nothing, so release can be repeated.
void ReleaseScript(Script **script)
{
    if (*script && ScriptDestroy(*script) != RC_SUCCESS)
        REPORT_DESTROY("script", "ScriptDestroy");
    *script = nullptr;
}

// The element's name in ISO-8859-1 for the script messages.
std::string Latin1Name(StructureElement *element)
{
    // Any failure on the way, or a missing name, ends in the text "unnamed", so a message can be
    // written without a further error path.
    HSTRING name = nullptr;
    const char *bytes = nullptr;
    size_t size = 0;
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || name == nullptr ||
        StringQueryCodepageString(name, "ISO-8859-1", &bytes, &size) != RC_SUCCESS || bytes == nullptr)
        return "unnamed";
    // The copy is made with the explicit size and belongs to the caller, independent of the buffer
    // of the name string.
    return std::string(bytes, size);
}

// Runs the element's script on the engine; the return values stay with it.
RC RunScript(const ELEMENT_SCRIPTING *scripting, MAPPING_RUNTIME_DATA *mapper, StructureElement *element,
             Script *script, ScriptEngine *engine, int64_t position, int64_t available, GROW_ARRAY **values)
{
    // The steps form a chain in which each runs only if the previous one succeeded, so the first
    // error is the one that is returned below.
    HSTRUCTURE structure = nullptr;
    RC rc = StructureElementQueryEnclosingStructure(element, &structure);
    if (rc == RC_SUCCESS)
        rc = StructureMapperSetCurrentState(mapper, structure, element, static_cast<uint64_t>(position),
                                            static_cast<uint64_t>(available));
    if (rc == RC_SUCCESS)
        rc = scripting->setGlobalObject(engine, "currentStructure", "Structure", structure);
    if (rc == RC_SUCCESS)
        rc = scripting->setGlobalObject(engine, "currentElement", "StructureElement", element);
    // Position and available size are counted in bits. The byte globals round down: position 20
    // gives currentOffset 2 and currentOffsetBits 20, so a script at an odd bit needs the bit
    // variant.
    if (rc == RC_SUCCESS)
        rc = scripting->setGlobalLongLong(engine, "currentOffset", position / 8);
    if (rc == RC_SUCCESS)
        rc = scripting->setGlobalLongLong(engine, "currentOffsetBits", position);
    if (rc == RC_SUCCESS)
        rc = scripting->setGlobalLongLong(engine, "remainingSize", available / 8);
    if (rc == RC_SUCCESS)
        rc = scripting->setGlobalLongLong(engine, "remainingSizeBits", available);
    if (rc == RC_SUCCESS)
        rc = scripting->loadScript(engine, script);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The mapper may have no current grammar; the script then runs without the silencing around
    // it.
    HGRAMMAR grammar = nullptr;
    rc = StructureMapperQueryCurrentGrammar(mapper, &grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Changes the script makes to the grammar are never announced; what
    // other threads change meanwhile is.
    if (grammar && (rc = GrammarSilenceChangesOnThisThread(grammar)) != RC_SUCCESS)
        return FAIL(rc);
    // The run's result is kept apart from rc so that the silence is ended even when the script
    // fails. Returning straight away would leave this thread's grammar changes unannounced after
    // the run.
    RC runRc = scripting->run(engine);
    if (grammar && (rc = GrammarEndSilenceOnThisThread(grammar)) != RC_SUCCESS)
        REPORT_RC(rc);
    // When both the script and the end of the silence fail, the script's error is the one
    // returned.
    if (runRc != RC_SUCCESS)
        return FAIL(runRc);
    // This error was already reported when the silence was ended, so it is returned without
    // reporting it again.
    if (rc != RC_SUCCESS)
        return rc;
    rc = scripting->queryReturnValues(engine, values);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Scripting services
// ---------------------------------------------------------------------------

const ELEMENT_SCRIPTING *ElementScriptingQuery(void) { return Installed.load(); }

// Swaps the table in one atomic step and returns the old one, so a caller can put it back later by
// installing the returned pointer.
const ELEMENT_SCRIPTING *ElementScriptingInstall(const ELEMENT_SCRIPTING *table)
{
    return Installed.exchange(table ? table : &DefaultScripting);
}

RC ElementScriptingReportMissingEngine(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_PYTHON:
        TRACE_ERROR("Python script engine not initialized");
        break;
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        TRACE_ERROR("Binary template engine not initialized");
        break;
    // Lua and a language of none share this branch, as does any other value.
    default:
        TRACE_ERROR("Lua script engine not initialized");
        break;
    }
    // The return code is the same for every language; only the trace line tells which engine was
    // missing.
    return RC_LUA_ENGINE_NOT_INITIALIZED;
}

// ---------------------------------------------------------------------------
// Kind operations
// ---------------------------------------------------------------------------

RC StructureElementScriptInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults)
{
    // Without defaults the slot stays empty, so the script goes on coming from the parent chain.
    if (area == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // A script the element holds keeps its language.
    if (!withDefaults || OwnScript(area) != nullptr)
        return RC_SUCCESS;
    // Setting the language creates the script object when there is none. The element then has a
    // script of its own, which takes precedence over a parent's even while its source is empty.
    RC rc = StructureElementScriptSetLanguage(element, SCRIPT_LANGUAGE_LUA);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementScriptRelease(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    ReleaseScript(&OwnScript(area));
    return RC_SUCCESS;
}

// Gives the target a separate copy rather than a shared reference. A source without its own script
// leaves the target's script as it is.
RC StructureElementScriptCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (OwnScript(from) == nullptr)
        return RC_SUCCESS;
    Script *copy = nullptr;
    RC rc = ScriptCreateCopy(&copy, OwnScript(from));
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The old script is released only after the copy succeeded, so a failed copy leaves the target
    // unchanged.
    ReleaseScript(&OwnScript(to));
    OwnScript(to) = copy;
    return RC_SUCCESS;
}

// Returns 0 for equal, and also for null areas, after reporting them, since an int result has no
// room for an error code.
int StructureElementScriptCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement)
{
    if (area == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    // As the other kinds: only what the first side sets itself, against what
    // the second shows.  A derived element without a script of its own runs
    // its parent element's and equals it.
    if (OwnScript(area) == nullptr)
        return 0;
    // The other side is judged by its effective script. Without an element or a supplier, the slot
    // of the other area is compared instead.
    StructureElement *supplier = otherElement ? ScriptSupplier(otherElement) : nullptr;
    return ScriptCompare(OwnScript(area), supplier ? OwnScript(supplier) : OwnScript(other));
}

RC StructureElementScriptConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (area->kind == ELEMENT_SCRIPT)
        return RC_SUCCESS;
    // The kind is changed after the old data is cleared, so a failed clear leaves the area with
    // its old kind.
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    area->kind = ELEMENT_SCRIPT;
    return RC_SUCCESS;
}

// Position, available size and the returned length are all in bits. The script is run for a
// disabled element too; being disabled shows only in the enabled output.
RC StructureElementScriptReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    if (mapper == nullptr || element == nullptr || value == nullptr || length == nullptr || outOfData == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const ELEMENT_SCRIPTING *scripting = ElementScriptingQuery();
    bool disabled = false;
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    Script *script = nullptr;
    StructureElement *from = ScriptSupplier(element);
    if (from)
        script = OwnScript(from);
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    HSTRING source = nullptr;
    if (script && ((rc = ScriptQueryLanguage(script, &language)) != RC_SUCCESS ||
                   (rc = ScriptQuerySource(script, &source)) != RC_SUCCESS))
        return FAIL(rc);
    bool haveSource = source != nullptr && !StringIsEmpty(source);
    bool out = false;
    // A missing language or source is a fault of the grammar, not of the call: it is logged and
    // marked as out of data, and the function still returns success unless the engine is missing.
    if (language == SCRIPT_LANGUAGE_NONE || !haveSource) {
        KindMessage(mapper, LOG_FLAG_HIGHLIGHT, position, LENGTH_UNIT_BITS, "SCR", 2000, SEVERITY_ERROR,
                    language == SCRIPT_LANGUAGE_NONE ? "Scripting language of element '%s' not set"
                                                     : "Script of element '%s' not set",
                    Latin1Name(element).c_str());
        out = true;
    }
    ScriptEngine *engine = nullptr;
    if ((rc = scripting->queryEngine(mapper, language, &engine)) != RC_SUCCESS)
        return FAIL(rc);
    // A known language without an engine stops the read with an error. For any other language a
    // null engine is accepted, and the script is simply not run.
    bool knownLanguage = language == SCRIPT_LANGUAGE_LUA || language == SCRIPT_LANGUAGE_PYTHON ||
                         language == SCRIPT_LANGUAGE_BINARY_TEMPLATE;
    if (engine == nullptr && knownLanguage)
        return ElementScriptingReportMissingEngine(language);

    GROW_ARRAY *values = nullptr;
    if (haveSource && engine) {
        rc = RunScript(scripting, mapper, element, script, engine, position, available, &values);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    int64_t bits = 0;
    // Only the first return value counts. With no values, or one of another type, the length stays
    // 0 and the out flag keeps what was set above.
    if (values && values->count > 0) {
        Value *first = GROW_ARRAY_ITEM(values, Value *, 0);
        VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
        if ((rc = ValueQueryType(first, &type)) != RC_SUCCESS)
            return FAIL(rc);
        if (type == VALUE_BOOLEAN) {
            bool flag = false;
            if (ValueQueryBoolean(first, &flag) != RC_SUCCESS)
                REPORT_RC(RC_INVALID_CONTEXT);
            // True means out of data; false means success with a length of 0.
            out = flag;
        } else if (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_FLOAT) {
            uint64_t number = 0;
            if (ValueQueryNumberUnsigned(first, &number) != RC_SUCCESS)
                REPORT_RC(RC_INVALID_CONTEXT);
            // Scripts answer bytes; a binary template the bits it processed.
            else if (language == SCRIPT_LANGUAGE_BINARY_TEMPLATE)
                bits = number > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(number);
            else
                bits = number > static_cast<uint64_t>(INT64_MAX / 8) ? INT64_MAX : static_cast<int64_t>(number) * 8;
        }
    }
    // An answer of 10 bytes with 64 bits left is logged as 80 bits and cut to 64, so the element
    // does not reach beyond its range. The out flag is not raised for this.
    if (bits > available) {
        KindMessage(mapper, 0, position, LENGTH_UNIT_BITS, "SCR", 2000, SEVERITY_ERROR,
                    "Scripting element returned length '%lld' bits but only %lld bits available",
                    static_cast<long long>(bits), static_cast<long long>(available));
        bits = available;
    }
    // The value output is null: a script element yields a length but no value of its own.
    KindReadOutputs(value, nullptr, length, bits, outOfData, out, enabled, !disabled);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

RC StructureElementScriptQueryScript(StructureElement *element, Script **script)
{
    KIND_REQUIRE(element, ELEMENT_SCRIPT);
    if (element == nullptr || script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The pointer handed out is the supplier's own; no reference is added for the caller.
    StructureElement *from = ScriptSupplier(element);
    *script = from ? OwnScript(from) : nullptr;
    return RC_SUCCESS;
}

// Derived means no script of its own and a parent element to ask. It does not tell whether that
// parent chain holds a script.
RC StructureElementScriptQueryScriptDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_SCRIPT);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = OwnScript(element) == nullptr && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementScriptQueryLanguage(StructureElement *element, SCRIPT_LANGUAGE *language)
{
    KIND_REQUIRE(element, ELEMENT_SCRIPT);
    if (element == nullptr || language == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *language = SCRIPT_LANGUAGE_NONE;
    // Without a supplier the answer is the preset language of none, and the call succeeds.
    StructureElement *from = ScriptSupplier(element);
    if (from) {
        RC rc = ScriptQueryLanguage(OwnScript(from), language);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureElementScriptQuerySource(StructureElement *element, HSTRING *source)
{
    KIND_REQUIRE(element, ELEMENT_SCRIPT);
    if (element == nullptr || source == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *source = nullptr;
    // Without a supplier the source stays null, which is not an error.
    StructureElement *from = ScriptSupplier(element);
    if (from) {
        RC rc = ScriptQuerySource(OwnScript(from), source);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// Passing null drops the element's own script, after which the parent chain's shows through again.
// Setting the script already held returns early without notifying.
RC StructureElementScriptSetScript(StructureElement *element, Script *script)
{
    KIND_REQUIRE(element, ELEMENT_SCRIPT);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (OwnScript(element) == script)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_SCRIPT);
    // The new reference is obtained before the old script is released, so a failure here leaves
    // the element with the script it had.
    Script *reference = nullptr;
    if (script) {
        RC rc = ScriptCreateReference(&reference, script);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    ReleaseScript(&OwnScript(element));
    OwnScript(element) = reference;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_SCRIPT);
    return RC_SUCCESS;
}

RC StructureElementScriptSetLanguage(StructureElement *element, SCRIPT_LANGUAGE language)
{
    KIND_REQUIRE(element, ELEMENT_SCRIPT);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_SCRIPT_LANGUAGE);
    RC rc;
    // An element that showed its parent's script gets its own here, so the change does not reach
    // the parent's script. The slot is reset on failure because ScriptCreate writes straight into
    // it.
    if (OwnScript(element) == nullptr && (rc = ScriptCreate(&OwnScript(element))) != RC_SUCCESS) {
        OwnScript(element) = nullptr;
        return FAIL(rc);
    }
    if ((rc = ScriptSetLanguage(OwnScript(element), language)) != RC_SUCCESS)
        return FAIL(rc);
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_SCRIPT_LANGUAGE);
    return RC_SUCCESS;
}
