/*
 * Reports on standard error how long the first window took to appear, counted from main and from
 * the start of the process. markMain starts a shared clock, and installIfAsked puts a filter on
 * the application object, which sees the events of its widgets. The filter prints once, at the
 * first Show of a top-level widget.
 */
#include "Application/StartupTimer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

QElapsedTimer &sinceMain()
{
    static QElapsedTimer timer;
    return timer;
}

// Milliseconds since the kernel started this process (/proc/self/stat,
// field 22, in clock ticks since boot), or -1.
double msSinceProcessStart()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name in parentheses may itself hold spaces or ')', so only the last ')' ends it.
    const int end = line.lastIndexOf(')');
    if (end < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(end + 2).split(' ');
    // fields[0] is field 3 (state), so field 22 is fields[19].
    if (fields.size() < 20)
        return -1;
    const double startTicks = fields[19].toDouble();
    // CLOCK_BOOTTIME counts suspended time, as the kernel's start time does.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    // At 100 ticks a second, 5000 start ticks are 50000 ms; with the clock at 50400 ms the result
    // is 400.
    return nowMs - startTicks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

void StartupTimer::markMain() { sinceMain().start(); }

void StartupTimer::installIfAsked(QCoreApplication *application)
{
    if (qEnvironmentVariableIsEmpty("TRELLAN_STARTUP_TIME"))
        return;
    // If markMain was not called, counting starts here.
    if (!sinceMain().isValid())
        sinceMain().start();
    application->installEventFilter(new StartupTimer(application));
}

bool StartupTimer::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_reported && event->type() == QEvent::Show) {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && widget->isWindow()) {
            m_reported = true;
            std::fprintf(stderr, "startup-ms: %lld %.0f\n", static_cast<long long>(sinceMain().elapsed()),
                         msSinceProcessStart());
            std::fflush(stderr);
        }
    }
    return false;
}
