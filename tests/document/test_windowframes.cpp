// Windows placed under a real window manager, which adds a title bar and a
// border that no window knows before it is first shown: this program starts
// its own X server (Xvfb, 1366 x 768, on a free display) and openbox, and
// reads each window's frame as the X server has it (the client's place from
// xwininfo, the frame's extents from xprop).  A document reopened from the
// recent files at a place and size saved on a larger screen, or at a size
// larger than the screen, opens with its whole frame on the screen; new ones
// cascade, each leaving the title bars of those opened before it in sight.  The binary window's first view of results shows sixteen bytes a
// line beside whole names and values, also with a fixed count of bytes per
// line, and keeps the values in sight as nodes open; questions that offer a
// grammar name it and stand over their window.  A downloaded grammar with
// scripts, applied as the program offers it, asks before they run and waits
// for the user's click or key; the window takes clicks again afterwards.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "HttpsTestServer.h"
#include "MappingTestHelpers.h"

#include "Application/DownloadManager.h"
#include "Application/GrammarManager.h"
#include "Application/StartWindows.h"
#include "CodePageCmp/CodePageCmp.h"
#include "GrammarDocumentQT/GrammarDocument.h"
#include "HashValuePanel/HashValuePanel.h"
#include "Helpers/WindowHelpers.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"

#include <QAbstractButton>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTableWidget>
#include <QTreeView>
#include <QWindow>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using mappingtest::screenShot;

namespace {

// A child process that dies with this one, however this one ends.
pid_t startChild(const std::vector<std::string> &command, int keepFd = -1, bool systemFolders = false)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepFd)
            ::close(fd);
    // The test's own XDG folders are empty: a window manager finds its
    // configuration and theme in the system's.
    if (systemFolders) {
        ::unsetenv("XDG_CONFIG_DIRS");
        ::unsetenv("XDG_DATA_DIRS");
    }
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

void stopChild(pid_t &pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = 0;
            return;
        }
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
}

QString output(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// An X server of 1366 x 768 on a display no one uses, with openbox managing
// it; the platform of every application made afterwards.
class FramedDisplay {
public:
    ~FramedDisplay()
    {
        stopChild(m_windowManager);
        stopChild(m_server);
    }

    bool start(QString *error)
    {
        int pipe[2];
        if (::pipe(pipe) != 0) {
            *error = QStringLiteral("no pipe");
            return false;
        }
        // Xvfb picks a free display itself and writes its number.
        m_server = startChild({"Xvfb", "-displayfd", std::to_string(pipe[1]), "-screen", "0", "1366x768x24",
                               "-nolisten", "tcp", "-noreset"},
                              pipe[1]);
        ::close(pipe[1]);
        std::string number;
        pollfd wait{pipe[0], POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 20000) > 0 && ::read(pipe[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipe[0]);
        if (m_server <= 0 || number.empty()) {
            *error = QStringLiteral("Xvfb did not start (is the package xvfb installed?)");
            return false;
        }
        const QByteArray display = ":" + QByteArray::fromStdString(number);
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("XAUTHORITY");
        m_windowManager = startChild({"openbox", "--sm-disable"}, -1, true);
        // openbox announces itself on the root window once it manages the screen.
        for (int i = 0; i < 500; ++i) {
            if (output(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                    .contains(QLatin1String("window id")))
                return true;
            if (::waitpid(m_windowManager, nullptr, WNOHANG) == m_windowManager) {
                m_windowManager = 0;
                break;
            }
            ::usleep(20000);
        }
        *error = QStringLiteral("openbox did not start on %1 (are openbox and x11-utils installed?)")
                     .arg(QString::fromLatin1(display));
        return false;
    }

private:
    pid_t m_server = 0;
    pid_t m_windowManager = 0;
};

// The window's frame as the X server has it: the client's place on the
// screen and the extents the window manager put around it; empty until the
// window is mapped and framed.
QRect serverFrame(const QWidget *window, QMargins *margins = nullptr)
{
    if (!window->internalWinId())
        return QRect();
    const QString id = QString::number(window->internalWinId());
    const QString info = output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    const QString extents =
        output(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
    if (!info.contains(QLatin1String("IsViewable")))
        return QRect();
    auto field = [&info](const char *name) {
        const QRegularExpression pattern(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(name)));
        return pattern.match(info).captured(1).toInt();
    };
    const QRegularExpressionMatch sides =
        QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(extents);
    if (!sides.hasMatch())
        return QRect();
    const QRect client(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
    const QMargins frame(sides.captured(1).toInt(), sides.captured(3).toInt(), sides.captured(2).toInt(),
                         sides.captured(4).toInt());
    if (margins)
        *margins = frame;
    return client.marginsAdded(frame);
}

// The frame as Qt's window system layer has it, which the program fits
// windows by.  (A widget's own frame geometry can keep a frame of none when
// the window manager's extents arrive after the window's last move, as they
// do on a busy machine.)
QRect qtFrame(const QWidget *window)
{
    return window->windowHandle() ? window->windowHandle()->frameGeometry() : window->frameGeometry();
}

// Waits until the window manager has framed the window and the window stands
// still; then its frame must lie within the screen's available area, as the
// X server and Qt both have it.
void checkFramedOnScreen(QWidget *window, const QString &name)
{
    QVERIFY2(window && window->isVisible(), qPrintable(name));
    // Still: the X server's frame is the same a few times running, and is
    // where Qt asked for it (a window fitted again moves once more).
    QRect frame;
    int still = 0;
    for (int round = 0; round < 200 && still < 5; ++round) {
        QTest::qWait(50);
        const QRect now = serverFrame(window);
        still = !now.isEmpty() && now == frame && now == qtFrame(window) ? still + 1 : 0;
        frame = now;
    }
    QVERIFY2(!frame.isEmpty(), qPrintable(name + QStringLiteral(": never framed")));
    screenShot(name);
    const QRect available = window->screen()->availableGeometry();
    QString text;
    QDebug(&text) << name << "frame" << frame << "Qt's" << qtFrame(window) << "outside" << available;
    QVERIFY2(available.contains(frame), qPrintable(text));
    QVERIFY2(available.contains(qtFrame(window)), qPrintable(text));
    QVERIFY2(qtFrame(window) != window->geometry(), qPrintable(text));
}

// Waits until the window manager has let the hidden window go: unmapped,
// and its WM_STATE removed or set to Withdrawn.  Only then may a window be
// shown again: one mapped while its window manager still takes it or lets it
// go can end up framed without Qt knowing it, or not mapped at all.
bool waitWithdrawn(const QWidget *window)
{
    const QString id = QString::number(window->internalWinId());
    for (int round = 0; round < 200; ++round) {
        const QString info = output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
        const QString state = output(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("WM_STATE")});
        if (info.contains(QLatin1String("IsUnMapped")) &&
            (state.contains(QLatin1String("not found")) || state.contains(QLatin1String("Withdrawn"))))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// What QWidget::saveGeometry keeps of a window with that frame and client
// area on a screen that wide.
QByteArray savedGeometry(const QRect &frame, const QRect &client, int screenWidth)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_0);
    stream << quint32(0x1D9D0CB) << quint16(3) << quint16(0) << frame << client << qint32(0) << quint8(0) << quint8(0)
           << qint32(screenWidth) << client;
    return bytes;
}

QString fileOf(const QString &name)
{
    const QString path = TestEnvironment::path(name);
    if (!QFileInfo::exists(path))
        writeFile(path, QByteArray(5000, 'x'));
    return QFileInfo(path).canonicalFilePath();
}

// The recent files as an earlier run left them: the file, with the window's geometry.
void writeRecentFiles(const QString &path, const QByteArray &geometry)
{
    QDir().mkpath(TestEnvironment::dataFolder());
    writeFile(QDir(TestEnvironment::dataFolder()).filePath(QStringLiteral("RecentFiles.txt")),
              "GEOMETRY:" + geometry.toHex() + "\nFILE:" + QDir::toNativeSeparators(path).toUtf8() + "\n");
}

void hideStartWindows()
{
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible())
            window->hide();
}

// The window's frame as the X server has it once it stands still: empty
// when it never did.
QRect stillFrame(const QWidget *window)
{
    QRect frame;
    int still = 0;
    for (int round = 0; round < 200 && still < 5; ++round) {
        QTest::qWait(50);
        const QRect now = serverFrame(window);
        still = !now.isEmpty() && now == frame ? still + 1 : 0;
        frame = now;
    }
    return still < 5 ? QRect() : frame;
}

// The children of parent in sight in the results tree: names of up to 16
// characters show whole; values of up to 12 (numbers, a magic) whole,
// longer ones begin in sight.  Their names are added to shown.
void checkResultsShow(QTreeView *tree, const QModelIndex &parent, QStringList *shown)
{
    const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
    for (int row = 0; row < tree->model()->rowCount(parent); ++row) {
        const QModelIndex name = tree->model()->index(row, 4, parent);
        const QModelIndex value = tree->model()->index(row, 5, parent);
        const QRect cell = tree->visualRect(name);
        if (cell.top() < 0 || cell.bottom() > tree->viewport()->height())
            continue;
        *shown << name.data().toString();
        const auto ends = [&](const QModelIndex &index, const QString &text) {
            return tree->visualRect(index).left() + tree->fontMetrics().horizontalAdvance(text) + margin;
        };
        const QString valueText = value.data().toString().left(12);
        QString text;
        QDebug(&text) << shown->last() << "ends at" << ends(name, shown->last()) << "of" << cell.right() + 1
                      << "its value" << valueText << "at" << ends(value, valueText) << "of"
                      << tree->viewport()->width();
        QVERIFY2(shown->last().size() > 16 || ends(name, shown->last()) <= cell.right() + 1, qPrintable(text));
        QVERIFY2(ends(value, valueText) <= tree->viewport()->width(), qPrintable(text));
    }
}

// Opens the grammar (its window hidden) and the file, waits until the file's
// window is framed on screen, and maps the grammar onto it: the window, or
// null when one of those failed (the check says which).  The grammar's
// window goes to grammarWindow when asked for.
ReferenceDocument *mappedInFramedWindow(App &app, const QString &grammarPath, const QString &path,
                                        GrammarDocument **grammarWindow = nullptr)
{
    auto *grammar = qobject_cast<GrammarDocument *>(app.controller()->openDocument(grammarPath, false));
    if (!grammar)
        return nullptr;
    grammar->hide();
    if (grammarWindow)
        *grammarWindow = grammar;
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(path, false));
    if (!document)
        return nullptr;
    checkFramedOnScreen(document, QStringLiteral("binary-document"));
    if (QTest::currentTestFailed())
        return nullptr;
    document->setGrammar(grammar->grammar());
    return mappingtest::waitMapped(document) ? document : nullptr;
}

// The hex view shows at least 16 bytes a line; the results tree keeps every
// column within its view (none pushed out of sight, cut without an
// ellipsis), and the rows under parent show names and values as
// checkResultsShow asks.  The names shown are returned.
QStringList checkBytesAndResults(ReferenceDocument *document, const QModelIndex &parent, const QString &name)
{
    QTest::qWait(100);
    QCoreApplication::processEvents();
    screenShot(name);
    QStringList shown;
    const int perLine = document->hexEditorCore()->bytesPerLine();
    [&] { QVERIFY2(perLine >= 16, qPrintable(QStringLiteral("%1: %2 bytes a line").arg(name).arg(perLine))); }();
    QTreeView *tree = document->form()->resultsTreeView;
    const int columns = tree->header()->length();
    [&] {
        QVERIFY2(columns <= tree->viewport()->width(),
                 qPrintable(
                     QStringLiteral("%1: columns to %2 of %3").arg(name).arg(columns).arg(tree->viewport()->width())));
    }();
    checkResultsShow(tree, parent, &shown);
    return shown;
}

// Drags the splitter's handle by dx pixels, as the user does: the
// first side's new width.
int dragSplitter(QSplitter *splitter, int dx)
{
    QSplitterHandle *handle = splitter->handle(1);
    const QPoint from = handle->rect().center();
    const QPoint to = from + QPoint(dx, 0);
    QMouseEvent press(QEvent::MouseButtonPress, from, handle->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    QMouseEvent move(QEvent::MouseMove, to, handle->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, handle->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(handle, &release);
    QCoreApplication::processEvents();
    return splitter->sizes().value(0);
}

// A copy of the test grammar of ELF files in a folder of its own.
QString elfGrammarIn(const QString &folder)
{
    const QString path = TestEnvironment::path(folder + QStringLiteral("/elf.grammar"));
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    QFile::copy(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/elf.grammar"), path);
    return path;
}

// A grammar of ".mark" files whose one element's Lua script appends a line
// to the marks file each time it runs.
QByteArray markingGrammar(const QString &marks)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
           "<grammar name=\"Marking\" start=\"File\" fileextension=\"mark\">\n<structures>\n"
           "<structure name=\"File\">\n<number name=\"lead\" type=\"integer\" length=\"1\">"
           "<script name=\"mark\" type=\"Element\"><source language=\"Lua\"><![CDATA[local f = io.open('" +
           marks.toUtf8() +
           "', 'a') f:write('ran\\n') f:close()]]></source></script></number>\n"
           "<number name=\"rest\" type=\"integer\" length=\"3\"/>\n</structure>\n</structures>\n"
           "</grammar>\n</tgrm>\n";
}

// Answers Yes as a user does, through the X server: a click on the button,
// or the key of its mnemonic once the box has the keyboard.
void answerYes(QMessageBox *box, bool byKey)
{
    if (byKey) {
        QPointer<QMessageBox> question(box);
        if (!QTest::qWaitFor([&] { return !question || QApplication::activeWindow() == question; }, 10000))
            return;
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("y")});
        return;
    }
    QAbstractButton *yes = box->button(QMessageBox::Yes);
    const QPoint at = yes->mapToGlobal(yes->rect().center());
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                       QStringLiteral("click"), QStringLiteral("1")});
}

} // namespace

class WindowFramesTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        TestEnvironment::clearUserState();
        ModalAnswerer::clear();
    }

    // 1200 x 900 at (400, 150) on a screen 1600 wide: taller than this one.
    // The frame is not known before the window is first shown; the window
    // manager may have framed another window by then: the welcome window
    // that the start shows, or that the user closed and showed again.
    void reopenedFromTheRecentFiles_data()
    {
        QTest::addColumn<int>("beside");
        QTest::newRow("first window") << 0;
        QTest::newRow("beside a window not framed yet") << 1;
        QTest::newRow("beside a framed window") << 2;
        QTest::newRow("beside a window framed again") << 3;
    }
    void reopenedFromTheRecentFiles()
    {
        QFETCH(int, beside);
        const QString path = fileOf(QStringLiteral("recent.bin"));
        writeRecentFiles(path, savedGeometry(QRect(400, 150, 1202, 921), QRect(401, 170, 1200, 900), 1600));
        App app;
        QWidget *welcome = app.application->welcomeWindow();
        QVERIFY(welcome && welcome->isVisible());
        if (beside == 0)
            hideStartWindows();
        if (beside > 1)
            checkFramedOnScreen(welcome, QStringLiteral("welcome"));
        if (beside > 2) {
            welcome->hide();
            QVERIFY2(waitWithdrawn(welcome), "the window manager kept the hidden welcome window");
            app.application->showWelcomeWindow();
            checkFramedOnScreen(welcome, QStringLiteral("welcome-shown-again"));
        }
        QWidget *document = app.controller()->openDocument(path, false);
        checkFramedOnScreen(document, QStringLiteral("recent-files-place-from-a-larger-screen"));
        app.controller()->closeAllDocuments();
    }

    // Made larger than the screen by the program (as a restored size can
    // be), closed, and opened again.
    void resizedClosedAndReopened()
    {
        const QString path = fileOf(QStringLiteral("resized.bin"));
        App app;
        hideStartWindows();
        QWidget *document = app.controller()->openDocument(path, false);
        checkFramedOnScreen(document, QStringLiteral("binary-document"));
        document->resize(1500, 900);
        QTRY_COMPARE(document->size(), QSize(1500, 900));
        QPointer<QWidget> closing = document;
        QVERIFY(document->close());
        QTRY_VERIFY(!closing);
        document = app.controller()->openDocument(path, false);
        checkFramedOnScreen(document, QStringLiteral("binary-document-reopened-after-resize"));
        app.controller()->closeAllDocuments();
    }

    // The Checksums window opens wide enough for every value whole, the
    // 128 digits of SHA512 and Whirlpool among them.
    void checksumsShowEveryDigest()
    {
        App app;
        hideStartWindows();
        auto *document = qobject_cast<ReferenceDocument *>(
            app.controller()->openDocument(fileOf(QStringLiteral("sums.bin")), false));
        QVERIFY(document);
        checkFramedOnScreen(document, QStringLiteral("binary-document"));
        selectRange(document, 10, 100);
        document->form()->actionShow_Checksums->trigger();
        auto *panel = document->findChild<HashValuePanel *>();
        QVERIFY(panel);
        QTRY_VERIFY(!panel->isComputing() && panel->valueText(10).size() == 128);
        checkFramedOnScreen(panel, QStringLiteral("checksums"));
        auto *table = panel->findChild<QTableWidget *>(QStringLiteral("tableWidgetHashValue"));
        QVERIFY(table);
        const int margin = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
        for (int row = 0; row < table->rowCount(); ++row) {
            QTableWidgetItem *value = table->item(row, 1);
            QVERIFY(value);
            const int end = table->visualItemRect(value).left() +
                            QFontMetrics(value->font().resolve(table->font())).horizontalAdvance(value->text()) +
                            margin;
            QVERIFY2(end <= table->viewport()->width(), qPrintable(QStringLiteral("%1 ends at %2 of %3")
                                                                       .arg(panel->nameText(row))
                                                                       .arg(end)
                                                                       .arg(table->viewport()->width())));
        }
        app.controller()->closeAllDocuments();
    }

    // The encoding comparison of a selection shows every column's header
    // whole beside the longest code page names, its last one too.  (Longer
    // representations scroll sideways.)
    void encodingComparisonShowsItsHeaders_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("a byte") << 1;
        QTest::newRow("8 bytes") << 8;
    }
    void encodingComparisonShowsItsHeaders()
    {
        QFETCH(int, length);
        App app;
        hideStartWindows();
        auto *document = qobject_cast<ReferenceDocument *>(
            app.controller()->openDocument(fileOf(QStringLiteral("encodings.bin")), false));
        QVERIFY(document);
        checkFramedOnScreen(document, QStringLiteral("binary-document"));
        selectRange(document, 10, length);
        document->form()->actionShow_Codepage_Compare->trigger();
        auto *window = document->findChild<CodePageCmp *>();
        QVERIFY(window);
        QTableWidget *table = window->resultsTable();
        QTRY_VERIFY(table->isVisible() && table->item(0, 3));
        checkFramedOnScreen(window, QStringLiteral("encodings-%1").arg(length));
        QHeaderView *header = table->horizontalHeader();
        for (int column = 0; column < header->count(); ++column) {
            const int start = header->sectionViewportPosition(column);
            const int end = start + header->sectionSizeHint(column);
            QVERIFY2(start >= 0 && end <= table->viewport()->width() && end <= start + header->sectionSize(column),
                     qPrintable(QStringLiteral("%1 from %2 to %3 (%4 wide) of %5")
                                    .arg(table->horizontalHeaderItem(column)->text())
                                    .arg(start)
                                    .arg(end)
                                    .arg(header->sectionSize(column))
                                    .arg(table->viewport()->width())));
        }
        app.controller()->closeAllDocuments();
    }

    // At the binary window's own size, the results tree shows the values
    // beside the hex view: as the results first show, and with a record
    // opened.
    void resultValuesInSight()
    {
        App app;
        hideStartWindows();
        TrellanPreferences::instance()->setSuggestGrammars(false);
        const QString path = TestEnvironment::path(QStringLiteral("records.bin"));
        mappingtest::makeRecords(path, 64);
        ReferenceDocument *document =
            mappedInFramedWindow(app, QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar"), path);
        QVERIFY(document);
        QTreeView *tree = document->form()->resultsTreeView;
        const auto checkValuesShow = [&](const QString &name) {
            QCoreApplication::processEvents();
            const auto *view = static_cast<const QAbstractItemView *>(tree);
            const int start = tree->header()->sectionViewportPosition(5);
            const int end = start + std::max(view->sizeHintForColumn(5), tree->header()->sectionSizeHint(5));
            QVERIFY2(start >= 0 && end <= tree->viewport()->width(),
                     qPrintable(QStringLiteral("%1: values from %2 to %3 of %4")
                                    .arg(name)
                                    .arg(start)
                                    .arg(end)
                                    .arg(tree->viewport()->width())));
            screenShot(name);
        };
        checkValuesShow(QStringLiteral("binary-document-results"));
        if (QTest::currentTestFailed())
            return;
        const QModelIndex file = tree->model()->index(0, 0);
        tree->expand(file);
        tree->expand(tree->model()->index(0, 0, file));
        QTest::qWait(100);
        checkValuesShow(QStringLiteral("binary-document-results-opened"));
        app.controller()->closeAllDocuments();
    }

    // An ELF file mapped at the binary window's own size: the header's
    // fields, opened as the results first show (the tree follows the caret
    // at the file's start), show their names whole, and their values too.
    void resultNamesInSight()
    {
        App app;
        hideStartWindows();
        TrellanPreferences::instance()->setSuggestGrammars(false);
        ReferenceDocument *document = mappedInFramedWindow(
            app, QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/elf.grammar"), QStringLiteral("/usr/bin/true"));
        QVERIFY(document);
        QTreeView *tree = document->form()->resultsTreeView;
        const QModelIndex elf = tree->model()->index(0, 0);
        QTRY_VERIFY(tree->isExpanded(elf));
        QTest::qWait(100);
        QCoreApplication::processEvents();
        screenShot(QStringLiteral("binary-document-elf-results"));
        QStringList shown;
        checkResultsShow(tree, elf, &shown);
        QVERIFY2(shown.contains(QStringLiteral("identversion")) && shown.contains(QStringLiteral("shstrndx")),
                 qPrintable(shown.join(QLatin1Char(' '))));
        app.controller()->closeAllDocuments();
    }

    // A structure the user opens once the results show, its names longer
    // than any the tree showed before: the names widen as far as the
    // values keep their room, and show whole once the user drags the
    // splitter to give the results more.
    void openedResultNamesInSight()
    {
        App app;
        hideStartWindows();
        TrellanPreferences::instance()->setSuggestGrammars(false);
        const QString grammarPath = TestEnvironment::path(QStringLiteral("packed.grammar"));
        writeFile(grammarPath, R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Packed" start="id:1" fileextension="packed">
<structure name="file" id="1" endian="little" signed="no">
    <number name="tag" id="2" type="integer" length="1"/>
    <structure name="entry" id="3">
        <number name="methodofpacking" id="4" type="integer" length="1"/>
        <number name="compressedsize" id="5" type="integer" length="4"/>
        <number name="uncompressedlen" id="6" type="integer" length="4"/>
    </structure>
</structure>
</grammar>
</tgrm>
)");
        const QString path = TestEnvironment::path(QStringLiteral("entry.packed"));
        writeFile(path, QByteArray("\x01\x08\x10\x00\x00\x00\x40\x00\x00\x00", 10));
        ReferenceDocument *document = mappedInFramedWindow(app, grammarPath, path);
        QVERIFY(document);
        QTreeView *tree = document->form()->resultsTreeView;
        const QModelIndex file = tree->model()->index(0, 0);
        QTRY_VERIFY(tree->isExpanded(file));
        const QModelIndex entry = tree->model()->index(1, 0, file);
        QCOMPARE(entry.sibling(1, 4).data().toString(), QStringLiteral("entry"));
        QVERIFY(!tree->isExpanded(entry));
        QTest::qWait(100);
        const int before = tree->columnWidth(4);
        tree->expand(entry);
        QTest::qWait(100);
        QCoreApplication::processEvents();
        screenShot(QStringLiteral("binary-document-results-entry-opened"));
        QVERIFY2(tree->columnWidth(4) > before,
                 qPrintable(QStringLiteral("%1 from %2").arg(tree->columnWidth(4)).arg(before)));
        // The values in sight, the header no wider than the view.
        const int values = tree->header()->sectionViewportPosition(5);
        QVERIFY2(values >= 0 && values + tree->header()->sectionSizeHint(5) <= tree->viewport()->width() &&
                     tree->header()->length() <= tree->viewport()->width(),
                 qPrintable(QStringLiteral("values from %1, columns to %2 of %3")
                                .arg(values)
                                .arg(tree->header()->length())
                                .arg(tree->viewport()->width())));
        QSplitter *splitter = document->form()->splitter;
        const QList<int> sizes = splitter->sizes();
        QCOMPARE(sizes.size(), 2);
        splitter->setSizes({sizes.at(0) - 150, sizes.at(1) + 150});
        QTest::qWait(100);
        QCoreApplication::processEvents();
        screenShot(QStringLiteral("binary-document-results-entry-wider"));
        QStringList shown;
        checkResultsShow(tree, entry, &shown);
        QCOMPARE(shown, (QStringList{"methodofpacking", "compressedsize", "uncompressedlen"}));
        app.controller()->closeAllDocuments();
    }

    // The binary window opens at a size that uses the screen: with the
    // results of an ELF file it shows at least 16 bytes a line and the
    // header's names and values whole; so it does once a node of the
    // sections opens deeper in (longer positions), and after an edit of the
    // grammar has mapped the file again.
    void firstViewShowsTheBytesAndTheResults()
    {
        App app;
        hideStartWindows();
        TrellanPreferences::instance()->setSuggestGrammars(false);
        TrellanPreferences::instance()->setBytesPerLine(-1);
        GrammarDocument *grammar = nullptr;
        ReferenceDocument *document =
            mappedInFramedWindow(app, QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/elf.grammar"),
                                 QStringLiteral("/usr/bin/true"), &grammar);
        QVERIFY(document);
        QTreeView *tree = document->form()->resultsTreeView;
        const QModelIndex elf = tree->model()->index(0, 0);
        QTRY_VERIFY(tree->isExpanded(elf));
        QStringList shown = checkBytesAndResults(document, elf, QStringLiteral("binary-document-first-view"));
        QVERIFY2(shown.contains(QStringLiteral("identversion")) && shown.contains(QStringLiteral("shstrndx")),
                 qPrintable(shown.join(QLatin1Char(' '))));
        if (QTest::currentTestFailed())
            return;
        // The names in sight leave room for the longest value in sight, 8
        // bytes of padding, which shows whole.
        {
            const QModelIndex padding = mappingtest::findRow(tree->model(), QStringLiteral("padding"), elf);
            const QModelIndex value = padding.sibling(padding.row(), 5);
            const QString text = value.data().toString().trimmed();
            QCOMPARE(text, QStringLiteral("00 00 00 00 00 00 00 00"));
            const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
            const int ends = tree->visualRect(value).left() + tree->fontMetrics().horizontalAdvance(text) + margin;
            QVERIFY2(ends <= tree->viewport()->width(),
                     qPrintable(QStringLiteral("the value ends at %1 of %2").arg(ends).arg(tree->viewport()->width())));
        }

        // A section opened under the top row, its first field at the top.
        const auto openSection = [tree](const QModelIndex &top, int row) {
            const QModelIndex name = mappingtest::findRow(tree->model(), QStringLiteral("sections"), top);
            const QModelIndex sections = name.sibling(name.row(), 0);
            tree->expand(sections);
            const QModelIndex section = tree->model()->index(row, 0, sections);
            tree->expand(section);
            tree->scrollTo(tree->model()->index(0, 0, section), QAbstractItemView::PositionAtTop);
            return section;
        };
        const QModelIndex section = openSection(elf, 0);
        QVERIFY(section.isValid());
        checkBytesAndResults(document, section, QStringLiteral("binary-document-section-opened"));
        if (QTest::currentTestFailed())
            return;

        // Renamed in the grammar's window: the file maps again.
        HPARSINGRESULTS before = document->results();
        grammar->form()->grammarTreeView->setCurrentIndex(grammar->form()->grammarTreeView->model()->index(0, 0));
        QLineEdit *name = grammar->form()->lineEditName;
        QCOMPARE(name->text(), QStringLiteral("elf"));
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("elfheader"));
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_VERIFY(document->results() != before && mappingtest::waitMapped(document));
        const QModelIndex renamed = tree->model()->index(0, 0);
        QCOMPARE(renamed.sibling(0, 4).data().toString(), QStringLiteral("elfheader"));
        QTRY_VERIFY(tree->isExpanded(renamed));
        shown = checkBytesAndResults(document, renamed, QStringLiteral("binary-document-mapped-again"));
        QVERIFY2(shown.contains(QStringLiteral("identversion")), qPrintable(shown.join(QLatin1Char(' '))));
        if (QTest::currentTestFailed())
            return;

        // The results given less room (the splitter dragged right): the
        // names give up theirs before the values leave the view, also as
        // a node deeper in opens (longer positions, deeper in).
        const auto checkValuesInView = [tree](const QString &name) {
            QTest::qWait(100);
            QCoreApplication::processEvents();
            screenShot(name);
            const int values = tree->header()->sectionViewportPosition(5);
            QVERIFY2(values >= 0 && values + tree->header()->sectionSizeHint(5) <= tree->viewport()->width() &&
                         tree->header()->length() <= tree->viewport()->width(),
                     qPrintable(QStringLiteral("%1: values from %2, columns to %3 of %4")
                                    .arg(name)
                                    .arg(values)
                                    .arg(tree->header()->length())
                                    .arg(tree->viewport()->width())));
        };
        dragSplitter(document->form()->splitter, 120);
        checkValuesInView(QStringLiteral("binary-document-results-narrowed"));
        QVERIFY(openSection(renamed, 1).isValid());
        checkValuesInView(QStringLiteral("binary-document-results-narrowed-section-opened"));
        grammar->setUnmodified();
        app.controller()->closeAllDocuments();
    }

    // Sixteen bytes a line chosen before the file opens, or while its
    // results show: the hex view shows them, the results tree its names and
    // values, the window stays on the screen at its size, and the splitter
    // moves either way.
    void fixedBytesPerLine_data()
    {
        QTest::addColumn<bool>("whileMapped");
        QTest::newRow("chosen before") << false;
        QTest::newRow("chosen while the results show") << true;
    }
    void fixedBytesPerLine()
    {
        QFETCH(bool, whileMapped);
        App app;
        hideStartWindows();
        TrellanPreferences *preferences = TrellanPreferences::instance();
        preferences->setSuggestGrammars(false);
        preferences->setBytesPerLine(whileMapped ? -1 : 16);
        ReferenceDocument *document = mappedInFramedWindow(
            app, QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/elf.grammar"), QStringLiteral("/usr/bin/true"));
        QVERIFY(document);
        QTreeView *tree = document->form()->resultsTreeView;
        const QModelIndex elf = tree->model()->index(0, 0);
        QTRY_VERIFY(tree->isExpanded(elf));
        const QSize opened = document->size();
        if (whileMapped)
            preferences->setBytesPerLine(16);
        QTest::qWait(200);
        QCOMPARE(document->hexEditorCore()->bytesPerLine(), 16);
        checkFramedOnScreen(document, QStringLiteral("binary-document-16-bytes"));
        QVERIFY2(document->width() <= opened.width(),
                 qPrintable(QStringLiteral("grew from %1 to %2").arg(opened.width()).arg(document->width())));
        const QStringList shown = checkBytesAndResults(document, elf, QStringLiteral("binary-document-16-bytes"));
        QVERIFY2(shown.contains(QStringLiteral("identversion")), qPrintable(shown.join(QLatin1Char(' '))));
        if (QTest::currentTestFailed())
            return;
        QSplitter *splitter = document->form()->splitter;
        const int hexSide = splitter->sizes().value(0);
        QCOMPARE(dragSplitter(splitter, -100), hexSide - 100);
        QCOMPARE(dragSplitter(splitter, 60), hexSide - 40);
        QVERIFY(document->width() <= opened.width());
        preferences->setBytesPerLine(-1);
        app.controller()->closeAllDocuments();
    }

    // New binary windows, at their opening size nearly as wide and high as
    // the screen, open one below the one before, each wholly on the screen
    // and at least half its height, and never over the title bar of one open
    // before nor with their own title bar on another's: files handed over
    // one by one by later starts, chosen with File > Open, or named together
    // on the command line, more than the screen has room for at full height.
    void windowsCascade_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("how");
        QTest::newRow("four handed over one by one") << 4 << "hand-over";
        QTest::newRow("six handed over one by one") << 6 << "hand-over";
        QTest::newRow("six chosen with File > Open") << 6 << "file-open";
        QTest::newRow("four on one command line") << 4 << "together";
        QTest::newRow("six on one command line") << 6 << "together";
    }
    void windowsCascade()
    {
        QFETCH(int, count);
        QFETCH(QString, how);
        const bool together = how == QLatin1String("together");
        QStringList paths;
        for (int i = 0; i < count; ++i)
            paths << fileOf(QStringLiteral("cascade%1.bin").arg(i));
        App app(together ? paths : QStringList());
        for (int i = 0; i < count; ++i) {
            if (how == QLatin1String("hand-over") || (!together && i == 0))
                app.application->processMessage(paths.at(i));
            else if (how == QLatin1String("file-open"))
                QVERIFY(openWithFileOpen(app.controller()->findReferenceDocument(paths.at(i - 1)), paths.at(i)));
            // The start windows go once a document shows (with none, the
            // program would quit).
            for (QWidget *start : {static_cast<QWidget *>(app.application->welcomeWindow()),
                                   static_cast<QWidget *>(app.application->firstRunWindow())})
                if (start)
                    start->hide();
            QWidget *window = app.controller()->findReferenceDocument(paths.at(i));
            checkFramedOnScreen(window, QStringLiteral("cascade-%1").arg(i));
            if (QTest::currentTestFailed())
                return;
        }
        QList<QRect> frames;
        QList<int> titleBars;
        for (const QString &path : paths) {
            QMargins extents;
            stillFrame(app.controller()->findReferenceDocument(path));
            frames << serverFrame(app.controller()->findReferenceDocument(path), &extents);
            titleBars << extents.top();
        }
        screenShot(QStringLiteral("cascade-all-%1-%2").arg(how).arg(count));
        QString text;
        QDebug(&text) << frames;
        QVERIFY2(frames.at(1).left() >= frames.at(0).left() && frames.at(1).top() > frames.at(0).top(),
                 qPrintable(text));
        const QRect available = app.controller()->findReferenceDocument(paths.first())->screen()->availableGeometry();
        for (const QRect &frame : frames)
            QVERIFY2(available.contains(frame) && frame.height() >= available.height() / 2, qPrintable(text));
        const QStringList hidden = hiddenTitleBars(frames, titleBars);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QLatin1Char('\n'))));
        app.controller()->closeAllDocuments();
    }

    // Two grammar windows whose grammars, both named ELF, take .elf files:
    // a file of that kind opened (or, open first, offered the grammar as its
    // window opens) is asked about each grammar by name and file, the
    // question over the file's window.
    void questionsNameTheirGrammarOverTheirWindow_data()
    {
        QTest::addColumn<bool>("fileFirst");
        QTest::newRow("file opened after the grammars") << false;
        QTest::newRow("grammars opened after the file") << true;
    }
    void questionsNameTheirGrammarOverTheirWindow()
    {
        QFETCH(bool, fileFirst);
        App app;
        // The start windows stay until a document shows: with no window
        // left the application quits, and a question would be no at once.
        TrellanPreferences::instance()->setSuggestGrammars(true);
        TrellanPreferences::instance()->setApplyGrammarsWithoutAsking(false);
        const QStringList grammars{elfGrammarIn(QStringLiteral("first")), elfGrammarIn(QStringLiteral("second"))};
        const QString path = TestEnvironment::path(QStringLiteral("program.elf"));
        QFile::remove(path);
        QVERIFY(QFile::copy(QStringLiteral("/usr/bin/true"), path));
        struct Question {
            QString text, detail;
            QRect box, window;
        };
        QList<Question> questions;
        ModalAnswerer::setAnswer(QMessageBox::No);
        ModalAnswerer::setInspector([&questions](QMessageBox *box) {
            QWidget *window = box->parentWidget() ? box->parentWidget()->window() : nullptr;
            const QRect frame = stillFrame(box);
            screenShot(QStringLiteral("question-%1").arg(questions.size()));
            questions << Question{box->text(), box->informativeText(), frame, window ? stillFrame(window) : QRect()};
        });
        // Only the start windows: the documents stay.
        const auto hideStartWindows = [&app] {
            for (QWidget *window : {static_cast<QWidget *>(app.application->welcomeWindow()),
                                    static_cast<QWidget *>(app.application->firstRunWindow())})
                if (window)
                    window->hide();
        };
        QWidget *document = nullptr;
        const auto openFile = [&] {
            document = app.controller()->openDocument(path, true);
            checkFramedOnScreen(document, QStringLiteral("program"));
            hideStartWindows();
        };
        if (fileFirst)
            openFile();
        for (const QString &grammar : grammars) {
            checkFramedOnScreen(app.controller()->openDocument(grammar, false), QStringLiteral("grammar"));
            hideStartWindows();
        }
        if (!fileFirst)
            openFile();
        QTRY_COMPARE(questions.size(), 2);
        const QRect frame = stillFrame(document);
        for (int i = 0; i < 2; ++i) {
            const Question &question = questions.at(i);
            QString text;
            QDebug(&text) << question.text << question.detail << "at" << question.box << "over" << question.window
                          << "of" << frame;
            QCOMPARE(question.text, QStringLiteral("Apply opened grammar?"));
            QVERIFY2(question.detail.contains(QLatin1String("\"ELF\"")) &&
                         question.detail.contains(QDir::toNativeSeparators(grammars.at(i))),
                     qPrintable(text));
            QVERIFY2(question.window == frame && frame.contains(question.box), qPrintable(text));
        }
        app.controller()->closeAllDocuments();
    }

    // A grammar downloaded through a grammar: link, whose element script
    // leaves a mark: applied as the suggestion for a file opened in the
    // program, or opened from a command line handed over with the file,
    // each question of the flow ("Apply grammar?", then "Run grammar
    // scripts?") shows, framed, and waits for the user's click or key; the
    // yes runs the script, and the file's window takes a click afterwards.
    void scriptsQuestionWaitsForTheUser_data()
    {
        QTest::addColumn<bool>("commandLine");
        QTest::addColumn<bool>("byKey");
        QTest::newRow("suggested, answered by clicks") << false << false;
        QTest::newRow("suggested, answered by keys") << false << true;
        QTest::newRow("command line, answered by clicks") << true << false;
        QTest::newRow("command line, answered by keys") << true << true;
    }
    void scriptsQuestionWaitsForTheUser()
    {
        QFETCH(bool, commandLine);
        QFETCH(bool, byKey);
        const QString shotName =
            QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("[^a-z]+")), "-");
        // No download nor answer of an earlier row.
        QDir(TestEnvironment::dataFolder() + QStringLiteral("/Grammars")).removeRecursively();
        for (const char *record : {"/Downloads.ledger", "/Downloads.ledger.lock"})
            QFile::remove(TestEnvironment::dataFolder() + QLatin1String(record));
        const QString marks = TestEnvironment::path(QStringLiteral("marks.txt"));
        QFile::remove(marks);
        const QString path = TestEnvironment::path(QStringLiteral("data.mark"));
        writeFile(path, QByteArray("\x01\x02\x03\x04", 4));

        // The start windows stay until a document shows: with no window left
        // the application quits, and a question would be no at once.
        App app;
        TestCertificates certificates;
        QVERIFY(certificates.make(TestEnvironment::path(QStringLiteral("certificates"))));
        HttpsTestServer server(certificates);
        QVERIFY(server.start());
        DownloadManager::instance()->setCaCertificates({certificates.authority});
        GrammarManager::setGrammarSite(server.url(QStringLiteral("/")));
        TrellanPreferences::instance()->setSuggestGrammars(true);
        TrellanPreferences::instance()->setApplyGrammarsWithoutAsking(false);
        server.routeFile(QStringLiteral("/marking.grammar"), markingGrammar(marks));
        app.application->processMessage(
            QStringLiteral("grammar://127.0.0.1:%1/marking.grammar").arg(server.url(QStringLiteral("/")).port()));
        const QString installed = GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("marking.grammar"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(installed), 20000);
        QVERIFY(GrammarManager::instance()->isDownloadedGrammar(installed));

        QStringList asked, answered;
        bool ranUnasked = false;
        ModalAnswerer::setInspector([&](QMessageBox *box) {
            QPointer<QMessageBox> question(box);
            const QString title = box->windowTitle();
            asked << title;
            ranUnasked = ranUnasked || QFileInfo::exists(marks);
            // Framed by the window manager and standing still, and still
            // waiting: nothing answered it meanwhile.
            if (stillFrame(box).isEmpty() || !question || !question->isVisible())
                return;
            screenShot(QStringLiteral("scripts-question-%1-%2").arg(shotName).arg(asked.size()));
            answerYes(box, byKey);
            if (QTest::qWaitFor([&] { return !question || !question->isVisible(); }, 10000))
                answered << title;
        });
        ReferenceDocument *document = nullptr;
        if (commandLine) {
            app.application->processMessage(installed);
            app.application->processMessage(path);
            const QList<TrellanDocument *> opened = app.controller()->referenceDocuments();
            document = qobject_cast<ReferenceDocument *>(opened.value(0));
        } else {
            document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(path, true));
        }
        ModalAnswerer::setInspector(nullptr);
        QVERIFY(document);
        const QStringList questions{QStringLiteral("Apply grammar?"), QStringLiteral("Run grammar scripts?")};
        QCOMPARE(asked, questions);
        QCOMPARE(answered, questions);
        QVERIFY(!ranUnasked);
        QVERIFY(GrammarManager::instance()->mayRunScripts(installed));
        QVERIFY(mappingtest::waitMapped(document));
        QTRY_VERIFY_WITH_TIMEOUT(readFile(marks).contains("ran"), 20000);

        // The file's window, in front, takes a click on its third byte.
        document->raise();
        document->activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget *>(document), 10000);
        stillFrame(document);
        const QPoint third = pointOf(document, 2);
        QVERIFY(third.x() >= 0);
        const QPoint at = document->hexView()->mapToGlobal(third);
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                           QStringLiteral("click"), QStringLiteral("1")});
        QTRY_VERIFY_WITH_TIMEOUT(document->selectionManager()->currentSelection() &&
                                     document->selectionManager()->currentSelection()->start() == 2,
                                 10000);
        screenShot(QStringLiteral("scripts-question-%1-clicked-after").arg(shotName));
        app.controller()->closeAllDocuments();
    }
};

int main(int argc, char **argv)
{
    TestEnvironment::setUp();
    ModalAnswerer::install();
    QCoreApplication::setApplicationName(QStringLiteral("Trellan"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrix"));
    FramedDisplay display;
    QString error;
    if (!display.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    WindowFramesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_windowframes.moc"
