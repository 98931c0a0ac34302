/*
 * Runs comparisons and line layouts on one worker thread that stays alive between requests. A
 * request takes its own handles into the stored members under m_mutex, then starts the thread or
 * sets m_restart and wakes it. The run takes a second set of handles, works without the lock,
 * records how it ended, emits its result and waits on m_wake. Shutdown sets m_quit under the same
 * mutex, after which requests are refused.
 */
#include "Comparison/DiffThread.h"

#include "Helpers/FileErrors.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"

#include "qortypes.h"


namespace {

// A copy of the array's pieces (no byte copied), or an empty array.
RC SnapshotOf(ByteArray *array, ByteArray **copy)
{
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteArrayQueryLength(array, &length);
    if (rc)
        return rc;
    // An empty array has no range to copy, so the result is a new array.
    if (length == 0)
        return ByteArrayCreate(copy);
    const BYTEARRAYRANGE whole{0, length};
    return ByteArrayCreateFromRange(copy, &whole, array);
}

void Release(Diff *&diff)
{
    if (diff && DiffDestroy(diff))
        REPORT_DESTROY("Diff", "DiffThread");
    diff = nullptr;
}

void Release(DiffLineMap *&map)
{
    if (map && DiffLineMapDestroy(map))
        REPORT_DESTROY("DiffLineMap", "DiffThread");
    map = nullptr;
}

void Release(ByteArray *&array)
{
    if (array && ByteArrayDestroy(array))
        REPORT_DESTROY("ByteArray", "DiffThread");
    array = nullptr;
}

} // namespace

DiffThread::DiffThread(QObject *parent) : QThread(parent) { setObjectName(QStringLiteral("Diff Thread")); }

// The thread must have ended before the mutex, condition and handles it uses are destroyed.
DiffThread::~DiffThread() { shutdown(); }

void DiffThread::releaseStored()
{
    Release(m_reference);
    Release(m_candidate);
    Release(m_map);
    Release(m_diff);
}

quint64 DiffThread::startDiff(Diff *diff, int algorithm, ByteArray *reference, ByteArray *candidate,
                              DiffLineMap *map, int width)
{
    return reference && candidate ? store(diff, algorithm, reference, candidate, map, width) : 0;
}

quint64 DiffThread::startLayout(Diff *diff, DiffLineMap *map, int width)
{
    return map ? store(diff, 0, nullptr, nullptr, map, width) : 0;
}

quint64 DiffThread::store(Diff *diff, int algorithm, ByteArray *reference, ByteArray *candidate, DiffLineMap *map,
                          int width)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_quit.load())
        return 0;
    m_algorithm = algorithm;
    m_width = width;
    m_layoutOnly = !reference;
    // This drops the stored handles only; a run in progress holds its own.
    releaseStored();
    RC rc = DiffCreateReference(&m_diff, diff);
    if (!rc && map)
        rc = DiffLineMapCreateReference(&m_map, map);
    if (!rc && reference)
        rc = SnapshotOf(reference, &m_reference);
    if (!rc && candidate)
        rc = SnapshotOf(candidate, &m_candidate);
    if (rc) {
        REPORT_RC(rc);
        releaseStored();
        return 0;
    }
    // Numbers start at 1, which leaves 0 free to mean that nothing was stored.
    const quint64 number = ++m_request;
    m_latest.store(number);
    // An idle thread waiting on m_wake still counts as running, so it is woken rather than
    // started. Starting under the mutex lets the wait in shutdown cover a thread started just
    // before it.
    if (isRunning()) {
        m_restart.store(true);
        m_wake.notify_all();
    } else {
        start(QThread::LowPriority);
    }
    return number;
}

void DiffThread::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        releaseStored();
        m_quit.store(true);
        m_restart.store(true);
        m_wake.notify_all();
    }
    // A running comparison ends at its next progress report.
    wait();
}

void DiffThread::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit.load()) {
        Diff *diff = nullptr;
        DiffLineMap *map = nullptr;
        ByteArray *reference = nullptr, *candidate = nullptr;
        RC rc = RC_SUCCESS;
        const bool layoutOnly = m_layoutOnly;
        // The inputs can be gone by now: a later request that failed to store released them. The
        // run then ends as failed.
        if (!m_diff || (layoutOnly ? !m_map : !m_reference || !m_candidate))
            rc = RC_INVALID_CONTEXT;
        if (!rc)
            rc = DiffCreateReference(&diff, m_diff);
        if (!rc && !layoutOnly)
            rc = ByteArrayCreateReference(&reference, m_reference);
        if (!rc && !layoutOnly)
            rc = ByteArrayCreateReference(&candidate, m_candidate);
        if (!rc && m_map)
            rc = DiffLineMapCreateReference(&map, m_map);
        const int algorithm = m_algorithm;
        const int width = m_width;
        // Copied under the same lock as the inputs, so the number reported belongs to what was
        // run.
        const quint64 request = m_request;
        // A request that arrived before this point is the one being run.
        m_restart.store(false);
        lock.unlock();

        if (rc)
            REPORT_RC(rc);
        if (!rc)
            rc = DiffSetProgressCallback(diff, &DiffThread::progressCallback, this);
        if (!rc && !layoutOnly)
            rc = DiffReset(diff);
        if (!rc && !layoutOnly)
            rc = DiffCompute(diff, algorithm, reference, candidate);
        // The rows of a result that a newer request has not overtaken.
        int32_t current = 0;
        // A width of 16 lays out 16 bytes per row; 0 keeps the map's own width. An overtaken run
        // skips the layout with rc still success, so its report does not mean the rows are ready.
        if (!rc && map && !m_restart.load() && !(rc = DiffLineMapQueryWidth(map, &current)))
            rc = DiffLineMapLayOut(map, width > 0 ? width : current);
        if (rc)
            REPORT_RC(rc);
        // The Diff outlives runs: it keeps no callback into this thread.
        if (diff)
            DiffSetProgressCallback(diff, nullptr, nullptr);
        // Files cut short by another program fail the reads: that is said,
        // rather than the read's failure.
        QString failure;
        // A canceled run reports failed with an empty text.
        if (rc && rc != RC_CANCELED)
            failure = (reference && ByteArrayWriter::sourceEndsShort(reference)) ||
                              (candidate && ByteArrayWriter::sourceEndsShort(candidate))
                          ? tr("a file changed while it was compared")
                          : resultText(rc);
        lock.lock();
        // Recorded before the signal, so that a receiver can ask failureOf at once. The lock is
        // released first because a directly connected receiver would block on it there.
        m_endedRequest = request;
        m_endedFailure = failure;
        lock.unlock();
        emit progress(0);
        emit diffResults(rc != RC_SUCCESS, request);

        lock.lock();
        Release(map);
        Release(diff);
        Release(reference);
        Release(candidate);
        // A request made during the run has already set m_restart, so this does not sleep. If 5
        // and 6 arrive while 4 runs, 6 runs next and 5 gets no diffResults.
        m_wake.wait(lock, [this] { return m_restart.load() || m_quit.load(); });
    }
}

QString DiffThread::failureOf(quint64 request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return request == m_endedRequest ? m_endedFailure : QString();
}

RC DiffThread::progressCallback(void *context, void *, double referencePercent, double candidatePercent,
                                bool *cancel)
{
    auto *thread = static_cast<DiffThread *>(context);
    // Sides at 30 and 50 percent give 40.
    emit thread->progress((referencePercent + candidatePercent) * 0.5);
    *cancel = thread->m_restart.load() || thread->m_quit.load();
    return RC_SUCCESS;
}
