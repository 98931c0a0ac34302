// Runs a slot's body so that no exception leaves it: Qt's event loop must
// never see one.  A failure becomes a message on the trace and, when a
// status bar is given, on it too.
#ifndef TRELLAN_SLOTGUARD_H
#define TRELLAN_SLOTGUARD_H

#include "rc.h"

#include <QStatusBar>
#include <QString>

#include <cstdio>
#include <exception>
#include <new>

template <typename Body>
bool guardSlot(const char *slotName, QStatusBar *statusBar, Body &&body) noexcept
{
    // The text is copied: the exception is gone after its handler.
    char what[256] = "unknown failure";
    try {
        body();
        return true;
    } catch (const std::bad_alloc &) {
        std::snprintf(what, sizeof what, "%s", "out of memory");
    } catch (const std::exception &failure) {
        std::snprintf(what, sizeof what, "%s", failure.what());
    } catch (...) {
    }
    TRACE_ERROR("Error in '%s': '%s'", slotName, what);
    if (statusBar) {
        try {
            statusBar->showMessage(QStringLiteral("%1 failed: %2").arg(QLatin1String(slotName), QString::fromUtf8(what)),
                                   10000);
        } catch (...) {
        }
    }
    return false;
}

#endif
