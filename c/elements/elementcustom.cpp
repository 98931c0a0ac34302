// Custom elements: a data-type script parses the element's range and adds the
// results itself; whether a result can be edited is whether the script has a
// fill function, an answer kept until the script changes.
#include "elementcustom.h"

#include "elementkindsupport.h"
#include "elementscript.h"

// Reads custom elements by running a script over their range, and looks after the script, the
// length and the cached answer on editing. A read works out the length, finds the script and the
// mapper's engine for its language, lets a runner parse the range and takes the consumed length
// from the script's return values. The cached answer holds only while editableKnown is set and
// editableChangeCount equals the script's change count. StructureElementCustomTakeEditableQuestion
// and StructureElementCustomKeepEditable split finding that answer into two steps, with the work
// done in between.
const ElementKindOps CustomElementKindOps = {
    ELEMENT_CUSTOM,
    nullptr,
    StructureElementCustomRelease,
    StructureElementCustomCopy,
    StructureElementCustomCompare,
    nullptr,
    StructureElementCustomQueryEditable,
    StructureElementCustomReadValue,
};

namespace {

CustomElementData *DataOf(ELEMENT_KIND_AREA *area) { return ElementKindData<CustomElementData>(area); }

CustomElementData *DataOf(StructureElement *element) { return KindDataOf<CustomElementData>(element); }

// Accepts an empty slot. A failed destroy is reported but not passed on, and the pointer is
// cleared either way, so the slot can be filled or released again.
void ReleaseScript(Script **script)
{
    if (*script && ScriptDestroy(*script) != RC_SUCCESS)
        REPORT_DESTROY("script", "ScriptDestroy");
    *script = nullptr;
}

// A null runner is allowed, so StructureElementCustomScriptHasFill can call this even when
// creating the runner failed.
void ReleaseRunner(const ELEMENT_SCRIPTING *scripting, ScriptRunner *runner)
{
    if (runner && scripting->runnerDestroy(runner) != RC_SUCCESS)
        REPORT_DESTROY("script runner", "ScriptRunnerDestroy");
}

} // namespace

RC StructureElementCustomRelease(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    ReleaseScript(&DataOf(area)->script);
    LengthDataRelease(&DataOf(area)->length);
    // Without this, a script set later whose change count happened to match would inherit the
    // answer of the released one.
    DataOf(area)->editableKnown = false;
    return RC_SUCCESS;
}

RC StructureElementCustomCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    CustomElementData *target = DataOf(to);
    CustomElementData *source = DataOf(from);
    if (source->script) {
        Script *copy = nullptr;
        // The copy is made before the target's script is released, so a failure here leaves the
        // target with the script it had.
        RC rc = ScriptCreateCopy(&copy, source->script);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        ReleaseScript(&target->script);
        target->script = copy;
        target->editableKnown = false;
    }
    RC rc = KindLengthDataCopy(to, &target->length, &source->length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

int StructureElementCustomCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *)
{
    if (area == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    // An area without a script of its own compares as 0, whatever script the other one has.
    if (DataOf(area)->script == nullptr)
        return 0;
    return ScriptCompare(DataOf(area)->script, DataOf(other)->script);
}

RC StructureElementCustomQueryEditable(ELEMENT_KIND_AREA *area, LogSrc *logSrc, bool *editable)
{
    if (area == nullptr || editable == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    CustomElementData *data = DataOf(area);
    // An inherited script does not count.
    if (data->script == nullptr) {
        *editable = false;
        return RC_SUCCESS;
    }
    // The count is read before the script is examined. If the script changes in the meantime, the
    // stored count is already out of date and the next query asks again instead of using a stale
    // answer.
    uint64_t changes = 0;
    RC rc = ScriptQueryChangeCount(data->script, &changes);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (data->editableKnown && data->editableChangeCount == changes) {
        *editable = data->editable;
        return RC_SUCCESS;
    }
    bool hasFill = false;
    // No factory or engine is passed, so the runner is created without an engine from the caller.
    rc = StructureElementCustomScriptHasFill(data->script, logSrc, nullptr, nullptr, &hasFill);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    data->editable = hasFill;
    data->editableKnown = true;
    data->editableChangeCount = changes;
    *editable = hasFill;
    return RC_SUCCESS;
}

RC StructureElementCustomQueryEditableKnown(StructureElement *element, bool *editable, bool *known)
{
    KIND_REQUIRE(element, ELEMENT_CUSTOM);
    if (element == nullptr || editable == nullptr || known == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // This answers from the cache alone and never creates a runner. An element without its own
    // script is known not to be editable; for an outdated cache, *known and *editable both come
    // back false.
    CustomElementData *data = DataOf(element);
    *editable = false;
    *known = true;
    if (data->script == nullptr)
        return RC_SUCCESS;
    uint64_t changes = 0;
    RC rc = ScriptQueryChangeCount(data->script, &changes);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *known = data->editableKnown && data->editableChangeCount == changes;
    *editable = *known && data->editable;
    return RC_SUCCESS;
}

// Hands out what is needed to find the answer away from the element: a reference that identifies
// the script, a separate copy to examine, and the change count the answer will belong to. On
// success the caller owns both the reference and the copy and has to release them.
RC StructureElementCustomTakeEditableQuestion(StructureElement *element, Script **script, Script **copy,
                                              uint64_t *changeCount)
{
    KIND_REQUIRE(element, ELEMENT_CUSTOM);
    if (element == nullptr || script == nullptr || copy == nullptr || changeCount == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *script = nullptr;
    *copy = nullptr;
    CustomElementData *data = DataOf(element);
    if (data->script == nullptr)
        return FAIL(RC_INVALID_CONTEXT);
    // Reading the count before copying means that a later change to the script makes the counts
    // differ, and StructureElementCustomKeepEditable then drops the answer.
    RC rc = ScriptQueryChangeCount(data->script, changeCount);
    if (rc == RC_SUCCESS)
        rc = ScriptCreateCopy(copy, data->script);
    if (rc == RC_SUCCESS)
        rc = ScriptCreateReference(script, data->script);
    if (rc != RC_SUCCESS) {
        // The reference is the last step, so on failure the copy is the only thing that may need
        // releasing.
        ReleaseScript(copy);
        return FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureElementCustomKeepEditable(StructureElement *element, Script *script, uint64_t changeCount, bool editable)
{
    KIND_REQUIRE(element, ELEMENT_CUSTOM);
    if (element == nullptr || script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    CustomElementData *data = DataOf(element);
    // A late answer is dropped quietly and the call still succeeds. If the question was taken at
    // count 4 and the script is now at 5, nothing is stored and the answer stays unknown until it
    // is asked for again.
    uint64_t changes = 0;
    // Asked about a script that has changed or gone since: the answer is not
    // about the element's script any more.
    if (data->script != script || ScriptQueryChangeCount(script, &changes) != RC_SUCCESS || changes != changeCount)
        return RC_SUCCESS;
    data->editable = editable;
    data->editableKnown = true;
    data->editableChangeCount = changeCount;
    return RC_SUCCESS;
}

RC StructureElementCustomScriptHasFill(Script *script, LogSrc *logSrc, StringFactory *factory, ScriptEngine *engine,
                                       bool *hasFill)
{
    if (script == nullptr || hasFill == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *hasFill = false;
    const ELEMENT_SCRIPTING *scripting = ElementScriptingQuery();
    ScriptRunner *runner = nullptr;
    // A caller that has an engine lends it to the runner; otherwise the runner is created without
    // one.
    RC rc = engine ? scripting->runnerCreateWithEngine(&runner, script, logSrc, factory, engine)
                   : scripting->runnerCreate(&runner, script, logSrc, factory);
    if (rc == RC_SUCCESS)
        rc = scripting->runnerQueryHasFillFunction(runner, hasFill);
    // The runner is released before the result is checked, so a failed query does not leave it
    // behind.
    ReleaseRunner(scripting, runner);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementCustomReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    if (mapper == nullptr || element == nullptr || value == nullptr || length == nullptr || outOfData == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const ELEMENT_SCRIPTING *scripting = ElementScriptingQuery();
    bool disabled = false;
    LENGTH_DATA *record = nullptr;
    RC rc = KindQueryDisabledAndLength(element, &disabled, &record);
    if (rc != RC_SUCCESS)
        return rc;
    int64_t bits = record->number;
    // An expression takes precedence over the stored number, and its result is in the record's
    // unit just like the number.
    if (record->expression && (rc = KindEvaluateLength(mapper, record->expression, &bits)) != RC_SUCCESS)
        return FAIL(rc);
    // Any unit other than bits is taken as bytes.
    if (record->unit != LENGTH_UNIT_BITS)
        bits = KindBytesToBits(bits);
    // The script is not run when its range does not fit. As with binary elements this is a
    // successful call that sets *outOfData and reports the length asked for. Lengths below 1 pass
    // this test as long as some data is left.
    if (available <= 0 || bits > available) {
        KindMessage(mapper, LOG_FLAG_HIGHLIGHT, position, LENGTH_UNIT_BITS, "CST", 1, SEVERITY_DEBUG,
                    "Length '%lld' bits for element '%s' exceeds remaining size of '%lld' bits",
                    static_cast<long long>(bits), KindElementName(element), static_cast<long long>(available));
        KindReadOutputs(value, nullptr, length, bits, outOfData, true, enabled, !disabled);
        return RC_SUCCESS;
    }
    // LENGTH_REMAINING and other lengths below 1 hand the script all there is.
    BYTEARRAYRANGE range = {static_cast<BYTEARRAYPOS>(position),
                            static_cast<BYTEARRAYLENGTH>(bits > 0 ? bits : available)};
    Script *script = nullptr;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    // The script may come from another element that supplies it, whereas the question of editing
    // looks only at the element's own script.
    rc = StructureElementCustomQueryScript(element, &script);
    if (rc == RC_SUCCESS)
        rc = ScriptQueryLanguage(script, &language);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    ScriptEngine *engine = nullptr;
    LogSrc *logSrc = nullptr;
    StringFactory *factory = nullptr;
    ByteView *view = nullptr;
    Results *results = nullptr;
    rc = scripting->queryEngine(mapper, language, &engine);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryCurrentLogSrc(mapper, &logSrc);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryStringFactory(mapper, &factory);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryCurrentByteView(mapper, &view);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryCurrentResults(mapper, &results);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The mapper makes the engines of these languages; when it has none, one
    // of the runner's own would fail the same way.
    if (!engine && (language == SCRIPT_LANGUAGE_LUA || language == SCRIPT_LANGUAGE_PYTHON ||
                    language == SCRIPT_LANGUAGE_BINARY_TEMPLATE))
        return ElementScriptingReportMissingEngine(language);
    ScriptRunner *runner = nullptr;
    // For languages other than those listed above, the engine may still be null here and is passed
    // on as it is.
    rc = scripting->runnerCreateWithEngine(&runner, script, logSrc, factory, engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The parse call sets this flag, which decides below whether the script's first return value
    // counts bits or bytes.
    bool bitVariant = false;
    GROW_ARRAY *values = nullptr;
    rc = scripting->runnerParseRange(runner, element, range, view, results, &bitVariant);
    if (rc == RC_SUCCESS)
        rc = scripting->runnerQueryReturnValues(runner, &values);
    // A script that returns no values is taken to have consumed the whole range it was given.
    uint64_t consumed = range.len;
    if (rc == RC_SUCCESS && values && values->count > 0) {
        uint64_t first = 0;
        rc = ValueQueryNumberUnsigned(GROW_ARRAY_ITEM(values, Value *, 0), &first);
        // Return values of 3 and 4 mean 3 bytes and 4 bits, so 3 * 8 + 4 = 28 bits; with
        // bitVariant set they mean 3 + 4 = 7 bits. The product and the sum stop at UINT64_MAX,
        // because wrapping round would turn a huge length into a small one.
        consumed = bitVariant ? first : (first > UINT64_MAX / 8 ? UINT64_MAX : first * 8);
        if (rc == RC_SUCCESS && values->count > 1) {
            uint64_t extra = 0;
            rc = ValueQueryNumberUnsigned(GROW_ARRAY_ITEM(values, Value *, 1), &extra);
            consumed = extra > UINT64_MAX - consumed ? UINT64_MAX : consumed + extra;
        }
    }
    // The return values were obtained from the runner, so they are read before it is released. The
    // release comes ahead of the error check and so covers failed parses too.
    ReleaseRunner(scripting, runner);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The output is signed, so larger counts are held at INT64_MAX instead of turning negative. No
    // value is handed back, since the script adds its results itself.
    int64_t consumedBits = consumed > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(consumed);
    KindReadOutputs(value, nullptr, length, consumedBits, outOfData, false, enabled, !disabled);
    return RC_SUCCESS;
}

RC StructureElementCustomQueryScript(StructureElement *element, HSCRIPT *script)
{
    KIND_REQUIRE(element, ELEMENT_CUSTOM);
    if (element == nullptr || script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The nearest answer comes from KindSupplier, which is asked for an element that has a script
    // of its own; with none, *script is null and the call still succeeds. The pointer is handed
    // out without a new reference, so the caller must not destroy it.
    StructureElement *from =
        KindSupplier(element, ELEMENT_CUSTOM, [](StructureElement *e) { return DataOf(e)->script != nullptr; });
    *script = from ? DataOf(from)->script : nullptr;
    return RC_SUCCESS;
}

RC StructureElementCustomSetScript(StructureElement *element, HSCRIPT script)
{
    KIND_REQUIRE(element, ELEMENT_CUSTOM);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    CustomElementData *data = DataOf(element);
    // Setting the same script again sends no notifications and keeps the cached answer.
    if (data->script == script)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_SCRIPT);
    // A null script leaves the reference null, which removes the element's own script;
    // StructureElementCustomQueryScript can then still find one from a supplier.
    Script *reference = nullptr;
    if (script) {
        RC rc = ScriptCreateReference(&reference, script);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // The kind data is looked up again after the notification instead of relying on the earlier
    // pointer. The new reference already exists by now, so the old script is given up only once
    // its replacement is certain.
    data = DataOf(element);
    ReleaseScript(&data->script);
    data->script = reference;
    // Another script: the cached answer was about the old one.
    data->editableKnown = false;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_SCRIPT);
    return RC_SUCCESS;
}
