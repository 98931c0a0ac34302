// Why a file cannot be opened, in the words a user is shown.
#ifndef TRELLAN_FILEERRORS_H
#define TRELLAN_FILEERRORS_H

#include "qortypes.h"

#include <QString>

// Why the file cannot be opened for reading, in the system's words ("No
// such file or directory", "Is a directory", "Permission denied"); empty
// when it can be.
QString fileOpenError(const QString &path);
// The text of a core result code.
QString resultText(RC rc);

#endif
