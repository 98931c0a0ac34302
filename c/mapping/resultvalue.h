// The text of a result's value (results tree, exports, scripts) and the
// write-back of an edited value into the byte array the results describe.
#ifndef TRELLAN_RESULTVALUE_H
#define TRELLAN_RESULTVALUE_H

#include "qortypes.h"

struct _Result;
typedef struct _Result Result;
typedef Result *HPARSINGRESULT;
struct _VALUE;
typedef struct _VALUE Value;
struct _QorString;
typedef struct _QorString *HSTRING;
struct _SCRIPT;
typedef struct _SCRIPT Script;
struct _ByteArray;
typedef struct _ByteArray ByteArray;

// Appends the value's text to target.  quoteStrings puts string values
// between double quotes.  Without fixedValueName a matching named fixed value
// is written inline ("Magic: 0x89"); with it the name is handed out there
// instead (no new reference; none when no fixed value matched).
RC ResultQueryStringRepresentation(HPARSINGRESULT result, HSTRING target, bool quoteStrings, HSTRING *fixedValueName);

// Writes the value into the result's bytes (its own bit range) through the
// byte array's edit brackets, then makes it the result's value.  A failure
// leaves the bytes and the result as they were.
RC ResultUpdateFile(HPARSINGRESULT result, Value *value);

// A custom element's value written on another thread, in two steps.  First,
// on the thread that owns the results: the data-type script that writes it
// (a reference, the caller's) and the bits it writes; no script when the
// result is no custom element's or already holds the value.  Then, once that
// script's fill function wrote the value into written (a copy of the
// results' array made from its whole range, the array not edited since):
// the changed stretch goes into the array in one edit, the other results
// keeping the values they read there, and the result takes the value.
RC ResultQueryWriteThroughScript(HPARSINGRESULT result, Value *value, Script **script, BYTEARRAYRANGE *bits);
RC ResultTakeWrittenValue(HPARSINGRESULT result, Value *value, ByteArray *written);

#endif
