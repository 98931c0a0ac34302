/*
 * Turns a grammar in memory into the XML document that the structure reader reads back.
 * GrammarWriteToFile hands a callback to the file helper, which leads to GrammarWriteToStream;
 * that creates an XmlWriter, and the work descends from the grammar to its scripts, structures,
 * elements, fixed values and masks. An element's attributes must go out before its first child, so
 * descriptions, scripts and nested elements come after them. Much of what would be inherited is
 * left out, judged by the model's "Derived" queries or by comparison with the parent. The placing
 * hook is process-wide and guarded by a mutex.
 */
#include "structurewriter.h"
#include "structurereader.h"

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
#include "expression.h"
#include "fileutil.h"
#include "gio.h"
#include "mask.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "qoscript.h"
#include "qoxmlwriter.h"
#include "scripts.h"
#include "structure.h"
#include "value.h"
#include "valueforms.h"
#include "writerderived.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <string>

namespace {

// Every failure is reported where it happens and passed up unchanged.
#define CHECK(call)                                                                                                    \
    do {                                                                                                               \
        RC check_rc_ = (call);                                                                                         \
        if (check_rc_ != 0) {                                                                                          \
            REPORT_RC(check_rc_);                                                                                      \
            return check_rc_;                                                                                          \
        }                                                                                                              \
    } while (0)

// A component as the byte a file holds: components run from 0 to 1, and one
// beyond (a script may set any float) is taken at the nearer end, NaN as 0.
uint8_t ColorByte(float component)
{
    // Written as a negated comparison because every comparison with NaN is false: NaN ends here
    // together with 0 and the negatives and never reaches the cast.
    if (!(component > 0))
        return 0;
    // Taken before the multiplication, since a component of 2 would give 510, which a byte cannot
    // hold.
    if (component >= 1)
        return 255;
    // The cast cuts off the fraction and does not round: 0.5 gives 127.5, so 127, which a file
    // shows as 7F.
    return static_cast<uint8_t>(component * 255);
}

// What an own stroke colour (black) and an own fill colour (white) are compared with when there is
// no colour to inherit; one equal to it is left out of the file.
const RGBCOLOR kBlack = {0, 0, 0};
const RGBCOLOR kWhite = {1, 1, 1};

// An element's own colour, unless it is what the element would show
// without it: its parent element's colour, else the default.
RC WriteColorOver(XmlWriter *writer, const RGBCOLOR *color, const RGBCOLOR *parentColor, const RGBCOLOR &byDefault,
                  const char *name)
{
    // The comparison is made between bytes, not floats, as both colours pass through ColorByte.
    // Over a parent red of 0.5 an own red of 0.501 also becomes 127, so if green and blue agree as
    // well nothing is written.
    const RGBCOLOR *base = parentColor ? parentColor : &byDefault;
    return StructureWriterWriteColor(writer, color, ColorByte(base->red), ColorByte(base->green), ColorByte(base->blue),
                                     name);
}

// References by number carry the prefix, as in "id:12", which sets them apart from references by
// name. The id attribute that a structure or element has for itself is the bare number and is not
// written through here.
RC WriteId(XmlWriter *writer, const char *name, UNIQUE_ID id)
{
    return XmlWriterWriteFormatAttribute(writer, name, "id:%d", static_cast<int>(id));
}

// One form of reference serves "start", "extends", "consists-of" and the others: the structure's
// number when the document carries ids, otherwise its name. The caller must have a structure, as
// it is queried without a test.
RC WriteStructureReference(XmlWriter *writer, const char *name, HSTRUCTURE structure, bool writeIds)
{
    if (writeIds) {
        UNIQUE_ID id = 0;
        CHECK(StructureQueryID(structure, &id));
        return WriteId(writer, name, id);
    }
    // Without ids the name is all there is to refer by, so a structure without one gives no
    // attribute and the call still succeeds.
    HSTRING text = nullptr;
    CHECK(StructureQueryName(structure, &text));
    return text ? StructureWriterWriteStringAttribute(writer, text, name) : 0;
}

// The expression text when there is one, else the number when it is not 1.
// Over a parent, a count of 1 is written as well: left out, the count would
// be the parent's, and the structure or element would no longer differ from
// its parent in it.
RC WriteRepeat(XmlWriter *writer, const char *name, int64_t number, HSTRING text, bool overParent)
{
    if (text)
        return StructureWriterWriteStringAttribute(writer, text, name);
    // Without a parent, 1 gives no attribute while 0, 5 or -1 are written as they are; over a
    // parent 1 is written too. Callers ask only for counts that are not derived.
    if (number != 1 || overParent)
        return XmlWriterWriteFormatAttribute(writer, name, "%lld", static_cast<long long>(number));
    return 0;
}

// Gives null for a display that has no word in the file. Callers test for that in their condition,
// so such a display is left out and no null text reaches the writer.
const char *DisplayName(NUMBER_DISPLAY_TYPE display)
{
    switch (display) {
    case NUMBER_DISPLAY_DECIMAL:
        return "decimal";
    case NUMBER_DISPLAY_EXPONENT:
        return "exponent";
    case NUMBER_DISPLAY_HEX:
        return "hex";
    case NUMBER_DISPLAY_OCTAL:
        return "octal";
    case NUMBER_DISPLAY_BINARY:
        return "binary";
    default:
        return nullptr;
    }
}

// A number's value attribute, as the element's type and signedness take the
// value (what its mapping compares and its page shows).
RC WriteNumberValueAttribute(XmlWriter *writer, StructureElement *element, Value *value, NUMBER_DISPLAY_TYPE display,
                             const char *name)
{
    // May still be null after a successful call, and then the value is written as it stands. When
    // set, it is a Value of its own that has to be destroyed here.
    Value *formed = nullptr;
    CHECK(StructureElementNumberValueInForm(element, value, &formed));
    // The result is kept and not put through CHECK, whose early return would skip the ValueDestroy
    // below.
    RC rc = StructureWriterWriteValueAttribute(writer, formed ? formed : value, display, name);
    if (formed)
        ValueDestroy(formed);
    return rc;
}

// The element's own minimum or maximum.  One of its own that is none, where
// its parent element has one it would otherwise inherit, is an empty text.
RC WriteBound(XmlWriter *writer, StructureElement *element, StructureElement *parent, NUMBER_DISPLAY_TYPE display,
              bool maximum)
{
    // Handles both bounds, with maximum choosing the queries and the attribute name. There are
    // three outcomes: a derived bound writes nothing, an own value is written, and an own bound
    // without a value is written as an empty text only if the parent has one.
    bool derived = false;
    Value *value = nullptr;
    CHECK(maximum ? StructureElementQueryMaxValueDerived(element, &derived)
                  : StructureElementQueryMinValueDerived(element, &derived));
    CHECK(maximum ? StructureElementQueryMaxValue(element, &value) : StructureElementQueryMinValue(element, &value));
    const char *name = maximum ? "maxval" : "minval";
    if (derived)
        return 0;
    if (value)
        return WriteNumberValueAttribute(writer, element, value, display, name);
    // With a parent minimum of 5 and an own minimum of none, the file gets an empty minval;
    // without it a reading would take the 5 again. If the parent has none either, leaving the
    // attribute out says the same.
    Value *inherited = nullptr;
    if (parent)
        CHECK(maximum ? StructureElementQueryMaxValue(parent, &inherited)
                      : StructureElementQueryMinValue(parent, &inherited));
    return inherited ? XmlWriterWriteAttribute(writer, name, "") : 0;
}

// The parent is null not only for an element without one but also when the parent is of another
// kind, and then the defaults serve for comparison. The structure is needed only for its default
// signedness.
RC WriteNumberPart(XmlWriter *writer, StructureElement *element, StructureElement *parent, HSTRUCTURE structure)
{
    NUMBER_TYPE type = static_cast<NUMBER_TYPE>(0);
    CHECK(StructureElementNumberQueryType(element, &type));
    bool derived = false;
    CHECK(StructureElementNumberQueryTypeDerived(element, &derived));
    // An own type is written even when it equals the parent's; unlike alignment, signedness and
    // display below, it is not compared.
    if (!derived && type == NUMBER_INTEGER)
        CHECK(XmlWriterWriteAttribute(writer, "type", "integer"));
    else if (!derived && type == NUMBER_FLOAT)
        CHECK(XmlWriterWriteAttribute(writer, "type", "float"));
    CHECK(StructureWriterWriteElementLength(writer, element));

    BYTE_ALIGNMENT alignment = static_cast<BYTE_ALIGNMENT>(0);
    CHECK(StructureElementNumberQueryByteAlignmentDerived(element, &derived));
    CHECK(StructureElementNumberQueryByteAlignment(element, &alignment));
    BYTE_ALIGNMENT parentAlignment = static_cast<BYTE_ALIGNMENT>(0);
    if (parent)
        CHECK(StructureElementNumberQueryByteAlignment(parent, &parentAlignment));
    // Written only if it is the element's own, is set (0 has no word) and differs from the
    // parent's. Without a parent parentAlignment stays 0, so an own alignment that is set always
    // differs.
    if (!derived && alignment != 0 && alignment != parentAlignment) {
        if (alignment == BYTE_ALIGNMENT_NO)
            CHECK(XmlWriterWriteAttribute(writer, "bytealignment", "no"));
        else if (alignment == BYTE_ALIGNMENT_LEFT)
            CHECK(XmlWriterWriteAttribute(writer, "bytealignment", "left"));
        else if (alignment == BYTE_ALIGNMENT_RIGHT)
            CHECK(XmlWriterWriteAttribute(writer, "bytealignment", "right"));
    }

    SIGNED_TYPE signedType = static_cast<SIGNED_TYPE>(0);
    CHECK(StructureElementNumberQuerySignedDerived(element, &derived));
    CHECK(StructureElementNumberQuerySigned(element, &signedType));
    // The signedness to compare with is the parent's, or the structure's default when there is no
    // parent. An own unsigned in a structure that is unsigned by default writes nothing; in a
    // signed one it writes "no".
    SIGNED_TYPE defaultSigned = static_cast<SIGNED_TYPE>(0);
    if (parent)
        CHECK(StructureElementNumberQuerySigned(parent, &defaultSigned));
    else
        CHECK(StructureQueryDefaultSigned(structure, &defaultSigned));
    if (!derived && signedType != 0 && signedType != defaultSigned)
        CHECK(XmlWriterWriteAttribute(writer, "signed", signedType == SIGNED_TYPE_SIGNED ? "yes" : "no"));

    // An own byte order is written whenever it is defined, without a comparison with the parent's
    // or the structure's.
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    CHECK(StructureElementNumberQueryEndianessDerived(element, &derived));
    CHECK(StructureElementNumberQueryEndianess(element, &endian));
    if (!derived && endian != ENDIAN_UNDEFINED)
        CHECK(StructureWriterWriteEndian(writer, endian));

    // An own display that equals what the element would inherit (its
    // parent's, else decimal) is left out, and any other is written.
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    NUMBER_DISPLAY_TYPE inherited = NUMBER_DISPLAY_DECIMAL;
    CHECK(StructureElementNumberQueryDisplayDerived(element, &derived));
    CHECK(StructureElementNumberQueryDisplay(element, &display));
    if (parent)
        CHECK(StructureElementNumberQueryDisplay(parent, &inherited));
    if (!derived && display != inherited && DisplayName(display))
        CHECK(XmlWriterWriteAttribute(writer, "display", DisplayName(display)));

    // Both bounds, like the fixed values below, are written in the display in force, whether it is
    // the element's own or inherited, and even if the display attribute was left out above.
    CHECK(WriteBound(writer, element, parent, display, false));
    CHECK(WriteBound(writer, element, parent, display, true));

    Expression *expression = nullptr;
    CHECK(StructureElementNumberQueryValueExpressionDerived(element, &derived));
    CHECK(StructureElementNumberQueryValueExpression(element, &expression));
    // An expression is stored as its text and parsed again by a reading; one that has no text
    // leaves no attribute.
    if (!derived && expression) {
        HSTRING text = nullptr;
        CHECK(ExpressionQueryText(expression, &text));
        if (text)
            CHECK(StructureWriterWriteStringAttribute(writer, text, "valueexpression"));
    }
    // This is where the children begin (description, fixed values, then masks). An attribute of
    // the number has to be written above this line, because once a child is started the number's
    // start tag is closed.
    CHECK(StructureWriterWriteFixedValues(writer, element, display));
    int32_t count = 0;
    CHECK(StructureElementNumberQueryMaskCount(element, &count));
    for (int32_t i = 0; i < count; ++i) {
        Mask *mask = nullptr;
        CHECK(StructureElementNumberQueryMaskByIndex(element, i, &mask));
        CHECK(StructureWriterWriteMask(writer, mask));
    }
    return 0;
}

// Writes attributes only. An offset has no call to StructureWriterWriteFixedValues, which writes
// the description for other kinds, so StructureWriterWriteElement adds the description after this
// returns.
RC WriteOffsetPart(XmlWriter *writer, StructureElement *element, StructureElement *parent, bool writeIds)
{
    CHECK(StructureWriterWriteElementLength(writer, element));
    bool derived = false;
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    CHECK(StructureElementOffsetQueryEndianessDerived(element, &derived));
    CHECK(StructureElementOffsetQueryEndianess(element, &endian));
    if (!derived && endian != ENDIAN_UNDEFINED)
        CHECK(StructureWriterWriteEndian(writer, endian));

    // With ids the number comes from the referenced structure, so there has to be one. Without ids
    // the name is asked of the offset itself, so the reference is kept even if the structure query
    // gives null.
    HSTRUCTURE referenced = nullptr;
    CHECK(StructureElementOffsetQueryReferencedStructure(element, &referenced));
    if (writeIds && referenced) {
        CHECK(WriteStructureReference(writer, "references", referenced, true));
    } else if (!writeIds) {
        HSTRING name = nullptr;
        CHECK(StructureElementOffsetQueryReferencedStructureName(element, &name));
        if (name)
            CHECK(StructureWriterWriteStringAttribute(writer, name, "references"));
    }
    StructureElement *sizeElement = nullptr;
    CHECK(StructureElementOffsetQueryReferencedSizeElement(element, &sizeElement));
    if (sizeElement) {
        UNIQUE_ID id = 0;
        CHECK(StructureElementQueryID(sizeElement, &id));
        CHECK(WriteId(writer, "referenced-size", id));
    }
    StructureElement *relative = nullptr;
    CHECK(StructureElementOffsetQueryRelativeTo(element, &relative));
    if (relative) {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        CHECK(StructureElementQueryType(relative, &kind));
        UNIQUE_ID id = 0;
        HSTRUCTURE relativeStructure = nullptr;
        // An embedded structure is named by the structure's id and not by that of the element
        // around it, because StructureWriterWriteElement writes such an element as the structure
        // alone, with the structure's id. An element that holds no structure falls back to its own
        // id.
        if (kind == ELEMENT_STRUCTURE)
            CHECK(StructureElementStructureQueryStructure(relative, &relativeStructure));
        if (relativeStructure)
            CHECK(StructureQueryID(relativeStructure, &id));
        else
            CHECK(StructureElementQueryID(relative, &id));
        CHECK(WriteId(writer, "relative-to", id));
    }
    LENGTH_DATA *additional = nullptr;
    CHECK(StructureElementOffsetQueryAdditionalData(element, &additional, false));
    if (additional)
        CHECK(StructureWriterWriteAdditional(writer, additional, "additional"));

    Expression *expression = nullptr;
    CHECK(StructureElementOffsetQueryValueExpressionDerived(element, &derived));
    CHECK(StructureElementOffsetQueryValueExpression(element, &expression));
    if (!derived && expression) {
        HSTRING text = nullptr;
        CHECK(ExpressionQueryText(expression, &text));
        if (text)
            CHECK(StructureWriterWriteStringAttribute(writer, text, "valueexpression"));
    }
    // An own setting is written in both states, so a false here still holds over a true in the
    // parent.
    bool follow = false;
    CHECK(StructureElementOffsetQueryFollowNullReferenceDerived(element, &derived));
    CHECK(StructureElementOffsetQueryFollowNullReference(element, &follow));
    if (!derived)
        CHECK(XmlWriterWriteBoolAttribute(writer, "follownullreference", follow));
    // As a number's, against the parent's display or an offset's own
    // default, hexadecimal; an offset knows no exponent display.
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    // The starting value counts for an offset without a parent: an own hexadecimal display is then
    // left out and an own decimal one is written. For a number it is the other way round.
    NUMBER_DISPLAY_TYPE inherited = NUMBER_DISPLAY_HEX;
    CHECK(StructureElementOffsetQueryDisplayDerived(element, &derived));
    CHECK(StructureElementOffsetQueryDisplay(element, &display));
    if (parent)
        CHECK(StructureElementOffsetQueryDisplay(parent, &inherited));
    if (!derived && display != inherited && display != NUMBER_DISPLAY_EXPONENT && DisplayName(display))
        CHECK(XmlWriterWriteAttribute(writer, "display", DisplayName(display)));
    return 0;
}

// Never gives null, so the result can go straight to the writer. An unset type (0) falls under the
// default and becomes "zero-terminated", which WriteStringPart relies on.
const char *StringTypeName(STRING_LENGTH_TYPE type)
{
    switch (type) {
    case STRING_LENGTH_FIXED:
        return "fixed-length";
    case STRING_LENGTH_PASCAL:
        return "pascal";
    case STRING_LENGTH_DELIMITER_TERMINATED:
        return "delimiter-terminated";
    default:
        return "zero-terminated";
    }
}

// What the element holds itself, as a reading gives it back: an inherited
// type stays inherited (written as its own, a fixed-length type would turn
// an inherited "actual" length into "remaining"), and the length and
// delimiter it keeps are written whatever its type, since an element that
// derives from it may use them.
RC WriteStringPart(XmlWriter *writer, StructureElement *element)
{
    STRING_LENGTH_TYPE type = static_cast<STRING_LENGTH_TYPE>(0);
    bool derived = false;
    CHECK(StructureElementStringQueryType(element, &type));
    CHECK(StructureElementStringQueryTypeDerived(element, &derived));
    // No type anywhere maps as a zero-terminated string, which a reading of
    // no type would not give (it would make the string fixed-length).
    if (!derived || type == 0)
        CHECK(XmlWriterWriteAttribute(writer, "type", StringTypeName(type)));
    CHECK(StructureWriterWriteElementLength(writer, element));
    // This asks for the delimiter the element keeps itself, not the one in force, so a parent's
    // delimiter is not copied into each element that derives from it. An empty one writes nothing.
    const GROW_ARRAY64 *delimiter = nullptr;
    CHECK(StructureElementStringQueryOwnDelimiter(element, &delimiter));
    if (delimiter && delimiter->count > 0) {
        std::string hex;
        static const char digits[] = "0123456789ABCDEF";
        const uint8_t *bytes = static_cast<const uint8_t *>(delimiter->items);
        for (uint64_t i = 0; i < delimiter->count; ++i) {
            // Two digits for each byte, the high four bits first: a carriage return and a line
            // feed become "0D0A". Bytes of 0 are kept too, because the loop goes by the count and
            // not by a terminator.
            hex += digits[bytes[i] >> 4];
            hex += digits[bytes[i] & 15];
        }
        CHECK(XmlWriterWriteAttribute(writer, "delimiter", hex.c_str()));
    }
    const char *encoding = nullptr;
    CHECK(StructureElementStringQueryEncodingDerived(element, &derived));
    CHECK(StructureElementStringQueryEncoding(element, &encoding));
    if (!derived && encoding)
        CHECK(XmlWriterWriteAttribute(writer, "encoding", encoding));
    // Comes last because it starts children (description and fixed values), after which the
    // string's start tag takes no more attributes.
    return StructureWriterWriteFixedValues(writer, element, static_cast<NUMBER_DISPLAY_TYPE>(0));
}

// Writes the attributes that elements of different kinds share, and has to be called directly
// after the start tag. The parent is passed even when it is of another kind, since these settings
// do not depend on the kind.
RC WriteCommonAttributes(XmlWriter *writer, StructureElement *element, StructureElement *parent, bool writeIds)
{
    HSTRING name = nullptr;
    CHECK(StructureElementQueryName(element, &name));
    if (name)
        CHECK(StructureWriterWriteStringAttribute(writer, name, "name"));
    bool mustMatch = false;
    bool parentMustMatch = false;
    CHECK(StructureElementQueryMustMatch(element, &mustMatch));
    if (parent)
        CHECK(StructureElementQueryMustMatch(parent, &parentMustMatch));
    // Without a parent the comparison is with false, so only a true is written. Over a parent that
    // must match, an own false differs and is written as well; left out, the element would take
    // the parent's true.
    if (mustMatch != parentMustMatch)
        CHECK(XmlWriterWriteBoolAttribute(writer, "mustmatch", mustMatch));
    if (writeIds) {
        UNIQUE_ID id = 0;
        CHECK(StructureElementQueryID(element, &id));
        // An id of 0 counts as no id and is not written.
        if (id != 0)
            CHECK(XmlWriterWriteFormatAttribute(writer, "id", "%d", static_cast<int>(id)));
    }
    bool flag = false;
    bool inheritedFlag = false;
    CHECK(StructureElementQueryUnused(element, &flag));
    if (parent)
        CHECK(StructureElementQueryUnused(parent, &inheritedFlag));
    if (flag != inheritedFlag)
        CHECK(XmlWriterWriteBoolAttribute(writer, "unused", flag));
    CHECK(StructureElementQueryDisabled(element, &flag));
    if (flag)
        CHECK(XmlWriterWriteAttribute(writer, "disabled", "yes"));

    bool derived = false;
    const RGBCOLOR *color = nullptr;
    const RGBCOLOR *parentColor = nullptr;
    CHECK(StructureElementQueryStrokeColorDerived(element, &derived));
    CHECK(StructureElementQueryStrokeColor(element, &color));
    if (parent)
        CHECK(StructureElementQueryStrokeColor(parent, &parentColor));
    if (!derived && color)
        CHECK(WriteColorOver(writer, color, parentColor, kBlack, "strokecolor"));
    // Cleared before its second use, so that the parent's stroke colour cannot pass for its fill
    // colour should the query leave the pointer as it is. A null makes WriteColorOver compare with
    // white.
    parentColor = nullptr;
    CHECK(StructureElementQueryFillColorDerived(element, &derived));
    CHECK(StructureElementQueryFillColor(element, &color));
    if (parent)
        CHECK(StructureElementQueryFillColor(parent, &parentColor));
    if (!derived && color)
        CHECK(WriteColorOver(writer, color, parentColor, kWhite, "fillcolor"));

    // The starting values are those for which WriteRepeat writes nothing on an element without a
    // parent: a count of 1 and no text.
    int64_t number = 1;
    HSTRING text = nullptr;
    CHECK(StructureElementQueryRepeatMinDerived(element, &derived));
    CHECK(StructureElementQueryRepeatMin(element, &number, &text, nullptr));
    if (!derived)
        CHECK(WriteRepeat(writer, "repeatmin", number, text, parent != nullptr));
    // Both are set back because WriteRepeat prefers a text to the number: a text still there from
    // the minimum could otherwise go out as the maximum.
    number = 1;
    text = nullptr;
    CHECK(StructureElementQueryRepeatMaxDerived(element, &derived));
    CHECK(StructureElementQueryRepeatMax(element, &number, &text, nullptr));
    if (!derived)
        CHECK(WriteRepeat(writer, "repeatmax", number, text, parent != nullptr));
    return 0;
}

// Embedded structures have no entry, because StructureWriterWriteElement passes them on to
// StructureWriterWriteStructure before it asks here. A null therefore stands for a kind that
// cannot be written, which the caller traces and skips.
const char *KindElementName(STRUCTURE_ELEMENT_TYPE kind)
{
    switch (kind) {
    case ELEMENT_BINARY:
        return "binary";
    case ELEMENT_CUSTOM:
        return "custom";
    case ELEMENT_GRAMMAR_REF:
        return "grammarref";
    case ELEMENT_NUMBER:
        return "number";
    case ELEMENT_OFFSET:
        return "offset";
    case ELEMENT_SCRIPT:
        return "scriptelement";
    case ELEMENT_STRING:
        return "string";
    case ELEMENT_STRUCTURE_REF:
        return "structref";
    default:
        return nullptr;
    }
}

// The script a script element's kind gives an element without one: Lua and
// nothing else.  Reading the element without a script gives it again, so it
// is not written.
bool KindDefaultScript(Script *script)
{
    // Every query must succeed and every answer must be the default for this to give true. A query
    // that fails counts as a difference, so in doubt the script is written and not dropped. A null
    // source and an empty one are taken as equal.
    HSTRING name = nullptr, description = nullptr, source = nullptr;
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    uint32_t id = 0;
    return ScriptQueryName(script, &name) == 0 && !name && ScriptQueryDescription(script, &description) == 0 &&
           !description && ScriptQuerySource(script, &source) == 0 && (!source || StringIsEmpty(source)) &&
           ScriptQueryType(script, &type) == 0 && type == static_cast<SCRIPT_TYPE>(0) &&
           ScriptQueryLanguage(script, &language) == 0 && language == SCRIPT_LANGUAGE_LUA &&
           ScriptQueryId(script, &id) == 0 && id == 0;
}

// Carries the arguments of GrammarWriteToFile through the file helper's untyped data pointer. It
// owns nothing: the pointers are the caller's and need to be valid only until the helper returns.
struct StreamWrite {
    HGRAMMAR grammar;
    const char *version;
    bool writeIds;
};

// The callback that FileWriteThroughTemporaryPlacing is given, with data pointing to the
// StreamWrite on the stack of GrammarWriteToFile. The final argument asks for the stream to be
// closed along with the writer.
RC WriteToNewFile(Gio *stream, void *data)
{
    auto *write = static_cast<StreamWrite *>(data);
    return GrammarWriteToStream(write->grammar, write->version, stream, write->writeIds, true);
}

// Each step depends on the one before, and the first that fails ends the writing. Returning from
// the middle leaks nothing, because GrammarWriteToStream owns the writer and destroys it whatever
// comes back from here.
RC WriteDocument(XmlWriter *writer, HGRAMMAR grammar, const char *version, Gio *stream, bool writeIds, bool closeStream)
{
    CHECK(XmlWriterOpenGio(writer, stream, closeStream));
    CHECK(XmlWriterStartDocument(writer));
    CHECK(XmlWriterStartElement(writer, "tgrm"));
    if (version)
        CHECK(XmlWriterWriteAttribute(writer, "version", version));
    // Without a grammar the document is still well-formed and has an empty root element.
    // GrammarWriteToFile refuses a null grammar beforehand; GrammarWriteToStream lets it through
    // to here.
    if (grammar)
        CHECK(StructureWriterWriteGrammar(writer, grammar, writeIds));
    CHECK(XmlWriterEndElement(writer));
    CHECK(XmlWriterEndDocument(writer));
    // Closed here and not left to XmlWriterDestroy, so that a failure in closing becomes the
    // result of the writing and a file cut short is not reported as written.
    CHECK(XmlWriterClose(writer));
    return 0;
}

} // namespace

RC GrammarWriteToStream(struct _Grammar *grammar, const char *version, struct _Gio *stream, bool writeIds,
                        bool closeStream)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    XmlWriter *writer = nullptr;
    CHECK(XmlWriterCreate(&writer));
    RC rc = WriteDocument(writer, grammar, version, stream, writeIds, closeStream);
    // Runs after a failed writing as well. A failure to destroy is only reported and does not
    // change the result, which by now includes the closing of the document.
    if (XmlWriterDestroy(writer) != 0)
        REPORT_DESTROY("XmlWriter", "XmlWriterDestroy");
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

// Guards gPlacing, whose members belong together: a hook called with the context of another would
// work on the wrong data. The lock is held only while the structure is copied, never while a hook
// runs.
std::mutex gPlacingLock;
GRAMMAR_FILE_PLACING gPlacing = {nullptr, nullptr, nullptr};

// What one writing works with: its own copy of the hook and the grammar being written. A hook
// replaced in the meantime does not change a writing that has already taken its copy.
struct GrammarPlacing {
    GRAMMAR_FILE_PLACING hook;
    HGRAMMAR grammar;
};

// Adds the grammar to what the file helper passes, and gives the hook's answer back unchanged. The
// hook is not tested for null, because GrammarWriteToFile hands this function over only when one
// is set.
RC AskPlacing(void *context, int descriptor, const char *target)
{
    auto *placing = static_cast<GrammarPlacing *>(context);
    return placing->hook.placing(placing->hook.context, placing->grammar, descriptor, target);
}

void TellNotPlaced(void *context, const char *target)
{
    auto *placing = static_cast<GrammarPlacing *>(context);
    // This half of the hook is optional: GrammarFilesSetPlacing insists on placing but accepts a
    // null here.
    if (placing->hook.notPlaced)
        placing->hook.notPlaced(placing->hook.context, placing->grammar, target);
}

} // namespace

// Null takes the hook away. The structure is copied, so the caller's own may go afterwards, but
// what its context points to must stay valid for as long as a writing that took the earlier copy
// still runs, which may be after this has been called again.
RC GrammarFilesSetPlacing(const GRAMMAR_FILE_PLACING *placing)
{
    if (placing && !placing->placing)
        return FAIL(RC_INVALID_PARAMETER);
    std::lock_guard<std::mutex> hold(gPlacingLock);
    gPlacing = placing ? *placing : GRAMMAR_FILE_PLACING{nullptr, nullptr, nullptr};
    return RC_SUCCESS;
}

RC GrammarWriteToFile(struct _Grammar *grammar, const char *version, struct _QorString *path, bool writeIds)
{
    if (!grammar || !path)
        return FAIL(RC_INVALID_PARAMETER);
    StreamWrite write = {grammar, version, writeIds};
    GrammarPlacing placing;
    {
        // The inner block releases the lock before the file is written. Were it held through the
        // writing, a hook that called GrammarFilesSetPlacing would wait for itself, and other
        // threads' writings would queue behind this one.
        std::lock_guard<std::mutex> hold(gPlacingLock);
        placing = {gPlacing, grammar};
    }
    const FILE_PLACING asked = {AskPlacing, TellNotPlaced, &placing};
    // The helper gets pointers to write, asked and, through asked, placing, all on this stack, so
    // they hold for the length of the call. Without a hook it is given null in place of the two
    // forwarding functions.
    CHECK(FileWriteThroughTemporaryPlacing(path, WriteToNewFile, &write, placing.hook.placing ? &asked : nullptr));
    // Reached only once the file is written, so after a failed writing the grammar keeps the path
    // it had.
    CHECK(GrammarSetFilePath(grammar, path));
    return 0;
}

// Inside the grammar element the order is fixed by the XML: all attributes first, then the
// description, the scripts and the structures in the order of the grammar's nodes.
RC StructureWriterWriteGrammar(struct _XmlWriter *writer, struct _Grammar *grammar, bool writeIds)
{
    if (!writer || !grammar)
        return FAIL(RC_INVALID_PARAMETER);
    int32_t count = 0;
    CHECK(GrammarQueryNodeCount(grammar, &count));
    CHECK(XmlWriterStartElement(writer, "grammar"));
    HSTRING text = nullptr;
    CHECK(GrammarQueryName(grammar, &text));
    if (text)
        CHECK(StructureWriterWriteStringAttribute(writer, text, "name"));
    HSTRUCTURE start = nullptr;
    CHECK(GrammarQueryStartNode(grammar, &start));
    if (start)
        CHECK(WriteStructureReference(writer, "start", start, writeIds));
    // Optional text attributes that are handled alike: one for which the query gives null is left
    // out. A further one needs only another line in the table.
    struct {
        RC (*query)(HGRAMMAR, HSTRING *);
        const char *name;
    } texts[] = {{GrammarQueryAuthor, "author"},
                 {GrammarQueryEmail, "email"},
                 {GrammarQueryFileExtension, "fileextension"},
                 {GrammarQueryUTI, "uti"}};
    for (const auto &item : texts) {
        text = nullptr;
        CHECK(item.query(grammar, &text));
        if (text)
            CHECK(StructureWriterWriteStringAttribute(writer, text, item.name));
    }
    bool complete = false;
    CHECK(GrammarQueryComplete(grammar, &complete));
    if (complete)
        CHECK(XmlWriterWriteAttribute(writer, "complete", "yes"));
    text = nullptr;
    CHECK(GrammarQueryDescription(grammar, &text));
    if (text)
        CHECK(StructureWriterWriteDescription(writer, text));
    CHECK(StructureWriterWriteScripts(writer, grammar));
    // Not mentioned again, but its lifetime matters: it is built for this grammar before the first
    // structure is written and ends when the method returns. As an unnamed temporary it would be
    // gone before the loop starts.
    StructureWriterNamedParents named(grammar);
    for (int32_t i = 0; i < count; ++i) {
        HSTRUCTURE structure = nullptr;
        CHECK(GrammarQueryNodeByIndex(grammar, i, &structure));
        CHECK(StructureWriterWriteStructure(writer, structure, writeIds));
    }
    CHECK(XmlWriterEndElement(writer));
    return 0;
}

RC StructureWriterWriteScripts(struct _XmlWriter *writer, struct _Grammar *grammar)
{
    if (!writer || !grammar)
        return FAIL(RC_INVALID_PARAMETER);
    GROW_ARRAY scripts;
    CHECK(GrammarQueryScripts(grammar, &scripts));
    // From here failures are carried in rc and not returned by CHECK, because the array has to be
    // emptied on every way out. The loop stops at the first script that fails, and the end tag is
    // then not written.
    RC rc = 0;
    // A grammar without scripts gets no scripts element at all, not an empty one.
    if (scripts.count > 0) {
        rc = XmlWriterStartElement(writer, "scripts");
        for (uint32_t i = 0; rc == 0 && i < scripts.count; ++i)
            rc = ScriptWriteToXmlWriter(GROW_ARRAY_ITEM(&scripts, Script *, i), writer);
        if (rc == 0)
            rc = XmlWriterEndElement(writer);
    }
    GrowArrayEmpty(&scripts);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Serves the grammar's own structures and, through StructureWriterWriteElement, those nested in
// other structures, so the two methods call each other as deep as the nesting goes. Everything
// between the start tag and the description is an attribute and has to stay ahead of it.
RC StructureWriterWriteStructure(struct _XmlWriter *writer, struct _Structure *structure, bool writeIds)
{
    if (!writer || !structure)
        return FAIL(RC_INVALID_PARAMETER);
    // Comes before the start tag, so the comment stands in front of the structure it belongs to
    // and not inside it.
    HSTRING text = nullptr;
    CHECK(StructureQueryComment(structure, &text));
    if (text)
        CHECK(XmlWriterWriteComment(writer, text));
    CHECK(XmlWriterStartElement(writer, "structure"));
    text = nullptr;
    CHECK(StructureQueryName(structure, &text));
    if (text)
        CHECK(StructureWriterWriteStringAttribute(writer, text, "name"));
    if (writeIds) {
        UNIQUE_ID id = 0;
        CHECK(StructureQueryID(structure, &id));
        if (id != 0)
            CHECK(XmlWriterWriteFormatAttribute(writer, "id", "%d", static_cast<int>(id)));
    }
    HSTRUCTURE parent = nullptr;
    LENGTH_DATA *length = nullptr;
    CHECK(StructureQueryParent(structure, &parent));
    CHECK(StructureQueryLengthData(structure, &length));
    if (length)
        CHECK(StructureWriterWriteLength(writer, length));
    bool flag = false;
    CHECK(StructureQueryDisabled(structure, &flag));
    if (flag)
        CHECK(XmlWriterWriteAttribute(writer, "disabled", "yes"));
    // The flag decides and not the number, so an alignment of 0 that was set is written too.
    CHECK(StructureQueryAlignmentSet(structure, &flag));
    if (flag) {
        int64_t alignment = 0;
        CHECK(StructureQueryAlignment(structure, &alignment));
        CHECK(XmlWriterWriteFormatAttribute(writer, "alignment", "%lld", static_cast<long long>(alignment)));
    }
    StructureElement *repeat = nullptr;
    CHECK(StructureQueryRepeatCountElement(structure, &repeat));
    if (repeat) {
        UNIQUE_ID id = 0;
        CHECK(StructureElementQueryID(repeat, &id));
        CHECK(WriteId(writer, "repeat", id));
    }
    bool derived = false;
    // A structure's counts are unsigned where an element's are signed. Through the cast to int64_t
    // below, a count with all bits set goes out as -1 and not as 18446744073709551615.
    uint64_t number = 1;
    text = nullptr;
    CHECK(StructureQueryRepeatMinDerived(structure, &derived));
    CHECK(StructureQueryRepeatMin(structure, &number, &text, nullptr));
    if (!derived)
        CHECK(WriteRepeat(writer, "repeatmin", static_cast<int64_t>(number), text, parent != nullptr));
    number = 1;
    text = nullptr;
    CHECK(StructureQueryRepeatMaxDerived(structure, &derived));
    CHECK(StructureQueryRepeatMax(structure, &number, &text, nullptr));
    if (!derived)
        CHECK(WriteRepeat(writer, "repeatmax", static_cast<int64_t>(number), text, parent != nullptr));

    const char *encoding = nullptr;
    bool encodingDerived = false;
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    bool endianDerived = false;
    SIGNED_TYPE signedType = static_cast<SIGNED_TYPE>(0);
    bool signedDerived = false;
    CHECK(StructureQueryDefaultEncoding(structure, &encoding));
    CHECK(StructureQueryDefaultEncodingDerived(structure, &encodingDerived));
    CHECK(StructureQueryDefaultEndianness(structure, &endian));
    CHECK(StructureQueryDefaultEndiannessDerived(structure, &endianDerived));
    CHECK(StructureQueryDefaultSigned(structure, &signedType));
    CHECK(StructureQueryDefaultSignedDerived(structure, &signedDerived));

    // Having a parent is not reason enough for an "extends": a reading looks for a nested
    // structure's parent by name (see StructureReaderNestedStructureNamed), and the attribute is
    // needed where that would not find the right one.
    if (StructureWriterWritesExtends(structure))
        CHECK(WriteStructureReference(writer, "extends", parent, writeIds));
    HSTRUCTURE block = nullptr;
    CHECK(StructureQueryBuildingBlock(structure, &block));
    if (block)
        CHECK(WriteStructureReference(writer, "consists-of", block, writeIds));
    // Encoding, byte order and signedness are written whenever they are the structure's own and
    // set, without comparing them with the parent's. Elements depend on them: WriteNumberPart
    // leaves out a signedness that equals this default, so without it such a number would be read
    // differently.
    if (!encodingDerived && encoding)
        CHECK(XmlWriterWriteAttribute(writer, "encoding", encoding));
    if (!endianDerived && endian != ENDIAN_UNDEFINED)
        CHECK(StructureWriterWriteEndian(writer, endian));
    if (!signedDerived && signedType != 0)
        CHECK(XmlWriterWriteAttribute(writer, "signed", signedType == SIGNED_TYPE_SIGNED ? "yes" : "no"));

    // An own colour is left out when it is what the structure would show
    // without it: its parent's colour, else its enclosing structure's.
    HSTRUCTURE from = parent;
    if (!from)
        CHECK(StructureQueryEnclosingStructure(structure, &from));
    const struct {
        RC (*derived)(HSTRUCTURE, bool *);
        RC (*query)(HSTRUCTURE, const RGBCOLOR **);
        const RGBCOLOR &byDefault;
        const char *name;
    } colors[] = {{StructureQueryStrokeColorDerived, StructureQueryStrokeColor, kBlack, "strokecolor"},
                  {StructureQueryFillColorDerived, StructureQueryFillColor, kWhite, "fillcolor"}};
    for (const auto &item : colors) {
        const RGBCOLOR *color = nullptr;
        const RGBCOLOR *inherited = nullptr;
        CHECK(item.derived(structure, &derived));
        CHECK(item.query(structure, &color));
        // With neither a parent nor an enclosing structure, inherited stays null and the colour is
        // compared with the default of its table line.
        if (from)
            CHECK(item.query(from, &inherited));
        if (!derived && color)
            CHECK(WriteColorOver(writer, color, inherited, item.byDefault, item.name));
    }
    // Order and length offset as the structure would inherit them otherwise:
    // from its parent, else fixed and 0.
    ORDER_TYPE order = ORDER_FIXED;
    ORDER_TYPE inheritedOrder = ORDER_FIXED;
    CHECK(StructureQueryOrder(structure, &order));
    CHECK(StructureQueryOrderDerived(structure, &derived));
    if (parent)
        CHECK(StructureQueryOrder(parent, &inheritedOrder));
    // Over a parent with variable order an own fixed order is written; without a parent fixed is
    // what a reading assumes and is left out. A value that is neither of the two has no word and
    // is skipped.
    if (!derived && order != inheritedOrder && (order == ORDER_FIXED || order == ORDER_VARIABLE))
        CHECK(XmlWriterWriteAttribute(writer, "order", order == ORDER_VARIABLE ? "variable" : "fixed"));
    int32_t lengthOffset = 0;
    int32_t inheritedOffset = 0;
    CHECK(StructureQueryLengthOffset(structure, &lengthOffset));
    if (parent)
        CHECK(StructureQueryLengthOffset(parent, &inheritedOffset));
    // Compared by number alone, without a query for whether it is derived. An offset of 0 over a
    // parent's 4 is written as "0", while 4 over 4, or 0 without a parent, is left out.
    if (lengthOffset != inheritedOffset)
        CHECK(XmlWriterWriteFormatAttribute(writer, "lengthoffset", "%d", static_cast<int>(lengthOffset)));
    CHECK(StructureQueryFloating(structure, &flag));
    if (flag)
        CHECK(XmlWriterWriteAttribute(writer, "floating", "yes"));
    // An own debug setting is written in both states, so a false can stand against an inherited
    // true.
    CHECK(StructureQueryDebugDerived(structure, &derived));
    if (!derived) {
        CHECK(StructureQueryDebug(structure, &flag));
        CHECK(XmlWriterWriteBoolAttribute(writer, "debug", flag));
    }
    CHECK(StructureQueryValueExpressionDerived(structure, &derived));
    text = nullptr;
    CHECK(StructureQueryValueExpression(structure, &text));
    if (!derived && text)
        CHECK(StructureWriterWriteStringAttribute(writer, text, "valueexpression"));
    text = nullptr;
    CHECK(StructureQueryDescription(structure, &text));
    if (text)
        CHECK(StructureWriterWriteDescription(writer, text));
    int32_t count = 0;
    CHECK(StructureQueryElementCount(structure, &count));
    // The order of the indices is the order in the file. An unchanged derived element writes
    // nothing, so the file may hold fewer children than count.
    for (int32_t i = 0; i < count; ++i) {
        StructureElement *element = nullptr;
        CHECK(StructureQueryElementByIndex(structure, i, &element));
        CHECK(StructureWriterWriteElement(writer, element, structure, writeIds));
    }
    CHECK(XmlWriterEndElement(writer));
    return 0;
}

// Decides first whether the element is written at all and whether it is really a nested structure.
// Otherwise it writes the comment, the start tag, the common attributes, the part that belongs to
// the kind, and then the description and script still outstanding. The structure is used only for
// a number's default signedness.
RC StructureWriterWriteElement(struct _XmlWriter *writer, struct _StructureElement *element,
                               struct _Structure *structure, bool writeIds)
{
    if (!writer || !element)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *parent = nullptr;
    // An element with links is written even if it equals its parent; only one without links may be
    // left for the reader to recreate.
    int32_t links = 0;
    CHECK(StructureElementQueryParent(element, &parent));
    CHECK(StructureElementQueryLinkCount(element, &links));
    // The reader recreates an unchanged derived element from its parent.
    if (parent && links == 0 && StructureWriterSameAsParent(element, parent))
        return 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    CHECK(StructureElementQueryType(element, &kind));
    // The element around a nested structure gets no tag of its own: the structure stands in its
    // place. If it holds no structure, nothing is written and the call succeeds.
    if (kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE embedded = nullptr;
        CHECK(StructureElementStructureQueryStructure(element, &embedded));
        return embedded ? StructureWriterWriteStructure(writer, embedded, writeIds) : 0;
    }
    const char *elementName = KindElementName(kind);
    // A kind without a tag is traced and passed over as a success, so the rest of the grammar is
    // still written. The test comes before the start tag, which keeps the document balanced.
    if (!elementName) {
        TRACE_ERROR("Element type '%d' not yet implemented", static_cast<int>(kind));
        return 0;
    }
    HSTRING text = nullptr;
    CHECK(StructureElementQueryComment(element, &text));
    if (text)
        CHECK(XmlWriterWriteComment(writer, text));
    CHECK(XmlWriterStartElement(writer, elementName));
    CHECK(WriteCommonAttributes(writer, element, parent, writeIds));
    switch (kind) {
    case ELEMENT_BINARY:
        CHECK(StructureWriterWriteElementLength(writer, element));
        CHECK(StructureWriterWriteFixedValues(writer, element, static_cast<NUMBER_DISPLAY_TYPE>(0)));
        break;
    case ELEMENT_CUSTOM: {
        CHECK(StructureWriterWriteElementLength(writer, element));
        // The script is only referred to, as in "id:3", and not written out here. Without a
        // script, or with one whose id is 0, the attribute is left out.
        HSCRIPT script = nullptr;
        CHECK(StructureElementCustomQueryScript(element, &script));
        uint32_t id = 0;
        if (script)
            CHECK(ScriptQueryId(script, &id));
        if (id != 0)
            CHECK(WriteId(writer, "script", id));
        CHECK(StructureWriterWriteFixedValues(writer, element, static_cast<NUMBER_DISPLAY_TYPE>(0)));
        break;
    }
    case ELEMENT_GRAMMAR_REF: {
        struct {
            RC (*query)(StructureElement *, HSTRING *);
            const char *name;
        } texts[] = {{StructureElementGrammarRefQueryFileName, "filename"},
                     {StructureElementGrammarRefQueryUTI, "uti"},
                     {StructureElementGrammarRefQueryFileExtension, "fileextension"}};
        for (const auto &item : texts) {
            HSTRING value = nullptr;
            CHECK(item.query(element, &value));
            if (value)
                CHECK(StructureWriterWriteStringAttribute(writer, value, item.name));
        }
        break;
    }
    case ELEMENT_NUMBER: {
        // A parent of another kind has no number attributes to compare with.
        bool sameKind = false;
        if (parent)
            CHECK(StructureElementQueryIsSameType(element, parent, &sameKind));
        CHECK(WriteNumberPart(writer, element, sameKind ? parent : nullptr, structure));
        break;
    }
    case ELEMENT_OFFSET: {
        // A parent of another kind has no offset attributes to compare with.
        bool sameKind = false;
        if (parent)
            CHECK(StructureElementQueryIsSameType(element, parent, &sameKind));
        CHECK(WriteOffsetPart(writer, element, sameKind ? parent : nullptr, writeIds));
    } break;
    case ELEMENT_SCRIPT: {
        CHECK(StructureWriterWriteFixedValues(writer, element, static_cast<NUMBER_DISPLAY_TYPE>(0)));
        bool derived = false;
        CHECK(StructureElementScriptQueryScriptDerived(element, &derived));
        Script *script = nullptr;
        CHECK(StructureElementScriptQueryScript(element, &script));
        // An inherited script comes back through the parent, and the kind's default script comes
        // back by itself, so only another script of the element's own is written, as a child after
        // the fixed values.
        if (!derived && script && !KindDefaultScript(script))
            CHECK(ScriptWriteToXmlWriter(script, writer));
        break;
    }
    case ELEMENT_STRING:
        CHECK(WriteStringPart(writer, element));
        break;
    case ELEMENT_STRUCTURE_REF: {
        HSTRUCTURE referenced = nullptr;
        CHECK(StructureElementStructureRefQueryStructure(element, &referenced));
        if (writeIds && referenced) {
            CHECK(WriteStructureReference(writer, "structure", referenced, true));
        } else if (!writeIds) {
            HSTRING name = nullptr;
            HSTRING own = nullptr;
            CHECK(StructureElementStructureRefQueryStructureName(element, &name));
            // The attribute is left out if it would only repeat the element's name: an element
            // "Header" that refers to the structure "Header" writes just its name, while one
            // called "first" adds the structure's. With ids the reference is written in either
            // case.
            CHECK(StructureElementQueryName(element, &own));
            if (name && (!own || StringCompare(name, own) != 0))
                CHECK(StructureWriterWriteStringAttribute(writer, name, "structure"));
        }
        break;
    }
    default:
        break;
    }
    // These are the kinds that do not pass through StructureWriterWriteFixedValues, which writes
    // the description for the others. A kind handled in both places would get its description
    // twice.
    if (kind == ELEMENT_GRAMMAR_REF || kind == ELEMENT_OFFSET || kind == ELEMENT_STRUCTURE_REF) {
        text = nullptr;
        CHECK(StructureElementQueryDescription(element, &text));
        if (text)
            CHECK(StructureWriterWriteDescription(writer, text));
    }
    // This script may hang on an element of any kind written here. One whose language is none
    // counts as no script and is left out.
    HSCRIPT attached = nullptr;
    CHECK(StructureElementQueryScript(element, &attached));
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    if (attached)
        CHECK(ScriptQueryLanguage(attached, &language));
    if (attached && language != SCRIPT_LANGUAGE_NONE)
        CHECK(ScriptWriteToXmlWriter(attached, writer));
    CHECK(XmlWriterEndElement(writer));
    return 0;
}

// Writes the description as well, and does so even if no fixed values follow; callers count on
// that and do not write it themselves. Since both are children, the attributes of the element have
// to be complete before the call.
RC StructureWriterWriteFixedValues(struct _XmlWriter *writer, struct _StructureElement *element,
                                   NUMBER_DISPLAY_TYPE display)
{
    if (!writer || !element)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRING text = nullptr;
    CHECK(StructureElementQueryDescription(element, &text));
    if (text)
        CHECK(StructureWriterWriteDescription(writer, text));
    StructureElement *parent = nullptr;
    int32_t count = 0;
    bool derived = false;
    CHECK(StructureElementQueryParent(element, &parent));
    CHECK(StructureElementQueryFixedValueCount(element, &count));
    CHECK(StructureElementQueryFixedValuesDerived(element, &derived));
    // Derived values are left to the parent, and an element with neither parent nor values needs
    // no list. An element with a parent and no values of its own does go on: it gets an empty
    // fixedvalues element, without which a reading would give it the parent's values.
    if ((!parent && count == 0) || derived)
        return 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    CHECK(StructureElementQueryType(element, &kind));
    CHECK(XmlWriterStartElement(writer, "fixedvalues"));
    for (int32_t i = 0; i < count; ++i) {
        Value *value = nullptr;
        Value *formed = nullptr;
        CHECK(StructureElementQueryFixedValueByIndex(element, i, &value));
        // A number's in the element's form, as its mapping compares it.
        if (kind == ELEMENT_NUMBER)
            CHECK(StructureElementNumberValueInForm(element, value, &formed));
        RC rc = StructureWriterWriteFixedValue(writer, formed ? formed : value, display);
        if (formed)
            ValueDestroy(formed);
        // Checked only after formed is destroyed, so that a failed write does not leak the copy
        // made for the number's form.
        CHECK(rc);
    }
    CHECK(XmlWriterEndElement(writer));
    return 0;
}

// Used for the fixed values of elements and of masks. The value has to be in its final form
// already, as this method writes it as given in the display it is told.
RC StructureWriterWriteFixedValue(struct _XmlWriter *writer, struct _VALUE *value, NUMBER_DISPLAY_TYPE display)
{
    if (!writer || !value)
        return FAIL(RC_INVALID_PARAMETER);
    CHECK(XmlWriterStartElement(writer, "fixedvalue"));
    HSTRING text = nullptr;
    CHECK(ValueQueryName(value, &text));
    if (text)
        CHECK(StructureWriterWriteStringAttribute(writer, text, "name"));
    CHECK(StructureWriterWriteValueAttribute(writer, value, display, "value"));
    text = nullptr;
    CHECK(ValueQueryDescription(value, &text));
    if (text)
        CHECK(StructureWriterWriteDescription(writer, text));
    CHECK(XmlWriterEndElement(writer));
    return 0;
}

RC StructureWriterWriteMask(struct _XmlWriter *writer, struct _MASK *mask)
{
    if (!writer || !mask)
        return FAIL(RC_INVALID_PARAMETER);
    CHECK(XmlWriterStartElement(writer, "mask"));
    HSTRING text = nullptr;
    CHECK(MaskQueryName(mask, &text));
    if (text)
        CHECK(StructureWriterWriteStringAttribute(writer, text, "name"));
    uint64_t bits = 0;
    CHECK(MaskQueryValue(mask, &bits));
    // Always hexadecimal with capital digits and no leading zeros, whatever the number's display:
    // the bits 240 are written as "0xF0".
    CHECK(XmlWriterWriteFormatAttribute(writer, "value", "0x%llX", static_cast<unsigned long long>(bits)));
    text = nullptr;
    CHECK(MaskQueryDescription(mask, &text));
    if (text)
        CHECK(StructureWriterWriteDescription(writer, text));
    uint32_t count = 0;
    CHECK(MaskQueryFixedValueCount(mask, &count));
    for (uint32_t i = 0; i < count; ++i) {
        Value *value = nullptr;
        CHECK(MaskQueryFixedValueByIndex(mask, i, &value));
        // Hexadecimal like the mask's own value, and not in the display of the number that the
        // mask belongs to.
        CHECK(StructureWriterWriteFixedValue(writer, value, NUMBER_DISPLAY_HEX));
    }
    CHECK(XmlWriterEndElement(writer));
    return 0;
}

// A length's "remaining" and "actual" are codes of its number; an
// additional value is a plain signed number, -1 and -2 included.
static RC WriteLengthLike(XmlWriter *writer, const LENGTH_DATA *length, const char *name, const char *unitName,
                          bool lengthWords)
{
    if (!writer || !length)
        return FAIL(RC_INVALID_PARAMETER);
    // What was not set on this very structure or element is inherited, so neither the value nor
    // its unit is written, and that counts as success.
    if (!length->setLocally)
        return 0;
    // A text, such as an expression, wins over the number, which is then not looked at. The words
    // come next, and only for lengths; the rest is written as a signed decimal number.
    if (length->text)
        CHECK(StructureWriterWriteStringAttribute(writer, length->text, name));
    else if (lengthWords && length->number == LENGTH_ACTUAL)
        CHECK(XmlWriterWriteAttribute(writer, name, "actual"));
    else if (lengthWords && length->number == LENGTH_REMAINING)
        CHECK(XmlWriterWriteAttribute(writer, name, "remaining"));
    else
        CHECK(XmlWriterWriteFormatAttribute(writer, name, "%lld", static_cast<long long>(length->number)));
    // Only bits are spelled out; a reading takes a missing unit as the default. As this comes
    // after the test for setLocally, a unit is never written without its value.
    if (length->unit == LENGTH_UNIT_BITS)
        CHECK(XmlWriterWriteAttribute(writer, unitName, "bit"));
    return 0;
}

RC StructureWriterWriteLength(struct _XmlWriter *writer, const struct _LENGTH_DATA *length)
{
    return WriteLengthLike(writer, length, "length", "lengthunit", true);
}

RC StructureWriterWriteAdditional(struct _XmlWriter *writer, const struct _LENGTH_DATA *length, const char *name)
{
    // A unit attribute of its own keeps an offset with a length and an
    // additional value both in bits well-formed.
    std::string unitName = std::string(name ? name : "") + "unit";
    // For the name "additional" the unit goes into "additionalunit". With the words switched off,
    // an additional value of -1 stays "-1" and is not turned into a length code.
    return WriteLengthLike(writer, length, name, unitName.c_str(), false);
}

RC StructureWriterWriteLengthUnit(struct _XmlWriter *writer, LENGTH_UNIT unit)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    // Any unit but bits gives no attribute and counts as success, as in WriteLengthLike.
    return unit == LENGTH_UNIT_BITS ? XmlWriterWriteAttribute(writer, "lengthunit", "bit") : 0;
}

RC StructureWriterWriteElementLength(struct _XmlWriter *writer, struct _StructureElement *element)
{
    if (!writer || !element)
        return FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *length = nullptr;
    CHECK(StructureElementQueryLengthData(element, false, &length));
    // An element without length data stops here; one whose data was not set locally goes on, and
    // WriteLengthLike writes nothing for it.
    return length ? StructureWriterWriteLength(writer, length) : 0;
}

// The three bytes are the colour that would be shown if the attribute were missing, and a colour
// equal to them in all three is left out. The caller has to reduce them with ColorByte too, or
// equal colours could seem to differ.
RC StructureWriterWriteColor(struct _XmlWriter *writer, const RGBCOLOR *color, uint8_t red, uint8_t green, uint8_t blue,
                             const char *name)
{
    if (!writer || !color || !name)
        return FAIL(RC_INVALID_PARAMETER);
    uint8_t r = ColorByte(color->red);
    uint8_t g = ColorByte(color->green);
    uint8_t b = ColorByte(color->blue);
    if (r == red && g == green && b == blue)
        return 0;
    // Two capital hexadecimal digits for each component, padded with a zero: red 1, green 0.5 and
    // blue 0 give "FF7F00", the six digits that StructureReaderParseColor expects.
    return XmlWriterWriteFormatAttribute(writer, name, "%02X%02X%02X", r, g, b);
}

RC StructureWriterWriteEndian(struct _XmlWriter *writer, ENDIAN_TYPE endian)
{
    if (!writer)
        return FAIL(RC_INVALID_PARAMETER);
    // The value of the enum is the index, so the words must stand in the order of ENDIAN_TYPE. The
    // test below keeps the index within the array; a value added after ENDIAN_DYNAMIC needs a word
    // here and a new upper limit there.
    static const char *const names[] = {"undefined", "unknown", "big", "little", "dynamic"};
    if (endian < 0 || endian > ENDIAN_DYNAMIC)
        return 0;
    return XmlWriterWriteAttribute(writer, "endian", names[endian]);
}

// The text becomes a child element, so no attribute of the enclosing element may follow this call.
// A null text is refused, which is why callers test for it, while an empty one gives an empty
// description.
RC StructureWriterWriteDescription(struct _XmlWriter *writer, struct _QorString *text)
{
    if (!writer || !text)
        return FAIL(RC_INVALID_PARAMETER);
    CHECK(XmlWriterStartElement(writer, "description"));
    CHECK(XmlWriterWriteString(writer, text));
    CHECK(XmlWriterEndElement(writer));
    return 0;
}

// Takes the text before the name, the reverse of XmlWriterWriteStringAttribute. Null is an error
// here and does not mean "leave out", so callers test optional texts first.
RC StructureWriterWriteStringAttribute(struct _XmlWriter *writer, struct _QorString *text, const char *name)
{
    if (!writer || !text || !name)
        return FAIL(RC_INVALID_PARAMETER);
    return XmlWriterWriteStringAttribute(writer, name, text);
}

// Tries two ways: the file's own number text if the value has one, else the value's general string
// representation. Bounds and fixed values both end here, so they are spelled alike.
RC StructureWriterWriteValueAttribute(struct _XmlWriter *writer, struct _VALUE *value, NUMBER_DISPLAY_TYPE display,
                                      const char *name)
{
    if (!writer || !value || !name)
        return FAIL(RC_INVALID_PARAMETER);
    std::string number;
    try {
        if (GrammarFileNumberText(value, display, &number))
            return XmlWriterWriteAttribute(writer, name, number.c_str());
    } catch (const std::bad_alloc &) {
        // Building the std::string may throw; the exception is turned into a return code here,
        // since the callers only look at return codes.
        return FAIL(RC_OUT_OF_MEMORY);
    }
    HSTRING text = nullptr;
    CHECK(StringCreate(&text, nullptr));
    // From here the string has to be destroyed on every way out, so failures are kept in rc. The
    // attribute is written only if the representation could be made.
    RC rc = ValueQueryStringRepresentation(value, text, display);
    if (rc == 0)
        rc = XmlWriterWriteStringAttribute(writer, name, text);
    StringDestroy(text);
    if (rc != 0)
        return FAIL(rc);
    return RC_SUCCESS;
}
