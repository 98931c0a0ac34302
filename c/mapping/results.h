// The results of one mapping run: a tree of results, the order in which they
// were added and an index by start bit.  Positions and lengths are in bits.
#ifndef TRELLAN_RESULTS_H
#define TRELLAN_RESULTS_H

#include "qortypes.h"

#include <cstdint>

struct _ByteView;
typedef struct _ByteView ByteView;
struct _ByteArray;
typedef struct _ByteArray ByteArray;
struct _Structure;
typedef struct _Structure *HSTRUCTURE;
struct _StructureElement;
typedef struct _StructureElement StructureElement;
struct _MASK;
typedef struct _MASK Mask;
struct _VALUE;
typedef struct _VALUE Value;
struct _QorString;
typedef struct _QorString QorString;
typedef QorString *HSTRING;

struct _Results;
typedef struct _Results Results;
typedef Results *HPARSINGRESULTS;
struct _Result;
typedef struct _Result Result;
typedef Result *HPARSINGRESULT;

// Per-result callback of a walk; the last call of a final walk passes no result.
typedef RC (*FNPROCESS_RESULT)(HPARSINGRESULT result, void *context);
// Releases the client data attached to a result when the result goes away.
typedef RC (*FNRESULTUSERDATARELEASE)(void *userData);

// Lifetime
RC ResultsCreate(HPARSINGRESULTS *results);
RC ResultsCreateReference(HPARSINGRESULTS *slot, HPARSINGRESULTS results);
RC ResultsDestroy(HPARSINGRESULTS results);
RC ResultsSetByteArray(HPARSINGRESULTS results, ByteArray *byteArray);
RC ResultsQueryByteArray(HPARSINGRESULTS results, ByteArray **byteArray);
RC ResultCreate(HPARSINGRESULT *result, HPARSINGRESULTS owner, RESULT_TYPE type, ByteView *view);
RC ResultCreateReference(HPARSINGRESULT *slot, HPARSINGRESULT result);
RC ResultDestroy(HPARSINGRESULT result);
RC ResultSetUserData(HPARSINGRESULT result, void *userData, FNRESULTUSERDATARELEASE release);
RC ResultQueryUserData(HPARSINGRESULT result, void **userData);

// Building
RC ResultsAddStructureStart(HPARSINGRESULTS results, ByteView *view, HSTRUCTURE structure, uint64_t startBits,
                            int32_t iteration, HSTRING name, bool addSizeToEnclosing, HPARSINGRESULT *result);
RC ResultsAddStructureElement(HPARSINGRESULTS results, ByteView *view, StructureElement *element, int64_t lengthBits,
                              int32_t iteration, Value *value, HPARSINGRESULT *result);
// As ResultsAddStructureElement, but the element starts at the given bit: bits
// between the open structure's end and that position that no result covers are
// counted into the structure first, so the element shows where it was read.
RC ResultsAddStructureElementAt(HPARSINGRESULTS results, ByteView *view, StructureElement *element, uint64_t startBits,
                                int64_t lengthBits, int32_t iteration, Value *value, HPARSINGRESULT *result);
RC ResultsAddMask(HPARSINGRESULTS results, ByteView *view, Mask *mask, Value *value);
RC ResultsAddStructureEnd(HPARSINGRESULTS results, ByteView *view, uint64_t endBits, HPARSINGRESULT *result);
RC ResultsCut(HPARSINGRESULTS results, HPARSINGRESULT result);
// Removes everything added after the given result (which stays).
RC ResultsCutAfter(HPARSINGRESULTS results, HPARSINGRESULT result);

// Queries on the whole
RC ResultsQueryRootResult(HPARSINGRESULTS results, HPARSINGRESULT *root);
RC ResultsQueryPrev(HPARSINGRESULTS results, HPARSINGRESULT result, HPARSINGRESULT *prev, bool *found);
RC ResultsQueryLastResult(HPARSINGRESULTS results, HPARSINGRESULT *last);
RC ResultsQueryOpenStructureCount(HPARSINGRESULTS results, int32_t *count);
// The innermost open structure start, where the next element goes; none when
// every structure is closed.
RC ResultsQueryOpenStructure(HPARSINGRESULTS results, HPARSINGRESULT *open);
RC ResultsQueryLastResultOfElement(HPARSINGRESULTS results, StructureElement *element, HPARSINGRESULT *result);
// The newest element result (and, with includeMasks, mask result) whose name is
// the UTF-8 text; none when no such result exists.
RC ResultsQueryNewestResultByName(HPARSINGRESULTS results, const char *utf8Name, bool includeMasks,
                                  HPARSINGRESULT *result);
RC ResultsQueryResultCount(HPARSINGRESULTS results, int64_t *count);
// The memory the results hold of their own, in bytes: their records, index
// and side tables as they count them, whatever else the process holds or
// lets go of meanwhile (what a bound on a mapping's results compares).
// Asked on the thread that adds to them, it costs no more than a few
// additions.
RC ResultsQueryMemory(HPARSINGRESULTS results, uint64_t *bytes);
RC ResultsQueryResultByIndex(HPARSINGRESULTS results, int64_t index, HPARSINGRESULT *result);
RC ResultsQueryResultAtPosition(HPARSINGRESULTS results, uint64_t positionBits, HPARSINGRESULT *result, int64_t *index,
                                bool *found);
// Fills the arrays (resized by the call) with handles without references.
RC ResultsQueryResultPath(HPARSINGRESULTS results, uint64_t positionBits, HPARSINGRESULT **path, int32_t **indexes,
                          int32_t *count);
RC ResultsQueryElementsInRange(HPARSINGRESULTS results, BYTEARRAYRANGE range, StructureElement ***elements,
                               int32_t *count);
RC ResultsQueryResultByPath(HPARSINGRESULTS results, const char *path, HPARSINGRESULT **found, int32_t *count);
// Frees an array handed out by the queries above.
RC ResultsFreeArray(void *array);
RC ResultsWalk(HPARSINGRESULTS results, FNPROCESS_RESULT callback, void *context, bool final);

// Queries on one result
RC ResultQueryType(HPARSINGRESULT result, RESULT_TYPE *type);
RC ResultQueryLevel(HPARSINGRESULT result, int32_t *level);
RC ResultQueryIteration(HPARSINGRESULT result, int32_t *iteration, bool *standsAlone);
RC ResultQueryStartBits(HPARSINGRESULT result, uint64_t *start);
RC ResultQueryStart(HPARSINGRESULT result, int64_t *start);
RC ResultQueryRelativeStartBits(HPARSINGRESULT result, int64_t *start);
RC ResultQueryLengthBits(HPARSINGRESULT result, int64_t *length);
RC ResultQueryLength(HPARSINGRESULT result, int64_t *length);
RC ResultQueryName(HPARSINGRESULT result, HSTRING *name);
RC ResultQueryStructure(HPARSINGRESULT result, HSTRUCTURE *structure, int32_t *iteration);
RC ResultQueryStructureElement(HPARSINGRESULT result, StructureElement **element, Value **value, int32_t *iteration);
RC ResultQueryMask(HPARSINGRESULT result, Mask **mask);
RC ResultQueryValue(HPARSINGRESULT result, Value **value);
RC ResultQueryValueResult(HPARSINGRESULT result, HPARSINGRESULT *valueResult);
RC ResultQueryParent(HPARSINGRESULT result, HPARSINGRESULT *parent);
RC ResultQueryChildCount(HPARSINGRESULT result, int32_t *count);
RC ResultQueryChildByIndex(HPARSINGRESULT result, int32_t index, HPARSINGRESULT *child);
// The result's place among its parent's children (0 for the root), without
// walking the siblings.
RC ResultQueryIndexInParent(HPARSINGRESULT result, int32_t *index);
RC ResultQueryByteView(HPARSINGRESULT result, ByteView **view);
RC ResultQueryIsEditable(HPARSINGRESULT result, bool *editable);
// The same without running any script: *known false when the element's
// data-type script would have to run first (StructureElementQueryEditableKnown).
RC ResultQueryIsEditableKnown(HPARSINGRESULT result, bool *editable, bool *known);
RC ResultSetValue(HPARSINGRESULT result, Value *value);
// The Results the result belongs to (no reference added).
RC ResultQueryOwner(HPARSINGRESULT result, HPARSINGRESULTS *owner);

#endif
