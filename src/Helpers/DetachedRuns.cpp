#include "Helpers/DetachedRuns.h"

#include "scriptprocesses.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::atomic<int> Left{0};

// How long the end waits for the streams to be flushed.
constexpr auto FlushBound = std::chrono::milliseconds(500);

struct Flushing {
    std::mutex lock;
    std::condition_variable done;
    bool flushed = false;
};

// Flushes the streams on a thread of its own and waits a moment at most: a
// left run may hold a stream's lock for ever (a script reading standard
// input that stays open), and the flush would wait for it.
void flushBounded()
{
    auto state = std::make_shared<Flushing>();
    try {
        std::thread([state] {
            std::fflush(stdout);
            std::fflush(stderr);
            std::fflush(nullptr);
            std::lock_guard<std::mutex> hold(state->lock);
            state->flushed = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        return;
    }
    std::unique_lock<std::mutex> hold(state->lock);
    state->done.wait_for(hold, FlushBound, [&state] { return state->flushed; });
}

} // namespace

namespace DetachedRuns {

void add() { Left.fetch_add(1, std::memory_order_acq_rel); }

void remove() { Left.fetch_sub(1, std::memory_order_acq_rel); }

int count() { return Left.load(std::memory_order_acquire); }

void endProcessIfAnyRun(int code)
{
    if (count() == 0)
        return;
    // What the left runs started ends with the program.
    ScriptProcessesEndAll();
    flushBounded();
    _exit(code);
}

} // namespace DetachedRuns
