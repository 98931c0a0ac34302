// Whether a grammar's scripts may run.  A downloaded grammar whose contents
// held scripts runs them only once the user agreed for those very contents;
// grammars the user wrote or opened from disk run theirs.  The answer belongs
// to the grammar as it was read (the SHA-256 of the bytes it was parsed
// from, which the grammar keeps), not to whatever its file holds by now.
// Any file with a downloaded grammar's contents is a downloaded grammar,
// whatever its name, folder or links, and so is the file a download was
// installed as, whatever it holds now.  The origin belongs to the bytes from
// the first one received: every fetch notes the file it writes to before
// writing (FetchedFiles), so a file still arriving, or read through a
// descriptor of it, is a download too, and so is anything in the private
// temporary folder fetched bytes go to.  A grammar read from a download keeps
// that origin in memory (GrammarQueryFileOrigin).
//
// A mapping run takes a snapshot of the library's records when it starts and
// asks it on the mapping thread, which never waits for a question: the
// binary document asks before the run, and afterwards about the grammars the
// run reached through grammar references and left without their scripts.
#ifndef TRELLAN_SCRIPTCONSENT_H
#define TRELLAN_SCRIPTCONSENT_H

#include "qogrammar.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <mutex>
#include <optional>

// The same file: device and inode, links followed.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool valid = false;

    static FileIdentity of(const QString &path);
    static FileIdentity ofDescriptor(int descriptor);
    bool operator==(const FileIdentity &other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode;
    }
};

// The path with its links resolved; a file not there (removed, or about to
// be written) by its folder's.  Empty when the folder is not there either.
QString resolvedPath(const QString &path);

// A grammar as it was read.
struct GrammarContents {
    QString path;   // the file it was read from; empty for one made in this run
    QString sha256; // of the bytes read; empty when it was not read from a file
    FileIdentity identity; // of the file the bytes were read from, as the reader had it open
    QUrl origin;           // the download the bytes came from, as kept with the grammar
    bool scripts = false;
    bool unknown = false; // what it is could not be told: never agreed to

    // The grammar in memory; one with a file but no reading of it (its
    // contents unknown) counts as holding scripts.
    static GrammarContents of(HGRAMMAR grammar);
    // The file as it is now.
    static GrammarContents ofFile(const QString &path);
    bool operator==(const GrammarContents &other) const
    {
        return path == other.path && sha256 == other.sha256 && scripts == other.scripts && unknown == other.unknown &&
               identity.valid == other.identity.valid && identity.device == other.identity.device &&
               identity.inode == other.identity.inode && origin == other.origin;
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

class ScriptConsent {
public:
    // One record of a downloaded grammar.
    struct Download {
        QString key; // the record's group
        QUrl origin;
        QString sha256;  // of the file as it was installed
        QString allowed; // the contents the user agreed to run the scripts of; empty: none
        QString path;    // the installed file, links resolved; empty when it is gone
        FileIdentity identity;
    };

    explicit ScriptConsent(QList<Download> downloads = {}) : m_downloads(std::move(downloads)) {}
    const QList<Download> &downloads() const { return m_downloads; }

    // The record that makes the grammar a downloaded one: one of its
    // contents, else one of its file (the installed file under its own name,
    // through a link, or under another name of the same file); else, with
    // no key (nothing an answer could be kept in), a file fetched in this
    // run, one in the fetches' temporary folder, one read through a
    // descriptor that leads to no file, or a grammar that keeps a download
    // origin; none for the user's own grammar.
    std::optional<Download> downloadOf(const GrammarContents &grammar) const;
    // The user agreed for these contents.
    bool agreed(const QString &sha256) const;
    // Not downloaded, or agreed for its contents.
    bool agreedTo(const GrammarContents &grammar) const;
    // A downloaded grammar with scripts the user has not agreed to run.
    bool needsConsent(const GrammarContents &grammar) const { return !agreedTo(grammar) && grammar.scripts; }

    // The structure mapper's policy (FNSCRIPTPOLICY); the context is a
    // ScriptConsent, which notes each grammar whose scripts it refused.
    static RC mapperPolicy(void *context, HGRAMMAR grammar, bool *allowed);
    QList<GrammarContents> refused() const;

    // The SHA-256 of a file in hexadecimal; empty when it cannot be read.
    static QString fileSha256(const QString &path);
    // The same for the whole file open at the descriptor, read from its
    // start without moving its offset; empty when it cannot be read.
    static QString descriptorSha256(int descriptor);
    // Whether a grammar file holds a script (every script of a grammar file,
    // an element's, a script element's or one of the grammar's own, is a
    // "script" element of its XML).
    static bool grammarFileHasScripts(const QString &path);

private:
    bool decide(const GrammarContents &grammar) const;

    QList<Download> m_downloads;
    // What the mapping thread decided, by file and contents.
    mutable std::mutex m_lock;
    mutable QHash<QString, bool> m_decided;
    mutable QList<GrammarContents> m_refused;
};

#endif
