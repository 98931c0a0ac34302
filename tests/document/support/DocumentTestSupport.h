// What the binary document's tests share: a document opened over a file as
// the document controller opens it, shown under the offscreen platform; a
// save dialog and a write hook the test controls; the ways a user edits the
// bytes (keys in the hex view, the clipboard, the fill dialog); and the
// reference edits made by python3 on a copy, compared with cmp.
#ifndef TRELLAN_DOCUMENTTESTSUPPORT_H
#define TRELLAN_DOCUMENTTESTSUPPORT_H

#include "AppTestSupport.h"

#include "HexEditor/SelectionManagerQT.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include <QByteArray>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

class FindDialog;

class TestDocument : public ReferenceDocument {
    Q_OBJECT
public:
    // What the save dialog answers; empty: the user cancelled.
    QString savePath;
    int saveDialogs = 0;
    // Runs after the whole document was written to the save file and before
    // it is flushed and committed: where a test makes the disk fail.
    std::function<void()> afterWrite;

    // What the export and save-selection dialogs answer; with
    // realExportDialog, the program's own dialog asks.
    QString exportPath;
    bool realExportDialog = false;
    QString askExportFileName(const QString &caption, const QString &filter) override
    {
        return realExportDialog ? ReferenceDocument::askExportFileName(caption, filter) : exportPath;
    }
    QString getSaveFileName(const QString &) override
    {
        ++saveDialogs;
        return savePath;
    }
    void writeContents(Gio *stream, WriteDone done) override
    {
        ReferenceDocument::writeContents(stream, [this, done](bool written) {
            if (written && afterWrite)
                afterWrite();
            done(written);
        });
    }
};

// Opened as the controller opens a file (openFile, loadDocument, the path,
// shown); null when the file cannot be opened.
TestDocument *openTestDocument(const QString &path);
// A new, untitled document (as File > New File makes it).
TestDocument *newTestDocument();
// Chooses File > Open in the window and types the path into the dialog as a
// user does, then Return; false when no dialog came up to take it.
bool openWithFileOpen(TrellanDocument *window, const QString &path);
// Windows whose frames these are, in the order they opened, with title bars
// that high: a line for each title bar a window opened later covers (its
// frame over the strip across the top of the earlier frame), and for each
// two title bars less than 20 pixels apart; empty when every title bar is
// in sight.
QStringList hiddenTitleBars(const QList<QRect> &frames, const QList<int> &titleBarHeights);
// Closes without asking and deletes the window.
void discard(ReferenceDocument *document);

QByteArray documentBytes(ReferenceDocument *document, qint64 position = 0, qint64 length = -1);
QString documentSha256(ReferenceDocument *document);

void setInsertMode(ReferenceDocument *document, bool on);
// Selects length bytes from position (overwrite mode).
void selectRange(ReferenceDocument *document, qint64 position, qint64 length);
// Types the bytes as hexadecimal digits into the hex view.
void typeHex(ReferenceDocument *document, const QByteArray &bytes);
void putBytesOnClipboard(const QByteArray &bytes);
// A point of the hex view (its hexadecimal column) over a shown byte of the
// range; (-1, -1) when none shows.
QPoint pointOf(ReferenceDocument *document, qint64 position, qint64 length = 1);
// Opens the hex view's context menu over a shown byte of the range and
// chooses its entry of that text; false when it has none.
bool chooseContextMenuEntry(ReferenceDocument *document, qint64 position, qint64 length, const QString &text);

// Runs start (a copy, cut or paste in the document) and waits until it is
// over: a long one goes on on a worker after the action returned.
void finishClipboardWork(ReferenceDocument *document, const std::function<void()> &start);
// One edit of the little language of apply_edits.py, made the way a user
// makes it: ins and ovr by typing in the hex view, del by the Delete key,
// cut by Edit > Cut, pst by Edit > Paste, fil through the fill dialog.
void applyEdit(ReferenceDocument *document, const QString &edit);
void applyEdits(ReferenceDocument *document, const QString &edits);
// The same edits made by python3 on a copy of source, written to target.
bool applyEditsWithPython(const QString &source, const QString &target, const QString &edits);
bool filesEqual(const QString &a, const QString &b);
// Limits the size of files this process writes while it lives: writes and
// flushes beyond it fail for real (EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct Saved;
    Saved *m_saved;
};

// The files in a folder, hidden ones too (a save file left behind shows).
QStringList filesIn(const QString &folder);

// A grammar of one structure "File" holding the elements (XML text).
QString oneStructureGrammar(const QString &grammarName, const QString &elements);
// A grammar of one structure holding a script element of that language and
// source, between two one-byte numbers "a" and "b" when numbersAround.
QString elementScriptGrammar(const QString &grammarName, const QString &language, const QString &source,
                             bool numbersAround = true);

// Every place of the pattern in the bytes, overlapping ones too.
QList<qint64> placesOf(const QByteArray &bytes, const QByteArray &pattern);
// The positions of the hits the find window lists.
QList<qint64> listedHits(FindDialog *dialog);

// A row that leaves a thread behind (a script stuck in one call keeps it,
// and Python's lock, until the process ends) runs in a process of its own:
// this program again, running only the current test function's current
// row, in fresh temporary folders of its own.  There inChildProcess() is
// true.
bool inChildProcess();
// Runs the row there: true when it passed within the time; otherwise
// *output says what the process wrote.
bool passesInChildProcess(int timeoutMs, QString *output);
// Over the row in that process: at its end, while a run still goes on, the
// process ends at once (as the program ends then), with 1 when the row
// failed.
class EndOfChildRow {
public:
    EndOfChildRow();
    ~EndOfChildRow();
    EndOfChildRow(const EndOfChildRow &) = delete;
    EndOfChildRow &operator=(const EndOfChildRow &) = delete;
};

// At the top of a test function: here, runs the row in its own process and
// returns; there, goes on with the row.
#define TRELLAN_ROW_IN_CHILD_PROCESS(timeoutMs)                                                                        \
    if (!inChildProcess()) {                                                                                           \
        QString childOutput;                                                                                           \
        QVERIFY2(passesInChildProcess(timeoutMs, &childOutput), qPrintable(childOutput));                              \
        return;                                                                                                        \
    }                                                                                                                  \
    EndOfChildRow endOfChildRow

// The processes of the system whose command line is `sleep <mark>` (a row's
// own mark: what a script started and the program must have ended).
int markedSleeps(const QByteArray &mark);

// A sparse file of that size with a few marked bytes.
void makeSparseFile(const QString &path, qint64 size, const QList<QPair<qint64, QByteArray>> &marks);

// A file system mounted through FUSE on a folder while it lives.
class FuseMount {
public:
    FuseMount(const QString &program, const QStringList &arguments, const QString &folder);
    ~FuseMount();
    FuseMount(const FuseMount &) = delete;
    FuseMount &operator=(const FuseMount &) = delete;
    bool mounted() const { return m_mounted; }
    QString output() const { return m_output; }

private:
    QByteArray m_folder;
    bool m_mounted = false;
    QString m_output;
};

#endif
