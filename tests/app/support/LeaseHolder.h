#pragma once

#include <QString>

#include <atomic>

#include <sys/types.h>

// Another program that holds a lease (F_RDLCK or F_WRLCK) on a file until it
// is told to let go: a child process, as the kernel makes the opener wait
// only for a lease of another open file description, and tells the holder,
// not the opener.  It ignores the system's request to let go, so the system
// breaks the lease only after its lease-break-time.
class LeaseHolder {
public:
    LeaseHolder(const QString &path, int type);
    ~LeaseHolder();
    LeaseHolder(const LeaseHolder &) = delete;
    LeaseHolder &operator=(const LeaseHolder &) = delete;
    bool held() const { return m_held; }
    // Still holds it: the system has not broken the lease (it may be asking
    // the holder to let go).
    bool stillHeld() const;
    // The system has asked the holder to let go (an open met the lease),
    // and the lease is not broken yet.
    bool breaking() const;
    // Lets go of the file, and returns once it has.  From any thread; a
    // second call returns at once.
    void release();

private:
    // The holder's lines of /proc/locks, each split at its blanks.
    QList<QList<QByteArray>> leaseLines() const;

    pid_t m_pid = -1;
    int m_ready = -1;
    std::atomic<int> m_command{-1};
    bool m_held = false;
};
