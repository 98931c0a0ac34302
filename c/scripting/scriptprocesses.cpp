// The processes runs start, found through the threads they were started
// from (/proc/self/task/<thread>/children) and ended with their runs.
#include "scriptprocesses.h"

#include "scriptengineimpl.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// A thread the engine's scripts ran on, and the children it had before.
struct RunThread {
    pid_t tid;
    std::vector<pid_t> before;
};

struct EngineRuns {
    std::vector<RunThread> threads;
    int running = 0;
};

// What the engines' runs and the watcher share; never destroyed (the
// watcher waits on it as the process ends).
struct Registry {
    std::mutex lock;
    std::condition_variable wake;
    std::unordered_map<ScriptEngine *, EngineRuns> engines;
    int running = 0;
};

Registry &Shared()
{
    static Registry *registry = new Registry;
    return *registry;
}

constexpr auto kWatcherPeriod = std::chrono::milliseconds(50);
// Reaping a child killed at an engine's end waits this long at most.
constexpr auto kReapWithin = std::chrono::milliseconds(500);

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The children a thread of a process started.
void ChildrenOf(pid_t process, pid_t task, std::vector<pid_t> *children)
{
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(process), static_cast<int>(task));
    FILE *file = std::fopen(path, "re");
    if (!file)
        return;
    long pid = 0;
    while (std::fscanf(file, "%ld", &pid) == 1)
        children->push_back(static_cast<pid_t>(pid));
    std::fclose(file);
}

// The children of every thread of a process.
void ChildrenOfProcess(pid_t process, std::vector<pid_t> *children)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(process));
    DIR *tasks = opendir(path);
    if (!tasks)
        return;
    while (const dirent *entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            ChildrenOf(process, static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), children);
    closedir(tasks);
}

// Kills the roots, what they started, and the process groups they lead; a
// process that forks meanwhile is looked at again.
void Kill(const std::vector<pid_t> &roots)
{
    for (pid_t root : roots)
        if (getpgid(root) == root)
            kill(-root, SIGKILL);
    std::vector<pid_t> seen;
    std::vector<pid_t> next = roots;
    for (int round = 0; round < 3 && !next.empty(); ++round) {
        std::vector<pid_t> found;
        for (size_t i = 0; i < next.size(); ++i) {
            const pid_t pid = next[i];
            if (std::find(seen.begin(), seen.end(), pid) != seen.end())
                continue;
            seen.push_back(pid);
            // Stopped first, so that it starts nothing more while its children are found.
            kill(pid, SIGSTOP);
            std::vector<pid_t> children;
            ChildrenOfProcess(pid, &children);
            next.insert(next.end(), children.begin(), children.end());
        }
        for (pid_t pid : seen)
            kill(pid, SIGKILL);
        for (pid_t pid : seen)
            ChildrenOfProcess(pid, &found);
        next.swap(found);
    }
}

// Waits a moment for the program's own children among them, killed, to end.
void Reap(const std::vector<pid_t> &roots)
{
    const auto until = std::chrono::steady_clock::now() + kReapWithin;
    for (pid_t root : roots) {
        for (;;) {
            const pid_t ended = waitpid(root, nullptr, WNOHANG);
            if (ended != 0 || std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// The run's processes: what its threads started since it began (the
// registry's lock held).
std::vector<pid_t> RootsOf(ScriptEngine *engine, const EngineRuns &runs)
{
    std::vector<pid_t> roots;
    const pid_t self = getpid();
    for (const RunThread &thread : runs.threads) {
        std::vector<pid_t> children;
        ChildrenOf(self, thread.tid, &children);
        for (pid_t child : children)
            if (std::find(thread.before.begin(), thread.before.end(), child) == thread.before.end())
                roots.push_back(child);
    }
    // The threads a script started, which had none before.
    std::vector<pid_t> started;
    if (engine->ops && engine->ops->threadsOf)
        engine->ops->threadsOf(engine, &started);
    for (pid_t tid : started)
        ChildrenOf(self, tid, &roots);
    return roots;
}

[[noreturn]] void Watch()
{
    Registry &registry = Shared();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(registry.lock);
            registry.wake.wait(hold, [&registry] { return registry.running > 0; });
        }
        std::this_thread::sleep_for(kWatcherPeriod);
        std::lock_guard<std::mutex> hold(registry.lock);
        for (auto &entry : registry.engines) {
            ScriptEngine *engine = entry.first;
            if (entry.second.running > 0 && (engine->stopped || ScriptEngineStopWanted(engine)))
                Kill(RootsOf(engine, entry.second));
        }
    }
}

void StartWatcher()
{
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::thread(Watch).detach();
        } catch (const std::system_error &) {
            TRACE_ERROR("The watcher of scripts' processes could not start");
        }
    });
}

} // namespace

void ScriptProcessesRunBegins(ScriptEngine *engine)
{
    const pid_t tid = ThisThread();
    Registry &registry = Shared();
    std::lock_guard<std::mutex> hold(registry.lock);
    try {
        EngineRuns &runs = registry.engines[engine];
        const bool known = std::any_of(runs.threads.begin(), runs.threads.end(),
                                       [tid](const RunThread &thread) { return thread.tid == tid; });
        if (!known) {
            RunThread thread{tid, {}};
            ChildrenOf(getpid(), tid, &thread.before);
            runs.threads.push_back(std::move(thread));
        }
        runs.running++;
    } catch (const std::bad_alloc &) {
        return;
    }
    if (registry.running++ == 0) {
        registry.wake.notify_one();
        StartWatcher();
    }
}

void ScriptProcessesRunEnds(ScriptEngine *engine)
{
    Registry &registry = Shared();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto found = registry.engines.find(engine);
    if (found == registry.engines.end() || found->second.running == 0)
        return;
    found->second.running--;
    registry.running--;
}

void ScriptProcessesEnd(ScriptEngine *engine)
{
    Registry &registry = Shared();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto found = registry.engines.find(engine);
    if (found != registry.engines.end())
        Kill(RootsOf(engine, found->second));
}

void ScriptProcessesForget(ScriptEngine *engine)
{
    std::vector<pid_t> roots;
    {
        Registry &registry = Shared();
        std::lock_guard<std::mutex> hold(registry.lock);
        auto found = registry.engines.find(engine);
        if (found == registry.engines.end())
            return;
        roots = RootsOf(engine, found->second);
        Kill(roots);
        registry.running -= found->second.running;
        registry.engines.erase(found);
    }
    Reap(roots);
}

void ScriptProcessesEndAll(void)
{
    Registry &registry = Shared();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (auto &entry : registry.engines)
        Kill(RootsOf(entry.first, entry.second));
}
