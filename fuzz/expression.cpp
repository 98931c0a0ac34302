// The expression parser and evaluator: any text is parsed; one that parses is
// evaluated into every number type, with variables answered from the input
// and an evaluation stopped by the cancel callback after a while.
#include "expression.h"
#include "fuzzsupport.h"
#include "log.h"
#include "value.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace fuzz;

namespace {

struct Context {
    uint64_t seed = 0;
    int asked = 0;
    std::chrono::steady_clock::time_point until;
};

// Every variable exists but one named "missing"; its value comes from the
// name and the input, sometimes a float.
RC Variable(Expression *, HSTRING name, Value *value, void *context, bool *found)
{
    Context *c = static_cast<Context *>(context);
    const char *text = nullptr;
    StringQueryUTF8String(name, &text);
    *found = !(text && std::strcmp(text, "missing") == 0);
    if (!*found)
        return RC_SUCCESS;
    uint64_t hash = c->seed + static_cast<uint64_t>(++c->asked);
    for (const char *p = text; p && *p; ++p)
        hash = hash * 31 + static_cast<uint8_t>(*p);
    if (hash % 3 == 0)
        return ValueSetNumberFloat(value, static_cast<double>(static_cast<int64_t>(hash)) / 7.0);
    if (hash % 3 == 1)
        return ValueSetNumberSigned(value, static_cast<int64_t>(hash));
    return ValueSetNumberUnsigned(value, hash >> (hash % 64));
}

bool Cancel(void *context) { return std::chrono::steady_clock::now() > static_cast<Context *>(context)->until; }

// A number per name alone (the same at every look-up), "missing" not found.
bool Fixed(const std::string &name, uint64_t seed, double *number)
{
    if (name == "missing")
        return false;
    uint64_t hash = seed;
    for (char c : name)
        hash = hash * 31 + static_cast<uint8_t>(c);
    *number = static_cast<double>(static_cast<int64_t>(hash % 2001)) - 1000.0;
    return true;
}

RC FixedVariable(Expression *, HSTRING name, Value *value, void *context, bool *found)
{
    const char *text = nullptr;
    StringQueryUTF8String(name, &text);
    double number = 0;
    *found = Fixed(text ? text : "", static_cast<Context *>(context)->seed, &number);
    return *found ? ValueSetNumberFloat(value, number) : RC_SUCCESS;
}

// Fills the stack below the caller with the byte: the two evaluations below
// start over differently filled stacks, so that a value read before it was
// written (which then holds whatever the stack held) makes them disagree.
__attribute__((noinline)) void FillStack(unsigned char byte)
{
    volatile unsigned char bytes[1 << 16];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = byte;
}

// A binding of the expression answers as the expression does with the same
// numbers (randomness aside); only an evaluation that ended by itself is
// repeated, so that the binding, which has no cancel, ends as soon.
void CheckBinding(Expression *expression, LogSrc *src, const std::string &text, uint64_t seed)
{
    if (text.find("rand") != std::string::npos)
        return;
    Value *expected = nullptr, *got = nullptr;
    ValueCreate(&expected);
    ValueCreate(&got);
    Context context;
    context.seed = seed;
    context.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    FillStack(0x00);
    RC expectedRc = ExpressionEvaluateCancellable(expression, src, FixedVariable, &context, expected,
                                                  VALUE_NUMBER_FLOAT, Cancel, &context);
    ExpressionBinding *binding = nullptr;
    if (expectedRc != RC_EXPR_BROKEN && ExpressionBindingCreate(&binding, expression) == RC_SUCCESS) {
        int32_t count = ExpressionBindingVariableCount(binding);
        std::vector<double> numbers(static_cast<size_t>(count) + 1, 0.0);
        std::unique_ptr<bool[]> found(new bool[static_cast<size_t>(count) + 1]());
        for (int32_t i = 0; i < count; i++)
            found[static_cast<size_t>(i)] =
                Fixed(ExpressionBindingVariableName(binding, i), seed, &numbers[static_cast<size_t>(i)]);
        FillStack(0xFF);
        RC rc = ExpressionBindingEvaluate(binding, src, numbers.data(), found.get(), got, VALUE_NUMBER_FLOAT);
        FUZZ_CHECK(rc == expectedRc);
        if (rc == RC_SUCCESS) {
            double a = 0, b = 0;
            ValueQueryNumberFloat(expected, &a);
            ValueQueryNumberFloat(got, &b);
            FUZZ_CHECK(a == b || (std::isnan(a) && std::isnan(b)));
        }
        ExpressionBindingDestroy(binding);
    }
    ValueDestroy(expected);
    ValueDestroy(got);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    LogSrc *src = nullptr;
    LogSrcCreate(&src);
    Expression *expression = nullptr;
    HSTRING source = Text(text);
    if (source && ExpressionCreate(&expression, src) == RC_SUCCESS &&
        ExpressionParse(expression, source) == RC_SUCCESS) {
        bool hasVariables = false;
        ExpressionQueryHasVariables(expression, &hasVariables);
        HSTRING const *names = nullptr;
        int32_t count = 0;
        ExpressionQueryVariableNames(expression, &names, &count);
        for (int32_t i = 0; i < count; i++) {
            bool local = false;
            FUZZ_CHECK(ExpressionQueryVariableIsLocal(expression, i, &local) == RC_SUCCESS);
        }
        for (VALUE_TYPE type : {VALUE_NUMBER_FLOAT, VALUE_NUMBER_SIGNED, VALUE_NUMBER_UNSIGNED}) {
            Value *value = nullptr;
            ValueCreate(&value);
            Context context;
            context.seed = size;
            context.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            ExpressionEvaluateCancellable(expression, src, Variable, &context, value, type, Cancel, &context);
            ValueDestroy(value);
        }
        CheckBinding(expression, src, text, size);
    } else if (expression) {
        int32_t start = 0, end = 0;
        ExpressionQueryErrorPosition(expression, &start, &end);
    }
    if (expression)
        ExpressionDestroy(expression);
    if (source)
        StringDestroy(source);
    LogSrcDestroy(src);
    return 0;
}
