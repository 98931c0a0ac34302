// The record of the application's start-up and shut-down steps, in the order
// they ran, so that the order can be checked.  A test may also name one step
// that is to fail, to see how the application ends.
#ifndef TRELLAN_LIFECYCLE_H
#define TRELLAN_LIFECYCLE_H

#include <QString>
#include <QStringList>

class Lifecycle
{
public:
    static void record(const QString &step);
    static QStringList steps();
    static void clear();

    // Records a step that can fail; false when it is the step named to fail.
    static bool attempt(const QString &step);
    static void setFailingStep(const QString &step);
};

#endif
