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

// Appends the value's text to target.  quoteStrings puts string values
// between double quotes.  Without fixedValueName a matching named fixed value
// is written inline ("Magic: 0x89"); with it the name is handed out there
// instead (no new reference; none when no fixed value matched).
RC ResultQueryStringRepresentation(HPARSINGRESULT result, HSTRING target, bool quoteStrings, HSTRING *fixedValueName);

// Writes the value into the result's bytes (its own bit range) through the
// byte array's edit brackets, then makes it the result's value.  A failure
// leaves the bytes and the result as they were.
RC ResultUpdateFile(HPARSINGRESULT result, Value *value);

#endif
