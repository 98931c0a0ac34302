// DiffThread: runs a comparison window's comparison away from the GUI
// thread.  A request never waits and is never dropped: it replaces the
// stored inputs and cancels the run in progress, which then starts again
// with them, so only the last of several quick requests runs to its end.
//
// The thread compares copies of the two arrays' piece tables, made on the
// GUI thread when the request arrives: a file loaded into a window's array
// afterwards changes the window's array only, never what a running
// comparison reads (the pieces share their storages, whose reads are
// serialised by the storages' own locks).
//
// A run given a line map lays out its rows too, before it reports: the map
// is the thread's from the request to the report, the window's views
// showing their plain producers meanwhile, so that a comparison of millions
// of entries never holds the GUI thread.
#ifndef TRELLAN_COMPARISON_DIFFTHREAD_H
#define TRELLAN_COMPARISON_DIFFTHREAD_H

#include "bytearray.h"
#include "qodiff.h"
#include "qodiffline.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

class DiffThread : public QThread {
    Q_OBJECT
public:
    explicit DiffThread(QObject *parent = nullptr);
    ~DiffThread() override;

    // Stores the request and starts or restarts the run; returns the
    // request's number (counted from 1), or 0 when it could not be stored.
    // The map (may be null) is laid out over the result at width bytes per
    // row (its own width when width is below 1).
    quint64 startDiff(Diff *diff, int algorithm, ByteArray *reference, ByteArray *candidate,
                      DiffLineMap *map = nullptr, int width = 0);
    // Stores a request to lay the map out again over the Diff's present
    // entries at width bytes per row, computing nothing (the window's
    // views show no comparison meanwhile); as startDiff otherwise.
    quint64 startLayout(Diff *diff, DiffLineMap *map, int width);
    // The number of the latest request.
    quint64 latestRequest() const { return m_latest.load(); }
    // Why the run of that request failed, in words for the user (that a
    // file changed under it, or the core's words); empty when it did not,
    // or when that is not the last run that ended.
    QString failureOf(quint64 request);
    // Cancels the run in progress and waits for the thread to end; no later
    // request is run.  The destructor does the same.
    void shutdown();

    // The comparison's progress callback, with the thread as context: emits
    // progress with the mean of the two percentages and asks the run to
    // stop once a newer request or the end of the thread is waiting.
    static RC progressCallback(void *context, void *unused, double referencePercent, double candidatePercent,
                               bool *cancel);

signals:
    // The mean of the two sides' percentages.
    void progress(double progressPercent);
    // A run has ended; request is the number of the request it ran.
    void diffResults(bool failed, quint64 request);

protected:
    void run() override;

private:
    void releaseStored();
    quint64 store(Diff *diff, int algorithm, ByteArray *reference, ByteArray *candidate, DiffLineMap *map, int width);

    // The standard mutex and condition rather than Qt's: the thread
    // sanitizer sees the hand-over of a request through them.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Diff *m_diff = nullptr;
    DiffLineMap *m_map = nullptr;
    int m_width = 0;
    bool m_layoutOnly = false;
    int m_algorithm = 0;
    ByteArray *m_reference = nullptr;
    ByteArray *m_candidate = nullptr;
    quint64 m_request = 0;
    // The last run that ended, and why it failed.
    quint64 m_endedRequest = 0;
    QString m_endedFailure;
    std::atomic<quint64> m_latest{0};
    // Read by the progress callback without the mutex.
    std::atomic<bool> m_restart{false};
    std::atomic<bool> m_quit{false};
};

#endif
