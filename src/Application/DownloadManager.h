// Fetches URLs with an HTTP GET for the document controller, the grammar
// library and the script manager, and calls the requester back once the
// transfer ended: the success callback or the failure callback, never both,
// never for a requester that is gone.  The received bytes go to a temporary
// file in the private per-user folder, never into memory whole; a transfer is
// bounded in size, time and redirects, and TLS errors always fail it.
#ifndef TRELLAN_DOWNLOADMANAGER_H
#define TRELLAN_DOWNLOADMANAGER_H

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkReply;
class QTemporaryFile;

// The limits of one transfer.
struct DownloadOptions {
    qint64 maximumSize = 16 * 1024 * 1024; // bytes of the body
    int timeoutMs = 60 * 1000;             // the whole transfer, redirects included
    int maximumRedirects = 5;
    bool httpsOnly = false;           // refuse plain HTTP from the start
    bool sameOriginRedirects = false; // follow redirects only to the same scheme, host and port
    // The requester does without what fails to arrive (the trace says so as a
    // warning, not as an error).
    bool failureIsWarning = false;
};

// What a callback is given; valid during the call only.
class DownloadResult
{
public:
    QUrl url;      // as requested
    QUrl finalUrl; // after the redirects that were followed
    bool succeeded = false;
    QString errorString; // why it failed, for messages
    int httpStatus = 0;  // 0: no HTTP answer
    qint64 size = 0;
    // The received bytes, in the private folder; removed after the callbacks.
    QString bodyPath;
};

class DownloadManager : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(QObject *context, const DownloadResult &result)>;

    static DownloadManager *instance();

    // Starts a GET of the URL.  False, and no callback, when one for the same
    // URL is under way.  Otherwise exactly one callback runs later from the
    // event loop (also for an address refused at once), unless the context
    // is destroyed first.
    bool download(const QUrl &url, QObject *context, Callback success, Callback failure,
                  const DownloadOptions &options = DownloadOptions());
    bool isPending(const QUrl &url) const { return m_pendingUrls.contains(url); }
    int pendingCount() const { return m_pendingUrls.size(); }
    // Ends a transfer under way; its failure callback runs ("cancelled").
    void cancel(const QUrl &url);

    // The certificate authorities that TLS peers must chain to; empty: the
    // system's.  Tests trust their own authority only, never by ignoring errors.
    void setCaCertificates(const QList<QSslCertificate> &certificates);
    QList<QSslCertificate> caCertificates() const { return m_caCertificates; }

signals:
    void downloadProgress(QUrl url, qint64 received, qint64 total);

private:
    struct Transfer;

    DownloadManager();
    void onReadyRead(QNetworkReply *reply);
    void onMetaData(QNetworkReply *reply);
    void startRequest(const std::shared_ptr<Transfer> &transfer);
    // True when the finished reply was a redirect that is being followed.
    bool followRedirect(QNetworkReply *reply, const std::shared_ptr<Transfer> &transfer);
    void onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    void onFinished(QNetworkReply *reply);
    void fail(QNetworkReply *reply, const QString &reason);
    void complete(const std::shared_ptr<Transfer> &transfer);
    void refuseLater(const QUrl &url, QObject *context, Callback failure, const QString &reason);

    QNetworkAccessManager m_network;
    QHash<QNetworkReply *, std::shared_ptr<Transfer>> m_transfers;
    QSet<QUrl> m_pendingUrls;
    QList<QSslCertificate> m_caCertificates;
};

#endif
