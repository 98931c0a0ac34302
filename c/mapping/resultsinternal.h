// What the mapper and the exports use of the results beyond their interface.
#ifndef TRELLAN_RESULTSINTERNAL_H
#define TRELLAN_RESULTSINTERNAL_H

#include "qorstring.h"
#include "results.h"
#include "value.h"

struct _STRING_CODEPAGE;
// The text of a string element, for a result that makes its value when asked:
// the bytes are decoded in the encoding then, as the string element reads them.
typedef struct _RESULT_TEXT_RANGE {
    uint64_t textStart; // byte; unused when bitAligned
    uint64_t textBytes;
    bool bitAligned; // the text starts at the result's start bit
    StringFactory *factory;
    const char *encoding;
    const struct _STRING_CODEPAGE *codepage; // resolved by that factory, or null
} RESULT_TEXT_RANGE;

// As ResultsAddStructureElementAtPacked for a binary whose value is its own
// bytes as the binary element reads them, read again when someone asks.
RC ResultsAddStructureElementAtOwnBytes(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                        uint64_t startBits, int64_t lengthBits, int32_t iteration);

// As ResultsAddStructureElementAtPacked for a string whose value is the whole
// text of *text, which is read again from the bytes when someone asks.
RC ResultsAddStructureElementAtText(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                    uint64_t startBits, int64_t lengthBits, int32_t iteration,
                                    const RESULT_TEXT_RANGE *text);

// As ResultsAddStructureElementAt, for a caller that lets the value go right
// after the call: a plain number is kept packed in the result instead of
// referenced, a plain binary value that holds the result's own bytes (as a
// binary element reads them) is read again from the bytes, and their Value is
// made only when someone asks for it.
RC ResultsAddStructureElementAtPacked(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                      uint64_t startBits, int64_t lengthBits, int32_t iteration, Value *value,
                                      HPARSINGRESULT *result);

// The same for a number the caller read straight into the packed form.
RC ResultsAddStructureElementAtNumber(HPARSINGRESULTS results, ByteView *view, StructureElement *element,
                                      uint64_t startBits, int64_t lengthBits, int32_t iteration,
                                      const VALUE_PACKED_NUMBER *number);

// The own value of an element or mask result for a reader that only looks at
// it (exports, texts): a packed number is unpacked into a value of the
// calling thread, good until its next call, rather than made part of the
// result, so that writing out millions of results makes no Value for each.
RC ResultPeekValue(HPARSINGRESULT result, Value **value);

// ResultPeekValue for the thread that is adding to the results (a mapper in
// its run: until the run ends nobody else may read them), without the lock
// that keeps readers on several threads apart: a packed number comes in
// *number with *packed set, any other value in *value (null for none; a value
// read again from the bytes is good until the thread's next peek).
RC ResultPeekValueWhileAdding(HPARSINGRESULT result, Value **value, VALUE_PACKED_NUMBER *number, bool *packed);

// Makes the Values of the results that would read them again from bits of
// the array within range: called before those bits are written, so that the
// results keep what was mapped.
RC ResultsKeepValuesOfRange(HPARSINGRESULTS results, ByteArray *array, BYTEARRAYRANGE bitRange);

#endif
