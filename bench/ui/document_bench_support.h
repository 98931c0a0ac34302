// What the binary document's benchmarks share: private HOME and XDG folders
// (the program's preferences and recent files go there, never into the
// user's), the resident memory, sparse and dense test files, and a document
// opened as the document controller opens one.
#ifndef TRELLAN_DOCUMENT_BENCH_SUPPORT_H
#define TRELLAN_DOCUMENT_BENCH_SUPPORT_H

#include "Helpers/QOstrixString.h"
#include "Platform/RegistryStore.h"
#include "Platform/WindowSystem.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace benchdoc {

using Clock = std::chrono::steady_clock;

inline double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Before the application object exists.
inline std::unique_ptr<QTemporaryDir> privateHome()
{
    const char *base = std::getenv("TMPDIR");
    auto dir = std::make_unique<QTemporaryDir>(QString::fromLocal8Bit(base ? base : "/tmp") +
                                               QStringLiteral("/trellan-bench-XXXXXX"));
    const char *names[][2] = {{"HOME", "home"},
                              {"XDG_CONFIG_HOME", "config"},
                              {"XDG_DATA_HOME", "data"},
                              {"XDG_CACHE_HOME", "cache"},
                              {"XDG_RUNTIME_DIR", "run"}};
    for (const auto &name : names) {
        const QString folder = dir->path() + QLatin1Char('/') + QLatin1String(name[1]);
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name[0], folder.toUtf8());
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program does.
    chooseWindowSystemOptions();
    QCoreApplication::setApplicationName(QStringLiteral("Trellan"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrix"));
    // Counted as installed: settings in the XDG folders, not beside the program.
    RegistryStore::createKey(QStringLiteral("Software\\Ostrix\\Trellan"));
    return dir;
}

inline std::string status(const char *key)
{
    std::ifstream file("/proc/self/status");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", std::string(key).size()));
    return "?";
}

inline bool makeSparseFile(const std::string &path, unsigned long long size)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return false;
    const char marker[] = "a marked line in a sparse file";
    (void)!::pwrite(fd, marker, sizeof marker - 1, 0);
    (void)!::pwrite(fd, marker, sizeof marker - 1, static_cast<off_t>(size / 2));
    (void)!::pwrite(fd, marker, sizeof marker - 1, static_cast<off_t>(size - sizeof marker));
    return ::close(fd) == 0;
}

// Bytes that do not compress and have no holes.
inline bool makeDenseFile(const std::string &path, unsigned long long size)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    std::string block(1 << 20, '\0');
    unsigned long long x = 88172645463325252ull;
    for (unsigned long long done = 0; done < size;) {
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(block.size(), size - done));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
            return false;
        done += n;
    }
    return ::close(fd) == 0;
}

// As the document controller opens a file: both loading steps, the path, shown.
inline ReferenceDocument *openDocument(const std::string &path)
{
    auto *document = new ReferenceDocument;
    QOstrixString corePath(QString::fromStdString(path));
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString())) {
        delete document;
        return nullptr;
    }
    document->setWindowFilePath(QString::fromStdString(path));
    document->resize(1200, 800);
    document->show();
    return document;
}

} // namespace benchdoc

#endif
