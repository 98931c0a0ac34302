// Pixels of a rendered hex view: the selection's fill in the hex and text
// columns, a search hit's highlight and the plain background stand at the
// cells where they belong, in exactly the colours set.
#include "widgettest.h"

#include "sortcol.h"

using namespace hexviewtest;

namespace {

class HexPixels : public QObject {
    Q_OBJECT
private slots:
    void selectionAndSearchHitAtTheirCells();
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

} // namespace

HEXVIEW_TEST_MAIN(HexPixels)
#include "tst_hexpixels.moc"
