#include "log.h"

#include "qorstring.h"
#include "stringfactory.h"
#include "strutil.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct RunMessage;
const size_t kNotStored = SIZE_MAX;
// What a write that asked for the highlight stored as when nothing was
// stored or counted for it: the filter dropped it, it came again after its
// delivery, or the store was full.
const uint32_t kNotStoredWrite = UINT32_MAX;

// Where a message comes from and what it is, as a stored and a counted message share it.
struct MessageHead {
    LOG_POS position;
    char module[4];
    LOG_SEVERITY severity;
    int number;

    void set(const LOG_POS *from, const char *moduleName, LOG_SEVERITY kind, int code)
    {
        if (from)
            position = *from;
        if (moduleName) {
            std::strncpy(module, moduleName, 3);
            module[3] = '\0';
        }
        severity = kind;
        number = code;
    }
};

struct DeferredMessage : MessageHead {
    HSTRING text;
    bool highlight;
    bool replay;      // delivered also when only forced messages are replayed
    RunMessage *same; // this message's record in the deferral; none when stored as written
};

// One message written during a deferral: the stored message it was stored
// as or counted into (its index, or kNotStoredWrite), whether it asked for
// the highlight, and who wrote it.
struct WrittenMessage {
    uint32_t stored;
    bool asked;
    const LogSrc *source;
};

// A different message written during one deferral (a mapping run): stored
// until a replay delivers or deletes it, counted when it comes again.  Once
// delivered, its repeats are only counted, and switching the deferral off
// says how often it came again.
struct RunMessage : MessageHead {
    const char *text;           // in the record's key
    size_t stored;              // its stored copy's index, kNotStored while not stored
    uint64_t count;             // how often it came while stored
    bool delivered;             // a replay has delivered it
    uint64_t repeatedDelivered; // how often it came after it was delivered
};

// A deferral keeps this many different messages; the rest are counted.  A
// mapping run tries the same structure at every place and level, and its
// messages wait until a structure maps: without a ceiling they would take
// all memory, and the message pane after them.
const size_t kMostMessagesOfADeferral = 10000;

} // namespace

struct _Log {
    std::atomic<int> references{1};
    int32_t mask = 0;
    LogDest *destination = nullptr;
    StringFactory *factory = nullptr;
    int deferringSources = 0;
    bool highlightPending = false;
    bool highlightGiven = false;
    std::vector<DeferredMessage> deferred;
    // The different messages of the deferral, by all that makes two messages
    // the same but their position (the first position is kept), and those
    // of them delivered in the order of their delivery.
    std::unordered_map<std::string, RunMessage> runMessages;
    std::vector<const RunMessage *> delivered;
    // Messages left out since the last replay: those every replay delivers,
    // and those only a replay of all delivers; and those left out that the
    // replays so far would have delivered, told when the deferral ends.
    uint64_t leftOutReplayed = 0;
    uint64_t leftOutOthers = 0;
    uint64_t leftOutTold = 0;
    // messages of the deferral stored as they were written, each on its own
    size_t asWritten = 0;
    // Whether a replay has anything to do: a message was stored, counted or
    // left out, or the highlight was taken, since the last one.  A mapping
    // replays after every structure it maps, most often with nothing stored.
    std::atomic<bool> replayDue{false};
    // How often the stored messages were let go of (replayed or deleted),
    // whether any were stored or not, and the messages written since then:
    // what a mark compares.
    std::atomic<uint64_t> letGo{0};
    std::vector<WrittenMessage> written;
    // Whether a mark was taken: until then no one compares how often the
    // stored messages were let go of, and a replay need not count it.
    std::atomic<bool> marked{false};
    // Guards the deferred list, the highlight and delivery, so that the GUI
    // thread and a mapping thread may write to one document log.
    std::recursive_mutex lock;
};

struct _LogSrc {
    std::atomic<int> references{1};
    Log *log = nullptr;
    bool deferred = false;
};

// Messages a source stored since a mark, whether the stored messages were
// let go of meanwhile, and the first of its writes since then that asked
// for the highlight (only that one can take it): the write to copies[askAt],
// or, when askNotStored, one that stored nothing before copies[askAt] was
// first written to (askAt may be copies.size()).
struct _LogStored {
    struct Copy {
        MessageHead head;
        std::string text;
        bool replay;
        bool asWritten;
    };
    bool letGo = false;
    std::vector<Copy> copies;
    size_t askAt = SIZE_MAX;
    bool askNotStored = false;
};

struct _LogDest {
    std::atomic<int> references{1};
    bool opened = false;
    bool openFailed = false;
    const LOGDEST_FUNCTIONS *functions = nullptr;
    void *context = nullptr;
};

namespace {

// Formats into buffer (LOG_MESSAGE_BUFFER_SIZE bytes); a text that does not
// fit is cut at a character boundary.  Returns the length.
size_t formatMessage(char *buffer, const char *prefix, const char *format, va_list args, bool newline)
{
    const size_t size = LOG_MESSAGE_BUFFER_SIZE;
    size_t length = 0;
    if (prefix) {
        int n = std::snprintf(buffer, size, "%s ", prefix);
        length = n < 0 ? 0 : (static_cast<size_t>(n) >= size ? size - 1 : static_cast<size_t>(n));
    }
    buffer[length] = '\0';
    if (format && length < size - 1) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(buffer + length, size - length, format, copy);
        va_end(copy);
        if (n < 0)
            buffer[length] = '\0';
        else
            length = static_cast<size_t>(n) >= size - length ? size - 1 : length + static_cast<size_t>(n);
    }
    if (newline && length < size - 1) {
        buffer[length++] = '\n';
        buffer[length] = '\0';
    }
    if (length == size - 1) {
        // Cut: never leave half a UTF-8 character at the end.
        size_t end = length;
        while (end > 0 && Utf8IsContinuationByte(static_cast<unsigned char>(buffer[end - 1])))
            --end;
        if (end > 0 && !Utf8IsSingleByte(static_cast<unsigned char>(buffer[end - 1]))) {
            unsigned char lead = static_cast<unsigned char>(buffer[end - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (length - (end - 1) < need)
                length = end - 1;
        }
        buffer[length] = '\0';
    }
    return length;
}

RC deliver(LogDest *dest, const LOG_POS *position, const char *module, const char *text, size_t length,
           LOG_SEVERITY severity, int number, bool highlight)
{
    const LOGDEST_FUNCTIONS *f = dest->functions;
    if (f->write)
        return f->write(dest->context, position, module, text, severity, number, highlight);
    if (f->writeString)
        return f->writeString(dest->context, position, text, length);
    return 0;
}

void deleteDeferred(Log *log)
{
    for (DeferredMessage &m : log->deferred) {
        if (m.text && StringDestroy(m.text))
            REPORT_DESTROY("deferred log message", "StringDestroy");
        if (m.same) {
            m.same->stored = kNotStored;
            m.same->count = 0;
        }
    }
    log->deferred.clear();
    log->written.clear();
    log->leftOutOthers = 0;
    log->highlightPending = false;
    log->highlightGiven = false;
    log->replayDue.store(false, std::memory_order_relaxed);
}

// A new deferral starts with no messages behind it.
void forgetRunMessages(Log *log)
{
    log->runMessages.clear();
    log->delivered.clear();
    log->leftOutReplayed = 0;
    log->leftOutOthers = 0;
    log->leftOutTold = 0;
    log->asWritten = 0;
}

// Two messages are the same when all but their position is.
std::string sameMessageKey(const char *module, LOG_SEVERITY severity, int number, const char *text, bool replay,
                           size_t *textStart)
{
    std::string key;
    key.reserve(std::strlen(text) + 16);
    key.append(module ? module : "", module ? strnlen(module, 3) : 0);
    key.push_back('\0');
    key.append(std::to_string(static_cast<int>(severity))).push_back('\0');
    key.append(std::to_string(number)).push_back(replay ? 'r' : '-');
    *textStart = key.size();
    key.append(text);
    return key;
}

// Finds the record of the same message in the deferral, making one for a
// new message; none when the deferral has its most different messages
// (unless the message is to be kept).
RunMessage *sameMessage(Log *log, const LOG_POS *position, const char *module, LOG_SEVERITY severity, int number,
                        const char *text, bool replay, bool kept)
{
    size_t textStart = 0;
    std::string key = sameMessageKey(module, severity, number, text, replay, &textStart);
    auto found = log->runMessages.find(key);
    if (found != log->runMessages.end())
        return &found->second;
    if (!kept && log->runMessages.size() + log->asWritten >= kMostMessagesOfADeferral)
        return nullptr;
    RunMessage fresh{};
    fresh.stored = kNotStored;
    fresh.set(position, module, severity, number);
    auto placed = log->runMessages.emplace(std::move(key), fresh).first;
    placed->second.text = placed->first.c_str() + textStart;
    return &placed->second;
}

RC storeMessage(Log *log, const LogSrc *source, const LOG_POS *position, const char *module, LOG_SEVERITY severity,
                int number, const char *text, bool highlight, bool asked, bool replay, bool asWritten,
                bool kept = false)
{
    RunMessage *same = nullptr;
    try {
        if (!asWritten)
            same = sameMessage(log, position, module, severity, number, text, replay, kept);
        if (asWritten ? !kept && log->runMessages.size() + log->asWritten >= kMostMessagesOfADeferral : !same) {
            ++(replay ? log->leftOutReplayed : log->leftOutOthers);
            if (asked)
                log->written.push_back({kNotStoredWrite, true, source});
            return 0;
        }
        if (same && same->stored != kNotStored) {
            ++same->count;
            DeferredMessage &stored = log->deferred[same->stored];
            stored.highlight = stored.highlight || highlight;
            log->written.push_back({static_cast<uint32_t>(same->stored), asked, source});
            return 0;
        }
        if (same && same->delivered) {
            ++same->repeatedDelivered;
            if (asked)
                log->written.push_back({kNotStoredWrite, true, source});
            return 0;
        }
        if (log->deferred.size() == log->deferred.capacity())
            log->deferred.reserve(log->deferred.size() * 2 + 256);
        log->written.push_back({static_cast<uint32_t>(log->deferred.size()), asked, source});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    DeferredMessage m{};
    m.set(position, module, severity, number);
    m.highlight = highlight;
    m.replay = replay;
    m.same = same;
    RC rc = StringCreateFromUtf8String(&m.text, log->factory, text);
    if (rc)
        return FAIL(rc);
    log->deferred.push_back(m); // the room was made above
    if (same) {
        same->stored = log->deferred.size() - 1;
        same->count = 1;
    } else {
        ++log->asWritten;
    }
    return 0;
}

// The highlight goes to the first message that asks for it, even when the
// filter then drops that message.
bool takeHighlight(Log *log, bool asked)
{
    if (asked && !log->highlightGiven)
        log->highlightPending = true;
    if (!log->highlightPending)
        return false;
    log->highlightPending = false;
    log->highlightGiven = true;
    log->replayDue.store(true, std::memory_order_relaxed);
    return true;
}

// A message as it is delivered: one that came more than once says how often.
std::string withCount(const char *text, uint64_t count, bool more)
{
    std::string out(text);
    if (count > 1 || more) {
        // a stored text may end in a line break: the count goes before it
        bool newline = !out.empty() && out.back() == '\n';
        if (newline)
            out.pop_back();
        out += " (" + std::to_string(count) + (more ? " more time" : " time") + (count == 1 ? ")" : "s)");
        if (newline)
            out.push_back('\n');
    }
    return out;
}

// Switching a deferral off: the user hears how often the messages already
// delivered came again, and how many were left out.
RC tellRunMessages(Log *log)
{
    RC rc = 0;
    if (log->destination) {
        try {
            for (const RunMessage *same : log->delivered) {
                const RunMessage &m = *same;
                if (m.repeatedDelivered == 0)
                    continue;
                std::string text = withCount(m.text, m.repeatedDelivered, true);
                rc = deliver(log->destination, &m.position, m.module, text.c_str(), text.size(), m.severity, m.number,
                             false);
                if (rc) {
                    REPORT_RC(rc);
                    break;
                }
            }
            if (rc == 0 && log->leftOutTold > 0) {
                std::string text = std::to_string(log->leftOutTold) + " more messages were left out (at most " +
                                   std::to_string(kMostMessagesOfADeferral) + " different messages are kept)";
                LOG_POS none{};
                rc = deliver(log->destination, &none, "LOG", text.c_str(), text.size(), SEVERITY_WARNING, 1, false);
                if (rc)
                    REPORT_RC(rc);
            }
        } catch (const std::bad_alloc &) {
            rc = FAIL(RC_OUT_OF_MEMORY);
        }
    }
    forgetRunMessages(log);
    return rc;
}

// Lowers a log's count of deferring sources when a deferring source leaves
// it, so that the log does not defer for ever.
void leaveLog(LogSrc *source)
{
    if (source->log && source->deferred) {
        std::lock_guard<std::recursive_mutex> guard(source->log->lock);
        --source->log->deferringSources;
        source->deferred = false;
        if (source->log->deferringSources == 0)
            forgetRunMessages(source->log);
    }
}

} // namespace

// ---- Log ----

RC LogCreate(Log **log)
{
    if (!log)
        return FAIL(RC_INVALID_PARAMETER);
    Log *l = new (std::nothrow) Log;
    if (!l)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = StringFactoryCreate(&l->factory, nullptr, STRING_FACTORY_NO_LOCKING | STRING_FACTORY_POOLING);
    if (rc) {
        delete l;
        return FAIL(rc);
    }
    *log = l;
    return 0;
}

RC LogCreateReference(Log **out, Log *log)
{
    if (!out || !log)
        return FAIL(RC_INVALID_PARAMETER);
    ++log->references;
    *out = log;
    return 0;
}

RC LogDestroy(Log *log)
{
    if (!log)
        return FAIL(RC_INVALID_PARAMETER);
    if (--log->references > 0)
        return 0;
    if (log->destination && LogDestDestroy(log->destination))
        REPORT_DESTROY("log destination", "LogDestDestroy");
    deleteDeferred(log);
    if (log->factory && StringFactoryDestroy(log->factory))
        REPORT_DESTROY("log string factory", "StringFactoryDestroy");
    delete log;
    return 0;
}

RC LogSetSeverityMask(Log *log, int32_t mask)
{
    if (!log)
        return FAIL(RC_INVALID_PARAMETER);
    log->mask = mask;
    return 0;
}

RC LogAttachSrc(Log *log, LogSrc *source)
{
    if (!log || !source)
        return FAIL(RC_INVALID_PARAMETER);
    if (source->log == log)
        return 0;
    const bool wasDeferred = source->deferred;
    leaveLog(source);
    Log *old = source->log;
    ++log->references;
    source->log = log;
    if (wasDeferred) {
        std::lock_guard<std::recursive_mutex> guard(log->lock);
        ++log->deferringSources;
        source->deferred = true;
    }
    if (old && LogDestroy(old))
        REPORT_DESTROY("log", "LogDestroy");
    return 0;
}

RC LogAttachDest(Log *log, LogDest *destination)
{
    if (!log || !destination)
        return FAIL(RC_INVALID_PARAMETER);
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    if (log->destination == destination)
        return 0;
    ++destination->references;
    LogDest *old = log->destination;
    log->destination = destination;
    if (old && LogDestDestroy(old))
        REPORT_DESTROY("log destination", "LogDestDestroy");
    return 0;
}

RC LogQuerySeverityMask(Log *log, int32_t *mask)
{
    if (!log || !mask)
        return FAIL(RC_INVALID_PARAMETER);
    if (!log->destination) {
        *mask = 0;
        return 0;
    }
    int32_t destMask = LOG_MASK_ALL_SEVERITIES;
    RC rc = LogDestQuerySeverityMask(log->destination, &destMask);
    if (rc)
        return FAIL(rc);
    *mask = log->mask & destMask;
    return 0;
}

RC LogQueryStringFactory(Log *log, StringFactory **factory)
{
    if (!log || !factory)
        return FAIL(RC_INVALID_PARAMETER);
    *factory = log->factory;
    return 0;
}

RC LogDeleteDeferredMessages(Log *log)
{
    if (!log)
        return FAIL(RC_INVALID_PARAMETER);
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    log->letGo.fetch_add(1, std::memory_order_relaxed);
    deleteDeferred(log);
    return 0;
}

// ---- LogSrc ----

RC LogSrcCreate(LogSrc **source)
{
    if (!source)
        return FAIL(RC_INVALID_PARAMETER);
    *source = new (std::nothrow) LogSrc;
    if (!*source)
        return FAIL(RC_OUT_OF_MEMORY);
    return 0;
}

RC LogSrcCreateReference(LogSrc **out, LogSrc *source)
{
    if (!out || !source)
        return FAIL(RC_INVALID_PARAMETER);
    ++source->references;
    *out = source;
    return 0;
}

RC LogSrcDestroy(LogSrc *source)
{
    if (!source)
        return FAIL(RC_INVALID_PARAMETER);
    if (--source->references > 0)
        return 0;
    leaveLog(source);
    if (source->log && LogDestroy(source->log))
        REPORT_DESTROY("log", "LogDestroy");
    delete source;
    return 0;
}

RC LogSrcQueryLog(LogSrc *source, Log **log)
{
    if (!source || !log)
        return FAIL(RC_INVALID_PARAMETER);
    *log = source->log;
    return 0;
}

RC LogSrcMessage(LogSrc *source, int flags, const LOG_POS *position, const char *module, int number,
                 LOG_SEVERITY severity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    RC rc = LogSrcMessageV(source, flags, position, module, number, severity, format, args);
    va_end(args);
    return rc;
}

RC LogSrcMessageV(LogSrc *source, int flags, const LOG_POS *position, const char *module, int number,
                  LOG_SEVERITY severity, const char *format, va_list args)
{
    if (!source || !source->log)
        return FAIL(RC_INVALID_PARAMETER);
    Log *log = source->log;
    std::lock_guard<std::recursive_mutex> guard(log->lock);

    bool asked = (flags & LOG_FLAG_HIGHLIGHT) != 0;
    bool highlight = takeHighlight(log, asked);

    bool replay = false;
    if (!(flags & LOG_FLAG_FORCED)) {
        int32_t mask = 0;
        RC rc = LogQuerySeverityMask(log, &mask);
        if (rc)
            return FAIL(rc);
        if (mask < 0) {
            replay = true;
        } else if (severity >= SEVERITY_FATAL && severity <= SEVERITY_DEBUG && (mask & (1 << (severity - 1)))) {
            // A line a script wrote reaches the destination also when the
            // work that deferred it went well, as an error does.
            replay = severity == SEVERITY_FATAL || severity == SEVERITY_ERROR || (flags & LOG_FLAG_AS_WRITTEN) != 0;
        } else {
            if (asked && log->deferringSources > 0) {
                try {
                    log->written.push_back({kNotStoredWrite, true, source});
                } catch (const std::bad_alloc &) {
                    return FAIL(RC_OUT_OF_MEMORY);
                }
            }
            return 0;
        }
    } else {
        replay = true;
    }

    char buffer[LOG_MESSAGE_BUFFER_SIZE];
    size_t length = formatMessage(buffer, nullptr, format, args, false);
    if (log->deferringSources > 0) {
        log->replayDue.store(true, std::memory_order_relaxed);
        RC rc = storeMessage(log, source, position, module, severity, number, buffer, highlight, asked, replay,
                             (flags & LOG_FLAG_AS_WRITTEN) != 0, (flags & LOG_FLAG_KEPT) != 0);
        if (rc)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    if (length == 0 || !log->destination)
        return 0;
    if (buffer[length - 1] == '\n')
        buffer[--length] = '\0';
    return deliver(log->destination, position, module, buffer, length, severity, number, highlight);
}

RC LogSrcTraceMessage(LogSrc *source, int unused, const LOG_POS *position, const char *prefix, const char *format,
                      va_list args)
{
    if (!source || !source->log || !source->log->destination)
        return FAIL(RC_INVALID_PARAMETER);
    Log *log = source->log;
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    if (!log->destination->opened)
        return FAIL(RC_INVALID_CONTEXT);
    char buffer[LOG_MESSAGE_BUFFER_SIZE];
    size_t length = formatMessage(buffer, prefix ? prefix : "", format, args, true);
    return deliver(log->destination, position, "XXX", buffer, length, SEVERITY_UNKNOWN, 1, false);
}

RC LogSrcQuerySeverityMask(LogSrc *source, int32_t *mask)
{
    if (!source || !source->log)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LogQuerySeverityMask(source->log, mask);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC LogSrcSetDeferred(LogSrc *source, bool on)
{
    if (!source || !source->log)
        return FAIL(RC_INVALID_PARAMETER);
    Log *log = source->log;
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    if (on && !source->deferred) {
        if (log->deferringSources == 0)
            forgetRunMessages(log);
        ++log->deferringSources;
        source->deferred = true;
    } else if (!on && source->deferred) {
        deleteDeferred(log);
        --log->deferringSources;
        source->deferred = false;
        if (log->deferringSources == 0)
            tellRunMessages(log); // a failed delivery is reported there
    }
    return 0;
}

namespace {

__attribute__((noinline)) RC replayDeferred(Log *log, bool all);

} // namespace

RC LogSrcReplayMessages(LogSrc *source, bool all)
{
    if (!source || !source->log)
        return FAIL(RC_INVALID_PARAMETER);
    if (!source->deferred)
        return 0;
    if (source->log->marked.load(std::memory_order_relaxed))
        source->log->letGo.fetch_add(1, std::memory_order_relaxed);
    // Read without the lock: a message another thread stores meanwhile waits
    // for the next replay, as it would had it come just after this one.
    if (!source->log->replayDue.load(std::memory_order_relaxed))
        return 0;
    return replayDeferred(source->log, all);
}

namespace {

// Where the writes since the mark begin: all that are left when the stored
// messages were let go of since (*letGo).
size_t writtenSince(const Log *log, const LOG_STORED_MARK *mark, bool *letGo)
{
    *letGo = log->letGo.load(std::memory_order_relaxed) != mark->letGo;
    return *letGo ? 0 : std::min(mark->stored, log->written.size());
}

} // namespace

RC LogSrcMarkStored(LogSrc *source, LOG_STORED_MARK *mark)
{
    if (!source || !source->log || !mark)
        return FAIL(RC_INVALID_PARAMETER);
    Log *log = source->log;
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    log->marked.store(true, std::memory_order_relaxed);
    mark->letGo = log->letGo.load(std::memory_order_relaxed);
    mark->stored = log->written.size();
    return 0;
}

RC LogSrcStoredSince(LogSrc *source, const LOG_STORED_MARK *mark, size_t most, LogStored **stored)
{
    if (!source || !source->log || !mark || !stored)
        return FAIL(RC_INVALID_PARAMETER);
    *stored = nullptr;
    Log *log = source->log;
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    bool letGo = false;
    size_t from = writtenSince(log, mark, &letGo);
    try {
        // the stored messages written to since the mark, in the order they
        // were first written to then, and the first write that asked for
        // the highlight
        std::vector<uint32_t> order;
        size_t askAt = SIZE_MAX;
        bool askNotStored = false;
        for (size_t i = from; i < log->written.size(); i++) {
            const WrittenMessage &w = log->written[i];
            if (w.source != source)
                continue;
            bool stored = w.stored != kNotStoredWrite && w.stored < log->deferred.size();
            auto at = std::find(order.begin(), order.end(), w.stored);
            if (stored && at == order.end()) {
                if (order.size() == most)
                    return RC_OUT_OF_RANGE;
                at = order.insert(order.end(), w.stored);
            }
            if (w.asked && askAt == SIZE_MAX) {
                askAt = stored ? static_cast<size_t>(at - order.begin()) : order.size();
                askNotStored = !stored;
            }
        }
        if (!letGo && order.empty() && askAt == SIZE_MAX)
            return 0;
        std::unique_ptr<LogStored> made(new LogStored);
        made->letGo = letGo;
        made->askAt = askAt;
        made->askNotStored = askNotStored;
        for (uint32_t at : order) {
            const DeferredMessage &m = log->deferred[at];
            const char *text = "";
            if (m.text && StringQueryUTF8String(m.text, &text) != 0)
                text = "";
            made->copies.push_back({m, text, m.replay, m.same == nullptr});
        }
        *stored = made.release();
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC LogSrcTakeBackStored(LogSrc *source, const LOG_STORED_MARK *mark, bool *undone)
{
    if (!source || !source->log || !mark || !undone)
        return FAIL(RC_INVALID_PARAMETER);
    *undone = false;
    Log *log = source->log;
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    bool letGo = false;
    size_t from = writtenSince(log, mark, &letGo);
    for (size_t i = from; i < log->written.size(); i++)
        if (log->written[i].source != source)
            return 0;
    // Each store appends, so undone from the last write back, a message's
    // first write is the last stored one, with no count left but its own.
    for (size_t i = log->written.size(); i-- > from;) {
        const WrittenMessage &w = log->written[i];
        if (w.stored == kNotStoredWrite || w.stored >= log->deferred.size())
            continue;
        DeferredMessage &m = log->deferred[w.stored];
        if (m.same && m.same->count > 1) {
            --m.same->count;
            continue;
        }
        if (m.text && StringDestroy(m.text))
            REPORT_DESTROY("deferred log message", "StringDestroy");
        if (m.same) {
            m.same->stored = kNotStored;
            m.same->count = 0;
        } else {
            --log->asWritten;
        }
        log->deferred.pop_back();
    }
    log->written.resize(from);
    // the highlight is given again by the first write left that asked for it
    log->highlightPending = false;
    log->highlightGiven = false;
    for (const WrittenMessage &w : log->written)
        log->highlightGiven = log->highlightGiven || w.asked;
    *undone = true;
    return 0;
}

RC LogSrcStoreAgain(LogSrc *source, const LogStored *stored)
{
    if (!source || !source->log)
        return FAIL(RC_INVALID_PARAMETER);
    if (!stored || !source->deferred)
        return 0;
    RC rc = stored->letGo ? LogSrcReplayMessages(source, false) : 0;
    if (rc)
        REPORT_RC(rc);
    Log *log = source->log;
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    for (size_t i = 0; i <= stored->copies.size(); i++) {
        log->replayDue.store(true, std::memory_order_relaxed);
        if (stored->askNotStored && stored->askAt == i) {
            takeHighlight(log, true);
            try {
                log->written.push_back({kNotStoredWrite, true, source});
            } catch (const std::bad_alloc &) {
                return FAIL(RC_OUT_OF_MEMORY);
            }
        }
        if (i == stored->copies.size())
            break;
        const LogStored::Copy &c = stored->copies[i];
        bool asked = !stored->askNotStored && stored->askAt == i;
        bool highlight = takeHighlight(log, asked);
        RC stores = storeMessage(log, source, &c.head.position, c.head.module, c.head.severity, c.head.number,
                                 c.text.c_str(), highlight, asked, c.replay, c.asWritten);
        if (stores)
            return FAIL(stores);
    }
    return rc;
}

RC LogStoredDestroy(LogStored *stored)
{
    delete stored;
    return 0;
}

bool LogStoredAlike(const LogStored *a, const LogStored *b)
{
    if (a == b)
        return true;
    if (!a || !b || a->letGo != b->letGo || a->askAt != b->askAt || a->askNotStored != b->askNotStored ||
        a->copies.size() != b->copies.size())
        return false;
    for (size_t i = 0; i < a->copies.size(); i++) {
        const LogStored::Copy &x = a->copies[i], &y = b->copies[i];
        const LOG_POS &p = x.head.position, &q = y.head.position;
        if (p.position != q.position || p.unit != q.unit || p.line != q.line || p.column != q.column ||
            std::strncmp(x.head.module, y.head.module, sizeof x.head.module) != 0 ||
            x.head.severity != y.head.severity || x.head.number != y.head.number || x.text != y.text ||
            x.replay != y.replay || x.asWritten != y.asWritten)
            return false;
    }
    return true;
}

namespace {

RC replayDeferred(Log *log, bool all)
{
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    RC rc = 0;
    try {
        log->delivered.reserve(log->delivered.size() + log->deferred.size());
        if (log->destination) {
            for (const DeferredMessage &m : log->deferred) {
                if (!all && !m.replay)
                    continue;
                const char *text = "";
                if (m.text && StringQueryUTF8String(m.text, &text) != 0)
                    text = "";
                std::string counted = withCount(text, m.same ? m.same->count : 1, false);
                rc = deliver(log->destination, &m.position, m.module, counted.c_str(), counted.size(), m.severity,
                             m.number, m.highlight);
                if (rc) {
                    REPORT_RC(rc);
                    break;
                }
                if (m.same) {
                    m.same->delivered = true;
                    log->delivered.push_back(m.same);
                }
            }
        }
    } catch (const std::bad_alloc &) {
        rc = FAIL(RC_OUT_OF_MEMORY);
    }
    // told when the deferral ends, once
    log->leftOutTold += log->leftOutReplayed + (all ? log->leftOutOthers : 0);
    log->leftOutReplayed = 0;
    deleteDeferred(log);
    return rc;
}

} // namespace

// ---- LogDest ----

RC LogDestCreate(LogDest **destination, int unused, const LOGDEST_FUNCTIONS *functions, void *argument)
{
    if (!destination || !functions || !functions->create)
        return FAIL(RC_INVALID_PARAMETER);
    LogDest *d = new (std::nothrow) LogDest;
    if (!d)
        return FAIL(RC_OUT_OF_MEMORY);
    d->functions = functions;
    RC rc = functions->create(&d->context, argument);
    if (rc) {
        delete d;
        return FAIL(rc);
    }
    *destination = d;
    return 0;
}

RC LogDestDestroy(LogDest *destination)
{
    if (!destination)
        return FAIL(RC_INVALID_PARAMETER);
    if (--destination->references > 0)
        return 0;
    // A failing close or destroy is reported and returned; the record goes
    // anyway, since no one holds it any more.
    RC rc = 0;
    if (destination->opened && destination->functions->close) {
        RC c = destination->functions->close(destination->context);
        if (c) {
            REPORT_RC(c);
            rc = c;
        }
    }
    if (destination->functions->destroy) {
        RC c = destination->functions->destroy(destination->context);
        if (c) {
            REPORT_RC(c);
            if (!rc)
                rc = c;
        }
    }
    delete destination;
    return rc;
}

RC LogDestOpen(LogDest *destination, const char *path)
{
    if (!destination)
        return FAIL(RC_INVALID_PARAMETER);
    if (destination->openFailed) {
        std::fprintf(stderr, "Error opening trace file '%s'", path ? path : "");
        return 0;
    }
    if (!destination->functions->open)
        return 0;
    RC rc = destination->functions->open(destination->context, path);
    if (rc) {
        destination->openFailed = true;
        return FAIL(rc);
    }
    destination->opened = true;
    return 0;
}

RC LogDestFlush(LogDest *destination)
{
    if (!destination)
        return FAIL(RC_INVALID_PARAMETER);
    if (!destination->functions->flush)
        return 0;
    RC rc = destination->functions->flush(destination->context);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC LogDestQuerySeverityMask(LogDest *destination, int32_t *mask)
{
    if (!destination || !mask)
        return FAIL(RC_INVALID_PARAMETER);
    *mask = LOG_MASK_ALL_SEVERITIES;
    if (!destination->functions->querySeverityMask)
        return 0;
    RC rc = destination->functions->querySeverityMask(destination->context, mask);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

bool LogDestIsOpened(LogDest *destination) { return destination && destination->opened; }
