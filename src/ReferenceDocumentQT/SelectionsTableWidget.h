// The table under a binary document's hex view: one row per selection with
// its start, end and length, each column in its own number format (decimal,
// hexadecimal or octal, kept in the preferences), and a preview of the
// selected bytes.  Typing a new start, end or length changes that selection.
#ifndef TRELLAN_SELECTIONSTABLEWIDGET_H
#define TRELLAN_SELECTIONSTABLEWIDGET_H

#include "Helpers/MetaTypes.h"

#include <QTableWidget>

#include <cstdint>
#include <vector>

class Selection;
class SelectionManager;

class SelectionsTableWidget : public QTableWidget {
    Q_OBJECT
public:
    explicit SelectionsTableWidget(QWidget *parent = nullptr);
    ~SelectionsTableWidget() override;

    void setSelectionManager(SelectionManager *selectionManager) { m_selectionManager = selectionManager; }
    // Shows the selection's start, end and length in its row (its place in
    // the selection manager's list; row 0 when it is not listed).
    void showSelection(Selection *selection);
    // The text of a value in a display type: decimal, "0x" and lower-case
    // hexadecimal (two digits at least), "0" and octal; empty for others.
    static QString formatValue(int64_t value, NUMBER_DISPLAY_TYPE displayType);
    // A typed number: "0x" hexadecimal, a leading 0 octal, else decimal;
    // anything else reads as 0.
    static int64_t parseValue(const QString &text);
    NUMBER_DISPLAY_TYPE displayType(int column) const;
    int contextColumn() const { return m_contextColumn; }
    int editedColumn() const { return m_editedColumn; }

public slots:
    void commitData(QWidget *editor) override;
    void slotCustomContextMenuRequested(const QPoint &pos);
    void slotItemSelectionChanged();
    void slotSelectionPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE displayType);
    void slotSelectionEndDisplayTypeChanged(NUMBER_DISPLAY_TYPE displayType);
    void slotSelectionLengthDisplayTypeChanged(NUMBER_DISPLAY_TYPE displayType);
    void showColumnHex();
    void showColumnDecimal();
    void showColumnOctal();

private:
    struct Shown {
        int64_t start = 0;
        int64_t end = 0;
        int64_t length = 0;
    };
    void refreshColumn(int column);
    void refreshCell(int row, int column);
    void storeDisplayType(NUMBER_DISPLAY_TYPE displayType);
    Selection *selectionOfRow(int row) const;

    SelectionManager *m_selectionManager = nullptr;
    int m_contextColumn = -1;
    int m_editedColumn = 0;
    int m_editedRow = 0;
    NUMBER_DISPLAY_TYPE m_displayTypes[3];
    std::vector<Shown> m_shown;
    QList<QMetaObject::Connection> m_connections;
};

#endif
