// The rows of the grammar editor's tree.  An item stands for one core
// Structure or StructureElement and answers the tree model for its row
// (children, texts, icon, font, colour, flags); the core object is the only
// store.  Items are made by the model when a view first asks for their row,
// attached to their core object as its client and owned by the model, which
// detaches them when it goes.
//
// While its row is current an item is attached to the option pages: it fills
// them from the core, commits each edit at once and refreshes them when the
// core reports a change.  Only the attached item writes into the shared
// widgets.  Core change callbacks may run on another thread (a mapping); they
// reach the item through a queued call.
#ifndef TRELLAN_GRAMMARTREEITEM_H
#define TRELLAN_GRAMMARTREEITEM_H

#include "element.h"
#include "structure.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QModelIndex>
#include <QObject>
#include <QVariant>

#include <functional>

class GrammarTreeModel;
class QCheckBox;
class QLineEdit;
class QTableWidget;
class QWidget;
typedef struct _VALUE Value;
struct CommonOptionsWidgets;
struct OptionsRepeatWidgets;
class StructureTreeItem;

class GrammarTreeItem : public QObject {
    Q_OBJECT
public:
    GrammarTreeItem(GrammarTreeModel *model, const QString &iconPath);

    virtual GrammarTreeItem *child(int row) = 0;
    virtual int childCount() = 0;
    virtual int columnCount() const { return 2; }
    // Column 0 the name, column 1 the kind (or base structure).
    virtual QVariant columnText(int column) = 0;
    virtual int row() = 0;
    virtual QString text() { return nameText(); }
    virtual QString nameText() = 0;
    // The item of the enclosing structure; null for the root.
    virtual GrammarTreeItem *parentItem() = 0;
    virtual bool hasParent() = 0;
    virtual Qt::ItemFlags itemFlags() = 0;
    // The element the row stands for (a structure's own structure element).
    virtual StructureElement *coreHandle() = 0;
    virtual void setCoreHandle(StructureElement *) {}
    // False when the core refused the name (reported).
    virtual bool rename(const QString &name) = 0;
    virtual bool isEnabled() = 0;
    // While its row is current the item fills the option pages from the core
    // and commits their edits; detached it leaves the widgets alone.
    virtual void attachOptions();
    virtual void detachOptions();
    bool isAttached() const { return m_attached; }
    // The empty row a drop inserts.
    virtual bool isPlaceHolder() const { return false; }
    // A new element of the kind after this row (at the end of a structure's
    // own rows) or before it; the index of its row.
    virtual QModelIndex appendElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script);
    virtual QModelIndex insertElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script);

    // Its index among the elements of its parent's structure; -1 without
    // parent.  The row last seen is tried first, so that asking a row for
    // its index costs no walk over its siblings while the tree is unchanged.
    int indexInParent();
    void setRowHint(int row) { m_rowHint = row; }
    // How often an index had to be searched among the siblings (for the
    // tests that keep big trees cheap).
    static quint64 siblingScans();
    STRUCTURE_ELEMENT_TYPE elementType();
    const QIcon &icon() const { return m_icon; }
    virtual QFont font() { return m_font; }
    // Disabled rows are greyed.
    QColor foregroundColor();
    GrammarTreeModel *model() const { return m_model; }

    // The views redraw the row; the name field follows when attached.
    void refreshRow();
    void refreshStrokeColorButton();
    void refreshFillColorButton();
    virtual void refreshColors();
    virtual void refreshLength() {}

    // Runs the work on the item's (GUI) thread: at once when called there,
    // else queued; a queued call is dropped when the item is gone first.
    static void runOnItemThread(GrammarTreeItem *item, std::function<void()> work);
    // Says why a typed value is refused; the caller changes nothing.
    static void refuse(QWidget *field, const QString &why);

public slots:
    virtual void slotBaseStructureCountChanged() {}
    void slotDescriptionEdited();
    void slotStrokeColorClicked();
    void slotFillColorClicked();
    void slotNameReturnPressed();
    void slotStrokeColorDerivedToggled(bool isDerived);
    void slotFillColorDerivedToggled(bool isDerived);

protected:
    // The common panel's core side, per kind of row.
    virtual const RGBCOLOR *strokeColor() = 0;
    virtual const RGBCOLOR *fillColor() = 0;
    virtual bool isStrokeColorDerived() = 0;
    virtual bool isFillColorDerived() = 0;
    virtual RC setStrokeColor(const RGBCOLOR *color) = 0;
    virtual RC setFillColor(const RGBCOLOR *color) = 0;
    virtual QString description() = 0;
    virtual RC setDescription(HSTRING description) = 0;
    // The element of the same name in the enclosing structure, if any.
    bool nameTaken(const QString &name);
    void refreshDescription();
    // Writes a value into a widget of the page unless the user is editing it.
    bool mayWrite(QWidget *widget) const { return m_attached && widget && widget != m_editingWidget; }
    // The "derived" convention: the box checked while inherited (disabled
    // when there is nothing to inherit from, unless alwaysEnabled), the
    // value widget disabled while checked.
    void showDerived(QCheckBox *box, QWidget *value, bool derived, bool alwaysEnabled = false);
    const CommonOptionsWidgets *common() const;

    GrammarTreeModel *m_model;
    QIcon m_icon;
    QFont m_font;
    int m_rowHint = -1;
    bool m_attached = false;
    // The widget whose edit is being committed: the echo of the change
    // leaves it alone.
    QWidget *m_editingWidget = nullptr;

private:
    void chooseColor(bool stroke);
};

class ElementTreeItem : public GrammarTreeItem {
    Q_OBJECT
public:
    // Holds a strong reference on the element and becomes its client.
    ElementTreeItem(GrammarTreeModel *model, StructureElement *element, const QString &iconPath);
    ~ElementTreeItem() override;

    GrammarTreeItem *child(int) override { return nullptr; }
    int childCount() override { return 0; }
    QVariant columnText(int column) override;
    int row() override { return 0; }
    QString nameText() override;
    GrammarTreeItem *parentItem() override;
    bool hasParent() override;
    Qt::ItemFlags itemFlags() override;
    StructureElement *coreHandle() override { return m_element; }
    bool rename(const QString &name) override;
    bool isEnabled() override;
    StructureElement *element() const { return m_element; }

    // The repeat page: fills it from the element and commits its edits.
    void attachOptions() override;
    void detachOptions() override;
    void refreshRepeatOptions();
    void refreshColors() override;

    // The icon of each element kind's rows.
    static QString iconPathFor(STRUCTURE_ELEMENT_TYPE kind);
    // The change callback given to the core with the item as client.
    static RC elementChanged(StructureElement *element, bool before, int32_t code);

public slots:
    void slotOptionsRepeatMinEdited();
    void slotOptionsRepeatMinDerivedChanged(bool checked);
    void slotOptionsRepeatMaxEdited();
    void slotOptionsRepeatMaxDerivedChanged(bool checked);
    void slotOptionsEnabledChanged(bool checked);

protected:
    // What a change of the element means for the page (GUI thread).
    virtual void elementChange(int32_t code);
    const RGBCOLOR *strokeColor() override;
    const RGBCOLOR *fillColor() override;
    bool isStrokeColorDerived() override;
    bool isFillColorDerived() override;
    RC setStrokeColor(const RGBCOLOR *color) override;
    RC setFillColor(const RGBCOLOR *color) override;
    QString description() override;
    RC setDescription(HSTRING description) override;
    // Commits a repeat bound typed into the field, when it was changed; a
    // value that is not valid changes nothing and says why.
    void commitRepeat(QLineEdit *field, bool maximum);
    // The repeat page's tab order runs on into the kind page's first field.
    void chainTabOrderFromRepeat(QWidget *first);

    // The fixed values of the number, string and binary pages.  A new value
    // of the name, set up by init, added to the element: false (reported)
    // when it could not be.
    bool addFixedValue(const QString &name, const std::function<RC(Value *)> &init);
    // Takes the table's current row's value away: false when there is none
    // or the core refused.
    bool deleteCurrentFixedValue(QTableWidget *table);
    // A cell of the table edited: a name typed into a value's name cell is
    // committed here (an empty one is refused, the table filled again by
    // refill first); the text of a value cell goes to setValue.
    void fixedValueCellChanged(QTableWidget *table, int row, int col, const std::function<void()> &refill,
                               const std::function<void(Value *, const QString &)> &setValue);
    void commitMustMatch(QCheckBox *box, bool mustMatch);

    StructureElement *m_element = nullptr;
    const OptionsRepeatWidgets *m_repeatOptions = nullptr;
};

#endif
