// The built-in functions and constants, checked against python3's math module,
// the error indicator cases, the pseudo-random sequence and the break check.
#include "evaluator_support.h"
#include "testsupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bounds for one variable's random values. They go to std::uniform_real_distribution, so low can
// occur and high cannot.
struct Range {
    double low, high;
};

// One expression and its python3 twin. The number of ranges is the number of variables in use:
// ranges[0] belongs to a, ranges[1] to b, and so on up to five. The python text travels as the
// first field of a tab-separated line, so it must not hold a tab or a line break itself.
struct OracleCase {
    const char *expression; // over the variables a, b, c, d, e
    const char *python;     // the same in python3 over a, b, c, d, e
    std::vector<Range> ranges;
    // When false, the result may be off by a relative 1e-15, except where python gives 0, which
    // must be met exactly.
    bool exact; // floor, ceil, fmod and plain arithmetic: no rounding allowed
};

const Range kAny{-1e6, 1e6};
const Range kSmall{-10, 10};
const Range kUnit{-1, 1};
const Range kPositive{1e-3, 1e6};
// The three thirds of this interval round to -1, 0 and 1, so these come up about equally often.
// The test recognizes a flag by comparing both bounds, so another range with the same bounds would
// be rounded too.
const Range kFlag{-1.5, 1.5}; // rounded to -1, 0 or 1 below

// Every built-in but the three pseudo-random ones (tested on their own below).
const std::vector<OracleCase> &OracleCases()
{
    // Static, because the test keeps pointers to these rows until python has answered. The ranges
    // stay clear of arguments that are errors: the mod divisors keep at least 1 away from 0, the
    // logn base starts at 1.5 because ln(1) is 0, and clamp has c at least 1 above b so that its
    // period is not 0.
    static const std::vector<OracleCase> cases = {
        {"abs(a)", "abs(a)", {kAny}, true},
        {"mod(a, b)", "math.fmod(a, b)", {kAny, {1, 1000}}, true},
        {"mod(a, b)", "math.fmod(a, b)", {kAny, {-1000, -1}}, true},
        {"ipart(a)", "math.modf(a)[1]", {kAny}, true},
        {"fpart(a)", "math.modf(a)[0]", {kAny}, true},
        {"min(a, b, c)", "min(a, b, c)", {kAny, kAny, kAny}, true},
        {"max(a, b, c, d)", "max(a, b, c, d)", {kAny, kAny, kAny, kAny}, true},
        {"pow(a, b)", "math.pow(a, b)", {{0.01, 100}, {-20, 20}}, false},
        {"a ^ b", "math.pow(a, b)", {{0.01, 100}, {-20, 20}}, false},
        {"sqrt(a)", "math.sqrt(a)", {{0, 1e12}}, false},
        {"sin(a)", "math.sin(a)", {kSmall}, false},
        {"sinh(a)", "math.sinh(a)", {{-30, 30}}, false},
        {"asin(a)", "math.asin(a)", {kUnit}, false},
        {"cos(a)", "math.cos(a)", {kSmall}, false},
        {"cosh(a)", "math.cosh(a)", {{-30, 30}}, false},
        {"acos(a)", "math.acos(a)", {kUnit}, false},
        {"tan(a)", "math.tan(a)", {kSmall}, false},
        {"tanh(a)", "math.tanh(a)", {{-5, 5}}, false},
        {"atan(a)", "math.atan(a)", {{-100, 100}}, false},
        {"atan2(a, b)", "math.atan2(a, b)", {kSmall, kSmall}, false},
        {"log(a)", "math.log10(a)", {kPositive}, false},
        {"pow10(a)", "10.0 ** a", {{-30, 30}}, false},
        {"ln(a)", "math.log(a)", {kPositive}, false},
        {"exp(a)", "math.exp(a)", {{-50, 50}}, false},
        {"logn(a, b)", "math.log(a) / math.log(b)", {kPositive, {1.5, 100}}, false},
        {"ceil(a)", "float(math.ceil(a))", {kAny}, true},
        {"floor(a)", "float(math.floor(a))", {kAny}, true},
        {"deg(a)", "a * 180 / math.pi", {kSmall}, false},
        {"rad(a)", "a * math.pi / 180", {{-720, 720}}, false},
        {"recttopolr(a, b)", "math.hypot(a, b)", {kAny, kAny}, false},
        {"recttopola(a, b)", "math.atan2(b, a) % (2 * math.pi)", {kSmall, kSmall}, false},
        {"poltorectx(a, b)", "a * math.cos(b)", {kAny, kSmall}, false},
        {"poltorecty(a, b)", "a * math.sin(b)", {kAny, kSmall}, false},
        {"if(a, b, c)", "b if a != 0 else c", {kFlag, kAny, kAny}, true},
        {"select(a, b, c, d)", "b if a < 0 else (c if a == 0 else d)", {kFlag, kAny, kAny, kAny}, true},
        {"select(a, b, c)", "b if a < 0 else c", {kFlag, kAny, kAny}, true},
        {"equal(a, b)", "float(a == b)", {kFlag, kFlag}, true},
        {"above(a, b)", "float(a > b)", {kFlag, kFlag}, true},
        {"below(a, b)", "float(a < b)", {kFlag, kFlag}, true},
        {"avg(a, b, c, d)", "(a + b + c + d) / 4", {kAny, kAny, kAny, kAny}, true},
        {"clip(a, b, c)", "b if a < b else (c if a > c else a)", {kAny, {-1e6, 0}, {0, 1e6}}, true},
        {"clamp(a, b, c)",
         "(lambda g: g + c if g < 0 else g + b)(math.fmod(a - b, c - b))",
         {kAny, {-100, 0}, {1, 100}},
         true},
        {"pntchange(a, b, c, d, e)",
         "a if b == a else c + (e - a) / (b - a) * (d - c)",
         {kAny, kAny, kAny, kAny, kAny},
         true},
        {"poly(a, b, c, d)",
         "b * math.pow(a, 2) + c * math.pow(a, 1) + d * math.pow(a, 0)",
         {kSmall, kAny, kAny, kAny},
         true},
        {"and(a, b)", "float(a != 0 and b != 0)", {kFlag, kFlag}, true},
        {"or(a, b)", "float(a != 0 or b != 0)", {kFlag, kFlag}, true},
        {"not(a)", "float(a == 0)", {kFlag}, true},
        {"for(i = 0, below(i, a), i = i + 1, s = s + i * b)",
         "sum(i * b for i in range(int(a)))",
         {{0, 20}, {-100, 100}},
         false},
        {"many(a, b, c)", "c", {kAny, kAny, kAny}, true},
    };
    return cases;
}

// The %a form writes a double's bits in hexadecimal, so python's float.fromhex gets the same value
// back with no decimal rounding. The longest finite result, such as -0x1.fffffffffffffp+1023, has
// 24 characters and fits the buffer easily.
std::string Hex(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    return buffer;
}

// Works in two passes. The first evaluates each row 60 times and writes one input line per
// evaluation; the second runs python once over these lines and matches its output to the stored
// results by position. Python must therefore print exactly one line per input line, in the same
// order.
TEST(Functions, AgreeWithPythonMathOnRandomArguments)
{
    const int kRounds = 60;
    // The fixed seed makes a failure repeatable. How the distribution turns generator output into
    // doubles is left to the standard library, so another library may draw other arguments.
    std::mt19937_64 generator(20240517);
    std::ostringstream input;
    struct Computed {
        const OracleCase *oracle;
        std::vector<double> arguments;
        double value;
    };
    // Keeps the arguments next to the result so that a mismatch can be reported with the exact
    // inputs in hexadecimal.
    std::vector<Computed> computed;
    for (const OracleCase &oracle : OracleCases()) {
        // Parsed once per row, then evaluated again with new variable values in each round, so the
        // rounds also check that an evaluation leaves nothing behind that spoils the next one.
        ParsedText p(oracle.expression);
        ASSERT_EQ(p.parseCode(), EXPEVAL_OK) << oracle.expression;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<double> arguments;
            std::string names = "abcde";
            // The index k selects both the range and the variable, so k = 1 draws from the second
            // range and sets b.
            for (size_t k = 0; k < oracle.ranges.size(); ++k) {
                const Range &r = oracle.ranges[k];
                double v = std::uniform_real_distribution<double>(r.low, r.high)(generator);
                // Flags must hit 0 and equal pairs often, which unrounded random doubles would
                // practically never do.
                if (r.low == kFlag.low && r.high == kFlag.high)
                    v = std::round(v);
                // The loop count must be whole. With a = 3.5, below(i, a) holds for i = 0, 1, 2
                // and 3, which is four rounds, while python's range(int(a)) gives three.
                if (oracle.ranges.size() == 2 && std::string(oracle.expression).rfind("for(", 0) == 0 && k == 0)
                    v = std::floor(v);
                arguments.push_back(v);
                p.set(std::string(1, names[k]), v);
            }
            // The loop adds to s, and variables keep their values between evaluations, so without
            // this reset each round would start from the previous round's sum.
            if (std::string(oracle.expression).rfind("for(", 0) == 0)
                p.set("s", 0);
            double value = 0;
            ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK) << oracle.expression;
            computed.push_back({&oracle, arguments, value});
            // The line is the python expression followed by tab-separated hexadecimal arguments,
            // in the order a, b, c, d, e.
            input << oracle.python;
            for (double v : arguments)
                input << '\t' << Hex(v);
            input << '\n';
        }
    }
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("cases.txt"), input.str());
    // The zip stops at the shorter sequence, so only as many names are defined as the line has
    // arguments. The float() call turns integer results, such as the sum over an empty range, into
    // a value that has a hex() form.
    const char *program = "import math, sys\n"
                          "for line in open(sys.argv[1]):\n"
                          "    fields = line.rstrip('\\n').split('\\t')\n"
                          "    env = {'math': math}\n"
                          "    for name, text in zip('abcde', fields[1:]):\n"
                          "        env[name] = float.fromhex(text)\n"
                          "    print(float(eval(fields[0], env)).hex())\n";
    // Starts as a failure, so a status that is never filled in cannot pass for success.
    int status = -1;
    std::string output = testsupport::RunPython(program, testsupport::ShellQuote(dir.file("cases.txt")), &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    std::string line;
    size_t index = 0;
    for (; std::getline(lines, line) && index < computed.size(); ++index) {
        const Computed &c = computed[index];
        // strtod reads the hexadecimal form that python printed, so the expected value arrives
        // unrounded as well.
        double expected = std::strtod(line.c_str(), nullptr);
        std::string arguments;
        for (double v : c.arguments)
            arguments += " " + Hex(v);
        // Around an expected 0 a relative tolerance shrinks to nothing, so the values are compared
        // directly there, which also lets -0 match 0.
        if (c.oracle->exact || expected == 0) {
            EXPECT_EQ(c.value, expected) << c.oracle->expression << " at" << arguments;
        } else {
            // 1e-15 relative is about 4.5 to 9 units in the last place of a double, depending on
            // the leading digits. It leaves room for different math libraries and orders of
            // operations, but not for a wrong formula. A NaN on either side fails the comparison.
            EXPECT_LE(std::fabs(c.value - expected), 1e-15 * std::fabs(expected))
                << c.oracle->expression << " at" << arguments << ": " << c.value << " vs " << expected;
        }
    }
    // Catches python output that ends early; without it the loop would stop and the remaining
    // results would go unchecked.
    EXPECT_EQ(index, computed.size());
}

// Fills the stack below the caller with all-ones bytes (a NaN as a double),
// so that a double read before anything was written to it shows as NaN
// rather than as whatever an earlier call happened to leave there.
__attribute__((noinline)) void PoisonStack()
{
    // The array is never read, so volatile is what keeps the compiler from dropping the writes.
    // The noinline attribute gives the array a stack frame of its own, which is free again for the
    // next call after the return.
    volatile unsigned char bytes[1 << 16];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = 0xFF;
}

// Hand-computed results, one per row. For example, clamp(-3, 0, 10) takes the remainder of -3 by
// 10, which is -3, and adds the upper bound because it is negative, giving 7. poly(2, 1, 0, -1) is
// 1*4 + 0*2 - 1 = 3. The first for loop gives 8, the body's value in its last round, where i is 4.
TEST(Functions, TheCasesOfTheLanguageReference)
{
    // The value column is compared only when the code is EXPEVAL_OK; in the error row it is a
    // filler.
    struct {
        const char *text;
        int code;
        double value;
    } cases[] = {
        {"mod(7, 2)", EXPEVAL_OK, 1},
        {"ipart(-2.5)", EXPEVAL_OK, -2},
        {"fpart(-2.5)", EXPEVAL_OK, -0.5},
        {"min(3)", EXPEVAL_OK, 3},
        {"max(1, 5, 2)", EXPEVAL_OK, 5},
        {"avg(1, 2, 3, 4)", EXPEVAL_OK, 2.5},
        {"logn(8, 2)", EXPEVAL_OK, 3},
        {"if(0, 1/0, 2)", EXPEVAL_OK, 2},
        {"if(1, 1/0, 2)", EXPEVAL_E_DIVISION_BY_ZERO, 0},
        {"select(-5, 1, 2, 3)", EXPEVAL_OK, 1},
        {"select(0, 1, 2, 3)", EXPEVAL_OK, 2},
        {"select(5, 1, 2)", EXPEVAL_OK, 2},
        {"select(5, 1, 2, 3)", EXPEVAL_OK, 3},
        {"select(5, 1/0, 2/0, 3)", EXPEVAL_OK, 3},
        {"clip(15, 0, 10)", EXPEVAL_OK, 10},
        {"clip(-1, 0, 10)", EXPEVAL_OK, 0},
        {"clamp(12, 0, 10)", EXPEVAL_OK, 2},
        {"clamp(-3, 0, 10)", EXPEVAL_OK, 7},
        {"pntchange(0, 10, 0, 100, 5)", EXPEVAL_OK, 50},
        {"pntchange(4, 4, 0, 100, 5)", EXPEVAL_OK, 4},
        {"poly(2, 1, 0, -1)", EXPEVAL_OK, 3},
        {"poly(3, 5)", EXPEVAL_OK, 5},
        {"recttopola(1, -1)", EXPEVAL_OK, 7 * 3.141592653589793 / 4},
        {"for(i = 0, below(i, 5), i = i + 1, i * 2)", EXPEVAL_OK, 8},
        {"x = 7; for(i = 0, 0, i = i + 1, 1); x", EXPEVAL_OK, 7},
        // A loop whose body never runs leaves an output that an earlier
        // statement or argument wrote; a fresh one (an operand, the first
        // statement) gets the value of the loop's start argument.
        {"x = 7 + for(i = 0, 0, i = i + 1, 1); x", EXPEVAL_OK, 7},
        {"x=7+for(0,0,i,1);x", EXPEVAL_OK, 7},
        {"7 + for(i = 3, 0, i = i + 1, 1)", EXPEVAL_OK, 10},
        {"for(i = 3, below(i, 0), i = i + 1, 1)", EXPEVAL_OK, 3},
        {"2 * for(i = 3, 0, i = i + 1, 1) + for(j = 1, 0, 0, 1)", EXPEVAL_OK, 7},
        {"5; for(i = 3, 0, i = i + 1, 1)", EXPEVAL_OK, 5},
        {"many(5, for(i = 3, 0, 0, 1))", EXPEVAL_OK, 5},
        {"if(1, for(i = 3, 0, 0, 1), 0) * 2", EXPEVAL_OK, 6},
        {"x = for(i = 4, 0, 0, 1); x", EXPEVAL_OK, 4},
        {"max(for(i = 4, 0, 0, 1), 1)", EXPEVAL_OK, 4},
        // randomize leaves the output alone: 0 where nothing wrote it yet
        {"2 * randomize(&s) + 1", EXPEVAL_OK, 1},
        {"x = 42; randomize(&seed)", EXPEVAL_OK, 42},
        {"many(x = 2, x * 3)", EXPEVAL_OK, 6},
        {"equal(0/1, 0)", EXPEVAL_OK, 1},
        {"and(2, 0)", EXPEVAL_OK, 0},
        {"or(0, -3)", EXPEVAL_OK, 1},
        {"not(0)", EXPEVAL_OK, 1},
        {"not(0.5)", EXPEVAL_OK, 0},
    };
    for (const auto &c : cases) {
        ParsedText p(c.text);
        ASSERT_EQ(p.parseCode(), EXPEVAL_OK) << c.text;
        // Starts as NaN, so an evaluation that reports success without storing a result fails the
        // comparison.
        double value = std::nan("");
        // Must come directly before the evaluation, because a call in between could overwrite the
        // poisoned stack area again.
        PoisonStack();
        EXPECT_EQ(p.evaluate(&value), c.code) << c.text;
        if (c.code == 0) {
            // This comparison allows four units in the last place, enough for rounded results such
            // as 7/4 of pi.
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
    ParsedText loop("for(i = 0, below(i, 5), i = i + 1, i * 2)");
    double value = 0;
    ASSERT_EQ(loop.evaluate(&value), 0);
    // The step runs before the test that ends the loop, so i is left at the first value that fails
    // below(i, 5).
    EXPECT_EQ(loop.get("i"), 5);
}

TEST(Functions, TruthOfNotANumber)
{
    // NaN counts as true, and comparisons with it are false.
    ParsedText p("n = sqrt(-1)");
    double value = 0;
    EXPECT_EQ(p.evaluate(&value), EXPEVAL_E_BAD_VALUE);
    // Either place may hold the NaN. A failing evaluation does not carry out the assignment to n,
    // but the output still receives the result of sqrt.
    EXPECT_TRUE(std::isnan(p.get("n")) || std::isnan(value));
    // Each term has its own decimal place, so the sum shows which rule broke. A NaN that is true
    // gives 1 from the if and 0 from the rest. Were it false, the if would give 2 and the not
    // 10000, for 10002 in all.
    ParsedText q("if(n, 1, 2) + equal(n, n) * 10 + above(n, 0) * 100 + below(n, 0) * 1000 + not(n) * 10000");
    q.set("n", std::nan(""));
    ASSERT_EQ(q.evaluate(&value), EXPEVAL_OK);
    EXPECT_EQ(value, 1);
}

// Covers several ways for a math routine to fail: arguments outside the domain such as sqrt(-1),
// poles such as ln(0), overflow as in exp(1000) and underflow as in exp(-1000). logn(8, 1) divides
// by ln(1) = 0, and clamp(5, 3, 3) has a period of 0. The expressions parse without error; the
// failure belongs to the evaluation.
TEST(Functions, ErrorIndicatorGivesTwentyThree)
{
    const char *cases[] = {
        "sqrt(-1)",       "ln(0)",        "ln(-1)",     "log(0)",     "log(-5)",    "exp(1000)",   "exp(-1000)",
        "pow(0, -1)",     "pow(-8, 1/3)", "0 ^ -1",     "(-8) ^ 0.5", "acos(2)",    "asin(-2)",    "mod(1, 0)",
        "cosh(1000)",     "sinh(-1000)",  "pow10(400)", "logn(8, 1)", "logn(0, 2)", "logn(8, -2)", "poly(BIG, 1, 0, 0)",
        "clamp(5, 3, 3)", "sinh(BIG)",
    };
    for (const char *text : cases) {
        // The language has no exponent form: BIG is 10^200 spelled out.
        std::string expression = text;
        // The replacement contains no letters, so the search finds nothing after the last BIG and
        // the loop ends. The number has 201 digits, below the 255 characters a token may have. In
        // the poly row its cube is 10^600, far beyond the largest double of about 1.8 * 10^308.
        for (size_t at; (at = expression.find("BIG")) != std::string::npos;)
            expression.replace(at, 3, "1" + std::string(200, '0'));
        ParsedText p(expression);
        ASSERT_EQ(p.parseCode(), EXPEVAL_OK) << text;
        double value = 0;
        EXPECT_EQ(p.evaluate(&value), EXPEVAL_E_BAD_VALUE) << text;
    }
    // The output holds the routine's result when the indicator is set.
    ParsedText p("r = 5; r = sqrt(-1)");
    double value = 0;
    EXPECT_EQ(p.evaluate(&value), EXPEVAL_E_BAD_VALUE);
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(p.get("r"), 5); // the assignment did not happen
}

TEST(Functions, ConstantsMatchPython)
{
    // The list must keep the order of the names below, since line and name are paired by position.
    // The eleventh entry is the shortened literal on purpose: 1 / sqrt(pi) is 0.5641895835477563,
    // which differs from it by about 7e-15 relative, more than the tolerance allows.
    const char *program =
        "import math\n"
        "for v in [math.e, math.log2(math.e), math.log10(math.e), math.log(2), math.log(10), math.pi,\n"
        "          math.pi / 2, math.pi / 4, 1 / math.pi, 2 / math.pi, 0.56418958354776,\n"
        "          2 / math.sqrt(math.pi), math.sqrt(2), 1 / math.sqrt(2)]:\n"
        "    print(v.hex())\n";
    const char *names[] = {"M_E",    "M_LOG2E", "M_LOG10E", "M_LN2",      "M_LN10",     "M_PI",    "M_PI_2",
                           "M_PI_4", "M_1_PI",  "M_2_PI",   "M_1_SQRTPI", "M_2_SQRTPI", "M_SQRT2", "M_1_SQRT2"};
    int status = -1;
    std::istringstream lines(testsupport::RunPython(program, "", &status));
    ASSERT_EQ(status, 0);
    std::string line;
    for (const char *name : names) {
        ASSERT_TRUE(std::getline(lines, line));
        ParsedText p(name);
        ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
        // A name found among the constants must not also be entered as a variable.
        EXPECT_TRUE(p.variableNames().empty()) << name;
        double value = 0;
        ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
        double expected = std::strtod(line.c_str(), nullptr);
        // The constants in the list are positive, so the bound needs no absolute value.
        EXPECT_LE(std::fabs(value - expected), 1e-15 * expected) << name;
    }
    ParsedText shorter("M_1_SQRTPI");
    double value = 0;
    ASSERT_EQ(shorter.evaluate(&value), EXPEVAL_OK);
    EXPECT_EQ(value, 0.56418958354776);
}

TEST(Functions, PseudoRandomSequenceFromSeedZero)
{
    // The 32-bit generator of the reference, computed by python3.
    const char *program = "seed = 0\n"
                          "out = []\n"
                          "for i in range(200):\n"
                          "    seed = (seed * 214013 + 2531011) & 0xFFFFFFFF\n"
                          "    signed = seed - (1 << 32) if seed >= (1 << 31) else seed\n"
                          "    print(signed, ((seed >> 16) & 0x7FFF) / 32768.0)\n";
    // The seed is kept as a signed 32-bit number, so python subtracts 2^32 from states of 2^31 and
    // more before printing them.
    int status = -1;
    std::istringstream lines(testsupport::RunPython(program, "", &status));
    ASSERT_EQ(status, 0);
    // One record serves the whole sequence: the variable seed starts at 0 and carries the state
    // from one evaluation to the next.
    ParsedText p("rand(&seed)");
    ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
    for (int i = 0; i < 200; ++i) {
        // Reading as double loses nothing: 32-bit integers fit exactly, and python prints enough
        // decimals for a float to be read back unchanged.
        double expectedSeed = 0, expectedValue = 0;
        ASSERT_TRUE(lines >> expectedSeed >> expectedValue);
        double value = -1;
        ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
        EXPECT_EQ(p.get("seed"), expectedSeed) << i;
        EXPECT_EQ(value, expectedValue) << i;
        // Checks the first step without python: 0 * 214013 + 2531011 is 2531011, and shifted right
        // by 16 bits that is 38.
        if (i == 0) {
            EXPECT_EQ(p.get("seed"), 2531011);
            EXPECT_EQ(value, 38.0 / 32768);
        }
    }

    // Here the 15 random bits are divided by 32767, not 32768, so the largest draw gives the upper
    // bound itself: -3.5 + 1 * 13.5 = 10. The comparison below is exact, so the order of
    // operations in this formula matters. The first draw is -3.5 + 38 / 32767 * 13.5, about
    // -3.484.
    const char *rangeProgram = "seed = 0\n"
                               "for i in range(50):\n"
                               "    seed = (seed * 214013 + 2531011) & 0xFFFFFFFF\n"
                               "    print((-3.5 + ((seed >> 16) & 0x7FFF) / 32767.0 * (10 - -3.5)).hex())\n";
    std::istringstream rangeLines(testsupport::RunPython(rangeProgram, "", &status));
    ASSERT_EQ(status, 0);
    ParsedText r("random(-3.5, 10, &seed)");
    ASSERT_EQ(r.parseCode(), EXPEVAL_OK);
    std::string line;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(std::getline(rangeLines, line));
        double value = 0;
        ASSERT_EQ(r.evaluate(&value), EXPEVAL_OK);
        EXPECT_EQ(value, std::strtod(line.c_str(), nullptr)) << i;
    }
}

// The seed is an ordinary variable that a caller can set to any double, and converting one that is
// out of range to an integer is undefined in C++. The rows pin down what happens instead.
TEST(Functions, SeedsOutsideThirtyTwoBitsFollowAnExplicitRule)
{
    // NaN counts as 0, huge seeds saturate to 64 bits before wrapping to 32.
    struct {
        double seed;
        // The seed after one generator step. For 1e300 the state becomes -1, and -214013 + 2531011
        // = 2316998.
        double expected;
    } cases[] = {
        {std::nan(""), 2531011},
        {4294967296.0 + 0.75, 2531011},   // wraps to 0
        {1e300, -1 * 214013.0 + 2531011}, // saturates to all ones, i.e. -1
        {-1e300, 2531011},                // saturates to the lowest 64-bit value: low bits 0
        {-1.9, -214013.0 + 2531011},      // integer part, toward zero
    };
    for (const auto &c : cases) {
        ParsedText p("rand(&seed)");
        p.set("seed", c.seed);
        double value = 0;
        ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
        EXPECT_EQ(p.get("seed"), c.expected) << c.seed;
    }
}

TEST(Functions, RandomizeStoresANewIntegralSeed)
{
    ParsedText p("x = 42; randomize(&seed); a = rand(&seed); x");
    ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
    double value = 0;
    ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
    EXPECT_EQ(value, 42); // randomize leaves the output alone
    // Read through the variable, because the output holds x.
    double first = p.get("a");
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 1);
    ParsedText q("randomize(&seed); seed");
    double one = 0, two = 0;
    ASSERT_EQ(q.evaluate(&one), EXPEVAL_OK);
    // The same record runs twice in quick succession, so a seed taken from a coarse clock alone
    // could repeat here.
    ASSERT_EQ(q.evaluate(&two), EXPEVAL_OK);
    EXPECT_NE(one, two); // the process-wide counter moves on
    EXPECT_EQ(one, std::floor(one));
}

// Passed to the break function as its user pointer. It must outlive the evaluations that use it.
struct BreakCounter {
    int calls = 0;
    // Calls are counted from 1, so the default of -1 never matches and the evaluation is never
    // stopped.
    int stopAt = -1; // stop at this call
};

// A nonzero return ends the evaluation with EXPEVAL_E_BROKEN. The count goes up before the
// comparison, so stopAt = 30 stops at the thirtieth call.
int CountingBreak(ExpParsed *parsed, void *user)
{
    auto *counter = static_cast<BreakCounter *>(user);
    EXPECT_EQ(ExpQueryBreakUserData(parsed), user);
    ++counter->calls;
    return counter->calls == counter->stopAt;
}

TEST(Functions, BreakFunctionRunsOncePerPeriodAcrossEvaluations)
{
    BreakCounter counter;
    ParsedText p("1 + 2", CountingBreak, &counter); // three nodes and the statement list
    ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
    double value = 0;
    ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
    // The very first node already triggers a call, so even this tiny expression is counted once.
    EXPECT_EQ(counter.calls, 1);
    // 4 nodes per evaluation: the next call comes at node 100002 overall.
    const int nodesPerEvaluation = 4;
    // Integer division gives 25000. One evaluation has already run, so the 24999 in the loop bring
    // the total to 100000 nodes, just short of the second call.
    int evaluations = (EXPEVAL_BREAK_PERIOD + 1) / nodesPerEvaluation; // reaches node 100001 + 3
    for (int i = 0; i < evaluations - 1; ++i)
        ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
    EXPECT_EQ(counter.calls, 1);
    // The next evaluation covers nodes 100001 to 100004 and so contains the second call. The one
    // after it shows that the count does not rise again at once.
    ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
    ASSERT_EQ(p.evaluate(&value), EXPEVAL_OK);
    EXPECT_EQ(counter.calls, 2);
}

TEST(Functions, BreakFunctionStopsALoopWithoutEnd)
{
    BreakCounter counter;
    counter.stopAt = 30;
    // The loop condition is the constant 1, so only the break function can end this evaluation.
    ParsedText p("n = 0; for(0, 1, n = n + 1, 0)", CountingBreak, &counter);
    ASSERT_EQ(p.parseCode(), EXPEVAL_OK);
    double value = 0;
    EXPECT_EQ(p.evaluate(&value), EXPEVAL_E_BROKEN);
    EXPECT_EQ(counter.calls, 30);
    // Thirty calls lie 29 periods apart, about 2.9 million nodes. A round of this loop visits far
    // fewer than 29 nodes, so n is well past 100000 by then.
    EXPECT_GT(p.get("n"), 100000); // variables keep what was assigned before the stop
}

} // namespace
