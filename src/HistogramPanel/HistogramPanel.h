// The byte histogram of a binary document: how often each of the 256 byte
// values occurs in the whole file, as a bar picture and a sortable table.
// It counts off the GUI thread, in the same pass as checksums of the same
// range (RangeAnalyzer); a large count shows its progress and can be
// stopped.
//
// Attach: setByteArray(byteArray) counts the whole array, once (the document
// hands it over when the panel is first shown).  computeForRange counts
// another range; the same range over unchanged bytes is not counted again,
// and a stream of requests is coalesced.
#ifndef TRELLAN_HISTOGRAMPANEL_HISTOGRAMPANEL_H
#define TRELLAN_HISTOGRAMPANEL_HISTOGRAMPANEL_H

#include "HashValuePanel/RangeAnalyzer.h"
#include "HistogramPanel/ByteHistogram.h"

#include "bytearray.h"

#include <QDialog>
#include <QPixmap>

#include <memory>

namespace Ui {
class HistogramPanel;
}
class QLabel;
class QTableWidget;
class RangeRequestStatus;

class HistogramPanel : public QDialog, public RangeAnalysisClient {
    Q_OBJECT
public:
    explicit HistogramPanel(QWidget *parent = nullptr);
    ~HistogramPanel() override;

    // Counts the whole array; none empties the panel.
    void setByteArray(ByteArray *byteArray);
    // Counts the range; length 0 counts the whole array.
    void computeForRange(const BYTEARRAYRANGE &range);

    const ByteHistogram::Counts &counts() const { return m_counts; }
    // The bytes the counts describe.
    uint64_t countedLength() const { return m_length; }
    bool isComputing() const;
    // The bar width for the picture's current width.
    int barWidth() const;
    QLabel *pictureLabel() const;
    QTableWidget *table() const;
    RangeAnalyzer *analyzer() const { return m_analyzer.get(); }

signals:
    // The counts of a range are shown (or the count was stopped or failed).
    void sigHistogramReady();

public slots:
    void slotStop();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

    // RangeAnalysisClient
    std::vector<std::unique_ptr<ByteConsumer>> createConsumers() override;
    void analysisStarted(const BYTEARRAYRANGE &range) override;
    void analysisProgress(double percent) override;
    void analysisFinished(RangeAnalysisResult &result) override;

private:
    void releaseByteArray();
    void countBytes(const BYTEARRAYRANGE &range);
    void drawHistogram();
    void fillTable();
    void showHover(int x);
    void showStopped();
    void showCountedRange();

    std::unique_ptr<Ui::HistogramPanel> m_ui;
    std::shared_ptr<RangeAnalyzer> m_analyzer;
    ByteArray *m_byteArray = nullptr; // no reference of its own: the analyzer holds one
    ByteHistogram::Counts m_counts{};
    uint64_t m_length = 0;
    BYTEARRAYRANGE m_range{0, 0}; // what the counts describe
    bool m_wholeArray = true;
    bool m_haveCounts = false;
    RangeRequestStatus *m_status = nullptr;
    QLabel *m_rangeLabel = nullptr;
};

#endif
