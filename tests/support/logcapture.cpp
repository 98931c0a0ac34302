/*
 * Builds a log with one source and one destination, whose callback appends each message to the
 * object's own vector. The vector's address travels as the destination's argument and comes back
 * as the callback's context, so the object has to stay where it is while the log lives. The
 * queries then search or format what has gathered.
 */
#include "logcapture.h"

#include <gtest/gtest.h>

namespace testsupport {

namespace {

RC Create(void **context, void *argument)
{
    *context = argument;
    return RC_SUCCESS;
}

RC Keep(void *context, const LOG_POS *position, const char *module, const char *text, LOG_SEVERITY severity, int number,
        bool highlight)
{
    // A std::string must not be built from a null pointer, so a missing module or text becomes
    // empty.
    static_cast<std::vector<LoggedMessage> *>(context)->push_back(
        {module ? module : "", number, severity, highlight, position ? position->position : -1,
         position ? position->unit : LENGTH_UNIT_BYTES, position ? position->line : -1, text ? text : ""});
    return RC_SUCCESS;
}

const LOGDEST_FUNCTIONS kKeeper = {Create, nullptr, Keep, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

CapturedLog::CapturedLog(int32_t mask)
{
    LogDest *destination = nullptr;
    EXPECT_EQ(LogCreate(&log_), RC_SUCCESS);
    EXPECT_EQ(LogSetSeverityMask(log_, mask), RC_SUCCESS);
    EXPECT_EQ(LogDestCreate(&destination, 0, &kKeeper, &messages), RC_SUCCESS);
    EXPECT_EQ(LogAttachDest(log_, destination), RC_SUCCESS);
    LogDestDestroy(destination); // the log holds it
    EXPECT_EQ(LogSrcCreate(&source_), RC_SUCCESS);
    EXPECT_EQ(LogAttachSrc(log_, source_), RC_SUCCESS);
}

CapturedLog::~CapturedLog()
{
    LogSrcDestroy(source_);
    LogDestroy(log_);
}

bool CapturedLog::has(const std::string &fragment) const
{
    // Messages are searched one at a time, so a fragment that spans two of them is not found.
    for (const LoggedMessage &m : messages)
        if (m.text.find(fragment) != std::string::npos)
            return true;
    return false;
}

std::string CapturedLog::all() const
{
    std::string out;
    for (const LoggedMessage &m : messages)
        out += m.module + " " + std::to_string(m.severity) + " " + m.text + "\n";
    return out;
}

std::vector<std::string> CapturedLog::summaries() const
{
    std::vector<std::string> out;
    // A highlighted message 7 of module "m" with severity 2 reads "m/7/2/h: text".
    for (const LoggedMessage &m : messages)
        out.push_back(m.module + "/" + std::to_string(m.number) + "/" + std::to_string(m.severity) +
                      (m.highlight ? "/h" : "") + ": " + m.text);
    return out;
}

} // namespace testsupport
