// Binary elements (ELEMENT_BINARY): a run of bytes or bits shown as raw data; the only
// kind data is the length.
#ifndef TRELLAN_ELEMENTBINARY_H
#define TRELLAN_ELEMENTBINARY_H

#include "element.h"

typedef struct _BinaryElementData {
    LENGTH_DATA length;
} BinaryElementData;

extern const ElementKindOps BinaryElementKindOps;

// The value of a binary element holds at most this many bits of its data.
enum { BINARY_ELEMENT_VALUE_BITS = 8192 };

RC StructureElementBinaryInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults);
RC StructureElementBinaryRelease(ELEMENT_KIND_AREA *area);
RC StructureElementBinaryCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
int StructureElementBinaryCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
RC StructureElementBinaryConvert(ELEMENT_KIND_AREA *area);
// As StructureElementBinaryReadValue, but the value of an enabled element is
// not made when *lazy comes back set: it is the element's own bytes (its first
// BINARY_ELEMENT_VALUE_BITS, aligned to their end), for a reader that reads them later.
RC StructureElementBinaryReadLazy(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                  int64_t available, Value **value, bool *lazy, int64_t *length, bool *outOfData,
                                  bool *enabled);
// The same, where the caller knows the value of the element's length
// expression: number is the value expression has; an element whose length
// is no longer that expression evaluates its own.
RC StructureElementBinaryReadLazyOfLength(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                          int64_t available, const Expression *expression, int64_t number,
                                          Value **value, bool *lazy, int64_t *length, bool *outOfData, bool *enabled);
// The bits an enabled binary element of a fixed length (a number, not an
// expression nor the remaining bits) reads, 0 for any other.
RC StructureElementBinaryQueryFixedBits(StructureElement *element, int64_t *bits);
RC StructureElementBinaryReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled);

// Attribute operations (also used for custom elements); other kinds give RC_INVALID_CONTEXT.
RC StructureElementBinaryQueryLengthDerived(StructureElement *element, bool *derived);
RC StructureElementBinarySetLength(StructureElement *element, int64_t number, HSTRING text, int32_t unit);
RC StructureElementBinarySetLengthDerived(StructureElement *element, bool derived);

#endif
