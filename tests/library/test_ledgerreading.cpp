// The ledger read as it grows: random runs of fetches, answers, withdrawals
// and take-backs are appended by one writer in random batches, and a
// reader that reads only what was appended since its last look (stacking and
// merging what it read) answers every question as a reader of the whole file
// does, and as the ledger's meaning says (a plain model of it, replayed from
// the start): which file a download was written to, which fetch a key and
// which contents last had, which contents were agreed to and under which
// keys.  Also for an earlier version's record, and for a line written as
// another copy would write it beside a reader that held the old state.
#include "AppFixture.h"

#include "Application/DownloadLedger.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

#include <optional>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Equal numbers give equal digests, so the tests recompute a digest wherever they need it instead
// of keeping it. The number is hashed as decimal text and comes back as 64 lower-case hex digits.
QString digest(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex());
}

// The ledger's meaning, replayed from the start over the events in order.
class Model {
public:
    // The answer given along with the fetch names its contents separately from the entry's own, so
    // the two may differ. An empty one means that no answer came with the fetch.
    struct Fetch {
        DownloadLedger::Entry entry;
        QString allowed;
    };
    enum Kind { Fetched, Allowed, Withdrawn, Unplaced };
    // An answer or a take-back fills both key and sha. A withdrawal fills only sha, because it
    // holds for those contents under every key.
    struct Event {
        Kind kind = Fetched;
        Fetch fetch;      // Fetched
        QString key, sha; // the others
    };
    QList<Event> events;

    // The fetches with what take-backs made of them, and the answers in force.
    void replay(QList<DownloadLedger::Entry> *entries, QSet<QPair<QString, QString>> *answers) const
    {
        // Take-backs are settled in a pass of their own, because each changes a fetch that stands
        // before it. The second pass must know on reaching a fetch whether it lasted, or it would
        // end answers that the undone fetch leaves in force.
        QVector<bool> undone(events.size(), false);
        for (int i = 0; i < events.size(); ++i) {
            if (events.at(i).kind != Unplaced)
                continue;
            // The search runs backwards and skips fetches already undone, so each take-back undoes
            // one more. With the same key and contents fetched at 0 and 2 and taken back at 3 and
            // 4, event 3 undoes 2 and event 4 undoes 0. Without a match nothing changes.
            for (int j = i - 1; j >= 0; --j)
                if (events.at(j).kind == Fetched && !undone.at(j) && events.at(j).fetch.entry.key == events.at(i).key &&
                    events.at(j).fetch.entry.sha256 == events.at(i).sha) {
                    undone[j] = true;
                    break;
                }
        }
        for (int i = 0; i < events.size(); ++i) {
            const Event &event = events.at(i);
            if (event.kind == Fetched) {
                DownloadLedger::Entry entry = event.fetch.entry;
                entry.placed = !undone.at(i);
                *entries << entry;
                // A fetch taken back still counts as an entry, but it neither ends earlier answers
                // nor brings its own.
                if (!entry.placed)
                    continue;
                // A placed fetch ends every answer under its key, and only then adds its own. In
                // the other order its own answer would be erased too.
                for (auto it = answers->begin(); it != answers->end();)
                    it = it->first == entry.key ? answers->erase(it) : std::next(it);
                if (!event.fetch.allowed.isEmpty())
                    answers->insert(qMakePair(entry.key, event.fetch.allowed));
            } else if (event.kind == Allowed) {
                answers->insert(qMakePair(event.key, event.sha));
            } else if (event.kind == Withdrawn) {
                // Unlike a fetch, which clears by key, a withdrawal clears by contents, whatever
                // keys they were agreed under.
                for (auto it = answers->begin(); it != answers->end();)
                    it = it->second == event.sha ? answers->erase(it) : std::next(it);
            }
        }
    }
};

// Answers are compared as this text, which also serves as the failure message. The identity's
// valid and bornKnown flags are not part of it, so a difference in those alone does not show.
QString describe(const std::optional<DownloadLedger::Entry> &entry)
{
    if (!entry)
        return QStringLiteral("none");
    return QStringLiteral("%1 %2 %3 %4/%5/%6.%7 %8")
        .arg(entry->key, entry->origin.toString(), entry->sha256)
        .arg(entry->identity.device)
        .arg(entry->identity.inode)
        .arg(entry->identity.bornSeconds)
        .arg(entry->identity.bornNanoseconds)
        .arg(entry->placed ? QStringLiteral("placed") : QStringLiteral("unplaced"));
}

} // namespace

class LedgerReadingTest : public QObject {
    Q_OBJECT
private slots:
    void aReaderOfWhatWasAppendedAnswersAsTheWholeLedger();
    void anEarlierRecordReadsAsTheLedgerItBecomes();
    // Qt Test pairs this with the slot of the same name without the suffix, so the two must be
    // renamed together.
    void longHistoriesReadInTimeLinearInTheirLength_data();
    void longHistoriesReadInTimeLinearInTheirLength();

private:
    // Returns -1 at the first mismatch, having already reported it, and otherwise the number of
    // questions asked.
    int compare(const DownloadLedger::State &state, const Model &model, const QString &where);
    // The first test fills these lists, and compare asks only about what they hold. Were they
    // empty it would return 0, which its callers reject just as they do -1.
    QStringList m_keys, m_shas;
    QList<FileIdentity> m_files;
};

// Every question, of the state and of the model; the questions asked.
int LedgerReadingTest::compare(const DownloadLedger::State &state, const Model &model, const QString &where)
{
    QList<DownloadLedger::Entry> entries;
    QSet<QPair<QString, QString>> answers;
    model.replay(&entries, &answers);
    int asked = 0;
    // qFail records the failure but does not leave the calling function, so the -1 has to travel
    // up through compare to the test. The line reported is the same for every mismatch, so the
    // seed and line count in the text tell where it happened.
    const auto fail = [&](const QString &question, const QString &got, const QString &expected) {
        QTest::qFail(qPrintable(QStringLiteral("%1, %2: %3, expected %4").arg(where, question, got, expected)),
                     __FILE__, __LINE__);
        return -1;
    };
    // Fetches that were taken back are counted too, on both sides.
    if (state.entryCount() != entries.size())
        return fail(QStringLiteral("entries"), QString::number(state.entryCount()), QString::number(entries.size()));
    for (const FileIdentity &file : qAsConst(m_files)) {
        std::optional<DownloadLedger::Entry> expected;
        // The newest placed entry wins, and the newest unplaced one stands in only when none is
        // placed. With a placed entry at 0 and an unplaced one at 1, the loop first takes 1, then
        // replaces it with 0 and stops.
        for (int i = entries.size() - 1; i >= 0 && !(expected && expected->placed); --i)
            if (entries.at(i).identity == file && (entries.at(i).placed || !expected))
                expected = entries.at(i);
        ++asked;
        if (describe(state.written(file)) != describe(expected))
            return fail(QStringLiteral("written %1/%2").arg(file.device).arg(file.inode), describe(state.written(file)),
                        describe(expected));
    }
    for (const QString &key : qAsConst(m_keys)) {
        std::optional<DownloadLedger::Entry> expected;
        // Only placed fetches count here, so a key whose fetches were all taken back has no
        // current entry.
        for (int i = entries.size() - 1; i >= 0 && !expected; --i)
            if (entries.at(i).key == key && entries.at(i).placed)
                expected = entries.at(i);
        QSet<QString> agreed;
        for (const auto &answer : qAsConst(answers))
            if (answer.first == key)
                agreed.insert(answer.second);
        asked += 2;
        if (describe(state.current(key)) != describe(expected))
            return fail(QStringLiteral("current ") + key, describe(state.current(key)), describe(expected));
        if (state.agreedUnder(key) != agreed)
            return fail(QStringLiteral("agreed under ") + key, QStringList(state.agreedUnder(key).values()).join(','),
                        QStringList(agreed.values()).join(','));
    }
    for (const QString &sha : qAsConst(m_shas)) {
        std::optional<DownloadLedger::Entry> expected;
        // No look at placed here: a fetch that was taken back still answers for its contents.
        for (int i = entries.size() - 1; i >= 0 && !expected; --i)
            if (entries.at(i).sha256 == sha)
                expected = entries.at(i);
        QStringList keys;
        for (const auto &answer : qAsConst(answers))
            if (answer.second == sha)
                keys << answer.first;
        // A QSet has no fixed order, so the model's keys are sorted; the state must return its
        // list in that same order to pass.
        keys.sort();
        asked += 3;
        if (describe(state.latestOf(sha)) != describe(expected))
            return fail(QStringLiteral("latest of ") + sha, describe(state.latestOf(sha)), describe(expected));
        if (state.keysAgreed(sha) != keys)
            return fail(QStringLiteral("keys agreed ") + sha, state.keysAgreed(sha).join(','), keys.join(','));
        if (state.agreed(sha) != !keys.isEmpty())
            return fail(QStringLiteral("agreed ") + sha, QString::number(state.agreed(sha)),
                        QString::number(!keys.isEmpty()));
    }
    return asked;
}

// Seeds of random runs; each batch is read by the growing reader and by a
// fresh one, and asked every question.
void LedgerReadingTest::aReaderOfWhatWasAppendedAnswersAsTheWholeLedger()
{
    const QString folder = TestEnvironment::path(QStringLiteral("reading"));
    for (int k = 0; k < 4; ++k)
        m_keys << QStringLiteral("files/%1/file %2").arg(folder).arg(k);
    m_keys << QStringLiteral("grammars/one.grammar");
    for (int s = 0; s < 5; ++s)
        m_shas << digest(s);
    // Files 0 and 1 share inode 100 with births one second apart. Files 4 and 5 share inode 102,
    // and only file 4 has a known birth.
    for (int f = 0; f < 6; ++f) {
        FileIdentity file;
        file.device = 2049;
        file.inode = 100 + quint64(f / 2);
        file.valid = true;
        // Two files of one number: one born before the other, or one whose
        // birth is not known.
        file.bornKnown = f != 5;
        file.bornSeconds = file.bornKnown ? 1700000000 + f : 0;
        file.bornNanoseconds = file.bornKnown ? quint32(f * 7) : 0;
        m_files << file;
    }
    int asked = 0, batches = 0;
    for (quint32 seed = 1; seed <= 12; ++seed) {
        // The model starts empty for each seed, so the ledger of the seed before must be gone.
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/Downloads.ledger");
        DownloadLedger writer(path, QString(), folder);
        // The reader lives as long as the seed's run, so each look continues from what it read
        // before. Appends go through a separate object, and the reader learns of them only from
        // the file.
        DownloadLedger reader(path, QString(), folder);
        // A fixed seed repeats the same run every time. Adding, dropping or reordering a draw
        // below changes every event after it.
        QRandomGenerator random(seed);
        Model model;
        const int length = 20 + random.bounded(60);
        // The length is checked only between batches, so a run can end up to 11 events past it.
        while (model.events.size() < length) {
            // A batch: from one line to a dozen.
            for (int n = 1 + (random.bounded(4) == 0 ? random.bounded(12) : 0); n > 0; --n) {
                Model::Event event;
                // Of ten draws, 0 to 4 make a fetch, 5 and 6 an answer, 7 and 8 a withdrawal, and
                // 9 a take-back.
                const int kind = random.bounded(10);
                QString reason;
                bool recorded = false;
                if (kind < 5) {
                    event.kind = Model::Fetched;
                    DownloadLedger::Entry &entry = event.fetch.entry;
                    entry.key = m_keys.at(random.bounded(m_keys.size()));
                    // The event's index in the URL makes each fetch's origin unique, so taking one
                    // fetch for another shows even when key, contents and file are the same.
                    entry.origin = QUrl(
                        QStringLiteral("https://example.org/%1?n=%2").arg(random.bounded(3)).arg(model.events.size()));
                    if (random.bounded(6) != 0)
                        entry.sha256 = m_shas.at(random.bounded(m_shas.size()));
                    if (random.bounded(5) != 0)
                        entry.identity = m_files.at(random.bounded(m_files.size()));
                    // The contents agreed to are drawn independently, so they need not be those
                    // just fetched.
                    if (random.bounded(4) == 0)
                        event.fetch.allowed = m_shas.at(random.bounded(m_shas.size()));
                    recorded = writer.recordFetch(entry, event.fetch.allowed, &reason);
                } else if (kind < 7) {
                    event.kind = Model::Allowed;
                    event.key = m_keys.at(random.bounded(m_keys.size()));
                    event.sha = m_shas.at(random.bounded(m_shas.size()));
                    recorded = writer.recordConsent(event.key, event.sha, &reason);
                } else if (kind < 9) {
                    event.kind = Model::Withdrawn;
                    event.sha = m_shas.at(random.bounded(m_shas.size()));
                    recorded = writer.recordWithdrawal(event.sha, &reason);
                } else {
                    // The pair is drawn at random and often matches no fetch; the ledger must then
                    // change nothing, as the model does.
                    event.kind = Model::Unplaced;
                    event.key = m_keys.at(random.bounded(m_keys.size()));
                    event.sha = m_shas.at(random.bounded(m_shas.size()));
                    recorded = writer.recordUnplaced(event.key, event.sha, &reason);
                }
                QVERIFY2(recorded, qPrintable(reason));
                model.events << event;
            }
            ++batches;
            const QString where = QStringLiteral("seed %1, after %2 lines").arg(seed).arg(model.events.size());
            const std::shared_ptr<const DownloadLedger::State> grown = reader.state();
            QVERIFY2(grown->readable, qPrintable(grown->problem));
            int count = compare(*grown, model, where + QStringLiteral(", read as it grew"));
            QVERIFY(count > 0);
            asked += count;
            // A new object has read nothing yet, so it starts at the first line. The shared
            // pointer keeps the state alive after that object is gone.
            const std::shared_ptr<const DownloadLedger::State> whole = DownloadLedger(path, QString(), folder).state();
            count = compare(*whole, model, where + QStringLiteral(", read whole"));
            QVERIFY(count > 0);
            asked += count;
        }
    }
    QVERIFY2(batches > 100, qPrintable(QString::number(batches)));
    // A comparison asks 6 + 5 * 2 + 5 * 3 = 31 questions, so a batch asks 62, and passing 10,000
    // takes at least 162 batches.
    QVERIFY2(asked > 10000, qPrintable(QString::number(asked)));
}

// An earlier version's record: before the first append it reads as the
// ledger the first append writes, and after it the same.
void LedgerReadingTest::anEarlierRecordReadsAsTheLedgerItBecomes()
{
    const QString folder = TestEnvironment::path(QStringLiteral("earlier"));
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    const QString legacy = folder + QStringLiteral("/DownloadedGrammars.ini");
    const QString path = folder + QStringLiteral("/Downloads.ledger");
    {
        // The block ends before the ledger is made, because QSettings writes its file at the
        // latest when destroyed.
        QSettings earlier(legacy, QSettings::IniFormat);
        for (int i = 0; i < 3; ++i) {
            // The earlier record keeps the file name in hex: g0.grammar becomes
            // 67302e6772616d6d6172. The ledger's key holds the plain name.
            const QString key = QStringLiteral("grammars/") +
                                QString::fromLatin1(QByteArray("g" + QByteArray::number(i) + ".grammar").toHex());
            earlier.setValue(key + QStringLiteral("/url"),
                             QStringLiteral("https://example.org/a;b,c/g%1.grammar").arg(i));
            earlier.setValue(key + QStringLiteral("/sha256"), digest(i));
            if (i == 1)
                earlier.setValue(key + QStringLiteral("/scriptsAllowed"), digest(i));
        }
    }
    DownloadLedger ledger(path, legacy, folder);
    // This state is held across the append below and must not change with it: the loop still
    // expects contents 2 not to be agreed to here.
    const auto before = ledger.state();
    QVERIFY2(before->readable, qPrintable(before->problem));
    QCOMPARE(before->entryCount(), 3);
    QString reason;
    QVERIFY2(ledger.recordConsent(QStringLiteral("grammars/g2.grammar"), digest(2), &reason), qPrintable(reason));
    const auto after = DownloadLedger(path, legacy, folder).state();
    for (int i = 0; i < 3; ++i) {
        const QString key = QStringLiteral("grammars/g%1.grammar").arg(i);
        QCOMPARE(describe(after->current(key)), describe(before->current(key)));
        // Checked against the literal URL as well, since both states could agree on a wrongly read
        // one. The semicolon and comma need quoting in an INI value.
        QCOMPARE(after->current(key)->origin, QUrl(QStringLiteral("https://example.org/a;b,c/g%1.grammar").arg(i)));
        QCOMPARE(describe(after->latestOf(digest(i))), describe(before->latestOf(digest(i))));
        QCOMPARE(before->agreed(digest(i)), i == 1);
        // Contents 1 were agreed to in the earlier record and contents 2 by the append, while
        // contents 0 never were.
        QCOMPARE(after->agreed(digest(i)), i >= 1);
    }
}

void LedgerReadingTest::longHistoriesReadInTimeLinearInTheirLength_data()
{
    QTest::addColumn<int>("shape");
    QTest::addColumn<int>("events");
    QTest::newRow("one grammar downloaded and agreed to 100,000 times") << 0 << 100000;
    // The count must stay even: even events agree and odd ones withdraw, so the last line is a no
    // and nothing remains agreed to.
    QTest::newRow("400,000 yes and no answers for one grammar") << 1 << 400000;
    QTest::newRow("100,000 answers under one key") << 2 << 100000;
}

// Shapes of events that a reading once took from 40 s to 78 s for (each
// line looked at every answer given before it): read in a child that has
// 20 s, where linear time takes a fraction of one, and answered as the
// ledger says; then 300 more answers appended one at a time by another
// copy, each read as it comes (merged with what was read).
void LedgerReadingTest::longHistoriesReadInTimeLinearInTheirLength()
{
    QFETCH(int, shape);
    QFETCH(int, events);
    const QString folder = TestEnvironment::path(QStringLiteral("long"));
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/Downloads.ledger");
    const QString key = QStringLiteral("grammars/one.grammar");
    QStringList shas;
    for (int i = 0; i < events; ++i)
        shas << digest(i);
    {
        // The block closes the file, and so flushes it, before the child reads it.
        QFile ledger(path);
        QVERIFY(ledger.open(QIODevice::WriteOnly));
        QByteArray text = "Trellan downloads 1\n";
        for (int i = 0; i < events; ++i) {
            const QByteArray sha = shas.at(i).toLatin1();
            // Seven inode numbers recur with a different birth each time, so every line names
            // another file. Each fetch ends the answer before it, which leaves only the last
            // contents agreed to.
            if (shape == 0)
                text += "fetched key=" + key.toUtf8() + " url=https://grammars.example.org/one.grammar sha256=" + sha +
                        " device=2049 inode=" + QByteArray::number(1000 + i % 7) + " born=1700000000." +
                        QByteArray::number(i) + " allowed=" + sha + "\n";
            else if (shape == 1)
                text += i % 2 == 0 ? "allowed key=" + key.toUtf8() + " sha256=" + shas.first().toLatin1() + "\n"
                                   : "withdrawn sha256=" + shas.first().toLatin1() + "\n";
            else
                text += "allowed key=" + key.toUtf8() + " sha256=" + sha + "\n";
        }
        QCOMPARE(ledger.write(text), qint64(text.size()));
    }
    // In a child the alarm's signal ends only the reading, and the test can still report it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        // The number of the failed check becomes the child's exit status. The thread writes it and
        // the child reads it only after the join, so it needs no lock.
        int failed = 0;
        // Read where no window waits for it.
        std::thread reading([&] {
            DownloadLedger ledger(path, QString(), folder);
            const std::shared_ptr<const DownloadLedger::State> state = ledger.state();
            const QSet<QString> under = state->agreedUnder(key);
            if (!state->readable)
                failed = 1;
            else if (shape == 0 && (under != QSet<QString>{shas.last()} || state->agreed(shas.first()) ||
                                    state->entryCount() != events || state->current(key)->sha256 != shas.last()))
                failed = 2;
            else if (shape == 1 && (!under.isEmpty() || state->agreed(shas.first())))
                failed = 3;
            else if (shape == 2 && (under.size() != events || !state->agreed(shas.at(events / 2))))
                failed = 4;
            DownloadLedger other(path, QString(), folder);
            for (int i = 0; i < 300 && !failed; ++i) {
                QString reason;
                // Numbers from events upwards were not used for the file, so these contents can be
                // agreed to only through the line just appended.
                const QString more = digest(events + i);
                if (!other.recordConsent(key, more, &reason) || !ledger.state()->agreed(more))
                    failed = 5;
            }
        });
        reading.join();
        ::_exit(failed);
    }
    QVERIFY(child > 0);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // This comes before the exit status, which means something only for a child that exited by
    // itself.
    QVERIFY2(!WIFSIGNALED(status), "the reading did not end within 20 s");
    QCOMPARE(WEXITSTATUS(status), 0);
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(LedgerReadingTest)
#include "test_ledgerreading.moc"
