#include "Helpers/ProgressWork.h"

#include "Helpers/ThreadHandOff.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QTimer>

#include <utility>
#include <vector>

namespace {

// One work and its dialog, a child of the parent made before the dialog:
// the parent's going ends the work before anything else of it goes.
class WorkRun : public QObject {
public:
    explicit WorkRun(QWidget *parent) : QObject(parent) {}
    ~WorkRun() override
    {
        if (!future.isFinished()) {
            progress->cancel = true;
            progress->SaveFileWait::cancel();
            future.waitForFinished();
        }
        delete dialog;
    }
    WorkRun(const WorkRun &) = delete;
    WorkRun &operator=(const WorkRun &) = delete;

    QFuture<void> future;
    std::shared_ptr<WorkProgress> progress;
    QPointer<QProgressDialog> dialog;
};

void startWork(QWidget *parent, const QString &label, const QString &cancelText,
               std::function<int(WorkProgress *)> work, const QString &waitingLabel,
               std::shared_ptr<WorkProgress> shared, std::function<int()> commit, int canceled,
               std::function<void(int)> done)
{
    auto *run = new WorkRun(parent);
    const std::shared_ptr<WorkProgress> progress = shared ? std::move(shared) : std::make_shared<WorkProgress>();
    run->progress = progress;
    auto *dialog = new QProgressDialog(label, cancelText, 0, 1000, parent);
    run->dialog = dialog;
    // The bar is set directly: the dialog's own setValue serves events once
    // the dialog shows, and whatever those events started (another window's
    // modal dialog) would then hold this window's turn.
    auto *bar = new QProgressBar(dialog);
    dialog->setBar(bar);
    dialog->setRange(0, 1000);
    if (cancelText.isEmpty())
        dialog->setCancelButton(nullptr);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setValue(0);
    // Up at once: the window takes no input from here on, not even what
    // waits in the queue for the next turn.
    dialog->show();
    QObject::connect(dialog, &QProgressDialog::canceled, dialog, [dialog, progress, cancelText, waitingLabel] {
        if (!cancelText.isEmpty()) {
            progress->cancel = true;
            progress->SaveFileWait::cancel();
            return;
        }
        // Work that cannot stop once it has begun: a Cancel counts only
        // before its first write (one that waits asks before it writes);
        // otherwise the dialog stays, and the window with it.
        if (waitingLabel.isEmpty() || !progress->SaveFileWait::cancel())
            dialog->show();
    });

    // While the work waits for another program, the dialog says so, shows
    // no share (a busy bar) and offers Cancel.
    auto *ticker = new QTimer(dialog);
    ticker->setInterval(100);
    auto showsWaiting = std::make_shared<bool>(false);
    QObject::connect(ticker, &QTimer::timeout, dialog,
                     [dialog, bar, progress, label, cancelText, waitingLabel, showsWaiting] {
                         const bool waiting = !waitingLabel.isEmpty() && progress->waiting.load();
                         if (waiting != *showsWaiting) {
                             *showsWaiting = waiting;
                             dialog->setLabelText(waiting ? waitingLabel : label);
                             if (cancelText.isEmpty())
                                 dialog->setCancelButtonText(
                                     waiting ? QCoreApplication::translate("ProgressWork", "Cancel") : QString());
                             dialog->setRange(0, waiting ? 0 : 1000);
                         }
                         if (!*showsWaiting)
                             bar->setValue(progress->permille.load(std::memory_order_relaxed));
                     });
    ticker->start();

    // The work's result, stored last on the worker: what it did is seen as
    // done before the GUI thread reads it.
    auto result = std::make_shared<std::atomic<int>>(0);
    auto *watcher = new QFutureWatcher<void>(run);
    QObject::connect(watcher, &QFutureWatcherBase::finished, run,
                     [run, result, progress, commit = std::move(commit), canceled, done = std::move(done)] {
                         const int outcome = result->load(std::memory_order_acquire);
                         QPointer<QProgressDialog> shown = run->dialog;
                         run->dialog = nullptr;
                         // What follows may end the parent, and this call with it: it
                         // keeps its own copy, and the run goes afterwards.
                         const QPointer<WorkRun> guard(run);
                         const std::function<void(int)> then = done;
                         const std::function<int()> makeIt = commit;
                         int given = outcome;
                         if (!makeIt) {
                             delete shown;
                         } else {
                             // The one point where a Cancel the dialog took and the
                             // commit meet: no event is served from here on until the
                             // commit is made, and the dialog goes first.
                             const bool cancelledLate =
                                 !outcome && (progress->cancel.load() || (shown && shown->wasCanceled()));
                             delete shown;
                             if (cancelledLate)
                                 given = canceled;
                             else if (!outcome)
                                 given = makeIt();
                         }
                         then(given);
                         if (guard)
                             guard->deleteLater();
                     });
    run->future = runOnPool(
        [work = std::move(work), progress, result] { result->store(work(progress.get()), std::memory_order_release); });
    watcher->setFuture(run->future);
}

} // namespace

void startUnderProgressDialog(QWidget *parent, const QString &label, const QString &cancelText,
                              std::function<int(WorkProgress *)> work, std::function<void(int)> done,
                              const QString &waitingLabel, std::shared_ptr<WorkProgress> shared)
{
    startWork(parent, label, cancelText, std::move(work), waitingLabel, std::move(shared), nullptr, 0, std::move(done));
}

void startUnderProgressDialogThenCommit(QWidget *parent, const QString &label, const QString &cancelText,
                                        std::function<int(WorkProgress *)> work, std::function<int()> commit,
                                        int canceled, std::function<void(int)> done)
{
    startWork(parent, label, cancelText, std::move(work), QString(), nullptr, std::move(commit), canceled,
              std::move(done));
}

void endWorkOver(QWidget *parent)
{
    if (!parent)
        return;
    std::vector<WorkRun *> runs;
    for (QObject *child : parent->children())
        if (auto *run = dynamic_cast<WorkRun *>(child))
            runs.push_back(run);
    for (WorkRun *run : runs)
        delete run;
}
