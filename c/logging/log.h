// Logs carry the messages meant for the user.  Modules write through a
// LogSrc into a Log, which filters by severity and hands each message to its
// one LogDest, a destination given by a table of functions.  A log can defer
// messages during long work and replay all of them, or only the important
// ones, when it ends.
#ifndef TRELLAN_LOG_H
#define TRELLAN_LOG_H

#include "qortypes.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct _Log;
typedef struct _Log Log;
struct _LogSrc;
typedef struct _LogSrc LogSrc;
struct _LogDest;
typedef struct _LogDest LogDest;
struct _StringFactory;
typedef struct _StringFactory StringFactory;

// Bits of the flags of LogSrcMessage.  A message written as it is (a line of
// a script's output) is never counted together with an earlier one while
// the log defers, so that the lines keep their order, and is delivered with
// the errors when only those are replayed.  One that tells how a
// run went (it began, ended, was cancelled) is kept while the log defers
// even when the deferral holds its most different messages.
enum { LOG_FLAG_FORCED = 1, LOG_FLAG_HIGHLIGHT = 2, LOG_FLAG_AS_WRITTEN = 4, LOG_FLAG_KEPT = 8 };

// Severity masks: bit k-1 lets severity k pass; a negative mask passes all.
enum { LOG_MASK_ALL_SEVERITIES = 63, LOG_MASK_UP_TO_VERBOSE = 31 };
#define LOG_MASK_EVERYTHING ((int32_t)0x8000003F)

// The size of the buffer a message is formatted into (terminator included).
enum { LOG_MESSAGE_BUFFER_SIZE = 1024 };

// A destination's functions.  The texts handed to write and writeString are
// valid only during the call.  Every slot but create may be null.
typedef RC (*FNLOGDEST_CREATE)(void **context, void *argument);
typedef RC (*FNLOGDEST_OPEN)(void *context, const char *path);
typedef RC (*FNLOGDEST_WRITE)(void *context, const LOG_POS *position, const char *module, const char *text,
                              LOG_SEVERITY severity, int number, bool highlight);
typedef RC (*FNLOGDEST_WRITESTRING)(void *context, const LOG_POS *position, const char *text, size_t length);
typedef RC (*FNLOGDEST_FLUSH)(void *context);
typedef RC (*FNLOGDEST_CLOSE)(void *context);
typedef RC (*FNLOGDEST_DESTROY)(void *context);
typedef RC (*FNLOGDEST_QUERYSEVERITYMASK)(void *context, int32_t *mask); // null slot: LOG_MASK_ALL_SEVERITIES

typedef struct _LOGDEST_FUNCTIONS {
    FNLOGDEST_CREATE create;
    FNLOGDEST_OPEN open;
    FNLOGDEST_WRITE write;
    FNLOGDEST_WRITESTRING writeString; // used when write is null
    FNLOGDEST_FLUSH flush;
    FNLOGDEST_CLOSE close;
    FNLOGDEST_DESTROY destroy;
    FNLOGDEST_QUERYSEVERITYMASK querySeverityMask;
} LOGDEST_FUNCTIONS;

// Log: mask 0 at creation (only forced messages pass), no destination, its
// own string factory for the texts of deferred messages.
RC LogCreate(Log **log);
RC LogCreateReference(Log **out, Log *log);
RC LogDestroy(Log *log);
RC LogSetSeverityMask(Log *log, int32_t mask);
// The source writes into this log and holds a reference to it (a log it had
// before is released).
RC LogAttachSrc(Log *log, LogSrc *source);
// The log's one destination; the log holds a reference (a previous
// destination is released).
RC LogAttachDest(Log *log, LogDest *destination);
// The log's mask AND its destination's mask; 0 without a destination.
RC LogQuerySeverityMask(Log *log, int32_t *mask);
// The log's factory, without a new reference.
RC LogQueryStringFactory(Log *log, StringFactory **factory);
// Deletes every stored message and resets the highlight.
RC LogDeleteDeferredMessages(Log *log);

RC LogSrcCreate(LogSrc **source);
RC LogSrcCreateReference(LogSrc **out, LogSrc *source);
RC LogSrcDestroy(LogSrc *source);
RC LogSrcQueryLog(LogSrc *source, Log **log);
// Delivers (or, while the log defers, stores) one message.  flags: bit 0
// forced, bit 1 highlight.  position may be null.  The format is always ours:
// outside text travels as an argument ("%s").
RC LogSrcMessage(LogSrc *source, int flags, const LOG_POS *position, const char *module, int number,
                 LOG_SEVERITY severity, const char *format, ...) __attribute__((format(printf, 7, 8)));
RC LogSrcMessageV(LogSrc *source, int flags, const LOG_POS *position, const char *module, int number,
                  LOG_SEVERITY severity, const char *format, va_list args) __attribute__((format(printf, 7, 0)));
// One trace line: prefix, blank, formatted message, newline; the
// destination must be open (RC_INVALID_CONTEXT otherwise).
RC LogSrcTraceMessage(LogSrc *source, int unused, const LOG_POS *position, const char *prefix, const char *format,
                      va_list args) __attribute__((format(printf, 5, 0)));
RC LogSrcQuerySeverityMask(LogSrc *source, int32_t *mask);
// On: messages of every source of the log are stored.  Off: the stored
// messages are deleted undelivered (replay them first).  A message that
// comes again during one deferral is counted, not stored or delivered again
// (unless written with LOG_FLAG_AS_WRITTEN), and a deferral keeps a bounded
// number of messages; switching off delivers how often each delivered
// message came again and how many messages were left out.
RC LogSrcSetDeferred(LogSrc *source, bool on);
// Delivers the stored messages (all, or only the forced, fatal and error
// ones and the lines written as they are) and deletes them; nothing when the
// source does not defer.
RC LogSrcReplayMessages(LogSrc *source, bool all);

// What a source's messages did to the stored ones since a mark, so that the
// same can be done again where the work that wrote them is not: whether the
// stored messages were let go of (replayed or deleted) meanwhile, the
// stored messages the source wrote since then (stored anew or counted), in
// the order it first wrote to them, and which of its writes since then first
// asked for the highlight (whether or not it stored anything).
typedef struct _LOG_STORED_MARK {
    uint64_t letGo;
    size_t stored;
} LOG_STORED_MARK;
typedef struct _LogStored LogStored;
RC LogSrcMarkStored(LogSrc *source, LOG_STORED_MARK *mark);
// *stored: none when nothing was let go of and the source stored nothing
// and asked for no highlight since the mark; RC_OUT_OF_RANGE when it stored
// more than most.
RC LogSrcStoredSince(LogSrc *source, const LOG_STORED_MARK *mark, size_t most, LogStored **stored);
// Lets the stored messages go (replaying the forced ones) when they were let
// go of, then stores the messages again, as writing them again would.
RC LogSrcStoreAgain(LogSrc *source, const LogStored *stored);
// Undoes what the source's writes since the mark did to the stored
// messages (since the last time they were let go of, when that came after
// the mark), as if it had not written them; *undone false, and nothing
// changed, when another source wrote meanwhile.  What was delivered stays
// delivered, and what was left out or came after its delivery stays counted.
RC LogSrcTakeBackStored(LogSrc *source, const LOG_STORED_MARK *mark, bool *undone);
RC LogStoredDestroy(LogStored *stored);
// Whether two hold the same: storing either again does the same.
bool LogStoredAlike(const LogStored *a, const LogStored *b);

// unused: 0 for the program's destinations, 1 for files made by scripts.
RC LogDestCreate(LogDest **destination, int unused, const LOGDEST_FUNCTIONS *functions, void *argument);
RC LogDestDestroy(LogDest *destination);
// A second open after a failed one only says so on standard error.
RC LogDestOpen(LogDest *destination, const char *path);
RC LogDestFlush(LogDest *destination);
RC LogDestQuerySeverityMask(LogDest *destination, int32_t *mask);
bool LogDestIsOpened(LogDest *destination);

#endif
