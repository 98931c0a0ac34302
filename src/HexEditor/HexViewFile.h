// Opens a file read-only as a byte array whose one piece refers to the file:
// nothing is read until a view asks for bytes.  Free of Qt.
#ifndef TRELLAN_HEXEDITOR_HEXVIEWFILE_H
#define TRELLAN_HEXEDITOR_HEXVIEWFILE_H

#include "rc.h"

struct _ByteArray;
typedef struct _ByteArray ByteArray;

// A new array with one reference, or a failing code (17 for a file that
// cannot be opened) and no array.
RC HexViewOpenFile(const char *path, ByteArray **array);

#endif
