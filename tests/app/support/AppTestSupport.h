// What every application-shell test needs: its own temporary HOME and XDG
// folders (set before anything reads them), an answerer for modal message
// boxes, and a main that sets the application names.
#ifndef TRELLAN_APPTESTSUPPORT_H
#define TRELLAN_APPTESTSUPPORT_H

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <unistd.h>

class QAction;
class QTimer;
class TrellanDocument;

class TestEnvironment {
public:
    // installed: the registry key of an installed Trellan exists (where
    // settings and recent files go does not depend on it: the XDG folders,
    // unless a portable copy's mark lies beside the program).
    static void setUp(bool installed = true);
    static QString root();
    static QString path(const QString &name); // root + "/" + name
    static QString runtimeFolder();           // $XDG_RUNTIME_DIR/trellan/
    static QString dataFolder();              // ~/.local/share/Ostrix/Trellan
    static void setInstalled(bool installed);
    // Removes what the program keeps per user, for a fresh start.
    static void clearUserState();
};

// Answers every modal QMessageBox with the chosen button (default OK, or
// the box's escape button) and keeps "title: text" of each.
class ModalAnswerer {
public:
    static void install(); // for every QApplication made afterwards
    static QStringList texts();
    // The informative text of each, in the same order.
    static QStringList details();
    static void clear();
    static void setAnswer(QMessageBox::StandardButton button);
    // The answer to boxes of this title, before the one of setAnswer
    // (NoButton: none of its own again).
    static void setAnswerFor(const QString &title, QMessageBox::StandardButton button);
    // Called with each box, up, before it is answered (until clear); no
    // other box is answered meanwhile.
    static void setInspector(const std::function<void(QMessageBox *)> &inspector);
};

// Runs start, which starts a save in the window (Save, Save As, an export,
// Save Selection: whatever ends with saveFinished), and waits until it is
// over, its boxes answered, and no save of the window runs any more (Save
// As offered at its end saves again): whether the last one saved.  False
// at once when start began none.
bool finishSave(TrellanDocument *window, const std::function<void()> &start);
// saveFile(path), finished so.
bool saveAndWait(TrellanDocument *window, const QString &path);

QString sha256Of(const QString &path);
// Runs the program to its end (a minute at most): whether it ended well,
// and what it said.
bool runProgram(const QString &program, const QStringList &arguments, QString *output = nullptr);
// The entry of that name in the window's Script menu, as the menu shows it
// (its entries are made as it opens), or null.
QAction *scriptMenuEntry(QWidget *window, const QString &name);
// Chooses that entry; false when it is not there.
bool chooseScript(QWidget *window, const QString &name);
void writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);
// Work the window hands to another thread, counted rather than timed.  While
// one lives, the hooks of the readings (a bounded XML reading, a fetched
// file's copy, the download ledger's record) report each read: one on the
// window's thread is counted; the first of each kind on another thread is
// held there until the window's thread has taken three turns of its event
// loop, which it takes only when it serves its events while the reading
// waits.  A window that waits for the reading instead lets it go on only
// after a minute, and that kind counts as starved.
class ReadHold {
public:
    ReadHold();
    ~ReadHold();
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;
    // "XML reading", "copy", "ledger": the kinds held and let go by the
    // window's turns, the kinds read on the window's thread, the kinds
    // held that the window never let go.
    QStringList served() const;
    QStringList onWindowThread() const;
    QStringList starved() const;
    // Empty when every kind named was held and served, and nothing was read
    // on the window's thread or starved; else what went wrong.
    QString verdict(const QStringList &kinds) const;

private:
    QTimer *m_ticks;
};

// Root reads and writes past every file mode, so a test of what a mode
// keeps from the user runs, under root, as the user "nobody": this test
// program again, for the current test function and data row only, in
// temporary folders of that user's own.  It is started through a handle
// root opened, so folders on the way to it that nobody may not enter do not
// matter.  passed: it ran that one test, which passed.
struct OrdinaryUserRun {
    bool passed = false;
    QString output;
};
OrdinaryUserRun runAsOrdinaryUser();

// The first line of such a test: as root, the test is what its run as
// "nobody" makes of it.
#define TRELLAN_TEST_AS_ORDINARY_USER()                                                                                \
    do {                                                                                                               \
        if (::geteuid() == 0) {                                                                                        \
            const OrdinaryUserRun ordinaryUserRun = runAsOrdinaryUser();                                               \
            QVERIFY2(ordinaryUserRun.passed, qPrintable(ordinaryUserRun.output));                                      \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)

// A test program's first step: its folders, the box answerer and the
// program's names, before any application object.
void setUpTestProgram();

#define TRELLAN_APP_TEST_MAIN(TestClass)                                                                               \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        setUpTestProgram();                                                                                            \
        QApplication app(argc, argv);                                                                                  \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

// For tests that make their own application objects, one after another.
#define TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(TestClass)                                                           \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        setUpTestProgram();                                                                                            \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

#endif
