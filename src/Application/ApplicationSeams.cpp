#include "Application/ApplicationSeams.h"

#include "Application/DocumentController.h"
#include "Application/GrammarManager.h"
#include "Application/Lifecycle.h"
#include "Application/TrellanApplication.h"
#include "Application/UrlDownload.h"

#include "rc.h"
#include "scriptmodule.h"

namespace {
const char *languageName(int language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return "Lua";
    case SCRIPT_LANGUAGE_PYTHON:
        return "Python";
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return "binary templates";
    default:
        return "unknown";
    }
}
} // namespace

RC ApplicationSeams::createScriptModule(int language, HSTRING)
{
    const char *name = languageName(language);
    Lifecycle::record(QStringLiteral("script module %1").arg(QLatin1String(name)));
    // Lua sets the scripting subsystem up: its engines serve every mapping.
    if (language == SCRIPT_LANGUAGE_LUA)
        return ScriptingInitialize();
    TRACE_ERROR("Script module '%s' is not part of this build: its scripts do not run", name);
    return 0;
}

void ApplicationSeams::registerShellType(const QString &typeKey, const QString &, const QString &, const QString &,
                                         bool)
{
    Lifecycle::record(QStringLiteral("shell registration %1").arg(typeKey));
}

void ApplicationSeams::connectShellOpenRequests(DocumentController *)
{
    Lifecycle::record(QStringLiteral("shell open requests"));
}

QWidget *ApplicationSeams::createScriptEditor(QObject *)
{
    Lifecycle::record(QStringLiteral("script editor"));
    return nullptr;
}

void ApplicationSeams::connectScriptEditor(DocumentController *, QWidget *)
{
    Lifecycle::record(QStringLiteral("connect script editor"));
}

void ApplicationSeams::connectGrammarLibrary(QObject *application, DocumentController *controller)
{
    Lifecycle::record(QStringLiteral("grammar library"));
    GrammarManager *library = GrammarManager::instance();
    if (auto *trellan = qobject_cast<TrellanApplication *>(application)) {
        QObject::connect(library, &GrammarManager::grammarDownloaded, trellan,
                         &TrellanApplication::slotGrammarDownloaded);
        QObject::connect(library, &GrammarManager::grammarDownloadFailed, trellan,
                         &TrellanApplication::slotGrammarDownloadFailed);
    }
    // Every change of the installed grammars (a download among them) refreshes
    // the binary documents' grammar choices.
    QObject::connect(library, &GrammarManager::installedGrammarsChanged, controller, [controller] {
        QString none;
        controller->slotGrammarDownloaded(none);
    });
}

void ApplicationSeams::deleteGrammarLibrary()
{
    Lifecycle::record(QStringLiteral("delete grammar library"));
    GrammarManager::deleteInstance();
}

void ApplicationSeams::downloadGrammar(const QUrl &url, std::function<void(bool, const QString &)> finished)
{
    Lifecycle::record(QStringLiteral("download grammar"));
    GrammarManager::instance()->downloadGrammar(url, std::move(finished));
}

bool ApplicationSeams::downloadScript(const QUrl &url)
{
    Lifecycle::record(QStringLiteral("download script"));
    TRACE_ERROR("Downloading is not part of this build: '%s' not fetched", url.toString().toUtf8().constData());
    return false;
}

bool ApplicationSeams::downloadUrl(const QUrl &url, DocumentController *controller)
{
    Lifecycle::record(QStringLiteral("download url"));
    return UrlDownload::start(url, controller);
}

void ApplicationSeams::showPreferencesWindow() { Lifecycle::record(QStringLiteral("preferences window")); }

void ApplicationSeams::runGenericScript(HSCRIPT, LogSrc *, StringFactory *)
{
    Lifecycle::record(QStringLiteral("run script"));
    TRACE_ERROR("Scripts do not run in this build");
}
