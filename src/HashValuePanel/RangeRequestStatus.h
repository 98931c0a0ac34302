// What the checksums and histogram panels share about their passes: a
// request for the same range of unchanged bytes costs nothing, and a pass
// shows its progress bar and stop button in the panel's status bar only
// once it has run for a moment (short passes end before that).
#ifndef TRELLAN_HASHVALUEPANEL_RANGEREQUESTSTATUS_H
#define TRELLAN_HASHVALUEPANEL_RANGEREQUESTSTATUS_H

#include "bytearray.h"

#include <QObject>

class QProgressBar;
class QStatusBar;
class QToolButton;

class RangeRequestStatus : public QObject {
    Q_OBJECT

public:
    RangeRequestStatus(QStatusBar *statusBar, const QString &stopToolTip, QObject *parent);

    // False when this range of the array's bytes as they are is already
    // asked for; else records it and counts as computing.
    bool begin(ByteArray *array, const BYTEARRAYRANGE &range);
    // Takes the array's bytes as they are now as the answer to `range`
    // without a pass (a range that needs none).
    void assume(ByteArray *array, const BYTEARRAYRANGE &range);
    // The pass began: progress from 0, shown after a moment.
    void started();
    void progress(double percent);
    // The pass ended (or will not run); `answered`: false when nothing
    // valid was shown, so that asking again for the range computes it.
    void finished(bool answered);
    // The next request computes, whatever it asks.
    void forget() { m_haveRequest = false; }

    bool computing() const { return m_computing; }
    const BYTEARRAYRANGE &requested() const { return m_requested; }

signals:
    void stopClicked();

private:
    void showBusy(bool busy);

    // The range last asked for, with the array's change counter then.
    BYTEARRAYRANGE m_requested{0, 0};
    uint64_t m_requestedCounter = 0;
    bool m_haveRequest = false;
    bool m_computing = false;
    QProgressBar *m_progress = nullptr;
    QToolButton *m_stopButton = nullptr;
};

#endif
