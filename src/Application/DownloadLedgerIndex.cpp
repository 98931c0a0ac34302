/*
 * Holds what was read of the ledger as a stack of layers, each with its fetches and answers in
 * arrays and hash tables over them, and answers a State's questions from the newest layer down.
 * LedgerLayerBuilder fills a layer in the ledger's order; pushLedgerLayer stacks it and merges
 * neighbours of similar length. Records refer to each other by position in the arrays, so a layer
 * can be copied whole. A newer layer overrules older ones through its placed fetches and
 * withdrawals. Keys are kept as hashes only, and their text is read again through LedgerText when
 * an answer needs it.
 */
#include "Application/DownloadLedgerIndex.h"

#include "Application/DownloadLedgerFormat.h"

#include "rc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#include <unistd.h>

namespace {

// A digit's value, 0xff for anything else.
struct LowerHexDigits {
    unsigned char of[256];
    LowerHexDigits()
    {
        for (int ch = 0; ch < 256; ++ch)
            of[ch] = ch >= '0' && ch <= '9' ? uchar(ch - '0') : ch >= 'a' && ch <= 'f' ? uchar(ch - 'a' + 10) : 0xff;
    }
};
const LowerHexDigits kLowerHexDigits;

} // namespace

bool Digest::fromHex(const char *text, int length, Digest *digest)
{
    if (length != 64)
        return false;
    Digest read;
    // Gathers the bits of all 64 values, so that one test after the loop is enough: digits leave
    // it at 0xf at most, while a single other character makes it 0xff. *digest is written only
    // after that test.
    unsigned seen = 0;
    for (int w = 0; w < 4; ++w) {
        quint64 word = 0;
        // The first digit of each 16 ends up in the word's highest four bits; hex() relies on that
        // order.
        for (int i = 16 * w; i < 16 * w + 16; ++i) {
            const unsigned value = kLowerHexDigits.of[static_cast<uchar>(text[i])];
            seen |= value;
            word = (word << 4) | (value & 0xf);
        }
        read.words[w] = word;
    }
    if (seen > 0xf)
        return false;
    *digest = read;
    return true;
}

bool Digest::fromHex(const QString &text, Digest *digest)
{
    // A character outside Latin-1 is dropped or replaced by the conversion; either way the length
    // or the digit check refuses the text.
    const QByteArray bytes = text.toLatin1();
    return text.size() == 64 && fromHex(bytes.constData(), bytes.size(), digest);
}

QString Digest::hex() const
{
    static const char digits[] = "0123456789abcdef";
    QString text(64, Qt::Uninitialized);
    QChar *out = text.data();
    // Digit 0 is the top four bits of words[0] (shift 60), digit 15 its lowest four (shift 0), and
    // digit 16 the top of words[1].
    for (int i = 0; i < 64; ++i)
        out[i] = QLatin1Char(digits[(words[i / 16] >> (4 * (15 - i % 16))) & 0xf]);
    return text;
}

quint64 ledgerKeyHash(const char *bytes, size_t length)
{
    // The standard promises equal results for equal text only within one run of the program: these
    // hashes must not be written to a file or compared with another process's.
    return quint64(std::hash<std::string_view>()(std::string_view(bytes, length)));
}

IndexTable::IndexTable(const IndexTable &other) : m_size(other.m_size), m_count(other.m_count)
{
    if (!other.m_slots)
        return;
    m_slots = static_cast<Slot *>(blockmemory::GrowMapping(nullptr, 0, m_size * sizeof(Slot)));
    if (!m_slots)
        throw std::bad_alloc();
    // The slots hold positions in the layer's arrays, not addresses, so they are as right in a
    // copied layer as in the first one.
    std::memcpy(m_slots, other.m_slots, m_size * sizeof(Slot));
}

IndexTable::~IndexTable()
{
    if (m_slots)
        blockmemory::ReleaseMapping(m_slots, m_size * sizeof(Slot));
}

void IndexTable::reserve(size_t count)
{
    size_t size = 16;
    // Leaves at least a quarter of the slots free: 12 entries fit 16 slots (48 is not below 48),
    // and 13 entries take 32. The size stays a power of two, which the mask in grow needs.
    while (size * 3 < count * 4)
        size *= 2;
    if (size > m_size)
        grow(size);
}

void IndexTable::grow(size_t size)
{
    auto *grown = static_cast<Slot *>(blockmemory::GrowMapping(nullptr, 0, size * sizeof(Slot)));
    if (!grown)
        throw std::bad_alloc();
    // Index 0 marks a free slot. The new mapping is searched without being cleared first, so it
    // has to come filled with zeros.
    const size_t mask = size - 1;
    for (size_t s = 0; s < m_size; ++s) {
        if (m_slots[s].index == 0)
            continue;
        // Each slot carries its hash, so entries move without a look at the records they stand
        // for. A taken slot sends the search to the next, round the end by the mask; it ends
        // because the new table has free slots.
        size_t i = m_slots[s].hash & mask;
        while (grown[i].index != 0)
            i = (i + 1) & mask;
        grown[i] = m_slots[s];
    }
    if (m_slots)
        blockmemory::ReleaseMapping(m_slots, m_size * sizeof(Slot));
    // The old slots are replaced only once the new table is complete: when the mapping fails, the
    // exception leaves the table as it was.
    m_slots = grown;
    m_size = size;
}

LedgerText::~LedgerText()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

qint64 LedgerText::read(char *buffer, qint64 offset, qint64 size) const
{
    // Without a descriptor the text is held in memory. An offset past its end gives 0 bytes, and
    // the pointer is kept within the array even then. As with a file, fewer bytes than asked for
    // may come back, so callers compare the count with the length they need.
    if (m_descriptor < 0) {
        const qint64 available = qBound<qint64>(0, m_bytes.size() - offset, size);
        std::memcpy(buffer, m_bytes.constData() + qMin<qint64>(offset, m_bytes.size()), size_t(available));
        return available;
    }
    for (;;) {
        // pread leaves the descriptor's own position alone, so several threads can read through it
        // at once. Only an interrupted call is repeated; any other failure returns -1.
        const ssize_t n = ::pread(m_descriptor, buffer, size_t(size), offset);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

namespace {

// Folds the upper half in, so that keys which differ only there still get different slots.
uint slotOf(quint64 hash) { return uint(hash ^ (hash >> 32)); }

// SHA-256 spreads its bits evenly already: part of it serves as the hash without further mixing.
uint hashOf(const Digest &digest) { return uint(digest.words[0]); }

// Inodes are given in order: mixed, so that near ones fall apart.
uint hashOf(const FileIdentity &file)
{
    // The birth time is left out on purpose: identities that may be equal although one side does
    // not know it must get the same hash.
    quint64 mixed = file.device * 0x9e3779b97f4a7c15ull ^ file.inode;
    mixed ^= mixed >> 33;
    mixed *= 0xff51afd7ed558ccdull;
    mixed ^= mixed >> 33;
    return uint(mixed);
}

// Looser than FileIdentity's ==, which also compares birth times. Fetches are chained by this
// test, and written() applies the stricter one to each of them.
bool sameFile(const FileIdentity &a, const FileIdentity &b) { return a.device == b.device && a.inode == b.inode; }

} // namespace

int LedgerLayer::currentOf(quint64 key) const
{
    // The table's hash has 32 bits only, so the whole 64-bit key is compared before a record is
    // taken for a match.
    return current.find(slotOf(key), [&](int index) { return fetches[size_t(index)].key == key; });
}

int LedgerLayer::latestOf(const Digest &sha256) const
{
    return latest.find(hashOf(sha256), [&](int index) { return fetches[size_t(index)].sha256 == sha256; });
}

int LedgerLayer::lastAnswerOf(quint64 key) const
{
    const int group = answersOfKey.find(slotOf(key), [&](int index) { return keyAnswers[size_t(index)].key == key; });
    // -1 stands both for a key never answered and for one whose answers were all given up: its
    // group remains, with latest at -1.
    return group < 0 ? -1 : keyAnswers[size_t(group)].latest;
}

int LedgerLayer::lastAnswerFor(const Digest &sha256) const
{
    const int group = answersOfContents.find(
        hashOf(sha256), [&](int index) { return contentsAnswers[size_t(index)].sha256 == sha256; });
    return group < 0 ? -1 : contentsAnswers[size_t(group)].latest;
}

namespace {

uint pairHash(quint64 key, const Digest &sha256) { return slotOf(key * 0x9e3779b97f4a7c15ull ^ sha256.words[1]); }

} // namespace

int LedgerLayer::answerOf(quint64 key, const Digest &sha256) const
{
    // May find an answer that was given up since; the caller has to look at alive.
    return answerOfPair.find(pairHash(key, sha256), [&](int index) {
        return answers[size_t(index)].key == key && answers[size_t(index)].sha256 == sha256;
    });
}

void LedgerLayerBuilder::expect(qint64 lines)
{
    LedgerLayer &layer = *m_layer;
    // Bounds the room asked for to 67108864 records, whatever number of lines is expected; a
    // negative number asks for none.
    const size_t count = size_t(qBound<qint64>(0, lines, 1 << 26));
    // Untouched room costs no memory: the arrays and tables are mappings
    // that the system fills in as they are written.
    layer.fetches.reserve(count);
    layer.answers.reserve(count);
    layer.keyAnswers.reserve(count);
    layer.contentsAnswers.reserve(count);
    for (IndexTable *table : {&layer.current, &layer.latest, &layer.files, &layer.answersOfKey,
                              &layer.answersOfContents, &layer.answerOfPair})
        table->reserve(count);
}

void LedgerLayerBuilder::index(int at)
{
    LedgerLayer &layer = *m_layer;
    const LedgerFetch fetch = layer.fetches[size_t(at)];
    if (fetch.hasSha256)
        layer.latest.put(hashOf(fetch.sha256), at,
                         [&](int index) { return layer.fetches[size_t(index)].sha256 == fetch.sha256; });
    if (fetch.identity.valid) {
        const uint hash = hashOf(fetch.identity);
        const auto same = [&](int index) { return sameFile(layer.fetches[size_t(index)].identity, fetch.identity); };
        // Looked up before this fetch is put into the table, or the fetch would find itself. The
        // links lead from the newest fetch of a device and inode back to the oldest in this layer.
        layer.fetches[size_t(at)].sameFile = layer.files.find(hash, same);
        layer.files.put(hash, at, same);
    }
    // Bytes that never took the file's place leave the key's current entry as it was, though they
    // are still found by contents and by file.
    if (fetch.placed)
        layer.current.put(slotOf(fetch.key), at,
                          [&](int index) { return layer.fetches[size_t(index)].key == fetch.key; });
}

void LedgerLayerBuilder::giveUp(int at)
{
    LedgerLayer &layer = *m_layer;
    LedgerAnswer &answer = layer.answers[size_t(at)];
    if (!answer.alive)
        return;
    // The record stays in the array, since the positions of later answers must not shift; it is
    // only taken out of its two chains. Giving up the middle one of answers 0, 1, 2 under a key
    // links 0 and 2. Giving up 2 after that has nothing after it, so the group's latest goes back
    // to 0.
    answer.alive = false;
    if (answer.beforeOfKey >= 0)
        layer.answers[size_t(answer.beforeOfKey)].afterOfKey = answer.afterOfKey;
    if (answer.afterOfKey >= 0)
        layer.answers[size_t(answer.afterOfKey)].beforeOfKey = answer.beforeOfKey;
    else
        layer.keyAnswers[size_t(answer.keyGroup)].latest = answer.beforeOfKey;
    if (answer.beforeForContents >= 0)
        layer.answers[size_t(answer.beforeForContents)].afterForContents = answer.afterForContents;
    if (answer.afterForContents >= 0)
        layer.answers[size_t(answer.afterForContents)].beforeForContents = answer.beforeForContents;
    else
        layer.contentsAnswers[size_t(answer.contentsGroup)].latest = answer.beforeForContents;
    answer.beforeOfKey = answer.afterOfKey = answer.beforeForContents = answer.afterForContents = -1;
}

// Each answer is given up once at most: however often a key is fetched anew,
// the answers looked at are those in force.
void LedgerLayerBuilder::forgetAnswers(quint64 key)
{
    LedgerLayer &layer = *m_layer;
    for (int at = layer.lastAnswerOf(key); at >= 0;) {
        // Taken before giveUp, which sets the answer's links to -1: read afterwards, the walk
        // would end at the first answer.
        const int before = layer.answers[size_t(at)].beforeOfKey;
        giveUp(at);
        at = before;
    }
}

void LedgerLayerBuilder::fetch(const LedgerLine &line, qint64 at, int length)
{
    LedgerLayer &layer = *m_layer;
    LedgerFetch fetch;
    fetch.line = at;
    fetch.length = length;
    fetch.key = ledgerKeyHash(line.key.data(), line.key.size());
    fetch.sha256 = line.sha256;
    fetch.hasSha256 = line.hasSha256;
    fetch.placed = line.placed;
    fetch.identity = line.identity;
    layer.fetches.push_back(fetch);
    index(int(layer.fetches.size()) - 1);
    // An unplaced fetch changes no file, so the answers under its key stay in force.
    if (!fetch.placed)
        return;
    // A new file under the key: any earlier answer was for other contents.
    forgetAnswers(fetch.key);
    // Comes after the older answers are forgotten, or this one would go with them. The answer
    // points at the fetch's own line, from which keysAgreed can read the key.
    if (line.hasAllowed) {
        LedgerAnswer answer;
        answer.sha256 = line.allowed;
        answer.key = fetch.key;
        answer.line = at;
        answer.length = length;
        allow(answer);
    }
}

void LedgerLayerBuilder::allow(const LedgerLine &line, qint64 at, int length)
{
    LedgerAnswer answer;
    answer.sha256 = line.sha256;
    answer.key = ledgerKeyHash(line.key.data(), line.key.size());
    answer.line = at;
    answer.length = length;
    allow(answer);
}

void LedgerLayerBuilder::allow(LedgerAnswer answer)
{
    LedgerLayer &layer = *m_layer;
    // A yes repeated while it is in force adds nothing. One given up before gets a new record at
    // the end of both chains, and the table then leads to that one.
    const int known = layer.answerOf(answer.key, answer.sha256);
    if (known >= 0 && layer.answers[size_t(known)].alive)
        return; // given already
    const int index = int(layer.answers.size());
    int keyGroup = layer.answersOfKey.find(
        slotOf(answer.key), [&](int other) { return layer.keyAnswers[size_t(other)].key == answer.key; });
    // The first answer under a key makes its group, which is kept for good, so the position stored
    // in answers stays right.
    if (keyGroup < 0) {
        keyGroup = int(layer.keyAnswers.size());
        layer.keyAnswers.push_back({answer.key, -1});
        layer.answersOfKey.put(slotOf(answer.key), keyGroup,
                               [&](int other) { return layer.keyAnswers[size_t(other)].key == answer.key; });
    }
    int contentsGroup = layer.answersOfContents.find(
        hashOf(answer.sha256), [&](int other) { return layer.contentsAnswers[size_t(other)].sha256 == answer.sha256; });
    if (contentsGroup < 0) {
        contentsGroup = int(layer.contentsAnswers.size());
        LedgerContentsAnswers group;
        group.sha256 = answer.sha256;
        layer.contentsAnswers.push_back(group);
        layer.answersOfContents.put(hashOf(answer.sha256), contentsGroup, [&](int other) {
            return layer.contentsAnswers[size_t(other)].sha256 == answer.sha256;
        });
    }
    // These references are taken after both groups exist: push_back may move an array. The
    // push_back on answers below does not touch the two arrays they point into.
    LedgerKeyAnswers &ofKey = layer.keyAnswers[size_t(keyGroup)];
    LedgerContentsAnswers &forContents = layer.contentsAnswers[size_t(contentsGroup)];
    answer.keyGroup = keyGroup;
    answer.contentsGroup = contentsGroup;
    answer.beforeOfKey = ofKey.latest;
    answer.afterOfKey = -1;
    answer.beforeForContents = forContents.latest;
    answer.afterForContents = -1;
    answer.alive = true;
    layer.answers.push_back(answer);
    // The former latest answers are linked forward to the new one before latest is overwritten, as
    // they can be found only through it.
    if (ofKey.latest >= 0)
        layer.answers[size_t(ofKey.latest)].afterOfKey = index;
    if (forContents.latest >= 0)
        layer.answers[size_t(forContents.latest)].afterForContents = index;
    ofKey.latest = index;
    forContents.latest = index;
    layer.answerOfPair.put(pairHash(answer.key, answer.sha256), index, [&](int other) {
        return layer.answers[size_t(other)].key == answer.key && layer.answers[size_t(other)].sha256 == answer.sha256;
    });
}

void LedgerLayerBuilder::withdraw(const Digest &sha256)
{
    LedgerLayer &layer = *m_layer;
    // Noted even if no answer here is affected: answers in older layers are not touched, and the
    // questions asked of a State consult this set to pass over them.
    layer.withdrawn.insert(sha256);
    for (int at = layer.lastAnswerFor(sha256); at >= 0;) {
        const int before = layer.answers[size_t(at)].beforeForContents;
        giveUp(at);
        at = before;
    }
}

std::shared_ptr<const LedgerLayer> LedgerLayerBuilder::merged(const LedgerLayer &older, const LedgerLayer &newer)
{
    LedgerLayerBuilder builder;
    // Works on a copy, because states held by other threads may still use both layers. The older
    // layer's records come first and so keep their positions, and its links stay right.
    builder.m_layer = std::make_shared<LedgerLayer>(older);
    LedgerLayer &layer = *builder.m_layer;
    layer.lines += newer.lines;
    layer.fetches.reserve(layer.fetches.size() + newer.fetches.size());
    // Positions move: with 100 older fetches, the newer layer's fetch 0 becomes 100. index()
    // therefore makes the links to earlier fetches of the same file anew.
    for (const LedgerFetch &fetch : newer.fetches) {
        layer.fetches.push_back(fetch);
        builder.index(int(layer.fetches.size()) - 1);
        // What the newer layer withdrew of the older's answers goes, then
        // its own answers (as they were at its end) come.
        if (fetch.placed)
            builder.forgetAnswers(fetch.key);
    }
    // Before the newer answers: one that is alive at the end of its layer was given after any
    // withdrawal of its contents there, and would be lost the other way round. The merged layer
    // keeps the withdrawals too, for layers older still.
    for (const Digest &sha256 : newer.withdrawn)
        builder.withdraw(sha256);
    for (const LedgerAnswer &answer : newer.answers)
        if (answer.alive)
            builder.allow(answer);
    return builder.finish();
}

void pushLedgerLayer(std::vector<std::shared_ptr<const LedgerLayer>> *layers, std::shared_ptr<const LedgerLayer> layer)
{
    layers->push_back(std::move(layer));
    while (layers->size() >= 2) {
        const LedgerLayer &newer = *layers->back();
        const LedgerLayer &older = *(*layers)[layers->size() - 2];
        // Stops once the older layer has more than twice the lines of the newer, so the number of
        // layers grows only with the logarithm of the ledger's length. On layers of 100 and 30
        // lines, pushing one of 20 merges to 50, as 30 is not above 40, and then to 150, as 100 is
        // not above 100.
        if (older.lines > 2 * newer.lines)
            break;
        std::shared_ptr<const LedgerLayer> merged = LedgerLayerBuilder::merged(older, newer);
        // Only now: older and newer refer to layers the stack keeps alive, and the merge had to be
        // done with them first.
        layers->pop_back();
        layers->back() = std::move(merged);
    }
}

// --- What a state of the ledger answers, from the newest layer down.

DownloadLedger::Entry DownloadLedger::State::entryOf(const LedgerFetch &fetch) const
{
    Entry entry;
    entry.identity = fetch.identity;
    // From the layer, not from the line: a take-back is a line of its own, so the fetch's line
    // alone always reads as placed.
    entry.placed = fetch.placed;
    if (fetch.hasSha256)
        entry.sha256 = fetch.sha256.hex();
    QByteArray text(fetch.length, Qt::Uninitialized);
    LedgerFormat::Line line;
    // The line counts only if it is read whole, parses as a fetch and its key has the hash noted
    // at first reading. Otherwise the entry goes out with what the layer itself holds: identity,
    // placed and contents.
    if (!m_text || m_text->read(text.data(), fetch.line, fetch.length) != fetch.length ||
        !LedgerFormat::parse(text.constData(), text.size(), &line) || line.kind != LedgerFormat::Fetched ||
        ledgerKeyHash(line.fields.key.data(), line.fields.key.size()) != fetch.key) {
        TRACE_ERROR("A line of the record of downloads cannot be read back: the download it records stays one, "
                    "from an address not known");
        return entry;
    }
    entry.key = QString::fromUtf8(line.fields.key.data(), int(line.fields.key.size()));
    entry.origin = QUrl(QString::fromUtf8(line.fields.origin.data(), int(line.fields.origin.size())));
    return entry;
}

bool DownloadLedger::State::hasKey(const LedgerFetch &fetch, const QByteArray &key) const
{
    QByteArray text(fetch.length, Qt::Uninitialized);
    LedgerFormat::Line line;
    if (!m_text || m_text->read(text.data(), fetch.line, fetch.length) != fetch.length ||
        !LedgerFormat::parse(text.constData(), text.size(), &line))
        return true; // what cannot be read back stays what it may be
    // Compares the texts themselves, since two different keys can share a hash.
    return line.fields.key.size() == size_t(key.size()) &&
           std::memcmp(line.fields.key.data(), key.constData(), size_t(key.size())) == 0;
}

std::optional<DownloadLedger::Entry> DownloadLedger::State::written(const FileIdentity &file) const
{
    if (!file.valid)
        return std::nullopt;
    // The newest unplaced fetch is only remembered: a placed one in any older layer still goes
    // before it.
    const LedgerFetch *unplaced = nullptr;
    for (auto layer = m_layers.crbegin(); layer != m_layers.crend(); ++layer) {
        const LedgerLayer &held = **layer;
        // The newest first: the first that took its place is the latest.
        int at = held.files.find(hashOf(file),
                                 [&](int index) { return sameFile(held.fetches[size_t(index)].identity, file); });
        for (; at >= 0; at = held.fetches[size_t(at)].sameFile) {
            const LedgerFetch &fetch = held.fetches[size_t(at)];
            // The chain follows device and inode alone, so it can pass through a removed file
            // whose number was given out again; differing birth times sort those out.
            if (!(fetch.identity == file))
                continue;
            if (fetch.placed)
                return entryOf(fetch);
            if (!unplaced)
                unplaced = &fetch;
        }
    }
    if (unplaced)
        return entryOf(*unplaced);
    return std::nullopt;
}

std::optional<DownloadLedger::Entry> DownloadLedger::State::current(const QString &key) const
{
    const QByteArray bytes = key.toUtf8();
    const quint64 hash = ledgerKeyHash(bytes.constData(), size_t(bytes.size()));
    for (auto layer = m_layers.crbegin(); layer != m_layers.crend(); ++layer) {
        const int at = (*layer)->currentOf(hash);
        // When the hash fits but the line names another key, the search goes on in the older
        // layers.
        if (at >= 0 && hasKey((*layer)->fetches[size_t(at)], bytes))
            return entryOf((*layer)->fetches[size_t(at)]);
    }
    return std::nullopt;
}

std::optional<DownloadLedger::Entry> DownloadLedger::State::latestOf(const QString &sha256) const
{
    Digest digest;
    if (!Digest::fromHex(sha256, &digest))
        return std::nullopt;
    for (auto layer = m_layers.crbegin(); layer != m_layers.crend(); ++layer) {
        // Unplaced fetches count here as well, since the question is about the bytes and not the
        // file.
        const int at = (*layer)->latestOf(digest);
        if (at >= 0)
            return entryOf((*layer)->fetches[size_t(at)]);
    }
    return std::nullopt;
}

template <typename Each> void DownloadLedger::State::forEachAnswerFor(const QString &sha256, Each &&each) const
{
    Digest digest;
    if (!Digest::fromHex(sha256, &digest))
        return;
    for (auto layer = m_layers.crbegin(); layer != m_layers.crend(); ++layer) {
        const LedgerLayer &held = **layer;
        for (int at = held.lastAnswerFor(digest); at >= 0; at = held.answers[size_t(at)].beforeForContents) {
            const LedgerAnswer &answer = held.answers[size_t(at)];
            if (!answer.alive)
                continue;
            // Unless a newer file under the key took it back.
            bool kept = true;
            // Within its own layer an answer was given up when a new file arrived under its key.
            // Across layers nothing is changed, so a placed fetch in any newer layer has to be
            // looked for here.
            for (auto newer = m_layers.crbegin(); kept && newer != layer; ++newer)
                kept = (*newer)->currentOf(answer.key) < 0;
            if (kept && !each(answer))
                return;
        }
        // Asked after this layer's own answers: those still alive came after the withdrawal and
        // count, while everything in older layers came before it. After yes, no, yes in one layer,
        // the second yes is reported and the search ends.
        if (held.withdrawn.contains(digest))
            return;
    }
}

bool DownloadLedger::State::agreed(const QString &sha256) const
{
    bool agreed = false;
    // The first answer in force settles it: returning false ends the search, and no line is read
    // back.
    forEachAnswerFor(sha256, [&](const LedgerAnswer &) {
        agreed = true;
        return false;
    });
    return agreed;
}

QStringList DownloadLedger::State::keysAgreed(const QString &sha256) const
{
    QStringList keys;
    forEachAnswerFor(sha256, [&](const LedgerAnswer &answer) {
        QByteArray text(answer.length, Qt::Uninitialized);
        LedgerFormat::Line line;
        // An answer whose line cannot be read back is left out of the list, although agreed()
        // still counts it.
        if (m_text && m_text->read(text.data(), answer.line, answer.length) == answer.length &&
            LedgerFormat::parse(text.constData(), text.size(), &line) &&
            ledgerKeyHash(line.fields.key.data(), line.fields.key.size()) == answer.key)
            keys << QString::fromUtf8(line.fields.key.data(), int(line.fields.key.size()));
        return true;
    });
    // The same key can have an answer in force in more than one layer, so repeated keys are
    // removed; unique needs them side by side, hence the sort.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

QSet<QString> DownloadLedger::State::agreedUnder(const QString &key) const
{
    QSet<QString> contents;
    const QByteArray bytes = key.toUtf8();
    const quint64 hash = ledgerKeyHash(bytes.constData(), size_t(bytes.size()));
    for (auto layer = m_layers.crbegin(); layer != m_layers.crend(); ++layer) {
        const LedgerLayer &held = **layer;
        for (int at = held.lastAnswerOf(hash); at >= 0; at = held.answers[size_t(at)].beforeOfKey) {
            const LedgerAnswer &answer = held.answers[size_t(at)];
            bool kept = answer.alive;
            // The mirror of forEachAnswerFor: here the key is given, so what can overrule an
            // answer from a newer layer is a withdrawal of its contents.
            for (auto newer = m_layers.crbegin(); kept && newer != layer; ++newer)
                kept = !(*newer)->withdrawn.contains(answer.sha256);
            if (kept)
                contents.insert(answer.sha256.hex());
        }
        // A placed fetch in this layer took back every older answer under the key. Tested after
        // the layer's own answers, because those alive came with that fetch or after it.
        if (held.currentOf(hash) >= 0)
            break;
    }
    return contents;
}

QList<DownloadLedger::Entry> DownloadLedger::State::entries() const
{
    QList<Entry> all;
    // Oldest layer first, which together with the order inside each layer gives the ledger's
    // order. Each entry reads its line again.
    for (const auto &layer : m_layers)
        for (const LedgerFetch &fetch : layer->fetches)
            all << entryOf(fetch);
    return all;
}

int DownloadLedger::State::entryCount() const
{
    int count = 0;
    // Counts unplaced fetches too, and needs only the layers, not the text.
    for (const auto &layer : m_layers)
        count += int(layer->fetches.size());
    return count;
}
