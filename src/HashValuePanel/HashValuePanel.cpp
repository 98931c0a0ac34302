#include "HashValuePanel/HashValuePanel.h"

#include "HashValuePanel/HashValue.h"
#include "HashValuePanel/RangeRequestStatus.h"
#include "HashValuePanel/TableColumnFit.h"
#include "Helpers/WindowHelpers.h"
#include "ui_HashValuePanel.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLayout>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>

#include <algorithm>

HashValuePanel::HashValuePanel(ByteArray *byteArray, QWidget *parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::HashValuePanel>()), m_byteArray(byteArray)
{
    m_ui->setupUi(this);
    QTableWidget *table = m_ui->tableWidgetHashValue;
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_columnFit = new TableColumnFit(table);

    const auto names = createHashValues();
    table->setRowCount(static_cast<int>(names.size()));
    for (size_t row = 0; row < names.size(); ++row)
        table->setItem(static_cast<int>(row), 0, new QTableWidgetItem(QString::fromStdString(names[row]->name())));

    m_status = new RangeRequestStatus(m_ui->statusBar, tr("Stop computing the checksums"), this);
    connect(m_status, &RangeRequestStatus::stopClicked, this, &HashValuePanel::slotStop);
    fitHeightToRows();
    fitWidthToDigests();

    m_analyzer = RangeAnalyzer::forByteArray(byteArray);
    if (!m_analyzer)
        TRACE_ERROR("Encountered error '%s' ('%d')", "no byte array", RC_INVALID_PARAMETER);
    // Position 0, length 0 counts as shown, as long as the bytes stay as they are.
    if (m_byteArray)
        m_status->assume(m_byteArray, BYTEARRAYRANGE{0, 0});
}

HashValuePanel::~HashValuePanel()
{
    if (m_analyzer)
        m_analyzer->detach(this);
}

void HashValuePanel::fitHeightToRows()
{
    // The form's height leaves the last rows behind the sideways scroll bar
    // that the long digests bring: grow it so that all fifteen show at once.
    QTableWidget *table = m_ui->tableWidgetHashValue;
    table->resizeRowsToContents();
    const int rows = table->verticalHeader()->length();
    const int tableHeight = table->horizontalHeader()->sizeHint().height() + rows +
                            table->horizontalScrollBar()->sizeHint().height() + 2 * table->frameWidth();
    const int wanted = tableHeight + m_ui->statusBar->sizeHint().height();
    if (wanted > height())
        resize(width(), wanted);
}

void HashValuePanel::fitWidthToDigests()
{
    // Wide enough for the longest value, a 64-byte digest (SHA512,
    // Whirlpool) of 128 hexadecimal digits, beside the names: the form's
    // width shows barely half of a SHA256.  The screen fit makes a window
    // wider than its screen smaller again.
    QTableWidget *table = m_ui->tableWidgetHashValue;
    const QAbstractItemView *view = table;
    const int margin = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
    const int digits =
        QFontMetrics(fixedPitchFont().resolve(table->font())).horizontalAdvance(QString(128, QLatin1Char('0'))) +
        margin;
    const int names = std::max(view->sizeHintForColumn(0), table->horizontalHeader()->sectionSizeHint(0));
    const int wanted = names + digits + table->verticalScrollBar()->sizeHint().width() + 2 * table->frameWidth() +
                       layout()->contentsMargins().left() + layout()->contentsMargins().right();
    if (wanted > width())
        resize(wanted, height());
}

int HashValuePanel::rowCount() const { return m_ui->tableWidgetHashValue->rowCount(); }

QString HashValuePanel::nameText(int row) const
{
    const QTableWidgetItem *item = m_ui->tableWidgetHashValue->item(row, 0);
    return item ? item->text() : QString();
}

QString HashValuePanel::valueText(int row) const
{
    const QTableWidgetItem *item = m_ui->tableWidgetHashValue->item(row, 1);
    return item ? item->text() : QString();
}

void HashValuePanel::computeForRange(const BYTEARRAYRANGE &range)
{
    if (!m_analyzer)
        return;
    if (!m_status->begin(m_byteArray, range))
        return;
    m_ui->statusBar->showMessage(tr("Selected bytes: %1").arg(range.len));
    markValuesStale();
    m_analyzer->request(this, range);
}

void HashValuePanel::slotStop()
{
    if (!m_analyzer || !m_status->computing())
        return;
    // A waiting request ends here; a running one reports back as stopped.
    if (!m_analyzer->stop(this))
        showStopped(m_status->requested().len);
}

void HashValuePanel::showStopped(uint64_t length)
{
    // Nothing was computed for this range; asking again computes it.
    m_status->finished(false);
    QTableWidget *table = m_ui->tableWidgetHashValue;
    for (int row = 0; row < table->rowCount(); ++row)
        table->setItem(row, 1, new QTableWidgetItem());
    m_ui->statusBar->showMessage(tr("Selected bytes: %1 (stopped)").arg(length));
    emit sigComputationDone();
}

std::vector<std::unique_ptr<ByteConsumer>> HashValuePanel::createConsumers()
{
    std::vector<std::unique_ptr<ByteConsumer>> consumers;
    for (auto &value : createHashValues())
        consumers.push_back(std::move(value));
    return consumers;
}

void HashValuePanel::analysisStarted(const BYTEARRAYRANGE &) { m_status->started(); }

void HashValuePanel::analysisProgress(double percent) { m_status->progress(percent); }

void HashValuePanel::analysisFinished(RangeAnalysisResult &result)
{
    if (result.stopped) {
        showStopped(result.range.len);
        return;
    }
    // After a failed read the values are those of the bytes read before it;
    // the same range is read again on the next request.
    m_status->finished(result.rc == 0);
    QTableWidget *table = m_ui->tableWidgetHashValue;
    if (result.rc) {
        const char *text = "<unknown>";
        RCQueryText(result.rc, &text);
        m_ui->statusBar->showMessage(tr("Encountered error '%1' ('%2')").arg(QString::fromLatin1(text)).arg(result.rc));
    }
    const QFont font = fixedPitchFont();
    for (size_t row = 0; row < result.consumers.size(); ++row) {
        const auto *value = static_cast<const HashValue *>(result.consumers[row].get());
        if (!value->error().empty())
            TRACE_ERROR("%s", value->error().c_str());
        auto *item = new QTableWidgetItem(QString::fromStdString(value->value()));
        item->setFont(font);
        table->setItem(static_cast<int>(row), 1, item);
    }
    m_columnFit->refit();
    emit sigComputationDone();
}

void HashValuePanel::markValuesStale()
{
    QTableWidget *table = m_ui->tableWidgetHashValue;
    const QBrush brush = palette().brush(QPalette::Disabled, QPalette::Text);
    for (int row = 0; row < table->rowCount(); ++row)
        if (QTableWidgetItem *item = table->item(row, 1))
            item->setForeground(brush);
}

bool HashValuePanel::isComputing() const { return m_status->computing(); }
