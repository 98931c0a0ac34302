// The process-wide trace of failure reports.  Every caller passes a null
// trace, meaning the process-wide one.
#ifndef TRELLAN_TRACE_H
#define TRELLAN_TRACE_H

#include "rc.h"

#include <cstdarg>
#include <cstddef>

// The trace file's name in the private temporary folder.
#define TRACE_FILE_NAME "Trellan.trc"

typedef RC (*FNTRACEMESSAGE)(void *context, const char *format, va_list args);

typedef struct _TRACE_PARAMS {
    const char *fileName; // null: no file is written
    int level;
    FNTRACEMESSAGE callback;
    void *callbackContext;
} TRACE_PARAMS;

RC TraceInit(Trace **trace, const TRACE_PARAMS *params);
RC TraceWriteMessage(Trace *trace, const char *file, int line, int level, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));
void TraceSetAutoFlush(Trace *trace, bool on);
RC TraceExit(Trace *trace);

// The trace file's path: the private temporary folder and TRACE_FILE_NAME.
RC TraceQueryDefaultFileName(char *buffer, size_t size);

// Used by the reporters: whether the trace has been started, and its level.
bool TraceIsStarted(Trace *trace);
int TraceQueryLevel(Trace *trace);

#endif
