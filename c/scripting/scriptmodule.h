// Script modules: the process-wide set-up of one script language, made once
// at start-up and never released; and the start-up of the whole scripting
// subsystem, which hands its engines to the grammar model and the mapper.
#ifndef TRELLAN_SCRIPTMODULE_H
#define TRELLAN_SCRIPTMODULE_H

#include "qortypes.h"

#include <cstdint>

struct _QorString;
typedef struct _QorString *HSTRING;
struct _StringFactory;
typedef struct _StringFactory StringFactory;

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
// language.  folder: the program's folder (binary templates only), or none.
// Language 0 gives RC_INVALID_PARAMETER.
RC ScriptModuleCreate(ScriptModule **module, int32_t mode, SCRIPT_LANGUAGE language, StringFactory *factory,
                      HSTRING folder);
// The process's module of the language; none before ScriptModuleCreate.
ScriptModule *ScriptModuleQuery(SCRIPT_LANGUAGE language);
RC ScriptModuleQueryLanguage(ScriptModule *module, SCRIPT_LANGUAGE *language);

// Sets up every language this build offers (in the order Lua, Python, binary
// templates) once per process, and installs the engines as the services of
// the script element kinds and of every structure mapper.  Later calls do
// nothing and give the first call's result.
RC ScriptingInitialize(void);

#endif
