// The row of a string element and its page: how the length is given, the
// length, the encoding, the delimiter and the fixed values.
#ifndef TRELLAN_STRINGELEMENTTREEITEM_H
#define TRELLAN_STRINGELEMENTTREEITEM_H

#include "GrammarDocumentQT/GrammarTreeItem.h"

struct OptionsStringWidgets;

class StringElementTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    StringElementTreeItem(GrammarTreeModel *model, StructureElement *element);

    void attachOptions() override;
    void detachOptions() override;
    void refreshPage();

    // The delimiter's bytes shown one character per byte (ISO-8859-1), and
    // back: the same code both ways, so a shown delimiter commits unchanged.
    static QString delimiterText(const QByteArray &bytes);
    // False when a character has no single byte.
    static bool delimiterBytes(const QString &text, QByteArray *bytes);

public slots:
    void slotStringTypeChanged(int index);
    void slotStringTypeDerivedChanged(bool isDerived);
    void slotStringLengthChanged();
    void slotStringLengthDerivedChanged(bool isDerived);
    void slotStringEncodingChanged(int index);
    void slotStringEncodingDerivedChanged(bool isDerived);
    void slotStringDelimiterChanged();
    void slotStringDelimiterDerivedChanged(bool isDerived);
    void slotStringFixedValuesDerivedChanged(bool isDerived);
    void slotStringFixedValuesSelectionChanged();
    void slotStringFixedValuesChanged(int row, int col);
    void slotStringFixedValuesMustMatchChanged(bool shouldMatch);
    void slotStringFixedValuesAddClicked();
    void slotStringFixedValuesDelClicked();

protected:
    void elementChange(int32_t code) override;

private:
    const OptionsStringWidgets *page() const;
    void usableFields(STRING_LENGTH_TYPE type);
    void fillFixedValues();
};

#endif
