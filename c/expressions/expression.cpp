// Expression: the core's handle on one parsed expression, its messages and the
// conversion of its result into a Value.
#include "expression.h"

#include "log.h"
#include "qoexpeval.h"
#include "qorstring.h"
#include "sem.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Parses expression text, evaluates it with variables the caller supplies and converts the result
// into a Value. An expression owns one parse tree with its function, constant and variable lists;
// a parse replaces the tree and the variables under the lock, and an evaluation fetches the
// variables, writes them into the list and runs the tree under the same lock. A binding parses the
// same text once more into state of its own, so its evaluations take no lock. The generation
// counter links the two: parsing the expression again makes its earlier bindings stale.
struct _Expression {
    std::atomic<int32_t> references{1};
    // Cleared at the start of a parse and set as its last step, so a parse that fails at any point
    // leaves an expression that evaluation refuses.
    bool parsed = false;
    // counts the parses, so that a binding notices a new one without the lock
    std::atomic<uint32_t> generation{0};
    Semaphore *lock = nullptr;
    LogSrc *log = nullptr;
    HSTRING text = nullptr;
    std::vector<HSTRING> variableNames;
    std::vector<char> variableLocal;     // per name: written with "this."
    std::vector<char> variableReadFirst; // per name: may be read before the expression assigns it
    // False after a parse has replaced the variable list; the three vectors above are then filled
    // again on the next request for the names.
    bool namesCollected = false;
    // Character positions of the last failed parse, both ends inclusive, or -1 where the parser
    // gave no place. A successful parse leaves them as they were, so they tell something only
    // after a failure.
    int32_t errorStart = 0;
    int32_t errorEnd = 0;
    ExpParsed *parsedExpression = nullptr;
    ExpFunctionList *functions = nullptr;
    ExpValueList *variables = nullptr;
    ExpValueList *constants = nullptr;
    // State of the evaluation in progress (under the lock).
    FNEXPRESSIONCANCEL cancel = nullptr;
    void *cancelContext = nullptr;
    int64_t breakChecks = 0;
    HSTRING scratchName = nullptr;
    Value *scratchValue = nullptr;
    // Address and new number of each variable of the evaluation; a member rather than a local so
    // that its storage is reused by the next one.
    std::vector<std::pair<double *, double>> fetched;
};

namespace {

const char kCategory[] = "EXP";
const char kThisPrefix[] = "this.";
const char kUnlimited[] = "unlimited";

// Break checks an evaluation may pass before it counts as runaway.
constexpr int64_t kBreakCheckBudget = EXPRESSION_NODE_BUDGET / (EXPEVAL_BREAK_PERIOD + 1) + 1;

// Counts one break check of an evaluation; true once it has run too long.
bool SpentNodeBudget(int64_t *checks)
{
    // The evaluator makes one check per EXPEVAL_BREAK_PERIOD + 1 nodes, the checked node and the
    // countdown after it, which is why the node budget is divided by that sum. The count must be
    // set to 0 before an evaluation, or the checks of earlier ones would add up to a stop.
    if (++*checks <= kBreakCheckBudget)
        return false;
    TRACE_WARNING("Expression evaluation stopped after about %lld nodes",
                  static_cast<long long>(EXPRESSION_NODE_BUDGET));
    return true;
}

const char *RcText(RC rc)
{
    const char *text = "<unknown>";
    RCQueryText(rc, &text);
    return text;
}

void Message(LogSrc *log, const char *text, const char *expressionText)
{
    if (log == nullptr)
        return;
    RC rc = expressionText
                ? LogSrcMessage(log, 0, nullptr, kCategory, 1, SEVERITY_ERROR, "Expression parser error: '%s': '%s'",
                                text, expressionText)
                : LogSrcMessage(log, 0, nullptr, kCategory, 1, SEVERITY_ERROR, "Expression parser error: '%s'", text);
    // A failed log write is reported but not returned, so the caller still gets the error that led
    // to the message.
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
}

// Maps an evaluator code, reports it and writes it to the log.
RC LibraryFailure(int code, RC defaultRc, LogSrc *log, const char *expressionText)
{
    RC rc = RC_SUCCESS;
    ExpressionMapLibraryError(code, defaultRc, &rc);
    REPORT_RC(rc);
    Message(log, RcText(rc), expressionText);
    return rc;
}

int BreakCheck(ExpParsed *, void *userData)
{
    // The caller's cancel is asked first and the budget counted second. A nonzero answer from
    // either makes the evaluator end with EXPEVAL_E_BROKEN.
    auto *expression = static_cast<Expression *>(userData);
    if (expression->cancel && expression->cancel(expression->cancelContext))
        return 1;
    return SpentNodeBudget(&expression->breakChecks) ? 1 : 0;
}

void ReleaseNames(Expression *expression)
{
    for (HSTRING name : expression->variableNames)
        if (StringDestroy(name) != RC_SUCCESS)
            REPORT_DESTROY("variable name", "StringDestroy");
    // The three vectors share one index, so they are emptied together.
    expression->variableNames.clear();
    expression->variableLocal.clear();
    expression->variableReadFirst.clear();
}

void Release(Expression *expression)
{
    // Also takes a half-built expression, which ExpressionCreate relies on when a step fails: the
    // evaluator's free functions accept null and the other members are tested first. The parsed
    // expression goes before the lists it points into.
    ExpParsedFree(expression->parsedExpression);
    ExpFunctionListFree(expression->functions);
    ExpValueListFree(expression->constants);
    ExpValueListFree(expression->variables);
    if (expression->text && StringDestroy(expression->text) != RC_SUCCESS)
        REPORT_DESTROY("text", "StringDestroy");
    if (expression->log && LogSrcDestroy(expression->log) != RC_SUCCESS)
        REPORT_DESTROY("log source", "LogSrcDestroy");
    if (expression->lock && SemaphoreDestroy(expression->lock) != RC_SUCCESS)
        REPORT_DESTROY("lock", "SemaphoreDestroy");
    ReleaseNames(expression);
    if (expression->scratchName && StringDestroy(expression->scratchName) != RC_SUCCESS)
        REPORT_DESTROY("scratch name", "StringDestroy");
    if (expression->scratchValue && ValueDestroy(expression->scratchValue) != RC_SUCCESS)
        REPORT_DESTROY("scratch value", "ValueDestroy");
    delete expression;
}

// Holds the expression's semaphore for a scope.
class Locked {
public:
    // Waits without a time limit. The user of the scope must look at rc() before touching the
    // expression: after a failed wait the semaphore is not held, and the destructor then leaves it
    // alone.
    explicit Locked(Semaphore *lock) : lock_(lock) { rc_ = SemaphoreWait(lock_, SEMAPHORE_WAIT_INFINITE, 0); }
    ~Locked()
    {
        if (rc_ == RC_SUCCESS && SemaphoreSignal(lock_) != RC_SUCCESS)
            REPORT_RC(RC_SIGNAL_SEMAPHORE);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    RC rc() const { return rc_; }

private:
    Semaphore *lock_;
    RC rc_;
};

// Asks the caller for every variable of the last parse, most recent first.
RC FetchVariables(Expression *expression, LogSrc *log, FNQUERYVARIABLE queryVariable, void *context)
{
    // The scratch objects live as long as the expression: evaluations run under
    // its lock, and creating them per evaluation would dominate a short one.
    RC rc;
    if (expression->scratchName == nullptr && (rc = StringCreate(&expression->scratchName, nullptr)) != RC_SUCCESS)
        return FAIL(rc);
    if (expression->scratchValue == nullptr && (rc = ValueCreate(&expression->scratchValue)) != RC_SUCCESS)
        return FAIL(rc);
    HSTRING scratchName = expression->scratchName;
    Value *scratchValue = expression->scratchValue;
    ExpValueEntry *entry = nullptr;
    const char *name = nullptr;
    double *address = nullptr;
    // Values are stored only once every lookup has succeeded.
    std::vector<std::pair<double *, double>> &found = expression->fetched;
    found.clear();
    while (ExpValueListIterate(expression->variables, entry, &entry, &name, nullptr, &address) == EXPEVAL_OK) {
        // The reserved name "unlimited" stands for -1 and is not asked of the caller.
        if (std::strcmp(name, kUnlimited) == 0) {
            found.emplace_back(address, -1.0);
            continue;
        }
        // The lookup gets the name as written, with any leading "this.", unlike the names
        // ExpressionQueryVariableNames hands out.
        rc = StringSetUtf8StringWithLength(scratchName, name, std::strlen(name));
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // The scratch value is shared by all lookups of the loop; emptying it keeps the number of
        // the previous variable from being taken for this one.
        rc = ValueClearContent(scratchValue);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        bool isFound = false;
        rc = queryVariable(expression, scratchName, scratchValue, context, &isFound);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // A variable the lookup does not find counts as 0 and the evaluation goes on; with a log,
        // a message says so when the expression may read it first.
        double number = 0;
        // One the expression assigns before it reads it needs no value.
        if (isFound) {
            rc = ValueQueryNumberFloat(scratchValue, &number);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        } else if (log && ExpVariableReadBeforeAssigned(expression->parsedExpression, address)) {
            RC logRc = LogSrcMessage(log, 0, nullptr, kCategory, 1, SEVERITY_ERROR, "Variable '%s' not found", name);
            if (logRc != RC_SUCCESS)
                REPORT_RC(logRc);
        }
        found.emplace_back(address, number);
    }
    for (const auto &item : found)
        *item.first = item.second;
    return RC_SUCCESS;
}

RC StoreResult(double result, Value *value, VALUE_TYPE type)
{
    RC rc;
    switch (type) {
    case VALUE_NUMBER_FLOAT:
        rc = ValueSetNumberFloat(value, result);
        break;
    case VALUE_NUMBER_SIGNED:
        rc = ValueSetNumberSigned(value, ExpressionDoubleToSigned(result));
        break;
    case VALUE_NUMBER_UNSIGNED:
        rc = ValueSetNumberUnsigned(value, ExpressionDoubleToUnsigned(result));
        break;
    default:
        return RC_SUCCESS;
    }
    return rc == RC_SUCCESS ? rc : FAIL(rc);
}

} // namespace

int64_t ExpressionDoubleToSigned(double value)
{
    if (std::isnan(value))
        return 0;
    // 2^63 is exact as a double while INT64_MAX is not, hence the comparison with >= against 2^63.
    // The range tests must come before the cast, which is undefined for a double that does not
    // fit. So 1e19 gives INT64_MAX and -2.9 is cut to -2.
    if (value >= 9223372036854775808.0)
        return INT64_MAX;
    if (value < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(value);
}

uint64_t ExpressionDoubleToUnsigned(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 18446744073709551616.0)
        return UINT64_MAX;
    // For the upper half, 2^63 is taken off before the cast and put back as the top bit: 2^63 +
    // 2048 becomes 2048 with bit 63 set.
    if (value >= 9223372036854775808.0)
        return static_cast<uint64_t>(value - 9223372036854775808.0) | 0x8000000000000000ull;
    // Negative values wrap as their signed form does: -1 becomes all ones.
    return static_cast<uint64_t>(ExpressionDoubleToSigned(value));
}

RC ExpressionMapLibraryError(int code, RC defaultRc, RC *rc)
{
    if (rc == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Relies on both code ranges running in the same order and on EXPEVAL_E_MEMORY being 1, so
    // that the first code lands on the first RC. A code inserted in one range needs its partner at
    // the same place in the other.
    if (code >= EXPEVAL_E_MEMORY && code <= EXPEVAL_E_BAD_VALUE)
        *rc = RC_EXPR_MEMORY_ALLOCATION_FAILED + code - 1;
    else if (code == EXPEVAL_E_GENERIC)
        *rc = defaultRc;
    else
        *rc = RC_SUCCESS;
    return RC_SUCCESS;
}

RC ExpressionCreate(Expression **expression, LogSrc *log)
{
    if (expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    Expression *e = new (std::nothrow) Expression();
    if (e == nullptr)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = SemaphoreCreate(&e->lock, 1, 1);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        Release(e);
        return rc;
    }
    if (log) {
        rc = LogSrcCreateReference(&e->log, log);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            Release(e);
            return rc;
        }
    }
    // Each step runs only when the one before it gave EXPEVAL_OK, and defaultRc moves along with
    // the steps, so after the chain it names the step that failed. It is used when the evaluator's
    // code is the generic one.
    int code = ExpFunctionListCreate(&e->functions);
    RC defaultRc = RC_EXPR_ERROR_CREATING_FUNCTION_LIST;
    if (code == EXPEVAL_OK) {
        code = ExpFunctionListAddDefaults(e->functions);
        defaultRc = RC_EXPR_ERROR_INITIALIZING_FUNCTION_LIST;
    }
    if (code == EXPEVAL_OK) {
        code = ExpValueListCreate(&e->constants);
        defaultRc = RC_EXPR_ERROR_CREATING_VALUE_LIST;
    }
    if (code == EXPEVAL_OK) {
        code = ExpValueListAddDefaultConstants(e->constants);
        defaultRc = RC_EXPR_ERROR_INITIALIZING_VALUE_LIST;
    }
    if (code != EXPEVAL_OK) {
        rc = LibraryFailure(code, defaultRc, log, nullptr);
        Release(e);
        return rc;
    }
    *expression = e;
    return RC_SUCCESS;
}

RC ExpressionCreateReference(Expression **reference, Expression *expression)
{
    if (reference == nullptr || expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    expression->references.fetch_add(1);
    *reference = expression;
    return RC_SUCCESS;
}

RC ExpressionDestroy(Expression *expression)
{
    if (expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The decrement is atomic, so when several holders let go at once exactly one of them sees 0
    // and releases the expression.
    if (--expression->references == 0)
        Release(expression);
    return RC_SUCCESS;
}

RC ExpressionParse(Expression *expression, HSTRING text)
{
    if (expression == nullptr || text == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    Locked locked(expression->lock);
    if (locked.rc() != RC_SUCCESS)
        return FAIL(locked.rc());

    expression->parsed = false;
    // Counted before anything is replaced, and for a parse that later fails too, so bindings made
    // from the previous text stop being current in both cases.
    expression->generation.fetch_add(1, std::memory_order_release);
    HSTRING copy = nullptr;
    // The copy is made before the old text is destroyed, so the handle that ExpressionQueryText
    // returned for this very expression can be passed in as the new text.
    RC rc = StringCreateCopy(&copy, text);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (expression->text && StringDestroy(expression->text) != RC_SUCCESS)
        REPORT_DESTROY("text", "StringDestroy");
    expression->text = copy;
    const char *utf8 = nullptr;
    rc = StringQueryUTF8String(copy, &utf8);
    if (rc != RC_SUCCESS)
        return FAIL(rc);

    // Only marked here; the old name strings are released by the next collection or with the
    // expression.
    expression->namesCollected = false;
    ExpParsedFree(expression->parsedExpression); // it points into the old variable list
    expression->parsedExpression = nullptr;
    ExpValueListFree(expression->variables);
    expression->variables = nullptr;
    int code = ExpValueListCreate(&expression->variables);
    if (code != EXPEVAL_OK)
        return LibraryFailure(code, RC_EXPR_ERROR_CREATING_VALUE_LIST, expression->log, nullptr);
    // An ExpParsed accepts a single parse attempt, so every parse of the expression needs a new
    // one. The expression goes along as the user data that BreakCheck casts back.
    code = ExpParsedCreate(&expression->parsedExpression, expression->functions, expression->variables,
                           expression->constants, BreakCheck, expression);
    if (code != EXPEVAL_OK)
        return LibraryFailure(code, RC_EXPR_ERROR_CREATING_EXPRESSION_EVALUATOR, expression->log, nullptr);

    code = ExpParse(expression->parsedExpression, utf8);
    if (code != EXPEVAL_OK) {
        ExpQueryErrorPosition(expression->parsedExpression, &expression->errorStart, &expression->errorEnd);
        return LibraryFailure(code, RC_EXPR_ERROR_PARSING_EXPRESSION, expression->log, utf8);
    }
    expression->parsed = true;
    return RC_SUCCESS;
}

RC ExpressionEvaluateCancellable(Expression *expression, LogSrc *log, FNQUERYVARIABLE queryVariable, void *context,
                                 Value *value, VALUE_TYPE type, FNEXPRESSIONCANCEL cancel, void *cancelContext)
{
    if (expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (!expression->parsed) {
        TRACE_ERROR("Expression is not parsed");
        return FAIL(RC_INVALID_CONTEXT);
    }
    Locked locked(expression->lock);
    if (locked.rc() != RC_SUCCESS)
        return FAIL(locked.rc());
    if (!expression->parsed) { // a parse on another thread failed meanwhile
        TRACE_ERROR("Expression is not parsed");
        return FAIL(RC_INVALID_CONTEXT);
    }

    RC rc = RC_SUCCESS;
    // Without a lookup the variables keep the numbers the last evaluation left in them, or the 0
    // they got from the parse. The callback runs while the lock is held, so it must not parse or
    // evaluate this same expression: that would wait for a semaphore this call gives back only
    // later.
    if (queryVariable) {
        try {
            rc = FetchVariables(expression, log, queryVariable, context);
        } catch (const std::bad_alloc &) {
            rc = FAIL(RC_OUT_OF_MEMORY);
        }
        if (rc != RC_SUCCESS)
            return rc; // reported where it happened
    }

    expression->cancel = cancel;
    expression->cancelContext = cancelContext;
    expression->breakChecks = 0;
    double result = 0;
    int code = ExpEvaluate(expression->parsedExpression, &result);
    // The cancel callback and its context belong to this call only; they are cleared before the
    // lock is let go.
    expression->cancel = nullptr;
    expression->cancelContext = nullptr;
    if (code != EXPEVAL_OK) {
        const char *utf8 = nullptr;
        StringQueryUTF8String(expression->text, &utf8);
        return LibraryFailure(code, RC_EXPR_ERROR_EVALUATING_EXPRESSION, log, utf8 ? utf8 : "");
    }
    // A null value still runs the evaluation, so a caller can learn whether the expression works
    // without taking the number.
    if (value == nullptr)
        return RC_SUCCESS;
    return StoreResult(result, value, type);
}

RC ExpressionEvaluate(Expression *expression, LogSrc *log, FNQUERYVARIABLE queryVariable, void *context, Value *value,
                      VALUE_TYPE type)
{
    return ExpressionEvaluateCancellable(expression, log, queryVariable, context, value, type, nullptr, nullptr);
}

RC ExpressionQueryHasVariables(Expression *expression, bool *hasVariables)
{
    // Asks the iterator for a first entry and ignores its contents. The text "2 + M_PI" has no
    // variables, since constants live in a list of their own, while "unlimited" and a name the
    // text itself assigns do count.
    if (expression == nullptr || hasVariables == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *hasVariables = expression->variables != nullptr && ExpValueListIterate(expression->variables, nullptr, nullptr,
                                                                            nullptr, nullptr, nullptr) == EXPEVAL_OK;
    return RC_SUCCESS;
}

RC ExpressionQueryErrorPosition(Expression *expression, int32_t *start, int32_t *end)
{
    if (expression == nullptr || start == nullptr || end == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *start = expression->errorStart;
    *end = expression->errorEnd;
    return RC_SUCCESS;
}

RC ExpressionQueryText(Expression *expression, HSTRING *text)
{
    if (expression == nullptr || text == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *text = expression->text;
    return RC_SUCCESS;
}

RC ExpressionQueryVariableNames(Expression *expression, HSTRING const **names, int32_t *count)
{
    if (expression == nullptr || names == nullptr || count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (!expression->parsed) {
        TRACE_ERROR("Expression is not parsed");
        return FAIL(RC_INVALID_CONTEXT);
    }
    if (!expression->namesCollected) {
        Locked locked(expression->lock);
        if (locked.rc() != RC_SUCCESS)
            return FAIL(locked.rc());
        if (!expression->namesCollected) { // another thread may have collected them meanwhile
            // An earlier attempt may have failed halfway and left some names behind.
            ReleaseNames(expression);
            ExpValueEntry *entry = nullptr;
            const char *name = nullptr;
            double *address = nullptr;
            // The walk goes from the newest entry to the oldest. For "a + this.b" the parser meets
            // a first, so the names come out as b, a and the local flags as 1, 0.
            while (ExpValueListIterate(expression->variables, entry, &entry, &name, nullptr, &address) == EXPEVAL_OK) {
                const size_t prefix = sizeof kThisPrefix - 1;
                const bool local = std::strncmp(name, kThisPrefix, prefix) == 0;
                if (local)
                    name += prefix;
                HSTRING string = nullptr;
                RC rc = StringCreateFromUtf8String(&string, nullptr, name);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                try {
                    // The string is pushed last: if one of the three calls throws, no vector owns
                    // it yet and the handler may destroy it. The vectors can then differ in
                    // length, but namesCollected stays false and the next attempt starts by
                    // clearing them.
                    expression->variableLocal.push_back(local);
                    expression->variableReadFirst.push_back(
                        ExpVariableReadBeforeAssigned(expression->parsedExpression, address));
                    expression->variableNames.push_back(string);
                } catch (const std::bad_alloc &) {
                    StringDestroy(string);
                    return FAIL(RC_OUT_OF_MEMORY);
                }
            }
            expression->namesCollected = true;
        }
    }
    *names = expression->variableNames.data();
    *count = static_cast<int32_t>(expression->variableNames.size());
    return RC_SUCCESS;
}

namespace {

// A flag the expression keeps for each of its variable names.
RC queryVariableFlag(Expression *expression, int32_t index, std::vector<char> _Expression::*flags, bool *flag)
{
    if (flag == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRING const *names = nullptr;
    int32_t count = 0;
    // Asking for the names first makes sure the flags have been collected, and gives the count
    // that index is checked against.
    RC rc = ExpressionQueryVariableNames(expression, &names, &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (index < 0 || index >= count)
        return FAIL(RC_OUT_OF_RANGE);
    *flag = (expression->*flags)[static_cast<size_t>(index)] != 0;
    return RC_SUCCESS;
}

} // namespace

RC ExpressionQueryVariableIsLocal(Expression *expression, int32_t index, bool *local)
{
    return queryVariableFlag(expression, index, &_Expression::variableLocal, local);
}

RC ExpressionQueryVariableIsReadFirst(Expression *expression, int32_t index, bool *readFirst)
{
    return queryVariableFlag(expression, index, &_Expression::variableReadFirst, readFirst);
}

// ---- bindings ----------------------------------------------------------------------------

struct _ExpressionBinding {
    // A counted reference, which keeps the generation counter readable for as long as the binding
    // exists.
    Expression *source = nullptr;
    uint32_t generation = 0;
    ExpFunctionList *functions = nullptr;
    ExpValueList *variables = nullptr;
    ExpValueList *constants = nullptr;
    ExpParsed *parsed = nullptr;
    std::vector<double *> addresses; // per variable, in the order of the list
    std::vector<std::string> names;  // as written
    std::vector<char> unlimited;
    std::vector<char> readFirst; // per variable: may be read before the expression assigns it
    std::string text;            // for the messages of a failed evaluation
    int64_t breakChecks = 0;
};

namespace {

int BindingBreakCheck(ExpParsed *, void *userData)
{
    // A binding has no cancel callback, so the node budget alone stops a loop without end.
    auto *binding = static_cast<ExpressionBinding *>(userData);
    return SpentNodeBudget(&binding->breakChecks) ? 1 : 0;
}

void FreeBinding(ExpressionBinding *binding)
{
    ExpParsedFree(binding->parsed);
    ExpFunctionListFree(binding->functions);
    ExpValueListFree(binding->constants);
    ExpValueListFree(binding->variables);
    if (binding->source)
        ExpressionDestroy(binding->source);
    delete binding;
}

} // namespace

RC ExpressionBindingCreate(ExpressionBinding **binding, Expression *expression)
{
    if (binding == nullptr || expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    ExpressionBinding *b = new (std::nothrow) ExpressionBinding();
    if (b == nullptr)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = RC_SUCCESS;
    try {
        // The lock is held through the whole second parse, so the text and the generation taken
        // here belong to the same parse of the expression.
        Locked locked(expression->lock);
        if (locked.rc() != RC_SUCCESS) {
            // Nothing is attached to the binding yet, not even the reference, so a plain delete is
            // enough here and below.
            delete b;
            return FAIL(locked.rc());
        }
        if (!expression->parsed) {
            delete b;
            TRACE_ERROR("Expression is not parsed");
            return FAIL(RC_INVALID_CONTEXT);
        }
        expression->references.fetch_add(1);
        b->source = expression;
        b->generation = expression->generation.load(std::memory_order_acquire);
        const char *utf8 = nullptr;
        if (StringQueryUTF8String(expression->text, &utf8) != RC_SUCCESS || utf8 == nullptr)
            rc = FAIL(RC_INVALID_CONTEXT);
        int code = EXPEVAL_OK;
        if (rc == RC_SUCCESS) {
            b->text = utf8;
            code = ExpFunctionListCreate(&b->functions);
        }
        if (rc == RC_SUCCESS && code == EXPEVAL_OK)
            code = ExpFunctionListAddDefaults(b->functions);
        if (rc == RC_SUCCESS && code == EXPEVAL_OK)
            code = ExpValueListCreate(&b->constants);
        if (rc == RC_SUCCESS && code == EXPEVAL_OK)
            code = ExpValueListAddDefaultConstants(b->constants);
        if (rc == RC_SUCCESS && code == EXPEVAL_OK)
            code = ExpValueListCreate(&b->variables);
        if (rc == RC_SUCCESS && code == EXPEVAL_OK)
            code = ExpParsedCreate(&b->parsed, b->functions, b->variables, b->constants, BindingBreakCheck, b);
        if (rc == RC_SUCCESS && code == EXPEVAL_OK)
            code = ExpParse(b->parsed, utf8);
        // The expression itself parsed this text successfully, so a failure other than lack of
        // memory is answered with the general code.
        if (rc == RC_SUCCESS && code != EXPEVAL_OK)
            rc = FAIL(code == EXPEVAL_E_MEMORY ? RC_OUT_OF_MEMORY : RC_INVALID_CONTEXT);
        ExpValueEntry *entry = nullptr;
        const char *name = nullptr;
        double *address = nullptr;
        // Fills four vectors in step; their common index is the slot number by which the caller
        // passes numbers and found. The list does not change after this parse, so the stored
        // addresses stay valid until the binding is freed.
        while (rc == RC_SUCCESS &&
               ExpValueListIterate(b->variables, entry, &entry, &name, nullptr, &address) == EXPEVAL_OK) {
            b->addresses.push_back(address);
            b->names.emplace_back(name);
            b->unlimited.push_back(std::strcmp(name, kUnlimited) == 0);
            b->readFirst.push_back(ExpVariableReadBeforeAssigned(b->parsed, address));
        }
    } catch (const std::bad_alloc &) {
        rc = FAIL(RC_OUT_OF_MEMORY);
    }
    if (rc != RC_SUCCESS) {
        // The lock's scope has ended by now, so giving back the reference here does not happen
        // while this thread holds the semaphore.
        FreeBinding(b);
        return rc;
    }
    *binding = b;
    return RC_SUCCESS;
}

RC ExpressionBindingDestroy(ExpressionBinding *binding)
{
    if (binding == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    FreeBinding(binding);
    return RC_SUCCESS;
}

bool ExpressionBindingIsCurrent(const ExpressionBinding *binding)
{
    return binding && binding->source->generation.load(std::memory_order_acquire) == binding->generation;
}

int32_t ExpressionBindingVariableCount(const ExpressionBinding *binding)
{
    return binding ? static_cast<int32_t>(binding->names.size()) : 0;
}

const char *ExpressionBindingVariableName(const ExpressionBinding *binding, int32_t index)
{
    if (!binding || index < 0 || static_cast<size_t>(index) >= binding->names.size())
        return nullptr;
    return binding->names[static_cast<size_t>(index)].c_str();
}

bool ExpressionBindingVariableIsUnlimited(const ExpressionBinding *binding, int32_t index)
{
    return binding && index >= 0 && static_cast<size_t>(index) < binding->unlimited.size() &&
           binding->unlimited[static_cast<size_t>(index)] != 0;
}

RC ExpressionBindingEvaluateNumber(ExpressionBinding *binding, LogSrc *log, const double *numbers, const bool *found,
                                   double *result)
{
    if (binding == nullptr || result == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    size_t count = binding->addresses.size();
    if (count > 0 && (numbers == nullptr || found == nullptr))
        return FAIL(RC_INVALID_PARAMETER);
    // Every slot is written before each run, so a value the expression assigned last time does not
    // carry over: "n = n + 1; n" with the number 4 gives 5 on every call.
    for (size_t i = 0; i < count; i++) {
        // The caller's numbers[i] and found[i] are not looked at for this slot, but the arrays
        // must still have a place for it, because later slots keep their index.
        if (binding->unlimited[i]) {
            *binding->addresses[i] = -1.0;
            continue;
        }
        if (!found[i] && log && binding->readFirst[i]) {
            RC logRc = LogSrcMessage(log, 0, nullptr, kCategory, 1, SEVERITY_ERROR, "Variable '%s' not found",
                                     binding->names[i].c_str());
            if (logRc != RC_SUCCESS)
                REPORT_RC(logRc);
        }
        *binding->addresses[i] = found[i] ? numbers[i] : 0.0;
    }
    binding->breakChecks = 0;
    *result = 0;
    int code = ExpEvaluate(binding->parsed, result);
    if (code != EXPEVAL_OK)
        return LibraryFailure(code, RC_EXPR_ERROR_EVALUATING_EXPRESSION, log, binding->text.c_str());
    return RC_SUCCESS;
}

RC ExpressionBindingEvaluate(ExpressionBinding *binding, LogSrc *log, const double *numbers, const bool *found,
                             Value *value, VALUE_TYPE type)
{
    double result = 0;
    RC rc = ExpressionBindingEvaluateNumber(binding, log, numbers, found, &result);
    if (rc != RC_SUCCESS || value == nullptr)
        return rc;
    return StoreResult(result, value, type);
}
