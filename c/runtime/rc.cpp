/*
 * Gives result codes their texts and passes failure reports on to an installed sink. ReportRC
 * looks its text up with RCQueryText and, like ReportDestroyFailure, goes through TraceError; the
 * three Trace reporters all end in report, which asks the sink whether it has started and which
 * level it wants before handing over the message. The sink pointer is the only state that changes,
 * and it may be set on one thread while others report. Reporting returns 0 whatever becomes of the
 * message, so it does not disturb the failure being reported.
 */
#include "rc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>

namespace {

// One row of the table below. The texts are literals, so a pointer handed out by RCQueryText stays
// valid for the whole run and must not be freed. A new code in rc.h needs a row at its sorted
// place here; without one its text is "<unknown>", as for the unassigned codes 92 to 115. The rows
// from 116 on carry errno names but not errno numbers: EPERM is 116 here and 1 on Unix, where 1 in
// this table means out of memory.
struct CodeText {
    int code;
    const char *text;
};

// Sorted by code, so lookups are a binary search.
const CodeText kCodeTexts[] = {
    {0, "SUCCESS"},
    {1, "Out of Memory"},
    {2, "Out of Range"},
    {3, "Buffer too small"},
    {4, "Not found"},
    {5, "Not Implemented"},
    {6, "MMAP error"},
    {7, "Stat error"},
    {8, "Error getting base name from path"},
    {9, "Error getting dir name from path"},
    {10, "Error getting module file name"},
    {11, "Invalid Parameter"},
    {12, "Invalid Context"},
    {13, "Invalid Format"},
    {14, "Inconsistent state"},
    {15, "Set env var"},
    {16, "Wrong Context"},
    {17, "File open"},
    {18, "File close"},
    {19, "File seek"},
    {20, "File tell"},
    {21, "File read"},
    {22, "File write"},
    {23, "File flush"},
    {24, "Create directory"},
    {25, "Canceled"},
    {26, "Commit save file"},
    {27, "Create Semaphore"},
    {28, "Destroy Semaphore"},
    {29, "Wait for Semaphore"},
    {30, "Signal Semaphore"},
    {31, "PThread"},
    {32, "XML write"},
    {33, "XML read"},
    {34, "No XML document type"},
    {35, "Wrong XML document type"},
    {36, "XML set Schema"},
    {37, "Init ICU"},
    {38, "Open ICU converter"},
    {39, "Convert String"},
    {40, "Grammar Structure"},
    {41, "Class not found"},
    {42, "Class not set"},
    {43, "Init Lua interpreter"},
    {44, "Lua engine not initialized"},
    {45, "Execute Lua script"},
    {46, "Execute Python script"},
    {47, "Set Ruby variable"},
    {48, "Create Ruby object"},
    {49, "Wrap Ruby object"},
    {50, "Create Python object"},
    {51, "Set Python variable"},
    {52, "Get Python dictionary"},
    {53, "Call Python method"},
    {54, "Compile Python script"},
    {55, "Run Python script"},
    {56, "Add Python module"},
    {57, "Add Python object"},
    {58, "Unknown error"},
    {59, "Memory allocation failed"},
    {60, "Null pointer passed to function"},
    {61, "Item not found in a list"},
    {62, "Unmatched comment tags"},
    {63, "Invalid characters in expression"},
    {64, "An item already called create"},
    {65, "Expression parsed already, but unsuccessfully. call free or clear"},
    {66, "Expression parsed already, successfully, call free or clear"},
    {67, "Empty expression string passed to parse"},
    {68, "Unmatched parenthesis"},
    {69, "Syntax error in expression"},
    {70, "Missing semicolon at end of expression"},
    {71, "Identifier was to big or not formed right"},
    {72, "Function does not exist in function list"},
    {73, "Bad number of arguments in a function call"},
    {74, "This is a bad expression to evaluate. It has not been parsed or has unsuccessfully"},
    {75, "Unable to do an assignment, maybe no variable list"},
    {76, "Attempted a division by zero"},
    {77, "No variable list found but one is needed"},
    {78, "Expression was broken by break function"},
    {79, "Assignment to a constant"},
    {80, "Constant used as a reference parameter"},
    {81, "A bad value was passed to a function"},
    {82, "Error creating function list"},
    {83, "Error initializing function list"},
    {84, "Error creating value list"},
    {85, "Error initializing value list"},
    {86, "Error clearing value list"},
    {87, "Error creating expression evaluator"},
    {88, "Error clearing expression evaluator"},
    {89, "Error parsing expression"},
    {90, "Error evaluating expression"},
    {91, "Generic error"},
    {116, "EPERM: Operation not permitted"},
    {117, "ENOENT: No such file or directory"},
    {118, "ESRCH: No such process"},
    {119, "EINTR: Interrupted system call"},
    {120, "EIO: Input/output error"},
    {121, "ENXIO: Device not configured"},
    {122, "E2BIG: Argument list too long"},
    {123, "ENOEXEC: Exec format error"},
    {124, "EBADF: Bad file descriptor"},
    {125, "ECHILD: No child processes"},
    {126, "EDEADLK: Resource deadlock avoided"},
    {127, "ENOMEM: Cannot allocate memory"},
    {128, "EACCES: Permission denied"},
    {129, "EFAULT: Bad address"},
    {130, "ENOTBLK: Block device required"},
    {131, "EBUSY: Device / Resource busy"},
    {132, "EEXIST: File exists"},
    {133, "EXDEV: Cross-device link"},
    {134, "ENODEV: Operation not supported by device"},
    {135, "ENOTDIR: Not a directory"},
    {136, "EISDIR: Is a directory"},
    {137, "EINVAL: Invalid argument"},
    {138, "ENFILE: Too many open files in system"},
    {139, "EMFILE: Too many open files"},
    {140, "ENOTTY: Inappropriate ioctl for device"},
    {141, "ETXTBSY: Text file busy"},
    {142, "EFBIG: File too large"},
    {143, "ENOSPC: No space left on device"},
    {144, "ESPIPE: Illegal seek"},
    {145, "EROFS: Read-only file system"},
    {146, "EMLINK: Too many links"},
    {147, "EPIPE: Broken pipe"},
    {148, "EDOM: Numerical argument out of domain"},
    {149, "ERANGE: Result too large"},
    {150, "EAGAIN: Resource temporarily unavailable"},
    {151, "EWOULDBLOCK: Operation would block"},
    {152, "EINPROGRESS: Operation now in progress"},
    {153, "EALREADY: Operation already in progress"},
    {154, "ENOTSOCK: Socket operation on non-socket"},
    {155, "EDESTADDRREQ: Destination address required"},
    {156, "EMSGSIZE: Message too long"},
    {157, "EPROTOTYPE: Protocol wrong type for socket"},
    {158, "ENOPROTOOPT: Protocol not available"},
    {159, "EPROTONOSUPPORT: Protocol not supported"},
    {160, "ESOCKTNOSUPPORT: Socket type not supported"},
    {161, "ENOTSUP: Operation not supported"},
    {162, "EOPNOTSUPP: Operation not supported on socket"},
    {163, "EPFNOSUPPORT: Protocol family not supported"},
    {164, "EAFNOSUPPORT: Address family not supported by protocol family"},
    {165, "EADDRINUSE: Address already in use"},
    {166, "EADDRNOTAVAIL: Can't assign requested address"},
    {167, "ENETDOWN: Network is down"},
    {168, "ENETUNREACH: Network is unreachable"},
    {169, "ENETRESET: Network dropped connection on reset"},
    {170, "ECONNABORTED: Software caused connection abort"},
    {171, "ECONNRESET: Connection reset by peer"},
    {172, "ENOBUFS: No buffer space available"},
    {173, "EISCONN: Socket is already connected"},
    {174, "ENOTCONN: Socket is not connected"},
    {175, "ESHUTDOWN: Can't send after socket shutdown"},
    {176, "ETOOMANYREFS: Too many references: can't splice"},
    {177, "ETIMEDOUT: Operation timed out"},
    {178, "ECONNREFUSED: Connection refused"},
    {179, "ELOOP: Too many levels of symbolic links"},
    {180, "ENAMETOOLONG: File name too long"},
    {181, "EHOSTDOWN: Host is down"},
    {182, "EHOSTUNREACH: No route to host"},
    {183, "ENOTEMPTY: Directory not empty"},
    {184, "EPROCLIM: Too many processes"},
    {185, "EUSERS: Too many users"},
    {186, "EDQUOT: Disc quota exceeded"},
    {187, "ESTALE: Stale NFS file handle"},
    {188, "EREMOTE: Too many levels of remote in path"},
    {189, "EBADRPC: RPC struct is bad"},
    {190, "ERPCMISMATCH: RPC version wrong"},
    {191, "EPROGUNAVAIL: RPC prog. not avail"},
    {192, "EPROGMISMATCH: Program version wrong"},
    {193, "EPROCUNAVAIL: Bad procedure for program"},
    {194, "ENOLCK: No locks available"},
    {195, "ENOSYS: Function not implemented"},
    {196, "EFTYPE: Inappropriate file type or format"},
    {197, "EAUTH: Authentication error"},
    {198, "ENEEDAUTH: Need authenticator"},
    {199, "EPWROFF: Device power is off"},
    {200, "EDEVERR: Device error, e.g. paper out"},
    {201, "EOVERFLOW: Value too large to be stored in data type"},
    {202, "EBADEXEC: Bad executable"},
    {203, "EBADARCH: Bad CPU type in executable"},
    {204, "ESHLIBVERS: Shared library version mismatch"},
    {205, "EBADMACHO: Malformed Macho file"},
    {206, "ECANCELED: Operation canceled"},
    {207, "EIDRM: Identifier removed"},
    {208, "ENOMSG: No message of desired type"},
    {209, "EILSEQ: Illegal byte sequence"},
    {210, "ENOATTR: Attribute not found"},
    {211, "EBADMSG: Bad message"},
    {212, "EMULTIHOP: Reserved"},
    {213, "ENODATA: No message available on STREAM"},
    {214, "ENOLINK: Reserved"},
    {215, "ENOSR: No STREAM resources"},
    {216, "ENOSTR: Not a STREAM"},
    {217, "EPROTO: Protocol error"},
    {218, "ETIME: STREAM ioctl timeout"},
    {219, "ENOPOLICY: No such policy registered"},
};

// Holds the caller's pointer, not a copy, so the struct must outlive every report that may use it.
// It starts as null without running any code, so even reports made during static initialisation
// find a defined value.
std::atomic<const RC_REPORT_SINK *> g_sink{nullptr};

// The shared end of the three reporters. It takes a started va_list, which the sink's write may
// use up, and leaves va_end to the reporter that started it.
RC report(Trace *trace, int level, const char *file, int line, const char *format, va_list args)
{
    // Loaded once into a local, so one report uses the same sink throughout even if another thread
    // changes it meanwhile. The acquire pairs with the release in RCSetReportSink: whoever sees
    // the pointer also sees the functions filled in before it was set.
    const RC_REPORT_SINK *sink = g_sink.load(std::memory_order_acquire);
    // The null test must come first, as the second test calls through the sink. A null trace is
    // handed on as it is; finding the process-wide one is left to the sink's functions.
    if (!sink || !sink->isStarted(trace)) {
        // The caller's message, file and line are dropped here; only this fixed text comes out,
        // once for each report.
        std::fputs("Trace not initialized\n", stderr);
        return 0;
    }
    // A smaller number is more severe, so the sink's level is the largest one it still writes. At
    // level 1, errors (0) and warnings (1) pass and information (3) is dropped; at level 0 errors
    // still pass.
    if (level <= sink->queryLevel(trace))
        sink->write(trace, file, line, level, format, args);
    // The result of write is ignored, so a log that cannot be written does not turn into a second
    // failure for the caller.
    return 0;
}

} // namespace

// Fill in all three functions before the call, since other threads may use the sink at once. Null
// takes the sink away and sends reports back to standard error, but a report already under way may
// still be using the old one.
void RCSetReportSink(const RC_REPORT_SINK *sink) { g_sink.store(sink, std::memory_order_release); }

RC RCQueryText(RC rc, const char **text)
{
    const auto *end = std::end(kCodeTexts);
    // Finds the first row whose code is not less than rc. That is only a candidate: 100 stops at
    // the row for 116, -1 at the row for 0, and 500 runs to the end.
    const auto *it =
        std::lower_bound(std::begin(kCodeTexts), end, rc, [](const CodeText &e, int c) { return e.code < c; });
    // The end test has to come before the row is read, and the equality test turns away a
    // neighbouring row. A null text is accepted and nothing is stored.
    if (text)
        *text = (it != end && it->code == rc) ? it->text : "<unknown>";
    return 0;
}

// Returns a literal and never null, so the result can go straight into a format.
const char *TraceGetLevelName(int level)
{
    switch (level) {
    case TRACE_LEVEL_FATAL:
        return "FATAL";
    case TRACE_LEVEL_HIGH:
        return "HIGH";
    case TRACE_LEVEL_LOW:
        return "LOW";
    case TRACE_LEVEL_INFO:
        return "INFO";
    // Catches numbers outside 0 to 3, which an int parameter allows.
    default:
        return "UNKNOWN";
    }
}

// A variadic function cannot pass its "..." on, so each reporter starts its own va_list and gives
// that to report. The result is kept in rc because va_end has to run before the return.
#define DEFINE_REPORTER(name, level)                                                                                   \
    RC name(Trace *trace, const char *file, int line, const char *format, ...)                                         \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        RC rc = report(trace, level, file, line, format, args);                                                        \
        va_end(args);                                                                                                  \
        return rc;                                                                                                     \
    }

// TRACE_LEVEL_LOW has no reporter among these three, so sink levels 1 and 2 let the same ones
// through.
DEFINE_REPORTER(TraceError, TRACE_LEVEL_FATAL)
DEFINE_REPORTER(TraceWarning, TRACE_LEVEL_HIGH)
DEFINE_REPORTER(TraceInfo, TRACE_LEVEL_INFO)

void ReportRC(const char *file, int line, RC rc)
{
    // Set beforehand so that the %s below has a string to print without a check of the lookup's
    // result.
    const char *text = "<unknown>";
    RCQueryText(rc, &text);
    // Code 11 reads "Encountered error 'Invalid Parameter' ('11')". Each FAIL on the way up adds
    // such a message with its own file and line, so one failure can appear several times, the
    // innermost first.
    TraceError(nullptr, file, line, "Encountered error '%s' ('%d')", text, rc);
}

void ReportDestroyFailure(const char *file, int line, const char *object, const char *operation)
{
    // Both names are printed with %s and must be non-null strings. No result code is part of the
    // message, so a caller that wants it in the trace has to report it separately.
    TraceError(nullptr, file, line, "Error destroying '%s' by '%s'", object, operation);
}
