// The program's place on the desktop, in a temporary data folder: the
// desktop entry and the MIME package as the desktop's own tools read them
// (desktop-file-validate, xmllint, update-mime-database, xdg-mime), written
// only when they differ; and the parser of the shell's execute strings.
#include "AppTestSupport.h"

#include "Platform/DesktopIntegration.h"
#include "Platform/ShellCommand.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

// A code of -1 means that the program did not run to a normal end: it failed to start, crashed or
// took over a minute.
struct Run {
    int code = -1;
    QString output;
};

// An empty environment means that the program inherits this one's. Output and errors come back as
// one text, so a check for empty output also catches warnings.
Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    QProcess process;
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(60000))
        return result;
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return result;
}

// Two file types, with their extensions, and two URL schemes, which have none and are marked by
// the last value. The order matters: filesTheDesktopAccepts expects it in the MimeType line.
DesktopIntegration registration(const QString &dataHome, const QString &program)
{
    DesktopIntegration desktop(dataHome, program);
    desktop.addType({QStringLiteral("Trellan.Grammar"), QStringLiteral("Trellan Grammar Document"),
                     QStringLiteral(".grammar"), false});
    desktop.addType({QStringLiteral("Trellan.Script"), QStringLiteral("Trellan Script Document"),
                     QStringLiteral(".script"), false});
    desktop.addType({QStringLiteral("grammar"), QStringLiteral("Trellan Grammar Protocol"), QString(), true});
    desktop.addType({QStringLiteral("vardexascript"), QStringLiteral("Trellan Script Protocol"), QString(), true});
    return desktop;
}

} // namespace

class DesktopTest : public QObject {
    Q_OBJECT
private slots:
    void filesTheDesktopAccepts();
    void writtenOnlyWhenTheyDiffer();
    void programPathsAreQuoted();
    void anUnwritableFolderIsReported();
    void shellCommands_data();
    void shellCommands();
};

// Checks the written text first, then what the desktop's tools make of it, as far as those tools
// are installed.
void DesktopTest::filesTheDesktopAccepts()
{
    const QString home = TestEnvironment::path(QStringLiteral("desktop-data"));
    DesktopIntegration desktop = registration(home, QStringLiteral("/opt/trellan/trellan"));
    QVERIFY2(desktop.apply(), qPrintable(desktop.error()));
    // Compared as a list, so the order of writing counts too: icon, MIME package, desktop entry.
    QCOMPARE(desktop.written(),
             (QStringList{desktop.iconPath(), desktop.mimePackagePath(), desktop.desktopEntryPath()}));
    QCOMPARE(desktop.desktopEntryPath(), home + QStringLiteral("/applications/trellan.desktop"));
    QCOMPARE(desktop.mimePackagePath(), home + QStringLiteral("/mime/packages/trellan.xml"));
    const QString entry = QString::fromUtf8(readFile(desktop.desktopEntryPath()));
    // The line breaks at both ends make this match a whole line. %U is where the desktop puts the
    // files or URLs to open.
    QVERIFY(entry.contains(QStringLiteral("\nExec=\"/opt/trellan/trellan\" %U\n")));
    QVERIFY(entry.contains(QStringLiteral("\nMimeType=application/x-trellan-grammar;application/x-trellan-script;"
                                          "x-scheme-handler/grammar;x-scheme-handler/vardexascript;\n")));

    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // Skipping leaves the function, so the checks below, xmllint's included, do not run either;
    // those above already have.
    if (validate.isEmpty())
        QSKIP("desktop-file-validate (desktop-file-utils) is not installed");
    const Run valid = run(validate, {desktop.desktopEntryPath()});
    // Empty output is required as well as code 0, so a mere warning fails the test.
    QVERIFY2(valid.code == 0 && valid.output.isEmpty(), qPrintable(valid.output));
    const Run xml = run(QStringLiteral("xmllint"), {QStringLiteral("--noout"), desktop.mimePackagePath()});
    QVERIFY2(xml.code == 0, qPrintable(xml.output));

    // The desktop's own tools, as apply started them in the background.
    const QString mimeCache = home + QStringLiteral("/mime/globs2");
    const QString applicationsCache = home + QStringLiteral("/applications/mimeinfo.cache");
    if (!QStandardPaths::findExecutable(QStringLiteral("update-mime-database")).isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mimeCache), 30000);
        // Waits for the content as well, since the file may exist before its lines are there. A
        // full line looks like 50:application/x-trellan-grammar:*.grammar; the weight in front is
        // left out of the match.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(mimeCache).contains("application/x-trellan-grammar:*.grammar"), 30000);
        // Needs no wait of its own: both patterns come from the same package.
        QVERIFY(readFile(mimeCache).contains("application/x-trellan-script:*.script"));
    }
    // Returns instead of skipping, so the test passes on what was checked so far.
    if (QStandardPaths::findExecutable(QStringLiteral("update-desktop-database")).isEmpty())
        return;
    // Needs no check that the file exists, as readFile gives nothing for a missing one and the
    // wait goes on.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(applicationsCache).contains("x-scheme-handler/grammar=trellan.desktop;"), 30000);
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        return;
    // Points xdg-mime at this test's folder and, for the system's data, at a folder the test does
    // not create, so a handler installed on the machine cannot be the answer.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), TestEnvironment::path(QStringLiteral("no-system-data")));
    for (const char *scheme : {"x-scheme-handler/grammar", "x-scheme-handler/vardexascript"}) {
        const Run handler = run(
            xdgMime, {QStringLiteral("query"), QStringLiteral("default"), QString::fromLatin1(scheme)}, environment);
        QCOMPARE(handler.output, QStringLiteral("trellan.desktop"));
    }
}

void DesktopTest::writtenOnlyWhenTheyDiffer()
{
    // A folder of its own, so files from another test cannot make the first apply find its work
    // done.
    const QString home = TestEnvironment::path(QStringLiteral("desktop-again"));
    DesktopIntegration first = registration(home, QStringLiteral("/opt/trellan/trellan"));
    QVERIFY(first.apply());
    const QDateTime written = QFileInfo(first.mimePackagePath()).lastModified();
    DesktopIntegration same = registration(home, QStringLiteral("/opt/trellan/trellan"));
    QVERIFY(same.apply());
    // Nothing reported as written, and the file's own time below bears the report out.
    QVERIFY(same.written().isEmpty());
    QCOMPARE(QFileInfo(first.mimePackagePath()).lastModified(), written);
    // The program moved: only the entry changes.
    DesktopIntegration moved = registration(home, QStringLiteral("/usr/local/bin/trellan"));
    QVERIFY(moved.apply());
    // The program's path stands in the desktop entry alone, so the icon and the MIME package are
    // not written again.
    QCOMPARE(moved.written(), QStringList{moved.desktopEntryPath()});
    QVERIFY(readFile(moved.desktopEntryPath()).contains("Exec=\"/usr/local/bin/trellan\" %U"));
}

// A path with a blank and the characters that mean something in an Exec line: percent, double
// quote, dollar, backquote and backslash.
void DesktopTest::programPathsAreQuoted()
{
    const QString home = TestEnvironment::path(QStringLiteral("desktop-quoted"));
    const QString program = QStringLiteral("/opt/my tools/100% \"best\" $HOME `x`\\trellan");
    DesktopIntegration desktop = registration(home, program);
    QVERIFY(desktop.apply());
    const QString entry = QString::fromUtf8(readFile(desktop.desktopEntryPath()));
    // Escaped twice: quoting puts a backslash before a quote, dollar, backquote or backslash, and
    // the entry's string format then doubles each backslash. In the file a quote thus has two
    // backslashes before it, and the single backslash before "trellan" has become four. The
    // percent sign is doubled instead, as one alone would start a field code such as %U, and the
    // blank needs just the surrounding quotes.
    QVERIFY2(entry.contains(QStringLiteral(
                 "Exec=\"/opt/my tools/100%% \\\\\"best\\\\\" \\\\$HOME \\\\`x\\\\`\\\\\\\\trellan\" %U")),
             qPrintable(entry));
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validate.isEmpty())
        QSKIP("desktop-file-validate (desktop-file-utils) is not installed");
    const Run valid = run(validate, {desktop.desktopEntryPath()});
    QVERIFY2(valid.code == 0 && valid.output.isEmpty(), qPrintable(valid.output));
}

void DesktopTest::anUnwritableFolderIsReported()
{
    // A file where the data folder should be.
    const QString home = TestEnvironment::path(QStringLiteral("desktop-blocked"));
    // Blocks root as well, which a folder without write permission would not.
    writeFile(home, "not a folder");
    DesktopIntegration desktop = registration(home, QStringLiteral("/opt/trellan/trellan"));
    QVERIFY(!desktop.apply());
    QVERIFY(desktop.error().contains(home));
    // A failed apply must not list files it could not write.
    QVERIFY(desktop.written().isEmpty());
}

// A row gives file for a recognized command, and command with params for an unknown one; for None
// all three are empty.
void DesktopTest::shellCommands_data()
{
    QTest::addColumn<QString>("text");
    // Held as int, so the enum needs no registration with Qt's type system; shellCommands casts
    // the parsed kind the same way.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("params");
    QTest::newRow("open") << "[open(\"/tmp/a b.grammar\")]" << int(ShellCommand::Open) << "/tmp/a b.grammar"
                          << ""
                          << "";
    // The command's name is matched without regard to case.
    QTest::newRow("capitals") << "[OPEN(\"x\")]" << int(ShellCommand::Open) << "x"
                              << ""
                              << "";
    QTest::newRow("new") << "[new(\"y\")]" << int(ShellCommand::New) << "y"
                         << ""
                         << "";
    QTest::newRow("print") << "[Print(\"z\")]" << int(ShellCommand::Print) << "z"
                           << ""
                           << "";
    // A known name is not enough: without quotes around its argument the command is Unknown, and
    // its parts are handed back as they stand.
    QTest::newRow("unquoted") << "[open(x)]" << int(ShellCommand::Unknown) << ""
                              << "open"
                              << "x";
    // The quotes stay in params, as an unknown command's argument is not taken apart.
    QTest::newRow("other command") << "[close(\"x\")]" << int(ShellCommand::Unknown) << ""
                                   << "close"
                                   << "\"x\"";
    // Two commands in one string are not split: (.*) takes the whole middle.
    QTest::newRow("two commands") << "[open(\"a\")][open(\"b\")]" << int(ShellCommand::Open) << "a\")][open(\"b"
                                  << ""
                                  << "";
    // None, not Unknown: without the brackets the text is no command at all.
    QTest::newRow("no brackets") << "open(\"x\")" << int(ShellCommand::None) << ""
                                 << ""
                                 << "";
    // One blank after the closing bracket is enough to reject the text, so the pattern has to
    // cover the whole string.
    QTest::newRow("trailing text") << "[open(\"x\")] " << int(ShellCommand::None) << ""
                                   << ""
                                   << "";
    QTest::newRow("empty") << "" << int(ShellCommand::None) << ""
                           << ""
                           << "";
}

void DesktopTest::shellCommands()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(QString, file);
    QFETCH(QString, command);
    QFETCH(QString, params);
    // The four fields are compared for each row, so a value left in a field that should be empty
    // fails too.
    const ShellCommand parsed = parseShellCommand(text);
    QCOMPARE(int(parsed.kind), kind);
    QCOMPARE(parsed.file, file);
    QCOMPARE(parsed.command, command);
    QCOMPARE(parsed.params, params);
}

// Sets up the folders and the box answerer before it makes the application. The include below it
// brings in moc's output, needed here because the Q_OBJECT class is defined in a .cpp file.
TRELLAN_APP_TEST_MAIN(DesktopTest)
#include "test_desktop.moc"
