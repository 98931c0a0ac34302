// The recent-files reader on any file content: every entry is read, one path
// added, the list saved and read again; what was saved must read back the same
// (entries of files that do not exist are dropped by every reading alike).
#include "Application/RecentFiles.h"
#include "fuzzsupport.h"
#include "uisupport.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::UiScratchFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    const QString folder = fuzz::UiScratchFolder() + QStringLiteral("/recent");
    QFile::remove(folder + QStringLiteral("/RecentFiles.txt"));
    {
        RecentFiles probe(folder);
        QFile file(probe.filePath());
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    QList<RecentFileEntry> saved;
    {
        RecentFiles recent(folder);
        const QList<RecentFileEntry> entries = recent.files();
        for (const RecentFileEntry &entry : entries) {
            recent.windowGeometry(entry.path);
            recent.windowState(entry.path);
            FUZZ_CHECK(recent.entry(entry.path).has_value());
        }
        // Reading keeps only files that exist: the added one does.
        const QString added = folder + QStringLiteral("/added file");
        QFile touch(added);
        FUZZ_CHECK(touch.open(QIODevice::WriteOnly));
        touch.close();
        recent.addFile(added);
        FUZZ_CHECK(recent.save());
        saved = recent.files();
    }
    RecentFiles again(folder);
    const QList<RecentFileEntry> read = again.files();
    FUZZ_CHECK(read.size() == saved.size());
    for (int i = 0; i < read.size() && i < saved.size(); i++) {
        FUZZ_CHECK(read[i].path == saved[i].path);
        FUZZ_CHECK(read[i].geometry == saved[i].geometry);
        FUZZ_CHECK(read[i].state == saved[i].state);
        FUZZ_CHECK(read[i].open == saved[i].open);
    }
    return 0;
}
