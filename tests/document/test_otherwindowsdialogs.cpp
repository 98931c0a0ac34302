// Work of one window goes on and ends while another window shows a modal
// dialog (the Open dialog of its Ctrl+O, the box of its Rename), as a user
// with several windows meets it: a save, Save As, an export, Save
// Selection, a paste and a write in place of a file of two names each write
// while that dialog is up, and end under it, their commit and the window's
// steps after it included: the file on disk, the title, no save file left
// beside it, no progress dialog.  A save that is refused or asked about
// makes no save file, or has removed it, before its box shows.  A window
// closed with its changes saved, and a quit, wait for the save they asked
// for and then close.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Comparison/DiffDocument.h"
#include "Helpers/SaveFileGioAdapter.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsExportWriter.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QMimeData>
#include <QPointer>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mappingtest;

namespace {

const qint64 kMiB = qint64(1) << 20;

// The work's steps on its worker wait until the other window's dialog is
// up: whatever order the threads run in, the work writes, and ends, while
// that dialog shows.  A backstop of a minute keeps a broken run from
// hanging.
std::atomic<bool> gDialogUp{false};
std::atomic<int> gHeldSteps{0};

void waitForTheDialog()
{
    ++gHeldSteps;
    for (int i = 0; !gDialogUp.load() && i < 120000; ++i)
        QThread::usleep(500);
}

void heldWriteStep(int) { waitForTheDialog(); }
void heldClipboardStep(bool) { waitForTheDialog(); }
void heldInPlaceStep(const QString &, long long) { waitForTheDialog(); }

// A dialog or box up over the window that keeps its input from it.
bool blockedByItsDialog(QWidget *window)
{
    for (QDialog *dialog : window->findChildren<QDialog *>())
        if (dialog->isVisible() && dialog->windowModality() != Qt::NonModal)
            return true;
    return false;
}

bool visibleProgressDialog(QWidget *window)
{
    for (QProgressDialog *dialog : window->findChildren<QProgressDialog *>())
        if (dialog->isVisible())
            return true;
    return false;
}

QByteArray bytesAt(const QString &path, qint64 offset, qint64 length)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return QByteArray();
    return file.read(length);
}

// The first bytes and the one at 48 MiB, where the rows' edits are.
QByteArray editedBytes(const QString &path) { return bytesAt(path, 0, 16) + bytesAt(path, 48 * kMiB, 1); }

int failingSync(int) { return EIO; }

// The names of save files beside the target (its name and six letters).
QStringList saveFilesBeside(const QString &folder, const QString &name)
{
    const QRegularExpression temporary(QStringLiteral("^%1\\.[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(name)));
    QStringList found;
    for (const QString &file : filesIn(folder))
        if (temporary.match(file).hasMatch())
            found << file;
    return found;
}

} // namespace

class OtherWindowsDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void workEndsUnderAnotherWindowsDialog_data();
    void workEndsUnderAnotherWindowsDialog();
    void noSaveFileWhileARefusalShows_data();
    void noSaveFileWhileARefusalShows();
    void closingWaitsForItsSave_data();
    void closingWaitsForItsSave();

private:
    QString m_folder;
    QString m_otherFolder;
    QList<QPointer<TrellanDocument>> m_windows;
    template <typename Window> Window *keep(Window *window)
    {
        m_windows << window;
        return window;
    }
};

void OtherWindowsDialogsTest::init()
{
    static int round = 0;
    ++round;
    m_folder = TestEnvironment::path(QStringLiteral("dialogs%1").arg(round));
    m_otherFolder = TestEnvironment::path(QStringLiteral("others%1").arg(round));
    QDir().mkpath(m_folder);
    QDir().mkpath(m_otherFolder);
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::NoButton);
    gDialogUp = false;
    gHeldSteps = 0;
}

void OtherWindowsDialogsTest::cleanup()
{
    ByteArrayWriter::setProgressHook(nullptr);
    ByteArrayWriter::setDirectLimit(32 * kMiB);
    ResultsExportWriter::setProgressHook(nullptr);
    ResultsExportWriter::setDirectLimit(100000);
    ReferenceDocument::setClipboardHook(nullptr);
    ReferenceDocument::setClipboardDirectLimit(kMiB);
    SaveFileGioAdapter::setInPlaceStepHook(nullptr);
    SaveFileGioAdapter::setSyncHook(nullptr);
    ModalAnswerer::setAnswerFor(QStringLiteral("Save file?"), QMessageBox::NoButton);
    // Whatever a failed row left up goes with its window, the work it held
    // let go of first.
    gDialogUp = true;
    for (int i = m_windows.size() - 1; i >= 0; --i) {
        const QPointer<TrellanDocument> window = m_windows.at(i);
        if (!window)
            continue;
        window->setUnmodified();
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        delete window.data();
    }
    m_windows.clear();
    QDir(m_folder).removeRecursively();
    QDir(m_otherFolder).removeRecursively();
}

void OtherWindowsDialogsTest::workEndsUnderAnotherWindowsDialog_data()
{
    QTest::addColumn<QString>("work");
    QTest::addColumn<QString>("dialog");
    for (const char *work : {"save", "save as", "export", "save selection", "paste", "write in place"})
        QTest::addRow("%s, under the Open dialog", work) << QString::fromLatin1(work) << "open";
    QTest::newRow("save, under the Rename box") << "save"
                                                << "rename";
}

// Window 1 starts its work as the user's key or menu does; window 2's
// dialog comes up from a queued call, as the user's Ctrl+O does, and stays
// until window 1's work is over: what window 1 shows then is looked at
// from inside that dialog's loop, and only then is the dialog closed.
void OtherWindowsDialogsTest::workEndsUnderAnotherWindowsDialog()
{
    QFETCH(QString, work);
    QFETCH(QString, dialog);
    const QString name = work == QLatin1String("export") ? QStringLiteral("records.bin") : QStringLiteral("big.bin");
    const QString path = m_folder + QLatin1Char('/') + name;
    const QString target = m_folder + QStringLiteral("/written.bin");
    QStringList expectedFiles{name};
    GrammarDocument *grammar = nullptr;
    TestDocument *window = nullptr;
    if (work == QLatin1String("export")) {
        makeRecords(path, 4096);
        grammar = keep(openGrammar(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar")));
        window = keep(openTestDocument(path));
        QVERIFY(grammar && window);
        window->setGrammar(grammar->grammar());
        QVERIFY(waitMapped(window));
        ResultsExportWriter::setDirectLimit(0);
        ResultsExportWriter::setProgressHook(heldWriteStep);
        window->exportPath = target;
        expectedFiles << QStringLiteral("written.bin");
    } else {
        makeSparseFile(path, 64 * kMiB, {{0, "first"}, {40 * kMiB, "middle"}, {64 * kMiB - 4, "last"}});
        window = keep(openTestDocument(path));
        QVERIFY(window);
        ByteArrayWriter::setDirectLimit(0);
        ByteArrayWriter::setProgressHook(heldWriteStep);
        if (work != QLatin1String("paste"))
            applyEdits(window, QStringLiteral("ovr 10 5a; ovr 50331648 a5"));
    }
    if (work == QLatin1String("save as")) {
        window->savePath = target;
        expectedFiles << QStringLiteral("written.bin");
    } else if (work == QLatin1String("save selection")) {
        selectRange(window, 0, 48 * kMiB + 1);
        window->exportPath = target;
        expectedFiles << QStringLiteral("written.bin");
    } else if (work == QLatin1String("paste")) {
        auto *data = new QMimeData;
        data->setData(QStringLiteral("application/octet-stream"), QByteArray(256 * 1024, 'p'));
        QApplication::clipboard()->setMimeData(data);
        ReferenceDocument::setClipboardDirectLimit(1024);
        ReferenceDocument::setClipboardHook(heldClipboardStep);
        setInsertMode(window, true);
        window->selectionManager()->setCursorPosition(100);
    } else if (work == QLatin1String("write in place")) {
        const QString second = m_folder + QStringLiteral("/second-name.bin");
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()), 0);
        expectedFiles << QStringLiteral("second-name.bin");
        ModalAnswerer::setAnswerFor(QStringLiteral("Save file?"), QMessageBox::Yes);
        SaveFileGioAdapter::setInPlaceStepHook(heldInPlaceStep);
    }
    expectedFiles.sort();
    const QString other = m_otherFolder + QStringLiteral("/other.bin");
    writeFile(other, "another window's file");
    TestDocument *otherWindow = keep(openTestDocument(other));
    QVERIFY(otherWindow);

    bool finished = false;
    bool saved = false;
    connect(window, &TrellanDocument::saveFinished, window, [&](bool ok) {
        finished = true;
        saved = ok;
    });
    connect(window, &ReferenceDocument::clipboardWorkFinished, window, [&] { finished = true; });

    // What window 1 showed once its work was over, seen from inside window
    // 2's dialog.
    QPointer<QDialog> otherDialog;
    bool blockedMeanwhile = false;
    bool dialogClosed = false;
    bool finishedUnderDialog = false;
    bool progressShown = true;
    bool windowModified = true;
    QString title;
    QStringList files;
    QByteArray written;
    QElapsedTimer sinceDialogUp;
    QTimer watcher;
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, [&] {
        if (!otherDialog) {
            QDialog *up = nullptr;
            if (dialog == QLatin1String("open"))
                up = otherWindow->findChild<QFileDialog *>();
            else
                up = otherWindow->findChild<QInputDialog *>();
            if (!up || !up->isVisible() || !up->isModal())
                return;
            otherDialog = up;
            blockedMeanwhile = blockedByItsDialog(window);
            sinceDialogUp.start();
            gDialogUp = true;
            return;
        }
        if (dialogClosed)
            return;
        // A backstop only: once the dialog is up the work goes on at once.
        if (!finished && !sinceDialogUp.hasExpired(60000))
            return;
        finishedUnderDialog = finished;
        progressShown = visibleProgressDialog(window);
        windowModified = window->isWindowModified();
        title = window->windowTitle();
        files = filesIn(m_folder);
        if (work == QLatin1String("paste"))
            written = documentBytes(window, 100, 256 * 1024);
        else if (work == QLatin1String("save") || work == QLatin1String("write in place"))
            written = editedBytes(path);
        else if (work == QLatin1String("export"))
            written = bytesAt(target, 0, 4096);
        else
            written = editedBytes(target);
        dialogClosed = true;
        otherDialog->reject();
    });
    watcher.start();

    // Window 2's dialog, asked for before window 1's work begins, comes up
    // at the window's next turn.
    QAction *opens =
        dialog == QLatin1String("open") ? otherWindow->menuForm()->actionOpen : otherWindow->menuForm()->actionRename;
    QMetaObject::invokeMethod(opens, "trigger", Qt::QueuedConnection);
    if (work == QLatin1String("save") || work == QLatin1String("write in place"))
        window->menuForm()->actionSave->trigger();
    else if (work == QLatin1String("save as"))
        window->menuForm()->actionSave_As->trigger();
    else if (work == QLatin1String("export"))
        window->form()->actionTo_Text->trigger();
    else if (work == QLatin1String("save selection"))
        window->form()->actionSave_selection->trigger();
    else
        window->form()->actionPaste->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(dialogClosed && finished, 180000);
    watcher.stop();

    QVERIFY2(finishedUnderDialog, "the work ended only once the other window's dialog was closed");
    QVERIFY(gHeldSteps.load() > 0);
    // Its work's dialog kept the user's input from window 1 meanwhile.
    QVERIFY(blockedMeanwhile);
    QVERIFY(!progressShown);
    QCOMPARE(files, expectedFiles);
    QCOMPARE(ModalAnswerer::texts().size(), work == QLatin1String("write in place") ? 1 : 0);
    if (work == QLatin1String("paste")) {
        QVERIFY(written == QByteArray(256 * 1024, 'p'));
        QVERIFY(windowModified);
        QCOMPARE(window->undoStack()->undoText(), QStringLiteral("paste at position 100 with length 262144"));
        return;
    }
    QVERIFY(saved);
    if (work == QLatin1String("export")) {
        QVERIFY2(written.contains("record"), written.constData());
        return;
    }
    QCOMPARE(written, QByteArray("first\0\0\0\0\0\x5a\0\0\0\0\0\xa5", 17));
    if (work == QLatin1String("save selection")) {
        QVERIFY(windowModified);
        return;
    }
    QVERIFY(!windowModified);
    QCOMPARE(title, (work == QLatin1String("save as") ? QStringLiteral("written.bin") : name) +
                        QStringLiteral("[*] - Trellan"));
    if (work == QLatin1String("write in place")) {
        struct stat first {};
        struct stat second {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &first), 0);
        QCOMPARE(::stat(QFile::encodeName(m_folder + QStringLiteral("/second-name.bin")).constData(), &second), 0);
        QCOMPARE(first.st_ino, second.st_ino);
    }
}

void OtherWindowsDialogsTest::noSaveFileWhileARefusalShows_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("box");
    QTest::newRow("another window saves the file")
        << "another window"
        << "is saving it right now (under this or another name). Nothing was written";
    QTest::newRow("a comparison over a file it compares")
        << "comparison"
        << "is read by this comparison; the comparison is not saved over it.";
    QTest::newRow("a file of two names, the question cancelled") << "two names"
                                                                 << "Saving puts a new file in the place of";
}

// The box of a save that goes no further (refused, or asked and cancelled)
// shows while no save file of it is beside the target: the answerer looks
// as it answers.  Only the other window's save, still running, has one.
void OtherWindowsDialogsTest::noSaveFileWhileARefusalShows()
{
    QFETCH(QString, refusal);
    QFETCH(QString, box);
    const QString path = m_folder + QStringLiteral("/i.bin");
    makeSparseFile(path, 40 * kMiB, {{0, "start"}});
    QStringList seen;
    ModalAnswerer::setInspector([&](QMessageBox *shown) {
        seen << shown->text() + QStringLiteral(" | save files: ") +
                    saveFilesBeside(m_folder, QStringLiteral("i.bin")).join(QLatin1Char(' '));
    });
    int expectedSaveFiles = 0;
    TrellanDocument *refused = nullptr;
    if (refusal == QLatin1String("another window")) {
        // The first window's save holds at its first write until the
        // second window's box was looked at.
        TestDocument *first = keep(openTestDocument(path));
        TestDocument *second = keep(openTestDocument(path));
        QVERIFY(first && second);
        applyEdit(first, QStringLiteral("ovr 10 11"));
        applyEdit(second, QStringLiteral("ovr 20 22"));
        ByteArrayWriter::setDirectLimit(0);
        ByteArrayWriter::setProgressHook(heldWriteStep);
        bool firstDone = false;
        connect(first, &TrellanDocument::saveFinished, first, [&firstDone] { firstDone = true; });
        QVERIFY(first->saveFile(path));
        QTRY_VERIFY_WITH_TIMEOUT(gHeldSteps.load() > 0, 60000);
        QVERIFY(!finishSave(second, [second, path] { second->saveFile(path); }));
        gDialogUp = true;
        QTRY_VERIFY_WITH_TIMEOUT(firstDone, 60000);
        QVERIFY(!first->isModified());
        refused = second;
        expectedSaveFiles = 1;
    } else if (refusal == QLatin1String("comparison")) {
        const QString candidate = m_folder + QStringLiteral("/c.bin");
        writeFile(candidate, QByteArray(1000, 'c'));
        auto *comparison = keep(new DiffDocument);
        comparison->loadReferenceFile(path);
        comparison->loadCandidateFile(candidate);
        QVERIFY(!saveAndWait(comparison, path));
        refused = comparison;
    } else {
        const QString second = m_folder + QStringLiteral("/second-name.bin");
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()), 0);
        TestDocument *window = keep(openTestDocument(path));
        QVERIFY(window);
        applyEdit(window, QStringLiteral("ovr 10 11"));
        ModalAnswerer::setAnswerFor(QStringLiteral("Save file?"), QMessageBox::Cancel);
        QVERIFY(!saveAndWait(window, path));
        QVERIFY(window->isModified());
        refused = window;
    }
    QCOMPARE(seen.size(), 1);
    QVERIFY2(seen.first().contains(box), qPrintable(seen.first()));
    QCOMPARE(
        seen.first().section(QStringLiteral(" | save files: "), 1).split(QLatin1Char(' '), Qt::SkipEmptyParts).size(),
        expectedSaveFiles);
    QVERIFY(!refused->isSaving());
    QCOMPARE(saveFilesBeside(m_folder, QStringLiteral("i.bin")), QStringList());
    QCOMPARE(readFile(path).left(5), QByteArray("start"));
}

void OtherWindowsDialogsTest::closingWaitsForItsSave_data()
{
    QTest::addColumn<bool>("fails");
    QTest::newRow("the save succeeds: the window closes") << false;
    QTest::newRow("the save fails: the window stays") << true;
}

// A modified window closed with Yes to "Save file?" whose save goes on on
// its worker: the close waits, the window stays until the save is done,
// then goes; a save that fails keeps it open, modified.
void OtherWindowsDialogsTest::closingWaitsForItsSave()
{
    QFETCH(bool, fails);
    const QString path = m_folder + QStringLiteral("/closing.bin");
    makeSparseFile(path, 40 * kMiB, {{0, "start"}});
    TestDocument *window = keep(openTestDocument(path));
    QVERIFY(window);
    applyEdit(window, QStringLiteral("ovr 10 11"));
    ByteArrayWriter::setDirectLimit(0);
    ByteArrayWriter::setProgressHook(heldWriteStep);
    if (fails)
        SaveFileGioAdapter::setSyncHook(failingSync);
    ModalAnswerer::setAnswerFor(QStringLiteral("Save file?"), QMessageBox::Yes);
    QPointer<TestDocument> alive(window);
    bool closedWhenSaved = false;
    int endings = 0;
    connect(window, &TrellanDocument::closeAfterSaveEnded, window, [&](bool closed) {
        closedWhenSaved = closed;
        ++endings;
    });
    QVERIFY(!window->close());
    QVERIFY(window->isSaving());
    QVERIFY(window->isVisible());
    gDialogUp = true;
    QTRY_VERIFY_WITH_TIMEOUT(endings == 1, 60000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (fails) {
        QVERIFY(!closedWhenSaved);
        QVERIFY(alive);
        QVERIFY(alive->isVisible());
        QVERIFY(alive->isModified());
        QCOMPARE(readFile(path).mid(10, 1), QByteArray("\0", 1));
        return;
    }
    QVERIFY(closedWhenSaved);
    QVERIFY(!alive);
    QCOMPARE(readFile(path).mid(10, 1), QByteArray("\x11", 1));
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("closing.bin")});
}

TRELLAN_APP_TEST_MAIN(OtherWindowsDialogsTest)
#include "test_otherwindowsdialogs.moc"
