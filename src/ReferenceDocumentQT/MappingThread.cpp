#include "ReferenceDocumentQT/MappingThread.h"

#include "Helpers/DetachedRuns.h"
#include "Helpers/FileErrors.h"
#include "Helpers/MachineMemory.h"
#include "Helpers/ThreadHandOff.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"

#include "rc.h"
#include "scriptengineapi.h"
#include "trace.h"

#include <algorithm>
#include <limits>

namespace {

std::atomic<int64_t> s_resultsMemoryBound{0};

} // namespace

// Element scripts run on the thread: a stack as deep as Python's recursion
// limit can take.
MappingThread::MappingThread(QObject *parent) : QThread(parent)
{
    setStackSize(static_cast<uint>(SCRIPT_THREAD_STACK_BYTES));
}

MappingThread::~MappingThread()
{
    askToQuit();
    wait();
    std::unique_lock<std::mutex> locker(m_mutex);
    // A request accepted but never run still holds its references.
    if (m_grammar && GrammarDestroy(m_grammar))
        REPORT_DESTROY("grammar", "GrammarDestroy");
    if (m_snapshot && ByteArrayDestroy(m_snapshot))
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
    if (m_logSrc && LogSrcDestroy(m_logSrc))
        REPORT_DESTROY("log source", "LogSrcDestroy");
    m_grammar = nullptr;
    m_snapshot = nullptr;
    m_logSrc = nullptr;
    releaseSpentLocked();
    releaseFinishedLocked();
    if (m_leftRunning)
        DetachedRuns::remove();
}

void MappingThread::askToQuit()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    m_quit.store(true);
    m_cancel.store(true);
    m_wake.notify_all();
}

void MappingThread::letGo(std::unique_ptr<MappingThread> owned)
{
    if (!owned)
        return;
    MappingThread *thread = owned.release();
    disconnect(thread, nullptr, nullptr, nullptr);
    thread->askToQuit();
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->wait(LetGoWaitMs)) {
        delete thread;
        return;
    }
    thread->m_leftRunning = true;
    DetachedRuns::add();
}

void MappingThread::startMapping(HGRAMMAR grammar, ByteArray *byteArray, LogSrc *logSrc)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    if (m_busy.load() || m_quit.load() || !grammar || !byteArray)
        return;
    releaseSpentLocked();
    releaseFinishedLocked();
    // The snapshot shares the array's storages: what the GUI thread edits
    // afterwards is a new piece list that the run never sees.
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteArrayQueryLength(byteArray, &length);
    if (!rc)
        rc = ByteArrayQueryChangeCounter(byteArray, &m_changeCounter);
    if (!rc) {
        const BYTEARRAYRANGE whole = {0, length};
        rc = ByteArrayCreateFromRange(&m_snapshot, &whole, byteArray);
    }
    if (!rc)
        rc = GrammarCreateReference(&m_grammar, grammar);
    if (!rc && logSrc)
        rc = LogSrcCreateReference(&m_logSrc, logSrc);
    if (rc)
        REPORT_RC(rc);
    m_requestScriptPolicy = m_scriptPolicy;
    // A request whose references could not all be had still runs, and ends
    // as a failed run, so that the document hears of it.
    m_busy.store(true, std::memory_order_release);
    m_cancel.store(false);
    if (isRunning()) {
        m_newRequest.store(true);
        m_wake.notify_all();
    } else {
        start(QThread::LowPriority);
    }
}

void MappingThread::setScriptPolicy(ScriptPolicy policy)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    m_scriptPolicy = std::move(policy);
}

HPARSINGRESULTS MappingThread::takeResults()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    releaseSpentLocked();
    // Handed over, not shared: results the window lets go of (choosing no
    // grammar) must not stay in memory until the next run.
    HPARSINGRESULTS results = m_results;
    m_results = nullptr;
    return results;
}

void MappingThread::cancel()
{
    if (m_busy.load())
        m_cancel.store(true);
}

void MappingThread::cancelAndWait(int waitMs)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    if (!m_busy.load())
        return;
    m_cancel.store(true);
    m_idle.wait_for(locker, std::chrono::milliseconds(waitMs), [this] { return !m_busy.load(); });
}

bool MappingThread::lastRunCanceled()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    return m_finishedCanceled;
}

bool MappingThread::lastRunWithheldScripts()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    return m_finishedWithheldScripts;
}

namespace {

// The run's policy, and whether it said no (only this run's mappers ask it,
// on this thread).
struct RunScriptPolicy {
    MappingThread::ScriptPolicy policy;
    bool withheld = false;

    static RC decide(void *context, HGRAMMAR grammar, bool *allowed)
    {
        auto *run = static_cast<RunScriptPolicy *>(context);
        RC rc = run->policy.decide(const_cast<void *>(run->policy.context.get()), grammar, allowed);
        run->withheld = run->withheld || rc || !*allowed;
        return rc;
    }
};

} // namespace

uint64_t MappingThread::lastRunChangeCounter()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    return m_finishedChangeCounter;
}

uint64_t MappingThread::finishedRuns()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    return m_finishedRuns;
}

bool MappingThread::lastRunFailed()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    return m_finishedFailed;
}

QString MappingThread::lastRunFailure()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    return m_finishedFailure;
}

QString MappingThread::lastRunStop()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    return m_finishedStop;
}

void MappingThread::setResultsMemoryBound(int64_t bytes) { s_resultsMemoryBound.store(std::max<int64_t>(0, bytes)); }

void MappingThread::watchMemory()
{
    m_memoryRanOut = false;
    m_memoryTaken = 0;
    m_memoryStopPercent = 0;
    m_reportsSinceMemoryCheck = 0;
    m_sinceMemoryCheck.start();
    // The system and the other programs keep a tenth of the machine's
    // memory, and at least 256 MiB.
    const int64_t total = machinememory::total();
    m_memoryReserve = std::max<int64_t>(int64_t(256) << 20, total > 0 ? total / 10 : 0);
    const int64_t bound = s_resultsMemoryBound.load();
    const int64_t available = machinememory::available();
    if (bound > 0)
        m_memoryBound = bound;
    else if (available >= 0)
        m_memoryBound = std::max<int64_t>(0, available - m_memoryReserve);
    else
        m_memoryBound = std::numeric_limits<int64_t>::max();
}

bool MappingThread::memoryRunsOut(double percent)
{
    if (m_memoryRanOut)
        return true;
    uint64_t held = 0;
    if (m_runResults && ResultsQueryMemory(m_runResults, &held) == RC_SUCCESS)
        m_memoryTaken = static_cast<int64_t>(std::min<uint64_t>(held, std::numeric_limits<int64_t>::max()));
    m_memoryStopPercent = percent;
    if (m_memoryTaken > m_memoryBound)
        return m_memoryRanOut = true;
    if (++m_reportsSinceMemoryCheck < MemoryCheckReports && m_sinceMemoryCheck.elapsed() < MemoryCheckMs)
        return false;
    m_reportsSinceMemoryCheck = 0;
    m_sinceMemoryCheck.start();
    const int64_t available = machinememory::available();
    m_memoryRanOut = available >= 0 && available < m_memoryReserve;
    return m_memoryRanOut;
}

void MappingThread::releaseSpentLocked()
{
    if (m_spentGrammar && GrammarDestroy(m_spentGrammar))
        REPORT_DESTROY("grammar", "GrammarDestroy");
    if (m_spentSnapshot && ByteArrayDestroy(m_spentSnapshot))
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
    if (m_spentLogSrc && LogSrcDestroy(m_spentLogSrc))
        REPORT_DESTROY("log source", "LogSrcDestroy");
    m_spentGrammar = nullptr;
    m_spentSnapshot = nullptr;
    m_spentLogSrc = nullptr;
}

void MappingThread::releaseFinishedLocked()
{
    releaseResultsInBackground(m_results);
    m_results = nullptr;
}

void MappingThread::releaseResultsInBackground(HPARSINGRESULTS results)
{
    if (!results)
        return;
    runOnPool([results] {
        if (ResultsDestroy(results))
            REPORT_DESTROY("results", "ResultsDestroy");
    });
}

void MappingThread::run()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    while (!m_quit.load()) {
        if (m_busy.load() && !m_running) {
            m_running = true;
            locker.unlock();
            mapRequest();
            locker.lock();
            m_running = false;
            continue;
        }
        m_wake.wait(locker);
        m_newRequest.store(false);
    }
    // A request accepted after the last run and never mapped.
    if (m_busy.load()) {
        m_busy.store(false);
        m_idle.notify_all();
    }
}

void MappingThread::mapRequest()
{
    HGRAMMAR grammar;
    ByteArray *snapshot;
    LogSrc *logSrc;
    uint64_t changeCounter;
    RunScriptPolicy scriptPolicy;
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        scriptPolicy.policy = std::move(m_requestScriptPolicy);
        m_requestScriptPolicy = ScriptPolicy();
        grammar = m_grammar;
        snapshot = m_snapshot;
        logSrc = m_logSrc;
        changeCounter = m_changeCounter;
        m_grammar = nullptr;
        m_snapshot = nullptr;
        m_logSrc = nullptr;
    }
    m_lastProgress = 0;
    m_sinceProgress.invalidate();
    watchMemory();

    bool failed = true;
    HPARSINGRESULTS results = nullptr;
    StructureMapper *mapper = nullptr;
    RC rc = grammar && snapshot ? RC_SUCCESS : RC_INVALID_PARAMETER;
    if (!rc)
        rc = ResultsCreate(&results);
    m_runResults = results;
    if (!rc)
        rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT(0), grammar, snapshot, logSrc);
    if (!rc)
        rc = ResultsSetByteArray(results, snapshot);
    if (!rc)
        rc = StructureMapperSetProgressCallback(mapper, &MappingThread::progressCallback, this);
    if (!rc)
        rc = StructureMapperSetCancelWanted(mapper, &MappingThread::cancelWanted, this);
    if (!rc && scriptPolicy.policy.decide)
        rc = StructureMapperSetScriptPolicy(mapper, &RunScriptPolicy::decide, &scriptPolicy);
    if (!rc)
        rc = StructureMapperProcessFile(mapper, results, &failed);
    if (rc) {
        REPORT_RC(rc);
        failed = true;
    }
    if (mapper && StructureMapperDestroy(mapper))
        REPORT_DESTROY("mapper", "StructureMapperDestroy");
    m_runResults = nullptr;
    const bool canceled = m_cancel.load();
    // Stopped for memory: what it mapped is kept, and said to be all there is.
    QString stop;
    if (m_memoryRanOut && !canceled) {
        stop = tr("The mapping stopped at %1 %: its results had taken %2 MiB, and more would have taken the "
                  "memory the machine has available. The results mapped so far are kept.")
                   .arg(static_cast<int>(m_memoryStopPercent))
                   .arg(m_memoryTaken >> 20);
        failed = false;
        if (rc == RC_CANCELED)
            rc = RC_SUCCESS;
    }
    // A file cut short by another program fails the reads: that is said,
    // rather than the read's failure.
    QString failure;
    if (rc && rc != RC_CANCELED && !canceled)
        failure = snapshot && ByteArrayWriter::sourceEndsShort(snapshot) ? tr("the file changed while it was mapped")
                                                                         : resultText(rc);
    if (!canceled && results)
        prepareForQueries(results);
    emit progress(0);

    std::unique_lock<std::mutex> locker(m_mutex);
    // Results let go of here would free the windows' items on this thread:
    // the GUI thread lets go of them.
    releaseFinishedLocked();
    m_results = canceled ? nullptr : results;
    // Nothing of the windows ever saw cancelled results; freeing them must
    // not delay the end of the run, which a closing window waits for.
    if (canceled)
        releaseResultsInBackground(results);
    m_finishedCanceled = canceled;
    m_finishedWithheldScripts = scriptPolicy.withheld;
    m_finishedChangeCounter = changeCounter;
    m_finishedFailed = failed || canceled;
    m_finishedFailure = failure;
    m_finishedStop = stop;
    ++m_finishedRuns;
    m_spentGrammar = grammar;
    m_spentSnapshot = snapshot;
    m_spentLogSrc = logSrc;
    m_busy.store(false, std::memory_order_release);
    m_idle.notify_all();
    locker.unlock();
    emit mappingResults(failed || canceled);
}

void MappingThread::prepareForQueries(HPARSINGRESULTS results)
{
    HPARSINGRESULT at = nullptr;
    int64_t index = 0;
    bool found = false;
    RC rc = ResultsQueryResultAtPosition(results, 0, &at, &index, &found);
    if (rc)
        REPORT_RC(rc);
}

bool MappingThread::cancelWanted(void *context)
{
    auto *self = static_cast<MappingThread *>(context);
    return self->m_quit.load(std::memory_order_relaxed) || self->m_cancel.load(std::memory_order_relaxed);
}

RC MappingThread::progressCallback(void *context, StructureMapper *, const char *, double percent, bool *cancel)
{
    auto *self = static_cast<MappingThread *>(context);
    if (cancel)
        *cancel = self->m_quit.load(std::memory_order_relaxed) || self->m_cancel.load(std::memory_order_relaxed) ||
                  self->memoryRunsOut(percent);
    // Reports pass when they moved a point, and reach the GUI at most a few
    // times a second, however fast the mapping reports.
    if (percent == 0 || percent > self->m_lastProgress + 1.0) {
        if (!self->m_sinceProgress.isValid() || self->m_sinceProgress.elapsed() >= ProgressIntervalMs) {
            self->m_lastProgress = percent;
            self->m_sinceProgress.start();
            emit self->progress(percent);
        }
    }
    return RC_SUCCESS;
}
