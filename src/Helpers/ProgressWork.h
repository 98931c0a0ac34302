// Work that runs on a worker thread while a window-modal progress dialog
// over a window shows how far it got: the GUI thread keeps serving events,
// and the window cannot be used until the work is done.
#ifndef TRELLAN_PROGRESSWORK_H
#define TRELLAN_PROGRESSWORK_H

#include <QString>

#include <atomic>
#include <functional>

class QWidget;

// What the work and the dialog share.
struct WorkProgress {
    std::atomic<bool> cancel{false};
    std::atomic<int> permille{0};
    // The work waits for another program (that holds the file it needs):
    // the dialog says so, and offers Cancel while it lasts.
    std::atomic<bool> waiting{false};
};

// Runs the work and gives back its result.  Without a cancel text the
// dialog offers no Cancel (and the work need not report progress), except
// while the work is waiting: then it shows the waiting label and "Cancel".
int runUnderProgressDialog(QWidget *parent, const QString &label, const QString &cancelText,
                           const std::function<int(WorkProgress *)> &work, const QString &waitingLabel = QString());

#endif
