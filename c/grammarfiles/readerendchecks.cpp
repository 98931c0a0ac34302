// Grammar reader: what is settled after the last node: referenced but never
// defined structures and elements, and the references a failed reading
// leaves behind.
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

// An offset relative to an element the file never defined (an identifier
// that only another reference named) is relative to nothing: the element is
// in no structure, and a written file could not name it.
RC DropRelativeToMissingElements(StructureReader *context, const std::set<StructureElement *> &missing)
{
    for (StructureElement *offset : context->relativeOffsets) {
        StructureElement *target = nullptr;
        StructureElementOffsetQueryRelativeTo(offset, &target);
        RC rc = target && missing.count(target) ? StructureElementOffsetSetRelativeTo(offset, nullptr) : 0;
        if (rc != 0)
            return FAIL(rc);
    }
    return 0;
}

// The structures referred to by name and never defined become top-level
// structures.
RC AddStructuresReferredByName(StructureReader *context)
{
    for (auto &item : context->byName) {
        Entry *entry = item.second;
        if (entry->defined || !entry->structure)
            continue;
        Message(context, SEVERITY_ERROR, 0, false, "Grammar inconsistency: Adding referenced structure '%s' to grammar",
                item.first.c_str());
        RC rc = StructureSetIsPlaceholder(entry->structure, false);
        if (rc == 0)
            rc = GrammarAddNode(context->grammar, entry->structure);
        if (rc != 0) {
            REPORT_RC(rc);
            return rc;
        }
        entry->defined = true;
    }
    return 0;
}

RC EndChecks(StructureReader *context)
{
    RC rc = 0;
    std::set<StructureElement *> missing; // referred to, never defined
    try {
        for (const Entry &entry : context->entries)
            if (!entry.defined && entry.element)
                missing.insert(entry.element);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    RC result = AddStructuresReferredByName(context);
    // The identifiers referred to and never defined, in ascending order, then
    // the references made apart from the entry of their identifier (one that
    // names a structure and an element both).
    std::vector<std::pair<uint32_t, Entry *>> undefined;
    try {
        context->byId.forEach([&undefined](uint32_t id, Entry *entry) {
            if (!entry->defined)
                undefined.emplace_back(id, entry);
        });
        for (Entry &entry : context->entries)
            if (!entry.defined && entry.apartId != 0)
                undefined.emplace_back(entry.apartId, &entry);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    for (auto &item : undefined) {
        Entry *entry = item.second;
        char text[32];
        snprintf(text, sizeof text, "ID: %d", static_cast<int>(item.first));
        HSTRING name = nullptr;
        rc = StringCreateFromUtf8String(&name, context->factory, text);
        if (rc == 0 && entry->structure) {
            rc = StructureSetName(entry->structure, name);
            Message(context, SEVERITY_ERROR, 0, false,
                    "Grammar inconsistency: Adding referenced structure with id '%d' to grammar",
                    static_cast<int>(item.first));
            if (rc == 0)
                rc = StructureSetIsPlaceholder(entry->structure, false);
            if (rc == 0)
                rc = GrammarAddNode(context->grammar, entry->structure);
        } else if (rc == 0 && entry->element) {
            rc = StructureElementSetName(entry->element, name);
            Message(context, SEVERITY_ERROR, 0, false,
                    "Grammar inconsistency: Referenced structure element '%s' with id '%d' doesn't exist", entry->label,
                    static_cast<int>(item.first));
        }
        if (name)
            StringDestroy(name);
        if (rc != 0) {
            REPORT_RC(rc);
            result = rc;
            break;
        }
        entry->defined = true;
    }
    if (result == 0)
        result = DropRelativeToMissingElements(context, missing);
    if (result == 0)
        result = SetPendingParents(context);
    for (const DeferredDefaults &deferred : context->deferredDefaults) {
        if (result != 0)
            break;
        result = SettleDeferredElement(context, deferred);
    }
    // Offsets that settled on a reference by their own name may name one
    // never defined.
    if (result == 0)
        result = AddStructuresReferredByName(context);
    if (result == 0)
        result = GiveNumberValuesTheirForm(context->grammar);
    return result;
}

// The structures the grammar holds: its top-level structures and the
// structures embedded in them.
void CollectHeld(HSTRUCTURE structure, std::set<HSTRUCTURE> &held)
{
    if (!structure || !held.insert(structure).second)
        return;
    int32_t count = 0;
    if (StructureQueryElementCount(structure, &count) != 0)
        return;
    for (int32_t i = 0; i < count; i++)
        CollectHeld(StructureQueryNestedStructureAt(structure, i), held);
}

// After a failed reading, structures still open or only referred to belong
// to no grammar; one that refers to itself (an offset named like its
// structure) would keep itself alive.  Their references are dropped first.
void DropUnheldReferences(StructureReader *context)
{
    std::set<HSTRUCTURE> held;
    HSTRUCTURE root = nullptr;
    if (GrammarQueryRootNode(context->grammar, &root) == 0)
        CollectHeld(root, held);
    int32_t nodes = 0;
    GrammarQueryNodeCount(context->grammar, &nodes);
    for (int32_t i = 0; i < nodes; i++) {
        HSTRUCTURE node = nullptr;
        if (GrammarQueryNodeByIndex(context->grammar, i, &node) == 0)
            CollectHeld(node, held);
    }
    for (Entry &entry : context->entries)
        if (entry.structure && !held.count(entry.structure) && GrammarDropStructureReferences(entry.structure) != 0)
            REPORT_DESTROY("referenced structure", "GrammarDropStructureReferences");
}

} // namespace readerimpl
