// The record of downloads grown long: `ledger_decisions [MB] [events]`
// writes a ledger of that many MB (default 50) of fetches and answers, and
// ledgers of that many events (default 100,000) in the shapes that once read
// in quadratic time (one grammar downloaded and agreed to each time, yes and
// no answers for one grammar, answers under one key).  For each it times the
// first decision of a start (the ledger read whole once, on the window's
// thread's reader), a decision with nothing new, a decision after another
// copy appended a line (only that line is read), and the slowest of 64 such
// appends and decisions in a row (what was read is merged as it grows).
// The goal: a 50 MB ledger read in under 0.3 s (a fifth of a second aimed
// at), every decision after an append in milliseconds.
#include "Application/DownloadLedger.h"
#include "Application/ScriptConsent.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <functional>

namespace {

QString digest(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex());
}

double seconds(const QElapsedTimer &timer) { return timer.nsecsElapsed() / 1e9; }

// The processor time of this process (the ledger is read on a thread of its
// own): on a loaded machine the wall clock also counts the others' turns.
double processorSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

const QByteArray kKey = "grammars/one.grammar";

// Writes the ledger (its lines by line(i), until more(i, size) says no) and
// times the decisions; false when one failed.
bool measure(const char *label, const std::function<QByteArray(int)> &line,
             const std::function<bool(int, qint64)> &more)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Downloads.ledger"));
    {
        QFile ledger(path);
        if (!ledger.open(QIODevice::WriteOnly))
            return false;
        QByteArray text = "Trellan downloads 1\n";
        for (int i = 0; more(i, text.size()); ++i)
            text += line(i);
        ledger.write(text);
    }
    const auto ledger = std::make_shared<DownloadLedger>(path, QString(), folder.path());
    const QString mine = folder.filePath(QStringLiteral("mine.grammar"));
    QFile(mine).open(QIODevice::WriteOnly);
    const GrammarContents contents = GrammarContents::ofFile(mine);
    const auto decide = [&] {
        const ScriptConsent consent(ledger);
        return consent.agreedTo(contents) && !consent.downloadOf(contents).has_value();
    };

    QElapsedTimer timer;
    timer.start();
    const double processorBefore = processorSeconds();
    const bool first = decide();
    const double firstSeconds = seconds(timer);
    const double firstProcessor = processorSeconds() - processorBefore;
    timer.restart();
    const bool again = decide();
    const double againSeconds = seconds(timer);
    // Another copy appends lines, one at a time.
    DownloadLedger other(path, QString(), folder.path());
    bool appended = true;
    double appendedSeconds = 0, slowest = 0;
    for (int i = 0; i < 64 && appended; ++i) {
        QString reason;
        if (!other.recordConsent(QString::fromLatin1(kKey), digest(-1 - i), &reason)) {
            std::fprintf(stderr, "%s\n", qPrintable(reason));
            return false;
        }
        timer.restart();
        appended = decide();
        const double took = seconds(timer);
        if (i == 0)
            appendedSeconds = took;
        slowest = std::max(slowest, took);
    }
    std::printf("%s: %.1f MB, %d entries\n", label, QFile(path).size() / 1e6, ledger->state()->entryCount());
    std::printf("  first decision (the ledger read once): %.3f s (%.3f s of processor time)\n", firstSeconds,
                firstProcessor);
    std::printf("  decision, nothing new: %.6f s\n", againSeconds);
    std::printf("  decision after another copy appended a line: %.6f s; slowest of 64 in a row: %.6f s\n",
                appendedSeconds, slowest);
    return first && again && appended;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 50;
    const int events = argc > 2 ? QByteArray(argv[2]).toInt() : 100000;
    bool ok = measure(
        "many grammars, a quarter agreed to (goal: first decision under 0.3 s)",
        [](int i) {
            const QByteArray sha = digest(i).toLatin1();
            QByteArray line = "fetched key=files/home/user/downloads/grammar-" + QByteArray::number(i) +
                              ".grammar url=https%3A//grammars.example.org/formats/grammar-" + QByteArray::number(i) +
                              ".grammar sha256=" + sha + " device=2049 inode=" + QByteArray::number(100000 + i) +
                              " born=1700000000." + QByteArray::number(i % 1000000000) + "\n";
            if (i % 4 == 0)
                line += "allowed key=files/home/user/downloads/grammar-" + QByteArray::number(i) +
                        ".grammar sha256=" + sha + "\n";
            return line;
        },
        [megabytes](int, qint64 size) { return size < megabytes * 1000000; });
    const auto count = [events](int i, qint64) { return i < events; };
    ok = measure(
             "one grammar downloaded and agreed to each time",
             [](int i) {
                 const QByteArray sha = digest(i).toLatin1();
                 return "fetched key=" + kKey + " url=https%3A//grammars.example.org/one.grammar sha256=" + sha +
                        " device=2049 inode=" + QByteArray::number(1000 + i % 7) + " born=1700000000." +
                        QByteArray::number(i) + " allowed=" + sha + "\n";
             },
             count) &&
         ok;
    ok = measure(
             "yes and no answers for one grammar",
             [](int i) {
                 const QByteArray sha = digest(0).toLatin1();
                 return i % 2 == 0 ? "allowed key=" + kKey + " sha256=" + sha + "\n" : "withdrawn sha256=" + sha + "\n";
             },
             count) &&
         ok;
    ok = measure(
             "answers under one key",
             [](int i) { return "allowed key=" + kKey + " sha256=" + digest(i).toLatin1() + "\n"; }, count) &&
         ok;
    return ok ? 0 : 2;
}
