// The expression evaluator: a tokenizer, a parser into a node tree over three
// name lists (functions, variables, constants) and an evaluator over doubles.
// It knows nothing of the rest of the core; `Expression` wraps it.
#ifndef TRELLAN_QOEXPEVAL_H
#define TRELLAN_QOEXPEVAL_H

#include <cstdint>

// The evaluator's own result codes; `ExpressionMapLibraryError` turns them into RCs.
enum {
    EXPEVAL_OK = 0,
    EXPEVAL_E_GENERIC = -1, // parse failure without a code of its own
    EXPEVAL_E_MEMORY = 1,
    EXPEVAL_E_NULL_POINTER = 2,
    EXPEVAL_E_NOT_FOUND = 3,
    EXPEVAL_E_COMMENT_TAGS = 4,
    EXPEVAL_E_INVALID_CHARACTER = 5,
    EXPEVAL_E_EXISTS = 6,
    EXPEVAL_E_PARSED_UNSUCCESSFULLY = 7,
    EXPEVAL_E_PARSED_SUCCESSFULLY = 8,
    EXPEVAL_E_EMPTY = 9,
    EXPEVAL_E_PARENTHESIS = 10,
    EXPEVAL_E_SYNTAX = 11,
    EXPEVAL_E_SEMICOLON = 12,
    EXPEVAL_E_BAD_IDENTIFIER = 13,
    EXPEVAL_E_NO_SUCH_FUNCTION = 14,
    EXPEVAL_E_ARGUMENT_COUNT = 15,
    EXPEVAL_E_NOT_PARSED = 16,
    EXPEVAL_E_ASSIGNMENT = 17,
    EXPEVAL_E_DIVISION_BY_ZERO = 18,
    EXPEVAL_E_NO_VARIABLE_LIST = 19,
    EXPEVAL_E_BROKEN = 20,
    EXPEVAL_E_ASSIGN_CONSTANT = 21,
    EXPEVAL_E_CONSTANT_REFERENCE = 22,
    EXPEVAL_E_BAD_VALUE = 23,
};

// Limits on what a text from a file or grammar may demand of the parser and the
// evaluator's recursion; exceeding either is a syntax error (EXPEVAL_E_SYNTAX).
enum {
    EXPEVAL_MAX_TOKENS = 10000,    // tokens of one text, the closing ";" included
    EXPEVAL_MAX_NESTING = 1000,    // nested ranges: parentheses, operands, arguments
    EXPEVAL_MAX_NAME_LENGTH = 255, // longest identifier or number
    EXPEVAL_BREAK_PERIOD = 100000, // nodes between two calls of the break function
};

// Ids of the built-in functions, the order in which the default list adds them.
enum {
    EXPEVAL_FN_ABS = 1,
    EXPEVAL_FN_MOD,
    EXPEVAL_FN_IPART,
    EXPEVAL_FN_FPART,
    EXPEVAL_FN_MIN,
    EXPEVAL_FN_MAX,
    EXPEVAL_FN_POW,
    EXPEVAL_FN_SQRT,
    EXPEVAL_FN_SIN,
    EXPEVAL_FN_SINH,
    EXPEVAL_FN_ASIN,
    EXPEVAL_FN_COS,
    EXPEVAL_FN_COSH,
    EXPEVAL_FN_ACOS,
    EXPEVAL_FN_TAN,
    EXPEVAL_FN_TANH,
    EXPEVAL_FN_ATAN,
    EXPEVAL_FN_ATAN2,
    EXPEVAL_FN_LOG,
    EXPEVAL_FN_POW10,
    EXPEVAL_FN_LN,
    EXPEVAL_FN_EXP,
    EXPEVAL_FN_LOGN,
    EXPEVAL_FN_CEIL,
    EXPEVAL_FN_FLOOR,
    EXPEVAL_FN_RAND,
    EXPEVAL_FN_RANDOM,
    EXPEVAL_FN_RANDOMIZE,
    EXPEVAL_FN_DEG,
    EXPEVAL_FN_RAD,
    EXPEVAL_FN_RECTTOPOLR,
    EXPEVAL_FN_RECTTOPOLA,
    EXPEVAL_FN_POLTORECTX,
    EXPEVAL_FN_POLTORECTY,
    EXPEVAL_FN_IF,
    EXPEVAL_FN_SELECT,
    EXPEVAL_FN_EQUAL,
    EXPEVAL_FN_ABOVE,
    EXPEVAL_FN_BELOW,
    EXPEVAL_FN_AVG,
    EXPEVAL_FN_CLIP,
    EXPEVAL_FN_CLAMP,
    EXPEVAL_FN_PNTCHANGE,
    EXPEVAL_FN_POLY,
    EXPEVAL_FN_AND,
    EXPEVAL_FN_OR,
    EXPEVAL_FN_NOT,
    EXPEVAL_FN_FOR,
    EXPEVAL_FN_MANY,
    EXPEVAL_FN_COUNT = EXPEVAL_FN_MANY
};

struct _ExpFunctionList;
typedef struct _ExpFunctionList ExpFunctionList;
struct _ExpValueList;
typedef struct _ExpValueList ExpValueList;
struct _ExpValueEntry;
typedef struct _ExpValueEntry ExpValueEntry;
struct _ExpParsed;
typedef struct _ExpParsed ExpParsed; // a parsed expression
struct _ExpNode;
typedef struct _ExpNode ExpNode;

// A function supplied by the caller: evaluates what it needs of its value
// arguments through ExpEvaluateArgument and writes its result to out.
typedef int (*FNEXPFUNCTION)(ExpParsed *parsed, const ExpNode *arguments, int argumentCount, double *const *references,
                             int referenceCount, double *out);
// Consulted every EXPEVAL_BREAK_PERIOD + 1 nodes; non-zero stops the evaluation with EXPEVAL_E_BROKEN.
typedef int (*FNEXPBREAK)(ExpParsed *parsed, void *userData);

// Function lists.  -1 as a limit means none.
int ExpFunctionListCreate(ExpFunctionList **list);
void ExpFunctionListFree(ExpFunctionList *list);
int ExpFunctionListAdd(ExpFunctionList *list, const char *name, FNEXPFUNCTION function, int32_t id,
                       int32_t minArguments, int32_t maxArguments, int32_t minReferences, int32_t maxReferences);
int ExpFunctionListFind(const ExpFunctionList *list, const char *name, FNEXPFUNCTION *function, int32_t *id,
                        int32_t *minArguments, int32_t *maxArguments, int32_t *minReferences, int32_t *maxReferences);
// Adds the 49 built-in functions.
int ExpFunctionListAddDefaults(ExpFunctionList *list);

// Value lists (variables and constants).  The address of an entry's double stays
// valid until the list is freed.
int ExpValueListCreate(ExpValueList **list);
void ExpValueListFree(ExpValueList *list);
int ExpValueListAdd(ExpValueList *list, const char *name, double value);
int ExpValueListFind(ExpValueList *list, const char *name, double **address);
// The first entry (after == null) or the one following after; EXPEVAL_E_NOT_FOUND past the end.
// The list runs from the entry added last to the one added first.
int ExpValueListIterate(ExpValueList *list, const ExpValueEntry *after, ExpValueEntry **entry, const char **name,
                        double *value, double **address);
// Adds the 14 constants M_E ... M_1_SQRT2.
int ExpValueListAddDefaultConstants(ExpValueList *list);

// Parsed expressions.  The lists stay owned by the caller and must outlive the record.
int ExpParsedCreate(ExpParsed **parsed, ExpFunctionList *functions, ExpValueList *variables, ExpValueList *constants,
                    FNEXPBREAK breakFunction, void *breakUserData);
void ExpParsedFree(ExpParsed *parsed);
// Parses a UTF-8 text; a record parses once.
int ExpParse(ExpParsed *parsed, const char *text);
// Every successful evaluation writes *out.  An output the language leaves as
// it was (a for loop whose body never runs, randomize) keeps the value an
// earlier statement wrote; with none, the loop gives its start argument's
// value and randomize 0.
int ExpEvaluate(ExpParsed *parsed, double *out);
// Whether an evaluation may read the variable whose value lies at address
// (from the variable list) before the expression assigns it: false for one
// that every path assigns first, whose value from outside is never used
// (y = 2; y).  True when unknown.
bool ExpVariableReadBeforeAssigned(const ExpParsed *parsed, const double *address);
// Character positions (0-based, end inclusive) of the last parse failure, -1 when unknown.
int ExpQueryErrorPosition(const ExpParsed *parsed, int32_t *start, int32_t *end);
void *ExpQueryBreakUserData(const ExpParsed *parsed);
// For caller-supplied functions: evaluates the value argument at index into
// out, which it always writes when it succeeds.
int ExpEvaluateArgument(ExpParsed *parsed, const ExpNode *arguments, int index, double *out);

#endif
