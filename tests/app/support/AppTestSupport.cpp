// Before Qt, whose emit macro would take a member of the same name.
#include "xmlbounded.h"

#include "AppTestSupport.h"

#include "Platform/RegistryStore.h"
#include "TrellanDocument/TrellanDocument.h"
#include "Application/DownloadLedger.h"
#include "Application/FetchedFileStore.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; runAsOrdinaryUser copies the environment from it.
extern char **environ;

namespace {

// Null until TestEnvironment::setUp fills it, so root() and path() need setUp first. The folder is
// removed when the static is destroyed at the program's end.
std::unique_ptr<QTemporaryDir> &rootDir()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}

QStringList &answeredTexts()
{
    static QStringList texts;
    return texts;
}

QStringList &answeredDetails()
{
    static QStringList texts;
    return texts;
}

// NoButton stands for no choice: answerModalBoxes then looks for the box's escape button.
QMessageBox::StandardButton &answer()
{
    static QMessageBox::StandardButton button = QMessageBox::NoButton;
    return button;
}

QHash<QString, QMessageBox::StandardButton> &answersByTitle()
{
    static QHash<QString, QMessageBox::StandardButton> answers;
    return answers;
}

std::function<void(QMessageBox *)> &inspector()
{
    static std::function<void(QMessageBox *)> function;
    return function;
}

// Answers at most one box a call, from the timer of startAnswering, which goes on firing in the
// event loop a modal box runs. The button is the one set for the title, else the one set for all
// boxes, else the escape button, else the default button; a box with none of these is ended with
// done(0).
void answerModalBoxes()
{
    // True while the inspector runs, so a nested call leaves every box alone.
    static bool inspecting = false;
    // A guarded pointer, as the inspector may close or delete the box.
    QPointer<QMessageBox> box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // A box of one window stays answerable under another window's modal
    // progress dialog shown after it (a user clicks it there too).
    if (!box) {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            auto *other = qobject_cast<QMessageBox *>(window);
            if (other && other->isVisible() && other->isModal())
                box = other;
        }
    }
    if (!box || !box->isVisible() || inspecting)
        return;
    if (inspector()) {
        inspecting = true;
        inspector()(box);
        inspecting = false;
        // The inspector may have dealt with the box itself; it is then neither recorded nor
        // clicked.
        if (!box || !box->isVisible())
            return;
    }
    // Recorded before the click, which may end the box's event loop and with it the box. Texts and
    // details are appended together, so an index means the same box in both lists.
    answeredTexts().append(box->windowTitle() + QStringLiteral(": ") + box->text());
    answeredDetails().append(box->informativeText());
    // With No set for the title "Save" and Yes for all boxes, a box titled "Save" gets No and one
    // titled "Open" gets Yes.
    const QMessageBox::StandardButton chosen = answersByTitle().value(box->windowTitle(), answer());
    // Null as well when the box lacks the chosen button, which leads to the fallback below.
    QAbstractButton *button = chosen != QMessageBox::NoButton ? box->button(chosen) : nullptr;
    if (!button)
        button = box->escapeButton() ? box->escapeButton() : static_cast<QAbstractButton *>(box->defaultButton());
    if (button)
        button->click();
    else
        box->done(0);
}

void startAnswering()
{
    // A child of the application object, so it goes with that object, and the next application
    // gets a timer of its own.
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, &answerModalBoxes);
    timer->start();
}

} // namespace

void TestEnvironment::setUp(bool installed)
{
    // Short: the runtime folder holds a local socket, whose path is limited.
    rootDir() = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tra-XXXXXX"));
    const QString base = rootDir()->path();
    const char *names[][2] = {{"HOME", "home"},           {"XDG_CONFIG_HOME", "config"},
                              {"XDG_DATA_HOME", "data"},  {"XDG_CACHE_HOME", "cache"},
                              {"XDG_RUNTIME_DIR", "run"}, {"XDG_CONFIG_DIRS", "etc"},
                              {"XDG_DATA_DIRS", "share"}};
    // The folders are closed to other users, as the XDG rules ask of the runtime folder. The first
    // pair, for example, makes HOME the folder "home" under the temporary root.
    for (const auto &name : names) {
        const QString folder = base + QLatin1Char('/') + QLatin1String(name[1]);
        QDir().mkpath(folder);
        ::chmod(folder.toUtf8().constData(), 0700);
        qputenv(name[0], folder.toUtf8());
    }
    // After the loop, so that anything read from the environment here already names the temporary
    // folders.
    setInstalled(installed);
    // The grammar library fetches its catalogue at start: from a local port
    // where nothing listens, never from the network.
    qputenv("TRELLAN_GRAMMAR_SITE", "https://127.0.0.1:1");
}

QString TestEnvironment::root() { return rootDir()->path(); }

QString TestEnvironment::path(const QString &name) { return root() + QLatin1Char('/') + name; }

QString TestEnvironment::runtimeFolder() { return path(QStringLiteral("run/trellan/")); }

// Lies under the folder given as XDG_DATA_HOME, not under HOME; its last two parts are the
// organization and application names that setUpTestProgram sets.
QString TestEnvironment::dataFolder() { return path(QStringLiteral("data/Ostrix/Trellan")); }

void TestEnvironment::setInstalled(bool installed)
{
    const QString key = QStringLiteral("Software\\Ostrix\\Trellan");
    if (installed)
        RegistryStore::createKey(key);
    else
        RegistryStore::deleteKey(key);
}

// Removes the list of recent files alone; the registry key stays as setInstalled left it. A list
// that does not exist is no error.
void TestEnvironment::clearUserState() { QFile::remove(dataFolder() + QStringLiteral("/RecentFiles.txt")); }

void ModalAnswerer::install() { qAddPreRoutine(&startAnswering); }

QStringList ModalAnswerer::texts() { return answeredTexts(); }

QStringList ModalAnswerer::details() { return answeredDetails(); }

// Forgets the records and the inspector but keeps the answers of setAnswer and setAnswerFor, which
// last until they are set again.
void ModalAnswerer::clear()
{
    answeredTexts().clear();
    answeredDetails().clear();
    inspector() = nullptr;
}

void ModalAnswerer::setInspector(const std::function<void(QMessageBox *)> &function) { inspector() = function; }

void ModalAnswerer::setAnswer(QMessageBox::StandardButton button) { answer() = button; }

void ModalAnswerer::setAnswerFor(const QString &title, QMessageBox::StandardButton button)
{
    // Removed rather than stored: a stored NoButton would be found for the title and hide the
    // general answer.
    if (button == QMessageBox::NoButton)
        answersByTitle().remove(title);
    else
        answersByTitle().insert(title, button);
}

// Gives 64 lowercase hex digits, or a null string when the file cannot be opened. An empty file
// still has a hash.
QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QAction *scriptMenuEntry(QWidget *window, const QString &name)
{
    QMenu *menu = window->findChild<QMenu *>(QStringLiteral("menuScript"));
    if (!menu)
        return nullptr;
    // Emitted by hand, so the entries are made without the menu being shown. The text must then
    // match exactly, and the first match wins.
    emit menu->aboutToShow();
    for (QAction *action : menu->actions())
        if (action->text() == name)
            return action;
    return nullptr;
}

bool chooseScript(QWidget *window, const QString &name)
{
    QAction *action = scriptMenuEntry(window, name);
    if (action)
        action->trigger();
    // True means that the entry was there and was triggered, not that its script succeeded.
    return action;
}

bool finishSave(TrellanDocument *window, const std::function<void()> &start)
{
    // The window may be deleted while the wait below serves events; the guard turns null then and
    // ends the wait.
    QPointer<TrellanDocument> guard(window);
    // Watches before start runs, so a save that finishes inside start is not missed.
    QSignalSpy finished(window, &TrellanDocument::saveFinished);
    start();
    // No signal and no save running means that start began nothing, and waiting would last until
    // the limit.
    if (finished.isEmpty() && !window->isSaving())
        return false;
    // A backstop only: a save's steps come as its work does.
    (void)QTest::qWaitFor([&] { return !guard || (!finished.isEmpty() && !guard->isSaving()); }, 600000);
    // The last signal decides: a failed save followed by a successful Save As gives true. The spy
    // outlives the window, so the result can still be read after the window is gone; with no
    // signal at all the result is false.
    return !finished.isEmpty() && finished.last().first().toBool();
}

bool saveAndWait(TrellanDocument *window, const QString &path)
{
    return finishSave(window, [window, path] { window->saveFile(path); });
}

// Replaces what the file held. It is closed on return, so other programs can read the bytes at
// once. A file that cannot be opened is passed over without a word.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// A missing file reads as empty, so a test can poll for the content of a file that does not exist
// yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Forks, gives up root in the child and starts this same program for the current test alone,
// reading what it prints through a pipe. The new run is not root, so TRELLAN_TEST_AS_ORDINARY_USER
// lets it go on to the test's body instead of starting yet another.
OrdinaryUserRun runAsOrdinaryUser()
{
    OrdinaryUserRun run;
    const passwd *user = ::getpwnam("nobody");
    if (!user) {
        run.output = QStringLiteral("there is no user 'nobody' to run the test as");
        return run;
    }
    // Copied at once, since getpwnam returns storage that a later call may overwrite.
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    // Made by root, then given to the user, who could not otherwise write in it. It is removed on
    // return, after the child has been waited for.
    QTemporaryDir folder(QStringLiteral("/tmp/tra-nobody-XXXXXX"));
    const QByteArray folderName = QFile::encodeName(folder.path());
    if (!folder.isValid() || ::chown(folderName.constData(), uid, gid) != 0) {
        run.output = QStringLiteral("no folder for the user 'nobody'");
        return run;
    }
    const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    int output[2];
    if (program < 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        run.output = QStringLiteral("cannot start the test program again: ") + QString::fromLocal8Bit(strerror(errno));
        if (program >= 0)
            ::close(program);
        return run;
    }
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in the child of a threaded process.
    QByteArray function = QTest::currentTestFunction();
    // Qt Test takes a data row as function:row, for example shellCommands:two commands. No shell
    // is involved, so blanks in the row's name need no quotes.
    if (QTest::currentDataTag())
        function += ':' + QByteArray(QTest::currentDataTag());
    // Just the name the new run sees as argv[0]; what is executed is the open handle in program.
    QByteArray programName = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    std::vector<char *> argv = {programName.data(), function.data(), nullptr};
    QList<QByteArray> environment;
    // The old TMPDIR is left out, as two entries of one name would make it unclear which one
    // counts.
    for (char **entry = environ; *entry; ++entry)
        if (!QByteArray(*entry).startsWith("TMPDIR="))
            environment << QByteArray(*entry);
    environment << "TMPDIR=" + folderName;
    std::vector<char *> envp;
    // These pointers reach into environment, which must not change from here until the child has
    // started.
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    static const char kDropFailed[] = "cannot become the user 'nobody'\n";
    static const char kExecFailed[] = "cannot start the test program as the user 'nobody'\n";

    // The child leaves this branch by fexecve or _exit and so never returns from the function; a
    // return would run destructors, among them the one that deletes the folder.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        // Groups go first and the user last: once the user is changed, the process may no longer
        // change its groups. Setting the real, effective and saved ids leaves no way back to root,
        // and geteuid confirms it.
        if (::chdir(folderName.constData()) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0 || ::geteuid() == 0) {
            (void)!::write(STDERR_FILENO, kDropFailed, sizeof kDropFailed - 1);
            ::_exit(127);
        }
        ::fexecve(program, argv.data(), envp.data());
        (void)!::write(STDERR_FILENO, kExecFailed, sizeof kExecFailed - 1);
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(program);
    if (child < 0) {
        ::close(output[0]);
        run.output = QStringLiteral("cannot start the test program again: ") + QString::fromLocal8Bit(strerror(errno));
        return run;
    }
    // Bounded: a run that hangs is ended and fails.
    QByteArray said;
    QElapsedTimer timer;
    timer.start();
    const qint64 limit = 300000;
    bool ended = false;
    // Ends at end of file, which comes when the last writer has closed the pipe; the parent closed
    // its own writing end above for that reason. A poll that times out or is interrupted goes back
    // to the time check.
    while (!ended && timer.elapsed() < limit) {
        pollfd readable = {output[0], POLLIN, 0};
        if (::poll(&readable, 1, int(limit - timer.elapsed())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got > 0)
            said.append(buffer, int(got));
        else if (got == 0 || errno != EINTR)
            ended = true;
    }
    // A killed run cannot pass, because ended stays false; the wait below still collects the
    // process.
    if (!ended)
        ::kill(child, SIGKILL);
    ::close(output[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.output = QStringLiteral("as the user 'nobody', ") + QString::fromLocal8Bit(function) +
                 (ended ? QString() : QStringLiteral(" (stopped after 300 s)")) + QStringLiteral(":\n") +
                 QString::fromLocal8Bit(said);
    // One test passed besides the start and the end of the test case, and
    // none was skipped.
    run.passed = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 run.output.contains(QStringLiteral("Totals: 3 passed, 0 failed, 0 skipped"));
    return run;
}

namespace {

// Lives as long as the program: a reading let go as its hold ends may still
// be on its way out of reached().
struct ReadHoldState {
    // Guards all the other fields, which the window's thread and the reading threads share.
    std::mutex lock;
    std::condition_variable turned;
    bool active = false;
    // The thread that made the ReadHold, taken as the window's.
    std::thread::id window;
    QMap<QString, int> turns; // kind held -> the window's turns since
    // served: given its turns; onWindow: read on the window's thread; starved: waited a full
    // minute.
    QSet<QString> served, onWindow, starved;
};
ReadHoldState &holdState()
{
    static ReadHoldState state;
    return state;
}

constexpr int kTurns = 3;

// Runs on the thread that reads, called by the hooks below, and blocks that thread while it holds
// the read. A kind stays in turns after it is let go, so one read of it is held in the life of a
// ReadHold.
void reached(const QString &kind)
{
    ReadHoldState &hold = holdState();
    std::unique_lock<std::mutex> locked(hold.lock);
    if (!hold.active)
        return;
    if (std::this_thread::get_id() == hold.window) {
        hold.onWindow.insert(kind);
        return;
    }
    if (hold.turns.contains(kind))
        return; // one read of a kind is held; the others go on
    hold.turns.insert(kind, 0);
    // The wait gives up the lock, which the window's timer needs to count its turns. The end of
    // the hold also satisfies the condition, so a read let go that way does not count as starved.
    if (!hold.turned.wait_for(locked, std::chrono::minutes(1),
                              [&] { return !hold.active || hold.turns.value(kind) >= kTurns; }))
        hold.starved.insert(kind);
}

// The names given here are the ones tests pass to verdict().
void xmlRead() { reached(QStringLiteral("XML reading")); }
void copyRead() { reached(QStringLiteral("copy")); }
void ledgerRead() { reached(QStringLiteral("ledger")); }

} // namespace

// To be made on the window's thread, with an application in place to run the timer. The state and
// the hooks are shared by the whole program, so one ReadHold may live at a time.
ReadHold::ReadHold()
    : m_ticks(new QTimer)
{
    ReadHoldState &hold = holdState();
    {
        // Reset before the hooks are set, so the first read they report meets a fresh, active
        // state.
        std::lock_guard<std::mutex> locked(hold.lock);
        hold.active = true;
        hold.window = std::this_thread::get_id();
        hold.turns.clear();
        hold.served.clear();
        hold.onWindow.clear();
        hold.starved.clear();
    }
    // An interval of zero fires once for a pass of the event loop, which makes a tick one turn.
    m_ticks->setInterval(0);
    QObject::connect(m_ticks, &QTimer::timeout, [&hold] {
        std::lock_guard<std::mutex> locked(hold.lock);
        // A held kind goes 0, 1, 2, 3 and joins served on the third tick; it then stays at 3 and
        // is not counted again.
        for (auto kind = hold.turns.begin(); kind != hold.turns.end(); ++kind)
            if (kind.value() < kTurns && ++kind.value() == kTurns)
                hold.served.insert(kind.key());
        hold.turned.notify_all();
    });
    m_ticks->start();
    XmlBoundedSetSourceHook(xmlRead);
    FetchedFileStore::setCopyHook(copyRead);
    DownloadLedger::setReadHook(ledgerRead);
}

ReadHold::~ReadHold()
{
    // The hooks go first, so no new read is held while the ones still waiting are let go.
    XmlBoundedSetSourceHook(nullptr);
    FetchedFileStore::setCopyHook(nullptr);
    DownloadLedger::setReadHook(nullptr);
    ReadHoldState &hold = holdState();
    {
        std::lock_guard<std::mutex> locked(hold.lock);
        hold.active = false; // readings still held go on at once
        hold.turned.notify_all();
    }
    delete m_ticks;
}

// A QSet has no fixed order; sorting gives lists that tests can compare.
static QStringList sortedKinds(const QSet<QString> &kinds)
{
    QStringList list = kinds.values();
    list.sort();
    return list;
}

QStringList ReadHold::served() const
{
    std::lock_guard<std::mutex> locked(holdState().lock);
    // A kind may be in both sets: starved after a minute, then given its three turns once the
    // window serves events again. It does not count as served.
    return sortedKinds(holdState().served - holdState().starved);
}

QStringList ReadHold::onWindowThread() const
{
    std::lock_guard<std::mutex> locked(holdState().lock);
    return sortedKinds(holdState().onWindow);
}

QStringList ReadHold::starved() const
{
    std::lock_guard<std::mutex> locked(holdState().lock);
    return sortedKinds(holdState().starved);
}

// Takes no lock itself, since the methods it calls each lock a mutex that is not recursive. A
// "copy" read just on the window's thread gives two complaints for verdict({"copy"}): not held,
// and read on that thread.
QString ReadHold::verdict(const QStringList &kinds) const
{
    QStringList wrong;
    const QStringList done = served();
    for (const QString &kind : kinds)
        if (!done.contains(kind))
            wrong << QStringLiteral("not held off the window's thread while the window served its events: %1").arg(kind);
    // Looks at every kind, not just those named, as does the check for starved ones.
    if (!onWindowThread().isEmpty())
        wrong << QStringLiteral("read on the window's thread: %1").arg(onWindowThread().join(QStringLiteral(", ")));
    if (!starved().isEmpty())
        wrong << QStringLiteral("held while the window served no events: %1").arg(starved().join(QStringLiteral(", ")));
    return wrong.join(QStringLiteral("; "));
}

void setUpTestProgram()
{
    // First, as the folders must be in the environment before anything looks there.
    TestEnvironment::setUp();
    ModalAnswerer::install();
    QCoreApplication::setApplicationName(QStringLiteral("Trellan"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrix"));
}

bool runProgram(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool done =
        process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // Filled on failure too, so a test can show what the program said; errors are in it, as the
    // channels are merged.
    if (output)
        *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return done;
}
