// Interim trace: start count, level, and lines written straight to the file.
// The log-backed file destination replaces the direct writes.
#include "trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

struct _Trace {
    // Starts not yet matched by a TraceExit; at 0 the trace counts as not started.
    std::atomic<int> count{0};
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    bool flushEachLine = true;
    int level = 0;
    FNTRACEMESSAGE callback = nullptr;
    void *callbackContext = nullptr;
    std::string fileName;
    std::FILE *file = nullptr;
};

namespace {
Trace g_trace;
Trace *pick(Trace *t) { return t ? t : &g_trace; }
} // namespace

bool TraceIsStarted(Trace *trace) { return pick(trace)->count.load() >= 1; }
int TraceQueryLevel(Trace *trace) { return pick(trace)->level; }

RC TraceInit(Trace **out, const TRACE_PARAMS *params)
{
    Trace *t = out ? new (std::nothrow) Trace : &g_trace;
    if (!t)
        return 1;
    // A repeated start of g_trace ends here: it raises the count, and the settings of the first
    // start stay in force. A trace just allocated has count 0 and goes on.
    if (t->count.load() != 0) {
        ++t->count;
        if (out)
            *out = t;
        return 0;
    }
    t->level = params ? params->level : 0;
    t->callback = params ? params->callback : nullptr;
    t->callbackContext = params ? params->callbackContext : nullptr;
    t->fileName.clear();
    if (params && params->fileName) {
        t->fileName = params->fileName;
        // Removes the output of an earlier run at once; the new file is opened by the first
        // message.
        std::remove(t->fileName.c_str());
    }
    t->count = 1;
    if (out)
        *out = t;
    return 0;
}

RC TraceWriteMessage(Trace *trace, const char *file, int line, int level, const char *format, va_list args)
{
    Trace *t = pick(trace);
    // A writer that finds the flag taken does not wait. This also stops recursion when the
    // callback itself writes to the same trace: the inner message's format goes to stderr and 0 is
    // returned.
    if (t->busy.test_and_set()) {
        std::fprintf(stderr, "Error writing trace message '%s'", format);
        return 0;
    }
    RC rc = 0;
    if (!t->fileName.empty()) {
        if (!t->file)
            t->file = std::fopen(t->fileName.c_str(), "w");
        if (t->file) {
            char message[1024];
            va_list copy;
            // A va_list can be walked once, so the file and the callback each get a copy of args.
            va_copy(copy, args);
            std::vsnprintf(message, sizeof message, format, copy);
            va_end(copy);
            std::fprintf(t->file, "%10s %5d %s %s\n", file, line, TraceGetLevelName(level), message);
            if (t->flushEachLine)
                std::fflush(t->file);
        } else {
            rc = 17;
        }
    }
    // Skipped when the file could not be opened; otherwise the callback's code becomes the result.
    if (rc == 0 && t->callback) {
        va_list copy;
        va_copy(copy, args);
        rc = t->callback(t->callbackContext, format, copy);
        va_end(copy);
    }
    t->busy.clear();
    return rc;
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
        if (t->file)
            std::fclose(t->file);
        t->file = nullptr;
        // g_trace has static storage, so it is closed but not deleted and can be started again.
        if (t != &g_trace)
            delete t;
    }
    return 0;
}
