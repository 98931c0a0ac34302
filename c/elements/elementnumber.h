// Number elements (kind 4): integers and floating-point numbers of 1 to 64 bits.
#ifndef TRELLAN_ELEMENTNUMBER_H
#define TRELLAN_ELEMENTNUMBER_H

#include "array.h"
#include "element.h"
#include "mask.h"

typedef enum _BYTE_ALIGNMENT {
    BYTE_ALIGNMENT_NO = 1,
    BYTE_ALIGNMENT_LEFT = 2,
    BYTE_ALIGNMENT_RIGHT = 3,
} BYTE_ALIGNMENT;

// The kind data of a number element.  Each attribute counts as the element's
// own when its set-locally flag is true; the value expression when it is not
// null; the masks when the list holds at least one.
typedef struct _NUMBER_ELEMENT_DATA {
    LENGTH_DATA length;
    int32_t signedType; // SIGNED_TYPE, 0 not given
    bool signedSet;
    int32_t endianness; // ENDIAN_TYPE, 0 not given
    bool endiannessSet;
    int32_t display; // NUMBER_DISPLAY_TYPE, 0 not given
    bool displaySet;
    int32_t numberType; // NUMBER_TYPE, 0 not given
    bool numberTypeSet;
    int32_t byteAlignment; // BYTE_ALIGNMENT, 0 not given
    bool byteAlignmentSet;
    Expression *valueExpression; // owned
    GROW_ARRAY masks;            // Mask pointers, one reference each
} NUMBER_ELEMENT_DATA;

extern const ElementKindOps NumberElementKindOps;

// Kind operations.
RC StructureElementNumberInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults);
RC StructureElementNumberRelease(ELEMENT_KIND_AREA *area);
RC StructureElementNumberCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
int StructureElementNumberCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
RC StructureElementNumberConvert(ELEMENT_KIND_AREA *area);
RC StructureElementNumberQueryEditable(ELEMENT_KIND_AREA *area, LogSrc *logSrc, bool *editable);
RC StructureElementNumberReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled);

// What reading a number element needs that stays the same during a mapping
// run, found once: its width (fixed, 1..64 bits), type, sign and byte order
// (ENDIAN_DYNAMIC: the mapper's at each read).  usable is false for an
// element whose read the general operation must do (a width from an
// expression or out of range, a disabled element).
typedef struct _NUMBER_READ_PLAN {
    bool usable;
    bool isFloat;
    int64_t bits;
    ENDIAN_TYPE endianness;
    SIGNED_TYPE signedType;
} NUMBER_READ_PLAN;
RC StructureElementNumberQueryReadPlan(StructureElement *element, NUMBER_READ_PLAN *plan);
// The data of a number of bits at a bit position of a view, as the number
// element decodes it: a little-endian field that ends inside a byte comes
// shifted into room.
RC StructureElementNumberAccessBits(ByteView *view, int64_t position, int64_t bits, ENDIAN_TYPE endianness,
                                    uint8_t (&room)[16], const uint8_t **data);
// StructureElementNumberReadValue by a usable plan, into the packed form.
// *read is false, with nothing read, where the general operation must answer
// (fewer bits available than the width: it says so in the log).
RC StructureElementNumberReadPacked(MAPPING_RUNTIME_DATA *mapper, const NUMBER_READ_PLAN *plan, int64_t position,
                                    int64_t available, VALUE_PACKED_NUMBER *number, bool *read);

// The length clamped to a valid number size for the type and unit.
int64_t NumberLengthNormalize(int64_t length, NUMBER_TYPE type, LENGTH_UNIT unit);

// Queries: the effective value (own, else inherited, else the default).
RC StructureElementNumberQueryType(StructureElement *element, NUMBER_TYPE *type);
RC StructureElementNumberQueryTypeDerived(StructureElement *element, bool *derived);
RC StructureElementNumberQuerySigned(StructureElement *element, SIGNED_TYPE *signedType);
RC StructureElementNumberQuerySignedDerived(StructureElement *element, bool *derived);
// May give ENDIAN_DYNAMIC.
RC StructureElementNumberQueryEndianess(StructureElement *element, ENDIAN_TYPE *endianness);
RC StructureElementNumberQueryEndianessDerived(StructureElement *element, bool *derived);
RC StructureElementNumberQueryDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE *display);
RC StructureElementNumberQueryDisplayDerived(StructureElement *element, bool *derived);
RC StructureElementNumberQueryByteAlignment(StructureElement *element, BYTE_ALIGNMENT *alignment);
RC StructureElementNumberQueryByteAlignmentDerived(StructureElement *element, bool *derived);
RC StructureElementNumberQueryValueExpression(StructureElement *element, Expression **expression);
RC StructureElementNumberQueryValueExpressionDerived(StructureElement *element, bool *derived);
RC StructureElementNumberQueryMaskCount(StructureElement *element, int32_t *count);
RC StructureElementNumberQueryMaskByIndex(StructureElement *element, int32_t index, Mask **mask);
RC StructureElementNumberQueryLength(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression,
                                     LENGTH_UNIT *unit);
RC StructureElementNumberQueryLengthDerived(StructureElement *element, bool *derived);
RC StructureElementNumberQueryLengthUnit(StructureElement *element, LENGTH_UNIT *unit);

// The element's minimum, maximum and fixed values (its own or inherited) are
// numbers of its type and signedness as it has them now, whatever the form
// they were typed or read in: the mapping checks, the grammar editor shows
// and the grammar file holds them so (ValueSetNumberForm).  *formed is null
// when the value has that form already, else a new value of that form (name
// and description kept) that the caller releases.
RC StructureElementNumberValueInForm(StructureElement *element, Value *value, Value **formed);

// What the element would inherit if it did not set the attribute itself.
RC StructureElementNumberQueryInheritedType(StructureElement *element, NUMBER_TYPE *type);
RC StructureElementNumberQueryInheritedSigned(StructureElement *element, SIGNED_TYPE *signedType);
RC StructureElementNumberQueryInheritedEndianess(StructureElement *element, ENDIAN_TYPE *endianness);
RC StructureElementNumberQueryInheritedDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE *display);
RC StructureElementNumberQueryInheritedByteAlignment(StructureElement *element, BYTE_ALIGNMENT *alignment);

// Setters with their change notices.
RC StructureElementNumberSetType(StructureElement *element, NUMBER_TYPE type);
// As StructureElementNumberSetType, but the length stays as it is: a file
// states the type and the length each as the element had them (a float
// without a length of its own inherits its parent's).
RC StructureElementNumberSetTypeAsWritten(StructureElement *element, NUMBER_TYPE type);
RC StructureElementNumberSetTypeDerived(StructureElement *element, bool derived);
RC StructureElementNumberSetSigned(StructureElement *element, SIGNED_TYPE signedType);
RC StructureElementNumberSetSignedDerived(StructureElement *element, bool derived);
RC StructureElementNumberSetEndianess(StructureElement *element, ENDIAN_TYPE endianness);
RC StructureElementNumberSetEndianessDerived(StructureElement *element, bool derived);
// An element of another kind is refused with RC_INVALID_CONTEXT.
RC StructureElementNumberSetDisplay(StructureElement *element, NUMBER_DISPLAY_TYPE display);
RC StructureElementNumberSetDisplayDerived(StructureElement *element, bool derived);
RC StructureElementNumberSetByteAlignment(StructureElement *element, BYTE_ALIGNMENT alignment);
// An empty or null text drops the own expression; a text that does not parse
// keeps the previous one.
RC StructureElementNumberSetValueExpression(StructureElement *element, HSTRING text);
RC StructureElementNumberSetValueExpressionDerived(StructureElement *element, bool derived);
// Takes a reference to the mask.
RC StructureElementNumberAddMask(StructureElement *element, Mask *mask);
RC StructureElementNumberDeleteMaskAtIndex(StructureElement *element, int32_t index);
// The number is normalised for the element's number type and the unit.
RC StructureElementNumberSetLength(StructureElement *element, int64_t number, HSTRING text, int32_t unit);
RC StructureElementNumberSetLengthDerived(StructureElement *element, bool derived);
RC StructureElementNumberSetLengthUnit(StructureElement *element, int32_t unit);

#endif
