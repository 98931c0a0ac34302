#include "Helpers/LeaseWait.h"

#include "fileopen.h"

#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QWidget>

namespace {

// How often the file is tried again: the other program's letting go is
// seen within this.  Each try is an open that the kernel refuses at once.
const int kPollMs = 20;

} // namespace

bool LeaseWait::refused(const QString &path) { return FileOpen::leased(QFile::encodeName(path).constData()); }

QString LeaseWait::text(const QString &path)
{
    QString text = tr("Waiting for another program to release %1...").arg(QFileInfo(path).fileName());
    QFile setting(QStringLiteral("/proc/sys/fs/lease-break-time"));
    bool known = false;
    const int seconds = setting.open(QIODevice::ReadOnly) ? setting.readAll().trimmed().toInt(&known) : 0;
    if (known && seconds > 0)
        text += tr("\nIt holds a lease on the file, which the system lets it keep for up to %1 seconds once asked to "
                   "let go.")
                    .arg(seconds);
    return text;
}

LeaseWait *LeaseWait::start(QWidget *window, const QString &path, QObject *context, std::function<void()> released,
                            std::function<void()> cancelled)
{
    auto *wait = new LeaseWait(window, path, context);
    wait->m_released = std::move(released);
    wait->m_cancelled = std::move(cancelled);
    return wait;
}

LeaseWait::LeaseWait(QWidget *window, const QString &path, QObject *context) : QObject(context), m_path(path)
{
    // Over a window that shows; a window of its own otherwise (a hand-over
    // from a second start, a start of the program), which blocks no other.
    QWidget *over = window && window->isVisible() ? window->window() : nullptr;
    m_dialog = new QProgressDialog(text(path), tr("Cancel"), 0, 0, over);
    m_dialog->setWindowTitle(tr("Opening %1").arg(QFileInfo(path).fileName()));
    m_dialog->setWindowModality(Qt::WindowModal);
    m_dialog->setMinimumDuration(0);
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    // Cancel, Escape and the window's close all come as canceled.
    connect(m_dialog, &QProgressDialog::canceled, this, [this] { end(false); });
    // The window it is over went: nobody waits for the file any more.
    connect(m_dialog, &QObject::destroyed, this, [this] {
        if (m_waiting)
            QTimer::singleShot(0, this, [this] { end(false); });
    });
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &LeaseWait::poll);
    m_poll.start();
    m_dialog->show();
}

LeaseWait::~LeaseWait()
{
    if (m_dialog) {
        m_dialog->disconnect(this);
        delete m_dialog;
    }
}

void LeaseWait::raise()
{
    if (!m_dialog)
        return;
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}

void LeaseWait::poll()
{
    if (!refused(m_path))
        end(true);
}

void LeaseWait::drop()
{
    if (m_waiting)
        finish();
}

void LeaseWait::end(bool released)
{
    if (!m_waiting)
        return;
    finish();
    const std::function<void()> run = released ? m_released : m_cancelled;
    if (run)
        run();
}

// Later, not here: this may run from the wait's own timer or dialog.
void LeaseWait::finish()
{
    m_waiting = false;
    m_poll.stop();
    if (m_dialog) {
        m_dialog->disconnect(this);
        m_dialog->hide();
        m_dialog->deleteLater();
    }
    deleteLater();
}
