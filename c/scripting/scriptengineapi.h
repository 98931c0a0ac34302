// Every operation of a script engine: creating one per use, loading and running
// a script, setting the globals it reads, calling its functions with typed
// arguments and reading what they returned.  The core declares the few that
// the grammar model calls (scriptengine.h); the rest are here.
#ifndef TRELLAN_SCRIPTENGINEAPI_H
#define TRELLAN_SCRIPTENGINEAPI_H

#include "array.h"
#include "qortypes.h"
#include "qoscript.h"
#include "scriptengine.h"
#include "scriptmodule.h"

#include <cstddef>
#include <cstdint>

struct _LogSrc;
typedef struct _LogSrc LogSrc;
struct _ByteView;
typedef struct _ByteView ByteView;

// An entry of an engine's class cache: a scripting-interface class name and
// the binding's type record for it.
typedef struct _SCRIPT_CLASS {
    HSTRING name;
    void *typeRecord;
} SCRIPT_CLASS;

typedef enum _SCRIPT_ARGUMENT_TYPE {
    SCRIPT_ARGUMENT_OBJECT = 0,
    SCRIPT_ARGUMENT_FLOAT = 1,
    SCRIPT_ARGUMENT_SIGNED = 2,
    SCRIPT_ARGUMENT_UNSIGNED = 3,
    SCRIPT_ARGUMENT_STRING = 4,
    SCRIPT_ARGUMENT_BOOLEAN = 5,
    SCRIPT_ARGUMENT_FILE = 6,
} SCRIPT_ARGUMENT_TYPE;

// One argument of ScriptEngineCallFunction; callers keep them in a GROW_ARRAY.
typedef struct _SCRIPT_ARGUMENT {
    SCRIPT_ARGUMENT_TYPE type;
    union {
        SCRIPT_CLASS *scriptClass; // object: its class entry
        double number;             // float
        int64_t signedNumber;      // signed
        uint64_t unsignedNumber;   // unsigned
        HSTRING string;            // string
        bool boolean;              // boolean
        ByteView *view;            // file
    } value;
    void *object; // object: the core handle
} SCRIPT_ARGUMENT;

// Output channels of an engine.
enum { SCRIPT_CHANNEL_STDOUT = 0, SCRIPT_CHANNEL_STDERR = 1, SCRIPT_CHANNEL_DEBUG = 2 };

// Asked while a script runs whether it should stop; a non-zero RC counts as a
// request to stop too.
typedef RC (*FNSCRIPTCANCEL)(void *context, bool *cancel);

// A new engine with one reference.  logSrc is required (RC_INVALID_PARAMETER without).
RC ScriptEngineCreate(ScriptEngine **engine, int32_t mode, SCRIPT_LANGUAGE language, LogSrc *logSrc,
                      StringFactory *factory);
// An engine of the script's language with the script loaded.
RC ScriptEngineCreateForScript(ScriptEngine **engine, int32_t mode, Script *script, LogSrc *logSrc,
                               StringFactory *factory);
RC ScriptEngineCreateReference(ScriptEngine **out, ScriptEngine *engine);
RC ScriptEngineDestroy(ScriptEngine *engine);
// Ends the engine's run, the caller holding its last reference: what its
// scripts left is cleaned up now (their finalizers run), under the run's
// stop and for SCRIPT_ENGINE_CLEAN_UP_MS at most.  Past that bound the
// clean-up is stopped as Stop stops a script (the processes it started end
// too), and the engine says so and when the clean-up ended: a finalizer
// waiting inside one call that nothing interrupts hears the stop only when
// that call returns (see ScriptEngineSetCleanUpNotice).  25 "Canceled" when
// the clean-up was stopped (by the bound or the stop).  The engine is then
// only destroyed.
RC ScriptEngineClose(ScriptEngine *engine);
enum { SCRIPT_ENGINE_CLEAN_UP_MS = 2000 };
// Called on the closing thread when the clean-up's SCRIPT_ENGINE_CLEAN_UP_MS
// begin (after the threads the run started have been ended), so that a
// caller that waits for the close from another thread can stop waiting for
// a clean-up stuck inside one call once its bound has passed.
typedef void (*FNSCRIPTCLEANUPBEGINS)(void *context);
RC ScriptEngineSetCleanUpNotice(ScriptEngine *engine, FNSCRIPTCLEANUPBEGINS notice, void *context);
RC ScriptEngineQueryLanguage(ScriptEngine *engine, SCRIPT_LANGUAGE *language);

// Passes the channel's text to the engine's LogSrc as one message.
RC ScriptOutputChannelFlush(ScriptEngine *engine, int channel);
// Appends text to a channel (the language bindings' output functions).
RC ScriptOutputChannelAppend(ScriptEngine *engine, int channel, const char *text, size_t length);

// ScriptEngineLoadScript, ScriptEngineRun, ScriptEngineQueryReturnValues,
// ScriptEngineSetGlobalLongLong and ScriptEngineSetGlobalObject: scriptengine.h.
RC ScriptEngineCallFunction(ScriptEngine *engine, HSTRING name, GROW_ARRAY *arguments);
RC ScriptEngineQueryFunctionExists(ScriptEngine *engine, HSTRING name, bool *exists);
RC ScriptEngineDeleteMethod(ScriptEngine *engine, HSTRING name);
// name none: a Lua engine pushes the object as the next argument of a call.
RC ScriptEngineSetObject(ScriptEngine *engine, HSTRING name, void *handle, SCRIPT_CLASS *scriptClass);
// none (and 0) for a class the binding does not know.
RC ScriptEngineQueryScriptClass(ScriptEngine *engine, SCRIPT_CLASS **scriptClass, const char *className);

// The cancel question asked while scripts run (null: scripts are never
// stopped).  A stopped run or call ends with 25 "Canceled".
RC ScriptEngineSetCancelCallback(ScriptEngine *engine, FNSCRIPTCANCEL callback, void *context);

// Whether the running script is to stop, asked from another thread (the
// program's watcher) while the script runs, so that a stop reaches it
// whatever it does: a loop that asks nothing, a call that waits.  It must
// answer at once from any thread (it reads what Stop set); the script then
// hears the stop through the cancel question as usual.  Null: none.
typedef bool (*FNSCRIPTSTOPWANTED)(void *context);
RC ScriptEngineSetStopWanted(ScriptEngine *engine, FNSCRIPTSTOPWANTED wanted, void *context);
// The most memory the engine's scripts may hold, in bytes (0: no limit): a
// Lua engine's state, what a Python engine's scripts hold in the one
// interpreter.  A script that asks for more ends with "out of memory".
RC ScriptEngineSetMemoryLimit(ScriptEngine *engine, uint64_t bytes);

// Python's recursion limit is held at most this high (a script that asks
// for more gets this), and every thread that runs scripts has a stack deep
// enough for it however the levels recurse through the interpreter's C code
// (a sort whose key recurses takes some 5 KiB a level).
constexpr int SCRIPT_PYTHON_RECURSION_LIMIT_MAX = 10000;
constexpr size_t SCRIPT_THREAD_STACK_BYTES = size_t(128) << 20;

// The limit every new engine starts with: a quarter of the machine's
// physical memory, at least SCRIPT_ENGINE_LEAST_MEMORY_LIMIT, unless set
// (tests set a small one; 0 returns to the machine's).
uint64_t ScriptEngineDefaultMemoryLimit(void);
void ScriptEngineSetDefaultMemoryLimit(uint64_t bytes);
constexpr uint64_t SCRIPT_ENGINE_LEAST_MEMORY_LIMIT = 256ull << 20;

#endif
