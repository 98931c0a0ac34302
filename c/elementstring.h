// String elements (kind 7): text in an encoding, of fixed, terminated or
// counted length.
#ifndef TRELLAN_ELEMENTSTRING_H
#define TRELLAN_ELEMENTSTRING_H

#include "element.h"

RC StructureElementStringSetStringFactory(StructureElement *element, StringFactory *factory);

#endif
