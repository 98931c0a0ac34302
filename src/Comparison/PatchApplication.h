// PatchApplication: reads a comparison window's bsdiff patch, and applies
// it to a base file, away from the GUI thread.  The patched bytes go to a
// temporary file, never into memory, which the window then reads on demand
// as any file; a run reports its progress and can be stopped.
//
// A run reads a copy of the base array's piece table (made on the GUI
// thread, no bytes copied), so the window may load another file into its
// array meanwhile.  The patch itself must stay unchanged and alive until the
// run has ended (stop() waits for that).
#ifndef TRELLAN_COMPARISON_PATCHAPPLICATION_H
#define TRELLAN_COMPARISON_PATCHAPPLICATION_H

#include "bytearray.h"
#include "log.h"
#include "qopatch.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

// A patch travels in signals as an opaque handle.
Q_DECLARE_OPAQUE_POINTER(Patch *)

class PatchApplication : public QObject {
    Q_OBJECT
public:
    explicit PatchApplication(QObject *parent = nullptr);
    // Stops a run and waits for it.
    ~PatchApplication() override;

    // Starts reading the patch file at path, its messages going to the
    // log; a run under way is stopped first.  Said through patchRead.
    void startReading(const QString &path, Log *log);
    // Starts applying the patch to the base's bytes; a run under way is
    // stopped first.  False (said through finished) when it cannot start.
    bool start(Patch *patch, ByteArray *base);
    // Stops the run under way and waits for it (it stops at its next
    // triple or window of bytes); its result is dropped.
    void stop();
    bool isRunning() const { return m_running; }
    // The run under way reads a patch file.
    bool isReading() const { return m_running && m_reading; }

    // The state of one run, shared with the worker.
    struct Run;

signals:
    // Percent of the patched bytes read or written.
    void progress(int percent);
    // The read ended: the patch, which the receiver now owns, or null and
    // why not.
    void patchRead(Patch *patch, const QString &error);
    // The run ended.  On success patchedFile names a temporary file that
    // the receiver reads and then removes; otherwise error says why.
    void finished(bool succeeded, const QString &patchedFile, const QString &error);

private:
    void launch(const std::shared_ptr<Run> &run, bool reading);
    void ended(const std::shared_ptr<Run> &run);

    std::shared_ptr<Run> m_run;
    QFuture<void> m_future;
    bool m_running = false;
    bool m_reading = false;
};

#endif
