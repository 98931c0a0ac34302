// Grammar reader: structures and elements by file identifier and by name,
// the placeholders made for references that come before their definitions.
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

namespace readerimpl {

void ReleaseEntry(Entry *entry)
{
    if (entry->structure && StructureDestroy(entry->structure) != 0)
        REPORT_DESTROY("Structure", "StructureDestroy");
    if (entry->element && StructureElementDestroy(entry->element) != 0)
        REPORT_DESTROY("StructureElement", "StructureElementDestroy");
    entry->structure = nullptr;
    entry->element = nullptr;
}

RC NewEntry(StructureReader *context, Entry **entry)
{
    try {
        context->entries.emplace_back();
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *entry = &context->entries.back();
    return 0;
}

// Finds the entry of an identifier (or, for structures, of a name) or makes
// one.  An identifier that names an object of the other kind gets a fresh
// entry of its own: an entry never stands for an object it does not hold.
RC LookupEntry(StructureReader *context, uint32_t id, const char *name, bool byName, bool isReference,
               bool wantStructure, Entry **out, bool *created)
{
    *out = nullptr;
    *created = false;
    Entry *entry = nullptr;
    if (id != 0)
        entry = context->byId.find(id);
    if (!entry && byName && name) {
        auto found = context->byName.find(name);
        if (found != context->byName.end())
            entry = found->second;
    }
    if (!entry) {
        RC rc = NewEntry(context, &entry);
        if (rc != 0)
            return rc;
        if (id != 0) {
            entry->id = id;
            try {
                context->byId.insert(id, entry);
            } catch (const std::bad_alloc &) {
                return FAIL(RC_OUT_OF_MEMORY);
            }
        }
        entry->defined = !isReference;
        *out = entry;
        *created = true;
        return 0;
    }
    bool otherKind = wantStructure ? (!entry->structure && entry->element) : (!entry->element && entry->structure);
    if (otherKind) {
        Message(context, SEVERITY_ERROR, 0, true,
                "Identifier '%u' names both a structure and a structure element: a separate %s is made", id,
                wantStructure ? "structure" : "structure element");
    }
    if (otherKind || (!isReference && entry->defined)) {
        RC rc = NewEntry(context, &entry);
        if (rc != 0)
            return rc;
        // Found by no look-up: a reference that stays undefined is added to
        // the grammar (EndChecks) under the identifier it was referred to by.
        if (otherKind && isReference)
            entry->apartId = id;
        entry->defined = !isReference;
        *out = entry;
        *created = true;
        return 0;
    }
    if (!isReference)
        entry->defined = true;
    *out = entry;
    return 0;
}

RC IndexByName(StructureReader *context, Entry *entry)
{
    HSTRING name = nullptr;
    RC rc = StructureQueryName(entry->structure, &name);
    if (rc != 0)
        return FAIL(rc);
    if (!name)
        return 0;
    const char *text = Utf8(name);
    auto found = context->byName.find(text);
    if (found != context->byName.end() && found->second == entry)
        return 0;
    if (found != context->byName.end()) {
        Message(context, SEVERITY_ERROR, 0, true, "Base structure with name '%s' defined more than once", text);
        return 0;
    }
    try {
        context->byName[text] = entry;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// Points everything the reading made so far at `to` instead of the placeholder
// `from`: the start, the elements' references (offsets and structure
// references), building blocks and parents still to be set.
RC Retarget(StructureReader *context, HSTRUCTURE from, HSTRUCTURE to)
{
    HSTRUCTURE start = nullptr;
    RC rc = GrammarQueryStartNode(context->grammar, &start);
    if (rc == 0 && start == from)
        rc = GrammarSetStartNode(context->grammar, to);
    for (auto &link : context->pendingParents)
        if (link.second == from)
            link.second = to;
    for (Entry &entry : context->entries) {
        if (rc != 0)
            break;
        if (entry.structure && entry.structure != from) {
            HSTRUCTURE block = nullptr;
            if (StructureQueryBuildingBlock(entry.structure, &block) == 0 && block == from)
                rc = StructureSetBuildingBlock(entry.structure, to);
        }
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (!entry.element || StructureElementQueryType(entry.element, &kind) != 0)
            continue;
        HSTRUCTURE referenced = nullptr;
        if (kind == ELEMENT_OFFSET && StructureElementOffsetQueryReferencedStructure(entry.element, &referenced) == 0 &&
            referenced == from)
            rc = StructureElementOffsetSetReferencedStructure(entry.element, to);
        else if (kind == ELEMENT_STRUCTURE_REF &&
                 StructureElementStructureRefQueryStructure(entry.element, &referenced) == 0 && referenced == from)
            rc = StructureElementStructureRefSetStructure(entry.element, to);
    }
    if (rc != 0)
        return FAIL(rc);
    return 0;
}

// A structure defined with an identifier and a name, both referred to before
// it came ("id:7" and its name): the two references made two placeholders.
// The one found by identifier is the structure; the one made for the name is
// folded into it.  Without an earlier reference by identifier, the structure
// found by name now answers to its identifier too.
RC JoinReferences(StructureReader *context, Entry *entry, uint32_t id, const char *name)
{
    if (name) {
        auto found = context->byName.find(name);
        if (found != context->byName.end() && found->second != entry && !found->second->defined &&
            found->second->structure) {
            Entry *other = found->second;
            RC rc = Retarget(context, other->structure, entry->structure);
            if (rc != 0)
                return rc;
            other->defined = true; // nothing of it is left to add to the grammar
            found->second = entry;
        }
    }
    if (id != 0 && entry->id == 0 && !context->byId.find(id)) {
        entry->id = id;
        try {
            context->byId.insert(id, entry);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    return 0;
}

RC StructureReaderFindOrCreateStructure(StructureReader *context, uint32_t id, HSTRING name, bool byName,
                                        bool isReference, const char *label, HSTRUCTURE *structure)
{
    *structure = nullptr;
    const char *nameText = name ? Utf8(name) : nullptr;
    // "id:" with a number refers by identifier; anything else after "id:" is
    // no identifier and stays a name, so that the structure it makes is found
    // (and added to the grammar) like any other referred to by name.
    if (isReference && id == 0 && nameText && strncmp(nameText, "id:", 3) == 0 && ParseIdReference(nameText) != 0) {
        id = ParseIdReference(nameText);
        name = nullptr;
        nameText = nullptr;
    }
    Entry *entry = nullptr;
    bool created = false;
    RC rc = LookupEntry(context, id, nameText, byName, isReference, true, &entry, &created);
    if (rc != 0)
        return FAIL(rc);
    if (created) {
        entry->label = label;
        rc = StructureCreate(&entry->structure, context->grammar);
        if (rc == 0 && isReference)
            rc = StructureSetIsPlaceholder(entry->structure, true);
        if (rc == 0 && name)
            rc = StructureSetName(entry->structure, name);
        if (rc == 0 && byName && name)
            rc = IndexByName(context, entry);
    } else if (!isReference) {
        rc = StructureSetIsPlaceholder(entry->structure, false);
        if (rc == 0 && byName)
            rc = JoinReferences(context, entry, id, nameText);
        HSTRING own = nullptr;
        if (rc == 0 && name && StructureQueryName(entry->structure, &own) == 0 && !own) {
            rc = StructureSetName(entry->structure, name);
            if (rc == 0 && byName)
                rc = IndexByName(context, entry);
        }
    }
    if (rc != 0)
        return FAIL(rc);
    *structure = entry->structure;
    return 0;
}

RC StructureReaderCreateElement(StructureReader *context, uint32_t id, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                                bool isReference, const char *label, StructureElement **element)
{
    *element = nullptr;
    Entry *entry = nullptr;
    bool created = false;
    RC rc = LookupEntry(context, id, nullptr, false, isReference, false, &entry, &created);
    if (rc != 0)
        return FAIL(rc);
    if (created) {
        entry->label = label;
        rc = StructureElementCreate(&entry->element, kind, name, false);
    } else if (!isReference) {
        STRUCTURE_ELEMENT_TYPE current = ELEMENT_NONE;
        rc = StructureElementQueryType(entry->element, &current);
        if (rc == 0 && current != kind)
            rc = StructureElementSetType(entry->element, kind);
        if (rc == 0 && name)
            rc = StructureElementSetName(entry->element, name);
    }
    if (rc != 0)
        return FAIL(rc);
    *element = entry->element;
    return 0;
}

} // namespace readerimpl
