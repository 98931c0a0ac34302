// Results store: the side tables: grammar objects held for the results, the
// views, the newest result of each object and client data.
#include "resultsstore.h"

#include "element.h"
#include "elementstructure.h"
#include "mask.h"
#include "qorstring.h"
#include "structure.h"

#include <new>
#include <string>

namespace resultsstore {

// ---- per-object index ------------------------------------------------------

void LogFarReplaced(Results *rs, uint32_t back)
{
    auto &log = rs->replacedLog;
    log.reserve(log.size() + 5);
    for (int i = 0; i < 4; i++)
        log.push_back(static_cast<uint8_t>(back >> (8 * i)));
    log.push_back(kFarReplaced);
}

uint32_t UnlogReplaced(Results *rs, uint32_t seq)
{
    auto &log = rs->replacedLog;
    uint32_t back = log.back();
    log.pop_back();
    if (back == kFarReplaced) {
        back = 0;
        for (int i = 3; i >= 0; i--) {
            back |= static_cast<uint32_t>(log.back()) << (8 * i);
            log.pop_back();
        }
    }
    return back == 0 ? kNoSeq : seq - back;
}

// Only a result that is its object's newest was logged: results leave newest
// first, so the log's end is its entry.
void ObjectIndexRemove(Results *rs, Result *r)
{
    Result **newest = NewestSlot(rs, r);
    if (newest && *newest == r) {
        uint32_t before = UnlogReplaced(rs, SeqOf(r));
        *newest = before == kNoSeq ? nullptr : At(rs, before);
    }
}

// ---- references held by a result --------------------------------------------

RC PinObjectElsewhere(Results *rs, RESULT_TYPE type, void *object, uint32_t *number)
{
    size_t slot = (reinterpret_cast<uintptr_t>(object) >> 4) % kPinCacheSize;
    PinnedKind kind;
    switch (type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_END_TYPE:
        kind = PinnedKind::Structure;
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        kind = PinnedKind::Element;
        break;
    case RESULT_MASK_TYPE:
        kind = PinnedKind::Mask;
        break;
    default:
        return FAIL(RC_INVALID_PARAMETER);
    }
    try {
        auto found = rs->pinned.find(object);
        if (found == rs->pinned.end()) {
            // so that the inserts below cannot fail
            rs->pinned.reserve(rs->pinned.size() + 1);
            rs->pinnedObjects.reserve(rs->pinnedObjects.size() + 1);
            rs->newestOfObject.reserve(rs->pinnedObjects.size() + 1);
            RC rc = RC_SUCCESS;
            switch (kind) {
            case PinnedKind::Structure: {
                HSTRUCTURE taken = nullptr;
                rc = StructureCreateReference(&taken, static_cast<HSTRUCTURE>(object));
                break;
            }
            case PinnedKind::Element: {
                StructureElement *taken = nullptr;
                rc = StructureElementCreateReference(&taken, static_cast<StructureElement *>(object));
                break;
            }
            case PinnedKind::Mask: {
                Mask *taken = nullptr;
                rc = MaskCreateReference(&taken, static_cast<Mask *>(object));
                break;
            }
            }
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            rs->pinnedObjects.push_back(object);
            rs->newestOfObject.push_back(nullptr);
            found =
                rs->pinned.emplace(object, std::make_pair(kind, static_cast<uint32_t>(rs->pinnedObjects.size()))).first;
        }
        *number = found->second.second;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rs->pinCache[slot] = object;
    rs->pinCacheIndex[slot] = *number;
    return RC_SUCCESS;
}

void UnpinAll(Results *rs)
{
    for (const auto &entry : rs->pinned) {
        void *object = const_cast<void *>(entry.first);
        switch (entry.second.first) {
        case PinnedKind::Structure:
            if (StructureDestroy(static_cast<HSTRUCTURE>(object)) != RC_SUCCESS)
                REPORT_DESTROY("Structure", "ResultsDestroy");
            break;
        case PinnedKind::Element:
            if (StructureElementDestroy(static_cast<StructureElement *>(object)) != RC_SUCCESS)
                REPORT_DESTROY("StructureElement", "ResultsDestroy");
            break;
        case PinnedKind::Mask:
            if (MaskDestroy(static_cast<Mask *>(object)) != RC_SUCCESS)
                REPORT_DESTROY("Mask", "ResultsDestroy");
            break;
        }
    }
    rs->pinned.clear();
    rs->pinnedObjects.clear();
    rs->newestOfObject.clear();
}

// ---- views ----------------------------------------------------------------------

// ViewNumber for a view the Results do not have last.
RC FindOrHoldView(Results *rs, ByteView *view, uint16_t *number)
{
    *number = 0;
    if (!view)
        return RC_SUCCESS;
    // Views of one array read the same bytes: the Results hold one view
    // per array, so the views of nested mappings (one per grammar
    // reference, each with its read-ahead) do not outlive their mappers.
    auto &views = rs->views;
    size_t i = views.size();
    ByteArray *array = nullptr;
    ByteViewQueryByteArray(view, &array);
    while (i > 0 && views[i - 1] != view) {
        ByteArray *held = nullptr;
        ByteViewQueryByteArray(views[i - 1], &held);
        if (held == array)
            break;
        i--;
    }
    if (i == 0) {
        ByteView *taken = nullptr;
        RC rc = views.size() < UINT16_MAX ? ByteViewCreateReference(&taken, view) : RC_OUT_OF_MEMORY;
        if (rc == RC_SUCCESS) {
            try {
                views.push_back(taken);
            } catch (const std::bad_alloc &) {
                ByteViewDestroy(taken);
                rc = RC_OUT_OF_MEMORY;
            }
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        i = views.size();
    }
    *number = static_cast<uint16_t>(i);
    return RC_SUCCESS;
}

RC NameNumber(Results *rs, HSTRING name, uint16_t *number)
{
    if (name == rs->lastName) {
        *number = rs->lastNameNumber;
        return RC_SUCCESS;
    }
    *number = 0;
    auto found = rs->nameNumbers.find(name);
    if (found != rs->nameNumbers.end()) {
        *number = found->second;
    } else if (rs->names.size() < UINT16_MAX) {
        HSTRING taken = nullptr;
        try {
            rs->names.reserve(rs->names.size() + 1);
            rs->nameNumbers.reserve(rs->nameNumbers.size() + 1);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        RC rc = StringCreateReference(&taken, name);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        rs->names.push_back(taken);
        *number = static_cast<uint16_t>(rs->names.size());
        rs->nameNumbers.emplace(name, *number);
    } else {
        return RC_SUCCESS;
    }
    rs->lastName = name;
    rs->lastNameNumber = *number;
    return RC_SUCCESS;
}

// What the records of a Results hold outside their Values; the loose results'
// entries go too, so a loose result then finds none.
void ReleaseSideTables(Results *rs)
{
    for (auto &entry : rs->userData)
        if (entry.second.second && entry.second.second(entry.second.first) != RC_SUCCESS)
            REPORT_DESTROY("Result", "ResultsDestroy");
    rs->userData.clear();
    for (auto &entry : rs->extras)
        if (entry.second.name && StringDestroy(entry.second.name) != RC_SUCCESS)
            REPORT_DESTROY("QorString", "ResultsDestroy");
    rs->extras.clear();
}

} // namespace resultsstore

using namespace resultsstore;

RC ResultSetUserData(HPARSINGRESULT result, void *userData, FNRESULTUSERDATARELEASE release)
{
    if (!result)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        OwnerOf(result)->userData[result] = {userData, release};
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    result->flags |= kUserData;
    return RC_SUCCESS;
}

RC ResultQueryUserData(HPARSINGRESULT result, void **userData)
{
    if (!result || !userData)
        return FAIL(RC_INVALID_PARAMETER);
    *userData = nullptr;
    if (HasFlag(result, kUserData)) {
        Results *rs = OwnerOf(result);
        auto it = rs->userData.find(result);
        if (it != rs->userData.end())
            *userData = it->second.first;
    }
    return RC_SUCCESS;
}

static Result *NewestOf(Results *rs, const void *object)
{
    auto it = rs->pinned.find(object);
    return it == rs->pinned.end() ? nullptr : rs->newestOfObject[it->second.second - 1];
}

RC ResultsQueryLastResultOfElement(HPARSINGRESULTS results, StructureElement *element, HPARSINGRESULT *result)
{
    if (!results || !result)
        return FAIL(RC_INVALID_PARAMETER);
    Result *best = nullptr;
    if (element) {
        best = NewestOf(results, element);
        if (best && best->type != RESULT_STRUCTURE_ELEMENT_TYPE)
            best = nullptr;
        // structure starts stand for their structure's own structure element
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = nullptr;
            StructureElement *own = nullptr;
            if (StructureElementStructureQueryStructure(element, &structure) == RC_SUCCESS && structure &&
                StructureQueryStructureElement(structure, &own) == RC_SUCCESS && own == element) {
                Result *s = NewestOf(results, structure);
                if (s && s->type == RESULT_STRUCTURE_START_TYPE && (!best || SeqOf(s) > SeqOf(best)))
                    best = s;
            }
        }
    }
    *result = best;
    return RC_SUCCESS;
}

static bool ObjectName(const void *object, RESULT_TYPE type, std::string *name)
{
    HSTRING text = nullptr;
    RC rc = type == RESULT_MASK_TYPE
                ? MaskQueryName(const_cast<Mask *>(static_cast<const Mask *>(object)), &text)
                : StructureElementQueryName(
                      const_cast<StructureElement *>(static_cast<const StructureElement *>(object)), &text);
    if (rc != RC_SUCCESS || !text)
        return false;
    const char *utf8 = nullptr;
    if (StringQueryUTF8String(text, &utf8) != RC_SUCCESS || !utf8)
        return false;
    name->assign(utf8);
    return true;
}

RC ResultsQueryNewestResultByName(HPARSINGRESULTS results, const char *utf8Name, bool includeMasks,
                                  HPARSINGRESULT *result)
{
    if (!results || !utf8Name || !result)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->namesStale) {
        results->objectsByName.clear();
        for (size_t i = 0; i < results->newestOfObject.size(); i++) {
            Result *r = results->newestOfObject[i];
            // find the type through any live result of the object
            if (!r)
                continue;
            if (r->type != RESULT_STRUCTURE_ELEMENT_TYPE && r->type != RESULT_MASK_TYPE)
                continue;
            std::string name;
            const void *object = results->pinnedObjects[i];
            if (ObjectName(object, static_cast<RESULT_TYPE>(r->type), &name))
                results->objectsByName[name].push_back(object);
        }
        results->namesStale = false;
    }
    Result *best = nullptr;
    auto it = results->objectsByName.find(utf8Name);
    if (it != results->objectsByName.end()) {
        for (const void *object : it->second) {
            Result *r = NewestOf(results, object);
            if (!r || (r->type == RESULT_MASK_TYPE && !includeMasks))
                continue;
            if (!best || SeqOf(r) > SeqOf(best))
                best = r;
        }
    }
    *result = best;
    return RC_SUCCESS;
}
