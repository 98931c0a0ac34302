/*
 * Fills and edits a table whose first three columns are the start, end and length of the
 * selections that a SelectionManager lists. Values flow in through showSelection, which keeps a
 * copy of the three numbers per row and writes the cells from that copy, so a change of number
 * format can redraw a column without asking the selections again. Typed text flows out through
 * commitData, which changes the Selection rather than the cell; the cell follows when
 * showSelection is next called for it. The remembered context column and edited cell link the
 * mouse and selection events to the later format change or commit.
 */
#include "ReferenceDocumentQT/SelectionsTableWidget.h"

#include "HexEditor/Selection.h"
#include "HexEditor/SelectionManager.h"
#include "Preferences/TrellanPreferences.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>

SelectionsTableWidget::SelectionsTableWidget(QWidget *parent) : QTableWidget(parent)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    TrellanPreferences *preferences = TrellanPreferences::instance();
    // The array has no initial values, so the stored formats are read here, before any cell can be
    // formatted; the connections below then keep it current.
    m_displayTypes[0] = preferences->selectionPosDisplayType();
    m_displayTypes[1] = preferences->selectionEndDisplayType();
    m_displayTypes[2] = preferences->selectionLengthDisplayType();
    m_connections << connect(preferences, &TrellanPreferences::selectionPosDisplayTypeChanged, this,
                             &SelectionsTableWidget::slotSelectionPosDisplayTypeChanged)
                  << connect(preferences, &TrellanPreferences::selectionEndDisplayTypeChanged, this,
                             &SelectionsTableWidget::slotSelectionEndDisplayTypeChanged)
                  << connect(preferences, &TrellanPreferences::selectionLengthDisplayTypeChanged, this,
                             &SelectionsTableWidget::slotSelectionLengthDisplayTypeChanged)
                  << connect(this, &QWidget::customContextMenuRequested, this,
                             &SelectionsTableWidget::slotCustomContextMenuRequested)
                  << connect(this, &QTableWidget::itemSelectionChanged, this,
                             &SelectionsTableWidget::slotItemSelectionChanged);
}

SelectionsTableWidget::~SelectionsTableWidget()
{
    // Ends the calls into this class's slots before its members and the base classes are
    // destroyed.
    for (const QMetaObject::Connection &connection : m_connections)
        disconnect(connection);
}

QString SelectionsTableWidget::formatValue(int64_t value, NUMBER_DISPLAY_TYPE displayType)
{
    switch (displayType) {
    case NUMBER_DISPLAY_DECIMAL:
        return QString::number(value);
    case NUMBER_DISPLAY_HEX:
        // The cast shows a negative value as its 64-bit two's complement. 10 becomes "0x0a" and
        // 300 becomes "0x12c".
        return QStringLiteral("0x") + QStringLiteral("%1").arg(static_cast<qulonglong>(value), 2, 16, QLatin1Char('0'));
    case NUMBER_DISPLAY_OCTAL:
        // The leading 0 lets parseValue read the text back as octal: 8 is shown as "010", and 0 as
        // "00".
        return QStringLiteral("0") + QString::number(static_cast<qulonglong>(value), 8);
    default:
        return QString();
    }
}

int64_t SelectionsTableWidget::parseValue(const QString &text)
{
    bool ok = false;
    // Base 0 lets the prefix choose the base, whatever format the column shows: "0x1F" gives 31,
    // "010" gives 8, "10" gives 10. Text that doesn't parse or overflows clears ok and so gives 0.
    const qlonglong value = text.trimmed().toLongLong(&ok, 0);
    return ok ? value : 0;
}

NUMBER_DISPLAY_TYPE SelectionsTableWidget::displayType(int column) const
{
    return column >= 0 && column < 3 ? m_displayTypes[column] : NUMBER_DISPLAY_TYPE(0);
}

Selection *SelectionsTableWidget::selectionOfRow(int row) const
{
    if (!m_selectionManager)
        return nullptr;
    if (Selection *listed = m_selectionManager->selectionAt(row))
        return listed;
    // Matches showSelection, which puts an unlisted selection in row 0, so an edit there reaches
    // the current selection while the list has no entry for that row.
    return row == 0 ? m_selectionManager->currentSelection() : nullptr;
}

void SelectionsTableWidget::showSelection(Selection *selection)
{
    if (!selection)
        return;
    int row = 0;
    if (m_selectionManager) {
        const std::vector<Selection *> listed = m_selectionManager->selections();
        for (size_t i = 0; i < listed.size(); ++i)
            if (listed[i] == selection)
                row = static_cast<int>(i);
    }
    // Rows are not created here: whoever owns the table must set the row count first, or the
    // selection isn't shown.
    if (row >= rowCount())
        return;
    // The copies grow only as far as the highest row shown; rows skipped on the way hold zeros
    // until their own selection is shown.
    if (m_shown.size() <= static_cast<size_t>(row))
        m_shown.resize(static_cast<size_t>(row) + 1);
    m_shown[static_cast<size_t>(row)] = Shown{selection->start(), selection->end(), selection->length()};
    for (int column = 0; column < 3; ++column)
        refreshCell(row, column);
}

void SelectionsTableWidget::refreshCell(int row, int column)
{
    // A row that was never shown has no copy to draw from, and the copies may outnumber the rows
    // after the table shrinks.
    if (static_cast<size_t>(row) >= m_shown.size() || row >= rowCount())
        return;
    const Shown &shown = m_shown[static_cast<size_t>(row)];
    const int64_t value = column == 0 ? shown.start : column == 1 ? shown.end : shown.length;
    const QString text = formatValue(value, m_displayTypes[column]);
    // Shown after every edit: a cell that already says it is left alone.
    if (QTableWidgetItem *shownItem = item(row, column)) {
        if (shownItem->text() != text)
            shownItem->setText(text);
        return;
    }
    auto *cell = new QTableWidgetItem(text);
    // No ItemNeverHasChildren: a table item has none anyway, and QTableWidget
    // takes that flag's bit for its header items, so a changed text would
    // reach the header instead of the cell, which would keep its old text on
    // the screen.
    cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled);
    cell->setTextAlignment(Qt::AlignCenter);
    setItem(row, column, cell);
}

void SelectionsTableWidget::refreshColumn(int column)
{
    if (column < 0 || column > 2)
        return;
    for (int row = 0; row < rowCount(); ++row)
        refreshCell(row, column);
}

void SelectionsTableWidget::slotCustomContextMenuRequested(const QPoint &pos)
{
    QTableWidgetItem *item = itemAt(pos);
    if (!item) {
        // A click beside the cells forgets the column, so storeDisplayType does nothing until a
        // cell is clicked again.
        m_contextColumn = -1;
        return;
    }
    m_contextColumn = item->column();
    // Columns past the length have no number format and get no menu, though contextColumn() still
    // reports them.
    if (m_contextColumn > 2)
        return;
    QMenu menu(this);
    const struct {
        const char *text;
        NUMBER_DISPLAY_TYPE type;
        void (SelectionsTableWidget::*slot)();
    } entries[] = {{"Hex", NUMBER_DISPLAY_HEX, &SelectionsTableWidget::showColumnHex},
                   {"Decimal", NUMBER_DISPLAY_DECIMAL, &SelectionsTableWidget::showColumnDecimal},
                   {"Octal", NUMBER_DISPLAY_OCTAL, &SelectionsTableWidget::showColumnOctal}};
    for (const auto &entry : entries) {
        QAction *action = menu.addAction(tr(entry.text));
        connect(action, &QAction::triggered, this, entry.slot);
        if (entry.type == m_displayTypes[m_contextColumn]) {
            action->setCheckable(true);
            action->setChecked(true);
        }
    }
    // Runs until the menu closes, so the chosen entry's slot still finds the clicked column in
    // m_contextColumn.
    menu.exec(viewport()->mapToGlobal(pos));
}

void SelectionsTableWidget::slotItemSelectionChanged()
{
    const QList<QTableWidgetItem *> items = selectedItems();
    // An emptied selection keeps the last cell, so a commit that comes afterwards still has its
    // target.
    if (items.isEmpty())
        return;
    m_editedColumn = items.first()->column();
    m_editedRow = items.first()->row();
}

void SelectionsTableWidget::storeDisplayType(NUMBER_DISPLAY_TYPE displayType)
{
    TrellanPreferences *preferences = TrellanPreferences::instance();
    // The new format goes to the preferences, not to m_displayTypes; that array is set by the
    // slots connected to their change signals. The redraw after the switch reads the array, so it
    // has to come last.
    switch (m_contextColumn) {
    case 0:
        preferences->setSelectionPosDisplayType(displayType);
        break;
    case 1:
        preferences->setSelectionEndDisplayType(displayType);
        break;
    case 2:
        preferences->setSelectionLengthDisplayType(displayType);
        break;
    default:
        return;
    }
    refreshColumn(m_contextColumn);
}

void SelectionsTableWidget::showColumnHex() { storeDisplayType(NUMBER_DISPLAY_HEX); }
void SelectionsTableWidget::showColumnDecimal() { storeDisplayType(NUMBER_DISPLAY_DECIMAL); }
void SelectionsTableWidget::showColumnOctal() { storeDisplayType(NUMBER_DISPLAY_OCTAL); }

void SelectionsTableWidget::slotSelectionPosDisplayTypeChanged(NUMBER_DISPLAY_TYPE displayType)
{
    // Only the format is stored; the cells take it up at their next refreshCell.
    m_displayTypes[0] = displayType;
}

void SelectionsTableWidget::slotSelectionEndDisplayTypeChanged(NUMBER_DISPLAY_TYPE displayType)
{
    m_displayTypes[1] = displayType;
}

void SelectionsTableWidget::slotSelectionLengthDisplayTypeChanged(NUMBER_DISPLAY_TYPE displayType)
{
    m_displayTypes[2] = displayType;
}

// Replaces the base class's commit without calling it, so the typed text is not written to the
// table's item. The target is the cell that slotItemSelectionChanged remembered, not one derived
// from the editor.
void SelectionsTableWidget::commitData(QWidget *editor)
{
    auto *lineEdit = qobject_cast<QLineEdit *>(editor);
    Selection *selection = selectionOfRow(m_editedRow);
    if (!lineEdit || !selection)
        return;
    // Unreadable text arrives as 0 and is applied like a typed 0.
    const int64_t value = parseValue(lineEdit->text());
    switch (m_editedColumn) {
    case 0:
        selection->setStart(value);
        break;
    case 1:
        selection->setEndChecked(value, true, true);
        break;
    case 2:
        selection->setLength(value);
        break;
    default:
        break;
    }
}
