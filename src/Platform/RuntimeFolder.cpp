/*
 * Gets the folder from the environment query and builds full file names on it, passing an empty
 * result on.
 */
#include "Platform/RuntimeFolder.h"

#include "qorenv.h"

#include <climits>

QString RuntimeFolder::path()
{
    char buffer[PATH_MAX];
    // Any result but zero counts as failure, and the buffer is then not read.
    if (EnvQueryTempDirPath(buffer, sizeof buffer) != 0)
        return QString();
    return QString::fromUtf8(buffer);
}

QString RuntimeFolder::filePath(const QString &name)
{
    const QString folder = path();
    return folder.isEmpty() ? QString() : folder + name;
}
