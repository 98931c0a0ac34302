/*
 * Hands the core a table of functions through which it saves files. Each function works on the Gio
 * stream that openSave made, and the adapter behind that stream does the real work.
 */
#include "Helpers/CoreFileSaver.h"

#include "Helpers/SaveFileGioAdapter.h"

#include "fileutil.h"
#include "gio.h"

#include <cstdio>

namespace {

RC openSave(HSTRING path, Gio **stream)
{
    RC rc = GioCreateSaveFile(stream);
    if (!rc)
        rc = GioOpen(*stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path);
    return rc;
}

void keepTarget(Gio *stream)
{
    const SaveFileGioAdapter::Replaced replaced = SaveFileGioAdapter::replaced(stream);
    // A target that does not exist yet, or has one link, an owner that can be kept and no mount on
    // it, stays with the normal save.
    if (replaced.exists && (replaced.links > 1 || replaced.ownerLost || replaced.mountPoint))
        SaveFileGioAdapter::setWriteInPlace(stream);
}

int descriptor(Gio *stream) { return SaveFileGioAdapter::descriptor(stream); }

void reason(Gio *stream, char *buffer, size_t size)
{
    QString text = SaveFileGioAdapter::failureReason(stream);
    const QString copy = SaveFileGioAdapter::savedCopy(stream);
    if (!copy.isEmpty())
        text += QStringLiteral("; the file was being written in place and may be half written, the saved bytes are "
                               "kept in '%1'")
                    .arg(copy);
    std::snprintf(buffer, size, "%s", text.toUtf8().constData());
}

// Static, because the core is given its address and not a copy made here.
const FILE_SAVER kSaver = {openSave, keepTarget, descriptor, GioCommitSaveFile, reason};

} // namespace

void CoreFileSaver::install() { FileSetSaver(&kSaver); }
