// The clipboard between two binary documents: what a copy puts there in the
// hex column (the bytes, and their hexadecimal text as the preferences say)
// and in the text column (the bytes as text in the document's encoding), and
// what a paste makes of each form in either column.
#include "DocumentTestSupport.h"

#include "HexEditor/QorHexEditor.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QUndoStack>
#include <QtTest>

#include <atomic>

namespace {

const QByteArray kBytes("Hi!\xe9", 4);

// Ticks of a timer on the GUI thread, and the steps of a copy's or paste's
// worker, each of which waits (a moment at most) until the GUI thread
// ticked once more: a worker step that finds the GUI thread busy shows as a
// step without its tick.
std::atomic<int> gTicks{0};
std::atomic<int> gSteps{0};
void waitForATick(bool)
{
    ++gSteps;
    const int seen = gTicks.load();
    for (int i = 0; i < 2000 && gTicks.load() == seen; ++i)
        QThread::usleep(1000);
}
const char kOctets[] = "application/octet-stream";

// When a test's Cancel comes: at a copy's or paste's first step, or once the
// worker is done and has looked at Cancel for the last time; only the GUI
// thread's commit is left then.  The worker waits until the GUI thread has
// taken the click.
enum CancelAt { AtTheFirstStep, OnceTheWorkIsDone };
std::atomic<int> gCancelAt{AtTheFirstStep};
std::atomic<bool> gCancelClicked{false};

QProgressDialog *shownProgressDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QProgressDialog *>(widget))
            if (dialog->isVisible())
                return dialog;
    return nullptr;
}

// On the GUI thread: clicks Cancel once the dialog shows (it shows at the
// GUI thread's next turn after the work began).
void clickCancelOnceShown(std::atomic<bool> *taken, int tries)
{
    QProgressDialog *dialog = shownProgressDialog();
    if (!dialog && tries > 0) {
        QTimer::singleShot(5, qApp, [taken, tries] { clickCancelOnceShown(taken, tries - 1); });
        return;
    }
    if (auto *cancel = dialog ? dialog->findChild<QPushButton *>() : nullptr) {
        QTest::mouseClick(cancel, Qt::LeftButton);
        gCancelClicked = true;
    }
    *taken = true;
}

void cancelFromTheDialog(bool done)
{
    if (gCancelClicked.load() || done != (gCancelAt.load() == OnceTheWorkIsDone))
        return;
    std::atomic<bool> taken{false};
    QMetaObject::invokeMethod(
        qApp, [&taken] { clickCancelOnceShown(&taken, 1000); }, Qt::QueuedConnection);
    for (int i = 0; i < 10000 && !taken.load(); ++i)
        QThread::usleep(1000);
}

void useTextColumn(ReferenceDocument *document, bool on)
{
    if (document->hexView()->isTextColumnActive() != on)
        QTest::keyClick(document->hexView(), Qt::Key_Tab);
    QCOMPARE(document->hexView()->isTextColumnActive(), on);
}

} // namespace

class ClipboardTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void copyThenPaste_data();
    void copyThenPaste();
    void pastedText_data();
    void pastedText();
    void nothingToPaste();
    void cutCanBeUndone();
    void editActionsNeedASelection();
    void tooLargeForTheClipboard();
    void largeCopyAndPasteKeepTheWindowAnswering_data();
    void largeCopyAndPasteKeepTheWindowAnswering();
    void cancelKeepsEverythingAsItWas_data();
    void cancelKeepsEverythingAsItWas();

private:
    TestDocument *open(const QString &name, const QByteArray &bytes);
    TestDocument *m_from = nullptr;
    TestDocument *m_to = nullptr;
};

void ClipboardTest::init()
{
    ModalAnswerer::clear();
    QApplication::clipboard()->clear();
}

void ClipboardTest::cleanup()
{
    discard(m_from);
    discard(m_to);
    m_from = m_to = nullptr;
    TrellanPreferences::instance()->setCopyBytesAsText(true);
    TrellanPreferences::instance()->setInsertSpaces(false);
}

TestDocument *ClipboardTest::open(const QString &name, const QByteArray &bytes)
{
    const QString path = TestEnvironment::path(name);
    writeFile(path, bytes);
    return openTestDocument(path);
}

void ClipboardTest::copyThenPaste_data()
{
    QTest::addColumn<bool>("fromText");
    QTest::addColumn<bool>("bytesAsText");
    QTest::addColumn<bool>("spaces");
    QTest::addColumn<bool>("octets");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("toText");
    QTest::addColumn<QByteArray>("pasted");
    const QByteArray same = kBytes;
    QTest::newRow("hex column, bytes and hex text") << false << true << false << true << "486921E9" << false << same;
    QTest::newRow("hex column, hex text with blanks")
        << false << true << true << true << "48 69 21 E9" << false << same;
    QTest::newRow("hex column, bytes only") << false << false << false << true << QString() << false << same;
    QTest::newRow("bytes pasted in the text column") << false << true << false << true << "486921E9" << true << same;
    QTest::newRow("text column, into the text column")
        << true << true << false << false << QStringLiteral("Hi!\u00e9") << true << same;
    // Not a hex string: the text is encoded, whichever column is active.
    QTest::newRow("text column, into the hex column")
        << true << true << false << false << QStringLiteral("Hi!\u00e9") << false << same;
}

void ClipboardTest::copyThenPaste()
{
    QFETCH(bool, fromText);
    QFETCH(bool, bytesAsText);
    QFETCH(bool, spaces);
    QFETCH(bool, octets);
    QFETCH(QString, text);
    QFETCH(bool, toText);
    QFETCH(QByteArray, pasted);
    TrellanPreferences::instance()->setCopyBytesAsText(bytesAsText);
    TrellanPreferences::instance()->setInsertSpaces(spaces);
    m_from = open(QStringLiteral("from.bin"), QByteArray("..") + kBytes + QByteArray(".."));
    m_to = open(QStringLiteral("to.bin"), QByteArray("0123456789"));
    QVERIFY(m_from && m_to);
    selectRange(m_from, 2, 4);
    useTextColumn(m_from, fromText);
    m_from->slotMenuEditCopyTriggered();
    const QMimeData *data = QApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->hasFormat(QLatin1String(kOctets)), octets);
    if (octets)
        QCOMPARE(data->data(QLatin1String(kOctets)), kBytes);
    QCOMPARE(data->hasText(), !text.isNull());
    if (!text.isNull())
        QCOMPARE(data->text(), text);
    // Copying changes nothing.
    QVERIFY(!m_from->isModified());

    setInsertMode(m_to, true);
    m_to->selectionManager()->setCursorPosition(5);
    useTextColumn(m_to, toText);
    m_to->slotMenuEditPasteTriggered();
    QCOMPARE(documentBytes(m_to), QByteArray("01234") + pasted + QByteArray("56789"));
    QCOMPARE(m_to->selectionManager()->cursorPosition(), qint64(5 + pasted.size()));
    QCOMPARE(m_to->undoStack()->undoText(), QStringLiteral("paste at position 5 with length %1").arg(pasted.size()));
}

void ClipboardTest::pastedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("textColumn");
    QTest::addColumn<QByteArray>("pasted");
    QTest::newRow("hex pairs in the hex column") << "41 42" << false << QByteArray("AB");
    QTest::newRow("hex pairs in the text column") << "41 42" << true << QByteArray("41 42");
    QTest::newRow("an odd digit keeps its own byte") << "ABC" << false << QByteArray("\x0a\xbc", 2);
    QTest::newRow("other text in the hex column") << "x=1" << false << QByteArray("x=1");
    QTest::newRow("Latin-1 letters") << QStringLiteral("\u00e4\u00f6") << false << QByteArray("\xe4\xf6", 2);
}

void ClipboardTest::pastedText()
{
    QFETCH(QString, text);
    QFETCH(bool, textColumn);
    QFETCH(QByteArray, pasted);
    m_to = open(QStringLiteral("to.bin"), QByteArray("0123456789"));
    QVERIFY(m_to);
    setInsertMode(m_to, true);
    m_to->selectionManager()->setCursorPosition(0);
    useTextColumn(m_to, textColumn);
    QApplication::clipboard()->setText(text);
    m_to->slotMenuEditPasteTriggered();
    QCOMPARE(documentBytes(m_to), pasted + QByteArray("0123456789"));
}

void ClipboardTest::nothingToPaste()
{
    m_to = open(QStringLiteral("to.bin"), QByteArray("0123456789"));
    QVERIFY(m_to);
    selectRange(m_to, 3, 2);
    QApplication::clipboard()->clear();
    m_to->slotMenuEditPasteTriggered();
    QApplication::clipboard()->setImage(QImage(4, 4, QImage::Format_RGB32));
    m_to->slotMenuEditPasteTriggered();
    QApplication::clipboard()->setText(QString());
    m_to->slotMenuEditPasteTriggered();
    QCOMPARE(documentBytes(m_to), QByteArray("0123456789"));
    QCOMPARE(m_to->undoStack()->count(), 0);
    QVERIFY(!m_to->isModified());
}

void ClipboardTest::cutCanBeUndone()
{
    m_from = open(QStringLiteral("from.bin"), QByteArray("abcdefgh"));
    QVERIFY(m_from);
    selectRange(m_from, 2, 3);
    m_from->form()->actionCut->trigger();
    QCOMPARE(documentBytes(m_from), QByteArray("abfgh"));
    QCOMPARE(QApplication::clipboard()->mimeData()->data(QLatin1String(kOctets)), QByteArray("cde"));
    QCOMPARE(m_from->undoStack()->undoText(), QStringLiteral("cut at position 2 with length 3"));
    m_from->undoStack()->undo();
    QCOMPARE(documentBytes(m_from), QByteArray("abcdefgh"));
}

void ClipboardTest::editActionsNeedASelection()
{
    m_from = open(QStringLiteral("from.bin"), QByteArray("abcdefgh"));
    QVERIFY(m_from);
    ReferenceDocumentForm *form = m_from->form();
    QVERIFY(form->actionCut->isEnabled() && form->actionCopy->isEnabled() && form->actionDelete->isEnabled());
    // Insert mode has a caret and no selection.
    setInsertMode(m_from, true);
    QVERIFY(!form->actionCut->isEnabled());
    QVERIFY(!form->actionCopy->isEnabled());
    QVERIFY(!form->actionDelete->isEnabled());
    QVERIFY(form->actionPaste->isEnabled());
    setInsertMode(m_from, false);
    QVERIFY(form->actionCopy->isEnabled());
    // Edit > Delete deletes the selection, as the Delete key does.
    selectRange(m_from, 1, 2);
    form->actionDelete->trigger();
    QCOMPARE(documentBytes(m_from), QByteArray("adefgh"));
    QCOMPARE(m_from->undoStack()->undoText(), QStringLiteral("delete at position 1 with length 2"));
}

void ClipboardTest::tooLargeForTheClipboard()
{
    const QString path = TestEnvironment::path(QStringLiteral("large.bin"));
    makeSparseFile(path, 100 << 20, {{0, "x"}});
    m_from = openTestDocument(path);
    QVERIFY(m_from);
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    selectRange(m_from, 0, ReferenceDocument::ClipboardLimit + 1);
    m_from->slotMenuEditCutTriggered();
    QCOMPARE(ModalAnswerer::texts(),
             QStringList{
                 QStringLiteral("Cut: The selection is too large for the clipboard: at most 64 MiB can be copied.")});
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("kept"));
    QCOMPARE(m_from->fileLength(), BYTEARRAYLENGTH(100 << 20));
    QVERIFY(!m_from->isModified());
    // Up to the limit it goes.
    selectRange(m_from, 0, ReferenceDocument::ClipboardLimit);
    finishClipboardWork(m_from, [this] { m_from->slotMenuEditCopyTriggered(); });
    QCOMPARE(QApplication::clipboard()->mimeData()->data(QLatin1String(kOctets)).size(),
             int(ReferenceDocument::ClipboardLimit));
}

// The most one can copy (64 MiB), copied and pasted back over the file's
// start: in the hex column as the bytes, as their hex text (the bytes left
// off the clipboard), and in the text column in the document's encoding.
// Worker steps make the text and the bytes, the GUI thread answering a
// timer at each; what comes back is what was copied.
void ClipboardTest::largeCopyAndPasteKeepTheWindowAnswering_data()
{
    QTest::addColumn<bool>("textColumn");
    QTest::addColumn<bool>("hexTextOnly");
    QTest::newRow("hex column, the bytes") << false << false;
    QTest::newRow("hex column, the hex text") << false << true;
    QTest::newRow("text column") << true << false;
}

void ClipboardTest::largeCopyAndPasteKeepTheWindowAnswering()
{
    QFETCH(bool, textColumn);
    QFETCH(bool, hexTextOnly);
    const qint64 size = ReferenceDocument::ClipboardLimit;
    QByteArray bytes(int(size + 4096), Qt::Uninitialized);
    // Every byte an ISO 8859-1 character stands for but zero, which the
    // text column's encoding stops at.
    quint32 x = 2463534242u;
    for (char &byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = char(1 + x % 255);
    }
    m_from = open(QStringLiteral("large-copy.bin"), bytes);
    QVERIFY(m_from);
    const QByteArray copied = bytes.mid(4096);
    useTextColumn(m_from, textColumn);
    selectRange(m_from, 4096, size);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [] { ++gTicks; });
    ticker.start(0);
    ReferenceDocument::setClipboardHook(waitForATick);
    const auto answered = [](const char *what, int fewest) {
        QVERIFY2(gSteps >= fewest && gTicks >= gSteps,
                 qPrintable(QStringLiteral("%1: %2 steps, %3 ticks").arg(what).arg(gSteps).arg(gTicks)));
    };
    gTicks = gSteps = 0;
    finishClipboardWork(m_from, [this] { m_from->slotMenuEditCopyTriggered(); });
    // A step for each MiB read, and for each MiB of hex text or the text.
    answered("copy", textColumn ? 65 : 128);
    const QMimeData *data = QApplication::clipboard()->mimeData();
    QVERIFY(data);
    if (textColumn) {
        QCOMPARE(data->text().size(), int(size));
    } else {
        QCOMPARE(data->data(QLatin1String(kOctets)), copied);
        QCOMPARE(data->text().size(), int(2 * size));
    }
    if (hexTextOnly)
        QApplication::clipboard()->setText(QString(data->text()));
    m_from->selectionManager()->setSinglePosition(0);
    gTicks = gSteps = 0;
    finishClipboardWork(m_from, [this] { m_from->slotMenuEditPasteTriggered(); });
    answered("paste", hexTextOnly || textColumn ? 3 : 1);
    ReferenceDocument::setClipboardHook(nullptr);
    QCOMPARE(m_from->fileLength(), BYTEARRAYLENGTH(size + 4096));
    QVERIFY(documentBytes(m_from, 0, size) == copied);
    QVERIFY(documentBytes(m_from, size, 4096) == bytes.right(4096));
    QVERIFY(m_from->undoStack()->canUndo());
}

void ClipboardTest::cancelKeepsEverythingAsItWas_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("cancelAt");
    for (const QString &action : {QStringLiteral("paste"), QStringLiteral("copy"), QStringLiteral("cut")}) {
        QTest::addRow("%s, Cancel at the first step", qPrintable(action)) << action << int(AtTheFirstStep);
        QTest::addRow("%s, Cancel once the work is done", qPrintable(action)) << action << int(OnceTheWorkIsDone);
    }
}

// A paste, copy or cut long enough for a progress dialog, whose Cancel the
// dialog takes at its first step, or after the worker's last look at Cancel
// when only the commit on the GUI thread is left: the file, its undo history
// and the clipboard stay as they were, and the dialog is gone.
void ClipboardTest::cancelKeepsEverythingAsItWas()
{
    QFETCH(QString, action);
    QFETCH(int, cancelAt);
    const QByteArray bytes(256 * 1024, 'b');
    const QByteArray pasted(128 * 1024, 'p');
    m_from = open(QStringLiteral("cancel.bin"), bytes);
    QVERIFY(m_from);
    ReferenceDocument::setClipboardDirectLimit(1024);
    auto *kept = new QMimeData;
    kept->setData(QLatin1String(kOctets), pasted);
    QApplication::clipboard()->setMimeData(kept);
    gCancelAt = cancelAt;
    gCancelClicked = false;
    ReferenceDocument::setClipboardHook(cancelFromTheDialog);
    if (action == QLatin1String("paste")) {
        m_from->selectionManager()->setSinglePosition(1000);
        finishClipboardWork(m_from, [this] { m_from->slotMenuEditPasteTriggered(); });
    } else {
        selectRange(m_from, 4096, 64 * 1024);
        finishClipboardWork(m_from, [this, action] {
            if (action == QLatin1String("cut"))
                m_from->slotMenuEditCutTriggered();
            else
                m_from->slotMenuEditCopyTriggered();
        });
    }
    ReferenceDocument::setClipboardHook(nullptr);
    ReferenceDocument::setClipboardDirectLimit(1 << 20);
    QVERIFY(gCancelClicked.load());
    QVERIFY(!shownProgressDialog());
    QCOMPARE(m_from->fileLength(), BYTEARRAYLENGTH(bytes.size()));
    QVERIFY(documentBytes(m_from) == bytes);
    QVERIFY(!m_from->isModified());
    QVERIFY(!m_from->undoStack()->canUndo());
    QVERIFY(QApplication::clipboard()->mimeData()->data(QLatin1String(kOctets)) == pasted);
}

TRELLAN_APP_TEST_MAIN(ClipboardTest)
#include "test_clipboard.moc"
