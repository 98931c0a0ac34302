// Conversions between bytes, hexadecimal and binary digits, numbers and text
// in a code page.  Every operation depends only on its arguments.
#ifndef TRELLAN_HEXSTRCONVERTER_H
#define TRELLAN_HEXSTRCONVERTER_H

#include <QByteArray>
#include <QString>

#include <cstdint>

typedef struct _StringFactory StringFactory;

// How a number's bytes are read and written.
struct NumberFormat {
    int bits = 32;          // 8, 16, 32 or 64
    bool isSigned = false;
    bool bigEndian = true;  // false: the bytes are reversed
};

class HexStrConverter
{
public:
    HexStrConverter() = default;

    // The value of a hexadecimal digit, -1 for any other character.
    static int hexDigitValue(QChar c);

    // Upper case, two digits per byte; separated puts one blank between bytes.
    static QString bytesToHex(const unsigned char *bytes, int count, bool separated);
    // Digits paired from the right; other characters are skipped; a digit
    // left over at the left becomes a byte of its own ("ABC" gives 0A BC).
    static QByteArray hexToBytes(const QString &hex);
    static QString hexToBinary(const QString &hex);
    // Lower case; bits filled from the right, a partial byte at the left kept.
    static QString binaryToHex(const QString &binary);
    // Only blanks (space, tab) and hex digits; true for an empty text.
    static bool isHexString(const QString &text);

    static QString bytesToText(const unsigned char *bytes, int count, const QString &encoding, bool replace);
    // The same through a factory the caller holds, the encoding's name as
    // the factory takes it.
    static QString bytesToText(StringFactory *factory, const QByteArray &bytes, const char *encoding, bool replace);
    static QString textToHex(const QString &text, const QString &encoding);
    // Digits paired from the left; an odd last digit is a high nibble.
    static QString hexToText(const QString &hex, const QString &encoding, bool replace);

    static QString hexToNumber(const QString &hex, const NumberFormat &format);
    static QString numberToHex(const QString &decimal, const NumberFormat &format);

    // The lowest bits/8 bytes reversed; throws std::runtime_error for a width
    // other than 8, 16, 32 or 64.
    static uint64_t swapBytes(uint64_t value, int bits);
    static uint64_t swap64(uint64_t value);
};

#endif
