// Offset elements (kind 5): a field of 1 to 8 bytes whose value is a position
// where a referenced structure is mapped.  Structure-reference elements keep
// their data in the same record.
#ifndef TRELLAN_ELEMENTOFFSET_H
#define TRELLAN_ELEMENTOFFSET_H

#include "array.h"
#include "element.h"

typedef struct _OFFSET_ELEMENT_DATA {
    LENGTH_DATA length;     // the field's own length, 1..8
    LENGTH_DATA additional; // added to the target position
    int32_t display;        // NUMBER_DISPLAY_TYPE
    bool displaySet;
    bool followNullReference;
    bool followSet;
    int32_t endianness; // ENDIAN_TYPE, 0 not given
    bool endiannessSet;
    HSTRING referencedStructureName; // waiting to be resolved; owned
    Expression *valueExpression;     // owned
    bool valueExpressionSet;
    HSTRUCTURE referencedStructure; // strong reference
    // Link references; an offset relative to itself holds no reference on
    // itself (that would keep it alive forever).
    StructureElement *relativeTo;
    StructureElement *sizeElement;
} OFFSET_ELEMENT_DATA;

extern const ElementKindOps OffsetElementKindOps;

// Kind operations (offsets have no read operation: the element layer reads them).
RC StructureElementOffsetInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults);
RC StructureElementOffsetRelease(ELEMENT_KIND_AREA *area);
RC StructureElementOffsetCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
int StructureElementOffsetCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
RC StructureElementOffsetConvert(ELEMENT_KIND_AREA *area);
RC StructureElementOffsetQueryEditable(ELEMENT_KIND_AREA *area, LogSrc *logSrc, bool *editable);

// Below 1 gives 1, above 8 gives 8.
int64_t OffsetLengthClamp(int64_t length);
// Sets the kind data's length to the clamped value, set locally.
RC StructureElementOffsetSetKindLength(ELEMENT_KIND_AREA *area, int64_t length);

// Queries: own, else inherited along the parent chain, else the default.
RC StructureElementOffsetQueryLength(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression,
                                     LENGTH_UNIT *unit);
RC StructureElementOffsetQueryLengthDerived(StructureElement *element, bool *derived);
RC StructureElementOffsetQueryAdditional(StructureElement *element, int64_t *number, HSTRING *text, LENGTH_UNIT *unit);
// follow: the parent's record when the own one is not set locally; the end of
// the chain gives a shared empty record.  Never gives null.
RC StructureElementOffsetQueryAdditionalData(StructureElement *element, LENGTH_DATA **additional, bool follow);
// The effective additional value as the mapper uses it: the parsed expression
// when it names variables (then *number is 0), else the number.
RC StructureElementOffsetQueryAdditionalValue(StructureElement *element, Expression **expression, int64_t *number);
RC StructureElementOffsetQueryAdditionalDerived(StructureElement *element, bool *derived);
RC StructureElementOffsetQueryDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE *display);
RC StructureElementOffsetQueryDisplayDerived(StructureElement *element, bool *derived);
RC StructureElementOffsetQueryEndianess(StructureElement *element, ENDIAN_TYPE *endianness);
RC StructureElementOffsetQueryEndianessDerived(StructureElement *element, bool *derived);
RC StructureElementOffsetQueryFollowNullReference(StructureElement *element, bool *follow);
RC StructureElementOffsetQueryFollowNullReferenceDerived(StructureElement *element, bool *derived);
RC StructureElementOffsetQueryReferencedStructure(StructureElement *element, HSTRUCTURE *structure);
RC StructureElementOffsetQueryReferencedStructureName(StructureElement *element, HSTRING *name);
RC StructureElementOffsetQueryRelativeTo(StructureElement *element, StructureElement **relativeTo);
RC StructureElementOffsetQueryReferencedSizeElement(StructureElement *element, StructureElement **sizeElement);
RC StructureElementOffsetQueryValueExpression(StructureElement *element, Expression **expression);
RC StructureElementOffsetQueryValueExpressionDerived(StructureElement *element, bool *derived);
RC StructureElementOffsetQueryInheritedDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE *display);
RC StructureElementOffsetQueryInheritedEndianess(StructureElement *element, ENDIAN_TYPE *endianness);
// Append StructureElement pointers (no references) to the array.
RC StructureElementOffsetCollectSizeElements(StructureElement *element, GROW_ARRAY *elements);
RC StructureElementOffsetCollectRelativeToElements(StructureElement *element, GROW_ARRAY *elements);

// Setters with their change notices.
RC StructureElementOffsetSetLength(StructureElement *element, int64_t number, HSTRING text, int32_t unit);
// The unit, the length converted to it and clamped as the length setter
// clamps it.
RC StructureElementOffsetSetLengthUnit(StructureElement *element, int32_t unit);
RC StructureElementOffsetSetLengthDerived(StructureElement *element, bool derived);
RC StructureElementOffsetSetAdditional(StructureElement *element, int64_t number, HSTRING text, int32_t unit);
RC StructureElementOffsetSetAdditionalDerived(StructureElement *element, bool derived);
RC StructureElementOffsetSetDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE display);
RC StructureElementOffsetSetDisplayDerived(StructureElement *element, bool derived);
RC StructureElementOffsetSetEndianess(StructureElement *element, ENDIAN_TYPE endianness);
RC StructureElementOffsetSetEndianessDerived(StructureElement *element, bool derived);
RC StructureElementOffsetSetFollowNullReference(StructureElement *element, bool follow);
// A null structure is refused with RC_INVALID_PARAMETER before anything changes; the name
// setter with none clears the reference.
RC StructureElementOffsetSetReferencedStructure(StructureElement *element, HSTRUCTURE structure);
RC StructureElementOffsetSetReferencedStructureName(StructureElement *element, HSTRING name);
// Drops the strong reference to the referenced structure, without change
// notices.  A grammar being released does this for every offset and
// structure-reference element, so that a recursive grammar (a structure whose
// element refers back to it) does not keep itself alive.
RC StructureElementOffsetDropReferencedStructure(StructureElement *element);
RC StructureElementOffsetResolveReferencedStructure(StructureElement *element, HSTRING name, bool *found);
RC StructureElementOffsetSetReferencedSizeElement(StructureElement *element, StructureElement *sizeElement);
RC StructureElementOffsetSetRelativeTo(StructureElement *element, StructureElement *relativeTo);
RC StructureElementOffsetSetValueExpression(StructureElement *element, HSTRING text);
RC StructureElementOffsetSetValueExpressionDerived(StructureElement *element, bool derived);

#endif
