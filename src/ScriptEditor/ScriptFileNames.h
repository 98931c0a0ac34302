// The file names of global scripts.  A script's name is the user's text (or a
// downloaded URL's): it becomes a file name in the Scripts folder only after
// sanitising, and a script file is renamed only atomically and never over
// another file.
#ifndef TRELLAN_SCRIPTFILENAMES_H
#define TRELLAN_SCRIPTFILENAMES_H

#include <QDir>
#include <QString>

namespace ScriptFileNames {

// The longest file-name stem in UTF-8 bytes: room is left for " (999)" and
// ".script" within the 255 bytes a Linux file name may have.
constexpr int maximumStemBytes = 200;

// The stem for a name: separators, control characters and runs of dots
// become '_', a leading dot too (no hidden or parent names), surrounding
// blanks go, at most maximumStemBytes bytes (whole characters); "Script"
// when nothing is left.
QString stemFor(const QString &name);
// The stem with ".script".
QString fileNameFor(const QString &name);
// Whether the file name belongs to the name: its own file name, or the same
// stem with a " (n)" that made it unique.
bool fileNameMatches(const QString &fileName, const QString &name);
// The n-th candidate path for a name in the folder: stem.script, then
// "stem (2).script" ...
QString candidatePath(const QDir &folder, const QString &name, int n);

// Moves from to to in one step; fails when to exists (never replaces it).
// errorText: why it failed.  errnoOut: the errno (EEXIST when taken).
bool renameNoReplace(const QString &from, const QString &to, QString *errorText, int *errnoOut = nullptr);
// Moves the file to the first free candidate path for the name; the new path,
// or an empty text on failure (reported).
QString moveToFreePath(const QString &from, const QDir &folder, const QString &name);

} // namespace ScriptFileNames

#endif
