// The script runner: runs a script of a given type by calling that type's
// entry functions (for a data-type script: parseBitRange or parseByteRange,
// fillBitRange or fillByteRange).  The scripting subsystem implements it.
#ifndef TRELLAN_SCRIPTRUNNER_H
#define TRELLAN_SCRIPTRUNNER_H

#include "array.h"
#include "log.h"
#include "qoscript.h"
#include "scriptengine.h"

struct _StructureElement;
typedef struct _StructureElement StructureElement;
struct _ByteView;
typedef struct _ByteView ByteView;
struct _Results;
typedef struct _Results Results;

struct _ScriptRunner;
typedef struct _ScriptRunner ScriptRunner;

// A runner on an engine of its own.
RC ScriptRunnerCreate(ScriptRunner **runner, Script *script, LogSrc *logSrc, StringFactory *factory);
// A runner on the given engine, or on a new one when none is given; loads and
// runs the script and calls its init() when it defines one.
RC ScriptRunnerCreateWithEngine(ScriptRunner **runner, Script *script, LogSrc *logSrc, StringFactory *factory,
                                ScriptEngine *engine);
RC ScriptRunnerDestroy(ScriptRunner *runner);
// Data-type scripts only (another type gives RC_INVALID_CONTEXT): calls parseBitRange when
// the script defines it, else parseByteRange, with the element, the view, the
// range in bits and the results; *bitVariant tells which was called.
RC ScriptRunnerParseRange(ScriptRunner *runner, StructureElement *element, BYTEARRAYRANGE range, ByteView *view,
                          Results *results, bool *bitVariant);
// Data-type scripts only: whether fillByteRange or fillBitRange is defined.
RC ScriptRunnerQueryHasFillFunction(ScriptRunner *runner, bool *hasFill);
// The Values the last call returned (owned by the runner's engine); none
// when it returned nothing.
RC ScriptRunnerQueryReturnValues(ScriptRunner *runner, GROW_ARRAY **values);

#endif
