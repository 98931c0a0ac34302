// A parsed expression with the default lists, as the tests of the evaluator use it.
#ifndef TRELLAN_TESTS_EVALUATOR_SUPPORT_H
#define TRELLAN_TESTS_EVALUATOR_SUPPORT_H

#include "qoexpeval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Builds the function, constant and variable lists, parses one text over them and owns the lot, so
// a test can set variables, evaluate and read them back. The constructor does the set-up and the
// parse, so parseCode() tells whether evaluate() has something to work on. set() and get() reach
// the same stored double through its address in the variable list. ParseOver serves tests that
// bring their own lists and need just the parse code.
class ParsedText {
public:
    explicit ParsedText(const std::string &text, FNEXPBREAK breakFunction = nullptr, void *user = nullptr)
    {
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(ExpFunctionListCreate(&functions_), EXPEVAL_OK);
        EXPECT_EQ(ExpFunctionListAddDefaults(functions_), EXPEVAL_OK);
        EXPECT_EQ(ExpValueListCreate(&constants_), EXPEVAL_OK);
        EXPECT_EQ(ExpValueListAddDefaultConstants(constants_), EXPEVAL_OK);
        EXPECT_EQ(ExpValueListCreate(&variables_), EXPEVAL_OK);
        EXPECT_EQ(ExpParsedCreate(&parsed_, functions_, variables_, constants_, breakFunction, user), EXPEVAL_OK);
        // Kept without a check, so that texts meant to fail can be tested too.
        parseCode_ = ExpParse(parsed_, text.c_str());
    }
    ~ParsedText()
    {
        // Reverse order of creation: the record refers to the lists, so it goes first.
        ExpParsedFree(parsed_);
        ExpValueListFree(variables_);
        ExpValueListFree(constants_);
        ExpFunctionListFree(functions_);
    }
    ParsedText(const ParsedText &) = delete;
    ParsedText &operator=(const ParsedText &) = delete;

    int parseCode() const { return parseCode_; }
    ExpParsed *parsed() { return parsed_; }
    ExpFunctionList *functions() { return functions_; }

    int evaluate(double *out) { return ExpEvaluate(parsed_, out); }
    void set(const std::string &name, double value)
    {
        double *address = nullptr;
        // On an unknown name this leaves set() before the null address is written; the calling
        // test goes on.
        ASSERT_EQ(ExpValueListFind(variables_, name.c_str(), &address), EXPEVAL_OK) << name;
        *address = value;
    }
    double get(const std::string &name)
    {
        double *address = nullptr;
        EXPECT_EQ(ExpValueListFind(variables_, name.c_str(), &address), EXPEVAL_OK) << name;
        return address ? *address : 0;
    }
    // Variable names in list order.
    std::vector<std::string> variableNames()
    {
        std::vector<std::string> names;
        ExpValueEntry *entry = nullptr;
        const char *name = nullptr;
        // A null entry starts the walk; each call then moves it on until the code is non-zero.
        while (ExpValueListIterate(variables_, entry, &entry, &name, nullptr, nullptr) == 0)
            names.push_back(name);
        return names;
    }
    std::pair<int, int> errorPosition() const
    {
        int32_t start = 0, end = 0;
        ExpQueryErrorPosition(parsed_, &start, &end);
        return {start, end};
    }

private:
    ExpFunctionList *functions_ = nullptr;
    ExpValueList *constants_ = nullptr;
    ExpValueList *variables_ = nullptr;
    ExpParsed *parsed_ = nullptr;
    int parseCode_ = 0;
};

// Parses a text over the given lists into a fresh record; its result code.
inline int ParseOver(ExpFunctionList *functions, ExpValueList *variables, ExpValueList *constants, const char *text)
{
    ExpParsed *parsed = nullptr;
    // -100 stands for a failed creation, where there is no record to free.
    if (ExpParsedCreate(&parsed, functions, variables, constants, nullptr, nullptr) != 0)
        return -100;
    int code = ExpParse(parsed, text);
    ExpParsedFree(parsed);
    return code;
}

#endif
