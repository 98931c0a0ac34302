// A QTreeView that keeps nothing per row.  QTreeView lays out every row of
// every open node, some 40 bytes each, and does so again whenever rows
// arrive: a node of millions of children took a second and hundreds of
// megabytes to open as far as its last row.  This view keeps only its open
// nodes (TreeRowMap) and finds the rows on screen from them, so opening such
// a node and going to any of its rows costs a few binary searches.
//
// QTreeView still keeps which nodes are open (expand, collapse, isExpanded
// and their signals), the header and the column widths; the layout,
// painting, hit tests, scrolling (one row a step), keyboard moves and
// selection by rectangle are this view's.  All rows have the height of the
// first one, and rows hidden with setRowHidden still show.  Screen readers
// see the rows through an accessible interface of its own
// (LazyTreeAccessible), since Qt's reads the rows QTreeView lays out.
#ifndef TRELLAN_LAZYTREEVIEW_H
#define TRELLAN_LAZYTREEVIEW_H

#include "ReferenceDocumentQT/TreeRowMap.h"

#include <QElapsedTimer>
#include <QPersistentModelIndex>
#include <QSet>
#include <QTreeView>

class LazyTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit LazyTreeView(QWidget *parent = nullptr);

    void setModel(QAbstractItemModel *model) override;
    void reset() override;
    void doItemsLayout() override;
    QRect visualRect(const QModelIndex &index) const override;
    QModelIndex indexAt(const QPoint &point) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    int sizeHintForColumn(int column) const override;
    void keyboardSearch(const QString &search) override;

    // Rows shown (every child of every open node whose ancestors are open).
    qint64 shownRowCount() const;
    // The rows shown, laid out again first when they changed.
    const TreeRowMap &rows() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int verticalOffset() const override;
    void setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection &selection) const override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;

private:
    static qint64 floorDivide(qint64 a, qint64 b);
    // Far-away rows' coordinates kept well inside int.
    static int clampToInt(qint64 value);
    void openChanged(const QModelIndex &index, bool open);
    qint64 topRow() const;
    int rowHeightOrOne() const;
    int rowsOnScreen() const;
    // The rectangle of a shown row's cell in a column, with the tree
    // column's indentation; empty for a hidden column.
    QRect cellRect(qint64 row, int column, int level) const;
    int indentationOf(int level) const;
    // The logical column that holds the tree's branches.
    int treeColumn() const;
    // The branch indicator's rectangle of a shown row, when it has one.
    QRect decorationRect(qint64 row, const TreeRowMap::Row &shown) const;
    bool hasShownChildren(const QModelIndex &index) const;
    void drawShownRow(QPainter *painter, const QStyleOptionViewItem &base, qint64 row, int y,
                      const QVector<int> &columns, const QVector<QStyleOptionViewItem::ViewItemPosition> &positions);
    void drawShownBranches(QPainter *painter, const QRect &rect, qint64 row, const TreeRowMap::Row &shown,
                           bool children, bool siblings);
    void shownColumns(int left, int right, QVector<int> *columns,
                      QVector<QStyleOptionViewItem::ViewItemPosition> *positions) const;

    // Mirrors QTreeView's open nodes, which it does not list.
    QSet<QPersistentModelIndex> m_open;
    mutable TreeRowMap m_rows;
    mutable bool m_rowsStale = true;
    int m_rowHeight = 0;
    bool m_inGeometries = false;
    QPersistentModelIndex m_pressed;
    QPersistentModelIndex m_hover;
    QString m_searchText;
    QElapsedTimer m_searchTime;
};

#endif
