/*
 * Gathers the clients' requests behind a single-shot timer, then turns them into a job with one
 * task per distinct range and one part per client. The job's thread reads its tasks in turn and
 * reaches the GUI thread only through postCall. The pending map, the job list and the client
 * pointers belong to the GUI thread; the atomic stop flags are how it reaches a running pass. A
 * job stays in m_jobs, even with all its parts stopped, until jobFinished or the destructor joins
 * its thread.
 */
#include "HashValuePanel/RangeAnalyzer.h"

#include "Helpers/ThreadHandOff.h"

#include <QHash>

#include <algorithm>
#include <atomic>
#include <thread>

struct RangeAnalyzer::Part {
    RangeAnalysisClient *client; // null once the client went
    std::vector<std::unique_ptr<ByteConsumer>> consumers;
    std::atomic<bool> stop{false};
    // Tells a stop the client asked for, which is reported back, from one caused by a newer
    // request or detach, which is not. Used on the GUI thread only, so it need not be atomic.
    bool stoppedByUser = false;
};

struct RangeAnalyzer::Task {
    BYTEARRAYRANGE range{0, 0};
    ByteArray *snapshot = nullptr; // the range's pieces; the worker releases it
    std::vector<std::unique_ptr<Part>> parts;
    // Written by the worker and read by the GUI thread only after the join.
    BytePassResult result;
};

// Held by pointer, so that its address stays the same while m_jobs grows; the worker and its
// posted calls use that address.
struct RangeAnalyzer::Job {
    std::vector<std::unique_ptr<Task>> tasks;
    std::thread thread;
};

namespace {

// GUI thread only.
QHash<ByteArray *, std::weak_ptr<RangeAnalyzer>> &analyzers()
{
    static QHash<ByteArray *, std::weak_ptr<RangeAnalyzer>> map;
    return map;
}

} // namespace

std::shared_ptr<RangeAnalyzer> RangeAnalyzer::forByteArray(ByteArray *array)
{
    if (!array)
        return nullptr;
    // The map holds weak pointers and keeps no analyzer alive. Once the last owner lets go, lock()
    // gives null and a new one is made.
    if (std::shared_ptr<RangeAnalyzer> existing = analyzers().value(array).lock())
        return existing;
    std::shared_ptr<RangeAnalyzer> made(new RangeAnalyzer(array));
    if (!made->m_array)
        return nullptr;
    analyzers().insert(array, made);
    return made;
}

RangeAnalyzer::RangeAnalyzer(ByteArray *array)
{
    RC rc = ByteArrayCreateReference(&m_array, array);
    if (rc) {
        REPORT_RC(rc);
        m_array = nullptr;
    }
    m_coalesce.setSingleShot(true);
    connect(&m_coalesce, &QTimer::timeout, this, &RangeAnalyzer::launch);
}

RangeAnalyzer::~RangeAnalyzer()
{
    // All parts are told to stop before the first join, so that the threads wind down together and
    // not one after another.
    forEachPart([](Part &part) { part.stop = true; });
    for (auto &job : m_jobs)
        job->thread.join(); // a pass stops within one chunk
    m_jobs.clear();
    if (m_array) {
        auto &map = analyzers();
        auto found = map.find(m_array);
        // Only an expired entry is erased; a live one belongs to a newer analyzer of the same
        // array.
        if (found != map.end() && found->expired())
            map.erase(found);
        if (ByteArrayDestroy(m_array))
            REPORT_DESTROY("byte array", "ByteArrayDestroy");
    }
}

template <class F> void RangeAnalyzer::forEachPart(F f)
{
    for (auto &job : m_jobs)
        for (auto &task : job->tasks)
            for (auto &part : task->parts)
                f(*part);
}

void RangeAnalyzer::request(RangeAnalysisClient *client, const BYTEARRAYRANGE &range)
{
    if (!client)
        return;
    // What the client's running part computes is out of date now; not even
    // a stop the client asked for is worth telling it any more.
    forEachPart([client](Part &part) {
        if (part.client == client) {
            part.stop = true;
            part.stoppedByUser = false;
        }
    });
    // Started by the first waiting request only, so it measures how long the whole stream has been
    // held back.
    if (m_pending.empty())
        m_pendingSince.start();
    m_pending[client] = range;
    // Each request restarts the 60 ms quiet time. With one every 20 ms from time 0, the timer is
    // pushed on until the request at 300 ms sets it to 0 and the launch follows at once.
    m_coalesce.start(m_pendingSince.elapsed() >= MaximumDelayMs ? 0 : CoalesceMs);
}

bool RangeAnalyzer::stop(RangeAnalysisClient *client)
{
    // A waiting request ends without any callback; the false returned then tells the caller to
    // finish up itself.
    m_pending.erase(client);
    bool running = false;
    forEachPart([client, &running](Part &part) {
        // A part stopped already is passed over, so that one replaced by a newer request is not
        // turned into one that reports back.
        if (part.client == client && !part.stop) {
            part.stop = true;
            part.stoppedByUser = true;
            running = true;
        }
    });
    return running;
}

void RangeAnalyzer::detach(RangeAnalysisClient *client)
{
    m_pending.erase(client);
    forEachPart([client](Part &part) {
        if (part.client == client) {
            part.stop = true;
            // The part itself must stay until its job ends, since the worker still uses its
            // consumers.
            part.client = nullptr;
        }
    });
}

void RangeAnalyzer::launch()
{
    // stop() and detach() leave the timer running, so it can fire with nothing left to do.
    if (m_pending.empty())
        return;
    auto job = std::make_unique<Job>();
    // One task per distinct range: clients that want the same bytes share a read.
    for (const auto &entry : m_pending) {
        const BYTEARRAYRANGE &range = entry.second;
        Task *task = nullptr;
        for (auto &existing : job->tasks)
            if (existing->range.pos == range.pos && existing->range.len == range.len)
                task = existing.get();
        if (!task) {
            job->tasks.push_back(std::make_unique<Task>());
            task = job->tasks.back().get();
            task->range = range;
            // An empty range needs no snapshot; its pass runs with a null array and length 0.
            if (range.len > 0) {
                RC rc = ByteArrayCreateFromRange(&task->snapshot, &range, m_array);
                if (rc) {
                    REPORT_RC(rc);
                    task->snapshot = nullptr;
                }
            }
        }
        auto part = std::make_unique<Part>();
        part->client = entry.first;
        part->consumers = entry.first->createConsumers();
        task->parts.push_back(std::move(part));
    }
    m_pending.clear();
    Job *started = job.get();
    m_jobs.push_back(std::move(job));
    for (auto &task : started->tasks)
        for (auto &part : task->parts)
            part->client->analysisStarted(task->range);
    // Started last: analysisStarted then comes before any progress, and the worker finds task and
    // part lists that no longer change. It gets its own copy of the options, so a later
    // setPassOptions affects only later jobs.
    started->thread = std::thread(&RangeAnalyzer::work, started, this, m_options);
}

void RangeAnalyzer::work(Job *job, RangeAnalyzer *analyzer, BytePassOptions options)
{
    for (size_t t = 0; t < job->tasks.size(); ++t) {
        Task &task = *job->tasks[t];
        std::vector<BytePassGroup> groups;
        for (auto &part : task.parts) {
            BytePassGroup group;
            for (auto &consumer : part->consumers)
                group.consumers.push_back(consumer.get());
            // One flag for each client, so that one can be stopped while another sharing the read
            // goes on.
            group.stop = &part->stop;
            groups.push_back(std::move(group));
        }
        const BytePassProgress progress = [analyzer, job, t](uint64_t done, uint64_t total) {
            // 50 of 200 bytes give 25.0; an empty total counts as 100 and avoids a division by
            // zero.
            const double percent = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
            postCall(analyzer, [analyzer, job, t, percent] { analyzer->deliverProgress(job, t, percent); });
        };
        // A range that could not be snapshotted fails at its first read.
        const BYTEARRAYRANGE whole{0, task.range.len};
        // Positions count from the start of the snapshot: a request for 100 bytes at 4096 reads
        // its bytes 0 to 99.
        task.result = ByteRangePassRun(task.snapshot, whole, groups, options, progress);
        if (task.snapshot && ByteArrayDestroy(task.snapshot))
            REPORT_DESTROY("byte array", "ByteArrayDestroy");
        task.snapshot = nullptr;
    }
    // The last thing the thread does: the GUI thread joins it there.
    postCall(analyzer, [analyzer, job] { analyzer->jobFinished(job); });
}

void RangeAnalyzer::deliverProgress(Job *job, size_t task, double percent)
{
    // Reports of a thread arrive before its end, but be sure all the same.
    const bool running =
        std::any_of(m_jobs.begin(), m_jobs.end(), [job](const std::unique_ptr<Job> &j) { return j.get() == job; });
    // The job pointer is only compared until it is found in the list; it must not be followed
    // before that.
    if (!running || task >= job->tasks.size())
        return;
    for (auto &part : job->tasks[task]->parts)
        if (part->client && !part->stop)
            part->client->analysisProgress(percent);
}

void RangeAnalyzer::jobFinished(Job *finished)
{
    auto found = std::find_if(m_jobs.begin(), m_jobs.end(),
                              [finished](const std::unique_ptr<Job> &j) { return j.get() == finished; });
    if (found == m_jobs.end())
        return;
    // Taken out of the list before the callbacks, so that a client that makes a new request from
    // analysisFinished does not meet this job again.
    std::unique_ptr<Job> job = std::move(*found);
    m_jobs.erase(found);
    job->thread.join();
    for (auto &task : job->tasks)
        for (auto &part : task->parts) {
            if (!part->client || (part->stop && !part->stoppedByUser))
                continue;
            RangeAnalysisResult result;
            result.range = task->range;
            result.consumers = std::move(part->consumers);
            result.rc = task->result.rc;
            result.bytesRead = task->result.bytesRead;
            // Replaced parts were skipped above, so a set flag means the client asked. That holds
            // even if the pass had reached its end before the stop came.
            result.stopped = part->stop;
            part->client->analysisFinished(result);
        }
}
