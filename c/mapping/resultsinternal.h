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

// How far the walk in progress got, for its callback: the share (0 to 1) of
// the results' records it has passed.
double ResultsWalkShare(HPARSINGRESULTS results);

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

// ---- compact structures: element results without records of their own

// How an element of a compact structure reads its value again from its bits.
typedef enum _RESULT_SHAPE_FORM {
    RESULT_SHAPE_NUMBER = 1,    // a number, as its element's read plan decodes it
    RESULT_SHAPE_OWN_BYTES = 2, // a binary of its own bytes, as the binary element reads them
    RESULT_SHAPE_TEXT = 3,      // the whole text of a fixed-length string
} RESULT_SHAPE_FORM;

// One element of a structure's shape, in the order the elements follow one
// another from the structure's start.
typedef struct _RESULT_SHAPE_ELEMENT {
    StructureElement *element;
    int64_t lengthBits; // more than 0; a text's a whole number of bytes
    RESULT_SHAPE_FORM form;
    // numbers: what their read plan says; not ENDIAN_DYNAMIC
    bool isFloat;
    ENDIAN_TYPE endianness;
    SIGNED_TYPE signedType;
    // texts: the encoding (only factory, encoding and codepage are read)
    const RESULT_TEXT_RANGE *text;
} RESULT_SHAPE_ELEMENT;

// At most this many elements make a shape.
#define RESULTS_MOST_SHAPE_ELEMENTS 39

// The number of the shape of a structure whose first count elements these
// are, made when new; RC_NOT_FOUND when the Results can number no more
// shapes or text encodings.
RC ResultsQueryShape(HPARSINGRESULTS results, HSTRUCTURE structure, const RESULT_SHAPE_ELEMENT *elements, int32_t count,
                     uint32_t *shape);

// Makes the open structure start stand for the elements of the shape, one
// after the other from its start, as if each had been added with
// ResultsAddStructureElementAt: their results have no records, and their
// values are read again from the bytes when someone asks.  The structure
// must be the newest result, in the start-bit index's main run, of the
// shape's structure and without children; *done is false, with nothing
// changed, where it is not.
RC ResultsCompactOpenStructure(HPARSINGRESULTS results, uint32_t shape, bool *done);

// How many of the results in the order of addition have records of their
// own (for tests and benchmarks; it counts them).
RC ResultsQueryRecordCount(HPARSINGRESULTS results, int64_t *records);

// How many times a length was changed after a result went, beyond the open
// structure's (tests count the work of cuts by it).
RC ResultsQueryLengthsRecounted(HPARSINGRESULTS results, uint64_t *recounted);

// Where a result stands in the order of addition: one added later has a
// greater number (the numbers of results cut may be given again).
RC ResultQueryAdditionOrder(HPARSINGRESULT result, uint64_t *order);

#endif
