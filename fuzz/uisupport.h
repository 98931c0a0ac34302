// The window-layer targets run under the offscreen platform with their own
// temporary HOME and XDG folders, so they never touch the user's files.
#ifndef TRELLAN_FUZZ_UISUPPORT_H
#define TRELLAN_FUZZ_UISUPPORT_H

#include <QString>

namespace fuzz {

// Makes the application object (once) and gives a scratch folder of this process.
QString UiScratchFolder();

} // namespace fuzz

#endif
