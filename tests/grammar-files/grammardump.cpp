/*
 * Turns a grammar model into plain text, so that two models can be compared as strings.
 * DumpGrammar writes the grammar's own line, then its scripts, then hands the top-level structures
 * to a Dumper, which goes down through their elements and into the structures nested in them.
 * Structures and elements that are merely referred to are written by name and not entered, so only
 * containment drives the recursion. The text follows the model's own index order, so the same
 * parts in another order give a different text.
 */
#include "grammardump.h"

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
#include "mask.h"
#include "qorstring.h"
#include "qoscript.h"
#include "structure.h"
#include "value.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace filestest {

namespace {

// A null handle gives a bare - while a string gives its text in quotes, so an absent string and an
// empty one stay apart in the dump: - against "". Quotes inside the text are not escaped.
std::string Text(HSTRING s)
{
    if (!s)
        return "-";
    const char *text = nullptr;
    StringQueryUTF8String(s, &text);
    // The text pointer may still be null here, and building a std::string from a null pointer is
    // undefined, hence the fallback to "".
    return std::string("\"") + (text ? text : "") + "\"";
}

// A null structure and a structure whose name handle is null both come out as -, since Text writes
// the same sign for a null name.
std::string StructureName(HSTRUCTURE structure)
{
    if (!structure)
        return "-";
    HSTRING name = nullptr;
    StructureQueryName(structure, &name);
    return Text(name);
}

std::string ElementPath(StructureElement *element)
{
    if (!element)
        return "-";
    HSTRING name = nullptr;
    StructureElementQueryName(element, &name);
    HSTRUCTURE structure = nullptr;
    StructureElementQueryEnclosingStructure(element, &structure);
    return (structure ? StructureName(structure) : std::string("<none>")) + "." + Text(name);
}

// Writes the type as a number after a t, then the value's text. A name and a description are added
// only when present, so a plain value stays short while a named one ends in name="x".
std::string ValueText(Value *value)
{
    if (!value)
        return "-";
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    ValueQueryType(value, &type);
    // This string belongs to the function: it is created empty for the query to fill and destroyed
    // below, after Text has copied its characters into out. The name and description handles that
    // follow are only borrowed and are not destroyed here.
    HSTRING text = nullptr;
    StringCreate(&text, nullptr);
    ValueQueryStringRepresentation(value, text,
                                   type == VALUE_BINARY ? static_cast<NUMBER_DISPLAY_TYPE>(0) : NUMBER_DISPLAY_DECIMAL);
    std::string out = "t" + std::to_string(type) + ":" + Text(text);
    StringDestroy(text);
    HSTRING name = nullptr;
    ValueQueryName(value, &name);
    if (name)
        out += " name=" + Text(name);
    HSTRING description = nullptr;
    ValueQueryDescription(value, &description);
    if (description)
        out += " desc=" + Text(description);
    return out;
}

// Writes red, green and blue as six hexadecimal digits. Each component is scaled by 255 and cut
// off, not rounded: 1.0 gives FF and 0.5 gives 127.5, so 7F. The mask keeps a component to two
// digits even when it lies outside 0 to 1.
std::string Color(const RGBCOLOR *color)
{
    if (!color)
        return "-";
    char text[16];
    snprintf(text, sizeof text, "%02X%02X%02X", static_cast<int>(color->red * 255) & 0xff,
             static_cast<int>(color->green * 255) & 0xff, static_cast<int>(color->blue * 255) & 0xff);
    return text;
}

// Only a length set on the object itself is written; one that is not set locally gives -, the same
// as no length at all. An expression text wins over the number, and the case of the last letter
// tells the unit: 4B is four bytes, 4b is four bits.
std::string Length(const LENGTH_DATA *length)
{
    if (!length || !length->setLocally)
        return "-";
    std::string out = length->text ? Text(length->text) : std::to_string(length->number);
    return out + (length->unit == LENGTH_UNIT_BITS ? "b" : "B");
}

// The id's value is left out and only its being non-zero is noted, so two models that number their
// objects differently can still give the same text. The source is written whole, line breaks
// included, so one script may span several lines of the dump.
std::string ScriptText(Script *script)
{
    if (!script)
        return "-";
    uint32_t id = 0;
    HSTRING name = nullptr, source = nullptr, description = nullptr;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    ScriptQueryId(script, &id);
    ScriptQueryName(script, &name);
    ScriptQuerySource(script, &source);
    ScriptQueryDescription(script, &description);
    ScriptQueryLanguage(script, &language);
    ScriptQueryType(script, &type);
    std::ostringstream out;
    out << "script " << Text(name) << " type=" << type << " lang=" << language << (id ? " with-id" : "")
        << " desc=" << Text(description) << " source=" << Text(source);
    return out.str();
}

// Walks structures and elements by mutual recursion: structure calls element for its children, and
// element calls structure again for a nested one. The depth passed along only sets the
// indentation, two spaces a level.
class Dumper {
public:
    // The one stream all the methods append to. DumpGrammar writes the grammar's line and the
    // scripts here first, so the pieces stand in the order of the calls.
    std::ostringstream out;

    // Writes one line of attributes, then the elements one level deeper. A ^ before a value says
    // that it is derived and not set on this structure, so an inherited value and an equal local
    // one give different texts.
    void structure(HSTRUCTURE s, int depth)
    {
        std::string pad(depth * 2, ' ');
        bool flag = false, derived = false;
        out << pad << "structure " << StructureName(s);
        HSTRUCTURE parent = nullptr, block = nullptr;
        StructureQueryParent(s, &parent);
        StructureQueryBuildingBlock(s, &block);
        out << " parent=" << StructureName(parent) << " block=" << StructureName(block);
        StructureQueryIsPlaceholder(s, &flag);
        if (flag)
            out << " placeholder";
        LENGTH_DATA *length = nullptr;
        StructureQueryLengthData(s, &length);
        out << " length=" << Length(length);
        StructureQueryDisabled(s, &flag);
        out << " disabled=" << flag;
        StructureQueryFloating(s, &flag);
        out << " floating=" << flag;
        // Alignment has a separate query for whether it is set, so it appears only then, and a
        // structure without one has no alignment entry at all.
        StructureQueryAlignmentSet(s, &flag);
        if (flag) {
            int64_t alignment = 0;
            StructureQueryAlignment(s, &alignment);
            out << " alignment=" << alignment;
        }
        StructureElement *repeat = nullptr;
        StructureQueryRepeatCountElement(s, &repeat);
        out << " repeat=" << ElementPath(repeat);
        // Shared by the minimum and the maximum. The text, when there is one, is an expression and
        // is written in quotes instead of the number: a derived minimum of 1 reads repeatmin=^1,
        // an expression reads repeatmin="x".
        uint64_t number = 0;
        HSTRING text = nullptr;
        StructureQueryRepeatMinDerived(s, &derived);
        StructureQueryRepeatMin(s, &number, &text, nullptr);
        out << " repeatmin=" << (derived ? "^" : "") << (text ? Text(text) : std::to_string(number));
        // Cleared so that an expression found for the minimum cannot be written again as the
        // maximum if the next query leaves the variable alone.
        text = nullptr;
        StructureQueryRepeatMaxDerived(s, &derived);
        StructureQueryRepeatMax(s, &number, &text, nullptr);
        out << " repeatmax=" << (derived ? "^" : "") << (text ? Text(text) : std::to_string(number));
        const char *encoding = nullptr;
        StructureQueryDefaultEncodingDerived(s, &derived);
        StructureQueryDefaultEncoding(s, &encoding);
        out << " encoding=" << (derived ? "^" : "") << (encoding ? encoding : "-");
        ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
        StructureQueryDefaultEndiannessDerived(s, &derived);
        StructureQueryDefaultEndianness(s, &endian);
        out << " endian=" << (derived ? "^" : "") << endian;
        SIGNED_TYPE signedType = static_cast<SIGNED_TYPE>(0);
        StructureQueryDefaultSignedDerived(s, &derived);
        StructureQueryDefaultSigned(s, &signedType);
        out << " signed=" << (derived ? "^" : "") << signedType;
        const RGBCOLOR *color = nullptr;
        StructureQueryStrokeColorDerived(s, &derived);
        StructureQueryStrokeColor(s, &color);
        out << " stroke=" << (derived ? "^" : "") << Color(color);
        color = nullptr;
        StructureQueryFillColorDerived(s, &derived);
        StructureQueryFillColor(s, &color);
        out << " fill=" << (derived ? "^" : "") << Color(color);
        ORDER_TYPE order = ORDER_FIXED;
        StructureQueryOrder(s, &order);
        out << " order=" << order;
        int32_t lengthOffset = 0;
        StructureQueryLengthOffset(s, &lengthOffset);
        out << " lengthoffset=" << lengthOffset;
        StructureQueryDebugDerived(s, &derived);
        StructureQueryDebug(s, &flag);
        out << " debug=" << (derived ? "^" : "") << flag;
        text = nullptr;
        StructureQueryValueExpressionDerived(s, &derived);
        StructureQueryValueExpression(s, &text);
        out << " valueexpression=" << (derived ? "^" : "") << Text(text);
        text = nullptr;
        StructureQueryComment(s, &text);
        out << " comment=" << Text(text);
        text = nullptr;
        StructureQueryDescription(s, &text);
        out << " desc=" << Text(text) << "\n";
        int32_t count = 0;
        StructureQueryElementCount(s, &count);
        // The children are written in index order, after the newline that ends the structure's own
        // line.
        for (int32_t i = 0; i < count; ++i) {
            StructureElement *e = nullptr;
            StructureQueryElementByIndex(s, i, &e);
            element(e, depth + 1);
        }
    }

    // Writes an element's common attributes on one line, then indented lines for what belongs to
    // its kind, its fixed values and its attached script. Unlike in structure, derived values
    // carry no ^ here; a derived element names its origin once, as derived-from.
    void element(StructureElement *e, int depth)
    {
        std::string pad(depth * 2, ' ');
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureElementQueryType(e, &kind);
        StructureElement *parent = nullptr;
        StructureElementQueryParent(e, &parent);
        // A nested structure is written in full in place of the common attributes, one level below
        // its element line: an element at depth 1 is indented by two spaces and its structure by
        // four. Returning here keeps the rest of the method to the other kinds.
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE s = nullptr;
            StructureElementStructureQueryStructure(e, &s);
            out << pad << "element structure" << (parent ? " derived" : "") << "\n";
            if (s)
                structure(s, depth + 1);
            return;
        }
        HSTRING name = nullptr;
        StructureElementQueryName(e, &name);
        out << pad << "element " << StructureElementTypeToName(kind, false) << " " << Text(name);
        if (parent)
            out << " derived-from=" << ElementPath(parent);
        bool flag = false, derived = false;
        StructureElementQueryMustMatch(e, &flag);
        out << " mustmatch=" << flag;
        StructureElementQueryUnused(e, &flag);
        out << " unused=" << flag;
        StructureElementQueryDisabled(e, &flag);
        out << " disabled=" << flag;
        const RGBCOLOR *color = nullptr;
        StructureElementQueryStrokeColor(e, &color);
        out << " stroke=" << Color(color);
        StructureElementQueryFillColor(e, &color);
        out << " fill=" << Color(color);
        // Signed, where the structure's repeat counts are unsigned: the variable has to match the
        // type that the element queries write through.
        int64_t number = 0;
        HSTRING text = nullptr;
        StructureElementQueryRepeatMin(e, &number, &text, nullptr);
        out << " repeatmin=" << (text ? Text(text) : std::to_string(number));
        text = nullptr;
        StructureElementQueryRepeatMax(e, &number, &text, nullptr);
        out << " repeatmax=" << (text ? Text(text) : std::to_string(number));
        Value *value = nullptr;
        StructureElementQueryMinValue(e, &value);
        out << " min=" << ValueText(value);
        value = nullptr;
        StructureElementQueryMaxValue(e, &value);
        out << " max=" << ValueText(value);
        LENGTH_DATA *length = nullptr;
        StructureElementQueryLengthData(e, true, &length);
        out << " length=" << Length(length);
        text = nullptr;
        StructureElementQueryComment(e, &text);
        out << " comment=" << Text(text);
        text = nullptr;
        StructureElementQueryDescription(e, &text);
        out << " desc=" << Text(text) << "\n";
        // Called after the newline that ends the attribute line, because the lines it writes bring
        // their own indentation. The four extra spaces put them level with the fixed values and
        // the attached script below.
        kindPart(e, kind, pad + "    ");
        int32_t count = 0;
        StructureElementQueryFixedValueCount(e, &count);
        for (int32_t i = 0; i < count; ++i) {
            Value *fixed = nullptr;
            StructureElementQueryFixedValueByIndex(e, i, &fixed);
            out << pad << "    fixed " << ValueText(fixed) << "\n";
        }
        // This script hangs on the element whatever its kind, and is apart from the one that
        // kindPart writes for custom and script elements. The word attached keeps the two
        // distinguishable.
        HSCRIPT script = nullptr;
        StructureElementQueryScript(e, &script);
        if (script)
            out << pad << "    attached " << ScriptText(script) << "\n";
        (void)derived;
    }

    // Adds the lines that only one kind of element has; a kind without a case here adds none.
    // Enumerations such as type, endian and display are written as plain numbers, so renumbering
    // one of them changes the dump.
    void kindPart(StructureElement *e, STRUCTURE_ELEMENT_TYPE kind, const std::string &pad)
    {
        switch (kind) {
        // Only the name of the data type's script is written, not its source. An element without
        // such a script gives datatype=-.
        case ELEMENT_CUSTOM: {
            HSCRIPT script = nullptr;
            StructureElementCustomQueryScript(e, &script);
            HSTRING name = nullptr;
            if (script)
                ScriptQueryName(script, &name);
            out << pad << "datatype=" << Text(name) << "\n";
            break;
        }
        case ELEMENT_GRAMMAR_REF: {
            HSTRING a = nullptr, b = nullptr, c = nullptr;
            StructureElementGrammarRefQueryFileName(e, &a);
            StructureElementGrammarRefQueryUTI(e, &b);
            StructureElementGrammarRefQueryFileExtension(e, &c);
            out << pad << "file=" << Text(a) << " uti=" << Text(b) << " ext=" << Text(c) << "\n";
            break;
        }
        case ELEMENT_NUMBER: {
            NUMBER_TYPE type = static_cast<NUMBER_TYPE>(0);
            SIGNED_TYPE signedType = static_cast<SIGNED_TYPE>(0);
            ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
            NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(0);
            BYTE_ALIGNMENT alignment = static_cast<BYTE_ALIGNMENT>(0);
            Expression *expression = nullptr;
            StructureElementNumberQueryType(e, &type);
            StructureElementNumberQuerySigned(e, &signedType);
            StructureElementNumberQueryEndianess(e, &endian);
            StructureElementNumberQueryDisplay(e, &display);
            StructureElementNumberQueryByteAlignment(e, &alignment);
            StructureElementNumberQueryValueExpression(e, &expression);
            HSTRING text = nullptr;
            if (expression)
                ExpressionQueryText(expression, &text);
            out << pad << "type=" << type << " signed=" << signedType << " endian=" << endian << " display=" << display
                << " alignment=" << alignment << " valueexpression=" << Text(text) << "\n";
            // Masks follow the number's line, each with its own values two spaces deeper. The bits
            // are written in decimal, so a mask of 0xF0 reads bits=240.
            int32_t count = 0;
            StructureElementNumberQueryMaskCount(e, &count);
            for (int32_t i = 0; i < count; ++i) {
                Mask *mask = nullptr;
                StructureElementNumberQueryMaskByIndex(e, i, &mask);
                HSTRING name = nullptr, description = nullptr;
                uint64_t bits = 0;
                MaskQueryName(mask, &name);
                MaskQueryDescription(mask, &description);
                MaskQueryValue(mask, &bits);
                out << pad << "mask " << Text(name) << " bits=" << bits << " desc=" << Text(description) << "\n";
                uint32_t values = 0;
                MaskQueryFixedValueCount(mask, &values);
                for (uint32_t j = 0; j < values; ++j) {
                    Value *value = nullptr;
                    MaskQueryFixedValueByIndex(mask, j, &value);
                    out << pad << "  value " << ValueText(value) << "\n";
                }
            }
            break;
        }
        // The referenced structure, the size element and the element the offset is relative to are
        // written by name only. Entering the structure here would not end for one whose offset
        // refers back to itself.
        case ELEMENT_OFFSET: {
            HSTRUCTURE referenced = nullptr;
            StructureElement *size = nullptr, *relative = nullptr;
            ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
            NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(0);
            bool follow = false;
            LENGTH_DATA *additional = nullptr;
            Expression *expression = nullptr;
            StructureElementOffsetQueryReferencedStructure(e, &referenced);
            StructureElementOffsetQueryReferencedSizeElement(e, &size);
            StructureElementOffsetQueryRelativeTo(e, &relative);
            StructureElementOffsetQueryEndianess(e, &endian);
            StructureElementOffsetQueryDisplay(e, &display);
            StructureElementOffsetQueryFollowNullReference(e, &follow);
            StructureElementOffsetQueryAdditionalData(e, &additional, true);
            StructureElementOffsetQueryValueExpression(e, &expression);
            HSTRING text = nullptr;
            if (expression)
                ExpressionQueryText(expression, &text);
            out << pad << "references=" << StructureName(referenced) << " size=" << ElementPath(size)
                << " relative=" << ElementPath(relative) << " endian=" << endian << " display=" << display
                << " follow=" << follow << " additional=" << Length(additional) << " valueexpression=" << Text(text)
                << "\n";
            break;
        }
        case ELEMENT_SCRIPT: {
            Script *script = nullptr;
            StructureElementScriptQueryScript(e, &script);
            out << pad << ScriptText(script) << "\n";
            break;
        }
        case ELEMENT_STRING: {
            STRING_LENGTH_TYPE type = static_cast<STRING_LENGTH_TYPE>(0);
            const char *encoding = nullptr;
            const GROW_ARRAY64 *delimiter = nullptr;
            StructureElementStringQueryType(e, &type);
            StructureElementStringQueryEncoding(e, &encoding);
            StructureElementStringQueryDelimiter(e, &delimiter);
            out << pad << "type=" << type << " encoding=" << (encoding ? encoding : "-") << " delimiter=";
            // The delimiter is read as single bytes and written as pairs of hexadecimal digits
            // without gaps: carriage return and line feed give 0D0A. No delimiter and an empty one
            // both leave nothing after the equals sign.
            if (delimiter)
                for (uint64_t i = 0; i < delimiter->count; ++i) {
                    // Room for the two digits of one byte and the terminating null.
                    char hex[4];
                    snprintf(hex, sizeof hex, "%02X", static_cast<const uint8_t *>(delimiter->items)[i]);
                    out << hex;
                }
            out << "\n";
            break;
        }
        // Written by name and not entered, so a structure that contains a reference to itself
        // still has a finite dump.
        case ELEMENT_STRUCTURE_REF: {
            HSTRUCTURE referenced = nullptr;
            StructureElementStructureRefQueryStructure(e, &referenced);
            out << pad << "structure=" << StructureName(referenced) << "\n";
            break;
        }
        default:
            break;
        }
    }
};

} // namespace

// Returns the whole text, with the grammar's attributes on the first line. The handles it queries
// are borrowed from the grammar and not released, and the result is a copy that does not depend on
// the grammar staying alive.
std::string DumpGrammar(HGRAMMAR grammar)
{
    Dumper d;
    HSTRING text = nullptr;
    GrammarQueryName(grammar, &text);
    d.out << "grammar " << Text(text);
    HSTRUCTURE start = nullptr;
    GrammarQueryStartNode(grammar, &start);
    d.out << " start=" << StructureName(start);
    text = nullptr;
    GrammarQueryAuthor(grammar, &text);
    d.out << " author=" << Text(text);
    text = nullptr;
    GrammarQueryEmail(grammar, &text);
    d.out << " email=" << Text(text);
    text = nullptr;
    GrammarQueryFileExtension(grammar, &text);
    d.out << " ext=" << Text(text);
    text = nullptr;
    GrammarQueryUTI(grammar, &text);
    d.out << " uti=" << Text(text);
    bool complete = false;
    GrammarQueryComplete(grammar, &complete);
    d.out << " complete=" << complete;
    text = nullptr;
    GrammarQueryDescription(grammar, &text);
    d.out << " desc=" << Text(text) << "\n";
    int32_t count = 0;
    GrammarQueryScriptCount(grammar, &count);
    for (int32_t i = 0; i < count; ++i) {
        HSCRIPT script = nullptr;
        GrammarQueryScriptByIndex(grammar, i, &script);
        d.out << ScriptText(script) << "\n";
    }
    // The script loop is done with count, so the same variable now takes the number of top-level
    // structures. They start at depth 0, without indentation.
    GrammarQueryNodeCount(grammar, &count);
    for (int32_t i = 0; i < count; ++i) {
        HSTRUCTURE s = nullptr;
        GrammarQueryNodeByIndex(grammar, i, &s);
        d.structure(s, 0);
    }
    return d.out.str();
}

} // namespace filestest
