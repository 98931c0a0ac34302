// The script XML element and script files (".script"): written through the
// core's XmlWriter, read with libxml2's text reader through the bounded reader
// (internal entities expanded, no external ones, no DTD, no network). Grammar
// files embed scripts through the same two element functions.
#ifndef TRELLAN_SCRIPTS_H
#define TRELLAN_SCRIPTS_H

#include "qoscript.h"

struct _xmlTextReader;
struct _XmlWriter;
typedef struct _XmlWriter XmlWriter;
struct _Gio;
typedef struct _Gio Gio;
struct _Log;
typedef struct _Log Log;
struct _LogSrc;
typedef struct _LogSrc LogSrc;

// Writes one `script` element at the writer's current place.
RC ScriptWriteToXmlWriter(Script *script, XmlWriter *writer);
// A whole document (declaration and, when given, the script); closes the stream.
RC ScriptWriteToStream(Script *script, Gio *stream);
RC ScriptWriteToFile(Script *script, HSTRING path);

// Reads one `script` element from a reader standing on it (or before it) and
// returns on its last node. `encoding` is the document's declared encoding or
// null; libxml2 hands every text over as UTF-8 whatever it is. Messages go to
// `logSrc` (may be null).
RC ScriptReadFromXmlReader(Script *script, struct _xmlTextReader *reader, const char *encoding, LogSrc *logSrc);
// Reads a script file into a new script; parser messages go to `log` (may be null).
RC ScriptReadFromFile(Script *script, HSTRING path, Log *log);
// Whether the file's root element is a script (what a script document's
// is), read within the bounds of every XML reading (XmlBoundedReader).
bool ScriptFileRootIsScript(HSTRING path);

#endif
