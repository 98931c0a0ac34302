// The shell's execute strings ("[open("file")]"): Linux has no DDE, so its
// open, new and print requests come through the command line and the
// single-instance socket; the parser stays, a plain function, for whatever
// hands such a string over.
#ifndef TRELLAN_PLATFORM_SHELLCOMMAND_H
#define TRELLAN_PLATFORM_SHELLCOMMAND_H

#include <QString>

struct ShellCommand {
    enum Kind { None, Open, New, Print, Unknown };
    Kind kind = None;
    QString file;    // Open, New, Print: the unquoted parameter
    QString command; // Unknown: the command's name as written
    QString params;  // Unknown: its parameters as written
};

// The whole text must be one "[name(params)]"; anything else is None.  The
// name compares without regard to case; open, new and print need one quoted
// parameter, else (and for any other name) the command is Unknown.
ShellCommand parseShellCommand(const QString &text);

#endif
