// Only in the modules for a plain interpreter (`_ostrix` for python3.11,
// `ostrix` for lua5.2), which start no trace: a failing core call reaches the
// script as its exception (Python) or its empty result (Lua), so the core's
// failure reports are dropped rather than each saying "Trace not initialized"
// on standard error.  The program's own interpreters have its trace.
#include "rc.h"

namespace {

bool Started(Trace *) { return true; }
int NoLevel(Trace *) { return -1; }
RC Drop(Trace *, const char *, int, int, const char *, va_list) { return RC_SUCCESS; }

const RC_REPORT_SINK kDropReports = {Started, NoLevel, Drop};

struct DropReportsOnLoad {
    DropReportsOnLoad() { RCSetReportSink(&kDropReports); }
} dropReportsOnLoad;

} // namespace
