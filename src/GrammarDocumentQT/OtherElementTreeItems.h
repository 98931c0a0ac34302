// The rows of binary, custom, script, grammar-reference and
// structure-reference elements, each with its small page.
#ifndef TRELLAN_OTHERELEMENTTREEITEMS_H
#define TRELLAN_OTHERELEMENTTREEITEMS_H

#include "GrammarDocumentQT/GrammarTreeItem.h"

// Forward declarations are enough here, since the page() accessors only hand out pointers to these
// structs.
struct OptionsBinaryWidgets;
struct OptionsCustomWidgets;
struct OptionsGrammarRefWidgets;
struct OptionsScriptWidgets;
struct OptionsStructRefWidgets;
// Repeats the core's typedef, so that ownScript() can name Script here with nothing but the
// struct's tag declared.
typedef struct _SCRIPT Script;

class BinaryElementTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    BinaryElementTreeItem(GrammarTreeModel *model, StructureElement *element);
    void attachOptions() override;
    void detachOptions() override;
    // Reachable from outside the item, unlike the fixed value and length helpers further down,
    // which are private.
    void refreshPage();

public slots:
    void slotBinaryLengthEdited(const QString &newLen);
    void slotBinaryLengthTypeChanged(int index);
    void slotBinaryLengthDerivedChanged(bool isDerived);
    void slotBinaryFixedValuesDerivedChanged(bool isDerived);
    // Row and column are the pair QTableWidget::cellChanged delivers: the new text is not passed
    // and has to be read from the table.
    void slotBinaryFixedValuesChanged(int row, int col);
    void slotBinaryFixedValuesSelectionChanged();
    void slotBinaryFixedValuesAddClicked();
    void slotBinaryFixedValuesDelClicked();
    void slotBinaryFixedValuesMustMatchChanged(bool mustMatch);

protected:
    void elementChange(int32_t code) override;

private:
    // The pointer is to a const struct: callers can use the widgets it names, but cannot make the
    // page point at other widgets.
    const OptionsBinaryWidgets *page() const;
    void fillFixedValues();
    // Takes the text together with a final flag, the same pair StructureTreeItem::commitRepeatText
    // takes, where false stands for a text still being typed.
    void commitLength(const QString &text, bool final);
};

class CustomElementTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    CustomElementTreeItem(GrammarTreeModel *model, StructureElement *element);
    void attachOptions() override;
    void detachOptions() override;
    void refreshPage();

public slots:
    void slotLengthEdited(const QString &newLen);
    void slotLengthUnitChanged(int index);
    void slotLengthDerivedChanged(bool isDerived);

protected:
    void elementChange(int32_t code) override;

private:
    const OptionsCustomWidgets *page() const;
    // Same signature as in the binary item, yet a separate private member: a change made to one is
    // not picked up by the other.
    void commitLength(const QString &text, bool final);
};

class ScriptElementTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    ScriptElementTreeItem(GrammarTreeModel *model, StructureElement *element);
    void attachOptions() override;
    void detachOptions() override;
    void refreshPage();
    // The element's own script: an inherited one is copied to the element
    // first, so the parent's script never changes through a child.
    Script *ownScript();

public slots:
    void slotScriptLanguageChanged(int index);
    // Carries no text, so the script has to be read from the page when the slot runs.
    void slotScriptContentChanged();

protected:
    void elementChange(int32_t code) override;

private:
    const OptionsScriptWidgets *page() const;
};

class GrammarRefElementTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    GrammarRefElementTreeItem(GrammarTreeModel *model, StructureElement *element);
    void attachOptions() override;
    void detachOptions() override;
    void refreshPage();
    // Stores the chosen grammar file: its name alone inside the grammar
    // folder, else its canonical path.
    void chooseGrammarFile(const QString &path);

public slots:
    // Like the other slots of this class it has no argument: what was typed comes from the field
    // itself.
    void slotGrammarRefFileNameEdited();
    void slotGrammarRefFileNameSelectClicked();
    void slotGrammarRefUTIChanged();
    void slotGrammarRefExtensionChanged();

protected:
    void elementChange(int32_t code) override;

private:
    const OptionsGrammarRefWidgets *page() const;
    // One commit routine for several text fields, told apart by the core setter handed in. The
    // setter is a plain function pointer, so a core function or a lambda without captures fits,
    // but a capturing lambda does not.
    void commitText(QLineEdit *field, RC (*setter)(StructureElement *, HSTRING));
};

class StructRefElementTreeItem : public ElementTreeItem {
    Q_OBJECT
public:
    StructRefElementTreeItem(GrammarTreeModel *model, StructureElement *element);
    void attachOptions() override;
    void detachOptions() override;
    void refreshPage();

public slots:
    // The one slot in this header that overrides a base class slot. StructureTreeItem answers the
    // same call by refilling its structure boxes and then selecting the current rows again.
    void slotBaseStructureCountChanged() override;
    // Receives a row number, not a structure, so the row has to be turned back into a structure
    // before anything is stored.
    void slotStructureRefChanged(int index);

protected:
    void elementChange(int32_t code) override;

private:
    const OptionsStructRefWidgets *page() const;
};

#endif
