// The row of a number element and its page: type, length and unit, byte
// order, signedness, display radix, minimum and maximum, the fixed values and
// the masks (created and edited in the document's fixed values dialog).
#ifndef TRELLAN_NUMBERELEMENTTREEITEM_H
#define TRELLAN_NUMBERELEMENTTREEITEM_H

#include "GrammarDocumentQT/GrammarTreeItem.h"

#include "mask.h"

class QTableWidgetItem;
struct OptionsNumberWidgets;

class NumberElementTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    NumberElementTreeItem(GrammarTreeModel *model, StructureElement *element);

    void attachOptions() override;
    void detachOptions() override;
    bool rename(const QString &name) override;
    void refreshLength() override;
    void refreshPage();

    // Display box index to the core's display type and back (-1: none).
    static NUMBER_DISPLAY_TYPE displayOfIndex(int index);
    static int indexOfDisplay(NUMBER_DISPLAY_TYPE display);

public slots:
    void slotNumberTypeChanged(int index);
    void slotNumberTypeDerivedChanged(bool isDerived);
    void slotNumberLengthChanged(const QString &text);
    void slotNumberLengthTypeChanged(int index);
    void slotNumberLengthDerivedChanged(bool isDerived);
    void slotNumberEndiannessChanged(int index);
    void slotNumberEndiannessDerivedChanged(bool isDerived);
    void slotNumberSignedChanged(int index);
    void slotNumberSignedDerivedChanged(bool isDerived);
    void slotNumberDisplayChanged(int index);
    void slotNumberDisplayDerivedChanged(bool isDerived);
    void slotNumberMinValueChanged();
    void slotNumberMinValueDerivedChanged(bool isDerived);
    void slotNumberMaxValueChanged();
    void slotNumberMaxValueDerivedChanged(bool isDerived);
    void slotNumberValueChanged();
    void slotNumberValueDerivedChanged(bool isDerived);
    void slotNumberFixedValuesDerivedChanged(bool isDerived);
    void slotNumberFixedValuesChanged(int row, int col);
    void slotNumberFixedValuesAddClicked();
    void slotNumberFixedValuesDelClicked();
    void slotNumberFixedValuesMustMatchChanged(bool mustMatch);
    void slotNumberMasksChanged(int row, int col);
    void slotNumberMasksDelClicked();
    void slotNumberMasksAdded(HMASK mask);
    void slotNumberMasksModified(HMASK mask);
    void numberUIEnableDisable();

protected:
    void elementChange(int32_t code) override;

private:
    const OptionsNumberWidgets *page() const;
    void fillSizeBox(int unit);
    void fillFixedValues();
    void fillMasks();
    void refreshValueField();
    void refreshBound(bool maximum);
    QString shownNumber(Value *value, NUMBER_DISPLAY_TYPE display) const;
    void commitBound(bool maximum);
    // The fixed value's number typed into a cell, read in the element's
    // radix; false (with the reason) when it is no such number.
    bool readNumber(const QString &text, Value *value, QString *why, NUMBER_DISPLAY_TYPE display);
    // A length typed or chosen; final at the end of the edit.
    void commitNumberLength(const QString &text, bool final);

    bool m_refillingLengthBox = false;
};

#endif
