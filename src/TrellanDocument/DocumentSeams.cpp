#include "TrellanDocument/DocumentSeams.h"

#include "Application/GrammarManager.h"
#include "Application/TrellanApplication.h"
#include "ScriptEditor/ScriptEditor.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

namespace DocumentSeams {

// The library is made by the application at start-up; a document never
// makes it (which would fetch the catalogue).
QList<InstalledGrammar> installedGrammars()
{
    QList<InstalledGrammar> grammars;
    if (!GrammarManager::exists())
        return grammars;
    for (const ::InstalledGrammar &installed : GrammarManager::instance()->installedGrammars())
        if (!installed.name.isEmpty() && !installed.path.isEmpty())
            grammars.append({installed.name, installed.path});
    return grammars;
}

void fillGrammarDownloadMenu(QMenu *menu)
{
    if (GrammarManager::exists()) {
        GrammarManager::instance()->fillGrammarDownloadMenu(menu);
        return;
    }
    menu->clear();
    menu->addAction(QCoreApplication::translate("TrellanDocument", "No grammar catalogue"))->setEnabled(false);
}

namespace {
ScriptCollection *(*gGlobalScripts)(SCRIPT_TYPE) = nullptr;
}

// The script editor keeps the global scripts; it is made on first use, as
// the application makes it.
ScriptCollection *globalScriptCollection(SCRIPT_TYPE type)
{
    if (gGlobalScripts)
        return gGlobalScripts(type);
    TrellanApplication *application = TrellanApplication::instance();
    if (!application)
        return nullptr;
    auto *editor = qobject_cast<ScriptEditor *>(application->scriptEditor());
    return editor ? editor->scriptCollection(type) : nullptr;
}

void setGlobalScriptCollections(ScriptCollection *(*provider)(SCRIPT_TYPE)) { gGlobalScripts = provider; }

} // namespace DocumentSeams
