#include "ReferenceDocumentQT/ResultsExportWriter.h"

#include "Helpers/ProgressWork.h"
#include "ReferenceDocumentQT/MappingThread.h"

#include "results.h"
#include "resultsexport.h"

#include <QApplication>

#include <atomic>

namespace {

int64_t gDirectLimit = 100000;

std::atomic<void (*)(int)> gProgressHook{nullptr};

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

ResultsExportWriter::Result ResultsExportWriter::write(QWidget *parent, HPARSINGRESULTS results,
                                                       RESULTS_EXPORT_FORMAT format, Gio *stream, const QString &label,
                                                       RC *failure)
{
    int64_t count = 0;
    RC rc = ResultsQueryResultCount(results, &count);
    if (!rc && count <= gDirectLimit) {
        rc = ResultsExportToFile(results, stream, format);
    } else if (!rc) {
        HPARSINGRESULTS held = nullptr;
        rc = ResultsCreateReference(&held, results);
        if (!rc) {
            rc = runUnderProgressDialog(parent, label, QApplication::translate("ResultsExportWriter", "Cancel"),
                                        [held, stream, format](WorkProgress *progress) {
                                            return static_cast<int>(ResultsExportToFileWithProgress(
                                                held, stream, format, reportProgress, progress));
                                        });
            // Freeing millions of results would hold up the GUI thread.
            MappingThread::releaseResultsInBackground(held);
            if (rc == RC_CANCELED)
                return Cancelled;
        }
    }
    if (!rc)
        return Written;
    REPORT_RC(rc);
    if (failure)
        *failure = rc;
    return Failed;
}
