// Remote URLs dropped on a document: fetched from a local HTTPS server into
// the private folder and opened through the document controller; names from
// the URL are kept only when they are safe, an existing file is replaced
// only on a yes, and failures are told.
#include "LibraryTestSupport.h"

#include "Application/DocumentController.h"
#include "Application/UrlDownload.h"
#include "Helpers/QOstrixString.h"
#include "TrellanDocument/TrellanDocument.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Stands in for a real document: it notes what the file held when the controller opened it, lets
// TrellanDocument::openFile do the opening, and stubs the rest.
class OpenedDocument : public TrellanDocument
{
public:
    // Static because the controller creates its documents through the factory, so a test has no
    // instance to ask. It outlives each controller, which is why init() empties it.
    static QStringList contents; // of each file as it was opened

    ~OpenedDocument() override { emit sigDocumentClosed(this); }
    bool openFile(HSTRING path) override
    {
        // Read before the base class opens the file, so an entry exists even if that open fails.
        // Latin-1 turns each byte into one character, so no byte sequence is rejected.
        contents << QString::fromLatin1(readFile(QOstrixString(path).text()));
        return TrellanDocument::openFile(path);
    }
    void closeFile() override {}
    QString displayName() const override { return filePath(); }
    QList<QAction *> scriptActions() override { return {}; }
    QWidget *messagesFrame() override { return nullptr; }
    QString getSaveFileName(const QString &) override { return QString(); }
    QString fileTypeName() const override { return QStringLiteral("binary"); }
    // Writes nothing to the Gio and calls done before returning, so a caller gets its answer
    // synchronously.
    void writeContents(Gio *, WriteDone done) override { done(true); }
};

QStringList OpenedDocument::contents;

class OpenedFactory : public DocumentFactory
{
public:
    TrellanDocument *create() override { return new OpenedDocument; }
};

} // namespace

class UrlDownloadTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void downloadedFileOpens_data();
    void downloadedFileOpens();
    void existingFileIsReplacedOnlyOnYes();
    void failureIsTold();

private:
    QStringList openedPaths() const;

    TestServers servers;
    std::unique_ptr<DocumentController> controller;
};

void UrlDownloadTest::initTestCase()
{
    // Qt Test runs none of the test functions when initTestCase() fails, so a server that does not
    // start stops the whole run here.
    QVERIFY(servers.start());
    servers.trusted->routeFile(QStringLiteral("/files/sample.bin"), "sample bytes");
    // Decoded, the last segment reads ../../escape.bin, which would climb two folders above the
    // download folder if it were used as a file name.
    servers.trusted->routeFile(QStringLiteral("/files/..%2F..%2Fescape.bin"), "escaping bytes");
    // The path ends in a slash, so the URL offers no file name at all.
    servers.trusted->routeFile(QStringLiteral("/files/"), "an index page");
}

void UrlDownloadTest::init()
{
    controller = std::make_unique<DocumentController>(TestEnvironment::path(QStringLiteral("recent")));
    controller->registerFactory(DocumentKind::Binary, std::make_unique<OpenedFactory>());
    OpenedDocument::contents.clear();
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::NoButton);
    // Without this, a sample.bin left by an earlier test would raise the overwrite question, and
    // downloadedFileOpens() expects no message.
    QDir(UrlDownload::folder()).removeRecursively();
}

void UrlDownloadTest::cleanup()
{
    // A running download still needs the controller, so it has to end before the reset below. When
    // the wait fails, QVERIFY returns and the deletes and the reset are skipped.
    QVERIFY(waitForDownloads());
    // Documents go before the controller, so the sigDocumentClosed from each destructor is emitted
    // while the controller still exists.
    for (TrellanDocument *document : controller->referenceDocuments())
        delete document;
    controller.reset();
}

QStringList UrlDownloadTest::openedPaths() const
{
    QStringList paths;
    for (TrellanDocument *document : controller->referenceDocuments())
        paths << document->filePath();
    return paths;
}

void UrlDownloadTest::downloadedFileOpens_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name"); // of the opened file; empty: a temporary name
    QTest::addColumn<QString>("contents");
    QTest::newRow("named") << "/files/sample.bin" << "sample.bin" << "sample bytes";
    QTest::newRow("encoded traversal") << "/files/..%2F..%2Fescape.bin" << "" << "escaping bytes";
    QTest::newRow("no file name") << "/files/" << "" << "an index page";
}

void UrlDownloadTest::downloadedFileOpens()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(QString, contents);
    // Taken before the download and compared again at the end: a file with "escape" in its path
    // that appears anywhere under the root fails the test, while one that was there before does
    // not.
    const QStringList outside = fileTree(TestEnvironment::root()).filter(QStringLiteral("escape"));
    controller->downloadUrl(servers.trusted->url(path));
    // The download is asynchronous; qWaitFor keeps the event loop running until the document is
    // there or 10 seconds have passed.
    QVERIFY(QTest::qWaitFor([this] { return controller->documentCount() == 1; }, 10000));
    QCOMPARE(OpenedDocument::contents, QStringList{contents});
    const QString opened = openedPaths().first();
    const QString runtime = QFileInfo(TestEnvironment::runtimeFolder()).canonicalFilePath();
    // The slash keeps a sibling folder whose name merely begins like the runtime folder from
    // matching.
    QVERIFY2(opened.startsWith(runtime + QLatin1Char('/')), qPrintable(opened));
    if (name.isEmpty())
        QVERIFY(QFileInfo(opened).fileName().startsWith(QLatin1String("download-")));
    else
        QCOMPARE(opened, QFileInfo(UrlDownload::folder() + QLatin1Char('/') + name).canonicalFilePath());
    QCOMPARE(fileTree(TestEnvironment::root()).filter(QStringLiteral("escape")), outside);
    QCOMPARE(ModalAnswerer::texts(), QStringList());
}

void UrlDownloadTest::existingFileIsReplacedOnlyOnYes()
{
    const QString target = UrlDownload::folder() + QStringLiteral("/sample.bin");
    writeFile(target, "older bytes");
    QSignalSpy allClosed(controller.get(), &DocumentController::sigAllDocumentsClosed);
    ModalAnswerer::setAnswer(QMessageBox::No);
    controller->downloadUrl(servers.trusted->url(QStringLiteral("/files/sample.bin")));
    QVERIFY(QTest::qWaitFor([] { return !ModalAnswerer::texts().isEmpty(); }, 10000));
    // The question's text can show up before its answer has been acted on, so the file and the
    // document count are checked only after the download has ended.
    QVERIFY(waitForDownloads());
    QCOMPARE(ModalAnswerer::texts(), QStringList{QStringLiteral("File already exists: File '%1' already exists. Do "
                                                                "you want to overwrite it?")
                                                     .arg(QFileInfo(target).canonicalFilePath())});
    QCOMPARE(readFile(target), QByteArray("older bytes"));
    QCOMPARE(controller->documentCount(), 0);
    QCOMPARE(allClosed.count(), 1); // nothing open: the start window comes back

    // The refusal left the older file in place, so this second download meets the same question,
    // now answered with Yes.
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    controller->downloadUrl(servers.trusted->url(QStringLiteral("/files/sample.bin")));
    QVERIFY(QTest::qWaitFor([this] { return controller->documentCount() == 1; }, 10000));
    QCOMPARE(readFile(target), QByteArray("sample bytes"));
}

void UrlDownloadTest::failureIsTold()
{
    // initTestCase() sets no route for this name, so the request fails.
    const QUrl url = servers.trusted->url(QStringLiteral("/files/missing.bin"));
    QSignalSpy allClosed(controller.get(), &DocumentController::sigAllDocumentsClosed);
    controller->downloadUrl(url);
    QVERIFY(QTest::qWaitFor([] { return !ModalAnswerer::texts().isEmpty(); }, 10000));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    // Compared only up to the quote that opens the reason, so the wording of the network error
    // does not matter.
    QVERIFY2(ModalAnswerer::texts().first().startsWith(
                 QStringLiteral("Error downloading file: Failed to download '%1': '").arg(url.toString())),
             qPrintable(ModalAnswerer::texts().first()));
    QCOMPARE(controller->documentCount(), 0);
    QCOMPARE(allClosed.count(), 1);
}

TRELLAN_APP_TEST_MAIN(UrlDownloadTest)
#include "test_urldownload.moc"
