/*
 * Describes one cell or one column header to assistive tools, reading name, place and state from
 * the model and view at each question instead of storing them. Both kinds answer with empty values
 * once isValid fails, since a tool can hold on to one after its row or column has gone. Selecting
 * a whole row or column goes through the tree's table interface, where the rules of the selection
 * mode are applied; a single cell is set in the selection model directly.
 */
#include "ReferenceDocumentQT/LazyTreeAccessibleCells.h"

#include "ReferenceDocumentQT/LazyTreeView.h"

#include <QHeaderView>

#include <climits>

namespace {

// A tool reads the accessible text when the model gives one, else the shown one.
QString nameOf(const QVariant &accessible, const QVariant &display)
{
    const QString name = accessible.toString();
    return name.isEmpty() ? display.toString() : name;
}

} // namespace

LazyTreeAccessibleCell::LazyTreeAccessibleCell(LazyTreeView *view, const QModelIndex &index)
    : m_view(view), m_index(index)
{
}

// The index turns invalid when its row is removed, which is how the cache finds cells to drop.
bool LazyTreeAccessibleCell::isValid() const { return m_view && m_view->model() && m_index.isValid(); }

// Qt keeps one interface per view, so this is the very object that
// LazyTreeAccessible::indexOfChild compares with itself.
QAccessibleInterface *LazyTreeAccessibleCell::parent() const { return QAccessible::queryAccessibleInterface(m_view); }

QAccessibleInterface *LazyTreeAccessibleCell::table() const { return parent(); }

void *LazyTreeAccessibleCell::interface_cast(QAccessible::InterfaceType type)
{
    // Each cast yields the address of that base class, the type to which Qt casts the void pointer
    // back.
    if (type == QAccessible::TableCellInterface)
        return static_cast<QAccessibleTableCellInterface *>(this);
    if (type == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface *>(this);
    return nullptr;
}

QString LazyTreeAccessibleCell::text(QAccessible::Text t) const
{
    if (!isValid())
        return QString();
    switch (t) {
    case QAccessible::Name:
        return nameOf(m_index.data(Qt::AccessibleTextRole), m_index.data(Qt::DisplayRole));
    case QAccessible::Description:
        return m_index.data(Qt::AccessibleDescriptionRole).toString();
    default:
        return QString();
    }
}

void LazyTreeAccessibleCell::setText(QAccessible::Text, const QString &text)
{
    // The kind of text is not looked at: whatever a tool sets goes to the model as an edit of the
    // cell, provided that the cell is editable.
    if (isValid() && (m_index.flags() & Qt::ItemIsEditable))
        m_view->model()->setData(m_index, text);
}

QRect LazyTreeAccessibleCell::rect() const
{
    if (!isValid())
        return QRect();
    // visualRect answers in viewport coordinates, hence the shift to the screen. The null
    // rectangle of a cell that is not laid out is returned as it is.
    const QRect cell = m_view->visualRect(m_index);
    return cell.isNull() ? cell : cell.translated(m_view->viewport()->mapToGlobal(QPoint(0, 0)));
}

QAccessible::State LazyTreeAccessibleCell::state() const
{
    QAccessible::State state;
    if (!isValid())
        return state;
    const LazyTreeView *view = m_view;
    // A null rectangle intersects nothing, so cells under closed nodes count as invisible, like
    // those scrolled out of sight.
    if (!QRect(view->mapToGlobal(QPoint(0, 0)), view->size()).intersects(rect()))
        state.invisible = true;
    if (const QItemSelectionModel *selection = view->selectionModel()) {
        state.selected = selection->isSelected(m_index);
        state.focused = selection->currentIndex() == m_index;
    }
    const QVariant check = m_index.data(Qt::CheckStateRole);
    // Without check data toInt gives 0, which is unchecked; a partially checked cell is not
    // reported as checked either.
    state.checked = check.toInt() == Qt::Checked;
    const Qt::ItemFlags flags = m_index.flags();
    // The flag alone is not enough: items can carry it without having a check state, as those of
    // QTreeWidget do by default.
    state.checkable = (flags & Qt::ItemIsUserCheckable) && check.isValid();
    if (flags & Qt::ItemIsSelectable) {
        state.selectable = true;
        state.focusable = true;
        state.multiSelectable = view->selectionMode() == QAbstractItemView::MultiSelection;
        state.extSelectable = view->selectionMode() == QAbstractItemView::ExtendedSelection;
    }
    state.expandable = view->model()->hasChildren(m_index);
    state.expanded = view->isExpanded(m_index);
    // A leaf is neither expanded nor collapsed, so tools do not offer to open it.
    state.collapsed = state.expandable && !state.expanded;
    return state;
}

bool LazyTreeAccessibleCell::isSelected() const
{
    return isValid() && m_view->selectionModel() && m_view->selectionModel()->isSelected(m_index);
}

QList<QAccessibleInterface *> LazyTreeAccessibleCell::columnHeaderCells() const
{
    QAccessibleInterface *tree = table();
    // The header cells are the tree's first children, so the column is also the child number.
    QAccessibleInterface *header = tree && isValid() ? tree->child(m_index.column()) : nullptr;
    return header ? QList<QAccessibleInterface *>{header} : QList<QAccessibleInterface *>{};
}

int LazyTreeAccessibleCell::rowIndex() const
{
    const qint64 row = isValid() ? m_view->rows().rowOf(m_index) : -1;
    // Rows too far down for an int answer -1, as hidden ones do.
    return row <= INT_MAX ? int(row) : -1;
}

void LazyTreeAccessibleCell::doAction(const QString &actionName)
{
    if (actionName != toggleAction() || !isValid())
        return;
    if (isSelected())
        unselect();
    else
        select();
}

// As Qt's cells: by the view's selection behaviour, the whole row, the
// column or the cell alone.
void LazyTreeAccessibleCell::select()
{
    // The table interface is needed for whole rows and columns, whose selection also depends on
    // their neighbours.
    QAccessibleInterface *tree = table();
    QAccessibleTableInterface *rows = tree ? tree->tableInterface() : nullptr;
    if (m_view->selectionMode() == QAbstractItemView::NoSelection || !rows || !m_view->selectionModel())
        return;
    switch (m_view->selectionBehavior()) {
    case QAbstractItemView::SelectRows:
        // A row index of -1 is harmless here: selectRow finds no such row and returns false.
        rows->selectRow(rowIndex());
        return;
    case QAbstractItemView::SelectColumns:
        rows->selectColumn(m_index.column());
        return;
    case QAbstractItemView::SelectItems:
        break;
    }
    // Select only adds to the selection, so the earlier cell has to be cleared first.
    if (m_view->selectionMode() == QAbstractItemView::SingleSelection)
        m_view->clearSelection();
    m_view->selectionModel()->select(m_index, QItemSelectionModel::Select);
}

void LazyTreeAccessibleCell::unselect()
{
    QAccessibleInterface *tree = table();
    QAccessibleTableInterface *rows = tree ? tree->tableInterface() : nullptr;
    const QAbstractItemView::SelectionMode mode = m_view->selectionMode();
    if (mode == QAbstractItemView::NoSelection || !rows || !m_view->selectionModel())
        return;
    switch (m_view->selectionBehavior()) {
    case QAbstractItemView::SelectRows:
        // The table may refuse, as it does for the only selected row in single or contiguous mode.
        rows->unselectRow(rowIndex());
        return;
    case QAbstractItemView::SelectColumns:
        rows->unselectColumn(m_index.column());
        return;
    case QAbstractItemView::SelectItems:
        break;
    }
    // Only the modes for many cells let the user leave none selected.
    if (mode != QAbstractItemView::MultiSelection && mode != QAbstractItemView::ExtendedSelection &&
        rows->selectedCellCount() <= 1)
        return;
    m_view->selectionModel()->select(m_index, QItemSelectionModel::Deselect);
}

// ------------------------------------------------------------------ header

LazyTreeAccessibleHeader::LazyTreeAccessibleHeader(LazyTreeView *view, int section) : m_view(view), m_section(section)
{
}

bool LazyTreeAccessibleHeader::isValid() const
{
    // The section is compared with the present column count, because columns may have been removed
    // since the header was made.
    return m_view && m_view->model() && m_section >= 0 && m_section < m_view->model()->columnCount(m_view->rootIndex());
}

QAccessibleInterface *LazyTreeAccessibleHeader::parent() const { return QAccessible::queryAccessibleInterface(m_view); }

QString LazyTreeAccessibleHeader::text(QAccessible::Text t) const
{
    if (!isValid())
        return QString();
    const QAbstractItemModel *model = m_view->model();
    switch (t) {
    case QAccessible::Name:
        return nameOf(model->headerData(m_section, Qt::Horizontal, Qt::AccessibleTextRole),
                      model->headerData(m_section, Qt::Horizontal, Qt::DisplayRole));
    case QAccessible::Description:
        return model->headerData(m_section, Qt::Horizontal, Qt::AccessibleDescriptionRole).toString();
    default:
        return QString();
    }
}

QRect LazyTreeAccessibleHeader::rect() const
{
    if (!isValid())
        return QRect();
    const QHeaderView *header = m_view->header();
    const QPoint zero = header->mapToGlobal(QPoint(0, 0));
    // The section's position already takes horizontal scrolling into account, so the rectangle
    // moves with the columns.
    return QRect(zero.x() + header->sectionViewportPosition(m_section), zero.y(), header->sectionSize(m_section),
                 header->height());
}

QAccessible::State LazyTreeAccessibleHeader::state() const
{
    QAccessible::State state;
    if (m_view) {
        // This is the attribute that isVisible() reads, so a header inside a hidden window counts
        // as invisible too.
        state.invisible = !m_view->header()->testAttribute(Qt::WA_WState_Visible);
        state.disabled = !m_view->header()->isEnabled();
    }
    return state;
}
