/*
 * Keeps a file lease in a forked child and steers it over two pipes: the child reports on one
 * whether it got the lease, then waits on the other for a byte. The constructor returns once that
 * report is in, so held() is settled from the start. release() sends the byte and waits for the
 * child's reply, which follows the unlock; the destructor releases first and then collects the
 * child. Whether the lease stands or is being broken is read from /proc/locks by the child's
 * process id.
 */
#include "LeaseHolder.h"

#include <QFile>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

LeaseHolder::LeaseHolder(const QString &path, int type)
{
    const QByteArray local = QFile::encodeName(path);
    int ready[2];
    int command[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(command, O_CLOEXEC) != 0)
        return;
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only calls that are safe after a fork of a threaded program.
        struct sigaction ignore {};
        // The default action of SIGIO would end the child, and the lease with it.
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGIO, &ignore, nullptr); // told to let go: it does not
        const int fd = ::open(local.constData(), O_RDONLY);
        const char held = fd >= 0 && ::fcntl(fd, F_SETLEASE, type) == 0 ? 'y' : 'n';
        ssize_t ignored = ::write(ready[1], &held, 1);
        char c = 0;
        ignored = ::read(command[0], &c, 1); // until told, or the test ends
        if (fd >= 0)
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ignored = ::write(ready[1], "r", 1);
        (void)ignored;
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(command[0]);
    m_ready = ready[0];
    m_command.store(command[1]);
    char held = 0;
    m_held = m_pid > 0 && ::read(m_ready, &held, 1) == 1 && held == 'y';
}

LeaseHolder::~LeaseHolder()
{
    release();
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
    ::close(m_ready);
}

void LeaseHolder::release()
{
    // The exchange hands the descriptor to one caller; a later or concurrent one gets -1 and
    // returns.
    const int command = m_command.exchange(-1);
    if (command < 0)
        return;
    ssize_t ignored = ::write(command, "r", 1);
    char c = 0;
    ignored = ::read(m_ready, &c, 1);
    (void)ignored;
    ::close(command);
}

QList<QList<QByteArray>> LeaseHolder::leaseLines() const
{
    // Lines such as "1: LEASE  BREAKING  READ  1234 08:01:5678 0 EOF".
    QList<QList<QByteArray>> lines;
    QFile locks(QStringLiteral("/proc/locks"));
    // Once release() has begun, the lease counts as gone, whatever the system still lists.
    if (m_pid <= 0 || m_command.load() < 0 || !locks.open(QIODevice::ReadOnly))
        return lines;
    const QByteArray pid = QByteArray::number(m_pid);
    for (const QByteArray &line : locks.readAll().split('\n')) {
        // Blanks are squeezed to one before the split, so in the line above field 1 is LEASE, 2 is
        // BREAKING and 4 is the process id 1234.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields.at(1) == "LEASE" && fields.at(4) == pid)
            lines << fields;
    }
    return lines;
}

bool LeaseHolder::stillHeld() const { return !leaseLines().isEmpty(); }

bool LeaseHolder::breaking() const
{
    for (const QList<QByteArray> &fields : leaseLines())
        if (fields.at(2) == "BREAKING")
            return true;
    return false;
}
