// The number page's mask commands: a new or the chosen mask of the current
// number element opens in the document's fixed values dialog.
#include "GrammarDocumentQT/FixedValuesDialog.h"
#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarTreeItem.h"

#include <QTableWidget>

void GrammarDocument::slotNumberMasksAddClicked()
{
    if (!m_currentElementItem || m_currentElementItem->elementType() != ELEMENT_NUMBER)
        return;
    FixedValuesDialog *dialog = m_numberOptions.fixedValuesDialog;
    dialog->setMask(m_currentElementItem->element(), nullptr);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void GrammarDocument::slotNumberMasksEditClicked()
{
    QTableWidget *table = m_numberOptions.tableWidgetNumberMasks;
    if (!m_currentElementItem || m_currentElementItem->elementType() != ELEMENT_NUMBER || !table)
        return;
    QTableWidgetItem *cell = table->item(table->currentRow(), 0);
    auto *mask = cell ? static_cast<HMASK>(cell->data(Qt::UserRole).value<void *>()) : nullptr;
    if (!mask)
        return;
    FixedValuesDialog *dialog = m_numberOptions.fixedValuesDialog;
    dialog->setMask(m_currentElementItem->element(), mask);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void GrammarDocument::slotNumberMasksCellDoubleClicked(int row, int col)
{
    QTableWidget *table = m_numberOptions.tableWidgetNumberMasks;
    if (!table)
        return;
    // The value is edited in place; the name opens the dialog.
    if (col == 1) {
        table->editItem(table->item(row, col));
        return;
    }
    slotNumberMasksEditClicked();
}
