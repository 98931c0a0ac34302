// What the library tests share: grammar and catalogue texts, a listing of
// every file under a folder (to see that nothing was written elsewhere), a
// capture of standard error, a file-size limit that makes writes fail like a
// full disk, and the local servers with the test's own authority trusted.
#ifndef TRELLAN_LIBRARYTESTSUPPORT_H
#define TRELLAN_LIBRARYTESTSUPPORT_H

#include "AppTestSupport.h"
#include "HttpsTestServer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// A small complete grammar; padding adds a comment of that many bytes.
QByteArray grammarText(const QString &name, const QString &extensions, const QString &uti = QString(), int padding = 0);

// A "script" element of a grammar file.
QByteArray script(const char *name, const char *type, const char *language, const QString &source);
// The grammar "Payload" (extension "pay"), whose scripts each append a word
// to the marks file when they run: "element" and "python" (element
// scripts), "scriptelement" (a script element), "results" (its Process
// Results script).
QByteArray payloadGrammar(const QString &marks);

struct CatalogueEntry {
    QString name;
    QString extensions; // empty: no type entry
    QString url;        // empty: no grammar entry
};
QByteArray catalogueText(const QList<CatalogueEntry> &entries);

// Every file and folder below the folder, relative, sorted.
QStringList fileTree(const QString &folder);

// Collects what is written to file descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    QString text(); // what came so far
private:
    int m_saved = -1;
    QString m_path;
};

// Files of this process cannot grow past the size while it lives (writes fail
// as on a full disk).
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();

private:
    unsigned long long m_soft = 0;
    unsigned long long m_hard = 0;
};

// The servers of one test program, made once: a trusted one, one with a
// certificate for another name, a self-signed one and a plain HTTP one; the
// download manager trusts the test authority only.
struct TestServers {
    TestCertificates certificates;
    std::unique_ptr<HttpsTestServer> trusted;
    std::unique_ptr<HttpsTestServer> wrongHost;
    std::unique_ptr<HttpsTestServer> selfSigned;
    std::unique_ptr<HttpsTestServer> plain;

    bool start();
};

// Runs the event loop until no download is pending and the callbacks ran.
bool waitForDownloads(int timeoutMs = 20000);

class TrellanApplication;
class QComboBox;
class QUrl;
class QWidget;
class ReferenceDocument;

// The lines of a binary window's message pane.
QStringList paneMessages(ReferenceDocument *document);
// The grammar box's entry of that grammar window: an installed grammar of
// the same name is listed as well.
int grammarBoxEntry(QComboBox *box, QWidget *grammarWindow);
// The window's run has ended with results.
bool mappingDone(ReferenceDocument *document);
// The grammar site is the trusted server, grammars are suggested for opened
// files, "Apply grammar?" is answered Yes and "Run grammar scripts?" No.
// False when the servers did not start.
bool startConsentSession(TestServers &servers);
// Follows a grammar: link to the path on the trusted server, which serves
// the grammar there: the installed file, or empty; *origin gets the address.
QString installThroughLink(TrellanApplication *application, TestServers &servers, const QString &path,
                           const QByteArray &grammar, QUrl *origin);

#endif
