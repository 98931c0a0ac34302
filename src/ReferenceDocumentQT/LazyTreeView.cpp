/*
 * Draws its geometry from a map of shown rows that is rebuilt only on demand. Whatever changes the
 * rows sets m_rowsStale, and the next call of rows() runs any pending layout, drops nodes that are
 * no longer open from m_open and rebuilds the map. The vertical scroll bar counts rows, so a row's
 * y is its distance from the bar's value times one common row height, and a hit test is the same
 * sum backwards. Row numbers and products stay in qint64 and are clamped only when they become int
 * coordinates. Several overrides call QAbstractItemView directly to pass over QTreeView's per-row
 * layout.
 */
#include "ReferenceDocumentQT/LazyTreeView.h"

#include "ReferenceDocumentQT/LazyTreeAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>
#include <climits>

namespace {

// Rows a keyboard search reads before it gives up: each one is formatted.
constexpr qint64 SearchRows = 10000;

} // namespace

// Rounds towards minus infinity, where plain division rounds towards zero; b must be positive.
// With a = -450 and b = 20 it gives -((450 + 19) / 20) = -23, while -450 / 20 is -22.
qint64 LazyTreeView::floorDivide(qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

int LazyTreeView::clampToInt(qint64 value)
{
    // Half the int range leaves room for a later sum, such as y plus a row height in a QRect, to
    // stay clear of overflow.
    return static_cast<int>(std::max<qint64>(INT_MIN / 2, std::min<qint64>(INT_MAX / 2, value)));
}

LazyTreeView::LazyTreeView(QWidget *parent) : QTreeView(parent)
{
    LazyTreeAccessible::install();
    setVerticalScrollMode(ScrollPerItem);
    // The base class emits these for its own changes of open nodes, so m_open follows from one
    // place whether a key, a click or a program opened the node.
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex &index) { openChanged(index, true); });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex &index) { openChanged(index, false); });
}

void LazyTreeView::setModel(QAbstractItemModel *model)
{
    // Emptied before the base call, as its indexes belong to the old model and the base call can
    // already lead back into this view's overrides.
    m_open.clear();
    m_rowsStale = true;
    QTreeView::setModel(model);
}

void LazyTreeView::reset()
{
    // QTreeView closes all its nodes on a reset, so the mirror of them is emptied too.
    m_open.clear();
    m_rowsStale = true;
    m_pressed = QPersistentModelIndex();
    m_hover = QPersistentModelIndex();
    QTreeView::reset();
}

void LazyTreeView::openChanged(const QModelIndex &index, bool open)
{
    // Nodes are kept by their first column, so a signal for another column of the row still finds
    // the same entry.
    const QPersistentModelIndex first(index.sibling(index.row(), 0));
    // Assistive tools learn which rows went while the map still shows them
    // (unknown when it is stale already).
    const bool tell = QAccessible::isActive();
    // A value of -1 stands for unknown.
    qint64 row = -1, below = -1;
    // Reads m_rows directly and not through rows(): the base class already counts the node as
    // closed, so a rebuild here would lose the very rows to be reported.
    if (tell && !open && !m_rowsStale) {
        row = m_rows.rowOf(first);
        below = m_rows.shownBelow(first);
    }
    if (open)
        m_open.insert(first);
    else
        m_open.remove(first);
    m_rowsStale = true;
    // For an opened node the order is the other way round: its rows have numbers only after the
    // map is rebuilt with it.
    if (tell && open) {
        row = rows().rowOf(first);
        below = rows().shownBelow(first);
    }
    // Runs before the notice below, so that a tool asking back meets a scroll range that fits the
    // new rows.
    updateGeometries();
    viewport()->update();
    if (tell)
        LazyTreeAccessible::notifyOpened(this, first, row, below, open);
}

// The reference is to m_rows itself, so a later rebuild changes what it shows. Row numbers taken
// before an expand or collapse must not be used after it.
const TreeRowMap &LazyTreeView::rows() const
{
    auto *self = const_cast<LazyTreeView *>(this);
    // Comes before the stale test because a pending layout sets m_rowsStale; done later, it would
    // leave the map just built marked as old.
    self->executeDelayedItemsLayout();
    if (m_rowsStale) {
        QList<QModelIndex> open;
        open.reserve(m_open.size());
        for (auto it = self->m_open.begin(); it != self->m_open.end();) {
            // QTreeView forgets open nodes silently (removed rows, collapseAll
            // with signals blocked): it decides.
            if (it->isValid() && isExpanded(*it)) {
                open << *it;
                ++it;
            } else {
                it = self->m_open.erase(it);
            }
        }
        m_rows.rebuild(model(), rootIndex(), open);
        m_rowsStale = false;
    }
    return m_rows;
}

qint64 LazyTreeView::shownRowCount() const { return rows().count(); }

// Skips QTreeView's version, which would build an entry for each row. The first row under the root
// sets the height for the whole view, or 0 when there is none.
void LazyTreeView::doItemsLayout()
{
    m_rowsStale = true;
    const QModelIndex first = model() ? model()->index(0, 0, rootIndex()) : QModelIndex();
    m_rowHeight = first.isValid() ? indexRowSizeHint(first) : 0;
    QAbstractItemView::doItemsLayout();
}

qint64 LazyTreeView::topRow() const { return verticalScrollBar()->value(); }

// Guards the divisions by the row height while there are no rows or no layout has run yet.
int LazyTreeView::rowHeightOrOne() const { return std::max(1, m_rowHeight); }

// Counts whole rows only: a viewport of 450 pixels with rows of 20 gives 22, and the half row at
// the bottom is left out.
int LazyTreeView::rowsOnScreen() const { return viewport()->height() / rowHeightOrOne(); }

int LazyTreeView::verticalOffset() const { return clampToInt(topRow() * rowHeightOrOne()); }

void LazyTreeView::updateGeometries()
{
    // Setting the margins resizes the viewport, and the resize can call this method again before
    // it is done.
    if (m_inGeometries)
        return;
    m_inGeometries = true;
    QHeaderView *head = header();
    int height = 0;
    if (!head->isHidden()) {
        height = std::max(head->minimumHeight(), head->sizeHint().height());
        height = std::min(height, head->maximumHeight());
    }
    setViewportMargins(0, height, 0, 0);
    const QRect area = viewport()->geometry();
    // The header goes into the top margin just reserved, directly above the viewport.
    head->setGeometry(area.left(), area.top() - height, area.width(), height);
    // The slot is protected in QHeaderView, so it is called by name.
    QMetaObject::invokeMethod(head, "updateGeometries");

    const int inView = std::max(1, rowsOnScreen());
    QScrollBar *vertical = verticalScrollBar();
    // The last value puts the final row at the bottom: with 100 rows and 22 in view the range ends
    // at 78, which shows rows 78 to 99. It ends at 0 when everything fits, and at INT_MAX for
    // models beyond that.
    vertical->setRange(0, static_cast<int>(std::min<qint64>(INT_MAX, std::max<qint64>(0, rows().count() - inView))));
    vertical->setPageStep(inView);
    vertical->setSingleStep(1);

    // As QTreeView: by pixels, the header's whole length.
    const int columns = head->count();
    int columnsInView = 0;
    // Counts from the right how many columns fit whole, since those are the ones in view when
    // scrolled to the end. Widths of 100, 200 and 150 in 400 pixels give 150, 350, then 450, so
    // two fit and the range is 0 to 1.
    for (int width = 0, column = columns - 1; column >= 0; --column) {
        width += head->sectionSize(head->logicalIndex(column));
        if (width > viewport()->width())
            break;
        ++columnsInView;
    }
    // A column wider than the viewport still counts as one, so that the last column can be
    // reached.
    if (columns > 0)
        columnsInView = std::max(1, columnsInView);
    QScrollBar *horizontal = horizontalScrollBar();
    if (horizontalScrollMode() == ScrollPerItem) {
        horizontal->setRange(0, columns - columnsInView);
        horizontal->setPageStep(columnsInView);
        horizontal->setSingleStep(1);
    } else {
        QSize size = viewport()->size();
        const QSize largest = maximumViewportSize();
        // If the columns fit once no scroll bar takes space, measures against that larger size;
        // otherwise a bar could stay only because of the room it takes itself.
        if (largest.width() >= head->length() && vertical->maximum() <= 0)
            size = largest;
        horizontal->setPageStep(size.width());
        horizontal->setRange(0, std::max(head->length() - size.width(), 0));
        horizontal->setSingleStep(std::max(size.width() / (columnsInView + 1), 2));
    }
    // Released before the base call, which comes after all the work that must not be entered
    // twice.
    m_inGeometries = false;
    QAbstractItemView::updateGeometries();
}

// The vertical distance is not used: it is in rows, not pixels, and the whole viewport is
// repainted from the new top row. Only the header has to be moved along by hand.
void LazyTreeView::scrollContentsBy(int dx, int)
{
    if (dx) {
        QScrollBar *horizontal = horizontalScrollBar();
        // In this mode the bar's value is a visual column number, not a pixel offset.
        if (horizontalScrollMode() == ScrollPerItem)
            header()->setOffsetToSectionPosition(horizontal->value());
        else
            header()->setOffset(isRightToLeft() ? horizontal->maximum() - horizontal->value() : horizontal->value());
    }
    viewport()->update();
    updateEditorGeometries();
}

// With branches shown for top rows, each level is pushed in by one more step: level 2 at 20 pixels
// a step gives 60.
int LazyTreeView::indentationOf(int level) const { return (level + (rootIsDecorated() ? 1 : 0)) * indentation(); }

int LazyTreeView::treeColumn() const
{
    const int position = treePosition();
    return position >= 0 ? position : header()->logicalIndex(0);
}

QRect LazyTreeView::cellRect(qint64 row, int column, int level) const
{
    if (header()->isSectionHidden(column))
        return QRect();
    int x = columnViewportPosition(column);
    int width = columnWidth(column);
    // The indentation is taken from the leading side. From right to left that is the right edge,
    // so the width shrinks and x stays.
    if (column == treeColumn()) {
        const int indent = indentationOf(level);
        width -= indent;
        if (!isRightToLeft())
            x += indent;
    }
    return QRect(x, clampToInt((row - topRow()) * rowHeightOrOne()), width, rowHeightOrOne());
}

QRect LazyTreeView::visualRect(const QModelIndex &index) const
{
    if (!index.isValid() || isIndexHidden(index))
        return QRect();
    int level = 0;
    const qint64 row = rows().rowOf(index, &level);
    // A negative row means that the index lies under a closed node or outside the root, and so has
    // no place on screen.
    return row < 0 ? QRect() : cellRect(row, index.column(), level);
}

QModelIndex LazyTreeView::indexAt(const QPoint &point) const
{
    // Division would round a small negative y to zero, so -5 would hit the top row.
    if (point.y() < 0)
        return QModelIndex();
    const TreeRowMap::Row shown = rows().at(topRow() + point.y() / rowHeightOrOne());
    const int column = columnAt(point.x());
    if (!shown.index.isValid() || column < 0)
        return QModelIndex();
    // The map hands out first-column indexes, so other columns are reached as siblings.
    return column == 0 ? shown.index : shown.index.sibling(shown.index.row(), column);
}

void LazyTreeView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    if (!index.isValid() || !model())
        return;
    // As QTreeView: the closed nodes above it open.
    if (state() == NoState && itemsExpandable())
        for (QModelIndex parent = index.parent(); parent.isValid() && parent != rootIndex(); parent = parent.parent())
            if (!isExpanded(parent))
                expand(parent);
    const qint64 row = rows().rowOf(index);
    if (row < 0)
        return;
    const qint64 top = topRow();
    const int inView = std::max(1, rowsOnScreen());
    qint64 wanted = top;
    switch (hint) {
    case PositionAtTop:
        wanted = row;
        break;
    case PositionAtBottom:
        // Row 50 with 22 rows in view gives 29, so rows 29 to 50 are shown.
        wanted = row - inView + 1;
        break;
    case PositionAtCenter:
        // Row 50 with 22 rows in view gives 40, which leaves ten rows above it.
        wanted = row - (inView - 1) / 2;
        break;
    // A row already whole on screen leaves the top where it is; another one moves it by the
    // shortest way.
    case EnsureVisible:
        if (row < top)
            wanted = row;
        else if (row >= top + inView)
            wanted = row - inView + 1;
        break;
    }
    verticalScrollBar()->setValue(static_cast<int>(std::max<qint64>(0, std::min<qint64>(INT_MAX, wanted))));

    const int width = viewport()->width();
    const int offset = header()->offset();
    const int position = header()->sectionPosition(index.column());
    const int cell = header()->sectionSize(index.column());
    QScrollBar *horizontal = horizontalScrollBar();
    if (horizontalScrollMode() == ScrollPerItem) {
        const int visual = header()->visualIndex(index.column());
        if (visual < horizontal->value() || position - offset + cell > width)
            horizontal->setValue(visual);
    } else if (hint == PositionAtCenter) {
        horizontal->setValue(position - (width - cell) / 2);
    } else if (position - offset < 0 || cell > width) {
        horizontal->setValue(position);
    } else if (position - offset + cell > width) {
        horizontal->setValue(position - width + cell);
    }
}

bool LazyTreeView::hasShownChildren(const QModelIndex &index) const
{
    return index.isValid() && !(index.flags() & Qt::ItemNeverHasChildren) && model()->hasChildren(index);
}

// Returns the index that should become current. Left and right may instead open or close a node or
// scroll sideways, and then return the current index unchanged.
QModelIndex LazyTreeView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const TreeRowMap &shown = rows();
    const qint64 count = shown.count();
    if (count == 0)
        return QModelIndex();
    const QModelIndex current = currentIndex();
    const qint64 row = current.isValid() ? shown.rowOf(current) : -1;
    // With no current cell, or one under a closed node, any key starts at the first row.
    if (row < 0)
        return shown.at(0).index;
    // Holds the wanted row within the shown ones and keeps the current column, so a page down near
    // the end lands on the last row.
    auto at = [&shown, count, current](qint64 wanted) {
        const QModelIndex first = shown.at(std::max<qint64>(0, std::min(count - 1, wanted))).index;
        return current.column() > 0 ? first.sibling(first.row(), current.column()) : first;
    };
    const QModelIndex first = current.sibling(current.row(), 0);
    const bool toChildren = isRightToLeft() ? action == MoveLeft : action == MoveRight;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        return at(row - 1);
    case MoveDown:
    case MoveNext:
        return at(row + 1);
    // As QTreeView: to the row a viewport's height away, a partly shown one
    // counted up and not down.
    case MovePageUp:
        // With 450 pixels and rows of 20 this goes up by 23 rows, and page down below goes down by
        // 22.
        return at(row + floorDivide(-viewport()->height(), rowHeightOrOne()));
    case MovePageDown:
        return at(row + viewport()->height() / rowHeightOrOne());
    case MoveHome:
        return at(0);
    case MoveEnd:
        return at(count - 1);
    case MoveLeft:
    case MoveRight: {
        const bool into = style()->styleHint(QStyle::SH_ItemView_ArrowKeysNavigateIntoChildren, nullptr, this);
        QScrollBar *horizontal = horizontalScrollBar();
        if (toChildren) {
            if (itemsExpandable() && hasShownChildren(first)) {
                // The first press opens the node and stays on it. Moving to the first child takes
                // another press, and only in styles that let the arrow keys go into children.
                if (!isExpanded(first)) {
                    expand(first);
                    return current;
                }
                if (into)
                    return at(row + 1);
                return current;
            }
            horizontal->setValue(horizontal->value() + horizontal->singleStep());
            return current;
        }
        if (itemsExpandable() && isExpanded(first)) {
            collapse(first);
            return current;
        }
        // Reached when there is nothing to close: goes to the parent, except from a top row, where
        // the view scrolls instead.
        const QModelIndex parent = current.parent();
        if (into && parent.isValid() && parent != rootIndex())
            return parent;
        horizontal->setValue(horizontal->value() - horizontal->singleStep());
        return current;
    }
    }
    return current;
}

void LazyTreeView::setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command)
{
    if (!selectionModel() || rect.isNull())
        return;
    const QRect area = rect.normalized();
    // Corners are taken in reading order, so from right to left the first one is at the right.
    QModelIndex topLeft = indexAt(QPoint(isRightToLeft() ? area.right() : area.left(), area.top()));
    QModelIndex bottomRight = indexAt(QPoint(isRightToLeft() ? area.left() : area.right(), area.bottom()));
    const TreeRowMap &shown = rows();
    // A rectangle wholly over empty space selects nothing, and clears the selection only if the
    // command asks for it.
    if (!topLeft.isValid() && !bottomRight.isValid()) {
        if (command & QItemSelectionModel::Clear)
            selectionModel()->clear();
        return;
    }
    if (!topLeft.isValid())
        topLeft = shown.at(0).index;
    // The rectangle ends below the last row or beside the columns, so the selection runs to the
    // last row and the visually last column.
    if (!bottomRight.isValid()) {
        const QModelIndex last = shown.at(shown.count() - 1).index;
        bottomRight = last.sibling(last.row(), header()->logicalIndex(header()->count() - 1));
    }
    const qint64 first = shown.rowOf(topLeft), end = shown.rowOf(bottomRight);
    // Dragged sections or a right-to-left layout can give the first corner the higher logical
    // column, so the two are put in order here.
    const int left = std::min(topLeft.column(), bottomRight.column());
    const int right = std::max(topLeft.column(), bottomRight.column());
    selectionModel()->select(shown.selection(first, end, left, right), command);
}

QRegion LazyTreeView::visualRegionForSelection(const QItemSelection &selection) const
{
    QRegion region;
    const TreeRowMap &shown = rows();
    const qint64 top = topRow();
    const int height = rowHeightOrOne();
    for (const QItemSelectionRange &range : selection) {
        if (!range.isValid())
            continue;
        // The ends of a range are siblings, so the band between them also takes in the rows of
        // open nodes in between.
        const qint64 first = shown.rowOf(range.topLeft()), last = shown.rowOf(range.bottomRight());
        if (first < 0 || last < 0)
            continue;
        const qint64 y = (first - top) * height, bottom = (last - top + 1) * height;
        if (bottom <= 0 || y >= viewport()->height())
            continue;
        // Covers the full width whatever columns the range has, which repaints more than needed
        // but needs no look at each column.
        region += QRect(0, clampToInt(y), viewport()->width(), clampToInt(bottom - y));
    }
    return region;
}

void LazyTreeView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    m_rowsStale = true;
    // Delayed so that a burst of inserts costs one layout; a call of rows() in the meantime runs
    // it at once.
    scheduleDelayedItemsLayout();
    QAbstractItemView::rowsInserted(parent, start, end);
}

void LazyTreeView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    m_rowsStale = true;
    scheduleDelayedItemsLayout();
    QTreeView::rowsAboutToBeRemoved(parent, start, end);
}

QRect LazyTreeView::decorationRect(qint64 row, const TreeRowMap::Row &shown) const
{
    // Without root decoration a top row has no room for an indicator, and a row without children
    // needs none.
    if (!shown.index.isValid() || (!rootIsDecorated() && shown.level == 0) || !hasShownChildren(shown.index))
        return QRect();
    const int column = treeColumn();
    const int position = header()->sectionViewportPosition(column);
    const int indent = indentationOf(shown.level);
    const int y = clampToInt((row - topRow()) * rowHeightOrOne());
    QStyleOption option;
    option.initFrom(this);
    // The indicator takes the last step of the indentation, right beside the cell. At level 2 with
    // 20 pixels a step and root decoration, the cell starts at 60 and the indicator at 40; from
    // right to left this is mirrored.
    option.rect = isRightToLeft()
                      ? QRect(position + header()->sectionSize(column) - indent, y, indentation(), rowHeightOrOne())
                      : QRect(position + indent - indentation(), y, indentation(), rowHeightOrOne());
    return style()->subElementRect(QStyle::SE_TreeViewDisclosureItem, &option, this);
}

void LazyTreeView::mousePressEvent(QMouseEvent *event)
{
    // Kept for mouseDoubleClickEvent, which opens a node only if both clicks met the same cell.
    m_pressed = indexAt(event->pos());
    // Points above the viewport get -1, as division would round them to the top row.
    const qint64 row = event->pos().y() >= 0 ? topRow() + event->pos().y() / rowHeightOrOne() : -1;
    const TreeRowMap::Row shown = rows().at(row);
    if ((state() == NoState || state() == EditingState) && itemsExpandable() &&
        header()->logicalIndexAt(event->pos().x()) == treeColumn() &&
        decorationRect(row, shown).contains(event->pos())) {
        // Toggles and returns without the base call, so a click on the indicator changes neither
        // the selection nor the current cell.
        setExpanded(shown.index, !isExpanded(shown.index));
        m_pressed = QPersistentModelIndex();
        return;
    }
    QAbstractItemView::mousePressEvent(event);
}

void LazyTreeView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (state() != NoState || !viewport()->rect().contains(event->pos()))
        return;
    const qint64 row = topRow() + event->pos().y() / rowHeightOrOne();
    const TreeRowMap::Row shown = rows().at(row);
    // A double click on the branch indicator: its press opened or closed the node.
    if (header()->logicalIndexAt(event->pos().x()) == treeColumn() && decorationRect(row, shown).contains(event->pos()))
        return;
    // Persistent, because the base call below emits signals whose handlers may insert or remove
    // rows.
    const QPersistentModelIndex index = indexAt(event->pos());
    const bool again = index.isValid() && index == m_pressed;
    const QPersistentModelIndex node = shown.index;
    QAbstractItemView::mouseDoubleClickEvent(event);
    // The state is tested again because the base call may have opened an editor, and then the
    // double click is already used up.
    if (again && node.isValid() && state() == NoState && itemsExpandable() && expandsOnDoubleClick() &&
        hasShownChildren(node))
        setExpanded(node, !isExpanded(node));
}

bool LazyTreeView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        // Uses this view's own hit test and runs before the event is passed on, so m_hover is
        // already current when the base class handles it.
        m_hover = indexAt(static_cast<QHoverEvent *>(event)->pos());
        break;
    case QEvent::HoverLeave:
        m_hover = QPersistentModelIndex();
        break;
    default:
        break;
    }
    return QTreeView::viewportEvent(event);
}

// Not QTreeView's: it numbers the cells for assistive tools by the rows it
// lays out, which this view leaves empty.
void LazyTreeView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QAbstractItemView::currentChanged(current, previous);
    if (QAccessible::isActive())
        LazyTreeAccessible::notifyCurrent(this, current);
}

void LazyTreeView::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    QAbstractItemView::selectionChanged(selected, deselected);
    if (QAccessible::isActive())
        LazyTreeAccessible::notifySelection(this, selected, deselected);
}

// Measures only the rows from the top one to the one cut off at the bottom, so the cost does not
// grow with the model but the result depends on the scroll position. Gives -1 when there are no
// rows.
int LazyTreeView::sizeHintForColumn(int column) const
{
    const TreeRowMap &shown = rows();
    if (shown.count() == 0)
        return -1;
    ensurePolished();
    const QStyleOptionViewItem option = viewOptions();
    const qint64 first = topRow(), last = std::min(shown.count() - 1, first + rowsOnScreen());
    int width = 0;
    for (qint64 row = first; row <= last; ++row) {
        const TreeRowMap::Row at = shown.at(row);
        const QModelIndex index = column == 0 ? at.index : at.index.sibling(at.index.row(), column);
        if (!index.isValid())
            continue;
        // The cell loses this much width in cellRect, so it is added here to keep the text from
        // being cut.
        const int indent = column == treeColumn() ? indentationOf(at.level) : 0;
        width = std::max(width, itemDelegate(index)->sizeHint(option, index).width() + indent);
    }
    return width;
}

void LazyTreeView::keyboardSearch(const QString &search)
{
    const TreeRowMap &shown = rows();
    const qint64 count = shown.count();
    if (search.isEmpty() || count == 0)
        return;
    // Keys typed within the input interval extend the text, so "a" then "b" searches for "ab";
    // after a longer pause the text starts anew.
    const bool fresh = !m_searchTime.isValid() || m_searchTime.elapsed() > QApplication::keyboardInputInterval();
    m_searchText = fresh ? search : m_searchText + search;
    m_searchTime.start();
    const QModelIndex current = currentIndex();
    const int column = current.isValid() ? current.column() : 0;
    // A current cell that is not shown has row -1, which is raised to 0 to keep the remainder
    // below from going negative.
    qint64 start = current.isValid() ? std::max<qint64>(0, shown.rowOf(current)) : 0;
    // A new search starts below the current row, a longer one at it.
    if (fresh && current.isValid())
        ++start;
    for (qint64 i = 0; i < std::min(count, SearchRows); ++i) {
        // Wraps past the end: with 5 rows and row 4 current, a new search starts at 5, which gives
        // row 0. The current row itself is then read last.
        const QModelIndex first = shown.at((start + i) % count).index;
        const QModelIndex index = column == 0 ? first : first.sibling(first.row(), column);
        if (index.data().toString().startsWith(m_searchText, Qt::CaseInsensitive)) {
            setCurrentIndex(index);
            return;
        }
    }
}
