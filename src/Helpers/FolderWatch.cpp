/*
 * Joins a file system watcher to a single-shot timer: each change of the folder starts the timer
 * again, and changed is emitted when it runs out.
 */
#include "Helpers/FolderWatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace {
constexpr int kQuietMs = 250;
}

FolderWatch::FolderWatch(QObject *parent) : QObject(parent)
{
    m_quiet = new QTimer(this);
    m_quiet->setSingleShot(true);
    m_quiet->setInterval(kQuietMs);
    connect(m_quiet, &QTimer::timeout, this, &FolderWatch::quietAfterChanges);
}

bool FolderWatch::watch(const QString &folder)
{
    delete m_watcher;
    // A fresh watcher drops the former folder, so only one is watched at a time.
    m_watcher = new QFileSystemWatcher(this);
    m_folder = QFileInfo(folder).absoluteFilePath();
    if (!m_watcher->addPath(m_folder))
        return false;
    // Starting a running timer restarts it, which merges a burst into one notice.
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_quiet, qOverload<>(&QTimer::start));
    return true;
}

void FolderWatch::quietAfterChanges()
{
    // A folder removed and made anew is no longer watched by the system.
    if (m_watcher && !m_watcher->directories().contains(m_folder) && QFileInfo(m_folder).isDir())
        m_watcher->addPath(m_folder);
    emit changed();
}
