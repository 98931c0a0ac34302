// Script: one script document (name, type, language, description, source)
// with its identifier in a grammar, modification time, changed flag and change
// callback; ScriptCollection: the scripts of one type, in the order added.
// Reading and writing the script XML element and script files: scripts.h.
#ifndef TRELLAN_QOSCRIPT_H
#define TRELLAN_QOSCRIPT_H

#include "qortypes.h"

#include <cstdint>

struct _QorString;
typedef struct _QorString *HSTRING;

typedef struct _SCRIPT Script;
typedef Script *HSCRIPT;
typedef struct _SCRIPT_COLLECTION ScriptCollection;

// Called after every change of a script (a grammar registers itself here).
typedef RC (*FNSCRIPTCHANGE)(void *context, Script *script);

RC ScriptCreate(Script **script);
// Copies description, language, name, source and type through the setters, so
// the copy is flagged as changed; identifier, compiled code and callback stay behind.
RC ScriptCreateCopy(Script **script, Script *source);
RC ScriptCreateReference(Script **out, Script *script);
RC ScriptDestroy(Script *script);
RC ScriptDestroyCallback(void *script);

// Strings come back without a new reference.
RC ScriptQueryId(Script *script, uint32_t *id);
RC ScriptQueryName(Script *script, HSTRING *name);
RC ScriptQueryLanguage(Script *script, SCRIPT_LANGUAGE *language);
RC ScriptQuerySource(Script *script, HSTRING *source);
RC ScriptQueryDescription(Script *script, HSTRING *description);
RC ScriptQueryType(Script *script, SCRIPT_TYPE *type); // 0 until set
RC ScriptQueryCompiledCode(Script *script, void **code);
RC ScriptQueryModificationTime(Script *script, int64_t *seconds); // since 1970
RC ScriptQueryChanged(Script *script, bool *changed);
// Counts the script's changes: unlike the modification time (whole seconds,
// and not stamped while a change callback is set) it moves with every change.
RC ScriptQueryChangeCount(Script *script, uint64_t *count);

// Setters flag the script as changed (text setters only when the text differs).
RC ScriptSetName(Script *script, HSTRING name);
RC ScriptSetDescription(Script *script, HSTRING description);
RC ScriptSetSource(Script *script, HSTRING source); // drops the compiled code
RC ScriptSetLanguage(Script *script, SCRIPT_LANGUAGE language);
RC ScriptSetType(Script *script, SCRIPT_TYPE type); // 0..7, else RC_INVALID_PARAMETER; drops the compiled code
RC ScriptSetId(Script *script, uint32_t id);
// Does not flag the script as changed.
RC ScriptSetCompiledCode(Script *script, void *code, FNDESTROY release);
RC ScriptSetChangeCallback(Script *script, FNSCRIPTCHANGE callback, void *context);
// After a script was read or written: not changed, modified now.
RC ScriptClearChanged(Script *script);

// 0 when the same record or description, language, name, source and type are
// equal; else the first difference in that order. Null counts as empty.
int ScriptCompare(Script *a, Script *b);

// The words of the file format: "Generic" ... "Selection" for
// SCRIPT_TYPE_GENERIC..SCRIPT_TYPE_SELECTION, null otherwise.
const char *ScriptTypeQueryWord(SCRIPT_TYPE type);
// "Lua", "Python", "BinaryTemplate"; "unknown" for any other language.
const char *ScriptLanguageQueryWord(SCRIPT_LANGUAGE language);

RC ScriptCollectionCreate(ScriptCollection **collection);
RC ScriptCollectionCreateReference(ScriptCollection **out, ScriptCollection *collection);
RC ScriptCollectionDestroy(ScriptCollection *collection);
RC ScriptCollectionDestroyCallback(void *collection);
RC ScriptCollectionSetType(ScriptCollection *collection, SCRIPT_TYPE type);
RC ScriptCollectionQueryType(ScriptCollection *collection, SCRIPT_TYPE *type);
RC ScriptCollectionAddScript(ScriptCollection *collection, Script *script); // takes a reference
RC ScriptCollectionRemoveScript(ScriptCollection *collection, Script *script);
RC ScriptCollectionQueryScriptCount(ScriptCollection *collection, uint32_t *count);
RC ScriptCollectionQueryScriptByIndex(ScriptCollection *collection, int32_t index, Script **script);

#endif
