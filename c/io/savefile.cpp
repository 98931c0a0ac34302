#include "savefile.h"

#include "filereaders.h"
#include "filewritesensor.h"
#include "qorstring.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int (*)(int)> gSyncHook{nullptr};
std::atomic<void (*)(const char *)> gBeforeReplaceHook{nullptr};
std::atomic<void (*)(const char *, long long)> gInPlaceStepHook{nullptr};
std::atomic<void (*)(const char *, long long, long long)> gInPlaceWriteHook{nullptr};

const size_t kBufferSize = 64 * 1024;

std::string systemText(int error) { return std::strerror(error); }

struct SaveFileData {
    int fd = -1;          // the save file, while it is written
    std::string temp;     // its path
    std::string tempName; // and its name in the folder
    std::string target;   // the file it replaces, links followed
    std::string folder;   // the folder of both
    int folderFd = -1;    // that folder, which the save file is removed from wherever it went
    int held = -1;        // the target as it was when the stream opened
    struct stat heldStatus {};
    int sensor = -1; // the writes to the held target
    unsigned long long writesAtOpen = 0;
    ForeignWriteSensor foreign; // other programs' writes to it
    std::vector<char> buffer;
    bool failed = false;     // a write or flush failed: nothing of this stream may replace the target
    bool openFailed = false; // the save file could not be made
    bool leased = false;     // the target could not be opened for another program's lease
    SaveFileWait *wait = nullptr;
    bool ownerLost = false;
    bool mountPoint = false;
    unsigned newOwner = 0;
    unsigned newGroup = 0;
    bool ownerMayChange = false;
    bool inPlace = false;
    bool readersChecked = false; // a write in place may go into a file this process reads
    std::string reason;          // the first failure's text
    SaveFileOthers others;
    std::string savedCopy;
    bool halfWritten = false; // the target was being written in place when the commit failed
    std::string uncertain;    // what a commit that stands could not make sure of
    // After a commit: a second name of the saved bytes until the stream is
    // released, and the saved file as last seen.
    std::string keeper;
    struct stat saved {};
    bool savedKnown = false;
};

void noteReason(SaveFileData *record, const std::string &reason)
{
    if (record->reason.empty())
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

// Removes the save file from its folder, wherever it went meanwhile.
void unlinkTemp(SaveFileData *record)
{
    if (record->temp.empty())
        return;
    if (record->folderFd >= 0)
        ::unlinkat(record->folderFd, record->tempName.c_str(), 0);
    else
        ::unlink(record->temp.c_str());
}

// Lets go of the target; the save file is removed unless it was put in place.
void finish(SaveFileData *record, bool removeTemp)
{
    closeQuietly(&record->fd);
    if (removeTemp)
        unlinkTemp(record);
    record->temp.clear();
    closeQuietly(&record->folderFd);
    record->buffer.clear();
    record->buffer.shrink_to_fit();
    closeQuietly(&record->held);
    FileWriteSensor::release(record->sensor);
    record->sensor = -1;
    record->foreign.release();
}

void dropKeeper(SaveFileData *record)
{
    if (!record->keeper.empty())
        ::unlink(record->keeper.c_str());
    record->keeper.clear();
}

int syncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = SaveFile::sync(fd, false);
    ::close(fd);
    return error;
}

// Whether another process has a file open for writing, as a read lease on
// it tells: the kernel grants one only while no process has the file open
// for writing (a shared writable mapping counts), and while it lasts holds
// back every open of the file for writing, and tells of one by breaking
// the lease.  Unknown where no lease can be had: the file is not this
// user's (without the privilege to lease any), or its file system has no
// leases.
enum class Writers { None, Some, Unknown };

// Whether this process has the file open for writing (or mapped shared and
// writable); true when it cannot tell.
bool openForWritingHere(const struct stat &file)
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return true;
    bool found = false;
    while (const struct dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string name = std::string("/proc/self/fd/") + entry->d_name;
        struct stat status {};
        if (::stat(name.c_str(), &status) != 0 || status.st_dev != file.st_dev || status.st_ino != file.st_ino)
            continue;
        const int fd = std::atoi(entry->d_name);
        const int flags = fd == ::dirfd(folder) ? -1 : ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY)
            found = true;
    }
    ::closedir(folder);
    if (found)
        return true;
    // A shared writable mapping outlives its descriptor.
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return true;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, maps)) {
        char permissions[8] = {};
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*s %7s %*s %x:%x %llu", permissions, &major, &minor, &inode) == 4 &&
            permissions[1] == 'w' && permissions[3] == 's' && inode == file.st_ino &&
            makedev(major, minor) == file.st_dev)
            found = true;
    }
    std::fclose(maps);
    return found;
}

Writers leaseAgainstWriters(int fd)
{
    // A broken lease is told by a signal as well, which would end the
    // process; the lease's state is asked instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO)) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGIO, &ignore, nullptr);
        }
    });
    if (fd < 0)
        return Writers::Unknown;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return Writers::None;
    if (errno != EAGAIN)
        return Writers::Unknown;
    // Refused for a writer: this process's own (a temporary file it keeps
    // open) tells nothing of another's.
    struct stat file {};
    return ::fstat(fd, &file) == 0 && !openForWritingHere(file) ? Writers::Some : Writers::Unknown;
}

// Whether a process has asked to open the leased file for writing since the
// lease was taken: it waits for the lease to go.
bool leaseBroken(int fd) { return ::fcntl(fd, F_GETLEASE) != F_RDLCK; }

// How often an open that another program's lease holds back is tried again.
const useconds_t kLeaseStep = 20000;

// Opens the file as another program's lease on it lets it.  The open never
// waits in the kernel: it fails at once (and the lease's holder is told to
// let go), and with a wait it is tried again in short steps, the wait told
// that it waits, until it succeeds, fails for another reason, or the wait
// is cancelled (ECANCELED).  Without a wait (what a script writes) nobody
// could cancel, so the open fails at once (EWOULDBLOCK).  -1 and errno on
// failure.
int openAsLeaseAllows(const char *path, int flags, SaveFileWait *wait)
{
    for (;;) {
        const int fd = ::open(path, flags | O_NONBLOCK);
        if (fd >= 0 || errno != EWOULDBLOCK) {
            const int error = errno;
            if (wait)
                wait->waiting = false;
            if (fd >= 0 && !(flags & O_NONBLOCK))
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            errno = error;
            return fd;
        }
        if (!wait)
            return -1;
        wait->waiting = true;
        if (wait->cancelled()) {
            wait->waiting = false;
            errno = ECANCELED;
            return -1;
        }
        ::usleep(kLeaseStep);
    }
}

// What is not a regular file is never replaced by one.
std::string notAFile(const struct stat &status)
{
    if (S_ISDIR(status.st_mode))
        return systemText(EISDIR);
    if (S_ISBLK(status.st_mode))
        return "it is a block device (a disk), not a file";
    if (S_ISCHR(status.st_mode))
        return "it is a character device, not a file";
    if (S_ISFIFO(status.st_mode))
        return "it is a named pipe, not a file";
    if (S_ISSOCK(status.st_mode))
        return "it is a socket, not a file";
    return "it is not a regular file";
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here))
        return path;
    std::string joined = here;
    if (joined.back() != '/')
        joined += '/';
    return joined + path;
}

// The file a path names, its links followed (a dangling link names the
// file it would make).
std::string resolved(const std::string &given)
{
    const std::string path = absolute(given);
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return path;
    if (char *real = ::realpath(path.c_str(), nullptr)) {
        std::string canonical = real;
        std::free(real);
        return canonical;
    }
    // Dangling: the last link's target, beside the link where relative.
    std::string at = path;
    for (int depth = 0; depth < 40; ++depth) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n < 0)
            return at;
        target[n] = '\0';
        at = target[0] == '/' ? std::string(target) : folderOf(at) + '/' + target;
        if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return at;
    }
    return at;
}

// The target's name with the suffix, as a path beside it.  Where that would
// pass the folder's limit on names, the name is cut (at a character's start)
// and a hash of the whole name takes the place of the rest, so that long
// names that begin alike stay apart.
std::string nameBeside(const std::string &target, const std::string &suffix)
{
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0)
        limit = NAME_MAX;
    if (static_cast<long>(name.size() + suffix.size()) > limit) {
        uint32_t hash = 2166136261u; // FNV-1a
        for (const char c : name)
            hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        size_t keep = static_cast<size_t>(std::max<long>(0, limit - static_cast<long>(suffix.size()) - 9));
        while (keep > 0 && (static_cast<unsigned char>(name.at(keep)) & 0xC0) == 0x80)
            --keep;
        char tail[16];
        std::snprintf(tail, sizeof tail, "~%08x", hash);
        name = name.substr(0, keep) + tail;
    }
    return folder + name + suffix;
}

// "." and six random letters: a name beside the target for a moment.
std::string randomSuffix()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char noise[6];
    if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        static std::atomic<unsigned> counter{0};
        const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + counter++ * 40503u;
        for (size_t i = 0; i < sizeof noise; ++i)
            noise[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string suffix = ".";
    for (unsigned char c : noise)
        suffix += kLetters[c % (sizeof kLetters - 1)];
    return suffix;
}

// The names beside the target for a file of its own: "<name>.<label>", then
// "<name>.<label>-2"...
std::string besideName(const std::string &target, const char *label, int n)
{
    std::string suffix = std::string(".") + label;
    if (n > 1)
        suffix += '-' + std::to_string(n);
    return nameBeside(target, suffix);
}

// Moved to the first free name beside the target, replacing nothing.  Empty
// when none could be taken.
std::string moveBeside(const std::string &from, const std::string &target, const char *label)
{
    for (int n = 1; n < 1000; ++n) {
        const std::string name = besideName(target, label, n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
            return name;
        if (errno == EINVAL || errno == ENOSYS) {
            // No such rename here: a link made under the new name cannot
            // replace a file either.
            if (::link(from.c_str(), name.c_str()) == 0) {
                ::unlink(from.c_str());
                return name;
            }
        }
        if (errno != EEXIST)
            return std::string();
    }
    return std::string();
}

// Whether the file open at the descriptor has the attribute with this value.
bool sameAttribute(int fd, const char *name, const std::vector<char> &value, ssize_t size)
{
    std::vector<char> own(static_cast<size_t>(size) + 1);
    const ssize_t got = ::fgetxattr(fd, name, own.data(), own.size());
    return got == size && std::equal(value.begin(), value.begin() + size, own.begin());
}

// A second name beside the path for the file it names now (a hard link);
// empty when none can be made.
std::string linkBeside(const std::string &path, const std::string &target)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = nameBeside(target, randomSuffix());
        if (::link(path.c_str(), name.c_str()) == 0)
            return name;
        if (errno != EEXIST)
            break;
    }
    return std::string();
}

// The target's extended attributes (its ACLs among them) on the save file.
// A namespace that this user may not set (security, trusted) is left to the
// system; any other attribute that cannot be kept stops the save.
std::string copyAttributes(int source, int target)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", source);
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::listxattr(link, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? std::string() : "its extended attributes could not be read: " + systemText(errno);
        names.resize(static_cast<size_t>(size));
        const ssize_t got = size ? ::listxattr(link, names.data(), names.size()) : 0;
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return "its extended attributes could not be read: " + systemText(errno);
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
            return std::string("its extended attribute '") + name + "' could not be kept: " + systemText(error);
        }
    }
    // The folder's default ACL gave the new file one that the old had not.
    if (!hasAcl && ::fgetxattr(target, "system.posix_acl_access", nullptr, 0) >= 0 &&
        ::fremovexattr(target, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
        return "its access list could not be kept: " + systemText(errno);
    return std::string();
}

// What the target has that a new file would not, on the save file: owner
// and group first (a change of owner drops the set-id bits and file
// capabilities), then the extended attributes, then the mode.  A detail
// that the new file already shows as the old one does is no loss: a file
// system that stores no owners or modes (FAT, exFAT, NTFS through FUSE)
// shows every file alike, and refuses to set them.
std::string takeTargetDetails(SaveFileData *record)
{
    struct stat now {};
    struct stat mine {};
    if (::fstat(record->held, &now) != 0 || ::fstat(record->fd, &mine) != 0)
        return systemText(errno);
    if ((mine.st_uid != now.st_uid || mine.st_gid != now.st_gid) && ::fchown(record->fd, now.st_uid, now.st_gid) != 0) {
        const int error = errno;
        if (!record->ownerMayChange)
            return "its owner and group could not be kept: " + systemText(error);
        // Where only the owner is out of reach, the group may still be kept.
        (void)!::fchown(record->fd, static_cast<uid_t>(-1), now.st_gid);
    }
    const std::string attributes = copyAttributes(record->held, record->fd);
    if (!attributes.empty())
        return attributes;
    if (::fchmod(record->fd, now.st_mode & 07777) != 0) {
        const int error = errno;
        if (::fstat(record->fd, &mine) != 0 || (mine.st_mode & 07777) != (now.st_mode & 07777))
            return "its mode could not be kept: " + systemText(error);
    }
    return std::string();
}

// Copies bytes from..length of the source into the target at the same
// offsets; a hole of the source becomes a hole of the target (or zeros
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
            loff_t in = at;
            loff_t out = at;
            const ssize_t n = ::copy_file_range(source, &in, target, &out, static_cast<size_t>(hole - at), 0);
            if (n > 0) {
                at += n;
                continue;
            }
            if (n == 0)
                return EIO; // the source ended early
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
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

// Makes the save file beside the target (held, when there is one): 0, or
// the errno of the failure, which says whether the folder refused it.
int makeTemp(SaveFileData *record)
{
    const bool exists = record->held >= 0;
    for (int attempt = 0; attempt < 100 && record->fd < 0; ++attempt) {
        const std::string name = nameBeside(record->target, randomSuffix());
        record->fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, exists ? 0600 : 0666);
        if (record->fd >= 0) {
            record->temp = name;
            record->tempName = name.substr(name.rfind('/') + 1);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (record->fd < 0) {
        const int error = errno;
        record->openFailed = error == EACCES || error == EPERM || error == EROFS;
        return error;
    }
    // The new file's owner and group as this user and the folder give them
    // (a set-group-id folder gives its group); a question only where they
    // are not the target's and cannot be made so.
    struct stat made {};
    if (::fstat(record->fd, &made) == 0) {
        record->newOwner = made.st_uid;
        record->newGroup = made.st_gid;
    }
    record->ownerLost = exists &&
                        (made.st_uid != record->heldStatus.st_uid || made.st_gid != record->heldStatus.st_gid) &&
                        ::fchown(record->fd, record->heldStatus.st_uid, record->heldStatus.st_gid) != 0;
    return 0;
}

SaveFileData *recordOf(Gio *stream);
RC queryRecord(Gio *stream, SaveFileData **record);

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
    dropKeeper(record);
    delete record;
    return 0;
}

RC open(void *data, uint32_t, HSTRING path)
{
    auto *record = static_cast<SaveFileData *>(data);
    finish(record, true);
    dropKeeper(record);
    record->~SaveFileData();
    new (record) SaveFileData();
    const char *text = nullptr;
    if (!path || StringQueryUTF8String(path, &text) || !text || !*text)
        return FAIL(RC_FILE_OPEN);
    record->target = resolved(text);
    record->folder = folderOf(record->target);
    auto refuse = [&](const std::string &reason) {
        noteReason(record, reason);
        TRACE_ERROR("Error opening temp save file for '%s': '%s'", record->target.c_str(), reason.c_str());
        finish(record, true);
        return FAIL(RC_FILE_OPEN);
    };

    struct stat status {};
    const bool exists = ::stat(record->target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT)
        return refuse(systemText(errno));
    if (exists) {
        if (!S_ISREG(status.st_mode))
            return refuse(notAFile(status));
        // A file this user may not write is not replaced behind its back.
        if (::faccessat(AT_FDCWD, record->target.c_str(), W_OK, AT_EACCESS) != 0)
            return refuse(systemText(errno));
        // Held open to the end: what the commit replaces is checked against
        // it.  A file this user may not read is held by its name alone.
        // Another program's lease refuses it at once (O_NONBLOCK): the
        // caller may wait for it (waitForRelease).
        record->held = ::open(record->target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (record->held < 0 && errno == EACCES)
            record->held = ::open(record->target.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
        if (record->held < 0 && errno == EWOULDBLOCK) {
            record->leased = true;
            return refuse("another program holds a lease on it and has been asked to let go of it");
        }
        if (record->held < 0)
            return refuse(systemText(errno));
        // Listened to before it is looked at: a write after the look is heard.
        record->foreign.watch(record->held);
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
    record->folderFd = ::open(record->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int error = makeTemp(record);
    if (error)
        return refuse(systemText(error));
    record->buffer.reserve(kBufferSize);
    return 0;
}

// A close without commit is a cancel: only GioCommitSaveFile replaces the target.
RC close(void *data)
{
    auto *record = static_cast<SaveFileData *>(data);
    finish(record, true);
    dropKeeper(record);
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

// Whether the held target was written since the stream opened, as the
// kernel told; false when it cannot tell.
bool heardWrites(SaveFileData *record)
{
    if (record->foreign.heard())
        return true;
    unsigned long long writes = 0;
    return record->sensor >= 0 && (!FileWriteSensor::count(record->sensor, &writes) || writes != record->writesAtOpen);
}

// The commit's failure: the target stays as it was, the save file goes.
RC commitFailed(SaveFileData *record, int error, RC rc, const char *step)
{
    if (error)
        noteReason(record, systemText(error));
    record->failed = true;
    TRACE_ERROR("Error committing temp save file for '%s' (%s): '%s'", record->target.c_str(), step,
                record->reason.c_str());
    finish(record, true);
    return FAIL(rc);
}

void beforeReplace(const SaveFileData *record)
{
    if (void (*hook)(const char *) = gBeforeReplaceHook.load(std::memory_order_acquire))
        hook(record->target.c_str());
}

// Whether another program may have written the held target since it was
// seen so, before this save wrote to it: a write the kernel told of, or a
// new size or modification time (a write through a shared mapping, or over
// a loop device, raises no event).  A change of its details alone (the
// change time) is none.
bool writtenSince(SaveFileData *record, const struct stat &seen)
{
    if (heardWrites(record))
        return true;
    struct stat now {};
    return ::fstat(record->held, &now) != 0 || now.st_size != seen.st_size ||
           now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec;
}

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path names the file as seen: nothing took its place.
bool pathNames(const std::string &path, const struct stat &file, struct stat *now)
{
    return ::stat(path.c_str(), now) == 0 && sameFile(*now, file);
}

// ------------------------------------------------------------ in place

// A write in place goes through the file in steps of this size.
const off_t kInPlaceStep = 1 << 20;

// A step of a file's bytes: holes read as zeros without reading them.
struct Stretch {
    std::vector<char> bytes;
    size_t length = 0; // the file's bytes in the step (it may end in it)
    bool hole = true;  // none of them is stored: all zeros
};

int readStretch(int fd, off_t start, off_t fileSize, Stretch *stretch)
{
    const off_t end = std::min(fileSize, start + kInPlaceStep);
    stretch->length = end > start ? static_cast<size_t>(end - start) : 0;
    stretch->hole = true;
    if (!stretch->length)
        return 0;
    off_t data = ::lseek(fd, start, SEEK_DATA);
    if (data < 0)
        data = errno == ENXIO ? end : start;
    if (data >= end)
        return 0;
    stretch->hole = false;
    stretch->bytes.resize(stretch->length);
    char *bytes = stretch->bytes.data();
    std::memset(bytes, 0, static_cast<size_t>(data - start));
    for (off_t at = data; at < end;) {
        off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || hole > end)
            hole = end;
        while (at < hole) {
            const ssize_t n = ::pread(fd, bytes + (at - start), static_cast<size_t>(hole - at), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0) { // cut short meanwhile: the sizes tell
                std::memset(bytes + (at - start), 0, static_cast<size_t>(end - at));
                return 0;
            }
            at += n;
        }
        if (at >= end)
            break;
        off_t next = ::lseek(fd, at, SEEK_DATA);
        if (next < 0 || next > end)
            next = end;
        std::memset(bytes + (at - start), 0, static_cast<size_t>(next - at));
        at = next;
    }
    return 0;
}

bool sameStretch(const Stretch &a, const Stretch &b)
{
    if (a.length != b.length)
        return false;
    if (a.hole && b.hole)
        return true;
    auto zero = [](const Stretch &s) {
        return std::all_of(s.bytes.begin(), s.bytes.begin() + static_cast<long>(s.length), [](char c) { return !c; });
    };
    if (a.hole)
        return zero(b);
    if (b.hole)
        return zero(a);
    return std::memcmp(a.bytes.data(), b.bytes.data(), a.length) == 0;
}

struct Fingerprint {
    size_t length = 0;
    size_t hash = 0;
    bool operator==(const Fingerprint &o) const { return length == o.length && hash == o.hash; }
};

Fingerprint fingerprintOf(const Stretch &stretch, std::vector<char> *zeros)
{
    Fingerprint print{stretch.length, 0};
    if (stretch.hole) {
        zeros->resize(stretch.length);
        print.hash = std::hash<std::string_view>()(std::string_view(zeros->data(), stretch.length));
    } else {
        print.hash = std::hash<std::string_view>()(std::string_view(stretch.bytes.data(), stretch.length));
    }
    return print;
}

// The byte at i of a stretch, when the file has it.
bool byteAt(const Stretch &s, size_t i, char *c)
{
    if (i >= s.length)
        return false;
    *c = s.hole ? '\0' : s.bytes[i];
    return true;
}

// Another program's version of a step this save wrote: where the file now
// differs from the saved bytes, the other program wrote after this save
// did; elsewhere its version is what it had before.
void mergeTheirs(const Stretch &before, const Stretch &now, const Stretch &ours, size_t length, std::vector<char> *out)
{
    out->assign(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        char n = 0, o = 0, b = 0;
        const bool hasNow = byteAt(now, i, &n);
        const bool hasOurs = byteAt(ours, i, &o);
        if (hasNow && !(hasOurs && n == o))
            (*out)[i] = n;
        else if (byteAt(before, i, &b))
            (*out)[i] = b;
        else if (hasNow)
            (*out)[i] = n;
    }
}

// One write in place: the saved bytes (the save file) written into the
// target as a transaction.  Only the steps whose bytes differ are written;
// each is compared with the target as it was when the round began before it
// is written, the other program's bytes it replaces are kept aside (a file
// of no name), and another process's write is heard at any moment, also
// during this one's writes.  After the last write, the length and the sync,
// the target is compared with the saved bytes whole.  When another program
// wrote meanwhile, its version (the target with its bytes where this save
// wrote) is kept beside it and the round starts again.
class InPlaceWrite {
public:
    InPlaceWrite(SaveFileData *record, int out, int in) : m_record(record), m_out(out), m_in(in) {}
    ~InPlaceWrite() { closeQuietly(&m_journal); }

    enum Outcome { Done, Interrupted, Cancelled, Failed };

    // The saved bytes are in the target when Done; error tells a failure.
    Outcome round(int *error)
    {
        *error = 0;
        struct stat target {};
        struct stat saved {};
        if (::fstat(m_in, &target) != 0 || ::fstat(m_record->fd, &saved) != 0)
            return fail(errno, error);
        m_savedSize = saved.st_size;
        m_roundTargetSize = target.st_size;
        const off_t span = std::max(target.st_size, saved.st_size);
        const size_t steps = static_cast<size_t>((span + kInPlaceStep - 1) / kInPlaceStep);
        if (m_journaled.size() < steps)
            m_journaled.resize(steps, false);
        // The target as the round finds it, and the steps that already hold
        // the saved bytes.
        std::vector<Fingerprint> prints(steps);
        std::vector<bool> same(steps);
        for (size_t step = 0; step < steps; ++step) {
            const off_t start = static_cast<off_t>(step) * kInPlaceStep;
            if (int e = readStretch(m_in, start, target.st_size, &m_theirs))
                return fail(e, error);
            if (int e = readStretch(m_record->fd, start, saved.st_size, &m_ours))
                return fail(e, error);
            prints[step] = fingerprintOf(m_theirs, &m_zeros);
            same[step] = sameStretch(m_theirs, m_ours);
        }
        // Nothing changed since the round began: its look at the target is
        // what the other program's version is taken from.
        // Before this save's first write, the file as the stream opened it
        // is the measure too: a write where no events are heard shows in
        // its size or time, however early in the commit it came.
        struct stat looked {};
        if (m_record->foreign.heard() || ::fstat(m_in, &looked) != 0 || looked.st_size != target.st_size ||
            looked.st_mtim.tv_sec != target.st_mtim.tv_sec || looked.st_mtim.tv_nsec != target.st_mtim.tv_nsec ||
            (!m_written && writtenSince(m_record, m_record->heldStatus)))
            return Interrupted;
        if (m_record->wait && !m_record->wait->begin())
            return Cancelled;
        for (size_t step = 0; step < steps; ++step) {
            const off_t start = static_cast<off_t>(step) * kInPlaceStep;
            const off_t end = std::min(span, start + kInPlaceStep);
            if (!same[step]) {
                if (int e = readStretch(m_in, start, target.st_size, &m_theirs))
                    return fail(e, error);
                if (!(fingerprintOf(m_theirs, &m_zeros) == prints[step]) || m_record->foreign.heard())
                    return Interrupted;
                if (int e = keepAside(step, start, saved.st_size))
                    return fail(e, error);
                if (void (*hook)(const char *, long long, long long) =
                        gInPlaceWriteHook.load(std::memory_order_acquire))
                    hook(m_record->target.c_str(), static_cast<long long>(start), static_cast<long long>(end));
                if (start < saved.st_size)
                    if (int e = copyInto(m_record->fd, m_out, start, std::min(end, saved.st_size)))
                        return fail(e, error);
                m_written = true;
            }
            if (void (*hook)(const char *, long long) = gInPlaceStepHook.load(std::memory_order_acquire))
                hook(m_record->target.c_str(), static_cast<long long>(end));
            if (m_record->foreign.heard())
                return Interrupted;
        }
        // The length: what the target has past the saved bytes was kept
        // aside with its step; a target that grew past both was written by
        // another program.
        struct stat now {};
        if (::fstat(m_in, &now) != 0)
            return fail(errno, error);
        if (now.st_size > span || m_record->foreign.heard())
            return Interrupted;
        if (now.st_size != saved.st_size) {
            if (::ftruncate(m_out, saved.st_size) != 0)
                return fail(errno, error);
            m_written = true;
        }
        if (int e = SaveFile::sync(m_out, false))
            return fail(e, error);
        // The result, whole.
        if (m_record->foreign.heard() || ::fstat(m_in, &now) != 0 || now.st_size != saved.st_size)
            return Interrupted;
        for (size_t step = 0; step < steps; ++step) {
            const off_t start = static_cast<off_t>(step) * kInPlaceStep;
            if (int e = readStretch(m_in, start, saved.st_size, &m_theirs))
                return fail(e, error);
            if (int e = readStretch(m_record->fd, start, saved.st_size, &m_ours))
                return fail(e, error);
            if (!sameStretch(m_theirs, m_ours))
                return Interrupted;
        }
        if (m_record->foreign.heard())
            return Interrupted;
        return Done;
    }

    // The other program's version as it is now, beside the target: the
    // target with its bytes where this save wrote.  Empty on failure.
    std::string keepTheirs()
    {
        struct stat now {};
        struct stat saved {};
        if (::fstat(m_in, &now) != 0 || ::fstat(m_record->fd, &saved) != 0)
            return std::string();
        // Its length: the target's, unless only this save made it longer.
        off_t length = now.st_size > m_roundTargetSize && now.st_size <= m_savedSize ? m_roundTargetSize : now.st_size;
        length = std::max<off_t>(length, m_journalLength);
        std::string name = m_record->others.kept;
        int copy = -1;
        if (!name.empty()) {
            // A later round keeps the newer version in the same file.
            copy = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        } else {
            for (int n = 1; n < 1000 && copy < 0; ++n) {
                name = besideName(m_record->target, "other-program", n);
                copy = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (copy < 0 && errno != EEXIST)
                    break;
            }
        }
        if (copy < 0)
            return std::string();
        bool copied = copyInto(m_in, copy, 0, now.st_size) == 0 && ::ftruncate(copy, length) == 0;
        std::vector<char> merged;
        for (size_t step = 0; copied && step < m_journaled.size(); ++step) {
            if (!m_journaled[step])
                continue;
            const off_t start = static_cast<off_t>(step) * kInPlaceStep;
            if (start >= length)
                break;
            const size_t stepLength = static_cast<size_t>(std::min(length, start + kInPlaceStep) - start);
            copied = readStretch(m_journal, start, m_journalLength, &m_before) == 0 &&
                     readStretch(m_in, start, now.st_size, &m_theirs) == 0 &&
                     readStretch(m_record->fd, start, saved.st_size, &m_ours) == 0;
            m_before.length = std::min(m_before.length, m_stepLengths[step]);
            mergeTheirs(m_before, m_theirs, m_ours, stepLength, &merged);
            copied =
                copied && ::pwrite(copy, merged.data(), merged.size(), start) == static_cast<ssize_t>(merged.size());
        }
        copied = copied && SaveFile::sync(copy, false) == 0;
        ::close(copy);
        if (!copied) {
            if (m_record->others.kept.empty())
                ::unlink(name.c_str());
            return std::string();
        }
        return name;
    }

    bool written() const { return m_written; }

private:
    Outcome fail(int e, int *error)
    {
        *error = e ? e : EIO;
        return Failed;
    }

    // The other program's bytes of a step, as this save is about to write
    // over them, merged into what was kept of the step before.
    int keepAside(size_t step, off_t start, off_t savedSize)
    {
        if (m_journal < 0) {
            m_journal = ::open(m_record->folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (m_journal < 0) {
                // No file of no name here: one with a name, gone at once.
                const std::string name = nameBeside(m_record->target, randomSuffix());
                m_journal = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (m_journal < 0)
                    return errno;
                ::unlink(name.c_str());
            }
        }
        if (m_stepLengths.size() < m_journaled.size())
            m_stepLengths.resize(m_journaled.size(), 0);
        const Stretch *keep = &m_theirs;
        std::vector<char> merged;
        if (m_journaled[step]) {
            if (int e = readStretch(m_journal, start, m_journalLength, &m_before))
                return e;
            m_before.length = std::min(m_before.length, m_stepLengths[step]);
            if (int e = readStretch(m_record->fd, start, savedSize, &m_ours))
                return e;
            const size_t length = std::max(m_theirs.length, m_before.length);
            mergeTheirs(m_before, m_theirs, m_ours, length, &merged);
            m_merged.bytes = merged;
            m_merged.length = length;
            m_merged.hole = false;
            keep = &m_merged;
        }
        if (keep->length && !keep->hole &&
            ::pwrite(m_journal, keep->bytes.data(), keep->length, start) != static_cast<ssize_t>(keep->length))
            return errno ? errno : EIO;
        m_journaled[step] = true;
        m_stepLengths[step] = keep->length;
        m_journalLength = std::max<off_t>(m_journalLength, start + static_cast<off_t>(keep->length));
        if (::ftruncate(m_journal, std::max<off_t>(m_journalLength, 0)) != 0)
            return errno;
        return 0;
    }

    SaveFileData *m_record;
    int m_out;
    int m_in;
    off_t m_savedSize = 0;
    off_t m_roundTargetSize = 0;
    int m_journal = -1;
    off_t m_journalLength = 0;
    std::vector<bool> m_journaled;
    std::vector<size_t> m_stepLengths;
    Stretch m_theirs, m_ours, m_before, m_merged;
    std::vector<char> m_zeros;
    bool m_written = false;
};

// The saved bytes kept in a file of their own beside the target, and the
// commit failed with the reason given.
RC keepSavedBytes(SaveFileData *record, int error, const char *step, bool halfWritten)
{
    if (error)
        noteReason(record, systemText(error));
    record->failed = true;
    record->halfWritten = halfWritten;
    closeQuietly(&record->fd);
    const std::string kept = moveBeside(record->temp, record->target, "saved");
    record->savedCopy = kept.empty() ? record->temp : kept;
    syncFolder(record->folder);
    TRACE_ERROR("Error writing '%s' in place (%s): '%s'; the saved bytes are in '%s'", record->target.c_str(), step,
                record->reason.c_str(), record->savedCopy.c_str());
    finish(record, false);
    return FAIL(RC_FILE_WRITE);
}

// The saved bytes copied into the target itself.  A write in place cannot
// be undone: the save file stays until it has succeeded, and when it fails
// midway it is kept under a name of its own, holding the saved bytes.
RC commitInPlace(SaveFileData *record)
{
    // Another program's lease holds the open back until that program lets
    // go of the file: waited for under the wait, whose Cancel stops the save
    // here, or before its first write.
    int out = openAsLeaseAllows(record->target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, record->wait);
    if (out < 0 && errno == EACCES)
        out = openAsLeaseAllows(record->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, record->wait);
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
            noteReason(record, "another program holds a lease on it and has been asked to let go of it");
        return commitFailed(record, error, RC_FILE_WRITE, "open");
    }
    if (!sameFile(now, record->heldStatus)) {
        ::close(out);
        noteReason(record, "another program replaced the file while it was being saved");
        return commitFailed(record, 0, RC_FILE_WRITE, "replaced");
    }
    if (!record->readersChecked && FileReaders::reads(now.st_dev, now.st_ino)) {
        ::close(out);
        noteReason(record, "this program reads bytes from it as they are needed (a window's file, under this or "
                           "another name), and a write in place would change them under it: nothing was written");
        return commitFailed(record, 0, RC_FILE_WRITE, "read here");
    }
    // A write of another program since the save began, before the commit
    // wrote anything, may be in the saved bytes (read from this file) or
    // would be overwritten unseen: nothing is written.  One from now on is
    // the commit's to keep.
    if (writtenSince(record, record->heldStatus)) {
        ::close(out);
        noteReason(record, "another program changed the file while it was being saved: nothing was written");
        return commitFailed(record, 0, RC_FILE_WRITE, "changed");
    }
    beforeReplace(record);
    // What was written is read back: a file this user may not read cannot
    // be checked, and is not written.
    const int in = (::fcntl(out, F_GETFL) & O_ACCMODE) == O_RDWR ? out : -1;
    if (in < 0) {
        ::close(out);
        noteReason(record, "it cannot be read back to check what a write in place left in it");
        return commitFailed(record, 0, RC_FILE_WRITE, "unreadable");
    }
    InPlaceWrite write(record, out, in);
    record->others.unheard = !record->foreign.watching();
    int error = 0;
    InPlaceWrite::Outcome outcome = InPlaceWrite::Failed;
    for (int round = 0;; ++round) {
        outcome = write.round(&error);
        if (outcome != InPlaceWrite::Interrupted)
            break;
        // Nothing of the save is in the file yet: it is the other
        // program's, whole, and stays so.
        if (!write.written()) {
            ::close(out);
            noteReason(record, "another program changed the file while it was being saved: nothing was written");
            return commitFailed(record, 0, RC_FILE_WRITE, "changed");
        }
        // The save had begun to write: a write of the other program into a
        // step before this save wrote it, or past the end it cut, is gone,
        // and nothing tells which.  What can be told of its version goes
        // beside the file, and the saved bytes go in again; one that keeps
        // writing is left the file.  Writes heard from here on are the
        // next round's, those made while this one's version is copied too.
        record->others.mayBeLost = true;
        record->foreign.forget();
        const std::string kept = write.keepTheirs();
        if (kept.empty()) {
            noteReason(record, "another program wrote to the file while it was being written in place, and its "
                               "version could not be kept");
            error = EIO;
            outcome = InPlaceWrite::Failed;
            break;
        }
        record->others.kept = kept;
        if (round == 2) {
            noteReason(record, "another program kept writing to the file while it was being written in place");
            error = EIO;
            outcome = InPlaceWrite::Failed;
            break;
        }
    }
    if (outcome == InPlaceWrite::Cancelled) {
        ::close(out);
        record->failed = true;
        finish(record, true);
        return RC_CANCELED;
    }
    if (outcome == InPlaceWrite::Failed) {
        ::close(out);
        if (!write.written() && record->others.kept.empty())
            return commitFailed(record, error, RC_FILE_WRITE, "in place");
        return keepSavedBytes(record, error, "in place", write.written());
    }
    // The very file is still at the path: another file renamed over it
    // would leave the saved bytes in a file of no name (or only under its
    // other names).
    struct stat atPath {};
    if (!pathNames(record->target, now, &atPath)) {
        ::close(out);
        noteReason(record, "another program put another file in its place while it was being written in place");
        return keepSavedBytes(record, 0, "replaced", false);
    }
    ::fstat(out, &record->saved);
    record->savedKnown = true;
    ::close(out);
    // The saved bytes keep their own name until the caller let go.
    closeQuietly(&record->fd);
    record->keeper = record->temp;
    record->temp.clear();
    finish(record, false);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- interface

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
    if (record->held >= 0 && !record->inPlace) {
        const std::string lost = takeTargetDetails(record);
        if (!lost.empty()) {
            noteReason(record, lost);
            return commitFailed(record, 0, RC_FILE_WRITE, "details");
        }
    }
    error = SaveFile::sync(record->fd, false);
    if (error)
        return commitFailed(record, error, RC_FILE_FLUSH, "sync");
    if (record->inPlace && record->held >= 0)
        return commitInPlace(record);
    struct stat made {};
    if (::fstat(record->fd, &made) != 0)
        return commitFailed(record, errno, RC_COMMIT_SAVE_FILE, "stat");
    closeQuietly(&record->fd);
    beforeReplace(record);
    // The new file keeps a second name until the caller let go: another
    // program that puts its file in the target's place after the rename
    // cannot take the saved bytes with the name.
    std::string keeper = linkBeside(record->temp, record->target);
    if (record->wait && !record->wait->begin()) {
        if (!keeper.empty())
            ::unlink(keeper.c_str());
        record->failed = true;
        finish(record, true);
        return RC_CANCELED;
    }
    // A program that has the old file open for writing, or opens it before
    // the old file's name is settled, goes on writing into it after the
    // rename: the old file is then kept.  The lease lasts until the file
    // held is let go, after its name is settled.
    const Writers writers = record->held >= 0 ? leaseAgainstWriters(record->held) : Writers::Unknown;

    // An exchange leaves the file it replaced under the save file's name:
    // it can be put back, and checked, whatever had taken the path.
    unsigned flags = record->held >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    bool exchanged = false;
    bool plain = false;  // a plain rename: the file replaced, if any, is gone
    std::string oldName; // where a plain rename left it a name
    auto dropKeeperName = [&keeper] {
        if (!keeper.empty())
            ::unlink(keeper.c_str());
        keeper.clear();
    };
    for (int attempt = 0;; ++attempt) {
        if (::renameat2(AT_FDCWD, record->temp.c_str(), AT_FDCWD, record->target.c_str(), flags) == 0) {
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
                oldName = linkBeside(record->target, record->target);
                if (oldName.empty() && writtenSince(record, record->heldStatus)) {
                    dropKeeperName();
                    noteReason(record,
                               "another program changed the file while it was being saved: nothing was written");
                    return commitFailed(record, 0, RC_FILE_WRITE, "changed");
                }
                // Its writes would go on into a file of no name.
                if (oldName.empty() && writers == Writers::Some) {
                    dropKeeperName();
                    noteReason(record, "another program has the file open for writing, and the old file could not "
                                       "be kept beside it for what that program writes after the save");
                    return commitFailed(record, 0, RC_FILE_WRITE, "open for writing");
                }
            }
            if (::rename(record->temp.c_str(), record->target.c_str()) == 0) {
                plain = true;
                break;
            }
            error = errno;
            if (!oldName.empty())
                ::unlink(oldName.c_str());
        }
        dropKeeperName();
        return commitFailed(record, error, RC_COMMIT_SAVE_FILE, "rename");
    }
    if (!exchanged)
        record->temp.clear();

    error = syncFolder(record->folder);
    if (error && exchanged) {
        // Not on the disk: the old file goes back to its name.
        dropKeeperName();
        if (::renameat2(AT_FDCWD, record->temp.c_str(), AT_FDCWD, record->target.c_str(), RENAME_EXCHANGE) != 0) {
            // The old file stays under the save file's name: never removed.
            TRACE_ERROR("The file '%s' could not be put back from '%s': '%s'", record->target.c_str(),
                        record->temp.c_str(), std::strerror(errno));
            record->temp.clear();
        }
        return commitFailed(record, error, RC_FILE_FLUSH, "folder sync");
    }
    // A rename that cannot be undone: the save stands, and says what is not
    // sure.
    if (error)
        record->uncertain =
            (record->held >= 0 ? "its folder could not be synced after the file was replaced (" + systemText(error) +
                                     "): after a crash the folder may hold the old file again"
                               : "its folder could not be synced after the file was made (" + systemText(error) +
                                     "): after a crash the file may be missing");

    // The file replaced, checked for a change since the stream opened:
    // another file at the path (one that came where there was none, too),
    // or a write into the file held open, told of or seen by its size and
    // modification time.
    bool changed = exchanged && record->held < 0;
    const std::string replacedName = exchanged ? record->temp : oldName;
    bool replacedHeld = false; // the file replaced is the one held (leased)
    // A plain rename without a second name looked just before it: a file
    // a FUSE file system has let go of tells nothing reliable any more.
    if (record->held >= 0 && (exchanged || (plain && !oldName.empty()))) {
        struct stat replaced {};
        if (!replacedName.empty() && ::lstat(replacedName.c_str(), &replaced) == 0 &&
            !sameFile(replaced, record->heldStatus)) {
            changed = true;
        } else {
            replacedHeld = true;
            changed = writtenSince(record, record->heldStatus);
        }
    }
    const bool stillOpen =
        replacedHeld && (writers == Writers::Some || (writers == Writers::None && leaseBroken(record->held)));
    std::string lostWrites;
    if ((changed || stillOpen) && !replacedName.empty()) {
        const std::string kept = moveBeside(replacedName, record->target, "other-program");
        record->others.kept = kept.empty() ? replacedName : kept;
        // The old file itself: nothing of this save was ever written to it.
        record->others.exact = true;
        record->others.stillOpen = stillOpen;
        if (exchanged)
            record->temp.clear();
        oldName.clear();
        if (syncFolder(record->folder))
            TRACE_ERROR("The folder of '%s' could not be synced", record->target.c_str());
    }
    // The old file goes before the lease: a program that asked to open it
    // for writing after the look above now opens a file of no name.
    bool oldRemoved = false;
    if (!oldName.empty())
        oldRemoved = ::unlink(oldName.c_str()) == 0;
    if (exchanged && !record->temp.empty() && record->folderFd >= 0 &&
        ::unlinkat(record->folderFd, record->tempName.c_str(), 0) == 0) {
        record->temp.clear();
        oldRemoved = true;
    }
    if (replacedHeld && oldRemoved && writers == Writers::None && leaseBroken(record->held))
        lostWrites = "another program opened the old file to write to it just as it was replaced: what it writes "
                     "there is lost";
    if (!lostWrites.empty())
        record->uncertain = record->uncertain.empty() ? lostWrites : record->uncertain + "; " + lostWrites;
    // The path names the saved file: another program that renamed its file
    // over it since would have the window take that file for the saved one.
    struct stat atPath {};
    if (!pathNames(record->target, made, &atPath)) {
        noteReason(record, "another program put another file in its place while it was being saved");
        record->failed = true;
        const std::string kept = keeper.empty() ? std::string() : moveBeside(keeper, record->target, "saved");
        record->savedCopy = kept;
        if (kept.empty())
            dropKeeperName();
        syncFolder(record->folder);
        TRACE_ERROR("The file '%s' was replaced by another program as it was saved; the saved bytes are in '%s'",
                    record->target.c_str(), record->savedCopy.c_str());
        finish(record, true);
        return FAIL(RC_COMMIT_SAVE_FILE);
    }
    record->saved = atPath;
    record->savedKnown = true;
    record->keeper = keeper;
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
    dropKeeper(record);
    return 0;
}

bool SaveFile::isSaveFile(Gio *stream) { return recordOf(stream) != nullptr; }

int SaveFile::descriptor(Gio *stream)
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

std::string SaveFile::failureReason(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->reason : std::string();
}

void SaveFile::noteFailure(Gio *stream, const std::string &reason)
{
    if (SaveFileData *record = recordOf(stream))
        noteReason(record, reason);
}

bool SaveFile::openFailed(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record && record->openFailed;
}

bool SaveFile::leased(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record && record->leased;
}

int SaveFile::waitForRelease(Gio *stream, SaveFileWait *wait)
{
    const SaveFileData *record = recordOf(stream);
    if (!record || record->target.empty() || !wait)
        return EINVAL;
    const int fd = openAsLeaseAllows(record->target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, wait);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

void SaveFile::setWait(Gio *stream, SaveFileWait *wait)
{
    if (SaveFileData *record = recordOf(stream))
        record->wait = wait;
}

void SaveFile::dropTemporary(Gio *stream)
{
    SaveFileData *record = recordOf(stream);
    if (!record || record->fd < 0)
        return;
    closeQuietly(&record->fd);
    unlinkTemp(record);
    record->temp.clear();
    record->tempName.clear();
    record->buffer.clear();
}

RC SaveFile::makeTemporary(Gio *stream)
{
    SaveFileData *record = recordOf(stream);
    if (!record || record->target.empty()) {
        TRACE_ERROR("Error making temp save file: the stream is not open");
        return FAIL(RC_FILE_OPEN);
    }
    if (record->fd >= 0)
        return 0;
    const int error = makeTemp(record);
    if (!error)
        return 0;
    noteReason(record, systemText(error));
    TRACE_ERROR("Error opening temp save file for '%s': '%s'", record->target.c_str(), systemText(error).c_str());
    finish(record, true);
    return FAIL(RC_FILE_OPEN);
}

SaveFileTarget SaveFile::target(Gio *stream)
{
    SaveFileTarget target;
    const SaveFileData *record = recordOf(stream);
    if (!record || record->held < 0)
        return target;
    target.exists = true;
    target.links = record->heldStatus.st_nlink;
    target.ownerLost = record->ownerLost;
    target.owner = record->heldStatus.st_uid;
    target.group = record->heldStatus.st_gid;
    target.mountPoint = record->mountPoint;
    target.newOwner = record->newOwner;
    target.newGroup = record->newGroup;
    target.device = record->heldStatus.st_dev;
    target.inode = record->heldStatus.st_ino;
    target.writesHeard = record->foreign.watching();
    return target;
}

void SaveFile::setWriteInPlace(Gio *stream, bool readersChecked)
{
    if (SaveFileData *record = recordOf(stream)) {
        record->inPlace = true;
        record->readersChecked = readersChecked;
    }
}

void SaveFile::allowOwnerChange(Gio *stream)
{
    if (SaveFileData *record = recordOf(stream))
        record->ownerMayChange = true;
}

std::string SaveFile::keptVersion(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->others.kept : std::string();
}

SaveFileOthers SaveFile::others(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->others : SaveFileOthers();
}

std::string SaveFile::uncertainty(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->uncertain : std::string();
}

std::string SaveFile::savedCopy(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->savedCopy : std::string();
}

bool SaveFile::halfWritten(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record && record->halfWritten;
}

bool SaveFile::savedStatus(Gio *stream, struct stat *status)
{
    const SaveFileData *record = recordOf(stream);
    if (!record || !record->savedKnown)
        return false;
    *status = record->saved;
    return true;
}

std::string SaveFile::keepSavedCopy(Gio *stream)
{
    SaveFileData *record = recordOf(stream);
    if (!record || record->keeper.empty())
        return std::string();
    const std::string kept = moveBeside(record->keeper, record->target, "saved");
    if (!kept.empty()) {
        record->keeper.clear();
        syncFolder(record->folder);
    }
    return kept;
}

int SaveFile::sync(int descriptor, bool dataOnly)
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

void SaveFile::setSyncHook(int (*hook)(int)) { gSyncHook.store(hook, std::memory_order_release); }

void SaveFile::setBeforeReplaceHook(void (*hook)(const char *))
{
    gBeforeReplaceHook.store(hook, std::memory_order_release);
}

void SaveFile::setInPlaceStepHook(void (*hook)(const char *, long long))
{
    gInPlaceStepHook.store(hook, std::memory_order_release);
}

void SaveFile::setInPlaceWriteHook(void (*hook)(const char *, long long, long long))
{
    gInPlaceWriteHook.store(hook, std::memory_order_release);
}
