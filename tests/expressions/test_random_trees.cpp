// Random expression trees written with as few parentheses as the language's
// precedence allows, evaluated here and, fully parenthesised, by python3.
#include "evaluator_support.h"
#include "testsupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the expression evaluator against python3 on 400 random trees. Generator builds a tree and
// writes it twice: once with parentheses only where Precedence calls for them, which ParsedText
// parses and evaluates at once, and once fully parenthesised, which goes into a file beside the
// values of a and b. One python run then evaluates the whole file, and its output lines are
// matched by position to the stored codes and results. Shapes, leaves and blanks draw from one
// random engine, so the order of calls fixes the sequence.
struct Tree {
    char op = 0; // + - * / ^, 'n' negate, 0 for a leaf
    std::string leaf;
    std::unique_ptr<Tree> left, right;
};

// Negation ranks above '^', so the square of a negated a is written -a ^ 2 and must be read as
// (-a) ^ 2, while the negation of a power is written -(a ^ 2). Leaves rank highest and so get no
// parentheses.
int Precedence(const Tree &t)
{
    switch (t.op) {
    case '+':
    case '-':
        return 1;
    case '*':
    case '/':
        return 2;
    case '^':
        return 3;
    case 'n':
        return 4;
    default:
        return 5;
    }
}

class Generator {
public:
    explicit Generator(uint64_t seed) : random_(seed) {}

    // Depth falls by one per level and a leaf is forced at 0, which ends the recursion. Of ten
    // equally likely choices, three give a leaf, one a negation, one a power and five a binary
    // operator.
    std::unique_ptr<Tree> make(int depth)
    {
        auto t = std::make_unique<Tree>();
        int choice = depth <= 0 ? 0 : pick(0, 9);
        if (choice <= 2) {
            t->leaf = leaf();
        } else if (choice == 3) {
            t->op = 'n';
            t->left = make(depth - 1);
        } else if (choice == 4) {
            // Powers keep small integral exponents so that results stay finite.
            t->op = '^';
            t->left = make(depth - 1);
            t->right = std::make_unique<Tree>();
            t->right->leaf = std::to_string(pick(0, 3));
        } else {
            // Choices 5 to 9 index + - * / + in turn, so 7 gives '*', and '+' comes from both 5
            // and 9.
            t->op = "+-*/+-"[choice - 5];
            t->left = make(depth - 1);
            t->right = make(depth - 1);
        }
        return t;
    }

    // The language's own form: parentheses only where precedence or the
    // left-to-right grouping needs them, random blanks and comments between tokens.
    std::string ours(const Tree &t)
    {
        if (t.op == 0)
            return t.leaf;
        if (t.op == 'n') {
            std::string child = ours(*t.left);
            if (Precedence(*t.left) < 4)
                child = "(" + child + ")";
            return "-" + blank() + child;
        }
        std::string left = ours(*t.left), right = ours(*t.right);
        if (Precedence(*t.left) < Precedence(t))
            left = "(" + left + ")";
        // Equal precedence needs parentheses on the right only: a-(b-c) keeps them, while (a-b)-c
        // becomes a - b - c. Powers group the same way, so a ^ 2 ^ 3 stands for (a ^ 2) ^ 3.
        if (Precedence(*t.right) <= Precedence(t))
            right = "(" + right + ")";
        return left + blank() + t.op + blank() + right;
    }

    // Powers and divisions become calls of P and D, which the script defines, so that it decides
    // which cases count as errors. Leaves made of digits alone gain ".0", as 7 becomes 7.0; 3.25,
    // a and M_PI stay as they are.
    static std::string python(const Tree &t)
    {
        // Float literals keep python's arithmetic in doubles, as ours is.
        if (t.op == 0)
            return t.leaf.find_first_not_of("0123456789") == std::string::npos ? t.leaf + ".0" : t.leaf;
        if (t.op == 'n')
            return "(-" + python(*t.left) + ")";
        if (t.op == '^')
            return "P(" + python(*t.left) + ", " + python(*t.right) + ")";
        if (t.op == '/')
            return "D(" + python(*t.left) + ", " + python(*t.right) + ")";
        return "(" + python(*t.left) + " " + t.op + " " + python(*t.right) + ")";
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string leaf()
    {
        switch (pick(0, 4)) {
        case 0:
            return std::to_string(pick(0, 9));
        case 1:
            return std::to_string(pick(0, 99)) + "." + std::to_string(pick(0, 99));
        case 2:
            return "a";
        case 3:
            return "b";
        default:
            return "M_PI";
        }
    }

    // The newline ends the comment, which would otherwise swallow the next token. No blank may
    // contain 'a' or 'b', because the test searches the finished text for these letters to see
    // which variables occur.
    std::string blank()
    {
        switch (pick(0, 5)) {
        case 0:
            return "";
        case 1:
            return "\t";
        case 2:
            return " # comment\n";
        default:
            return " ";
        }
    }

    std::mt19937_64 random_;
};

TEST(RandomTrees, PrecedenceAndGroupingAgreeWithPython)
{
    const int kTrees = 400;
    Generator generator(77);
    // A second engine supplies the variables, so drawing them does not shift the sequence of
    // trees.
    std::mt19937_64 values(78);
    std::ostringstream input;
    std::vector<std::string> texts;
    std::vector<int> codes;
    std::vector<double> results;
    for (int i = 0; i < kTrees; ++i) {
        auto tree = generator.make(6);
        double a = std::uniform_real_distribution<double>(-10, 10)(values);
        double b = std::uniform_real_distribution<double>(0, 3)(values);
        std::string text = generator.ours(*tree);
        ParsedText p(text);
        ASSERT_EQ(p.parseCode(), EXPEVAL_OK) << text;
        bool usesA = text.find('a') != std::string::npos, usesB = text.find('b') != std::string::npos;
        if (usesA)
            p.set("a", a);
        if (usesB)
            p.set("b", b);
        double result = 0;
        codes.push_back(p.evaluate(&result));
        results.push_back(result);
        texts.push_back(text);
        char line[128];
        // "%a" writes a double exactly in hexadecimal, and float.fromhex restores the same bits,
        // so both sides compute with identical inputs. The tabs separate fields; the python form
        // contains none.
        std::snprintf(line, sizeof line, "%a\t%a\t", a, b);
        input << line << Generator::python(*tree) << '\n';
    }
    // python's pow raises where the C library sets its error indicator, except
    // for an underflow to zero; its division raises on a zero divisor.
    const char *program = "import math, sys\n"
                          "M_PI = 3.141592653589793\n"
                          "class Underflow(Exception): pass\n"
                          "def P(x, y):\n"
                          "    r = math.pow(x, y)\n"
                          "    if r == 0 and x != 0 and not math.isinf(x): raise Underflow()\n"
                          "    return r\n"
                          "def D(x, y):\n"
                          "    return x / y\n"
                          "for line in open(sys.argv[1]):\n"
                          "    a, b, text = line.rstrip('\\n').split('\\t')\n"
                          "    a, b = float.fromhex(a), float.fromhex(b)\n"
                          "    try:\n"
                          "        print(float(eval(text)).hex())\n"
                          "    except ZeroDivisionError:\n"
                          "        print('18')\n"
                          "    except (ValueError, OverflowError, Underflow):\n"
                          "        print('23')\n";
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("trees.txt"), input.str());
    int status = -1;
    std::istringstream lines(testsupport::RunPython(program, testsupport::ShellQuote(dir.file("trees.txt")), &status));
    ASSERT_EQ(status, 0);
    std::string line;
    int errors = 0;
    for (int i = 0; i < kTrees; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        // Successful results are printed by float.hex() as 0x1.8p+1, inf or nan, so a plain 18 or
        // 23 can only be an error code.
        if (line == "18" || line == "23") {
            EXPECT_EQ(codes[i], std::stoi(line)) << texts[i];
            ++errors;
            continue;
        }
        ASSERT_EQ(codes[i], 0) << texts[i];
        double expected = std::strtod(line.c_str(), nullptr);
        // NaN compares unequal to itself and needs its own test. Other results must match exactly,
        // with no tolerance.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(results[i])) << texts[i];
        } else {
            EXPECT_EQ(results[i], expected) << texts[i];
        }
    }
    // The trees must mostly evaluate, or the comparison says little.
    EXPECT_LT(errors, kTrees / 4);
}

} // namespace
