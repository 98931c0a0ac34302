/*
 * Sets up one shared offscreen Qt application and scratch folder the first time UiScratchFolder is
 * called, and gives the same folder's path on later calls.
 */
#include "uisupport.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>

namespace fuzz {

QString UiScratchFolder()
{
    static QTemporaryDir *scratch = [] {
        auto *dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/trellan-fuzz-XXXXXX"));
        if (!dir->isValid())
            std::abort();
        // These variables must be set before QApplication is constructed, which reads the platform
        // name then.
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            qputenv(name, dir->path().toUtf8());
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they must be static.
        static int argc = 1;
        static char name[] = "trellan-fuzz";
        static char *argv[] = {name, nullptr};
        new QApplication(argc, argv);
        QApplication::setOrganizationName(QStringLiteral("Trellan"));
        QApplication::setApplicationName(QStringLiteral("Trellan"));
        return dir;
    }();
    return scratch->path();
}

} // namespace fuzz
