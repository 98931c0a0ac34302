/*
 * Builds grammar and catalogue texts, guards process-wide settings for the life of an object, and
 * drives the application against the local servers. StderrCapture and FileSizeLimit change state
 * of the whole process in their constructors and put it back in their destructors, so their scope
 * decides what they affect. The session helpers build on each other: TestServers::start() must
 * succeed before installThroughLink() can serve a grammar, and that function relies on
 * waitForDownloads() to let the event loop do the work.
 */
#include "LibraryTestSupport.h"

#include "Application/DownloadManager.h"
#include "Application/GrammarManager.h"
#include "Application/TrellanApplication.h"
#include "LogModel/LogModel.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "TrellanDocument/TrellanDocument.h"

#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

QByteArray grammarText(const QString &name, const QString &extensions, const QString &uti, int padding)
{
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n");
    // The text grows by padding plus 10 bytes for the comment marks and line end, so 100 adds 110
    // bytes.
    if (padding > 0)
        text += QStringLiteral("<!-- ") + QString(padding, QLatin1Char('p')) + QStringLiteral(" -->\n");
    text += QStringLiteral("  <grammar name=\"%1\" start=\"File\"").arg(name.toHtmlEscaped());
    // A null string leaves the attribute out, while an empty but non-null one writes
    // fileextension="". For uti, both leave it out.
    if (!extensions.isNull())
        text += QStringLiteral(" fileextension=\"%1\"").arg(extensions.toHtmlEscaped());
    if (!uti.isEmpty())
        text += QStringLiteral(" uti=\"%1\"").arg(uti.toHtmlEscaped());
    text += QStringLiteral(">\n    <structures>\n      <structure name=\"File\">\n"
                           "        <binary name=\"head\" length=\"4\"/>\n      </structure>\n"
                           "    </structures>\n  </grammar>\n</tgrm>\n");
    return text.toUtf8();
}

// CDATA lets quotes and < in the source through unescaped, but the source must not contain "]]>".
// The four values are filled in by one arg() call, so a %1 inside the source is left as it is.
QByteArray script(const char *name, const char *type, const char *language, const QString &source)
{
    return QStringLiteral("<script name=\"%1\" type=\"%2\"><source language=\"%3\"><![CDATA[%4]]></source></script>")
        .arg(QLatin1String(name), QLatin1String(type), QLatin1String(language), source)
        .toUtf8();
}

// The marks path lands inside single-quoted Lua and Python strings, so it must hold no quote or
// backslash. The first arg() fills in the path and leaves %2 for the word: lua.arg("results") then
// writes "results" and a line end. Files are opened for appending, so the marks show how often and
// in what order the scripts ran.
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

QByteArray catalogueText(const QList<CatalogueEntry> &entries)
{
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<formats>\n");
    for (const CatalogueEntry &entry : entries) {
        text += QStringLiteral("  <format>\n    <name long=\"%1\"/>\n").arg(entry.name.toHtmlEscaped());
        if (!entry.extensions.isEmpty())
            text += QStringLiteral("    <type extension=\"%1\"/>\n").arg(entry.extensions.toHtmlEscaped());
        if (!entry.url.isEmpty())
            text += QStringLiteral("    <grammar url=\"%1\"/>\n").arg(entry.url.toHtmlEscaped());
        text +=
            QStringLiteral("    <description>%1 files</description>\n  </format>\n").arg(entry.name.toHtmlEscaped());
    }
    text += QStringLiteral("</formats>\n");
    return text.toUtf8();
}

// Each entry keeps what follows the folder's own name, so "/tmp/x/a" below "/tmp/x" is listed as
// "/a". Hidden and system entries are included so that stray dot files show up, and sorting makes
// two listings comparable, as the iterator promises no order.
QStringList fileTree(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next().mid(folder.size());
    entries.sort();
    return entries;
}

StderrCapture::StderrCapture()
{
    // Beside the test folders, so that listings of them do not see it.
    m_path = QDir::tempPath() + QStringLiteral("/trellan-test-stderr-%1.txt").arg(::getpid());
    // Text buffered before the capture still goes to the old target.
    std::fflush(stderr);
    // Descriptor 2 itself is redirected, which also catches output that bypasses Qt. The duplicate
    // keeps the old target open for the destructor. The file name depends only on the process id,
    // so one capture at a time.
    m_saved = ::dup(2);
    const int fd = ::open(m_path.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture()
{
    // Flushed before the descriptor is switched back, or captured text still in the buffer would
    // appear on the real standard error.
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    QFile::remove(m_path);
}

QString StderrCapture::text()
{
    // Reads the file through its path, so the position at which standard error goes on writing
    // does not move.
    std::fflush(stderr);
    return QString::fromLocal8Bit(readFile(m_path));
}

FileSizeLimit::FileSizeLimit(qint64 bytes)
{
    // A write past the limit then fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    m_soft = limit.rlim_cur;
    m_hard = limit.rlim_max;
    // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again, so
    // lowering that one would make the restoring impossible.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    struct rlimit limit {};
    limit.rlim_cur = static_cast<rlim_t>(m_soft);
    limit.rlim_max = static_cast<rlim_t>(m_hard);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Certificates come first because each server copies its identity when constructed. The servers
// listen last, and && leaves the remaining ones unstarted after a failure.
bool TestServers::start()
{
    if (!certificates.make(TestEnvironment::path(QStringLiteral("certificates"))))
        return false;
    trusted = std::make_unique<HttpsTestServer>(certificates, HttpsTestServer::Trusted);
    wrongHost = std::make_unique<HttpsTestServer>(certificates, HttpsTestServer::WrongHost);
    selfSigned = std::make_unique<HttpsTestServer>(certificates, HttpsTestServer::SelfSigned);
    plain = std::make_unique<HttpsTestServer>(certificates, HttpsTestServer::PlainHttp);
    DownloadManager::instance()->setCaCertificates({certificates.authority});
    return trusted->start() && wrongHost->start() && selfSigned->start() && plain->start();
}

// False when downloads were still pending at the timeout; the short extra wait takes place in
// either case.
bool waitForDownloads(int timeoutMs)
{
    const bool ended = QTest::qWaitFor([] { return DownloadManager::instance()->pendingCount() == 0; }, timeoutMs);
    // The callbacks run from the event loop just after.
    QTest::qWait(50);
    return ended;
}

bool startConsentSession(TestServers &servers)
{
    if (!servers.start())
        return false;
    // The site's address contains the port, which is known only once the servers listen.
    GrammarManager::setGrammarSite(servers.trusted->url(QStringLiteral("/")));
    TrellanPreferences::instance()->setSuggestGrammars(true);
    TrellanPreferences::instance()->setApplyGrammarsWithoutAsking(false);
    ModalAnswerer::setAnswerFor(QStringLiteral("Apply grammar?"), QMessageBox::Yes);
    ModalAnswerer::setAnswerFor(QStringLiteral("Run grammar scripts?"), QMessageBox::No);
    return true;
}

QString installThroughLink(TrellanApplication *application, TestServers &servers, const QString &path,
                           const QByteArray &grammar, QUrl *origin)
{
    // The route must be in place before the link is followed. The path is put straight after the
    // port in the link, so it has to begin with a slash.
    servers.trusted->routeFile(path, grammar);
    *origin = servers.trusted->url(path);
    application->processMessage(QStringLiteral("grammar://127.0.0.1:%1%2").arg(origin->port()).arg(path));
    if (!waitForDownloads())
        return QString();
    // Only the last part of the path names the installed file: "/sub/a.tgrm" is expected as
    // "a.tgrm" in the grammars folder.
    const QString installed = GrammarManager::grammarsFolder().absoluteFilePath(QFileInfo(path).fileName());
    // No pending download means that the transfer ended, not that the file is already installed,
    // so its appearance is awaited separately.
    if (!QTest::qWaitFor([&] { return QFileInfo::exists(installed); }, 20000))
        return QString();
    // Reached only after an installation; the two early returns leave the prepared answers in
    // place.
    ModalAnswerer::clear();
    return installed;
}

QStringList paneMessages(ReferenceDocument *document)
{
    QStringList texts;
    LogModel *model = document->logModel();
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->data(model->index(row, LogModel::ColumnMessage)).toString();
    return texts;
}

// Returns the first matching index, or -1. The cast to TrellanDocument comes before the one to
// void * because a base class pointer may hold a different address. The window must be a
// TrellanDocument, as a failed cast gives null and would match an entry without a pointer.
int grammarBoxEntry(QComboBox *box, QWidget *grammarWindow)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->itemData(i).value<void *>() == static_cast<void *>(qobject_cast<TrellanDocument *>(grammarWindow)))
            return i;
    return -1;
}

// An idle thread alone is not enough, since it is also idle before a run has begun; the results
// tell the two apart.
bool mappingDone(ReferenceDocument *document)
{
    return !document->mappingThread()->isBusy() && document->results() != nullptr;
}
