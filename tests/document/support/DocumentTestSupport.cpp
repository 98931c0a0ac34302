/*
 * Drives a document window through keys, menu slots, dialogs and the clipboard, then reads its
 * bytes back so that a test can check them. Edit strings pass through one small parser that
 * selects or places the cursor first and then acts. A Python script can apply the same strings to
 * a file, and cmp compares two files. Other helpers change the surroundings for a while: a file
 * size limit, a FUSE mount, or a second process that runs the current row again and reports
 * through its output and exit code. Several helpers use QtTest's checks or current row, so they
 * belong inside a running test function.
 */
#include "DocumentTestSupport.h"

#include "FindDialog/FindDialog.h"
#include "FindDialog/SearchResultsModel.h"
#include "Helpers/DetachedRuns.h"
#include "Helpers/QOstrixString.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/QorHexEditor.h"
#include "ReferenceDocumentQT/FillSelectionDialog.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDebug>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

struct FileSizeLimit::Saved {
    rlimit limit{};
    void (*handler)(int) = nullptr;
};

// Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise the
// soft one again without privileges.
FileSizeLimit::FileSizeLimit(qint64 bytes) : m_saved(new Saved)
{
    getrlimit(RLIMIT_FSIZE, &m_saved->limit);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // code under test can handle.
    m_saved->handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_saved->limit;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

// The limit goes back before the signal handler, so no write meets the low limit with the old
// handler in place.
FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_saved->limit);
    std::signal(SIGXFSZ, m_saved->handler);
    delete m_saved;
}

QStringList filesIn(const QString &folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

namespace {

const char kChildRow[] = "TRELLAN_TEST_CHILD_ROW";
// Printed by EndOfChildRow and searched for by passesInChildProcess, which takes the rest of the
// line as the folder to remove.
const char kChildRoot[] = "child folders: ";

} // namespace

// Only the presence of the variable counts, not its value. passesInChildProcess sets it for the
// process it starts, which keeps that process from starting another.
bool inChildProcess() { return qEnvironmentVariableIsSet(kChildRow); }

// Starts this same executable with one argument, "function:tag", which QtTest takes as the single
// row to run. *output is replaced in every case, also when the row passes.
bool passesInChildProcess(int timeoutMs, QString *output)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildRow), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // With both channels merged, the folder line, the test log and the warnings all arrive in the
    // one readAll below.
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString row = QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char(':') +
                        QString::fromLatin1(QTest::currentDataTag());
    // /proc/self/exe is resolved here, in the parent, so it names the test program itself.
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(), {row});
    const bool finished = child.waitForFinished(timeoutMs);
    if (!finished) {
        child.kill();
        // Waits for the killed process to be gone, so that its remaining output can be read and
        // its folders removed without it still writing there.
        child.waitForFinished();
    }
    *output = QString::fromUtf8(child.readAll());
    // A process that ended at once, or was killed, leaves its folders behind.
    for (const QString &line : output->split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String(kChildRoot)))
            QDir(line.mid(int(strlen(kChildRoot))).trimmed()).removeRecursively();
    if (!finished)
        output->prepend(QStringLiteral("(still running after %1 ms)\n").arg(timeoutMs));
    // All three are needed: a crashed process has no meaningful exit code, and a failed row exits
    // normally with a code other than 0.
    return finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// The folder is announced at the start of the row, because a row that hangs and is killed never
// reaches its end. The flush matters for the same reason: output to a pipe is buffered and would
// be lost with the process.
EndOfChildRow::EndOfChildRow()
{
    std::printf("%s%s\n", kChildRoot, qPrintable(TestEnvironment::root()));
    std::fflush(stdout);
}

// The exit code carries the row's result to passesInChildProcess, since an immediate end skips
// QtTest's own summary.
EndOfChildRow::~EndOfChildRow() { DetachedRuns::endProcessIfAnyRun(QTest::currentTestFailed() ? 1 : 0); }

// The caller gets the window and hands it to discard when done. On failure the half-opened
// document is deleted here, so null leaves nothing to release.
TestDocument *openTestDocument(const QString &path)
{
    auto *document = new TestDocument;
    QOstrixString corePath(path);
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString())) {
        delete document;
        return nullptr;
    }
    document->setWindowFilePath(path);
    document->resize(900, 600);
    document->show();
    return document;
}

TestDocument *newTestDocument()
{
    auto *document = new TestDocument;
    document->switchToInsertMode();
    document->resize(900, 600);
    document->show();
    return document;
}

// Null is accepted, so a test can pass on the result of a failed open. The pointer must not be
// used afterwards.
void discard(ReferenceDocument *document)
{
    if (!document)
        return;
    // Clearing the modified state first keeps close from asking about unsaved changes, which would
    // block the test.
    document->setUnmodified();
    document->close();
    // Delivers pending deferred deletions now, for all objects, instead of waiting for the event
    // loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A negative length means up to the end: position 10 in a document of 64 bytes reads 54. A
// position at or past the end then gives an empty array, and so does a failed read. The result is
// held in memory with an int size, so ranges must stay below 2 GiB.
QByteArray documentBytes(ReferenceDocument *document, qint64 position, qint64 length)
{
    BYTEARRAYLENGTH size = 0;
    ByteArrayQueryLength(document->byteArray(), &size);
    if (length < 0)
        length = static_cast<qint64>(size) - position;
    QByteArray bytes;
    if (length <= 0)
        return bytes;
    ByteView *view = nullptr;
    ByteViewCreate(&view, document->byteArray());
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    const BYTEARRAYRANGE range{static_cast<BYTEARRAYPOS>(position), static_cast<BYTEARRAYLENGTH>(length)};
    if (ByteViewReadRange(view, &range, &buffer) == 0)
        bytes = QByteArray(static_cast<const char *>(buffer.items), static_cast<int>(buffer.count));
    GrowArrayEmpty(&buffer);
    ByteViewDestroy(view);
    return bytes;
}

QString documentSha256(ReferenceDocument *document)
{
    return QString::fromLatin1(QCryptographicHash::hash(documentBytes(document), QCryptographicHash::Sha256).toHex());
}

// The menu slot switches to the other mode, so it is triggered only when the current mode differs
// from the wanted one.
void setInsertMode(ReferenceDocument *document, bool on)
{
    if (document->selectionManager()->isInsertMode() != on)
        document->slotMenuEditInsertModeTriggered();
}

// The end passed on is the last byte included: position 10 and length 4 extend the selection to
// 13. A length of 0 or 1 just sets the single position.
void selectRange(ReferenceDocument *document, qint64 position, qint64 length)
{
    setInsertMode(document, false);
    SelectionManagerQT *selections = document->selectionManager();
    selections->setSinglePosition(position);
    if (length > 1)
        selections->extendSelectionTo(position + length - 1);
}

// Each byte becomes two key presses, so 0x4A is typed as "4" and "a". They land at the current
// cursor in the current mode, which the caller sets first.
void typeHex(ReferenceDocument *document, const QByteArray &bytes)
{
    QTest::keyClicks(document->hexView(), QString::fromLatin1(bytes.toHex()));
}

void putBytesOnClipboard(const QByteArray &bytes)
{
    auto *data = new QMimeData;
    data->setData(QStringLiteral("application/octet-stream"), bytes);
    // The clipboard takes ownership of the data, so it is not deleted here.
    QApplication::clipboard()->setMimeData(data);
}

// Probes the view every 3 pixels, row by row from the top left, so a byte scrolled out of sight is
// not found.
QPoint pointOf(ReferenceDocument *document, qint64 position, qint64 length)
{
    QWidget *view = document->hexView();
    HexEditorCoreQT *core = document->hexEditorCore();
    for (int y = 2; y < view->height(); y += 3)
        for (int x = 2; x < view->width(); x += 3) {
            const HexPoint at{double(x), double(y)};
            // Points over the offset column are passed over, so that the result lies on the bytes.
            if (core->isInOffsetColumn(at))
                continue;
            const qint64 shown = core->positionAt(at, false);
            // Comparing the difference with length avoids computing position + length, which could
            // overflow. The first hit may lie on the very edge of a cell, so the returned point is
            // moved slightly inwards: a hit at (50, 20) gives (52, 21).
            if (shown >= position && shown - position < length)
                return QPoint(x + 2, y + 1);
        }
    return QPoint(-1, -1);
}

// Compares the whole entry text, including any mnemonic ampersand, and looks only at the top level
// of the menu, not in submenus.
bool chooseContextMenuEntry(ReferenceDocument *document, qint64 position, qint64 length, const QString &text)
{
    const QPoint point = pointOf(document, position, length);
    if (point.x() < 0)
        return false;
    bool chosen = false;
    auto connection = QObject::connect(document, &ReferenceDocument::sigContextMenuAboutToShow, [&](QMenu *menu) {
        // The signal comes before the menu is up, so the choice is put off until the menu's event
        // loop runs.
        QTimer::singleShot(0, menu, [&chosen, menu, text] {
            for (QAction *action : menu->actions())
                if (action->text() == text) {
                    menu->setActiveAction(action);
                    chosen = true;
                    QTest::keyClick(menu, Qt::Key_Return);
                    return;
                }
            // Without a matching entry the menu has to be closed here, or its loop would wait for
            // a user.
            menu->close();
        });
    });
    document->showRightClickContextMenu(point);
    // The handler refers to the local chosen, so it must not outlive this call.
    QObject::disconnect(connection);
    return chosen;
}

void finishClipboardWork(ReferenceDocument *document, const std::function<void()> &start)
{
    // The spy exists before start runs, so work that finishes within the call is counted too.
    QSignalSpy finished(document, &ReferenceDocument::clipboardWorkFinished);
    start();
    // Work that goes on shows its progress dialog before the action returns.
    if (finished.isEmpty() && !document->findChild<QProgressDialog *>())
        return;
    // A backstop only: the work's steps come as it does them.
    (void)QTest::qWaitFor([&] { return !finished.isEmpty(); }, 600000);
}

// Words are separated by spaces: kind, position, then a length or hexadecimal bytes, which must
// hold no spaces themselves. A missing number reads as 0.
void applyEdit(ReferenceDocument *document, const QString &edit)
{
    const QStringList words = edit.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString kind = words.value(0);
    const qint64 position = words.value(1).toLongLong();
    if (kind == QLatin1String("ins")) {
        setInsertMode(document, true);
        document->selectionManager()->setCursorPosition(position);
        typeHex(document, QByteArray::fromHex(words.value(2).toLatin1()));
    } else if (kind == QLatin1String("ovr")) {
        // Selecting one byte puts the cursor there and turns overwrite mode on; the typed bytes
        // then replace as many as are given, not just the selected one.
        selectRange(document, position, 1);
        typeHex(document, QByteArray::fromHex(words.value(2).toLatin1()));
    } else if (kind == QLatin1String("del")) {
        selectRange(document, position, words.value(2).toLongLong());
        QTest::keyClick(document->hexView(), Qt::Key_Delete);
    } else if (kind == QLatin1String("cut")) {
        selectRange(document, position, words.value(2).toLongLong());
        finishClipboardWork(document, [document] { document->slotMenuEditCutTriggered(); });
    } else if (kind == QLatin1String("pst")) {
        const qint64 length = words.value(2).toLongLong();
        // The length tells insertion from replacement: "pst 10 0 ffee" inserts two bytes at 10,
        // while "pst 10 4 ffee" replaces bytes 10 to 13 with them.
        if (length == 0) {
            setInsertMode(document, true);
            document->selectionManager()->setCursorPosition(position);
        } else {
            selectRange(document, position, length);
        }
        putBytesOnClipboard(QByteArray::fromHex(words.value(3).toLatin1()));
        finishClipboardWork(document, [document] { document->slotMenuEditPasteTriggered(); });
    } else if (kind == QLatin1String("fil")) {
        selectRange(document, position, words.value(2).toLongLong());
        document->showFillDialog();
        FillSelectionDialog *dialog = document->fillDialog();
        dialog->hexField()->setText(words.value(3));
        dialog->buttonBox()->button(QDialogButtonBox::Ok)->click();
    } else {
        // QFAIL marks the test as failed but returns from this function only, so applyEdits still
        // goes on to the next edit.
        QFAIL(qPrintable(QStringLiteral("unknown edit ") + edit));
    }
}

// Edits run in order, and each position counts in the document as the earlier ones left it. In
// "ins 0 ff; del 4 2" the deletion removes the bytes that were at 3 and 4 before the insertion.
void applyEdits(ReferenceDocument *document, const QString &edits)
{
    for (const QString &edit : edits.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        applyEdit(document, edit.trimmed());
}

bool applyEditsWithPython(const QString &source, const QString &target, const QString &edits)
{
    QProcess python;
    python.start(QStringLiteral(TRELLAN_TEST_PYTHON),
                 {QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/apply_edits.py"), source, target, edits});
    if (!python.waitForFinished(600000) || python.exitCode() != 0) {
        // The error text is passed as an argument, not as the format, so percent signs in it do no
        // harm.
        qWarning("%s", python.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool filesEqual(const QString &a, const QString &b)
{
    QProcess cmp;
    cmp.start(QStringLiteral("cmp"), {a, b});
    if (!cmp.waitForFinished(600000))
        return false;
    // cmp exits with 1 for a difference, described on standard output, and with a higher code for
    // trouble such as a missing file. Both count as not equal.
    if (cmp.exitCode() != 0)
        qWarning("%s", cmp.readAllStandardOutput().constData());
    return cmp.exitStatus() == QProcess::NormalExit && cmp.exitCode() == 0;
}

// Each mark is an offset and the bytes to put there. The function must return void, because the
// QtTest checks in it return without a value.
void makeSparseFile(const QString &path, qint64 size, const QList<QPair<qint64, QByteArray>> &marks)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    // Sets the length without writing data, so even a huge file takes little disk space;
    // everything outside the marks reads as zero.
    QCOMPARE(::ftruncate(fd, size), 0);
    for (const auto &mark : marks)
        QCOMPARE(::pwrite(fd, mark.second.constData(), static_cast<size_t>(mark.second.size()), mark.first),
                 static_cast<ssize_t>(mark.second.size()));
    ::close(fd);
}

QList<qint64> placesOf(const QByteArray &bytes, const QByteArray &pattern)
{
    QList<qint64> places;
    // Moving on by one byte rather than by the pattern's length finds overlapping places: "aa" in
    // "aaa" gives 0 and 1.
    for (int at = bytes.indexOf(pattern); at >= 0; at = bytes.indexOf(pattern, at + 1))
        places << at;
    return places;
}

QList<qint64> listedHits(FindDialog *dialog)
{
    QList<qint64> hits;
    for (int row = 0; row < dialog->resultsModel()->rowCount(); ++row)
        hits << dialog->resultsModel()->hitPosition(row);
    return hits;
}

// The mark is compared as a prefix, so "300" also counts a process started with "3001"; rows need
// marks that do not begin one another.
int markedSleeps(const QByteArray &mark)
{
    // /proc separates the arguments of a command line with NUL bytes, so one stands between the
    // program and the mark.
    const QByteArray wanted = QByteArray("sleep") + '\0' + mark;
    int count = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile command(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        // Entries not starting with a digit are not processes. A process that ended after the
        // listing fails to open and is not counted.
        if (pid.at(0).isDigit() && command.open(QIODevice::ReadOnly) && command.readAll().startsWith(wanted))
            ++count;
    }
    return count;
}

// True means that the path was entered into the dialog, not that the file opened.
bool openWithFileOpen(TrellanDocument *window, const QString &path)
{
    bool typed = false;
    QTimer answer;
    // The timer keeps looking while the dialog's own event loop runs, so it has to be started
    // before the action is triggered.
    answer.setInterval(50);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // This is the object name of the field in Qt's own file dialog.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        // A dialog that does not take the path is closed: the test fails
        // rather than hangs.
        if (typed || !name) {
            dialog->reject();
            return;
        }
        typed = true;
        // Set whole rather than typed: typing opens the completer, which
        // under a window manager can take the Return.
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
    answer.start();
    window->menuForm()->actionOpen->trigger();
    return typed;
}

// Index i in both lists belongs to the same window. The distance check matters for low title bars:
// with a bar 15 high at (0, 0), a second window at (5, 18) covers nothing but is still reported as
// too close.
QStringList hiddenTitleBars(const QList<QRect> &frames, const QList<int> &titleBarHeights)
{
    QStringList hidden;
    for (int i = 0; i < frames.size(); ++i) {
        const QRect titleBar(frames.at(i).topLeft(), QSize(frames.at(i).width(), titleBarHeights.value(i)));
        // Only later windows are compared, since the order of the list is the order of opening.
        for (int j = i + 1; j < frames.size(); ++j) {
            QString line;
            if (frames.at(j).intersects(titleBar))
                QDebug(&line) << "window" << j << frames.at(j) << "covers the title bar of window" << i << titleBar;
            else if (std::abs(frames.at(i).left() - frames.at(j).left()) < 20 &&
                     std::abs(frames.at(i).top() - frames.at(j).top()) < 20)
                QDebug(&line) << "title bars of windows" << i << "and" << j << "within 20 pixels:" << frames.at(i)
                              << frames.at(j);
            if (!line.isEmpty())
                hidden << line;
        }
    }
    return hidden;
}

// The elements go in unescaped, so they must be well-formed XML and should not use id 1, which the
// structure has. Both texts are filled in by one arg call, so a "%1" inside the elements stays as
// it is.
QString oneStructureGrammar(const QString &grammarName, const QString &elements)
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="%1" start="id:1">
        <structures>
            <structure name="File" id="1">
                %2
            </structure>
        </structures>
    </grammar>
</tgrm>
)")
        .arg(grammarName, elements);
}

// CDATA lets the source hold "<" and "&" unescaped, but it must not contain "]]>". Language and
// source are replaced in a single call, so percent sequences in a script survive.
QString elementScriptGrammar(const QString &grammarName, const QString &language, const QString &source,
                             bool numbersAround)
{
    const QString script =
        QStringLiteral(
            R"(<scriptelement name="script" id="3"><script name="script" type="Element"><source language="%1"><![CDATA[%2]]></source></script></scriptelement>)")
            .arg(language, source);
    const QString members = numbersAround ? QStringLiteral(R"(<number name="a" id="2" type="integer" length="1"/>
                %1
                <number name="b" id="4" type="integer" length="1"/>)")
                                                .arg(script)
                                          : script;
    return oneStructureGrammar(grammarName, members);
}

// The folder is created if needed and passed as the program's last argument. A failed mount is
// only recorded, so a test has to ask mounted() before using the folder.
FuseMount::FuseMount(const QString &program, const QStringList &arguments, const QString &folder)
    : m_folder(QFile::encodeName(folder))
{
    QDir().mkpath(folder);
    m_mounted = runProgram(program, arguments + QStringList{folder}, &m_output);
}

FuseMount::~FuseMount()
{
    // A plain unmount fails while something still uses the folder. The lazy one then detaches it
    // at once and lets the kernel finish when the last user is gone.
    if (m_mounted && ::umount2(m_folder.constData(), 0) != 0)
        ::umount2(m_folder.constData(), MNT_DETACH);
}
