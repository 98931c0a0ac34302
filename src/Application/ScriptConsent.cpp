#include "Application/ScriptConsent.h"

#include "Helpers/QOstrixString.h"

#include "qogrammar.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

bool ScriptConsent::allows(const QString &grammarPath) const
{
    const QString canonical = QFileInfo(grammarPath).canonicalFilePath();
    const auto found = m_downloaded.constFind(canonical);
    if (canonical.isEmpty() || found == m_downloaded.constEnd())
        return true;
    // Agreed for exactly these contents, or no script of the download (the
    // ones in memory are the user's own).
    return (!found.value().isEmpty() && found.value() == fileSha256(canonical)) || !grammarFileHasScripts(canonical);
}

RC ScriptConsent::mapperPolicy(void *context, HGRAMMAR grammar, bool *allowed)
{
    if (!context || !allowed)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRING path = nullptr;
    RC rc = grammar ? GrammarQueryFilePath(grammar, &path) : RC_SUCCESS;
    if (rc)
        return FAIL(rc);
    // A grammar not from a file was made in this run, by the user.
    *allowed = !path || static_cast<const ScriptConsent *>(context)->allows(QOstrixString(path).text());
    return RC_SUCCESS;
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
