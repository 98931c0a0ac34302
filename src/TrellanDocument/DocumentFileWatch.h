// Watches the file of one document for changes made by other programs: the
// file rewritten in place, replaced by another file (an atomic save of
// another editor), or removed or moved away.  Bursts of events are settled
// for a moment and then judged by the file's identity (device, inode, size,
// modification time), so a touch that changes nothing is not reported.  The
// document suspends the watch around its own writes and resumes it on the
// file it then reads.
#ifndef TRELLAN_DOCUMENTFILEWATCH_H
#define TRELLAN_DOCUMENTFILEWATCH_H

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

class DocumentFileWatch : public QObject {
    Q_OBJECT
public:
    // Modified: written in place (the same file); Replaced: another file
    // now has the path; Removed: nothing has it.
    enum Change { Unchanged, Modified, Replaced, Removed };
    Q_ENUM(Change)

    explicit DocumentFileWatch(QObject *parent = nullptr);

    // Watches the path from now on, taking its current state as known; an
    // empty path stops watching.
    void watch(const QString &path);
    QString path() const { return m_path; }
    // While suspended nothing is reported; resume takes the file's state at
    // that moment as known.
    void suspend();
    void resume();
    bool isSuspended() const { return m_suspended; }
    // Judges the file now (the settle delay skipped); a change is also
    // reported through fileChanged before this returns.
    Change checkNow();
    // The file's size when the document last read it (watch or resume):
    // what the document's bytes may be read from.
    qint64 sizeWhenRead() const { return m_sizeWhenRead; }
    // Its size now; -1 when it is gone.
    qint64 currentSize() const;

signals:
    void fileChanged(DocumentFileWatch::Change change);

private:
    struct Identity {
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        bool operator==(const Identity &other) const;
    };
    static Identity identityOf(const QString &path);
    void rewatch();
    void scheduleCheck();

    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QString m_path;
    Identity m_known;
    qint64 m_sizeWhenRead = -1;
    bool m_suspended = false;
};

#endif
