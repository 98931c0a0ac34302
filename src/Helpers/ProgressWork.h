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

// Work that only prepares (a paste's bytes, a copy's clipboard data) and
// whose result the GUI thread then makes the window's (commit).  The dialog
// offers Cancel while the work runs, and a Cancel it took always wins: once
// the work is done, the GUI thread decides at one point whether a Cancel
// came, and from there on the dialog is gone and offers none; the commit
// runs only when none came.  Gives the work's result when it failed or was
// cancelled (canceled when the Cancel came after its last look), else the
// commit's.
int runUnderProgressDialogThenCommit(QWidget *parent, const QString &label, const QString &cancelText,
                                     const std::function<int(WorkProgress *)> &work, const std::function<int()> &commit,
                                     int canceled);

#endif
