// The wait for another program that holds a user's file by a lease, as an
// open of the file finds it (refused at once, see fileopen.h): the system
// has asked that program to let go, and lets it keep the file for up to
// lease-break-time seconds.  A dialog says so and offers Cancel, window-modal
// over the window that asked for the file, or a window of its own where
// none did; the event loop goes on meanwhile, so every other window
// answers.  Once the file can be opened, the open is made again from the
// event loop.
#ifndef TRELLAN_LEASEWAIT_H
#define TRELLAN_LEASEWAIT_H

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QTimer>

#include <functional>

class QWidget;

class LeaseWait : public QObject {
    Q_OBJECT
public:
    // Whether the file cannot be opened now because another program holds
    // it by a lease.  Never waits.
    static bool refused(const QString &path);
    // "Waiting for another program to release <name>...", and how long the
    // system lets that program keep the file.
    static QString text(const QString &path);

    // Starts waiting for the file; the context owns the wait.  released runs
    // once the file can be opened, cancelled when the user cancelled or the
    // window went; either from the event loop, never within this call, and
    // the wait is over then.  A wait deleted first (with its context) runs
    // neither.
    static LeaseWait *start(QWidget *window, const QString &path, QObject *context, std::function<void()> released,
                            std::function<void()> cancelled = {});
    ~LeaseWait() override;

    QString path() const { return m_path; }
    // Not yet released nor cancelled.
    bool waiting() const { return m_waiting; }
    QProgressDialog *dialog() const { return m_dialog; }
    // Brings the dialog to the front (an open of the same file asked again).
    void raise();
    // Ends the wait without running either (a later open overtook it).
    void drop();

private:
    LeaseWait(QWidget *window, const QString &path, QObject *context);
    void poll();
    void end(bool released);
    void finish();

    QString m_path;
    QPointer<QProgressDialog> m_dialog;
    QTimer m_poll;
    bool m_waiting = true;
    std::function<void()> m_released;
    std::function<void()> m_cancelled;
};

#endif
