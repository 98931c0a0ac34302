// Expression: parse and evaluate with variables from a callback, result codes,
// messages, the result's conversion and the bounds of a runaway evaluation.
#include "expression.h"
#include "log.h"
#include "logcapture.h"
#include "qorstring.h"
#include "value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the Expression functions from parse to result, then runs many of the same kinds of
// text through an ExpressionBinding to compare the two paths. Parsed and ValueHolder release their
// handles themselves, while a string made by Text must be destroyed by its caller. Lookup supplies
// numbers from the Variables record passed as context and notes the names requested; EvaluateBound
// fills a binding's slots from the same map. A log given at creation receives parse messages, one
// given at evaluation receives evaluation messages, so tests pass them separately.
HSTRING Text(const std::string &text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&string, nullptr, text.c_str()), RC_SUCCESS);
    return string;
}

std::string Utf8(HSTRING string)
{
    const char *text = nullptr;
    EXPECT_EQ(StringQueryUTF8String(string, &text), RC_SUCCESS);
    // Building a std::string from a null pointer is undefined, so null becomes an empty text.
    return text ? text : "";
}

// An Expression parsed from a text, released with the object.
class Parsed {
public:
    explicit Parsed(const std::string &text, LogSrc *log = nullptr)
    {
        EXPECT_EQ(ExpressionCreate(&expression_, log), RC_SUCCESS);
        HSTRING string = Text(text);
        // The code is stored rather than expected to be success, as many tests parse faulty texts
        // on purpose.
        rc_ = ExpressionParse(expression_, string);
        // The expression must not depend on the caller's string: tests still query the text after
        // this.
        StringDestroy(string);
    }
    ~Parsed() { EXPECT_EQ(ExpressionDestroy(expression_), RC_SUCCESS); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    Expression *get() { return expression_; }
    RC parseRc() const { return rc_; }

private:
    Expression *expression_ = nullptr;
    RC rc_ = -1;
};

// Variable values by name; records every name asked for.
struct Variables {
    std::map<std::string, double> values;
    std::vector<std::string> asked;
    // When non-zero, Lookup returns this code instead of a value, to play a failing callback.
    RC failure = 0;
};

// Has three outcomes: a failure code, success with found false for an unknown name, or success
// with found true and the number stored as a float.
RC Lookup(Expression *, HSTRING name, Value *value, void *context, bool *found)
{
    auto *variables = static_cast<Variables *>(context);
    std::string text = Utf8(name);
    // Recorded before the failure check, so a request that then fails is listed as well.
    variables->asked.push_back(text);
    if (variables->failure)
        return variables->failure;
    auto it = variables->values.find(text);
    *found = it != variables->values.end();
    if (*found)
        return ValueSetNumberFloat(value, it->second);
    return 0;
}

class ValueHolder {
public:
    ValueHolder() { EXPECT_EQ(ValueCreate(&value_), RC_SUCCESS); }
    ~ValueHolder() { ValueDestroy(value_); }
    ValueHolder(const ValueHolder &) = delete;
    ValueHolder &operator=(const ValueHolder &) = delete;
    Value *get() { return value_; }
    // A newly created value reports VALUE_TYPE(0), which the tests use as the sign that nothing
    // was stored.
    VALUE_TYPE type()
    {
        VALUE_TYPE type = VALUE_TYPE(0);
        ValueQueryType(value_, &type);
        return type;
    }
    double asFloat()
    {
        double d = 0;
        EXPECT_EQ(ValueQueryNumberFloat(value_, &d), RC_SUCCESS);
        return d;
    }
    int64_t asSigned()
    {
        int64_t n = 0;
        EXPECT_EQ(ValueQueryNumberSigned(value_, &n), RC_SUCCESS);
        return n;
    }
    uint64_t asUnsigned()
    {
        uint64_t n = 0;
        EXPECT_EQ(ValueQueryNumberUnsigned(value_, &n), RC_SUCCESS);
        return n;
    }

private:
    Value *value_ = nullptr;
};

TEST(Expression, ConstantTextEvaluatesInEveryNumberType)
{
    Parsed e("16 * 2");
    ASSERT_EQ(e.parseRc(), 0);
    bool hasVariables = true;
    ASSERT_EQ(ExpressionQueryHasVariables(e.get(), &hasVariables), RC_SUCCESS);
    EXPECT_FALSE(hasVariables);
    {
        // Each block has its own holder, so a type or number left by an earlier evaluation cannot
        // satisfy the checks.
        ValueHolder v;
        ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_FLOAT), RC_SUCCESS);
        EXPECT_EQ(v.type(), VALUE_NUMBER_FLOAT);
        EXPECT_EQ(v.asFloat(), 32);
    }
    {
        ValueHolder v;
        ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
        EXPECT_EQ(v.type(), VALUE_NUMBER_SIGNED);
        EXPECT_EQ(v.asSigned(), 32);
    }
    {
        ValueHolder v;
        ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_UNSIGNED), RC_SUCCESS);
        EXPECT_EQ(v.type(), VALUE_NUMBER_UNSIGNED);
        EXPECT_EQ(v.asUnsigned(), 32u);
    }
    // For these types the evaluation still succeeds, but the result is dropped and the value stays
    // untouched.
    for (VALUE_TYPE other : {VALUE_BINARY, VALUE_BOOLEAN, VALUE_STRING}) {
        ValueHolder v;
        ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, nullptr, nullptr, v.get(), other), RC_SUCCESS);
        EXPECT_EQ(v.type(), VALUE_TYPE(0)); // nothing stored
    }
    // A null value is accepted: the expression is evaluated and its result discarded.
    EXPECT_EQ(ExpressionEvaluate(e.get(), nullptr, nullptr, nullptr, nullptr, VALUE_NUMBER_SIGNED), RC_SUCCESS);
    HSTRING text = nullptr;
    ASSERT_EQ(ExpressionQueryText(e.get(), &text), RC_SUCCESS);
    EXPECT_EQ(Utf8(text), "16 * 2");
}

TEST(Expression, VariablesComeFromTheCallback)
{
    Parsed e("count * 4");
    ASSERT_EQ(e.parseRc(), 0);
    bool hasVariables = false;
    ASSERT_EQ(ExpressionQueryHasVariables(e.get(), &hasVariables), RC_SUCCESS);
    EXPECT_TRUE(hasVariables);
    Variables variables;
    variables.values["count"] = 3;
    ValueHolder v;
    ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    EXPECT_EQ(v.asSigned(), 12);
    // Without a callback the variable keeps its value from the parse: 0.
    Parsed fresh("count * 4");
    // A second expression is needed because variables keep their numbers between evaluations, so e
    // would no longer show the 0 from the parse.
    ASSERT_EQ(ExpressionEvaluate(fresh.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    EXPECT_EQ(v.asSigned(), 0);
}

TEST(Expression, UnlimitedIsMinusOneWithoutAskingTheCallback)
{
    Parsed e("unlimited");
    Variables variables;
    ValueHolder v;
    // With a callback present the name gets -1 by itself and Lookup is not called for it, hence
    // the empty list of names.
    ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    EXPECT_EQ(v.asSigned(), -1);
    EXPECT_TRUE(variables.asked.empty());
    ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_UNSIGNED), RC_SUCCESS);
    // The same -1 as an unsigned number wraps to 2^64 - 1.
    EXPECT_EQ(v.asUnsigned(), UINT64_MAX);
    Parsed fresh("unlimited");
    // Without a callback the special value is not filled in either, so the name is an ordinary
    // variable at 0.
    ASSERT_EQ(ExpressionEvaluate(fresh.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    EXPECT_EQ(v.asSigned(), 0);
}

TEST(Expression, NamesAreAskedAsWrittenAndListedWithoutThis)
{
    Parsed e("this.length + 1 + header.size * this.count");
    ASSERT_EQ(e.parseRc(), 0);
    Variables variables;
    variables.values = {{"this.length", 10}, {"header.size", 2}, {"this.count", 3}};
    ValueHolder v;
    ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    // 10 + 1 + 2 * 3 = 17.
    EXPECT_EQ(v.asSigned(), 17);
    // The callback sees the names with "this.", in the same order as the list below, which drops
    // the prefix.
    EXPECT_EQ(variables.asked, (std::vector<std::string>{"this.count", "header.size", "this.length"}));
    HSTRING const *names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(ExpressionQueryVariableNames(e.get(), &names, &count), RC_SUCCESS);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(Utf8(names[0]), "count");
    EXPECT_EQ(Utf8(names[1]), "header.size");
    EXPECT_EQ(Utf8(names[2]), "length");
    // Which of them were written with "this.".
    bool local[3] = {false, true, false};
    // The flags start as the opposite of what is expected, so a query that writes nothing is
    // caught.
    for (int32_t i = 0; i < 3; i++)
        ASSERT_EQ(ExpressionQueryVariableIsLocal(e.get(), i, &local[i]), RC_SUCCESS);
    EXPECT_TRUE(local[0]);
    EXPECT_FALSE(local[1]);
    EXPECT_TRUE(local[2]);
    // Three names have the indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(ExpressionQueryVariableIsLocal(e.get(), 3, &local[0]), RC_OUT_OF_RANGE);
    // Asked again, the same collection.
    HSTRING const *again = nullptr;
    ASSERT_EQ(ExpressionQueryVariableNames(e.get(), &again, &count), RC_SUCCESS);
    // The pointers are compared, not the contents: the array belongs to the expression, and the
    // test does not free it.
    EXPECT_EQ(again, names);
}

TEST(Expression, ParseErrorsMapToResultCodesWithAMessage)
{
    // Positions count from 0 and the end is inclusive: the '$' of "size $ 2" is 5 to 5, the six
    // letters of "nosuch" are 0 to 5, and the ten characters of "sqrt(1, 2)" are 0 to 9. Errors
    // without a position give -1 for both.
    struct {
        const char *text;
        RC rc;
        int start, end;
    } cases[] = {
        {"(1 + 2", RC_EXPR_UNMATCHED_PARENTHESIS, -1, -1},
        {"", RC_EXPR_EMPTY_EXPRESSION, -1, -1},
        {"size $ 2", RC_EXPR_INVALID_CHARACTERS_IN_EXPRESSION, 5, 5},
        {"nosuch(1)", RC_EXPR_NO_SUCH_FUNCTION, 0, 5},
        {"sqrt(1, 2)", RC_EXPR_BAD_ARGUMENT_COUNT, 0, 9},
        {"a b", RC_EXPR_ERROR_PARSING_EXPRESSION, -1, -1},
        {"M_PI = 1", RC_EXPR_ASSIGNMENT_TO_A_CONSTANT, -1, -1},
        {"rand(&M_E)", RC_EXPR_CONSTANT_USED_AS_A_REFERENCE_PARAMETER, -1, -1},
    };
    for (const auto &c : cases) {
        // A new log for each case, so that exactly one message can be demanded.
        testsupport::CapturedLog log(LOG_MASK_ALL_SEVERITIES);
        Parsed e(c.text, log.source());
        EXPECT_EQ(e.parseRc(), c.rc) << c.text;
        const char *rcText = nullptr;
        RCQueryText(c.rc, &rcText);
        ASSERT_EQ(log.messages.size(), 1u) << c.text;
        EXPECT_EQ(log.messages[0].module, "EXP");
        EXPECT_EQ(log.messages[0].number, 1);
        EXPECT_EQ(log.messages[0].severity, SEVERITY_ERROR);
        // The wording is put together from the result code's own text, so the table needs no
        // messages.
        EXPECT_EQ(log.messages[0].text, "Expression parser error: '" + std::string(rcText) + "': '" + c.text + "'");
        int32_t start = 0, end = 0;
        ASSERT_EQ(ExpressionQueryErrorPosition(e.get(), &start, &end), RC_SUCCESS);
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
        // A failed parse leaves the expression unparsed.
        ValueHolder v;
        // This refusal is not logged, which is why the message count checked below stays at 1.
        EXPECT_EQ(ExpressionEvaluate(e.get(), log.source(), nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED),
                  RC_INVALID_CONTEXT);
        EXPECT_EQ(v.type(), VALUE_TYPE(0));
        EXPECT_EQ(log.messages.size(), 1u);
    }
    testsupport::CapturedLog log(LOG_MASK_ALL_SEVERITIES);
    Parsed e("(1 + 2", log.source());
    // Spelled out in full once, since the loop takes the inner text from RCQueryText and would not
    // notice a change there.
    EXPECT_EQ(log.messages.at(0).text, "Expression parser error: 'Unmatched parenthesis': '(1 + 2'");
}

TEST(Expression, ReparseStartsOverAndKeepsTheLastErrorPosition)
{
    Parsed e("1 + $");
    // The '$' is at index 4, the position that the successful parse below must not reset.
    ASSERT_EQ(e.parseRc(), RC_EXPR_INVALID_CHARACTERS_IN_EXPRESSION);
    HSTRING good = Text("a * 2");
    ASSERT_EQ(ExpressionParse(e.get(), good), RC_SUCCESS);
    StringDestroy(good);
    int32_t start = 0, end = 0;
    ExpressionQueryErrorPosition(e.get(), &start, &end);
    EXPECT_EQ(start, 4); // a successful parse leaves it
    Variables variables;
    variables.values["a"] = 21;
    ValueHolder v;
    ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    EXPECT_EQ(v.asSigned(), 42);
    HSTRING bad = Text("a *");
    // A failed parse also discards the good one before it: evaluation and the name list are
    // refused, while the stored text is already the new one.
    EXPECT_EQ(ExpressionParse(e.get(), bad), RC_EXPR_SYNTAX_ERROR_IN_EXPRESSION);
    StringDestroy(bad);
    EXPECT_EQ(ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED),
              RC_INVALID_CONTEXT);
    HSTRING const *names = nullptr;
    int32_t count = 0;
    EXPECT_EQ(ExpressionQueryVariableNames(e.get(), &names, &count), RC_INVALID_CONTEXT);
    HSTRING text = nullptr;
    ExpressionQueryText(e.get(), &text);
    EXPECT_EQ(Utf8(text), "a *");
}

TEST(Expression, EvaluationErrorsGoToTheGivenLog)
{
    // Two logs show which one is used: the log from creation must stay empty when the evaluation
    // fails.
    testsupport::CapturedLog parseLog(LOG_MASK_ALL_SEVERITIES), evaluationLog(LOG_MASK_ALL_SEVERITIES);
    Parsed e("5 / 0", parseLog.source());
    ASSERT_EQ(e.parseRc(), 0);
    ValueHolder v;
    // Storing 7 beforehand makes an untouched value recognisable after the failure.
    ASSERT_EQ(ValueSetNumberSigned(v.get(), 7), RC_SUCCESS);
    EXPECT_EQ(ExpressionEvaluate(e.get(), evaluationLog.source(), nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED),
              RC_EXPR_DIVISION_BY_ZERO);
    EXPECT_TRUE(parseLog.messages.empty());
    ASSERT_EQ(evaluationLog.messages.size(), 1u);
    EXPECT_EQ(evaluationLog.messages[0].text, "Expression parser error: 'Attempted a division by zero': '5 / 0'");
    EXPECT_EQ(v.asSigned(), 7); // nothing stored

    Parsed bad("sqrt(-1)");
    // With no log at either place the error is still reported through the result code.
    EXPECT_EQ(ExpressionEvaluate(bad.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_FLOAT), RC_EXPR_BAD_VALUE);
}

TEST(Expression, MissingVariablesAreLoggedAndCountAsZero)
{
    testsupport::CapturedLog log(LOG_MASK_ALL_SEVERITIES);
    Parsed e("x + y");
    Variables variables;
    variables.values["y"] = 5;
    ValueHolder v;
    // A missing variable is logged with error severity, yet the evaluation succeeds: x counts as
    // 0, so 0 + 5 = 5.
    ASSERT_EQ(ExpressionEvaluate(e.get(), log.source(), Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    EXPECT_EQ(v.asSigned(), 5);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].text, "Variable 'x' not found");
    EXPECT_EQ(log.messages[0].module, "EXP");
    EXPECT_EQ(log.messages[0].severity, SEVERITY_ERROR);
}

TEST(Expression, CallbackFailureEndsTheEvaluationAndStoresNothing)
{
    Parsed e("a = a + 1; a");
    Variables variables;
    variables.values["a"] = 1;
    ValueHolder v;
    // Lookup sets a to 1 before the run, the text raises it to 2, and that 2 stays in the
    // expression.
    ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    EXPECT_EQ(v.asSigned(), 2);
    variables.failure = RC_NOT_FOUND;
    // The callback fails before the text runs, so neither the value nor the stored a changes.
    EXPECT_EQ(ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED), RC_NOT_FOUND);
    EXPECT_EQ(v.asSigned(), 2);
    // The variable kept what the last evaluation assigned.
    ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    // With no callback to reset it, a starts from the stored 2 and becomes 3.
    EXPECT_EQ(v.asSigned(), 3);
}

TEST(Expression, NeverParsedAndNullArguments)
{
    Expression *e = nullptr;
    ASSERT_EQ(ExpressionCreate(&e, nullptr), RC_SUCCESS);
    ValueHolder v;
    EXPECT_EQ(ExpressionEvaluate(e, nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED), RC_INVALID_CONTEXT);
    EXPECT_EQ(v.type(), VALUE_TYPE(0));
    // Starts as a non-null marker, so the check proves that the query writes null and does not
    // merely leave the argument alone. The -5 positions and the true flag below serve the same
    // purpose.
    HSTRING text = reinterpret_cast<HSTRING>(1);
    EXPECT_EQ(ExpressionQueryText(e, &text), RC_SUCCESS);
    EXPECT_EQ(text, nullptr);
    int32_t start = -5, end = -5;
    EXPECT_EQ(ExpressionQueryErrorPosition(e, &start, &end), RC_SUCCESS);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);
    bool hasVariables = true;
    EXPECT_EQ(ExpressionQueryHasVariables(e, &hasVariables), RC_SUCCESS);
    EXPECT_FALSE(hasVariables);
    // Rejecting a null text leaves the expression usable enough to be destroyed normally at the
    // end.
    EXPECT_EQ(ExpressionParse(e, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ExpressionParse(nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ExpressionEvaluate(nullptr, nullptr, nullptr, nullptr, nullptr, VALUE_NUMBER_SIGNED),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(ExpressionDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ExpressionCreate(nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ExpressionDestroy(e), RC_SUCCESS);
}

TEST(Expression, LibraryCodesMapToResultCodes)
{
    // Codes 1 to 23 lie in one run 58 below their result codes, so 1 gives 59 and 23 gives 81. The
    // fallback of 90 must not appear for them. Inserting a result code inside that run would break
    // the mapping.
    for (int code = 1; code <= 23; ++code) {
        RC rc = -1;
        EXPECT_EQ(ExpressionMapLibraryError(code, 90, &rc), RC_SUCCESS);
        EXPECT_EQ(rc, 58 + code);
    }
    RC rc = -1;
    // For -1 the caller's fallback is returned, so the same library code can mean different things
    // in different calls.
    ExpressionMapLibraryError(-1, RC_EXPR_ERROR_EVALUATING_EXPRESSION, &rc);
    EXPECT_EQ(rc, RC_EXPR_ERROR_EVALUATING_EXPRESSION);
    // Codes next to the mapped range and far from it give RC_SUCCESS, not the fallback; rc is set
    // to -1 first to show that it is written.
    for (int code : {0, 24, -2, 1000}) {
        rc = -1;
        ExpressionMapLibraryError(code, 90, &rc);
        EXPECT_EQ(rc, RC_SUCCESS) << code;
    }
    const char *text = nullptr;
    RCQueryText(RC_EXPR_NOT_PARSED, &text);
    EXPECT_STREQ(text, "This is a bad expression to evaluate. It has not been parsed or has unsuccessfully");
}

TEST(Expression, ResultsBecomeIntegersByAnExplicitRule)
{
    // 10^200 fits a double, but its square, 10^400, is beyond the largest one and becomes
    // infinity; infinity minus infinity then gives NaN.
    const std::string big = "1" + std::string(200, '0'); // no exponent form in the language
    const double two63 = 9223372036854775808.0;
    // Fractions are cut toward zero, NaN gives 0, and signed results are clamped to the int64_t
    // range. For unsigned, a negative number is converted as signed first and then wrapped: -2.9
    // becomes -2 and then 2^64 - 2, and -inf becomes INT64_MIN, whose bits are 2^63. Numbers of
    // 2^64 and above are clamped to UINT64_MAX. From 2^63 up to 2^64 only the unsigned result is
    // exact, as with 1.5 * 2^63.
    struct {
        std::string text;
        int64_t asSigned;
        uint64_t asUnsigned;
    } cases[] = {
        {"2.9", 2, 2},
        {"-2.9", -2, UINT64_MAX - 1},
        {"-1", -1, UINT64_MAX},
        {big + " * " + big, INT64_MAX, UINT64_MAX},                  // +inf
        {"-" + big + " * " + big, INT64_MIN, 0x8000000000000000ull}, // -inf
        {big + " * " + big + " - " + big + " * " + big, 0, 0},       // NaN
        {big, INT64_MAX, UINT64_MAX},
        {"-" + big, INT64_MIN, 0x8000000000000000ull},
        {"9223372036854775808", INT64_MAX, 0x8000000000000000ull},              // 2^63
        {"13835058055282163712", INT64_MAX, 0xC000000000000000ull},             // 1.5 * 2^63
        {"18446744073709551616", INT64_MAX, UINT64_MAX},                        // 2^64
        {"9223372036854774784", 9223372036854774784LL, 9223372036854774784ull}, // largest below 2^63
    };
    for (const auto &c : cases) {
        Parsed e(c.text);
        ASSERT_EQ(e.parseRc(), 0) << c.text;
        ValueHolder v;
        ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
        EXPECT_EQ(v.asSigned(), c.asSigned) << c.text;
        ASSERT_EQ(ExpressionEvaluate(e.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_UNSIGNED), RC_SUCCESS);
        EXPECT_EQ(v.asUnsigned(), c.asUnsigned) << c.text;
    }
    EXPECT_EQ(ExpressionDoubleToSigned(-two63), INT64_MIN);
    // Doubles just below 2^63 are 1024 apart, so this is the nearest one under the limit.
    EXPECT_EQ(ExpressionDoubleToUnsigned(two63 - 1024), 9223372036854774784ull);
}

// The context is a call counter; the answer turns true at the third call and stays so.
bool CancelAfterThree(void *context) { return ++*static_cast<int *>(context) >= 3; }

TEST(Expression, RunawayLoopsStop)
{
    testsupport::CapturedLog log(LOG_MASK_ALL_SEVERITIES);
    // The condition is the constant 1, so the loop can end only by being broken from outside.
    Parsed e("n = 0; for(0, 1, n = n + 1, 0)");
    ASSERT_EQ(e.parseRc(), 0);
    ValueHolder v;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ExpressionEvaluate(e.get(), log.source(), nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED),
              RC_EXPR_BROKEN);
    // A generous ceiling: it catches an evaluation that hangs without depending on the machine's
    // speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].text,
              "Expression parser error: 'Expression was broken by break function': 'n = 0; for(0, 1, n = n + 1, 0)'");

    // The caller's cancel stops it sooner.
    int calls = 0;
    EXPECT_EQ(ExpressionEvaluateCancellable(e.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED,
                                            CancelAfterThree, &calls),
              RC_EXPR_BROKEN);
    // Exactly 3 also shows that the callback is not called again once it has said to stop.
    EXPECT_EQ(calls, 3);

    // The budget is per evaluation: short evaluations never run out.
    Parsed small("for(i = 0, below(i, 1000), i = i + 1, i)");
    // Together the runs make 200 * 1000 = 200000 loop passes, which would add up if the budget
    // were carried over from one evaluation to the next.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(ExpressionEvaluate(small.get(), nullptr, nullptr, nullptr, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    // The loop's result is that of its last pass, where i is 999.
    EXPECT_EQ(v.asSigned(), 999);
}

TEST(Expression, ThreadsShareOneExpression)
{
    Parsed e("base + index * 4");
    ASSERT_EQ(e.parseRc(), 0);
    std::atomic<int> wrong{0};
    // Only the expression is shared; each thread has its own variables and value. The bases differ
    // by 1000000 while i * 4 reaches 7996 at most, so a number leaking from the other thread
    // always shows up as a wrong sum.
    auto worker = [&](double base) {
        Variables variables;
        ValueHolder v;
        for (int i = 0; i < 2000; ++i) {
            variables.values["base"] = base;
            variables.values["index"] = i;
            // Lookup appends the names on each evaluation, so without this the list would grow for
            // the whole run.
            variables.asked.clear();
            // The result code is tested first, so the value is read only after a successful
            // evaluation.
            if (ExpressionEvaluate(e.get(), nullptr, Lookup, &variables, v.get(), VALUE_NUMBER_SIGNED) != 0 ||
                v.asSigned() != static_cast<int64_t>(base) + i * 4)
                ++wrong;
        }
    };
    std::thread a(worker, 1000000.0), b(worker, 2000000.0);
    // Both threads must have ended before the count is final and before e and wrong go out of
    // scope.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

namespace {

// Evaluates through a binding, its slots filled from the variables by name as
// the binding lists them ("this." stays part of the name, as Lookup sees it).
RC EvaluateBound(ExpressionBinding *binding, const Variables &variables, LogSrc *log, Value *value)
{
    int32_t count = ExpressionBindingVariableCount(binding);
    std::vector<double> numbers(static_cast<size_t>(count), 0.0);
    // A plain array, since std::vector<bool> packs its bits and cannot supply a bool pointer. The
    // extra element keeps it non-empty when the text has no variables, and the trailing () sets
    // the flags to false.
    std::unique_ptr<bool[]> found(new bool[static_cast<size_t>(count) + 1]());
    for (int32_t i = 0; i < count; i++) {
        // A name not in the map keeps number 0 and flag false, which is how the binding learns
        // that it is missing.
        auto it = variables.values.find(ExpressionBindingVariableName(binding, i));
        if (it != variables.values.end()) {
            numbers[static_cast<size_t>(i)] = it->second;
            found[static_cast<size_t>(i)] = true;
        }
    }
    return ExpressionBindingEvaluate(binding, log, numbers.data(), found.get(), value, VALUE_NUMBER_FLOAT);
}

} // namespace

// A binding answers as the expression does with a look-up that gives the same
// numbers: the same result, result code and messages, names missing or not,
// written with "this." or not, twice in one text, assigned to, or "unlimited".
TEST(Expression, BindingsEvaluateAsTheExpressionDoes)
{
    // "this.n" and "n" are separate variables: 2 + 40 with both given, and 40 plus a message when
    // only n is. The loop over i starts at 3, so n = 0 never runs its body, while n = 5 runs it
    // for 3 and 4 and gives x = 7 + 4 = 11. "5 / d" covers a failing evaluation.
    struct Case {
        const char *text;
        std::map<std::string, double> values;
    } cases[] = {
        {"x + y", {{"y", 5}}},
        {"a * b - c", {{"a", 3}, {"b", 4}, {"c", 1.5}}},
        {"this.n + n", {{"this.n", 2}, {"n", 40}}},
        {"this.n + n", {{"n", 40}}},
        {"x + x * 2", {{"x", 7}}},
        {"unlimited", {}},
        {"m = 3; m + k", {{"k", 1}, {"m", 100}}},
        {"5 / d", {{"d", 0}}},
        {"max(p, q)", {}},
        {"y = 2; y", {}},
        {"x = 7 + for(i = 3, below(i, n), i = i + 1, i); x", {{"n", 0}}},
        {"x = 7 + for(i = 3, below(i, n), i = i + 1, i); x", {{"n", 5}}},
        {"2 * randomize(&s) + 1", {}},
    };
    for (const Case &c : cases) {
        Parsed e(c.text);
        ASSERT_EQ(e.parseRc(), 0) << c.text;
        Variables variables;
        variables.values = c.values;
        testsupport::CapturedLog direct(LOG_MASK_ALL_SEVERITIES), bound(LOG_MASK_ALL_SEVERITIES);
        ValueHolder expected, got;
        // Runs once and serves as the reference for both rounds of the binding.
        RC expectedRc =
            ExpressionEvaluate(e.get(), direct.source(), Lookup, &variables, expected.get(), VALUE_NUMBER_FLOAT);
        ExpressionBinding *binding = nullptr;
        ASSERT_EQ(ExpressionBindingCreate(&binding, e.get()), RC_SUCCESS) << c.text;
        // twice: the second evaluation starts from the first one's state
        for (int round = 0; round < 2; round++) {
            // Cleared each round, because the messages are compared with those of a single direct
            // evaluation.
            bound.messages.clear();
            EXPECT_EQ(EvaluateBound(binding, variables, bound.source(), got.get()), expectedRc) << c.text;
            // A failed evaluation, such as "5 / d" with d = 0, stores nothing, so there is no
            // number to compare.
            if (expectedRc == RC_SUCCESS) {
                EXPECT_EQ(got.asFloat(), expected.asFloat()) << c.text;
            }
            // ASSERT, because the loop below indexes both lists by the size of one.
            ASSERT_EQ(bound.messages.size(), direct.messages.size()) << c.text;
            for (size_t i = 0; i < direct.messages.size(); i++)
                EXPECT_EQ(bound.messages[i].text, direct.messages[i].text) << c.text;
        }
        EXPECT_EQ(ExpressionBindingDestroy(binding), RC_SUCCESS);
    }
}

// A variable the callback does not find is said in the log, unless every
// path of the expression assigns it before reading it: its value from
// outside is never used then.  The same through the expression's binding.
TEST(Expression, OnlyVariablesReadBeforeTheyAreAssignedAreMissed)
{
    // What counts is whether each path assigns the name, not which path runs. With one = 1,
    // "if(one, y = 1, 0); y" does assign y, yet y is missed because the other branch does not. A
    // loop body may run zero times, so t is missed although the result is 5. In "y = y + 1" the
    // right side reads y first. randomize(&seed) counts as assigning its argument, while
    // rand(&seed) reads it.
    struct Case {
        const char *text;
        double value;
        std::vector<std::string> missed;
    } cases[] = {
        {"y = 2; y", 2, {}},
        {"y", 0, {"y"}},
        {"y + 1; y = 2", 2, {"y"}},
        {"y = y + 1; y", 1, {"y"}},
        {"z = (y = 3) * 2; y + z", 9, {}},
        {"many(y = 4, y * 2)", 8, {}},
        {"if(one, y = 1, 0); y", 1, {"y"}},
        {"if(one, y = 1, y = 2); y", 1, {}},
        {"select(one, y = 1, y = 2); y", 2, {}},
        {"select(one, y = 1, y = 2, 0); y", 0, {"y"}},
        {"for(i = 0, below(i, 3), i = i + 1, s = s + 1); s", 3, {"s"}},
        {"for(i = 0, below(i, one), i = i + 1, t = 5); t", 5, {"t"}},
        {"randomize(&seed); r = rand(&seed); floor(r)", 0, {}},
        {"rand(&seed) * 0", 0, {"seed"}},
    };
    for (const Case &c : cases) {
        Parsed e(c.text);
        ASSERT_EQ(e.parseRc(), RC_SUCCESS) << c.text;
        Variables variables;
        // Given in each case, so "one" itself never appears among the missed names.
        variables.values["one"] = 1;
        testsupport::CapturedLog direct(LOG_MASK_ALL_SEVERITIES), bound(LOG_MASK_ALL_SEVERITIES);
        ValueHolder v;
        ASSERT_EQ(ExpressionEvaluate(e.get(), direct.source(), Lookup, &variables, v.get(), VALUE_NUMBER_FLOAT),
                  RC_SUCCESS)
            << c.text;
        // In select the value 1 picks the last argument: y = 2 with three arguments, but the plain
        // 0 with four, which leaves y at 0.
        EXPECT_EQ(v.asFloat(), c.value) << c.text;
        std::vector<std::string> said;
        for (const auto &message : direct.messages)
            said.push_back(message.text);
        std::vector<std::string> expected;
        for (const std::string &name : c.missed)
            expected.push_back("Variable '" + name + "' not found");
        // Comparing whole lists also fixes the number of messages: s is read on three passes of
        // its loop but reported once.
        EXPECT_EQ(said, expected) << c.text;
        ExpressionBinding *binding = nullptr;
        ASSERT_EQ(ExpressionBindingCreate(&binding, e.get()), RC_SUCCESS) << c.text;
        // v still holds the direct result here, so the success code matters as well as the number.
        EXPECT_EQ(EvaluateBound(binding, variables, bound.source(), v.get()), RC_SUCCESS) << c.text;
        EXPECT_EQ(v.asFloat(), c.value) << c.text;
        said.clear();
        for (const auto &message : bound.messages)
            said.push_back(message.text);
        EXPECT_EQ(said, expected) << c.text;
        EXPECT_EQ(ExpressionBindingDestroy(binding), RC_SUCCESS);
    }
}

// A binding lists its names as the expression does, holds its expression, and
// says when the expression was parsed again, so that its user binds it anew.
TEST(Expression, BindingsNoticeANewParseAndHoldTheirExpression)
{
    Expression *expression = nullptr;
    ASSERT_EQ(ExpressionCreate(&expression, nullptr), RC_SUCCESS);
    HSTRING text = Text("this.a + b");
    ASSERT_EQ(ExpressionParse(expression, text), RC_SUCCESS);
    StringDestroy(text);
    ExpressionBinding *binding = nullptr;
    ASSERT_EQ(ExpressionBindingCreate(&binding, expression), RC_SUCCESS);
    HSTRING const *names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(ExpressionQueryVariableNames(expression, &names, &count), RC_SUCCESS);
    ASSERT_EQ(ExpressionBindingVariableCount(binding), count);
    for (int32_t i = 0; i < count; i++) {
        bool local = false;
        ASSERT_EQ(ExpressionQueryVariableIsLocal(expression, i, &local), RC_SUCCESS);
        // The expression lists names without "this." and flags them; the binding puts the prefix
        // back, so its names match what a callback is asked for.
        EXPECT_EQ(ExpressionBindingVariableName(binding, i), (local ? "this." : "") + Utf8(names[i]));
    }
    EXPECT_TRUE(ExpressionBindingIsCurrent(binding));
    text = Text("b * 2");
    ASSERT_EQ(ExpressionParse(expression, text), RC_SUCCESS);
    StringDestroy(text);
    // Parsing again does not update the binding; its user has to ask and then create a new one.
    EXPECT_FALSE(ExpressionBindingIsCurrent(binding));
    // the old binding still evaluates what it was made from
    ValueHolder v;
    // One number and one flag per slot, in the order of the listed names.
    double numbers[] = {1, 2};
    bool found[] = {true, true};
    EXPECT_EQ(ExpressionBindingEvaluate(binding, nullptr, numbers, found, v.get(), VALUE_NUMBER_SIGNED), RC_SUCCESS);
    // 1 + 2 = 3 can come only from the old text: "b * 2" would give 2 or 4 with these numbers.
    EXPECT_EQ(v.asSigned(), 3);
    // the caller lets the expression go: the binding keeps it
    ASSERT_EQ(ExpressionDestroy(expression), RC_SUCCESS);
    // Already false since the second parse; asking again shows that the binding can still be
    // queried after the caller's release.
    EXPECT_FALSE(ExpressionBindingIsCurrent(binding));
    EXPECT_EQ(ExpressionBindingDestroy(binding), RC_SUCCESS);

    // an expression never parsed has nothing to bind
    ASSERT_EQ(ExpressionCreate(&expression, nullptr), RC_SUCCESS);
    // No binding is made here, so the expression is the only thing left to destroy.
    EXPECT_EQ(ExpressionBindingCreate(&binding, expression), RC_INVALID_CONTEXT);
    EXPECT_EQ(ExpressionDestroy(expression), RC_SUCCESS);
}
