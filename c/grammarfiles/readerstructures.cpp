// Grammar reader: the root, grammar and structure elements of the file.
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

#include <algorithm>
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

// Turns the grammar and structure elements of a document into calls on the grammar object. Start
// functions read attributes from the XML reader, end functions finish an element, and both share
// the reader context. A structure's start finds or creates it, sets its attributes, settles or
// postpones its parent and pushes it on the context's stack; its end completes the inherited
// elements, pops it and hands it to the enclosing structure or to the grammar. Starts and ends
// must pair up, because the top of the stack decides where a structure belongs. Parent links that
// cannot be set yet wait in pendingParents.
RC RootStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    XmlText version(reader, "version");
    // A longer version is cut to the size of the context's field, and without the attribute the
    // field keeps what it had.
    if (version.present())
        snprintf(context->version, sizeof context->version, "%s", version.get());
    return 0;
}

// Carries one rc through its steps: after the first failure the later ones are skipped and that
// code comes back. An absent attribute is no failure and leaves the grammar's value untouched.
RC GrammarStartImpl(xmlTextReaderPtr reader, StructureReader *context)
{
    HGRAMMAR grammar = context->grammar;
    OwnedString text;
    bool found = false;
    RC rc = QueryString(context, "name", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetName(grammar, text.get());
    if (rc == 0)
        rc = QueryString(context, "start", &text, &found);
    // The attribute is read before the structures inside the grammar element, so the name usually
    // has no structure yet. The lookup creates one then, and the structure element of that name
    // finds it later.
    if (rc == 0 && found) {
        HSTRUCTURE start = nullptr;
        rc = StructureReaderFindOrCreateStructure(context, 0, text.get(), true, true, "Start Structure", &start);
        if (rc == 0)
            rc = GrammarSetStartNode(grammar, start);
    }
    if (rc == 0)
        rc = QueryString(context, "author", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetAuthor(grammar, text.get());
    if (rc == 0)
        rc = QueryString(context, "email", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetEmail(grammar, text.get());
    bool complete = false;
    // The setter runs only when QueryBoolean reports a value, so an explicit false is passed on
    // while a missing attribute changes nothing.
    if (rc == 0 && QueryBoolean(reader, "complete", &complete))
        rc = GrammarSetComplete(grammar, complete);
    if (rc == 0)
        rc = QueryString(context, "fileextension", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetFileExtension(grammar, text.get());
    if (rc == 0)
        rc = QueryString(context, "uti", &text, &found);
    if (rc == 0 && found)
        rc = GrammarSetUTI(grammar, text.get());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Sets headerRead whatever the outcome. A reading that wants only the header stops after the node
// that set it, so the flag must not be raised before the attributes have been taken.
RC GrammarStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    RC rc = GrammarStartImpl(reader, context);
    context->headerRead = true;
    return rc;
}

// Stands in the action table for elements that need no work of their own. A null start would be
// traced there as an element that was not processed.
RC NothingStart(xmlTextReaderPtr, StructureReader *, bool *) { return 0; }

// The same for an end: the grammar's attributes are complete at its start, and a null end would be
// traced as not processed.
RC NothingEnd(xmlTextReaderPtr, StructureReader *) { return 0; }

// Writes only the attributes that are present, so defaults and derived values stay where the
// element says nothing. The first failing setter stops the rest through rc.
RC StructureAttributes(xmlTextReaderPtr reader, StructureReader *context, HSTRUCTURE structure)
{
    RC rc = 0;
    {
        XmlText text(reader, "signed");
        if (text.present())
            rc = StructureSetDefaultSigned(structure, ParseSigned(text.get()));
    }
    // Stays undefined when the query finds no usable attribute, and the setter is then not called.
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    if (rc == 0)
        StructureReaderQueryEndian(reader, &endian);
    if (rc == 0 && endian != ENDIAN_UNDEFINED)
        rc = StructureSetDefaultEndianness(structure, endian);
    // The standard name is preferred, but an encoding the factory does not know is kept as
    // written. In that case canonical points into text, so the setter has to run while text is
    // still in scope.
    if (rc == 0) {
        XmlText text(reader, "encoding");
        if (text.present()) {
            const char *canonical = nullptr;
            if (StringFactoryQueryStandardName(context->factory, &canonical, text.get()) != 0 || !canonical)
                canonical = text.get();
            rc = StructureSetDefaultEncoding(structure, canonical);
        }
    }
    OwnedString text;
    bool present = false;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    if (rc == 0)
        rc = QueryLength(context, nullptr, &text, &unit, &present);
    if (rc == 0 && present)
        rc = StructureSetLength(structure, 0, text.get(), unit);
    int32_t number = 0;
    // The comma expression drops the query's return value and tests present instead, which the
    // query has just set. Without that order the flag of the previous attribute would decide.
    if (rc == 0 && (StructureReaderQueryIntAttribute(reader, "lengthoffset", &number, &present), present))
        rc = StructureSetLengthOffset(structure, number);
    if (rc == 0 && (StructureReaderQueryIntAttribute(reader, "alignment", &number, &present), present))
        rc = StructureSetAlignment(structure, number);
    // The count is given as a reference to a number element, which may come later in the document.
    // The element is therefore found or created by its id, and filled when its own definition is
    // read.
    if (rc == 0) {
        XmlText repeat(reader, "repeat");
        if (repeat.present()) {
            StructureElement *element = nullptr;
            rc = StructureReaderCreateElement(context, ParseIdReference(repeat.get()), nullptr, ELEMENT_NUMBER, true,
                                              "Repeat count element", &element);
            if (rc == 0)
                rc = StructureSetRepeatCountElement(structure, element);
        }
    }
    if (rc == 0)
        rc = QueryString(context, "repeatmin", &text, &present);
    if (rc == 0 && present)
        rc = StructureSetRepeatMin(structure, 1, text.get());
    if (rc == 0)
        rc = QueryString(context, "repeatmax", &text, &present);
    if (rc == 0 && present)
        rc = StructureSetRepeatMax(structure, 1, text.get());
    // A value other than fixed or variable is passed over without an error and leaves the order as
    // it was.
    if (rc == 0) {
        XmlText order(reader, "order");
        if (order.present()) {
            if (strcmp(order.get(), "fixed") == 0)
                rc = StructureSetOrder(structure, ORDER_FIXED);
            else if (strcmp(order.get(), "variable") == 0)
                rc = StructureSetOrder(structure, ORDER_VARIABLE);
        }
    }
    bool flag = false;
    if (rc == 0 && QueryBoolean(reader, "disabled", &flag))
        rc = StructureSetDisabled(structure, flag);
    if (rc == 0 && QueryBoolean(reader, "debug", &flag))
        rc = StructureSetDebug(structure, flag);
    if (rc == 0 && QueryBoolean(reader, "floating", &flag))
        rc = StructureSetFloating(structure, flag);
    // One colour variable serves both attributes. That works because each setter is called only
    // right after its own query succeeded.
    RGBCOLOR color = {};
    if (rc == 0 && QueryColor(reader, "strokecolor", &color))
        rc = StructureSetStrokeColor(structure, &color);
    if (rc == 0 && QueryColor(reader, "fillcolor", &color))
        rc = StructureSetFillColor(structure, &color);
    if (rc == 0)
        rc = QueryString(context, "valueexpression", &text, &present);
    if (rc == 0 && present)
        rc = StructureSetValueExpression(structure, text.get());
    if (rc == 0)
        rc = QueryString(context, "consists-of", &text, &present);
    // Like the start structure, the building block may be named before it is defined, so the
    // lookup may create it.
    if (rc == 0 && present) {
        HSTRUCTURE block = nullptr;
        rc = StructureReaderFindOrCreateStructure(context, 0, text.get(), true, true, "Building Block Structure",
                                                  &block);
        if (rc == 0)
            rc = StructureSetBuildingBlock(structure, block);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Looks for the structure as the waiting side of a link, the first of the pair; being somebody's
// postponed parent does not count.
bool ParentPending(StructureReader *context, HSTRUCTURE structure)
{
    for (const auto &link : context->pendingParents)
        if (link.first == structure)
            return true;
    return false;
}

// Whether a structure may still change once the parent links that wait for
// the end of the file are set.
bool Unsettled(StructureReader *context, HSTRUCTURE structure)
{
    // Only link.first matters, since that is the structure that still lacks its parent and whose
    // elements may change when it gets one.
    for (const auto &link : context->pendingParents)
        if (Affects(link.first, structure))
            return true;
    return false;
}

// The steps depend on their order: the name is needed for the lookup, the structure for its
// attributes, and the parent is chosen while the stack still holds only the enclosing structures.
RC StructureStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    int32_t id = 0;
    StructureReaderQueryIntAttribute(reader, "id", &id, nullptr);
    OwnedString name;
    bool found = false;
    RC rc = QueryString(context, "name", &name, &found);
    if (rc != 0)
        return rc;
    // Gives an unnamed structure a name from a running count, so that two of them do not fall
    // together in the lookup by name. With the count at 2, the next becomes Unnamed-3.
    if (!found) {
        context->unnamedCount++;
        char text[32];
        snprintf(text, sizeof text, "Unnamed-%d", static_cast<int>(context->unnamedCount));
        rc = StringCreateFromUtf8String(name.out(), context->factory, text);
        if (rc != 0)
            return FAIL(rc);
    }
    // This structure is not on the stack yet, so anything there encloses it and the top is its
    // direct container.
    const bool nested = !context->structures.empty();
    HSTRUCTURE structure = nullptr;
    rc = StructureReaderFindOrCreateStructure(context, static_cast<uint32_t>(id), name.get(), !nested, false,
                                              "Structure", &structure);
    if (rc != 0)
        return rc;
    HSTRUCTURE enclosing = nested ? context->structures.back() : nullptr;
    StructureElement *parentElement = nullptr;
    // Lets the enclosing structure fill in what it inherits and asks it for an inherited structure
    // element of this name. If there is one, the nested structure is derived from it.
    if (nested) {
        rc = StructureFillDerivedElements(enclosing, name.get(), ELEMENT_STRUCTURE, &parentElement);
        if (rc == 0 && parentElement)
            rc = DeriveNestedStructure(context, structure, parentElement);
        if (rc != 0)
            return FAIL(rc);
    }
    // Comes after the derivation, so that what the element states itself is written last.
    rc = StructureAttributes(reader, context, structure);
    if (rc != 0)
        return rc;
    OwnedString extends;
    rc = QueryString(context, "extends", &extends, &found);
    if (rc != 0)
        return rc;
    if (found) {
        try {
            context->extending.insert(structure);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        HSTRUCTURE parent = nullptr;
        rc = StructureReaderFindOrCreateStructure(context, 0, extends.get(), true, true, "Parent Structure", &parent);
        if (rc != 0)
            return rc;
        bool placeholder = false;
        // Needs its own test because the structure is not on the stack that the next test
        // searches. Both cases report an error and read on without setting the link.
        if (parent == structure) {
            HSTRING own = nullptr;
            StructureQueryName(structure, &own);
            Message(context, SEVERITY_ERROR, 0, true, "Structure defined as its own parent: '%s'", Utf8(own));
        } else if (std::find(context->structures.begin(), context->structures.end(), parent) !=
                   context->structures.end()) {
            // A structure that encloses it: the copy of its elements would
            // hold the structure again.
            HSTRING own = nullptr;
            HSTRING parentName = nullptr;
            StructureQueryName(structure, &own);
            StructureQueryName(parent, &parentName);
            Message(context, SEVERITY_ERROR, 0, true, "Structure '%s' cannot extend '%s': it would contain itself",
                    Utf8(own), Utf8(parentName));
        } else if ((StructureQueryIsPlaceholder(parent, &placeholder) == 0 && placeholder) ||
                   Unsettled(context, parent) || (nested && (parentElement || DerivationPending(context)))) {
            // Also a parent whose own parent comes later, or a nested
            // structure's: it has not all its elements yet.  And the parent
            // of a nested structure that stands, or may stand once its
            // enclosing structure's parent is set, for that parent's nested
            // structure of its name: it derives from that one, and the link
            // is left at the end.
            try {
                // If B extends A and stands before A in the file, the lookup has just made A as a
                // placeholder, and the pair B, A waits here. Setting it now would derive from a
                // structure without its elements.
                context->pendingParents.emplace_back(structure, parent);
            } catch (const std::bad_alloc &) {
                return FAIL(RC_OUT_OF_MEMORY);
            }
        } else {
            // The parent has been read and nothing pending can change it, so the link can be set
            // at once.
            rc = SetParentChecked(context, structure, parent, false);
            if (rc != 0)
                return rc;
        }
    } else if (nested) {
        // Without an extends attribute a nested structure may still inherit. If Outer2 extends
        // Outer1 and both hold a structure Header, the Header in Outer2 gets the one in Outer1 as
        // parent. With no enclosing parent the count stays 0 and the loop does not run.
        HSTRUCTURE enclosingParent = nullptr;
        rc = StructureQueryParent(enclosing, &enclosingParent);
        int32_t count = 0;
        if (rc == 0 && enclosingParent)
            rc = StructureQueryElementCount(enclosingParent, &count);
        for (int32_t i = 0; rc == 0 && i < count; ++i) {
            StructureElement *candidate = nullptr;
            HSTRING candidateName = nullptr;
            rc = StructureQueryElementByIndex(enclosingParent, i, &candidate);
            if (rc == 0)
                rc = StructureElementQueryName(candidate, &candidateName);
            // A failed query also leaves by this continue: the loop condition then ends the loop,
            // and the check after it returns the error.
            if (rc != 0 || !candidateName || StringCompare(candidateName, name.get()) != 0)
                continue;
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            StructureElementQueryType(candidate, &kind);
            if (kind == ELEMENT_STRUCTURE) {
                HSTRUCTURE parent = nullptr;
                rc = StructureElementStructureQueryStructure(candidate, &parent);
                if (rc == 0 && parent && parent != structure)
                    rc = SetParentChecked(context, structure, parent, false);
            } else {
                Message(context, SEVERITY_FATAL, 0, true,
                        "Error setting parent for structure '%s': parent is no structure", Utf8(name.get()));
            }
            break;
        }
        if (rc != 0)
            return FAIL(rc);
    }
    rc = TakeComment(context, structure, nullptr);
    if (rc != 0)
        return rc;
    try {
        // Pushed last, once everything above has succeeded; from here on, elements that are read
        // belong to this structure.
        context->structures.push_back(structure);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// Closes the structure on top of the stack and delivers it to its container, which only the stack
// identifies.
RC StructureEnd(xmlTextReaderPtr, StructureReader *context)
{
    // Taking the top of an empty stack would be undefined, so an end without an open structure
    // fails the reading instead.
    if (context->structures.empty()) {
        Message(context, SEVERITY_FATAL, 0, true, "Error parsing grammar: structure stack is empty");
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    HSTRUCTURE structure = context->structures.back();
    // With no name to stop at, this takes in the inherited elements that are still missing. It
    // must happen before the structure is handed on.
    RC rc = StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr);
    if (rc != 0)
        return FAIL(rc);
    // The pop comes before the test, because what remains on the stack tells a nested structure
    // from a top-level one and is where the nested one is appended.
    context->structures.pop_back();
    if (!context->structures.empty()) {
        StructureElement *own = nullptr;
        rc = StructureQueryStructureElement(structure, &own);
        if (rc == 0)
            rc = AppendAsRead(context, own);
    } else {
        // Only a floating structure asks for its parent here and is registered with it; in either
        // case the top-level structure then becomes a node of the grammar.
        bool floating = false;
        HSTRUCTURE parent = nullptr;
        rc = StructureQueryFloating(structure, &floating);
        if (rc == 0 && floating)
            rc = StructureQueryParent(structure, &parent);
        if (rc == 0 && parent)
            rc = StructureAddFloatingStructure(parent, structure);
        if (rc == 0)
            rc = GrammarAddNode(context->grammar, structure);
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace readerimpl
