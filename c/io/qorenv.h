// The program's folder, the private temporary folder and the user's name.
#ifndef TRELLAN_QORENV_H
#define TRELLAN_QORENV_H

#include "qorstring.h"
#include "qortypes.h"

#include <cstddef>

// The folder of the program file, ending with '/'.
RC EnvQueryApplicationDir(HSTRING *folder);
// The per-user private folder for temporary files ($XDG_RUNTIME_DIR/trellan,
// else trellan-<uid> in $TMPDIR, or in /tmp when $TMPDIR is unset or takes
// no such folder), made 0700 when missing and checked to be a real folder of
// this user that no one else may enter; when that name is taken (another
// user's folder, a link), a folder of this user's named trellan-<uid>-XXXXXX
// there, with a random end.  Ends with '/'.
RC EnvQueryTempDir(HSTRING *folder);
// The same as a UTF-8 path, for code below the string layer (the trace).
RC EnvQueryTempDirPath(char *buffer, size_t size);
// The user's login name; null for an empty name.
RC EnvQueryUserName(HSTRING *name);

#endif
