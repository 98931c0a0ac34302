// The empty row a drop inserts into a structure until the drop is committed;
// it is bound to the dropped element meanwhile.  It drives no page.
#ifndef TRELLAN_PLACEHOLDERTREEITEM_H
#define TRELLAN_PLACEHOLDERTREEITEM_H

#include "GrammarDocumentQT/GrammarTreeItem.h"

class PlaceHolderTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    explicit PlaceHolderTreeItem(StructureTreeItem *target);

    bool isPlaceHolder() const override { return true; }
    // Holds a strong reference on the dropped element.
    void setCoreHandle(StructureElement *element) override;
    GrammarTreeItem *parentItem() override;
    StructureTreeItem *target() const { return m_target; }
    void attachOptions() override {}
    void detachOptions() override {}

private:
    StructureTreeItem *m_target;
};

#endif
