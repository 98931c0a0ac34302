#include "rc.h"
#include "testsupport.h"

#include <gtest/gtest.h>

TEST(ResultCodes, TextsOfTheTable)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "SUCCESS"},
        {1, "Out of Memory"},
        {11, "Invalid Parameter"},
        {58, "Unknown error"},
        {59, "Memory allocation failed"},
        {76, "Attempted a division by zero"},
        {91, "Generic error"},
        {92, "<unknown>"},
        {115, "<unknown>"},
        {116, "EPERM: Operation not permitted"},
        {219, "ENOPOLICY: No such policy registered"},
        {220, "<unknown>"},
        {-1, "<unknown>"},
    };
    for (const Case &c : cases) {
        const char *text = "<unknown>";
        EXPECT_EQ(RCQueryText(c.code, &text), 0);
        EXPECT_STREQ(text, c.text) << c.code;
    }
}

TEST(ResultCodes, EveryTabledCodeHasItsOwnText)
{
    for (int code = 0; code <= 219; ++code) {
        const char *text = nullptr;
        RCQueryText(code, &text);
        ASSERT_NE(text, nullptr);
        if (code >= 92 && code <= 115)
            EXPECT_STREQ(text, "<unknown>") << code;
        else
            EXPECT_STRNE(text, "<unknown>") << code;
    }
}

TEST(ResultCodes, ReportBeforeTraceStartGoesToStandardError)
{
    testsupport::StderrCapture capture;
    EXPECT_EQ(TraceError(nullptr, "c/x", 1, "Encountered error '%s' ('%d')", "x", 1), 0);
    EXPECT_EQ(capture.finish(), "Trace not initialized\n");
}
