// The application's embedded images and texts live in a static library, whose
// resource initialiser the linker keeps only when it is called.
#ifndef TRELLAN_APPLICATIONRESOURCES_H
#define TRELLAN_APPLICATIONRESOURCES_H

void initApplicationResources();

#endif
