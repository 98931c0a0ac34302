// Grammar-reference elements: keep the referenced grammar with the element
// and forward its changes to the referring grammar.  Finding the grammar and
// mapping it with a nested mapper is the mapper's work (mappergrammarref.cpp).
#include "elementgrammar.h"

#include "elementkindsupport.h"
#include "qorstring.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

// Keeps the three texts that can name another grammar, and holds on to that grammar once it is
// found. A read goes straight to the mapper. StructureElementGrammarRefHoldGrammar stores the
// found grammar and hooks the referring grammar to its change notices, and
// StructureElementGrammarRefReleaseGrammar undoes both. The queries for the texts look up the
// parent chain, while the setters write the element's own record only and then drop the held
// grammar. The fields referenced, referring and referencesItself describe one state and have to
// change together.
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

GrammarRefElementData *DataOf(ELEMENT_KIND_AREA *area) { return ElementKindData<GrammarRefElementData>(area); }

GrammarRefElementData *DataOf(StructureElement *element) { return KindDataOf<GrammarRefElementData>(element); }

// The member pointer picks the attribute, so one lookup serves all three. The text handed out is
// the supplying element's own pointer, without a copy or a new reference, so the caller must not
// release it. When no element of the chain supplies one, the answer is null with RC_SUCCESS.
RC QueryText(StructureElement *element, HSTRING GrammarRefElementData::*field, HSTRING *text)
{
    if (element == nullptr || text == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = KindSupplier(element, ELEMENT_GRAMMAR_REF,
                                          [field](StructureElement *e) { return DataOf(e)->*field != nullptr; });
    *text = from ? DataOf(from)->*field : nullptr;
    return RC_SUCCESS;
}

RC SetText(StructureElement *element, HSTRING GrammarRefElementData::*field, HSTRING text, int32_t code)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // A before notice that fails ends the call with nothing changed.
    KIND_NOTIFY_BEFORE(element, code);
    // The copy is made before the old text is released, so a failed copy leaves the attribute as
    // it was, and the element's own current string can be passed in.
    HSTRING copy = nullptr;
    RC rc = CopyText(&copy, text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    GrammarRefElementData *data = DataOf(element);
    ReleaseText(&(data->*field));
    data->*field = copy;
    rc = StructureElementGrammarRefReleaseGrammar(&element->area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    KIND_NOTIFY_AFTER(element, code);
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
    // This also takes the forwarding callback off; otherwise the referenced grammar would keep an
    // uncounted pointer to the referring grammar after the element is gone.
    RC rc = StructureElementGrammarRefReleaseGrammar(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// An attribute the source does not set itself leaves the target's alone: a source with only a uti
// replaces the target's uti and keeps its fileName. The found grammar is not copied, since its
// reference and callback belong to one element.
RC StructureElementGrammarRefCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    for (HSTRING GrammarRefElementData::*field :
         {&GrammarRefElementData::fileName, &GrammarRefElementData::uti, &GrammarRefElementData::extension}) {
        if (DataOf(from)->*field == nullptr)
            continue;
        HSTRING copy = nullptr;
        // Each field is swapped on its own, so when a later copy fails, the earlier ones stay
        // replaced.
        RC rc = CopyText(&copy, DataOf(from)->*field);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        ReleaseText(&(DataOf(to)->*field));
        DataOf(to)->*field = copy;
    }
    return RC_SUCCESS;
}

// Returns 0 without looking at either area, so different file names, type identifiers or
// extensions do not show as a difference.
int StructureElementGrammarRefCompare(ELEMENT_KIND_AREA *, ELEMENT_KIND_AREA *, StructureElement *) { return 0; }

RC StructureElementGrammarRefConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // An element already of this kind keeps its texts and grammar, which clearing would lose.
    if (area->kind == ELEMENT_GRAMMAR_REF)
        return RC_SUCCESS;
    // The old data is cleared while kind still names the old kind. As there is no init operation,
    // the cleared area has to serve as the empty record.
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    area->kind = ELEMENT_GRAMMAR_REF;
    return RC_SUCCESS;
}

RC StructureElementGrammarRefReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                       int64_t available, Value **value, int64_t *length, bool *outOfData,
                                       bool *enabled)
{
    if (mapper == nullptr || element == nullptr || value == nullptr || length == nullptr || outOfData == nullptr ||
        position < 0)
        return FAIL(RC_INVALID_PARAMETER);
    return MappingContextMapGrammarReference(mapper, element, position, available, value, length, outOfData, enabled);
}

// Call this only while the element holds no grammar: the fields are overwritten without releasing
// their old contents, and the owner branch relies on referencesItself being false already.
RC StructureElementGrammarRefHoldGrammar(StructureElement *element, HGRAMMAR grammar)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    if (element == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrammarRefElementData *data = DataOf(element);
    HGRAMMAR referring = nullptr;
    StructureElementQueryGrammar(element, &referring);
    HGRAMMAR reference = nullptr;
    if (referring && grammar == referring) {
        RC rc = GrammarCreateWeakReference(&reference, grammar);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        data->referenced = reference;
        data->referring = nullptr;
        data->referencesItself = true;
        return RC_SUCCESS;
    }
    RC rc = GrammarCreateHeldReference(&reference, grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Without a referring grammar there is nobody to notify, so the grammar is held with no
    // callback. If the callback cannot be installed, the new reference is given back and the
    // element's fields are still untouched.
    if (referring &&
        (rc = GrammarAddChangeCallback(grammar, StructureElementGrammarRefGrammarChanged, referring)) != RC_SUCCESS) {
        GrammarDestroyHeldReference(reference);
        return FAIL(rc);
    }
    data->referenced = reference;
    // Non-null only when the callback was installed; the release takes it as the sign that there
    // is one to remove.
    data->referring = referring;
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryFileName(StructureElement *element, HSTRING *fileName)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    return QueryText(element, &GrammarRefElementData::fileName, fileName);
}

RC StructureElementGrammarRefQueryUTI(StructureElement *element, HSTRING *uti)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    return QueryText(element, &GrammarRefElementData::uti, uti);
}

RC StructureElementGrammarRefQueryFileExtension(StructureElement *element, HSTRING *extension)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    return QueryText(element, &GrammarRefElementData::extension, extension);
}

RC StructureElementGrammarRefSetFileName(StructureElement *element, HSTRING fileName)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    return SetText(element, &GrammarRefElementData::fileName, fileName, ELEMENT_CHANGE_GRAMMAR_REF_FILE_NAME);
}

RC StructureElementGrammarRefSetUTI(StructureElement *element, HSTRING uti)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    return SetText(element, &GrammarRefElementData::uti, uti, ELEMENT_CHANGE_GRAMMAR_REF_UTI);
}

RC StructureElementGrammarRefSetFileExtension(StructureElement *element, HSTRING extension)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    return SetText(element, &GrammarRefElementData::extension, extension, ELEMENT_CHANGE_GRAMMAR_REF_FILE_EXTENSION);
}

// Reads this element alone, not the parent chain, and also hands out the element's own grammar
// when it is held weakly.
RC StructureElementGrammarRefQueryReferencedGrammar(StructureElement *element, HGRAMMAR *grammar)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    if (element == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *grammar = DataOf(element)->referenced;
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryHeldGrammar(StructureElement *element, HGRAMMAR *grammar)
{
    KIND_REQUIRE(element, ELEMENT_GRAMMAR_REF);
    if (element == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrammarRefElementData *data = DataOf(element);
    *grammar = data->referencesItself ? nullptr : data->referenced;
    return RC_SUCCESS;
}

RC StructureElementGrammarRefReleaseGrammar(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrammarRefElementData *data = DataOf(area);
    if (data->referenced == nullptr)
        return RC_SUCCESS;
    // The callback goes first, while the reference still keeps the grammar alive. If removing it
    // fails, the fields are unchanged and the release can be tried again.
    if (data->referring) {
        RC rc =
            GrammarRemoveChangeCallback(data->referenced, StructureElementGrammarRefGrammarChanged, data->referring);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // The fields are emptied before the reference is destroyed, so the element never points to a
    // grammar that may be gone. After that a failing destroy can only be reported.
    HGRAMMAR held = data->referenced;
    bool weak = data->referencesItself;
    data->referenced = nullptr;
    data->referring = nullptr;
    data->referencesItself = false;
    if ((weak ? GrammarDestroyWeakReference(held) : GrammarDestroyHeldReference(held)) != RC_SUCCESS)
        REPORT_DESTROY("referenced grammar", "GrammarDestroy");
    return RC_SUCCESS;
}

// Example: A and B refer to each other and B changes. The first call has target A, so passing
// becomes B, A and A is notified. A's callback then arrives with target B, finds B in passing and
// returns RC_SUCCESS, which ends the round.
RC StructureElementGrammarRefGrammarChanged(HGRAMMAR changed, GRAMMAR_CHANGE_DATA *data, void *referring)
{
    if (data == nullptr || referring == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR target = static_cast<HGRAMMAR>(referring);
    // Grammars that refer to each other would pass a notice round for ever:
    // each grammar of the chain hears it once.
    static thread_local std::vector<HGRAMMAR> passing;
    // Only the outermost call on a thread adds the changed grammar; for a nested call it is
    // already there as the target of the call above.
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
    // Popped before rc is examined, so a failed notice leaves no entry behind that would swallow
    // later ones.
    passing.pop_back();
    if (first)
        passing.clear();
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
