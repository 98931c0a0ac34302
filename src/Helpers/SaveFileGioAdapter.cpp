#include "Helpers/SaveFileGioAdapter.h"

#include "Helpers/QOstrixString.h"


#include <QSaveFile>

#include <algorithm>
#include <new>

namespace {

struct SaveFileData {
    QSaveFile *file;
    bool failed;     // a write or flush failed: nothing of this stream may replace the target
    bool openFailed; // the save file could not be made
    QString reason;  // the first failure's text
};

void noteReason(SaveFileData *record, const QString &reason)
{
    if (record->reason.isEmpty())
        record->reason = reason;
}

// The save file's own error text.
void noteFileError(SaveFileData *record)
{
    if (record->file)
        noteReason(record, record->file->errorString());
}

RC create(void **data)
{
    auto *record = new (std::nothrow) SaveFileData{nullptr, false, false, QString()};
    if (!record) {
        TRACE_ERROR("Error allocating struct");
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *data = record;
    return 0;
}

RC destroy(void *data)
{
    auto *record = static_cast<SaveFileData *>(data);
    delete record->file; // an uncommitted file removes its temporary
    delete record;
    return 0;
}

RC open(void *data, uint32_t, HSTRING path)
{
    auto *record = static_cast<SaveFileData *>(data);
    delete record->file;
    record->failed = false;
    record->openFailed = false;
    record->reason.clear();
    const QString target = QOstrixString(path).text();
    record->file = new (std::nothrow) QSaveFile(target);
    if (!record->file)
        return FAIL(RC_OUT_OF_MEMORY);
    if (!record->file->open(QIODevice::WriteOnly)) {
        record->openFailed = true;
        noteFileError(record);
        TRACE_ERROR("Error opening temp save file for '%s': '%s'", target.toUtf8().constData(),
                    record->file->errorString().toUtf8().constData());
        return FAIL(RC_FILE_OPEN);
    }
    return 0;
}

// A close without commit is a cancel: only GioCommitSaveFile replaces the target.
RC close(void *data)
{
    auto *record = static_cast<SaveFileData *>(data);
    if (record->file && record->file->isOpen())
        record->file->cancelWriting();
    return 0;
}

RC read(void *data, void *buffer, uint64_t size, uint64_t *bytesRead)
{
    auto *record = static_cast<SaveFileData *>(data);
    if (bytesRead)
        *bytesRead = 0;
    if (!record->file)
        return FAIL(RC_FILE_READ);
    const qint64 n = record->file->read(static_cast<char *>(buffer),
                                        static_cast<qint64>(std::min<uint64_t>(size, INT64_MAX)));
    if (n < 0)
        return FAIL(RC_FILE_READ);
    if (bytesRead)
        *bytesRead = static_cast<uint64_t>(n);
    return 0;
}

RC write(void *data, const void *bytes, uint64_t size)
{
    auto *record = static_cast<SaveFileData *>(data);
    const char *next = static_cast<const char *>(bytes);
    uint64_t left = size;
    while (record->file && left > 0) {
        const qint64 chunk = static_cast<qint64>(std::min<uint64_t>(left, uint64_t(1) << 30));
        const qint64 written = record->file->write(next, chunk);
        if (written <= 0)
            break;
        next += written;
        left -= static_cast<uint64_t>(written);
    }
    if (left > 0) {
        record->failed = true;
        noteFileError(record);
        TRACE_ERROR("Error writing to temp file");
        return FAIL(RC_FILE_WRITE);
    }
    return 0;
}

RC flush(void *data)
{
    auto *record = static_cast<SaveFileData *>(data);
    if (!record->file || !record->file->flush()) {
        record->failed = true;
        noteFileError(record);
        return FAIL(RC_FILE_FLUSH);
    }
    return 0;
}

RC seek(void *data, FILEPOS position, int origin)
{
    auto *record = static_cast<SaveFileData *>(data);
    if (origin != GIO_SEEK_SET) {
        TRACE_ERROR("Relative seeking not supported");
        return FAIL(RC_INVALID_PARAMETER);
    }
    if (!record->file || position < 0 || !record->file->seek(position))
        return FAIL(RC_FILE_SEEK);
    return 0;
}

RC tell(void *data, FILEPOS *position)
{
    auto *record = static_cast<SaveFileData *>(data);
    *position = record->file ? record->file->pos() : 0;
    return 0;
}

const GioOps kOperations = {create, destroy, open, nullptr, close, read, write, flush, seek, tell};

RC queryRecord(Gio *stream, SaveFileData **record)
{
    const GioOps *ops = nullptr;
    void *data = nullptr;
    RC rc = GioQueryOps(stream, &ops);
    if (!rc && ops != &kOperations)
        rc = RC_INVALID_PARAMETER; // not a save-file stream: its data is something else
    if (!rc)
        rc = GioQueryBackendData(stream, &data);
    if (!rc && !data)
        rc = RC_INVALID_CONTEXT;
    if (rc)
        return FAIL(rc);
    *record = static_cast<SaveFileData *>(data);
    return 0;
}

// Null for any other stream.
SaveFileData *recordOf(Gio *stream)
{
    const GioOps *ops = nullptr;
    void *data = nullptr;
    if (!stream || GioQueryOps(stream, &ops) || ops != &kOperations || GioQueryBackendData(stream, &data))
        return nullptr;
    return static_cast<SaveFileData *>(data);
}

} // namespace

const GioOps *SaveFileGioAdapter::operations() { return &kOperations; }

int SaveFileGioAdapter::descriptor(Gio *stream)
{
    SaveFileData *record = recordOf(stream);
    if (!record || !record->file || !record->file->isOpen() || record->failed || !record->file->flush())
        return -1;
    return record->file->handle();
}

QString SaveFileGioAdapter::failureReason(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record ? record->reason : QString();
}

void SaveFileGioAdapter::noteFailure(Gio *stream, const QString &reason)
{
    if (SaveFileData *record = recordOf(stream))
        noteReason(record, reason);
}

bool SaveFileGioAdapter::openFailed(Gio *stream)
{
    const SaveFileData *record = recordOf(stream);
    return record && record->openFailed;
}

RC GioCreateSaveFile(Gio **stream)
{
    RC rc = GioCreate(stream, &kOperations);
    if (rc)
        REPORT_RC(rc);
    return rc;
}

RC GioCommitSaveFile(Gio *stream)
{
    SaveFileData *record = nullptr;
    RC rc = queryRecord(stream, &record);
    if (rc)
        return rc;
    QSaveFile *file = record->file;
    if (!file || !file->isOpen()) {
        TRACE_ERROR("Error committing temp save file");
        return FAIL(RC_COMMIT_SAVE_FILE);
    }
    if (record->failed) {
        file->cancelWriting();
        TRACE_ERROR("Error committing temp save file: an earlier write failed");
        return FAIL(RC_COMMIT_SAVE_FILE);
    }
    if (!file->flush()) {
        record->failed = true;
        noteFileError(record);
        file->cancelWriting();
        TRACE_ERROR("Error flushing temp save file for '%s': '%s'", file->fileName().toUtf8().constData(),
                    file->errorString().toUtf8().constData());
        return FAIL(RC_FILE_FLUSH);
    }
    if (!file->commit()) {
        noteFileError(record);
        TRACE_ERROR("Error committing temp save file '%s': '%s'", file->fileName().toUtf8().constData(),
                    file->errorString().toUtf8().constData());
        return FAIL(RC_COMMIT_SAVE_FILE);
    }
    return 0;
}

RC GioCancelSaveFile(Gio *stream)
{
    SaveFileData *record = nullptr;
    RC rc = queryRecord(stream, &record);
    if (rc)
        return rc;
    if (record->file)
        record->file->cancelWriting();
    return 0;
}
