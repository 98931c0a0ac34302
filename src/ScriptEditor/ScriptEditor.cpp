/*
 * Runs the script window: a tree of scripts, an editor for the source of the current one and a
 * browser of the scripting classes. Files of the Scripts folder become core scripts in
 * readScriptFile and are listed by followScriptFile, which serves the first scan, folder changes
 * and newly stored files alike. Edits go the other way, from the tree or the text editor into the
 * core script and then through writeScriptFile to disk. The tree's itemChanged signal drives
 * renaming, so code that sets other data on a listed item blocks the tree's signals first.
 */
#include "ScriptEditor/ScriptEditor.h"

#include "Application/GrammarManager.h"
#include "Application/ScriptConsent.h"
#include "Helpers/FolderWatch.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/SlotGuard.h"
#include "Helpers/WindowHelpers.h"
#include "LogModel/LogModel.h"
#include "ScriptEditor/ScriptFileNames.h"
#include "ScriptEditor/ScriptInfo.h"
#include "ScriptEditor/ScriptManager.h"
#include "ui_ScriptEditor.h"

#include "fileopen.h"
#include "rc.h"
#include "scripts.h"

#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QSet>
#include <QTemporaryFile>
#include <QTreeWidgetItem>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A script item owns one reference on its script, released with the item
// (also when its category or grammar entry goes).
class ScriptTreeItem : public QTreeWidgetItem {
public:
    // Takes over the caller's reference: whoever passes a script here must not destroy it
    // afterwards.
    explicit ScriptTreeItem(HSCRIPT script) : QTreeWidgetItem(ScriptEditor::KindScript), m_script(script)
    {
        setData(0, ScriptEditor::RoleScript, QVariant::fromValue(script));
        setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled);
    }
    ~ScriptTreeItem() override
    {
        if (m_script && ScriptDestroy(m_script))
            REPORT_DESTROY("Script", "ScriptDestroy");
    }

private:
    HSCRIPT m_script;
};

// Gives 0 for an item without the role, because an invalid QVariant converts to 0.
SCRIPT_TYPE categoryType(const QTreeWidgetItem *category)
{
    return SCRIPT_TYPE(category->data(0, ScriptEditor::RoleScriptType).toInt());
}

} // namespace

ScriptEditor::ScriptEditor(QWidget *parent)
    : QMainWindow(parent), m_logModel(std::make_unique<LogModel>()), m_ui(std::make_unique<Ui::ScriptEditor>())
{
    // A failing log view is logged and left out; the window works without it, so m_logView can
    // stay null.
    try {
        m_logView = std::make_unique<LogViewStdout>(m_logModel.get());
    } catch (const std::exception &failure) {
        TRACE_ERROR("%s", failure.what());
    }
    initScriptEditorResources();
    m_ui->setupUi(this);
    m_ui->textEditEditor->setFont(fixedPitchFont());
    m_ui->textEditEditor->setTabStopDistance(20);
    // Lets eventFilter see the editor lose focus, which is the moment its text is saved.
    m_ui->textEditEditor->installEventFilter(this);
    // Method signatures are long: the narrow browser scrolls sideways rather than cutting them.
    m_ui->treeWidgetClasses->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_ui->treeWidgetClasses->header()->setStretchLastSection(false);

    // Both entries are created without a tree. Global is added below, while Downloaded stays
    // outside until showDownloadedEntry finds scripts in it, and until then the editor has to
    // delete it itself.
    m_global = new QTreeWidgetItem(KindGlobal);
    m_global->setText(0, tr("Global"));
    m_downloaded = new QTreeWidgetItem(KindDownloaded);
    m_downloaded->setText(0, tr("Downloaded"));
    m_downloaded->setToolTip(0, tr("Global scripts read from downloads: each runs only once you agreed to it"));

    QTreeWidget *scripts = m_ui->treeWidgetScripts;
    connect(scripts, &QTreeWidget::itemPressed, this, &ScriptEditor::slotScriptItemPressed);
    connect(scripts, &QTreeWidget::customContextMenuRequested, this, &ScriptEditor::slotContextMenuReq);
    connect(scripts, &QTreeWidget::currentItemChanged, this, &ScriptEditor::slotScriptsCurrentItemChanged);
    connect(scripts, &QTreeWidget::itemDoubleClicked, this, &ScriptEditor::slotScriptsItemDoubleClicked);
    connect(scripts, &QTreeWidget::itemChanged, this, &ScriptEditor::slotScriptItemChanged);
    connect(m_ui->treeWidgetClasses, &QTreeWidget::itemPressed, this, &ScriptEditor::slotClassItemPressed);
    connect(m_ui->treeWidgetClasses, &QTreeWidget::currentItemChanged, this,
            &ScriptEditor::slotClassesCurrentItemChanged);
    // The slot has two overloads; the one without arguments is the one that leaves the script type
    // open.
    connect(m_ui->actionAddScript, &QAction::triggered, this, qOverload<>(&ScriptEditor::slotAddScriptClicked));
    connect(m_ui->actionScriptInfo, &QAction::triggered, this, &ScriptEditor::slotScriptInfoClicked);

    // The steps run as a chain: the first failure skips the rest and is reported once at the end.
    // The window still opens then, with whatever part of the log was made.
    RC rc = LogCreate(&m_log);
    if (!rc)
        rc = LogSetSeverityMask(m_log, int32_t(0x8000003Fu));
    if (!rc)
        rc = LogSrcCreate(&m_logSrc);
    if (!rc)
        rc = LogAttachSrc(m_log, m_logSrc);
    if (!rc && m_logModel->logDest())
        rc = LogAttachDest(m_log, m_logModel->logDest());
    if (rc)
        REPORT_RC(rc);

    // The item goes into the tree before it is expanded, since setExpanded has no effect on an
    // item without a tree.
    scripts->addTopLevelItem(m_global);
    m_global->setExpanded(true);
    m_scriptManager = ScriptManager::instance();
    // Nothing is watched yet: scanScriptsFolder names the folder once the first listing is done.
    m_folderWatch = new FolderWatch(this);
    connect(m_folderWatch, &FolderWatch::changed, this, &ScriptEditor::followScriptsFolder);
}

ScriptEditor::~ScriptEditor()
{
    // The dialog was given m_log when it was made, so it goes before the log is destroyed.
    delete m_scriptInfo;
    m_scriptInfo = nullptr;
    // The items release their scripts before the collections and the log go
    // (the entry of downloads is the tree's only while it lists any).
    QTreeWidgetItem *unlisted = m_downloaded->treeWidget() ? nullptr : m_downloaded;
    // Deletes the listed items, with Downloaded among them if it is in the tree. That is why the
    // line above asks for its tree first: afterwards the pointer may be dangling.
    m_ui->treeWidgetScripts->clear();
    delete unlisted;
    // These are the extra references dropGlobalItem took on scripts that left the list.
    for (HSCRIPT script : qAsConst(m_retired))
        if (ScriptDestroy(script))
            REPORT_DESTROY("Script", "ScriptDestroy");
    for (ScriptCollection *&collection : m_collections) {
        if (collection && ScriptCollectionDestroy(collection))
            TRACE_ERROR("Error destroying '%s' by '%s'", "ScriptCollection", "ScriptCollectionDestroy");
        collection = nullptr;
    }
    if (m_log && LogDestroy(m_log))
        TRACE_ERROR("Error destroying '%s' by '%s'", "Log", "LogDestroy");
    if (m_logSrc && LogSrcDestroy(m_logSrc))
        TRACE_ERROR("Error destroying '%s' by '%s'", "LogSrc", "LogSrcDestroy");
}

// Gives the captions of the categories as well. A value outside the known types throws, so callers
// need a handler around them.
QString ScriptEditor::scriptTypeName(SCRIPT_TYPE type)
{
    switch (int(type)) {
    case 0:
        return tr("None");
    case SCRIPT_TYPE_GENERIC:
        return tr("Generic");
    case SCRIPT_TYPE_GRAMMAR:
        return tr("Grammar");
    case SCRIPT_TYPE_FILE:
        return tr("File");
    case SCRIPT_TYPE_PROCESS_RESULTS:
        return tr("Process Results");
    case SCRIPT_TYPE_ELEMENT:
        return tr("Element");
    case SCRIPT_TYPE_DATA_TYPE:
        return tr("Data type");
    case SCRIPT_TYPE_SELECTION:
        return tr("Selection");
    default:
        throw std::runtime_error("Unknown script type");
    }
}

// Logs the text and shows it in the status bar for 10000 ms, that is ten seconds.
void ScriptEditor::reportFailure(const QString &text)
{
    TRACE_ERROR("%s", text.toUtf8().constData());
    statusBar()->showMessage(text, 10000);
}

ScriptCollection *ScriptEditor::scriptCollection(SCRIPT_TYPE scriptType)
{
    // The first request for a collection lists the folder, so the caller does not get an empty one
    // just because the window was never shown. During a scan the collection is returned as filled
    // so far, which avoids a recursion.
    if (!m_scanned && !m_scanning)
        scanScriptsFolder();
    return collectionOf(scriptType);
}

// Creates the collection on first use without starting a scan. addScriptItem calls this one and
// not scriptCollection, as it runs inside the scan itself.
ScriptCollection *ScriptEditor::collectionOf(SCRIPT_TYPE scriptType)
{
    const int type = int(scriptType);
    if (type < SCRIPT_TYPE_GENERIC || type > SCRIPT_TYPE_SELECTION) {
        TRACE_ERROR("Unknown script type '%d'", type);
        return nullptr;
    }
    if (!m_collections[type]) {
        ScriptCollection *collection = nullptr;
        RC rc = ScriptCollectionCreate(&collection);
        if (!rc)
            rc = ScriptCollectionSetType(collection, scriptType);
        if (rc) {
            REPORT_RC(rc);
            if (collection)
                ScriptCollectionDestroy(collection);
            return nullptr;
        }
        // Stored after the type is set, so a half-made collection is not found by the next call,
        // which tries again instead.
        m_collections[type] = collection;
    }
    return m_collections[type];
}

// ------------------------------------------------------------ the tree

HSCRIPT ScriptEditor::scriptOf(const QTreeWidgetItem *item)
{
    // Null items, categories and top-level entries all give null, so callers use the result as the
    // test for a script item. The handle is borrowed: the item keeps the reference.
    if (!item || item->type() != KindScript)
        return nullptr;
    return item->data(0, RoleScript).value<HSCRIPT>();
}

QString ScriptEditor::scriptName(HSCRIPT script)
{
    HSTRING name = nullptr;
    RC rc = ScriptQueryName(script, &name);
    if (rc) {
        REPORT_RC(rc);
        return QString();
    }
    return QOstrixString(name);
}

// Returns the item itself when it has no parent, and null for null.
QTreeWidgetItem *ScriptEditor::topLevelOf(QTreeWidgetItem *item)
{
    while (item && item->parent())
        item = item->parent();
    return item;
}

QTreeWidgetItem *ScriptEditor::findOrCreateCategory(QTreeWidgetItem *parent, SCRIPT_TYPE type)
{
    // Compares the stored type number and not the caption, which is translated.
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem *child = parent->child(i);
        if (child->type() == KindCategory && categoryType(child) == type)
            return child;
    }
    auto *category = new QTreeWidgetItem(KindCategory);
    category->setText(0, scriptTypeName(type));
    category->setData(0, RoleScriptType, int(type));
    // Keeps the tree's slots from running while the category is inserted. Expanding has to follow
    // the insertion, as it needs the tree.
    SignalBlocker blocker(m_ui->treeWidgetScripts);
    parent->addChild(category);
    category->setExpanded(true);
    return category;
}

// Takes over the script in every case: on success the item owns it, on failure it is destroyed
// here and null comes back. The caller must not use the handle after a null result unless it holds
// another reference.
QTreeWidgetItem *ScriptEditor::addScriptItem(HSCRIPT script, QTreeWidgetItem *category, const QString &path)
{
    HSTRING name = nullptr;
    RC rc = ScriptQueryName(script, &name);
    if (rc) {
        REPORT_RC(rc);
        ScriptDestroy(script);
        return nullptr;
    }
    auto *item = new ScriptTreeItem(script);
    item->setText(0, QOstrixString(name));
    // A path marks a global script with a file and puts it in the collection of its type. Grammar
    // scripts, and new ones whose file could not be written, come with an empty path and stay out
    // of the collections.
    if (!path.isEmpty()) {
        item->setData(0, RoleFilePath, path);
        SCRIPT_TYPE type = SCRIPT_TYPE(0);
        rc = ScriptQueryType(script, &type);
        if (rc)
            REPORT_RC(rc);
        else if (ScriptCollection *collection = collectionOf(type))
            if ((rc = ScriptCollectionAddScript(collection, script)) != 0)
                REPORT_RC(rc);
    }
    SignalBlocker blocker(m_ui->treeWidgetScripts);
    category->addChild(item);
    return item;
}

void ScriptEditor::scanScriptsFolder()
{
    // Guards against being entered again while the listing below is under way.
    if (m_scanning)
        return;
    m_scanning = true;
    // What was listed before the first scan (a script stored or made
    // meanwhile) is followed like any file, never listed a second time.
    followGlobalScripts();
    m_scanned = true;
    m_scanning = false;
    // Watching starts after the listing, and followScriptsFolder ignores changes until m_scanned
    // is set.
    m_folderWatch->watch(m_scriptManager->scriptsFolder().absolutePath());
}

QStringList ScriptEditor::scriptFiles() const
{
    const QDir folder = m_scriptManager->scriptsFolder();
    QStringList paths;
    // Hidden files are asked for explicitly, so a name such as ".a.script" is listed too. Sorting
    // by name gives new scripts a steady order in the tree.
    for (const QString &file :
         folder.entryList({QStringLiteral("*.script")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        const QFileInfo info(folder.absoluteFilePath(file));
        // isFile() follows links, so a link to a regular file passes it and needs the second test
        // to be left out.
        if (info.isFile() && !info.isSymLink())
            paths << info.absoluteFilePath();
    }
    return paths;
}

void ScriptEditor::followScriptsFolder()
{
    guardSlot("ScriptEditor::followScriptsFolder", statusBar(), [&] {
        // Before the first scan there is no list to update, and during one the scan reads the
        // folder itself.
        if (!m_scanned || m_scanning)
            return;
        if (followGlobalScripts())
            emit sigGlobalScriptsChanged();
    });
}

// Brings the list in line with the folder and tells whether it changed. With a and c listed and a
// and b on disk, c is dropped, a is read and compared, and b is added.
bool ScriptEditor::followGlobalScripts()
{
    const QStringList files = scriptFiles();
    const QSet<QString> present(files.begin(), files.end());
    bool changed = false;
    QSet<QString> known;
    // Works on a list of items collected beforehand, because the loop deletes items and adds
    // others; those added here are not visited.
    for (QTreeWidgetItem *item : globalScriptItems()) {
        const QString path = item->data(0, RoleFilePath).toString();
        if (path.isEmpty())
            continue; // never written to the folder
        known << path;
        if (!present.contains(path)) {
            dropGlobalItem(item);
            changed = true;
        } else if (followScriptFile(path, item)) {
            changed = true;
        }
    }
    // Paths met in the first loop were dealt with there; what is left are files without an item.
    for (const QString &path : files)
        if (!known.contains(path) && followScriptFile(path, nullptr))
            changed = true;
    return changed;
}

// Returns a script the caller has to destroy or hand on, or null after a logged failure. The
// contents in read are filled in step by step, so after a failure they may be partial. A script
// can come back with read->unknown set: it is listed all the same.
Script *ScriptEditor::readScriptFile(const QString &path, GrammarContents *read)
{
    *read = GrammarContents();
    read->path = path;
    read->scripts = true;
    // The bytes judged are the bytes parsed: read through one descriptor,
    // hashed before and after.  A file changed meanwhile is never agreed to
    // as read (the folder's change reads it again).
    const int descriptor = FileOpen::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        TRACE_ERROR("Error reading script file '%s': '%s'", path.toUtf8().constData(), std::strerror(errno));
        return nullptr;
    }
    read->identity = FileIdentity::ofDescriptor(descriptor);
    read->sha256 = ScriptConsent::descriptorSha256(descriptor);
    Script *script = nullptr;
    RC rc = ScriptCreate(&script);
    if (!rc) {
        // Names the open descriptor instead of the path: descriptor 27 gives "/proc/self/fd/27".
        // If the path is replaced by another file meanwhile, the core still parses the file that
        // was hashed.
        QOstrixString corePath(QStringLiteral("/proc/self/fd/%1").arg(descriptor));
        HSTRING pathText = corePath.coreString();
        rc = pathText ? ScriptReadFromFile(script, pathText, m_log) : RC_OUT_OF_MEMORY;
    }
    // An empty hash means the first pass failed; a different one means the bytes changed during
    // the parse. Both leave it open what was really read.
    if (read->sha256.isEmpty() || ScriptConsent::descriptorSha256(descriptor) != read->sha256)
        read->unknown = true;
    ::close(descriptor);
    // The type is asked here so that a script without a readable type counts as unreadable and is
    // released with the other failures.
    SCRIPT_TYPE type = SCRIPT_TYPE(0);
    if (!rc)
        rc = ScriptQueryType(script, &type);
    if (rc) {
        REPORT_RC(rc);
        TRACE_ERROR("Error reading script file '%s'", path.toUtf8().constData());
        if (script)
            ScriptDestroy(script);
        return nullptr;
    }
    return script;
}

// Without a grammar manager no script counts as a download. A present but empty address is
// different from no value: the script is a download whose address is not known.
std::optional<QUrl> ScriptEditor::downloadOrigin(const GrammarContents &read) const
{
    return GrammarManager::exists() ? GrammarManager::instance()->downloadedFrom(read) : std::nullopt;
}

// False, with read left untouched, for null and for scripts that have no entry in m_read, such as
// one just made in the dialog.
bool ScriptEditor::globalScriptSource(HSCRIPT script, GrammarContents *read) const
{
    const auto found = m_read.constFind(script);
    if (!script || found == m_read.constEnd())
        return false;
    *read = found.value();
    return true;
}

void ScriptEditor::showDownloadedEntry()
{
    // Right below Global, while it lists any.
    QTreeWidget *tree = m_ui->treeWidgetScripts;
    const bool listed = m_downloaded->treeWidget() != nullptr;
    // Nothing to do when both agree. Listed with 0 children, the entry is taken out; not listed
    // with 1 child, it is put in.
    if (listed == (m_downloaded->childCount() > 0))
        return;
    SignalBlocker blocker(tree);
    if (listed) {
        // Takes the entry out without deleting it: m_downloaded stays valid and is owned by the
        // editor again.
        tree->takeTopLevelItem(tree->indexOfTopLevelItem(m_downloaded));
    } else {
        tree->insertTopLevelItem(tree->indexOfTopLevelItem(m_global) + 1, m_downloaded);
        m_downloaded->setExpanded(true);
        // Categories filled while the entry was outside the tree could not be expanded then, so it
        // is done now.
        for (int i = 0; i < m_downloaded->childCount(); ++i)
            m_downloaded->child(i)->setExpanded(true);
    }
}

// Goes down two levels, from entry to category to script. It starts from the members and not from
// the tree, so scripts under an unlisted Downloaded entry are found as well.
QList<QTreeWidgetItem *> ScriptEditor::globalScriptItems() const
{
    QList<QTreeWidgetItem *> items;
    for (QTreeWidgetItem *entry : {m_global, m_downloaded})
        for (int c = 0; c < entry->childCount(); ++c)
            for (int i = 0; i < entry->child(c)->childCount(); ++i)
                items << entry->child(c)->child(i);
    return items;
}

// Null means the file is not listed yet, which followScriptFile takes as a request to add it.
// Paths are compared as text, so callers pass absolute paths as scriptFiles makes them.
QTreeWidgetItem *ScriptEditor::globalItemOf(const QString &path) const
{
    for (QTreeWidgetItem *item : globalScriptItems())
        if (item->data(0, RoleFilePath).toString() == path)
            return item;
    return nullptr;
}

// Lists the file at path in place of item, or as new when item is null. The result tells whether
// the list changed: false for equal content under the same entry and for an unreadable file that
// was not listed. A listed file that can no longer be read loses its item.
bool ScriptEditor::followScriptFile(const QString &path, QTreeWidgetItem *item)
{
    GrammarContents read;
    Script *fresh = readScriptFile(path, &read);
    // A download is listed apart from the user's own scripts.
    const std::optional<QUrl> origin = fresh ? downloadOrigin(read) : std::nullopt;
    QTreeWidgetItem *entry = origin ? m_downloaded : m_global;
    // The entry is compared along with the content: a script whose download record came or went
    // has to move between Global and Downloaded even if its text is the same.
    if (item && fresh && topLevelOf(item) == entry && ScriptCompare(fresh, scriptOf(item)) == 0) {
        ScriptDestroy(fresh);
        return false;
    }
    if (!item && !fresh)
        return false;
    // A changed file is listed as a script of its own rather than changed in
    // place: a run under way keeps the script it started with.
    QTreeWidgetItem *added = nullptr;
    SCRIPT_TYPE type = SCRIPT_TYPE(0);
    if (fresh && ScriptQueryType(fresh, &type) == RC_SUCCESS)
        added = addScriptItem(fresh, findOrCreateCategory(entry, type), path);
    else if (fresh)
        ScriptDestroy(fresh);
    // A null item means addScriptItem has already released the script, so fresh may be used as a
    // key only inside this block.
    if (added) {
        m_read.insert(fresh, read);
        GlobalScriptFiles::note(fresh, read);
        if (origin) {
            SignalBlocker blocker(m_ui->treeWidgetScripts); // no edit of its name
            added->setData(0, RoleOrigin, *origin);
            added->setToolTip(0, tr("Downloaded from %1")
                                     .arg(origin->isEmpty() ? tr("an address the record does "
                                                                 "not hold")
                                                            : origin->toDisplayString()));
        }
    }
    if (item) {
        // Asked before the drop, which deletes the item. Adding the new item first also keeps a
        // category alive whose one script is being replaced: it holds 2 children at the drop, not
        // 1.
        const bool current = m_ui->treeWidgetScripts->currentItem() == item;
        dropGlobalItem(item);
        // Moves the selection to the replacement, which also shows its new source through
        // slotScriptsCurrentItemChanged.
        if (current && added)
            m_ui->treeWidgetScripts->setCurrentItem(added);
    }
    // dropGlobalItem does this too, but it does not run for a new file.
    showDownloadedEntry();
    return true;
}

// Takes a global script off the list and out of its collection. The file is not touched;
// slotRemoveScript deletes it beforehand.
void ScriptEditor::dropGlobalItem(QTreeWidgetItem *item)
{
    if (HSCRIPT script = scriptOf(item)) {
        SCRIPT_TYPE type = SCRIPT_TYPE(0);
        if (ScriptQueryType(script, &type) == RC_SUCCESS && m_collections[int(type) & 7])
            ScriptCollectionRemoveScript(m_collections[int(type) & 7], script);
        // The item releases its own reference when deleted. This second one keeps the script alive
        // for a run or a document still using it, until the window is destroyed.
        HSCRIPT kept = nullptr;
        if (ScriptCreateReference(&kept, script) == RC_SUCCESS)
            m_retired << kept;
    }
    QTreeWidget *tree = m_ui->treeWidgetScripts;
    // Read before the deletion, after which the tree may have chosen another current item.
    const bool current = tree->currentItem() == item;
    QTreeWidgetItem *category = item->parent();
    // A category goes with its last script; deleting it deletes the child item too.
    if (category && category->type() == KindCategory && category->childCount() == 1)
        delete category;
    else
        delete item;
    showDownloadedEntry();
    // Its source is not left on show as if it could still be edited.
    if (current && !scriptOf(tree->currentItem())) {
        m_ui->textEditEditor->clear();
        m_ui->actionScriptInfo->setEnabled(false);
    }
}

// ------------------------------------------------------------ new scripts

ScriptInfo *ScriptEditor::ensureScriptInfo()
{
    // Made on first use and kept, so the signals are connected once and both the add and the edit
    // actions share one dialog.
    if (!m_scriptInfo) {
        m_scriptInfo = new ScriptInfo(m_log, this);
        connect(m_scriptInfo, &ScriptInfo::sigScriptAdded, this,
                qOverload<HSCRIPT, HGRAMMAR>(&ScriptEditor::slotScriptAdded));
        connect(m_scriptInfo, &ScriptInfo::sigScriptEdited, this, &ScriptEditor::slotScriptEdited);
    }
    return m_scriptInfo;
}

void ScriptEditor::slotCreateResultsScript(HGRAMMAR grammar)
{
    guardSlot("ScriptEditor::slotCreateResultsScript", statusBar(), [&] {
        // Handed over through the member, because slotAddScriptClicked takes just a type; it reads
        // the grammar and clears it.
        m_pendingGrammar = grammar;
        QTreeWidgetItem *entry = m_global;
        if (grammar) {
            HSTRING name = nullptr;
            if (GrammarQueryName(grammar, &name) == RC_SUCCESS) {
                const QString text = QOstrixString(name);
                QTreeWidget *tree = m_ui->treeWidgetScripts;
                // The grammar's entry is found by its caption. If none matches, the new script's
                // place is under Global.
                for (int i = 0; i < tree->topLevelItemCount(); ++i)
                    if (tree->topLevelItem(i)->text(0) == text) {
                        entry = tree->topLevelItem(i);
                        break;
                    }
            }
        }
        m_ui->treeWidgetScripts->setCurrentItem(entry);
    });
    // Runs after the selection is set, since the place of the new script follows from the current
    // item. It has a guard of its own.
    slotAddScriptClicked(SCRIPT_TYPE_PROCESS_RESULTS);
}

void ScriptEditor::slotAddScriptClicked() { slotAddScriptClicked(SCRIPT_TYPE(0)); }

void ScriptEditor::slotAddScriptClicked(SCRIPT_TYPE scriptType)
{
    guardSlot("ScriptEditor::slotAddScriptClicked", statusBar(), [&] {
        ScriptInfo *dialog = ensureScriptInfo();
        QTreeWidgetItem *current = m_ui->treeWidgetScripts->currentItem();
        QTreeWidgetItem *category = nullptr;
        QTreeWidgetItem *top = nullptr;
        // Finds the category and the entry above it from what is selected. A script under Global
        // and Generic gives those two; a selected top-level entry gives no category.
        if (current && current->type() == KindScript) {
            category = current->parent();
            top = category ? category->parent() : nullptr;
        } else if (current && current->type() == KindCategory) {
            category = current;
            top = current->parent();
        } else {
            top = current;
        }
        HGRAMMAR grammar = nullptr;
        // A pending grammar goes before the selected entry and is used up here, so the next plain
        // "Add script" does not inherit it.
        if (m_pendingGrammar) {
            grammar = m_pendingGrammar;
            m_pendingGrammar = nullptr;
        } else if (top && top->type() == KindGrammar) {
            grammar = top->data(0, RoleGrammar).value<HGRAMMAR>();
        }
        SCRIPT_TYPE type = scriptType;
        // The type passed in wins; the selected category supplies one when the caller gave 0. With
        // neither, the dialog is opened with type 0.
        if (type == SCRIPT_TYPE(0) && category)
            type = categoryType(category);
        dialog->setGrammar(grammar);
        dialog->setScript(nullptr);
        dialog->setNewScript(true);
        dialog->setScriptType(type);
        dialog->open();
    });
}

QString ScriptEditor::createScriptFile(HSCRIPT script, const QString &name)
{
    const QDir folder = m_scriptManager->scriptsFolder();
    // Written whole beside its place first, then moved to a name no other
    // file has: a new script never replaces another one's file.
    QTemporaryFile temporary(folder.absoluteFilePath(QStringLiteral(".new-script-XXXXXX")));
    if (!temporary.open()) {
        TRACE_ERROR("Error writing script file in '%s': '%s'", folder.absolutePath().toUtf8().constData(),
                    temporary.errorString().toUtf8().constData());
        return QString();
    }
    // Closing keeps the file and its name; the core opens it by that name to write it.
    temporary.close();
    QOstrixString corePath(temporary.fileName());
    HSTRING pathText = corePath.coreString();
    RC rc = pathText ? ScriptWriteToFile(script, pathText) : RC_OUT_OF_MEMORY;
    if (rc) {
        REPORT_RC(rc);
        return QString();
    }
    // The final name is decided by the move, so the path returned may differ from the one expected
    // from the script's name.
    const QString path = ScriptFileNames::moveToFreePath(temporary.fileName(), folder, name);
    if (!path.isEmpty())
        temporary.setAutoRemove(false);
    return path;
}

// Takes over the script from the dialog: it is destroyed here if its type cannot be read, and
// otherwise passed to addScriptItem. The category follows from the selection and the script's
// type, with Global as the fallback.
void ScriptEditor::slotScriptAdded(HSCRIPT script, HGRAMMAR hGrammar)
{
    guardSlot("ScriptEditor::slotScriptAdded", statusBar(), [&] {
        SCRIPT_TYPE type = SCRIPT_TYPE(0);
        RC rc = ScriptQueryType(script, &type);
        if (rc) {
            REPORT_RC(rc);
            ScriptDestroy(script);
            return;
        }
        QTreeWidgetItem *current = m_ui->treeWidgetScripts->currentItem();
        QTreeWidgetItem *category = nullptr;
        if (current && current->type() == KindScript && current->parent()) {
            category = findOrCreateCategory(topLevelOf(current), type);
        } else if (current && current->type() == KindCategory) {
            // A selected category is used as it is if it has the script's type; otherwise a
            // sibling of the right type is found or made.
            category =
                current->text(0) == scriptTypeName(type) ? current : findOrCreateCategory(current->parent(), type);
        } else if (current && current->type() == KindGrammar) {
            category = findOrCreateCategory(current, type);
        } else {
            category = findOrCreateCategory(m_global, type);
        }
        // A new script is the user's own, never filed among downloads.
        if (topLevelOf(category) == m_downloaded)
            category = findOrCreateCategory(m_global, type);
        QTreeWidgetItem *top = topLevelOf(category);
        QString path;
        if (top->type() == KindGrammar) {
            // The signals go out before addScriptItem, which takes the reference over and may
            // release it.
            emit sigGrammarAddScript(top->text(0), script);
            if (type == SCRIPT_TYPE_PROCESS_RESULTS)
                emit sigProcResultsScriptAdded(hGrammar, script);
        } else {
            path = createScriptFile(script, scriptName(script));
            // The script is listed even without a file. With an empty path it joins no collection
            // and followGlobalScripts leaves it alone.
            if (path.isEmpty())
                reportFailure(tr("The script could not be written to the Scripts folder"));
        }
        QTreeWidgetItem *item = addScriptItem(script, category, path);
        if (item)
            m_ui->treeWidgetScripts->setCurrentItem(item);
        if (item && !path.isEmpty())
            emit sigGlobalScriptsChanged();
    });
}

// Makes the file follow a new script name. Scripts without a file, such as those under a grammar,
// return at once.
void ScriptEditor::moveScriptFile(QTreeWidgetItem *item, const QString &name)
{
    QString path = item->data(0, RoleFilePath).toString();
    if (path.isEmpty())
        return;
    if (!ScriptFileNames::fileNameMatches(QFileInfo(path).fileName(), name)) {
        const QString moved = ScriptFileNames::moveToFreePath(path, QFileInfo(path).dir(), name);
        // If the move fails, the old path stays in place and the new name is still written into
        // the old file below.
        if (moved.isEmpty()) {
            reportFailure(tr("The file of script '%1' could not be renamed").arg(name));
        } else {
            // Without the block, setData would emit itemChanged and lead through
            // slotScriptItemChanged back into this method.
            SignalBlocker blocker(m_ui->treeWidgetScripts);
            item->setData(0, RoleFilePath, moved);
            path = moved;
        }
    }
    // The name is kept in the file too.
    writeScriptFile(item, path);
}

// Writes the script to path, directly for the user's own scripts and by way of a temporary file
// for downloads. On false the failure has been shown already. The temporary file is removed with
// the local object on the early returns.
bool ScriptEditor::writeScriptFile(QTreeWidgetItem *item, const QString &path)
{
    HSCRIPT script = scriptOf(item);
    const bool downloaded = topLevelOf(item) == m_downloaded;
    // A downloaded script, changed or renamed here, is the download still:
    // written beside its file, then stored as a fetch of its address, which
    // is recorded before it takes the file's place.
    QTemporaryFile written(QFileInfo(path).dir().absoluteFilePath(QStringLiteral(".written-script-XXXXXX")));
    if (downloaded && !written.open()) {
        reportFailure(tr("Script '%1' could not be saved: %2").arg(path, written.errorString()));
        return false;
    }
    // The core writes by file name, so the handle is closed first. For the user's own scripts the
    // file was never opened and this does nothing.
    written.close();
    QOstrixString corePath(downloaded ? written.fileName() : path);
    HSTRING pathText = corePath.coreString();
    RC rc = pathText ? ScriptWriteToFile(script, pathText) : RC_OUT_OF_MEMORY;
    if (rc) {
        REPORT_RC(rc);
        reportFailure(tr("Script '%1' could not be saved").arg(path));
        return false;
    }
    if (downloaded) {
        // An unknown address is stored as the file's own local URL, so that the changed script
        // keeps a download record.
        QUrl origin = item->data(0, RoleOrigin).toUrl();
        if (origin.isEmpty())
            origin = QUrl::fromLocalFile(path);
        QString reason;
        if (!GrammarManager::instance()->storeFetchedFile(written.fileName(), path, origin, &reason)) {
            reportFailure(tr("Script '%1' could not be saved: %2").arg(path, reason));
            return false;
        }
    }
    // What the script is now was read from the file as written.
    if (m_read.contains(script)) {
        GrammarContents now = GrammarContents::ofFile(path);
        now.scripts = true;
        m_read.insert(script, now);
        GlobalScriptFiles::note(script, now);
    }
    return true;
}

void ScriptEditor::slotScriptEdited(HSCRIPT script)
{
    guardSlot("ScriptEditor::slotScriptEdited", statusBar(), [&] {
        QTreeWidgetItem *item = m_ui->treeWidgetScripts->currentItem();
        // The dialog may report a script that is no longer the current one; then there is no item
        // to update.
        if (!item || scriptOf(item) != script)
            return;
        // Through slotScriptItemChanged: the core name, the signal and the file's name.
        item->setText(0, scriptName(script));
        // Asked after setText, since the rename may have moved the file. The write is needed even
        // so: with an unchanged name setText emits nothing, and the other edits would not reach
        // the file.
        const QString path = item->data(0, RoleFilePath).toString();
        if (!path.isEmpty())
            writeScriptFile(item, path);
        showScriptOf(item);
    });
}

void ScriptEditor::slotScriptAdded(QString scriptFileName)
{
    guardSlot("ScriptEditor::slotScriptAdded", statusBar(), [&] {
        // Before the folder was listed, listing it lists the file as well.
        if (!m_scanned && !m_scanning) {
            scanScriptsFolder();
            emit sigGlobalScriptsChanged();
            return;
        }
        // A file stored again over a listed one: the list shows the new content.
        const QString path = QFileInfo(scriptFileName).absoluteFilePath();
        if (followScriptFile(path, globalItemOf(path)))
            emit sigGlobalScriptsChanged();
    });
}

// ------------------------------------------------------------ selection and editing

void ScriptEditor::showScriptOf(QTreeWidgetItem *item)
{
    if (!item)
        return;
    HSCRIPT script = scriptOf(item);
    // The info action follows the selection. On a category or entry it is disabled, while the text
    // of the editor stays as it is.
    m_ui->actionScriptInfo->setEnabled(script != nullptr);
    if (!script)
        return;
    HSTRING source = nullptr;
    RC rc = ScriptQuerySource(script, &source);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_ui->textEditEditor->setPlainText(QOstrixString(source));
}

// Needed besides the change of current item: pressing the item that is already current emits no
// such change.
void ScriptEditor::slotScriptItemPressed(QTreeWidgetItem *item, int)
{
    guardSlot("ScriptEditor::slotScriptItemPressed", statusBar(), [&] { showScriptOf(item); });
}

void ScriptEditor::slotScriptsCurrentItemChanged(QTreeWidgetItem *, QTreeWidgetItem *)
{
    guardSlot("ScriptEditor::slotScriptsCurrentItemChanged", statusBar(),
              [&] { showScriptOf(m_ui->treeWidgetScripts->currentItem()); });
}

void ScriptEditor::slotScriptItemChanged(QTreeWidgetItem *item, int)
{
    // Reached by a rename in the tree and by setText in slotScriptEdited. The order is core name,
    // then file, then signal, so receivers find the script already renamed.
    guardSlot("ScriptEditor::slotScriptItemChanged", statusBar(), [&] {
        HSCRIPT script = scriptOf(item);
        if (!script)
            return;
        const QString text = item->text(0);
        QOstrixString name(text);
        HSTRING coreName = name.coreString();
        RC rc = coreName ? ScriptSetName(script, coreName) : RC_OUT_OF_MEMORY;
        // If the core refuses the name, neither the file nor the receivers of the signal are
        // changed.
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        moveScriptFile(item, text);
        emit sigScriptNameChanged(script, text);
    });
}

void ScriptEditor::slotScriptsItemDoubleClicked(QTreeWidgetItem *, int) {}

void ScriptEditor::saveEditorSource()
{
    // The text goes to the script that is current at this moment; the editor does not remember
    // which script it was filled from.
    QTreeWidgetItem *item = m_ui->treeWidgetScripts->currentItem();
    HSCRIPT script = scriptOf(item);
    if (!script)
        return;
    QOstrixString source(m_ui->textEditEditor->toPlainText());
    HSTRING coreSource = source.coreString();
    // The core's change count tells whether setting the source made a difference: 4 before and 4
    // after writes nothing, 4 and 5 writes the file.
    uint64_t before = 0, after = 0;
    RC rc = ScriptQueryChangeCount(script, &before);
    if (!rc)
        rc = coreSource ? ScriptSetSource(script, coreSource) : RC_OUT_OF_MEMORY;
    if (!rc)
        rc = ScriptQueryChangeCount(script, &after);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // Only a changed source is written: leaving the editor is no edit.
    const QString path = item->data(0, RoleFilePath).toString();
    // A script without a file keeps its new source in the core script alone.
    if (path.isEmpty() || after == before)
        return;
    writeScriptFile(item, path);
}

bool ScriptEditor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->textEditEditor && event->type() == QEvent::FocusOut)
        guardSlot("ScriptEditor::eventFilter", statusBar(), [&] { saveEditorSource(); });
    // The event is passed on, so the editor still handles its loss of focus.
    return QMainWindow::eventFilter(watched, event);
}

void ScriptEditor::slotScriptInfoClicked()
{
    guardSlot("ScriptEditor::slotScriptInfoClicked", statusBar(), [&] {
        HSCRIPT script = scriptOf(m_ui->treeWidgetScripts->currentItem());
        if (!script)
            return;
        ScriptInfo *dialog = ensureScriptInfo();
        // The same dialog serves new scripts, so both the script and the flag are set each time
        // before it opens.
        dialog->setScript(script);
        dialog->setNewScript(false);
        dialog->open();
    });
}

void ScriptEditor::slotRemoveScript()
{
    guardSlot("ScriptEditor::slotRemoveScript", statusBar(), [&] {
        QTreeWidgetItem *item = m_ui->treeWidgetScripts->currentItem();
        HSCRIPT script = scriptOf(item);
        if (!script)
            return;
        QTreeWidgetItem *category = item->parent();
        QTreeWidgetItem *top = topLevelOf(item);
        if (top == m_global || top == m_downloaded) {
            const QString path = item->data(0, RoleFilePath).toString();
            // The file goes first: if the item were dropped and the file stayed, the next look at
            // the folder would list the script again. A file that is already gone is no obstacle.
            if (!path.isEmpty() && QFileInfo::exists(path) && !QFile::remove(path)) {
                reportFailure(tr("Script file '%1' could not be deleted").arg(path));
                return;
            }
            // A removed script is no longer offered by the documents.
            dropGlobalItem(item);
            emit sigGlobalScriptsChanged();
            return;
        }
        // Sent while the item still holds its reference, as deleting the item releases the script.
        if (top)
            emit sigGrammarRemoveScript(top->text(0), script);
        if (category && category->type() == KindCategory && category->childCount() == 1)
            delete category;
        else
            delete item;
    });
}

void ScriptEditor::slotContextMenuReq(QPoint point)
{
    guardSlot("ScriptEditor::slotContextMenuReq", statusBar(), [&] {
        QTreeWidgetItem *item = m_ui->treeWidgetScripts->itemAt(point);
        if (!item)
            return;
        QMenu menu(this);
        if (item->type() == KindScript) {
            // The actions work on the current item, so the item under the pointer is made current
            // before the menu opens.
            m_ui->treeWidgetScripts->setCurrentItem(item);
            menu.addAction(tr("Edit Script Info"), this, &ScriptEditor::slotScriptInfoClicked);
            menu.addAction(tr("Remove script"), this, &ScriptEditor::slotRemoveScript);
        } else {
            // Just a category has a type to offer. Other entries pass 0, which leaves the choice
            // to the dialog.
            const SCRIPT_TYPE type = item->type() == KindCategory ? categoryType(item) : SCRIPT_TYPE(0);
            m_ui->treeWidgetScripts->setCurrentItem(item);
            menu.addAction(tr("Add script"), this, [this, type] { slotAddScriptClicked(type); });
        }
        // The point counts from the tree's viewport, and the menu needs screen coordinates.
        menu.exec(m_ui->treeWidgetScripts->viewport()->mapToGlobal(point));
    });
}

// ------------------------------------------------------------ window

void ScriptEditor::keyPressEvent(QKeyEvent *event)
{
    // The modifiers must be exactly Ctrl, so Ctrl+Shift+W does not close the window. Other keys
    // are marked as ignored, which lets Qt offer them to the parent.
    if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier) {
        close();
        return;
    }
    event->ignore();
}

void ScriptEditor::showEvent(QShowEvent *event)
{
    guardSlot("ScriptEditor::showEvent", statusBar(), [&] {
        if (!m_classesLoaded) {
            // Set before loading, so a failed load is not repeated each time the window is shown.
            m_classesLoaded = true;
            loadClassDocumentation();
        }
        // The scan may have been done already, by a document asking for a collection before the
        // window was first shown.
        if (!m_scanned)
            scanScriptsFolder();
        // Sent each time the window is shown, unlike the two steps above, so the grammars' scripts
        // are asked for again.
        emit sigRequestGrammarsScriptCollection();
    });
    QMainWindow::showEvent(event);
}
