/*
 * Fetches a URL in the background and opens the result as a document. start hands the request to
 * the download manager; on success store puts the body into a file and records where it came from,
 * and the controller opens that file. A body goes into the downloads folder under the URL's own
 * name, or into a temporary file when no such name or folder can be had. Refusal, failure and
 * success each finish in ended, which reports a controller left without documents.
 */
#include "Application/UrlDownload.h"

#include "Application/DocumentController.h"
#include "Application/DownloadManager.h"
#include "Application/DownloadNames.h"
#include "Application/FetchedFileStore.h"
#include "Application/GrammarManager.h"
#include "Application/ScriptConsent.h"
#include "Platform/RuntimeFolder.h"

#include "rc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryFile>
#include <QTimer>

#include <memory>

namespace {

// 1 GiB (1,073,741,824 bytes); the cast comes first so that the shift is made in 64 bits.
const qint64 kMaximumSize = qint64(1) << 30;

void reportWriteError(const QString &target, const QString &error)
{
    const QString text = QStringLiteral("Error writing downloaded file to '%1': '%2'").arg(target, error);
    TRACE_ERROR("%s", text.toUtf8().constData());
    QMessageBox::warning(nullptr, QObject::tr("Error writing file"), text);
}

// Records the file as a download before it holds the bytes; one that cannot
// be recorded gets none.
bool record(const QString &target, const DownloadResult &result, const QString &sha256, const FileIdentity &identity)
{
    QString reason;
    if (GrammarManager::instance()->recordFetchedFile(target, result.url, sha256, identity, &reason))
        return true;
    reportWriteError(target, reason);
    return false;
}

// The document's file: under the URL's own name when it is a safe one, else
// a temporary file that the controller keeps until it ends.
QString store(const DownloadResult &result, DocumentController *controller)
{
    QString error;
    // An empty name means the URL offers none that may be used; target then stays empty, which
    // selects the temporary file below.
    const QString name = DownloadNames::safeFileName(result.url, QString(), nullptr);
    const QDir folder(UrlDownload::folder());
    const QString target = name.isEmpty() || UrlDownload::folder().isEmpty()
                               ? QString()
                               : DownloadNames::pathInside(folder, name, nullptr);
    // Hashed before a target is touched, so a body that cannot be read ends here without leaving a
    // file behind.
    const QString sha256 = ScriptConsent::fileSha256(result.bodyPath);
    if (sha256.isEmpty()) {
        reportWriteError(target.isEmpty() ? result.bodyPath : target, QObject::tr("the download cannot be read"));
        return QString();
    }
    if (target.isEmpty()) {
        // The controller as parent deletes the object, and with it the file, at its own end; the
        // failure paths below delete it at once. The empty slot connected to destroyed exists for
        // its capture: the Writing object lives as long as the connection, that is until the file
        // object goes.
        auto *file = new QTemporaryFile(RuntimeFolder::filePath(QStringLiteral("download-XXXXXX")), controller);
        if (!file->open()) {
            reportWriteError(file->fileName(), file->errorString());
            delete file;
            return QString();
        }
        // Noted while the controller keeps it.
        QObject::connect(
            file, &QObject::destroyed,
            [writing = std::make_shared<FetchedFiles::Writing>(file->handle(), file->fileName(), result.url)] {});
        if (!record(file->fileName(), result, sha256, FileIdentity::ofDescriptor(file->handle()))) {
            delete file;
            return QString();
        }
        // The flush is part of the test because bytes still in QFile's buffer can fail to reach
        // the disk after a good copy. In that case error is empty and the file's own message is
        // shown.
        if (!FetchedFileStore::copy(result.bodyPath, *file, nullptr, &error) || !file->flush()) {
            reportWriteError(file->fileName(), error.isEmpty() ? file->errorString() : error);
            delete file;
            return QString();
        }
        file->close();
        return file->fileName();
    }
    // No is the default button, and an answer other than Yes returns an empty path, which start
    // treats as nothing opened.
    if (QFileInfo::exists(target) &&
        QMessageBox::warning(nullptr, QObject::tr("File already exists"),
                             QObject::tr("File '%1' already exists. Do you want to overwrite it?").arg(target),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return QString();
    if (!GrammarManager::instance()->storeFetchedFile(result.bodyPath, target, result.url, &error)) {
        reportWriteError(target, error);
        return QString();
    }
    return target;
}

// With nothing opened and no document left, the signal goes out as if the last document had been
// closed; with other documents open nothing happens.
void ended(DocumentController *controller, bool opened)
{
    if (!opened && controller->documentCount() == 0)
        emit controller->sigAllDocumentsClosed();
}

} // namespace

QString UrlDownload::folder()
{
    const QString runtime = RuntimeFolder::path();
    if (runtime.isEmpty())
        return QString();
    const QString downloads = runtime + QStringLiteral("downloads");
    if (!QDir().mkpath(downloads))
        return QString();
    // Set on each call, so a folder that already existed is narrowed to its owner (0700) too.
    QFile::setPermissions(downloads, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return downloads;
}

bool UrlDownload::start(const QUrl &url, DocumentController *controller)
{
    const QString refusal = GrammarManager::instance()->downloadsRefusal();
    // The controller is the timer's context, so the message is dropped if the controller goes
    // first. True is returned because the user is told here and the caller has nothing to add.
    if (!refusal.isEmpty()) {
        // As any refusal: told once the request has returned.
        QTimer::singleShot(0, controller, [url, refusal, controller] {
            QMessageBox::warning(nullptr, QObject::tr("Error downloading file"),
                                 QStringLiteral("Failed to download '%1': '%2'").arg(url.toString(), refusal));
            ended(controller, false);
        });
        return true;
    }
    DownloadOptions options;
    options.maximumSize = kMaximumSize;
    // Ten minutes: 600,000 ms.
    options.timeoutMs = 10 * 60 * 1000;
    return DownloadManager::instance()->download(
        url, controller,
        [](QObject *context, const DownloadResult &result) {
            auto *controller = static_cast<DocumentController *>(context);
            const QString path = store(result, controller);
            // An open that is still waiting counts as opened; otherwise a controller without other
            // documents would announce that all are closed while one is on its way.
            ended(controller,
                  !path.isEmpty() && (controller->openDocument(path, true) || controller->lastOpenWaits()));
        },
        [](QObject *context, const DownloadResult &result) {
            QMessageBox::warning(nullptr, QObject::tr("Error downloading file"),
                                 QStringLiteral("Failed to download '%1': '%2'")
                                     .arg(result.url.toString(), result.errorString));
            ended(static_cast<DocumentController *>(context), false);
        },
        options);
}
