// Sizes a table's columns to their contents; the last one also fills what
// is left of the width.  Where the contents are wider than the table, the
// table scrolls sideways instead of cutting the last column off: a digest
// or a hex representation is worth nothing half shown.
#ifndef TRELLAN_HASHVALUEPANEL_TABLECOLUMNFIT_H
#define TRELLAN_HASHVALUEPANEL_TABLECOLUMNFIT_H

#include <QObject>

class QTableView;

class TableColumnFit : public QObject {
public:
    // Belongs to the table; word wrap is switched off, so rows stay one line.
    explicit TableColumnFit(QTableView *table);
    // After the contents changed.
    void refit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QTableView *m_table;
};

#endif
