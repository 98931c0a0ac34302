/*
 * Keeps log messages in a list and shows them as table rows; a log destination delivers them
 * through callbacks that reach the model by way of a locked record. Messages may come from other
 * threads: write stores them under m_lock, and the views hear of new rows on the model's own
 * thread, directly or through a queued call. The list can therefore be longer than the table, and
 * m_announced is the row count the views know. A deferral holds announcements back until it ends.
 */
#include "LogModel/LogModel.h"

#include "Preferences/TrellanPreferences.h"

#include <QThread>

// The destination's context.  The window's Log holds the destination and may
// outlive the model (or write while it goes), so the model is reached through
// this record, which the model disconnects in its destructor and the
// destination frees with its last reference.
struct LogModel::Sink {
    std::recursive_mutex lock; // a slot that answers a row may itself write a message
    LogModel *model = nullptr;
};

namespace {

// The argument is the record passed to LogDestCreate; it becomes the context that the other
// callbacks receive.
RC sinkCreate(void **context, void *argument)
{
    *context = argument;
    return 0;
}

RC sinkWrite(void *context, const LOG_POS *position, const char *module, const char *text, LOG_SEVERITY severity,
             int number, bool highlight)
{
    auto *sink = static_cast<LogModel::Sink *>(context);
    // Held for the whole write, so a model being destroyed on another thread waits here until the
    // write has returned. Later writes find no model and report success.
    std::lock_guard<std::recursive_mutex> hold(sink->lock);
    return sink->model ? sink->model->write(position, module, text, severity, number, highlight) : 0;
}

RC sinkQuerySeverityMask(void *context, int32_t *mask)
{
    auto *sink = static_cast<LogModel::Sink *>(context);
    std::lock_guard<std::recursive_mutex> hold(sink->lock);
    *mask = sink->model ? sink->model->severityMask() : 0;
    return 0;
}

RC sinkDestroy(void *context)
{
    delete static_cast<LogModel::Sink *>(context);
    return 0;
}

// Entries are matched by position, so each callback must keep its slot; a null entry is an
// operation this destination does not supply.
const LOGDEST_FUNCTIONS kFunctions = {sinkCreate, nullptr, sinkWrite,  nullptr,
                                      nullptr,    nullptr, sinkDestroy, sinkQuerySeverityMask};

bool isFailure(int severity) { return severity == SEVERITY_FATAL || severity == SEVERITY_ERROR; }

// Formats other than decimal give upper-case hexadecimal without a prefix: 255 becomes FF.
QString numberText(qint64 value, LINE_NUMBER_FORMAT format)
{
    return format == LINE_NUMBER_FORMAT_DECIMAL ? QString::number(value)
                                                : QString::number(value, 16).toUpper();
}

} // namespace

LogModel::LogModel(QObject *parent) : QAbstractTableModel(parent)
{
    registerTrellanMetaTypes();
    TrellanPreferences *preferences = TrellanPreferences::instance();
    m_positionFormat = preferences->logPositionFormat();
    connect(preferences, &TrellanPreferences::logPositionFormatChanged, this,
            &LogModel::slotLogPositionFormatChanged);

    m_sink = new Sink;
    // Set before the destination is created, so that even the first write finds the model.
    m_sink->model = this;
    RC rc = LogDestCreate(&m_logDest, 0, &kFunctions, m_sink);
    if (rc) {
        REPORT_RC(rc);
        // When creation fails the model frees the record itself; after a success that is left to
        // sinkDestroy.
        delete m_sink;
        m_sink = nullptr;
        m_logDest = nullptr;
        return;
    }
    rc = LogDestOpen(m_logDest, "Dialog");
    if (rc)
        REPORT_RC(rc);
}

LogModel::~LogModel()
{
    if (m_sink) {
        // The guard's scope must end before LogDestDestroy, because that call may free the record
        // together with this mutex.
        std::lock_guard<std::recursive_mutex> hold(m_sink->lock);
        m_sink->model = nullptr;
    }
    if (m_logDest && LogDestDestroy(m_logDest))
        REPORT_DESTROY("log destination", "LogDestDestroy");
}

void LogModel::setSeverityMask(int mask) { m_severityMask.store(mask); }

bool LogModel::updatesDeferred() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_deferred;
}

quint64 LogModel::writtenCount() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_written;
}

// Stores one message and chooses how its row becomes visible: not yet during a deferral, at once
// on the model's own thread, or through a queued call from another thread.
RC LogModel::write(const LOG_POS *position, const char *module, const char *text, LOG_SEVERITY severity,
                   int number, bool highlight)
{
    LogMessage message;
    if (position) {
        message.position = position->position;
        message.positionKind = static_cast<int>(position->unit);
        message.line = position->line;
        message.column = position->column;
    }
    // The core's texts are UTF-8 (file names, grammar names).
    message.module = QString::fromUtf8(module ? module : "");
    message.number = number;
    message.severity = severity;
    message.text = QString::fromUtf8(text ? text : "");

    const bool onOwnThread = QThread::currentThread() == thread();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_messages.push_back(std::move(message));
        ++m_written;
        // During a deferral only the fact that a failure occurred is kept; a wish to highlight the
        // row is dropped.
        if (m_deferred) {
            if (isFailure(severity))
                m_errorWhileDeferred = true;
            return 0;
        }
        // The first highlighted message since the last announcement wins. Its row is its index in
        // the list, so the fifth message is row 4.
        if (highlight && m_pendingHighlight < 0)
            m_pendingHighlight = static_cast<int>(m_messages.size()) - 1;
        if (isFailure(severity))
            m_pendingError = true;
        if (!onOwnThread) {
            // One queued call serves a whole burst: a hundred messages written before the event
            // loop gets to it are announced together.
            if (!m_announceQueued) {
                m_announceQueued = true;
                QMetaObject::invokeMethod(this, "announcePending", Qt::QueuedConnection);
            }
            return 0;
        }
    }
    // Must run after m_lock is released. Announcing makes views read rows through message, which
    // takes the same lock, and that lock is not recursive.
    announcePending();
    return 0;
}

void LogModel::announcePending()
{
    int total;
    int highlight;
    bool error;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Reset under the lock, so a message stored after this point queues a call of its own.
        m_announceQueued = false;
        if (m_deferred)
            return; // the end of the deferral announces them
        total = static_cast<int>(m_messages.size());
        highlight = m_pendingHighlight;
        error = m_pendingError;
        // Taken and cleared in the same locked step as the total, so a highlight or failure is
        // handed to one announcement only.
        m_pendingHighlight = -1;
        m_pendingError = false;
    }
    announce(total, highlight, error);
}

// Brings the views up to total, a snapshot taken under the lock. With 3 rows known and 5 messages
// stored, rows 3 and 4 are inserted. If an earlier call has already covered them, nothing is
// inserted.
void LogModel::announce(int total, int highlight, bool error)
{
    if (total > m_announced) {
        beginInsertRows(QModelIndex(), m_announced, total - 1);
        // Changed between begin and end, so that rowCount is already right when endInsertRows
        // informs the views.
        m_announced = total;
        endInsertRows();
    }
    if (highlight >= 0 && highlight < m_announced)
        emit selectMessage(highlight);
    if (error)
        emit errorMessageWritten();
}

// Ending a deferral announces everything held back as one insertion, with at most one failure
// signal and no highlight. Because it announces directly, it belongs on the model's thread.
void LogModel::setUpdatesDeferred(bool deferred)
{
    int total;
    bool error;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_deferred == deferred)
            return;
        m_deferred = deferred;
        if (deferred) {
            m_errorWhileDeferred = false;
            return;
        }
        total = static_cast<int>(m_messages.size());
        // A failure written just before the deferral may still be pending, since a queued
        // announcePending returns early while updates are deferred.
        error = m_errorWhileDeferred || m_pendingError;
        m_errorWhileDeferred = false;
        m_pendingError = false;
        m_pendingHighlight = -1;
    }
    announce(total, -1, error);
}

void LogModel::clear()
{
    // Views are told only of the rows they know; messages not yet announced disappear without a
    // signal.
    const int known = m_announced;
    if (known > 0)
        beginRemoveRows(QModelIndex(), 0, known - 1);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_messages.clear();
        m_pendingHighlight = -1;
        m_pendingError = false;
        // Back to zero together with the list, so a call still queued counts from row 0 and
        // inserts nothing if no new message has come.
        m_announced = 0;
    }
    if (known > 0)
        endRemoveRows();
}

LogMessage LogModel::message(int row) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    // A message that is stored but not yet announced counts as out of range too; such rows yield
    // an empty message. The result is a copy because other threads may change the list once the
    // lock is released.
    if (row < 0 || row >= m_announced || row >= static_cast<int>(m_messages.size()))
        return LogMessage();
    return m_messages[static_cast<size_t>(row)];
}

void LogModel::slotLogPositionFormatChanged(LINE_NUMBER_FORMAT format)
{
    m_positionFormat = format;
    // Only the position column depends on the format. Without rows the last index would be row -1,
    // hence the test.
    if (m_announced > 0)
        emit dataChanged(index(0, ColumnPosition), index(m_announced - 1, ColumnPosition));
}

QString LogModel::positionText(const LogMessage &message) const
{
    // Bit positions are split into byte and bit: 83 gives 10:3 in decimal and A:3 in hexadecimal,
    // while 80 falls on a byte boundary and gives just 10 or 50 / 5, that is, A in hexadecimal.
    if (message.positionKind == LENGTH_UNIT_BITS) {
        const qint64 byte = message.position / 8;
        const qint64 bit = message.position % 8;
        if (bit == 0)
            return numberText(byte, m_positionFormat);
        return QStringLiteral("%1:%2").arg(numberText(byte, m_positionFormat), numberText(bit, m_positionFormat));
    }
    return numberText(message.position, m_positionFormat);
}

QString LogModel::severityText(int severity)
{
    switch (severity) {
    case SEVERITY_FATAL:
        return QStringLiteral("FATAL");
    case SEVERITY_ERROR:
        return QStringLiteral("ERROR");
    case SEVERITY_WARNING:
        return QStringLiteral("WARNING");
    case SEVERITY_INFO:
        return QStringLiteral("INFO");
    case SEVERITY_VERBOSE:
        return QStringLiteral("VERBOSE");
    case SEVERITY_DEBUG:
        return QStringLiteral("DEBUG");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

// A valid parent is a cell, and cells of a table have no children.
int LogModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : m_announced; }

int LogModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant LogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_announced)
        return QVariant();
    // Alignment goes by column order: the columns up to ColumnNumber are set right, so moving a
    // column can change its alignment.
    if (role == Qt::TextAlignmentRole)
        return index.column() <= ColumnNumber ? int(Qt::AlignRight | Qt::AlignVCenter)
                                              : int(Qt::AlignLeft | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return QVariant();
    const LogMessage row = message(index.row());
    switch (index.column()) {
    case ColumnPosition:
        return positionText(row);
    case ColumnModule:
        return row.module;
    case ColumnNumber:
        return QString::number(row.number);
    case ColumnSeverity:
        return severityText(row.severity);
    case ColumnMessage:
        return row.text;
    default:
        return QVariant();
    }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The vertical header gets no text from here.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case ColumnPosition:
        return tr("Position");
    case ColumnModule:
        return tr("Module");
    case ColumnNumber:
        return tr("Number");
    case ColumnSeverity:
        return tr("Severity");
    case ColumnMessage:
        return tr("Message");
    default:
        return QVariant();
    }
}
