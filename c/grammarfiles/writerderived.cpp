#include "writerderived.h"

#include "element.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstructure.h"
#include "expression.h"
#include "qorstring.h"
#include "structure.h"
#include "strutil.h"

#include <cstring>

namespace {

bool SameText(HSTRING a, HSTRING b) { return a == b || (a && b && StringCompare(a, b) == 0); }

bool SameExpression(Expression *a, Expression *b)
{
    HSTRING textA = nullptr;
    HSTRING textB = nullptr;
    if (a)
        ExpressionQueryText(a, &textA);
    if (b)
        ExpressionQueryText(b, &textB);
    return SameText(textA, textB);
}

bool SameColor(const RGBCOLOR *a, const RGBCOLOR *b) { return a == b || (a && b && RGBColorCompare(a, b) == 0); }

// The value a query gives for each side, compared.
template <class Object, class T> bool Same(RC (*query)(Object *, T *), Object *a, Object *b)
{
    T x{}, y{};
    return query(a, &x) == 0 && query(b, &y) == 0 && x == y;
}

bool SameNumber(StructureElement *element, StructureElement *parent)
{
    Expression *a = nullptr;
    Expression *b = nullptr;
    StructureElementNumberQueryValueExpression(element, &a);
    StructureElementNumberQueryValueExpression(parent, &b);
    return Same(StructureElementNumberQueryType, element, parent) &&
           Same(StructureElementNumberQueryDisplay, element, parent) &&
           Same(StructureElementNumberQueryByteAlignment, element, parent) && SameExpression(a, b);
}

bool SameOffset(StructureElement *element, StructureElement *parent)
{
    Expression *a = nullptr;
    Expression *b = nullptr;
    StructureElementOffsetQueryValueExpression(element, &a);
    StructureElementOffsetQueryValueExpression(parent, &b);
    return Same(StructureElementOffsetQueryDisplay, element, parent) &&
           Same(StructureElementOffsetQueryFollowNullReference, element, parent) && SameExpression(a, b);
}

bool SameStructure(HSTRUCTURE structure, HSTRUCTURE parent)
{
    const char *encoding = nullptr;
    const char *parentEncoding = nullptr;
    StructureQueryDefaultEncoding(structure, &encoding);
    StructureQueryDefaultEncoding(parent, &parentEncoding);
    const RGBCOLOR *color = nullptr;
    const RGBCOLOR *parentColor = nullptr;
    const RGBCOLOR *fill = nullptr;
    const RGBCOLOR *parentFill = nullptr;
    StructureQueryStrokeColor(structure, &color);
    StructureQueryStrokeColor(parent, &parentColor);
    StructureQueryFillColor(structure, &fill);
    StructureQueryFillColor(parent, &parentFill);
    HSTRING comment = nullptr;
    HSTRING description = nullptr;
    HSTRUCTURE block = nullptr;
    StructureQueryComment(structure, &comment);
    StructureQueryDescription(structure, &description);
    StructureQueryBuildingBlock(structure, &block);
    bool disabled = false;
    bool floating = false;
    StructureQueryDisabled(structure, &disabled);
    StructureQueryFloating(structure, &floating);
    HSTRUCTURE own = nullptr;
    StructureQueryParent(structure, &own);
    if (own != parent || StructureCompare(structure, parent) != 0 || comment || description || block || disabled ||
        floating || !Same(StructureQueryLengthOffset, structure, parent) ||
        !Same(StructureQueryAlignment, structure, parent) ||
        !Same(StructureQueryDefaultEndianness, structure, parent) ||
        !Same(StructureQueryDefaultSigned, structure, parent) || !Same(StructureQueryDebug, structure, parent) ||
        !Same(StructureQueryOrder, structure, parent) ||
        !(encoding == parentEncoding || (encoding && parentEncoding && strcmp(encoding, parentEncoding) == 0)) ||
        !SameColor(color, parentColor) || !SameColor(fill, parentFill))
        return false;
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; i++) {
        StructureElement *inner = nullptr;
        StructureElement *innerParent = nullptr;
        int32_t links = 0;
        if (StructureQueryElementByIndex(structure, i, &inner) != 0 ||
            StructureElementQueryParent(inner, &innerParent) != 0 || !innerParent ||
            StructureElementQueryLinkCount(inner, &links) != 0 || links != 0 ||
            !StructureWriterSameAsParent(inner, innerParent))
            return false;
    }
    return true;
}

} // namespace

bool StructureWriterSameAsParent(StructureElement *element, StructureElement *parent)
{
    if (!element || !parent || StructureElementCompare(element, parent) != 0)
        return false;
    HSTRING comment = nullptr;
    HSTRING parentComment = nullptr;
    StructureElementQueryComment(element, &comment);
    StructureElementQueryComment(parent, &parentComment);
    if (comment != parentComment || !Same(StructureElementQueryUnused, element, parent))
        return false;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(element, &kind);
    switch (kind) {
    case ELEMENT_NUMBER:
        return SameNumber(element, parent);
    case ELEMENT_OFFSET:
        return SameOffset(element, parent);
    case ELEMENT_STRUCTURE: {
        HSTRUCTURE structure = nullptr;
        HSTRUCTURE parentStructure = nullptr;
        StructureElementStructureQueryStructure(element, &structure);
        StructureElementStructureQueryStructure(parent, &parentStructure);
        return structure && parentStructure && SameStructure(structure, parentStructure);
    }
    default:
        return true;
    }
}
