// The record of downloads grown long: `ledger_decisions [MB]` writes a
// ledger of that many MB (default 50) of fetches and answers, then times
// the first decision of a start (the ledger read whole once), a decision
// with nothing new, and a decision after another copy appended a line (only
// that line is read).  The goal: under 0.3 s each, the first too.
#include "Application/DownloadLedger.h"
#include "Application/ScriptConsent.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>

namespace {

QString digest(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex());
}

double seconds(const QElapsedTimer &timer) { return timer.nsecsElapsed() / 1e9; }

// The processor time of this thread: on a loaded machine the wall clock
// also counts the others' turns.
double processorSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 50;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Downloads.ledger"));
    {
        QFile ledger(path);
        if (!ledger.open(QIODevice::WriteOnly))
            return 1;
        ledger.write("Trellan downloads 1\n");
        for (int i = 0; ledger.size() < megabytes * 1000000; ++i) {
            const QByteArray sha = digest(i).toLatin1();
            QByteArray line = "fetched key=files/home/user/downloads/grammar-" + QByteArray::number(i) +
                              ".grammar url=https%3A//grammars.example.org/formats/grammar-" + QByteArray::number(i) +
                              ".grammar sha256=" + sha + " device=2049 inode=" + QByteArray::number(100000 + i) +
                              " born=1700000000." + QByteArray::number(i % 1000000000) + "\n";
            if (i % 4 == 0)
                line += "allowed key=files/home/user/downloads/grammar-" + QByteArray::number(i) +
                        ".grammar sha256=" + sha + "\n";
            ledger.write(line);
        }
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
    // Another copy appends a line.
    {
        DownloadLedger other(path, QString(), folder.path());
        QString reason;
        if (!other.recordConsent(QStringLiteral("files/elsewhere"), digest(-1), &reason)) {
            std::fprintf(stderr, "%s\n", qPrintable(reason));
            return 1;
        }
    }
    timer.restart();
    const bool appended = decide();
    const double appendedSeconds = seconds(timer);
    std::printf("ledger: %.1f MB, %d entries\n", QFile(path).size() / 1e6, ledger->state()->entryCount());
    std::printf("first decision (the ledger read once): %.3f s (%.3f s of processor time; goal: under 0.3 s)\n",
                firstSeconds, firstProcessor);
    std::printf("decision, nothing new: %.6f s\n", againSeconds);
    std::printf("decision after another copy appended a line: %.6f s (goal: under 0.3 s)\n", appendedSeconds);
    return first && again && appended ? 0 : 2;
}
