/*
 * Helpers that carry data between option page widgets and core objects in both directions. Filling
 * a page goes through signal-blocked setters and text formatters; committing parses the typed
 * text, then stores it in a core value or hands back the parsed result. Core errors are reported
 * here and mostly reduced to a bool or null, while bad input comes back as a reason for the caller
 * to show. Table rows keep a core pointer beside their name, which links an edited cell to its
 * object.
 */
#include "GrammarDocumentQT/ElementPageSupport.h"

#include "Helpers/QOstrixString.h"
#include "Helpers/TypedNumber.h"

#include "expression.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTableWidget>

namespace {

// Free functions have no class context of their own, so the messages here are looked up under
// "ElementPage".
QString tr(const char *text) { return QCoreApplication::translate("ElementPage", text); }

QString radixName(int radix)
{
    switch (radix) {
    case 16:
        return tr("hexadecimal");
    case 8:
        return tr("octal");
    case 2:
        return tr("binary");
    default:
        return tr("decimal");
    }
}

} // namespace

void setIndex(QComboBox *box, int index)
{
    if (!box)
        return;
    // The blocker restores the previous signal state on return, so a caller that has already
    // blocked the box keeps it blocked.
    const QSignalBlocker blocker(box);
    box->setCurrentIndex(index);
}

void setChecked(QCheckBox *box, bool checked)
{
    if (!box)
        return;
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

void setText(QLineEdit *field, const QString &text)
{
    if (!field)
        return;
    const QSignalBlocker blocker(field);
    // Rewriting an equal text would move the cursor and clear the undo history.
    if (field->text() != text)
        field->setText(text);
    // Needed even when the text was equal: the field may still be marked as edited by the user.
    field->setModified(false);
}

void fitToCurrentText(QComboBox *box)
{
    if (!box)
        return;
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon); // the text set below decides
    // What the box's own size hint adds to a text, for this one text.
    const QFontMetrics metrics = box->fontMetrics();
    // The height has a floor: a font 12 high gives 16, one 20 high gives 22.
    const QSize text(metrics.boundingRect(box->currentText()).width(), qMax(metrics.height(), 14) + 2);
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = box->isEditable();
    option.currentText = box->currentText();
    // The style adds the frame and arrow to the bare text size; only the resulting width is used.
    box->setMinimumWidth(box->style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, box).width());
}

void disconnectAll(QObject *receiver, std::initializer_list<QObject *> senders)
{
    // The null signal and slot act as wildcards: every connection from the sender to this receiver
    // goes, while its connections to other objects stay.
    for (QObject *sender : senders)
        if (sender)
            QObject::disconnect(sender, nullptr, receiver, nullptr);
}

bool commitFlag(RC rc)
{
    if (rc)
        REPORT_RC(rc);
    return !rc;
}

bool commitValueChange(StructureElement *element, int32_t code, const std::function<RC()> &change)
{
    // If the before-notice fails, the change is not run and no after-notice follows.
    RC rc = StructureElementNotifyBeforeChange(element, code);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    const RC changed = change();
    // The after-notice always follows a before-notice.
    rc = StructureElementNotifyAfterChange(element, code);
    if (changed)
        REPORT_RC(changed);
    if (rc)
        REPORT_RC(rc);
    // A failed change and a failed after-notice are reported separately, and either one makes the
    // result false.
    return !changed && !rc;
}

void appendRow(QTableWidget *table, const QString &name, void *handle, const QString &value)
{
    const int row = table->rowCount();
    table->insertRow(row);
    auto *nameCell = new QTableWidgetItem(name);
    // The row stores the bare pointer without owning the object, which must outlive the row.
    // Setting the items emits cellChanged, so callers that listen to it block the table first.
    nameCell->setData(Qt::UserRole, QVariant::fromValue(handle));
    table->setItem(row, 0, nameCell);
    table->setItem(row, 1, new QTableWidgetItem(value));
}

void *rowHandle(QTableWidget *table, int row)
{
    QTableWidgetItem *cell = table->item(row, 0);
    return cell ? cell->data(Qt::UserRole).value<void *>() : nullptr;
}

void editNewRow(QTableWidget *table)
{
    const int row = table->rowCount() - 1;
    if (row < 0)
        return;
    table->setCurrentCell(row, 0);
    table->selectRow(row);
    table->editItem(table->item(row, 0));
}

// The caller owns the returned value until it hands it to a core object. If naming fails, the
// half-made value is destroyed here.
Value *newNamedValue(const QString &name)
{
    Value *value = nullptr;
    RC rc = ValueCreate(&value);
    if (!rc) {
        QOstrixString coreName(name);
        rc = ValueSetName(value, coreName.coreString());
    }
    if (rc) {
        REPORT_RC(rc);
        if (value)
            ValueDestroy(value);
        return nullptr;
    }
    return value;
}

QString numberText(Value *value, NUMBER_DISPLAY_TYPE display)
{
    VALUE_TYPE type = VALUE_TYPE(0);
    ValueQueryType(value, &type);
    const int radix = TypedNumber::radixOf(display);
    if (type == VALUE_NUMBER_FLOAT) {
        double number = 0;
        ValueQueryNumberFloat(value, &number);
        // Shows six significant digits: 1234567 becomes 1.23457e+06.
        return QString::number(number, 'g', 6);
    }
    if (type == VALUE_NUMBER_SIGNED) {
        int64_t number = 0;
        ValueQueryNumberSigned(value, &number);
        return QString::number(qlonglong(number), radix);
    }
    // Types other than float and signed are read as unsigned.
    uint64_t number = 0;
    ValueQueryNumberUnsigned(value, &number);
    return QString::number(qulonglong(number), radix);
}

bool readNumberValue(const QString &typed, bool isFloat, bool isSigned, NUMBER_DISPLAY_TYPE display, Value *value,
                     QString *why)
{
    const QString text = typed.trimmed();
    bool ok = false;
    if (text.isEmpty()) {
        *why = tr("A number is needed here.");
        return false;
    }
    if (isFloat) {
        const double number = text.toDouble(&ok);
        if (!ok) {
            *why = tr("\"%1\" is not a number.").arg(text);
            return false;
        }
        // Input was fine at this point: if storing fails, the core error is reported and the
        // reason stays unset.
        return commitFlag(ValueSetNumberFloat(value, number));
    }
    const int radix = TypedNumber::radixOf(display);
    QString digits = text;
    // The prefix is dropped in the hexadecimal display only: 0x1F is read as 1F, which gives 31.
    if (radix == 16 && (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0X"))))
        digits = digits.mid(2);
    if (isSigned) {
        const qlonglong number = digits.toLongLong(&ok, radix);
        if (ok)
            return commitFlag(ValueSetNumberSigned(value, number));
    } else {
        // With a leading minus no conversion runs, so ok stays false and the text ends in the
        // message below.
        const qulonglong number = digits.startsWith(QLatin1Char('-')) ? 0 : digits.toULongLong(&ok, radix);
        if (ok)
            return commitFlag(ValueSetNumberUnsigned(value, number));
    }
    *why = isSigned ? tr("\"%1\" is not a %2 number.").arg(text, radixName(radix))
                    : tr("\"%1\" is not an unsigned %2 number.").arg(text, radixName(radix));
    return false;
}

quint64 readHexNumber(const QString &typed, bool *ok)
{
    QString text = typed.trimmed();
    if (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X")))
        text = text.mid(2);
    // Blanks between digit groups are allowed: 0x12 34 reads as 1234 hexadecimal, which is 4660.
    text.remove(QLatin1Char(' '));
    if (text.isEmpty()) {
        *ok = false;
        return 0;
    }
    return text.toULongLong(ok, 16);
}

QString expressionText(Expression *expression)
{
    HSTRING text = nullptr;
    // A missing expression and a failed query both show as empty text, without a report.
    if (!expression || ExpressionQueryText(expression, &text))
        return QString();
    return QOstrixString(text).text();
}

QStringList lengthSizes(int unit)
{
    if (unit == LENGTH_UNIT_BITS)
        return {QStringLiteral("1"),  QStringLiteral("2"),  QStringLiteral("4"),  QStringLiteral("8"),
                QStringLiteral("16"), QStringLiteral("24"), QStringLiteral("32"), QStringLiteral("64")};
    return {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("8")};
}

QString lengthShown(int64_t number, HSTRING text)
{
    // An expression text wins over the number; without one, a number of 0 or less is shown as 1.
    if (text)
        return QOstrixString(text).text();
    return number <= 0 ? QStringLiteral("1") : QString::number(number);
}

LengthText readLengthText(const QString &typed)
{
    LengthText result;
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        result.why = tr("The length must not be empty.");
        return result;
    }
    bool ok = false;
    // Text that does not convert is passed on as an expression. "12" gives the number 12, "a*2" is
    // valid but not a number, and "-3" is refused. Digits too large for 64 bits also fail to
    // convert and count as expression text.
    const qlonglong number = text.toLongLong(&ok, 10);
    if (ok && number <= 0) {
        result.why = tr("The length must be greater than 0.");
        return result;
    }
    result.valid = true;
    result.isNumber = ok;
    result.number = ok ? number : 0;
    return result;
}
