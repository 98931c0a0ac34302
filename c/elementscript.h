// Script elements (kind 6): an element whose value a script computes.
#ifndef TRELLAN_ELEMENTSCRIPT_H
#define TRELLAN_ELEMENTSCRIPT_H

#include "element.h"

RC StructureElementScriptSetLanguage(StructureElement *element, SCRIPT_LANGUAGE language);

#endif
