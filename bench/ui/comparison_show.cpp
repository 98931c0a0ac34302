// The comparison window over two files, timed: from showing the window to
// the first screen of both views, and to the comparison's marks, beside
// cmp -l on the same files in the same run.
//
//   comparison_show [-a ALGORITHM] [-m MiB] [-d FOLDER] [-k SECONDS] [REFERENCE CANDIDATE]
//
// Without files, two files of MiB (default 1024) random bytes are written to
// FOLDER (default /tmp), equal but for 64 short changes.  ALGORITHM is a name
// of the window's box (default "Byte by Byte").  -k keeps the window open
// that long after the marks arrived (to look at it); otherwise it closes.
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

#include <fcntl.h>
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
    auto *document = new DiffDocument;
    document->resize(1200, 700);
    PaintWatch left, right;
    document->form()->hexViewReference->installEventFilter(&left);
    document->form()->hexViewCandidate->installEventFilter(&right);
    QElapsedTimer timer;
    timer.start();
    document->show();
    document->loadReferenceFile(QString::fromLocal8Bit(a.c_str()));
    document->loadCandidateFile(QString::fromLocal8Bit(b.c_str()));
    double firstScreen = -1, marks = -1;
    while (marks < 0 && timer.elapsed() < 3600 * 1000) {
        app.processEvents(QEventLoop::AllEvents, 10);
        if (firstScreen < 0 && left.painted && right.painted)
            firstScreen = timer.nsecsElapsed() / 1e9;
        if (!document->isComparing() && document->appliedResults() > 0) {
            left.painted = right.painted = false;
            document->form()->hexViewReference->repaint();
            document->form()->hexViewCandidate->repaint();
            marks = timer.nsecsElapsed() / 1e9;
        }
    }
    QStringList statistics;
    for (QLabel *label : document->statisticsLabels())
        statistics << label->text().trimmed();
    std::printf("%s on %.1f and %.1f MiB in a shown window\n", qPrintable(algorithm),
                QFileInfo(QString::fromLocal8Bit(a.c_str())).size() / 1048576.0,
                QFileInfo(QString::fromLocal8Bit(b.c_str())).size() / 1048576.0);
    std::printf("  first screen   %8.3f s\n", firstScreen);
    std::printf("  marks shown    %8.3f s   (%s)\n", marks, qPrintable(statistics.join(QStringLiteral(", "))));
    std::printf("  cmp -l         %8.3f s\n", cmpSeconds);
    if (keep > 0) {
        QTimer::singleShot(keep * 1000, &app, &QApplication::quit);
        app.exec();
    }
    delete document;
    if (argc - i != 2) {
        std::remove(a.c_str());
        std::remove(b.c_str());
    }
    return marks < 0 ? 1 : 0;
}
