// Script elements (ELEMENT_SCRIPT): an element that runs a script of the grammar at
// its place while a file is mapped; the script's return value tells how many
// bytes it consumed or whether it failed.
#ifndef TRELLAN_ELEMENTSCRIPT_H
#define TRELLAN_ELEMENTSCRIPT_H

#include "element.h"
#include "scriptengine.h"
#include "scriptrunner.h"

typedef struct _ScriptElementData {
    Script *script; // one reference; none: the parent element chain's
} ScriptElementData;

extern const ElementKindOps ScriptElementKindOps;

// The scripting services that the script and custom kinds and the write-back
// of custom results call.  The scripting subsystem installs them at start-up
// (the core links no script language); until then the default table reports
// a missing engine or runner as RC_LUA_ENGINE_NOT_INITIALIZED with the
// language's trace line.  Tests install doubles.
typedef struct _ELEMENT_SCRIPTING {
    RC (*queryEngine)(StructureMapper *mapper, SCRIPT_LANGUAGE language, ScriptEngine **engine);
    RC (*setGlobalObject)(ScriptEngine *engine, const char *name, const char *className, void *handle);
    RC (*setGlobalLongLong)(ScriptEngine *engine, const char *name, int64_t value);
    RC (*loadScript)(ScriptEngine *engine, Script *script);
    RC (*run)(ScriptEngine *engine);
    RC (*queryReturnValues)(ScriptEngine *engine, GROW_ARRAY **values);
    RC (*runnerCreate)(ScriptRunner **runner, Script *script, LogSrc *logSrc, StringFactory *factory);
    RC(*runnerCreateWithEngine)
    (ScriptRunner **runner, Script *script, LogSrc *logSrc, StringFactory *factory, ScriptEngine *engine);
    RC (*runnerDestroy)(ScriptRunner *runner);
    RC(*runnerParseRange)
    (ScriptRunner *runner, StructureElement *element, BYTEARRAYRANGE range, ByteView *view, Results *results,
     bool *bitVariant);
    RC (*runnerQueryHasFillFunction)(ScriptRunner *runner, bool *hasFill);
    RC (*runnerQueryReturnValues)(ScriptRunner *runner, GROW_ARRAY **values);
    // Writes a custom element's edited value back through its script.
    RC (*runnerFillRange)
    (ScriptRunner *runner, Value *value, ByteArray *array, uint64_t startBits, uint64_t lengthBits);
    // ScriptEngineQueryRuns and ScriptQueryStaysAlone; none: every run may
    // reach out.
    RC (*queryRuns)(ScriptEngine *engine, uint64_t *runs, uint64_t *reachingOut);
    RC (*queryStaysAlone)(Script *script, bool *alone);
    // ScriptVerdictsLearnt: a script whose text was not yet judged is taken
    // as reaching out until this changes; none: never changes.
    uint64_t (*verdictsLearnt)(void);
} ELEMENT_SCRIPTING;

// The table in use.
const ELEMENT_SCRIPTING *ElementScriptingQuery(void);
// Installs a table (null: the default one); gives the previous table.
const ELEMENT_SCRIPTING *ElementScriptingInstall(const ELEMENT_SCRIPTING *table);
// Traces "Lua script engine not initialized" (or the Python or binary-template
// line) and gives RC_LUA_ENGINE_NOT_INITIALIZED.
RC ElementScriptingReportMissingEngine(SCRIPT_LANGUAGE language);

// Kind operations.
RC StructureElementScriptInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults);
RC StructureElementScriptRelease(ELEMENT_KIND_AREA *area);
RC StructureElementScriptCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from);
int StructureElementScriptCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement);
RC StructureElementScriptConvert(ELEMENT_KIND_AREA *area);
RC StructureElementScriptReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled);

// Attributes: own, else the parent element chain's.
RC StructureElementScriptQueryScript(StructureElement *element, Script **script);
RC StructureElementScriptQueryScriptDerived(StructureElement *element, bool *derived);
RC StructureElementScriptQueryLanguage(StructureElement *element, SCRIPT_LANGUAGE *language);
RC StructureElementScriptQuerySource(StructureElement *element, HSTRING *source);
// Takes a reference to the script (none drops the own one).
RC StructureElementScriptSetScript(StructureElement *element, Script *script);
RC StructureElementScriptSetLanguage(StructureElement *element, SCRIPT_LANGUAGE language);

#endif
