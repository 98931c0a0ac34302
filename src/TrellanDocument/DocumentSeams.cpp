#include "TrellanDocument/DocumentSeams.h"

#include "Application/GrammarManager.h"
#include "Application/ScriptConsent.h"
#include "Application/TrellanApplication.h"
#include "Helpers/QOstrixString.h"
#include "ScriptEditor/ScriptEditor.h"

#include "qogrammar.h"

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

bool grammarScriptsMayRun(QWidget *parent, HGRAMMAR grammar, bool ask)
{
    HSTRING file = nullptr;
    if (!GrammarManager::exists() || !grammar || GrammarQueryFilePath(grammar, &file) || !file)
        return true;
    GrammarManager *library = GrammarManager::instance();
    const QString path = QOstrixString(file).text();
    if (!library->scriptsNeedConsent(path))
        return true;
    if (!ask && library->scriptsDeclined(path))
        return false;
    return library->askToRunScripts(parent, path);
}

bool grammarScriptMayRun(QWidget *parent, HGRAMMAR grammar, HSCRIPT script)
{
    uint32_t id = 0;
    HSCRIPT own = nullptr;
    if (!grammar || !script || ScriptQueryId(script, &id) || GrammarQueryScriptByID(grammar, int32_t(id), &own) ||
        own != script)
        return true;
    return grammarScriptsMayRun(parent, grammar, true);
}

ScriptPolicy mappingScriptPolicy()
{
    if (!GrammarManager::exists())
        return {};
    std::shared_ptr<const ScriptConsent> consent = GrammarManager::instance()->scriptConsent();
    return {&ScriptConsent::mapperPolicy, consent};
}

} // namespace DocumentSeams
