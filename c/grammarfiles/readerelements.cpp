// Grammar reader: the element kinds' start and end actions, with their masks,
// fixed values, descriptions and scripts.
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

// Elements stand inside a structure and never inside another element.
RC CheckElementPlace(StructureReader *context, const char *kind)
{
    // The context keeps the open structures as a stack, so an empty one means that no structure
    // tag is open. This runs before anything is created, so a misplaced tag leaves no new element
    // behind.
    if (context->structures.empty()) {
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: element '%s' outside any structure", kind);
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    // Most start actions set context->element and ElementEnd clears it, so a set pointer here
    // means the earlier element's end tag has not been handled yet.
    if (context->element) {
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: element '%s' inside another element", kind);
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    return 0;
}

// Creates the element of an element start tag and derives it from the
// same-named element of the enclosing structure's parent.
RC CreateCurrentElement(StructureReader *context, HSTRING name, STRUCTURE_ELEMENT_TYPE kind, StructureElement **element)
{
    // The query's result is not checked, so a tag whose id cannot be read does not stop here; the
    // element is then requested with whatever id holds, which starts as 0.
    int32_t id = 0;
    StructureReaderQueryIntAttribute(context->xml, "id", &id, nullptr);
    RC rc = StructureReaderCreateElement(context, static_cast<uint32_t>(id), name, kind, false, "Element", element);
    if (rc != 0)
        return rc;
    return 0;
}

// The shared start of every element kind: its place, its name, the element
// made (or found) for its identifier and, unless the kind reads attributes
// first, its derivation.  An element skipped for a missing name gives 0 and
// no element.
RC BeginElement(StructureReader *context, const char *kindName, STRUCTURE_ELEMENT_TYPE kind, bool derive,
                OwnedString *name, StructureElement **element)
{
    *element = nullptr;
    // Place is checked before name, and both before creation. Since *element is null from the
    // start, callers have to test both results: a non-zero code is a failure, while 0 with a null
    // element means the tag was skipped and context->element must stay untouched.
    RC rc = CheckElementPlace(context, kindName);
    bool found = false;
    if (rc == 0)
        rc = ElementName(context, kindName, name, &found);
    if (rc != 0 || !found)
        return rc;
    // The new element stays in this local until every step has succeeded, so a caller never
    // receives one whose factory or derivation step failed.
    StructureElement *made = nullptr;
    rc = CreateCurrentElement(context, name->get(), kind, &made);
    // The factory has to be in place before derivation and before StringStart sets the length,
    // delimiter and encoding.
    if (rc == 0 && kind == ELEMENT_STRING)
        rc = StructureElementStringSetStringFactory(made, context->factory);
    // With derive set, the caller's own attributes are applied on top of the derived element.
    // GrammarRefStart and OffsetStart pass false and call DeriveElement themselves at the point
    // that suits them.
    if (rc == 0 && derive)
        rc = DeriveElement(context, name->get(), kind, made);
    if (rc == 0)
        *element = made;
    return rc;
}

RC BinaryStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "binary", ELEMENT_BINARY, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    // From here until ElementEnd the element is the open one, which is how the mask, fixed value,
    // description and script actions for nested tags find it.
    context->element = element;
    ValueForm form;
    // The form tells the attribute reader what kind of value to expect. It is fixed for this kind,
    // whereas NumberStart has to work it out from the element.
    form.type = VALUE_BINARY;
    rc = StructureReaderReadElementAttributes(context, form, element);
    OwnedString length;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool present = false;
    if (rc == 0)
        rc = LengthOf(context, &length, &unit, &present);
    // The setter runs first, as an argument. CheckedLength then receives its result together with
    // the length text and the element name, and what it returns decides whether reading goes on.
    // The other element kinds use the same pattern.
    if (rc == 0 && present)
        rc = CheckedLength(context, StructureElementBinarySetLength(element, 0, length.get(), unit), length.get(),
                           name.get());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC CustomStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "custom", ELEMENT_CUSTOM, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    {
        XmlText script(reader, "script");
        // Zero stands for no usable reference, whether the attribute is missing or its text gives
        // no id, and then no lookup is made.
        uint32_t id = script.present() ? ParseIdReference(script.get()) : 0;
        if (id != 0) {
            HSCRIPT found_script = nullptr;
            // The lookup happens now, so it can find only scripts the grammar already holds. A
            // failed lookup leaves rc at 0, and the element is read on without a script.
            if (GrammarQueryScriptByID(context->grammar, static_cast<int32_t>(id), &found_script) == 0 && found_script)
                rc = StructureElementCustomSetScript(element, found_script);
        }
    }
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, ValueForm(), element);
    OwnedString length;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool present = false;
    if (rc == 0)
        rc = LengthOf(context, &length, &unit, &present);
    if (rc == 0 && present)
        rc =
            CheckedLength(context, StructureElementSetLength(element, 0, length.get(), unit), length.get(), name.get());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarRefStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "grammarref", ELEMENT_GRAMMAR_REF, false, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    // One text and one flag serve all three queries below, so each result must be used before the
    // next query replaces it.
    OwnedString text;
    bool present = false;
    rc = QueryString(context, "filename", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementGrammarRefSetFileName(element, text.get());
    if (rc == 0)
        rc = QueryString(context, "uti", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementGrammarRefSetUTI(element, text.get());
    if (rc == 0)
        rc = QueryString(context, "fileextension", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementGrammarRefSetFileExtension(element, text.get());
    // Derivation waits until the element's own file name, UTI and file extension are set, unlike
    // in the kinds that derive inside BeginElement.
    if (rc == 0)
        rc = DeriveElement(context, name.get(), ELEMENT_GRAMMAR_REF, element);
    ValueForm form;
    form.type = VALUE_NUMBER_SIGNED;
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, form, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC NumberStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "number", ELEMENT_NUMBER, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    int32_t value = 0;
    StructureReaderQueryByteAlignment(reader, &value);
    // Zero counts as not stated: the setter is then not called, and the alignment the element got
    // from creation or derivation stays.
    if (value != 0)
        rc = StructureElementNumberSetByteAlignment(element, static_cast<BYTE_ALIGNMENT>(value));
    if (rc == 0) {
        // A float that derives, or may, keeps the length the file gives it,
        // its own or its parent's; one that does not has its kind's default
        // length by now, which a float's type replaces as the editor's does.
        StructureElement *parent = nullptr;
        StructureElementQueryParent(element, &parent);
        // Only the newest deferred entry is compared, because derivation for this element has just
        // run and a later element cannot have added one yet. Example: with no parent but a
        // matching entry, the type is still set as written, because a parent may turn up later.
        const bool deferred =
            !context->deferredDefaults.empty() && context->deferredDefaults.back().element == element;
        StructureReaderQueryNumberType(reader, &value);
        if (value != 0 && (parent || deferred))
            rc = StructureElementNumberSetTypeAsWritten(element, static_cast<NUMBER_TYPE>(value));
        else if (value != 0)
            rc = StructureElementNumberSetType(element, static_cast<NUMBER_TYPE>(value));
    }
    if (rc == 0) {
        XmlText text(reader, "signed");
        if (text.present())
            rc = StructureElementNumberSetSigned(element, ParseSigned(text.get()));
    }
    OwnedString text;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool present = false;
    if (rc == 0)
        rc = LengthOf(context, &text, &unit, &present);
    if (rc == 0 && present)
        rc = CheckedLength(context, StructureElementNumberSetLength(element, 0, text.get(), unit), text.get(),
                           name.get());
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    if (rc == 0)
        StructureReaderQueryEndian(reader, &endian);
    // An endianness left undefined is not written, so a derived or default one survives.
    if (rc == 0 && endian != ENDIAN_UNDEFINED)
        rc = StructureElementNumberSetEndianess(element, endian);
    if (rc == 0)
        rc = QueryString(context, "valueexpression", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementNumberSetValueExpression(element, text.get());
    // The form is built from the element itself, so the type, sign, length and endianness above
    // must be set first. Moved further up, this call would read the attributes by the element's
    // earlier settings.
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, ElementValueForm(element), element);
    if (rc == 0) {
        XmlText display(reader, "display");
        if (display.present())
            rc = StructureElementNumberSetDisplay(element, ParseDisplay(display.get(), true));
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC OffsetStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "offset", ELEMENT_OFFSET, false, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    rc = DeriveElement(context, name.get(), ELEMENT_OFFSET, element);
    OwnedString text;
    bool present = false;
    if (rc == 0)
        rc = QueryString(context, "references", &text, &present);
    StructureElement *parent = nullptr;
    // The parent matters only when the tag names no target. With an own target this query is
    // skipped and parent stays null, which the branches below rely on.
    if (rc == 0 && !present)
        rc = StructureElementQueryParent(element, &parent);
    if (rc == 0 && present) {
        HSTRUCTURE referenced = nullptr;
        // The target is requested by name, with 0 in place of an id. Any failure here skips the
        // remaining steps, since each of them tests rc.
        rc = StructureReaderFindOrCreateStructure(context, 0, text.get(), true, true, "Offset Structure Reference",
                                                  &referenced);
        if (rc == 0)
            rc = StructureElementOffsetSetReferencedStructure(element, referenced);
    } else if (rc == 0 && !parent) {
        // Without a target of its own a derived offset has its parent's; one
        // that may still derive waits to know.
        if (!context->deferredDefaults.empty() && context->deferredDefaults.back().element == element) {
            DeferredDefaults &deferred = context->deferredDefaults.back();
            deferred.referencesOwnName = true;
            try {
                // The name is copied because the OwnedString ends with this call, while the
                // deferred entry outlives it. The copy can throw, and the exception is turned into
                // a result code here so that it does not leave the start action.
                deferred.name = Utf8(name.get());
            } catch (const std::bad_alloc &) {
                rc = FAIL(RC_OUT_OF_MEMORY);
            }
        } else {
            rc = ReferenceOwnName(context, element, name.get());
        }
    }
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    if (rc == 0)
        rc = LengthOf(context, &text, &unit, &present);
    if (rc == 0 && present)
        rc = CheckedLength(context, StructureElementOffsetSetLength(element, 0, text.get(), unit), text.get(),
                           name.get());
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    if (rc == 0)
        StructureReaderQueryEndian(reader, &endian);
    if (rc == 0 && endian != ENDIAN_UNDEFINED)
        rc = StructureElementOffsetSetEndianess(element, endian);
    if (rc == 0) {
        XmlText size(reader, "referenced-size");
        if (size.present()) {
            StructureElement *sizeElement = nullptr;
            // The size element is requested by id, without a name and as a number, because the
            // reference says nothing else about it.
            rc = StructureReaderCreateElement(context, ParseIdReference(size.get()), nullptr, ELEMENT_NUMBER, true,
                                              "Referenced size element", &sizeElement);
            if (rc == 0)
                rc = StructureElementOffsetSetReferencedSizeElement(element, sizeElement);
        }
    }
    if (rc == 0) {
        XmlText relative(reader, "relative-to");
        // Only text that begins with the three characters "id:" is treated as a reference.
        // Anything else is passed over without a message and leaves the offset's base as it is.
        if (relative.present() && strncmp(relative.get(), "id:", 3) == 0) {
            uint32_t id = ParseIdReference(relative.get());
            Entry *entry = id != 0 ? context->byId.find(id) : nullptr;
            StructureElement *target = nullptr;
            // An id of 0 skips the search and ends here too. The error is only reported: rc stays
            // 0 and target stays null, so the offset is read on without a base from this tag.
            if (!entry) {
                Message(context, SEVERITY_ERROR, 0, true, "No element with unique ID '%d' found", static_cast<int>(id));
            } else if (entry->element) {
                target = entry->element;
            } else if (entry->structure) {
                // An id may belong to a structure as well as to an element. The setter below takes
                // an element, so a structure is represented by the element queried from it.
                rc = StructureQueryStructureElement(entry->structure, &target);
            }
            if (rc == 0 && target)
                rc = StructureElementOffsetSetRelativeTo(element, target);
            // Only offsets whose base was really set are recorded. The list holds plain pointers
            // to the elements.
            if (rc == 0 && target) {
                try {
                    context->relativeOffsets.push_back(element);
                } catch (const std::bad_alloc &) {
                    rc = FAIL(RC_OUT_OF_MEMORY);
                }
            }
        }
    }
    if (rc == 0)
        rc = QueryString(context, "additional", &text, &present);
    if (rc == 0 && present) {
        // The additional value's unit has an attribute of its own, so that an
        // offset with both in bits stays well-formed.
        XmlText additionalUnit(reader, "additionalunit");
        // Only the exact text "bit" selects bits. A missing attribute, or a spelling such as
        // "bits", gives bytes.
        LENGTH_UNIT additional =
            additionalUnit.present() && strcmp(additionalUnit.get(), "bit") == 0 ? LENGTH_UNIT_BITS : LENGTH_UNIT_BYTES;
        rc = StructureElementOffsetSetAdditional(element, 0, text.get(), additional);
    }
    if (rc == 0) {
        XmlText display(reader, "display");
        if (display.present())
            rc = StructureElementOffsetSetDisplay(element, ParseDisplay(display.get(), false));
    }
    if (rc == 0)
        rc = QueryString(context, "valueexpression", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementOffsetSetValueExpression(element, text.get());
    bool follow = false;
    // QueryBoolean's own result says whether there is a value to apply. Without one the setter is
    // not called, so a derived setting is not overwritten with false.
    if (rc == 0 && QueryBoolean(reader, "follownullreference", &follow))
        rc = StructureElementOffsetSetFollowNullReference(element, follow);
    ValueForm form = ElementValueForm(element);
    // The form comes from the element, so it follows the settings made above, but its type is then
    // replaced: an offset's values are read as signed numbers whatever type the element reported.
    form.type = VALUE_NUMBER_SIGNED;
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, form, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ScriptElementStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "scriptelement", ELEMENT_SCRIPT, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    // No script is read here. A nested script tag brings it, and PlaceScript attaches it to this
    // open element.
    context->element = element;
    ValueForm form;
    form.type = VALUE_STRING;
    rc = StructureReaderReadElementAttributes(context, form, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StringStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "string", ELEMENT_STRING, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    context->element = element;
    // What the element states itself, each as the writer wrote it: the
    // type, the length and the delimiter are its own whatever its type (a
    // length a terminated string keeps serves an element that derives from
    // it as a counted one), and a type without one inherits it.
    {
        XmlText type(reader, "type");
        if (type.present()) {
            const char *t = type.get();
            // The comparison is exact and case-sensitive, with 0 as the mark for no match. For
            // example "pascal" selects the pascal type, while "Pascal" matches nothing and goes to
            // the warning below.
            int32_t value = strcmp(t, "fixed-length") == 0           ? STRING_LENGTH_FIXED
                            : strcmp(t, "zero-terminated") == 0      ? STRING_LENGTH_ZERO_TERMINATED
                            : strcmp(t, "pascal") == 0               ? STRING_LENGTH_PASCAL
                            : strcmp(t, "delimiter-terminated") == 0 ? STRING_LENGTH_DELIMITER_TERMINATED
                                                                     : 0;
            if (value == 0) {
                // Read as it would be written: a string is fixed-length unless
                // it says otherwise.
                Message(context, SEVERITY_WARNING, 0, true, "Unknown string type '%s' of element '%s': fixed-length", t,
                        Utf8(name.get()));
                value = STRING_LENGTH_FIXED;
            }
            rc = StructureElementStringSetTypeAsWritten(element, static_cast<STRING_LENGTH_TYPE>(value));
        }
    }
    if (rc == 0) {
        int64_t number = 0;
        OwnedString text;
        bool present = false;
        // A string's length is fetched both as a number and as text, and both go to the setter. No
        // unit is requested, hence the null argument, whereas the other kinds use LengthOf with a
        // unit.
        rc = QueryLength(context, &number, &text, nullptr, &present);
        if (rc == 0 && present)
            rc = CheckedLength(context, StructureElementStringSetLength(element, number, text.get()), text.get(),
                               name.get());
    }
    if (rc == 0) {
        XmlText delimiter(reader, "delimiter");
        if (delimiter.present()) {
            std::vector<uint8_t> bytes;
            // Text that cannot be read as hex bytes fails the whole start action, unlike an
            // unknown type, which only gives a warning.
            rc = GrammarFileReadHexBytes(delimiter.get(), &bytes);
            if (rc == 0)
                rc = StructureElementStringSetDelimiter(element, bytes.data(), bytes.size());
        }
    }
    if (rc == 0) {
        XmlText encoding(reader, "encoding");
        if (encoding.present())
            rc = StructureElementStringSetEncoding(element, encoding.get());
    }
    ValueForm form;
    form.type = VALUE_STRING;
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, form, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ElementEnd(xmlTextReaderPtr, StructureReader *context)
{
    if (!context->element) {
        TRACE_ERROR("No element to end");
        return FAIL(RC_INVALID_PARAMETER);
    }
    StructureElement *element = context->element;
    // The field is cleared before anything below can fail, so the element no longer counts as open
    // on any path and a following sibling passes CheckElementPlace.
    context->element = nullptr;
    if (context->structures.empty())
        return FAIL(RC_GRAMMAR_STRUCTURE);
    // Appending waits for the end tag, so the element already has its masks, fixed values,
    // description and script when it enters the structure. StructRefStart appends at its start tag
    // instead.
    RC rc = AppendAsRead(context, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructRefStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    // Clearing this first keeps a script under a skipped or failed structref from being attached
    // to the previous one.
    context->structRef = nullptr;
    OwnedString name;
    StructureElement *element = nullptr;
    RC rc = BeginElement(context, "structref", ELEMENT_STRUCTURE_REF, true, &name, &element);
    if (rc != 0 || !element)
        return rc;
    OwnedString text;
    bool present = false;
    if (rc == 0)
        rc = QueryString(context, "structure", &text, &present);
    if (rc == 0) {
        HSTRUCTURE referenced = nullptr;
        // Without a structure attribute the element's own name is the target. For example a
        // structref named "Header" with no such attribute refers to the structure "Header".
        rc = StructureReaderFindOrCreateStructure(context, 0, present ? text.get() : name.get(), true, true,
                                                  "Structure Reference", &referenced);
        if (rc == 0)
            rc = StructureElementStructureRefSetStructure(element, referenced);
    }
    if (rc == 0)
        rc = StructureReaderReadElementAttributes(context, ValueForm(), element);
    if (rc == 0)
        rc = AppendAsRead(context, element);
    // The element is already appended and was never put in context->element, so this separate
    // pointer is how PlaceScript reaches it for a nested script. It is set only once every step
    // has succeeded.
    if (rc == 0)
        context->structRef = element;
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC MaskStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    // A mask needs an open element and cannot be nested in another mask. The kind of the element
    // is not tested until MaskEnd.
    if (!context->element || context->mask) {
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: element '%s' outside a number element", "mask");
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    // The mask is created straight into the context, where nested fixed values and descriptions
    // find it. It stays there until MaskEnd takes it out.
    RC rc = MaskCreate(&context->mask);
    if (rc != 0)
        return FAIL(rc);
    OwnedString name;
    bool present = false;
    rc = QueryString(context, "name", &name, &present);
    if (rc == 0 && present)
        rc = MaskSetName(context->mask, name.get());
    XmlText value(reader, "value");
    // Base 0 lets the prefix choose the radix: "0x1F" gives 31, "010" is octal and gives 8, and
    // "12" gives 12. Text without leading digits gives 0, and a number too large for the type
    // gives its maximum.
    if (rc == 0 && value.present())
        rc = MaskSetValue(context->mask, strtoull(value.get(), nullptr, 0));
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC MaskEnd(xmlTextReaderPtr, StructureReader *context)
{
    Mask *mask = context->mask;
    context->mask = nullptr;
    if (!mask)
        return 0;
    // The kind stays ELEMENT_NONE when no element is open, so that case takes the same path as an
    // element that is not a number: a message, and a result of 0 so that reading goes on.
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = 0;
    if (context->element)
        StructureElementQueryType(context->element, &kind);
    if (kind == ELEMENT_NUMBER) {
        rc = StructureElementNumberAddMask(context->element, mask);
        if (rc != 0)
            REPORT_RC(rc);
    } else {
        HSTRING name = nullptr;
        MaskQueryName(mask, &name);
        Message(context, SEVERITY_ERROR, 0, true, "Mask '%s' outside a number element is skipped", Utf8(name));
    }
    // The mask is destroyed here whether or not it was added, and a failed addition is still
    // returned afterwards.
    if (MaskDestroy(mask) != 0)
        REPORT_DESTROY("Mask", "MaskDestroy");
    return rc;
}

RC FixedValuesStart(xmlTextReaderPtr, StructureReader *context, bool *)
{
    if (!context->element)
        return 0;
    // The flag is cleared at the start tag, before any value is read, so even an empty list marks
    // the element's fixed values as its own.
    RC rc = StructureElementSetFixedValuesDerived(context->element, false);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC FixedValueStart(xmlTextReaderPtr reader, StructureReader *context, bool *)
{
    if (context->fixedValue) {
        Message(context, SEVERITY_ERROR, LOG_FLAG_HIGHLIGHT, true,
                "Error in grammar reading: element '%s' inside another fixed value", "fixedvalue");
        return FAIL(RC_GRAMMAR_STRUCTURE);
    }
    if (!context->element) {
        TRACE_INFO("Fixed value outside an element dropped");
        return 0;
    }
    // The value text is read by the form of the open element, also when the value stands inside a
    // mask. This works because the element's start action has applied its attributes before nested
    // tags arrive.
    ValueForm form = ElementValueForm(context->element);
    // Here and for a missing value attribute the tag is skipped with a message and a result of 0.
    // context->fixedValue stays null, and FixedValueEnd then has nothing to do.
    if (form.type == 0) {
        HSTRING name = nullptr;
        StructureElementQueryName(context->element, &name);
        Message(context, SEVERITY_WARNING, 0, true, "Fixed value skipped: element '%s' has no value type", Utf8(name));
        return 0;
    }
    XmlText value(reader, "value");
    if (!value.present()) {
        Message(context, SEVERITY_ERROR, 0, true, "Missing attribute '%s' for element '%s'", "value", "fixedvalue");
        return 0;
    }
    RC rc = ReadValueText(context, value.get(), form, &context->fixedValue);
    if (rc != 0)
        return rc;
    OwnedString name;
    bool present = false;
    rc = QueryString(context, "name", &name, &present);
    if (rc == 0 && present)
        rc = ValueSetName(context->fixedValue, name.get());
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC FixedValueEnd(xmlTextReaderPtr, StructureReader *context)
{
    Value *value = context->fixedValue;
    context->fixedValue = nullptr;
    if (!value)
        return 0;
    // The top of ids is the tag around this one, so the fixed value's own id must already have
    // been popped when this action runs.
    int32_t enclosing = context->ids.empty() ? 0 : context->ids.back();
    RC rc = 0;
    bool taken = false;
    // A fixedvalues list can belong to a mask or to an element, and its id alone does not tell
    // which. An open mask decides: for number, mask, fixedvalues, fixedvalue, the value goes to
    // the mask and not to the number.
    if (enclosing == ID_MASK || (enclosing == ID_FIXEDVALUES && context->mask)) {
        if (context->mask) {
            rc = MaskAddFixedValue(context->mask, value);
            // A mask that accepts the value takes it over. The element branch leaves taken false,
            // so after StructureElementAddFixedValue the value is still destroyed below, as is one
            // that found no place.
            taken = rc == 0;
        }
    } else if (enclosing == ID_NUMBER || enclosing == ID_BINARY || enclosing == ID_OFFSET || enclosing == ID_STRING ||
               enclosing == ID_FIXEDVALUES) {
        if (context->element)
            rc = StructureElementAddFixedValue(context->element, value);
    }
    if (!taken && ValueDestroy(value) != 0)
        REPORT_DESTROY("Value", "ValueDestroy");
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC DescriptionEnd(xmlTextReaderPtr, StructureReader *context)
{
    if (!context->descriptionFound) {
        TRACE_INFO("No description found in element text");
        return 0;
    }
    OwnedString owned;
    // The flag and the collected text are both reset before the conversion's result is tested, so
    // a failure cannot carry old text into the next description.
    context->descriptionFound = false;
    RC rc = StringCreateFromUtf8String(owned.out(), context->factory, context->description.c_str());
    context->description.clear();
    if (rc != 0)
        return FAIL(rc);
    HSTRING text = owned.get();
    int32_t enclosing = context->ids.empty() ? 0 : context->ids.back();
    // The description goes to the innermost open tag. One inside a mask of a number finds ID_MASK
    // on top and describes the mask, although the number is open as well.
    switch (enclosing) {
    case ID_STRUCTURE:
        if (!context->structures.empty())
            rc = StructureSetDescription(context->structures.back(), text);
        break;
    case ID_GRAMMAR:
        rc = GrammarSetDescription(context->grammar, text);
        break;
    case ID_GRAMMARREF:
    case ID_NUMBER:
    case ID_BINARY:
    case ID_OFFSET:
    case ID_SCRIPTELEMENT:
    case ID_STRING:
        if (context->element)
            rc = StructureElementSetDescription(context->element, text);
        break;
    case ID_FIXEDVALUE:
        // The value remains in the context until FixedValueEnd, so a description nested in the
        // fixed value still reaches it.
        if (context->fixedValue)
            rc = ValueSetDescription(context->fixedValue, text);
        break;
    case ID_MASK:
        if (context->mask)
            rc = MaskSetDescription(context->mask, text);
        break;
    default:
        TRACE_INFO("Description string not used");
        break;
    }
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC PlaceScript(StructureReader *context, int32_t enclosing, Script *script)
{
    // Both callers destroy their script after this returns, placed or not. A missing target or an
    // unlisted enclosing tag gives 0, so such a script is dropped without an error.
    switch (enclosing) {
    case ID_NUMBER:
    case ID_BINARY:
    case ID_OFFSET:
    case ID_STRING:
        return context->element ? StructureElementSetScript(context->element, script) : 0;
    case ID_STRUCTREF:
        return context->structRef ? StructureElementSetScript(context->structRef, script) : 0;
    case ID_SCRIPTELEMENT:
        return context->element ? StructureElementScriptSetScript(context->element, script) : 0;
    case ID_SCRIPTS:
        // Scripts placed here belong to the grammar, which is also where CustomStart looks up the
        // script an element refers to by id.
        return GrammarAddScript(context->grammar, script);
    default:
        return 0;
    }
}

RC ScriptStart(xmlTextReaderPtr reader, StructureReader *context, bool *doNotPush)
{
    Script *script = nullptr;
    RC rc = ScriptCreate(&script);
    if (rc != 0)
        return FAIL(rc);
    rc = ScriptReadFromXmlReader(script, reader, context->encoding, context->logSrc);
    // The script's own id is not on the stack yet, so the top is already the enclosing tag and no
    // entry has to be skipped.
    int32_t enclosing = context->ids.empty() ? 0 : context->ids.back();
    if (rc == 0)
        rc = PlaceScript(context, enclosing, script);
    // Reached on success and on failure alike, so the script object does not outlive this call
    // when reading or placing it fails.
    if (ScriptDestroy(script) != 0)
        REPORT_DESTROY("Script", "ScriptDestroy");
    if (rc != 0)
        return FAIL(rc);
    // The script reader consumed the whole element, end tag included.
    *doNotPush = true;
    return 0;
}

RC ScriptEnd(xmlTextReaderPtr, StructureReader *context)
{
    Script *script = context->script;
    context->script = nullptr;
    // ScriptStart keeps its script in a local and never sets context->script, so a script handled
    // there leaves nothing to place here.
    if (!script)
        return 0;
    int32_t enclosing = context->ids.empty() ? 0 : context->ids.back();
    RC rc = PlaceScript(context, enclosing, script);
    ScriptDestroy(script);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace readerimpl
