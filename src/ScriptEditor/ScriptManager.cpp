#include "ScriptEditor/ScriptManager.h"

#include "Application/DownloadManager.h"
#include "Application/GrammarManager.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/ThreadHandOff.h"
#include "ScriptEditor/ScriptFileNames.h"

#include "qoscript.h"
#include "rc.h"
#include "scripts.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

#include <exception>

namespace {
// Scripts are small; a bigger body is not a script of ours.
constexpr qint64 kMaximumScriptBytes = 4 * 1024 * 1024;

// Whether the file is a script document: its root element is a script, and
// the script file reader reads it.
bool readsAsScript(const QString &path)
{
    QOstrixString corePath(path);
    HSTRING text = corePath.coreString();
    // Read on another thread while the window goes on drawing.
    return runOnPoolServingEvents(
               [text] {
                   if (!text || !ScriptFileRootIsScript(text))
                       return 0;
                   Script *script = nullptr;
                   RC rc = ScriptCreate(&script);
                   if (rc == RC_SUCCESS)
                       rc = ScriptReadFromFile(script, text, nullptr);
                   if (script)
                       ScriptDestroy(script);
                   return rc == RC_SUCCESS ? 1 : 0;
               },
               nullptr, QEventLoop::ExcludeUserInputEvents) != 0;
}
} // namespace

ScriptManager *ScriptManager::instance()
{
    static ScriptManager *manager = new ScriptManager;
    return manager;
}

QDir ScriptManager::scriptsFolder()
{
    QDir folder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Scripts/"));
    if (!folder.exists() && !folder.mkpath(QStringLiteral(".")))
        TRACE_ERROR("Error creating scripts path '%s'", folder.absolutePath().toUtf8().constData());
    return folder;
}

bool ScriptManager::downloadScript(const QUrl &url, QObject *context)
{
    DownloadOptions options;
    options.maximumSize = kMaximumScriptBytes;
    // As for grammars: code comes only from the site the address names.
    options.sameOriginRedirects = true;
    // A failed download leaves no trace.
    return DownloadManager::instance()->download(
        url, context,
        [this](QObject *requester, const DownloadResult &result) { scriptDownloaded(requester, result); },
        [this](QObject *, const DownloadResult &result) { emit scriptNotStored(result.url, result.errorString); },
        options);
}

bool ScriptManager::scriptDownloaded(QObject *context, const DownloadResult &result)
{
    if (storeDownload(context, result))
        return true;
    emit scriptNotStored(result.url, tr("the script was not stored"));
    return false;
}

bool ScriptManager::storeDownload(QObject *, const DownloadResult &result)
{
    try {
        // Named by the address the user followed, not by where it redirected.
        if (result.url.fileName().isEmpty()) {
            TRACE_ERROR("Error writing downloaded script from '%s': '%s'", result.url.toString().toUtf8().constData(),
                        "the address names no file");
            return false;
        }
        QString fileName = ScriptFileNames::stemFor(result.url.fileName());
        if (!fileName.endsWith(QLatin1String(".script")))
            fileName += QLatin1String(".script");
        if (!readsAsScript(result.bodyPath)) {
            TRACE_ERROR("Error writing downloaded script to '%s': '%s'", fileName.toUtf8().constData(),
                        "the download is not a script document");
            return false;
        }
        const QString target = scriptsFolder().absoluteFilePath(fileName);
        if (QFileInfo::exists(target)) {
            const auto answer = QMessageBox::warning(
                nullptr, tr("Script already exists"),
                tr("Script '%1' already exists. Do you want to overwrite it?").arg(target),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes)
                return false;
        }
        // Recorded as a download before it is in place, like every fetch.
        QString reason;
        if (!GrammarManager::instance()->storeFetchedFile(result.bodyPath, target, result.url, &reason)) {
            TRACE_ERROR("Error writing downloaded script to '%s': '%s'", target.toUtf8().constData(),
                        reason.toUtf8().constData());
            return false;
        }
        emit downloadedScript(target);
        return true;
    } catch (const std::exception &failure) {
        TRACE_ERROR("Error storing downloaded script: '%s'", failure.what());
        return false;
    }
}
