// Work that runs on a worker thread while a window-modal progress dialog
// over a window shows how far it got: the GUI thread keeps serving events,
// and the window cannot be used until the work is done.
#ifndef TRELLAN_PROGRESSWORK_H
#define TRELLAN_PROGRESSWORK_H

#include "savefile.h"

#include <QString>

#include <atomic>
#include <functional>

class QWidget;

// What the work and the dialog share.  While the work waits for another
// program (that holds the file it needs: waiting), the dialog says so and
// offers Cancel; such a Cancel and the work's first write decide once which
// came first (SaveFileWait), so that a Cancel before it always wins.
struct WorkProgress : SaveFileWait {
    std::atomic<bool> cancel{false};
    std::atomic<int> permille{0};
};

// Runs the work and gives back its result.  Without a cancel text the
// dialog offers no Cancel (and the work need not report progress), except
// while the work is waiting: then it shows the waiting label and "Cancel".
// shared: the progress to use (the caller asks it afterwards whether a
// Cancel came); null: one of its own.
int runUnderProgressDialog(QWidget *parent, const QString &label, const QString &cancelText,
                           const std::function<int(WorkProgress *)> &work, const QString &waitingLabel = QString(),
                           WorkProgress *shared = nullptr);

#endif
