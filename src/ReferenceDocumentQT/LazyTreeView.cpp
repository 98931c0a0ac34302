#include "ReferenceDocumentQT/LazyTreeView.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>

namespace {

// Rows a keyboard search reads before it gives up: each one is formatted.
constexpr qint64 SearchRows = 10000;

qint64 floorDivide(qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

int clampToInt(qint64 value)
{
    return static_cast<int>(std::max<qint64>(INT_MIN / 2, std::min<qint64>(INT_MAX / 2, value)));
}

} // namespace

LazyTreeView::LazyTreeView(QWidget *parent) : QTreeView(parent)
{
    setVerticalScrollMode(ScrollPerItem);
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex &index) { openChanged(index, true); });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex &index) { openChanged(index, false); });
}

void LazyTreeView::setModel(QAbstractItemModel *model)
{
    m_open.clear();
    m_rowsStale = true;
    QTreeView::setModel(model);
}

void LazyTreeView::reset()
{
    m_open.clear();
    m_rowsStale = true;
    m_pressed = QPersistentModelIndex();
    m_hover = QPersistentModelIndex();
    QTreeView::reset();
}

void LazyTreeView::openChanged(const QModelIndex &index, bool open)
{
    const QPersistentModelIndex first(index.sibling(index.row(), 0));
    if (open)
        m_open.insert(first);
    else
        m_open.remove(first);
    m_rowsStale = true;
    updateGeometries();
    viewport()->update();
}

const TreeRowMap &LazyTreeView::rows() const
{
    auto *self = const_cast<LazyTreeView *>(this);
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

void LazyTreeView::doItemsLayout()
{
    m_rowsStale = true;
    const QModelIndex first = model() ? model()->index(0, 0, rootIndex()) : QModelIndex();
    m_rowHeight = first.isValid() ? indexRowSizeHint(first) : 0;
    QAbstractItemView::doItemsLayout();
}

qint64 LazyTreeView::topRow() const { return verticalScrollBar()->value(); }

int LazyTreeView::rowHeightOrOne() const { return std::max(1, m_rowHeight); }

int LazyTreeView::rowsOnScreen() const { return viewport()->height() / rowHeightOrOne(); }

int LazyTreeView::verticalOffset() const { return clampToInt(topRow() * rowHeightOrOne()); }

void LazyTreeView::updateGeometries()
{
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
    head->setGeometry(area.left(), area.top() - height, area.width(), height);
    QMetaObject::invokeMethod(head, "updateGeometries");

    const int inView = std::max(1, rowsOnScreen());
    QScrollBar *vertical = verticalScrollBar();
    vertical->setRange(0, static_cast<int>(std::min<qint64>(INT_MAX, std::max<qint64>(0, rows().count() - inView))));
    vertical->setPageStep(inView);
    vertical->setSingleStep(1);

    // As QTreeView: by pixels, the header's whole length.
    const int columns = head->count();
    int columnsInView = 0;
    for (int width = 0, column = columns - 1; column >= 0; --column) {
        width += head->sectionSize(head->logicalIndex(column));
        if (width > viewport()->width())
            break;
        ++columnsInView;
    }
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
        if (largest.width() >= head->length() && vertical->maximum() <= 0)
            size = largest;
        horizontal->setPageStep(size.width());
        horizontal->setRange(0, std::max(head->length() - size.width(), 0));
        horizontal->setSingleStep(std::max(size.width() / (columnsInView + 1), 2));
    }
    m_inGeometries = false;
    QAbstractItemView::updateGeometries();
}

void LazyTreeView::scrollContentsBy(int dx, int)
{
    if (dx) {
        QScrollBar *horizontal = horizontalScrollBar();
        if (horizontalScrollMode() == ScrollPerItem)
            header()->setOffsetToSectionPosition(horizontal->value());
        else
            header()->setOffset(isRightToLeft() ? horizontal->maximum() - horizontal->value() : horizontal->value());
    }
    viewport()->update();
    updateEditorGeometries();
}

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
    return row < 0 ? QRect() : cellRect(row, index.column(), level);
}

QModelIndex LazyTreeView::indexAt(const QPoint &point) const
{
    if (point.y() < 0)
        return QModelIndex();
    const TreeRowMap::Row shown = rows().at(topRow() + point.y() / rowHeightOrOne());
    const int column = columnAt(point.x());
    if (!shown.index.isValid() || column < 0)
        return QModelIndex();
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
        wanted = row - inView + 1;
        break;
    case PositionAtCenter:
        wanted = row - (inView - 1) / 2;
        break;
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

QModelIndex LazyTreeView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const TreeRowMap &shown = rows();
    const qint64 count = shown.count();
    if (count == 0)
        return QModelIndex();
    const QModelIndex current = currentIndex();
    const qint64 row = current.isValid() ? shown.rowOf(current) : -1;
    if (row < 0)
        return shown.at(0).index;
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
    QModelIndex topLeft = indexAt(QPoint(isRightToLeft() ? area.right() : area.left(), area.top()));
    QModelIndex bottomRight = indexAt(QPoint(isRightToLeft() ? area.left() : area.right(), area.bottom()));
    const TreeRowMap &shown = rows();
    if (!topLeft.isValid() && !bottomRight.isValid()) {
        if (command & QItemSelectionModel::Clear)
            selectionModel()->clear();
        return;
    }
    if (!topLeft.isValid())
        topLeft = shown.at(0).index;
    if (!bottomRight.isValid()) {
        const QModelIndex last = shown.at(shown.count() - 1).index;
        bottomRight = last.sibling(last.row(), header()->logicalIndex(header()->count() - 1));
    }
    const qint64 first = shown.rowOf(topLeft), end = shown.rowOf(bottomRight);
    const int left = std::min(topLeft.column(), bottomRight.column());
    const int right = std::max(topLeft.column(), bottomRight.column());
    QItemSelection selection;
    QModelIndex start, previous;
    // Runs of neighbouring siblings become one range each.
    for (qint64 row = std::min(first, end); row <= std::max(first, end) && row >= 0; ++row) {
        const QModelIndex index = shown.at(row).index;
        if (previous.isValid() && (index.parent() != previous.parent() || index.row() != previous.row() + 1)) {
            selection.select(start.sibling(start.row(), left), previous.sibling(previous.row(), right));
            start = QModelIndex();
        }
        if (!start.isValid())
            start = index;
        previous = index;
    }
    if (start.isValid())
        selection.select(start.sibling(start.row(), left), previous.sibling(previous.row(), right));
    selectionModel()->select(selection, command);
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
        const qint64 first = shown.rowOf(range.topLeft()), last = shown.rowOf(range.bottomRight());
        if (first < 0 || last < 0)
            continue;
        const qint64 y = (first - top) * height, bottom = (last - top + 1) * height;
        if (bottom <= 0 || y >= viewport()->height())
            continue;
        region += QRect(0, clampToInt(y), viewport()->width(), clampToInt(bottom - y));
    }
    return region;
}

void LazyTreeView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    m_rowsStale = true;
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
    if (!shown.index.isValid() || (!rootIsDecorated() && shown.level == 0) || !hasShownChildren(shown.index))
        return QRect();
    const int column = treeColumn();
    const int position = header()->sectionViewportPosition(column);
    const int indent = indentationOf(shown.level);
    const int y = clampToInt((row - topRow()) * rowHeightOrOne());
    QStyleOption option;
    option.initFrom(this);
    option.rect = isRightToLeft()
                      ? QRect(position + header()->sectionSize(column) - indent, y, indentation(), rowHeightOrOne())
                      : QRect(position + indent - indentation(), y, indentation(), rowHeightOrOne());
    return style()->subElementRect(QStyle::SE_TreeViewDisclosureItem, &option, this);
}

void LazyTreeView::mousePressEvent(QMouseEvent *event)
{
    m_pressed = indexAt(event->pos());
    const qint64 row = event->pos().y() >= 0 ? topRow() + event->pos().y() / rowHeightOrOne() : -1;
    const TreeRowMap::Row shown = rows().at(row);
    if ((state() == NoState || state() == EditingState) && itemsExpandable() &&
        header()->logicalIndexAt(event->pos().x()) == treeColumn() &&
        decorationRect(row, shown).contains(event->pos())) {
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
    const QPersistentModelIndex index = indexAt(event->pos());
    const bool again = index.isValid() && index == m_pressed;
    const QPersistentModelIndex node = shown.index;
    QAbstractItemView::mouseDoubleClickEvent(event);
    if (again && node.isValid() && state() == NoState && itemsExpandable() && expandsOnDoubleClick() &&
        hasShownChildren(node))
        setExpanded(node, !isExpanded(node));
}

bool LazyTreeView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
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
    const bool fresh = !m_searchTime.isValid() || m_searchTime.elapsed() > QApplication::keyboardInputInterval();
    m_searchText = fresh ? search : m_searchText + search;
    m_searchTime.start();
    const QModelIndex current = currentIndex();
    const int column = current.isValid() ? current.column() : 0;
    qint64 start = current.isValid() ? std::max<qint64>(0, shown.rowOf(current)) : 0;
    // A new search starts below the current row, a longer one at it.
    if (fresh && current.isValid())
        ++start;
    for (qint64 i = 0; i < std::min(count, SearchRows); ++i) {
        const QModelIndex first = shown.at((start + i) % count).index;
        const QModelIndex index = column == 0 ? first : first.sibling(first.row(), column);
        if (index.data().toString().startsWith(m_searchText, Qt::CaseInsensitive)) {
            setCurrentIndex(index);
            return;
        }
    }
}

// ------------------------------------------------------------------ paint

void LazyTreeView::shownColumns(int left, int right, QVector<int> *columns,
                                QVector<QStyleOptionViewItem::ViewItemPosition> *positions) const
{
    // As QTreeView: each cell's place in its row (beginning, middle, end)
    // counts the shown columns beyond the painted ones too.
    const QHeaderView *head = header();
    const int count = head->count();
    int beforeLeft = -1, afterRight = -1;
    for (int visual = left - 1; visual >= 0; --visual)
        if (!head->isSectionHidden(head->logicalIndex(visual))) {
            beforeLeft = head->logicalIndex(visual);
            break;
        }
    for (int visual = left; visual < count; ++visual) {
        const int logical = head->logicalIndex(visual);
        if (head->isSectionHidden(logical))
            continue;
        if (visual > right) {
            afterRight = logical;
            break;
        }
        columns->append(logical);
    }
    const int tree = treeColumn();
    for (int i = 0; i < columns->size(); ++i) {
        const int column = columns->at(i);
        const int next = i + 1 < columns->size() ? columns->at(i + 1) : afterRight;
        const int previous = i > 0 ? columns->at(i - 1) : beforeLeft;
        QStyleOptionViewItem::ViewItemPosition position;
        if (count == 1 || (next == 0 && previous == -1) || (column == 0 && next == -1))
            position = QStyleOptionViewItem::OnlyOne;
        else if (column == tree || (next != 0 && previous == -1))
            position = QStyleOptionViewItem::Beginning;
        else if (next == 0 || next == -1)
            position = QStyleOptionViewItem::End;
        else
            position = QStyleOptionViewItem::Middle;
        positions->append(position);
    }
}

void LazyTreeView::paintEvent(QPaintEvent *event)
{
    executeDelayedItemsLayout();
    QPainter painter(viewport());
    const TreeRowMap &shown = rows();
    if (!model() || header()->count() == 0 || shown.count() == 0)
        return;
    const QRect area = event->rect();
    const int height = rowHeightOrOne();
    const qint64 top = topRow();
    const qint64 first = top + std::max(0, area.top()) / height;
    const qint64 last = std::min(shown.count() - 1, top + floorDivide(area.bottom(), height));
    int left = header()->visualIndexAt(area.left()), right = header()->visualIndexAt(area.right());
    if (isRightToLeft())
        std::swap(left, right);
    left = left == -1 ? 0 : left;
    right = right == -1 ? header()->count() - 1 : right;
    QVector<int> columns;
    QVector<QStyleOptionViewItem::ViewItemPosition> positions;
    shownColumns(std::min(left, right), std::max(left, right), &columns, &positions);
    const QStyleOptionViewItem option = viewOptions();
    for (qint64 row = first; row <= last; ++row)
        drawShownRow(&painter, option, row, clampToInt((row - top) * height), columns, positions);
}

void LazyTreeView::drawShownRow(QPainter *painter, const QStyleOptionViewItem &base, qint64 row, int y,
                                const QVector<int> &columns,
                                const QVector<QStyleOptionViewItem::ViewItemPosition> &positions)
{
    const TreeRowMap::Row shown = m_rows.at(row);
    const QModelIndex &first = shown.index;
    if (!first.isValid())
        return;
    const QModelIndex parent = first.parent();
    const bool children = shown.open ? m_rows.shownBelow(first) > 0 : hasShownChildren(first);
    const bool siblings = first.row() + 1 < model()->rowCount(parent);
    QStyleOptionViewItem option = base;
    option.state |= (shown.open ? QStyle::State_Open : QStyle::State_None) |
                    (children ? QStyle::State_Children : QStyle::State_None) |
                    (siblings ? QStyle::State_Sibling : QStyle::State_None);
    option.showDecorationSelected = selectionBehavior() == SelectRows || base.showDecorationSelected;
    const QStyle::State state = option.state;
    const int height = rowHeightOrOne();
    const QModelIndex current = currentIndex();
    const bool focus = hasFocus();
    const bool reverse = isRightToLeft();
    const bool hoverRow =
        selectionBehavior() == SelectRows && parent == m_hover.parent() && first.row() == m_hover.row();
    const int tree = treeColumn();
    for (int i = 0; i < columns.size(); ++i) {
        const int column = columns.at(i);
        const int position = columnViewportPosition(column);
        const int width = header()->sectionSize(column);
        const QModelIndex index = column == 0 ? first : model()->index(first.row(), column, parent);
        if (!index.isValid())
            continue;
        option.state = state;
        option.viewItemPosition = positions.at(i);
        if (selectionModel()->isSelected(index))
            option.state |= QStyle::State_Selected;
        if (focus && current == index)
            option.state |= QStyle::State_HasFocus;
        option.state.setFlag(QStyle::State_MouseOver, hoverRow || index == m_hover);
        if (state & QStyle::State_Enabled) {
            QPalette::ColorGroup group = QPalette::Inactive;
            if (!(index.flags() & Qt::ItemIsEnabled)) {
                option.state &= ~QStyle::State_Enabled;
                group = QPalette::Disabled;
            } else if (option.state & QStyle::State_Active) {
                group = QPalette::Active;
            }
            option.palette.setCurrentColorGroup(group);
        }
        option.features.setFlag(QStyleOptionViewItem::Alternate, alternatingRowColors() && (row & 1));
        const QStyle::State cellState = option.state;
        if (column == tree) {
            const int indent = indentationOf(shown.level);
            const QRect branches(reverse ? position + width - indent : position, y, indent, height);
            const bool clip = branches.width() > width;
            if (clip) {
                painter->save();
                painter->setClipRect(QRect(position, y, width, height));
            }
            option.rect = branches;
            if (style()->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, &option, this))
                style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &option, painter, this);
            option.state &= ~QStyle::State_Selected;
            option.rect.setRect(reverse ? position : indent + position, y, width - indent, height);
            style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &option, painter, this);
            option.state = cellState;
            if (indentation() != 0)
                drawShownBranches(painter, branches, row, shown, children, siblings);
            if (clip)
                painter->restore();
        } else {
            option.state &= ~QStyle::State_Selected;
            option.rect.setRect(position, y, width, height);
            style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &option, painter, this);
            option.state = cellState;
        }
        itemDelegate(index)->paint(painter, option, index);
    }
}

void LazyTreeView::drawShownBranches(QPainter *painter, const QRect &rect, qint64 row, const TreeRowMap::Row &shown,
                                     bool children, bool siblings)
{
    const bool reverse = isRightToLeft();
    const int indent = indentation();
    const int outer = rootIsDecorated() ? 0 : 1;
    QRect primitive(reverse ? rect.left() : rect.right() + 1, rect.top(), indent, rect.height());
    QStyleOptionViewItem option = viewOptions();
    QStyle::State extra = QStyle::State_None;
    if (isEnabled())
        extra |= QStyle::State_Enabled;
    if (hasFocus())
        extra |= QStyle::State_HasFocus;
    if (window()->isActiveWindow())
        extra |= QStyle::State_Active;
    option.features.setFlag(QStyleOptionViewItem::Alternate, alternatingRowColors() && (row & 1));
    const QModelIndex &index = shown.index;
    const bool hoverRow = selectionBehavior() == SelectRows && option.showDecorationSelected &&
                          index.parent() == m_hover.parent() && index.row() == m_hover.row();
    if (selectionModel()->isSelected(index))
        extra |= QStyle::State_Selected;
    int level = shown.level;
    if (level >= outer) {
        primitive.moveLeft(reverse ? primitive.left() : primitive.left() - indent);
        option.rect = primitive;
        option.state = QStyle::State_Item | extra | (siblings ? QStyle::State_Sibling : QStyle::State_None) |
                       (children ? QStyle::State_Children : QStyle::State_None) |
                       (shown.open ? QStyle::State_Open : QStyle::State_None);
        option.state.setFlag(QStyle::State_MouseOver, hoverRow);
        style()->drawPrimitive(QStyle::PE_IndicatorBranch, &option, painter, this);
    }
    // Out level by level: a line goes on where an ancestor has siblings below.
    QModelIndex current = index.parent();
    for (--level; level >= outer; --level) {
        primitive.moveLeft(reverse ? primitive.left() + indent : primitive.left() - indent);
        option.rect = primitive;
        option.state = extra;
        const QModelIndex ancestor = current.parent();
        if (model()->rowCount(ancestor) - 1 > current.row())
            option.state |= QStyle::State_Sibling;
        option.state.setFlag(QStyle::State_MouseOver, hoverRow);
        style()->drawPrimitive(QStyle::PE_IndicatorBranch, &option, painter, this);
        current = ancestor;
    }
}
