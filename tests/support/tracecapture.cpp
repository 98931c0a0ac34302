/*
 * Starts the process-wide trace with a callback that appends each formatted line to the object's
 * vector, and stops it in the destructor. The destructor's body runs before the members are
 * destroyed, so the vector is still there when TraceExit is called.
 */
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

namespace testsupport {

namespace {

RC Collect(void *context, const char *format, va_list args)
{
    // vsnprintf cuts a longer line to 2047 characters and the closing null.
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    static_cast<std::vector<std::string> *>(context)->emplace_back(line);
    return RC_SUCCESS;
}

bool AnyHolds(const std::vector<std::string> &lines, const std::string &fragment)
{
    // A fragment has to lie within a single captured line.
    for (const std::string &line : lines)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

} // namespace

TraceCapture::TraceCapture()
{
    // A trace that runs already would keep its own callback.
    EXPECT_FALSE(TraceIsStarted(nullptr)) << "the trace runs already: nothing would be captured";
    TRACE_PARAMS params = {nullptr, TRACE_LEVEL_INFO, Collect, &lines_};
    TraceInit(nullptr, &params);
}

TraceCapture::~TraceCapture() { TraceExit(nullptr); }

bool TraceCapture::contains(const std::string &fragment) const { return AnyHolds(lines_, fragment); }

std::string TraceCapture::text() const
{
    std::string out;
    for (const std::string &line : lines_)
        out += line + "\n";
    return out;
}

} // namespace testsupport
