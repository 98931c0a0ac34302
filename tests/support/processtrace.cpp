// The trace of a whole test program (tracecapture.h).  In a file of its own:
// only programs that use it link it, and with it the environment that
// starts the trace.
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

namespace testsupport {

namespace {

std::vector<std::string> &Kept()
{
    static std::vector<std::string> lines;
    return lines;
}

RC Collect(void *, const char *format, va_list args)
{
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    Kept().emplace_back(line);
    return RC_SUCCESS;
}

// Started from main's environment, never from a static constructor: the
// trace module's own statics may not exist yet then.
class ProcessTraceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        TRACE_PARAMS params = {nullptr, TRACE_LEVEL_INFO, Collect, nullptr};
        TraceInit(nullptr, &params);
    }
    void TearDown() override { TraceExit(nullptr); }
};

::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new ProcessTraceEnvironment);

} // namespace

namespace ProcessTrace {

const std::vector<std::string> &Lines() { return Kept(); }

bool Has(const std::string &fragment)
{
    for (const std::string &line : Kept())
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

void Clear() { Kept().clear(); }

std::vector<std::string> Take()
{
    std::vector<std::string> out;
    out.swap(Kept());
    return out;
}

} // namespace ProcessTrace

} // namespace testsupport
