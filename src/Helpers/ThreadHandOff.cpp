/*
 * Runs work on a thread pool and reports its end through a QFuture, with explicit atomic
 * hand-overs in both directions. The serving variant builds on the plain one and spins a local
 * event loop until the work is done.
 */
#include "Helpers/ThreadHandOff.h"

#include <QEventLoop>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QRunnable>
#include <QThreadPool>

#include <atomic>

namespace {

class PoolWork : public QRunnable {
public:
    explicit PoolWork(std::function<void()> work) : m_work(std::move(work)) {}

    QFuture<void> start(QThreadPool *pool)
    {
        m_done.reportStarted();
        // Taken before the pool gets the task: it deletes itself after running, perhaps before
        // start() returns, so no member may be touched after that call.
        QFuture<void> future = m_done.future();
        m_given.store(true, std::memory_order_release);
        (pool ? pool : QThreadPool::globalInstance())->start(this);
        return future;
    }

    void run() override
    {
        (void)m_given.load(std::memory_order_acquire);
        m_work();
        // Destroys whatever the work captured before waiters are told it has finished.
        m_work = nullptr;
        m_done.reportFinished();
    }

private:
    std::function<void()> m_work;
    QFutureInterface<void> m_done;
    // Written by one atomic store, no initialiser: a plain write here would
    // race with the pool thread's load.
    std::atomic<bool> m_given;
};

} // namespace

QFuture<void> runOnPool(std::function<void()> work, QThreadPool *pool)
{
    auto *task = new PoolWork(std::move(work));
    task->setAutoDelete(true);
    return task->start(pool);
}

int runOnPoolServingEvents(const std::function<int()> &work, QThreadPool *pool, QEventLoop::ProcessEventsFlags flags)
{
    std::atomic<int> result;
    result.store(0, std::memory_order_relaxed);
    QFutureWatcher<void> watcher;
    QEventLoop loop;
    // Connected before setFuture, so that quick work cannot finish unheard.
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(runOnPool([&work, &result] { result.store(work(), std::memory_order_release); }, pool));
    if (!watcher.isFinished())
        loop.exec(flags);
    // The loop can also end early, for instance when the application quits; the work refers to
    // this function's locals, so they must outlive it.
    watcher.waitForFinished();
    return result.load(std::memory_order_acquire);
}
