// The program's place on a Linux desktop, for the current user: a desktop
// entry that opens the two document types and the two URL schemes with this
// program, and a shared-mime-info package that names the document types by
// their extensions.  The files are written only when they differ from what
// is there, and then the desktop's caches are refreshed (in the background,
// when the tools are installed).
#ifndef TRELLAN_PLATFORM_DESKTOPINTEGRATION_H
#define TRELLAN_PLATFORM_DESKTOPINTEGRATION_H

#include <QList>
#include <QString>
#include <QStringList>

class DesktopIntegration {
public:
    // One document type ("Trellan.Grammar", ".grammar") or URL scheme ("grammar").
    struct Type {
        QString typeKey;
        QString description;
        QString extension; // empty for a URL scheme
        bool urlScheme = false;
    };

    // dataHome: where the files go ($XDG_DATA_HOME, ~/.local/share);
    // program: the program file the entry starts.
    DesktopIntegration(const QString &dataHome, const QString &program);

    void addType(const Type &type);
    // Writes what differs and refreshes the caches of what it wrote.  False
    // when a file could not be written (error() says which and why).
    bool apply();
    QString error() const { return m_error; }
    // What the last apply wrote (for tests).
    QStringList written() const { return m_written; }

    QString desktopEntryPath() const;
    QString mimePackagePath() const;
    QString iconPath() const;
    // The MIME type of a document type: application/x-trellan-grammar for
    // "Trellan.Grammar"; x-scheme-handler/grammar for the URL scheme.
    static QString mimeType(const Type &type);

    QString desktopEntry() const;
    QString mimePackage() const;

    // The user's data folder: $XDG_DATA_HOME, else ~/.local/share.
    static QString userDataHome();

private:
    bool writeIfDifferent(const QString &path, const QByteArray &contents);
    void refresh(const QString &tool, const QString &folder);

    QString m_dataHome;
    QString m_program;
    QList<Type> m_types;
    QString m_error;
    QStringList m_written;
};

#endif
