// Core types that travel in Qt signals and QVariants, declared once.
#ifndef TRELLAN_METATYPES_H
#define TRELLAN_METATYPES_H

#include "lineproducer.h"
#include "mask.h"
#include "qogrammar.h"
#include "qoscript.h"
#include "qortypes.h"
#include "sortcol.h"

#include <QMetaType>

Q_DECLARE_METATYPE(LINE_NUMBER_FORMAT)
Q_DECLARE_METATYPE(NUMBER_DISPLAY_TYPE)
// Core handles point to records Qt never sees.
Q_DECLARE_OPAQUE_POINTER(HGRAMMAR)
Q_DECLARE_METATYPE(HGRAMMAR)
Q_DECLARE_OPAQUE_POINTER(HSCRIPT)
Q_DECLARE_METATYPE(HSCRIPT)
Q_DECLARE_OPAQUE_POINTER(ScriptCollection *)
Q_DECLARE_OPAQUE_POINTER(HSORTCOL)
Q_DECLARE_METATYPE(HSORTCOL)
Q_DECLARE_METATYPE(FIND_TYPE)
Q_DECLARE_OPAQUE_POINTER(HMASK)
Q_DECLARE_METATYPE(HMASK)

// Registers the types above, and FILEPOS (a plain 64-bit integer), under their
// names for queued connections; once per process.
void registerTrellanMetaTypes();

#endif
