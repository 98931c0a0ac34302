// Opening a 10 GiB sparse file into a shown binary document (made here,
// removed at the end): the time from constructing the window to its first
// painted hex view, for the first document of the process (which also sets
// up the preferences and the code pages) and for a second one, and the
// program's resident memory.
//
//   document_open [folder]          (default $TMPDIR or /tmp)
#include "document_bench_support.h"

#include "HexEditor/QorHexEditor.h"

#include <QApplication>

using namespace benchdoc;

namespace {

struct Phases {
    double construct = 0, open = 0, show = 0, paint = 0;
    double total() const { return construct + open + show + paint; }
};

// As the document controller opens a file, each step timed.
ReferenceDocument *openAndShow(const std::string &path, Phases *phases)
{
    auto start = Clock::now();
    auto *document = new ReferenceDocument;
    phases->construct = milliseconds(Clock::now() - start);
    start = Clock::now();
    QOstrixString corePath(QString::fromStdString(path));
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString())) {
        delete document;
        return nullptr;
    }
    document->setWindowFilePath(QString::fromStdString(path));
    phases->open = milliseconds(Clock::now() - start);
    start = Clock::now();
    document->resize(1200, 800);
    document->show();
    QApplication::processEvents();
    phases->show = milliseconds(Clock::now() - start);
    start = Clock::now();
    document->hexView()->repaint();
    phases->paint = milliseconds(Clock::now() - start);
    return document;
}

void print(const char *which, const Phases &p)
{
    std::printf("open and show, %s %8.2f ms (window %.2f, file %.2f, show %.2f, hex view paint %.2f)\n", which,
                p.total(), p.construct, p.open, p.show, p.paint);
}

} // namespace

int main(int argc, char **argv)
{
    auto home = privateHome();
    QApplication app(argc, argv);
    const unsigned long long size = 10ull << 30;
    const std::string folder = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string path = folder + "/document_open_" + std::to_string(getpid()) + ".bin";
    if (!makeSparseFile(path, size)) {
        std::fprintf(stderr, "cannot make the sparse file %s\n", path.c_str());
        return 1;
    }
    const std::string rssBefore = status("VmRSS:");
    Phases firstPhases, secondPhases;
    ReferenceDocument *first = openAndShow(path, &firstPhases);
    const std::string rssFirst = status("VmRSS:");
    ReferenceDocument *second = openAndShow(path, &secondPhases);
    const std::string rssSecond = status("VmRSS:");
    if (!first || !second) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::printf("binary document over a 10 GiB sparse file, %d x %d window, platform %s\n", first->width(),
                first->height(), QApplication::platformName().toLocal8Bit().constData());
    print("first document: ", firstPhases);
    print("second document:", secondPhases);
    std::printf("  (the first sets up the preferences, the code pages and the fonts on the way)\n");
    std::printf("resident memory: before %s, one document shown %s, two %s, peak %s\n", rssBefore.c_str(),
                rssFirst.c_str(), rssSecond.c_str(), status("VmHWM:").c_str());
    delete second;
    delete first;
    unlink(path.c_str());
    return 0;
}
