/*
 * Ties a number element of the grammar to the widgets of the number options page. attachOptions
 * connects the widgets and fills them; a user's edit then runs through a slot into a core setter,
 * and elementChange reads the changed values back into the page. page() is null while the item is
 * not attached, which the refreshing methods take as nothing to do. Text, tables and the length
 * are rewritten only where mayWrite allows it, and the commits of typed or chosen values note
 * their widget in m_editingWidget before they call the core. Refused input is replaced by the
 * stored value before refuse gets the reason.
 */
#include "GrammarDocumentQT/NumberElementTreeItem.h"

#include "GrammarDocumentQT/ElementPageSupport.h"
#include "GrammarDocumentQT/FixedValuesDialog.h"
#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/QOstrixString.h"

#include "elementnumber.h"
#include "expression.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

NumberElementTreeItem::NumberElementTreeItem(GrammarTreeModel *model, StructureElement *element)
    : ElementTreeItem(model, element, ElementTreeItem::iconPathFor(ELEMENT_NUMBER))
{
}

// The widgets come from the model, not from the item, so an item may touch them only while
// m_attached is set. Callers have to test for null.
const OptionsNumberWidgets *NumberElementTreeItem::page() const
{
    return m_attached && m_model ? m_model->numberOptions() : nullptr;
}

// The inverse of indexOfDisplay for rows 0 to 3: row 2 gives octal, and octal gives row 2. A row
// outside that range gives the value 0 cast to the enum.
NUMBER_DISPLAY_TYPE NumberElementTreeItem::displayOfIndex(int index)
{
    static const NUMBER_DISPLAY_TYPE displays[] = {NUMBER_DISPLAY_DECIMAL, NUMBER_DISPLAY_HEX, NUMBER_DISPLAY_OCTAL,
                                                   NUMBER_DISPLAY_BINARY};
    return index >= 0 && index < 4 ? displays[index] : NUMBER_DISPLAY_TYPE(0);
}

int NumberElementTreeItem::indexOfDisplay(NUMBER_DISPLAY_TYPE display)
{
    // NUMBER_DISPLAY_EXPONENT has no row in the combo box and ends in the default, -1.
    switch (display) {
    case NUMBER_DISPLAY_DECIMAL:
        return 0;
    case NUMBER_DISPLAY_HEX:
        return 1;
    case NUMBER_DISPLAY_OCTAL:
        return 2;
    case NUMBER_DISPLAY_BINARY:
        return 3;
    default:
        return -1;
    }
}

void NumberElementTreeItem::attachOptions()
{
    // The base class runs first, as page() depends on the attached state.
    ElementTreeItem::attachOptions();
    const OptionsNumberWidgets *w = page();
    if (!w || !m_element)
        return;
    // activated is emitted for a user's choice and not when the program sets the index, so
    // refreshPage does not commit what it shows.
    connect(w->comboBoxNumberType, QOverload<int>::of(&QComboBox::activated), this,
            &NumberElementTreeItem::slotNumberTypeChanged);
    connect(w->checkBoxNumberTypeDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberTypeDerivedChanged);
    // A size picked from the list is complete, so it is committed as final, unlike the keystrokes
    // connected next.
    connect(w->comboBoxNumberLenSize, QOverload<int>::of(&QComboBox::activated), this,
            [this, w](int index) { commitNumberLength(w->comboBoxNumberLenSize->itemText(index), true); });
    // lineEdit() is null if the combo box is not editable. textEdited reports the user's typing
    // and not text set by the program.
    if (w->comboBoxNumberLenSize->lineEdit())
        connect(w->comboBoxNumberLenSize->lineEdit(), &QLineEdit::textEdited, this,
                &NumberElementTreeItem::slotNumberLengthChanged);
    connect(w->comboBoxNumberLenType, QOverload<int>::of(&QComboBox::activated), this,
            &NumberElementTreeItem::slotNumberLengthTypeChanged);
    connect(w->checkBoxNumberLengthDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberLengthDerivedChanged);
    connect(w->checkBoxNumberEndiannessDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberEndiannessDerivedChanged);
    connect(w->checkBoxNumberSignedDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberSignedDerivedChanged);
    connect(w->checkBoxNumberDisplayDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberDisplayDerivedChanged);
    connect(w->checkBoxNumberMinDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberMinValueDerivedChanged);
    connect(w->checkBoxNumberMaxDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberMaxValueDerivedChanged);
    connect(w->checkBoxNumberValueDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberValueDerivedChanged);
    connect(w->checkBoxNumberFixedDerived, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberFixedValuesDerivedChanged);
    connect(w->comboBoxNumberEndianness, QOverload<int>::of(&QComboBox::activated), this,
            &NumberElementTreeItem::slotNumberEndiannessChanged);
    connect(w->comboBoxNumberSigned, QOverload<int>::of(&QComboBox::activated), this,
            &NumberElementTreeItem::slotNumberSignedChanged);
    connect(w->comboBoxNumberDisplay, QOverload<int>::of(&QComboBox::activated), this,
            &NumberElementTreeItem::slotNumberDisplayChanged);
    // editingFinished also comes when the focus leaves an untouched field, so the slots of these
    // three fields check isModified first.
    connect(w->lineEditNumberMinValue, &QLineEdit::editingFinished, this,
            &NumberElementTreeItem::slotNumberMinValueChanged);
    connect(w->lineEditNumberMaxValue, &QLineEdit::editingFinished, this,
            &NumberElementTreeItem::slotNumberMaxValueChanged);
    connect(w->lineEditNumberValue, &QLineEdit::editingFinished, this, &NumberElementTreeItem::slotNumberValueChanged);
    connect(w->tableWidgetNumberFixedValues, &QTableWidget::cellChanged, this,
            &NumberElementTreeItem::slotNumberFixedValuesChanged);
    connect(w->tableWidgetNumberFixedValues, &QTableWidget::itemSelectionChanged, this,
            &NumberElementTreeItem::numberUIEnableDisable);
    connect(w->tableWidgetNumberMasks, &QTableWidget::cellChanged, this, &NumberElementTreeItem::slotNumberMasksChanged);
    connect(w->tableWidgetNumberMasks, &QTableWidget::itemSelectionChanged, this,
            &NumberElementTreeItem::numberUIEnableDisable);
    connect(w->pushButtonNumberFixedValuesAdd, &QPushButton::clicked, this,
            &NumberElementTreeItem::slotNumberFixedValuesAddClicked);
    connect(w->pushButtonNumberFixedValuesDel, &QPushButton::clicked, this,
            &NumberElementTreeItem::slotNumberFixedValuesDelClicked);
    connect(w->pushButtonNumberMasksDel, &QPushButton::clicked, this,
            &NumberElementTreeItem::slotNumberMasksDelClicked);
    // The page may come without the dialog. Its signals only make the mask table be read again.
    if (w->fixedValuesDialog) {
        connect(w->fixedValuesDialog, &FixedValuesDialog::sigValueAdded, this,
                &NumberElementTreeItem::slotNumberMasksAdded);
        connect(w->fixedValuesDialog, &FixedValuesDialog::sigValueModified, this,
                &NumberElementTreeItem::slotNumberMasksModified);
    }
    connect(w->checkBoxNumberMustMatch, &QCheckBox::toggled, this,
            &NumberElementTreeItem::slotNumberFixedValuesMustMatchChanged);
    // Numbers were already committed while they were typed. What is left for Enter or the loss of
    // focus is a length that is valid but not a number, and the refusal of an invalid one.
    if (QLineEdit *sizeField = w->comboBoxNumberLenSize->lineEdit())
        connect(sizeField, &QLineEdit::editingFinished, this, [this, w] {
            const LengthText typed = readLengthText(w->comboBoxNumberLenSize->currentText());
            if (!typed.valid) {
                // The mark has to go before refreshLength, which asks mayWrite whether it may
                // replace the text the user has just left.
                m_editingWidget = nullptr;
                refreshLength();
                refuse(w->comboBoxNumberLenSize, typed.why);
            } else if (!typed.isNumber) {
                commitNumberLength(w->comboBoxNumberLenSize->currentText(), true);
            }
        });
    chainTabOrderFromRepeat(w->comboBoxNumberType);
    // refreshPage sets the length's derived state but not the length itself, hence the second
    // call.
    refreshPage();
    refreshLength();
}

void NumberElementTreeItem::detachOptions()
{
    // Holds the sender of each connection made in attachOptions; a connection added there needs
    // its widget here. Otherwise this item would keep answering the page: slots such as
    // slotNumberSignedDerivedChanged write to the element without asking page(), and attaching
    // again would connect the widget twice. It runs before the base class detaches, while page()
    // still gives the widgets.
    if (const OptionsNumberWidgets *w = page()) {
        disconnectAll(this, {w->comboBoxNumberType, w->checkBoxNumberTypeDerived, w->comboBoxNumberLenSize,
                             w->comboBoxNumberLenType, w->checkBoxNumberLengthDerived,
                             w->checkBoxNumberEndiannessDerived, w->checkBoxNumberSignedDerived,
                             w->checkBoxNumberDisplayDerived, w->checkBoxNumberMinDerived, w->checkBoxNumberMaxDerived,
                             w->checkBoxNumberValueDerived, w->checkBoxNumberFixedDerived, w->comboBoxNumberEndianness,
                             w->comboBoxNumberSigned, w->comboBoxNumberDisplay, w->lineEditNumberMinValue,
                             w->lineEditNumberMaxValue, w->lineEditNumberValue, w->tableWidgetNumberFixedValues,
                             w->tableWidgetNumberMasks, w->pushButtonNumberFixedValuesAdd,
                             w->pushButtonNumberFixedValuesDel, w->pushButtonNumberMasksDel,
                             w->checkBoxNumberMustMatch, w->comboBoxNumberLenSize->lineEdit(),
                             w->fixedValuesDialog});
    }
    ElementTreeItem::detachOptions();
}

bool NumberElementTreeItem::rename(const QString &name)
{
    const bool renamed = ElementTreeItem::rename(name);
    // The value field shows the element's name as its placeholder, so it has to follow a new name.
    refreshValueField();
    return renamed;
}

void NumberElementTreeItem::elementChange(int32_t code)
{
    ElementTreeItem::elementChange(code);
    if (!page())
        return;
    // Masks have a table of their own and are refilled alone. The other codes listed read the
    // whole page again, because one property can change how others show: the type, for example,
    // decides how the fixed values are written and whether the display can be chosen.
    switch (code) {
    case ELEMENT_CHANGE_MASKS:
        fillMasks();
        break;
    case ELEMENT_CHANGE_FIXED_VALUES:
    case ELEMENT_CHANGE_FIXED_VALUE_NAME:
    case ELEMENT_CHANGE_FIXED_VALUES_DERIVED:
    case ELEMENT_CHANGE_MIN_VALUE:
    case ELEMENT_CHANGE_MAX_VALUE:
    case ELEMENT_CHANGE_NUMBER_TYPE:
    case ELEMENT_CHANGE_NUMBER_TYPE_DERIVED:
    case ELEMENT_CHANGE_SIGNED:
    case ELEMENT_CHANGE_SIGNED_DERIVED:
    case ELEMENT_CHANGE_MUST_MATCH:
    case ELEMENT_CHANGE_VALUE_EXPRESSION:
    case ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED:
    case ELEMENT_CHANGE_DISPLAY:
    case ELEMENT_CHANGE_DISPLAY_DERIVED:
    case ELEMENT_CHANGE_ENDIANNESS:
    case ELEMENT_CHANGE_ENDIANNESS_DERIVED:
    case ELEMENT_CHANGE_PARENT:
        refreshPage();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- refresh

void NumberElementTreeItem::refreshPage()
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    NUMBER_TYPE type = NUMBER_INTEGER;
    SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED;
    ENDIAN_TYPE endianness = ENDIAN_BIG;
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    bool typeDerived = false, lengthDerived = false, endianDerived = false, signedDerived = false,
         displayDerived = false, fixedDerived = false, mustMatch = false;
    // The queries run as a chain in which the first failure skips the rest. The widgets are
    // written after the chain, so a failure leaves the page as it was rather than half updated.
    RC rc = StructureElementNumberQueryType(m_element, &type);
    if (!rc)
        rc = StructureElementNumberQueryTypeDerived(m_element, &typeDerived);
    if (!rc)
        rc = StructureElementNumberQueryLengthDerived(m_element, &lengthDerived);
    if (!rc)
        rc = StructureElementNumberQueryEndianess(m_element, &endianness);
    if (!rc)
        rc = StructureElementNumberQueryEndianessDerived(m_element, &endianDerived);
    if (!rc)
        rc = StructureElementNumberQuerySigned(m_element, &signedType);
    if (!rc)
        rc = StructureElementNumberQuerySignedDerived(m_element, &signedDerived);
    if (!rc)
        rc = StructureElementNumberQueryDisplay(m_element, &display);
    if (!rc)
        rc = StructureElementNumberQueryDisplayDerived(m_element, &displayDerived);
    if (!rc)
        rc = StructureElementQueryFixedValuesDerived(m_element, &fixedDerived);
    if (!rc)
        rc = StructureElementQueryMustMatch(m_element, &mustMatch);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Row 0 stands for NUMBER_INTEGER and the rows follow the enum; slotNumberTypeChanged adds the
    // same offset back. Endianness and signedness work alike, counted from ENDIAN_BIG and
    // SIGNED_TYPE_UNSIGNED.
    setIndex(w->comboBoxNumberType, int(type) - NUMBER_INTEGER);
    showDerived(w->checkBoxNumberTypeDerived, w->comboBoxNumberType, typeDerived);
    showDerived(w->checkBoxNumberLengthDerived, w->comboBoxNumberLenType, lengthDerived);
    // The length has two fields but showDerived takes one, so the size box is switched by hand.
    w->comboBoxNumberLenSize->setEnabled(!lengthDerived);
    // A value below the first row's has no row, and the box then keeps its index.
    if (endianness >= ENDIAN_BIG)
        setIndex(w->comboBoxNumberEndianness, int(endianness) - ENDIAN_BIG);
    showDerived(w->checkBoxNumberEndiannessDerived, w->comboBoxNumberEndianness, endianDerived, true);
    if (signedType >= SIGNED_TYPE_UNSIGNED)
        setIndex(w->comboBoxNumberSigned, int(signedType) - SIGNED_TYPE_UNSIGNED);
    showDerived(w->checkBoxNumberSignedDerived, w->comboBoxNumberSigned, signedDerived, true);
    setIndex(w->comboBoxNumberDisplay, indexOfDisplay(display));
    showDerived(w->checkBoxNumberDisplayDerived, w->comboBoxNumberDisplay, displayDerived);
    // A floating-point number always shows in decimal.
    if (type == NUMBER_FLOAT)
        w->comboBoxNumberDisplay->setEnabled(false);
    refreshBound(false);
    refreshBound(true);
    refreshValueField();
    showDerived(w->checkBoxNumberFixedDerived, w->tableWidgetNumberFixedValues, fixedDerived);
    setChecked(w->checkBoxNumberMustMatch, mustMatch);
    fillFixedValues();
    fillMasks();
}

// The text of a value after conversion to the element's present form. If the conversion gives
// nothing, the error is reported and the value is shown as it stands.
QString NumberElementTreeItem::shownNumber(Value *value, NUMBER_DISPLAY_TYPE display) const
{
    // As the mapping compares it and the file keeps it: in the element's
    // type and signedness as they are now.
    Value *formed = nullptr;
    RC rc = StructureElementNumberValueInForm(m_element, value, &formed);
    if (rc)
        REPORT_RC(rc);
    // The converted value belongs to this method, and the text has to be made before it is
    // destroyed.
    const QString text = numberText(formed ? formed : value, display);
    if (formed)
        ValueDestroy(formed);
    return text;
}

// Shows one bound, the maximum or the minimum. No value means no bound and gives an empty field,
// which commitBound reads back the same way.
void NumberElementTreeItem::refreshBound(bool maximum)
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    QLineEdit *field = maximum ? w->lineEditNumberMaxValue : w->lineEditNumberMinValue;
    Value *value = nullptr;
    bool derived = false;
    RC rc = maximum ? StructureElementQueryMaxValue(m_element, &value) : StructureElementQueryMinValue(m_element, &value);
    if (!rc)
        rc = maximum ? StructureElementQueryMaxValueDerived(m_element, &derived)
                     : StructureElementQueryMinValueDerived(m_element, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Only the text waits for mayWrite; the derived box is updated even while the field is being
    // edited. Bounds show in decimal whatever the element's display, because commitBound reads
    // them in decimal.
    if (mayWrite(field))
        setText(field, value ? shownNumber(value, NUMBER_DISPLAY_DECIMAL) : QString());
    showDerived(maximum ? w->checkBoxNumberMaxDerived : w->checkBoxNumberMinDerived, field, derived);
}

void NumberElementTreeItem::refreshValueField()
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    Expression *expression = nullptr;
    bool derived = false;
    RC rc = StructureElementNumberQueryValueExpression(m_element, &expression);
    if (!rc)
        rc = StructureElementNumberQueryValueExpressionDerived(m_element, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // The placeholder appears while the field is empty and says that the value is then the element
    // itself. slotNumberValueChanged keeps to the same rule.
    if (mayWrite(w->lineEditNumberValue)) {
        setText(w->lineEditNumberValue, expressionText(expression));
        w->lineEditNumberValue->setPlaceholderText(nameText());
    }
    showDerived(w->checkBoxNumberValueDerived, w->lineEditNumberValue, derived);
}

// Offers the sizes that fit the unit and keeps the text the box had, which clear() would have
// wiped.
void NumberElementTreeItem::fillSizeBox(int unit)
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    // The blocker silences the combo box but not its line edit, which is an object of its own. The
    // flag covers that side, since commitNumberLength returns while it is set.
    m_refillingLengthBox = true;
    const QSignalBlocker blocker(w->comboBoxNumberLenSize);
    const QString text = w->comboBoxNumberLenSize->currentText();
    w->comboBoxNumberLenSize->clear();
    w->comboBoxNumberLenSize->addItems(lengthSizes(unit));
    w->comboBoxNumberLenSize->setCurrentText(text);
    m_refillingLengthBox = false;
}

void NumberElementTreeItem::refreshLength()
{
    const OptionsNumberWidgets *w = page();
    // Neither the size nor its unit is touched while the size box may not be written.
    if (!w || !mayWrite(w->comboBoxNumberLenSize))
        return;
    int64_t number = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC rc = StructureElementNumberQueryLength(m_element, &number, &text, nullptr, &unit);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Here the unit's value is the row itself, without an offset. The list is rebuilt only for
    // another unit or when it is still empty.
    if (w->comboBoxNumberLenType->currentIndex() != int(unit) || w->comboBoxNumberLenSize->count() == 0) {
        setIndex(w->comboBoxNumberLenType, int(unit));
        fillSizeBox(int(unit));
    }
    const QSignalBlocker blocker(w->comboBoxNumberLenSize);
    // Comes last, as fillSizeBox puts the old text back into the box.
    w->comboBoxNumberLenSize->setCurrentText(lengthShown(number, text));
}

void NumberElementTreeItem::fillFixedValues()
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    NUMBER_TYPE type = NUMBER_INTEGER;
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    StructureElementNumberQueryType(m_element, &type);
    StructureElementNumberQueryDisplay(m_element, &display);
    QTableWidget *table = w->tableWidgetNumberFixedValues;
    if (!mayWrite(table))
        return;
    // Without the blocker, filling the rows would emit cellChanged, and
    // slotNumberFixedValuesChanged would take the new cells for edits.
    const QSignalBlocker blocker(table);
    table->setRowCount(0);
    int32_t count = 0;
    RC rc = StructureElementQueryFixedValueCount(m_element, &count);
    for (int32_t i = 0; !rc && i < count; ++i) {
        Value *value = nullptr;
        rc = StructureElementQueryFixedValueByIndex(m_element, i, &value);
        if (rc)
            break;
        HSTRING name = nullptr;
        ValueQueryName(value, &name);
        // A floating-point value is written in decimal whatever the display says. For other types
        // the exponent display leaves the cell empty, and slotNumberFixedValuesChanged refuses an
        // entry under that display.
        const QString shown = type == NUMBER_FLOAT ? shownNumber(value, NUMBER_DISPLAY_DECIMAL)
                              : display == NUMBER_DISPLAY_EXPONENT ? QString()
                                                                   : shownNumber(value, display);
        // The row keeps the value's handle, so that an edited cell can be traced to the core's
        // object.
        appendRow(table, QOstrixString(name).text(), value, shown);
    }
    if (rc)
        REPORT_RC(rc);
    // The blocker also held back itemSelectionChanged, so the buttons are set by hand after the
    // rows were replaced.
    numberUIEnableDisable();
}

void NumberElementTreeItem::fillMasks()
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    QTableWidget *table = w->tableWidgetNumberMasks;
    if (!mayWrite(table))
        return;
    const QSignalBlocker blocker(table);
    table->setRowCount(0);
    int32_t count = 0;
    RC rc = StructureElementNumberQueryMaskCount(m_element, &count);
    // Rows are added in the order of the core's index, so a row number is also a mask's index;
    // slotNumberMasksDelClicked relies on this.
    for (int32_t i = 0; !rc && i < count; ++i) {
        Mask *mask = nullptr;
        rc = StructureElementNumberQueryMaskByIndex(m_element, i, &mask);
        if (rc)
            break;
        HSTRING name = nullptr;
        uint64_t bits = 0;
        MaskQueryName(mask, &name);
        MaskQueryValue(mask, &bits);
        // A mask of 255 shows as 0xff, without leading zeros.
        appendRow(table, QOstrixString(name).text(), mask, QStringLiteral("0x%1").arg(bits, 0, 16));
    }
    if (rc)
        REPORT_RC(rc);
    numberUIEnableDisable();
}

// Deleting and editing need a selected row, so these buttons follow the selection. The add button
// depends on no row and is left alone.
void NumberElementTreeItem::numberUIEnableDisable()
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    const bool fixedChosen = w->tableWidgetNumberFixedValues->rowCount() > 0 &&
                             !w->tableWidgetNumberFixedValues->selectedItems().isEmpty();
    const bool maskChosen =
        w->tableWidgetNumberMasks->rowCount() > 0 && !w->tableWidgetNumberMasks->selectedItems().isEmpty();
    w->pushButtonNumberFixedValuesDel->setEnabled(fixedChosen);
    w->pushButtonNumberMasksEdit->setEnabled(maskChosen);
    w->pushButtonNumberMasksDel->setEnabled(maskChosen);
}

// ---------------------------------------------------------------- commits

void NumberElementTreeItem::slotNumberTypeChanged(int index)
{
    const OptionsNumberWidgets *w = page();
    if (!w || index < 0)
        return;
    // Noted before the setter, so that a refresh set off by the change already finds the widget
    // marked.
    m_editingWidget = w->comboBoxNumberType;
    RC rc = StructureElementNumberSetType(m_element, NUMBER_TYPE(index + NUMBER_INTEGER));
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // A floating-point number shows in decimal.
    if (index + NUMBER_INTEGER == NUMBER_FLOAT) {
        // Setting the index by program emits no activated signal, so the slot is called directly
        // to store decimal in the element too. Going back to an integer later does not bring the
        // former display back.
        setIndex(w->comboBoxNumberDisplay, 0);
        slotNumberDisplayChanged(0);
    }
    // The display can be chosen when the type is not floating-point and the display is not
    // derived; either condition alone disables the box.
    w->comboBoxNumberDisplay->setEnabled(index + NUMBER_INTEGER != NUMBER_FLOAT &&
                                         !w->checkBoxNumberDisplayDerived->isChecked());
}

void NumberElementTreeItem::slotNumberTypeDerivedChanged(bool isDerived)
{
    const OptionsNumberWidgets *w = page();
    // The field follows the flag only if the core took it, so a failed commit does not unlock it.
    if (commitFlag(StructureElementNumberSetTypeDerived(m_element, isDerived)) && w)
        w->comboBoxNumberType->setEnabled(!isDerived);
}

// Commits a length from the size box. With final false, as for keystrokes, only a number goes
// through, since other text may be half typed; with final true such text is committed as well.
// Invalid text is dropped here without a message, which is left to the editingFinished handler.
void NumberElementTreeItem::commitNumberLength(const QString &text, bool final)
{
    const OptionsNumberWidgets *w = page();
    if (!w || m_refillingLengthBox)
        return;
    const LengthText typed = readLengthText(text);
    if (!typed.valid || (!typed.isNumber && !final))
        return;
    const int unit = w->comboBoxNumberLenType->currentIndex();
    int64_t number = 0;
    HSTRING current = nullptr;
    LENGTH_UNIT currentUnit = LENGTH_UNIT_BYTES;
    // A length equal to the stored one is not set again, for example when Enter and then the loss
    // of focus both finish the same text. With 4 bytes stored, typing 4 in bytes returns here,
    // while 4 with the unit box on another unit goes on. If the query fails, the length is
    // committed.
    if (!StructureElementNumberQueryLength(m_element, &number, &current, nullptr, &currentUnit) &&
        int(currentUnit) == unit &&
        (current ? QOstrixString(current).text() == text.trimmed() : typed.isNumber && number == typed.number))
        return;
    m_editingWidget = w->comboBoxNumberLenSize;
    // The text has to outlive the call below, which gets its core string when the length is not a
    // number.
    QOstrixString coreText(text.trimmed());
    // The core keeps a length the type can have (1 to 8 bytes, 1 to 64 bits).
    RC rc = StructureElementNumberSetLength(m_element, typed.number, typed.isNumber ? nullptr : coreText.coreString(),
                                            unit);
    if (rc)
        REPORT_RC(rc);
}

void NumberElementTreeItem::slotNumberLengthChanged(const QString &text)
{
    // Typed: every keystroke that leaves a whole length.
    commitNumberLength(text, false);
}

void NumberElementTreeItem::slotNumberLengthTypeChanged(int index)
{
    const OptionsNumberWidgets *w = page();
    if (!w || index < 0)
        return;
    // The choice is compared with the element's unit and not with the box, which already shows the
    // new row.
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC rc = StructureElementNumberQueryLengthUnit(m_element, &unit);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (int(unit) == index)
        return;
    fillSizeBox(index);
    // The core converts a numeric length to the new unit.
    rc = StructureElementNumberSetLengthUnit(m_element, index);
    if (rc)
        REPORT_RC(rc);
}

void NumberElementTreeItem::slotNumberLengthDerivedChanged(bool isDerived)
{
    const OptionsNumberWidgets *w = page();
    // Both halves of the length, size and unit, are locked or freed together.
    if (commitFlag(StructureElementNumberSetLengthDerived(m_element, isDerived)) && w) {
        w->comboBoxNumberLenSize->setEnabled(!isDerived);
        w->comboBoxNumberLenType->setEnabled(!isDerived);
    }
}

void NumberElementTreeItem::slotNumberEndiannessChanged(int index)
{
    const OptionsNumberWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxNumberEndianness;
    // Row 0 is ENDIAN_BIG, the offset refreshPage takes off.
    commitFlag(StructureElementNumberSetEndianess(m_element, ENDIAN_TYPE(index + ENDIAN_BIG)));
}

void NumberElementTreeItem::slotNumberEndiannessDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementNumberSetEndianessDerived(m_element, isDerived));
    // Derived or not, the endianness itself may now be another one, so the page is read again
    // instead of just switching the field. The signedness and display slots do the same.
    refreshPage();
}

void NumberElementTreeItem::slotNumberSignedChanged(int index)
{
    const OptionsNumberWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxNumberSigned;
    commitFlag(StructureElementNumberSetSigned(m_element, SIGNED_TYPE(index + SIGNED_TYPE_UNSIGNED)));
}

void NumberElementTreeItem::slotNumberSignedDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementNumberSetSignedDerived(m_element, isDerived));
    refreshPage();
}

void NumberElementTreeItem::slotNumberDisplayChanged(int index)
{
    const OptionsNumberWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxNumberDisplay;
    // On failure the table keeps its rows in the old radix, which is still the element's.
    if (commitFlag(StructureElementNumberSetDisplay(m_element, displayOfIndex(index))))
        fillFixedValues(); // the values show in the new radix
}

void NumberElementTreeItem::slotNumberDisplayDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementNumberSetDisplayDerived(m_element, isDerived));
    refreshPage();
}

// Shared by both bounds. A new value belongs to this method until the element has taken it, so the
// paths that fail after its creation destroy it.
void NumberElementTreeItem::commitBound(bool maximum)
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    QLineEdit *field = maximum ? w->lineEditNumberMaxValue : w->lineEditNumberMinValue;
    if (!field->isModified())
        return;
    // Cleared before anything can be refused, so that a second editingFinished for the same text
    // does nothing.
    field->setModified(false);
    const QString text = field->text().trimmed();
    Value *value = nullptr;
    if (!text.isEmpty()) {
        // The bound is read in decimal, as the field shows it.
        RC rc = ValueCreate(&value);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        QString why;
        if (!readNumber(text, value, &why, NUMBER_DISPLAY_DECIMAL)) {
            ValueDestroy(value);
            // Puts the stored bound back into the field. This happens before the field is marked
            // as being edited.
            refreshBound(maximum);
            refuse(field, why);
            return;
        }
    }
    // An emptied field takes the bound away; the element takes over the value.
    m_editingWidget = field;
    // For emptied text the value is still null here, so the same call both sets and removes a
    // bound: " 10 " is trimmed and stored as 10, and blanks alone remove it.
    RC rc = maximum ? StructureElementSetMaxValue(m_element, value) : StructureElementSetMinValue(m_element, value);
    if (rc) {
        REPORT_RC(rc);
        if (value)
            ValueDestroy(value);
    }
}

void NumberElementTreeItem::slotNumberMinValueChanged() { commitBound(false); }

void NumberElementTreeItem::slotNumberMaxValueChanged() { commitBound(true); }

void NumberElementTreeItem::slotNumberMinValueDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementSetMinValueDerived(m_element, isDerived));
    // The flag can change the bound as well as the field's state, so both are read again. One
    // bound does not touch the other.
    refreshBound(false);
}

void NumberElementTreeItem::slotNumberMaxValueDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementSetMaxValueDerived(m_element, isDerived));
    refreshBound(true);
}

void NumberElementTreeItem::slotNumberValueChanged()
{
    const OptionsNumberWidgets *w = page();
    if (!w || !w->lineEditNumberValue->isModified())
        return;
    w->lineEditNumberValue->setModified(false);
    const QString text = w->lineEditNumberValue->text().trimmed();
    // The element's own name, or nothing, is the parsed value itself.
    const bool clear = text.isEmpty() || text == nameText();
    QOstrixString coreText(text);
    m_editingWidget = w->lineEditNumberValue;
    commitFlag(StructureElementNumberSetValueExpression(m_element, clear ? nullptr : coreText.coreString()));
}

void NumberElementTreeItem::slotNumberValueDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementNumberSetValueExpressionDerived(m_element, isDerived));
    refreshValueField();
}

void NumberElementTreeItem::slotNumberFixedValuesDerivedChanged(bool isDerived)
{
    const OptionsNumberWidgets *w = page();
    if (commitFlag(StructureElementSetFixedValuesDerived(m_element, isDerived)) && w) {
        // The table is locked or freed first, then refilled, since the flag can change which
        // values the element has.
        w->tableWidgetNumberFixedValues->setEnabled(!isDerived);
        fillFixedValues();
    }
}

void NumberElementTreeItem::slotNumberFixedValuesMustMatchChanged(bool mustMatch)
{
    const OptionsNumberWidgets *w = page();
    commitMustMatch(w ? w->checkBoxNumberMustMatch : nullptr, mustMatch);
}

// Reads text into the value by the element's present type and signedness, in the given radix. It
// returns false and gives the reason in why if the text does not fit; the value remains the
// caller's.
bool NumberElementTreeItem::readNumber(const QString &text, Value *value, QString *why, NUMBER_DISPLAY_TYPE display)
{
    NUMBER_TYPE type = NUMBER_INTEGER;
    SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED;
    StructureElementNumberQueryType(m_element, &type);
    StructureElementNumberQuerySigned(m_element, &signedType);
    return readNumberValue(text, type == NUMBER_FLOAT, signedType == SIGNED_TYPE_SIGNED, display, value, why);
}

void NumberElementTreeItem::slotNumberFixedValuesAddClicked()
{
    const OptionsNumberWidgets *w = page();
    if (!w || !addFixedValue(QStringLiteral("<name>"), [](Value *value) { return ValueSetNumberUnsigned(value, 0); }))
        return;
    QTableWidget *table = w->tableWidgetNumberFixedValues;
    {
        // The block ends the signal blocking before the new row is opened for editing, since the
        // slot depends on cellChanged to learn what is typed there.
        const QSignalBlocker blocker(table);
        fillFixedValues();
    }
    editNewRow(table);
    numberUIEnableDisable();
}

void NumberElementTreeItem::slotNumberFixedValuesDelClicked()
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    QTableWidget *table = w->tableWidgetNumberFixedValues;
    // The row is noted before the delete, because removeRow needs it afterwards. If nothing was
    // deleted, the table is left alone.
    const int row = table->currentRow();
    if (!deleteCurrentFixedValue(table))
        return;
    const QSignalBlocker blocker(table);
    table->removeRow(row);
    numberUIEnableDisable();
}

void NumberElementTreeItem::slotNumberFixedValuesChanged(int row, int col)
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    QTableWidget *table = w->tableWidgetNumberFixedValues;
    // The first function refills the table and the second commits a changed number.
    fixedValueCellChanged(
        table, row, col, [this] { fillFixedValues(); },
        [this, table](Value *value, const QString &text) {
            NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
            StructureElementNumberQueryDisplay(m_element, &display);
            // Checked on a scratch value first, so a refused text changes nothing.
            Value *scratch = nullptr;
            RC rc = ValueCreate(&scratch);
            if (rc) {
                REPORT_RC(rc);
                return;
            }
            QString why;
            const QString typed = text.trimmed();
            // The exponent display skips the reading, so why stays empty and the general message
            // below is used.
            const bool ok = display != NUMBER_DISPLAY_EXPONENT && readNumber(typed, scratch, &why, display);
            ValueDestroy(scratch);
            if (!ok) {
                // Refilling throws the refused text away and shows the stored values again.
                fillFixedValues();
                refuse(table, why.isEmpty() ? tr("This display cannot take a fixed value.") : why);
                return;
            }
            m_editingWidget = table;
            // The same text is read a second time, now into the element's own value, inside
            // commitValueChange so that the change goes out under the fixed values code.
            commitValueChange(m_element, ELEMENT_CHANGE_FIXED_VALUES, [&] {
                QString unused;
                return readNumber(typed, value, &unused, display) ? RC(RC_SUCCESS) : RC(RC_INVALID_PARAMETER);
            });
        });
}

void NumberElementTreeItem::slotNumberMasksChanged(int row, int col)
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    QTableWidget *table = w->tableWidgetNumberMasks;
    // The mask comes from the handle kept in the row, not from the row's position. Without a mask
    // or a cell there is nothing to commit.
    auto *mask = static_cast<Mask *>(rowHandle(table, row));
    QTableWidgetItem *cell = table->item(row, col);
    if (!mask || !cell)
        return;
    // Column 0 holds the name; the other one holds the bits in hexadecimal.
    if (col == 0) {
        const QString name = cell->text().trimmed();
        if (name.isEmpty()) {
            fillMasks();
            refuse(table, tr("The name of a mask must not be empty."));
            return;
        }
        m_editingWidget = table;
        // The mask is changed in place, so the change is wrapped to be made under the masks code.
        commitValueChange(m_element, ELEMENT_CHANGE_MASKS, [&] {
            QOstrixString coreName(name);
            return MaskSetName(mask, coreName.coreString());
        });
        return;
    }
    bool ok = false;
    const QString typed = cell->text().trimmed();
    const quint64 bits = readHexNumber(typed, &ok);
    if (!ok) {
        fillMasks(); // the cell goes with the old rows
        refuse(table, tr("A mask is a hexadecimal number: \"%1\" is not.").arg(typed));
        return;
    }
    m_editingWidget = table;
    commitValueChange(m_element, ELEMENT_CHANGE_MASKS, [&] { return MaskSetValue(mask, bits); });
}

void NumberElementTreeItem::slotNumberMasksDelClicked()
{
    const OptionsNumberWidgets *w = page();
    if (!w)
        return;
    QTableWidget *table = w->tableWidgetNumberMasks;
    const int row = table->currentRow();
    if (row < 0)
        return;
    // The row serves as the mask's index. With no current row the method has already returned, so
    // the core does not get -1.
    if (!commitFlag(StructureElementNumberDeleteMaskAtIndex(m_element, row)))
        return;
    fillMasks();
    // The refill dropped the selection. Choosing the first row again keeps the delete button
    // usable: of three masks two remain, and the upper one is selected.
    if (table->rowCount() > 0)
        table->selectRow(0);
    numberUIEnableDisable();
}

// The handle is not used: the table is read anew from the element, which keeps the rows in the
// core's order.
void NumberElementTreeItem::slotNumberMasksAdded(HMASK) { fillMasks(); }

void NumberElementTreeItem::slotNumberMasksModified(HMASK) { fillMasks(); }
