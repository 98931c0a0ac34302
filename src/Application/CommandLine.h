// The program's arguments as the system passed them.  Linux file names are
// bytes, and Qt is given none of the arguments: every one after the program
// name is ours (a file named like a Qt option, "-reverse", is a file), and
// a name that is not UTF-8 is still known by its bytes.
#ifndef TRELLAN_COMMANDLINE_H
#define TRELLAN_COMMANDLINE_H

#include <QByteArray>
#include <QList>
#include <QString>

namespace CommandLine {

// The arguments after the program name.  The first "--" is dropped: it ends
// the options in the usual way, and this program has none that begin with '-'.
QList<QByteArray> arguments(int argc, char **argv);
// Whether the bytes are UTF-8 (and so survive the trip through QString).
bool isUtf8(const QByteArray &bytes);
// The bytes as a name to show: UTF-8 as it is, any other byte as \xNN.
QString displayName(const QByteArray &bytes);
// A path made absolute against the working folder, byte for byte.
QByteArray absolutePath(const QByteArray &path);

} // namespace CommandLine

#endif
