// HexEditorCoreQT: the hex view engine with Qt drawing primitives (a
// QPainter while painting), the caret's blink timer and Qt signals.  It owns
// the view's SelectionManagerQT.
#ifndef TRELLAN_HEXEDITOR_HEXEDITORCOREQT_H
#define TRELLAN_HEXEDITOR_HEXEDITORCOREQT_H

#include "HexEditor/GlyphSprites.h"
#include "HexEditor/HexEditorCore.h"
#include "HexEditor/SelectionManagerQT.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPainterPath>
#include <QPointF>
#include <QRawFont>
#include <QTimer>
#include <QVector>

#include <vector>

class HexEditorInterface;
class QMenu;
class QPainter;
class QRect;
class QWidget;

class HexEditorCoreQT : public QObject, public HexEditorCore {
    Q_OBJECT
public:
    // The blink interval of the caret in insert mode.
    static constexpr int CaretBlinkMilliseconds = 600;

    explicit HexEditorCoreQT(HexEditorInterface *view, QObject *parent = nullptr);
    ~HexEditorCoreQT() override;

    SelectionManagerQT *selectionManager() { return &selectionManager_; }
    // Glyphs are copied as sprites where they can be, or (turned off) all
    // drawn by Qt: the two draw the same pixels.
    GlyphSprites &glyphSprites() { return sprites_; }
    bool isCaretTimerActive() const { return caretTimer_.isActive(); }

    // Entry points of the widget's and the header's paint events.
    void paint(const QRect &rect, QPainter *painter);
    void paintHeader(const QRect &rect, int headerHeight, QPainter *painter);
    // "Hex", "Decimal", "Octal", "Line"; the caller shows and deletes it.
    QMenu *createLineOffsetMenu(QWidget *parent = nullptr);

    // ---- primitives
    void ensurePositionVisible(int64_t position) override;
    void selectionChanged(Selection *selection) override;
    void currentSelectionChanged(Selection *selection) override;
    void linePropertiesChanged() override;
    double visibleHeight() override;
    void setViewMinimumWidth(int width) override;
    void setScrollRange(uint64_t totalHeight) override;
    void setScrollPosition(int64_t y) override;
    double maximumCoordinate() override { return 16777214; }
    void update() override;
    void updateRect(const HexRect &rect) override;
    void beginTextDrawing() override;
    void endTextDrawing() override {}
    void translate(const HexPoint &point) override;
    void fillRect(const HexRect &rect, const RGBCOLOR &color) override;
    void beginPath() override;
    void closePath() override;
    void strokePath(const RGBCOLOR &color) override;
    void fillPath(const RGBCOLOR &color) override;
    void moveTo(double x, double y) override;
    void lineTo(double x, double y) override;
    void setPenColor(const RGBCOLOR &color) override;
    void drawText(const HexPoint &point, const UCCHAR *units, uint32_t count) override;
    void ctrlUpPressed() override {}
    void ctrlDownPressed() override {}
    void startCaretTimer() override;
    void stopCaretTimer() override;
    void updateCaret() override;
    void beep() override;

signals:
    void sigSelectionChanged(Selection *currentSelection);
    void sigSelectionContentChanged(Selection *currentSelection);
    void sigLinePropertiesChanged();
    // The offset format the user chose in the offset menu (0 hexadecimal,
    // 1 decimal, 2 octal, 3 line number), already applied to this view; the
    // document stores it in the preference LineNumberFormat.
    void sigLineNumberFormatChosen(int format);

public slots:
    void caretTimerElapsed();
    void showLineOffsetHex();
    void showLineOffsetDecimal();
    void showLineOffsetOctal();
    void showLineOffsetLine();

private:
    void chooseLineNumberFormat(int format);
    // The glyph of a character in the current raw font; 0 when the font has
    // none (the character is then drawn with font fallback).
    quint32 glyphFor(UCCHAR unit);
    // Draws and empties the glyphs kept for one run.
    void drawGlyphRun();

    SelectionManagerQT selectionManager_;
    QTimer caretTimer_;
    HexEditorInterface *view_;
    QPainter *painter_ = nullptr;
    QPainterPath path_;
    int ascent_ = 0;
    // Text is drawn as runs of cached glyphs, one character cell each, with
    // no text layout per line: a 4K screen holds some 50,000 characters.
    QFont glyphFont_;
    QRawFont rawFont_;
    std::vector<quint32> glyphs_;
    QVector<quint32> runGlyphs_;
    QVector<QPointF> runPositions_;
    GlyphSprites sprites_;
};

// RGBCOLOR components (0..1) as a QColor, rounded to the nearest 8-bit value
// so that a colour set from a QColor comes back unchanged.
QColor QColorFromRgbColor(const RGBCOLOR &color);
RGBCOLOR RgbColorFromQColor(const QColor &color);

#endif
