// The twelve sample scripts: each reads back as a script document of its type
// and language with the script file reader, and runs in the program's engine
// of its language, printing what its template prints from each entry function.
#include "AppTestSupport.h"
#include "scriptsuitest.h"

#include "Helpers/QOstrixString.h"
#include "ScriptEditor/ScriptInfo.h"

#include "bytearray.h"
#include "grammarmgr.h"
#include "qogrammar.h"
#include "results.h"
#include "scripts.h"
#include "value.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// One entry function call: its name and its arguments for an engine.
struct Call {
    const char *function;
    std::function<void(ScriptEngine *, CallArguments &)> arguments;
};

// One set of core objects for the whole test class, handed to the scripts' entry functions as
// arguments. The constructor makes each object after the one it is built on, and the destructor
// goes the other way round.
struct Objects {
    ByteArray *array = nullptr;
    ByteView *view = nullptr;
    GrammarMgr *registry = nullptr;
    HGRAMMAR grammar = nullptr;
    HPARSINGRESULTS results = nullptr;
    HPARSINGRESULT start = nullptr;
    HPARSINGRESULT element = nullptr; // with the unsigned value 7
    Value *value = nullptr;

    Objects()
    {
        // The array gets no content in this test. The rows still call processByteArray and
        // fillByteRange with it, so a sample has to run on an array nobody filled.
        ByteArrayCreate(&array);
        ByteViewCreate(&view, array);
        GrammarMgrCreate(&registry);
        GrammarCreate(&grammar, registry);
        ResultsCreate(&results);
        ResultCreate(&start, results, RESULT_STRUCTURE_START_TYPE, nullptr);
        ResultCreate(&element, results, RESULT_STRUCTURE_ELEMENT_TYPE, nullptr);
        ValueCreate(&value);
        // The 7 is the number at the end of the Python row's "result of type 3 at level 0: 7";
        // change both together.
        ValueSetNumberUnsigned(value, 7);
        ResultSetValue(element, value);
    }
    ~Objects()
    {
        // Both results go before the results object they were created in, as the view further down
        // goes before its array.
        ResultDestroy(element);
        ValueDestroy(value);
        ResultDestroy(start);
        ResultsDestroy(results);
        // The registry and its grammars hold each other: unregister first.
        GrammarMgrUnregisterGrammar(registry, nullptr, grammar);
        GrammarDestroy(grammar);
        GrammarMgrDestroy(registry);
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
};

// A pointer and not a static object, because the core objects may only be made once initTestCase
// has called ScriptingInitialize.
Objects *objects = nullptr;

} // namespace

// Two independent checks. The runs test takes each type and language through reading, running and
// calling, with six types in two languages giving twelve rows. The twelveSamples test compares the
// embedded documents with the source folder byte by byte.
class SampleScriptsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QCOMPARE(ScriptingInitialize(), RC_SUCCESS);
        // Has to come before the first row, since runs opens its sample through an embedded
        // resource path.
        initScriptEditorResources();
        objects = new Objects;
        QVERIFY(objects->start);
    }
    void cleanupTestCase() { delete objects; }

    // Type and language travel as int, which QTest can store without registering the enums, and
    // runs casts them back. The calls column is in calling order and may repeat a name; the
    // printed column is the whole expected output, line by line.
    void runs_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("language");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("printed");
        for (int language : {SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON}) {
            const QString name = language == SCRIPT_LANGUAGE_LUA ? QStringLiteral("Lua") : QStringLiteral("Python");
            // The printed list is taken by value because the loop rewrites it: for Lua, "File %L
            // Script: init" becomes "File Lua Script: init". The same text can then serve both
            // languages.
            auto row = [&](SCRIPT_TYPE type, const QString &shown, const QStringList &calls, QStringList printed) {
                for (QString &line : printed)
                    line.replace(QLatin1String("%L"), name);
                QTest::newRow(qPrintable(shown + QLatin1Char(' ') + name)) << int(type) << language << calls << printed;
            };
            // No entry functions here: the one expected line has to come from running the script's
            // top level.
            row(SCRIPT_TYPE_GENERIC, QStringLiteral("Generic"), {}, {QStringLiteral("Generic %L Script did run")});
            row(SCRIPT_TYPE_GRAMMAR, QStringLiteral("Grammar"), {"init", "processGrammar", "terminate"},
                {"Grammar %L Script: init", "Grammar %L Script: processGrammar", "Grammar %L Script: terminate"});
            row(SCRIPT_TYPE_FILE, QStringLiteral("File"), {"init", "processByteArray", "terminate"},
                {"File %L Script: init", "File %L Script: processByteArray", "File %L Script: terminate"});
            // The Python sample also shows the value by its type.
            row(SCRIPT_TYPE_PROCESS_RESULTS, QStringLiteral("Process Results"),
                {"init", "processResult", "processResult", "terminate"},
                {"Process Results %L Script: init", "Process Results %L Script: structure start at level 0",
                 language == SCRIPT_LANGUAGE_LUA ? "Process Results %L Script: result of type 3 at level 0"
                                                 : "Process Results %L Script: result of type 3 at level 0: 7",
                 "Process Results %L Script: terminate"});
            row(SCRIPT_TYPE_DATA_TYPE, QStringLiteral("Data type"), {"parseByteRange", "fillByteRange"},
                {"Data Type %L Script: parseByteRange", "Data Type %L Script: fillByteRange"});
            row(SCRIPT_TYPE_SELECTION, QStringLiteral("Selection"), {"processByteRange"},
                {"Selection %L Script: processByteRange"});
        }
    }

    // Follows one sample from resource to output: copy to disk, read, compare type and language,
    // run, call the entry functions, then compare everything printed.
    void runs()
    {
        QFETCH(int, type);
        QFETCH(int, language);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, printed);

        // The embedded document, read back by the script file reader.
        const QString resource = ScriptInfo::samplePath(SCRIPT_TYPE(type), SCRIPT_LANGUAGE(language));
        QFile sample(resource);
        QVERIFY2(sample.open(QIODevice::ReadOnly), qPrintable(resource));
        // The reader takes a path and not bytes, so the embedded document is first written to a
        // real file. The folder is deleted when the row ends.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sample.script"));
        writeFile(path, sample.readAll());
        // One collector serves both the reader and the engine, so a failed call can show
        // everything reported up to that point.
        CapturedMessages messages;
        Script *script = nullptr;
        QCOMPARE(ScriptCreate(&script), RC_SUCCESS);
        QOstrixString corePath(path);
        QCOMPARE(ScriptReadFromFile(script, corePath.coreString(), messages.log()), RC_SUCCESS);
        SCRIPT_TYPE readType = SCRIPT_TYPE(0);
        SCRIPT_LANGUAGE readLanguage = SCRIPT_LANGUAGE_NONE;
        HSTRING source = nullptr;
        QCOMPARE(ScriptQueryType(script, &readType), RC_SUCCESS);
        QCOMPARE(ScriptQueryLanguage(script, &readLanguage), RC_SUCCESS);
        QCOMPARE(ScriptQuerySource(script, &source), RC_SUCCESS);
        QCOMPARE(int(readType), type);
        QCOMPARE(int(readLanguage), language);
        QVERIFY(!QOstrixString(source).text().trimmed().isEmpty());

        // Its top level, then its entry functions with objects of their kinds.
        ScriptEngine *engine = nullptr;
        QCOMPARE(
            ScriptEngineCreateForScript(&engine, SCRIPT_ENGINE_MODE_APPLICATION, script, messages.source(), nullptr),
            RC_SUCCESS);
        // Running the top level is what defines the entry functions in Lua and Python. Without it
        // the calls below would find no function to call.
        QCOMPARE(ScriptEngineRun(engine), RC_SUCCESS);
        // Counts the processResult calls of this row. The first gets the structure start, later
        // ones the element, which matches the order of the two expected lines.
        int results = 0;
        for (const QString &function : calls) {
            // Each call starts with an empty argument list. A name without a branch below, such as
            // init or terminate, is called with no arguments.
            CallArguments arguments;
            if (function == QLatin1String("processGrammar"))
                arguments.addObject(engine, "Grammar", objects->grammar);
            else if (function == QLatin1String("processByteArray"))
                arguments.addObject(engine, "ByteArray", objects->array);
            else if (function == QLatin1String("processResult"))
                arguments.addObject(engine, "Result", results++ == 0 ? objects->start : objects->element);
            else if (function == QLatin1String("parseByteRange"))
                arguments.addSigned(0)
                    .addObject(engine, "ByteView", objects->view)
                    .addSigned(0)
                    .addSigned(8)
                    .addSigned(0);
            else if (function == QLatin1String("fillByteRange"))
                arguments.addSigned(0).addObject(engine, "ByteArray", objects->array).addSigned(0).addSigned(8);
            else if (function == QLatin1String("processByteRange"))
                arguments.addObject(engine, "ByteView", objects->view)
                    .addObject(engine, "ByteArray", objects->array)
                    .addSigned(0)
                    .addSigned(0);
            QOstrixString name(function);
            QVERIFY2(ScriptEngineCallFunction(engine, name.coreString(), arguments.array()) == RC_SUCCESS,
                     qPrintable(function + QLatin1Char('\n') + messages.all()));
        }
        // The engine goes before the script it was created for. The output is compared only after
        // both are gone, so a line printed during teardown would count too.
        QCOMPARE(ScriptEngineDestroy(engine), RC_SUCCESS);
        QCOMPARE(ScriptDestroy(script), RC_SUCCESS);
        // Compares the complete list, so an extra line, a missing one or another order fails the
        // row.
        QCOMPARE(messages.printed(), printed);
    }

    // The files in the sources are the embedded ones, every one of them
    // named by its type's prefix and language.
    void twelveSamples()
    {
        QDir sources(QStringLiteral(TRELLAN_SAMPLE_SCRIPTS_DIR));
        const QStringList files = sources.entryList({QStringLiteral("*.script")}, QDir::Files, QDir::Name);
        // The fixed count also catches a wrong or empty folder, with which the loop below would
        // pass without comparing anything.
        QCOMPARE(files.size(), 12);
        for (const QString &file : files) {
            QFile embedded(QStringLiteral(":/SampleScripts/") + file);
            QVERIFY2(embedded.open(QIODevice::ReadOnly), qPrintable(file));
            QCOMPARE(embedded.readAll(), readFile(sources.filePath(file)));
        }
    }
};

TRELLAN_APP_TEST_MAIN(SampleScriptsTest)
#include "tst_samplescripts.moc"
