// Grammar-reference elements: find the referenced grammar through the
// registry, keep it with the element, forward its changes to the referring
// grammar, and map it over the rest of the data with a nested mapper.
#include "elementgrammar.h"

#include "bytearray.h"
#include "elementkindsupport.h"
#include "grammarmgr.h"
#include "qorstring.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

// Lets one element stand for a whole other grammar, mapped at the element's place in the data. The
// element stores up to three texts that name the grammar; the first read that finds it keeps a
// reference in the element's data, and later reads use that directly. Changing a text drops the
// held grammar, so the next read looks it up again. While a grammar other than the element's own
// is held, a callback passes its change notices on to the grammar the element belongs to, and it
// must be removed before the reference is given up.
const ElementKindOps GrammarRefElementKindOps = {
    ELEMENT_GRAMMAR_REF,
    nullptr,
    StructureElementGrammarRefRelease,
    StructureElementGrammarRefCopy,
    StructureElementGrammarRefCompare,
    StructureElementGrammarRefConvert,
    StructureElementDefaultQueryEditable,
    StructureElementGrammarRefReadValue,
};

namespace {

GrammarRefElementData *DataOf(ELEMENT_KIND_AREA *area)
{
    return ElementKindData<GrammarRefElementData>(area);
}

GrammarRefElementData *DataOf(StructureElement *element)
{
    return KindDataOf<GrammarRefElementData>(element);
}

// The member pointer lets the three text queries share this code. The result is the supplier's own
// string, not a copy, so the caller must not release it, and it ends when that element's text is
// replaced or released. With no supplier the text is null and the call still succeeds.
RC QueryText(StructureElement *element, HSTRING GrammarRefElementData::*field, HSTRING *text)
{
    if (element == nullptr || text == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from =
        KindSupplier(element, [field](StructureElement *e) { return DataOf(e)->*field != nullptr; });
    *text = from ? DataOf(from)->*field : nullptr;
    return RC_SUCCESS;
}

RC SetText(StructureElement *element, HSTRING GrammarRefElementData::*field, HSTRING text, int32_t code)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, code);
    HSTRING copy = nullptr;
    RC rc = CopyText(&copy, text);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    GrammarRefElementData *data = DataOf(element);
    // The old text goes only after the copy exists. A failed copy thus leaves the element as it
    // was, and a caller may pass in the very string the element holds.
    ReleaseText(&(data->*field));
    data->*field = copy;
    // The held grammar was found by the old texts. If it stayed, FindGrammar would return it and
    // the new text would have no effect.
    rc = StructureElementGrammarRefReleaseGrammar(&element->area);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    KIND_NOTIFY_AFTER(element, code);
    return RC_SUCCESS;
}

// The grammar to map: the one held, else looked up by file name, type
// identifier and extension, in that order.
RC FindGrammar(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, HGRAMMAR *found)
{
    *found = DataOf(element)->referenced;
    if (*found)
        return RC_SUCCESS;
    HGRAMMAR mapped = nullptr;
    GrammarMgr *registry = nullptr;
    RC rc = StructureMapperQueryCurrentGrammar(mapper, &mapped);
    if (rc == RC_SUCCESS && mapped)
        rc = GrammarQueryGrammarMgr(mapped, &registry);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // Without a registry the search ends with RC_SUCCESS and a null grammar, which the caller
    // turns into its "No grammar found" message.
    if (registry == nullptr)
        return RC_SUCCESS;
    HSTRING fileName = nullptr, uti = nullptr, extension = nullptr;
    StructureElementGrammarRefQueryFileName(element, &fileName);
    StructureElementGrammarRefQueryUTI(element, &uti);
    StructureElementGrammarRefQueryFileExtension(element, &extension);
    if (fileName) {
        HGRAMMAR referring = nullptr;
        HSTRING path = nullptr;
        // The referring grammar's own path goes along with the file name; it stays null when the
        // element has no grammar.
        if (StructureElementQueryGrammar(element, &referring) == RC_SUCCESS && referring)
            GrammarQueryFilePath(referring, &path);
        if ((rc = GrammarMgrLoadGrammar(registry, fileName, path, found)) != RC_SUCCESS)
            return REPORT_RC(rc), rc;
    }
    // Each further lookup runs only while nothing is found. A lookup that returns an error ends
    // the search at once instead of falling through to the next text.
    if (*found == nullptr && uti && (rc = GrammarMgrQueryGrammarForUTI(registry, uti, found)) != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    if (*found == nullptr && extension &&
        (rc = GrammarMgrQueryGrammarForFileExtension(registry, extension, found)) != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}

// Call this only while no grammar is held: the fields are overwritten without releasing what they
// had.
RC HoldGrammar(StructureElement *element, HGRAMMAR grammar)
{
    GrammarRefElementData *data = DataOf(element);
    HGRAMMAR referring = nullptr;
    StructureElementQueryGrammar(element, &referring);
    HGRAMMAR reference = nullptr;
    // A counted reference from a grammar's own element would keep that grammar alive for ever, so
    // this case takes a weak one. It also registers no callback, as the grammar would be
    // forwarding its notices to itself.
    if (referring && grammar == referring) {
        RC rc = GrammarCreateWeakReference(&reference, grammar);
        if (rc != RC_SUCCESS)
            return REPORT_RC(rc), rc;
        data->referenced = reference;
        data->referring = nullptr;
        data->referencesItself = true;
        return RC_SUCCESS;
    }
    RC rc = GrammarCreateReference(&reference, grammar);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // Registration comes before the fields are filled, so on failure it is enough to drop the new
    // reference and the element still holds nothing.
    if (referring && (rc = GrammarAddChangeCallback(grammar, StructureElementGrammarRefGrammarChanged, referring)) !=
                         RC_SUCCESS) {
        GrammarDestroy(reference);
        return REPORT_RC(rc), rc;
    }
    data->referenced = reference;
    // Kept as the callback's context, because removing the callback later needs the same pointer.
    // No reference to the referring grammar is taken here.
    data->referring = referring;
    return RC_SUCCESS;
}

} // namespace

RC StructureElementGrammarRefRelease(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrammarRefElementData *data = DataOf(area);
    ReleaseText(&data->fileName);
    ReleaseText(&data->uti);
    ReleaseText(&data->extension);
    RC rc = StructureElementGrammarRefReleaseGrammar(area);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}

// Texts unset in the source leave the target's own in place. The held grammar is not copied; the
// target finds its own when it is first read. A failure part way keeps the texts copied so far.
RC StructureElementGrammarRefCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    for (HSTRING GrammarRefElementData::*field :
         {&GrammarRefElementData::fileName, &GrammarRefElementData::uti, &GrammarRefElementData::extension}) {
        if (DataOf(from)->*field == nullptr)
            continue;
        HSTRING copy = nullptr;
        RC rc = CopyText(&copy, DataOf(from)->*field);
        if (rc != RC_SUCCESS)
            return REPORT_RC(rc), rc;
        ReleaseText(&(DataOf(to)->*field));
        DataOf(to)->*field = copy;
    }
    return RC_SUCCESS;
}

int StructureElementGrammarRefCompare(ELEMENT_KIND_AREA *, ELEMENT_KIND_AREA *, StructureElement *)
{
    return 0;
}

RC StructureElementGrammarRefConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // An area already of this kind keeps its texts. Otherwise the clearing runs first, while
    // area->kind still names the old kind.
    if (area->kind == ELEMENT_GRAMMAR_REF)
        return RC_SUCCESS;
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    area->kind = ELEMENT_GRAMMAR_REF;
    return RC_SUCCESS;
}

// Maps the referenced grammar with a nested mapper that works on the outer mapper's byte array,
// log and results. The element yields no value of its own, just the length the nested mapper
// consumed.
RC StructureElementGrammarRefReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                       int64_t available, Value **value, int64_t *length, bool *outOfData,
                                       bool *enabled)
{
    if (mapper == nullptr || element == nullptr || value == nullptr || length == nullptr || outOfData == nullptr ||
        position < 0)
        return FAIL(RC_INVALID_PARAMETER);
    bool disabled = false;
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    HGRAMMAR grammar = nullptr;
    if ((rc = FindGrammar(mapper, element, &grammar)) != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // A missing grammar is a fault in the data description, not of the call: it is logged as an
    // error, and the read succeeds with length 0.
    if (grammar == nullptr) {
        HSTRING fileName = nullptr, uti = nullptr, extension = nullptr;
        StructureElementGrammarRefQueryFileName(element, &fileName);
        StructureElementGrammarRefQueryUTI(element, &uti);
        StructureElementGrammarRefQueryFileExtension(element, &extension);
        KindMessage(mapper, 0, position / 8, LENGTH_UNIT_BYTES, "EGR", 2000, SEVERITY_ERROR,
                    "No grammar found with file name '%s' / for UTI '%s' / for file extension '%s'",
                    TextForMessage(fileName), TextForMessage(uti), TextForMessage(extension));
        KindReadOutputs(value, nullptr, length, 0, outOfData, false, enabled, false);
        return RC_SUCCESS;
    }
    // HoldGrammar is skipped when a grammar is held, since a second call would register the
    // callback again and lose the first reference.
    if (DataOf(element)->referenced == nullptr && (rc = HoldGrammar(element, grammar)) != RC_SUCCESS)
        return REPORT_RC(rc), rc;

    ByteArray *array = nullptr;
    LogSrc *logSrc = nullptr;
    Results *results = nullptr;
    rc = StructureMapperQueryCurrentByteArray(mapper, &array);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryCurrentLogSrc(mapper, &logSrc);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryCurrentResults(mapper, &results);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    StructureMapper *nested = nullptr;
    rc = StructureMapperCreate(&nested, STRUCTURE_MAPPER_ENVIRONMENT_GRAMMAR_REFERENCE, grammar, array, logSrc);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // The nesting depth continues the outer mapper's, so a grammar that refers
    // to itself cannot nest without end.
    rc = StructureMapperSetParentMapper(nested, mapper);
    // From here on a failure does not return at once but falls through to the code that destroys
    // the nested mapper.
    if (rc == RC_SUCCESS)
        rc = StructureMapperSetFillRemaining(nested, false);
    int64_t consumed = 0;
    bool failed = false;
    if (rc == RC_SUCCESS && (rc = ByteArrayPushStartPosition(array, static_cast<BYTEARRAYPOS>(position))) ==
                                RC_SUCCESS) {
        // The range counts whole bytes while position and available count bits. Position 80 with
        // 44 available gives start 10 and length 5, the last 4 bits being dropped; a negative
        // available gives length 0.
        BYTEARRAYRANGE range = {static_cast<BYTEARRAYPOS>(position / 8),
                                static_cast<BYTEARRAYLENGTH>(available > 0 ? available / 8 : 0)};
        rc = StructureMapperProcessRange(nested, results, &range, &consumed, &failed, nullptr);
        // The array is shared with the outer mapper, so the pushed start has to come off even when
        // the mapping failed. The mapping's own error takes precedence over one from the pop.
        RC popRc = ByteArrayPopStartPosition(array);
        if (popRc != RC_SUCCESS) {
            REPORT_RC(popRc);
            if (rc == RC_SUCCESS)
                rc = popRc;
        }
    }
    if (StructureMapperDestroy(nested) != RC_SUCCESS)
        REPORT_DESTROY("structure mapper", "StructureMapperDestroy");
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // The nested mapper's failed flag is handed on as outOfData.
    KindReadOutputs(value, nullptr, length, consumed, outOfData, failed, enabled, false);
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryFileName(StructureElement *element, HSTRING *fileName)
{
    return QueryText(element, &GrammarRefElementData::fileName, fileName);
}

RC StructureElementGrammarRefQueryUTI(StructureElement *element, HSTRING *uti)
{
    return QueryText(element, &GrammarRefElementData::uti, uti);
}

RC StructureElementGrammarRefQueryFileExtension(StructureElement *element, HSTRING *extension)
{
    return QueryText(element, &GrammarRefElementData::extension, extension);
}

// The three setters differ only in the field and in the change code sent before and after. A null
// text is passed on to CopyText like any other.
RC StructureElementGrammarRefSetFileName(StructureElement *element, HSTRING fileName)
{
    return SetText(element, &GrammarRefElementData::fileName, fileName, ELEMENT_CHANGE_GRAMMAR_REF_FILE_NAME);
}

RC StructureElementGrammarRefSetUTI(StructureElement *element, HSTRING uti)
{
    return SetText(element, &GrammarRefElementData::uti, uti, ELEMENT_CHANGE_GRAMMAR_REF_UTI);
}

RC StructureElementGrammarRefSetFileExtension(StructureElement *element, HSTRING extension)
{
    return SetText(element, &GrammarRefElementData::extension, extension,
                   ELEMENT_CHANGE_GRAMMAR_REF_FILE_EXTENSION);
}

// Gives what is held now without looking anything up, so it is null until a read has found the
// grammar. No reference is added for the caller.
RC StructureElementGrammarRefQueryReferencedGrammar(StructureElement *element, HGRAMMAR *grammar)
{
    if (element == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *grammar = DataOf(element)->referenced;
    return RC_SUCCESS;
}

RC StructureElementGrammarRefReleaseGrammar(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrammarRefElementData *data = DataOf(area);
    if (data->referenced == nullptr)
        return RC_SUCCESS;
    // The callback is removed while the reference still keeps the grammar alive. If that fails,
    // the fields are untouched and the grammar stays held, so the release can be tried again.
    if (data->referring) {
        RC rc = GrammarRemoveChangeCallback(data->referenced, StructureElementGrammarRefGrammarChanged,
                                            data->referring);
        if (rc != RC_SUCCESS)
            return REPORT_RC(rc), rc;
    }
    HGRAMMAR held = data->referenced;
    // The kind of reference is saved before the flag is reset, because a weak one needs its own
    // destroy call. The fields are cleared first so that they do not point at a grammar already
    // let go.
    bool weak = data->referencesItself;
    data->referenced = nullptr;
    data->referring = nullptr;
    data->referencesItself = false;
    if ((weak ? GrammarDestroyWeakReference(held) : GrammarDestroy(held)) != RC_SUCCESS)
        REPORT_DESTROY("referenced grammar", "GrammarDestroy");
    return RC_SUCCESS;
}

// Runs when a referenced grammar changes and repeats the notice, with the same code and flags, on
// the referring grammar. Callbacks registered there may lead back into this function.
RC StructureElementGrammarRefGrammarChanged(HGRAMMAR changed, GRAMMAR_CHANGE_DATA *data, void *referring)
{
    if (data == nullptr || referring == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR target = static_cast<HGRAMMAR>(referring);
    // Grammars that refer to each other would pass a notice round for ever:
    // each grammar of the chain hears it once.
    static thread_local std::vector<HGRAMMAR> passing;
    // The outermost call puts in the grammar that changed. If A and B refer to each other and A
    // changes, the list becomes A, B; B's notice then comes back with A as target, which is found,
    // and the round ends.
    bool first = passing.empty();
    if (first)
        passing.push_back(changed);
    if (std::find(passing.begin(), passing.end(), target) != passing.end()) {
        if (first)
            passing.clear();
        return RC_SUCCESS;
    }
    passing.push_back(target);
    RC rc = data->before ? GrammarNotifyBeforeChange(target, data->code, data->flags)
                         : GrammarNotifyAfterChange(target, data->code, data->flags);
    // The target comes off before the code is checked, so a failed notice leaves no entry behind
    // that would block later ones on this thread.
    passing.pop_back();
    if (first)
        passing.clear();
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}
