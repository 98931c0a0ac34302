/*
 * Fetches http and https addresses into private temporary files and hands the outcome to a success
 * or failure callback. One Transfer, kept in m_transfers under its present reply, lasts across
 * redirects: download() makes it, startRequest() sends a request for it, the reply's signals fill
 * its file, and onFinished() either follows a redirect with a new reply or settles the result.
 * Ending one early means setting its reason and aborting the reply, which leads to the same
 * onFinished(). m_pendingUrls holds the address first asked for, so that it has one transfer at a
 * time. Callbacks run from a zero timer, never inside download() or a network signal.
 */
#include "Application/DownloadManager.h"

#include "Application/DownloadNames.h"
#include "Application/ScriptConsent.h"
#include "Platform/RuntimeFolder.h"

#include "rc.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QTemporaryFile>
#include <QTimer>

#include <cstdio>

namespace {

// The most taken from a reply in one read; startRequest() lets four of these, 256 KiB, wait in the
// reply's own buffer.
const qint64 kChunk = 64 * 1024;

bool isHttp(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool isHttps(const QUrl &url) { return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0; }

// In units of 1024 * 1024 bytes with one decimal: 1572864 gives "1.5 MB".
QString megabytes(qint64 bytes) { return QString::number(double(bytes) / (1024 * 1024), 'f', 1) + QStringLiteral(" MB"); }

} // namespace

// Held by shared_ptr, first in m_transfers and, once the last reply has ended, by the queued call
// to complete(). So it outlives each reply, and its timer is not destroyed while its own timeout
// is being handled.
struct DownloadManager::Transfer {
    QUrl url;
    QPointer<QObject> context;
    bool guarded = false; // a context was given: no callback once it is gone
    Callback success;
    Callback failure;
    DownloadOptions options;
    std::unique_ptr<QTemporaryFile> body;
    std::unique_ptr<FetchedFiles::Writing> writing; // while the body exists
    QUrl current; // where the present request goes
    int redirects = 0;
    std::unique_ptr<QTimer> deadline; // over the whole transfer, redirects included
    qint64 received = 0;
    QString reason; // set when this manager ended the transfer itself
    QStringList sslErrors;
    DownloadResult result;
};

namespace {

// A QPointer turns null by itself when the manager is deleted, by deleteManager() or by its
// parent, and that is how instance() knows to make another.
QPointer<DownloadManager> &theManager()
{
    static QPointer<DownloadManager> manager;
    return manager;
}

void deleteManager() { delete theManager().data(); }

} // namespace

DownloadManager *DownloadManager::instance()
{
    // Owned by the application object, so that it goes before the network
    // stack it uses; a later application object makes a new one.  It goes
    // first thing when the application ends, while everything still runs:
    // the network thread then finishes the work a transfer just ended left
    // it (the connection of a cancelled one) before it stops, where it would
    // leave it undone as the application's last children go.
    QPointer<DownloadManager> &manager = theManager();
    if (!manager) {
        manager = new DownloadManager;
        manager->setParent(QCoreApplication::instance());
        qAddPostRoutine(&deleteManager);
    }
    return manager;
}

DownloadManager::DownloadManager()
{
    connect(&m_network, &QNetworkAccessManager::finished, this, &DownloadManager::onFinished);
}

void DownloadManager::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    // Read by startRequest() for each request, so a running transfer takes the new list at its
    // next redirect. An empty list means the default trust again.
    m_caCertificates = certificates;
    // Connections kept for reuse carry the trust they were made with.
    m_network.clearConnectionCache();
}

void DownloadManager::refuseLater(const QUrl &url, QObject *context, Callback failure, const QString &reason)
{
    TRACE_ERROR("Download of '%s' refused: %s", url.toString().toUtf8().constData(), reason.toUtf8().constData());
    QPointer<QObject> guard(context);
    const bool guarded = context != nullptr;
    // Deferred so that download() has returned before its caller hears of the refusal. A null
    // guard alone is ambiguous: with guarded false no context was given and the callback still
    // runs, with guarded true the context has been deleted and it must not.
    QTimer::singleShot(0, this, [url, guard, guarded, failure, reason] {
        if ((guarded && !guard) || !failure)
            return;
        DownloadResult result;
        result.url = url;
        result.finalUrl = url;
        result.errorString = reason;
        failure(guard.data(), result);
    });
}

bool DownloadManager::download(const QUrl &url, QObject *context, Callback success, Callback failure,
                               const DownloadOptions &options)
{
    // False means that neither callback will be called for this request, as the transfer already
    // under way keeps its own. Refusals below return true, since their failure callback is still
    // to come.
    if (m_pendingUrls.contains(url))
        return false;
    if (!url.isValid() || !isHttp(url) || url.host().isEmpty()) {
        refuseLater(url, context, failure, tr("only http and https addresses with a host can be downloaded"));
        return true;
    }
    if (options.httpsOnly && !isHttps(url)) {
        refuseLater(url, context, failure, tr("only https addresses are accepted here"));
        return true;
    }
    const QString folder = RuntimeFolder::path();
    if (folder.isEmpty()) {
        refuseLater(url, context, failure, tr("the private temporary folder is not available"));
        return true;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->url = url;
    transfer->current = url;
    transfer->context = context;
    transfer->guarded = context != nullptr;
    transfer->success = std::move(success);
    transfer->failure = std::move(failure);
    transfer->options = options;
    transfer->body = std::make_unique<QTemporaryFile>(folder + QStringLiteral("download-XXXXXX"));
    if (!transfer->body->open()) {
        // The parameter was moved from above, so the callback has to be taken from the transfer.
        refuseLater(url, context, transfer->failure,
                    tr("no temporary file could be made: %1").arg(transfer->body->errorString()));
        return true;
    }
    // Downloaded from the first byte: a grammar read from this file while it
    // is still arriving is a download's.
    transfer->writing =
        std::make_unique<FetchedFiles::Writing>(transfer->body->handle(), transfer->body->fileName(), url);

    transfer->deadline = std::make_unique<QTimer>();
    transfer->deadline->setSingleShot(true);
    const int timeoutMs = options.timeoutMs;
    // Captures the address and not the transfer: the transfer owns the timer, and a shared_ptr
    // held by the timer's connection would keep both alive for good. Looking it up by address also
    // finds whichever reply is current after redirects, and m_pendingUrls makes the match unique.
    connect(transfer->deadline.get(), &QTimer::timeout, this, [this, url, timeoutMs] {
        for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it)
            if (it.value()->url == url) {
                // Aborting takes the entry out of m_transfers, which invalidates the iterator,
                // hence the return right after. A timeout of 1500 ms is reported as 1.5 seconds.
                fail(it.key(), tr("no complete answer within %1 seconds").arg(timeoutMs / 1000.0));
                return;
            }
    });
    transfer->deadline->start(timeoutMs);
    m_pendingUrls.insert(url);
    startRequest(transfer);
    return true;
}

void DownloadManager::startRequest(const std::shared_ptr<Transfer> &transfer)
{
    QNetworkRequest request(transfer->current);
    // Redirects are followed here, one checked request at a time (followRedirect).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QString version = QCoreApplication::applicationVersion();
    request.setHeader(QNetworkRequest::UserAgentHeader, version.isEmpty()
                                                            ? QCoreApplication::applicationName()
                                                            : QCoreApplication::applicationName() + QLatin1Char('/') +
                                                                  version);
    if (!m_caCertificates.isEmpty()) {
        // The certificates given replace the default authorities for this request; they are not
        // added to them.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(m_caCertificates);
        request.setSslConfiguration(configuration);
    }
    QNetworkReply *reply = m_network.get(request);
    // With a bounded buffer the reply stops taking data from the network until onReadyRead() has
    // made room, so a large answer is not gathered in memory.
    reply->setReadBufferSize(4 * kChunk);
    m_transfers.insert(reply, transfer);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onReadyRead(reply); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { onMetaData(reply); });
    connect(reply, &QNetworkReply::sslErrors, this,
            [this, reply](const QList<QSslError> &errors) { onSslErrors(reply, errors); });
}

void DownloadManager::cancel(const QUrl &url)
{
    // Finds only transfers still in m_transfers: once onFinished() has taken one out, its callback
    // comes with the result it had. A cancelled transfer still reports, through its failure
    // callback.
    for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it)
        if (it.value()->url == url) {
            fail(it.key(), tr("cancelled"));
            return;
        }
}

void DownloadManager::fail(QNetworkReply *reply, const QString &reason)
{
    auto it = m_transfers.find(reply);
    if (it == m_transfers.end())
        return;
    // The first reason stays. It has to be set before the abort, because onFinished() runs during
    // abort() and would otherwise report the network stack's own text and could not tell who ended
    // the transfer.
    if (it.value()->reason.isEmpty())
        it.value()->reason = reason;
    reply->abort(); // finishes the reply: onFinished reports the reason
}

void DownloadManager::onMetaData(QNetworkReply *reply)
{
    const std::shared_ptr<Transfer> transfer = m_transfers.value(reply);
    if (!transfer)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Refuses by the announced length before the body is read. A server may announce none, so
    // onReadyRead() counts the bytes as well.
    if (status >= 200 && status <= 299 && length.isValid() && length.toLongLong() > transfer->options.maximumSize)
        fail(reply, tr("the answer is %1, more than the %2 allowed")
                        .arg(megabytes(length.toLongLong()), megabytes(transfer->options.maximumSize)));
}

void DownloadManager::onReadyRead(QNetworkReply *reply)
{
    const std::shared_ptr<Transfer> transfer = m_transfers.value(reply);
    if (!transfer || !transfer->reason.isEmpty())
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && (status < 200 || status > 299)) {
        reply->skip(reply->bytesAvailable()); // a redirect's or an error's page, not the file
        return;
    }
    while (reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(kChunk);
        if (chunk.isEmpty())
            break;
        // Counted before it is written, so the file never grows past the limit: with 100000 bytes
        // allowed, a first chunk of 65536 is written, and a second of the same size makes 131072
        // and ends the transfer.
        transfer->received += chunk.size();
        if (transfer->received > transfer->options.maximumSize) {
            fail(reply, tr("the answer is larger than the %1 allowed").arg(megabytes(transfer->options.maximumSize)));
            return;
        }
        if (transfer->body->write(chunk) != chunk.size()) {
            fail(reply, tr("the download could not be written to the private temporary folder: %1")
                            .arg(transfer->body->errorString()));
            return;
        }
    }
    // The total is 0 when the server announced no length.
    emit downloadProgress(transfer->url, transfer->received,
                          reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
}

bool DownloadManager::followRedirect(QNetworkReply *reply, const std::shared_ptr<Transfer> &transfer)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (!transfer->reason.isEmpty() || status < 300 || status > 399 || !location.isValid())
        return false;
    const QUrl from = transfer->current;
    const QUrl target = from.resolved(location.toUrl());
    QString refusal;
    // Counts this redirect first: with a maximum of 5, the fifth is followed and the sixth
    // refused. Going from http to https is accepted, the reverse is not. The origin is compared
    // with the address first asked for, not with the previous hop, so a chain cannot drift away
    // step by step.
    if (++transfer->redirects > transfer->options.maximumRedirects)
        refusal = tr("more than %1 redirects").arg(transfer->options.maximumRedirects);
    else if (!isHttp(target) || target.host().isEmpty() || (isHttps(from) && !isHttps(target)) ||
             (transfer->options.httpsOnly && !isHttps(target)))
        refusal = tr("refused a redirect from %1 to the less safe %2").arg(from.toString(), target.toString());
    else if (transfer->options.sameOriginRedirects && !DownloadNames::sameOrigin(transfer->url, target))
        refusal = tr("refused a redirect to another site: %1").arg(target.toString());
    if (!refusal.isEmpty()) {
        // The reply has already finished, so there is nothing to abort; returning false lets
        // onFinished() report the reason.
        transfer->reason = refusal;
        return false;
    }
    transfer->current = target;
    // The same transfer goes on under a new reply, with its file, its redirect count and its
    // running deadline.
    startRequest(transfer);
    return true;
}

void DownloadManager::onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    const std::shared_ptr<Transfer> transfer = m_transfers.value(reply);
    for (const QSslError &error : errors) {
        // Never ignored: the reply fails with these.
        std::fprintf(stderr, "SSL error: %s\n", error.errorString().toLocal8Bit().constData());
        TRACE_ERROR("SSL error for '%s': %s", reply->url().toString().toUtf8().constData(),
                    error.errorString().toUtf8().constData());
        // Kept for onFinished(), which puts them in brackets after the reply's general error text.
        if (transfer)
            transfer->sslErrors << error.errorString();
    }
}

void DownloadManager::onFinished(QNetworkReply *reply)
{
    const std::shared_ptr<Transfer> transfer = m_transfers.take(reply);
    // Deleted later because this runs inside the reply's own signal, and its attributes are still
    // read below.
    reply->deleteLater();
    if (!transfer)
        return;
    if (reply->error() == QNetworkReply::NoError && followRedirect(reply, transfer))
        return;
    // The deadline looks its transfer up by address. Left running, it could end a new transfer of
    // the same address started before this one is destroyed.
    transfer->deadline->stop();
    // Done before the callback, so that the callback can ask for the same address again.
    m_pendingUrls.remove(transfer->url);
    if (transfer->reason.isEmpty() && reply->error() == QNetworkReply::NoError)
        onReadyRead(reply); // what came with the end
    DownloadResult &result = transfer->result;
    result.url = transfer->url;
    // The last address requested; after a refused redirect that is the one which sent it, not the
    // refused target.
    result.finalUrl = transfer->current;
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.size = transfer->received;
    // The manager's own reason comes first, since an aborted reply also carries an error, which
    // would hide it. The flush comes last because writes are buffered, and a full disk may show
    // only here.
    if (!transfer->reason.isEmpty()) {
        result.errorString = transfer->reason;
    } else if (reply->error() != QNetworkReply::NoError) {
        result.errorString = reply->errorString();
        if (!transfer->sslErrors.isEmpty())
            result.errorString += QStringLiteral(" (") + transfer->sslErrors.join(QStringLiteral("; ")) +
                                  QLatin1Char(')');
    } else if (result.httpStatus != 0 && (result.httpStatus < 200 || result.httpStatus > 299)) {
        // A redirect that was not followed, or any other answer that is not the file.
        result.errorString = tr("the server answered with status %1").arg(result.httpStatus);
    } else if (!transfer->body->flush()) {
        result.errorString =
            tr("the download could not be written to the private temporary folder: %1").arg(transfer->body->errorString());
    } else {
        result.succeeded = true;
    }
    transfer->body->close();
    // Set for failures too, where the file may be empty or hold part of an answer; succeeded tells
    // them apart.
    result.bodyPath = transfer->body->fileName();
    if (!result.succeeded) {
        const QByteArray url = result.url.toString().toUtf8();
        const QByteArray reason = result.errorString.toUtf8();
        if (transfer->options.failureIsWarning)
            TRACE_WARNING("Download of '%s' failed: %s", url.constData(), reason.constData());
        else
            TRACE_ERROR("Download of '%s' failed: %s", url.constData(), reason.constData());
    }
    // The callbacks may ask questions (nested event loops): not from inside
    // the network stack's signal.
    QTimer::singleShot(0, this, [this, transfer] { complete(transfer); });
}

void DownloadManager::complete(const std::shared_ptr<Transfer> &transfer)
{
    // The file exists only until the callback returns, so whatever is to be kept must be read or
    // copied within it.
    const Callback &callback = transfer->result.succeeded ? transfer->success : transfer->failure;
    if (callback && !(transfer->guarded && !transfer->context))
        callback(transfer->context.data(), transfer->result);
    transfer->body.reset(); // removes the temporary file
    transfer->writing.reset();
}
