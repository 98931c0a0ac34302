// The process-wide trace writes its lines through a Log, a LogSrc and a file
// LogDest.  Those report their own failures back to the trace; the busy flag
// keeps that loop finite.
#include "trace.h"

#include "log.h"
#include "logfile.h"
#include "qorenv.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

struct _Trace {
    std::atomic<int> count{0};
    Log *log = nullptr;
    LogSrc *source = nullptr;
    LogDest *destination = nullptr;
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    bool opened = false;
    bool openFailed = false;
    bool flushEachLine = false;
    std::string fileName;
    int level = 0;
    FNTRACEMESSAGE callback = nullptr;
    void *callbackContext = nullptr;
};

namespace {

Trace g_trace;

// Set while this thread writes a line through the trace's log: the log's own
// failure reports come back here while busy and are left out, so that each
// failing line is said once, by the trace.  Other threads that find the
// trace busy still say so.
thread_local bool t_quiet = false;
Trace *pick(Trace *t) { return t ? t : &g_trace; }

void releaseParts(Trace *t)
{
    if (t->source && LogSrcDestroy(t->source))
        REPORT_DESTROY("trace log source", "LogSrcDestroy");
    t->source = nullptr;
    if (t->destination && LogDestDestroy(t->destination))
        REPORT_DESTROY("trace log destination", "LogDestDestroy");
    t->destination = nullptr;
    if (t->log && LogDestroy(t->log))
        REPORT_DESTROY("trace log", "LogDestroy");
    t->log = nullptr;
    t->fileName.clear();
    t->opened = false;
    t->openFailed = false;
}

RC startFile(Trace *t, const char *fileName)
{
    try {
        t->fileName = fileName;
    } catch (const std::bad_alloc &) {
        return RC_OUT_OF_MEMORY;
    }
    ::unlink(fileName); // an old trace goes; failing to delete it is no reason not to trace
    RC rc = LogCreate(&t->log);
    if (!rc)
        rc = LogSrcCreate(&t->source);
    if (!rc)
        rc = LogDestCreateFile(&t->destination, 0);
    if (!rc)
        rc = LogAttachSrc(t->log, t->source);
    if (!rc)
        rc = LogAttachDest(t->log, t->destination);
    return rc;
}

} // namespace

bool TraceIsStarted(Trace *trace) { return pick(trace)->count.load() >= 1; }
int TraceQueryLevel(Trace *trace) { return pick(trace)->level; }

namespace {

const RC_REPORT_SINK kTraceSink = {TraceIsStarted, TraceQueryLevel, TraceWriteMessage};

} // namespace

RC TraceInit(Trace **out, const TRACE_PARAMS *params)
{
    // From now on the reporters of every module write here.
    RCSetReportSink(&kTraceSink);
    Trace *t = out ? new (std::nothrow) Trace : &g_trace;
    if (!t)
        return RC_OUT_OF_MEMORY;
    if (t->count.load() != 0) {
        ++t->count;
        if (out)
            *out = t;
        return 0;
    }
    t->level = params ? params->level : 0;
    t->callback = params ? params->callback : nullptr;
    t->callbackContext = params ? params->callbackContext : nullptr;
    t->flushEachLine = false;
    t->fileName.clear();
    t->opened = false;
    t->openFailed = false;
    if (params && params->fileName) {
        RC rc = startFile(t, params->fileName);
        if (rc) {
            releaseParts(t);
            if (t != &g_trace)
                delete t;
            return rc;
        }
    }
    t->count = 1;
    if (out)
        *out = t;
    return 0;
}

RC TraceWriteMessage(Trace *trace, const char *file, int line, int level, const char *format, va_list args)
{
    Trace *t = pick(trace);
    if (t->busy.test_and_set()) {
        if (!t_quiet)
            std::fprintf(stderr, "Error writing trace message '%s'", format ? format : "");
        return 0;
    }
    RC rc = 0;
    RC openRc = 0;
    char prefix[LOG_MESSAGE_BUFFER_SIZE];
    std::snprintf(prefix, sizeof prefix, "%10s %5d %s", file ? file : "", line, TraceGetLevelName(level));

    t_quiet = true;
    if (t->destination && !t->openFailed) {
        if (!t->opened) {
            openRc = LogDestOpen(t->destination, t->fileName.c_str());
            if (openRc == 0) {
                t->opened = true;
            } else {
                // Said once, here; later lines leave the file out and the program goes on.
                t->openFailed = true;
                std::fprintf(stderr, "Error opening trace file '%s'\n", t->fileName.c_str());
            }
        }
        if (t->opened) {
            LOG_POS position{0, LENGTH_UNIT_BYTES, line, 0};
            va_list copy;
            va_copy(copy, args);
            rc = LogSrcTraceMessage(t->source, 0, &position, prefix, format, copy);
            va_end(copy);
            if (rc == 0 && t->flushEachLine)
                rc = LogDestFlush(t->destination);
        }
    }
    t_quiet = false;
    if (rc == 0 && t->callback) {
        va_list copy;
        va_copy(copy, args);
        rc = t->callback(t->callbackContext, format, copy);
        va_end(copy);
    }
    if (rc)
        REPORT_RC(rc); // arrives while busy: on standard error, not in the file
    t->busy.clear();
    return rc ? rc : openRc;
}

void TraceSetAutoFlush(Trace *trace, bool on)
{
    Trace *t = pick(trace);
    if (t->count.load() >= 1)
        t->flushEachLine = on;
}

RC TraceExit(Trace *trace)
{
    Trace *t = pick(trace);
    if (t->count.load() <= 0)
        return 0;
    if (--t->count == 0) {
        releaseParts(t);
        if (t != &g_trace)
            delete t;
    }
    return 0;
}

RC TraceQueryDefaultFileName(char *buffer, size_t size)
{
    RC rc = EnvQueryTempDirPath(buffer, size);
    if (rc)
        return FAIL(rc);
    size_t used = std::strlen(buffer);
    if (size - used <= std::strlen(TRACE_FILE_NAME))
        return FAIL(RC_BUFFER_TOO_SMALL);
    std::strcat(buffer, TRACE_FILE_NAME);
    return 0;
}
