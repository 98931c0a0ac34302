// Runs the analysis panels' passes over ranges of one byte array off the GUI
// thread.  Every panel of an array shares one analyzer (forByteArray), so
// that the checksums and the histogram of the same range come from one read.
//
// A request is coalesced with the ones that follow it within a short quiet
// time (the caret moving, a selection dragged), then the range is
// snapshotted (its pieces, no bytes) and passed on a thread of its own.  A
// new request of a client stops that client's running part at once and
// starts beside whatever else runs: requests restart, they never queue, and
// one client's long pass never holds up another's.  Results come back on
// the GUI thread.
#ifndef TRELLAN_HASHVALUEPANEL_RANGEANALYZER_H
#define TRELLAN_HASHVALUEPANEL_RANGEANALYZER_H

#include "HashValuePanel/ByteRangePass.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

struct RangeAnalysisResult {
    BYTEARRAYRANGE range{0, 0};
    // As the client made them; finished unless stopped.
    std::vector<std::unique_ptr<ByteConsumer>> consumers;
    RC rc = 0; // a failed read ended the input early
    uint64_t bytesRead = 0;
    bool stopped = false; // the client asked to stop
};

class RangeAnalysisClient {
public:
    virtual ~RangeAnalysisClient() = default;
    // GUI thread, when the client's pass is about to start: fresh consumers.
    virtual std::vector<std::unique_ptr<ByteConsumer>> createConsumers() = 0;
    virtual void analysisStarted(const BYTEARRAYRANGE &range) = 0;
    virtual void analysisProgress(double percent) = 0;
    // Not called for a pass that a newer request of the client replaced.
    virtual void analysisFinished(RangeAnalysisResult &result) = 0;
};

class RangeAnalyzer : public QObject {
    Q_OBJECT
public:
    // The analyzer of the array, made on first use; it holds a reference on
    // the array while it lives.
    static std::shared_ptr<RangeAnalyzer> forByteArray(ByteArray *array);
    ~RangeAnalyzer() override;

    ByteArray *byteArray() const { return m_array; }
    void request(RangeAnalysisClient *client, const BYTEARRAYRANGE &range);
    // Stops the client's running or waiting pass.  True when a running part
    // was stopped: it reports back with a result marked stopped.
    bool stop(RangeAnalysisClient *client);
    // Forgets the client; a client calls it before it goes.
    void detach(RangeAnalysisClient *client);
    bool isRunning() const { return !m_jobs.empty(); }

    // Quiet time before a request starts, and the longest a stream of
    // requests can hold one back.
    static constexpr int CoalesceMs = 60;
    static constexpr int MaximumDelayMs = 300;

    // For tests and benchmarks: how the passes read and spread their work.
    void setPassOptions(const BytePassOptions &options) { m_options = options; }

private:
    struct Part;
    struct Task;
    struct Job;

    explicit RangeAnalyzer(ByteArray *array);
    void launch();
    void jobFinished(Job *job);
    void deliverProgress(Job *job, size_t task, double percent);
    // Calls f(part) for every part of every running job.
    template <class F> void forEachPart(F f);
    static void work(Job *job, RangeAnalyzer *analyzer, BytePassOptions options);

    ByteArray *m_array = nullptr;
    std::map<RangeAnalysisClient *, BYTEARRAYRANGE> m_pending;
    QTimer m_coalesce;
    QElapsedTimer m_pendingSince;
    std::vector<std::unique_ptr<Job>> m_jobs; // running, each on its own thread
    BytePassOptions m_options;
};

#endif
