// LazyTreeView: painting the rows on screen as QTreeView paints its rows
// (the row's panel, the branches, each cell through its delegate).
#include "ReferenceDocumentQT/LazyTreeView.h"

#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

// Paints the visible part of a tree from a map of shown rows, all of one height, so a row's place
// follows from its number alone. The paint event turns the dirty rectangle into a range of rows
// and a range of visual columns, works out once which logical columns to draw and each cell's
// place in its row, then draws row by row. A row paints its background panels, its branches in the
// tree column and lastly each cell's content through the delegate. Pending layout work has to run
// before any of this reads the rows.
void LazyTreeView::shownColumns(int left, int right, QVector<int> *columns,
                                QVector<QStyleOptionViewItem::ViewItemPosition> *positions) const
{
    // As QTreeView: each cell's place in its row (beginning, middle, end)
    // counts the shown columns beyond the painted ones too.
    const QHeaderView *head = header();
    const int count = head->count();
    // -1 means no shown column on that side. Both are logical indexes, so a moved or hidden
    // section cannot pass for a neighbour.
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
        // Logical column 0 stands apart when it has been moved. With column 0 as the tree column,
        // the visual order 1, 0, 2 gives column 1 OnlyOne (next is 0, nothing before), column 0
        // Beginning and column 2 End. The order 1, 2, 0 gives Beginning, End, OnlyOne.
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
    // Row numbers are absolute and 64-bit; only pixel offsets are int. With rows 20 high, top row
    // 100 and a dirty area from y 30 to 65, this gives rows 101 to 103, and row 101 is drawn at y
    // 20.
    const qint64 first = top + std::max(0, area.top()) / height;
    const qint64 last = std::min(shown.count() - 1, top + floorDivide(area.bottom(), height));
    int left = header()->visualIndexAt(area.left()), right = header()->visualIndexAt(area.right());
    // The swap must come before the -1 defaults below. Right to left, the blank space past the
    // last section lies at the left edge, so its -1 has to end up in right and become the last
    // section, not the first.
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
    // An open row is asked about the rows the map shows below it; a closed one has none there, so
    // its children are looked for separately.
    const bool children = shown.open ? m_rows.shownBelow(first) > 0 : hasShownChildren(first);
    const bool siblings = first.row() + 1 < model()->rowCount(parent);
    QStyleOptionViewItem option = base;
    option.state |= (shown.open ? QStyle::State_Open : QStyle::State_None) |
                    (children ? QStyle::State_Children : QStyle::State_None) |
                    (siblings ? QStyle::State_Sibling : QStyle::State_None);
    option.showDecorationSelected = selectionBehavior() == SelectRows || base.showDecorationSelected;
    // The row's own state, from which each cell starts afresh; otherwise one cell's selection,
    // focus or disabled flag would carry over to the next.
    const QStyle::State state = option.state;
    const int height = rowHeightOrOne();
    const QModelIndex current = currentIndex();
    const bool focus = hasFocus();
    const bool reverse = isRightToLeft();
    // Selecting by rows lights up the whole row under the mouse. With no hovered index this stays
    // false, since an invalid index has row -1.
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
        // A disabled view keeps the colour group it came with. In an enabled one, a disabled item
        // is greyed by itself, and the others follow whether the window is active.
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
        // Counted from the absolute row number, so a row keeps its stripe while the view scrolls.
        option.features.setFlag(QStyleOptionViewItem::Alternate, alternatingRowColors() && (row & 1));
        const QStyle::State cellState = option.state;
        if (column == tree) {
            const int indent = indentationOf(shown.level);
            // The indent is cut from the cell's leading side. For a cell at 0, 100 wide with an
            // indent of 40, branches take x 0 to 39 and the item 40 to 99; right to left, branches
            // start at 60 and the item at 0.
            const QRect branches(reverse ? position + width - indent : position, y, indent, height);
            // An indent wider than the column would otherwise draw its branches over the
            // neighbouring column.
            const bool clip = branches.width() > width;
            if (clip) {
                painter->save();
                painter->setClipRect(QRect(position, y, width, height));
            }
            option.rect = branches;
            if (style()->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, &option, this))
                style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &option, painter, this);
            // The panel under the item is drawn unselected, leaving the selection there to the
            // delegate. The state must be put back before the delegate paints, or it would see an
            // unselected cell.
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
    // Starts one step beyond the innermost slot when reading left to right, because the first move
    // below goes left; right to left it already lies on that slot.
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
        // With a rect from 0 to 59 and an indentation of 20, a level 2 row draws its own branch at
        // 40, then its ancestors' at 20 and 0.
        primitive.moveLeft(reverse ? primitive.left() : primitive.left() - indent);
        option.rect = primitive;
        // State_Item marks the slot next to the item itself. The ancestors' slots go without it,
        // and without the children and open flags, so the style draws just a passing line there.
        option.state = QStyle::State_Item | extra | (siblings ? QStyle::State_Sibling : QStyle::State_None) |
                       (children ? QStyle::State_Children : QStyle::State_None) |
                       (shown.open ? QStyle::State_Open : QStyle::State_None);
        option.state.setFlag(QStyle::State_MouseOver, hoverRow);
        style()->drawPrimitive(QStyle::PE_IndicatorBranch, &option, painter, this);
    }
    // Out level by level: a line goes on where an ancestor has siblings below.
    QModelIndex current = index.parent();
    // Level and current step outwards together, current being the ancestor whose slot is drawn. An
    // ancestor at row 1 of 3 has 2 > 1, so its line continues; at row 2 it does not. An
    // undecorated root stops the walk at level 1, leaving top-level rows without a slot.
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
