// The record of downloads: a ledger that only grows.  Every fetch appends the
// file it wrote, the SHA-256 of the bytes and the file's identity, so any
// file that holds a download's bytes, or is a file a download was written
// to, stays a download whatever later arrives under the same name.  The
// user's answers about a download's scripts are appended as well.
//
// One line per event, each field percent-encoded, so that no address or
// name can change how the file is read (DownloadLedgerFormat).  Appends are
// made under a lock on a file beside it, which every running copy takes,
// and are synced before they count.  The ledger is read again whenever it
// changed, at each question asked of it, from any thread (the window's has
// it read on another): only what was appended since, put on what was read
// before without copying it (DownloadLedgerIndex), so a long ledger costs a
// decision no more than a short one, and any ledger is read in time linear
// in its length.  Reading is all a decision may wait for: an append holds no
// lock of this object while it waits for the file's lock, writes or syncs.
// A ledger that exists but cannot be read or parsed is never written: the
// state says why, and every append is refused until it can be read.
//
// The record of earlier versions (DownloadedGrammars.ini) is taken over,
// unchanged in meaning, by the first append; until then it is read in the
// ledger's place.
#ifndef TRELLAN_DOWNLOADLEDGER_H
#define TRELLAN_DOWNLOADLEDGER_H

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct LedgerAnswer;
struct LedgerFetch;
struct LedgerLayer;
class LedgerText;

// The same file: device and inode, links followed, and the time the file was
// made where the file system tells it.  A removed file's number goes to the
// next new file: the birth time tells the two apart.  Where either side does
// not know it (a file system without birth times, a record made before they
// were kept), device and inode decide alone.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 bornSeconds = 0;
    quint32 bornNanoseconds = 0;
    bool valid = false;
    bool bornKnown = false;

    static FileIdentity of(const QString &path);
    static FileIdentity ofDescriptor(int descriptor);
    bool operator==(const FileIdentity &other) const
    {
        if (!valid || !other.valid || device != other.device || inode != other.inode)
            return false;
        return !bornKnown || !other.bornKnown ||
               (bornSeconds == other.bornSeconds && bornNanoseconds == other.bornNanoseconds);
    }
};

// The path with its links resolved; a file not there (removed, or about to
// be written) by its folder's.  Empty when the folder is not there either.
QString resolvedPath(const QString &path);

class DownloadLedger {
public:
    // Where the record ended after an append of this process: its file and
    // length.  end < 0: no append.
    struct Mark {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 end = -1;
    };

    // One fetch: bytes that were written to the file the key names.
    struct Entry {
        QString key; // "grammars/<name in the Grammars folder>" or "files/<absolute path>"
        QUrl origin;
        QString sha256;        // of the bytes written; empty when not known
        FileIdentity identity; // of the file they were written to
        // False when the bytes never took the file's place: they stay a
        // download's, the file stays what it was.
        bool placed = true;
    };

    // What the ledger held when it was read: shared by every thread that
    // holds it, never changed (a later reading makes another).
    class State {
    public:
        bool readable = true;
        QString problem;        // why it cannot be read
        quint64 generation = 0; // changes whenever what was read changed

        // The latest entry that wrote to that very file, one that took its
        // place before one that did not.
        std::optional<Entry> written(const FileIdentity &file) const;
        // The latest entry of the key that took its place.
        std::optional<Entry> current(const QString &key) const;
        // The latest fetch of those contents, whatever file they went to.
        std::optional<Entry> latestOf(const QString &sha256) const;
        // The keys the user agreed to the contents under, in order (those
        // whose line can be read back).
        QStringList keysAgreed(const QString &sha256) const;
        bool agreed(const QString &sha256) const;
        // The contents the user agreed to under the key.
        QSet<QString> agreedUnder(const QString &key) const;
        // Every entry, in the ledger's order: a look at all of it, which
        // costs as much as the ledger is long (no decision asks for it).
        QList<Entry> entries() const;
        int entryCount() const;
        // Whether this reading holds what was appended up to the mark.
        bool covers(const Mark &mark) const;

    private:
        friend class DownloadLedger;
        Mark m_read; // the file read, and where its last whole line ends
        // The fetch as its line says; what cannot be read back has no key,
        // address or contents but is one still.
        Entry entryOf(const LedgerFetch &fetch) const;
        // Whether the fetch's line names that very key (or cannot be read).
        bool hasKey(const LedgerFetch &fetch, const QByteArray &key) const;
        // each(answer) for the answers in force for the contents, the
        // latest first, until it says no more.
        template <typename Each> void forEachAnswerFor(const QString &sha256, Each &&each) const;
        std::shared_ptr<const LedgerText> m_text;
        std::vector<std::shared_ptr<const LedgerLayer>> m_layers;
    };

    DownloadLedger(const QString &path, const QString &legacyPath, const QString &grammarsFolder);
    ~DownloadLedger();

    QString path() const { return m_path; }
    QString legacyPath() const { return m_legacyPath; }
    QString lockPath() const { return m_path + QStringLiteral(".lock"); }

    // What the ledger holds now (read again when the file changed).
    std::shared_ptr<const State> state() const;

    // Appends; false, with *reason, when nothing was recorded.
    bool recordFetch(const Entry &entry, const QString &allowed, QString *reason);
    bool recordConsent(const QString &key, const QString &sha256, QString *reason);
    bool recordWithdrawal(const QString &sha256, QString *reason);
    // The bytes of the latest fetch of that key and SHA-256 did not take the
    // file's place.
    bool recordUnplaced(const QString &key, const QString &sha256, QString *reason);

    // Keys.  Empty when no record can be kept for the path.
    QString grammarKey(const QString &path) const; // a file directly in the Grammars folder, by its name
    static QString fileKey(const QString &path);   // any file, by its absolute path
    // The file a key names now; empty when the key names none.
    QString keyPath(const QString &key) const;

    // The user's answers in this run, which hold whether or not they could
    // be recorded (while the ledger cannot be read or appended, or before
    // the record is made): a yes or a no for contents.
    void answerForSession(const QString &sha256, bool yes);
    // The answer in force for a decision made on that reading of the
    // ledger: none once the reading holds the answer's record.
    std::optional<bool> sessionAnswer(const QString &sha256, const State &state) const;
    // The answer was recorded up to the mark: a reading that holds it
    // decides from then on (unless another answer was given since); one
    // made before still takes the answer.
    void forgetSessionAnswer(const QString &sha256, bool yes, const Mark &recorded);
    // Where the last append made on this thread ended.
    static Mark lastAppendOnThisThread();

    // How long an append waits for another copy's lock; never on the GUI
    // thread (answers are recorded on a thread of their own).
    static constexpr int kLockWaitMs = 10000;

    // The lock appends take; held while it lives.  held() is false when it
    // could not be had within the time (another copy keeps it) or not at all.
    class Lock {
    public:
        explicit Lock(const QString &lockPath, int waitMs = kLockWaitMs);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;
        bool held() const { return m_descriptor >= 0; }
        QString error() const { return m_error; }

    private:
        int m_descriptor = -1;
        QString m_error;
    };

    // The ledger, header and all, that an earlier version's record means;
    // false, with why, when it cannot be parsed.
    static bool legacyLines(const QByteArray &text, QByteArray *ledger, QString *problem);
    // Tests: called as a ledger starts reading its record, on the thread
    // that reads it.  Null unsets it.
    static void setReadHook(void (*hook)());

private:
    struct Seen;
    bool append(const QByteArray &lines, QString *reason);
    bool createFromLegacy(QString *reason);
    // state() with m_reading held; *complete gets where the ledger's last whole
    // line ends (what an append may follow).
    std::shared_ptr<const State> refresh(qint64 *complete) const;
    // With m_reading held: whether the file read last is there as it was
    // read (by its status alone).
    bool unchanged() const;

    QString m_path;
    QString m_legacyPath;
    QString m_grammarsFolder;
    // Held while the ledger is read and its state replaced, never while it
    // is written, synced or its lock waited for: a decision waits for a
    // reading at most.
    mutable std::mutex m_reading;
    mutable std::mutex m_answersLock;
    mutable std::shared_ptr<const State> m_state;
    mutable std::unique_ptr<Seen> m_seen;
    mutable quint64 m_generation = 0;
    struct SessionAnswer {
        bool yes = false;
        Mark recorded; // end < 0: not recorded yet
    };
    QHash<QString, SessionAnswer> m_sessionAnswers;
};

#endif
