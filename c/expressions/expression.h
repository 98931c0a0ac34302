// Expression: one arithmetic expression of a grammar or of the user (lengths,
// repeat counts, value expressions, the go-to field), parsed once and evaluated
// many times with variable values supplied by the caller.
#ifndef TRELLAN_EXPRESSION_H
#define TRELLAN_EXPRESSION_H

#include "qortypes.h"
#include "value.h"

#include <cstdint>

struct _LogSrc;
typedef struct _LogSrc LogSrc;

struct _Expression;
typedef struct _Expression Expression;

// Variable lookup of one evaluation: fills value with a number and sets found.
// It must keep neither the name nor the value.
typedef RC (*FNQUERYVARIABLE)(Expression *expression, HSTRING name, Value *value, void *context, bool *found);
// Asked at every break check of an evaluation; true stops the evaluation.
typedef bool (*FNEXPRESSIONCANCEL)(void *context);

// Nodes one evaluation may visit before it is stopped as runaway (a for loop
// without end); checked at the evaluator's break checks, so it is approximate.
#define EXPRESSION_NODE_BUDGET 50000000LL

RC ExpressionCreate(Expression **expression, LogSrc *log);
RC ExpressionDestroy(Expression *expression);
// Another reference to the expression, let go with ExpressionDestroy.
RC ExpressionCreateReference(Expression **reference, Expression *expression);
RC ExpressionParse(Expression *expression, HSTRING text);
// Stores the result as VALUE_NUMBER_FLOAT, _SIGNED or _UNSIGNED (other types
// store nothing).  NaN converts to 0; out-of-range values saturate.
RC ExpressionEvaluate(Expression *expression, LogSrc *log, FNQUERYVARIABLE queryVariable, void *context, Value *value,
                      VALUE_TYPE type);
// The same, stopped with RC_EXPR_BROKEN when cancel says so or the node budget runs out.
RC ExpressionEvaluateCancellable(Expression *expression, LogSrc *log, FNQUERYVARIABLE queryVariable, void *context,
                                 Value *value, VALUE_TYPE type, FNEXPRESSIONCANCEL cancel, void *cancelContext);
RC ExpressionQueryHasVariables(Expression *expression, bool *hasVariables);
RC ExpressionQueryErrorPosition(Expression *expression, int32_t *start, int32_t *end);
// No reference is taken; none before the first parse.
RC ExpressionQueryText(Expression *expression, HSTRING *text);
// The names of the last parse's variables, each without a leading "this.", most
// recently met first; owned by the expression until its next parse.
RC ExpressionQueryVariableNames(Expression *expression, HSTRING const **names, int32_t *count);
// Whether the name at index of those names was written with "this.": such a
// name stands only for a value of the structure being mapped.
RC ExpressionQueryVariableIsLocal(Expression *expression, int32_t index, bool *local);
// Whether an evaluation may read the variable at index of those names before
// the expression assigns it: false for one that every path assigns first
// (y = 2; y), which needs no value from outside and is not missed.
RC ExpressionQueryVariableIsReadFirst(Expression *expression, int32_t index, bool *readFirst);
// A private evaluator of one expression, for a caller that evaluates it many
// times on one thread (the mapper, per run): it parses the text once more into
// state of its own, so that an evaluation takes no lock, and its variables are
// slots in the order of ExpressionQueryVariableNames, filled by the caller with
// numbers, so that it converts and looks up no names.  It holds a reference to
// the expression.
typedef struct _ExpressionBinding ExpressionBinding;
RC ExpressionBindingCreate(ExpressionBinding **binding, Expression *expression);
RC ExpressionBindingDestroy(ExpressionBinding *binding);
// False once the expression was parsed again: the binding must be made anew.
bool ExpressionBindingIsCurrent(const ExpressionBinding *binding);
int32_t ExpressionBindingVariableCount(const ExpressionBinding *binding);
// The name as written (with a leading "this."); "unlimited" needs no slot.
const char *ExpressionBindingVariableName(const ExpressionBinding *binding, int32_t index);
bool ExpressionBindingVariableIsUnlimited(const ExpressionBinding *binding, int32_t index);
// As ExpressionEvaluate with a lookup that answered numbers[i] (found[i]) for
// variable i: a variable not found is 0 and said in the log.
RC ExpressionBindingEvaluate(ExpressionBinding *binding, LogSrc *log, const double *numbers, const bool *found,
                             Value *value, VALUE_TYPE type);
// The same, the result the number it is, before it is stored as a type.
RC ExpressionBindingEvaluateNumber(ExpressionBinding *binding, LogSrc *log, const double *numbers, const bool *found,
                                   double *result);
// Evaluator code to RC: EXPEVAL_E_MEMORY..EXPEVAL_E_BAD_VALUE to
// RC_EXPR_MEMORY_ALLOCATION_FAILED..RC_EXPR_BAD_VALUE, EXPEVAL_E_GENERIC to
// defaultRc, anything else to RC_SUCCESS.
RC ExpressionMapLibraryError(int code, RC defaultRc, RC *rc);

// The explicit rules by which a result double becomes an integer.
int64_t ExpressionDoubleToSigned(double value);
uint64_t ExpressionDoubleToUnsigned(double value);

#endif
