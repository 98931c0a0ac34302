/*
 * Builds a desktop entry and a MIME package as text and installs them, with an icon, under one
 * data folder. Types have to be added before apply, since both texts are made from m_types at that
 * moment. apply sends each file through writeIfDifferent, which records in m_written what it
 * really replaced. The growth of that list tells apply which cache tool to start, so an unchanged
 * installation starts none.
 */
#include "Platform/DesktopIntegration.h"

#include "Application/ApplicationResources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// A desktop entry's Exec argument in double quotes: the characters that
// the desktop-entry format reserves inside quotes are escaped with a backslash.
QString quoteExecArgument(const QString &argument)
{
    // Two layers of escaping, inner one first: a$b becomes a\$b in the loop and a\\$b at the end,
    // and a single backslash ends up as four. Doubling the backslashes before the loop had added
    // its own would leave those single.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // A literal per cent sign must be doubled in Exec, even inside quotes.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Backslashes are themselves escaped once more by the string value's
    // own escaping rules.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

QString xmlEscaped(const QString &text) { return text.toHtmlEscaped(); }

} // namespace

// The program path is made absolute against the current folder at this moment, because the desktop
// may start the entry from any other folder.
DesktopIntegration::DesktopIntegration(const QString &dataHome, const QString &program)
    : m_dataHome(QDir::cleanPath(dataHome)), m_program(QFileInfo(program).absoluteFilePath())
{
}

QString DesktopIntegration::userDataHome()
{
    const QByteArray configured = qgetenv("XDG_DATA_HOME");
    // Only an absolute path counts, as the base-directory rules say.
    if (!configured.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(configured)))
        return QString::fromLocal8Bit(configured);
    return QDir::homePath() + QStringLiteral("/.local/share");
}

void DesktopIntegration::addType(const Type &type) { m_types.append(type); }

QString DesktopIntegration::desktopEntryPath() const
{
    return m_dataHome + QStringLiteral("/applications/trellan.desktop");
}

QString DesktopIntegration::mimePackagePath() const
{
    return m_dataHome + QStringLiteral("/mime/packages/trellan.xml");
}

QString DesktopIntegration::iconPath() const
{
    return m_dataHome + QStringLiteral("/icons/hicolor/512x512/apps/trellan.png");
}

// Both the entry and the package take their type names from here, so the type declared by the one
// is the type claimed by the other.
QString DesktopIntegration::mimeType(const Type &type)
{
    if (type.urlScheme)
        return QStringLiteral("x-scheme-handler/") + type.typeKey.toLower();
    QString name = type.typeKey.toLower();
    name.replace(QLatin1Char('.'), QLatin1Char('-'));
    return QStringLiteral("application/x-") + name;
}

// The types appear in the order they were added. The %U is appended after the program was quoted,
// so its per cent sign is not doubled and stays a field code.
QString DesktopIntegration::desktopEntry() const
{
    QStringList mimeTypes;
    for (const Type &type : m_types)
        mimeTypes << mimeType(type);
    QString entry;
    entry += QStringLiteral("[Desktop Entry]\n");
    entry += QStringLiteral("Type=Application\n");
    entry += QStringLiteral("Name=Trellan\n");
    entry += QStringLiteral("GenericName=Hex Editor\n");
    entry += QStringLiteral("Comment=Show, edit and analyse the bytes and the structure of any file\n");
    // %U: files and URLs alike arrive as arguments; a running Trellan takes
    // them over through its single-instance socket.
    entry += QStringLiteral("Exec=") + quoteExecArgument(m_program) + QStringLiteral(" %U\n");
    // An icon name without folder or suffix, looked up in the icon themes; it has to match the
    // base name of the file in iconPath().
    entry += QStringLiteral("Icon=trellan\n");
    entry += QStringLiteral("Terminal=false\n");
    entry += QStringLiteral("Categories=Development;\n");
    if (!mimeTypes.isEmpty())
        entry += QStringLiteral("MimeType=") + mimeTypes.join(QLatin1Char(';')) + QStringLiteral(";\n");
    return entry;
}

QString DesktopIntegration::mimePackage() const
{
    QString xml;
    xml += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    xml += QStringLiteral("<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n");
    for (const Type &type : m_types) {
        // A URL scheme has no file name to match. Such types are still listed in the desktop
        // entry.
        if (type.urlScheme || type.extension.isEmpty())
            continue;
        xml += QStringLiteral("  <mime-type type=\"%1\">\n").arg(xmlEscaped(mimeType(type)));
        xml += QStringLiteral("    <comment>%1</comment>\n").arg(xmlEscaped(type.description));
        // Grammars are XML; scripts are text.
        xml += QStringLiteral("    <sub-class-of type=\"%1\"/>\n")
                   .arg(type.extension == QLatin1String(".grammar") ? QStringLiteral("application/xml")
                                                                    : QStringLiteral("text/plain"));
        // The extension brings its own dot: ".grammar" gives the pattern "*.grammar".
        xml += QStringLiteral("    <glob pattern=\"*%1\"/>\n").arg(xmlEscaped(type.extension));
        xml += QStringLiteral("  </mime-type>\n");
    }
    xml += QStringLiteral("</mime-info>\n");
    return xml;
}

bool DesktopIntegration::writeIfDifferent(const QString &path, const QByteArray &contents)
{
    QFile existing(path);
    // A file that is absent or cannot be read fails to open and is treated like one that differs.
    // The sizes are compared first, so a file of another length is not read.
    if (existing.open(QIODevice::ReadOnly) && existing.size() == contents.size() && existing.readAll() == contents)
        return true;
    existing.close();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        m_error = QStringLiteral("The folder of '%1' cannot be made").arg(path);
        return false;
    }
    // Whole or not at all: the desktop never reads half a file.
    QSaveFile file(path);
    // commit() puts the new file in place and is reached only after a full write; on any earlier
    // failure the old file stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() || !file.commit()) {
        // Both arguments go into one arg call, so a "%2" inside the path is not taken for a place
        // marker.
        m_error = QStringLiteral("'%1' cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    // Recorded only after a successful commit; apply relies on this to decide about the caches.
    m_written << path;
    return true;
}

void DesktopIntegration::refresh(const QString &tool, const QString &folder)
{
    // A tool that is not installed is no error: the files are in place and only the refresh is
    // left out.
    const QString program = QStandardPaths::findExecutable(tool);
    if (program.isEmpty())
        return;
    // In the background: the caches need not be ready before the first window.
    QProcess::startDetached(program, {folder});
}

bool DesktopIntegration::apply()
{
    m_error.clear();
    m_written.clear();
    bool ok = true;
    // Comes before the icon is opened from the resources.
    initApplicationResources();
    QFile icon(QStringLiteral(":/Images/Trellan_512x512.png"));
    if (icon.open(QIODevice::ReadOnly))
        ok = writeIfDifferent(iconPath(), icon.readAll()) && ok;
    // Counted after the icon, so a new icon alone starts no tool. If the icon and the package are
    // written, before is 1 and the size becomes 2, which starts the MIME tool; with an unchanged
    // entry the size stays at 2 and the second tool is not started.
    const int before = m_written.size();
    // The call stands left of && so that it runs even when an earlier file failed; the other way
    // round, one failure would skip the files after it.
    ok = writeIfDifferent(mimePackagePath(), mimePackage().toUtf8()) && ok;
    if (m_written.size() > before)
        refresh(QStringLiteral("update-mime-database"), m_dataHome + QStringLiteral("/mime"));
    const int entries = m_written.size();
    ok = writeIfDifferent(desktopEntryPath(), desktopEntry().toUtf8()) && ok;
    if (m_written.size() > entries)
        refresh(QStringLiteral("update-desktop-database"), m_dataHome + QStringLiteral("/applications"));
    return ok;
}
