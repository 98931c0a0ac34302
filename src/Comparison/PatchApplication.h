// PatchApplication: applies a comparison window's bsdiff patch to a base
// file away from the GUI thread.  The patched bytes go to a temporary file,
// never into memory, which the window then reads on demand as any file; a
// run reports its progress and can be stopped.
//
// A run reads a copy of the base array's piece table (made on the GUI
// thread, no bytes copied), so the window may load another file into its
// array meanwhile.  The patch itself must stay unchanged and alive until the
// run has ended (stop() waits for that).
#ifndef TRELLAN_COMPARISON_PATCHAPPLICATION_H
#define TRELLAN_COMPARISON_PATCHAPPLICATION_H

#include "bytearray.h"
#include "qopatch.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class PatchApplication : public QObject {
    Q_OBJECT
public:
    explicit PatchApplication(QObject *parent = nullptr);
    // Stops a run and waits for it.
    ~PatchApplication() override;

    // Starts applying the patch to the base's bytes; a run under way is
    // stopped first.  False (said through finished) when it cannot start.
    bool start(Patch *patch, ByteArray *base);
    // Stops the run under way and waits for it; its result is dropped.
    void stop();
    bool isRunning() const { return m_running; }

    // The bytes the patch writes, summed over its operations.
    static quint64 patchedLength(Patch *patch);

    // The state of one run, shared with the worker.
    struct Run;

signals:
    // Percent of the patched bytes written.
    void progress(int percent);
    // The run ended.  On success patchedFile names a temporary file that
    // the receiver reads and then removes; otherwise error says why.
    void finished(bool succeeded, const QString &patchedFile, const QString &error);

private:
    void ended(const std::shared_ptr<Run> &run);

    std::shared_ptr<Run> m_run;
    QFuture<void> m_future;
    bool m_running = false;
};

#endif
