/*
 * Remembers the last range together with the array's change counter, so that a repeat over
 * unchanged bytes can be turned away, and shows a progress bar and a stop button for long passes.
 * The owner calls begin(), then started(), progress() and finished().
 */
#include "HashValuePanel/RangeRequestStatus.h"

#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

namespace {

// Passes shorter than this end before the progress would be worth showing.
constexpr int kBusyDelayMs = 300;

} // namespace

RangeRequestStatus::RangeRequestStatus(QStatusBar *statusBar, const QString &stopToolTip, QObject *parent)
    : QObject(parent)
{
    m_progress = new QProgressBar(statusBar);
    m_progress->setRange(0, 100);
    m_progress->setMaximumWidth(160);
    m_stopButton = new QToolButton(statusBar);
    m_stopButton->setText(tr("Stop"));
    m_stopButton->setToolTip(stopToolTip);
    connect(m_stopButton, &QToolButton::clicked, this, &RangeRequestStatus::stopClicked);
    statusBar->addPermanentWidget(m_progress);
    statusBar->addPermanentWidget(m_stopButton);
    m_progress->hide();
    m_stopButton->hide();
}

bool RangeRequestStatus::begin(ByteArray *array, const BYTEARRAYRANGE &range)
{
    uint64_t counter = 0;
    ByteArrayQueryChangeCounter(array, &counter);
    // Also refuses a repeat while the first request is still being computed. An edit changes the
    // counter and lets the same range through.
    if (m_haveRequest && range.pos == m_requested.pos && range.len == m_requested.len && counter == m_requestedCounter)
        return false;
    m_requested = range;
    m_requestedCounter = counter;
    m_haveRequest = true;
    m_computing = true;
    return true;
}

// Records the range as answered without setting m_computing, so a begin() for it returns false
// until the bytes change.
void RangeRequestStatus::assume(ByteArray *array, const BYTEARRAYRANGE &range)
{
    m_requested = range;
    ByteArrayQueryChangeCounter(array, &m_requestedCounter);
    m_haveRequest = true;
}

void RangeRequestStatus::started()
{
    m_progress->setValue(0);
    // The timer is not cancelled when the pass ends, so the flag is checked as it fires.
    QTimer::singleShot(kBusyDelayMs, this, [this] {
        if (m_computing)
            showBusy(true);
    });
}

void RangeRequestStatus::progress(double percent) { m_progress->setValue(static_cast<int>(percent)); }

void RangeRequestStatus::finished(bool answered)
{
    m_computing = false;
    // Forgetting the request lets begin() accept the same range again after a stop or a failed
    // read.
    if (!answered)
        m_haveRequest = false;
    showBusy(false);
}

void RangeRequestStatus::showBusy(bool busy)
{
    m_progress->setVisible(busy);
    m_stopButton->setVisible(busy);
}
