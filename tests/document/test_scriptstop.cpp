// Scripts of a binary document that run long however they spend their time,
// in Lua and in Python: in calls of the interface (each a whole mapping), in
// a loop of the interpreter's C code that makes objects, in long calls of
// Lua's library (a pattern match that backtracks, a string built of a
// hundred million empty ones), or stuck inside one call of C code that
// nothing interrupts (a Python deque over an endless iterator).
//
// Run from the Script menu or the results-script box, a script that can
// hear a stop ends within half a second of Stop in its dialog, leaving the
// bytes as they were.  One stuck in C code hears nothing; closing its window
// then returns at once, and the run is left to end on its own.  The same
// scripts as element scripts of a mapping: closing the window during the run
// returns within a second.  Each row runs in a process of its own, since a
// stuck script keeps its thread (and Python's lock) until the process ends.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Helpers/DetachedRuns.h"
#include "Helpers/QOstrixString.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "TrellanDocument/DocumentScriptRun.h"
#include "TrellanDocument/DocumentSeams.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include "scriptengineapi.h"
#include "scriptmodule.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QMenuBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace mappingtest;

namespace {

// Bounds for a loaded machine: the assertion is the bound, not a hang.
constexpr int kStopAnsweredMs = 500;
constexpr int kCloseReturnsMs = 1000;
constexpr int kChildMs = 120000;

QString twoByteGrammar()
{
    return oneStructureGrammar(QStringLiteral("Busy"), QStringLiteral(R"(<number name="n" id="2" type="integer" length="2"/>)"));
}

// Mapping, again and again, a grammar of two bytes (GRAMMAR is its path).
const char kLuaMappings[] = "local g = ostrix.Grammar(ostrix.GrammarManager())\n"
                            "g:readFromFile([[GRAMMAR]])\n"
                            "local b = ostrix.ByteArray()\n"
                            "b:insertByte(0, 1) b:insertByte(0, 2)\n"
                            "local m = ostrix.StructureMapper(g, b, ostrix.LogSrc())\n"
                            "while true do m:process():getRootResult() end\n";
const char kPythonMappings[] = "g = ostrix.Grammar(ostrix.GrammarManager())\n"
                               "g.readFromFile(r'GRAMMAR')\n"
                               "b = ostrix.ByteArray()\n"
                               "b.insertByte(0, 1)\n"
                               "b.insertByte(0, 2)\n"
                               "m = ostrix.StructureMapper(g, b, ostrix.LogSrc())\n"
                               "while True:\n"
                               "    m.process().getRootResult()\n";
// One call of Lua's library that takes practically for ever or some seconds
// (it hears a stop as it works), and a loop of calls that take long each.
const char kLuaBacktracks[] = "string.find(string.rep('a', 3000), string.rep('a*', 30) .. 'b')\n";
const char kLuaBacktracksAWhile[] = "string.find(string.rep('a', 350), string.rep('a*', 3) .. 'b')\n";
const char kLuaEmptyStrings[] = "while true do local s = string.rep('', 100000000) end\n";
// Stuck in one call of C code: practically for ever.
const char kPythonBacktracksAWhile[] = "import re\nre.match(r'(a+)+b', 'a' * 27)\n";
const char kPythonSum[] = "sum(range(10**14))\n";
const char kPythonDeque[] = "import collections, itertools\n"
                            "collections.deque(itertools.repeat(None), maxlen=0)\n";

// The body indented into a function of that language.
QString function(const QString &language, const QString &header, const QString &body)
{
    QString indented;
    for (const QString &line : body.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        indented += QStringLiteral("    ") + line + QLatin1Char('\n');
    return language == QLatin1String("Lua") ? QStringLiteral("function %1\n%2end\n").arg(header, indented)
                                            : QStringLiteral("def %1:\n%2").arg(header, indented);
}

// A File script that deletes the first byte, then runs the body.
QString deletesFirstByteThen(const QString &language, const QString &body)
{
    const QString deleteFirst = language == QLatin1String("Lua") ? QStringLiteral("a:deleteRange(0, 1)\n")
                                                                 : QStringLiteral("a.deleteRange(0, 1)\n");
    return function(language, QStringLiteral("processByteArray(a)"), deleteFirst + body);
}

SCRIPT_LANGUAGE languageOf(const QString &language)
{
    return language == QLatin1String("Lua") ? SCRIPT_LANGUAGE_LUA : SCRIPT_LANGUAGE_PYTHON;
}

// Clicks Stop once the run's dialog has shown for a second.
class StopClicker : public QObject {
public:
    explicit StopClicker(int afterMs = 1000) : m_afterMs(afterMs)
    {
        connect(&m_ticker, &QTimer::timeout, this, [this] { tick(); });
        m_ticker.start(20);
    }
    QString dialogText;
    QElapsedTimer clicked;

private:
    void tick()
    {
        auto *dialog = qobject_cast<QProgressDialog *>(DocumentScriptRun::activeDialog());
        if (!m_shown.isValid() && dialog && dialog->isVisible())
            m_shown.start();
        if (clicked.isValid() || !m_shown.isValid() || m_shown.elapsed() < m_afterMs)
            return;
        dialogText = dialog ? dialog->labelText() : QString();
        screenShot(QStringLiteral("script-stop-") +
                   QString::fromLatin1(QTest::currentDataTag()).section(QLatin1Char(':'), 0, 0));
        auto *stop = dialog ? dialog->findChild<QPushButton *>() : nullptr;
        clicked.start();
        if (stop)
            QTest::mouseClick(stop, Qt::LeftButton);
    }

    int m_afterMs;
    QTimer m_ticker;
    QElapsedTimer m_shown;
};

// Gives a thread of this process almost no processor time, as a loaded
// machine may: the thread runs at the idle policy on one processor, beside a
// thread of normal policy that spins there.
class Starver {
public:
    ~Starver() { end(); }
    // The thread that spends the most processor time now (a script's loop).
    bool starveBusiestThread()
    {
        const pid_t thread = busiestThread();
        if (thread <= 0)
            return false;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(m_cpu, &one);
        sched_param idle{};
        if (sched_setaffinity(thread, sizeof one, &one) != 0 || sched_setscheduler(thread, SCHED_IDLE, &idle) != 0)
            return false;
        m_thread = thread;
        m_spinner = std::thread([this, one] {
            sched_setaffinity(0, sizeof one, &one);
            while (!m_end.load(std::memory_order_relaxed)) {
            }
        });
        return true;
    }
    bool ended() const { return m_end.load(); }
    void end()
    {
        m_end = true;
        if (m_spinner.joinable())
            m_spinner.join();
        if (m_thread > 0) {
            sched_param normal{};
            sched_setscheduler(m_thread, SCHED_OTHER, &normal);
            m_thread = 0;
        }
    }

private:
    static double cpuSeconds(const QString &task)
    {
        QFile stat(task + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return -1;
        return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
    }
    static pid_t busiestThread()
    {
        const QString tasks = QStringLiteral("/proc/self/task");
        QMap<QString, double> before;
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            before.insert(task, cpuSeconds(tasks + QLatin1Char('/') + task));
        QThread::msleep(300);
        pid_t busiest = 0;
        double most = 0;
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const double spent = cpuSeconds(tasks + QLatin1Char('/') + it.key()) - it.value();
            if (it.key().toInt() != getpid() && spent > most) {
                most = spent;
                busiest = it.key().toInt();
            }
        }
        return busiest;
    }

    int m_cpu = 0;
    pid_t m_thread = 0;
    std::atomic<bool> m_end{false};
    std::thread m_spinner;
};

// The fixture file written anew and opened in a window, the scripts offered
// as global File scripts before it opens.
TestDocument *openFixtureOffering(std::initializer_list<const OwnScript *> scripts)
{
    const QString path = TestEnvironment::path(QStringLiteral("fixture.bin"));
    writeFile(path, fixtureBytes());
    for (const OwnScript *script : scripts)
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), script->get());
    return openTestDocument(path);
}

// A File script "leaves" that leaves what the text makes, then deletes the
// first byte, and a harmless one of the same language, offered in a window
// of the fixture; the harmless one's line ("H|...") as it prints it.
struct LeavesThenHarmless {
    LeavesThenHarmless(const QString &language, const QString &leaves, const QString &harmless)
        : script(QStringLiteral("leaves"), SCRIPT_TYPE_FILE, languageOf(language),
                 leaves + deletesFirstByteThen(language, QString())),
          quiet(QStringLiteral("harmless"), SCRIPT_TYPE_FILE, languageOf(language),
                function(language, QStringLiteral("processByteArray(a)"), harmless)),
          document(openFixtureOffering({&script, &quiet}))
    {
    }
    QString runHarmless()
    {
        scriptAction(document, QStringLiteral("harmless"))->trigger();
        const QStringList lines = messages(document).split(QLatin1Char('\n')).filter(QStringLiteral("H|"));
        return lines.isEmpty() ? QString() : lines.last();
    }
    OwnScript script;
    OwnScript quiet;
    TestDocument *document;
};

} // namespace

class ScriptStopTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!inChildProcess())
            return;
        QVERIFY(TestGlobalScripts::install());
        DocumentScriptRun::setDialogDelayMs(50);
    }

    void stopFromTheDialog_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("body");
        QTest::newRow("Lua File script: mappings in a loop")
            << int(SCRIPT_TYPE_FILE) << "Lua" << QString::fromLatin1(kLuaMappings);
        QTest::newRow("Python Process Results script: mappings in a loop")
            << int(SCRIPT_TYPE_PROCESS_RESULTS) << "Python" << QString::fromLatin1(kPythonMappings);
        QTest::newRow("Python File script: sum over a range")
            << int(SCRIPT_TYPE_FILE) << "Python" << QString::fromLatin1(kPythonSum);
        QTest::newRow("Python File script: a loop on one line")
            << int(SCRIPT_TYPE_FILE) << "Python" << QStringLiteral("while True: pass\n");
        QTest::newRow("Python File script: the first interrupt swallowed by a finalizer")
            << int(SCRIPT_TYPE_FILE) << "Python"
            << QStringLiteral(
                   "class Loop:\n    def __del__(self):\n        while True: pass\nLoop()\nwhile True: pass\n");
        QTest::newRow("Python File script: a sleep of 20 seconds")
            << int(SCRIPT_TYPE_FILE) << "Python" << QStringLiteral("import time\ntime.sleep(20)\n");
        QTest::newRow("Python File script: a wait of 45 seconds for an event")
            << int(SCRIPT_TYPE_FILE) << "Python" << QStringLiteral("import threading\nthreading.Event().wait(45)\n");
        QTest::newRow("Lua File script: a pattern match that backtracks")
            << int(SCRIPT_TYPE_FILE) << "Lua" << QString::fromLatin1(kLuaBacktracks);
        QTest::newRow("Lua File script: a pattern match that backtracks for some seconds")
            << int(SCRIPT_TYPE_FILE) << "Lua" << QString::fromLatin1(kLuaBacktracksAWhile);
        QTest::newRow("Lua File script: empty strings repeated in a loop")
            << int(SCRIPT_TYPE_FILE) << "Lua" << QString::fromLatin1(kLuaEmptyStrings);
    }
    // Stop in the dialog ends the run within half a second of the press; the
    // bytes stay as they were, although the script changed its copy first.
    void stopFromTheDialog()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(int, type);
        QFETCH(QString, language);
        QFETCH(QString, body);
        const QString path = TestEnvironment::path(QStringLiteral("fixture.records"));
        const QString grammarPath = TestEnvironment::path(QStringLiteral("two.grammar"));
        writeFile(path, fixtureBytes());
        writeFile(grammarPath, twoByteGrammar().toUtf8());
        body.replace(QStringLiteral("GRAMMAR"), grammarPath);
        const bool file = type == SCRIPT_TYPE_FILE;
        const QString source =
            file ? deletesFirstByteThen(language, body) : function(language, QStringLiteral("processResult(r)"), body);
        OwnScript script(QStringLiteral("busy"), static_cast<SCRIPT_TYPE>(type), languageOf(language), source);
        ScriptCollectionAddScript(TestGlobalScripts::of(type), script.get());
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        std::unique_ptr<GrammarDocument> grammar;
        QAction *run = nullptr;
        if (file) {
            run = scriptAction(document, QStringLiteral("busy"));
        } else {
            grammar.reset(openGrammar(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar")));
            QVERIFY(grammar);
            document->setGrammar(grammar->grammar());
            QVERIFY(waitMapped(document));
            QComboBox *box = document->form()->comboBoxResultsScript;
            box->setCurrentIndex(box->findText(QStringLiteral("busy")));
            run = document->form()->actionProcessResults;
            QVERIFY(run->isEnabled());
        }
        QVERIFY(run);
        StopClicker stopper;
        run->trigger();
        QVERIFY(stopper.clicked.isValid());
        const qint64 afterStop = stopper.clicked.elapsed();
        QCOMPARE(stopper.dialogText, QStringLiteral("Running script 'busy'..."));
        QVERIFY2(afterStop < kStopAnsweredMs, qPrintable(QString::number(afterStop)));
        const QString pane = messages(document);
        QVERIFY2(pane.contains(QStringLiteral("Script 'busy' was stopped")), qPrintable(pane));
        QCOMPARE(documentBytes(document), fixtureBytes());
        QCOMPARE(DetachedRuns::count(), 0);
        discard(document);
    }

    void cleanUpBounded_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("leaves");
        QTest::addColumn<QString>("harmless");
        QTest::newRow("Lua: 2000 finalizers that loop")
            << "Lua"
            << "kept = {}\n"
               "for i = 1, 2000 do kept[i] = setmetatable({}, {__gc = function() while true do end end}) end\n"
            << "print('H|', a:getLength(), string.rep('x', 3), collectgarbage('count') > 0)\n";
        QTest::newRow("Python: a finalizer that loops")
            << "Python"
            << "class Loop:\n    def __del__(self):\n        while True: pass\nkept = Loop()\n"
            << "import gc, sys, threading\n"
               "print('H|', a.getLength(), len(gc.garbage), gc.isenabled(), threading.active_count(),\n"
               "      sys.getswitchinterval(), sum(range(100000)))\n";
        const QString luaHarmless =
            QStringLiteral("print('H|', a:getLength(), string.rep('x', 3), collectgarbage('count') > 0)\n");
        const QString pythonHarmless =
            QStringLiteral("import gc, sys, threading\n"
                           "print('H|', a.getLength(), len(gc.garbage), gc.isenabled(), threading.active_count(),\n"
                           "      sys.getswitchinterval(), sum(range(100000)))\n");
        QTest::newRow("Python: a finalizer that sleeps for 20 seconds")
            << "Python"
            << "import time\nclass Sleeps:\n    def __del__(self, sleep=time.sleep):\n        sleep(20)\n"
               "kept = Sleeps()\n"
            << pythonHarmless;
        QTest::newRow("Python: a finalizer that waits 45 seconds for an event")
            << "Python"
            << "import threading\nclass Waits:\n    def __del__(self, Event=threading.Event):\n"
               "        Event().wait(45)\nkept = Waits()\n"
            << pythonHarmless;
        QTest::newRow("Lua: a finalizer that runs a command of 30 seconds")
            << "Lua"
            << "kept = setmetatable({}, {__gc = function() os.execute('sleep 30') end})\n"
            << luaHarmless;
        QTest::newRow("Lua: a finalizer inside one long replacement")
            << "Lua"
            << "kept = setmetatable({}, {__gc = function() local s = ('x'):rep(20000):gsub('', ('%0'):rep(200000)) "
               "end})\n"
            << luaHarmless;
        QTest::newRow("Python: finalizers that catch the stop")
            << "Python"
            << "class Loop:\n    def __del__(self):\n        while True:\n            try:\n"
               "                while True: pass\n            except BaseException:\n                pass\n"
               "kept = [Loop() for i in range(100)]\n"
            << "import gc, sys, threading\n"
               "print('H|', a.getLength(), len(gc.garbage), gc.isenabled(), threading.active_count(),\n"
               "      sys.getswitchinterval(), sum(range(100000)))\n";
    }
    // A File script whose run has ended leaves objects whose finalizers loop
    // or wait inside one call (kept in its globals, so they run as the run is
    // cleaned up; what a Python finalizer calls it holds itself, as the
    // globals go meanwhile): the dialog says that the script has ended and is
    // cleaned up after, the clean-up is stopped once its bound has passed, as
    // Stop would stop it (the sleep, the wait and the command end with it),
    // and the pane says so.  A harmless script then sees what it saw in the
    // fresh program.
    void cleanUpBounded()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, leaves);
        QFETCH(QString, harmless);
        LeavesThenHarmless run(language, leaves, harmless);
        TestDocument *document = run.document;
        QVERIFY(document);
        const QString fresh = run.runHarmless();
        QVERIFY2(!fresh.isEmpty(), qPrintable(messages(document)));

        // What the dialog says a second in; a clean-up that runs on past
        // twice its bound is stopped, and fails the row.
        QString dialogText;
        QElapsedTimer running;
        QTimer look;
        connect(&look, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<QProgressDialog *>(DocumentScriptRun::activeDialog());
            if (!dialog)
                return;
            if (dialogText.isEmpty() && running.elapsed() >= 1000) {
                dialogText = dialog->labelText();
                screenShot(QStringLiteral("script-clean-up-") + language);
            }
            if (running.elapsed() >= 2 * SCRIPT_ENGINE_CLEAN_UP_MS)
                if (auto *stop = dialog->findChild<QPushButton *>())
                    QTest::mouseClick(stop, Qt::LeftButton);
        });
        look.start(20);
        running.start();
        const DocumentScriptRun::Outcome outcome = document->runDocumentScript(run.script.get(), SCRIPT_TYPE_FILE);
        const qint64 ran = running.elapsed();
        look.stop();
        const QString pane = messages(document);
        QVERIFY2(ran < SCRIPT_ENGINE_CLEAN_UP_MS + 1000, qPrintable(QString::number(ran) + QLatin1Char('\n') + pane));
        QCOMPARE(dialogText, QStringLiteral("Script 'leaves' has ended; cleaning up after it..."));
        QCOMPARE(outcome, DocumentScriptRun::Stopped);
        QVERIFY2(pane.contains(QStringLiteral("Script 'leaves' ended, but its clean-up was stopped after 2 seconds")),
                 qPrintable(pane));
        QVERIFY2(pane.contains(QStringLiteral("Script 'leaves' was stopped; the file is unchanged")), qPrintable(pane));
        QCOMPARE(documentBytes(document), fixtureBytes());
        screenShot(QStringLiteral("script-clean-up-stopped-") + language);

        QCOMPARE(run.runHarmless(), fresh);
        QCOMPARE(DetachedRuns::count(), 0);
        discard(document);
    }

    void cleanUpLeftInOneCall_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("leaves");
        QTest::newRow("Python: a finalizer that opens a pipe nobody writes")
            << "Python"
            << "import os\nclass Opens:\n    def __del__(self, os=os):\n"
               "        os.close(os.open(r'FIFO', os.O_RDONLY))\nkept = Opens()\n";
        QTest::newRow("Lua: a finalizer that opens a pipe nobody writes")
            << "Lua"
            << "kept = setmetatable({}, {__gc = function() io.open([[FIFO]], 'r'):close() end})\n";
    }
    // A clean-up whose finalizer waits inside one call that nothing
    // interrupts (the open of a named pipe that nobody writes): a second
    // after its bound has passed, the window stops waiting,
    // the run counts as stopped and the pane says that its clean-up has not
    // ended and is left to end on its own.  When the call returns, the
    // clean-up ends stopped and says when; a harmless script then sees what it
    // sees in a fresh program.
    void cleanUpLeftInOneCall()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, leaves);
        const QString fifo = TestEnvironment::path(QStringLiteral("nobody-writes"));
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        leaves.replace(QStringLiteral("FIFO"), fifo);
        const QString harmless = language == QLatin1String("Lua")
                                     ? QStringLiteral("print('H|', a:getLength(), string.rep('x', 3))\n")
                                     : QStringLiteral("import threading\nprint('H|', a.getLength(), "
                                                      "threading.active_count(), sum(range(100000)))\n");
        LeavesThenHarmless run(language, leaves, harmless);
        TestDocument *document = run.document;
        QVERIFY(document);
        const QString fresh = run.runHarmless();
        QVERIFY2(!fresh.isEmpty(), qPrintable(messages(document)));

        QElapsedTimer running;
        running.start();
        const DocumentScriptRun::Outcome outcome = document->runDocumentScript(run.script.get(), SCRIPT_TYPE_FILE);
        const qint64 ran = running.elapsed();
        QString pane = messages(document);
        QCOMPARE(outcome, DocumentScriptRun::Stopped);
        QVERIFY2(ran < SCRIPT_ENGINE_CLEAN_UP_MS + 2 * kCloseReturnsMs,
                 qPrintable(QString::number(ran) + QLatin1Char('\n') + pane));
        QVERIFY2(pane.contains(QStringLiteral("Script 'leaves' ended, but its clean-up was stopped after 2 seconds "
                                              "and has not ended: it waits inside one call of its interpreter, and "
                                              "is left to end on its own")),
                 qPrintable(pane));
        QVERIFY2(pane.contains(QStringLiteral("Script 'leaves' was stopped; the file is unchanged")), qPrintable(pane));
        QCOMPARE(documentBytes(document), fixtureBytes());
        QVERIFY(!document->isModified());
        QCOMPARE(DetachedRuns::count(), 1);
        screenShot(QStringLiteral("script-clean-up-left-") + language);

        // Another program opens the pipe: the call returns, the clean-up
        // hears its stop and ends, and says so.
        QTest::qWait(1000);
        const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
        QVERIFY(writer >= 0);
        ::close(writer);
        QTRY_COMPARE_WITH_TIMEOUT(DetachedRuns::count(), 0, 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(messages(document).contains(
                                      QStringLiteral("Script 'leaves' ended, but its clean-up was stopped only after")),
                                  qPrintable(messages(document)), 5000);
        pane = messages(document);
        QVERIFY2(pane.contains(QStringLiteral("it waited inside one call past the 2 seconds it may take")),
                 qPrintable(pane));
        QCOMPARE(documentBytes(document), fixtureBytes());
        QCOMPARE(run.runHarmless(), fresh);
        discard(document);
    }

    void stopInsideOneCall_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("body");
        QTest::newRow("Python: a regular expression that backtracks for some seconds")
            << "Python" << QString::fromLatin1(kPythonBacktracksAWhile);
    }
    // Stop while a File script is inside one call that nothing interrupts,
    // after it deleted a byte: once the call returns, the script may end as
    // if nothing happened; the run is stopped all the same and its change
    // never reaches the bytes.
    void stopInsideOneCall()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, body);
        const QString source = deletesFirstByteThen(language, body);
        OwnScript script(QStringLiteral("slow"), SCRIPT_TYPE_FILE, languageOf(language), source);
        TestDocument *document = openFixtureOffering({&script});
        QVERIFY(document);
        QAction *run = scriptAction(document, QStringLiteral("slow"));
        QVERIFY(run);
        StopClicker stopper(200);
        run->trigger();
        QVERIFY(stopper.clicked.isValid());
        // The call returned and the run ended: nothing was left running.
        QCOMPARE(DetachedRuns::count(), 0);
        const QString pane = messages(document);
        QVERIFY2(pane.contains(QStringLiteral("Script 'slow' was stopped; the file is unchanged")), qPrintable(pane));
        QVERIFY(!document->isModified());
        QCOMPARE(documentBytes(document), fixtureBytes());
        discard(document);
    }

    void closeWhileStuck_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("body");
        QTest::newRow("Python: a deque over an endless iterator") << "Python" << QString::fromLatin1(kPythonDeque);
    }
    // A File script stuck in one call hears no Stop; File > Close closes its
    // window at once all the same, and the run is left to end on its own:
    // what it did to its copy never reaches the bytes.
    void closeWhileStuck()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, body);
        const QString source = deletesFirstByteThen(language, body);
        OwnScript script(QStringLiteral("stuck"), SCRIPT_TYPE_FILE, languageOf(language), source);
        // A script run before, whose compiled code goes with it later.
        const QString printLength = language == QLatin1String("Lua") ? QStringLiteral("print(a:getLength())")
                                                                     : QStringLiteral("print(a.getLength())");
        auto quick =
            std::make_unique<OwnScript>(QStringLiteral("quick"), SCRIPT_TYPE_FILE, languageOf(language),
                                        function(language, QStringLiteral("processByteArray(a)"), printLength));
        TestDocument *document = openFixtureOffering({&script, quick.get()});
        QVERIFY(document);
        scriptAction(document, QStringLiteral("quick"))->trigger();
        QVERIFY2(messages(document).contains(QStringLiteral(": '64'")), qPrintable(messages(document)));
        QAction *run = scriptAction(document, QStringLiteral("stuck"));
        QVERIFY(run);
        StopClicker stopper(500);
        bool told = false;
        QElapsedTimer closing;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            if (closing.isValid() || !stopper.clicked.isValid() || stopper.clicked.elapsed() < 1000)
                return;
            // The dialog went with Stop; the window serves the user again,
            // and its pane says why the script has not ended.
            screenShot(QStringLiteral("script-stuck-after-stop-") + language);
            told = messages(document).contains(QStringLiteral("Script 'stuck' does not answer Stop yet"));
            closing.start();
            document->menuForm()->actionClose->trigger();
        });
        closer.start(20);
        run->trigger();
        QVERIFY(closing.isValid());
        QVERIFY(told);
        const qint64 closed = closing.elapsed();
        QVERIFY2(closed < kCloseReturnsMs, qPrintable(QString::number(closed)));
        // The window goes at the next turn of the event loop.
        QPointer<TestDocument> alive(document);
        QVERIFY(!document->isVisible());
        QCOMPARE(DetachedRuns::count(), 1);
        QCOMPARE(documentBytes(document), fixtureBytes());
        QCOMPARE(readFile(TestEnvironment::path(QStringLiteral("fixture.bin"))), fixtureBytes());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!alive);
        // A script that goes lets go of its code without waiting for the
        // interpreter, which a stuck Python script keeps.
        QElapsedTimer releasing;
        releasing.start();
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), quick->get());
        quick.reset();
        QVERIFY2(releasing.elapsed() < kCloseReturnsMs, qPrintable(QString::number(releasing.elapsed())));
    }

    void closeWithoutStop_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("body");
        QTest::newRow("Lua: a loop") << "Lua"
                                     << "while true do end\n";
        QTest::newRow("Python: a loop") << "Python"
                                        << "while True:\n    pass\n";
    }
    // Closing the window of a running script without pressing Stop: the
    // window closes at once, and the run it let go of is stopped all the
    // same, so that it ends within two seconds rather than never.
    void closeWithoutStop()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, body);
        OwnScript script(QStringLiteral("loop"), SCRIPT_TYPE_FILE, languageOf(language),
                         function(language, QStringLiteral("processByteArray(a)"), body));
        TestDocument *document = openFixtureOffering({&script});
        QVERIFY(document);
        QElapsedTimer closing;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            auto *dialog = DocumentScriptRun::activeDialog();
            if (closing.isValid() || !dialog || !dialog->isVisible())
                return;
            closing.start();
            document->menuForm()->actionClose->trigger();
        });
        closer.start(300);
        scriptAction(document, QStringLiteral("loop"))->trigger();
        QVERIFY(closing.isValid());
        QVERIFY2(closing.elapsed() < kCloseReturnsMs, qPrintable(QString::number(closing.elapsed())));
        QElapsedTimer ending;
        ending.start();
        QTRY_COMPARE_WITH_TIMEOUT(DetachedRuns::count(), 0, kChildMs / 4);
        QVERIFY2(ending.elapsed() < kStopAnsweredMs, qPrintable(QString::number(ending.elapsed())));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void closeWhileMapping_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("stuck");
        QTest::newRow("Lua: mappings in a loop") << "Lua" << QString::fromLatin1(kLuaMappings) << false;
        QTest::newRow("Python: mappings in a loop") << "Python" << QString::fromLatin1(kPythonMappings) << false;
        QTest::newRow("Python: sum over a range") << "Python" << QString::fromLatin1(kPythonSum) << false;
        QTest::newRow("Lua: a pattern match that backtracks") << "Lua" << QString::fromLatin1(kLuaBacktracks) << false;
        QTest::newRow("Lua: empty strings repeated in a loop")
            << "Lua" << QString::fromLatin1(kLuaEmptyStrings) << false;
        QTest::newRow("Lua: a pattern match that backtracks for some seconds")
            << "Lua" << QString::fromLatin1(kLuaBacktracksAWhile) << false;
        QTest::newRow("Python: a deque over an endless iterator")
            << "Python" << QString::fromLatin1(kPythonDeque) << true;
    }
    // Closing the window during a mapping whose element script runs long
    // returns within a second.  A run that hears the stop ends soon after;
    // one stuck in C code goes on without its window (and its grammar's
    // window), holding what it reads, and goes when it ends.
    void closeWhileMapping()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, source);
        QFETCH(bool, stuck);
        GrammarDocument *grammar = nullptr;
        TestDocument *document = nullptr;
        startBusyMapping(language, source, &grammar, &document);
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer closing;
        closing.start();
        discard(document);
        const qint64 closed = closing.elapsed();
        QVERIFY2(closed < kCloseReturnsMs, qPrintable(QString::number(closed)));
        grammar->setUnmodified();
        delete grammar;
        if (stuck) {
            QTest::qWait(200);
            QCOMPARE(DetachedRuns::count(), 1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(DetachedRuns::count(), 0, kChildMs / 2);
        }
    }

    void editGrammarWhileStuck_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("stuck");
        QTest::newRow("Python: a deque over an endless iterator")
            << "Python" << QString::fromLatin1(kPythonDeque) << true;
        QTest::newRow("Lua: a pattern match that backtracks for some seconds")
            << "Lua" << QString::fromLatin1(kLuaBacktracksAWhile) << false;
    }
    // The grammar's editor tells the window before each change, and the run
    // reading the grammar stops first; a run whose element script is stuck in
    // one call hears no stop, and the edit goes on within a second all the
    // same.  The edited grammar maps once that run has ended, its results
    // dropped.
    void editGrammarWhileStuck()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, source);
        QFETCH(bool, stuck);
        GrammarDocument *grammar = nullptr;
        TestDocument *document = nullptr;
        startBusyMapping(language, source, &grammar, &document);
        if (QTest::currentTestFailed())
            return;
        ReceivedSignals<bool> runs(document->mappingThread(), &MappingThread::mappingResults);
        auto notify = [](HGRAMMAR, GRAMMAR_CHANGE_DATA *, void *context) -> RC {
            static_cast<ReferenceDocument *>(context)->grammarModified();
            return RC_SUCCESS;
        };
        QCOMPARE(GrammarAddChangeCallback(grammar->grammar(), notify, document), RC_SUCCESS);
        QElapsedTimer editing;
        editing.start();
        QOstrixString author(QStringLiteral("someone else"));
        QCOMPARE(GrammarSetAuthor(grammar->grammar(), author.coreString()), RC_SUCCESS);
        const qint64 edited = editing.elapsed();
        QCOMPARE(GrammarRemoveChangeCallback(grammar->grammar(), notify, document), RC_SUCCESS);
        QVERIFY2(edited < kCloseReturnsMs, qPrintable(QString::number(edited)));
        // A run that heard the stop may have ended already.
        if (stuck)
            QVERIFY(document->mappingThread()->isBusy());
        QVERIFY(!document->results());
        if (!stuck) {
            // The stopped run, then the edited grammar's.
            QVERIFY(waitMapped(document, kChildMs / 2));
            QCOMPARE(runs.count(), 2);
        }
        QElapsedTimer closing;
        closing.start();
        discard(document);
        QVERIFY2(closing.elapsed() < kCloseReturnsMs, qPrintable(QString::number(closing.elapsed())));
        grammar->setUnmodified();
        delete grammar;
    }

    void grammarScript_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        QTest::newRow("Lua: a loop") << "Lua"
                                     << "function processGrammar(g)\n"
                                        "    g:setDescription('changed by the script')\n"
                                        "    while true do end\n"
                                        "end\n";
        QTest::newRow("Python: a loop") << "Python"
                                        << "def processGrammar(g):\n"
                                           "    g.setDescription('changed by the script')\n"
                                           "    while True:\n"
                                           "        pass\n";
    }
    // A grammar window's Grammar script that loops runs off the GUI thread:
    // the program goes on serving events, the dialog with Stop shows over
    // the window, and the window takes no edit of the grammar meanwhile.
    // Stop ends the run within two seconds; what the script changed before
    // is the window's (modified), and the window is the user's again.
    void grammarScript()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, source);
        OwnScript script(QStringLiteral("busy"), SCRIPT_TYPE_GRAMMAR, languageOf(language), source);
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_GRAMMAR), script.get());
        // A binary window maps with the grammar.
        TestDocument *document = nullptr;
        GrammarDocument *grammar = nullptr;
        QVERIFY(openMappedRecords(4, &document, &grammar));
        grammar->resize(900, 600);
        grammar->show();
        QVERIFY(!grammar->isModified());
        StopClicker stopper;
        int ticks = 0;
        bool seen = false, editable = true, menusOpen = true, inserted = true;
        QString refusal;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            ++ticks;
            auto *dialog = DocumentScriptRun::activeDialog();
            if (seen || !dialog || !dialog->isVisible())
                return;
            seen = true;
            editable = grammar->findChild<QTreeView *>(QStringLiteral("grammarTreeView"))->isEnabled();
            menusOpen = grammar->menuBar()->isEnabled();
            // Nor does the binary window edit the grammar meanwhile.
            inserted = document->insertElementForSelection(ELEMENT_NUMBER, QStringLiteral("n"), nullptr, nullptr);
            refusal = document->lastGrammarEditRefusal();
        });
        watch.start(20);
        QVERIFY(chooseScript(grammar, QStringLiteral("busy")));
        QVERIFY(stopper.clicked.isValid());
        const qint64 afterStop = stopper.clicked.elapsed();
        QCOMPARE(stopper.dialogText, QStringLiteral("Running script 'busy'..."));
        QVERIFY2(afterStop < kStopAnsweredMs, qPrintable(QString::number(afterStop)));
        // About 50 ticks in the second the script ran; a busy machine skips some.
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
        QVERIFY(seen);
        QVERIFY(!editable);
        QVERIFY(!menusOpen);
        QVERIFY(!inserted);
        QCOMPARE(refusal, QStringLiteral(
                              "The grammar can't be changed here while one of its scripts runs in its grammar window"));
        const QString pane = messages(grammar);
        QVERIFY2(pane.contains(QStringLiteral("Script 'busy' was stopped")), qPrintable(pane));
        HSTRING description = nullptr;
        QCOMPARE(GrammarQueryDescription(grammar->grammar(), &description), RC_SUCCESS);
        QCOMPARE(QOstrixString(description).text(), QStringLiteral("changed by the script"));
        screenShot(QStringLiteral("grammar-script-stopped-") + language);
        QVERIFY(grammar->isModified());
        QVERIFY(grammar->findChild<QTreeView *>(QStringLiteral("grammarTreeView"))->isEnabled());
        QVERIFY(grammar->menuBar()->isEnabled());
        QCOMPARE(DetachedRuns::count(), 0);
        // The binary window maps the changed grammar again.
        QVERIFY(waitMapped(document));
        discard(document);
        grammar->setUnmodified();
        delete grammar;
    }

    void grammarScriptEnds_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("changes");
        QTest::newRow("Lua: adds a structure") << "Lua"
                                               << "function processGrammar(g)\n"
                                                  "    local s = ostrix.Structure(g)\n"
                                                  "    s:setName('Added by the script')\n"
                                                  "    g:addStructure(s)\n"
                                                  "end\n"
                                               << true;
        QTest::newRow("Python: adds a structure") << "Python"
                                                  << "def processGrammar(g):\n"
                                                     "    s = ostrix.Structure(g)\n"
                                                     "    s.setName('Added by the script')\n"
                                                     "    g.addStructure(s)\n"
                                                  << true;
        QTest::newRow("Lua: only reads") << "Lua"
                                         << "function processGrammar(g)\n"
                                            "    print(g:getStructureCount())\n"
                                            "end\n"
                                         << false;
    }
    // A Grammar script that ends: what it changed shows in the window's tree
    // and marks the window modified; one that only reads leaves it as it was.
    void grammarScriptEnds()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, language);
        QFETCH(QString, source);
        QFETCH(bool, changes);
        OwnScript script(QStringLiteral("once"), SCRIPT_TYPE_GRAMMAR, languageOf(language), source);
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_GRAMMAR), script.get());
        GrammarDocument *grammar = openGrammar(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar"));
        QVERIFY(grammar);
        grammar->show();
        QVERIFY(chooseScript(grammar, QStringLiteral("once")));
        const QString pane = messages(grammar);
        QVERIFY2(!pane.contains(QStringLiteral("failed")), qPrintable(pane));
        QCOMPARE(grammar->isModified(), changes);
        QAbstractItemModel *model = grammar->findChild<QTreeView *>(QStringLiteral("grammarTreeView"))->model();
        auto structureRows = [model] {
            QStringList names;
            for (int row = 0; row < model->rowCount(); ++row)
                names << model->index(row, 0).data().toString();
            return names;
        };
        QTRY_COMPARE(structureRows().contains(QStringLiteral("Added by the script")), changes);
        grammar->setUnmodified();
        delete grammar;
    }

    // A grammar window whose Grammar script is stuck in one call closes at
    // once all the same; the run goes on without it, holding the grammar,
    // and the window asked no question of saving the grammar it changes.
    void grammarScriptClosedWhileStuck()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        const QString source =
            function(QStringLiteral("Python"), QStringLiteral("processGrammar(g)"), QString::fromLatin1(kPythonDeque));
        OwnScript script(QStringLiteral("stuck"), SCRIPT_TYPE_GRAMMAR, SCRIPT_LANGUAGE_PYTHON, source);
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_GRAMMAR), script.get());
        QPointer<GrammarDocument> grammar =
            openGrammar(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar"));
        QVERIFY(grammar);
        grammar->setAttribute(Qt::WA_DeleteOnClose);
        grammar->show();
        QElapsedTimer closing;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            auto *dialog = DocumentScriptRun::activeDialog();
            if (closing.isValid() || !dialog || !dialog->isVisible())
                return;
            closing.start();
            grammar->close();
        });
        closer.start(300);
        QVERIFY(chooseScript(grammar, QStringLiteral("stuck")));
        QVERIFY(closing.isValid());
        QVERIFY2(closing.elapsed() < kCloseReturnsMs, qPrintable(QString::number(closing.elapsed())));
        QCOMPARE(DetachedRuns::count(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!grammar);
    }

    // A script that would answer Stop at once, but whose thread the machine
    // gives almost no processor time: the window does not say that it is
    // stuck inside one call, and the run ends, stopped, once it gets time.
    void starvedScriptIsNotCalledStuck()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        // Much to let go of at the end, so that the stopped run takes a while
        // on a thread that gets little time.
        const QString source = QStringLiteral("function processByteArray(a)\n"
                                              "    local kept = {}\n"
                                              "    for i = 1, 1000000 do kept[i] = {} end\n"
                                              "    local step = coroutine.wrap(function()\n"
                                              "        while true do coroutine.yield() end\n"
                                              "    end)\n"
                                              "    while true do step() end\n"
                                              "end\n");
        OwnScript script(QStringLiteral("coroutines"), SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_LUA, source);
        TestDocument *document = openFixtureOffering({&script});
        QVERIFY(document);
        QAction *run = scriptAction(document, QStringLiteral("coroutines"));
        QVERIFY(run);
        Starver starver;
        QElapsedTimer shown, stopped;
        QString told;
        QTimer steps;
        connect(&steps, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<QProgressDialog *>(DocumentScriptRun::activeDialog());
            if (!shown.isValid() && dialog && dialog->isVisible())
                shown.start();
            if (!shown.isValid())
                return;
            if (!stopped.isValid() && shown.elapsed() >= 1500) {
                QVERIFY(starver.starveBusiestThread());
                auto *stop = dialog ? dialog->findChild<QPushButton *>() : nullptr;
                QVERIFY(stop);
                stopped.start();
                QTest::mouseClick(stop, Qt::LeftButton);
            } else if (stopped.isValid() && !starver.ended() && stopped.elapsed() >= 1500) {
                told = messages(document);
                starver.end();
            }
        });
        steps.start(20);
        // Should the steps fail, the run is let go of in the end.
        QTimer::singleShot(kChildMs / 2, [document] { DocumentScriptRun::windowClosing(document); });
        run->trigger();
        starver.end();
        QVERIFY(stopped.isValid());
        QVERIFY2(!told.isEmpty(), "the run ended before the check");
        QVERIFY2(!told.contains(QStringLiteral("does not answer Stop yet")), qPrintable(told));
        const QString pane = messages(document);
        QVERIFY2(pane.contains(QStringLiteral("Script 'coroutines' was stopped")), qPrintable(pane));
        QCOMPARE(documentBytes(document), fixtureBytes());
        discard(document);
    }

private:
    // The fixture mapped by a grammar whose element script runs the source
    // (GRAMMAR in it names a grammar of two bytes); the run is busy.
    void startBusyMapping(const QString &language, QString source, GrammarDocument **grammar, TestDocument **document)
    {
        const QString path = TestEnvironment::path(QStringLiteral("fixture.bin"));
        const QString twoPath = TestEnvironment::path(QStringLiteral("two.grammar"));
        const QString grammarPath = TestEnvironment::path(QStringLiteral("busy.grammar"));
        writeFile(path, fixtureBytes());
        writeFile(twoPath, twoByteGrammar().toUtf8());
        source.replace(QStringLiteral("GRAMMAR"), twoPath);
        writeFile(grammarPath, elementScriptGrammar(QStringLiteral("Busy"), language, source).toUtf8());
        *grammar = openGrammar(grammarPath);
        QVERIFY(*grammar);
        *document = openTestDocument(path);
        QVERIFY(*document);
        (*document)->setGrammar((*grammar)->grammar());
        QTest::qWait(300);
        QVERIFY((*document)->mappingThread()->isBusy());
    }
};

TRELLAN_APP_TEST_MAIN(ScriptStopTest)
#include "test_scriptstop.moc"
