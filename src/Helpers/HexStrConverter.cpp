/*
 * Converts digits by plain arithmetic, and text through a string factory with UTF-16 on the text's
 * side. The methods share no state but build on each other: hexToBinary on hexToBytes, textToHex
 * on bytesToHex, and both ways to decode text on the bytesToText that takes a factory. A character
 * that is no digit is skipped, read as zero or makes the whole number zero, depending on the
 * method. A failed code page conversion is reported and gives an empty text. swapBytes throws for
 * an unsupported width, and so do the number conversions when they reverse bytes.
 */
#include "Helpers/HexStrConverter.h"

#include "Helpers/StringFactoryQT.h"

#include "array.h"
#include "stringfactory.h"

#include <algorithm>
#include <stdexcept>

namespace {

const char kUpperDigits[] = "0123456789ABCDEF";
const char kLowerDigits[] = "0123456789abcdef";

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

// Decodes bytes in an encoding through a factory of our own; blanks replace
// what cannot be shown when replace is set.
QString decode(const QByteArray &bytes, const QString &encoding, bool replace)
{
    if (encoding.isEmpty() || bytes.isEmpty())
        return QString();
    StringFactoryQT factory;
    return HexStrConverter::bytesToText(factory.factory(), bytes, encoding.toUtf8().constData(), replace);
}

} // namespace

int HexStrConverter::hexDigitValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// The length is fixed before the loop: three bytes take 6 digits, or 8 characters with the two
// blanks between them. A null pointer or a count of zero or less gives an empty text.
QString HexStrConverter::bytesToHex(const unsigned char *bytes, int count, bool separated)
{
    QString hex;
    if (!bytes || count <= 0)
        return hex;
    // Written in place: a copy of many MiB makes its text in a moment.
    hex.resize(separated ? count * 3 - 1 : count * 2);
    QChar *out = hex.data();
    for (int i = 0; i < count; ++i) {
        if (separated && i > 0)
            *out++ = QLatin1Char(' ');
        *out++ = QLatin1Char(kUpperDigits[bytes[i] >> 4]);
        *out++ = QLatin1Char(kUpperDigits[bytes[i] & 0x0F]);
    }
    return hex;
}

// Walks from the last digit to the first, so the digits need not be counted beforehand: in "ABC",
// C waits in low, B completes BC and A is left over. The bytes are gathered last first and
// reversed at the end.
QByteArray HexStrConverter::hexToBytes(const QString &hex)
{
    QByteArray reversed;
    reversed.reserve(hex.size() / 2 + 1);
    int low = -1;
    for (int i = hex.size() - 1; i >= 0; --i) {
        const int value = hexDigitValue(hex[i]);
        if (value < 0)
            continue;
        if (low < 0) {
            low = value;
        } else {
            reversed.append(static_cast<char>((value << 4) | low));
            low = -1;
        }
    }
    if (low >= 0)
        reversed.append(static_cast<char>(low));
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

// Each byte gives eight digits with its leading zeros, highest bit first: "5" gives 00000101.
QString HexStrConverter::hexToBinary(const QString &hex)
{
    const QByteArray bytes = hexToBytes(hex);
    QString binary;
    binary.reserve(bytes.size() * 8);
    for (char byte : bytes)
        for (int bit = 7; bit >= 0; --bit)
            binary += QLatin1Char((static_cast<unsigned char>(byte) >> bit) & 1 ? '1' : '0');
    return binary;
}

// Characters other than 0 and 1 are skipped. In "101000001" the last eight digits make 41 and the
// 1 left over makes 01, so the result is "0141".
QString HexStrConverter::binaryToHex(const QString &binary)
{
    QString reversedDigits;
    int byte = 0;
    int bits = 0;
    auto completeByte = [&]() {
        // The low digit goes first because the whole text is reversed at the end.
        reversedDigits += QLatin1Char(kLowerDigits[byte & 0x0F]);
        reversedDigits += QLatin1Char(kLowerDigits[byte >> 4]);
        byte = 0;
        bits = 0;
    };
    for (int i = binary.size() - 1; i >= 0; --i) {
        const QChar c = binary[i];
        if (c != QLatin1Char('0') && c != QLatin1Char('1'))
            continue;
        if (c == QLatin1Char('1'))
            byte |= 1 << bits;
        if (++bits == 8)
            completeByte();
    }
    if (bits > 0)
        completeByte();
    std::reverse(reversedDigits.begin(), reversedDigits.end());
    return reversedDigits;
}

bool HexStrConverter::isHexString(const QString &text)
{
    for (QChar c : text)
        if (!isBlank(c) && hexDigitValue(c) < 0)
            return false;
    return true;
}

QString HexStrConverter::bytesToText(const unsigned char *bytes, int count, const QString &encoding, bool replace)
{
    if (!bytes || count <= 0)
        return QString();
    return decode(QByteArray(reinterpret_cast<const char *>(bytes), count), encoding, replace);
}

QString HexStrConverter::bytesToText(StringFactory *factory, const QByteArray &bytes, const char *encoding,
                                     bool replace)
{
    GROW_ARRAY64 source;
    GrowArrayInit(&source, 1, nullptr);
    GROW_ARRAY units;
    // Two bytes an element, the size of a QChar, so that the items can be read as characters
    // below.
    GrowArrayInit(&units, 2, nullptr);
    QString text;
    RC rc = GrowArrayAppend(&source, bytes.constData(), static_cast<uint64_t>(bytes.size()));
    if (!rc)
        rc = StringFactoryConvertCodepageToUtf16(factory, encoding, &source, u' ', replace, &units);
    if (rc)
        REPORT_RC(rc);
    else
        text = QString(static_cast<const QChar *>(units.items), static_cast<int>(units.count));
    // The text has its own copy of the characters by now. Both arrays are emptied after a failure
    // as well.
    GrowArrayEmpty(&source);
    GrowArrayEmpty(&units);
    return text;
}

// The reverse of decoding: the text's UTF-16 units become bytes of the code page, shown in upper
// case without blanks.
QString HexStrConverter::textToHex(const QString &text, const QString &encoding)
{
    if (text.isEmpty() || encoding.isEmpty())
        return QString();
    StringFactoryQT factory;
    GROW_ARRAY units;
    GrowArrayInit(&units, 2, nullptr);
    GROW_ARRAY64 bytes;
    GrowArrayInit(&bytes, 1, nullptr);
    QString hex;
    RC rc = GrowArrayAppend(&units, text.utf16(), static_cast<uint32_t>(text.size()));
    if (!rc)
        rc = StringFactoryConvertUtf16ToCodepage(factory.factory(), encoding.toUtf8().constData(), &units, &bytes);
    if (rc)
        REPORT_RC(rc);
    else
        hex = bytesToHex(static_cast<const unsigned char *>(bytes.items), static_cast<int>(bytes.count), false);
    GrowArrayEmpty(&units);
    GrowArrayEmpty(&bytes);
    return hex;
}

// Only blanks and tabs are removed; any other character that is no digit keeps its place and
// counts as 0, so the pairs after it do not shift.
QString HexStrConverter::hexToText(const QString &hex, const QString &encoding, bool replace)
{
    QString digits = hex;
    digits.remove(QLatin1Char(' '));
    digits.remove(QLatin1Char('\t'));
    if (encoding.isEmpty() || digits.isEmpty())
        return QString();
    QByteArray bytes;
    bytes.reserve(digits.size() / 2 + 1);
    // A single digit is the byte's value, not its high nibble: "A" gives 0A, while "ABC" gives AB
    // C0.
    if (digits.size() == 1) {
        bytes.append(static_cast<char>(qMax(0, hexDigitValue(digits[0]))));
    } else {
        for (int i = 0; i < digits.size(); i += 2) {
            const int high = qMax(0, hexDigitValue(digits[i]));
            const int low = i + 1 < digits.size() ? qMax(0, hexDigitValue(digits[i + 1])) : 0;
            bytes.append(static_cast<char>((high << 4) | low));
        }
    }
    return decode(bytes, encoding, replace);
}

uint64_t HexStrConverter::swap64(uint64_t value) { return __builtin_bswap64(value); }

// The casts cut the value to the width before the swap: 0x11223344 at 16 bits gives 0x4433.
uint64_t HexStrConverter::swapBytes(uint64_t value, int bits)
{
    switch (bits) {
    case 8:
        return value & 0xFF;
    case 16:
        return __builtin_bswap16(static_cast<uint16_t>(value));
    case 32:
        return __builtin_bswap32(static_cast<uint32_t>(value));
    case 64:
        return __builtin_bswap64(value);
    default:
        throw std::runtime_error("Unsupported integer size.");
    }
}

// Text that does not parse as one hexadecimal number, such as digits with blanks between them,
// counts as 0.
QString HexStrConverter::hexToNumber(const QString &hex, const NumberFormat &format)
{
    bool ok = false;
    uint64_t value = hex.toULongLong(&ok, 16);
    if (!ok)
        value = 0;
    // Swapped before the sign is looked at, since the sign bit is in the last byte of a
    // little-endian number.
    if (!format.bigEndian)
        value = swapBytes(value, format.bits);
    if (!format.isSigned)
        return QString::number(static_cast<qulonglong>(value));
    const int bits = format.bits;
    int64_t signedValue;
    // Apart from the narrower widths, because shifting a 64-bit value by 64 is undefined.
    if (bits >= 64) {
        signedValue = static_cast<int64_t>(value);
    } else {
        // Extends the sign from the width to 64 bits. For FFFE at 16 bits, the exclusive or with
        // 8000 gives 7FFE, and taking 8000 away leaves -2.
        const uint64_t mask = (uint64_t(1) << bits) - 1;
        const uint64_t cut = value & mask;
        const uint64_t sign = uint64_t(1) << (bits - 1);
        signedValue = static_cast<int64_t>((cut ^ sign) - sign);
    }
    return QString::number(static_cast<qlonglong>(signedValue));
}

// Text that is no decimal number, or does not fit in 64 bits, counts as 0.
QString HexStrConverter::numberToHex(const QString &decimal, const NumberFormat &format)
{
    bool ok = false;
    uint64_t value;
    if (format.isSigned) {
        value = static_cast<uint64_t>(decimal.toLongLong(&ok, 10));
    } else {
        value = decimal.toULongLong(&ok, 10);
    }
    if (!ok)
        value = 0;
    if (!format.bigEndian)
        value = swapBytes(value, format.bits);
    const int digits = format.bits / 4;
    // Padded for small values and cut for wide ones: at 16 bits, 5 gives "0005", and -2, which has
    // sixteen digits as a 64-bit value, keeps its last four, "FFFE". A number too large for the
    // width loses its upper digits the same way.
    const QString hex = QString::number(static_cast<qulonglong>(value), 16).toUpper().rightJustified(digits, QLatin1Char('0'));
    return hex.right(digits);
}
