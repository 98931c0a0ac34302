// Export of a mapping's results to a stream: indented text (ISO-8859-1) or an
// XML document (UTF-8).
#ifndef TRELLAN_RESULTSEXPORT_H
#define TRELLAN_RESULTSEXPORT_H

#include "bytearray.h"
#include "qortypes.h"

struct _Results;
typedef struct _Results Results;
typedef Results *HPARSINGRESULTS;
struct _Gio;
typedef struct _Gio Gio;

// The stream must be open for writing.  The XML export closes it (through the
// writer) when it ends; the text export leaves it open.  An XML document has a
// single root: the top-level structure itself when there is exactly one, the
// element "results" around them otherwise (none, or more than one).
RC ResultsExportToFile(HPARSINGRESULTS results, Gio *stream, RESULTS_EXPORT_FORMAT format);
// The same, telling progress now and then with the share of the results
// written (0 to 100, and 100 once it has ended whole).  A cancel that progress
// sets stops the export: RC_CANCELED, and what was written is the caller's to
// drop.
RC ResultsExportToFileWithProgress(HPARSINGRESULTS results, Gio *stream, RESULTS_EXPORT_FORMAT format,
                                   FNFINDPROGRESS progress, void *progressContext);

#endif
