// Grammar reader: the attribute forms of grammar files (booleans,
// signedness, identifiers, lengths, colours, keywords, values) and the
// attributes every element kind shares.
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

// Gives line and column 0 when no XML reader is open, so messages can also be raised outside the
// reading.
LOG_POS Position(StructureReader *context)
{
    LOG_POS position = {};
    if (context->xml) {
        position.line = xmlTextReaderGetParserLineNumber(context->xml);
        position.column = xmlTextReaderGetParserColumnNumber(context->xml);
    }
    return position;
}

// Does nothing without a log source, so callers need not check for one. Pass positioned as false
// for messages that belong to no place in the document; they carry line and column 0.
void Message(StructureReader *context, LOG_SEVERITY severity, int flags, bool positioned, const char *format, ...)
{
    if (!context->logSrc)
        return;
    LOG_POS position = {};
    if (positioned)
        position = Position(context);
    va_list args;
    va_start(args, format);
    LogSrcMessageV(context->logSrc, flags, &position, kCategory, kMessageNumber, severity, format, args);
    va_end(args);
}

// Never gives null: a missing string or a failed conversion becomes "", so the result can go
// straight to a %s.
const char *Utf8(HSTRING string)
{
    const char *text = nullptr;
    if (!string || StringQueryUTF8String(string, &text) != 0 || !text)
        return "";
    return text;
}

// The pointer is cleared even when the destruction fails, so a second call on the same variable
// does nothing.
void Release(HSTRING *string)
{
    if (*string && StringDestroy(*string) != 0)
        REPORT_DESTROY("HSTRING", "StringDestroy");
    *string = nullptr;
}

// The comparison is case-sensitive and every other text is false: "YES" and "1" both read as
// false, whereas ParseSigned does accept "YES".
bool ParseBoolean(const char *text) { return strcmp(text, "yes") == 0 || strcmp(text, "true") == 0; }

SIGNED_TYPE ParseSigned(const char *text)
{
    return strcmp(text, "TRUE") == 0 || strcmp(text, "true") == 0 || strcmp(text, "YES") == 0 ||
                   strcmp(text, "yes") == 0
               ? SIGNED_TYPE_SIGNED
               : SIGNED_TYPE_UNSIGNED;
}

// "id:" followed by a decimal number; anything else gives 0.
uint32_t ParseIdReference(const char *text)
{
    // The result 0 stands for no reference, so an "id:0" cannot be told from a missing one.
    // "id:42" gives 42.
    if (!text || strncmp(text, "id:", 3) != 0)
        return 0;
    return static_cast<uint32_t>(strtol(text + 3, nullptr, 10));
}

// A boolean attribute; absent leaves *value alone and gives false.
bool QueryBoolean(xmlTextReaderPtr reader, const char *name, bool *value)
{
    XmlText text(reader, name);
    if (!text.present())
        return false;
    *value = ParseBoolean(text.get());
    return true;
}

// The string is made with the context's factory and owned by *value. Pass null for found when it
// does not matter whether the attribute was there.
RC QueryString(StructureReader *context, const char *name, OwnedString *value, bool *found)
{
    bool present = false;
    bool cut = false;
    RC rc = XmlReaderQueryAttribute(context->xml, context->factory, name, value->out(), &present, &cut);
    if (rc != 0)
        return FAIL(rc);
    // Text that was cut short is still used; the user gets a warning and the reading goes on.
    if (cut)
        Message(context, SEVERITY_WARNING, 0, true,
                "Entity references in attribute '%s' not expanded: external, undeclared or expanding too far", name);
    // Both conditions are needed: callers pass value->get() on when found is true, so it must not
    // be null then.
    if (found)
        *found = present && value->get();
    return 0;
}

// A length attribute: "remaining" LENGTH_REMAINING, "actual" LENGTH_ACTUAL, a
// whole number, else 0 with the text (an expression).
RC QueryLength(StructureReader *context, int64_t *number, OwnedString *text, LENGTH_UNIT *unit, bool *present)
{
    // The outputs are reset before the attribute is looked up, so an absent length leaves 0 and
    // bytes. The number, text and unit may each be null, but present may not.
    if (number)
        *number = 0;
    if (unit)
        *unit = LENGTH_UNIT_BYTES;
    *present = false;
    XmlText length(context->xml, "length");
    if (!length.present())
        return 0;
    *present = true;
    const char *s = length.get();
    if (strcmp(s, "actual") == 0) {
        if (number)
            *number = LENGTH_ACTUAL;
    } else if (strcmp(s, "remaining") == 0) {
        if (number)
            *number = LENGTH_REMAINING;
    } else {
        if (number) {
            char *end = nullptr;
            errno = 0;
            // Base 0 accepts C notation: "16" and "0x10" both give 16, and "010" gives 8. The
            // whole text must be consumed without overflow, so "12+n" gives 0 rather than 12.
            long long value = strtoll(s, &end, 0);
            *number = (end && end != s && *end == 0 && errno == 0) ? value : 0;
        }
        // The text is stored for plain numbers as well as expressions, but not for the two
        // keywords, which leave it untouched.
        if (text) {
            RC rc = StringCreateFromUtf8String(text->out(), context->factory, s);
            if (rc != 0)
                return FAIL(rc);
        }
    }
    if (unit) {
        // The unit is looked at only when a length is present, and any word other than "bit"
        // leaves it at bytes.
        XmlText lengthUnit(context->xml, "lengthunit");
        if (lengthUnit.present() && strcmp(lengthUnit.get(), "bit") == 0)
            *unit = LENGTH_UNIT_BITS;
    }
    return 0;
}

// Six hexadecimal digits; anything else is traced and counts as absent.
bool ScanColor(const char *text, RGBCOLOR *color)
{
    unsigned red = 0, green = 0, blue = 0;
    // sscanf alone takes a sign or a space ("FFEE-D"): a component far out
    // of its range.
    bool digits = true;
    // The loop stops at the first character that is no hex digit. The terminating null is one, so
    // a text shorter than six characters is never read past its end. The cast is needed because
    // isxdigit is undefined for negative char values.
    for (int i = 0; i < 6 && digits; i++)
        digits = isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!digits || sscanf(text, "%02x%02x%02x", &red, &green, &blue) != 3) {
        TRACE_ERROR("Can't convert '%s' to an RGB color", text);
        return false;
    }
    // Each component is scaled from 0–255 to 0–1: "FF8000" gives 1.0, about 0.502 and 0. On a
    // failure *color is not touched.
    color->red = static_cast<float>(red) / 255.0f;
    color->green = static_cast<float>(green) / 255.0f;
    color->blue = static_cast<float>(blue) / 255.0f;
    return true;
}

// Gives false for an absent and for an unreadable colour alike, so a bad colour never stops the
// reading.
bool QueryColor(xmlTextReaderPtr reader, const char *name, RGBCOLOR *color)
{
    XmlText text(reader, name);
    return text.present() && ScanColor(text.get(), color);
}

// Tells how the texts of minval, maxval and fixedval are to be read for this element. It depends
// on the element's current sign and number type, so these should be set before it is called. A
// null element gives the default form.
ValueForm ElementValueForm(StructureElement *element)
{
    ValueForm form;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (!element || StructureElementQueryType(element, &kind) != 0)
        return form;
    SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED;
    if (kind == ELEMENT_NUMBER) {
        StructureElementNumberQuerySigned(element, &signedType);
        // No type yet (its parent comes later): floats stay as read until
        // the element is settled.
        NUMBER_TYPE numberType = static_cast<NUMBER_TYPE>(0);
        StructureElementNumberQueryType(element, &numberType);
        form.isFloat = numberType != NUMBER_INTEGER;
    }
    form.type = StructureElementTypeToValueType(kind, signedType);
    // Script and grammar-reference elements have no value type of their own;
    // their fixed values are read as their start tags read fixedval, so that
    // those the writer gives as fixedvalue children read back.
    if (kind == ELEMENT_SCRIPT)
        form.type = VALUE_STRING;
    else if (kind == ELEMENT_GRAMMAR_REF)
        form.type = VALUE_NUMBER_SIGNED;
    return form;
}

// A value attribute's text as a value of the element's form.
RC ReadValueText(StructureReader *context, const char *text, const ValueForm &form, Value **out)
{
    // *out must be null on entry, because the failure path below destroys whatever it finds there.
    RC rc = GrammarFileReadValue(text, form.type, context->factory, out);
    // The number form is set in a second step, since form.type carries only the sign and not
    // whether the number is a float.
    if (rc == 0 && (form.type == VALUE_NUMBER_SIGNED || form.type == VALUE_NUMBER_UNSIGNED))
        rc = ValueSetNumberForm(*out, form.isFloat, form.type == VALUE_NUMBER_SIGNED);
    if (rc != 0) {
        if (*out)
            ValueDestroy(*out);
        *out = nullptr;
        return FAIL(rc);
    }
    return 0;
}

// ---- Entries ----

RC TakeComment(StructureReader *context, HSTRUCTURE structure, StructureElement *element)
{
    // The comment waits in the context until the next structure or element takes it. When a
    // structure is given, the element is ignored and may be null.
    if (!context->comment)
        return 0;
    RC rc = structure ? StructureSetComment(structure, context->comment)
                      : StructureElementSetComment(element, context->comment);
    // Released whether or not it could be set, so that the comment cannot end up on a later
    // element too.
    Release(&context->comment);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---- Start and end actions ----

RC ReadValueAttribute(StructureReader *context, const char *name, const ValueForm &form, Value **value,
                      bool *present)
{
    *value = nullptr;
    // There are three outcomes: absent gives present false; blank gives present true with a null
    // value; other text gives present true with the value read from it.
    XmlText text(context->xml, name);
    *present = text.present();
    if (!text.present())
        return 0;
    // An empty text is a value of none (the writer's for an own bound that
    // is none where the parent element has one).
    const char *p = text.get();
    // The pointer p only tests for blank text; the value is read from the full text, leading
    // blanks included.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    if (*p == 0)
        return 0;
    return ReadValueText(context, text.get(), form, value);
}

// Applies the attributes shared by the element kinds. Each step runs only while rc is 0, so the
// first failure skips the rest and its code is returned. The form has to be the one
// ElementValueForm gives for this element, or bounds and fixed values would be read as the wrong
// type.
RC StructureReaderReadElementAttributes(StructureReader *context, const ValueForm &form, StructureElement *element)
{
    xmlTextReaderPtr reader = context->xml;
    OwnedString text;
    bool present = false;
    RC rc = QueryString(context, "repeatmin", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementSetRepeatMin(element, 1, text.get());
    if (rc == 0)
        rc = QueryString(context, "repeatmax", &text, &present);
    if (rc == 0 && present)
        rc = StructureElementSetRepeatMax(element, 1, text.get());
    Value *value = nullptr;
    if (rc == 0)
        rc = ReadValueAttribute(context, "minval", form, &value, &present);
    // The test is on present, not on value, because a blank minval has to reach the setter as
    // null.
    if (rc == 0 && present)
        rc = StructureElementSetMinValue(element, value);
    value = nullptr;
    if (rc == 0)
        rc = ReadValueAttribute(context, "maxval", form, &value, &present);
    if (rc == 0 && present)
        rc = StructureElementSetMaxValue(element, value);
    // Cleared again because ReadValueText needs a null pointer on entry; a bound left here would
    // be destroyed if the fixed value failed to read.
    value = nullptr;
    if (rc == 0) {
        XmlText fixed(reader, "fixedval");
        if (fixed.present() && form.type == 0) {
            // Kinds without a value type have no fixed values to compare with.
            HSTRING name = nullptr;
            StructureElementQueryName(element, &name);
            Message(context, SEVERITY_WARNING, 0, true, "Fixed value skipped: element '%s' has no value type",
                    Utf8(name));
        } else if (fixed.present()) {
            rc = ReadValueText(context, fixed.get(), form, &value);
            if (rc == 0)
                rc = StructureElementAddFixedValue(element, value);
            // The fixed value is destroyed here whether or not it was added, unlike the two
            // bounds, which this method does not destroy after setting them.
            if (value)
                ValueDestroy(value);
        }
    }
    bool flag = false;
    // An absent flag makes no call at all, so the element keeps its current setting; "no" does
    // call the setter, with false.
    if (rc == 0 && QueryBoolean(reader, "mustmatch", &flag))
        rc = StructureElementSetMustMatch(element, flag);
    if (rc == 0 && QueryBoolean(reader, "disabled", &flag))
        rc = StructureElementSetDisabled(element, flag);
    if (rc == 0 && QueryBoolean(reader, "unused", &flag))
        rc = StructureElementSetUnused(element, flag);
    RGBCOLOR color = {};
    if (rc == 0 && QueryColor(reader, "strokecolor", &color))
        rc = StructureElementSetStrokeColor(element, &color);
    if (rc == 0 && QueryColor(reader, "fillcolor", &color))
        rc = StructureElementSetFillColor(element, &color);
    // The comment is taken last, so after an earlier failure it is still pending in the context.
    if (rc == 0)
        rc = TakeComment(context, nullptr, element);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// A missing name is fatal for most kinds, but "binary", "custom" and "structref" may go without
// one: they return success with *found false. Here found must not be null, although QueryString
// allows it.
RC ElementName(StructureReader *context, const char *kind, OwnedString *name, bool *found)
{
    RC rc = QueryString(context, "name", name, found);
    if (rc != 0)
        return rc;
    if (!*found) {
        if (strcmp(kind, "binary") == 0 || strcmp(kind, "custom") == 0 || strcmp(kind, "structref") == 0) {
            TRACE_ERROR("Missing name attribute for %s element", kind);
            return 0;
        }
        if (strcmp(kind, "number") == 0)
            TRACE_ERROR("Error getting name for number");
        else
            TRACE_ERROR("Error getting name for %s element", kind);
        Message(context, SEVERITY_ERROR, 0, true, "Missing attribute '%s' for element '%s'", "name", kind);
        return FAIL(RC_XML_READ);
    }
    return 0;
}

// For callers that want the length only as text. A keyword such as "remaining" gives present true
// but sets no text, so the two must be checked separately.
RC LengthOf(StructureReader *context, OwnedString *text, LENGTH_UNIT *unit, bool *present)
{
    return QueryLength(context, nullptr, text, unit, present);
}

// The result of setting an element's length from the file: a length the
// model refuses (a negative constant) is skipped with an error, as if the
// file had none, and the reading goes on.
RC CheckedLength(StructureReader *context, RC rc, HSTRING text, HSTRING name)
{
    // Every other code passes through unchanged, success included, so the result of a setter can
    // be handed in directly.
    if (rc != RC_OUT_OF_RANGE)
        return rc;
    Message(context, SEVERITY_ERROR, 0, true, "Length '%s' not allowed as size of element '%s': it is skipped",
            Utf8(text), Utf8(name));
    return 0;
}

// An unknown text falls back to decimal, and so does "exponent" when withExponent is false.
NUMBER_DISPLAY_TYPE ParseDisplay(const char *text, bool withExponent)
{
    if (strcmp(text, "octal") == 0)
        return NUMBER_DISPLAY_OCTAL;
    if (strcmp(text, "hex") == 0)
        return NUMBER_DISPLAY_HEX;
    if (strcmp(text, "binary") == 0)
        return NUMBER_DISPLAY_BINARY;
    if (withExponent && strcmp(text, "exponent") == 0)
        return NUMBER_DISPLAY_EXPONENT;
    return NUMBER_DISPLAY_DECIMAL;
}

} // namespace readerimpl

namespace {

// The value is a plain integer so that one look-up serves several enumerations; the callers cast
// it back where needed.
struct Keyword {
    const char *text;
    int32_t value;
};

// The value of a keyword attribute; absent or unknown: 0.
template <size_t N> int32_t QueryKeyword(xmlTextReaderPtr reader, const char *name, const Keyword (&keywords)[N])
{
    // The table's size is deduced from the array, so a keyword can be added to a table without
    // changing a count. Matching is case-sensitive.
    XmlText text(reader, name);
    if (!text.present())
        return 0;
    for (const Keyword &keyword : keywords)
        if (strcmp(text.get(), keyword.text) == 0)
            return keyword.value;
    return 0;
}

} // namespace

// Success does not mean that an order was given: an absent or unknown keyword also returns 0, with
// *endian set to 0.
RC StructureReaderQueryEndian(struct _xmlTextReader *reader, ENDIAN_TYPE *endian)
{
    static const Keyword keywords[] = {{"big", ENDIAN_BIG}, {"little", ENDIAN_LITTLE}, {"dynamic", ENDIAN_DYNAMIC}};
    if (!endian)
        return FAIL(RC_INVALID_PARAMETER);
    *endian = static_cast<ENDIAN_TYPE>(QueryKeyword(reader, "endian", keywords));
    return 0;
}

// Here "no" is 1 and not 0, so an explicit "no" can be told from an attribute that is absent or
// unknown, which gives 0.
RC StructureReaderQueryByteAlignment(struct _xmlTextReader *reader, int32_t *alignment)
{
    static const Keyword keywords[] = {{"no", 1}, {"left", 2}, {"right", 3}};
    if (!alignment)
        return FAIL(RC_INVALID_PARAMETER);
    *alignment = QueryKeyword(reader, "bytealignment", keywords);
    return 0;
}

// The type is handed out as a plain integer because it can be 0 for an absent or unknown keyword;
// callers have to handle that besides the two number types.
RC StructureReaderQueryNumberType(struct _xmlTextReader *reader, int32_t *type)
{
    static const Keyword keywords[] = {{"integer", NUMBER_INTEGER}, {"float", NUMBER_FLOAT}};
    if (!type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = QueryKeyword(reader, "type", keywords);
    return 0;
}

// Makes QueryColor available with a result code. A malformed colour is no error: it returns
// success with *present false and leaves *color as it was, so callers must test *present before
// using the colour.
RC StructureReaderParseColor(struct _xmlTextReader *reader, const char *name, RGBCOLOR *color, bool *present)
{
    if (!name || !color || !present)
        return FAIL(RC_INVALID_PARAMETER);
    *present = QueryColor(reader, name, color);
    return 0;
}
