// What the ledger's lines make, kept so that a decision looks things up and
// never searches, and so that lines appended later are added without copying
// what was read before: a stack of layers, each what a run of consecutive
// lines made, the newest on top.  A layer never changes once made, so a
// state of the ledger is its list of layers, shared by every thread that
// holds it.  A new layer is merged with the one below it while that one is
// not more than twice as long: a few layers at any time, and each line is
// copied a few times at most however long the ledger grows.
//
// A layer keeps of each fetch only what decisions look at (its contents,
// its file and a hash of its key) and where its line is; the texts are read
// from the line when an entry is asked for, and what cannot be read back
// still counts as a download.  Fetches are looked up in open tables of
// their indices: a line read allocates nothing of its own.
#ifndef TRELLAN_DOWNLOADLEDGERINDEX_H
#define TRELLAN_DOWNLOADLEDGERINDEX_H

#include "Application/DownloadLedger.h"

#include "blockmemory.h"

#include <QByteArray>
#include <QSet>

#include <memory>
#include <string>
#include <vector>

// A SHA-256 as its bytes.
struct Digest {
    quint64 words[4] = {};

    // From 64 lowercase hexadecimal digits; false for anything else.
    static bool fromHex(const char *text, int length, Digest *digest);
    static bool fromHex(const QString &text, Digest *digest);
    QString hex() const;
    bool operator==(const Digest &other) const
    {
        return words[0] == other.words[0] && words[1] == other.words[1] && words[2] == other.words[2] &&
               words[3] == other.words[3];
    }
};

inline uint qHash(const Digest &digest, uint seed = 0)
{
    return uint(digest.words[0] ^ (digest.words[0] >> 32)) ^ seed;
}

// A key as a layer looks it up: a 64-bit hash of its bytes.
quint64 ledgerKeyHash(const char *bytes, size_t length);

// Indices by a hash of what they are looked up by, open-addressed: what
// the hash does not tell apart, the caller's same(index) does.  Its slots
// are a mapping of their own, empty as the system gives it (huge pages for
// a large table): a table for a long ledger costs few page faults.
class IndexTable {
public:
    IndexTable() = default;
    IndexTable(const IndexTable &other);
    IndexTable &operator=(const IndexTable &other) = delete;
    ~IndexTable();

    template <typename Same> int find(uint hash, Same &&same) const
    {
        if (!m_slots)
            return -1;
        const size_t mask = m_size - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot &slot = m_slots[i];
            if (slot.index == 0)
                return -1;
            if (slot.hash == hash && same(int(slot.index - 1)))
                return int(slot.index - 1);
        }
    }
    // Room for that many without growing.
    void reserve(size_t count);
    // Puts the index in the place of the one the same, or beside the others.
    template <typename Same> void put(uint hash, int index, Same &&same)
    {
        if ((m_count + 1) * 4 > m_size * 3)
            grow(m_size ? m_size * 2 : 16);
        const size_t mask = m_size - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot &slot = m_slots[i];
            if (slot.index == 0) {
                slot = {hash, quint32(index) + 1};
                ++m_count;
                return;
            }
            if (slot.hash == hash && same(int(slot.index - 1))) {
                slot.index = quint32(index) + 1;
                return;
            }
        }
    }

private:
    struct Slot {
        uint hash;
        quint32 index; // one more than the index; 0: empty
    };
    void grow(size_t size);
    Slot *m_slots = nullptr;
    size_t m_size = 0;
    size_t m_count = 0;
};

// The text a state's lines are in: the ledger's file, open while the state
// is held (so that a file put in its place changes nothing of it), or the
// lines made of an earlier version's record.
class LedgerText {
public:
    explicit LedgerText(int descriptor) : m_descriptor(descriptor) {} // takes it
    explicit LedgerText(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    ~LedgerText();
    LedgerText(const LedgerText &) = delete;
    LedgerText &operator=(const LedgerText &) = delete;
    // Up to size bytes from the offset on: how many, 0 at the end, -1 (and
    // errno) when they cannot be read.
    qint64 read(char *buffer, qint64 offset, qint64 size) const;

private:
    int m_descriptor = -1;
    QByteArray m_bytes;
};

// One fetch as a layer keeps it.
struct LedgerFetch {
    qint64 line = 0; // where its line starts
    int length = 0;
    int sameFile = -1; // the one before it written to a file of that device and inode
    quint64 key = 0;   // ledgerKeyHash of its key
    Digest sha256;
    bool hasSha256 = false;
    bool placed = true;
    FileIdentity identity;
};

// A line as read.
struct LedgerLine {
    std::string key, origin;
    Digest sha256;
    bool hasSha256 = false;
    Digest allowed; // a fetch's answer given with it
    bool hasAllowed = false;
    FileIdentity identity;
    bool placed = true;
};

// One answer: contents agreed to under a key (a hash of it, and the line
// that names it).  While it holds it is in two chains, the answers in force
// of its key and of its contents, the latest first; given up, it leaves
// both at once, so that no chain ever holds an answer given up before.
struct LedgerAnswer {
    Digest sha256;
    quint64 key = 0;
    qint64 line = 0;
    int length = 0;
    int keyGroup = -1; // of its key, of its contents
    int contentsGroup = -1;
    int beforeOfKey = -1; // the answers in force before it, and after it
    int afterOfKey = -1;
    int beforeForContents = -1;
    int afterForContents = -1;
    bool alive = true;
};

// The answers in force of one key, or of one contents: the latest of them.
struct LedgerKeyAnswers {
    quint64 key = 0;
    int latest = -1;
};
struct LedgerContentsAnswers {
    Digest sha256;
    int latest = -1;
};

// An array of plain records in a mapping of its own, which grows without
// copying; copied whole.
template <typename T> class LedgerArray : public blockmemory::MappedArray<T> {
public:
    LedgerArray() = default;
    LedgerArray(const LedgerArray &other) : blockmemory::MappedArray<T>()
    {
        this->reserve(other.size());
        for (const T &item : other)
            this->push_back(item);
    }
};

struct LedgerLayer {
    int lines = 0; // the lines it was made of
    LedgerArray<LedgerFetch> fetches;
    // Key: its latest fetch that took its place, which withdrew the key's
    // answers in the layers below.
    IndexTable current;
    IndexTable latest;      // contents: their latest fetch
    IndexTable files;       // device and inode: the latest fetch written to such a file
    QSet<Digest> withdrawn; // contents whose answers in the layers below were withdrawn
    // The answers, each in force in two chains (of its key, of its
    // contents), the latest first; those given up since are kept, out of
    // the chains.  The chains' heads are found by key and by contents, and
    // the latest answer of a key and contents by the two together.
    LedgerArray<LedgerAnswer> answers;
    LedgerArray<LedgerKeyAnswers> keyAnswers;
    LedgerArray<LedgerContentsAnswers> contentsAnswers;
    IndexTable answersOfKey;      // into keyAnswers
    IndexTable answersOfContents; // into contentsAnswers
    IndexTable answerOfPair;      // into answers

    // The key's latest fetch that took its place; -1 for none.
    int currentOf(quint64 key) const;
    int latestOf(const Digest &sha256) const;
    // The latest answer in force under the key, or for the contents; -1 for none.
    int lastAnswerOf(quint64 key) const;
    int lastAnswerFor(const Digest &sha256) const;
    // The latest answer, in force or not, of both; -1 for none.
    int answerOf(quint64 key, const Digest &sha256) const;
};

// Makes a layer of lines in their order.
class LedgerLayerBuilder {
public:
    LedgerLayerBuilder() : m_layer(std::make_shared<LedgerLayer>()) {}
    // Room for that many lines: a long ledger read is not copied as it
    // grows.
    void expect(qint64 lines);
    // A fetch, or an answer, whose line is at that place.
    void fetch(const LedgerLine &line, qint64 at, int length);
    void allow(const LedgerLine &line, qint64 at, int length);
    void withdraw(const Digest &sha256);
    void countLine() { ++m_layer->lines; }
    bool empty() const { return m_layer->lines == 0; }
    std::shared_ptr<const LedgerLayer> finish() { return std::move(m_layer); }

    // The newer layer on top of the older, as one.
    static std::shared_ptr<const LedgerLayer> merged(const LedgerLayer &older, const LedgerLayer &newer);

private:
    void index(int fetch);
    void allow(LedgerAnswer answer);
    void forgetAnswers(quint64 key);
    // Gives the answer up: it leaves both its chains.
    void giveUp(int answer);
    std::shared_ptr<LedgerLayer> m_layer;
};

// Puts the layer on top of the stack, merging as it goes.
void pushLedgerLayer(std::vector<std::shared_ptr<const LedgerLayer>> *layers, std::shared_ptr<const LedgerLayer> layer);

#endif
