// The expression evaluator: tokenizer, range-splitting parser and tree evaluator.
#include "qoexpeval.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// Turns expression text into a tree of nodes and computes a number from it. ExpParse cuts the text
// into tokens, splits the token ranges at their weakest operator into nodes, and then works out
// which variables may be read before they are assigned; ExpEvaluate walks the tree. Names are
// resolved while parsing: nodes keep the addresses of doubles in the value lists, so the lists
// must outlive the tree, and a caller sets a variable by writing to its address. Each ExpParsed
// takes one parse attempt and any number of evaluations, one at a time.
enum TokenKind {
    TOKEN_OPEN = 1,
    TOKEN_CLOSE = 2,
    TOKEN_IDENTIFIER = 3,
    TOKEN_NUMBER = 4,
    TOKEN_PLUS = 5,
    TOKEN_MINUS = 6,
    TOKEN_TIMES = 7,
    TOKEN_DIVIDE = 8,
    TOKEN_REFERENCE = 9,
    TOKEN_END = 10,
    TOKEN_COMMA = 11,
    TOKEN_ASSIGN = 12,
    TOKEN_POWER = 13,
};

// The binary kinds have two children, negation and assignment one, statements one per statement,
// and a call one per value argument. A number uses the node's number and a value its target. Unary
// plus and parentheses leave no node of their own.
enum NodeKind {
    NODE_STATEMENTS = 1,
    NODE_ADD = 2,
    NODE_SUBTRACT = 3,
    NODE_MULTIPLY = 4,
    NODE_DIVIDE = 5,
    NODE_POWER = 6,
    NODE_NEGATE = 7,
    NODE_NUMBER = 8,
    NODE_VALUE = 9,
    NODE_ASSIGN = 10,
    NODE_CALL = 11,
};

// start and end are inclusive positions in characters, not bytes, as error messages need them.
// number is filled for number tokens and name for identifiers.
struct Token {
    int kind = 0;
    int32_t start = 0;
    int32_t end = 0;
    double number = 0;
    std::string name;
};

constexpr double kPi = 3.141592653589793;

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(unsigned char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The dot belongs to names, so "this.size" is a single identifier and not a member access.
bool IsNameChar(unsigned char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '.'; }

bool IsValidName(const char *name)
{
    if (name == nullptr || *name == '\0')
        return false;
    for (const char *p = name; *p; ++p)
        if (!IsNameChar(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Integer part of a double as a 32-bit two's-complement number: truncation
// toward zero, saturated to 64 bits, then wrapped; NaN counts as 0.
uint32_t WrapToUint32(double value)
{
    if (std::isnan(value))
        return 0;
    // At saturation the low 32 bits of the largest 64-bit number are all ones and those of the
    // smallest are all zeros, which is what these two cases return. Within range, 4294967297 wraps
    // to 1 and -1 to 0xFFFFFFFF.
    if (value >= 9223372036854775808.0)
        return 0xFFFFFFFFu;
    if (value < -9223372036854775808.0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

double ToSigned32(uint32_t value)
{
    // Reads the top bit as a sign: 0xFFFFFFFF gives -1 and 0x7FFFFFFF stays 2147483647.
    return value >= 0x80000000u ? static_cast<double>(value) - 4294967296.0 : static_cast<double>(value);
}

int64_t MonotonicMilliseconds()
{
    // The origin is taken on the first call, so the result counts from then and not from the start
    // of the process.
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Part of every randomize seed, shared by all threads, so that two calls within the same
// millisecond still use different factors.
std::atomic<int64_t> g_randomizeCounter{0};

// A maximum of -1 means no upper limit. The built-ins take a fixed number of references, so
// minReferences and maxReferences agree in each row.
struct Builtin {
    const char *name;
    int32_t minArguments, maxArguments, minReferences, maxReferences;
};
// Indexed by id - 1.
const Builtin kBuiltins[EXPEVAL_FN_COUNT] = {
    {"abs", 1, 1, 0, 0},        {"mod", 2, 2, 0, 0},        {"ipart", 1, 1, 0, 0},      {"fpart", 1, 1, 0, 0},
    {"min", 1, -1, 0, 0},       {"max", 1, -1, 0, 0},       {"pow", 2, 2, 0, 0},        {"sqrt", 1, 1, 0, 0},
    {"sin", 1, 1, 0, 0},        {"sinh", 1, 1, 0, 0},       {"asin", 1, 1, 0, 0},       {"cos", 1, 1, 0, 0},
    {"cosh", 1, 1, 0, 0},       {"acos", 1, 1, 0, 0},       {"tan", 1, 1, 0, 0},        {"tanh", 1, 1, 0, 0},
    {"atan", 1, 1, 0, 0},       {"atan2", 2, 2, 0, 0},      {"log", 1, 1, 0, 0},        {"pow10", 1, 1, 0, 0},
    {"ln", 1, 1, 0, 0},         {"exp", 1, 1, 0, 0},        {"logn", 2, 2, 0, 0},       {"ceil", 1, 1, 0, 0},
    {"floor", 1, 1, 0, 0},      {"rand", 0, 0, 1, 1},       {"random", 2, 2, 1, 1},     {"randomize", 0, 0, 1, 1},
    {"deg", 1, 1, 0, 0},        {"rad", 1, 1, 0, 0},        {"recttopolr", 2, 2, 0, 0}, {"recttopola", 2, 2, 0, 0},
    {"poltorectx", 2, 2, 0, 0}, {"poltorecty", 2, 2, 0, 0}, {"if", 3, 3, 0, 0},         {"select", 3, 4, 0, 0},
    {"equal", 2, 2, 0, 0},      {"above", 2, 2, 0, 0},      {"below", 2, 2, 0, 0},      {"avg", 1, -1, 0, 0},
    {"clip", 3, 3, 0, 0},       {"clamp", 3, 3, 0, 0},      {"pntchange", 5, 5, 0, 0},  {"poly", 2, -1, 0, 0},
    {"and", 2, 2, 0, 0},        {"or", 2, 2, 0, 0},         {"not", 1, 1, 0, 0},        {"for", 4, -1, 0, 0},
    {"many", 1, -1, 0, 0},
};

// A built-in id with counts its implementation can serve, whatever limits the
// list entry claims.
bool BuiltinAccepts(int32_t id, int values, int references)
{
    if (id < 1 || id > EXPEVAL_FN_COUNT)
        return true; // evaluation refuses it with EXPEVAL_E_GENERIC
    // The evaluator reads fixed places such as children[2] or references[0] without looking at the
    // counts. A list entry can pair a built-in id with looser limits of its own, so the counts are
    // held against this table as well.
    const Builtin &b = kBuiltins[id - 1];
    return values >= b.minArguments && (b.maxArguments == -1 || values <= b.maxArguments) &&
           references == b.minReferences;
}

} // namespace

// Children are held by value, so a node owns its whole subtree. target and references only borrow
// addresses from the value lists. A null function means that builtinId selects the implementation.
struct _ExpNode {
    int kind = 0;
    int32_t builtinId = 0;
    double number = 0;
    double *target = nullptr; // value reference and assignment
    FNEXPFUNCTION function = nullptr;
    std::vector<_ExpNode> children; // operands, statements or value arguments
    std::vector<double *> references;
};

struct FunctionEntry {
    std::string name;
    FNEXPFUNCTION function;
    int32_t id;
    int32_t minArguments, maxArguments, minReferences, maxReferences;
};

struct _ExpFunctionList {
    std::vector<FunctionEntry> entries; // in the order added; the list's front is the back
    // The built-in functions, shared by every list that has them, added
    // before the list's own entries.
    const std::vector<FunctionEntry> *defaults = nullptr;

    // Searches the list's own entries first and then the shared defaults, newest first in both.
    // Names are compared exactly, including case.
    const FunctionEntry *find(const char *name) const
    {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->name == name)
                return &*it;
        if (defaults)
            for (auto it = defaults->rbegin(); it != defaults->rend(); ++it)
                if (it->name == name)
                    return &*it;
        return nullptr;
    }
};

struct _ExpValueEntry {
    std::string name;
    double value = 0;
    double *elsewhere = nullptr; // when set, lookups give this double instead
    // The entry's place in its list, which lets the iterator step on from an entry without
    // searching for it.
    size_t index = 0;

    double *address() { return elsewhere ? elsewhere : &value; }
};

// Entries are added but not removed one by one, so an address handed out stays good until the list
// is freed.
struct _ExpValueList {
    // Entries are allocated one by one so that their addresses outlive growth.
    std::vector<std::unique_ptr<_ExpValueEntry>> entries;

    _ExpValueEntry *find(const std::string &name) const
    {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if ((*it)->name == name)
                return it->get();
        return nullptr;
    }
};

// The three lists are borrowed and may be null. Both result flags are 0 until ExpParse sets one of
// them, after which the object accepts no further parse.
struct _ExpParsed {
    ExpFunctionList *functions = nullptr;
    ExpValueList *variables = nullptr;
    ExpValueList *constants = nullptr;
    std::unique_ptr<_ExpNode> root;
    FNEXPBREAK breakFunction = nullptr;
    void *breakUserData = nullptr;
    int32_t parsedSuccessfully = 0;
    int32_t parseFailed = 0;
    int32_t breakPeriod = EXPEVAL_BREAK_PERIOD;
    // Nodes left until the next break check. It starts at 0, so the very first node makes a check,
    // and it runs on from one evaluation to the next.
    int32_t breakCounter = 0;
    int32_t errorStart = -1;
    int32_t errorEnd = -1;
    // The variables an evaluation may read before it assigns them, found
    // after a successful parse (readKnown false when that failed).
    bool readKnown = false;
    std::set<const double *> readBeforeAssigned;
};

// ---------------------------------------------------------------- lists

int ExpFunctionListCreate(ExpFunctionList **list)
{
    if (list == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    *list = new (std::nothrow) ExpFunctionList();
    return *list ? EXPEVAL_OK : EXPEVAL_E_MEMORY;
}

void ExpFunctionListFree(ExpFunctionList *list) { delete list; }

int ExpFunctionListAdd(ExpFunctionList *list, const char *name, FNEXPFUNCTION function, int32_t id,
                       int32_t minArguments, int32_t maxArguments, int32_t minReferences, int32_t maxReferences)
{
    if (list == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    if (!IsValidName(name))
        return EXPEVAL_E_BAD_IDENTIFIER;
    // Looks through the shared defaults too, so a caller cannot replace a built-in by adding a
    // function of the same name. An entry with neither function nor id is accepted here, but a
    // call of it fails in the parser as an unknown function.
    if (list->find(name))
        return EXPEVAL_E_EXISTS;
    try {
        list->entries.push_back({name, function, id, minArguments, maxArguments, minReferences, maxReferences});
    } catch (const std::bad_alloc &) {
        return EXPEVAL_E_MEMORY;
    }
    return EXPEVAL_OK;
}

int ExpFunctionListFind(const ExpFunctionList *list, const char *name, FNEXPFUNCTION *function, int32_t *id,
                        int32_t *minArguments, int32_t *maxArguments, int32_t *minReferences, int32_t *maxReferences)
{
    if (list == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    if (name == nullptr || *name == '\0')
        return EXPEVAL_E_NOT_FOUND;
    const FunctionEntry *entry = list->find(name);
    if (entry == nullptr)
        return EXPEVAL_E_NOT_FOUND;
    // Each output is optional, and all stay untouched when the name is not found.
    if (function)
        *function = entry->function;
    if (id)
        *id = entry->id;
    if (minArguments)
        *minArguments = entry->minArguments;
    if (maxArguments)
        *maxArguments = entry->maxArguments;
    if (minReferences)
        *minReferences = entry->minReferences;
    if (maxReferences)
        *maxReferences = entry->maxReferences;
    return EXPEVAL_OK;
}

int ExpFunctionListAddDefaults(ExpFunctionList *list)
{
    if (list == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    // Every expression of a grammar starts with these: a fresh list shares
    // the table built once rather than building its own (a grammar file of
    // 50,000 elements makes as many lists while it is read).
    if (list->entries.empty() && list->defaults == nullptr) {
        // Built on first use; the initialization of a local static is safe against several threads
        // arriving at once. Ids are the table index plus 1, which leaves 0 free to mean no
        // built-in.
        static const std::vector<FunctionEntry> defaults = [] {
            ExpFunctionList built;
            for (int i = 0; i < EXPEVAL_FN_COUNT; ++i) {
                const Builtin &b = kBuiltins[i];
                ExpFunctionListAdd(&built, b.name, nullptr, i + 1, b.minArguments, b.maxArguments, b.minReferences,
                                   b.maxReferences);
            }
            return built.entries;
        }();
        // The additions above do not report a failure, so a table left short by lack of memory is
        // noticed by its size. The list then gets entries of its own below.
        if (defaults.size() == size_t(EXPEVAL_FN_COUNT)) {
            list->defaults = &defaults;
            return EXPEVAL_OK;
        }
    }
    // Also the way for a list that already has entries or the defaults. A name already present
    // stops the loop with EXPEVAL_E_EXISTS and the built-ins added before it remain; a second call
    // on the same list therefore fails at "abs".
    for (int i = 0; i < EXPEVAL_FN_COUNT; ++i) {
        const Builtin &b = kBuiltins[i];
        int code = ExpFunctionListAdd(list, b.name, nullptr, i + 1, b.minArguments, b.maxArguments, b.minReferences,
                                      b.maxReferences);
        if (code != EXPEVAL_OK)
            return code;
    }
    return EXPEVAL_OK;
}

int ExpValueListCreate(ExpValueList **list)
{
    if (list == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    *list = new (std::nothrow) ExpValueList();
    return *list ? EXPEVAL_OK : EXPEVAL_E_MEMORY;
}

void ExpValueListFree(ExpValueList *list) { delete list; }

static int AddValue(ExpValueList *list, const std::string &name, double value, _ExpValueEntry **added)
{
    try {
        // Checks neither the name nor duplicates; the callers have done so. If the vector cannot
        // grow, the unique_ptr still owns the entry and frees it.
        auto entry = std::make_unique<_ExpValueEntry>();
        entry->name = name;
        entry->value = value;
        entry->index = list->entries.size();
        list->entries.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        return EXPEVAL_E_MEMORY;
    }
    if (added)
        *added = list->entries.back().get();
    return EXPEVAL_OK;
}

int ExpValueListAdd(ExpValueList *list, const char *name, double value)
{
    if (list == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    if (!IsValidName(name))
        return EXPEVAL_E_BAD_IDENTIFIER;
    if (list->find(name))
        return EXPEVAL_E_EXISTS;
    return AddValue(list, name, value, nullptr);
}

int ExpValueListFind(ExpValueList *list, const char *name, double **address)
{
    if (list == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    if (name == nullptr || *name == '\0')
        return EXPEVAL_E_NOT_FOUND;
    _ExpValueEntry *entry = list->find(name);
    if (entry == nullptr)
        return EXPEVAL_E_NOT_FOUND;
    if (address)
        *address = entry->address();
    return EXPEVAL_OK;
}

int ExpValueListIterate(ExpValueList *list, const ExpValueEntry *after, ExpValueEntry **entry, const char **name,
                        double *value, double **address)
{
    if (list == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    size_t count = list->entries.size();
    size_t next; // index into entries, counted from the back
    // Walks from the newest entry to the oldest: after adding a, b and c it yields c, b, a. The
    // previous entry comes in by value as after, so a caller may use one variable both for it and
    // as the output.
    if (after == nullptr) {
        if (count == 0)
            return EXPEVAL_E_NOT_FOUND;
        next = count - 1;
    } else {
        // An entry of another list, or a cursor whose index does not lead back to itself, ends the
        // walk instead of continuing at a wrong place.
        if (after->index >= count || list->entries[after->index].get() != after)
            return EXPEVAL_E_NOT_FOUND;
        if (after->index == 0)
            return EXPEVAL_E_NOT_FOUND;
        next = after->index - 1;
    }
    _ExpValueEntry *e = list->entries[next].get();
    if (entry)
        *entry = e;
    if (name)
        *name = e->name.c_str();
    if (value)
        *value = *e->address();
    if (address)
        *address = e->address();
    return EXPEVAL_OK;
}

int ExpValueListAddDefaultConstants(ExpValueList *list)
{
    static const struct {
        const char *name;
        double value;
    } kConstants[] = {
        {"M_E", 2.718281828459045},
        {"M_LOG2E", 1.4426950408889634},
        {"M_LOG10E", 0.4342944819032518},
        {"M_LN2", 0.6931471805599453},
        {"M_LN10", 2.302585092994046},
        {"M_PI", 3.141592653589793},
        {"M_PI_2", 1.5707963267948966},
        {"M_PI_4", 0.7853981633974483},
        {"M_1_PI", 0.3183098861837907},
        {"M_2_PI", 0.6366197723675814},
        // The shorter value is the one grammars have always been evaluated with.
        {"M_1_SQRTPI", 0.56418958354776},
        {"M_2_SQRTPI", 1.1283791670955126},
        {"M_SQRT2", 1.4142135623730951},
        {"M_1_SQRT2", 0.7071067811865476},
    };
    // Goes through the checked addition, so calling this twice on one list fails with
    // EXPEVAL_E_EXISTS at the first constant.
    for (const auto &c : kConstants) {
        int code = ExpValueListAdd(list, c.name, c.value);
        if (code != EXPEVAL_OK)
            return code;
    }
    return EXPEVAL_OK;
}

// ---------------------------------------------------------------- parsed expressions

int ExpParsedCreate(ExpParsed **parsed, ExpFunctionList *functions, ExpValueList *variables, ExpValueList *constants,
                    FNEXPBREAK breakFunction, void *breakUserData)
{
    if (parsed == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    ExpParsed *p = new (std::nothrow) ExpParsed();
    if (p == nullptr)
        return EXPEVAL_E_MEMORY;
    // The lists are stored, not copied. Without a function list every call is an unknown function,
    // and without a variable list any name that is not a constant fails the parse.
    p->functions = functions;
    p->variables = variables;
    p->constants = constants;
    p->breakFunction = breakFunction;
    p->breakUserData = breakUserData;
    *parsed = p;
    return EXPEVAL_OK;
}

void ExpParsedFree(ExpParsed *parsed) { delete parsed; }

int ExpQueryErrorPosition(const ExpParsed *parsed, int32_t *start, int32_t *end)
{
    if (parsed == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    // Positions are -1 when nothing failed or when the error was returned without a place, as some
    // syntax errors are.
    if (start)
        *start = parsed->errorStart;
    if (end)
        *end = parsed->errorEnd;
    return EXPEVAL_OK;
}

void *ExpQueryBreakUserData(const ExpParsed *parsed) { return parsed ? parsed->breakUserData : nullptr; }

// ---------------------------------------------------------------- tokenizer

namespace {

class Tokenizer {
public:
    Tokenizer(const char *text, ExpParsed *parsed) : text_(text), parsed_(parsed) {}

    // Appends the tokens of the whole text and ends them with an end token, or returns the first
    // error after recording its position.
    int run(std::vector<Token> &tokens)
    {
        if (*text_ == '\0')
            return EXPEVAL_E_EMPTY;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(text_);
        size_t i = 0;
        int32_t position = 0; // in characters: UTF-8 continuation bytes do not count
        // The one way to move through the text, so that i (bytes) and position (characters) stay
        // in step. In a text of "#é", a line break and "$", the bad "$" is reported at 3 although
        // it is byte 4.
        auto advance = [&](size_t bytes) {
            for (size_t k = 0; k < bytes; ++k, ++i)
                if ((p[i] & 0xC0) != 0x80)
                    ++position;
        };
        while (p[i] != '\0') {
            unsigned char c = p[i];
            // A comment runs to the end of its line; the line break itself is skipped as white
            // space in the next round.
            if (c == '#') {
                while (p[i] != '\0' && p[i] != '\n' && p[i] != '\r')
                    advance(1);
                continue;
            }
            if (c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == '\v' || c == '\f') {
                advance(1);
                continue;
            }
            int single = SingleCharacterKind(c);
            if (single) {
                int code = add(tokens, single, position, position);
                if (code)
                    return code;
                advance(1);
                continue;
            }
            if (IsAsciiDigit(c) || c == '.' || IsAsciiLetter(c) || c == '_') {
                size_t length;
                Token token;
                // A digit or a dot starts a number and anything else here a name, so "2abc"
                // becomes the number 2 and the name abc, which the parser then refuses as two
                // operands side by side.
                if (IsAsciiDigit(c) || c == '.') {
                    token.kind = TOKEN_NUMBER;
                    length = ScanNumber(p + i, &token.number);
                } else {
                    token.kind = TOKEN_IDENTIFIER;
                    length = 1;
                    while (IsNameChar(p[i + length]))
                        ++length;
                }
                int32_t start = position;
                int32_t end = position + static_cast<int32_t>(length) - 1; // ASCII only
                // The limit covers numbers as well as names.
                if (length > EXPEVAL_MAX_NAME_LENGTH)
                    return fail(EXPEVAL_E_BAD_IDENTIFIER, start, end);
                if (token.kind == TOKEN_IDENTIFIER)
                    token.name.assign(text_ + i, length);
                int code = add(tokens, token.kind, start, end);
                if (code)
                    return code;
                tokens.back().number = token.number;
                tokens.back().name = std::move(token.name);
                advance(length);
                continue;
            }
            return fail(EXPEVAL_E_INVALID_CHARACTER, position, position);
        }
        // Text made of nothing but white space and comments counts as empty, the same as no text
        // at all.
        if (tokens.empty())
            return EXPEVAL_E_EMPTY;
        // Supplies the closing ";" when the text lacks it, so "a" and "a;" give the same kinds of
        // token and the parser may rely on every statement being closed.
        if (tokens.back().kind != TOKEN_END) {
            int code = add(tokens, TOKEN_END, position, position);
            if (code)
                return code;
        }
        return EXPEVAL_OK;
    }

private:
    // Returns 0 when the character is no token by itself, which works because the token kinds
    // start at 1.
    static int SingleCharacterKind(unsigned char c)
    {
        switch (c) {
        case '(':
            return TOKEN_OPEN;
        case ')':
            return TOKEN_CLOSE;
        case '+':
            return TOKEN_PLUS;
        case '-':
            return TOKEN_MINUS;
        case '*':
            return TOKEN_TIMES;
        case '/':
            return TOKEN_DIVIDE;
        case '&':
            return TOKEN_REFERENCE;
        case ';':
            return TOKEN_END;
        case ',':
            return TOKEN_COMMA;
        case '=':
            return TOKEN_ASSIGN;
        case '^':
            return TOKEN_POWER;
        default:
            return 0;
        }
    }

    // "0x" (lower-case x only) and hexadecimal digits, read as a signed 32-bit
    // number that saturates; otherwise digits, an optional point and digits.
    static size_t ScanNumber(const unsigned char *s, double *value)
    {
        size_t n = 0;
        if (s[0] == '0' && s[1] == 'x') {
            n = 2;
            int64_t v = 0;
            while (IsHexDigit(s[n])) {
                unsigned char d = s[n];
                int digit = IsAsciiDigit(d) ? d - '0' : (d | 0x20) - 'a' + 10;
                // Once v is past INT32_MAX further digits are skipped but still consumed, so v
                // stays far below the 64-bit limit. 0x7FFFFFFF gives 2147483647, and so does
                // 0x80000000.
                if (v <= INT32_MAX)
                    v = v * 16 + digit;
                ++n;
            }
            *value = static_cast<double>(v > INT32_MAX ? INT32_MAX : v);
            return n;
        }
        while (IsAsciiDigit(s[n]))
            ++n;
        if (s[n] == '.') {
            ++n;
            while (IsAsciiDigit(s[n]))
                ++n;
        }
        // from_chars: independent of the process's locale.
        double v = 0;
        const char *first = reinterpret_cast<const char *>(s);
        // The fixed format knows no exponent, and the scan above stops before a letter anyway:
        // "1e3" is read as 1 followed by the name e3.
        auto result = std::from_chars(first, first + n, v, std::chars_format::fixed);
        *value = (result.ec == std::errc() || result.ec == std::errc::result_out_of_range) ? v : 0;
        if (result.ec == std::errc::result_out_of_range)
            *value = HUGE_VAL;
        return n;
    }

    int add(std::vector<Token> &tokens, int kind, int32_t start, int32_t end)
    {
        // A cap on tokens bounds the memory and the work that one text can cause; passing it is
        // reported as a syntax error at the token that was too many.
        if (tokens.size() >= EXPEVAL_MAX_TOKENS)
            return fail(EXPEVAL_E_SYNTAX, start, end);
        try {
            tokens.emplace_back();
        } catch (const std::bad_alloc &) {
            return EXPEVAL_E_MEMORY;
        }
        tokens.back().kind = kind;
        tokens.back().start = start;
        tokens.back().end = end;
        return EXPEVAL_OK;
    }

    // Records where the error is and hands the code back, so that callers can return it in one
    // statement.
    int fail(int code, int32_t start, int32_t end)
    {
        parsed_->errorStart = start;
        parsed_->errorEnd = end;
        return code;
    }

    const char *text_;
    ExpParsed *parsed_;
};

// ---------------------------------------------------------------- parser

class Parser {
public:
    Parser(ExpParsed *parsed, const std::vector<Token> &tokens) : p_(parsed), t_(tokens) {}

    // Runs over the tokens twice: first to check parentheses and the places of ";" and to count
    // the statements, then to parse each one.
    int parseStatements(_ExpNode &root)
    {
        root.kind = NODE_STATEMENTS;
        int depth = 0;
        int statements = 0;
        for (size_t i = 0; i < t_.size(); ++i) {
            int kind = t_[i].kind;
            if (kind == TOKEN_OPEN) {
                ++depth;
            } else if (kind == TOKEN_CLOSE) {
                if (--depth < 0)
                    return fail(EXPEVAL_E_PARENTHESIS, i, i);
            } else if (kind == TOKEN_END) {
                // An open parenthesis at the closing ";" is unmatched rather than a misplaced ";".
                if (depth > 0 && i + 1 == t_.size())
                    break;
                // Refuses a ";" inside parentheses and one that closes an empty statement, as in
                // ";a" or "a;;b".
                if (depth > 0 || i == 0 || t_[i - 1].kind == TOKEN_END)
                    return fail(EXPEVAL_E_SYNTAX, i, i);
                ++statements;
            }
        }
        if (depth > 0)
            return EXPEVAL_E_PARENTHESIS;
        try {
            root.children.reserve(statements);
        } catch (const std::bad_alloc &) {
            return EXPEVAL_E_MEMORY;
        }
        int first = 0;
        for (int i = 0; i < static_cast<int>(t_.size()); ++i) {
            if (t_[i].kind != TOKEN_END)
                continue;
            root.children.emplace_back();
            // The range leaves out the closing ";". For "a = 1; b" the ranges are tokens 0 to 2
            // and 4 to 4.
            int code = parseRange(root.children.back(), first, i - 1, 1);
            if (code)
                return code;
            first = i + 1;
        }
        return EXPEVAL_OK;
    }

private:
    int fail(int code, size_t first, size_t last)
    {
        p_->errorStart = t_[first].start;
        p_->errorEnd = t_[last].end;
        return code;
    }

    bool isConstant(const std::string &name) const { return p_->constants && p_->constants->find(name); }

    // The variable of that name, created with value 0 on first sight.
    int variable(const std::string &name, double **address)
    {
        // Every mention of a name leads to the same entry, so all its nodes share one address.
        // Entries appear in the order in which the parser meets the names, and those made before a
        // later error stay in the list.
        if (p_->variables == nullptr)
            return EXPEVAL_E_NO_VARIABLE_LIST;
        _ExpValueEntry *entry = p_->variables->find(name);
        if (entry == nullptr) {
            int code = AddValue(p_->variables, name, 0, &entry);
            if (code)
                return code;
        }
        *address = entry->address();
        return EXPEVAL_OK;
    }

    static bool isOperator(int kind)
    {
        return kind == TOKEN_PLUS || kind == TOKEN_MINUS || kind == TOKEN_TIMES || kind == TOKEN_DIVIDE ||
               kind == TOKEN_ASSIGN || kind == TOKEN_POWER;
    }

    int binary(_ExpNode &node, int kind, int first, int op, int last, int level)
    {
        // An operator at the edge of the range lacks an operand, as in "3*".
        if (op == first || op == last)
            return fail(EXPEVAL_E_SYNTAX, op, op);
        node.kind = kind;
        try {
            node.children.resize(2);
        } catch (const std::bad_alloc &) {
            return EXPEVAL_E_MEMORY;
        }
        // The left side is parsed first, which puts its variables into the list before those of
        // the right side. The vector already has its final size, so the references into it stay
        // valid during the recursion.
        int code = parseRange(node.children[0], first, op - 1, level + 1);
        if (code)
            return code;
        return parseRange(node.children[1], op + 1, last, level + 1);
    }

    // One scan notes the candidates outside all parentheses, then the weakest kind present
    // decides: assignment, sum, product, power, sign, and last a single operand, a group or a
    // call. Splitting at the last operator of a kind makes it group from the left: "10 - 4 - 3" is
    // (10 - 4) - 3 = 3, and "2^3^2" is 8^2 = 64.
    int parseRange(_ExpNode &node, int first, int last, int level)
    {
        if (first > last)
            return EXPEVAL_E_GENERIC;
        // Ranges nest through parentheses, operands and arguments; a text from a
        // file must not be able to exhaust the stack.
        if (level > EXPEVAL_MAX_NESTING)
            return fail(EXPEVAL_E_SYNTAX, first, first);

        int depth = 0;
        int firstOpen = -1, matchingClose = -1, firstAssign = -1, lastAdditive = -1, lastMultiplicative = -1,
            lastPower = -1, firstUnary = -1;
        for (int i = first; i <= last; ++i) {
            int kind = t_[i].kind;
            if (kind == TOKEN_OPEN) {
                if (depth == 0 && firstOpen < 0)
                    firstOpen = i;
                ++depth;
                continue;
            }
            if (kind == TOKEN_CLOSE) {
                if (--depth < 0)
                    return EXPEVAL_E_PARENTHESIS;
                // Remembers where the first group closes. The comparison with last later tells
                // "(a)" from "(a)(b)".
                if (depth == 0 && matchingClose < 0)
                    matchingClose = i;
                continue;
            }
            if (depth != 0)
                continue;
            switch (kind) {
            case TOKEN_ASSIGN:
                if (firstAssign < 0)
                    firstAssign = i;
                break;
            case TOKEN_PLUS:
            case TOKEN_MINUS:
                // A sign at the start of the range or right after an operator belongs to the
                // operand, not to a sum. That lets "2 * -3" split at the "*" and "a - -b" at the
                // first minus.
                if (i == first || isOperator(t_[i - 1].kind)) {
                    if (firstUnary < 0)
                        firstUnary = i;
                } else {
                    lastAdditive = i;
                }
                break;
            case TOKEN_TIMES:
            case TOKEN_DIVIDE:
                lastMultiplicative = i;
                break;
            case TOKEN_POWER:
                lastPower = i;
                break;
            default:
                break;
            }
        }
        if (depth != 0)
            return EXPEVAL_E_PARENTHESIS;

        if (firstAssign >= 0) {
            // A single name must stand directly before the "=", which rules out "1 + a = 2". In "a
            // = b = 2" the first "=" is taken and the right side is again an assignment, so both
            // variables become 2.
            if (firstAssign != first + 1 || firstAssign == last || t_[first].kind != TOKEN_IDENTIFIER)
                return fail(EXPEVAL_E_SYNTAX, firstAssign, firstAssign);
            if (isConstant(t_[first].name))
                return EXPEVAL_E_ASSIGN_CONSTANT;
            double *address = nullptr;
            // The target enters the variable list before the names on the right side.
            int code = variable(t_[first].name, &address);
            if (code)
                return code;
            node.kind = NODE_ASSIGN;
            node.target = address;
            try {
                node.children.resize(1);
            } catch (const std::bad_alloc &) {
                return EXPEVAL_E_MEMORY;
            }
            return parseRange(node.children[0], firstAssign + 1, last, level + 1);
        }
        if (lastAdditive >= 0)
            return binary(node, t_[lastAdditive].kind == TOKEN_PLUS ? NODE_ADD : NODE_SUBTRACT, first, lastAdditive,
                          last, level);
        if (lastMultiplicative >= 0)
            return binary(node, t_[lastMultiplicative].kind == TOKEN_TIMES ? NODE_MULTIPLY : NODE_DIVIDE, first,
                          lastMultiplicative, last, level);
        if (lastPower >= 0)
            return binary(node, NODE_POWER, first, lastPower, last, level);
        // No binary operator is left at this depth, so the sign stands at the start of the range.
        // Since powers were split before this, the sign binds tighter: "-2^2" is (-2)^2 = 4.
        if (firstUnary >= 0) {
            if (firstUnary == last)
                return EXPEVAL_E_GENERIC;
            // Plus changes nothing and gets no node; the operand is parsed straight into this one.
            if (t_[firstUnary].kind == TOKEN_PLUS)
                return parseRange(node, firstUnary + 1, last, level + 1);
            node.kind = NODE_NEGATE;
            try {
                node.children.resize(1);
            } catch (const std::bad_alloc &) {
                return EXPEVAL_E_MEMORY;
            }
            return parseRange(node.children[0], firstUnary + 1, last, level + 1);
        }

        if (firstOpen < 0) {
            // More than one token without operator or parenthesis means operands side by side, as
            // in "2 3".
            if (first != last)
                return EXPEVAL_E_GENERIC;
            const Token &token = t_[first];
            if (token.kind == TOKEN_NUMBER) {
                node.kind = NODE_NUMBER;
                node.number = token.number;
                return EXPEVAL_OK;
            }
            if (token.kind != TOKEN_IDENTIFIER)
                return fail(EXPEVAL_E_GENERIC, first, first);
            node.kind = NODE_VALUE;
            if (p_->constants) {
                // Constants are looked up first, so a name such as M_PI does not create a
                // variable.
                if (_ExpValueEntry *constant = p_->constants->find(token.name)) {
                    node.target = constant->address();
                    return EXPEVAL_OK;
                }
            }
            return variable(token.name, &node.target);
        }
        if (firstOpen == first) {
            // The group that opens the range must also close it; "(a)(b)" fails here. The parser
            // then goes on with the inside, in the same node.
            if (matchingClose != last)
                return EXPEVAL_E_SYNTAX;
            if (first + 1 == last)
                return fail(EXPEVAL_E_SYNTAX, first, last);
            return parseRange(node, first + 1, last - 1, level + 1);
        }
        // What remains must be a call: a name, its parenthesis right after it, and the matching
        // one at the very end.
        if (matchingClose != last || firstOpen != first + 1 || t_[first].kind != TOKEN_IDENTIFIER)
            return EXPEVAL_E_SYNTAX;
        return parseCall(node, first, last, level);
    }

    // name ( arguments ), the name at first and the ")" at last.
    int parseCall(_ExpNode &node, int first, int last, int level)
    {
        const FunctionEntry *function = p_->functions ? p_->functions->find(t_[first].name.c_str()) : nullptr;
        if (function == nullptr || (function->function == nullptr && function->id == 0))
            return fail(EXPEVAL_E_NO_SUCH_FUNCTION, first, first);

        const int open = first + 1;
        int depth = 0, commas = 0, references = 0;
        // Counts separators and references outside nested parentheses, so "min(a, max(b, c))" has
        // one comma here. The range checked excludes the call's own parentheses.
        for (int i = open + 1; i < last; ++i) {
            int kind = t_[i].kind;
            if (kind == TOKEN_OPEN) {
                ++depth;
            } else if (kind == TOKEN_CLOSE) {
                if (--depth < 0)
                    return EXPEVAL_E_PARENTHESIS;
            } else if (depth == 0 && kind == TOKEN_COMMA) {
                ++commas;
            } else if (depth == 0 && kind == TOKEN_REFERENCE) {
                // The "&" must be the first token of its argument.
                if (t_[i - 1].kind != TOKEN_OPEN && t_[i - 1].kind != TOKEN_COMMA)
                    return EXPEVAL_E_SYNTAX;
                ++references;
            }
        }
        if (depth > 0)
            return EXPEVAL_E_PARENTHESIS;
        // For "random(1, 6, &s)" there are 3 arguments, of which 1 is a reference and 2 are
        // values; "f()" has none, where the comma count alone would say one.
        int arguments = (last == open + 1) ? 0 : commas + 1;
        int values = arguments - references;
        auto outside = [](int count, int32_t min, int32_t max) {
            return (min != -1 && count < min) || (max != -1 && count > max);
        };
        if (outside(values, function->minArguments, function->maxArguments) ||
            outside(references, function->minReferences, function->maxReferences))
            return fail(EXPEVAL_E_ARGUMENT_COUNT, first, last);
        if (function->function == nullptr && !BuiltinAccepts(function->id, values, references))
            return fail(EXPEVAL_E_ARGUMENT_COUNT, first, last);

        node.kind = NODE_CALL;
        node.function = function->function;
        node.builtinId = function->id;
        try {
            // Room for the exact numbers is made here, so adding the arguments below does not have
            // to allocate in these two vectors.
            node.children.reserve(values);
            node.references.reserve(references);
        } catch (const std::bad_alloc &) {
            return EXPEVAL_E_MEMORY;
        }
        if (arguments == 0)
            return EXPEVAL_OK;
        int start = open + 1;
        depth = 0;
        for (int i = open + 1; i <= last; ++i) {
            int kind = t_[i].kind;
            if (kind == TOKEN_OPEN)
                ++depth;
            if (kind == TOKEN_CLOSE)
                --depth;
            // The loop includes the closing parenthesis, which ends the last argument as a comma
            // ends the others. An empty argument, as in "min(1,)", becomes an empty range and
            // fails in parseRange.
            bool ends = (i == last) || (depth == 0 && kind == TOKEN_COMMA);
            if (!ends)
                continue;
            int code;
            // References and values go into separate vectors, each in order of writing, so
            // "random(&s, 1, 6)" means the same as "random(1, 6, &s)".
            if (start <= i - 1 && t_[start].kind == TOKEN_REFERENCE) {
                code = reference(node, start, i - 1);
            } else {
                node.children.emplace_back();
                code = parseRange(node.children.back(), start, i - 1, level + 1);
            }
            if (code)
                return code;
            start = i + 1;
        }
        return EXPEVAL_OK;
    }

    int reference(_ExpNode &node, int first, int last)
    {
        // A reference is exactly "&" and one name. Constants are refused because the function may
        // write through the address.
        if (last != first + 1 || t_[last].kind != TOKEN_IDENTIFIER)
            return EXPEVAL_E_SYNTAX;
        if (isConstant(t_[last].name))
            return EXPEVAL_E_CONSTANT_REFERENCE;
        double *address = nullptr;
        int code = variable(t_[last].name, &address);
        if (code)
            return code;
        node.references.push_back(address);
        return EXPEVAL_OK;
    }

    ExpParsed *p_;
    const std::vector<Token> &t_;
};

} // namespace

namespace {

using Addresses = std::set<const double *>;

// The variables a node may read before they are assigned, into read, where
// assigned holds those assigned on every path so far; adds to assigned the
// ones the node assigns on every path it ends on.  Arguments go in the
// order the evaluation takes them; a branch not taken assigns nothing, and
// a loop's body may not run.
void Flow(const _ExpNode &n, Addresses &assigned, Addresses &read)
{
    auto flow = [&](size_t index, Addresses &into) { Flow(n.children[index], into, read); };
    auto reads = [&](const double *address) {
        if (!assigned.count(address))
            read.insert(address);
    };
    const size_t count = n.children.size();
    if (n.kind == NODE_VALUE) {
        reads(n.target);
        return;
    }
    if (n.kind == NODE_ASSIGN) {
        // The right side runs before the store, so "x = x + 1" counts as reading x first.
        flow(0, assigned);
        assigned.insert(n.target);
        return;
    }
    if (n.kind == NODE_CALL && n.function) {
        // A function of the caller's may take its arguments in any order, or not at all.
        for (size_t i = 0; i < count; ++i) {
            // Each argument starts from its own copy, so what one assigns is neither credited to
            // the next argument nor to the code after the call.
            Addresses unsure = assigned;
            flow(i, unsure);
        }
        for (double *reference : n.references)
            reads(reference);
        return;
    }
    if (n.kind == NODE_CALL) {
        switch (n.builtinId) {
        case EXPEVAL_FN_IF:
        case EXPEVAL_FN_SELECT: {
            // The condition runs in any case, so its assignments count. After the branches only
            // those made in all of them do: with "if(c, y = 1, y = 2); y" y needs no value from
            // outside, with "if(c, y = 1, 0); y" it does.
            flow(0, assigned);
            Addresses common;
            for (size_t i = 1; i < count; ++i) {
                Addresses branch = assigned;
                flow(i, branch);
                if (i == 1) {
                    common = branch;
                } else {
                    Addresses both;
                    for (const double *address : branch)
                        if (common.count(address))
                            both.insert(address);
                    common.swap(both);
                }
            }
            assigned.swap(common);
            return;
        }
        case EXPEVAL_FN_FOR: {
            flow(0, assigned);
            flow(1, assigned);
            // The condition is tested at least once, but the body and the step may not run, so
            // their assignments go into a copy that is dropped. The body comes before the step, as
            // in the evaluation. One pass suffices, because later rounds start with at least as
            // much assigned.
            Addresses loop = assigned;
            for (size_t i = 3; i < count; ++i)
                flow(i, loop);
            flow(2, loop);
            return;
        }
        case EXPEVAL_FN_RAND:
        case EXPEVAL_FN_RANDOM:
            for (size_t i = 0; i < count; ++i)
                flow(i, assigned);
            // The generator reads the seed and then writes it back, so the seed counts as read and
            // is assigned from here on.
            for (double *reference : n.references) {
                reads(reference);
                assigned.insert(reference);
            }
            return;
        // Writes the seed without reading it, so a variable first used here needs no value from
        // outside.
        case EXPEVAL_FN_RANDOMIZE:
            for (double *reference : n.references)
                assigned.insert(reference);
            return;
        default:
            break;
        }
    }
    // The remaining kinds evaluate all their children in order, and that must stay true for and,
    // or and the other built-ins, or the result would claim assignments that did not take place.
    for (size_t i = 0; i < count; ++i)
        flow(i, assigned);
}

} // namespace

int ExpParse(ExpParsed *parsed, const char *text)
{
    if (parsed == nullptr || text == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    // The tree and the flags are used for one attempt only; a second call is refused and leaves
    // the first result in place.
    if (parsed->parseFailed)
        return EXPEVAL_E_PARSED_UNSUCCESSFULLY;
    if (parsed->parsedSuccessfully)
        return EXPEVAL_E_PARSED_SUCCESSFULLY;
    parsed->errorStart = -1;
    parsed->errorEnd = -1;
    int code;
    try {
        // The tokens can go once parsing is over, because the nodes hold numbers and addresses and
        // no names.
        std::vector<Token> tokens;
        code = Tokenizer(text, parsed).run(tokens);
        if (code == EXPEVAL_OK) {
            parsed->root = std::make_unique<_ExpNode>();
            code = Parser(parsed, tokens).parseStatements(*parsed->root);
        }
    } catch (const std::bad_alloc &) {
        code = EXPEVAL_E_MEMORY;
    }
    if (code == EXPEVAL_OK) {
        // The parse counts as successful before the flow is examined: running out of memory there
        // loses only the knowledge about reads, not the tree.
        parsed->parsedSuccessfully = 1;
        try {
            Addresses assigned;
            Flow(*parsed->root, assigned, parsed->readBeforeAssigned);
            parsed->readKnown = true;
        } catch (const std::bad_alloc &) {
            parsed->readBeforeAssigned.clear(); // every variable counts as read first
        }
    } else {
        parsed->parseFailed = 1;
    }
    return code;
}

// ---------------------------------------------------------------- evaluator

namespace {

// Runs a math routine with the C error indicator cleared; EXPEVAL_E_BAD_VALUE when it is set after.
template <typename F> int Checked(double *out, F routine)
{
    // Must be cleared just before the routine, since library functions set errno on an error but
    // do not reset it. The square root of -1 sets it and so fails, although the output has been
    // written.
    errno = 0;
    *out = routine();
    return errno != 0 ? EXPEVAL_E_BAD_VALUE : EXPEVAL_OK;
}

// Every node writes its output on every path that succeeds.  Where the
// language leaves a node's output as it was (a for loop whose body never
// runs, randomize), that is a value only when the output holds one: a value
// that an earlier statement, argument of many or body of the loop wrote.
// held says so; a fresh output (an operand, an argument, the first
// statement) starts at 0, and a loop that never runs gives it the value of
// its start argument.
class Evaluator {
public:
    explicit Evaluator(ExpParsed *parsed) : p_(parsed) {}

    // Evaluates a node into out and returns the first error met. Assignments made before an error
    // are not undone.
    int node(const _ExpNode &n, double *out, bool held = false)
    {
        // The check and the countdown span breakPeriod + 1 nodes: with a period of 3, nodes 1, 5
        // and 9 would make checks. The counter is shared by the whole tree, so nested calls and
        // loops all draw on it.
        if (p_->breakCounter == 0) {
            p_->breakCounter = p_->breakPeriod;
            if (p_->breakFunction && p_->breakFunction(p_, p_->breakUserData))
                return EXPEVAL_E_BROKEN;
        } else {
            --p_->breakCounter;
        }
        double left = 0, right = 0;
        int code;
        switch (n.kind) {
        case NODE_STATEMENTS:
            // All statements write to the same output, so the last one gives the result: "1; 2" is
            // 2. From the second on the output holds a value, and "5; for(0, 0, 0, 1)" therefore
            // leaves 5.
            for (const _ExpNode &child : n.children) {
                if ((code = node(child, out, held)))
                    return code;
                held = true;
            }
            return EXPEVAL_OK;
        case NODE_ADD:
        case NODE_SUBTRACT:
        case NODE_MULTIPLY:
        case NODE_DIVIDE:
        case NODE_POWER:
            // The left operand is complete before the right one starts, so an assignment in it is
            // already visible: "(x = 2) + x" is 4.
            if ((code = node(n.children[0], &left)) || (code = node(n.children[1], &right)))
                return code;
            switch (n.kind) {
            case NODE_ADD:
                *out = left + right;
                return EXPEVAL_OK;
            case NODE_SUBTRACT:
                *out = left - right;
                return EXPEVAL_OK;
            case NODE_MULTIPLY:
                *out = left * right;
                return EXPEVAL_OK;
            case NODE_DIVIDE:
                if (right == 0)
                    return EXPEVAL_E_DIVISION_BY_ZERO;
                *out = left / right;
                return EXPEVAL_OK;
            default:
                return Checked(out, [&] { return std::pow(left, right); });
            }
        case NODE_NEGATE:
            if ((code = node(n.children[0], &left)))
                return code;
            *out = -left;
            return EXPEVAL_OK;
        case NODE_NUMBER:
            *out = n.number;
            return EXPEVAL_OK;
        case NODE_VALUE:
            *out = *n.target;
            return EXPEVAL_OK;
        case NODE_ASSIGN:
            // The operand writes into the node's own output with held passed on, so a call that
            // leaves the output alone assigns what was there: after "5; y = randomize(&s)" y is 5.
            if ((code = node(n.children[0], out, held)))
                return code;
            *n.target = *out;
            return EXPEVAL_OK;
        case NODE_CALL:
            // A function of the caller's gets its arguments as nodes, not numbers, and evaluates
            // those it wants through ExpEvaluateArgument. The output is preset so that it is
            // defined even if the function does not write it.
            if (n.function) {
                if (!held)
                    *out = 0;
                return n.function(p_, n.children.data(), static_cast<int>(n.children.size()), n.references.data(),
                                  static_cast<int>(n.references.size()), out);
            }
            return builtin(n, out, held);
        default:
            return EXPEVAL_E_GENERIC;
        }
    }

private:
    int arg(const _ExpNode &n, size_t index, double *out, bool held = false)
    {
        return node(n.children[index], out, held);
    }

    // Evaluates the first `count` value arguments in order.
    int args(const _ExpNode &n, size_t count, double *values)
    {
        // values must have room for count numbers. The first argument that fails ends the
        // evaluation of the rest.
        for (size_t i = 0; i < count; ++i) {
            int code = arg(n, i, &values[i]);
            if (code)
                return code;
        }
        return EXPEVAL_OK;
    }

    template <typename F> int unaryChecked(const _ExpNode &n, double *out, F f)
    {
        double a = 0;
        // The argument is evaluated outside Checked, so errno reflects the routine itself and
        // nothing left by nested calls.
        int code = arg(n, 0, &a);
        if (code)
            return code;
        return Checked(out, [&] { return f(a); });
    }

    template <typename F> int binaryChecked(const _ExpNode &n, double *out, F f)
    {
        double v[2] = {};
        int code = args(n, 2, v);
        if (code)
            return code;
        return Checked(out, [&] { return f(v[0], v[1]); });
    }

    // One step of the 32-bit linear congruential generator kept in the seed.
    static uint32_t nextRandom(double *seed)
    {
        // The new seed is the whole 32-bit state and the random number its bits 16 to 30, so 0 to
        // 32767. Seed 1 becomes 214013 + 2531011 = 2745024 and yields 41.
        uint32_t s = WrapToUint32(*seed) * 214013u + 2531011u;
        *seed = ToSigned32(s);
        return (s >> 16) & 0x7FFFu;
    }

    // Kept out of line so that its locals do not enlarge the frame of node, which the recursion
    // repeats at each level of nesting. The parser has checked the argument counts, so the fixed
    // indexes below are within bounds.
    __attribute__((noinline)) int builtin(const _ExpNode &n, double *out, bool held)
    {
        // Five places, for the built-in with the most fixed arguments, pntchange.
        double v[5] = {};
        double a = 0;
        int code;
        const size_t count = n.children.size();
        switch (n.builtinId) {
        case EXPEVAL_FN_ABS:
            if ((code = arg(n, 0, &a)))
                return code;
            *out = std::fabs(a);
            return EXPEVAL_OK;
        case EXPEVAL_FN_MOD:
            // The result has the sign of the first argument: mod(-7, 3) is -1. A divisor of 0 sets
            // errno and fails.
            return binaryChecked(n, out, [](double x, double y) { return std::fmod(x, y); });
        case EXPEVAL_FN_IPART:
            return unaryChecked(n, out, [](double x) {
                double whole;
                // Cuts toward zero, so ipart(-2.7) is -2 and fpart keeps the sign with about -0.7.
                std::modf(x, &whole);
                return whole;
            });
        case EXPEVAL_FN_FPART:
            return unaryChecked(n, out, [](double x) {
                double whole;
                return std::modf(x, &whole);
            });
        case EXPEVAL_FN_MIN:
        case EXPEVAL_FN_MAX: {
            double best = 0;
            if ((code = arg(n, 0, &best)))
                return code;
            for (size_t i = 1; i < count; ++i) {
                if ((code = arg(n, i, &a)))
                    return code;
                // One loop serves both functions. A NaN in a later argument compares false and is
                // passed over, while one in the first place stays.
                if (n.builtinId == EXPEVAL_FN_MIN ? a < best : a > best)
                    best = a;
            }
            *out = best;
            return EXPEVAL_OK;
        }
        case EXPEVAL_FN_POW:
            return binaryChecked(n, out, [](double x, double y) { return std::pow(x, y); });
        case EXPEVAL_FN_SQRT:
            return unaryChecked(n, out, [](double x) { return std::sqrt(x); });
        case EXPEVAL_FN_SIN:
            return unaryChecked(n, out, [](double x) { return std::sin(x); });
        case EXPEVAL_FN_SINH:
            return unaryChecked(n, out, [](double x) { return std::sinh(x); });
        case EXPEVAL_FN_ASIN:
            return unaryChecked(n, out, [](double x) { return std::asin(x); });
        case EXPEVAL_FN_COS:
            return unaryChecked(n, out, [](double x) { return std::cos(x); });
        case EXPEVAL_FN_COSH:
            return unaryChecked(n, out, [](double x) { return std::cosh(x); });
        case EXPEVAL_FN_ACOS:
            return unaryChecked(n, out, [](double x) { return std::acos(x); });
        case EXPEVAL_FN_TAN:
            return unaryChecked(n, out, [](double x) { return std::tan(x); });
        case EXPEVAL_FN_TANH:
            return unaryChecked(n, out, [](double x) { return std::tanh(x); });
        case EXPEVAL_FN_ATAN:
            return unaryChecked(n, out, [](double x) { return std::atan(x); });
        case EXPEVAL_FN_ATAN2:
            return binaryChecked(n, out, [](double y, double x) { return std::atan2(y, x); });
        // The name log stands for base 10 here; the natural logarithm is ln.
        case EXPEVAL_FN_LOG:
            return unaryChecked(n, out, [](double x) { return std::log10(x); });
        case EXPEVAL_FN_POW10:
            return unaryChecked(n, out, [](double x) { return ::exp10(x); });
        case EXPEVAL_FN_LN:
            return unaryChecked(n, out, [](double x) { return std::log(x); });
        case EXPEVAL_FN_EXP:
            return unaryChecked(n, out, [](double x) { return std::exp(x); });
        case EXPEVAL_FN_LOGN: {
            if ((code = args(n, 2, v)))
                return code;
            errno = 0;
            // The second argument is the base: logn(8, 2) is ln 8 / ln 2 = 3. Base 1 has the
            // logarithm 0 and sets no error in errno, so the denominator is tested too.
            double numerator = std::log(v[0]);
            double denominator = std::log(v[1]);
            *out = numerator / denominator;
            return (errno != 0 || denominator == 0) ? EXPEVAL_E_BAD_VALUE : EXPEVAL_OK;
        }
        case EXPEVAL_FN_CEIL:
            if ((code = arg(n, 0, &a)))
                return code;
            *out = std::ceil(a);
            return EXPEVAL_OK;
        case EXPEVAL_FN_FLOOR:
            if ((code = arg(n, 0, &a)))
                return code;
            *out = std::floor(a);
            return EXPEVAL_OK;
        // Divided by 32768, one more than the largest number drawn, so the result stays below 1.
        // Seed 1 gives 41 / 32768, about 0.00125.
        case EXPEVAL_FN_RAND:
            *out = nextRandom(n.references[0]) / 32768.0;
            return EXPEVAL_OK;
        // Divided by 32767, the largest number drawn, so both bounds can be reached. The arguments
        // are evaluated before the seed moves on.
        case EXPEVAL_FN_RANDOM:
            if ((code = args(n, 2, v)))
                return code;
            *out = v[0] + nextRandom(n.references[0]) / 32767.0 * (v[1] - v[0]);
            return EXPEVAL_OK;
        case EXPEVAL_FN_RANDOMIZE: {
            uint64_t counter = static_cast<uint64_t>(++g_randomizeCounter);
            uint64_t seconds = static_cast<uint64_t>(std::time(nullptr));
            uint64_t ticks = static_cast<uint64_t>(MonotonicMilliseconds());
            // Unsigned arithmetic wraps where the signed product could overflow.
            uint64_t seed = seconds * (counter + ticks + 1024u);
            *n.references[0] = static_cast<double>(static_cast<int64_t>(seed));
            // Randomize yields no number of its own: a value already in the output stays, and a
            // fresh output becomes 0.
            if (!held)
                *out = 0;
            return EXPEVAL_OK;
        }
        case EXPEVAL_FN_DEG:
            if ((code = arg(n, 0, &a)))
                return code;
            *out = a * 180 / kPi;
            return EXPEVAL_OK;
        case EXPEVAL_FN_RAD:
            if ((code = arg(n, 0, &a)))
                return code;
            *out = a * kPi / 180;
            return EXPEVAL_OK;
        case EXPEVAL_FN_RECTTOPOLR:
            return binaryChecked(n, out, [](double x, double y) { return std::sqrt(x * x + y * y); });
        case EXPEVAL_FN_RECTTOPOLA:
            return binaryChecked(n, out, [](double x, double y) {
                double angle = std::atan2(y, x);
                // Moves the negative half of atan2's range up by a full turn, so the angle runs
                // from 0 to 2 pi: for (0, -1) it is 3/2 pi and not -1/2 pi.
                return angle < 0 ? angle + 2 * kPi : angle;
            });
        case EXPEVAL_FN_POLTORECTX:
            return binaryChecked(n, out, [](double r, double angle) { return r * std::cos(angle); });
        case EXPEVAL_FN_POLTORECTY:
            return binaryChecked(n, out, [](double r, double angle) { return r * std::sin(angle); });
        case EXPEVAL_FN_IF:
            if ((code = arg(n, 0, &a)))
                return code;
            // Only the chosen branch is evaluated, so "if(n, 10 / n, 0)" is 0 for n = 0 and does
            // not divide.
            return arg(n, a != 0 ? 1 : 2, out, held);
        case EXPEVAL_FN_SELECT:
            if ((code = arg(n, 0, &a)))
                return code;
            // Picks by sign: negative the second argument, zero the third, positive the fourth.
            // With three arguments a positive number shares the third: select(5, 10, 20) is 20.
            if (a < 0)
                return arg(n, 1, out, held);
            if (a == 0 || count < 4)
                return arg(n, 2, out, held);
            return arg(n, 3, out, held);
        case EXPEVAL_FN_EQUAL:
        case EXPEVAL_FN_ABOVE:
        case EXPEVAL_FN_BELOW:
        case EXPEVAL_FN_AND:
        case EXPEVAL_FN_OR: {
            // Both arguments are evaluated, with no short cut for and and or: "and(n, 10 / n)"
            // fails with a division by zero when n is 0. Flow counts on this.
            if ((code = args(n, 2, v)))
                return code;
            bool result;
            switch (n.builtinId) {
            case EXPEVAL_FN_EQUAL:
                result = v[0] == v[1];
                break;
            case EXPEVAL_FN_ABOVE:
                result = v[0] > v[1];
                break;
            case EXPEVAL_FN_BELOW:
                result = v[0] < v[1];
                break;
            case EXPEVAL_FN_AND:
                result = v[0] != 0 && v[1] != 0;
                break;
            default:
                result = v[0] != 0 || v[1] != 0;
                break;
            }
            *out = result ? 1 : 0;
            return EXPEVAL_OK;
        }
        case EXPEVAL_FN_NOT:
            if ((code = arg(n, 0, &a)))
                return code;
            *out = a == 0 ? 1 : 0;
            return EXPEVAL_OK;
        case EXPEVAL_FN_AVG: {
            double sum = 0;
            for (size_t i = 0; i < count; ++i) {
                if ((code = arg(n, i, &a)))
                    return code;
                sum += a;
            }
            *out = sum / static_cast<double>(count);
            return EXPEVAL_OK;
        }
        case EXPEVAL_FN_CLIP:
            // The arguments are the value, the lower and the upper bound. The lower one is tested
            // first, so it wins if the bounds are the wrong way round.
            if ((code = args(n, 3, v)))
                return code;
            *out = v[0] < v[1] ? v[1] : (v[0] > v[2] ? v[2] : v[0]);
            return EXPEVAL_OK;
        case EXPEVAL_FN_CLAMP:
            if ((code = args(n, 3, v)))
                return code;
            return Checked(out, [&] {
                // Unlike clip, this wraps the value around the range. With bounds 0 and 10, 12
                // gives 2; -3 leaves the remainder -3, and adding the upper bound gives 7. Equal
                // bounds make the divisor 0, which sets errno and fails.
                double g = std::fmod(v[0] - v[1], v[2] - v[1]);
                return g < 0 ? g + v[2] : g + v[1];
            });
        case EXPEVAL_FN_PNTCHANGE:
            // Maps v[4] from the range v[0] to v[1] onto v[2] to v[3]: pntchange(0, 10, 0, 100, 5)
            // is 50. A source range of no width is handled apart, because its width is the
            // divisor.
            if ((code = args(n, 5, v)))
                return code;
            *out = v[1] == v[0] ? v[0] : v[2] + (v[4] - v[0]) / (v[1] - v[0]) * (v[3] - v[2]);
            return EXPEVAL_OK;
        case EXPEVAL_FN_POLY: {
            double x, sum = 0;
            if ((code = arg(n, 0, &x)))
                return code;
            // The coefficients run from the highest power down to the constant term: poly(2, 3, 4,
            // 5) is 3 * 4 + 4 * 2 + 5 = 25.
            for (size_t i = 1; i < count; ++i) {
                if ((code = arg(n, i, &a)))
                    return code;
                // Evaluating an argument can leave errno set, so it is cleared in every round,
                // after the argument and before pow.
                errno = 0;
                sum += a * std::pow(x, static_cast<double>(count - 1 - i));
                if (errno != 0) {
                    *out = sum;
                    return EXPEVAL_E_BAD_VALUE;
                }
            }
            *out = sum;
            return EXPEVAL_OK;
        }
        case EXPEVAL_FN_FOR: {
            double start = 0, scratch = 0;
            // The arguments are start, condition, step and then the body. In "for(i = 0, below(i,
            // 3), i = i + 1, s = s + i)" with s at 0 the body gives 0, 1 and 3, then the condition
            // fails and the result is 3.
            if ((code = arg(n, 0, &start)))
                return code;
            // The loop has no limit of its own. Each round evaluates the condition and thus passes
            // through node, so the break checks can end it.
            for (;;) {
                if ((code = arg(n, 1, &scratch)))
                    return code;
                if (scratch == 0) {
                    if (!held)
                        *out = start;
                    return EXPEVAL_OK;
                }
                for (size_t i = 3; i < count; ++i) {
                    if ((code = arg(n, i, out, held)))
                        return code;
                    // From the first body argument on the output holds a value, which the end of
                    // the loop must keep instead of the start value.
                    held = true;
                }
                if ((code = arg(n, 2, &scratch)))
                    return code;
            }
        }
        case EXPEVAL_FN_MANY:
            // Works like a list of statements inside an expression: many(a = 1, a + 1) is 2, the
            // value of its last argument.
            for (size_t i = 0; i < count; ++i) {
                if ((code = arg(n, i, out, held)))
                    return code;
                held = true;
            }
            return EXPEVAL_OK;
        default:
            return EXPEVAL_E_GENERIC;
        }
    }

    ExpParsed *p_;
};

} // namespace

int ExpEvaluate(ExpParsed *parsed, double *out)
{
    if (parsed == nullptr)
        return EXPEVAL_E_NULL_POINTER;
    if (!parsed->parsedSuccessfully || !parsed->root)
        return EXPEVAL_E_NOT_PARSED;
    double scratch = 0;
    // A caller interested only in the assignments or the error code may pass no output.
    if (out == nullptr)
        out = &scratch;
    *out = 0;
    // Evaluation changes the break counter, and assignments write to the shared variables, so two
    // threads must not evaluate the same parsed expression at once.
    return Evaluator(parsed).node(*parsed->root, out);
}

bool ExpVariableReadBeforeAssigned(const ExpParsed *parsed, const double *address)
{
    // Answers true in case of doubt, so a missing variable is rather mentioned needlessly than
    // passed over in silence.
    return parsed == nullptr || !parsed->readKnown || parsed->readBeforeAssigned.count(address) != 0;
}

int ExpEvaluateArgument(ExpParsed *parsed, const ExpNode *arguments, int index, double *out)
{
    // index must stay below the value count the function was called with; only a negative one can
    // be recognized here.
    if (parsed == nullptr || arguments == nullptr || out == nullptr || index < 0)
        return EXPEVAL_E_NULL_POINTER;
    // Uses the same parsed expression and so the same break counter, which keeps the work done
    // inside a caller's function subject to the break checks.
    return Evaluator(parsed).node(arguments[index], out);
}
