// A log whose one destination keeps every message it is handed, for tests
// that check the messages the system promises its user.
#ifndef TRELLAN_TEST_LOGCAPTURE_H
#define TRELLAN_TEST_LOGCAPTURE_H

#include "log.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct LoggedMessage {
    std::string module;
    int number;
    LOG_SEVERITY severity;
    bool highlight;
    int64_t position; // -1: the message has no position
    LENGTH_UNIT unit;
    int64_t line; // -1: the message has no position
    std::string text;
};

class CapturedLog {
public:
    // mask: the log's severity mask; every severity passes by default.
    explicit CapturedLog(int32_t mask = -1);
    ~CapturedLog();
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    Log *log() const { return log_; }
    // A source that writes into the log.
    LogSrc *source() const { return source_; }

    // Whether a message's text holds the fragment.
    bool has(const std::string &fragment) const;
    // One line per message: module, severity and text.
    std::string all() const;
    // "module/number/severity[/h]: text" per message.
    std::vector<std::string> summaries() const;

    std::vector<LoggedMessage> messages;

private:
    Log *log_ = nullptr;
    LogSrc *source_ = nullptr;
};

} // namespace testsupport

#endif
