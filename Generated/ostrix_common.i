// What every binding's wrapper code shares: the core headers, the names under
// which scripts know the core's records, and small helpers for the method
// bodies of the class files.

%{
#include "bytearray.h"
#include "byteorder.h"
#include "element.h"
#include "elementnumber.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "gio.h"
#include "grammarmgr.h"
#include "log.h"
#include "logfile.h"
#include "mask.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "resultsexport.h"
#include "resultvalue.h"
#include "scriptmodule.h"
#include "scriptstop.h"
#include "stringfactory.h"
#include "structure.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "value.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// The scalar names of the interface.
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t UINT8;

// The classes of the interface are the core's records under the names that
// scripts know.  Only this generated code sees these names.
#define Log _Log
#define LogSrc _LogSrc
#define LogDest _LogDest
#define StringFactory _StringFactory
#define QorString _QorString
#define ByteArray _ByteArray
#define ByteView _ByteView
#define Value _VALUE
#define Mask _MASK
#define Structure _Structure
#define Element _StructureElement
#define GrammarManager _GrammarMgr
#define Grammar _Grammar
#define Results _Results
#define Result _Result
#define StructureMapper _STRUCTURE_MAPPER
// The handle types' records under the names the interface gives them.
#define _STRUCTURE _Structure
#define _RESULTS _Results
#define _RESULT _Result

// The binding's own record: nothing in the program reads it.
struct Ostrix {
    HSCRIPTENGINE_MODULE hScriptEngineModuleLua;
};

// What a failing core call does: each language defines it (Lua ignores the
// code; Python keeps an exception pending until the method's steps ran).
static void OstrixCheck(RC rc, const char *function);
// Refuses what a script may not do even where the core would let it (a
// result beyond the mapped bytes): an error in both languages, raised when
// the method's steps have run.
static void OstrixRefuse(const char *text);
// A failure every language raises (Lua too, which ignores other codes):
// "<core function>: <code text> (<what>)".
static void OstrixFail(RC rc, const char *function, const char *what);

// Whether the script calling a method is to stop, asked before the method
// runs (so that nothing it would make is lost); never for a release, which
// runs as its object goes.  A thread a script started whose run is over (or
// is to stop) is refused every call.  Outside the program nothing stops.
static bool OstrixStopBefore(const char *method)
{
    return strncmp(method, "delete_", 7) != 0 &&
           (ScriptStopDue(ScriptStopRunningEngine()) || ScriptStopCallerRefused());
}
static const char OstrixStopText[] = "Script canceled";

// A mapper a script made has no progress callback of its own: while the
// script maps with it, it asks whether that script is to stop.  A mapper of
// the program's (currentMapper) keeps asking its own callback.
static RC OstrixAskMappingScript(void *engine, StructureMapper *, const char *, double, bool *cancel)
{
    *cancel = ScriptStopDue((ScriptEngine *)engine);
    return 0;
}

class OstrixMappingScript {
public:
    explicit OstrixMappingScript(StructureMapper *mapper) : mapper_(mapper)
    {
        ScriptEngine *engine = ScriptStopRunningEngine();
        if (!engine || StructureMapperQueryProgressCallback(mapper, &progress_, &context_) != 0)
            return;
        if (progress_ && progress_ != OstrixAskMappingScript)
            return;
        set_ = StructureMapperSetProgressCallback(mapper, OstrixAskMappingScript, engine) == 0;
    }
    ~OstrixMappingScript()
    {
        if (set_)
            StructureMapperSetProgressCallback(mapper_, progress_, context_);
    }
    OstrixMappingScript(const OstrixMappingScript &) = delete;
    OstrixMappingScript &operator=(const OstrixMappingScript &) = delete;

private:
    StructureMapper *mapper_;
    FNPROGRESS progress_ = NULL;
    void *context_ = NULL;
    bool set_ = false;
};

// A temporary core string of a script's UTF-8 text (none for none).
static HSTRING OstrixNewString(const char *text)
{
    HSTRING string = NULL;
    OstrixCheck(StringCreateFromUtf8String(&string, NULL, text), "StringCreateFromUtf8String");
    return string;
}

static void OstrixReleaseString(HSTRING string)
{
    if (string && StringDestroy(string) != 0)
        REPORT_DESTROY("QorString", "StringDestroy");
}

// The UTF-8 text of a core string the core keeps; none for none.
static const char *OstrixText(HSTRING string)
{
    const char *text = NULL;
    if (string)
        OstrixCheck(StringQueryUTF8String(string, &text), "StringQueryUTF8String");
    return text;
}

// The attribute `dummy`: the first 32-bit word of the record (its reference
// count, or its tag for the records that carry one).  Assigning it is
// accepted and changes nothing: that word is the record's own.
static int OstrixRecordWord(const void *record)
{
    int32_t word = 0;
    if (record)
        memcpy(&word, record, sizeof word);
    return word;
}
%}

%{
// Helpers of the runtime classes (ostrix_runtime.i).
#include "fileutil.h"

// A range of bytes as bits, or false when it cannot be one.
static bool OstrixBitRange(long long position, long long length, BYTEARRAYRANGE *range)
{
    const long long limit = (long long)(INT64_MAX / 8);
    if (position < 0 || length < 0 || position > limit || length > limit)
        return false;
    range->pos = (BYTEARRAYPOS)position * 8;
    range->len = (BYTEARRAYLENGTH)length * 8;
    return true;
}

static RC OstrixWriteArray(Gio *stream, void *array)
{
    return ByteArrayWriteToGio((ByteArray *)array, stream);
}

// A little-endian field that ends inside a byte comes left-aligned from the
// view; its top bits belong in the low bits of its most significant (last)
// byte, as the number elements read it.
static const uint8_t *OstrixAlignLittleEndianBits(const uint8_t *bytes, uint64_t count, long long bits,
                                                  uint8_t shifted[8])
{
    if (!bytes || bits % 8 == 0 || count == 0 || count > 8)
        return bytes;
    memcpy(shifted, bytes, count);
    shifted[count - 1] = (uint8_t)(shifted[count - 1] >> (8 - bits % 8));
    return shifted;
}
%}

// Every class that wraps a core record has `dummy`.
%define OSTRIX_DUMMY(CLASS)
%extend CLASS {
    int dummy;
}
%{
static int CLASS##_dummy_get(CLASS *self) { return OstrixRecordWord(self); }
static void CLASS##_dummy_set(CLASS *self, int value) { (void)self; (void)value; }
%}
%enddef

%header %{
// The type texts that scripts see (in argument errors and swig_type): the
// spelling of each pointer type, written once after the types are set up.
static void OstrixSetTypeTexts(void)
{
    SWIGTYPE_p_ByteArray->str = "struct ByteArray *|ByteArray *";
    SWIGTYPE_p_ByteView->str = "struct ByteView *|ByteView *";
    SWIGTYPE_p_Element->str = "struct Element *|Element *";
    SWIGTYPE_p_Grammar->str = "struct Grammar *|Grammar *";
    SWIGTYPE_p_GrammarManager->str = "struct GrammarManager *|GrammarManager *";
    SWIGTYPE_p_Log->str = "Log *|struct Log *";
    SWIGTYPE_p_LogDest->str = "struct LogDest *|LogDest *";
    SWIGTYPE_p_LogSrc->str = "struct LogSrc *|LogSrc *";
    SWIGTYPE_p_Mask->str = "struct Mask *|Mask *";
    SWIGTYPE_p_Result->str = "struct Result *|Result *";
    SWIGTYPE_p_Results->str = "struct Results *|Results *";
    SWIGTYPE_p_StringFactory->str = "struct StringFactory *|StringFactory *";
    SWIGTYPE_p_Structure->str = "struct Structure *|Structure *";
    SWIGTYPE_p_StructureMapper->str = "struct StructureMapper *|StructureMapper *";
    SWIGTYPE_p_QorString->str = "struct QorString *|QorString *";
    SWIGTYPE_p_Ostrix->str = "struct Ostrix *|Ostrix *";
    SWIGTYPE_p_Value->str = "struct Value *|Value *";
    SWIGTYPE_p_unsigned_char->str = "unsigned char *|UCHAR *|BYTE *|UINT8 *";
    SWIGTYPE_p__STRUCTURE->str = "struct _STRUCTURE *|HSTRUCTURE";
    SWIGTYPE_p__RESULTS->str = "struct _RESULTS *|HPARSINGRESULTS";
}
%}

// Registries made by scripts (see ostrix_grammar.i).
%{
#include <mutex>
#include <set>

// Never destroyed: a script state may still close while the program exits.
static std::mutex &OstrixScriptRegistriesLock = *new std::mutex;
static std::set<void *> &OstrixScriptRegistries = *new std::set<void *>;

// The list holds a reference of its own, so that a listed address is never
// that of another registry (a script may disown its object).
static void OstrixKeepScriptRegistry(GrammarMgr *registry)
{
    GrammarMgr *reference = NULL;
    if (GrammarMgrCreateReference(&reference, registry) != RC_SUCCESS)
        return;
    std::lock_guard<std::mutex> lock(OstrixScriptRegistriesLock);
    OstrixScriptRegistries.insert(reference);
}

// Whether the registry was made by a script; it leaves the list, whose
// reference the caller drops.
static bool OstrixForgetScriptRegistry(GrammarMgr *registry)
{
    std::lock_guard<std::mutex> lock(OstrixScriptRegistriesLock);
    return OstrixScriptRegistries.erase(registry) != 0;
}

static void OstrixUnregisterGrammars(GrammarMgr *registry)
{
    int32_t count = 0;
    while (GrammarMgrQueryGrammarCount(registry, &count) == RC_SUCCESS && count > 0) {
        HGRAMMAR grammar = NULL;
        if (GrammarMgrQueryGrammarByIndex(registry, count - 1, &grammar) != RC_SUCCESS ||
            GrammarMgrUnregisterGrammar(registry, NULL, grammar) != RC_SUCCESS)
            break;
    }
}
%}
