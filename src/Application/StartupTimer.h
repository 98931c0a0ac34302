// Measures the start-up time to the first shown window, when the environment
// variable TRELLAN_STARTUP_TIME is set: one line on standard error,
// "startup-ms: <since main> <since the process started>".
#ifndef TRELLAN_STARTUPTIMER_H
#define TRELLAN_STARTUPTIMER_H

#include <QObject>

class QCoreApplication;

class StartupTimer : public QObject
{
    Q_OBJECT
public:
    // Called first thing in main.
    static void markMain();
    static void installIfAsked(QCoreApplication *application);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
    bool m_reported = false;
};

#endif
