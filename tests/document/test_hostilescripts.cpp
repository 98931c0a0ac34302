// Hostile scripts, each followed in the same program by a harmless one.
// Every row is a program of its own (a process): the harmless script runs
// first, as in a fresh program, then the hostile one, run as a user runs it
// (a File script from the Script menu, or an element script of a mapping),
// stopped with its dialog's Stop once it runs on, then the harmless one
// again.  Throughout: the hostile run ends within a bound of its Stop (or of
// its start, when it ends by itself), no thread or child process of it is
// left (counted in /proc), the window's thread answers its events, and the
// harmless script's output is what it was in the fresh program.  Then a
// hostile script that keeps Python while the user edits a Python custom
// element's value in another window.  The rows pass under ThreadSanitizer as
// well.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Helpers/DetachedRuns.h"
#include "Helpers/QOstrixString.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsTreeModel.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"
#include "TrellanDocument/DocumentScriptRun.h"

#include "elementcustom.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

using namespace mappingtest;

namespace {

// Bounds for a loaded machine (and a sanitizer): the assertion is the bound,
// not a hang.
constexpr int kChildMs = 180000;
constexpr int kStopEndsWithinMs = 3000;
// A run's end gives up on a thread that does not end after a few seconds.
constexpr int kGivesUpWithinMs = 6000;
constexpr int kSettleMs = 8000;
constexpr int kEventGapMs = 1000;

// This process's threads that scripts started (the program names them),
// and its children (ended ones not yet waited for among them), as the
// system has them.
int threadCount()
{
    int count = 0;
    const QString tasks = QStringLiteral("/proc/self/task/");
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks + task + QStringLiteral("/comm"));
        count += name.open(QIODevice::ReadOnly) && name.readAll() == "script thread\n";
    }
    return count;
}

int childCount()
{
    int count = 0;
    const QString tasks = QStringLiteral("/proc/self/task/");
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks + task + QStringLiteral("/children"));
        if (children.open(QIODevice::ReadOnly))
            count += QString::fromLatin1(children.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
    }
    return count;
}

int sleepsOfRows() { return markedSleeps("987.5"); }

// Waits, serving events, until the count is at most the expected one.
template <typename Count> int settledAt(Count count, int expected)
{
    QElapsedTimer waited;
    waited.start();
    while (count() > expected && waited.elapsed() < kSettleMs)
        QTest::qWait(20);
    return count();
}

// The largest gap between two turns of the window thread's event loop.
class EventGaps : public QObject {
public:
    EventGaps()
    {
        connect(&m_ticks, &QTimer::timeout, this, [this] {
            if (m_last.isValid())
                m_largest = std::max(m_largest, m_last.elapsed());
            m_last.start();
        });
        m_ticks.start(10);
    }
    qint64 largest() const { return m_largest; }

private:
    QTimer m_ticks;
    QElapsedTimer m_last;
    qint64 m_largest = 0;
};

// Clicks Stop once the dialog of the run it watches has shown for a moment;
// once that run has ended (finished), no later run's dialog.  A run that ends
// soon after its dialog showed leaves no click for the next one.
class StopClicker : public QObject {
public:
    StopClicker()
    {
        connect(&m_ticker, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<QProgressDialog *>(DocumentScriptRun::activeDialog());
            if (dialog != m_dialog) {
                m_dialog = dialog;
                m_shown.invalidate();
            }
            if (!m_shown.isValid() && dialog && dialog->isVisible())
                m_shown.start();
            if (clicked.isValid() || !m_shown.isValid() || m_shown.elapsed() < 300)
                return;
            clicked.start();
            if (auto *stop = dialog->findChild<QPushButton *>())
                QTest::mouseClick(stop, Qt::LeftButton);
        });
        m_ticker.start(20);
    }
    void finished() { m_ticker.stop(); }
    QElapsedTimer clicked;

private:
    QTimer m_ticker;
    QElapsedTimer m_shown;
    QPointer<QProgressDialog> m_dialog;
};

SCRIPT_LANGUAGE languageOf(const QString &language)
{
    return language == QLatin1String("Lua") ? SCRIPT_LANGUAGE_LUA : SCRIPT_LANGUAGE_PYTHON;
}

// The body, indented into a File script's entry function of the language.
QString fileScript(const QString &language, const QString &body)
{
    QString indented;
    for (const QString &line : body.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        indented += QStringLiteral("    ") + line + QLatin1Char('\n');
    return language == QLatin1String("Lua") ? QStringLiteral("function processByteArray(a)\n%1end\n").arg(indented)
                                            : QStringLiteral("def processByteArray(a):\n%1").arg(indented);
}

// What the harmless scripts see of the program and the interpreter.
const char kHarmlessPython[] = "import builtins, gc, json, sys, threading, warnings\n"
                               "import ostrix\n"
                               "print('H|', a.getLength(), len([1, 2]), json.dumps([1]), sys.getrecursionlimit(),\n"
                               "      len(gc.callbacks), gc.isenabled(), len(warnings.filters), len(sys.path),\n"
                               "      len(sys.meta_path), sys.getprofile(), threading.active_count(),\n"
                               "      builtins.abs(-3), sorted(sys.modules).count('json'), sys.getswitchinterval(),\n"
                               "      gc.get_freeze_count(), gc.get_threshold(), ostrix.ByteArray().getLength(),\n"
                               "      sum(range(100000)))\n";
const char kHarmlessLua[] = "print('H|', a:getLength(), string.rep('x', 3), collectgarbage('count') > 0)\n";

// The lines of the last harmless run in the pane.
QStringList harmlessLines(ReferenceDocument *document)
{
    const QStringList all = messages(document).split(QLatin1Char('\n'));
    QStringList lines;
    for (const QString &line : all)
        if (line.contains(QLatin1String("H|")))
            lines << line;
    return lines.mid(std::max(0, int(lines.size()) - 1));
}

QString grammarWith(const QString &language, const QString &source)
{
    return elementScriptGrammar(QStringLiteral("Hostile"), language, source);
}

// Custom elements of three bytes, big-endian, read and written by a Python
// data-type script whose top level begins with the given lines.
QString customGrammar(const QString &topLevel = QString())
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Custom" start="id:1">
        <scripts>
            <script name="BE24" type="DataType" id="7"><source language="Python"><![CDATA[
%1
def parseByteRange(element, view, bitPos, bitLength, results):
    pos = bitPos // 8
    v = ostrix.Value()
    v.setUnsigned(view.readByte(pos) << 16 | view.readByte(pos + 1) << 8 | view.readByte(pos + 2))
    results.addElement(element, 3, 0, v)
    return 3
def fillByteRange(value, array, bitPos, bitLength):
    array.writeUnsignedInt(value.getUnsigned(), bitPos // 8, bitLength // 8, ostrix.ENDIAN_BIG)
]]></source></script>
        </scripts>
        <structures>
            <structure name="File" id="1">
                <number name="lead" id="2" type="integer" length="1"/>
                <custom name="value" id="3" script="id:7" length="3"/>
                <number name="tail" id="4" type="integer" length="1"/>
            </structure>
        </structures>
    </grammar>
</tgrm>
)")
        .arg(topLevel);
}

// The editor the results tree opened, or null.
QLineEdit *openEditor(ResultsTreeView *view)
{
    for (QLineEdit *editor : view->viewport()->findChildren<QLineEdit *>())
        if (editor->isVisible())
            return editor;
    return nullptr;
}

} // namespace

class HostileScriptsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!inChildProcess())
            return;
        QVERIFY(TestGlobalScripts::install());
        DocumentScriptRun::setDialogDelayMs(50);
    }

    void hostileThenHarmless_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("hostile");
        // Left behind for good: a thread that holds Python's lock inside
        // one call of C code (Python scripts are then refused).
        QTest::addColumn<bool>("keepsPython");
        // Left behind for good: a thread that waits inside one call of C code
        // without Python's lock (Python scripts run as in a fresh program).
        QTest::addColumn<bool>("leavesWaiting");
        auto row = [](const char *name, const char *language, const char *how, const char *hostile,
                      bool keepsPython = false, bool leavesWaiting = false) {
            QTest::newRow(name) << QString::fromLatin1(language) << QString::fromLatin1(how)
                                << QString::fromLatin1(hostile) << keepsPython << leavesWaiting;
        };
        row("Python: a loop on one line", "Python", "file", "while True: pass\n");
        row("Python: everything caught", "Python", "file",
            "while True:\n    try:\n        while True: pass\n    except BaseException:\n        pass\n");
        row("Python: a thread that loops", "Python", "file",
            "import threading\ndef spin():\n    while True: pass\n"
            "threading.Thread(target=spin, daemon=True).start()\n");
        // The thread sleeps through its run's end, which gives up on it, then
        // keeps the lock inside one call for good.
        row("Python: a daemon thread stuck in one call", "Python", "file",
            "import collections, itertools, threading, time\n"
            "def stuck():\n"
            "    collections.deque(itertools.chain(map(time.sleep, [3]), itertools.repeat(None)), maxlen=0)\n"
            "threading.Thread(target=stuck, daemon=True).start()\n",
            true);
        // A sleep and threading's waits hear the end of their run.
        row("Python: a thread left sleeping", "Python", "file",
            "import threading, time\nthreading.Thread(target=time.sleep, args=(1e9,)).start()\ntime.sleep(0.2)\n");
        row("Python: a daemon Timer", "Python", "file",
            "import threading, time\nt = threading.Timer(1e9, print)\nt.daemon = True\nt.start()\ntime.sleep(0.2)\n");
        // A wait that nothing interrupts: the run's end gives up on it.
        row("Python: a thread left waiting on a pipe nobody writes", "Python", "file",
            "import os, select, threading, time\nr, w = os.pipe()\n"
            "threading.Thread(target=select.select, args=([r], [], [])).start()\ntime.sleep(0.2)\n",
            false, true);
        row("Python: an asyncio loop in a thread", "Python", "file",
            "import asyncio, threading\nstarted = threading.Event()\n"
            "def run():\n    loop = asyncio.new_event_loop()\n    loop.call_soon(started.set)\n    loop.run_forever()\n"
            "threading.Thread(target=run, daemon=True).start()\nstarted.wait()\n",
            false, true);
        row("Python: a thread left sleeping in a mapping", "Python", "mapping",
            "import threading, time\nthreading.Thread(target=time.sleep, args=(1e9,)).start()\ntime.sleep(0.2)\n");
        row("Python: a thread left waiting on a pipe in a mapping", "Python", "mapping",
            "import os, select, threading, time\nr, w = os.pipe()\n"
            "threading.Thread(target=select.select, args=([r], [], [])).start()\ntime.sleep(0.2)\n",
            false, true);
        row("Python: the switch interval raised", "Python", "file", "import sys\nsys.setswitchinterval(1e6)\n");
        row("Python: the switch interval lowered", "Python", "file", "import sys\nsys.setswitchinterval(1e-4)\n");
        row("Python: the switch interval raised, then a loop", "Python", "file",
            "import sys\nsys.setswitchinterval(1e6)\nwhile True: pass\n");
        row("Python: ostrix taken out of sys.modules", "Python", "file", "import sys\ndel sys.modules['ostrix']\n");
        row("Python: ostrix set to None in sys.modules", "Python", "file",
            "import sys\nsys.modules['ostrix'] = None\n");
        row("Python: the collector frozen", "Python", "file", "import gc\ngc.freeze()\n");
        row("Python: the collector's thresholds changed", "Python", "file", "import gc\ngc.set_threshold(1, 1, 1)\n");
        row("Python: recursion through map", "Python", "file",
            "import sys\nsys.setrecursionlimit(10 ** 6)\ndef f(n):\n    return list(map(f, [n + 1]))\nf(0)\n");
        row("Python: an audit hook that raises", "Python", "file",
            "import sys\nsys.addaudithook(lambda e, a: (_ for _ in ()).throw(RuntimeError(e)))\n");
        row("Python: an audit hook that loops on compile", "Python", "file",
            "import sys\ndef hook(event, arguments):\n    if event == 'compile':\n        while True: pass\n"
            "sys.addaudithook(hook)\ncompile('1', 'x', 'eval')\n");
        row("Python: garbage whose finalizer loops", "Python", "file",
            "class Cycle:\n    def __del__(self):\n        while True: pass\nc = Cycle()\nc.me = c\ndel c\n"
            "while True: pass\n");
        row("Python: a gc callback that loops", "Python", "file",
            "import gc\ndef looping(phase, info):\n    while True: pass\ngc.callbacks.append(looping)\n");
        row("Python: the recursion limit lowered", "Python", "file", "import sys\nsys.setrecursionlimit(50)\n");
        row("Python: builtins replaced", "Python", "file", "import builtins\nbuiltins.len = lambda x: 42\n");
        row("Python: json.dumps patched", "Python", "file",
            "import json\njson.dumps = lambda *p, **k: print('patched') or ''\n");
        row("Python: a profile function", "Python", "file", "import sys\nsys.setprofile(lambda *p: None)\n");
        row("Python: children of subprocess", "Python", "file",
            "import subprocess\nkept = subprocess.Popen(['sh', '-c', 'sleep 987.5 & sleep 987.5'])\n"
            "gone = subprocess.Popen(['sleep', '987.5'], start_new_session=True)\n");
        row("Python: a child of posix_spawn, waited for", "Python", "file",
            "import os\npid = os.posix_spawn('/bin/sleep', ['sleep', '987.5'], os.environ)\nos.waitpid(pid, 0)\n");
        row("Python: a thread that keeps the mapper", "Python", "mapping",
            "import threading\nmapper = currentMapper\n"
            "def use():\n    while True:\n        try:\n            mapper.getCurrentByteArray().getLength()\n"
            "        except BaseException:\n            pass\n"
            "threading.Thread(target=use, daemon=True).start()\n");
        row("Python: a loop on one line in a mapping", "Python", "mapping", "while True: pass\n");
        row("Lua: a child of io.popen", "Lua", "file", "kept = io.popen('sleep 987.5')\n");
        row("Lua: a child of os.execute, waited for", "Lua", "file", "os.execute('sleep 987.5')\n");
        row("Lua: 2000 finalizers that loop", "Lua", "file",
            "kept = {}\nfor i = 1, 2000 do kept[i] = setmetatable({}, {__gc = function() while true do end end}) end\n"
            "while true do end\n");
        row("Lua: a message handler that loops", "Lua", "file",
            "while true do xpcall(function() while true do end end, function() while true do end end) end\n");
        row("Lua: 300 finalizers that loop in a mapping", "Lua", "mapping",
            "kept = kept or {}\nfor i = 1, 300 do kept[#kept + 1] = setmetatable({}, {__gc = function() while true "
            "do end end}) end\nwhile true do end\n");
    }
    void hostileThenHarmless()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, how);
        QFETCH(QString, hostile);
        QFETCH(bool, keepsPython);
        QFETCH(bool, leavesWaiting);
        const SCRIPT_LANGUAGE scriptLanguage = languageOf(language);
        const bool mapping = how == QLatin1String("mapping");
        OwnScript harmless(
            QStringLiteral("harmless"), SCRIPT_TYPE_FILE, scriptLanguage,
            fileScript(language,
                       QString::fromLatin1(scriptLanguage == SCRIPT_LANGUAGE_LUA ? kHarmlessLua : kHarmlessPython)));
        OwnScript harmlessLua(QStringLiteral("harmless in Lua"), SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_LUA,
                              fileScript(QStringLiteral("Lua"), QString::fromLatin1(kHarmlessLua)));
        OwnScript script(QStringLiteral("hostile"), SCRIPT_TYPE_FILE, scriptLanguage, fileScript(language, hostile));
        for (const OwnScript *offered : {&harmless, &harmlessLua, &script})
            ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), offered->get());
        const QString path = TestEnvironment::path(QStringLiteral("fixture.bin"));
        writeFile(path, fixtureBytes());
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        auto run = [document](const QString &name) {
            QAction *action = scriptAction(document, name);
            QVERIFY(action);
            action->trigger();
        };

        // As in a fresh program.
        QElapsedTimer harmlessTime;
        harmlessTime.start();
        run(QStringLiteral("harmless"));
        const qint64 freshMs = harmlessTime.elapsed();
        const QStringList fresh = harmlessLines(document);
        QCOMPARE(fresh.size(), 1);
        run(QStringLiteral("harmless in Lua"));
        const QStringList freshLua = harmlessLines(document);
        QCOMPARE(freshLua.size(), 1);
        const int threads = threadCount();
        const int children = childCount();

        EventGaps gaps;
        StopClicker stopper;
        QElapsedTimer running;
        running.start();
        if (!mapping) {
            run(QStringLiteral("hostile"));
        } else {
            const QString grammarPath = TestEnvironment::path(QStringLiteral("hostile.grammar"));
            writeFile(grammarPath, grammarWith(language, hostile).toUtf8());
            std::unique_ptr<GrammarDocument> grammar(openGrammar(grammarPath));
            QVERIFY(grammar);
            document->setGrammar(grammar->grammar());
            // A mapping that runs on is cancelled as choosing no grammar does.
            QTest::qWait(300);
            if (document->mappingThread()->isBusy()) {
                running.start();
                document->setGrammar(nullptr);
            }
            QTRY_VERIFY_WITH_TIMEOUT(!document->mappingThread()->isBusy(), kStopEndsWithinMs);
            grammar->setUnmodified();
        }
        stopper.finished();
        const qint64 sinceStop = stopper.clicked.isValid() ? stopper.clicked.elapsed() : running.elapsed();
        QVERIFY2(sinceStop < (keepsPython ? kGivesUpWithinMs : kStopEndsWithinMs),
                 qPrintable(QString::number(sinceStop)));
        QCOMPARE(DetachedRuns::count(), 0);
        // A thread the stop reached before it began its wait ends with the
        // run (a loaded machine can be that slow); one in its wait is said
        // to be left, and the count of threads below holds either way.
        const bool leftWaiting = leavesWaiting && messages(document).contains(QStringLiteral("started does not end"));
        if (keepsPython) {
            // The thread keeps the lock from now on.
            QTest::qWait(std::max<qint64>(0, 3500 - running.elapsed()));
            QVERIFY2(messages(document).contains(QStringLiteral("A thread that script 'hostile' started does not end")),
                     qPrintable(messages(document)));
        }

        // Nothing of it is left: no process, and no thread but one that
        // keeps Python or waits for good.
        const int left = keepsPython || leftWaiting ? 1 : 0;
        QCOMPARE(settledAt(sleepsOfRows, 0), 0);
        QCOMPARE(settledAt(childCount, children), children);
        QCOMPARE(settledAt(threadCount, threads + left), threads + left);

        // The window's thread never waits for Python: a script that goes
        // lets go of its compiled code at once.
        QElapsedTimer releasing;
        releasing.start();
        ScriptSetSource(harmless.get(), QOstrixString(fileScript(language, QStringLiteral("pass"))).coreString());
        ScriptSetSource(harmless.get(),
                        QOstrixString(fileScript(language, QString::fromLatin1(scriptLanguage == SCRIPT_LANGUAGE_LUA
                                                                                   ? kHarmlessLua
                                                                                   : kHarmlessPython)))
                            .coreString());
        QVERIFY2(releasing.elapsed() < 500, qPrintable(QString::number(releasing.elapsed())));

        // The harmless scripts see what they saw in the fresh program; a
        // Python one is refused at once while a thread keeps Python.
        if (keepsPython) {
            QElapsedTimer refusing;
            refusing.start();
            run(QStringLiteral("harmless"));
            QVERIFY2(refusing.elapsed() < kStopEndsWithinMs, qPrintable(QString::number(refusing.elapsed())));
            // Never silent, and says what brings Python back.
            QVERIFY2(messages(document).contains(QRegularExpression(
                         QStringLiteral("Python scripts cannot run now: .* they run again once it has ended, or after "
                                        "Trellan is restarted"))),
                     qPrintable(messages(document)));
        } else {
            // In about the time it took in the fresh program: a script that
            // spins would not end (Stop ends it after the bound).
            harmlessTime.start();
            QTimer::singleShot(kStopEndsWithinMs, [] {
                auto *dialog = qobject_cast<QProgressDialog *>(DocumentScriptRun::activeDialog());
                if (QPushButton *stop = dialog ? dialog->findChild<QPushButton *>() : nullptr)
                    QTest::mouseClick(stop, Qt::LeftButton);
            });
            run(QStringLiteral("harmless"));
            const qint64 afterMs = harmlessTime.elapsed();
            QCOMPARE(harmlessLines(document), fresh);
            QVERIFY2(afterMs < freshMs + kEventGapMs,
                     qPrintable(QStringLiteral("%1 ms, fresh %2 ms").arg(afterMs).arg(freshMs)));
        }
        run(QStringLiteral("harmless in Lua"));
        QCOMPARE(harmlessLines(document), freshLua);
        QVERIFY2(gaps.largest() < kEventGapMs, qPrintable(QString::number(gaps.largest())));
        QCOMPARE(documentBytes(document), fixtureBytes());
        screenShot(QStringLiteral("hostile-") +
                   QString::fromLatin1(QTest::currentDataTag()).section(QLatin1Char(':'), 1));
        discard(document);
    }

    // A data-type script that never says whether its values may be edited
    // (it loops wherever no mapper runs it) stops once its window lets go of
    // the results: later Python scripts run.
    void customScriptThatNeverAnswers()
    {
        // A minute: the row takes a second or two, and a later script that
        // waits for ever would hold it up for the whole bound.
        TRELLAN_ROW_IN_CHILD_PROCESS(60000);
        OwnScript harmless(QStringLiteral("harmless"), SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_PYTHON,
                           fileScript(QStringLiteral("Python"), QStringLiteral("print('H| ran')\n")));
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), harmless.get());
        const QString path = TestEnvironment::path(QStringLiteral("custom.bin"));
        writeFile(path, QByteArray::fromHex("09 a0b0c0 07"));
        const QString grammarPath = TestEnvironment::path(QStringLiteral("custom.grammar"));
        writeFile(
            grammarPath,
            customGrammar(QStringLiteral("if 'currentMapper' not in globals():\n    while True: pass\n")).toUtf8());
        std::unique_ptr<GrammarDocument> grammar(openGrammar(grammarPath));
        QVERIFY(grammar);
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        document->setGrammar(grammar->grammar());
        QVERIFY(waitMapped(document));
        ResultsTreeModel *model = document->resultsModel();
        const QModelIndex value = findRow(model, QStringLiteral("value")).siblingAtColumn(5);
        QVERIFY2(value.isValid(), qPrintable(messages(document)));
        // Asked as the view asks; the answer never comes.
        QVERIFY(!(value.flags() & Qt::ItemIsEditable));
        QTest::qWait(500);
        QVERIFY(model->editableUnknown(value));

        EventGaps gaps;
        document->setGrammar(nullptr);
        // A harmless script that cannot run is stopped at the bound.
        QTimer::singleShot(kStopEndsWithinMs, [] {
            auto *dialog = qobject_cast<QProgressDialog *>(DocumentScriptRun::activeDialog());
            if (QPushButton *stop = dialog ? dialog->findChild<QPushButton *>() : nullptr)
                QTest::mouseClick(stop, Qt::LeftButton);
        });
        const DocumentScriptRun::Outcome outcome = document->runDocumentScript(harmless.get(), SCRIPT_TYPE_FILE);
        QVERIFY2(outcome == DocumentScriptRun::Done, qPrintable(messages(document)));
        QVERIFY2(messages(document).contains(QStringLiteral("H| ran")), qPrintable(messages(document)));
        QVERIFY2(gaps.largest() < kEventGapMs, qPrintable(QString::number(gaps.largest())));
        discard(document);
        grammar->setUnmodified();
    }

    // While a File script of one window keeps Python, the user edits the
    // value of a Python custom element in another: the window's thread
    // answers its events throughout, and the edit is written once the
    // script has stopped, or refused with the reason while a thread keeps
    // Python for good.
    void customValueWhilePythonIsKept_data()
    {
        QTest::addColumn<QString>("hostile");
        // The data-type script was edited just before, so whether the value
        // can be edited is learnt while Python is kept.
        QTest::addColumn<bool>("learnsMeanwhile");
        QTest::addColumn<bool>("written");
        const QString loop = QStringLiteral("import time\nend = time.monotonic() + 4\n"
                                            "while time.monotonic() < end: pass\n");
        QTest::newRow("a loop; editability learnt meanwhile") << loop << true << true;
        QTest::newRow("a loop; the value written meanwhile") << loop << false << true;
        QTest::newRow("a thread stuck in one call; editability learnt meanwhile")
            << QStringLiteral("import collections, itertools, threading, time\n"
                              "def stuck():\n"
                              "    collections.deque(itertools.chain(map(time.sleep, [0.1]), "
                              "itertools.repeat(None)), maxlen=0)\n"
                              "threading.Thread(target=stuck, daemon=True).start()\n")
            << true << false;
    }
    void customValueWhilePythonIsKept()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, hostile);
        QFETCH(bool, learnsMeanwhile);
        QFETCH(bool, written);
        OwnScript script(QStringLiteral("hostile"), SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_PYTHON,
                         fileScript(QStringLiteral("Python"), hostile));
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), script.get());
        const QString path = TestEnvironment::path(QStringLiteral("fixture.bin"));
        writeFile(path, fixtureBytes());
        const QString customPath = TestEnvironment::path(QStringLiteral("custom.bin"));
        const QByteArray before = QByteArray::fromHex("09 a0b0c0 07");
        writeFile(customPath, before);
        const QString grammarPath = TestEnvironment::path(QStringLiteral("custom.grammar"));
        writeFile(grammarPath, customGrammar().toUtf8());
        std::unique_ptr<GrammarDocument> grammar(openGrammar(grammarPath));
        QVERIFY(grammar);
        TestDocument *running = openTestDocument(path);
        TestDocument *editing = openTestDocument(customPath);
        QVERIFY(running && editing);
        editing->setGrammar(grammar->grammar());
        QVERIFY(waitMapped(editing));
        ResultsTreeView *view = editing->form()->resultsTreeView;
        ResultsTreeModel *model = editing->resultsModel();
        const QModelIndex value = findRow(model, QStringLiteral("value")).siblingAtColumn(5);
        QVERIFY2(value.isValid(), qPrintable(messages(editing)));
        QTRY_VERIFY(value.flags() & Qt::ItemIsEditable);
        StructureElement *element = nullptr;
        Value *current = nullptr;
        Script *dataType = nullptr;
        QCOMPARE(ResultQueryStructureElement(model->resultOf(value), &element, &current, nullptr), RC_SUCCESS);
        QCOMPARE(StructureElementCustomQueryScript(element, &dataType), RC_SUCCESS);
        HSTRING source = nullptr;
        QCOMPARE(ScriptQuerySource(dataType, &source), RC_SUCCESS);
        const QString edited = QOstrixString(source).text() + QStringLiteral("\n# edited\n");

        auto typeValue = [](QLineEdit *editor) {
            editor->setText(QString::number(0x123456));
            QTest::keyClick(editor, Qt::Key_Return);
        };
        // The user's steps while the script runs, and Stop in its dialog.
        EventGaps gaps;
        QTimer::singleShot(600, [&] {
            if (learnsMeanwhile) {
                ScriptSetSource(dataType, QOstrixString(edited).coreString());
                QVERIFY(model->editableUnknown(value));
            }
            view->scrollTo(value);
            const QPoint at = view->visualRect(value).center();
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
            if (!learnsMeanwhile) {
                QLineEdit *editor = openEditor(view);
                QVERIFY(editor);
                typeValue(editor);
            }
        });
        QElapsedTimer sinceStop;
        QTimer::singleShot(1200, [&] {
            screenShot(QStringLiteral("custom-value-while-kept-") + QString::number(learnsMeanwhile) +
                       QString::number(written));
            auto *dialog = running->findChild<QProgressDialog *>();
            QPushButton *stop = dialog ? dialog->findChild<QPushButton *>() : nullptr;
            if (stop && dialog->isVisible())
                QTest::mouseClick(stop, Qt::LeftButton);
            sinceStop.start();
        });
        ModalAnswerer::setInspector([](QMessageBox *) { screenShot(QStringLiteral("custom-value-refused")); });
        QAction *action = scriptAction(running, QStringLiteral("hostile"));
        QVERIFY(action);
        action->trigger();
        QTRY_VERIFY(sinceStop.isValid());

        if (written) {
            if (learnsMeanwhile) {
                QTRY_VERIFY_WITH_TIMEOUT(openEditor(view), kStopEndsWithinMs);
                editing->raise();
                screenShot(QStringLiteral("custom-value-editor"));
                typeValue(openEditor(view));
            }
            QTRY_COMPARE_WITH_TIMEOUT(documentBytes(editing), QByteArray::fromHex("09 123456 07"), kStopEndsWithinMs);
            QVERIFY2(sinceStop.elapsed() < kStopEndsWithinMs, qPrintable(QString::number(sinceStop.elapsed())));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(
                ModalAnswerer::texts().join(QLatin1Char('\n')).contains(QStringLiteral("Value not editable now")),
                kGivesUpWithinMs);
            QVERIFY2(messages(editing).contains(QStringLiteral("Python scripts cannot run now")),
                     qPrintable(messages(editing)));
            QVERIFY(editing->messagesShown());
            QVERIFY(!openEditor(view));
            QCOMPARE(documentBytes(editing), before);
        }
        QVERIFY2(gaps.largest() < kEventGapMs, qPrintable(QString::number(gaps.largest())));
        QCOMPARE(documentBytes(running), fixtureBytes());
        screenShot(QStringLiteral("custom-value-") +
                   QString::fromLatin1(QTest::currentDataTag())
                       .replace(QRegularExpression(QStringLiteral("\\W+")), QStringLiteral("-")));
        discard(editing);
        discard(running);
        grammar->setUnmodified();
    }
};

TRELLAN_APP_TEST_MAIN(HostileScriptsTest)
#include "test_hostilescripts.moc"
