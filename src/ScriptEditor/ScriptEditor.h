// The script editor window: every script by type (the global scripts, one
// file each in the Scripts folder, and the scripts of each open grammar), the
// source of the selected script, commands to add, describe and remove
// scripts, and a browser of the scripting module's classes.  Scripts are run
// from the documents, never from here.
//
// The global scripts follow their folder: files copied in, changed, renamed
// or removed by other programs show without a restart.  A global script that
// leaves the list stays alive until the editor goes, as windows may still
// point to it (a menu that is open, a run under way).
//
// A global script read from a download (the record of downloads knows the
// file, or its bytes) is listed apart, under "Downloaded", never among the
// user's own; each keeps what it was read from (the file's identity and the
// SHA-256 of the bytes parsed), which decides whether it may run.  What the
// editor writes of a downloaded script stays a download of its address.
#ifndef TRELLAN_SCRIPTEDITOR_H
#define TRELLAN_SCRIPTEDITOR_H

#include "Application/DocumentController.h"
#include "Helpers/MetaTypes.h"
#include "LogModel/LogView.h"
#include "ScriptEditor/ScriptClassDoc.h"

#include "log.h"
#include "qogrammar.h"
#include "qoscript.h"

#include <QHash>
#include <QMainWindow>
#include <QUrl>

#include <memory>
#include <optional>

class FolderWatch;
struct GrammarContents;
class TrellanDocument;
class LogModel;
class QTreeWidgetItem;
class ScriptInfo;
class ScriptManager;

namespace Ui {
class ScriptEditor;
}

// The message pane over the editor's messages; not placed in the window.
class LogViewStdout : public LogView
{
    Q_OBJECT
public:
    using LogView::LogView;
};

class ScriptEditor : public QMainWindow
{
    Q_OBJECT
public:
    // Item kinds of the scripts tree (QTreeWidgetItem types) and their data roles.
    enum ItemKind {
        KindCategory = 1000,
        KindGlobal = 1001,
        KindGrammar = 1002,
        KindScript = 1003,
        KindDownloaded = 1004 // the global scripts read from downloads
    };
    enum ClassKind { KindClass = 1000, KindMethod = 1001 };
    enum Role {
        RoleScript = Qt::UserRole, // 256: HSCRIPT
        RoleFilePath = 257,        // global scripts: their file
        RoleScriptType = 258,      // categories
        RoleGrammar = 259,         // grammar entries
        RoleClassDoc = 260,        // class browser: a class
        RoleMethodDoc = 261,       // class browser: a method
        RoleOrigin = 262           // downloaded global scripts: the address
    };

    explicit ScriptEditor(QWidget *parent = nullptr);
    ~ScriptEditor() override;

    // The global scripts of a type 1-7, filled from the Scripts folder on
    // first use; null for another type or when it cannot be made (reported).
    ScriptCollection *scriptCollection(SCRIPT_TYPE scriptType);
    // Whether the very script was a global one the user removed since (a
    // menu that showed it may still run it).
    bool wasGlobalScript(HSCRIPT script) const { return m_retired.contains(script); }
    // What a global script (listed or retired) was read from; false for one
    // made in this run, or no global script.
    bool globalScriptSource(HSCRIPT script, GrammarContents *read) const;
    // Throws std::runtime_error for a type outside 0-7.
    static QString scriptTypeName(SCRIPT_TYPE type);

    Ui::ScriptEditor *form() const { return m_ui.get(); }
    QTreeWidgetItem *globalItem() const { return m_global; }
    QTreeWidgetItem *downloadedItem() const { return m_downloaded; }
    ScriptInfo *scriptInfo() const { return m_scriptInfo; }
    Log *log() const { return m_log; }
    LogModel *logModel() const { return m_logModel.get(); }
    const QList<ScriptClassDocPtr> &classDocs() const { return m_classDocs; }

signals:
    void sigRequestGrammarsScriptCollection();
    void sigGrammarAddScript(QString grammarName, HSCRIPT script);
    void sigGrammarRemoveScript(QString grammarName, HSCRIPT script);
    void sigScriptNameChanged(HSCRIPT script, QString scriptNewName);
    void sigProcResultsScriptAdded(HGRAMMAR nextCreatedScriptIsResultScriptGrammar, HSCRIPT script);
    // Global scripts came or went: what lists them is made again.
    void sigGlobalScriptsChanged();

public slots:
    void slotGrammarOpened(HGRAMMAR grammar);
    void slotGrammarsScriptCollection(GrammarScriptCollections grammarsScriptCollection);
    void slotGrammarClosed(HGRAMMAR grammar);
    void slotGrammarNameChanged(TrellanDocument *doc, QString newName);
    void slotGrammarRenamed(HGRAMMAR grammar, QString newName);
    void slotCreateResultsScript(HGRAMMAR grammar);
    void slotAddScriptClicked(SCRIPT_TYPE scriptType);
    void slotAddScriptClicked();
    void slotScriptInfoClicked();
    void slotRemoveScript();
    void slotScriptAdded(HSCRIPT script, HGRAMMAR hGrammar);
    void slotScriptEdited(HSCRIPT script);
    void slotScriptAdded(QString scriptFileName);
    void slotScriptItemPressed(QTreeWidgetItem *item, int column);
    void slotScriptsCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void slotClassItemPressed(QTreeWidgetItem *item, int column);
    void slotClassesCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void slotContextMenuReq(QPoint point);
    void slotScriptItemChanged(QTreeWidgetItem *item, int col);
    void slotScriptsItemDoubleClicked(QTreeWidgetItem *item, int col);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void scanScriptsFolder();
    // The folder changed: the list takes what its files are now.
    void followScriptsFolder();
    // The global scripts' items brought in line with the folder's files;
    // true when the list changed.
    bool followGlobalScripts();
    // The collection of global scripts of a type, made when missing; never
    // lists the folder (which would replace the tree's items under a caller).
    ScriptCollection *collectionOf(SCRIPT_TYPE scriptType);
    // The script files of the Scripts folder (no links), by name.
    QStringList scriptFiles() const;
    // The global script read from the file, or null (reported); *read gets
    // what it was read from.
    Script *readScriptFile(const QString &path, GrammarContents *read);
    // The address of the download the file read is, or none: the user's own.
    std::optional<QUrl> downloadOrigin(const GrammarContents &read) const;
    // Writes a global script's file; one listed as downloaded stays a
    // download of its address.  False when it was not written (reported).
    bool writeScriptFile(QTreeWidgetItem *item, const QString &path);
    // Shows the entry of downloaded scripts only while it lists any.
    void showDownloadedEntry();
    // Lists the file as it is now in place of its item (none: not listed
    // yet); true when the list changed.
    bool followScriptFile(const QString &path, QTreeWidgetItem *item);
    // The items of the global scripts, category by category.
    QList<QTreeWidgetItem *> globalScriptItems() const;
    QTreeWidgetItem *globalItemOf(const QString &path) const;
    // Takes a global script off the list (and out of its collection).
    void dropGlobalItem(QTreeWidgetItem *item);
    QTreeWidgetItem *addScriptItem(HSCRIPT script, QTreeWidgetItem *category, const QString &path);
    QTreeWidgetItem *findOrCreateCategory(QTreeWidgetItem *parent, SCRIPT_TYPE type);
    void addGrammarEntry(HGRAMMAR grammar, const QList<ScriptCollection *> &collections);
    void loadClassDocumentation();
    void showScriptOf(QTreeWidgetItem *item);
    void showClassPage(QTreeWidgetItem *item);
    void saveEditorSource();
    // A global script's file follows its name: moved, never over another file.
    void moveScriptFile(QTreeWidgetItem *item, const QString &name);
    // Writes a new global script to a free file for its name; the path or empty.
    QString createScriptFile(HSCRIPT script, const QString &name);
    ScriptInfo *ensureScriptInfo();
    static QTreeWidgetItem *topLevelOf(QTreeWidgetItem *item);
    static HSCRIPT scriptOf(const QTreeWidgetItem *item);
    static QString scriptName(HSCRIPT script);
    void reportFailure(const QString &text);

    std::unique_ptr<LogModel> m_logModel;
    std::unique_ptr<LogViewStdout> m_logView;
    std::unique_ptr<Ui::ScriptEditor> m_ui;
    QTreeWidgetItem *m_global = nullptr;
    QTreeWidgetItem *m_downloaded = nullptr;
    ScriptCollection *m_collections[8] = {};
    Log *m_log = nullptr;
    LogSrc *m_logSrc = nullptr;
    ScriptInfo *m_scriptInfo = nullptr;
    QList<ScriptClassDocPtr> m_classDocs;
    bool m_classesLoaded = false;
    HGRAMMAR m_pendingGrammar = nullptr;
    bool m_scanned = false;
    bool m_scanning = false;
    ScriptManager *m_scriptManager = nullptr;
    FolderWatch *m_folderWatch = nullptr;
    QList<HSCRIPT> m_retired; // one reference each, released with the editor
    // What each global script read from a file, listed or retired, was read from.
    QHash<HSCRIPT, GrammarContents> m_read;
};

#endif
