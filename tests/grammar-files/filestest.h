// Shared pieces of the grammar-file tests: a log that keeps its messages and
// reading a document from memory through a Gio.
#ifndef TRELLAN_TEST_GRAMMARFILES_H
#define TRELLAN_TEST_GRAMMARFILES_H

#include "coreobjects.h"
#include "gio.h"
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace filestest {

struct Message {
    std::string module;
    int number;
    int severity;
    std::string text;
    int64_t line;
};

class CapturedLog {
public:
    CapturedLog()
    {
        static const LOGDEST_FUNCTIONS functions = {
            [](void **context, void *argument) -> RC {
                *context = argument;
                return 0;
            },
            nullptr,
            [](void *context, const LOG_POS *position, const char *module, const char *text, LOG_SEVERITY severity,
               int number, bool) -> RC {
                static_cast<std::vector<Message> *>(context)->push_back(
                    {module ? module : "", number, severity, text ? text : "", position ? position->line : -1});
                return 0;
            },
            nullptr, nullptr, nullptr, nullptr, nullptr,
        };
        EXPECT_EQ(LogCreate(&log_), 0);
        LogDest *dest = nullptr;
        EXPECT_EQ(LogDestCreate(&dest, 0, &functions, &messages_), 0);
        EXPECT_EQ(LogAttachDest(log_, dest), 0);
        LogDestDestroy(dest);
        LogSetSeverityMask(log_, -1);
    }
    ~CapturedLog() { LogDestroy(log_); }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;
    Log *get() const { return log_; }
    const std::vector<Message> &messages() const { return messages_; }
    bool has(const std::string &text) const
    {
        for (const Message &m : messages_)
            if (m.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const
    {
        std::string out;
        for (const Message &m : messages_)
            out += m.module + " " + std::to_string(m.severity) + " " + m.text + "\n";
        return out;
    }

private:
    Log *log_ = nullptr;
    std::vector<Message> messages_;
};

// A memory stream holding the bytes, open for reading; the caller destroys it.
inline Gio *MemoryStream(const std::string &bytes)
{
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), 0);
    EXPECT_EQ(GioOpen(stream, GIO_MODE_READ | GIO_MODE_WRITE, nullptr), 0);
    if (!bytes.empty()) {
        EXPECT_EQ(GioWrite(stream, bytes.data(), bytes.size()), 0);
    }
    EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), 0);
    return stream;
}

} // namespace filestest

#endif
