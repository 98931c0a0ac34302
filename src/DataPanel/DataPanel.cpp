#include "DataPanel/DataPanel.h"

#include "Helpers/HexStrConverter.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/TypedNumber.h"

#include "bytearray.h"
#include "byteorder.h"
#include "cnumbers.h"
#include "expression.h"
#include "rc.h"
#include "value.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

struct RowType {
    const char *name;
    int kind;
    int size;
};

// Binary shows at most this many bytes.
const int kBinaryBytes = 100;

const RowType kRows[DataPanel::rowCount] = {
    {QT_TRANSLATE_NOOP("DataPanel", "8 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 1},
    {QT_TRANSLATE_NOOP("DataPanel", "8 bit Signed Integer"), VALUE_NUMBER_SIGNED, 1},
    {QT_TRANSLATE_NOOP("DataPanel", "16 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 2},
    {QT_TRANSLATE_NOOP("DataPanel", "16 bit Signed Integer"), VALUE_NUMBER_SIGNED, 2},
    {QT_TRANSLATE_NOOP("DataPanel", "32 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 4},
    {QT_TRANSLATE_NOOP("DataPanel", "32 bit Signed Integer"), VALUE_NUMBER_SIGNED, 4},
    {QT_TRANSLATE_NOOP("DataPanel", "64 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 8},
    {QT_TRANSLATE_NOOP("DataPanel", "64 bit Signed Integer"), VALUE_NUMBER_SIGNED, 8},
    {QT_TRANSLATE_NOOP("DataPanel", "16 bit Float"), VALUE_NUMBER_FLOAT, 2},
    {QT_TRANSLATE_NOOP("DataPanel", "32 bit Float"), VALUE_NUMBER_FLOAT, 4},
    {QT_TRANSLATE_NOOP("DataPanel", "64 bit Float"), VALUE_NUMBER_FLOAT, 8},
    {QT_TRANSLATE_NOOP("DataPanel", "24 bit RGB"), DATA_KIND_RGB, 3},
    {QT_TRANSLATE_NOOP("DataPanel", "32 bit CMYK"), DATA_KIND_CMYK, 4},
    {QT_TRANSLATE_NOOP("DataPanel", "Binary"), VALUE_BINARY, kBinaryBytes},
};

void reportEncountered(RC rc)
{
    if (rc)
        REPORT_RC(rc);
}

} // namespace

// ------------------------------------------------------------ the cells

StandardDataItem::StandardDataItem(ByteArray *array, int kind, int size, ENDIAN_TYPE order)
    : kind(kind), size(size), order(order)
{
    if (array)
        reportEncountered(ByteArrayCreateReference(&byteArray, array));
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (kind != VALUE_BINARY)
        flags |= Qt::ItemIsEditable;
    setFlags(flags);
    setTextAlignment(int((kind == VALUE_BINARY ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter));
}

StandardDataItem::~StandardDataItem()
{
    if (byteArray && ByteArrayDestroy(byteArray) != RC_SUCCESS)
        REPORT_DESTROY("ByteArray", "StandardDataItem");
}

void StandardDataItem::formatValue(ByteView *view, const BYTEARRAYRANGE &range)
{
    lastRange = range;
    if (range.len == 0 || (kind != VALUE_BINARY && range.len < static_cast<uint64_t>(size))) {
        setText(QString());
        setForeground(QBrush(Qt::black));
        setBackground(QBrush(Qt::white));
        return;
    }
    const BYTEARRAYRANGE read = {range.pos, std::min<uint64_t>(range.len, static_cast<uint64_t>(size))};
    const uint8_t *bytes = nullptr;
    RC rc = ByteViewAccess(view, &read, &bytes);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    const int n = static_cast<int>(read.len);
    QString text;
    switch (kind) {
    case VALUE_NUMBER_UNSIGNED: {
        uint64_t v = 0;
        rc = QueryUnsignedIntFromData(&v, bytes, n, order);
        text = QString::asprintf("%llu", static_cast<unsigned long long>(v));
        break;
    }
    case VALUE_NUMBER_SIGNED: {
        int64_t v = 0;
        rc = QuerySignedIntFromData(&v, bytes, n, order);
        text = QString::asprintf("%lld", static_cast<long long>(v));
        break;
    }
    case VALUE_NUMBER_FLOAT: {
        double v = 0;
        rc = QueryDoubleFromData(&v, bytes, n, order);
        // The C library's %f keeps the sign of -0 and of NaN, as C tools show
        // them; in the C locale, as values are typed and shown elsewhere.
        char printed[400];
        CNumberFormat(printed, sizeof printed, "%f", v);
        text = QString::fromLatin1(printed);
        break;
    }
    case VALUE_BINARY:
        text = HexStrConverter::bytesToHex(bytes, n, true);
        break;
    case DATA_KIND_RGB:
    case DATA_KIND_CMYK: {
        uint8_t c[4] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i)
            c[i] = order == ENDIAN_BIG ? bytes[i] : bytes[n - 1 - i];
        QColor colour;
        if (kind == DATA_KIND_RGB) {
            colour = QColor(c[0], c[1], c[2]);
            text = QString::asprintf("%02X%02X%02X", c[0], c[1], c[2]);
        } else {
            colour = QColor::fromCmyk(c[0], c[1], c[2], c[3], 255);
            text = QString::asprintf("%02X%02X%02X%02X", c[0], c[1], c[2], c[3]);
        }
        setBackground(QBrush(colour));
        setForeground(QBrush(colour.lightnessF() >= 0.5 ? Qt::black : Qt::white));
        break;
    }
    default:
        break;
    }
    if (rc) {
        REPORT_RC(rc);
        text.clear();
    }
    setText(text);
}

void StandardDataItem::setData(int role, const QVariant &value)
{
    if (role != Qt::EditRole) {
        QTableWidgetItem::setData(role, value);
        return;
    }
    if (lastRange.len < static_cast<uint64_t>(size) || kind == VALUE_BINARY || !byteArray)
        return;
    if (kind == DATA_KIND_RGB || kind == DATA_KIND_CMYK)
        writeColour(value.toString());
    else
        writeNumber(value.toString());
}

namespace {

// The value of an expression as a double; false when it has none.
bool evaluate(const QString &text, double *number)
{
    Value *value = nullptr;
    Expression *expression = nullptr;
    RC rc = ValueCreate(&value);
    if (!rc)
        rc = ExpressionCreate(&expression, nullptr);
    if (!rc) {
        QOstrixString source(text);
        rc = ExpressionParse(expression, source.coreString());
    }
    // A cell has no variables: a name in the text is no number (it would count as 0).
    bool hasVariables = false;
    if (!rc)
        rc = ExpressionQueryHasVariables(expression, &hasVariables);
    if (!rc && hasVariables)
        rc = RC_INVALID_PARAMETER;
    if (!rc)
        rc = ExpressionEvaluate(expression, nullptr, nullptr, nullptr, value, VALUE_NUMBER_FLOAT);
    if (!rc)
        rc = ValueQueryNumberFloat(value, number);
    if (expression && ExpressionDestroy(expression))
        REPORT_DESTROY("Expression", "StandardDataItem::setData");
    if (value && ValueDestroy(value))
        REPORT_DESTROY("Value", "StandardDataItem::setData");
    return rc == RC_SUCCESS;
}

// What an integer cell of bits gets for the text: a plain integer read
// whole, else the expression's value (cut to an integer as the values
// convert).  Empty when it fits; otherwise why not.
QString integerFor(const QString &text, int bits, bool isSigned, TypedNumber::Integer *number)
{
    using namespace TypedNumber;
    const QString field = integerFieldName(bits, isSigned);
    switch (readInteger(text, 10, number)) {
    case Reading::Read:
        break;
    case Reading::TooLarge:
        return doesNotFit(text, field, bits, isSigned);
    case Reading::NotAnInteger: {
        const QString cut = cutHexadecimal(text);
        if (!cut.isEmpty())
            return cut;
        double value = 0;
        if (!evaluate(text, &value))
            return notANumber(text);
        if (!fromDouble(std::trunc(value), number))
            return std::isfinite(value) && std::fabs(value) < 18446744073709551616.0
                       ? notExact(text)
                       : doesNotFit(text, field, bits, isSigned);
        break;
    }
    }
    return fits(*number, bits, isSigned) ? QString() : doesNotFit(text, field, bits, isSigned);
}

// What a float cell gets: the expression's value, unless the expression
// language would cut a number of it.
QString floatFor(const QString &text, double *number)
{
    const QString cut = TypedNumber::cutHexadecimal(text);
    if (!cut.isEmpty())
        return cut;
    return evaluate(text, number) ? QString() : TypedNumber::notANumber(text);
}

} // namespace

void StandardDataItem::writeNumber(const QString &text)
{
    QString refusal;
    Value *value = nullptr;
    RC rc = ValueCreate(&value);
    if (!rc && kind == VALUE_NUMBER_FLOAT) {
        double number = 0;
        refusal = floatFor(text, &number);
        if (refusal.isEmpty())
            rc = ValueSetNumberFloat(value, number);
    } else if (!rc) {
        TypedNumber::Integer number;
        const bool isSigned = kind == VALUE_NUMBER_SIGNED;
        refusal = integerFor(text, size * 8, isSigned, &number);
        if (refusal.isEmpty())
            rc = isSigned ? ValueSetNumberSigned(value, TypedNumber::toSigned(number))
                          : ValueSetNumberUnsigned(value, TypedNumber::toUnsigned(number));
    }
    if (!rc && refusal.isEmpty())
        rc = ValueWriteToByteArray(value, byteArray, BYTEARRAYRANGE{lastRange.pos, static_cast<uint64_t>(size)}, order);
    if (rc) {
        REPORT_RC(rc);
        QApplication::beep();
    }
    if (value && ValueDestroy(value))
        REPORT_DESTROY("Value", "StandardDataItem::setData");
    // Said once the cell's editor has closed: this runs while it commits.
    if (!refusal.isEmpty() && tableWidget()) {
        QWidget *window = tableWidget()->window();
        QMetaObject::invokeMethod(
            window,
            [window, refusal] {
                QMessageBox::warning(window, QApplication::translate("DataPanel", "Value not written"),
                                     refusal + QLatin1Char(' ') +
                                         QApplication::translate("DataPanel", "Nothing was written."));
            },
            Qt::QueuedConnection);
    }
}

void StandardDataItem::writeColour(const QString &text)
{
    QByteArray bytes = HexStrConverter::hexToBytes(text);
    if (bytes.size() < size) {
        QApplication::beep();
        return;
    }
    bytes.truncate(size);
    if (order == ENDIAN_LITTLE)
        std::reverse(bytes.begin(), bytes.end());
    const BYTEARRAYRANGE range = {lastRange.pos, static_cast<uint64_t>(size)};
    RC rc = ByteArrayStartEditing(byteArray, BYTEARRAY_CHANGE_NUMBER, &range);
    if (!rc)
        rc = ByteArrayDeleteRange(byteArray, &range);
    if (!rc)
        rc = ByteArrayInsertBytes(byteArray, range.pos, bytes.constData(), range.len);
    RC end = ByteArrayEndEditing(byteArray);
    if (rc || end)
        REPORT_RC(rc ? rc : end);
}

// ------------------------------------------------------------ the panel

DataPanel::DataPanel(ByteArray *array, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DataPanel"));
    setWindowTitle(tr("Data Panel"));
    resize(559, 501);
    auto *layout = new QVBoxLayout(this);
    tableWidget = new QTableWidget(rowCount, 3, this);
    tableWidget->setObjectName(QStringLiteral("tableWidget"));
    tableWidget->setHorizontalHeaderLabels({tr("Type"), tr("Value (Big Endian)"), tr("Value (Little Endian)")});
    tableWidget->horizontalHeader()->setStretchLastSection(true);
    tableWidget->verticalHeader()->hide();
    checkBoxSelectedData = new QCheckBox(tr("Use only selected data"), this);
    checkBoxSelectedData->setObjectName(QStringLiteral("checkBoxSelectedData"));
    layout->addWidget(tableWidget);
    layout->addWidget(checkBoxSelectedData);

    for (int row = 0; row < rowCount; ++row) {
        auto *name = new QTableWidgetItem(tr(kRows[row].name));
        name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        tableWidget->setItem(row, 0, name);
        tableWidget->setItem(row, 1, new StandardDataItem(array, kRows[row].kind, kRows[row].size, ENDIAN_BIG));
        tableWidget->setItem(row, 2, new StandardDataItem(array, kRows[row].kind, kRows[row].size, ENDIAN_LITTLE));
    }
    tableWidget->resizeColumnToContents(0);

    RC rc = array ? ByteViewCreate(&byteView, array) : RC(RC_INVALID_PARAMETER);
    if (rc) {
        REPORT_RC(rc);
        byteView = nullptr;
        return;
    }
    connect(checkBoxSelectedData, &QCheckBox::toggled, this, &DataPanel::useOnlySelectedChecked);
}

DataPanel::~DataPanel()
{
    if (byteView && ByteViewDestroy(byteView) != RC_SUCCESS)
        REPORT_DESTROY("ByteView", "DataPanel");
}

void DataPanel::showValuesAt(const BYTEARRAYRANGE &range)
{
    shown = range;
    if (!byteView)
        return;
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteViewQueryLength(byteView, &length);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    BYTEARRAYRANGE cells = {range.pos, 0};
    if (useOnlySelected)
        cells.len = range.len;
    else
        cells.len = range.pos < length ? length - range.pos : 0;
    // A range past the end (the array shrank) shows nothing.
    if (range.pos > length || cells.len > length - std::min(range.pos, length))
        cells.len = range.pos < length ? length - range.pos : 0;
    for (int row = 0; row < rowCount; ++row)
        for (int column = 1; column <= 2; ++column)
            static_cast<StandardDataItem *>(tableWidget->item(row, column))->formatValue(byteView, cells);
    tableWidget->viewport()->update();
}

void DataPanel::useOnlySelectedChecked(bool checked)
{
    useOnlySelected = checked;
    showValuesAt(shown);
}

void DataPanel::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // The layout gives the table its new width only after this event.
    QTimer::singleShot(0, this, [this]() {
        const int rest = tableWidget->viewport()->width() - tableWidget->columnWidth(0);
        tableWidget->setColumnWidth(1, std::max(0, rest / 2));
    });
}
