/*
 * Orders table cells by the number their text spells instead of by its characters. The format of
 * the left cell decides how both texts are read.
 */
#include "HistogramPanel/TableWidgetItemNumber.h"

#include <stdexcept>

namespace {

double percentOf(const QString &text)
{
    QString number = text.trimmed();
    if (number.endsWith(QLatin1Char('%')))
        number.chop(1);
    return number.toDouble();
}

} // namespace

bool TableWidgetItemNumber::operator<(const QTableWidgetItem &other) const
{
    switch (m_format) {
    case Decimal:
    case Octal:
    case Hexadecimal: {
        // Integers compared exactly, also beyond 2^53.
        const int base = m_format == Decimal ? 10 : m_format == Octal ? 8 : 16;
        return text().toULongLong(nullptr, base) < other.text().toULongLong(nullptr, base);
    }
    case Percentage:
        return percentOf(text()) < percentOf(other.text());
    default:
        throw std::runtime_error("Unknown TableWidgetItemNumber format");
    }
}
