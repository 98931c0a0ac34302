// The script runner: runs a script of a given type by calling that type's
// entry functions: processGrammar (Grammar scripts), processByteArray (File),
// processResult per result (ProcessResults), processByteRange (Selection),
// parseBitRange or parseByteRange and fillBitRange or fillByteRange
// (DataType).  Creation runs the script's top level and its init() when it
// defines one; terminate() runs once, when init() ran, at the end of a final
// results walk or at release.  The scripting subsystem implements it.
#ifndef TRELLAN_SCRIPTRUNNER_H
#define TRELLAN_SCRIPTRUNNER_H

#include "array.h"
#include "log.h"
#include "qoscript.h"
#include "scriptengine.h"

struct _StructureElement;
typedef struct _StructureElement StructureElement;
struct _ByteArray;
typedef struct _ByteArray ByteArray;
struct _ByteView;
typedef struct _ByteView ByteView;
struct _Grammar;
typedef struct _Grammar Grammar;
typedef Grammar *HGRAMMAR;
struct _Results;
typedef struct _Results Results;
struct _Result;
typedef struct _Result Result;
struct _VALUE;
typedef struct _VALUE Value;

struct _ScriptRunner;
typedef struct _ScriptRunner ScriptRunner;

// A runner on an engine of its own.
RC ScriptRunnerCreate(ScriptRunner **runner, Script *script, LogSrc *logSrc, StringFactory *factory);
// A runner on the given engine, or on a new one when none is given; loads and
// runs the script and calls its init() when it defines one.  A failure
// delivers the messages the source held back.
RC ScriptRunnerCreateWithEngine(ScriptRunner **runner, Script *script, LogSrc *logSrc, StringFactory *factory,
                                ScriptEngine *engine);
// Drops a reference; the last calls terminate() and delivers the messages
// the source held back.
RC ScriptRunnerDestroy(ScriptRunner *runner);
RC ScriptRunnerTerminate(ScriptRunner *runner);

// Each entry checks the script's type: another gives RC_INVALID_CONTEXT and calls nothing.
RC ScriptRunnerProcessByteArray(ScriptRunner *runner, ByteArray *array);
RC ScriptRunnerProcessGrammar(ScriptRunner *runner, HGRAMMAR grammar);
// range in bytes.
RC ScriptRunnerProcessByteRange(ScriptRunner *runner, ByteView *view, ByteArray *array, BYTEARRAYRANGE range);
// processResult for every result added since the last walk; a final walk
// then calls terminate().  A failing call stops the walk and is returned.
RC ScriptRunnerProcessResults(ScriptRunner *runner, Results *results, bool final);
// The FNPROCESS_RESULT of those walks (context: the runner).
RC ScriptRunnerWalkCallback(Result *result, void *runner);

// Data-type scripts: calls parseBitRange when the script defines it, else
// parseByteRange, with the element, the view, the range in bits and the
// results, and forgets the function afterwards (the mapper's engine serves
// the next element); *bitVariant tells which was called.
RC ScriptRunnerParseRange(ScriptRunner *runner, StructureElement *element, BYTEARRAYRANGE range, ByteView *view,
                          Results *results, bool *bitVariant);
// Data-type scripts: fillBitRange, else fillByteRange, with the value, the
// array and the start and length in bits of the result it writes.
RC ScriptRunnerFillRange(ScriptRunner *runner, Value *value, ByteArray *array, uint64_t startBits, uint64_t lengthBits);
// Data-type scripts: whether fillByteRange or fillBitRange is defined.
RC ScriptRunnerQueryHasFillFunction(ScriptRunner *runner, bool *hasFill);
// The Values the last call returned (owned by the runner's engine); none
// when it returned nothing.
RC ScriptRunnerQueryReturnValues(ScriptRunner *runner, GROW_ARRAY **values);

#endif
