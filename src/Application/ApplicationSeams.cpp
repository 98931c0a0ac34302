/*
 * Joins the application, the document controller, the script editor and the two download managers,
 * which otherwise do not know each other here. Most of the work is connecting signals: editor and
 * controller talk in both directions, and download results go to the application object. Each call
 * records its step before it acts, so a step that fails or has nothing to connect still appears in
 * the record. The connect calls made at start-up are meant to run once, while downloadScript may
 * run any number of times.
 */
#include "Application/ApplicationSeams.h"

#include "Application/DocumentController.h"
#include "Application/GrammarManager.h"
#include "Application/Lifecycle.h"
#include "Application/TrellanApplication.h"
#include "Application/UrlDownload.h"
#include "ScriptEditor/ScriptEditor.h"
#include "ScriptEditor/ScriptManager.h"

#include "rc.h"
#include "scriptmodule.h"

namespace {
// Serves the recorded text only. A number outside the three cases reads "unknown" there, but
// createScriptModule still passes it on and leaves the answer to ScriptingInitializeModule.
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

RC ApplicationSeams::createScriptModule(int language, HSTRING programFolder)
{
    const char *name = languageName(language);
    Lifecycle::record(QStringLiteral("script module %1").arg(QLatin1String(name)));
    // Only a Lua that cannot start stops the start-up; a Python or template
    // module that cannot start is traced there, and its scripts fail with a
    // message while everything else works.  The template package lies in the
    // program's folder.
    return ScriptingInitializeModule(static_cast<SCRIPT_LANGUAGE>(language), programFolder);
}

void ApplicationSeams::connectShellOpenRequests(DocumentController *)
{
    Lifecycle::record(QStringLiteral("shell open requests"));
}

QWidget *ApplicationSeams::createScriptEditor(QObject *application)
{
    Lifecycle::record(QStringLiteral("script editor"));
    // Made without a parent, so the window's lifetime is the caller's concern.
    auto *editor = new ScriptEditor;
    // Stored downloads reach the editor's list; they are not run.
    if (auto *trellan = qobject_cast<TrellanApplication *>(application))
        QObject::connect(trellan, &TrellanApplication::scriptAdded, editor,
                         qOverload<QString>(&ScriptEditor::slotScriptAdded));
    return editor;
}

void ApplicationSeams::connectScriptEditor(DocumentController *controller, QWidget *scriptEditor)
{
    Lifecycle::record(QStringLiteral("connect script editor"));
    auto *editor = qobject_cast<ScriptEditor *>(scriptEditor);
    // Either side may be missing, for instance when no editor window was made; a widget of another
    // class counts as missing too. Nothing is connected then.
    if (!editor || !controller)
        return;
    // From the controller to the editor: which grammars are open, and the script collections it
    // asked for. These are plain connections, so calling this method twice for the same pair would
    // run every slot twice per signal.
    QObject::connect(controller, &DocumentController::sigGrammarOpened, editor, &ScriptEditor::slotGrammarOpened);
    QObject::connect(controller, &DocumentController::sigGrammarClosed, editor, &ScriptEditor::slotGrammarClosed);
    QObject::connect(controller, &DocumentController::sigGrammarsScriptCollection, editor,
                     &ScriptEditor::slotGrammarsScriptCollection);
    QObject::connect(controller, &DocumentController::sigCreateResultsScript, editor,
                     &ScriptEditor::slotCreateResultsScript);
    // From the editor to the controller: changes to scripts, which the controller passes on to the
    // grammar and binary documents. The request for collections is answered by
    // sigGrammarsScriptCollection, connected above, so the two belong together.
    QObject::connect(editor, &ScriptEditor::sigRequestGrammarsScriptCollection, controller,
                     &DocumentController::slotRequestGrammarsScriptCollection);
    QObject::connect(editor, &ScriptEditor::sigGrammarAddScript, controller, &DocumentController::slotGrammarAddScript);
    QObject::connect(editor, &ScriptEditor::sigGrammarRemoveScript, controller,
                     &DocumentController::slotGrammarRemoveScript);
    QObject::connect(editor, &ScriptEditor::sigScriptNameChanged, controller,
                     &DocumentController::slotScriptNameChanged);
    QObject::connect(editor, &ScriptEditor::sigProcResultsScriptAdded, controller,
                     &DocumentController::slotProcResultsScriptAdded);
    QObject::connect(editor, &ScriptEditor::sigGlobalScriptsChanged, controller,
                     &DocumentController::slotGlobalScriptsChanged);
}

void ApplicationSeams::connectGrammarLibrary(QObject *application, DocumentController *controller)
{
    Lifecycle::record(QStringLiteral("grammar library"));
    GrammarManager *library = GrammarManager::instance();
    // With null or another kind of application object only these two reports are left out; the
    // refresh below is connected all the same.
    if (auto *trellan = qobject_cast<TrellanApplication *>(application)) {
        QObject::connect(library, &GrammarManager::grammarDownloaded, trellan,
                         &TrellanApplication::slotGrammarDownloaded);
        QObject::connect(library, &GrammarManager::grammarDownloadFailed, trellan,
                         &TrellanApplication::slotGrammarDownloadFailed);
    }
    // Every change of the installed grammars (a download among them) refreshes
    // the binary documents' grammar choices.
    QObject::connect(library, &GrammarManager::installedGrammarsChanged, controller, [controller] {
        // The slot takes a non-const QString reference, so it needs a named variable. Its content
        // does not matter, as the slot only emits sigGrammarDownloaded. Naming the controller as
        // context ends the connection when the controller is destroyed, so the captured pointer is
        // not used after that.
        QString none;
        controller->slotGrammarDownloaded(none);
    });
}

void ApplicationSeams::deleteGrammarLibrary()
{
    Lifecycle::record(QStringLiteral("delete grammar library"));
    // Connections and grammar downloads go through this one instance, so this call belongs after
    // the last of them.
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
    ScriptManager *manager = ScriptManager::instance();
    // Connected before the download starts, so that a result reported at once is not missed.
    // UniqueConnection is needed because this runs for every script: without it the third download
    // would be reported three times. Without an application object the download still starts, but
    // nobody here hears its result.
    if (auto *trellan = TrellanApplication::instance()) {
        QObject::connect(manager, &ScriptManager::downloadedScript, trellan, &TrellanApplication::slotDownloadedScript,
                         Qt::UniqueConnection);
        QObject::connect(manager, &ScriptManager::scriptNotStored, trellan,
                         &TrellanApplication::slotScriptDownloadFailed, Qt::UniqueConnection);
    }
    return manager->downloadScript(url, manager);
}

bool ApplicationSeams::downloadUrl(const QUrl &url, DocumentController *controller)
{
    Lifecycle::record(QStringLiteral("download url"));
    return UrlDownload::start(url, controller);
}
