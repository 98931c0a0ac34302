/*
 * Counts a range of bytes through a shared analyzer and shows the result as a bar picture, a
 * sortable table and a hover text. A request runs from setByteArray or computeForRange through
 * countBytes to the analyzer, which answers through analysisStarted, analysisProgress and
 * analysisFinished. The last of these stores the counts that the drawing, the table and the hover
 * then read. The status object decides whether a request is passed on and knows whether one is
 * running.
 */
#include "HistogramPanel/HistogramPanel.h"

#include "HashValuePanel/RangeRequestStatus.h"
#include "HistogramPanel/TableWidgetItemNumber.h"
#include "ui_HistogramPanel.h"

#include <QEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

// The picture's margins: the axes start 30 pixels in from the left and stop
// 20 pixels short of the right, top and bottom.
constexpr int kLeft = 30;
constexpr int kRight = 20;
constexpr int kTopBottom = 20;

} // namespace

HistogramPanel::HistogramPanel(QWidget *parent) : QDialog(parent), m_ui(std::make_unique<Ui::HistogramPanel>())
{
    m_ui->setupUi(this);
    QTableWidget *table = m_ui->tableWidget;
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Stretched sections never go below this: the style's default, which
    // makes room for a sort arrow, adds up to more than the table's width.
    table->horizontalHeader()->setMinimumSectionSize(40);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Lets eventFilter see the label's mouse moves and resizes without a QLabel subclass.
    m_ui->labelHistogram->installEventFilter(this);

    m_rangeLabel = new QLabel(this);
    m_ui->statusbar->addPermanentWidget(m_rangeLabel);
    m_status = new RangeRequestStatus(m_ui->statusbar, tr("Stop counting the bytes"), this);
    connect(m_status, &RangeRequestStatus::stopClicked, this, &HistogramPanel::slotStop);
}

// The analyzer is shared and may outlive the panel, so the panel takes itself off as a client
// first.
HistogramPanel::~HistogramPanel() { releaseByteArray(); }

QLabel *HistogramPanel::pictureLabel() const { return m_ui->labelHistogram; }

QTableWidget *HistogramPanel::table() const { return m_ui->tableWidget; }

void HistogramPanel::releaseByteArray()
{
    if (m_analyzer)
        m_analyzer->detach(this);
    // The raw array pointer is good only while the analyzer is held, so both go together.
    m_analyzer.reset();
    m_byteArray = nullptr;
    // This also runs from the destructor; the status object still exists then, since Qt deletes
    // child objects only after that body.
    m_status->finished(false);
}

void HistogramPanel::setByteArray(ByteArray *byteArray)
{
    if (byteArray == m_byteArray)
        return;
    releaseByteArray();
    m_counts.fill(0);
    m_length = 0;
    m_range = BYTEARRAYRANGE{0, 0};
    // Until a result arrives, this keeps drawHistogram and showHover from presenting the zeroed
    // counts as real ones.
    m_haveCounts = false;
    if (!byteArray) {
        m_rangeLabel->clear();
        // With every count at zero this leaves the table without rows.
        fillTable();
        return;
    }
    m_analyzer = RangeAnalyzer::forByteArray(byteArray);
    if (!m_analyzer)
        return;
    m_byteArray = byteArray;
    computeForRange(BYTEARRAYRANGE{0, 0});
}

void HistogramPanel::computeForRange(const BYTEARRAYRANGE &range)
{
    if (!m_byteArray)
        return;
    BYTEARRAYRANGE wanted = range;
    // The flag also picks the wording of the range label. The length is queried at each such
    // request, so an array that has grown to 1,000 bytes is counted as offset 0, length 1,000.
    m_wholeArray = range.len == 0;
    if (m_wholeArray) {
        BYTEARRAYLENGTH length = 0;
        RC rc = ByteArrayQueryLength(m_byteArray, &length);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        wanted = BYTEARRAYRANGE{0, length};
    }
    countBytes(wanted);
}

void HistogramPanel::countBytes(const BYTEARRAYRANGE &range)
{
    // When begin returns false the analyzer is not asked, and the counts on show stay as they are.
    if (m_status->begin(m_byteArray, range))
        m_analyzer->request(this, range);
}

void HistogramPanel::slotStop()
{
    if (!m_analyzer || !m_status->computing())
        return;
    // On a false return the panel shows the stop itself; otherwise it is shown when
    // analysisFinished arrives with stopped set.
    if (!m_analyzer->stop(this))
        showStopped();
}

void HistogramPanel::showStopped()
{
    // The picture of before stays; asking again counts this range.
    m_status->finished(false);
    m_ui->statusbar->showMessage(tr("Counting stopped"));
    emit sigHistogramReady();
}

// The histogram must stay the first consumer, because analysisFinished takes the front one and
// casts it without a check.
std::vector<std::unique_ptr<ByteConsumer>> HistogramPanel::createConsumers()
{
    std::vector<std::unique_ptr<ByteConsumer>> consumers;
    consumers.push_back(std::make_unique<ByteHistogram>());
    return consumers;
}

void HistogramPanel::analysisStarted(const BYTEARRAYRANGE &) { m_status->started(); }

void HistogramPanel::analysisProgress(double percent) { m_status->progress(percent); }

void HistogramPanel::analysisFinished(RangeAnalysisResult &result)
{
    if (result.stopped) {
        showStopped();
        return;
    }
    m_status->finished(result.rc == 0);
    if (result.rc) {
        const char *text = "<unknown>";
        RCQueryText(result.rc, &text);
        m_ui->statusbar->showMessage(tr("Encountered error '%1' ('%2')").arg(QString::fromLatin1(text)).arg(result.rc));
    }
    const auto *histogram = static_cast<const ByteHistogram *>(result.consumers.front().get());
    // Copied, so that later redraws, resizes and hovers do not depend on the result object.
    m_counts = histogram->counts();
    m_length = histogram->total();
    m_range = result.range;
    // Has to be set before drawHistogram, which returns at once without it.
    m_haveCounts = true;
    showCountedRange();
    drawHistogram();
    fillTable();
    emit sigHistogramReady();
}

void HistogramPanel::showCountedRange()
{
    m_rangeLabel->setText(m_wholeArray ? tr("All bytes: %1").arg(m_length) : tr("Selected bytes: %1").arg(m_length));
}

// Width of one bar in whole pixels, at least 1. A label 600 pixels wide leaves 550 between the
// margins, and 550 / 256 gives 2, so the bars take up 512. Drawing and hover both use this value,
// which keeps the pointer and the bar below it in step.
int HistogramPanel::barWidth() const
{
    // Rounded down: 256 bars never reach past the axis.
    return std::max(1, (m_ui->labelHistogram->width() - kLeft - kRight) / 256);
}

void HistogramPanel::drawHistogram()
{
    QLabel *label = m_ui->labelHistogram;
    const int width = label->width(), height = label->height();
    if (!m_haveCounts || width <= 0 || height <= 0)
        return;
    const int bar = barWidth();
    const auto largest = std::max_element(m_counts.begin(), m_counts.end());
    // The top of the axis carries the share of the most frequent value, not 100%: 250 of 1,000
    // bytes give 25%.
    const double share = m_length ? 100.0 * static_cast<double>(*largest) / static_cast<double>(m_length) : 1.0;

    QPixmap picture(width, height);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    painter.setPen(Qt::blue);
    painter.drawLine(kLeft, kTopBottom, kLeft, height - kTopBottom);
    painter.drawLine(kLeft, height - kTopBottom, width - kRight, height - kTopBottom);
    painter.setPen(Qt::black);
    painter.drawText(2, 18, tr("%1%").arg(share, 0, 'g', 3));
    painter.drawText(2, height - kTopBottom, tr("0%"));
    painter.drawText(20, height - 2, QStringLiteral("0x00"));
    // Its place is 30 pixels in from the right, unless the font makes it
    // wider than that: it never runs off the picture.
    const QString last = QStringLiteral("0xFF");
    const int lastWidth = painter.fontMetrics().horizontalAdvance(last);
    painter.drawText(std::min(width - 30, width - 2 - lastWidth), height - 2, last);
    const int room = std::max(0, height - 2 * kTopBottom);
    for (int k = 0; k < 256; ++k) {
        const uint64_t count = m_counts[static_cast<size_t>(k)];
        // Heights are relative to the largest count: with 200 pixels of room, a count of 50
        // against a largest of 100 gets 100 pixels. The product is formed in double, so big counts
        // cannot overflow it, and the test avoids dividing by zero when nothing was counted.
        int barHeight = *largest ? static_cast<int>(static_cast<double>(room) * static_cast<double>(count) /
                                                    static_cast<double>(*largest))
                                 : 0;
        // A value that is rare or does not occur still gets one pixel.
        barHeight = std::max(1, barHeight);
        painter.fillRect(QRect(kLeft + bar * k, height - kTopBottom - barHeight, bar, barHeight), Qt::cyan);
    }
    // The painter has to let go of the pixmap before the label takes it.
    painter.end();
    label->setPixmap(picture);
}

void HistogramPanel::fillTable()
{
    QTableWidget *table = m_ui->tableWidget;
    // With sorting on, a row could move as soon as its sort column is set, and the setItem calls
    // after that would fill a different row.
    table->setSortingEnabled(false);
    table->setRowCount(0);
    for (int value = 0; value < 256; ++value) {
        const uint64_t count = m_counts[static_cast<size_t>(value)];
        if (count == 0)
            continue;
        const int row = table->rowCount();
        table->insertRow(row);
        const double percent = m_length ? 100.0 * static_cast<double>(count) / static_cast<double>(m_length) : 0.0;
        table->setItem(row, 0,
                       new TableWidgetItemNumber(QString::number(value, 16), TableWidgetItemNumber::Hexadecimal));
        table->setItem(row, 1, new TableWidgetItemNumber(QString::number(value), TableWidgetItemNumber::Decimal));
        // The leading zero marks the text as octal, so 8 shows as 010; it does not disturb
        // sorting, which reads the text in base 8.
        table->setItem(row, 2,
                       new TableWidgetItemNumber(QStringLiteral("0%1").arg(value, 0, 8), TableWidgetItemNumber::Octal));
        // A control character would show as a missing glyph: a blank, as
        // the encoding comparison shows one.
        const QChar character(value);
        table->setItem(row, 3, new QTableWidgetItem(QString(character.isPrint() ? character : QChar(' '))));
        table->setItem(row, 4, new TableWidgetItemNumber(QString::number(count), TableWidgetItemNumber::Decimal));
        table->setItem(row, 5,
                       new TableWidgetItemNumber(QStringLiteral("%1%").arg(percent, 0, 'f', 3),
                                                 TableWidgetItemNumber::Percentage));
    }
    // Back on, the rows follow the header's sort column and order.
    table->setSortingEnabled(true);
}

// Reverses the placement used by drawHistogram: with bars 2 pixels wide, x = 95 gives (95 - 30) /
// 2 = 32, which is byte 0x20.
void HistogramPanel::showHover(int x)
{
    const int width = m_ui->labelHistogram->width();
    const int bar = barWidth();
    // These bounds keep k within 0 to 255. The strip that rounding leaves to the right of the last
    // bar shows nothing.
    if (!m_haveCounts || x <= kLeft || x >= width - kRight || x >= kLeft + 256 * bar)
        return;
    const int k = (x - kLeft) / bar;
    const uint64_t count = m_counts[static_cast<size_t>(k)];
    const double percent = m_length ? 100.0 * static_cast<double>(count) / static_cast<double>(m_length) : 0.0;
    m_ui->statusbar->showMessage(
        tr("Byte 0x%1, %2, %3%").arg(k, 2, 16, QLatin1Char('0')).arg(count).arg(percent, 0, 'f', 3));
}

bool HistogramPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->labelHistogram) {
        if (event->type() == QEvent::MouseMove)
            showHover(static_cast<QMouseEvent *>(event)->pos().x());
        else if (event->type() == QEvent::Resize)
            drawHistogram(); // bars follow the width; the old picture would be cut or stretched
    }
    // The events are only observed here and still go on to the base class.
    return QDialog::eventFilter(watched, event);
}

bool HistogramPanel::isComputing() const { return m_status->computing(); }
