// Whether a grammar's scripts may run.  A downloaded grammar whose contents
// held scripts runs them only once the user agreed for those very contents;
// grammars the user wrote or opened from disk run theirs.  The answer belongs
// to the grammar as it was read (the SHA-256 of the bytes it was parsed
// from, which the grammar keeps), not to whatever its file holds by now.
// Any file with a downloaded grammar's contents is a downloaded grammar,
// whatever its name, folder or links, and so is any file a download was
// written to, whatever it holds now (DownloadLedger).  The origin belongs to
// the bytes from the first one received: every fetch notes the file it
// writes to before writing (FetchedFiles), so a file still arriving, or read
// through a descriptor of it, is a download too, and so is anything in the
// private temporary folder fetched bytes go to.  A grammar read from a
// download keeps that origin in memory (GrammarQueryFileOrigin).  While the
// record of downloads cannot be read, no grammar can be told to be the
// user's own: every grammar with scripts is asked about.
//
// The record is read again at each decision, also on a mapping thread,
// which never waits for a question: the binary document asks before the
// run, and afterwards about the grammars the run reached through grammar
// references and left without their scripts.
#ifndef TRELLAN_SCRIPTCONSENT_H
#define TRELLAN_SCRIPTCONSENT_H

#include "qogrammar.h"
#include "qoscript.h"

#include "Application/DownloadLedger.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class QWidget;

// A grammar as it was read.
struct GrammarContents {
    QString path;          // the file it was read from; empty for one made in this run
    QString sha256;        // of the bytes read; empty when it was not read from a file
    FileIdentity identity; // of the file the bytes were read from, as the reader had it open
    QUrl origin;           // the download the bytes came from, as kept with the grammar
    bool scripts = false;
    bool unknown = false; // what it is could not be told: never agreed to
    QString script;       // a global script's name: these are its file's contents

    // The grammar in memory; one with a file but no reading of it (its
    // contents unknown) counts as holding scripts.
    static GrammarContents of(HGRAMMAR grammar);
    // The file as it is now.
    static GrammarContents ofFile(const QString &path);
    bool operator==(const GrammarContents &other) const
    {
        return path == other.path && sha256 == other.sha256 && scripts == other.scripts && unknown == other.unknown &&
               identity.valid == other.identity.valid && identity.device == other.identity.device &&
               identity.inode == other.identity.inode && origin == other.origin && script == other.script;
    }
};

// The files fetched bytes are being written to, each noted before its first
// byte: a transfer's temporary file, and the save file a fetch stores it
// through, until it is removed or in place (where the record of downloads
// takes over).  Any thread may ask.
class FetchedFiles {
public:
    // Notes the open file, by its descriptor, under its name, while it lives.
    class Writing {
    public:
        Writing(int descriptor, const QString &path, const QUrl &origin);
        ~Writing();
        Writing(const Writing &) = delete;
        Writing &operator=(const Writing &) = delete;

    private:
        quint64 m_id = 0;
    };
    // The origin of a noted file with that identity or canonical path.
    static std::optional<QUrl> originOf(const FileIdentity &identity, const QString &canonicalPath);
    // Whether the file lies in the private temporary folder that fetches
    // write to: by its path (a removed file by its folder), or as the same
    // file as one there.
    static bool inFetchArea(const QString &path, const FileIdentity &identity);
};

// The global scripts as their files were read, known by what runs (the
// language and the source): a grammar that holds one, a data type a custom
// element was given from the Custom menu, runs a global script, the same
// after the grammar was saved and read again.  Any thread may ask.
class GlobalScriptFiles {
public:
    // The script was read from a file, or its file now holds it.
    static void note(HSCRIPT script, const GrammarContents &read);
    // The files read that hold what the script holds, each named after it.
    static QList<GrammarContents> of(HSCRIPT script);
};

class ScriptConsent {
public:
    // What makes a grammar a downloaded one.
    struct Download {
        QString key; // the ledger's key an answer is kept under; empty: none can be
        QUrl origin;
    };

    explicit ScriptConsent(std::shared_ptr<DownloadLedger> ledger) : m_ledger(std::move(ledger)) {}
    const std::shared_ptr<DownloadLedger> &ledger() const { return m_ledger; }
    // Whether the record of downloads can be read now, and why not.
    bool readable() const;
    QString problem() const;

    // The record that makes the grammar a downloaded one: one of its
    // contents (or contents the user agreed to under a record), else one of
    // its file (a file a download was written to, under its own name,
    // through a link, or under another name of the same file); else, with
    // no key (nothing an answer could be kept in), a file fetched in this
    // run, one in the fetches' temporary folder, one read through a
    // descriptor that leads to no file, or a grammar that keeps a download
    // origin; none for the user's own grammar, and none that the record
    // could tell while it cannot be read.
    std::optional<Download> downloadOf(const GrammarContents &grammar) const;
    // The user agreed for these contents.
    bool agreed(const QString &sha256) const;
    // Known not to be downloaded, or agreed for its contents.
    bool agreedTo(const GrammarContents &grammar) const;
    // A grammar with scripts that may be a download the user has not agreed
    // to run.
    bool needsConsent(const GrammarContents &grammar) const { return !agreedTo(grammar) && grammar.scripts; }

    // Where the scripts of a grammar in memory come from: the grammar as it
    // was read, then each global script file whose script it holds.  Its
    // scripts run only when each may.
    static QList<GrammarContents> sourcesOf(HGRAMMAR grammar);
    // The structure mapper's policy (FNSCRIPTPOLICY) over every source of
    // the grammar; the context is a ScriptConsent, which notes each source
    // whose scripts it refused.
    static RC mapperPolicy(void *context, HGRAMMAR grammar, bool *allowed);
    QList<GrammarContents> refused() const;

    // The SHA-256 of a file in hexadecimal; empty when it cannot be read.
    static QString fileSha256(const QString &path);
    // The same for the whole file open at the descriptor (also one open for
    // writing only), read from its start without moving its offset; empty
    // when it cannot be read.
    static QString descriptorSha256(int descriptor);
    // Whether a grammar file holds a script (every script of a grammar file,
    // an element's, a script element's or one of the grammar's own, is a
    // "script" element of its XML); what cannot be read is taken to.
    static bool grammarFileHasScripts(const QString &path);
    static bool descriptorHasScripts(int descriptor);

private:
    std::optional<Download> recorded(const DownloadLedger::State &state, const GrammarContents &grammar) const;
    bool agreedIn(const DownloadLedger::State &state, const QString &sha256) const;
    bool decide(const GrammarContents &grammar) const;

    std::shared_ptr<DownloadLedger> m_ledger;
    // What the mapping thread decided, by file, contents and record.
    mutable std::mutex m_lock;
    mutable QHash<QString, bool> m_decided;
    mutable QList<GrammarContents> m_refused;
};

// The threads whose questions about a download's scripts the GUI thread
// asks, while it serves events: a document's script run marks its worker
// for as long as it runs the script.  Any other thread that is not the GUI
// thread cannot ask: its questions are refused.
class ScriptQuestions {
public:
    class Asking {
    public:
        // stop: the run's stop flag; a question still waiting when it is set
        // is answered no.
        Asking(QPointer<QWidget> parent, const std::atomic<bool> *stop);
        ~Asking();
        Asking(const Asking &) = delete;
        Asking &operator=(const Asking &) = delete;

        QPointer<QWidget> parent;
        const std::atomic<bool> *stop;
        QHash<QString, bool> answers; // by contents, for this run
    };
    // This thread's mark, or null.
    static Asking *current();
};

#endif
