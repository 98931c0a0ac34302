// Paint time of the hex view over a 10 GiB sparse file (made here, removed
// at the end): one full 4K-high screen at offset 0 and at the end, while
// scrolling 1,000 pages, with the whole file selected, and the caret's own
// repaint; then the program's resident memory.
//
//   hexview_paint [width height [folder [pages]]]
//                    (default 3840 2160, $TMPDIR or /tmp, 1,000 pages; fewer
//                     pages and medians of fewer paints make a run short
//                     enough to profile)
#include "HexEditor/HexViewFile.h"
#include "HexEditor/QorHexEditor.h"

#include "bytearray.h"
#include "lineproducer.h"
#include "stringfactory.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times the painting code of the hex view on its own, by having the view's core draw into an image
// instead of going through the window system. The file is opened, shown at 1920 x 1080 for a first
// memory reading, then resized to the measured size, from which Painter takes its image. Two
// passes, one with 16 bytes per line and one fitted to the width, share the same view, core and
// image, so each measurement sets its own scroll position first. The view gives up the array and
// the line producer before these are destroyed.
constexpr unsigned long long kSize = 10ull << 30;

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Gives the rest of the first line in /proc/self/status that starts with key, past its blanks.
// Pass the colon too, as in "VmRSS:", so that a longer name with the same beginning can't match.
std::string Status(const char *key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", std::string(key).size()));
    // Reached when the file can't be read or has no such line; the report then shows a question
    // mark instead of failing.
    return "?";
}

// Keeps a reference to the view but an image of the size the view had at construction, so resize
// the view before making one, and keep the view alive as long.
struct Painter {
    QorHexEditor &view;
    QImage image;

    explicit Painter(QorHexEditor &v) : view(v), image(v.size(), QImage::Format_RGB32)
    {
        // The image measures fonts as the widget does.
        image.setDotsPerMeterX(qRound(v.logicalDpiX() / 0.0254));
        image.setDotsPerMeterY(qRound(v.logicalDpiY() / 0.0254));
    }
    double paint(const QRect &rect)
    {
        QPainter painter(&image);
        painter.setFont(view.font());
        // The clock starts once the painter is set up, so only the core's own drawing is counted.
        const auto start = Clock::now();
        view.hexEditorCore()->paint(rect, &painter);
        return Milliseconds(Clock::now() - start);
    }
    double median(const QRect &rect, int runs)
    {
        std::vector<double> times;
        for (int i = 0; i < runs; i++)
            times.push_back(paint(rect));
        std::sort(times.begin(), times.end());
        // With an even number of runs this is the upper of the two middle times: 50 runs give
        // index 25 of 0 to 49. It needs at least one run, as an empty vector has no element 0.
        return times[times.size() / 2];
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Must come before the QApplication, which picks its platform plugin while being constructed.
    // A platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Width and height count only as a pair; a width given alone leaves both defaults in place.
    const int width = argc > 2 ? std::atoi(argv[1]) : 3840;
    const int height = argc > 2 ? std::atoi(argv[2]) : 2160;
    std::string folder = argc > 3 ? argv[3] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    // At least one page, since the page count is a divisor below and also limits the runs behind
    // each median.
    const int pages = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1000;
    const int runs = std::min(50, pages);
    const std::string path = folder + "/hexview_paint_" + std::to_string(getpid()) + ".bin";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // ftruncate sets the length without writing data, so the file system need not store 10 GiB.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kSize)) != 0) {
        std::fprintf(stderr, "cannot make the sparse file %s\n", path.c_str());
        return 1;
    }
    // Some bytes at the end and in the middle, so that lines differ.
    const char marker[] = "The end of a ten gigabyte file.";
    (void)!pwrite(fd, marker, sizeof marker - 1, static_cast<off_t>(kSize - sizeof marker + 1));
    (void)!pwrite(fd, marker, sizeof marker - 1, static_cast<off_t>(kSize / 2));
    close(fd);

    const std::string rssBefore = Status("VmRSS:");
    ByteArray *array = nullptr;
    StringFactory *factory = nullptr;
    LineProducer *producer = nullptr;
    // Covers opening the file, making the view and its first paint, not just the open call.
    const auto openStart = Clock::now();
    if (HexViewOpenFile(path.c_str(), &array) != RC_SUCCESS ||
        StringFactoryCreate(&factory, nullptr, 0) != RC_SUCCESS ||
        LineProducerCreateSimple(&producer, array, factory) != RC_SUCCESS) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    QScrollBar bar(Qt::Vertical);
    QorHexEditor view;
    view.resize(1920, 1080);
    view.show();
    view.setVerticalScrollBar(&bar);
    view.setByteArray(array);
    view.hexEditorCore()->setLineProducer(producer);
    view.repaint();
    QApplication::processEvents();
    const double openMs = Milliseconds(Clock::now() - openStart);
    HexEditorCoreQT *core = view.hexEditorCore();
    // The whole program with a full-HD view shown and painted at the start
    // and at the end of the file (the window's backing store included).
    core->scrollToEnd();
    view.repaint();
    const std::string rssHd = Status("VmRSS:");
    view.resize(width, height);
    QApplication::processEvents();
    view.repaint();
    const std::string rssFull = Status("VmRSS:");
    const QRect all(0, 0, width, height);
    // Made only after the resize above, so that the image covers the whole of the rectangle
    // painted.
    Painter painter(view);

    std::printf("hex view paint, %d x %d, %s, 10 GiB sparse file\n", width, height,
                view.font().family().toLocal8Bit().constData());
    std::printf("open and attach:                %8.2f ms\n", openMs);
    // At 16 bytes a line, 10 GiB come to 671,088,640 lines; -1 lets the view fit the bytes to its
    // width.
    for (int fixed : {16, -1}) {
        view.setBytesPerLine(fixed);
        std::printf("-- bytes per line %d (%s), %llu lines, scroll scale %.3f\n", core->bytesPerLine(),
                    fixed > 0 ? "fixed" : "fitted to the width",
                    core->totalHeight() / (unsigned long long)core->lineHeight(), view.scrollScale());
        core->scrollToTop();
        painter.paint(all); // first paint reads the first window
        std::printf("paint at offset 0:              %8.2f ms (median of %d)\n", painter.median(all, runs), runs);
        core->scrollToEnd();
        painter.paint(all);
        std::printf("paint at the end:               %8.2f ms (median of %d)\n", painter.median(all, runs), runs);
        core->scrollToTop();
        const auto scrollStart = Clock::now();
        double worst = 0;
        for (int page = 0; page < pages; page++) {
            core->pageDown();
            worst = std::max(worst, painter.paint(all));
        }
        // The total includes the pageDown calls, while the worst time is that of a paint alone.
        const double scrollMs = Milliseconds(Clock::now() - scrollStart);
        std::printf("%5d pages down from 0:         %8.2f ms (%.2f ms a page, worst %.2f)\n", pages, scrollMs,
                    scrollMs / pages, worst);
        // Half the total height lies about 5 GiB into the file, far from both ends.
        core->setScrollY(static_cast<int64_t>(core->totalHeight() / 2), false);
        const auto farStart = Clock::now();
        for (int page = 0; page < pages; page++) {
            core->pageUp();
            painter.paint(all);
        }
        const double farMs = Milliseconds(Clock::now() - farStart);
        std::printf("%5d pages up from 5 GiB:       %8.2f ms (%.2f ms a page)\n", pages, farMs, farMs / pages);
        view.selectionManager()->setCursorPosition(0);
        core->selectAll();
        core->setScrollY(static_cast<int64_t>(core->totalHeight() / 3), false);
        painter.paint(all);
        std::printf("paint, whole file selected:     %8.2f ms (median of %d)\n", painter.median(all, runs), runs);
        view.selectionManager()->setCursorPosition(0);
    }
    // The caret's blink repaints its own rectangle only.
    core->toggleInsertMode();
    view.selectionManager()->setCursorPosition(static_cast<int64_t>(kSize / 2));
    core->updateCaret();
    const HexRect caret = core->caretRect();
    const QRect caretRect(int(caret.x), int(caret.y - core->scrollY()), 2, int(caret.height) + 1);
    std::printf("caret repaint (%dx%d):            %8.3f ms (median of 200)\n", caretRect.width(), caretRect.height(),
                painter.median(caretRect, 200));

    std::printf("resident memory, whole program: before opening %s; view shown 1920 x 1080 %s; %d x %d %s;\n"
                "  after the runs %s (the benchmark's own %d x %d image included), peak %s\n",
                rssBefore.c_str(), rssHd.c_str(), width, height, rssFull.c_str(), Status("VmRSS:").c_str(), width,
                height, Status("VmHWM:").c_str());

    // Detach first, then destroy the producer before the factory and the array it was made from;
    // the view itself lives until main returns.
    view.setByteArray(nullptr);
    core->setLineProducer(nullptr);
    LineProducerDestroy(producer);
    StringFactoryDestroy(factory);
    ByteArrayDestroy(array);
    unlink(path.c_str());
    return 0;
}
