// Quitting the program while a script of a binary document is stuck inside
// one call of C code that nothing interrupts, or waits in a read that never
// returns: the program closes its windows, does the steps of its end (the
// single-instance lock released among them) and ends at once with 0, without
// waiting for the script and without crashing on the thread still inside its
// interpreter.  Each row is a process of its own with the application object,
// as the program runs.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "ReferenceDocumentQT/MappingThread.h"
#include "TrellanDocument/DocumentScriptRun.h"
#include "TrellanDocument/DocumentSeams.h"

#include <QAction>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

using namespace mappingtest;

namespace {

// Starting the application, mapping or running, and quitting, on a loaded
// machine; the program waiting for the script would never end.
constexpr int kQuitWithinMs = 60000;

// The one global collection of a row (each row is a process of its own).
ScriptCollection *gScripts = nullptr;
SCRIPT_TYPE gScriptsType = SCRIPT_TYPE_FILE;

ScriptCollection *globalScripts(SCRIPT_TYPE type) { return type == gScriptsType ? gScripts : nullptr; }

// Offers the script as the program's only global script, of the type given.
bool offerGlobally(SCRIPT_TYPE type, Script *script)
{
    if (ScriptCollectionCreate(&gScripts) != RC_SUCCESS)
        return false;
    gScriptsType = type;
    ScriptCollectionSetType(gScripts, type);
    ScriptCollectionAddScript(gScripts, script);
    DocumentSeams::setGlobalScriptCollections(globalScripts);
    return true;
}

const char kLockLine[] = "lock file: ";

} // namespace

class QuitScriptsTest : public QObject {
    Q_OBJECT
private slots:
    void quitWhileStuck_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        // Lua's own calls hear a stop; a read of the parent's pipe, which
        // stays open, does not.
        QTest::newRow("element script in Lua: a read of standard input that stays open")
            << "mapping"
            << "Lua"
            << "io.read()";
        QTest::newRow("File script in Python: a deque over an endless iterator")
            << "Script menu"
            << "Python"
            << "import collections, itertools\n"
               "def processByteArray(a):\n"
               "    collections.deque(itertools.repeat(None), maxlen=0)\n";
        // What the script started ends with the program.
        QTest::newRow("File script in Python: children, then a deque over an endless iterator")
            << "Script menu"
            << "Python"
            << "import collections, itertools, subprocess\n"
               "def processByteArray(a):\n"
               "    subprocess.Popen(['sleep', '986.5'])\n"
               "    subprocess.Popen(['sh', '-c', 'sleep 986.5 & sleep 986.5'], start_new_session=True)\n"
               "    collections.deque(itertools.repeat(None), maxlen=0)\n";
        QTest::newRow("File script in Lua: a child, then a read of standard input that stays open")
            << "Script menu"
            << "Lua"
            << "function processByteArray(a)\n"
               "    kept = io.popen('sleep 986.5')\n"
               "    io.read()\n"
               "end\n";
        // Standard input is the parent's pipe, which stays open: the read
        // holds the stream's lock while it waits.
        QTest::newRow("File script in Lua: a read of standard input that stays open")
            << "Script menu"
            << "Lua"
            << "function processByteArray(a)\n"
               "    io.read()\n"
               "end\n";
    }
    void quitWhileStuck()
    {
        if (!inChildProcess()) {
            QElapsedTimer timer;
            timer.start();
            QString output;
            QVERIFY2(passesInChildProcess(kQuitWithinMs, &output), qPrintable(output));
            // The steps of the end ran: the single-instance lock is gone.
            const QRegularExpressionMatch lock =
                QRegularExpression(QString::fromLatin1(kLockLine) + QStringLiteral("(.*)")).match(output);
            QVERIFY2(lock.hasMatch(), qPrintable(output));
            QVERIFY2(!QFile::exists(lock.captured(1).trimmed()), qPrintable(output));
            QTRY_COMPARE_WITH_TIMEOUT(markedSleeps("986.5"), 0, 5000);
            return;
        }
        EndOfChildRow endOfRow;
        QFETCH(QString, how);
        QFETCH(QString, language);
        QFETCH(QString, source);
        const QString path = TestEnvironment::path(QStringLiteral("fixture.bin"));
        writeFile(path, QByteArray(64, '\x07'));
        OwnScript script(QStringLiteral("stuck"), SCRIPT_TYPE_FILE,
                         language == QLatin1String("Lua") ? SCRIPT_LANGUAGE_LUA : SCRIPT_LANGUAGE_PYTHON, source);
        QVERIFY(offerGlobally(SCRIPT_TYPE_FILE, script.get()));
        DocumentScriptRun::setDialogDelayMs(50);

        App app({path});
        QVERIFY(app.application->runsEventLoop());
        QCOMPARE(app.controller()->referenceDocuments().size(), 1);
        auto *document = qobject_cast<ReferenceDocument *>(app.controller()->referenceDocuments().first());
        QVERIFY(document);
        if (how == QLatin1String("mapping")) {
            const QString grammarPath = TestEnvironment::path(QStringLiteral("stuck.grammar"));
            writeFile(grammarPath, elementScriptGrammar(QStringLiteral("Stuck"), language, source, false).toUtf8());
            GrammarDocument *grammar = openGrammar(grammarPath);
            QVERIFY(grammar);
            document->setGrammar(grammar->grammar());
            QTest::qWait(300);
            QVERIFY(document->mappingThread()->isBusy());
        } else {
            QTimer::singleShot(0, document, [document] {
                if (QAction *action = scriptAction(document, QStringLiteral("stuck")))
                    action->trigger();
            });
        }
        std::printf("%s%s\n", kLockLine, qPrintable(app.application->lockFilePath()));
        std::fflush(stdout);
        // As File > Quit does, once the script has been stuck for a moment.
        QTimer::singleShot(1500, app.application.get(), &TrellanApplication::exitApplication);
        app.application->exec();
        app.destroy();
        QFAIL("the program's end returned while the script still ran");
    }

    void quitWhileGrammarScriptRuns_data()
    {
        QTest::addColumn<QString>("body");
        QTest::newRow("a loop") << "while true do end";
        QTest::newRow("a pattern match that backtracks")
            << "string.find(string.rep('a', 3000), string.rep('a*', 30) .. 'b')";
    }
    // Quit while a grammar window's Grammar script runs: the window closes,
    // the script that hears a stop stops, one stuck in a call is left, and
    // the program ends with 0 either way.
    void quitWhileGrammarScriptRuns()
    {
        if (!inChildProcess()) {
            QString output;
            QVERIFY2(passesInChildProcess(kQuitWithinMs, &output), qPrintable(output));
            return;
        }
        EndOfChildRow endOfRow;
        QFETCH(QString, body);
        const QString grammarPath = TestEnvironment::path(QStringLiteral("busy.grammar"));
        QFile::copy(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar"), grammarPath);
        OwnScript script(QStringLiteral("busy"), SCRIPT_TYPE_GRAMMAR, SCRIPT_LANGUAGE_LUA,
                         QStringLiteral("function processGrammar(g)\n    %1\nend\n").arg(body));
        QVERIFY(offerGlobally(SCRIPT_TYPE_GRAMMAR, script.get()));
        DocumentScriptRun::setDialogDelayMs(50);

        App app({grammarPath});
        QVERIFY(app.application->runsEventLoop());
        QCOMPARE(app.controller()->grammarDocuments().size(), 1);
        QWidget *grammar = app.controller()->grammarDocuments().first();
        bool ran = false;
        QTimer::singleShot(0, grammar, [grammar, &ran] { ran = chooseScript(grammar, QStringLiteral("busy")); });
        QTimer::singleShot(1500, app.application.get(), &TrellanApplication::exitApplication);
        app.application->exec();
        QVERIFY(ran);
        QVERIFY(app.controller()->grammarDocuments().isEmpty());
        app.destroy();
    }
};

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(QuitScriptsTest)
#include "test_quitscripts.moc"
