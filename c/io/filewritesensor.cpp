#include "filewritesensor.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// File systems on which every write passes through this kernel, so that
// inotify hears of it.  On the others (NFS, SMB, FUSE) another machine or
// process writes unheard: there a change is judged by the times alone.
bool writesAreHeard(int descriptor)
{
    struct statfs status {};
    if (::fstatfs(descriptor, &status) != 0)
        return false;
    switch (static_cast<unsigned long>(status.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2011BAB0UL: // exfat
    case 0x7366746EUL: // ntfs3
    case 0x3153464AUL: // jfs
    case 0xCA451A4EUL: // bcachefs
        return true;
    default:
        return false;
    }
}

struct Watched {
    uint64_t serial = 0; // tells a reused watch number from the one a token took
    int users = 0;
    unsigned long long writes = 0;
};

struct Token {
    int wd = -1;
    uint64_t serial = 0;
};

class Sensor {
public:
    int watch(int descriptor)
    {
        if (descriptor < 0 || !writesAreHeard(descriptor))
            return -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!open())
            return -1;
        drain();
        // Through the descriptor's own link: the very file, whatever its
        // path names now.
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
        const int wd = ::inotify_add_watch(m_fd, link, IN_MODIFY);
        if (wd < 0)
            return -1;
        auto found = m_watched.find(wd);
        if (found == m_watched.end()) {
            Watched fresh;
            fresh.serial = ++m_serials;
            found = m_watched.emplace(wd, fresh).first;
        }
        ++found->second.users;
        const int token = ++m_lastToken;
        m_tokens[token] = Token{wd, found->second.serial};
        return token;
    }

    void release(int token)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = m_tokens.find(token);
        if (entry == m_tokens.end())
            return;
        const Token taken = entry->second;
        m_tokens.erase(entry);
        auto found = m_watched.find(taken.wd);
        if (found == m_watched.end() || found->second.serial != taken.serial)
            return;
        if (--found->second.users == 0) {
            ::inotify_rm_watch(m_fd, taken.wd);
            m_watched.erase(found);
        }
    }

    bool count(int token, unsigned long long *writes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto entry = m_tokens.find(token);
        if (entry == m_tokens.end())
            return false;
        drain();
        auto found = m_watched.find(entry->second.wd);
        if (found == m_watched.end() || found->second.serial != entry->second.serial)
            return false;
        *writes = found->second.writes;
        return true;
    }

private:
    bool open()
    {
        if (m_fd < 0)
            m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return m_fd >= 0;
    }

    // The events are queued when the write happens, so reading them all now
    // tells of every write made before this call.
    void drain()
    {
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    // Events were lost: the watches made so far can tell
                    // nothing more (their tokens no longer find them).
                    m_watched.clear();
                    continue;
                }
                auto found = m_watched.find(event->wd);
                if (found == m_watched.end())
                    continue;
                if (event->mask & IN_MODIFY)
                    ++found->second.writes;
                // The watch is gone with the file: its tokens can tell no
                // more, and the number may come back for another file.
                if (event->mask & IN_IGNORED)
                    m_watched.erase(found);
            }
        }
    }

    std::mutex m_mutex;
    int m_fd = -1;
    int m_lastToken = 0;
    uint64_t m_serials = 0;
    std::unordered_map<int, Watched> m_watched;
    std::unordered_map<int, Token> m_tokens;
};

// Never destroyed: streams and watches may let go of it as the process ends.
Sensor &sensor()
{
    static Sensor *instance = new Sensor;
    return *instance;
}

} // namespace

int FileWriteSensor::watch(int descriptor) { return sensor().watch(descriptor); }

void FileWriteSensor::release(int watch)
{
    if (watch >= 0)
        sensor().release(watch);
}

bool FileWriteSensor::count(int watch, unsigned long long *writes)
{
    return watch >= 0 && sensor().count(watch, writes);
}

ForeignWriteSensor::~ForeignWriteSensor() { release(); }

void ForeignWriteSensor::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_heard = false;
}

namespace {
std::atomic<bool> gForeignRefused{false};
}

void ForeignWriteSensor::setRefused(bool refused) { gForeignRefused.store(refused); }

bool ForeignWriteSensor::watch(int descriptor)
{
    release();
    if (descriptor < 0 || gForeignRefused.load() || !writesAreHeard(descriptor))
        return false;
    // Events name the file by a handle, never by an open descriptor: no
    // event opens the file (which another program's lease would hold back).
    // Without the privilege to see every process, the kernel still tells
    // this process's own writes by its id, and every other one by 0.
    m_fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    if (::fanotify_mark(m_fd, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, link) != 0) {
        release();
        return false;
    }
    return true;
}

bool ForeignWriteSensor::heard()
{
    if (m_fd < 0)
        return false;
    const pid_t self = ::getpid();
    alignas(struct fanotify_event_metadata) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const auto *event = reinterpret_cast<const struct fanotify_event_metadata *>(buffer);
        ssize_t left = n;
        while (FAN_EVENT_OK(event, left)) {
            if ((event->mask & FAN_Q_OVERFLOW) || event->pid != self)
                m_heard = true;
            event = FAN_EVENT_NEXT(event, left);
        }
    }
    return m_heard;
}
