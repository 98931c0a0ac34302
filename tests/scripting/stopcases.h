// What the tests of stopping scripts share: a clock, work done within a
// bound, and a run's Stop 100 ms after a time the context points to (the
// cancel question the script's thread asks, and the stop-wanted question the
// program's watcher asks from its own).
#ifndef TRELLAN_TEST_STOPCASES_H
#define TRELLAN_TEST_STOPCASES_H

#include "scriptengineapi.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace stopcases {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs work on a thread of its own and waits for it twice the bound at
// most.  Work still running then would never end: the failure is said and
// the program ends, since nothing can stop that thread.
template <typename Work> void WithinBound(double boundSeconds, const std::string &what, Work work)
{
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    if (done.wait_for(std::chrono::duration<double>(boundSeconds * 2)) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s still runs after %.0f seconds: it did not hear its stop\n", what.c_str(),
                     boundSeconds * 2);
        std::fflush(nullptr);
        _exit(1);
    }
    thread.join();
    done.get();
}

// WithinBound, but the work's thread then lives on, blocked, until the
// holder goes: a thread started meanwhile gets another id, so that what the
// work's thread left held under its id (the import lock) is not taken for
// the next thread's own.
class KeptThread {
public:
    template <typename Work> KeptThread(double boundSeconds, const std::string &what, Work work)
    {
        std::packaged_task<void()> task(std::move(work));
        std::future<void> done = task.get_future();
        std::shared_future<void> released = release_.get_future().share();
        thread_ = std::thread([task = std::move(task), released]() mutable {
            task();
            released.wait();
        });
        if (done.wait_for(std::chrono::duration<double>(boundSeconds * 2)) != std::future_status::ready) {
            std::fprintf(stderr, "FAILED: %s still runs after %.0f seconds: it did not hear its stop\n", what.c_str(),
                         boundSeconds * 2);
            std::fflush(nullptr);
            _exit(1);
        }
    }
    ~KeptThread()
    {
        release_.set_value();
        thread_.join();
    }
    KeptThread(const KeptThread &) = delete;
    KeptThread &operator=(const KeptThread &) = delete;

private:
    std::promise<void> release_;
    std::thread thread_;
};

inline bool StopWantedAfter100ms(void *context)
{
    return SecondsSince(*static_cast<Clock::time_point *>(context)) > 0.1;
}

inline RC CancelAfter100ms(void *context, bool *cancel)
{
    *cancel = StopWantedAfter100ms(context);
    return 0;
}

} // namespace stopcases

#endif
