/*
 * Keeps the list of recent files in memory and mirrors it to a text file that is read once, on
 * first need. Lookups go through indexOf, which loads the list first, so callers need no separate
 * load. Adding a file, clearing the list and storing a window's layout save at once, while setOpen
 * only marks the list modified and leaves the writing to a later save or to the destructor.
 * Reading and writing share one record form, in which the path line comes last and completes the
 * tags before it.
 */
#include "Application/RecentFiles.h"

#include "Application/TrellanApplication.h"
#include "Helpers/QOstrixString.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace {

const char kFileName[] = "RecentFiles.txt";

bool hasLineBreak(const QString &path)
{
    return path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r'));
}

} // namespace

RecentFiles::RecentFiles() { setFolder(defaultFolder()); }

RecentFiles::RecentFiles(const QString &folder) { setFolder(folder); }

RecentFiles::~RecentFiles()
{
    if (m_modified)
        save();
}

QString RecentFiles::defaultFolder()
{
    const QString portable = TrellanApplication::portableFolder();
    return portable.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : portable;
}

void RecentFiles::setFolder(const QString &folder)
{
    QDir dir(folder);
    // Set before the folder is made, so the path is known even when that fails; a later save then
    // fails and logs its own error.
    m_filePath = dir.filePath(QString::fromLatin1(kFileName));
    if (!dir.exists() && !QDir().mkpath(dir.absolutePath()))
        TRACE_ERROR("Error creating data directory '%s'", dir.absolutePath().toUtf8().constData());
}

bool RecentFiles::fileExists() const { return QFileInfo::exists(m_filePath); }

int RecentFiles::indexOf(const QString &path)
{
    load();
    // Entries are stored with native separators, so the wanted path is converted the same way
    // before the exact comparison.
    const QString wanted = QDir::toNativeSeparators(path);
    for (int i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].path == wanted)
            return i;
    return -1;
}

void RecentFiles::load()
{
    // Stops a second read, also when a slot of sigChanged asks for the list: m_loaded is already
    // set when the signal goes out.
    if (m_loaded || m_loading)
        return;
    m_loading = true;
    QFile file(m_filePath);
    int read = 0;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&file);
        stream.setCodec("UTF-8");
        // Gathers the tags of one record until its path line arrives. "OPEN:yes" followed by
        // "FILE:/a/b.bin" gives one entry for /a/b.bin with open set.
        RecentFileEntry pending;
        while (!stream.atEnd()) {
            const QString line = stream.readLine();
            if (line.isEmpty())
                continue;
            QString path;
            if (line.startsWith(QLatin1String("GEOMETRY:"))) {
                pending.geometry = QByteArray::fromHex(line.mid(9).toLatin1());
                continue;
            }
            if (line.startsWith(QLatin1String("STATE:"))) {
                pending.state = QByteArray::fromHex(line.mid(6).toLatin1());
                continue;
            }
            if (line.startsWith(QLatin1String("OPEN:"))) {
                pending.open = line.mid(5).startsWith(QLatin1String("yes"));
                continue;
            }
            // A line without a known tag is taken as a path too, so a plain list of paths loads as
            // entries without geometry or state.
            path = line.startsWith(QLatin1String("FILE:")) ? line.mid(5) : line;
            pending.path = QDir::toNativeSeparators(path);
            bool known = false;
            for (const RecentFileEntry &entry : qAsConst(m_entries))
                known = known || entry.path == pending.path;
            // The first of two equal paths wins, which keeps the newer position, and files that no
            // longer exist are left out.
            if (!known && QFileInfo::exists(pending.path)) {
                m_entries.append(pending);
                ++read;
            }
            // Reset even when the entry was skipped, or its geometry and state would pass to the
            // next file.
            pending = RecentFileEntry();
        }
    }
    m_loaded = true;
    m_loading = false;
    if (read > 0)
        emit sigChanged();
}

QList<RecentFileEntry> RecentFiles::files()
{
    load();
    return m_entries;
}

std::optional<RecentFileEntry> RecentFiles::entry(const QString &path)
{
    const int index = indexOf(path);
    if (index < 0)
        return std::nullopt;
    return m_entries[index];
}

void RecentFiles::addFile(const QString &path)
{
    if (path.isEmpty() || hasLineBreak(path))
        return;
    const int index = indexOf(path);
    if (index == 0)
        return;
    if (index > 0) {
        // Moving the entry, rather than making a new one, keeps its geometry, state and open flag.
        m_entries.move(index, 0);
    } else {
        RecentFileEntry entry;
        entry.path = QDir::toNativeSeparators(path);
        m_entries.prepend(entry);
    }
    save();
    emit sigChanged();
}

void RecentFiles::clear()
{
    // Marks the file as read, so that no later call brings the old entries back if the save below
    // fails.
    load();
    m_entries.clear();
    save();
}

QByteArray RecentFiles::windowGeometry(const QString &path)
{
    const int index = indexOf(path);
    return index < 0 ? QByteArray() : m_entries[index].geometry;
}

QByteArray RecentFiles::windowState(const QString &path)
{
    const int index = indexOf(path);
    return index < 0 ? QByteArray() : m_entries[index].state;
}

void RecentFiles::setWindowGeometryAndState(const QString &path, const QByteArray &geometry, const QByteArray &state)
{
    const int index = indexOf(path);
    if (index < 0)
        return;
    m_entries[index].geometry = geometry;
    m_entries[index].state = state;
    save();
}

void RecentFiles::setOpen(const QString &path, bool open)
{
    const int index = indexOf(path);
    if (index < 0)
        return;
    m_entries[index].open = open;
    // Not saved here: the destructor writes the list if no other save came first.
    m_modified = true;
}

void RecentFiles::clearOpenFlags()
{
    load();
    for (RecentFileEntry &entry : m_entries)
        entry.open = false;
}

bool RecentFiles::save()
{
    QSaveFile file(m_filePath);
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Text);
    if (ok) {
        QTextStream stream(&file);
        stream.setCodec("UTF-8");
        for (const RecentFileEntry &entry : qAsConst(m_entries)) {
            if (hasLineBreak(entry.path))
                continue; // would split into records of its own
            // The tags must come before the FILE line, as load ends a record at the path. Empty
            // values are left out and read back as empty.
            if (!entry.geometry.isEmpty())
                stream << "GEOMETRY:" << entry.geometry.toHex() << '\n';
            if (!entry.state.isEmpty())
                stream << "STATE:" << entry.state.toHex() << '\n';
            if (entry.open)
                stream << "OPEN:yes\n";
            stream << "FILE:" << entry.path << '\n';
        }
        // The stream has a buffer of its own, which must reach the file before the status is
        // checked and the file committed.
        stream.flush();
        ok = stream.status() == QTextStream::Ok && file.commit();
    }
    if (!ok) {
        TRACE_ERROR("Error commiting recent files writing to file '%s'", m_filePath.toUtf8().constData());
        return false;
    }
    m_modified = false;
    return true;
}
