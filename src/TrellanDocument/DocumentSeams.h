// What the document windows take from other parts of the application: the
// installed grammars and the catalogue's Download menu (grammar library),
// the script editor's global script collections (which come with the
// script editor: until then there are none).  Each is one function here, so
// that the work that brings a part fills it and no window changes.
#ifndef TRELLAN_DOCUMENTSEAMS_H
#define TRELLAN_DOCUMENTSEAMS_H

#include "qortypes.h"
#include "qoscript.h"
#include "structuremapper.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QObject;
class QWidget;

namespace DocumentSeams {

// One installed format: the long name of its first name entry and the file
// path of its first grammar entry (formats without either are left out).
struct InstalledGrammar {
    QString name;
    QString path;
};

// The grammar library's installed formats, in the library's order.
QList<InstalledGrammar> installedGrammars();
// Rebuilds the Grammar > Download submenu from the formats catalogue.
void fillGrammarDownloadMenu(QMenu *menu);
// The script editor's collection of global scripts of a type, or null.
ScriptCollection *globalScriptCollection(SCRIPT_TYPE type);
// Tests put their own global scripts in the script editor's place (null:
// the script editor's again).
void setGlobalScriptCollections(ScriptCollection *(*provider)(SCRIPT_TYPE));

// Whether the scripts of a grammar (by its file) may run: a downloaded
// grammar's only with the user's consent to its present contents.  When
// they may not, asks the user (a yes is recorded) unless the user said no
// for these contents before and ask is false.  Without the grammar library
// every grammar's scripts run.
bool grammarScriptsMayRun(QWidget *parent, HGRAMMAR grammar, bool ask);
// The same before the grammar is mapped, for each source of its scripts: the
// grammar as it was read, and each global script it holds (a custom
// element's data type), as its file was read.
bool mappingScriptsMayRun(QWidget *parent, HGRAMMAR grammar, bool ask);
// Whether a script may run from a document with the grammar: one of the
// grammar's own (the very record, whatever its identifier) as the grammar's
// scripts; a global one (also one removed since a menu offered it) when it
// is the user's own, one read from a download only once the user agreed to
// its contents (asked, naming the address); any other never: whose it is
// cannot be told.  Without the grammar library every script runs.
bool grammarScriptMayRun(QWidget *parent, HGRAMMAR grammar, HSCRIPT script);
// Whether a script may run as a global script: one read from a download
// only once the user agreed to its contents (asked, naming the address);
// the user's own, and any script read from no global script's file, do.
bool globalScriptMayRun(QWidget *parent, HSCRIPT script);
// The address of the download a global script was read from (empty when the
// record holds none), also for a grammar's copy of one (a custom element's
// data type); none for the user's own.
std::optional<QUrl> globalScriptDownload(HSCRIPT script);
// Whether the collection holds the very script.
bool collectionHolds(ScriptCollection *collection, HSCRIPT script);
// The script's name, and for one of a download where it came from:
// "name (downloaded from host)".
QString scriptLabel(HSCRIPT script, bool *downloaded = nullptr);
// Names a menu entry so, one of a download marked for placeDownloadedLast.
void labelScriptEntry(QAction *entry, HSCRIPT script);
// The entries of downloaded scripts after the others, past a separator
// (owned by owner): none takes the place of the user's script of its name.
void placeDownloadedLast(QList<QAction *> &entries, QObject *owner);
// The same for the entries of a menu.
void placeDownloadedLast(QMenu *menu);
// What a mapping run asks on its thread: the policy and its context (the
// library's consent, which reads the record of downloads again at each
// grammar it is asked about), or none.
struct ScriptPolicy {
    FNSCRIPTPOLICY decide = nullptr;
    std::shared_ptr<const void> context;
};
ScriptPolicy mappingScriptPolicy();
// After a run with the policy: asks about the grammars whose scripts it left
// out other than the mapped one, which was asked about before the run (those
// a grammar reference reached), unless the user said no for their contents
// in this run and ask is false.  True when the user agreed to one: a run
// started now runs its scripts.
bool askAboutWithheldScripts(QWidget *parent, const ScriptPolicy &run, HGRAMMAR mapped, bool ask);

} // namespace DocumentSeams

#endif
