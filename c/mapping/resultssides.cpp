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
    // Room for all five bytes comes first, so a failure leaves no partial entry. A distance of 300
    // is logged as 44, 1, 0, 0 and then 255: low byte first and the marker last, since the log is
    // read from its end.
    log.reserve(log.size() + 5);
    for (int i = 0; i < 4; i++)
        log.push_back(static_cast<uint8_t>(back >> (8 * i)));
    log.push_back(kFarReplaced);
}

// Takes the last entry off the log and turns its distance into a sequence number. For seq 1000 the
// bytes 44, 1, 0, 0, 255 give 300 and so 700; a single byte 3 gives 997, and 0 gives kNoSeq. The
// log must not be empty.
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

void ShapeIndexAdd(Results *rs, Result *compact)
{
    Shape &shape = rs->shapes[compact->object - 1];
    uint32_t seq = SeqOf(compact);
    // Objects and shapes write to the same log, so removals have to undo additions in exactly the
    // reverse order, whichever index they belong to. Logging before the assignment keeps
    // shape.newest as it was when the log cannot grow.
    LogReplaced(rs, seq, shape.newest);
    shape.newest = seq;
}

// As ObjectIndexRemove: a compact record leaves while it is its shape's newest.
void ShapeIndexRemove(Results *rs, Result *compact)
{
    Shape &shape = rs->shapes[compact->object - 1];
    uint32_t seq = SeqOf(compact);
    if (shape.newest == seq)
        shape.newest = UnlogReplaced(rs, seq);
}

// Weighs the stored record in newestOfObject against the matching element in the newest compact
// record of each shape that has the object. The greatest OrderOf wins, and an object that is not
// pinned gives an empty item.
Item NewestOf(Results *rs, const void *object)
{
    // the expressions of a mapping ask for the same few objects over and over
    size_t slot = PinCacheSlot(object);
    uint32_t number = object && rs->pinCache[slot] == object ? rs->pinCacheIndex[slot] : 0;
    if (!number) {
        auto it = rs->pinned.find(object);
        if (it == rs->pinned.end())
            return Item();
        number = it->second.second;
    }
    Result *stored = rs->newestOfObject[number - 1];
    Item best = stored ? Stored(stored) : Item();
    // the newest element of the compact records of each shape that has it
    if (number - 1 < rs->shapesOfObject.size()) {
        for (const auto &place : rs->shapesOfObject[number - 1]) {
            uint32_t seq = rs->shapes[place.first].newest;
            if (seq == kNoSeq)
                continue;
            Item element{At(rs, seq), place.second + 1u};
            // Element 3 of record 10 has the order 10 * 64 + 3 = 643, so record 11 with 704 is
            // newer.
            if (!best || OrderOf(element) > OrderOf(best))
                best = element;
        }
    }
    return best;
}

// Equal structures and entries get the same number, found through a key built from their fields.
// RC_NOT_FOUND, returned without FAIL, means that the table is full and no new shape was made.
RC ShapeNumber(Results *rs, uint32_t structure, const std::vector<ShapeEntry> &entries, uint32_t *number)
{
    try {
        std::string key;
        // Fields are added one by one, each as eight bytes. The padding inside a ShapeEntry has no
        // set value and could make equal shapes differ, and the fixed width keeps neighbouring
        // fields from running together.
        auto add = [&key](uint64_t field) { key.append(reinterpret_cast<const char *>(&field), sizeof field); };
        add(structure);
        for (const ShapeEntry &e : entries) {
            add(e.offset);
            add(static_cast<uint64_t>(e.length));
            add(e.object);
            add(uint64_t(e.form) | uint64_t(e.encoding) << 8 | uint64_t(e.isFloat) << 16 |
                uint64_t(e.endianness) << 24 | uint64_t(e.signedType) << 32);
        }
        auto found = rs->shapeNumbers.find(key);
        if (found != rs->shapeNumbers.end()) {
            *number = found->second;
            return RC_SUCCESS;
        }
        if (rs->shapes.size() >= kMostShapes)
            return RC_NOT_FOUND;
        // so that nothing below fails half-way
        rs->shapes.reserve(rs->shapes.size() + 1);
        rs->shapesOfObject.resize(rs->pinnedObjects.size());
        // The lists get their room now, since the ids are added to them only after the shape is in
        // place and outside the try block.
        for (const ShapeEntry &entry : entries)
            rs->shapesOfObject[entry.object - 1].reserve(rs->shapesOfObject[entry.object - 1].size() + 1);
        Shape shape;
        shape.structure = structure;
        shape.entries = entries;
        // The end of the last entry serves as the total, so the entries must come in order of
        // offset: a last one at offset 24 with 8 bits gives 32.
        shape.total = entries.empty() ? 0 : entries.back().offset + static_cast<uint64_t>(entries.back().length);
        rs->shapeNumbers.emplace(key, static_cast<uint32_t>(rs->shapes.size() + 1));
        rs->shapes.push_back(std::move(shape));
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    auto id = static_cast<uint32_t>(rs->shapes.size() - 1);
    for (size_t place = 0; place < entries.size(); place++)
        rs->shapesOfObject[entries[place].object - 1].emplace_back(id, static_cast<uint8_t>(place));
    *number = id + 1;
    return RC_SUCCESS;
}

// ---- references held by a result --------------------------------------------

RC PinObjectElsewhere(Results *rs, RESULT_TYPE type, void *object, uint32_t *number)
{
    size_t slot = PinCacheSlot(object);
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
        // A miss in the cache does not mean that the object is new, as two objects can share a
        // slot and push each other out. One already pinned only gets its slot refilled, without a
        // second reference.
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
            // Both arrays grow together, so the object with number n is at n - 1 in each. The
            // number stored below is the size after this push.
            rs->pinnedObjects.push_back(object);
            rs->newestOfObject.push_back(nullptr);
            // a new element or mask for the look-ups by name
            rs->namesStale = true;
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

// Gives back the one reference taken for each object, by the kind noted when it was pinned. A
// failure is reported and the loop goes on. The arrays that the records' object numbers index are
// empty afterwards, so no record may be asked for its object from then on.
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
    rs->shapesOfObject.clear();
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
    // The search starts at the view held last and ends at one that is the same or reads the same
    // array. The number may therefore belong to another view than the one passed in.
    size_t i = views.size();
    ByteArray *array = nullptr;
    ByteViewQueryByteArray(view, &array);
    // i stays one above the index tested, so on a match it is already the 1-based number, and 0
    // means that none matched.
    while (i > 0 && views[i - 1] != view) {
        ByteArray *held = nullptr;
        ByteViewQueryByteArray(views[i - 1], &held);
        if (held == array)
            break;
        i--;
    }
    if (i == 0) {
        ByteView *taken = nullptr;
        // Numbers have 16 bits with 0 for none, so at most 65535 views fit. Beyond that the call
        // fails as if out of memory.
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

// Names are matched by their handle, not by their text. A full table is no failure: the call
// succeeds with number 0, and the name remembered for NameNumber stays the earlier one.
RC FindOrHoldName(Results *rs, HSTRING name, uint16_t *number)
{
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
    for (auto &entry : rs->elementValues)
        if (entry.second && ValueDestroy(entry.second) != RC_SUCCESS)
            REPORT_DESTROY("Value", "ResultsDestroy");
    rs->elementValues.clear();
}

// from is a 0-based element index while sub counts from 1: with 5 elements and from 3, the data of
// subs 4 and 5 is released. The first failure ends the loop, with the entries not yet reached
// still in place.
RC ReleaseElementsUserData(Result *compact, uint32_t from)
{
    if (!HasFlag(compact, kUserData))
        return RC_SUCCESS;
    Results *rs = OwnerOf(compact);
    for (uint32_t sub = from + 1; sub <= CompactCount(compact); sub++) {
        RC rc = ReleaseUserDataOf(rs, HandleOf(Item{compact, sub}));
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

RC ReleaseUserDataOf(Results *rs, const Result *handle)
{
    auto it = rs->userData.find(handle);
    if (it == rs->userData.end())
        return RC_SUCCESS;
    // The entry goes only after its release function succeeded, so a failure leaves the data in
    // the table for another call.
    if (it->second.second) {
        RC rc = it->second.second(it->second.first);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    rs->userData.erase(it);
    return RC_SUCCESS;
}

} // namespace resultsstore

using namespace resultsstore;

RC ResultSetUserData(HPARSINGRESULT result, void *userData, FNRESULTUSERDATARELEASE release)
{
    Item item = ItemOf(result);
    if (!item)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        // The key is the handle, not the record, so an element of a compact record has data of its
        // own. The entry is made before the flag is set, so a failed insert leaves the flag as it
        // was.
        OwnerOf(item.rec)->userData[result] = {userData, release};
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // on the record of an element of a compact one: the record's or its elements'
    __atomic_fetch_or(&item.rec->flags, kUserData, __ATOMIC_RELAXED);
    return RC_SUCCESS;
}

// Finding no data is a success with a null *userData. The flag is tested first and spares records
// without data the look-up.
RC ResultQueryUserData(HPARSINGRESULT result, void **userData)
{
    Item item = ItemOf(result);
    if (!item || !userData)
        return FAIL(RC_INVALID_PARAMETER);
    *userData = nullptr;
    if (HasFlag(item.rec, kUserData)) {
        Results *rs = OwnerOf(item.rec);
        auto it = rs->userData.find(result);
        if (it != rs->userData.end())
            *userData = it->second.first;
    }
    return RC_SUCCESS;
}

// The newest result of the element itself competes with the newest start of its structure, where
// that applies, and the later one wins. With neither, the call succeeds with a null result.
RC ResultsQueryLastResultOfElement(HPARSINGRESULTS results, StructureElement *element, HPARSINGRESULT *result)
{
    if (!results || !result)
        return FAIL(RC_INVALID_PARAMETER);
    Item best;
    if (element) {
        best = NewestOf(results, element);
        if (best && TypeOf(best) != RESULT_STRUCTURE_ELEMENT_TYPE)
            best = Item();
        // structure starts stand for their structure's own structure element
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = nullptr;
            StructureElement *own = nullptr;
            // The comparison with own lets only the structure's own element stand for its starts.
            // Another element that leads to the same structure is answered from its own results.
            if (StructureElementStructureQueryStructure(element, &structure) == RC_SUCCESS && structure &&
                StructureQueryStructureElement(structure, &own) == RC_SUCCESS && own == element) {
                Item s = NewestOf(results, structure);
                if (s && TypeOf(s) == RESULT_STRUCTURE_START_TYPE && (!best || OrderOf(s) > OrderOf(best)))
                    best = s;
            }
        }
    }
    *result = best ? HandleOf(best) : nullptr;
    return RC_SUCCESS;
}

// False means that no name could be read, and *name is then untouched. The caller leaves such an
// object out of the name table.
static bool ObjectName(const void *object, bool mask, std::string *name)
{
    HSTRING text = nullptr;
    RC rc = mask ? MaskQueryName(const_cast<Mask *>(static_cast<const Mask *>(object)), &text)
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

// Several elements and masks can share a name, so the table gives a list, and the greatest OrderOf
// among their newest results wins. When masks are not wanted their results are passed over and the
// search goes on.
RC ResultsQueryNewestResultByName(HPARSINGRESULTS results, const char *utf8Name, bool includeMasks,
                                  HPARSINGRESULT *result)
{
    if (!results || !utf8Name || !result)
        return FAIL(RC_INVALID_PARAMETER);
    if (results->namesStale) {
        results->objectsByName.clear();
        for (const auto &entry : results->pinned) {
            PinnedKind kind = entry.second.first;
            if (kind == PinnedKind::Structure)
                continue;
            std::string name;
            if (ObjectName(entry.first, kind == PinnedKind::Mask, &name))
                results->objectsByName[name].push_back(entry.first);
        }
        results->namesStale = false;
        // lastAskedObjects points into the table that was just cleared, so even the same name has
        // to be looked up anew.
        results->lastAskedValid = false;
    }
    if (!results->lastAskedValid || results->lastAskedName != utf8Name) {
        try {
            results->lastAskedName = utf8Name;
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        auto it = results->objectsByName.find(results->lastAskedName);
        // A null is remembered too, so asking again for an unknown name skips the look-up. The
        // pointer stays good until the next clear, as unordered_map does not move its elements.
        results->lastAskedObjects = it == results->objectsByName.end() ? nullptr : &it->second;
        results->lastAskedValid = true;
    }
    Item best;
    if (const std::vector<const void *> *objects = results->lastAskedObjects) {
        for (const void *object : *objects) {
            Item found = NewestOf(results, object);
            if (!found || (TypeOf(found) == RESULT_MASK_TYPE && !includeMasks))
                continue;
            if (!best || OrderOf(found) > OrderOf(best))
                best = found;
        }
    }
    *result = best ? HandleOf(best) : nullptr;
    return RC_SUCCESS;
}
