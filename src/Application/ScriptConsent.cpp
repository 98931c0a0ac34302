#include "Application/ScriptConsent.h"

#include "Helpers/QOstrixString.h"

#include "qogrammar.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <sys/stat.h>

GrammarContents GrammarContents::of(HGRAMMAR grammar)
{
    GrammarContents contents;
    HSTRING path = nullptr;
    const char *sha256 = nullptr;
    bool scripts = false;
    if (!grammar || GrammarQueryFilePath(grammar, &path) || GrammarQueryFileDigest(grammar, &sha256) ||
        GrammarQueryFileHeldScripts(grammar, &scripts)) {
        contents.unknown = true;
        contents.scripts = true;
        return contents;
    }
    if (path)
        contents.path = QOstrixString(path).text();
    contents.sha256 = sha256 ? QString::fromLatin1(sha256) : QString();
    contents.scripts = sha256 ? scripts : !contents.path.isEmpty();
    return contents;
}

GrammarContents GrammarContents::ofFile(const QString &path)
{
    GrammarContents contents;
    contents.path = path;
    contents.sha256 = ScriptConsent::fileSha256(path);
    contents.scripts = ScriptConsent::grammarFileHasScripts(path);
    return contents;
}

FileIdentity FileIdentity::of(const QString &path)
{
    FileIdentity identity;
    struct stat status;
    if (path.isEmpty() || stat(QFile::encodeName(path).constData(), &status) != 0)
        return identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.valid = true;
    return identity;
}

const ScriptConsent::Download *ScriptConsent::downloadOf(const GrammarContents &grammar) const
{
    if (!grammar.sha256.isEmpty())
        for (const Download &download : m_downloads)
            if (grammar.sha256 == download.sha256 || grammar.sha256 == download.allowed)
                return &download;
    if (grammar.path.isEmpty())
        return nullptr;
    const QString canonical = QFileInfo(grammar.path).canonicalFilePath();
    const FileIdentity identity = FileIdentity::of(grammar.path);
    for (const Download &download : m_downloads)
        if ((!canonical.isEmpty() && canonical == download.path) || identity == download.identity)
            return &download;
    return nullptr;
}

bool ScriptConsent::agreed(const QString &sha256) const
{
    if (sha256.isEmpty())
        return false;
    for (const Download &download : m_downloads)
        if (download.allowed == sha256)
            return true;
    return false;
}

bool ScriptConsent::agreedTo(const GrammarContents &grammar) const
{
    return !grammar.unknown && (!downloadOf(grammar) || agreed(grammar.sha256));
}

bool ScriptConsent::decide(const GrammarContents &grammar) const
{
    // Asked for every nested mapper of a grammar reference: the files are
    // looked at once per grammar.
    const QString key =
        (grammar.unknown ? QStringLiteral("?") : QString()) + grammar.path + QLatin1Char('\n') + grammar.sha256;
    std::lock_guard<std::mutex> locker(m_lock);
    const auto known = m_decided.constFind(key);
    if (known != m_decided.constEnd())
        return known.value();
    const bool allowed = !needsConsent(grammar);
    m_decided.insert(key, allowed);
    if (!allowed)
        m_refused.append(grammar);
    return allowed;
}

RC ScriptConsent::mapperPolicy(void *context, HGRAMMAR grammar, bool *allowed)
{
    if (!context || !allowed)
        return FAIL(RC_INVALID_PARAMETER);
    *allowed = static_cast<const ScriptConsent *>(context)->decide(GrammarContents::of(grammar));
    return RC_SUCCESS;
}

QList<GrammarContents> ScriptConsent::refused() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_refused;
}

QString ScriptConsent::fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool ScriptConsent::grammarFileHasScripts(const QString &path)
{
    QFile file(path);
    // What cannot be read is taken to hold scripts: it is asked about.
    if (!file.open(QIODevice::ReadOnly))
        return true;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("script"))
            return true;
    }
    return xml.hasError();
}
