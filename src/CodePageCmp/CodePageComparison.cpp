/*
 * Computes the table rows of one comparison: run decodes the bytes and encodes the text in each
 * code page and asks the detector for its confidence. It works on its arguments alone, apart from
 * the detector, and looks at stop before each page, so a stopped run returns the rows finished so
 * far.
 */
#include "CodePageCmp/CodePageComparison.h"

#include "Helpers/HexStrConverter.h"

QString CodePageComparison::pairs(const QString &digits)
{
    QString spaced;
    spaced.reserve(digits.size() + digits.size() / 2);
    for (int i = 0; i < digits.size(); ++i) {
        // A blank goes before each even index but the first. Five digits give two blanks, seven
        // characters, which is just what was reserved (5 + 5 / 2).
        if (i > 0 && i % 2 == 0)
            spaced += QLatin1Char(' ');
        spaced += digits[i];
    }
    return spaced;
}

QVector<CodePageRow> CodePageComparison::run(const QStringList &codePages, const QString &text, const QString &hex,
                                             CodepageDetector *detector, const std::atomic<bool> &stop)
{
    QVector<CodePageRow> rows;
    // The detector, the text column and the user all read the same bytes:
    // an odd digit at the start is a byte of its own.
    const QByteArray bytes = HexStrConverter::hexToBytes(hex);
    bool detected = false, detectorFailed = false;
    // Without bytes the detector is not asked and has not failed either, so the rows get a known
    // confidence of 0.
    if (detector && !bytes.isEmpty()) {
        RC rc = CodepageDetectorSetText(detector, bytes.constData(), static_cast<size_t>(bytes.size()));
        if (rc)
            REPORT_RC(rc);
        detected = rc == 0;
        detectorFailed = rc != 0;
    }
    rows.reserve(codePages.size());
    for (const QString &codePage : codePages) {
        if (stop.load())
            break;
        CodePageRow row;
        row.codePage = codePage;
        row.text = HexStrConverter::bytesToText(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                                bytes.size(), codePage, true);
        row.hex = pairs(HexStrConverter::textToHex(text, codePage));
        row.confidenceKnown = !detectorFailed;
        if (detected) {
            float confidence = 0;
            RC rc = CodepageDetectorQueryConfidence(detector, codePage.toLatin1().constData(), &confidence);
            // A failed query costs this row its confidence; the remaining code pages are still
            // asked.
            if (rc) {
                REPORT_RC(rc);
                row.confidenceKnown = false;
            }
            row.confidence = confidence;
        }
        rows.push_back(row);
    }
    return rows;
}
