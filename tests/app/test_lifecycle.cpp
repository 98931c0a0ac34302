// The application object in this process, made and destroyed once per case:
// the start-up and shut-down order as the steps record it, failing steps,
// the command line, the queue of files to open, the document controller and
// the application windows.
#include "AppFixture.h"

#include "Application/AboutPanel.h"
#include "Application/DocumentController.h"
#include "Application/Lifecycle.h"
#include "Application/StartWindows.h"
#include "Application/TrellanApplication.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SaveFileGioAdapter.h"
#include "HexEditor/QorHexEditor.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The step names every start in order() records first, whether or not it goes on to run.
// Lifecycle::steps() is compared with the whole list, so a renamed, added or moved step has to be
// changed here too.
const QStringList kStartOfPrimary = {"trace",
                                     "single-instance lock",
                                     "local server",
                                     "window icon",
                                     "text conversion",
                                     "program folder",
                                     "script module Lua",
                                     "script module Python",
                                     "script module binary templates",
                                     "keep running without windows",
                                     "URL handlers",
                                     "shell registration Trellan.Grammar",
                                     "shell registration Trellan.Script",
                                     "shell registration grammar",
                                     "shell registration vardexascript",
                                     "shell open requests",
                                     "command line"};
// Before the first window opens, so that it is set up as a later one.
const QStringList kWindowSide = {"script editor", "connect script editor", "connect document controller",
                                 "grammar library"};
// Recorded last by a start that goes on to run the event loop. A start that gives up ends with
// "release program folder" alone, without the update checker.
const QStringList kWindowedEnd = {"update checker", "release program folder"};
// What App::destroy() returns. order() expects this same list from each of its rows, including the
// two that opened no window and ended with exit code 1.
const QStringList kShutDown = {
    "update checker cleanup",  "preferences sync", "delete grammar library",       "delete windows",
    "text conversion release", "trace end",        "single-instance lock release", "document controller"};

// Creates the file only when it is not there yet, so a name used twice keeps its first content.
// The 10 bytes written here are the length binaryDocument() checks. The data functions call this
// before init() runs for their rows, so the files have to outlive clearUserState().
QString existingFile(const QString &name)
{
    const QString path = TestEnvironment::path(name);
    if (!QFile::exists(path))
        writeFile(path, "some bytes");
    return path;
}

} // namespace

// QtTest runs the private slots in the order declared here, and a slot ending in _data supplies
// the rows of the slot it is named after. checkNoWindows() is declared outside the slots section,
// so it is not run as a case of its own.
class LifecycleTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void order_data();
    void order();
    void failingStepEndsTheProcess_data();
    void failingStepEndsTheProcess();
    void welcomePanelOff();
    void commandLineClassification_data();
    void commandLineClassification();
    void argumentsLikeQtOptionsAreFiles();
    void namesThatAreNotUtf8();
    void queueIsNotReentrant();
    void openingRaisesTheOpenDocument();
    void quitWithARefusingDocument();
    void windowMenuActionsBelongToTheWindow();
    void staleMenuActionIsHarmless();
    void recentFilesMenu();
    void aboutPanel();
    void startWindowButtons();
    void binaryDocument();
    void saveThroughTheSaveFile();
    void quitWaitsForTheSaveItAskedFor_data();
    void quitWaitsForTheSaveItAskedFor();

private:
    void checkNoWindows();
};

// Runs before each row, not just before each function. A failed check returns from its case at
// once, so what a case leaves in static state is reset here and not at the end of that case.
void LifecycleTest::init()
{
    TestEnvironment::clearUserState();
    FakeDocument::opened.clear();
    // queueIsNotReentrant() installs a lambda that refers to its own local variables. They are
    // gone when that case returns, so the hook must not reach the next one.
    FakeDocument::onOpen = nullptr;
    Lifecycle::setFailingStep(QString());
}

// Each row gives the full list of start-up steps, not just the part that differs. "runs" stands
// for two expectations, a running event loop and shown windows, as both go together in all the
// rows.
void LifecycleTest::order_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("startUp");
    QTest::addColumn<bool>("runs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("documents");
    QTest::addColumn<QStringList>("messages");

    // With nothing to open, the "start window" step comes after the window-side steps and takes
    // the place of "open queued files".
    QTest::newRow("no arguments") << QStringList()
                                  << kStartOfPrimary + kWindowSide + QStringList{"start window"} + kWindowedEnd << true
                                  << 0 << 0 << QStringList();
    const QString file = existingFile(QStringLiteral("order.bin"));
    // The queue step is recorded before the window-side steps, so these follow only once a file is
    // being opened. The next row shows the other outcome: its file is missing, and no window-side
    // step is recorded.
    QTest::newRow("one existing file") << QStringList{file}
                                       << kStartOfPrimary + QStringList{"open queued files"} + kWindowSide +
                                              kWindowedEnd
                                       << true << 0 << 1 << QStringList();
    const QString missing = TestEnvironment::path(QStringLiteral("missing.bin"));
    // No document came of the queue, so the start ends with exit code 1 after one message. The
    // program folder is still released.
    QTest::newRow("only a missing file") << QStringList{missing}
                                         << kStartOfPrimary + QStringList{"open queued files", "release program folder"}
                                         << false << 1 << 0
                                         << QStringList{"Error opening file: Passed file '" + missing +
                                                        "' doesn't exist"};
    // Not on the grammar site: the user is asked, says no, and the process
    // ends with 1, as no grammar came.
    QTest::newRow("only a grammar URL")
        << QStringList{"grammar://example/x.grammar"}
        << kStartOfPrimary + QStringList{"download grammar", "open queued files", "release program folder"} << false
        << 1 << 0
        << QStringList{"Download grammar from another site?: The grammar 'https://example/x.grammar' is not on the "
                       "grammar site https://127.0.0.1:1. Grammars can contain scripts.\n\nDownload it anyway?"};
}

// The start-up is complete when the App constructor returns, and the event loop is not entered:
// runsEventLoop() only tells whether the program would go on. That is why the steps can be
// compared straight away.
void LifecycleTest::order()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, startUp);
    QFETCH(bool, runs);
    QFETCH(int, exitCode);
    QFETCH(int, documents);
    QFETCH(QStringList, messages);
    App app(arguments);
    QCOMPARE(Lifecycle::steps(), startUp);
    QCOMPARE(app.application->runsEventLoop(), runs);
    QCOMPARE(app.application->exitCode(), exitCode);
    QCOMPARE(app.application->showsWindows(), runs);
    QCOMPARE(app.controller()->documentCount(), documents);
    QCOMPARE(ModalAnswerer::texts(), messages);
    if (arguments.isEmpty()) {
        // The first start: no recent files yet, so the first-run window.
        QVERIFY(app.application->firstRunWindow() && app.application->firstRunWindow()->isVisible());
        QVERIFY(!app.application->welcomeWindow());
    } else {
        // Given any argument, neither start window may appear, not even when that argument opened
        // nothing.
        QVERIFY(!app.application->firstRunWindow() && !app.application->welcomeWindow());
    }
    // The server name is a path in the file system. The socket is there in each row, also when the
    // start ended with exit code 1, as "local server" is one of the common first steps.
    QVERIFY(QFile::exists(app.application->serverName()));
    // Qt then lets only processes of the same user connect to the socket.
    QCOMPARE(app.application->localServer()->socketOptions(), QLocalServer::UserAccessOption);
    // Copied before destroy(), because the application that knows the name is gone afterwards.
    const QString socket = app.application->serverName();
    QCOMPARE(app.destroy(), kShutDown);
    QVERIFY(!QFile::exists(socket)); // no stale socket after a clean end
}

// The later a step fails, the more there is to undo. A failing "trace" leaves only the document
// controller, a failing lock adds "trace end", and from "text conversion" on the list starts from
// the full shut-down.
void LifecycleTest::failingStepEndsTheProcess_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QStringList>("shutDown");
    QTest::newRow("trace") << "trace" << QStringList{"document controller"};
    // The row is called after the cause, while the failure is injected by the name of the step,
    // "single-instance lock".
    QTest::newRow("runtime folder") << "single-instance lock" << QStringList{"trace end", "document controller"};
    QTest::newRow("text conversion") << "text conversion" << kShutDown;
    QTest::newRow("program folder") << "program folder" << kShutDown;
}

// setFailingStep() has to be called before the App is made, since the steps run in its
// constructor. The failing step is itself recorded and must be the last one, which shows that no
// later step was started.
void LifecycleTest::failingStepEndsTheProcess()
{
    QFETCH(QString, step);
    QFETCH(QStringList, shutDown);
    Lifecycle::setFailingStep(step);
    {
        // The inner block ends this App before the next one is made, as Qt allows one application
        // object at a time.
        App app;
        QCOMPARE(Lifecycle::steps().last(), step);
        QVERIFY(!app.application->runsEventLoop());
        QCOMPARE(app.application->exitCode(), 1);
        QCOMPARE(app.controller()->documentCount(), 0);
        checkNoWindows();
        QStringList expected = shutDown;
        // Only a failing "text conversion" shortens the list, from eight entries to seven. When
        // "program folder" fails the conversion is already set up, so its release stays in the
        // list.
        if (step == QLatin1String("text conversion") || step == QLatin1String("program folder")) {
            // What was not set up is not released.
            if (step == QLatin1String("text conversion"))
                expected.removeAll(QStringLiteral("text conversion release"));
        }
        QCOMPARE(app.destroy(), expected);
    }
    // The lock was given back: the next start is the primary again.
    Lifecycle::setFailingStep(QString());
    // Made after the failing step is cleared, or this start would end at the same step. A lock
    // still held would make it a secondary instance.
    App next;
    QVERIFY(!next.application->isSecondaryInstance());
    QVERIFY(next.application->runsEventLoop());
}

// Hidden top-level widgets may exist, only visible ones fail. A failed check returns from this
// helper alone: the caller goes on, though QtTest still counts the case as failed. The window
// title in the message tells which window it was.
void LifecycleTest::checkNoWindows()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), qPrintable(widget->windowTitle()));
}

// The preference is changed between two starts, because the choice between the start window and an
// empty document is made while the second App is constructed.
void LifecycleTest::welcomePanelOff()
{
    {
        App first; // the preferences exist from here on
    }
    TrellanPreferences::instance()->setShowWelcomePanel(false);
    App app;
    QVERIFY(Lifecycle::steps().contains(QStringLiteral("new empty document")));
    QCOMPARE(app.controller()->referenceDocuments().size(), 1);
    TrellanDocument *document = app.controller()->referenceDocuments().first();
    QVERIFY(document->isVisible());
    // "[*]" is Qt's placeholder for the modified mark. windowTitle() returns the text with the
    // placeholder in it, so expected titles have to contain it.
    QCOMPARE(document->windowTitle(), QStringLiteral("Untitled[*] - Trellan"));
    TrellanPreferences::instance()->setShowWelcomePanel(true);
}

// "opened" lists the paths that reach a document, and an empty "message" means that no message box
// may appear. Rows with a message and no opened path were turned down before any document was
// tried.
void LifecycleTest::commandLineClassification_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QString>("message");
    const QString file = existingFile(QStringLiteral("classify.bin"));
    QTest::newRow("absolute path") << file << QStringList{file} << QString();
    QTest::newRow("the one option") << "/creategrammar" << QStringList() << QString();
    QTest::newRow("a longer option is a path")
        << "/creategrammarX" << QStringList() << "Error opening file: Passed file '/creategrammarX' doesn't exist";
    // Schemes are compared with regard to case, so this text is taken as a file name and reported
    // as missing.
    QTest::newRow("upper-case scheme is a path")
        << "GRAMMAR:x" << QStringList() << "Error opening file: Passed file 'GRAMMAR:x' doesn't exist";
    // Resolved against the current folder, which commandLineClassification() sets to the test
    // folder before it passes the argument on.
    QTest::newRow("relative path is made absolute") << "classify.bin" << QStringList{file} << QString();
    // Desktop entries pass files as URLs ("%U"), percent-encoded.
    const QString spaced = existingFile(QString::fromUtf8("a b é%.bin"));
    // toEncoded() turns the name "a b é%.bin" into "a%20b%20%C3%A9%25.bin". The rows below expect
    // the decoded path, so a space, a non-ASCII letter and a literal percent sign must all survive
    // the way back.
    const QString url = QString::fromLatin1(QUrl::fromLocalFile(spaced).toEncoded());
    QTest::newRow("file URL") << url << QStringList{spaced} << QString();
    // replace() changes the string it is called on, so the row works on a copy and leaves the URL
    // as it is for the rows that follow.
    QTest::newRow("file URL of localhost")
        << QString(url).replace("file://", "file://localhost") << QStringList{spaced} << QString();
    QTest::newRow("file URL, one slash") << QString(url).replace("file://", "file:") << QStringList{spaced}
                                         << QString();
    // The message names the decoded path and not the URL that was passed.
    QTest::newRow("file URL of a missing file")
        << url + "-missing" << QStringList()
        << "Error opening file: Passed file '" + spaced + "-missing' doesn't exist";
    QTest::newRow("file URL of another computer")
        << "file://elsewhere/tmp/x.bin" << QStringList()
        << "Error opening file: 'file://elsewhere/tmp/x.bin' is no file of this computer: only local files are opened.";
    const QString unreadable = existingFile(QStringLiteral("unreadable.bin"));
    // The path is in the opened list and in a message as well: it gets as far as a document, and
    // the failure is reported after that. A missing file is never handed to a document.
    QTest::newRow("a file that cannot be opened")
        << unreadable << QStringList{unreadable} << "Error opening file: File '" + unreadable + "' can't be opened";
}

// The argument goes to processMessage() of a running application and not through a start, so one
// row tests one argument. The fake documents have to be in place before that call, as they record
// the paths.
void LifecycleTest::commandLineClassification()
{
    QFETCH(QString, argument);
    QFETCH(QStringList, opened);
    QFETCH(QString, message);
    App app;
    app.useFakeDocuments();
    // Drops whatever the start-up has shown, so that the comparison below sees only the messages
    // of this argument.
    ModalAnswerer::clear();
    QDir::setCurrent(TestEnvironment::root());
    app.application->processMessage(argument);
    QCOMPARE(FakeDocument::opened, opened);
    QCOMPARE(ModalAnswerer::texts(), message.isEmpty() ? QStringList() : QStringList{message});
    // The one option adds nothing to the opened paths. Its effect is a new, visible grammar
    // document.
    if (argument == QLatin1String("/creategrammar")) {
        QCOMPARE(app.controller()->grammarDocuments().size(), 1);
        QVERIFY(app.controller()->grammarDocuments().first()->isVisible());
    }
}

// Qt is given none of the arguments: one that looks like a Qt option is a
// file, and the first "--" only ends the options.
void LifecycleTest::argumentsLikeQtOptionsAreFiles()
{
    // Set before the App is made, as the arguments are relative names and are resolved during the
    // start.
    QDir::setCurrent(TestEnvironment::root());
    const QString reverse = existingFile(QStringLiteral("-reverse"));
    const QString style = existingFile(QStringLiteral("-style"));
    App app({QStringLiteral("-reverse"), QStringLiteral("--"), QStringLiteral("-style"), QStringLiteral("--")});
    // Had Qt taken "-reverse" as its own option, the layout would now run from right to left.
    QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
    QStringList opened;
    for (TrellanDocument *document : app.controller()->referenceDocuments())
        opened << document->filePath();
    // Documents report canonical paths, so the expected ones go through canonicalFilePath() too.
    // The order is that of the arguments, and the second "--" was tried as a file name.
    QCOMPARE(opened, (QStringList{QFileInfo(reverse).canonicalFilePath(), QFileInfo(style).canonicalFilePath()}));
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Error opening file: Passed file '--' doesn't exist"});
}

// Linux file names are bytes: a name that is not UTF-8, on the command line
// or handed over by a later start, is named as it is in the message.
void LifecycleTest::namesThatAreNotUtf8()
{
    const QByteArray folder = TestEnvironment::root().toUtf8();
    // The byte E9 is not followed by the continuation bytes it calls for, and FF never occurs in
    // UTF-8. The other name has C3, which starts a two-byte sequence, followed by "(", which
    // cannot continue it.
    const QByteArray existing = folder + "/caf\xe9 \xff.bin";
    // Made with the system call because QFile takes its name as a QString, which cannot carry
    // these bytes unchanged.
    const int fd = ::open(existing.constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(fd >= 0);
    ::close(fd);
    const QByteArray missing = folder + "/gone\xc3(.bin";
    // Each byte that is not valid UTF-8 is shown as a backslash, "x" and two hex digits, while the
    // rest of the name stays readable.
    const QString shown = TestEnvironment::root() + QStringLiteral("/caf\\xe9 \\xff.bin");
    const QString notOpened = "Error opening file: File '" + shown + "' can't be opened: its name is not valid UTF-8";
    {
        App app({existing, missing, existing}, 0);
        // One message for each argument, in their order, with the repeated name reported twice.
        // The existing file and the missing one get different texts, so the check for existence
        // has to work on the original bytes.
        QCOMPARE(ModalAnswerer::texts(), (QStringList{notOpened,
                                                      "Error opening file: Passed file '" + TestEnvironment::root() +
                                                          "/gone\\xc3(.bin' doesn't exist",
                                                      notOpened}));
        QCOMPARE(app.application->exitCode(), 1);
        QVERIFY(!app.application->runsEventLoop());
    }

    // The same name handed over through the single-instance socket.
    App primary;
    ModalAnswerer::clear();
    // A bare socket plays the part of the later start. The bytes of the name are the whole
    // message: nothing is written before or after them.
    QLocalSocket socket;
    socket.connectToServer(primary.application->serverName());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(existing);
    QVERIFY(socket.waitForBytesWritten(5000));
    socket.disconnectFromServer();
    // The server lives in this same thread and reads only while events are handled, so the check
    // has to be repeated with the event loop running in between.
    QTRY_COMPARE(ModalAnswerer::texts(), QStringList{notOpened});
    QCOMPARE(primary.controller()->documentCount(), 0);
    ::unlink(existing.constData());
}

// A hand-over that arrives while the queue is being opened (here: during the
// opening of the first file) joins the queue; every file opens once, in order.
void LifecycleTest::queueIsNotReentrant()
{
    const QString first = existingFile(QStringLiteral("first.bin"));
    const QString second = existingFile(QStringLiteral("second.bin"));
    const QString third = existingFile(QStringLiteral("third.bin"));
    App app;
    app.useFakeDocuments();
    FakeDocument::onOpen = [&](const QString &path) {
        // Only the first file hands over more. Without this condition the second and third would
        // queue files again while they are opened.
        if (path == first) {
            app.application->processMessage(second);
            app.application->processMessage(third);
        }
    };
    app.application->processMessage(first);
    QCOMPARE(FakeDocument::opened, (QStringList{first, second, third}));
    QCOMPARE(app.controller()->referenceDocuments().size(), 3);
    QVERIFY(app.application->pendingFiles().isEmpty());
}

// A document is recognised by the file it shows, not by the spelling of the path. The plain path,
// a symbolic link and a path with "/./" in it all lead to one window and to a single entry in the
// recent files.
void LifecycleTest::openingRaisesTheOpenDocument()
{
    const QString file = existingFile(QStringLiteral("raise.bin"));
    const QString link = TestEnvironment::path(QStringLiteral("raise-link.bin"));
    QFile::link(file, link);
    App app({file, file}); // the second argument raises the first's window
    QCOMPARE(app.controller()->referenceDocuments().size(), 1);
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QMainWindow *window = app.controller()->referenceDocuments().first();
    QCOMPARE(app.controller()->openDocument(link, true), window);
    QCOMPARE(app.controller()->openDocument(TestEnvironment::root() + QStringLiteral("/./raise.bin"), true), window);
    QCOMPARE(app.controller()->recentFiles()->files().size(), 1);
    // The kind depends on how the name ends, with regard to case. "xgrammar" counts as a grammar
    // without any dot, while "x.GRAMMAR" is opened as a binary file.
    QCOMPARE(DocumentController::kindForPath(QStringLiteral("x.grammar")), DocumentKind::Grammar);
    QCOMPARE(DocumentController::kindForPath(QStringLiteral("xgrammar")), DocumentKind::Grammar);
    QCOMPARE(DocumentController::kindForPath(QStringLiteral("p.bsdiff")), DocumentKind::Comparison);
    QCOMPARE(DocumentController::kindForPath(QStringLiteral("x.GRAMMAR")), DocumentKind::Binary);
}

// One document refuses to close and the other agrees. A quit attempt closes what it can and leaves
// the program running; once the refusal is lifted, the same call ends it. quitOnLastWindowClosed()
// serves as the sign: it stays off while the program is to live and is turned on by a quit that
// goes through.
void LifecycleTest::quitWithARefusingDocument()
{
    App app;
    app.useFakeDocuments();
    const QString a = existingFile(QStringLiteral("quit-a.bin"));
    const QString b = existingFile(QStringLiteral("quit-b.bin"));
    auto *refusing = dynamic_cast<FakeDocument *>(app.controller()->openDocument(a, false));
    auto *closing = dynamic_cast<FakeDocument *>(app.controller()->openDocument(b, false));
    QVERIFY(refusing && closing);
    refusing->refuseClose = true;
    // The closed document is deleted, so a plain pointer could not be asked about it. The QPointer
    // turns null instead.
    QPointer<FakeDocument> gone(closing);
    QCloseEvent close;
    QCoreApplication::sendEvent(app.application.get(), &close);
    QVERIFY(!close.isAccepted());
    // Closed windows are deleted through deferred deletion. No event loop runs in this case, so
    // the pending deletions have to be carried out by hand before anything is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(gone.isNull());
    QCOMPARE(app.controller()->referenceDocuments(), QList<TrellanDocument *>{refusing});
    app.application->exitApplication();
    QVERIFY(!QApplication::quitOnLastWindowClosed()); // still running
    QVERIFY(refusing->isVisible());
    refusing->refuseClose = false;
    app.application->exitApplication();
    QVERIFY(QApplication::quitOnLastWindowClosed());
    // Documents closed by closing all are marked open in the recent files.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(app.controller()->recentFiles()->entry(a)->open, true);
    QCOMPARE(app.controller()->recentFiles()->entry(b)->open, true);
    const QString c = existingFile(QStringLiteral("quit-c.bin"));
    auto *single = app.controller()->openDocument(c, false);
    // Closed on its own and not by a quit, so its entry must say that it is no longer open.
    single->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(app.controller()->recentFiles()->entry(c)->open, false);
}

// Window-menu actions made per window go with the window: after 1,000
// windows opened and closed none is left.
void LifecycleTest::windowMenuActionsBelongToTheWindow()
{
    App app;
    app.useFakeDocuments();
    QList<QPointer<QAction>> made;
    for (int i = 0; i < 1000; ++i) {
        TrellanDocument *document = app.controller()->newEmptyDocument();
        QMenu *menu = new QMenu(document);
        app.controller()->fillWindowMenu(menu, document);
        app.controller()->fillWindowMenu(menu, document); // rebuilt: the old ones go
        for (QAction *action : app.controller()->windowMenuActions(document))
            made << action;
        for (QAction *action : menu->actions())
            made << action;
        document->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCOMPARE(app.controller()->documentCount(), 0);
    int alive = 0;
    for (const QPointer<QAction> &action : made)
        alive += action.isNull() ? 0 : 1;
    QCOMPARE(alive, 0);
    QCOMPARE(app.controller()->findChildren<QAction *>().size(), 0);
    // One action from the controller and one from the menu in each of 1,000 rounds make 2,000. Had
    // the second fill kept the actions of the first, the sum would be larger.
    QCOMPARE(made.size(), 2000);
}

// This menu belongs to the test and not to a window, so its entry for the closed document is still
// there afterwards. Triggering that entry must do nothing harmful.
void LifecycleTest::staleMenuActionIsHarmless()
{
    App app;
    app.useFakeDocuments();
    TrellanDocument *keep = app.controller()->newEmptyDocument();
    TrellanDocument *gone = app.controller()->newEmptyDocument();
    QMenu menu;
    app.controller()->fillWindowMenu(&menu, keep);
    QCOMPARE(menu.actions().size(), 2);
    // The menu was filled on behalf of this document, so its entry carries the check mark.
    QVERIFY(menu.actions().at(0)->isChecked());
    gone->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    menu.actions().at(1)->trigger(); // names the closed window
    menu.actions().at(0)->trigger();
    QVERIFY(keep->isVisible());
}

// An empty list shows one disabled entry in place of files. With one file there are three: the
// file, a separator and the entry that clears the list. Three and not four shows that a refill
// removes the old entries first.
void LifecycleTest::recentFilesMenu()
{
    App app;
    QMenu menu;
    app.controller()->fillRecentFilesMenu(&menu);
    QCOMPARE(menu.actions().size(), 1);
    QCOMPARE(menu.actions().first()->text(), QStringLiteral("no recent files"));
    QVERIFY(!menu.actions().first()->isEnabled());
    const QString file = existingFile(QStringLiteral("recent.bin"));
    app.controller()->addRecentFile(file);
    app.controller()->fillRecentFilesMenu(&menu);
    QCOMPARE(menu.actions().size(), 3);
    QCOMPARE(menu.actions().at(0)->text(), file);
    QVERIFY(menu.actions().at(1)->isSeparator());
    menu.actions().at(0)->trigger();
    QCOMPARE(app.controller()->referenceDocuments().size(), 1);
    menu.actions().at(2)->trigger(); // Clear
    QVERIFY(app.controller()->recentFiles()->files().isEmpty());
}

// Asks for the panel through the controller's signal, which the application answers. Asking twice
// must give the same panel, and clicking twice on the licenses button must leave a single dialog.
void LifecycleTest::aboutPanel()
{
    App app;
    auto delegate = QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowAbout, nullptr);
    emit app.controller()->sigApplicationDelegate(delegate);
    AboutPanel *panel = app.application->aboutPanel();
    QVERIFY(panel && panel->isVisible());
    QCOMPARE(panel->windowTitle(), QStringLiteral("About Trellan"));
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("labelVersion"))->text(), QStringLiteral("Version 1.8"));
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("labelLogo"))->pixmap(Qt::ReturnByValue).size(),
             QSize(200, 200));
    emit app.controller()->sigApplicationDelegate(delegate);
    QCOMPARE(app.application->aboutPanel(), panel);
    auto *licenses = panel->findChild<QPushButton *>(QStringLiteral("pushButtonLicenses"));
    QTest::mouseClick(licenses, Qt::LeftButton);
    ExternalComponentsLicenseDialog *dialog = panel->licensesDialog();
    QVERIFY(dialog && dialog->isVisible());
    QTest::mouseClick(licenses, Qt::LeftButton);
    QCOMPARE(panel->findChildren<ExternalComponentsLicenseDialog *>().size(), 1);

    // Every library the program links (as readelf lists them) has its notice.
    const QString text = dialog->findChild<QTextBrowser *>()->toPlainText();
    // Library name prefixes with the component each belongs to. The dot at the end matters for the
    // short ones: "libc." does not match "libcrypto." or "libcgraph.". A newly linked library
    // needs an entry here and its component named in the dialog.
    const QList<QPair<QString, QString>> components = {
        {"libQt5", "Qt 5"},
        {"libicu", "ICU"},
        {"libxml2.", "libxml2"},
        {"libz.", "zlib"},
        {"libcrypto.", "OpenSSL"},
        {"libcgraph.", "Graphviz"},
        {"libbz2.", "bzip2"},
        {"liblua5.2.", "Lua 5.2"},
        {"libpython3.11.", "Python 3.11"},
        {"libstdc++.", "GCC runtime libraries"},
        {"libgcc_s.", "GCC runtime libraries"},
        {"libc.", "GNU C Library"},
        {"libm.", "GNU C Library"},
        {"ld-linux", "GNU C Library"},
    };
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(TRELLAN_PROGRAM)});
    QVERIFY(readelf.waitForFinished(10000));
    // From a line ending in "(NEEDED) Shared library: [libz.so.1]" this captures "libz.so.1".
    const QRegularExpression needed(QStringLiteral("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]"));
    int libraries = 0;
    // The counter goes up in the loop header, so a library skipped by the "continue" below is
    // counted as well.
    for (auto it = needed.globalMatch(QString::fromUtf8(readelf.readAllStandardOutput())); it.hasNext(); ++libraries) {
        const QString library = it.next().captured(1);
        // A sanitizer build links the sanitizer's runtime, which no release ships.
        if (QRegularExpression(QStringLiteral("^lib[a-z]*san\\.")).match(library).hasMatch())
            continue;
        QString component;
        for (const auto &known : components)
            if (library.startsWith(known.first))
                component = known.second;
        QVERIFY2(!component.isEmpty(), qPrintable(library + QStringLiteral(": which component is it?")));
        QVERIFY2(text.contains(component), qPrintable(library + QStringLiteral(" not named: ") + component));
    }
    // Without a single match the loop would check nothing and the case would pass. At least 11
    // libraries are required so that an empty or unexpected readelf output fails.
    QVERIFY(libraries > 10);
}

// Follows one application through both start windows. The first-run window comes with an empty
// list of recent files, the welcome window after a document has been opened and closed.
void LifecycleTest::startWindowButtons()
{
    existingFile(QStringLiteral("welcome.bin"));
    App app;
    app.useFakeDocuments();
    // First start: the first-run window; its Quit ends the program.
    FirstRunWindow *firstRun = app.application->firstRunWindow();
    QVERIFY(firstRun && firstRun->isVisible());
    QTest::mouseClick(firstRun->button(QStringLiteral("Cancel")), Qt::LeftButton);
    QVERIFY(QApplication::quitOnLastWindowClosed());
    // The click has set the flag as a real quit would. It is turned off again so that the same
    // application can go on and the later check of the flag means something.
    QApplication::setQuitOnLastWindowClosed(false);
    // With a recent-files list the welcome window comes when the last document closes.
    TrellanDocument *document =
        qobject_cast<TrellanDocument *>(app.controller()->openDocument(TestEnvironment::path("welcome.bin"), false));
    QVERIFY(document);
    document->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    WelcomeWindow *welcome = app.application->welcomeWindow();
    QVERIFY(welcome && welcome->isVisible());
    QVERIFY(!firstRun->isVisible());
    // Quit with a document open only hides the welcome window.
    app.controller()->newEmptyDocument();
    QTest::mouseClick(welcome->findChild<QPushButton *>(QStringLiteral("pushButtonCancel")), Qt::LeftButton);
    QVERIFY(!welcome->isVisible());
    QVERIFY(!QApplication::quitOnLastWindowClosed());
    // Called directly and not through a click, because an exception must not pass through Qt's
    // event handling. A delegate made with 9 is one the slot rejects.
    QVERIFY_EXCEPTION_THROWN(
        app.application->slotWelcomeScreenButtonClicked(QSharedPointer<GUIInfoDelegate>::create(9)),
        std::runtime_error);
}

// Works with a real document and not a fake one, since its title, length, message pane and key
// handling are what is tested.
void LifecycleTest::binaryDocument()
{
    const QString file = existingFile(QStringLiteral("shown.bin"));
    App app({file});
    // value(0) gives a null pointer for an empty list, so a file that did not open fails at the
    // check below and does not crash the case.
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->referenceDocuments().value(0));
    QVERIFY(document);
    QCOMPARE(document->windowTitle(), QStringLiteral("shown.bin[*] - Trellan"));
    QCOMPARE(document->fileLength(), BYTEARRAYLENGTH(10));
    QCOMPARE(document->filePath(), QFileInfo(file).canonicalFilePath());
    // An error message opens the pane.
    LogSrcMessage(document->logSource(), 0, nullptr, "MAP", 1, SEVERITY_ERROR, "%s", "failed");
    QVERIFY(document->messagesShown());
    QVERIFY(document->messagesFrame()->isVisible());
    // Ctrl+W does not close a binary document; File > Close does.
    QTest::keyClick(document, Qt::Key_W, Qt::ControlModifier);
    // Carries out a pending deletion, if there were one. Without this the count below could still
    // be 1 although Ctrl+W had closed the document.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(app.controller()->documentCount(), 1);
    document->slotMenuFileClose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(app.controller()->documentCount(), 0);
    // Its geometry was stored for the next opening.
    QVERIFY(!app.controller()->recentFiles()->windowGeometry(QFileInfo(file).canonicalFilePath()).isEmpty());
}

// The document base's save: the target is replaced by a complete file, and
// the document then reads the saved file.
void LifecycleTest::saveThroughTheSaveFile()
{
    const QString source = TestEnvironment::path(QStringLiteral("save-source.bin"));
    QByteArray bytes;
    // As 7 and 256 have no common factor, the low bytes run through all 256 values before they
    // repeat: 0, 7, 14 and so on.
    for (int i = 0; i < 300000; ++i)
        bytes.append(static_cast<char>(i * 7));
    writeFile(source, bytes);
    const QString target = TestEnvironment::path(QStringLiteral("save-target.bin"));
    // The target exists with shorter, different content, so a save that failed to replace it would
    // show in the checksum.
    writeFile(target, "old target");
    App app({source});
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->referenceDocuments().value(0));
    QVERIFY(document);
    QVERIFY(saveAndWait(document, target));
    QCOMPARE(sha256Of(target), sha256Of(source));
    QCOMPARE(document->filePath(), QFileInfo(target).canonicalFilePath());
    QCOMPARE(document->windowTitle(), QStringLiteral("save-target.bin[*] - Trellan"));
    // Its file removed from the disk, the document still holds its bytes:
    // saving elsewhere writes all of them.
    const QString other = TestEnvironment::path(QStringLiteral("save-other.bin"));
    writeFile(other, "replace me");
    QVERIFY(QFile::remove(target));
    QVERIFY(saveAndWait(document, other));
    QCOMPARE(sha256Of(other), sha256Of(source));
    QCOMPARE(document->filePath(), QFileInfo(other).canonicalFilePath());
}

void LifecycleTest::quitWaitsForTheSaveItAskedFor_data()
{
    QTest::addColumn<bool>("fails");
    QTest::newRow("the save succeeds: the program ends") << false;
    QTest::newRow("the save fails: the program stays") << true;
}

// Quit with a modified window whose changes the user saves: that save goes
// on on its worker, and the quit waits for it; then the window closes, the
// other windows close and the program ends.  A save that fails keeps its
// window, modified, and the program with it; the other window is not asked.
void LifecycleTest::quitWaitsForTheSaveItAskedFor()
{
    QFETCH(bool, fails);
    const QString a = TestEnvironment::path(QStringLiteral("quit-save-a.bin"));
    const QString b = TestEnvironment::path(QStringLiteral("quit-save-b.bin"));
    writeFile(a, QByteArray(300000, 'a'));
    writeFile(b, QByteArray(300000, 'b'));
    App app({a, b});
    ReferenceDocument *edited = nullptr;
    ReferenceDocument *other = nullptr;
    for (TrellanDocument *document : app.controller()->referenceDocuments()) {
        // Assigns to one of the two pointers depending on the path, so the case does not rely on
        // the order in which the documents are listed.
        auto *binary = qobject_cast<ReferenceDocument *>(document);
        (document->filePath() == QFileInfo(a).canonicalFilePath() ? edited : other) = binary;
    }
    QVERIFY(edited && other);
    // Two hex digits overwrite the first byte, so "a", which is 61 in hex, becomes 5A. The end of
    // the case looks at this byte to tell whether the file was replaced.
    QTest::keyClicks(edited->hexView(), QStringLiteral("5a"));
    QVERIFY(edited->isModified());
    // The usual limit, put back below, is 33,554,432 bytes, far above the 300,000 of this file.
    // With 0 the save goes to the worker and is still running when exitApplication() returns.
    ByteArrayWriter::setDirectLimit(0);
    if (fails)
        SaveFileGioAdapter::setSyncHook([](int) { return EIO; });
    // Used as a scope guard: the deleter runs on each way out, including a failed check. The
    // address of app is passed only because a null pointer would not call the deleter; it is not
    // touched. Declared after app, the guard is also released before it.
    const std::unique_ptr<void, void (*)(void *)> restore(&app, [](void *) {
        ByteArrayWriter::setDirectLimit(32 << 20);
        SaveFileGioAdapter::setSyncHook(nullptr);
    });
    ModalAnswerer::setAnswerFor(QStringLiteral("Save file?"), QMessageBox::Yes);
    // From here on either window may be deleted at any time events are handled, so the later
    // checks go through these pointers and not the plain ones.
    QPointer<ReferenceDocument> editedAlive(edited);
    QPointer<ReferenceDocument> otherAlive(other);
    app.application->exitApplication();
    ModalAnswerer::setAnswerFor(QStringLiteral("Save file?"), QMessageBox::NoButton);
    // The save runs; the other window waits to be closed.
    QVERIFY(edited->isSaving());
    QVERIFY(other->isVisible());
    QVERIFY(!QApplication::quitOnLastWindowClosed());
    // A finished save may already have closed and deleted its window, so a null pointer counts as
    // finished too.
    QTRY_VERIFY_WITH_TIMEOUT(!editedAlive || !editedAlive->isSaving(), 60000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // In the failing row this holds at once. Otherwise the quit is taken up again after the save,
    // which may need a few more rounds of the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(fails || QApplication::quitOnLastWindowClosed(), 60000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(QApplication::quitOnLastWindowClosed(), !fails);
    QCOMPARE(editedAlive.isNull(), !fails);
    QCOMPARE(otherAlive.isNull(), !fails);
    if (fails) {
        QVERIFY(editedAlive->isModified());
        // The sync reported an error, so the old file must still be in place with its first byte
        // unchanged.
        QCOMPARE(readFile(a).left(1), QByteArray("a"));
        return;
    }
    QCOMPARE(readFile(a).left(1), QByteArray("\x5a", 1));
}

// The cases make their own App, and Qt allows one application object at a time, so main() must not
// create one.
TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(LifecycleTest)
#include "test_lifecycle.moc"
