// What assistive tools see of a LazyTreeView: a tree table as Qt's own
// tree offers one (header cells first, then each shown row's cells, the
// row counted among the shown rows), answered from the view's row map in a
// few binary searches and with cells made only when asked for.  Unlike
// Qt's, the selected rows and cells are counted among the shown rows too.
// The view reports the current row, the selection and opened or closed
// nodes through the notify functions.
#ifndef TRELLAN_LAZYTREEACCESSIBLE_H
#define TRELLAN_LAZYTREEACCESSIBLE_H

#include "ReferenceDocumentQT/LazyTreeAccessibleCache.h"

#include <QAccessibleObject>

class LazyTreeView;
class QItemSelection;
class QItemSelectionModel;

class LazyTreeAccessible : public QAccessibleTableInterface, public QAccessibleObject {
public:
    explicit LazyTreeAccessible(LazyTreeView *view);

    // Makes every LazyTreeView (and every view derived from it) answer
    // through this interface.
    static void install();
    // The child number of a shown cell; -1 for any other index.
    static int childOf(const LazyTreeView *view, const QModelIndex &index);
    static void notifyCurrent(LazyTreeView *view, const QModelIndex &current);
    static void notifySelection(LazyTreeView *view, const QItemSelection &selected, const QItemSelection &deselected);
    // A node opened or closed, shown at row with `rows` rows below it
    // (open) or until now (closed); rows < 0 when they are not known.
    static void notifyOpened(LazyTreeView *view, const QModelIndex &node, qint64 row, qint64 rows, bool open);

    QAccessible::Role role() const override { return QAccessible::Tree; }
    QAccessible::State state() const override { return QAccessible::State(); }
    QString text(QAccessible::Text t) const override;
    QRect rect() const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int index) const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    QAccessibleInterface *cellAt(int row, int column) const override;
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QString columnDescription(int column) const override;
    QString rowDescription(int) const override { return QString(); }
    int columnCount() const override;
    int rowCount() const override;

    int selectedCellCount() const override;
    int selectedColumnCount() const override;
    int selectedRowCount() const override;
    QList<QAccessibleInterface *> selectedCells() const override;
    QList<int> selectedColumns() const override;
    QList<int> selectedRows() const override;
    bool isColumnSelected(int column) const override;
    bool isRowSelected(int row) const override;
    bool selectRow(int row) override;
    bool selectColumn(int column) override;
    bool unselectRow(int row) override;
    bool unselectColumn(int column) override;

    void modelChange(QAccessibleTableModelChangeEvent *event) override;

private:
    LazyTreeView *view() const;
    QItemSelectionModel *selection() const;
    // The index of a cell of a shown row; invalid outside.
    QModelIndex indexAt(int row, int column) const;

    mutable LazyTreeAccessibleCache m_cache;
};

#endif
