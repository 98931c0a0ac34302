// Mapping a large file in a shown binary document: 100 MB of 16-byte
// records (6.25 M records of four 32-bit numbers) with a grammar read by the
// grammar document.  A 10 ms timer measures how long the event loop is kept
// from running while the mapping thread maps (the longest gap between its
// ticks, with the run's time, progress reports and resident memory); then the
// top node with its 6.25 M children is expanded in the results tree, timed
// with the paint that follows, and the hex view's caret moved to the last,
// the first and the middle record, timed until the tree has followed it and
// painted, with the memory the tree added meanwhile.  Last, a run is
// cancelled and the time until the window is idle again measured.
//
// Every event the GUI thread handles is timed, in wall-clock and in the
// thread's own CPU time: on a loaded machine the timer's gaps also count the
// time the GUI thread waited for a CPU, the CPU time only what the program
// did.  TRELLAN_BENCH_EVENTS=1 lists each event over 30 ms and each gap over
// 50 ms with its time.
//
//   document_mapping [MB] [folder]          (default 100 MB, $TMPDIR or /tmp)
#include "document_bench_support.h"

#include "GrammarDocumentQT/GrammarDocument.h"
#include "HexEditor/QorHexEditor.h"
#include "HexEditor/SelectionManagerQT.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsTreeModel.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <functional>

using namespace benchdoc;

namespace {

const char kGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Records" start="id:1">
<structure name="records" id="1" endian="little" signed="no">
    <structure name="record" id="2" length="16" repeatmin="0" repeatmax="unlimited">
        <number name="a" id="3" type="integer" length="4"/>
        <number name="b" id="4" type="integer" length="4"/>
        <number name="c" id="5" type="integer" length="4"/>
        <number name="d" id="6" type="integer" length="4"/>
    </structure>
</structure>
</grammar>
</tgrm>
)";

bool writeRecords(const std::string &path, long long bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    std::vector<uint32_t> block(1 << 16);
    long long written = 0, record = 0;
    while (written < bytes) {
        for (size_t i = 0; i < block.size(); i += 4, ++record)
            for (int k = 0; k < 4; ++k)
                block[i + k] = static_cast<uint32_t>(record * (k + 1));
        const size_t size = static_cast<size_t>(std::min<long long>(bytes - written, block.size() * 4));
        if (std::fwrite(block.data(), 1, size, file) != size) {
            std::fclose(file);
            return false;
        }
        written += static_cast<long long>(size);
    }
    return std::fclose(file) == 0;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Times every event the GUI thread handles, so a long gap of the timer below
// names what kept the loop busy (or shows that nothing did: the thread was
// not scheduled, or waited).
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMs();
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        const qint64 spent = timer.elapsed();
        const double cpu = threadCpuMs() - cpuBefore;
        longestCpu = std::max(longestCpu, cpu);
        if (spent > 30 && std::getenv("TRELLAN_BENCH_EVENTS"))
            std::fprintf(stderr, "event %lld ms (%.0f ms on the CPU) at %lld: %s (%s) event %d\n",
                         static_cast<long long>(spent), cpu, static_cast<long long>(clock.elapsed()),
                         receiver->metaObject()->className(),
                         qPrintable(receiver->objectName() + QLatin1Char('/') +
                                    QString::fromLatin1(
                                        receiver->parent() ? receiver->parent()->metaObject()->className() : "-")),
                         int(event->type()));
        if (spent > longestEvent) {
            longestEvent = spent;
            longestWhat = QStringLiteral("%1 (%2) event %3")
                              .arg(QString::fromLatin1(receiver->metaObject()->className()), receiver->objectName())
                              .arg(int(event->type()));
        }
        return handled;
    }
    qint64 longestEvent = 0;
    double longestCpu = 0;
    QString longestWhat;
    QElapsedTimer clock;
    void resetLongest()
    {
        longestEvent = 0;
        longestCpu = 0;
        longestWhat.clear();
    }

private:
    int depth_ = 0;
};

// The longest time the event loop did not run a 10 ms timer.
struct Watch {
    QTimer timer;
    QElapsedTimer since;
    qint64 longest = 0;
    Watch()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 gap = since.restart();
            if (gap > 50 && std::getenv("TRELLAN_BENCH_EVENTS"))
                std::fprintf(stderr, "gap %lld ms before %lld\n", static_cast<long long>(gap),
                             static_cast<long long>(static_cast<TimedApplication *>(qApp)->clock.elapsed()));
            longest = std::max(longest, gap);
        });
    }
    void start()
    {
        longest = 0;
        since.start();
        timer.start();
    }
};

// Runs the event loop as the program does (sleeping while nothing happens)
// until done() holds or the time is up.
template <typename Done> bool runUntil(Done done, qint64 timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || timer.elapsed() >= timeoutMs)
            loop.quit();
    });
    check.start();
    if (!done())
        loop.exec();
    return done();
}

void runFor(qint64 ms)
{
    QElapsedTimer timer;
    timer.start();
    runUntil([&timer, ms] { return timer.elapsed() >= ms; }, ms + 1000);
}

bool waitUntilIdle(ReferenceDocument *document, int timeoutMs)
{
    return runUntil(
        [document] {
            return !document->mappingThread()->isBusy() && document->resultsModel() && document->results() &&
                   document->resultsModel()->results() == document->results();
        },
        timeoutMs);
}

} // namespace

int main(int argc, char **argv)
{
    auto home = privateHome();
    TimedApplication app(argc, argv);
    app.clock.start();
    const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
    const char *base = argc > 2 ? argv[2] : std::getenv("TMPDIR");
    const std::string folder = base ? base : "/tmp";
    const std::string data = folder + "/trellan-mapping-bench.bin";
    const std::string grammarPath = home->path().toStdString() + "/records.grammar";
    const long long bytes = megabytes * 1000 * 1000 / 16 * 16;
    if (!writeRecords(data, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", data.c_str());
        return 1;
    }
    {
        QFile grammarFile(QString::fromStdString(grammarPath));
        grammarFile.open(QIODevice::WriteOnly);
        grammarFile.write(kGrammar);
    }
    auto *grammarDocument = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
    QOstrixString coreGrammar(QString::fromStdString(grammarPath));
    if (!grammarDocument->openFile(coreGrammar.coreString()) ||
        !grammarDocument->loadDocument(coreGrammar.coreString())) {
        std::fprintf(stderr, "cannot read the grammar\n");
        return 1;
    }
    auto *document = new ReferenceDocument;
    QOstrixString coreData(QString::fromStdString(data));
    if (!document->openFile(coreData.coreString()) || !document->loadDocument(coreData.coreString())) {
        std::fprintf(stderr, "cannot open %s\n", data.c_str());
        return 1;
    }
    document->resize(1400, 900);
    document->show();
    QApplication::processEvents();
    const long before = residentKiB();

    int reports = 0;
    double percent = 0;
    QObject::connect(document->mappingThread(), &MappingThread::progress, [&reports, &percent](double now) {
        ++reports;
        percent = now;
    });
    // Half-way through a run by its own progress, whatever the machine's load.
    auto halfWay = [document, &percent] {
        percent = 0;
        runUntil([document, &percent] { return percent >= 50 || !document->mappingThread()->isBusy(); },
                 30 * 60 * 1000);
        return document->mappingThread()->isBusy();
    };
    Watch watch;
    watch.start();
    app.resetLongest();
    QElapsedTimer run;
    run.start();
    document->setGrammar(grammarDocument->grammar());
    if (!waitUntilIdle(document, 30 * 60 * 1000)) {
        std::fprintf(stderr, "the mapping did not end\n");
        return 1;
    }
    const qint64 mapped = run.elapsed();
    // The results' hand-over itself is measured too.
    runFor(100);
    watch.timer.stop();
    ResultsTreeModel *model = document->resultsModel();
    ResultsTreeView *view = document->form()->resultsTreeView;
    const QModelIndex top = model->index(0, 0);
    int32_t records = 0;
    ResultQueryChildCount(model->resultOf(top), &records);
    std::printf("%lld MB, %d records mapped in %.2f s; event loop blocked at most %lld ms (goal < 50); "
                "%d progress reports; resident memory %ld MiB more\n",
                megabytes, records, mapped / 1000.0, static_cast<long long>(watch.longest), reports,
                (residentKiB() - before) / 1024);
    std::printf("  longest single event: %lld ms, %s; longest on the CPU: %.0f ms\n",
                static_cast<long long>(app.longestEvent), qPrintable(app.longestWhat), app.longestCpu);

    // What the window adds to the core's results from here on: the tree
    // opened, scrolled and following the caret.
    const long mappedKiB = residentKiB();
    view->collapseAll();
    QApplication::processEvents();
    QElapsedTimer expand;
    expand.start();
    view->expand(top);
    view->viewport()->repaint();
    const qint64 expandMs = expand.elapsed();
    QApplication::processEvents();
    std::printf("expanding the top node with %d children and painting: %lld ms (goal < 100)\n", records,
                static_cast<long long>(expandMs));
    QElapsedTimer scroll;
    scroll.start();
    view->scrollToBottom();
    view->viewport()->repaint();
    std::printf("scrolling to the end of its rows (%d) and painting: %lld ms\n", model->rowCount(top),
                static_cast<long long>(scroll.elapsed()));
    // The hex view's caret moved through the file with the node open: the
    // tree selects the record's field there and scrolls to it.  First to
    // the last record, then to the first, the middle and the last again.
    view->scrollToTop();
    QApplication::processEvents();
    QorHexEditor *hexView = document->hexView();
    hexView->setFocus();
    auto key = [hexView](Qt::Key which) {
        QKeyEvent press(QEvent::KeyPress, which, Qt::ControlModifier);
        QApplication::sendEvent(hexView, &press);
        QKeyEvent release(QEvent::KeyRelease, which, Qt::ControlModifier);
        QApplication::sendEvent(hexView, &release);
    };
    const long long middle = bytes / 2 + 4;
    const struct {
        const char *what;
        std::function<void()> move;
        long long record;
    } moves[] = {
        {"the last record (Ctrl+End)", [&key] { key(Qt::Key_End); }, records - 1},
        {"the first record (Ctrl+Home)", [&key] { key(Qt::Key_Home); }, 0},
        {"the middle record", [document, middle] { document->selectionManager()->setSinglePosition(middle); },
         middle / 16},
        {"the last record again", [&key] { key(Qt::Key_End); }, records - 1},
    };
    for (const auto &move : moves) {
        QElapsedTimer caret;
        caret.start();
        const double cpuBefore = threadCpuMs();
        move.move();
        QApplication::processEvents();
        view->viewport()->repaint();
        const qint64 spent = caret.elapsed();
        const double cpu = threadCpuMs() - cpuBefore;
        const QModelIndex current = view->currentIndex();
        const QModelIndex record = current.parent();
        const bool shown = record.isValid() && record.row() == move.record && record.parent() == top &&
                           view->viewport()->rect().intersects(view->visualRect(current));
        std::printf("caret to %s: tree follows in %lld ms (%.0f ms on the CPU)%s\n", move.what,
                    static_cast<long long>(spent), cpu, shown ? "" : " -- the tree does not show the record");
    }

    // A record start and its four numbers, and the top structure.
    const double results = 5.0 * records + 1;
    const long windowKiB = residentKiB() - mappedKiB;
    std::printf("the tree opened and following the caret: resident memory %ld MiB more, %.2f bytes per result "
                "(goal <= 8)\n",
                windowKiB / 1024, windowKiB * 1024.0 / results);

    // A second run, cancelled half-way by choosing no grammar.
    watch.start();
    app.resetLongest();
    QElapsedTimer call;
    call.start();
    document->slotParseClicked();
    std::printf("  starting the run again: %lld ms\n", static_cast<long long>(call.elapsed()));
    if (!halfWay())
        std::printf("the run ended before it was half-way\n");
    QElapsedTimer cancel;
    std::fprintf(stderr, "cancelling\n");
    cancel.start();
    call.restart();
    document->setGrammar(nullptr);
    std::printf("  choosing no grammar: %lld ms\n", static_cast<long long>(call.elapsed()));
    runUntil([document] { return !document->mappingThread()->isBusy(); }, 10 * 60 * 1000);
    std::printf("cancelling a run half-way: idle after %lld ms (goal < 1000); event loop blocked at most %lld ms\n",
                static_cast<long long>(cancel.elapsed()), static_cast<long long>(watch.longest));
    std::printf("  longest single event: %lld ms, %s; longest on the CPU: %.0f ms\n",
                static_cast<long long>(app.longestEvent), qPrintable(app.longestWhat), app.longestCpu);

    QElapsedTimer close;
    document->setGrammar(grammarDocument->grammar());
    if (!halfWay())
        std::printf("the run ended before it was half-way\n");
    close.start();
    delete document;
    std::printf("closing the window during a run: %lld ms (goal < 1000)\n", static_cast<long long>(close.elapsed()));
    delete grammarDocument;
    std::remove(data.c_str());
    return 0;
}
