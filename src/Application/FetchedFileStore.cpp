/*
 * Copies a fetched file into a QSaveFile while hashing it, lets the caller record the hash and the
 * file's identity, and commits last. The order matters: a failure in the copy, the flush or the
 * record returns before commit(), and the target keeps its old contents. On the application's
 * thread the copy runs on a pool thread while events are served; on another thread it runs in
 * place.
 */
#include "Application/FetchedFileStore.h"

#include "Application/ScriptConsent.h"
#include "Helpers/ThreadHandOff.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <QThread>

#include <atomic>

namespace FetchedFileStore {

namespace {
// Atomic because it is set on one thread and read on the one that copies, which may be a pool
// thread.
std::atomic<void (*)()> gCopyHook{nullptr};
} // namespace

void setCopyHook(void (*hook)()) { gCopyHook.store(hook, std::memory_order_release); }

bool copy(const QString &sourcePath, QFileDevice &target, QString *sha256, QString *error)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = source.errorString();
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (;;) {
        if (void (*hook)() = gCopyHook.load(std::memory_order_acquire))
            hook();
        const QByteArray chunk = source.read(64 * 1024);
        // An empty chunk means the end of the file or a failed read; only error() tells them
        // apart, and a cut-off copy must not count as complete.
        if (chunk.isEmpty()) {
            if (source.error() == QFileDevice::NoError)
                break;
            *error = source.errorString();
            return false;
        }
        if (target.write(chunk) != chunk.size()) {
            *error = target.errorString();
            return false;
        }
        hash.addData(chunk);
    }
    if (sha256)
        *sha256 = QString::fromLatin1(hash.result().toHex());
    return true;
}

bool store(const QString &sourcePath, const QString &target, const QUrl &origin, const Record &record, Failure *failure,
           QString *reason)
{
    // What is not committed leaves the target as it was.
    QSaveFile save(target);
    // The failure pointer may be null, the reason pointer may not.
    auto fail = [&](Failure step, const QString &why) {
        if (failure)
            *failure = step;
        *reason = why;
        return false;
    };
    if (!save.open(QIODevice::WriteOnly))
        return fail(Failure::Writing, save.errorString());
    // A named object, not a temporary: it lives until the function returns and so spans the copy,
    // the record and the commit.
    const FetchedFiles::Writing writing(save.handle(), target, origin);
    QString sha256, error;
    // A fetched file can be large: on the window's thread it is copied on
    // another while the window goes on drawing.
    const auto copyAll = [&] { return copy(sourcePath, save, &sha256, &error) ? 1 : 0; };
    QCoreApplication *application = QCoreApplication::instance();
    const bool onWindowThread = application && QThread::currentThread() == application->thread();
    const bool copied = onWindowThread
                            ? runOnPoolServingEvents(copyAll, nullptr, QEventLoop::ExcludeUserInputEvents) != 0
                            : copyAll() != 0;
    if (!copied)
        return fail(Failure::Writing, error);
    // Moves buffered bytes into the file before its identity is taken; a write error that shows up
    // here ends the store before anything is recorded.
    if (!save.flush())
        return fail(Failure::Writing, save.errorString());
    if (!record(sha256, FileIdentity::ofDescriptor(save.handle()), &error)) {
        save.cancelWriting();
        return fail(Failure::Recording, error);
    }
    if (!save.commit())
        return fail(Failure::Writing, save.errorString());
    return true;
}

} // namespace FetchedFileStore
