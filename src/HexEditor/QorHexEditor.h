// QorHexEditor: the hex view widget of every binary document and of both
// sides of a comparison.  It owns a HexEditorCoreQT, draws into itself and
// uses an outside vertical scroll bar that the document hands over.  The
// engine scrolls in 64-bit pixels; where that meets the scroll bar's int
// range the position is scaled (scrollScale), and the scroll bar's line and
// page actions drive the engine directly, so every line stays reachable.
//
// Preferences the widget follows (the document connects each preference's
// change signal to the slot of the same name and applies the current value):
//   DisplayPrefix            -> setDisplayPrefix
//   DisplayTextWithResults   -> setDisplayTextWithResults
//   BytesPerColumn           -> setBytesPerColumn
//   BytesPerLine             -> setBytesPerLine (-1: fit to the width)
//   MainSelectionFillColor, MainSelectionStrokeColor,
//   SecondarySelectionFillColor, SecondarySelectionStrokeColor, TextColor,
//   LineColor, LineOffsetColor, BackgroundColor, SearchHighlightColor,
//   DiffEqualColor, DiffDifferentColor, DiffInsertedColor, DiffDeletedColor,
//   DiffNotMatchedColor      -> the setter of the same name
// and those the documents pass on themselves:
//   HexEditorFont            -> setEditorFont (and HexViewHeader::setHeaderFont)
//   CurrentEncoding          -> setEncoding
//   LineNumberFormat         -> hexEditorCore()->setLineNumberFormat; the offset
//                               menu reports the user's choice with
//                               HexEditorCoreQT::sigLineNumberFormatChosen.
// Until they are connected the widget uses the preferences' default values.
#ifndef TRELLAN_HEXEDITOR_QORHEXEDITOR_H
#define TRELLAN_HEXEDITOR_QORHEXEDITOR_H

#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/HexEditorInterface.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <memory>

class QScrollBar;

class QorHexEditor : public QWidget, public HexEditorInterface {
    Q_OBJECT
public:
    explicit QorHexEditor(QWidget *parent = nullptr);
    ~QorHexEditor() override;

    HexEditorCoreQT *hexEditorCore() const { return core_.get(); }
    SelectionManagerQT *selectionManager() const { return core_->selectionManager(); }
    void setByteArray(ByteArray *array);
    void setEncoding(const QString &encodingName);
    void setResults(HPARSINGRESULTS results);
    void setEditorFont(const QFont &font);
    void setVerticalScrollBar(QScrollBar *scrollBar);
    // The view only scrolls from now on; there is no way back.
    void setReadOnly();
    bool isInteractive() const { return interactive_; }
    bool isTextColumnActive() const { return core_->isTextColumnActive(); }
    bool isBytesPerLineFixed() const { return core_->isBytesPerLineFixed(); }
    double scrollScale() const { return scrollScale_; }

    // ---- HexEditorInterface
    void setViewMinimumWidth(int width) override;
    void setScrollRange(uint64_t totalHeight) override;
    void setScrollPosition(int64_t y) override;
    double visibleHeight() override;
    void updateView() override;
    void updateViewRect(double x, double y, double width, double height) override;
    void ensureYVisible(double x, double y) override;

    QSize minimumSizeHint() const override;

    // A fixed-pitch font of 10 points for the view (fixedPitchFont).
    static QFont defaultEditorFont();

signals:
    void sizeChanged(QSize size);
    void positionChanged(quint64 position);

public slots:
    void slotSetPosition(quint64 position);
    void setDisplayPrefix(bool displayPrefix);
    void setDisplayTextWithResults(bool displayTextWithResults);
    void setBytesPerColumn(int bytesPerColumn);
    void setBytesPerLine(int bytesPerLine);
    void setMainSelectionFillColor(const QColor &mainSelectionFillColor);
    void setMainSelectionStrokeColor(const QColor &mainSelectionStrokeColor);
    void setSecondarySelectionFillColor(const QColor &secondarySelectionFillColor);
    void setSecondarySelectionStrokeColor(const QColor &secondarySelectionStrokeColor);
    void setTextColor(const QColor &textColor);
    void setLineColor(const QColor &lineColor);
    void setLineOffsetColor(const QColor &lineOffsetColor);
    void setBackgroundColor(const QColor &backgroundColor);
    void setSearchHighlightColor(const QColor &searchHighlightColor);
    void setDiffEqualColor(const QColor &diffEqualColor);
    void setDiffDifferentColor(const QColor &diffDifferentColor);
    void setDiffInsertedColor(const QColor &diffInsertedColor);
    void setDiffDeletedColor(const QColor &diffDeletedColor);
    void setDiffNotMatchedColor(const QColor &diffNotMatchedColor);
    void slotVerticalScrollbarActionTriggered(int action);
    void slotVerticalScrollbarValueChanged(int position);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // The slider value that shows the engine's scroll position.
    int sliderValueFor(int64_t y) const;
    // The engine's scroll position for a slider value; the maximum is the end.
    int64_t scrollYForSlider(int value) const;
    void sendText(const QString &text, bool composing);
    void keyPressInteractive(QKeyEvent *event);

    std::unique_ptr<HexEditorCoreQT> core_;
    bool interactive_ = true;
    QPointer<QScrollBar> verticalScrollBar_;
    double scrollScale_ = 1.0;
    int64_t scrollMaximum_ = 0;
};

#endif
