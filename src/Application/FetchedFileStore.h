// Storing the bytes of a finished fetch where they belong, the one way every
// fetch does it: through a save file, so that the target changes only when
// all of them came over; noted as fetched before the first byte
// (FetchedFiles); recorded as a download, with the SHA-256 of the bytes
// written and the identity of the file they were written to, before they
// take the target's place, so that the target never holds them unrecorded.
#ifndef TRELLAN_FETCHEDFILESTORE_H
#define TRELLAN_FETCHEDFILESTORE_H

#include "Application/DownloadLedger.h"

#include <QString>
#include <QUrl>

#include <functional>

class QFileDevice;

namespace FetchedFileStore {

// Records the target as a download of the bytes with that SHA-256, written
// to the file of that identity (which takes the target's place); false,
// with *reason, when the record could not be written.
using Record = std::function<bool(const QString &sha256, const FileIdentity &identity, QString *reason)>;

enum class Failure {
    Writing,   // reading the fetched file, or writing or placing the target
    Recording, // the record could not be written
};

// Copies the file to the open device; *sha256 (when given) gets the SHA-256
// of the bytes copied.  False, with *error in the system's words, when a
// read or a write failed.
bool copy(const QString &sourcePath, QFileDevice &target, QString *sha256, QString *error);
// Tests: called before each read of a copy, on the thread that copies.
// Null unsets it.
void setCopyHook(void (*hook)());

// Stores the fetched file at the target.  False when the target is as it
// was, with why and (when failure is given) the step that failed.
bool store(const QString &sourcePath, const QString &target, const QUrl &origin, const Record &record, Failure *failure,
           QString *reason);

} // namespace FetchedFileStore

#endif
