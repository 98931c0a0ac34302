// The text forms of values and the numbers read from text are those of the C
// locale whatever locale the process has: Qt makes the user's the process's,
// and a comma-decimal one would turn 1.5 into "1,500000" in grammar files and
// exports, and read "1.5" as 1.
#include "commalocale.h"
#include "coreobjects.h"
#include "qorstring.h"
#include "value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::NewValue;
using testsupport::Text;
using testsupport::ValuePtr;

const NUMBER_DISPLAY_TYPE kDisplays[] = {NUMBER_DISPLAY_DECIMAL, NUMBER_DISPLAY_EXPONENT, NUMBER_DISPLAY_HEX,
                                         NUMBER_DISPLAY_OCTAL, NUMBER_DISPLAY_BINARY};

// Doubles of every magnitude and the special ones, from a fixed seed.
std::vector<double> Numbers()
{
    std::vector<double> numbers = {
        1.5,         -0.25, 0.0, -0.0, 1e-7, 123456.789, 1e300, -2.5e-300, std::numeric_limits<double>::infinity(),
        std::nan("")};
    std::mt19937_64 random(20261215);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int i = 0; i < 300; i++)
        numbers.push_back(std::ldexp(mantissa(random), exponent(random)));
    return numbers;
}

// Every form of every number, a line each.
std::vector<std::string> Forms(const std::vector<double> &numbers)
{
    std::vector<std::string> lines;
    for (double number : numbers) {
        ValuePtr value = NewValue();
        ValueSetNumberFloat(value.get(), number);
        std::string line;
        for (NUMBER_DISPLAY_TYPE display : kDisplays) {
            testsupport::StringPtr target = Text("");
            EXPECT_EQ(ValueQueryStringRepresentation(value.get(), target.get(), display), RC_SUCCESS);
            line += std::string(StringGetUTF8String(target.get())) + " ";
        }
        lines.push_back(line);
    }
    return lines;
}

// The number a text reads as, by each reading of values.
struct Read {
    double fromString = 0; // a float element's edited text
    double ofString = 0;   // the number of a string value
    bool truth = false;    // the truth of a string value
};

Read ReadText(const std::string &text)
{
    Read read;
    testsupport::StringPtr string = Text(text);
    ValuePtr value = NewValue();
    EXPECT_EQ(ValueSetNumberFromString(value.get(), string.get(), true, SIGNED_TYPE_SIGNED, NUMBER_DISPLAY_DECIMAL),
              RC_SUCCESS);
    ValueQueryNumberFloat(value.get(), &read.fromString);
    ValuePtr holder = NewValue();
    EXPECT_EQ(ValueSetString(holder.get(), string.get()), RC_SUCCESS);
    ValueQueryNumberFloat(holder.get(), &read.ofString);
    ValueQueryBoolean(holder.get(), &read.truth);
    return read;
}

} // namespace

TEST(ValueLocale, TextFormsAreTheCLocalesInACommaDecimalLocale)
{
    const std::vector<double> numbers = Numbers();
    const std::vector<std::string> inC = Forms(numbers);
    ASSERT_EQ(inC[0], "1.500000 1.500000e+00 0x1.8p+0 1.500000 1.500000 ");
    testsupport::CommaDecimalLocale comma;
    if (!comma.active())
        GTEST_SKIP() << "no comma-decimal locale: " << comma.why();
    const std::vector<std::string> inComma = Forms(numbers);
    int differing = 0;
    std::string first;
    for (size_t i = 0; i < numbers.size(); i++)
        if (inComma[i] != inC[i] && differing++ == 0)
            first = inC[i] + "became " + inComma[i];
    EXPECT_EQ(differing, 0) << first;
}

TEST(ValueLocale, NumbersReadFromTextAreTheCLocalesInACommaDecimalLocale)
{
    testsupport::CommaDecimalLocale comma;
    if (!comma.active())
        GTEST_SKIP() << "no comma-decimal locale: " << comma.why();
    struct Case {
        const char *text;
        double number;
    } cases[] = {{"1.5", 1.5},
                 {"-0.25", -0.25},
                 {"0.5", 0.5},
                 {"2.5e-3", 0.0025},
                 {"0x1.8p+1", 3.0},
                 // The comma is no decimal point: the number ends before it.
                 {"1,5", 1.0}};
    for (const Case &c : cases) {
        const Read read = ReadText(c.text);
        EXPECT_EQ(read.fromString, c.number) << c.text;
        EXPECT_EQ(read.ofString, c.number) << c.text;
        EXPECT_EQ(read.truth, c.number != 0) << c.text;
    }
    // Every hexadecimal form reads back as its number, to the last bit.
    for (double number : Numbers()) {
        if (std::isnan(number) || (number != 0 && std::fabs(number) < 0.00001))
            continue; // tiny numbers are shown in exponent form whatever the display
        ValuePtr value = NewValue();
        ValueSetNumberFloat(value.get(), number);
        testsupport::StringPtr hex = Text("");
        ASSERT_EQ(ValueQueryStringRepresentation(value.get(), hex.get(), NUMBER_DISPLAY_HEX), RC_SUCCESS);
        EXPECT_EQ(ReadText(StringGetUTF8String(hex.get())).fromString, number) << StringGetUTF8String(hex.get());
    }
}
