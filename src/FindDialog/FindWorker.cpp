/*
 * Runs searches over a byte array on pool threads and reports progress, counts and hits through
 * signals. The find methods supply a byte pattern or string settings; startSearch() cancels the
 * search before it, takes a snapshot and hands a Task to the pool. runTask() collects the hits one
 * by one and posts taskEnded() back to the worker, which delivers them. The generation number ties
 * this together: cancelRunning() raises it, so calls still queued from an older search find a
 * different number and emit nothing.
 */
#include "FindDialog/FindWorker.h"

#include "Helpers/HexStrConverter.h"
#include "Helpers/StringFactoryQT.h"
#include "Helpers/ThreadHandOff.h"

#include "bytearray.h"
#include "mem.h"
#include "rc.h"

#include <atomic>
#include <cstring>

// One search: its own snapshot of the pieces, parameters, hits and cancel
// flag.  It outlives the worker's interest in it when a newer search starts.
struct FindWorker::Task {
    FindWorker *worker = nullptr;
    quint64 generation = 0;
    FIND_TYPE type = FIND_TYPE_TEXT;
    // The one field the worker sets while the search runs; the others are filled in before the
    // start and then left to the pool thread until taskEnded().
    std::atomic<bool> cancel{false};
    ByteArray *snapshot = nullptr;
    HSORTCOL hits = nullptr;
    FIND_PARAMS params;
    int lastProgress = 0;
    uint32_t count = 0;
    uint32_t lastCount = 0;
    bool capped = false;
    RC failure = RC_SUCCESS;

    Task() { FindParamsInit(&params); }
    ~Task()
    {
        // Runs on whichever thread drops the last shared pointer. The hits go with the task, so a
        // receiver of sigFindResultsReady needs its own hold on them to keep them longer.
        FindParamsRelease(&params);
        if (hits && SortcolDestroy(hits) != RC_SUCCESS)
            REPORT_DESTROY("Sortcol", "FindWorker");
        if (snapshot && ByteArrayDestroy(snapshot) != RC_SUCCESS)
            REPORT_DESTROY("ByteArray", "FindWorker");
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;

    // Only the newest search may speak to the dialog.
    template <typename F> void post(F f)
    {
        // Copied to locals so that the queued call does not need the task. The generation is
        // compared when the call runs, not when it is posted.
        FindWorker *w = worker;
        const quint64 g = generation;
        postCall(w, [w, g, f]() {
            if (g == w->generation)
                f(w);
        });
    }
};

namespace {

RC findProgress(void *context, double percent, bool *cancel)
{
    auto *task = static_cast<FindWorker::Task *>(context);
    if (task->cancel.load(std::memory_order_relaxed))
        *cancel = true;
    const int p = static_cast<int>(percent);
    // At most one step per whole percent: 12.2 followed by 12.9 sends nothing. The hit count
    // travels only with such a step, so a search with many hits does not post a call for each.
    if (p > task->lastProgress) {
        task->lastProgress = p;
        task->post([p](FindWorker *w) { emit w->sigFindProgress(p); });
        if (task->count > task->lastCount) {
            const int n = static_cast<int>(task->count);
            task->lastCount = task->count;
            task->post([n](FindWorker *w) { emit w->sigResultCount(n); });
        }
    }
    return RC_SUCCESS;
}

RC addHit(HSORTCOL hits, const BYTEARRAYRANGE &range)
{
    auto *hit = static_cast<BYTEARRAYRANGE *>(MemAlloc(sizeof(BYTEARRAYRANGE)));
    if (!hit)
        return FAIL(RC_OUT_OF_MEMORY);
    *hit = range;
    // The key points into the hit itself, so both must live equally long. After a failed append
    // the block still belongs to this function, which frees it.
    RC rc = SortcolAppend(hits, &hit->pos, hit);
    if (rc) {
        MemFree(hit);
        return FAIL(rc);
    }
    return RC_SUCCESS;
}

} // namespace

FindWorker::FindWorker(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<HSORTCOL>("HSORTCOL");
    qRegisterMetaType<FIND_TYPE>("FIND_TYPE");
}

FindWorker::~FindWorker()
{
    // Tasks hold a plain pointer to this worker, so their threads must have finished before it
    // goes.
    cancelAndWait();
    setByteArray(nullptr);
}

void FindWorker::setByteArray(ByteArray *array)
{
    // Searches on the old array are silenced first; they need not have stopped, as each owns its
    // snapshot.
    cancelRunning();
    if (byteArray && ByteArrayDestroy(byteArray) != RC_SUCCESS)
        REPORT_DESTROY("ByteArray", "FindWorker::setByteArray");
    byteArray = nullptr;
    if (array) {
        RC rc = ByteArrayCreateReference(&byteArray, array);
        if (rc) {
            REPORT_RC(rc);
            byteArray = nullptr;
        }
    }
}

HSORTCOL FindWorker::createHitCollection()
{
    HSORTCOL hits = nullptr;
    RC rc = SortcolCreate(&hits, ByteArrayComparePositions, MemFreeCallback, nullptr);
    if (rc) {
        REPORT_RC(rc);
        return nullptr;
    }
    return hits;
}

QByteArray FindWorker::patternFromHex(const QString &hex, QString *message)
{
    int digits = 0;
    for (const QChar c : hex) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t'))
            continue;
        if (HexStrConverter::hexDigitValue(c) < 0) {
            if (message)
                *message = tr("Only hexadecimal digits and blanks can be searched for.");
            return QByteArray();
        }
        ++digits;
    }
    // Blanks do not count: "41 4" has three digits and is refused. Empty text passes without a
    // message.
    if (digits % 2) {
        if (message)
            *message = tr("Odd number of hexadecimal digits: every byte needs two.");
        return QByteArray();
    }
    if (message)
        message->clear();
    return HexStrConverter::hexToBytes(hex);
}

void FindWorker::findText(const QString &hex)
{
    QString message;
    const QByteArray pattern = patternFromHex(hex, &message);
    // A refused text arrives as an empty pattern, which still cancels the running search and
    // reports an empty result. The message follows the signals of the new search.
    startSearch(FIND_TYPE_TEXT, pattern, nullptr);
    emit sigFindMessage(message);
}

void FindWorker::findHex(const QString &hex)
{
    QString message;
    const QByteArray pattern = patternFromHex(hex, &message);
    startSearch(FIND_TYPE_NUMBER, pattern, nullptr);
    emit sigFindMessage(message);
}

void FindWorker::findMask(const QString &hex)
{
    QString message;
    const QByteArray pattern = patternFromHex(hex, &message);
    startSearch(FIND_TYPE_MASK, pattern, nullptr);
    emit sigFindMessage(message);
}

void FindWorker::findStrings(const stringsSettings &settings)
{
    startSearch(FIND_TYPE_STRINGS, QByteArray(), &settings);
    emit sigFindMessage(QString());
}

bool FindWorker::isRunning() const
{
    // A cancelled search counts as running until its thread function has returned.
    for (const QFuture<void> &f : running)
        if (!f.isFinished())
            return true;
    return false;
}

// The running searches are told to stop; nobody waits for them.
void FindWorker::cancelRunning()
{
    // Raising the number silences calls already posted, while the flag stops the search loop
    // itself. The pool's own shared pointer keeps a running task alive after current is reset.
    ++generation;
    if (current)
        current->cancel = true;
    current.reset();
    for (int i = running.size() - 1; i >= 0; --i)
        if (running.at(i).isFinished())
            running.removeAt(i);
}

void FindWorker::cancelAndWait()
{
    cancelRunning();
    for (QFuture<void> &f : running)
        f.waitForFinished();
    running.clear();
}

void FindWorker::startSearch(FIND_TYPE type, const QByteArray &pattern, const stringsSettings *settings)
{
    cancelRunning();
    findType = type;
    emit sigSearchStarted();
    emit sigFindProgress(0);
    emit sigResultCount(0);

    auto task = std::make_shared<Task>();
    task->worker = this;
    // Taken after cancelRunning() has raised it, so it differs from that of the searches before.
    task->generation = generation;
    task->type = type;
    task->hits = createHitCollection();
    if (!task->hits)
        return;
    task->params.type = type;
    bool searchable = byteArray != nullptr;
    if (settings) {
        if (!strings)
            strings = std::make_unique<StringFactoryQT>();
        char flags[256] = {};
        strings->printableBytes(settings->encoding, flags);
        for (int b = 0; b < 256; ++b)
            task->params.characterTable[b] = flags[b] != 0;
        task->params.minimumLength = settings->minimumLength;
        task->params.atLeast = settings->andLonger;
        searchable = searchable && settings->minimumLength > 0;
    } else {
        RC rc = GrowArrayAppend(&task->params.pattern, pattern.constData(), static_cast<uint64_t>(pattern.size()));
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        searchable = searchable && !pattern.isEmpty();
    }
    if (searchable) {
        BYTEARRAYLENGTH length = 0;
        RC rc = ByteArrayQueryLength(byteArray, &length);
        const BYTEARRAYRANGE all = {0, length};
        if (!rc)
            rc = ByteArrayCreateFromRange(&task->snapshot, &all, byteArray);
        if (rc) {
            REPORT_RC(rc);
            task->snapshot = nullptr;
            searchable = false;
        }
    }
    if (!searchable) {
        // Nothing to search: the table empties at once.
        emit sigFindResultsReady(task->hits, type);
        return;
    }
    current = task;
    running.append(runOnPool([task]() { runTask(task); }));
}

void FindWorker::runTask(const std::shared_ptr<Task> &task)
{
    ByteView *view = nullptr;
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteViewCreate(&view, task->snapshot);
    if (!rc)
        rc = ByteViewQueryLength(view, &length);
    FIND_PARAMS &params = task->params;
    params.progress = findProgress;
    params.progressContext = task.get();
    const bool strings = task->type == FIND_TYPE_STRINGS;
    const uint64_t least = strings ? params.minimumLength : params.pattern.count;
    // With a pattern of 3 bytes in an array of 10, start 7 still leaves 3 and is searched; start 8
    // ends the loop. Testing start <= length first keeps the unsigned subtraction from wrapping.
    uint64_t start = 0;
    // A string may end exactly at the end of the array: least <= remaining.
    while (!rc && !task->cancel && least > 0 && start <= length && least <= length - start) {
        params.start = start;
        params.length = length - start;
        BYTEARRAYRANGE hit = {0, 0};
        bool found = false;
        rc = ByteViewFind(view, &params, &hit, &found);
        if (rc || !found || task->cancel)
            break;
        rc = addHit(task->hits, hit);
        if (rc)
            break;
        // The hit that reaches maximumHits is kept, and the search stops there. Below that limit,
        // the bytes AA AA AA give the pattern AA AA hits at 0 and 1, while after a string at 10 of
        // length 5 the search goes on at 15.
        if (++task->count >= maximumHits) {
            task->capped = true;
            break;
        }
        // Pattern hits may overlap; a string goes on to its end.
        start = strings ? hit.pos + hit.len : hit.pos + 1;
    }
    if (rc)
        REPORT_RC(rc);
    task->failure = rc;
    if (view && ByteViewDestroy(view) != RC_SUCCESS)
        REPORT_DESTROY("ByteView", "FindWorker");
    FindWorker *worker = task->worker;
    postCall(worker, [worker, task]() { worker->taskEnded(task); });
}

void FindWorker::taskEnded(const std::shared_ptr<Task> &task)
{
    // The task posts this call before its function returns, so its own future may not be finished
    // yet; a later pass then removes it.
    for (int i = running.size() - 1; i >= 0; --i)
        if (running.at(i).isFinished())
            running.removeAt(i);
    if (task->generation != generation || task->cancel)
        return;
    current.reset();
    // A failed or capped search still delivers the hits found up to then. The count is sent again
    // below because the progress steps may have missed the last ones.
    if (task->failure)
        emit sigFindMessage(tr("The search failed (error %1).").arg(task->failure));
    else if (task->capped)
        emit sigFindMessage(tr("The search stopped after %1 hits.").arg(maximumHits));
    emit sigResultCount(static_cast<int>(task->count));
    emit sigFindResultsReady(task->hits, task->type);
}
