/*
 * Exports a set of results to a stream, directly for small sets and under a cancellable progress
 * dialog for larger ones. Either way write() reports the outcome through done. During the long
 * export, reportProgress() passes progress out and the cancel request in through the atomics of a
 * shared WorkProgress.
 */
#include "ReferenceDocumentQT/ResultsExportWriter.h"

#include "Helpers/ProgressWork.h"
#include "ReferenceDocumentQT/MappingThread.h"

#include "results.h"
#include "resultsexport.h"

#include <QApplication>

#include <atomic>
#include <memory>

namespace {

// Inclusive: 100000 results are still exported directly, 100001 get the dialog.
int64_t gDirectLimit = 100000;

std::atomic<void (*)(int)> gProgressHook{nullptr};

// Truncates to permille, so 42.57 percent becomes 425. Cancelling is signalled through the flag,
// not the return code.
RC reportProgress(void *context, double percent, bool *cancel)
{
    auto *progress = static_cast<WorkProgress *>(context);
    const int permille = static_cast<int>(percent * 10.0);
    progress->permille.store(permille, std::memory_order_relaxed);
    if (void (*hook)(int) = gProgressHook.load(std::memory_order_acquire))
        hook(permille);
    *cancel = progress->cancel.load(std::memory_order_relaxed);
    return RC_SUCCESS;
}

} // namespace

int64_t ResultsExportWriter::directLimit() { return gDirectLimit; }

void ResultsExportWriter::setDirectLimit(int64_t results) { gDirectLimit = results; }

void ResultsExportWriter::setProgressHook(void (*hook)(int permille))
{
    gProgressHook.store(hook, std::memory_order_release);
}

void ResultsExportWriter::write(QWidget *parent, HPARSINGRESULTS results, RESULTS_EXPORT_FORMAT format, Gio *stream,
                                const QString &label, std::function<void(Result, RC failure)> done)
{
    const auto finish = [done](RC rc) {
        if (!rc) {
            done(Written, RC_SUCCESS);
            return;
        }
        REPORT_RC(rc);
        done(Failed, rc);
    };
    int64_t count = 0;
    RC rc = ResultsQueryResultCount(results, &count);
    // On this path done runs before write() returns.
    if (rc || count <= gDirectLimit) {
        finish(rc ? rc : ResultsExportToFile(results, stream, format));
        return;
    }
    HPARSINGRESULTS made = nullptr;
    // The extra reference keeps the results alive while the export runs. The stream gets no such
    // hold, so the caller must keep it valid until done is called.
    rc = ResultsCreateReference(&made, results);
    if (rc) {
        finish(rc);
        return;
    }
    // Freeing millions of results would hold up the GUI thread.
    const std::shared_ptr<Results> held(
        made, [](HPARSINGRESULTS reference) { MappingThread::releaseResultsInBackground(reference); });
    startUnderProgressDialog(
        parent, label, QApplication::translate("ResultsExportWriter", "Cancel"),
        [made, stream, format](WorkProgress *progress) {
            return static_cast<int>(ResultsExportToFileWithProgress(made, stream, format, reportProgress, progress));
        },
        [held, finish, done](int rc) {
            // Cancelling bypasses finish, so it is not reported as an error.
            if (rc == RC_CANCELED)
                done(Cancelled, rc);
            else
                finish(rc);
        });
}
