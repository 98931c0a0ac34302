// The ledger of downloads, end to end: whatever an address or a name holds,
// what is recorded reads back as it was written, at the next start too (an
// address holding "@Variant(", also with the data folder read-only); the
// record of an earlier version is taken over unchanged in meaning; a record
// that cannot be read or parsed fails closed (every grammar with scripts is
// asked about, saying why, nothing is downloaded, the record is never
// written); and a second running copy that shares the data folder sees this
// copy's records at once, and this copy its, their appends are all kept,
// and an append waits for the lock the other copy holds.
#include "AppFixture.h"
#include "LibraryTestSupport.h"

#include "Application/DownloadLedger.h"
#include "Application/GrammarManager.h"
#include "Application/ScriptConsent.h"
#include "LogModel/LogModel.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kApply = QStringLiteral("Apply grammar?");
const QString kRunScripts = QStringLiteral("Run grammar scripts?");

QString ledgerPath() { return TestEnvironment::dataFolder() + QStringLiteral("/Downloads.ledger"); }
QString legacyPath() { return TestEnvironment::dataFolder() + QStringLiteral("/DownloadedGrammars.ini"); }

bool mapped(ReferenceDocument *document)
{
    return !document->mappingThread()->isBusy() && document->results() != nullptr;
}

void closeAll(App &app)
{
    for (const auto &list : {app.controller()->referenceDocuments(), app.controller()->grammarDocuments()})
        for (TrellanDocument *open : list)
            open->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The ledger as a running copy reads it now.
std::shared_ptr<const DownloadLedger::State> ledgerState()
{
    return DownloadLedger(ledgerPath(), legacyPath(), GrammarManager::grammarsFolder().absolutePath()).state();
}

bool ledgerHolds(const QString &key)
{
    const std::shared_ptr<const DownloadLedger::State> state = ledgerState();
    for (const DownloadLedger::Entry &entry : state->entries)
        if (entry.key == key)
            return true;
    return false;
}

// The questions asked, the first of them the suggestion's.
QStringList askedWhenOpened(App &app, const QString &name)
{
    ModalAnswerer::clear();
    const QString path = TestEnvironment::path(name);
    writeFile(path, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(path, true));
    if (!document || !QTest::qWaitFor([&] { return mapped(document); }, 20000))
        return {QStringLiteral("no mapping")};
    return ModalAnswerer::texts();
}

// The second running copy: this program again, with the data folder shared
// and a runtime folder of its own (no hand-over between the two).
QString runSecondCopy(const QStringList &role, QProcess *process = nullptr)
{
    QProcess own;
    QProcess *copy = process ? process : &own;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TRELLAN_TEST_SECOND_COPY"), role.join(QLatin1Char('\n')));
    environment.insert(QStringLiteral("TRELLAN_TEST_SHARED_DATA"), TestEnvironment::path(QStringLiteral("data")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    copy->setProcessEnvironment(environment);
    copy->setProcessChannelMode(QProcess::SeparateChannels);
    copy->start(QCoreApplication::applicationFilePath(), QStringList());
    if (process)
        return QString();
    if (!copy->waitForFinished(120000) || copy->exitStatus() != QProcess::NormalExit || copy->exitCode() != 0)
        return QStringLiteral("failed: ") +
               QString::fromLocal8Bit(copy->readAllStandardOutput() + copy->readAllStandardError());
    return QString::fromLocal8Bit(copy->readAllStandardOutput()).trimmed();
}

// What the second copy does, as its role says.
int secondCopy(const QStringList &role)
{
    qputenv("XDG_DATA_HOME", qgetenv("TRELLAN_TEST_SHARED_DATA"));
    App app;
    const QString what = role.value(0);
    if (what == QLatin1String("install")) {
        QString reason;
        const QString installed = GrammarManager::instance()->installDownloadedGrammar(role.value(1), role.value(2),
                                                                                       QUrl(role.value(3)), &reason);
        std::printf("%s\n", qPrintable(installed.isEmpty() ? reason : installed));
        return installed.isEmpty() ? 1 : 0;
    }
    if (what == QLatin1String("record")) {
        std::printf("started\n");
        std::fflush(stdout);
        for (int i = 0; i < role.value(1).toInt(); ++i) {
            QString reason;
            const QString path = role.value(2) + QString::number(i);
            if (!GrammarManager::instance()->recordFetchedFile(path, QUrl(QStringLiteral("https://example.org/b")),
                                                               QString(), FileIdentity(), &reason)) {
                std::printf("%s\n", qPrintable(reason));
                return 1;
            }
        }
        return 0;
    }
    if (what == QLatin1String("hold")) {
        const std::shared_ptr<DownloadLedger> &ledger = GrammarManager::instance()->ledger();
        const DownloadLedger::Lock lock(ledger->lockPath());
        if (!lock.held())
            return 1;
        std::printf("held %lld\n", static_cast<long long>(QFileInfo(ledger->path()).size()));
        std::fflush(stdout);
        QThread::msleep(role.value(1).toULong());
        std::printf("released %lld\n", static_cast<long long>(QFileInfo(ledger->path()).size()));
        return 0;
    }
    return 2;
}

} // namespace

class DownloadLedgerTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void whatIsRecordedReadsBackAsWritten();
    void anAddressHoldingVariantKeepsItsOrigin_data();
    void anAddressHoldingVariantKeepsItsOrigin();
    void anEarlierRecordIsTakenOverUnchangedInMeaning();
    void aRecordThatCannotBeReadFailsClosed_data();
    void aRecordThatCannotBeReadFailsClosed();
    void aSecondRunningCopysDownloadIsADownloadAtOnce();
    void theAppendsOfTwoRunningCopiesAreAllKept();
    void anAppendWaitsForTheLockAnotherCopyHolds();

private:
    void startSession(TestServers &servers);
    QString install(App &app, TestServers &servers, const QString &path, const QByteArray &grammar);
    QString installBeforeThisStart(TestServers &servers, const QString &path);
    QString m_marks;
    QUrl m_origin;
};

void DownloadLedgerTest::init()
{
    QFile::setPermissions(TestEnvironment::dataFolder(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir(GrammarManager::grammarsFolder()).removeRecursively();
    for (const QString &record : {ledgerPath(), legacyPath(), ledgerPath() + QStringLiteral(".lock")}) {
        QFile::setPermissions(record, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QDir(record).removeRecursively();
        QFile::remove(record);
    }
    m_marks = TestEnvironment::path(QStringLiteral("marks.txt"));
    QFile::remove(m_marks);
}

void DownloadLedgerTest::cleanup()
{
    QFile::setPermissions(TestEnvironment::dataFolder(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ModalAnswerer::setAnswerFor(kApply, QMessageBox::NoButton);
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::NoButton);
}

void DownloadLedgerTest::startSession(TestServers &servers) { QVERIFY(startConsentSession(servers)); }

QString DownloadLedgerTest::install(App &app, TestServers &servers, const QString &path, const QByteArray &grammar)
{
    return installThroughLink(app.application.get(), servers, path, grammar, &m_origin);
}

// Installs the payload grammar in a run of the program that ends before the
// test's own start: the installed file, or empty.
QString DownloadLedgerTest::installBeforeThisStart(TestServers &servers, const QString &path)
{
    App app;
    return startConsentSession(servers) ? install(app, servers, path, payloadGrammar(m_marks)) : QString();
}

// Names and addresses with every character that could end a field, a
// line, a value or a section, or make a value another kind, each recorded
// and read back by another reader of the file.
void DownloadLedgerTest::whatIsRecordedReadsBackAsWritten()
{
    QStringList texts = {QStringLiteral("@Variant(abcd"), QStringLiteral("@DateTime(x)"), QStringLiteral("@@"),
                         QStringLiteral("a b"),           QStringLiteral("a\"b\""),       QStringLiteral("a;b,c=d"),
                         QStringLiteral("back\\slash\\"), QStringLiteral("line\nend\r"),  QStringLiteral("%41%"),
                         QStringLiteral("[files]"),       QStringLiteral("#;comment"),    QStringLiteral("tab\there"),
                         QStringLiteral("fetched key=x"), QString::fromUtf8("äöü €𝄞")};
    // And random ones of those characters.
    const QVector<uint> alphabet = QString::fromUtf8("@()\"';,=\\%[]# \t\nabcXYZ09äé€𝄞/.-_~:+").toUcs4();
    QRandomGenerator random(1);
    for (int i = 0; i < 200; ++i) {
        QVector<uint> text;
        for (int length = 1 + random.bounded(24); length > 0; --length)
            text << alphabet.at(random.bounded(alphabet.size()));
        texts << QString::fromUcs4(text.constData(), text.size());
    }
    const QString folder = TestEnvironment::path(QStringLiteral("ledger"));
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/Downloads.ledger");
    DownloadLedger written(path, QString(), folder);
    QList<DownloadLedger::Entry> entries;
    for (int i = 0; i < texts.size(); ++i) {
        DownloadLedger::Entry entry;
        entry.key = QStringLiteral("files/") + folder + QLatin1Char('/') + texts.at(i);
        QUrl origin(QStringLiteral("https://example.org/"));
        origin.setPath(QLatin1Char('/') + texts.at(i), QUrl::DecodedMode);
        origin.setQuery(texts.at(i), QUrl::DecodedMode);
        entry.origin = origin;
        entry.sha256 =
            QString::fromLatin1(QCryptographicHash::hash(texts.at(i).toUtf8(), QCryptographicHash::Sha256).toHex());
        entry.identity = {quint64(i), quint64(~0ull - i), true};
        QString reason;
        QVERIFY2(written.recordFetch(entry, i % 2 ? entry.sha256 : QString(), &reason), qPrintable(reason));
        entries << entry;
    }
    const QByteArray text = readFile(path);
    QVERIFY(!text.contains("@Variant(") && !text.contains('"') && !text.contains('\\'));
    QCOMPARE(text.count('\n'), texts.size() + 1);

    const std::shared_ptr<const DownloadLedger::State> read = DownloadLedger(path, QString(), folder).state();
    QVERIFY2(read->readable, qPrintable(read->problem));
    QCOMPARE(read->entries.size(), entries.size());
    int checked = 0;
    for (int i = 0; i < entries.size(); ++i) {
        const DownloadLedger::Entry &entry = read->entries.at(i);
        QCOMPARE(entry.key, entries.at(i).key);
        QCOMPARE(entry.origin.toString(QUrl::FullyEncoded), entries.at(i).origin.toString(QUrl::FullyEncoded));
        QCOMPARE(entry.sha256, entries.at(i).sha256);
        QVERIFY(entry.identity == entries.at(i).identity);
        QCOMPARE(read->allowed.value(entry.key).contains(entry.sha256), i % 2 == 1);
        ++checked;
    }
    QCOMPARE(checked, texts.size());
}

void DownloadLedgerTest::anAddressHoldingVariantKeepsItsOrigin_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("the next start") << false;
    QTest::newRow("the next start, with the data folder read-only") << true;
}

// A grammar installed from an address holding "@Variant(": at the next
// start it is still a download of that very address, and asked about.
void DownloadLedgerTest::anAddressHoldingVariantKeepsItsOrigin()
{
    QFETCH(bool, readOnly);
    if (readOnly)
        TRELLAN_TEST_AS_ORDINARY_USER();
    TestServers servers;
    const QString installed = installBeforeThisStart(servers, QStringLiteral("/@Variant(abcd/tool.grammar"));
    QVERIFY(!installed.isEmpty());
    const QUrl origin = m_origin;
    QVERIFY(origin.toString().contains(QStringLiteral("/@Variant(abcd/")));
    if (readOnly)
        QVERIFY(QFile::setPermissions(TestEnvironment::dataFolder(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    App app;
    QCOMPARE(GrammarManager::instance()->downloadOrigin(installed), origin);
    const QStringList asked = askedWhenOpened(app, QStringLiteral("data.pay"));
    QVERIFY2(asked.size() == 2, qPrintable(asked.join(QLatin1Char('\n'))));
    QVERIFY2(asked.at(1).startsWith(kRunScripts + QStringLiteral(": The grammar 'tool.grammar' was downloaded from ") +
                                    origin.toDisplayString() + QStringLiteral(" and contains scripts")),
             qPrintable(asked.at(1)));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
    closeAll(app);
}

// The record an earlier version wrote (through QSettings, as it did): an
// address holding "@Variant(" and one with quotes, semicolons, commas and
// an equals sign, an answer given; each means what it meant, before the
// first append and after it, which leaves that file as it was.
void DownloadLedgerTest::anEarlierRecordIsTakenOverUnchangedInMeaning()
{
    const QDir grammars = GrammarManager::grammarsFolder();
    const QString old = grammars.absoluteFilePath(QStringLiteral("old.grammar"));
    const QString agreed = TestEnvironment::path(QStringLiteral("agreed.grammar"));
    writeFile(old, payloadGrammar(m_marks));
    writeFile(agreed, payloadGrammar(m_marks) + "<!-- another -->\n");
    const QUrl oldOrigin(QStringLiteral("https://127.0.0.1:4433/@Variant(abcd/old.grammar"));
    const QUrl agreedOrigin(QStringLiteral("https://example.org/a\"b;c,d=e/agreed.grammar"));
    {
        QSettings earlier(legacyPath(), QSettings::IniFormat);
        const QString oldKey = QStringLiteral("grammars/") + QString::fromLatin1(QByteArray("old.grammar").toHex());
        earlier.setValue(oldKey + QStringLiteral("/url"), oldOrigin.toString());
        earlier.setValue(oldKey + QStringLiteral("/sha256"), sha256Of(old));
        const QString agreedKey =
            QStringLiteral("files/") + QString::fromLatin1((QFileInfo(TestEnvironment::root()).canonicalFilePath() +
                                                            QStringLiteral("/agreed.grammar"))
                                                               .toUtf8()
                                                               .toHex());
        earlier.setValue(agreedKey + QStringLiteral("/url"), agreedOrigin.toString());
        earlier.setValue(agreedKey + QStringLiteral("/sha256"), sha256Of(agreed));
        earlier.setValue(agreedKey + QStringLiteral("/scriptsAllowed"), sha256Of(agreed));
        earlier.sync();
        QCOMPARE(earlier.status(), QSettings::NoError);
    }
    const QByteArray earlierText = readFile(legacyPath());
    QVERIFY(earlierText.contains("@Variant(abcd"));

    App app;
    GrammarManager *library = GrammarManager::instance();
    for (int round = 0; round < 2; ++round) {
        QVERIFY(library->isDownloadedGrammar(old));
        QCOMPARE(library->downloadOrigin(old), oldOrigin);
        QCOMPARE(library->mayRunScripts(old), round == 1);
        QVERIFY(library->isDownloadedGrammar(agreed));
        QCOMPARE(library->downloadOrigin(agreed), agreedOrigin);
        QVERIFY(library->mayRunScripts(agreed));
        if (round == 0) {
            QVERIFY(!QFileInfo::exists(ledgerPath()));
            // The first append takes the record over.
            library->setScriptsAllowed(old, true);
            QVERIFY(QFileInfo::exists(ledgerPath()));
        }
    }
    QCOMPARE(readFile(legacyPath()), earlierText);
    closeAll(app);
}

void DownloadLedgerTest::aRecordThatCannotBeReadFailsClosed_data()
{
    QTest::addColumn<bool>("earlier");
    QTest::addColumn<QString>("how");
    QTest::newRow("the ledger, at mode 000") << false << QStringLiteral("mode 000");
    QTest::newRow("the ledger, a folder in its place") << false << QStringLiteral("folder");
    QTest::newRow("the ledger, a line it cannot parse") << false << QStringLiteral("damaged");
    QTest::newRow("an earlier version's record, at mode 000") << true << QStringLiteral("mode 000");
    QTest::newRow("an earlier version's record, a line it cannot parse") << true << QStringLiteral("damaged");
}

// The record of downloads exists and cannot be read: the installed
// download and the user's own grammar with scripts are asked about, the
// question says why, nothing is downloaded, and the record stays as it
// was; once it can be read again, the download recorded is one still.
void DownloadLedgerTest::aRecordThatCannotBeReadFailsClosed()
{
    QFETCH(bool, earlier);
    QFETCH(QString, how);
    if (how == QLatin1String("mode 000"))
        TRELLAN_TEST_AS_ORDINARY_USER();
    TestServers servers;
    const QString installed = installBeforeThisStart(servers, QStringLiteral("/payload.grammar"));
    QVERIFY(!installed.isEmpty());
    const QUrl origin = m_origin;
    const QString mine = TestEnvironment::path(QStringLiteral("mine.grammar"));
    writeFile(mine, payloadGrammar(m_marks) + "<!-- mine -->\n");
    QString record = ledgerPath();
    if (earlier) {
        // As an earlier version kept it.
        QSettings settings(legacyPath(), QSettings::IniFormat);
        const QString key = QStringLiteral("grammars/") + QString::fromLatin1(QByteArray("payload.grammar").toHex());
        settings.setValue(key + QStringLiteral("/url"), origin.toString());
        settings.setValue(key + QStringLiteral("/sha256"), sha256Of(installed));
        settings.sync();
        QVERIFY(QFile::remove(ledgerPath()));
        record = legacyPath();
    }
    const QByteArray before = readFile(record);
    if (how == QLatin1String("mode 000")) {
        QVERIFY(QFile::setPermissions(record, QFileDevice::Permissions()));
    } else if (how == QLatin1String("folder")) {
        QVERIFY(QFile::rename(record, record + QStringLiteral(".kept")));
        QVERIFY(QDir().mkpath(record));
    } else {
        writeFile(record, before + (earlier ? "this is no line of settings\n" : "fetched key=files/x url=@Variant(\n"));
    }
    const QByteArray made = how == QLatin1String("mode 000") ? before : readFile(record);

    {
        App app;
        startSession(servers);
        const QStringList asked = askedWhenOpened(app, QStringLiteral("data.pay"));
        QVERIFY2(asked.size() == 2, qPrintable(asked.join(QLatin1Char('\n'))));
        QVERIFY2(asked.at(1).startsWith(kRunScripts + QStringLiteral(": The record of downloads '") + record +
                                        QStringLiteral("' ")),
                 qPrintable(asked.at(1)));
        QVERIFY2(asked.at(1).contains(QStringLiteral("so it cannot be told whether the grammar 'payload.grammar' was "
                                                     "downloaded")),
                 qPrintable(asked.at(1)));
        QTest::qWait(300);
        QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
        QVERIFY(!GrammarManager::instance()->mayRunScripts(mine));

        // Nothing is downloaded, and the record is not written.
        servers.trusted->routeFile(QStringLiteral("/second.grammar"), payloadGrammar(m_marks));
        bool finished = false, succeeded = true;
        QString reason;
        GrammarManager::instance()->downloadGrammar(servers.trusted->url(QStringLiteral("/second.grammar")),
                                                    [&](bool ok, const QString &fileOrReason) {
                                                        finished = true;
                                                        succeeded = ok;
                                                        reason = fileOrReason;
                                                    });
        QTRY_VERIFY(finished);
        QVERIFY(!succeeded);
        QVERIFY2(reason.startsWith(QStringLiteral("nothing is downloaded while the record of downloads '") + record),
                 qPrintable(reason));
        QVERIFY(
            !QFileInfo::exists(GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("second.grammar"))));
        closeAll(app);
    }
    if (how == QLatin1String("mode 000")) {
        QVERIFY(QFile::setPermissions(record, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(readFile(record), made);
    } else if (how == QLatin1String("folder")) {
        QVERIFY(QDir(record).removeRecursively());
        QVERIFY(QFile::rename(record + QStringLiteral(".kept"), record));
    } else {
        QCOMPARE(readFile(record), made);
        writeFile(record, before);
    }
    QVERIFY(!QFileInfo::exists(ledgerPath()) || earlier == false);

    // Readable again: the download is one still, and new ones are recorded.
    App app;
    startSession(servers);
    QCOMPARE(GrammarManager::instance()->downloadOrigin(installed), origin);
    QVERIFY(GrammarManager::instance()->mayRunScripts(mine));
    QVERIFY(!install(app, servers, QStringLiteral("/second.grammar"), payloadGrammar(m_marks)).isEmpty());
    QCOMPARE(GrammarManager::instance()->downloadOrigin(installed), origin);
    closeAll(app);
}

// Another running copy (its own runtime folder: no hand-over) installs a
// download: this one asks about it at once, and its next download keeps
// the other's record.
void DownloadLedgerTest::aSecondRunningCopysDownloadIsADownloadAtOnce()
{
    App app;
    TestServers servers;
    startSession(servers);
    // The ledger is read by this copy before the other writes to it.
    QVERIFY(!GrammarManager::instance()->isDownloadedGrammar(TestEnvironment::path(QStringLiteral("nothing"))));
    const QString source = TestEnvironment::path(QStringLiteral("fetched.grammar"));
    writeFile(source, payloadGrammar(m_marks));
    const QString other = runSecondCopy({QStringLiteral("install"), source, QStringLiteral("other.grammar"),
                                         QStringLiteral("https://example.org/other.grammar")});
    const QString installed = GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("other.grammar"));
    QCOMPARE(other, installed);
    QTRY_VERIFY(!GrammarManager::instance()->installedGrammarPath(QStringLiteral("pay")).isEmpty());

    const QStringList asked = askedWhenOpened(app, QStringLiteral("data.pay"));
    QVERIFY2(asked.size() == 2, qPrintable(asked.join(QLatin1Char('\n'))));
    QVERIFY2(asked.at(1).startsWith(kRunScripts + QStringLiteral(": The grammar 'other.grammar' was downloaded from "
                                                                 "https://example.org/other.grammar")),
             qPrintable(asked.at(1)));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
    closeAll(app);

    QVERIFY(
        !install(app, servers, QStringLiteral("/mine.grammar"), grammarText(QStringLiteral("Mine"), "mine")).isEmpty());
    QVERIFY(ledgerHolds(QStringLiteral("grammars/other.grammar")));
    QVERIFY(ledgerHolds(QStringLiteral("grammars/mine.grammar")));
}

// Two running copies record downloads at the same time: every record of
// each is kept.
void DownloadLedgerTest::theAppendsOfTwoRunningCopiesAreAllKept()
{
    App app;
    const int count = 150;
    QProcess other;
    runSecondCopy({QStringLiteral("record"), QString::number(count), TestEnvironment::path(QStringLiteral("b-"))},
                  &other);
    QVERIFY(other.waitForReadyRead(60000));
    QCOMPARE(other.readLine().trimmed(), QByteArray("started"));
    for (int i = 0; i < count; ++i) {
        QString reason;
        QVERIFY2(GrammarManager::instance()->recordFetchedFile(TestEnvironment::path(QStringLiteral("a-%1").arg(i)),
                                                               QUrl(QStringLiteral("https://example.org/a")), QString(),
                                                               FileIdentity(), &reason),
                 qPrintable(reason));
    }
    QVERIFY(other.waitForFinished(120000));
    QVERIFY2(other.exitCode() == 0, other.readAllStandardOutput().constData());
    QSet<QString> keys;
    const std::shared_ptr<const DownloadLedger::State> state = ledgerState();
    for (const DownloadLedger::Entry &entry : state->entries)
        keys.insert(entry.key);
    int kept = 0;
    for (const QString &side : {QStringLiteral("a-"), QStringLiteral("b-")})
        for (int i = 0; i < count; ++i)
            kept += keys.contains(DownloadLedger::fileKey(TestEnvironment::path(side + QString::number(i))));
    QCOMPARE(kept, 2 * count);
}

// The other copy holds the ledger's lock: an append waits until it lets go,
// and nothing is written meanwhile.
void DownloadLedgerTest::anAppendWaitsForTheLockAnotherCopyHolds()
{
    App app;
    QString reason;
    QVERIFY2(GrammarManager::instance()->recordFetchedFile(TestEnvironment::path(QStringLiteral("first")),
                                                           QUrl(QStringLiteral("https://example.org/first")), QString(),
                                                           FileIdentity(), &reason),
             qPrintable(reason));
    QProcess other;
    runSecondCopy({QStringLiteral("hold"), QStringLiteral("1500")}, &other);
    QVERIFY(other.waitForReadyRead(60000));
    const QByteArray held = other.readLine().trimmed();
    QVERIFY2(held.startsWith("held "), held.constData());
    const QString after = TestEnvironment::path(QStringLiteral("after"));
    QVERIFY2(GrammarManager::instance()->recordFetchedFile(after, QUrl(QStringLiteral("https://example.org/after")),
                                                           QString(), FileIdentity(), &reason),
             qPrintable(reason));
    QVERIFY(other.waitForFinished(60000));
    QCOMPARE(other.exitCode(), 0);
    const QByteArray released = other.readAll().trimmed();
    QCOMPARE(released, "released " + held.mid(5));
    QVERIFY(held.mid(5).toLongLong() > 0);
    QVERIFY(ledgerHolds(DownloadLedger::fileKey(after)));
}

int main(int argc, char **argv)
{
    TestEnvironment::setUp();
    ModalAnswerer::install();
    QCoreApplication::setApplicationName(QStringLiteral("Trellan"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrix"));
    const QString role = QString::fromLocal8Bit(qgetenv("TRELLAN_TEST_SECOND_COPY"));
    if (!role.isEmpty())
        return secondCopy(role.split(QLatin1Char('\n')));
    DownloadLedgerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_downloadledger.moc"
