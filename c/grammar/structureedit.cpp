// Editing operations on structures: unique names, enclosing elements in a new
// structure, placing an element at an offset, new elements by kind, copies,
// comparison and the candidate lists of the grammar editor.
#include "grammarmodel.h"

#include "elementcustom.h"
#include "elementnumber.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "qorstring.h"

#include <string>

namespace {

// Names are built in a buffer of this many bytes, its terminating zero included.
enum { UNIQUE_NAME_BUFFER = 256 };

// The base cut at a UTF-8 character boundary so that it leaves room for the
// given number of bytes of decoration.
std::string FitBase(const char *base, size_t decoration)
{
    std::string text(base ? base : "");
    // Of the 256 bytes one is the terminating zero, so the base gets 255 less the decoration. With
    // "-12" and brackets the decoration is 3 + 2 = 5 bytes and the base may keep 250. The test
    // comes before the subtraction because size_t would wrap round to a huge room if the
    // decoration were larger.
    size_t room = UNIQUE_NAME_BUFFER - 1 > decoration ? UNIQUE_NAME_BUFFER - 1 - decoration : 0;
    if (text.size() <= room)
        return text;
    size_t cut = room;
    // text[cut] is the first byte to be dropped. If it is a continuation byte (binary 10xxxxxx),
    // the cut lies inside a character, so it moves back to that character's lead byte. With a room
    // of 250 and a three-byte character at 249 to 251, the cut ends at 249 and the whole character
    // goes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut--;
    return text.substr(0, cut);
}

// Number 0 stands for the undecorated name. The suffix and the brackets are measured first and the
// base alone is shortened, so two numbers on the same long base still give different names.
// "Binary Fill Bytes" with brackets and number 2 gives "<Binary Fill Bytes-2>".
std::string Candidate(const char *base, bool brackets, int32_t number)
{
    std::string suffix = number > 0 ? "-" + std::to_string(number) : std::string();
    size_t decoration = suffix.size() + (brackets ? 2 : 0);
    std::string text = FitBase(base, decoration) + suffix;
    return brackets ? "<" + text + ">" : text;
}

} // namespace

// Tries the plain name first, then "-1", "-2" and so on until the structure's name index has no
// such entry. The caller owns the returned string and must release it. Nothing is reserved here:
// until an element with that name is added to the structure, a second call gives the same name
// again.
RC StructureCreateUniqueElementName(HSTRUCTURE structure, const char *baseName, bool angleBrackets, HSTRING *name)
{
    if (structure == nullptr || baseName == nullptr || name == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Without a grammar the factory stays null and the strings are created without one.
    StringFactory *factory = nullptr;
    if (structure->grammar) {
        RC rc = GrammarQueryStringFactory(structure->grammar, &factory);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // The bracket is part of the key, so "<Name-1>" and "Name-1" are counted independently of each
    // other.
    std::string hintKey = std::string(angleBrackets ? "<" : "") + baseName;
    int32_t number = 0;
    for (;;) {
        HSTRING candidate = nullptr;
        RC rc = StringCreateFromUtf8String(&candidate, factory, Candidate(baseName, angleBrackets, number).c_str());
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (!StructureNameIndexHas(structure, candidate)) {
            // A hint is stored for numbered names alone, since each call tests the plain name
            // anyway. If "<A>" and "<A-1>" are taken, this call ends at 2 and stores 2; the next
            // one for the same base tests "<A>" and then goes straight to "<A-2>".
            if (structure->uniqueHints && number > 0)
                (*structure->uniqueHints)[hintKey] = number;
            *name = candidate;
            return RC_SUCCESS;
        }
        ReleaseText(&candidate);
        if (number == 0 && structure->uniqueHints) {
            // Every number below the hint is known to be taken.
            auto hint = structure->uniqueHints->find(hintKey);
            number = hint != structure->uniqueHints->end() ? hint->second : 1;
        } else {
            // Stops before the increment, because overflowing a signed integer is undefined
            // behaviour.
            if (number == INT32_MAX)
                return FAIL(RC_OUT_OF_RANGE);
            number++;
        }
    }
}

// Moves the given elements, in array order, into a newly created structure and puts that
// structure's own element where they stood. The steps depend on their order: the insertion point
// is remembered before anything is detached, the new name is chosen once the elements have left,
// and the element list is changed between the before and after notifications.
RC StructureEncloseElements(HSTRUCTURE structure, int32_t index, const GROW_ARRAY *elements)
{
    if (structure == nullptr || elements == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = structure->grammar;
    if (grammar)
        GrammarDisableChangeCallback(grammar);
    // Once the change callback is disabled, every return has to go through this lambda, or the
    // grammar would stay silent. An error from re-enabling is passed on when the operation itself
    // succeeded; otherwise the earlier error wins.
    auto finish = [&](RC code) -> RC {
        if (grammar) {
            RC enableRc = GrammarEnableChangeCallback(grammar, true);
            if (code == RC_SUCCESS && enableRc != RC_SUCCESS)
                code = enableRc;
        }
        if (code != RC_SUCCESS)
            return FAIL(code);
        return RC_SUCCESS;
    };
    RC rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc != RC_SUCCESS)
        return finish(rc);
    // Membership is decided by pointer, not by name, with a linear search for each test.
    auto inRun = [&](StructureElement *element) {
        for (uint32_t i = 0; i < elements->count; i++)
            if (GROW_ARRAY_ITEM(elements, StructureElement *, i) == element)
                return true;
        return false;
    };
    // The anchor is the nearest element at or before the index that is not being moved. It is kept
    // as a pointer because detaching shifts the indexes. For A B C D with B and C to be enclosed
    // and index 2, the search passes C and B and stops at A. A null anchor means that the new
    // structure goes to the front.
    StructureElement *anchor = nullptr;
    int32_t count = static_cast<int32_t>(structure->elements->size());
    // An index outside the list is reported but does not end the operation; the anchor then stays
    // null.
    if (index < 0 || index >= count) {
        REPORT_RC(RC_OUT_OF_RANGE);
    } else {
        int32_t at = index;
        while (at >= 0 && inRun((*structure->elements)[at]))
            at--;
        if (at >= 0)
            anchor = (*structure->elements)[at];
    }
    HSTRUCTURE enclosing = nullptr;
    if ((rc = StructureCreate(&enclosing, grammar)) != RC_SUCCESS)
        return finish(rc);
    for (uint32_t i = 0; i < elements->count; i++) {
        StructureElement *element = GROW_ARRAY_ITEM(elements, StructureElement *, i);
        // Keep the element alive between the two lists.
        StructureElement *held = nullptr;
        if ((rc = StructureElementCreateReference(&held, element)) != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        bool found = false;
        // The list that holds an element is found in two ways. An embedded structure's element is
        // located through the structure it wraps, whose enclosing field names the outer one; other
        // kinds carry the field themselves. If neither gives a structure, there is nothing to
        // detach and the element is just appended.
        HSTRUCTURE from = element->area.kind == ELEMENT_STRUCTURE ? nullptr : element->enclosing;
        if (element->area.kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE embedded = nullptr;
            StructureElementStructureQueryStructure(element, &embedded);
            from = embedded ? embedded->enclosing : nullptr;
        }
        if (from && (rc = StructureDetachElement(from, element, false, &found)) == RC_SUCCESS && found)
            StructureElementDestroy(element); // the list's reference
        if (rc == RC_SUCCESS)
            rc = StructureAppendElement(enclosing, element, nullptr);
        StructureElementDestroy(held);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
    }
    // Uniqueness is checked against the outer structure, since that is where the new element will
    // be listed.
    HSTRING name = nullptr;
    rc = StructureCreateUniqueElementName(structure, "Enclosing Structure", true, &name);
    if (rc == RC_SUCCESS) {
        rc = StructureSetName(enclosing, name);
        ReleaseText(&name);
    }
    // This is the element that stands for the new structure in an outer list. It is inserted
    // before StructureDestroy gives up the creation reference below.
    StructureElement *own = nullptr;
    if (rc == RC_SUCCESS)
        rc = StructureQueryStructureElement(enclosing, &own);
    if (rc == RC_SUCCESS) {
        int32_t at = 0;
        // The anchor's position is looked up again because the list has become shorter. In the
        // example A B C D, A is found at 0, so the new element goes to 1, between A and D.
        if (anchor) {
            bool found = false;
            StructureQueryIndexOfElement(structure, anchor, &at, &found);
            at = found ? at + 1 : 0;
        }
        rc = StructureInsertElementAtIndex(structure, own, at);
    }
    // From here on the new structure is held by its own element alone.
    StructureDestroy(enclosing);
    if (rc != RC_SUCCESS)
        return finish(rc);
    rc = StructureNotifyAfterChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    return finish(rc);
}

namespace {

// The bytes a placed element takes: its length, or for a structure
// reference without one, its structure's fixed length.
int64_t PlacedLength(StructureElement *element)
{
    int64_t length = 0;
    StructureElementQueryLength(element, &length, nullptr, nullptr);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    HSTRUCTURE referenced = nullptr;
    int64_t referencedLength = 0;
    // The conditions run from cheap to dependent: the type must be known before the reference is
    // queried, and the reference must exist before its fixed length is asked for. If one of them
    // fails, the element's own length is returned, which may be 0.
    if (length <= 0 && StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_STRUCTURE_REF &&
        StructureElementStructureRefQueryStructure(element, &referenced) == RC_SUCCESS && referenced &&
        StructureQueryFixedLength(referenced, &referencedLength) == RC_SUCCESS && referencedLength > 0)
        return referencedLength;
    return length;
}

} // namespace

// Works in two ways. With an existing element the offset counts from that element's start and the
// new one takes bytes out of it, so the existing element is shortened, split or replaced. Without
// one the offset counts from the end of the element list, and a gap is filled with an unused
// binary element before the new one is appended.
RC StructurePlaceElement(HSTRUCTURE structure, StructureElement *existing, StructureElement *element, int64_t offset)
{
    if (structure == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    HGRAMMAR grammar = structure->grammar;
    if (grammar)
        GrammarDisableChangeCallback(grammar);
    // The work is a lambda so that its many early returns all lead back to the one place where the
    // change callback is enabled again.
    auto work = [&]() -> RC {
        std::vector<StructureElement *> &list = *structure->elements;
        if (existing) {
            int32_t at = 0;
            bool found = false;
            StructureQueryIndexOfElement(structure, existing, &at, &found);
            if (!found)
                return FAIL(RC_INVALID_CONTEXT);
            // Both lengths are read before any change, as the existing element's length is
            // overwritten below and the size of the remainder is computed from the old value.
            int64_t existingLength = 0;
            StructureElementQueryLength(existing, &existingLength, nullptr, nullptr);
            const int64_t newLength = PlacedLength(element);
            // This extra reference becomes the one owned by the list. The caller's reference to
            // the element is left alone.
            StructureElement *reference = nullptr;
            RC code = StructureElementCreateReference(&reference, element);
            if (code != RC_SUCCESS)
                return FAIL(code);
            if ((code = StructureAttachElement(structure, element)) != RC_SUCCESS) {
                StructureElementDestroy(reference);
                return FAIL(code);
            }
            // The existing element keeps the bytes before the offset and the new one follows it.
            // With 10 existing bytes, a new length of 4 and offset 3, the result is 3 bytes, the 4
            // new ones and a rest of 10 - 4 - 3 = 3.
            if (offset > 0) {
                if ((code = StructureElementSetLength(existing, offset, nullptr, LENGTH_UNIT_BYTES)) != RC_SUCCESS)
                    return FAIL(code);
                list.insert(list.begin() + at + 1, reference);
                int64_t end = 0;
                // The builtin returns true if the sum does not fit in 64 bits; such an end lies
                // past the existing element, so no rest is made. At offset 8 a 4-byte element ends
                // at 12, beyond the 10 existing bytes, and again there is no rest.
                if (!__builtin_add_overflow(offset, newLength, &end) && end < existingLength) {
                    StructureElement *rest = nullptr;
                    if ((code = StructureElementCreateDerivedSimple(&rest, existing)) != RC_SUCCESS)
                        return FAIL(code);
                    code = StructureElementSetLength(rest, existingLength - newLength - offset, nullptr,
                                                     LENGTH_UNIT_BYTES);
                    if (code == RC_SUCCESS)
                        code = StructureAttachElement(structure, rest);
                    if (code != RC_SUCCESS) {
                        StructureElementDestroy(rest);
                        return FAIL(code);
                    }
                    // The shortened element is at its old index and the new one directly after it,
                    // which makes the rest the second entry after it.
                    list.insert(list.begin() + at + 2, rest); // the creation reference moves to the list
                }
            } else if (newLength < existingLength) {
                // With no offset and a shorter new element, the new one takes the front and the
                // existing element keeps the tail: 10 bytes and a new length of 4 leave 6.
                // Inserting at the old index pushes the existing element one place back.
                if ((code = StructureElementSetLength(existing, existingLength - newLength, nullptr,
                                                      LENGTH_UNIT_BYTES)) != RC_SUCCESS)
                    return FAIL(code);
                list.insert(list.begin() + at, reference);
            } else {
                // The new element covers the existing one completely and takes over its slot. The
                // name is read and removed from the index while the old element is still alive,
                // then its client and structure links are cleared, and the list's reference is
                // given up last. Afterwards a caller may use the existing element only if it holds
                // a reference of its own.
                HSTRING name = nullptr;
                StructureElementQueryName(existing, &name);
                StructureNameIndexRemoveElement(structure, name, existing);
                list[at] = reference;
                StructureElementSetClient(existing, nullptr, nullptr, nullptr);
                LeaveStructure(existing, structure);
                if (StructureElementDestroy(existing) != RC_SUCCESS)
                    REPORT_DESTROY("structure element", "StructureElementDestroy");
            }
            return RC_SUCCESS;
        }
        RC code;
        // With an offset of 5, a 5-byte filler is appended first, so that the new element starts 5
        // bytes after the current last element. With an offset of 0 or less there is no filler.
        if (offset > 0) {
            HSTRING name = nullptr;
            StructureElement *filler = nullptr;
            if ((code = StructureCreateUniqueElementName(structure, "Binary Fill Bytes", true, &name)) != RC_SUCCESS)
                return FAIL(code);
            code = StructureElementCreate(&filler, ELEMENT_BINARY, name, true);
            ReleaseText(&name);
            if (code != RC_SUCCESS)
                return FAIL(code);
            code = StructureElementSetLength(filler, offset, nullptr, LENGTH_UNIT_BYTES);
            if (code == RC_SUCCESS)
                code = StructureElementSetUnused(filler, true);
            if (code == RC_SUCCESS)
                code = StructureAppendElement(structure, filler, nullptr);
            // Appending leaves the creation reference with this function, so it is released here
            // whether or not the steps above succeeded.
            StructureElementDestroy(filler);
            if (code != RC_SUCCESS)
                return FAIL(code);
        }
        if ((code = StructureAppendElement(structure, element, nullptr)) != RC_SUCCESS)
            return FAIL(code);
        return RC_SUCCESS;
    };
    rc = work();
    if (grammar)
        GrammarEnableChangeCallback(grammar, false);
    // The code has already gone through FAIL inside the lambda and is returned as it is.
    if (rc != RC_SUCCESS)
        return rc;
    // The notifications come after the callback has been enabled again, first for the changed list
    // and then for the added element.
    if ((rc = StructureNotifyAfterChange(structure, STRUCTURE_CHANGE_ELEMENTS)) != RC_SUCCESS)
        return FAIL(rc);
    if (grammar && (rc = GrammarNotifyElementAdded(grammar, element)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Creates an element of the given kind with a unique bracketed name and inserts it at the index.
// The name is based on the referenced structure if there is one, otherwise on the given name,
// otherwise on the name of the kind. "Header" gives "<Header>" the first time and "<Header-1>"
// while that is taken.
RC StructureInsertNewElement(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE referenced, HSCRIPT script,
                             HSTRING name, int32_t index)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    const char *base = StructureElementTypeToName(kind, false);
    HSTRING referencedName = nullptr;
    if (referenced)
        StructureQueryName(referenced, &referencedName);
    if (referenced)
        base = TextForMessage(referencedName);
    else if (name)
        base = TextForMessage(name);
    HSTRING elementName = nullptr;
    RC rc = StructureCreateUniqueElementName(structure, base, true, &elementName);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    StructureElement *element = nullptr;
    // For an embedded structure the name is set on the structure, and the element is then built
    // around it. The creation reference can be dropped straight away because the element keeps the
    // structure alive. The referenced structure plays no part here beyond the name, and the script
    // none at all.
    if (kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE created = nullptr;
        rc = StructureCreate(&created, structure->grammar);
        if (rc == RC_SUCCESS) {
            rc = StructureSetName(created, elementName);
            if (rc == RC_SUCCESS)
                rc = StructureElementStructureCreate(&element, created);
            StructureDestroy(created);
        }
    } else {
        rc = StructureElementCreate(&element, kind, elementName, true);
        // In a structure with variable order a new element starts with a minimum repeat count of
        // 0, so it may be absent. This applies to the kinds created in this branch, not to
        // embedded structures.
        ORDER_TYPE order = ORDER_FIXED;
        StructureQueryOrder(structure, &order);
        if (rc == RC_SUCCESS && order == ORDER_VARIABLE)
            rc = StructureElementSetRepeatMin(element, 0, nullptr);
        if (rc == RC_SUCCESS) {
            // Some kinds need one more setting before they go into the list; the others are
            // complete after creation.
            switch (kind) {
            case ELEMENT_OFFSET:
            case ELEMENT_STRUCTURE_REF:
                rc = StructureElementSetReferencedStructure(element, referenced);
                break;
            case ELEMENT_CUSTOM:
                rc = StructureElementCustomSetScript(element, script);
                break;
            case ELEMENT_STRING: {
                StringFactory *factory = nullptr;
                // The factory is the grammar's own; for a structure without a grammar the element
                // is given null.
                if (structure->grammar)
                    GrammarQueryStringFactory(structure->grammar, &factory);
                rc = StructureElementStringSetStringFactory(element, factory);
                break;
            }
            case ELEMENT_SCRIPT:
                rc = StructureElementScriptSetLanguage(element, SCRIPT_LANGUAGE_LUA);
                break;
            default:
                break;
            }
        }
    }
    if (rc == RC_SUCCESS)
        rc = StructureInsertElementAtIndex(structure, element, index);
    // The list has its own reference by now, so this one is released after success. After a failed
    // insertion the same call disposes of the element.
    if (element)
        StructureElementDestroy(element);
    ReleaseText(&elementName);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Builds a new structure in the same grammar and carries over the settings first and the elements
// last. Elements are duplicated, while the parent, the building block and the floating structures
// are shared with the source. The caller owns the result.
RC StructureCopy(HSTRUCTURE *copy, HSTRUCTURE source)
{
    if (copy == nullptr || source == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE result = nullptr;
    RC rc = StructureCreate(&result, source->grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Used for failures while the settings are being copied: the half-made structure is destroyed
    // and the caller's pointer stays untouched.
    auto fail = [&](RC code) {
        REPORT_RC(code);
        StructureDestroy(result);
        return code;
    };
    HSTRING text = nullptr;
    StructureQueryName(source, &text);
    if (text && (rc = StructureSetName(result, text)) != RC_SUCCESS)
        return fail(rc);
    StructureQueryValueExpression(source, &text);
    if (text && (rc = StructureSetValueExpression(result, text)) != RC_SUCCESS)
        return fail(rc);
    if (source->description && (rc = StructureSetDescription(result, source->description)) != RC_SUCCESS)
        return fail(rc);
    {
        int64_t number = 0;
        HSTRING lengthText = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        // A length is carried over if the source has its own or has a parent. Otherwise it is left
        // unset in the copy, because StructureCompare looks at whether a length was set locally.
        bool any = source->length.setLocally || source->parent;
        StructureQueryLength(source, &number, &lengthText, nullptr, &unit);
        if (any && (rc = StructureSetLength(result, number, lengthText, unit)) != RC_SUCCESS)
            return fail(rc);
    }
    int64_t alignment = 0;
    StructureQueryAlignment(source, &alignment);
    if ((rc = StructureSetAlignment(result, alignment)) != RC_SUCCESS)
        return fail(rc);
    int32_t lengthOffset = 0;
    StructureQueryLengthOffset(source, &lengthOffset);
    if ((rc = StructureSetLengthOffset(result, lengthOffset)) != RC_SUCCESS)
        return fail(rc);
    {
        // A count nobody set stays unset, so that the copy compares equal.
        uint64_t number = 1;
        HSTRING countText = nullptr;
        StructureQueryRepeatMin(source, &number, &countText, nullptr);
        if ((source->repeatMin.setLocally || source->parent) &&
            (rc = StructureSetRepeatMin(result, number, countText)) != RC_SUCCESS)
            return fail(rc);
        StructureQueryRepeatMax(source, &number, &countText, nullptr);
        if ((source->repeatMax.setLocally || source->parent) &&
            (rc = StructureSetRepeatMax(result, number, countText)) != RC_SUCCESS)
            return fail(rc);
    }
    ORDER_TYPE order = ORDER_FIXED;
    StructureQueryOrder(source, &order);
    if ((rc = StructureSetOrder(result, order)) != RC_SUCCESS)
        return fail(rc);
    if ((rc = StructureSetBuildingBlock(result, source->buildingBlock)) != RC_SUCCESS)
        return fail(rc);
    if ((rc = StructureSetParent(result, source->parent, false)) != RC_SUCCESS)
        return fail(rc);
    // Defaults and colours are copied only where the source does not derive them. Writing a
    // derived value into the copy would fix it there, and later changes to the place it comes from
    // would no longer reach the copy.
    bool derived = true;
    StructureQueryDefaultEncodingDerived(source, &derived);
    if (!derived) {
        const char *encoding = nullptr;
        StructureQueryDefaultEncoding(source, &encoding);
        if ((rc = StructureSetDefaultEncoding(result, encoding)) != RC_SUCCESS)
            return fail(rc);
    }
    StructureQueryDefaultEndiannessDerived(source, &derived);
    if (!derived) {
        ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
        StructureQueryDefaultEndianness(source, &endian);
        if ((rc = StructureSetDefaultEndianness(result, endian)) != RC_SUCCESS)
            return fail(rc);
    }
    StructureQueryDefaultSignedDerived(source, &derived);
    if (!derived) {
        SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED;
        StructureQueryDefaultSigned(source, &signedType);
        if ((rc = StructureSetDefaultSigned(result, signedType)) != RC_SUCCESS)
            return fail(rc);
    }
    const RGBCOLOR *color = nullptr;
    StructureQueryStrokeColorDerived(source, &derived);
    StructureQueryStrokeColor(source, &color);
    // A null colour pointer means that there is no colour to copy, even if the source does not
    // call it derived.
    if (!derived && color) {
        RGBCOLOR value = *color;
        if ((rc = StructureSetStrokeColor(result, &value)) != RC_SUCCESS)
            return fail(rc);
    }
    StructureQueryFillColorDerived(source, &derived);
    StructureQueryFillColor(source, &color);
    if (!derived && color) {
        RGBCOLOR value = *color;
        if ((rc = StructureSetFillColor(result, &value)) != RC_SUCCESS)
            return fail(rc);
    }
    if ((rc = StructureSetFloating(result, source->floating)) != RC_SUCCESS)
        return fail(rc);
    // A floating structure that cannot be added is reported and ends this loop, but the copy goes
    // on, as the result code is reset afterwards.
    for (uint32_t i = 0; i < source->floatingStructures.count; i++) {
        rc = StructureAddFloatingStructure(result, GROW_ARRAY_ITEM(&source->floatingStructures, HSTRUCTURE, i));
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
    }
    rc = RC_SUCCESS;
    // The conditional expression yields a temporary vector, so a source without an element list
    // gives an empty loop. If an element cannot be copied or appended, the loop stops and the
    // caller receives both the error code and the structure with the elements copied so far, which
    // it then has to release.
    for (StructureElement *element : source->elements ? *source->elements : std::vector<StructureElement *>()) {
        StructureElement *elementCopy = nullptr;
        rc = StructureElementCopy(&elementCopy, element);
        if (rc == RC_SUCCESS) {
            rc = StructureAppendElement(result, elementCopy, nullptr);
            StructureElementDestroy(elementCopy);
        }
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
    }
    *copy = result;
    return rc;
}

// The comparison has a direction: it asks whether what the first structure sets is matched by the
// second. Extra elements in the second go unnoticed, so swapping the arguments can change the
// result. Null arguments are reported and also give 0.
int StructureCompare(HSTRUCTURE structure, HSTRUCTURE other)
{
    if (structure == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    if (structure == other)
        return 0;
    int result;
    if (structure->description) {
        if (other->description == nullptr)
            return 1;
        if ((result = StringCompare(structure->description, other->description)) != 0)
            return result;
    }
    // Names count only if both structures have one.
    HSTRING name = nullptr, otherName = nullptr;
    StructureQueryName(structure, &name);
    StructureQueryName(other, &otherName);
    if (name && otherName && (result = StringCompare(name, otherName)) != 0)
        return result;
    if (structure->orderSet && structure->order != other->order)
        return structure->order - other->order;
    if (structure->length.setLocally && (result = LengthDataCompare(&structure->length, &other->length)) != 0)
        return result;
    // As soon as one side has a text, the texts alone decide and the numbers are ignored. Plain
    // numbers give -1, 0 or 1; 3 against 5 gives -1.
    auto compareRepeat = [](const StructureRepeat &a, const StructureRepeat &b) {
        if (a.text || b.text)
            return StringCompare(a.text, b.text);
        return a.number == b.number ? 0 : (a.number < b.number ? -1 : 1);
    };
    if (structure->repeatMin.setLocally && (result = compareRepeat(structure->repeatMin, other->repeatMin)) != 0)
        return result;
    if (structure->repeatMax.setLocally && (result = compareRepeat(structure->repeatMax, other->repeatMax)) != 0)
        return result;
    if (structure->valueExpressionSet) {
        if (structure->valueExpression || other->valueExpression) {
            if ((result = StringCompare(structure->valueExpression, other->valueExpression)) != 0)
                return result;
        }
    }
    // The identifiers are compared before the contents, so two different count elements with equal
    // contents still differ.
    if (structure->repeatCountElement && other->repeatCountElement) {
        UNIQUE_ID a = 0, b = 0;
        StructureElementQueryID(structure->repeatCountElement, &a);
        StructureElementQueryID(other->repeatCountElement, &b);
        if (a != b)
            return a < b ? -1 : 1;
        if ((result = StructureElementCompare(structure->repeatCountElement, other->repeatCountElement)) != 0)
            return result;
    }
    if (structure->elements == nullptr || other->elements == nullptr)
        return 0;
    // Elements are paired by name and not by position, so a different order alone makes no
    // difference here. An element that has no name or no namesake on the other side gives 1.
    for (StructureElement *element : *structure->elements) {
        HSTRING elementName = nullptr;
        StructureElementQueryName(element, &elementName);
        StructureElement *match = nullptr;
        if (elementName)
            StructureQueryElementByName(other, elementName, &match, nullptr);
        if (match == nullptr)
            return 1;
        if ((result = StructureElementCompare(element, match)) != 0)
            return result;
    }
    return 0;
}

namespace {

// Follows the parent or building block links upwards from the second structure and looks for the
// first one's name. The walk starts at the link, so the second structure itself is not tested. If
// C has parent B and B has parent A, then A is found from C, but C is not. A structure without a
// name is never found.
RC ChainHasName(HSTRUCTURE structure, HSTRUCTURE other, bool buildingBlock, bool *found)
{
    *found = false;
    HSTRING name = nullptr;
    StructureQueryName(structure, &name);
    if (name == nullptr) {
        if (!buildingBlock)
            TRACE_WARNING("StructureQueryIsAncestor: Structure with no name");
        return RC_SUCCESS;
    }
    HSTRUCTURE walk = buildingBlock ? other->buildingBlock : other->parent;
    // The depth limit ends the walk even if the links form a circle. Unnamed structures on the way
    // are passed over.
    for (int depth = 0; walk && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        HSTRING walkName = nullptr;
        StructureQueryName(walk, &walkName);
        if (walkName && StringCompare(walkName, name) == 0) {
            *found = true;
            return RC_SUCCESS;
        }
        walk = buildingBlock ? walk->buildingBlock : walk->parent;
    }
    return RC_SUCCESS;
}

// The top-level structures other than the structure for which the test
// gives false, in grammar order.
RC Candidates(HSTRUCTURE structure, bool buildingBlock, std::vector<HSTRUCTURE> *list)
{
    if (structure->grammar == nullptr)
        return RC_SUCCESS;
    int32_t count = 0;
    RC rc = GrammarQueryNodeCount(structure->grammar, &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    for (int32_t i = 0; i < count; i++) {
        HSTRUCTURE candidate = nullptr;
        if ((rc = GrammarQueryNodeByIndex(structure->grammar, i, &candidate)) != RC_SUCCESS)
            return FAIL(rc);
        if (candidate == nullptr || candidate == structure)
            continue;
        bool excluded = false;
        // A candidate whose own chain already leads to the structure would close a circle if it
        // were chosen. If B has parent A, B is left out when A looks for a parent. Since the chain
        // is matched by name, candidates below a namesake of the structure are left out too.
        ChainHasName(structure, candidate, buildingBlock, &excluded);
        if (!excluded)
            list->push_back(candidate);
    }
    return RC_SUCCESS;
}

// The complete list is built just to be counted, and CandidateByIndex builds it again for each
// index. Count and indexes therefore fit together only as long as the grammar does not change in
// between.
RC CandidateCount(HSTRUCTURE structure, bool buildingBlock, int32_t *count)
{
    if (structure == nullptr || count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    std::vector<HSTRUCTURE> list;
    RC rc = Candidates(structure, buildingBlock, &list);
    if (rc != RC_SUCCESS)
        return rc;
    *count = static_cast<int32_t>(list.size());
    return RC_SUCCESS;
}

RC CandidateByIndex(HSTRUCTURE structure, bool buildingBlock, int32_t index, HSTRUCTURE *candidate)
{
    if (structure == nullptr || candidate == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    std::vector<HSTRUCTURE> list;
    RC rc = Candidates(structure, buildingBlock, &list);
    if (rc != RC_SUCCESS)
        return rc;
    // An index outside the list is returned without FAIL, unlike the invalid parameters above, and
    // the output stays unchanged.
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return RC_OUT_OF_RANGE;
    *candidate = list[index];
    return RC_SUCCESS;
}

RC AppendCandidates(HSTRUCTURE structure, bool buildingBlock, GROW_ARRAY *candidates)
{
    if (structure == nullptr || candidates == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    std::vector<HSTRUCTURE> list;
    RC rc = Candidates(structure, buildingBlock, &list);
    if (rc != RC_SUCCESS)
        return rc;
    // The handles go behind whatever the array already contains, and no references are taken for
    // them. An empty list skips the call, as data() of an empty vector may be null.
    if (!list.empty() && (rc = GrowArrayAppend(candidates, list.data(), static_cast<uint32_t>(list.size()))) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

RC StructureQueryParentCandidates(HSTRUCTURE structure, GROW_ARRAY *candidates)
{
    // The flag given to the shared helpers chooses the chain: false follows the parent links, true
    // the building block links.
    return AppendCandidates(structure, false, candidates);
}

RC StructureQueryBuildingBlockCandidates(HSTRUCTURE structure, GROW_ARRAY *candidates)
{
    return AppendCandidates(structure, true, candidates);
}

// Answers whether the first structure is an ancestor of the second, not the reverse. The match is
// by name, as in ChainHasName.
RC StructureQueryIsAncestor(HSTRUCTURE structure, HSTRUCTURE other, bool *ancestor)
{
    if (structure == nullptr || other == nullptr || ancestor == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return ChainHasName(structure, other, false, ancestor);
}

RC StructureQueryIsBuildingBlock(HSTRUCTURE structure, HSTRUCTURE other, bool *buildingBlock)
{
    if (structure == nullptr || other == nullptr || buildingBlock == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return ChainHasName(structure, other, true, buildingBlock);
}

RC StructureQueryParentCandidateCount(HSTRUCTURE structure, int32_t *count)
{
    return CandidateCount(structure, false, count);
}

RC StructureQueryParentCandidateByIndex(HSTRUCTURE structure, int32_t index, HSTRUCTURE *candidate)
{
    return CandidateByIndex(structure, false, index, candidate);
}

RC StructureQueryBuildingBlockCandidateCount(HSTRUCTURE structure, int32_t *count)
{
    return CandidateCount(structure, true, count);
}

RC StructureQueryBuildingBlockCandidateByIndex(HSTRUCTURE structure, int32_t index, HSTRUCTURE *candidate)
{
    return CandidateByIndex(structure, true, index, candidate);
}

// Collects the integer number elements that come before the structure in its enclosing structure,
// then those before that one in the next, and so on outwards. Within a level the nearest comes
// first. For N1, S, N2 the structure S gets N1 but not N2, which follows it.
RC StructureQueryRepeatCountCandidates(HSTRUCTURE structure, GROW_ARRAY *candidates)
{
    if (structure == nullptr || candidates == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE inner = structure;
    for (int depth = 0; depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        // A structure that is not enclosed ends the search. That is a success, with whatever has
        // been collected so far.
        HSTRUCTURE outer = inner->enclosing;
        if (outer == nullptr || outer->elements == nullptr)
            return RC_SUCCESS;
        const std::vector<StructureElement *> &list = *outer->elements;
        // The structure's position in the outer list is found through the element that wraps it.
        // The kind is tested before the kind data is read, because that data has the expected type
        // for structure elements only.
        int32_t at = static_cast<int32_t>(list.size()) - 1;
        for (; at >= 0; at--) {
            StructureElement *element = list[at];
            if (element->area.kind == ELEMENT_STRUCTURE &&
                ElementKindData<StructureElementData>(&element->area)->structure == inner)
                break;
        }
        if (at < 0)
            return RC_SUCCESS;
        // Runs backwards from the element just before the structure; if the structure comes first,
        // there is nothing to look at.
        for (int32_t i = at - 1; i >= 0; i--) {
            StructureElement *element = list[i];
            if (element->area.kind != ELEMENT_NUMBER)
                continue;
            NUMBER_TYPE type = static_cast<NUMBER_TYPE>(0);
            StructureElementNumberQueryType(element, &type);
            if (type != NUMBER_INTEGER)
                continue;
            // The array stores element pointers, so the address of the pointer is passed as a run
            // of one item. No reference is taken, and the elements still belong to their
            // structures.
            RC rc = GrowArrayAppend(candidates, &element, 1);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
        // The enclosing structure is now the one to be located, one level further out.
        inner = outer;
    }
    return RC_SUCCESS;
}
