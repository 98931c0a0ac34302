/*
 * Rows of the grammar tree for binary, custom, script, grammar reference and structure reference
 * elements, each tying one StructureElement to the option page for its kind. The widgets come from
 * the model, so attachOptions connects a row's slots to them and fills the page, and detachOptions
 * cuts those connections again. An edit runs from widget to slot to a setter of the element; a
 * change code arriving in elementChange makes refreshPage read the element back into the widgets.
 * m_editingWidget is set before a commit and mayWrite is asked before most fields are rewritten,
 * so that a refresh does not disturb the field in use.
 */
#include "GrammarDocumentQT/OtherElementTreeItems.h"

#include "Application/GrammarManager.h"
#include "GrammarDocumentQT/ElementPageSupport.h"
#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/HexStrConverter.h"
#include "Helpers/QOstrixString.h"
#include "TrellanDocument/DocumentSeams.h"

#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementscript.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "qoscript.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>

namespace {

// This translated word is both what the length box shows and what typed text is compared with. The
// comparison is exact after trimming, so "remaining" in lower case does not count. The first entry
// of the box has to carry this same text, because choosing an entry commits its text and
// refreshPage selects index 0 for LENGTH_REMAINING.
QString remainingText() { return BinaryElementTreeItem::tr("Remaining"); }

} // namespace

// ================================================================ binary

BinaryElementTreeItem::BinaryElementTreeItem(GrammarTreeModel *model, StructureElement *element)
    : ElementTreeItem(model, element, ElementTreeItem::iconPathFor(ELEMENT_BINARY))
{
}

// Null while the row is not attached or has no model. The slots and refreshPage test for this,
// which makes a late call on a detached row do nothing.
const OptionsBinaryWidgets *BinaryElementTreeItem::page() const
{
    return m_attached && m_model ? m_model->binaryOptions() : nullptr;
}

void BinaryElementTreeItem::attachOptions()
{
    // page() yields null unless m_attached is set, so the base class runs first here and last in
    // detachOptions, where the widgets are still needed for disconnecting.
    ElementTreeItem::attachOptions();
    const OptionsBinaryWidgets *w = page();
    if (!w || !m_element)
        return;
    // Choosing an entry is a finished input, hence final is true; typing goes through textEdited,
    // which passes false. Both signals come from the user only, so refreshPage can set the box
    // without starting a commit.
    connect(w->comboBoxBinaryLength, QOverload<int>::of(&QComboBox::activated), this,
            [this, w](int index) { commitLength(w->comboBoxBinaryLength->itemText(index), true); });
    if (w->comboBoxBinaryLength->lineEdit())
        connect(w->comboBoxBinaryLength->lineEdit(), &QLineEdit::textEdited, this,
                &BinaryElementTreeItem::slotBinaryLengthEdited);
    connect(w->comboBoxBinaryLenFormat, QOverload<int>::of(&QComboBox::activated), this,
            &BinaryElementTreeItem::slotBinaryLengthTypeChanged);
    connect(w->checkBoxBinaryLengthDerived, &QCheckBox::toggled, this,
            &BinaryElementTreeItem::slotBinaryLengthDerivedChanged);
    connect(w->checkBoxBinaryFixedValuesDerived, &QCheckBox::toggled, this,
            &BinaryElementTreeItem::slotBinaryFixedValuesDerivedChanged);
    connect(w->tableWidgetBinaryFixedValues, &QTableWidget::cellChanged, this,
            &BinaryElementTreeItem::slotBinaryFixedValuesChanged);
    connect(w->tableWidgetBinaryFixedValues, &QTableWidget::itemSelectionChanged, this,
            &BinaryElementTreeItem::slotBinaryFixedValuesSelectionChanged);
    connect(w->pushButtonBinaryFixedValuesAdd, &QPushButton::clicked, this,
            &BinaryElementTreeItem::slotBinaryFixedValuesAddClicked);
    connect(w->pushButtonBinaryFixedValuesDel, &QPushButton::clicked, this,
            &BinaryElementTreeItem::slotBinaryFixedValuesDelClicked);
    connect(w->checkBoxBinaryFixedValuesMustMatch, &QCheckBox::toggled, this,
            &BinaryElementTreeItem::slotBinaryFixedValuesMustMatchChanged);
    // Runs on Return and on loss of focus. Plain numbers and "Remaining" were already committed
    // while typing, so what is left is to turn down unreadable text and to commit text that is
    // valid but not a number, which commitLength skips as long as it is still being typed.
    if (QLineEdit *field = w->comboBoxBinaryLength->lineEdit())
        connect(field, &QLineEdit::editingFinished, this, [this, w] {
            const QString text = w->comboBoxBinaryLength->currentText();
            if (text.trimmed() == remainingText())
                return;
            const LengthText typed = readLengthText(text);
            if (!typed.valid) {
                // With the mark cleared, refreshPage may write to the box again and puts back the
                // length the element really holds before the reason is shown.
                m_editingWidget = nullptr;
                refreshPage();
                refuse(w->comboBoxBinaryLength, typed.why);
            } else if (!typed.isNumber) {
                commitLength(text, true);
            }
        });
    chainTabOrderFromRepeat(w->comboBoxBinaryLength);
    refreshPage();
}

void BinaryElementTreeItem::detachOptions()
{
    // The widgets belong to the page and outlive this connection. Without the disconnect, a row
    // that is no longer shown would go on receiving the edits meant for the next one. The line
    // edit inside the combo box is a sender of its own and has to be listed separately.
    if (const OptionsBinaryWidgets *w = page())
        disconnectAll(this, {w->comboBoxBinaryLength, w->comboBoxBinaryLenFormat, w->checkBoxBinaryLengthDerived,
                             w->checkBoxBinaryFixedValuesDerived, w->tableWidgetBinaryFixedValues,
                             w->pushButtonBinaryFixedValuesAdd, w->pushButtonBinaryFixedValuesDel,
                             w->checkBoxBinaryFixedValuesMustMatch, w->comboBoxBinaryLength->lineEdit()});
    ElementTreeItem::detachOptions();
}

void BinaryElementTreeItem::elementChange(int32_t code)
{
    ElementTreeItem::elementChange(code);
    // Only codes that affect this page lead to a refresh. A new parent is among them because
    // derived settings may read differently under it.
    if (page() && (code == ELEMENT_CHANGE_LENGTH || code == ELEMENT_CHANGE_LENGTH_DERIVED ||
                   code == ELEMENT_CHANGE_FIXED_VALUES || code == ELEMENT_CHANGE_FIXED_VALUE_NAME ||
                   code == ELEMENT_CHANGE_FIXED_VALUES_DERIVED || code == ELEMENT_CHANGE_MUST_MATCH ||
                   code == ELEMENT_CHANGE_PARENT))
        refreshPage();
}

// Reads all settings before touching a widget: the first query that fails skips the others, is
// reported, and leaves the page as it was. A length is either a text, which wins if present, or a
// number, with LENGTH_REMAINING as a special number.
void BinaryElementTreeItem::refreshPage()
{
    const OptionsBinaryWidgets *w = page();
    if (!w)
        return;
    int64_t number = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool lengthDerived = false, fixedDerived = false, mustMatch = false;
    RC rc = StructureElementQueryLength(m_element, &number, &text, &unit);
    if (!rc)
        rc = StructureElementBinaryQueryLengthDerived(m_element, &lengthDerived);
    if (!rc)
        rc = StructureElementQueryFixedValuesDerived(m_element, &fixedDerived);
    if (!rc)
        rc = StructureElementQueryMustMatch(m_element, &mustMatch);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (mayWrite(w->comboBoxBinaryLength)) {
        const QSignalBlocker blocker(w->comboBoxBinaryLength);
        if (text)
            w->comboBoxBinaryLength->setCurrentText(QOstrixString(text).text());
        else if (number == LENGTH_REMAINING)
            w->comboBoxBinaryLength->setCurrentIndex(0);
        else
            w->comboBoxBinaryLength->setCurrentText(QString::number(number));
    }
    // The unit is used directly as the row index, and commitLength sends the row index back as the
    // unit. The entries of the box must therefore stay in the order of LENGTH_UNIT.
    setIndex(w->comboBoxBinaryLenFormat, int(unit));
    showDerived(w->checkBoxBinaryLengthDerived, w->comboBoxBinaryLength, lengthDerived);
    w->comboBoxBinaryLenFormat->setEnabled(!lengthDerived);
    showDerived(w->checkBoxBinaryFixedValuesDerived, w->tableWidgetBinaryFixedValues, fixedDerived);
    w->pushButtonBinaryFixedValuesAdd->setEnabled(!fixedDerived);
    w->checkBoxBinaryFixedValuesMustMatch->setEnabled(!fixedDerived);
    setChecked(w->checkBoxBinaryFixedValuesMustMatch, mustMatch);
    // Must come before the delete button is set. Refilling empties the table and its selection
    // while the table's signals are blocked, so slotBinaryFixedValuesSelectionChanged is not
    // called and the button has to be worked out here.
    fillFixedValues();
    w->pushButtonBinaryFixedValuesDel->setEnabled(!fixedDerived &&
                                                  !w->tableWidgetBinaryFixedValues->selectedItems().isEmpty());
}

// Rebuilds the table from the element, one row for each fixed value, and hands the Value pointer
// to appendRow together with the name and the bytes in hexadecimal. If a query fails the loop
// ends, the rows read so far stay, and the error is reported.
void BinaryElementTreeItem::fillFixedValues()
{
    const OptionsBinaryWidgets *w = page();
    if (!w || !mayWrite(w->tableWidgetBinaryFixedValues))
        return;
    QTableWidget *table = w->tableWidgetBinaryFixedValues;
    // cellChanged is also emitted when code fills a cell. Without the blocker, each appended row
    // would come back through slotBinaryFixedValuesChanged as if the user had typed it.
    const QSignalBlocker blocker(table);
    table->setRowCount(0);
    int32_t count = 0;
    RC rc = StructureElementQueryFixedValueCount(m_element, &count);
    for (int32_t i = 0; !rc && i < count; ++i) {
        Value *value = nullptr;
        HSTRING name = nullptr;
        const uint8_t *bytes = nullptr;
        uint64_t size = 0;
        rc = StructureElementQueryFixedValueByIndex(m_element, i, &value);
        if (!rc)
            rc = ValueQueryName(value, &name);
        if (!rc)
            rc = ValueQueryBinary(value, &bytes, &size);
        if (!rc)
            appendRow(table, QOstrixString(name).text(), value,
                      HexStrConverter::bytesToHex(bytes, int(size), false));
    }
    if (rc)
        REPORT_RC(rc);
}

// Shared by typing, choosing an entry and changing the unit. With final false, only a number or
// "Remaining" is committed; with final true, a valid text that is not a number is accepted too.
// Unreadable text is dropped without a message here, since the editingFinished handler reports it.
void BinaryElementTreeItem::commitLength(const QString &typedText, bool final)
{
    const OptionsBinaryWidgets *w = page();
    if (!w)
        return;
    const QString text = typedText.trimmed();
    const int unit = w->comboBoxBinaryLenFormat->currentIndex();
    // The box also reports its text when it loses the focus: what the
    // element already holds is not committed again.
    int64_t number = 0;
    HSTRING current = nullptr;
    LENGTH_UNIT currentUnit = LENGTH_UNIT_BYTES;
    // Both unit and length have to match for the call to be skipped. With 16 bytes stored, the
    // text "16" in bytes returns here, while "16" with another unit selected goes on to the
    // setter. A stored text is compared as text, a stored number by its decimal form.
    if (!StructureElementQueryLength(m_element, &number, &current, &currentUnit) && int(currentUnit) == unit &&
        (current ? QOstrixString(current).text() == text
                 : (text == remainingText() ? number == LENGTH_REMAINING : QString::number(number) == text)))
        return;
    // Marks the box as the one being edited before the setter runs, so that a refresh set off by
    // the commit leaves the typed text and the cursor alone.
    m_editingWidget = w->comboBoxBinaryLength;
    if (text == remainingText()) {
        commitFlag(StructureElementBinarySetLength(m_element, LENGTH_REMAINING, nullptr, unit));
        return;
    }
    const LengthText typed = readLengthText(text);
    // A text that is not a number may be half typed, so it waits for the final call. The mark is
    // taken back because nothing is committed.
    if (!typed.valid || (!typed.isNumber && !final)) {
        m_editingWidget = nullptr;
        return;
    }
    QOstrixString coreText(text);
    // The setter gets either a number with a null text or the text itself. Typing 32 sends 32 and
    // null; a valid text that is no number is sent as the string, which coreText keeps alive
    // during the call.
    commitFlag(StructureElementBinarySetLength(m_element, typed.number,
                                               typed.isNumber ? nullptr : coreText.coreString(), unit));
}

void BinaryElementTreeItem::slotBinaryLengthEdited(const QString &newLen)
{
    // Typed: every keystroke that leaves a whole length or "Remaining".
    commitLength(newLen, false);
}

// The length is kept and sent again under the new unit, not converted: 4 stays 4. The index
// argument is not needed, as commitLength reads the unit box itself.
void BinaryElementTreeItem::slotBinaryLengthTypeChanged(int)
{
    const OptionsBinaryWidgets *w = page();
    if (w)
        commitLength(w->comboBoxBinaryLength->currentText(), true);
}

void BinaryElementTreeItem::slotBinaryLengthDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementBinarySetLengthDerived(m_element, isDerived));
    // Done whether or not the commit succeeded, so the check box and the enabled state of the
    // length fields follow the element and not the click.
    refreshPage();
}

void BinaryElementTreeItem::slotBinaryFixedValuesDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementSetFixedValuesDerived(m_element, isDerived));
    refreshPage();
}

void BinaryElementTreeItem::slotBinaryFixedValuesSelectionChanged()
{
    const OptionsBinaryWidgets *w = page();
    if (w)
        w->pushButtonBinaryFixedValuesDel->setEnabled(!w->tableWidgetBinaryFixedValues->selectedItems().isEmpty());
}

// The new value starts with no bytes at all. The table is refilled first so that the row for it
// exists, and only then is that row opened for editing.
void BinaryElementTreeItem::slotBinaryFixedValuesAddClicked()
{
    const OptionsBinaryWidgets *w = page();
    if (!w ||
        !addFixedValue(QStringLiteral("<unnamed>"), [](Value *value) { return ValueSetBinary(value, nullptr, 0, 0); }))
        return;
    fillFixedValues();
    editNewRow(w->tableWidgetBinaryFixedValues);
}

void BinaryElementTreeItem::slotBinaryFixedValuesDelClicked()
{
    const OptionsBinaryWidgets *w = page();
    if (w && deleteCurrentFixedValue(w->tableWidgetBinaryFixedValues))
        fillFixedValues();
}

// fixedValueCellChanged receives two callbacks: one that refills the table, and one that takes the
// text typed for a value's bytes. The page is checked beforehand because the callbacks use the
// table.
void BinaryElementTreeItem::slotBinaryFixedValuesChanged(int row, int col)
{
    const OptionsBinaryWidgets *w = page();
    if (!w)
        return;
    QTableWidget *table = w->tableWidgetBinaryFixedValues;
    fixedValueCellChanged(
        table, row, col, [this] { fillFixedValues(); },
        [this, table](Value *value, const QString &typed) {
            const QString text = typed.trimmed();
            if (!HexStrConverter::isHexString(text)) {
                // The table is refilled before the message, so the cell shows the stored bytes
                // again and not the rejected text.
                fillFixedValues();
                refuse(table, tr("A binary fixed value is written in hexadecimal digits: \"%1\" is not.").arg(text));
                return;
            }
            const QByteArray bytes = HexStrConverter::hexToBytes(text);
            // A refresh during the commit would otherwise rebuild the table, and so remove the
            // cell whose change is still being handled.
            m_editingWidget = table;
            // The setter works on the Value and not on the element, so the element and the change
            // code are passed along with it. The size argument is the number of bytes times eight:
            // "CAFE" gives 2 bytes and a size of 16.
            commitValueChange(m_element, ELEMENT_CHANGE_FIXED_VALUES, [&] {
                return ValueSetBinary(value, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                      uint64_t(bytes.size()) * 8, 0);
            });
        });
}

void BinaryElementTreeItem::slotBinaryFixedValuesMustMatchChanged(bool mustMatch)
{
    const OptionsBinaryWidgets *w = page();
    commitMustMatch(w ? w->checkBoxBinaryFixedValuesMustMatch : nullptr, mustMatch);
}

// ================================================================ custom

CustomElementTreeItem::CustomElementTreeItem(GrammarTreeModel *model, StructureElement *element)
    : ElementTreeItem(model, element, ElementTreeItem::iconPathFor(ELEMENT_CUSTOM))
{
}

const OptionsCustomWidgets *CustomElementTreeItem::page() const
{
    return m_attached && m_model ? m_model->customOptions() : nullptr;
}

void CustomElementTreeItem::attachOptions()
{
    ElementTreeItem::attachOptions();
    const OptionsCustomWidgets *w = page();
    if (!w || !m_element)
        return;
    connect(w->lineEditLength, &QLineEdit::textEdited, this, &CustomElementTreeItem::slotLengthEdited);
    connect(w->comboBoxLengthUnit, QOverload<int>::of(&QComboBox::activated), this,
            &CustomElementTreeItem::slotLengthUnitChanged);
    connect(w->checkBoxLengthDerived, &QCheckBox::toggled, this, &CustomElementTreeItem::slotLengthDerivedChanged);
    connect(w->lineEditLength, &QLineEdit::editingFinished, this, [this, w] {
        // editingFinished also comes when the focus leaves an untouched field. The modified flag
        // is set by typing and reset by setText, so only typed text gets past this test.
        if (!w->lineEditLength->isModified())
            return;
        // Cleared before the text is judged, because Return followed by loss of focus emits the
        // signal twice and the second one should find nothing to do.
        w->lineEditLength->setModified(false);
        const LengthText typed = readLengthText(w->lineEditLength->text());
        if (!typed.valid) {
            m_editingWidget = nullptr;
            refreshPage();
            refuse(w->lineEditLength, typed.why);
        } else if (!typed.isNumber) {
            commitLength(w->lineEditLength->text(), true);
        }
    });
    chainTabOrderFromRepeat(w->lineEditLength);
    refreshPage();
}

void CustomElementTreeItem::detachOptions()
{
    if (const OptionsCustomWidgets *w = page())
        disconnectAll(this, {w->lineEditLength, w->comboBoxLengthUnit, w->checkBoxLengthDerived});
    ElementTreeItem::detachOptions();
}

void CustomElementTreeItem::elementChange(int32_t code)
{
    ElementTreeItem::elementChange(code);
    // ELEMENT_CHANGE_SCRIPT matters here because the page shows the name of the script behind the
    // element.
    if (page() && (code == ELEMENT_CHANGE_LENGTH || code == ELEMENT_CHANGE_LENGTH_DERIVED ||
                   code == ELEMENT_CHANGE_SCRIPT || code == ELEMENT_CHANGE_PARENT))
        refreshPage();
}

void CustomElementTreeItem::refreshPage()
{
    const OptionsCustomWidgets *w = page();
    if (!w)
        return;
    HSCRIPT script = nullptr;
    int64_t number = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool derived = false;
    RC rc = StructureElementCustomQueryScript(m_element, &script);
    if (!rc)
        rc = StructureElementQueryLength(m_element, &number, &text, &unit);
    if (!rc)
        rc = StructureElementQueryLengthDerived(m_element, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Named as the Custom menus name it: a downloaded one says so.
    w->labelScriptName->setText(script ? DocumentSeams::scriptLabel(script) : QString());
    if (mayWrite(w->lineEditLength))
        setText(w->lineEditLength, text ? QOstrixString(text).text() : QString::number(number));
    setIndex(w->comboBoxLengthUnit, int(unit));
    showDerived(w->checkBoxLengthDerived, w->lineEditLength, derived);
    w->comboBoxLengthUnit->setEnabled(!derived);
}

// Follows the same rule as the binary page: while typing, only numbers are committed, and other
// valid text waits for the final call. There is no comparison with the stored length, so each
// accepted call reaches the setter.
void CustomElementTreeItem::commitLength(const QString &text, bool final)
{
    const OptionsCustomWidgets *w = page();
    if (!w)
        return;
    const LengthText typed = readLengthText(text);
    if (!typed.valid || (!typed.isNumber && !final))
        return;
    QOstrixString coreText(text.trimmed());
    m_editingWidget = w->lineEditLength;
    commitFlag(StructureElementSetLength(m_element, typed.number, typed.isNumber ? nullptr : coreText.coreString(),
                                         w->comboBoxLengthUnit->currentIndex()));
}

// Every keystroke that leaves a whole length is committed.
void CustomElementTreeItem::slotLengthEdited(const QString &newLen) { commitLength(newLen, false); }

void CustomElementTreeItem::slotLengthUnitChanged(int)
{
    const OptionsCustomWidgets *w = page();
    // Passing true lets a length that is not a number be sent again with the new unit as well.
    if (w)
        commitLength(w->lineEditLength->text(), true);
}

void CustomElementTreeItem::slotLengthDerivedChanged(bool isDerived)
{
    if (commitFlag(StructureElementSetLengthDerived(m_element, isDerived)))
        refreshPage();
}

// ================================================================ script

namespace {

// Gives the row of a language in the language box. It is the inverse of languageOfIndex, so the
// two and the order of the entries must change together. For a language without a row it returns
// -1, and refreshPage then leaves the box as it is.
int indexOfLanguage(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return 0;
    case SCRIPT_LANGUAGE_PYTHON:
        return 1;
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return 2;
    default:
        return -1;
    }
}

SCRIPT_LANGUAGE languageOfIndex(int index)
{
    static const SCRIPT_LANGUAGE languages[] = {SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON,
                                                SCRIPT_LANGUAGE_BINARY_TEMPLATE};
    // The bound 3 is the length of the table above and has to grow with it. An index outside it,
    // such as -1 or 3, gives SCRIPT_LANGUAGE_NONE.
    return index >= 0 && index < 3 ? languages[index] : SCRIPT_LANGUAGE_NONE;
}

} // namespace

ScriptElementTreeItem::ScriptElementTreeItem(GrammarTreeModel *model, StructureElement *element)
    : ElementTreeItem(model, element, ElementTreeItem::iconPathFor(ELEMENT_SCRIPT))
{
}

const OptionsScriptWidgets *ScriptElementTreeItem::page() const
{
    return m_attached && m_model ? m_model->scriptOptions() : nullptr;
}

void ScriptElementTreeItem::attachOptions()
{
    ElementTreeItem::attachOptions();
    const OptionsScriptWidgets *w = page();
    if (!w || !m_element)
        return;
    connect(w->comboBoxScriptLanguage, QOverload<int>::of(&QComboBox::activated), this,
            &ScriptElementTreeItem::slotScriptLanguageChanged);
    connect(w->textEditScriptDescription, &QTextEdit::textChanged, this,
            &ScriptElementTreeItem::slotScriptContentChanged);
    chainTabOrderFromRepeat(w->comboBoxScriptLanguage);
    // Makes Tab go from the description to the repeat check box, so the second field of this page
    // is part of the chain too.
    if (m_repeatOptions && m_repeatOptions->checkBoxEnabled)
        QWidget::setTabOrder(w->textEditScriptDescription, m_repeatOptions->checkBoxEnabled);
    refreshPage();
}

void ScriptElementTreeItem::detachOptions()
{
    if (const OptionsScriptWidgets *w = page())
        disconnectAll(this, {w->comboBoxScriptLanguage, w->textEditScriptDescription});
    ElementTreeItem::detachOptions();
}

void ScriptElementTreeItem::elementChange(int32_t code)
{
    ElementTreeItem::elementChange(code);
    if (page() && (code == ELEMENT_CHANGE_SCRIPT || code == ELEMENT_CHANGE_SCRIPT_LANGUAGE ||
                   code == ELEMENT_CHANGE_PARENT))
        refreshPage();
}

void ScriptElementTreeItem::refreshPage()
{
    const OptionsScriptWidgets *w = page();
    if (!w)
        return;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    HSTRING source = nullptr;
    StructureElementScriptQueryLanguage(m_element, &language);
    StructureElementScriptQuerySource(m_element, &source);
    const int index = indexOfLanguage(language);
    if (index >= 0)
        setIndex(w->comboBoxScriptLanguage, index);
    if (mayWrite(w->textEditScriptDescription)) {
        const QString text = QOstrixString(source).text();
        // Setting equal text would still reset the cursor and the undo history of the editor.
        if (w->textEditScriptDescription->toPlainText() != text) {
            // QTextEdit emits textChanged for changes made by code as well. Unblocked, merely
            // showing an inherited script would run slotScriptContentChanged, and ownScript would
            // then give the element a copy nobody asked for.
            const QSignalBlocker blocker(w->textEditScriptDescription);
            w->textEditScriptDescription->setPlainText(text);
        }
    }
}

// Returns a script that can be changed without touching an inherited one, creating it when needed;
// callers must get their script here before they edit it. A script that is present and not derived
// is returned as it is, a derived one is copied, and if there is none an empty one is created. On
// failure the error is reported and null returned.
Script *ScriptElementTreeItem::ownScript()
{
    bool derived = false;
    Script *script = nullptr;
    RC rc = StructureElementScriptQueryScriptDerived(m_element, &derived);
    if (!rc)
        rc = StructureElementScriptQueryScript(m_element, &script);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    if (script && !derived)
        return script;
    // The element gets a script of its own: a copy of the inherited one, or
    // a new one.
    Script *own = nullptr;
    rc = script ? ScriptCreateCopy(&own, script) : ScriptCreate(&own);
    if (!rc)
        rc = StructureElementScriptSetScript(m_element, own);
    if (own)
        ScriptDestroy(own); // the element holds its own reference
    // Asked again because own was given up above: the pointer handed out has to be the one the
    // element holds.
    if (!rc)
        rc = StructureElementScriptQueryScript(m_element, &script);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    return script;
}

void ScriptElementTreeItem::slotScriptLanguageChanged(int index)
{
    const OptionsScriptWidgets *w = page();
    // ownScript has to succeed before the language is set, otherwise the change would concern a
    // script that the element only inherits.
    if (!w || index < 0 || !ownScript())
        return;
    m_editingWidget = w->comboBoxScriptLanguage;
    commitFlag(StructureElementScriptSetLanguage(m_element, languageOfIndex(index)));
}

void ScriptElementTreeItem::slotScriptContentChanged()
{
    const OptionsScriptWidgets *w = page();
    if (!w)
        return;
    // Read first: giving the element its own script refreshes the page.
    const QString text = w->textEditScriptDescription->toPlainText();
    // Set before ownScript, whose refresh would otherwise replace the typed text with the old
    // source.
    m_editingWidget = w->textEditScriptDescription;
    Script *script = ownScript();
    if (!script)
        return;
    // Set once more so that the mark holds for this commit too, whatever the refresh during
    // ownScript did with it.
    m_editingWidget = w->textEditScriptDescription;
    commitValueChange(m_element, ELEMENT_CHANGE_SCRIPT, [&] {
        QOstrixString source(text);
        return ScriptSetSource(script, source.coreString());
    });
}

// ================================================================ grammar reference

GrammarRefElementTreeItem::GrammarRefElementTreeItem(GrammarTreeModel *model, StructureElement *element)
    : ElementTreeItem(model, element, ElementTreeItem::iconPathFor(ELEMENT_GRAMMAR_REF))
{
}

const OptionsGrammarRefWidgets *GrammarRefElementTreeItem::page() const
{
    return m_attached && m_model ? m_model->grammarRefOptions() : nullptr;
}

void GrammarRefElementTreeItem::attachOptions()
{
    ElementTreeItem::attachOptions();
    const OptionsGrammarRefWidgets *w = page();
    if (!w || !m_element)
        return;
    connect(w->pushButtonGrammarRefSelect, &QPushButton::clicked, this,
            &GrammarRefElementTreeItem::slotGrammarRefFileNameSelectClicked);
    connect(w->lineEditGrammarRefExtension, &QLineEdit::editingFinished, this,
            &GrammarRefElementTreeItem::slotGrammarRefExtensionChanged);
    connect(w->lineEditGrammarRefUTI, &QLineEdit::editingFinished, this,
            &GrammarRefElementTreeItem::slotGrammarRefUTIChanged);
    // The three text fields report only when editing is finished, so a half-typed file name, UTI
    // or extension never reaches the element.
    connect(w->lineEditGrammarRefFileName, &QLineEdit::editingFinished, this,
            &GrammarRefElementTreeItem::slotGrammarRefFileNameEdited);
    chainTabOrderFromRepeat(w->lineEditGrammarRefFileName);
    refreshPage();
}

void GrammarRefElementTreeItem::detachOptions()
{
    if (const OptionsGrammarRefWidgets *w = page())
        disconnectAll(this, {w->pushButtonGrammarRefSelect, w->lineEditGrammarRefExtension, w->lineEditGrammarRefUTI,
                             w->lineEditGrammarRefFileName});
    ElementTreeItem::detachOptions();
}

void GrammarRefElementTreeItem::elementChange(int32_t code)
{
    ElementTreeItem::elementChange(code);
    if (page() && (code == ELEMENT_CHANGE_GRAMMAR_REF_FILE_NAME || code == ELEMENT_CHANGE_GRAMMAR_REF_UTI ||
                   code == ELEMENT_CHANGE_GRAMMAR_REF_FILE_EXTENSION || code == ELEMENT_CHANGE_PARENT))
        refreshPage();
}

void GrammarRefElementTreeItem::refreshPage()
{
    const OptionsGrammarRefWidgets *w = page();
    if (!w)
        return;
    HSTRING fileName = nullptr, uti = nullptr, extension = nullptr;
    StructureElementGrammarRefQueryFileName(m_element, &fileName);
    StructureElementGrammarRefQueryUTI(m_element, &uti);
    StructureElementGrammarRefQueryFileExtension(m_element, &extension);
    if (mayWrite(w->lineEditGrammarRefFileName))
        setText(w->lineEditGrammarRefFileName, QOstrixString(fileName).text());
    if (mayWrite(w->lineEditGrammarRefUTI))
        setText(w->lineEditGrammarRefUTI, QOstrixString(uti).text());
    if (mayWrite(w->lineEditGrammarRefExtension))
        setText(w->lineEditGrammarRefExtension, QOstrixString(extension).text());
}

// Common path of the three fields, which differ only in the setter passed in. An unmodified field
// is skipped, so text placed there by refreshPage is not written back when the focus merely passes
// through. A field holding only spaces counts as empty after trimming.
void GrammarRefElementTreeItem::commitText(QLineEdit *field, RC (*setter)(StructureElement *, HSTRING))
{
    if (!field || !field->isModified())
        return;
    field->setModified(false);
    const QString text = field->text().trimmed();
    // An emptied field takes the attribute away.
    QOstrixString coreText(text);
    m_editingWidget = field;
    commitFlag(setter(m_element, text.isEmpty() ? nullptr : coreText.coreString()));
}

void GrammarRefElementTreeItem::slotGrammarRefFileNameEdited()
{
    if (const OptionsGrammarRefWidgets *w = page())
        commitText(w->lineEditGrammarRefFileName, &StructureElementGrammarRefSetFileName);
}

void GrammarRefElementTreeItem::slotGrammarRefUTIChanged()
{
    if (const OptionsGrammarRefWidgets *w = page())
        commitText(w->lineEditGrammarRefUTI, &StructureElementGrammarRefSetUTI);
}

void GrammarRefElementTreeItem::slotGrammarRefExtensionChanged()
{
    if (const OptionsGrammarRefWidgets *w = page())
        commitText(w->lineEditGrammarRefExtension, &StructureElementGrammarRefSetFileExtension);
}

// Stores a file of the grammars folder by its bare name and another one by its full path with
// symbolic links resolved. The path must name an existing file, since canonicalFilePath returns an
// empty string otherwise.
void GrammarRefElementTreeItem::chooseGrammarFile(const QString &path)
{
    const QString folder = GrammarManager::grammarsFolder().absolutePath();
    const QFileInfo chosen(path);
    // The slash keeps a folder with a similar name from matching. If the folder is /g/grammars,
    // then /g/grammars/a.grammar is stored as a.grammar, while /g/grammars2/a.grammar keeps its
    // whole path.
    const QString stored = chosen.absoluteFilePath().startsWith(folder + QLatin1Char('/'))
                               ? chosen.fileName()
                               : chosen.canonicalFilePath();
    QOstrixString coreName(stored);
    if (!commitFlag(StructureElementGrammarRefSetFileName(m_element, coreName.coreString())))
        return;
    // The field shows what was stored at once.
    if (const OptionsGrammarRefWidgets *w = page())
        setText(w->lineEditGrammarRefFileName, stored);
}

void GrammarRefElementTreeItem::slotGrammarRefFileNameSelectClicked()
{
    const QString path = QFileDialog::getOpenFileName(nullptr, tr("Select grammar"),
                                                      GrammarManager::grammarsFolder().absolutePath(),
                                                      tr("Grammars (*.grammar)"));
    // The path is empty when the dialog was cancelled, and the reference then stays as it was.
    if (!path.isEmpty())
        chooseGrammarFile(path);
}

// ================================================================ structure reference

StructRefElementTreeItem::StructRefElementTreeItem(GrammarTreeModel *model, StructureElement *element)
    : ElementTreeItem(model, element, ElementTreeItem::iconPathFor(ELEMENT_STRUCTURE_REF))
{
}

const OptionsStructRefWidgets *StructRefElementTreeItem::page() const
{
    return m_attached && m_model ? m_model->structRefOptions() : nullptr;
}

void StructRefElementTreeItem::attachOptions()
{
    ElementTreeItem::attachOptions();
    const OptionsStructRefWidgets *w = page();
    if (!w || !m_element)
        return;
    connect(w->comboBoxStructure, QOverload<int>::of(&QComboBox::activated), this,
            &StructRefElementTreeItem::slotStructureRefChanged);
    chainTabOrderFromRepeat(w->comboBoxStructure);
    refreshPage();
}

void StructRefElementTreeItem::detachOptions()
{
    if (const OptionsStructRefWidgets *w = page())
        disconnectAll(this, {w->comboBoxStructure});
    ElementTreeItem::detachOptions();
}

void StructRefElementTreeItem::elementChange(int32_t code)
{
    ElementTreeItem::elementChange(code);
    if (page() && code == ELEMENT_CHANGE_REFERENCED_STRUCTURE)
        refreshPage();
}

// Refills the whole list, because structures may have come or gone, and then selects the
// referenced one by its exact name. If the name is not in the list, the selection stays as filling
// left it.
void StructRefElementTreeItem::refreshPage()
{
    const OptionsStructRefWidgets *w = page();
    if (!w || !m_model)
        return;
    HSTRING name = nullptr;
    StructureElementStructureRefQueryStructureName(m_element, &name);
    const QSignalBlocker blocker(w->comboBoxStructure);
    w->comboBoxStructure->clear();
    m_model->fillStructureCombo(w->comboBoxStructure);
    const int index = w->comboBoxStructure->findText(QOstrixString(name).text());
    if (index >= 0)
        w->comboBoxStructure->setCurrentIndex(index);
}

// Harmless for a row that is not attached, as refreshPage returns when there is no page.
void StructRefElementTreeItem::slotBaseStructureCountChanged() { refreshPage(); }

void StructRefElementTreeItem::slotStructureRefChanged(int index)
{
    const OptionsStructRefWidgets *w = page();
    if (!w || index < 0)
        return;
    // The entries carry the StructureElement of a structure as a void pointer, so the structure
    // itself has to be queried from it. The pointers are as current as the last refill, which is
    // why a change in the number of structures refreshes the list.
    auto *structureElement = static_cast<StructureElement *>(w->comboBoxStructure->itemData(index).value<void *>());
    HSTRUCTURE structure = nullptr;
    // The query goes through commitFlag only for its result check; nothing is changed in the
    // element until the setter below.
    if (!structureElement || !commitFlag(StructureElementStructureQueryStructure(structureElement, &structure)))
        return;
    m_editingWidget = w->comboBoxStructure;
    commitFlag(StructureElementStructureRefSetStructure(m_element, structure));
}
