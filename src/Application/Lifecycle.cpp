/*
 * Keeps the steps and the name of the failing one in function-local statics, made on first use; a
 * step named to fail is recorded like the others.
 */
#include "Application/Lifecycle.h"

namespace {
QStringList &recorded()
{
    static QStringList steps;
    return steps;
}
QString &failing()
{
    static QString step;
    return step;
}
} // namespace

void Lifecycle::record(const QString &step) { recorded().append(step); }

QStringList Lifecycle::steps() { return recorded(); }

void Lifecycle::clear() { recorded().clear(); }

bool Lifecycle::attempt(const QString &step)
{
    record(step);
    return failing().isEmpty() || failing() != step;
}

void Lifecycle::setFailingStep(const QString &step) { failing() = step; }
