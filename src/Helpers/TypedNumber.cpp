/*
 * Turns typed text into exact numbers and words the refusal when a field cannot hold them.
 * readInteger and readFloat parse the text and leave the output untouched on failure; fits and
 * fitsFloat then test the value against a field's width, and the functions that return text build
 * translated messages. An integer travels as a sign and a 64-bit magnitude until toSigned or
 * toUnsigned converts it, so the range test belongs before the conversion. Float limits are judged
 * by storing a value at the field's precision and reading it back. Nothing is kept between calls.
 */
#include "Helpers/TypedNumber.h"

#include "Helpers/HexStrConverter.h"

#include "byteorder.h"
#include "cnumbers.h"

#include <QCoreApplication>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace TypedNumber {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("TypedNumber", text); }

// The dot counts as part of a name, so cutHexadecimal steps over a dotted name such as a.b1 in one
// go.
bool isIdentifierPart(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('.'); }

// The field's smallest and largest values, as text.
QString rangeText(int bits, bool isSigned)
{
    // For 8 bits the shifts give -128 and 127. At 64 bits the same arithmetic would overflow
    // qint64, so the limits of the type are used.
    if (isSigned) {
        const qint64 low = bits >= 64 ? std::numeric_limits<qint64>::min() : -(qint64(1) << (bits - 1));
        const qint64 high = bits >= 64 ? std::numeric_limits<qint64>::max() : (qint64(1) << (bits - 1)) - 1;
        return tr("%1 to %2").arg(low).arg(high);
    }
    // A shift by 64 is undefined for a 64-bit type, hence the separate case for the full width.
    const quint64 high = bits >= 64 ? std::numeric_limits<quint64>::max() : (quint64(1) << bits) - 1;
    return tr("%1 to %2").arg(0).arg(high);
}

// The width a float of bits is stored in, as the values store it: half,
// single or double precision.
int storedBits(int bits) { return bits >= 64 ? 64 : bits >= 32 ? 32 : 16; }

// The value as a float field of bits stores it, read back.
double storedAs(double value, int bits)
{
    uint8_t bytes[8] = {};
    double stored = 0;
    const uint64_t size = static_cast<uint64_t>(storedBits(bits) / 8);
    // When either conversion fails the result is NaN. It equals nothing, itself included, so
    // storesAsValue rejects it, and fitsFloat sees a value that is not finite.
    if (QueryDataFromDouble(bytes, size, value, ENDIAN_LITTLE) ||
        QueryDoubleFromData(&stored, bytes, size, ENDIAN_LITTLE))
        return std::numeric_limits<double>::quiet_NaN();
    return stored;
}

// The shortest text that a float field of bits stores as the value: its
// fewest significant digits, or the whole number where that is shorter
// ("65504", not "6.55e+04").
QString shortestFloatText(double value, int bits)
{
    // Both sides are narrowed to the field before they are compared, so a text passes once it
    // lands on the same stored value, even if it differs from the double that was printed.
    const auto storesAsValue = [value, bits](const char *printed) {
        double read = 0;
        return readFloat(QString::fromLatin1(printed), &read) == FloatReading::Read &&
               storedAs(read, bits) == storedAs(value, bits);
    };
    char printed[64];
    // Seventeen significant digits bring back any finite double, so the loop ends with a text that
    // reads back as the value.
    for (int digits = 1; digits <= 17; ++digits) {
        CNumberFormat(printed, sizeof printed, "%.*g", digits, value);
        if (storesAsValue(printed))
            break;
    }
    QString shortest = QString::fromLatin1(printed);
    // Below 1e17 the whole number has at most 18 digits and fits the buffer. A tiny value prints
    // as "0" here, which storesAsValue turns down because it stores as something else.
    if (std::fabs(value) < 1e17) {
        CNumberFormat(printed, sizeof printed, "%.0f", value);
        if (storesAsValue(printed) && qstrlen(printed) < static_cast<uint>(shortest.size()))
            shortest = QString::fromLatin1(printed);
    }
    return shortest;
}

} // namespace

FloatReading readFloat(const QString &text, double *number)
{
    QByteArray latin1 = text.trimmed().toLatin1();
    // The C library takes a plus sign, which the reader does not.
    if (latin1.startsWith('+') && !latin1.startsWith("+-") && !latin1.startsWith("++"))
        latin1.remove(0, 1);
    if (latin1.isEmpty())
        return FloatReading::NotAFloat;
    // The text is read without copying, so latin1 has to stay unchanged while these pointers are
    // in use.
    const char *first = latin1.constData();
    const char *last = first + latin1.size();
    double read = 0;
    // The general format takes fixed and exponent notation but no hexadecimal: "0x10" stops after
    // the 0 and is refused by the next test.
    const std::from_chars_result result = std::from_chars(first, last, read, std::chars_format::general);
    // This test comes before the range test because an out-of-range number is still consumed
    // whole: "1e999" is OutOfRange, "1e999x" is NotAFloat.
    if (result.ptr != last)
        return FloatReading::NotAFloat;
    if (result.ec == std::errc::result_out_of_range)
        return FloatReading::OutOfRange;
    if (result.ec != std::errc())
        return FloatReading::NotAFloat;
    *number = read;
    return FloatReading::Read;
}

bool fitsFloat(double value, int bits)
{
    if (!std::isfinite(value))
        return true;
    const double stored = storedAs(value, bits);
    // At 32 bits 1e39 is stored as infinity and 1e-50 as 0, so both are refused, while a typed 0
    // passes.
    return std::isfinite(stored) && (stored != 0 || value == 0);
}

QString doesNotFitFloat(const QString &text, int bits)
{
    // Widths between the three formats are reported as the one really stored: 24 becomes 16.
    bits = storedBits(bits);
    // The largest finite value of the field and its smallest one above 0.
    double largest = std::numeric_limits<double>::max();
    double smallest = std::numeric_limits<double>::denorm_min();
    if (bits == 16) {
        largest = 65504.0;
        // 2^-24 is the smallest subnormal of half precision and is shown as 6e-08, the shortest
        // text that stores as it.
        smallest = std::ldexp(1.0, -24);
    } else if (bits == 32) {
        largest = std::numeric_limits<float>::max();
        smallest = std::numeric_limits<float>::denorm_min();
    }
    return tr("%1 does not fit a %2 bit float (0, and magnitudes from %3 to %4).")
        .arg(text.trimmed())
        .arg(bits)
        .arg(shortestFloatText(smallest, bits), shortestFloatText(largest, bits));
}

Reading readInteger(const QString &text, int base, Integer *number)
{
    const QString t = text.trimmed();
    int i = 0;
    Integer read;
    if (i < t.size() && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')))
        read.negative = t.at(i++) == QLatin1Char('-');
    // The prefix is looked for after the sign, so "-0x10" is -16, and it overrides the base passed
    // in. A bare "0x" leaves no digits and is refused below.
    if (i + 1 < t.size() && t.at(i) == QLatin1Char('0') &&
        (t.at(i + 1) == QLatin1Char('x') || t.at(i + 1) == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    if (i >= t.size())
        return Reading::NotAnInteger;
    bool tooLarge = false;
    for (; i < t.size(); ++i) {
        const int digit = HexStrConverter::hexDigitValue(t.at(i));
        if (digit < 0 || digit >= base)
            return Reading::NotAnInteger;
        // The largest magnitude that can still take this digit without wrapping. In base 10,
        // before the last digit of 18446744073709551615 the limit is 1844674407370955161 and the
        // digit 5 goes in; with a 6 the limit is one less and the number is too large.
        const quint64 limit = (std::numeric_limits<quint64>::max() - quint64(digit)) / quint64(base);
        // The scan goes on after an overflow, so a wrong character further on still gives
        // NotAnInteger rather than TooLarge.
        if (read.magnitude > limit)
            tooLarge = true;
        else
            read.magnitude = read.magnitude * quint64(base) + quint64(digit);
    }
    if (tooLarge)
        return Reading::TooLarge;
    // "-0" becomes plain 0; with the sign left on, fits would refuse it for an unsigned field.
    if (read.magnitude == 0)
        read.negative = false;
    *number = read;
    return Reading::Read;
}

bool fromDouble(double value, Integer *number)
{
    const double exact = 9007199254740992.0; // 2^53
    // Above 2^53 neighbouring integers share a double, so a computed value there may already be
    // rounded.
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > exact)
        return false;
    number->negative = value < 0;
    number->magnitude = static_cast<quint64>(std::fabs(value));
    if (number->magnitude == 0)
        number->negative = false;
    return true;
}

// The number must have passed fits for a signed field, or the cast changes its value. For -128,
// ~128 + 1 is 2^64 - 128, which reads as -128 when signed.
qint64 toSigned(const Integer &number)
{
    // Two's complement: the magnitude of the smallest value is 2^63.
    return number.negative ? static_cast<qint64>(~number.magnitude + 1) : static_cast<qint64>(number.magnitude);
}

// A negative number gives 0 instead of wrapping round to a huge value.
quint64 toUnsigned(const Integer &number) { return number.negative ? 0 : number.magnitude; }

bool fits(const Integer &number, int bits, bool isSigned)
{
    if (bits < 1 || bits > 64)
        return false;
    if (!isSigned)
        return !number.negative && (bits == 64 || number.magnitude < (quint64(1) << bits));
    // The negative side reaches one further: with 8 bits half is 128, so -128 fits and 128 does
    // not.
    const quint64 half = quint64(1) << (bits - 1);
    return number.negative ? number.magnitude <= half : number.magnitude < half;
}

int radixOf(NUMBER_DISPLAY_TYPE display)
{
    switch (display) {
    case NUMBER_DISPLAY_HEX:
        return 16;
    case NUMBER_DISPLAY_OCTAL:
        return 8;
    case NUMBER_DISPLAY_BINARY:
        return 2;
    default:
        return 10;
    }
}

QString integerFieldName(int bits, bool isSigned)
{
    // "an 8", "an 11", "an 18", "an 80": the numbers said with a vowel first.
    const QString digits = QString::number(bits);
    const bool vowel = digits.startsWith(QLatin1Char('8')) || bits == 11 || bits == 18;
    if (isSigned)
        return (vowel ? tr("an %1 bit signed integer") : tr("a %1 bit signed integer")).arg(bits);
    return (vowel ? tr("an %1 bit unsigned integer") : tr("a %1 bit unsigned integer")).arg(bits);
}

QString notANumber(const QString &text) { return tr("'%1' is not a number.").arg(text.trimmed()); }

QString doesNotFit(const QString &text, const QString &field, int bits, bool isSigned)
{
    return tr("%1 does not fit %2 (%3).").arg(text.trimmed(), field, rangeText(bits, isSigned));
}

QString notExact(const QString &text)
{
    return tr("The value of '%1' is beyond what an expression computes exactly (2^53): type the number itself.")
        .arg(text.trimmed());
}

// Walks the expression token by token, stepping over comments, names and decimal numbers whole, so
// that "0x" counts as a prefix just where a number begins. The first number above the limit ends
// the walk with its refusal.
QString cutHexadecimal(const QString &expression)
{
    const QString &e = expression;
    for (int i = 0; i < e.size();) {
        const QChar c = e.at(i);
        if (c == QLatin1Char('#')) {
            while (i < e.size() && e.at(i) != QLatin1Char('\n'))
                ++i;
        } else if (c.isLetter() || c == QLatin1Char('_')) {
            while (i < e.size() && isIdentifierPart(e.at(i)))
                ++i;
        } else if (c == QLatin1Char('0') && i + 1 < e.size() && e.at(i + 1) == QLatin1Char('x')) {
            int end = i + 2;
            while (end < e.size() && HexStrConverter::hexDigitValue(e.at(end)) >= 0)
                ++end;
            const QString digits = e.mid(i + 2, end - i - 2);
            Integer value;
            const Reading reading = readInteger(digits, 16, &value);
            // 0x7FFFFFFF passes and 0x80000000 is refused. A "0x" with no digits reads as
            // NotAnInteger and is passed over, as it is not a number that would be cut.
            if (reading == Reading::TooLarge || (reading == Reading::Read && value.magnitude > 0x7FFFFFFFu))
                return tr("The hexadecimal number %1 is above 0x7FFFFFFF, the largest an expression holds: type "
                          "the number alone to use it whole.")
                    .arg(e.mid(i, end - i));
            i = end;
        } else if (c.isDigit() || c == QLatin1Char('.')) {
            // The whole run is taken at once, so the 0 in "10x5" is not mistaken for the start of
            // a prefix.
            while (i < e.size() && (e.at(i).isDigit() || e.at(i) == QLatin1Char('.')))
                ++i;
        } else {
            ++i;
        }
    }
    return QString();
}

} // namespace TypedNumber
