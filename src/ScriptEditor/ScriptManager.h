// The user's Scripts folder: where global script files live, and the store of
// scripts that arrive through a "vardexascript" URL.  A downloaded script is
// only stored and announced (downloadedScript): it is never run until the
// user opens and runs it.
#ifndef TRELLAN_SCRIPTMANAGER_H
#define TRELLAN_SCRIPTMANAGER_H

#include <QDir>
#include <QObject>
#include <QString>
#include <QUrl>

class DownloadResult;

class ScriptManager : public QObject
{
    Q_OBJECT
public:
    static ScriptManager *instance();

    // The Scripts folder ("Scripts/" of the per-user data folder), created
    // with its parents when missing.
    QDir scriptsFolder();

    // Fetches the URL; the context object bounds the callback's life.  False
    // when nothing was started (another download of the URL is under way).
    bool downloadScript(const QUrl &url, QObject *context);
    // Stores a finished download: the body must read as a script document.
    // The file name is the URL's last path component, sanitised, with
    // ".script" added when it has another ending.  True when stored.
    bool scriptDownloaded(QObject *context, const DownloadResult &result);

signals:
    void downloadedScript(QString scriptFileName);
    // A download ended without a stored script (failed, refused or not
    // overwritten); the text says why.
    void scriptNotStored(QUrl url, QString reason);

private:
    ScriptManager() = default;
    bool storeDownload(QObject *context, const DownloadResult &result);
};

#endif
