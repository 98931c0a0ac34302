#include "Application/ApplicationSeams.h"

#include "Application/Lifecycle.h"

#include "rc.h"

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

void ApplicationSeams::connectGrammarLibrary(QObject *, DocumentController *)
{
    Lifecycle::record(QStringLiteral("grammar library"));
}

void ApplicationSeams::deleteGrammarLibrary() { Lifecycle::record(QStringLiteral("delete grammar library")); }

bool ApplicationSeams::downloadGrammar(const QUrl &url)
{
    Lifecycle::record(QStringLiteral("download grammar"));
    TRACE_ERROR("Downloading is not part of this build: '%s' not fetched", url.toString().toUtf8().constData());
    return false;
}

bool ApplicationSeams::downloadScript(const QUrl &url)
{
    Lifecycle::record(QStringLiteral("download script"));
    TRACE_ERROR("Downloading is not part of this build: '%s' not fetched", url.toString().toUtf8().constData());
    return false;
}

bool ApplicationSeams::downloadUrl(const QUrl &url, DocumentController *)
{
    Lifecycle::record(QStringLiteral("download url"));
    TRACE_ERROR("Downloading is not part of this build: '%s' not fetched", url.toString().toUtf8().constData());
    return false;
}

void ApplicationSeams::showPreferencesWindow() { Lifecycle::record(QStringLiteral("preferences window")); }

void ApplicationSeams::runGenericScript(HSCRIPT, LogSrc *, StringFactory *)
{
    Lifecycle::record(QStringLiteral("run script"));
    TRACE_ERROR("Scripts do not run in this build");
}
