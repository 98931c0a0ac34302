// The window side of the grammar library: the per-user "Grammars" folder and
// the grammars installed in it, the core grammar registry that grammar
// documents create their grammars with, the catalogue of the grammar web
// site, and downloading grammars into the folder.  One instance, made on
// first use, deleted at shut-down.
//
// Downloads are checked before anything is written: https only, a plain file
// name ending in ".grammar", from the grammar site (another site only when
// the user confirms), a readable grammar; an installed grammar of the same
// name is replaced only when the user says so.  Downloaded grammars are
// recorded with their origin in the ledger of downloads (DownloadLedger),
// and their scripts may run only once the user agreed for their contents
// (mayRunScripts, askToRunScripts); so may those of the grammars scripts
// map (the mapper policy of scripts' own mappers), and what a script writes
// from a downloaded grammar is recorded as a download too.
#ifndef TRELLAN_GRAMMARMANAGER_H
#define TRELLAN_GRAMMARMANAGER_H

#include "Application/DownloadManager.h"

#include "formatsreader.h"
#include "grammarmgr.h"
#include "qogrammar.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class DownloadLedger;
class QFileInfo;
class FolderWatch;
class ScriptConsent;
struct GrammarContents;
class QMenu;
class QThreadPool;
class QWidget;
struct FileIdentity;

// One installed grammar file, as its header describes it.
struct InstalledGrammar {
    QString path;       // absolute, in the Grammars folder
    QString name;       // the grammar's name
    QString uti;        // empty when it has none
    QString extensions; // as the grammar lists them (blanks or commas between)
    QDateTime modified; // of the file when it was read
    qint64 size = 0;
};

// What was recorded of a file about to be written, to be taken back should
// the bytes not take its place.
struct DownloadRecord {
    QString key; // empty: nothing was recorded
    QString sha256;
};

// One grammar the catalogue offers.
struct CatalogueGrammar {
    QString name;       // the long name of the format's first name entry
    QStringList extensions;
    QUrl url;           // of its first grammar entry, resolved against the catalogue's address
};

class GrammarManager : public QObject
{
    Q_OBJECT
public:
    static GrammarManager *instance();
    static bool exists();
    // The registry of the instance (made when needed).
    static GrammarMgr *grammarMgr();
    static void deleteInstance();

    // "Grammars" below the per-user data folder, made when missing.
    static QDir grammarsFolder();
    // The grammar web site: the setting "GrammarSite"; when unset, the
    // environment's TRELLAN_GRAMMAR_SITE; else the built-in default.  Only
    // an https address with a host counts.
    static QUrl grammarSite();
    static void setGrammarSite(const QUrl &site); // an empty URL removes the setting
    static QUrl defaultGrammarSite();
    // The ledger of downloads and the user's script consent, and the record
    // of earlier versions it takes over.
    static QString downloadsRecordPath();
    static QString legacyDownloadsRecordPath();
    const std::shared_ptr<DownloadLedger> &ledger() const { return m_ledger; }
    // Why no download may be stored now (the ledger cannot be read); empty
    // when downloads may be stored.
    QString downloadsRefusal() const;

    FormatsList *installedFormats() const { return m_installedFormats; }
    FormatsList *remoteFormats() const { return m_remoteFormats; }
    QList<InstalledGrammar> installedGrammars() const { return m_installed; }
    QList<CatalogueGrammar> catalogueGrammars() const;
    bool catalogueArrived() const { return m_remoteFormats != nullptr; }
    // Why the catalogue is missing: empty while it is on its way or arrived.
    QString catalogueError() const { return m_catalogueError; }

    // The first installed grammar (in the order they were added) listing the
    // extension; empty when none.
    QString installedGrammarPath(const QString &extension) const;
    // The first catalogue grammar listing the extension; empty when none or
    // before the catalogue arrived.
    QUrl remoteGrammarUrl(const QString &extension) const;
    // The URL text of the first grammar entry of the first format of the list
    // that lists the extension; empty when none.
    static QString findGrammarForExtension(FormatsList *list, const QString &extension);

    // Reads one grammar file's header into the installed list (replacing the
    // entry of the same path), on another thread while the window goes on
    // drawing.  False when it is no readable grammar.  Installed grammars are
    // listed by their headers, which read quickly; each new or changed file
    // is then read whole off the GUI thread, and one that does not read whole
    // (a damaged file whose header reads well) leaves the list until the file
    // changes.
    bool addGrammarFile(const QString &path);
    // Brings the installed list in line with the folder: new files are read,
    // changed ones read again (on another thread, while the window goes on
    // drawing), removed ones dropped.  Emits installedGrammarsChanged when
    // the list changed.
    void loadInstalledGrammars();
    // Whether the files listed so far have all been read whole.
    bool installedGrammarsChecked() const;
    // Rebuilds a Download menu: the catalogue's grammars not installed by
    // name, or one disabled entry that says why there are none.
    void fillGrammarDownloadMenu(QMenu *menu);
    // Fetches the catalogue (once at construction; again on request).
    void requestCatalogue();

    // finished(true, installed path) or finished(false, reason); called
    // exactly once, at once for a refused address.
    using DownloadFinished = std::function<void(bool succeeded, const QString &fileOrReason)>;
    void downloadGrammar(const QUrl &url, DownloadFinished finished = DownloadFinished());
    // Installs a downloaded grammar file under the name: checks that it is a
    // readable grammar, asks before replacing an installed file of that name,
    // writes through a save file, records its origin.  The installed path, or
    // empty with *reason.
    QString installDownloadedGrammar(const QString &sourcePath, const QString &fileName, const QUrl &origin,
                                     QString *reason);
    QString lastDownloadError() const { return m_lastDownloadError; }
    // Records a file that fetched bytes are about to be written to (by a
    // download of any kind), with the SHA-256 of what will be written and
    // the file's identity: before the first byte.  False, with *reason, when
    // the record could not be written: the bytes must not be stored then.
    bool recordFetchedFile(const QString &path, const QUrl &origin, const QString &sha256, const FileIdentity &identity,
                           QString *reason);
    // Stores a fetched file at the target (FetchedFileStore), recorded as a
    // download of the origin.  False, with *reason, when the target is as it
    // was.
    bool storeFetchedFile(const QString &sourcePath, const QString &target, const QUrl &origin, QString *reason);
    // Records a file about to be written from a grammar read from a download
    // as a download of the same origin, with the bytes that are to take its
    // place (the complete file open at the descriptor) and the answer given
    // for what was read; *written gets what was recorded, for restoreRecord
    // should they not take it.  True, recording nothing, for the user's own
    // grammar; false, with *reason, when the record could not be written
    // (or, while the ledger cannot be read, for bytes that hold scripts).
    bool recordWrittenGrammar(const QString &path, HGRAMMAR grammar, int descriptor, DownloadRecord *written,
                              QString *reason);
    // The bytes recorded did not take the file's place: the file is what it
    // was.  False, with *reason, when that could not be recorded.
    bool restoreRecord(const DownloadRecord &record, QString *reason);
    // Keeps with a grammar just read the origin of the download it was read
    // from, so that it stays one whatever happens to the file.
    void keepOrigin(HGRAMMAR grammar) const;
    // The limits of grammar downloads (the catalogue's are its own).
    DownloadOptions &grammarDownloadOptions() { return m_grammarOptions; }
    DownloadOptions &catalogueDownloadOptions() { return m_catalogueOptions; }

    // Scripts of a grammar may run unless it is a downloaded one and the user
    // has not agreed for its contents: a file's as it is now, a grammar's in
    // memory as it was read (GrammarContents).  A file is a downloaded
    // grammar when it holds a download's contents, or is the file a download
    // was installed as (through any link or name).
    bool isDownloadedGrammar(const QString &grammarPath) const;
    QUrl downloadOrigin(const QString &grammarPath) const;
    // The address of the download a file was read from (empty when the
    // record holds none); none for the user's own, and none that the record
    // could tell while it cannot be read.
    std::optional<QUrl> downloadedFrom(const GrammarContents &read) const;
    bool mayRunScripts(const QString &grammarPath) const;
    bool mayRunScripts(HGRAMMAR grammar) const;
    bool mayRunScripts(const GrammarContents &grammar) const;
    void setScriptsAllowed(const QString &grammarPath, bool allowed);
    // The answer holds for this session at once; its record is appended on
    // a thread of its own, and one that cannot be made is said over the
    // window (why, and that it holds until the program ends).
    void setScriptsAllowed(const GrammarContents &grammar, bool allowed);
    void setScriptsAllowed(const GrammarContents &grammar, bool allowed, QWidget *window);
    // Answers whose record is still being appended.
    int answersRecording() const { return m_answersRecording; }
    // mayRunScripts, else asks the user and records a yes.  Contents that
    // cannot be told (a grammar not read from its file) are refused unasked:
    // no answer could be kept for them.
    bool askToRunScripts(QWidget *parent, const QString &grammarPath);
    bool askToRunScripts(QWidget *parent, const GrammarContents &grammar);
    // Whether the grammar's scripts may run now: without a question when it
    // needs no consent, or when the user said no for its contents in this
    // run and ask is false; else asks.
    bool scriptsMayRun(QWidget *parent, const GrammarContents &grammar, bool ask);
    // A global script read from a file (its contents as read) may run: the
    // user's own does at once; one read from a download only once the user
    // agreed for its contents, asked naming the address as for a downloaded
    // grammar's scripts.  name: the script's own, which the question names
    // beside its file's.
    bool globalScriptMayRun(QWidget *parent, const GrammarContents &script, const QString &name);
    // The consent over the ledger, which reads it again at each question:
    // a mapping run asks it on its thread.
    std::shared_ptr<const ScriptConsent> scriptConsent() const;

signals:
    void grammarDownloaded(QString &grammarFileName);
    // The decoded path of the failed URL.
    void grammarDownloadFailed(QString &grammarFileName);
    void grammarDownloadError(QUrl url, QString reason);
    void installedGrammarsChanged();
    void catalogueChanged();

public slots:
    void downloadGrammarSlot(QUrl &grammarUrl);

private:
    GrammarManager();
    ~GrammarManager() override;
    void rebuildInstalledFormats();
    bool isKnownDamaged(const QFileInfo &file) const;
    void checkInstalledGrammars();
    void installedGrammarsRead();
    void catalogueDownloaded(const DownloadResult &result);
    // The catalogue read (none: it could not be read).
    void catalogueRead(FormatsList *list, const QUrl &url);
    QString noDownloadsReason() const;
    void grammarFetched(const DownloadResult &result, const QString &fileName);
    // installDownloadedGrammar once the file is known to read as a grammar.
    QString installCheckedGrammar(const QString &sourcePath, const QString &fileName, const QUrl &origin,
                                  QString *reason);
    void finishDownload(const QUrl &url, bool succeeded, const QString &fileOrReason);
    bool confirmForeignSite(const QUrl &url) const;
    void recordAnswer(std::function<bool(QString *)> record, const QString &sha256, bool yes, const QString &name,
                      QWidget *window);
    void answerNotRemembered(QWidget *window, const QString &name, const QString &reason);
    // askToRunScripts for a grammar (scriptName empty) or a global script.
    bool askToRun(QWidget *parent, const GrammarContents &contents, const QString &scriptName);

    GrammarMgr *m_grammarMgr = nullptr;
    FormatsList *m_remoteFormats = nullptr;
    FormatsList *m_installedFormats = nullptr;
    QUrl m_catalogueUrl;
    QString m_catalogueError;
    QList<InstalledGrammar> m_installed;
    QHash<QUrl, QList<DownloadFinished>> m_waiting;
    QString m_lastDownloadError;
    DownloadOptions m_grammarOptions;
    DownloadOptions m_catalogueOptions;
    std::shared_ptr<DownloadLedger> m_ledger;
    QSet<QString> m_declined; // the SHA-256 of contents the user said no for in this run
    QThreadPool *m_recorder = nullptr; // one thread: answers are recorded in order
    int m_answersRecording = 0;
    FolderWatch *m_folderWatch = nullptr;
    // Files read whole, and those that did not read whole, each with the
    // time and size of the file read.
    QHash<QString, InstalledGrammar> m_readWhole;
    QHash<QString, InstalledGrammar> m_damaged;
    QFutureWatcher<QList<InstalledGrammar>> *m_checking = nullptr;
    QList<InstalledGrammar> m_checked; // what the running check reads
    bool m_checkAgain = false;
    // The folder's headers being read, and a look at the folder asked for meanwhile.
    bool m_scanning = false;
    bool m_scanAgain = false;
};

// A Download-menu entry: triggering it asks the library for its grammar.
class GrammarDownloadAction : public QAction
{
    Q_OBJECT
public:
    explicit GrammarDownloadAction(QObject *parent = nullptr);
    void setUrl(const QUrl &url) { m_url = QUrl(url.toString()); }
    QUrl url() const { return m_url; }

signals:
    void downloadGrammar(QUrl &url);

public slots:
    void requestDownload();

private:
    QUrl m_url;
};

#endif
