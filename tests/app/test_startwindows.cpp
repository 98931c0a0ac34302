// The start windows and the commands that belong to no document: what each
// first-run and welcome button says (ids 0 to 5) and what the application
// then does, the recent-files table, dropping files, and the documents'
// application commands (welcome, About, preferences).
#include "AppFixture.h"

#include "Application/AboutPanel.h"
#include "Application/RecentFiles.h"
#include "Application/StartWindows.h"
#include "Preferences/PreferencesDialog.h"
#include "Preferences/TrellanPreferences.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

namespace {

// Gives a path in the test environment and writes the file only if it is missing, so a second call
// with the same name returns the same file with its content untouched.
QString existingFile(const QString &name)
{
    const QString path = TestEnvironment::path(name);
    if (!QFile::exists(path))
        writeFile(path, "some bytes");
    return path;
}

// The welcome window sends a shared record as the signal's first argument, and the button's id is
// its buttonName. The first-run window sends a plain int instead, so its tests read the spy
// directly.
QList<int> idsOf(const QSignalSpy &spy)
{
    QList<int> ids;
    for (const QList<QVariant> &signal : spy)
        ids << signal.first().value<QSharedPointer<GUIInfoDelegate>>()->buttonName;
    return ids;
}

// Only a record of the open-file type carries addresses; for any other record the cast gives null
// and the list is empty. The local shared pointer keeps the record alive while its addresses are
// copied. The index must be one the spy has.
QList<QUrl> urlsOf(const QSignalSpy &spy, int index)
{
    auto record = spy.at(index).first().value<QSharedPointer<GUIInfoDelegate>>();
    auto *info = dynamic_cast<DlgtOpenFileInfo *>(record.data());
    return info ? info->urls : QList<QUrl>();
}

// Finds a button by its object name, not its text. The result is null if no such child exists, and
// the callers use it unchecked.
QPushButton *button(QWidget *window, const char *name)
{
    return window->findChild<QPushButton *>(QString::fromLatin1(name));
}

QTableWidget *recentTable(WelcomeWindow *window)
{
    return window->findChild<QTableWidget *>(QStringLiteral("tableWidgetRecentFiles"));
}

// The selection model reports rows in the order of its selection ranges, so they are sorted to
// compare with an ascending list. A row counts only when all its columns are selected.
QList<int> selectedRows(QTableWidget *table)
{
    QList<int> rows;
    for (const QModelIndex &index : table->selectionModel()->selectedRows())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

// Each test builds its own App and looks at a start window from one of two sides. With the
// application disconnected, a spy records which id a click sends; with it connected, the test
// checks what follows: documents opened, windows hidden or the quit setting changed. Where
// documents are to be opened, useFakeDocuments() comes first, and FakeDocument::opened then lists
// the paths tried. The quit setting belongs to the whole process, so a test that turns it on turns
// it off again.
class StartWindowsTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and each data row. The list of opened files and the open hook are
    // static, so without this they would carry over from one test to the next.
    void init()
    {
        TestEnvironment::clearUserState();
        FakeDocument::opened.clear();
        FakeDocument::onOpen = nullptr;
    }
    void firstRunSignals();
    void firstRunButtons_data();
    void firstRunButtons();
    void hidingTheFirstRunWindowDoesNotQuit();
    void welcomeTable();
    void welcomeSignals();
    void welcomeButtons();
    void welcomeOpenKeepsWindowWhenOneFails();
    void documentCommands();
};

void StartWindowsTest::firstRunSignals()
{
    App app;
    FirstRunWindow *window = app.application->firstRunWindow();
    QVERIFY(window && window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Welcome to Trellan"));
    // The window is hidden and shown again during a run, so closing it must neither delete it nor
    // end the program.
    QVERIFY(!window->testAttribute(Qt::WA_QuitOnClose) && !window->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!window->findChild<QLabel *>(QStringLiteral("labelLogo"))->pixmap(Qt::ReturnByValue).isNull());
    // Alone, without the application acting on it.
    window->disconnect(app.application.get());
    QSignalSpy clicked(window, &FirstRunWindow::sigButtonClicked);
    // Buttons are looked up by their text, with the & that marks the shortcut key. Id 2 is absent
    // here because it belongs to Cancel.
    const std::pair<const char *, int> buttons[] = {{"New &Grammar", 0}, {"New &Diff", 1}, {"Open &File", 3}};
    for (const auto &entry : buttons) {
        QAbstractButton *b = window->button(QString::fromLatin1(entry.first));
        QVERIFY2(b, entry.first);
        QTest::mouseClick(b, Qt::LeftButton);
        // takeFirst() also removes the signal from the spy, so the counts further down start from
        // zero.
        QCOMPARE(clicked.takeFirst().first().toInt(), entry.second);
    }
    // Cancel says 2 through rejected(), once; its clicked() says nothing.
    QTest::mouseClick(window->button(QStringLiteral("Cancel")), Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.takeFirst().first().toInt(), 2);
    // Hidden by anyone else: 2; hidden quietly by the application: nothing.
    window->hide();
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.takeFirst().first().toInt(), 2);
    window->show();
    window->hideQuietly();
    QCOMPARE(clicked.count(), 0);
    window->show();
    window->close();
    // close() also hides the window, yet only one signal may come of it.
    QCOMPARE(clicked.count(), 1);
}

// The numbers are the documents expected after the click. The last column tells whether the click
// ends the program, which happens only when Cancel leaves no document open.
void StartWindowsTest::firstRunButtons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("grammars");
    QTest::addColumn<int>("comparisons");
    QTest::addColumn<bool>("quits");
    QTest::newRow("new grammar") << "New &Grammar" << 1 << 0 << false;
    QTest::newRow("new comparison") << "New &Diff" << 0 << 1 << false;
    QTest::newRow("cancel without documents") << "Cancel" << 0 << 0 << true;
}

void StartWindowsTest::firstRunButtons()
{
    // This local name hides the helper function button() for the rest of the test; below,
    // window->button(button) looks up the button by its text.
    QFETCH(QString, button);
    QFETCH(int, grammars);
    QFETCH(int, comparisons);
    QFETCH(bool, quits);
    App app;
    app.useFakeDocuments();
    FirstRunWindow *window = app.application->firstRunWindow();
    QTest::mouseClick(window->button(button), Qt::LeftButton);
    QCOMPARE(app.controller()->grammarDocuments().size(), grammars);
    QCOMPARE(app.controller()->diffDocuments().size(), comparisons);
    // Ending the program shows as this setting being turned on, which can be tested without
    // leaving the test process.
    QCOMPARE(QApplication::quitOnLastWindowClosed(), quits);
    // The setting is static in QApplication and outlives this App, so it is put back for the next
    // row and the tests after it.
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(!window->isVisible());
    // True for the two rows that create something: exactly one document must exist, and the hidden
    // start window must not be the active one.
    if (grammars + comparisons)
        QVERIFY(app.controller()->documentCount() == 1 && QApplication::activeWindow() != window);
}

// Another start window taking the first-run window's place hides it; that is
// no Cancel, and with no document open it must not end the program.
void StartWindowsTest::hidingTheFirstRunWindowDoesNotQuit()
{
    App app;
    FirstRunWindow *firstRun = app.application->firstRunWindow();
    QVERIFY(firstRun->isVisible());
    // With a file on the list, the call below brings up the welcome window in place of the
    // first-run window.
    app.controller()->addRecentFile(existingFile(QStringLiteral("first.bin")));
    QVERIFY(app.controller()->recentFilesExist());
    app.application->slotAllDocumentsClosed();
    QVERIFY(!firstRun->isVisible());
    QVERIFY(app.application->welcomeWindow()->isVisible());
    // Had the hiding been taken for Cancel, id 2 with no document open would have turned this on.
    QVERIFY(!QApplication::quitOnLastWindowClosed());
}

void StartWindowsTest::welcomeTable()
{
    App app;
    app.application->showWelcomeWindow();
    WelcomeWindow *window = app.application->welcomeWindow();
    QTableWidget *table = recentTable(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Welcome to Trellan"));
    QCOMPARE(table->columnWidth(0), 200);
    // An empty list: nothing to open or empty; Return says nothing.
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(!button(window, "pushButtonOpen")->isEnabled());
    QVERIFY(!button(window, "pushButtonEmpty")->isEnabled());
    QSignalSpy clicked(window, &WelcomeWindow::sigButtonClicked);
    // Return normally opens the chosen rows; with no row there is nothing to send, not even a
    // record with an empty list.
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(clicked.count(), 0);
    // Five files, the newest first: without open flags row 0 is chosen.
    RecentFiles *recent = app.controller()->recentFiles();
    QStringList paths;
    // Counting down while prepending leaves the paths in rising order, so paths[0] is recent0.bin.
    for (int i = 4; i >= 0; --i)
        paths.prepend(existingFile(QStringLiteral("recent%1.bin").arg(i)));
    // addFile() puts each file at the front, so the last one added, recent0.bin, ends up in row 0.
    for (int i = 4; i >= 0; --i)
        recent->addFile(paths[i]);
    window->showWindow();
    QCOMPARE(table->rowCount(), 5);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("recent0.bin"));
    // Column 0 holds the bare file name and column 1 the full path.
    QCOMPARE(table->item(0, 1)->text(), paths[0]);
    QCOMPARE(selectedRows(table), QList<int>{0});
    QVERIFY(button(window, "pushButtonOpen")->isEnabled() && button(window, "pushButtonOpen")->isDefault());
    QVERIFY(button(window, "pushButtonEmpty")->isEnabled());
    // Flags on rows 1 and 3: rows 1 to 3 are chosen.
    recent->setOpen(paths[1], true);
    recent->setOpen(paths[3], true);
    window->showWindow();
    // The choice runs from the first flagged row to the last, so row 2 is included although it has
    // no flag.
    QCOMPARE(selectedRows(table), (QList<int>{1, 2, 3}));
    // Empty List empties the list and the table.
    QTest::mouseClick(button(window, "pushButtonEmpty"), Qt::LeftButton);
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(recent->files().isEmpty());
    QVERIFY(!button(window, "pushButtonOpen")->isEnabled());
}

void StartWindowsTest::welcomeSignals()
{
    App app;
    RecentFiles *recent = app.controller()->recentFiles();
    const QString a = existingFile(QStringLiteral("a.bin")), b = existingFile(QStringLiteral("b.bin"));
    // b goes in first so that a, added after it, becomes row 0; the order of the addresses below
    // depends on this.
    recent->addFile(b);
    recent->addFile(a);
    recent->setOpen(a, true);
    app.application->showWelcomeWindow();
    WelcomeWindow *window = app.application->welcomeWindow();
    // With the application cut off, clicks are only recorded: nothing opens and the window stays
    // up, so all five buttons can be clicked in turn.
    window->disconnect(app.application.get());
    QSignalSpy clicked(window, &WelcomeWindow::sigButtonClicked);
    const std::pair<const char *, int> buttons[] = {{"pushButtonOpenOther", 0},
                                                    {"pushButtonNewFile", 1},
                                                    {"pushButtonNewGrammar", 2},
                                                    {"pushButtonNewDiff", 3},
                                                    {"pushButtonCancel", 4}};
    for (const auto &entry : buttons) {
        QTest::mouseClick(button(window, entry.first), Qt::LeftButton);
        QCOMPARE(idsOf(clicked).last(), entry.second);
    }
    // The buttons that start something clear the open flags.
    QVERIFY(!recent->entry(a)->open);
    // Quit says 4 without hiding; closing hides and says 4 once.
    QVERIFY(window->isVisible());
    // Emptied so that the list of ids below holds only what closing sends.
    clicked.clear();
    window->close();
    QVERIFY(!window->isVisible());
    QCOMPARE(idsOf(clicked), QList<int>{4});
    // Two rows chosen and opened: one record with both as local files.
    window->showWindow();
    QTableWidget *table = recentTable(window);
    // Both rows stay chosen for the three ways of opening that follow.
    table->selectAll();
    clicked.clear();
    QTest::mouseClick(button(window, "pushButtonOpen"), Qt::LeftButton);
    QCOMPARE(idsOf(clicked), QList<int>{5});
    // The addresses follow the rows of the table: a from row 0, then b from row 1.
    QCOMPARE(urlsOf(clicked, 0), (QList<QUrl>{QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)}));
    // Return in the table and a double click do the same.
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(idsOf(clicked), (QList<int>{5, 5}));
    // The signal is sent by hand, which avoids working out the mouse position of a cell.
    emit table->cellDoubleClicked(1, 0);
    QCOMPARE(idsOf(clicked), (QList<int>{5, 5, 5}));
    // A dropped file and web address: one record with both; flags stay.
    recent->setOpen(b, true);
    QMimeData data;
    // The web address must arrive unchanged beside the local file: the window passes on what was
    // dropped and leaves the sorting out to whoever receives the record.
    const QList<QUrl> dropped{QUrl::fromLocalFile(a), QUrl(QStringLiteral("https://example.org/x.bin"))};
    data.setUrls(dropped);
    // Only the growth counts here, since the three openings above are still in the spy.
    const int before = clicked.count();
    // Straight to the window: the application passes a drop on only to the
    // target of a real drag.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // event() is protected in QWidget but public in QObject. The cast makes the call possible, and
    // as the function is virtual it still reaches the window's own handling.
    static_cast<QObject *>(window)->event(&enter);
    // In a real drag, a window that does not accept the entering event gets no drop.
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject *>(window)->event(&drop);
    QCOMPARE(clicked.count(), before + 1);
    QCOMPARE(idsOf(clicked).last(), 5);
    QCOMPARE(urlsOf(clicked, clicked.count() - 1), dropped);
    QVERIFY(recent->entry(b)->open);
    // Unchecking "Show this dialog" stores it at once.
    window->findChild<QCheckBox *>(QStringLiteral("checkBoxShowPanel"))->setChecked(false);
    QVERIFY(!TrellanPreferences::instance()->showWelcomePanel());
    // The preferences object is shared by the whole process, so the value is put back.
    TrellanPreferences::instance()->setShowWelcomePanel(true);
}

// Here the application stays connected, so each click is followed through to its result. Handling
// a button hides the window, which is why showWindow() comes before each further click.
void StartWindowsTest::welcomeButtons()
{
    App app;
    app.useFakeDocuments();
    app.application->showWelcomeWindow();
    WelcomeWindow *window = app.application->welcomeWindow();
    // 1: a new empty binary document, and the window goes.
    QTest::mouseClick(button(window, "pushButtonNewFile"), Qt::LeftButton);
    QCOMPARE(app.controller()->referenceDocuments().size(), 1);
    QVERIFY(!window->isVisible());
    // 2 and 3: a grammar document and a comparison window.
    window->showWindow();
    QTest::mouseClick(button(window, "pushButtonNewGrammar"), Qt::LeftButton);
    QCOMPARE(app.controller()->grammarDocuments().size(), 1);
    window->showWindow();
    QTest::mouseClick(button(window, "pushButtonNewDiff"), Qt::LeftButton);
    QCOMPARE(app.controller()->diffDocuments().size(), 1);
    QVERIFY(!window->isVisible());
    // 4 with documents open: only the window goes.
    window->showWindow();
    QTest::mouseClick(button(window, "pushButtonCancel"), Qt::LeftButton);
    QVERIFY(!window->isVisible());
    // The documents created above are still open, so id 4 must not end the program; the end of
    // this test repeats the click with none left.
    QVERIFY(!QApplication::quitOnLastWindowClosed());
    // 5: every local file opens; the window goes.
    const QString a = existingFile(QStringLiteral("open-a.bin")), b = existingFile(QStringLiteral("open-b.bin"));
    window->showWindow();
    // The slot is called with a record made by hand, so the result does not depend on the table or
    // its selection.
    app.application->slotWelcomeScreenButtonClicked(
        QSharedPointer<GUIInfoDelegate>(new DlgtOpenFileInfo({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)})));
    // Documents are opened by canonical path, with links resolved, and in the order of the
    // addresses. The list holds just these two, so the new empty document made earlier was not
    // recorded as an opened path.
    QCOMPARE(FakeDocument::opened, (QStringList{QFileInfo(a).canonicalFilePath(), QFileInfo(b).canonicalFilePath()}));
    QVERIFY(!window->isVisible());
    // An empty list opens nothing and keeps the window.
    window->showWindow();
    app.application->slotWelcomeScreenButtonClicked(QSharedPointer<GUIInfoDelegate>(new DlgtOpenFileInfo({})));
    QVERIFY(window->isVisible());
    // The welcome ids end at 5, so 6 is the first unknown one. It must throw instead of being
    // ignored.
    QVERIFY_EXCEPTION_THROWN(
        app.application->slotWelcomeScreenButtonClicked(QSharedPointer<GUIInfoDelegate>::create(6)),
        std::runtime_error);
    // The first-run ids end at 3. The welcome window's 4 means nothing here and throws as well.
    QVERIFY_EXCEPTION_THROWN(app.application->firstRunScreenButtonClicked(4), std::runtime_error);
    // 4 without documents ends the program.
    app.controller()->closeAllDocuments();
    // Objects given to deleteLater() normally wait for the event loop, which does not run here.
    // Sending these events by hand deletes them before the last click.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window->showWindow();
    QTest::mouseClick(button(window, "pushButtonCancel"), Qt::LeftButton);
    QVERIFY(QApplication::quitOnLastWindowClosed());
    QApplication::setQuitOnLastWindowClosed(false);
}

void StartWindowsTest::welcomeOpenKeepsWindowWhenOneFails()
{
    App app;
    app.useFakeDocuments();
    const QString good = existingFile(QStringLiteral("good.bin"));
    const QString bad = existingFile(QStringLiteral("unreadable.bin"));
    app.application->showWelcomeWindow();
    WelcomeWindow *window = app.application->welcomeWindow();
    // The failing file comes first, which shows that a failure does not stop the files after it.
    // Both files are written with the same bytes and differ only in name, so the refusal comes
    // from the fake document and not from the disk.
    app.application->slotWelcomeScreenButtonClicked(
        QSharedPointer<GUIInfoDelegate>(new DlgtOpenFileInfo({QUrl::fromLocalFile(bad), QUrl::fromLocalFile(good)})));
    // The list records attempts, so it holds two paths although only one document came to exist.
    QCOMPARE(FakeDocument::opened.size(), 2);
    QCOMPARE(app.controller()->documentCount(), 1);
    // One failure is enough to keep the window, even though the other file opened.
    QVERIFY(window->isVisible());
}

void StartWindowsTest::documentCommands()
{
    App app;
    // Sends a command the way the controller passes it on to the application, with null in place
    // of a document.
    auto send = [&](int kind) {
        emit app.controller()->sigApplicationDelegate(QSharedPointer<DocumentDelegate>::create(kind, nullptr));
    };
    app.controller()->addRecentFile(existingFile(QStringLiteral("doc.bin")));
    send(DocumentDelegate::ShowWelcome);
    // The pointer is tested before isVisible(), so a window that was never made fails the check
    // instead of crashing the test.
    QVERIFY(app.application->welcomeWindow() && app.application->welcomeWindow()->isVisible());
    send(DocumentDelegate::ShowAbout);
    QVERIFY(app.application->aboutPanel() && app.application->aboutPanel()->isVisible());
    send(DocumentDelegate::ShowPreferences);
    QVERIFY(app.application->preferencesDialog() && app.application->preferencesDialog()->isVisible());
    // Kind 7 never comes this way, and unknown kinds change nothing.
    send(DocumentDelegate::GrammarChanged);
    send(99);
    // None of the commands, known or unknown, may open a document as a side effect.
    QCOMPARE(app.controller()->documentCount(), 0);
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(StartWindowsTest)
#include "test_startwindows.moc"
