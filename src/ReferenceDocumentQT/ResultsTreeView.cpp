#include "ReferenceDocumentQT/ResultsTreeView.h"

#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ResultTreeItem.h"
#include "ReferenceDocumentQT/ResultsTreeModel.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include <algorithm>

namespace {

using Getter = bool (TrellanPreferences::*)() const;
using Setter = void (TrellanPreferences::*)(bool);

struct ColumnPreference {
    const char *name;
    Getter getter;
    Setter setter;
};

const ColumnPreference kColumns[] = {
    {"Position", &TrellanPreferences::resultsPositionColumnVisible,
     &TrellanPreferences::setResultsPositionColumnVisible},
    {"Offset", &TrellanPreferences::resultsOffsetColumnVisible, &TrellanPreferences::setResultsOffsetColumnVisible},
    {"Length", &TrellanPreferences::resultsLengthColumnVisible, &TrellanPreferences::setResultsLengthColumnVisible},
    {"Index", &TrellanPreferences::resultsIndexColumnVisible, &TrellanPreferences::setResultsIndexColumnVisible},
    {"Name", &TrellanPreferences::resultsNameColumnVisible, &TrellanPreferences::setResultsNameColumnVisible},
    {"Value", &TrellanPreferences::resultsValueColumnVisible, &TrellanPreferences::setResultsValueColumnVisible},
};

// The member pointer is taken out of the table before the call: GCC 12's
// bounds check of a call through a table entry's member pointer reads an
// index it never set, and the sanitized program then calls another entry's
// function (or ends).
bool columnShown(int column)
{
    const Getter getter = kColumns[column].getter;
    return (TrellanPreferences::instance()->*getter)();
}

void setColumnShown(int column, bool shown)
{
    const Setter setter = kColumns[column].setter;
    (TrellanPreferences::instance()->*setter)(shown);
}

} // namespace

// ------------------------------------------------------------------ header

ResultsHeaderView::ResultsHeaderView(QWidget *parent) : QHeaderView(Qt::Horizontal, parent)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ResultsHeaderView::slotContextMenuReq);
    setStretchLastSection(true);
    setSectionsMovable(true);
}

void ResultsHeaderView::applyColumnPreferences()
{
    for (int column = 0; column < 6; ++column)
        setSectionHidden(column, !columnShown(column));
}

void ResultsHeaderView::setVisible(bool visible)
{
    if (visible)
        applyColumnPreferences();
    QHeaderView::setVisible(visible);
}

void ResultsHeaderView::slotContextMenuReq(const QPoint &point)
{
    QMenu menu(this);
    QList<QAction *> entries;
    for (int column = 0; column < 6; ++column) {
        QAction *action = menu.addAction(tr(kColumns[column].name));
        if (!isSectionHidden(column)) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        entries << action;
    }
    QAction *chosen = menu.exec(mapToGlobal(point));
    const int column = entries.indexOf(chosen);
    if (column < 0)
        return;
    if (isSectionHidden(column)) {
        showSection(column);
        setColumnShown(column, true);
        return;
    }
    // The last visible column stays.
    if (count() - hiddenSectionCount() <= 1)
        return;
    hideSection(column);
    setColumnShown(column, false);
}

// -------------------------------------------------------------------- view

ResultsTreeView::ResultsTreeView(QWidget *parent) : LazyTreeView(parent)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ResultsTreeView::slotContextMenuReq);
    connect(this, &QAbstractItemView::pressed, this, &ResultsTreeView::slotItemPressed);
    connect(this, &QAbstractItemView::doubleClicked, this, &ResultsTreeView::slotItemDoubleClicked);
    connect(this, &QTreeView::expanded, this, &ResultsTreeView::slotItemExpanded);
    setHeader(new ResultsHeaderView(this));
    // Rows far down a node (the caret sent to the end of the file) have
    // longer positions and indices than those in sight when the node opened.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ResultsTreeView::fitNumberColumnsSoon);
}

void ResultsTreeView::fitNumberColumnsSoon()
{
    if (m_fitPending)
        return;
    m_fitPending = true;
    QMetaObject::invokeMethod(this, &ResultsTreeView::fitNumberColumns, Qt::QueuedConnection);
}

void ResultsTreeView::fitNumberColumns()
{
    m_fitPending = false;
    if (!model())
        return;
    // Measured over the rows in sight only (the header's precision), and
    // only ever widened, so that a column does not jump as rows scroll by.
    for (int column = 0; column < NameColumn; ++column) {
        if (header()->isSectionHidden(column))
            continue;
        const int wanted = sizeHintForColumn(column);
        if (wanted > columnWidth(column))
            setColumnWidth(column, wanted);
    }
    // Short of room (the view narrowed, or wider numbers seen before), the
    // columns fit the rows in sight, narrower ones too, before the names
    // give way and the values leave the view.
    int taken = header()->isSectionHidden(ValueColumn) ? 0 : valuesRoom();
    if (!header()->isSectionHidden(NameColumn))
        taken += header()->sectionSizeHint(NameColumn);
    for (int column = 0; column < NameColumn; ++column)
        if (!header()->isSectionHidden(column))
            taken += columnWidth(column);
    if (taken > viewport()->width())
        for (int column = 0; column < NameColumn; ++column)
            if (!header()->isSectionHidden(column))
                setColumnWidth(column, std::max(sizeHintForColumn(column), header()->sectionSizeHint(column)));
    fitNameColumn(true);
}

void ResultsTreeView::resizeEvent(QResizeEvent *event)
{
    LazyTreeView::resizeEvent(event);
    // Given more room (the splitter or the window dragged wider), names
    // cut for the want of it may show whole; given less, the names give
    // up room before the values leave the view.
    if (event->size().width() != event->oldSize().width())
        fitNumberColumnsSoon();
}

int ResultsTreeView::valuesWidth(int characters) const
{
    // A value can be a long run of bytes: it is not let push the names, or
    // the hex view, out of the window.
    const int longest = std::max(header()->sectionSizeHint(ValueColumn), characters * fontMetrics().averageCharWidth());
    return std::min(longest, std::max(sizeHintForColumn(ValueColumn), header()->sectionSizeHint(ValueColumn)));
}

int ResultsTreeView::valuesRoom() const
{
    const int wanted = valuesWidth(32);
    const int quarter = std::max(header()->sectionSizeHint(ValueColumn), viewport()->width() / 4);
    if (wanted <= quarter)
        return wanted;
    // Beyond a quarter, what the other columns and the names in sight leave.
    int left = viewport()->width();
    for (int column = 0; column < header()->count(); ++column) {
        if (column == ValueColumn || header()->isSectionHidden(column))
            continue;
        left -= column == NameColumn ? std::max(sizeHintForColumn(NameColumn), header()->sectionSizeHint(NameColumn))
                                     : columnWidth(column);
    }
    return std::max(quarter, std::min(wanted, left));
}

void ResultsTreeView::fitNameColumn(bool widenOnly)
{
    QHeaderView *columns = header();
    if (columns->isSectionHidden(NameColumn))
        return;
    // The names take what the other columns leave, the values keeping
    // room for those in sight, or a quarter of the view when they ask for
    // more: names are short, values can be long.
    int room = viewport()->width();
    for (int column = 0; column < columns->count(); ++column)
        if (column != NameColumn && column != ValueColumn && !columns->isSectionHidden(column))
            room -= columnWidth(column);
    if (!columns->isSectionHidden(ValueColumn)) {
        const int values = valuesRoom();
        room -= values;
        // The header stretches its last section to fill the view, but
        // never below the width it last had of its own: that is the
        // values' room now, or it would keep the names out.
        int last = columns->count() - 1;
        while (last > 0 && columns->isSectionHidden(columns->logicalIndex(last)))
            --last;
        if (columns->stretchLastSection() && columns->logicalIndex(last) == ValueColumn)
            setColumnWidth(ValueColumn, values);
    }
    const int least = columns->sectionSizeHint(NameColumn);
    int width = std::max(least, std::min(std::max(sizeHintForColumn(NameColumn), least), room));
    // Narrower names in sight leave the column as wide as it was, as far
    // as that keeps the values in sight (wider numbers take from it).
    if (widenOnly)
        width = std::max(width, std::min(columnWidth(NameColumn), std::max(room, least)));
    if (width != columnWidth(NameColumn))
        setColumnWidth(NameColumn, width);
}

int ResultsTreeView::fitColumnsBeforeValues(int *needed)
{
    QHeaderView *columns = header();
    int wanted = 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
    for (int column = 0; column < NameColumn; ++column) {
        if (columns->isSectionHidden(column))
            continue;
        const int contents = std::max(sizeHintForColumn(column), columns->sectionSizeHint(column));
        setColumnWidth(column, contents);
        wanted += contents;
    }
    if (!columns->isSectionHidden(NameColumn))
        wanted += std::max(sizeHintForColumn(NameColumn), columns->sectionSizeHint(NameColumn));
    if (needed)
        *needed = wanted;
    if (!columns->isSectionHidden(ValueColumn)) {
        wanted += valuesWidth(32);
        if (needed)
            *needed += valuesWidth(16);
    }
    fitNameColumn(false);
    return wanted;
}

int ResultsTreeView::widthForTypicalResults() const
{
    // Positions, offsets and lengths of a file of some MiB, indices in the
    // thousands, names and values of sixteen characters, two levels deep.
    static const int kCharacters[] = {8, 7, 7, 4, 16, 16};
    const int margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1);
    const int headerMargin = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
    int width = 2 * frameWidth() + verticalScrollBar()->sizeHint().width() + 2 * indentation();
    for (int column = 0; column <= ValueColumn; ++column)
        if (columnShown(column))
            width += std::max(header()->fontMetrics().horizontalAdvance(tr(kColumns[column].name)) + headerMargin,
                              kCharacters[column] * fontMetrics().averageCharWidth() + margin);
    return width;
}

void ResultsTreeView::setModel(QAbstractItemModel *model)
{
    QTreeView::setModel(model);
    m_editWanted = QPersistentModelIndex();
    // Said once the editor has closed: the refusal arrives while it commits.
    if (auto *results = qobject_cast<ResultsTreeModel *>(model)) {
        connect(
            results, &ResultsTreeModel::valueRefused, this,
            [this](const QString &reason) {
                QMessageBox::warning(this, tr("Value not written"),
                                     reason + QLatin1Char(' ') + tr("Nothing was written."));
            },
            Qt::QueuedConnection);
        connect(results, &ResultsTreeModel::editableLearnt, this, &ResultsTreeView::editableLearnt);
    }
}

bool ResultsTreeView::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    ResultsTreeModel *results = resultsModel();
    if (results && index.column() == ValueColumn && trigger != NoEditTriggers && results->editableUnknown(index) &&
        (editTriggers() & trigger || trigger == AllEditTriggers)) {
        m_editWanted = index;
        results->learnEditable(index, true);
        return false;
    }
    return LazyTreeView::edit(index, trigger, event);
}

void ResultsTreeView::editableLearnt(bool ran)
{
    ResultsTreeModel *results = resultsModel();
    // Another value's answer: this one's is still to come.
    if (!m_editWanted.isValid() || !results ||
        (results->editableUnknown(m_editWanted) && (ran || !results->editableFailed(m_editWanted))))
        return;
    const QModelIndex wanted = m_editWanted;
    m_editWanted = QPersistentModelIndex();
    // The user may have gone elsewhere meanwhile.
    if (wanted.siblingAtColumn(0) != currentIndex().siblingAtColumn(0))
        return;
    if (!results->editableUnknown(wanted)) {
        if (wanted.flags() & Qt::ItemIsEditable)
            edit(wanted);
        return;
    }
    QMessageBox::warning(this, tr("Value not editable now"),
                         tr("Whether this value can be edited is not known: its data type script could not run now "
                            "(the message pane says why). Try again later."));
}

ResultsTreeModel *ResultsTreeView::resultsModel() const { return qobject_cast<ResultsTreeModel *>(model()); }

ResultTreeItem *ResultsTreeView::itemAt(const QModelIndex &index) const
{
    ResultsTreeModel *results = resultsModel();
    return results && index.isValid() ? results->itemOf(index) : nullptr;
}

void ResultsTreeView::emitRange(const QModelIndex &index)
{
    if (ResultTreeItem *item = itemAt(index))
        emit sigSelectRange(static_cast<BYTEARRAYPOS>(item->startByte()), static_cast<BYTEARRAYLENGTH>(item->length()));
}

void ResultsTreeView::setSelectionModel(QItemSelectionModel *selectionModel)
{
    QTreeView::setSelectionModel(selectionModel);
    if (!selectionModel)
        return;
    connect(selectionModel, &QItemSelectionModel::currentChanged, this, &ResultsTreeView::slotCurrentChanged);
    connect(selectionModel, &QItemSelectionModel::selectionChanged, this, &ResultsTreeView::slotSelectionChanged);
}

void ResultsTreeView::slotItemPressed(const QModelIndex &modelIndex)
{
    if (TrellanPreferences::instance()->resultsConnectedToHexView())
        emitRange(modelIndex);
}

void ResultsTreeView::slotCurrentChanged(const QModelIndex &cur, const QModelIndex &)
{
    // The hex view's caret chose the row: its bytes are selected already.
    if (m_following)
        return;
    if (TrellanPreferences::instance()->resultsConnectedToHexView() && cur.isValid())
        emitRange(cur);
}

void ResultsTreeView::slotSelectionChanged(const QItemSelection &, const QItemSelection &) {}

void ResultsTreeView::slotItemDoubleClicked(const QModelIndex &index)
{
    if (!itemAt(index))
        return;
    // The Value column's double click edits it (the view's own trigger).
    if (index.column() != 5)
        emitRange(index);
}

void ResultsTreeView::slotItemExpanded(const QModelIndex &)
{
    // The columns fit the rows on screen: once the view has moved to where
    // it was going (following the caret opens nodes, then scrolls), and
    // once for all the nodes opened on the way.
    if (m_fitPending)
        return;
    m_fitPending = true;
    QTimer::singleShot(0, this, [this] {
        m_fitPending = false;
        for (int column = 0; column < NameColumn; ++column)
            resizeColumnToContents(column);
        fitNameColumn(true);
    });
}

void ResultsTreeView::keyPressEvent(QKeyEvent *event)
{
    if (!model() || !selectionModel()) {
        QTreeView::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // The key that ends an edit reaches the view too: the editor closes.
        if (state() == QAbstractItemView::EditingState)
            return;
        const QModelIndexList rows = selectionModel()->selectedRows(5);
        if (!rows.isEmpty()) {
            ResultTreeItem *item = itemAt(rows.first());
            if (item && (item->isEditable() || resultsModel()->editableUnknown(rows.first())))
                edit(rows.first());
        }
        return;
    }
    case Qt::Key_Left: {
        const QModelIndexList rows = selectionModel()->selectedRows(0);
        if (rows.isEmpty())
            return;
        if (isExpanded(rows.first())) {
            QTreeView::keyPressEvent(event);
            return;
        }
        const QModelIndex parent = model()->parent(rows.first());
        if (parent.isValid()) {
            const auto command = QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
            selectionModel()->setCurrentIndex(parent, command);
            selectionModel()->select(parent, command);
            scrollTo(parent, QAbstractItemView::EnsureVisible);
        }
        return;
    }
    default:
        QTreeView::keyPressEvent(event);
    }
}

void ResultsTreeView::selectResultPath(const QList<int> &rows)
{
    if (!TrellanPreferences::instance()->resultsConnectedToHexView() || !model() || rows.isEmpty())
        return;
    QList<QModelIndex> path;
    for (int row : rows) {
        const QModelIndex next = model()->index(row, 0, path.isEmpty() ? QModelIndex() : path.last());
        if (!next.isValid())
            break;
        path << next;
    }
    if (path.isEmpty())
        return;
    m_following = true;
    for (const QModelIndex &index : path)
        expand(index);
    const QModelIndex target = path.last();
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_following = false;
    scrollTo(target, QAbstractItemView::EnsureVisible);
    fitNumberColumnsSoon();
}

void ResultsTreeView::slotContextMenuReq(const QPoint &point)
{
    const QModelIndex index = indexAt(point);
    if (!index.isValid())
        return;
    TrellanPreferences *preferences = TrellanPreferences::instance();
    QMenu menu(this);
    QAction *coupling = menu.addAction(preferences->resultsConnectedToHexView() ? tr("Disconnect from Hex View")
                                                                                : tr("Connect to Hex View"));
    QMenu *exportMenu = menu.addMenu(tr("Export"));
    QAction *toText = exportMenu->addAction(tr("To Text..."));
    QAction *toXml = exportMenu->addAction(tr("To XML..."));
    QAction *hex = nullptr, *decimal = nullptr, *octal = nullptr;
    const bool position = index.column() == 0;
    if (position || index.column() == 1) {
        QMenu *formats = menu.addMenu(position ? tr("Display Position") : tr("Display Offset"));
        const NUMBER_DISPLAY_TYPE current =
            position ? preferences->resultPosDisplayType() : preferences->resultOffsetDisplayType();
        hex = formats->addAction(tr("Hex"));
        decimal = formats->addAction(tr("Decimal"));
        octal = formats->addAction(tr("Octal"));
        for (auto entry : {std::make_pair(hex, NUMBER_DISPLAY_HEX), std::make_pair(decimal, NUMBER_DISPLAY_DECIMAL),
                           std::make_pair(octal, NUMBER_DISPLAY_OCTAL)})
            if (entry.second == current) {
                entry.first->setCheckable(true);
                entry.first->setChecked(true);
            }
    }
    QAction *chosen = menu.exec(viewport()->mapToGlobal(point));
    if (!chosen)
        return;
    if (chosen == coupling) {
        preferences->setResultsConnectedToHexView(!preferences->resultsConnectedToHexView());
    } else if (chosen == toText) {
        emit sigExportResultsToText();
    } else if (chosen == toXml) {
        emit sigExportResultsToXml();
    } else if (chosen == hex || chosen == decimal || chosen == octal) {
        const NUMBER_DISPLAY_TYPE type = chosen == hex       ? NUMBER_DISPLAY_HEX
                                         : chosen == decimal ? NUMBER_DISPLAY_DECIMAL
                                                             : NUMBER_DISPLAY_OCTAL;
        if (ResultsTreeModel *results = resultsModel()) {
            if (position)
                results->setPositionDisplayType(type);
            else
                results->setOffsetDisplayType(type);
        }
        viewport()->update();
    }
}
