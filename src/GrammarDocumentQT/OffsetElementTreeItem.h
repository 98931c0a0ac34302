// The row of an offset element and its page: the offset's length and unit,
// byte order, the structure it points to, what it is relative to, an
// additional amount, the display radix, the element giving the referenced
// size, and whether a null offset is followed.
#ifndef TRELLAN_OFFSETELEMENTTREEITEM_H
#define TRELLAN_OFFSETELEMENTTREEITEM_H

#include "GrammarDocumentQT/GrammarTreeItem.h"

struct OptionsOffsetWidgets;

class OffsetElementTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    OffsetElementTreeItem(GrammarTreeModel *model, StructureElement *element);

    void attachOptions() override;
    void detachOptions() override;
    bool rename(const QString &name) override;
    void refreshLength() override;
    void refreshPage();

public slots:
    void slotBaseStructureCountChanged() override;
    void slotOffsetLengthChanged(const QString &newLen);
    void slotOffsetLengthTypeChanged(int index);
    void slotOffsetLengthDerivedChanged(bool isDerived);
    void slotOffsetEndiannessChanged(int index);
    void slotOffsetEndiannessDerivedChanged(bool isDerived);
    void slotOffsetStructureChanged(int index);
    void slotOffsetRelativeToChanged(int index);
    void slotOffsetAdditionalChanged();
    void slotOffsetAdditionalDerivedChanged(bool isDerived);
    void slotOffsetDisplayChanged(int index);
    void slotOffsetDisplayDerivedChanged(bool isDerived);
    void slotOffsetRefSizeChanged(int index);
    void slotOffsetFollowNULLRefChanged(bool shouldFollow);
    void slotOffsetValueChanged();
    void slotOffsetValueDerivedChanged(bool isDerived);

protected:
    void elementChange(int32_t code) override;

private:
    const OptionsOffsetWidgets *page() const;
    void fillStructureBox();
    void fillSizeBox();
    void fillRelativeToBox();
    void fillLengthSizes(int unit);
    void refreshValueField();
    void commitOffsetLength(const QString &text, bool final);

    bool m_refillingLengthBox = false;
};

#endif
