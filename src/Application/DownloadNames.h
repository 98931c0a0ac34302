// Where a downloaded file may be stored: the file name comes from a URL that
// anyone can craft, so it is taken apart by these rules before any file is
// made from it.
#ifndef TRELLAN_DOWNLOADNAMES_H
#define TRELLAN_DOWNLOADNAMES_H

#include <QString>
#include <QUrl>

class QDir;

class DownloadNames
{
public:
    // The last segment of the URL's path, percent-decoded, when it is a plain
    // file name: no separators (also encoded ones), no control characters, not
    // hidden, not "." or "..", at most 255 bytes and, when a suffix is given,
    // ending in it (case-sensitive) with something before it.  Otherwise
    // empty, and *reason says why.
    static QString safeFileName(const QUrl &url, const QString &requiredSuffix, QString *reason);

    // The absolute path of the name inside the folder, checked after
    // canonicalisation to lie directly in it; an existing symbolic link of
    // that name is refused.  Empty, with *reason, otherwise.
    static QString pathInside(const QDir &folder, const QString &name, QString *reason);

    // A name like the given one that no file in the folder has: "base-2.ext",
    // "base-3.ext" and so on.  Empty when none was free.
    static QString uniqueName(const QDir &folder, const QString &name);

    // Same scheme, host and port (the port of the scheme when none is given).
    static bool sameOrigin(const QUrl &a, const QUrl &b);
};

#endif
