// The row of one structure: a top-level structure of the grammar, or one
// that an element of kind structure embeds.  Its children are the
// structure's elements.  The grammar's root structure has an invisible item,
// the root of the tree.
#ifndef TRELLAN_STRUCTURETREEITEM_H
#define TRELLAN_STRUCTURETREEITEM_H

#include "GrammarDocumentQT/GrammarTreeItem.h"

class QComboBox;
struct OptionsStructureWidgets;

class StructureTreeItem : public GrammarTreeItem {
    Q_OBJECT
public:
    StructureTreeItem(GrammarTreeModel *model, HSTRUCTURE structure);
    ~StructureTreeItem() override;

    GrammarTreeItem *child(int row) override;
    int childCount() override;
    QVariant columnText(int column) override;
    int row() override { return indexInParent(); }
    QString nameText() override;
    GrammarTreeItem *parentItem() override;
    bool hasParent() override;
    Qt::ItemFlags itemFlags() override;
    StructureElement *coreHandle() override;
    bool rename(const QString &name) override;
    bool isEnabled() override;
    // Appending adds to the structure's own elements.
    QModelIndex appendElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script) override;
    // The start structure is shown in bold.
    QFont font() override;

    HSTRUCTURE structure() const { return m_structure; }
    bool isRootStructure();
    bool isStartStructure();
    // Directly below the grammar's root: not embedded in another structure.
    bool isTopLevel();

    // ---- the structure option page (StructureOptionsPage.cpp)
    void attachOptions() override;
    void detachOptions() override;
    void refreshColors() override;
    void refreshLength() override;
    // The change callback given to the core with the item as client.
    static RC structureChanged(HSTRUCTURE structure, bool before, int32_t code);

public slots:
    void slotBaseStructureCountChanged() override;
    void slotStructureExtendsChanged(int index);
    void slotStructureConsistsOfChanged(int index);
    void slotStructureElementRepeatChanged(int index);
    void slotStructureLengthChanged();
    void slotStructureLengthDerivedChanged(bool isDerived);
    void slotStructureValueChanged();
    void slotStructureValueDerivedChanged(bool isDerived);
    void slotStructureAlignmentChanged();
    void slotStructureAlignmentDerivedChanged(bool isDerived);
    void slotStructureElementOrderChanged(int index);
    void slotStructureElementOrderDerivedChanged(bool isDerived);
    void slotStructureMinChanged(const QString &newMin);
    void slotStructureMinDerivedChanged(bool isDerived);
    void slotStructureMaxChanged(const QString &newStr);
    void slotStructureMaxDerivedChanged(bool isDerived);
    void slotStructureEndiannessChanged(int index);
    void slotStructureEndiannessDerivedChanged(bool isDerived);
    void slotStructureSignedChanged(int index);
    void slotStructureSignedDerivedChanged(bool isDerived);
    void slotStructureEncodingChanged(int index);
    void slotStructureEncodingDerivedChanged(bool isDerived);
    void slotStructureEnabledChanged(bool enabled);
    void slotStructureDebugChanged(bool debug);
    void slotStructureDebugDerivedChanged(bool debugDerived);

protected:
    const RGBCOLOR *strokeColor() override;
    const RGBCOLOR *fillColor() override;
    bool isStrokeColorDerived() override;
    bool isFillColorDerived() override;
    RC setStrokeColor(const RGBCOLOR *color) override;
    RC setFillColor(const RGBCOLOR *color) override;
    QString description() override;
    RC setDescription(HSTRING description) override;

private:
    // What a change of the structure means for the row and the page.
    void structureChange(int32_t code);
    const OptionsStructureWidgets *page() const;
    void fillExtendsBox();
    void fillConsistsBox();
    void fillRepeatBox();
    void refreshExtends();
    void refreshConsists();
    void refreshRepeatElement();
    void refreshAlignment();
    void refreshOrder();
    void refreshRepeat(bool maximum);
    void refreshValue();
    void refreshEndianness();
    void refreshSigned();
    void refreshEncoding();
    void refreshDebug();
    void refreshDerivedBoxes();
    void refreshPage();
    // Commits the derived flag through the setter; the value widget follows.
    void commitDerived(RC (*setter)(HSTRUCTURE, bool), bool derived, QWidget *value);
    // A repeat count typed or chosen; final at the end of the edit.
    void commitRepeatText(bool maximum, const QString &text, bool final);

    HSTRUCTURE m_structure;
};

#endif
