// Maps a grammar onto a binary document's bytes away from the GUI thread.
// Each binary document owns one.  A run maps a snapshot of the array's
// pieces (the same storages, no byte copied), so the user may go on editing
// while it runs; the document compares the array's change counter when the
// run ends.  The references a run holds are taken on the GUI thread under
// the mutex when the request is accepted, so nothing the document lets go of
// afterwards can vanish under the run, and they are let go of on the GUI
// thread again (a grammar's last reference frees things windows hang on).
#ifndef TRELLAN_MAPPINGTHREAD_H
#define TRELLAN_MAPPINGTHREAD_H

#include "TrellanDocument/DocumentSeams.h"

#include "bytearray.h"
#include "log.h"
#include "qogrammar.h"
#include "results.h"
#include "structuremapper.h"

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class MappingThread : public QThread {
    Q_OBJECT
public:
    explicit MappingThread(QObject *parent = nullptr);
    // Asks a running mapping to stop and waits for it; a run stops at the
    // mapper's next progress report.
    ~MappingThread() override;

    // Lets the thread go with the window that owned it.  An idle thread, or
    // a run that stops within a moment, ends and goes at once.  A run that
    // does not (a script stuck inside one call of its interpreter's own C
    // code) is left to end on its own, with the references it holds, and
    // the thread deletes itself on the GUI thread when it has; its results
    // are dropped.  Its signals reach no window from the call on.
    static void letGo(std::unique_ptr<MappingThread> thread);
    static constexpr int LetGoWaitMs = 250;

    // Dropped while a run is busy.  Otherwise takes its own references on
    // the grammar and the log source and a snapshot of the array, lets go of
    // the last run's results and wakes (or starts) the thread.
    void startMapping(HGRAMMAR grammar, ByteArray *byteArray, LogSrc *logSrc);
    // What a run's mapper asks whether a grammar's scripts may run (none:
    // they all run); the run keeps the context alive.  For the requests
    // that follow.
    using ScriptPolicy = DocumentSeams::ScriptPolicy;
    void setScriptPolicy(ScriptPolicy policy);
    bool isBusy() const { return m_busy.load(std::memory_order_acquire); }
    // The finished results' reference, handed over once (the caller
    // releases it), or null.
    HPARSINGRESULTS takeResults();
    // Asks the running mapping to stop at its next progress report; a
    // cancelled run hands over no results.
    void cancel();
    // cancel(), then waits until the run has ended, at most waitMs.
    void cancelAndWait(int waitMs);
    // Whether the last finished run was cancelled.
    bool lastRunCanceled();
    // Whether the script policy kept the scripts of a grammar of the last
    // finished run from running.
    bool lastRunWithheldScripts();
    // The array's change counter when the last finished run's snapshot was
    // taken.
    uint64_t lastRunChangeCounter();
    // Counts the finished runs: two runs can end before the first one's
    // signal is delivered, and the receiver handles each end once.
    uint64_t finishedRuns();
    // Whether the last finished run failed (or was cancelled).
    bool lastRunFailed();
    // Why the last finished run failed when a call of it failed (a file
    // that could not be read, memory), in words for the user: that the file
    // changed under it, or the core's words.  Empty when it did not, or
    // when it mapped and the grammar did not fit (the mapper's messages say
    // that).
    QString lastRunFailure();
    // Why the last finished run ended before the file's end though nothing
    // failed, in words for the user (its results would have taken the
    // memory the machine has); its results so far are handed over.  Empty
    // when it did not.
    QString lastRunStop();

    // What a run's results may take at most, in place of what the machine
    // has available when the run begins (0: the machine's); for tests.
    static void setResultsMemoryBound(int64_t bytes);
    // A run looks at the machine's memory after this many progress reports,
    // or this long after it last did, whichever comes first.
    static constexpr uint32_t MemoryCheckReports = 16384;
    static constexpr int MemoryCheckMs = 100;

    // Drops one reference on a worker thread: freeing millions of results
    // would keep the GUI thread from its events for seconds.
    static void releaseResultsInBackground(HPARSINGRESULTS results);

    static RC progressCallback(void *context, StructureMapper *mapper, const char *text, double percent, bool *cancel);
    // The run's cancel as the watcher of its scripts asks it, from any thread.
    static bool cancelWanted(void *context);

    // Progress reports reach the GUI at most this often.
    static constexpr int ProgressIntervalMs = 200;

signals:
    void progress(double progressPercent);
    void mappingResults(bool failed);

protected:
    void run() override;

private:
    // Tells the thread to stop its run and end.
    void askToQuit();
    // One run: maps the request's snapshot and stores the outcome.
    void mapRequest();
    // The first position query sorts and samples the results' position
    // index, in time linear in the results: the run does it, so that the
    // GUI thread's first look-up of the caret's result does not.
    static void prepareForQueries(HPARSINGRESULTS results);
    // Starts the run's watch over its memory.
    void watchMemory();
    // Whether the run's results have taken what it may take: the memory
    // they hold, as they count it (at every report: what the rest of the
    // process takes or lets go of meanwhile, another window's results say,
    // neither hides nor adds to it), against what the machine had available
    // when the run began, less what the system keeps for itself; or what
    // the machine has available now, whoever took it, against that reserve
    // (looked at now and then).  Once true, stays so.
    bool memoryRunsOut(double percent);
    // What runs handed back for the GUI thread to let go of; under the mutex.
    void releaseSpentLocked();
    void releaseFinishedLocked();

    // The standard library's lock rather than Qt's: a thread checker sees
    // what it orders (Qt's locks are futexes inside an unchecked library).
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    // The accepted request's own references.
    HGRAMMAR m_grammar = nullptr;
    ByteArray *m_snapshot = nullptr;
    LogSrc *m_logSrc = nullptr;
    uint64_t m_changeCounter = 0;
    ScriptPolicy m_scriptPolicy;        // for the next request
    ScriptPolicy m_requestScriptPolicy; // the accepted request's
    // Handed back by the last run, released on the GUI thread.
    HGRAMMAR m_spentGrammar = nullptr;
    ByteArray *m_spentSnapshot = nullptr;
    LogSrc *m_spentLogSrc = nullptr;
    HPARSINGRESULTS m_results = nullptr;
    bool m_finishedCanceled = false;
    bool m_finishedWithheldScripts = false;
    uint64_t m_finishedChangeCounter = 0;
    uint64_t m_finishedRuns = 0;
    bool m_finishedFailed = false;
    QString m_finishedFailure;
    QString m_finishedStop;
    bool m_running = false;
    // Let go of while its run still went on (GUI thread only).
    bool m_leftRunning = false;

    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_newRequest{false};
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_cancel{false};
    double m_lastProgress = 0;
    QElapsedTimer m_sinceProgress;
    // The run's watch over its memory (the run's thread only).
    HPARSINGRESULTS m_runResults = nullptr;
    int64_t m_memoryBound = 0;
    int64_t m_memoryReserve = 0;
    int64_t m_memoryTaken = 0;
    uint32_t m_reportsSinceMemoryCheck = 0;
    QElapsedTimer m_sinceMemoryCheck;
    bool m_memoryRanOut = false;
    double m_memoryStopPercent = 0;
};

#endif
