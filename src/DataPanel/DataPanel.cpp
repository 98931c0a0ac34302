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
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct RowType {
    const char *name;
    int kind;
    int size;
    const char *longest; // the big-endian bytes of the row's longest text
    bool wraps;          // its longest text takes more than one line
};

// Binary shows at most this many bytes.
const int kBinaryBytes = 100;

const RowType kRows[DataPanel::rowCount] = {
    {QT_TRANSLATE_NOOP("DataPanel", "8 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 1, "FF", false},
    {QT_TRANSLATE_NOOP("DataPanel", "8 bit Signed Integer"), VALUE_NUMBER_SIGNED, 1, "80", false},
    {QT_TRANSLATE_NOOP("DataPanel", "16 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 2, "FFFF", false},
    {QT_TRANSLATE_NOOP("DataPanel", "16 bit Signed Integer"), VALUE_NUMBER_SIGNED, 2, "8000", false},
    {QT_TRANSLATE_NOOP("DataPanel", "32 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 4, "FFFFFFFF", false},
    {QT_TRANSLATE_NOOP("DataPanel", "32 bit Signed Integer"), VALUE_NUMBER_SIGNED, 4, "80000000", false},
    {QT_TRANSLATE_NOOP("DataPanel", "64 bit Unsigned Integer"), VALUE_NUMBER_UNSIGNED, 8, "FFFFFFFFFFFFFFFF", false},
    {QT_TRANSLATE_NOOP("DataPanel", "64 bit Signed Integer"), VALUE_NUMBER_SIGNED, 8, "8000000000000000", false},
    {QT_TRANSLATE_NOOP("DataPanel", "16 bit Float"), VALUE_NUMBER_FLOAT, 2, "FBFF", false},
    {QT_TRANSLATE_NOOP("DataPanel", "32 bit Float"), VALUE_NUMBER_FLOAT, 4, "FF7FFFFF", false},
    // -1.8e308 printed whole: 317 characters.
    {QT_TRANSLATE_NOOP("DataPanel", "64 bit Float"), VALUE_NUMBER_FLOAT, 8, "FFEFFFFFFFFFFFFF", true},
    {QT_TRANSLATE_NOOP("DataPanel", "24 bit RGB"), DATA_KIND_RGB, 3, "FFFFFF", false},
    {QT_TRANSLATE_NOOP("DataPanel", "32 bit CMYK"), DATA_KIND_CMYK, 4, "FFFFFFFF", false},
    {QT_TRANSLATE_NOOP("DataPanel", "Binary"), VALUE_BINARY, kBinaryBytes, "", true},
};

void reportEncountered(RC rc)
{
    if (rc)
        REPORT_RC(rc);
}

// What the style keeps left and right of an item's text.
int textMargin(const QWidget *widget)
{
    return widget ? widget->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1 : 0;
}

// The width of a cell that shows the text on one line, within the grid:
// as the text's layout measures it, which can be a little wider than the
// sum of its advances.
int oneLineWidth(const QString &text, const QFont &font, const QWidget *widget)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    return int(std::ceil(line.isValid() ? line.naturalTextWidth() : 0)) + 2 * textMargin(widget);
}

// Lays the text out in lines no wider than width, broken at blanks where it
// can be and anywhere in a word longer than a line (a number printed whole
// has no breaks); answers the lines' height.
qreal layOutLines(QTextLayout &layout, qreal width, Qt::Alignment alignment)
{
    QTextOption option(alignment & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

// Shows a cell's whole text: one the column is too narrow for goes on over
// more lines rather than being cut short.
class WholeTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QWidget *widget = item.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        const int margin = textMargin(widget);
        const QRect textRect = item.rect.adjusted(margin, 0, -margin, 0);
        const QString text = item.text;
        item.text.clear();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
        QTextLayout layout(text, item.font);
        const qreal height = layOutLines(layout, textRect.width(), item.displayAlignment);
        qreal top = textRect.top();
        if (item.displayAlignment & Qt::AlignVCenter)
            top += (textRect.height() - height) / 2;
        else if (item.displayAlignment & Qt::AlignBottom)
            top += textRect.height() - height;
        const QPalette::ColorGroup group = !(item.state & QStyle::State_Enabled) ? QPalette::Disabled
                                           : (item.state & QStyle::State_Active) ? QPalette::Normal
                                                                                 : QPalette::Inactive;
        painter->save();
        painter->setClipRect(item.rect, Qt::IntersectClip);
        painter->setPen(item.palette.color(group, item.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                                      : QPalette::Text));
        layout.draw(painter, QPointF(textRect.left(), top));
        painter->restore();
    }

    // One line wide; as high as the text's lines at the cell's width, which
    // the table passes while it wraps items (the grid is the table's).
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QWidget *widget = item.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        const int lineHeight = QFontMetrics(item.font).height();
        QStyleOptionViewItem line = item;
        line.text = QStringLiteral("0");
        const int padding =
            std::max(0, style->sizeFromContents(QStyle::CT_ItemViewItem, &line, QSize(), widget).height() - lineHeight);
        const int natural = oneLineWidth(item.text, item.font, widget);
        const int width = option.rect.width() - 2 * textMargin(widget);
        qreal height = lineHeight;
        if (width > 0 && natural > option.rect.width()) {
            QTextLayout layout(item.text, item.font);
            height = layOutLines(layout, width, item.displayAlignment);
        }
        return QSize(natural, int(std::ceil(height)) + padding);
    }
};

// The text with each character of the alphabet replaced by its widest: as
// wide as a text of that form can be where digits differ in width.
QString widestForm(QString text, const QString &alphabet, const QFontMetrics &metrics)
{
    QChar widest = alphabet.at(0);
    for (const QChar c : alphabet)
        if (metrics.horizontalAdvance(c) > metrics.horizontalAdvance(widest))
            widest = c;
    for (QChar &c : text)
        if (alphabet.contains(c))
            c = widest;
    return text;
}

QString longestText(const RowType &row, const QFontMetrics &metrics)
{
    const QByteArray bytes =
        row.kind == VALUE_BINARY ? QByteArray(kBinaryBytes, '\xff') : QByteArray::fromHex(row.longest);
    QColor colour;
    const QString text = StandardDataItem::valueText(
        row.kind, ENDIAN_BIG, reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size(), &colour);
    const bool hex = row.kind == VALUE_BINARY || row.kind == DATA_KIND_RGB || row.kind == DATA_KIND_CMYK;
    return widestForm(text, hex ? QStringLiteral("0123456789ABCDEF") : QStringLiteral("0123456789"), metrics);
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

namespace {

// Whether the text, read and stored in size bytes, gives the bytes of value.
bool readsBack(const char *text, double value, int size)
{
    double read = 0;
    if (TypedNumber::readFloat(QString::fromLatin1(text), &read) != TypedNumber::FloatReading::Read)
        return false;
    uint8_t stored[8] = {}, again[8] = {};
    return QueryDataFromDouble(stored, static_cast<uint64_t>(size), value, ENDIAN_LITTLE) == RC_SUCCESS &&
           QueryDataFromDouble(again, static_cast<uint64_t>(size), read, ENDIAN_LITTLE) == RC_SUCCESS &&
           std::memcmp(stored, again, sizeof stored) == 0;
}

} // namespace

// "%f" while it keeps six significant digits and reads back as the value;
// otherwise the fewest significant digits that read back ("1.25e-07").  In
// the C locale, as values are typed and shown elsewhere; the C library keeps
// the sign of -0 and of NaN, as C tools show them.
QString StandardDataItem::floatText(double value, int size)
{
    char printed[400];
    CNumberFormat(printed, sizeof printed, "%f", value);
    if (!std::isfinite(value) || ((value == 0 || std::fabs(value) >= 0.1) && readsBack(printed, value, size)))
        return QString::fromLatin1(printed);
    for (int digits = 1; digits < 17; ++digits) {
        CNumberFormat(printed, sizeof printed, "%.*g", digits, value);
        if (readsBack(printed, value, size))
            return QString::fromLatin1(printed);
    }
    CNumberFormat(printed, sizeof printed, "%.17g", value);
    return QString::fromLatin1(printed);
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
    QColor colour;
    const QString text = valueText(kind, order, bytes, static_cast<int>(read.len), &colour);
    if (colour.isValid()) {
        setBackground(QBrush(colour));
        setForeground(QBrush(colour.lightnessF() >= 0.5 ? Qt::black : Qt::white));
    }
    setText(text);
}

QString StandardDataItem::valueText(int kind, ENDIAN_TYPE order, const uint8_t *bytes, int n, QColor *colour)
{
    RC rc = RC_SUCCESS;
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
        text = floatText(v, n);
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
        if (kind == DATA_KIND_RGB) {
            *colour = QColor(c[0], c[1], c[2]);
            text = QString::asprintf("%02X%02X%02X", c[0], c[1], c[2]);
        } else {
            *colour = QColor::fromCmyk(c[0], c[1], c[2], c[3], 255);
            text = QString::asprintf("%02X%02X%02X%02X", c[0], c[1], c[2], c[3]);
        }
        break;
    }
    default:
        break;
    }
    if (rc) {
        REPORT_RC(rc);
        text.clear();
    }
    return text;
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

// What a float cell of bits gets: a number as the cell shows it (an
// exponent, inf and nan too) read whole, else the expression's value,
// unless the expression language would cut a number of it.  Empty when the
// cell holds it; otherwise why not: a number beyond the cell's range is not
// written as infinity or 0.
QString floatFor(const QString &text, int bits, double *number)
{
    using namespace TypedNumber;
    switch (readFloat(text, number)) {
    case FloatReading::Read:
        return fitsFloat(*number, bits) ? QString() : doesNotFitFloat(text, bits);
    case FloatReading::OutOfRange:
        return doesNotFitFloat(text, bits);
    case FloatReading::NotAFloat:
        break;
    }
    const QString cut = cutHexadecimal(text);
    if (!cut.isEmpty())
        return cut;
    if (!evaluate(text, number))
        return notANumber(text);
    // Infinity or NaN from an expression is a number it could not hold,
    // not one the user named.
    return std::isfinite(*number) && fitsFloat(*number, bits) ? QString() : doesNotFitFloat(text, bits);
}

} // namespace

void StandardDataItem::writeNumber(const QString &text)
{
    QString refusal;
    Value *value = nullptr;
    RC rc = ValueCreate(&value);
    if (!rc && kind == VALUE_NUMBER_FLOAT) {
        double number = 0;
        refusal = floatFor(text, size * 8, &number);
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
    tableWidget->setItemDelegate(new WholeTextDelegate(tableWidget));
    tableWidget->resizeColumnToContents(0);
    resize(sizeForLongestTexts());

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

// Wide enough for the longest text of every row on one line, but those of
// 64-bit floats and of the binary row, which wrap; high enough for all
// rows at their longest.
QSize DataPanel::sizeForLongestTexts()
{
    const QFontMetrics metrics(tableWidget->font());
    // The grid line is drawn inside each column, at its right.
    const int grid = tableWidget->showGrid() ? 1 : 0;
    QHeaderView *header = tableWidget->horizontalHeader();
    int valueWidth = std::max(header->sectionSizeHint(1), header->sectionSizeHint(2));
    QStringList longest;
    for (const RowType &row : kRows) {
        longest << longestText(row, metrics);
        if (!row.wraps)
            valueWidth = std::max(valueWidth, oneLineWidth(longest.last(), tableWidget->font(), tableWidget) + grid);
    }
    // Both value columns as wide, whatever the table's width now.
    header->setStretchLastSection(false);
    tableWidget->setColumnWidth(1, valueWidth);
    tableWidget->setColumnWidth(2, valueWidth);
    for (int row = 0; row < rowCount; ++row)
        for (int column = 1; column <= 2; ++column)
            tableWidget->item(row, column)->setText(longest.at(row));
    tableWidget->resizeRowsToContents();
    const int frame = 2 * tableWidget->frameWidth();
    const QSize table(header->length() + frame,
                      header->sizeHint().height() + tableWidget->verticalHeader()->length() + frame);
    for (int row = 0; row < rowCount; ++row)
        for (int column = 1; column <= 2; ++column)
            tableWidget->item(row, column)->setText(QString());
    tableWidget->resizeRowsToContents();
    header->setStretchLastSection(true);
    const QMargins margins = layout()->contentsMargins();
    return QSize(table.width() + margins.left() + margins.right(), table.height() + layout()->spacing() +
                                                                       checkBoxSelectedData->sizeHint().height() +
                                                                       margins.top() + margins.bottom());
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
    tableWidget->resizeRowsToContents();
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
        tableWidget->resizeRowsToContents();
    });
}
