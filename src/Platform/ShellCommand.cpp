/*
 * Splits an execute string with two regular expressions, first into name and parameters, then the
 * file out of its quotes.
 */
#include "Platform/ShellCommand.h"

#include <QRegularExpression>

ShellCommand parseShellCommand(const QString &text)
{
    ShellCommand result;
    static const QRegularExpression form(QStringLiteral("^\\[(\\w+)\\((.*)\\)\\]$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return result;
    const QString command = match.captured(1);
    const QString params = match.captured(2);
    static const QRegularExpression quoted(QStringLiteral("^\"(.*)\"$"));
    const QRegularExpressionMatch file = quoted.match(params);
    const struct {
        const char *name;
        ShellCommand::Kind kind;
    } known[] = {{"open", ShellCommand::Open}, {"new", ShellCommand::New}, {"print", ShellCommand::Print}};
    // Without the quotes the table is not searched: [Open("a.bin")] gives Open with file a.bin,
    // while [open(a.bin)] falls through to Unknown with command open and params a.bin.
    if (file.hasMatch())
        for (const auto &entry : known)
            if (command.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
                result.kind = entry.kind;
                result.file = file.captured(1);
                return result;
            }
    // Unknown keeps the name in its own case and the parameters with their quotes.
    result.kind = ShellCommand::Unknown;
    result.command = command;
    result.params = params;
    return result;
}
