// The files the user opened, newest first, with each document window's last
// geometry and state and whether it was open at the last quit; kept in
// "RecentFiles.txt" (one tag per line: GEOMETRY:, STATE:, OPEN:, then FILE:
// with the UTF-8 path, which ends the record).  Paths compare case-sensitively.
#ifndef TRELLAN_RECENTFILES_H
#define TRELLAN_RECENTFILES_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

struct RecentFileEntry {
    QString path;
    QByteArray geometry;
    QByteArray state;
    bool open = false;
};

class RecentFiles : public QObject
{
    Q_OBJECT
public:
    // In the per-user data folder, or in the program's folder in portable mode.
    RecentFiles();
    // In the given folder (made when missing).
    explicit RecentFiles(const QString &folder);
    ~RecentFiles() override;

    static QString defaultFolder();

    QString filePath() const { return m_filePath; }
    // Reads the file on first use.
    QList<RecentFileEntry> files();
    std::optional<RecentFileEntry> entry(const QString &path);
    // Puts the path first (saving and signalling only when that changed the
    // list).  A path that holds a line break is not recorded.
    void addFile(const QString &path);
    void clear();
    QByteArray windowGeometry(const QString &path);
    QByteArray windowState(const QString &path);
    // Stores both and saves; nothing when the path has no entry.
    void setWindowGeometryAndState(const QString &path, const QByteArray &geometry, const QByteArray &state);
    // Marks the list modified; written at the next save or at the end.
    void setOpen(const QString &path, bool open);
    void clearOpenFlags();
    // Whether the file exists; never reads it.
    bool fileExists() const;
    // Replaces the file atomically; false when it could not (the old file is kept).
    bool save();
    bool isModified() const { return m_modified; }

signals:
    void sigChanged();

private:
    void setFolder(const QString &folder);
    void load();
    int indexOf(const QString &path);

    QList<RecentFileEntry> m_entries;
    QString m_filePath;
    bool m_loaded = false;
    bool m_loading = false;
    bool m_modified = false;
};

#endif
