#include "TrellanDocument/DocumentScriptRun.h"

#include "Application/ScriptConsent.h"
#include "Helpers/DetachedRuns.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/ThreadHandOff.h"

#include "resultvalue.h"
#include "scriptengineapi.h"
#include "scriptrunner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QPointer>
#include <QProgressDialog>
#include <QThreadPool>
#include <QTimer>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

int gDialogDelayMs = 400;
// How long a stop may go unanswered before the user is told, how often the
// window looks, and how much processor time the script's thread may spend
// after the stop without its interpreter asking whether to stop.
constexpr int StopUnansweredMs = 500;
constexpr int StopLookMs = 100;
constexpr double StopUnansweredCpuSeconds = 0.3;
// How long past its bound a run's clean-up may take to hear its stop
// before the window stops waiting for it.
constexpr int CleanUpStopMs = 1000;
QPointer<QProgressDialog> gActiveDialog;

// The threads scripts run on: with a stack as deep as Python's recursion
// limit can take.  Never destroyed: a pool waits for its threads as it goes,
// and a script stuck in one call keeps its thread for good.
QThreadPool *scriptPool()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setStackSize(static_cast<uint>(SCRIPT_THREAD_STACK_BYTES));
        return made;
    }();
    return pool;
}

// What the window and the worker share.  The references in the request are
// the run's own, let go of by whichever side lets go of the run last: a run
// the window let go of keeps everything it reads.
struct SharedRun {
    DocumentScriptRun::Request request;
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    ByteArray *worked = nullptr; // File and Selection scripts
    std::atomic<bool> stop{false};
    // The interpreter asked whether to stop after the stop came: it stops.
    std::atomic<bool> heard{false};
    // The worker thread, while it runs the script (0 before).
    std::atomic<pid_t> thread{0};
    // The script has returned; what it left is being cleaned up, and since
    // when the clean-up's bound counts (the steady clock's milliseconds, 0
    // before: the engine ends the run's threads first).
    std::atomic<bool> cleaningUp{false};
    std::atomic<int64_t> cleanUpBeganMs{0};
    std::mutex lock;
    bool ended = false;
    bool leftRunning = false;
    RC rc = RC_SUCCESS;

    SharedRun() = default;
    SharedRun(const SharedRun &) = delete;
    SharedRun &operator=(const SharedRun &) = delete;
    ~SharedRun()
    {
        if (worked && ByteArrayDestroy(worked))
            REPORT_DESTROY("byte array", "ByteArrayDestroy");
        if (request.results && ResultsDestroy(request.results))
            REPORT_DESTROY("results", "ResultsDestroy");
        if (request.grammar && GrammarDestroy(request.grammar))
            REPORT_DESTROY("grammar", "GrammarDestroy");
        if (request.script && ScriptDestroy(request.script))
            REPORT_DESTROY("script", "ScriptDestroy");
        if (request.factory && StringFactoryDestroy(request.factory))
            REPORT_DESTROY("string factory", "StringFactoryDestroy");
        if (request.logSource && LogSrcDestroy(request.logSource))
            REPORT_DESTROY("log source", "LogSrcDestroy");
        if (request.value && ValueDestroy(request.value))
            REPORT_DESTROY("value", "ValueDestroy");
    }
};

// The runs whose dialogs wait now, innermost last, with their windows.
struct WaitingRun {
    QWidget *window;
    QEventLoop *loop;
    std::shared_ptr<SharedRun> shared;
};
QList<WaitingRun> gWaitingRuns;

// Whether a run that the test picks has not ended yet.
template <class Picks> bool anyGoingOn(Picks picks)
{
    for (const WaitingRun &waiting : gWaitingRuns) {
        if (!picks(waiting))
            continue;
        std::lock_guard<std::mutex> hold(waiting.shared->lock);
        if (!waiting.shared->ended)
            return true;
    }
    return false;
}

RC askStop(void *context, bool *cancel)
{
    auto *shared = static_cast<SharedRun *>(context);
    *cancel = shared->stop.load(std::memory_order_relaxed);
    if (*cancel)
        shared->heard.store(true, std::memory_order_relaxed);
    return RC_SUCCESS;
}

// The same, asked from the scripts' watcher: that the script runs on is no
// answer of its interpreter's.
bool stopWanted(void *context) { return static_cast<SharedRun *>(context)->stop.load(std::memory_order_relaxed); }

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void cleanUpBegins(void *context) { static_cast<SharedRun *>(context)->cleanUpBeganMs = steadyMs(); }

// What the system says of a thread of this process: whether it waits
// (sleeps in a call) and the processor time it spent, in seconds.
struct ThreadState {
    bool known = false;
    bool waits = false;
    double cpuSeconds = 0;
};

ThreadState threadState(pid_t thread)
{
    ThreadState state;
    if (thread <= 0)
        return state;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
    FILE *file = std::fopen(path, "re");
    if (!file)
        return state;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The name in parentheses may hold anything: the fields follow the last.
    const char *after = read ? std::strrchr(line, ')') : nullptr;
    if (!after)
        return state;
    char code = 0;
    unsigned long long userTicks = 0, systemTicks = 0;
    // state, then ten fields to skip, then user and system time.
    if (std::sscanf(after + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &code, &userTicks,
                    &systemTicks) != 3)
        return state;
    const long ticks = sysconf(_SC_CLK_TCK);
    state.known = ticks > 0;
    state.waits = code == 'S' || code == 'D';
    state.cpuSeconds = ticks > 0 ? double(userTicks + systemTicks) / double(ticks) : 0;
    return state;
}

// Whether a stopped script fails to answer although its interpreter had its
// chance: it never asked whether to stop while its thread spent processor
// time after the stop, or waits in a call.  A thread that the machine's load
// keeps from running is given time.
class StopWatch {
public:
    explicit StopWatch(SharedRun *shared) : m_shared(shared) {}
    void stopped()
    {
        m_since.start();
        m_atStop = threadState(m_shared->thread.load());
        m_waitedBefore = false;
    }
    bool unanswered()
    {
        if (m_shared->heard.load(std::memory_order_relaxed) || m_since.elapsed() < StopUnansweredMs)
            return false;
        // No thread: the run has not started yet, or has ended.
        const ThreadState now = threadState(m_shared->thread.load());
        if (!now.known)
            return false;
        if (!m_atStop.known) {
            m_atStop = now;
            return false;
        }
        // A wait seen twice in a row is a call that waits, not a moment's.
        const bool waits = now.waits && m_waitedBefore;
        m_waitedBefore = now.waits;
        return waits || now.cpuSeconds - m_atStop.cpuSeconds >= StopUnansweredCpuSeconds;
    }

private:
    SharedRun *m_shared;
    QElapsedTimer m_since;
    ThreadState m_atStop;
    bool m_waitedBefore = false;
};

// Runs the script's entry for its type on an engine that hears the stop
// flag.  Everything here is the worker's own; the log takes messages from
// any thread, and drops them once the window's pane is gone.
RC runScript(const DocumentScriptRun::Request &request, SCRIPT_TYPE type, ByteArray *array, SharedRun *shared)
{
    SCRIPT_LANGUAGE language{};
    ScriptEngine *engine = nullptr;
    ScriptRunner *runner = nullptr;
    ByteView *view = nullptr;
    RC rc = ScriptQueryLanguage(request.script, &language);
    if (!rc)
        rc = ScriptEngineCreate(&engine, SCRIPT_ENGINE_MODE_APPLICATION, language, request.logSource, request.factory);
    if (!rc)
        rc = ScriptEngineSetCancelCallback(engine, askStop, shared);
    if (!rc)
        rc = ScriptEngineSetStopWanted(engine, stopWanted, shared);
    if (!rc)
        rc = ScriptEngineSetCleanUpNotice(engine, cleanUpBegins, shared);
    if (!rc)
        rc = ScriptRunnerCreateWithEngine(&runner, request.script, request.logSource, request.factory, engine);
    if (!rc) {
        switch (type) {
        case SCRIPT_TYPE_FILE:
            rc = ScriptRunnerProcessByteArray(runner, array);
            break;
        case SCRIPT_TYPE_SELECTION:
            rc = ByteViewCreate(&view, array);
            if (!rc)
                rc = ScriptRunnerProcessByteRange(runner, view, array, request.range);
            break;
        case SCRIPT_TYPE_PROCESS_RESULTS:
            rc = ScriptRunnerProcessResults(runner, request.results, true);
            break;
        case SCRIPT_TYPE_DATA_TYPE:
            rc = ScriptRunnerFillRange(runner, request.value, array, request.range.pos, request.range.len);
            break;
        case SCRIPT_TYPE_GRAMMAR:
            // The grammar's callbacks are the GUI thread's: its window tells
            // of the changes once the run has ended.
            rc = GrammarSilenceChangesOnThisThread(request.grammar);
            if (!rc) {
                rc = ScriptRunnerProcessGrammar(runner, request.grammar);
                GrammarEndSilenceOnThisThread(request.grammar);
            }
            break;
        default:
            // Generic scripts are their top level, which creation ran.
            break;
        }
    }
    if (runner) {
        // terminate() runs here and may fail on its own.
        RC destroyed = ScriptRunnerDestroy(runner);
        if (!rc)
            rc = destroyed;
    }
    if (view && ByteViewDestroy(view))
        REPORT_DESTROY("byte view", "ByteViewDestroy");
    if (engine) {
        // The run's last script code: finalizers of what it left, stopped by
        // Stop or by their bound, either of which stops the run.
        shared->cleaningUp = true;
        const RC closed = ScriptEngineClose(engine);
        if (closed == RC_CANCELED && !rc)
            rc = closed;
        else if (closed && closed != RC_CANCELED)
            REPORT_RC(closed);
        if (ScriptEngineDestroy(engine))
            REPORT_DESTROY("script engine", "ScriptEngineDestroy");
    }
    return rc;
}

void say(LogSrc *source, LOG_SEVERITY severity, const QString &text)
{
    if (source)
        LogSrcMessage(source, 0, nullptr, "SCR", 1, severity, "%s", text.toUtf8().constData());
}

} // namespace

int DocumentScriptRun::dialogDelayMs() { return gDialogDelayMs; }

void DocumentScriptRun::setDialogDelayMs(int ms) { gDialogDelayMs = ms; }

QWidget *DocumentScriptRun::activeDialog() { return gActiveDialog.data(); }

QThreadPool *DocumentScriptRun::threadPool() { return scriptPool(); }

void DocumentScriptRun::windowClosing(QWidget *window)
{
    for (const WaitingRun &waiting : gWaitingRuns)
        if (waiting.window == window)
            waiting.loop->quit();
}

void DocumentScriptRun::stop(QWidget *window)
{
    for (const WaitingRun &waiting : gWaitingRuns)
        if (waiting.window == window)
            waiting.shared->stop = true;
}

bool DocumentScriptRun::grammarInUse(HGRAMMAR grammar)
{
    return grammar &&
           anyGoingOn([grammar](const WaitingRun &waiting) { return waiting.shared->request.grammar == grammar; });
}

bool DocumentScriptRun::running(QWidget *window)
{
    return anyGoingOn([window](const WaitingRun &waiting) { return waiting.window == window; });
}

DocumentScriptRun::Outcome DocumentScriptRun::run(QWidget *parent, const Request &request)
{
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    HSTRING nameString = nullptr;
    RC rc = ScriptQueryType(request.script, &type);
    if (!rc)
        rc = ScriptQueryName(request.script, &nameString);
    if (rc) {
        REPORT_RC(rc);
        return Failed;
    }
    const QString name = QOstrixString(nameString).text();

    // The worker's own references: the document may map again, close its
    // results or close while the script runs.
    auto shared = std::make_shared<SharedRun>();
    shared->type = type;
    ByteArray *worked = nullptr;
    uint64_t counterBefore = 0;
    uint64_t documentBefore = 0;
    const bool writesValue = type == SCRIPT_TYPE_DATA_TYPE;
    rc = ScriptCreateReference(&shared->request.script, request.script);
    if (!rc && request.logSource)
        rc = LogSrcCreateReference(&shared->request.logSource, request.logSource);
    if (!rc && request.factory)
        rc = StringFactoryCreateReference(&shared->request.factory, request.factory);
    if (!rc && writesValue)
        rc = request.array && request.result && request.value ? RC_SUCCESS : RC_INVALID_PARAMETER;
    if (!rc && writesValue)
        rc = ValueCreateReference(&shared->request.value, request.value);
    if (!rc && writesValue)
        rc = ByteArrayQueryChangeCounter(request.array, &documentBefore);
    if (!rc && request.array && (type == SCRIPT_TYPE_FILE || type == SCRIPT_TYPE_SELECTION || writesValue)) {
        BYTEARRAYLENGTH length = 0;
        rc = ByteArrayQueryLength(request.array, &length);
        const BYTEARRAYRANGE whole{0, length};
        if (!rc)
            rc = ByteArrayCreateFromRange(&shared->worked, &whole, request.array);
        if (!rc)
            rc = ByteArrayQueryChangeCounter(shared->worked, &counterBefore);
        worked = shared->worked;
    }
    if (!rc && request.results && type == SCRIPT_TYPE_PROCESS_RESULTS)
        rc = ResultsCreateReference(&shared->request.results, request.results);
    if (!rc && type == SCRIPT_TYPE_GRAMMAR)
        rc = request.grammar ? GrammarCreateReference(&shared->request.grammar, request.grammar) : RC_INVALID_PARAMETER;
    shared->request.range = request.range;
    Outcome outcome = Failed;
    if (!rc) {
        QProgressDialog dialog(QApplication::translate("DocumentScriptRun", "Running script '%1'...").arg(name),
                               QApplication::translate("DocumentScriptRun", "Stop"), 0, 0, parent);
        dialog.setWindowTitle(QApplication::translate("DocumentScriptRun", "Script"));
        dialog.setWindowModality(Qt::WindowModal);
        dialog.setMinimumDuration(gDialogDelayMs);
        dialog.setAutoClose(false);
        dialog.setAutoReset(false);
        // A script stuck inside one call hears Stop only when the call
        // returns: the user is told, since the dialog goes at once.
        StopWatch watch(shared.get());
        QTimer unanswered;
        unanswered.setInterval(StopLookMs);
        QObject::connect(&unanswered, &QTimer::timeout, [&request, &name, &watch, &unanswered] {
            if (!watch.unanswered())
                return;
            unanswered.stop();
            say(request.logSource, SEVERITY_WARNING,
                QApplication::translate("DocumentScriptRun",
                                        "Script '%1' does not answer Stop yet: it is inside one call of its "
                                        "interpreter and hears the stop when that call returns")
                    .arg(name));
        });
        QObject::connect(&dialog, &QProgressDialog::canceled, [shared, &unanswered, &watch] {
            shared->stop = true;
            watch.stopped();
            unanswered.start();
        });
        QEventLoop loop;
        // Once the script has returned, the dialog says that what goes on
        // is the clean-up after it.  A clean-up still going on when its
        // bound and the time a stop takes have passed waits inside one call
        // that nothing interrupts: it is left to end on its own, as a
        // script stuck in one call is when its window closes, and the run
        // counts as stopped.
        bool cleanUpLeft = false;
        QTimer cleanUpLook;
        cleanUpLook.setInterval(StopLookMs);
        QObject::connect(&cleanUpLook, &QTimer::timeout, [&shared, &dialog, &name, &loop, &cleanUpLeft] {
            if (!shared->cleaningUp)
                return;
            const QString cleaning =
                QApplication::translate("DocumentScriptRun", "Script '%1' has ended; cleaning up after it...")
                    .arg(name);
            if (dialog.labelText() != cleaning)
                dialog.setLabelText(cleaning);
            const int64_t began = shared->cleanUpBeganMs.load();
            if (!began || steadyMs() - began < SCRIPT_ENGINE_CLEAN_UP_MS + CleanUpStopMs || cleanUpLeft)
                return;
            cleanUpLeft = true;
            loop.quit();
        });
        cleanUpLook.start();
        gActiveDialog = &dialog;

        QFutureWatcher<void> watcher;
        QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
        // A mapper the script makes asks about a download's scripts through
        // this window, while the loop below serves events.
        watcher.setFuture(runOnPool(
            [shared, window = QPointer<QWidget>(parent)] {
                const ScriptQuestions::Asking asking(window, &shared->stop);
                shared->thread = static_cast<pid_t>(syscall(SYS_gettid));
                const RC result = runScript(shared->request, shared->type, shared->worked, shared.get());
                shared->thread = 0;
                std::lock_guard<std::mutex> hold(shared->lock);
                shared->rc = result;
                shared->ended = true;
                if (shared->leftRunning) {
                    DetachedRuns::remove();
                    scriptPool()->reserveThread();
                }
            },
            scriptPool()));
        // Shows the dialog after its delay (QProgressDialog's own timer).
        dialog.setValue(0);
        // The loop ends with the run, when the window closes, or when the
        // program quits (which ends every loop).
        gWaitingRuns.append({parent, &loop, shared});
        if (!watcher.isFinished())
            loop.exec();
        gWaitingRuns.removeLast();
        gActiveDialog = nullptr;
        dialog.reset();
        {
            std::lock_guard<std::mutex> hold(shared->lock);
            rc = shared->rc;
            if (!shared->ended) {
                // Nothing waits for a script stuck in one call, which hears no
                // stop: it ends on its own, its pool thread made up for.  One
                // that can hear a stop is stopped.
                shared->stop = true;
                shared->leftRunning = true;
                DetachedRuns::add();
                scriptPool()->releaseThread();
                if (!cleanUpLeft)
                    return LeftRunning;
                say(request.logSource, SEVERITY_WARNING,
                    QApplication::translate("DocumentScriptRun",
                                            "Script '%1' ended, but its clean-up was stopped after %2 seconds and "
                                            "has not ended: it waits inside one call of its interpreter, and is "
                                            "left to end on its own")
                        .arg(name)
                        .arg(SCRIPT_ENGINE_CLEAN_UP_MS / 1000));
            }
        }
        // A script stuck in one call when Stop came may return from it as if
        // nothing happened, and end well: what it did is dropped all the same.
        if (rc == RC_CANCELED || shared->stop)
            outcome = Stopped;
        else if (!rc)
            outcome = Done;
    } else {
        REPORT_RC(rc);
    }

    if (outcome == Done && writesValue) {
        uint64_t documentAfter = documentBefore;
        RC changed = ByteArrayQueryChangeCounter(request.array, &documentAfter);
        if (!changed && documentAfter != documentBefore) {
            say(request.logSource, SEVERITY_ERROR,
                QApplication::translate("DocumentScriptRun", "The file changed while script '%1' ran").arg(name));
            outcome = Failed;
        } else if (!changed) {
            changed = ResultTakeWrittenValue(request.result, request.value, worked);
        }
        if (changed) {
            REPORT_RC(changed);
            outcome = Failed;
        }
    } else if (outcome == Done && worked) {
        uint64_t counterAfter = counterBefore;
        RC changed = ByteArrayQueryChangeCounter(worked, &counterAfter);
        if (!changed && counterAfter != counterBefore)
            changed = ByteArrayTakeChanges(request.array, worked, BYTEARRAY_CHANGE_PASTE);
        if (changed) {
            REPORT_RC(changed);
            outcome = Failed;
        }
    }
    const QString unchanged =
        worked ? QApplication::translate("DocumentScriptRun", "; the file is unchanged") : QString();
    switch (outcome) {
    case Done:
    case LeftRunning:
        break;
    case Stopped:
        say(request.logSource, SEVERITY_WARNING,
            QApplication::translate("DocumentScriptRun", "Script '%1' was stopped").arg(name) + unchanged);
        break;
    case Failed:
        say(request.logSource, SEVERITY_ERROR,
            QApplication::translate("DocumentScriptRun", "Script '%1' failed").arg(name) + unchanged);
        break;
    }
    return outcome;
}
