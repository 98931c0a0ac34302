/*
 * Checks the texts that belong to result codes and what an error report does before tracing has
 * started. Chosen codes are compared with their exact text, then the whole numeric range is walked
 * to find codes without one. A code outside the table still gives RC_SUCCESS and the text
 * "<unknown>", never a null pointer.
 */
#include "rc.h"
#include "testsupport.h"

#include <gtest/gtest.h>

TEST(ResultCodes, TextsOfTheTable)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {RC_SUCCESS, "SUCCESS"},
        {RC_OUT_OF_MEMORY, "Out of Memory"},
        {RC_INVALID_PARAMETER, "Invalid Parameter"},
        {RC_UNKNOWN_ERROR, "Unknown error"},
        {RC_EXPR_MEMORY_ALLOCATION_FAILED, "Memory allocation failed"},
        {RC_EXPR_DIVISION_BY_ZERO, "Attempted a division by zero"},
        {RC_EXPR_GENERIC_ERROR, "Generic error"},
        // the gap between the expression codes and the system ones, and the ends
        {RC_EXPR_GENERIC_ERROR + 1, "<unknown>"},
        {RC_EPERM - 1, "<unknown>"},
        {RC_EPERM, "EPERM: Operation not permitted"},
        {RC_ENOPOLICY, "ENOPOLICY: No such policy registered"},
        {RC_ENOPOLICY + 1, "<unknown>"},
        {-1, "<unknown>"},
    };
    for (const Case &c : cases) {
        // Starts as no text at all, so a query that stores nothing fails.
        const char *text = nullptr;
        EXPECT_EQ(RCQueryText(c.code, &text), RC_SUCCESS);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_STREQ(text, c.text) << c.code;
    }
}

TEST(ResultCodes, EveryTabledCodeHasItsOwnText)
{
    // Both ends are included. Only the codes strictly between the two groups may be unknown, so a
    // code added without a text fails here.
    for (int code = RC_SUCCESS; code <= RC_ENOPOLICY; ++code) {
        const char *text = nullptr;
        RCQueryText(code, &text);
        ASSERT_NE(text, nullptr);
        if (code > RC_EXPR_GENERIC_ERROR && code < RC_EPERM)
            EXPECT_STREQ(text, "<unknown>") << code;
        else
            EXPECT_STRNE(text, "<unknown>") << code;
    }
}

TEST(ResultCodes, ReportBeforeTraceStartGoesToStandardError)
{
    testsupport::StderrCapture capture;
    EXPECT_EQ(TraceError(nullptr, "c/x", 1, "Encountered error '%s' ('%d')", "x", 1), RC_SUCCESS);
    // The notice replaces the report: none of the formatted message appears, and the call still
    // returns success.
    EXPECT_EQ(capture.finish(), "Trace not initialized\n");
}
