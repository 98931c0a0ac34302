// The single-instance message parser on any bytes: the message's kind, and for
// a download link the file name it may be stored under, which must be a plain
// name (no separator, not hidden, at most 255 bytes) or refused.
#include "Application/DownloadNames.h"
#include "Application/InstanceMessage.h"
#include "fuzzsupport.h"

#include <QByteArray>

namespace {

void CheckName(const QUrl &url, const QString &suffix)
{
    QString reason;
    const QString name = DownloadNames::safeFileName(url, suffix, &reason);
    if (name.isEmpty()) {
        FUZZ_CHECK(!reason.isEmpty());
        return;
    }
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
    FUZZ_CHECK(!name.startsWith(QLatin1Char('.')));
    FUZZ_CHECK(name.toUtf8().size() <= 255);
    for (QChar c : name)
        FUZZ_CHECK(c.unicode() >= 0x20 && c.unicode() != 0x7F);
    FUZZ_CHECK(suffix.isEmpty() || (name.endsWith(suffix) && name.size() > suffix.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const InstanceMessage message = InstanceMessage::parse(bytes);
    FUZZ_CHECK((message.kind == InstanceMessage::Empty) == message.argument.isEmpty());
    if (message.kind == InstanceMessage::GrammarUrl || message.kind == InstanceMessage::ScriptUrl) {
        FUZZ_CHECK(message.url.scheme() == QLatin1String("https") || !message.url.isValid());
        CheckName(message.url, QString());
        CheckName(message.url, QStringLiteral(".grammar"));
    }
    return 0;
}
