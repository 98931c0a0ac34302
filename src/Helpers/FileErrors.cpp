/*
 * Turns a failure into text for the user, either by trying a file or by looking up a core result
 * code. Nothing stays open afterwards.
 */
#include "Helpers/FileErrors.h"

#include "fileopen.h"
#include "rc.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString fileOpenError(const QString &path)
{
    const QByteArray local = QFile::encodeName(path);
    struct stat status {};
    // stat follows links, so a dangling link is reported as a missing file.
    if (::stat(local.constData(), &status) != 0)
        return qt_error_string(errno);
    if (S_ISDIR(status.st_mode))
        return qt_error_string(EISDIR);
    // A pipe or a socket has no bytes to show, and opening a pipe would
    // wait for a writer.
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode))
        return QCoreApplication::translate("FileErrors", "Not a regular file");
    // Only a real open shows whether permissions or a lease stand in the way; the mode bits alone
    // would not tell.
    const int descriptor = FileOpen::open(local.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 && errno == EWOULDBLOCK)
        return QCoreApplication::translate("FileErrors",
                                           "another program holds a lease on it and has been asked to let go of it");
    if (descriptor < 0)
        return qt_error_string(errno);
    ::close(descriptor);
    return QString();
}

QString resultText(RC rc)
{
    const char *text = nullptr;
    // A code without a text is still shown, by its number.
    if (RCQueryText(rc, &text) || !text)
        return QCoreApplication::translate("FileErrors", "error %1").arg(rc);
    return QString::fromUtf8(text);
}
