// The expression language: tokens, precedence, assignment, calls and the parse errors.
#include "evaluator_support.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

// One row of the table: a text, the code its parse must give and, if that succeeds, what the
// evaluation must give.
struct LanguageCase {
    const char *text;
    int parseCode;
    int evaluateCode; // only looked at when the parse succeeds
    double value;     // only looked at when both succeed
};

// Some rows fix choices that differ from other languages. Powers group from the left, so 2^3^2 is
// 8^2 = 64, and a sign binds tighter than a power, so -2^2 is (-2)^2 = 4. Hexadecimal literals
// stop at 2147483647 instead of wrapping, and a bare 0x or a lone dot reads as 0. Unset variables
// are 0, which is why sqrt + 1 gives 1.
const LanguageCase kLanguageCases[] = {
    // precedence and associativity
    {"1 + 2 * 3", EXPEVAL_OK, EXPEVAL_OK, 7},
    {"(1 + 2) * 3", EXPEVAL_OK, EXPEVAL_OK, 9},
    {"2 - 3 - 4", EXPEVAL_OK, EXPEVAL_OK, -5},
    {"8 / 2 / 2", EXPEVAL_OK, EXPEVAL_OK, 2},
    {"2^3^2", EXPEVAL_OK, EXPEVAL_OK, 64},
    {"-2^2", EXPEVAL_OK, EXPEVAL_OK, 4},
    {"2 * -3", EXPEVAL_OK, EXPEVAL_OK, -6},
    {"2 - -3", EXPEVAL_OK, EXPEVAL_OK, 5},
    {"+5", EXPEVAL_OK, EXPEVAL_OK, 5},
    {"- - 5", EXPEVAL_OK, EXPEVAL_OK, 5},
    {"2 ^ -1", EXPEVAL_OK, EXPEVAL_OK, 0.5},
    {"1 + 2 * 3 ^ 2 - 4 / 2", EXPEVAL_OK, EXPEVAL_OK, 17},
    {"((((7))))", EXPEVAL_OK, EXPEVAL_OK, 7},
    {"7 / 2", EXPEVAL_OK, EXPEVAL_OK, 3.5},
    {"7 / 0", EXPEVAL_OK, EXPEVAL_E_DIVISION_BY_ZERO, 0},
    {"7 / -0", EXPEVAL_OK, EXPEVAL_E_DIVISION_BY_ZERO, 0},
    // statements, assignment and comments
    {"x = 3; x * 2", EXPEVAL_OK, EXPEVAL_OK, 6},
    {"a = b = 3; a + b", EXPEVAL_OK, EXPEVAL_OK, 6},
    {"1;2;3;", EXPEVAL_OK, EXPEVAL_OK, 3},
    {"1 # a comment\n+ 2", EXPEVAL_OK, EXPEVAL_OK, 3},
    {"4 # comment to the end\r* 2", EXPEVAL_OK, EXPEVAL_OK, 8},
    {"5 #", EXPEVAL_OK, EXPEVAL_OK, 5},
    {"\t 5 \n", EXPEVAL_OK, EXPEVAL_OK, 5},
    // literals
    {"0xFF", EXPEVAL_OK, EXPEVAL_OK, 255},
    {"0x7fffffff", EXPEVAL_OK, EXPEVAL_OK, 2147483647},
    {"0x80000000", EXPEVAL_OK, EXPEVAL_OK, 2147483647},
    {"0xFFFFFFFFFFFFFFFFFFFFFFFF", EXPEVAL_OK, EXPEVAL_OK, 2147483647},
    {"0x", EXPEVAL_OK, EXPEVAL_OK, 0},
    {".5", EXPEVAL_OK, EXPEVAL_OK, 0.5},
    {"5.", EXPEVAL_OK, EXPEVAL_OK, 5},
    {".", EXPEVAL_OK, EXPEVAL_OK, 0},
    {"007.250", EXPEVAL_OK, EXPEVAL_OK, 7.25},
    {"M_PI", EXPEVAL_OK, EXPEVAL_OK, 3.141592653589793},
    {"M_1_SQRTPI", EXPEVAL_OK, EXPEVAL_OK, 0.56418958354776},
    // an identifier naming a function without "(" is a variable
    {"sqrt + 1", EXPEVAL_OK, EXPEVAL_OK, 1},
    {"this.length + prev.size", EXPEVAL_OK, EXPEVAL_OK, 0},
    // parse errors
    {"", EXPEVAL_E_EMPTY, EXPEVAL_OK, 0},
    {"   \t\n", EXPEVAL_E_EMPTY, EXPEVAL_OK, 0},
    {"# only a comment", EXPEVAL_E_EMPTY, EXPEVAL_OK, 0},
    {"0XFF", EXPEVAL_E_GENERIC, EXPEVAL_OK, 0},
    {"1e5", EXPEVAL_E_GENERIC, EXPEVAL_OK, 0},
    {"1.2.3", EXPEVAL_E_GENERIC, EXPEVAL_OK, 0},
    {"a b", EXPEVAL_E_GENERIC, EXPEVAL_OK, 0},
    {"a =", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"= 3", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"3 = 4", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"x + y = 4", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"M_PI = 3", EXPEVAL_E_ASSIGN_CONSTANT, EXPEVAL_OK, 0},
    {"(1 + 2", EXPEVAL_E_PARENTHESIS, EXPEVAL_OK, 0},
    {"1 + 2)", EXPEVAL_E_PARENTHESIS, EXPEVAL_OK, 0},
    {"()", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {";;", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {";", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"1;;2", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"(1;2)", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"1 +", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"* 2", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"-", EXPEVAL_E_GENERIC, EXPEVAL_OK, 0},
    {"2 f(3)", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"(1)(2)", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"sqrt(4, 5)", EXPEVAL_E_ARGUMENT_COUNT, EXPEVAL_OK, 0},
    {"sqrt()", EXPEVAL_E_ARGUMENT_COUNT, EXPEVAL_OK, 0},
    {"select(1, 2)", EXPEVAL_E_ARGUMENT_COUNT, EXPEVAL_OK, 0},
    {"select(1, 2, 3, 4, 5)", EXPEVAL_E_ARGUMENT_COUNT, EXPEVAL_OK, 0},
    {"rand()", EXPEVAL_E_ARGUMENT_COUNT, EXPEVAL_OK, 0},
    {"rand(&a, &b)", EXPEVAL_E_ARGUMENT_COUNT, EXPEVAL_OK, 0},
    {"abs(&a)", EXPEVAL_E_ARGUMENT_COUNT, EXPEVAL_OK, 0},
    {"nosuch(1)", EXPEVAL_E_NO_SUCH_FUNCTION, EXPEVAL_OK, 0},
    {"rand(&M_PI)", EXPEVAL_E_CONSTANT_REFERENCE, EXPEVAL_OK, 0},
    {"rand(& 3)", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"rand(&a b)", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"min(1, a&)", EXPEVAL_E_SYNTAX, EXPEVAL_OK, 0},
    {"min(1, , 2)", EXPEVAL_E_GENERIC, EXPEVAL_OK, 0},
    {"$", EXPEVAL_E_INVALID_CHARACTER, EXPEVAL_OK, 0},
    {"1 + \xC3\xA9", EXPEVAL_E_INVALID_CHARACTER, EXPEVAL_OK, 0},
    {"1 @ 2", EXPEVAL_E_INVALID_CHARACTER, EXPEVAL_OK, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LanguageCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const LanguageCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

// Needs no state of its own; the base class supplies GetParam.
class Language : public ::testing::TestWithParam<LanguageCase> {};

// Follows one row through parse and evaluation, and also checks that a record can be parsed only
// once, whichever way the first parse ended.
TEST_P(Language, ParsesAndEvaluatesAsWritten)
{
    const LanguageCase &c = GetParam();
    ParsedText p(c.text);
    // An assertion, not an expectation, since the branches below depend on the parse having ended
    // as the row says.
    ASSERT_EQ(p.parseCode(), c.parseCode) << '"' << c.text << '"';
    if (c.parseCode != EXPEVAL_OK) {
        // A failed record refuses a second parse and any evaluation.
        EXPECT_EQ(ExpParse(p.parsed(), "1"), EXPEVAL_E_PARSED_UNSUCCESSFULLY);
        EXPECT_EQ(p.evaluate(nullptr), EXPEVAL_E_NOT_PARSED);
        return;
    }
    // No row expects this number, so an evaluation that succeeds without storing a result is
    // noticed.
    double value = -12345;
    // Rows with an evaluation error end here once the code matches; their value is not compared.
    ASSERT_EQ(p.evaluate(&value), c.evaluateCode) << '"' << c.text << '"';
    if (c.evaluateCode == EXPEVAL_OK) {
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(ExpParse(p.parsed(), "1"), EXPEVAL_E_PARSED_SUCCESSFULLY);
}

// A case is named by its text, spelled out: "1 + 2 * 3" is 1_plus_2_times_3.
std::string CaseName(const ::testing::TestParamInfo<LanguageCase> &info)
{
    // GoogleTest accepts only letters, digits and underscores in a test name and requires names to
    // be unique, so each symbol becomes a word. For 2^3^2 the name grows from 2 to 2_pow_ to
    // 2_pow_3 and ends as 2_pow_3_pow_2.
    static const struct {
        char c;
        const char *word;
    } kWords[] = {{'+', "plus"},  {'-', "minus"},  {'*', "times"}, {'/', "over"}, {'^', "pow"}, {'(', "open"},
                  {')', "close"}, {';', "semi"},   {'#', "hash"},  {'=', "is"},   {'.', "dot"}, {',', "comma"},
                  {'&', "ref"},   {'$', "dollar"}, {'@', "at"},    {'\t', "tab"}, {'\n', "nl"}, {'\r', "cr"}};
    std::string name;
    // Puts an underscore before a word unless the name is empty or already ends in one, so symbols
    // in a row do not produce double underscores.
    auto add = [&name](const std::string &word) {
        if (!name.empty() && name.back() != '_')
            name += '_';
        name += word;
    };
    for (const char *p = info.param.text; *p; ++p) {
        // Plain char may be signed, and passing a negative value to std::isalnum is undefined. The
        // table does contain such bytes, 0xC3 and 0xA9.
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || c == '_') {
            name += static_cast<char>(c);
            continue;
        }
        // A run of spaces becomes a single underscore, and leading spaces leave no trace.
        if (c == ' ') {
            if (!name.empty() && name.back() != '_')
                name += '_';
            continue;
        }
        std::string word;
        for (const auto &w : kWords)
            if (w.c == static_cast<char>(c))
                word = w.word;
        // Bytes without a word are written as x and two hexadecimal digits, so the two bytes of an
        // accented letter give xC3_xA9. The unsigned type matters here too: a negative char would
        // print as eight digits.
        if (word.empty()) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "x%02X", c);
            word = hex;
        }
        add(word);
        name += '_';
    }
    // Removes the underscore left behind by a final symbol or space.
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    // A name must not be empty, and the row with the empty text would otherwise have none.
    return name.empty() ? "nothing" : name;
}

// Creates one test per row, named like
// Table/Language.ParsesAndEvaluatesAsWritten/1_plus_2_times_3, so a single row can be selected
// with a filter.
INSTANTIATE_TEST_SUITE_P(Table, Language, ::testing::ValuesIn(kLanguageCases), CaseName);

TEST(LanguageErrors, PositionsNameTheFaultyCharacters)
{
    // Positions count from 0 and the end is inclusive. In "12 + nosuch(1)" the name covers 5 to
    // 10, while a wrong argument count marks the whole call: in "1 + sqrt(4, 5)" that is 4 to 13,
    // up to the closing parenthesis. The codes are written as numbers, so renumbering the
    // constants would show up here.
    struct PositionCase {
        const char *text;
        int code, start, end;
    } cases[] = {
        {"$", 5, 0, 0},
        {"1 + $", 5, 4, 4},
        {"12 + nosuch(1)", 14, 5, 10},
        {"1 + sqrt(4, 5)", 15, 4, 13},
        {"1 + 2)", 10, 5, 5},
        {"1;;2", 11, 2, 2},
        {"a =", 11, 2, 2},
        {"x + 1 +", 11, 6, 6},
        {"()", 11, 0, 1},
        // characters, not bytes: the comment's "é" counts once
        {"# \xC3\xA9\n$", 5, 4, 4},
        {"2 + \xC3\xA9", 5, 4, 4},
    };
    for (const auto &c : cases) {
        ParsedText p(c.text);
        EXPECT_EQ(p.parseCode(), c.code) << c.text;
        // In the row with the comment, the hash, the space, the accented letter and the line break
        // take positions 0 to 3, so the dollar sign is at 4. Counted in bytes it would be at 5.
        EXPECT_EQ(p.errorPosition(), std::make_pair(c.start, c.end)) << c.text;
    }
    // Failures without a position of their own leave -1.
    ParsedText p("a b");
    EXPECT_EQ(p.errorPosition(), std::make_pair(-1, -1));
}

TEST(LanguageErrors, NamesLongerThan255CharactersAreRefused)
{
    // Exactly at the limit, so this name must still parse.
    std::string name(255, 'n');
    ParsedText fits(name + " + 1");
    EXPECT_EQ(fits.parseCode(), EXPEVAL_OK);
    // One character more makes 256. The name starts at position 4, so its last character is at 4 +
    // 255.
    ParsedText tooLong("1 + " + name + "n");
    EXPECT_EQ(tooLong.parseCode(), EXPEVAL_E_BAD_IDENTIFIER);
    EXPECT_EQ(tooLong.errorPosition(), std::make_pair(4, 4 + 255));
    // The limit applies to number tokens too, and they report the same code although they are not
    // identifiers.
    ParsedText number("1 + " + std::string(256, '1'));
    EXPECT_EQ(number.parseCode(), EXPEVAL_E_BAD_IDENTIFIER);
}

// New variables go to the front of the list, so the order is the reverse of first appearance. The
// second use of beta does not move it, and seed is entered although it appears only as a
// reference.
TEST(LanguageVariables, ListRunsFromLastMetToFirstMet)
{
    ParsedText p("beta + alpha * beta + rand(&seed) + gamma");
    ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
    EXPECT_EQ(p.variableNames(), (std::vector<std::string>{"gamma", "seed", "alpha", "beta"}));
    ParsedText constantsOnly("M_PI * 2 + M_E");
    EXPECT_TRUE(constantsOnly.variableNames().empty());
}

// Variables live outside the parsed expression: the program writes them, the caller can read and
// set them, and no new parse is needed in between.
TEST(LanguageVariables, AssignmentsChangeVariablesAndKeepThem)
{
    ParsedText p("x = 3; y = x * 2; x + y");
    ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
    double value = 0;
    ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(p.get("x"), 3);
    EXPECT_EQ(p.get("y"), 6);

    ParsedText q("count * 4 + offset");
    q.set("count", 3);
    q.set("offset", 0.5);
    ASSERT_EQ(q.evaluate(&value), EXPEVAL_OK);
    // 3 * 4 + 0.5.
    EXPECT_EQ(value, 12.5);
    // Values set between evaluations are read again.
    q.set("count", 10);
    ASSERT_EQ(q.evaluate(&value), EXPEVAL_OK);
    EXPECT_EQ(value, 40.5);
}

// A null variable list is allowed as long as the text needs no variable. Constants and function
// calls still work, but reading, assigning or referring to another name fails in the parse.
TEST(LanguageVariables, WithoutVariableListIdentifiersFail)
{
    ExpFunctionList *functions = nullptr;
    ExpValueList *constants = nullptr;
    ASSERT_EQ(ExpFunctionListCreate(&functions), EXPEVAL_OK);
    ASSERT_EQ(ExpFunctionListAddDefaults(functions), EXPEVAL_OK);
    ASSERT_EQ(ExpValueListCreate(&constants), EXPEVAL_OK);
    ASSERT_EQ(ExpValueListAddDefaultConstants(constants), EXPEVAL_OK);
    struct {
        const char *text;
        int code;
    } cases[] = {{"M_PI * 2", EXPEVAL_OK},
                 {"x", EXPEVAL_E_NO_VARIABLE_LIST},
                 {"x = 1", EXPEVAL_E_NO_VARIABLE_LIST},
                 {"rand(&s)", EXPEVAL_E_NO_VARIABLE_LIST},
                 {"sqrt(4)", EXPEVAL_OK}};
    // Function list, variable list and constant list are passed in this order; the null stands for
    // the variables.
    for (const auto &c : cases)
        EXPECT_EQ(ParseOver(functions, nullptr, constants, c.text), c.code) << c.text;
    ExpValueListFree(constants);
    ExpFunctionListFree(functions);
}

// Nesting is limited however it arises: parentheses, signs, operator chains or function arguments.
// Texts just beyond the limit must be refused with a syntax error instead of going ever deeper
// into the stack.
TEST(LanguageLimits, NestingAndTokenCountAreCapped)
{
    auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
    {
        // One level below the limit must still work, and one above must not. The result at exactly
        // EXPEVAL_MAX_NESTING is not checked.
        ParsedText p(nested(EXPEVAL_MAX_NESTING - 1));
        ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
        double value = 0;
        EXPECT_EQ(p.evaluate(&value), EXPEVAL_OK);
        EXPECT_EQ(value, 1);
    }
    EXPECT_EQ(ParsedText(nested(EXPEVAL_MAX_NESTING + 1)).parseCode(), EXPEVAL_E_SYNTAX);
    // Signs count as well, although no parenthesis is involved.
    EXPECT_EQ(ParsedText(std::string(EXPEVAL_MAX_NESTING + 1, '-') + "1").parseCode(), EXPEVAL_E_SYNTAX);
    // A long chain of left-associative operators nests one level per operator.
    std::string sum = "1";
    // The 900 operators add 900 ones to the first, giving 901. The 200 added further down make
    // 1100 operators, which is too deep. Both numbers assume a nesting limit between them, so
    // changing EXPEVAL_MAX_NESTING may mean adjusting them.
    for (int i = 0; i < 900; ++i)
        sum += "+1";
    {
        ParsedText p(sum);
        ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
        double value = 0;
        EXPECT_EQ(p.evaluate(&value), EXPEVAL_OK);
        EXPECT_EQ(value, 901);
    }
    for (int i = 0; i < 200; ++i)
        sum += "+1";
    EXPECT_EQ(ParsedText(sum).parseCode(), EXPEVAL_E_SYNTAX);
    // Nesting through function arguments counts as well.
    std::string calls;
    for (int i = 0; i < EXPEVAL_MAX_NESTING + 1; ++i)
        calls += "abs(";
    calls += "1" + std::string(EXPEVAL_MAX_NESTING + 1, ')');
    EXPECT_EQ(ParsedText(calls).parseCode(), EXPEVAL_E_SYNTAX);

    // Many statements are flat, but the token count is bounded.
    std::string statements;
    // Each round adds two tokens, so with an even limit this makes EXPEVAL_MAX_TOKENS - 2 of them,
    // which still fits.
    for (int i = 0; i < EXPEVAL_MAX_TOKENS / 2 - 1; ++i)
        statements += "1;";
    EXPECT_EQ(ParsedText(statements).parseCode(), EXPEVAL_OK);
    // Three more tokens bring the text to one over the limit.
    statements += "1;1";
    ParsedText tooMany(statements);
    EXPECT_EQ(tooMany.parseCode(), EXPEVAL_E_SYNTAX);
    // Every token here is one character long, so position and token index agree. Counting from 0,
    // the first token too many sits at EXPEVAL_MAX_TOKENS.
    EXPECT_EQ(tooMany.errorPosition().first, 2 * EXPEVAL_MAX_TOKENS / 2);
}

// Both kinds of list refuse duplicate and malformed names, and both tell upper from lower case
// when searching.
TEST(LanguageLists, NamesAreCheckedAndUnique)
{
    ExpFunctionList *functions = nullptr;
    ASSERT_EQ(ExpFunctionListCreate(&functions), EXPEVAL_OK);
    EXPECT_EQ(ExpFunctionListAddDefaults(functions), EXPEVAL_OK);
    EXPECT_EQ(ExpFunctionListAdd(functions, "abs", nullptr, 1, 1, 1, 0, 0), EXPEVAL_E_EXISTS);
    EXPECT_EQ(ExpFunctionListAdd(functions, "bad name", nullptr, 1, 1, 1, 0, 0), EXPEVAL_E_BAD_IDENTIFIER);
    EXPECT_EQ(ExpFunctionListAdd(functions, "", nullptr, 1, 1, 1, 0, 0), EXPEVAL_E_BAD_IDENTIFIER);
    EXPECT_EQ(ExpFunctionListAdd(nullptr, "f", nullptr, 1, 1, 1, 0, 0), EXPEVAL_E_NULL_POINTER);
    int32_t id = 0, minArguments = 0, maxArguments = 0, minReferences = 0, maxReferences = 0;
    // The entry for random takes exactly two value arguments and one reference. References are
    // counted apart from values, which is why random(-3.5, 10, &seed) has two arguments here and
    // not three.
    ASSERT_EQ(ExpFunctionListFind(functions, "random", nullptr, &id, &minArguments, &maxArguments, &minReferences,
                                  &maxReferences),
              EXPEVAL_OK);
    EXPECT_EQ(id, 27);
    EXPECT_EQ(minArguments, 2);
    EXPECT_EQ(maxArguments, 2);
    EXPECT_EQ(minReferences, 1);
    EXPECT_EQ(maxReferences, 1);
    EXPECT_EQ(ExpFunctionListFind(functions, "ABS", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              EXPEVAL_E_NOT_FOUND);
    // An empty name is refused when added but is simply not found when searched for.
    EXPECT_EQ(ExpFunctionListFind(functions, "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              EXPEVAL_E_NOT_FOUND);
    ExpFunctionListFree(functions);

    ExpValueList *values = nullptr;
    ASSERT_EQ(ExpValueListCreate(&values), EXPEVAL_OK);
    // Dots, digits and underscores may appear within a name; a hyphen may not, since it would read
    // as a minus.
    EXPECT_EQ(ExpValueListAdd(values, "a.b_1", 2), EXPEVAL_OK);
    EXPECT_EQ(ExpValueListAdd(values, "a.b_1", 3), EXPEVAL_E_EXISTS);
    EXPECT_EQ(ExpValueListAdd(values, "a-b", 3), EXPEVAL_E_BAD_IDENTIFIER);
    double *address = nullptr;
    EXPECT_EQ(ExpValueListFind(values, "a.b_1", &address), EXPEVAL_OK);
    // Still the first value: the refused second add did not overwrite it. The address is read
    // before the list is freed.
    EXPECT_EQ(*address, 2);
    EXPECT_EQ(ExpValueListFind(values, "A.B_1", &address), EXPEVAL_E_NOT_FOUND);
    ExpValueListFree(values);
}

// A caller's function: the sum of its value arguments, written to each reference.
int SumInto(ExpParsed *parsed, const ExpNode *arguments, int count, double *const *references, int referenceCount,
            double *out)
{
    // The arguments arrive as unevaluated nodes, so the function decides when to evaluate them and
    // does so through ExpEvaluateArgument.
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        double v = 0;
        int code = ExpEvaluateArgument(parsed, arguments, i, &v);
        // Passes an argument's error on to the caller before any reference has been written.
        if (code)
            return code;
        sum += v;
    }
    // References have their own array and count. In sumto(1, &r, 2 * 3, &s) there are two values
    // and two references, however they are mixed in the call.
    for (int i = 0; i < referenceCount; ++i)
        *references[i] = sum;
    *out = sum;
    return 0;
}

TEST(LanguageLists, CallerFunctionsGetArgumentsAndReferences)
{
    // Needed only for its function list, to which the test adds its own entries.
    ParsedText p("1");
    // The numbers are the id, then the least and most value arguments, then the least and most
    // references. A maximum of -1 means no upper limit, so this function takes one or more values
    // and one or two references.
    ASSERT_EQ(ExpFunctionListAdd(p.functions(), "sumto", SumInto, 0, 1, -1, 1, 2), EXPEVAL_OK);
    // With neither a function nor an id there is nothing to call, so the name is treated as
    // unknown in the parse.
    ASSERT_EQ(ExpFunctionListAdd(p.functions(), "nothing", nullptr, 0, 0, 0, 0, 0), EXPEVAL_OK);
    // An id that no built-in has passes the parse and fails only when evaluated.
    ASSERT_EQ(ExpFunctionListAdd(p.functions(), "unknownid", nullptr, 4711, 0, 0, 0, 0), EXPEVAL_OK);
    ExpParsed *parsed = nullptr;
    ExpValueList *variables = nullptr;
    ASSERT_EQ(ExpValueListCreate(&variables), EXPEVAL_OK);
    ASSERT_EQ(ExpParsedCreate(&parsed, p.functions(), variables, nullptr, nullptr, nullptr), EXPEVAL_OK);
    ASSERT_EQ(ExpParse(parsed, "sumto(1, &r, 2 * 3, &s) + r + s"), EXPEVAL_OK);
    double value = 0;
    ASSERT_EQ(ExpEvaluate(parsed, &value), EXPEVAL_OK);
    // The call stores 1 + 6 = 7 in r and s and returns 7. It stands to the left of both variables
    // and runs before they are read, so the sum is 7 + 7 + 7.
    EXPECT_EQ(value, 21);
    ExpParsedFree(parsed);

    // Refused because the entry demands at least one reference.
    EXPECT_EQ(ParseOver(p.functions(), variables, nullptr, "sumto(1)"), EXPEVAL_E_ARGUMENT_COUNT);
    EXPECT_EQ(ParseOver(p.functions(), variables, nullptr, "nothing()"), EXPEVAL_E_NO_SUCH_FUNCTION);
    // A record takes only one parse, so the next text needs a new one. The variable list is still
    // valid and is used again.
    ASSERT_EQ(ExpParsedCreate(&parsed, p.functions(), variables, nullptr, nullptr, nullptr), EXPEVAL_OK);
    ASSERT_EQ(ExpParse(parsed, "unknownid()"), EXPEVAL_OK);
    EXPECT_EQ(ExpEvaluate(parsed, &value), EXPEVAL_E_GENERIC);
    ExpParsedFree(parsed);
    // Freed last, after the records that refer to it.
    ExpValueListFree(variables);
}

TEST(LanguageLists, BuiltinIdsServeOnlyTheirOwnArgumentCounts)
{
    // A list entry may claim other limits for a built-in id; the call is still
    // refused when the built-in cannot serve it.
    ExpFunctionList *functions = nullptr;
    ExpValueList *variables = nullptr;
    ASSERT_EQ(ExpFunctionListCreate(&functions), EXPEVAL_OK);
    ASSERT_EQ(ExpValueListCreate(&variables), EXPEVAL_OK);
    // The name is free to choose; the id decides which built-in runs. Limits of -1 leave the entry
    // itself without any restriction, so a refusal below must come from the built-in's own
    // argument counts.
    ASSERT_EQ(ExpFunctionListAdd(functions, "myrand", nullptr, EXPEVAL_FN_RAND, -1, -1, -1, -1), EXPEVAL_OK);
    ASSERT_EQ(ExpFunctionListAdd(functions, "myatan2", nullptr, EXPEVAL_FN_ATAN2, -1, -1, -1, -1), EXPEVAL_OK);
    struct {
        const char *text;
        int code;
    } cases[] = {{"myrand()", EXPEVAL_E_ARGUMENT_COUNT},
                 {"myrand(&s)", EXPEVAL_OK},
                 {"myatan2(1)", EXPEVAL_E_ARGUMENT_COUNT},
                 {"myatan2(1, 2)", EXPEVAL_OK}};
    // The codes come from the parse alone, so a call with the wrong count never reaches the
    // built-in.
    for (const auto &c : cases)
        EXPECT_EQ(ParseOver(functions, variables, nullptr, c.text), c.code) << c.text;
    ExpValueListFree(variables);
    ExpFunctionListFree(functions);
}

// Null pointers are reported as a code by the create, parse and evaluate functions instead of
// being followed.
TEST(LanguageLists, NullArgumentsGiveNullPointer)
{
    EXPECT_EQ(ExpFunctionListCreate(nullptr), EXPEVAL_E_NULL_POINTER);
    EXPECT_EQ(ExpValueListCreate(nullptr), EXPEVAL_E_NULL_POINTER);
    EXPECT_EQ(ExpParsedCreate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), EXPEVAL_E_NULL_POINTER);
    EXPECT_EQ(ExpParse(nullptr, "1"), EXPEVAL_E_NULL_POINTER);
    EXPECT_EQ(ExpEvaluate(nullptr, nullptr), EXPEVAL_E_NULL_POINTER);
    // A valid record, so that the null text is the only thing wrong with the call.
    ParsedText p("1");
    EXPECT_EQ(ExpParse(p.parsed(), nullptr), EXPEVAL_E_NULL_POINTER);
}

} // namespace
