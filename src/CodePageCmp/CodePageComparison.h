// The work of one encoding comparison, for every code page in turn: the
// bytes read as text in it, the text written in it, and the charset
// detector's confidence that the bytes are in it.  Runs on a pool thread;
// touches no widget.
#ifndef TRELLAN_CODEPAGECMP_CODEPAGECOMPARISON_H
#define TRELLAN_CODEPAGECMP_CODEPAGECOMPARISON_H

#include "stringfactory.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>

struct CodePageRow {
    QString codePage;
    QString text; // the bytes decoded in the code page
    QString hex;  // the text encoded in the code page, pairs with blanks
    double confidence = 0;
    bool confidenceKnown = false; // false: the detector failed for this row
};

class CodePageComparison {
public:
    // Rows in the order of codePages, up to the first code page at which a
    // stop was wanted.  detector: used by this comparison alone.
    static QVector<CodePageRow> run(const QStringList &codePages, const QString &text, const QString &hex,
                                    CodepageDetector *detector, const std::atomic<bool> &stop);

    // "41424" -> "41 42 4"
    static QString pairs(const QString &digits);
};

#endif
