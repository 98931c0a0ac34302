#include "TrellanDocument/DocumentFileWatch.h"

#include <QFileInfo>

#include <sys/stat.h>

namespace {
// Writers rarely finish in one event: judge the file once they are quiet.
const int kSettleMs = 250;
} // namespace

bool DocumentFileWatch::Identity::operator==(const Identity &other) const
{
    if (exists != other.exists)
        return false;
    return !exists || (device == other.device && inode == other.inode && size == other.size &&
                       modifiedNs == other.modifiedNs && changedNs == other.changedNs);
}

DocumentFileWatch::DocumentFileWatch(QObject *parent) : QObject(parent)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &DocumentFileWatch::checkNow);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &DocumentFileWatch::scheduleCheck);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &DocumentFileWatch::scheduleCheck);
}

DocumentFileWatch::Identity DocumentFileWatch::identityOf(const QString &path)
{
    Identity identity;
    struct stat status {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0)
        return identity;
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modifiedNs = static_cast<qint64>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changedNs = static_cast<qint64>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return identity;
}

void DocumentFileWatch::watch(const QString &path)
{
    m_settle.stop();
    m_path = path;
    m_known = identityOf(path);
    m_lastPresent = m_known;
    m_sizeWhenRead = m_known.exists ? m_known.size : -1;
    rewatch();
}

// The watch follows the file now at the path (a replaced file is a new
// inode), and its folder, so that a removed file coming back is seen.
void DocumentFileWatch::rewatch()
{
    const QStringList watched = m_watcher.files() + m_watcher.directories();
    if (!watched.isEmpty())
        m_watcher.removePaths(watched);
    if (m_path.isEmpty() || m_suspended)
        return;
    if (m_known.exists)
        m_watcher.addPath(m_path);
    const QString folder = QFileInfo(m_path).absolutePath();
    if (QFileInfo(folder).isDir())
        m_watcher.addPath(folder);
}

void DocumentFileWatch::suspend()
{
    m_suspended = true;
    m_settle.stop();
    rewatch();
}

void DocumentFileWatch::resume(bool ownChange)
{
    m_suspended = false;
    if (ownChange) {
        m_known = identityOf(m_path);
        m_lastPresent = m_known;
        m_sizeWhenRead = m_known.exists ? m_known.size : -1;
    }
    rewatch();
}

void DocumentFileWatch::scheduleCheck()
{
    if (!m_suspended && !m_path.isEmpty())
        m_settle.start();
}

DocumentFileWatch::Change DocumentFileWatch::changeBetween(const Identity &before, const Identity &now) const
{
    // Moved away and back untouched: the very file, as it was last seen.
    if (now == before || (!before.exists && m_lastPresent.exists && now == m_lastPresent))
        return Unchanged;
    if (!now.exists)
        return Removed;
    if (!before.exists || now.device != before.device || now.inode != before.inode)
        return Replaced;
    return Modified;
}

DocumentFileWatch::Change DocumentFileWatch::peek() const
{
    if (m_suspended || m_path.isEmpty())
        return Unchanged;
    return changeBetween(m_known, identityOf(m_path));
}

DocumentFileWatch::Change DocumentFileWatch::checkNow()
{
    m_settle.stop();
    if (m_suspended || m_path.isEmpty())
        return Unchanged;
    const Identity now = identityOf(m_path);
    const Change change = changeBetween(m_known, now);
    // Files of other programs come and go beside this one: the watches stay
    // while the file does (making one again walks the folder's entries).
    if (change == Unchanged) {
        if (!(now == m_known)) {
            m_known = now;
            rewatch();
        }
        return Unchanged;
    }
    m_known = now;
    if (now.exists)
        m_lastPresent = now;
    rewatch();
    emit fileChanged(change);
    return change;
}

qint64 DocumentFileWatch::currentSize() const
{
    const Identity now = identityOf(m_path);
    return now.exists ? now.size : -1;
}
