// Saving a 1 GiB file after one byte was inserted at its start (every byte
// of the file moves), against cp of the same file, in the same run and on
// the same disk.  The file is dense (no holes), made here and removed at the
// end.  Each round: cp to a copy, cp followed by sync of the copy, then one
// more byte inserted by typing in the hex view and File > Save onto the file
// itself; the medians of the rounds are reported.  A save flushes the new
// file to the disk before it replaces the old one (so that a crash never
// leaves a half-written file), which cp does not: "cp + sync" is the same
// work.
//
//   document_save [MiB [rounds [folder]]]     (default 1024 3, $TMPDIR or /tmp)
#include "document_bench_support.h"

#include "HexEditor/QorHexEditor.h"

#include <QApplication>
#include <QProcess>
#include <QtTest/QTest>

#include <algorithm>
#include <vector>

using namespace benchdoc;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void dropDirtyPages() { ::sync(); }

} // namespace

int main(int argc, char **argv)
{
    auto home = privateHome();
    QApplication app(argc, argv);
    const unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string folder = argc > 3 ? argv[3] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string path = folder + "/document_save_" + std::to_string(getpid()) + ".bin";
    const std::string copy = path + ".cp";
    if (!makeDenseFile(path, mib << 20)) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        return 1;
    }
    dropDirtyPages();
    ReferenceDocument *document = openDocument(path);
    if (!document)
        return 1;
    QApplication::processEvents();
    std::vector<double> cpMs, cpSyncMs, saveMs;
    const QString source = QString::fromStdString(path), target = QString::fromStdString(copy);
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        int code = QProcess::execute(QStringLiteral("cp"), {source, target});
        cpMs.push_back(milliseconds(Clock::now() - start));
        dropDirtyPages();
        start = Clock::now();
        code |= QProcess::execute(QStringLiteral("cp"), {source, target});
        code |= QProcess::execute(QStringLiteral("sync"), {target});
        cpSyncMs.push_back(milliseconds(Clock::now() - start));
        if (code != 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        dropDirtyPages();
        // One byte typed at the start in insert mode.
        if (!document->selectionManager()->isInsertMode())
            document->slotMenuEditInsertModeTriggered();
        document->selectionManager()->setCursorPosition(0);
        QTest::keyClicks(document->hexView(), QStringLiteral("5a"));
        if (!document->isModified()) {
            std::fprintf(stderr, "the edit did not happen\n");
            return 1;
        }
        start = Clock::now();
        document->slotMenuFileSave();
        saveMs.push_back(milliseconds(Clock::now() - start));
        if (document->isModified()) {
            std::fprintf(stderr, "the save failed\n");
            return 1;
        }
        dropDirtyPages();
    }
    const double cp = median(cpMs), cpSync = median(cpSyncMs), save = median(saveMs);
    std::printf("save after one byte inserted at the start of a %llu MiB file, %d rounds (medians)\n", mib, rounds);
    std::printf("cp of the file:        %9.1f ms  (%.0f MiB/s)\n", cp, mib / (cp / 1000));
    std::printf("cp + sync of the copy: %9.1f ms  (%.0f MiB/s)\n", cpSync, mib / (cpSync / 1000));
    std::printf("File > Save onto it:   %9.1f ms  (%.0f MiB/s)  = %.2f x cp, %.2f x cp + sync\n", save,
                mib / (save / 1000), save / cp, save / cpSync);
    std::printf("resident memory after the saves: %s, peak %s\n", status("VmRSS:").c_str(), status("VmHWM:").c_str());
    delete document;
    unlink(path.c_str());
    unlink(copy.c_str());
    return 0;
}
