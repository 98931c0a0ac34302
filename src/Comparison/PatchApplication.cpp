#include "Comparison/PatchApplication.h"

#include "Helpers/FileErrors.h"
#include "Helpers/QOstrixString.h"

#include "gio.h"
#include "rc.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QtConcurrent>

#include <algorithm>
#include <new>

struct PatchApplication::Run {
    ~Run()
    {
        if (readPatch && PatchDestroy(readPatch))
            REPORT_DESTROY("patch", "PatchDestroy");
    }
    Patch *patch = nullptr;    // applied
    Patch *readPatch = nullptr; // read, until it is handed over
    Log *log = nullptr;
    ByteArray *base = nullptr; // the run's own copy of the pieces
    QString file;               // read from, or written to
    quint64 total = 0;
    std::atomic<bool> stop{false};
    std::atomic<quint64> written{0};
    std::atomic<int> shownPercent{-1};
    RC rc = RC_SUCCESS;
    QString error;
    PatchApplication *owner = nullptr;
};

namespace {

// The write end of the patched file: a stream whose writes count what they
// wrote, report the progress and fail once the run is told to stop, which
// ends PatchApply at its next write.
struct Output {
    QFile file;
    PatchApplication::Run *run = nullptr;
};

RC outputCreate(void **data)
{
    auto *output = new (std::nothrow) Output;
    if (!output)
        return FAIL(RC_OUT_OF_MEMORY);
    *data = output;
    return RC_SUCCESS;
}

RC outputDestroy(void *data)
{
    delete static_cast<Output *>(data);
    return RC_SUCCESS;
}

RC outputOpen(void *data, uint32_t, HSTRING path)
{
    auto *output = static_cast<Output *>(data);
    output->file.setFileName(QOstrixString(path).text());
    return output->file.open(QIODevice::WriteOnly | QIODevice::Truncate) ? RC_SUCCESS : FAIL(RC_FILE_OPEN);
}

RC outputClose(void *data)
{
    static_cast<Output *>(data)->file.close();
    return RC_SUCCESS;
}

RC outputRead(void *, void *, uint64_t, uint64_t *bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    return FAIL(RC_FILE_READ);
}

RC outputFlush(void *data) { return static_cast<Output *>(data)->file.flush() ? RC_SUCCESS : FAIL(RC_FILE_FLUSH); }

RC outputSeek(void *, FILEPOS, int) { return FAIL(RC_FILE_SEEK); }

RC outputTell(void *data, FILEPOS *position)
{
    *position = static_cast<Output *>(data)->file.pos();
    return RC_SUCCESS;
}

RC outputWrite(void *data, const void *bytes, uint64_t size);

const GioOps kOutput = {outputCreate, outputDestroy, outputOpen,  nullptr,    outputClose,
                        outputRead,   outputWrite,   outputFlush, outputSeek, outputTell};

void release(ByteArray *&array)
{
    if (array && ByteArrayDestroy(array))
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
    array = nullptr;
}

// Applies the run's patch into its file; the run's rc and error say how it went.
void apply(PatchApplication::Run *run)
{
    ByteView *view = nullptr;
    Gio *stream = nullptr;
    uint64_t total = 0;
    RC rc = PatchQueryLength(run->patch, &total);
    run->total = total;
    if (!rc)
        rc = ByteViewCreate(&view, run->base);
    if (!rc)
        rc = GioCreate(&stream, &kOutput);
    void *data = nullptr;
    if (!rc)
        rc = GioQueryBackendData(stream, &data);
    if (!rc) {
        static_cast<Output *>(data)->run = run;
        QOstrixString path(run->file);
        rc = path.coreString() ? GioOpen(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.coreString())
                               : RC(RC_OUT_OF_MEMORY);
        if (rc)
            run->error = fileOpenError(run->file);
    }
    if (!rc)
        rc = PatchApply(run->patch, view, stream);
    if (!rc)
        rc = GioFlush(stream);
    if (stream && GioDestroy(stream))
        REPORT_DESTROY("patched file", "GioDestroy");
    if (view && ByteViewDestroy(view))
        REPORT_DESTROY("byte view", "ByteViewDestroy");
    run->rc = rc;
    if (rc && run->error.isEmpty() && !run->stop)
        run->error = resultText(rc);
}

// Tells the owner of a new percent of done.
void report(PatchApplication::Run *run, quint64 done)
{
    const int percent = run->total && done < run->total
                            ? static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(run->total))
                            : 100;
    if (percent != run->shownPercent.exchange(percent) && run->owner)
        QMetaObject::invokeMethod(run->owner, "progress", Qt::QueuedConnection, Q_ARG(int, percent));
}

RC outputWrite(void *data, const void *bytes, uint64_t size)
{
    auto *output = static_cast<Output *>(data);
    PatchApplication::Run *run = output->run;
    if (run->stop)
        return RC_CANCELED;
    if (output->file.write(static_cast<const char *>(bytes), static_cast<qint64>(size)) != static_cast<qint64>(size)) {
        run->error = output->file.errorString();
        return FAIL(RC_FILE_WRITE);
    }
    report(run, run->written += size);
    return RC_SUCCESS;
}

RC readProgress(void *context, uint64_t made, uint64_t total)
{
    auto *run = static_cast<PatchApplication::Run *>(context);
    if (run->stop)
        return RC_CANCELED;
    run->total = total;
    report(run, made);
    return RC_SUCCESS;
}

// Reads the run's patch file into its patch; the run's rc and error say how
// it went.
void read(PatchApplication::Run *run)
{
    Gio *stream = nullptr;
    QOstrixString path(run->file);
    RC rc = path.coreString() ? GioCreateFile(&stream) : RC(RC_OUT_OF_MEMORY);
    if (!rc && (rc = GioOpen(stream, GIO_MODE_READ, path.coreString())))
        run->error = fileOpenError(run->file);
    if (!rc)
        rc = PatchCreate(&run->readPatch, run->log);
    if (!rc)
        rc = PatchSetProgress(run->readPatch, readProgress, run);
    if (!rc)
        rc = PatchReadFromFile(run->readPatch, stream);
    if (run->readPatch)
        PatchSetProgress(run->readPatch, nullptr, nullptr);
    // The patch keeps a reference to the file for its bytes.
    if (stream && GioDestroy(stream))
        REPORT_DESTROY("patch file", "GioDestroy");
    run->rc = rc;
    if (rc) {
        if (run->readPatch && PatchDestroy(run->readPatch))
            REPORT_DESTROY("patch", "PatchDestroy");
        run->readPatch = nullptr;
        if (run->error.isEmpty() && !run->stop)
            run->error = resultText(rc);
    }
}

} // namespace

PatchApplication::PatchApplication(QObject *parent) : QObject(parent) {}

PatchApplication::~PatchApplication() { stop(); }

void PatchApplication::startReading(const QString &path, Log *log)
{
    stop();
    auto run = std::make_shared<Run>();
    run->file = path;
    run->log = log;
    run->owner = this;
    launch(run, true);
}

bool PatchApplication::start(Patch *patch, ByteArray *base)
{
    stop();
    auto run = std::make_shared<Run>();
    run->patch = patch;
    run->owner = this;
    BYTEARRAYLENGTH length = 0;
    RC rc = patch && base ? ByteArrayQueryLength(base, &length) : RC(RC_INVALID_PARAMETER);
    const BYTEARRAYRANGE whole{0, length};
    if (!rc)
        rc = ByteArrayCreateFromRange(&run->base, &whole, base);
    // In the temporary folder, not the private runtime one: that is often
    // memory, and a patched file may be as large as the base.
    QTemporaryFile file(
        QDir::temp().filePath(QStringLiteral("trellan-patched-%1-XXXXXX").arg(QCoreApplication::applicationPid())));
    file.setAutoRemove(false);
    if (!rc && !file.open()) {
        run->error = file.errorString();
        rc = RC_FILE_OPEN;
    }
    if (rc) {
        release(run->base);
        if (run->error.isEmpty())
            run->error = resultText(rc);
        emit finished(false, QString(), run->error);
        return false;
    }
    run->file = file.fileName();
    file.close();
    launch(run, false);
    return true;
}

void PatchApplication::launch(const std::shared_ptr<Run> &run, bool reading)
{
    m_run = run;
    m_running = true;
    m_reading = reading;
    m_future = QtConcurrent::run([run, reading] {
        if (reading) {
            read(run.get());
        } else {
            apply(run.get());
            release(run->base);
        }
        // Queued to the owner, which drops it when the run was stopped
        // meanwhile (and never gets it when it is gone).
        PatchApplication *owner = run->owner;
        QMetaObject::invokeMethod(
            owner, [owner, run] { owner->ended(run); }, Qt::QueuedConnection);
    });
}

void PatchApplication::ended(const std::shared_ptr<Run> &run)
{
    if (run != m_run)
        return; // stopped: its file went with the stop
    m_running = false;
    m_run.reset();
    if (m_reading) {
        Patch *patch = run->readPatch;
        run->readPatch = nullptr;
        emit patchRead(patch, run->error);
        return;
    }
    if (run->rc) {
        QFile::remove(run->file);
        emit finished(false, QString(), run->error);
        return;
    }
    emit finished(true, run->file, QString());
}

void PatchApplication::stop()
{
    if (!m_run)
        return;
    m_run->stop = true;
    m_future.waitForFinished();
    // Its result, queued or not yet, is dropped; so is the file it wrote
    // (a patch read goes with the run).
    m_run->owner = nullptr;
    if (!m_reading)
        QFile::remove(m_run->file);
    m_run.reset();
    m_running = false;
}
