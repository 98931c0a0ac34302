#include "TrellanDocument/DocumentFileWatch.h"

#include "filewritesensor.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

DocumentFileWatch::~DocumentFileWatch() { releaseSensor(); }

DocumentFileWatch::Identity DocumentFileWatch::identityOf(const QString &path)
{
    struct stat status {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0)
        return Identity();
    return identityOf(status);
}

DocumentFileWatch::Identity DocumentFileWatch::identityOf(const struct stat &status)
{
    Identity identity;
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modifiedNs = static_cast<qint64>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changedNs = static_cast<qint64>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return identity;
}

void DocumentFileWatch::releaseSensor()
{
    FileWriteSensor::release(m_sensor);
    m_sensor = -1;
}

void DocumentFileWatch::takeFile()
{
    releaseSensor();
    m_known = Identity();
    const int fd = m_path.isEmpty() ? -1 : ::open(QFile::encodeName(m_path).constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return;
    m_sensor = FileWriteSensor::watch(fd);
    if (!FileWriteSensor::count(m_sensor, &m_writesKnown))
        releaseSensor();
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        m_known = identityOf(status);
        m_sensorDevice = m_known.device;
        m_sensorInode = m_known.inode;
    } else {
        releaseSensor();
    }
    ::close(fd);
}

bool DocumentFileWatch::unwrittenSinceKnown(bool *counted, unsigned long long *writes) const
{
    *counted = FileWriteSensor::count(m_sensor, writes);
    return *counted && *writes == m_writesKnown && m_known.exists && m_known.device == m_sensorDevice &&
           m_known.inode == m_sensorInode;
}

void DocumentFileWatch::watch(const QString &path)
{
    m_settle.stop();
    m_path = path;
    takeFile();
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
        takeFile();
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

DocumentFileWatch::Change DocumentFileWatch::changeBetween(const Identity &before, const Identity &now,
                                                           bool bytesUnwritten) const
{
    // Moved away and back untouched: the very file, as it was last seen.
    if (now == before || (!before.exists && m_lastPresent.exists && now == m_lastPresent))
        return Unchanged;
    if (!now.exists)
        return Removed;
    if (!before.exists || now.device != before.device || now.inode != before.inode)
        return Replaced;
    // Its mode, owner or names changed, and nothing wrote to it.  A new
    // size or modification time without a write told of is a write all the
    // same: one through a shared mapping, or over a loop device, raises no
    // event.
    if (bytesUnwritten && now.size == before.size && now.modifiedNs == before.modifiedNs)
        return Unchanged;
    return Modified;
}

DocumentFileWatch::Change DocumentFileWatch::peek() const
{
    if (m_suspended || m_path.isEmpty())
        return Unchanged;
    bool counted = false;
    unsigned long long writes = 0;
    const bool unwritten = unwrittenSinceKnown(&counted, &writes);
    return changeBetween(m_known, identityOf(m_path), unwritten);
}

DocumentFileWatch::Change DocumentFileWatch::checkNow()
{
    m_settle.stop();
    if (m_suspended || m_path.isEmpty())
        return Unchanged;
    // Counted before the look: a write between the two counts next time.
    bool counted = false;
    unsigned long long writes = 0;
    const bool unwritten = unwrittenSinceKnown(&counted, &writes);
    const Identity now = identityOf(m_path);
    const Change change = changeBetween(m_known, now, unwritten);
    // Files of other programs come and go beside this one: the watches stay
    // while the file does (making one again walks the folder's entries).
    if (change == Unchanged) {
        if (!(now == m_known)) {
            m_known = now;
            rewatch();
        }
        return Unchanged;
    }
    if (change == Modified && counted) {
        m_known = now;
        m_writesKnown = writes;
    } else if (now.exists) {
        takeFile();
    } else {
        m_known = now;
    }
    if (m_known.exists)
        m_lastPresent = m_known;
    rewatch();
    emit fileChanged(change);
    return change;
}

bool DocumentFileWatch::knownFile(quint64 *device, quint64 *inode) const
{
    if (!m_known.exists)
        return false;
    *device = m_known.device;
    *inode = m_known.inode;
    return true;
}

qint64 DocumentFileWatch::currentSize() const
{
    const Identity now = identityOf(m_path);
    return now.exists ? now.size : -1;
}
