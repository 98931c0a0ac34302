/*
 * Feeds one range of a byte array to a set of consumers, either on the calling thread alone or
 * with workers. In the shared case the calling thread publishes chunks into a ring of slots, while
 * the workers repeatedly pick a feed and hand it its next chunk. Every slot counts the feeds that
 * still need it, and the reader reuses a slot only when that count is zero. One mutex guards this
 * bookkeeping and is released around reads, updates and progress callbacks. Consumers are
 * initialized before the first chunk and finished after the workers have been joined.
 */
#include "HashValuePanel/ByteRangePass.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
// Waits poll the stop flags this often: a stop needs no wake-up call.
constexpr auto kPoll = std::chrono::milliseconds(10);

// One consumer's place in the pass. While busy is set, a worker is inside update without the lock;
// no other worker may pick the feed then, which keeps the chunks of a consumer in order.
struct Feed {
    ByteConsumer *consumer;
    const std::atomic<bool> *stop;
    int cost;
    uint64_t next = 0; // index of the next chunk to take
    bool busy = false;
    bool retired = false; // stopped: takes nothing more
};

// One place in the ring: chunk i uses slot i % m_slots.size(). The bytes belong to the view, so
// the view must not be accessed again until pending is zero.
struct Slot {
    ByteView *view = nullptr;
    const uint8_t *bytes = nullptr;
    uint64_t length = 0;
    size_t pending = 0; // feeds that have not taken this chunk yet
};

// Relaxed order is enough because the flag passes on no other data; a null flag means the group
// cannot be stopped.
bool stopWanted(const std::atomic<bool> *stop) { return stop && stop->load(std::memory_order_relaxed); }

// The processors this thread may run on: under taskset or a container's
// quota of processors there are fewer than the machine has, and workers
// beyond them only take turns with each other.
unsigned allowedProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // The fixed-size mask can be too small on very large machines, where the call above fails.
    // hardware_concurrency may return 0, hence the lower bound of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Limits how often the callback runs. Only the calling thread uses it, so it needs no lock; an
// empty callback is never due. The callback is held by reference and must outlive the pass.
class Progress {
public:
    Progress(const BytePassProgress &callback, unsigned intervalMs, uint64_t total)
        : m_callback(callback), m_interval(std::chrono::milliseconds(intervalMs)), m_total(total)
    {
    }
    bool due() const { return m_callback && Clock::now() - m_last >= m_interval; }
    void report(uint64_t done)
    {
        m_last = Clock::now();
        m_callback(done, m_total);
    }

private:
    const BytePassProgress &m_callback;
    Clock::duration m_interval;
    uint64_t m_total;
    Clock::time_point m_last = Clock::now();
};

class Pass {
public:
    // A chunk size of 0 is raised to 1, as it would otherwise divide by zero in readLoop and never
    // advance in runAlone.
    Pass(ByteArray *array, const BYTEARRAYRANGE &range, const std::vector<BytePassGroup> &groups,
         const BytePassOptions &options, const BytePassProgress &progress)
        : m_array(array), m_range(range), m_options(options),
          m_chunk(std::max<uint64_t>(1, std::min(options.chunkSize, BYTEVIEW_MAXIMUM_WINDOW))),
          m_progress(progress, options.progressInterval, range.len)
    {
        for (const BytePassGroup &group : groups)
            for (ByteConsumer *consumer : group.consumers)
                m_feeds.push_back(Feed{consumer, group.stop, consumer->cost()});
    }

    BytePassResult run()
    {
        // Done even for an empty or invalid range, since finish below runs in those cases too and
        // needs an initialized consumer.
        for (Feed &feed : m_feeds)
            feed.consumer->init();
        BYTEARRAYLENGTH length = 0;
        RC rc = 0;
        if (m_range.len > 0) {
            rc = m_array ? ByteArrayQueryLength(m_array, &length) : RC_INVALID_PARAMETER;
            // Written without pos + len, which could wrap around. With a length of 100 and a len
            // of 30, pos may be at most 70; the first test keeps the subtraction from going below
            // zero.
            if (!rc && (m_range.len > length || m_range.pos > length - m_range.len))
                rc = RC_OUT_OF_RANGE;
        }
        if (rc) {
            m_result.rc = FAIL(rc);
        } else if (m_range.len > 0) {
            const unsigned workers = workerCount();
            if (workers == 0)
                runAlone();
            else
                runShared(workers);
        }
        bool anyRunning = false;
        for (Feed &feed : m_feeds) {
            // The flag is read once more here, so a group stopped after its last chunk gets no
            // finish either.
            if (feed.retired || stopWanted(feed.stop))
                continue;
            anyRunning = true;
            feed.consumer->finish();
        }
        m_result.stopped = !m_feeds.empty() && !anyRunning;
        return m_result;
    }

private:
    // Zero means runAlone. With 8 allowed processors, 15 feeds get 8 workers and 3 feeds get 3,
    // because a feed can occupy only one worker at a time.
    unsigned workerCount() const
    {
        if (m_range.len < m_options.parallelFrom || m_feeds.empty())
            return 0;
        unsigned workers = m_options.workers;
        if (workers == 0) {
            // One per processor: the reading thread sleeps nearly all the
            // time, waiting for a slot to come free, and needs none of its own.
            const unsigned processors = allowedProcessors();
            workers = processors > 1 ? processors : 0;
        }
        return std::min<unsigned>(workers, static_cast<unsigned>(m_feeds.size()));
    }

    // Also true without any feeds, so runAlone then ends before its first read.
    bool allStopped() const
    {
        for (const Feed &feed : m_feeds)
            if (!feed.retired && !stopWanted(feed.stop))
                return false;
        return true;
    }

    // Everything on the calling thread: small ranges, single processors.
    void runAlone()
    {
        ByteView *view = nullptr;
        RC rc = ByteViewCreate(&view, m_array);
        if (!rc)
            rc = ByteViewSetReadAhead(view, m_chunk);
        if (rc) {
            m_result.rc = FAIL(rc);
            if (view && ByteViewDestroy(view))
                REPORT_DESTROY("byte view", "ByteViewDestroy");
            return;
        }
        uint64_t position = m_range.pos, remaining = m_range.len;
        while (remaining) {
            if (allStopped())
                break;
            const BYTEARRAYRANGE chunk{position, std::min(remaining, m_chunk)};
            const uint8_t *bytes = nullptr;
            rc = ByteViewAccess(view, &chunk, &bytes);
            if (rc) {
                m_result.rc = FAIL(rc);
                break;
            }
            for (Feed &feed : m_feeds) {
                if (feed.retired)
                    continue;
                // Retiring is final: a flag that is cleared later cannot bring the consumer back
                // with a gap in its bytes.
                if (stopWanted(feed.stop))
                    feed.retired = true;
                else
                    feed.consumer->update(bytes, static_cast<size_t>(chunk.len));
            }
            position += chunk.len;
            remaining -= chunk.len;
            m_result.bytesRead += chunk.len;
            if (m_progress.due())
                m_progress.report(m_result.bytesRead);
        }
        if (ByteViewDestroy(view))
            REPORT_DESTROY("byte view", "ByteViewDestroy");
    }

    void runShared(unsigned workers)
    {
        // With at least two slots, one chunk can be read while another is being consumed.
        m_slots.resize(std::max(2u, m_options.inFlight));
        for (Slot &slot : m_slots) {
            // Each view reads exactly its chunks: a read-ahead past them
            // would be read again by the next slot's view.
            RC rc = ByteViewCreate(&slot.view, m_array);
            if (!rc)
                rc = ByteViewSetReadAhead(slot.view, m_chunk);
            if (rc) {
                m_result.rc = FAIL(rc);
                destroyViews();
                return;
            }
        }
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i)
            threads.emplace_back([this] { feedLoop(); });
        readLoop();
        // The views may go only after the join, as workers read straight from their bytes.
        // readLoop sets m_finished on every way out, so the workers do return.
        for (std::thread &thread : threads)
            thread.join();
        destroyViews();
    }

    void destroyViews()
    {
        for (Slot &slot : m_slots)
            if (slot.view && ByteViewDestroy(slot.view))
                REPORT_DESTROY("byte view", "ByteViewDestroy");
        m_slots.clear();
    }

    // Under the lock: a stopped feed that is not busy gives up its claim on
    // every chunk in flight.
    void retireStopped()
    {
        for (Feed &feed : m_feeds) {
            if (feed.retired || feed.busy || !stopWanted(feed.stop))
                continue;
            // Each of these chunks counted this feed when it was published. With next at 5 and
            // m_published at 8, slots of chunks 5, 6 and 7 are released; without that the reader
            // would wait for them forever. A busy feed is left alone until its update returns,
            // because it is still reading its slot.
            for (uint64_t c = feed.next; c < m_published; ++c) {
                Slot &slot = m_slots[c % m_slots.size()];
                if (--slot.pending == 0)
                    m_space.notify_all();
            }
            feed.retired = true;
        }
    }

    bool allRetired() const
    {
        for (const Feed &feed : m_feeds)
            if (!feed.retired)
                return false;
        return true;
    }

    bool allCaughtUp() const
    {
        for (const Feed &feed : m_feeds)
            if (!feed.retired && (feed.busy || feed.next < m_published))
                return false;
        return true;
    }

    // Under the lock: the bytes every running feed has taken.
    uint64_t bytesDone() const
    {
        // The slowest running feed decides. The product can pass the end, as the last chunk may be
        // short: 3 chunks of 4 MiB in a range of 10 MiB give 12, cut to 10.
        uint64_t least = m_published;
        for (const Feed &feed : m_feeds)
            if (!feed.retired)
                least = std::min(least, feed.next);
        return std::min(m_range.len, least * m_chunk);
    }

    // Called with the lock held, but drops it during the callback so that a slow callback does not
    // hold up the workers. Callers must test their conditions again afterwards.
    void reportProgress(std::unique_lock<std::mutex> &lock)
    {
        if (!m_progress.due())
            return;
        const uint64_t done = bytesDone();
        lock.unlock();
        m_progress.report(done);
        lock.lock();
    }

    void readLoop()
    {
        // Rounded up: 10 MiB in chunks of 4 MiB make 3 chunks, the last one of 2 MiB.
        const uint64_t chunks = (m_range.len + m_chunk - 1) / m_chunk;
        std::unique_lock<std::mutex> lock(m_lock);
        for (uint64_t i = 0; i < chunks; ++i) {
            Slot &slot = m_slots[i % m_slots.size()];
            for (;;) {
                retireStopped();
                // With 8 slots, chunk 8 waits here until every feed is through with chunk 0.
                if (slot.pending == 0 || allRetired())
                    break;
                m_space.wait_for(lock, kPoll);
                reportProgress(lock);
            }
            if (allRetired())
                break;
            const uint64_t position = m_range.pos + i * m_chunk;
            const BYTEARRAYRANGE chunk{position, std::min(m_chunk, m_range.pos + m_range.len - position)};
            // Reading without the lock is possible because no feed looks at chunk i before
            // m_published passes it.
            lock.unlock();
            const uint8_t *bytes = nullptr;
            RC rc = ByteViewAccess(slot.view, &chunk, &bytes);
            lock.lock();
            if (rc) {
                m_result.rc = FAIL(rc);
                // Chunks published before the failure are still fed, by way of the loop below.
                break;
            }
            slot.bytes = bytes;
            slot.length = chunk.len;
            slot.pending = 0;
            // Counted under the same lock as the publication, so a feed that retires later gives
            // back exactly the claims it was given.
            for (const Feed &feed : m_feeds)
                if (!feed.retired)
                    ++slot.pending;
            m_published = i + 1;
            m_result.bytesRead += chunk.len;
            m_work.notify_all();
            reportProgress(lock);
        }
        // Keeps progress reports and stops working while the feeds take the last chunks;
        // m_finished is set only once nothing is left to take.
        for (;;) {
            retireStopped();
            if (allCaughtUp())
                break;
            m_space.wait_for(lock, kPoll);
            reportProgress(lock);
        }
        m_finished = true;
        m_work.notify_all();
    }

    void feedLoop()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            retireStopped();
            Feed *pick = nullptr;
            for (Feed &feed : m_feeds) {
                if (feed.busy || feed.retired || feed.next >= m_published)
                    continue;
                // The feed furthest behind goes first, as it holds the oldest slot. Feeds at
                // chunks 3 and 5: the one at 3 is taken; two at chunk 3 with costs 4 and 1: the
                // one with cost 4.
                if (!pick || feed.next < pick->next || (feed.next == pick->next && feed.cost > pick->cost))
                    pick = &feed;
            }
            if (pick) {
                pick->busy = true;
                // Readable without the lock: this feed's claim keeps pending above zero, so the
                // reader leaves the slot's bytes and length alone.
                const Slot &slot = m_slots[pick->next % m_slots.size()];
                lock.unlock();
                pick->consumer->update(slot.bytes, static_cast<size_t>(slot.length));
                lock.lock();
                pick->busy = false;
                Slot &done = m_slots[pick->next % m_slots.size()];
                ++pick->next;
                // The reader waits either for a free slot or, at the end, for feeds to catch up;
                // both cases wake it.
                if (--done.pending == 0 || pick->next == m_published)
                    m_space.notify_all();
                continue;
            }
            // Tested only when there was nothing to pick, so a worker does not leave chunks behind
            // that it could take.
            if (m_finished)
                return;
            m_work.wait_for(lock, kPoll);
        }
    }

    ByteArray *m_array;
    BYTEARRAYRANGE m_range;
    BytePassOptions m_options;
    uint64_t m_chunk;
    Progress m_progress;
    std::vector<Feed> m_feeds;
    std::vector<Slot> m_slots;
    BytePassResult m_result;

    // Guards the feeds, the slots' bookkeeping and the two fields below while workers run.
    // m_result and m_progress belong to the calling thread and are used without regard to it.
    std::mutex m_lock;
    std::condition_variable m_work;  // a chunk was published, or the pass ends
    std::condition_variable m_space; // a slot came free, or a feed caught up
    uint64_t m_published = 0;        // chunks read so far
    bool m_finished = false;
};

} // namespace

BytePassResult ByteRangePassRun(ByteArray *array, const BYTEARRAYRANGE &range, const std::vector<BytePassGroup> &groups,
                                const BytePassOptions &options, const BytePassProgress &progress)
{
    Pass pass(array, range, groups, options, progress);
    return pass.run();
}
