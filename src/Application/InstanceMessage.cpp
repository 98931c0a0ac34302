#include "Application/InstanceMessage.h"

#include <QFile>
#include <QFileInfo>

const char InstanceMessage::kCreateGrammarOption[] = "/creategrammar";

namespace {

bool isUrlArgument(const QString &argument)
{
    return argument.startsWith(QLatin1String("grammar:")) || argument.startsWith(QLatin1String("vardexascript:"));
}

// Desktop entries pass files as URLs ("%U"): "file:///home/a%20b.bin".
bool isFileUrl(const QString &argument) { return argument.startsWith(QLatin1String("file:/"), Qt::CaseInsensitive); }

// The local path of a file URL; empty when it names another computer.
QString localPath(const QString &argument)
{
    const QUrl url(argument, QUrl::TolerantMode);
    const QString host = url.host();
    if (!url.isValid() || (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0))
        return QString();
    // The bytes of the name as the file system has them, decoded as every
    // other path argument is.
    return QFile::decodeName(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

} // namespace

InstanceMessage InstanceMessage::parse(const QByteArray &bytes) { return parse(QString::fromUtf8(bytes)); }

InstanceMessage InstanceMessage::parse(const QString &argument)
{
    InstanceMessage message;
    message.argument = argument;
    if (argument.isEmpty())
        return message;
    if (isUrlArgument(argument)) {
        message.kind = argument.startsWith(QLatin1String("grammar:")) ? GrammarUrl : ScriptUrl;
        // Downloads go over https whatever scheme named the link.
        message.url = QUrl(argument, QUrl::TolerantMode);
        message.url.setScheme(QStringLiteral("https"));
    } else if (argument == QLatin1String(kCreateGrammarOption)) {
        message.kind = CreateGrammar;
    } else if (isFileUrl(argument)) {
        message.path = localPath(argument);
        message.kind = message.path.isEmpty() ? ForeignFile : Path;
    } else {
        message.kind = Path;
        message.path = argument;
    }
    return message;
}

QString InstanceMessage::handOver(const QString &argument)
{
    const InstanceMessage message = parse(argument);
    return message.kind == Path ? QFileInfo(message.path).absoluteFilePath() : argument;
}
