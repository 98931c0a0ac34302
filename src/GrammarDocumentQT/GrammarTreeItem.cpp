/*
 * Implements the rows of the grammar tree and ties the selected row to the shared option panels.
 * GrammarTreeItem handles what rows have in common (name, description, colours, position), and
 * ElementTreeItem adds the link to a core element, its repeat bounds and its enabled state. An
 * edit goes from a widget slot to a core setter; the core reports the change to elementChanged,
 * which refreshes the row and the panel on the item's own thread. The panels are shared, so
 * attachOptions and detachOptions must be paired, and refreshes block widget signals to keep a
 * display update from coming back as an edit.
 */
#include "GrammarDocumentQT/GrammarTreeItem.h"

#include "GrammarDocumentQT/ElementPageSupport.h"
#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "GrammarDocumentQT/StructureTreeItem.h"
#include "Helpers/QOstrixString.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QHash>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QThread>

// The row icons are drawn by Images/make_icons.sh.
static void initGrammarIconResources() { Q_INIT_RESOURCE(GrammarIcons); }

namespace {

// One icon per kind, read once: a grammar of thousands of rows makes as many
// items, and reading the picture for each would cost more than the rest.
QIcon sharedIcon(const QString &path)
{
    // Lives for the whole run and is shared by all items. QIcon is implicitly shared, so handing
    // out copies costs little.
    static QHash<QString, QIcon> icons;
    if (path.isEmpty())
        return QIcon();
    // The hash is empty just until the first insert, so the resources are registered before the
    // first picture is read.
    if (icons.isEmpty())
        initGrammarIconResources();
    auto found = icons.constFind(path);
    // A path whose picture can't be loaded is stored as well, and is not looked for again.
    if (found == icons.constEnd())
        found = icons.insert(path, QIcon(path));
    return found.value();
}

} // namespace

GrammarTreeItem::GrammarTreeItem(GrammarTreeModel *model, const QString &iconPath)
    : QObject(nullptr), m_model(model), m_icon(sharedIcon(iconPath))
{
}

namespace {
// Counts the calls of indexInParent that had to ask the core for the position because no row hint
// matched.
quint64 g_siblingScans = 0;
}

quint64 GrammarTreeItem::siblingScans() { return g_siblingScans; }

// Finds this element's row in its structure, trying the remembered row before the costlier search.
// Returns -1 for an item without a parent structure, an element that isn't found or a failed
// search.
int GrammarTreeItem::indexInParent()
{
    auto *parent = qobject_cast<StructureTreeItem *>(parentItem());
    if (!parent)
        return -1;
    StructureElement *own = coreHandle();
    int32_t count = 0;
    StructureQueryElementCount(parent->structure(), &count);
    // One row up or down covers an element added or removed before this one.
    for (int candidate : {m_rowHint, m_rowHint + 1, m_rowHint - 1}) {
        // The candidates were fixed when the loop began: with a hint of 4 and 6 elements, rows 4,
        // 5 and 3 are tried. A candidate counts only if the core has this very element there, so
        // an outdated hint can't give a wrong row.
        StructureElement *element = nullptr;
        if (candidate >= 0 && candidate < count &&
            !StructureQueryElementByIndex(parent->structure(), candidate, &element) && element == own)
            return m_rowHint = candidate;
    }
    ++g_siblingScans;
    int32_t index = -1;
    bool found = false;
    RC rc = StructureQueryIndexOfElement(parent->structure(), own, &index, &found);
    if (rc) {
        REPORT_RC(rc);
        return -1;
    }
    // An element that isn't found resets the hint to -1, and the next call then has just row 0 to
    // try before it searches again.
    m_rowHint = found ? index : -1;
    return m_rowHint;
}

// Puts the new element directly below this one: from row 2 it goes to row 3. The invalid index is
// returned when this item has no row.
QModelIndex GrammarTreeItem::appendElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script)
{
    const int row = indexInParent();
    return row < 0 ? QModelIndex() : m_model->insertNewElement(parentItem(), row + 1, kind, structure, script);
}

// Uses this item's own row, so the new element takes its place and this one moves down.
QModelIndex GrammarTreeItem::insertElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script)
{
    const int row = indexInParent();
    return row < 0 ? QModelIndex() : m_model->insertNewElement(parentItem(), row, kind, structure, script);
}

STRUCTURE_ELEMENT_TYPE GrammarTreeItem::elementType()
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElement *element = coreHandle();
    // A missing element and a failed query both read as ELEMENT_NONE, so callers get no separate
    // error.
    if (!element || StructureElementQueryType(element, &kind))
        return ELEMENT_NONE;
    return kind;
}

QColor GrammarTreeItem::foregroundColor()
{
    // An invalid colour means the row has no colour of its own; a disabled row borrows the
    // palette's greyed text colour.
    return isEnabled() ? QColor() : QApplication::palette().color(QPalette::Disabled, QPalette::Text);
}

const CommonOptionsWidgets *GrammarTreeItem::common() const { return m_model ? m_model->commonOptions() : nullptr; }

// Runs the work at once when already on the item's thread, otherwise queues it there. A queued
// call may run after the caller has returned, so the work must not hold references to the caller's
// locals. With the item as context, Qt drops the call if the item is destroyed first.
void GrammarTreeItem::runOnItemThread(GrammarTreeItem *item, std::function<void()> work)
{
    if (!item)
        return;
    if (QThread::currentThread() == item->thread())
        work();
    else
        QMetaObject::invokeMethod(item, std::move(work), Qt::QueuedConnection);
}

void GrammarTreeItem::refuse(QWidget *field, const QString &why)
{
    // The box is modal and takes the focus from the field, which can end its editing again.
    // Callers therefore clear the modified flag and restore the old value before they come here.
    QMessageBox::warning(field ? field->window() : nullptr, tr("Invalid value"), why);
}

// A derived value can't be edited, so its field is disabled. The box itself is usable when there
// is a parent to inherit from, or when the caller asks for it with alwaysEnabled.
void GrammarTreeItem::showDerived(QCheckBox *box, QWidget *value, bool derived, bool alwaysEnabled)
{
    if (box) {
        const QSignalBlocker blocker(box);
        box->setChecked(derived);
        box->setEnabled(alwaysEnabled || hasParent());
    }
    if (value)
        value->setEnabled(!derived);
}

// ------------------------------------------------------------ common panel

void GrammarTreeItem::attachOptions()
{
    const CommonOptionsWidgets *w = common();
    // Set before the refreshes at the end, because the colour buttons aren't updated while this is
    // false.
    m_attached = true;
    m_editingWidget = nullptr;
    if (!w)
        return;
    if (w->textEditDescription)
        connect(w->textEditDescription, &QTextEdit::textChanged, this, &GrammarTreeItem::slotDescriptionEdited);
    if (m_model)
        connect(m_model, &GrammarTreeModel::baseStructureCountChangedSignal, this,
                &GrammarTreeItem::slotBaseStructureCountChanged);
    if (w->lineEditName) {
        // Return ends the edit too: one commit, from the end of editing.
        connect(w->lineEditName, &QLineEdit::editingFinished, this, &GrammarTreeItem::slotNameReturnPressed);
        // Text left from the previous item must not count as an edit of this one.
        w->lineEditName->setModified(false);
    }
    if (w->checkBoxStrokeColorDerived)
        connect(w->checkBoxStrokeColorDerived, &QCheckBox::toggled, this,
                &GrammarTreeItem::slotStrokeColorDerivedToggled);
    if (w->checkBoxFillColorDerived)
        connect(w->checkBoxFillColorDerived, &QCheckBox::toggled, this, &GrammarTreeItem::slotFillColorDerivedToggled);
    if (w->pushButtonStrokeColor)
        connect(w->pushButtonStrokeColor, &QPushButton::clicked, this, &GrammarTreeItem::slotStrokeColorClicked);
    if (w->pushButtonFillColor)
        connect(w->pushButtonFillColor, &QPushButton::clicked, this, &GrammarTreeItem::slotFillColorClicked);
    refreshRow();
    refreshStrokeColorButton();
    refreshFillColorButton();
    refreshDescription();
}

// Undoes attachOptions. Without it this item would go on reacting to edits meant for the next row,
// and attaching twice would run each slot twice per edit.
void GrammarTreeItem::detachOptions()
{
    const CommonOptionsWidgets *w = common();
    if (w)
        for (QObject *widget : {static_cast<QObject *>(w->textEditDescription), static_cast<QObject *>(w->lineEditName),
                                static_cast<QObject *>(w->checkBoxStrokeColorDerived),
                                static_cast<QObject *>(w->checkBoxFillColorDerived),
                                static_cast<QObject *>(w->pushButtonStrokeColor),
                                static_cast<QObject *>(w->pushButtonFillColor)})
            if (widget)
                disconnect(widget, nullptr, this, nullptr);
    if (m_model)
        disconnect(m_model, &GrammarTreeModel::baseStructureCountChangedSignal, this,
                   &GrammarTreeItem::slotBaseStructureCountChanged);
    m_attached = false;
    m_editingWidget = nullptr;
}

void GrammarTreeItem::refreshRow()
{
    const CommonOptionsWidgets *w = common();
    // The name field is left alone when it may not be written, but the model is told of the change
    // in either case, so the tree row is still redrawn.
    if (w && mayWrite(w->lineEditName)) {
        const QSignalBlocker blocker(w->lineEditName);
        w->lineEditName->setText(nameText());
        w->lineEditName->setModified(false);
    }
    if (m_model)
        m_model->itemChanged(this);
}

void GrammarTreeItem::refreshDescription()
{
    const CommonOptionsWidgets *w = common();
    if (!w || !mayWrite(w->textEditDescription))
        return;
    const QString text = description();
    // setPlainText resets the cursor and the undo history, so an unchanged text isn't set again.
    if (w->textEditDescription->toPlainText() == text)
        return;
    const QSignalBlocker blocker(w->textEditDescription);
    w->textEditDescription->setPlainText(text);
}

// The row's foreground follows isEnabled(); the views only need to redraw.
void GrammarTreeItem::refreshColors() { refreshRow(); }

namespace {

void showColorButton(QPushButton *button, QCheckBox *derivedBox, const RGBCOLOR *rgb, bool derived, bool canInherit)
{
    QColor colour;
    // The core's components are brought into 0 to 1 before QColor gets them: 1.2 becomes 1.0 and
    // -0.1 becomes 0.0.
    if (rgb)
        colour.setRgbF(qBound(0.0, double(rgb->red), 1.0), qBound(0.0, double(rgb->green), 1.0),
                       qBound(0.0, double(rgb->blue), 1.0));
    if (button) {
        const QString name = colour.isValid() ? colour.name() : QStringLiteral("none");
        // Text and background get the same colour, so the button is a plain swatch. Without a
        // colour the style sheet is cleared and the button looks normal again.
        button->setStyleSheet(
            colour.isValid()
                ? QStringLiteral("QPushButton { background-color : %1; color : %2; }").arg(name, name)
                : QString());
        button->setEnabled(!derived);
    }
    if (derivedBox) {
        const QSignalBlocker blocker(derivedBox);
        derivedBox->setChecked(derived);
        derivedBox->setEnabled(canInherit);
    }
}

} // namespace

void GrammarTreeItem::refreshStrokeColorButton()
{
    const CommonOptionsWidgets *w = common();
    if (!w || !m_attached)
        return;
    showColorButton(w->pushButtonStrokeColor, w->checkBoxStrokeColorDerived, strokeColor(), isStrokeColorDerived(),
                    hasParent());
}

void GrammarTreeItem::refreshFillColorButton()
{
    const CommonOptionsWidgets *w = common();
    if (!w || !m_attached)
        return;
    showColorButton(w->pushButtonFillColor, w->checkBoxFillColorDerived, fillColor(), isFillColorDerived(),
                    hasParent());
}

// Runs on each change of the text, not at the end of editing, so the core follows the typing. Text
// equal to the stored description is not written again.
void GrammarTreeItem::slotDescriptionEdited()
{
    const CommonOptionsWidgets *w = common();
    if (!w || !w->textEditDescription)
        return;
    const QString text = w->textEditDescription->toPlainText();
    if (text == description())
        return;
    // Marks the box as the origin of the change. refreshDescription asks mayWrite before it
    // touches the box, and ElementTreeItem::elementChanged drops the mark after its refresh.
    m_editingWidget = w->textEditDescription;
    // An emptied description is no description.
    QOstrixString coreText(text);
    RC rc = setDescription(text.isEmpty() ? nullptr : coreText.coreString());
    if (rc)
        REPORT_RC(rc);
}

// Commits the name field when editing ends, provided the user changed it. The name is trimmed,
// then refused if it is empty or used by a sibling, and the old name is put back.
void GrammarTreeItem::slotNameReturnPressed()
{
    const CommonOptionsWidgets *w = common();
    if (!w || !w->lineEditName || !w->lineEditName->isModified())
        return;
    QLineEdit *field = w->lineEditName;
    // Cleared first: the message box below takes the focus, and a second editingFinished would
    // otherwise check and refuse the same text again.
    field->setModified(false);
    const QString name = field->text().trimmed();
    QString why;
    if (name.isEmpty())
        why = tr("The name must not be empty.");
    else if (name != nameText() && nameTaken(name))
        why = tr("The name \"%1\" is already used in this structure.").arg(name);
    if (!why.isEmpty()) {
        const QSignalBlocker blocker(field);
        field->setText(nameText());
        refuse(field, why);
        return;
    }
    if (name == nameText())
        return;
    m_editingWidget = field;
    // With no rename there may be no change report to drop the mark, so it is dropped here.
    if (!rename(name))
        m_editingWidget = nullptr;
}

// Asks the core for an element of that name in the same structure. Finding this very element is no
// conflict, and neither is an item without a parent structure or a failed lookup.
bool GrammarTreeItem::nameTaken(const QString &name)
{
    auto *parent = qobject_cast<StructureTreeItem *>(parentItem());
    if (!parent)
        return false;
    StructureElement *other = nullptr;
    bool found = false;
    QOstrixString coreName(name);
    RC rc = StructureQueryElementByName(parent->structure(), coreName.coreString(), &other, &found);
    return !rc && found && other != coreHandle();
}

void GrammarTreeItem::slotStrokeColorClicked() { chooseColor(true); }

void GrammarTreeItem::slotFillColorClicked() { chooseColor(false); }

void GrammarTreeItem::chooseColor(bool stroke)
{
    const RGBCOLOR *current = stroke ? strokeColor() : fillColor();
    // White is the starting point when the item has no colour to show.
    QColor initial = Qt::white;
    if (current)
        initial.setRgbF(qBound(0.0, double(current->red), 1.0), qBound(0.0, double(current->green), 1.0),
                        qBound(0.0, double(current->blue), 1.0));
    const QColor chosen = QColorDialog::getColor(initial, nullptr, QString());
    // Cancelling the dialog gives an invalid colour, and the item is left as it was.
    if (!chosen.isValid())
        return;
    const RGBCOLOR rgb = {float(chosen.redF()), float(chosen.greenF()), float(chosen.blueF())};
    // Choosing a colour gives the item its own; the refresh below then reads the stored state back
    // into the button and its box.
    RC rc = stroke ? setStrokeColor(&rgb) : setFillColor(&rgb);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    stroke ? refreshStrokeColorButton() : refreshFillColorButton();
}

// Checking "derived" gives the colour back to the parent (the core reverts to
// the inherited colour when the colour is set to none); unchecking lets the
// user choose one.
void GrammarTreeItem::slotStrokeColorDerivedToggled(bool isDerived)
{
    const CommonOptionsWidgets *w = common();
    // The core is written just when the state really changes. Unchecking alone stores nothing: the
    // colour stays inherited until one is chosen.
    if (isDerived && !isStrokeColorDerived()) {
        RC rc = setStrokeColor(nullptr);
        if (rc)
            REPORT_RC(rc);
    }
    if (w && w->pushButtonStrokeColor)
        w->pushButtonStrokeColor->setEnabled(!isDerived);
    // Shows the inherited colour. After unchecking, the core still reports the colour as derived,
    // so a refresh would check the box again and lock the button.
    if (isDerived)
        refreshStrokeColorButton();
}

void GrammarTreeItem::slotFillColorDerivedToggled(bool isDerived)
{
    const CommonOptionsWidgets *w = common();
    // Works as for the stroke colour: a colour that is already derived needs no write.
    if (isDerived && !isFillColorDerived()) {
        RC rc = setFillColor(nullptr);
        if (rc)
            REPORT_RC(rc);
    }
    if (w && w->pushButtonFillColor)
        w->pushButtonFillColor->setEnabled(!isDerived);
    if (isDerived)
        refreshFillColorButton();
}

// ------------------------------------------------------------ element rows

ElementTreeItem::ElementTreeItem(GrammarTreeModel *model, StructureElement *element, const QString &iconPath)
    : GrammarTreeItem(model, iconPath)
{
    if (!element)
        return;
    // The item takes its own reference to the element, which the destructor gives back.
    RC rc = StructureElementCreateReference(&m_element, element);
    if (!rc)
        rc = StructureElementSetClient(m_element, static_cast<GrammarTreeItem *>(this), nullptr,
                                       &ElementTreeItem::elementChanged);
    if (rc)
        REPORT_RC(rc);
}

ElementTreeItem::~ElementTreeItem()
{
    if (!m_element)
        return;
    // The core must not call back into an item that is gone.
    void *client = nullptr;
    // The client entry is cleared only if it still names this item, since another item may have
    // registered itself for the same element in the meantime.
    if (!StructureElementQueryClient(m_element, &client) && client == static_cast<GrammarTreeItem *>(this))
        StructureElementSetClient(m_element, nullptr, nullptr, nullptr);
    if (StructureElementDestroy(m_element))
        REPORT_DESTROY("element", "StructureElementDestroy");
}

// The core's callback for a change, called with before set ahead of it and again afterwards. Just
// the second call is used, when the queries return the new values.
RC ElementTreeItem::elementChanged(StructureElement *element, bool before, int32_t code)
{
    if (before)
        return RC_SUCCESS;
    void *client = nullptr;
    RC rc = StructureElementQueryClient(element, &client);
    if (rc) {
        REPORT_RC(rc);
        return rc;
    }
    auto *item = qobject_cast<ElementTreeItem *>(static_cast<GrammarTreeItem *>(client));
    // Success is returned even when the refresh is merely queued, so the core can't rely on the
    // row being up to date yet.
    runOnItemThread(item, [item, code] {
        item->elementChange(code);
        // Dropped after the refresh, so that the widgets can still be protected while
        // elementChange runs.
        item->m_editingWidget = nullptr;
    });
    return RC_SUCCESS;
}

void ElementTreeItem::elementChange(int32_t code)
{
    // Maps a change code to the smallest refresh that covers it; a code with no branch here does
    // nothing. The second test takes a whole range, so it depends on the numeric order of the
    // codes from ELEMENT_CHANGE_DISPLAY to ELEMENT_CHANGE_LENGTH.
    if (code == ELEMENT_CHANGE_DISABLED)
        refreshColors();
    else if (code >= ELEMENT_CHANGE_DISPLAY && code <= ELEMENT_CHANGE_LENGTH)
        refreshLength();
    else if (code == ELEMENT_CHANGE_NAME)
        refreshRow();
    else if (code == ELEMENT_CHANGE_FILL_COLOR)
        refreshFillColorButton();
    else if (code == ELEMENT_CHANGE_STROKE_COLOR)
        refreshStrokeColorButton();
    else if (code == ELEMENT_CHANGE_DESCRIPTION)
        refreshDescription();
    else if (code == ELEMENT_CHANGE_REPEAT_MIN || code == ELEMENT_CHANGE_REPEAT_MAX)
        refreshRepeatOptions();
}

void ElementTreeItem::attachOptions()
{
    // The base goes first because it sets m_attached, without which refreshRepeatOptions returns
    // at once.
    GrammarTreeItem::attachOptions();
    m_repeatOptions = m_model ? m_model->repeatOptions() : nullptr;
    if (!m_repeatOptions || !m_element)
        return;
    const OptionsRepeatWidgets &w = *m_repeatOptions;
    connect(w.lineEditRepeatMin, &QLineEdit::editingFinished, this, &ElementTreeItem::slotOptionsRepeatMinEdited);
    connect(w.checkBoxMinDerived, &QCheckBox::toggled, this, &ElementTreeItem::slotOptionsRepeatMinDerivedChanged);
    connect(w.lineEditRepeatMax, &QLineEdit::editingFinished, this, &ElementTreeItem::slotOptionsRepeatMaxEdited);
    connect(w.checkBoxMaxDerived, &QCheckBox::toggled, this, &ElementTreeItem::slotOptionsRepeatMaxDerivedChanged);
    connect(w.checkBoxEnabled, &QCheckBox::toggled, this, &ElementTreeItem::slotOptionsEnabledChanged);
    refreshRepeatOptions();
    // Fills the enabled box, which refreshRepeatOptions doesn't touch.
    refreshColors();
}

void ElementTreeItem::detachOptions()
{
    GrammarTreeItem::detachOptions();
    if (!m_repeatOptions)
        return;
    // Only the attached item writes into the page's widgets.
    const OptionsRepeatWidgets &w = *m_repeatOptions;
    for (QObject *widget : {static_cast<QObject *>(w.lineEditRepeatMin), static_cast<QObject *>(w.checkBoxMinDerived),
                            static_cast<QObject *>(w.lineEditRepeatMax), static_cast<QObject *>(w.checkBoxMaxDerived),
                            static_cast<QObject *>(w.checkBoxEnabled)})
        if (widget)
            disconnect(widget, nullptr, this, nullptr);
    // From here on the repeat slots and refreshes find no record and leave the page alone.
    m_repeatOptions = nullptr;
}

// Lets a page with further fields continue the tab order after the last box of the repeat bounds.
void ElementTreeItem::chainTabOrderFromRepeat(QWidget *first)
{
    if (m_repeatOptions && m_repeatOptions->checkBoxMaxDerived && first)
        QWidget::setTabOrder(m_repeatOptions->checkBoxMaxDerived, first);
}

// Creates a value with the given name, lets init fill in its content and adds it to the element.
// The value is added only if init succeeds, and the result tells whether all steps did.
bool ElementTreeItem::addFixedValue(const QString &name, const std::function<RC(Value *)> &init)
{
    Value *value = newNamedValue(name);
    if (!value)
        return false;
    RC rc = init(value);
    if (!rc)
        rc = StructureElementAddFixedValue(m_element, value);
    ValueDestroy(value); // the element holds its own reference
    return commitFlag(rc);
}

bool ElementTreeItem::deleteCurrentFixedValue(QTableWidget *table)
{
    const int row = table->currentRow();
    // The table row is used as the index in the element's list, so the table must show the fixed
    // values in the element's order. With no current cell the row is -1 and nothing is deleted.
    return row >= 0 && commitFlag(StructureElementDeleteFixedValueAtIndex(m_element, row));
}

// Handles an edited cell of a fixed value table. Column 0 is the name and is dealt with here; the
// other columns go to setValue with the raw text.
void ElementTreeItem::fixedValueCellChanged(QTableWidget *table, int row, int col, const std::function<void()> &refill,
                                            const std::function<void(Value *, const QString &)> &setValue)
{
    auto *value = static_cast<Value *>(rowHandle(table, row));
    QTableWidgetItem *cell = table->item(row, col);
    if (!value || !cell)
        return;
    if (col != 0) {
        setValue(value, cell->text());
        return;
    }
    const QString name = cell->text().trimmed();
    if (name.isEmpty()) {
        // Puts the stored name back before the message appears.
        refill();
        refuse(table, tr("The name of a fixed value must not be empty."));
        return;
    }
    m_editingWidget = table;
    // Passes the name change along with its element and change code, so the change is committed
    // for the element that owns the value.
    commitValueChange(m_element, ELEMENT_CHANGE_FIXED_VALUE_NAME, [&] {
        QOstrixString coreName(name);
        return ValueSetName(value, coreName.coreString());
    });
}

void ElementTreeItem::commitMustMatch(QCheckBox *box, bool mustMatch)
{
    if (box)
        m_editingWidget = box;
    commitFlag(StructureElementSetMustMatch(m_element, mustMatch));
}

namespace {

// Shows a repeat bound: its expression text when it has one, else the number.
bool showRepeat(RC (*query)(StructureElement *, int64_t *, HSTRING *, Expression **),
                RC (*queryDerived)(StructureElement *, bool *), StructureElement *element, QLineEdit *field,
                QCheckBox *derivedBox, bool canInherit, bool writeField)
{
    // Asks for the number and the text but not for the parsed expression, hence the null last
    // argument.
    int64_t number = 1;
    HSTRING text = nullptr;
    bool derived = false;
    RC rc = query(element, &number, &text, nullptr);
    if (!rc)
        rc = queryDerived(element, &derived);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    const QString shown = text ? QOstrixString(text).text() : QString();
    if (writeField) {
        const QSignalBlocker fieldBlocker(field);
        // A bound stored as 3 without text shows "3"; one stored with the text "unlimited" shows
        // that text, whatever the number is.
        field->setText(shown.isEmpty() ? QString::number(number) : shown);
        field->setModified(false);
    }
    // The enabled state and the derived box are updated even when the text must be left alone.
    field->setEnabled(!derived);
    const QSignalBlocker blocker(derivedBox);
    derivedBox->setChecked(derived);
    derivedBox->setEnabled(canInherit);
    return true;
}

} // namespace

void ElementTreeItem::refreshRepeatOptions()
{
    if (!m_attached || !m_repeatOptions || !m_element)
        return;
    const OptionsRepeatWidgets &w = *m_repeatOptions;
    const bool canInherit = hasParent();
    // If the minimum can't be read, the maximum isn't tried, so one failure gives one report.
    if (!showRepeat(&StructureElementQueryRepeatMin, &StructureElementQueryRepeatMinDerived, m_element,
                    w.lineEditRepeatMin, w.checkBoxMinDerived, canInherit, mayWrite(w.lineEditRepeatMin)))
        return;
    showRepeat(&StructureElementQueryRepeatMax, &StructureElementQueryRepeatMaxDerived, m_element,
               w.lineEditRepeatMax, w.checkBoxMaxDerived, canInherit, mayWrite(w.lineEditRepeatMax));
}

void ElementTreeItem::refreshColors()
{
    GrammarTreeItem::refreshColors();
    // The base call redraws the row; the box is updated just while the page is attached and may be
    // written.
    if (m_repeatOptions && mayWrite(m_repeatOptions->checkBoxEnabled)) {
        const QSignalBlocker blocker(m_repeatOptions->checkBoxEnabled);
        m_repeatOptions->checkBoxEnabled->setChecked(isEnabled());
    }
}

// Stores an edited repeat bound, as a number where the text is one and as text otherwise. " 5 " is
// stored as 5, "-2" and an empty field are refused, and "unlimited" is stored as text with 1 as
// the number.
void ElementTreeItem::commitRepeat(QLineEdit *field, bool maximum)
{
    // Focus-out without an edit changes nothing in the grammar.
    if (!field->isModified())
        return;
    // Cleared before a message can take the focus, so the same text isn't committed twice.
    field->setModified(false);
    const QString text = field->text().trimmed();
    bool isNumber = false;
    // Base 10 is fixed, so "0x10" is not a number here and is kept as text. So is a number too
    // large for 64 bits.
    const qlonglong number = text.toLongLong(&isNumber, 10);
    QString problem;
    if (text.isEmpty())
        problem = tr("The repeat count must not be empty.");
    else if (isNumber && number < 0)
        problem = tr("The repeat count must not be negative.");
    if (!problem.isEmpty()) {
        // Restores the stored bound. The field isn't marked as being edited until further down,
        // after the checks have passed.
        refreshRepeatOptions();
        refuse(field, problem);
        return;
    }
    // A bound that is not a plain number is kept as its text (an expression
    // or "unlimited"), as the grammar file holds it.
    QOstrixString coreText(text);
    m_editingWidget = field;
    RC rc = maximum ? StructureElementSetRepeatMax(m_element, isNumber ? number : 1,
                                                   isNumber ? nullptr : coreText.coreString())
                    : StructureElementSetRepeatMin(m_element, isNumber ? number : 1,
                                                   isNumber ? nullptr : coreText.coreString());
    if (rc)
        REPORT_RC(rc);
}

void ElementTreeItem::slotOptionsRepeatMinEdited()
{
    if (m_repeatOptions)
        commitRepeat(m_repeatOptions->lineEditRepeatMin, false);
}

void ElementTreeItem::slotOptionsRepeatMaxEdited()
{
    if (m_repeatOptions)
        commitRepeat(m_repeatOptions->lineEditRepeatMax, true);
}

void ElementTreeItem::slotOptionsRepeatMinDerivedChanged(bool checked)
{
    // Hands the new state to the core and then reads both bounds back, so the field shows the
    // value now in force and is locked or freed. The refresh blocks the box's signals and doesn't
    // lead back here.
    RC rc = StructureElementSetRepeatMinDerived(m_element, checked);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    refreshRepeatOptions();
}

void ElementTreeItem::slotOptionsRepeatMaxDerivedChanged(bool checked)
{
    RC rc = StructureElementSetRepeatMaxDerived(m_element, checked);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    refreshRepeatOptions();
}

void ElementTreeItem::slotOptionsEnabledChanged(bool checked)
{
    if (m_repeatOptions)
        m_editingWidget = m_repeatOptions->checkBoxEnabled;
    // The box says enabled while the core stores disabled, hence the negation.
    RC rc = StructureElementSetDisabled(m_element, !checked);
    if (rc)
        REPORT_RC(rc);
}

// Both reference kinds share one picture. A kind without a picture gives an empty path, for which
// sharedIcon returns an empty icon.
QString ElementTreeItem::iconPathFor(STRUCTURE_ELEMENT_TYPE kind)
{
    switch (kind) {
    case ELEMENT_BINARY:
        return QStringLiteral(":/Images/StructureElementBinary.png");
    case ELEMENT_CUSTOM:
        return QStringLiteral(":/Images/StructureElementCustom.png");
    case ELEMENT_GRAMMAR_REF:
    case ELEMENT_STRUCTURE_REF:
        return QStringLiteral(":/Images/StructureElementStructRef.png");
    case ELEMENT_NUMBER:
        return QStringLiteral(":/Images/StructureElementNumber.png");
    case ELEMENT_OFFSET:
        return QStringLiteral(":/Images/StructureElementOffset.png");
    case ELEMENT_SCRIPT:
        return QStringLiteral(":/Images/StructureElementScript.png");
    case ELEMENT_STRING:
        return QStringLiteral(":/Images/StructureElementString.png");
    default:
        return QString();
    }
}

QString ElementTreeItem::nameText()
{
    HSTRING name = nullptr;
    // An item without an element skips the query, and that is not reported as an error.
    RC rc = m_element ? StructureElementQueryName(m_element, &name) : RC_SUCCESS;
    if (rc)
        REPORT_RC(rc);
    return QOstrixString(name).text();
}

// Column 0 is the name and column 1 the kind of element; further columns have no text.
QVariant ElementTreeItem::columnText(int column)
{
    if (column == 0)
        return nameText();
    if (column != 1)
        return QVariant();
    const char *kind = StructureElementTypeToName(elementType(), true);
    return QString::fromLatin1(kind ? kind : "<unknown>");
}

// Looks up the enclosing structure on each call instead of keeping it, so the answer follows an
// element that has moved. Null means there is no enclosing structure, or that the query failed.
GrammarTreeItem *ElementTreeItem::parentItem()
{
    HSTRUCTURE enclosing = nullptr;
    RC rc = m_element ? StructureElementQueryEnclosingStructure(m_element, &enclosing) : RC_SUCCESS;
    if (rc)
        REPORT_RC(rc);
    return enclosing ? m_model->structureItem(enclosing) : nullptr;
}

// This parent is the element that values are inherited from, not the enclosing structure that
// parentItem returns. It decides whether the "derived" boxes can be used.
bool ElementTreeItem::hasParent()
{
    StructureElement *parent = nullptr;
    return m_element && !StructureElementQueryParent(m_element, &parent) && parent;
}

// A row stays selectable even when its element is disabled, so it can be switched on again. It
// isn't editable in place: names are changed in the panel.
Qt::ItemFlags ElementTreeItem::itemFlags() { return Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled; }

bool ElementTreeItem::rename(const QString &name)
{
    if (!m_element)
        return false;
    QOstrixString text(name);
    RC rc = StructureElementSetName(m_element, text.coreString());
    if (rc)
        REPORT_RC(rc);
    return !rc;
}

bool ElementTreeItem::isEnabled()
{
    bool disabled = false;
    // An item without an element, or one whose state can't be read, counts as enabled.
    return !m_element || StructureElementQueryDisabled(m_element, &disabled) || !disabled;
}

// Hands on the core's pointer without copying the colour. Null stands for no colour, no element or
// a failed query, and callers have to test for it.
const RGBCOLOR *ElementTreeItem::strokeColor()
{
    const RGBCOLOR *colour = nullptr;
    if (m_element && StructureElementQueryStrokeColor(m_element, &colour))
        return nullptr;
    return colour;
}

const RGBCOLOR *ElementTreeItem::fillColor()
{
    const RGBCOLOR *colour = nullptr;
    if (m_element && StructureElementQueryFillColor(m_element, &colour))
        return nullptr;
    return colour;
}

bool ElementTreeItem::isStrokeColorDerived()
{
    bool derived = false;
    // A failed query counts as not derived, which leaves the colour button usable.
    return m_element && !StructureElementQueryStrokeColorDerived(m_element, &derived) && derived;
}

bool ElementTreeItem::isFillColorDerived()
{
    bool derived = false;
    return m_element && !StructureElementQueryFillColorDerived(m_element, &derived) && derived;
}

RC ElementTreeItem::setStrokeColor(const RGBCOLOR *color)
{
    // Without an element there is nothing to store, and that counts as success.
    return m_element ? StructureElementSetStrokeColor(m_element, color) : RC_SUCCESS;
}

RC ElementTreeItem::setFillColor(const RGBCOLOR *color)
{
    return m_element ? StructureElementSetFillColor(m_element, color) : RC_SUCCESS;
}

QString ElementTreeItem::description()
{
    HSTRING text = nullptr;
    // A failed query reads as an empty description, without a report.
    if (m_element && StructureElementQueryDescription(m_element, &text))
        return QString();
    return QOstrixString(text).text();
}

RC ElementTreeItem::setDescription(HSTRING description)
{
    // The slot passes null for an emptied text, and it goes on to the core unchanged.
    return m_element ? StructureElementSetDescription(m_element, description) : RC_SUCCESS;
}
