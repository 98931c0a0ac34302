// The files the core writes (a grammar or a script a script saves, bytes a
// script writes, an export) are saved the way the windows save documents:
// through the save file (SaveFileGioAdapter), which follows a link to its
// target and keeps the target's owner, mode, attributes and names.  Where a
// new file in the target's place would lose some of them (another name, an
// owner this user cannot give), nobody is there to ask, as a window asks:
// the bytes are written into the target itself, which keeps all of them.
#ifndef TRELLAN_COREFILESAVER_H
#define TRELLAN_COREFILESAVER_H

namespace CoreFileSaver {
// Installs the save as the core's; at start-up, before any script runs.
void install();
} // namespace CoreFileSaver

#endif
