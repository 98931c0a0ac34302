// Choices about the window system made before the application object exists.
#ifndef TRELLAN_WINDOWSYSTEM_H
#define TRELLAN_WINDOWSYSTEM_H

// Trellan draws with widgets only: on X11 the OpenGL integration is not
// loaded (it would load the system's OpenGL driver with the first window,
// some 150 ms and 50 MB for nothing), unless the user's environment asks
// for one.
void chooseWindowSystemOptions();

#endif
