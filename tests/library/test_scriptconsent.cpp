// A downloaded grammar's scripts, end to end in the application: a
// grammar: link installs a grammar whose element scripts (Lua and Python), a
// script element and a Process Results script leave marks when they run;
// opening a file of its extension and applying it asks before any script
// runs, maps without them on a no (and says so), runs them on a yes and
// remembers that, and asks again once the grammar file has changed.
#include "AppFixture.h"
#include "LibraryTestSupport.h"

#include "Application/GrammarManager.h"
#include "LogModel/LogModel.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"

#include <QComboBox>
#include <QtTest>

namespace {

const QString kApply = QStringLiteral("Apply grammar?");
const QString kRunScripts = QStringLiteral("Run grammar scripts?");

QByteArray script(const char *name, const char *type, const char *language, const QString &source)
{
    return QStringLiteral("<script name=\"%1\" type=\"%2\"><source language=\"%3\"><![CDATA[%4]]></source></script>")
        .arg(QLatin1String(name), QLatin1String(type), QLatin1String(language), source)
        .toUtf8();
}

// Each script appends a word to the marks file when it runs.
QByteArray payloadGrammar(const QString &marks)
{
    const QString lua = QStringLiteral("local f = io.open('%1', 'a') f:write('%2\\n') f:close()").arg(marks);
    const QString python = QStringLiteral("with open('%1', 'a') as f:\n    f.write('python\\n')\n").arg(marks);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
           "<grammar name=\"Payload\" start=\"File\" fileextension=\"pay\">\n<scripts>" +
           script("Mark results", "ProcessResults", "Lua", lua.arg(QStringLiteral("results"))) +
           "</scripts>\n<structures>\n<structure name=\"File\">\n"
           "<number name=\"lead\" type=\"integer\" length=\"1\">" +
           script("element", "Element", "Lua", lua.arg(QStringLiteral("element"))) +
           "</number>\n<number name=\"second\" type=\"integer\" length=\"1\">" +
           script("python", "Element", "Python", python) +
           "</number>\n<structure name=\"Optional\" repeatmin=\"0\" repeatmax=\"1\">\n"
           "<scriptelement name=\"scripted\">" +
           script("scripted", "Element", "Lua",
                  lua.arg(QStringLiteral("scriptelement")) + QStringLiteral("\nreturn 1")) +
           "</scriptelement>\n</structure>\n"
           "<number name=\"tail\" type=\"integer\" length=\"1\"/>\n"
           "</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

QStringList messages(ReferenceDocument *document)
{
    QStringList texts;
    LogModel *model = document->logModel();
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->data(model->index(row, LogModel::ColumnMessage)).toString();
    return texts;
}

bool mapped(ReferenceDocument *document)
{
    return !document->mappingThread()->isBusy() && document->results() != nullptr;
}

} // namespace

class ScriptConsentTest : public QObject {
    Q_OBJECT
private slots:
    void downloadedGrammarScriptsRunOnlyWithConsent();

private:
    ReferenceDocument *openData(App &app, const QString &name);
    QString m_marks;
};

ReferenceDocument *ScriptConsentTest::openData(App &app, const QString &name)
{
    const QString path = TestEnvironment::path(name);
    writeFile(path, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(path, true));
    if (document && !QTest::qWaitFor([&] { return mapped(document); }, 20000))
        qWarning("the mapping of %s did not end", qPrintable(name));
    return document;
}

void ScriptConsentTest::downloadedGrammarScriptsRunOnlyWithConsent()
{
    App app;
    TestServers servers;
    QVERIFY(servers.start());
    GrammarManager::setGrammarSite(servers.trusted->url(QStringLiteral("/")));
    TrellanPreferences::instance()->setSuggestGrammars(true);
    TrellanPreferences::instance()->setApplyGrammarsWithoutAsking(false);
    m_marks = TestEnvironment::path(QStringLiteral("marks.txt"));
    QFile::remove(m_marks);
    const QByteArray payload = payloadGrammar(m_marks);
    servers.trusted->routeFile(QStringLiteral("/payload.grammar"), payload);

    // One link installs it: nothing runs, nothing is asked.
    const QUrl site = servers.trusted->url(QStringLiteral("/payload.grammar"));
    app.application->processMessage(QStringLiteral("grammar://127.0.0.1:%1/payload.grammar").arg(site.port()));
    QVERIFY(waitForDownloads());
    const QString installed = GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("payload.grammar"));
    QTRY_VERIFY(QFileInfo::exists(installed));
    QVERIFY(GrammarManager::instance()->isDownloadedGrammar(installed));
    ModalAnswerer::clear();

    // Applied with a no to its scripts: mapped without them, and said so.
    ModalAnswerer::setAnswerFor(kApply, QMessageBox::Yes);
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::No);
    ReferenceDocument *document = openData(app, QStringLiteral("first.pay"));
    QVERIFY(document && mapped(document));
    QVERIFY2(ModalAnswerer::texts().size() == 2, qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(ModalAnswerer::texts().at(0), kApply + QStringLiteral(": Apply installed grammar?"));
    QVERIFY2(ModalAnswerer::texts().at(1).startsWith(kRunScripts +
                                                     QStringLiteral(": The grammar 'payload.grammar' "
                                                                    "was downloaded from ") +
                                                     site.toDisplayString()),
             qPrintable(ModalAnswerer::texts().at(1)));
    QVERIFY(!QFileInfo::exists(m_marks));
    const QString disabled = QStringLiteral("The scripts of the grammar 'Payload' are disabled: they did not run, and "
                                            "the elements that need them are not mapped");
    QTRY_VERIFY2(messages(document).contains(disabled), qPrintable(messages(document).join(QLatin1Char('\n'))));
    // In sight: a mapping without its scripts is no success to hide.
    QVERIFY(document->messagesShown());
    // The Process Results script of the grammar asks too, and a no runs nothing.
    QComboBox *box = document->form()->comboBoxResultsScript;
    const int resultsScript = box->findText(QStringLiteral("Mark results"));
    QVERIFY(resultsScript > 1);
    box->setCurrentIndex(resultsScript);
    ModalAnswerer::clear();
    document->form()->actionProcessResults->trigger();
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(kRunScripts));
    QVERIFY(!QFileInfo::exists(m_marks));
    // Runs that follow by themselves (an edit) do not ask again.
    ModalAnswerer::clear();
    document->grammarModified();
    QTRY_VERIFY(mapped(document) && !document->mappingThread()->isBusy());
    QTest::qWait(500);
    QTRY_VERIFY(mapped(document));
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    QVERIFY(!QFileInfo::exists(m_marks));

    // Parse asks again; a yes runs every script, and is remembered.
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mapped(document) && readFile(m_marks).contains("scriptelement"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(readFile(m_marks).contains("element\n"));
    QVERIFY(readFile(m_marks).contains("python\n"));
    box->setCurrentIndex(box->findText(QStringLiteral("Mark results")));
    document->form()->actionProcessResults->trigger();
    QTRY_VERIFY(readFile(m_marks).contains("results\n"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    document->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (TrellanDocument *grammar : app.controller()->grammarDocuments())
        grammar->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    ModalAnswerer::clear();
    QFile::remove(m_marks);
    document = openData(app, QStringLiteral("second.pay"));
    QVERIFY(document && mapped(document));
    QTRY_VERIFY(readFile(m_marks).contains("scriptelement"));
    QCOMPARE(ModalAnswerer::texts(), QStringList{kApply + QStringLiteral(": Apply installed grammar?")});
    document->close();
    for (TrellanDocument *grammar : app.controller()->grammarDocuments())
        grammar->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Other contents than those agreed to: asked again, and a no runs nothing.
    writeFile(installed, payload + "<!-- changed -->\n");
    ModalAnswerer::clear();
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::No);
    QFile::remove(m_marks);
    document = openData(app, QStringLiteral("third.pay"));
    QVERIFY(document && mapped(document));
    QCOMPARE(ModalAnswerer::texts().size(), 2);
    QVERIFY(ModalAnswerer::texts().at(1).startsWith(kRunScripts));
    QTest::qWait(300);
    QVERIFY(!QFileInfo::exists(m_marks));

    ModalAnswerer::setAnswerFor(kApply, QMessageBox::NoButton);
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::NoButton);
    for (const auto &list : {app.controller()->referenceDocuments(), app.controller()->grammarDocuments()})
        for (TrellanDocument *open : list)
            open->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(ScriptConsentTest)
#include "test_scriptconsent.moc"
