#include "Application/InstanceMessage.h"

const char InstanceMessage::kCreateGrammarOption[] = "/creategrammar";

namespace {

bool isUrlArgument(const QString &argument)
{
    return argument.startsWith(QLatin1String("grammar:")) || argument.startsWith(QLatin1String("vardexascript:"));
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
    } else {
        message.kind = Path;
    }
    return message;
}

bool InstanceMessage::isHandedOverAsIs(const QString &argument)
{
    return isUrlArgument(argument) || argument == QLatin1String(kCreateGrammarOption);
}
