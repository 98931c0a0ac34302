// The structure option page, driven by the selected structure's item: every
// field filled from the core structure, every edit committed at once, single
// fields refreshed when the core announces a change of the structure.
#include "GrammarDocumentQT/ElementPageSupport.h"
#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "GrammarDocumentQT/StructureTreeItem.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/StringFactoryQT.h"

#include "array.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>

#include <cstdint>

namespace {

// That is 2^64 - 1, or 18446744073709551615. A typed number cannot collide with it, as readRepeat
// reads signed 64-bit numbers, which end at 9223372036854775807.
const uint64_t kUnlimited = UINT64_MAX; // a repeat maximum of -1

// Translated at each call. repeatShown writes this text and readRepeat compares against it, so
// both must get it from here.
QString unlimitedText() { return StructureTreeItem::tr("Unlimited"); }

void *itemHandle(QComboBox *box, int index)
{
    return index < 0 ? nullptr : box->itemData(index).value<void *>();
}

void selectText(QComboBox *box, const QString &text)
{
    const QSignalBlocker blocker(box);
    // A text that is not in the box leaves the current row selected.
    const int index = box->findText(text);
    if (index >= 0)
        box->setCurrentIndex(index);
}

// A null structure and a failed query both give an empty name.
QString structureName(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    if (!structure || StructureQueryName(structure, &name))
        return QString();
    return QOstrixString(name).text();
}

// A repeat count typed into a box: a number, or a text the core parses.
struct RepeatText {
    // True also for a text that is no number. Only an empty or negative count is refused here;
    // whether an expression makes sense is left to the core.
    bool valid = false;
    // Tells the commit code which form to send: the number alone, or the text as an expression.
    bool isNumber = false;
    // Stays 0 for an expression and is kUnlimited for the unlimited maximum.
    qulonglong number = 0;
    // Filled only when valid is false.
    QString why;
};

// Sorts a typed count into number, expression or refusal. " 12 " gives the number 12, "-3" is
// refused, and "count*2" is valid with isNumber false and number 0.
RepeatText readRepeat(const QString &typed, bool maximum)
{
    RepeatText result;
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        result.why = StructureTreeItem::tr("The repeat count must not be empty.");
        return result;
    }
    // The word counts only for the maximum; in the minimum box the same text is taken for an
    // expression.
    if (maximum && text == unlimitedText()) {
        result.valid = result.isNumber = true;
        result.number = kUnlimited;
        return result;
    }
    bool ok = false;
    // Base 10 is fixed: "010" is 10, and "0x10" is no number and goes on as an expression. So does
    // a number too large for 64 signed bits, because the conversion fails.
    const qlonglong number = text.toLongLong(&ok, 10);
    if (ok && number < 0) {
        result.why = StructureTreeItem::tr("The repeat count must not be negative.");
        return result;
    }
    result.valid = true;
    result.isNumber = ok;
    result.number = ok ? qulonglong(number) : 0;
    return result;
}

} // namespace

// Null while the item is detached or the model is absent. The page belongs to the model, so its
// widgets serve one structure item after another.
const OptionsStructureWidgets *StructureTreeItem::page() const
{
    return m_attached && m_model ? m_model->structureOptions() : nullptr;
}

// ---------------------------------------------------------------- callback

RC StructureTreeItem::structureChanged(HSTRUCTURE structure, bool before, int32_t code)
{
    // The core announces a change before and after making it. The refreshers query the core, so
    // only the second announcement has anything new to show.
    if (before)
        return RC_SUCCESS;
    void *client = nullptr;
    RC rc = StructureQueryClient(structure, &client);
    if (rc) {
        REPORT_RC(rc);
        return rc;
    }
    // A void pointer carries no type, so it first goes back to the GrammarTreeItem it is
    // registered as; qobject_cast then narrows it to a structure item.
    auto *item = qobject_cast<StructureTreeItem *>(static_cast<GrammarTreeItem *>(client));
    // Qt widgets may only be touched on the GUI thread, so the refresh is handed to the item's
    // thread. The lambda copies item and code and thus holds no reference into this call.
    runOnItemThread(item, [item, code] {
        item->structureChange(code);
        // Cleared after the refresh, not before: while structureChange runs, the mark still tells
        // which widget the edit came from.
        item->m_editingWidget = nullptr;
    });
    return RC_SUCCESS;
}

// A value and its derived flag mostly share one refresher, since that refresher queries both.
// Codes without a case are ignored.
void StructureTreeItem::structureChange(int32_t code)
{
    switch (code) {
    case STRUCTURE_CHANGE_BUILDING_BLOCK:
        refreshConsists();
        break;
    case STRUCTURE_CHANGE_ALIGNMENT:
    case STRUCTURE_CHANGE_ALIGNMENT_DERIVED:
        refreshAlignment();
        break;
    case STRUCTURE_CHANGE_DEBUG:
    case STRUCTURE_CHANGE_DEBUG_DERIVED:
        refreshDebug();
        break;
    case STRUCTURE_CHANGE_ENCODING:
    case STRUCTURE_CHANGE_ENCODING_DERIVED:
        refreshEncoding();
        break;
    case STRUCTURE_CHANGE_ENDIANNESS:
    case STRUCTURE_CHANGE_ENDIANNESS_DERIVED:
        refreshEndianness();
        break;
    case STRUCTURE_CHANGE_SIGNED:
    case STRUCTURE_CHANGE_SIGNED_DERIVED:
        refreshSigned();
        break;
    case STRUCTURE_CHANGE_DESCRIPTION:
        refreshDescription();
        break;
    case STRUCTURE_CHANGE_DISABLED:
        // The enabled check box is filled by refreshColors, so this one call updates both the
        // row's look and the page.
        refreshColors();
        break;
    case STRUCTURE_CHANGE_LENGTH:
    case STRUCTURE_CHANGE_LENGTH_DERIVED:
        refreshLength();
        break;
    case STRUCTURE_CHANGE_NAME:
    case STRUCTURE_CHANGE_START_NODE:
    // These codes concern the tree row, not a field of the page.
    case STRUCTURE_CHANGE_ELEMENTS:
        refreshRow();
        break;
    case STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT:
        refreshRepeatElement();
        break;
    case STRUCTURE_CHANGE_REPEAT_MIN:
    case STRUCTURE_CHANGE_REPEAT_MIN_DERIVED:
        refreshRepeat(false);
        break;
    case STRUCTURE_CHANGE_REPEAT_MAX:
    case STRUCTURE_CHANGE_REPEAT_MAX_DERIVED:
        refreshRepeat(true);
        break;
    case STRUCTURE_CHANGE_ORDER:
    case STRUCTURE_CHANGE_ORDER_DERIVED:
        refreshOrder();
        break;
    case STRUCTURE_CHANGE_PARENT:
        // Inherited values change with the parent.
        refreshRow();
        refreshPage();
        break;
    case STRUCTURE_CHANGE_VALUE_EXPRESSION:
    case STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED:
        refreshValue();
        break;
    case STRUCTURE_CHANGE_FILL_COLOR:
    case STRUCTURE_CHANGE_FILL_COLOR_DERIVED:
        refreshFillColorButton();
        break;
    case STRUCTURE_CHANGE_STROKE_COLOR:
    case STRUCTURE_CHANGE_STROKE_COLOR_DERIVED:
        refreshStrokeColorButton();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- attach

void StructureTreeItem::attachOptions()
{
    // Has to come first, because page() answers null until m_attached is set.
    GrammarTreeItem::attachOptions();
    const OptionsStructureWidgets *w = page();
    if (!w || !m_structure)
        return;
    // Choices are taken from activated, which only the user can cause. The refreshers can
    // therefore move a box to another row without committing it.
    connect(w->comboBoxConsists, QOverload<int>::of(&QComboBox::activated), this,
            &StructureTreeItem::slotStructureConsistsOfChanged);
    connect(w->comboBoxExtends, QOverload<int>::of(&QComboBox::activated), this,
            &StructureTreeItem::slotStructureExtendsChanged);
    connect(w->comboBoxRepeat, QOverload<int>::of(&QComboBox::activated), this,
            &StructureTreeItem::slotStructureElementRepeatChanged);
    connect(w->checkBoxElementOrderDerived, &QCheckBox::toggled, this,
            &StructureTreeItem::slotStructureElementOrderDerivedChanged);
    connect(w->checkBoxAlignmentDerived, &QCheckBox::toggled, this,
            &StructureTreeItem::slotStructureAlignmentDerivedChanged);
    // A count chosen from the list is committed at once; typed, at every
    // keystroke that leaves a whole number (see commitRepeatText).
    connect(w->comboBoxMax, QOverload<int>::of(&QComboBox::activated), this,
            [this, w](int index) { commitRepeatText(true, w->comboBoxMax->itemText(index), true); });
    // A combo box has a line edit only when it is editable. textEdited reports typing and not text
    // set by the program, so refreshRepeat does not trigger it.
    if (w->comboBoxMax->lineEdit())
        connect(w->comboBoxMax->lineEdit(), &QLineEdit::textEdited, this, &StructureTreeItem::slotStructureMaxChanged);
    connect(w->lineEditAlignment, &QLineEdit::editingFinished, this, &StructureTreeItem::slotStructureAlignmentChanged);
    connect(w->comboBoxMin, QOverload<int>::of(&QComboBox::activated), this,
            [this, w](int index) { commitRepeatText(false, w->comboBoxMin->itemText(index), true); });
    if (w->comboBoxMin->lineEdit())
        connect(w->comboBoxMin->lineEdit(), &QLineEdit::textEdited, this, &StructureTreeItem::slotStructureMinChanged);
    connect(w->checkBoxRepeatMaxDerived, &QCheckBox::toggled, this, &StructureTreeItem::slotStructureMaxDerivedChanged);
    connect(w->comboBoxElementOrder, QOverload<int>::of(&QComboBox::activated), this,
            &StructureTreeItem::slotStructureElementOrderChanged);
    connect(w->checkBoxRepeatMinDerived, &QCheckBox::toggled, this, &StructureTreeItem::slotStructureMinDerivedChanged);
    connect(w->lineEditLength, &QLineEdit::editingFinished, this, &StructureTreeItem::slotStructureLengthChanged);
    connect(w->checkBoxLengthDerived, &QCheckBox::toggled, this, &StructureTreeItem::slotStructureLengthDerivedChanged);
    connect(w->lineEditValue, &QLineEdit::editingFinished, this, &StructureTreeItem::slotStructureValueChanged);
    connect(w->checkBoxValueDerived, &QCheckBox::toggled, this, &StructureTreeItem::slotStructureValueDerivedChanged);
    connect(w->comboBoxEndianness, QOverload<int>::of(&QComboBox::activated), this,
            &StructureTreeItem::slotStructureEndiannessChanged);
    connect(w->checkBoxEndiannessDerived, &QCheckBox::toggled, this,
            &StructureTreeItem::slotStructureEndiannessDerivedChanged);
    connect(w->comboBoxSigned, QOverload<int>::of(&QComboBox::activated), this,
            &StructureTreeItem::slotStructureSignedChanged);
    connect(w->comboBoxEncoding, QOverload<int>::of(&QComboBox::activated), this,
            &StructureTreeItem::slotStructureEncodingChanged);
    connect(w->checkBoxSignedDerived, &QCheckBox::toggled, this, &StructureTreeItem::slotStructureSignedDerivedChanged);
    connect(w->checkBoxEncodingDerived, &QCheckBox::toggled, this,
            &StructureTreeItem::slotStructureEncodingDerivedChanged);
    connect(w->checkBoxEnabled, &QCheckBox::toggled, this, &StructureTreeItem::slotStructureEnabledChanged);
    connect(w->checkBoxDebug, &QCheckBox::toggled, this, &StructureTreeItem::slotStructureDebugChanged);
    connect(w->checkBoxDebugDerived, &QCheckBox::toggled, this, &StructureTreeItem::slotStructureDebugDerivedChanged);
    // A typed repeat count that cannot be used is refused at the end of the
    // edit, with the reason.
    for (QComboBox *box : {w->comboBoxMin, w->comboBoxMax})
        if (box->lineEdit())
            connect(box->lineEdit(), &QLineEdit::editingFinished, this, [this, box, w] {
                // The same lambda serves both boxes; comparing with comboBoxMax decides which
                // rules apply and which bound is committed.
                const RepeatText typed = readRepeat(box->currentText(), box == w->comboBoxMax);
                if (typed.valid) {
                    // An expression is committed once it is complete.
                    if (!typed.isNumber)
                        commitRepeatText(box == w->comboBoxMax, box->currentText(), true);
                    // A valid number needs nothing more here: the keystroke that completed it has
                    // already committed it.
                    return;
                }
                // Dropped before the refresh, so the box no longer counts as being edited when the
                // structure's own count is written back over the refused text.
                m_editingWidget = nullptr;
                refreshRepeat(box == w->comboBoxMax);
                refuse(box, typed.why);
            });
    // The boxes get their rows before refreshPage, which picks the current row by searching for a
    // name.
    fillExtendsBox();
    fillConsistsBox();
    fillRepeatBox();
    refreshPage();
    // refreshPage leaves the enabled check box out, so this call is what fills it.
    refreshColors();
}

void StructureTreeItem::detachOptions()
{
    // Must precede the base call, while page() still returns the widgets.
    if (const OptionsStructureWidgets *w = page()) {
        // Every widget connected in attachOptions has to be listed, or its edits would go on
        // reaching this item after another one has taken over the page. The line edits inside the
        // repeat boxes are objects of their own and need their own entries.
        for (QObject *widget :
             {static_cast<QObject *>(w->comboBoxConsists), static_cast<QObject *>(w->comboBoxExtends),
              static_cast<QObject *>(w->comboBoxRepeat), static_cast<QObject *>(w->checkBoxElementOrderDerived),
              static_cast<QObject *>(w->checkBoxAlignmentDerived), static_cast<QObject *>(w->comboBoxMax),
              static_cast<QObject *>(w->lineEditAlignment), static_cast<QObject *>(w->comboBoxMin),
              static_cast<QObject *>(w->checkBoxRepeatMaxDerived), static_cast<QObject *>(w->comboBoxElementOrder),
              static_cast<QObject *>(w->checkBoxRepeatMinDerived), static_cast<QObject *>(w->lineEditLength),
              static_cast<QObject *>(w->checkBoxLengthDerived), static_cast<QObject *>(w->lineEditValue),
              static_cast<QObject *>(w->checkBoxValueDerived), static_cast<QObject *>(w->comboBoxEndianness),
              static_cast<QObject *>(w->checkBoxEndiannessDerived), static_cast<QObject *>(w->comboBoxSigned),
              static_cast<QObject *>(w->comboBoxEncoding), static_cast<QObject *>(w->checkBoxSignedDerived),
              static_cast<QObject *>(w->checkBoxEncodingDerived), static_cast<QObject *>(w->checkBoxEnabled),
              static_cast<QObject *>(w->checkBoxDebug), static_cast<QObject *>(w->checkBoxDebugDerived),
              static_cast<QObject *>(w->comboBoxMin->lineEdit()), static_cast<QObject *>(w->comboBoxMax->lineEdit())})
            if (widget)
                disconnect(widget, nullptr, this, nullptr);
    }
    GrammarTreeItem::detachOptions();
}

// Each refresher checks and reports its own queries, so one that fails does not keep the others
// from running.
void StructureTreeItem::refreshPage()
{
    if (!page())
        return;
    refreshExtends();
    refreshConsists();
    refreshAlignment();
    refreshOrder();
    refreshRepeatElement();
    refreshRepeat(false);
    refreshRepeat(true);
    refreshLength();
    refreshValue();
    refreshEndianness();
    refreshSigned();
    refreshEncoding();
    refreshDebug();
    refreshDescription();
}

void StructureTreeItem::refreshColors()
{
    // The tree row is updated whether or not a page is attached.
    GrammarTreeItem::refreshColors();
    const OptionsStructureWidgets *w = page();
    if (w && mayWrite(w->checkBoxEnabled)) {
        // setChecked would otherwise raise toggled, and slotStructureEnabledChanged would commit
        // the value just read.
        const QSignalBlocker blocker(w->checkBoxEnabled);
        w->checkBoxEnabled->setChecked(isEnabled());
    }
}

// ---------------------------------------------------------------- boxes

namespace {

// Fills a box with "<none>" and the structures a query names, asked for all
// at once: a grammar of thousands of structures asked by index is walked once
// per row.  Returns the query's code; *count is the number of structures.
RC fillStructureBox(QComboBox *box, RC (*query)(HSTRUCTURE, GROW_ARRAY *), HSTRUCTURE structure, int *count)
{
    const QSignalBlocker blocker(box);
    box->clear();
    box->addItem(QCoreApplication::translate("StructureTreeItem", "<none>"));
    GROW_ARRAY candidates;
    // No item destructor is given: the array holds plain handles that stay valid after it is
    // emptied.
    GrowArrayInit(&candidates, sizeof(HSTRUCTURE), nullptr);
    const RC rc = query(structure, &candidates);
    for (uint32_t i = 0; !rc && i < candidates.count; ++i) {
        HSTRUCTURE candidate = GROW_ARRAY_ITEM(&candidates, HSTRUCTURE, i);
        // The row carries the handle itself, and itemHandle reads it back when the user picks the
        // row. Names are for display and for finding the current row.
        box->addItem(structureName(candidate), QVariant::fromValue(static_cast<void *>(candidate)));
    }
    *count = rc ? 0 : static_cast<int>(candidates.count);
    // Reached on success and on failure alike, so the array's memory is released either way.
    GrowArrayEmpty(&candidates);
    if (rc)
        REPORT_RC(rc);
    return rc;
}

} // namespace

void StructureTreeItem::fillExtendsBox()
{
    if (const OptionsStructureWidgets *w = page()) {
        int count = 0;
        const RC rc = fillStructureBox(w->comboBoxExtends, StructureQueryParentCandidates, m_structure, &count);
        // All three conditions must hold: with three candidates, a structure that is not at top
        // level still gets a disabled box.
        w->comboBoxExtends->setEnabled(!rc && count > 0 && isTopLevel());
    }
}

void StructureTreeItem::fillConsistsBox()
{
    if (const OptionsStructureWidgets *w = page()) {
        int count = 0;
        const RC rc = fillStructureBox(w->comboBoxConsists, StructureQueryBuildingBlockCandidates, m_structure, &count);
        w->comboBoxConsists->setEnabled(rc || count > 0);
    }
}

// Has its own loop beside fillStructureBox because the candidates are elements, whose names come
// from a different query.
void StructureTreeItem::fillRepeatBox()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    QComboBox *box = w->comboBoxRepeat;
    const QSignalBlocker blocker(box);
    box->clear();
    box->addItem(tr("<none>"));
    GROW_ARRAY candidates;
    GrowArrayInit(&candidates, sizeof(StructureElement *), nullptr);
    RC rc = StructureQueryRepeatCountCandidates(m_structure, &candidates);
    if (rc)
        REPORT_RC(rc);
    for (uint32_t i = 0; !rc && i < candidates.count; ++i) {
        StructureElement *element = GROW_ARRAY_ITEM(&candidates, StructureElement *, i);
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        box->addItem(QOstrixString(name).text(), QVariant::fromValue(static_cast<void *>(element)));
    }
    box->setEnabled(box->count() > 1);
    GrowArrayEmpty(&candidates);
}

// Refilling a box loses its selection, so the refreshers must run after both fills to select the
// current structures again.
void StructureTreeItem::slotBaseStructureCountChanged()
{
    fillConsistsBox();
    fillExtendsBox();
    refreshConsists();
    refreshExtends();
}

// ---------------------------------------------------------------- refreshers

void StructureTreeItem::refreshExtends()
{
    const OptionsStructureWidgets *w = page();
    // While the box may not be written, its enabled state is left alone too.
    if (!w || !mayWrite(w->comboBoxExtends))
        return;
    HSTRUCTURE parent = nullptr;
    RC rc = StructureQueryParent(m_structure, &parent);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (parent) {
        selectText(w->comboBoxExtends, structureName(parent));
    } else {
        const QSignalBlocker blocker(w->comboBoxExtends);
        w->comboBoxExtends->setCurrentIndex(0);
    }
    int32_t count = 0;
    // Asks for the number alone, which avoids refilling the box just to decide whether it is
    // usable.
    StructureQueryParentCandidateCount(m_structure, &count);
    w->comboBoxExtends->setEnabled(isTopLevel() && count > 0);
}

void StructureTreeItem::refreshConsists()
{
    const OptionsStructureWidgets *w = page();
    if (!w || !mayWrite(w->comboBoxConsists))
        return;
    HSTRUCTURE block = nullptr;
    RC rc = StructureQueryBuildingBlock(m_structure, &block);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    const QSignalBlocker blocker(w->comboBoxConsists);
    const int index = block ? w->comboBoxConsists->findText(structureName(block)) : 0;
    w->comboBoxConsists->setCurrentIndex(qMax(0, index));
}

void StructureTreeItem::refreshRepeatElement()
{
    const OptionsStructureWidgets *w = page();
    if (!w || !mayWrite(w->comboBoxRepeat))
        return;
    StructureElement *element = nullptr;
    RC rc = StructureQueryRepeatCountElement(m_structure, &element);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    const QSignalBlocker blocker(w->comboBoxRepeat);
    int index = 0;
    if (element) {
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        index = qMax(0, w->comboBoxRepeat->findText(QOstrixString(name).text()));
    }
    w->comboBoxRepeat->setCurrentIndex(index);
}

void StructureTreeItem::refreshAlignment()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    int64_t alignment = 0;
    bool derived = false;
    // The second query runs only if the first succeeded, and a failure leaves field and check box
    // as they were. The refreshers below that read a derived flag follow the same pattern.
    RC rc = StructureQueryAlignment(m_structure, &alignment);
    if (!rc)
        rc = StructureQueryAlignmentDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Only the text is held back while the field may not be written. The derived state below is
    // shown regardless.
    if (mayWrite(w->lineEditAlignment)) {
        const QSignalBlocker blocker(w->lineEditAlignment);
        w->lineEditAlignment->setText(QString::number(alignment));
        // slotStructureAlignmentChanged commits a modified field only, so a value loaded from the
        // core must not count as typed.
        w->lineEditAlignment->setModified(false);
    }
    showDerived(w->checkBoxAlignmentDerived, w->lineEditAlignment, derived);
}

void StructureTreeItem::refreshOrder()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    ORDER_TYPE order = ORDER_FIXED;
    bool derived = false;
    RC rc = StructureQueryOrder(m_structure, &order);
    if (!rc)
        rc = StructureQueryOrderDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (mayWrite(w->comboBoxElementOrder)) {
        const QSignalBlocker blocker(w->comboBoxElementOrder);
        // Order values start at 1 and rows at 0, so value 1 is row 0.
        // slotStructureElementOrderChanged adds the 1 back.
        w->comboBoxElementOrder->setCurrentIndex(int(order) - 1);
    }
    showDerived(w->checkBoxElementOrderDerived, w->comboBoxElementOrder, derived);
}

namespace {

// An expression is shown as the core holds it, in preference to the number. Without one, 3 gives
// "3", and kUnlimited gives the word "Unlimited", but only for the maximum.
QString repeatShown(uint64_t number, HSTRING text, bool maximum)
{
    if (text)
        return QOstrixString(text).text();
    if (maximum && number == kUnlimited)
        return unlimitedText();
    return QString::number(number);
}

} // namespace

// Serves both bounds: the flag picks the queries, the box and the check box together, so the two
// cannot get mixed up.
void StructureTreeItem::refreshRepeat(bool maximum)
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    uint64_t number = 0;
    HSTRING text = nullptr;
    bool derived = false;
    RC rc = maximum ? StructureQueryRepeatMax(m_structure, &number, &text, nullptr)
                    : StructureQueryRepeatMin(m_structure, &number, &text, nullptr);
    if (!rc)
        rc = maximum ? StructureQueryRepeatMaxDerived(m_structure, &derived)
                     : StructureQueryRepeatMinDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    QComboBox *box = maximum ? w->comboBoxMax : w->comboBoxMin;
    if (mayWrite(box)) {
        const QSignalBlocker blocker(box);
        // Sets the text and not a row, since a count need not be among the listed choices.
        box->setCurrentText(repeatShown(number, text, maximum));
    }
    showDerived(maximum ? w->checkBoxRepeatMaxDerived : w->checkBoxRepeatMinDerived, box, derived);
}

// The core may hold the length as a number or as an expression. The expression wins; otherwise a
// number above 0 is shown, so 12 gives "12".
void StructureTreeItem::refreshLength()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    int64_t number = 0;
    HSTRING text = nullptr;
    bool derived = false;
    RC rc = StructureQueryLength(m_structure, &number, &text, nullptr, nullptr);
    if (!rc)
        rc = StructureQueryLengthDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (mayWrite(w->lineEditLength)) {
        // Remaining (-1), actual (-2) and none (0) all show an empty field.
        const QSignalBlocker blocker(w->lineEditLength);
        w->lineEditLength->setText(text ? QOstrixString(text).text()
                                        : number > 0 ? QString::number(number) : QString());
        w->lineEditLength->setModified(false);
    }
    showDerived(w->checkBoxLengthDerived, w->lineEditLength, derived);
}

// A value exists only as an expression, so there is no number to choose between, unlike for length
// and repeat counts.
void StructureTreeItem::refreshValue()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    HSTRING text = nullptr;
    bool derived = false;
    RC rc = StructureQueryValueExpression(m_structure, &text);
    if (!rc)
        rc = StructureQueryValueExpressionDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (mayWrite(w->lineEditValue)) {
        const QSignalBlocker blocker(w->lineEditValue);
        w->lineEditValue->setText(QOstrixString(text).text());
        w->lineEditValue->setModified(false);
    }
    showDerived(w->checkBoxValueDerived, w->lineEditValue, derived);
}

void StructureTreeItem::refreshEndianness()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
    bool derived = false;
    RC rc = StructureQueryDefaultEndianness(m_structure, &endianness);
    if (!rc)
        rc = StructureQueryDefaultEndiannessDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // A value below ENDIAN_BIG has no row; the box then keeps its row, while the derived state is
    // still updated. ENDIAN_BIG itself is row 0, and slotStructureEndiannessChanged adds the
    // offset back.
    if (endianness >= ENDIAN_BIG && mayWrite(w->comboBoxEndianness)) {
        const QSignalBlocker blocker(w->comboBoxEndianness);
        w->comboBoxEndianness->setCurrentIndex(int(endianness) - ENDIAN_BIG);
    }
    showDerived(w->checkBoxEndiannessDerived, w->comboBoxEndianness, derived, true);
}

void StructureTreeItem::refreshSigned()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    SIGNED_TYPE signedType = SIGNED_TYPE(0);
    bool derived = false;
    RC rc = StructureQueryDefaultSigned(m_structure, &signedType);
    if (!rc)
        rc = StructureQueryDefaultSignedDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Rows start at SIGNED_TYPE_UNSIGNED, and anything lower, such as the initial 0, selects
    // nothing.
    if (signedType >= SIGNED_TYPE_UNSIGNED && mayWrite(w->comboBoxSigned)) {
        const QSignalBlocker blocker(w->comboBoxSigned);
        w->comboBoxSigned->setCurrentIndex(int(signedType) - SIGNED_TYPE_UNSIGNED);
    }
    showDerived(w->checkBoxSignedDerived, w->comboBoxSigned, derived, true);
}

void StructureTreeItem::refreshEncoding()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    const char *encoding = nullptr;
    bool derived = false;
    RC rc = StructureQueryDefaultEncoding(m_structure, &encoding);
    if (!rc)
        rc = StructureQueryDefaultEncodingDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (mayWrite(w->comboBoxEncoding)) {
        const QSignalBlocker blocker(w->comboBoxEncoding);
        // The list is loaded the first time an empty box is met. The box belongs to the shared
        // page, so later refreshes find it filled and skip this.
        if (w->comboBoxEncoding->count() == 0)
            w->comboBoxEncoding->addItems(StringFactoryQT().availableEncodings());
        const int index = w->comboBoxEncoding->findText(QString::fromLocal8Bit(encoding ? encoding : ""));
        // An encoding missing from the list leaves the previous row selected.
        if (index >= 0)
            w->comboBoxEncoding->setCurrentIndex(index);
        fitToCurrentText(w->comboBoxEncoding);
    }
    showDerived(w->checkBoxEncodingDerived, w->comboBoxEncoding, derived, true);
}

void StructureTreeItem::refreshDebug()
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    bool debug = false;
    bool derived = false;
    RC rc = StructureQueryDebug(m_structure, &debug);
    if (!rc)
        rc = StructureQueryDebugDerived(m_structure, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (mayWrite(w->checkBoxDebug)) {
        // Needed because the value is itself a check box: an unblocked setChecked raises toggled,
        // and slotStructureDebugChanged would then store an inherited value as the structure's
        // own.
        const QSignalBlocker blocker(w->checkBoxDebug);
        w->checkBoxDebug->setChecked(debug);
    }
    showDerived(w->checkBoxDebugDerived, w->checkBoxDebug, derived, true);
}

// ---------------------------------------------------------------- commits

void StructureTreeItem::commitDerived(RC (*setter)(HSTRUCTURE, bool), bool derived, QWidget *value)
{
    // All the derived flags share this routine, which gets the core's setter as a function
    // pointer. A failure returns before the value widget is touched, so its enabled state does not
    // change.
    RC rc = setter(m_structure, derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // A derived value comes from elsewhere and cannot be edited, so ticking the flag disables its
    // widget. Callers pass null when no page is attached.
    if (value)
        value->setEnabled(!derived);
}

void StructureTreeItem::slotStructureExtendsChanged(int index)
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    // Marked before the core is called, because the change may be announced while the setter is
    // still running.
    m_editingWidget = w->comboBoxExtends;
    RC rc = StructureSetParent(m_structure, static_cast<HSTRUCTURE>(itemHandle(w->comboBoxExtends, index)), true);
    if (rc) {
        REPORT_RC(rc);
        // After a success structureChanged clears the mark. A failed call withdraws it here.
        m_editingWidget = nullptr;
    }
}

void StructureTreeItem::slotStructureConsistsOfChanged(int index)
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    m_editingWidget = w->comboBoxConsists;
    RC rc = StructureSetBuildingBlock(m_structure, static_cast<HSTRUCTURE>(itemHandle(w->comboBoxConsists, index)));
    if (rc) {
        REPORT_RC(rc);
        m_editingWidget = nullptr;
    }
}

void StructureTreeItem::slotStructureElementRepeatChanged(int index)
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    m_editingWidget = w->comboBoxRepeat;
    // The rows of this box hold elements, not structures, so the handle is cast to the type
    // fillRepeatBox stored.
    RC rc = StructureSetRepeatCountElement(m_structure,
                                           static_cast<StructureElement *>(itemHandle(w->comboBoxRepeat, index)));
    if (rc) {
        REPORT_RC(rc);
        m_editingWidget = nullptr;
    }
}

void StructureTreeItem::slotStructureLengthChanged()
{
    const OptionsStructureWidgets *w = page();
    // editingFinished also comes with a mere loss of focus; an unmodified field is not committed.
    if (!w || !w->lineEditLength->isModified())
        return;
    w->lineEditLength->setModified(false);
    const QString text = w->lineEditLength->text().trimmed();
    m_editingWidget = w->lineEditLength;
    // An emptied field takes the length away.
    QOstrixString coreText(text);
    // Even a plain number such as "12" goes to the core as text, with the number argument left at
    // 0.
    RC rc = StructureSetLength(m_structure, 0, text.isEmpty() ? nullptr : coreText.coreString(), LENGTH_UNIT_BYTES);
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureLengthDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    // commitDerived still runs without a page; there is just no field to enable or disable.
    commitDerived(&StructureSetLengthDerived, isDerived, w ? w->lineEditLength : nullptr);
}

void StructureTreeItem::slotStructureValueChanged()
{
    const OptionsStructureWidgets *w = page();
    if (!w || !w->lineEditValue->isModified())
        return;
    w->lineEditValue->setModified(false);
    // Trimmed first, so a field holding nothing but blanks counts as empty and passes a null
    // expression.
    const QString text = w->lineEditValue->text().trimmed();
    m_editingWidget = w->lineEditValue;
    QOstrixString coreText(text);
    RC rc = StructureSetValueExpression(m_structure, text.isEmpty() ? nullptr : coreText.coreString());
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureValueDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetValueExpressionDerived, isDerived, w ? w->lineEditValue : nullptr);
}

void StructureTreeItem::slotStructureAlignmentChanged()
{
    const OptionsStructureWidgets *w = page();
    if (!w || !w->lineEditAlignment->isModified())
        return;
    QLineEdit *field = w->lineEditAlignment;
    field->setModified(false);
    const QString text = field->text().trimmed();
    // Starts out true for an empty text, which then means 0; for any other text toLongLong
    // overwrites it. "8" gives 8, while "4k" fails the conversion and "-4" the range test, so both
    // are refused.
    bool ok = text.isEmpty();
    // An emptied field is no alignment (0).
    const qlonglong alignment = ok ? 0 : text.toLongLong(&ok, 10);
    if (!ok || alignment < 0) {
        // Puts the stored alignment back first; the message still quotes the refused text from its
        // own copy.
        refreshAlignment();
        refuse(field, tr("The alignment must be a whole number of bytes, 0 or more: \"%1\" is not.").arg(text));
        return;
    }
    m_editingWidget = field;
    RC rc = StructureSetAlignment(m_structure, alignment);
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureAlignmentDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetAlignmentDerived, isDerived, w ? w->lineEditAlignment : nullptr);
}

void StructureTreeItem::slotStructureElementOrderChanged(int index)
{
    const OptionsStructureWidgets *w = page();
    // An index below 0 means no row and must not be turned into an order value.
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxElementOrder;
    // Undoes the shift of refreshOrder: row 0 is order value 1.
    RC rc = StructureSetOrder(m_structure, ORDER_TYPE(index + 1));
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureElementOrderDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetOrderDerived, isDerived, w ? w->comboBoxElementOrder : nullptr);
}

// Every change of a repeat box's text that is a complete count is committed
// at once; an expression waits for the end of the edit (the core cannot parse
// half of one), and an invalid text is refused there.
void StructureTreeItem::commitRepeatText(bool maximum, const QString &text, bool final)
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    QComboBox *box = maximum ? w->comboBoxMax : w->comboBoxMin;
    const RepeatText typed = readRepeat(text, maximum);
    // Typing "12" commits 1 and then 12, since both are whole numbers. Typing "n+1" commits
    // nothing until a call comes with final set.
    if (!typed.valid || (!typed.isNumber && !final))
        return;
    // The box also reports its text when it loses the focus: what the
    // structure already holds is not committed again.
    uint64_t number = 0;
    HSTRING current = nullptr;
    RC queried = maximum ? StructureQueryRepeatMax(m_structure, &number, &current, nullptr)
                         : StructureQueryRepeatMin(m_structure, &number, &current, nullptr);
    // Compares in the form the structure holds. If it has an expression, the texts must match; if
    // it has a number, the typed text must be a number of the same value. A number typed over an
    // expression therefore differs and is committed. When the query fails, the commit is tried
    // anyway.
    if (!queried && (current ? QOstrixString(current).text() == text.trimmed() : typed.isNumber && number == typed.number))
        return;
    m_editingWidget = box;
    QOstrixString coreText(text.trimmed());
    // A null expression makes the number count, kUnlimited included. For an expression the number
    // passed is 0.
    HSTRING expression = typed.isNumber ? nullptr : coreText.coreString();
    RC rc = maximum ? StructureSetRepeatMax(m_structure, typed.number, expression)
                    : StructureSetRepeatMin(m_structure, typed.number, expression);
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureMinChanged(const QString &newMin)
{
    // Called for each keystroke, so the text may be incomplete and is not final.
    commitRepeatText(false, newMin, false);
}

void StructureTreeItem::slotStructureMinDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetRepeatMinDerived, isDerived, w ? w->comboBoxMin : nullptr);
}

void StructureTreeItem::slotStructureMaxChanged(const QString &newStr)
{
    // The same for the maximum, where a fully typed "Unlimited" also counts as a number and is
    // committed at once.
    commitRepeatText(true, newStr, false);
}

void StructureTreeItem::slotStructureMaxDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetRepeatMaxDerived, isDerived, w ? w->comboBoxMax : nullptr);
}

void StructureTreeItem::slotStructureEndiannessChanged(int index)
{
    const OptionsStructureWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxEndianness;
    // The row is shifted by the same offset refreshEndianness subtracts, so the box must list the
    // values in the enum's order from ENDIAN_BIG on.
    RC rc = StructureSetDefaultEndianness(m_structure, ENDIAN_TYPE(index + ENDIAN_BIG));
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureEndiannessDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetDefaultEndiannessDerived, isDerived, w ? w->comboBoxEndianness : nullptr);
    // Dropping or taking up the inherited value can change what is in force, and commitDerived
    // only switches the widget, so the value is read again afterwards.
    refreshEndianness();
}

void StructureTreeItem::slotStructureSignedChanged(int index)
{
    const OptionsStructureWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxSigned;
    // The reverse of the offset in refreshSigned; row 0 is SIGNED_TYPE_UNSIGNED.
    RC rc = StructureSetDefaultSigned(m_structure, SIGNED_TYPE(index + SIGNED_TYPE_UNSIGNED));
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureSignedDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetDefaultSignedDerived, isDerived, w ? w->comboBoxSigned : nullptr);
    // Comes after the commit, so the box shows the signedness that now applies.
    refreshSigned();
}

void StructureTreeItem::slotStructureEncodingChanged(int index)
{
    const OptionsStructureWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxEncoding;
    // Kept in a named array, because constData points into it while the setter runs. The local
    // 8-bit form matches what refreshEncoding decodes.
    const QByteArray name = w->comboBoxEncoding->itemText(index).toLocal8Bit();
    RC rc = StructureSetDefaultEncoding(m_structure, name.constData());
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureEncodingDerivedChanged(bool isDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetDefaultEncodingDerived, isDerived, w ? w->comboBoxEncoding : nullptr);
    // Selects the encoding that applies once the flag has changed.
    refreshEncoding();
}

void StructureTreeItem::slotStructureEnabledChanged(bool enabled)
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    m_editingWidget = w->checkBoxEnabled;
    // The core stores the opposite flag, so a ticked box means disabled is false.
    RC rc = StructureSetDisabled(m_structure, !enabled);
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureDebugChanged(bool debug)
{
    const OptionsStructureWidgets *w = page();
    if (!w)
        return;
    // The mark names the value's own check box, not the derived one beside it.
    m_editingWidget = w->checkBoxDebug;
    RC rc = StructureSetDebug(m_structure, debug);
    if (rc)
        REPORT_RC(rc);
}

void StructureTreeItem::slotStructureDebugDerivedChanged(bool debugDerived)
{
    const OptionsStructureWidgets *w = page();
    commitDerived(&StructureSetDebugDerived, debugDerived, w ? w->checkBoxDebug : nullptr);
    // The debug flag in force may differ after the switch, so both check boxes are read from the
    // core again.
    refreshDebug();
}

// ---------------------------------------------------------------- common panel

const RGBCOLOR *StructureTreeItem::strokeColor()
{
    const RGBCOLOR *colour = nullptr;
    // A failed query and an item without a structure both answer null, so callers have one case to
    // handle.
    if (m_structure && StructureQueryStrokeColor(m_structure, &colour))
        return nullptr;
    return colour;
}

const RGBCOLOR *StructureTreeItem::fillColor()
{
    const RGBCOLOR *colour = nullptr;
    if (m_structure && StructureQueryFillColor(m_structure, &colour))
        return nullptr;
    return colour;
}

bool StructureTreeItem::isStrokeColorDerived()
{
    bool derived = false;
    // The order of the tests matters: derived is looked at only after the query has succeeded and
    // filled it. No structure or a failed query counts as not derived.
    return m_structure && !StructureQueryStrokeColorDerived(m_structure, &derived) && derived;
}

bool StructureTreeItem::isFillColorDerived()
{
    bool derived = false;
    return m_structure && !StructureQueryFillColorDerived(m_structure, &derived) && derived;
}

RC StructureTreeItem::setStrokeColor(const RGBCOLOR *color)
{
    // Without a structure there is nothing to set, and that is reported as success, not as an
    // error.
    return m_structure ? StructureSetStrokeColor(m_structure, color) : RC_SUCCESS;
}

RC StructureTreeItem::setFillColor(const RGBCOLOR *color)
{
    return m_structure ? StructureSetFillColor(m_structure, color) : RC_SUCCESS;
}

QString StructureTreeItem::description()
{
    HSTRING text = nullptr;
    // A failed query yields an empty description and is not reported.
    if (m_structure && StructureQueryDescription(m_structure, &text))
        return QString();
    return QOstrixString(text).text();
}

RC StructureTreeItem::setDescription(HSTRING description)
{
    // As with the colours, an item without a structure ignores the text and returns success.
    return m_structure ? StructureSetDescription(m_structure, description) : RC_SUCCESS;
}
