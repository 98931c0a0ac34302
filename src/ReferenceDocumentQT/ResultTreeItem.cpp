/*
 * Backs one row of a results tree with a core parsing result. Items are made lazily: of() looks in
 * the result's user data and attaches a new item if it finds none, and parentItem() and child() go
 * through it, so the tree's shape stays in the core and an item stores just its handle. Texts are
 * queried from the core on each call. Edits go through setValue(), which builds a fresh Value from
 * the typed text according to the element's kind, then updates the file or hands the value and a
 * script to the caller.
 */
#include "ReferenceDocumentQT/ResultTreeItem.h"

#include "Helpers/HexStrConverter.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/TypedNumber.h"

#include "element.h"
#include "elementnumber.h"
#include "qorstring.h"
#include "resultvalue.h"
#include "structure.h"
#include "value.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cstdlib>

namespace {

// A core string released at the end of a scope.
struct CoreText {
    // Stays null when creation fails, so users test it before passing it to the core.
    HSTRING handle = nullptr;
    CoreText()
    {
        RC rc = StringCreate(&handle, nullptr);
        if (rc)
            REPORT_RC(rc);
    }
    ~CoreText()
    {
        if (handle && StringDestroy(handle))
            REPORT_DESTROY("string", "StringDestroy");
    }
    // A copy would destroy the same handle a second time.
    CoreText(const CoreText &) = delete;
    CoreText &operator=(const CoreText &) = delete;
    QString text() const { return QOstrixString(handle).text(); }
};

} // namespace

const QStringList &ResultTreeItem::columnNames()
{
    // The order must match the case numbers in columnText(): index 4 is "Name" here and case 4
    // there.
    static const QStringList names = {QStringLiteral("Position"), QStringLiteral("Offset"), QStringLiteral("Length"),
                                      QStringLiteral("Index"),    QStringLiteral("Name"),   QStringLiteral("Value")};
    return names;
}

// Callback that of() registers together with the item. The cast is valid because of() stores a
// ResultTreeItem pointer as the user data.
RC ResultTreeItem::release(void *item)
{
    delete static_cast<ResultTreeItem *>(item);
    return RC_SUCCESS;
}

ResultTreeItem *ResultTreeItem::of(HPARSINGRESULT result)
{
    if (!result)
        return nullptr;
    void *data = nullptr;
    RC rc = ResultQueryUserData(result, &data);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    // Reusing the attached item means repeated calls for one result give the same pointer.
    if (data)
        return static_cast<ResultTreeItem *>(data);
    auto *item = new ResultTreeItem(result);
    rc = ResultSetUserData(result, item, &ResultTreeItem::release);
    if (rc) {
        REPORT_RC(rc);
        // The item was not attached, so the release callback cannot be counted on to delete it.
        delete item;
        return nullptr;
    }
    return item;
}

ResultTreeItem *ResultTreeItem::parentItem() const
{
    // Starts as null so that a query that stores no parent, as for the root, ends in a null item.
    HPARSINGRESULT parent = nullptr;
    RC rc = ResultQueryParent(m_result, &parent);
    if (rc)
        REPORT_RC(rc);
    return parent ? of(parent) : nullptr;
}

ResultTreeItem *ResultTreeItem::child(int row) const
{
    HPARSINGRESULT child = nullptr;
    RC rc = ResultQueryChildByIndex(m_result, row, &child);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    return of(child);
}

// A failed query gives 0, so such a row looks childless.
int ResultTreeItem::childCount() const { return queryResult(ResultQueryChildCount, m_result); }

int ResultTreeItem::row() const { return queryResult(ResultQueryIndexInParent, m_result); }

// Splits a bit position into whole bytes and leftover bits, and shows the bits after a colon only
// when there are some. 83 bits are byte 10, bit 3: "10:3" in decimal, "0x0A:3" in hex, "12:3" in
// octal. The leftover is 0 to 7, so it reads the same in each base.
QString ResultTreeItem::positionText(uint64_t bits, NUMBER_DISPLAY_TYPE display)
{
    const unsigned long long byte = bits / 8, remainder = bits % 8;
    switch (display) {
    case NUMBER_DISPLAY_DECIMAL:
        return remainder ? QString::asprintf("%lld:%llu", static_cast<long long>(byte), remainder)
                         : QString::asprintf("%lld", static_cast<long long>(byte));
    case NUMBER_DISPLAY_HEX:
        return remainder ? QString::asprintf("0x%02llX:%llu", byte, remainder) : QString::asprintf("0x%02llX", byte);
    case NUMBER_DISPLAY_OCTAL:
        return remainder ? QString::asprintf("%llo:%llu", byte, remainder) : QString::asprintf("%llo", byte);
    default:
        TRACE_ERROR("Unknown result position format: '%d'", static_cast<int>(display));
        return QString();
    }
}

// Like positionText() but signed: -20 bits have magnitude 20, which is byte 2, bit 4, shown as
// "-2:4" in decimal. The sign applies to the whole distance, bits included.
QString ResultTreeItem::offsetText(int64_t bits, NUMBER_DISPLAY_TYPE display)
{
    // Zero gets a blank, so the text still starts with a one-character sign place.
    const char sign = bits > 0 ? '+' : bits < 0 ? '-' : ' ';
    // Negating in unsigned arithmetic keeps the smallest int64_t defined: -2^63 gives magnitude
    // 2^63, which a signed negation could not hold.
    const unsigned long long magnitude = bits < 0 ? 0ULL - static_cast<unsigned long long>(bits) : bits;
    const unsigned long long byte = magnitude / 8, remainder = magnitude % 8;
    switch (display) {
    case NUMBER_DISPLAY_DECIMAL:
        return remainder ? QString::asprintf("%c%llu:%llu", sign, byte, remainder)
                         : QString::asprintf("%c%llu", sign, byte);
    case NUMBER_DISPLAY_HEX:
        return remainder ? QString::asprintf("%c0x%02llX:%llu", sign, byte, remainder)
                         : QString::asprintf("%c0x%02llX", sign, byte);
    case NUMBER_DISPLAY_OCTAL:
        return remainder ? QString::asprintf("%c%llo:%llu", sign, byte, remainder)
                         : QString::asprintf("%c%llo", sign, byte);
    default:
        TRACE_ERROR("Unknown result position format: '%d'", static_cast<int>(display));
        return QString();
    }
}

QString ResultTreeItem::columnText(int column, NUMBER_DISPLAY_TYPE positionDisplay,
                                   NUMBER_DISPLAY_TYPE offsetDisplay) const
{
    RC rc = RC_SUCCESS;
    switch (column) {
    case 0: {
        uint64_t bits = 0;
        rc = ResultQueryStartBits(m_result, &bits);
        if (!rc)
            return positionText(bits, positionDisplay);
        break;
    }
    case 1: {
        int64_t bits = 0;
        rc = ResultQueryRelativeStartBits(m_result, &bits);
        if (!rc)
            return offsetText(bits, offsetDisplay);
        break;
    }
    case 2:
        return QString::number(length());
    case 3:
        return QString::number(row());
    case 4: {
        RESULT_TYPE type = RESULT_MULTI;
        rc = ResultQueryType(m_result, &type);
        if (rc)
            break;
        // Tested before the name query, so an end row shows its length instead of a name: length 3
        // gives "3 padding bytes".
        if (type == RESULT_STRUCTURE_END_TYPE)
            return QStringLiteral("%1 padding bytes").arg(length());
        HSTRING name = nullptr;
        rc = ResultQueryName(m_result, &name);
        if (!rc)
            return name ? QOstrixString(name).text() : QString();
        break;
    }
    case 5:
        return valueText();
    default:
        return QString();
    }
    // Only a failed query in case 0, 1 or 4 breaks out to here, so rc is an error code. The other
    // cases return directly, and the methods they call report their own failures.
    REPORT_RC(rc);
    return QString();
}

// The row type picks the source of the text. Structure starts and elements use the result's own
// representation, mask rows show their value in hex with an optional name, and other types stay
// empty.
QString ResultTreeItem::valueText() const
{
    RESULT_TYPE type = RESULT_MULTI;
    RC rc = ResultQueryType(m_result, &type);
    if (rc) {
        REPORT_RC(rc);
        return QString();
    }
    if (type == RESULT_STRUCTURE_START_TYPE || type == RESULT_STRUCTURE_ELEMENT_TYPE) {
        CoreText text;
        // A string that could not be created is turned into an error code, so both failures share
        // the path below.
        rc = text.handle ? ResultQueryStringRepresentation(m_result, text.handle, false, nullptr) : RC_OUT_OF_MEMORY;
        if (rc) {
            REPORT_RC(rc);
            return QString();
        }
        return text.text();
    }
    if (type != RESULT_MASK_TYPE)
        return QString();
    Value *value = nullptr;
    rc = ResultQueryValue(m_result, &value);
    // A missing value without an error is a normal empty cell and is not reported.
    if (rc || !value) {
        if (rc)
            REPORT_RC(rc);
        return QString();
    }
    CoreText text;
    rc = text.handle ? ValueQueryStringRepresentation(value, text.handle, NUMBER_DISPLAY_HEX) : RC_OUT_OF_MEMORY;
    HSTRING name = nullptr;
    // Each step runs only if the one before succeeded, so the first error is the one reported and
    // a half-built text is not returned. A named value ends up as its hex text, ": " and the name.
    if (!rc)
        rc = ValueQueryName(value, &name);
    if (!rc && name) {
        rc = StringAppendFormat(text.handle, ": ");
        if (!rc)
            rc = StringAppendString(text.handle, name);
    }
    if (rc) {
        REPORT_RC(rc);
        return QString();
    }
    return text.text();
}

QString ResultTreeItem::toolTip() const
{
    RESULT_TYPE type = RESULT_MULTI;
    RC rc = ResultQueryType(m_result, &type);
    // Stays null for row types without a description, which gives an empty tooltip. The string is
    // only read here and not destroyed, unlike those this code creates.
    HSTRING description = nullptr;
    if (!rc && type == RESULT_STRUCTURE_START_TYPE) {
        HSTRUCTURE structure = nullptr;
        int32_t iteration = 0;
        rc = ResultQueryStructure(m_result, &structure, &iteration);
        if (!rc && structure)
            rc = StructureQueryDescription(structure, &description);
    } else if (!rc && type == RESULT_STRUCTURE_ELEMENT_TYPE) {
        StructureElement *element = nullptr;
        Value *value = nullptr;
        int32_t iteration = 0;
        rc = ResultQueryStructureElement(m_result, &element, &value, &iteration);
        if (!rc && element)
            rc = StructureElementQueryDescription(element, &description);
    }
    if (rc) {
        REPORT_RC(rc);
        return QString();
    }
    return description ? QOstrixString(description).text() : QString();
}

// Known without running a script: the model learns a custom element's answer
// on a script thread.
bool ResultTreeItem::isEditable() const
{
    // Both start as false, and an answer that is not yet known counts as not editable.
    bool editable = false, known = false;
    RC rc = ResultQueryIsEditableKnown(m_result, &editable, &known);
    if (rc)
        REPORT_RC(rc);
    return !rc && known && editable;
}

qint64 ResultTreeItem::startByte() const { return queryResult(ResultQueryStart, m_result); }

qint64 ResultTreeItem::length() const { return queryResult(ResultQueryLength, m_result); }

namespace {

// The typed text as a value of the number element's field (the current
// value's type and the result's bits), or in refusal why it is none.
RC numberFrom(const QString &text, StructureElement *element, Value *current, HPARSINGRESULT result, Value *value,
              QString *refusal)
{
    // These defaults stand when there is no current value: the number is then read as unsigned
    // with bit length 0. A refused text still returns RC_SUCCESS, so the caller has to check the
    // refusal as well as the code.
    VALUE_TYPE type = VALUE_NUMBER_UNSIGNED;
    int32_t bitLength = 0;
    int64_t bits = 64;
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    RC rc = current ? ValueQueryType(current, &type) : RC(RC_SUCCESS);
    if (!rc && current)
        rc = ValueQueryBitLength(current, &bitLength);
    if (!rc)
        rc = ResultQueryLengthBits(result, &bits);
    if (!rc)
        rc = StructureElementNumberQueryDisplay(element, &display);
    // The new value takes over the current value's bit length. The result's own length in bits
    // serves only for the range checks below.
    if (!rc)
        rc = ValueSetBitLength(value, bitLength);
    if (rc)
        return rc;
    if (type == VALUE_NUMBER_FLOAT) {
        // A number beyond the field's range is not written as infinity or 0.
        double number = 0;
        const int floatBits = static_cast<int>(bits);
        switch (TypedNumber::readFloat(text, &number)) {
        case TypedNumber::FloatReading::Read:
            if (TypedNumber::fitsFloat(number, floatBits))
                return ValueSetNumberFloat(value, number);
            *refusal = TypedNumber::doesNotFitFloat(text, floatBits);
            break;
        case TypedNumber::FloatReading::OutOfRange:
            *refusal = TypedNumber::doesNotFitFloat(text, floatBits);
            break;
        case TypedNumber::FloatReading::NotAFloat:
            *refusal = TypedNumber::notANumber(text);
            break;
        }
        // An accepted number has already returned from inside the switch, so this success code
        // goes with a refusal text.
        return RC_SUCCESS;
    }
    const bool isSigned = type == VALUE_NUMBER_SIGNED;
    // Clamped to 1 to 64 while still 64-bit, so a huge length cannot wrap when narrowed to int: 0
    // becomes 1, 12 stays 12 and 128 becomes 64.
    const int width = static_cast<int>(std::min<int64_t>(std::max<int64_t>(bits, 1), 64));
    const QString field = TypedNumber::integerFieldName(width, isSigned);
    TypedNumber::Integer number;
    TypedNumber::Reading reading = TypedNumber::readInteger(text, TypedNumber::radixOf(display), &number);
    // Shown with an exponent, it may come back with one.
    bool ok = false;
    if (reading == TypedNumber::Reading::NotAnInteger && display == NUMBER_DISPLAY_EXPONENT &&
        TypedNumber::fromDouble(QLocale::c().toDouble(text.trimmed(), &ok), &number) && ok)
        reading = TypedNumber::Reading::Read;
    if (reading == TypedNumber::Reading::NotAnInteger) {
        *refusal = TypedNumber::notANumber(text);
        return RC_SUCCESS;
    }
    // The TooLarge test comes first, so number is examined only after a successful reading. For an
    // unsigned 8-bit field, 300 is refused here.
    if (reading == TypedNumber::Reading::TooLarge || !TypedNumber::fits(number, width, isSigned)) {
        *refusal = TypedNumber::doesNotFit(text, field, width, isSigned);
        return RC_SUCCESS;
    }
    return isSigned ? ValueSetNumberSigned(value, TypedNumber::toSigned(number))
                    : ValueSetNumberUnsigned(value, TypedNumber::toUnsigned(number));
}

} // namespace

// Three outcomes are tracked apart: rc for a core failure, refused for a text to show the user,
// and handedOut for a value that now belongs to the caller.
bool ResultTreeItem::setValue(const QVariant &edited, QString *refusal, ScriptWrite *throughScript)
{
    RESULT_TYPE type = RESULT_MULTI;
    RC rc = ResultQueryType(m_result, &type);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    // Only element rows take edits. This and the other early returns leave the caller's refusal
    // text untouched.
    if (type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return false;
    Value *value = nullptr;
    // Once this succeeds, no path returns before the cleanup at the end, which destroys the value
    // unless it was handed out.
    rc = ValueCreate(&value);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    StructureElement *element = nullptr;
    Value *current = nullptr;
    int32_t iteration = 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    rc = ResultQueryStructureElement(m_result, &element, &current, &iteration);
    if (!rc)
        rc = element ? StructureElementQueryType(element, &kind) : RC_INVALID_PARAMETER;
    const QString text = edited.toString();
    QString refused;
    if (!rc) {
        switch (kind) {
        case ELEMENT_BINARY: {
            const QByteArray bytes = HexStrConverter::hexToBytes(text);
            // The converted bytes count only if the whole text passes the hex check. Text that
            // yields no bytes is refused too.
            if (!HexStrConverter::isHexString(text) || bytes.isEmpty()) {
                refused =
                    QCoreApplication::translate("ResultTreeItem", "'%1' is not hexadecimal bytes.").arg(text.trimmed());
                break;
            }
            // The length is passed in bits: 3 bytes give 24.
            rc = ValueSetBinary(value, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                static_cast<uint64_t>(bytes.size()) * 8, 0);
            break;
        }
        case ELEMENT_STRING:
        case ELEMENT_CUSTOM: {
            HSTRING string = nullptr;
            // The temporary UTF-8 array lives until the end of this statement, long enough for the
            // call.
            rc = StringCreateFromUtf8String(&string, nullptr, text.toUtf8().constData());
            if (!rc)
                rc = ValueSetString(value, string);
            if (string && StringDestroy(string))
                REPORT_DESTROY("string", "StringDestroy");
            break;
        }
        case ELEMENT_NUMBER:
            rc = numberFrom(text, element, current, m_result, value, &refused);
            break;
        default:
            break;
        }
    }
    bool handedOut = false;
    if (!rc && refused.isEmpty() && kind == ELEMENT_CUSTOM) {
        // The script never runs on the window's thread.
        Script *script = nullptr;
        BYTEARRAYRANGE bits{0, 0};
        // Fetches the script and the target bits without running anything. The caller runs the
        // script later.
        rc = ResultQueryWriteThroughScript(m_result, value, &script, &bits);
        if (!rc && script && throughScript) {
            throughScript->script = script;
            throughScript->bits = bits;
            throughScript->value = value;
            // Ownership has moved to the receiver; clearing the pointer keeps the cleanup below
            // from destroying the value.
            value = nullptr;
            handedOut = true;
        } else if (!rc && script) {
            // With no receiver for it, the script reference has to be released here, and the edit
            // is refused.
            if (ScriptDestroy(script))
                REPORT_DESTROY("script", "ScriptDestroy");
            refused = QCoreApplication::translate("ResultTreeItem", "'%1' cannot be written here.").arg(text.trimmed());
        }
    } else if (!rc && refused.isEmpty()) {
        // On failure rc stays set, so the error is reported below as well as explained to the user
        // when a reason text exists.
        rc = ResultUpdateFile(m_result, value);
        const char *reason = nullptr;
        if (rc && !RCQueryText(rc, &reason) && reason)
            refused = QCoreApplication::translate("ResultTreeItem", "'%1' could not be written: %2.")
                          .arg(text.trimmed(), QString::fromUtf8(reason));
    }
    if (rc)
        REPORT_RC(rc);
    if (value && ValueDestroy(value))
        REPORT_DESTROY("value", "ValueDestroy");
    // Stored even when empty, which clears an older message in the caller's string.
    if (refusal)
        *refusal = refused;
    // A handed-out value also gives false, because nothing has been written yet. The caller tells
    // this from a refusal by the script set in throughScript.
    return rc == RC_SUCCESS && refused.isEmpty() && !handedOut;
}
