// The message pane's model: one row per message of a window's core Log, and
// that Log's destination.  Messages may be written on any thread (the mapping
// thread during a run); they are appended under the model's lock and the rows
// are announced to the views only on the model's (GUI) thread.
#ifndef TRELLAN_LOGMODEL_H
#define TRELLAN_LOGMODEL_H

#include "Helpers/MetaTypes.h"

#include "log.h"

#include <QAbstractTableModel>

#include <atomic>
#include <mutex>
#include <vector>

struct LogMessage {
    qint64 position = 0;
    int positionKind = 2; // 1: the position counts bits; 2: the message had no position
    qint64 line = 0;
    qint64 column = 0;
    QString module;
    int number = 0;
    int severity = 0;
    QString text;
};

class LogModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { ColumnPosition, ColumnModule, ColumnNumber, ColumnSeverity, ColumnMessage, ColumnCount };

    explicit LogModel(QObject *parent = nullptr);
    ~LogModel() override;

    // The destination to attach to the window's Log; null when it could not be made.
    LogDest *logDest() const { return m_logDest; }

    void setSeverityMask(int mask);
    int severityMask() const { return m_severityMask.load(); }
    // While deferred, rows are appended but not announced; ending the
    // deferral announces them as one insertion.
    void setUpdatesDeferred(bool deferred);
    bool updatesDeferred() const;
    // Removes every row, also those appended during a deferral.
    void clear();
    // How many messages were ever written, announced or not; clear leaves it.
    quint64 writtenCount() const;
    LogMessage message(int row) const;

    LINE_NUMBER_FORMAT positionFormat() const { return m_positionFormat; }
    QString positionText(const LogMessage &message) const;
    static QString severityText(int severity);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The destination's context (defined with the model's code).
    struct Sink;

    // The destination's write: called by the core on the writing thread.
    RC write(const LOG_POS *position, const char *module, const char *text, LOG_SEVERITY severity, int number,
             bool highlight);

signals:
    void errorMessageWritten();
    void selectMessage(int message);

public slots:
    void slotLogPositionFormatChanged(LINE_NUMBER_FORMAT format);

private slots:
    void announcePending();

private:
    void announce(int total, int highlight, bool error);

    Sink *m_sink = nullptr; // the destination's context; outlives the model while the Log holds the destination
    LogDest *m_logDest = nullptr;
    std::atomic<int> m_severityMask{LOG_MASK_UP_TO_VERBOSE};
    LINE_NUMBER_FORMAT m_positionFormat = LINE_NUMBER_FORMAT_HEX;

    // std::mutex rather than QMutex: ThreadSanitizer sees its edges.
    mutable std::mutex m_lock; // guards everything below but m_announced
    std::vector<LogMessage> m_messages;
    quint64 m_written = 0;
    bool m_deferred = false;
    bool m_errorWhileDeferred = false;
    bool m_announceQueued = false;
    int m_pendingHighlight = -1;
    bool m_pendingError = false;

    int m_announced = 0; // rows the views know; the model's thread only
};

#endif
