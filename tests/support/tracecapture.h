// Collects the lines that the code under test writes to the process-wide
// trace, so tests can check the reports the system promises.
#ifndef TRELLAN_TEST_TRACECAPTURE_H
#define TRELLAN_TEST_TRACECAPTURE_H

#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

class TraceCapture {
public:
    TraceCapture()
    {
        TRACE_PARAMS params = {nullptr, 0, &TraceCapture::collect, this};
        TraceInit(nullptr, &params);
    }
    ~TraceCapture() { TraceExit(nullptr); }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    bool contains(const std::string &text) const
    {
        for (const std::string &line : lines_)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear() { lines_.clear(); }

private:
    static RC collect(void *context, const char *format, va_list args)
    {
        char line[2048];
        vsnprintf(line, sizeof line, format, args);
        static_cast<TraceCapture *>(context)->lines_.push_back(line);
        return 0;
    }
    std::vector<std::string> lines_;
};

} // namespace testsupport

#endif
