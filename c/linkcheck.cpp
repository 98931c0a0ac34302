// The link checks of the areas (CMakeLists.txt): each is a shared library
// made of this empty unit and one area's whole archive.
