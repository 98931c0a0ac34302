// The download manager against real HTTPS servers on 127.0.0.1: what arrives,
// where it is kept, and every way a transfer must fail (status, redirects,
// certificates, size, time, a full disk), each with exactly one callback.
#include "LibraryTestSupport.h"

#include "Application/DownloadManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QtTest>

namespace {

struct Outcome {
    int successes = 0;
    int failures = 0;
    DownloadResult result;
    QByteArray body;       // read during the callback
    bool bodyExisted = false;
};

// Starts a download whose callbacks fill the outcome.
bool fetch(const QUrl &url, Outcome *outcome, const DownloadOptions &options = DownloadOptions(),
           QObject *context = nullptr)
{
    auto record = [outcome](bool success) {
        return [outcome, success](QObject *, const DownloadResult &result) {
            (success ? outcome->successes : outcome->failures) += 1;
            outcome->result = result;
            outcome->bodyExisted = !result.bodyPath.isEmpty() && QFile::exists(result.bodyPath);
            if (outcome->bodyExisted)
                outcome->body = readFile(result.bodyPath);
        };
    };
    return DownloadManager::instance()->download(url, context, record(true), record(false), options);
}

QByteArray pseudoRandom(int size)
{
    QByteArray bytes(size, '\0');
    quint32 state = 12345;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    return bytes;
}

} // namespace

class DownloadsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void receivesTheBytesIntoThePrivateFolder();
    void sameUrlTwiceIsOneRequest();
    void failures_data();
    void failures();
    void tlsErrorsAreReportedAndNeverIgnored_data();
    void tlsErrorsAreReportedAndNeverIgnored();
    void systemTrustDoesNotKnowTheTestAuthority();
    void fullDiskFailsTheTransfer();
    void goneRequesterIsNotCalled();
    void cancel();

private:
    TestServers servers;
};

void DownloadsTest::initTestCase()
{
    QVERIFY(servers.start());
    servers.trusted->routeFile(QStringLiteral("/data.bin"), pseudoRandom(300000));
    servers.trusted->routeRedirect(QStringLiteral("/moved.bin"), servers.trusted->url(QStringLiteral("/data.bin")));
    servers.trusted->routeRedirect(QStringLiteral("/relative.bin"), QUrl(QStringLiteral("data.bin")));
    servers.trusted->routeRedirect(QStringLiteral("/down.bin"), servers.plain->url(QStringLiteral("/data.bin")));
    servers.trusted->routeRedirect(QStringLiteral("/loop.bin"), servers.trusted->url(QStringLiteral("/loop2.bin")));
    servers.trusted->routeRedirect(QStringLiteral("/loop2.bin"), servers.trusted->url(QStringLiteral("/loop.bin")));
    servers.trusted->routeRedirect(QStringLiteral("/away.bin"),
                                   servers.trusted->url(QStringLiteral("/data.bin"), QStringLiteral("localhost")));
    servers.plain->routeFile(QStringLiteral("/data.bin"), "plain bytes");
    TestResponse slow;
    slow.neverAnswer = true;
    servers.trusted->route(QStringLiteral("/slow.bin"), slow);
    TestResponse huge;
    huge.generatedSize = 100LL * 1024 * 1024;
    servers.trusted->route(QStringLiteral("/huge.bin"), huge);
    huge.sendLength = false;
    servers.trusted->route(QStringLiteral("/huge-unannounced.bin"), huge);
    for (auto *server : {servers.wrongHost.get(), servers.selfSigned.get()})
        server->routeFile(QStringLiteral("/data.bin"), "secret");
}

void DownloadsTest::receivesTheBytesIntoThePrivateFolder()
{
    Outcome outcome;
    const QUrl url = servers.trusted->url(QStringLiteral("/data.bin"));
    QVERIFY(fetch(url, &outcome));
    QVERIFY(waitForDownloads());
    QCOMPARE(outcome.successes, 1);
    QCOMPARE(outcome.failures, 0);
    QCOMPARE(outcome.result.httpStatus, 200);
    QCOMPARE(outcome.result.url, url);
    QCOMPARE(outcome.result.size, qint64(300000));
    QCOMPARE(QCryptographicHash::hash(outcome.body, QCryptographicHash::Sha256),
             QCryptographicHash::hash(pseudoRandom(300000), QCryptographicHash::Sha256));
    QVERIFY(outcome.bodyExisted);
    QVERIFY(outcome.result.bodyPath.startsWith(TestEnvironment::runtimeFolder()));
    // Kept for the callbacks only.
    QVERIFY(!QFile::exists(outcome.result.bodyPath));
    QCOMPARE(fileTree(TestEnvironment::runtimeFolder()).filter(QStringLiteral("download-")), QStringList());

    // A relative redirect within the site is followed.
    Outcome relative;
    QVERIFY(fetch(servers.trusted->url(QStringLiteral("/relative.bin")), &relative));
    QVERIFY(waitForDownloads());
    QCOMPARE(relative.successes, 1);
    QCOMPARE(relative.result.finalUrl, url);
    QCOMPARE(relative.body.size(), 300000);
}

void DownloadsTest::sameUrlTwiceIsOneRequest()
{
    const QUrl url = servers.trusted->url(QStringLiteral("/data.bin"));
    const int before = servers.trusted->requests(QStringLiteral("/data.bin"));
    Outcome first, second;
    QVERIFY(fetch(url, &first));
    QVERIFY(DownloadManager::instance()->isPending(url));
    QVERIFY(!fetch(url, &second));
    QVERIFY(waitForDownloads());
    QCOMPARE(servers.trusted->requests(QStringLiteral("/data.bin")) - before, 1);
    QCOMPARE(first.successes + first.failures, 1);
    QCOMPARE(second.successes + second.failures, 0);
    // Once ended, the same URL can be fetched again.
    QVERIFY(fetch(url, &second));
    QVERIFY(waitForDownloads());
    QCOMPARE(second.successes, 1);
}

void DownloadsTest::failures_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("httpsOnly");
    QTest::addColumn<bool>("sameOrigin");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("status");

    HttpsTestServer &site = *servers.trusted;
    QTest::newRow("404") << site.url(QStringLiteral("/missing.bin")) << 60000 << false << false
                         << "server replied: Not Found" << 404;
    QTest::newRow("https to http redirect")
        << site.url(QStringLiteral("/down.bin")) << 60000 << false << false << "less safe" << 302;
    QTest::newRow("redirect loop") << site.url(QStringLiteral("/loop.bin")) << 60000 << false << false
                                   << "more than 5 redirects" << 302;
    QTest::newRow("redirect to another site, same site only")
        << site.url(QStringLiteral("/away.bin")) << 60000 << false << true << "another site" << 302;
    QTest::newRow("slow server") << site.url(QStringLiteral("/slow.bin")) << 400 << false << false
                                 << "no complete answer within 0.4 seconds" << 0;
    QTest::newRow("100 MB announced") << site.url(QStringLiteral("/huge.bin")) << 60000 << false << false
                                      << "more than the 16.0 MB allowed" << 200;
    QTest::newRow("100 MB unannounced") << site.url(QStringLiteral("/huge-unannounced.bin")) << 60000 << false
                                        << false << "larger than the 16.0 MB allowed" << 200;
    QTest::newRow("plain http where https is required")
        << servers.plain->url(QStringLiteral("/data.bin")) << 60000 << true << false << "only https" << 0;
    QTest::newRow("file address") << QUrl(QStringLiteral("file:///etc/passwd")) << 60000 << false << false
                                  << "only http and https" << 0;
    QTest::newRow("ftp address") << QUrl(QStringLiteral("ftp://127.0.0.1/x.bin")) << 60000 << false << false
                                 << "only http and https" << 0;
}

void DownloadsTest::failures()
{
    QFETCH(QUrl, url);
    QFETCH(int, timeoutMs);
    QFETCH(bool, httpsOnly);
    QFETCH(bool, sameOrigin);
    QFETCH(QString, reason);
    QFETCH(int, status);
    DownloadOptions options;
    options.timeoutMs = timeoutMs;
    options.httpsOnly = httpsOnly;
    options.sameOriginRedirects = sameOrigin;
    const qint64 sentBefore = servers.trusted->bytesSent();
    QElapsedTimer clock;
    clock.start();
    Outcome outcome;
    QVERIFY(fetch(url, &outcome, options));
    QVERIFY(waitForDownloads());
    QCOMPARE(outcome.successes, 0);
    QCOMPARE(outcome.failures, 1);
    QVERIFY2(outcome.result.errorString.contains(reason), qPrintable(outcome.result.errorString));
    QCOMPARE(outcome.result.httpStatus, status);
    QVERIFY(!QFile::exists(outcome.result.bodyPath));
    // Nothing ever reached the plain server: no downgrade was followed.
    QCOMPARE(servers.plain->requests(QStringLiteral("/data.bin")), 0);
    // A large answer is cut off early, not read to its end.
    QVERIFY(servers.trusted->bytesSent() - sentBefore < 40LL * 1024 * 1024);
    QVERIFY(clock.elapsed() < 15000);
    QCOMPARE(fileTree(TestEnvironment::runtimeFolder()).filter(QStringLiteral("download-")), QStringList());
}

void DownloadsTest::tlsErrorsAreReportedAndNeverIgnored_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("error");
    QTest::newRow("self-signed") << servers.selfSigned->url(QStringLiteral("/data.bin"))
                                 << "The certificate is self-signed, and untrusted";
    QTest::newRow("another host's certificate")
        << servers.wrongHost->url(QStringLiteral("/data.bin"))
        << "The host name did not match any of the valid hosts for this certificate";
}

void DownloadsTest::tlsErrorsAreReportedAndNeverIgnored()
{
    QFETCH(QUrl, url);
    QFETCH(QString, error);
    Outcome outcome;
    StderrCapture stderrText;
    QVERIFY(fetch(url, &outcome));
    QVERIFY(waitForDownloads());
    QCOMPARE(outcome.failures, 1);
    QCOMPARE(outcome.successes, 0);
    QVERIFY2(outcome.result.errorString.contains(error), qPrintable(outcome.result.errorString));
    QVERIFY(outcome.body.isEmpty());
    const QStringList lines = stderrText.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(QStringLiteral("SSL error: "));
    QVERIFY2(lines.contains(QStringLiteral("SSL error: ") + error), qPrintable(lines.join(QLatin1Char('|'))));
}

void DownloadsTest::systemTrustDoesNotKnowTheTestAuthority()
{
    // Without the test's authority the same server fails: nothing is accepted blindly.
    DownloadManager::instance()->setCaCertificates({});
    Outcome outcome;
    {
        StderrCapture quiet;
        QVERIFY(fetch(servers.trusted->url(QStringLiteral("/data.bin")), &outcome));
        QVERIFY(waitForDownloads());
    }
    DownloadManager::instance()->setCaCertificates({servers.certificates.authority});
    QCOMPARE(outcome.failures, 1);
    QVERIFY(outcome.result.errorString.contains(QLatin1String("SSL")));
}

void DownloadsTest::fullDiskFailsTheTransfer()
{
    Outcome outcome;
    {
        FileSizeLimit limit(64 * 1024);
        QVERIFY(fetch(servers.trusted->url(QStringLiteral("/data.bin")), &outcome));
        QVERIFY(waitForDownloads());
    }
    QCOMPARE(outcome.failures, 1);
    QVERIFY2(outcome.result.errorString.contains(QLatin1String("could not be written to the private temporary folder")),
             qPrintable(outcome.result.errorString));
    QCOMPARE(fileTree(TestEnvironment::runtimeFolder()).filter(QStringLiteral("download-")), QStringList());
}

void DownloadsTest::goneRequesterIsNotCalled()
{
    Outcome outcome;
    auto *requester = new QObject;
    QVERIFY(fetch(servers.trusted->url(QStringLiteral("/data.bin")), &outcome, DownloadOptions(), requester));
    delete requester;
    QVERIFY(waitForDownloads());
    QCOMPARE(outcome.successes + outcome.failures, 0);
    // Also for an address refused at once.
    requester = new QObject;
    QVERIFY(fetch(QUrl(QStringLiteral("gopher://127.0.0.1/x")), &outcome, DownloadOptions(), requester));
    delete requester;
    QVERIFY(waitForDownloads());
    QCOMPARE(outcome.successes + outcome.failures, 0);
}

void DownloadsTest::cancel()
{
    Outcome outcome;
    const QUrl url = servers.trusted->url(QStringLiteral("/slow.bin"));
    QVERIFY(fetch(url, &outcome));
    QTest::qWait(100);
    DownloadManager::instance()->cancel(url);
    QVERIFY(waitForDownloads(2000));
    QCOMPARE(outcome.failures, 1);
    QCOMPARE(outcome.result.errorString, QStringLiteral("cancelled"));
}

TRELLAN_APP_TEST_MAIN(DownloadsTest)
#include "test_downloads.moc"
