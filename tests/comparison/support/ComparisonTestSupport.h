// What the comparison window's tests share: a window whose dialogs the test
// answers, waiting for the result of its latest request, the rows its views
// show, and the standard tools' view of the same two files.
#ifndef TRELLAN_COMPARISONTESTSUPPORT_H
#define TRELLAN_COMPARISONTESTSUPPORT_H

#include "AppTestSupport.h"

#include "Comparison/DiffDocument.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QVector>

// The longest the GUI thread went without answering a 50 ms timer, from
// the start of a watch to the call.
class TickWatch {
public:
    TickWatch();
    qint64 longestGap();

private:
    void tick();
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

class TestDiffDocument : public DiffDocument {
    Q_OBJECT
public:
    QStringList openAnswer;
    QString saveAnswer;
    int openDialogs = 0;
    int saveDialogs = 0;

protected:
    QStringList askOpenFileNames() override
    {
        ++openDialogs;
        return openAnswer;
    }
    QString askSaveFileName() override
    {
        ++saveDialogs;
        return saveAnswer;
    }
};

// A shown window of a usual size.
TestDiffDocument *newComparison();
// A patch opened as the document controller opens its path, shown, and
// (unless waitForRead is false) read; null when it does not load.
TestDiffDocument *openedPatch(const QString &path, bool waitForRead = true);
// One control triple of a bsdiff patch.
struct BsdiffTriple {
    qint64 copy, extra, seek;
};
// A bsdiff patch file, each block compressed with bzip2 as bsdiff writes it.
QByteArray bsdiffFile(quint64 newLength, const QVector<BsdiffTriple> &triples, const QByteArray &diff,
                      const QByteArray &extra);
// Closes without asking and deletes the window.
void discard(DiffDocument *document);
// Waits until the latest request's result was applied (or failed), and laid
// out again when the views' width asked for it.
bool waitForResult(DiffDocument *document, int timeoutMs = 20000);
// Waits until a patch's window has applied its patch and compared.
bool waitForPatched(DiffDocument *document, int timeoutMs = 20000);
// The bytes of a side's array.
QByteArray sideBytes(DiffDocument *document, int side);
// The index of an algorithm's name in the window's box.
int algorithmIndex(DiffDocument *document, const char *name);

// One shown row of a view: its text and a LINE_ATTRIBUTE per byte column.
struct ShownRow {
    QString text;
    QVector<int> attributes;
};
ShownRow shownRow(DiffDocument *document, int side, quint64 row);
// The first visible row of a side's view.
quint64 firstVisibleRow(DiffDocument *document, int side);

// cmp -l: the positions (from 0) where two files of one length differ.
QList<qint64> cmpDifferences(const QString &a, const QString &b);
// The first five statistics texts of the engine's comparison of two files.
QStringList engineStatistics(const QString &reference, const QString &candidate, int algorithm);
// The engine's XML export of a comparison of two files, made without the window.
QByteArray engineExport(const QString &reference, const QString &candidate, int algorithm);
// True when xmllint accepts the file as well-formed XML.
bool xmllintAccepts(const QString &path);

#endif
