#include "Helpers/SaveFileGioAdapter.h"

#include "Helpers/FileWriteSensor.h"
#include "Helpers/ProgressWork.h"
#include "Helpers/QOstrixString.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int (*)(int)> gSyncHook{nullptr};
std::atomic<void (*)(const QString &)> gBeforeReplaceHook{nullptr};
std::atomic<void (*)(const QString &, long long)> gInPlaceStepHook{nullptr};

const size_t kBufferSize = 64 * 1024;

QString tr(const char *text) { return QCoreApplication::translate("SaveFileGioAdapter", text); }

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

struct SaveFileData {
    int fd = -1;         // the save file, while it is written
    QByteArray temp;     // its path
    QByteArray tempName; // and its name in the folder
    QByteArray target;   // the file it replaces, links followed
    QByteArray folder;   // the folder of both
    int folderFd = -1;   // that folder, which the save file is removed from wherever it went
    int held = -1;       // the target as it was when the stream opened
    struct stat heldStatus {};
    int sensor = -1; // the writes to the held target
    unsigned long long writesAtOpen = 0;
    std::vector<char> buffer;
    bool failed = false;     // a write or flush failed: nothing of this stream may replace the target
    bool openFailed = false; // the save file could not be made
    bool leased = false;     // the target could not be opened for another program's lease
    WorkProgress *progress = nullptr; // what a wait for a lease tells and heeds
    bool ownerLost = false;
    bool mountPoint = false;
    unsigned newOwner = 0;
    unsigned newGroup = 0;
    bool ownerMayChange = false;
    bool inPlace = false;
    QString reason; // the first failure's text
    QString keptVersion;
    // Of the kept version: its first bytes, which already held the saved
    // bytes when it was kept (a write in place).
    long long keptOverwritten = 0;
    QString savedCopy;
    QString uncertain; // what a commit that stands could not make sure of
};

void noteReason(SaveFileData *record, const QString &reason)
{
    if (record->reason.isEmpty())
        record->reason = reason;
}

int writeAll(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, std::min<size_t>(size, size_t(1) << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int flushBuffer(SaveFileData *record)
{
    if (record->fd < 0)
        return EBADF;
    const int error = writeAll(record->fd, record->buffer.data(), record->buffer.size());
    record->buffer.clear();
    return error;
}

void closeQuietly(int *fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

// Lets go of the target; the save file is removed unless it was put in place.
void finish(SaveFileData *record, bool removeTemp)
{
    closeQuietly(&record->fd);
    if (removeTemp && !record->temp.isEmpty()) {
        if (record->folderFd >= 0)
            ::unlinkat(record->folderFd, record->tempName.constData(), 0);
        else
            ::unlink(record->temp.constData());
    }
    record->temp.clear();
    closeQuietly(&record->folderFd);
    record->buffer.clear();
    record->buffer.shrink_to_fit();
    closeQuietly(&record->held);
    FileWriteSensor::release(record->sensor);
    record->sensor = -1;
}

int syncFolder(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = SaveFileGioAdapter::sync(fd, false);
    ::close(fd);
    return error;
}

// How often an open that another program's lease holds back is tried again.
const useconds_t kLeaseStep = 20000;

// Opens the file as another program's lease on it lets it.  The open never
// waits in the kernel: it fails at once (and the lease's holder is told to
// let go), and with a progress it is tried again in short steps, the
// progress told that it waits, until it succeeds, fails for another
// reason, or the progress is cancelled (ECANCELED).  Without a progress
// (what a script writes, the script editor's save) nobody could cancel
// the wait, so the open fails at once (EWOULDBLOCK).  -1 and errno on
// failure.
int openAsLeaseAllows(const char *path, int flags, WorkProgress *progress)
{
    for (;;) {
        const int fd = ::open(path, flags | O_NONBLOCK);
        if (fd >= 0 || errno != EWOULDBLOCK) {
            const int error = errno;
            if (progress)
                progress->waiting = false;
            if (fd >= 0 && !(flags & O_NONBLOCK))
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            errno = error;
            return fd;
        }
        if (!progress)
            return -1;
        progress->waiting = true;
        if (progress->cancel.load()) {
            progress->waiting = false;
            errno = ECANCELED;
            return -1;
        }
        ::usleep(kLeaseStep);
    }
}

// What is not a regular file is never replaced by one.
QString notAFile(const struct stat &status)
{
    if (S_ISDIR(status.st_mode))
        return systemText(EISDIR);
    if (S_ISBLK(status.st_mode))
        return tr("it is a block device (a disk), not a file");
    if (S_ISCHR(status.st_mode))
        return tr("it is a character device, not a file");
    if (S_ISFIFO(status.st_mode))
        return tr("it is a named pipe, not a file");
    if (S_ISSOCK(status.st_mode))
        return tr("it is a socket, not a file");
    return tr("it is not a regular file");
}

// The file a path names, its links followed (a link stays a link).
QString resolved(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isSymLink())
        return info.absoluteFilePath();
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.symLinkTarget() : canonical;
}

// The target's name with the suffix, as a path beside it.  Where that would
// pass the folder's limit on names, the name is cut (at a character's start)
// and a hash of the whole name takes the place of the rest, so that long
// names that begin alike stay apart.
QByteArray nameBeside(const QByteArray &target, const QByteArray &suffix)
{
    const int slash = target.lastIndexOf('/');
    const QByteArray folder = target.left(slash + 1);
    QByteArray name = target.mid(slash + 1);
    long limit = ::pathconf(folder.isEmpty() ? "." : folder.constData(), _PC_NAME_MAX);
    if (limit <= 0)
        limit = NAME_MAX;
    if (name.size() + suffix.size() > limit) {
        quint32 hash = 2166136261u; // FNV-1a
        for (const char c : name)
            hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        int keep = std::max<int>(0, static_cast<int>(limit) - suffix.size() - 9);
        while (keep > 0 && (static_cast<unsigned char>(name.at(keep)) & 0xC0) == 0x80)
            --keep;
        name = name.left(keep) + '~' + QByteArray::number(hash, 16).rightJustified(8, '0');
    }
    return folder + name + suffix;
}

// "." and six random letters: a name beside the target for a moment.
QByteArray randomSuffix()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix = ".";
    for (int i = 0; i < 6; ++i)
        suffix += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
    return suffix;
}

// The names beside the target for a file of its own: "<name>.<label>", then
// "<name>.<label>-2"...
QByteArray besideName(const QByteArray &target, const char *label, int n)
{
    QByteArray suffix = QByteArray(".") + label;
    if (n > 1)
        suffix += '-' + QByteArray::number(n);
    return nameBeside(target, suffix);
}

// Moved to the first free name beside the target, replacing nothing.  Empty
// when none could be taken.
QByteArray moveBeside(const QByteArray &from, const QByteArray &target, const char *label)
{
    for (int n = 1; n < 1000; ++n) {
        const QByteArray name = besideName(target, label, n);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, name.constData(), RENAME_NOREPLACE) == 0)
            return name;
        if (errno == EINVAL || errno == ENOSYS) {
            // No such rename here: a link made under the new name cannot
            // replace a file either.
            if (::link(from.constData(), name.constData()) == 0) {
                ::unlink(from.constData());
                return name;
            }
        }
        if (errno != EEXIST)
            return QByteArray();
    }
    return QByteArray();
}

// Whether the file open at the descriptor has the attribute with this value.
bool sameAttribute(int fd, const char *name, const std::vector<char> &value, ssize_t size)
{
    std::vector<char> own(static_cast<size_t>(size) + 1);
    const ssize_t got = ::fgetxattr(fd, name, own.data(), own.size());
    return got == size && std::equal(value.begin(), value.begin() + size, own.begin());
}

// A second name beside the target for the file it names now (a hard
// link); empty when none can be made.
QByteArray linkBeside(const QByteArray &target)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = nameBeside(target, randomSuffix());
        if (::link(target.constData(), name.constData()) == 0)
            return name;
        if (errno != EEXIST)
            break;
    }
    return QByteArray();
}

// The target's extended attributes (its ACLs among them) on the save file.
// A namespace that this user may not set (security, trusted) is left to the
// system; any other attribute that cannot be kept stops the save.
QString copyAttributes(int source, int target)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", source);
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::listxattr(link, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? QString()
                                    : tr("its extended attributes could not be read: %1").arg(systemText(errno));
        names.resize(static_cast<size_t>(size));
        const ssize_t got = size ? ::listxattr(link, names.data(), names.size()) : 0;
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return tr("its extended attributes could not be read: %1").arg(systemText(errno));
    }
    bool hasAcl = false;
    std::vector<char> value;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char *name = names.data() + at;
        const bool ordinary = std::strncmp(name, "user.", 5) == 0 || std::strncmp(name, "system.posix_acl", 16) == 0;
        hasAcl = hasAcl || std::strcmp(name, "system.posix_acl_access") == 0;
        ssize_t size = 0;
        for (;;) {
            size = ::getxattr(link, name, nullptr, 0);
            if (size >= 0) {
                value.resize(static_cast<size_t>(size));
                size = size ? ::getxattr(link, name, value.data(), value.size()) : 0;
            }
            if (size >= 0 || errno != ERANGE)
                break;
        }
        if (size < 0 && errno == ENODATA)
            continue; // removed meanwhile
        if (size >= 0 && sameAttribute(target, name, value, size))
            continue; // the new file shows it already (a file system that makes it up)
        if (size < 0 || ::fsetxattr(target, name, value.data(), static_cast<size_t>(size), 0) != 0) {
            const int error = errno;
            if (!ordinary && (error == EPERM || error == EACCES || error == ENOTSUP))
                continue;
            return tr("its extended attribute '%1' could not be kept: %2")
                .arg(QString::fromLocal8Bit(name), systemText(error));
        }
    }
    // The folder's default ACL gave the new file one that the old had not.
    if (!hasAcl && ::fgetxattr(target, "system.posix_acl_access", nullptr, 0) >= 0 &&
        ::fremovexattr(target, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
        return tr("its access list could not be kept: %1").arg(systemText(errno));
    return QString();
}

// What the target has that a new file would not, on the save file: owner
// and group first (a change of owner drops the set-id bits and file
// capabilities), then the extended attributes, then the mode.
// A detail that the new file already shows as the old one does is no loss:
// a file system that stores no owners or modes (FAT, exFAT, NTFS through
// FUSE) shows every file alike, and refuses to set them.
QString takeTargetDetails(SaveFileData *record)
{
    struct stat now {};
    struct stat mine {};
    if (::fstat(record->held, &now) != 0 || ::fstat(record->fd, &mine) != 0)
        return systemText(errno);
    if ((mine.st_uid != now.st_uid || mine.st_gid != now.st_gid) && ::fchown(record->fd, now.st_uid, now.st_gid) != 0) {
        const int error = errno;
        if (!record->ownerMayChange)
            return tr("its owner and group could not be kept: %1").arg(systemText(error));
        // Where only the owner is out of reach, the group may still be kept.
        (void)!::fchown(record->fd, static_cast<uid_t>(-1), now.st_gid);
    }
    const QString attributes = copyAttributes(record->held, record->fd);
    if (!attributes.isEmpty())
        return attributes;
    if (::fchmod(record->fd, now.st_mode & 07777) != 0) {
        const int error = errno;
        if (::fstat(record->fd, &mine) != 0 || (mine.st_mode & 07777) != (now.st_mode & 07777))
            return tr("its mode could not be kept: %1").arg(systemText(error));
    }
    return QString();
}

// Copies bytes from..length of the save file into the target at the same
// offsets; a hole of the save file becomes a hole of the target (or zeros
// where it cannot).
int copyInto(int source, int target, off_t from, off_t length)
{
    std::vector<char> buffer;
    for (off_t at = from; at < length;) {
        off_t data = ::lseek(source, at, SEEK_DATA);
        if (data < 0)
            data = errno == ENXIO ? length : at;
        data = std::min(data, length);
        if (data > at) {
            if (::fallocate(target, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, data - at) != 0) {
                if (errno != EOPNOTSUPP && errno != ENOSYS)
                    return errno;
                buffer.assign(static_cast<size_t>(std::min<off_t>(data - at, 1 << 20)), '\0');
                for (off_t zero = at; zero < data;) {
                    const size_t n = static_cast<size_t>(std::min<off_t>(data - zero, off_t(buffer.size())));
                    if (::pwrite(target, buffer.data(), n, zero) != static_cast<ssize_t>(n))
                        return errno ? errno : EIO;
                    zero += static_cast<off_t>(n);
                }
            }
            at = data;
            continue;
        }
        off_t hole = ::lseek(source, at, SEEK_HOLE);
        if (hole < 0 || hole > length)
            hole = length;
        while (at < hole) {
            loff_t from = at;
            loff_t to = at;
            const ssize_t n = ::copy_file_range(source, &from, target, &to, static_cast<size_t>(hole - at), 0);
            if (n > 0) {
                at += n;
                continue;
            }
            if (n == 0)
                return EIO; // the save file ended early
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return errno;
            buffer.resize(1 << 20);
            const ssize_t got = ::pread(source, buffer.data(), std::min<size_t>(buffer.size(), size_t(hole - at)), at);
            if (got <= 0)
                return got < 0 ? errno : EIO;
            if (::pwrite(target, buffer.data(), static_cast<size_t>(got), at) != got)
                return errno ? errno : EIO;
            at += got;
        }
    }
    return 0;
}

RC create(void **data)
{
    auto *record = new (std::nothrow) SaveFileData;
    if (!record) {
        TRACE_ERROR("Error allocating struct");
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *data = record;
    return 0;
}

RC destroy(void *data)
{
    auto *record = static_cast<SaveFileData *>(data);
    finish(record, true); // an uncommitted save file goes
    delete record;
    return 0;
}

RC open(void *data, uint32_t, HSTRING path)
{
    auto *record = static_cast<SaveFileData *>(data);
    finish(record, true);
    *record = SaveFileData();
    const QString given = QOstrixString(path).text();
    if (given.isEmpty())
        return FAIL(RC_FILE_OPEN);
    const QString target = resolved(given);
    const QFileInfo info(target);
    record->target = QFile::encodeName(target);
    record->folder = QFile::encodeName(info.absolutePath());
    auto refuse = [&](const QString &reason) {
        noteReason(record, reason);
        TRACE_ERROR("Error opening temp save file for '%s': '%s'", record->target.constData(),
                    reason.toUtf8().constData());
        finish(record, true);
        return FAIL(RC_FILE_OPEN);
    };

    struct stat status {};
    const bool exists = ::stat(record->target.constData(), &status) == 0;
    if (!exists && errno != ENOENT)
        return refuse(systemText(errno));
    if (exists) {
        if (!S_ISREG(status.st_mode))
            return refuse(notAFile(status));
        // A file this user may not write is not replaced behind its back.
        if (::faccessat(AT_FDCWD, record->target.constData(), W_OK, AT_EACCESS) != 0)
            return refuse(systemText(errno));
        // Held open to the end: what the commit replaces is checked against
        // it.  A file this user may not read is held by its name alone.
        // Another program's lease refuses it at once (O_NONBLOCK): the
        // caller may wait for it (waitForRelease).
        record->held = ::open(record->target.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (record->held < 0 && errno == EACCES)
            record->held = ::open(record->target.constData(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
        if (record->held < 0 && errno == EWOULDBLOCK) {
            record->leased = true;
            return refuse(tr("another program holds a lease on it and has been asked to let go of it"));
        }
        if (record->held < 0)
            return refuse(systemText(errno));
        // Watched before it is looked at: a write after the look is heard.
        record->sensor = FileWriteSensor::watch(record->held);
        if (!FileWriteSensor::count(record->sensor, &record->writesAtOpen)) {
            FileWriteSensor::release(record->sensor);
            record->sensor = -1;
        }
        if (::fstat(record->held, &record->heldStatus) != 0)
            return refuse(systemText(errno));
        if (!S_ISREG(record->heldStatus.st_mode))
            return refuse(notAFile(record->heldStatus));
        // A file mounted over another (a bind mount) cannot be renamed over.
        struct statx mount {};
        record->mountPoint = ::statx(record->held, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &mount) == 0 &&
                             (mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                             (mount.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    }

    // A new target gets the mode a new file gets (the folder's default ACL
    // or the umask decide); one that replaces a file is kept private until
    // it has that file's details.
    record->folderFd = ::open(record->folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int attempt = 0; attempt < 100 && record->fd < 0; ++attempt) {
        const QByteArray name = nameBeside(record->target, randomSuffix());
        record->fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, exists ? 0600 : 0666);
        if (record->fd >= 0) {
            record->temp = name;
            record->tempName = QFile::encodeName(QFileInfo(QFile::decodeName(name)).fileName());
        } else if (errno != EEXIST)
            break;
    }
    if (record->fd < 0) {
        const int error = errno;
        record->openFailed = error == EACCES || error == EPERM || error == EROFS;
        return refuse(systemText(error));
    }
    // The new file's owner and group as this user and the folder give them
    // (a set-group-id folder gives its group); a question only where they
    // are not the target's and cannot be made so.
    struct stat made {};
    if (::fstat(record->fd, &made) == 0) {
        record->newOwner = made.st_uid;
        record->newGroup = made.st_gid;
    }
    if (exists && (made.st_uid != record->heldStatus.st_uid || made.st_gid != record->heldStatus.st_gid) &&
        ::fchown(record->fd, record->heldStatus.st_uid, record->heldStatus.st_gid) != 0)
        record->ownerLost = true;
    record->buffer.reserve(kBufferSize);
    return 0;
}

// A close without commit is a cancel: only GioCommitSaveFile replaces the target.
RC close(void *data)
{
    finish(static_cast<SaveFileData *>(data), true);
    return 0;
}

// Opened to be written: reads are refused.
RC read(void *, void *, uint64_t, uint64_t *bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    return FAIL(RC_FILE_READ);
}

RC write(void *data, const void *bytes, uint64_t size)
{
    auto *record = static_cast<SaveFileData *>(data);
    if (record->failed)
        return FAIL(RC_FILE_WRITE);
    int error = record->fd < 0 ? EBADF : 0;
    const char *next = static_cast<const char *>(bytes);
    if (!error && record->buffer.size() + size <= kBufferSize) {
        record->buffer.insert(record->buffer.end(), next, next + size);
        return 0;
    }
    if (!error)
        error = flushBuffer(record);
    if (!error)
        error = writeAll(record->fd, next, static_cast<size_t>(size));
    if (error) {
        record->failed = true;
        noteReason(record, systemText(error));
        TRACE_ERROR("Error writing to temp file");
        return FAIL(RC_FILE_WRITE);
    }
    return 0;
}

RC flush(void *data)
{
    auto *record = static_cast<SaveFileData *>(data);
    const int error = flushBuffer(record);
    if (error) {
        record->failed = true;
        noteReason(record, systemText(error));
        return FAIL(RC_FILE_FLUSH);
    }
    return 0;
}

RC seek(void *data, FILEPOS position, int origin)
{
    auto *record = static_cast<SaveFileData *>(data);
    if (origin != GIO_SEEK_SET) {
        TRACE_ERROR("Relative seeking not supported");
        return FAIL(RC_INVALID_PARAMETER);
    }
    if (record->fd < 0 || position < 0 || flushBuffer(record) != 0 ||
        ::lseek(record->fd, static_cast<off_t>(position), SEEK_SET) < 0)
        return FAIL(RC_FILE_SEEK);
    return 0;
}

RC tell(void *data, FILEPOS *position)
{
    auto *record = static_cast<SaveFileData *>(data);
    const off_t at = record->fd < 0 ? 0 : ::lseek(record->fd, 0, SEEK_CUR);
    *position = std::max<off_t>(at, 0) + static_cast<FILEPOS>(record->buffer.size());
    return 0;
}

const GioOps kOperations = {create, destroy, open, nullptr, close, read, write, flush, seek, tell};

RC queryRecord(Gio *stream, SaveFileData **record)
{
    const GioOps *ops = nullptr;
    void *data = nullptr;
    RC rc = GioQueryOps(stream, &ops);
    if (!rc && ops != &kOperations)
        rc = RC_INVALID_PARAMETER; // not a save-file stream: its data is something else
    if (!rc)
        rc = GioQueryBackendData(stream, &data);
    if (!rc && !data)
        rc = RC_INVALID_CONTEXT;
    if (rc)
        return FAIL(rc);
    *record = static_cast<SaveFileData *>(data);
    return 0;
}

// Null for any other stream.
SaveFileData *recordOf(Gio *stream)
{
    const GioOps *ops = nullptr;
    void *data = nullptr;
    if (!stream || GioQueryOps(stream, &ops) || ops != &kOperations || GioQueryBackendData(stream, &data))
        return nullptr;
    return static_cast<SaveFileData *>(data);
}

// The commit's failure: the target stays as it was, the save file goes.
// Whether the held target was written since the stream opened; false when
// it cannot be told.
bool heardWrites(const SaveFileData *record)
{
    unsigned long long writes = 0;
    return record->sensor >= 0 && (!FileWriteSensor::count(record->sensor, &writes) || writes != record->writesAtOpen);
}

RC commitFailed(SaveFileData *record, int error, RC rc, const char *step)
{
    if (error)
        noteReason(record, systemText(error));
    record->failed = true;
    TRACE_ERROR("Error committing temp save file for '%s' (%s): '%s'", record->target.constData(), step,
                record->reason.toUtf8().constData());
    finish(record, true);
    return FAIL(rc);
}

void beforeReplace(const SaveFileData *record)
{
    if (void (*hook)(const QString &) = gBeforeReplaceHook.load(std::memory_order_acquire))
        hook(QFile::decodeName(record->target));
}

// Whether another program may have written the held target since it was
// seen so: a write the kernel told of, or a new size or modification time
// (a write through a shared mapping, or over a loop device, raises no
// event).  A change of its details alone (the change time) is none.
bool writtenSince(const SaveFileData *record, const struct stat &seen)
{
    if (heardWrites(record))
        return true;
    struct stat now {};
    return ::fstat(record->held, &now) != 0 || now.st_size != seen.st_size ||
           now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec;
}

// A write in place goes in steps of this size, the target looked at between
// them: another program's write is seen within a step of the copy.
const off_t kInPlaceStep = 1 << 20;

// The target as this write left it after a step: what the next look
// compares with.  False when the sensor can no longer tell.
bool markOwnWrites(SaveFileData *record, int out, struct stat *seen)
{
    if (record->sensor >= 0 && !FileWriteSensor::count(record->sensor, &record->writesAtOpen)) {
        // Its size and time tell from now on.
        FileWriteSensor::release(record->sensor);
        record->sensor = -1;
    }
    return ::fstat(out, seen) == 0;
}

// The target as another program left it during a write in place, copied
// beside it ("<name>.other-program") through the descriptor held on it.
// Empty when no copy could be made.
QByteArray keepOtherVersion(SaveFileData *record, int out)
{
    auto copyOut = [record, out](int copy) {
        struct stat now {};
        return ::fstat(out, &now) == 0 && copyInto(record->held, copy, 0, now.st_size) == 0 &&
               ::ftruncate(copy, now.st_size) == 0 && SaveFileGioAdapter::sync(copy, false) == 0;
    };
    // A later look keeps the newer version in the same file.
    if (!record->keptVersion.isEmpty()) {
        const QByteArray name = QFile::encodeName(record->keptVersion);
        const int copy = ::open(name.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        const bool copied = copy >= 0 && copyOut(copy);
        if (copy >= 0)
            ::close(copy);
        return copied ? name : QByteArray();
    }
    for (int n = 1; n < 1000; ++n) {
        const QByteArray name = besideName(record->target, "other-program", n);
        const int copy = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (copy < 0) {
            if (errno != EEXIST)
                return QByteArray();
            continue;
        }
        const bool copied = copyOut(copy);
        ::close(copy);
        if (copied)
            return name;
        ::unlink(name.constData());
        return QByteArray();
    }
    return QByteArray();
}

// The saved bytes copied into the target itself.  A write in place cannot
// be undone: the save file stays until it has succeeded, and when it fails
// midway it is kept under a name of its own, holding the saved bytes.
// Another program that writes the target meanwhile is seen between the
// steps of the copy: the target as it then is goes beside it, and the copy
// starts again, so that the target ends with the saved bytes.
RC commitInPlace(SaveFileData *record)
{
    beforeReplace(record);
    // Another program's lease holds the open back until that program lets
    // go of the file: waited for under the progress, whose Cancel stops the
    // save here, before anything is written.
    const int out = openAsLeaseAllows(record->target.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                                      record->progress);
    struct stat now {};
    if (out < 0 || ::fstat(out, &now) != 0) {
        const int error = errno;
        if (out >= 0)
            ::close(out);
        if (error == ECANCELED) {
            record->failed = true;
            finish(record, true);
            return RC_CANCELED;
        }
        if (error == EWOULDBLOCK)
            noteReason(record, tr("another program holds a lease on it and has been asked to let go of it"));
        return commitFailed(record, error, RC_FILE_WRITE, "open");
    }
    if (now.st_dev != record->heldStatus.st_dev || now.st_ino != record->heldStatus.st_ino) {
        ::close(out);
        noteReason(record, tr("another program replaced the file while it was being saved"));
        return commitFailed(record, 0, RC_FILE_WRITE, "replaced");
    }
    // A write of another program since the save began would be overwritten
    // unseen.
    if (writtenSince(record, record->heldStatus)) {
        ::close(out);
        noteReason(record, tr("another program changed the file while it was being saved"));
        return commitFailed(record, 0, RC_FILE_WRITE, "changed");
    }
    struct stat saved {};
    int error = ::fstat(record->fd, &saved) == 0 ? 0 : errno;
    struct stat seen = now;
    for (int round = 0; !error;) {
        bool interrupted = false;
        for (off_t at = 0; !error;) {
            const off_t end = std::min<off_t>(saved.st_size, at + kInPlaceStep);
            error = copyInto(record->fd, out, at, end);
            if (!error && !markOwnWrites(record, out, &seen))
                error = EIO;
            at = end;
            if (error)
                break;
            if (void (*hook)(const QString &, long long) = gInPlaceStepHook.load(std::memory_order_acquire))
                hook(QFile::decodeName(record->target), static_cast<long long>(at));
            if (writtenSince(record, seen)) {
                // The version another program is writing is kept, and the
                // copy starts over: it may have written over earlier steps.
                interrupted = true;
                const QByteArray kept = keepOtherVersion(record, out);
                if (kept.isEmpty()) {
                    noteReason(record, tr("another program wrote to the file while it was being written in place, "
                                          "and its version could not be kept"));
                    error = EIO;
                    break;
                }
                record->keptVersion = QFile::decodeName(kept);
                record->keptOverwritten = static_cast<long long>(at);
                if (!markOwnWrites(record, out, &seen))
                    error = EIO;
                break;
            }
            if (at >= saved.st_size)
                break;
        }
        if (error || !interrupted)
            break;
        // Another program that goes on writing: the file is left to it.
        if (++round == 3) {
            noteReason(record, tr("another program kept writing to the file while it was being written in place"));
            error = EIO;
        }
    }
    if (!error && ::ftruncate(out, saved.st_size) != 0)
        error = errno;
    if (!error)
        error = SaveFileGioAdapter::sync(out, false);
    ::close(out);
    if (error) {
        noteReason(record, systemText(error));
        record->failed = true;
        closeQuietly(&record->fd);
        const QByteArray kept = moveBeside(record->temp, record->target, "saved");
        record->savedCopy = QFile::decodeName(kept.isEmpty() ? record->temp : kept);
        syncFolder(record->folder);
        TRACE_ERROR("Error writing '%s' in place: '%s'; the saved bytes are in '%s'", record->target.constData(),
                    std::strerror(error), record->savedCopy.toUtf8().constData());
        finish(record, false);
        return FAIL(RC_FILE_WRITE);
    }
    finish(record, true);
    return 0;
}

} // namespace

const GioOps *SaveFileGioAdapter::operations() { return &kOperations; }

int SaveFileGioAdapter::descriptor(Gio *stream)
{
    SaveFileData *record = recordOf(stream);
    if (!record || record->fd < 0 || record->failed)
        return -1;
    const int error = flushBuffer(record);
    if (error) {
        record->failed = true;
        noteReason(record, systemText(error));
        return -1;
    }
    return record->fd;
}

QString SaveFileGioAdapter::failureReason(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->reason : QString();
}

void SaveFileGioAdapter::noteFailure(Gio *stream, const QString &reason)
{
    if (SaveFileData *record = recordOf(stream))
        noteReason(record, reason);
}

bool SaveFileGioAdapter::openFailed(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record && record->openFailed;
}

bool SaveFileGioAdapter::leased(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record && record->leased;
}

int SaveFileGioAdapter::waitForRelease(Gio *stream, WorkProgress *progress)
{
    const SaveFileData *record = recordOf(stream);
    if (!record || record->target.isEmpty() || !progress)
        return EINVAL;
    const int fd = openAsLeaseAllows(record->target.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, progress);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

void SaveFileGioAdapter::setProgress(Gio *stream, WorkProgress *progress)
{
    if (SaveFileData *record = recordOf(stream))
        record->progress = progress;
}

SaveFileGioAdapter::Replaced SaveFileGioAdapter::replaced(Gio *stream)
{
    Replaced replaced;
    const SaveFileData *record = recordOf(stream);
    if (!record || record->held < 0)
        return replaced;
    replaced.exists = true;
    replaced.links = record->heldStatus.st_nlink;
    replaced.ownerLost = record->ownerLost;
    replaced.owner = record->heldStatus.st_uid;
    replaced.mountPoint = record->mountPoint;
    replaced.newOwner = record->newOwner;
    replaced.newGroup = record->newGroup;
    replaced.group = record->heldStatus.st_gid;
    replaced.device = record->heldStatus.st_dev;
    replaced.inode = record->heldStatus.st_ino;
    return replaced;
}

void SaveFileGioAdapter::setWriteInPlace(Gio *stream)
{
    if (SaveFileData *record = recordOf(stream))
        record->inPlace = true;
}

void SaveFileGioAdapter::allowOwnerChange(Gio *stream)
{
    if (SaveFileData *record = recordOf(stream))
        record->ownerMayChange = true;
}

QString SaveFileGioAdapter::keptVersion(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->keptVersion : QString();
}

QString SaveFileGioAdapter::uncertainty(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->uncertain : QString();
}

long long SaveFileGioAdapter::keptVersionOverwritten(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->keptOverwritten : 0;
}

QString SaveFileGioAdapter::savedCopy(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->savedCopy : QString();
}

int SaveFileGioAdapter::sync(int descriptor, bool dataOnly)
{
    if (int (*hook)(int) = gSyncHook.load(std::memory_order_acquire)) {
        if (const int error = hook(descriptor))
            return error;
    }
    int result = 0;
    do
        result = dataOnly ? ::fdatasync(descriptor) : ::fsync(descriptor);
    while (result != 0 && errno == EINTR);
    // EINVAL: a file (or folder) that has nothing to sync.
    return result == 0 || errno == EINVAL ? 0 : errno;
}

void SaveFileGioAdapter::setSyncHook(int (*hook)(int)) { gSyncHook.store(hook, std::memory_order_release); }

void SaveFileGioAdapter::setBeforeReplaceHook(void (*hook)(const QString &))
{
    gBeforeReplaceHook.store(hook, std::memory_order_release);
}

void SaveFileGioAdapter::setInPlaceStepHook(void (*hook)(const QString &, long long))
{
    gInPlaceStepHook.store(hook, std::memory_order_release);
}

RC GioCreateSaveFile(Gio **stream)
{
    RC rc = GioCreate(stream, &kOperations);
    if (rc)
        REPORT_RC(rc);
    return rc;
}

RC GioCommitSaveFile(Gio *stream)
{
    SaveFileData *record = nullptr;
    RC rc = queryRecord(stream, &record);
    if (rc)
        return rc;
    if (record->fd < 0) {
        TRACE_ERROR("Error committing temp save file");
        return FAIL(RC_COMMIT_SAVE_FILE);
    }
    if (record->failed)
        return commitFailed(record, 0, RC_COMMIT_SAVE_FILE, "an earlier write failed");
    int error = flushBuffer(record);
    if (error)
        return commitFailed(record, error, RC_FILE_FLUSH, "flush");
    // Looked at once more before anything is done to it.
    if (record->held >= 0) {
        struct stat now {};
        if (::fstat(record->held, &now) != 0)
            return commitFailed(record, errno, RC_COMMIT_SAVE_FILE, "stat");
        if (!record->inPlace) {
            const QString lost = takeTargetDetails(record);
            if (!lost.isEmpty()) {
                noteReason(record, lost);
                return commitFailed(record, 0, RC_FILE_WRITE, "details");
            }
        }
    }
    error = SaveFileGioAdapter::sync(record->fd, false);
    if (error)
        return commitFailed(record, error, RC_FILE_FLUSH, "sync");
    if (record->inPlace && record->held >= 0)
        return commitInPlace(record);
    closeQuietly(&record->fd);
    beforeReplace(record);

    // An exchange leaves the file it replaced under the save file's name:
    // it can be put back, and checked, whatever had taken the path.
    unsigned flags = record->held >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    bool exchanged = false;
    bool plain = false; // a plain rename: the file replaced, if any, is gone
    QByteArray oldName; // where a plain rename left it a name
    for (int attempt = 0;; ++attempt) {
        if (::renameat2(AT_FDCWD, record->temp.constData(), AT_FDCWD, record->target.constData(), flags) == 0) {
            exchanged = flags == RENAME_EXCHANGE;
            break;
        }
        error = errno;
        // The path was emptied, or taken, since the look.
        if (attempt < 4 && error == ENOENT && flags == RENAME_EXCHANGE) {
            flags = RENAME_NOREPLACE;
            continue;
        }
        if (attempt < 4 && error == EEXIST && flags == RENAME_NOREPLACE) {
            flags = RENAME_EXCHANGE;
            continue;
        }
        // A file system that cannot exchange (FUSE ones): a plain rename.
        // The file it replaces first gets a name of its own beside it (a
        // hard link), so that a version another program wrote is kept as
        // the exchange keeps it; where no link can be made, a change seen
        // now stops the save before anything is replaced.
        if (error == EINVAL || error == ENOSYS) {
            if (record->held >= 0) {
                oldName = linkBeside(record->target);
                if (oldName.isEmpty() && writtenSince(record, record->heldStatus)) {
                    noteReason(record, tr("another program changed the file while it was being saved"));
                    return commitFailed(record, 0, RC_FILE_WRITE, "changed");
                }
            }
            if (::rename(record->temp.constData(), record->target.constData()) == 0) {
                plain = true;
                break;
            }
            error = errno;
            if (!oldName.isEmpty())
                ::unlink(oldName.constData());
        }
        return commitFailed(record, error, RC_COMMIT_SAVE_FILE, "rename");
    }
    if (!exchanged)
        record->temp.clear();

    error = syncFolder(record->folder);
    if (error && exchanged) {
        // Not on the disk: the old file goes back to its name.
        if (::renameat2(AT_FDCWD, record->temp.constData(), AT_FDCWD, record->target.constData(), RENAME_EXCHANGE) !=
            0) {
            // The old file stays under the save file's name: never removed.
            TRACE_ERROR("The file '%s' could not be put back from '%s': '%s'", record->target.constData(),
                        record->temp.constData(), std::strerror(errno));
            record->temp.clear();
        }
        return commitFailed(record, error, RC_FILE_FLUSH, "folder sync");
    }
    // A rename that cannot be undone: the save stands, and says what is not
    // sure.
    if (error)
        record->uncertain =
            (record->held >= 0 ? tr("its folder could not be synced after the file was replaced (%1): after a "
                                    "crash the folder may hold the old file again")
                               : tr("its folder could not be synced after the file was made (%1): after a crash "
                                    "the file may be missing"))
                .arg(systemText(error));

    // The file replaced, checked for a change since the stream opened:
    // another file at the path (one that came where there was none, too),
    // or a write into the file held open, told of or seen by its size and
    // modification time.
    bool changed = exchanged && record->held < 0;
    const QByteArray &replacedName = exchanged ? record->temp : oldName;
    // A plain rename without a second name looked just before it: a file
    // a FUSE file system has let go of tells nothing reliable any more.
    if (record->held >= 0 && (exchanged || (plain && !oldName.isEmpty()))) {
        struct stat replaced {};
        if (!replacedName.isEmpty() && ::lstat(replacedName.constData(), &replaced) == 0 &&
            (replaced.st_dev != record->heldStatus.st_dev || replaced.st_ino != record->heldStatus.st_ino))
            changed = true;
        else
            changed = writtenSince(record, record->heldStatus);
    }
    if (changed && !replacedName.isEmpty()) {
        const QByteArray kept = moveBeside(replacedName, record->target, "other-program");
        record->keptVersion = QFile::decodeName(kept.isEmpty() ? replacedName : kept);
        if (exchanged)
            record->temp.clear();
        oldName.clear();
        if (syncFolder(record->folder))
            TRACE_ERROR("The folder of '%s' could not be synced", record->target.constData());
    }
    if (!oldName.isEmpty())
        ::unlink(oldName.constData());
    finish(record, true);
    return 0;
}

RC GioCancelSaveFile(Gio *stream)
{
    SaveFileData *record = nullptr;
    RC rc = queryRecord(stream, &record);
    if (rc)
        return rc;
    finish(record, true);
    return 0;
}
