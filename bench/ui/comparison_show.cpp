// The comparison window over two files, timed: from showing the window to
// the first screen of both views, and to the comparison's marks, against
// the time to read both files (pread in the comparison's chunks) and the
// comparison in the core alone, in interleaved rounds (medians, the ratios
// taken within each round); cmp -l on the same files once beside them.
//
//   comparison_show [-a ALGORITHM] [-m MiB] [-d FOLDER] [-r ROUNDS] [-k SECONDS] [REFERENCE CANDIDATE]
//
// Without files, two files of MiB (default 1024) random bytes are written to
// FOLDER (default /tmp), equal but for 64 short changes.  ALGORITHM is a name
// of the window's box (default "Byte by Byte").  ROUNDS defaults to 5.  -k
// keeps the last window open that long after the marks arrived (to look at
// it); otherwise it closes.
#include "../difffiles.h"
#include "../paired_rounds.h"
#include "Comparison/DiffDocument.h"
#include "Comparison/DiffDocumentForm.h"
#include "HexEditor/QorHexEditor.h"
#include "Preferences/TrellanPreferences.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include "qodiff.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

bool writeFiles(const std::string &a, const std::string &b, uint64_t size)
{
    std::mt19937_64 random(7);
    std::vector<uint64_t> block(1 << 17);
    FILE *fa = fopen(a.c_str(), "wb"), *fb = fopen(b.c_str(), "wb");
    bool ok = fa && fb;
    for (uint64_t done = 0; done < size && ok;) {
        for (auto &w : block)
            w = random();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        ok = fwrite(block.data(), 1, n, fa) == n && fwrite(block.data(), 1, n, fb) == n;
        done += n;
    }
    ok = (fa && fclose(fa) == 0) && (fb && fclose(fb) == 0) && ok;
    const int fd = ok ? open(b.c_str(), O_WRONLY) : -1;
    for (int k = 0; k < 64 && fd >= 0; k++) {
        std::string change(1 + k % 13, '\0');
        for (char &c : change)
            c = static_cast<char>(random());
        ok = ok && pwrite(fd, change.data(), change.size(), static_cast<off_t>(random() % (size - 64))) > 0;
    }
    return fd >= 0 && close(fd) == 0 && ok;
}

// Processor time of the calling thread.
double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Notes the first paint of a widget.
class PaintWatch : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // The window keeps its algorithm choice in the preferences: not the user's.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Trellan"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrix"));

    QString algorithm = QStringLiteral("Byte by Byte");
    uint64_t mib = 1024;
    std::string folder = "/tmp";
    int keep = 0;
    int rounds = 5;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!std::strcmp(argv[i], "-a"))
            algorithm = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-m"))
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "-d"))
            folder = argv[i + 1];
        else if (!std::strcmp(argv[i], "-k"))
            keep = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-r"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string a, b;
    if (argc - i == 2) {
        a = argv[i];
        b = argv[i + 1];
    } else {
        a = folder + "/comparison-show-a";
        b = folder + "/comparison-show-b";
        if (!writeFiles(a, b, mib << 20)) {
            std::fprintf(stderr, "cannot write the files to %s\n", folder.c_str());
            return 1;
        }
    }

    QElapsedTimer cmp;
    cmp.start();
    // Into a file: GNU cmp stops at the first difference when its output goes to /dev/null.
    const std::string list = folder + "/comparison-show-cmp";
    const int status = std::system(("cmp -l '" + a + "' '" + b + "' > '" + list + "'").c_str());
    const double cmpSeconds = cmp.nsecsElapsed() / 1e9;
    std::remove(list.c_str());
    if (status == -1)
        std::fprintf(stderr, "cmp could not be run\n");

    TrellanPreferences::instance()->setDiffAlgorithm(algorithm);
    int number = DIFF_ALGORITHM_BYTE_BY_BYTE;
    {
        const DIFF_ALGORITHM_INFO *algorithms = nullptr;
        int32_t count = 0;
        DiffQueryAlgorithms(nullptr, &algorithms, &count);
        for (int32_t k = 0; k < count; ++k)
            if (algorithm == QString::fromUtf8(algorithms[k].name))
                number = algorithms[k].id;
    }

    // Both files in the comparison's chunks, one after the other.
    std::vector<char> buffer(10 << 20);
    const auto readBoth = [&] {
        QElapsedTimer timer;
        timer.start();
        for (const std::string &path : {a, b}) {
            const int fd = open(path.c_str(), O_RDONLY);
            for (off_t at = 0;;) {
                const ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
                if (got <= 0)
                    break;
                at += got;
            }
            close(fd);
        }
        return timer.nsecsElapsed() / 1e9;
    };
    const auto core = [&] {
        ByteArray *reference = nullptr, *candidate = nullptr;
        Diff *diff = nullptr;
        QElapsedTimer timer;
        if (OpenFileArray(a.c_str(), &reference) || OpenFileArray(b.c_str(), &candidate) ||
            DiffCreate(&diff, nullptr)) {
            std::fprintf(stderr, "cannot open the files\n");
            std::exit(1);
        }
        timer.start();
        if (DiffCompute(diff, number, reference, candidate)) {
            std::fprintf(stderr, "the comparison failed\n");
            std::exit(1);
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        DiffDestroy(diff);
        ByteArrayDestroy(reference);
        ByteArrayDestroy(candidate);
        return seconds;
    };
    DiffDocument *document = nullptr;
    double firstScreen = -1, marks = -1;
    std::vector<double> guiSeconds;
    QStringList statistics;
    const auto window = [&] {
        delete document;
        document = new DiffDocument;
        document->resize(1200, 700);
        PaintWatch left, right;
        document->form()->hexViewReference->installEventFilter(&left);
        document->form()->hexViewCandidate->installEventFilter(&right);
        QElapsedTimer timer;
        const double guiStart = ThreadSeconds();
        timer.start();
        document->show();
        document->loadReferenceFile(QString::fromLocal8Bit(a.c_str()));
        document->loadCandidateFile(QString::fromLocal8Bit(b.c_str()));
        firstScreen = marks = -1;
        // Waits for events as the program's event loop does: a loop that
        // polls would take processor time from the comparison thread.
        QTimer tick;
        tick.start(50);
        while (marks < 0 && timer.elapsed() < 3600 * 1000) {
            app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (firstScreen < 0 && left.painted && right.painted)
                firstScreen = timer.nsecsElapsed() / 1e9;
            if (!document->isComparing() && document->appliedResults() > 0) {
                left.painted = right.painted = false;
                document->form()->hexViewReference->repaint();
                document->form()->hexViewCandidate->repaint();
                marks = timer.nsecsElapsed() / 1e9;
            }
        }
        guiSeconds.push_back(ThreadSeconds() - guiStart);
        document->form()->hexViewReference->removeEventFilter(&left);
        document->form()->hexViewCandidate->removeEventFilter(&right);
        if (marks < 0) {
            std::fprintf(stderr, "no marks within an hour\n");
            std::exit(1);
        }
        statistics.clear();
        for (QLabel *label : document->statisticsLabels())
            statistics << label->text().trimmed();
        return marks;
    };
    const auto times = benchrounds::RunRounds({readBoth, core, window}, rounds);
    std::printf("%s on %.1f and %.1f MiB, %d interleaved rounds (medians)\n", qPrintable(algorithm),
                QFileInfo(QString::fromLocal8Bit(a.c_str())).size() / 1048576.0,
                QFileInfo(QString::fromLocal8Bit(b.c_str())).size() / 1048576.0, rounds);
    std::printf("  read both files   %8.3f s\n", benchrounds::Median(times[0]));
    std::printf("  the core alone    %8.3f s   %5.2fx reading\n", benchrounds::Median(times[1]),
                benchrounds::PairedRatio(times[1], times[0]));
    std::printf("  window: marks     %8.3f s   %5.2fx reading   (%s)\n", benchrounds::Median(times[2]),
                benchrounds::PairedRatio(times[2], times[0]), qPrintable(statistics.join(QStringLiteral(", "))));
    std::printf("  its GUI thread    %8.3f s   processor time\n", benchrounds::Median(guiSeconds));
    std::printf("  first screen      %8.3f s   (last round)\n", firstScreen);
    std::printf("  cmp -l            %8.3f s   (once, before the rounds)\n", cmpSeconds);
    if (keep > 0) {
        QTimer::singleShot(keep * 1000, &app, &QApplication::quit);
        app.exec();
    }
    delete document;
    if (argc - i != 2) {
        std::remove(a.c_str());
        std::remove(b.c_str());
    }
    return 0;
}
