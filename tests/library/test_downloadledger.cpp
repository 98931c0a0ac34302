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
#include "Helpers/QOstrixString.h"
#include "LogModel/LogModel.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "grammarmgr.h"
#include "structurereader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <cstdio>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kApply = QStringLiteral("Apply grammar?");
const QString kRunScripts = QStringLiteral("Run grammar scripts?");

QString ledgerPath() { return TestEnvironment::dataFolder() + QStringLiteral("/Downloads.ledger"); }
QString legacyPath() { return TestEnvironment::dataFolder() + QStringLiteral("/DownloadedGrammars.ini"); }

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

// A ledger of its own in a fresh folder of that name, and an entry of a
// fetch into that folder whose SHA-256 is the digit, 64 times.
struct LedgerInFolder {
    QString folder;
    QString path;
    DownloadLedger::Entry entry;
    explicit LedgerInFolder(const QString &name, QChar digit)
        : folder(TestEnvironment::path(name)), path(folder + QStringLiteral("/Downloads.ledger"))
    {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        entry.key = DownloadLedger::fileKey(folder + QStringLiteral("/fetched"));
        entry.origin = QUrl(QStringLiteral("https://example.org/fetched"));
        entry.sha256 = QString(64, digit);
    }
};

bool ledgerHolds(const QString &key)
{
    const std::shared_ptr<const DownloadLedger::State> state = ledgerState();
    for (const DownloadLedger::Entry &entry : state->entries())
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
    if (!document || !QTest::qWaitFor([&] { return mappingDone(document); }, 20000))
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
    void appendsAreRefusedWhileTheLedgerIsUnreadable_data();
    void appendsAreRefusedWhileTheLedgerIsUnreadable();
    void anAnswerThatCannotBeRecordedHoldsAndSaysWhy_data();
    void anAnswerThatCannotBeRecordedHoldsAndSaysWhy();
    void anAnswerHoldsForAReadingMadeBeforeItsRecord();
    void aHeldLockDelaysTheRecordNotTheWindow();
    void aLongRecordIsReadOffTheWindowThread();
    void aNewFileUnderADownloadsFreedNumberIsTheUsers();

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
        entry.identity.device = quint64(i);
        entry.identity.inode = quint64(~0ull - i);
        entry.identity.valid = true;
        // With a birth time, or without one (a file system that tells none).
        entry.identity.bornKnown = i % 3 != 0;
        entry.identity.bornSeconds = entry.identity.bornKnown ? 1700000000 + i : 0;
        entry.identity.bornNanoseconds = entry.identity.bornKnown ? quint32(i * 1000003 % 1000000000) : 0;
        QString reason;
        QVERIFY2(written.recordFetch(entry, i % 2 ? entry.sha256 : QString(), &reason), qPrintable(reason));
        entries << entry;
    }
    const QByteArray text = readFile(path);
    QVERIFY(!text.contains("@Variant(") && !text.contains('"') && !text.contains('\\'));
    QCOMPARE(text.count('\n'), texts.size() + 1);

    const std::shared_ptr<const DownloadLedger::State> read = DownloadLedger(path, QString(), folder).state();
    QVERIFY2(read->readable, qPrintable(read->problem));
    const QList<DownloadLedger::Entry> readBack = read->entries();
    QCOMPARE(readBack.size(), entries.size());
    int checked = 0;
    for (int i = 0; i < entries.size(); ++i) {
        const DownloadLedger::Entry &entry = readBack.at(i);
        QCOMPARE(entry.key, entries.at(i).key);
        QCOMPARE(entry.origin.toString(QUrl::FullyEncoded), entries.at(i).origin.toString(QUrl::FullyEncoded));
        QCOMPARE(entry.sha256, entries.at(i).sha256);
        QVERIFY(entry.identity == entries.at(i).identity);
        QCOMPARE(entry.identity.bornKnown, entries.at(i).identity.bornKnown);
        QCOMPARE(entry.identity.bornSeconds, entries.at(i).identity.bornSeconds);
        QCOMPARE(entry.identity.bornNanoseconds, entries.at(i).identity.bornNanoseconds);
        QCOMPARE(read->agreedUnder(entry.key).contains(entry.sha256), i % 2 == 1);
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
            QTRY_COMPARE(library->answersRecording(), 0);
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
    // Its end may have been seen already, while this copy's appends served events.
    QVERIFY(other.state() == QProcess::NotRunning || other.waitForFinished(120000));
    QVERIFY2(other.exitCode() == 0, other.readAllStandardOutput().constData());
    QSet<QString> keys;
    const std::shared_ptr<const DownloadLedger::State> state = ledgerState();
    for (const DownloadLedger::Entry &entry : state->entries())
        keys.insert(entry.key);
    int kept = 0;
    for (const QString &side : {QStringLiteral("a-"), QStringLiteral("b-")})
        for (int i = 0; i < count; ++i)
            kept += keys.contains(DownloadLedger::fileKey(TestEnvironment::path(side + QString::number(i))));
    QCOMPARE(kept, 2 * count);
}

// The other copy holds the ledger's lock: an append waits until it lets go,
// and nothing is written meanwhile; the window's thread, which asked for it,
// serves its timers all the while.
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
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, &tick, [&] { ++ticks; });
    tick.start(10);
    QVERIFY2(GrammarManager::instance()->recordFetchedFile(after, QUrl(QStringLiteral("https://example.org/after")),
                                                           QString(), FileIdentity(), &reason),
             qPrintable(reason));
    // The lock was held for 1.5 s of it: a thread kept waiting serves none.
    const int served = ticks;
    tick.stop();
    QVERIFY2(served >= 20, qPrintable(QString::number(served)));
    QVERIFY(other.state() == QProcess::NotRunning || other.waitForFinished(60000));
    QCOMPARE(other.exitCode(), 0);
    const QByteArray released = other.readAll().trimmed();
    QCOMPARE(released, "released " + held.mid(5));
    QVERIFY(held.mid(5).toLongLong() > 0);
    QVERIFY(ledgerHolds(DownloadLedger::fileKey(after)));
}

void DownloadLedgerTest::appendsAreRefusedWhileTheLedgerIsUnreadable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("a line it cannot parse") << QByteArray("Trellan downloads 1\nfetched key=files/x url=@Variant(\n");
    QTest::newRow("an unknown kind of line") << QByteArray("Trellan downloads 1\nforgotten sha256=00\n");
    QTest::newRow("no header") << QByteArray("fetched key=files/x url=https://example.org/x\n");
    QTest::newRow("a birth time without a file")
        << QByteArray("Trellan downloads 1\nfetched key=files/x url=https://example.org/x born=1.2\n");
}

// A ledger that cannot be read is never written: a fetch, an answer, a
// withdrawal and a take-back are each refused, saying why, and the file
// keeps every byte it had (also after a readable start that grew).
void DownloadLedgerTest::appendsAreRefusedWhileTheLedgerIsUnreadable()
{
    QFETCH(QByteArray, text);
    const LedgerInFolder place(QStringLiteral("unreadable-ledger"), QLatin1Char('a'));
    const QString &path = place.path;
    const DownloadLedger::Entry &entry = place.entry;
    DownloadLedger ledger(path, QString(), place.folder);
    QString reason;
    QVERIFY2(ledger.recordFetch(entry, QString(), &reason), qPrintable(reason));
    QVERIFY(ledger.state()->readable);
    // Read whole once, then damaged: its next reading is the damaged one.
    writeFile(path, text);
    const std::function<bool(QString *)> appends[] = {
        [&](QString *why) { return ledger.recordFetch(entry, QString(), why); },
        [&](QString *why) { return ledger.recordConsent(entry.key, entry.sha256, why); },
        [&](QString *why) { return ledger.recordWithdrawal(entry.sha256, why); },
        [&](QString *why) { return ledger.recordUnplaced(entry.key, entry.sha256, why); },
    };
    int refused = 0;
    for (const auto &append : appends) {
        QString why;
        QVERIFY(!append(&why));
        QVERIFY2(why.startsWith(QStringLiteral("the record of downloads '") + path + QStringLiteral("' ")),
                 qPrintable(why));
        QVERIFY2(why.endsWith(QStringLiteral("so nothing can be recorded until it can be read")), qPrintable(why));
        QCOMPARE(readFile(path), text);
        ++refused;
    }
    QCOMPARE(refused, 4);
    QVERIFY(!ledger.state()->readable);
}

// The user's answer holds at once; once recorded, the ledger decides, but
// only from a reading that holds the record: a decision still made on a
// reading from before (one that was under way as the record landed) takes
// the answer, never the ledger's older word.  Another running copy's later
// word then stands.
void DownloadLedgerTest::anAnswerHoldsForAReadingMadeBeforeItsRecord()
{
    const LedgerInFolder place(QStringLiteral("answer-ledger"), QLatin1Char('b'));
    const DownloadLedger::Entry &entry = place.entry;
    DownloadLedger ledger(place.path, QString(), place.folder);
    QString reason;
    QVERIFY2(ledger.recordFetch(entry, QString(), &reason), qPrintable(reason));
    const std::shared_ptr<const DownloadLedger::State> before = ledger.state();
    QVERIFY(!before->agreed(entry.sha256));

    ledger.answerForSession(entry.sha256, true);
    QCOMPARE(ledger.sessionAnswer(entry.sha256, *before), std::optional<bool>(true));
    QVERIFY2(ledger.recordConsent(entry.key, entry.sha256, &reason), qPrintable(reason));
    ledger.forgetSessionAnswer(entry.sha256, true, DownloadLedger::lastAppendOnThisThread());
    QCOMPARE(ledger.sessionAnswer(entry.sha256, *before), std::optional<bool>(true));

    const std::shared_ptr<const DownloadLedger::State> after = ledger.state();
    QVERIFY(after->agreed(entry.sha256));
    QCOMPARE(ledger.sessionAnswer(entry.sha256, *after), std::nullopt);

    DownloadLedger other(place.path, QString(), place.folder);
    QVERIFY2(other.recordWithdrawal(entry.sha256, &reason), qPrintable(reason));
    const std::shared_ptr<const DownloadLedger::State> withdrawn = ledger.state();
    QVERIFY(!withdrawn->agreed(entry.sha256));
    QCOMPARE(ledger.sessionAnswer(entry.sha256, *withdrawn), std::nullopt);
}

void DownloadLedgerTest::anAnswerThatCannotBeRecordedHoldsAndSaysWhy_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    const auto system = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    QTest::newRow("its lock file is a folder") << QStringLiteral("lock folder") << system(EISDIR);
    QTest::newRow("the ledger is read-only") << QStringLiteral("read-only") << system(EACCES);
    QTest::newRow("the data folder is mounted read-only") << QStringLiteral("mounted read-only") << system(EROFS);
    QTest::newRow("another copy holds its lock past the wait")
        << QStringLiteral("held") << QStringLiteral("another running copy of Trellan keeps it locked");
}

// The ledger reads well but takes no line: the user's yes runs the scripts,
// holds for the rest of the session (a Parse asks nothing and runs them
// again), and the window says that it could not be remembered, with the
// system's reason.
void DownloadLedgerTest::anAnswerThatCannotBeRecordedHoldsAndSaysWhy()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    if (how == QLatin1String("read-only"))
        TRELLAN_TEST_AS_ORDINARY_USER();
    if (how == QLatin1String("mounted read-only") && ::geteuid() != 0)
        QSKIP("a read-only mount needs root");
    App app;
    TestServers servers;
    startSession(servers);
    const QString installed = install(app, servers, QStringLiteral("/payload.grammar"), payloadGrammar(m_marks));
    QVERIFY(!installed.isEmpty());
    const QByteArray before = readFile(ledgerPath());
    const QString data = TestEnvironment::dataFolder();
    QProcess other;
    bool mounted = false;
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(QFile::encodeName(data).constData(), MNT_DETACH);
    });
    if (how == QLatin1String("lock folder")) {
        QFile::remove(ledgerPath() + QStringLiteral(".lock"));
        QVERIFY(QDir().mkpath(ledgerPath() + QStringLiteral(".lock")));
    } else if (how == QLatin1String("read-only")) {
        QVERIFY(QFile::setPermissions(ledgerPath(), QFileDevice::ReadOwner));
    } else if (how == QLatin1String("held")) {
        runSecondCopy({QStringLiteral("hold"), QString::number(DownloadLedger::kLockWaitMs + 4000)}, &other);
        QVERIFY(other.waitForReadyRead(60000));
        QVERIFY(other.readLine().startsWith("held "));
    } else {
        const QByteArray folder = QFile::encodeName(data);
        if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP("no bind mount can be made here");
        mounted = true;
        if (::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            QSKIP("no read-only mount can be made here");
    }
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    const QStringList asked = askedWhenOpened(app, QStringLiteral("data.pay"));
    QVERIFY2(asked.size() >= 2 && asked.at(1).startsWith(kRunScripts), qPrintable(asked.join(QLatin1Char('\n'))));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->referenceDocuments().value(0));
    QVERIFY(document);
    QTRY_COMPARE_WITH_TIMEOUT(GrammarManager::instance()->answersRecording(), 0, 30000);
    QTRY_VERIFY(ModalAnswerer::texts().size() == 3);
    const QString said = ModalAnswerer::texts().at(2);
    QVERIFY2(said.startsWith(QStringLiteral("Answer not remembered: Your answer for the scripts of "
                                            "'payload.grammar' could not be remembered: the record of downloads '")),
             qPrintable(said));
    QVERIFY2(said.contains(reason), qPrintable(said));
    QVERIFY2(said.endsWith(QStringLiteral("It holds until Trellan ends.")), qPrintable(said));
    QTRY_VERIFY(QFileInfo::exists(m_marks));
    QVERIFY2(readFile(m_marks).contains("element"), readFile(m_marks).constData());

    // It holds: Parse asks nothing and runs them again.
    QFile::remove(m_marks);
    ModalAnswerer::clear();
    document->form()->actionParse->trigger();
    QTRY_VERIFY(QFileInfo::exists(m_marks) && mappingDone(document));
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    closeAll(app);
    if (how == QLatin1String("read-only"))
        QFile::setPermissions(ledgerPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (how == QLatin1String("held"))
        QTRY_VERIFY_WITH_TIMEOUT(other.state() == QProcess::NotRunning, 60000);
    QCOMPARE(readFile(ledgerPath()), before);
}

// Another copy holds the ledger's lock while the user answers yes: the
// window goes on serving events meanwhile, the scripts run at once, and the
// answer is recorded once the lock is let go, with nothing said.
void DownloadLedgerTest::aHeldLockDelaysTheRecordNotTheWindow()
{
    App app;
    TestServers servers;
    startSession(servers);
    const QString installed = install(app, servers, QStringLiteral("/payload.grammar"), payloadGrammar(m_marks));
    QVERIFY(!installed.isEmpty());
    QProcess other;
    // Held three times as long as the stall allowed below, so that a window
    // waiting for the lock fails however loaded the machine is.
    runSecondCopy({QStringLiteral("hold"), QStringLiteral("3000")}, &other);
    QVERIFY(other.waitForReadyRead(60000));
    QVERIFY(other.readLine().startsWith("held "));
    // The longest the window's thread was kept from its events.
    QElapsedTimer since;
    since.start();
    qint64 longest = 0, last = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, &tick, [&] {
        longest = qMax(longest, since.elapsed() - last);
        last = since.elapsed();
    });
    tick.start(20);
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    const QStringList asked = askedWhenOpened(app, QStringLiteral("data.pay"));
    QVERIFY2(asked.size() == 2 && asked.at(1).startsWith(kRunScripts), qPrintable(asked.join(QLatin1Char('\n'))));
    QTRY_VERIFY(QFileInfo::exists(m_marks));
    QVERIFY(other.state() == QProcess::Running); // the lock is still held
    QVERIFY(GrammarManager::instance()->answersRecording() > 0);
    // Waited for with the event loop running, as the window's thread would.
    QTRY_VERIFY_WITH_TIMEOUT(other.state() == QProcess::NotRunning, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(GrammarManager::instance()->answersRecording(), 0, 15000);
    tick.stop();
    QVERIFY2(longest < 1000, qPrintable(QString::number(longest)));
    QCOMPARE(ModalAnswerer::texts().size(), 2);
    const std::shared_ptr<const DownloadLedger::State> state = ledgerState();
    QVERIFY(state->agreed(sha256Of(installed)));
    closeAll(app);
}

// On a small ext4 file system a removed file's inode goes to the next new
// file: the user's grammar made after a download was removed has the
// download's device and inode, and is still the user's own (its birth time
// tells it apart), while the download's own file, renamed, stays a download.
// A record another copy wrote is read when the window first asks a question
// of it, on another thread while the window serves its events: held there,
// the window goes on taking its turns.
void DownloadLedgerTest::aLongRecordIsReadOffTheWindowThread()
{
    App app;
    GrammarManager *library = GrammarManager::instance();
    // The library's first reading (of no record) is done.
    QVERIFY(library->ledger()->state()->readable);
    QByteArray text = "Trellan downloads 1\n";
    for (int i = 0; i < 1000; ++i) {
        const QByteArray sha = QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex();
        text += "fetched key=files/home/user/grammar-" + QByteArray::number(i) +
                ".grammar url=https://grammars.example.org/grammar-" + QByteArray::number(i) +
                ".grammar sha256=" + sha + " device=2049 inode=" + QByteArray::number(100000 + i) +
                "\nallowed key=files/home/user/grammar-" + QByteArray::number(i) + ".grammar sha256=" + sha + "\n";
    }
    writeFile(ledgerPath(), text);

    std::shared_ptr<const DownloadLedger::State> state;
    {
        ReadHold hold;
        state = library->ledger()->state();
        const QString wrong = hold.verdict({QStringLiteral("ledger")});
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
    QVERIFY(state->readable);
    QCOMPARE(state->entryCount(), ledgerState()->entryCount());
    QCOMPARE(state->entryCount(), 1000);
}

void DownloadLedgerTest::aNewFileUnderADownloadsFreedNumberIsTheUsers()
{
    if (::geteuid() != 0)
        QSKIP("loop devices and mounts need root");
    const QString root = TestEnvironment::path(QStringLiteral("reuse"));
    const QString memory = root + QStringLiteral("/memory"), disk = root + QStringLiteral("/disk");
    QDir().mkpath(memory);
    QDir().mkpath(disk);
    if (::mount("tmpfs", QFile::encodeName(memory).constData(), "tmpfs", 0, "size=24m") != 0)
        QSKIP("no tmpfs can be mounted here");
    const auto unmountMemory = qScopeGuard([&] { ::umount2(QFile::encodeName(memory).constData(), MNT_DETACH); });
    const QString backing = memory + QStringLiteral("/backing.img");
    {
        QFile image(backing);
        QVERIFY(image.open(QIODevice::WriteOnly) && image.resize(16 << 20));
    }
    QString device;
    if (!runProgram(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), backing}, &device) ||
        !device.startsWith(QLatin1String("/dev/")))
        QSKIP("no loop device can be made here");
    const auto detach = qScopeGuard([&] { runProgram(QStringLiteral("losetup"), {QStringLiteral("-d"), device}); });
    if (!runProgram(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), device}))
        QSKIP("mkfs.ext4 cannot make a file system here");
    if (::mount(QFile::encodeName(device).constData(), QFile::encodeName(disk).constData(), "ext4", 0, nullptr) != 0)
        QSKIP("the loop device cannot be mounted here");
    const auto unmountDisk = qScopeGuard([&] { ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH); });

    App app;
    GrammarManager *library = GrammarManager::instance();
    const QString fetched = disk + QStringLiteral("/fetched.grammar");
    const QString kept = disk + QStringLiteral("/kept.grammar");
    const QUrl origin(QStringLiteral("https://example.org/fetched.grammar"));
    // Two downloads: one removed, one renamed.
    for (const QString &path : {fetched, kept}) {
        writeFile(path, payloadGrammar(m_marks) + "<!-- " + path.toUtf8() + " -->\n");
        QString reason;
        QVERIFY2(library->recordFetchedFile(path, origin, sha256Of(path), FileIdentity::of(path), &reason),
                 qPrintable(reason));
        QVERIFY(library->isDownloadedGrammar(path));
    }
    const FileIdentity removed = FileIdentity::of(fetched);
    QVERIFY(removed.bornKnown);
    QVERIFY(QFile::remove(fetched));
    const QString renamed = disk + QStringLiteral("/renamed.grammar");
    QVERIFY(QFile::rename(kept, renamed));
    const QString mine = disk + QStringLiteral("/mine.grammar");
    writeFile(mine, payloadGrammar(m_marks) + "<!-- mine -->\n");
    const FileIdentity made = FileIdentity::of(mine);
    if (made.device != removed.device || made.inode != removed.inode)
        QSKIP("the file system gave the new file another number");
    QVERIFY(!(made == removed));
    QVERIFY(!library->isDownloadedGrammar(mine));
    QVERIFY(library->mayRunScripts(mine));
    // Read as a grammar, with the identity the reader had open.
    HGRAMMAR grammar = nullptr;
    QCOMPARE(GrammarCreate(&grammar, GrammarManager::grammarMgr()), RC_SUCCESS);
    QOstrixString path(mine);
    QCOMPARE(GrammarReadFromFile(grammar, nullptr, path.coreString(), nullptr, nullptr, false), RC_SUCCESS);
    QVERIFY(GrammarContents::of(grammar).identity.bornKnown);
    QVERIFY(library->mayRunScripts(grammar));
    GrammarMgrUnregisterGrammar(GrammarManager::grammarMgr(), path.coreString(), grammar);
    GrammarDestroy(grammar);
    // The download's own file, under its new name, is one still.
    QVERIFY(library->isDownloadedGrammar(renamed));
    QCOMPARE(library->downloadOrigin(renamed), origin);
    closeAll(app);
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
