// The parent link of a structure: setting and cutting it, the elements
// derived from the parent's, and turning inherited values into own ones.
#include "grammarmodel.h"

#include "log.h"
#include "qorstring.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace {

// Changes announced around a parent change, before and after.
const int32_t BeforeCodes[] = {4,  5,  27, 28, 30, 31, 37, 9,  10, 11, 12, 13, 14,
                               17, 18, 19, 20, 23, 24, 25, 26, 32, 33, 34, 35};
// The same 25 codes as in BeforeCodes. The run from 9 to 35 keeps its order but comes first, and
// the seven codes that led there follow in reverse, so code 4 is announced first before the change
// and last after it. A code added to one list needs its twin in the other, or a listener would get
// only half of the pair.
const int32_t AfterCodes[] = {9,  10, 11, 12, 13, 14, 17, 18, 19, 20, 23, 24, 25,
                              26, 32, 33, 34, 35, 37, 31, 30, 28, 27, 5,  4};

// Whether taking the parent would make a chain of parents or enclosing
// structures run in a circle (or longer than a chain may be), also one that
// mixes them: a structure nested in one that derives from the structure
// would take its inherited attributes from itself.
bool WouldCycle(HSTRUCTURE structure, HSTRUCTURE parent)
{
    // Counts the structures on the walk, the parent itself being the first, so a chain of exactly
    // GRAMMAR_MODEL_MAX_CHAIN passes and one more is refused.
    int depth = 0;
    for (HSTRUCTURE walk = parent; walk; walk = walk->enclosing)
        if (walk == structure || ++depth > GRAMMAR_MODEL_MAX_CHAIN)
            return true;
    // Only a structure that others derive from, or that holds elements
    // (nested structures lead back to it), can be reached from the parent:
    // a structure a derivation makes is neither, and its chain is its
    // parent's and one more.
    if (structure->derivedCount.load() == 0 && (structure->elements == nullptr || structure->elements->empty()))
        return parent->ancestors + 1 > GRAMMAR_MODEL_MAX_CHAIN;
    // The plain chain of parents, with the same limit as the shortcut above: a parent with
    // GRAMMAR_MODEL_MAX_CHAIN - 1 ancestors still passes, one with GRAMMAR_MODEL_MAX_CHAIN does
    // not.
    depth = 0;
    for (HSTRUCTURE walk = parent; walk; walk = walk->parent)
        if (walk == structure || ++depth > GRAMMAR_MODEL_MAX_CHAIN)
            return true;
    // Searches over both links at once, for circles that neither walk above can see. If N lies in
    // P and P derives from S, then making N the parent of S is a circle: N leads to P by its
    // enclosing link and P leads to S by its parent link. The set and the vector may throw
    // std::bad_alloc, which the caller has to catch.
    std::unordered_set<HSTRUCTURE> seen{parent};
    std::vector<HSTRUCTURE> todo{parent};
    while (!todo.empty()) {
        HSTRUCTURE walk = todo.back();
        todo.pop_back();
        if (walk == structure)
            return true;
        // A structure is marked as seen when it is queued, not when it is visited, so it enters
        // the list once however many paths lead to it, and the search ends.
        for (HSTRUCTURE from : {walk->parent, walk->enclosing})
            if (from && seen.insert(from).second)
                todo.push_back(from);
    }
    return false;
}

} // namespace

// Checks first, then announces the change, settles the elements taken from the old parent, swaps
// the link, takes the new parent's elements and announces the end. The order matters: the element
// work for the old parent needs the old link, and filling needs the new one. A null parent cuts
// the link. With fillElements false only the link and its counters change, and the elements stay
// as they are.
RC StructureSetParent(HSTRUCTURE structure, HSTRUCTURE parent, bool fillElements)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (parent == structure) {
        TRACE_ERROR("Not allowed to set structure as its own parent");
        return RC_INVALID_PARAMETER;
    }
    // Nothing is announced and no elements are filled when the parent stays the same, also when
    // both are null.
    if (parent == structure->parent)
        return RC_SUCCESS;
    bool cycle = false;
    try {
        // Cutting the link cannot close a circle, so a null parent skips the search. Running out
        // of memory here is harmless to the model, as nothing has been changed or announced yet.
        cycle = parent && WouldCycle(structure, parent);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    if (cycle) {
        TRACE_ERROR("Not allowed to set a structure's descendant or enclosed structure as its parent");
        return RC_INVALID_PARAMETER;
    }
    // The parent change encloses all others: it is announced first here and last at the end. A
    // listener's failure code stops the change while the old link still stands.
    RC rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_PARENT);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    HGRAMMAR grammar = structure->grammar;
    // The mask stays set while the elements and the link change and the after codes go out; it is
    // back at 0 before the closing parent notice.
    if (grammar)
        GrammarSetChangeFlagsMask(grammar, GRAMMAR_CHANGE_FLAG_STRUCTURE);
    for (int32_t code : BeforeCodes)
        if ((rc = StructureNotifyBeforeChange(structure, code)) != RC_SUCCESS)
            return FAIL(rc);
    // Both steps read through structure->parent, so they must run before it is cleared. Unchanged
    // elements go first; when the link is cut for good, the ones left then get the inherited
    // values as their own, since there will be no parent to ask later.
    if (fillElements) {
        if (structure->parent &&
            (rc = StructureDeleteUnchangedDerivedElements(structure, structure->parent)) != RC_SUCCESS)
            return FAIL(rc);
        if (parent == nullptr && (rc = StructureCopyAllInheritedAttributes(structure, true)) != RC_SUCCESS)
            return FAIL(rc);
    }
    // Structures derived from this one may take their names through it.
    if (structure->derivedCount.load() > 0)
        StructureNamesMoved();
    // The pointer is kept here because the field is cleared before the reference is given up. The
    // old parent's count goes down while the weak reference is still held.
    HSTRUCTURE old = structure->parent;
    structure->parent = nullptr;
    structure->ancestors = 0;
    if (old) {
        old->derivedCount--;
        if (StructureDestroyWeakReference(old) != RC_SUCCESS)
            REPORT_DESTROY("parent structure", "StructureDestroyWeakReference");
    }
    // The reference is written straight into the field. The parent's count and the depth follow
    // only once it exists, so a failure here does not count a derivation that was never made.
    if (parent && (rc = StructureCreateWeakReference(&structure->parent, parent)) != RC_SUCCESS)
        return FAIL(rc);
    if (parent) {
        parent->derivedCount++;
        // A structure without a parent has 0 ancestors, so one that derives from it gets 1.
        // WouldCycle relies on this number in its shortcut.
        structure->ancestors = parent->ancestors + 1;
    }
    StructureNoteNameSupplier(structure);
    // No name is given, so the fill does not stop early at a named element.
    if (fillElements && parent &&
        (rc = StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr)) != RC_SUCCESS)
        return FAIL(rc);
    for (int32_t code : AfterCodes)
        if ((rc = StructureNotifyAfterChange(structure, code)) != RC_SUCCESS)
            return FAIL(rc);
    if (grammar)
        GrammarSetChangeFlagsMask(grammar, 0);
    if ((rc = StructureNotifyAfterChange(structure, STRUCTURE_CHANGE_PARENT)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Walks the parent's elements in order, in two phases. First it lines them up with the structure's
// own elements by index, linking or inserting; once it has passed the parent's element named like
// the last own one, it appends a derived element for each that follows. With own A, B and the
// parent's A, B, C, the first two are linked and C is appended. A name ends the append phase
// early.
RC StructureFillDerivedElements(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                                StructureElement **element)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element)
        *element = nullptr;
    HSTRUCTURE parent = structure->parent;
    if (parent == nullptr || parent->elements == nullptr || structure->elements == nullptr)
        return RC_SUCCESS;
    // The count and the last name are taken before anything is inserted. Without own elements
    // there is nothing to line up, and the append phase starts at once.
    int32_t count = static_cast<int32_t>(structure->elements->size());
    HSTRING last = nullptr;
    bool past = count == 0;
    if (!past)
        StructureElementQueryName(structure->elements->back(), &last);
    // The parent's list may not change under the walk; take the elements first.
    std::vector<StructureElement *> parentElements = *parent->elements;
    RC rc;
    for (size_t i = 0; i < parentElements.size(); i++) {
        StructureElement *from = parentElements[i];
        HSTRING fromName = nullptr;
        StructureElementQueryName(from, &fromName);
        if (past) {
            // The named element is not derived here: the caller gets the parent's element itself,
            // or null if its kind differs. The elements before it have already been appended and
            // stay.
            if (name && fromName && StringCompare(fromName, name) == 0) {
                if (element)
                    *element = from->area.kind == kind ? from : nullptr;
                return RC_SUCCESS;
            }
            StructureElement *derived = nullptr;
            // The grammar counts each derived element before it is made and can refuse it;
            // elements added up to then remain.
            if (!GrammarCountDerivedElement(structure->grammar))
                return RC_OUT_OF_RANGE;
            if ((rc = StructureElementCreateDerived(&derived, from)) != RC_SUCCESS)
                return FAIL(rc);
            rc = StructureAppendElement(structure, derived, nullptr);
            // This drops only the hold of this function, whether or not the append worked; the
            // list keeps its own.
            StructureElementDestroy(derived);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            continue;
        }
        if (static_cast<int32_t>(i) < count) {
            // Read from the live list, because an insertion moves the own elements. With own B, C
            // and the parent's A, B, C, A goes in at index 0 and B, now at index 1, meets the
            // parent's B in the next round.
            StructureElement *own = (*structure->elements)[i];
            HSTRING ownName = nullptr;
            StructureElementQueryName(own, &ownName);
            // Two elements without a name count as having the same one.
            bool sameName = (ownName == nullptr && fromName == nullptr) ||
                            (ownName && fromName && StringCompare(ownName, fromName) == 0);
            if (!sameName) {
                StructureElement *derived = nullptr;
                if (!GrammarCountDerivedElement(structure->grammar))
                    return RC_OUT_OF_RANGE;
                if ((rc = StructureElementCreateDerived(&derived, from)) != RC_SUCCESS)
                    return FAIL(rc);
                rc = StructureInsertElementAtIndex(structure, derived, static_cast<int32_t>(i));
                StructureElementDestroy(derived);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
            } else if (own->area.kind == from->area.kind) {
                if ((rc = StructureElementSetParent(own, from)) != RC_SUCCESS)
                    return FAIL(rc);
            } else {
                // The same name with another kind is only logged. The own element stays without a
                // new link, and the walk goes on and can still succeed.
                LogSrc *logSrc = nullptr;
                if (structure->grammar)
                    GrammarQueryLogSrc(structure->grammar, &logSrc);
                HSTRING structureName = nullptr;
                StructureQueryName(structure, &structureName);
                if (logSrc)
                    LogSrcMessage(logSrc, 0, nullptr, "STR", 1, SEVERITY_ERROR,
                                  "Element '%s' in structure '%s' has different type than parent",
                                  TextForMessage(ownName), TextForMessage(structureName));
            }
        }
        // Tested after the lining up, so that the matching element itself is not appended a second
        // time; appending begins with the next one.
        if (last && fromName && StringCompare(fromName, last) == 0)
            past = true;
    }
    return RC_SUCCESS;
}

// Removes the elements that still equal the old parent's at the matching position and keeps the
// changed ones. With own A, X, C against A, B, C, it deletes A, keeps X, which is now at index 0,
// and finds C at index 2 - 1 = 1 and deletes it, which leaves X.
RC StructureDeleteUnchangedDerivedElements(HSTRUCTURE structure, HSTRUCTURE oldParent)
{
    if (structure == nullptr || oldParent == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->elements == nullptr || oldParent->elements == nullptr)
        return RC_SUCCESS;
    // Own elements beyond the shorter list have no counterpart and are kept.
    size_t n = std::min(structure->elements->size(), oldParent->elements->size());
    int32_t removed = 0;
    for (size_t i = 0; i < n; i++) {
        int32_t at = static_cast<int32_t>(i) - removed;
        // Each deletion alters the list that is being walked, so the bounds are tested again in
        // every round.
        if (at < 0 || static_cast<size_t>(at) >= structure->elements->size() || i >= oldParent->elements->size())
            break;
        if (StructureElementCompare((*structure->elements)[at], (*oldParent->elements)[i]) == 0) {
            RC rc = StructureDeleteElementAtIndex(structure, at);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            removed++;
        }
    }
    return RC_SUCCESS;
}

// For each attribute it asks whether the structure inherits it, and if so reads the value from the
// source and stores it through the setter, which makes it the structure's own. Values already its
// own are left alone, apart from the length offset, which is set without asking. A failure ends
// the copy, and the attributes set before it stay set.
RC StructureCopyInheritedAttributes(HSTRUCTURE structure, HSTRUCTURE source)
{
    if (structure == nullptr || source == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc;
    bool derived = false;
    // An own name is kept, and a source without a name leaves the structure without one.
    if (structure->name == nullptr && structure->parent) {
        HSTRING name = nullptr;
        StructureQueryName(source, &name);
        if (name && (rc = StructureSetName(structure, name)) != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureQueryLengthDerived(structure, &derived);
    if (derived) {
        // The number, the text and the unit describe one length together, so they are read and set
        // in one go.
        int64_t number = 0;
        HSTRING text = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        StructureQueryLength(source, &number, &text, nullptr, &unit);
        if ((rc = StructureSetLength(structure, number, text, unit)) != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureQueryAlignmentDerived(structure, &derived);
    if (derived) {
        int64_t alignment = 0;
        StructureQueryAlignment(source, &alignment);
        if ((rc = StructureSetAlignment(structure, alignment)) != RC_SUCCESS)
            return FAIL(rc);
    }
    int32_t lengthOffset = 0;
    StructureQueryLengthOffset(source, &lengthOffset);
    if ((rc = StructureSetLengthOffset(structure, lengthOffset)) != RC_SUCCESS)
        return FAIL(rc);
    StructureQueryRepeatMinDerived(structure, &derived);
    if (derived) {
        uint64_t number = 1;
        HSTRING text = nullptr;
        StructureQueryRepeatMin(source, &number, &text, nullptr);
        if ((rc = StructureSetRepeatMin(structure, number, text)) != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureQueryRepeatMaxDerived(structure, &derived);
    if (derived) {
        uint64_t number = 1;
        HSTRING text = nullptr;
        StructureQueryRepeatMax(source, &number, &text, nullptr);
        if ((rc = StructureSetRepeatMax(structure, number, text)) != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureQueryOrderDerived(structure, &derived);
    if (derived) {
        ORDER_TYPE order = ORDER_FIXED;
        StructureQueryOrder(source, &order);
        if ((rc = StructureSetOrder(structure, order)) != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureQueryDefaultEncodingDerived(structure, &derived);
    if (derived) {
        const char *encoding = nullptr;
        StructureQueryDefaultEncoding(source, &encoding);
        if ((rc = StructureSetDefaultEncoding(structure, encoding)) != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureQueryDefaultEndiannessDerived(structure, &derived);
    if (derived) {
        ENDIAN_TYPE endian = ENDIAN_BIG;
        StructureQueryDefaultEndianness(source, &endian);
        // Setting the stored value again would change nothing: mark it own.
        if (endian == structure->defaultEndian)
            structure->defaultEndianSet = true;
        else if ((rc = StructureSetDefaultEndianness(structure, endian)) != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureQueryDefaultSignedDerived(structure, &derived);
    if (derived) {
        SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED;
        StructureQueryDefaultSigned(source, &signedType);
        // As with the endianness, an equal value needs only its mark.
        if (signedType == structure->defaultSigned)
            structure->defaultSignedSet = true;
        else if ((rc = StructureSetDefaultSigned(structure, signedType)) != RC_SUCCESS)
            return FAIL(rc);
    }
    const RGBCOLOR *color = nullptr;
    StructureQueryStrokeColorDerived(structure, &derived);
    StructureQueryStrokeColor(source, &color);
    if (derived && color) {
        // The value is taken out first, so the setter does not read through the queried pointer
        // while it changes the structure. A source without a color leaves the structure as it is.
        RGBCOLOR value = *color;
        if ((rc = StructureSetStrokeColor(structure, &value)) != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureQueryFillColorDerived(structure, &derived);
    StructureQueryFillColor(source, &color);
    if (derived && color) {
        RGBCOLOR value = *color;
        if ((rc = StructureSetFillColor(structure, &value)) != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// Copies the structure's values and, if asked, those of its elements. The elements lose their
// parents here, but the structure's own parent link stays; StructureSetParent cuts it afterwards.
RC StructureCopyAllInheritedAttributes(HSTRUCTURE structure, bool withElements)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc;
    if (structure->parent && (rc = StructureCopyInheritedAttributes(structure, structure->parent)) != RC_SUCCESS)
        return FAIL(rc);
    if (!withElements || structure->elements == nullptr)
        return RC_SUCCESS;
    // A copy of the list, so that changes made by the calls below cannot disturb the loop.
    std::vector<StructureElement *> elements = *structure->elements;
    for (StructureElement *element : elements) {
        // The values must be copied before the link is cut, because they are read from the
        // element's parent.
        if ((rc = StructureElementCopyInheritedAttributes(element)) != RC_SUCCESS)
            return FAIL(rc);
        if ((rc = StructureElementSetParent(element, nullptr)) != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}
