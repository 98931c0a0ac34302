// Writes a mapping's results to a stream as indented text or XML.  A few
// results are written at once; more are written on a worker thread while a
// window-modal progress dialog over the parent shows how far it got and
// offers Cancel, so the GUI thread keeps serving events meanwhile; the
// result follows as a call on it.
#ifndef TRELLAN_RESULTSEXPORTWRITER_H
#define TRELLAN_RESULTSEXPORTWRITER_H

#include "qortypes.h"

#include <QString>

#include <cstdint>
#include <functional>

class QWidget;
struct _Results;
typedef struct _Results Results;
typedef Results *HPARSINGRESULTS;
struct _Gio;
typedef struct _Gio Gio;

class ResultsExportWriter {
public:
    enum Result { Written, Failed, Cancelled };

    // The worker holds a reference of its own on the results: a mapping that
    // replaces them meanwhile lets go of them only after it.  done follows,
    // at once for a few results; the stream must stay open until it has.
    // Failed: failure is the core's code of the failure.
    static void write(QWidget *parent, HPARSINGRESULTS results, RESULTS_EXPORT_FORMAT format, Gio *stream,
                      const QString &label, std::function<void(Result, RC failure)> done);

    // Exports of up to this many results are written on the GUI thread: they
    // take a tenth of a second at most.
    static int64_t directLimit();
    // Tests lower it to see the worker and the dialog on few results.
    static void setDirectLimit(int64_t results);
    // Tests: called on the worker at each progress report with the share
    // written, in per mille; null unsets it.
    static void setProgressHook(void (*hook)(int permille));
};

#endif
