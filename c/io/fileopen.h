// Opening a user's file without waiting in the kernel for another program.
// A program that holds a lease on a file (fcntl F_SETLEASE) makes an open
// of it wait until it lets go, or until the system breaks the lease after
// /proc/sys/fs/lease-break-time seconds; every open of a file the user
// names goes through here, so that it is refused at once instead, and the
// caller can say so and let the user wait or cancel.
#ifndef TRELLAN_FILEOPEN_H
#define TRELLAN_FILEOPEN_H

#include <sys/types.h>

namespace FileOpen {

// open(2), except that a regular file another program holds by a lease is
// refused at once: -1 and EWOULDBLOCK (the system has then asked that
// program to let go).  What is there already and not a regular file (a
// pipe, a device) opens as open(2) opens it.  The descriptor blocks as
// usual; EINTR is tried again.
int open(const char *path, int flags, mode_t mode = 0);

// Whether an open of the file for reading is refused now because another
// program holds a lease on it.  Never waits.
bool leased(const char *path);

} // namespace FileOpen

#endif
