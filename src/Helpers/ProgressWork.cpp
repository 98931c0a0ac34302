#include "Helpers/ProgressWork.h"

#include "Helpers/ThreadHandOff.h"

#include <QProgressDialog>
#include <QTimer>

int runUnderProgressDialog(QWidget *parent, const QString &label, const QString &cancelText,
                           const std::function<int(WorkProgress *)> &work)
{
    WorkProgress progress;
    QProgressDialog dialog(label, cancelText, 0, 1000, parent);
    if (cancelText.isEmpty())
        dialog.setCancelButton(nullptr);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setValue(0);
    QObject::connect(&dialog, &QProgressDialog::canceled, [&progress] { progress.cancel = true; });

    QTimer ticker;
    ticker.setInterval(100);
    QObject::connect(&ticker, &QTimer::timeout, &dialog, [&] {
        if (dialog.wasCanceled())
            progress.cancel = true;
        dialog.setValue(progress.permille.load(std::memory_order_relaxed));
    });
    ticker.start();
    const int result = runOnPoolServingEvents([&work, &progress] { return work(&progress); });
    ticker.stop();
    dialog.reset();
    return result;
}
