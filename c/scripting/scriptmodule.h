// Script modules: the process-wide set-up of one script language, made at
// start-up and held by the language's slot and by the engines made with it;
// and the start-up of the whole scripting subsystem, which hands its engines
// to the grammar model and the mapper.
#ifndef TRELLAN_SCRIPTMODULE_H
#define TRELLAN_SCRIPTMODULE_H

#include "qortypes.h"

#include <cstdint>

struct _QorString;
typedef struct _QorString *HSTRING;
struct _StringFactory;
typedef struct _StringFactory StringFactory;
struct _SCRIPT;
typedef struct _SCRIPT Script;

struct _ScriptModule;
typedef struct _ScriptModule ScriptModule;
typedef ScriptModule *HSCRIPTENGINE_MODULE;

// Who creates an engine; decides how a Python engine gets its interpreter.
typedef enum _SCRIPT_ENGINE_MODE {
    SCRIPT_ENGINE_MODE_NONE = 0,
    SCRIPT_ENGINE_MODE_APPLICATION = 1,
    SCRIPT_ENGINE_MODE_SCRIPTING = 2,
    SCRIPT_ENGINE_MODE_UNUSED = 3,
    SCRIPT_ENGINE_MODE_GRAMMAR_REFERENCE = 4,
} SCRIPT_ENGINE_MODE;

// The mode in which the application sets a module up at start-up.
enum { SCRIPT_MODULE_MODE_APPLICATION = 1 };

// Sets a language up and records the module as the process's module of that
// language, in place of the one recorded before (which lives on while an
// engine holds it).  folder: the program's folder (binary templates only),
// or none.  *module is the slot's, without a reference of the caller's.
// Language 0 gives RC_INVALID_PARAMETER.
RC ScriptModuleCreate(ScriptModule **module, int32_t mode, SCRIPT_LANGUAGE language, StringFactory *factory,
                      HSTRING folder);
// The process's module of the language; none before ScriptModuleCreate.
ScriptModule *ScriptModuleQuery(SCRIPT_LANGUAGE language);
// The same with a reference of the caller's (an engine's), given back with
// ScriptModuleRelease.
ScriptModule *ScriptModuleAcquire(SCRIPT_LANGUAGE language);
void ScriptModuleRelease(ScriptModule *module);
RC ScriptModuleQueryLanguage(ScriptModule *module, SCRIPT_LANGUAGE *language);
// The binary-template module's two Python scripts: the loader that names the
// folder of the template package, and the template program; none when the
// module was made without a folder.
RC ScriptModuleQueryTemplateScripts(ScriptModule *module, Script **loader, Script **program);

// Sets one language up (Lua, Python, or binary templates with the folder that
// holds the template package, the program's) and, on the first call,
// installs the engines and the script runner as the services of the element
// kinds, of custom results and of every structure mapper.  A language set up
// already stays as it is, except binary templates, which take the new folder.
// Only Lua's failure is returned: a Python or binary-template module that
// cannot start is traced, and those scripts then fail with a message.
RC ScriptingInitializeModule(SCRIPT_LANGUAGE language, HSTRING folder);
// Sets up every language this build offers that is not set up yet, in the
// order Lua, Python, binary templates (with the executable's folder).
RC ScriptingInitialize(void);

#endif
