/*
 * Passes calls on to the core's SaveFile and converts what differs between the two sides: strings,
 * progress and hooks. The class keeps no state of its own; what a call concerns is found through
 * the stream it is given. Only the two hooks that take a QString need state here, a global pointer
 * each, because the core calls plain functions with a char pointer.
 */
#include "Helpers/SaveFileGioAdapter.h"

#include "Helpers/ProgressWork.h"

#include <QFile>

#include <atomic>

namespace {

std::atomic<void (*)(const QString &)> gBeforeReplaceHook{nullptr};
std::atomic<void (*)(const QString &, long long)> gInPlaceStepHook{nullptr};

// For messages, which are read as UTF-8; file names go through path() instead, since their bytes
// follow QFile's file name encoding.
QString text(const std::string &text) { return QString::fromUtf8(text.c_str()); }

QString path(const std::string &path) { return QFile::decodeName(path.c_str()); }

void beforeReplace(const char *target)
{
    // Loaded once into a local: a hook cleared between the test and the call cannot turn into a
    // call through null.
    if (void (*hook)(const QString &) = gBeforeReplaceHook.load())
        hook(QFile::decodeName(target));
}

void inPlaceStep(const char *target, long long copied)
{
    if (void (*hook)(const QString &, long long) = gInPlaceStepHook.load())
        hook(QFile::decodeName(target), copied);
}

} // namespace

int SaveFileGioAdapter::descriptor(Gio *stream) { return SaveFile::descriptor(stream); }

QString SaveFileGioAdapter::failureReason(Gio *stream) { return text(SaveFile::failureReason(stream)); }

void SaveFileGioAdapter::noteFailure(Gio *stream, const QString &reason)
{
    // toStdString() encodes as UTF-8, the encoding text() expects when a reason is read back.
    SaveFile::noteFailure(stream, reason.toStdString());
}

bool SaveFileGioAdapter::openFailed(Gio *stream) { return SaveFile::openFailed(stream); }

bool SaveFileGioAdapter::leased(Gio *stream) { return SaveFile::leased(stream); }

int SaveFileGioAdapter::waitForRelease(Gio *stream, WorkProgress *progress)
{
    // WorkProgress derives from SaveFileWait, so the core gets the very object whose cancel() the
    // progress dialog calls. The conversion needs the full type, hence the include of
    // ProgressWork.h.
    return SaveFile::waitForRelease(stream, progress);
}

void SaveFileGioAdapter::setProgress(Gio *stream, WorkProgress *progress) { SaveFile::setWait(stream, progress); }

SaveFileGioAdapter::Replaced SaveFileGioAdapter::replaced(Gio *stream) { return SaveFile::target(stream); }

void SaveFileGioAdapter::dropTemporary(Gio *stream) { SaveFile::dropTemporary(stream); }

RC SaveFileGioAdapter::makeTemporary(Gio *stream) { return SaveFile::makeTemporary(stream); }

// The window asks it only where no other window reads the file.
void SaveFileGioAdapter::setWriteInPlace(Gio *stream) { SaveFile::setWriteInPlace(stream, true); }

void SaveFileGioAdapter::allowOwnerChange(Gio *stream) { SaveFile::allowOwnerChange(stream); }

QString SaveFileGioAdapter::keptVersion(Gio *stream) { return path(SaveFile::keptVersion(stream)); }

SaveFileOthers SaveFileGioAdapter::others(Gio *stream) { return SaveFile::others(stream); }

QString SaveFileGioAdapter::uncertainty(Gio *stream) { return text(SaveFile::uncertainty(stream)); }

QString SaveFileGioAdapter::savedCopy(Gio *stream) { return path(SaveFile::savedCopy(stream)); }

bool SaveFileGioAdapter::halfWritten(Gio *stream) { return SaveFile::halfWritten(stream); }

bool SaveFileGioAdapter::savedStatus(Gio *stream, struct stat *status) { return SaveFile::savedStatus(stream, status); }

QString SaveFileGioAdapter::keepSavedCopy(Gio *stream) { return path(SaveFile::keepSavedCopy(stream)); }

int SaveFileGioAdapter::sync(int descriptor, bool dataOnly) { return SaveFile::sync(descriptor, dataOnly); }

// Takes only a descriptor, so the core can call the hook directly, with no function in between.
void SaveFileGioAdapter::setSyncHook(int (*hook)(int)) { SaveFile::setSyncHook(hook); }

void SaveFileGioAdapter::setBeforeReplaceHook(void (*hook)(const QString &))
{
    // Stored before the core is given beforeReplace, so the first call already finds the hook.
    // When clearing, a call that still arrives in between finds null and does nothing.
    gBeforeReplaceHook.store(hook);
    SaveFile::setBeforeReplaceHook(hook ? beforeReplace : nullptr);
}

void SaveFileGioAdapter::setInPlaceStepHook(void (*hook)(const QString &, long long))
{
    // The same order as for the replace hook, for the same reason.
    gInPlaceStepHook.store(hook);
    SaveFile::setInPlaceStepHook(hook ? inPlaceStep : nullptr);
}
