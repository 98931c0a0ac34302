/*
 * Connects a string element to the option page the model lends to whichever item is attached.
 * attachOptions wires the widgets to the slots and fills the page, and detachOptions undoes the
 * wiring before the page is given up. An edit runs from a widget through its slot to a core
 * setter; elementChange takes the opposite way and reloads the page for the codes that concern it.
 * The value slots note the edited widget in m_editingWidget before they commit, and the refresh
 * code asks mayWrite before it overwrites a field.
 */
#include "GrammarDocumentQT/StringElementTreeItem.h"

#include "GrammarDocumentQT/ElementPageSupport.h"
#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/QOstrixString.h"

#include "array.h"
#include "elementstring.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

StringElementTreeItem::StringElementTreeItem(GrammarTreeModel *model, StructureElement *element)
    : ElementTreeItem(model, element, ElementTreeItem::iconPathFor(ELEMENT_STRING))
{
}

// Null while the item is detached or has no model. refreshPage, usableFields and elementChange
// stop on null, which lets slots call them without asking first.
const OptionsStringWidgets *StringElementTreeItem::page() const
{
    return m_attached && m_model ? m_model->stringOptions() : nullptr;
}

QString StringElementTreeItem::delimiterText(const QByteArray &bytes)
{
    // The size is passed along, so a zero byte inside the delimiter does not end the text early.
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

// The check runs over the whole text before anything is converted, because toLatin1 would replace
// a character it cannot hold instead of failing. "é" (U+00E9) becomes the byte E9, while "€"
// (U+20AC) is refused and *bytes stays untouched.
bool StringElementTreeItem::delimiterBytes(const QString &text, QByteArray *bytes)
{
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    *bytes = text.toLatin1();
    return true;
}

void StringElementTreeItem::attachOptions()
{
    // Has to come first: page() answers null as long as m_attached is false.
    ElementTreeItem::attachOptions();
    const OptionsStringWidgets *w = page();
    if (!w || !m_element)
        return;
    connect(w->lineEditStringLength, &QLineEdit::editingFinished, this,
            &StringElementTreeItem::slotStringLengthChanged);
    connect(w->lineEditStringDelimiter, &QLineEdit::editingFinished, this,
            &StringElementTreeItem::slotStringDelimiterChanged);
    // activated is sent for a choice the user makes, not for setCurrentIndex, so filling the box
    // from the core commits nothing. The toggled signal of the check boxes has no such
    // distinction.
    connect(w->comboBoxStringType, QOverload<int>::of(&QComboBox::activated), this,
            &StringElementTreeItem::slotStringTypeChanged);
    connect(w->comboBoxStringEncoding, QOverload<int>::of(&QComboBox::activated), this,
            &StringElementTreeItem::slotStringEncodingChanged);
    connect(w->checkBoxStringTypeDerived, &QCheckBox::toggled, this,
            &StringElementTreeItem::slotStringTypeDerivedChanged);
    connect(w->checkBoxStringLengthDerived, &QCheckBox::toggled, this,
            &StringElementTreeItem::slotStringLengthDerivedChanged);
    connect(w->checkBoxStringEncodingDerived, &QCheckBox::toggled, this,
            &StringElementTreeItem::slotStringEncodingDerivedChanged);
    connect(w->checkBoxStringDelimiterDerived, &QCheckBox::toggled, this,
            &StringElementTreeItem::slotStringDelimiterDerivedChanged);
    connect(w->checkBoxStringFixedDerived, &QCheckBox::toggled, this,
            &StringElementTreeItem::slotStringFixedValuesDerivedChanged);
    connect(w->tableWidgetStringFixed, &QTableWidget::itemSelectionChanged, this,
            &StringElementTreeItem::slotStringFixedValuesSelectionChanged);
    connect(w->tableWidgetStringFixed, &QTableWidget::cellChanged, this,
            &StringElementTreeItem::slotStringFixedValuesChanged);
    connect(w->pushButtonStringFixedAdd, &QPushButton::clicked, this,
            &StringElementTreeItem::slotStringFixedValuesAddClicked);
    connect(w->pushButtonStringFixedDel, &QPushButton::clicked, this,
            &StringElementTreeItem::slotStringFixedValuesDelClicked);
    connect(w->checkBoxStringFixedMustMatch, &QCheckBox::toggled, this,
            &StringElementTreeItem::slotStringFixedValuesMustMatchChanged);
    chainTabOrderFromRepeat(w->comboBoxStringType);
    refreshPage();
}

void StringElementTreeItem::detachOptions()
{
    // Runs before the base call, while page() still answers. The widgets belong to the page and
    // not to this item, so a connection left behind would send edits meant for the next string
    // element to this one as well. A widget newly connected in attachOptions must be added to this
    // list too.
    if (const OptionsStringWidgets *w = page())
        disconnectAll(this, {w->lineEditStringLength, w->lineEditStringDelimiter, w->comboBoxStringType,
                             w->comboBoxStringEncoding, w->checkBoxStringTypeDerived, w->checkBoxStringLengthDerived,
                             w->checkBoxStringEncodingDerived, w->checkBoxStringDelimiterDerived,
                             w->checkBoxStringFixedDerived, w->tableWidgetStringFixed, w->pushButtonStringFixedAdd,
                             w->pushButtonStringFixedDel, w->checkBoxStringFixedMustMatch});
    ElementTreeItem::detachOptions();
}

void StringElementTreeItem::elementChange(int32_t code)
{
    // The base class hears about each change, even when no page is attached and the rest is
    // skipped.
    ElementTreeItem::elementChange(code);
    if (!page())
        return;
    // Every listed code reloads the whole page, not one field, because the fields depend on each
    // other: the length type, for instance, decides whether length or delimiter can be edited.
    switch (code) {
    case ELEMENT_CHANGE_STRING_TYPE:
    case ELEMENT_CHANGE_LENGTH:
    case ELEMENT_CHANGE_LENGTH_DERIVED:
    case ELEMENT_CHANGE_ENCODING:
    case ELEMENT_CHANGE_ENCODING_DERIVED:
    case ELEMENT_CHANGE_DELIMITER:
    case ELEMENT_CHANGE_DELIMITER_DERIVED:
    case ELEMENT_CHANGE_FIXED_VALUES:
    case ELEMENT_CHANGE_FIXED_VALUE_NAME:
    case ELEMENT_CHANGE_FIXED_VALUES_DERIVED:
    case ELEMENT_CHANGE_MUST_MATCH:
    // Derived values come from the parent, so a new parent can alter several fields at once.
    case ELEMENT_CHANGE_PARENT:
        refreshPage();
        break;
    default:
        break;
    }
}

// The type comes from the caller, but the derived flags are read from the check boxes, which must
// therefore already show the current state. With STRING_LENGTH_PASCAL and an unticked length box,
// the length is enabled and the delimiter disabled. A type that is neither counted nor delimited
// disables both.
void StringElementTreeItem::usableFields(STRING_LENGTH_TYPE type)
{
    const OptionsStringWidgets *w = page();
    if (!w)
        return;
    const bool lengthDerived = w->checkBoxStringLengthDerived->isChecked();
    const bool delimiterDerived = w->checkBoxStringDelimiterDerived->isChecked();
    const bool delimited = type == STRING_LENGTH_DELIMITER_TERMINATED;
    const bool counted = type == STRING_LENGTH_FIXED || type == STRING_LENGTH_PASCAL;
    w->lineEditStringLength->setEnabled(counted && !lengthDerived);
    w->lineEditStringDelimiter->setEnabled(delimited && !delimiterDerived);
}

void StringElementTreeItem::refreshPage()
{
    const OptionsStringWidgets *w = page();
    if (!w)
        return;
    STRING_LENGTH_TYPE type = STRING_LENGTH_FIXED;
    int64_t number = 0;
    HSTRING text = nullptr;
    const char *encoding = nullptr;
    const GROW_ARRAY64 *delimiter = nullptr;
    bool typeDerived = false, lengthDerived = false, encodingDerived = false, delimiterDerived = false,
         fixedDerived = false, mustMatch = false;
    // The first error stops the chain and is kept in rc. Widgets are written only after all the
    // queries succeeded, so a failure never leaves the page half old and half new.
    RC rc = StructureElementStringQueryType(m_element, &type);
    if (!rc)
        rc = StructureElementStringQueryTypeDerived(m_element, &typeDerived);
    if (!rc)
        rc = StructureElementStringQueryLength(m_element, &number, &text, nullptr);
    if (!rc)
        rc = StructureElementStringQueryLengthDerived(m_element, &lengthDerived);
    if (!rc)
        rc = StructureElementStringQueryEncoding(m_element, &encoding);
    if (!rc)
        rc = StructureElementStringQueryEncodingDerived(m_element, &encodingDerived);
    if (!rc)
        rc = StructureElementStringQueryDelimiter(m_element, &delimiter);
    if (!rc)
        rc = StructureElementStringQueryDelimiterDerived(m_element, &delimiterDerived);
    if (!rc)
        rc = StructureElementQueryFixedValuesDerived(m_element, &fixedDerived);
    if (!rc)
        rc = StructureElementQueryMustMatch(m_element, &mustMatch);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // STRING_LENGTH_FIXED sits in row 0, and the other types follow by their enum value.
    // slotStringTypeChanged adds the same offset back, so the box's rows must keep the enum's
    // order.
    setIndex(w->comboBoxStringType, int(type) - STRING_LENGTH_FIXED);
    showDerived(w->checkBoxStringTypeDerived, w->comboBoxStringType, typeDerived);
    // A length given as text wins over the number, which is shown only when the core returns no
    // text.
    if (mayWrite(w->lineEditStringLength))
        setText(w->lineEditStringLength, text ? QOstrixString(text).text() : QString::number(number));
    // No value widget is passed: whether the length field is enabled depends on the type as well,
    // and usableFields settles that below.
    showDerived(w->checkBoxStringLengthDerived, nullptr, lengthDerived);
    if (mayWrite(w->comboBoxStringEncoding)) {
        const int index = w->comboBoxStringEncoding->findText(QString::fromLocal8Bit(encoding ? encoding : ""));
        // An encoding the box does not list leaves the current row alone.
        if (index >= 0)
            setIndex(w->comboBoxStringEncoding, index);
        fitToCurrentText(w->comboBoxStringEncoding);
    }
    showDerived(w->checkBoxStringEncodingDerived, w->comboBoxStringEncoding, encodingDerived, true);
    if (mayWrite(w->lineEditStringDelimiter)) {
        // A missing array and an empty one both show an empty field.
        const QByteArray bytes = delimiter && delimiter->count
                                     ? QByteArray(static_cast<const char *>(delimiter->items), int(delimiter->count))
                                     : QByteArray();
        setText(w->lineEditStringDelimiter, delimiterText(bytes));
    }
    showDerived(w->checkBoxStringDelimiterDerived, nullptr, delimiterDerived);
    // Must follow the two showDerived calls for length and delimiter, since it reads those check
    // boxes.
    usableFields(type);
    showDerived(w->checkBoxStringFixedDerived, w->tableWidgetStringFixed, fixedDerived);
    setChecked(w->checkBoxStringFixedMustMatch, mustMatch);
    fillFixedValues();
}

// Rebuilds the table from nothing, one row for each value in the core's order. A failed query ends
// the loop, leaving the rows read so far, and is reported once after it.
void StringElementTreeItem::fillFixedValues()
{
    const OptionsStringWidgets *w = page();
    if (!w || !mayWrite(w->tableWidgetStringFixed))
        return;
    QTableWidget *table = w->tableWidgetStringFixed;
    // Without the blocker each cell written here would raise cellChanged and come back as an edit.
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
        HSTRING text = nullptr;
        ValueQueryName(value, &name);
        ValueQueryString(value, &text);
        appendRow(table, QOstrixString(name).text(), value, QOstrixString(text).text());
    }
    if (rc)
        REPORT_RC(rc);
    // Set by hand because the blocked table cannot announce that clearing the rows dropped the
    // selection.
    w->pushButtonStringFixedDel->setEnabled(!table->selectedItems().isEmpty());
}

// ---------------------------------------------------------------- commits

void StringElementTreeItem::slotStringTypeChanged(int index)
{
    const OptionsStringWidgets *w = page();
    if (!w || index < 0)
        return;
    const auto type = STRING_LENGTH_TYPE(index + STRING_LENGTH_FIXED);
    m_editingWidget = w->comboBoxStringType;
    // The new type is passed on directly, and only after a successful commit, so a refused type
    // does not change which fields can be edited.
    if (commitFlag(StructureElementStringSetType(m_element, type)))
        usableFields(type);
}

// Switching between an inherited and an own value can change what is in force, so the page is read
// again after the commit.
void StringElementTreeItem::slotStringTypeDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementStringSetTypeDerived(m_element, isDerived));
    refreshPage();
}

void StringElementTreeItem::slotStringLengthChanged()
{
    const OptionsStringWidgets *w = page();
    // editingFinished also arrives when the field merely loses the focus. The modified flag tells
    // a typed change from that.
    if (!w || !w->lineEditStringLength->isModified())
        return;
    QLineEdit *field = w->lineEditStringLength;
    // Cleared before anything else, so a second editingFinished for the same text, such as Return
    // followed by a loss of focus, commits nothing.
    field->setModified(false);
    const LengthText typed = readLengthText(field->text());
    if (!typed.valid) {
        // The core's length goes back into the page before the refusal gives its reason.
        refreshPage();
        refuse(field, typed.why);
        return;
    }
    QOstrixString coreText(field->text().trimmed());
    m_editingWidget = field;
    // A plain number travels with a null text. Anything else goes as trimmed text beside the
    // number.
    commitFlag(StructureElementStringSetLength(m_element, typed.number, typed.isNumber ? nullptr : coreText.coreString()));
}

void StringElementTreeItem::slotStringLengthDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementStringSetLengthDerived(m_element, isDerived));
    refreshPage();
}

void StringElementTreeItem::slotStringEncodingChanged(int index)
{
    const OptionsStringWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxStringEncoding;
    // The reverse of the fromLocal8Bit in refreshPage. The named array keeps the bytes alive while
    // the setter reads them.
    const QByteArray name = w->comboBoxStringEncoding->itemText(index).toLocal8Bit();
    commitFlag(StructureElementStringSetEncoding(m_element, name.constData()));
}

void StringElementTreeItem::slotStringEncodingDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementStringSetEncodingDerived(m_element, isDerived));
    refreshPage();
}

void StringElementTreeItem::slotStringDelimiterChanged()
{
    const OptionsStringWidgets *w = page();
    if (!w || !w->lineEditStringDelimiter->isModified())
        return;
    QLineEdit *field = w->lineEditStringDelimiter;
    field->setModified(false);
    QByteArray bytes;
    QString why;
    // Unlike the length, the delimiter is not trimmed, so a single blank is a usable delimiter.
    // The second test also fills bytes when it succeeds, and an empty why afterwards means both
    // passed.
    if (field->text().isEmpty())
        why = tr("A delimiter-terminated string needs a delimiter.");
    else if (!delimiterBytes(field->text(), &bytes))
        why = tr("The delimiter can only hold characters of one byte (ISO-8859-1).");
    if (!why.isEmpty()) {
        refreshPage();
        refuse(field, why);
        return;
    }
    m_editingWidget = field;
    // The length is passed explicitly, so a delimiter may contain zero bytes.
    commitFlag(StructureElementStringSetDelimiter(m_element, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                                  uint64_t(bytes.size())));
}

void StringElementTreeItem::slotStringDelimiterDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementStringSetDelimiterDerived(m_element, isDerived));
    refreshPage();
}

void StringElementTreeItem::slotStringFixedValuesDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementSetFixedValuesDerived(m_element, isDerived));
    refreshPage();
}

void StringElementTreeItem::slotStringFixedValuesSelectionChanged()
{
    const OptionsStringWidgets *w = page();
    if (w)
        w->pushButtonStringFixedDel->setEnabled(!w->tableWidgetStringFixed->selectedItems().isEmpty());
}

void StringElementTreeItem::slotStringFixedValuesMustMatchChanged(bool shouldMatch)
{
    const OptionsStringWidgets *w = page();
    // The slot can run with no page attached, in which case no box is named.
    commitMustMatch(w ? w->checkBoxStringFixedMustMatch : nullptr, shouldMatch);
}

void StringElementTreeItem::slotStringFixedValuesAddClicked()
{
    const OptionsStringWidgets *w = page();
    // The callback gives the new value a text to start from, and a failure returns before the
    // table is touched.
    if (!w || !addFixedValue(QStringLiteral("<unnamed>"), [](Value *value) {
            QOstrixString text(QStringLiteral("<string>"));
            return ValueSetString(value, text.coreString());
        }))
        return;
    // The refill creates the row that editNewRow then works on, so the order matters.
    fillFixedValues();
    editNewRow(w->tableWidgetStringFixed);
}

void StringElementTreeItem::slotStringFixedValuesDelClicked()
{
    const OptionsStringWidgets *w = page();
    // The table is rebuilt only when a value was really deleted.
    if (w && deleteCurrentFixedValue(w->tableWidgetStringFixed))
        fillFixedValues();
}

void StringElementTreeItem::slotStringFixedValuesChanged(int row, int col)
{
    const OptionsStringWidgets *w = page();
    if (!w)
        return;
    QTableWidget *table = w->tableWidgetStringFixed;
    // The shared helper gets two callbacks: one rebuilds the table from the core, the other stores
    // a new text in the value behind the row.
    fixedValueCellChanged(
        table, row, col, [this] { fillFixedValues(); },
        [this, table](Value *value, const QString &text) {
            // A string value is kept as typed, blanks and all.
            m_editingWidget = table;
            // The code passed here is one of those elementChange answers with refreshPage. The
            // table is marked as the edited widget beforehand.
            commitValueChange(m_element, ELEMENT_CHANGE_FIXED_VALUES, [&] {
                QOstrixString coreText(text);
                return ValueSetString(value, coreText.coreString());
            });
        });
}
