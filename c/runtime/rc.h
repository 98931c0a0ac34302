// Result codes shared by every core function, and the failure reporters.
#ifndef TRELLAN_RC_H
#define TRELLAN_RC_H

#include <cstdarg>

typedef enum _RC {
    RC_SUCCESS = 0,
    RC_OUT_OF_MEMORY = 1,
    RC_OUT_OF_RANGE = 2,
    RC_BUFFER_TOO_SMALL = 3,
    RC_NOT_FOUND = 4,
    RC_NOT_IMPLEMENTED = 5,
    RC_MMAP_ERROR = 6,
    RC_STAT_ERROR = 7,
    RC_ERROR_GETTING_BASE_NAME_FROM_PATH = 8,
    RC_ERROR_GETTING_DIR_NAME_FROM_PATH = 9,
    RC_ERROR_GETTING_MODULE_FILE_NAME = 10,
    RC_INVALID_PARAMETER = 11,
    RC_INVALID_CONTEXT = 12,
    RC_INVALID_FORMAT = 13,
    RC_INCONSISTENT_STATE = 14,
    RC_SET_ENV_VAR = 15,
    RC_WRONG_CONTEXT = 16,
    RC_FILE_OPEN = 17,
    RC_FILE_CLOSE = 18,
    RC_FILE_SEEK = 19,
    RC_FILE_TELL = 20,
    RC_FILE_READ = 21,
    RC_FILE_WRITE = 22,
    RC_FILE_FLUSH = 23,
    RC_CREATE_DIRECTORY = 24,
    RC_CANCELED = 25,
    RC_COMMIT_SAVE_FILE = 26,
    RC_CREATE_SEMAPHORE = 27,
    RC_DESTROY_SEMAPHORE = 28,
    RC_WAIT_FOR_SEMAPHORE = 29,
    RC_SIGNAL_SEMAPHORE = 30,
    RC_PTHREAD = 31,
    RC_XML_WRITE = 32,
    RC_XML_READ = 33,
    RC_NO_XML_DOCUMENT_TYPE = 34,
    RC_WRONG_XML_DOCUMENT_TYPE = 35,
    RC_XML_SET_SCHEMA = 36,
    RC_INIT_ICU = 37,
    RC_OPEN_ICU_CONVERTER = 38,
    RC_CONVERT_STRING = 39,
    RC_GRAMMAR_STRUCTURE = 40,
    RC_CLASS_NOT_FOUND = 41,
    RC_CLASS_NOT_SET = 42,
    RC_INIT_LUA_INTERPRETER = 43,
    RC_LUA_ENGINE_NOT_INITIALIZED = 44,
    RC_EXECUTE_LUA_SCRIPT = 45,
    RC_EXECUTE_PYTHON_SCRIPT = 46,
    RC_SET_RUBY_VARIABLE = 47,
    RC_CREATE_RUBY_OBJECT = 48,
    RC_WRAP_RUBY_OBJECT = 49,
    RC_CREATE_PYTHON_OBJECT = 50,
    RC_SET_PYTHON_VARIABLE = 51,
    RC_GET_PYTHON_DICTIONARY = 52,
    RC_CALL_PYTHON_METHOD = 53,
    RC_COMPILE_PYTHON_SCRIPT = 54,
    RC_RUN_PYTHON_SCRIPT = 55,
    RC_ADD_PYTHON_MODULE = 56,
    RC_ADD_PYTHON_OBJECT = 57,
    RC_UNKNOWN_ERROR = 58,
    RC_EXPR_MEMORY_ALLOCATION_FAILED = 59,
    RC_EXPR_NULL_POINTER_PASSED_TO_FUNCTION = 60,
    RC_EXPR_ITEM_NOT_FOUND_IN_A_LIST = 61,
    RC_EXPR_UNMATCHED_COMMENT_TAGS = 62,
    RC_EXPR_INVALID_CHARACTERS_IN_EXPRESSION = 63,
    RC_EXPR_AN_ITEM_ALREADY_CALLED_CREATE = 64,
    RC_EXPR_PARSED_UNSUCCESSFULLY = 65,
    RC_EXPR_PARSED_SUCCESSFULLY = 66,
    RC_EXPR_EMPTY_EXPRESSION = 67,
    RC_EXPR_UNMATCHED_PARENTHESIS = 68,
    RC_EXPR_SYNTAX_ERROR_IN_EXPRESSION = 69,
    RC_EXPR_MISSING_SEMICOLON = 70,
    RC_EXPR_BAD_IDENTIFIER = 71,
    RC_EXPR_NO_SUCH_FUNCTION = 72,
    RC_EXPR_BAD_ARGUMENT_COUNT = 73,
    RC_EXPR_NOT_PARSED = 74,
    RC_EXPR_CANNOT_ASSIGN = 75,
    RC_EXPR_DIVISION_BY_ZERO = 76,
    RC_EXPR_NO_VARIABLE_LIST = 77,
    RC_EXPR_BROKEN = 78,
    RC_EXPR_ASSIGNMENT_TO_A_CONSTANT = 79,
    RC_EXPR_CONSTANT_USED_AS_A_REFERENCE_PARAMETER = 80,
    RC_EXPR_BAD_VALUE = 81,
    RC_EXPR_ERROR_CREATING_FUNCTION_LIST = 82,
    RC_EXPR_ERROR_INITIALIZING_FUNCTION_LIST = 83,
    RC_EXPR_ERROR_CREATING_VALUE_LIST = 84,
    RC_EXPR_ERROR_INITIALIZING_VALUE_LIST = 85,
    RC_EXPR_ERROR_CLEARING_VALUE_LIST = 86,
    RC_EXPR_ERROR_CREATING_EXPRESSION_EVALUATOR = 87,
    RC_EXPR_ERROR_CLEARING_EXPRESSION_EVALUATOR = 88,
    RC_EXPR_ERROR_PARSING_EXPRESSION = 89,
    RC_EXPR_ERROR_EVALUATING_EXPRESSION = 90,
    RC_EXPR_GENERIC_ERROR = 91,
    RC_EPERM = 116,
    RC_ENOENT = 117,
    RC_ESRCH = 118,
    RC_EINTR = 119,
    RC_EIO = 120,
    RC_ENXIO = 121,
    RC_E2BIG = 122,
    RC_ENOEXEC = 123,
    RC_EBADF = 124,
    RC_ECHILD = 125,
    RC_EDEADLK = 126,
    RC_ENOMEM = 127,
    RC_EACCES = 128,
    RC_EFAULT = 129,
    RC_ENOTBLK = 130,
    RC_EBUSY = 131,
    RC_EEXIST = 132,
    RC_EXDEV = 133,
    RC_ENODEV = 134,
    RC_ENOTDIR = 135,
    RC_EISDIR = 136,
    RC_EINVAL = 137,
    RC_ENFILE = 138,
    RC_EMFILE = 139,
    RC_ENOTTY = 140,
    RC_ETXTBSY = 141,
    RC_EFBIG = 142,
    RC_ENOSPC = 143,
    RC_ESPIPE = 144,
    RC_EROFS = 145,
    RC_EMLINK = 146,
    RC_EPIPE = 147,
    RC_EDOM = 148,
    RC_ERANGE = 149,
    RC_EAGAIN = 150,
    RC_EWOULDBLOCK = 151,
    RC_EINPROGRESS = 152,
    RC_EALREADY = 153,
    RC_ENOTSOCK = 154,
    RC_EDESTADDRREQ = 155,
    RC_EMSGSIZE = 156,
    RC_EPROTOTYPE = 157,
    RC_ENOPROTOOPT = 158,
    RC_EPROTONOSUPPORT = 159,
    RC_ESOCKTNOSUPPORT = 160,
    RC_ENOTSUP = 161,
    RC_EOPNOTSUPP = 162,
    RC_EPFNOSUPPORT = 163,
    RC_EAFNOSUPPORT = 164,
    RC_EADDRINUSE = 165,
    RC_EADDRNOTAVAIL = 166,
    RC_ENETDOWN = 167,
    RC_ENETUNREACH = 168,
    RC_ENETRESET = 169,
    RC_ECONNABORTED = 170,
    RC_ECONNRESET = 171,
    RC_ENOBUFS = 172,
    RC_EISCONN = 173,
    RC_ENOTCONN = 174,
    RC_ESHUTDOWN = 175,
    RC_ETOOMANYREFS = 176,
    RC_ETIMEDOUT = 177,
    RC_ECONNREFUSED = 178,
    RC_ELOOP = 179,
    RC_ENAMETOOLONG = 180,
    RC_EHOSTDOWN = 181,
    RC_EHOSTUNREACH = 182,
    RC_ENOTEMPTY = 183,
    RC_EPROCLIM = 184,
    RC_EUSERS = 185,
    RC_EDQUOT = 186,
    RC_ESTALE = 187,
    RC_EREMOTE = 188,
    RC_EBADRPC = 189,
    RC_ERPCMISMATCH = 190,
    RC_EPROGUNAVAIL = 191,
    RC_EPROGMISMATCH = 192,
    RC_EPROCUNAVAIL = 193,
    RC_ENOLCK = 194,
    RC_ENOSYS = 195,
    RC_EFTYPE = 196,
    RC_EAUTH = 197,
    RC_ENEEDAUTH = 198,
    RC_EPWROFF = 199,
    RC_EDEVERR = 200,
    RC_EOVERFLOW = 201,
    RC_EBADEXEC = 202,
    RC_EBADARCH = 203,
    RC_ESHLIBVERS = 204,
    RC_EBADMACHO = 205,
    RC_ECANCELED = 206,
    RC_EIDRM = 207,
    RC_ENOMSG = 208,
    RC_EILSEQ = 209,
    RC_ENOATTR = 210,
    RC_EBADMSG = 211,
    RC_EMULTIHOP = 212,
    RC_ENODATA = 213,
    RC_ENOLINK = 214,
    RC_ENOSR = 215,
    RC_ENOSTR = 216,
    RC_EPROTO = 217,
    RC_ETIME = 218,
    RC_ENOPOLICY = 219,
} RC_CODE;

typedef int RC;

struct _Trace;
typedef struct _Trace Trace;

// Stores the code's text ("<unknown>" for codes without one); never fails.
RC RCQueryText(RC rc, const char **text);

// The three reporters; a null trace means the process-wide one.  The format is
// always a literal of ours: outside text travels as an argument.
RC TraceError(Trace *trace, const char *file, int line, const char *format, ...) __attribute__((format(printf, 4, 5)));
RC TraceWarning(Trace *trace, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
RC TraceInfo(Trace *trace, const char *file, int line, const char *format, ...) __attribute__((format(printf, 4, 5)));
const char *TraceGetLevelName(int level);

enum { TRACE_LEVEL_FATAL = 0, TRACE_LEVEL_HIGH = 1, TRACE_LEVEL_LOW = 2, TRACE_LEVEL_INFO = 3 };

// Where the reporters write.  Every module reports failures, so the reporters
// sit at the bottom, below the strings and the log that the trace is built
// on; the trace installs itself here when it starts.  Until then every
// report says "Trace not initialized" on standard error.
typedef struct _RC_REPORT_SINK {
    bool (*isStarted)(Trace *trace);
    int (*queryLevel)(Trace *trace);
    RC (*write)(Trace *trace, const char *file, int line, int level, const char *format, va_list args);
} RC_REPORT_SINK;
void RCSetReportSink(const RC_REPORT_SINK *sink);

// Reports a failure: "Encountered error '<text>' ('<code>')".
void ReportRC(const char *file, int line, RC rc);
// Reports a failed release of a part while its owner goes on releasing the rest.
void ReportDestroyFailure(const char *file, int line, const char *object, const char *operation);

// The one way to report a failure and pass it up: FAIL reports the code here
// and gives it back, both where a failure happens
// ("return FAIL(RC_INVALID_PARAMETER);") and where a caller passes a
// callee's failure on ("if (rc != RC_SUCCESS) return FAIL(rc);"), so the
// trace shows the way the failure took.  REPORT_RC alone is for a failure
// that is reported and then cleaned up after, or that the caller goes on
// after.
#define FAIL(rc) (ReportRC(__FILE__, __LINE__, (rc)), (rc))
#define REPORT_RC(rc) ReportRC(__FILE__, __LINE__, (rc))
#define REPORT_DESTROY(object, operation) ReportDestroyFailure(__FILE__, __LINE__, (object), (operation))
#define TRACE_ERROR(...) TraceError(nullptr, __FILE__, __LINE__, __VA_ARGS__)
#define TRACE_WARNING(...) TraceWarning(nullptr, __FILE__, __LINE__, __VA_ARGS__)
#define TRACE_INFO(...) TraceInfo(nullptr, __FILE__, __LINE__, __VA_ARGS__)

#endif
