// Mask: a named group of bits of a number element with the named values that
// the masked bits can take (held in place, not shifted down).
#ifndef TRELLAN_MASK_H
#define TRELLAN_MASK_H

#include "value.h"

typedef struct _MASK Mask;
typedef Mask *HMASK;

RC MaskCreate(Mask **mask);
// On a failure while copying the named values the partial copy is handed out
// together with the code.
RC MaskCreateCopy(Mask **mask, Mask *source);
RC MaskCreateReference(Mask **out, Mask *mask);
RC MaskDestroy(Mask *mask);
RC MaskDestroyCallback(void *mask);

RC MaskQueryName(Mask *mask, HSTRING *name); // no new reference
RC MaskSetName(Mask *mask, HSTRING name);    // keeps a copy
RC MaskQueryDescription(Mask *mask, HSTRING *description);
RC MaskSetDescription(Mask *mask, HSTRING description); // shares the string
RC MaskQueryValue(Mask *mask, uint64_t *bits);
RC MaskSetValue(Mask *mask, uint64_t bits);

RC MaskQueryFixedValueCount(Mask *mask, uint32_t *count);
RC MaskQueryFixedValueByIndex(Mask *mask, uint32_t index, Value **value); // no new reference
// Takes over the caller's reference.
RC MaskAddFixedValue(Mask *mask, Value *value);
RC MaskDeleteFixedValueAtIndex(Mask *mask, int32_t index);
RC MaskSetValueBitLength(Mask *mask, int32_t bits);

RC MaskSetUserData(Mask *mask, void *userData, FNDESTROY release);
RC MaskQueryUserData(Mask *mask, void **userData);

// 0 when the masks count as equal; the first difference otherwise.
int MaskCompare(Mask *a, Mask *b);

#endif
