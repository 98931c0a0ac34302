// The checksums panel: fifteen checksums and digests of the selected bytes,
// one row each.  The values are computed off the GUI thread, in one pass
// over the selection shared with the histogram of the same bytes
// (RangeAnalyzer); a large pass shows its progress and can be stopped.
//
// Attach: HashValuePanel(byteArray, document), then computeForRange with
// the selection (or the cursor and length 0) whenever the selection or the
// bytes change while the panel is visible.  Requests come cheap: the same
// range over unchanged bytes is not computed again, and a stream of
// requests is coalesced.
#ifndef TRELLAN_HASHVALUEPANEL_HASHVALUEPANEL_H
#define TRELLAN_HASHVALUEPANEL_HASHVALUEPANEL_H

#include "HashValuePanel/RangeAnalyzer.h"

#include "bytearray.h"

#include <QDialog>

#include <memory>

namespace Ui {
class HashValuePanel;
}
class RangeRequestStatus;
class TableColumnFit;

class HashValuePanel : public QDialog, public RangeAnalysisClient {
    Q_OBJECT
public:
    explicit HashValuePanel(ByteArray *byteArray, QWidget *parent = nullptr);
    ~HashValuePanel() override;

    void computeForRange(const BYTEARRAYRANGE &range);

    // What the rows show, for the document and tests.
    int rowCount() const;
    QString nameText(int row) const;
    QString valueText(int row) const;
    bool isComputing() const;
    RangeAnalyzer *analyzer() const { return m_analyzer.get(); }

signals:
    // The values of a range are shown (or the pass was stopped or failed).
    void sigComputationDone();

public slots:
    void slotStop();

protected:
    // RangeAnalysisClient
    std::vector<std::unique_ptr<ByteConsumer>> createConsumers() override;
    void analysisStarted(const BYTEARRAYRANGE &range) override;
    void analysisProgress(double percent) override;
    void analysisFinished(RangeAnalysisResult &result) override;

private:
    void fitHeightToRows();
    void fitWidthToDigests();
    // Grey until the values of the new range replace them.
    void markValuesStale();
    void showStopped(uint64_t length);

    std::unique_ptr<Ui::HashValuePanel> m_ui;
    std::shared_ptr<RangeAnalyzer> m_analyzer;
    ByteArray *m_byteArray = nullptr; // no reference of its own: the analyzer holds one
    RangeRequestStatus *m_status = nullptr;
    TableColumnFit *m_columnFit = nullptr;
};

#endif
