// Grammar reader: inheritance resolution: elements and nested structures
// derived from their parents' as they are read, parents that come later in
// the file, and the forms values take once every parent is known.
#include "readerinternal.h"

#include "element.h"
#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "gio.h"
#include "gioxml.h"
#include "log.h"
#include "mask.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "qoscript.h"
#include "scripts.h"
#include "stringfactory.h"
#include "structure.h"
#include "value.h"
#include "valueforms.h"
#include "xmlutil.h"

#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace readerimpl;

namespace readerimpl {

RC SetParentChecked(StructureReader *context, HSTRUCTURE structure, HSTRUCTURE parent, bool fill)
{
    RC rc = StructureSetParent(structure, parent, fill);
    if (rc == RC_INVALID_PARAMETER) {
        HSTRING name = nullptr;
        HSTRING parentName = nullptr;
        StructureQueryName(structure, &name);
        StructureQueryName(parent, &parentName);
        Message(context, SEVERITY_ERROR, 0, false,
                "Structure '%s' cannot extend '%s': its parents would run in a circle", Utf8(name), Utf8(parentName));
        return 0;
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Takes a structure's elements out of it, in order, a reference each.
RC DetachAll(HSTRUCTURE structure, std::vector<StructureElement *> *own)
{
    int32_t count = 0;
    RC rc = StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; rc == 0 && i < count; i++) {
        StructureElement *element = nullptr;
        StructureElement *held = nullptr;
        rc = StructureQueryElementByIndex(structure, i, &element);
        if (rc == 0)
            rc = StructureElementCreateReference(&held, element);
        if (rc == 0) {
            try {
                own->push_back(held);
            } catch (const std::bad_alloc &) {
                StructureElementDestroy(held);
                rc = RC_OUT_OF_MEMORY;
            }
        }
    }
    for (size_t i = 0; rc == 0 && i < own->size(); i++) {
        bool found = false;
        rc = StructureDetachElement(structure, (*own)[i], false, &found);
        if (rc == 0 && found)
            StructureElementDestroy((*own)[i]); // the list's reference
    }
    return rc;
}

// A nested structure named like a nested structure of its enclosing
// structure's parent derives from that one (its structure element from that
// one's element).  It takes the parent without the parent's elements: its own
// elements, read (or re-added) in the file's order, derive from theirs by
// name as a top-level structure's do, and the others are filled in at its
// end.  Filled in first, an own element named like one of them would come
// after it and be an element of its own.
RC DeriveNestedStructure(StructureReader *context, HSTRUCTURE structure, StructureElement *from)
{
    HSTRUCTURE parent = nullptr;
    HSTRUCTURE set = nullptr;
    StructureElement *own = nullptr;
    RC rc = StructureElementStructureQueryStructure(from, &parent);
    if (rc == 0 && parent)
        rc = SetParentChecked(context, structure, parent, false);
    if (rc == 0)
        rc = StructureQueryParent(structure, &set);
    if (rc == 0 && parent && set == parent)
        rc = StructureQueryStructureElement(structure, &own);
    // The parent is set already: the element's link fills nothing in.
    if (rc == 0 && own)
        rc = StructureElementSetParent(own, from);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// An own nested structure of a structure whose parent came later, once that
// parent is set: derived as the reading derives it with the parent first.
// Derived from the parent's nested structure of its name, whatever parent the
// file names for it (that link, set already, is replaced before the
// structure derived from it), else, when the file names no parent for it,
// taking the parent's first nested structure of its name as its parent, it
// has its own elements re-added in the file's order.
RC DeriveNestedInFileOrder(StructureReader *context, StructureElement *element, StructureElement *from,
                           HSTRUCTURE enclosingParent)
{
    HSTRUCTURE nested = nullptr;
    HSTRUCTURE current = nullptr;
    HSTRUCTURE standsFor = nullptr;
    RC rc = StructureElementStructureQueryStructure(element, &nested);
    if (rc == 0 && nested)
        rc = StructureQueryParent(nested, &current);
    if (rc == 0 && from)
        rc = StructureElementStructureQueryStructure(from, &standsFor);
    if (rc != 0 || !nested)
        return rc;
    bool derive = false;
    if (from && current != standsFor) {
        rc = DeriveNestedStructure(context, nested, from);
        derive = true;
    } else if (from) {
        rc = StructureElementSetParent(element, from);
    } else if (!current && !context->extending.count(nested)) {
        HSTRING name = nullptr;
        rc = StructureQueryName(nested, &name);
        HSTRUCTURE parent = name ? StructureReaderNestedStructureNamed(enclosingParent, name) : nullptr;
        if (rc == 0 && parent && parent != nested)
            rc = SetParentChecked(context, nested, parent, false);
        derive = true;
    }
    HSTRUCTURE set = nullptr;
    if (rc == 0 && derive && StructureQueryParent(nested, &set) == 0 && set)
        rc = DeriveInFileOrder(context, nested);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Appends an element to the innermost open structure, which names it anew
// when another element has its name; the name the file gave it is kept.
RC AppendAsRead(StructureReader *context, StructureElement *element)
{
    RC rc = 0;
    try {
        HSTRING name = nullptr;
        const std::string given = StructureElementQueryName(element, &name) == 0 ? Utf8(name) : "";
        rc = StructureAppendElement(context->structures.back(), element, nullptr);
        name = nullptr;
        if (rc == 0 && StructureElementQueryName(element, &name) == 0 && given != Utf8(name))
            context->fileNames[element] = given;
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    return rc;
}

// The name the file gave an element, or a nested structure's element; null
// when it has none.  A name made here is held by the holder.
HSTRING FileName(StructureReader *context, StructureElement *element, OwnedString *holder)
{
    HSTRING name = nullptr;
    auto given = context->fileNames.find(element);
    if (given == context->fileNames.end())
        return StructureElementQueryName(element, &name) == 0 ? name : nullptr;
    if (StringCreateFromUtf8String(holder->out(), context->factory, given->second.c_str()) != 0)
        return nullptr;
    return holder->get();
}

HSTRING FileName(StructureReader *context, HSTRUCTURE nested, OwnedString *holder)
{
    StructureElement *element = nullptr;
    if (StructureQueryStructureElement(nested, &element) != 0 || !element)
        return nullptr;
    return FileName(context, element, holder);
}

// The elements of a structure whose parent came later in the file, as they
// would be had the parent come first: each own element, in the file's order,
// derived from the parent's element of its name and kind when the walk of
// the parent's elements (which fills in those before it) reaches that one,
// and the parent's other elements at the end.  An own element named like a
// parent's element it comes after is another element, and takes a name of
// its own, as it does with the parent first.
RC DeriveInFileOrder(StructureReader *context, HSTRUCTURE structure)
{
    HSTRUCTURE parent = nullptr;
    std::vector<StructureElement *> own; // a reference each
    RC rc = StructureQueryParent(structure, &parent);
    if (rc == 0)
        rc = DetachAll(structure, &own);
    for (size_t i = 0; rc == 0 && i < own.size(); i++) {
        OwnedString holder;
        HSTRING name = FileName(context, own[i], &holder);
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureElement *from = nullptr;
        // Out of the structure, it takes back the name the file gave it: it
        // is named anew, if at all, where it comes with the parent first.
        if (holder.get())
            rc = StructureElementSetName(own[i], name);
        if (rc == 0)
            rc = StructureElementQueryType(own[i], &kind);
        if (rc == 0 && name)
            rc = StructureFillDerivedElements(structure, name, kind, &from);
        if (rc == 0 && kind == ELEMENT_STRUCTURE)
            rc = DeriveNestedInFileOrder(context, own[i], from, parent);
        else if (rc == 0 && from)
            rc = StructureElementSetParent(own[i], from);
        if (rc == 0)
            rc = StructureAppendElement(structure, own[i], nullptr);
    }
    for (StructureElement *element : own)
        StructureElementDestroy(element);
    if (rc == 0)
        rc = StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Whether an element of the innermost open structure may still derive from
// a parent's element once the parents that come later are set: its structure
// takes a parent later, or has none and is nested in one that does (it then
// derives from that one's parent's nested structure of its name).
bool DerivationPending(StructureReader *context)
{
    HSTRUCTURE innermost = context->structures.back();
    if (ParentPending(context, innermost))
        return true;
    HSTRUCTURE parent = nullptr;
    if (StructureQueryParent(innermost, &parent) != 0 || parent)
        return false;
    for (HSTRUCTURE open : context->structures)
        if (ParentPending(context, open))
            return true;
    return false;
}

RC DeriveElement(StructureReader *context, HSTRING name, STRUCTURE_ELEMENT_TYPE kind, StructureElement *element)
{
    StructureElement *parent = nullptr;
    HSTRUCTURE structure = context->structures.back();
    RC rc = StructureFillDerivedElements(structure, name, kind, &parent);
    if (rc == 0 && parent) {
        rc = StructureElementSetParent(element, parent);
    } else if (rc == 0 && DerivationPending(context)) {
        try {
            context->deferredDefaults.push_back({element, false, std::string()});
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
    } else if (rc == 0) {
        rc = StructureElementApplyKindDefaults(element);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The own number values of an element in the form it has once the grammar
// is complete: read before its parent, its structure or the structure
// enclosing that were known, they were read as their texts say.
RC GiveNumberValuesTheElementsForm(StructureElement *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    if (rc != 0 || kind != ELEMENT_NUMBER || StructureElementInheritsEverything(element))
        return rc;
    std::vector<Value *> values;
    try {
        bool derived = true;
        Value *value = nullptr;
        if (StructureElementQueryMinValueDerived(element, &derived) == 0 && !derived &&
            StructureElementQueryMinValue(element, &value) == 0 && value)
            values.push_back(value);
        value = nullptr;
        if (StructureElementQueryMaxValueDerived(element, &derived) == 0 && !derived &&
            StructureElementQueryMaxValue(element, &value) == 0 && value)
            values.push_back(value);
        int32_t count = 0;
        if (StructureElementQueryFixedValuesDerived(element, &derived) == 0 && !derived)
            StructureElementQueryFixedValueCount(element, &count);
        for (int32_t i = 0; i < count; i++)
            if (StructureElementQueryFixedValueByIndex(element, i, &value) == 0 && value)
                values.push_back(value);
        // Masks are the element's own when its parent element has others.
        StructureElement *parent = nullptr;
        Mask *first = nullptr;
        Mask *parentFirst = nullptr;
        count = 0;
        StructureElementQueryParent(element, &parent);
        StructureElementNumberQueryMaskCount(element, &count);
        if (count > 0)
            StructureElementNumberQueryMaskByIndex(element, 0, &first);
        if (count > 0 && parent && StructureElementNumberQueryMaskByIndex(parent, 0, &parentFirst) != 0)
            parentFirst = nullptr;
        for (int32_t i = 0; first != parentFirst && i < count; i++) {
            Mask *mask = nullptr;
            uint32_t named = 0;
            if (StructureElementNumberQueryMaskByIndex(element, i, &mask) == 0)
                MaskQueryFixedValueCount(mask, &named);
            for (uint32_t j = 0; j < named; j++)
                if (MaskQueryFixedValueByIndex(mask, j, &value) == 0 && value)
                    values.push_back(value);
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // The form walks the element's parents: an element with no values of
    // its own (every derived one) is not asked for it.
    if (values.empty())
        return 0;
    const ValueForm form = ElementValueForm(element);
    for (Value *value : values)
        if ((rc = ValueSetNumberForm(value, form.isFloat, form.type == VALUE_NUMBER_SIGNED)) != 0)
            return FAIL(rc);
    return 0;
}

// An offset that names no structure references the top-level structure of
// its own name.
RC ReferenceOwnName(StructureReader *context, StructureElement *element, HSTRING name)
{
    HSTRUCTURE referenced = nullptr;
    RC rc =
        StructureReaderFindOrCreateStructure(context, 0, name, true, true, "Offset Structure Reference", &referenced);
    if (rc == 0)
        rc = StructureElementOffsetSetReferencedStructure(element, referenced);
    return rc;
}

// A deferred element that its structure's parent gave no element to derive
// from gets its kind's defaults now, for what the file did not set.
RC SettleDeferredElement(StructureReader *context, const DeferredDefaults &deferred)
{
    StructureElement *element = deferred.element;
    StructureElement *parent = nullptr;
    if (StructureElementQueryParent(element, &parent) == 0 && parent)
        return 0;
    RC rc = StructureElementApplyKindDefaults(element);
    // By the name the file gave it, as when it is known at once not to
    // derive: its structure may have renamed it since.
    OwnedString name;
    if (rc == 0 && deferred.referencesOwnName)
        rc = StringCreateFromUtf8String(name.out(), context->factory, deferred.name.c_str());
    if (rc == 0 && deferred.referencesOwnName)
        rc = ReferenceOwnName(context, element, name.get());
    if (rc != 0)
        return FAIL(rc);
    return 0;
}

// Whether the structure is the given one or nested in it at any depth.
bool WithinStructure(HSTRUCTURE structure, HSTRUCTURE outer)
{
    for (int depth = 0; structure && depth < 4096; depth++) {
        if (structure == outer)
            return true;
        if (StructureQueryEnclosingStructure(structure, &structure) != 0)
            return false;
    }
    return false;
}

// Whether setting the parent link of the waiting structure may change the
// structure: one is nested in the other (or they are the same), or so is
// one of the structure's parents.  A structure that derives from it before
// would copy its nested structures without what the link brings.
bool Affects(HSTRUCTURE waiting, HSTRUCTURE structure)
{
    for (int depth = 0; structure && depth < 4096; depth++) {
        if (WithinStructure(structure, waiting) || WithinStructure(waiting, structure))
            return true;
        if (StructureQueryParent(structure, &structure) != 0)
            return false;
    }
    return false;
}

// Every number of the structures, at any depth, its values' form.
RC GiveNumberValuesTheirForm(HSTRUCTURE structure, int depth)
{
    int32_t count = 0;
    RC rc = depth > 4096 ? RC_SUCCESS : StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; rc == 0 && i < count; i++) {
        StructureElement *element = nullptr;
        HSTRUCTURE nested = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        rc = StructureQueryElementByIndex(structure, i, &element);
        if (rc == 0)
            rc = StructureElementQueryType(element, &kind);
        if (rc == 0 && kind == ELEMENT_NUMBER)
            rc = GiveNumberValuesTheElementsForm(element);
        else if (rc == 0 && kind == ELEMENT_STRUCTURE &&
                 StructureElementStructureQueryStructure(element, &nested) == 0 && nested)
            rc = GiveNumberValuesTheirForm(nested, depth + 1);
    }
    return rc;
}

RC GiveNumberValuesTheirForm(HGRAMMAR grammar)
{
    int32_t count = 0;
    RC rc = GrammarQueryNodeCount(grammar, &count);
    for (int32_t i = 0; rc == 0 && i < count; i++) {
        HSTRUCTURE node = nullptr;
        rc = GrammarQueryNodeByIndex(grammar, i, &node);
        if (rc == 0)
            rc = GiveNumberValuesTheirForm(node, 0);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace readerimpl

HSTRUCTURE StructureReaderNestedStructureNamed(HSTRUCTURE structure, HSTRING name)
{
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; ++i) {
        StructureElement *candidate = nullptr;
        HSTRING candidateName = nullptr;
        if (StructureQueryElementByIndex(structure, i, &candidate) != 0 ||
            StructureElementQueryName(candidate, &candidateName) != 0 || !candidateName ||
            StringCompare(candidateName, name) != 0)
            continue;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        HSTRUCTURE found = nullptr;
        if (StructureElementQueryType(candidate, &kind) == 0 && kind == ELEMENT_STRUCTURE)
            StructureElementStructureQueryStructure(candidate, &found);
        return found;
    }
    return nullptr;
}
