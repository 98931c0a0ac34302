// Watches the file of one document for changes made by other programs: the
// file rewritten in place, replaced by another file (an atomic save of
// another editor), or removed or moved away.  Bursts of events are settled
// for a moment and then judged by the file's identity (device, inode, size,
// modification time, and the change time, which no program can set back:
// a write that restores the modification time is still a change), so a
// touch that changes nothing is not reported.  Where the kernel tells of
// writes to the file (FileWriteSensor), a change of its details alone (mode,
// owner, another name: the change time alone) is no change either: its
// bytes are as they were.  A new size or modification time is a change
// whatever the sensor heard: writes through a shared mapping raise no event.
// The document suspends the watch around its own writes and resumes it on
// the file it then reads, and looks again when its window is activated.
#ifndef TRELLAN_DOCUMENTFILEWATCH_H
#define TRELLAN_DOCUMENTFILEWATCH_H

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

struct stat;

class DocumentFileWatch : public QObject {
    Q_OBJECT
public:
    // Modified: written in place (the same file); Replaced: another file
    // now has the path; Removed: nothing has it.
    enum Change { Unchanged, Modified, Replaced, Removed };
    Q_ENUM(Change)

    explicit DocumentFileWatch(QObject *parent = nullptr);
    ~DocumentFileWatch() override;

    // Watches the path from now on, taking its current state as known; an
    // empty path stops watching.
    void watch(const QString &path);
    QString path() const { return m_path; }
    // While suspended nothing is reported.  resume takes the file's state at
    // that moment as known when the document changed the file itself;
    // otherwise what others did meanwhile is still reported.
    void suspend();
    void resume(bool ownChange = true);
    bool isSuspended() const { return m_suspended; }
    // Judges the file now (the settle delay skipped); a change is also
    // reported through fileChanged before this returns.
    Change checkNow();
    // The change checkNow would report, without reporting it or taking the
    // file's state as known.
    Change peek() const;
    // The device and inode of the file known (taken from a descriptor
    // opened on it); false when none is.
    bool knownFile(quint64 *device, quint64 *inode) const;
    // The file's size when the document last read it (watch or resume):
    // what the document's bytes may be read from.
    qint64 sizeWhenRead() const { return m_sizeWhenRead; }
    // Its size now; -1 when it is gone.
    qint64 currentSize() const;
    // The document now reads this many bytes of the file (it took in bytes
    // that another program appended).
    void setSizeWhenRead(qint64 size) { m_sizeWhenRead = size; }

signals:
    void fileChanged(DocumentFileWatch::Change change);

private:
    struct Identity {
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Identity &other) const;
    };
    static Identity identityOf(const QString &path);
    static Identity identityOf(const struct stat &status);
    // before and now, judged; bytesUnwritten: the sensor heard no write to
    // the file since before was taken.
    Change changeBetween(const Identity &before, const Identity &now, bool bytesUnwritten) const;
    // Whether the sensor tells that the file known was not written since
    // it was taken as known (false when it cannot tell); *writes: its count
    // now, when *counted.
    bool unwrittenSinceKnown(bool *counted, unsigned long long *writes) const;
    // The file now at the path becomes the one known: its writes counted
    // first, then its identity taken, so that no write falls between.
    void takeFile();
    void releaseSensor();
    void rewatch();
    void scheduleCheck();

    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QString m_path;
    Identity m_known;
    // The file as it was last seen there (m_known may be its absence).
    Identity m_lastPresent;
    qint64 m_sizeWhenRead = -1;
    bool m_suspended = false;
    // The writes to the file known (-1: not told), and their count then.
    int m_sensor = -1;
    quint64 m_sensorDevice = 0;
    quint64 m_sensorInode = 0;
    unsigned long long m_writesKnown = 0;
};

#endif
