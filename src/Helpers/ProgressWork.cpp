#include "Helpers/ProgressWork.h"

#include "Helpers/ThreadHandOff.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <QTimer>

namespace {

int runWork(QWidget *parent, const QString &label, const QString &cancelText,
            const std::function<int(WorkProgress *)> &work, const QString &waitingLabel, WorkProgress *shared,
            const std::function<int()> *commit, int canceled)
{
    WorkProgress own;
    WorkProgress &progress = shared ? *shared : own;
    QProgressDialog dialog(label, cancelText, 0, 1000, parent);
    if (cancelText.isEmpty())
        dialog.setCancelButton(nullptr);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setValue(0);
    QObject::connect(&dialog, &QProgressDialog::canceled, [&] {
        if (!cancelText.isEmpty()) {
            progress.cancel = true;
            progress.SaveFileWait::cancel();
            return;
        }
        // Work that cannot stop once it has begun: a Cancel counts only
        // before its first write (one that waits asks before it writes);
        // otherwise the dialog stays, and the window with it.
        if (waitingLabel.isEmpty() || !progress.SaveFileWait::cancel())
            dialog.show();
    });

    // While the work waits for another program, the dialog says so, shows
    // no share (a busy bar) and offers Cancel.
    bool showsWaiting = false;
    QTimer ticker;
    ticker.setInterval(100);
    const auto tick = [&] {
        const bool waiting = !waitingLabel.isEmpty() && progress.waiting.load();
        if (waiting != showsWaiting) {
            showsWaiting = waiting;
            dialog.setLabelText(waiting ? waitingLabel : label);
            if (cancelText.isEmpty())
                dialog.setCancelButtonText(waiting ? QCoreApplication::translate("ProgressWork", "Cancel") : QString());
            dialog.setRange(0, waiting ? 0 : 1000);
        }
        if (!showsWaiting)
            dialog.setValue(progress.permille.load(std::memory_order_relaxed));
    };
    QObject::connect(&ticker, &QTimer::timeout, &dialog, tick);
    ticker.start();
    const int result = runOnPoolServingEvents([&work, &progress] { return work(&progress); });
    ticker.stop();
    if (!commit) {
        dialog.reset();
        return result;
    }
    // The one point where a Cancel the dialog took and the commit meet: no
    // event is served from here on until the commit is made, and the
    // dialog goes first.
    if (!result && (progress.cancel.load() || dialog.wasCanceled()))
        return canceled;
    dialog.reset();
    dialog.hide();
    if (result)
        return result;
    return (*commit)();
}

} // namespace

int runUnderProgressDialog(QWidget *parent, const QString &label, const QString &cancelText,
                           const std::function<int(WorkProgress *)> &work, const QString &waitingLabel,
                           WorkProgress *shared)
{
    return runWork(parent, label, cancelText, work, waitingLabel, shared, nullptr, 0);
}

int runUnderProgressDialogThenCommit(QWidget *parent, const QString &label, const QString &cancelText,
                                     const std::function<int(WorkProgress *)> &work, const std::function<int()> &commit,
                                     int canceled)
{
    return runWork(parent, label, cancelText, work, QString(), nullptr, &commit, canceled);
}
