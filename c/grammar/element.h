// Structure elements: the record all kinds share, the kind table through
// which kind-specific operations are dispatched, the attributes common to all
// kinds with their inheritance from a parent element, and change notices.
#ifndef TRELLAN_ELEMENT_H
#define TRELLAN_ELEMENT_H

#include "mappingcontext.h"
#include "structure.h"
#include "value.h"

// The length of a structure or element.  number: LENGTH_REMAINING or
// LENGTH_ACTUAL.
// text and expression are kept only for expressions that refer to variables.
struct _LENGTH_DATA {
    HSTRING text;
    int64_t number;
    Expression *expression;
    int32_t unit; // LENGTH_UNIT
    bool setLocally;
};

enum { LENGTH_REMAINING = -1, LENGTH_ACTUAL = -2 };
// Passed as a unit to the length setters: keep the stored unit.
enum { LENGTH_UNIT_KEEP = 2 };

typedef enum _STRUCTURE_ELEMENT_CHANGE {
    ELEMENT_CHANGE_COMMENT = 0,
    ELEMENT_CHANGE_DESCRIPTION = 1,
    ELEMENT_CHANGE_DISABLED = 2,
    ELEMENT_CHANGE_DISPLAY = 3,
    ELEMENT_CHANGE_DISPLAY_DERIVED = 4,
    ELEMENT_CHANGE_ADDITIONAL = 5,
    ELEMENT_CHANGE_ADDITIONAL_DERIVED = 6,
    ELEMENT_CHANGE_UNUSED_7 = 7,
    ELEMENT_CHANGE_UNUSED_8 = 8,
    ELEMENT_CHANGE_DELIMITER = 9,
    ELEMENT_CHANGE_DELIMITER_DERIVED = 10,
    ELEMENT_CHANGE_ENCODING = 11,
    ELEMENT_CHANGE_ENCODING_DERIVED = 12,
    ELEMENT_CHANGE_ENDIANNESS = 13,
    ELEMENT_CHANGE_ENDIANNESS_DERIVED = 14,
    ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE = 15,
    ELEMENT_CHANGE_LENGTH = 16,
    ELEMENT_CHANGE_LENGTH_DERIVED = 17,
    ELEMENT_CHANGE_NAME = 18,
    ELEMENT_CHANGE_NUMBER_TYPE = 19,
    ELEMENT_CHANGE_NUMBER_TYPE_DERIVED = 20,
    ELEMENT_CHANGE_PARENT = 21,
    ELEMENT_CHANGE_MASKS = 22,
    ELEMENT_CHANGE_MUST_MATCH = 23,
    ELEMENT_CHANGE_MIN_VALUE = 24,
    ELEMENT_CHANGE_MAX_VALUE = 25,
    ELEMENT_CHANGE_FIXED_VALUES = 26,
    ELEMENT_CHANGE_FIXED_VALUE_NAME = 27,
    ELEMENT_CHANGE_FIXED_VALUES_DERIVED = 28,
    ELEMENT_CHANGE_UNUSED_29 = 29,
    ELEMENT_CHANGE_REPEAT_MIN = 30,
    ELEMENT_CHANGE_REPEAT_MAX = 31,
    ELEMENT_CHANGE_SIGNED = 32,
    ELEMENT_CHANGE_SIGNED_DERIVED = 33,
    ELEMENT_CHANGE_FILL_COLOR = 34,
    ELEMENT_CHANGE_UNUSED_35 = 35,
    ELEMENT_CHANGE_SCRIPT = 36,
    ELEMENT_CHANGE_SCRIPT_LANGUAGE = 37,
    ELEMENT_CHANGE_STRING_TYPE = 38,
    ELEMENT_CHANGE_STROKE_COLOR = 39,
    ELEMENT_CHANGE_GRAMMAR_REF_UTI = 40,
    ELEMENT_CHANGE_GRAMMAR_REF_FILE_EXTENSION = 41,
    ELEMENT_CHANGE_GRAMMAR_REF_FILE_NAME = 42,
    ELEMENT_CHANGE_REFERENCED_SIZE_ELEMENT = 43,
    ELEMENT_CHANGE_REFERENCED_STRUCTURE = 44,
    ELEMENT_CHANGE_RELATIVE_TO = 45,
    ELEMENT_CHANGE_UNUSED_46 = 46,
    ELEMENT_CHANGE_TYPE = 47,
    ELEMENT_CHANGE_UNUSED_FLAG = 48,
    ELEMENT_CHANGE_VALUE_EXPRESSION = 49,
    ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED = 50,
} STRUCTURE_ELEMENT_CHANGE;

typedef RC (*FNSTRUCTUREELEMENTCHANGE)(StructureElement *element, bool before, int32_t code);

// The kind area of an element: the kind number followed by one fixed-size
// data area that holds the record of whichever kind the element has.  Kind
// records are plain data (zero is their empty state) and must fit the area
// (ElementKindData checks that).  The binary, custom, number, offset, string
// and structure-reference records begin with their LENGTH_DATA, which the
// element layer reads as the element's length.  A kind module makes its
// ElementKindOps known in the kind table (elementkinds.cpp).  The area is as
// large as the largest record (offsets and strings): every element carries
// it, and a grammar's inheritance may make hundreds of thousands of them.
enum { ELEMENT_KIND_DATA_SIZE = 128 };

typedef struct _ELEMENT_KIND_AREA {
    int32_t kind; // STRUCTURE_ELEMENT_TYPE
    alignas(16) unsigned char data[ELEMENT_KIND_DATA_SIZE];
} ELEMENT_KIND_AREA;

// The read operation of an element kind: positions and counts in bits.  The
// value handed out belongs to the caller; problems of the data are messages
// to the mapper's LogSrc with the out-of-data flag, not result codes.
typedef RC (*FN_STRUCTURE_ELEMENT_READ_VALUE)(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                              int64_t available, Value **value, int64_t *length, bool *outOfData,
                                              bool *enabled);

// The operations of one element kind, in slot order.  Empty slots are null.
typedef struct _ElementKindOps {
    int32_t kind; // STRUCTURE_ELEMENT_TYPE
    RC (*init)(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults);
    RC (*release)(ELEMENT_KIND_AREA *area);
    RC (*copy)(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
    int (*compare)(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
    RC (*convert)(ELEMENT_KIND_AREA *area);
    RC (*queryEditable)(ELEMENT_KIND_AREA *area, LogSrc *logSrc, bool *editable);
    FN_STRUCTURE_ELEMENT_READ_VALUE readValue;
} ElementKindOps;

// The kind table (elementkinds.cpp): the table serving a kind, or null (the
// caller reports RC_NOT_FOUND).
const ElementKindOps *StructureElementFindKindOps(int32_t kind);
// The element that owns a kind area (every kind area lives inside an element).
StructureElement *StructureElementFromKindArea(ELEMENT_KIND_AREA *area);
// The kind area of an element, for the kind modules.
ELEMENT_KIND_AREA *StructureElementQueryKindArea(StructureElement *element);
// The kind record inside a kind area.
template <typename T> inline T *ElementKindData(ELEMENT_KIND_AREA *area)
{
    static_assert(sizeof(T) <= ELEMENT_KIND_DATA_SIZE, "kind record does not fit the kind area");
    return reinterpret_cast<T *>(area->data);
}
// The shared query-editable slot: always editable.
RC StructureElementDefaultQueryEditable(ELEMENT_KIND_AREA *area, LogSrc *logSrc, bool *editable);

// Creation and references.
RC StructureElementCreate(StructureElement **element, STRUCTURE_ELEMENT_TYPE kind, HSTRING name, bool withDefaults);
RC StructureElementCreateWeak(StructureElement **element, STRUCTURE_ELEMENT_TYPE kind, HSTRING name, bool withDefaults);
RC StructureElementCreateReference(StructureElement **reference, StructureElement *element);
RC StructureElementCreateWeakReference(StructureElement **reference, StructureElement *element);
RC StructureElementCreateLinkReference(StructureElement **reference, StructureElement *element);
RC StructureElementDestroy(StructureElement *element);
RC StructureElementDestroyCallback(void *element);
RC StructureElementDestroyWeakReference(StructureElement *element);
RC StructureElementDestroyLinkReference(StructureElement *element);
RC StructureElementCopy(StructureElement **copy, StructureElement *element);
RC StructureElementCreateDerived(StructureElement **derived, StructureElement *element);
RC StructureElementCreateDerivedSimple(StructureElement **derived, StructureElement *element);

// Kind dispatch.
RC StructureElementInitKindData(StructureElement *element, bool withDefaults);
RC StructureElementApplyKindDefaults(StructureElement *element);
RC StructureElementReleaseKindData(StructureElement *element);
RC StructureElementClearKindData(ELEMENT_KIND_AREA *area);
RC StructureElementSetType(StructureElement *element, STRUCTURE_ELEMENT_TYPE kind);
int StructureElementCompareKindData(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
int StructureElementCompare(StructureElement *element, StructureElement *other);

// The record itself.
RC StructureElementQueryType(StructureElement *element, STRUCTURE_ELEMENT_TYPE *kind);
RC StructureElementQueryIsSameType(StructureElement *element, StructureElement *other, bool *same);
RC StructureElementQueryID(StructureElement *element, UNIQUE_ID *id);
RC StructureElementSetID(StructureElement *element, UNIQUE_ID id);
RC StructureElementQueryLinkCount(StructureElement *element, int32_t *count);
LENGTH_DATA *StructureElementGetLengthData(StructureElement *element);

// Client.
RC StructureElementSetClient(StructureElement *element, void *client, FNDESTROY release,
                             FNSTRUCTUREELEMENTCHANGE callback);
RC StructureElementQueryClient(StructureElement *element, void **client);

// Mapping.
RC StructureElementReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                             int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled);
RC StructureElementQueryEditable(StructureElement *element, bool *editable);
// The same without running any script: *known false when a custom element's
// data-type script would have to run first.
RC StructureElementQueryEditableKnown(StructureElement *element, bool *editable, bool *known);
// The log source the editable query reports to (the grammar's; none: the
// element is not editable).
RC StructureElementQueryEditableLogSrc(StructureElement *element, LogSrc **logSrc);

// Names and value types of the kinds.
const char *StructureElementTypeToName(int32_t kind, bool display);
VALUE_TYPE StructureElementTypeToValueType(int32_t kind, int32_t signedType);

// Length records.
int LengthDataCompare(const LENGTH_DATA *length, const LENGTH_DATA *other);
RC LengthDataCopy(LENGTH_DATA *to, const LENGTH_DATA *from);
// Releases the text and the parsed expression of a record, reporting failures.
RC LengthDataRelease(LENGTH_DATA *length);

// Change notices.
RC StructureElementNotifyBeforeChange(StructureElement *element, int32_t code);
RC StructureElementNotifyAfterChange(StructureElement *element, int32_t code);

// Attributes: queries hand out what the element (or the parent element that
// supplies the value) holds, without a new reference.
RC StructureElementQueryComment(StructureElement *element, HSTRING *comment);
RC StructureElementSetComment(StructureElement *element, HSTRING comment);
RC StructureElementQueryDescription(StructureElement *element, HSTRING *description);
RC StructureElementSetDescription(StructureElement *element, HSTRING description);
RC StructureElementQueryName(StructureElement *element, HSTRING *name);
RC StructureElementSetName(StructureElement *element, HSTRING name);
RC StructureElementQueryDisabled(StructureElement *element, bool *disabled);
RC StructureElementSetDisabled(StructureElement *element, bool disabled);
RC StructureElementQueryUnused(StructureElement *element, bool *unused);
RC StructureElementSetUnused(StructureElement *element, bool unused);
RC StructureElementQueryMustMatch(StructureElement *element, bool *mustMatch);
RC StructureElementSetMustMatch(StructureElement *element, bool mustMatch);

RC StructureElementQueryLength(StructureElement *element, int64_t *number, HSTRING *text, LENGTH_UNIT *unit);
RC StructureElementQueryLengthExpression(StructureElement *element, Expression **expression);
RC StructureElementQueryLengthUnit(StructureElement *element, LENGTH_UNIT *unit);
// Never gives null: a kind without a record gives a shared empty one.
RC StructureElementQueryLengthData(StructureElement *element, bool followParent, LENGTH_DATA **length);
RC StructureElementQueryLengthDerived(StructureElement *element, bool *derived);
// A text that is a negative constant gives RC_OUT_OF_RANGE and changes nothing.
RC StructureElementSetLength(StructureElement *element, int64_t number, HSTRING text, int32_t unit);
RC StructureElementSetLengthUnit(StructureElement *element, int32_t unit);
RC StructureElementSetLengthDerived(StructureElement *element, bool derived);

RC StructureElementQueryRepeatMin(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression);
RC StructureElementQueryRepeatMinDerived(StructureElement *element, bool *derived);
RC StructureElementSetRepeatMin(StructureElement *element, int64_t number, HSTRING text);
RC StructureElementSetRepeatMinDerived(StructureElement *element, bool derived);
RC StructureElementQueryRepeatMax(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression);
RC StructureElementQueryRepeatMaxDerived(StructureElement *element, bool *derived);
RC StructureElementSetRepeatMax(StructureElement *element, int64_t number, HSTRING text);
RC StructureElementSetRepeatMaxDerived(StructureElement *element, bool derived);

// The setters take over the value passed in.
RC StructureElementQueryMinValue(StructureElement *element, Value **value);
RC StructureElementQueryMinValueDerived(StructureElement *element, bool *derived);
RC StructureElementSetMinValue(StructureElement *element, Value *value);
RC StructureElementSetMinValueDerived(StructureElement *element, bool derived);
RC StructureElementQueryMaxValue(StructureElement *element, Value **value);
RC StructureElementQueryMaxValueDerived(StructureElement *element, bool *derived);
RC StructureElementSetMaxValue(StructureElement *element, Value *value);
RC StructureElementSetMaxValueDerived(StructureElement *element, bool derived);

RC StructureElementQueryFillColor(StructureElement *element, const RGBCOLOR **color);
RC StructureElementQueryFillColorDerived(StructureElement *element, bool *derived);
RC StructureElementSetFillColor(StructureElement *element, const RGBCOLOR *color);
RC StructureElementQueryStrokeColor(StructureElement *element, const RGBCOLOR **color);
RC StructureElementQueryStrokeColorDerived(StructureElement *element, bool *derived);
RC StructureElementSetStrokeColor(StructureElement *element, const RGBCOLOR *color);

RC StructureElementQueryScript(StructureElement *element, HSCRIPT *script);
RC StructureElementSetScript(StructureElement *element, HSCRIPT script);

RC StructureElementQueryFixedValueCount(StructureElement *element, int32_t *count);
RC StructureElementQueryFixedValueByIndex(StructureElement *element, int32_t index, Value **value);
RC StructureElementQueryFixedValuesDerived(StructureElement *element, bool *derived);
RC StructureElementAddFixedValue(StructureElement *element, Value *value);
RC StructureElementDeleteFixedValueAtIndex(StructureElement *element, int32_t index);
RC StructureElementCopyFixedValues(StructureElement *to, StructureElement *from);
RC StructureElementSetFixedValuesDerived(StructureElement *element, bool derived);

RC StructureElementQueryParent(StructureElement *element, StructureElement **parent);
RC StructureElementSetParent(StructureElement *element, StructureElement *parent);
// Whether the element has a parent element of its kind and supplies none of
// the attributes it could inherit, so that every query of one gives what it
// gives for the parent element (the name is the element's own; a structure
// element, whose attributes are its structure's, never does).  Answered
// without walking the parent chain, which may be thousands of elements long.
bool StructureElementInheritsEverything(StructureElement *element);
// Its kind's part (elementkinds.cpp): none of the conditions under which that
// kind's queries stop at an element holds for this one.
bool StructureElementKindSuppliesNothing(StructureElement *element);
RC StructureElementQueryEnclosingStructure(StructureElement *element, HSTRUCTURE *structure);
RC StructureElementSetEnclosingStructure(StructureElement *element, HSTRUCTURE structure);
RC StructureElementQueryGrammar(StructureElement *element, HGRAMMAR *grammar);
RC StructureElementQueryValueExpression(StructureElement *element, Expression **expression);
RC StructureElementSetReferencedStructure(StructureElement *element, HSTRUCTURE structure);

RC StructureElementCopyInheritedAttributes(StructureElement *element);
RC StructureElementDetach(StructureElement *element, bool merge);
RC StructureElementCreateExpression(StructureElement *element, Expression **expression);

#endif
