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
        Path,          // a file path, or a "file:" URL of this computer (path)
        ForeignFile,   // a "file:" URL of another computer: nothing to open
    };
    Kind kind = Empty;
    QString argument; // the argument as sent (invalid UTF-8 replaced)
    QUrl url;         // GrammarUrl and ScriptUrl: the https URL to download
    QString path;     // Path: the file's path, a URL's percent-decoded

    static InstanceMessage parse(const QByteArray &bytes);
    static InstanceMessage parse(const QString &argument);
    // What a later start hands over for the argument: a path made absolute
    // against its own working folder, anything else as it is.
    static QString handOver(const QString &argument);
    static const char kCreateGrammarOption[];
};

#endif
