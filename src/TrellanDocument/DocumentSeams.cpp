#include "TrellanDocument/DocumentSeams.h"

#include "Application/GrammarManager.h"
#include "Application/ScriptConsent.h"
#include "Application/TrellanApplication.h"
#include "Helpers/QOstrixString.h"
#include "ScriptEditor/ScriptEditor.h"

#include "qogrammar.h"
#include "rc.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include <algorithm>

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

namespace {

// Marks a menu entry of a downloaded script.
const char *const kDownloadedScript = "downloadedScript";

ScriptEditor *scriptEditor()
{
    TrellanApplication *application = TrellanApplication::instance();
    return application ? qobject_cast<ScriptEditor *>(application->scriptEditor()) : nullptr;
}

// The editor keeps a reference on each global script it removed: the very
// object, never another at its address.
bool wasGlobalScript(HSCRIPT script)
{
    ScriptEditor *editor = scriptEditor();
    return editor && editor->wasGlobalScript(script);
}

} // namespace

bool globalScriptMayRun(QWidget *parent, HSCRIPT script)
{
    ScriptEditor *editor = scriptEditor();
    GrammarContents read;
    if (!GrammarManager::exists() || !editor || !editor->globalScriptSource(script, &read))
        return true;
    HSTRING name = nullptr;
    const QString text = ScriptQueryName(script, &name) ? QString() : QOstrixString(name).text();
    return GrammarManager::instance()->globalScriptMayRun(parent, read, text);
}

bool grammarScriptsMayRun(QWidget *parent, HGRAMMAR grammar, bool ask)
{
    if (!GrammarManager::exists() || !grammar)
        return true;
    return GrammarManager::instance()->scriptsMayRun(parent, GrammarContents::of(grammar), ask);
}

bool mappingScriptsMayRun(QWidget *parent, HGRAMMAR grammar, bool ask)
{
    if (!GrammarManager::exists() || !grammar)
        return true;
    // One no withholds them all: nothing more is asked.
    for (const GrammarContents &source : ScriptConsent::sourcesOf(grammar))
        if (!GrammarManager::instance()->scriptsMayRun(parent, source, ask))
            return false;
    return true;
}

bool collectionHolds(ScriptCollection *collection, HSCRIPT script)
{
    uint32_t count = 0;
    if (!collection || ScriptCollectionQueryScriptCount(collection, &count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        HSCRIPT held = nullptr;
        if (!ScriptCollectionQueryScriptByIndex(collection, int32_t(i), &held) && held == script)
            return true;
    }
    return false;
}

namespace {

// One of the grammar's own scripts (the very record, whatever its
// identifier); when the grammar cannot be looked through, taken as one.
bool grammarHolds(HGRAMMAR grammar, HSCRIPT script)
{
    GROW_ARRAY scripts;
    if (GrammarQueryScripts(grammar, &scripts))
        return true;
    bool held = false;
    for (uint32_t i = 0; i < scripts.count && !held; ++i)
        held = GROW_ARRAY_ITEM(&scripts, HSCRIPT, i) == script;
    GrowArrayEmpty(&scripts);
    return held;
}

} // namespace

bool grammarScriptMayRun(QWidget *parent, HGRAMMAR grammar, HSCRIPT script)
{
    if (!GrammarManager::exists())
        return true;
    if (!script)
        return false;
    if (grammar && grammarHolds(grammar, script)) {
        if (!grammarScriptsMayRun(parent, grammar, true))
            return false;
        // One of the grammar's that a global script file holds runs as that.
        for (const GrammarContents &file : GlobalScriptFiles::of(script))
            if (!GrammarManager::instance()->scriptsMayRun(parent, file, true))
                return false;
        return true;
    }
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    if (!ScriptQueryType(script, &type) && collectionHolds(globalScriptCollection(type), script))
        return globalScriptMayRun(parent, script);
    if (wasGlobalScript(script))
        return globalScriptMayRun(parent, script); // removed since a menu offered it
    // Whose it is cannot be told (a menu entry of a grammar let go of): it
    // may be a declined grammar's, so it does not run.
    TRACE_ERROR("A script that belongs neither to the document's grammar nor to the global scripts was not run");
    return false;
}

std::optional<QUrl> globalScriptDownload(HSCRIPT script)
{
    if (!GrammarManager::exists())
        return std::nullopt;
    ScriptEditor *editor = scriptEditor();
    GrammarContents read;
    if (editor && editor->globalScriptSource(script, &read))
        return GrammarManager::instance()->downloadedFrom(read);
    // A grammar's copy of one, kept in a custom element's data type.
    for (const GrammarContents &file : GlobalScriptFiles::of(script))
        if (const std::optional<QUrl> origin = GrammarManager::instance()->downloadedFrom(file))
            return origin;
    return std::nullopt;
}

QString scriptLabel(HSCRIPT script, bool *downloaded)
{
    HSTRING name = nullptr;
    QString text = script && !ScriptQueryName(script, &name) ? QOstrixString(name).text() : QString();
    const std::optional<QUrl> origin = globalScriptDownload(script);
    if (origin)
        text = QCoreApplication::translate("TrellanDocument", "%1 (downloaded from %2)")
                   .arg(text, origin->host().isEmpty() ? origin->toDisplayString() : origin->host());
    if (downloaded)
        *downloaded = origin.has_value();
    return text;
}

void labelScriptEntry(QAction *entry, HSCRIPT script)
{
    bool downloaded = false;
    entry->setText(scriptLabel(script, &downloaded));
    entry->setProperty(kDownloadedScript, downloaded);
}

void placeDownloadedLast(QList<QAction *> &entries, QObject *owner)
{
    // None takes the place of the user's script of the same name.
    const auto downloaded = std::stable_partition(
        entries.begin(), entries.end(), [](QAction *entry) { return !entry->property(kDownloadedScript).toBool(); });
    if (downloaded != entries.begin() && downloaded != entries.end()) {
        auto *apart = new QAction(owner);
        apart->setSeparator(true);
        entries.insert(downloaded, apart);
    }
}

void placeDownloadedLast(QMenu *menu)
{
    QList<QAction *> entries = menu->actions();
    placeDownloadedLast(entries, menu);
    for (QAction *entry : menu->actions())
        menu->removeAction(entry);
    menu->addActions(entries);
}

ScriptPolicy mappingScriptPolicy()
{
    if (!GrammarManager::exists())
        return {};
    std::shared_ptr<const ScriptConsent> consent = GrammarManager::instance()->scriptConsent();
    return {&ScriptConsent::mapperPolicy, consent};
}

bool askAboutWithheldScripts(QWidget *parent, const ScriptPolicy &run, HGRAMMAR mapped, bool ask)
{
    if (!GrammarManager::exists() || run.decide != &ScriptConsent::mapperPolicy || !run.context)
        return false;
    const auto *consent = static_cast<const ScriptConsent *>(run.context.get());
    const QList<GrammarContents> asked = ScriptConsent::sourcesOf(mapped);
    bool agreed = false;
    for (const GrammarContents &refused : consent->refused())
        if (!asked.contains(refused) && GrammarManager::instance()->scriptsMayRun(parent, refused, ask))
            agreed = true;
    return agreed;
}

} // namespace DocumentSeams
