#include "fileopen.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// O_NONBLOCK is what makes a lease refuse the open at once; on a pipe or a
// device it would change what the open itself does (a pipe's reader would
// not wait for a writer), so those are opened as they always were.  Only a
// regular file takes a lease.
bool mayOpenWithoutWaiting(const char *path)
{
    struct stat status {};
    if (::stat(path, &status) != 0)
        return true;
    return S_ISREG(status.st_mode);
}

} // namespace

int FileOpen::open(const char *path, int flags, mode_t mode)
{
    const bool nonBlocking = !(flags & O_NONBLOCK) && mayOpenWithoutWaiting(path);
    int fd;
    do
        fd = ::open(path, nonBlocking ? flags | O_NONBLOCK : flags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 && nonBlocking) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

bool FileOpen::leased(const char *path)
{
    if (!path)
        return false;
    struct stat status {};
    if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EWOULDBLOCK;
}
