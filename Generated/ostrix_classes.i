// The classes of the module, in the order they are registered.  Each wraps
// one kind of core record (Ostrix: the binding's own); their constructors,
// releases, methods and attributes follow in the class files.

struct Log {};
typedef struct Log Log;
struct LogSrc {};
typedef struct LogSrc LogSrc;
struct LogDest {};
typedef struct LogDest LogDest;
struct StringFactory {};
typedef struct StringFactory StringFactory;
struct QorString {};
typedef struct QorString QorString;
struct ByteArray {};
typedef struct ByteArray ByteArray;
struct ByteView {};
typedef struct ByteView ByteView;
struct Value {};
typedef struct Value Value;
struct Mask {};
typedef struct Mask Mask;
struct Structure {};
typedef struct Structure Structure;
struct Element {};
typedef struct Element Element;
struct GrammarManager {};
typedef struct GrammarManager GrammarManager;
struct Grammar {};
typedef struct Grammar Grammar;
struct Results {};
typedef struct Results Results;
struct Result {};
typedef struct Result Result;
struct StructureMapper {};
typedef struct StructureMapper StructureMapper;
struct Ostrix {
    HSCRIPTENGINE_MODULE hScriptEngineModuleLua;
};
typedef struct Ostrix Ostrix;
