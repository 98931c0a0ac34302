/*
 * Binds the row to an element through a reference of its own, and reports the target structure as
 * its parent although the row is built without a model.
 */
#include "GrammarDocumentQT/PlaceHolderTreeItem.h"

#include "GrammarDocumentQT/StructureTreeItem.h"

PlaceHolderTreeItem::PlaceHolderTreeItem(StructureTreeItem *target)
    : ElementTreeItem(nullptr, nullptr, QString()), m_target(target)
{
}

void PlaceHolderTreeItem::setCoreHandle(StructureElement *element)
{
    // The new reference is taken before the old one is given up, so a failure leaves the row bound
    // as it was. A null element just unbinds the row.
    StructureElement *reference = nullptr;
    if (element) {
        RC rc = StructureElementCreateReference(&reference, element);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
    }
    if (m_element && StructureElementDestroy(m_element))
        REPORT_DESTROY("element", "StructureElementDestroy");
    m_element = reference;
}

GrammarTreeItem *PlaceHolderTreeItem::parentItem() { return m_target; }
