/*
 * Edits one mask: its name, its bits in linked hex and binary fields, and its list of named
 * values. setMask must run first, because it supplies the element and either references an
 * existing mask or creates a new one; the slots then work on that held mask. Edits in the table
 * reach the mask at once, bracketed by the element's change notices, while the name and bits wait
 * for OK. OK updates an existing mask or adds a new one to the element, then releases the dialog's
 * reference.
 */
#include "GrammarDocumentQT/FixedValuesDialog.h"

#include "GrammarDocumentQT/ElementPageSupport.h"
#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "Helpers/HexStrConverter.h"
#include "Helpers/QOstrixString.h"

#include "elementnumber.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The name a new mask and each newly added value start with.
const QString kUnnamed = QStringLiteral("<unnamed>");

QString hexOf(quint64 number) { return QString::number(number, 16).toUpper(); }

QString withoutBlanks(QString text)
{
    text.remove(QLatin1Char(' '));
    return text;
}

} // namespace

FixedValuesDialog::FixedValuesDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("FixedValuesDialog"));
    setWindowTitle(tr("Mask"));
    resize(360, 329);
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    nameLineEdit = new QLineEdit(this);
    hexLineEdit = new QLineEdit(this);
    binaryLineEdit = new QLineEdit(this);
    nameLineEdit->setObjectName(QStringLiteral("nameLineEdit"));
    hexLineEdit->setObjectName(QStringLiteral("hexLineEdit"));
    binaryLineEdit->setObjectName(QStringLiteral("binaryLineEdit"));
    for (QLineEdit *field : {nameLineEdit, hexLineEdit, binaryLineEdit})
        field->setMinimumWidth(256);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    hexLineEdit->setFont(fixed);
    binaryLineEdit->setFont(fixed);
    auto addRow = [&](const QString &text, QLineEdit *field) {
        auto *label = new QLabel(text, this);
        label->setBuddy(field);
        form->addRow(label, field);
    };
    addRow(tr("&Name:"), nameLineEdit);
    addRow(tr("&Hex:"), hexLineEdit);
    addRow(tr("&Binary:"), binaryLineEdit);
    layout->addLayout(form);
    layout->addWidget(new QLabel(tr("Values:"), this));
    tableWidget = new QTableWidget(0, 2, this);
    tableWidget->setObjectName(QStringLiteral("tableWidget"));
    tableWidget->setHorizontalHeaderLabels({tr("Name"), tr("Value")});
    tableWidget->setMinimumHeight(100);
    tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableWidget->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    tableWidget->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(tableWidget);
    auto *buttons = new QHBoxLayout;
    pushButtonAdd = new QPushButton(QStringLiteral("+"), this);
    pushButtonDel = new QPushButton(QStringLiteral("-"), this);
    pushButtonAdd->setObjectName(QStringLiteral("pushButtonAdd"));
    pushButtonDel->setObjectName(QStringLiteral("pushButtonDel"));
    for (QPushButton *button : {pushButtonAdd, pushButtonDel}) {
        button->setFixedSize(20, 20);
        // Without this, Enter in a field could press one of these buttons instead of the dialog's
        // default one.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttonBox);

    // Watches focus changes, so that digit groups are shown only while a field is not being typed
    // in.
    hexLineEdit->installEventFilter(this);
    binaryLineEdit->installEventFilter(this);
    // textEdited comes from the user's typing and not from setText, so the hex and binary slots
    // can write into each other's field without an endless loop.
    connect(nameLineEdit, &QLineEdit::textEdited, this, &FixedValuesDialog::slotNameEdited);
    connect(binaryLineEdit, &QLineEdit::textEdited, this, &FixedValuesDialog::slotBinaryEdited);
    connect(hexLineEdit, &QLineEdit::textEdited, this, &FixedValuesDialog::slotHexEdited);
    // Unlike textEdited, cellChanged also comes from writes made by the program, so code that
    // fills the table has to block its signals.
    connect(tableWidget, &QTableWidget::cellChanged, this, &FixedValuesDialog::slotCellChanged);
    connect(tableWidget, &QTableWidget::itemSelectionChanged, this,
            &FixedValuesDialog::slotItemSelectionChangedChanged);
    connect(pushButtonAdd, &QPushButton::clicked, this, &FixedValuesDialog::slotAddClicked);
    connect(pushButtonDel, &QPushButton::clicked, this, &FixedValuesDialog::slotDelClicked);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &FixedValuesDialog::slotOKClicked);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &FixedValuesDialog::slotCancelClicked);
}

// Covers a dialog destroyed while it still holds a mask.
FixedValuesDialog::~FixedValuesDialog() { releaseMask(); }

void FixedValuesDialog::releaseMask()
{
    if (m_mask && MaskDestroy(m_mask))
        REPORT_DESTROY("mask", "MaskDestroy");
    // Clearing the pointer makes repeated calls harmless: after OK or Cancel, the destructor finds
    // nothing to release.
    m_mask = nullptr;
}

QString FixedValuesDialog::grouped(const QString &digits, int group)
{
    const QString plain = withoutBlanks(digits);
    QString result;
    for (int i = 0; i < plain.size(); ++i) {
        // Groups are counted from the right, so a short group comes first: 12345 in groups of 2
        // becomes 1 23 45.
        if (i > 0 && (plain.size() - i) % group == 0)
            result += QLatin1Char(' ');
        result += plain[i];
    }
    return result;
}

void FixedValuesDialog::setMask(StructureElement *element, HMASK mask)
{
    // A dialog used again drops the mask of its previous round first.
    releaseMask();
    // The element is kept as a plain pointer and must stay alive while the dialog edits.
    m_element = element;
    // Decides in slotOKClicked whether the mask is changed in place or added to the element.
    m_editingExisting = mask != nullptr;
    nameLineEdit->setFocus();
    if (mask) {
        // The dialog holds its own reference while it edits the mask.
        RC rc = MaskCreateReference(&m_mask, mask);
        HSTRING name = nullptr;
        uint64_t bits = 0;
        if (!rc)
            rc = MaskQueryName(m_mask, &name);
        if (!rc)
            rc = MaskQueryValue(m_mask, &bits);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        nameLineEdit->setText(QOstrixString(name).text());
        hexLineEdit->setText(hexOf(bits));
        // setText does not trigger the slot, so it is called directly to fill the binary field.
        slotHexEdited(hexLineEdit->text());
        fillTable();
    } else {
        nameLineEdit->setText(kUnnamed);
        nameLineEdit->selectAll();
        {
            const QSignalBlocker blocker(tableWidget);
            tableWidget->setRowCount(0);
        }
        hexLineEdit->setText(QStringLiteral("0"));
        binaryLineEdit->setText(QStringLiteral("0"));
        QOstrixString coreName(kUnnamed);
        // The mask exists from the start, so that values can be added to it before OK adds it to
        // the element.
        RC rc = MaskCreate(&m_mask);
        if (!rc)
            rc = MaskSetName(m_mask, coreName.coreString());
        if (!rc)
            rc = MaskSetValue(m_mask, 0);
        if (rc)
            REPORT_RC(rc);
    }
    // The table's signals were blocked while it was filled, so the button state is set here
    // directly.
    pushButtonDel->setEnabled(!tableWidget->selectedItems().isEmpty());
}

// Rebuilds the rows from the mask, with row i showing fixed value i; slotDelClicked depends on
// that order. It also serves to put the stored texts back after a refused entry.
void FixedValuesDialog::fillTable()
{
    // Without the blocker, every cell set here would run slotCellChanged and commit what was just
    // read.
    const QSignalBlocker blocker(tableWidget);
    tableWidget->setRowCount(0);
    uint32_t count = 0;
    RC rc = MaskQueryFixedValueCount(m_mask, &count);
    for (uint32_t i = 0; !rc && i < count; ++i) {
        Value *value = nullptr;
        HSTRING name = nullptr;
        uint64_t number = 0;
        rc = MaskQueryFixedValueByIndex(m_mask, i, &value);
        if (!rc)
            rc = ValueQueryName(value, &name);
        if (!rc)
            rc = ValueQueryNumberUnsigned(value, &number);
        // The row points to the mask's own value, so a cell edit changes it directly. The number
        // 255 is shown as 0xFF.
        if (!rc)
            appendRow(tableWidget, QOstrixString(name).text(), value, QStringLiteral("0x") + hexOf(number));
    }
    if (rc)
        REPORT_RC(rc);
}

bool FixedValuesDialog::eventFilter(QObject *watched, QEvent *event)
{
    auto *field = qobject_cast<QLineEdit *>(watched);
    if (field && (field == hexLineEdit || field == binaryLineEdit)) {
        if (event->type() == QEvent::FocusIn) {
            const QSignalBlocker blocker(field);
            // Typing happens in plain digits, so the cursor does not have to step over group
            // blanks.
            field->setText(withoutBlanks(field->text()));
        } else if (event->type() == QEvent::FocusOut) {
            const QSignalBlocker blocker(field);
            // Hex is grouped by byte and binary by eight digits: 1FF becomes 1 FF.
            field->setText(grouped(field->text(), field == hexLineEdit ? 2 : 8));
        }
    }
    // The event is passed on, so the field still handles its focus change itself.
    return QDialog::eventFilter(watched, event);
}

// Nothing needs to happen while the name is typed; it is read when OK is clicked.
void FixedValuesDialog::slotNameEdited(const QString &) {}

void FixedValuesDialog::slotHexEdited(const QString &str)
{
    // Blanks are taken out before converting, since pasted or typed text may hold them, and the
    // result is grouped because the binary field is not the one in use.
    binaryLineEdit->setText(grouped(HexStrConverter::hexToBinary(withoutBlanks(str)), 8));
}

void FixedValuesDialog::slotBinaryEdited(const QString &str)
{
    hexLineEdit->setText(grouped(HexStrConverter::binaryToHex(withoutBlanks(str)).toUpper(), 2));
}

void FixedValuesDialog::slotItemSelectionChangedChanged()
{
    pushButtonDel->setEnabled(!tableWidget->selectedItems().isEmpty());
}

void FixedValuesDialog::slotAddClicked()
{
    if (!m_mask)
        return;
    Value *value = newNamedValue(kUnnamed);
    if (!value)
        return;
    // The number is set before the value joins the mask, so listeners never meet a value without
    // one.
    if (!commitValueChange(m_element, ELEMENT_CHANGE_MASKS, [&] {
            RC rc = ValueSetNumberUnsigned(value, 0);
            // The mask takes the value over.
            return rc ? rc : MaskAddFixedValue(m_mask, value);
        })) {
        ValueDestroy(value);
        return;
    }
    {
        // Blocked so that creating the row does not commit its texts as if the user had typed
        // them.
        const QSignalBlocker blocker(tableWidget);
        appendRow(tableWidget, kUnnamed, value, QStringLiteral("0"));
    }
    // Runs after the blocker has ended, so the selection change reaches the delete button and the
    // name typed next is committed.
    editNewRow(tableWidget);
}

void FixedValuesDialog::slotDelClicked()
{
    const int row = tableWidget->currentRow();
    if (row < 0 || !m_mask)
        return;
    // The row number doubles as the index in the mask, so rows and fixed values must be in the
    // same order.
    commitValueChange(m_element, ELEMENT_CHANGE_MASKS, [&] { return MaskDeleteFixedValueAtIndex(m_mask, row); });
    {
        const QSignalBlocker blocker(tableWidget);
        tableWidget->removeRow(row);
    }
    // The selection signal was blocked during the removal, so the button is updated by hand.
    slotItemSelectionChangedChanged();
}

void FixedValuesDialog::slotCellChanged(int row, int col)
{
    // The handle sits in the name cell, whichever of the two columns was edited.
    auto *value = static_cast<Value *>(rowHandle(tableWidget, row));
    QTableWidgetItem *cell = tableWidget->item(row, col);
    if (!value || !cell) {
        qWarning("Mask value is not set");
        return;
    }
    const QString text = cell->text().trimmed();
    if (col == 0) {
        if (text.isEmpty()) {
            // Restores the stored name in the table before the message appears.
            fillTable();
            GrammarTreeItem::refuse(tableWidget, tr("The name of a value must not be empty."));
            return;
        }
        commitValueChange(m_element, ELEMENT_CHANGE_MASKS, [&] {
            QOstrixString coreName(text);
            return ValueSetName(value, coreName.coreString());
        });
        return;
    }
    bool ok = false;
    // Both 0x1F and 31 give 31; 1F without the prefix is refused, and so is a capital 0X.
    const quint64 number = text.startsWith(QLatin1String("0x")) ? text.mid(2).toULongLong(&ok, 16)
                                                                : text.toULongLong(&ok, 10);
    if (!ok) {
        fillTable();
        GrammarTreeItem::refuse(
            tableWidget, tr("\"%1\" is not a number: write it in decimal, or in hexadecimal after 0x.").arg(text));
        return;
    }
    uint64_t current = 0;
    // Retyping the same number in another form, such as 10 for 0xA, sends no change notice.
    if (!ValueQueryNumberUnsigned(value, &current) && current == number)
        return;
    commitValueChange(m_element, ELEMENT_CHANGE_MASKS, [&] { return ValueSetNumberUnsigned(value, number); });
}

void FixedValuesDialog::slotOKClicked()
{
    if (!m_mask)
        return;
    const QString name = nameLineEdit->text().trimmed();
    bool ok = false;
    const QString hex = withoutBlanks(hexLineEdit->text());
    // An empty field means 0. The conversion is then skipped and ok stays false, which is why the
    // check below tests for empty text as well.
    const quint64 bits = hex.isEmpty() ? 0 : hex.toULongLong(&ok, 16);
    // Both checks come before the first write, so a refused entry leaves the mask's name and bits
    // unchanged and the dialog open.
    if (name.isEmpty() || (!hex.isEmpty() && !ok)) {
        GrammarTreeItem::refuse(this, name.isEmpty() ? tr("The mask needs a name.")
                                                     : tr("\"%1\" is not a hexadecimal number.").arg(hex));
        return;
    }
    // Used by both branches below. Each step runs only if the one before succeeded, and the first
    // error is returned.
    auto setNameAndValue = [&]() -> RC {
        QOstrixString coreName(name);
        RC rc = MaskSetName(m_mask, coreName.coreString());
        if (!rc)
            rc = MaskSetValue(m_mask, bits);
        uint32_t count = 0;
        if (!rc)
            rc = MaskQueryFixedValueCount(m_mask, &count);
        // A mask without named values gets one named like the mask.
        if (!rc && count == 0) {
            // The added value also takes the mask's bits: a mask Flags with 0F gets the value
            // Flags = 0F.
            Value *value = newNamedValue(name);
            // newNamedValue has already reported its own error and returns null, so a general code
            // stands in for it here.
            rc = value ? ValueSetNumberUnsigned(value, bits) : RC(RC_OUT_OF_MEMORY);
            if (!rc)
                rc = MaskAddFixedValue(m_mask, value);
            else if (value)
                ValueDestroy(value);
        }
        return rc;
    };
    if (m_editingExisting) {
        // A failed change keeps the dialog open with its mask, so the user can try again or
        // cancel.
        if (!commitValueChange(m_element, ELEMENT_CHANGE_MASKS, setNameAndValue))
            return;
        // Sent before releaseMask, because the signal carries the mask the dialog still refers to.
        emit sigValueModified(m_mask);
    } else {
        // The mask is not part of the element yet, so it is completed without notices and added
        // last.
        RC rc = setNameAndValue();
        // Adding the mask announces the change of the element.
        if (!rc)
            rc = StructureElementNumberAddMask(m_element, m_mask);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        emit sigValueAdded(m_mask);
    }
    m_editingExisting = false;
    releaseMask();
    accept();
}

void FixedValuesDialog::slotCancelClicked()
{
    // A new mask that was never added goes with the dialog's reference.
    m_editingExisting = false;
    // The name and bits still in the fields are dropped here without being written to the mask.
    releaseMask();
    reject();
}
