// Blocks an object's signals for a scope and restores what was before.
#ifndef TRELLAN_SIGNALBLOCKER_H
#define TRELLAN_SIGNALBLOCKER_H

#include <QObject>

class SignalBlocker
{
public:
    explicit SignalBlocker(QObject *object) : m_object(object), m_previous(object->blockSignals(true)) {}
    ~SignalBlocker() { m_object->blockSignals(m_previous); }
    SignalBlocker(const SignalBlocker &) = delete;
    SignalBlocker &operator=(const SignalBlocker &) = delete;

private:
    QObject *m_object;
    bool m_previous;
};

#endif
