// The file destination of logs: plain lines in a file, used by the trace and
// by scripts.
#ifndef TRELLAN_LOGFILE_H
#define TRELLAN_LOGFILE_H

#include "log.h"

// The file functions: create, open, writeString, flush, close and destroy.
extern const LOGDEST_FUNCTIONS LogFileFunctions;

RC LogDestCreateFile(LogDest **destination, int unused);

RC LogFileCreate(void **context, void *argument);
// Replaces any existing file; a link in place of the file is not followed.
RC LogFileOpen(void *context, const char *path);
// Writes the text and a newline unless it ends with one; nothing for length 0.
RC LogFileWriteString(void *context, const LOG_POS *position, const char *text, size_t length);
RC LogFileFlush(void *context);
RC LogFileClose(void *context);
RC LogFileDestroy(void *context);

#endif
