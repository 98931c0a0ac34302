// One message of the single-instance hand-over: a command-line argument that
// another Trellan process sent as UTF-8 bytes, taken apart before anything
// acts on it.  Anyone running as the user can send one.
#ifndef TRELLAN_INSTANCEMESSAGE_H
#define TRELLAN_INSTANCEMESSAGE_H

#include <QByteArray>
#include <QString>
#include <QUrl>

struct InstanceMessage {
    enum Kind {
        Empty,         // nothing arrived
        GrammarUrl,    // "grammar:..."; url is what the grammar is fetched from
        ScriptUrl,     // "vardexascript:..."; url as for grammars
        CreateGrammar, // the option that opens a new grammar document
        Path,          // anything else: a file path
    };
    Kind kind = Empty;
    QString argument; // the argument as sent (invalid UTF-8 replaced)
    QUrl url;         // GrammarUrl and ScriptUrl: the https URL to download

    static InstanceMessage parse(const QByteArray &bytes);
    static InstanceMessage parse(const QString &argument);
    // Whether the argument is handed over as it is (no path to make absolute).
    static bool isHandedOverAsIs(const QString &argument);
    static const char kCreateGrammarOption[];
};

#endif
