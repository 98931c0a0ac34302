// Tells whether the bytes of a file were written since a moment, as the
// kernel tells of each write (inotify), so that a change of the file's
// details alone (mode, owner, times, a new name) is not taken for a change of
// its bytes: by its times and size those look the same as a write that set
// the modification time back.  One inotify instance serves the process; the
// functions may be called from any thread.
#ifndef TRELLAN_FILEWRITESENSOR_H
#define TRELLAN_FILEWRITESENSOR_H

namespace FileWriteSensor {

// Counts the writes to the file open at the descriptor from now on (any
// descriptor of it, O_PATH ones too).  -1 when they cannot be told: no
// inotify here, or a file system whose other writers the kernel does not
// see (network and FUSE file systems).
int watch(int descriptor);
void release(int watch);
// The number of writes to the file (of its bytes or its length) so far: a
// mark that a later count is compared with.  False when it cannot tell:
// for -1, once the file is gone, or after the kernel dropped events.
bool count(int watch, unsigned long long *writes);

} // namespace FileWriteSensor

#endif
