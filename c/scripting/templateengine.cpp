// The binary-template engine: a script element of language 4 hands its
// template text to the template program, which runs on an inner Python
// engine of the same mode, log source and factory, and hands the template to
// the package `bintemp` (templateprogram.cpp).  The engine keeps the mapper's
// view and the element's position; a run answers the bits the template
// processed as its one return value, or true (out of data) when the
// template could not run, so that only its element fails.
#include "pythonbinding.h"
#include "pythonthreads.h"
#include "scriptengineimpl.h"
#include "scriptreach.h"

#include "fileutil.h"
#include "log.h"
#include "mappingcontext.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "value.h"

#include <cstring>
#include <new>
#include <string>

namespace {

struct TemplateEngine {
    ScriptEngine *inner = nullptr;
    HSTRING text = nullptr;            // the current template
    ByteView *view = nullptr;          // "currentByteView", held by the mapper
    StructureMapper *mapper = nullptr; // "currentMapper"
    bool textAlone = false;            // TemplateTextStaysAlone
    bool programLoaded = false;
    bool packageReady = false;
    int64_t offsetBits = 0;
    int64_t remainingBits = 0;
    // The outcome of the last run.
    bool outOfData = false;
    uint64_t bits = 0;
};

TemplateEngine *DataOf(ScriptEngine *engine) { return static_cast<TemplateEngine *>(engine->languageData); }

// A message of the element's failure: the mapping goes on without it.
void Refuse(ScriptEngine *engine, TemplateEngine *data, const char *format, const char *text)
{
    ScriptEngineReportError(engine, format, text);
    data->outOfData = true;
    data->bits = 0;
    engine->lastCount = 1;
}

RC TemplateOpen(ScriptEngine *engine)
{
    auto *data = new (std::nothrow) TemplateEngine;
    if (!data)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = ScriptEngineCreate(&data->inner, engine->mode, SCRIPT_LANGUAGE_PYTHON, engine->logSrc, engine->factory);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineSetMemoryLimit(data->inner, engine->memoryLimit);
    if (rc == RC_SUCCESS)
        PythonEngineRunsProgram(data->inner);
    if (rc != RC_SUCCESS) {
        delete data;
        return FAIL(rc);
    }
    engine->languageData = data;
    return RC_SUCCESS;
}

RC TemplateClose(ScriptEngine *engine)
{
    TemplateEngine *data = DataOf(engine);
    RC result = RC_SUCCESS;
    if (data->inner && (result = ScriptEngineDestroy(data->inner)) != RC_SUCCESS)
        REPORT_DESTROY("ScriptEngine", "ScriptEngineDestroy");
    if (data->text && StringDestroy(data->text) != RC_SUCCESS)
        REPORT_DESTROY("QorString", "ScriptEngineDestroy");
    delete data;
    engine->languageData = nullptr;
    return result;
}

RC LoadAndRun(ScriptEngine *inner, Script *script)
{
    RC rc = ScriptEngineLoadScript(inner, script);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineRun(inner);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Keeps a copy of the template; the template program runs on the inner
// engine on the first load (it does not change, and asks for the mapper at
// each call).
RC TemplateLoad(ScriptEngine *engine, Script *script)
{
    TemplateEngine *data = DataOf(engine);
    HSTRING source = nullptr;
    HSTRING copy = nullptr;
    RC rc = ScriptQuerySource(script, &source);
    if (rc == RC_SUCCESS && source)
        rc = StringCreateCopy(&copy, source);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (data->text && StringDestroy(data->text) != RC_SUCCESS)
        REPORT_DESTROY("QorString", "ScriptEngineLoadScript");
    data->text = copy;
    const char *utf8 = nullptr;
    data->textAlone = copy && StringQueryUTF8String(copy, &utf8) == RC_SUCCESS && utf8 &&
                      TemplateTextStaysAlone(utf8, std::strlen(utf8));
    if (data->programLoaded)
        return RC_SUCCESS;
    Script *loader = nullptr, *program = nullptr;
    rc = ScriptModuleQueryTemplateScripts(engine->module, &loader, &program);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (!loader || !program) {
        TRACE_ERROR("The binary-template module has no template program: it was set up without a folder");
        return FAIL(RC_INVALID_PARAMETER);
    }
    rc = LoadAndRun(data->inner, loader);
    if (rc == RC_SUCCESS)
        rc = LoadAndRun(data->inner, program);
    if (rc != RC_SUCCESS)
        return rc;
    data->programLoaded = true;
    return RC_SUCCESS;
}

// A template's own fault, answered as false and the interpreter's message:
// that one message, naming the script, and the call fails as a raising one.
bool TemplateFault(ScriptEngine *engine, GROW_ARRAY *values)
{
    if (!values || values->count != 2)
        return false;
    Value *flag = GROW_ARRAY_ITEM(values, Value *, 0);
    Value *message = GROW_ARRAY_ITEM(values, Value *, 1);
    VALUE_TYPE flagType = static_cast<VALUE_TYPE>(0), messageType = static_cast<VALUE_TYPE>(0);
    bool set = true;
    HSTRING text = nullptr;
    const char *utf8 = nullptr;
    if (ValueQueryType(flag, &flagType) != RC_SUCCESS || flagType != VALUE_BOOLEAN ||
        ValueQueryBoolean(flag, &set) != RC_SUCCESS || set || ValueQueryType(message, &messageType) != RC_SUCCESS ||
        messageType != VALUE_STRING || ValueQueryString(message, &text) != RC_SUCCESS || !text ||
        StringQueryUTF8String(text, &utf8) != RC_SUCCESS || !utf8)
        return false;
    const std::string name = ScriptEngineScriptName(engine);
    if (name.empty())
        ScriptEngineReportError(engine, "Error in binary template: %s", utf8);
    else
        ScriptEngineReportError(engine, "Error in binary template '%s': %s", name.c_str(), utf8);
    TRACE_ERROR("Error in binary template: %s", utf8);
    return true;
}

// The answer of parseBinaryTemplate: a whole number of bits from the
// element's start up to the end of what remains.
RC TakeProcessedBits(ScriptEngine *engine, TemplateEngine *data)
{
    GROW_ARRAY *values = nullptr;
    RC rc = ScriptEngineQueryReturnValues(data->inner, &values);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (TemplateFault(engine, values))
        return RC_CALL_PYTHON_METHOD;
    if (!values || values->count == 0) {
        Refuse(engine, data, "Binary template returned no valid length: '%s'", "nothing");
        return RC_SUCCESS;
    }
    Value *value = GROW_ARRAY_ITEM(values, Value *, 0);
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    int64_t bits = -1;
    uint64_t unsignedBits = 0;
    if ((rc = ValueQueryType(value, &type)) != RC_SUCCESS)
        return FAIL(rc);
    if (type == VALUE_NUMBER_SIGNED)
        rc = ValueQueryNumberSigned(value, &bits);
    else if (type == VALUE_NUMBER_UNSIGNED && (rc = ValueQueryNumberUnsigned(value, &unsignedBits)) == RC_SUCCESS)
        bits = unsignedBits > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(unsignedBits);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (bits < 0 || bits > data->remainingBits) {
        HSTRING text = nullptr;
        const char *utf8 = nullptr;
        if (StringCreate(&text, engine->factory) == RC_SUCCESS &&
            ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS)
            StringQueryUTF8String(text, &utf8);
        Refuse(engine, data, "Binary template returned no valid length: '%s'", utf8 ? utf8 : "?");
        if (text && StringDestroy(text) != RC_SUCCESS)
            REPORT_DESTROY("QorString", "ScriptEngineRun");
        return RC_SUCCESS;
    }
    data->bits = static_cast<uint64_t>(bits);
    engine->lastCount = 1;
    return RC_SUCCESS;
}

// Calls a function of the template program on the inner engine.
RC CallProgram(ScriptEngine *engine, const char *function, const SCRIPT_ARGUMENT *arguments, uint32_t count)
{
    TemplateEngine *data = DataOf(engine);
    HSTRING name = nullptr;
    RC rc = StringCreateFromLatin1String(&name, engine->factory, function);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    GROW_ARRAY array = GROW_ARRAY_INITIALIZER(sizeof(SCRIPT_ARGUMENT));
    if (count)
        rc = GrowArrayAppend(&array, arguments, count);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineCallFunction(data->inner, name, count ? &array : nullptr);
    GrowArrayEmpty(&array);
    if (StringDestroy(name) != RC_SUCCESS)
        REPORT_DESTROY("QorString", "ScriptEngineRun");
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Whether the package can be used: the program answers why not (its
// traceback already printed), or nothing.  Asked until it once succeeds.
RC CheckPackage(ScriptEngine *engine, bool *ready)
{
    TemplateEngine *data = DataOf(engine);
    *ready = data->packageReady;
    if (data->packageReady)
        return RC_SUCCESS;
    RC rc = CallProgram(engine, "_trellan_bintemp_problem", nullptr, 0);
    GROW_ARRAY *values = nullptr;
    if (rc == RC_SUCCESS)
        rc = ScriptEngineQueryReturnValues(data->inner, &values);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    const char *problem = "the template program gave no answer";
    HSTRING text = nullptr;
    if (values && values->count > 0 && StringCreate(&text, engine->factory) == RC_SUCCESS &&
        ValueQueryStringRepresentation(GROW_ARRAY_ITEM(values, Value *, 0), text, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS)
        StringQueryUTF8String(text, &problem);
    if (problem && !*problem)
        *ready = data->packageReady = true;
    else
        Refuse(engine, data, "Binary templates are not available: %s", problem ? problem : "?");
    if (text && StringDestroy(text) != RC_SUCCESS)
        REPORT_DESTROY("QorString", "ScriptEngineRun");
    return RC_SUCCESS;
}

// The folder of the file of the grammar being mapped, where the template's
// #include looks (empty: the working folder); none when the grammar has no
// file.
RC GrammarFolder(TemplateEngine *data, HSTRING *folder)
{
    *folder = nullptr;
    HGRAMMAR grammar = nullptr;
    HSTRING path = nullptr;
    RC rc = data->mapper ? StructureMapperQueryCurrentGrammar(data->mapper, &grammar) : RC_SUCCESS;
    if (rc == RC_SUCCESS && grammar)
        rc = GrammarQueryFilePath(grammar, &path);
    if (rc == RC_SUCCESS && path && !StringIsEmpty(path))
        rc = FilePathSplit(folder, nullptr, path);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Learns whether the current template stays alone from the text the
// preprocessor makes of it, once per text, while the package is the
// program's own: no other Python code has run in the interpreter.
void LearnVerdict(ScriptEngine *engine, TemplateEngine *data, HSTRING folder)
{
    const char *utf8 = nullptr;
    if (!data->text || StringQueryUTF8String(data->text, &utf8) != RC_SUCCESS || !utf8)
        return;
    const size_t length = std::strlen(utf8);
    if (TemplateVerdictKnown(utf8, length) || !TemplateTextMayStayAlone(utf8, length) || PythonForeignRuns() != 0)
        return;
    SCRIPT_ARGUMENT arguments[2] = {};
    arguments[0].type = SCRIPT_ARGUMENT_STRING;
    arguments[0].value.string = data->text;
    arguments[1].type = SCRIPT_ARGUMENT_STRING;
    arguments[1].value.string = folder;
    GROW_ARRAY *values = nullptr;
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    if (CallProgram(engine, "_trellan_preprocessed", arguments, folder ? 2 : 1) != RC_SUCCESS ||
        ScriptEngineQueryReturnValues(data->inner, &values) != RC_SUCCESS || !values || values->count != 1 ||
        ValueQueryType(GROW_ARRAY_ITEM(values, Value *, 0), &type) != RC_SUCCESS || PythonForeignRuns() != 0)
        return;
    HSTRING preprocessed = nullptr;
    const char *text = nullptr;
    bool unknown = false;
    if (type == VALUE_BOOLEAN &&
        (ValueQueryBoolean(GROW_ARRAY_ITEM(values, Value *, 0), &unknown) != RC_SUCCESS || unknown))
        return;
    if (type == VALUE_STRING && (ValueQueryString(GROW_ARRAY_ITEM(values, Value *, 0), &preprocessed) != RC_SUCCESS ||
                                 !preprocessed || StringQueryUTF8String(preprocessed, &text) != RC_SUCCESS || !text))
        return;
    TemplateNoteVerdict(utf8, length, text, text ? std::strlen(text) : 0);
    data->textAlone = TemplateTextStaysAlone(utf8, length);
}

RC TemplateRun(ScriptEngine *engine)
{
    TemplateEngine *data = DataOf(engine);
    engine->lastCount = 0;
    data->outOfData = false;
    data->bits = 0;
    if (!data->programLoaded)
        return FAIL(RC_INVALID_CONTEXT);
    if (!data->view) {
        TRACE_ERROR("A binary template needs a byte view to run over");
        return FAIL(RC_INVALID_CONTEXT);
    }
    // Templates read whole bytes.
    if (data->offsetBits % 8 != 0) {
        std::string at = std::to_string(data->offsetBits);
        Refuse(engine, data, "A binary template must start at a byte boundary, not at bit '%s'", at.c_str());
        return RC_SUCCESS;
    }
    bool ready = false;
    RC rc = CheckPackage(engine, &ready);
    if (rc != RC_SUCCESS || !ready)
        return rc;
    // What runs there is the template: the inner engine's messages name it.
    ScriptEngineNameScript(data->inner, engine->script);
    HSTRING folder = nullptr;
    if ((rc = GrammarFolder(data, &folder)) != RC_SUCCESS)
        return FAIL(rc);
    LearnVerdict(engine, data, folder);
    SCRIPT_ARGUMENT arguments[3] = {};
    arguments[0].type = SCRIPT_ARGUMENT_STRING;
    arguments[0].value.string = data->text;
    arguments[1].type = SCRIPT_ARGUMENT_FILE;
    arguments[1].value.view = data->view;
    arguments[2].type = SCRIPT_ARGUMENT_STRING;
    arguments[2].value.string = folder;
    rc = CallProgram(engine, "parseBinaryTemplate", arguments, folder ? 3 : 2);
    if (folder && StringDestroy(folder) != RC_SUCCESS)
        REPORT_DESTROY("QorString", "ScriptEngineRun");
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = TakeProcessedBits(engine, data)) != RC_SUCCESS)
        return rc;
    // The package lives in the interpreter every Python engine shares:
    // alone only while no other Python code has run there, this run's time
    // included.
    engine->ranAlone = data->textAlone && !data->outOfData && PythonForeignRuns() == 0;
    return RC_SUCCESS;
}

RC TemplateReturnValues(ScriptEngine *engine)
{
    TemplateEngine *data = DataOf(engine);
    Value *value = nullptr;
    RC rc = ScriptEngineQueryReturnValueSlot(engine, 0, &value);
    if (rc == RC_SUCCESS)
        rc = data->outOfData ? ValueSetBoolean(value, true) : ValueSetNumberUnsigned(value, data->bits);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    engine->lastCount = 1;
    return RC_SUCCESS;
}

// A template defines no functions of its own.
RC TemplateCall(ScriptEngine *engine, const char *, GROW_ARRAY *)
{
    engine->lastCount = 0;
    return RC_SUCCESS;
}

RC TemplateFunctionExists(ScriptEngine *, const char *, bool *exists)
{
    *exists = false;
    return RC_SUCCESS;
}

// The element's position and what remains reach the program as well.
RC TemplateSetGlobalLongLong(ScriptEngine *engine, const char *name, int64_t value)
{
    TemplateEngine *data = DataOf(engine);
    if (strcmp(name, "currentOffsetBits") == 0)
        data->offsetBits = value;
    else if (strcmp(name, "remainingSizeBits") == 0)
        data->remainingBits = value;
    return PythonLanguageOps.setGlobalLongLong(data->inner, name, value);
}

// The view is the template's data; every other object goes to the program
// (the mapper kept as well: its grammar's folder is the template's).
RC TemplateSetObject(ScriptEngine *engine, const char *name, void *handle, void *typeRecord)
{
    TemplateEngine *data = DataOf(engine);
    if (name && strcmp(name, "currentByteView") == 0) {
        data->view = static_cast<ByteView *>(handle);
        return RC_SUCCESS;
    }
    if (name && strcmp(name, "currentMapper") == 0)
        data->mapper = static_cast<StructureMapper *>(handle);
    return PythonLanguageOps.setObject(data->inner, name, handle, typeRecord);
}

RC TemplateSettingsChanged(ScriptEngine *engine)
{
    TemplateEngine *data = DataOf(engine);
    RC rc = ScriptEngineSetCancelCallback(data->inner, engine->cancel, engine->cancelContext);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineSetStopWanted(data->inner, engine->stopWanted.load(),
                                       engine->stopWantedContext.load(std::memory_order_relaxed));
    if (rc == RC_SUCCESS)
        rc = ScriptEngineSetMemoryLimit(data->inner, engine->memoryLimit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

void TemplateThreadsOf(ScriptEngine *engine, std::vector<pid_t> *threads)
{
    if (TemplateEngine *data = DataOf(engine))
        PythonThreadsOf(data->inner, threads);
}

} // namespace

const SCRIPT_LANGUAGE_OPS TemplateLanguageOps = {
    "Python",
    "PYT",
    TemplateOpen,
    TemplateClose,
    TemplateLoad,
    TemplateRun,
    TemplateCall,
    TemplateReturnValues,
    TemplateFunctionExists,
    nullptr,
    TemplateSetGlobalLongLong,
    TemplateSetObject,
    PythonBindingQueryType,
    TemplateSettingsChanged,
    TemplateThreadsOf,
    false,
};
