/*
 * Keeps the last column as wide as its contents and at least as wide as the room the others leave.
 * The header sizes the other columns by itself; refit() sets the last one, on each resize of the
 * viewport through the event filter, and when called after a change of contents.
 */
#include "HashValuePanel/TableColumnFit.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>

#include <algorithm>

TableColumnFit::TableColumnFit(QTableView *table) : QObject(table), m_table(table)
{
    QHeaderView *header = table->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // A title centred over a column wider than the table would be out of sight.
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table->setWordWrap(false);
    table->viewport()->installEventFilter(this);
}

void TableColumnFit::refit()
{
    QHeaderView *header = m_table->horizontalHeader();
    const int last = header->count() - 1;
    if (last < 0)
        return;
    // Under ResizeToContents the header would set this width itself and undo resizeSection().
    header->setSectionResizeMode(last, QHeaderView::Interactive);
    int others = 0;
    for (int column = 0; column < last; ++column)
        others += header->sectionSize(column);
    // Public in the base class, which QTableView hides.
    const QAbstractItemView *view = m_table;
    const int contents = std::max(view->sizeHintForColumn(last), header->sectionSizeHint(last));
    // With a viewport of 500 and others at 300, contents of 150 get 200; contents of 260 keep 260
    // and the table scrolls.
    header->resizeSection(last, std::max(contents, m_table->viewport()->width() - others));
}

bool TableColumnFit::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize)
        refit();
    return QObject::eventFilter(watched, event);
}
