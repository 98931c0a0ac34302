// Parse once, evaluate many: evaluations per second of a grammar-style length
// expression with two variables from a callback, and of a 50-term sum; the bare
// evaluator beside the Expression handle shows what the lock, the lookups and
// the Value cost.
#include "expression.h"
#include "qoexpeval.h"
#include "qorstring.h"
#include "value.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// Measures repeated evaluation of already parsed expressions at two levels: through an Expression
// handle that fills a Value, and through the bare evaluator wrapped by Core, which yields a
// double. Both levels run the same two texts, a*4+b and the sum built here, so their rates can be
// set side by side. A last benchmark times the parsing itself. The handle benchmarks check their
// final result after the loop, and errors abort the run. The sum of 1 to 50 is 50 * 51 / 2 = 1275.
std::string FiftyTermSum()
{
    std::string text = "1";
    for (int i = 2; i <= 50; ++i)
        text += " + " + std::to_string(i);
    return text;
}

RC Lookup(Expression *, HSTRING name, Value *value, void *context, bool *found)
{
    // Names arrive in the scratch string of the evaluation; compare the text.
    const char *text = StringGetUTF8String(name);
    (void)context;
    *found = text && text[1] == '\0' && (text[0] == 'a' || text[0] == 'b');
    // An unknown name is reported through found while the return code still says success.
    if (!*found)
        return 0;
    return ValueSetNumberFloat(value, text[0] == 'a' ? 1234 : 5);
}

// The || chain stops at the first nonzero code. The text string is released after parsing; the
// caller destroys the expression.
Expression *ParseOrDie(const std::string &text)
{
    Expression *expression = nullptr;
    HSTRING string = nullptr;
    if (ExpressionCreate(&expression, nullptr) || StringCreateFromUtf8String(&string, nullptr, text.c_str()) ||
        ExpressionParse(expression, string))
        std::abort();
    StringDestroy(string);
    return expression;
}

void BM_ExpressionTwoCallbackVariables(benchmark::State &state)
{
    Expression *expression = ParseOrDie("a*4+b");
    Value *value = nullptr;
    ValueCreate(&value);
    for (auto _ : state) {
        if (ExpressionEvaluate(expression, nullptr, Lookup, nullptr, value, VALUE_NUMBER_SIGNED))
            std::abort();
    }
    int64_t result = 0;
    ValueQueryNumberSigned(value, &result);
    // Checked once, outside the timed loop: with Lookup's 1234 and 5 the result is 4941.
    if (result != 1234 * 4 + 5)
        std::abort();
    state.SetItemsProcessed(state.iterations());
    ValueDestroy(value);
    ExpressionDestroy(expression);
}
BENCHMARK(BM_ExpressionTwoCallbackVariables);

void BM_ExpressionFiftyTermSum(benchmark::State &state)
{
    Expression *expression = ParseOrDie(FiftyTermSum());
    Value *value = nullptr;
    ValueCreate(&value);
    for (auto _ : state) {
        // No lookup callback is passed, as the sum holds only constants.
        if (ExpressionEvaluate(expression, nullptr, nullptr, nullptr, value, VALUE_NUMBER_SIGNED))
            std::abort();
    }
    int64_t result = 0;
    ValueQueryNumberSigned(value, &result);
    if (result != 1275)
        std::abort();
    state.SetItemsProcessed(state.iterations());
    ValueDestroy(value);
    ExpressionDestroy(expression);
}
BENCHMARK(BM_ExpressionFiftyTermSum);

// The evaluator alone, variables set directly in its list.
struct Core {
    ExpFunctionList *functions = nullptr;
    ExpValueList *constants = nullptr;
    ExpValueList *variables = nullptr;
    ExpParsed *parsed = nullptr;
    explicit Core(const std::string &text)
    {
        ExpFunctionListCreate(&functions);
        ExpFunctionListAddDefaults(functions);
        ExpValueListCreate(&constants);
        ExpValueListAddDefaultConstants(constants);
        ExpValueListCreate(&variables);
        // The parsed expression is created on the three lists, so they are made before it and
        // freed after it in the destructor.
        ExpParsedCreate(&parsed, functions, variables, constants, nullptr, nullptr);
        if (ExpParse(parsed, text.c_str()))
            std::abort();
    }
    ~Core()
    {
        ExpParsedFree(parsed);
        ExpValueListFree(variables);
        ExpValueListFree(constants);
        ExpFunctionListFree(functions);
    }
};

void BM_EvaluatorTwoVariables(benchmark::State &state)
{
    Core core("a*4+b");
    double *a = nullptr, *b = nullptr;
    // Finds where the variables' values are stored, so the loop can set them by plain writes
    // instead of a lookup by name. This follows the parse in Core's constructor, since nothing
    // here adds a or b to the list.
    ExpValueListFind(core.variables, "a", &a);
    ExpValueListFind(core.variables, "b", &b);
    double result = 0;
    for (auto _ : state) {
        *a = 1234;
        *b = 5;
        if (ExpEvaluate(core.parsed, &result))
            std::abort();
        // Keeps the compiler from discarding a result that nothing else reads.
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluatorTwoVariables);

void BM_EvaluatorFiftyTermSum(benchmark::State &state)
{
    Core core(FiftyTermSum());
    double result = 0;
    for (auto _ : state) {
        if (ExpEvaluate(core.parsed, &result))
            std::abort();
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluatorFiftyTermSum);

void BM_ParseFiftyTermSum(benchmark::State &state)
{
    const std::string text = FiftyTermSum();
    for (auto _ : state) {
        // Core is built and destroyed in each iteration, so the time covers creating the lists,
        // adding the defaults and freeing everything as well as the parse.
        Core core(text);
        benchmark::DoNotOptimize(core.parsed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseFiftyTermSum);

} // namespace

BENCHMARK_MAIN();
