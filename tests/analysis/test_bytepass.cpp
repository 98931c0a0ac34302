// The one-pass engine: every consumer gets every byte once and in order,
// the range is read once for all of them, a stopped group ends at once
// while the others go on, and a failing read ends the input early.
#include "analysistest.h"

#include "HashValuePanel/ByteRangePass.h"
#include "HistogramPanel/ByteHistogram.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

using namespace analysistest;

namespace {

// Keeps what it was fed, to check order and completeness.
class Recorder : public ByteConsumer {
public:
    void init() override { bytes.clear(), finished = false; }
    void update(const uint8_t *p, size_t n) override
    {
        bytes.insert(bytes.end(), p, p + n);
        if (delay.count())
            std::this_thread::sleep_for(delay);
    }
    void finish() override { finished = true; }
    Bytes bytes;
    bool finished = false;
    std::chrono::milliseconds delay{0};
};

struct AllValues {
    std::vector<std::unique_ptr<HashValue>> values = createHashValues();
    ByteHistogram histogram;
    BytePassGroup group()
    {
        BytePassGroup g;
        for (auto &v : values)
            g.consumers.push_back(v.get());
        g.consumers.push_back(&histogram);
        return g;
    }
    Values map() const
    {
        Values m;
        for (auto &v : values)
            m[v->name()] = v->value();
        return m;
    }
};

ByteHistogram::Counts CountsOf(const uint8_t *p, size_t n)
{
    ByteHistogram::Counts counts{};
    for (size_t i = 0; i < n; ++i)
        ++counts[p[i]];
    return counts;
}

// Both ways of running: on the calling thread alone, and shared by workers
// over small chunks and few slots, so that slots are reused many times.
const struct Mode {
    const char *name;
    BytePassOptions options;
} kModes[] = {
    {"alone",
     [] {
         BytePassOptions o;
         o.chunkSize = 65536 + 7;
         o.parallelFrom = UINT64_MAX;
         return o;
     }()},
    {"shared",
     [] {
         BytePassOptions o;
         o.chunkSize = 65536 + 7;
         o.parallelFrom = 0;
         o.workers = 4;
         o.inFlight = 3;
         return o;
     }()},
};

TEST(BytePass, OneReadFeedsEveryConsumerTheWholeRange)
{
    testsupport::TempDir dir;
    const Bytes bytes = Pattern(3 * 1024 * 1024 + 11, 5);
    const std::string path = dir.file("data");
    testsupport::WriteFile(path, bytes);
    // To the end of the file: a view reads ahead only within its array.
    const BYTEARRAYRANGE range{1000, bytes.size() - 1000};
    const Values expected = DirectValues(bytes.data() + range.pos, range.len);
    for (const Mode &mode : kModes) {
        CountingFile *counter = nullptr;
        ArrayPtr array = FileArray(path, true, &counter);
        ASSERT_TRUE(array);
        AllValues all;
        Recorder recorder;
        BytePassGroup group = all.group();
        group.consumers.push_back(&recorder);
        const BytePassResult result = ByteRangePassRun(array.get(), range, {group}, mode.options);
        EXPECT_EQ(result.rc, 0) << mode.name;
        EXPECT_EQ(result.bytesRead, range.len) << mode.name;
        EXPECT_FALSE(result.stopped);
        // Sixteen consumers, one read of the range.
        EXPECT_EQ(counter->bytesRead.load(), range.len) << mode.name;
        EXPECT_EQ(all.map(), expected) << mode.name;
        EXPECT_EQ(all.histogram.counts(), CountsOf(bytes.data() + range.pos, range.len)) << mode.name;
        EXPECT_EQ(all.histogram.total(), range.len);
        EXPECT_TRUE(recorder.finished);
        EXPECT_TRUE(recorder.bytes == Bytes(bytes.begin() + range.pos, bytes.begin() + range.pos + range.len))
            << mode.name << ": a consumer got its bytes out of order";
    }
}

TEST(BytePass, ChunksAcrossPiecesGiveTheValuesOfOneUpdate)
{
    // Memory and file pieces in turn; chunks that straddle piece boundaries.
    testsupport::TempDir dir;
    const Bytes fileBytes = Pattern(2 * 1024 * 1024, 9);
    const std::string path = dir.file("data");
    testsupport::WriteFile(path, fileBytes);
    ArrayPtr array = FileArray(path);
    const Bytes inserted = Pattern(70000, 10);
    ByteArrayInsertBytes(array.get(), 100000, inserted.data(), inserted.size());
    ByteArrayInsertBytes(array.get(), 1500000, inserted.data(), 33);
    Bytes whole(fileBytes.begin(), fileBytes.begin() + 100000);
    whole.insert(whole.end(), inserted.begin(), inserted.end());
    whole.insert(whole.end(), fileBytes.begin() + 100000, fileBytes.end());
    whole.insert(whole.begin() + 1500000, inserted.begin(), inserted.begin() + 33);
    const Values expected = DirectValues(whole);
    for (const Mode &mode : kModes) {
        AllValues all;
        const BytePassResult result = ByteRangePassRun(array.get(), {0, whole.size()}, {all.group()}, mode.options);
        EXPECT_EQ(result.rc, 0);
        EXPECT_EQ(all.map(), expected) << mode.name;
    }
}

TEST(BytePass, AStoppedGroupEndsWhileTheOtherGoesOn)
{
    const Bytes bytes = Pattern(4 * 1024 * 1024, 12);
    ArrayPtr array = MemoryArray(bytes);
    for (const Mode &mode : kModes) {
        Recorder slow, other;
        slow.delay = std::chrono::milliseconds(20);
        std::atomic<bool> stopSlow{false}, stopOther{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopSlow = true;
        });
        const auto start = std::chrono::steady_clock::now();
        const BytePassResult result = ByteRangePassRun(array.get(), {0, bytes.size()},
                                                       {{{&slow}, &stopSlow}, {{&other}, &stopOther}}, mode.options);
        stopper.join();
        EXPECT_FALSE(result.stopped) << mode.name;
        EXPECT_FALSE(slow.finished) << mode.name;
        EXPECT_LT(slow.bytes.size(), bytes.size()) << mode.name;
        EXPECT_TRUE(other.finished) << mode.name;
        EXPECT_TRUE(other.bytes == bytes) << mode.name;
        (void)start;
    }
}

TEST(BytePass, StoppingEveryGroupEndsThePassAtOnce)
{
    const Bytes bytes = Pattern(8 * 1024 * 1024, 13);
    ArrayPtr array = MemoryArray(bytes);
    for (const Mode &mode : kModes) {
        Recorder slow;
        slow.delay = std::chrono::milliseconds(50); // 128 chunks: 6 s unstopped
        std::atomic<bool> stop{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop = true;
        });
        const auto start = std::chrono::steady_clock::now();
        const BytePassResult result =
            ByteRangePassRun(array.get(), {0, bytes.size()}, {{{&slow}, &stop}}, mode.options);
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_TRUE(result.stopped) << mode.name;
        EXPECT_FALSE(slow.finished);
        EXPECT_LT(took, std::chrono::seconds(1)) << mode.name;
    }
}

TEST(BytePass, AFailingReadEndsTheInputEarly)
{
    testsupport::TempDir dir;
    const Bytes bytes = Pattern(1024 * 1024, 14);
    const std::string path = dir.file("data");
    testsupport::WriteFile(path, bytes);
    for (const Mode &mode : kModes) {
        ArrayPtr array = FileArray(path);
        // The file shrinks under the array: reads past 300000 find nothing.
        ASSERT_EQ(truncate(path.c_str(), 300000), 0);
        AllValues all;
        const BytePassResult result = ByteRangePassRun(array.get(), {0, bytes.size()}, {all.group()}, mode.options);
        EXPECT_NE(result.rc, 0) << mode.name;
        EXPECT_LT(result.bytesRead, bytes.size());
        EXPECT_EQ(result.bytesRead % mode.options.chunkSize, 0u);
        // The values are those of the bytes read before the failure.
        EXPECT_EQ(all.map(), DirectValues(bytes.data(), result.bytesRead)) << mode.name;
        testsupport::WriteFile(path, bytes);
    }
}

TEST(BytePass, RangesOutsideTheArrayAndEmptyRanges)
{
    ArrayPtr array = MemoryArray(Pattern(100, 15));
    AllValues all;
    EXPECT_EQ(ByteRangePassRun(array.get(), {50, 51}, {all.group()}).rc, RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteRangePassRun(array.get(), {UINT64_MAX, 2}, {all.group()}).rc, RC_OUT_OF_RANGE);
    const BytePassResult empty = ByteRangePassRun(array.get(), {100, 0}, {all.group()});
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(all.map(), DirectValues(nullptr, 0));
    // An empty range needs no array at all.
    EXPECT_EQ(ByteRangePassRun(nullptr, {0, 0}, {all.group()}).rc, 0);
}

TEST(BytePass, ProgressRisesToTheWhole)
{
    const Bytes bytes = Pattern(4 * 1024 * 1024, 16);
    ArrayPtr array = MemoryArray(bytes);
    for (const Mode &mode : kModes) {
        Recorder slow;
        slow.delay = std::chrono::milliseconds(3);
        BytePassOptions options = mode.options;
        options.progressInterval = 0;
        std::vector<uint64_t> reports;
        ByteRangePassRun(array.get(), {0, bytes.size()}, {{{&slow}, nullptr}}, options,
                         [&](uint64_t done, uint64_t total) {
                             EXPECT_EQ(total, bytes.size());
                             reports.push_back(done);
                         });
        ASSERT_FALSE(reports.empty()) << mode.name;
        for (size_t i = 1; i < reports.size(); ++i)
            EXPECT_GE(reports[i], reports[i - 1]);
        EXPECT_LE(reports.back(), bytes.size());
    }
}

} // namespace

namespace {

// Notes the threads that fed it.
class ThreadRecorder : public ByteConsumer {
public:
    void init() override { threads.clear(); }
    void update(const uint8_t *, size_t) override
    {
        threads.insert(std::this_thread::get_id());
        // Long enough for every worker to take a turn at some consumer.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void finish() override {}
    std::set<std::thread::id> threads;
};

} // namespace

// The workers follow the processors the calling thread may run on (taskset,
// a container's quota), not the processors of the machine: on one processor
// the pass runs on the calling thread alone, on k processors k workers feed
// the consumers.  Masks of one processor up to three, as many as the
// calling thread may use: with two, a mask of one already differs from
// what the thread could have.
TEST(BytePass, WorkersFollowTheAffinityMask)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original))
            processors.push_back(cpu);
    ASSERT_FALSE(processors.empty());
    const ArrayPtr array = MemoryArray(Pattern(4 * 1024 * 1024, 9));
    BytePassOptions options;
    options.chunkSize = 65536;
    options.parallelFrom = 0;
    for (size_t allowed = 1; allowed <= std::min<size_t>(3, processors.size()); ++allowed) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t k = 0; k < allowed; ++k)
            CPU_SET(processors[k], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        std::vector<ThreadRecorder> recorders(12);
        BytePassGroup group;
        for (ThreadRecorder &recorder : recorders)
            group.consumers.push_back(&recorder);
        const BytePassResult result = ByteRangePassRun(array.get(), {0, 4 * 1024 * 1024}, {group}, options);
        ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
        EXPECT_EQ(result.rc, 0);
        std::set<std::thread::id> threads;
        for (const ThreadRecorder &recorder : recorders)
            threads.insert(recorder.threads.begin(), recorder.threads.end());
        if (allowed == 1)
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        else
            EXPECT_EQ(threads.size(), allowed) << allowed << " processors allowed";
    }
}
