#pragma once

#include <QString>

#include <initializer_list>
#include <memory>

class QSettings;

// Qt decodes a settings value written as "@Variant(...)" or "@DateTime(...)"
// through QDataStream as soon as any key of its section is read, and the
// decoders of several types allocate whatever length the data claims before
// reading any of it: one such value in a damaged settings file brings the
// program down.  Trellan's settings hold only the types in `allowedTypes`
// (QMetaType ids as the stream numbers them) in that form.
struct SettingsFileCheck {
    bool safe = true; // false: lines had to go and could not; do not read the file
    QString keptCopy; // the file as it was, when lines went; else empty
    QString error;    // what failed; the file was left as it was
};

// Removes every line of the INI file at `path` that holds such a value of
// another type, after copying the file to `<path>.unreadable` (or
// `<path>.unreadable.N` when that name is taken).  A missing file is fine.
SettingsFileCheck DropUnreadableSettings(const QString &path, std::initializer_list<int> allowedTypes);

// Whether one line (or a line joined with its continuations) holds a value
// that DropUnreadableSettings would remove.
bool SettingsLineUnreadable(const QByteArray &line, std::initializer_list<int> allowedTypes);

// The settings to use once `check` was made on the INI file at `path`: on the
// file, or, when it could not be made safe, kept in memory only.  What was
// done is said in the trace, `what` naming the file ("The settings file").
std::unique_ptr<QSettings> SettingsAfterCheck(const SettingsFileCheck &check, const QString &path, const char *what);
