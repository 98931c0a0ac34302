// Scripts of a binary document that run long however they spend their time,
// in Lua and in Python: in calls of the interface (each a whole mapping), in
// a loop of the interpreter's C code that makes objects, or stuck inside one
// call of C code that nothing interrupts (a pattern match that backtracks,
// a deque over an endless iterator).
//
// Run from the Script menu or the results-script box, a script that can
// hear a stop ends within two seconds of Stop in its dialog, leaving the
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

#include "scriptmodule.h"

#include <QAction>
#include <QComboBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace mappingtest;

namespace {

// Bounds for a loaded machine: the assertion is the bound, not a hang.
constexpr int kStopAnsweredMs = 2000;
constexpr int kCloseReturnsMs = 1000;
constexpr int kChildMs = 120000;

// A grammar of one structure of elements.
QString grammarText(const QString &elements)
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Busy" start="id:1">
        <structures>
            <structure name="File" id="1">
                %1
            </structure>
        </structures>
    </grammar>
</tgrm>
)")
        .arg(elements);
}

QString twoByteGrammar()
{
    return grammarText(QStringLiteral(R"(<number name="n" id="2" type="integer" length="2"/>)"));
}

QString elementGrammar(const QString &language, const QString &source)
{
    return grammarText(QStringLiteral(R"(<number name="a" id="2" type="integer" length="1"/>
                <scriptelement name="busy" id="3"><script name="busy" type="Element"><source language="%1"><![CDATA[%2]]></source></script></scriptelement>
                <number name="b" id="4" type="integer" length="1"/>)")
                           .arg(language, source));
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
// Stuck in one call of C code: practically for ever, or for some seconds.
const char kLuaBacktracks[] = "string.find(string.rep('a', 3000), string.rep('a*', 30) .. 'b')\n";
const char kLuaBacktracksAWhile[] = "string.find(string.rep('a', 350), string.rep('a*', 3) .. 'b')\n";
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
    }
    // Stop in the dialog ends the run within two seconds; the bytes stay as
    // they were, although the script changed its copy first.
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
            file ? function(language, QStringLiteral("processByteArray(a)"),
                            (language == QLatin1String("Lua") ? QStringLiteral("a:deleteRange(0, 1)\n")
                                                              : QStringLiteral("a.deleteRange(0, 1)\n")) +
                                body)
                 : function(language, QStringLiteral("processResult(r)"), body);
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

    void closeWhileStuck_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("body");
        QTest::newRow("Lua: a pattern match that backtracks") << "Lua" << QString::fromLatin1(kLuaBacktracks);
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
        const QString path = TestEnvironment::path(QStringLiteral("fixture.bin"));
        writeFile(path, fixtureBytes());
        const QString deleteFirst = language == QLatin1String("Lua") ? QStringLiteral("a:deleteRange(0, 1)\n")
                                                                     : QStringLiteral("a.deleteRange(0, 1)\n");
        const QString source = function(language, QStringLiteral("processByteArray(a)"), deleteFirst + body);
        OwnScript script(QStringLiteral("stuck"), SCRIPT_TYPE_FILE, languageOf(language), source);
        // A script run before, whose compiled code goes with it later.
        const QString printLength = language == QLatin1String("Lua") ? QStringLiteral("print(a:getLength())")
                                                                     : QStringLiteral("print(a.getLength())");
        auto quick =
            std::make_unique<OwnScript>(QStringLiteral("quick"), SCRIPT_TYPE_FILE, languageOf(language),
                                        function(language, QStringLiteral("processByteArray(a)"), printLength));
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), script.get());
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), quick->get());
        TestDocument *document = openTestDocument(path);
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
        QCOMPARE(readFile(path), fixtureBytes());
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

    void closeWhileMapping_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("stuck");
        QTest::newRow("Lua: mappings in a loop") << "Lua" << QString::fromLatin1(kLuaMappings) << false;
        QTest::newRow("Python: mappings in a loop") << "Python" << QString::fromLatin1(kPythonMappings) << false;
        QTest::newRow("Python: sum over a range") << "Python" << QString::fromLatin1(kPythonSum) << false;
        QTest::newRow("Lua: a pattern match that backtracks") << "Lua" << QString::fromLatin1(kLuaBacktracks) << true;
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
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("stuck");
        QTest::newRow("a pattern match that backtracks") << QString::fromLatin1(kLuaBacktracks) << true;
        QTest::newRow("a pattern match that backtracks for some seconds")
            << QString::fromLatin1(kLuaBacktracksAWhile) << false;
    }
    // The grammar's editor tells the window before each change, and the run
    // reading the grammar stops first; a run whose element script is stuck in
    // one call hears no stop, and the edit goes on within a second all the
    // same.  The edited grammar maps once that run has ended, its results
    // dropped.
    void editGrammarWhileStuck()
    {
        TRELLAN_ROW_IN_CHILD_PROCESS(kChildMs);
        QFETCH(QString, source);
        QFETCH(bool, stuck);
        GrammarDocument *grammar = nullptr;
        TestDocument *document = nullptr;
        startBusyMapping(QStringLiteral("Lua"), source, &grammar, &document);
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

private:
    // The fixture mapped by a grammar whose element script runs the source
    // (GRAMMAR in it names a grammar of two bytes); the run is busy.
    void startBusyMapping(const QString &language, QString source, GrammarDocument **grammar,
                          TestDocument **document)
    {
        const QString path = TestEnvironment::path(QStringLiteral("fixture.bin"));
        const QString twoPath = TestEnvironment::path(QStringLiteral("two.grammar"));
        const QString grammarPath = TestEnvironment::path(QStringLiteral("busy.grammar"));
        writeFile(path, fixtureBytes());
        writeFile(twoPath, twoByteGrammar().toUtf8());
        source.replace(QStringLiteral("GRAMMAR"), twoPath);
        writeFile(grammarPath, elementGrammar(language, source).toUtf8());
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
