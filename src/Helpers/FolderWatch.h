// Tells, a moment after the last change, that files were added to, removed
// from or renamed in one folder, so that what Trellan lists from a folder
// (installed grammars, global scripts) follows it without a restart.
// Changes come in bursts (a copy, a save through a temporary file and a
// rename): one notice follows the quiet after them.
#ifndef TRELLAN_FOLDERWATCH_H
#define TRELLAN_FOLDERWATCH_H

#include <QObject>
#include <QString>

class QFileSystemWatcher;
class QTimer;

class FolderWatch : public QObject {
    Q_OBJECT
public:
    explicit FolderWatch(QObject *parent = nullptr);

    // Watches the folder from now on; false when the system cannot watch it
    // (then nothing is told).
    bool watch(const QString &folder);

signals:
    void changed();

private:
    void quietAfterChanges();

    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_quiet = nullptr;
    QString m_folder;
};

#endif
