// A file that cannot be opened, from the command line or from within the
// program (File > Open, Open Recent and dropped files reach the same call):
// one box says why (the system's error text, or what the grammar reader
// said with its line), no window stays, and the path stays out of the
// recent files.
#include "AppFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

namespace {

// Opens damaged, missing and unreadable files, and one good grammar, either by starting an App
// with the path as argument or by calling openDocument on its controller. Afterwards it checks the
// message boxes that ModalAnswerer recorded, the open documents and the recent files. The recorded
// boxes outlast an App, so they are cleared before each test, and again after the start where only
// the boxes of the open call count. This grammar serves whole as the file that opens and, with one
// tag spoiled, as the damaged one.
const QByteArray kGoodGrammar = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Fine" start="id:1" fileextension="fine">
<structure name="file" id="1">
    <number name="value" id="2" type="integer" length="4"/>
</structure>
</grammar>
</tgrm>
)";

// The line xmllint names for the first fault of a file; 0 when it finds none.
int xmllintFaultLine(const QString &path)
{
    QProcess xmllint;
    xmllint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), path});
    // False both when xmllint cannot be started and when it takes over ten seconds.
    if (!xmllint.waitForFinished(10000))
        return -1;
    const QString said = QString::fromUtf8(xmllint.readAllStandardError());
    // xmllint writes the path, a colon and the line, as in "broken.grammar:6: parser error", which
    // gives 6. The path is escaped because its dots would otherwise match any character, and only
    // the first match is used.
    const QRegularExpressionMatch match =
        QRegularExpression(QRegularExpression::escape(path) + QStringLiteral(":(\\d+):")).match(said);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Looks for the path as given and with its links resolved, since the list may hold either. For a
// file that does not exist the resolved path is empty, and the path as given has to decide.
bool inRecentFiles(App &app, const QString &path)
{
    for (const RecentFileEntry &entry : app.controller()->recentFiles()->files())
        if (entry.path == path || entry.path == QFileInfo(path).canonicalFilePath())
            return true;
    return false;
}

} // namespace

class OpenFailuresTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before every data row, but after oneBoxSaysWhy_data has written its files,
    // so clearing the user state must leave those in place.
    void init()
    {
        TestEnvironment::clearUserState();
        ModalAnswerer::clear();
    }

    void oneBoxSaysWhy_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("fromCommandLine");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("details");

        const QString folder = TestEnvironment::path(QStringLiteral("a folder"));
        QDir().mkpath(folder);
        // Only the name is made; no file is written there.
        const QString missing = TestEnvironment::path(QStringLiteral("gone.bin"));
        const QString broken = TestEnvironment::path(QStringLiteral("broken.grammar"));
        QByteArray cut = kGoodGrammar;
        cut.replace("</structure>", "</structur>");
        writeFile(broken, cut);
        const QString patch = TestEnvironment::path(QStringLiteral("damaged.bsdiff"));
        // The eight bytes of the right signature and 24 bytes of ff make up a full 32-byte bsdiff
        // header, so the file is recognised as a patch and fails by the lengths in it.
        writeFile(patch, QByteArray("BSDIFF40") + QByteArray(24, '\xff'));

        // Each of the three files is tried by both routes, and the prefix keeps the row names
        // apart.
        for (bool commandLine : {false, true}) {
            const char *route = commandLine ? "command line: " : "open: ";
            QTest::newRow(qPrintable(route + QStringLiteral("folder")))
                << folder << commandLine << QStringLiteral("Error opening file: Error opening file.")
                << QStringLiteral("Error opening file '%1': Is a directory.").arg(folder);
            // The details "xmllint" are a mark, not a text: the expected line is looked up when
            // the row runs.
            QTest::newRow(qPrintable(route + QStringLiteral("damaged grammar")))
                << broken << commandLine
                << QStringLiteral("Error opening file: The grammar '%1' can't be read.").arg(broken)
                << QStringLiteral("xmllint");
            // Empty details mean that any reason will do, as long as one is given.
            QTest::newRow(qPrintable(route + QStringLiteral("damaged patch")))
                << patch << commandLine
                << QStringLiteral("Error opening file: '%1' can't be read as a bsdiff patch.").arg(patch) << QString();
        }
        QTest::newRow("open: missing file")
            << missing << false << QStringLiteral("Error opening file: Error opening file.")
            << QStringLiteral("Error opening file '%1': No such file or directory.").arg(missing);
    }
    void oneBoxSaysWhy()
    {
        QFETCH(QString, path);
        QFETCH(bool, fromCommandLine);
        QFETCH(QString, text);
        QFETCH(QString, details);
        std::unique_ptr<App> app;
        if (fromCommandLine) {
            // The file is opened while the App starts, so the boxes must not be cleared after
            // this.
            app = std::make_unique<App>(QStringList{path});
        } else {
            app = std::make_unique<App>();
            ModalAnswerer::clear();
            QVERIFY(!app->controller()->openDocument(path, true));
        }
        // Comparing the whole list also fails when a second box appeared.
        QCOMPARE(ModalAnswerer::texts(), QStringList{text});
        // With no box recorded this is an empty string, not a read past the end of the list.
        const QString shown = ModalAnswerer::details().value(0);
        if (details == QLatin1String("xmllint")) {
            // The reader's message names the line xmllint names.
            const int line = xmllintFaultLine(path);
            // Rules out -1, when xmllint did not run, as well as 0, when it found no fault.
            QVERIFY(line > 0);
            QVERIFY2(shown.startsWith(QStringLiteral("Line %1, column ").arg(line)), qPrintable(shown));
        } else if (details.isEmpty()) {
            QVERIFY2(!shown.isEmpty(), "no reason given");
        } else {
            QCOMPARE(shown, details);
        }
        QCOMPARE(app->controller()->documentCount(), 0);
        QVERIFY(!inRecentFiles(*app, path));
    }

    // Opened from within the program, a file the user may not read says so.
    void unreadableFile()
    {
        // Root reads files whatever their permissions, so the refusal can only be seen as an
        // ordinary user.
        TRELLAN_TEST_AS_ORDINARY_USER();
        const QString path = TestEnvironment::path(QStringLiteral("secret.bin"));
        writeFile(path, "secret");
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        App app;
        ModalAnswerer::clear();
        QVERIFY(!app.controller()->openDocument(path, true));
        QCOMPARE(ModalAnswerer::details(),
                 QStringList{QStringLiteral("Error opening file '%1': Permission denied.").arg(path)});
        QVERIFY(!inRecentFiles(app, path));
    }

    // A file that opens is recorded as before.
    void openedFileIsRecorded()
    {
        const QString path = TestEnvironment::path(QStringLiteral("fine.grammar"));
        writeFile(path, kGoodGrammar);
        App app;
        QVERIFY(app.controller()->openDocument(path, true));
        // The counterpart to the tests above: it shows that inRecentFiles does find a recorded
        // path, without which their negative checks would prove nothing.
        QVERIFY(inRecentFiles(app, path));
        QVERIFY(ModalAnswerer::texts().isEmpty());
        app.controller()->closeAllDocuments();
    }
};

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(OpenFailuresTest)
#include "test_openfailures.moc"
