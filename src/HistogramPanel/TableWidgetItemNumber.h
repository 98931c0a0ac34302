// A table cell whose text is a number in one format, sorted as that number:
// 255 after 16, octal 010 after 07, 9.5% before 10.0%.
#ifndef TRELLAN_HISTOGRAMPANEL_TABLEWIDGETITEMNUMBER_H
#define TRELLAN_HISTOGRAMPANEL_TABLEWIDGETITEMNUMBER_H

#include <QTableWidgetItem>

class TableWidgetItemNumber : public QTableWidgetItem {
public:
    enum Format { Decimal = 0, Octal = 1, Hexadecimal = 2, Percentage = 3 };

    TableWidgetItemNumber(const QString &text, int format) : QTableWidgetItem(text), m_format(format) {}

    // Throws std::runtime_error for a format other than the four above.
    bool operator<(const QTableWidgetItem &other) const override;
    int format() const { return m_format; }

private:
    int m_format;
};

#endif
