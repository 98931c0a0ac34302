/*
 * Presents the shown rows of a tree as one flat table of numbered children, with a row of headers
 * in front. childOf turns a model index into a child number through the view's row map, and child
 * goes the other way, taking its interfaces from the cache. The selection methods translate
 * between the selection model's rows, which count under a parent, and shown rows, then apply the
 * rules of the view's selection mode. The notify functions send events that name a cell by number
 * alone, so no interface has to exist beforehand.
 */
#include "ReferenceDocumentQT/LazyTreeAccessible.h"

#include "ReferenceDocumentQT/LazyTreeAccessibleCells.h"
#include "ReferenceDocumentQT/LazyTreeView.h"

#include <QItemSelectionModel>

#include <algorithm>
#include <climits>

namespace {

// Zero without a model; child tests for it before dividing by the count.
int columnsOf(const LazyTreeView *view) { return view->model() ? view->model()->columnCount(view->rootIndex()) : 0; }

// Child numbers are ints: rows beyond the last one they can number are
// not reached.
qint64 rowLimit(int columns) { return columns > 0 ? INT_MAX / columns - 1 : 0; }

// Compared in 64 bits before the cast. With 3 columns the limit is 2147483647 / 3 - 1 = 715827881
// rows, so childCount's (rows + 1) * 3 is at most 2147483646 and still fits an int.
int clampedRow(qint64 row, int columns) { return int(std::min(row, rowLimit(columns))); }

// Qt asks the factories with the object's class name and then with those of its base classes, so a
// derived view arrives here under the base name. Null leaves the object to other factories.
QAccessibleInterface *make(const QString &className, QObject *object)
{
    if (className != QLatin1String(LazyTreeView::staticMetaObject.className()))
        return nullptr;
    auto *view = qobject_cast<LazyTreeView *>(object);
    return view ? new LazyTreeAccessible(view) : nullptr;
}

void send(QAccessibleEvent *event, int child)
{
    // The number turns an event about the view into one about a cell: Qt resolves it through child
    // when the cell is wanted.
    event->setChild(child);
    QAccessible::updateAccessibility(event);
}

} // namespace

LazyTreeAccessible::LazyTreeAccessible(LazyTreeView *view) : QAccessibleObject(view), m_cache(view) {}

void LazyTreeAccessible::install()
{
    // The initializer of a local static runs once, so install may be called for every new view.
    static const bool installed = [] {
        QAccessible::installFactory(make);
        return true;
    }();
    Q_UNUSED(installed)
}

// The cast holds because the constructor takes nothing but a LazyTreeView. The methods here expect
// the view to be alive still.
LazyTreeView *LazyTreeAccessible::view() const { return static_cast<LazyTreeView *>(object()); }

// Null while the view has no selection model, so callers test it first.
QItemSelectionModel *LazyTreeAccessible::selection() const { return view()->selectionModel(); }

int LazyTreeAccessible::childOf(const LazyTreeView *view, const QModelIndex &index)
{
    const int columns = columnsOf(view);
    // A column past the table's would take the number of a cell in the next row: with 3 columns,
    // row 0 column 3 would give 6, which is row 1 column 0.
    if (!index.isValid() || index.column() >= columns)
        return -1;
    const qint64 row = view->rows().rowOf(index);
    if (row < 0 || row >= rowLimit(columns))
        return -1;
    // The header takes the first row of numbers, hence row + 1. With 3 columns, row 4 column 1 is
    // (4 + 1) * 3 + 1 = 16, and child undoes it: 16 / 3 - 1 = 4 and 16 % 3 = 1. The row check
    // above keeps the result within an int.
    return int((row + 1) * columns + index.column());
}

// ------------------------------------------------------------ the tree

QString LazyTreeAccessible::text(QAccessible::Text t) const
{
    return t == QAccessible::Description ? view()->accessibleDescription() : view()->accessibleName();
}

QRect LazyTreeAccessible::rect() const
{
    const LazyTreeView *tree = view();
    return tree->isVisible() ? QRect(tree->mapToGlobal(QPoint(0, 0)), tree->size()) : QRect();
}

QAccessibleInterface *LazyTreeAccessible::parent() const
{
    QObject *above = view()->parent();
    return above ? QAccessible::queryAccessibleInterface(above) : nullptr;
}

void *LazyTreeAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // Qt casts the void pointer straight back to the table interface. With two base classes the
    // address can differ from this, so the static_cast must come first.
    return type == QAccessible::TableInterface ? static_cast<QAccessibleTableInterface *>(this) : nullptr;
}

int LazyTreeAccessible::columnCount() const { return columnsOf(view()); }

int LazyTreeAccessible::rowCount() const { return clampedRow(view()->rows().count(), columnCount()); }

int LazyTreeAccessible::childCount() const
{
    const int columns = columnCount();
    // The added row is the header's, so a tree without rows still has its header cells.
    return columns > 0 ? (rowCount() + 1) * columns : 0;
}

QModelIndex LazyTreeAccessible::indexAt(int row, int column) const
{
    if (row < 0 || column < 0 || column >= columnCount())
        return QModelIndex();
    const QModelIndex first = view()->rows().at(row).index;
    // The row map gives the index of the row's first column, and the others are its siblings.
    // first.row() counts under the node's parent, while row counts shown rows; the two must not be
    // mixed.
    return column == 0 || !first.isValid() ? first : first.sibling(first.row(), column);
}

QAccessibleInterface *LazyTreeAccessible::child(int index) const
{
    const int columns = columnCount();
    if (index < 0 || columns == 0)
        return nullptr;
    // Trimmed before the cell is fetched, so that the trimming cannot delete the one about to be
    // returned.
    m_cache.trim();
    if (index < columns)
        return m_cache.header(index, columns);
    return m_cache.cell(indexAt(index / columns - 1, index % columns));
}

QAccessibleInterface *LazyTreeAccessible::cellAt(int row, int column) const
{
    const int columns = columnCount();
    // Checked here because child sees only the combined number, in which a column too large would
    // pass for a cell of a later row.
    if (row < 0 || row >= rowCount() || column < 0 || column >= columns)
        return nullptr;
    return child((row + 1) * columns + column);
}

QAccessibleInterface *LazyTreeAccessible::childAt(int x, int y) const
{
    LazyTreeView *tree = view();
    // A point over no cell gives an invalid index, for which childOf answers -1.
    const int number = childOf(tree, tree->indexAt(tree->viewport()->mapFromGlobal(QPoint(x, y))));
    return number < 0 ? nullptr : child(number);
}

int LazyTreeAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    // A cell of another tree must not be looked up in this view's row map.
    if (!child || child->parent() != this)
        return -1;
    // The number is worked out afresh from the cell's index, so it is right even after rows opened
    // or closed above it.
    if (const auto *cell = dynamic_cast<const LazyTreeAccessibleCell *>(child))
        return childOf(view(), cell->index());
    // Header cells come first, so a section is its own child number.
    if (const auto *header = dynamic_cast<const LazyTreeAccessibleHeader *>(child))
        return header->isValid() ? header->section() : -1;
    return -1;
}

QString LazyTreeAccessible::columnDescription(int column) const
{
    const QAbstractItemModel *model = view()->model();
    return model ? model->headerData(column, Qt::Horizontal).toString() : QString();
}

// QAccessible::updateAccessibility passes table change events on to the table interface, which is
// how the reset sent by notifyOpened arrives here.
void LazyTreeAccessible::modelChange(QAccessibleTableModelChangeEvent *event)
{
    // Other changes move rows, whose cells follow them.
    if (event->modelChangeType() == QAccessibleTableModelChangeEvent::ModelReset)
        m_cache.clear();
}

// ------------------------------------------------------------ selection

QList<QAccessibleInterface *> LazyTreeAccessible::selectedCells() const
{
    QList<QAccessibleInterface *> cells;
    if (!selection())
        return cells;
    QVector<QPair<int, QModelIndex>> shown;
    for (const QModelIndex &index : selection()->selectedIndexes()) {
        // Selected cells under closed nodes have no number and are left out.
        const int number = childOf(view(), index);
        if (number >= 0)
            shown.append(qMakePair(number, index));
    }
    // The selection model lists cells in the order of its ranges; sorting by child number gives
    // them row by row, as shown.
    std::sort(shown.begin(), shown.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Trimmed once for the whole answer and the cells taken straight from the cache: going through
    // child would trim at each cell and, past the cache's limit, delete cells already in the list.
    m_cache.trim();
    for (const auto &cell : qAsConst(shown))
        cells.append(m_cache.cell(cell.second));
    return cells;
}

int LazyTreeAccessible::selectedCellCount() const
{
    if (!selection())
        return 0;
    const QModelIndexList indexes = selection()->selectedIndexes();
    // Counts by number alone, without making an interface for any cell.
    return int(std::count_if(indexes.begin(), indexes.end(),
                             [this](const QModelIndex &index) { return childOf(view(), index) >= 0; }));
}

QList<int> LazyTreeAccessible::selectedRows() const
{
    QList<int> rows;
    if (!selection())
        return rows;
    const int columns = columnCount();
    for (const QModelIndex &index : selection()->selectedRows()) {
        // The selection model counts rows under their parent, so each is turned into its place
        // among the shown rows; rows under closed nodes drop out.
        const qint64 row = view()->rows().rowOf(index);
        if (row >= 0 && row < rowLimit(columns))
            rows.append(int(row));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

int LazyTreeAccessible::selectedRowCount() const { return selectedRows().size(); }

QList<int> LazyTreeAccessible::selectedColumns() const
{
    QList<int> columns;
    if (selection())
        for (const QModelIndex &index : selection()->selectedColumns())
            columns.append(index.column());
    return columns;
}

int LazyTreeAccessible::selectedColumnCount() const { return selectedColumns().size(); }

bool LazyTreeAccessible::isRowSelected(int row) const
{
    // Rows outside the table give an invalid index and so false. selectRow and unselectRow rely on
    // this when they probe the neighbours of the first and last row.
    const QModelIndex index = indexAt(row, 0);
    return index.isValid() && selection() && selection()->isRowSelected(index.row(), index.parent());
}

bool LazyTreeAccessible::isColumnSelected(int column) const
{
    // Looks at the top-level rows only, not at those inside opened nodes.
    return selection() && selection()->isColumnSelected(column, view()->rootIndex());
}

// The selection rules are those of Qt's tree and table, with rows counted
// among the shown rows.
bool LazyTreeAccessible::selectRow(int row)
{
    LazyTreeView *tree = view();
    const QModelIndex index = indexAt(row, 0);
    if (!selection() || !index.isValid() || tree->selectionBehavior() == QAbstractItemView::SelectColumns)
        return false;
    switch (tree->selectionMode()) {
    case QAbstractItemView::NoSelection:
        return false;
    case QAbstractItemView::SingleSelection:
        // Where single cells are selected, a row of several columns would be more than the one
        // item this mode allows.
        if (tree->selectionBehavior() != QAbstractItemView::SelectRows && columnCount() > 1)
            return false;
        tree->clearSelection();
        break;
    case QAbstractItemView::ContiguousSelection:
        // A row touching the selected run extends it, and any other starts a new one. With rows 3
        // to 5 selected, row 6 makes it 3 to 6, while row 9 is left selected alone.
        if (!isRowSelected(row - 1) && !isRowSelected(row + 1))
            tree->clearSelection();
        break;
    default:
        break;
    }
    // One index is enough: the Rows flag widens it to the whole row.
    selection()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return true;
}

bool LazyTreeAccessible::unselectRow(int row)
{
    LazyTreeView *tree = view();
    const QModelIndex index = indexAt(row, 0);
    if (!selection() || !index.isValid())
        return false;
    QItemSelection rows(index, index);
    switch (tree->selectionMode()) {
    case QAbstractItemView::SingleSelection:
        // Once a row is selected, the user cannot leave none selected.
        if (selectedRowCount() == 1)
            return false;
        break;
    case QAbstractItemView::ContiguousSelection:
        if (selectedRowCount() == 1)
            return false;
        // Selected above and below: the rows below go too, so that one
        // run stays.
        if ((row == 0 || isRowSelected(row - 1)) && isRowSelected(row + 1)) {
            // The run is followed among shown rows, which can lie under different parents. One
            // selection range cannot span parents, so the row map builds the selection. With rows
            // 3 to 7 selected, unselecting 5 moves last from 6 to 7, and 3 to 4 stay.
            int last = row + 1;
            while (isRowSelected(last + 1))
                ++last;
            rows = tree->rows().selection(row, last, 0, 0);
        }
        break;
    default:
        break;
    }
    selection()->select(rows, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return true;
}

bool LazyTreeAccessible::selectColumn(int column)
{
    LazyTreeView *tree = view();
    // The cell in the first top-level row stands for the column, so an empty tree has no column to
    // select.
    const QModelIndex index = tree->model() ? tree->model()->index(0, column, tree->rootIndex()) : QModelIndex();
    if (!selection() || !index.isValid() || tree->selectionBehavior() == QAbstractItemView::SelectRows)
        return false;
    switch (tree->selectionMode()) {
    case QAbstractItemView::NoSelection:
        return false;
    case QAbstractItemView::SingleSelection:
        // Unless whole columns are the unit, a column of several rows would be more than one item.
        if (tree->selectionBehavior() != QAbstractItemView::SelectColumns && rowCount() > 1)
            return false;
        Q_FALLTHROUGH();
    case QAbstractItemView::ContiguousSelection:
        if (!isColumnSelected(column - 1) && !isColumnSelected(column + 1))
            tree->clearSelection();
        break;
    default:
        break;
    }
    // The Columns flag widens the index to all rows under its parent, here the top-level rows.
    selection()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Columns);
    return true;
}

bool LazyTreeAccessible::unselectColumn(int column)
{
    LazyTreeView *tree = view();
    const QModelIndex index = tree->model() ? tree->model()->index(0, column, tree->rootIndex()) : QModelIndex();
    if (!selection() || !index.isValid())
        return false;
    QItemSelection columns(index, index);
    switch (tree->selectionMode()) {
    case QAbstractItemView::SingleSelection:
        if (selectedColumnCount() == 1)
            return false;
        break;
    case QAbstractItemView::ContiguousSelection:
        if (selectedColumnCount() == 1)
            return false;
        // Between two selected columns, everything to the right goes too, so that one run stays.
        // Of 5 columns with 1 to 3 selected, unselecting 2 deselects 2 to 4 and leaves 1.
        if ((column == 0 || isColumnSelected(column - 1)) && isColumnSelected(column + 1))
            columns = QItemSelection(index, index.sibling(0, columnCount() - 1));
        break;
    default:
        break;
    }
    selection()->select(columns, QItemSelectionModel::Deselect | QItemSelectionModel::Columns);
    return true;
}

// ------------------------------------------------------------ events

void LazyTreeAccessible::notifyCurrent(LazyTreeView *view, const QModelIndex &current)
{
    const int number = childOf(view, current);
    // A current cell that is not among the shown rows moves no focus.
    if (number < 0)
        return;
    QAccessibleEvent focus(view, QAccessible::Focus);
    send(&focus, number);
}

// As Qt's tree: the first cell that came and the first that went.
void LazyTreeAccessible::notifySelection(LazyTreeView *view, const QItemSelection &selected,
                                         const QItemSelection &deselected)
{
    const std::pair<const QItemSelection *, QAccessible::Event> changes[] = {
        {&selected, QAccessible::SelectionAdd}, {&deselected, QAccessible::SelectionRemove}};
    for (const auto &change : changes) {
        // Empty ranges are passed over, as they have no top left cell to report.
        const auto first = std::find_if(change.first->begin(), change.first->end(),
                                        [](const QItemSelectionRange &range) { return range.isValid(); });
        const int number = first == change.first->end() ? -1 : childOf(view, first->topLeft());
        // Only this change is skipped; a removal is still reported when the addition had no shown
        // cell.
        if (number < 0)
            continue;
        QAccessibleEvent event(view, change.second);
        send(&event, number);
    }
}

void LazyTreeAccessible::notifyOpened(LazyTreeView *view, const QModelIndex &node, qint64 row, qint64 rows, bool open)
{
    const int columns = columnsOf(view);
    if (rows < 0) {
        // Without a row count no range can be named, so tools are told to start over, and
        // modelChange empties the cache.
        QAccessibleTableModelChangeEvent reset(view, QAccessibleTableModelChangeEvent::ModelReset);
        QAccessible::updateAccessibility(&reset);
    } else if (row >= 0 && rows > 0 && row + 1 < rowLimit(columns)) {
        QAccessibleTableModelChangeEvent change(view, open ? QAccessibleTableModelChangeEvent::RowsInserted
                                                           : QAccessibleTableModelChangeEvent::RowsRemoved);
        // The rows below the node start one after it: 3 rows under row 4 are 5 to 7. A last row
        // past what child numbers reach is cut to the limit.
        change.setFirstRow(clampedRow(row + 1, columns));
        change.setLastRow(clampedRow(row + rows, columns));
        QAccessible::updateAccessibility(&change);
    }
    const int number = childOf(view, node);
    if (number < 0)
        return;
    // These flags name what changed, not the new values, and both change whichever way the node
    // went. The tool reads the new values from the cell's state.
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent state(view, changed);
    send(&state, number);
}
