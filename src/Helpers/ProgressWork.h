// Work that runs on a worker thread while a window-modal progress dialog
// over a window shows how far it got.  The GUI thread is never held: the
// start returns at once, the window cannot be used until the work is done,
// and what follows the work runs as a call on the GUI thread once it is.
// No event loop is nested, so another window's modal dialog opened
// meanwhile holds up nothing of this work.
#ifndef TRELLAN_PROGRESSWORK_H
#define TRELLAN_PROGRESSWORK_H

#include "savefile.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QWidget;

// What the work and the dialog share.  While the work waits for another
// program (that holds the file it needs: waiting), the dialog says so and
// offers Cancel; such a Cancel and the work's first write decide once which
// came first (SaveFileWait), so that a Cancel before it always wins.
struct WorkProgress : SaveFileWait {
    std::atomic<bool> cancel{false};
    std::atomic<int> permille{0};
};

// Starts the work and returns; done(result) runs on the GUI thread once the
// work is over and the dialog gone.  Without a cancel text the dialog offers
// no Cancel (and the work need not report progress), except while the work
// is waiting: then it shows the waiting label and "Cancel".  shared: the
// progress to use (the caller asks it afterwards whether a Cancel came);
// null: one of its own.  When the parent goes first, the work is
// cancelled and waited for as it goes, and done is never called; what the
// work uses lives at least as long as done does (done goes only once the
// work has ended), so done may hold it.
void startUnderProgressDialog(QWidget *parent, const QString &label, const QString &cancelText,
                              std::function<int(WorkProgress *)> work, std::function<void(int)> done,
                              const QString &waitingLabel = QString(), std::shared_ptr<WorkProgress> shared = nullptr);

// Work that only prepares (a paste's bytes, a copy's clipboard data) and
// whose result the GUI thread then makes the window's (commit).  The dialog
// offers Cancel while the work runs, and a Cancel it took always wins: once
// the work is done, the GUI thread decides at one point whether a Cancel
// came, and from there on the dialog is gone and offers none; the commit
// runs only when none came.  done gets the work's result when it failed or
// was cancelled (canceled when the Cancel came after its last look), else
// the commit's.
void startUnderProgressDialogThenCommit(QWidget *parent, const QString &label, const QString &cancelText,
                                        std::function<int(WorkProgress *)> work, std::function<int()> commit,
                                        int canceled, std::function<void(int)> done);

// Ends the work started over the parent before what the parent owns goes:
// it is cancelled and waited for, and its done is not called.  A window
// calls it first thing in its destructor.
void endWorkOver(QWidget *parent);

#endif
