// Pixels of a rendered hex view: the selection's fill in the hex and text
// columns, a search hit's highlight and the plain background stand at the
// cells where they belong, in exactly the colours set; and glyphs copied as
// sprites give the pixels Qt draws for them.
#include "widgettest.h"

#include "sortcol.h"

#include <QPainter>
#include <QScreen>

using namespace hexviewtest;

namespace {

class HexPixels : public QObject {
    Q_OBJECT
private slots:
    void selectionAndSearchHitAtTheirCells();
    void spritesDrawWhatQtDraws_data();
    void spritesDrawWhatQtDraws();
};

void HexPixels::selectionAndSearchHitAtTheirCells()
{
    QorHexEditor view;
    view.setBytesPerLine(16);
    view.setBytesPerColumn(1); // odd lines shaded, even ones plain
    const QColor background(0xFF, 0xFF, 0xFF), fill(0xA6, 0xCA, 0xFE), textFill(0x12, 0xD8, 0x80),
        hitColour(0xFF, 0xEE, 0x11), shading(0xCB, 0xCB, 0xCB);
    view.setBackgroundColor(background);
    view.setMainSelectionFillColor(fill);
    view.setSecondarySelectionFillColor(textFill);
    view.setSearchHighlightColor(hitColour);
    view.setLineColor(shading);
    view.resize(800, 120);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Blanks everywhere, so that the text column's cells have no glyphs.
    ViewFixture fixture(std::vector<uint8_t>(64, 0x20), &view);
    HexEditorCoreQT *core = view.hexEditorCore();
    // Bytes 2..5 selected; a hit over 34..36 (line 2, columns 2..4).
    view.selectionManager()->setCursorPosition(2);
    view.selectionManager()->currentSelection()->set(2, 5, false, true);
    HSORTCOL hits = nullptr;
    QCOMPARE(SortcolCreate(&hits, ByteArrayComparePositions, nullptr, nullptr), int(RC_SUCCESS));
    BYTEARRAYRANGE hit{34, 3};
    SortcolAppend(hits, &hit.pos, &hit);
    core->setSearchHits(hits);

    QImage image = view.grab().toImage();
    if (qEnvironmentVariableIsSet("HEXVIEW_SAVE"))
        image.save(qEnvironmentVariable("HEXVIEW_SAVE"));

    const double cw = core->charWidth(), lh = core->lineHeight();
    // The blank third cell of hex column c on line l, and text cell c.
    auto hexGap = [&](int line, int column) {
        return QPoint(int(core->hexX() + (3 * column + 2.5) * cw), int(line * lh + lh / 2));
    };
    auto textCell = [&](int line, int column) {
        return QPoint(int(core->textX() + (column + 0.5) * cw), int(line * lh + lh / 2));
    };
    // The gaps inside each range (the last byte's gap lies at its edge).
    for (int column = 2; column <= 4; column++) {
        QCOMPARE(image.pixelColor(hexGap(0, column)), fill);
        QCOMPARE(image.pixelColor(textCell(0, column)), textFill);
    }
    for (int column = 2; column <= 3; column++)
        QCOMPARE(image.pixelColor(hexGap(2, column)), hitColour);
    QCOMPARE(image.pixelColor(textCell(0, 5)), textFill);
    QCOMPARE(image.pixelColor(textCell(2, 3)), hitColour);
    // Around them: the background, or the shading of line 1.
    QCOMPARE(image.pixelColor(hexGap(0, 0)), background);
    QCOMPARE(image.pixelColor(hexGap(0, 7)), background);
    QCOMPARE(image.pixelColor(textCell(0, 9)), background);
    QCOMPARE(image.pixelColor(hexGap(1, 3)), shading);
    QCOMPARE(image.pixelColor(hexGap(2, 6)), background);
    QCOMPARE(image.pixelColor(textCell(2, 6)), background);

    // Moved to the text column, the two fills change places.
    core->switchColumn();
    image = view.grab().toImage();
    QCOMPARE(image.pixelColor(hexGap(0, 3)), textFill);
    QCOMPARE(image.pixelColor(textCell(0, 3)), fill);

    core->setSearchHits(nullptr);
    SortcolDestroy(hits);
}

void HexPixels::spritesDrawWhatQtDraws_data()
{
    QTest::addColumn<int>("bytesPerColumn");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("textColumn");
    QTest::addColumn<QImage::Format>("format");
    // Format_Invalid: the window's own paint (grabbed from the screen);
    // Format_Mono: the widget rendered (grab).
    QTest::newRow("stripes, window") << 4 << 10 << false << QImage::Format_Invalid;
    QTest::newRow("stripes, widget") << 4 << 10 << false << QImage::Format_Mono;
    QTest::newRow("stripes, RGB32") << 4 << 10 << false << QImage::Format_RGB32;
    QTest::newRow("lines, text column, premultiplied") << 1 << 13 << true << QImage::Format_ARGB32_Premultiplied;
    QTest::newRow("small font, ARGB32 (drawn by Qt)") << 2 << 7 << false << QImage::Format_ARGB32;
}

// Every byte value, selections whose outlines cross the text, a search hit
// and shading, in odd colours: painted once with sprites and once all by Qt,
// into the widget's own backing (through grab) or into images of several
// formats, pixel for pixel the same.
void HexPixels::spritesDrawWhatQtDraws()
{
    QFETCH(int, bytesPerColumn);
    QFETCH(int, pointSize);
    QFETCH(bool, textColumn);
    QFETCH(QImage::Format, format);
    QorHexEditor view;
    QFont font = view.font();
    font.setPointSize(pointSize);
    view.setEditorFont(font);
    view.setBytesPerLine(-1);
    view.setBytesPerColumn(bytesPerColumn);
    view.setBackgroundColor(QColor(0xF7, 0xF3, 0xE9));
    view.setTextColor(QColor(0x20, 0x30, 0x9A));
    view.setLineColor(QColor(0xD9, 0xE1, 0xC8));
    view.setMainSelectionFillColor(QColor(0x91, 0xB3, 0xF0));
    view.setMainSelectionStrokeColor(QColor(0x80, 0x11, 0x22));
    view.setSecondarySelectionFillColor(QColor(0x33, 0xCC, 0x77));
    view.setSearchHighlightColor(QColor(0xFF, 0xD0, 0x10));
    view.resize(900, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    std::vector<uint8_t> bytes(2048);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    ViewFixture fixture(bytes, &view);
    HexEditorCoreQT *core = view.hexEditorCore();
    SelectionManagerQT *selections = view.selectionManager();
    selections->setCursorPosition(40);
    selections->currentSelection()->set(40, 170, false, true);
    Selection *second = selections->createSelection();
    selections->addSelection(second);
    second->set(301, 302, false, true);
    if (textColumn)
        core->switchColumn();
    HSORTCOL hits = nullptr;
    QCOMPARE(SortcolCreate(&hits, ByteArrayComparePositions, nullptr, nullptr), int(RC_SUCCESS));
    BYTEARRAYRANGE hit{210, 9};
    SortcolAppend(hits, &hit.pos, &hit);
    core->setSearchHits(hits);

    auto render = [&](bool sprites) {
        core->glyphSprites().setEnabled(sprites);
        if (format == QImage::Format_Invalid) {
            view.repaint();
            return view.screen()->grabWindow(view.winId()).toImage();
        }
        if (format == QImage::Format_Mono)
            return view.grab().toImage();
        QImage image(view.size(), format);
        image.fill(Qt::magenta);
        QPainter painter(&image);
        painter.setFont(view.font());
        core->paint(QRect(QPoint(0, 0), view.size()), &painter);
        return image;
    };
    // The first paint keeps the sprites that the second one copies.
    render(true);
    const quint64 before = core->glyphSprites().copies();
    const QImage copied = render(true);
    const quint64 copies = core->glyphSprites().copies() - before;
    const QImage drawn = render(false);
    if (qEnvironmentVariableIsSet("HEXVIEW_SAVE")) {
        copied.save(qEnvironmentVariable("HEXVIEW_SAVE") + QString::number(int(format)) +
                    QStringLiteral("-sprites.png"));
        drawn.save(qEnvironmentVariable("HEXVIEW_SAVE") + QString::number(int(format)) + QStringLiteral("-qt.png"));
    }
    QCOMPARE(copied.size(), drawn.size());
    QVERIFY(copied == drawn);
    // Sprites drew most glyphs, except into an image they do not take.
    if (format == QImage::Format_ARGB32)
        QCOMPARE(copies, quint64(0));
    else
        QVERIFY2(copies > 500, qPrintable(QString::number(copies)));
    core->glyphSprites().setEnabled(true);
    core->setSearchHits(nullptr);
    SortcolDestroy(hits);
}

} // namespace

HEXVIEW_TEST_MAIN(HexPixels)
#include "tst_hexpixels.moc"
