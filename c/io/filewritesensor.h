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

// Tells whether another process wrote to one file (its bytes or its length),
// as the kernel tells of each write together with the process that made it
// (fanotify): this process's own writes are told apart at any moment, also
// while it writes the file itself.  One per save, on its own descriptor.
class ForeignWriteSensor {
public:
    ForeignWriteSensor() = default;
    ~ForeignWriteSensor();
    ForeignWriteSensor(const ForeignWriteSensor &) = delete;
    ForeignWriteSensor &operator=(const ForeignWriteSensor &) = delete;
    // Listens to the writes to the file open at the descriptor from now on.
    // False where the kernel cannot tell them (no fanotify here, or a file
    // system whose files it cannot name, as most FUSE ones): the caller then
    // judges by what it sees of the file.
    bool watch(int descriptor);
    bool watching() const { return m_fd >= 0; }
    // Tests: every watch from now on is refused, as the kernel refuses one
    // on a file system or kernel without these events, or once this user's
    // listeners are used up.
    static void setRefused(bool refused);
    // Whether another process wrote to the file since the watch began or
    // since the last forget; true too once the kernel dropped events.
    bool heard();
    // What was heard so far is dealt with.
    void forget() { m_heard = false; }
    void release();

private:
    int m_fd = -1;
    bool m_heard = false;
};

#endif
